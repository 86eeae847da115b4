// What happens when the ON AIR item ends: stop, pause, repeat, next or GOTO. NEXT and GOTO are
// cued on the standby deck ahead of the end and taken like a manual take; a repeating file item
// alternates between the decks, each pass cued at once and taken with a crossfade before the end.

#include "onair/program_playout_controller.h"

#include "onair/program_audio_controller.h"
#include "onair/program_panel.h"
#include "onair/program_playout_controller_internal.h"
#include "player/dual_deck_player.h"
#include "playlist/playlist_model.h"

#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <limits>

using tavrin::program_playout::fadeDurationMs;

namespace {

// A macro's standby reservation gives way to the next item only this long before the end.
constexpr qint64 kMacroLeadMs = 1000;
// A cue the operator chose while the item plays gives way this long before the end: long enough
// for a slow preparation on a busy machine, and for the take to be armed well before the end.
constexpr qint64 kSelectionLeadMs = 10000;
const char* const kNoNextItem = "No eligible next playlist item is available.";
const char* const kNoGotoTarget = "No eligible GOTO destination is selected or available.";
// Fallback detail for a failed preparation, used when neither the player nor the model gives an
// error text of its own.
const char* const kNotPrepared = "The next playlist item could not be prepared.";

}  // namespace

// The test asks for the mode of the running pass, not the item's stored end mode. Once the state
// machine answers another mode for that pass, the item leaves the two-deck path and ends the
// ordinary way.
bool ProgramPlayoutController::usesAlternatingRepeat() const {
    const std::optional<PlaylistItemState> item = preparedItem();
    return item && item->sourceType == PlaylistSourceType::File
           && programPlayout_.endModeForCurrentIteration() == PlaylistEndMode::Repeat;
}

// Returns real milliseconds, and 0 means a plain cut. With IN 0, end 3000, rate 2.0 and 1000
// configured, the pass lasts 1500 ms, half of it is 750, and 750 is returned.
qint64 ProgramPlayoutController::repeatCrossfadeDurationMs(qint64 end) const {
    const std::optional<PlaylistItemState> item = preparedItem();
    const PlaylistItemPlayoutStateMachine::PreparedMedia* prepared =
        programPlayout_.preparedMedia();
    // The negated comparison also catches a NaN rate, so the division below cannot yield nonsense.
    // An end at or before the IN point leaves no pass to crossfade from.
    if (!item || !prepared || item->sourceType != PlaylistSourceType::File
        || item->mediaType == PlaylistMediaType::Audio || !item->settings.endCrossfadeEnabled
        || prepared->inPointMs >= end || !(playbackRate_ > 0.0) || !std::isfinite(playbackRate_))
        return 0;
    const double configured = double(fadeDurationMs(item->settings.endCrossfadeDurationMs));
    // At most half a pass, so the next pass is not crossfading out as soon as it is in.
    const double half = double(end - prepared->inPointMs) / playbackRate_ * 0.5;
    const qint64 ms = qint64(std::min(configured, half));
    // A very short result becomes a cut: with IN 0, end 300 and rate 2.0 the half pass is 75 ms,
    // so 0 is returned.
    return ms < 100 ? 0 : ms;
}

