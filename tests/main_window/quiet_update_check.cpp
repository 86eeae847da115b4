// Controllers started by these tests never ask the real update host: before anything else runs,
// the automatic check is switched off in the settings file a controller in this process reads
// and in the one the built program reads from the same user folders. Linked into the test
// executable and into its controller child; the tests of the check itself switch it on again
// with a loopback catalog.

#include "frame/controller_settings_location.h"
#include "shared/product_identity.h"

#include <QCoreApplication>
#include <QSettings>

namespace {

void switchOffAutomaticUpdateCheck() {
    const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    QStringList files{tavrin::controllerSettingsFilePath()};
    if (!dataHome.isEmpty())
        files << dataHome + QLatin1Char('/') + QLatin1String(tavrin::kDevelopmentProfile)
                     + QStringLiteral("/user.ini");
    for (const QString& file : files) {
        QSettings settings(file, QSettings::IniFormat);
        settings.setValue(QStringLiteral("updates/checkAutomatically"), false);
        settings.sync();
    }
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(switchOffAutomaticUpdateCheck)
