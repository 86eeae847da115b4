#pragma once

// The EDIT deck's controller: loads the playlist's selected item into the EDIT player (a file)
// or onto the shared live-input session and the live audio chain (a live input), keeps the
// EDIT panel's editing controls in step with the item's settings and locks, polls both from a
// 33 ms UI tick, owns the PFL output program's controller and releases the loaded item before
// the playlist loses it. GUI thread only; it never waits for the player.

#include "audio_routing/audio_output_ports.h"
#include "edit/edit_player.h"
#include "edit/live_edit_audio.h"
#include "playlist/playlist_types.h"

#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

class EditPanel;
class EditPflOutput;
class PlaylistModel;
class PlaylistPanel;
class UvcAudioMappingStore;
class UvcSourceSessionManager;

// The EDIT time text "hh:mm:ss.cc"; negative values count as 0, hours are not limited.
QString formatTime(qint64 ms);
// One dated line in "tavrin-edit-scan.log" of the log folder (the running log's, or the default
// one before the log has started); a folder that cannot be written drops the line.
void appendEditScanLog(const QString& line);

// The input-signal lamp's hold times: the signal lamp stays lit 250 ms after the last reading
// above the floor, the over lamp 500 ms after the last clipped one.
struct EditInputSignalHold {
    qint64 signalUntilMs = 0;
    qint64 overUntilMs = 0;

    struct Lamps {
        bool signal = false;
        bool over = false;
    };
    Lamps update(const EditPlayer::AudioLevel& level, qint64 nowMs);
    // Both lamps go dark at the next update.
    void reset() { signalUntilMs = overUntilMs = 0; }
};

// `pflProgramDirectory` holds tavrin-pfl-output; empty stands for the running program's directory.
class EditSessionController : public tavrin::EditPflPort {
    Q_OBJECT

public:
    EditSessionController(EditPanel* editPanel, PlaylistPanel* playlistPanel,
                          PlaylistModel* playlistModel, UvcSourceSessionManager* sessionManager,
                          UvcAudioMappingStore* audioMappingStore, QObject* parent = nullptr,
                          const QString& pflProgramDirectory = QString());
    ~EditSessionController() override;

    bool isAvailable() const;
    void refreshWindowHandle();

    // True when the item is free: it was not loaded, or has been unloaded now.
    bool prepareForItemRemoval(quint64 itemId);
    // True when the caller must not remove the item now; `onReleased` then runs once the EDIT
    // player has let it go.
    bool deferItemRemoval(quint64 itemId, std::function<void()> onReleased);

    void setPflEnabled(bool enabled) override;
    void setPflOutputDeviceId(const QString& deviceId) override;

    void requestShutdown();
    bool shutdownComplete() const;
    void shutdown();

    // The loaded item (0 when none) and the last status handed to the panel, for the state log.
    quint64 loadedItemId() const { return itemId; }
    QString lastStatus() const { return lastStatusText; }
    EditPlayer& editPlayer() { return player; }
    LiveEditAudio& liveEditAudio() { return liveAudio; }
    EditPflOutput* pflOutputController() const { return pflOutput; }

public Q_SLOTS:
    void toggleStartMode();
    void toggleFadeOut();
    bool resetEditor();
    void loadSelectedItem();
    void play();
    void pause();
    void stopPlayback();
    void jumpToStart();
    void jumpToIn();
    void jumpToOut();
    void jumpToEnd();
    void startScanBackward();
    void startScanForward();
    void stopScan();
    void setInPoint();
    void setOutPoint();
    void setInPointTime(qint64 positionMs);
    void setOutPointTime(qint64 positionMs);
    void setStartMode(PlaylistStartMode mode);
    void setEndMode(PlaylistEndMode mode);
    void setGotoTarget(quint64 itemId);
    void setRepeatOptions(int count, PlaylistRepeatEndMode endMode);
    void setFadeIn(bool enabled, qint64 durationMs);
    void setFadeOut(bool enabled, qint64 durationMs);
    void setEndCrossfade(bool enabled, qint64 durationMs);
    void setNominalVolume(int volumeTenthsDb);
    void setNominalDelayFrames(int frames);
    void setNominalEq(int lowTenthsDb, int midTenthsDb, int highTenthsDb);
    void seek(qint64 positionMs);
    void stepFrames(int frameCount);

private:
    void loadItem(quint64 itemId, const QString& path);
    void loadLiveItem(const PlaylistItemState& item);
    void updateUi();
    void updateFileStep();
    void updateLiveStep();
    void liveError(const QString& detail);
    void connectLiveSources();
    void updateEditorState();
    void resetAudioPresentation();
    void updateInputSignalIndicator(const EditPlayer::AudioLevel& level);
    void updatePflControl();
    bool setSelectedEditPoint(bool inPoint, std::optional<qint64> positionMs);
    // The common path of the settings setters. Skipped: no item, its condition failed or it
    // is locked (the panel has been reloaded); Refused: the model's validation said no.
    enum class SaveOutcome { Skipped, Saved, Refused };
    SaveOutcome saveSettings(const std::function<bool(const PlaylistItemState&)>& allowed,
                             const std::function<void(PlaylistItemSettings&)>& change);
    void startScan(int direction);
    bool stopScanInternal(bool atBoundary);
    void requestSeek(qint64 positionMs, const QString& label);
    void runTransport(const QString& label, bool succeeded);
    void status(const QString& text, bool error);
    void status(const char* textId, const QString& english);

    QPointer<EditPanel> editPanel;
    QPointer<PlaylistPanel> playlistPanel;
    QPointer<PlaylistModel> playlistModel;
    QPointer<UvcSourceSessionManager> sessionManager;
    QPointer<UvcAudioMappingStore> audioMappingStore;
    EditPlayer player;
    LiveEditAudio liveAudio;
    QString liveSourcePath;
    bool liveAudioStartPending = false;
    bool livePreviewFrameSeen = false;
    EditPflOutput* pflOutput = nullptr;
    QTimer uiTimer;
    // The GOTO target list names every item of every playlist: changes of the items mark it
    // out of date, and where it is shown it is built again at most once a second while they
    // go on, or at once when the operator reaches for it.
    QTimer gotoTargetsTimer;
    QElapsedTimer gotoTargetsBuilt;
    bool gotoTargetsStale = true;
    bool gotoTargetsForced = false;
    void markGotoTargetsStale();
    void refreshGotoTargets();
    void buildGotoTargetsNow();
    std::optional<qint64> pendingSeekMs;
    bool pendingSeekAccurate = false;
    std::optional<qint64> settleTargetMs;
    std::optional<qint64> scanPositionMs;
    QElapsedTimer scanClock;
    QElapsedTimer inputSignalClock;
    EditInputSignalHold inputSignalHold;
    qint64 scanOriginMs = 0;
    int settleTicksLeft = 0;
    qint64 settleToleranceMs = 1000;
    int eosGraceTicks = 0;
    quint64 itemId = 0;
    QString itemName;
    int scanDirection = 0;
    bool resumeAfterScan = false;
    bool shutdownRequested = false;
    bool loadPending = false;
    // One operator message and one offline mark per offline episode of the loaded file.
    bool mediaOfflineReported = false;
    quint64 pendingRemovalItemId = 0;
    QList<std::function<void()>> pendingRemovalCallbacks;
    QString lastStatusText;
};
