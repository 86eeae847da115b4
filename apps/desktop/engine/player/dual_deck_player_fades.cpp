// Fades rendered on the media side. A fade is handed over once (start level, target, duration,
// curve): the compositor evaluates it at each rendered frame's time and the program audio follows
// it sample by sample on its streaming thread, so a busy GUI thread can neither stretch nor step
// it. The GUI only reads back how far the output has got.

#include "player/dual_deck_player.h"

#include "player/dual_deck_player_impl.h"
#include "player/dual_deck_player_ramp.h"
#include "program_audio/audio_effects.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

using tavrin::levels::FtbHistory;
using tavrin::levels::FtbRecord;
using tavrin::levels::ItemFadeHistory;
using tavrin::levels::ItemFadeRecord;
using tavrin::levels::LevelRamp;
using tavrin::levels::RampCurve;
using tavrin::player::kTakeRampDuration;
using tavrin::player::VolumeFade;
using Gain = ProgramAudioOutput::Gain;

namespace {

GstClockTime durationOf(int durationMs) {
    return GstClockTime(std::max(durationMs, 0)) * GST_MSECOND;
}

double unit(double value) {
    return std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
}

RampCurve curveOf(DualDeckPlayer::FadeCurve curve) {
    return curve == DualDeckPlayer::FadeCurve::InOutSine ? RampCurve::InOutSine : RampCurve::Linear;
}

// A picture ramp from `from` (the level now when NaN) to `to`.
LevelRamp pictureRamp(double from, float current, double to, qint64 startNs, GstClockTime duration,
                      RampCurve curve = RampCurve::Linear) {
    return {std::isnan(from) ? current : float(unit(from)), float(unit(to)), startNs,
            qint64(duration), curve};
}

}  // namespace

// ---- Clock and gains ---------------------------------------------------------------------------

GstClockTime DualDeckPlayer::Impl::clockNow() const {
    return clock ? gst_clock_get_time(clock) : GstClockTime(tavrin::levels::rampClockNowNs());
}

GstClockTime DualDeckPlayer::Impl::soundStartFrom(GstClockTime now) const {
    return GST_CLOCK_TIME_IS_VALID(soundDueAt) && soundDueAt > now ? soundDueAt : now;
}

qint64 DualDeckPlayer::Impl::rampClockFor(GstClockTime clockTime) const {
    // Both read the monotonic clock here; the offset keeps them apart should that ever change.
    const qint64 offset = tavrin::levels::rampClockNowNs() - qint64(clockNow());
    return qint64(clockTime) + offset;
}

void DualDeckPlayer::Impl::setGainSmoothly(GstElement* volume, double target) {
    if (!volume)
        return;
    if (!output.ready()) {
        tavrin::player::setVolumeNow(volume, target);
        return;
    }
    tavrin::player::rampVolume(volume, target, kTakeRampDuration);
}

// ---- Deck crossfade ----------------------------------------------------------------------------

void DualDeckPlayer::Impl::startDeckCrossfadeAt(int toDeck, int fromDeck, GstClockTime clockTime,
                                                GstClockTime duration) {
    if (!deckValid(toDeck) || !deckValid(fromDeck) || toDeck == fromDeck)
        return;
    const qint64 startNs = rampClockFor(clockTime);
    const tavrin::levels::TakeRecord running = levels->takeAt(startNs);
    // From where the crossfade has got, so one held or cut short resumes without a step.
    const float from = running.upper == toDeck ? running.mix.at(startNs) : 0.0f;
    recordTake({toDeck, 1.0f, fromDeck, 0.0f, true}, decks[toDeck].hasAudio ? toDeck : -1,
               decks[fromDeck].hasAudio ? fromDeck : -1,
               {from, 1.0f, startNs, qint64(duration), RampCurve::Linear});
    if (!decks[fromDeck].hasAudio)
        return;
    // The item plug-in stops taking the leaving deck's audio with the first samples after the
    // crossfade.
    GstElement* effects = nullptr;
    if (GstElement* pipeline = output.pipeline())
        effects = gst_bin_get_by_name(
            GST_BIN(pipeline), fromDeck == 0 ? "deck-a-item-effects" : "deck-b-item-effects");
    std::shared_ptr<GstElement> held(effects, [](GstElement* element) {
        if (element)
            gst_object_unref(element);
    });
    tavrin::gain::whenPassed(gainElement(Gain::DeckTake, fromDeck), startNs + qint64(duration),
                             [held] { tavrin::setAudioEffectAudible(held.get(), false); });
}

