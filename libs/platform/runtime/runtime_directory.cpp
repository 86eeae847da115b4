#include "platform/runtime/runtime_directory.h"

#include "platform/platform_profile.h"

#include <QDir>

namespace tavrin::platform {

QString runtimeDirectory() {
    const QString directory = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (directory.isEmpty())
        return QDir::tempPath();
    return QDir::cleanPath(directory);
}

QString restartSocketPrefix() {
    return runtimeDirectory() + QLatin1Char('/') + QLatin1String(kRestartSocketPrefix);
}

}  // namespace tavrin::platform
