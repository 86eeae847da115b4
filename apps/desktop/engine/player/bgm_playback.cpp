#include "player/bgm_playback.h"

#include "decks/async_file_preparation.h"
#include "decks/async_pipeline_stop.h"
#include "player/dual_deck_player_ramp.h"
#include "player/player_bus_messages.h"
#include "player/segment_passes.h"
#include "playlist/mp3_gapless_tag.h"
#include "program_audio/audio_delay.h"
#include "program_audio/audio_equalizer.h"
#include "program_audio/program_audio_bridge.h"
#include "program_audio/program_gain.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace {

constexpr int kLoadTimeoutMs = 10000;

// How long past an armed end of the sound the layer still waits for its audio to reach it.
constexpr GstClockTime kUnheldEndGrace = 100 * GST_MSECOND;

const char kAudioOutputDescription[] =
    "audioconvert ! audioresample ! "
    "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! "
    "level name=bgm-input-audio-level post-messages=true interval=5000000 ! "
    "tavrinaudioequalizer name=bgm-item-eq ! tavrinaudiodelay name=bgm-item-delay ! "
    "tavringain name=bgm-item-audio-volume volume=1.0 ! "
    "tavrinaudiosink name=bgm-audio-output channel=bgm-audio sync=true qos=false";

// playbin's GstPlayFlags bits.
constexpr guint kFlagVideo = 1u << 0;
constexpr guint kFlagAudio = 1u << 1;
constexpr guint kFlagText = 1u << 2;

using tavrin::player::PassEnd;

// The audio read ahead of the sink: the demuxer reaches a pass's end this long before it plays,
// so the next pass is asked for in good time.
constexpr guint64 kReadAhead = 500 * GST_MSECOND;

// The next pass's first buffer is marked as a discontinuity by the demuxer, yet it follows the
// last one sample for sample in running time: the mark would make the delay line drop what it
// holds. Runs on the read-ahead's streaming thread only.
struct Continuity {
    GstClockTime lastEnd = GST_CLOCK_TIME_NONE;
};

GstPadProbeReturn keepPassesContinuous(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    auto* continuity = static_cast<Continuity*>(data);
    const GstClockTime end = tavrin::player::bufferEndRunningTime(pad, buffer);
    if (buffer && GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT)
        && GST_CLOCK_TIME_IS_VALID(end) && GST_BUFFER_DURATION_IS_VALID(buffer)
        && GST_CLOCK_TIME_IS_VALID(continuity->lastEnd)) {
        const GstClockTime start = end - GST_BUFFER_DURATION(buffer);
        const GstClockTime gap =
            start > continuity->lastEnd ? start - continuity->lastEnd : continuity->lastEnd - start;
        if (gap < GST_MSECOND) {
            buffer = gst_buffer_make_writable(buffer);
            GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_DISCONT);
            GST_PAD_PROBE_INFO_DATA(info) = buffer;
        }
    }
    continuity->lastEnd = end;
    return GST_PAD_PROBE_OK;
}

// A pass of an MP3 goes on from where the parser's frames of the last one end, the encoder's
// delay and padding included (36 ms after the sound of a 1.5 s item at 48 kHz): in running time
// the join would have a hole, which the output would play as silence and across which the
// program's bridge would start anew, dropping the last pass's audio it still held. The next
// pass's segment is moved back onto the end of the last one's sound (a WAV's passes already meet
// there). A new start (a flushing seek, a new stream) begins before that end and is left as it
// is. On the read-ahead's input, which keeps the segment as moved; the decoder's streaming thread
// only.
struct PassJoin {
    GstClockTime lastEnd = GST_CLOCK_TIME_NONE;
    // How far back the passes that went on so far were moved, all together: the parser counts
    // its own ends from pass to pass.
    GstClockTime moved = 0;
};

// More than an MP3's delay and padding together at any of its sample rates.
constexpr GstClockTime kLongestPassJoin = 100 * GST_MSECOND;

GstPadProbeReturn joinPassesOnTheirSound(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* join = static_cast<PassJoin*>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        const GstClockTime end =
            tavrin::player::bufferEndRunningTime(pad, GST_PAD_PROBE_INFO_BUFFER(info));
        if (GST_CLOCK_TIME_IS_VALID(end))
            join->lastEnd = end;
        return GST_PAD_PROBE_OK;
    }
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_STREAM_START)
        *join = PassJoin{};
    if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT || !GST_CLOCK_TIME_IS_VALID(join->lastEnd))
        return GST_PAD_PROBE_OK;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    if (!segment || segment->format != GST_FORMAT_TIME || segment->rate <= 0.0)
        return GST_PAD_PROBE_OK;
    GstClockTime start = gst_segment_to_running_time(segment, GST_FORMAT_TIME, segment->start);
    if (GST_CLOCK_TIME_IS_VALID(start) && start >= join->moved)
        start -= join->moved;
    else
        start = GST_CLOCK_TIME_NONE;
    if (!GST_CLOCK_TIME_IS_VALID(start) || start < join->lastEnd
        || start - join->lastEnd >= kLongestPassJoin) {
        join->moved = 0;
        return GST_PAD_PROBE_OK;
    }
    join->moved += start - join->lastEnd;
    if (join->moved == 0)
        return GST_PAD_PROBE_OK;
    GstSegment joined;
    gst_segment_copy_into(segment, &joined);
    joined.base -= join->moved;
    GstEvent* moved = gst_event_new_segment(&joined);
    gst_event_set_seqnum(moved, gst_event_get_seqnum(event));
    gst_event_unref(event);
    GST_PAD_PROBE_INFO_DATA(info) = moved;
    return GST_PAD_PROBE_OK;
}

// The item's own fades, written on the media clock by the layer itself: the level follows the
// position in the item (a fade-in from the IN point, a fade-out that ends with the item's end),
// so it is written again only when the timing of the position moves: the play-through starts or
// resumes, a seek, a pass that goes on from the IN point. The bridge sink's streaming thread
// writes it before it hands over the first buffer of a new timing; the GUI thread writes it at
// play, when the timing is known at once. One writer at a time, under the lock.
struct ItemFades {
    std::mutex lock;
    // The program's BGM item-fade stage (a reference), or none.
    GstElement* stage = nullptr;
    GstClockTime fadeIn = 0;
    GstClockTime fadeOut = 0;
    // The fades were given for the item loaded last.
    bool given = false;
    GstClockTime in = 0;
    // The item's end: the OUT point or the media's length; none while not known.
    GstClockTime end = GST_CLOCK_TIME_NONE;
    // The timing the level was last written for.
    struct Timing {
        GstClockTime base = GST_CLOCK_TIME_NONE;
        guint64 segmentBase = 0;
        guint64 segmentStart = 0;
        guint64 segmentStop = 0;
        // The same segment, and base times within a millisecond: a base time foreseen before
        // the pipeline set it.
        bool sameAs(const Timing& other) const {
            const GstClockTime apart = base > other.base ? base - other.base : other.base - base;
            return apart <= GST_MSECOND && segmentBase == other.segmentBase
                   && segmentStart == other.segmentStart && segmentStop == other.segmentStop;
        }
    };
    std::optional<Timing> written;
    // The fades changed while the item plays: the level goes on from where it is.
    bool changedWhilePlaying = false;
    // The item joined after the one playing: its fades take over when its stream reaches the
    // sink (it plays from the start of its file to the end).
    struct Next {
        GstClockTime fadeIn = 0;
        GstClockTime fadeOut = 0;
    };
    std::optional<Next> joining;
    // Joined items whose stream reached the sink.
    std::atomic<int> joined{0};
    // Media positions: the end of the newest buffer that reached the sink, and of the one before
    // it, which the sink has handed over (it takes the next one only then).
    GstClockTime seenEnd = GST_CLOCK_TIME_NONE;
    GstClockTime handedEnd = GST_CLOCK_TIME_NONE;

