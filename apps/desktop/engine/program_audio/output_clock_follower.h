#pragma once

// How the program output's sound device follows the media clock.
//
// The program pipeline runs on the media clock that every deck shares; the sound device plays on
// its own. The audio sink compares the two at each buffer. When it starts, the device's clock
// stands still until the sound server starts the stream (60 ms to a second later), so the two
// start apart by that much; after that they run together, within a fraction of a millisecond on
// the same machine and drifting by up to a few milliseconds a minute on a sound card of its own.
//
// Left to itself, the sink moves its playout pointer whenever the difference averaged over a third
// of a second passes half its drift tolerance (20 ms), by that average. It takes the start-up
// offset in two or three such moves spread over the first second or two; each move either jumps at
// once or is hidden by the sink's alignment until that gives up a second later; and a late timing
// report on a loaded machine can push the average over again. Each jump is heard as a step or a
// hole, and a take in those first seconds lands on one.
//
// The follower takes the start-up offset in one move, written at once, as soon as the device's
// clock runs steadily, and after that moves the pointer only for real drift: when the difference
// averaged over two seconds passes the tolerance, by the difference of the last few hundred
// milliseconds, so that one move catches up with a device that lost time for good.

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tavrin {

class OutputClockFollower {
public:
    struct Timing {
        // The device's clock runs steadily once the difference has stayed within `steadiness`
        // for `steadyFor`.
        std::chrono::nanoseconds steadiness = std::chrono::milliseconds(5);
        std::chrono::nanoseconds steadyFor = std::chrono::milliseconds(200);
        // A device that is still not steady this long after the start is taken as it is.
        std::chrono::nanoseconds settleAtMost = std::chrono::seconds(3);
        // Time constant of the averaged difference that decides whether to move.
        std::chrono::nanoseconds average = std::chrono::seconds(2);
        // Time constant of the one that says how far.
        std::chrono::nanoseconds recent = std::chrono::milliseconds(300);
        // How far the average may go before the pointer moves.
        std::chrono::nanoseconds tolerance = std::chrono::milliseconds(20);
    };

    OutputClockFollower() = default;
    explicit OutputClockFollower(Timing timing) : timing_(timing) {}

    // After new caps, a flush, a start or a device failure: the device starts again.
    void reset();

    // One observation: the media clock's time and the device's, both since the sink's
    // calibration. Returns how far to move the playout pointer: positive when the device's clock
    // is ahead of the media clock, zero to leave it.
    std::int64_t observe(GstClockTime mediaTime, GstClockTime deviceTime);

    // Whether the start-up offset has been taken. Safe to ask from any thread.
    bool settled() const { return settled_.load(std::memory_order_acquire); }

private:
    Timing timing_;
    GstClockTime start_ = GST_CLOCK_TIME_NONE;
    GstClockTime last_ = GST_CLOCK_TIME_NONE;
    std::atomic<bool> settled_{false};
    // Start-up: where the difference has been steady since, and its sum over that time.
    GstClockTime steadySince_ = GST_CLOCK_TIME_NONE;
    std::int64_t steadySkew_ = 0;
    double steadySum_ = 0.0;
    int steadyCount_ = 0;
    // Once settled.
    double average_ = 0.0;
    double recent_ = 0.0;
};

// Makes an audio sink of the program pipeline follow the media clock as above; its
// drift-tolerance property gives the tolerance (half of it, as the sink itself uses). Elements
// that are not audio sinks are left as they are. Returns the follower, which the sink owns and
// which lives as long as the sink, or null when none was installed.
const OutputClockFollower* followMediaClock(GstElement* sink);
const OutputClockFollower* followMediaClock(GstElement* sink, OutputClockFollower::Timing timing);

}  // namespace tavrin
