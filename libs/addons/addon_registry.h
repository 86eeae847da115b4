#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// The fixed knowledge of the add-on library: which add-ons exist, where their executables lie in
// a package and in an installation, and where one installation keeps its add-on state. The
// controller, the add-on manager and the runtime probe compute the same paths from the same
// application directory, which is how they find each other's files.

namespace tavrin {

// "Tavrin3" for a distribution installation, "Tavrin3-Dev" for any other program directory.
QString currentProductStorageName();

}  // namespace tavrin

namespace tavrin::addons {

// The registry ids in registry order: atem, network-video, vst3, decklink.
QStringList ids();

// Entry path of an add-on's executable, relative to the installation directory and to
// "payload/" in a package; empty outside the registry.
QString entryPath(const QString& id);

// Interface contract a package of the add-on must declare; empty outside the registry.
QString contract(const QString& id);

// Platform id of this build.
QString platformId();

// -1, 0 or 1. Versions without exactly three dot-separated parts compare as equal.
int compareVersions(const QString& left, const QString& right);

// False when any JSON object in the text names a key twice (after escapes are decoded), or the
// text has an unterminated string or unbalanced braces. Other syntax is left to the parser.
bool hasUniqueJsonKeys(const QByteArray& json);

// Lower-case hex SHA-256 of the application directory's canonical path.
QString rootKey(const QString& applicationDirectory);

// The installation's add-on state directory (or the calling thread's override). Not created.
QString stateDirectory(const QString& applicationDirectory);

// The installation's add-on installation directory.
QString installationDirectory(const QString& applicationDirectory);

// Where an installed add-on's executable lies; empty outside the registry.
QString addonFilePath(const QString& applicationDirectory, const QString& id);

// The controller executable and the add-on manager beside it.
QString applicationExecutable(const QString& applicationDirectory);
QString managerExecutable(const QString& applicationDirectory);

// The add-on's installed record when the add-on manager installed it for this installation;
// an empty object otherwise.
QJsonObject installed(const QString& applicationDirectory, const QString& id);

}  // namespace tavrin::addons
