#pragma once

// Turns the PFL ring into a continuous output stream: plays every frame a fixed delay behind its
// packet's time stamp, absorbs small clock drift with a slow rate correction, and fades gaps,
// underruns and discontinuities instead of clicking. Runs on the audio thread: no locks, no
// allocation, no system calls.

#include "shared/pfl_shared_audio.h"

#include <atomic>
#include <cstdint>

namespace tavrin::pfl {

inline constexpr std::int64_t kPlayoutDelayNs = 80'000'000;
inline constexpr double kResyncThresholdNs = 100'000'000.0;
inline constexpr double kNominalStepNs = 1e9 / kSampleRate;
inline constexpr float kFadeStep = 1.0f / 240.0f;  // a full fade takes 5 ms
inline constexpr double kMaxRateError = 0.002;
// Two packets join when the second starts this close to where the first ends.
inline constexpr std::int64_t kJoinToleranceNs = 500'000;
inline constexpr unsigned kMaxRenderFrames = 16'384;

struct Renderer {
    AudioPacket current;
    AudioPacket next;
    std::uint8_t nextLoaded;
    std::uint8_t currentValid;
    std::uint32_t generation;
    float gain;
    float lastLeft;
    float lastRight;
    std::uint8_t clockValid;
    double playhead;  // host ns of the frame to play next
    float tailLeft;
    float tailRight;
    float tailGain;

    // Fills `n` interleaved stereo frames of `out` for a callback at `nowNs`.
    void render(SharedAudio& block, float* out, unsigned n, long long nowNs);
};

// What the audio thread shares with the program's main and watchdog threads. Zeroed before
// the output starts.
struct RenderContext {
    SharedAudio* block;
    Renderer renderer;
    std::atomic<std::int32_t> renderError;
    std::atomic<std::uint32_t> callbackCount;
    std::atomic<std::uint32_t> peakBits;  // float bit pattern of the peak since last read
};

// One render request of the output: `frames` frames into `buffer` (`bytes` long) of
// `channels` interleaved channels. A request the renderer cannot serve (over 16,384 frames,
// not stereo, a short or missing buffer) is zero-filled and fails the output with -50.
// Returns 0 or the failure status.
std::int32_t renderRequest(RenderContext& context, float* buffer, std::size_t bytes,
                           unsigned frames, unsigned channels);

// Reads and zeroes the peak.
float takePeak(RenderContext& context);

}  // namespace tavrin::pfl
