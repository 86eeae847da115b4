#pragma once

// The composition root's private side, shared by the files that build the window frame, the
// control wiring and the state logs.

#include "capture/capture_device.h"
#include "documents/pdf_add_settings.h"
#include "main_window/main_controller.h"
#include "operations/controller_operations.h"
#include "playlist/playlist_document_io.h"
#include "playlist/playlist_types.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class AudioInputDeviceMonitor;
class AudioOutputCoordinator;
class BackgroundIoQueue;
class ControllerShortcuts;
class DocumentImportQueue;
class EditPanel;
class EditSessionController;
class InputControlPanel;
class MacroEditorWindow;
class MacroRunner;
class MediaImportQueue;
class MediaThumbnailer;
class PlaylistModel;
class PlaylistPanel;
class ProgramPanel;
class ProgramPlayoutController;
class QAction;
class QColor;
class QLabel;
class QMenu;
class QMenuBar;
class QPushButton;
class QVBoxLayout;
class SystemLoadWidget;
class UserInfoCenter;
class UvcAudioMappingStore;
class UvcDeviceMonitor;
class UvcSourceSessionManager;

// Which command started a playlist restore; it picks the message texts.
enum class PlaylistRestoreSource { Import = 0, PreviousSession = 1 };

// What the file work of one still capture found; written by the worker, read by the completion.
struct StillCaptureResult {
    std::optional<PlaylistItemRegistration> registration;
    QString filePath;
    QString messageId;  // empty when the file was written and a registration made
    QString detail;
};

// The whole file work of a still capture, on the file queue's worker: grab, scale to 1920x1080,
// write the PNG through a save file, make the still item's registration.
StillCaptureResult saveStillCapture(const std::function<QImage()>& grab, const QString& directory,
                                    bool program, qint64 durationMs, int playlistNumber);

namespace tavrin {
class AboutWindow;
class ControllerSettingsDialog;
class PendingUpdateNotice;
class UpdateChecker;
enum class UpdateCheckStatus;
struct UpdateRelease;
class MidiControlInput;
class DeckLinkRuntime;
class NetworkVideoRuntime;
class SwitcherController;
class UiLanguageManager;
class ViewMenuController;
}  // namespace tavrin

class MainController::Impl : public QObject {
public:
    Impl(QWidget* programWindow, QWidget* controllerWindow, bool programOutput4k,
         tavrin::UiLanguageManager* languageManager);
    ~Impl() override;

    bool eventFilter(QObject* watched, QEvent* event) override;

    // Construction steps, in the order the constructor calls them.
    void createComponents(bool programOutput4k);
    void connectDocumentRevision();
    void buildMenuBar();
    void bindWindowActions();
    void createViewMenu();
    void buildToolsMenu();
    void buildHelpMenu();
    void createUpdateChecker();
    void connectLogs();
    void buildFrame();
    void applySavedWindowSettings();
    void connectPlaylistControls();
    void connectEditDeck();
    void connectProgramControls();
    void createInputs();
    void createAudioOutputs();
    void connectPluginNotices();

    // Window frame.
    void applyOnAirSettings(bool allowSameItemRetake, bool showPlaybackRateControls,
                            bool disableFtbButton, bool toggleMode);
    void savePlayerBackground(const QColor& color);

    // Menus of the controller window.
    void createEditMenu(QMenuBar* bar);
    void createOnAirMenu(QMenuBar* bar);
    void updateEditMenuChecks();
    void retranslateUi();
    void rebuildTestPatternMenu();
    void updateClockSyncAction();
    void showAbout();

    // Update check: the Help entry's result and the notice held back while on air.
    void showPendingUpdate();
    // Update check (menus): the Help entry's manual check and the checker's result handler.
    void checkForUpdates();
    void updateCheckFinished(bool manual, tavrin::UpdateCheckStatus status,
                             std::optional<tavrin::UpdateRelease> release);

    // Macro hosting.
    void initializeMacros();
    void createMacroStatus(QVBoxLayout* layout);
    void updateMacroStatus();
    // The Tools entry that opens the macro editor.
    void addMacroEditorEntry(QMenu* tools);
    void showMacroEditor();
    // Macro hosting: the add-files dialog, adding what the operator picks to one playlist (0:
    // the active one); File > Add and the macro editor's button share it.
    void addFilesFromDialog(int playlistNumber);

    // Settings dialog hosting and the settings file commands.
    void showSettings(bool openAudioOutputPage);
    void exportSettings();
    void importSettings();
    void settingsResult(bool ok, const char* successTextId);
    bool applySavedSettings();
    void restartForAddons();
    // Settings: the file commands after their file dialogs; true when the command succeeded.
    bool exportSettingsTo(const QString& chosenPath);
    bool importSettingsFrom(const QString& path);

