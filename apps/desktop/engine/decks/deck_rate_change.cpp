#include "decks/deck_rate_change.h"

#include "decks/deck_tempo_queue.h"

#include <gst/audio/audio.h>

#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace tavrin::decks {
namespace {

constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
constexpr gsize kBytesPerFrame = sizeof(float) * kChannels;
// At exactly 1 the tempo change passes its input on and leaves its queue behind, to give out again
// when it next changes the tempo. Once its queue holds sound, normal speed is given to it as this,
// which it plays through the queue like any other rate.
constexpr double kUnityThroughQueue = 1.0 + 1e-9;
// Rates closer than this are one rate.
constexpr double kSameRate = 1e-6;
// How much of the tempo change's input is remembered: more than its queue ever holds.
constexpr quint64 kRememberedFrames = 4 * kSampleRate;
constexpr quint64 kNoFrame = std::numeric_limits<quint64>::max();
// While the tempo change passes its input on, the input goes in pieces of at most this many
// frames (5 ms): what has gone through at the old rate and waits in the sink is then one piece
// besides the one playing, not a whole decoder buffer (43 ms of a WAV, more of some), and a speed
// asked for just after PLAY is heard from the item's first moments.
constexpr quint64 kPassthroughPieceFrames = kSampleRate / 200;

// The half stride by which the strides are centred, kept on the tempo change for its end.
const char kHalfStrideKey[] = "tavrin-tempo-half-stride";

GstClockTime framesDuration(quint64 frames) {
    return gst_util_uint64_scale_int(frames, GST_SECOND, kSampleRate);
}

quint64 framesIn(GstClockTime duration) {
    return gst_util_uint64_scale_int_round(duration, kSampleRate, GST_SECOND);
}

struct Change {
    DeckRateChange record;
    // The media's timeline from the position on, and what the picture sink and the tempo change
    // get.
    GstSegment media{};
    GstSegment picture{};
    GstSegment sound{};
    // Where the sound changes, half a stride of the tempo change before the picture (below), and
    // the tempo change's input frame where its stride from there starts.
    GstClockTime soundPosition = GST_CLOCK_TIME_NONE;
    quint64 soundStart = 0;
    // The tempo change passes its input on until this change.
    bool fromPassthrough = false;
    bool pictureDone = true;
    bool soundDone = true;
};

// Input the tempo change has taken into its queue: frames [frame, frame + frames) are the media
// from `pts` on.
struct Run {
    quint64 frame = 0;
    quint64 frames = 0;
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    quint64 generation = 0;
};

GstEvent* segmentEvent(const GstSegment& segment) {
    return gst_event_new_segment(&segment);
}

// `from` with its rate changed to `rate` at `position`, its running time going on from `base`.
GstSegment changedSegment(const GstSegment& from, double rate, GstClockTime position,
                          GstClockTime base) {
    GstSegment segment = from;
    segment.rate = rate;
    segment.applied_rate = 1.0;
    segment.time = gst_segment_to_stream_time(&from, GST_FORMAT_TIME, position);
    segment.start = position;
    segment.position = position;
    segment.base = base;
    segment.offset = 0;
    // The rate changes on the running stream: nothing was flushed.
    segment.flags = GstSegmentFlags(segment.flags & ~GST_SEGMENT_FLAG_RESET);
    return segment;
}

}  // namespace

struct DeckRateChanges::State {
    mutable std::mutex lock;
    std::deque<Change> changes;
    // The tempo change did not do what its mirror said: changes are left to flushing seeks.
    bool broken = false;
    // The media's timeline once what is done on both paths is done.
    bool mediaKnown = false;
    GstSegment media{};

    bool pictureKnown = false;
    GstSegment picture{};
    GstClockTime pictureLast = GST_CLOCK_TIME_NONE;
    bool pictureSending = false;

