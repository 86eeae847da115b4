#pragma once

// The controller's end of the plug-in audio transport: the shared block of one add-on instance
// and a datagram socket pair that wakes the add-on for a request and the controller for its
// answer. Every call on the audio path is non-blocking apart from the bounded wait.

#include "shared/vst_shared_transport.h"

#include <cstddef>
#include <cstdint>

namespace tavrin::vst {

class LocalTransport {
public:
    struct Clock {
        // CLOCK_MONOTONIC_RAW in nanoseconds; the add-on stamps with the same clock.
        static std::int64_t nowNs();
    };

    enum WaitResult : int { Answered = 0, AnsweredAfterTimeout = 1, TimedOut = 2, Failed = 3 };

    LocalTransport() = default;
    ~LocalTransport();
    LocalTransport(const LocalTransport&) = delete;
    LocalTransport& operator=(const LocalTransport&) = delete;

    // Creates, sizes and maps an unlinked shared-memory object and the socket pair. What was
    // opened before a failing step stays here and is closed by the destructor.
    bool create(const char* name);

    void markRequest() const;
    bool signal() const;
    WaitResult wait(std::int64_t deadlineNs) const;
    WaitResult waitForResponse(std::int64_t deadlineNs) const;
    static std::int64_t nowNs() { return Clock::nowNs(); }

    SharedTransport* shared() const { return static_cast<SharedTransport*>(mapping_); }
    int memoryDescriptor() const { return memoryFd_; }
    int controllerSocket() const { return controllerSocket_; }
    int addonSocket() const { return addonSocket_; }
    std::size_t mappingSize() const { return mappingSize_; }

private:
    void* mapping_ = nullptr;
    int memoryFd_ = -1;
    int controllerSocket_ = -1;
    int addonSocket_ = -1;
    SharedTransport* trailer_ = nullptr;  // set once the trailer is written
    std::size_t mappingSize_ = 0;
};

}  // namespace tavrin::vst
