#include "player/segment_passes.h"

#include "decks/async_file_preparation.h"

namespace tavrin::player {
namespace {

void seekNextPass(GstElement* pipeline, gpointer data) {
    const auto& end = *static_cast<std::shared_ptr<PassEnd>*>(data);
    const qint64 in = end->inMs.load();
    const qint64 out = end->outMs.load();
    // Not flushing: the next pass follows what is still queued of the last one.
    gst_element_seek(pipeline, 1.0, GST_FORMAT_TIME,
                     GstSeekFlags(GST_SEEK_FLAG_SEGMENT | GST_SEEK_FLAG_ACCURATE),
                     GST_SEEK_TYPE_SET, in * GST_MSECOND,
                     out >= 0 ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE,
                     out >= 0 ? GstClockTime(outPointStopNs(out)) : GST_CLOCK_TIME_NONE);
}

// The IN frame alone, after the last pass and without flushing it: the stream ends on it.
void seekInFrame(GstElement* pipeline, gpointer data) {
    const auto& end = *static_cast<std::shared_ptr<PassEnd>*>(data);
    const qint64 in = end->inMs.load();
    gst_element_seek(pipeline, 1.0, GST_FORMAT_TIME,
                     GstSeekFlags(GST_SEEK_FLAG_SEGMENT | GST_SEEK_FLAG_ACCURATE),
                     GST_SEEK_TYPE_SET, in * GST_MSECOND, GST_SEEK_TYPE_SET,
                     GstClockTime(outPointStopNs(in)));
}

void deletePassEnd(gpointer data) {
    delete static_cast<std::shared_ptr<PassEnd>*>(data);
}

GstPadProbeReturn notePassEnd(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event)
        return GST_PAD_PROBE_OK;
    auto& end = *static_cast<std::shared_ptr<PassEnd>*>(data);
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT_DONE) {
        const qint64 heard = end->loopsHeard.load();
        if (heard < end->loopsAsked.load()) {
            end->segmentDue.store(true);
            end->loopsHeard.store(heard + 1);
        } else if (!end->stopAsked.load() || end->stopHeard.exchange(true)) {
            // The item's end: the last pass's, or that of the IN frame that followed it.
            end->ended.store(true);
        }
    } else if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT && end->segmentDue.exchange(false)) {
        end->segmentLoops.store(end->loopsHeard.load());
    }
    return GST_PAD_PROBE_OK;
}

// The last frame of each pass, on the video sink's streaming thread only: how far it reaches
// past where the next pass begins moves the passes after it by as much, in the running time of
// their segments. Where the next pass begins is read from its own segment, since a demuxer may
// base it on its stretch's end or on its last frame's start. A flush or another stream starts
// over from no shift.
struct FrameHold {
    std::shared_ptr<PassEnd> end;
    GstClockTime lastFrameEnd = GST_CLOCK_TIME_NONE;
    // One frame at the stream's frame rate (the buffers are cut to the stretch already).
    GstClockTime frameDuration = GST_CLOCK_TIME_NONE;
    // The segment as the demuxer sent it, before the shift.
    GstSegment segment;
    // The running time at which the last frame of the pass just ended ends, in the demuxer's
    // terms, while the pass after it has not begun; negative otherwise.
    gint64 heldFrameEnd = -1;
    // The passes' shift so far.
    guint64 shift = 0;
};

// Beyond this a frame's reach past its pass is not a frame's length, and nothing is held.
constexpr GstClockTime kLongestHold = GST_SECOND;

// Where the pass playing ends on the output, from a frame of it at `pts`: the frames follow one
// another a frame apart, so the last one that begins inside the stretch ends on the same grid.
void notePassLength(FrameHold& hold, GstClockTime pts) {
    const GstSegment& segment = hold.segment;
    const GstClockTime frame = hold.frameDuration;
    if (segment.format != GST_FORMAT_TIME || segment.rate != 1.0
        || !GST_CLOCK_TIME_IS_VALID(segment.stop) || !GST_CLOCK_TIME_IS_VALID(frame) || frame == 0
        || pts >= segment.stop || segment.stop <= segment.start)
        return;
    const GstClockTime lastEnd = pts + (segment.stop - pts + frame - 1) / frame * frame;
    const GstClockTime overhang = lastEnd - segment.stop;
    if (overhang >= kLongestHold)
        return;
    hold.end->lastFrameOverhangNs.store(qint64(overhang));
    hold.end->outputPassNs.store(qint64(lastEnd - segment.start));
}

