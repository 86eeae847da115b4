#pragma once

#include <QJsonObject>
#include <QString>

class QSettings;

namespace tavrin {

// Every key that moves with the settings as a whole, with its stored value or its default, plus
// each stored per-camera audio mapping key, as one JSON object. Switcher passwords are left out.
// Only reads; equal files give equal objects. GUI thread.
QJsonObject controllerSettingsSnapshot(const QSettings& settings);

namespace controllerSettings {

// The 89 transferable keys with their defaults; the type of a default is the type of its key.
// Built once, read-only afterwards.
const QJsonObject& defaults();
// "audio/uvcMappings/" followed by 64 lower-case hex digits.
bool isMapping(const QString& key);
// Whether `values` may be written back as the transferable settings: only table and mapping
// keys, each of its type and within its rule, and the rules between keys. A refusal writes one
// warning naming the first refused key (never its value) to the application log.
bool valid(const QJsonObject& values);

}  // namespace controllerSettings
}  // namespace tavrin