    DeckTempoQueue tempo;
    bool tempoConfigured = false;
    bool soundKnown = false;
    // The segment as the tempo change has it, with the stop it came with.
    GstSegment sound{};
    GstClockTime soundInputEnd = GST_CLOCK_TIME_NONE;
    bool soundSending = false;
    // Counts the flushes of the sound: input of an earlier one is what the tempo change still
    // held when it was flushed, sound of another place.
    quint64 generation = 0;
    std::deque<Run> runs;
    // Where the strides of each output the tempo change gives out start, in the order it does.
    std::deque<std::vector<quint64>> outputs;
    // The first sound the tempo change takes when it stops passing its input on, to join its
    // first stride to what it passed on (it blends that stride in from silence).
    quint64 primeStart = kNoFrame;
    std::vector<float> prime;

    std::optional<GstClockTime> timeOfFrame(quint64 frame) const;
    void forgetOldRuns();
    void pictureFlushed();
    void soundFlushed();
    void fail(const char* what);
    void dropDone();
    void upstreamSegment(const GstSegment& segment);
    GstClockTime halfStride() const;
};

// The media time of an input frame the tempo change holds; none for sound from before a flush.
std::optional<GstClockTime> DeckRateChanges::State::timeOfFrame(quint64 frame) const {
    for (auto run = runs.rbegin(); run != runs.rend() && run->generation == generation; ++run) {
        if (frame >= run->frame + run->frames)
            break;
        if (frame >= run->frame)
            return run->pts + framesDuration(frame - run->frame);
    }
    return std::nullopt;
}

void DeckRateChanges::State::forgetOldRuns() {
    const quint64 fed = tempo.fed();
    while (!runs.empty() && runs.front().frame + runs.front().frames + kRememberedFrames < fed)
        runs.pop_front();
}

void DeckRateChanges::State::pictureFlushed() {
    changes.clear();
    pictureKnown = false;
    pictureLast = GST_CLOCK_TIME_NONE;
}

void DeckRateChanges::State::soundFlushed() {
    changes.clear();
    soundKnown = false;
    soundInputEnd = GST_CLOCK_TIME_NONE;
    ++generation;
    // What the tempo change gave out while flushing never came past the flush.
    outputs.clear();
    primeStart = kNoFrame;
    prime.clear();
}

void DeckRateChanges::State::fail(const char* what) {
    if (!broken)
        qWarning("Deck rate changes fall back to flushing seeks: %s", what);
    broken = true;
    outputs.clear();
    primeStart = kNoFrame;
    prime.clear();
}

void DeckRateChanges::State::dropDone() {
    while (!changes.empty() && changes.front().pictureDone && changes.front().soundDone) {
        media = changes.front().media;
        changes.pop_front();
    }
}

// A segment from upstream: the media's timeline is that, and what was scheduled against the one
// before is void.
void DeckRateChanges::State::upstreamSegment(const GstSegment& segment) {
    media = segment;
    mediaKnown = segment.format == GST_FORMAT_TIME;
    changes.clear();
}

GstClockTime DeckRateChanges::State::halfStride() const {
    return framesDuration(tempo.strideFrames() / 2);
}

