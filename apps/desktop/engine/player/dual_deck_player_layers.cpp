// The program player's audio, picture, BGM and DSK operations: mostly pass-throughs.

#include "player/dual_deck_player.h"

#include "player/dual_deck_player_impl.h"
#include "player/dual_deck_player_ramp.h"

#include <QColor>

#include <algorithm>
#include <cmath>

// Gains set at once still move through the short take ramp, so the sound never steps.

void DualDeckPlayer::setItemVolume(double gain) {
    // NaN counts as silence and the rest is clamped, so 3.0 is kept as 2.0. The value is kept even
    // with no deck ON AIR; only the ramp below needs one.
    d->itemVolume = std::isnan(gain) ? 0.0 : qBound(0.0, gain, 2.0);
    if (d->current())
        d->setGainSmoothly(d->gainElement(Impl::Gain::DeckItem, d->currentDeck), d->itemVolume);
}

void DualDeckPlayer::setItemEq(double lowDb, double midDb, double highDb) {
    d->output.setDeckEq(d->currentDeck, lowDb, midDb, highDb);
}

void DualDeckPlayer::setCueEq(double lowDb, double midDb, double highDb) {
    // Addresses the deck in cueDeck, so the next item can be set up without going through the deck
    // that is ON AIR.
    d->output.setDeckEq(d->cueDeck, lowDb, midDb, highDb);
}

void DualDeckPlayer::setItemDelayFrames(int frames) {
    d->output.setDeckDelayFrames(d->currentDeck, frames);
}

void DualDeckPlayer::setCueDelayFrames(int frames) {
    d->output.setDeckDelayFrames(d->cueDeck, frames);
}

// The output owns the master, MUTE and BGM fader levels and ramps them itself.
void DualDeckPlayer::setMasterVolume(double gain) {
    d->output.setMasterVolume(gain);
}

void DualDeckPlayer::setMasterMuted(bool muted) {
    d->output.setMasterMuted(muted);
}

void DualDeckPlayer::setMasterEq(double lowDb, double midDb, double highDb) {
    d->output.setMasterEq(lowDb, midDb, highDb);
}

void DualDeckPlayer::setMasterDelayFrames(int frames) {
    d->output.setMasterDelayFrames(frames);
}

DualDeckPlayer::AudioLevels DualDeckPlayer::audioLevels() {
    // With no deck ON AIR the meter gets a null deck pipeline, but still the output's own.
    const DeckSourceSession* deck = d->current();
    return d->meter.levels(deck ? deck->audioPipeline() : nullptr, d->output.pipeline());
}

void DualDeckPlayer::requestProgramOutputDevice(const QString& id) {
    // Once shutdown has been requested, a device change is dropped without notice to the caller.
    if (!d->shutdownRequested)
        d->output.requestDevice(id);
}

QString DualDeckPlayer::appliedProgramOutputDevice() const {
    return d->output.appliedDeviceId();
}

QString DualDeckPlayer::programOutputDeviceStatusKey() const {
    return d->output.deviceStatusKey();
}

bool DualDeckPlayer::programAudioOutputReady() const {
    return d->output.steady();
}

void DualDeckPlayer::setBackgroundColor(const QColor& color) {
    // rgb() carries alpha in its top byte; the mask leaves only the colour, so opaque red
    // 0xffff0000 is passed on as 0xff0000.
    if (d->compositor)
        d->compositor->setBackgroundColor(color.rgb() & 0xffffffu);
}

// A coverage the running fade is already heading for leaves that fade to end on its own time,
// so the GUI's closing call at the end of its animation changes nothing on the output.
void DualDeckPlayer::setFtbCoverage(double coverage) {
    // Stored before the early return below, so this field holds the coverage last asked for even
    // when no new record is written. NaN counts as no coverage.
    d->ftbCoverage = std::isnan(coverage) ? 0.0 : qBound(0.0, coverage, 1.0);
    // Narrowed once, so the exact comparison below and the record written later use the same
    // value.
    const float target = float(d->ftbCoverage);
    const qint64 now = tavrin::levels::rampClockNowNs();
    const tavrin::levels::FtbHistory history = d->levels->ftb();
    const tavrin::levels::FtbRecord* newest = history.newest();
    // While a fade runs from 0 to 1, a call with 1.0 returns here and the fade goes on; a call
    // with 0.5 replaces it with a step. With no record yet, the step is written whatever the
    // value.
    if (newest && newest->coverage.to == target)
        return;
    d->levels->setFtb(tavrin::levels::LevelRamp::step(target, target, now));
}

