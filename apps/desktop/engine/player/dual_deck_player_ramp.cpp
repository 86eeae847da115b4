#include "player/dual_deck_player_ramp.h"

#include <utility>

namespace tavrin::player {

bool rampVolume(GstElement* volume, double target, GstClockTime duration, RampFinished finished,
                GstClockTime startClockTime) {
    VolumeFade fade;
    fade.to = target;
    fade.duration = duration;
    fade.startClockTime = startClockTime;
    return fadeVolume(volume, fade, std::move(finished));
}

bool fadeVolume(GstElement* volume, const VolumeFade& fade, RampFinished finished) {
    if (!volume)
        return false;
    tavrin::gain::Fade change;
    change.from = fade.from;
    change.to = fade.to;
    change.startNs =
        GST_CLOCK_TIME_IS_VALID(fade.startClockTime) ? int64_t(fade.startClockTime) : -1;
    change.durationNs = GST_CLOCK_TIME_IS_VALID(fade.duration) ? int64_t(fade.duration) : 0;
    change.curve = fade.curve;
    change.waitForAudio = fade.waitForAudio;
    return tavrin::gain::fade(volume, change, std::move(finished));
}

GstClockTime earliestRampClockTime(GstElement* volume) {
    const int64_t earliest = tavrin::gain::earliestChangeNs(volume);
    return earliest >= 0 ? GstClockTime(earliest) : GST_CLOCK_TIME_NONE;
}

void holdVolume(GstElement* volume) {
    tavrin::gain::hold(volume);
}

double volumeReached(GstElement* volume) {
    return tavrin::gain::levelReached(volume);
}

double volumeTarget(GstElement* volume) {
    return tavrin::gain::target(volume);
}

bool rampFinished(GstElement* volume) {
    return tavrin::gain::fadeFinished(volume);
}

bool rampHasAudio(GstElement* volume) {
    return tavrin::gain::fadeHasAudio(volume);
}

void setVolumeNow(GstElement* volume, double target) {
    tavrin::gain::setLevel(volume, target);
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
