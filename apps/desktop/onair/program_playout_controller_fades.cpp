// Item fade-in and fade-out of the ON AIR item, the deck crossfade after a take with the playlist
// rows' highlight crossing over, and fade to black. Each fade is handed to the player once, which
// renders it on the media side; the QVariantAnimations on the GUI thread keep the fades' state and
// show how far the output has got on the ON AIR panel's item fader and the playlist rows.

#include "onair/program_playout_controller.h"

#include "onair/program_panel.h"
#include "onair/program_playout_controller_internal.h"
#include "player/dual_deck_player.h"
#include "playlist/playlist_model.h"
#include "playlist_panel/playlist_panel.h"

#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

using tavrin::program_playout::fadeDurationMs;
using tavrin::program_playout::run;

namespace {

constexpr int kFtbFadeMs = 1000;

double unit(const QVariant& value) {
    return std::clamp(value.toDouble(), 0.0, 1.0);
}

}  // namespace

void ProgramPlayoutController::connectFadeAnimations() {
    // Named so that tools and tests can tell the four apart.
    ftbAnimation_->setObjectName(QStringLiteral("ftbAnimation"));
    crossfadeAnimation_->setObjectName(QStringLiteral("crossfadeAnimation"));
    itemFadeInAnimation_->setObjectName(QStringLiteral("itemFadeInAnimation"));
    itemFadeOutAnimation_->setObjectName(QStringLiteral("itemFadeOutAnimation"));

    connect(itemFadeInAnimation_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) {
                itemFadeInLevel_ = unit(value);
                showItemFadeLevel();
            });
    connect(itemFadeOutAnimation_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) {
                itemFadeOutLevel_ = unit(value);
                showItemFadeLevel();
            });

    connect(crossfadeAnimation_, &QVariantAnimation::valueChanged, this, [this] {
        if (!player_->crossfadeActive()) {
            // The player has ended the crossfade on the media clock: the display goes to its end
            // (which finishes it) rather than stopping where the window had got.
            if (crossfadeAnimation_->state() == QAbstractAnimation::Running
                && crossfadeAnimation_->currentTime() < crossfadeAnimation_->duration()) {
                crossfadeAnimation_->setCurrentTime(crossfadeAnimation_->duration());
                return;
            }
            crossfadeAnimation_->stop();
            finishHighlightCrossfade();
            return;
        }
        crossfadeProgress_ = std::clamp(player_->crossfadeProgress(), 0.0, 1.0);
        applyOnAirHighlightProgress(player_->itemFadeLevel());
    });
    connect(crossfadeAnimation_, &QVariantAnimation::finished, this, [this] {
        if (player_->crossfadeActive())
            player_->setCrossfadeProgress(1.0f);
        finishHighlightCrossfade();
    });

    connect(ftbAnimation_, &QVariantAnimation::valueChanged, this,
            [this] { ftbCoverage_ = std::clamp(player_->ftbCoverage(), 0.0, 1.0); });
    connect(ftbAnimation_, &QVariantAnimation::finished, this, [this] {
        applyFtbCoverage(ftbActive_ ? 1.0 : 0.0);
        ftbBlinkTimer_.stop();
        ftbBlinkPhase_ = ftbActive_;
        if (programPanel_)
            programPanel_->setFtbButtonActive(ftbActive_);
    });
    connect(&ftbBlinkTimer_, &QTimer::timeout, this, [this] {
        ftbBlinkPhase_ = !ftbBlinkPhase_;
        if (programPanel_)
            programPanel_->setFtbButtonBlink(ftbBlinkPhase_);
    });
}

// --- item level -------------------------------------------------------------------------------

double ProgramPlayoutController::itemFadeLevel() const {
    return std::clamp(itemFadeInLevel_ * itemFadeOutLevel_, 0.0, 1.0);
}

// The operator's hold on the item fader keeps the item's sound on the fader alone.
void ProgramPlayoutController::updateItemFadeSound() {
    player_->setItemFadeSoundFollows(!programPanel_ || !programPanel_->itemFaderOverridden());
}

// Sets the level on the output at once.
void ProgramPlayoutController::applyItemFadeLevel() {
    updateItemFadeSound();
    player_->setItemVideoFadeProgress(float(itemFadeLevel()));
    showItemFadeLevel();
}

// Shows the level the output has reached on the item fader and the ON AIR row.
void ProgramPlayoutController::showItemFadeLevel() {
    const double level =
        player_->currentDeckIndex() >= 0 ? player_->itemFadeLevel() : itemFadeLevel();
    if (programPanel_)
        programPanel_->setItemFadeProgress(level);
    applyOnAirHighlightProgress(level);
}

void ProgramPlayoutController::startItemFadeIn() {
    const std::optional<PlaylistItemState> item = preparedItem();
    if (!item) {
        revealItemAtFullLevel();
        return;
    }
    itemFadeInAnimation_->stop();
    itemFadeOutAnimation_->stop();
    itemFadeOutLevel_ = 1.0;
    itemFadeOutRunning_ = false;
    if (!item->settings.fadeInEnabled) {
        itemFadeInLevel_ = 1.0;
        applyItemFadeLevel();
        return;
    }
    itemFadeInLevel_ = 0.0;
    const int durationMs = fadeDurationMs(item->settings.fadeInDurationMs);
    updateItemFadeSound();
    player_->startItemFade(0.0, 1.0, durationMs);
    showItemFadeLevel();
    run(itemFadeInAnimation_, 0.0, 1.0, durationMs);
}