// A pass's segment, shifted by the passes' holds: a pass that follows a held last frame begins
// where that frame ends.
void shiftPass(FrameHold& hold, GstPadProbeInfo* info) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    gst_event_copy_segment(event, &hold.segment);
    const GstSegment& segment = hold.segment;
    if (hold.heldFrameEnd >= 0 && segment.format == GST_FORMAT_TIME && segment.rate > 0.0) {
        const gint64 begins =
            gint64(gst_segment_to_running_time(&segment, GST_FORMAT_TIME, segment.start));
        if (begins >= 0 && hold.heldFrameEnd > begins
            && GstClockTime(hold.heldFrameEnd - begins) < kLongestHold)
            hold.shift += GstClockTime(hold.heldFrameEnd - begins);
    }
    hold.heldFrameEnd = -1;
    if (hold.shift == 0)
        return;
    GstSegment shifted = segment;
    shifted.base += hold.shift;
    GstEvent* replaced = gst_event_new_segment(&shifted);
    gst_event_set_seqnum(replaced, gst_event_get_seqnum(event));
    gst_event_unref(event);
    GST_PAD_PROBE_INFO_DATA(info) = replaced;
}

GstPadProbeReturn holdLastFrame(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* hold = static_cast<FrameHold*>(data);
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        buffer && (info->type & GST_PAD_PROBE_TYPE_BUFFER)) {
        hold->lastFrameEnd =
            GST_BUFFER_PTS_IS_VALID(buffer) && GST_CLOCK_TIME_IS_VALID(hold->frameDuration)
                ? GST_BUFFER_PTS(buffer) + hold->frameDuration
                : GST_CLOCK_TIME_NONE;
        if (GST_BUFFER_PTS_IS_VALID(buffer))
            notePassLength(*hold, GST_BUFFER_PTS(buffer));
        return GST_PAD_PROBE_OK;
    }
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event)
        return GST_PAD_PROBE_OK;
    switch (GST_EVENT_TYPE(event)) {
        case GST_EVENT_FLUSH_STOP:
        case GST_EVENT_STREAM_START:
            hold->shift = 0;
            hold->heldFrameEnd = -1;
            hold->lastFrameEnd = GST_CLOCK_TIME_NONE;
            break;
        case GST_EVENT_SEGMENT:
            shiftPass(*hold, info);
            break;
        case GST_EVENT_CAPS: {
            GstCaps* caps = nullptr;
            gst_event_parse_caps(event, &caps);
            const GstStructure* video = caps ? gst_caps_get_structure(caps, 0) : nullptr;
            gint numerator = 0;
            gint denominator = 0;
            hold->frameDuration =
                video && gst_structure_get_fraction(video, "framerate", &numerator, &denominator)
                        && numerator > 0 && denominator > 0
                    ? gst_util_uint64_scale_int(GST_SECOND, denominator, numerator)
                    : GST_CLOCK_TIME_NONE;
            break;
        }
        case GST_EVENT_SEGMENT_DONE: {
            const GstSegment& segment = hold->segment;
            guint64 frameEnd = 0;
            hold->heldFrameEnd =
                segment.format == GST_FORMAT_TIME && segment.rate > 0.0
                        && GST_CLOCK_TIME_IS_VALID(segment.stop)
                        && GST_CLOCK_TIME_IS_VALID(hold->lastFrameEnd)
                        && hold->lastFrameEnd > segment.stop
                        && hold->lastFrameEnd - segment.stop < kLongestHold
                        && gst_segment_to_running_time_full(&segment, GST_FORMAT_TIME,
                                                            hold->lastFrameEnd, &frameEnd)
                               > 0
                    ? gint64(frameEnd)
                    : -1;
            hold->lastFrameEnd = GST_CLOCK_TIME_NONE;
            break;
        }
        default:
            break;
    }
    return GST_PAD_PROBE_OK;
}

void deleteFrameHold(gpointer data) {
    delete static_cast<FrameHold*>(data);
}

}  // namespace

void watchPassEnds(GstPad* sinkPad, const std::shared_ptr<PassEnd>& end, bool holdLast) {
    gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, notePassEnd,
                      new std::shared_ptr<PassEnd>(end), deletePassEnd);
    if (holdLast) {
        auto* hold = new FrameHold;
        hold->end = end;
        gst_segment_init(&hold->segment, GST_FORMAT_UNDEFINED);
        gst_pad_add_probe(
            sinkPad,
            GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM
                            | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
            holdLastFrame, hold, deleteFrameHold);
    }
}

bool handlePassEnd(GstElement* pipeline, const std::shared_ptr<PassEnd>& end, GstMessage* message) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_SEGMENT_DONE)
        return false;
    // Loops asked for but not yet heard are passes ahead that already go on, and count.
    if (end->loopsAsked.load() < end->loopsAllowed.load()) {
        end->loopsAsked.fetch_add(1);
        gst_element_call_async(pipeline, seekNextPass, new std::shared_ptr<PassEnd>(end),
                               deletePassEnd);
    } else if (end->stopsAtIn.load() && !end->stopAsked.exchange(true)) {
        gst_element_call_async(pipeline, seekInFrame, new std::shared_ptr<PassEnd>(end),
                               deletePassEnd);
    }
    return true;
}

}  // namespace tavrin::player
