// The settings dialog as the controller hosts it, the settings file commands and the
// re-application of every saved setting.

#include "addons/restart_handover.h"
#include "audio_routing/audio_output_coordinator.h"
#include "capture/device_monitors.h"
#include "capture/uvc_audio_mapping_store.h"
#include "frame/controller_settings_location.h"
#include "frame/controller_skin.h"
#include "frame/file_dialogs.h"
#include "frame/network_time_clock.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"
#include "frame/user_info_center.h"
#include "main_window/main_controller_impl.h"
#include "main_window/view_menu_controller.h"
#include "midi/midi_control_input.h"
#include "network_video/network_video_settings.h"
#include "onair/program_panel.h"
#include "onair/program_playout_controller.h"
#include "operations/controller_shortcuts.h"
#include "outputs/virtual_camera_runtime.h"
#include "playlist_panel/playlist_panel.h"
#include "settings/controller_settings_dialog.h"
#include "settings/controller_settings_transfer.h"
#include "settings/settings_style_sheet.h"
#include "switchers/roland_switcher_profiles.h"
#include "switchers/switcher_control.h"

#include <QApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>

namespace {

constexpr int kProgramOutputStateIntervalMs = 100;
const QString kSettingsSource = QStringLiteral("SETTINGS");

}  // namespace

void MainController::Impl::showSettings(bool openAudioOutputPage) {
    if (!controllerWindow || settingsDialog)
        return;

    QElapsedTimer elapsed;
    elapsed.start();
    // MIDI messages execute nothing while the dialog is open; the MIDI page learns them instead.
    if (midiInput)
        midiInput->setConfigurationMode(true);
    const qint64 midiMs = elapsed.elapsed();

    QPointer<tavrin::ControllerSettingsDialog> dialog = new tavrin::ControllerSettingsDialog(
        uvcDevices, audioInputs, uvcAudioMappings, switcher, languageManager, controllerWindow);
    dialog->setMidiInput(midiInput.get());
    const qint64 dialogMs = elapsed.elapsed() - midiMs;

    bool openTimerSettingsAfterClose = false;
    using Dialog = tavrin::ControllerSettingsDialog;
    connect(dialog, &Dialog::addonRestartRequested, this, [this] { restartForAddons(); });
    connect(dialog, &Dialog::operatorTimerSettingsRequested, this,
            [&openTimerSettingsAfterClose] { openTimerSettingsAfterClose = true; });
    connect(dialog, &Dialog::operatorMonitorSettingsChanged, this, [this] {
        if (viewMenuController)
            viewMenuController->reloadOperatorMonitorSettings();
    });
    connect(dialog, &Dialog::timeSettingsChanged, this, [this](bool remainingDefaultChanged) {
        if (playlistPanel)
            playlistPanel->applyTimeSettings();
        if (remainingDefaultChanged && programPanel)
            programPanel->applyTimeSettings();
    });
    tavrin::NetworkTimeClock* clock = playlistPanel ? playlistPanel->networkTimeClock() : nullptr;
    dialog->setTimeSynchronizationState(clock && clock->isSynchronizationInProgress(), QString());
    if (clock) {
        connect(dialog, &Dialog::timeSynchronizationRequested, clock,
                &tavrin::NetworkTimeClock::synchronize);
        connect(clock, &tavrin::NetworkTimeClock::synchronizationStarted, dialog,
                [dialog] { dialog->setTimeSynchronizationState(true, QString()); });
        connect(clock, &tavrin::NetworkTimeClock::synchronizationFinished, dialog,
                [dialog, clock](bool succeeded) {
                    const char* id = succeeded ? "clock.sync.succeeded"
                                     : clock->isNetworkSynchronized()
                                         ? "clock.sync.failed_keep_time"
                                         : "clock.sync.failed_local_time";
                    dialog->setTimeSynchronizationState(false, tavrin::uiText(id));
                });
    }
    connect(dialog, &Dialog::testPatternsChanged, this, [this] { rebuildTestPatternMenu(); });
    if (viewMenuController)
        dialog->addVideoOutputControls(
            viewMenuController->createSettingsWidget(dialog->videoOutputPage()));
    if (openAudioOutputPage)
        dialog->showAudioOutputPage();
    connect(dialog, &Dialog::shortcutsChanged, this, [this] {
        if (shortcuts)
            shortcuts->reloadSavedSettings();
    });
    connect(dialog, &Dialog::midiSettingsChanged, this, [this] {
        if (midiInput)
            midiInput->reload();
    });
    connect(dialog, &Dialog::exportSettingsRequested, this, [this] { exportSettings(); });
    connect(dialog, &Dialog::importSettingsRequested, this, [this] { importSettings(); });
    connect(dialog, &Dialog::settingsReplaced, this, [this] { applySavedSettings(); });
    // The page has saved the choice; the coordinator switches the running output.
    connect(dialog, &Dialog::programOutputDeviceChanged, audioOutputs,
            &AudioOutputCoordinator::programOutputSelectionChanged);
    connect(dialog, &Dialog::editPflOutputDeviceChanged, audioOutputs,
            &AudioOutputCoordinator::pflOutputSelectionChanged);
    QTimer programOutputState;
    programOutputState.setInterval(kProgramOutputStateIntervalMs);
    const auto showProgramOutputState = [this, dialog] {
        if (dialog && programPlayout)
            dialog->setProgramOutputState(programPlayout->appliedProgramOutputDevice(),
                                          programPlayout->programOutputDeviceStatusKey());
    };
    connect(&programOutputState, &QTimer::timeout, dialog, showProgramOutputState);
    showProgramOutputState();
    programOutputState.start();
    connect(dialog, &Dialog::showBgmPlayerControlsChanged, this, [this](bool visible) {
        if (programPlayout)
            programPlayout->setBgmControlsVisible(visible);
    });
    if (playlistPanel)
        connect(dialog, &Dialog::audioThumbnailPreferenceChanged, playlistPanel.data(),
                &PlaylistPanel::setPreferAudioAlbumArt);
    connect(dialog, &Dialog::switcherControlSettingsChanged, this,
            [this](const tavrin::SwitcherControlSettings& settings) {
                if (switcher)
                    switcher->applySettings(settings);
            });

    settingsDialog = dialog;
    qInfo().noquote() << QStringLiteral("SETTINGS_OPEN_TIMING midiMs=%1 dialogMs=%2 totalMs=%3 ")
                             .arg(midiMs)
                             .arg(dialogMs)
                             .arg(elapsed.elapsed());

    dialog->exec();

    programOutputState.stop();
    settingsDialog = nullptr;
    if (midiInput)
        midiInput->setConfigurationMode(false);
    // The dialog is gone only when its window was destroyed under it; then there is nothing
    // to read back. A close that ended the dialog has stopped what its values would go to.
    if (dialog && !closeStarted) {
        if (playlistPanel) {
            playlistPanel->setEditActivationMode(dialog->playlistEditActivationMode());
            playlistPanel->setPreferAudioAlbumArt(dialog->preferAudioAlbumArt());
        }
        programPlayout->setAutoSelectNextItemAfterOnAir(dialog->autoSelectNextItemAfterOnAir());
        applyOnAirSettings(dialog->allowSameItemOnAirRetake(), dialog->showPlaybackRateControls(),
                           dialog->disableFtbButton(), dialog->onAirToggleMode());
        programPlayout->setBgmControlsVisible(dialog->showBgmPlayerControls());
        if (switcher)
            switcher->applySettings(dialog->switcherControlSettings());
    }
    if (openTimerSettingsAfterClose && viewMenuController && !closeStarted)
        viewMenuController->showOperatorTimerSettings();
    delete dialog.data();
}

