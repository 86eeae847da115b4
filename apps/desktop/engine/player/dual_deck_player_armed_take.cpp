// End-of-item takes armed ahead of the end. The standby deck is started at once with its base
// time chosen so that its IN frame and first sample are due when the ON AIR item ends; its sinks
// wait on the shared clock, so the sound joins without a gap whatever the GUI thread does. A
// thread of the player's own switches the picture at that moment. The poll later completes the
// take as if it had made it: takeCue() only records what the player has done.

#include "player/dual_deck_player.h"

#include "player/clocked_switch.h"
#include "player/dual_deck_player_impl.h"
#include "player/dual_deck_player_ramp.h"

#include <QDebug>

#include <gst/base/gstbasesink.h>

namespace {

// The standby deck is put to PLAYING at the arm; it needs a little time for that before its
// first sample is due.
constexpr GstClockTime kMinimumArmLead = 20 * GST_MSECOND;
// A take asked for this close to an armed switch makes the switch at once: the standby deck
// already plays from the switch moment, so only the picture moves, by less than a frame.
constexpr GstClockTime kSwitchNowWithin = 40 * GST_MSECOND;

GstElement* deckAudioSink(const DeckSourceSession& deck) {
    GstElement* bin = nullptr;
    g_object_get(deck.playbin, "audio-sink", &bin, nullptr);
    if (!bin)
        return nullptr;
    const QByteArray name = deck.deckIndex == 0 ? "deck-a-audio-output" : "deck-b-audio-output";
    GstElement* sink = GST_IS_BIN(bin) ? gst_bin_get_by_name(GST_BIN(bin), name.constData())
                                       : GST_ELEMENT(gst_object_ref(bin));
    gst_object_unref(bin);
    return sink;
}

GstClockTime pipelineLatency(GstElement* pipeline) {
    GstQuery* query = gst_query_new_latency();
    GstClockTime latency = 0;
    if (gst_element_query(pipeline, query)) {
        gboolean live = FALSE;
        GstClockTime minimum = 0;
        gst_query_parse_latency(query, &live, &minimum, nullptr);
        if (live && GST_CLOCK_TIME_IS_VALID(minimum))
            latency = minimum;
    }
    gst_query_unref(query);
    return latency;
}

}  // namespace

DualDeckPlayer::Impl::TakeLayers DualDeckPlayer::Impl::takeLayers(bool crossfade, int next,
                                                                  int old) const {
    const bool distinctOld = deckValid(old) && old != next;
    if (!crossfade || !distinctOld)
        return {deckHasVideo(next) ? next : -1, 1.0f, distinctOld && deckHasVideo(old) ? old : -1,
                0.0f, false};
    if (deckHasVideo(next) && deckHasVideo(old))
        return {next, 0.0f, old, 1.0f, true};
    if (deckHasVideo(next))
        return {next, 1.0f, -1, 0.0f, false};
    return {-1, 1.0f, deckHasVideo(old) ? old : -1, 0.0f, false};
}

std::optional<GstClockTime> DualDeckPlayer::Impl::deckEndClockTime(int deck) const {
    if (!deckValid(deck))
        return std::nullopt;
    const DeckSourceSession& session = decks[deck];
    if (session.type != DeckSourceSession::Type::File || !session.playbin || session.pendingRequest
        || session.preparation)
        return std::nullopt;
    GstElement* sink = session.hasVideo && session.videoAppSink
                           ? GST_ELEMENT(gst_object_ref(session.videoAppSink))
                           : deckAudioSink(session);
    if (!sink)
        return std::nullopt;
    std::optional<GstClockTime> end;
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    GstEvent* event = pad ? gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0) : nullptr;
    if (event) {
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(event, &segment);
        GstClockTime stop = segment->stop;
        gint64 duration = -1;
        if (!GST_CLOCK_TIME_IS_VALID(stop)
            && gst_element_query_duration(session.playbin, GST_FORMAT_TIME, &duration)
            && duration > 0)
            stop = GstClockTime(duration);
        const GstClockTime running =
            segment->format == GST_FORMAT_TIME && segment->rate > 0.0
                    && GST_CLOCK_TIME_IS_VALID(stop)
                ? gst_segment_to_running_time(segment, GST_FORMAT_TIME, stop)
                : GST_CLOCK_TIME_NONE;
        const GstClockTime base = gst_element_get_base_time(session.playbin);
        if (GST_CLOCK_TIME_IS_VALID(running) && GST_CLOCK_TIME_IS_VALID(base)
            && GST_STATE(session.playbin) == GST_STATE_PLAYING) {
            const GstClockTimeDiff offset = gst_base_sink_get_ts_offset(GST_BASE_SINK(sink));
            GstClockTime at = base + running + gst_base_sink_get_latency(GST_BASE_SINK(sink));
            if (offset > 0)
                at += GstClockTime(offset);
            end = at;
        }
        gst_event_unref(event);
    }
    if (pad)
        gst_object_unref(pad);
    gst_object_unref(sink);
    return end;
}

