#pragma once

// The composition root's private side, shared by the files that build the window frame, the
// control wiring and the state logs.

#include "main_window/main_controller.h"
#include "operations/controller_operations.h"
#include "playlist/playlist_types.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>

class BackgroundIoQueue;
class ControllerShortcuts;
class EditPanel;
class EditSessionController;
class MediaImportQueue;
class PlaylistModel;
class PlaylistPanel;
class ProgramPanel;
class ProgramPlayoutController;
class QAction;
class QColor;
class QMenu;
class QMenuBar;
class QVBoxLayout;
class SystemLoadWidget;
class UserInfoCenter;
class UvcAudioMappingStore;
class UvcSourceSessionManager;

namespace tavrin {
class AboutWindow;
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
    void createViewMenu();
    void bindWindowActions();
    void connectLogs();
    void buildFrame();
    void applySavedWindowSettings();
    void connectPlaylistControls();
    void connectEditDeck();
    void connectProgramControls();
    void createInputs();
    void reportAbsentComponents();

    // Window frame.
    void applyOnAirSettings(bool allowSameItemRetake, bool showPlaybackRateControls,
                            bool disableFtbButton, bool toggleMode);
    void savePlayerBackground(const QColor& color);
    void retranslate();
    void showAbout();

    // Adding, removing and bulk changes of items.
    void registerPlaylistItems();
    void registerPlaylistPaths(const QStringList& paths);
    void registerPlaylistPathsImpl(const QStringList& paths, bool rememberDirectory,
                                   int playlistNumber);
    void removePlaylistItem(quint64 itemId);
    void applyPlaylistBulkOperation(PlaylistBulkOperation operation);
    void undoPlaylistBulkOperation();
    bool clearPlaylist(int playlistNumber);
    void finishDeferredClear(int playlistNumber, bool deletePlaylist);
    bool transferItem(quint64 itemId, int playlistNumber, int row, bool copy);
    bool importsPending() const;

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
    BackgroundIoQueue* backgroundIo = nullptr;
    QTimer closeTimer;
    quint64 documentRevision = 0;
    bool closeStarted = false;
    bool playersShutdownRequested = false;
    bool closeFinished = false;
    tavrin::UiLanguageManager* languageManager = nullptr;

    QMenuBar* menuBar = nullptr;
    QVBoxLayout* rootLayout = nullptr;
    QMenu* fileMenu = nullptr;
    QMenu* helpMenu = nullptr;
    QAction* aboutAction = nullptr;
    QPointer<tavrin::AboutWindow> aboutWindow;
    QAction* addFilesAction = nullptr;
    QAction* settingsAction = nullptr;
    QAction* exitAction = nullptr;

    ControllerOperations* operations = nullptr;
    UserInfoCenter* userInfo = nullptr;
    PlaylistModel* playlistModel = nullptr;
    MediaImportQueue* mediaImports = nullptr;
    // Without the add-on installed it starts nothing.
    std::unique_ptr<tavrin::NetworkVideoRuntime> networkVideo;
    std::unique_ptr<tavrin::DeckLinkRuntime> deckLink;
    UvcAudioMappingStore* uvcAudioMappings = nullptr;
    UvcSourceSessionManager* uvcSessions = nullptr;
    QPointer<EditPanel> editPanel;
    QPointer<PlaylistPanel> playlistPanel;
    QPointer<ProgramPanel> programPanel;
    EditSessionController* editSession = nullptr;
    ProgramPlayoutController* programPlayout = nullptr;
    tavrin::SwitcherController* switcher = nullptr;
    tavrin::ViewMenuController* viewMenuController = nullptr;
    std::unique_ptr<ControllerShortcuts> shortcuts;
    std::unique_ptr<tavrin::MidiControlInput> midiInput;

    QHash<quint64, QTimer*> itemLogTimers;
    QTimer watcherTimer;
    QJsonObject loggedSettings;
    QJsonObject loggedSettingsAtQuit;
    QString reportedLogError;
    QPointer<SystemLoadWidget> systemLoad;
    QTimer systemLoadTimer;
    bool previousSessionSaved = false;
};

namespace tavrin::mainWindow {

// The components whose place in the composition order is kept for a later build; the log names
// the missing ones once at start.
const QStringList& absentComponents();

}  // namespace tavrin::mainWindow
