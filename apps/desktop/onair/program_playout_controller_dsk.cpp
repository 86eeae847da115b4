// The DSK layer: one playlist item keyed over the ON AIR picture on the player's two DSK decks
// (one ON, one preparing). Sending an item, ON at once or queued until it is ready, OFF with the
// item's fade-out, the poll step that follows the player, the item's transport, fades and end
// modes, and the hand-over to the next DSK item.

#include "onair/program_playout_controller.h"

#include "frame/ui_text.h"
#include "onair/program_panel.h"
#include "onair/program_playout_controller_internal.h"
#include "player/dual_deck_player.h"
#include "playlist/playlist_model.h"
#include "playlist_panel/playlist_item_operations.h"
#include "playlist_panel/playlist_panel.h"

#include <QFileInfo>
#include <QVariantAnimation>

#include <algorithm>
#include <climits>
#include <cmath>

using tavrin::program_playout::countPassesMissed;
using tavrin::program_playout::fadeDurationMs;
using tavrin::program_playout::isTimedStill;
using tavrin::program_playout::run;

namespace {

using DskStatus = DskPlayback::Status;

constexpr qint64 kPrepareAheadMs = 1000;

QString fileNameOf(const QString& path) {
    return QFileInfo(path).fileName();
}

}  // namespace

void ProgramPlayoutController::connectDskAnimations() {
    dskCrossfadeAnimation_->setObjectName(QStringLiteral("dskCrossfadeAnimation"));
    dskFadeInAnimation_->setObjectName(QStringLiteral("dskFadeInAnimation"));
    dskFadeOutAnimation_->setObjectName(QStringLiteral("dskFadeOutAnimation"));
    // The player renders the DSK fades and crossfade; the animations keep their state and time.
    connect(dskCrossfadeAnimation_, &QVariantAnimation::valueChanged, this, [this] {
        if (!player_->dskCrossfadeActive())
            dskCrossfadeAnimation_->stop();
    });
    connect(dskCrossfadeAnimation_, &QVariantAnimation::finished, this, [this] {
        if (player_->dskCrossfadeActive())
            player_->setDskCrossfadeProgress(1.0f);
    });
    connect(dskFadeInAnimation_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) {
                dskFadeInLevel_ = std::clamp(value.toDouble(), 0.0, 1.0);
            });
    connect(dskFadeOutAnimation_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) {
                dskFadeOutLevel_ = std::clamp(value.toDouble(), 0.0, 1.0);
            });
    connect(dskFadeOutAnimation_, &QVariantAnimation::finished, this, [this] {
        if (!dskOffInProgress_)
            return;
        if (player_->dskOpacityOnOutput() <= 0.0) {
            finishDskOff();
            return;
        }
        dskOffSettleTicks_ = 0;
        dskOffSettleTimer_.start();
    });
    // Up to half a second past the animation, in 10 ms steps: a compositor that makes no more
    // pictures must not hold the DSK.
    constexpr int kSettleTickMs = 10;
    constexpr int kSettleTicks = 50;
    dskOffSettleTimer_.setInterval(kSettleTickMs);
    connect(&dskOffSettleTimer_, &QTimer::timeout, this, [this] {
        if (dskOffInProgress_ && player_->dskOpacityOnOutput() > 0.0
            && ++dskOffSettleTicks_ < kSettleTicks)
            return;
        dskOffSettleTimer_.stop();
        if (dskOffInProgress_)
            finishDskOff();
    });
}

// --- small steps ------------------------------------------------------------------------------

ProgramPlayoutController::CueRequest ProgramPlayoutController::dskRequestFor(
    const PlaylistItemState& item) const {
    CueRequest request;
    request.itemId = item.id;
    request.sourcePath = item.filePath;
    request.sourceType = PlaylistSourceType::File;
    request.rate = 1.0;
    // A timed still runs on the DSK clock, not on the media.
    if (isTimedStill(item)) {
        request.startMs = 0;
    } else {
        request.startMs = item.settings.inPointMs;
        request.endMs = item.settings.outPointMs;
    }
    return request;
}

std::optional<PlaylistItemState> ProgramPlayoutController::dskPreparedItem() const {
    const PlaylistItemPlayoutStateMachine::PreparedMedia* prepared = dskPlayout_.preparedMedia();
    if (!prepared || !model_)
        return std::nullopt;
    return model_->itemState(prepared->itemId);
}

void ProgramPlayoutController::configureDskStillClock(const PlaylistItemState& item, bool playing,
                                                      qint64 onAirNs) {
    dskStillClock_.configure(item.settings.inPointMs,
                             isTimedStill(item) ? item.settings.outPointMs : std::nullopt, playing);
    dskClockTick_.restart(playing ? std::max<qint64>(onAirNs, 0) : 0);
    dskStillEnded_ = false;
}

qint64 ProgramPlayoutController::dskStillLeftUs() const {
    // The time since the clock's last step counts already.
    const qint64 leftUs = (dskStillClock_.durationMs() - dskStillClock_.positionMs()) * 1000
                          - dskClockTick_.pendingNs() / 1000;
    return std::max<qint64>(leftUs, 0);
}

