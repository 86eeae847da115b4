/*
 * Joins the program panel's audio controls to the player in both directions. Panel signals and
 * manual fades are passed straight to the player, while a timer polls the player's levels and
 * feeds the panel's meters and lamps. The timer runs as long as ON AIR or BGM is active; when both
 * have ended, reset stops it and clears the display. What was last read and shown is remembered,
 * so a poll updates the item and master meters and the lamps only when there is something to
 * change.
 */
#include "onair/program_audio_controller.h"

#include "onair/program_panel.h"
#include "player/dual_deck_player.h"

#include <algorithm>

namespace {

constexpr int kPollIntervalMs = 8;
// A lamp stays lit this long after the last reading that called for it, so a peak seen in a single
// 8 ms poll is still visible.
constexpr qint64 kSignalLampMs = 250;
constexpr qint64 kFullScaleLampMs = 500;
constexpr double kSignalThresholdDb = -60.0;

}  // namespace

// The player is used without a null check, even when there is no panel, so it must exist and
// outlive this object.
ProgramAudioController::ProgramAudioController(DualDeckPlayer* player, ProgramPanel* panel,
                                               QObject* parent)
    : QObject(parent), player_(player), panel_(panel) {
    if (panel) {
        connect(panel, &ProgramPanel::itemDelayChanged, this,
                [this](int frames) { player_->setItemDelayFrames(frames); });
        connect(panel, &ProgramPanel::masterDelayChanged, this,
                [this](int frames) { player_->setMasterDelayFrames(frames); });
        connect(
            panel, &ProgramPanel::itemEqChanged, this,
            [this](double low, double mid, double high) { player_->setItemEq(low, mid, high); });
        connect(
            panel, &ProgramPanel::masterEqChanged, this,
            [this](double low, double mid, double high) { player_->setMasterEq(low, mid, high); });
        // The mute display also depends on whether the fader is at silence, so a volume change has
        // to refresh it too.
        connect(panel, &ProgramPanel::masterVolumeChanged, this, [this](double gain) {
            player_->setMasterVolume(gain);
            updateMuteAppearance();
        });
        connect(panel, &ProgramPanel::itemVolumeChanged, this,
                [this](double gain) { player_->setItemVolume(gain); });
        connect(panel, &ProgramPanel::masterMuteChanged, this, [this](bool muted) {
            muted_ = muted;
            player_->setMasterMuted(muted);
            updateMuteAppearance();
        });
        // The panel's manual fades run on the audio side; its faders show where the sound is.
        using Target = ProgramPanel::ManualFadeTarget;
        // The panel asks for a fade, stops it or reads its current level through these functions;
        // the player does the actual ramp.
        ProgramPanel::ManualFadeRenderer renderer;
        renderer.start = [this](Target target, double gain, int durationMs) {
            if (target == Target::Item)
                player_->startItemVolumeFade(gain, durationMs);
            else if (target == Target::Master)
                player_->startMasterVolumeFade(gain, durationMs);
        };
        renderer.stop = [this](Target target) {
            if (target == Target::Item)
                player_->holdItemVolume();
            else if (target == Target::Master)
                player_->holdMasterVolume();
        };
        renderer.level = [this](Target target) {
            return target == Target::Item ? player_->itemVolumeReached()
                                          : player_->masterVolumeReached();
        };
        // The operator's hold on the item fader: the sound follows the fader from where it shows.
        renderer.itemFaderTaken = [this] {
            if (!panel_)
                return;
            player_->setItemVolume(panel_->itemGain());
            player_->setItemFadeSoundFollows(false);
        };
        panel->setManualFadeRenderer(std::move(renderer));
    }
    connect(&timer_, &QTimer::timeout, this, &ProgramAudioController::updateAudioMeter);
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(kPollIntervalMs);
    // The signals report later changes only, so the values the panel already holds are sent once
    // here.
    if (panel) {
        player_->setItemVolume(panel->itemGain());
        player_->setMasterVolume(panel->masterGain());
        const auto eq = panel->masterEqGains();
        player_->setMasterEq(eq[0], eq[1], eq[2]);
    }
    player_->setMasterMuted(false);
    updateMuteAppearance();
    reset();
}

void ProgramAudioController::setActive(bool active) {
    onAirActive_ = active;
    activityChanged();
}

