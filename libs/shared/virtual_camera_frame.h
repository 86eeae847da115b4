#pragma once

// The virtual-camera frame block: one shared-memory object per start of the camera frame
// program, holding the control words both sides write, a process-shared frame mutex and one
// 1920x1080 BGRA frame. Compiled into the controller and the frame program; no Qt.

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tavrin::vcam {

inline constexpr std::uint32_t kMagic = 0x5441434D;  // "TACM"; the first bytes read M, C, A, T
inline constexpr std::uint32_t kVersion = 1;
inline constexpr int kWidth = 1920;
inline constexpr int kHeight = 1080;
inline constexpr std::size_t kRowBytes = std::size_t(kWidth) * 4;
inline constexpr std::size_t kPixelBytes = kRowBytes * kHeight;
inline constexpr std::uint64_t kFreshNs = 1'500'000'000;  // newer than this counts as fresh
inline constexpr char kObjectPrefix[] = "/tavcam-";

enum class SenderState : std::uint32_t {
    Connecting = 0,
    ReceiverWait = 1,
    Sending = 2,
    SourceWait = 3,
};

struct SharedFrame {
    std::uint32_t magic;
    std::uint32_t version;
    union {
        pthread_mutex_t mutex;
        unsigned char bytes[64];
    } frameMutex;
    std::atomic<std::uint32_t> active;
    std::atomic<std::uint32_t> viewers;
    std::atomic<std::uint32_t> senderState;
    std::uint32_t reserved;
    std::atomic<std::uint64_t> senderHeartbeatNs;
    std::atomic<std::uint64_t> framesSent;
    std::atomic<std::uint64_t> framesDropped;
    std::uint64_t sourceSequence;  // guarded by frameMutex
    std::uint64_t frameTimeNs;     // guarded by frameMutex; 0: no frame yet
    unsigned char pixels[kPixelBytes];
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(offsetof(SharedFrame, frameMutex) == 8);
static_assert(offsetof(SharedFrame, active) == 72);
static_assert(offsetof(SharedFrame, viewers) == 76);
static_assert(offsetof(SharedFrame, senderState) == 80);
static_assert(offsetof(SharedFrame, senderHeartbeatNs) == 88);
static_assert(offsetof(SharedFrame, framesDropped) == 104);
static_assert(offsetof(SharedFrame, sourceSequence) == 112);
static_assert(offsetof(SharedFrame, frameTimeNs) == 120);
static_assert(offsetof(SharedFrame, pixels) == 128);
inline constexpr std::size_t kBlockBytes = 8'294'528;
static_assert(sizeof(SharedFrame) == kBlockBytes);

// Host monotonic time in nanoseconds; stamps written in one process compare in another.
std::uint64_t nowNs();

// One created block: its descriptor (-1 when none) and its mapped address (null when not
// mapped). The last owner unmaps and closes it.
struct Mapping {
    int descriptor = -1;
    SharedFrame* frame = nullptr;

    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();
};

// "/tavcam-" and 18 hexadecimal digits of a fresh random UUID.
std::string newObjectName();

// Creates, unlinks, sizes, maps and initialises a new block. Always returns a Mapping; it is a
// channel only when it has an address. A failure leaves its warning text in `warning`.
std::shared_ptr<Mapping> createChannel(std::string* warning);

// Try-locks the frame mutex. A mutex left locked by a process that died is made consistent
// and released, and the frame of this attempt is skipped (false), since its fields may be torn.
bool tryLockFrame(SharedFrame* frame);
void unlockFrame(SharedFrame* frame);

}  // namespace tavrin::vcam
