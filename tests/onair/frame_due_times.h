#pragma once

#include "common/pad_probe.h"
#include "player/dual_deck_player_impl.h"

#include <gst/gst.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tavrin::test::onair {

// When each program deck's frames are due on the clock: a probe on each video appsink the decks
// use notes every frame's running time (from the last flush on), and the poll notes the sinks'
// base times while they play. What load cannot change: the moments the frames were planned for.
class FrameDueTimes {
public:
    explicit FrameDueTimes(DualDeckPlayer::Impl& impl) : impl_(impl) {}
    ~FrameDueTimes();
    FrameDueTimes(const FrameDueTimes&) = delete;
    FrameDueTimes& operator=(const FrameDueTimes&) = delete;

    // From the test's poll: probes new appsinks and notes base times.
    void follow();

    // The clock time the first frame of `sink` is due, and the time its last frame ends.
    std::optional<GstClockTime> firstDue(GstElement* sink) const { return edge(sink, true); }
    std::optional<GstClockTime> lastEnds(GstElement* sink) const { return edge(sink, false); }

private:
    struct Record {
        std::mutex mutex;
        GstClockTime base = GST_CLOCK_TIME_NONE;
        std::vector<std::pair<GstClockTime, GstClockTime>> frames;  // running start, end
        // Last, so that it goes first.
        std::optional<PadProbe> probe;
    };

    std::optional<GstClockTime> edge(GstElement* sink, bool first) const;
    static GstPadProbeReturn noteFrame(GstPad* pad, GstPadProbeInfo* info, Record* record);

    DualDeckPlayer::Impl& impl_;
    std::map<GstElement*, std::unique_ptr<Record>> sinks_;
};

}  // namespace tavrin::test::onair