// The parent of the file dialogs and of what they report.
static QWidget* settingsFileParent(const QPointer<tavrin::ControllerSettingsDialog>& dialog,
                                   const QPointer<QWidget>& window) {
    if (dialog)
        return dialog.data();
    return window.data();
}

void MainController::Impl::exportSettings() {
    const QString proposed =
        QStringLiteral("tavrin-settings-%1.json")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    QFileDialog fileDialog(settingsFileParent(settingsDialog, controllerWindow),
                           tavrin::uiText("menu.file.export_settings"));
    fileDialog.setAcceptMode(QFileDialog::AcceptSave);
    fileDialog.setFileMode(QFileDialog::AnyFile);
    fileDialog.setNameFilter(tavrin::uiText("settings.manage.filter"));
    fileDialog.setDefaultSuffix(QStringLiteral("json"));
    fileDialog.selectFile(proposed);
    tavrin::prepareFileDialog(fileDialog);
    if (fileDialog.exec() != QDialog::Accepted)
        return;
    const QStringList chosen = fileDialog.selectedFiles();
    if (chosen.isEmpty() || chosen.constFirst().isEmpty())
        return;
    exportSettingsTo(chosen.constFirst());
}

bool MainController::Impl::exportSettingsTo(const QString& chosenPath) {
    // The file dialog adds the suffix; a name given any other way gets it here.
    QString path = chosenPath;
    if (QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".json");
    QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
    settings.sync();
    const bool ok = tavrin::exportControllerSettings(settings, path);
    settingsResult(ok, "settings.export.succeeded");
    return ok;
}

void MainController::Impl::importSettings() {
    const QString chosen =
        tavrin::getOpenFileName(settingsFileParent(settingsDialog, controllerWindow),
                                tavrin::uiText("menu.file.import_settings"), QString(),
                                tavrin::uiText("settings.manage.filter"));
    if (chosen.isEmpty())
        return;
    importSettingsFrom(chosen);
}

