// The playback poll, the ON AIR transport and document pages.

#include "onair/program_playout_controller.h"

#include "frame/ui_text.h"
#include "frame/user_info_center.h"
#include "onair/early_end_report.h"
#include "onair/program_audio_controller.h"
#include "onair/program_panel.h"
#include "player/dual_deck_player.h"
#include "playlist/playlist_media_paths.h"
#include "playlist/playlist_model.h"
#include "playlist/playlist_play_sequence.h"
#include "playlist_panel/playlist_panel.h"

#include "onair/bgm_playout_controller.h"

#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

// --- timing -----------------------------------------------------------------------------------

bool ProgramPlayoutController::programIsPlaying() const {
    return programStillClock_.active() ? programStillClock_.playing() : player_->isPlaying();
}

qint64 ProgramPlayoutController::programDurationMs() const {
    return programStillClock_.active() ? programStillClock_.durationMs() : player_->durationMs();
}

qint64 ProgramPlayoutController::programPositionMs() const {
    return programStillClock_.active() ? programStillClock_.positionMs() : player_->positionMs();
}

qint64 ProgramPlayoutController::playbackEnd(qint64 durationMs) const {
    const PlaylistItemPlayoutStateMachine::PreparedMedia* prepared =
        programPlayout_.preparedMedia();
    if (!prepared || !prepared->outPointMs)
        return durationMs;
    const qint64 out = *prepared->outPointMs;
    if (out < 0 || durationMs < 0)
        return out;
    return out < durationMs ? out : durationMs;
}

std::optional<PlaylistItemState> ProgramPlayoutController::preparedItem() const {
    const PlaylistItemPlayoutStateMachine::PreparedMedia* prepared =
        programPlayout_.preparedMedia();
    if (!prepared || !model_)
        return std::nullopt;
    return model_->itemState(prepared->itemId);
}

bool ProgramPlayoutController::onAirIsLive() const {
    const std::optional<PlaylistItemState> item = preparedItem();
    return item && item->sourceType != PlaylistSourceType::File;
}

bool ProgramPlayoutController::itemEnded() const {
    return programPlayout_.preparedMedia()
           && programPlayout_.phase() == PlaylistItemPlayoutStateMachine::Phase::Ended;
}

// --- the poll ---------------------------------------------------------------------------------

void ProgramPlayoutController::updatePlaybackUi() {
    const int interval = usesAlternatingRepeat() ? 16 : 100;
    if (uiTimer_.interval() != interval)
        uiTimer_.setInterval(interval);

    if (programStillClock_.advance(programClockTick_.takeMs()))
        programStillEnded_ = true;
    if (dskStillClock_.advance(dskClockTick_.takeMs()))
        dskStillEnded_ = true;

    player_->processBusMessages();
    // A NEXT or GOTO the player has switched is completed first, as it was armed, before anything
    // reads settings that may have changed since.
    if (armedTakeSwitched() && armedTake_->endMode != PlaylistEndMode::Repeat)
        completeSwitchedTake();
    if (bgmController_)
        bgmController_->update();
    updateCueUi();
    updateDskUi();

    if (!programPanel_)
        return;
    const PlaylistItemPlayoutStateMachine::PreparedMedia* prepared =
        programPlayout_.preparedMedia();
    programPanel_->setPlaybackState(prepared != nullptr, programIsPlaying());
    updatePowerPointNavigationUi();

    const qint64 duration = programDurationMs();
    if (duration >= 0)
        programPanel_->setTimelineDuration(duration);
    if (prepared) {
        if (model_ && duration > 0) {
            const std::optional<PlaylistItemState> item = model_->itemState(prepared->itemId);
            if (item && item->sourceType == PlaylistSourceType::File
                && item->mediaType != PlaylistMediaType::StillImage)
                model_->setKnownMediaDuration(prepared->itemId, duration);
        }
    } else {
        programPanel_->clearTotalRemainingTime();
    }
    refreshOnAirEndModePresentation();
    if (onAirIsLive()) {
        pendingSeekMs_.reset();
        heldSeekMs_.reset();
        seekHoldPolls_ = 0;
        programPanel_->setTimelineDuration(-1);
        programPanel_->setRemainingLive();
        updateTotalRemainingTime(-1);
    }
    const qint64 end = playbackEnd(duration);
    applyPendingSeek(end);
    if (!programPanel_)
        return;

    const qint64 position = programPositionMs();
    if (usesAlternatingRepeat())
        maybePrepareNextItem(PlayoutTarget::Program, position, end);
    updateTimelinePosition(position);

    prepared = programPlayout_.preparedMedia();
    if (prepared && end >= 0 && position >= 0) {
        const qint64 in = prepared->inPointMs;
        const qint64 shown = std::clamp(programPanel_->timelinePosition(), std::min(in, end), end);
        // An item that has ended has nothing left, wherever its media stopped: a file cut short
        // stops before its known end.
        const qint64 remaining = itemEnded() ? 0 : end - shown;
        programPanel_->setRemainingTime(remaining);
        updateTotalRemainingTime(remaining);
        maybeStartItemFadeOut(position, end);
        maybePrepareNextItem(PlayoutTarget::Program, position, end);
    }

    bool pollEnds = false;
    handlePlayerEvent(position, end, pollEnds);
    if (!pollEnds) {
        // A deck still settling after a seek answers no position yet: it stands at the target,
        // and the player times the end once it plays on.
        const qint64 armPosition = position < 0 && heldSeekMs_ ? *heldSeekMs_ : position;
        updateArmedTake(armPosition, end);
        updateArmedEndOffAir(armPosition, end);
    }
}

