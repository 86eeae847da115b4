/*
 * Pulls packets from a shared ring and resamples them by time stamp. The playhead is a host time
 * that advances by one step per output frame; packets behind it are dropped, and one ahead of it
 * waits while the output fades. Renderer keeps its packets, gains and playhead between calls, so
 * playback continues across buffer edges. renderRequest wraps this for the output callback: it
 * checks the request, measures the peak and records the count and heartbeat that other threads
 * read.
 */
#include "pfl_renderer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace tavrin::pfl {
namespace {

// The frame count is bounded here because render uses it to index the samples.
bool usable(const AudioPacket& packet, std::uint32_t generation) {
    return packet.generation == generation && packet.frameCount >= 1
           && packet.frameCount <= kPacketFrames;
}

// Copies the packet at `readIndex` out of the ring and frees its slot; false when the ring is
// empty.
bool takePacket(SharedAudio& block, AudioPacket& into) {
    const std::uint32_t readIndex = block.readIndex.load(std::memory_order_relaxed);
    if (readIndex == block.writeIndex.load(std::memory_order_acquire))
        return false;
    std::memcpy(&into, &block.packets[readIndex % kRingPackets], sizeof(AudioPacket));
    // Released after the copy, so the slot is not offered back while it is still being read.
    block.readIndex.store(readIndex + 1, std::memory_order_release);
    return true;
}

float lowered(float gain) {
    return std::max(0.0f, gain - kFadeStep);
}

float cleaned(float sample) {
    if (!std::isfinite(sample))
        return 0.0f;
    return std::clamp(sample, -1.0f, 1.0f);
}

}  // namespace

void Renderer::render(SharedAudio& block, float* out, unsigned n, long long nowNs) {
    const std::uint32_t blockGeneration = block.generation.load(std::memory_order_acquire);
    const bool active = block.enabled.load(std::memory_order_acquire) != 0
                        && block.playing.load(std::memory_order_acquire) != 0;
    const double target = double(nowNs - kPlayoutDelayNs);

    bool resync = false;
    // Packets held or queued from an older generation no longer count; usable() drops the queued
    // ones.
    if (blockGeneration != generation) {
        generation = blockGeneration;
        nextLoaded = 0;
        currentValid = 0;
        resync = true;
    } else if (clockValid && std::fabs(target - playhead) > kResyncThresholdNs) {
        resync = true;
    }
    if (resync) {
        // The last value played becomes a tail that fades out while the new signal fades in from
        // zero.
        tailLeft = lastLeft * gain;
        tailRight = lastRight * gain;
        tailGain = 1.0f;
        gain = 0.0f;
        playhead = target;
        clockValid = 1;
    } else if (!clockValid) {
        playhead = target;
        clockValid = 1;
    }

    // Corrects 5 percent of the error per second: a playhead 10 ms late gives 0.0005, a step 0.05
    // percent longer, and the clamp is reached at 40 ms.
    const double error =
        std::clamp((target - playhead) / 1e9 * 0.05, -kMaxRateError, kMaxRateError);
    const double step = (error + 1.0) * kNominalStepNs;

    if (!active) {
        nextLoaded = 0;
        currentValid = 0;
        // Discards what is queued, so enabling again does not begin with old audio.
        block.readIndex.store(block.writeIndex.load(std::memory_order_acquire),
                              std::memory_order_release);
        for (unsigned frame = 0; frame < n; ++frame) {
            gain = lowered(gain);
            tailGain = lowered(tailGain);
            out[2 * frame] = lastLeft * gain + tailLeft * tailGain;
            out[2 * frame + 1] = lastRight * gain + tailRight * tailGain;
        }
        playhead += double(n) * step;
        return;
    }

    for (unsigned frame = 0; frame < n; ++frame) {
        const double p = playhead;
        playhead += step;
        bool found = false;
        // The bound keeps a run of unusable or expired packets from holding up the audio callback.
        for (int attempt = 0; attempt < 65 && !found; ++attempt) {
            if (!currentValid) {
                if (nextLoaded) {
                    current = next;
                    nextLoaded = 0;
                } else if (!takePacket(block, current)) {
                    break;
                }
                if (!usable(current, generation))
                    continue;
                currentValid = 1;
            }
            // The position inside the packet in frames: at 48,000 Hz, 1 ms past its stamp gives
            // 48.
            const double u =
                double(std::int64_t(p) - current.hostTimeNs) * double(kSampleRate) / 1e9;
            if (u >= double(current.frameCount)) {
                currentValid = 0;
                continue;
            }
            // The packet starts in the future, so it stays loaded for a later frame.
            if (u < 0.0)
                break;
            const auto i = unsigned(u);
            const float f = float(u - double(i));
            const float* sample = &current.samples[2 * i];
            const float* partner = sample;
            if (i + 1 < current.frameCount) {
                partner = &current.samples[2 * (i + 1)];
            } else {
                // The last frame interpolates towards the first of the next packet when the two
                // join within 0.5 ms; otherwise it holds its own value. The fetched packet stays
                // in next and is played from there.
                if (!nextLoaded && takePacket(block, next))
                    nextLoaded = 1;
                if (nextLoaded && usable(next, generation)) {
                    const std::int64_t end =
                        current.hostTimeNs
                        + std::int64_t(current.frameCount) * 1'000'000'000 / kSampleRate;
                    if (std::llabs(next.hostTimeNs - end) <= kJoinToleranceNs)
                        partner = &next.samples[0];
                }
            }
            lastLeft = cleaned(sample[0] + f * (partner[0] - sample[0]));
            lastRight = cleaned(sample[1] + f * (partner[1] - sample[1]));
            gain = std::min(1.0f, gain + kFadeStep);
            out[2 * frame] = lastLeft * gain;
            out[2 * frame + 1] = lastRight * gain;
            found = true;
        }
        // Nothing to play: the last sample is repeated under a falling gain instead of dropping to
        // zero at once.
        if (!found) {
            gain = lowered(gain);
            out[2 * frame] = lastLeft * gain;
            out[2 * frame + 1] = lastRight * gain;
        }
        tailGain = lowered(tailGain);
        out[2 * frame] += tailLeft * tailGain;
        out[2 * frame + 1] += tailRight * tailGain;
    }
}

