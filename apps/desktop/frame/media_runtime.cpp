/*
 * Points GStreamer at its registry file, plug-ins and scanner through environment variables,
 * according to a marker file in the installation's resources folder. Choosing the registry needs
 * only the marker's presence, while switching to the bundled runtime also reads its content and
 * checks the files it relies on.
 */
#include "frame/media_runtime.h"

#include "shared/installation_layout.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QStandardPaths>

namespace tavrin {
namespace {

Q_LOGGING_CATEGORY(lcMediaRuntime, "tavrin.media")

QString markerPath(const QString& programDirectory) {
    return installationFolder(InstallationFolder::Resources, programDirectory) + QLatin1Char('/')
           + QLatin1String(kRuntimeMarkerFile);
}

// Paths go to GStreamer byte for byte as the file system names them: Linux file names are
// not normalised, so any recomposition would name a different (or no) file.
void setPathVariable(const char* name, const QString& path) {
    qputenv(name, QFile::encodeName(path));
}

// Only a JSON object with the boolean true passes; an unreadable file, broken JSON, the string
// "true" or the number 1 all count as no.
bool markerClaimsSelfContained(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    const QJsonValue selfContained = document.object().value(QLatin1String("selfContained"));
    return document.isObject() && selfContained.isBool() && selfContained.toBool();
}

}  // namespace

void configureGStreamerRegistryLocation(const QString& programDirectory) {
    const QString cacheDirectory = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (cacheDirectory.isEmpty() || !QDir().mkpath(cacheDirectory))
        return;
    const QFileInfo marker(markerPath(programDirectory));
    // The registry caches what a plug-in scan found, so each kind of runtime gets its own file and
    // neither reads the other's list.
    const bool bundled = marker.isFile();
    const char* fileName = bundled ? kBundledRegistryFile : kDevelopmentRegistryFile;
    setPathVariable("GST_REGISTRY_1_0",
                    QDir(cacheDirectory).absoluteFilePath(QLatin1String(fileName)));
}

bool configureBundledMediaRuntime(const QString& programDirectory) {
    const QString marker = markerPath(programDirectory);
    if (!QFileInfo::exists(marker))
        return true;
    if (!markerClaimsSelfContained(marker)) {
        qCCritical(lcMediaRuntime).noquote() << QStringLiteral("BUNDLED_RUNTIME invalid marker");
        return false;
    }

    const QString root = installationDirectory(programDirectory);
    const QString plugins =
        installationFolder(InstallationFolder::GStreamerPlugins, programDirectory);
    const QString scanner = installationFolder(InstallationFolder::Helpers, programDirectory)
                            + QLatin1Char('/') + QLatin1String(kPluginScannerFile);
    const QFileInfo scannerInfo(scanner);
    // All checks come before the first variable is written; otherwise a failure could leave the
    // environment half switched.
    if (!QFileInfo(plugins).isDir() || !scannerInfo.isFile() || !scannerInfo.isExecutable()) {
        qCCritical(lcMediaRuntime).noquote()
            << QStringLiteral("BUNDLED_RUNTIME missing plugins or scanner");
        return false;
    }

    // Both spellings of each variable, so no system plug-in folder is ever scanned.
    setPathVariable("GST_PLUGIN_SYSTEM_PATH_1_0", QString());
    // Set to empty rather than removed: with both spellings unset, GStreamer falls back to its
    // built-in system folders.
    setPathVariable("GST_PLUGIN_SYSTEM_PATH", QString());
    setPathVariable("GST_PLUGIN_PATH_1_0", plugins);
    setPathVariable("GST_PLUGIN_PATH", plugins);
    setPathVariable("GST_PLUGIN_SCANNER_1_0", scanner);
    setPathVariable("GST_PLUGIN_SCANNER", scanner);
    qCInfo(lcMediaRuntime).noquote()
        << QStringLiteral("BUNDLED_RUNTIME %1 scanner= %2").arg(root, scanner);
    return true;
}

}  // namespace tavrin