namespace {

using State = DeckRateChanges::State;

State& stateOf(gpointer data) {
    return **static_cast<std::shared_ptr<State>*>(data);
}

void addProbe(GstElement* element, const char* padName, GstPadProbeType type,
              GstPadProbeCallback callback, const std::shared_ptr<State>& state) {
    if (!element)
        return;
    if (GstPad* pad = gst_element_get_static_pad(element, padName)) {
        gst_pad_add_probe(pad, type, callback, new std::shared_ptr<State>(state),
                          [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
        gst_object_unref(pad);
    }
}

// ---- Picture: the sink's input --------------------------------------------------------------

GstPadProbeReturn pictureInput(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    State& state = stateOf(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        if (!GST_BUFFER_PTS_IS_VALID(buffer))
            return GST_PAD_PROBE_OK;
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        GstEvent* change = nullptr;
        {
            std::lock_guard guard(state.lock);
            state.pictureLast = pts;
            // The latest change the picture has reached; those before it are overtaken.
            for (Change& scheduled : state.changes) {
                if (scheduled.pictureDone || scheduled.record.position > pts)
                    continue;
                scheduled.pictureDone = true;
                state.picture = scheduled.picture;
                if (change)
                    gst_event_unref(change);
                change = segmentEvent(scheduled.picture);
            }
            state.dropDone();
            state.pictureSending = change != nullptr;
        }
        if (change) {
            gst_pad_send_event(pad, change);
            std::lock_guard guard(state.lock);
            state.pictureSending = false;
        }
        return GST_PAD_PROBE_OK;
    }
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    std::lock_guard guard(state.lock);
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
        state.pictureFlushed();
    } else if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT && !state.pictureSending) {
        gst_event_copy_segment(event, &state.picture);
        state.pictureKnown = state.picture.format == GST_FORMAT_TIME;
        state.upstreamSegment(state.picture);
    }
    return GST_PAD_PROBE_OK;
}

// ---- Sound: the tempo change's input --------------------------------------------------------

// The tempo change clips its input to its segment; clipping it first keeps its mirror exact.
GstBuffer* clipLikeTempo(GstPadProbeInfo* info, const GstSegment& segment) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstSegment clipping = segment;
    // The deck's end ramp takes a forward segment's stop away before the tempo change sees it.
    if (clipping.rate > 0.0)
        clipping.stop = GST_CLOCK_TIME_NONE;
    GstBuffer* clipped =
        gst_audio_buffer_clip(gst_buffer_ref(buffer), &clipping, kSampleRate, kBytesPerFrame);
    if (!clipped)
        return nullptr;
    if (clipped != buffer) {
        gst_buffer_unref(buffer);
        GST_PAD_PROBE_INFO_DATA(info) = clipped;
    } else {
        gst_buffer_unref(clipped);
    }
    return clipped;
}

// Takes `buffer` into the mirror as the tempo change is about to. Lock held.
void feedTempo(State& state, GstBuffer* buffer) {
    const quint64 frames = gst_buffer_get_size(buffer) / kBytesPerFrame;
    if (GST_BUFFER_PTS_IS_VALID(buffer))
        state.soundInputEnd = GST_BUFFER_PTS(buffer) + framesDuration(frames);
    if (state.tempo.passthrough() || frames == 0)
        return;
    const quint64 first = state.tempo.fed();
    if (GST_BUFFER_PTS_IS_VALID(buffer))
        state.runs.push_back({first, frames, GST_BUFFER_PTS(buffer), state.generation});
    if (state.primeStart != kNoFrame && state.prime.size() < state.tempo.overlapFrames() * kChannels
        && first + frames > state.primeStart) {
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const auto* samples = reinterpret_cast<const float*>(map.data);
            for (quint64 frame = std::max(first, state.primeStart) - first;
                 frame < frames && state.prime.size() < state.tempo.overlapFrames() * kChannels;
                 ++frame)
                for (int channel = 0; channel < kChannels; ++channel)
                    state.prime.push_back(samples[frame * kChannels + channel]);
            gst_buffer_unmap(buffer, &map);
        }
    }
    std::vector<quint64> strides;
    state.tempo.feed(frames, &strides);
    if (!strides.empty())
        state.outputs.push_back(std::move(strides));
    state.forgetOldRuns();
}

// The frames of `buffer` (of `frames`) to take before the next change reaches the tempo change,
// or none when it does not reach it within. Lock held.
std::optional<quint64> framesBeforeChange(const State& state, const Change& change,
                                          GstBuffer* buffer, quint64 frames) {
    if (change.fromPassthrough) {
        if (!state.tempo.passthrough())
            return 0;
        if (!GST_BUFFER_PTS_IS_VALID(buffer))
            return std::nullopt;
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        if (change.soundPosition <= pts)
            return 0;
        const quint64 before = framesIn(change.soundPosition - pts);
        return before < frames ? std::optional<quint64>(before) : std::nullopt;
    }
    DeckTempoQueue ahead = state.tempo;
    for (quint64 taken = 0; taken < frames; ++taken) {
        if (ahead.nextStrideStart() == change.soundStart && ahead.betweenStrides())
            return taken;
        if (ahead.nextStrideStart() > change.soundStart)
            break;
        ahead.feed(1, nullptr);
    }
    return std::nullopt;
}

