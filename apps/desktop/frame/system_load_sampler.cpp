/*
 * Collects load percentages from the platform's counters and from the compositor's activity
 * record, then lays them out in the slots of the load strip. CPU counters only grow, so a CPU
 * figure is the difference between two readings, and SystemLoadSampler keeps the last reading of
 * each kind with a flag that says whether it can be used. Each figure fails on its own: it stays
 * at −1 while the others are still filled in.
 */
#include "frame/system_load_sampler.h"

#include "frame/system_load_compositor_activity.h"
#include "platform/system_load/system_statistics.h"

#include <chrono>

namespace tavrin {

struct SystemLoadSampler::Impl {
    quint64 totalMemoryBytes = 0;
    int logicalCpus = 1;
    platform::CpuTicks previousTicks;
    bool previousTicksValid = false;
    qint64 previousProcessCpuUs = 0;
    std::chrono::steady_clock::time_point previousProcessReading;
    bool previousProcessValid = false;
};

SystemLoadSampler::SystemLoadSampler() : d(std::make_unique<Impl>()) {
    d->totalMemoryBytes = platform::totalPhysicalMemoryBytes();
    d->logicalCpus = platform::logicalCpuCount();
    // Sets the baselines for both CPU figures. It must follow the two lines above, since sample()
    // reads both values.
    sample();
}

SystemLoadSampler::~SystemLoadSampler() = default;

SystemLoadSample SystemLoadSampler::sample() {
    SystemLoadSample s;
    s.gpuDeviceUtilization = highestGpuDeviceUtilization();
    s.compositorBusy = sampleCompositorActivity();

    platform::CpuTicks ticks;
    if (!platform::readCpuTicks(&ticks)) {
        // After a failed reading the next good one only sets a new baseline, so the CPU figure
        // returns with the second good reading.
        d->previousTicksValid = false;
    } else {
        // Unsigned differences, so a counter that wraps still gives the right step.
        const quint64 user = ticks.user - d->previousTicks.user;
        const quint64 system = ticks.system - d->previousTicks.system;
        const quint64 idle = ticks.idle - d->previousTicks.idle;
        const quint64 nice = ticks.nice - d->previousTicks.nice;
        const quint64 total = user + system + idle + nice;
        // A total of 0 means that no tick passed between the two readings, and the share would be
        // a division by zero.
        if (d->previousTicksValid && total != 0)
            s.systemCpu = double(total - idle) * 100.0 / double(total);
        d->previousTicks = ticks;
        d->previousTicksValid = true;
    }

    qint64 cpuUs = 0;
    if (!platform::readProcessCpuTimeUs(&cpuUs)) {
        d->previousProcessValid = false;
    } else {
        const auto now = std::chrono::steady_clock::now();
        if (d->previousProcessValid && d->logicalCpus >= 1) {
            const double elapsedSeconds =
                double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           now - d->previousProcessReading)
                           .count())
                / 1e9;
            // Scaled to the whole machine: 500000 µs of CPU time within 1 s is 50 % of one CPU,
            // and on 8 logical CPUs it is shown as 6.25 %.
            if (elapsedSeconds > 0 && cpuUs >= d->previousProcessCpuUs)
                s.processCpu = double(cpuUs - d->previousProcessCpuUs) * 100.0 / 1000000.0
                               / elapsedSeconds / double(d->logicalCpus);
        }
        d->previousProcessCpuUs = cpuUs;
        d->previousProcessReading = now;
        d->previousProcessValid = true;
    }

    // Without a total there is nothing to divide by, so both memory figures stay at −1 and the
    // others are returned as they are.
    if (d->totalMemoryBytes == 0)
        return s;
    quint64 used = 0;
    if (platform::readSystemMemoryUsedBytes(&used))
        s.systemMemory = double(used) * 100.0 / double(d->totalMemoryBytes);
    quint64 resident = 0;
    if (platform::readProcessResidentBytes(&resident))
        s.processMemory = double(resident) * 100.0 / double(d->totalMemoryBytes);
    return s;
}

double highestGpuDeviceUtilization() {
    return platform::gpuDeviceUtilization();
}

}  // namespace tavrin

namespace tavrin {

// Slots 3 and 7 are not assigned and keep the −1 of their initialiser.
SystemLoadSnapshot systemLoadSnapshot(const SystemLoadSample& sample) {
    SystemLoadSnapshot snapshot;
    snapshot.percent[0] = sample.systemCpu;
    snapshot.percent[1] = sample.gpuDeviceUtilization;
    snapshot.percent[2] = sample.systemMemory;
    snapshot.percent[4] = sample.processCpu;
    snapshot.percent[5] = sample.compositorBusy;
    snapshot.percent[6] = sample.processMemory;
    return snapshot;
}

}  // namespace tavrin