    ~ItemFades() {
        if (stage)
            gst_object_unref(stage);
    }

    // The level at `position` (ns in the media).
    float levelAt(GstClockTime position, GstClockTime itemEnd) const {
        double level = 1.0;
        if (fadeIn > 0)
            level = std::min(level, position <= in ? 0.0 : double(position - in) / double(fadeIn));
        if (fadeOut > 0 && GST_CLOCK_TIME_IS_VALID(itemEnd))
            level = std::min(
                level, position >= itemEnd ? 0.0 : double(itemEnd - position) / double(fadeOut));
        return float(std::clamp(level, 0.0, 1.0));
    }

    // Where the level's slope changes after the IN point, in media time.
    std::vector<GstClockTime> corners(GstClockTime itemEnd) const {
        std::vector<GstClockTime> points;
        if (fadeIn > 0)
            points.push_back(in + fadeIn);
        if (fadeOut > 0 && GST_CLOCK_TIME_IS_VALID(itemEnd) && itemEnd > in) {
            points.push_back(itemEnd > in + fadeOut ? itemEnd - fadeOut : in);
            points.push_back(itemEnd);
            // Where a fade-in that has not ended meets the fade-out.
            if (fadeIn > 0 && itemEnd - in < fadeIn + fadeOut)
                points.push_back(
                    GstClockTime((double(itemEnd) * double(fadeIn) + double(in) * double(fadeOut))
                                 / double(fadeIn + fadeOut)));
        }
        std::sort(points.begin(), points.end());
        points.erase(std::unique(points.begin(), points.end()), points.end());
        return points;
    }

    // The sink's base time and segment, when they map positions to the clock.
    static bool timingOf(GstElement* sink, GstClockTime& base, GstSegment& segment) {
        base = gst_element_get_base_time(sink);
        GstPad* pad = gst_element_get_static_pad(sink, "sink");
        GstEvent* event = pad ? gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0) : nullptr;
        if (pad)
            gst_object_unref(pad);
        if (!event)
            return false;
        const GstSegment* sticky = nullptr;
        gst_event_parse_segment(event, &sticky);
        gst_segment_copy_into(sticky, &segment);
        gst_event_unref(event);
        return GST_CLOCK_TIME_IS_VALID(base) && segment.format == GST_FORMAT_TIME
               && segment.rate > 0.0;
    }

    // The media clock time at which the sink hands over `position`.
    static int64_t clockOf(GstClockTime base, const GstSegment& segment, GstClockTime position) {
        guint64 running = 0;
        const int sign =
            gst_segment_to_running_time_full(&segment, GST_FORMAT_TIME, position, &running);
        return int64_t(base) + (sign < 0 ? -int64_t(running) : int64_t(running));
    }

    // Notes a buffer reaching the sink (its streaming thread).
    void arrived(GstBuffer* buffer) {
        handedEnd = seenEnd;
        seenEnd = GST_BUFFER_PTS_IS_VALID(buffer) && GST_BUFFER_DURATION_IS_VALID(buffer)
                      ? GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer)
                      : GST_CLOCK_TIME_NONE;
    }

    // Writes the level for the timing `sink` plays with now, when it plays and that timing is
    // not the one written last; or, with `foreseenBase`, for the base time the pipeline is about
    // to take as it starts playing. Under the lock.
    void write(GstElement* sink, GstClockTime foreseenBase = GST_CLOCK_TIME_NONE) {
        const bool foreseen = GST_CLOCK_TIME_IS_VALID(foreseenBase);
        if (!stage || !sink
            || (!foreseen
                && (GST_STATE(sink) != GST_STATE_PLAYING
                    || GST_STATE_PENDING(sink) != GST_STATE_VOID_PENDING)))
            return;
        GstClockTime base = GST_CLOCK_TIME_NONE;
        GstSegment segment;
        if (!timingOf(sink, base, segment))
            return;
        if (foreseen)
            base = foreseenBase;
        const Timing timing{base, segment.base, segment.start, segment.stop};
        if (written && written->sameAs(timing))
            return;
        const int64_t earliest = tavrin::gain::earliestChangeNs(stage);
        if (earliest < 0)
            return;
        written = timing;
        const GstClockTime itemEnd = GST_CLOCK_TIME_IS_VALID(segment.stop) ? segment.stop : end;
        const auto clockOf = [&](GstClockTime position) {
            return ItemFades::clockOf(base, segment, position);
        };
        const auto positionOf = [&](int64_t clockNs) -> GstClockTime {
            const int64_t sinceStart = clockNs - clockOf(segment.start);
            return segment.start
                   + GstClockTime(double(std::max<int64_t>(sinceStart, 0)) * segment.rate);
        };
        // Nothing of this timing has been taken in before its start; what has, stays.
        const int64_t first = std::max(earliest, clockOf(segment.start));
        GstClockTime from = positionOf(first);
        if (GST_CLOCK_TIME_IS_VALID(itemEnd) && from >= itemEnd)
            return;
        const std::vector<GstClockTime> points = corners(itemEnd);
        const bool continues =
            std::exchange(changedWhilePlaying, false)
            && std::any_of(points.begin(), points.end(),
                           [from](GstClockTime corner) { return corner > from; });
        if (!continues) {
            // From the level the stage is at to the item's level through the take ramp (a new
            // play-through after a faded-out end, a seek), then along the item. Fades changed
            // while it plays go on from the level reached to the next corner instead.
            GstClockTime reached = from + GstClockTime(tavrin::levels::kTakeRampNs);
            if (GST_CLOCK_TIME_IS_VALID(itemEnd))
                reached = std::min(reached, itemEnd);
            tavrin::gain::Fade step;
            step.to = levelAt(reached, itemEnd);
            step.startNs = first;
            step.durationNs = std::max<int64_t>(clockOf(reached) - first, 1);
            tavrin::gain::fade(stage, step);
            from = reached;
        }
        for (GstClockTime corner : points) {
            if (corner <= from)
                continue;
            tavrin::gain::Fade leg;
            leg.to = levelAt(corner, itemEnd);
            leg.startNs = clockOf(from);
            leg.durationNs = std::max<int64_t>(clockOf(corner) - leg.startNs, 1);
            tavrin::gain::fade(stage, leg);
            from = corner;
        }
    }

    // The timing stops (pause, stop, seek): the level stays where the last audio handed over
    // brought it, for the audio that comes next.
    void hold(GstElement* sink) {
        written.reset();
        const GstClockTime position = std::exchange(handedEnd, GST_CLOCK_TIME_NONE);
        seenEnd = GST_CLOCK_TIME_NONE;
        if (!stage)
            return;
        GstClockTime base = GST_CLOCK_TIME_NONE;
        GstSegment segment;
        if (!sink || !GST_CLOCK_TIME_IS_VALID(position) || !timingOf(sink, base, segment)) {
            tavrin::gain::hold(stage);
            return;
        }
        const GstClockTime itemEnd = GST_CLOCK_TIME_IS_VALID(segment.stop) ? segment.stop : end;
        tavrin::gain::Fade still;
        still.to = levelAt(position, itemEnd);
        still.startNs = clockOf(base, segment, position);
        still.durationNs = 1;
        tavrin::gain::fade(stage, still);
    }
};

