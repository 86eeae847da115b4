#pragma once

// The ON AIR playout engine: turns the playlist selection into a cue on the standby program
// deck, takes items ON AIR, runs their transport from one GUI-thread poll, times still images
// and steps through document pages. It owns the program player, the program audio controller
// and the BGM controller; the panels and the model are held weakly and every step that needs
// one that is gone is skipped.

#include "onair/timed_still_playout_clock.h"
#include "player/dual_deck_player.h"
#include "playlist/playlist_item_playout_state_machine.h"
#include "playlist/playlist_types.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QTimer>

#include <array>
#include <chrono>
#include <memory>
#include <optional>

class BgmPlayoutController;
class PlaylistModel;
class PlaylistPanel;
class ProgramAudioController;
class ProgramPanel;
class QColor;
class QVariantAnimation;
class QWidget;
class UserInfoCenter;
// Live-input collaborators; either may be null, and live inputs then answer as unavailable.
class UvcAudioMappingStore;
class UvcSourceSessionManager;

class ProgramPlayoutController : public QObject {
    Q_OBJECT

public:
    struct CueRequest {
        quint64 itemId = 0;
        QString sourcePath;
        // Part of equality only: renaming the selected item cues it again.
        QString displayName;
        PlaylistSourceType sourceType = PlaylistSourceType::File;
        QString audioDeviceId;
        qint64 startMs = 0;
        std::optional<qint64> endMs;
        double rate = 1.0;

        friend bool operator==(const CueRequest& a, const CueRequest& b) {
            return a.itemId == b.itemId && a.sourcePath == b.sourcePath
                   && a.displayName == b.displayName && a.sourceType == b.sourceType
                   && a.audioDeviceId == b.audioDeviceId && a.startMs == b.startMs
                   && a.rate == b.rate && a.endMs == b.endMs;
        }
        friend bool operator!=(const CueRequest& a, const CueRequest& b) { return !(a == b); }
    };

    enum class PlayoutTarget : int { Program = 0, Dsk = 1 };
    enum class PowerPointNavigationCommand : int { Next = 0, Previous = 1 };

    struct NextTransitionState {
        std::optional<quint64> targetItemId;
        std::optional<PlaylistEndMode> endMode;
        std::optional<CueRequest> cue;
        bool decided = false;
        bool takeWhenReady = false;
        bool heldByPause = false;
    };

    // A take armed in the player, as it was armed: the take's completion follows it, not the
    // settings as they read by then.
    struct ArmedTakeRecord {
        quint64 targetItemId = 0;
        DualDeckPlayer::ArmedTake take;
        PlaylistEndMode endMode = PlaylistEndMode::Next;
        // The deck crossfade's length shown by the crossfade animation.
        qint64 crossfadeMs = 1000;
        CueRequest cue;
    };

    // The fixed operator warnings, shown by text id so that they follow the UI language.
    struct KnownWarning {
        const char* text;
        const char* id;
    };
    static const std::array<KnownWarning, 29> knownWarnings;

    ProgramPlayoutController(QWidget* programWindow, ProgramPanel* programPanel,
                             PlaylistPanel* playlistPanel, PlaylistModel* model,
                             UserInfoCenter* userInfoCenter, bool outputIs4k,
                             UvcSourceSessionManager* uvcSourceSessionManager,
                             UvcAudioMappingStore* uvcAudioMappingStore, QObject* parent = nullptr);
    ~ProgramPlayoutController() override;

    // Cue.
    CueRequest cueRequestFor(const PlaylistItemState& item) const;
    void scheduleSelectedItemCue();
    void scheduleCueRequest(std::optional<CueRequest> request, bool force);
    bool cueReplacementMustWait() const;
    void applyPendingCue();
    void beginPendingCue();
    bool ownsAutomaticTransitionCue(const CueRequest& request) const;
    void updateCueUi();

    // Take and OFF AIR.
    bool takeCueOnAir(const PlaylistItemState& item);
    bool takeCueOnAir(const PlaylistItemState& item, bool crossfade, qint64 crossfadeDurationMs,
                      const ArmedTakeRecord* armed = nullptr);
    void selectNextItemAfterOnAir(quint64 itemId);

