#pragma once

// Saved plug-in states: the "tavrin-vst3-state" files the service keeps per insert point, module
// and plug-in class, and the checks every snapshot of an add-on passes before it is kept.

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace tavrin::vststate {

inline constexpr qint64 kMaxStateBytes = 12582912;
inline constexpr qint64 kMaxStatusBytes = 4096;
inline constexpr qsizetype kMaxBlobBytes = 4194304;
inline constexpr qsizetype kMaxBlobText = 5592408;

// "<settings folder>/vst3-state/<slot>/<sha256 of module key, 0, uid>.json"
QString savedFile(const QString& settingsFile, const QString& slotName, const QString& modulePath,
                  const QString& uid);
// The module's canonical path when it exists, else its absolute path.
QString moduleKey(const QString& modulePath);
// Compact JSON through a save file, owner read/write only; false over 12 MiB or on any error.
bool write(const QString& path, const QJsonObject& object);
// The JSON object of the file; empty on any problem or over `limit` bytes.
QJsonObject read(const QString& path, qint64 limit);
bool valid(const QJsonObject& state, const QString& modulePath, const QString& uid);
bool decode(const QJsonValue& blob, QByteArray& out);

}  // namespace tavrin::vststate
