#include "player/dual_deck_player_ramp.h"

#include <gst/base/gstbasetransform.h>
#include <gst/controller/gstdirectcontrolbinding.h>
#include <gst/controller/gstinterpolationcontrolsource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tavrin::player {
namespace {

const char kRampStateKey[] = "tavrin-ramp-state";
// Linear steps this short keep an eased curve within 0.0002 of its true value.
constexpr GstClockTime kCurveStep = 2 * GST_MSECOND + GST_MSECOND / 2;

// What the volume's sink pad has taken in and what it has given out after applying its gain, in
// running time, and the ramp in progress.
struct RampState {
    std::atomic<GstClockTime> takenInUntil{GST_CLOCK_TIME_NONE};
    std::atomic<GstClockTime> passedOnUntil{GST_CLOCK_TIME_NONE};
    std::atomic<GstClockTime> rampStart{GST_CLOCK_TIME_NONE};
    std::atomic<GstClockTime> rampEnd{GST_CLOCK_TIME_NONE};
    std::atomic<double> target{1.0};
    std::mutex lock;
    RampFinished finished;
    // A ramp that begins with the first audio at or after `waitFrom` (lock held).
    std::optional<VolumeFade> waiting;
    GstClockTime waitFrom = GST_CLOCK_TIME_NONE;
};

void installRampLocked(GstElement* volume, RampState* state, GstClockTime start,
                       const VolumeFade& fade, RampFinished finished);

const char kCurveKeeperKey[] = "tavrin-gain-curve-keeper";

// State kept on a volume element for as long as it lives, with a probe on each buffer it takes in
// and one on each buffer it passes on. Null for an element without both pads. Any thread: the GUI
// thread and a streaming thread may ask for it first at the same time.
template <typename State>
State* elementState(GstElement* volume, const char* key, GstPadProbeCallback takesIn,
                    GstPadProbeCallback passesOn) {
    static std::mutex creation;
    std::lock_guard guard(creation);
    if (auto* state = static_cast<State*>(g_object_get_data(G_OBJECT(volume), key)))
        return state;
    GstPad* in = gst_element_get_static_pad(volume, "sink");
    GstPad* out = gst_element_get_static_pad(volume, "src");
    State* state = nullptr;
    if (in && out) {
        state = new State;
        g_object_set_data_full(G_OBJECT(volume), key, state,
                               [](gpointer data) { delete static_cast<State*>(data); });
        gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, takesIn, state, nullptr);
        gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, passesOn, state, nullptr);
    }
    if (in)
        gst_object_unref(in);
    if (out)
        gst_object_unref(out);
    return state;
}

// The gain curves taken off an element. A streaming thread reads the element's curve without a
// lock while it processes a buffer, so a curve taken off meanwhile must outlive that buffer: it is
// kept until a buffer that came in after it has left the element.
struct CurveKeeper {
    std::mutex lock;
    // Each curve with the number of curves taken off before it.
    std::vector<std::pair<std::uint64_t, GstControlBinding*>> retired;
    std::uint64_t retiredCount = 0;
    std::uint64_t retiredBeforeLastBuffer = 0;

    ~CurveKeeper() {
        for (const auto& entry : retired)
            gst_object_unref(entry.second);
    }
};

