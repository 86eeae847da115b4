// The controller window's menu bar: File, Edit, the playlist panel's menu, On Air, View (built
// by the View menu controller), Tools and Help, their texts and check marks.

#include "frame/about_window.h"
#include "frame/log_viewer.h"
#include "frame/network_time_clock.h"
#include "frame/ui_text.h"
#include "frame/user_info_center.h"
#include "main_window/main_controller_impl.h"
#include "main_window/update_notification.h"
#include "main_window/view_menu_controller.h"
#include "playlist/playlist_model.h"
#include "playlist_panel/playlist_panel.h"
#include "settings/test_patterns.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QMenu>
#include <QMenuBar>
#include <QVBoxLayout>

using Action = ControllerOperations::Action;

namespace {

// The dynamic properties that keep a table entry's text id for the retranslation.
constexpr char kEditTextId[] = "editTextId";
// Builds the menus of the controller window and keeps their texts, check marks and enabled states
// up to date. buildMenuBar has to come first, because it creates the bar that the Tools and Help
// builders append to. Many entries start without text and get it from retranslateUi, which also
// serves later language changes; the Edit and On Air entries carry their text id in a dynamic
// property for that purpose. A chosen entry either runs an action through the operations registry
// with "Menu" as its source or calls a controller method directly.
constexpr char kEditEndMode[] = "editEndMode";
constexpr char kOnAirTextId[] = "onAirTextId";

// Sets the texts of a table-built menu's entries again from their stored text ids.
void retextEntries(QMenu* menu, const char* property) {
    for (QAction* entry : menu->actions()) {
        // Separators and entries without the property give an empty id here and are passed over.
        const QByteArray id = entry->property(property).toByteArray();
        if (!id.isEmpty())
            entry->setText(tavrin::uiText(id.constData()));
    }
}

}  // namespace

// Menus stand in the bar in the order they are added, so the order of the calls here gives File,
// Edit, the playlist menu and On Air. Without a controller window no bar is made, and the later
// builders find menuBar null.
void MainController::Impl::buildMenuBar() {
    if (!controllerWindow)
        return;
    rootLayout = new QVBoxLayout(controllerWindow);
    rootLayout->setContentsMargins(0, 0, 0, 0);
    rootLayout->setSpacing(0);
    menuBar = new QMenuBar(controllerWindow);
    menuBar->setObjectName(QStringLiteral("applicationMenuBar"));

    // The empty titles and texts in this menu are filled by retranslateUi, so a new entry needs a
    // line there as well.
    fileMenu = menuBar->addMenu(QString());
    fileMenu->setObjectName(QStringLiteral("fileMenu"));
    addFilesAction = fileMenu->addAction(QString());
    addFilesAction->setObjectName(QStringLiteral("addFilesAction"));
    fileMenu->addSeparator();
    exportPlaylistAction = fileMenu->addAction(QString());
    exportPlaylistAction->setObjectName(QStringLiteral("exportPlaylistAction"));
    connect(exportPlaylistAction, &QAction::triggered, this, [this] { exportPlaylist(); });
    importPlaylistAction = fileMenu->addAction(QString());
    importPlaylistAction->setObjectName(QStringLiteral("importPlaylistAction"));
    connect(importPlaylistAction, &QAction::triggered, this, [this] { importPlaylist(); });
    restorePreviousSessionAction = fileMenu->addAction(QString());
    restorePreviousSessionAction->setObjectName(QStringLiteral("restorePreviousSessionAction"));
    connect(restorePreviousSessionAction, &QAction::triggered, this,
            [this] { restorePreviousSession(); });
    fileMenu->addSeparator();
    exportSettingsAction = fileMenu->addAction(QString());
    exportSettingsAction->setObjectName(QStringLiteral("exportSettingsAction"));
    connect(exportSettingsAction, &QAction::triggered, this, [this] { exportSettings(); });
    importSettingsAction = fileMenu->addAction(QString());
    importSettingsAction->setObjectName(QStringLiteral("importSettingsAction"));
    connect(importSettingsAction, &QAction::triggered, this, [this] { importSettings(); });
    fileMenu->addSeparator();
    settingsAction = fileMenu->addAction(QString());
    settingsAction->setObjectName(QStringLiteral("settingsAction"));
    // On macOS the role moves the entry to the application menu. Setting it outright keeps Qt from
    // guessing the place from the text, which changes with the language.
    settingsAction->setMenuRole(QAction::PreferencesRole);
    // Holding the shortcut down triggers the entry once instead of repeatedly.
    settingsAction->setAutoRepeat(false);
    connect(settingsAction, &QAction::triggered, this,
            [this] { operations->executeFrom("Menu", Action::OpenSettings); });
    fileMenu->addSeparator();
    exitAction = fileMenu->addAction(QString());
    exitAction->setObjectName(QStringLiteral("exitAction"));
    exitAction->setMenuRole(QAction::QuitRole);

    createEditMenu(menuBar);
    // The playlist panel's own menu sits between Edit and On Air.
    if (playlistPanel) {
        // The menu is found by its object name and stays the panel's property, since QMenuBar does
        // not take over a menu passed to it. If the panel has no such menu, the bar simply goes
        // without it.
        if (auto* playlistMenu = playlistPanel->findChild<QMenu*>(QStringLiteral("playlistMenu")))
            menuBar->addMenu(playlistMenu);
    }
    createOnAirMenu(menuBar);
}