GstBuffer* framesOf(GstBuffer* buffer, quint64 first, quint64 count) {
    GstBuffer* part = gst_buffer_copy_region(buffer, GST_BUFFER_COPY_ALL, first * kBytesPerFrame,
                                             count * kBytesPerFrame);
    if (!part)
        return nullptr;
    if (GST_BUFFER_PTS_IS_VALID(buffer))
        GST_BUFFER_PTS(part) = GST_BUFFER_PTS(buffer) + framesDuration(first);
    GST_BUFFER_DTS(part) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(part) = framesDuration(count);
    if (first > 0)
        GST_BUFFER_FLAG_UNSET(part, GST_BUFFER_FLAG_DISCONT);
    return part;
}

GstPadProbeReturn soundBuffer(GstPad* pad, GstPadProbeInfo* info, State& state) {
    std::unique_lock guard(state.lock);
    if (!state.tempoConfigured || !state.soundKnown)
        return GST_PAD_PROBE_OK;
    GstBuffer* buffer =
        state.broken ? GST_PAD_PROBE_INFO_BUFFER(info) : clipLikeTempo(info, state.sound);
    if (!buffer)
        return GST_PAD_PROBE_OK;
    const auto nextChange = [&state] {
        return std::find_if(state.changes.begin(), state.changes.end(),
                            [](const Change& change) { return !change.soundDone; });
    };
    for (;;) {
        const quint64 frames = gst_buffer_get_size(buffer) / kBytesPerFrame;
        auto next = nextChange();
        std::optional<quint64> before;
        if (next != state.changes.end()) {
            if (!state.broken && !next->fromPassthrough
                && state.tempo.nextStrideStart() > next->soundStart)
                state.fail("the tempo change gave out a stride a change was to come before");
            // Without its mirror the sound takes the change at once, to keep the picture's rate.
            before = state.broken ? std::optional<quint64>(0)
                                  : framesBeforeChange(state, *next, buffer, frames);
        }
        const bool piece = !before && !state.broken && state.tempo.passthrough()
                           && frames > kPassthroughPieceFrames;
        if (!before && !piece) {
            if (!state.broken)
                feedTempo(state, buffer);
            return GST_PAD_PROBE_OK;
        }
        const quint64 headFrames = piece ? kPassthroughPieceFrames : *before;
        if (headFrames > 0) {
            GstBuffer* head = framesOf(buffer, 0, headFrames);
            GstBuffer* tail = framesOf(buffer, headFrames, frames - headFrames);
            if (!head || !tail) {
                if (head)
                    gst_buffer_unref(head);
                if (tail)
                    gst_buffer_unref(tail);
                state.fail("could not split the sound at a change");
                continue;
            }
            gst_buffer_unref(buffer);
            buffer = tail;
            GST_PAD_PROBE_INFO_DATA(info) = buffer;
            // The head goes through this pad, and this probe, on its own before the rest.
            guard.unlock();
            const GstFlowReturn flow = gst_pad_chain(pad, head);
            if (flow != GST_FLOW_OK) {
                // Flushing, ended or failed downstream: the rest goes nowhere either.
                gst_buffer_unref(buffer);
                GST_PAD_PROBE_INFO_DATA(info) = nullptr;
                GST_PAD_PROBE_INFO_FLOW_RETURN(info) = flow;
                return GST_PAD_PROBE_HANDLED;
            }
            guard.lock();
            if (piece)
                continue;
            next = nextChange();
            if (next == state.changes.end())
                continue;
        }
        next->soundDone = true;
        if (next->fromPassthrough && !state.broken) {
            state.primeStart = state.tempo.fed();
            state.prime.clear();
        }
        GstEvent* change = segmentEvent(next->sound);
        state.dropDone();
        state.soundSending = true;
        guard.unlock();
        gst_pad_send_event(pad, change);
        guard.lock();
        state.soundSending = false;
    }
}

// What the tempo change is to get of an upstream segment. It gives out strides of input read at
// the rate, each from where its queue starts: a stride whose start plays at the start's time
// plays its middle late at half speed and early at double. Its segment is moved so that the
// middle of each stride plays at its picture's time. At exactly 1, once its queue holds sound, it
// would drop that to pass its input on; it is kept changing the tempo, at normal speed.
bool centreStrides(const State& state, GstSegment& segment) {
    if (!(segment.rate > 0.0))
        return false;
    bool changed = false;
    if (segment.rate == 1.0) {
        if (!state.tempo.used())
            return false;
        segment.rate = kUnityThroughQueue;
        changed = true;
    }
    const double rate = segment.rate;
    const GstClockTime half = state.halfStride();
    if (rate < 1.0) {
        segment.base += GstClockTime(double(half) * (1.0 / rate - 1.0));
        changed = true;
    } else if (rate > 1.0) {
        const GstClockTime later = GstClockTime(double(half) * (rate - 1.0));
        segment.start += later;
        segment.time += later;
        segment.position = std::max(segment.position, segment.start);
        changed = changed || later > 0;
    }
    return changed;
}

