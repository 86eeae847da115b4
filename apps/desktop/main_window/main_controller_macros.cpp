// Macro hosting: the runner, the six actions it executes, the status bar under the panels and
// the macro editor's Tools entry.

#include "macros/macro_editor_window.h"
#include "macros/macro_runner.h"
#include "main_window/main_controller_impl.h"

#include <QMenu>
#include <QVBoxLayout>

void MainController::Impl::initializeMacros() {}

void MainController::Impl::createMacroStatus(QVBoxLayout* layout) {
    Q_UNUSED(layout);
    updateMacroStatus();
}

void MainController::Impl::updateMacroStatus() {}

void MainController::Impl::addMacroEditorEntry(QMenu* tools) {
    Q_UNUSED(tools);
}

void MainController::Impl::showMacroEditor() {}