// Fills the menu from a short table through two local helpers. The helpers serve only while this
// function runs, but the connections they make outlive it, so those hold copies of the action and
// its arguments.
void MainController::Impl::createEditMenu(QMenuBar* bar) {
    if (!bar)
        return;
    editMenu = bar->addMenu(QString());
    editMenu->setObjectName(QStringLiteral("editMenu"));
    // One key yields both names: EditReset gives the text id "settings.shortcuts.EditReset" and
    // the object name "editMenuEditReset". A changed key therefore needs a matching text, and
    // updateEditMenuChecks looks for one of these object names.
    const auto entry = [this](const QString& key, Action action, const QVariantList& arguments) {
        const QString textId = QStringLiteral("settings.shortcuts.") + key;
        // The Latin-1 copy lives until the end of this statement, which covers the call; its
        // pointer must not be kept in a variable for later use.
        QAction* item = editMenu->addAction(tavrin::uiText(textId.toLatin1().constData()));
        item->setObjectName(QStringLiteral("editMenu") + key);
        item->setProperty(kEditTextId, textId.toLatin1());
        connect(item, &QAction::triggered, this, [this, action, arguments] {
            // The scope object lives to the end of the handler and so covers the dispatch. The
            // dispatch call takes the argument list that the end mode entries need.
            ControllerOperations::SourceScope scope("Menu");
            operations->dispatch(action, arguments);
        });
        return item;
    };
    const auto endModeEntry = [&entry](const QString& key, PlaylistEndMode mode) {
        // The action receives the mode as its own enum type, while the property below keeps it as
        // an int for the comparison in updateEditMenuChecks.
        QAction* item = entry(key, Action::EditEndMode, {QVariant::fromValue(mode)});
        // Clicking a checkable entry flips its mark at once, whatever becomes of the action. The
        // mark is set again from the item before the menu next opens.
        item->setCheckable(true);
        item->setProperty(kEditEndMode, int(mode));
        return item;
    };

    entry(QStringLiteral("EditToggleStartMode"), Action::EditToggleStartMode, {});
    editMenu->addSeparator();
    endModeEntry(QStringLiteral("EditEndStop"), PlaylistEndMode::Stop);
    endModeEntry(QStringLiteral("EditEndPause"), PlaylistEndMode::Pause);
    endModeEntry(QStringLiteral("EditEndRepeat"), PlaylistEndMode::Repeat);
    endModeEntry(QStringLiteral("EditEndNext"), PlaylistEndMode::Next);
    entry(QStringLiteral("EditToggleFadeOut"), Action::EditToggleFadeOut, {})->setCheckable(true);
    editMenu->addSeparator();
    entry(QStringLiteral("EditReset"), Action::EditReset, {});
    editMenu->addSeparator();
    entry(QStringLiteral("EditSetIn"), Action::EditSetIn, {});
    entry(QStringLiteral("EditSetOut"), Action::EditSetOut, {});

    // The marks are worked out just before the menu opens, so they need not follow each change of
    // the playlist; between openings they may be out of date.
    connect(editMenu, &QMenu::aboutToShow, this, [this] { updateEditMenuChecks(); });
}