double DualDeckPlayer::ftbCoverage() const {
    // Reads the coverage of the picture at this moment, not the stored request: halfway through a
    // fade to black the field may already say 1.0 while this answers something in between.
    return d->levels->pictureAt(tavrin::levels::rampClockNowNs()).ftbCoverage;
}

std::function<QImage()> DualDeckPlayer::captureStillFrame() const {
    // The answer is then an empty std::function, which throws when called, so the caller has to
    // test it first.
    if (!isAvailable() || !d->compositor)
        return {};
    return d->compositor->captureStillFrame();
}

DualDeckPlayer::OutputStats DualDeckPlayer::fullscreenOutputStats() const {
    if (!isAvailable() || !d->compositor || !d->compositor->isAvailable())
        return {};
    return {QSize(d->outputWidth, d->outputHeight), d->compositor->presentedFrameCount()};
}

// ---- BGM ---------------------------------------------------------------------------------------

bool DualDeckPlayer::loadBgm(const QString& path, qint64 inMs, qint64 outMs) {
    return isAvailable() && d->bgm.load(path, inMs, outMs);
}

bool DualDeckPlayer::playBgm(BgmPlayFailure* failure, int fadeInMs) {
    // Stands for the cases without a reason of their own: the player is not available, or the
    // layer itself refuses to play.
    BgmPlayFailure reason = BgmPlayFailure::Failed;
    bool played = false;
    // Asked before ready(), so an output that is not ready because its device is changing is
    // reported as changing.
    if (d->output.deviceChanging()) {
        reason = BgmPlayFailure::OutputDeviceChanging;
    } else if (!d->output.ready()) {
        reason = BgmPlayFailure::OutputNotReady;
    } else if (!isAvailable()) {
        // Nothing can be started here; the call succeeds only if the BGM is playing already.
        played = d->bgm.status() == BgmPlayback::Status::Playing;
    } else {
        // The fade is set up before play(), because the level has to be at silence when the first
        // audio arrives. A BGM that is already playing keeps its level, since a fade from 0 would
        // cut into its sound.
        if (fadeInMs > 0 && d->bgm.status() != BgmPlayback::Status::Playing)
            fadeInBgmTransport(fadeInMs);
        played = d->bgm.play();
    }
    if (failure)
        *failure = played ? BgmPlayFailure::None : reason;
    return played;
}

bool DualDeckPlayer::pauseBgm() {
    return isAvailable() && d->bgm.pause();
}

bool DualDeckPlayer::seekBgm(qint64 ms) {
    return isAvailable() && d->bgm.seek(ms);
}

bool DualDeckPlayer::stopBgm() {
    if (!isAvailable())
        return false;
    // Read before stop(), which may change the status; a layer that was idle already leaves the
    // meter's signal alone.
    const bool wasIdle = d->bgm.status() == BgmPlayback::Status::Idle;
    const int result = d->bgm.stop();
    if (result == BgmPlayback::StoppedOrCleared && !wasIdle)
        d->meter.resetBgmSignal();
    // Every result but a refusal counts as success.
    return result != BgmPlayback::StopRefused;
}

bool DualDeckPlayer::clearBgm() {
    // Passed on without asking isAvailable(), unlike load, play, pause, seek and stop.
    return d->bgm.clear();
}

qint64 DualDeckPlayer::bgmPositionMs() const {
    // -1 says that there is no position to show, as distinct from 0, the start.
    return isAvailable() ? d->bgm.positionMs() : -1;
}

qint64 DualDeckPlayer::bgmDurationMs() const {
    return isAvailable() ? d->bgm.durationMs() : -1;
}

BgmPlayback::Status DualDeckPlayer::bgmStatus() {
    return d->bgm.status();
}

QString DualDeckPlayer::bgmErrorDetail() const {
    return d->bgm.errorDetail();
}

bool DualDeckPlayer::bgmMediaOffline() const {
    return d->bgm.mediaOffline();
}

