#pragma once

#include <QString>
#include <QVariant>

// The one settings file of the controller, "user.ini", and the application properties that
// carry its location for the rest of the run.

namespace tavrin {

// Pure path rule: "user.ini" in the data directory (portable: in "config/<profile>" beside the
// program). Empty when no base directory is known; relative bases are made absolute; creates
// nothing.
QString resolveControllerSettingsFile(const QString& dataDirectory,
                                      const QString& applicationDirectory, bool portable);

// Resolves the settings file once and stores it in the application properties
// "tavrin.settingsFile" and "tavrin.portableMode". Also makes sure the file exists and is
// readable by its owner only, since it holds switcher passwords.
void initializeControllerSettingsLocation();

// The path every component opens as an INI settings object.
QString controllerSettingsFilePath();

// One value of the settings file, `fallback` when it is not there.
QVariant controllerSetting(const QString& key, const QVariant& fallback = QVariant());

// Writes one value to the settings file and flushes it; false when the file could not be
// written.
bool storeControllerSetting(const QString& key, const QVariant& value);

// Creates `path` (and its folder) readable and writable by the owner only, or narrows the
// permissions of an existing file to that. False with `error` when it cannot.
bool ensurePrivateSettingsFile(const QString& path, QString* error = nullptr);

}  // namespace tavrin
