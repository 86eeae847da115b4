/*
 * A second thread polls the parent process, the shared reader state and the memory use, and ends
 * the whole process with _exit when one of them is out of bounds. It starts in the constructor and
 * runs until stop() wakes and joins it.
 */
#include "pfl_watchdog.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace tavrin::pfl {

long long residentBytes() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file)
        return -1;
    long long size = 0;
    long long resident = 0;
    const int fields = std::fscanf(file, "%lld %lld", &size, &resident);
    std::fclose(file);
    if (fields != 2)
        return -1;
    // statm counts pages: 2,560 pages of 4,096 bytes are 10,485,760 bytes.
    return resident * sysconf(_SC_PAGESIZE);
}

// thread_ is declared last, so the mutex, condition and flag that run() uses exist before it
// starts.
Watchdog::Watchdog(SharedAudio& block, pid_t controller, std::int64_t startNs)
    : block_(block), controller_(controller), startNs_(startNs), thread_([this] { run(); }) {}

Watchdog::~Watchdog() {
    stop();
}

void Watchdog::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Allows a second call: main stops the watchdog and the destructor does so again.
    if (thread_.joinable())
        thread_.join();
}

void Watchdog::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_; })) {
        if (getppid() != controller_)
            _exit(0);
        const std::int64_t now = monotonicNowNs();
        const std::uint32_t state = block_.readerState.load(std::memory_order_acquire);
        const std::int64_t heartbeat = block_.heartbeatNs.load(std::memory_order_acquire);
        const long long resident = residentBytes();
        const bool stalled = state == kReaderStarting ? now - startNs_ > kReadinessLimitNs
                                                      : now - heartbeat > kHeartbeatLimitNs;
        // An unreadable size is -1 and stays below the limit.
        if (stalled || resident > kResidentLimitBytes) {
            block_.readerError.store(kStatusWatchdog, std::memory_order_release);
            block_.readerState.store(kReaderFailed, std::memory_order_release);
            std::fprintf(stderr, "PFL_COREAUDIO failed status=%d\n", int(kStatusWatchdog));
            _exit(6);
        }
    }
}

}  // namespace tavrin::pfl
