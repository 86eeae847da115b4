// One controller for the close benchmark:
//   close_bench_child idle|edit <clip>|monitor
// brings the controller to the state (nothing loaded; the clip playing on the EDIT deck; the
// return monitor on), prints "closeRequestedNs=<steady clock>" and asks the controller window
// to close, then ends when the staged close has finished and the controller is gone.

#include "controller_impl_access.h"
#include "edit/edit_player.h"
#include "edit/edit_session_controller.h"
#include "frame/controller_startup.h"
#include "frame/ui_language_manager.h"
#include "main_window/view_menu_controller.h"
#include "operations/controller_operations.h"
#include "playlist/playlist_model.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <functional>

namespace {

// Polls `done` on the GUI thread and turns the event loop in between, so the signals and timers
// that `done` depends on can run. `done` is looked at before the clock: a condition that already
// holds returns true without handling an event. The limit is checked only between turns, so a slow
// handler can overrun it.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // `processEvents` returns as soon as the queue is empty, so without this sleep the wait
        // would keep a core busy.
        QThread::msleep(5);
    }
    return true;
}

// An item still being analysed is refused: the load and the play are tried again until they
// hold.
bool playOnEditDeck(MainController& controller, const QString& clip) {
    using Action = ControllerOperations::Action;
    MainController::Impl* impl = controllerImpl(controller);
    ControllerOperations* operations = controller.operations();
    impl->registerPlaylistPaths({clip});
    // Exactly one item is expected, so playlist 1 must start empty; an item already there would
    // make the count 2 and the wait would time out.
    if (!waitUntil([&] { return impl->playlistModel->itemCount(1) == 1; }))
        return false;
    const quint64 item = impl->playlistModel->itemIdAt(1, 0);
    // Two nested waits: the outer one allows 60 s in all, the inner one gives each attempt 1 s to
    // take effect. An attempt refused at 0 s is repeated just after 1 s, which leaves room for
    // nearly 60 tries. `done` is tested first, so nothing is executed again once it holds.
    const auto retried = [](const std::function<void()>& attempt,
                            const std::function<bool()>& done) {
        return waitUntil([&] {
            if (done())
                return true;
            attempt();
            return waitUntil(done, 1000);
        });
    };
    // The order matters, as the load works on the selection and the play on the loaded item; `&&`
    // stops at the first step that fails.
    return operations->execute(Action::SelectItem, item).invoked()
           && retried([&] { operations->execute(Action::EditLoadSelected); },
                      [&] { return impl->playlistModel->editItemId() == item; })
           && retried([&] { operations->execute(Action::EditPlay); },
                      [&] { return impl->editSession->editPlayer().isPlaying(); });
}

bool returnMonitorOn(MainController& controller, QWidget* controllerWindow) {
    MainController::Impl* impl = controllerImpl(controller);
    auto* action = controllerWindow->findChild<QAction*>(QStringLiteral("operatorMonitorAction"));
    auto* process =
        impl->viewMenuController->findChild<QProcess*>(QStringLiteral("operatorMonitorProcess"));
    if (!action || !process)
        return false;
    action->trigger();
    return waitUntil([&] { return process->state() == QProcess::Running; });
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    gst_init(&argc, &argv);
    const QStringList arguments = app.arguments();
    const QString mode = arguments.value(1);
    tavrin::UiLanguageManager languages(&app);
    if (!languages.initialize())
        return 3;
    std::unique_ptr<QWidget> programWindow = tavrin::createProgramWindow();
    QWidget* controllerWindow = tavrin::createControllerWindow();
    // `app.exec()` below returns once the window is destroyed, not merely hidden.
    QObject::connect(controllerWindow, &QObject::destroyed, &app, &QCoreApplication::quit);
    int status = 0;
    {
        MainController controller(programWindow.get(), controllerWindow, false, &languages);
        controllerWindow->show();
        programWindow->show();
        bool ready = waitUntil([&] { return controllerWindow->isVisible(); });
        if (mode == QLatin1String("edit"))
            ready = ready && playOnEditDeck(controller, arguments.value(2));
        else if (mode == QLatin1String("monitor"))
            ready = ready && returnMonitorOn(controller, controllerWindow);
        else if (mode != QLatin1String("idle"))
            ready = false;
        if (!ready) {
            std::fprintf(stderr, "the controller did not reach the state '%s'\n", qPrintable(mode));
            return 1;
        }
        // The zero delay makes the close run inside `app.exec()`; a quit that came before the loop
        // started would have no effect.
        QTimer::singleShot(0, controllerWindow, [controllerWindow] {
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            std::printf("closeRequestedNs=%lld\n",
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
            // Standard output is a pipe here and therefore buffered; the flush gets the line to
            // the waiting parent before the close begins.
            std::fflush(stdout);
            controllerWindow->close();
        });
        app.exec();
        // Read while the controller still exists; the end of this block destroys it, so its
        // teardown falls within the measured time.
        status = controllerImpl(controller)->closeFinished ? 0 : 1;
    }
    return status;
}