bool DualDeckPlayer::runCrossfade(int durationMs) {
    if (!isAvailable() || !d->crossfadeActive)
        return false;
    if (d->mediaCrossfade)
        return true;
    d->startDeckCrossfadeAt(d->crossfadeToDeck, d->crossfadeFromDeck, d->clockNow(),
                            durationOf(durationMs));
    d->mediaCrossfade = true;
    return true;
}

bool DualDeckPlayer::Impl::mediaCrossfadeEnded() const {
    if (!crossfadeActive || !mediaCrossfade)
        return false;
    const qint64 now = tavrin::levels::rampClockNowNs();
    const tavrin::levels::TakeRecord take = levels->takeAt(now);
    return take.upper == crossfadeToDeck && take.mix.to >= 1.0f && now >= take.mix.endNs();
}

void DualDeckPlayer::Impl::finishEndedCrossfade() {
    if (mediaCrossfadeEnded())
        setCrossfadeProgress(1.0f);
}

double DualDeckPlayer::crossfadeProgress() const {
    if (!d->crossfadeActive)
        return 1.0;
    const tavrin::levels::PictureLevels picture =
        d->levels->pictureAt(tavrin::levels::rampClockNowNs());
    return picture.upperDeck == d->crossfadeToDeck ? picture.upperDeckOpacity : 1.0;
}

// ---- Item fade ---------------------------------------------------------------------------------

float DualDeckPlayer::Impl::pictureItemFadeAt(GstClockTime clockTime) const {
    return levels->pictureAt(rampClockFor(clockTime)).itemFade;
}

qint64 DualDeckPlayer::Impl::itemLevelNs() const {
    return std::max<qint64>(rampClockFor(clockNow()), takeStartNs);
}

uint32_t DualDeckPlayer::Impl::startItemFadeAt(int deck, double from, double to,
                                               GstClockTime clockTime, GstClockTime duration,
                                               RampCurve curve) {
    // Never before the take that brought the item: the picture before it is the item that left.
    const qint64 startNs = std::max<qint64>(rampClockFor(clockTime), takeStartNs);
    const float current = levels->pictureAt(startNs).itemFade;
    itemFadeProgress = float(unit(to));
    return levels->setItemFade(deck, pictureRamp(from, current, to, startNs, duration, curve));
}

void DualDeckPlayer::startItemFade(double from, double to, int durationMs, FadeCurve curve) {
    if (isAvailable() && d->current())
        d->startItemFadeAt(d->currentDeck, from, to, d->soundStartFrom(d->clockNow()),
                           durationOf(durationMs), curveOf(curve));
}

namespace {

// How long `ramp` has left to run at `nowNs`: -1 unless it is under way then.
qint64 rampLeftNs(const LevelRamp& ramp, qint64 nowNs) {
    return ramp.durationNs > 0 && ramp.startNs <= nowNs && nowNs < ramp.endNs()
               ? ramp.endNs() - nowNs
               : -1;
}

qint64 toMs(qint64 ns) {
    return ns < 0 ? -1 : std::max<qint64>(1, (ns + 500000) / 1000000);
}

}  // namespace

void DualDeckPlayer::holdItemFade() {
    // An item taken paused holds the level its take gave it (black while it waits to fade in),
    // not the level the item that leaves still has until the take's moment; what the fade in
    // force had left is noted for the resume.
    const qint64 at = d->itemLevelNs();
    const int deck = d->currentDeck;
    const ItemFadeHistory fades = d->levels->itemFades();
    const ItemFadeRecord* fading =
        fades.inForce(at, [deck](const ItemFadeRecord& record) { return record.deck == deck; });
    d->heldItemFadeLeftNs = fading ? rampLeftNs(fading->level, at) : -1;
    const float level = d->levels->pictureAt(at).itemFade;
    d->levels->setItemFade(d->currentDeck, LevelRamp::step(level, level, at));
    d->itemFadeProgress = level;
}