PlayerEvent DualDeckPlayer::takeBgmEvent(QString& text) {
    return d->bgm.takeEvent(text);
}

// The BGM's input level reads the audio as it leaves the decoder: a paused or stopped layer
// still passes the audio it holds there (its preroll) and is heard no more, so it shows none.
DualDeckPlayer::AudioLevel DualDeckPlayer::bgmSignalLevel() const {
    GstElement* pipeline = d->bgm.pipeline();
    // Both states count: a pipeline on its way from PLAYING to PAUSED still has PLAYING as its
    // current state and PAUSED as the pending one, and shows no level. The fields are read
    // directly, so this never waits for a state change.
    if (!pipeline || GST_STATE(pipeline) != GST_STATE_PLAYING
        || GST_STATE_PENDING(pipeline) != GST_STATE_VOID_PENDING)
        return {};
    return d->meter.bgmSignalLevel();
}

void DualDeckPlayer::setBgmItemVolume(double gain) {
    d->bgm.setItemVolume(gain);
}

void DualDeckPlayer::setBgmItemEq(double lowDb, double midDb, double highDb) {
    d->bgm.setItemEq(lowDb, midDb, highDb);
}

void DualDeckPlayer::setBgmItemDelayFrames(int frames) {
    d->bgm.setItemDelayFrames(frames);
}

void DualDeckPlayer::setBgmItemFades(qint64 fadeInMs, qint64 fadeOutMs) {
    d->bgm.setItemFades(fadeInMs, fadeOutMs);
}

void DualDeckPlayer::setBgmGain(double gain) {
    d->output.setBgmGain(gain);
}

namespace {

// A ramp whose audio stops coming (the output stalled) is taken as ended this long after it was
// due, so the pause or stop waiting on it still happens.
constexpr gint64 kBgmTransportRampOverdueUs = 500000;

gint64 transportRampDueUs(bool ramps, int durationMs) {
    // In microseconds of the monotonic clock, with one take ramp of slack: 2000 ms gives now +
    // 2000000 + the take ramp. 0 means that no ramp is awaited. The cast comes before the
    // multiplication, since 3000000 ms * 1000 would overflow an int.
    return ramps ? g_get_monotonic_time() + gint64(std::max(durationMs, 0)) * 1000
                       + gint64(tavrin::player::kTakeRampDuration / GST_USECOND)
                 : 0;
}

}  // namespace

// The layer hands nothing to the transport stage while it does not play, so the level can wait
// there at silence: the fade begins with the first audio of the play, wherever the media clock
// puts that, and not a sample of the play is heard above it.
void DualDeckPlayer::fadeInBgmTransport(int durationMs) {
    GstElement* volume = d->gainElement(Impl::Gain::BgmTransport);
    if (!volume)
        return;
    tavrin::player::VolumeFade fade;
    fade.from = 0.0;
    fade.to = 1.0;
    // At least 1 ms: a negative duration would turn into a huge one in the unsigned GstClockTime.
    fade.duration = GstClockTime(std::max(durationMs, 1)) * GST_MSECOND;
    fade.curve = tavrin::levels::RampCurve::InOutSine;
    fade.waitForAudio = true;
    // An end scheduled by an earlier fadeOutBgm() would otherwise still be armed and could end the
    // play now starting.
    d->bgm.disarmEnd();
    // Counted from now although the fade itself waits for its audio, so the time until the first
    // sample uses up part of the slack.
    d->bgmTransportRampDueUs =
        transportRampDueUs(tavrin::player::fadeVolume(volume, fade), durationMs);
}

// Moved like a fader: over the take ramp from where the sound is, unless the level is already on
// its way there.
void DualDeckPlayer::setBgmTransportGain(double gain) {
    // Forgets the due time of the ramp being replaced, so bgmTransportRampOverdue() cannot report
    // it. This move sets none of its own; its end is judged by rampFinished() alone.
    d->bgmTransportRampDueUs = 0;
    d->bgm.disarmEnd();
    GstElement* volume = d->gainElement(Impl::Gain::BgmTransport);
    const double target = std::isnan(gain) ? 0.0 : qBound(0.0, gain, 1.0);
    // Compared at float precision: 0.3 passed through float is about 0.300000012, which the plain
    // double 0.3 would not equal.
    if (volume && tavrin::player::volumeTarget(volume) != double(float(target)))
        tavrin::player::rampVolume(volume, target, tavrin::player::kTakeRampDuration);
}

