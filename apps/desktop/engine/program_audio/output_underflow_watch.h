#pragma once

// Sound the program output got too late to play.
//
// The output's sink plays each buffer at its running time plus the pipeline's latency. A buffer
// that reaches the sink after that time has begun to play is partly or wholly in the past: the
// sound server has already played silence there, and the audience heard a hole as long as the
// buffer's lateness (at most the buffer's own length); buffers late one after the other make
// one hole, counted with its length when the sound is back in time. Holes are logged under
// "PROGRAM_AUDIO_UNDERFLOW", at most one line a second: the first hole after a quiet second at
// once, the ones that follow within the second gathered into the next line.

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

    // A buffer of `duration` reached the sink at `now` (any monotonic time), `lateness` after
    // its sound was due (zero or less: in time). Returns the line to log now, if one is due.
    std::optional<Line> observe(GstClockTime now, GstClockTimeDiff lateness, GstClockTime duration);

    // The holes seen so far, all together.
    int totalCount() const { return totalCount_; }

private:
    Line pending_;
    bool inHole_ = false;
    double holeMs_ = 0.0;
    GstClockTime lastLine_ = GST_CLOCK_TIME_NONE;
    int totalCount_ = 0;
};

// Watches the audio sink `sink` (a GstBaseSink) as above, for as long as the sink lives.
void watchOutputUnderflows(GstElement* sink);

}  // namespace tavrin