void ProgramPlayoutController::armDskEnd() {
    player_->setDskLoopingPasses(dskStillClock_.active() ? 0 : dskPassesToFollow());
    const std::optional<PlaylistItemState> item = dskPreparedItem();
    // A clip that stops without a fade-out shows its IN frame from its end on: its own stream
    // goes on to that frame, and the completion only holds it there.
    player_->setDskStopsAtIn(item && !dskStillClock_.active() && !item->settings.fadeOutEnabled
                             && dskPlayout_.endModeForCurrentIteration() == PlaylistEndMode::Stop);
    if (dskHeld_ || dskOffInProgress_)
        return;
    if (!item)
        return;
    // The operator may switch the fade-out on or off while the item runs.
    const PlaylistItemSettings& settings = item->settings;
    const int fadeOutMs = settings.fadeOutEnabled ? fadeDurationMs(settings.fadeOutDurationMs) : 0;
    const int fadeInMs = settings.fadeInEnabled ? fadeDurationMs(settings.fadeInDurationMs) : 0;
    if (!dskStillClock_.active()) {
        // A video file's end is read from its own pipeline once it plays steadily, and so are
        // its passes.
        const qint64 following = fadeInMs > 0 || fadeOutMs > 0 ? dskPassesToFollow() : 0;
        player_->scheduleDskClipEnd(fadeOutMs, following > 0);
        player_->scheduleDskClipPasses(fadeInMs, fadeOutMs, following);
        return;
    }
    if (!dskStillClock_.playing())
        return;
    player_->scheduleDskStillEnd(dskStillLeftUs(), fadeOutMs);
    player_->scheduleDskStillPasses(dskStillLeftUs(), dskStillClock_.lengthMs(), fadeInMs,
                                    fadeOutMs, dskPassesToFollow());
}

void ProgramPlayoutController::setPendingDskOn(bool pending) {
    dskPendingOn_ = pending;
    if (programPanel_)
        programPanel_->setDskPendingOn(pending);
}

void ProgramPlayoutController::resetDskFadeState() {
    dskFadeInAnimation_->stop();
    dskFadeOutAnimation_->stop();
    dskOffSettleTimer_.stop();
    dskFadeInLevel_ = 1.0;
    dskFadeOutLevel_ = 1.0;
    dskFadeOutRunning_ = false;
}

void ProgramPlayoutController::applyDskFadeProgress() {
    if (player_->dskStatus() != DskStatus::OnAir)
        return;
    player_->setDskVideoOpacity(float(std::clamp(dskFadeInLevel_ * dskFadeOutLevel_, 0.0, 1.0)));
}

void ProgramPlayoutController::updateDskTransportControls() {
    if (!programPanel_)
        return;
    const bool playing =
        dskStillClock_.active() ? dskStillClock_.playing() : player_->dskIsPlaying();
    programPanel_->setDskPlaybackState(playing && !dskHeld_, !dskOffInProgress_);
}

QString ProgramPlayoutController::takeDskFailureDetail(const QString& fallback) {
    QString text;
    const PlayerEvent event = player_->takeDskEvent(text);
    if ((event == PlayerEvent::Error || event == PlayerEvent::OnAirError) && !text.isEmpty())
        return text;
    text = player_->dskErrorDetail();
    return text.isEmpty() ? fallback : text;
}

void ProgramPlayoutController::resetNextDskTransitionState(bool clearPlayerCue) {
    if (clearPlayerCue && dskCue_)
        player_->clearDskCue();
    dskCue_.reset();
    resetNextTransition(PlayoutTarget::Dsk);
}

// --- selection and sending --------------------------------------------------------------------

void ProgramPlayoutController::updateDskSelectionAvailability() {
    if (!programPanel_ || !playlistPanel_)
        return;
    bool available = false;
    const std::optional<PlaylistItemState> item = playlistPanel_->selectedItemState();
    if (item && model_) {
        if (model_->playlistMode(item->playlistNumber) == PlaylistMode::Bgm)
            available = false;
        else if (model_->itemConversionInProgress(item->id))
            // Sending it is refused by the item-action check, which tells the operator why.
            available = true;
        else
            available = item->sourceType == PlaylistSourceType::File && !item->filePath.isEmpty()
                        && !model_->itemMediaOffline(item->id);
    }
    programPanel_->setDskSelectionAvailable(available);
}

bool ProgramPlayoutController::cueSelectedPlaylistItemToDsk() {
    settleArmedDskTake();
    const std::optional<PlaylistItemState> item =
        playlistPanel_ ? playlistPanel_->selectedItemState() : std::nullopt;
    if (!item || item->id == 0) {
        showWarning(QStringLiteral("Select a valid playlist item to send to DSK."));
        return false;
    }
    if (!playlistPanel_->allowItemAction(item->id, PlaylistItemAction::Dsk))
        return false;
    return cuePlaylistItemToDsk(*item, true);
}

bool ProgramPlayoutController::cuePlaylistItemToDsk(const PlaylistItemState& item, bool pendingOn) {
    if (!programPanel_ || !model_)
        return false;
    const auto refuse = [this](const QString& text) {
        setPendingDskOn(false);
        showWarning(text);
        updateDskSelectionAvailability();
        return false;
    };
    if (model_->playlistMode(item.playlistNumber) == PlaylistMode::Bgm)
        return refuse(tavrin::uiText("program.warning.bgm_mode_dsk"));
    if (item.sourceType != PlaylistSourceType::File || item.filePath.isEmpty()
        || model_->itemMediaOffline(item.id))
        return refuse(QStringLiteral("Select a valid playlist item to send to DSK."));

    const CueRequest request = dskRequestFor(item);
    setPendingDskOn(pendingOn);
    // While an item is ON the panel keeps showing it.
    if (player_->dskStatus() != DskStatus::OnAir) {
        dskDisplayName_ = fileNameOf(item.filePath);
        programPanel_->setDskOn(false);
        programPanel_->setDskCueState(ProgramPanel::DskCueState::Preparing, dskDisplayName_, {});
    }
    const PlaylistItemSettings& s = item.settings;
    if (player_->cueDsk(item.filePath, s.inPointMs, s.outPointMs.value_or(-1))) {
        dskCue_ = request;
        dskLastStatus_ = int(player_->dskStatus());
        return true;
    }
    dskCue_.reset();
    setPendingDskOn(false);
    // The error stays shown on later polls until an item is sent again.
    if (player_->dskStatus() != DskStatus::OnAir)
        dskLastStatus_ = 4;
    const QString detail = takeDskFailureDetail(QStringLiteral("Could not prepare the DSK item."));
    programPanel_->setDskCueState(ProgramPanel::DskCueState::Error, dskDisplayName_, detail);
    showWarning(detail);
    return false;
}

// --- ON and OFF -------------------------------------------------------------------------------

