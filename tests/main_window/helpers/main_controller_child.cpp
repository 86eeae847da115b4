// A process for the main controller tests: the controller arms the shutdown watchdog when it
// closes and ends, so each test looks at it in a process of its own.
//   main_controller_child menu                   prints the Help menu, opens About twice and
//                                                prints the menu again in Japanese
//   main_controller_child close <window> <log>   closes the named window ("controller" or
//                                                "program") and prints how the close went
//   main_controller_child bar [<log>]            prints what the message bar shows
//   main_controller_child log-error <log>        prints what the message bar shows, before and
//                                                after the log folder becomes writable
//   main_controller_child exit <log>             runs Exit through the registry, then other
//                                                actions, and prints their answers
//   main_controller_child view-on|view-off       saves a 2 s return timer switched on or off,
//                                                prints the menu bar, switches the return
//                                                monitor on without its program and prints the
//                                                message bar, runs the timer through the
//                                                registry and prints what the ON AIR panel
//                                                shows of it
//   main_controller_child window <png> <log>     the windows as the program shows them, on X11:
//                                                prints the frame, the settings file, the
//                                                window id and where the OFF AIR button, the
//                                                EDIT deck's START PLAY and END NEXT buttons,
//                                                its Fade In check box and field and an empty
//                                                spot of its START MODE module are, saves a
//                                                picture of the window and runs until it is
//                                                closed; prints "editLoaded=<file>" each time
//                                                the EDIT deck has loaded a file, "focus=<name>"
//                                                as the keyboard moves and "editFadeInText=" as
//                                                the Fade In field's entry is finished
//   main_controller_child session-save <export> <media,...>
//                                                adds the media files, exports the playlist,
//                                                prints where the previous session goes and
//                                                ends without a staged close
//   main_controller_child session-restore <export>
//                                                restores the previous session, prints what
//                                                the start told before ("notice") and the
//                                                restore's message, and exports the playlist
//   main_controller_child session-close          restores the previous session, prints its
//                                                message and "ready"; on "close" from standard
//                                                input closes the controller window and prints
//                                                how many items the previous-session file holds
//   main_controller_child capture-close          requests a close while an ON AIR still is being
//                                                saved and prints the order of what follows
//   main_controller_child closing <on-air clip> <edit clip> <log>
//                                                the windows as the program shows them, on X11,
//                                                the first clip ON AIR and playing, the second
//                                                on the EDIT deck; prints "ready" and the window
//                                                ids, then runs until it is closed from outside.
//                                                When the close disables the window it tries a
//                                                table of actions and prints their answers; at
//                                                each close event it prints how many items the
//                                                previous-session file holds
//   main_controller_child screens <dir> <on-air clip> <edit clip> <log>
//                                                the windows as start-up shows them on this
//                                                display, the first clip ON AIR and playing,
//                                                the second on the EDIT deck; then in each skin
//                                                and language prints the controls whose text
//                                                has no room ("noRoom", one line) and saves a
//                                                picture of the controller window into <dir>
//   main_controller_child one-screen <clip> <log>
//                                                the windows as start-up shows them on this
//                                                display; prints their ids, then takes the
//                                                clip ON AIR on "take" from standard input
//                                                ("taken") and closes on "quit"
//   main_controller_child modal <dialog> <log>  the windows as the program shows them, on X11,
//                                                with termination signals taken as the program
//                                                takes them; opens the named modal dialog (see
//                                                modalOpeners) and prints "modal=<class>" and
//                                                "depth=<event loop level>" once it is open, then
//                                                runs until it is closed from outside and prints
//                                                how many items the previous session holds
// Output: one "key=value" line per finding.

#include "../controller_impl_access.h"
#include "../text_room.h"
#include "child_report.h"
#include "edit/edit_player.h"
#include "edit/edit_session_controller.h"
#include "frame/about_window.h"
#include "frame/application_log.h"
#include "frame/background_io_queue.h"
#include "frame/controller_settings_location.h"
#include "frame/controller_skin.h"
#include "frame/controller_startup.h"
#include "frame/controller_window_scaling.h"
#include "frame/termination_request.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "frame/user_info_bar.h"
#include "frame/user_info_center.h"
#include "main_window/main_controller.h"
#include "main_window/main_controller_impl.h"
#include "onair/program_playout_controller.h"
#include "operations/controller_operations.h"
#include "platform/signals/termination_signals.h"
#include "playlist/playlist_model.h"
#include "settings/controller_settings_dialog.h"

#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMetaEnum>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace {

int menu(QWidget* controllerWindow, tavrin::UiLanguageManager& languages) {
    auto* helpMenu = controllerWindow->findChild<QMenu*>(QStringLiteral("helpMenu"));
    if (!helpMenu) {
        report(QStringLiteral("helpMenu"), QStringLiteral("missing"));
        return 1;
    }
    report(QStringLiteral("helpMenu"), helpMenu->title());
    QStringList names;
    for (QAction* action : helpMenu->actions())
        names << action->objectName();
    report(QStringLiteral("actions"), names.join(QLatin1Char(',')));
    auto* about = helpMenu->findChild<QAction*>(QStringLiteral("aboutAction"));
    if (!about)
        return 1;
    report(QStringLiteral("aboutText"), about->text());
    about->trigger();
    about->trigger();
    const auto windows = controllerWindow->findChildren<tavrin::AboutWindow*>();
    report(QStringLiteral("aboutWindows"), QString::number(windows.size()));
    report(QStringLiteral("aboutVisible"), windows.size() == 1 && windows.first()->isVisible()
                                               ? QStringLiteral("true")
                                               : QStringLiteral("false"));
    if (!languages.setLanguage(tavrin::UiLanguage::Japanese))
        return 1;
    // The toolkit posts the language-change events to the windows.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);
    report(QStringLiteral("helpMenuJa"), helpMenu->title());
    report(QStringLiteral("aboutTextJa"), about->text());
    return 0;
}