GstPadProbeReturn soundInput(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    State& state = stateOf(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
        return soundBuffer(pad, info, state);
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    std::lock_guard guard(state.lock);
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
        state.soundFlushed();
        return GST_PAD_PROBE_OK;
    }
    if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT)
        return GST_PAD_PROBE_OK;
    GstSegment segment;
    gst_event_copy_segment(event, &segment);
    if (!state.soundSending) {
        state.upstreamSegment(segment);
        if (segment.format == GST_FORMAT_TIME && centreStrides(state, segment)) {
            GstEvent* centred = segmentEvent(segment);
            gst_event_set_seqnum(centred, gst_event_get_seqnum(event));
            gst_event_unref(event);
            GST_PAD_PROBE_INFO_DATA(info) = centred;
        }
    }
    state.sound = segment;
    state.soundKnown = segment.format == GST_FORMAT_TIME;
    state.tempo.setRate(segment.format == GST_FORMAT_TIME ? segment.rate : 1.0);
    return GST_PAD_PROBE_OK;
}

// ---- Sound: the tempo change's output -------------------------------------------------------

// Stamps each output with the time its first stride's sound belongs to, leaves out strides of
// sound from before a flush, and joins the first stride after passing input on to what was
// passed on.
GstPadProbeReturn soundOutput(GstPad*, GstPadProbeInfo* info, gpointer data) {
    State& state = stateOf(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const gsize size = gst_buffer_get_size(buffer);
    std::lock_guard guard(state.lock);
    if (!state.tempoConfigured || state.tempo.passthrough())
        return GST_PAD_PROBE_OK;
    // The tempo change gives out an empty buffer for each input that ends no stride, with that
    // input's decode time, on which the sink would wait: it would hold the sound to the speed
    // of its input.
    if (size == 0)
        return GST_PAD_PROBE_DROP;
    // Its strides carry their input's decode time too; their own time is what counts.
    buffer = gst_buffer_make_writable(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    if (state.broken)
        return GST_PAD_PROBE_OK;
    if (state.outputs.empty()) {
        state.fail("the tempo change gave out sound its mirror did not expect");
        return GST_PAD_PROBE_OK;
    }
    const std::vector<quint64> strides = std::move(state.outputs.front());
    state.outputs.pop_front();
    const quint64 strideFrames = state.tempo.strideFrames();
    if (size != strides.size() * strideFrames * kBytesPerFrame) {
        state.fail("the tempo change gave out strides its mirror did not expect");
        return GST_PAD_PROBE_OK;
    }
    if (state.sound.rate < 0.0)
        return GST_PAD_PROBE_OK;
    std::size_t kept = 0;
    std::optional<GstClockTime> sound;
    for (; kept < strides.size(); ++kept) {
        if ((sound = state.timeOfFrame(strides[kept])))
            break;
    }
    if (kept == strides.size())
        return GST_PAD_PROBE_DROP;
    if (kept > 0)
        gst_buffer_resize(buffer, gsize(kept * strideFrames * kBytesPerFrame), -1);
    const GstSegment& segment = state.sound;
    GstClockTime at = segment.start;
    if (*sound > segment.start)
        at += GstClockTime(double(*sound - segment.start) / state.tempo.scale());
    GST_BUFFER_PTS(buffer) = at;
    GST_BUFFER_DURATION(buffer) = framesDuration(gst_buffer_get_size(buffer) / kBytesPerFrame);
    if (strides[kept] == state.primeStart
        && state.prime.size() == state.tempo.overlapFrames() * kChannels) {
        // The stride blends in from an empty overlap; what it blends from is the sound it starts
        // with, as the element would have it after a stride before.
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) {
            auto* samples = reinterpret_cast<float*>(map.data);
            const quint64 overlap = state.tempo.overlapFrames();
            for (quint64 frame = 0; frame < overlap; ++frame) {
                const float blend = float(frame) / float(overlap);
                for (int channel = 0; channel < kChannels; ++channel)
                    samples[frame * kChannels + channel] +=
                        (1.0f - blend) * state.prime[frame * kChannels + channel];
            }
            gst_buffer_unmap(buffer, &map);
        }
    }
    if (strides[kept] >= state.primeStart) {
        state.primeStart = kNoFrame;
        state.prime.clear();
    }
    return GST_PAD_PROBE_OK;
}

}  // namespace

