/*
 * Keeps one pending action and its clock entry under a mutex, while a worker started on first use
 * waits on the clock with the mutex released. Dropping an entry unschedules it, which ends that
 * wait, and raises a generation number by which the worker sees that its entry is gone. Worker and
 * runNow() both run the action with the lock held, so the action must not call back into the
 * switch.
 */
#include "player/clocked_switch.h"

#include <QtGlobal>

#include <system_error>

namespace tavrin::player {

ClockedSwitch::~ClockedSwitch() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Unscheduling ends a clock wait in progress; without it the join below would last until
        // the scheduled time.
        dropLocked();
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool ClockedSwitch::schedule(GstClock* clock, GstClockTime at, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& error) {
            qWarning("Could not start the clocked switch thread: %s", error.what());
            return false;
        }
    }
    dropLocked();
    id_ = gst_clock_new_single_shot_id(clock, at);
    action_ = std::move(action);
    ran_ = false;
    wake_.notify_all();
    return true;
}

bool ClockedSwitch::cancel() {
    std::lock_guard lock(mutex_);
    if (ran_)
        return false;
    dropLocked();
    return true;
}

bool ClockedSwitch::runNow() {
    std::lock_guard lock(mutex_);
    if (ran_)
        return true;
    if (!action_)
        return false;
    // Moved out first, because dropping the entry clears action_.
    const std::function<void()> action = std::move(action_);
    dropLocked();
    action();
    ran_ = true;
    return true;
}

bool ClockedSwitch::ran() const {
    std::lock_guard lock(mutex_);
    return ran_;
}

void ClockedSwitch::dropLocked() {
    if (id_) {
        gst_clock_id_unschedule(id_);
        gst_clock_id_unref(id_);
        id_ = nullptr;
    }
    action_ = nullptr;
    ++generation_;
}

void ClockedSwitch::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || id_ != nullptr; });
        if (stopping_)
            return;
        // The worker's own reference keeps the entry alive if a cancel releases the other one
        // during the wait.
        GstClockID id = gst_clock_id_ref(id_);
        const unsigned long long generation = generation_;
        lock.unlock();
        const GstClockReturn result = gst_clock_id_wait(id, nullptr);
        gst_clock_id_unref(id);
        lock.lock();
        if (stopping_)
            return;
        if (generation != generation_)
            continue;
        const std::function<void()> action = std::move(action_);
        dropLocked();
        // GST_CLOCK_EARLY means the time had already passed, so a late entry still runs at once.
        if ((result == GST_CLOCK_OK || result == GST_CLOCK_EARLY) && action) {
            action();
            ran_ = true;
        }
    }
}

}  // namespace tavrin::player
