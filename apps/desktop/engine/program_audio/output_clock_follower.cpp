#include "program_audio/output_clock_follower.h"

#include <gst/audio/gstaudiobasesink.h>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace tavrin {
namespace {

GST_DEBUG_CATEGORY_STATIC(outputClockCategory);

void ensureCategory() {
    static const bool once = [] {
        GST_DEBUG_CATEGORY_INIT(outputClockCategory, "tavrinoutputclock", 0,
                                "Program output device following the media clock");
        return true;
    }();
    (void)once;
}

void followerCallback(GstAudioBaseSink* sink, GstClockTime mediaTime, GstClockTime deviceTime,
                      GstClockTimeDiff* requestedSkew, GstAudioBaseSinkDiscontReason reason,
                      gpointer data) {
    auto* follower = static_cast<OutputClockFollower*>(data);
    if (reason != GST_AUDIO_BASE_SINK_DISCONT_REASON_NO_DISCONT || !requestedSkew) {
        // A resync for timestamps that jumped is the data's doing; the clocks run on as they did.
        if (reason != GST_AUDIO_BASE_SINK_DISCONT_REASON_ALIGNMENT) {
            follower->reset();
        }
        return;
    }
    const bool settled = follower->settled();
    const std::int64_t skew = follower->observe(mediaTime, deviceTime);
    if (!settled && follower->settled()) {
        GST_CAT_INFO_OBJECT(outputClockCategory, sink,
                            "device started %" GST_STIME_FORMAT " from the media clock",
                            GST_STIME_ARGS(skew));
        // The sink would keep writing where it left off and hide the move until its alignment
        // gives up a second later, in the middle of whatever plays then. At the start nothing is
        // on air yet: write the next buffer where it belongs now.
        if (skew != 0) {
            sink->next_sample = guint64(-1);
        }
    } else if (skew != 0) {
        GST_CAT_WARNING_OBJECT(outputClockCategory, sink,
                               "device drifted %" GST_STIME_FORMAT
                               " from the media clock; moving the playout pointer",
                               GST_STIME_ARGS(skew));
    }
    *requestedSkew = skew;
}

void deleteFollower(gpointer data) {
    delete static_cast<OutputClockFollower*>(data);
}

}  // namespace

void OutputClockFollower::reset() {
    start_ = GST_CLOCK_TIME_NONE;
    last_ = GST_CLOCK_TIME_NONE;
    settled_.store(false, std::memory_order_release);
    steadySince_ = GST_CLOCK_TIME_NONE;
    steadySkew_ = 0;
    steadySum_ = 0.0;
    steadyCount_ = 0;
    average_ = 0.0;
    recent_ = 0.0;
}

std::int64_t OutputClockFollower::observe(GstClockTime mediaTime, GstClockTime deviceTime) {
    if (!GST_CLOCK_TIME_IS_VALID(mediaTime) || !GST_CLOCK_TIME_IS_VALID(deviceTime)) {
        return 0;
    }
    const std::int64_t skew = GST_CLOCK_DIFF(mediaTime, deviceTime);
    if (!GST_CLOCK_TIME_IS_VALID(start_)) {
        start_ = mediaTime;
    }
    if (!settled()) {
        if (!GST_CLOCK_TIME_IS_VALID(steadySince_)
            || std::abs(skew - steadySkew_) > timing_.steadiness.count()) {
            steadySince_ = mediaTime;
            steadySkew_ = skew;
            steadySum_ = 0.0;
            steadyCount_ = 0;
        }
        steadySum_ += double(skew);
        ++steadyCount_;
        const bool steady = mediaTime >= steadySince_ + GstClockTime(timing_.steadyFor.count());
        const bool late = mediaTime >= start_ + GstClockTime(timing_.settleAtMost.count());
        if (!steady && !late) {
            return 0;
        }
        // The offset the device started at, taken in one move; under a millisecond is not worth
        // a jump.
        std::int64_t move = std::llround(steadySum_ / steadyCount_);
        if (std::abs(move) < 1000000) {
            move = 0;
        }
        average_ = recent_ = double(skew - move);
        last_ = GstClockTime(std::int64_t(mediaTime) + move);
        settled_.store(true, std::memory_order_release);
        return move;
    }
    if (mediaTime > last_) {
        // Averages over time, not over buffers: the buffers' pace does not change their reach.
        const double elapsed = double(mediaTime - last_);
        average_ += (double(skew) - average_)
                    * (1.0 - std::exp(-elapsed / double(timing_.average.count())));
        recent_ +=
            (double(skew) - recent_) * (1.0 - std::exp(-elapsed / double(timing_.recent.count())));
        last_ = mediaTime;
    }
    if (std::fabs(average_) <= double(timing_.tolerance.count())) {
        return 0;
    }
    // Moving the pointer by the recent difference brings the device back in step; the slow
    // average starts again from there, or its lag would read as drift the other way.
    const std::int64_t move = std::llround(recent_);
    recent_ -= double(move);
    average_ = recent_;
    // The sink's media time moves with the pointer.
    last_ = GstClockTime(std::int64_t(last_) + move);
    return move;
}

const OutputClockFollower* followMediaClock(GstElement* sink) {
    if (!sink || !GST_IS_AUDIO_BASE_SINK(sink)) {
        return nullptr;
    }
    OutputClockFollower::Timing timing;
    const gint64 toleranceMicroseconds =
        gst_audio_base_sink_get_drift_tolerance(GST_AUDIO_BASE_SINK(sink));
    if (toleranceMicroseconds > 0) {
        timing.tolerance = std::chrono::microseconds(toleranceMicroseconds / 2);
    }
    return followMediaClock(sink, timing);
}

const OutputClockFollower* followMediaClock(GstElement* sink, OutputClockFollower::Timing timing) {
    if (!sink || !GST_IS_AUDIO_BASE_SINK(sink)) {
        return nullptr;
    }
    ensureCategory();
    auto* audioSink = GST_AUDIO_BASE_SINK(sink);
    auto* follower = new OutputClockFollower(timing);
    gst_audio_base_sink_set_custom_slaving_callback(audioSink, followerCallback, follower,
                                                    deleteFollower);
    gst_audio_base_sink_set_slave_method(audioSink, GST_AUDIO_BASE_SINK_SLAVE_CUSTOM);
    return follower;
}

}  // namespace tavrin
