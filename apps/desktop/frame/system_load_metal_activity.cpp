/*
 * Works out which share of the time between two samples was covered by reported execution
 * intervals. Intervals come in through recordMetalActivity, which gives up rather than wait for
 * the lock; sampleMetalActivity takes a copy under that lock and hands it to metalBusyPercent,
 * which touches no shared state. The record also holds the time of the last sample, so each call
 * to sampleMetalActivity moves the start of the next window.
 */
#include "frame/system_load_metal_activity.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

namespace tavrin {
namespace {

constexpr qsizetype kMaxIntervals = 4096;
constexpr qsizetype kTrimmedIntervals = 2048;

struct MetalActivityRecord {
    std::mutex mutex;
    QList<MetalInterval> intervals;
    // Set by the first accepted interval and not cleared again, so a later idle period reads as 0
    // %, while a record that has received nothing reads as −1.
    bool recorded = false;
    double previousSample = 0;
};

MetalActivityRecord& record() {
    static MetalActivityRecord instance;
    return instance;
}

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void recordMetalActivity(double start, double end) {
    if (!std::isfinite(start) || !std::isfinite(end) || !(start > 0) || !(start < end))
        return;
    MetalActivityRecord& r = record();
    std::unique_lock lock(r.mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    r.recorded = true;
    if (r.intervals.size() > kMaxIntervals - 1)
        r.intervals.remove(0, kTrimmedIntervals);
    r.intervals.append({start, end});
}

double sampleMetalActivity() {
    const double now = monotonicSeconds();
    MetalActivityRecord& r = record();
    QList<MetalInterval> copy;
    double previous = 0;
    {
        // Held only for the copy and the pruning. The sort and the sum run after the unlock, which
        // keeps short the time in which recordMetalActivity has to drop intervals.
        std::lock_guard lock(r.mutex);
        previous = r.previousSample;
        r.previousSample = now;
        if (previous == 0 || !r.recorded)
            return -1;
        copy = r.intervals;
        r.intervals.removeIf([previous](const MetalInterval& i) { return i.end < previous; });
    }
    return metalBusyPercent(std::move(copy), previous, now);
}

double metalBusyPercent(QList<MetalInterval> intervals, double windowStart, double windowEnd) {
    if (!std::isfinite(windowStart) || !std::isfinite(windowEnd) || windowStart >= windowEnd)
        return -1;
    std::sort(intervals.begin(), intervals.end(),
              [](const MetalInterval& a, const MetalInterval& b) { return a.start < b.start; });
    double cursor = windowStart;
    double busy = 0;
    for (const MetalInterval& i : intervals) {
        if (!std::isfinite(i.start) || !std::isfinite(i.end) || !(i.end > i.start))
            continue;
        const double clippedStart = std::max({cursor, windowStart, i.start});
        const double clippedEnd = std::min(i.end, windowEnd);
        // An interval inside time already counted fails this test: after 2–8, the interval 3–5 is
        // clipped to a start of 8 and an end of 5 and adds nothing.
        if (clippedEnd > clippedStart) {
            busy += clippedEnd - clippedStart;
            cursor = clippedEnd;
        }
    }
    return std::clamp(busy * 100.0 / (windowEnd - windowStart), 0.0, 100.0);
}

namespace detail {

QList<MetalInterval> metalActivityIntervals() {
    MetalActivityRecord& r = record();
    std::lock_guard lock(r.mutex);
    return r.intervals;
}

void holdMetalActivityRecord(bool held) {
    if (held)
        record().mutex.lock();
    else
        record().mutex.unlock();
}

}  // namespace detail

}  // namespace tavrin
