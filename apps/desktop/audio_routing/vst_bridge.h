#pragma once

// One add-on instance as the audio thread sees it, and the process-wide table of the instance
// that serves each insert point. The plug-in service creates, publishes, fails and retires
// bridges; processVst only reads the table.

#include "audio_routing/audio_routing_services.h"
#include "audio_routing/vst_transport.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tavrin::vst {

inline constexpr std::size_t kMaxCallFrames = 65536;
inline constexpr int kCallBudgetMs = 50;

// The deadline processVst gives a call: kCallBudgetMs unless a test lengthened it, so that a
// loaded test machine cannot decide a case that is not about the deadline.
int callBudgetMs();
void setCallBudgetMs(int ms);

// Failure codes kept in Bridge::error.
enum FailureCode : int {
    TooManyFrames = 1,
    AddonError = 2,
    DeadlineExceeded = 3,
    TransportFailed = 4,
    InvalidAudio = 5,
};

struct Bridge {
    Bridge();

    std::mutex mutex;
    std::atomic<bool> failed{false};
    std::atomic<bool> bypassed{false};
    std::atomic<int> error{0};
    std::atomic<std::int32_t> bufferFrames{0};
    std::atomic<std::int32_t> budgetMs{0};
    std::atomic<std::int32_t> bufferMaxUs{0};
    std::atomic<std::int32_t> roundTripMaxUs{0};
    std::atomic<std::int32_t> lastRoundTripUs{0};
    std::atomic<std::int32_t> completedFrames{0};
    std::atomic<std::int32_t> timelyReplies{0};
    std::atomic<std::int64_t> lastResponseNs{0};
    std::unique_ptr<float[]> output;  // kMaxCallFrames interleaved stereo frames
    LocalTransport transport;
    SharedTransport* shared = nullptr;
};

// The slot's serving bridge (empty when none); an atomic load.
std::shared_ptr<Bridge> loadBridge(VstSlot slot);
// Makes `bridge` serve the slot and returns the one it replaced.
std::shared_ptr<Bridge> exchangeBridge(VstSlot slot, std::shared_ptr<Bridge> bridge);

// The fixed English message the service shows for a failure code.
const char* failureMessage(int code);

}  // namespace tavrin::vst
