// End-of-item takes armed ahead of the end. The take and the incoming item's fade are written as
// the program's records from the moment the ON AIR item ends, so the picture and the sound switch
// there by themselves; the standby deck is started at once with its base time chosen so that its
// IN frame and first sample are due at that moment (unless it arrives paused). Its sinks wait on
// the shared clock, so the sound joins without a gap whatever the GUI thread does. The poll later
// completes the take as if it had made it: takeCue() only records what the player has done.

#include "player/dual_deck_player.h"

#include "decks/deck_audio_end_ramp.h"
#include "decks/deck_rate_change.h"
#include "player/dual_deck_player_impl.h"
#include "player/dual_deck_player_ramp.h"

#include <QDebug>

#include <mutex>
#include <tuple>
#include <utility>

#include <gst/base/gstbasesink.h>

using tavrin::levels::LevelRamp;

namespace {

// The standby deck is put to PLAYING at the arm; it needs a little time for that before its
// first sample is due.
constexpr GstClockTime kMinimumArmLead = 20 * GST_MSECOND;
// A take asked for this close to an armed switch completes it: the records switch the output
// within a frame of it anyway.
constexpr GstClockTime kSwitchNowWithin = 40 * GST_MSECOND;
// The ON AIR item's end may move this much from where the armed take was timed before it is
// armed again: less than the sound's take ramp.
constexpr GstClockTime kEndMoveTolerance = 2 * GST_MSECOND;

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

// The clock time at which a sink plays `running`.
GstClockTime sinkClockTime(GstElement* sink, GstClockTime base, GstClockTime running) {
    GstClockTime at = base + running + gst_base_sink_get_latency(GST_BASE_SINK(sink));
    const GstClockTimeDiff offset = gst_base_sink_get_ts_offset(GST_BASE_SINK(sink));
    if (offset > 0)
        at += GstClockTime(offset);
    return at;
}

// The running time at which the stream on `sink`'s pad stops; none without a stop. With a rate
// change still on its way to the sink, the stop as the changed timeline will have it.
GstClockTime segmentStopRunningTime(GstElement* sink, GstElement* playbin,
                                    const tavrin::decks::DeckRateChanges* changes) {
    GstClockTime running = GST_CLOCK_TIME_NONE;
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    GstEvent* event = pad ? gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0) : nullptr;
    if (event) {
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(event, &segment);
        GstClockTime stop = segment->stop;
        gint64 duration = -1;
        if (!GST_CLOCK_TIME_IS_VALID(stop)
            && gst_element_query_duration(playbin, GST_FORMAT_TIME, &duration) && duration > 0)
            stop = GstClockTime(duration);
        if (changes)
            running = changes->pictureRunningTimeAfterChanges(stop);
        else if (segment->format == GST_FORMAT_TIME && segment->rate > 0.0
                 && GST_CLOCK_TIME_IS_VALID(stop))
            running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, stop);
        gst_event_unref(event);
    }
    if (pad)
        gst_object_unref(pad);
    return running;
}

// The pipeline is in PLAYING with no change under way (none after a seek has settled).
bool playsSteadily(GstElement* pipeline) {
    GST_OBJECT_LOCK(pipeline);
    const bool steady = GST_STATE(pipeline) == GST_STATE_PLAYING
                        && GST_STATE_PENDING(pipeline) == GST_STATE_VOID_PENDING;
    GST_OBJECT_UNLOCK(pipeline);
    return steady;
}

// When a playing file deck's item ends on the media clock at its rate: its OUT point or the end
// of its media, the end of its audio taking over once the deck has seen it. Reads only the
// pipeline, so that a deck's own thread may ask too.
std::optional<GstClockTime> fileEndClockTime(GstElement* playbin, GstElement* videoSink,
                                             GstElement* audioSink, GstElement* tempo,
                                             const tavrin::decks::DeckRateChanges* changes) {
    const GstClockTime base = gst_element_get_base_time(playbin);
    if (!GST_CLOCK_TIME_IS_VALID(base))
        return std::nullopt;
    if (videoSink) {
        const GstClockTime running = segmentStopRunningTime(videoSink, playbin, changes);
        if (!GST_CLOCK_TIME_IS_VALID(running))
            return std::nullopt;
        return sinkClockTime(videoSink, base, running);
    }
    // Sound only: the end its audio has shown (the OUT point, or the end of the stream once the
    // deck has decoded that far ahead), else what the media's length says at its rate; with a
    // speed change still on its way to the tempo stage, at the rate it brings.
    if (!audioSink)
        return std::nullopt;
    GstClockTime running = changes ? changes->soundRunningTimeAfterChanges(
                               tavrin::decks::audioEndPosition(tempo, playbin), tempo)
                                   : GST_CLOCK_TIME_NONE;
    if (!GST_CLOCK_TIME_IS_VALID(running))
        running = tavrin::decks::audioEndRunningTime(tempo);
    if (!GST_CLOCK_TIME_IS_VALID(running))
        running = tavrin::decks::audioLengthRunningTime(tempo, playbin);
    if (!GST_CLOCK_TIME_IS_VALID(running))
        return std::nullopt;
    return sinkClockTime(audioSink, base, running);
}

}  // namespace

