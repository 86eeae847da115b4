#include "program_audio/output_underflow_watch.h"

#include <gst/base/gstbasesink.h>

#include <QDebug>

#include <algorithm>

GST_DEBUG_CATEGORY_STATIC(underflowDebug);
#define GST_CAT_DEFAULT underflowDebug

namespace tavrin {
namespace {

constexpr GstClockTime kLineInterval = GST_SECOND;

double toMs(GstClockTime time) {
    return double(time) / double(GST_MSECOND);
}

void deleteUnderflows(gpointer data) {
    delete static_cast<OutputUnderflows*>(data);
}

GstPadProbeReturn observeBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer))
        return GST_PAD_PROBE_OK;
    GstElement* sink = GST_ELEMENT(gst_pad_get_parent(pad));
    if (!sink)
        return GST_PAD_PROBE_OK;
    GstClock* clock = gst_element_get_clock(sink);
    GstEvent* segmentEvent = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    const GstSegment* segment = nullptr;
    if (segmentEvent)
        gst_event_parse_segment(segmentEvent, &segment);
    GstState state = GST_STATE(sink);
    if (clock && segment && segment->format == GST_FORMAT_TIME && state == GST_STATE_PLAYING
        && GST_IS_BASE_SINK(sink)) {
        const GstClockTime running =
            gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
        const GstClockTime base = gst_element_get_base_time(sink);
        const GstClockTime latency = gst_base_sink_get_latency(GST_BASE_SINK(sink));
        if (GST_CLOCK_TIME_IS_VALID(running) && GST_CLOCK_TIME_IS_VALID(base)
            && GST_CLOCK_TIME_IS_VALID(latency)) {
            const GstClockTime now = gst_clock_get_time(clock);
            const GstClockTimeDiff lateness = GST_CLOCK_DIFF(base + running + latency, now);
            GST_LOG_OBJECT(sink, "buffer %" GST_TIME_FORMAT " lead %.2f ms",
                           GST_TIME_ARGS(GST_BUFFER_PTS(buffer)), -double(lateness) / 1e6);
            auto* underflows = static_cast<OutputUnderflows*>(data);
            if (const auto line = underflows->observe(now, lateness, GST_BUFFER_DURATION(buffer))) {
                qWarning().noquote()
                    << QStringLiteral(
                           "PROGRAM_AUDIO_UNDERFLOW %1 hole(s), %2 ms in all, longest "
                           "%3 ms: the output's sound came after it was due")
                           .arg(line->count)
                           .arg(line->totalMs, 0, 'f', 1)
                           .arg(line->longestMs, 0, 'f', 1);
            }
        }
    }
    if (segmentEvent)
        gst_event_unref(segmentEvent);
    if (clock)
        gst_object_unref(clock);
    gst_object_unref(sink);
    return GST_PAD_PROBE_OK;
}

}  // namespace

std::optional<OutputUnderflows::Line> OutputUnderflows::observe(GstClockTime now,
                                                                GstClockTimeDiff lateness,
                                                                GstClockTime duration) {
    if (lateness > 0) {
        GstClockTime lost = GstClockTime(lateness);
        if (GST_CLOCK_TIME_IS_VALID(duration))
            lost = std::min(lost, duration);
        // Buffers late one after the other lose one stretch of sound: one hole, counted once
        // the sound is back in time.
        if (!inHole_)
            holeMs_ = 0.0;
        inHole_ = true;
        holeMs_ += toMs(lost);
    } else if (inHole_) {
        inHole_ = false;
        ++pending_.count;
        ++totalCount_;
        pending_.totalMs += holeMs_;
        pending_.longestMs = std::max(pending_.longestMs, holeMs_);
    }
    if (pending_.count == 0)
        return std::nullopt;
    if (GST_CLOCK_TIME_IS_VALID(lastLine_) && now < lastLine_ + kLineInterval)
        return std::nullopt;
    lastLine_ = now;
    const Line line = pending_;
    pending_ = Line{};
    return line;
}

void watchOutputUnderflows(GstElement* sink) {
    static const bool registered = [] {
        GST_DEBUG_CATEGORY_INIT(underflowDebug, "tavrinunderflow", 0,
                                "the program output's late sound");
        return true;
    }();
    (void)registered;
    if (!GST_IS_BASE_SINK(sink))
        return;
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    if (!pad)
        return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, observeBuffer, new OutputUnderflows,
                      deleteUnderflows);
    gst_object_unref(pad);
}

}  // namespace tavrin
