// The View menu and the placement of the two top-level windows.

#include "main_window/view_menu_controller.h"

#include "frame/application_log.h"
#include "frame/focus_helpers.h"
#include "frame/ui_text.h"
#include "main_window/operator_timer_settings_dialog.h"
#include "operations/controller_operations.h"
#include "outputs/operator_monitor_output.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace tavrin {
namespace {

constexpr int kTimerTickMs = 50;

QScreen* screenOf(const QWidget* window) {
    if (!window)
        return nullptr;
    if (const QWindow* handle = window->windowHandle()) {
        if (QScreen* screen = handle->screen())
            return screen;
    }
    return window->screen();
}

bool staysOnTop(const QWidget* window) {
    return window && window->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
}

// Changing the flag hides the window; it comes back where and as it was.
bool setWindowAlwaysOnTop(QWidget* window, bool onTop) {
    if (!window)
        return false;
    const bool visible = window->isVisible();
    const bool minimized = window->isMinimized();
    const bool fullScreen = window->isFullScreen();
    const QRect geometry = window->geometry();
    QPointer<QScreen> screen = screenOf(window);
    window->setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
    if (!visible)
        return true;
    if (minimized) {
        window->showMinimized();
        return true;
    }
    if (screen) {
        window->winId();
        if (QWindow* handle = window->windowHandle()) {
            handle->setScreen(screen);
            handle->setGeometry(geometry);
        }
        window->setGeometry(geometry);
    }
    if (fullScreen)
        showFullScreenWithoutFocusRequest(window);
    else
        window->showNormal();
    if (onTop)
        window->raise();
    return true;
}

}  // namespace

ViewMenuController::ViewMenuController(QMenuBar* menuBar, QWidget* programWindow,
                                       QWidget* controllerWindow, QObject* parent)
    : QObject(parent),
      programWindow(programWindow),
      controllerWindow(controllerWindow),
      displayTargetGroup(new QActionGroup(this)) {
    operatorTimer.reset(0);
    displayTargetGroup->setExclusive(true);
    if (!menuBar)
        return;

    viewMenu = menuBar->addMenu(QString());
    viewMenu->setObjectName(QStringLiteral("viewMenu"));
    programWindowMenu = viewMenu->addMenu(QString());
    programWindowMenu->setObjectName(QStringLiteral("programWindowMenu"));
    programAlwaysOnTopAction = programWindowMenu->addAction(QString());
    programAlwaysOnTopAction->setObjectName(QStringLiteral("programAlwaysOnTopAction"));
    programAlwaysOnTopAction->setCheckable(true);
    programMinimizeAction = programWindowMenu->addAction(QString());
    programMinimizeAction->setObjectName(QStringLiteral("programMinimizeAction"));
    programWindowMenu->addSeparator();
    displayTargetMenu = programWindowMenu->addMenu(QString());
    displayTargetMenu->setObjectName(QStringLiteral("displayTargetMenu"));
    controllerWindowMenu = viewMenu->addMenu(QString());
    controllerWindowMenu->setObjectName(QStringLiteral("controllerWindowMenu"));
    controllerFullScreenAction = controllerWindowMenu->addAction(QString());
    controllerFullScreenAction->setObjectName(QStringLiteral("controllerFullScreenAction"));
    controllerFullScreenAction->setCheckable(true);

    timerClock.start();
    reloadOperatorMonitorSettings();
    auto* tick = new QTimer(this);
    connect(tick, &QTimer::timeout, this, &ViewMenuController::updateOperatorTimer);
    tick->start(kTimerTickMs);

    buildOperatorMonitor();

    connect(programAlwaysOnTopAction, &QAction::toggled, this,
            &ViewMenuController::setProgramAlwaysOnTop);
    connect(programMinimizeAction, &QAction::triggered, this,
            &ViewMenuController::minimizeProgramWindow);
    connect(controllerFullScreenAction, &QAction::toggled, this,
            &ViewMenuController::setControllerFullScreen);
    connect(programWindowMenu, &QMenu::aboutToShow, this, &ViewMenuController::syncActionStates);
    connect(controllerWindowMenu, &QMenu::aboutToShow, this, &ViewMenuController::syncActionStates);
    connect(displayTargetMenu, &QMenu::aboutToShow, this,
            &ViewMenuController::rebuildDisplayTargetMenu);

    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        const auto screensChanged = [this] {
            rebuildDisplayTargetMenu();
            syncActionStates();
        };
        connect(application, &QGuiApplication::screenAdded, this, screensChanged);
        connect(application, &QGuiApplication::screenRemoved, this, screensChanged);
    }
    for (QWidget* window : {programWindow, controllerWindow}) {
        if (window)
            window->installEventFilter(this);
    }
    for (QWidget* window : {programWindow, controllerWindow}) {
        if (!window)
            continue;
        window->winId();
        if (QWindow* handle = window->windowHandle())
            connect(handle, &QWindow::screenChanged, this, &ViewMenuController::syncActionStates);
    }
    retranslate();
    rebuildDisplayTargetMenu();
    syncActionStates();
}

