#include "decks/deck_audio_end_ramp.h"

#include "decks/deck_rate_change.h"
#include "levels/level_ramp.h"

#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tavrin::decks {
namespace {

// As long as the take ramp: short enough to sound like the end, long enough not to click.
constexpr GstClockTime kEndRamp = GstClockTime(tavrin::levels::kTakeRampNs);
constexpr int kChannels = 2;
constexpr guint64 kSampleRate = 48000;
constexpr gsize kBytesPerFrame = sizeof(float) * kChannels;
// Enough input to push out what the tempo change still holds at the end (it keeps up to one
// stride of its input, some 60 ms at half speed).
constexpr GstClockTime kDrainLength = 100 * GST_MSECOND;
constexpr GstClockTime kDrainPiece = 10 * GST_MSECOND;
constexpr gsize kDrainFrames = gsize(kDrainLength * kSampleRate / GST_SECOND);
// A sample below -80 dBFS is silence. Silence this short at the very end of a stream is a
// codec's padding, not the media's: the next item joins where the sound ends.
constexpr float kSilentSample = 1e-4f;
constexpr GstClockTime kLongestPadding = kEndRamp;

const char kStateKey[] = "tavrin-audio-end-ramp";
// The same state as the tempo change holds it, for the deck's questions about its end.
const char kTempoStateKey[] = "tavrin-audio-end-ramp-state";

// The segment's stop as the deck's sound reaches the ramp, after the tempo change; shared by
// the probes on the deck's streaming threads and read under the lock.
struct EndRampState {
    std::mutex lock;
    GstClockTime stop = GST_CLOCK_TIME_NONE;
    // The stop is where the media's own sound ended, not an OUT point: nothing fades before it.
    bool naturalEnd = false;
    // A switch at the stop takes the last sound over: nothing fades before it either.
    bool takenOver = false;
    // Where the tempo change's input has got, and its last kDrainLength of sound (interleaved),
    // for what drains it.
    GstClockTime inputEnd = GST_CLOCK_TIME_NONE;
    std::vector<float> lastInput;
    // Where the last sound of the input (above kSilentSample) ends.
    GstClockTime soundEnd = GST_CLOCK_TIME_NONE;
    // The segment the tempo change takes in (its stop and rate as they came), and whether the
    // stream has ended at `inputEnd`.
    GstSegment tempoSegment;
    // How much later than that segment says the tempo change plays a position's sound (its
    // strides are centred on the picture's time), and the tempo change it asks.
    GstClockTimeDiff centringLag = 0;
    GstElement* tempo = nullptr;
    bool ended = false;
    // What drains the tempo change went in after the last input: until more input comes, it is
    // not drained again. `draining` while it goes in, on the streaming thread.
    bool drained = false;
    bool draining = false;
    std::function<void(GstClockTime)> onEnded;