bool DualDeckPlayer::Impl::armTake(const ArmedTake& take) {
    if (armed && !disarmTake())
        return false;
    if (!available || !compositor || !compositor->isAvailable() || crossfadeActive)
        return false;
    refreshCueStatus();
    const int next = cueDeck;
    const int old = currentDeck;
    if (cueWarm || !deckValid(next) || !deckValid(old) || next == old
        || cueStatus != CueStatus::Ready || cueDeferred || standbyPending[next]
        || silenceDueUs[next] != 0 || programStopped)
        return false;
    DeckSourceSession& incoming = decks[next];
    const DeckSourceSession& leaving = decks[old];
    if (incoming.type != DeckSourceSession::Type::File || !incoming.playbin
        || incoming.pendingRequest || incoming.preparation
        || leaving.type != DeckSourceSession::Type::File || !leaving.sourceIsPlaying()
        || !(leaving.rate > 0.0) || leaving.rateChangePending())
        return false;
    const std::optional<GstClockTime> end = deckEndClockTime(old);
    if (!end)
        return false;
    const bool repeat = take.mode == ArmedTakeMode::Repeat;
    const GstClockTime before =
        repeat ? GstClockTime(std::max<qint64>(0, take.beforeEndMs)) * GST_MSECOND : 0;
    if (*end <= before)
        return false;
    const GstClockTime at = *end - before;
    const GstClockTime now = gst_clock_get_time(clock);
    const GstClockTime latency = pipelineLatency(incoming.playbin);
    if (at < now + kMinimumArmLead || at < latency)
        return false;

    // The standby deck runs from now on with its own base time: its sinks hold the IN frame and
    // the first sample until the switch.
    gst_element_set_start_time(incoming.playbin, GST_CLOCK_TIME_NONE);
    gst_element_set_base_time(incoming.playbin, at - latency);
    if (gst_element_set_state(incoming.playbin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(incoming.playbin, GST_STATE_PAUSED);
        gst_element_set_start_time(incoming.playbin, 0);
        return false;
    }

    const bool crossfade =
        take.mode == ArmedTakeMode::Crossfade || (repeat && take.crossfadeMs > 0);
    const TakeLayers layers = takeLayers(crossfade, next, old);
    const float fade =
        qIsNaN(take.itemFadeProgress) ? 0.0f : qBound(0.0f, take.itemFadeProgress, 1.0f);
    if (!armedSwitch)
        armedSwitch = std::make_unique<tavrin::player::ClockedSwitch>();
    const ArmedSwitchPlan plan{next, old, at, layers, fade, take.crossfadeMs, take.fadeInMs};
    const bool scheduled = armedSwitch->schedule(clock, at, [this, plan] {
        qInfo("ARMED TAKE switched deck=%d", plan.to);
        switchArmedPicture(plan);
    });
    if (!scheduled) {
        gst_element_set_state(incoming.playbin, GST_STATE_PAUSED);
        gst_element_set_start_time(incoming.playbin, 0);
        return false;
    }
    armArmedSound(plan, incoming.hasAudio, before > 0 && leaving.hasAudio);

    qInfo().noquote() << QStringLiteral("ARMED TAKE armed deck=%1 mode=%2 dueInMs=%3")
                             .arg(next)
                             .arg(int(take.mode))
                             .arg(qint64((at - now) / GST_MSECOND));
    armed = true;
    armedTake = take;
    armedFrom = old;
    armedTo = next;
    armedAt = at;
    armedCrossfades = layers.crossfadeStarts;
    return true;
}

// On the player's own thread at the switch: only the compositor, which takes any thread.
void DualDeckPlayer::Impl::switchArmedPicture(const ArmedSwitchPlan& plan) {
    if (plan.layers.crossfadeStarts)
        startArmedCrossfade(plan);
    else
        compositor->setDeckLayers(plan.layers.upper, plan.layers.upperOpacity, plan.layers.lower,
                                  plan.layers.lowerOpacity);
    startArmedItemFade(plan);
}

// The deck crossfade begins at the switch on the media side, picture and sound together; the
// controller's crossfade animation then only shows it. The item fade-in carries on from the poll
// that completes the take, from the level the picture has at the switch.
void DualDeckPlayer::Impl::startArmedCrossfade(const ArmedSwitchPlan& plan) {
    if (plan.crossfadeMs > 0)
        startDeckCrossfadeAt(plan.to, plan.from, plan.at,
                             GstClockTime(plan.crossfadeMs) * GST_MSECOND);
    else
        compositor->setDeckLayers(plan.to, 0.0f, plan.from, 1.0f);
}

void DualDeckPlayer::Impl::startArmedItemFade(const ArmedSwitchPlan& plan) {
    compositor->setItemFadeProgress(plan.itemFadeProgress);
}

// Sound, planned at the arm on the program's own clock: the incoming deck has nothing due before
// the switch, so it can be audible now (silent for a crossfade, which raises it from the switch);
// a deck that still plays past a cut (a repeat before the end) ramps out from the switch.
void DualDeckPlayer::Impl::armArmedSound(const ArmedSwitchPlan& plan, bool incomingAudio,
                                         bool leavingPlaysOn) {
    tavrin::player::setVolumeNow(gainElement(Gain::DeckFade, plan.to), plan.itemFadeProgress);
    if (incomingAudio) {
        tavrin::player::setVolumeNow(gainElement(Gain::DeckTake, plan.to),
                                     plan.layers.crossfadeStarts ? 0.0 : 1.0);
        output.setDeckAudible(plan.to, true);
    }
    if (!leavingPlaysOn || plan.layers.crossfadeStarts || !output.ready())
        return;
    tavrin::player::VolumeFade out;
    out.to = 0.0;
    out.startClockTime = plan.at;
    out.duration = tavrin::player::kTakeRampDuration;
    tavrin::player::fadeVolume(gainElement(Gain::DeckTake, plan.from), out);
}

bool DualDeckPlayer::Impl::disarmTake() {
    if (!armed)
        return true;
    if (armedSwitch && !armedSwitch->cancel())
        return false;
    armed = false;
    qInfo().noquote() << QStringLiteral("ARMED TAKE disarmed deck=%1").arg(armedTo);
    DeckSourceSession& incoming = decks[armedTo];
    if (incoming.playbin) {
        // Back to the prerolled IN frame: the sinks were still waiting for the switch.
        gst_element_set_state(incoming.playbin, GST_STATE_PAUSED);
        gst_element_set_start_time(incoming.playbin, 0);
    }
    makeInaudibleNow(armedTo);
    if (armedTake.mode == ArmedTakeMode::Repeat && armedTake.beforeEndMs > 0) {
        tavrin::player::setVolumeNow(gainElement(Gain::DeckTake, armedFrom), 1.0);
    }
    armedFrom = -1;
    armedTo = -1;
    armedAt = GST_CLOCK_TIME_NONE;
    return true;
}

bool DualDeckPlayer::Impl::armedSwitched() const {
    return armed && armedSwitch && armedSwitch->ran();
}

bool DualDeckPlayer::Impl::takeArmedNow(TakeCueFailure* failure) {
    if (!armed)
        return false;
    if (!armedSwitch->ran()) {
        const GstClockTime now = gst_clock_get_time(clock);
        if (armedAt > now + kSwitchNowWithin || !armedSwitch->runNow()) {
            disarmTake();
            return false;
        }
    }
    const int next = armedTo;
    const int old = armedFrom;
    armed = false;
    armedFrom = -1;
    armedTo = -1;
    armedAt = GST_CLOCK_TIME_NONE;
    // From here on the deck pauses and resumes on its own running time again.
    gst_element_set_start_time(decks[next].playbin, 0);
    itemFadeProgress =
        qIsNaN(armedTake.itemFadeProgress) ? 0.0f : qBound(0.0f, armedTake.itemFadeProgress, 1.0f);
    if (!armedCrossfades && !(decks[old].hasAudio && output.ready()))
        setDeckStandby(old, QStringLiteral("Could not stop the previous ON AIR deck."));
    completeTake(next, old, armedCrossfades, true);
    if (failure)
        *failure = TakeCueFailure::None;
    return true;
}

bool DualDeckPlayer::Impl::warmCue(const DeckSource& source) {
    if (!available || cueWarm || deckValid(cueDeck) || cueStatus != CueStatus::Idle
        || source.kind != DeckSource::Kind::File || !cue(source))
        return false;
    cueWarm = true;
    warmSource = source;
    return true;
}

bool DualDeckPlayer::warmCue(const DeckSource& source) {
    return d->warmCue(source);
}

bool DualDeckPlayer::armTake(const ArmedTake& take) {
    return d->armTake(take);
}

bool DualDeckPlayer::disarmTake() {
    return d->disarmTake();
}

bool DualDeckPlayer::takeArmed() const {
    return d->armed && !d->armedSwitched();
}

bool DualDeckPlayer::armedTakeSwitched() const {
    return d->armedSwitched();
}

// ---- Gapless BGM passes ------------------------------------------------------------------------

void DualDeckPlayer::setBgmLoopingPasses(int passes) {
    d->bgm.setLoopingPasses(passes);
}

int DualDeckPlayer::takeBgmLoops() {
    return d->bgm.takeLoops();
}