void ProgramPlayoutController::followItemFadeIn(qint64 durationMs) {
    itemFadeInAnimation_->stop();
    itemFadeOutAnimation_->stop();
    itemFadeOutLevel_ = 1.0;
    itemFadeOutRunning_ = false;
    const double level = std::clamp(player_->itemFadeLevel(), 0.0, 1.0);
    itemFadeInLevel_ = level;
    showItemFadeLevel();
    if (level >= 1.0 || durationMs <= 0)
        return;
    run(itemFadeInAnimation_, level, 1.0,
        std::max(1, int(std::llround(double(fadeDurationMs(durationMs)) * (1.0 - level)))));
}

void ProgramPlayoutController::revealItemAtFullLevel() {
    itemFadeInAnimation_->stop();
    itemFadeInLevel_ = 1.0;
    applyItemFadeLevel();
}

void ProgramPlayoutController::resetItemFades() {
    itemFadeInAnimation_->stop();
    itemFadeOutAnimation_->stop();
    itemFadeInLevel_ = 1.0;
    itemFadeOutLevel_ = 1.0;
    itemFadeOutRunning_ = false;
    applyItemFadeLevel();
    if (playlistPanel_ && model_ && model_->onAirItemId() != 0)
        playlistPanel_->setOnAirHighlightOpacity(model_->onAirItemId(), 1.0);
}

void ProgramPlayoutController::finishItemFadeForEnd(bool leaveBlack) {
    itemFadeInAnimation_->stop();
    itemFadeOutAnimation_->stop();
    itemFadeInLevel_ = 1.0;
    itemFadeOutLevel_ = leaveBlack ? 0.0 : 1.0;
    itemFadeOutRunning_ = leaveBlack;
    applyItemFadeLevel();
}

void ProgramPlayoutController::revealItemAfterRepeat() {
    finishItemFadeForEnd(false);
}

// The fades follow the item's transport: a paused item holds its fade where the output is, and
// play continues it from there over the time the fade had left.
void ProgramPlayoutController::pauseItemFades() {
    bool held = false;
    for (QVariantAnimation* animation : {itemFadeInAnimation_, itemFadeOutAnimation_}) {
        if (animation->state() == QAbstractAnimation::Running) {
            animation->pause();
            held = true;
        }
    }
    // Also a fade-out written ahead that has not begun: it is written again for the end that
    // play gives.
    if (held || player_->currentDeckIndex() >= 0)
        player_->holdItemFade();
}

void ProgramPlayoutController::resumeItemFades() {
    QVariantAnimation* resumed = nullptr;
    for (QVariantAnimation* animation : {itemFadeInAnimation_, itemFadeOutAnimation_}) {
        if (animation->state() == QAbstractAnimation::Paused) {
            animation->resume();
            resumed = animation;
        }
    }
    if (!resumed)
        return;
    // The fade-out, when both were held, decides where the level goes, over what the output's
    // fade had left when held (the window's animation may lag it).
    const bool fadingOut = itemFadeOutAnimation_->state() == QAbstractAnimation::Running;
    const double target = fadingOut ? 0.0 : itemFadeOutLevel_;
    player_->startItemFade(DualDeckPlayer::kFromCurrent, target,
                           int(std::max<qint64>(1, player_->heldItemFadeLeftMs())));
}

// The time left at the current rate: what the fade-out has, so it ends with the item.
qint64 ProgramPlayoutController::timeLeftMs(qint64 position, qint64 end) const {
    const double rate = playbackRate_ > 0.0 && std::isfinite(playbackRate_) ? playbackRate_ : 1.0;
    return qint64(std::llround(double(end - position) / rate));
}