GstPadProbeReturn keeperTakesIn(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* keeper = static_cast<CurveKeeper*>(data);
    std::lock_guard guard(keeper->lock);
    keeper->retiredBeforeLastBuffer = keeper->retiredCount;
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn keeperPassesOn(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* keeper = static_cast<CurveKeeper*>(data);
    std::lock_guard guard(keeper->lock);
    auto& retired = keeper->retired;
    const auto kept = std::remove_if(retired.begin(), retired.end(), [keeper](const auto& entry) {
        if (entry.first >= keeper->retiredBeforeLastBuffer)
            return false;
        gst_object_unref(entry.second);
        return true;
    });
    retired.erase(kept, retired.end());
    return GST_PAD_PROBE_OK;
}

CurveKeeper* curveKeeper(GstElement* volume) {
    return elementState<CurveKeeper>(volume, kCurveKeeperKey, keeperTakesIn, keeperPassesOn);
}

// Puts `replacement` (taken over; may be null) in place of the element's gain curve. The curve
// taken off is kept alive for a streaming thread still reading it. One swap at a time per
// element: two threads swapping at once would otherwise have the second's curve replace the
// first's outright, freeing it under the streaming thread.
void swapGainCurve(GstElement* volume, GstControlBinding* replacement) {
    CurveKeeper* keeper = curveKeeper(volume);
    std::unique_lock<std::mutex> guard;
    if (keeper)
        guard = std::unique_lock(keeper->lock);
    if (GstControlBinding* old = gst_object_get_control_binding(GST_OBJECT(volume), "volume")) {
        gst_object_remove_control_binding(GST_OBJECT(volume), old);
        if (keeper)
            keeper->retired.emplace_back(keeper->retiredCount++, old);
        else
            gst_object_unref(old);
    }
    if (replacement)
        gst_object_add_control_binding(GST_OBJECT(volume), replacement);
}

GstPadProbeReturn noteTakenIn(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const GstClockTime running = bufferEndRunningTime(pad, buffer);
    if (!GST_CLOCK_TIME_IS_VALID(running))
        return GST_PAD_PROBE_OK;
    auto* state = static_cast<RampState*>(data);
    const GstClockTime length =
        GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0;
    const GstClockTime bufferStart = running > length ? running - length : 0;
    // Under the lock: a ramp being installed meanwhile is in place before this buffer is
    // processed, and its start takes this buffer into account.
    std::lock_guard guard(state->lock);
    if (state->waiting && bufferStart >= state->waitFrom) {
        // The audio the ramp waited for: it begins with this buffer, before it is processed.
        VolumeFade begins = *state->waiting;
        state->waiting.reset();
        RampFinished finished;
        finished.swap(state->finished);
        begins.startClockTime = bufferStart;
        if (GstElement* volume = gst_pad_get_parent_element(pad)) {
            installRampLocked(volume, state, bufferStart, begins, std::move(finished));
            gst_object_unref(volume);
        }
    }
    state->takenInUntil.store(running);
    return GST_PAD_PROBE_OK;
}

// On the way out: the ramp has ended only once its last samples carry their gain. (Taken in is
// too early: a caller that then silences the element or stops its source at once, while the
// streaming thread has yet to apply the gain, would cut the ramp's tail.)
GstPadProbeReturn notePassedOn(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    const GstClockTime running = bufferEndRunningTime(pad, GST_PAD_PROBE_INFO_BUFFER(info));
    if (!GST_CLOCK_TIME_IS_VALID(running))
        return GST_PAD_PROBE_OK;
    auto* state = static_cast<RampState*>(data);
    state->passedOnUntil.store(running);
    RampFinished finished;
    {
        std::lock_guard guard(state->lock);
        const GstClockTime rampEnd = state->rampEnd.load();
        if (GST_CLOCK_TIME_IS_VALID(rampEnd) && running >= rampEnd)
            finished.swap(state->finished);
    }
    if (finished)
        finished();
    return GST_PAD_PROBE_OK;
}

RampState* rampState(GstElement* volume) {
    return elementState<RampState>(volume, kRampStateKey, noteTakenIn, notePassedOn);
}

void forgetRamp(RampState* state) {
    if (!state)
        return;
    state->rampEnd.store(GST_CLOCK_TIME_NONE);
    state->rampStart.store(GST_CLOCK_TIME_NONE);
    std::lock_guard guard(state->lock);
    state->finished = nullptr;
    state->waiting.reset();
}

std::optional<GstClockTime> runningTimeNow(GstElement* element) {
    GstClock* clock = gst_element_get_clock(element);
    if (!clock)
        return std::nullopt;
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(element);
    if (GST_STATE(element) != GST_STATE_PLAYING || !GST_CLOCK_TIME_IS_VALID(base) || now < base)
        return std::nullopt;
    return now - base;
}

double gainAt(GstElement* volume, GstClockTime time) {
    double gain = 0.0;
    if (GstControlBinding* binding = gst_object_get_control_binding(GST_OBJECT(volume), "volume")) {
        GValue* value = gst_control_binding_get_value(binding, time);
        gst_object_unref(binding);
        if (value) {
            gain = g_value_get_double(value);
            g_value_unset(value);
            g_free(value);
            return gain;
        }
    }
    g_object_get(volume, "volume", &gain, nullptr);
    return gain;
}

}  // namespace

