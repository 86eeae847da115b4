#include "player/dual_deck_player_ramp.h"

#include <gst/controller/gstdirectcontrolbinding.h>
#include <gst/controller/gstinterpolationcontrolsource.h>

#include <optional>

namespace tavrin::player {
namespace {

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
    if (GstControlBinding* binding = gst_object_get_control_binding(GST_OBJECT(volume), "volume")) {
        gst_object_remove_control_binding(GST_OBJECT(volume), binding);
        gst_object_unref(binding);
    }
    g_object_set(volume, "volume", target, nullptr);
}

void rampVolume(GstElement* volume, double target, GstClockTime duration) {
    if (!volume)
        return;
    const std::optional<GstClockTime> now = runningTimeNow(volume);
    if (!now || duration == 0) {
        setVolumeNow(volume, target);
        return;
    }
    const double from = gainAt(volume, *now);
    GstControlSource* source = gst_interpolation_control_source_new();
    g_object_set(source, "mode", GST_INTERPOLATION_MODE_LINEAR, nullptr);
    auto* points = GST_TIMED_VALUE_CONTROL_SOURCE(source);
    // Buffers stamped before the ramp keep the gain they had.
    gst_timed_value_control_source_set(points, 0, from);
    gst_timed_value_control_source_set(points, *now, from);
    gst_timed_value_control_source_set(points, *now + duration, target);
    gst_object_add_control_binding(GST_OBJECT(volume), gst_direct_control_binding_new_absolute(
                                                           GST_OBJECT(volume), "volume", source));
    gst_object_unref(source);
    // The property follows too, for whoever reads it.
    g_object_set(volume, "volume", target, nullptr);
}

}  // namespace tavrin::player