GstPadProbeReturn writeItemFades(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto& fades = *static_cast<std::shared_ptr<ItemFades>*>(data);
    if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)) {
        // The joined item's stream begins here: from its first audio on, the levels are its own.
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_STREAM_START) {
            std::lock_guard guard(fades->lock);
            if (const auto next = std::exchange(fades->joining, std::nullopt)) {
                fades->in = 0;
                fades->end = GST_CLOCK_TIME_NONE;
                fades->fadeIn = next->fadeIn;
                fades->fadeOut = next->fadeOut;
                fades->given = true;
                fades->written.reset();
                fades->changedWhilePlaying = false;
                fades->joined.fetch_add(1);
            }
        }
        return GST_PAD_PROBE_OK;
    }
    GstElement* sink = gst_pad_get_parent_element(pad);
    if (!sink)
        return GST_PAD_PROBE_OK;
    {
        std::lock_guard guard(fades->lock);
        if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info))
            fades->arrived(buffer);
        fades->write(sink);
    }
    gst_object_unref(sink);
    return GST_PAD_PROBE_OK;
}

void deleteItemFades(gpointer data) {
    delete static_cast<std::shared_ptr<ItemFades>*>(data);
}

// The item armed to follow the one playing without a gap: playbin reads it as the next file when
// the one playing runs dry, on the streaming thread, and its audio follows the last sample of the
// one before on the media clock. Shared with the streaming threads; under the lock.
struct NextItem {
    std::mutex lock;
    QByteArray uri;
    GstClockTime fadeIn = 0;
    GstClockTime fadeOut = 0;
    double volume = 1.0;
    // The owner's name for the armed item, and for the one playbin has begun to read in its
    // place (0: none): once begun, a join is past changing until its audio reaches the output.
    quint64 token = 0;
    quint64 begun = 0;
    bool armed = false;
    // The joined item's volume, for its first audio at the item volume stage.
    std::optional<double> joiningVolume;
    // The pass playing ends here and the armed item follows it: the demuxer's segment-done is
    // turned into the end of its file on its way down.
    std::atomic<bool> ending{false};
    // How many new play-throughs (a load, a stop, a clear, a seek) dropped what was armed.
    std::atomic<int> resets{0};

    // The segment-done message, on the demuxer's streaming thread, before its event follows.
    bool endForJoin() {
        std::lock_guard guard(lock);
        if (!armed)
            return false;
        ending.store(true);
        return true;
    }

    void disarm() {
        std::lock_guard guard(lock);
        armed = false;
    }
    // A new play-through: a pass end taken for a join and not yet on its way is void.
    void reset() {
        disarm();
        resets.fetch_add(1);
        {
            std::lock_guard guard(lock);
            begun = 0;
        }
        ending.store(false);
        std::lock_guard guard(lock);
        joiningVolume.reset();
    }
};

struct JoinHandles {
    std::shared_ptr<NextItem> next;
    std::shared_ptr<ItemFades> fades;
};

// playbin's "about-to-finish", on the streaming thread: the armed item becomes the next file.
void aboutToFinish(GstElement* playbin, gpointer data) {
    const auto* handles = static_cast<JoinHandles*>(data);
    NextItem& next = *handles->next;
    std::lock_guard guard(next.lock);
    if (!next.armed)
        return;
    next.armed = false;
    next.begun = next.token;
    next.joiningVolume = next.volume;
    {
        std::lock_guard fadesGuard(handles->fades->lock);
        handles->fades->joining = ItemFades::Next{next.fadeIn, next.fadeOut};
    }
    g_object_set(playbin, "uri", next.uri.constData(), nullptr);
}

void deleteJoinHandles(gpointer data, GClosure*) {
    delete static_cast<JoinHandles*>(data);
}

void deleteNextItem(gpointer data) {
    delete static_cast<std::shared_ptr<NextItem>*>(data);
}

void deleteNextItemClosure(gpointer data, GClosure*) {
    deleteNextItem(data);
}

// The segment-done of a pass that ends for a join becomes the end of its file, so that playbin
// reads the next one.
GstPadProbeReturn endPassForJoin(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    auto& next = *static_cast<std::shared_ptr<NextItem>*>(data);
    if (event && GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT_DONE && next->ending.exchange(false)) {
        GstEvent* end = gst_event_new_eos();
        gst_event_set_seqnum(end, gst_event_get_seqnum(event));
        gst_event_unref(event);
        GST_PAD_PROBE_INFO_DATA(info) = end;
    }
    return GST_PAD_PROBE_OK;
}

// The joined item's own volume, from its first audio on: the stage has taken in all of the last
// item's, so the change falls on the join.
GstPadProbeReturn setJoinedVolume(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event || GST_EVENT_TYPE(event) != GST_EVENT_STREAM_START)
        return GST_PAD_PROBE_OK;
    auto& next = *static_cast<std::shared_ptr<NextItem>*>(data);
    std::optional<double> volume;
    {
        std::lock_guard guard(next->lock);
        volume = std::exchange(next->joiningVolume, std::nullopt);
    }
    GstElement* stage = volume ? gst_pad_get_parent_element(pad) : nullptr;
    if (!stage)
        return GST_PAD_PROBE_OK;
    tavrin::gain::Fade change;
    change.to = *volume;
    change.startNs = tavrin::gain::earliestChangeNs(stage);
    change.durationNs = 1;
    tavrin::gain::fade(stage, change);
    gst_object_unref(stage);
    return GST_PAD_PROBE_OK;
}

void watchPassEndsForJoin(GstElement*, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, endPassForJoin,
                      new std::shared_ptr<NextItem>(*static_cast<std::shared_ptr<NextItem>*>(data)),
                      deleteNextItem);
}

