#include "frame/controller_settings_location.h"

#include "shared/product_identity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QVariant>

namespace tavrin {
namespace {

constexpr char kSettingsFileProperty[] = "tavrin.settingsFile";
constexpr char kPortableModeProperty[] = "tavrin.portableMode";

QString dataLocation()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

}  // namespace

QString resolveControllerSettingsFile(const QString& dataDirectory,
                                      const QString& applicationDirectory, bool portable)
{
    const QString base =
        portable ? QDir(applicationDirectory)
                       .filePath(QStringLiteral("config/") + profileWord(applicationDirectory))
                 : dataDirectory;
    if (base.isEmpty())
        return QString();
    return QDir::cleanPath(QDir(base).absoluteFilePath(QStringLiteral("user.ini")));
}

void initializeControllerSettingsLocation()
{
    const QString path = resolveControllerSettingsFile(
        dataLocation(), QCoreApplication::applicationDirPath(), false);
    qApp->setProperty(kSettingsFileProperty, path);
    qApp->setProperty(kPortableModeProperty, false);
    if (!path.isEmpty()) {
        QString error;
        if (!ensurePrivateSettingsFile(path, &error))
            qWarning("SETTINGS_FILE private=false path=%s error=%s", qUtf8Printable(path),
                     qUtf8Printable(error));
    }
}

QString controllerSettingsFilePath()
{
    if (QCoreApplication* app = QCoreApplication::instance()) {
        const QVariant stored = app->property(kSettingsFileProperty);
        if (stored.isValid())
            return stored.toString();
    }
    const QString applicationDirectory = QCoreApplication::instance()
                                             ? QCoreApplication::applicationDirPath()
                                             : QString();
    if (QSettings::defaultFormat() == QSettings::IniFormat) {
        const QSettings settings(QSettings::IniFormat, QSettings::UserScope,
                                 profileWord(applicationDirectory),
                                 QStringLiteral("Tavrin Controller"));
        return settings.fileName();
    }
    return resolveControllerSettingsFile(dataLocation(), applicationDirectory, false);
}

QVariant controllerSetting(const QString& key, const QVariant& fallback) {
    const QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    return settings.value(key, fallback);
}

bool storeControllerSetting(const QString& key, const QVariant& value) {
    QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    settings.setValue(key, value);
    settings.sync();
    return settings.status() == QSettings::NoError;
}

bool ensurePrivateSettingsFile(const QString& path, QString* error)
{
    constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) {
        if (error)
            *error = QStringLiteral("Cannot create folder %1").arg(info.absolutePath());
        return false;
    }
    QFile file(path);
    if (!info.exists()) {
        // Created with its final permissions, so it is never readable by others, not even
        // for a moment. Settings are later saved through a replacing write, which keeps them.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, ownerOnly)
            && !QFileInfo::exists(path)) {
            if (error)
                *error = file.errorString();
            return false;
        }
        file.close();
    }
    if ((QFile::permissions(path) & ~(ownerOnly | QFileDevice::ReadUser | QFileDevice::WriteUser))
        != 0) {
        if (!QFile::setPermissions(path, ownerOnly)) {
            if (error)
                *error = QStringLiteral("Cannot restrict the permissions of %1").arg(path);
            return false;
        }
    }
    return true;
}

}  // namespace tavrin