ViewMenuController::~ViewMenuController() {
    delete operatorTimerDialog.data();
    requestShutdown();
    if (operatorMonitorProcess) {
        operatorMonitorProcess->disconnect(this);
        if (operatorMonitorProcess->state() != QProcess::NotRunning) {
            // Killed by requestShutdown; it goes once it has been reaped.
            QProcess* process = operatorMonitorProcess;
            process->setParent(nullptr);
            connect(process, &QProcess::finished, process, &QObject::deleteLater);
        }
    }
    operatorMonitorFeed.reset();
}

void ViewMenuController::bindOperations(ControllerOperations* operations) {
    if (!operations)
        return;
    using Action = ControllerOperations::Action;
    const bool guardsAllowed =
        QThread::currentThread() == operations->thread() && thread() == operations->thread();
    if (guardsAllowed) {
        operations->setGuard(Action::NextOutputDisplay, this, [this] {
            return programWindow && QGuiApplication::screens().size() >= 2;
        });
        for (const Action action : {Action::OperatorTimerStart, Action::OperatorTimerPause,
                                    Action::OperatorTimerReset, Action::OperatorTimerSettings})
            operations->setGuard(action, this, [this] { return timerActionAllowed(); });
    }
    operations->bindMember(Action::NextOutputDisplay, this,
                           &ViewMenuController::cycleProgramDisplay);
    operations->bindMember(Action::OperatorTimerStart, this,
                           &ViewMenuController::startOperatorTimer);
    operations->bindMember(Action::OperatorTimerPause, this,
                           &ViewMenuController::pauseOperatorTimer);
    operations->bindMember(Action::OperatorTimerReset, this,
                           &ViewMenuController::resetOperatorTimer);
    operations->bindMember(Action::OperatorTimerSettings, this,
                           &ViewMenuController::showOperatorTimerSettings);
}

bool ViewMenuController::timerActionAllowed() const {
    return controllerWindow
           && operatorTimerPresentation().value(QStringLiteral("enabled")).toBool();
}

void ViewMenuController::retranslate() {
    if (!viewMenu)
        return;
    viewMenu->setTitle(uiText("menu.view"));
    if (programWindowMenu)
        programWindowMenu->setTitle(uiText("menu.view.fullscreen"));
    if (programAlwaysOnTopAction)
        programAlwaysOnTopAction->setText(uiText("menu.view.fullscreen.always_on_top"));
    if (programMinimizeAction)
        programMinimizeAction->setText(uiText("menu.view.fullscreen.minimize"));
    if (displayTargetMenu)
        displayTargetMenu->setTitle(uiText("menu.view.fullscreen.display_target_window"));
    if (controllerWindowMenu)
        controllerWindowMenu->setTitle(uiText("menu.view.controller"));
    if (controllerFullScreenAction)
        controllerFullScreenAction->setText(uiText("menu.view.controller.fullscreen"));
    if (operatorMonitorAction)
        operatorMonitorAction->setText(uiText("menu.view.operator_monitor"));
}

bool ViewMenuController::canUseProgramAlwaysOnTop() const {
    if (QGuiApplication::screens().size() < 2 || !programWindow || !controllerWindow)
        return false;
    QScreen* program = screenOf(programWindow);
    QScreen* controller = screenOf(controllerWindow);
    return program && controller && program != controller;
}

void ViewMenuController::setProgramAlwaysOnTop(bool onTop) {
    const bool applied = onTop && canUseProgramAlwaysOnTop();
    if (!setWindowAlwaysOnTop(programWindow, applied))
        writeApplicationLog(
            QStringLiteral("WARNING"), QStringLiteral("SYSTEM"),
            QStringLiteral("Could not change the ON AIR window always-on-top state."));
    syncActionStates();
}