// Demuxers and parsers play the passes with their segment seeks: their outputs carry the
// segment-done.
void watchDemuxer(GstBin*, GstBin*, GstElement* element, gpointer data) {
    GstElementFactory* factory = gst_element_get_factory(element);
    const gchar* klass =
        factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
    if (!klass || (!strstr(klass, "Demux") && !strstr(klass, "Parse")))
        return;
    GstIterator* pads = gst_element_iterate_src_pads(element);
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
        watchPassEndsForJoin(element, GST_PAD(g_value_get_object(&item)), data);
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(pads);
    g_signal_connect_data(
        element, "pad-added", G_CALLBACK(watchPassEndsForJoin),
        new std::shared_ptr<NextItem>(*static_cast<std::shared_ptr<NextItem>*>(data)),
        deleteNextItemClosure, GConnectFlags(0));
}

// The end of the sound that PAUSE and STOP arm where their fade to silence ends: from that point
// on the media clock the bridge sink is handed nothing more. The buffer that straddles it goes
// out up to the point, and its rest waits, in front of the next buffer, on the streaming thread,
// until the owner pauses or stops the layer there, so a play after the pause goes on from the
// first sample held back. Shared with the sink's streaming thread; under the lock.
struct HeldEnd {
    std::mutex lock;
    std::condition_variable wake;
    // The media clock time from which the audio is held back; none: nothing is armed.
    GstClockTime at = GST_CLOCK_TIME_NONE;
    BgmPlayback::EndAction action = BgmPlayback::EndAction::Pause;
    // The first sample held back, in running time and in the media; none until the audio has
    // reached the point.
    GstClockTime heldRunning = GST_CLOCK_TIME_NONE;
    GstClockTime heldPosition = GST_CLOCK_TIME_NONE;
    // The rest of the buffer that straddled the point.
    GstBuffer* rest = nullptr;
    bool flushing = false;

    ~HeldEnd() {
        if (rest)
            gst_buffer_unref(rest);
    }

    // Under the lock.
    void dropRest() {
        if (rest)
            gst_buffer_unref(std::exchange(rest, nullptr));
    }

    // Lets the audio go on; `dropRest` for a new start (a flush follows, or the pipeline stops).
    // Any thread.
    void release(bool drop) {
        {
            std::lock_guard guard(lock);
            at = GST_CLOCK_TIME_NONE;
            heldRunning = GST_CLOCK_TIME_NONE;
            heldPosition = GST_CLOCK_TIME_NONE;
            if (drop)
                dropRest();
        }
        wake.notify_all();
    }
};

// The audio format the bridge sink takes: 32-bit float stereo at 48 kHz.
constexpr gsize kBridgeFrameBytes = 8;
constexpr guint64 kBridgeRate = 48000;

GstPadProbeReturn holdAudioAtEnd(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    HeldEnd& held = **static_cast<std::shared_ptr<HeldEnd>*>(data);
    std::unique_lock guard(held.lock);
    const auto waitForRelease = [&] {
        held.wake.wait(guard, [&] { return !GST_CLOCK_TIME_IS_VALID(held.at) || held.flushing; });
    };
    if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)) {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        switch (GST_EVENT_TYPE(event)) {
            case GST_EVENT_FLUSH_START:
                held.flushing = true;
                held.dropRest();
                guard.unlock();
                held.wake.notify_all();
                return GST_PAD_PROBE_OK;
            case GST_EVENT_FLUSH_STOP:
                held.flushing = false;
                return GST_PAD_PROBE_OK;
            default:
                // What follows the point waits behind it.
                if (GST_EVENT_IS_SERIALIZED(event) && GST_CLOCK_TIME_IS_VALID(held.heldRunning))
                    waitForRelease();
                return GST_PAD_PROBE_OK;
        }
    }
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (GST_CLOCK_TIME_IS_VALID(held.heldRunning)) {
        waitForRelease();
    } else if (GST_CLOCK_TIME_IS_VALID(held.at) && buffer && GST_BUFFER_PTS_IS_VALID(buffer)) {
        GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
        GstElement* sink = gst_pad_get_parent_element(pad);
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_UNDEFINED);
        if (event) {
            const GstSegment* sticky = nullptr;
            gst_event_parse_segment(event, &sticky);
            gst_segment_copy_into(sticky, &segment);
            gst_event_unref(event);
        }
        const GstClockTime base = sink ? gst_element_get_base_time(sink) : GST_CLOCK_TIME_NONE;
        if (sink)
            gst_object_unref(sink);
        const gsize size = gst_buffer_get_size(buffer);
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        const GstClockTime length =
            gst_util_uint64_scale(size / kBridgeFrameBytes, GST_SECOND, kBridgeRate);
        const GstClockTime start = segment.format == GST_FORMAT_TIME && segment.rate == 1.0
                                       ? gst_segment_to_running_time(&segment, GST_FORMAT_TIME, pts)
                                       : GST_CLOCK_TIME_NONE;
        if (GST_CLOCK_TIME_IS_VALID(start) && GST_CLOCK_TIME_IS_VALID(base)
            && base + start + length > held.at) {
            const GstClockTime atRunning = held.at > base ? held.at - base : 0;
            const guint64 frames = atRunning > start ? gst_util_uint64_scale_round(
                                       atRunning - start, kBridgeRate, GST_SECOND)
                                                     : 0;
            if (frames == 0 || frames * kBridgeFrameBytes >= size) {
                held.heldRunning = start;
                held.heldPosition = pts;
                waitForRelease();
            } else {
                // Up to the point now; the rest waits.
                const gsize headBytes = gsize(frames) * kBridgeFrameBytes;
                const GstClockTime headLength =
                    gst_util_uint64_scale(frames, GST_SECOND, kBridgeRate);
                GstBuffer* head = gst_buffer_copy_region(buffer, GST_BUFFER_COPY_ALL, 0, headBytes);
                held.dropRest();
                held.rest = gst_buffer_copy_region(buffer, GST_BUFFER_COPY_ALL, headBytes,
                                                   size - headBytes);
                GST_BUFFER_PTS(head) = pts;
                GST_BUFFER_DURATION(head) = headLength;
                GST_BUFFER_PTS(held.rest) = pts + headLength;
                GST_BUFFER_DURATION(held.rest) = length - headLength;
                GST_BUFFER_FLAG_UNSET(held.rest, GST_BUFFER_FLAG_DISCONT);
                held.heldRunning = start + headLength;
                held.heldPosition = pts + headLength;
                gst_buffer_unref(buffer);
                GST_PAD_PROBE_INFO_DATA(info) = head;
                return GST_PAD_PROBE_OK;
            }
        }
    }
    if (held.flushing) {
        held.dropRest();
        return GST_PAD_PROBE_OK;
    }
    if (held.rest) {
        // The rest held back goes out first, sample for sample before this buffer.
        GstBuffer* rest = std::exchange(held.rest, nullptr);
        buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        const GstClockTime duration =
            GST_BUFFER_DURATION(rest)
            + (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0);
        GstBuffer* joined = gst_buffer_append(rest, buffer);
        GST_BUFFER_DURATION(joined) = duration;
        GST_PAD_PROBE_INFO_DATA(info) = joined;
    }
    return GST_PAD_PROBE_OK;
}

void deleteHeldEnd(gpointer data) {
    delete static_cast<std::shared_ptr<HeldEnd>*>(data);
}

}  // namespace