void MainController::Impl::createOnAirMenu(QMenuBar* bar) {
    if (!bar)
        return;
    onAirMenu = bar->addMenu(QString());
    onAirMenu->setObjectName(QStringLiteral("onAirMenu"));
    // The key serves the text id and the object name only and need not match the action:
    // ToggleOnAirPlayback runs ProgramTogglePlayback. Renaming a key to suit its action would
    // break the text lookup.
    const auto entry = [this](const QString& key, Action action) {
        const QString textId = QStringLiteral("menu.on_air.") + key;
        QAction* item = onAirMenu->addAction(tavrin::uiText(textId.toLatin1().constData()));
        item->setObjectName(QStringLiteral("onAirMenu") + key);
        item->setProperty(kOnAirTextId, textId.toLatin1());
        connect(item, &QAction::triggered, this,
                [this, action] { operations->executeFrom("Menu", action); });
    };
    entry(QStringLiteral("TakeOnAir"), Action::TakeSelectedOnAir);
    entry(QStringLiteral("OffAir"), Action::OffAir);
    entry(QStringLiteral("ToggleFtb"), Action::ToggleFtb);
    entry(QStringLiteral("ToggleOnAirPlayback"), Action::ProgramTogglePlayback);
    onAirMenu->addSeparator();
    entry(QStringLiteral("MasterFadeIn"), Action::MasterFadeIn);
    entry(QStringLiteral("MasterFadeOut"), Action::MasterFadeOut);
    entry(QStringLiteral("ItemFadeIn"), Action::ItemFadeIn);
    entry(QStringLiteral("ItemFadeOut"), Action::ItemFadeOut);
    entry(QStringLiteral("BgmFadeIn"), Action::BgmFadeInConfigured);
    entry(QStringLiteral("BgmFadeOut"), Action::BgmFadeOutConfigured);
    onAirMenu->addSeparator();
    entry(QStringLiteral("ToggleDsk"), Action::ToggleDsk);
}

// Sets the marks from the item being edited. With no playlist model, no such item or an id the
// model does not know, the optional stays empty and the end mode and fade-out marks are cleared.
void MainController::Impl::updateEditMenuChecks() {
    if (!editMenu)
        return;
    std::optional<PlaylistItemState> item;
    if (playlistModel) {
        // An id of 0 means that no item is being edited.
        if (const quint64 id = playlistModel->editItemId())
            item = playlistModel->itemState(id);
    }
    for (QAction* entry : editMenu->actions()) {
        // The fade-out entry has no end mode property, so it is recognised by its object name.
        if (entry->objectName() == QLatin1String("editMenuEditToggleFadeOut")) {
            entry->setChecked(item && item->settings.fadeOutEnabled);
            continue;
        }
        const QVariant mode = entry->property(kEditEndMode);
        // Separators and plain entries lack the property and are left alone. The test is on
        // validity, not on the number, so a mode stored as 0 still counts.
        if (mode.isValid())
            entry->setChecked(item && int(item->settings.endMode) == mode.toInt());
    }
}

