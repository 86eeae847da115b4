/*
 * Builds a working ON AIR side in one object and drives it from the GUI thread without a running
 * `exec()`. A caller adds items to the model, has one cued, and executes operations that reach the
 * playout controller through the binding made in the constructor. Progress depends on the spin
 * functions, since they are what turns the event loop during a wait. Destruction first lets the
 * controller shut down, then takes the panels and the model apart.
 */
#pragma once

// The ON AIR side as the controller window builds it, for the benchmarks that run the real
// ON AIR playout controller: the model, both panels and the controller, with the window's
// binding of the ON AIR button; and the event-loop spins they wait with.

#include "frame/user_info_center.h"
#include "onair/program_panel.h"
#include "onair/program_playout_controller.h"
#include "operations/controller_operations.h"
#include "playlist/playlist_model.h"
#include "playlist_panel/playlist_panel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QThread>
#include <QWidget>

#include <functional>
#include <memory>

namespace bench {

using Action = ControllerOperations::Action;

inline void spin(int ms) {
    QElapsedTimer since;
    since.start();
    while (since.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        QThread::msleep(1);
    }
}

// Sleeps 0.2 ms between looks instead of the 1 ms of `spin`, so a change is noticed sooner.
inline bool spinUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer since;
    since.start();
    while (!done()) {
        if (since.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        QThread::usleep(200);
    }
    return true;
}

// The ON AIR side as the controller window builds it.
struct Composition {
    // Members are destroyed in reverse order: the operations, messages and model stand before the
    // window because the panels it owns hold pointers to them.
    ControllerOperations operations;
    UserInfoCenter messages;
    PlaylistModel model;
    QWidget window;
    QWidget programWindow;
    PlaylistPanel* playlistPanel = nullptr;
    ProgramPanel* programPanel = nullptr;
    std::unique_ptr<ProgramPlayoutController> controller;

    Composition() {
        auto* layout = new QHBoxLayout(&window);
        playlistPanel = new PlaylistPanel(&model, &window, false, &messages, false, &operations);
        programPanel = new ProgramPanel(&window, &operations);
        layout->addWidget(playlistPanel);
        layout->addWidget(programPanel);
        controller =
            std::make_unique<ProgramPlayoutController>(&programWindow, programPanel, playlistPanel,
                                                       &model, &messages, false, nullptr, nullptr);
        operations.bindMember(Action::TakeSelectedOnAir, controller.get(),
                              &ProgramPlayoutController::takeSelectedPlaylistItemOnAir);
        operations.connectInput(playlistPanel, &PlaylistPanel::onAirRequested,
                                Action::TakeSelectedOnAir);
        window.resize(1400, 900);
        window.show();
    }
    // The shutdown is asked for again every 5 ms or so, with the event loop turning in between,
    // until it reports true or 30 s have passed. The controller is then deleted while the panels
    // it points to still exist.
    ~Composition() {
        QElapsedTimer since;
        since.start();
        while (!controller->requestShutdown() && since.elapsed() < 30000)
            spin(5);
        controller.reset();
    }
    quint64 add(const QString& path, int playlist = 1,
                PlaylistMediaType type = PlaylistMediaType::Video,
                PlaylistEndMode endMode = PlaylistEndMode::Stop) {
        PlaylistItemRegistration registration;
        registration.filePath = path;
        registration.mediaType = type;
        registration.playlistNumber = playlist;
        registration.settings.startMode = PlaylistStartMode::Play;
        registration.settings.endMode = endMode;
        // Gives the new item's id, or 0 when the model added nothing.
        return model.addItems({registration}).value(0);
    }
    // `id` must belong to an item in the model, as its state is dereferenced unchecked. The item's
    // playlist is made active before the selection. Both id and state are compared, so an earlier
    // item that is still Ready does not count.
    bool cueReady(quint64 id) {
        model.setActivePlaylistNumber(model.itemState(id)->playlistNumber);
        operations.execute(Action::SelectItem, id);
        return spinUntil(
            [&] { return model.cueItemId() == id && model.cueState() == PlaylistCueState::Ready; },
            20000);
    }
};

}  // namespace bench
