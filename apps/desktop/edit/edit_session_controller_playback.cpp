// The file half of the EDIT tick, the transport, seeking, frame steps and scanning. Seeks wait
// for the next tick, so that several within one tick reach the player as one.

#include "edit/edit_panel.h"
#include "edit/edit_session_controller.h"
#include "playlist/playlist_model.h"

#include <algorithm>
#include <utility>

namespace {

// Runs a loaded file on each UI tick and carries out the operator's transport commands. Seeks and
// frame steps leave a target in pendingSeekMs; the tick hands it to the player and then holds the
// timeline at settleTargetMs until the reported position catches up. Fast-forward is played by the
// player itself, while rewind keeps it paused and moves the timeline alone by a clock. The
// commands go through stopScanInternal first, which must succeed before anything else touches the
// player.
constexpr int kPlainSettleTicks = 10;
// Counted in 33 ms ticks: the plain wait of 10 is about a third of a second, this one about two
// seconds.
constexpr int kAccurateSettleTicks = 60;
constexpr qint64 kPlainSettleToleranceMs = 1000;
constexpr qint64 kStaleEosMs = 1000;
constexpr int kEosGraceTicks = 8;
constexpr double kForwardScanRate = 2.0;
const QString kPlaybackStopped = QStringLiteral("EDIT ERROR | Only EDIT playback was stopped");

QString flag(bool value) {
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

}  // namespace

// One tick in fixed order: offline state, load in progress, queued seek, duration, then rewind,
// fast-forward or normal playback. Each scan branch returns, so the settling, meter and
// end-of-stream steps at the bottom run in normal playback alone.
void EditSessionController::updateFileStep() {
    if (player.mediaOffline()) {
        loadPending = false;
        pendingSeekMs.reset();
        settleTargetMs.reset();
        // Marking and announcing once per episode: a mark on every tick would restart the
        // playlist's availability scan and repeat the operator message 30 times a second.
        if (!std::exchange(mediaOfflineReported, true)) {
            if (playlistModel && itemId != 0)
                playlistModel->setFileMediaOffline(itemId);
            editPanel->setTransportEnabled(false);
            status(QStringLiteral("MEDIA OFFLINE"), true);
        }
        return;
    }
    // While the player is busy just an error is acted on, and the return keeps a queued seek
    // waiting until loading has ended.
    if (loadPending) {
        if (player.isBusy()) {
            QString detail;
            if (player.takeEvent(detail) == EditPlayer::Error) {
                loadPending = false;
                editPanel->setTransportEnabled(false);
                status(detail, true);
            }
            return;
        }
        loadPending = false;
        editPanel->setTransportEnabled(player.hasMedia());
        updateEditorState();
        if (player.hasMedia())
            status(QStringLiteral("EDIT loaded | %1").arg(itemName), false);
    }
    // Rewind runs with the player paused, so the scan direction is tested too; otherwise the panel
    // would show a stopped deck.
    editPanel->setPlaybackState(scanDirection != 0 || player.isPlaying());

    if (pendingSeekMs) {
        // The request is taken out before the player is asked, so a refused seek is reported once
        // and not tried again on the next tick.
        const qint64 target = *std::exchange(pendingSeekMs, std::nullopt);
        const bool accurate = std::exchange(pendingSeekAccurate, false);
        bool ok = false;
        if (accurate) {
            ok = player.seekAccurate(target);
            if (ok) {
                settleTargetMs = target;
                settleTicksLeft = kAccurateSettleTicks;
                // A step must land on its own frame, so the tolerance is a third of a frame but at
                // least 2 ms. Frames of 40 ms give 13 ms; frames of 3 ms give 1, raised to 2.
                settleToleranceMs = std::max<qint64>(player.frameDurationMs() / 3, 2);
            }
        } else {
            ok = player.seek(target);
            if (ok) {
                settleTargetMs = target;
                settleTicksLeft = kPlainSettleTicks;
                settleToleranceMs = kPlainSettleToleranceMs;
            }
        }
        if (!ok)
            status(QStringLiteral("EDIT seek failed."), true);
    }

    const qint64 duration = player.durationMs();
    // A negative duration means it is not known yet and is passed neither to the playlist nor to
    // the panel.
    if (duration >= 0) {
        if (playlistModel && itemId != 0)
            playlistModel->setKnownMediaDuration(itemId, duration);
        editPanel->setTimelineDuration(duration);
    }

    QString detail;
    if (scanDirection < 0) {
        // The scan state is cleared by hand here. stopScanInternal would first ask the player that
        // has just failed to seek and to play or pause.
        if (player.takeEvent(detail) == EditPlayer::Error) {
            pendingSeekMs.reset();
            settleTargetMs.reset();
            scanPositionMs.reset();
            settleTicksLeft = 0;
            scanOriginMs = 0;
            scanDirection = 0;
            resumeAfterScan = false;
            editPanel->setTransportEnabled(player.hasMedia());
            updateEditorState();
            editPanel->setStatusToolTip(detail);
            status(kPlaybackStopped, true);
            return;
        }
        // Measured from the start of the rewind, not added up per tick, so late ticks do not slow
        // it down. From 10000 ms, after 1500 ms the advance is 3000 and the timeline shows 7000;
        // after 5000 ms nothing remains and the boundary stop follows.
        const qint64 advance = scanClock.isValid() ? qint64(2.0 * double(scanClock.elapsed())) : 0;
        const qint64 remaining = scanOriginMs - advance;
        scanPositionMs = std::max<qint64>(remaining, 0);
        editPanel->setTimelinePosition(*scanPositionMs);
        if (remaining <= 0)
            stopScanInternal(true);
        else
            resetAudioPresentation();
        return;
    }
    if (scanDirection > 0) {
        const int event = player.takeEvent(detail);
        if (event == EditPlayer::Error) {
            // Stays -1 unless the player reports where it stopped, and the timeline is then left
            // where it is.
            std::int64_t recovery = -1;
            const bool stopped = player.stopForwardScan(false, false, recovery);
            appendEditScanLog(QStringLiteral("error direction=%1 pos=%2 recovery=%3")
                                  .arg(scanDirection)
                                  .arg(recovery)
                                  .arg(flag(stopped)));
            pendingSeekMs.reset();
            settleTargetMs.reset();
            settleTicksLeft = 0;
            scanDirection = 0;
            resumeAfterScan = false;
            if (recovery >= 0)
                editPanel->setTimelinePosition(recovery);
            editPanel->setTransportEnabled(player.hasMedia());
            updateEditorState();
            editPanel->setStatusToolTip(detail);
            status(kPlaybackStopped, true);
            return;
        }
        // Either event ends the scan without resuming playback, whatever the deck did before it.
        if (event == EditPlayer::EndOfStream || event == EditPlayer::ScanBoundary) {
            appendEditScanLog(QStringLiteral("boundary direction=%1 pos=%2 duration=%3")
                                  .arg(scanDirection)
                                  .arg(player.positionMs())
                                  .arg(duration));
            stopScanInternal(true);
            return;
        }
        const qint64 position = player.positionMs();
        // The slider is not moved while the operator holds it.
        if (position >= 0 && !editPanel->isTimelineSliderDown())
            editPanel->setTimelinePosition(position);
        resetAudioPresentation();
        return;
    }

    const qint64 position = player.positionMs();
    if (!editPanel->isTimelineSliderDown() && position >= 0) {
        // After a seek the player may still report the old position. With a plain seek from 2000
        // to 60000 the difference of 58000 exceeds 1000, so the slider stays at 60000 instead of
        // jumping back.
        if (settleTargetMs && std::abs(position - *settleTargetMs) > settleToleranceMs) {
            // The test comes before the decrement: a count of 10 holds the target for nine ticks,
            // and the tenth gives up and shows the real position.
            if (settleTicksLeft-- >= 2) {
                editPanel->setTimelinePosition(*settleTargetMs);
            } else {
                settleTargetMs.reset();
                editPanel->setTimelinePosition(position);
            }
        } else {
            settleTargetMs.reset();
            editPanel->setTimelinePosition(position);
        }
    }
    const EditPlayer::AudioLevel level = player.audioLevel();
    editPanel->setAudioLevel(level.leftDb, level.rightDb, level.over);
    updateInputSignalIndicator(player.inputAudioLevel());

    const int event = player.takeEvent(detail);
    if (event == EditPlayer::Error || event == EditPlayer::MediaOffline) {
        pendingSeekMs.reset();
        settleTargetMs.reset();
        settleTicksLeft = 0;
        editPanel->setTransportEnabled(player.hasMedia());
        updateEditorState();
        editPanel->setStatusToolTip(detail);
        status(kPlaybackStopped, true);
    } else if (event == EditPlayer::EndOfStream) {
        const qint64 at = player.positionMs();
        const qint64 length = player.durationMs();
        // An end reported more than a second before the real end is ignored. With a length of
        // 60000, one at 58000 is dropped and one at 59500 goes on. An unknown position or length
        // skips this test.
        if (at >= 0 && length >= 1 && at < length - kStaleEosMs) {
            appendEditScanLog(
                QStringLiteral("ignore stale eos pos=%1 duration=%2").arg(at).arg(length));
            eosGraceTicks = 0;
            return;
        }
        // For a few ticks after fast-forward an end of stream is swallowed, so it does not send
        // the deck back to the start. Returning here avoids counting the same tick twice below.
        if (eosGraceTicks > 0) {
            --eosGraceTicks;
            return;
        }
        stopPlayback();
    }
    if (eosGraceTicks > 0)
        --eosGraceTicks;
}

// Reports a command whose result is already known: the callers' player call runs while the
// argument is evaluated, so it takes effect even without a panel.
void EditSessionController::runTransport(const QString& label, bool succeeded) {
    if (!editPanel)
        return;
    if (succeeded)
        status(QStringLiteral("EDIT %1 | %2").arg(label, itemName), false);
    else
        status(QStringLiteral("EDIT %1 failed.").arg(label), true);
}

void EditSessionController::play() {
    // A running scan is ended first, and if that fails the command is dropped, because the scan
    // stop has already reported the failure.
    if (!liveSourcePath.isEmpty() || !stopScanInternal(false))
        return;
    runTransport(QStringLiteral("Play"), player.play());
    if (editPanel)
        editPanel->setPlaybackState(player.isPlaying());
}

void EditSessionController::pause() {
    if (!liveSourcePath.isEmpty() || !stopScanInternal(false))
        return;
    runTransport(QStringLiteral("Pause"), player.pause());
    if (editPanel)
        editPanel->setPlaybackState(player.isPlaying());
}

// Serves the operator's command and the end of stream seen by the tick. If the player refuses to
// stop, the timeline and the queued seek stay untouched.
void EditSessionController::stopPlayback() {
    if (!liveSourcePath.isEmpty() || !stopScanInternal(false) || !editPanel)
        return;
    if (!player.stop()) {
        status(QStringLiteral("Failed to stop EDIT."), true);
        return;
    }
    // A seek left in the queue would move the player away from the start on the next tick.
    pendingSeekMs.reset();
    settleTargetMs.reset();
    settleTicksLeft = 0;
    editPanel->setTimelinePosition(0);
    editPanel->setPlaybackState(false);
    status(QStringLiteral("EDIT Stop | %1").arg(itemName), false);
}

void EditSessionController::seek(qint64 positionMs) {
    if (!liveSourcePath.isEmpty() || !stopScanInternal(false))
        return;
    // Must follow stopScanInternal, which clears the queue when it ends a scan. A later call
    // before the tick overwrites this target, so the last one wins.
    pendingSeekMs = positionMs;
    pendingSeekAccurate = false;
}

// The labelled jumps' way to seek: unlike seek() it limits the target, moves the timeline at once
// and sets a status.
void EditSessionController::requestSeek(qint64 positionMs, const QString& label) {
    if (!liveSourcePath.isEmpty() || !stopScanInternal(false) || !editPanel || !player.hasMedia())
        return;
    const qint64 duration = player.durationMs();
    qint64 target = positionMs;
    // With a duration of 60000, a target of 75000 becomes 60000 and -5 becomes 0. While the
    // duration is unknown there is no upper limit.
    if (positionMs < 0)
        target = 0;
    else if (duration >= 0 && duration < positionMs)
        target = duration;
    pendingSeekMs = target;
    pendingSeekAccurate = false;
    editPanel->setTimelinePosition(target);
    status(QStringLiteral("EDIT %1 | %2").arg(label, itemName), false);
}

void EditSessionController::jumpToStart() {
    requestSeek(0, QStringLiteral("Go to start"));
}

void EditSessionController::jumpToIn() {
    if (!editPanel || !playlistModel || !player.hasMedia())
        return;
    // An item id of 0 means nothing is loaded and takes the same error path as an item the
    // playlist no longer has.
    const auto record = itemId == 0 ? std::nullopt : playlistModel->itemState(itemId);
    if (!record) {
        status(QStringLiteral("Could not go to the EDIT In point."), true);
        return;
    }
    requestSeek(record->settings.inPointMs, QStringLiteral("Go to In point"));
}

void EditSessionController::jumpToOut() {
    if (!editPanel || !playlistModel || !player.hasMedia())
        return;
    const auto record = itemId == 0 ? std::nullopt : playlistModel->itemState(itemId);
    if (!record) {
        status(QStringLiteral("Could not go to the EDIT Out point."), true);
        return;
    }
    const qint64 duration = player.durationMs();
    // Without an Out point the end of the file stands in for it, and an unknown, negative duration
    // becomes 0.
    const qint64 target =
        record->settings.outPointMs ? *record->settings.outPointMs : std::max<qint64>(duration, 0);
    requestSeek(target, QStringLiteral("Go to Out point"));
}

void EditSessionController::jumpToEnd() {
    if (!liveSourcePath.isEmpty())
        return;
    // Checked here because requestSeek would turn a negative target into a jump to the start.
    const qint64 duration = player.durationMs();
    if (duration >= 0)
        requestSeek(duration, QStringLiteral("Go to end"));
    else if (editPanel)
        status(QStringLiteral("Could not determine the EDIT end position."), true);
}

void EditSessionController::stepFrames(int frameCount) {
    if (frameCount == 0 || !editPanel || !player.hasMedia() || !stopScanInternal(false))
        return;
    // Stepping works on a standing picture, so playback is paused first and stays paused
    // afterwards.
    if (player.isPlaying() && !player.pause()) {
        status(QStringLiteral("Failed to pause EDIT for frame stepping."), true);
        return;
    }
    // From the frame on the monitor when no seek is under way, so one step shows the next frame.
    const qint64 base = pendingSeekMs
                            ? *pendingSeekMs
                            : (settleTargetMs ? *settleTargetMs : player.shownFramePositionMs());
    if (base < 0) {
        status(QStringLiteral("Could not determine the EDIT frame position."), true);
        return;
    }
    // Quick steps add up because a target still queued or settling is the base of the next one. If
    // one step leads from 1000 to 1040, a second before the tick starts from 1040, not from the
    // frame still shown.
    qint64 target = player.frameStepTargetMs(base, frameCount);
    const qint64 duration = player.durationMs();
    if (duration >= 0 && duration < target)
        target = duration;
    target = std::max<qint64>(target, 0);
    pendingSeekMs = target;
    // Makes the tick use seekAccurate with the narrow tolerance and the longer wait.
    pendingSeekAccurate = true;
    editPanel->setTimelinePosition(target);
    editPanel->setPlaybackState(false);
    resetAudioPresentation();
}

void EditSessionController::startScanForward() {
    startScan(1);
}

void EditSessionController::startScanBackward() {
    startScan(-1);
}

void EditSessionController::stopScan() {
    stopScanInternal(false);
}

// Starts a scan from the player's position. Asking for the direction already running changes
// nothing, while the opposite one first stops the current scan, which restores playback if it was
// running before.
void EditSessionController::startScan(int direction) {
    if (!editPanel || direction == 0 || !player.hasMedia())
        return;
    if (scanDirection == direction || !stopScanInternal(false))
        return;
    const qint64 position = player.positionMs();
    const qint64 duration = player.durationMs();
    if (position < 0 || duration <= 0) {
        status(QStringLiteral("Could not determine the EDIT scan position."), true);
        return;
    }
    // There is nowhere to go from the edge: the timeline is put there and no scan begins.
    if ((direction < 0 && position == 0) || (direction > 0 && position >= duration)) {
        editPanel->setTimelinePosition(direction < 0 ? 0 : duration);
        status(QStringLiteral("EDIT %1 | %2")
                   .arg(direction < 0 ? QStringLiteral("Start") : QStringLiteral("End"), itemName),
               false);
        return;
    }
    const bool playing = player.isPlaying();
    // Must be read before the rewind branch pauses the player, or the earlier playback would be
    // forgotten.
    resumeAfterScan = playing;
    // A seek still queued would move the player during the scan, and a settling target belongs to
    // a position the scan leaves.
    pendingSeekMs.reset();
    settleTargetMs.reset();
    settleTicksLeft = 0;
    eosGraceTicks = 0;
    const QString rate = QString::number(kForwardScanRate, 'f', 1);
    if (direction < 0) {
        if (playing && !player.pause()) {
            resumeAfterScan = false;
            status(QStringLiteral("Failed to prepare EDIT for rewind."), true);
            appendEditScanLog(QStringLiteral("start failed direction=-1"));
            return;
        }
        // Set after the pause has succeeded, so a failed start leaves the deck out of scan mode.
        scanDirection = -1;
        scanOriginMs = position;
        scanPositionMs = position;
        // Pairs with scanOriginMs: the tick subtracts twice this clock's time from the origin.
        scanClock.restart();
        appendEditScanLog(
            QStringLiteral("start direction=-1 pos=%1 rate=%2 playing=%3 mode=timeline")
                .arg(position)
                .arg(rate, flag(playing)));
        resetAudioPresentation();
        status(QStringLiteral("EDIT Rewind (position only) | %1").arg(itemName), false);
        return;
    }
    // Here the player moves at the scan rate itself, so the tick reads its position instead of
    // working it out.
    if (!player.startForwardScan(kForwardScanRate)) {
        resumeAfterScan = false;
        status(QStringLiteral("EDIT scan failed."), true);
        appendEditScanLog(QStringLiteral("start failed direction=1"));
        return;
    }
    scanDirection = 1;
    appendEditScanLog(QStringLiteral("start direction=1 pos=%1 rate=%2 playing=%3 mode=video")
                          .arg(position)
                          .arg(rate, flag(playing)));
    status(QStringLiteral("EDIT Fast-forward | %1").arg(itemName), false);
}

// Ends a scan in either direction and reports whether the player is back in its normal state; with
// no scan running it is true at once. The scan state is cleared even on failure, so the next
// command is not blocked by the same scan. At a boundary playback is not resumed.
bool EditSessionController::stopScanInternal(bool atBoundary) {
    if (scanDirection == 0)
        return true;
    const int direction = scanDirection;
    const bool resume = resumeAfterScan && !atBoundary;
    std::int64_t position = -1;
    bool succeeded = false;
    if (direction < 0) {
        // Uses the position last shown by the tick, so the picture lands where the timeline
        // stands; before the first tick that is the origin.
        const qint64 target = atBoundary ? 0 : (scanPositionMs ? *scanPositionMs : scanOriginMs);
        position = target;
        // Sent straight to the player, not queued for the tick, because play or pause has to come
        // after the seek. A failed seek skips them.
        succeeded = player.seek(target) && (resume ? player.play() : player.pause());
    } else {
        succeeded = player.stopForwardScan(resume, atBoundary, position);
    }
    appendEditScanLog(QStringLiteral("stop direction=%1 pos=%2 resume=%3 boundary=%4 ok=%5")
                          .arg(direction)
                          .arg(position)
                          .arg(flag(resume), flag(atBoundary), flag(succeeded)));
    // Armed for fast-forward alone, so the tick can swallow an end of stream left over from the
    // scan.
    eosGraceTicks = direction > 0 ? kEosGraceTicks : 0;
    scanDirection = 0;
    resumeAfterScan = false;
    scanPositionMs.reset();
    scanOriginMs = 0;
    pendingSeekMs.reset();
    settleTargetMs.reset();
    settleTicksLeft = 0;
    if (position >= 0) {
        if (editPanel)
            editPanel->setTimelinePosition(position);
        if (direction < 0) {
            // Rewind ends with a real seek, so the timeline is held at the target until the player
            // gets there.
            settleTargetMs = position;
            settleTicksLeft = kPlainSettleTicks;
        }
    }
    if (succeeded) {
        if (editPanel) {
            resetAudioPresentation();
            status(QStringLiteral("EDIT %1 | %2")
                       .arg(atBoundary ? QStringLiteral("Scan boundary")
                                       : (direction < 0 ? QStringLiteral("Rewind stopped")
                                                        : QStringLiteral("Fast-forward stopped")),
                            itemName),
                   false);
        }
    } else {
        status(QStringLiteral("Failed to restore normal EDIT playback."), true);
    }
    return succeeded;
}