    // Removal.
    bool canRemoveItem(quint64 itemId);
    bool prepareForItemRemoval(quint64 itemId);

    void showWarning(const QString& text);

    // Lifetime: requestShutdown answers the player's; shutdownComplete is polled by the owner.
    bool requestShutdown();
    bool shutdown() { return requestShutdown(); }
    bool shutdownComplete() const;

    void setAutoSelectNextItemAfterOnAir(bool enabled);
    void setAllowSameItemOnAirRetake(bool enabled);

    // Forwards to the player and the BGM controller.
    bool isAvailable() const;
    DualDeckPlayer::OutputStats fullscreenOutputStats() const;
    void refreshWindowHandles();
    void setBackgroundColor(const QColor& color);
    void requestProgramOutputDevice(const QString& deviceId);
    QString appliedProgramOutputDevice() const;
    QString programOutputDeviceStatusKey() const;
    bool programAudioOutputReady() const;
    void setBgmControlsVisible(bool visible);
    bool bgmIsActive() const;
    int bgmPlaylistNumber() const;

    // The poll, also run directly by tests and the bench.
    void updatePlaybackUi();
    void synchronizeProgramPosition();
    void updateTotalRemainingTime(qint64 remainingMs);
    void refreshOnAirEndModePresentation();
    void reportPlaybackError(const QString& detail);

    // Timing of the ON AIR item: the timed-still clock while it is active, else the player.
    bool programIsPlaying() const;
    qint64 programDurationMs() const;
    qint64 programPositionMs() const;
    qint64 playbackEnd(qint64 durationMs) const;
    bool onAirIsLive() const;
    // The ON AIR item has reached its end and not started again.
    bool itemEnded() const;

    // Document pages.
    void attemptPowerPointNavigation(PowerPointNavigationCommand command);
    void updatePowerPointNavigationUi();
    void clearPendingPowerPointNavigation();

    // DSK layer.
    void updateDskSelectionAvailability();
    bool cueSelectedPlaylistItemToDsk();
    bool cuePlaylistItemToDsk(const PlaylistItemState& item, bool pendingOn);
    CueRequest dskRequestFor(const PlaylistItemState& item) const;
    const TimedStillPlayoutClock& dskStillClock() const { return dskStillClock_; }

    // Macro requests to the ON AIR side. Outcomes of accepted cue, take and play requests come
    // later with macroRequestFinished.
    bool validateMacroTarget(quint64 itemId, QString* error) const;
    bool requestMacroCue(quint64 requestId, quint64 itemId, QString* error = nullptr);
    bool requestMacroTake(quint64 requestId, quint64 itemId, bool requireReady, bool crossfade,
                          qint64 crossfadeDurationMs, QString* error = nullptr);
    bool requestMacroTransport(quint64 requestId, const QString& operation,
                               QString* error = nullptr);
    bool setMacroPlaybackRate(double rate, QString* error = nullptr);
    void cancelMacroRequests();

    // The owned player, for the owner's tooling and tests.
    DualDeckPlayer* player() const { return player_.get(); }
    ProgramAudioController* audioController() const { return audioController_.get(); }
    BgmPlayoutController* bgmController() const { return bgmController_; }
    const TimedStillPlayoutClock& programStillClock() const { return programStillClock_; }
    int pollIntervalMs() const { return uiTimer_.interval(); }

Q_SIGNALS:
    void programAudioOutputError(const QString& detail);
    void onAirChanged(bool onAir);
    void ftbChanged(bool active);
    void macroRequestFinished(quint64 requestId, bool success, const QString& detail);
    void macroIntervention(const QString& reason);
    void macroReservationFailed(const QString& reason);

public Q_SLOTS:
    void clearOnAir();
    void playOnAir();
    void pauseOnAir();
    void setPlaybackRate(double rate);
    void togglePlayback();
    void toggleFtb();
    void toggleDsk();
    void playDsk();
    void pauseDsk();
    void takeSelectedPlaylistItemOnAir();
    void nextPowerPointSlide();
    void previousPowerPointSlide();

private:
    static constexpr int kProgram = 0;
    static constexpr int kDsk = 1;

