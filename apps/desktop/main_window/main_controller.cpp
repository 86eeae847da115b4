/*
 * Builds the controller's components, wires them to one another and takes them down again.
 * Construction runs in a fixed order: components first, then menus, frame and saved settings, then
 * the signal connections, and last the shortcut and MIDI inputs. Close events of both windows are
 * caught by the event filter and handed to the staged close, which closeTimer drives until
 * closeFinished lets the real close through. The destructor repeats the stop requests, so teardown
 * also holds when no staged close ran, and deletes by hand what must not outlive its
 * collaborators.
 */
#include "main_window/main_controller.h"

#include "capture/device_monitors.h"
#include "capture/input_control_panel.h"
#include "capture/uvc_audio_mapping_store.h"
#include "capture/uvc_source_session_manager.h"
#include "documents/document_import_queue.h"
#include "edit/edit_controls.h"
#include "edit/edit_panel.h"
#include "edit/edit_session_controller.h"
#include "frame/about_window.h"
#include "frame/background_io_queue.h"
#include "frame/controller_settings_location.h"
#include "frame/controller_startup.h"
#include "frame/shutdown_watchdog.h"
#include "frame/user_info_center.h"
#include "macros/macro_editor_window.h"
#include "macros/macro_runner.h"
#include "main_window/main_controller_impl.h"
#include "main_window/view_menu_controller.h"
#include "midi/midi_control_input.h"
#include "midi/volume_mapper.h"
#include "network_video/network_video_runtime.h"
#include "onair/program_panel.h"
#include "onair/program_playout_controller.h"
#include "operations/controller_shortcuts.h"
#include "outputs/decklink_runtime.h"
#include "outputs/program_output_connection.h"
#include "playlist/media_import_queue.h"
#include "playlist/playlist_model.h"
#include "playlist_panel/playlist_panel.h"
#include "switchers/switcher_control.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

namespace {

// A tick passes through as many finished stages as it can, so this delay adds up only while a
// stage is still pending.
constexpr int kCloseStepMs = 25;

}  // namespace

MainController::Impl::Impl(QWidget* programWindow, QWidget* controllerWindow, bool programOutput4k,
                           tavrin::UiLanguageManager* languageManager)
    : programWindow(programWindow),
      controllerWindow(controllerWindow),
      languageManager(languageManager) {
    createComponents(programOutput4k);
    connectDocumentRevision();
    // Forgets the still-capture playlist when it is the one removed: with 3 stored, removing 3
    // resets it to 0, while removing 2 leaves it at 3.
    connect(playlistModel, &PlaylistModel::playlistRemoved, this, [this](int number) {
        if (number == stillCapturePlaylist)
            stillCapturePlaylist = 0;
    });
    // The failures arrive as a list and become one warning with a line per failure, not one
    // message each.
    connect(mediaImports, &MediaImportQueue::importsFailed, this,
            [this](const QStringList& failures) {
                userInfo->showWarning(QStringLiteral("PLAYLIST"),
                                      tavrin::LocalizedText("playlist.add_media.some_failed"),
                                      failures.join(QLatin1Char('\n')));
            });

    if (programWindow)
        programWindow->installEventFilter(this);
    if (controllerWindow)
        controllerWindow->installEventFilter(this);

    buildMenuBar();
    bindWindowActions();
    createViewMenu();
    retranslateUi();
    buildToolsMenu();
    buildHelpMenu();
    createUpdateChecker();
    // The first pass ran before the Tools and Help menus were built; this one runs with them in
    // place.
    retranslateUi();
    connectLogs();
    buildFrame();
    applySavedWindowSettings();
    connectPlaylistControls();
    connectEditDeck();
    connectUvcControls();
    connectProgramControls();
    createInputs();

    // Covers a window destroyed without a staged close. The QPointer to it is already null when
    // destroyed() arrives, and shutdownPlayers() uses neither window.
    if (controllerWindow)
        connect(controllerWindow, &QObject::destroyed, this, [this] { shutdownPlayers(); });
    if (programWindow)
        connect(programWindow, &QObject::destroyed, this, [this] { shutdownPlayers(); });
    editSession->refreshWindowHandle();
    programPlayout->refreshWindowHandles();
    // Construction carries on without players; the caller learns of it through isAvailable().
    if (!programPlayout->isAvailable())
        userInfo->showError(QStringLiteral("SYSTEM"),
                            tavrin::LocalizedText("startup.playbin_creation_failed"), QString());
    // A settings file that start-up found broken and set aside is told once.
    const tavrin::ControllerSettingsFileCheck& settingsFile = tavrin::startupSettingsFileCheck();
    if (settingsFile.problem != tavrin::ControllerSettingsFileCheck::Problem::None)
        userInfo->showWarning(QStringLiteral("SETTINGS"), tavrin::settingsFileNotice(settingsFile),
                              settingsFile.path + QStringLiteral(": ") + settingsFile.reason);
    tellUnsavedPreviousSession();
    connect(userInfo, &UserInfoCenter::audioSettingsRequested, this,
            [this] { showSettings(true); });
    createAudioOutputs();
    connectPluginNotices();
    closeTimer.setInterval(kCloseStepMs);
    connect(&closeTimer, &QTimer::timeout, this, [this] { advanceClose(); });
    if (playlistPanel)
        playlistPanel->focusAddFilesButton();
}