void ProgramPlayoutController::applyPendingSeek(qint64 end) {
    if (!pendingSeekMs_)
        return;
    qint64 target = *pendingSeekMs_;
    pendingSeekMs_.reset();
    const PlaylistItemPlayoutStateMachine::PreparedMedia* prepared =
        programPlayout_.preparedMedia();
    if (prepared && end >= prepared->inPointMs)
        target = std::clamp(target, prepared->inPointMs, end);
    const bool clock = programStillClock_.active();
    const bool wasPlaying = programStillClock_.playing();
    bool sought = true;
    if (clock)
        programStillClock_.seek(target);
    else
        sought = player_->seek(target);
    if (!sought) {
        const QString text = QStringLiteral("ON AIR seek failed.");
        setFault(text);
        showWarning(text);
        synchronizeProgramPosition();
        return;
    }
    if (clock) {
        programClockTick_.restart();
        if (wasPlaying) {
            programStillEnded_ = programStillClock_.positionMs() >= programStillClock_.durationMs();
            if (programStillEnded_)
                programStillClock_.pause();
        } else {
            programStillEnded_ = false;
        }
        // The still's end moved with its clock: armed afresh now for where the clock stands, or,
        // paused, at PLAY.
        disarmArmedTake();
        player_->disarmEndOffAir();
        if (programStillClock_.playing()) {
            updateArmedTake(programStillClock_.positionMs(), end);
            updateArmedEndOffAir(programStillClock_.positionMs(), end);
        }
    }
    heldSeekMs_ = target;
    seekHoldPolls_ = 20;
    if (prepared)
        programPlayout_.markActive();
    clearFault();
}

void ProgramPlayoutController::updateTimelinePosition(qint64 position) {
    if (programPanel_->isTimelineSliderDown() || position < 0)
        return;
    if (heldSeekMs_) {
        if (std::llabs(position - *heldSeekMs_) > 1000) {
            --seekHoldPolls_;
            if (seekHoldPolls_ >= 1) {
                programPanel_->setTimelinePosition(*heldSeekMs_);
                return;
            }
        }
        heldSeekMs_.reset();
        seekHoldPolls_ = 0;
    }
    programPanel_->setTimelinePosition(position);
}