// Decides what follows the ON AIR item and requests its cue on standby. It can be called
// repeatedly: an unchanged decision returns early, a changed one is replaced. True means that a
// decision stands, not that the deck is ready; takePreparedNextItem checks that.
bool ProgramPlayoutController::maybePrepareNextItem(PlayoutTarget target, qint64 position,
                                                    qint64 end) {
    if (target == PlayoutTarget::Dsk)
        return prepareNextDskTransition(position, end);
    if (!model_)
        return false;
    NextTransitionState& next = nextTransitions_[kProgram];
    const bool alternating = usesAlternatingRepeat();
    // Position and end only matter for the lead time. An alternating repeat and a take that is
    // already due both ignore the lead, so they pass even without a usable position.
    if (!alternating && !next.takeWhenReady && !(position >= 0 && end >= position))
        return false;
    const std::optional<PlaylistItemState> current = preparedItem();
    // After finish() the state machine may have no mode left for the pass. A take still waiting
    // for its cue then goes on with the mode that handleOnAirCompletion stored.
    std::optional<PlaylistEndMode> mode = programPlayout_.endModeForCurrentIteration();
    if (!mode && next.takeWhenReady)
        mode = next.endMode;
    if (!current || !mode
        || (*mode != PlaylistEndMode::Next && *mode != PlaylistEndMode::Goto && !alternating)) {
        // The end mode no longer needs a second item, so an earlier decision is withdrawn and the
        // standby deck goes back to the selected item.
        if (next.targetItemId || next.decided || next.takeWhenReady)
            cancelNextTransition(true, target);
        return false;
    }
    // A take already pending owns the standby deck, and a new cue request here would replace what
    // it waits for.
    if (pendingTakeItemId_)
        return false;

    // A repeat cues the ON AIR item itself. Otherwise the model picks the target, and an id of 0
    // means that there is none.
    const quint64 nextId =
        alternating ? current->id
                    : model_->endTargetItemIdForPlayout(current->id, *mode, model_->dskItemId());
    std::optional<PlaylistItemState> nextItem =
        nextId != 0 ? model_->itemState(nextId) : std::nullopt;
    // A target without a file, or one in a BGM playlist, counts as no target at all.
    if (nextItem
        && (nextItem->filePath.isEmpty()
            || model_->playlistMode(nextItem->playlistNumber) == PlaylistMode::Bgm))
        nextItem.reset();
    std::optional<CueRequest> cue;
    if (nextItem) {
        cue = cueRequestFor(*nextItem);
        // The next pass is cued at the present rate, except for a timed still, which uses 1.0.
        // preparedNextItem sets the same rate before it compares, so both sides must follow the
        // same rule.
        if (alternating)
            cue->rate = programStillClock_.active() ? 1.0 : playbackRate_;
    }

    // The target and its request are worked out afresh on each call, so a moved playlist item, an
    // edit or a new end mode shows up here as a difference and replaces the earlier cue.
    if (next.decided) {
        if (next.endMode == mode && next.cue == cue)
            return true;
        // The cancel below clears the whole transition state, but a take that is due, or held by a
        // pause, must survive the change of target. Both flags are therefore saved and put back.
        const bool takeWhenReady = next.takeWhenReady;
        const bool heldByPause = next.heldByPause;
        cancelNextTransition(false, target);
        next.takeWhenReady = takeWhenReady;
        next.heldByPause = heldByPause;
    }
    next.endMode = mode;
    // Both values are media time. With a lead of 10000 and an end at 60000, position 49000 still
    // waits and 50000 goes on. The decision stays open until then, so later calls come back here.
    if (!alternating && !next.takeWhenReady && end - position > nextItemLeadMs())
        return false;

    // Having no target is remembered as a decision too, with an empty cue. If a target turns up
    // later, its cue differs from the empty one and the decision is made again.
    next.cue = cue;
    next.decided = true;
    if (!nextItem) {
        next.targetItemId.reset();
        return false;
    }
    next.targetItemId = nextItem->id;
    // The macro's claim is failed before the cue is requested, so two owners never count on the
    // standby deck at once.
    failMacroReservation(QStringLiteral(
        "Automatic NEXT/GOTO/REPEAT preparation has priority over the macro standby reservation."));
    scheduleCueRequest(cue, false);
    return true;
}

// The macro is tested first, so its shorter lead wins when the operator's selection claims the
// deck as well.
qint64 ProgramPlayoutController::nextItemLeadMs() const {
    if (macroClaimingStandby_ || macroReservation_ || macroRequestPending_)
        return kMacroLeadMs;
    if (standbyClaimedBySelection_)
        return kSelectionLeadMs;
    // Otherwise the next item is prepared as soon as the ending one plays, so that neither a slow
    // preparation nor a busy GUI thread near the end can keep the take from being armed.
    return std::numeric_limits<qint64>::max();
}