void ViewMenuController::minimizeProgramWindow() {
    if (programWindow)
        programWindow->showMinimized();
}

void ViewMenuController::setControllerFullScreen(bool fullScreen) {
    if (!controllerWindow)
        return;
    if (fullScreen)
        controllerWindow->showFullScreen();
    else
        controllerWindow->showNormal();
}

void ViewMenuController::restoreControllerAccess() {
    if (!controllerWindow || !controllerWindow->isVisible())
        return;
    controllerWindow->raise();
    QWidget* target = QApplication::activeModalWidget();
    if (!target)
        target = controllerWindow;
    target->raise();
    target->activateWindow();
}

void ViewMenuController::syncActionStates() {
    if (!canUseProgramAlwaysOnTop() && staysOnTop(programWindow)) {
        if (setWindowAlwaysOnTop(programWindow, false) && controllerWindow
            && controllerWindow->isVisible())
            restoreControllerAccess();
    }
    if (programAlwaysOnTopAction) {
        const QSignalBlocker blocker(programAlwaysOnTopAction);
        programAlwaysOnTopAction->setChecked(staysOnTop(programWindow));
        programAlwaysOnTopAction->setEnabled(canUseProgramAlwaysOnTop());
    }
    if (controllerFullScreenAction) {
        const QSignalBlocker blocker(controllerFullScreenAction);
        controllerFullScreenAction->setChecked(controllerWindow
                                               && controllerWindow->isFullScreen());
    }
}

void ViewMenuController::rebuildDisplayTargetMenu() {
    if (!displayTargetMenu)
        return;
    displayTargetMenu->clear();
    const QList<QScreen*> screens = QGuiApplication::screens();
    displayTargetMenu->setEnabled(!screens.isEmpty());
    QScreen* current = screenOf(programWindow);
    for (QScreen* screen : screens) {
        QAction* action = displayTargetMenu->addAction(screen->name());
        action->setObjectName(QStringLiteral("displayTargetAction"));
        action->setCheckable(true);
        action->setChecked(screen == current);
        displayTargetGroup->addAction(action);
        connect(action, &QAction::triggered, this, [this, target = QPointer<QScreen>(screen)] {
            if (target)
                showProgramWindowOnScreen(target);
        });
    }
}

void ViewMenuController::showProgramWindowOnScreen(QScreen* screen) {
    if (!programWindow || !screen)
        return;
    const bool controllerScreen = screen == screenOf(controllerWindow);
    if (controllerScreen && staysOnTop(programWindow)
        && !setWindowAlwaysOnTop(programWindow, false)) {
        writeApplicationLog(
            QStringLiteral("WARNING"), QStringLiteral("SYSTEM"),
            QStringLiteral("Could not safely move the ON AIR window onto the Controller display."));
        return;
    }
    const auto finish = [this, controllerScreen] {
        syncActionStates();
        if (controllerScreen && controllerWindow && controllerWindow->isVisible())
            restoreControllerAccess();
    };
    if (programWindow->isFullScreen() && screenOf(programWindow) == screen) {
        showFullScreenWithoutFocusRequest(programWindow);
        programWindow->raise();
        finish();
        return;
    }
    if (programWindow->isMinimized() || programWindow->isFullScreen())
        programWindow->showNormal();
    const QRect geometry = screen->geometry();
    programWindow->winId();
    if (QWindow* handle = programWindow->windowHandle()) {
        handle->setScreen(screen);
        handle->setGeometry(geometry);
    }
    programWindow->setGeometry(geometry);
    showFullScreenWithoutFocusRequest(programWindow);
    programWindow->raise();
    finish();
}

void ViewMenuController::cycleProgramDisplay() {
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (!programWindow || screens.size() < 2)
        return;
    const qsizetype index = screens.indexOf(screenOf(programWindow));
    QScreen* target = index < 0 ? screens.first() : screens.at((index + 1) % screens.size());
    showProgramWindowOnScreen(target);
}

bool ViewMenuController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::WindowStateChange
        && (watched == programWindow.data() || watched == controllerWindow.data()))
        syncActionStates();
    return QObject::eventFilter(watched, event);
}

}  // namespace tavrin