qint64 DualDeckPlayer::heldItemFadeLeftMs() const {
    return toMs(d->heldItemFadeLeftNs);
}

double DualDeckPlayer::itemFadeLevel() const {
    return d->levels->pictureAt(d->itemLevelNs()).itemFade;
}

bool DualDeckPlayer::scheduleItemFadeOut(int durationMs, qint64 stillEndsInUs) {
    const bool still = stillEndsInUs >= 0;
    if (!isAvailable() || !d->current() || (!still && !d->current()->sourceIsPlaying()))
        return false;
    const GstClockTime now = d->clockNow();
    const std::optional<GstClockTime> end =
        still ? std::optional<GstClockTime>(now + GstClockTime(stillEndsInUs) * GST_USECOND)
              : d->deckEndClockTime(d->currentDeck);
    if (!end)
        return false;
    // The one scheduled already stands while the item's end has not moved and no other fade of
    // this item has been written since.
    const ItemFadeHistory fades = d->levels->itemFades();
    const ItemFadeRecord* newest = fades.newestOf(d->currentDeck);
    if (newest && newest->serial == d->fadeOutSerial && GST_CLOCK_TIME_IS_VALID(d->fadeOutEnd)
        && (*end > d->fadeOutEnd ? *end - d->fadeOutEnd : d->fadeOutEnd - *end) <= 2 * GST_MSECOND)
        return true;
    // Timed for an end that has moved (a still's clock paused or sought), it never begins.
    takeBackItemFadeOut();
    const GstClockTime length = durationOf(std::max(durationMs, 1));
    const GstClockTime start = *end > now + length ? *end - length : now;
    if (*end <= start)
        return false;
    d->fadeOutSerial = d->startItemFadeAt(d->currentDeck, kFromCurrent, 0.0, start, *end - start);
    d->fadeOutEnd = *end;
    return true;
}

void DualDeckPlayer::takeBackItemFadeOut() {
    if (!isAvailable() || !d->current())
        return;
    // Only the ON AIR item's own: a leaving item's fade goes on through the take.
    const ItemFadeHistory fades = d->levels->itemFades();
    for (uint32_t i = 0; i < fades.count; ++i) {
        const ItemFadeRecord& record = fades.entries[i];
        if (record.serial == d->fadeOutSerial && record.deck == d->currentDeck)
            d->levels->retractItemFade(record.serial, d->rampClockFor(d->clockNow()));
    }
}

qint64 DualDeckPlayer::timeLeftMs() const {
    if (!isAvailable() || !d->current())
        return -1;
    const std::optional<GstClockTime> end = d->deckEndClockTime(d->currentDeck);
    if (!end)
        return -1;
    const GstClockTime now = d->clockNow();
    return *end > now ? qint64((*end - now) / GST_MSECOND) : 0;
}

void DualDeckPlayer::setItemFadeSoundFollows(bool follows) {
    if (d->itemFadeSoundFollows == follows)
        return;
    d->itemFadeSoundFollows = follows;
    if (d->current())
        tavrin::gain::setBypassed(d->gainElement(Gain::DeckFade, d->currentDeck), !follows);
}

// ---- Fade to black -----------------------------------------------------------------------------

void DualDeckPlayer::startFtbFade(double to, int durationMs) {
    const double target = unit(to);
    const qint64 startNs = d->rampClockFor(d->clockNow());
    const FtbHistory history = d->levels->ftb();
    const FtbRecord* running = history.inForce(startNs);
    const float current = running ? std::clamp(running->coverage.at(startNs), 0.0f, 1.0f) : 0.0f;
    d->levels->setFtb(pictureRamp(kFromCurrent, current, target, startNs, durationOf(durationMs)));
    d->ftbCoverage = target;
}

// ---- Hard stops -------------------------------------------------------------------------------

namespace {

// How long past its due time a pause may wait for its ramp's audio, should the mix stop taking
// in the deck's sound after the ramp began (the output stalls).
constexpr gint64 kPauseOverdueUs = 500000;

}  // namespace