// Gives the item only while the cue on the standby deck is exactly what the transition asked for
// and what the playlist would ask for now. An empty result means that nothing may be taken yet.
std::optional<PlaylistItemState> ProgramPlayoutController::preparedNextItem(
    PlayoutTarget target) const {
    if (!model_)
        return std::nullopt;
    if (target == PlayoutTarget::Dsk) {
        // Only while the standby DSK deck still holds its request.
        return nextTransitions_[kDsk].takeWhenReady ? dskNextCueItem() : std::nullopt;
    }
    const NextTransitionState& next = nextTransitions_[kProgram];
    if (!next.takeWhenReady || !next.targetItemId || !next.cue || standbyCue_ != next.cue
        || cueWaitsForCrossfade_)
        return std::nullopt;
    const std::optional<PlaylistItemState> item = model_->itemState(*next.targetItemId);
    if (!item)
        return std::nullopt;
    // The request is built again from the item's present state. An edit made after cueing makes it
    // differ, which keeps an outdated cue from going on air.
    CueRequest rebuilt = cueRequestFor(*item);
    if (next.endMode == PlaylistEndMode::Repeat)
        rebuilt.rate = programStillClock_.active() ? 1.0 : playbackRate_;
    if (rebuilt != *standbyCue_)
        return std::nullopt;
    return item;
}

// Takes the decided item if its cue is ready. False covers both "still waiting" and "failed";
// callers tell them apart by the state machine's phase, since failNextTransition marks the failure
// there.
bool ProgramPlayoutController::takePreparedNextItem() {
    NextTransitionState& next = nextTransitions_[kProgram];
    if (next.heldByPause || pendingTakeItemId_ || !next.takeWhenReady)
        return false;
    // The due take waives the position and lead checks, so zeros will do here. The call makes sure
    // that the decision still matches the playlist.
    if (!maybePrepareNextItem(PlayoutTarget::Program, 0, 0))
        return false;
    // A standing decision for no target also answers true above, so the target has to be tested
    // separately.
    if (!next.targetItemId || !next.endMode || !model_)
        return false;
    const quint64 target = *next.targetItemId;
    const PlaylistEndMode mode = *next.endMode;
    if (standbyCue_ && standbyCue_->itemId == target) {
        switch (player_->cueStatus()) {
            case DualDeckPlayer::CueStatus::Ready: {
                const std::optional<PlaylistItemState> item =
                    preparedNextItem(PlayoutTarget::Program);
                if (!item)
                    return false;
                if (mode == PlaylistEndMode::Repeat)
                    return takePreparedRepeatItem(*item);
                bool crossfade = false;
                qint64 crossfadeMs = 1000;
                // The crossfade comes from the settings of the item that is ending, not from those
                // of the one coming in.
                const std::optional<PlaylistItemState> ending = preparedItem();
                if (ending && (mode == PlaylistEndMode::Next || mode == PlaylistEndMode::Goto)) {
                    crossfade = ending->settings.endCrossfadeEnabled;
                    crossfadeMs = ending->settings.endCrossfadeDurationMs;
                }
                qInfo().noquote()
                    << QStringLiteral(
                           "AUTO PROGRAM transition target=%1 mode=%2 crossfade=%3 durationMs=%4")
                           .arg(item->id)
                           .arg(int(mode))
                           .arg(crossfade ? QStringLiteral("true") : QStringLiteral("false"))
                           .arg(crossfadeMs);
                if (takeCueOnAir(*item, crossfade, crossfadeMs))
                    return true;
                failNextTransition(
                    QStringLiteral("The prepared next playlist item could not be taken ON AIR."));
                return false;
            }
            case DualDeckPlayer::CueStatus::Failed: {
                const QString detail = player_->cueErrorDetail();
                failNextTransition(detail.isEmpty() ? QString::fromLatin1(kNotPrepared) : detail);
                return false;
            }
            default:
                // The poll's cue follow-up comes back here once the cue is ready or failed.
                return false;
        }
    }
    // A cue can fail before it becomes the standby cue. The player's status says nothing about it
    // then, and the failure is read from the model instead.
    if (model_->cueItemId() == target && model_->cueState() == PlaylistCueState::Failed) {
        const QString detail = model_->cueDetail();
        failNextTransition(detail.isEmpty() ? QString::fromLatin1(kNotPrepared) : detail);
    }
    return false;
}