std::optional<qint64> DualDeckPlayer::Impl::dskClipEndRampNs() const {
    const int deck = dsk.playingFileDeck();
    if (deck < 0)
        return std::nullopt;
    GstElement* pipeline = dsk.pipeline(deck);
    if (!playsSteadily(pipeline))
        return std::nullopt;
    const std::optional<GstClockTime> end =
        fileEndClockTime(pipeline, dsk.appSink(deck), nullptr, nullptr, nullptr);
    GstClock* clock = gst_element_get_clock(pipeline);
    if (!end || !clock) {
        if (clock)
            gst_object_unref(clock);
        return std::nullopt;
    }
    // Counted from now on the DSK's own clock, whichever clock that is.
    const qint64 leftNs = qint64(*end) - qint64(gst_clock_get_time(clock));
    gst_object_unref(clock);
    return tavrin::levels::rampClockNowNs() + leftNs;
}

// Shared with the thread of the leaving deck that makes the switch (its streaming thread when its
// stream ends, or the thread that brings it to PLAYING after a seek); the first of the switch and
// a disarm wins.
struct DualDeckPlayer::Impl::EndOfStreamArm {
    std::mutex lock;
    bool cancelled = false;
    bool switched = false;
    std::atomic<GstClockTime> at{GST_CLOCK_TIME_NONE};
    // Timed when the leaving deck plays on, rather than at the end of its sound.
    bool onResume = false;
};

void DualDeckPlayer::Impl::setResumeHook(ResumeHook& hook, GstElement* pipeline,
                                         std::function<void()> run) {
    std::lock_guard guard(hook.lock);
    hook.pipeline = run ? pipeline : nullptr;
    hook.run = std::move(run);
}

std::function<void()> DualDeckPlayer::Impl::takeResumeHook(ResumeHook& hook, GstElement* pipeline) {
    std::lock_guard guard(hook.lock);
    if (!hook.run || hook.pipeline != pipeline)
        return {};
    hook.pipeline = nullptr;
    return std::exchange(hook.run, {});
}

GstClockTime DualDeckPlayer::Impl::armedSwitchAt() const {
    if (!armed)
        return GST_CLOCK_TIME_NONE;
    return endOfStreamArm ? endOfStreamArm->at.load() : armedAt;
}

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
        || session.preparation || GST_STATE(session.playbin) != GST_STATE_PLAYING)
        return std::nullopt;
    GstElement* videoSink = session.hasVideo ? session.videoAppSink : nullptr;
    GstElement* audioSink = videoSink ? nullptr : deckAudioSink(session);
    const std::optional<GstClockTime> end =
        fileEndClockTime(session.playbin, videoSink, audioSink, session.audioTempo,
                         session.rateChangePending() ? session.rateChanges.get() : nullptr);
    if (audioSink)
        gst_object_unref(audioSink);
    return end;
}