    EndRampState() { gst_segment_init(&tempoSegment, GST_FORMAT_UNDEFINED); }
};

GstClockTime framesDuration(guint64 frames) {
    return gst_util_uint64_scale(frames, GST_SECOND, kSampleRate);
}

EndRampState* stateOf(GstElement* tempo) {
    return tempo ? static_cast<EndRampState*>(g_object_get_data(G_OBJECT(tempo), kTempoStateKey))
                 : nullptr;
}

// Where media position `position` of `segment` (as the tempo change takes it in) lands on the
// tempo change's output, where it plays at rate 1: with the picture, however the rate moved the
// strides.
GstClockTime afterTempo(const GstSegment& segment, GstClockTimeDiff lag, GstClockTime position) {
    const GstClockTimeDiff at =
        GstClockTimeDiff(segment.start)
        + GstClockTimeDiff(double(position - segment.start) / segment.rate) + lag;
    return GstClockTime(std::max<GstClockTimeDiff>(at, GstClockTimeDiff(segment.start)));
}

// `end` (stream time) as running time of the tempo change's output, where its sound plays.
GstClockTime runningAtEnd(const EndRampState& state, GstClockTime end) {
    const GstSegment& segment = state.tempoSegment;
    if (segment.format != GST_FORMAT_TIME || !(segment.rate > 0.0) || !GST_CLOCK_TIME_IS_VALID(end))
        return GST_CLOCK_TIME_NONE;
    GstSegment bounded = segment;
    bounded.stop = GST_CLOCK_TIME_NONE;
    const GstClockTime running = gst_segment_to_running_time(&bounded, GST_FORMAT_TIME, end);
    if (!GST_CLOCK_TIME_IS_VALID(running))
        return running;
    return GstClockTime(std::max<GstClockTimeDiff>(GstClockTimeDiff(running) + state.centringLag,
                                                   0));
}

// Where the input ends, without the padding at the media's own end (an OUT point stays where
// it is). Lock held.
GstClockTime soundedInputEnd(const EndRampState& state) {
    const GstClockTime stop = state.tempoSegment.stop;
    const bool beforeStop =
        !GST_CLOCK_TIME_IS_VALID(stop)
        || (GST_CLOCK_TIME_IS_VALID(state.inputEnd) && state.inputEnd + framesDuration(1) < stop);
    if (beforeStop && GST_CLOCK_TIME_IS_VALID(state.inputEnd)
        && GST_CLOCK_TIME_IS_VALID(state.soundEnd) && state.soundEnd < state.inputEnd
        && state.inputEnd - state.soundEnd <= kLongestPadding)
        return state.soundEnd;
    return state.inputEnd;
}

// The tempo change's input has reached the segment's stop: no more comes before the end. Lock
// held.
bool inputAtStop(const EndRampState& state) {
    const GstSegment& segment = state.tempoSegment;
    return GST_CLOCK_TIME_IS_VALID(state.stop) && GST_CLOCK_TIME_IS_VALID(state.inputEnd)
           && segment.format == GST_FORMAT_TIME && GST_CLOCK_TIME_IS_VALID(segment.stop)
           && state.inputEnd + framesDuration(1) >= segment.stop;
}

// At an end of stream that no stop announced (the media's natural end), where its last input
// lands after the tempo change becomes the stop, so that what drains the tempo change does not
// play on past it. The answer: where the drain starts, or none. Lock held.
GstClockTime endAtInput(EndRampState& state) {
    const GstSegment& segment = state.tempoSegment;
    if (GST_CLOCK_TIME_IS_VALID(state.stop))
        return state.inputEnd;
    if (!GST_CLOCK_TIME_IS_VALID(state.inputEnd) || segment.format != GST_FORMAT_TIME
        || !(segment.rate > 0.0) || state.inputEnd < segment.start)
        return GST_CLOCK_TIME_NONE;
    const GstClockTime end = std::max(soundedInputEnd(state), GstClockTime(segment.start));
    state.stop = afterTempo(segment, state.centringLag, end);
    state.naturalEnd = true;
    return state.inputEnd;
}

// Keeps the last kDrainLength of the tempo change's input and where its sound ends. Lock held.
void keepLastInput(EndRampState& state, GstBuffer* buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return;
    const auto* samples = reinterpret_cast<const float*>(map.data);
    for (gsize frame = map.size / kBytesPerFrame; frame > 0; --frame) {
        const float* at = samples + (frame - 1) * kChannels;
        if (std::any_of(at, at + kChannels, [](float v) { return std::abs(v) >= kSilentSample; })) {
            state.soundEnd = GST_BUFFER_PTS(buffer) + framesDuration(frame);
            break;
        }
    }
    const gsize count = std::min(map.size / kBytesPerFrame, kDrainFrames) * kChannels;
    std::vector<float>& kept = state.lastInput;
    kept.insert(kept.end(), samples + map.size / sizeof(float) - count,
                samples + map.size / sizeof(float));
    if (kept.size() > kDrainFrames * kChannels)
        kept.erase(kept.begin(), kept.end() - std::ptrdiff_t(kDrainFrames * kChannels));
    gst_buffer_unmap(buffer, &map);
}

// Has the tempo change give out what it holds, with its last input mirrored after its input from
// `from` on (none: nothing to do), once after its last input. The tempo change builds each stride
// of its output from a stretch of its input ahead of where it has got: silence there would be
// heard as holes before the end. What lands past the stop is dropped after it.
void drain(GstPad* pad, EndRampState* state, GstClockTime from) {
    std::vector<float> last;
    {
        std::lock_guard guard(state->lock);
        if (!GST_CLOCK_TIME_IS_VALID(from) || state->drained)
            return;
        state->drained = true;
        state->draining = true;
        last = state->lastInput;
    }
    // In pieces as small as the decoder's, so that no single buffer the tempo change gives out
    // is longer than the program's audio bridge holds.
    const gsize frames = gsize(gst_util_uint64_scale(kDrainPiece, kSampleRate, GST_SECOND));
    const gsize known = last.size() / kChannels;
    gsize mirrored = 0;
    for (GstClockTime drained = 0; drained < kDrainLength; drained += kDrainPiece) {
        GstBuffer* piece = gst_buffer_new_allocate(nullptr, frames * kBytesPerFrame, nullptr);
        if (!piece)
            break;
        GstMapInfo map;
        if (!gst_buffer_map(piece, &map, GST_MAP_WRITE)) {
            gst_buffer_unref(piece);
            break;
        }
        auto* samples = reinterpret_cast<float*>(map.data);
        for (gsize frame = 0; frame < frames; ++frame, ++mirrored) {
            // Back and forth over the last input, so that the sound goes on without a step.
            const gsize turn = known ? mirrored % (2 * known) : 0;
            const gsize source = turn < known ? known - 1 - turn : turn - known;
            for (int channel = 0; channel < kChannels; ++channel)
                samples[frame * kChannels + channel] =
                    known ? last[source * kChannels + channel] : 0.0f;
        }
        gst_buffer_unmap(piece, &map);
        GST_BUFFER_PTS(piece) = from + drained;
        GST_BUFFER_DURATION(piece) = framesDuration(frames);
        if (gst_pad_chain(pad, piece) != GST_FLOW_OK)
            break;
    }
    std::lock_guard guard(state->lock);
    state->draining = false;
}

// Before the tempo change: the segment goes on without its stop, so that the tempo change passes
// on what it holds when the end comes (it drops that otherwise, up to 110 ms of sound at half
// speed); once its input reaches the stop (or at the end of stream), its last input mirrored
// drains it. What comes out past the stop is dropped after it.
GstPadProbeReturn beforeTempo(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* state = static_cast<EndRampState*>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        std::lock_guard guard(state->lock);
        // What drains the tempo change is not the media: its end stays where it was.
        if (GST_BUFFER_PTS_IS_VALID(buffer) && !state->draining) {
            keepLastInput(*state, buffer);
            state->inputEnd = GST_BUFFER_PTS(buffer)
                              + framesDuration(gst_buffer_get_size(buffer) / kBytesPerFrame);
            state->drained = false;
            // More of the stream after all: the end it seemed to have was none.
            if (state->naturalEnd) {
                state->stop = GST_CLOCK_TIME_NONE;
                state->naturalEnd = false;
            }
        }
        return GST_PAD_PROBE_OK;
    }
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
        GstSegment segment;
        gst_event_copy_segment(event, &segment);
        const GstClockTimeDiff lag = segment.format == GST_FORMAT_TIME
                                         ? strideCentringLag(state->tempo, segment.rate)
                                         : 0;
        {
            std::lock_guard guard(state->lock);
            state->tempoSegment = segment;
            state->centringLag = lag;
            state->ended = false;
        }
        GstClockTime stop = GST_CLOCK_TIME_NONE;
        if (segment.format == GST_FORMAT_TIME && segment.rate > 0.0
            && GST_CLOCK_TIME_IS_VALID(segment.stop) && segment.stop >= segment.start) {
            // Where the stop lands after the tempo change, which runs the segment at rate 1.
            stop = afterTempo(segment, lag, segment.stop);
            segment.stop = GST_CLOCK_TIME_NONE;
            GstEvent* open = gst_event_new_segment(&segment);
            gst_event_set_seqnum(open, gst_event_get_seqnum(event));
            gst_event_unref(event);
            GST_PAD_PROBE_INFO_DATA(info) = open;
        }
        std::lock_guard guard(state->lock);
        state->stop = stop;
        state->naturalEnd = false;
        state->inputEnd = GST_CLOCK_TIME_NONE;
        state->soundEnd = GST_CLOCK_TIME_NONE;
        state->drained = false;
    } else if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
        std::lock_guard guard(state->lock);
        state->takenOver = false;
        state->inputEnd = GST_CLOCK_TIME_NONE;
        state->soundEnd = GST_CLOCK_TIME_NONE;
        state->lastInput.clear();
        if (state->naturalEnd) {
            state->stop = GST_CLOCK_TIME_NONE;
            state->naturalEnd = false;
        }
        state->ended = false;
        state->drained = false;
        gst_segment_init(&state->tempoSegment, GST_FORMAT_UNDEFINED);
    } else if (GST_EVENT_TYPE(event) == GST_EVENT_GAP
               || GST_EVENT_TYPE(event) == GST_EVENT_STREAM_GROUP_DONE) {
        // Told before the end of stream once the input has reached the stop, or (the group
        // done) once the media has no more. With a picture beside it, the sound's end of stream
        // waits for the picture's, and a gap at the stop holds the sink until its time
        // meanwhile: what the tempo change holds must go out first, or it plays late, after the
        // picture's end.
        GstClockTime from = GST_CLOCK_TIME_NONE;
        {
            std::lock_guard guard(state->lock);
            if (inputAtStop(*state))
                from = state->inputEnd;
            else if (GST_EVENT_TYPE(event) == GST_EVENT_STREAM_GROUP_DONE)
                from = endAtInput(*state);
        }
        drain(pad, state, from);
    } else if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
        GstClockTime from = GST_CLOCK_TIME_NONE;
        std::function<void(GstClockTime)> ended;
        GstClockTime endsAt = GST_CLOCK_TIME_NONE;
        {
            std::lock_guard guard(state->lock);
            state->ended = true;
            from = endAtInput(*state);
            ended.swap(state->onEnded);
            GstClockTime end = state->tempoSegment.stop;
            const GstClockTime input = soundedInputEnd(*state);
            if (GST_CLOCK_TIME_IS_VALID(input))
                end = GST_CLOCK_TIME_IS_VALID(end) ? std::min(end, input) : input;
            endsAt = runningAtEnd(*state, end);
        }
        if (ended && GST_CLOCK_TIME_IS_VALID(endsAt))
            ended(endsAt);
        drain(pad, state, from);
    }
    return GST_PAD_PROBE_OK;
}

