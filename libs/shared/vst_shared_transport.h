#pragma once

// The block through which the controller hands audio to a VST3 add-on process and reads the
// processed audio back. Both processes map the same bytes, so the layout is fixed byte for byte
// and checked at compile time. Words both sides touch are lock-free atomics; the sample arrays
// are plain memory ordered by the request and answer datagrams and the trailer's stamps.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tavrin::vst {

inline constexpr std::uint32_t kTransportVersion = 2;
inline constexpr std::uint32_t kTrailerVersion = 1;
// "TTSV" in memory, read as a little-endian word.
inline constexpr std::uint32_t kTransportMagic = 0x56535454;
inline constexpr std::uint32_t kMaxRequestFrames = 4096;
inline constexpr std::size_t kSharedTransportBytes = 65632;

struct SharedTransport {
    std::atomic<std::uint32_t> version;
    std::atomic<std::uint32_t> frames;
    std::atomic<std::uint32_t> ready;
    std::atomic<std::uint32_t> error;
    std::atomic<std::int32_t> heartbeat;
    std::atomic<std::uint32_t> editorRequest;
    std::uint32_t reserved;
    std::atomic<std::int32_t> editorResult;
    std::atomic<std::uint32_t> latency;
    std::atomic<std::int32_t> warmupMaxUs;
    std::atomic<std::int32_t> processMaxUs;
    std::atomic<std::int32_t> processedBlocks;
    std::atomic<std::uint64_t> editorOwner;
    std::atomic<std::int32_t> editorX;
    std::atomic<std::int32_t> editorY;
    float input[kMaxRequestFrames * 2];
    float output[kMaxRequestFrames * 2];
    std::uint32_t magic;
    std::uint32_t trailerVersion;
    std::atomic<std::int64_t> requestNs;
    std::atomic<std::int64_t> workerStartNs;
    std::atomic<std::int64_t> workerDoneNs;
};

static_assert(std::is_standard_layout_v<SharedTransport>);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::uint32_t>) == 4 && sizeof(std::atomic<std::int64_t>) == 8);
static_assert(offsetof(SharedTransport, version) == 0x0000);
static_assert(offsetof(SharedTransport, frames) == 0x0004);
static_assert(offsetof(SharedTransport, ready) == 0x0008);
static_assert(offsetof(SharedTransport, error) == 0x000C);
static_assert(offsetof(SharedTransport, heartbeat) == 0x0010);
static_assert(offsetof(SharedTransport, editorRequest) == 0x0014);
static_assert(offsetof(SharedTransport, reserved) == 0x0018);
static_assert(offsetof(SharedTransport, editorResult) == 0x001C);
static_assert(offsetof(SharedTransport, latency) == 0x0020);
static_assert(offsetof(SharedTransport, warmupMaxUs) == 0x0024);
static_assert(offsetof(SharedTransport, processMaxUs) == 0x0028);
static_assert(offsetof(SharedTransport, processedBlocks) == 0x002C);
static_assert(offsetof(SharedTransport, editorOwner) == 0x0030);
static_assert(offsetof(SharedTransport, editorX) == 0x0038);
static_assert(offsetof(SharedTransport, editorY) == 0x003C);
static_assert(offsetof(SharedTransport, input) == 0x0040);
static_assert(offsetof(SharedTransport, output) == 0x8040);
static_assert(offsetof(SharedTransport, magic) == 0x10040);
static_assert(offsetof(SharedTransport, trailerVersion) == 0x10044);
static_assert(offsetof(SharedTransport, requestNs) == 0x10048);
static_assert(offsetof(SharedTransport, workerStartNs) == 0x10050);
static_assert(offsetof(SharedTransport, workerDoneNs) == 0x10058);
static_assert(sizeof(SharedTransport) == kSharedTransportBytes);

// Offset of the trailer (magic, trailer version and the three stamps).
inline constexpr std::size_t kTrailerOffset = offsetof(SharedTransport, magic);

}  // namespace tavrin::vst
