/*
 * Turns an eased fade into a table of closely spaced gain points bound to a volume element's
 * "volume" property, which the element's streaming thread interpolates as audio passes. A buffer
 * probe on the sink pad records how far audio has been taken in; a new ramp starts no earlier than
 * that, and the end and gain queries read the same record. The record and the ramp's end live on
 * the element itself, created by the first ramp and freed with the element. Setting a gain at once
 * clears the ramp's end and its curve.
 */
#include "player/bgm_transport_ramp.h"

#include "player/dual_deck_player_ramp.h"

#include <gst/base/gstbasetransform.h>
#include <gst/controller/gstdirectcontrolbinding.h>
#include <gst/controller/gstinterpolationcontrolsource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <optional>

namespace tavrin::player {
namespace {

const char kStateKey[] = "tavrin-eased-ramp-state";
// Linear steps this short keep the eased curve within 0.0002 of its true value.
constexpr GstClockTime kStep = 2 * GST_MSECOND + GST_MSECOND / 2;

// Written by the streaming thread and by whichever thread starts a ramp, and read by others, so
// each field is atomic.
struct EasedRampState {
    // Running time up to which the element's sink pad has taken in audio.
    std::atomic<GstClockTime> takenInUntil{GST_CLOCK_TIME_NONE};
    // Running time of the ramp's last point; none before the first ramp and after a gain has been
    // set at once.
    std::atomic<GstClockTime> rampEnd{GST_CLOCK_TIME_NONE};
    // Monotonic microseconds when the ramp's audio should have been taken in.
    std::atomic<gint64> dueUs{0};
};

GstPadProbeReturn noteTakenIn(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    const GstClockTime running = bufferEndRunningTime(pad, GST_PAD_PROBE_INFO_BUFFER(info));
    // A buffer without a usable end time leaves the last known position in place.
    if (GST_CLOCK_TIME_IS_VALID(running))
        static_cast<EasedRampState*>(data)->takenInUntil.store(running);
    return GST_PAD_PROBE_OK;
}

EasedRampState* existingState(GstElement* volume) {
    return volume ? static_cast<EasedRampState*>(g_object_get_data(G_OBJECT(volume), kStateKey))
                  : nullptr;
}

EasedRampState* state(GstElement* volume) {
    if (auto* existing = existingState(volume))
        return existing;
    GstPad* pad = gst_element_get_static_pad(volume, "sink");
    if (!pad)
        return nullptr;
    auto* created = new EasedRampState;
    g_object_set_data_full(G_OBJECT(volume), kStateKey, created,
                           [](gpointer data) { delete static_cast<EasedRampState*>(data); });
    // The probe borrows the pointer; the element's data entry is what frees it.
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, noteTakenIn, created, nullptr);
    gst_object_unref(pad);
    return created;
}

std::optional<GstClockTime> runningTimeNow(GstElement* element) {
    GstClock* clock = gst_element_get_clock(element);
    if (!clock)
        return std::nullopt;
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(element);
    // The base time is meaningful only while playing, and the unsigned subtraction would wrap if
    // the clock read earlier than it.
    if (GST_STATE(element) != GST_STATE_PLAYING || !GST_CLOCK_TIME_IS_VALID(base) || now < base)
        return std::nullopt;
    return now - base;
}

double clampGain(double gain) {
    // NaN would pass through std::clamp, since every comparison with it is false; here it becomes
    // silence.
    return std::isnan(gain) ? 0.0 : std::clamp(gain, 0.0, 1.0);
}

}  // namespace

void setEasedVolumeNow(GstElement* volume, double gain) {
    if (!volume)
        return;
    if (EasedRampState* ramp = existingState(volume))
        ramp->rampEnd.store(GST_CLOCK_TIME_NONE);
    // The curve goes before the property is set, because a bound curve would write its own value
    // over this gain at the next buffer.
    removeGainCurve(volume);
    g_object_set(volume, "volume", clampGain(gain), nullptr);
}

