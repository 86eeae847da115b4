// The staged close: every long-running component is asked to stop without blocking, a 25 ms
// timer polls their completion in a fixed order, and the window closes once the log has stopped.
// Nothing here waits: a component that never reports its end holds the close until the
// shutdown watchdog ends the process.

#include "audio_routing/audio_output_coordinator.h"
#include "capture/device_monitors.h"
#include "capture/uvc_source_session_manager.h"
#include "documents/document_import_queue.h"
#include "edit/edit_session_controller.h"
#include "frame/application_log.h"
#include "frame/background_io_queue.h"
#include "frame/controller_startup.h"
#include "frame/modal_loops.h"
#include "frame/shutdown_watchdog.h"
#include "macros/macro_runner.h"
#include "main_window/main_controller_impl.h"
#include "main_window/view_menu_controller.h"
#include "midi/midi_control_input.h"
#include "network_video/network_video_runtime.h"
#include "onair/program_playout_controller.h"
#include "outputs/decklink_runtime.h"
#include "platform/signals/termination_signals.h"
#include "playlist/media_import_queue.h"
#include "playlist/playlist_model.h"
#include "playlist/thumbnailer.h"
#include "switchers/switcher_control.h"

#include <QWidget>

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
    tavrin::armApplicationShutdownDeadline(tavrin::controllerShutdownDeadline());
    closeStarted = true;
    tavrin::platform::TerminationSignals::noteCloseUnderWay();
    tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("SYSTEM"),
                                QStringLiteral("Close requested"));
    // A dialog open now runs its own event loop, on the stack of whatever opened it; it ends
    // first, so that nothing it belongs to goes while it runs.
    tavrin::endModalDialogs();

    // The inputs that start work of their own go first.
    if (midiInput)
        midiInput->stop();
    if (macroRunner)
        macroRunner->stop();
    if (viewMenuController)
        viewMenuController->requestShutdown();
    if (audioOutputs)
        audioOutputs->requestShutdown();

    // A restore still reading its file is never applied.
    ++restoreGeneration;
    if (restoreCancel)
        restoreCancel->store(true, std::memory_order_release);

    operations->setAcceptingOperations(false);
    if (controllerWindow)
        controllerWindow->setEnabled(false);

    mediaImports->requestShutdown();
    documentImports->requestShutdown();
    playlistModel->requestShutdown();

    if (controllerWindow) {
        const QList<MediaThumbnailer*> thumbnailers =
            controllerWindow->findChildren<MediaThumbnailer*>();
        for (MediaThumbnailer* thumbnailer : thumbnailers) {
            closingThumbnailers.append(thumbnailer);
            thumbnailer->requestShutdown();
        }
    }

    uvcDevices->requestShutdown();
    networkVideo->requestShutdown();
    deckLink->requestShutdown();
    audioInputs->requestShutdown();
    switcher->requestShutdown();

    // Queued on the file queue, which still takes tasks until the document imports are done.
    savePreviousSession();

    // The constructor set the interval and connected the timer; started once.
    if (!closeTimer.isActive())
        closeTimer.start();
}

// One poll of the close. Each check that fails ends the step and the next tick starts again
// from the first; every request is idempotent.
void MainController::Impl::advanceClose() {
    if (!documentImports->shutdownComplete())
        return;
    // From here the file queue refuses new work; the previous session is already queued.
    backgroundIo->requestShutdown();

    if (!playersShutdownRequested) {
        playersShutdownRequested = true;
        programPlayout->requestShutdown();
        editSession->requestShutdown();
    }
    if (!programPlayout->shutdownComplete() || !editSession->shutdownComplete())
        return;

    // The live-input sessions go only once no player holds a branch of one.
    if (!liveInputsShutdownRequested) {
        liveInputsShutdownRequested = true;
        tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("SYSTEM"),
                                    QStringLiteral("Close: players stopped, live inputs next"));
    }
    uvcSessions->requestShutdown();
    if (!uvcSessions->shutdownComplete())
        return;

    if (!uvcDevices->shutdownComplete() || !networkVideo->shutdownComplete()
        || !deckLink->shutdownComplete() || !audioInputs->shutdownComplete()
        || (audioOutputs && !audioOutputs->shutdownComplete()) || !switcher->isShutdownComplete()
        || !mediaImports->shutdownComplete() || !playlistModel->shutdownComplete())
        return;

    // The previous session has been written, or its failure logged.
    if (!backgroundIo->shutdownComplete())
        return;

    // The return monitor's program has ended.
    if (viewMenuController && !viewMenuController->shutdownComplete())
        return;

    for (const QPointer<MediaThumbnailer>& thumbnailer : std::as_const(closingThumbnailers)) {
        if (thumbnailer && !thumbnailer->shutdownComplete())
            return;
    }

    // The log is last, so every record of the close reaches its file: first the settings as
    // they are at the end, once more, then the timers that would write more.
    if (!logShutdownRequested) {
        logShutdownRequested = true;
        logSettingsIfChanged(loggedSettingsAtQuit);
        watcherTimer.stop();
        systemLoadTimer.stop();
        tavrin::requestApplicationLogShutdown();
    }
    if (!tavrin::applicationLogShutdownComplete())
        return;
    // The window deletes itself once closed, and with it every dialog it parents: it waits
    // until the event loops of dialogs opened during the close have returned too.
    if (tavrin::nestedEventLoopRunning()) {
        tavrin::endModalDialogs();
        return;
    }

    closeTimer.stop();
    closeFinished = true;
    if (programWindow)
        programWindow->hide();
    if (controllerWindow)
        controllerWindow->close();
}

// Stops without waiting; runs when a window is destroyed and when the controller ends. After a
// finished staged close the requests meet components that have stopped already.
void MainController::Impl::shutdownPlayers() {
    tavrin::armApplicationShutdownDeadline(tavrin::controllerShutdownDeadline());
    if (macroRunner)
        macroRunner->stop();
    if (operations)
        operations->setAcceptingOperations(false);
    if (midiInput)
        midiInput->stop();
    if (viewMenuController)
        viewMenuController->requestShutdown();
    if (audioOutputs)
        audioOutputs->requestShutdown();
    if (programPlayout)
        programPlayout->shutdown();
    if (uvcSessions)
        uvcSessions->shutdown();
    if (editSession)
        editSession->shutdown();
}
