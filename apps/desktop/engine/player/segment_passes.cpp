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
        } else {
            end->ended.store(true);
        }
    } else if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT && end->segmentDue.exchange(false)) {
        end->segmentLoops.store(end->loopsHeard.load());
    }
    return GST_PAD_PROBE_OK;
}

// The last frame of each pass, on the video sink's streaming thread only: how far it reaches
// past the end of its pass's stretch moves the passes after it by as much, through the pad's
// running-time offset. A flush or another stream starts over from no offset.
struct FrameHold {
    std::shared_ptr<PassEnd> end;
    GstClockTime lastFrameEnd = GST_CLOCK_TIME_NONE;
    // One frame at the stream's frame rate (the buffers are cut to the stretch already).
    GstClockTime frameDuration = GST_CLOCK_TIME_NONE;
    GstSegment segment;
    gint64 offset = 0;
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

GstPadProbeReturn holdLastFrame(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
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
            hold->offset = 0;
            hold->lastFrameEnd = GST_CLOCK_TIME_NONE;
            gst_pad_set_offset(pad, 0);
            break;
        case GST_EVENT_SEGMENT:
            gst_event_copy_segment(event, &hold->segment);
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
            if (segment.format == GST_FORMAT_TIME && segment.rate > 0.0
                && GST_CLOCK_TIME_IS_VALID(segment.stop)
                && GST_CLOCK_TIME_IS_VALID(hold->lastFrameEnd) && hold->lastFrameEnd > segment.stop
                && hold->lastFrameEnd - segment.stop < kLongestHold) {
                hold->offset += gint64(hold->lastFrameEnd - segment.stop);
                gst_pad_set_offset(pad, hold->offset);
            }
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
    }
    return true;
}

}  // namespace tavrin::player
