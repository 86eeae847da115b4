#pragma once

#include "shared/pfl_shared_audio.h"

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavrin::pfl {

inline constexpr std::int64_t kReadinessLimitNs = 5'000'000'000;
inline constexpr std::int64_t kHeartbeatLimitNs = 2'000'000'000;
inline constexpr long long kResidentLimitBytes = 256LL * 1024 * 1024;

// Guards the program against hangs and a dead controller: every 50 ms it ends the process with
// 0 when the parent is no longer the controller, and with 6 (status 'what', state failed, no
// clean-up) when the output never became ready within 5 s, its callbacks stopped for 2 s, or
// the resident size passed 256 MiB.
class Watchdog {
public:
    Watchdog(SharedAudio& block, pid_t controller, std::int64_t startNs);
    ~Watchdog();
    void stop();

private:
    void run();

    SharedAudio& block_;
    const pid_t controller_;
    const std::int64_t startNs_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

// The process's resident size from /proc/self/statm, -1 when it cannot be read.
long long residentBytes();

}  // namespace tavrin::pfl