void ProgramPlayoutController::handlePlayerEvent(qint64 position, qint64 end, bool& pollEnds) {
    if (const PlaylistItemPlayoutStateMachine::PreparedMedia* prepared =
            programPlayout_.preparedMedia();
        prepared && position >= 0 && position < end) {
        playedItemId_ = prepared->itemId;
        playedPositionMs_ = position;
        playedPositionRead_.start();
    }
    QString detail;
    bool outputError = false;
    const PlayerEvent event = player_->takeEvent(detail, &outputError);
    if (event == PlayerEvent::Error || event == PlayerEvent::OnAirError) {
        if (outputError) {
            if (macroTransportPending_) {
                finishMacroTransportRequest(false, detail);
                playAfterFrameRestore_ = false;
            }
            Q_EMIT programAudioOutputError(detail);
            return;
        }
        handleOnAirPlaybackError(detail);
        return;
    }
    if (playAfterFrameRestore_) {
        playAfterFrameRestore_ = false;
        playOnAir();
    }
    updateMacroTransportRequest();
    NextTransitionState& next = nextTransitions_[kProgram];
    // The player made an armed switch: its take is due now, end event or not.
    const bool switched = armedTakeSwitched();
    if (usesAlternatingRepeat() && !next.heldByPause) {
        const qint64 x = repeatCrossfadeDurationMs(end);
        if (!next.takeWhenReady
            && ((switched && x > 0)
                || (x > 0 && programIsPlaying() && position >= 0 && end >= position
                    && playbackRate_ * double(x) >= double(end - position)))) {
            next.endMode = PlaylistEndMode::Repeat;
            next.takeWhenReady = true;
        }
        if (next.takeWhenReady && takePreparedNextItem()) {
            pollEnds = true;
            return;
        }
    }
    if (programStillEnded_) {
        programStillEnded_ = false;
        handleOnAirCompletion(end);
    } else if ((event == PlayerEvent::EndOfStream || switched) && !programStillClock_.active()) {
        if (const std::optional<PlaylistItemState> item = preparedItem()) {
            // The media played on between that read and this poll; counted, a busy window that
            // polls late does not turn a normal end into an early one.
            const qint64 reached = playedItemId_ == item->id && playedPositionMs_ >= 0
                                       ? playedPositionMs_
                                             + qint64(double(playedPositionRead_.elapsed())
                                                      * std::max(playbackRate_, 0.0))
                                       : -1;
            const bool early = tavrin::reportEarlyEnd(userInfoCenter_, *item, reached, end);
            // The item keeps the mark until it plays through.
            if (model_)
                model_->setItemEndedEarly(item->id, early);
        }
        handleOnAirCompletion(end);
    }
}

void ProgramPlayoutController::handleOnAirPlaybackError(const QString& eventDetail) {
    QString detail = eventDetail;
    const quint64 onAir = model_ ? model_->onAirItemId() : 0;
    const std::optional<PlaylistItemState> item =
        model_ && onAir ? model_->itemState(onAir) : std::nullopt;
    if (item && item->sourceType == PlaylistSourceType::Uvc
        && item->filePath.startsWith(QLatin1String(tavrin::kLiveAudioPathPrefix))) {
        model_->setUvcDeviceAvailable(item->filePath, false);
        if (model_ && model_->onAirItemId() == item->id)
            clearOnAir();
        if (userInfoCenter_)
            userInfoCenter_->showError(QStringLiteral("Live Audio"),
                                       tavrin::LocalizedText("input.audio.error"), detail);
        return;
    }
    if (item && item->sourceType == PlaylistSourceType::Uvc
        && reportLiveSourceFailure(item->filePath, detail)) {
        if (model_ && model_->onAirItemId() == item->id)
            clearOnAir();
        return;
    }
    if (item && item->sourceType == PlaylistSourceType::File && player_->onAirMediaOffline()) {
        model_->setFileMediaOffline(item->id);
        clearOnAir();
        showWarning(QStringLiteral("MEDIA OFFLINE\n") + detail);
        return;
    }
    const bool stopped = player_->stop();
    playAfterFrameRestore_ = false;
    if (programStillClock_.active()) {
        if (stopped)
            programStillClock_.pause();
        else
            programStillClock_.reset();
        programStillEnded_ = false;
    }
    if (programPlayout_.preparedMedia()) {
        if (stopped)
            programPlayout_.markEnded();
        else
            programPlayout_.fail();
    }
    if (stopped)
        audioController_->setActive(false);
    else
        detail += QStringLiteral("\nThe playback pipeline also failed to stop.");
    const NextTransitionState& next = nextTransitions_[kProgram];
    if (next.targetItemId || next.decided || next.takeWhenReady)
        cancelNextTransition(false, PlayoutTarget::Program);
    synchronizeProgramPosition();
    reportPlaybackError(detail);
    if (macroTransportPending_)
        finishMacroTransportRequest(false, detail);
}