bool MainController::Impl::importSettingsFrom(const QString& path) {
    QList<tavrin::RolandSwitcherModel> overlongPasswords;
    {
        QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
        if (!tavrin::importControllerSettings(settings, path, &overlongPasswords)) {
            settingsResult(false, "settings.import.succeeded");
            return false;
        }
    }
    const bool applied = applySavedSettings();
    if (settingsDialog)
        settingsDialog->reloadSavedSettings();
    // A failed re-application has reported itself.
    if (applied)
        settingsResult(true, "settings.import.succeeded");
    // Stored as imported, never cut short; but the switcher will not take it, so the operator is
    // told with the label of the field to correct.
    for (const tavrin::RolandSwitcherModel model : std::as_const(overlongPasswords)) {
        const tavrin::RolandSwitcherProfile& profile = tavrin::rolandSwitcherProfile(model);
        const tavrin::LocalizedText warning =
            tavrin::LocalizedText("settings.import.password_too_long")
                .arg(QString::fromUtf8(profile.name))
                .arg(tavrin::uiText("switcher.trial.password").arg(profile.passwordLength));
        if (settingsDialog)
            settingsDialog->setSettingsFileStatus(warning.resolve());
        userInfo->showWarning(kSettingsSource, warning);
    }
    return applied;
}

void MainController::Impl::settingsResult(bool ok, const char* successTextId) {
    const char* id = ok ? successTextId : "settings.manage.failed";
    if (settingsDialog)
        settingsDialog->setSettingsFileStatus(tavrin::uiText(id));
    if (ok)
        userInfo->showSuccess(kSettingsSource, tavrin::LocalizedText(id));
    else
        userInfo->showError(kSettingsSource, tavrin::LocalizedText(id));
}

bool MainController::Impl::applySavedSettings() {
    tavrin::reloadVirtualCameraEnabled();
    rebuildTestPatternMenu();
    tavrin::applyNetworkVideoSettings(tavrin::savedNetworkVideoSettings());
    if (viewMenuController)
        viewMenuController->reloadOperatorMonitorSettings();
    if (playlistPanel)
        playlistPanel->applyTimeSettings();
    if (programPanel)
        programPanel->applyTimeSettings();
    if (shortcuts)
        shortcuts->reloadSavedSettings();
    if (midiInput)
        midiInput->reload();

    const QColor background = tavrin::ControllerSettingsDialog::savedPlayerBackgroundColor();
    programPlayout->setBackgroundColor(background);
    if (programPanel)
        programPanel->setPlayerBackground(background);

    QString error;
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    const bool skinApplied =
        application
        && tavrin::applyControllerSkin(*application, tavrin::configuredControllerSkinKey(), &error);
    if (!skinApplied)
        qWarning().noquote() << "Saved controller skin not applied:" << error;
    const bool languageApplied = !languageManager || languageManager->initialize(&error);
    if (!languageApplied)
        qWarning().noquote() << "Saved UI language not applied:" << error;

    using Dialog = tavrin::ControllerSettingsDialog;
    if (playlistPanel) {
        playlistPanel->setEditActivationMode(Dialog::savedPlaylistEditActivationMode());
        playlistPanel->setPreferAudioAlbumArt(Dialog::savedPreferAudioAlbumArt());
    }
    programPlayout->setAutoSelectNextItemAfterOnAir(Dialog::savedAutoSelectNextItemAfterOnAir());
    applyOnAirSettings(Dialog::savedAllowSameItemOnAirRetake(),
                       Dialog::savedShowPlaybackRateControls(), Dialog::savedDisableFtbButton(),
                       Dialog::savedOnAirToggleMode());
    programPlayout->setBgmControlsVisible(Dialog::savedShowBgmPlayerControls());
    if (switcher)
        switcher->applySettings(Dialog::savedSwitcherControlSettings());
    if (audioOutputs)
        audioOutputs->applySavedSettings();

    // Every listener picks up the stored camera-to-audio pairing again.
    for (const UvcDevice& camera : uvcDevices->devices())
        Q_EMIT uvcAudioMappings->mappingChanged(camera.id,
                                                uvcAudioMappings->audioDeviceIdFor(camera.id));

    if (!skinApplied || !languageApplied) {
        settingsResult(false, nullptr);
        return false;
    }
    return true;
}

void MainController::Impl::restartForAddons() {
    if (closeStarted)
        return;
    QStringList arguments = QCoreApplication::arguments();
    if (!arguments.isEmpty())
        arguments.removeFirst();
    QString error;
    // Blocks the GUI thread until the add-on manager answers (about 6 s at most).
    const bool handedOver = tavrin::addons::requestRestart(QCoreApplication::applicationDirPath(),
                                                           arguments, QDir::currentPath(), &error);
    if (handedOver) {
        if (settingsDialog)
            settingsDialog->accept();
        // The dialog's exec returns first; the staged close follows from the event loop.
        QTimer::singleShot(0, this, [this] {
            if (controllerWindow)
                controllerWindow->close();
        });
        return;
    }

    QMessageBox box(QMessageBox::Warning, tavrin::uiText("settings.addons.restart_title"),
                    tavrin::LocalizedText("settings.addons.restart_failed").arg(error).resolve(),
                    QMessageBox::Ok, settingsFileParent(settingsDialog, controllerWindow),
                    Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    // The error text is shown as it is, never as markup.
    box.setTextFormat(Qt::PlainText);
    box.setObjectName(QStringLiteral("addonRestartErrorDialog"));
    tavrin::styleLikeTheSettings(&box);
    box.exec();
}
