/*
 * Sends blocks of stereo audio through a plug-in bridge and puts the processed sound back in the
 * caller's buffer. processVst picks the slot's bridge, takes its lock without waiting and lets
 * runChunks exchange the block piece by piece before one common deadline. The caller's samples are
 * replaced only when every piece succeeded; otherwise they stay as they were. A failure is
 * recorded in the bridge, and later calls skip that bridge while its failed flag is set.
 */
#include "audio_routing/audio_routing_services.h"

#include "audio_routing/vst_bridge.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace tavrin {
namespace {

std::atomic<bool> vstMode{false};
std::atomic<int> callBudget{vst::kCallBudgetMs};

// Read and changed only through the shared-pointer atomics, so the audio thread always holds a
// complete Bridge or none.
std::shared_ptr<vst::Bridge> bridgeTable[3];

std::shared_ptr<vst::Bridge>& tableEntry(VstSlot slot) {
    // A slot value outside the table is moved to the nearest end, so 7 uses entry 2.
    return bridgeTable[std::clamp(static_cast<int>(slot), 0, 2)];
}

// Raises the maximum without a lock. When another thread changes the value first, the exchange
// loads it into seen, and the loop ends once that is at least the candidate.
void raiseTo(std::atomic<std::int32_t>& value, std::int32_t candidate) {
    std::int32_t seen = value.load(std::memory_order_relaxed);
    while (candidate > seen && !value.compare_exchange_weak(seen, candidate)) {
    }
}

// The code is stored before the release store of the flag, so a thread that sees failed with an
// acquire load also sees the matching code.
void fail(vst::Bridge& bridge, int code) {
    bridge.error.store(code, std::memory_order_relaxed);
    bridge.failed.store(true, std::memory_order_release);
}

bool invalidSample(float sample) {
    std::uint32_t bits;
    std::memcpy(&bits, &sample, sizeof bits);
    // Without the sign bit, infinity is 0x7F800000 and every NaN is larger, while 1.0 is
    // 0x3F800000 and passes. Testing the bits also works when the compiler is allowed to assume
    // finite numbers.
    return (bits & 0x7FFFFFFFu) >= 0x7F800000u;
}

// Runs one call on a locked, ready bridge; false after a failure (already recorded).
bool runChunks(vst::Bridge& bridge, const float* samples, std::size_t frames,
               std::int64_t deadlineNs) {
    vst::SharedTransport& shared = *bridge.shared;
    // The offset counts frames of two floats each. With a limit of 512, for example, 1200 frames
    // go out as 512, 512 and 176. The deadline is absolute, so later pieces get only the time that
    // is left.
    for (std::size_t offset = 0; offset < frames; offset += vst::kMaxRequestFrames) {
        const std::size_t count = std::min<std::size_t>(vst::kMaxRequestFrames, frames - offset);
        shared.frames.store(std::uint32_t(count), std::memory_order_relaxed);
        std::memcpy(shared.input, samples + offset * 2, count * 2 * sizeof(float));
        const std::int64_t t1 = vst::LocalTransport::nowNs();
        bridge.transport.markRequest();
        // Stays Failed when the signal cannot be sent, which the check below turns into a
        // transport failure.
        auto result = vst::LocalTransport::Failed;
        if (bridge.transport.signal())
            result = bridge.transport.waitForResponse(deadlineNs);
        const std::int64_t now = vst::LocalTransport::nowNs();
        bridge.lastResponseNs.store(now, std::memory_order_relaxed);
        // Such an answer is counted but still accepted as a success.
        if (result == vst::LocalTransport::AnsweredAfterTimeout)
            bridge.timelyReplies.fetch_add(1, std::memory_order_relaxed);
        const auto roundTripUs = std::int32_t((now - t1) / 1000);
        bridge.lastRoundTripUs.store(roundTripUs, std::memory_order_relaxed);
        raiseTo(bridge.roundTripMaxUs, roundTripUs);
        if (result == vst::LocalTransport::TimedOut) {
            fail(bridge, vst::DeadlineExceeded);
            return false;
        }
        if (result == vst::LocalTransport::Failed) {
            fail(bridge, vst::TransportFailed);
            return false;
        }
        if (shared.error.load(std::memory_order_acquire) != 0) {
            fail(bridge, vst::AddonError);
            return false;
        }
        const float* out = shared.output;
        for (std::size_t k = 0; k < count * 2; ++k) {
            if (invalidSample(out[k])) {
                fail(bridge, vst::InvalidAudio);
                return false;
            }
        }
        // Collected in the bridge's own buffer, because a later piece may still fail and the
        // caller's samples must then be untouched.
        std::memcpy(bridge.output.get() + offset * 2, out, count * 2 * sizeof(float));
        bridge.completedFrames.fetch_add(std::int32_t(count), std::memory_order_relaxed);
    }
    return true;
}

}  // namespace