void MainController::Impl::buildToolsMenu() {
    if (menuBar) {
        toolsMenu = menuBar->addMenu(QString());
        toolsMenu->setObjectName(QStringLiteral("toolsMenu"));
    }
    // This stands before the check for the menu because macros are needed even when there is no
    // menu bar to hold their editor entry.
    initializeMacros();
    if (!toolsMenu)
        return;

    operatorTimerSettingsAction = toolsMenu->addAction(QString());
    operatorTimerSettingsAction->setObjectName(QStringLiteral("operatorTimerSettingsAction"));
    connect(operatorTimerSettingsAction, &QAction::triggered, this,
            [this] { operations->executeFrom("Menu", Action::OperatorTimerSettings); });
    // The separator is kept so that it can be hidden with the timer entry; otherwise a stray line
    // would stay at the top of the menu.
    operatorTimerSeparator = toolsMenu->addSeparator();
    if (viewMenuController) {
        // One function serves both the later changes and the state at start, which the call below
        // applies because the signal reports changes only. A presentation without "enabled" counts
        // as disabled.
        const auto showTimerEntry = [this](const QJsonObject& presentation) {
            const bool enabled = presentation.value(QStringLiteral("enabled")).toBool(false);
            operatorTimerSettingsAction->setVisible(enabled);
            operatorTimerSeparator->setVisible(enabled);
        };
        connect(viewMenuController, &tavrin::ViewMenuController::operatorTimerChanged, this,
                showTimerEntry);
        showTimerEntry(viewMenuController->operatorTimerPresentation());
    }

    testPatternMenu = toolsMenu->addMenu(QString());
    testPatternMenu->setObjectName(QStringLiteral("testPatternMenu"));
    rebuildTestPatternMenu();
    toolsMenu->addSeparator();

    clockSyncAction = toolsMenu->addAction(QString());
    clockSyncAction->setObjectName(QStringLiteral("clockSyncAction"));
    if (playlistPanel) {
        if (tavrin::NetworkTimeClock* clock = playlistPanel->networkTimeClock()) {
            connect(clockSyncAction, &QAction::triggered, this, [this, clock] {
                // A synchronization may already be running without the operator having asked for
                // it; the click then starts nothing and leaves the request flag alone.
                if (clock->isSynchronizationInProgress())
                    return;
                // The flag marks this run as the operator's own, so that its result is announced.
                // It is set before the call so that it already stands if the result arrives during
                // synchronize.
                clockSyncRequested = true;
                clock->synchronize();
            });
            connect(clock, &tavrin::NetworkTimeClock::synchronizationStarted, this,
                    [this] { updateClockSyncAction(); });
            connect(clock, &tavrin::NetworkTimeClock::synchronizationFinished, this,
                    [this, clock](bool succeeded) {
                        // The entry is refreshed before the early return, since a run that nobody
                        // asked for from the menu also has to enable it again.
                        updateClockSyncAction();
                        if (!clockSyncRequested)
                            return;
                        // Cleared before the message so that the next run is announced only if the
                        // operator asks again.
                        clockSyncRequested = false;
                        const QString source = QStringLiteral("SYSTEM");
                        // There are three outcomes: the run succeeded, it failed while the clock
                        // still counts as network-synchronized, or it failed with no such time to
                        // keep. The last two get different warnings.
                        if (succeeded)
                            userInfo->showSuccess(
                                source, tavrin::LocalizedText("clock.sync.succeeded"), QString());
                        else if (clock->isNetworkSynchronized())
                            userInfo->showWarning(
                                source, tavrin::LocalizedText("clock.sync.failed_keep_time"),
                                QString());
                        else
                            userInfo->showWarning(
                                source, tavrin::LocalizedText("clock.sync.failed_local_time"),
                                QString());
                    });
        }
    }
    // Gives the entry its first text and state, also when there is no panel or clock to send a
    // signal.
    updateClockSyncAction();

    addMacroEditorEntry(toolsMenu);
}

// Help takes the next free place in the bar, so this has to run after buildToolsMenu if Help is to
// stand last.
void MainController::Impl::buildHelpMenu() {
    if (!menuBar)
        return;
    helpMenu = menuBar->addMenu(QString());
    helpMenu->setObjectName(QStringLiteral("helpMenu"));
    tavrin::installLogViewer(helpMenu, controllerWindow, languageManager, backgroundIo);
    checkUpdatesAction = helpMenu->addAction(QString());
    checkUpdatesAction->setObjectName(QStringLiteral("checkUpdatesAction"));
    connect(checkUpdatesAction, &QAction::triggered, this, [this] { checkForUpdates(); });
    aboutAction = helpMenu->addAction(QString());
    aboutAction->setObjectName(QStringLiteral("aboutAction"));
    aboutAction->setMenuRole(QAction::AboutRole);
    connect(aboutAction, &QAction::triggered, this, [this] { showAbout(); });
}

