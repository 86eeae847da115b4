/*
 * Turns buffers passing a pad into host-timed audio for the feed. Installation creates one state
 * object per probe; the probe's events keep its segment current and flush the feed, and its
 * buffers use that segment to work out when they will be heard. The state belongs to the probe and
 * is freed with it.
 */
#include "edit/edit_pfl_tap.h"

namespace tavrin::edit {

namespace {

// The feed is shared, which keeps it alive as long as the probe; the pipeline is borrowed and must
// outlive the probe.
struct PflTapState {
    std::shared_ptr<EditPflFeed> feed;
    GstElement* pipeline = nullptr;
    GstSegment segment;
};

void handleEvent(PflTapState* state, GstEvent* event) {
    switch (GST_EVENT_TYPE(event)) {
        case GST_EVENT_FLUSH_START:
        case GST_EVENT_EOS:
            state->feed->flush();
            break;
        case GST_EVENT_SEGMENT: {
            const GstSegment* segment = nullptr;
            gst_event_parse_segment(event, &segment);
            // Only a time segment can convert the buffer timestamps used below; one in another
            // format leaves the last usable segment in place, but the feed is flushed all the
            // same.
            if (segment && segment->format == GST_FORMAT_TIME)
                gst_segment_copy_into(segment, &state->segment);
            state->feed->flush();
            break;
        }
        default:
            break;
    }
}

// Streaming thread: no locks, no allocation, no logging.
void copyBuffer(PflTapState* state, GstBuffer* buffer) {
    pfl::SharedAudio* block = state->feed->audio();
    // Nothing is copied during scans or other playback at a rate other than 1.0.
    if (!block || block->enabled.load(std::memory_order_acquire) == 0
        || block->playing.load(std::memory_order_acquire) == 0 || state->segment.rate != 1.0)
        return;
    if (!GST_BUFFER_PTS_IS_VALID(buffer))
        return;
    const guint64 runningTime =
        gst_segment_to_running_time(&state->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    if (runningTime == GST_CLOCK_TIME_NONE)
        return;
    GstClock* clock = gst_element_get_clock(state->pipeline);
    if (!clock)
        return;
    const GstClockTime clockNow = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(state->pipeline);
    // Read right beside the pipeline clock, since the two readings together map one clock onto the
    // other.
    const std::int64_t hostNow = EditPflFeed::nowNs();
    if (base == GST_CLOCK_TIME_NONE || clockNow == GST_CLOCK_TIME_NONE)
        return;
    // The channel's rule: the generation is read before the samples are taken.
    const std::uint32_t generation = state->feed->generation();
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return;
    // Base plus running time is the moment on the pipeline clock when the buffer is due. Due at
    // 105.0 s with the clock at 104.8 s, it gets hostNow plus 0.2 s.
    const std::int64_t hostTime =
        std::int64_t(runningTime) + std::int64_t(base) - std::int64_t(clockNow) + hostNow;
    state->feed->writeBuffer(state, map.data, map.size, generation, hostTime);
    gst_buffer_unmap(buffer, &map);
}

GstPadProbeReturn copyEditPflAudio(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* state = static_cast<PflTapState*>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info))
            copyBuffer(state, buffer);
    } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_BOTH) {
        if (GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info))
            handleEvent(state, event);
    }
    return GST_PAD_PROBE_OK;
}

// Releases the claim before deleting the state, whose address is the producer token.
void destroyState(gpointer data) {
    auto* state = static_cast<PflTapState*>(data);
    state->feed->releaseProducer(state);
    delete state;
}

}  // namespace

PflTap installEditPflTap(GstPad* pad, std::shared_ptr<EditPflFeed> feed, GstElement* pipeline) {
    PflTap tap;
    if (!pad || !feed || !feed->available())
        return tap;
    auto* state = new PflTapState;
    state->feed = std::move(feed);
    state->pipeline = pipeline;
    gst_segment_init(&state->segment, GST_FORMAT_TIME);
    const auto mask =
        GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM
                        | GST_PAD_PROBE_TYPE_EVENT_FLUSH);
    // From here the probe owns the state, and destroyState() frees it.
    tap.probe = gst_pad_add_probe(pad, mask, copyEditPflAudio, state, destroyState);
    if (tap.probe == 0)
        return tap;  // the destroy notification has already freed the state
    tap.token = state;
    return tap;
}

}  // namespace tavrin::edit
