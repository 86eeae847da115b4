// NEXT, GOTO and the deck-to-deck repeat armed in the player: once the next item's cue is ready
// ahead of the end, the player is told how the take will go and switches by itself at the end on
// the media clock. The poll then runs the take's bookkeeping as it always has; a busy GUI thread
// only delays what the panels show.

#include "onair/program_playout_controller.h"

#include "onair/early_end_report.h"
#include "onair/program_panel.h"
#include "onair/program_playout_controller_internal.h"
#include "player/dual_deck_player.h"
#include "playlist/playlist_model.h"

#include <algorithm>
#include <cmath>

using tavrin::program_playout::countPassesMissed;
using tavrin::program_playout::fadeDurationMs;

namespace {

bool sameTake(const DualDeckPlayer::ArmedTake& a, const DualDeckPlayer::ArmedTake& b) {
    return a.mode == b.mode && a.crossfadeMs == b.crossfadeMs
           && a.itemFadeProgress == b.itemFadeProgress && a.beforeEndMs == b.beforeEndMs
           && a.fadeInMs == b.fadeInMs && a.arrivesPaused == b.arrivesPaused
           && (a.stillEndsInUs >= 0) == (b.stillEndsInUs >= 0);
}

}  // namespace

std::optional<ProgramPlayoutController::ArmedTakeRecord> ProgramPlayoutController::armedTakeWanted(
    qint64 position, qint64 end, bool held) const {
    if (shuttingDown_ || !model_ || !programPanel_)
        return std::nullopt;
    const NextTransitionState& next = nextTransitions_[kProgram];
    if (!next.decided || !next.targetItemId || !next.cue || !next.endMode
        || (next.heldByPause && !held) || next.takeWhenReady || standbyCue_ != next.cue
        || cueWaitsForCrossfade_ || pendingTakeItemId_ || pendingSeekMs_ || macroRequestPending_
        || macroTransportPending_)
        return std::nullopt;
    if (player_->cueStatus() != DualDeckPlayer::CueStatus::Ready || player_->crossfadeActive()
        || (!held && !programIsPlaying()) || !(playbackRate_ > 0.0) || !std::isfinite(playbackRate_)
        || position < 0)
        return std::nullopt;
    // A still's clock says when it ends; no stream ends it. Held, it stands.
    std::optional<qint64> stillEndsInUs = stillRemainingUs();
    if (held && programStillClock_.active())
        stillEndsInUs = (programStillClock_.durationMs() - programStillClock_.positionMs()) * 1000;
    if (programStillClock_.active() && (!stillEndsInUs || *stillEndsInUs <= 0))
        return std::nullopt;
    // Past a length that was only an estimate, a take armed for the real end of the stream stays.
    if (end < position && !(armedTake_ && player_->takeArmed()))
        return std::nullopt;
    const std::optional<PlaylistItemState> target = model_->itemState(*next.targetItemId);
    if (!target || target->sourceType != PlaylistSourceType::File)
        return std::nullopt;

    ArmedTakeRecord record;
    record.targetItemId = target->id;
    record.endMode = *next.endMode;
    record.cue = *next.cue;
    DualDeckPlayer::ArmedTake& take = record.take;
    switch (*next.endMode) {
        case PlaylistEndMode::Repeat: {
            // A still repeats on the poll: the same picture follows itself.
            if (!usesAlternatingRepeat() || stillEndsInUs)
                return std::nullopt;
            // As the poll's repeat threshold: x ms of clock before the end.
            const qint64 crossfadeMs = repeatCrossfadeDurationMs(end);
            take.mode = DualDeckPlayer::ArmedTakeMode::Repeat;
            take.crossfadeMs = crossfadeMs;
            take.beforeEndMs = crossfadeMs;
            take.itemFadeProgress = 1.0f;
            record.crossfadeMs = crossfadeMs;
            return record;
        }
        case PlaylistEndMode::Next:
        case PlaylistEndMode::Goto: {
            // The take of the completion step: the ending item's end crossfade, the incoming
            // item's fade-in.
            const std::optional<PlaylistItemState> ending = preparedItem();
            const bool crossfade = ending && ending->settings.endCrossfadeEnabled;
            take.mode = crossfade ? DualDeckPlayer::ArmedTakeMode::Crossfade
                                  : DualDeckPlayer::ArmedTakeMode::Cut;
            take.crossfadeMs =
                crossfade ? fadeDurationMs(ending->settings.endCrossfadeDurationMs) : 0;
            take.itemFadeProgress = target->settings.fadeInEnabled ? 0.0f : 1.0f;
            take.fadeInMs = target->settings.fadeInEnabled
                                ? fadeDurationMs(target->settings.fadeInDurationMs)
                                : 0;
            // A file whose start mode is pause arrives paused: shown, silent, until PLAY.
            take.arrivesPaused = target->settings.startMode == PlaylistStartMode::Pause;
            record.crossfadeMs = crossfade ? ending->settings.endCrossfadeDurationMs : 1000;
            if (stillEndsInUs)
                take.stillEndsInUs = *stillEndsInUs;
            return record;
        }
        default:
            return std::nullopt;
    }
}