bool DualDeckPlayer::Impl::armTake(const ArmedTake& take) {
    if (armed && !disarmTake())
        return false;
    finishEndedCrossfade();
    if (!available || !compositor || !compositor->isAvailable() || crossfadeActive)
        return false;
    refreshCueStatus();
    const int next = cueDeck;
    const int old = currentDeck;
    if (!deckValid(next) || !deckValid(old) || next == old || cueStatus != CueStatus::Ready
        || cueDeferred || standbyPending[next] || silenceDueUs[next] != 0 || programStopped)
        return false;
    DeckSourceSession& incoming = decks[next];
    const DeckSourceSession& leaving = decks[old];
    // A still held by its owner's clock needs no running stream: the take says when it ends.
    const bool still = take.stillEndsInUs >= 0;
    if (incoming.type != DeckSourceSession::Type::File || !incoming.playbin
        || incoming.pendingRequest || incoming.preparation
        || leaving.type != DeckSourceSession::Type::File || !leaving.playbin)
        return false;
    if (!still
        && (!leaving.sourceIsPlaying() || !(leaving.rate > 0.0)
            || (!leaving.hasVideo && leaving.rateChangePending())))
        return false;
    const bool repeat = take.mode == ArmedTakeMode::Repeat;
    const bool crossfade =
        take.mode == ArmedTakeMode::Crossfade || (repeat && take.crossfadeMs > 0);
    const float fade =
        qIsNaN(take.itemFadeProgress) ? 0.0f : qBound(0.0f, take.itemFadeProgress, 1.0f);
    // A cut at the end into sound that starts at its full level: the two meet at their levels,
    // without a dip. Into anything else (silence, a paused item, a fade-in), the leaving sound is
    // taken out through the take ramp up to the end, so that it is not cut off there.
    const bool joinsAtLevel = !take.arrivesPaused && incoming.hasAudio && fade >= 1.0f;
    // A sound whose end is only the estimate of its length (no OUT point, and its stream has not
    // ended yet) switches when its stream really ends, which may be sooner or later, where the
    // next sound joins it. One taken out is ramped out up to the end its length gives: its
    // stream's end is known only once the mix has taken in its last sound, too late to ramp it.
    const bool waitsForEnd =
        !still && !leaving.hasVideo && leaving.hasAudio && !crossfade && take.beforeEndMs <= 0
        && !GST_CLOCK_TIME_IS_VALID(tavrin::decks::audioEndRunningTime(leaving.audioTempo))
        && (joinsAtLevel
            || !GST_CLOCK_TIME_IS_VALID(
                tavrin::decks::audioLengthRunningTime(leaving.audioTempo, leaving.playbin)));
    // A deck settling after a seek has no end on the clock until it plays on: the switch is timed
    // from its bus then.
    const bool waitsForResume = !still && !waitsForEnd && !leaving.pendingRequest
                                && !leaving.preparation && !playsSteadily(leaving.playbin);
    const GstClockTime now = gst_clock_get_time(clock);
    const std::optional<GstClockTime> end =
        still ? std::optional<GstClockTime>(now + GstClockTime(take.stillEndsInUs) * GST_USECOND)
              : deckEndClockTime(old);
    if (!end && !waitsForEnd && !waitsForResume)
        return false;
    const GstClockTime before =
        repeat ? GstClockTime(std::max<qint64>(0, take.beforeEndMs)) * GST_MSECOND : 0;
    if (end && *end <= before)
        return false;
    const bool starts = !take.arrivesPaused;
    const GstClockTime latency = starts ? pipelineLatency(incoming.playbin) : 0;
    const GstClockTime estimated = end ? *end - before : GST_CLOCK_TIME_NONE;
    const bool deferred = waitsForEnd || waitsForResume;
    if (!deferred && (estimated < now + kMinimumArmLead || estimated < latency))
        return false;

    const TakeLayers layers = takeLayers(crossfade, next, old);
    // Everything the switch does at `at`: the standby deck runs from then on with its own base
    // time (its sinks hold the IN frame and the first sample until the switch), and the take and
    // the incoming item's fade are written as records from then on. The incoming deck has
    // nothing due before the switch, so its own level can be full (the take brings its sound in);
    // one arriving paused stays silent until play.
    GstElement* incomingPipeline = GST_ELEMENT(gst_object_ref(incoming.playbin));
    std::shared_ptr<tavrin::levels::ProgramLevels> records = levels;
    const int incomingSound = starts && incoming.hasAudio ? next : -1;
    const int leavingSound = leaving.hasAudio ? old : -1;
    const qint64 offsetNs = rampClockFor(0);
    auto switchRecords = std::make_shared<std::pair<uint32_t, uint32_t>>(0, 0);
    const int fadeDeck = next;
    // A switch made when the stream ends comes too late for the ramp.
    const bool endsLeaving =
        !layers.crossfadeStarts && leavingSound >= 0 && !joinsAtLevel && !waitsForEnd;
    // Starts the standby deck so that its first frame and sample are due at `at`.
    const auto startIncoming = [incomingPipeline, latency](GstClockTime at) -> bool {
        gst_element_set_start_time(incomingPipeline, GST_CLOCK_TIME_NONE);
        gst_element_set_base_time(incomingPipeline, at > latency ? at - latency : 0);
        if (gst_element_set_state(incomingPipeline, GST_STATE_PLAYING)
            == GST_STATE_CHANGE_FAILURE) {
            gst_element_set_state(incomingPipeline, GST_STATE_PAUSED);
            gst_element_set_start_time(incomingPipeline, 0);
            return false;
        }
        return true;
    };
    // Writes the take and the incoming item's fade from `at` on.
    const auto writeSwitch = [records, layers, incomingSound, leavingSound, fade, take, starts,
                              offsetNs, fadeDeck, switchRecords, endsLeaving](GstClockTime at) {
        const qint64 startNs = qint64(at) + offsetNs;
        const LevelRamp mix =
            layers.crossfadeStarts
                ? LevelRamp{0.0f, 1.0f, startNs,
                            qint64(std::max<qint64>(take.crossfadeMs, 0)) * 1000000,
                            tavrin::levels::RampCurve::Linear}
                : LevelRamp::step(0.0f, 1.0f, startNs);
        tavrin::levels::TakeRecord record;
        record.ownerDeck = int8_t(fadeDeck);
        record.upper = int8_t(layers.upper);
        record.lower = int8_t(layers.lower);
        record.incoming = int8_t(incomingSound);
        record.leaving = int8_t(leavingSound);
        record.joinsAtStart = !layers.crossfadeStarts;
        record.leavingEndsAtStart = endsLeaving;
        record.mix = mix;
        switchRecords->first = records->setTake(record);
        // The incoming item's fade begins with it; one arriving paused fades in from play. The
        // deck had nothing due before the switch, so its sound starts at this level rather
        // than being joined to it from whatever the deck's item had last.
        const LevelRamp level = starts && fade < 1.0f && take.fadeInMs > 0
                                    ? LevelRamp{fade, 1.0f, startNs, take.fadeInMs * 1000000,
                                                tavrin::levels::RampCurve::Linear}
                                    : LevelRamp::step(fade, fade, startNs);
        switchRecords->second = records->setItemFade(fadeDeck, level, true);
    };
    if (starts && incoming.hasAudio) {
        tavrin::player::setVolumeNow(gainElement(Gain::DeckTake, next), 1.0);
        output.setDeckAudible(next, true);
    }
    std::shared_ptr<void> releasePipeline(
        incomingPipeline, [](void* pipeline) { gst_object_unref(GST_ELEMENT(pipeline)); });
    if (deferred) {
        // A thread of the leaving deck switches once the moment is known.
        auto arm = std::make_shared<EndOfStreamArm>();
        arm->onResume = waitsForResume;
        GstElement* leavingPipeline = GST_ELEMENT(gst_object_ref(leaving.playbin));
        GstElement* leavingAudioSink = deckAudioSink(leaving);
        GstElement* leavingVideoSink = leaving.hasVideo && leaving.videoAppSink
                                           ? GST_ELEMENT(gst_object_ref(leaving.videoAppSink))
                                           : nullptr;
        std::shared_ptr<void> releaseLeaving(leavingPipeline,
                                             [leavingAudioSink, leavingVideoSink](void* pipeline) {
                                                 if (leavingAudioSink)
                                                     gst_object_unref(leavingAudioSink);
                                                 if (leavingVideoSink)
                                                     gst_object_unref(leavingVideoSink);
                                                 gst_object_unref(GST_ELEMENT(pipeline));
                                             });
        std::weak_ptr<EndOfStreamArm> weak = arm;
        // Makes the switch at `at` from the leaving deck's thread; `what` says why it is now.
        const auto switchFromDeck = [weak, writeSwitch, startIncoming, starts, releasePipeline,
                                     incomingPipeline,
                                     leavingPipeline](GstClockTime at, const char* what) {
            const std::shared_ptr<EndOfStreamArm> armed = weak.lock();
            if (!armed)
                return;
            std::lock_guard guard(armed->lock);
            if (armed->cancelled)
                return;
            GstClock* clock = gst_element_get_clock(leavingPipeline);
            const GstClockTime now = clock ? gst_clock_get_time(clock) : at;
            if (clock)
                gst_object_unref(clock);
            if (!GST_CLOCK_TIME_IS_VALID(at) || at < now + kMinimumArmLead / 2) {
                // Too late to be made on time: the owner's take follows the end instead.
                qInfo("ARMED TAKE not made (%s): the end is too near", what);
                return;
            }
            writeSwitch(at);
            armed->switched = true;
            armed->at.store(at);
            qInfo("ARMED TAKE %s, due in %lld ms", what, (qint64(at) - qint64(now)) / 1000000);
            if (!starts)
                return;
            // This is a thread of the leaving deck: the incoming deck is started from a worker
            // of its own pipeline, unless the switch is taken back first.
            struct Start {
                std::shared_ptr<EndOfStreamArm> arm;
                std::function<bool(GstClockTime)> start;
                GstClockTime at;
                std::shared_ptr<void> hold;
            };
            gst_element_call_async(
                incomingPipeline,
                [](GstElement*, gpointer data) {
                    const Start& job = *static_cast<Start*>(data);
                    std::lock_guard guard(job.arm->lock);
                    if (!job.arm->cancelled && !job.start(job.at))
                        qWarning("ARMED TAKE could not start the incoming deck at the switch");
                },
                new Start{armed, startIncoming, at, releasePipeline},
                [](gpointer data) { delete static_cast<Start*>(data); });
        };
        if (waitsForEnd) {
            tavrin::decks::whenAudioEnds(
                leaving.audioTempo, [switchFromDeck, releaseLeaving, leavingPipeline,
                                     leavingAudioSink](GstClockTime runningEnd) {
                    if (!leavingAudioSink)
                        return;
                    switchFromDeck(
                        sinkClockTime(leavingAudioSink, gst_element_get_base_time(leavingPipeline),
                                      runningEnd),
                        "switched at the end of the stream");
                });
        } else {
            GstElement* tempo = leaving.audioTempo;
            const auto timeResumed = [switchFromDeck, releaseLeaving, leavingPipeline,
                                      leavingVideoSink, leavingAudioSink, tempo, before] {
                const std::optional<GstClockTime> end =
                    fileEndClockTime(leavingPipeline, leavingVideoSink,
                                     leavingVideoSink ? nullptr : leavingAudioSink, tempo, nullptr);
                switchFromDeck(end && *end > before ? *end - before : GST_CLOCK_TIME_NONE,
                               "timed when the deck played on");
            };
            setResumeHook(*resumeHook, leavingPipeline, timeResumed);
            // It may have played on already, before the hook was in place.
            if (playsSteadily(leavingPipeline)) {
                if (const std::function<void()> run = takeResumeHook(*resumeHook, leavingPipeline))
                    run();
            }
        }
        endOfStreamArm = arm;
        armedAt = GST_CLOCK_TIME_NONE;
    } else {
        if (starts && !startIncoming(estimated))
            return false;
        writeSwitch(estimated);
        endOfStreamArm.reset();
        armedAt = estimated;
    }
    armedTakeSerial = switchRecords->first;
    armedFadeSerial = switchRecords->second;
    armedSwitchRecords = switchRecords;
    // The switch takes the leaving deck's last sound over: the deck does not fade it itself.
    tavrin::decks::setEndTakenOver(leaving.audioTempo, !layers.crossfadeStarts);

    qInfo().noquote() << QStringLiteral("ARMED TAKE armed deck=%1 mode=%2 paused=%3 dueInMs=%4")
                             .arg(next)
                             .arg(int(take.mode))
                             .arg(take.arrivesPaused ? 1 : 0)
                             .arg(deferred ? -1 : qint64((estimated - now) / GST_MSECOND));
    armed = true;
    armedTake = take;
    armedFrom = old;
    armedTo = next;
    armedEnd = end ? *end : GST_CLOCK_TIME_NONE;
    armedCrossfades = layers.crossfadeStarts;
    return true;
}