// After the tempo change: the last 20 ms before the stop fade to silence, and what lies past the
// stop never reaches the program.
GstPadProbeReturn fadeBeforeStop(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* state = static_cast<EndRampState*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer))
        return GST_PAD_PROBE_OK;
    GstClockTime stop = GST_CLOCK_TIME_NONE;
    bool fades = true;
    {
        std::lock_guard guard(state->lock);
        stop = state->stop;
        fades = !state->naturalEnd && !state->takenOver;
    }
    const GstClockTime start = GST_BUFFER_PTS(buffer);
    const gsize frames = gst_buffer_get_size(buffer) / kBytesPerFrame;
    const GstClockTime end = start + framesDuration(frames);
    if (!GST_CLOCK_TIME_IS_VALID(stop) || frames == 0 || end + kEndRamp <= stop)
        return GST_PAD_PROBE_OK;
    // What lies past the stop is left out, what drained the tempo change included: the sink's
    // end comes at the stop.
    const guint64 beforeStop = std::min<guint64>(
        frames,
        gst_util_uint64_scale_int_round(stop - std::min(start, stop), kSampleRate, GST_SECOND));
    if (beforeStop == 0)
        return GST_PAD_PROBE_DROP;
    buffer = gst_buffer_make_writable(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    if (beforeStop < frames) {
        gst_buffer_resize(buffer, 0, gssize(beforeStop * kBytesPerFrame));
        GST_BUFFER_DURATION(buffer) = framesDuration(beforeStop);
    }
    if (!fades)
        return GST_PAD_PROBE_OK;
    const gsize kept = gst_buffer_get_size(buffer) / kBytesPerFrame;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READWRITE))
        return GST_PAD_PROBE_OK;
    auto* samples = reinterpret_cast<float*>(map.data);
    const tavrin::levels::LevelRamp fade{1.0f, 0.0f, int64_t(stop - kEndRamp), int64_t(kEndRamp),
                                         tavrin::levels::RampCurve::Linear};
    for (gsize frame = 0; frame < kept; ++frame) {
        const float gain = fade.at(int64_t(start + framesDuration(frame)));
        for (int channel = 0; channel < kChannels; ++channel)
            samples[frame * kChannels + channel] *= gain;
    }
    gst_buffer_unmap(buffer, &map);
    return GST_PAD_PROBE_OK;
}