// Starts the next pass on the other deck. The deck is taken first and the state machine advanced
// after it, so a take that fails does not use up a pass.
bool ProgramPlayoutController::takePreparedRepeatItem(const PlaylistItemState& item) {
    // Not a failure: a crossfade still running only puts the repeat off, and the transition stays
    // in place for a later call.
    if (!programPanel_ || !usesAlternatingRepeat() || player_->crossfadeActive())
        return false;
    // Both values belong to the pass that is ending, so they are read before the decks change
    // over.
    const qint64 end = playbackEnd(programDurationMs());
    const qint64 crossfadeMs = repeatCrossfadeDurationMs(end);
    // The operator's live adjustments carry over to the next pass, not the stored settings.
    player_->setCueDelayFrames(programPanel_->itemDelayFrames());
    const tavrin::EqGains& eq = programPanel_->itemEqGains();
    // The panel holds the gains in tenths: 35 there becomes 3.5 for the player.
    player_->setCueEq(eq[0] / 10.0, eq[1] / 10.0, eq[2] / 10.0);
    DualDeckPlayer::TakeCueFailure failure = DualDeckPlayer::TakeCueFailure::None;
    if (!player_->takeCue(crossfadeMs > 0, 1.0f, &failure)) {
        failNextTransition(QStringLiteral("The prepared repeat could not be taken ON AIR."));
        return false;
    }
    if (programPlayout_.finish() != PlaylistEndMode::Repeat) {
        failNextTransition(QStringLiteral("The repeat state could not be advanced."));
        return false;
    }
    // Puts both item fades back to full level, so the new pass starts visible, without a fade-in.
    revealItemAfterRepeat();
    if (programPanel_)
        player_->setItemVolume(programPanel_->itemGain());
    const bool clock = programStillClock_.active();
    if (clock) {
        restartStillPass();
    } else if (!player_->play()) {
        failNextTransition(QStringLiteral("The prepared repeat could not start playback."));
        return false;
    }
    programStillEnded_ = false;
    // The cued deck is now the one on air. The standby records are emptied directly, without a cue
    // request, as there is nothing left on standby to withdraw.
    pendingCue_.reset();
    cueWaitsForCrossfade_ = false;
    standbyCue_.reset();
    lastCueStatus_ = 0;
    if (model_)
        model_->clearCueItem();
    resetNextTransition(PlayoutTarget::Program);
    pendingSeekMs_.reset();
    const PlaylistItemPlayoutStateMachine::PreparedMedia* prepared =
        programPlayout_.preparedMedia();
    const qint64 in = prepared ? prepared->inPointMs : item.settings.inPointMs;
    heldSeekMs_ = in;
    seekHoldPolls_ = 20;
    if (programPanel_) {
        programPanel_->setTimelinePosition(in);
        // Remaining time is media time, not divided by the rate: IN 2000 and end 10000 show 8000.
        programPanel_->setRemainingTime(std::max<qint64>(0, end - in));
        programPanel_->setPlaybackState(true, true);
    }
    refreshOnAirEndModePresentation();
    audioController_->setActive(!clock && player_->currentSourceHasAudio());
    // This returns at once unless the player reports a crossfade in progress, so a plain cut needs
    // no branch of its own.
    startCrossfadeAnimation(crossfadeMs);
    clearFault();
    qInfo().noquote() << QStringLiteral(
                             "AUTO PROGRAM repeat item=%1 deck=%2 count=%3 rate=%4 "
                             "crossfadeMs=%5")
                             .arg(item.id)
                             .arg(player_->currentDeckIndex())
                             .arg(programPlayout_.currentPlayCount())
                             .arg(playbackRate_)
                             .arg(crossfadeMs);
    return true;
}