bool DualDeckPlayer::Impl::takeBackArmedSwitch() {
    const qint64 now = rampClockFor(clockNow());
    if (endOfStreamArm) {
        std::lock_guard guard(endOfStreamArm->lock);
        if (endOfStreamArm->switched) {
            // The records are written: taken back only while they have not begun.
            if (!levels->retractTake(armedSwitchRecords->first, now))
                return false;
            levels->retractItemFade(armedSwitchRecords->second, now);
        }
        endOfStreamArm->cancelled = true;
        return true;
    }
    // Records that have begun are the output already: the switch has happened.
    if (!levels->retractTake(armedTakeSerial, now))
        return false;
    levels->retractItemFade(armedFadeSerial, now);
    return true;
}

bool DualDeckPlayer::Impl::disarmTake() {
    if (!armed)
        return true;
    if (!takeBackArmedSwitch())
        return false;
    if (endOfStreamArm) {
        tavrin::decks::whenAudioEnds(decks[armedFrom].audioTempo, {});
        setResumeHook(*resumeHook, nullptr, {});
    }
    endOfStreamArm.reset();
    armed = false;
    tavrin::decks::setEndTakenOver(decks[armedFrom].audioTempo, false);
    qInfo().noquote() << QStringLiteral("ARMED TAKE disarmed deck=%1").arg(armedTo);
    DeckSourceSession& incoming = decks[armedTo];
    if (incoming.playbin && !armedTake.arrivesPaused) {
        // Back to the prerolled IN frame: the sinks were still waiting for the switch.
        gst_element_set_state(incoming.playbin, GST_STATE_PAUSED);
        gst_element_set_start_time(incoming.playbin, 0);
    }
    makeInaudibleNow(armedTo);
    armedFrom = -1;
    armedTo = -1;
    armedAt = GST_CLOCK_TIME_NONE;
    armedEnd = GST_CLOCK_TIME_NONE;
    return true;
}