void ProgramPlayoutController::toggleDsk() {
    if (!programPanel_)
        return;
    settleArmedDskTake();
    if (dskOffInProgress_) {
        // The button stays lit until the fade-out ends.
        programPanel_->setDskOn(true);
        return;
    }
    if (player_->dskStatus() == DskStatus::OnAir) {
        beginDskOff();
        return;
    }
    const DskStatus standby = player_->dskCueStatus();
    if (dskPendingOn_ && (standby == DskStatus::Preparing || standby == DskStatus::Ready)) {
        finishDskOff();
        return;
    }
    const std::optional<PlaylistItemState> selected =
        playlistPanel_ ? playlistPanel_->selectedItemState() : std::nullopt;
    if (selected && dskCue_ && standby == DskStatus::Ready
        && dskRequestFor(*selected) == *dskCue_) {
        setPendingDskOn(true);
        activatePendingDsk();
        return;
    }
    cueSelectedPlaylistItemToDsk();
}

bool ProgramPlayoutController::activatePendingDsk() {
    if (!dskPendingOn_ || !dskCue_ || !programPanel_ || !model_)
        return false;
    const std::optional<PlaylistItemState> item = model_->itemState(dskCue_->itemId);
    if (!item) {
        finishDskOff();
        return false;
    }
    // An item edited since it was sent is prepared again, still with ON queued.
    if (dskRequestFor(*item) != *dskCue_)
        return cuePlaylistItemToDsk(*item, true);
    std::optional<PlaylistStartMode> startMode;
    if (dskPlayout_.prepare(item->id))
        startMode = dskPlayout_.start();
    if (!startMode) {
        finishDskOff();
        return false;
    }
    const bool play = *startMode == PlaylistStartMode::Play;
    const PlaylistItemSettings& settings = item->settings;
    configureDskStillClock(*item, play);
    const QString name = fileNameOf(item->filePath);
    if (!player_->takeDskCue(play, false, settings.fadeInEnabled ? 0.0f : 1.0f)) {
        dskStillClock_.reset();
        dskStillEnded_ = false;
        dskPlayout_.fail();
        const QString detail = takeDskFailureDetail(QStringLiteral("Could not display DSK."));
        programPanel_->setDskOn(false);
        programPanel_->setDskCueState(ProgramPanel::DskCueState::Error, name, detail);
        showWarning(detail);
        return false;
    }
    dskCue_.reset();
    setPendingDskOn(false);
    dskHeld_ = false;
    dskMediaEnded_ = false;
    model_->setDskItemId(item->id);
    dskDisplayName_ = name;
    resetDskFadeState();
    dskFadeInLevel_ = settings.fadeInEnabled ? 0.0 : 1.0;
    applyDskFadeProgress();
    startDskFadeIn(settings);
    programPanel_->setDskCueState(ProgramPanel::DskCueState::Ready, dskDisplayName_, {});
    programPanel_->setDskOn(true);
    dskLastStatus_ = 3;
    updateDskTransportControls();
    return true;
}

void ProgramPlayoutController::beginDskOff() {
    resetNextDskTransitionState(true);
    setPendingDskOn(false);
    dskOffInProgress_ = true;
    updateDskTransportControls();
    dskCrossfadeAnimation_->stop();
    if (player_->dskCrossfadeActive())
        player_->setDskCrossfadeProgress(1.0f);
    if (programPanel_)
        programPanel_->setDskOn(true);
    const std::optional<PlaylistItemState> item = dskPreparedItem();
    // From the opacity the output has reached, however far the animations have got.
    const double opacity = std::clamp(player_->dskOpacity(), 0.0, 1.0);
    if (!item || !item->settings.fadeOutEnabled || opacity <= 0.0) {
        finishDskOff();
        return;
    }
    dskFadeInAnimation_->stop();
    dskFadeOutAnimation_->stop();
    dskFadeInLevel_ = 1.0;
    dskFadeOutLevel_ = opacity;
    dskFadeOutRunning_ = true;
    const int durationMs = fadeDurationMs(item->settings.fadeOutDurationMs);
    // OFF replaces a still's end written ahead, from the opacity shown.
    player_->dropDskStillEnd();
    player_->startDskOpacityFade(DualDeckPlayer::kFromCurrent, 0.0, durationMs);
    run(dskFadeOutAnimation_, opacity, 0.0, durationMs);
}

// Drops every pending DSK change and stops its fades and crossfade at full level.
void ProgramPlayoutController::stopDskTransitions() {
    dskPendingOn_ = false;
    dskOffInProgress_ = false;
    dskHeld_ = false;
    dskMediaEnded_ = false;
    setPendingDskOn(false);
    dskCrossfadeAnimation_->stop();
    dskFadeInAnimation_->stop();
    dskFadeOutAnimation_->stop();
    dskFadeInLevel_ = 1.0;
    dskFadeOutLevel_ = 1.0;
    dskFadeOutRunning_ = false;
}

void ProgramPlayoutController::finishDskOff() {
    stopDskTransitions();
    if (!player_->clearDsk()) {
        const QString detail = takeDskFailureDetail(QStringLiteral("Could not turn DSK off."));
        if (programPanel_)
            programPanel_->setDskCueState(ProgramPanel::DskCueState::Error, dskDisplayName_,
                                          detail);
        showWarning(detail);
        return;
    }
    dskStillClock_.reset();
    dskStillEnded_ = false;
    dskPlayout_.reset();
    dskCue_.reset();
    resetNextTransition(PlayoutTarget::Dsk);
    if (model_)
        model_->clearDskItem();
    dskDisplayName_.clear();
    dskLastStatus_ = 0;
    if (programPanel_) {
        programPanel_->setDskOn(false);
        programPanel_->setDskCueState(ProgramPanel::DskCueState::Idle, {}, {});
    }
}

