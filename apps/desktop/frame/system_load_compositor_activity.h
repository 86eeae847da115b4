#pragma once

#include <QList>

// The busy share of this application's GPU work, from the execution intervals the program
// compositor reports. Times are seconds on the monotonic clock (CLOCK_MONOTONIC, the clock of
// std::chrono::steady_clock).

namespace tavrin {

struct CompositorInterval {
    double start = 0;
    double end = 0;
};

// Records one command buffer's execution interval. Any thread; never waits: while the record is
// being read the interval is dropped.
void recordCompositorActivity(double start, double end);

// Busy percentage of the recorded work since the previous call; −1 on the first call and while
// nothing has ever been recorded.
double sampleCompositorActivity();

// Busy percentage (0-100) of [windowStart, windowEnd] covered by `intervals`, overlaps counted
// once; −1 for an empty or non-finite window.
double compositorBusyPercent(QList<CompositorInterval> intervals, double windowStart,
                             double windowEnd);

namespace detail {

// The intervals held now, oldest first. For tests.
QList<CompositorInterval> compositorActivityIntervals();

// While held, the record is locked as a reader would lock it. For tests.
void holdCompositorActivityRecord(bool held);

}  // namespace detail

}  // namespace tavrin