void setVolumeNow(GstElement* volume, double target) {
    if (!volume)
        return;
    forgetRamp(static_cast<RampState*>(g_object_get_data(G_OBJECT(volume), kRampStateKey)));
    removeGainCurve(volume);
    g_object_set(volume, "volume", target, nullptr);
}

void setGainCurve(GstElement* volume, GstControlSource* source) {
    if (!volume || !source)
        return;
    swapGainCurve(volume, gst_direct_control_binding_new_absolute(GST_OBJECT(volume), "volume",
                                                                  source));
}

void removeGainCurve(GstElement* volume) {
    if (volume)
        swapGainCurve(volume, nullptr);
}

bool rampVolume(GstElement* volume, double target, GstClockTime duration, RampFinished finished,
                GstClockTime startClockTime) {
    VolumeFade fade;
    fade.to = target;
    fade.duration = duration;
    fade.startClockTime = startClockTime;
    return fadeVolume(volume, fade, std::move(finished));
}

GstClockTime earliestRampClockTime(GstElement* volume) {
    if (!volume)
        return GST_CLOCK_TIME_NONE;
    const std::optional<GstClockTime> now = runningTimeNow(volume);
    if (!now)
        return GST_CLOCK_TIME_NONE;
    GstClockTime start = *now;
    if (const RampState* state = rampState(volume)) {
        const GstClockTime takenIn = state->takenInUntil.load();
        if (GST_CLOCK_TIME_IS_VALID(takenIn))
            start = std::max(start, takenIn);
    }
    return start + gst_element_get_base_time(volume);
}

namespace {

// The element's gain curve for `fade` from `start` (running time): its gain at `start` is kept up
// to there, then `fade` runs (first to its own starting level over the take ramp when it has
// one).
struct RampCurve {
    GstControlSource* source = nullptr;
    GstClockTime start = GST_CLOCK_TIME_NONE;
    GstClockTime end = GST_CLOCK_TIME_NONE;
};

RampCurve buildCurve(GstElement* volume, GstClockTime start, const VolumeFade& fade) {
    const double current = gainAt(volume, start);
    GstControlSource* source = gst_interpolation_control_source_new();
    g_object_set(source, "mode", GST_INTERPOLATION_MODE_LINEAR, nullptr);
    auto* points = GST_TIMED_VALUE_CONTROL_SOURCE(source);
    // Buffers stamped before the ramp keep the gain they had.
    gst_timed_value_control_source_set(points, 0, current);
    gst_timed_value_control_source_set(points, start, current);
    GstClockTime curveStart = start;
    double from = current;
    if (!std::isnan(fade.from) && std::abs(fade.from - current) > 1e-6) {
        // A given starting level is reached through the short take ramp, never as a step.
        curveStart += kTakeRampDuration;
        from = fade.from;
        gst_timed_value_control_source_set(points, curveStart, from);
    }
    if (fade.curve != tavrin::compositor::RampCurve::Linear) {
        for (GstClockTime offset = kCurveStep; offset < fade.duration; offset += kCurveStep) {
            const double shape =
                tavrin::compositor::rampShape(fade.curve, double(offset) / double(fade.duration));
            gst_timed_value_control_source_set(points, curveStart + offset,
                                               from + (fade.to - from) * shape);
        }
    }
    gst_timed_value_control_source_set(points, curveStart + fade.duration, fade.to);
    return {source, start, curveStart + fade.duration};
}

// Puts the curve in place, with the state's lock held: the streaming thread takes in no audio
// meanwhile, and the callback and the end it waits for change together (it must never pair this
// callback with the end of the ramp it replaces).
void installCurveLocked(GstElement* volume, RampState* state, const RampCurve& curve, double to,
                        RampFinished finished) {
    state->finished = std::move(finished);
    state->target.store(to);
    state->rampStart.store(curve.start);
    state->rampEnd.store(curve.end);
    // At unity gain the element passes buffers through untouched and only looks at the gain again
    // when the value at a buffer's start changes, so the first ramp samples inside a buffer would
    // be skipped.
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(volume), FALSE);
    setGainCurve(volume, curve.source);
    gst_object_unref(curve.source);
    // The property follows too, for whoever reads it.
    g_object_set(volume, "volume", to, nullptr);
}