// The order follows the constructor arguments: message centre, operations and model come before
// the panels, the panels before the edit and playout controllers, and the file queue before the
// document imports that use it.
void MainController::Impl::createComponents(bool programOutput4k) {
    // Before the program player exists: its compositor and program audio feed the outputs.
    tavrin::connectProgramOutputs();
    operations = new ControllerOperations(this);
    userInfo = new UserInfoCenter(this);
    playlistModel = new PlaylistModel(this);
    mediaImports = new MediaImportQueue(playlistModel, this, &probeMediaDuration);
    uvcDevices = new UvcDeviceMonitor(this);
    networkVideo = std::make_unique<tavrin::NetworkVideoRuntime>();
    deckLink = std::make_unique<tavrin::DeckLinkRuntime>();
    audioInputs = new AudioInputDeviceMonitor(this);
    uvcAudioMappings = new UvcAudioMappingStore(this);
    uvcSessions = new UvcSourceSessionManager(programOutput4k, this);
    // The panels belong to the controller window; without one they stay absent.
    if (controllerWindow) {
        editPanel = new EditPanel(userInfo, controllerWindow, operations);
        playlistPanel =
            new PlaylistPanel(playlistModel, controllerWindow, true, userInfo, true, operations);
        programPanel = new ProgramPanel(controllerWindow, operations);
        inputPanel = new InputControlPanel(controllerWindow, operations);
    }
    // Without a controller window, the edit and playout controllers are given null panels.
    editSession = new EditSessionController(editPanel, playlistPanel, playlistModel, uvcSessions,
                                            uvcAudioMappings, this);
    programPlayout = new ProgramPlayoutController(programWindow, programPanel, playlistPanel,
                                                  playlistModel, userInfo, programOutput4k,
                                                  uvcSessions, uvcAudioMappings, this);
    switcher = new tavrin::SwitcherController(programPlayout, this);
    backgroundIo = new BackgroundIoQueue(this);
    documentImports =
        new DocumentImportQueue(playlistModel, programPlayout, userInfo, backgroundIo, this);
}

// Runs after the menus and panels are built, because the shortcuts receive the panels, the menu
// actions and the view menu controller here.
void MainController::Impl::createInputs() {
    shortcuts = std::make_unique<ControllerShortcuts>(
        controllerWindow, playlistPanel.data(), programPanel.data(), operations, addFilesAction,
        exitAction, viewMenuController);
    // MIDI keys go through the shortcuts object. They are dropped once the close has started, and
    // the null check covers the destructor, which resets the shortcuts before the MIDI input.
    midiInput = std::make_unique<tavrin::MidiControlInput>(
        operations,
        [this](const QString& key) {
            if (!closeStarted && shortcuts)
                shortcuts->triggerAction(key, "MIDI");
        },
        nullptr);
    // Set before reload(), so a level asked for during the reload can already be answered.
    midiInput->setVolumeValueProvider(
        [this](const QString& actionId) { return midiVolumeLevel(actionId); });
    midiInput->reload();
    switcher->setOperations(operations);
}

