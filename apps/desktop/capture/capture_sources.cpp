/*
 * Registers the two capture elements with GStreamer and supplies what they share: error posting
 * and the clock mapping for audio. The mapping is a pad probe that sees events and buffers in
 * stream order. Events give it the sample format and mark breaks; each buffer is then stamped from
 * the pipeline clock, smoothed by a stream aligner so that timestamps follow the sample count
 * until the clock has drifted too far.
 */
#include "capture/capture_sources.h"

#include "capture/audio_input_source.h"
#include "capture/camera_video_source.h"

#include <gst/audio/audio.h>
#include <gst/gst.h>

#include <mutex>

namespace tavrin {
namespace {

// What the clock mapping of one source pad remembers between buffers.
struct ClockMapping {
    GstAudioInfo info;
    bool haveFormat = false;
    GstAudioStreamAlign* align = nullptr;

    ClockMapping() {
        gst_audio_info_init(&info);
        // Drift under 40 ms, or 1920 samples at 48000 Hz, is absorbed; a larger one must last a
        // second before the timestamps jump. The rate is a starting value that the caps event
        // replaces.
        align = gst_audio_stream_align_new(48000, 40 * GST_MSECOND, GST_SECOND);
    }
    ~ClockMapping() { gst_audio_stream_align_free(align); }
};

void freeClockMapping(gpointer data) {
    delete static_cast<ClockMapping*>(data);
}

GstPadProbeReturn mapToPipelineClock(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* mapping = static_cast<ClockMapping*>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        switch (GST_EVENT_TYPE(event)) {
            case GST_EVENT_STREAM_START:
            case GST_EVENT_SEGMENT:
                // A new stream or segment must not continue the old sample count, so the next
                // buffer starts from the clock again.
                gst_audio_stream_align_mark_discont(mapping->align);
                break;
            case GST_EVENT_CAPS: {
                GstCaps* caps = nullptr;
                gst_event_parse_caps(event, &caps);
                // If the caps cannot be read as audio, the flag goes false and later buffers pass
                // with their own timestamps.
                mapping->haveFormat = caps && gst_audio_info_from_caps(&mapping->info, caps);
                if (mapping->haveFormat && GST_AUDIO_INFO_RATE(&mapping->info) > 0)
                    gst_audio_stream_align_set_rate(mapping->align,
                                                    GST_AUDIO_INFO_RATE(&mapping->info));
                gst_audio_stream_align_mark_discont(mapping->align);
                break;
            }
            default:
                break;
        }
        return GST_PAD_PROBE_OK;
    }
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const int rate = GST_AUDIO_INFO_RATE(&mapping->info);
    const int frameBytes = GST_AUDIO_INFO_BPF(&mapping->info);
    if (!buffer || !mapping->haveFormat || rate <= 0 || GST_AUDIO_INFO_CHANNELS(&mapping->info) <= 0
        || frameBytes <= 0)
        return GST_PAD_PROBE_OK;
    const gsize size = gst_buffer_get_size(buffer);
    const guint64 frames = size / gsize(frameBytes);
    // The aligner takes the frame count as a 32-bit number, so counts that would be cut off are
    // passed through unchanged.
    if (frames == 0 || frames >= (guint64(1) << 32))
        return GST_PAD_PROBE_OK;

    GstElement* parent = GST_ELEMENT(gst_pad_get_parent(pad));
    if (!parent)
        return GST_PAD_PROBE_DROP;
    GstClock* clock = gst_element_get_clock(parent);
    const GstClockTime base = gst_element_get_base_time(parent);
    gst_object_unref(parent);
    // Without a clock and base time no running time exists, so the buffer is dropped rather than
    // sent on with a timestamp from another clock.
    if (!clock || !GST_CLOCK_TIME_IS_VALID(base)) {
        if (clock)
            gst_object_unref(clock);
        return GST_PAD_PROBE_DROP;
    }
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    // The buffer arrives when its last sample has been captured, so its start lies one duration
    // back: 480 frames at 48000 Hz last 10 ms, and a running time of 5.010 s gives a start of
    // 5.000 s. Both subtractions stop at 0 because the times are unsigned.
    const GstClockTime running = now > base ? now - base : 0;
    const GstClockTime duration = gst_util_uint64_scale(frames, GST_SECOND, guint64(rate));
    const GstClockTime start = running > duration ? running - duration : 0;
    GstClockTime timestamp = 0;
    GstClockTime alignedDuration = 0;
    guint64 sampleOffset = 0;
    const bool resynced = gst_audio_stream_align_process(
        mapping->align, GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT), start,
        guint(frames), &timestamp, &alignedDuration, &sampleOffset);
    // This may return a copy and gives up the old reference, so the result has to be stored back
    // in the probe info below.
    buffer = gst_buffer_make_writable(buffer);
    GST_BUFFER_PTS(buffer) = timestamp;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = alignedDuration;
    if (resynced)
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    else
        GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_DISCONT);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    return GST_PAD_PROBE_OK;
}

bool registerOnce(const char* factory, GType type) {
    GstElementFactory* existing = gst_element_factory_find(factory);
    if (existing) {
        gst_object_unref(existing);
        return true;
    }
    // Rank NONE keeps automatic element selection from picking these sources; they are used only
    // by name.
    return gst_element_register(nullptr, factory, GST_RANK_NONE, type);
}

}  // namespace

bool installAudioClockMapping(GstElement* element) {
    GstPad* pad = element ? gst_element_get_static_pad(element, "src") : nullptr;
    if (!pad)
        return false;
    // The probe owns the mapping and frees it through the callback when it is removed. Each call
    // adds another probe, so call this once per element.
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
        &mapToPipelineClock, new ClockMapping, &freeClockMapping);
    gst_object_unref(pad);
    return true;
}

void postCaptureError(GstElement* element, const QString& text) {
    // The message takes ownership of the text and frees it with g_free, hence the g_strdup.
    gst_element_message_full(element, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR,
                             GST_RESOURCE_ERROR_OPEN_READ, g_strdup(text.toUtf8().constData()),
                             nullptr, __FILE__, GST_FUNCTION, __LINE__);
}

bool registerCaptureSources() {
    static std::mutex mutex;
    // Looking up a factory and registering it are two steps; the lock keeps two threads from both
    // finding the name absent.
    std::lock_guard<std::mutex> lock(mutex);
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    if (!registerOnce(kCameraSourceFactory, camera_video_source_get_type()))
        return false;
    return registerOnce(kAudioInputSourceFactory, audio_input_source_get_type());
}

}  // namespace tavrin
