#pragma once

// One item played pass after pass without a gap. A pass is played with a segment seek, so the
// demuxer reports reaching its end with a segment-done instead of an end of stream; while passes
// are armed, that report asks for the next pass at once with a seek that does not flush, and the
// next pass follows the last one frame for frame (or sample for sample). The sink sees the end of
// a pass when the pass's last buffer has played. Shared with the streaming threads.

#include <gst/gst.h>

#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <memory>

namespace tavrin::player {

struct PassEnd {
    std::atomic<qint64> inMs{0};
    std::atomic<qint64> outMs{-1};
    // Loop seeks asked for at the demuxer's end, and ends of passes that reached the sink after
    // one: counted up from the first play-through on. Passes may go on while fewer loops have
    // been asked for than `loopsAllowed`.
    std::atomic<qint64> loopsAsked{0};
    std::atomic<qint64> loopsHeard{0};
    std::atomic<qint64> loopsAllowed{0};
    // A pass ended with nothing after it: the end of stream for the poll.
    std::atomic<bool> ended{false};
    // The owner: when the last pass ends, the stream goes on to its IN frame alone and stops
    // there, so that the item shows its IN frame from its end on, however late the owner looks.
    std::atomic<bool> stopsAtIn{false};
    // That IN frame asked for at the demuxer's end, and the last pass's end heard at the sink.
    std::atomic<bool> stopAsked{false};
    std::atomic<bool> stopHeard{false};
    // The owner's: the passes that went on it has taken.
    qint64 loopsTaken = 0;
    // The video sink's (with its last frame held): how long a pass lasts on the output, its
    // stretch and the part of its last frame that reaches past the stretch, as the frames seen
    // of the pass playing say (ns); negative while not known.
    std::atomic<qint64> outputPassNs{-1};
    std::atomic<qint64> lastFrameOverhangNs{-1};
    // The loops whose pass the sink has begun (its segment come), counted as `loopsHeard`: a
    // pass's end is heard just before the next pass's segment reaches the sink.
    std::atomic<qint64> segmentLoops{0};
    std::atomic<bool> segmentDue{false};

    // The owner: `passes` more may follow the pass it counts as playing (after takeLoops()), by
    // themselves, however late it looks again.
    void allowPasses(int passes) { loopsAllowed.store(loopsTaken + std::max(0, passes)); }
    // The owner: the passes that went on since it last asked.
    int takeLoops() {
        const qint64 heard = loopsHeard.load();
        const qint64 taken = heard - loopsTaken;
        loopsTaken = heard;
        return int(taken);
    }
    // The owner: how many of the passes it has taken the sink has not begun yet (negative: how
    // many it has begun that the owner has not taken).
    qint64 takenAheadOfSink() const { return loopsTaken - segmentLoops.load(); }
    // The owner, for another item: nothing of the last one counts or goes on.
    void reset() {
        restart();
        loopsTaken = loopsHeard.load();
        allowPasses(0);
        stopsAtIn.store(false);
    }
    // A new play-through (load, flushing seek, stop): loops asked for and still travelling
    // belong to the old one and never play.
    void restart() {
        loopsAsked.store(loopsHeard.load());
        segmentDue.store(false);
        segmentLoops.store(loopsHeard.load());
        ended.store(false);
        stopAsked.store(false);
        stopHeard.store(false);
        outputPassNs.store(-1);
        lastFrameOverhangNs.store(-1);
    }
};

// Notes each pass's end as it reaches `sinkPad` (a sink's input). With `holdLastFrame` (a video
// sink), the pass that follows begins where the last frame of the pass before it ends: an OUT
// point ends the pass's stretch a millisecond into its last frame, and that frame shows for its
// whole length before the next pass's first.
void watchPassEnds(GstPad* sinkPad, const std::shared_ptr<PassEnd>& end,
                   bool holdLastFrame = false);

// For the bus's sync handler of `pipeline`: true when `message` is a pass's segment-done, which
// asks for the next pass when one is armed, or else for the IN frame the item stops on (the
// caller drops the message).
bool handlePassEnd(GstElement* pipeline, const std::shared_ptr<PassEnd>& end, GstMessage* message);

}  // namespace tavrin::player