void ProgramPlayoutController::failDsk(const QString& detail) {
    stopDskTransitions();
    resetNextDskTransitionState(true);
    player_->clearDsk();
    dskStillClock_.reset();
    dskStillEnded_ = false;
    dskPlayout_.fail();
    if (model_)
        model_->clearDskItem();
    dskLastStatus_ = 4;
    // The name stays, so that the error names the item.
    if (programPanel_) {
        programPanel_->setDskOn(false);
        programPanel_->setDskCueState(ProgramPanel::DskCueState::Error, dskDisplayName_, detail);
    }
    showWarning(detail);
}

// --- the poll step ----------------------------------------------------------------------------

void ProgramPlayoutController::updateDskUi() {
    if (!programPanel_)
        return;
    QString text;
    const PlayerEvent event = player_->takeDskEvent(text);
    if (event == PlayerEvent::EndOfStream) {
        // A timed still ends by its clock only.
        if (!dskStillClock_.active())
            dskMediaEnded_ = true;
    } else if (event == PlayerEvent::OnAirError) {
        if (player_->dskMediaOffline() && model_ && model_->dskItemId() != 0)
            model_->setFileMediaOffline(model_->dskItemId());
        failDsk(text.isEmpty() ? player_->dskErrorDetail() : text);
        return;
    } else if (event == PlayerEvent::Error) {
        if (text.isEmpty())
            text = player_->dskErrorDetail();
        if (dskCue_ && player_->dskCueMediaOffline() && model_)
            model_->setFileMediaOffline(dskCue_->itemId);
        if (player_->dskStatus() == DskStatus::OnAir) {
            // The ON item stays; only its next transition is dropped.
            resetNextDskTransitionState(true);
            showWarning(text);
        } else {
            setPendingDskOn(false);
            programPanel_->setDskOn(false);
            programPanel_->setDskCueState(ProgramPanel::DskCueState::Error, dskDisplayName_, text);
            showWarning(text);
        }
    }

    const DskStatus status = player_->dskStatus();
    if (status == DskStatus::Failed && dskPlayout_.preparedMedia()
        && dskPlayout_.phase() != PlaylistItemPlayoutStateMachine::Phase::Failed) {
        failDsk(takeDskFailureDetail(QStringLiteral("DSK playback failed.")));
        return;
    }
    if (status == DskStatus::OnAir) {
        if (dskOffInProgress_ || dskHeld_) {
            updateDskTransportControls();
            return;
        }
        const bool clock = dskStillClock_.active();
        const qint64 position = clock ? dskStillClock_.positionMs() : player_->dskPositionMs();
        qint64 end = clock ? dskStillClock_.durationMs() : player_->dskDurationMs();
        if (const PlaylistItemPlayoutStateMachine::PreparedMedia* prepared =
                dskPlayout_.preparedMedia();
            prepared && prepared->outPointMs)
            end = *prepared->outPointMs;
        // The hand-over armed for the clip's end is made in the player: this completes it.
        if (player_->dskArmedTakeSwitched()) {
            dskMediaEnded_ = false;
            dskStillEnded_ = false;
            completeArmedDskTake();
            return;
        }
        if (const int loops = player_->takeDskLoops(); loops > 0)
            completeDskLoopedPasses(loops);
        armDskEnd();
        maybeStartDskFadeOut(position, end);
        maybePrepareNextDskItem(position, end);
        updateArmedDskTake();
        // The clip's last frame has reached the output, or the still's clock its end, but the
        // armed hand-over is due when that frame or that moment ends.
        if ((dskMediaEnded_ || dskStillEnded_) && player_->dskTakeArmed()) {
            updateDskTransportControls();
            return;
        }
        if (dskStillEnded_ || dskMediaEnded_) {
            dskStillEnded_ = false;
            dskMediaEnded_ = false;
            handleDskCompletion();
            return;
        }
        if (player_->dskCueStatus() == DskStatus::Ready && nextTransitions_[kDsk].takeWhenReady)
            takePreparedNextDskItem();
        if (!programPanel_)
            return;
        programPanel_->setDskOn(true);
        updateDskTransportControls();
        programPanel_->setDskCueState(ProgramPanel::DskCueState::Ready, dskDisplayName_, {});
        dskLastStatus_ = 3;
        return;
    }
    switch (player_->dskCueStatus()) {
        case DskStatus::Ready:
            if (dskPendingOn_) {
                activatePendingDsk();
            } else {
                dskLastStatus_ = 2;
                programPanel_->setDskOn(false);
                programPanel_->setDskCueState(ProgramPanel::DskCueState::Ready, dskDisplayName_,
                                              {});
            }
            break;
        case DskStatus::Preparing:
            dskLastStatus_ = 1;
            programPanel_->setDskOn(false);
            programPanel_->setDskCueState(ProgramPanel::DskCueState::Preparing, dskDisplayName_,
                                          {});
            break;
        case DskStatus::Failed:
            dskLastStatus_ = 4;
            setPendingDskOn(false);
            programPanel_->setDskOn(false);
            programPanel_->setDskCueState(ProgramPanel::DskCueState::Error, dskDisplayName_,
                                          player_->dskErrorDetail());
            break;
        case DskStatus::Idle:
            // An error stays shown until an item is sent again.
            if (dskLastStatus_ != 4) {
                dskLastStatus_ = 0;
                programPanel_->setDskOn(false);
                if (!dskPendingOn_)
                    programPanel_->setDskCueState(ProgramPanel::DskCueState::Idle, {}, {});
            }
            break;
        case DskStatus::OnAir:
            dskLastStatus_ = 3;
            break;
    }
}

// --- transport --------------------------------------------------------------------------------