bool DualDeckPlayer::fadeOutBgm(int durationMs, BgmPlayback::EndAction end) {
    GstElement* volume = d->gainElement(Impl::Gain::BgmTransport);
    // Disarmed before the check for the stage, so an earlier scheduled end is gone even when no
    // new fade can start.
    d->bgm.disarmEnd();
    if (!volume)
        return false;
    tavrin::player::VolumeFade fade;
    fade.to = 0.0;
    fade.duration = GstClockTime(std::max(durationMs, 1)) * GST_MSECOND;
    fade.curve = tavrin::levels::RampCurve::InOutSine;
    // Where it starts is where its end is counted from.
    fade.startClockTime = tavrin::player::earliestRampClockTime(volume);
    // False when no ramp was started; then no end is scheduled and the due time below becomes 0.
    const bool ramps = tavrin::player::fadeVolume(volume, fade);
    d->bgmTransportRampDueUs = transportRampDueUs(ramps, durationMs);
    // The end falls where the fade reaches silence: a start at 10 s on the clock with 3000 ms
    // gives 13 s. Without a valid start time no end is scheduled, and bgmTransportRampEnded() is
    // what tells that the fade is over.
    if (ramps && GST_CLOCK_TIME_IS_VALID(fade.startClockTime))
        d->bgm.endAt(qint64(fade.startClockTime + fade.duration), end);
    return ramps;
}

bool DualDeckPlayer::rampBgmTransportGain(double from, double to, int durationMs) {
    GstElement* volume = d->gainElement(Impl::Gain::BgmTransport);
    // This ramp schedules no pause or stop of its own, and it cancels one left by a fade-out that
    // it replaces.
    d->bgm.disarmEnd();
    if (!volume)
        return false;
    const double target = std::isnan(to) ? 0.0 : qBound(0.0, to, 1.0);
    tavrin::player::VolumeFade fade;
    // NaN is handed on as it is, unlike in `to`, where it becomes silence.
    fade.from = std::isnan(from) ? from : qBound(0.0, from, 1.0);
    fade.to = target;
    fade.duration = GstClockTime(std::max(durationMs, 1)) * GST_MSECOND;
    fade.curve = tavrin::levels::RampCurve::InOutSine;
    const bool ramps = tavrin::player::fadeVolume(volume, fade);
    d->bgmTransportRampDueUs = transportRampDueUs(ramps, durationMs);
    return ramps;
}

void DualDeckPlayer::holdBgmTransportGain() {
    // The interrupted ramp will not reach its end, so its due time must not make it count as
    // overdue later.
    d->bgmTransportRampDueUs = 0;
    d->bgm.disarmEnd();
    if (GstElement* volume = d->gainElement(Impl::Gain::BgmTransport))
        tavrin::player::holdVolume(volume);
}

double DualDeckPlayer::bgmTransportGain() const {
    GstElement* volume = d->gainElement(Impl::Gain::BgmTransport);
    // The level reached so far, not the one the ramp is heading for; 0 without a transport stage.
    return volume ? tavrin::player::volumeReached(volume) : 0.0;
}

bool DualDeckPlayer::bgmTransportRampEnded() const {
    GstElement* volume = d->gainElement(Impl::Gain::BgmTransport);
    // A missing stage counts as ended, so whoever waits for the ramp is not held up by an output
    // that is not there.
    return !volume || tavrin::player::rampFinished(volume) || bgmTransportRampOverdue();
}

bool DualDeckPlayer::bgmTransportRampOverdue() const {
    // A due time of 0 means no ramp is awaited and is never overdue. Otherwise a 1000 ms ramp is
    // given up 1.5 s plus one take ramp after its start was asked for.
    return d->bgmTransportRampDueUs != 0
           && g_get_monotonic_time() >= d->bgmTransportRampDueUs + kBgmTransportRampOverdueUs;
}

void DualDeckPlayer::setBgmMeterActive(bool active) {
    d->meter.setBgmActive(active);
}

// ---- DSK ---------------------------------------------------------------------------------------

bool DualDeckPlayer::cueDsk(const QString& path, qint64 inMs, qint64 outMs) {
    return isAvailable() && d->dsk.cue(path, inMs, outMs);
}