struct BgmPlayback::Impl {
    std::shared_ptr<AsyncPipelineStop> stop;
    std::shared_ptr<AsyncFilePreparation> preparation;
    std::optional<AsyncFilePreparation::Request> pendingLoad;
    QDeadlineTimer loadDeadline{QDeadlineTimer::Forever};
    bool mediaOffline = false;
    GstElement* playbin = nullptr;
    GstElement* level = nullptr;
    GstElement* volume = nullptr;
    GstBus* bus = nullptr;
    Status status = Status::Idle;
    PendingPlayerEvent event;
    QString errorDetail;
    qint64 inMs = 0;
    qint64 outMs = -1;
    bool hasAudio = false;
    std::atomic<bool> shutdownConfirmed{false};
    std::shared_ptr<PassEnd> passEnd = std::make_shared<PassEnd>();
    std::shared_ptr<ItemFades> itemFades = std::make_shared<ItemFades>();
    std::shared_ptr<NextItem> next = std::make_shared<NextItem>();
    std::shared_ptr<HeldEnd> heldEnd = std::make_shared<HeldEnd>();
    // Joins taken by the owner so far.
    int joinsTaken = 0;
    GstBusSyncHandler forward = nullptr;
    gpointer forwardData = nullptr;

    // On the thread that posts: the demuxer's end of a pass starts the next one when armed, or
    // ends the file so that the armed next item follows it.
    static GstBusSyncReply busSync(GstBus* bus, GstMessage* message, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_SEGMENT_DONE
            && self->passEnd->loopsAsked.load() >= self->passEnd->loopsAllowed.load()
            && self->next->endForJoin()) {
            gst_message_unref(message);
            return GST_BUS_DROP;
        }
        if (tavrin::player::handlePassEnd(self->playbin, self->passEnd, message)) {
            gst_message_unref(message);
            return GST_BUS_DROP;
        }
        return self->forward ? self->forward(bus, message, self->forwardData) : GST_BUS_PASS;
    }

    bool busy() const { return stop || preparation; }
    void touched() { shutdownConfirmed.store(false); }

    void fail(const QString& text, bool offline) {
        mediaOffline = offline;
        errorDetail = text;
        status = Status::Error;
    }

    void beginStop() {
        heldEnd->release(true);
        if (stop)
            return;
        AsyncPipelineStop::Step beforeStop = AsyncFilePreparation::retire(preparation);
        preparation.reset();
        GstElement* player = playbin;
        GstBus* playerBus = bus;
        stop = AsyncPipelineStop::start(
            player,
            [player, playerBus] {
                g_object_set(player, "uri", nullptr, nullptr);
                while (GstMessage* message = gst_bus_pop(playerBus))
                    gst_message_unref(message);
            },
            std::move(beforeStop));
    }

    // Handles the messages on the bus. After a flushing seek, an end of stream still queued
    // belongs to the play-through the seek cut short: it is dropped, not reported as the end of
    // the new one.
    void readBus(bool dropEndOfStream) {
        while (GstMessage* message = gst_bus_pop(bus)) {
            switch (GST_MESSAGE_TYPE(message)) {
                case GST_MESSAGE_EOS:
                    if (!dropEndOfStream && event.kind != PlayerEvent::Error)
                        event.raise(PlayerEvent::EndOfStream, {});
                    break;
                case GST_MESSAGE_ERROR: {
                    const auto error =
                        tavrin::player::readBusError(message, "Unknown GStreamer error");
                    fail(error.detail, error.mediaOffline);
                    event.raise(PlayerEvent::Error, error.detail);
                    break;
                }
                case GST_MESSAGE_STATE_CHANGED:
                    tavrin::player::logStateChange(message);
                    break;
                case GST_MESSAGE_LATENCY:
                    if (!gst_bin_recalculate_latency(GST_BIN(playbin)))
                        qWarning("Could not update BGM pipeline latency");
                    break;
                default:
                    break;
            }
            gst_message_unref(message);
        }
    }

    // The item's level for the bridge sink's timing: written now (`hold` false), or held where
    // the audio handed over got to because the timing stops here (pause, stop, seek).
    void updateItemFades(bool hold, GstClockTime foreseenBase = GST_CLOCK_TIME_NONE) {
        GstElement* sink = audioSinkChild("bgm-audio-output");
        {
            std::lock_guard guard(itemFades->lock);
            if (hold)
                itemFades->hold(sink);
            else
                itemFades->write(sink, foreseenBase);
        }
        if (sink)
            gst_object_unref(sink);
    }

    GstElement* audioSinkChild(const char* name) const {
        GstElement* sink = nullptr;
        g_object_get(playbin, "audio-sink", &sink, nullptr);
        if (!sink)
            return nullptr;
        GstElement* child = GST_IS_BIN(sink) ? gst_bin_get_by_name(GST_BIN(sink), name) : nullptr;
        gst_object_unref(sink);
        return child;
    }
};

BgmPlayback::BgmPlayback() : d(std::make_unique<Impl>()) {}

BgmPlayback::~BgmPlayback() {
    if (shutdown()) {
        if (d->bus)
            gst_object_unref(d->bus);
        if (d->level)
            gst_object_unref(d->level);
        if (d->volume)
            gst_object_unref(d->volume);
        if (d->playbin)
            gst_object_unref(d->playbin);
    } else {
        qWarning("Skipping unsafe BGM playback release after shutdown could not be confirmed");
        // Streaming threads of a pipeline that never reached NULL may still use these objects.
        (void)d.release();
    }
}

