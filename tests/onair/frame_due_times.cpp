/*
 * Finds the clock times at which a sink's frames are due by joining two facts gathered apart: the
 * running times a pad probe notes as buffers pass, and the base time read while the sink plays.
 * follow() has to be called again and again, so that appsinks which appear later are probed too.
 * Each record's mutex guards its frames and base against the streaming thread; the map of sinks
 * has no lock, so follow() and the queries belong on one thread.
 */
#include "frame_due_times.h"

namespace tavrin::test::onair {

FrameDueTimes::~FrameDueTimes() {
    for (auto& [sink, record] : sinks_) {
        // The record takes its probe with it while the reference below still keeps the sink alive.
        record.reset();
        gst_object_unref(sink);
    }
}

void FrameDueTimes::follow() {
    for (const DeckSourceSession& deck : impl_.decks) {
        GstElement* sink = deck.videoAppSink;
        if (!sink)
            continue;
        auto found = sinks_.find(sink);
        if (found == sinks_.end()) {
            // The record stays at one heap address, so the raw pointer in the probe's callback
            // still holds after the unique_ptr moves into the map.
            auto record = std::make_unique<Record>();
            record->probe.emplace(
                sink, "sink",
                GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM
                                | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                [noted = record.get()](GstPad* pad, GstPadProbeInfo* info) {
                    return noteFrame(pad, info, noted);
                });
            // The reference keeps the sink's address from being reused by another element while it
            // serves as a key.
            found = sinks_.emplace(GST_ELEMENT(gst_object_ref(sink)), std::move(record)).first;
        }
        if (GST_STATE(sink) == GST_STATE_PLAYING) {
            std::lock_guard lock(found->second->mutex);
            found->second->base = gst_element_get_base_time(sink);
        }
    }
}

std::optional<GstClockTime> FrameDueTimes::edge(GstElement* sink, bool first) const {
    const auto found = sinks_.find(sink);
    if (found == sinks_.end())
        return std::nullopt;
    std::lock_guard lock(found->second->mutex);
    const Record& record = *found->second;
    if (record.frames.empty() || !GST_CLOCK_TIME_IS_VALID(record.base))
        return std::nullopt;
    GstClockTime at = first ? record.frames.front().first : record.frames.front().second;
    for (const auto& [start, end] : record.frames)
        at = first ? std::min(at, start) : std::max(at, end);
    // A base time of 10 s and a running start of 2 s make the frame due at 12 s on the clock.
    return record.base + at;
}

GstPadProbeReturn FrameDueTimes::noteFrame(GstPad* pad, GstPadProbeInfo* info, Record* record) {
    if (info->type & GST_PAD_PROBE_TYPE_EVENT_FLUSH) {
        // Frames noted before the flush belong to the old position and would spoil both edges
        // after a seek.
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP) {
            std::lock_guard lock(record->mutex);
            record->frames.clear();
        }
        return GST_PAD_PROBE_OK;
    }
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    // The probe also sees events, for which the pointer is no buffer, so the type is tested before
    // anything reads through it.
    if (!(info->type & GST_PAD_PROBE_TYPE_BUFFER) || !buffer || !GST_BUFFER_PTS_IS_VALID(buffer))
        return GST_PAD_PROBE_OK;
    GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (!event)
        return GST_PAD_PROBE_OK;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    // Without a duration the frame counts as ending where it starts.
    const GstClockTime end =
        pts + (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0);
    const GstClockTime runningStart = gst_segment_to_running_time(segment, GST_FORMAT_TIME, pts);
    const GstClockTime runningEnd = gst_segment_to_running_time(segment, GST_FORMAT_TIME, end);
    // The parsed segment belongs to the event, so the event is let go after both conversions.
    gst_event_unref(event);
    // A time outside the segment has no running time, and such a frame is left out.
    if (GST_CLOCK_TIME_IS_VALID(runningStart) && GST_CLOCK_TIME_IS_VALID(runningEnd)) {
        std::lock_guard lock(record->mutex);
        record->frames.emplace_back(runningStart, runningEnd);
        // A deck that plays on after a seek has a new base time, maybe while the test's poll
        // does not look.
        GstElement* sink = GST_PAD_PARENT(pad);
        if (sink && GST_STATE(sink) == GST_STATE_PLAYING)
            record->base = gst_element_get_base_time(sink);
    }
    return GST_PAD_PROBE_OK;
}

}  // namespace tavrin::test::onair