// Returns the current level for a volume action, in tenths of a dB: an EDIT level of -6.0 dB is
// -60. An action that is neither EDIT, BGM nor item gets the master level.
int MainController::Impl::midiVolumeLevel(const QString& actionId) const {
    // The EDIT deck's nominal level is already in tenths of a dB.
    if (actionId == QLatin1String("SetEditVolume"))
        return editPanel ? editPanel->nominalVolumeValue() : 0;
    if (!programPanel)
        return tavrin::midiControl::kSilentLevel;
    double gain = 0.0;
    if (actionId == QLatin1String("SetBgmVolume"))
        gain = programPanel->bgmGain();
    else if (actionId == QLatin1String("SetItemVolume"))
        gain = programPanel->itemGain();
    else
        gain = programPanel->masterGain();
    return tavrin::midiControl::levelFromGain(gain);
}

MainController::Impl::~Impl() {
    // Bounds the one wait below, for the document import still running.
    tavrin::armApplicationShutdownDeadline(tavrin::controllerShutdownDeadline());
    if (macroRunner)
        macroRunner->stop();
    delete macroEditorWindow.data();
    mediaImports->cancelAll();
    // Asked again here for the case where no staged close ran; the wait below relies on the
    // request having been made.
    documentImports->requestShutdown();
    // The event loop has ended: a task queued now would never run, so the file is written here
    // unless the queued save of the close already took it on.
    writePreviousSessionInline();
    documentImports->waitForActiveImport();
    // Deleted by hand because it holds the playout controller, which goes further down, before
    // this object's remaining children.
    delete documentImports;
    documentImports = nullptr;
    shortcuts.reset();
    shutdownPlayers();
    // The panels belong to the window, which may outlive this object, yet they use the operations,
    // message centre and model that end with it. If the window has already deleted them, the
    // pointers are null and the deletes do nothing.
    delete editPanel.data();
    delete playlistPanel.data();
    delete programPanel.data();
    delete inputPanel.data();
    itemLineTimer.stop();
    midiInput.reset();
    // Each asks its worker to stop and does not wait for it.
    deckLink.reset();
    networkVideo.reset();
    // The playout controller's players end before the model and the panels' collaborators.
    delete programPlayout;
    programPlayout = nullptr;
}

bool MainController::Impl::eventFilter(QObject* watched, QEvent* event) {
    // Both windows are filtered, but only the controller window's event counts, so one language
    // change retranslates once. The event is still passed on to the window.
    if (event->type() == QEvent::LanguageChange && watched == controllerWindow.data()) {
        retranslateUi();
        userInfo->retranslate();
        return QObject::eventFilter(watched, event);
    }
    // The first close request is refused and starts the staged close. Further requests are refused
    // too, and beginClose() returns at once for them. When advanceClose() has set closeFinished,
    // it calls close() on the controller window, and that event passes.
    if (event->type() == QEvent::Close
        && (watched == controllerWindow.data() || watched == programWindow.data())) {
        if (closeFinished)
            return false;
        // Swallowing the event is not enough: a close event starts out accepted, and QWidget would
        // go on to close the window.
        event->ignore();
        beginClose();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

MainController::MainController(QWidget* programWindow, QWidget* controllerWindow,
                               bool programOutput4k, tavrin::UiLanguageManager* languageManager)
    : d(std::make_unique<Impl>(programWindow, controllerWindow, programOutput4k, languageManager)) {
}

// Defaulted here, where Impl is a complete type, as unique_ptr needs to delete it.
MainController::~MainController() = default;

bool MainController::isAvailable() const {
    return d->programPlayout && d->programPlayout->isAvailable();
}

// The registry is owned by Impl, so the pointer is valid only as long as this controller.
ControllerOperations* MainController::operations() const {
    return d->operations;
}