// fileMenu tells whether the bar has been built. The File entries are created together with it and
// are therefore used unchecked at the end, whereas the Tools and Help members come from separate
// builders and are tested one by one.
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
    // A disabled entry stands for a check in progress, so a language change during the check must
    // keep the "checking" text rather than offer a new one.
    if (checkUpdatesAction)
        checkUpdatesAction->setText(tavrin::uiText(
            checkUpdatesAction->isEnabled() ? "menu.help.check_updates" : "menu.help.checking"));
    if (pendingUpdate && pendingUpdate->window())
        pendingUpdate->window()->retranslate();
    // The stop button's text is chosen from the current language inside this call, so it has to
    // run again after a change.
    updateMacroStatus();
    if (operatorTimerSettingsAction)
        operatorTimerSettingsAction->setText(tavrin::uiText("operator_timer.settings"));
    if (toolsMenu) {
        // The macro editor adds its own entry; its text follows the language here.
        if (auto* macroEditor =
                toolsMenu->findChild<QAction*>(QStringLiteral("macroEditorAction"))) {
            macroEditor->setText(tavrin::uiText("menu.tools.macro_editor"));
            macroEditor->setToolTip(tavrin::uiText("menu.tools.macro_editor.tooltip"));
        }
    }
    if (testPatternMenu)
        testPatternMenu->setTitle(tavrin::uiText("menu.tools.test_pattern"));
    // The note shown for an empty list is translated when the menu is filled, so the menu is
    // rebuilt instead of retitled.
    rebuildTestPatternMenu();
    if (editMenu) {
        editMenu->setTitle(tavrin::uiText("menu.edit"));
        retextEntries(editMenu, kEditTextId);
    }
    if (onAirMenu) {
        onAirMenu->setTitle(tavrin::uiText("menu.on_air"));
        retextEntries(onAirMenu, kOnAirTextId);
    }
    addFilesAction->setText(tavrin::uiText("menu.file.add"));
    exportPlaylistAction->setText(tavrin::uiText("menu.file.export_playlist"));
    importPlaylistAction->setText(tavrin::uiText("menu.file.import_playlist"));
    restorePreviousSessionAction->setText(tavrin::uiText("menu.file.restore_previous_session"));
    exportSettingsAction->setText(tavrin::uiText("menu.file.export_settings"));
    importSettingsAction->setText(tavrin::uiText("menu.file.import_settings"));
    settingsAction->setText(tavrin::uiText("menu.file.settings"));
    exitAction->setText(tavrin::uiText("menu.file.exit"));
    if (viewMenuController)
        viewMenuController->retranslate();
    // The text depends on whether a synchronization is running, so the choice is left to this
    // function and not repeated here.
    updateClockSyncAction();
}

// Reads the list of patterns afresh on each call, once when Tools is built and again on each
// retranslation.
void MainController::Impl::rebuildTestPatternMenu() {
    if (!testPatternMenu)
        return;
    // Clearing also deletes the old actions that belong to the menu, and their connections with
    // them, so repeated rebuilding leaves no duplicates.
    testPatternMenu->clear();
    for (const QString& entry : tavrin::testPatterns::load()) {
        const QString path = tavrin::testPatterns::path(entry);
        QString text = QFileInfo(path).fileName();
        // Qt reads a single ampersand in an action's text as a shortcut mark: "A&B.png" would show
        // as "AB.png". Doubled, it appears as written; the path itself stays unchanged.
        text.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction* item = testPatternMenu->addAction(text);
        item->setToolTip(QDir::toNativeSeparators(path));
        // The path is captured by value because the loop variable is gone by the time the entry is
        // chosen.
        connect(item, &QAction::triggered, this,
                [this, path] { registerPlaylistPathsImpl({path}, false, 0); });
    }
    // A disabled note takes the place of the patterns, so the submenu never opens blank.
    if (testPatternMenu->isEmpty())
        testPatternMenu->addAction(tavrin::uiText("test_patterns.empty"))->setEnabled(false);
}

// Asks the clock for its state instead of taking it from a signal, so it can be called at any
// moment: when the menu is built, at the start and end of a run, and on a language change. Without
// a clock the entry counts as idle.
void MainController::Impl::updateClockSyncAction() {
    if (!clockSyncAction)
        return;
    const tavrin::NetworkTimeClock* clock =
        playlistPanel ? playlistPanel->networkTimeClock() : nullptr;
    const bool syncing = clock && clock->isSynchronizationInProgress();
    clockSyncAction->setEnabled(!syncing);
    clockSyncAction->setText(
        tavrin::uiText(syncing ? "clock.sync.in_progress" : "clock.sync.action"));
}

void MainController::Impl::showAbout() {
    // The window is created on first use, with the controller window as its parent, and reused
    // afterwards. Its texts are set on each showing, and retranslateUi also renews them once it
    // exists.
    if (!aboutWindow)
        aboutWindow = new tavrin::AboutWindow(controllerWindow);
    aboutWindow->retranslate();
    aboutWindow->show();
    aboutWindow->raise();
    aboutWindow->activateWindow();
}