void addProbe(GstElement* element, GstPadProbeType type, GstPadProbeCallback callback,
              EndRampState* state) {
    if (GstPad* pad = gst_element_get_static_pad(element, "sink")) {
        gst_pad_add_probe(pad, type, callback, state, nullptr);
        gst_object_unref(pad);
    }
}

}  // namespace

void installAudioEndRamp(GstElement* tempo, GstElement* element) {
    if (!tempo || !element)
        return;
    auto* state = new EndRampState;
    state->tempo = tempo;
    // The ramp's element keeps the state for as long as either probe can run; the tempo change
    // keeps the element.
    g_object_set_data_full(G_OBJECT(element), kStateKey, state,
                           [](gpointer data) { delete static_cast<EndRampState*>(data); });
    g_object_set_data_full(G_OBJECT(tempo), kStateKey, gst_object_ref(element), gst_object_unref);
    g_object_set_data(G_OBJECT(tempo), kTempoStateKey, state);
    addProbe(tempo,
             GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM
                             | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
             beforeTempo, state);
    addProbe(element, GST_PAD_PROBE_TYPE_BUFFER, fadeBeforeStop, state);
}

namespace {

// Where the sound ends as a media position: the segment's stop, or the end of its last audio
// once the end of the stream has reached the tempo change, whichever comes first. Lock held.
GstClockTime shownEnd(const EndRampState& state) {
    GstClockTime end = state.tempoSegment.stop;
    const GstClockTime input = soundedInputEnd(state);
    if (state.ended && GST_CLOCK_TIME_IS_VALID(input))
        end = GST_CLOCK_TIME_IS_VALID(end) ? std::min(end, input) : input;
    return end;
}

}  // namespace