void installRampLocked(GstElement* volume, RampState* state, GstClockTime start,
                       const VolumeFade& fade, RampFinished finished) {
    installCurveLocked(volume, state, buildCurve(volume, start, fade), fade.to,
                       std::move(finished));
}

}  // namespace

bool fadeVolume(GstElement* volume, const VolumeFade& fade, RampFinished finished) {
    if (!volume)
        return false;
    RampState* state = rampState(volume);
    const std::optional<GstClockTime> now = runningTimeNow(volume);
    if (!state || !now || fade.duration == 0 || !GST_CLOCK_TIME_IS_VALID(fade.duration)) {
        setVolumeNow(volume, fade.to);
        return false;
    }
    GstClockTime start = *now;
    if (GST_CLOCK_TIME_IS_VALID(fade.startClockTime)) {
        const GstClockTime base = gst_element_get_base_time(volume);
        start = std::max(start, fade.startClockTime > base ? fade.startClockTime - base : 0);
    }
    // The curve is built outside the lock, which the streaming thread takes for each buffer, so
    // that it never waits on more than the switch. Audio it takes in meanwhile keeps the old
    // gain: the curve is then built again from after it, since a ramp that began inside that
    // audio would step.
    for (int attempt = 0;; ++attempt) {
        const GstClockTime takenIn = state->takenInUntil.load();
        const GstClockTime from =
            GST_CLOCK_TIME_IS_VALID(takenIn) ? std::max(start, takenIn) : start;
        VolumeFade shape = fade;
        if (fade.waitForAudio) {
            // Until the audio comes, the gain stays where it is.
            shape = VolumeFade();
            shape.to = gainAt(volume, from);
            shape.duration = 1;
        }
        const RampCurve curve = buildCurve(volume, from, shape);
        std::lock_guard guard(state->lock);
        const GstClockTime reached = state->takenInUntil.load();
        if (attempt < 3 && GST_CLOCK_TIME_IS_VALID(reached) && reached > from) {
            gst_object_unref(curve.source);
            continue;
        }
        if (!fade.waitForAudio) {
            state->waiting.reset();
            installCurveLocked(volume, state, curve, fade.to, std::move(finished));
            return true;
        }
        installCurveLocked(volume, state, curve, shape.to, {});
        state->rampStart.store(GST_CLOCK_TIME_NONE);
        state->rampEnd.store(GST_CLOCK_TIME_NONE);
        state->waiting = fade;
        state->waitFrom = from;
        state->finished = std::move(finished);
        state->target.store(fade.to);
        return true;
    }
}