void ProgramPlayoutController::playDsk() {
    if (!programPanel_ || !model_ || dskOffInProgress_)
        return;
    const quint64 itemId = model_->dskItemId();
    player_->processBusMessages();
    updateDskUi();
    if (!model_ || player_->dskStatus() != DskStatus::OnAir || model_->dskItemId() != itemId)
        return;
    if (nextTransitions_[kDsk].takeWhenReady) {
        // Ended, waiting for its next item: play only lets the hand-over go on.
        dskHeld_ = false;
        setDskAnimationsPaused(false);
        updateDskUi();
        return;
    }
    const std::optional<PlaylistItemState> item = dskPreparedItem();
    const bool clock = dskStillClock_.active();
    bool played = true;
    if (dskPlayout_.phase() == PlaylistItemPlayoutStateMachine::Phase::Ended || dskMediaEnded_
        || dskStillEnded_
        || (clock && dskStillClock_.positionMs() >= dskStillClock_.durationMs())) {
        played = player_->restartDskFromIn(true);
        if (played) {
            dskHeld_ = false;
            if (clock) {
                dskStillClock_.restart(true);
                dskClockTick_.restart();
            }
            dskMediaEnded_ = false;
            dskStillEnded_ = false;
            resetNextDskTransitionState(true);
            resetDskFadeState();
            if (item)
                startDskFadeIn(item->settings);
            else
                applyDskFadeProgress();
        }
    } else if (!dskHeld_ && (clock ? dskStillClock_.playing() : player_->dskIsPlaying())) {
        return;
    } else {
        played = player_->playDsk();
        if (played) {
            dskHeld_ = false;
            if (clock) {
                dskStillClock_.play();
                dskClockTick_.restart();
            }
        }
    }
    if (!played) {
        failDsk(takeDskFailureDetail(QStringLiteral("Could not play the DSK media.")));
        return;
    }
    dskPlayout_.markActive();
    setDskAnimationsPaused(false);
    armDskEnd();
    updateArmedDskTake();
    updateDskTransportControls();
}

void ProgramPlayoutController::pauseDsk() {
    settleArmedDskTake();
    if (!programPanel_ || dskOffInProgress_ || player_->dskStatus() != DskStatus::OnAir
        || !dskPlayout_.preparedMedia())
        return;
    if (!player_->pauseDsk()) {
        failDsk(takeDskFailureDetail(QStringLiteral("Could not pause the DSK media.")));
        return;
    }
    dskHeld_ = true;
    if (dskStillClock_.active()) {
        // Book the time since the last poll first, so that the pause costs nothing.
        const qint64 elapsed = dskClockTick_.takeMs();
        if (dskStillClock_.advance(elapsed))
            dskStillEnded_ = true;
        dskStillClock_.pause();
    }
    setDskAnimationsPaused(true);
    updateDskTransportControls();
}

// The output holds where it is while paused and continues from there over the time left.
void ProgramPlayoutController::setDskAnimationsPaused(bool paused) {
    bool changed = false;
    for (QVariantAnimation* animation :
         {dskFadeInAnimation_, dskFadeOutAnimation_, dskCrossfadeAnimation_}) {
        if (paused && animation->state() == QAbstractAnimation::Running) {
            animation->pause();
            changed = true;
        } else if (!paused && animation->state() == QAbstractAnimation::Paused) {
            animation->resume();
            changed = true;
        }
    }
    if (paused) {
        // An end written ahead holds with the item, begun or not.
        if (changed || dskStillClock_.active() || player_->dskEndWritten())
            player_->holdDskFades();
        return;
    }
    if (!changed)
        return;
    // Each over what the output's fade had left when held (the window's animations may lag it).
    const int fadeLeftMs = int(std::max<qint64>(1, player_->heldDskFadeLeftMs()));
    if (dskCrossfadeAnimation_->state() == QAbstractAnimation::Running)
        player_->runDskCrossfade(int(std::max<qint64>(1, player_->heldDskCrossfadeLeftMs())));
    if (dskStillClock_.active() || player_->dskEndWritten()) {
        // Its fade-out is written again for the end with the clock, or once the clip plays on
        // (armDskEnd).
        if (dskFadeInAnimation_->state() == QAbstractAnimation::Running)
            player_->startDskOpacityFade(DualDeckPlayer::kFromCurrent, 1.0, fadeLeftMs);
        return;
    }
    if (dskFadeOutAnimation_->state() == QAbstractAnimation::Running)
        player_->startDskOpacityFade(DualDeckPlayer::kFromCurrent, 0.0, fadeLeftMs);
    else if (dskFadeInAnimation_->state() == QAbstractAnimation::Running)
        player_->startDskOpacityFade(DualDeckPlayer::kFromCurrent, dskFadeOutLevel_, fadeLeftMs);
}

// --- fades ------------------------------------------------------------------------------------

// A pass begins: its fade-in, and a still's fade-out written ahead for the end of its clock.
void ProgramPlayoutController::startDskFadeIn(const PlaylistItemSettings& settings) {
    dskFadeInAnimation_->stop();
    dskFadeOutAnimation_->stop();
    dskFadeOutLevel_ = 1.0;
    dskFadeOutRunning_ = false;
    if (const std::optional<qint64> intoNs = player_->dskPassElapsedNs()) {
        // A pass written ahead is on the output already, from its start: this only shows it.
        const int durationMs =
            settings.fadeInEnabled ? fadeDurationMs(settings.fadeInDurationMs) : 0;
        dskFadeInLevel_ =
            durationMs > 0 ? std::min(1.0, double(*intoNs) / (double(durationMs) * 1e6)) : 1.0;
        if (dskFadeInLevel_ < 1.0)
            run(dskFadeInAnimation_, dskFadeInLevel_, 1.0,
                std::max(1, int(std::llround(double(durationMs) * (1.0 - dskFadeInLevel_)))));
        armDskEnd();
        return;
    }
    player_->dropDskStillEnd();
    if (!settings.fadeInEnabled) {
        dskFadeInLevel_ = 1.0;
        applyDskFadeProgress();
    } else {
        dskFadeInLevel_ = 0.0;
        const int durationMs = fadeDurationMs(settings.fadeInDurationMs);
        player_->startDskOpacityFade(0.0, 1.0, durationMs);
        run(dskFadeInAnimation_, 0.0, 1.0, durationMs);
    }
    armDskEnd();
}