int close(QApplication& app, QWidget* controllerWindow, QWidget* programWindow,
          const QString& which) {
    QWidget* target = which == QLatin1String("program") ? programWindow : controllerWindow;
    QPointer<QWidget> controller(controllerWindow);
    QObject::connect(controllerWindow, &QObject::destroyed, &app, &QCoreApplication::quit);
    QTimer::singleShot(0, target, [target, controller] {
        report(QStringLiteral("firstCloseAccepted"),
               target->close() ? QStringLiteral("true") : QStringLiteral("false"));
        report(QStringLiteral("stillOpen"),
               controller ? QStringLiteral("true") : QStringLiteral("false"));
    });
    app.exec();
    report(QStringLiteral("controllerDestroyed"),
           controller ? QStringLiteral("false") : QStringLiteral("true"));
    return 0;
}

QString barText(const UserInfoBar* bar) {
    QStringList texts;
    for (const QLabel* label : bar->findChildren<QLabel*>())
        texts << label->text();
    return texts.join(QLatin1Char('|'));
}

bool waitForBar(const UserInfoBar* bar, const QString& part) {
    QElapsedTimer waited;
    waited.start();
    while (!barText(bar).contains(part)) {
        if (waited.elapsed() > 30000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
    return true;
}

int messageBar(QWidget* controllerWindow) {
    auto* bar = controllerWindow->findChild<UserInfoBar*>();
    if (!bar) {
        report(QStringLiteral("bar"), QStringLiteral("missing"));
        return 1;
    }
    report(QStringLiteral("bar"), barText(bar));
    return 0;
}

// The log folder's place is taken by a file: the bar names the folder and the reason; once the
// file is gone the log writes again and the bar says so.
int logError(QWidget* controllerWindow, const QString& logDirectory) {
    auto* bar = controllerWindow->findChild<UserInfoBar*>();
    if (!bar) {
        report(QStringLiteral("bar"), QStringLiteral("missing"));
        return 1;
    }
    waitForBar(bar, QStringLiteral("log directory"));
    report(QStringLiteral("bar"), barText(bar));
    QFile::remove(QFileInfo(logDirectory).path());
    waitForBar(bar, QStringLiteral("resumed"));
    report(QStringLiteral("resumedBar"), barText(bar));
    return 0;
}

QString statusName(ControllerOperations::Result result) {
    return QString::fromLatin1(
        QMetaEnum::fromType<ControllerOperations::Status>().valueToKey(int(result.status())));
}

// The return timer as the ON AIR panel shows it with the saved timer settings: the panel's
// timer and the registry's answer to Start, then the remaining times the panel shows until the
// count reaches zero (or three changes).
int view(MainController& controller, QWidget* controllerWindow) {
    using Action = ControllerOperations::Action;
    auto* menuBar = controllerWindow->findChild<QMenuBar*>(QStringLiteral("applicationMenuBar"));
    auto* module =
        controllerWindow->findChild<QWidget*>(QStringLiteral("operatorTimerControlModule"));
    auto* remaining =
        controllerWindow->findChild<QLabel*>(QStringLiteral("operatorTimerRemaining"));
    if (!menuBar || !module || !remaining)
        return 1;
    QStringList menus;
    for (QAction* action : menuBar->actions())
        menus << (action->menu() ? action->menu()->objectName() : action->objectName());
    report(QStringLiteral("menus"), menus.join(QLatin1Char(',')));
    report(QStringLiteral("timerShown"),
           module->isHidden() ? QStringLiteral("false") : QStringLiteral("true"));
    // No return monitor program beside this helper: the start fails, the operator is told, and
    // ON AIR stays available.
    auto* monitorAction =
        controllerWindow->findChild<QAction*>(QStringLiteral("operatorMonitorAction"));
    auto* bar = controllerWindow->findChild<UserInfoBar*>();
    if (!monitorAction || !bar)
        return 1;
    monitorAction->trigger();
    waitForBar(bar, QStringLiteral("return monitor is unavailable"));
    report(QStringLiteral("monitorBar"), barText(bar));
    report(QStringLiteral("monitorChecked"),
           monitorAction->isChecked() ? QStringLiteral("true") : QStringLiteral("false"));
    report(QStringLiteral("available"),
           controller.isAvailable() ? QStringLiteral("true") : QStringLiteral("false"));

    const ControllerOperations::Result started =
        controller.operations()->execute(Action::OperatorTimerStart);
    report(QStringLiteral("start"), statusName(started));
    QStringList shown{remaining->text()};
    if (!started.invoked()) {
        report(QStringLiteral("remaining"), shown.join(QLatin1Char(',')));
        return 0;
    }
    QElapsedTimer waited;
    waited.start();
    while (shown.size() < 4 && shown.last() != QStringLiteral("00:00")
           && waited.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (remaining->text() != shown.last())
            shown << remaining->text();
    }
    report(QStringLiteral("remaining"), shown.join(QLatin1Char(',')));
    return 0;
}

// Exit answers Rejected, since the window refuses the close until the staged close is done; the
// close has begun all the same, and from then on the registry serves nothing.
int exitThroughRegistry(QApplication& app, MainController& controller, QWidget* controllerWindow) {
    using Action = ControllerOperations::Action;
    QPointer<QWidget> window(controllerWindow);
    QObject::connect(controllerWindow, &QObject::destroyed, &app, &QCoreApplication::quit);
    QTimer::singleShot(0, &app, [&controller, window] {
        ControllerOperations* operations = controller.operations();
        report(QStringLiteral("exit"), statusName(operations->execute(Action::Exit)));
        report(QStringLiteral("closing"),
               window && !window->isEnabled() ? QStringLiteral("true") : QStringLiteral("false"));
        report(QStringLiteral("exitAgain"), statusName(operations->execute(Action::Exit)));
        report(QStringLiteral("addFiles"),
               statusName(operations->execute(Action::AddFiles, QList<QString>())));
        report(QStringLiteral("offAir"), statusName(operations->execute(Action::OffAir)));
        report(QStringLiteral("moveItem"),
               statusName(operations->execute(Action::MoveItem, quint64(1), 1)));
    });
    app.exec();
    report(QStringLiteral("controllerDestroyed"),
           window ? QStringLiteral("false") : QStringLiteral("true"));
    return 0;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

bool exportTo(MainController::Impl* impl, const QString& path) {
    QFile::remove(path);
    impl->exportPlaylistTo(path);
    return waitUntil([&] { return impl->backgroundIo->shutdownComplete() && QFile::exists(path); });
}

// The controller then ends without a staged close: its destructor leaves the previous session.
int sessionSave(MainController& controller, const QString& exportPath, const QString& media) {
    MainController::Impl* impl = controllerImpl(controller);
    QList<PlaylistItemRegistration> items;
    for (const QString& path : media.split(QLatin1Char(','))) {
        PlaylistItemRegistration item;
        item.filePath = path;
        item.displayName = QFileInfo(path).fileName();
        item.mediaType = PlaylistMediaType::Video;
        item.playlistNumber = 1;
        items << item;
    }
    if (impl->playlistModel->addItems(items).size() != items.size() || !exportTo(impl, exportPath))
        return 1;
    report(QStringLiteral("sessionFile"),
           QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
               + QStringLiteral("/previous-session.json"));
    return 0;
}

// File > Restore Previous Session, as the operator chooses it, once the start's own file work is
// done: what the playlist told before is printed as "notice", the restore's answer as "message".
bool restoreThroughTheMenu(MainController::Impl* impl) {
    impl->userInfo->setDisplayDuration(0);
    auto message = std::make_shared<QString>();
    auto triggered = std::make_shared<bool>(false);
    QObject::connect(
        impl->userInfo, &UserInfoCenter::messageChanged, impl,
        [message, triggered](UserInfoSeverity severity, const QString& source, const QString& text,
                             const QString&) {
            if (source != QLatin1String("PLAYLIST") || severity == UserInfoSeverity::None)
                return;
            if (*triggered)
                *message = text;
            else
                report(QStringLiteral("notice"), text);
        });
    auto* restore =
        impl->controllerWindow->findChild<QAction*>(QStringLiteral("restorePreviousSessionAction"));
    if (!restore || !waitUntil([impl] { return impl->backgroundIo->shutdownComplete(); }))
        return false;
    *triggered = true;
    restore->trigger();
    if (!waitUntil([&] { return !message->isEmpty(); }))
        return false;
    report(QStringLiteral("message"), *message);
    return true;
}

int sessionRestore(MainController& controller, const QString& exportPath) {
    MainController::Impl* impl = controllerImpl(controller);
    if (!restoreThroughTheMenu(impl))
        return 1;
    return exportTo(impl, exportPath) ? 0 : 1;
}

int previousSessionItems();

// The previous session restored, then on "close" from standard input the controller window
// closed as the operator closes it, through the staged close.
int sessionClose(QApplication& app, MainController& controller, QWidget* controllerWindow) {
    MainController::Impl* impl = controllerImpl(controller);
    QPointer<QWidget> window(controllerWindow);
    QObject::connect(controllerWindow, &QObject::destroyed, &app, &QCoreApplication::quit);
    if (!restoreThroughTheMenu(impl))
        return 1;
    QSocketNotifier commands(0, QSocketNotifier::Read);
    QObject::connect(&commands, &QSocketNotifier::activated, controllerWindow, [&] {
        QFile input;
        if (!input.open(0, QIODevice::ReadOnly | QIODevice::Unbuffered))
            return;
        const QByteArray command = input.readLine().trimmed();
        if (command == "close" || command.isEmpty()) {
            commands.setEnabled(false);
            window->close();
        }
    });
    report(QStringLiteral("ready"), QStringLiteral("true"));
    app.exec();
    report(QStringLiteral("controllerDestroyed"),
           window ? QStringLiteral("false") : QStringLiteral("true"));
    report(QStringLiteral("sessionItems"), QString::number(previousSessionItems()));
    return 0;
}

// The file queue is held while the close is asked for, so the capture is still being saved.
int captureClose(QApplication& app, MainController& controller, QWidget* controllerWindow) {
    using Action = ControllerOperations::Action;
    MainController::Impl* impl = controllerImpl(controller);
    impl->userInfo->setDisplayDuration(0);
    QPointer<QWidget> window(controllerWindow);
    QObject::connect(controllerWindow, &QObject::destroyed, &app, &QCoreApplication::quit);
    QObject::connect(
        impl->userInfo, &UserInfoCenter::messageChanged, impl,
        [impl](UserInfoSeverity, const QString& source, const QString& text, const QString&) {
            if (source != QLatin1String("CAPTURE"))
                return;
            report(QStringLiteral("message"), text);
            QTimer::singleShot(0, impl, [impl] {
                report(QStringLiteral("closeStartedAfterMessage"),
                       impl->closeStarted ? QStringLiteral("true") : QStringLiteral("false"));
            });
        });
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<std::atomic<bool>>(false);
    impl->backgroundIo->enqueue(
        [release, held] {
            held->store(true);
            while (!release->load())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        },
        [](const QString&) {});
    if (!waitUntil([&] { return held->load(); }))
        return 1;
    // The program picture needs a frame from the compositor first.
    if (!waitUntil([&] {
            return bool(impl->programPlayout && impl->programPlayout->player()
                        && impl->programPlayout->player()->captureStillFrame());
        }))
        return 1;
    QTimer::singleShot(0, &app, [impl, window, release] {
        impl->operations->execute(Action::ProgramCapture);
        report(QStringLiteral("captureInProgress"),
               impl->stillCaptureInProgress ? QStringLiteral("true") : QStringLiteral("false"));
        window->close();
        report(QStringLiteral("afterCloseRequest"),
               QStringLiteral("closeStarted:%1,enabled:%2")
                   .arg(impl->closeStarted ? QStringLiteral("true") : QStringLiteral("false"),
                        window->isEnabled() ? QStringLiteral("true") : QStringLiteral("false")));
        QTimer::singleShot(300, impl, [release] { release->store(true); });
    });
    app.exec();
    report(QStringLiteral("controllerDestroyed"),
           window ? QStringLiteral("false") : QStringLiteral("true"));
    return 0;
}

QString centreOf(const QWidget* widget) {
    const QPoint centre = widget->mapToGlobal(widget->rect().center());
    return QStringLiteral("%1,%2").arg(centre.x()).arg(centre.y());
}

// A point of `area` where no child lies: a click there lands on the area's own background.
QString emptyPointOf(const QWidget* area) {
    const QRect inside = area->rect().adjusted(8, 8, -8, -8);
    for (int y = inside.center().y(); y < inside.bottom(); y += 2) {
        for (int x = inside.left(); x < inside.right(); x += 2) {
            if (!area->childAt(x, y)) {
                const QPoint at = area->mapToGlobal(QPoint(x, y));
                return QStringLiteral("%1,%2").arg(at.x()).arg(at.y());
            }
        }
    }
    return QString();
}

// The EDIT deck enables its transport once a file has loaded, and only then takes changes of
// the item's modes; the test waits for this before it clicks them.
class EditLoadReporter : public QObject {
public:
    EditLoadReporter(QWidget* playButton, QLabel* fileLabel)
        : QObject(playButton), fileLabel_(fileLabel) {
        playButton->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::EnabledChange && static_cast<QWidget*>(watched)->isEnabled())
            report(QStringLiteral("editLoaded"), fileLabel_->text());
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<QLabel> fileLabel_;
};

// The controller window as the operator gets it, for a test that drives it from outside.
int runWindow(QApplication& app, tavrin::UiLanguageManager& languages, const QString& picture) {
    std::unique_ptr<QWidget> programWindow = tavrin::createProgramWindow();
    QWidget* controllerWindow = tavrin::createControllerWindow();
    controllerWindow->resize(1600, 1000);
    QPointer<QWidget> window(controllerWindow);
    QObject::connect(controllerWindow, &QObject::destroyed, &app, &QCoreApplication::quit);
    {
        MainController controller(programWindow.get(), controllerWindow, false, &languages);
        report(QStringLiteral("available"),
               controller.isAvailable() ? QStringLiteral("true") : QStringLiteral("false"));
        // At least as wide as its panel row, with the ON AIR window beside it rather than full
        // screen, so that it covers nothing.
        const int width = std::max(1600, controllerWindow->minimumSizeHint().width());
        controllerWindow->resize(width, 1000);
        if (controller.isAvailable()) {
            const int left = width + 2;
            const int room = std::max(32, 1920 - left);
            programWindow->setGeometry(left, 0, std::min(320, room), std::min(320, room) * 9 / 16);
            programWindow->show();
        }
        auto* editPlay =
            controllerWindow->findChild<QPushButton*>(QStringLiteral("editPlayButton"));
        auto* editFile = controllerWindow->findChild<QLabel*>(QStringLiteral("editFileLabel"));
        if (editPlay && editFile)
            new EditLoadReporter(editPlay, editFile);
        // Which widget has the keyboard, and what the EDIT deck's fade-in field shows.
        QObject::connect(&app, &QApplication::focusChanged, controllerWindow,
                         [](QWidget*, QWidget* now) {
                             report(QStringLiteral("focus"),
                                    now ? (now->objectName().isEmpty()
                                               ? QString::fromLatin1(now->metaObject()->className())
                                               : now->objectName())
                                        : QStringLiteral("none"));
                         });
        if (auto* fadeIn = controllerWindow->findChild<QAbstractSpinBox*>(
                QStringLiteral("editFadeInDurationSpinBox")))
            QObject::connect(fadeIn, &QAbstractSpinBox::editingFinished, fadeIn, [fadeIn] {
                report(QStringLiteral("editFadeInText"), fadeIn->text());
            });
        reportWhenActive(controllerWindow);
        controllerWindow->move(0, 0);
        controllerWindow->show();
        controllerWindow->raise();
        controllerWindow->activateWindow();
        QTimer::singleShot(500, controllerWindow, [controllerWindow, picture] {
            const auto* bar =
                controllerWindow->findChild<QMenuBar*>(QStringLiteral("applicationMenuBar"));
            report(QStringLiteral("menuBar"),
                   bar && bar->isVisible() ? QStringLiteral("visible") : QStringLiteral("missing"));
            QStringList panels;
            for (const QWidget* child : controllerWindow->findChildren<QWidget*>()) {
                const QString type = QString::fromLatin1(child->metaObject()->className());
                if ((type == QLatin1String("EditPanel") || type == QLatin1String("PlaylistPanel")
                     || type == QLatin1String("ProgramPanel"))
                    && child->isVisible())
                    panels << type;
            }
            report(QStringLiteral("panels"), panels.join(QLatin1Char(',')));
            const auto* trim =
                controllerWindow->findChild<QWidget*>(QStringLiteral("controllerWoodTrim"));
            report(QStringLiteral("windowWidth"), QString::number(controllerWindow->width()));
            report(QStringLiteral("woodTrim"),
                   trim && trim->isVisible()
                       ? QStringLiteral("%1x%2").arg(trim->width()).arg(trim->height())
                       : QStringLiteral("missing"));
            const auto* gear = controllerWindow->findChild<QPushButton*>(
                QStringLiteral("controllerSettingsButton"));
            report(QStringLiteral("gear"),
                   gear && gear->isVisible()
                       ? QStringLiteral("%1x%2").arg(gear->width()).arg(gear->height())
                       : QStringLiteral("missing"));
            for (const auto& [key, name] :
                 {std::pair{"offAir", "offAirButton"},
                  std::pair{"editStartPlay", "editStartModePlayButton"},
                  std::pair{"editEndNext", "editEndModeNextButton"},
                  std::pair{"editFadeIn", "editFadeInCheckBox"},
                  std::pair{"editFadeInDuration", "editFadeInDurationSpinBox"}}) {
                if (const auto* control =
                        controllerWindow->findChild<QWidget*>(QLatin1String(name)))
                    report(QLatin1String(key), centreOf(control));
            }
            if (const auto* module =
                    controllerWindow->findChild<QWidget*>(QStringLiteral("editStartModeModule")))
                report(QStringLiteral("editStartModeEmpty"), emptyPointOf(module));
            // Where the EDIT picture lies on the screen: x,y,width,height.
            if (const auto* surface =
                    controllerWindow->findChild<QWidget*>(QStringLiteral("edit-video-surface"))) {
                const QPoint origin = surface->mapToGlobal(QPoint());
                report(QStringLiteral("editPicture"), QStringLiteral("%1,%2,%3,%4")
                                                          .arg(origin.x())
                                                          .arg(origin.y())
                                                          .arg(surface->width())
                                                          .arg(surface->height()));
            }
            report(QStringLiteral("settings"), tavrin::controllerSettingsFilePath());
            const QPixmap grab = controllerWindow->screen()->grabWindow(controllerWindow->winId());
            report(QStringLiteral("picture"),
                   grab.save(picture, "PNG") ? picture : QStringLiteral("failed"));
            report(QStringLiteral("window"), QString::number(controllerWindow->winId()));
        });
        app.exec();
    }
    report(QStringLiteral("controllerDestroyed"),
           window ? QStringLiteral("false") : QStringLiteral("true"));
    return 0;
}

// The items the previous-session file holds: its objects with a "filePath"; -1 without a
// readable file.
int previousSessionItems() {
    QFile file(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
               + QStringLiteral("/previous-session.json"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError)
        return -1;
    int count = 0;
    const std::function<void(const QJsonValue&)> visit = [&](const QJsonValue& value) {
        if (value.isObject()) {
            const QJsonObject object = value.toObject();
            if (object.contains(QStringLiteral("filePath")))
                ++count;
            for (const QJsonValue& member : object)
                visit(member);
        } else if (value.isArray()) {
            for (const QJsonValue& element : value.toArray())
                visit(element);
        }
    };
    visit(document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object()));
    return count;
}

// Watches the controller window from outside the controller: its filter runs before the
// controller's, so it sees every close event, the refused ones included.
class CloseWatcher : public QObject {
public:
    CloseWatcher(QWidget* window, QWidget* programWindow, ControllerOperations* operations)
        : QObject(window), programWindow_(programWindow), operations_(operations) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) {
            ++closeEvents_;
            report(QStringLiteral("closeEvent"), QString::number(closeEvents_));
            report(QStringLiteral("sessionItemsAtClose"), QString::number(previousSessionItems()));
            report(QStringLiteral("programVisibleAtClose"),
                   programWindow_ && programWindow_->isVisible() ? QStringLiteral("true")
                                                                 : QStringLiteral("false"));
        } else if (event->type() == QEvent::EnabledChange
                   && !static_cast<QWidget*>(watched)->isEnabled() && !triedActions_) {
            triedActions_ = true;
            tryActions();
            // Both windows asked again once the first request has been handled.
            QPointer<QWidget> window(static_cast<QWidget*>(watched));
            QTimer::singleShot(0, this, [this, window] {
                if (!window)
                    return;
                report(QStringLiteral("programVisibleWhileClosing"),
                       programWindow_ && programWindow_->isVisible() ? QStringLiteral("true")
                                                                     : QStringLiteral("false"));
                const bool program = programWindow_ && programWindow_->close();
                const bool controller = window->close();
                report(QStringLiteral("secondCloseAccepted"),
                       QStringLiteral("%1,%2").arg(
                           program ? QStringLiteral("true") : QStringLiteral("false"),
                           controller ? QStringLiteral("true") : QStringLiteral("false")));
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // Actions of every kind of input the operator has, each from its own source.
    void tryActions() {
        using Action = ControllerOperations::Action;
        struct Attempt {
            const char* source;
            Action action;
            const char* name;
        };
        const Attempt attempts[] = {{"Menu", Action::OpenSettings, "OpenSettings"},
                                    {"Shortcut", Action::OffAir, "OffAir"},
                                    {"MIDI", Action::ProgramPause, "ProgramPause"},
                                    {"Macro", Action::EditPause, "EditPause"},
                                    {"Switcher", Action::TakeSelectedOnAir, "TakeSelectedOnAir"},
                                    {"UI", Action::Exit, "Exit"}};
        QStringList answers;
        for (const Attempt& attempt : attempts)
            answers << QStringLiteral("%1/%2:%3")
                           .arg(QLatin1String(attempt.source), QLatin1String(attempt.name),
                                statusName(
                                    operations_->executeFrom(attempt.source, attempt.action)));
        report(QStringLiteral("duringClose"), answers.join(QLatin1Char(',')));
    }

    QPointer<QWidget> programWindow_;
    ControllerOperations* operations_;
    int closeEvents_ = 0;
    bool triedActions_ = false;
};

// Adds the two clips to playlist 1, takes the first ON AIR and plays it, and loads the second
// in EDIT; null when all went well, else the name of the step that failed.
const char* bringOnAirAndEdit(MainController& controller, const QString& onAirClip,
                              const QString& editClip) {
    using Action = ControllerOperations::Action;
    MainController::Impl* impl = controllerImpl(controller);
    impl->registerPlaylistPaths({onAirClip, editClip});
    const auto item = [impl](int row) { return impl->playlistModel->itemIdAt(1, row); };
    ControllerOperations* operations = controller.operations();
    // An item still being analysed is refused: `action` is tried again until `reached` holds.
    const auto retryUntil = [operations](Action action, const std::function<bool()>& reached) {
        return waitUntil([&] {
            if (reached())
                return true;
            operations->execute(action);
            return waitUntil(reached, 1000);
        });
    };
    // Each step in turn; the first that fails is named.
    const std::pair<const char*, std::function<bool()>> steps[] = {
        {"added",
         [&] {
             return waitUntil(
                 [&] { return impl->playlistModel->itemCount(1) == 2 && !impl->importsPending(); });
         }},
        {"selected", [&] { return operations->execute(Action::SelectItem, item(0)).invoked(); }},
        {"onAir",
         [&] {
             return retryUntil(Action::TakeSelectedOnAir,
                               [&] { return impl->playlistModel->onAirItemId() == item(0); });
         }},
        {"playing",
         [&] {
             return waitUntil([&] {
                 return impl->programPlayout->programIsPlaying()
                        || (operations->execute(Action::ProgramPlay).invoked()
                            && impl->programPlayout->programIsPlaying());
             });
         }},
        {"editSelected",
         [&] { return operations->execute(Action::SelectItem, item(1)).invoked(); }},
        {"editLoaded",
         [&] {
             return retryUntil(Action::EditLoadSelected,
                               [&] { return impl->playlistModel->editItemId() == item(1); });
         }},
    };
    for (const auto& [name, step] : steps) {
        if (step())
            continue;
        // What the controller stood at, for the test's report.
        report(QStringLiteral("failedState"),
               QStringLiteral("items=%1 importsPending=%2 onAir=%3 edit=%4 message=\"%5\"")
                   .arg(impl->playlistModel->itemCount(1))
                   .arg(impl->importsPending() ? QStringLiteral("true") : QStringLiteral("false"))
                   .arg(impl->playlistModel->onAirItemId())
                   .arg(impl->playlistModel->editItemId())
                   .arg(impl->userInfo->text()));
        return name;
    }
    return nullptr;
}

// The two windows side by side on the test's screen, the program window small.
void showSideBySide(QWidget* controllerWindow, QWidget* programWindow) {
    controllerWindow->resize(1280, 800);
    controllerWindow->move(0, 0);
    controllerWindow->show();
    programWindow->setGeometry(1300, 0, 320, 180);
    programWindow->show();
}

int runClosing(QApplication& app, tavrin::UiLanguageManager& languages, const QString& onAirClip,
               const QString& editClip) {
    std::unique_ptr<QWidget> programWindow = tavrin::createProgramWindow();
    QWidget* controllerWindow = tavrin::createControllerWindow();
    QPointer<QWidget> window(controllerWindow);
    QObject::connect(controllerWindow, &QObject::destroyed, &app, &QCoreApplication::quit);
    int status = 0;
    {
        MainController controller(programWindow.get(), controllerWindow, false, &languages);
        MainController::Impl* impl = controllerImpl(controller);
        showSideBySide(controllerWindow, programWindow.get());
        new CloseWatcher(controllerWindow, programWindow.get(), controller.operations());
        reportWhenActive(controllerWindow);

        if (const char* failed = bringOnAirAndEdit(controller, onAirClip, editClip)) {
            report(QStringLiteral("failedStep"), QLatin1String(failed));
            report(QStringLiteral("ready"), QStringLiteral("false"));
            return 1;
        }
        report(QStringLiteral("controllerWindow"), QString::number(controllerWindow->winId()));
        report(QStringLiteral("programWindow"), QString::number(programWindow->winId()));
        report(QStringLiteral("ready"), QStringLiteral("true"));
        app.exec();
        status = impl->closeFinished ? 0 : 1;
    }
    report(QStringLiteral("controllerDestroyed"),
           window ? QStringLiteral("false") : QStringLiteral("true"));
    return status;
}

// Start-up's windows on this display, the program window full screen on its screen and the
// controller above it; the controller window, or null when the composition failed.
struct StartedWindows {
    std::unique_ptr<QWidget> program;
    QWidget* controller = nullptr;
    QScreen* programScreen = nullptr;
};

StartedWindows createStartupWindows(QApplication& app) {
    StartedWindows windows;
    windows.program = tavrin::createProgramWindow();
    windows.programScreen = tavrin::fullscreenScreen();
    tavrin::placeProgramWindow(windows.program.get(), windows.programScreen);
    windows.controller = tavrin::createControllerWindow();
    QObject::connect(windows.controller, &QObject::destroyed, &app, &QCoreApplication::quit);
    return windows;
}

void showAsStartupDoes(MainController& controller, StartedWindows& windows) {
    tavrin::showStartupWindows(windows.controller, windows.program.get(), windows.programScreen,
                               controller.isAvailable());
    QTimer::singleShot(0, windows.controller, [window = windows.controller] {
        new tavrin::ControllerWindowScaling(window);
    });
}

bool exposed(const QWidget* window) {
    return window->isVisible() && window->windowHandle() && window->windowHandle()->isExposed();
}

// Closes the controller window as the operator would and runs until the staged close is over.
void closeAndFinish(QApplication& app, QWidget* controllerWindow) {
    QTimer::singleShot(0, controllerWindow, [controllerWindow] { controllerWindow->close(); });
    app.exec();
}

int runScreens(QApplication& app, tavrin::UiLanguageManager& languages, const QString& directory,
               const QString& onAirClip, const QString& editClip) {
    tavrin::applyControllerScaleFontAndSkin(app);
    const QString scale = QString::number(qRound(tavrin::uiScale() * 100));
    report(QStringLiteral("scale"), scale);
    StartedWindows windows = createStartupWindows(app);
    int status = 0;
    {
        MainController controller(windows.program.get(), windows.controller, false, &languages);
        showAsStartupDoes(controller, windows);
        if (const char* failed = bringOnAirAndEdit(controller, onAirClip, editClip)) {
            report(QStringLiteral("failedStep"), QLatin1String(failed));
            status = 1;
        } else {
            QStringList withoutRoom;
            int pictures = 0;
            const std::pair<tavrin::UiLanguage, const char*> languageCodes[] = {
                {tavrin::UiLanguage::English, "en"}, {tavrin::UiLanguage::Japanese, "ja"}};
            for (const tavrin::ControllerSkinDefinition& skin :
                 tavrin::availableControllerSkins()) {
                QString error;
                if (!tavrin::applyControllerSkin(app, skin.key, &error)) {
                    report(QStringLiteral("skinError"), error);
                    status = 1;
                    break;
                }
                for (const auto& [language, code] : languageCodes) {
                    languages.setLanguage(language);
                    QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);
                    // Room for the players to draw their next pictures into the new look.
                    waitUntil([] { return false; }, 800);
                    const QString name =
                        QStringLiteral("%1-%2-%3").arg(skin.key, scale, QLatin1String(code));
                    for (const QString& line : controlsWithoutRoom(windows.controller))
                        withoutRoom << name + QStringLiteral(": ") + line;
                    const QPixmap picture =
                        windows.controller->screen()->grabWindow(windows.controller->winId());
                    if (picture.save(directory + QStringLiteral("/controller-%1.png").arg(name),
                                     "PNG"))
                        ++pictures;
                }
            }
            report(QStringLiteral("noRoom"), withoutRoom.join(QStringLiteral(" | ")));
            report(QStringLiteral("pictures"), QString::number(pictures));
        }
        closeAndFinish(app, windows.controller);
    }
    return status;
}

int runOneScreen(QApplication& app, tavrin::UiLanguageManager& languages, const QString& clip) {
    tavrin::applyControllerScaleFontAndSkin(app);
    StartedWindows windows = createStartupWindows(app);
    {
        MainController controller(windows.program.get(), windows.controller, false, &languages);
        report(QStringLiteral("available"),
               controller.isAvailable() ? QStringLiteral("true") : QStringLiteral("false"));
        showAsStartupDoes(controller, windows);
        if (!waitUntil(
                [&] { return exposed(windows.controller) && exposed(windows.program.get()); }))
            return 1;
        report(QStringLiteral("programWindow"), QString::number(windows.program->winId()));
        report(QStringLiteral("controllerWindow"), QString::number(windows.controller->winId()));

        MainController::Impl* impl = controllerImpl(controller);
        QSocketNotifier commands(0, QSocketNotifier::Read);
        QObject::connect(&commands, &QSocketNotifier::activated, windows.controller, [&] {
            QFile input;
            if (!input.open(0, QIODevice::ReadOnly | QIODevice::Unbuffered))
                return;
            const QByteArray command = input.readLine().trimmed();
            if (command == "take") {
                commands.setEnabled(false);
                impl->registerPlaylistPaths({clip});
                using Action = ControllerOperations::Action;
                ControllerOperations* operations = controller.operations();
                const bool taken =
                    waitUntil([&] {
                        return impl->playlistModel->itemCount(1) == 1 && !impl->importsPending();
                    })
                    && operations->execute(Action::SelectItem, impl->playlistModel->itemIdAt(1, 0))
                           .invoked()
                    && waitUntil([&] {
                           operations->execute(Action::TakeSelectedOnAir);
                           return waitUntil(
                               [&] {
                                   return impl->playlistModel->onAirItemId()
                                          == impl->playlistModel->itemIdAt(1, 0);
                               },
                               1000);
                       })
                    && waitUntil([&] {
                           return impl->programPlayout->programIsPlaying()
                                  || (operations->execute(Action::ProgramPlay).invoked()
                                      && impl->programPlayout->programIsPlaying());
                       });
                commands.setEnabled(true);
                report(QStringLiteral("taken"),
                       taken ? QStringLiteral("true") : QStringLiteral("false"));
            } else if (command == "quit" || command.isEmpty()) {
                commands.setEnabled(false);
                windows.controller->close();
            }
        });
        app.exec();
    }
    return 0;
}

// One step towards a dialog: it runs from the event loop of the dialog the step before opened
// (the first from the main loop), and may open the next one there.
using ModalStep = std::function<bool(MainController::Impl*)>;

ModalStep trigger(const char* action) {
    return [action](MainController::Impl* impl) {
        auto* found = impl->controllerWindow->findChild<QAction*>(QLatin1String(action));
        if (found)
            found->trigger();
        return found != nullptr;
    };
}

// The open settings dialog's page `key`, then its button named `button` (an object name, or a
// text id for buttons without one).
ModalStep clickOnSettingsPage(const char* key, const char* button) {
    return [key, button](MainController::Impl* impl) {
        auto* dialog = impl->settingsDialog.data();
        auto* list = dialog
                         ? dialog->findChild<QListWidget*>(QStringLiteral("settingsNavigationList"))
                         : nullptr;
        if (!list)
            return false;
        list->setCurrentRow(dialog->navigationRow(QLatin1String(key)));
        for (QPushButton* candidate : dialog->findChildren<QPushButton*>()) {
            if (candidate->objectName() == QLatin1String(button)
                || candidate->text() == tavrin::uiText(button)) {
                candidate->click();
                return true;
            }
        }
        return false;
    };
}

// The dialogs and message boxes a close may meet, each opened the way the operator opens it.
const QHash<QString, QList<ModalStep>>& modalOpeners() {
    static const QHash<QString, QList<ModalStep>> openers = {
        {QStringLiteral("add-files"), {trigger("addFilesAction")}},
        {QStringLiteral("import-playlist"), {trigger("importPlaylistAction")}},
        {QStringLiteral("export-playlist"), {trigger("exportPlaylistAction")}},
        {QStringLiteral("import-settings"), {trigger("importSettingsAction")}},
        {QStringLiteral("export-settings"), {trigger("exportSettingsAction")}},
        {QStringLiteral("log-save"), {[](MainController::Impl* impl) {
             if (!trigger("showLogAction")(impl))
                 return false;
             auto* viewer =
                 impl->controllerWindow->findChild<QWidget*>(QStringLiteral("logViewer"));
             for (QPushButton* button :
                  viewer ? viewer->findChildren<QPushButton*>() : QList<QPushButton*>()) {
                 if (button->text() == tavrin::uiText("logs.save")) {
                     button->click();
                     return true;
                 }
             }
             return false;
         }}},
        {QStringLiteral("settings"), {trigger("settingsAction")}},
        {QStringLiteral("settings-export"),
         {trigger("settingsAction"), clickOnSettingsPage("save_reset", "exportSettingsButton")}},
        {QStringLiteral("settings-test-pattern"),
         {trigger("settingsAction"), clickOnSettingsPage("test_pattern", "test_patterns.add")}},
        {QStringLiteral("settings-addon-file"),
         {trigger("settingsAction"), clickOnSettingsPage("addons", "addonInstallLocal")}},
        {QStringLiteral("settings-folder"),
         {trigger("settingsAction"),
          clickOnSettingsPage("file_management", "settings.files.browse")}},
        // No add-on manager beside this helper: the restart wait fails and its box opens over
        // the settings dialog.
        {QStringLiteral("addon-restart-error"),
         {trigger("settingsAction"),
          [](MainController::Impl* impl) {
              return impl->settingsDialog
                     && QMetaObject::invokeMethod(impl->settingsDialog.data(),
                                                  "addonRestartRequested");
          }}},
        {QStringLiteral("image-add"), {[](MainController::Impl* impl) {
             impl->registerPlaylistPaths({QDir::temp().filePath(QStringLiteral("still.png"))});
             return true;
         }}},
        {QStringLiteral("pdf-add"), {[](MainController::Impl* impl) {
             impl->registerPlaylistPaths({QDir::temp().filePath(QStringLiteral("pages.pdf"))});
             return true;
         }}},
    };
    return openers;
}

int runModal(QApplication& app, tavrin::UiLanguageManager& languages, const QString& dialog) {
    const QList<ModalStep> steps = modalOpeners().value(dialog);
    if (steps.isEmpty())
        return 2;
    std::unique_ptr<QWidget> programWindow = tavrin::createProgramWindow();
    QWidget* controllerWindow = tavrin::createControllerWindow();
    QPointer<QWidget> window(controllerWindow);
    QObject::connect(controllerWindow, &QObject::destroyed, &app, &QCoreApplication::quit);
    tavrin::TerminationRequest termination;
    tavrin::platform::TerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &tavrin::platform::TerminationSignals::received, &app,
                     [&termination](const QString& name) { termination.request(name); });
    int status = 0;
    {
        MainController controller(programWindow.get(), controllerWindow, false, &languages);
        MainController::Impl* impl = controllerImpl(controller);
        showSideBySide(controllerWindow, programWindow.get());
        termination.setWindow(controllerWindow);

        // Each step runs once the dialog of the one before is open; the last dialog is reported.
        int next = 0;
        QPointer<QWidget> seen;
        const auto runNext = [&] {
            const ModalStep step = steps.at(next++);
            QTimer::singleShot(0, impl, [impl, step] {
                if (!step(impl))
                    report(QStringLiteral("failedStep"), QStringLiteral("true"));
            });
        };
        QTimer watch;
        watch.setInterval(50);
        QObject::connect(&watch, &QTimer::timeout, impl, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || modal == seen || !modal->isVisible())
                return;
            seen = modal;
            if (next < steps.size()) {
                runNext();
                return;
            }
            watch.stop();
            report(QStringLiteral("depth"), QString::number(QThread::currentThread()->loopLevel()));
            report(QStringLiteral("modal"), QString::fromLatin1(modal->metaObject()->className()));
        });
        watch.start();
        runNext();
        app.exec();
        status = impl->closeFinished ? 0 : 1;
    }
    report(QStringLiteral("controllerDestroyed"),
           window ? QStringLiteral("false") : QStringLiteral("true"));
    report(QStringLiteral("sessionItems"), QString::number(previousSessionItems()));
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    gst_init(&argc, &argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 2)
        return 2;
    const QString mode = arguments.at(1);
    // The playlist modes take paths, not a log folder.
    const bool sessionMode = mode.startsWith(QLatin1String("session-"));
    const QString logDirectory =
        arguments.size() > 2 && !sessionMode ? arguments.last() : QString();
    if (!logDirectory.isEmpty())
        tavrin::startApplicationLog(logDirectory);

    tavrin::UiLanguageManager languages(&app);
    if (!languages.initialize())
        return 3;

    if (mode == QLatin1String("closing") && arguments.size() == 5) {
        const int status = runClosing(app, languages, arguments.at(2), arguments.at(3));
        tavrin::stopApplicationLog();
        return status;
    }
    if (mode == QLatin1String("screens") && arguments.size() == 6) {
        const int status =
            runScreens(app, languages, arguments.at(2), arguments.at(3), arguments.at(4));
        tavrin::stopApplicationLog();
        return status;
    }
    if (mode == QLatin1String("one-screen") && arguments.size() == 4) {
        const int status = runOneScreen(app, languages, arguments.at(2));
        tavrin::stopApplicationLog();
        return status;
    }
    if (mode == QLatin1String("modal") && arguments.size() == 4) {
        const int status = runModal(app, languages, arguments.at(2));
        tavrin::stopApplicationLog();
        return status;
    }
    if (mode == QLatin1String("window") && arguments.size() == 4) {
        const int status = runWindow(app, languages, arguments.at(2));
        tavrin::stopApplicationLog();
        return status;
    }

    const bool viewMode = mode == QLatin1String("view-on") || mode == QLatin1String("view-off");
    if (viewMode) {
        // An earlier run may have left another language saved.
        if (!languages.setLanguage(tavrin::UiLanguage::English))
            return 3;
        QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("operatorMonitor/timerEnabled"),
                          mode == QLatin1String("view-on"));
        settings.setValue(QStringLiteral("operatorMonitor/timerDurationSeconds"), 2);
    }
    QWidget programWindow;
    auto* controllerWindow = new QWidget;
    controllerWindow->setAttribute(Qt::WA_DeleteOnClose);
    int status = 2;
    {
        MainController controller(&programWindow, controllerWindow, false, &languages);
        if (mode == QLatin1String("menu"))
            status = menu(controllerWindow, languages);
        else if (mode == QLatin1String("close") && arguments.size() == 4)
            status = close(app, controllerWindow, &programWindow, arguments.at(2));
        else if (mode == QLatin1String("bar"))
            status = messageBar(controllerWindow);
        else if (mode == QLatin1String("log-error"))
            status = logError(controllerWindow, logDirectory);
        else if (viewMode)
            status = view(controller, controllerWindow);
        else if (mode == QLatin1String("exit"))
            status = exitThroughRegistry(app, controller, controllerWindow);
        else if (mode == QLatin1String("session-save") && arguments.size() == 4)
            status = sessionSave(controller, arguments.at(2), arguments.at(3));
        else if (mode == QLatin1String("session-restore") && arguments.size() == 3)
            status = sessionRestore(controller, arguments.at(2));
        else if (mode == QLatin1String("session-close"))
            status = sessionClose(app, controller, controllerWindow);
        else if (mode == QLatin1String("capture-close"))
            status = captureClose(app, controller, controllerWindow);
    }
    if (mode != QLatin1String("close") && mode != QLatin1String("exit")
        && mode != QLatin1String("capture-close") && mode != QLatin1String("session-close"))
        delete controllerWindow;
    if (!logDirectory.isEmpty())
        tavrin::stopApplicationLog();
    return status;
}
