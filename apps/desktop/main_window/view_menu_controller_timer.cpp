// The return timer's actions and its settings dialog.

#include "main_window/operator_timer_settings_dialog.h"
#include "main_window/view_menu_controller.h"

#include <QWidget>

namespace tavrin {
namespace {

// elapsed() is undefined on a QElapsedTimer that was never started, so an unstarted clock counts
// as time 0.
qint64 clockNow(const QElapsedTimer& clock) {
    return clock.isValid() ? clock.elapsed() : 0;
}

}  // namespace

QJsonObject ViewMenuController::operatorTimerPresentation() const {
    return operatorTimer.presentation(clockNow(timerClock));
}

// Announces only changes: about once a second while running, and at warning changes.
void ViewMenuController::updateOperatorTimer() {
    const QJsonObject presentation = operatorTimerPresentation();
    if (presentation == lastTimerPresentation)
        return;
    // Stored before the signal, so a slot that calls back with the same presentation finds no
    // difference and the announcement does not recurse.
    lastTimerPresentation = presentation;
    Q_EMIT operatorTimerChanged(presentation);
    publishOperatorMonitorPresentation();
}

void ViewMenuController::startOperatorTimer() {
    // The update follows at once so the new state is announced without waiting for a later call;
    // pause and reset do the same.
    operatorTimer.start(clockNow(timerClock));
    updateOperatorTimer();
}

void ViewMenuController::pauseOperatorTimer() {
    operatorTimer.pause(clockNow(timerClock));
    updateOperatorTimer();
}

void ViewMenuController::resetOperatorTimer() {
    operatorTimer.reset(clockNow(timerClock));
    updateOperatorTimer();
}

void ViewMenuController::showOperatorTimerSettings() {
    if (!controllerWindow)
        return;
    // Created once and reused, so the callbacks are set only here.
    if (!operatorTimerDialog) {
        operatorTimerDialog = new OperatorTimerSettingsDialog(controllerWindow);
        operatorTimerDialog->onSaved = [this] { reloadOperatorMonitorSettings(); };
        operatorTimerDialog->onSendCue = [this](const QString& cue) { setOperatorMonitorCue(cue); };
        operatorTimerDialog->onClearCue = [this] { setOperatorMonitorCue(QString()); };
    }
    // Fills the fields only while the dialog is hidden; reloading a visible one could overwrite
    // edits that are not yet saved.
    if (!operatorTimerDialog->isVisible()) {
        operatorTimerDialog->reload();
        operatorTimerDialog->setCue(operatorMonitorCue);
    }
    // show() leaves a minimized window minimized; showNormal() restores it.
    if (operatorTimerDialog->isMinimized())
        operatorTimerDialog->showNormal();
    else
        operatorTimerDialog->show();
    operatorTimerDialog->raise();
    operatorTimerDialog->activateWindow();
}

}  // namespace tavrin
