// The View menu as the composition root builds and wires it.

#include "frame/localized_text.h"
#include "frame/user_info_center.h"
#include "main_window/main_controller_impl.h"
#include "main_window/view_menu_controller.h"
#include "onair/program_panel.h"


void MainController::Impl::createViewMenu() {
    viewMenuController =
        new tavrin::ViewMenuController(menuBar, programWindow, controllerWindow, this);
    viewMenuController->bindOperations(operations);
    viewMenuController->operatorMonitorStatusProvider = [panel = programPanel] {
        return panel ? panel->operatorMonitorStatus() : QStringList();
    };

    using Action = ControllerOperations::Action;
    if (ProgramPanel* panel = programPanel) {
        connect(viewMenuController, &tavrin::ViewMenuController::operatorTimerChanged, panel,
                &ProgramPanel::setOperatorTimerPresentation);
        operations->connectInput(panel, &ProgramPanel::operatorTimerStartRequested,
                                 Action::OperatorTimerStart);
        operations->connectInput(panel, &ProgramPanel::operatorTimerPauseRequested,
                                 Action::OperatorTimerPause);
        operations->connectInput(panel, &ProgramPanel::operatorTimerResetRequested,
                                 Action::OperatorTimerReset);
        operations->connectInput(panel, &ProgramPanel::operatorTimerSettingsRequested,
                                 Action::OperatorTimerSettings);
        panel->setOperatorTimerPresentation(viewMenuController->operatorTimerPresentation());
    }
    connect(
        viewMenuController, &tavrin::ViewMenuController::operatorMonitorUnavailable, this, [this] {
            userInfo->showWarning(QStringLiteral("RETURN MONITOR"),
                                  tavrin::LocalizedText("operator_monitor.unavailable"), QString());
        });
}
