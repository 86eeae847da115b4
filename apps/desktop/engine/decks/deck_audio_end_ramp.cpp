#include "decks/deck_audio_end_ramp.h"

#include <gst/gst.h>

#include <algorithm>
#include <cstdint>

namespace tavrin::decks {
namespace {

// As long as the take ramp: short enough to sound like the end, long enough not to click.
constexpr GstClockTime kEndRamp = 20 * GST_MSECOND;
constexpr int kChannels = 2;
constexpr double kSampleRate = 48000.0;

GstPadProbeReturn fadeBeforeStop(GstPad* pad, GstPadProbeInfo* info, gpointer) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer))
        return GST_PAD_PROBE_OK;
    GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (!event)
        return GST_PAD_PROBE_OK;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    // After the tempo change, buffer times and the stop run at the output's pace.
    const GstClockTime stop = segment->format == GST_FORMAT_TIME && segment->rate > 0.0
                                  ? segment->stop
                                  : GST_CLOCK_TIME_NONE;
    gst_event_unref(event);
    const GstClockTime start = GST_BUFFER_PTS(buffer);
    const gsize frames = gst_buffer_get_size(buffer) / (sizeof(float) * kChannels);
    const GstClockTime end = start + GstClockTime(double(frames) / kSampleRate * GST_SECOND);
    if (!GST_CLOCK_TIME_IS_VALID(stop) || frames == 0 || stop < kEndRamp || end <= stop - kEndRamp)
        return GST_PAD_PROBE_OK;
    buffer = gst_buffer_make_writable(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READWRITE))
        return GST_PAD_PROBE_OK;
    auto* samples = reinterpret_cast<float*>(map.data);
    for (gsize frame = 0; frame < frames; ++frame) {
        const double at = double(start) + double(frame) / kSampleRate * GST_SECOND;
        const double left = double(stop) - at;
        if (left >= double(kEndRamp))
            continue;
        const float gain = float(std::clamp(left / double(kEndRamp), 0.0, 1.0));
        for (int channel = 0; channel < kChannels; ++channel)
            samples[frame * kChannels + channel] *= gain;
    }
    gst_buffer_unmap(buffer, &map);
    return GST_PAD_PROBE_OK;
}

}  // namespace

void installAudioEndRamp(GstElement* element) {
    if (!element)
        return;
    if (GstPad* pad = gst_element_get_static_pad(element, "sink")) {
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, fadeBeforeStop, nullptr, nullptr);
        gst_object_unref(pad);
    }
}

}  // namespace tavrin::decks