void ProgramPlayoutController::synchronizeProgramPosition() {
    if (!programPanel_)
        return;
    if (onAirIsLive()) {
        programPanel_->setTimelineDuration(-1);
        programPanel_->setRemainingLive();
        updateTotalRemainingTime(-1);
        return;
    }
    const qint64 duration = programDurationMs();
    if (duration >= 0)
        programPanel_->setTimelineDuration(duration);
    const qint64 position = programPositionMs();
    if (position >= 0)
        programPanel_->setTimelinePosition(position);
    if (programPlayout_.preparedMedia() && duration >= 0 && position >= 0) {
        const qint64 remaining =
            itemEnded() ? 0 : std::max<qint64>(0, playbackEnd(duration) - position);
        programPanel_->setRemainingTime(remaining);
        updateTotalRemainingTime(remaining);
    }
}

void ProgramPlayoutController::updateTotalRemainingTime(qint64 remainingMs) {
    if (!programPanel_)
        return;
    const PlaylistItemPlayoutStateMachine::PreparedMedia* prepared =
        programPlayout_.preparedMedia();
    if (!programPanel_->totalModeEnabled() || !prepared || !model_) {
        programPanel_->clearTotalRemainingTime();
        return;
    }
    PlaylistMapPlaybackProgress progress;
    progress.remainingMs = std::max<qint64>(remainingMs, 0);
    progress.playCount = std::max(programPlayout_.currentPlayCount(), 1);
    progress.playbackRate = playbackRate_;
    const PlaylistMapRemaining total = model_->totalRemainingForPlayout(prepared->itemId, progress);
    if (total.infinite)
        programPanel_->setTotalRemainingInfinite();
    else if (total.remainingMs)
        programPanel_->setTotalRemainingTime(*total.remainingMs);
    else
        programPanel_->clearTotalRemainingTime();
}

void ProgramPlayoutController::refreshOnAirEndModePresentation() {
    if (!programPanel_ || !model_)
        return;
    const std::optional<PlaylistItemState> item = preparedItem();
    if (item && item->sourceType != PlaylistSourceType::PowerPoint
        && item->sourceType != PlaylistSourceType::Pdf) {
        const int count = programPlayout_.currentPlayCount();
        model_->setItemCurrentPlayCount(item->id, count);
        programPanel_->setEndMode(item->settings, count);
    } else {
        programPanel_->clearEndMode();
    }
}

void ProgramPlayoutController::reportPlaybackError(const QString& detail) {
    if (programPanel_)
        programPanel_->setProgramFault(detail);
    if (model_ && model_->onAirItemId() != 0)
        model_->setOnAirError(detail);
    if (userInfoCenter_)
        userInfoCenter_->showError(QStringLiteral("PROGRAM"),
                                   tavrin::LocalizedText("program.error.gstreamer_playback"),
                                   detail);
}

// --- transport --------------------------------------------------------------------------------

