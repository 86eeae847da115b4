// One controller for the desk cost benchmark, composed and shown as the program's start-up
// shows it (the program window full screen, the controller window above it):
//   desk_cost_child <clip> <log folder>
// prints "ready=true" once both windows are on the screen, then takes one command a line on
// its standard input:
//   play   adds the clip, takes it ON AIR, plays it and loads the same item on the EDIT deck,
//          where it stays paused; prints "playing=true" (or false)
//   clear  takes the item OFF AIR and clears the playlist as the operator's commands do, and
//          waits until the EDIT deck has let the item go; prints "cleared=true" (or false)
//   quit   closes the controller window and ends after the staged close

#include "capture/capture_sources.h"
#include "controller_impl_access.h"
#include "edit/edit_player.h"
#include "edit/edit_session_controller.h"
#include "frame/application_log.h"
#include "frame/controller_startup.h"
#include "frame/decoder_ranks.h"
#include "frame/ui_language_manager.h"
#include "onair/program_playout_controller.h"
#include "operations/controller_operations.h"
#include "platform/memory/picture_memory.h"
#include "playlist/playlist_model.h"

#include <QApplication>
#include <QFile>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <gst/gst.h>

#include "event_loop_probe.h"

#include <cstdio>
#include <functional>
#include <memory>

namespace {

void report(const char* key, bool value) {
    std::printf("%s=%s\n", key, value ? "true" : "false");
    std::fflush(stdout);
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
    return bench::runUntil(done, 0, timeoutMs);
}

bool exposed(const QWidget* window) {
    return window->isVisible() && window->windowHandle() && window->windowHandle()->isExposed();
}

// One item of the clip ON AIR and playing, and the same item loaded on the EDIT deck, paused.
// An item still being analysed is refused: each action is tried again until it holds.
bool playOnAirWithEditPaused(MainController& controller, const QString& clip) {
    using Action = ControllerOperations::Action;
    MainController::Impl* impl = controllerImpl(controller);
    ControllerOperations* operations = controller.operations();
    impl->registerPlaylistPaths({clip});
    if (!waitUntil(
            [&] { return impl->playlistModel->itemCount(1) == 1 && !impl->importsPending(); }))
        return false;
    const quint64 item = impl->playlistModel->itemIdAt(1, 0);
    const auto retried = [](const std::function<void()>& attempt,
                            const std::function<bool()>& done) {
        return waitUntil([&] {
            if (done())
                return true;
            attempt();
            return waitUntil(done, 1000);
        });
    };
    EditPlayer& edit = impl->editSession->editPlayer();
    return operations->execute(Action::SelectItem, item).invoked()
           && retried([&] { operations->execute(Action::TakeSelectedOnAir); },
                      [&] { return impl->playlistModel->onAirItemId() == item; })
           && retried([&] { operations->execute(Action::ProgramPlay); },
                      [&] { return impl->programPlayout->programIsPlaying(); })
           && retried([&] { operations->execute(Action::EditLoadSelected); },
                      [&] { return impl->playlistModel->editItemId() == item; })
           && waitUntil([&] { return edit.hasMedia() && !edit.isBusy() && !edit.isPlaying(); });
}

// OFF AIR first, as the item ON AIR cannot be removed; then the playlist cleared.
bool clearPlaylist(MainController& controller) {
    using Action = ControllerOperations::Action;
    MainController::Impl* impl = controllerImpl(controller);
    ControllerOperations* operations = controller.operations();
    if (!waitUntil([&] {
            if (impl->playlistModel->onAirItemId() == 0)
                return true;
            operations->execute(Action::OffAir);
            return waitUntil([&] { return impl->playlistModel->onAirItemId() == 0; }, 1000);
        }))
        return false;
    impl->applyPlaylistBulkOperation(PlaylistBulkOperation::ClearPlaylist);
    EditPlayer& edit = impl->editSession->editPlayer();
    return waitUntil([&] {
        return impl->playlistModel->itemCount(1) == 0 && impl->playlistModel->onAirItemId() == 0
               && impl->playlistModel->editItemId() == 0 && !edit.hasMedia() && !edit.isBusy();
    });
}

}  // namespace

int main(int argc, char** argv) {
    // As the controller's main does, before any thread allocates.
    static_cast<void>(tavrin::platform::returnPictureMemoryOnFree());
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 3)
        return 2;
    const QString clip = arguments.at(1);
    tavrin::startApplicationLog(arguments.at(2));
    gst_init(&argc, &argv);
    tavrin::configureAudioDecoders();
    tavrin::registerCaptureSources();
    tavrin::UiLanguageManager languages(&app);
    if (!languages.initialize())
        return 3;
    tavrin::applyControllerScaleFontAndSkin(app);

    std::unique_ptr<QWidget> programWindow = tavrin::createProgramWindow();
    QScreen* programScreen = tavrin::fullscreenScreen();
    tavrin::placeProgramWindow(programWindow.get(), programScreen);
    QWidget* controllerWindow = tavrin::createControllerWindow();
    QObject::connect(controllerWindow, &QObject::destroyed, &app, &QCoreApplication::quit);
    {
        MainController controller(programWindow.get(), controllerWindow, false, &languages);
        tavrin::showStartupWindows(controllerWindow, programWindow.get(), programScreen,
                                   controller.isAvailable());
        const bool ready = controller.isAvailable() && waitUntil([&] {
                               return exposed(controllerWindow) && exposed(programWindow.get());
                           });
        report("ready", ready);
        if (!ready)
            return 1;

        QSocketNotifier commands(0, QSocketNotifier::Read);
        QObject::connect(&commands, &QSocketNotifier::activated, controllerWindow, [&] {
            QFile input;
            if (!input.open(0, QIODevice::ReadOnly | QIODevice::Unbuffered))
                return;
            const QByteArray command = input.readLine().trimmed();
            commands.setEnabled(false);
            if (command == "play") {
                report("playing", playOnAirWithEditPaused(controller, clip));
            } else if (command == "clear") {
                report("cleared", clearPlaylist(controller));
            } else {
                controllerWindow->close();
                return;
            }
            commands.setEnabled(true);
        });
        app.exec();
    }
    tavrin::stopApplicationLog();
    return 0;
}