// PAUSE with sound: the deck's take volume ramps down first, and once the mix has taken that
// ramp in (on the program audio's streaming thread) a GStreamer worker pauses the deck. The GUI
// thread neither waits for it nor has to be free when it happens.
struct DualDeckPlayer::Impl::PendingPause {
    std::mutex lock;
    GstElement* playbin = nullptr;
    bool cancelled = false;
    bool done = false;
    bool failed = false;
    gint64 dueUs = 0;

    ~PendingPause() {
        if (playbin)
            gst_object_unref(playbin);
    }
    // Any thread; the first of apply and cancel wins.
    void apply() {
        std::lock_guard guard(lock);
        if (cancelled || done)
            return;
        done = true;
        failed = gst_element_set_state(playbin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE;
        if (failed)
            qWarning("Could not pause the ON AIR deck after its sound had ramped down");
    }
    bool cancel() {
        std::lock_guard guard(lock);
        const bool wasDone = done;
        cancelled = true;
        return wasDone;
    }
};

// Whether the mix takes in the deck's sound in time to play it. It does not while the output's
// device has yet to start (up to a second or two after the output opens) or has stalled: what
// reaches the mix later than the output's latency after its time is never heard, and a ramp's end
// would be reported only once the mix runs again.
bool DualDeckPlayer::Impl::mixTakesInSound(GstElement* take) const {
    const GstClockTime latency = output.latencyAfterDecks();
    if (latency == 0 || !clock)
        return true;
    const qint64 takenIn = tavrin::gain::takenInNs(take);
    return takenIn >= 0 && takenIn + qint64(latency) >= qint64(clockNow());
}

bool DualDeckPlayer::Impl::rampPause() {
    DeckSourceSession* deck = current();
    GstElement* take = gainElement(Gain::DeckTake, currentDeck);
    cancelPendingPause();
    if (!deck->hasAudio || !deck->sourceIsPlaying() || !take
        || tavrin::player::volumeTarget(take) <= 0.0)
        return setCurrentState(GST_STATE_PAUSED);
    if (!mixTakesInSound(take)) {
        // No ramp could be heard: silent at once, and back through the take ramp on PLAY.
        tavrin::player::setVolumeNow(take, 0.0);
        pauseSilenced = true;
        return setCurrentState(GST_STATE_PAUSED);
    }
    auto pause = std::make_shared<PendingPause>();
    pause->playbin = GST_ELEMENT(gst_object_ref(deck->playbin));
    pause->dueUs =
        g_get_monotonic_time() + gint64(kTakeRampDuration / GST_USECOND) + kPauseOverdueUs;
    const bool ramps = tavrin::player::rampVolume(take, 0.0, kTakeRampDuration, [pause] {
        // The streaming thread must not change another pipeline's state itself.
        gst_element_call_async(
            pause->playbin,
            [](GstElement*, gpointer data) {
                (*static_cast<std::shared_ptr<PendingPause>*>(data))->apply();
            },
            new std::shared_ptr<PendingPause>(pause),
            [](gpointer data) { delete static_cast<std::shared_ptr<PendingPause>*>(data); });
    });
    if (!ramps) {
        // No running output: nothing to ramp.
        tavrin::player::setVolumeNow(take, 1.0);
        return setCurrentState(GST_STATE_PAUSED);
    }
    pendingPause = pause;
    pauseSilenced = true;
    return true;
}

void DualDeckPlayer::Impl::cancelPendingPause() {
    if (!pendingPause)
        return;
    pendingPause->cancel();
    pendingPause.reset();
}

void DualDeckPlayer::Impl::finishPendingPauseNow(bool force) {
    if (!pendingPause)
        return;
    {
        std::lock_guard guard(pendingPause->lock);
        if (!pendingPause->done && !force && g_get_monotonic_time() < pendingPause->dueUs)
            return;
    }
    pendingPause->apply();
    pendingPause.reset();
}

// ---- DSK ---------------------------------------------------------------------------------------

// From the progress reached (0 right after the take), so a crossfade held by a pause resumes.
bool DualDeckPlayer::runDskCrossfade(int durationMs) {
    if (!isAvailable())
        return false;
    const qint64 now = tavrin::levels::rampClockNowNs();
    return d->dsk.runCrossfade(
        {d->dsk.crossfadeProgressAt(now), 1.0f, now, qint64(durationOf(durationMs))});
}

bool DualDeckPlayer::startDskOpacityFade(double from, double to, int durationMs) {
    if (!isAvailable())
        return false;
    const qint64 now = tavrin::levels::rampClockNowNs();
    return d->dsk.fadeVideoOpacity(
        pictureRamp(from, d->dsk.levelAt(now), to, now, durationOf(durationMs)));
}

namespace {

// The DSK layer's fade-out written ahead for an end at `endNs` on the ramp clock; see
// scheduleDskStillEnd().
bool writeDskEnding(DskPlayback& dsk, qint64 endNs, int fadeOutMs) {
    constexpr qint64 kSameEndNs = 2 * qint64(GST_MSECOND);
    const qint64 now = tavrin::levels::rampClockNowNs();
    const LevelRamp& written = dsk.ending();
    if (fadeOutMs <= 0) {
        // No fade-out (any more): one that has not begun is taken back.
        return written.startNs <= now || !dsk.endingWritten()
               || dsk.setEnding(LevelRamp::constant(1.0f));
    }
    const qint64 startNs = std::max(now, endNs - qint64(durationOf(fadeOutMs)));
    // The one written already stands while the end has not moved and, before it has begun, its
    // length has not changed.
    if (written.to <= 0.0f && written.durationNs > 0
        && std::llabs(written.endNs() - endNs) <= kSameEndNs
        && (written.startNs <= now || std::llabs(written.startNs - startNs) <= kSameEndNs))
        return true;
    return dsk.setEnding({dsk.endingAt(now), 0.0f, startNs, std::max<qint64>(endNs - startNs, 0)});
}

}  // namespace

bool DualDeckPlayer::scheduleDskStillEnd(qint64 endsInUs, int fadeOutMs) {
    if (!isAvailable() || endsInUs < 0)
        return false;
    return writeDskEnding(d->dsk, tavrin::levels::rampClockNowNs() + endsInUs * qint64(GST_USECOND),
                          fadeOutMs);
}

bool DualDeckPlayer::scheduleDskClipEnd(int fadeOutMs, bool goesRound) {
    if (!isAvailable())
        return false;
    std::optional<qint64> endNs = d->dskClipEndRampNs();
    if (!endNs)
        return false;
    // Until the clip's frame grid is known, to the end of its stretch.
    if (goesRound) {
        if (const std::optional<DskPlayback::ClipPass> pass = d->dsk.clipPassOnOutput())
            *endNs += pass->overhangNs;
    }
    if (fadeOutMs > 0 && *endNs <= tavrin::levels::rampClockNowNs())
        return false;  // at its end already: the owner's completion follows
    return writeDskEnding(d->dsk, *endNs, fadeOutMs);
}

bool DualDeckPlayer::armDskTakeAtEnd(bool play, int crossfadeMs, int fadeInMs,
                                     qint64 stillEndsInUs) {
    if (!isAvailable())
        return false;
    const std::optional<qint64> endNs =
        stillEndsInUs >= 0
            ? std::optional<qint64>(tavrin::levels::rampClockNowNs() + stillEndsInUs * 1000)
            : d->dskClipEndRampNs();
    if (!endNs)
        return false;
    return d->dsk.armTake(*endNs, play, qint64(durationOf(crossfadeMs)),
                          qint64(durationOf(fadeInMs)));
}

namespace {

// The passes of the DSK's repeated item written ahead on its layer: those after the pass shown,
// which ends at `endNs` on the ramp clock, or from the start of the pass shown while passes
// written earlier run; see scheduleDskStillPasses().
bool writeDskPasses(DskPlayback& dsk, qint64 endNs, qint64 passNs, int fadeInMs, int fadeOutMs,
                    qint64 passesAfter) {
    constexpr qint64 kSamePassNs = 2 * qint64(GST_MSECOND);
    const qint64 now = tavrin::levels::rampClockNowNs();
    const tavrin::levels::PassFades& written = dsk.passes();
    tavrin::levels::PassFades passes;
    passes.fadeInNs = fadeInMs > 0 ? qint64(durationOf(fadeInMs)) : 0;
    passes.fadeOutNs = fadeOutMs > 0 ? qint64(durationOf(fadeOutMs)) : 0;
    passesAfter = std::max<qint64>(passesAfter, 0);
    // The pass shown is one of those written when it ends a whole number of passes after their
    // start: they go on from there, each as long as those so far have lasted (a clip's pass on
    // the output may differ from its frames' length by a millisecond). A clip's next pass may
    // be counted as shown a frame before it reaches the output: the one before stays written.
    const qint64 sinceStart = endNs - written.startNs;
    const qint64 passesSoFar =
        written.written() && sinceStart > 0
            ? qint64(std::llround(double(sinceStart) / double(std::max<qint64>(passNs, 1))))
            : 0;
    if (passesSoFar >= 1 && passesSoFar <= written.passes
        && std::llabs(sinceStart - passesSoFar * passNs) <= passesSoFar * kSamePassNs) {
        passes.startNs = written.startNs;
        passes.passNs = sinceStart / passesSoFar;
        passes.passes = passesSoFar + passesAfter;
    } else {
        passes.startNs = endNs;
        passes.passNs = passNs;
        passes.passes = passesAfter;
    }
    if (!passes.written())
        return !written.written() || written.covers(now) || dsk.setPasses({});
    // Those written for the same passes stand.
    if (written.written() && written.passes == passes.passes && written.fadeInNs == passes.fadeInNs
        && written.fadeOutNs == passes.fadeOutNs
        && std::llabs(written.startNs - passes.startNs) <= kSamePassNs
        && std::llabs(written.endNs() - passes.endNs()) <= kSamePassNs)
        return true;
    return dsk.setPasses(passes);
}

}  // namespace

bool DualDeckPlayer::scheduleDskStillPasses(qint64 endsInUs, qint64 passMs, int fadeInMs,
                                            int fadeOutMs, qint64 passesAfter) {
    if (!isAvailable() || endsInUs < 0 || passMs <= 0)
        return false;
    return writeDskPasses(d->dsk, tavrin::levels::rampClockNowNs() + endsInUs * qint64(GST_USECOND),
                          passMs * qint64(GST_MSECOND), fadeInMs, fadeOutMs, passesAfter);
}

bool DualDeckPlayer::scheduleDskClipPasses(int fadeInMs, int fadeOutMs, qint64 passesAfter) {
    if (!isAvailable())
        return false;
    const std::optional<qint64> stopNs = d->dskClipEndRampNs();
    const std::optional<DskPlayback::ClipPass> pass = d->dsk.clipPassOnOutput();
    if (!stopNs || !pass)
        return false;
    // The pass shown ends where its last frame does, and the next begins there. The owner counts
    // the passes from their ends, which come a frame before the next pass reaches the output.
    return writeDskPasses(d->dsk, *stopNs + pass->overhangNs, pass->passNs, fadeInMs, fadeOutMs,
                          std::max<qint64>(0, passesAfter + pass->takenAhead));
}

std::optional<qint64> DualDeckPlayer::dskPassElapsedNs() const {
    const qint64 now = tavrin::levels::rampClockNowNs();
    const tavrin::levels::PassFades& passes = d->dsk.passes();
    if (!passes.covers(now) || now >= passes.endNs())
        return std::nullopt;
    return (now - passes.startNs) % passes.passNs;
}

bool DualDeckPlayer::dskEndWritten() const {
    return d->dsk.endingWritten();
}

void DualDeckPlayer::dropDskStillEnd() {
    if (isAvailable())
        d->dsk.dropEnding();
}

void DualDeckPlayer::holdDskFades() {
    if (!isAvailable())
        return;
    const qint64 now = tavrin::levels::rampClockNowNs();
    d->heldDskLevelLeftNs = rampLeftNs(d->dsk.level(), now);
    d->heldDskCrossfadeLeftNs = d->dsk.crossfadeActive() ? rampLeftNs(d->dsk.crossfade(), now) : -1;
    // Passes written ahead hold where they have got (the owner writes them again on PLAY).
    if (d->dsk.passes().written())
        d->dsk.dropEnding();
    d->dsk.fadeVideoOpacity(LevelRamp::constant(d->dsk.levelAt(now)));
    if (d->dsk.endingWritten())
        d->dsk.setEnding(LevelRamp::constant(d->dsk.endingAt(now)));
    if (d->dsk.crossfadeActive())
        d->dsk.runCrossfade(LevelRamp::constant(d->dsk.crossfadeProgressAt(now)));
}

qint64 DualDeckPlayer::heldDskFadeLeftMs() const {
    return toMs(d->heldDskLevelLeftNs);
}

qint64 DualDeckPlayer::heldDskCrossfadeLeftMs() const {
    return toMs(d->heldDskCrossfadeLeftNs);
}

double DualDeckPlayer::dskCrossfadeProgress() const {
    return d->dsk.crossfadeActive() ? d->dsk.crossfadeProgressAt(tavrin::levels::rampClockNowNs())
                                    : 1.0;
}

double DualDeckPlayer::dskOpacity() const {
    return d->dsk.videoOpacityAt(tavrin::levels::rampClockNowNs());
}

double DualDeckPlayer::dskOpacityOnOutput() const {
    if (d->compositor) {
        const quint64 newest = d->compositor->renderedFrameCount();
        const auto frames = d->compositor->renderedFrames(newest > 0 ? newest - 1 : 0);
        if (!frames.empty()) {
            const ProgramGpuCompositor::Levels& levels = frames.back().levels;
            return std::max(levels.upperDsk >= 0 ? levels.upperDskOpacity : 0.0f,
                            levels.lowerDsk >= 0 ? levels.lowerDskOpacity : 0.0f);
        }
    }
    return dskOpacity();
}

// ---- Faders and BGM ----------------------------------------------------------------------------

namespace {

void fadeGain(GstElement* volume, double to, int durationMs) {
    VolumeFade fade;
    fade.to = to;
    fade.duration = durationOf(durationMs);
    tavrin::player::fadeVolume(volume, fade);
}

}  // namespace

void DualDeckPlayer::startItemVolumeFade(double to, int durationMs) {
    d->itemVolume = std::isnan(to) ? 0.0 : std::clamp(to, 0.0, 2.0);
    if (d->current())
        fadeGain(d->gainElement(Gain::DeckItem, d->currentDeck), d->itemVolume, durationMs);
}

void DualDeckPlayer::holdItemVolume() {
    if (!d->current())
        return;
    GstElement* volume = d->gainElement(Gain::DeckItem, d->currentDeck);
    tavrin::player::holdVolume(volume);
    d->itemVolume = tavrin::player::volumeTarget(volume);
}

double DualDeckPlayer::itemVolumeReached() const {
    return d->current()
               ? tavrin::player::volumeReached(d->gainElement(Gain::DeckItem, d->currentDeck))
               : d->itemVolume;
}

void DualDeckPlayer::startMasterVolumeFade(double to, int durationMs) {
    d->output.fadeMasterVolume(to, durationMs);
}

void DualDeckPlayer::holdMasterVolume() {
    d->output.holdMasterVolume();
}

double DualDeckPlayer::masterVolumeReached() const {
    return d->output.masterVolumeReached();
}

void DualDeckPlayer::startBgmGainFade(double to, int durationMs) {
    d->output.fadeBgmGain(to, durationMs);
}

void DualDeckPlayer::holdBgmGain() {
    d->output.holdBgmGain();
}

double DualDeckPlayer::bgmGainReached() const {
    return d->output.bgmGainReached();
}

double DualDeckPlayer::bgmItemFadeReached() const {
    return tavrin::player::volumeReached(d->gainElement(Gain::BgmItemFade));
}

std::vector<ProgramGpuCompositor::RenderedFrame> DualDeckPlayer::renderedFrames(
    quint64 afterNumber) const {
    return d->compositor ? d->compositor->renderedFrames(afterNumber)
                         : std::vector<ProgramGpuCompositor::RenderedFrame>{};
}
