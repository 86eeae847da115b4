#pragma once

// Plays the items of a BGM playlist on the program player's BGM layer, beside the two program
// decks: start-item choice, loading, transport with short fades, item and manual fades, end
// modes, skipping of items that fail, and the BGM module of the ON AIR panel. The ON AIR poll
// drives update(). GUI thread only.

#include "onair/program_panel.h"
#include "playlist/playlist_item_playout_state_machine.h"
#include "playlist/playlist_types.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <optional>

class DualDeckPlayer;
class PlaylistModel;
class PlaylistPanel;
class ProgramAudioController;
class QTimer;
class QVariantAnimation;
class UserInfoCenter;

class BgmPlayoutController : public QObject {
    Q_OBJECT

public:
    // What to do when the item being loaded becomes ready.
    enum class PendingStart : int { None = 0, Play = 1, Pause = 2 };
    // What to do when the running transport fade ends.
    enum class PendingTransportAction : int { None = 0, Pause = 1, Stop = 2 };

    // None of the pointers is owned; a null player or message centre turns the operations that
    // need them into no-ops. Binds the BGM actions on the program panel's registry.
    BgmPlayoutController(DualDeckPlayer* player, ProgramPanel* programPanel,
                         PlaylistPanel* playlistPanel, PlaylistModel* model,
                         ProgramAudioController* audioController, UserInfoCenter* messages,
                         QObject* parent = nullptr);
    ~BgmPlayoutController() override;

    // A BGM item is set in the model (it may be loading, paused or waiting, not only audible).
    bool isActive() const;
    // The playlist of the item loaded last; 0 when none.
    int activePlaylistNumber() const;
    void setControlsVisibleRequested(bool visible);
    // The ON AIR poll tick.
    void update();
    // Freezes the controller: no more poll work, loads, plays or manual fade-ins.
    void requestShutdown();
    // Stops at once and clears the BGM layer.
    void shutdown();
    // How long PAUSE and STOP fade the sound out first (150 ms). Tests lengthen it to act
    // inside the fade on a loaded machine.
    void setTransportFadeDurationMs(int durationMs);

public Q_SLOTS:
    void stop();
    void play();
    void pause();
    void fadeIn(qint64 durationMs);
    void fadeOut(qint64 durationMs);

private:
    void bindActions();
    quint64 startingItemId() const;
    quint64 nextEligibleItemId(quint64 currentId) const;
    bool itemIsEligible(const PlaylistItemState& item) const;
    std::optional<PlaylistItemState> preparedItem() const;
    bool loadItem(quint64 id, PendingStart pendingStart);
    bool startLoadedItem(PendingStart pendingStart);
    bool tryPlayBgm(bool& outputProblem, bool fromSilence);
    void applyItemVolume();
    void resetItemFade();
    void holdItemFade();
    void startItemFadeIn(const PlaylistItemSettings& settings);
    void maybeStartItemFadeOut(qint64 positionMs, qint64 endMs);
    void startTransportFade(double target, PendingTransportAction action);
    void followTransportFadeIn();
    void cancelTransportFade();
    bool transportFadeEnded() const;
    double currentTransportGain() const;
    void transportFadeFinished();
    bool canManualFade(bool requireControls) const;
    void foldTransportGainIntoManualFade();
    void startManualFade(double target, qint64 durationMs);
    void cancelManualFade();
    void faderMoved(double gain);
    void completeStop();
    void handleLoadFailure(const QString& detail);
    // The end of the prepared item's pass, as the state machine records it: the item and its
    // end mode, or nothing once BGM has stopped for it (no item or end mode, or STOP).
    struct EndedPass {
        const PlaylistItemPlayoutStateMachine::PreparedMedia* prepared = nullptr;
        PlaylistItemState item;
        PlaylistEndMode mode = PlaylistEndMode::Stop;
    };
    std::optional<EndedPass> endPass();
    void handleCompletion();
    // How many of the coming pass ends go on with the same item in the player, without a gap
    // (INT_MAX without end).
    int loopingPasses() const;
    void handleLoopedPass();
    quint64 joinTarget() const;
    // The passes that go on and the item joined at the end, chosen again when what they depend
    // on has changed.
    void updateJoin();
    // The player joined `target` (its token: the item's id) to the end of the item playing.
    void handleJoinedItem(quint64 target);
    void beginPlayThrough(const PlaylistItemSettings& settings);
    void transitionFailed();
    void updateSignalIndicator();
    void setPresentation(ProgramPanel::BgmPresentationState state, const QString& detail);
    void setFadePresentation(ProgramPanel::BgmFadeState state);
    void showWarning(const char* textId, const QString& detail);

    DualDeckPlayer* player_;
    QPointer<ProgramPanel> programPanel_;
    QPointer<PlaylistPanel> playlistPanel_;
    QPointer<PlaylistModel> model_;
    ProgramAudioController* audioController_;
    UserInfoCenter* messages_;
    PlaylistItemPlayoutStateMachine stateMachine_;
    QVariantAnimation* manualFade_ = nullptr;
    QVariantAnimation* itemFade_ = nullptr;
    QTimer* transportFadeTimer_ = nullptr;
    int transportFadeMs_;
    QElapsedTimer signalClock_;
    QSet<quint64> skippedItems_;
    PendingStart pendingStart_ = PendingStart::None;
    int activePlaylistNumber_ = 0;
    double faderGain_ = 1.0;
    double itemFadeGain_ = 1.0;
    double transportGain_ = 1.0;
    double transportTarget_ = 1.0;
    qint64 signalLampUntilMs_ = 0;
    qint64 clipLampUntilMs_ = 0;
    PendingTransportAction pendingTransportAction_ = PendingTransportAction::None;
    // The item the player is armed to join to the end of the one playing (0: none).
    quint64 armedJoinId_ = 0;
    // What that choice was made from. The poll chooses again only when this changes or the
    // playlists do (`joinStale_`), never as a walk of the playlist on every poll.
    struct JoinBasis {
        quint64 preparedId = 0;
        int phase = 0;
        int playCount = 0;
        int playlistNumber = 0;
        int pendingAction = 0;
        int playerResets = 0;
        bool playing = false;
        bool operator==(const JoinBasis&) const = default;
    };
    JoinBasis joinBasis_;
    int loopingPasses_ = 0;
    bool joinStale_ = true;
    bool itemFadeOutStarted_ = false;
    bool itemFadeInPending_ = false;
    bool stopFailed_ = false;
    bool controlsVisibleRequested_ = false;
    bool hideAfterStop_ = false;
    bool shuttingDown_ = false;
};
