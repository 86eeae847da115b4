#include "frame/shutdown_watchdog.h"

#include <atomic>
#include <system_error>
#include <thread>

#include <unistd.h>

namespace tavrin {
namespace {

std::atomic<bool> watchdogArmed{false};

// _exit ends the process without exit handlers or destructors, which may be exactly what hangs.
[[noreturn]] void endProcess() {
    ::_exit(kShutdownWatchdogExitStatus);
}

}  // namespace

void armApplicationShutdownDeadline(std::chrono::milliseconds timeout) {
    if (watchdogArmed.exchange(true))
        return;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    try {
        std::thread([deadline] {
            std::this_thread::sleep_until(deadline);
            endProcess();
        }).detach();
    } catch (const std::system_error&) {
        endProcess();
    }
}

}  // namespace tavrin
