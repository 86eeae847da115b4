#include "platform/runtime/runtime_directory.h"

#include "platform/platform_profile.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace tavrin::platform {

bool privateDirectory(const QString& path) {
    struct stat status {};
    // lstat: a link could be turned to another place after the check.
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    return S_ISDIR(status.st_mode) && status.st_uid == ::getuid()
           && (status.st_mode & 07777) == 0700;
}

QString runtimeDirectory() {
    const QString directory = QDir::cleanPath(qEnvironmentVariable("XDG_RUNTIME_DIR"));
    // Another user who may write there could remove our socket and listen in its place.
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") || !privateDirectory(directory))
        return QDir::tempPath();
    return directory;
}

QString restartSocketPrefix() {
    return runtimeDirectory() + QLatin1Char('/') + QLatin1String(kRestartSocketPrefix);
}

}  // namespace tavrin::platform