bool BgmPlayback::initialize(GstBusSyncHandler handler, gpointer userData) {
    if (d->playbin)
        return false;
    if (!tavrin::registerProgramAudioBridge() || !tavrin::registerAudioDelay()
        || !tavrin::registerAudioEqualizer() || !tavrin::registerProgramGain())
        return false;
    GstElement* player = gst_element_factory_make("playbin", "bgm-player");
    GstElement* discard = gst_element_factory_make("fakesink", "bgm-video-discard");
    if (!player || !discard) {
        if (player)
            gst_object_unref(gst_object_ref_sink(player));
        if (discard)
            gst_object_unref(gst_object_ref_sink(discard));
        return false;
    }
    gst_object_ref_sink(player);
    g_object_set(discard, "sync", FALSE, "async", FALSE, "enable-last-sample", FALSE, nullptr);
    // An MP3 plays, loops and reads as long as its sound, without its encoder's delay and padding.
    tavrin::media::exposeMp3GaplessTags(player);

    GError* error = nullptr;
    GstElement* output = gst_parse_bin_from_description(kAudioOutputDescription, TRUE, &error);
    if (error) {
        qWarning("Failed to create BGM audio output: %s", error->message);
        g_error_free(error);
    }
    GstElement* level = nullptr;
    GstElement* volume = nullptr;
    if (output) {
        gst_object_ref_sink(output);
        level = gst_bin_get_by_name(GST_BIN(output), "bgm-input-audio-level");
        volume = gst_bin_get_by_name(GST_BIN(output), "bgm-item-audio-volume");
    }
    if (!output || !level || !volume) {
        for (GstElement* element : {level, volume, output, player})
            if (element)
                gst_object_unref(element);
        gst_object_unref(gst_object_ref_sink(discard));
        return false;
    }

    // Read ahead, so that a pass's end is known well before it plays.
    if (GstElement* readAhead = gst_element_factory_make("queue", "bgm-read-ahead")) {
        g_object_set(readAhead, "max-size-time", kReadAhead, "max-size-buffers", 0u,
                     "max-size-bytes", 0u, nullptr);
        if (GstPad* pad = gst_element_get_static_pad(readAhead, "sink")) {
            gst_pad_add_probe(
                pad,
                GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                joinPassesOnTheirSound, new PassJoin,
                [](gpointer data) { delete static_cast<PassJoin*>(data); });
            gst_object_unref(pad);
        }
        if (GstPad* pad = gst_element_get_static_pad(readAhead, "src")) {
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, keepPassesContinuous, new Continuity,
                              [](gpointer data) { delete static_cast<Continuity*>(data); });
            gst_object_unref(pad);
        }
        g_object_set(player, "audio-filter", readAhead, nullptr);
    }

    guint flags = 0;
    g_object_get(player, "flags", &flags, nullptr);
    flags = (flags & ~(kFlagVideo | kFlagAudio | kFlagText)) | kFlagAudio;
    g_object_set(player, "flags", flags, "video-sink", discard, "audio-sink", output, nullptr);
    gst_object_unref(output);
    d->playbin = player;
    d->level = level;
    d->volume = volume;
    d->bus = gst_element_get_bus(player);
    d->forward = handler;
    d->forwardData = userData;
    gst_bus_set_sync_handler(d->bus, &Impl::busSync, d.get(), nullptr);
    g_signal_connect_data(player, "about-to-finish", G_CALLBACK(aboutToFinish),
                          new JoinHandles{d->next, d->itemFades}, deleteJoinHandles,
                          GConnectFlags(0));
    if (GstPad* pad = gst_element_get_static_pad(volume, "sink")) {
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, setJoinedVolume,
                          new std::shared_ptr<NextItem>(d->next), deleteNextItem);
        gst_object_unref(pad);
    }
    g_signal_connect_data(player, "deep-element-added", G_CALLBACK(watchDemuxer),
                          new std::shared_ptr<NextItem>(d->next), deleteNextItemClosure,
                          GConnectFlags(0));
    if (GstElement* sink = d->audioSinkChild("bgm-audio-output")) {
        if (GstPad* pad = gst_element_get_static_pad(sink, "sink")) {
            // First, so that what waits behind the end of the sound reaches no other watcher.
            gst_pad_add_probe(
                pad,
                GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM
                                | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                holdAudioAtEnd, new std::shared_ptr<HeldEnd>(d->heldEnd), deleteHeldEnd);
            tavrin::player::watchPassEnds(pad, d->passEnd);
            gst_pad_add_probe(
                pad,
                GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                writeItemFades, new std::shared_ptr<ItemFades>(d->itemFades), deleteItemFades);
            gst_object_unref(pad);
        }
        gst_object_unref(sink);
    }
    return true;
}

bool BgmPlayback::load(const QString& path, qint64 inMs, qint64 outMs, int deadlineMs) {
    if (!d->playbin || inMs < 0 || path.isEmpty()
        || (outMs >= 0 && quint64(outMs) <= quint64(inMs)))
        return false;
    d->touched();
    d->beginStop();
    d->pendingLoad =
        AsyncFilePreparation::Request{path, inMs, outMs < 0 ? -1 : outMs, 1.0, false, true};
    d->passEnd->inMs.store(inMs);
    d->passEnd->outMs.store(outMs < 0 ? -1 : outMs);
    d->passEnd->restart();
    {
        std::lock_guard guard(d->itemFades->lock);
        d->itemFades->in = GstClockTime(inMs) * GST_MSECOND;
        d->itemFades->end = outMs >= 0 ? GstClockTime(outMs) * GST_MSECOND : GST_CLOCK_TIME_NONE;
        d->itemFades->written.reset();
        d->itemFades->given = false;
        d->itemFades->joining.reset();
    }
    d->next->reset();
    d->loadDeadline = QDeadlineTimer(qMin(deadlineMs, kLoadTimeoutMs), Qt::CoarseTimer);
    d->mediaOffline = false;
    d->inMs = inMs;
    d->outMs = outMs < 0 ? -1 : outMs;
    d->hasAudio = false;
    d->errorDetail.clear();
    d->event.drop();
    d->status = Status::Loading;
    return true;
}

void BgmPlayback::refreshStatus() {
    Impl& s = *d;
    if (s.stop) {
        if (!s.stop->completed.load(std::memory_order_acquire)) {
            if (s.pendingLoad && s.loadDeadline.hasExpired()) {
                s.pendingLoad.reset();
                s.fail(QStringLiteral("The previous BGM source is still stopping."), false);
            }
            return;
        }
        if (!s.stop->stopped) {
            if (s.pendingLoad || s.status != Status::Error) {
                s.pendingLoad.reset();
                s.fail(QStringLiteral("Could not stop the BGM pipeline."), false);
            }
            return;
        }
        s.stop.reset();
    }
    if (s.pendingLoad) {
        const qint64 remaining = qMax<qint64>(0, s.loadDeadline.remainingTime());
        s.preparation = AsyncFilePreparation::start(s.playbin, *s.pendingLoad,
                                                    int(qMin<qint64>(remaining, INT_MAX)));
        s.pendingLoad.reset();
    }
    if (s.status != Status::Loading || !s.preparation)
        return;
    const AsyncFilePreparation::Reading reading = s.preparation->read();
    switch (reading.outcome) {
        case AsyncFilePreparation::Reading::Outcome::Waiting:
            return;
        case AsyncFilePreparation::Reading::Outcome::Failed:
            // The failed record stays until the next load or clear retires it. A picture-only
            // file may fail on its unplayed picture stream before it could be read as ready.
            if (!reading.offline && reading.hasVideo && !reading.hasAudio)
                s.fail(QStringLiteral("No playable audio stream was found in the BGM item."),
                       false);
            else
                s.fail(reading.message, reading.offline);
            return;
        case AsyncFilePreparation::Reading::Outcome::Ready:
            s.hasAudio = reading.hasAudio;
            s.preparation.reset();
            if (s.hasAudio)
                s.status = Status::Ready;
            else
                s.fail(QStringLiteral("No playable audio stream was found in the BGM item."),
                       false);
            return;
    }
}

BgmPlayback::Status BgmPlayback::status() {
    refreshStatus();
    settleHeldEnd();
    return d->status;
}

void BgmPlayback::endAt(qint64 clockNs, EndAction action) {
    if (!d->playbin || clockNs < 0 || d->status != Status::Playing)
        return;
    d->heldEnd->release(false);
    std::lock_guard guard(d->heldEnd->lock);
    d->heldEnd->at = GstClockTime(clockNs);
    d->heldEnd->action = action;
}

void BgmPlayback::disarmEnd() {
    d->heldEnd->release(false);
}