// Drops the planned transition. With reselect set, the standby deck is offered to the selected
// item again; without it, the caller decides what comes next.
void ProgramPlayoutController::cancelNextTransition(bool reselect, PlayoutTarget target) {
    if (target == PlayoutTarget::Dsk) {
        resetNextDskTransitionState(true);
        return;
    }
    const NextTransitionState& next = nextTransitions_[kProgram];
    const quint64 targetId = next.targetItemId.value_or(0);
    // Must be worked out before the reset, because next refers to the state being cleared. Only a
    // cue for this transition's target is withdrawn; one for a different item stays on standby.
    const bool holdsStandby = targetId != 0
                              && ((pendingCue_ && pendingCue_->itemId == targetId)
                                  || (standbyCue_ && standbyCue_->itemId == targetId));
    resetNextTransition(target);
    if (holdsStandby)
        scheduleCueRequest(std::nullopt, false);
    if (reselect)
        scheduleSelectedItemCue();
}

// Clears the record only and leaves the standby cue alone. For the program, a take armed for the
// old target is disarmed first, or it could still fire without a transition behind it.
void ProgramPlayoutController::resetNextTransition(PlayoutTarget target) {
    if (target == PlayoutTarget::Program)
        disarmArmedTake();
    nextTransitions_[int(target)] = NextTransitionState();
}

void ProgramPlayoutController::failNextTransition(const QString& detail) {
    // Read first, because the cancel at the end clears it and the warning needs the name of the
    // mode.
    const std::optional<PlaylistEndMode> mode = nextTransitions_[kProgram].endMode;
    QString name;
    if (mode == PlaylistEndMode::Repeat) {
        player_->pause();
        revealItemAfterRepeat();
        name = QStringLiteral("Repeat");
    } else {
        name = mode == PlaylistEndMode::Goto ? QStringLiteral("GOTO") : QStringLiteral("Next");
    }
    programPlayout_.fail();
    audioController_->setActive(false);
    setFault(detail);
    showWarning(QStringLiteral("Could not execute End Mode \"%1\".").arg(name));
    cancelNextTransition(false, PlayoutTarget::Program);
}