void DualDeckPlayer::Impl::disarmOrSettle() {
    if (disarmTake())
        return;
    if (takeArmedNow(nullptr))
        switchSettled = true;
}

void DualDeckPlayer::Impl::cancelEndOfStreamArm() {
    if (!endOfStreamArm)
        return;
    {
        std::lock_guard guard(endOfStreamArm->lock);
        endOfStreamArm->cancelled = true;
    }
    if (deckValid(armedFrom))
        tavrin::decks::whenAudioEnds(decks[armedFrom].audioTempo, {});
    setResumeHook(*resumeHook, nullptr, {});
    endOfStreamArm.reset();
}

bool DualDeckPlayer::Impl::armedSwitched() const {
    const GstClockTime at = armedSwitchAt();
    return armed && GST_CLOCK_TIME_IS_VALID(at) && clockNow() >= at;
}

bool DualDeckPlayer::Impl::takeArmedNow(TakeCueFailure* failure) {
    if (!armed)
        return false;
    GstClockTime at = armedSwitchAt();
    // A disarm that comes too late (the switch happened meanwhile) leaves the switch to complete.
    if ((!GST_CLOCK_TIME_IS_VALID(at) || clockNow() + kSwitchNowWithin < at) && disarmTake())
        return false;
    at = armedSwitchAt();
    const int next = armedTo;
    const int old = armedFrom;
    qInfo("ARMED TAKE switched deck=%d", next);
    armed = false;
    standingArm.reset();
    endOfStreamArm.reset();
    armedFrom = -1;
    armedTo = -1;
    armedAt = GST_CLOCK_TIME_NONE;
    armedEnd = GST_CLOCK_TIME_NONE;
    // From here on the deck pauses and resumes on its own running time again.
    if (!armedTake.arrivesPaused)
        gst_element_set_start_time(decks[next].playbin, 0);
    // Arrived paused, its sound comes in with play.
    arrivedSilent = armedTake.arrivesPaused && decks[next].hasAudio;
    itemFadeProgress =
        qIsNaN(armedTake.itemFadeProgress) ? 0.0f : qBound(0.0f, armedTake.itemFadeProgress, 1.0f);
    takeStartNs = rampClockFor(at);
    const bool leavingSound = decks[old].hasAudio && output.ready();
    if (!armedCrossfades && !leavingSound)
        setDeckStandby(old, QStringLiteral("Could not stop the previous ON AIR deck."));
    mediaCrossfade = armedCrossfades;
    TakeLayers layers = takeLayers(armedCrossfades, next, old);
    completeTake(next, old, layers, true);
    if (armedTake.arrivesPaused)
        programStopped = false;
    if (failure)
        *failure = TakeCueFailure::None;
    return true;
}