// The end armed by endAt, once the media clock has passed it: the layer pauses or stops where its
// audio was held back. Audio that never reached the point (the item ended first, or the output
// stalled) has the layer pause or stop a little later where it is.
bool BgmPlayback::settleHeldEnd() {
    if (d->status != Status::Playing || !d->playbin)
        return false;
    GstClockTime at = GST_CLOCK_TIME_NONE;
    bool held = false;
    EndAction action = EndAction::Pause;
    {
        std::lock_guard guard(d->heldEnd->lock);
        at = d->heldEnd->at;
        held = GST_CLOCK_TIME_IS_VALID(d->heldEnd->heldRunning);
        action = d->heldEnd->action;
    }
    if (!GST_CLOCK_TIME_IS_VALID(at))
        return false;
    GstClock* clock = gst_pipeline_get_pipeline_clock(GST_PIPELINE(d->playbin));
    const GstClockTime now = clock ? gst_clock_get_time(clock) : GST_CLOCK_TIME_NONE;
    if (clock)
        gst_object_unref(clock);
    if (!GST_CLOCK_TIME_IS_VALID(now) || now < at + (held ? 0 : kUnheldEndGrace))
        return false;
    if (action == EndAction::Stop)
        return stop() == StoppedOrCleared;
    return pause();
}