void ProgramPlayoutController::playOnAir() {
    settleArmedTake();
    NextTransitionState& next = nextTransitions_[kProgram];
    if (next.endMode == PlaylistEndMode::Repeat) {
        next.heldByPause = false;
        if (next.takeWhenReady) {
            takePreparedNextItem();
            return;
        }
    }
    if (player_->pdfNavigationState().available || player_->powerPointNavigationState().available)
        return;
    const PlaylistItemPlayoutStateMachine::PreparedMedia* prepared =
        programPlayout_.preparedMedia();
    if (prepared && programStillClock_.active()) {
        switch (player_->restoreCurrentProgramFrame()) {
            case DualDeckPlayer::FrameRestore::Waiting:
                playAfterFrameRestore_ = true;
                if (programPanel_)
                    programPanel_->setPlaybackState(true, false);
                return;
            case DualDeckPlayer::FrameRestore::Restored: {
                playAfterFrameRestore_ = false;
                const bool restarted =
                    programPlayout_.phase() == PlaylistItemPlayoutStateMachine::Phase::Ended
                    || programStillClock_.positionMs() >= programStillClock_.durationMs();
                if (restarted) {
                    programStillClock_.restart(true);
                    programClockTick_.restart();
                    programStillEnded_ = false;
                    startItemFadeIn();
                } else {
                    programStillClock_.play();
                    programClockTick_.restart();
                }
                armStillEndOnPlay(restarted);
                programPlayout_.markActive();
                resumeItemFades();
                audioController_->setActive(false);
                if (programPanel_)
                    programPanel_->setPlaybackState(true, true);
                clearFault();
                return;
            }
            case DualDeckPlayer::FrameRestore::Failed: {
                const QString text =
                    QStringLiteral("Could not restore the still image for playback.");
                setFault(text);
                showWarning(text);
                return;
            }
        }
    }
    bool sought = false;
    bool fadeRestarted = false;
    if (prepared && !onAirIsLive()) {
        const bool ended = programPlayout_.phase() == PlaylistItemPlayoutStateMachine::Phase::Ended;
        const qint64 in = prepared->inPointMs;
        const std::optional<qint64> out = prepared->outPointMs;
        if (ended || (out && player_->positionMs() >= *out)) {
            if (!player_->seek(in)) {
                const QString text =
                    QStringLiteral("Failed to seek to the In point before playback.");
                setFault(text);
                showWarning(text);
                synchronizeProgramPosition();
                return;
            }
            sought = true;
            heldSeekMs_ = in;
            seekHoldPolls_ = 20;
            if (programPanel_) {
                programPanel_->setTimelinePosition(in);
                if (out)
                    programPanel_->setRemainingTime(*out - in);
            }
            if (model_ && model_->itemState(prepared->itemId))
                startItemFadeIn();
            else
                revealItemAtFullLevel();
            fadeRestarted = true;
        }
    }
    if (!player_->play()) {
        if (sought)
            resetItemFades();
        const QString text = QStringLiteral("Playback failed.");
        setFault(text);
        showWarning(text);
        return;
    }
    bool audioActive = false;
    if (prepared) {
        programPlayout_.markActive();
        audioActive = player_->currentSourceHasAudio();
        // After a failed Start Mode "Play" the item's fade-in never ran: bring the picture and
        // the sound in now, or they stay faded out for good.
        if (startPlayFailed_ && !fadeRestarted)
            startItemFadeIn();
        startPlayFailed_ = false;
        resumeItemFades();
        // The take for the end is armed now, not at the next poll: the player times it once the
        // deck plays on. One it kept over the pause it has armed again already. A deck still
        // settling after a seek answers no position yet; it stands at the target.
        const qint64 position = programPositionMs();
        if (const qint64 armPosition = position < 0 && heldSeekMs_ ? *heldSeekMs_ : position;
            armPosition >= 0)
            updateArmedTake(armPosition, playbackEnd(programDurationMs()));
    }
    audioController_->setActive(audioActive);
    if (programPanel_)
        programPanel_->setPlaybackState(prepared != nullptr, true);
    clearFault();
}

void ProgramPlayoutController::pauseOnAir() {
    settleArmedTake();
    NextTransitionState& next = nextTransitions_[kProgram];
    if (next.endMode == PlaylistEndMode::Repeat)
        next.heldByPause = true;
    if (player_->pdfNavigationState().available || player_->powerPointNavigationState().available)
        return;
    if (programStillClock_.active()) {
        playAfterFrameRestore_ = false;
        if (programStillClock_.advance(programClockTick_.takeMs()))
            programStillEnded_ = true;
        programStillClock_.pause();
        // The player holds the still's armed end with the time it had left, for PLAY; an end
        // that has come already is the poll's to complete.
        if (!player_->holdStillEnd() && !armedTakeSwitched())
            programStillEnded_ = true;
    } else if (!player_->pause()) {
        const QString text = QStringLiteral("Pause failed.");
        setFault(text);
        showWarning(text);
        return;
    }
    pauseItemFades();
    audioController_->setActive(false);
    if (programPanel_)
        programPanel_->setPlaybackState(programPlayout_.preparedMedia() != nullptr, false);
    clearFault();
}

void ProgramPlayoutController::togglePlayback() {
    if (programIsPlaying())
        pauseOnAir();
    else
        playOnAir();
}