// Runs the end mode once the item has reached its end. Repeating files are handled first and
// advance the state machine only when the take succeeds; the other cases call finish() here and
// act on the mode it returns.
void ProgramPlayoutController::handleOnAirCompletion(qint64 end) {
    const PlaylistItemPlayoutStateMachine::PreparedMedia* prepared =
        programPlayout_.preparedMedia();
    if (!prepared || !programPanel_)
        return;
    // These values are copied out because the steps below advance the state machine or clear the
    // ON AIR item, and they are still needed afterwards.
    const quint64 itemId = prepared->itemId;
    const qint64 in = prepared->inPointMs;
    const std::optional<PlaylistItemState> current = preparedItem();
    NextTransitionState& next = nextTransitions_[kProgram];

    if (usesAlternatingRepeat()) {
        next.endMode = PlaylistEndMode::Repeat;
        next.takeWhenReady = true;
        // Passing the end as the position leaves 0 ms to go, and the flag set above waives the
        // lead anyway, so the target is decided now.
        maybePrepareNextItem(PlayoutTarget::Program, end, end);
        if (takePreparedNextItem())
            return;
        // The poll takes the repeat as soon as its cue is ready.
        if (programStillClock_.active())
            programStillClock_.holdAtEnd();
        else
            player_->pause();
        programPanel_->setTimelinePosition(end);
        programPanel_->setRemainingTime(0);
        programPanel_->setPlaybackState(true, false);
        audioController_->setActive(false);
        return;
    }

    // With fade-out enabled the level is left at 0, so the picture stays black while a pause holds
    // or the next cue is awaited. Without it the last frame stays at full level.
    finishItemFadeForEnd(current && current->settings.fadeOutEnabled);
    const std::optional<PlaylistEndMode> mode = programPlayout_.finish();
    qInfo().noquote() << QStringLiteral("AUTO PROGRAM completion item=%1 endMode=%2 positionMs=%3")
                             .arg(itemId)
                             .arg(mode ? int(*mode) : -1)
                             .arg(end);
    if (!mode) {
        player_->pause();
        audioController_->setActive(false);
        const QString text = QStringLiteral(
            "Could not retrieve the latest playlist item information during end processing.");
        setFault(text);
        showWarning(text);
        return;
    }

    const bool clock = programStillClock_.active();
    if (*mode == PlaylistEndMode::Repeat) {
        // Only items that are not files get here: they repeat on the same deck.
        bool repeated = true;
        if (clock)
            restartStillPass();
        else
            repeated = player_->seek(in) && player_->play();
        if (!repeated) {
            const QString text = QStringLiteral("Could not execute End Mode \"Repeat\".");
            player_->pause();
            programPlayout_.fail();
            refreshOnAirEndModePresentation();
            setFault(text);
            synchronizeProgramPosition();
            showWarning(text);
            return;
        }
        programStillEnded_ = false;
        // The end may have left the level at 0, so one of these two calls has to raise it. Unlike
        // a repeating file, this item fades in again on each pass, if its settings ask for it.
        if (current)
            startItemFadeIn();
        else
            revealItemAtFullLevel();
        heldSeekMs_ = in;
        seekHoldPolls_ = 20;
        programPanel_->setTimelinePosition(in);
        programPanel_->setRemainingTime(std::max<qint64>(0, end - in));
        refreshOnAirEndModePresentation();
        clearFault();
        return;
    }

    // Repeats have returned by now, so the selection moves on only for Stop, Pause, Next and GOTO.
    selectNextItemAfterOnAir(itemId);
    refreshOnAirEndModePresentation();
    switch (*mode) {
        case PlaylistEndMode::Stop:
            clearOnAir();
            return;
        case PlaylistEndMode::Pause: {
            // The item's stream has ended on its last frame, silent from there on, by itself on
            // the media clock (at its OUT point or where the media ends): the pause only books it.
            bool held = true;
            if (clock)
                programStillClock_.holdAtEnd();
            else
                held = player_->pause();
            if (!held) {
                const QString text = QStringLiteral("Could not execute End Mode \"Pause\".");
                programPlayout_.fail();
                setFault(text);
                synchronizeProgramPosition();
                showWarning(text);
                return;
            }
            programPanel_->setTimelinePosition(end);
            programPanel_->setRemainingTime(0);
            audioController_->setActive(false);
            clearFault();
            return;
        }
        case PlaylistEndMode::Next:
        case PlaylistEndMode::Goto: {
            if (model_) {
                // Refreshed first, so that the offline test below judges the media as it is now. A
                // GOTO to an offline item then ends like Stop, with no fault or warning.
                model_->refreshMediaAvailability();
                const quint64 gotoTarget = current ? current->settings.gotoTargetItemId : 0;
                if (*mode == PlaylistEndMode::Goto && gotoTarget != 0
                    && model_->itemMediaOffline(gotoTarget)) {
                    clearOnAir();
                    return;
                }
            }
            // finish() has already run, so the mode is stored for maybePrepareNextItem to fall
            // back on while the cue is being prepared.
            next.endMode = mode;
            next.takeWhenReady = true;
            maybePrepareNextItem(PlayoutTarget::Program, end, end);
            if (takePreparedNextItem())
                return;
            // The failed take has already set its fault and warned, and going on could report a
            // second, less exact reason.
            if (programPlayout_.phase() == PlaylistItemPlayoutStateMachine::Phase::Failed)
                return;
            programPanel_->setTimelinePosition(end);
            programPanel_->setRemainingTime(0);
            audioController_->setActive(false);
            // Only a missing target fails here. With a target the cue is still on its way, and the
            // ended item stays in place until the poll can take it.
            if (!nextTransitions_[kProgram].targetItemId)
                failNextTransition(QString::fromLatin1(
                    *mode == PlaylistEndMode::Goto ? kNoGotoTarget : kNoNextItem));
            return;
        }
        case PlaylistEndMode::Repeat:
            return;
    }
}