bool BgmPlayback::play() {
    refreshStatus();
    settleHeldEnd();
    if (d->status == Status::Playing) {
        // Within the fade of PAUSE or STOP: the sound goes on.
        d->heldEnd->release(false);
        return true;
    }
    if (d->busy() || !d->playbin
        || (d->status != Status::Ready && d->status != Status::Paused
            && d->status != Status::Stopped))
        return false;
    d->touched();
    if (d->outMs < 0) {
        const qint64 length = tavrin::player::queryPipelineMs(d->playbin, false);
        std::lock_guard guard(d->itemFades->lock);
        d->itemFades->end = length > 0 ? GstClockTime(length) * GST_MSECOND : GST_CLOCK_TIME_NONE;
    }
    // The sink hands its first buffer over as soon as it plays, so the item's level is written
    // first, for the base time the pipeline is then given: the one it would take itself (now
    // less the running time it stopped at). Without one, its first buffers write the level.
    GstClock* clock = gst_pipeline_get_pipeline_clock(GST_PIPELINE(d->playbin));
    const GstClockTime stoppedAt = gst_element_get_start_time(d->playbin);
    GstClockTime base = GST_CLOCK_TIME_NONE;
    if (clock && GST_CLOCK_TIME_IS_VALID(stoppedAt)) {
        const GstClockTime now = gst_clock_get_time(clock);
        if (now >= stoppedAt)
            base = now - stoppedAt + gst_pipeline_get_delay(GST_PIPELINE(d->playbin));
    }
    if (clock)
        gst_object_unref(clock);
    if (GST_CLOCK_TIME_IS_VALID(base)) {
        d->updateItemFades(false, base);
        gst_element_set_start_time(d->playbin, GST_CLOCK_TIME_NONE);
        gst_element_set_base_time(d->playbin, base);
    }
    const bool started =
        gst_element_set_state(d->playbin, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    // From now on the pipeline keeps its running time across pauses and seeks as before.
    if (GST_CLOCK_TIME_IS_VALID(base))
        gst_element_set_start_time(d->playbin, stoppedAt);
    if (!started)
        return false;
    d->status = Status::Playing;
    d->updateItemFades(false);
    return true;
}

bool BgmPlayback::pause() {
    if (d->busy() || !d->playbin)
        return false;
    d->touched();
    switch (d->status) {
        case Status::Ready:
        case Status::Paused:
        case Status::Stopped:
            return true;
        case Status::Playing: {
            if (gst_element_set_state(d->playbin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE)
                return false;
            d->status = Status::Paused;
            // Audio held back at the end of the sound: the layer stops its running time there
            // and its item level stays at that sample, so that a play goes on from it.
            GstClockTime heldRunning = GST_CLOCK_TIME_NONE;
            GstClockTime heldPosition = GST_CLOCK_TIME_NONE;
            {
                std::lock_guard guard(d->heldEnd->lock);
                heldRunning = d->heldEnd->heldRunning;
                heldPosition = d->heldEnd->heldPosition;
            }
            if (GST_CLOCK_TIME_IS_VALID(heldRunning)) {
                gst_element_set_start_time(d->playbin, heldRunning);
                std::lock_guard guard(d->itemFades->lock);
                d->itemFades->handedEnd = heldPosition;
            }
            d->updateItemFades(true);
            // Into the pipeline's preroll.
            d->heldEnd->release(false);
            return true;
        }
        default:
            return false;
    }
}

int BgmPlayback::stop() {
    if (!d->playbin)
        return StopRefused;
    d->touched();
    d->next->reset();
    if (d->busy() || d->status == Status::Loading || d->status == Status::Error)
        return clear() ? StoppedOrCleared : StopRefused;
    if (d->status == Status::Idle)
        return NothingToStop;
    if (gst_element_set_state(d->playbin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE)
        return StopRefused;
    d->heldEnd->release(true);
    d->updateItemFades(true);
    if (!tavrin::player::seekWithOutPoint(d->playbin, d->inMs, d->outMs, true))
        return StopRefused;
    d->passEnd->restart();
    d->status = Status::Stopped;
    d->event.drop();
    d->readBus(true);
    return StoppedOrCleared;
}

bool BgmPlayback::clear() {
    if (!d->playbin)
        return false;
    d->touched();
    d->next->reset();
    d->pendingLoad.reset();
    d->beginStop();
    d->status = Status::Idle;
    d->errorDetail.clear();
    d->inMs = 0;
    d->outMs = -1;
    d->hasAudio = false;
    d->event.drop();
    return true;
}

bool BgmPlayback::seek(qint64 ms) {
    if (!d->playbin || d->busy() || d->status == Status::Idle || d->status == Status::Loading
        || d->status == Status::Error)
        return false;
    d->touched();
    d->next->reset();
    d->heldEnd->release(true);
    qint64 target = qMax(ms, d->inMs);
    if (d->outMs >= 0)
        target = qMin(target, d->outMs);
    // Before the flush, while the sink still maps the audio handed over to the clock.
    d->updateItemFades(true);
    if (!tavrin::player::seekWithOutPoint(d->playbin, target, d->outMs, true))
        return false;
    d->passEnd->restart();
    d->event.drop();
    d->readBus(true);
    return true;
}

qint64 BgmPlayback::positionMs() const {
    if (d->busy() || d->status == Status::Idle || d->status == Status::Loading)
        return -1;
    if (d->status == Status::Stopped)
        return d->inMs;
    return tavrin::player::queryPipelineMs(d->playbin, true);
}

qint64 BgmPlayback::durationMs() const {
    if (d->busy() || d->status == Status::Idle)
        return -1;
    return tavrin::player::queryPipelineMs(d->playbin, false);
}

PlayerEvent BgmPlayback::takeEvent(QString& text) {
    return d->event.take(text);
}

void BgmPlayback::pollBus() {
    if (!d->bus || d->busy())
        return;
    d->readBus(false);
    if (d->passEnd->ended.exchange(false) && d->event.kind != PlayerEvent::Error)
        d->event.raise(PlayerEvent::EndOfStream, {});
}

bool BgmPlayback::armNext(quint64 token, const QString& path, qint64 inMs, qint64 outMs,
                          double volume, qint64 fadeInMs, qint64 fadeOutMs) {
    // Played from the start of its file to its end, the next item needs no seek of its own.
    if (!d->playbin || path.isEmpty() || inMs != 0 || outMs >= 0) {
        d->next->disarm();
        return false;
    }
    GError* error = nullptr;
    gchar* uri = gst_filename_to_uri(QFile::encodeName(path).constData(), &error);
    if (error)
        g_error_free(error);
    if (!uri) {
        d->next->disarm();
        return false;
    }
    std::lock_guard guard(d->next->lock);
    d->next->uri = uri;
    d->next->token = token;
    d->next->fadeIn = GstClockTime(std::max<qint64>(fadeInMs, 0)) * GST_MSECOND;
    d->next->fadeOut = GstClockTime(std::max<qint64>(fadeOutMs, 0)) * GST_MSECOND;
    d->next->volume = qIsNaN(volume) ? 0.0 : qBound(0.0, volume, 2.0);
    d->next->armed = true;
    g_free(uri);
    return true;
}

void BgmPlayback::disarmNext() {
    d->next->disarm();
}

int BgmPlayback::nextResets() const {
    return d->next->resets.load();
}

quint64 BgmPlayback::joinBegun() const {
    std::lock_guard guard(d->next->lock);
    return d->next->begun;
}

quint64 BgmPlayback::takeJoined() {
    const int joined = d->itemFades->joined.load();
    if (joined == d->joinsTaken)
        return 0;
    d->joinsTaken = joined;
    quint64 token = 0;
    {
        std::lock_guard guard(d->next->lock);
        token = std::exchange(d->next->begun, 0);
    }
    // The joined item plays its whole file: the layer takes it as loaded, IN 0 and no OUT.
    d->inMs = 0;
    d->outMs = -1;
    d->passEnd->inMs.store(0);
    d->passEnd->outMs.store(-1);
    const qint64 length = tavrin::player::queryPipelineMs(d->playbin, false);
    {
        std::lock_guard guard(d->itemFades->lock);
        d->itemFades->end = length > 0 ? GstClockTime(length) * GST_MSECOND : GST_CLOCK_TIME_NONE;
        d->itemFades->written.reset();
    }
    d->updateItemFades(false);
    return token;
}

void BgmPlayback::setLoopingPasses(int passes) {
    d->passEnd->allowPasses(passes);
}

int BgmPlayback::takeLoops() {
    return d->passEnd->takeLoops();
}

// The item's volume moves over the take ramp on the media clock from where the sound is, so an
// edit while it plays never steps; a volume it already heads for changes nothing.
void BgmPlayback::setItemVolume(double gain) {
    if (!d->volume)
        return;
    const double level = qIsNaN(gain) ? 0.0 : qBound(0.0, gain, 2.0);
    if (tavrin::gain::target(d->volume) == level)
        return;
    tavrin::gain::Fade change;
    change.to = level;
    change.durationNs = tavrin::levels::kTakeRampNs;
    tavrin::gain::fade(d->volume, change);
}

void BgmPlayback::setItemFadeStage(GstElement* stage) {
    std::lock_guard guard(d->itemFades->lock);
    if (d->itemFades->stage)
        gst_object_unref(d->itemFades->stage);
    d->itemFades->stage = stage ? GST_ELEMENT(gst_object_ref(stage)) : nullptr;
    d->itemFades->written.reset();
}

void BgmPlayback::setItemFades(qint64 fadeInMs, qint64 fadeOutMs) {
    const GstClockTime fadeIn = GstClockTime(std::max<qint64>(fadeInMs, 0)) * GST_MSECOND;
    const GstClockTime fadeOut = GstClockTime(std::max<qint64>(fadeOutMs, 0)) * GST_MSECOND;
    {
        std::lock_guard guard(d->itemFades->lock);
        ItemFades& fades = *d->itemFades;
        if (fades.given && fades.fadeIn == fadeIn && fades.fadeOut == fadeOut)
            return;
        fades.given = true;
        fades.fadeIn = fadeIn;
        fades.fadeOut = fadeOut;
        fades.written.reset();
        fades.changedWhilePlaying = d->status == Status::Playing;
        if (d->status == Status::Paused)
            return;
        if (d->status != Status::Playing && fades.stage) {
            // Nothing of the item is heard yet: its first audio finds the level of its start.
            tavrin::gain::Fade start;
            start.to = fades.levelAt(fades.in, fades.end);
            start.durationNs = tavrin::levels::kTakeRampNs;
            tavrin::gain::fade(fades.stage, start);
            return;
        }
    }
    d->updateItemFades(false);
}

void BgmPlayback::setItemEq(double lowDb, double midDb, double highDb) {
    if (!d->playbin)
        return;
    if (GstElement* eq = d->audioSinkChild("bgm-item-eq")) {
        tavrin::setAudioEqualizer(eq, lowDb, midDb, highDb);
        gst_object_unref(eq);
    }
}

void BgmPlayback::setItemDelayFrames(int frames) {
    if (!d->playbin)
        return;
    GstElement* sink = nullptr;
    g_object_get(d->playbin, "audio-sink", &sink, nullptr);
    if (sink) {
        tavrin::setAudioDelayFrames(sink, "bgm-item-delay", frames);
        gst_object_unref(sink);
    }
}

void BgmPlayback::detachCallbacks() {
    if (d->bus)
        gst_bus_set_sync_handler(d->bus, nullptr, nullptr, nullptr);
}

bool BgmPlayback::shutdown() {
    detachCallbacks();
    d->heldEnd->release(true);
    if (d->shutdownConfirmed.load())
        return true;
    if (!d->playbin) {
        d->shutdownConfirmed.store(true);
        return true;
    }
    if (d->stop) {
        if (!d->stop->completed.load(std::memory_order_acquire))
            return false;
        d->shutdownConfirmed.store(d->stop->stopped);
        return d->stop->stopped;
    }
    d->pendingLoad.reset();
    if (auto wait = AsyncFilePreparation::retire(d->preparation))
        wait();
    d->preparation.reset();
    const bool stopped = tavrin::player::stopPipelineSynchronously(d->playbin, "BGM playbin");
    d->shutdownConfirmed.store(stopped);
    return stopped;
}

bool BgmPlayback::mediaOffline() const {
    return d->mediaOffline;
}

QString BgmPlayback::errorDetail() const {
    return d->errorDetail;
}

bool BgmPlayback::hasAudio() const {
    return d->hasAudio;
}

bool BgmPlayback::retirementPending() const {
    return d->stop && !d->stop->completed.load(std::memory_order_acquire);
}

GstElement* BgmPlayback::pipeline() const {
    return d->playbin;
}

GstElement* BgmPlayback::inputLevel() const {
    return d->level;
}