    // Adding, removing and bulk changes of items.
    void registerPlaylistItems();
    void registerPlaylistPaths(const QStringList& paths);
    void registerPlaylistPathsImpl(const QStringList& paths, bool rememberDirectory,
                                   int playlistNumber);
    std::optional<ImageAddSettings> askImageSettings();
    void removePlaylistItem(quint64 itemId);
    void applyPlaylistBulkOperation(PlaylistBulkOperation operation);
    void undoPlaylistBulkOperation();
    // `removedAny` tells whether items went before a failing removal stopped the clear.
    bool clearPlaylist(int playlistNumber, bool* removedAny = nullptr);
    void finishDeferredClear(int playlistNumber, bool deletePlaylist);
    bool transferItem(quint64 itemId, int playlistNumber, int row, bool copy);
    bool importsPending() const;
    // Adds the file of a test-pattern entry to the active playlist (the Tools menu's entries).
    void addTestPattern(const QString& entry);

    // Playlist documents: export, import, the previous session.
    struct PendingPlaylistRestore {
        QString path;
        PlaylistRestoreSource source = PlaylistRestoreSource::Import;
        quint64 generation = 0;
        quint64 documentRevision = 0;
        std::optional<PlaylistDocumentIo::PreparedRestore> prepared;
        QString errorText;
        QDateTime savedAt;  // of a previous session that was read
    };
    void exportPlaylist();
    // The export after the file dialog: the chosen name, ".json" added when it has no suffix.
    void exportPlaylistTo(const QString& chosenPath);
    void importPlaylist();
    // The import after the file dialog; true when the read was queued.
    bool importPlaylistFile(const QString& path);
    void restorePreviousSession();
    bool restorePlaylistFile(const QString& path, PlaylistRestoreSource source);
    void finishPlaylistRestore(const std::shared_ptr<PendingPlaylistRestore>& pending);
    bool macroBlocksRestore();
    void showImportOperationUnavailable(const char* actionTextId);
    void savePreviousSession();
    void writePreviousSessionInline();
    // Tells once what the last close noted when it could not save the previous session.
    void tellUnsavedPreviousSession();

    // Live inputs and still capture.
    void connectUvcControls();
    QList<UvcDevice> availableCaptureDevices() const;
    void refreshCaptureDevices(bool force);
    void refreshUvcPreviewSources();
    void registerUvcDevice(const QString& name, const QString& path);
    void applyUvcThumbnail(const QString& path, const QImage& image, const QString& detail);
    void reportLiveSourceError(const QString& path, const QString& detail);
    QString deckLinkInputLabel(const QString& path) const;
    void captureStill(bool program, qint64 durationMs);

    // Logs and watchers.
    QString operationContext() const;
    void writeItemLine(quint64 itemId) const;
    void scheduleItemLine(quint64 itemId);
    void dropItemLine(quint64 itemId);
    void writeDebugSnapshot() const;
    void watchSettingsAndLog();
    void logSettingsIfChanged(QJsonObject& lastLogged) const;
    void feedSystemLoad();

    // Close.
    void beginClose();
    void advanceClose();
    void shutdownPlayers();
    int midiVolumeLevel(const QString& actionId) const;

    QPointer<QWidget> programWindow;
    QPointer<QWidget> controllerWindow;
    int stillCapturePlaylist = 0;
    bool stillCaptureInProgress = false;
    bool closeAfterCapture = false;
    BackgroundIoQueue* backgroundIo = nullptr;
    QTimer closeTimer;
    quint64 documentRevision = 0;
    quint64 restoreGeneration = 0;
    std::shared_ptr<std::atomic<bool>> restoreCancel;
    bool closeStarted = false;
    bool playersShutdownRequested = false;
    bool closeFinished = false;
    tavrin::UiLanguageManager* languageManager = nullptr;

    QList<QPointer<MediaThumbnailer>> closingThumbnailers;
    // Staged close: the live-input sessions have been asked, once both players had stopped.
    bool liveInputsShutdownRequested = false;
    // The final settings line is written and the log asked to stop once.
    bool logShutdownRequested = false;

