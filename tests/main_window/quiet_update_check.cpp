// Controllers built by these tests in the test process never ask the real update host: the
// automatic check is switched off in the settings file they read, before any test runs. The
// tests of the check itself switch it on again with a loopback catalog.

#include "frame/controller_settings_location.h"

#include <QCoreApplication>
#include <QSettings>

namespace {

void switchOffAutomaticUpdateCheck() {
    QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("updates/checkAutomatically"), false);
    settings.sync();
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(switchOffAutomaticUpdateCheck)
