#pragma once

#include <gst/gst.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tavrin::player {

// Runs one action at a moment on a GStreamer clock, on a thread of its own, unless it is
// cancelled first. The action runs under the lock, so a cancel never meets it half done.
class ClockedSwitch {
public:
    ClockedSwitch() = default;
    ~ClockedSwitch();
    ClockedSwitch(const ClockedSwitch&) = delete;
    ClockedSwitch& operator=(const ClockedSwitch&) = delete;

    // Replaces whatever was scheduled. False when the thread cannot be started.
    bool schedule(GstClock* clock, GstClockTime at, std::function<void()> action);
    // Drops the scheduled action; false when it has run already.
    bool cancel();
    // Runs the scheduled action on the calling thread now, unless it has run; false when
    // nothing is scheduled.
    bool runNow();
    bool ran() const;

private:
    void dropLocked();
    void run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    GstClockID id_ = nullptr;
    std::function<void()> action_;
    unsigned long long generation_ = 0;
    bool ran_ = false;
    bool stopping_ = false;
};

}  // namespace tavrin::player