void ProgramPlayoutController::maybeStartDskFadeOut(qint64 positionMs, qint64 endMs) {
    if (dskOffInProgress_ || dskHeld_ || dskFadeOutRunning_)
        return;
    const bool clock = dskStillClock_.active();
    if (!clock && !player_->dskIsPlaying())
        return;
    if (endMs < positionMs || positionMs < 0)
        return;
    if (clock && !dskStillClock_.playing() && !dskStillEnded_)
        return;
    const std::optional<PlaylistItemState> item = dskPreparedItem();
    if (!item || !item->settings.fadeOutEnabled)
        return;
    const qint64 remaining = endMs - positionMs;
    if (remaining > fadeDurationMs(item->settings.fadeOutDurationMs))
        return;
    dskFadeOutRunning_ = true;
    const int durationMs = int(std::max<qint64>(1, remaining));
    // A fade-out written ahead for the end (a still's clock, a clip's pipeline) is on the output
    // already: this only shows it.
    if (!clock && !player_->dskEndWritten())
        player_->startDskOpacityFade(DualDeckPlayer::kFromCurrent, 0.0, durationMs);
    run(dskFadeOutAnimation_, dskFadeOutLevel_, 0.0, durationMs);
}

void ProgramPlayoutController::startDskCrossfade(qint64 durationMs) {
    if (!player_->dskCrossfadeActive())
        return;
    const int duration = fadeDurationMs(durationMs);
    player_->runDskCrossfade(duration);
    run(dskCrossfadeAnimation_, 0.0, 1.0, duration);
}

// --- end of item and hand-over ----------------------------------------------------------------

void ProgramPlayoutController::handleDskCompletion() {
    if (!programPanel_ || !model_ || dskHeld_ || dskOffInProgress_)
        return;
    std::optional<PlaylistEndMode> mode = finishDskPass();
    // A still's passes ran on without the window: those that ended while it was away are
    // counted, and the clock goes on from where the passes are.
    const qint64 overshootMs =
        countPassesMissed(dskStillClock_, dskPlayout_, [&] { mode = finishDskPass(); });
    const std::optional<PlaylistItemState> item = dskPreparedItem();
    if (!mode || !item)
        return;
    // An item that fades out stays invisible after its end.
    const bool fadeOut = item->settings.fadeOutEnabled;
    dskFadeInAnimation_->stop();
    dskFadeOutAnimation_->stop();
    dskFadeInLevel_ = 1.0;
    dskFadeOutLevel_ = fadeOut ? 0.0 : 1.0;
    dskFadeOutRunning_ = fadeOut;
    applyDskFadeProgress();

    const bool clock = dskStillClock_.active();
    bool done = true;
    QString failure;
    switch (*mode) {
        case PlaylistEndMode::Stop:
            done = player_->restartDskFromIn(false);
            if (done && clock)
                dskStillClock_.stopAtStart();
            failure = QStringLiteral("Could not execute DSK End Mode \"Stop\".");
            break;
        case PlaylistEndMode::Pause:
            done = player_->pauseDskAtEnd();
            if (done && clock)
                dskStillClock_.holdAtEnd();
            failure = QStringLiteral("Could not execute DSK End Mode \"Pause\".");
            break;
        case PlaylistEndMode::Repeat:
            done = player_->restartDskFromIn(true);
            if (done) {
                if (clock) {
                    // The next pass began at the end, however late this is: on the output, the
                    // passes written ahead run on from there.
                    dskStillClock_.restart(true);
                    dskClockTick_.restart(overshootMs * 1'000'000);
                }
                resetDskFadeState();
                startDskFadeIn(item->settings);
            }
            failure = QStringLiteral("Could not execute DSK End Mode \"Repeat\".");
            break;
        case PlaylistEndMode::Next:
        case PlaylistEndMode::Goto: {
            NextTransitionState& next = nextTransitions_[kDsk];
            next.endMode = mode;
            next.takeWhenReady = true;
            const qint64 end = clock ? dskStillClock_.durationMs() : player_->dskPositionMs();
            maybePrepareNextDskItem(end, end);
            if (takePreparedNextDskItem())
                return;
            const bool isGoto = *mode == PlaylistEndMode::Goto;
            done = player_->pauseDskAtEnd();
            failure = isGoto ? QStringLiteral("Could not execute DSK End Mode \"GOTO\".")
                             : QStringLiteral("Could not execute DSK End Mode \"Next\".");
            // With a target the poll takes it as soon as its preparation is ready.
            if (done && !nextTransitions_[kDsk].targetItemId)
                showWarning(
                    isGoto ? QStringLiteral("No eligible DSK GOTO destination is selected or "
                                            "available.")
                           : QStringLiteral("No eligible next DSK playlist item is available."));
            break;
        }
    }
    if (!done) {
        failDsk(takeDskFailureDetail(failure));
        return;
    }
    if (programPanel_)
        programPanel_->setDskOn(true);
    updateDskTransportControls();
}

// How many passes of the DSK item follow the one playing without the window, however late it is.
// A clip that repeats goes on into its next pass in the player, straight from the last one's end;
// the fades of its passes, and of a still's, are written ahead. A still without fades changes
// nothing on the output at a pass.
int ProgramPlayoutController::dskPassesToFollow() const {
    if (dskHeld_ || dskOffInProgress_
        || dskPlayout_.endModeForCurrentIteration() != PlaylistEndMode::Repeat)
        return 0;
    const std::optional<PlaylistItemState> item = dskPreparedItem();
    if (!item)
        return 0;
    const bool fades = item->settings.fadeInEnabled || item->settings.fadeOutEnabled;
    if (dskStillClock_.active() && !fades)
        return 0;
    if (item->settings.repeatCount == 0)
        return INT_MAX;
    return std::max(0, item->settings.repeatCount - dskPlayout_.currentPlayCount());
}