GstClockTime audioEndRunningTime(GstElement* tempo) {
    EndRampState* state = stateOf(tempo);
    if (!state)
        return GST_CLOCK_TIME_NONE;
    std::lock_guard guard(state->lock);
    return runningAtEnd(*state, shownEnd(*state));
}

void whenAudioEnds(GstElement* tempo, std::function<void(GstClockTime)> ended) {
    EndRampState* state = stateOf(tempo);
    if (!state)
        return;
    std::function<void(GstClockTime)> replaced;
    std::lock_guard guard(state->lock);
    replaced.swap(state->onEnded);
    state->onEnded = std::move(ended);
}

void setEndTakenOver(GstElement* tempo, bool takenOver) {
    EndRampState* state = stateOf(tempo);
    if (!state)
        return;
    std::lock_guard guard(state->lock);
    state->takenOver = takenOver;
}

GstClockTime audioEndPosition(GstElement* tempo, GstElement* playbin) {
    EndRampState* state = stateOf(tempo);
    if (!state)
        return GST_CLOCK_TIME_NONE;
    {
        std::lock_guard guard(state->lock);
        if (const GstClockTime end = shownEnd(*state); GST_CLOCK_TIME_IS_VALID(end))
            return end;
    }
    gint64 duration = -1;
    if (!playbin || !gst_element_query_duration(playbin, GST_FORMAT_TIME, &duration)
        || duration <= 0)
        return GST_CLOCK_TIME_NONE;
    return GstClockTime(duration);
}

GstClockTime audioLengthRunningTime(GstElement* tempo, GstElement* playbin) {
    EndRampState* state = stateOf(tempo);
    gint64 duration = -1;
    if (!state || !playbin || !gst_element_query_duration(playbin, GST_FORMAT_TIME, &duration)
        || duration <= 0)
        return GST_CLOCK_TIME_NONE;
    std::lock_guard guard(state->lock);
    return runningAtEnd(*state, GstClockTime(duration));
}

}  // namespace tavrin::decks