void ProgramPlayoutController::updateArmedTake(qint64 position, qint64 end) {
    // Once switched, the take is the poll's to complete.
    if (armedTakeSwitched())
        return;
    // Paused with its take kept in the player, to be armed again by PLAY: kept while it is the
    // take wanted. A still's holds the time it had left; a file's is timed again for its end.
    const bool held =
        armedTake_ && !programIsPlaying() && player_->takeStanding(programStillClock_.active());
    const std::optional<ArmedTakeRecord> wanted = armedTakeWanted(position, end, held);
    if (!wanted) {
        disarmArmedTake();
        return;
    }
    if (held) {
        if (wanted->targetItemId != armedTake_->targetItemId
            || !sameTake(armedTake_->take, wanted->take))
            disarmArmedTake();
        return;
    }
    // An end that moved (the item's sound ended elsewhere than its length said) is armed again.
    // A still's stays where the player keeps it: each move of its clock (a seek, PLAY) arms it
    // afresh, and what the clock shows between polls is not read back as a move.
    if (armedTake_ && armedTake_->targetItemId == wanted->targetItemId
        && sameTake(armedTake_->take, wanted->take) && player_->takeArmed()
        && !player_->armedTakeEndMoved())
        return;
    disarmArmedTake();
    // Too late to arm (or the player cannot) leaves the take to the poll, as without arming.
    if (player_->armTake(wanted->take))
        armedTake_ = wanted;
}

void ProgramPlayoutController::updateArmedEndOffAir(qint64 position, qint64 end) {
    const std::optional<PlaylistEndMode> mode = programPlayout_.endModeForCurrentIteration();
    const std::optional<qint64> stillEndsInUs = stillRemainingUs();
    // Held in the player over a still's pause, to be armed again at PLAY.
    if (!shuttingDown_ && mode == PlaylistEndMode::Stop && programStillClock_.active()
        && !programStillClock_.playing() && player_->stillEndOffAirHeld())
        return;
    if (shuttingDown_ || mode != PlaylistEndMode::Stop
        || (programStillClock_.active() && (!stillEndsInUs || *stillEndsInUs <= 0))) {
        player_->disarmEndOffAir();
        return;
    }
    // Paused, sought or at another speed, the player takes it back and arms it again itself; a
    // still's is armed here, and stays where it was armed until its clock moves (a seek, PLAY).
    if (programIsPlaying() && playbackRate_ > 0.0 && std::isfinite(playbackRate_) && position >= 0
        && end >= position && !pendingTakeItemId_ && !pendingSeekMs_ && !macroRequestPending_
        && !macroTransportPending_)
        player_->armEndOffAir(stillEndsInUs.value_or(-1));
}

void ProgramPlayoutController::armStillEndOnPlay(bool restarted) {
    if (restarted) {
        // From its start again: what was held for where it stood is of no use.
        disarmArmedTake();
        player_->disarmEndOffAir();
    } else if (const qint64 leftUs = player_->runStillEnd(); leftUs >= 0) {
        // The clock shows the end the player armed again: both count from this moment.
        const qint64 leftMs = (leftUs + 999) / 1000;
        programStillClock_.seek(programStillClock_.durationMs() - leftMs);
        programClockTick_.restart((leftMs * 1000 - leftUs) * 1000);
    }
    const qint64 end = playbackEnd(programDurationMs());
    const qint64 position = programPositionMs();
    updateArmedTake(position, end);
    updateArmedEndOffAir(position, end);
}

