// The staged close: every long-running component is asked to stop without blocking, a 25 ms
// timer polls their completion in a fixed order, and the window closes once the log has stopped.

#include "capture/device_monitors.h"
#include "capture/uvc_source_session_manager.h"
#include "documents/document_import_queue.h"
#include "edit/edit_session_controller.h"
#include "frame/application_log.h"
#include "frame/background_io_queue.h"
#include "frame/shutdown_watchdog.h"
#include "main_window/main_controller_impl.h"
#include "main_window/view_menu_controller.h"
#include "midi/midi_control_input.h"
#include "onair/program_playout_controller.h"
#include "playlist/media_import_queue.h"
#include "playlist/playlist_model.h"
#include "switchers/switcher_control.h"

#include <QWidget>

#include <chrono>

namespace {

constexpr auto kShutdownDeadline = std::chrono::milliseconds(30000);

}  // namespace

void MainController::Impl::beginClose() {
    if (closeStarted)
        return;
    // The capture's completion starts the close once its still is saved and added.
    if (stillCaptureInProgress) {
        closeAfterCapture = true;
        if (controllerWindow)
            controllerWindow->setEnabled(false);
        return;
    }
    tavrin::armApplicationShutdownDeadline(kShutdownDeadline);
    closeStarted = true;
    ++restoreGeneration;
    if (restoreCancel)
        restoreCancel->store(true, std::memory_order_release);
    operations->setAcceptingOperations(false);
    tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("SYSTEM"),
                                QStringLiteral("Close requested"));
    if (controllerWindow)
        controllerWindow->setEnabled(false);
    if (midiInput)
        midiInput->stop();
    if (viewMenuController)
        viewMenuController->requestShutdown();
    mediaImports->requestShutdown();
    documentImports->requestShutdown();
    programPlayout->requestShutdown();
    editSession->requestShutdown();
    uvcDevices->requestShutdown();
    audioInputs->requestShutdown();
    switcher->requestShutdown();
    playlistModel->requestShutdown();
    savePreviousSession();
    backgroundIo->requestShutdown();
    closeTimer.start();
}

// One poll of the close. Each component that has not finished ends the step; the log is the
// last to stop so that every record of the close reaches its file.
void MainController::Impl::advanceClose() {
    if (!documentImports->shutdownComplete() || !programPlayout->shutdownComplete()
        || !editSession->shutdownComplete())
        return;
    // The live-input sessions go only once no player holds a branch of one.
    uvcSessions->requestShutdown();
    if (!mediaImports->shutdownComplete() || !uvcSessions->shutdownComplete()
        || !uvcDevices->shutdownComplete() || !audioInputs->shutdownComplete()
        || !switcher->isShutdownComplete() || !playlistModel->shutdownComplete()
        || !backgroundIo->shutdownComplete()
        || (viewMenuController && !viewMenuController->shutdownComplete()))
        return;
    // The settings as they are at the end, once more.
    logSettingsIfChanged(loggedSettingsAtQuit);
    tavrin::requestApplicationLogShutdown();
    if (!tavrin::applicationLogShutdownComplete())
        return;
    closeTimer.stop();
    watcherTimer.stop();
    systemLoadTimer.stop();
    closeFinished = true;
    if (programWindow)
        programWindow->hide();
    if (controllerWindow)
        controllerWindow->close();
}

// Stops without waiting; runs when a window is destroyed and when the controller ends.
void MainController::Impl::shutdownPlayers() {
    tavrin::armApplicationShutdownDeadline(kShutdownDeadline);
    operations->setAcceptingOperations(false);
    if (midiInput)
        midiInput->stop();
    if (playersShutdownRequested)
        return;
    playersShutdownRequested = true;
    if (programPlayout)
        programPlayout->requestShutdown();
    if (uvcSessions)
        uvcSessions->requestShutdown();
    if (editSession)
        editSession->shutdown();
}