void ProgramAudioController::setBgmActive(bool active) {
    player_->setBgmMeterActive(active);
    bgmActive_ = active;
    activityChanged();
}

// Starting a running QTimer restarts its interval, hence the check. When one source ends while the
// other goes on, neither the timer nor the display is touched.
void ProgramAudioController::activityChanged() {
    if (onAirActive_ || bgmActive_) {
        if (!timer_.isActive())
            timer_.start();
    } else {
        reset();
    }
}

// The panel's display is cleared directly, so the record of what it showed is dropped as well.
// With haveLast_ and shownLampsValid_ false, the first poll after a restart sends everything
// again, even if the levels equal the old ones.
void ProgramAudioController::reset() {
    timer_.stop();
    signalLampUntilMs_ = 0;
    fullScaleLampUntilMs_ = 0;
    lampsLit_ = false;
    itemMoving_ = false;
    masterMoving_ = false;
    shownLampsValid_ = false;
    shownFullScaleLamp_ = false;
    shownSignalLamp_ = false;
    last_ = {};
    haveLast_ = false;
    if (panel_)
        panel_->resetAudioPresentation();
}

// The second argument says whether the master is silent for either reason, the mute button or the
// fader.
void ProgramAudioController::updateMuteAppearance() {
    if (panel_)
        panel_->setMuteAppearance(muted_, muted_ || panel_->masterFaderAtSilence());
}

// Returns whether a lamp is lit, which makes the poll call again even if the reading stays the
// same; otherwise nothing would put the lamp out when its time is up. A last signal at 1000 keeps
// the signal lamp on until 1250.
bool ProgramAudioController::updateInputSignalIndicator(const AudioLevel& reading, bool off) {
    if (!panel_)
        return false;
    if (!lampClock_.isValid())
        lampClock_.start();
    const qint64 now = lampClock_.elapsed();
    if (off) {
        signalLampUntilMs_ = 0;
        fullScaleLampUntilMs_ = 0;
    } else {
        // The louder channel decides, and it must be above -60 dB; exactly -60 does not light the
        // lamp.
        if (std::max(reading.leftDb, reading.rightDb) > kSignalThresholdDb)
            signalLampUntilMs_ = now + kSignalLampMs;
        if (reading.fullScale)
            fullScaleLampUntilMs_ = now + kFullScaleLampMs;
    }
    const bool fullScaleLamp = now < fullScaleLampUntilMs_;
    const bool signalLamp = now < signalLampUntilMs_;
    // The first call after a reset always reaches the panel; later ones only when a lamp changes.
    if (!shownLampsValid_ || shownFullScaleLamp_ != fullScaleLamp
        || shownSignalLamp_ != signalLamp) {
        shownLampsValid_ = true;
        shownFullScaleLamp_ = fullScaleLamp;
        shownSignalLamp_ = signalLamp;
        panel_->setInputSignalAppearance(signalLamp, fullScaleLamp);
    }
    return signalLamp || fullScaleLamp;
}

// The BGM meter is fed on each poll. The others are fed on the first poll, when their reading
// changes, or while their last call returned true, so a display still in motion can finish
// although the level is steady.
void ProgramAudioController::updateAudioMeter() {
    if (!panel_) {
        timer_.stop();
        return;
    }
    const AudioLevels levels = player_->audioLevels();
    panel_->setBgmMeter(levels.bgm.leftDb, levels.bgm.rightDb, levels.bgm.fullScale);
    // While a lamp is lit this runs on each poll, so a steady signal keeps renewing its time and
    // the lamp does not blink.
    if (!haveLast_ || lampsLit_ || !(levels.input == last_.input))
        lampsLit_ = updateInputSignalIndicator(levels.input, false);
    if (!haveLast_ || itemMoving_ || !(levels.item == last_.item))
        itemMoving_ =
            panel_->setItemMeter(levels.item.leftDb, levels.item.rightDb, levels.item.fullScale);
    if (!haveLast_ || masterMoving_ || !(levels.master == last_.master))
        masterMoving_ = panel_->setMasterMeter(levels.master.leftDb, levels.master.rightDb,
                                               levels.master.fullScale);
    // Stored only after all the comparisons above, which need the previous poll's levels.
    last_ = levels;
    haveLast_ = true;
}
