// The controller window's menu bar: File, Edit, the playlist panel's menu, On Air, View (built
// by the View menu controller), Tools and Help, their texts and check marks.

#include "frame/about_window.h"
#include "frame/log_viewer.h"
#include "frame/ui_text.h"
#include "main_window/main_controller_impl.h"
#include "main_window/view_menu_controller.h"
#include "playlist_panel/playlist_panel.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QVBoxLayout>

void MainController::Impl::buildMenuBar() {
    if (!controllerWindow)
        return;
    rootLayout = new QVBoxLayout(controllerWindow);
    rootLayout->setContentsMargins(0, 0, 0, 0);
    rootLayout->setSpacing(0);
    menuBar = new QMenuBar(controllerWindow);
    menuBar->setObjectName(QStringLiteral("applicationMenuBar"));

    fileMenu = menuBar->addMenu(QString());
    fileMenu->setObjectName(QStringLiteral("fileMenu"));
    addFilesAction = fileMenu->addAction(QString());
    addFilesAction->setObjectName(QStringLiteral("addFilesAction"));
    fileMenu->addSeparator();
    settingsAction = fileMenu->addAction(QString());
    settingsAction->setObjectName(QStringLiteral("settingsAction"));
    settingsAction->setMenuRole(QAction::PreferencesRole);
    // Opens once the settings dialog is part of the window.
    settingsAction->setEnabled(false);
    fileMenu->addSeparator();
    exitAction = fileMenu->addAction(QString());
    exitAction->setObjectName(QStringLiteral("exitAction"));
    exitAction->setMenuRole(QAction::QuitRole);

    createEditMenu(menuBar);
    // The playlist panel's own menu sits between Edit and On Air.
    if (playlistPanel) {
        if (auto* playlistMenu = playlistPanel->findChild<QMenu*>(QStringLiteral("playlistMenu")))
            menuBar->addMenu(playlistMenu);
    }
    createOnAirMenu(menuBar);
}

void MainController::Impl::createEditMenu(QMenuBar* bar) {
    Q_UNUSED(bar);
}

void MainController::Impl::createOnAirMenu(QMenuBar* bar) {
    Q_UNUSED(bar);
}

void MainController::Impl::updateEditMenuChecks() {}

void MainController::Impl::buildToolsMenu() {
    if (menuBar) {
        toolsMenu = menuBar->addMenu(QString());
        toolsMenu->setObjectName(QStringLiteral("toolsMenu"));
    }
    initializeMacros();
    if (toolsMenu)
        addMacroEditorEntry(toolsMenu);
    rebuildTestPatternMenu();
    updateClockSyncAction();
}

void MainController::Impl::buildHelpMenu() {
    if (!menuBar)
        return;
    helpMenu = menuBar->addMenu(QString());
    helpMenu->setObjectName(QStringLiteral("helpMenu"));
    tavrin::installLogViewer(helpMenu, controllerWindow, languageManager, backgroundIo);
    aboutAction = new QAction(helpMenu);
    aboutAction->setObjectName(QStringLiteral("aboutAction"));
    aboutAction->setMenuRole(QAction::AboutRole);
    helpMenu->insertAction(helpMenu->actions().value(0), aboutAction);
    connect(aboutAction, &QAction::triggered, this, [this] { showAbout(); });
}

void MainController::Impl::createUpdateChecker() {}

void MainController::Impl::showPendingUpdate() {}

void MainController::Impl::retranslateUi() {
    if (!fileMenu)
        return;
    fileMenu->setTitle(tavrin::uiText("menu.file"));
    if (toolsMenu)
        toolsMenu->setTitle(tavrin::uiText("menu.tools"));
    if (helpMenu)
        helpMenu->setTitle(tavrin::uiText("menu.help"));
    if (aboutAction)
        aboutAction->setText(tavrin::uiText("menu.help.about"));
    if (aboutWindow)
        aboutWindow->retranslate();
    updateMacroStatus();
    rebuildTestPatternMenu();
    addFilesAction->setText(tavrin::uiText("menu.file.add"));
    settingsAction->setText(tavrin::uiText("menu.file.settings"));
    exitAction->setText(tavrin::uiText("menu.file.exit"));
    if (viewMenuController)
        viewMenuController->retranslate();
    updateClockSyncAction();
}

void MainController::Impl::rebuildTestPatternMenu() {}

void MainController::Impl::updateClockSyncAction() {}

void MainController::Impl::showAbout() {
    if (!aboutWindow)
        aboutWindow = new tavrin::AboutWindow(controllerWindow);
    aboutWindow->retranslate();
    aboutWindow->show();
    aboutWindow->raise();
    aboutWindow->activateWindow();
}