namespace {

GstClockTime timeLeft(GstClockTime end, GstClockTime now) {
    return end > now ? end - now : 0;
}

// OFF AIR from `startNs` on the ramp clock: the picture goes, and the sound of `leaving` (-1: none)
// goes out through the cut ramp up to then rather than being cut off there. Answers the serials
// of the take and of the fade.
std::pair<uint32_t, uint32_t> writeEndOffAir(tavrin::levels::ProgramLevels& records, int leaving,
                                             qint64 startNs) {
    tavrin::levels::TakeRecord take;
    take.leaving = int8_t(leaving);
    take.leavingEndsAtStart = leaving >= 0;
    take.mix = LevelRamp::step(0.0f, 1.0f, startNs);
    const uint32_t takeSerial = records.setTake(take);
    return {takeSerial, records.setItemFade(-1, LevelRamp::step(1.0f, 1.0f, startNs))};
}

}  // namespace

// Shared with the thread that brings the deck to PLAYING; the first of the arm and a drop wins.
struct DualDeckPlayer::Impl::EndOffAirOnResume {
    std::mutex lock;
    bool cancelled = false;
    // The deck played on; the records were written unless the end was too near.
    bool done = false;
    uint32_t takeSerial = 0;
    uint32_t fadeSerial = 0;
    GstClockTime end = GST_CLOCK_TIME_NONE;
    int deck = -1;
};

bool DualDeckPlayer::Impl::armEndOffAir(qint64 stillEndsInUs) {
    collectEndOffAirOnResume(false);
    const bool still = stillEndsInUs >= 0;
    if (!available || armed || !current() || (!still && !current()->sourceIsPlaying())
        || pendingPause || pauseSilenced || programStopped || crossfadeActive)
        return false;
    if (endOffAirOnResume)
        return true;  // timed when the deck plays on
    const DeckSourceSession& deck = *current();
    // A deck settling after a seek or play has no end on the clock until it plays on.
    if (!still && endOffAir.takeSerial == 0 && deck.type == DeckSourceSession::Type::File
        && deck.playbin && !deck.pendingRequest && !deck.preparation
        && !playsSteadily(deck.playbin))
        return armEndOffAirOnResume();
    const std::optional<GstClockTime> end =
        still ? std::optional<GstClockTime>(clockNow() + GstClockTime(stillEndsInUs) * GST_USECOND)
              : deckEndClockTime(currentDeck);
    if (!end)
        return false;
    // A still's stays where it was armed: its owner disarms it when the still's clock moves.
    if (endOffAir.takeSerial != 0 && endOffAir.still && still)
        return true;
    if (endOffAir.takeSerial != 0) {
        const GstClockTime was = endOffAir.end;
        if ((*end > was ? *end - was : was - *end) <= kEndMoveTolerance)
            return true;
        dropEndOffAir(true);
        if (endOffAir.takeSerial != 0)
            return true;  // begun: the program is OFF AIR already
    }
    if (*end < clockNow() + kMinimumArmLead)
        return false;
    // The item's sound goes out through the cut ramp up to its end; the records take it over from
    // the deck's own fade.
    const int leaving = current()->hasAudio && output.ready() ? currentDeck : -1;
    std::tie(endOffAir.takeSerial, endOffAir.fadeSerial) =
        writeEndOffAir(*levels, leaving, rampClockFor(*end));
    if (leaving >= 0)
        tavrin::decks::setEndTakenOver(current()->audioTempo, true);
    endOffAir.deck = leaving;
    endOffAir.end = *end;
    endOffAir.still = still;
    endOffAir.stillEnd = still ? *end : GST_CLOCK_TIME_NONE;
    endOffAir.stillLeft = GST_CLOCK_TIME_NONE;
    qInfo("ARMED TAKE OFF AIR at the end, due in %lld ms",
          (qint64(*end) - qint64(clockNow())) / 1000000);
    return true;
}