void ProgramPlayoutController::maybeStartItemFadeOut(qint64 position, qint64 end) {
    if (end < position || position < 0 || !programIsPlaying())
        return;
    const std::optional<PlaylistItemState> item = preparedItem();
    if (!item || usesAlternatingRepeat())
        return;
    if (!item->settings.fadeOutEnabled) {
        // Switched off before it began: what was written ahead for the end is taken back.
        if (!itemFadeOutRunning_)
            player_->takeBackItemFadeOut();
        return;
    }
    const int durationMs = fadeDurationMs(item->settings.fadeOutDurationMs);
    // A timed still's end is its clock's: the fade-out is written for it again whenever the
    // clock has moved.
    const bool still = programStillClock_.active();
    const std::optional<qint64> stillEndsInUs = still ? stillRemainingUs() : std::nullopt;
    if ((!still || stillEndsInUs)
        && player_->scheduleItemFadeOut(durationMs, stillEndsInUs.value_or(-1))) {
        // The player times the fade-out on the media clock to end with the item, and keeps it
        // there when the end moves; this only shows it once it has begun on the output.
        const qint64 left = still ? *stillEndsInUs / 1000 : player_->timeLeftMs();
        if (itemFadeOutRunning_ || left < 0 || durationMs < left)
            return;
        itemFadeOutRunning_ = true;
        itemFadeOutAnimation_->stop();
        itemFadeOutLevel_ = 1.0;
        run(itemFadeOutAnimation_, 1.0, 0.0, int(std::max<qint64>(1, left)));
        return;
    }
    if (itemFadeOutRunning_)
        return;
    // Without a deck to time it on, the fade-out starts from the poll.
    const qint64 left = timeLeftMs(position, end);
    if (durationMs < left)
        return;
    itemFadeOutRunning_ = true;
    itemFadeOutAnimation_->stop();
    itemFadeOutLevel_ = 1.0;
    const int remainingMs = int(std::max<qint64>(1, left));
    updateItemFadeSound();
    player_->startItemFade(DualDeckPlayer::kFromCurrent, 0.0, remainingMs);
    showItemFadeLevel();
    run(itemFadeOutAnimation_, 1.0, 0.0, remainingMs);
}

// After a rate change, a running fade-out is timed again to end with the item.
void ProgramPlayoutController::retimeItemFadeOut() {
    if (itemFadeOutAnimation_->state() != QAbstractAnimation::Running)
        return;
    const qint64 position = programPositionMs();
    const qint64 end = playbackEnd(programDurationMs());
    if (position < 0 || end < position)
        return;
    const std::optional<PlaylistItemState> item = preparedItem();
    if (!programStillClock_.active() && item
        && player_->scheduleItemFadeOut(fadeDurationMs(item->settings.fadeOutDurationMs))) {
        const qint64 left = player_->timeLeftMs();
        run(itemFadeOutAnimation_, itemFadeOutLevel_, 0.0,
            int(std::max<qint64>(1, left >= 0 ? left : timeLeftMs(position, end))));
        return;
    }
    const int durationMs = int(std::max<qint64>(1, timeLeftMs(position, end)));
    player_->startItemFade(DualDeckPlayer::kFromCurrent, 0.0, durationMs);
    run(itemFadeOutAnimation_, itemFadeOutLevel_, 0.0, durationMs);
}

// --- crossfade and row highlight --------------------------------------------------------------

void ProgramPlayoutController::applyOnAirHighlightProgress(double level) {
    if (!playlistPanel_ || !model_)
        return;
    double onAirLevel = level;
    if (outgoingHighlightItemId_ != 0) {
        playlistPanel_->setOnAirHighlightOpacity(
            outgoingHighlightItemId_, outgoingHighlightLevel_ * (1.0 - crossfadeProgress_));
        onAirLevel = crossfadeProgress_ * level;
    }
    if (const quint64 onAir = model_->onAirItemId())
        playlistPanel_->setOnAirHighlightOpacity(onAir, onAirLevel);
}

void ProgramPlayoutController::finishHighlightCrossfade() {
    if (playlistPanel_ && outgoingHighlightItemId_ != 0)
        playlistPanel_->setOnAirHighlightOpacity(outgoingHighlightItemId_, 0.0);
    outgoingHighlightItemId_ = 0;
    crossfadeProgress_ = 1.0;
    outgoingHighlightLevel_ = 0.0;
    applyOnAirHighlightProgress(itemFadeLevel());
}

void ProgramPlayoutController::startCrossfadeAnimation(qint64 durationMs) {
    if (!player_->crossfadeActive())
        return;
    const int duration = fadeDurationMs(durationMs);
    player_->runCrossfade(duration);
    run(crossfadeAnimation_, 0.0, 1.0, duration);
}

// --- fade to black ----------------------------------------------------------------------------

void ProgramPlayoutController::applyFtbCoverage(double coverage) {
    ftbCoverage_ = std::clamp(coverage, 0.0, 1.0);
    player_->setFtbCoverage(ftbCoverage_);
}

void ProgramPlayoutController::toggleFtb() {
    ftbActive_ = !ftbActive_;
    Q_EMIT ftbChanged(ftbActive_);
    // Always the full second, so a reversal mid-fade retraces the way back at its own pace, from
    // the coverage the output has reached.
    const double target = ftbActive_ ? 1.0 : 0.0;
    ftbCoverage_ = std::clamp(player_->ftbCoverage(), 0.0, 1.0);
    player_->startFtbFade(target, kFtbFadeMs);
    run(ftbAnimation_, ftbCoverage_, target, kFtbFadeMs);
    ftbBlinkPhase_ = true;
    if (programPanel_)
        programPanel_->setFtbButtonBlink(true);
    ftbBlinkTimer_.start();
}

void ProgramPlayoutController::resetFtb() {
    ftbAnimation_->stop();
    ftbBlinkTimer_.stop();
    const bool wasActive = ftbActive_;
    ftbActive_ = false;
    ftbBlinkPhase_ = false;
    applyFtbCoverage(0.0);
    if (programPanel_)
        programPanel_->setFtbButtonActive(false);
    if (wasActive)
        Q_EMIT ftbChanged(false);
}