bool DualDeckPlayer::takeDskCue(bool play, bool crossfade, float opacity) {
    // Handles the DSK's waiting bus messages first, so that the take is decided on its latest
    // state. This happens even when the player is not available.
    d->dsk.pollBus();
    return isAvailable() && d->dsk.takeCue(play, crossfade, opacity);
}

bool DualDeckPlayer::clearDskCue() {
    return isAvailable() && d->dsk.clearCue();
}

bool DualDeckPlayer::playDsk() {
    return isAvailable() && d->dsk.play();
}

bool DualDeckPlayer::pauseDsk() {
    return isAvailable() && d->dsk.pause();
}

bool DualDeckPlayer::pauseDskAtEnd() {
    return isAvailable() && d->dsk.pauseAtEnd();
}

bool DualDeckPlayer::restartDskFromIn(bool play) {
    return isAvailable() && d->dsk.restartFromIn(play);
}

bool DualDeckPlayer::dskTakeArmed() const {
    return d->dsk.takeArmed();
}

bool DualDeckPlayer::dskArmedTakeSwitched() const {
    // The DSK's takes are timed on the ramp clock, so the moment to compare with has to come from
    // that clock too.
    return d->dsk.armedTakeSwitched(tavrin::levels::rampClockNowNs());
}

std::optional<qint64> DualDeckPlayer::dskArmedTakeInNs() const {
    const qint64 at = d->dsk.armedTakeAtNs();
    // A negative time means there is no moment to count down to.
    if (at < 0)
        return std::nullopt;
    // In nanoseconds, and negative once the moment has passed: a take at 5.0 s asked about at 5.2
    // s gives -200000000.
    return at - tavrin::levels::rampClockNowNs();
}

void DualDeckPlayer::disarmDskTake() {
    // There is no result to return, so a call while the player is not available is skipped
    // silently.
    if (isAvailable())
        d->dsk.disarmTake();
}

bool DualDeckPlayer::completeDskArmedTake() {
    return isAvailable() && d->dsk.completeArmedTake();
}

void DualDeckPlayer::setDskLoopingPasses(int passes) {
    if (isAvailable())
        d->dsk.setLoopingPasses(passes);
}

void DualDeckPlayer::setDskStopsAtIn(bool stops) {
    if (isAvailable())
        d->dsk.setStopsAtIn(stops);
}

int DualDeckPlayer::takeDskLoops() {
    // 0 while the player is not available; the DSK is not asked then, so its count is left as it
    // was.
    return isAvailable() ? d->dsk.takeLoops() : 0;
}

bool DualDeckPlayer::clearDsk() {
    return isAvailable() && d->dsk.clear();
}

bool DualDeckPlayer::dskIsPlaying() {
    return isAvailable() && d->dsk.isPlaying();
}

bool DualDeckPlayer::setDskCrossfadeProgress(float progress) {
    return isAvailable() && d->dsk.setCrossfadeProgress(progress);
}

bool DualDeckPlayer::setDskVideoOpacity(float opacity) {
    return isAvailable() && d->dsk.setVideoOpacity(opacity);
}

bool DualDeckPlayer::dskCrossfadeActive() const {
    return d->dsk.crossfadeActive();
}

DskPlayback::Status DualDeckPlayer::dskStatus() {
    return d->dsk.status();
}

DskPlayback::Status DualDeckPlayer::dskCueStatus() {
    return d->dsk.cueStatus();
}

qint64 DualDeckPlayer::dskPositionMs() const {
    return d->dsk.positionMs();
}

qint64 DualDeckPlayer::dskDurationMs() const {
    return d->dsk.durationMs();
}

QString DualDeckPlayer::dskErrorDetail() const {
    // Asked without isAvailable(), as are the status and offline queries around it, so an error
    // can still be read when the player is not available.
    return d->dsk.errorDetail();
}

bool DualDeckPlayer::dskMediaOffline() const {
    return d->dsk.mediaOffline();
}

bool DualDeckPlayer::dskCueMediaOffline() const {
    return d->dsk.cueMediaOffline();
}

PlayerEvent DualDeckPlayer::takeDskEvent(QString& text) {
    return d->dsk.takeEvent(text);
}