std::shared_ptr<DeckRateChanges> DeckRateChanges::install(GstElement* pictureSink,
                                                          GstElement* tempo) {
    auto changes = std::shared_ptr<DeckRateChanges>(new DeckRateChanges);
    changes->state_ = std::make_shared<State>();
    State& state = *changes->state_;
    state.tempoConfigured = state.tempo.configure(tempo, kSampleRate);
    addProbe(pictureSink, "sink",
             GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM
                             | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
             pictureInput, changes->state_);
    if (state.tempoConfigured) {
        g_object_set_data_full(G_OBJECT(tempo), kHalfStrideKey,
                               new GstClockTime(state.halfStride()),
                               [](gpointer data) { delete static_cast<GstClockTime*>(data); });
        addProbe(tempo, "sink",
                 GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM
                                 | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                 soundInput, changes->state_);
        addProbe(tempo, "src", GST_PAD_PROBE_TYPE_BUFFER, soundOutput, changes->state_);
    }
    return changes;
}

bool DeckRateChanges::schedule(double rate, bool picture, bool sound) {
    State& state = *state_;
    std::lock_guard guard(state.lock);
    if (state.broken || !(rate > 0.0) || !std::isfinite(rate) || (!picture && !sound))
        return false;
    if (picture && (!state.pictureKnown || !GST_CLOCK_TIME_IS_VALID(state.pictureLast)))
        return false;
    if (sound
        && (!state.tempoConfigured || !state.soundKnown
            || !GST_CLOCK_TIME_IS_VALID(state.soundInputEnd)))
        return false;

    // The timelines in force once what is scheduled has been taken.
    const Change* last = state.changes.empty() ? nullptr : &state.changes.back();
    if (!last && !state.mediaKnown)
        return false;
    const GstSegment& mediaBefore = last ? last->media : state.media;
    const GstSegment& pictureBefore = last ? last->picture : state.picture;
    const GstSegment& soundBefore = last ? last->sound : state.sound;
    if (!(mediaBefore.rate > 0.0))
        return false;
    if (std::abs(rate - mediaBefore.rate) < kSameRate)
        return true;

    GstClockTime position = last ? last->record.position + 1 : mediaBefore.start;
    if (picture)
        position = std::max(position, state.pictureLast + 1);
    Change change;
    change.pictureDone = !picture;
    change.soundDone = !sound;
    double soundRate = rate;
    const GstClockTime half = state.halfStride();
    if (sound) {
        // The sound changes half a stride before the picture, at the start of a stride that has
        // not gone out (or, while the tempo change passes its input on, anywhere it has not
        // reached): that stride's middle, where the new rate begins, plays with the picture's
        // change.
        std::vector<quint64> starts;
        std::vector<double> rates;
        bool queueUsed = state.tempo.used();
        const Change* entry = nullptr;
        for (const Change& scheduled : state.changes) {
            starts.push_back(scheduled.soundStart);
            rates.push_back(scheduled.sound.rate);
            if (scheduled.fromPassthrough)
                entry = &scheduled;
        }
        queueUsed = queueUsed || entry;
        if (std::abs(rate - 1.0) < kSameRate)
            soundRate = queueUsed ? kUnityThroughQueue : 1.0;
        GstClockTime soundFrom = position > half ? position - half : 0;
        if (last)
            soundFrom = std::max(soundFrom, last->soundPosition + 1);
        if (!queueUsed) {
            change.fromPassthrough = true;
            change.soundStart = state.tempo.fed();
            change.soundPosition = std::max(soundFrom, state.soundInputEnd);
        } else {
            // Media time and the tempo change's input frames, from its latest input on (or from
            // where it is to stop passing its input on).
            GstClockTime anchorTime = GST_CLOCK_TIME_NONE;
            quint64 anchorFrame = 0;
            if (entry) {
                anchorTime = entry->soundPosition;
                anchorFrame = entry->soundStart;
            } else if (!state.runs.empty() && state.runs.back().generation == state.generation) {
                anchorTime = state.runs.back().pts;
                anchorFrame = state.runs.back().frame;
            }
            if (!GST_CLOCK_TIME_IS_VALID(anchorTime))
                return false;
            const quint64 frame =
                anchorFrame + (soundFrom > anchorTime ? framesIn(soundFrom - anchorTime) : 0);
            const quint64 start = state.tempo.strideStartAtOrAfter(frame, starts, rates);
            if (start < anchorFrame)
                return false;
            change.soundStart = start;
            change.soundPosition = anchorTime + framesDuration(start - anchorFrame);
        }
        position = change.soundPosition + half;
    }

    const GstClockTime base = gst_segment_to_running_time(&mediaBefore, GST_FORMAT_TIME, position);
    if (!GST_CLOCK_TIME_IS_VALID(base) || position < mediaBefore.start
        || (GST_CLOCK_TIME_IS_VALID(mediaBefore.stop) && position >= mediaBefore.stop)
        || (sound && base < half))
        return false;
    change.record = {position, base, rate};
    change.media = changedSegment(mediaBefore, rate, position, base);
    if (picture)
        change.picture = changedSegment(pictureBefore, rate, position, base);
    if (sound)
        change.sound = changedSegment(soundBefore, soundRate, change.soundPosition, base - half);
    state.changes.push_back(change);
    return true;
}