    QMenuBar* menuBar = nullptr;
    QVBoxLayout* rootLayout = nullptr;
    QMenu* fileMenu = nullptr;
    QMenu* editMenu = nullptr;
    QMenu* onAirMenu = nullptr;
    QMenu* toolsMenu = nullptr;
    QMenu* testPatternMenu = nullptr;
    QMenu* helpMenu = nullptr;
    QAction* checkUpdatesAction = nullptr;
    QAction* aboutAction = nullptr;
    QPointer<tavrin::AboutWindow> aboutWindow;
    QAction* addFilesAction = nullptr;
    QAction* exportPlaylistAction = nullptr;
    QAction* importPlaylistAction = nullptr;
    QAction* restorePreviousSessionAction = nullptr;
    QAction* settingsAction = nullptr;
    QAction* exportSettingsAction = nullptr;
    QAction* importSettingsAction = nullptr;
    QAction* exitAction = nullptr;
    QAction* operatorTimerSettingsAction = nullptr;
    QAction* operatorTimerSeparator = nullptr;
    QAction* clockSyncAction = nullptr;
    bool clockSyncRequested = false;

    // Update check.
    tavrin::UpdateChecker* updateChecker = nullptr;
    tavrin::PendingUpdateNotice* pendingUpdate = nullptr;

    // Macro hosting.
    QPointer<MacroEditorWindow> macroEditorWindow;
    QPointer<QWidget> macroStatusBar;
    QPointer<QLabel> macroStatusLabel;
    QPointer<QPushButton> macroStopButton;

    // Settings dialog.
    QPointer<tavrin::ControllerSettingsDialog> settingsDialog;

    ControllerOperations* operations = nullptr;
    UserInfoCenter* userInfo = nullptr;
    PlaylistModel* playlistModel = nullptr;
    MediaImportQueue* mediaImports = nullptr;
    DocumentImportQueue* documentImports = nullptr;
    UvcDeviceMonitor* uvcDevices = nullptr;
    // Without the add-on installed it starts nothing.
    std::unique_ptr<tavrin::NetworkVideoRuntime> networkVideo;
    std::unique_ptr<tavrin::DeckLinkRuntime> deckLink;
    QSet<QString> publishedCapturePaths;
    bool cameraListReceived = false;
    QTimer* captureRefreshTimer = nullptr;
    AudioInputDeviceMonitor* audioInputs = nullptr;
    // Program and PFL output routing; created last.
    AudioOutputCoordinator* audioOutputs = nullptr;
    UvcAudioMappingStore* uvcAudioMappings = nullptr;
    UvcSourceSessionManager* uvcSessions = nullptr;
    QPointer<EditPanel> editPanel;
    QPointer<PlaylistPanel> playlistPanel;
    QPointer<ProgramPanel> programPanel;
    QPointer<InputControlPanel> inputPanel;
    EditSessionController* editSession = nullptr;
    ProgramPlayoutController* programPlayout = nullptr;
    tavrin::SwitcherController* switcher = nullptr;
    tavrin::ViewMenuController* viewMenuController = nullptr;
    std::unique_ptr<ControllerShortcuts> shortcuts;
    std::unique_ptr<tavrin::MidiControlInput> midiInput;
    // Set by the macro hosting; while a macro is active no playlist document is restored.
    QPointer<MacroRunner> macroRunner;

    // Session memory of the add dialogs' "remember" boxes; never written to the settings file.
    std::optional<ImageAddSettings> rememberedImageSettings;
    std::optional<PdfAddSettings> rememberedPdfSettings;

    // ITEM lines waiting for a burst of settings changes to end, one per item, in the order of
    // their last change; one timer takes those that are due.
    struct PendingItemLine {
        quint64 itemId = 0;
        qint64 dueMs = 0;
    };
    std::map<quint64, PendingItemLine> itemLinesInOrder;
    QHash<quint64, quint64> itemLineOrder;
    quint64 nextItemLineOrder = 0;
    QTimer itemLineTimer;
    QElapsedTimer itemLineClock;
    // ITEM lines of many items at once (a restored document, a bulk change) are formatted and
    // written by this one thread, in order, from copies of the records taken here.
    std::atomic<int> itemLineBatches{0};
    QThreadPool itemLineWriter;
    bool itemLinesPending() const {
        return !itemLineOrder.isEmpty() || itemLineBatches.load(std::memory_order_acquire) > 0;
    }
    void writeDueItemLines();
    void writeItemLinesInBackground(QList<PlaylistItemState> items);
    void writeRemovalLinesInBackground(QList<std::pair<quint64, int>> removals);
    int bulkChanges = 0;
    QList<std::pair<quint64, int>> bulkRemovals;
    // The model's live-input items, so that changes of other items skip the live sources.
    QSet<quint64> liveItemIds;
    QTimer watcherTimer;
    QJsonObject loggedSettings;
    QJsonObject loggedSettingsAtQuit;
    QString reportedLogError;
    QPointer<SystemLoadWidget> systemLoad;
    QTimer systemLoadTimer;
    bool previousSessionSaved = false;
    // Claimed by whoever writes the previous session: the queued task, or the destructor when
    // the task never got to run.
    std::shared_ptr<std::atomic<bool>> previousSessionClaim;
};
