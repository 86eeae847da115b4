#pragma once

#include <memory>

// Machine and process load figures for the load strip, taken on its sampling thread.

namespace tavrin {

struct SystemLoadSample {
    double systemCpu = -1;
    double gpuDeviceUtilization = -1;
    double compositorBusy = -1;
    double processCpu = -1;
    double systemMemory = -1;
    double processMemory = -1;
};

// Percentages of the machine's CPU, GPU and memory and of this process's share of them; −1
// where a figure is unknown. CPU figures are the load since the previous sample, so the
// constructor takes one sample of its own that nobody sees. Used by one thread at a time.
class SystemLoadSampler {
public:
    SystemLoadSampler();
    ~SystemLoadSampler();

    SystemLoadSampler(const SystemLoadSampler&) = delete;
    SystemLoadSampler& operator=(const SystemLoadSampler&) = delete;

    SystemLoadSample sample();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// The highest device utilisation any GPU driver reports; −1 when none does.
double highestGpuDeviceUtilization();

}  // namespace tavrin

namespace tavrin {

// The eight figures of the load strip in slot order: PC CPU, GPU, RAM, VRAM, then process CPU,
// compositor, RAM, VRAM. A negative value is unknown; the VRAM slots always are.
struct SystemLoadSnapshot {
    static constexpr int kSlots = 8;
    double percent[kSlots] = {-1, -1, -1, -1, -1, -1, -1, -1};
};

SystemLoadSnapshot systemLoadSnapshot(const SystemLoadSample& sample);

}  // namespace tavrin