GstClockTime DeckRateChanges::pictureRunningTimeAfterChanges(GstClockTime stop) const {
    std::lock_guard guard(state_->lock);
    if (state_->changes.empty() || !GST_CLOCK_TIME_IS_VALID(stop))
        return GST_CLOCK_TIME_NONE;
    const GstSegment& picture = state_->changes.back().picture;
    if (picture.format != GST_FORMAT_TIME || !(picture.rate > 0.0))
        return GST_CLOCK_TIME_NONE;
    return gst_segment_to_running_time(&picture, GST_FORMAT_TIME, stop);
}

GstClockTime DeckRateChanges::soundRunningTimeAfterChanges(GstClockTime stop,
                                                           GstElement* tempo) const {
    GstSegment sound;
    {
        std::lock_guard guard(state_->lock);
        if (state_->changes.empty() || !GST_CLOCK_TIME_IS_VALID(stop))
            return GST_CLOCK_TIME_NONE;
        sound = state_->changes.back().sound;
    }
    if (sound.format != GST_FORMAT_TIME || !(sound.rate > 0.0))
        return GST_CLOCK_TIME_NONE;
    sound.stop = GST_CLOCK_TIME_NONE;
    const GstClockTime running = gst_segment_to_running_time(&sound, GST_FORMAT_TIME, stop);
    if (!GST_CLOCK_TIME_IS_VALID(running))
        return running;
    return GstClockTime(std::max<GstClockTimeDiff>(
        GstClockTimeDiff(running) + strideCentringLag(tempo, sound.rate), 0));
}

bool DeckRateChanges::pending(bool picture) const {
    std::lock_guard guard(state_->lock);
    return std::any_of(state_->changes.begin(), state_->changes.end(), [picture](const Change& c) {
        return picture ? !c.pictureDone : !c.soundDone;
    });
}

GstClockTimeDiff strideCentringLag(GstElement* tempo, double rate) {
    const auto* half = tempo ? static_cast<const GstClockTime*>(
                                   g_object_get_data(G_OBJECT(tempo), kHalfStrideKey))
                             : nullptr;
    if (!half || !(rate > 0.0) || !std::isfinite(rate))
        return 0;
    return GstClockTimeDiff(std::llround(double(*half) * (1.0 - 1.0 / rate)));
}

}  // namespace tavrin::decks