bool DualDeckPlayer::Impl::armEndOffAirOnResume() {
    const DeckSourceSession& deck = *current();
    auto state = std::make_shared<EndOffAirOnResume>();
    state->deck = deck.hasAudio && output.ready() ? currentDeck : -1;
    GstElement* pipeline = GST_ELEMENT(gst_object_ref(deck.playbin));
    GstElement* videoSink = deck.hasVideo && deck.videoAppSink
                                ? GST_ELEMENT(gst_object_ref(deck.videoAppSink))
                                : nullptr;
    GstElement* audioSink = videoSink ? nullptr : deckAudioSink(deck);
    std::shared_ptr<void> hold(pipeline, [videoSink, audioSink](void* playbin) {
        if (videoSink)
            gst_object_unref(videoSink);
        if (audioSink)
            gst_object_unref(audioSink);
        gst_object_unref(GST_ELEMENT(playbin));
    });
    GstElement* tempo = deck.audioTempo;
    const qint64 offsetNs = rampClockFor(0);
    std::shared_ptr<tavrin::levels::ProgramLevels> records = levels;
    // Runs on the thread that brought the deck to PLAYING: writes only the records (which any
    // thread may) and the state shared with the owner, under its lock.
    const auto armResumed = [state, records, hold, pipeline, videoSink, audioSink, tempo,
                             offsetNs] {
        const std::optional<GstClockTime> end =
            fileEndClockTime(pipeline, videoSink, audioSink, tempo, nullptr);
        GstClock* clock = gst_element_get_clock(pipeline);
        const GstClockTime now = clock ? gst_clock_get_time(clock) : GST_CLOCK_TIME_NONE;
        if (clock)
            gst_object_unref(clock);
        std::lock_guard guard(state->lock);
        if (state->cancelled)
            return;
        state->done = true;
        if (!end || !GST_CLOCK_TIME_IS_VALID(now) || *end < now + kMinimumArmLead) {
            qInfo("ARMED TAKE OFF AIR not armed when the deck played on: the end is too near");
            return;
        }
        std::tie(state->takeSerial, state->fadeSerial) =
            writeEndOffAir(*records, state->deck, qint64(*end) + offsetNs);
        if (state->deck >= 0)
            tavrin::decks::setEndTakenOver(tempo, true);
        state->end = *end;
        qInfo("ARMED TAKE OFF AIR at the end, due in %lld ms, timed when the deck played on",
              (qint64(*end) - qint64(now)) / 1000000);
    };
    endOffAirOnResume = state;
    setResumeHook(*endOffAirResumeHook, pipeline, armResumed);
    // It may have played on already, before the hook was in place.
    if (playsSteadily(pipeline)) {
        if (const std::function<void()> run = takeResumeHook(*endOffAirResumeHook, pipeline))
            run();
    }
    collectEndOffAirOnResume(false);
    return endOffAirOnResume || endOffAir.takeSerial != 0;
}

void DualDeckPlayer::Impl::collectEndOffAirOnResume(bool cancel) {
    const std::shared_ptr<EndOffAirOnResume> state = endOffAirOnResume;
    if (!state)
        return;
    {
        std::lock_guard guard(state->lock);
        if (!state->done && !cancel)
            return;
        state->cancelled = true;
        if (state->takeSerial != 0) {
            endOffAir.takeSerial = state->takeSerial;
            endOffAir.fadeSerial = state->fadeSerial;
            endOffAir.end = state->end;
            endOffAir.deck = state->deck;
            endOffAir.still = false;
        }
    }
    setResumeHook(*endOffAirResumeHook, nullptr, {});
    endOffAirOnResume.reset();
}

void DualDeckPlayer::Impl::dropEndOffAir(bool keepWanted) {
    collectEndOffAirOnResume(true);
    endOffAir.wanted = endOffAir.wanted && keepWanted;
    if (!keepWanted) {
        endOffAir.still = false;
        endOffAir.stillEnd = GST_CLOCK_TIME_NONE;
        endOffAir.stillLeft = GST_CLOCK_TIME_NONE;
    }
    if (endOffAir.takeSerial == 0)
        return;
    const qint64 now = rampClockFor(clockNow());
    // Once begun it is the output already; a later take or OFF AIR follows it.
    if (!levels->retractTake(endOffAir.takeSerial, now)) {
        if (!keepWanted)
            endOffAir = {};
        return;
    }
    levels->retractItemFade(endOffAir.fadeSerial, now);
    if (deckValid(endOffAir.deck))
        tavrin::decks::setEndTakenOver(decks[endOffAir.deck].audioTempo, false);
    endOffAir.deck = -1;
    endOffAir.takeSerial = 0;
    endOffAir.fadeSerial = 0;
    endOffAir.end = GST_CLOCK_TIME_NONE;
}

bool DualDeckPlayer::armEndOffAir(qint64 stillEndsInUs) {
    d->endOffAir.wanted = true;
    return d->armEndOffAir(stillEndsInUs);
}

void DualDeckPlayer::disarmEndOffAir() {
    d->dropEndOffAir(false);
}

void DualDeckPlayer::Impl::rearmStandingTake() {
    collectEndOffAirOnResume(false);
    if (endOffAir.wanted && endOffAir.takeSerial == 0 && !endOffAirOnResume) {
        // A still's stays where it was timed; held while its clock stands, it waits for PLAY.
        if (!endOffAir.still)
            armEndOffAir();
        else if (GST_CLOCK_TIME_IS_VALID(endOffAir.stillEnd))
            armEndOffAir(qint64(timeLeft(endOffAir.stillEnd, clockNow()) / GST_USECOND));
    }
    // Paused, or pausing: nothing ends until PLAY, which arms it again.
    if (!standingArm || armed || pendingPause || pauseSilenced || programStopped)
        return;
    if (standingArm->from != currentDeck || standingArm->to != cueDeck) {
        standingArm.reset();
        return;
    }
    ArmedTake take = standingArm->take;
    if (take.stillEndsInUs >= 0) {
        if (!GST_CLOCK_TIME_IS_VALID(standingArm->stillEnd))
            return;
        take.stillEndsInUs = qint64(timeLeft(standingArm->stillEnd, clockNow()) / GST_USECOND);
    }
    if (armTake(take))
        qInfo("ARMED TAKE armed again for the moved end deck=%d", armedTo);
}

