#pragma once

// The return-monitor block: one shared-memory object holding the newest program frame and the
// newest overlay document, written by the controller and read by the return monitor program,
// which writes back two acknowledgement words. Compiled into both ends.

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrin {

namespace monitor {

inline constexpr std::uint32_t kMagic = 0x5441564D;  // "TAVM"; the first bytes read M, V, A, T
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint32_t kMaxWidth = 1920;
inline constexpr std::uint32_t kMaxHeight = 1080;
inline constexpr std::size_t kPixelBytes = std::size_t(kMaxWidth) * kMaxHeight * 4;
inline constexpr std::uint32_t kMaxControlBytes = 16'384;
inline constexpr std::size_t kBlockBytes = 8'310'984;
inline constexpr char kObjectPrefix[] = "/tavom-";

union MutexSlot {
    pthread_mutex_t mutex;
    unsigned char bytes[64];
};
static_assert(sizeof(pthread_mutex_t) <= 64);

}  // namespace monitor

struct OperatorMonitorSharedFrame {
    std::uint32_t magic;
    std::uint32_t version;
    monitor::MutexSlot frameMutex;
    monitor::MutexSlot controlMutex;
    // Guarded by frameMutex.
    std::uint64_t frameSequence;
    std::int64_t frameTimeMs;
    std::uint32_t width;
    std::uint32_t height;
    unsigned char pixels[monitor::kPixelBytes];
    // Guarded by controlMutex.
    std::uint64_t controlSequence;
    std::uint32_t controlLength;
    char controlJson[monitor::kMaxControlBytes];
    std::uint32_t reserved;
    std::uint64_t sourceSequence;  // guarded by frameMutex
    // Written by the monitor program, release stores.
    std::atomic<std::uint64_t> frameAck;
    std::atomic<std::uint64_t> controlAck;
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(offsetof(OperatorMonitorSharedFrame, frameMutex) == 8);
static_assert(offsetof(OperatorMonitorSharedFrame, controlMutex) == 72);
static_assert(offsetof(OperatorMonitorSharedFrame, frameSequence) == 136);
static_assert(offsetof(OperatorMonitorSharedFrame, frameTimeMs) == 144);
static_assert(offsetof(OperatorMonitorSharedFrame, width) == 152);
static_assert(offsetof(OperatorMonitorSharedFrame, height) == 156);
static_assert(offsetof(OperatorMonitorSharedFrame, pixels) == 160);
static_assert(offsetof(OperatorMonitorSharedFrame, controlSequence) == 8'294'560);
static_assert(offsetof(OperatorMonitorSharedFrame, controlLength) == 8'294'568);
static_assert(offsetof(OperatorMonitorSharedFrame, controlJson) == 8'294'572);
static_assert(offsetof(OperatorMonitorSharedFrame, sourceSequence) == 8'310'960);
static_assert(offsetof(OperatorMonitorSharedFrame, frameAck) == 8'310'968);
static_assert(offsetof(OperatorMonitorSharedFrame, controlAck) == 8'310'976);
static_assert(sizeof(OperatorMonitorSharedFrame) == monitor::kBlockBytes);

// Host monotonic time in milliseconds; the same clock at both ends of the channel.
std::int64_t operatorMonitorNowMs();

namespace monitor {

// "/tavom-" and the first 20 hexadecimal digits of a fresh random UUID.
std::string newObjectName();

// Creates, unlinks, sizes and maps a new block and initialises it. Returns the descriptor
// (-1 when none could be opened) and sets `*block` to the mapped address, or null when a later
// step failed; the descriptor is returned even then, for the caller to close.
int createBlock(OperatorMonitorSharedFrame** block);

// Try-locks one of the block's mutexes. A mutex whose holder died is made consistent and kept
// locked; `*ownerDied` then tells the caller that the guarded fields may be torn.
bool tryLock(MutexSlot& slot, bool* ownerDied = nullptr);
void unlock(MutexSlot& slot);

}  // namespace monitor
}  // namespace tavrin