namespace vst {

// Room for the longest permitted call in stereo, zeroed; processVst refuses longer calls before
// anything is written here.
Bridge::Bridge() : output(new float[kMaxCallFrames * 2]()) {}

// The returned pointer shares ownership, so the bridge lives on for its holder even if the slot is
// exchanged meanwhile.
std::shared_ptr<Bridge> loadBridge(VstSlot slot) {
    return std::atomic_load(&tableEntry(slot));
}

std::shared_ptr<Bridge> exchangeBridge(VstSlot slot, std::shared_ptr<Bridge> bridge) {
    return std::atomic_exchange(&tableEntry(slot), std::move(bridge));
}

int callBudgetMs() {
    return callBudget.load(std::memory_order_relaxed);
}

void setCallBudgetMs(int ms) {
    callBudget.store(ms, std::memory_order_relaxed);
}

const char* failureMessage(int code) {
    switch (code) {
        case TooManyFrames:
            return "The audio buffer exceeds the supported size.";
        case DeadlineExceeded:
            // The caller has to fill %1 with the budget in milliseconds.
            return "Audio processing exceeded its %1 ms deadline.";
        case TransportFailed:
            return "The VST audio transport failed.";
        case InvalidAudio:
            return "The plug-in returned invalid audio (NaN/Inf).";
        default:
            return "The plug-in reported an audio processing error.";
    }
}

}  // namespace vst

bool vstModeEnabled() {
    return vstMode.load();
}

void setVstModeEnabled(bool enabled) {
    vstMode.store(enabled);
}

void processVst(VstSlot slot, float* samples, std::size_t frames) {
    if (!vstMode.load(std::memory_order_acquire))
        return;
    const std::shared_ptr<vst::Bridge> bridge = vst::loadBridge(slot);
    if (!bridge || bridge->failed.load(std::memory_order_acquire)
        || bridge->bypassed.load(std::memory_order_acquire))
        return;
    // The audio thread must not wait, so when another thread holds the lock this block passes
    // through unprocessed.
    std::unique_lock lock(bridge->mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    // Checked again under the lock, since the bridge may have failed after the first test.
    if (bridge->failed.load(std::memory_order_acquire) || !bridge->shared
        || bridge->shared->ready.load(std::memory_order_acquire) == 0)
        return;
    if (frames > vst::kMaxCallFrames) {
        fail(*bridge, vst::TooManyFrames);
        return;
    }
    if (bridge->shared->error.load(std::memory_order_acquire) != 0) {
        fail(*bridge, vst::AddonError);
        return;
    }
    if (frames == 0)
        return;

    bridge->bufferFrames.store(std::int32_t(frames), std::memory_order_relaxed);
    const int budgetMs = vst::callBudgetMs();
    bridge->budgetMs.store(budgetMs, std::memory_order_relaxed);
    const std::int64_t t0 = vst::LocalTransport::nowNs();
    // Grows with each finished piece, so after a failure it shows how far the call got.
    bridge->completedFrames.store(0, std::memory_order_relaxed);
    // A budget of 5 ms puts the deadline 5,000,000 ns after t0.
    const std::int64_t deadlineNs = t0 + std::int64_t(budgetMs) * 1'000'000;
    if (runChunks(*bridge, samples, frames, deadlineNs))
        std::memcpy(samples, bridge->output.get(), frames * 2 * sizeof(float));
    // Failed calls count towards the maximum too.
    raiseTo(bridge->bufferMaxUs, std::int32_t((vst::LocalTransport::nowNs() - t0) / 1000));
}

}  // namespace tavrin
