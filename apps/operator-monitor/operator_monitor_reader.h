#pragma once

// The return monitor's 16 ms tick: takes new overlay documents and frames out of the block,
// acknowledges them, clears a stale frame and gives up when frames stop.

#include "operator_monitor_widget.h"
#include "shared/operator_monitor_frame.h"

#include <QString>

#include <cstdint>
#include <cstdio>

struct OperatorMonitorReader {
    tavrin::OperatorMonitorSharedFrame* block = nullptr;
    OperatorMonitorWidget* widget = nullptr;
    QString title;  // the command line's, used when a document names none
    std::uint64_t controlTaken = 0;
    std::uint64_t frameShown = 0;
    std::int64_t lastFrameMs = 0;
    std::int64_t lastStatsMs = 0;
    bool diagnostics = false;
    std::FILE* output = stdout;

    void start(std::int64_t now) {
        lastFrameMs = now;
        lastStatsMs = now;
    }
    // One tick at `now` (ms). False when no frame was shown for more than 5 s: the program ends.
    bool tick(std::int64_t now);

private:
    void readControl();
    void readFrame(std::int64_t now);
};

// A frame stamped at `stamp` may be shown at `now`: not from the future, under 1,500 ms old.
inline bool operatorMonitorFrameFresh(std::int64_t stamp, std::int64_t now) {
    return stamp <= now && stamp >= now - 1'499;  // no overflow for any stamp
}
