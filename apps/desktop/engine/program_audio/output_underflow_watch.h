#pragma once

// Sound the program output ran out of.
//
// The output's sink holds at most its buffer's worth of sound ("buffer-time") and plays it in
// real time; upstream fills it again as fast as it can, one buffer at a time. When the next
// buffer reaches the sink later than the sound it held lasts, the device has played silence for
// the difference: a hole the audience heard. The watch keeps that account at each buffer (time
// since the sink took the last one against the sound held, never more than the buffer; a sink
// that had to wait for room was full) and counts each hole with its length. As the sink can hold
// less than its buffer, a hole's length is what the sink surely ran short, at least. While the
// sound server starts the stream (up to a few seconds after the sink starts playing) nothing is
// counted.
//
// The sound server also tells a stream when it ran dry (a PulseAudio sink reports each such
// underflow): that covers the holes the account above cannot see, such as a sink held up after it
// took a buffer, or the server reading sooner than our process wrote. Such a hole lasts from the
// server's report to the next buffer the sink takes; when the account also found one there, the
// longer of the two is the hole. A report that comes while the sink holds a buffer tells that the
// server ran dry during that wait: what the sink held when the buffer came lasted into it, and
// the rest of the wait is the hole. That is how a hole shows when the thread which sends the
// server its sound stands still: the sink's room comes back only as that thread runs again, and
// the server's report with it, late. A report that comes within
// the sink's buffer after a hole ended is the same hole running on (the server reports a stream
// that ran dry again at once, and may report late), so it lengthens that hole while it is not
// logged yet.
//
// Holes are logged under "PROGRAM_AUDIO_UNDERFLOW", at most one line a second: the first hole
// after a quiet second at once (one the server reported once the sink's buffer has passed without
// more of it), the ones that follow within the second gathered into the next line.

#include <gst/gst.h>

#include <optional>

namespace tavrin {

class OutputUnderflows {
public:
    // What one line tells: the holes since the last line, their total and the longest.
    struct Line {
        int count = 0;
        double totalMs = 0.0;
        double longestMs = 0.0;
    };

    // `capacity`: the most sound the sink holds; `startup`: how long after the first buffer
    // nothing is counted.
    OutputUnderflows(GstClockTime capacity, GstClockTime startup)
        : capacity_(capacity), startup_(startup) {}

    // A buffer of `duration` reached the sink at `arrived` and the sink took it at `taken`
    // (monotonic times; later when the sink was full); `serverRanDry`: the first time the sound
    // server reported the stream ran dry since the last buffer came, if it did;
    // `serverRanDryWhileTaken`: the first report that came while the sink held this buffer, if
    // one did. Returns the line to log now, if one is due.
    std::optional<Line> observe(GstClockTime arrived, GstClockTime taken, GstClockTime duration,
                                GstClockTime serverRanDry = GST_CLOCK_TIME_NONE,
                                GstClockTime serverRanDryWhileTaken = GST_CLOCK_TIME_NONE);

    // The sink stopped playing: the account starts again with the next buffer.
    void restart() {
        last_ = GST_CLOCK_TIME_NONE;
        lastHoleEnd_ = GST_CLOCK_TIME_NONE;
    }

private:
    void count(double holeMs);
    // The last hole, still to be logged, runs on by `holeMs`.
    void lengthenLastHole(double holeMs);
    // Counts a hole that ends at `end`, or lengthens the one that ended where it begins.
    void countFrom(GstClockTime begin, GstClockTime end, double holeMs);

    GstClockTime capacity_;
    GstClockTime startup_;
    GstClockTime started_ = GST_CLOCK_TIME_NONE;
    GstClockTime last_ = GST_CLOCK_TIME_NONE;
    GstClockTime held_ = 0;
    Line pending_;
    // The last hole counted: where it ended, its length, whether the server reported it, and
    // whether it is still in pending_.
    GstClockTime lastHoleEnd_ = GST_CLOCK_TIME_NONE;
    double lastHoleMs_ = 0.0;
    bool lastHoleReported_ = false;
    bool lastHolePending_ = false;
    GstClockTime lastLine_ = GST_CLOCK_TIME_NONE;
};

// Watches the audio sink `sink` (a GstBaseSink with "buffer-time", in µs) as above, for as
// long as the sink lives. The server's reports come from a PulseAudio sink, which gives them
// only as its "Got underflow" warning: its debug category is raised to warnings when it is lower.
void watchOutputUnderflows(GstElement* sink);

}  // namespace tavrin
