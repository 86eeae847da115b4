/*
 * Keeps a bounded list of execution intervals behind a mutex and turns it into a busy percentage.
 * recordCompositorActivity appends to the list, sampleCompositorActivity copies it out under the
 * lock, and compositorBusyPercent then does the arithmetic on that copy alone. Each sample covers
 * the time since the previous call, whoever made it, so a second caller would shorten the windows
 * of the first.
 */
#include "frame/system_load_compositor_activity.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

namespace tavrin {
namespace {

constexpr qsizetype kMaxIntervals = 4096;
constexpr qsizetype kTrimmedIntervals = 2048;

struct CompositorActivityRecord {
    std::mutex mutex;
    QList<CompositorInterval> intervals;
    bool recorded = false;
    double previousSample = 0;
};

CompositorActivityRecord& record() {
    static CompositorActivityRecord instance;
    return instance;
}

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void recordCompositorActivity(double start, double end) {
    if (!std::isfinite(start) || !std::isfinite(end) || !(start > 0) || !(start < end))
        return;
    CompositorActivityRecord& r = record();
    std::unique_lock lock(r.mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    r.recorded = true;
    // With 4096 intervals held, the oldest 2048 go in one step before the append. The list
    // therefore never exceeds 4096, and after the first trim another one is due only 2048 appends
    // later at the earliest.
    if (r.intervals.size() > kMaxIntervals - 1)
        r.intervals.remove(0, kTrimmedIntervals);
    r.intervals.append({start, end});
}

double sampleCompositorActivity() {
    const double now = monotonicSeconds();
    CompositorActivityRecord& r = record();
    QList<CompositorInterval> copy;
    double previous = 0;
    {
        std::lock_guard lock(r.mutex);
        previous = r.previousSample;
        r.previousSample = now;
        // The new sample time is already stored at this point, so the first call, though it
        // returns −1, opens the window that the second call measures.
        if (previous == 0 || !r.recorded)
            return -1;
        copy = r.intervals;
        // An interval that ended before this window began cannot reach into a later one either.
        r.intervals.removeIf([previous](const CompositorInterval& i) { return i.end < previous; });
    }
    return compositorBusyPercent(std::move(copy), previous, now);
}

double compositorBusyPercent(QList<CompositorInterval> intervals, double windowStart,
                             double windowEnd) {
    if (!std::isfinite(windowStart) || !std::isfinite(windowEnd) || windowStart >= windowEnd)
        return -1;
    std::sort(
        intervals.begin(), intervals.end(),
        [](const CompositorInterval& a, const CompositorInterval& b) { return a.start < b.start; });
    double cursor = windowStart;
    double busy = 0;
    for (const CompositorInterval& i : intervals) {
        if (!std::isfinite(i.start) || !std::isfinite(i.end) || !(i.end > i.start))
            continue;
        // The cursor marks the end of the time already counted, which works only because the
        // intervals are sorted by start. In a window from 0 to 10, the intervals 1–4 and 3–6 add 3
        // and then 2, which gives 50 %.
        const double clippedStart = std::max({cursor, windowStart, i.start});
        const double clippedEnd = std::min(i.end, windowEnd);
        if (clippedEnd > clippedStart) {
            busy += clippedEnd - clippedStart;
            cursor = clippedEnd;
        }
    }
    return std::clamp(busy * 100.0 / (windowEnd - windowStart), 0.0, 100.0);
}

namespace detail {

QList<CompositorInterval> compositorActivityIntervals() {
    CompositorActivityRecord& r = record();
    std::lock_guard lock(r.mutex);
    return r.intervals;
}

void holdCompositorActivityRecord(bool held) {
    if (held)
        record().mutex.lock();
    else
        record().mutex.unlock();
}

}  // namespace detail

}  // namespace tavrin