std::optional<qint64> ProgramPlayoutController::stillRemainingUs() const {
    if (!programStillClock_.playing())
        return std::nullopt;
    // The time since the clock's last step counts already.
    return (programStillClock_.durationMs() - programStillClock_.positionMs()) * 1000
           - programClockTick_.pendingNs() / 1000;
}

void ProgramPlayoutController::restartStillPass() {
    // The clock carries the time it ran past the end, and passes that went by whole while the
    // window was away are counted, so the item's last end is where its passes put it.
    const qint64 carriedMs = countPassesMissed(programStillClock_, programPlayout_,
                                               [this] { programPlayout_.finish(); });
    programStillClock_.restart(true);
    programClockTick_.restart(carriedMs * 1'000'000);
}

void ProgramPlayoutController::disarmArmedTake() {
    if (!armedTake_)
        return;
    // A take the player has already made stays, to be completed as it was armed.
    if (player_->disarmTake())
        armedTake_.reset();
}

void ProgramPlayoutController::completeSwitchedTake() {
    const qint64 end = playbackEnd(programDurationMs());
    if (const std::optional<PlaylistItemState> item = preparedItem()) {
        const qint64 reached =
            playedItemId_ == item->id && playedPositionMs_ >= 0
                ? playedPositionMs_
                      + qint64(double(playedPositionRead_.elapsed()) * std::max(playbackRate_, 0.0))
                : -1;
        tavrin::reportEarlyEnd(userInfoCenter_, *item, reached, end);
    }
    if (completeArmedTake(end))
        return;
    // The output has the next item already; a program that cannot follow it goes OFF AIR, so
    // what is heard and seen is what the panel shows.
    armedTake_.reset();
    const QString text =
        QStringLiteral("The prepared next playlist item could not be taken ON AIR.");
    clearOnAir();
    setFault(text);
    showWarning(text);
}

bool ProgramPlayoutController::completeArmedTake(qint64 end) {
    if (!armedTake_ || !model_ || !programPanel_)
        return false;
    const ArmedTakeRecord armed = *armedTake_;
    const PlaylistItemPlayoutStateMachine::PreparedMedia* prepared =
        programPlayout_.preparedMedia();
    const std::optional<PlaylistItemState> target = model_->itemState(armed.targetItemId);
    if (!prepared || !target)
        return false;
    const quint64 itemId = prepared->itemId;
    // The item that ended keeps its state machine's count; the take goes on as it was armed,
    // whatever its settings read now.
    const std::optional<PlaylistEndMode> mode = programPlayout_.finish();
    qInfo().noquote() << QStringLiteral(
                             "AUTO PROGRAM completion item=%1 endMode=%2 armedEndMode=%3 "
                             "positionMs=%4")
                             .arg(itemId)
                             .arg(mode ? int(*mode) : -1)
                             .arg(int(armed.endMode))
                             .arg(end);
    selectNextItemAfterOnAir(itemId);
    NextTransitionState& next = nextTransitions_[kProgram];
    next.endMode = armed.endMode;
    next.takeWhenReady = true;
    const bool crossfade = armed.take.mode == DualDeckPlayer::ArmedTakeMode::Crossfade;
    qInfo().noquote() << QStringLiteral(
                             "AUTO PROGRAM transition target=%1 mode=%2 crossfade=%3 "
                             "durationMs=%4 paused=%5")
                             .arg(target->id)
                             .arg(int(armed.endMode))
                             .arg(crossfade ? QStringLiteral("true") : QStringLiteral("false"))
                             .arg(armed.crossfadeMs)
                             .arg(armed.take.arrivesPaused ? 1 : 0);
    return takeCueOnAir(*target, crossfade, armed.crossfadeMs, &armed);
}

bool ProgramPlayoutController::armedTakeSwitched() const {
    return armedTake_ && player_->armedTakeSwitched();
}

void ProgramPlayoutController::settleArmedTake() {
    if (settlingArmedTake_ || !armedTakeSwitched())
        return;
    settlingArmedTake_ = true;
    updatePlaybackUi();
    settlingArmedTake_ = false;
}

void ProgramPlayoutController::replanNextItem() {
    if (shuttingDown_ || !programPanel_ || armedTakeSwitched())
        return;
    const qint64 end = playbackEnd(programDurationMs());
    const qint64 position = programPositionMs();
    if (programPlayout_.preparedMedia() && end >= 0 && position >= 0)
        maybePrepareNextItem(PlayoutTarget::Program, position, end);
    updateArmedTake(position, end);
}