void ProgramPlayoutController::setPlaybackRate(double rate) {
    settleArmedTake();
    const std::optional<PlaylistItemState> item = preparedItem();
    const bool adjustable = item && item->sourceType == PlaylistSourceType::File
                            && (item->mediaType == PlaylistMediaType::Unknown
                                || item->mediaType == PlaylistMediaType::Video
                                || item->mediaType == PlaylistMediaType::Audio);
    if (adjustable && rate > 0.0 && std::isfinite(rate)) {
        if (player_->setRate(rate)) {
            playbackRate_ = rate;
            retimeItemFadeOut();
            if (programPanel_)
                programPanel_->setPlaybackRate(rate);
            clearFault();
            return;
        }
        if (programPanel_)
            programPanel_->setPlaybackRate(playbackRate_);
        showWarning(QStringLiteral("Playback rate change failed."));
        return;
    }
    if (programPanel_)
        programPanel_->setPlaybackRate(playbackRate_);
}

bool ProgramPlayoutController::seekRequested(qint64 positionMs) {
    if (positionMs < 0 || !programPlayout_.preparedMedia())
        return false;
    settleArmedTake();
    disarmArmedTake();
    NextTransitionState& next = nextTransitions_[kProgram];
    if (next.endMode == PlaylistEndMode::Repeat) {
        next.takeWhenReady = false;
        next.heldByPause = false;
    }
    pendingSeekMs_ = positionMs;
    return true;
}

// --- document pages ---------------------------------------------------------------------------

void ProgramPlayoutController::nextPowerPointSlide() {
    if (navigationPending_)
        return;
    navigationCommand_ = PowerPointNavigationCommand::Next;
    navigationPending_ = true;
    navigationAttempts_ = 0;
    attemptPowerPointNavigation(PowerPointNavigationCommand::Next);
}

void ProgramPlayoutController::previousPowerPointSlide() {
    if (navigationPending_)
        return;
    navigationCommand_ = PowerPointNavigationCommand::Previous;
    navigationPending_ = true;
    navigationAttempts_ = 0;
    attemptPowerPointNavigation(PowerPointNavigationCommand::Previous);
}

void ProgramPlayoutController::attemptPowerPointNavigation(PowerPointNavigationCommand command) {
    const bool next = command == PowerPointNavigationCommand::Next;
    DocumentNavigationResult result;
    if (player_->pdfNavigationState().available)
        result = next ? player_->nextPdfPage() : player_->previousPdfPage();
    else
        result = next ? player_->nextPowerPointSlide() : player_->previousPowerPointSlide();
    if (result.status == DocumentNavigationResult::Pending && navigationAttempts_ <= 299) {
        ++navigationAttempts_;
        navigationCommand_ = command;
        navigationPending_ = true;
        documentNavigationTimer_.start();
        updatePowerPointNavigationUi();
        return;
    }
    const bool exhausted = result.status == DocumentNavigationResult::Pending;
    if (navigationPending_)
        player_->cancelDocumentNavigation();
    documentNavigationTimer_.stop();
    navigationPending_ = false;
    navigationAttempts_ = 0;
    updatePowerPointNavigationUi();
    if (result.status == DocumentNavigationResult::Failed || exhausted)
        showWarning(result.message.isEmpty() || exhausted
                        ? QStringLiteral("Document navigation failed.")
                        : result.message);
}

void ProgramPlayoutController::updatePowerPointNavigationUi() {
    if (!programPanel_)
        return;
    const PdfNavigationState slides = player_->powerPointNavigationState();
    if (slides.available) {
        programPanel_->setPowerPointNavigationState(true, slides.canGoPrevious, slides.canGoNext,
                                                    slides.currentPage, slides.pageCount,
                                                    slides.busy || navigationPending_);
        return;
    }
    const PdfNavigationState pages = player_->pdfNavigationState();
    programPanel_->setPdfNavigationState(pages.available, pages.canGoPrevious, pages.canGoNext,
                                         pages.currentPage, pages.pageCount,
                                         pages.busy || navigationPending_);
}

void ProgramPlayoutController::clearPendingPowerPointNavigation() {
    if (navigationPending_)
        player_->cancelDocumentNavigation();
    documentNavigationTimer_.stop();
    navigationPending_ = false;
    navigationAttempts_ = 0;
}
