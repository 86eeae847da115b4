#pragma once

#include "main_window/operator_countdown_timer.h"
#include "settings/operator_monitor_settings.h"

#include <QActionGroup>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QStringList>

#include <functional>
#include <memory>

class ControllerOperations;
class OperatorTimerSettingsDialog;
class QAction;
class QMenu;
class QMenuBar;
class QScreen;
class QWidget;

namespace tavrin {

class OperatorMonitorControlFeed;

// The controller window's View menu: where the ON AIR window is shown and whether it stays on
// top, the controller window's full screen, the return monitor program and its overlay, the
// return timer and its settings dialog, and the window controls of the video output settings
// page. GUI thread only.
class ViewMenuController : public QObject {
    Q_OBJECT

public:
    // Any of the three may be null; without a menu bar there is no menu, timer or process, and
    // the window operations still act when called directly.
    ViewMenuController(QMenuBar* menuBar, QWidget* programWindow, QWidget* controllerWindow,
                       QObject* parent = nullptr);
    ~ViewMenuController() override;

    // Actions 93 and 97 to 100; the first binding of an action wins.
    void bindOperations(ControllerOperations* operations);
    void retranslate();

    // Window placement.
    void rebuildDisplayTargetMenu();
    void showProgramWindowOnScreen(QScreen* screen);
    void cycleProgramDisplay();
    void setProgramAlwaysOnTop(bool onTop);
    void minimizeProgramWindow();
    void setControllerFullScreen(bool fullScreen);
    // More than one screen, both windows on a screen, and not on the same one.
    bool canUseProgramAlwaysOnTop() const;
    void restoreControllerAccess();
    void syncActionStates();

    // Return monitor.
    void reloadOperatorMonitorSettings();
    void publishOperatorMonitorPresentation();
    void setOperatorMonitorCue(const QString& cue);
    // Switches the return monitor off for good and ends its program.
    void requestShutdown();
    bool shutdownComplete() const;
    // The overlay document as it would be published now.
    QByteArray operatorMonitorPresentation() const;

    // Return timer.
    void updateOperatorTimer();
    void startOperatorTimer();
    void pauseOperatorTimer();
    void resetOperatorTimer();
    void showOperatorTimerSettings();
    QJsonObject operatorTimerPresentation() const;

    // The window controls of the video output settings page, built on `parent`.
    QWidget* createSettingsWidget(QWidget* parent);

    // Five status texts of the item ON AIR for the overlay's fields; set by the main controller.
    std::function<QStringList()> operatorMonitorStatusProvider;

Q_SIGNALS:
    void operatorMonitorUnavailable();
    void operatorTimerChanged(const QJsonObject& presentation);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildOperatorMonitor();
    void switchOperatorMonitor(bool on);
    void operatorMonitorEnded(int exitCode, QProcess::ExitStatus status);
    void operatorMonitorError(QProcess::ProcessError error);
    void turnOperatorMonitorOff();
    bool timerActionAllowed() const;

    QElapsedTimer timerClock;
    OperatorCountdownTimer operatorTimer;
    QJsonObject lastTimerPresentation;
    OperatorMonitorSettings operatorMonitorSettings;
    QString operatorMonitorCue;
    QPointer<OperatorTimerSettingsDialog> operatorTimerDialog;
    std::unique_ptr<OperatorMonitorControlFeed> operatorMonitorFeed;
    QPointer<QWidget> programWindow;
    QPointer<QWidget> controllerWindow;
    QPointer<QMenu> viewMenu;
    QPointer<QMenu> programWindowMenu;
    QPointer<QMenu> displayTargetMenu;
    QPointer<QMenu> controllerWindowMenu;
    QPointer<QAction> programAlwaysOnTopAction;
    QPointer<QAction> programMinimizeAction;
    QPointer<QAction> controllerFullScreenAction;
    QPointer<QAction> operatorMonitorAction;
    QProcess* operatorMonitorProcess = nullptr;
    bool shuttingDown = false;
    QActionGroup* displayTargetGroup = nullptr;
};

}  // namespace tavrin