    void createBgmController();
    void bindActions();
    void connectCollaborators();
    bool seekRequested(qint64 positionMs);
    void selectionChanged();
    void itemMediaAvailabilityChanged(quint64 itemId, bool offline);
    void itemSettingsChanged(quint64 itemId);
    void mappingChanged(const QString& uvcPath, const QString& audioDeviceId);

    void setFault(const QString& text);
    void clearFault();
    void markCueFailed(quint64 itemId, const QString& detail);
    std::optional<PlaylistItemState> preparedItem() const;
    bool usesAlternatingRepeat() const;
    void handlePlayerEvent(qint64 position, qint64 end, bool& pollEnds);
    void handleOnAirPlaybackError(const QString& detail);
    void applyPendingSeek(qint64 end);
    void updateTimelinePosition(qint64 position);
    // Hands a failed live source to the live-input sessions; false when there are none.
    bool reportLiveSourceFailure(const QString& path, const QString& detail);
    QString liveSourceAudioDeviceId(const QString& path) const;

    // Item fades, the deck crossfade with the row highlight crossover, and FTB.
    void connectFadeAnimations();
    double itemFadeLevel() const;
    void updateItemFadeSound();
    void applyItemFadeLevel();
    void showItemFadeLevel();
    void startItemFadeIn();
    // Shows a fade-in the player began on its own at an armed switch.
    void followItemFadeIn(qint64 durationMs);
    void revealItemAtFullLevel();
    void resetItemFades();
    void finishItemFadeForEnd(bool leaveBlack);
    void revealItemAfterRepeat();
    void pauseItemFades();
    void resumeItemFades();
    void applyOnAirHighlightProgress(double level);
    void finishHighlightCrossfade();
    void startCrossfadeAnimation(qint64 durationMs);
    void maybeStartItemFadeOut(qint64 position, qint64 end);
    qint64 timeLeftMs(qint64 position, qint64 end) const;
    void retimeItemFadeOut();
    void applyFtbCoverage(double coverage);
    void resetFtb();

    // End modes, next items and repeats.
    bool maybePrepareNextItem(PlayoutTarget target, qint64 position, qint64 end);
    std::optional<PlaylistItemState> preparedNextItem(PlayoutTarget target) const;
    void cancelNextTransition(bool reselect, PlayoutTarget target);
    bool takePreparedNextItem();
    bool takePreparedRepeatItem(const PlaylistItemState& item);
    void failNextTransition(const QString& detail);
    void handleOnAirCompletion(qint64 end);
    qint64 repeatCrossfadeDurationMs(qint64 end) const;
    void resetNextTransition(PlayoutTarget target);

    // End-of-item takes armed in the player ahead of the end: the player switches on its own at
    // the end, and the poll then takes the item as it would have.
    // `held`: the take the player holds over a still's pause, as it would be wanted at PLAY.
    std::optional<ArmedTakeRecord> armedTakeWanted(qint64 position, qint64 end,
                                                   bool held = false) const;
    void updateArmedTake(qint64 position, qint64 end);
    // A still's clock runs again: its held end is armed again in the player, and anything else
    // the still's end wants is armed at once rather than at the next poll.
    void armStillEndOnPlay(bool restarted);
    // A playing still's time to its end (microseconds, from now); none for anything else.
    std::optional<qint64> stillRemainingUs() const;
    // A still that repeats begins its next pass at the end of the last one (which the caller has
    // counted), however late the poll saw that end.
    void restartStillPass();
    // End mode STOP: the player takes the program OFF AIR at the item's end on the media clock;
    // the completion step then only does the bookkeeping.
    void updateArmedEndOffAir(qint64 position, qint64 end);
    void disarmArmedTake();
    // An operator action right after the player switched first completes that take.
    void settleArmedTake();
    // Completes a NEXT or GOTO the player switched as it was armed; false when it could not.
    bool completeArmedTake(qint64 end);
    void completeSwitchedTake();
    // How long before the end of the ON AIR item its NEXT or GOTO target takes the standby deck.
    qint64 nextItemLeadMs() const;
    // Plans the next item and the armed take again now, after a change that may alter them,
    // rather than leaving it to the next poll.
    void replanNextItem();
    // The cue of the selected item, when it can be cued.
    std::optional<CueRequest> selectedItemCueRequest() const;
    void yieldStandbyToSelection();
    static DualDeckPlayer::DeckSource deckSourceFor(const CueRequest& request);
    bool armedTakeSwitched() const;

