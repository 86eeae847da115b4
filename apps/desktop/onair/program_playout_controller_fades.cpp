// Item fade-in and fade-out of the ON AIR picture, the deck crossfade after a take with the
// playlist rows' highlight crossing over, and fade to black. All run as QVariantAnimations on the
// GUI thread; the levels reach the player, the ON AIR panel's item fader and the playlist panel.

#include "onair/program_playout_controller.h"

#include "onair/program_panel.h"
#include "player/dual_deck_player.h"
#include "playlist/playlist_model.h"
#include "playlist_panel/playlist_panel.h"

#include <QVariantAnimation>

#include <algorithm>

namespace {

constexpr qint64 kMinFadeMs = 100;
constexpr qint64 kMaxFadeMs = 60000;
constexpr int kFtbFadeMs = 1000;

int fadeDurationMs(qint64 ms) {
    return int(std::clamp(ms, kMinFadeMs, kMaxFadeMs));
}

double unit(const QVariant& value) {
    return std::clamp(value.toDouble(), 0.0, 1.0);
}

void run(QVariantAnimation* animation, double from, double to, int durationMs) {
    animation->stop();
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->setDuration(std::max(1, durationMs));
    animation->start();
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
                applyItemFadeLevel();
            });
    connect(itemFadeOutAnimation_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) {
                itemFadeOutLevel_ = unit(value);
                applyItemFadeLevel();
            });

    connect(crossfadeAnimation_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) {
                crossfadeProgress_ = unit(value);
                applyOnAirHighlightProgress(itemFadeLevel());
                if (!player_->setCrossfadeProgress(float(crossfadeProgress_))) {
                    crossfadeAnimation_->stop();
                    finishHighlightCrossfade();
                }
            });
    connect(crossfadeAnimation_, &QVariantAnimation::finished, this, [this] {
        if (player_->crossfadeActive())
            player_->setCrossfadeProgress(1.0f);
        finishHighlightCrossfade();
    });

    connect(ftbAnimation_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { applyFtbCoverage(value.toDouble()); });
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
            programPanel_->setFtbButtonActive(ftbBlinkPhase_);
    });
}

// --- item level -------------------------------------------------------------------------------

double ProgramPlayoutController::itemFadeLevel() const {
    return std::clamp(itemFadeInLevel_ * itemFadeOutLevel_, 0.0, 1.0);
}

void ProgramPlayoutController::applyItemFadeLevel() {
    const double level = itemFadeLevel();
    player_->setItemVideoFadeProgress(float(level));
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
    applyItemFadeLevel();
    run(itemFadeInAnimation_, 0.0, 1.0, fadeDurationMs(item->settings.fadeInDurationMs));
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

// The fades follow the item's transport: a paused item holds its fade where it is.
void ProgramPlayoutController::pauseItemFades() {
    for (QVariantAnimation* animation : {itemFadeInAnimation_, itemFadeOutAnimation_}) {
        if (animation->state() == QAbstractAnimation::Running)
            animation->pause();
    }
}

void ProgramPlayoutController::resumeItemFades() {
    for (QVariantAnimation* animation : {itemFadeInAnimation_, itemFadeOutAnimation_}) {
        if (animation->state() == QAbstractAnimation::Paused)
            animation->resume();
    }
}

void ProgramPlayoutController::maybeStartItemFadeOut(qint64 position, qint64 end) {
    if (end < position || position < 0 || itemFadeOutRunning_ || !programIsPlaying())
        return;
    const std::optional<PlaylistItemState> item = preparedItem();
    if (!item || !item->settings.fadeOutEnabled || usesAlternatingRepeat())
        return;
    const qint64 left = end - position;
    if (fadeDurationMs(item->settings.fadeOutDurationMs) < left)
        return;
    itemFadeOutRunning_ = true;
    itemFadeOutAnimation_->stop();
    itemFadeOutLevel_ = 1.0;
    applyItemFadeLevel();
    run(itemFadeOutAnimation_, 1.0, 0.0, int(std::max<qint64>(1, left)));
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
    run(crossfadeAnimation_, 0.0, 1.0, fadeDurationMs(durationMs));
}

// --- fade to black ----------------------------------------------------------------------------

void ProgramPlayoutController::applyFtbCoverage(double coverage) {
    ftbCoverage_ = std::clamp(coverage, 0.0, 1.0);
    player_->setFtbCoverage(ftbCoverage_);
}

void ProgramPlayoutController::toggleFtb() {
    ftbActive_ = !ftbActive_;
    Q_EMIT ftbChanged(ftbActive_);
    // Always the full second, so a reversal mid-fade retraces the way back at its own pace.
    run(ftbAnimation_, ftbCoverage_, ftbActive_ ? 1.0 : 0.0, kFtbFadeMs);
    ftbBlinkPhase_ = true;
    if (programPanel_)
        programPanel_->setFtbButtonActive(true);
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
