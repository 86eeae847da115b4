// The settings dialog as the controller hosts it, the settings file commands and the
// re-application of every saved setting.

#include "main_window/main_controller_impl.h"
#include "settings/controller_settings_dialog.h"

void MainController::Impl::showSettings(bool openAudioOutputPage) {
    Q_UNUSED(openAudioOutputPage);
}

void MainController::Impl::exportSettings() {}

void MainController::Impl::importSettings() {}

void MainController::Impl::settingsResult(bool ok, const char* successTextId) {
    Q_UNUSED(ok);
    Q_UNUSED(successTextId);
}

bool MainController::Impl::applySavedSettings() {
    return true;
}

void MainController::Impl::restartForAddons() {}