void holdVolume(GstElement* volume) {
    if (!volume)
        return;
    RampState* state = rampState(volume);
    const std::optional<GstClockTime> now = runningTimeNow(volume);
    if (!state || !now) {
        setVolumeNow(volume, volumeReached(volume));
        return;
    }
    GstClockTime start = *now;
    const GstClockTime takenIn = state->takenInUntil.load();
    if (GST_CLOCK_TIME_IS_VALID(takenIn))
        start = std::max(start, takenIn);
    VolumeFade fade;
    fade.to = gainAt(volume, start);
    fade.duration = kTakeRampDuration;
    fadeVolume(volume, fade);
}

double volumeReached(GstElement* volume) {
    if (!volume)
        return 0.0;
    auto* state = static_cast<RampState*>(g_object_get_data(G_OBJECT(volume), kRampStateKey));
    const GstClockTime takenIn = state ? state->takenInUntil.load() : GST_CLOCK_TIME_NONE;
    if (GST_CLOCK_TIME_IS_VALID(takenIn))
        return gainAt(volume, takenIn);
    double gain = 0.0;
    g_object_get(volume, "volume", &gain, nullptr);
    return gain;
}

double volumeTarget(GstElement* volume) {
    if (!volume)
        return 0.0;
    auto* state = static_cast<RampState*>(g_object_get_data(G_OBJECT(volume), kRampStateKey));
    if (state) {
        if (GstControlBinding* binding =
                gst_object_get_control_binding(GST_OBJECT(volume), "volume")) {
            gst_object_unref(binding);
            return state->target.load();
        }
    }
    double gain = 0.0;
    g_object_get(volume, "volume", &gain, nullptr);
    return gain;
}

bool rampFinished(GstElement* volume) {
    if (!volume)
        return true;
    auto* state = static_cast<RampState*>(g_object_get_data(G_OBJECT(volume), kRampStateKey));
    if (!state)
        return true;
    const GstClockTime rampEnd = state->rampEnd.load();
    const GstClockTime passedOn = state->passedOnUntil.load();
    return !GST_CLOCK_TIME_IS_VALID(rampEnd)
           || (GST_CLOCK_TIME_IS_VALID(passedOn) && passedOn >= rampEnd);
}

GstClockTime rampRemaining(GstElement* volume) {
    auto* state = volume
                      ? static_cast<RampState*>(g_object_get_data(G_OBJECT(volume), kRampStateKey))
                      : nullptr;
    if (!state)
        return 0;
    const GstClockTime rampEnd = state->rampEnd.load();
    const GstClockTime takenIn = state->takenInUntil.load();
    if (!GST_CLOCK_TIME_IS_VALID(rampEnd))
        return 0;
    if (!GST_CLOCK_TIME_IS_VALID(takenIn))
        return rampEnd - std::min(rampEnd, state->rampStart.load());
    return rampEnd > takenIn ? rampEnd - takenIn : 0;
}

bool rampHasAudio(GstElement* volume) {
    auto* state = volume
                      ? static_cast<RampState*>(g_object_get_data(G_OBJECT(volume), kRampStateKey))
                      : nullptr;
    if (!state)
        return false;
    const GstClockTime rampStart = state->rampStart.load();
    const GstClockTime takenIn = state->takenInUntil.load();
    return GST_CLOCK_TIME_IS_VALID(rampStart) && GST_CLOCK_TIME_IS_VALID(takenIn)
           && takenIn > rampStart;
}

GstClockTime bufferEndRunningTime(GstPad* pad, GstBuffer* buffer) {
    if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer))
        return GST_CLOCK_TIME_NONE;
    GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (!event)
        return GST_CLOCK_TIME_NONE;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    GstClockTime end = GST_BUFFER_PTS(buffer);
    if (GST_BUFFER_DURATION_IS_VALID(buffer))
        end += GST_BUFFER_DURATION(buffer);
    const GstClockTime running = segment->format == GST_FORMAT_TIME
                                     ? gst_segment_to_running_time(segment, GST_FORMAT_TIME, end)
                                     : GST_CLOCK_TIME_NONE;
    gst_event_unref(event);
    return running;
}

}  // namespace tavrin::player