bool DualDeckPlayer::armTake(const ArmedTake& take) {
    d->standingArm.reset();
    if (!d->armTake(take))
        return false;
    Impl::StandingArm standing{take, d->armedFrom, d->armedTo};
    // A still's end stays where its owner's clock put it until that clock stops or moves.
    if (take.stillEndsInUs >= 0)
        standing.stillEnd = d->armedEnd;
    d->standingArm = standing;
    return true;
}

bool DualDeckPlayer::disarmTake() {
    if (!d->disarmTake())
        return false;
    d->standingArm.reset();
    return true;
}

bool DualDeckPlayer::holdStillEnd() {
    const GstClockTime now = d->clockNow();
    if (d->standingArm && GST_CLOCK_TIME_IS_VALID(d->standingArm->stillEnd)) {
        if (!d->disarmTake())
            return false;  // switched
        d->standingArm->stillLeft = timeLeft(d->standingArm->stillEnd, now);
        d->standingArm->stillEnd = GST_CLOCK_TIME_NONE;
        qInfo("ARMED TAKE held with the still, %lld ms left",
              qint64(d->standingArm->stillLeft / GST_MSECOND));
    }
    if (d->endOffAir.wanted && d->endOffAir.still
        && GST_CLOCK_TIME_IS_VALID(d->endOffAir.stillEnd)) {
        const GstClockTime left = timeLeft(d->endOffAir.stillEnd, now);
        d->dropEndOffAir(true);
        if (d->endOffAir.takeSerial != 0)
            return false;  // begun: the program is OFF AIR already
        d->endOffAir.stillEnd = GST_CLOCK_TIME_NONE;
        d->endOffAir.stillLeft = left;
        qInfo("ARMED TAKE OFF AIR held with the still, %lld ms left", qint64(left / GST_MSECOND));
    }
    return true;
}

qint64 DualDeckPlayer::runStillEnd() {
    const GstClockTime now = d->clockNow();
    GstClockTime left = GST_CLOCK_TIME_NONE;
    if (d->standingArm && GST_CLOCK_TIME_IS_VALID(d->standingArm->stillLeft)) {
        left = std::exchange(d->standingArm->stillLeft, GST_CLOCK_TIME_NONE);
        d->standingArm->stillEnd = now + left;
    }
    if (d->endOffAir.wanted && GST_CLOCK_TIME_IS_VALID(d->endOffAir.stillLeft)) {
        left = std::exchange(d->endOffAir.stillLeft, GST_CLOCK_TIME_NONE);
        d->endOffAir.stillEnd = now + left;
    }
    if (!GST_CLOCK_TIME_IS_VALID(left))
        return -1;
    d->rearmStandingTake();
    return qint64(left / GST_USECOND);
}

bool DualDeckPlayer::takeStanding(bool still) const {
    const auto& standing = d->standingArm;
    if (!standing || standing->from != d->currentDeck || standing->to != d->cueDeck)
        return false;
    return still ? GST_CLOCK_TIME_IS_VALID(standing->stillLeft) : standing->take.stillEndsInUs < 0;
}

bool DualDeckPlayer::stillEndOffAirHeld() const {
    return d->endOffAir.wanted && GST_CLOCK_TIME_IS_VALID(d->endOffAir.stillLeft);
}

bool DualDeckPlayer::takeArmed() const {
    return d->armed && !d->armedSwitched();
}

bool DualDeckPlayer::armedTakeSwitched() const {
    return d->armedSwitched();
}

qint64 DualDeckPlayer::armedTakeSwitchedAgoNs() const {
    if (!d->armedSwitched())
        return -1;
    return qint64(d->clockNow()) - qint64(d->armedSwitchAt());
}

bool DualDeckPlayer::armedTakeEndMoved() const {
    if (!d->armed || d->armedSwitched() || d->endOfStreamArm)
        return false;
    const std::optional<GstClockTime> end = d->deckEndClockTime(d->armedFrom);
    if (!end)
        return false;
    const GstClockTime was = d->armedEnd;
    return (*end > was ? *end - was : was - *end) > kEndMoveTolerance;
}

// ---- Gapless BGM passes ------------------------------------------------------------------------

void DualDeckPlayer::setBgmLoopingPasses(int passes) {
    d->bgm.setLoopingPasses(passes);
}

int DualDeckPlayer::takeBgmLoops() {
    return d->bgm.takeLoops();
}

bool DualDeckPlayer::armBgmNext(quint64 token, const QString& path, qint64 inMs, qint64 outMs,
                                double volume, qint64 fadeInMs, qint64 fadeOutMs) {
    return isAvailable() && d->bgm.armNext(token, path, inMs, outMs, volume, fadeInMs, fadeOutMs);
}

void DualDeckPlayer::disarmBgmNext() {
    d->bgm.disarmNext();
}

int DualDeckPlayer::bgmNextResets() const {
    return d->bgm.nextResets();
}

quint64 DualDeckPlayer::bgmJoinBegun() const {
    return d->bgm.joinBegun();
}

quint64 DualDeckPlayer::takeBgmJoined() {
    return d->bgm.takeJoined();
}
