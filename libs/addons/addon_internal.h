#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// Helpers shared inside the add-on library; not for its callers.

namespace tavrin::addons {

// The calling thread's state directory override; empty when none.
QString& stateOverride();

QString jobPath(const QString& applicationDirectory, const QString& id);
QString recordPath(const QString& applicationDirectory, const QString& id);

// True, with `object` set, when the file parses as a JSON object.
bool readJson(const QString& path, QJsonObject* object);

// Lower-case hex SHA-256 of the bytes.
QString hash(const QByteArray& bytes);

// Exactly 64 lower-case hexadecimal digits.
bool validSha(const QString& text);

// Three decimal numbers without leading zeros joined by dots.
bool validVersion(const QString& text);

// A relative, harmless archive or destination path.
bool validPath(const QString& path);

}  // namespace tavrin::addons