    // DSK layer: control, playback, fades and end of item.
    void connectDskAnimations();
    void updateDskUi();
    void setPendingDskOn(bool pending);
    bool activatePendingDsk();
    void resetDskFadeState();
    void applyDskFadeProgress();
    void updateDskTransportControls();
    void beginDskOff();
    void stopDskTransitions();
    void finishDskOff();
    void failDsk(const QString& detail);
    QString takeDskFailureDetail(const QString& fallback);
    void resetNextDskTransitionState(bool clearPlayerCue);
    bool takePreparedNextDskItem();
    void handleDskCompletion();
    // Passes of the DSK clip that may go on by themselves in the player, and the bookkeeping of
    // those that did.
    int dskPassesToFollow() const;
    void completeDskLoopedPasses(int passes);
    // The DSK item's pass has ended: its end mode, logged.
    std::optional<PlaylistEndMode> finishDskPass();
    // The DSK's NEXT/GOTO hand-over armed in the player for the ON item's end (a clip's, or a
    // timed still's by its clock), and its bookkeeping once the player has made it.
    void updateArmedDskTake();
    // The item the standby DSK deck holds for the next hand-over, while it still holds it.
    std::optional<PlaylistItemState> dskNextCueItem() const;
    // `onAirNs`: how long the item has been shown already (a hand-over armed in the player).
    bool beginDskHandOverItem(const PlaylistItemState& incoming, qint64 onAirNs = 0);
    void completeArmedDskTake();
    // Before an operator's DSK action: a hand-over the player has made and the poll has not yet
    // completed is completed first, so that the action applies to the item on air and takes
    // nothing back from the picture.
    void settleArmedDskTake();
    void maybeStartDskFadeOut(qint64 positionMs, qint64 endMs);
    void startDskFadeIn(const PlaylistItemSettings& settings);
    void startDskCrossfade(qint64 durationMs);
    void setDskAnimationsPaused(bool paused);
    bool maybePrepareNextDskItem(qint64 positionMs, qint64 endMs);
    bool prepareNextDskTransition(qint64 positionMs, qint64 endMs);
    std::optional<PlaylistItemState> dskPreparedItem() const;
    void configureDskStillClock(const PlaylistItemState& item, bool playing, qint64 onAirNs = 0);
    // Writes the running DSK item's fade-out ahead for its end: the end its clock gives (a still),
    // or the one its pipeline plays to (a clip).
    void armDskEnd();
    // What is left of the ON DSK still's time, by its clock (microseconds).
    qint64 dskStillLeftUs() const;
    bool dskShowsItem(quint64 itemId);

    // Macro requests.
    bool claimStandbyForMacro(QString* error);
    void updateMacroRequest();
    void finishMacroRequest(bool success, const QString& detail);
    bool executeMacroTransport(const QString& operation, QString* error);
    void updateMacroTransportRequest();
    void finishMacroTransportRequest(bool success, const QString& detail);
    void interruptMacroReservation(const QString& reason);
    void failMacroReservation(const QString& reason);

    // Collaborators.
    QPointer<QWidget> programWindow_;
    QPointer<ProgramPanel> programPanel_;
    QPointer<PlaylistPanel> playlistPanel_;
    QPointer<PlaylistModel> model_;
    UserInfoCenter* userInfoCenter_ = nullptr;
    UvcAudioMappingStore* uvcAudioMappingStore_ = nullptr;
    UvcSourceSessionManager* uvcSourceSessionManager_ = nullptr;

    PlaylistItemPlayoutStateMachine programPlayout_;
    PlaylistItemPlayoutStateMachine dskPlayout_;
    std::unique_ptr<DualDeckPlayer> player_;
    std::unique_ptr<ProgramAudioController> audioController_;
    BgmPlayoutController* bgmController_ = nullptr;