void ProgramPlayoutController::completeDskLoopedPasses(int passes) {
    for (int pass = 0; pass < passes; ++pass) {
        // A pass the player went on with after the repeats were changed ends by its end mode.
        if (!model_ || dskPlayout_.endModeForCurrentIteration() != PlaylistEndMode::Repeat)
            return;
        finishDskPass();
    }
    // The pass the output is in fades in and out as its passes were written: shown from here.
    const std::optional<PlaylistItemState> item = dskPreparedItem();
    if (item && (item->settings.fadeInEnabled || item->settings.fadeOutEnabled)) {
        resetDskFadeState();
        startDskFadeIn(item->settings);
    }
}

std::optional<PlaylistEndMode> ProgramPlayoutController::finishDskPass() {
    const std::optional<PlaylistEndMode> mode = dskPlayout_.finish();
    qInfo().noquote() << QStringLiteral("AUTO DSK completion item=%1 endMode=%2")
                             .arg(model_->dskItemId())
                             .arg(mode ? int(*mode) : -1);
    return mode;
}

// The item a hand-over brought ON starts its playout; false when it could not.
bool ProgramPlayoutController::beginDskHandOverItem(const PlaylistItemState& incoming,
                                                    qint64 onAirNs) {
    std::optional<PlaylistStartMode> startMode;
    if (dskPlayout_.prepare(incoming.id))
        startMode = dskPlayout_.start();
    if (!startMode) {
        dskPlayout_.fail();
        return false;
    }
    configureDskStillClock(incoming, *startMode == PlaylistStartMode::Play, onAirNs);
    model_->setDskItemId(incoming.id);
    dskMediaEnded_ = false;
    dskDisplayName_ = fileNameOf(incoming.filePath);
    dskCue_.reset();
    resetNextDskTransitionState(false);
    resetDskFadeState();
    return true;
}

std::optional<PlaylistItemState> ProgramPlayoutController::dskNextCueItem() const {
    const NextTransitionState& next = nextTransitions_[kDsk];
    if (!model_ || !next.targetItemId || !next.cue || dskCue_ != next.cue)
        return std::nullopt;
    std::optional<PlaylistItemState> item = model_->itemState(*next.targetItemId);
    if (!item || dskRequestFor(*item) != *dskCue_)
        return std::nullopt;
    return item;
}

void ProgramPlayoutController::updateArmedDskTake() {
    // The poll read the clip's last frame or the still's clock at its end just before the armed
    // moment: what is armed is made then. An end read long before it is the poll's to make.
    constexpr qint64 kEndReadEarlyNs = 100'000'000;
    if (dskMediaEnded_ || dskStillEnded_) {
        if (const std::optional<qint64> inNs = player_->dskArmedTakeInNs();
            inNs && *inNs <= kEndReadEarlyNs)
            return;
    }
    const NextTransitionState& next = nextTransitions_[kDsk];
    const std::optional<PlaylistEndMode> mode = dskPlayout_.endModeForCurrentIteration();
    const bool clock = dskStillClock_.active();
    const bool wanted =
        !dskHeld_ && !dskOffInProgress_ && !dskMediaEnded_ && !dskStillEnded_ && !next.takeWhenReady
        && next.decided && next.targetItemId && dskCue_ && model_
        && (mode == PlaylistEndMode::Next || mode == PlaylistEndMode::Goto) && next.endMode == mode
        && (clock ? dskStillClock_.playing() : player_->dskIsPlaying())
        && player_->dskCueStatus() == DskStatus::Ready;
    const std::optional<PlaylistItemState> incoming = wanted ? dskNextCueItem() : std::nullopt;
    const std::optional<PlaylistItemState> current = dskPreparedItem();
    if (!incoming || !current) {
        player_->disarmDskTake();
        return;
    }
    const PlaylistItemSettings& leaving = current->settings;
    const PlaylistItemSettings& arriving = incoming->settings;
    // A still ends by its clock, the time since the clock's last step counted already. Until a
    // clip plays steadily its end is not known yet: what is armed stands meanwhile.
    const qint64 stillEndsInUs = clock ? dskStillLeftUs() : -1;
    player_->armDskTakeAtEnd(
        arriving.startMode == PlaylistStartMode::Play,
        leaving.endCrossfadeEnabled ? fadeDurationMs(leaving.endCrossfadeDurationMs) : 0,
        arriving.fadeInEnabled ? fadeDurationMs(arriving.fadeInDurationMs) : 0, stillEndsInUs);
}

void ProgramPlayoutController::settleArmedDskTake() {
    if (!programPanel_ || player_->dskStatus() != DskStatus::OnAir
        || !player_->dskArmedTakeSwitched())
        return;
    player_->processBusMessages();
    updateDskUi();
}

void ProgramPlayoutController::completeArmedDskTake() {
    const std::optional<PlaylistItemState> incoming = dskNextCueItem();
    const std::optional<PlaylistItemState> current = dskPreparedItem();
    if (!incoming || !current || !model_) {
        // What was armed is no longer the hand-over to make: the clip's end goes as the poll sees
        // it.
        player_->disarmDskTake();
        return;
    }
    const std::optional<PlaylistEndMode> mode = dskPlayout_.finish();
    qInfo().noquote() << QStringLiteral("AUTO DSK completion item=%1 endMode=%2")
                             .arg(model_->dskItemId())
                             .arg(mode ? int(*mode) : -1);
    const bool crossfade = current->settings.endCrossfadeEnabled;
    qInfo().noquote() << QStringLiteral("AUTO DSK transition target=%1 crossfade=%2")
                             .arg(incoming->id)
                             .arg(crossfade ? QStringLiteral("true") : QStringLiteral("false"));
    // A still brought in has been shown since the armed moment: its clock counts from there.
    const qint64 onAirNs = -player_->dskArmedTakeInNs().value_or(0);
    if (!player_->completeDskArmedTake()) {
        failDsk(takeDskFailureDetail(QStringLiteral("Could not display the DSK GPU frame.")));
        return;
    }
    const PlaylistItemSettings& settings = incoming->settings;
    if (!beginDskHandOverItem(*incoming, onAirNs))
        return;
    // The fade-in and the crossfade run in the player from the clip's end: the animations show
    // them from where they are.
    if (settings.fadeInEnabled) {
        const double level = std::clamp(player_->dskOpacity(), 0.0, 1.0);
        dskFadeInLevel_ = level;
        if (level < 1.0)
            run(dskFadeInAnimation_, level, 1.0,
                std::max(1, int(std::llround(double(fadeDurationMs(settings.fadeInDurationMs))
                                             * (1.0 - level)))));
    }
    if (player_->dskCrossfadeActive()) {
        const double progress = std::clamp(player_->dskCrossfadeProgress(), 0.0, 1.0);
        run(dskCrossfadeAnimation_, progress, 1.0,
            std::max(
                1, int(std::llround(double(fadeDurationMs(current->settings.endCrossfadeDurationMs))
                                    * (1.0 - progress)))));
    }
    armDskEnd();
    if (programPanel_) {
        programPanel_->setDskCueState(ProgramPanel::DskCueState::Ready, dskDisplayName_, {});
        programPanel_->setDskOn(true);
    }
    updateDskTransportControls();
}