bool rampVolumeInOutSine(GstElement* volume, double from, double to, GstClockTime duration) {
    if (!volume)
        return false;
    from = clampGain(from);
    to = clampGain(to);
    EasedRampState* ramp = state(volume);
    const std::optional<GstClockTime> now = runningTimeNow(volume);
    if (!ramp || !now || duration == 0 || !GST_CLOCK_TIME_IS_VALID(duration)) {
        setEasedVolumeNow(volume, to);
        return false;
    }
    GstClockTime start = *now;
    const GstClockTime takenIn = ramp->takenInUntil.load();
    // With the time now at 10.0 s, audio taken in up to 10.2 s and a 0.5 s fade, the ramp runs
    // from 10.2 s to 10.7 s and is due 0.7 s from now.
    if (GST_CLOCK_TIME_IS_VALID(takenIn))
        start = std::max(start, takenIn);
    GstControlSource* source = gst_interpolation_control_source_new();
    g_object_set(source, "mode", GST_INTERPOLATION_MODE_LINEAR, nullptr);
    auto* points = GST_TIMED_VALUE_CONTROL_SOURCE(source);
    // Audio stamped before the ramp keeps the starting gain.
    gst_timed_value_control_source_set(points, 0, from);
    for (GstClockTime offset = 0; offset < duration; offset += kStep) {
        // A quarter of the way through, eased is about 0.146, so a fade from 1 to 0 stands at
        // about 0.854.
        const double t = double(offset) / double(duration);
        const double eased = 0.5 - 0.5 * std::cos(std::numbers::pi * t);
        gst_timed_value_control_source_set(points, start + offset, from + (to - from) * eased);
    }
    // The loop stops short of the end, so the exact target is written here even when the duration
    // is not a multiple of the step.
    gst_timed_value_control_source_set(points, start + duration, to);
    ramp->rampEnd.store(start + duration);
    const GstClockTime lead = start - *now;
    ramp->dueUs.store(g_get_monotonic_time() + gint64((lead + duration) / GST_USECOND));
    // At unity gain the element passes buffers through untouched and would skip the first ramp
    // samples inside a buffer.
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(volume), FALSE);
    // Replacing a binding in progress keeps the property bound throughout.
    setGainCurve(volume, source);
    gst_object_unref(source);
    return true;
}

bool easedRampEnded(GstElement* volume, GstClockTime overdueLimit) {
    EasedRampState* ramp = existingState(volume);
    if (!ramp)
        return true;
    const GstClockTime rampEnd = ramp->rampEnd.load();
    if (!GST_CLOCK_TIME_IS_VALID(rampEnd))
        return true;
    const GstClockTime takenIn = ramp->takenInUntil.load();
    if (GST_CLOCK_TIME_IS_VALID(takenIn) && takenIn >= rampEnd)
        return true;
    return g_get_monotonic_time() >= ramp->dueUs.load() + gint64(overdueLimit / GST_USECOND);
}

double easedRampGain(GstElement* volume) {
    if (!volume)
        return 0.0;
    double gain = 0.0;
    EasedRampState* ramp = existingState(volume);
    const GstClockTime takenIn = ramp ? ramp->takenInUntil.load() : GST_CLOCK_TIME_NONE;
    if (GST_CLOCK_TIME_IS_VALID(takenIn)) {
        // While a curve is bound, the property holds only the value last applied, so the curve
        // itself is evaluated at the end of the audio taken in.
        if (GstControlBinding* binding =
                gst_object_get_control_binding(GST_OBJECT(volume), "volume")) {
            GValue* value = gst_control_binding_get_value(binding, takenIn);
            gst_object_unref(binding);
            if (value) {
                gain = g_value_get_double(value);
                g_value_unset(value);
                g_free(value);
                return gain;
            }
        }
    }
    g_object_get(volume, "volume", &gain, nullptr);
    return gain;
}

}  // namespace tavrin::player