    QTimer uiTimer_;
    QTimer ftbBlinkTimer_;
    // DSK OFF: the picture's fade runs on the media clock and may end a little after its
    // animation; the DSK is cleared once the output shows none of it (or after a short bound).
    QTimer dskOffSettleTimer_;
    int dskOffSettleTicks_ = 0;
    QTimer documentNavigationTimer_;
    StillClockTick programClockTick_;
    StillClockTick dskClockTick_;
    TimedStillPlayoutClock programStillClock_;
    TimedStillPlayoutClock dskStillClock_;

    QVariantAnimation* ftbAnimation_ = nullptr;
    QVariantAnimation* crossfadeAnimation_ = nullptr;
    QVariantAnimation* itemFadeInAnimation_ = nullptr;
    QVariantAnimation* itemFadeOutAnimation_ = nullptr;
    QVariantAnimation* dskCrossfadeAnimation_ = nullptr;
    QVariantAnimation* dskFadeInAnimation_ = nullptr;
    QVariantAnimation* dskFadeOutAnimation_ = nullptr;

    // Seek hand-over to the poll.
    std::optional<qint64> pendingSeekMs_;
    std::optional<qint64> heldSeekMs_;
    int seekHoldPolls_ = 0;
    // The last position short of the end that the poll read for this item, and when: once the
    // media has ended the position reads as the end, also for a file that was cut short.
    quint64 playedItemId_ = 0;
    qint64 playedPositionMs_ = -1;
    QElapsedTimer playedPositionRead_;

    std::optional<CueRequest> pendingCue_;
    std::optional<CueRequest> standbyCue_;

    std::optional<CueRequest> macroReservation_;
    quint64 macroRequestId_ = 0;
    bool macroRequestPending_ = false;
    bool macroTakeRequested_ = false;
    bool macroTakeCrossfade_ = false;
    qint64 macroTakeCrossfadeMs_ = 0;
    quint64 macroTransportRequestId_ = 0;
    quint64 macroTransportItemId_ = 0;
    bool macroTransportPending_ = false;

    bool cueWaitsForCrossfade_ = false;
    std::array<NextTransitionState, 2> nextTransitions_;
    std::optional<ArmedTakeRecord> armedTake_;
    bool settlingArmedTake_ = false;
    // The operator chose another cue while the ON AIR item plays: it keeps the standby deck
    // until the next item's lead for that case.
    bool standbyClaimedBySelection_ = false;
    // A macro asks for the standby deck: the next item leaves it until the last second.
    bool macroClaimingStandby_ = false;

    std::optional<CueRequest> dskCue_;
    int dskLastStatus_ = 0;
    QString dskDisplayName_;
    bool dskPendingOn_ = false;
    bool dskOffInProgress_ = false;
    bool dskHeld_ = false;
    bool dskMediaEnded_ = false;
    double dskFadeInLevel_ = 1.0;
    double dskFadeOutLevel_ = 1.0;
    bool dskFadeOutRunning_ = false;

    std::optional<quint64> pendingTakeItemId_;

    PowerPointNavigationCommand navigationCommand_ = PowerPointNavigationCommand::Next;
    bool navigationPending_ = false;
    int navigationAttempts_ = 0;

    int lastCueStatus_ = 0;

    double ftbCoverage_ = 0.0;
    double itemFadeInLevel_ = 1.0;
    double itemFadeOutLevel_ = 1.0;
    double crossfadeProgress_ = 1.0;
    double outgoingHighlightLevel_ = 0.0;
    quint64 outgoingHighlightItemId_ = 0;
    bool itemFadeOutRunning_ = false;
    bool ftbActive_ = false;
    bool ftbBlinkPhase_ = false;

    bool autoSelectNextItemAfterOnAir_ = false;
    bool allowSameItemOnAirRetake_ = false;
    bool selectingNextItem_ = false;
    bool shuttingDown_ = false;

    bool playAfterFrameRestore_ = false;
    bool programStillEnded_ = false;
    bool dskStillEnded_ = false;
    // The take's Start Mode "Play" failed: the first play that succeeds brings the item in.
    bool startPlayFailed_ = false;

    double playbackRate_ = 1.0;
};