std::int32_t renderRequest(RenderContext& context, float* buffer, std::size_t bytes,
                           unsigned frames, unsigned channels) {
    if (!buffer) {
        context.renderError.store(kStatusBadRequest, std::memory_order_release);
        return kStatusBadRequest;
    }
    if (frames > kMaxRenderFrames || channels != kChannels
        || bytes < std::size_t(frames) * kBytesPerFrame) {
        std::memset(buffer, 0, bytes);
        context.renderError.store(kStatusBadRequest, std::memory_order_release);
        return kStatusBadRequest;
    }
    const std::int64_t now = monotonicNowNs();
    context.renderer.render(*context.block, buffer, frames, now);
    float peak = 0.0f;
    for (std::size_t k = 0; k < std::size_t(frames) * kChannels; ++k)
        peak = std::max(peak, std::fabs(buffer[k]));
    // Raises the stored peak without a lock. A failed exchange reloads seen, so a takePeak() in
    // between is noticed and the comparison repeated.
    std::uint32_t seen = context.peakBits.load(std::memory_order_relaxed);
    while (std::bit_cast<float>(seen) < peak
           && !context.peakBits.compare_exchange_weak(seen, std::bit_cast<std::uint32_t>(peak),
                                                      std::memory_order_relaxed)) {
    }
    context.callbackCount.fetch_add(1, std::memory_order_acq_rel);
    // Refused requests return earlier and leave the heartbeat to age, which the watchdog notices.
    context.block->heartbeatNs.store(now, std::memory_order_release);
    return 0;
}

float takePeak(RenderContext& context) {
    return std::bit_cast<float>(context.peakBits.exchange(0, std::memory_order_acq_rel));
}

}  // namespace tavrin::pfl
