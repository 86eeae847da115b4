#pragma once

// The PFL channel: one block of shared memory through which the controller hands the EDIT
// deck's pre-fade audio, as time-stamped packets, to tavrin-pfl-output, together with the
// control words both sides use to switch, stop and watch the output. Both processes map the same
// bytes, so the layout below is fixed byte for byte and checked at compile time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tavrin::pfl {

inline constexpr std::uint32_t kSharedAudioVersion = 1;
inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::uint32_t kChannels = 2;
inline constexpr std::uint32_t kBytesPerFrame = kChannels * sizeof(float);
inline constexpr std::uint32_t kPacketFrames = 480;  // 10 ms
inline constexpr std::int64_t kPacketDurationNs = 10'000'000;
inline constexpr std::uint32_t kRingPackets = 64;
// The largest buffer a producer takes: one second of audio.
inline constexpr std::size_t kMaxBufferBytes = 384'000;
inline constexpr std::size_t kSharedAudioBytes = 247'040;

// Values of `readerState`.
inline constexpr std::uint32_t kReaderIdle = 0;
inline constexpr std::uint32_t kReaderStarting = 1;
inline constexpr std::uint32_t kReaderReady = 2;
inline constexpr std::uint32_t kReaderFailed = 3;

// Failure statuses the reader stores in `readerError`. They keep the four-character codes the
// controller's log has always shown for them: '!dev' (the device is missing or changed), 'what'
// (the watchdog fired) and -50 (a malformed render request).
inline constexpr std::uint32_t kStatusBadDevice = 0x21646576;  // '!dev'
inline constexpr std::uint32_t kStatusWatchdog = 0x77686174;   // 'what'
inline constexpr std::int32_t kStatusBadRequest = -50;

struct AudioPacket {
    std::uint32_t generation;
    std::uint32_t frameCount;  // 1 to 480
    std::int64_t hostTimeNs;   // when the first frame is due at the EDIT deck's output
    float samples[kPacketFrames * kChannels];
};

struct alignas(64) SharedAudio {
    std::uint32_t version;
    std::uint8_t reserved0[60];
    std::atomic<std::uint32_t> writeIndex;  // producer only
    std::uint8_t reserved1[60];
    std::atomic<std::uint32_t> readIndex;  // reader only (the controller while no reader runs)
    std::uint8_t reserved2[60];
    std::atomic<std::uint32_t> generation;
    std::atomic<std::uint32_t> enabled;
    std::atomic<std::uint32_t> playing;
    std::atomic<std::uint32_t> stopRequested;
    std::atomic<std::uint32_t> readerState;
    std::atomic<std::uint32_t> readerError;
    std::atomic<std::uint32_t> overflowCount;
    std::uint32_t reserved3;
    std::atomic<std::int64_t> heartbeatNs;
    AudioPacket packets[kRingPackets];
    std::uint8_t padding[24];
};

static_assert(sizeof(AudioPacket) == 3856);
static_assert(offsetof(AudioPacket, frameCount) == 4);
static_assert(offsetof(AudioPacket, hostTimeNs) == 8);
static_assert(offsetof(AudioPacket, samples) == 16);
static_assert(std::is_standard_layout_v<SharedAudio>);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::uint32_t>) == 4 && sizeof(std::atomic<std::int64_t>) == 8);
static_assert(offsetof(SharedAudio, writeIndex) == 64);
static_assert(offsetof(SharedAudio, readIndex) == 128);
static_assert(offsetof(SharedAudio, generation) == 192);
static_assert(offsetof(SharedAudio, enabled) == 196);
static_assert(offsetof(SharedAudio, playing) == 200);
static_assert(offsetof(SharedAudio, stopRequested) == 204);
static_assert(offsetof(SharedAudio, readerState) == 208);
static_assert(offsetof(SharedAudio, readerError) == 212);
static_assert(offsetof(SharedAudio, overflowCount) == 216);
static_assert(offsetof(SharedAudio, heartbeatNs) == 224);
static_assert(offsetof(SharedAudio, packets) == 232);
static_assert(offsetof(SharedAudio, padding) == 247'016);
static_assert(sizeof(SharedAudio) == kSharedAudioBytes && kSharedAudioBytes % 64 == 0);

// The clock of every time stamp in the block, in nanoseconds. Both processes read the same
// monotonic clock, so a stamp written in one is compared in the other.
std::int64_t monotonicNowNs();

}  // namespace tavrin::pfl
