// The update check as the controller window hosts it: the checker with its automatic check at
// start, the Help entry's manual check, and the result held back while the program output is in
// use.

#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"
#include "main_window/main_controller_impl.h"
#include "main_window/update_notification.h"
#include "onair/program_playout_controller.h"
#include "playlist/playlist_model.h"

#include <QAction>
#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

void MainController::Impl::createUpdateChecker() {
    updateChecker = new tavrin::UpdateChecker(
        QCoreApplication::applicationVersion(),
        [this](bool manual, tavrin::UpdateCheckStatus status,
               std::optional<tavrin::UpdateRelease> release) {
            updateCheckFinished(manual, status, std::move(release));
        },
        this);

    tavrin::PendingUpdateNotice::Context context;
    context.runningVersion = QCoreApplication::applicationVersion();
    context.closing = [this] { return closeStarted; };
    context.parentWindow = [this]() -> QWidget* { return controllerWindow.data(); };
    context.programInUse = [this] {
        return playlistModel->onAirItemId() != 0 || playlistModel->dskItemId() != 0
               || (programPlayout && programPlayout->bgmIsActive());
    };
    context.japanese = [language = QPointer<tavrin::UiLanguageManager>(languageManager)] {
        return language && language->currentLanguage() == tavrin::UiLanguage::Japanese;
    };
    pendingUpdate = new tavrin::PendingUpdateNotice(std::move(context), this);
    // A result waiting for the program output opens once the last ON AIR, DSK or BGM item goes.
    pendingUpdate->followPlaylist(playlistModel);

    // Without a controller window there is nothing to show a result in.
    if (controllerWindow) {
        QTimer::singleShot(0, controllerWindow, [self = QPointer<Impl>(this)] {
            if (self && !self->closeStarted && self->updateChecker)
                self->updateChecker->check(false);
        });
    }
}

void MainController::Impl::checkForUpdates() {
    if (!updateChecker || !checkUpdatesAction)
        return;
    checkUpdatesAction->setEnabled(false);
    checkUpdatesAction->setText(tavrin::uiText("menu.help.checking"));
    updateChecker->check(true);
}

void MainController::Impl::updateCheckFinished(bool manual, tavrin::UpdateCheckStatus status,
                                               std::optional<tavrin::UpdateRelease> release) {
    if (closeStarted)
        return;
    if (checkUpdatesAction) {
        checkUpdatesAction->setEnabled(true);
        checkUpdatesAction->setText(tavrin::uiText("menu.help.check_updates"));
    }
    if (pendingUpdate)
        pendingUpdate->takeResult(manual, status, std::move(release));
}

void MainController::Impl::showPendingUpdate() {
    if (pendingUpdate)
        pendingUpdate->showPending();
}