bool ProgramPlayoutController::takePreparedNextDskItem() {
    NextTransitionState& next = nextTransitions_[kDsk];
    if (dskHeld_ || dskOffInProgress_ || !next.takeWhenReady)
        return false;
    if (!maybePrepareNextDskItem(0, 0))
        return false;
    if (!next.targetItemId || !next.endMode || !dskCue_ || !model_
        || player_->dskCueStatus() != DskStatus::Ready)
        return false;
    const std::optional<PlaylistItemState> incoming = preparedNextItem(PlayoutTarget::Dsk);
    const std::optional<PlaylistItemState> current = dskPreparedItem();
    if (!incoming || !current)
        return false;
    const bool crossfade = current->settings.endCrossfadeEnabled;
    qInfo().noquote() << QStringLiteral("AUTO DSK transition target=%1 crossfade=%2")
                             .arg(incoming->id)
                             .arg(crossfade ? QStringLiteral("true") : QStringLiteral("false"));
    const PlaylistItemSettings& settings = incoming->settings;
    const bool play = settings.startMode == PlaylistStartMode::Play;
    if (!player_->takeDskCue(play, crossfade, settings.fadeInEnabled ? 0.0f : 1.0f))
        return false;
    if (!beginDskHandOverItem(*incoming))
        return false;
    dskFadeInLevel_ = settings.fadeInEnabled ? 0.0 : 1.0;
    applyDskFadeProgress();
    startDskFadeIn(settings);
    startDskCrossfade(current->settings.endCrossfadeDurationMs);
    if (programPanel_) {
        programPanel_->setDskCueState(ProgramPanel::DskCueState::Ready, dskDisplayName_, {});
        programPanel_->setDskOn(true);
    }
    updateDskTransportControls();
    return true;
}

bool ProgramPlayoutController::maybePrepareNextDskItem(qint64 positionMs, qint64 endMs) {
    return maybePrepareNextItem(PlayoutTarget::Dsk, positionMs, endMs);
}

// The DSK's own NEXT/GOTO preparation: a plain forward, prepared on the standby DSK deck while
// the current item stays ON. The ON AIR item is never chosen.
bool ProgramPlayoutController::prepareNextDskTransition(qint64 positionMs, qint64 endMs) {
    NextTransitionState& next = nextTransitions_[kDsk];
    if (!model_ || player_->dskCrossfadeActive() || player_->dskCueStatus() == DskStatus::Preparing)
        return false;
    if (!next.takeWhenReady && !(positionMs >= 0 && endMs >= positionMs))
        return false;
    const std::optional<PlaylistItemState> current = dskPreparedItem();
    std::optional<PlaylistEndMode> mode = dskPlayout_.endModeForCurrentIteration();
    if (!mode && next.takeWhenReady)
        mode = next.endMode;
    if (!current || !mode || (*mode != PlaylistEndMode::Next && *mode != PlaylistEndMode::Goto)) {
        if (next.targetItemId || next.decided || next.takeWhenReady)
            resetNextDskTransitionState(true);
        return false;
    }
    const quint64 avoided = model_->onAirItemId();
    quint64 nextId = model_->endTargetItemIdForPlayout(current->id, *mode, avoided);
    std::optional<PlaylistItemState> nextItem =
        nextId != 0 ? model_->itemState(nextId) : std::nullopt;
    if (*mode == PlaylistEndMode::Next) {
        const int limit = model_->itemCount(current->playlistNumber);
        for (int step = 0;
             step < limit && nextItem && nextItem->sourceType != PlaylistSourceType::File; ++step) {
            nextId = model_->nextItemIdForPlayout(nextId, avoided);
            nextItem = nextId != 0 ? model_->itemState(nextId) : std::nullopt;
        }
    }
    if (nextItem
        && (nextItem->filePath.isEmpty() || nextItem->sourceType != PlaylistSourceType::File
            || model_->playlistMode(nextItem->playlistNumber) == PlaylistMode::Bgm))
        nextItem.reset();
    std::optional<CueRequest> cue;
    if (nextItem)
        cue = dskRequestFor(*nextItem);

    if (next.decided) {
        if (next.endMode == mode && next.cue == cue)
            return true;
        const bool takeWhenReady = next.takeWhenReady;
        const bool heldByPause = next.heldByPause;
        resetNextDskTransitionState(true);
        next.takeWhenReady = takeWhenReady;
        next.heldByPause = heldByPause;
    }
    next.endMode = mode;
    if (!next.takeWhenReady && endMs - positionMs > kPrepareAheadMs)
        return false;
    next.cue = cue;
    next.decided = true;
    if (!nextItem) {
        next.targetItemId.reset();
        return false;
    }
    next.targetItemId = nextItem->id;
    cuePlaylistItemToDsk(*nextItem, false);
    return true;
}
