/*
 * Runs stereo samples through up to three second-order filters in series, a low shelf, a peak and
 * a high shelf. setGain() turns decibels into coefficients, and process() applies the bands whose
 * gain is not zero, keeping each filter's history per channel from one buffer to the next. One
 * mutex covers gains, coefficients and history and is held for a whole buffer, so a gain change
 * falls between buffers.
 */
#include "program_audio/audio_equalizer_processor.h"

#include "program_audio/audio_filter_element.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

namespace tavrin {
namespace {

// The coefficients assume this rate; audio at another rate would have its band frequencies shifted
// in proportion.
constexpr double kSampleRate = 48000.0;
constexpr double kFrequencies[3] = {100.0, 2500.0, 10000.0};
// Decaying history below this becomes exact zero. That avoids slow denormal arithmetic and lets a
// fading tail reach true silence, which the gap flag depends on.
constexpr double kDenormalFloor = 1e-30;

// The default coefficients pass the input through unchanged. `s1` and `s2` are the filter's
// memory, indexed by channel.
struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    std::array<double, 2> s1{};
    std::array<double, 2> s2{};

    void clearState() {
        s1 = {};
        s2 = {};
    }
};

double flushDenormal(double value) {
    return std::fabs(value) < kDenormalFloor ? 0.0 : value;
}

// Uses the well-known audio EQ cookbook formulas. `A` is the square root of the amplitude gain: +6
// dB gives about 1.41, and the peak's centre then gains A * A, about 2.
Biquad coefficients(unsigned band, double gainDb) {
    const double pi = std::acos(-1.0);
    const double A = std::pow(10.0, gainDb / 40.0);
    const double w0 = 2.0 * pi * kFrequencies[band] / kSampleRate;
    const double cs = std::cos(w0);
    const double sn = std::sin(w0);
    double a0 = 1, b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    if (band == 1) {
        // The divisor is 2 * Q, so the peak has a Q of 0.7.
        const double alpha = sn / 1.4;
        a0 = 1 + alpha / A;
        b0 = 1 + alpha * A;
        b1 = -2 * cs;
        b2 = 1 - alpha * A;
        a1 = -2 * cs;
        a2 = 1 - alpha / A;
    } else {
        // This is the cookbook's 2 * sqrt(A) * alpha for a shelf slope of 1.
        const double beta = std::sqrt(2.0 * A) * sn;
        if (band == 0) {
            a0 = (A + 1) + (A - 1) * cs + beta;
            b0 = A * ((A + 1) - (A - 1) * cs + beta);
            b1 = 2 * A * ((A - 1) - (A + 1) * cs);
            b2 = A * ((A + 1) - (A - 1) * cs - beta);
            a1 = -2 * ((A - 1) + (A + 1) * cs);
            a2 = (A + 1) + (A - 1) * cs - beta;
        } else {
            a0 = (A + 1) - (A - 1) * cs + beta;
            b0 = A * ((A + 1) + (A - 1) * cs + beta);
            b1 = -2 * A * ((A - 1) + (A + 1) * cs);
            b2 = A * ((A + 1) + (A - 1) * cs - beta);
            a1 = 2 * ((A - 1) - (A + 1) * cs);
            a2 = (A + 1) - (A - 1) * cs - beta;
        }
    }
    Biquad filter;
    // Dividing by `a0` here spares the sample loop a division.
    filter.b0 = b0 / a0;
    filter.b1 = b1 / a0;
    filter.b2 = b2 / a0;
    filter.a1 = a1 / a0;
    filter.a2 = a2 / a0;
    return filter;
}

}  // namespace

double safeEqGain(double gainDb) {
    // Clamping would let NaN through. Infinities also become 0, not 15.
    if (!std::isfinite(gainDb)) {
        return 0.0;
    }
    return std::clamp(gainDb, -15.0, 15.0);
}

struct AudioEqualizerProcessor::Impl {
    // Mutable so that the const gain() can lock it.
    mutable std::mutex lock;
    std::array<double, 3> gains{};
    std::array<Biquad, 3> bands{};
};

AudioEqualizerProcessor::AudioEqualizerProcessor() : impl_(std::make_unique<Impl>()) {}

AudioEqualizerProcessor::~AudioEqualizerProcessor() = default;

void AudioEqualizerProcessor::setGain(unsigned band, double gainDb) {
    if (band > 2) {
        return;
    }
    const double gain = safeEqGain(gainDb);
    std::lock_guard guard(impl_->lock);
    // Compared after clamping, so 20 dB following 15 dB changes nothing.
    if (gain == impl_->gains[band]) {
        return;
    }
    impl_->gains[band] = gain;
    Biquad& filter = impl_->bands[band];
    if (gain == 0.0) {
        // The history goes too: process() skips a band at 0 dB, and old memory would sound when
        // the band came back.
        filter = Biquad{};
        return;
    }
    const Biquad fresh = coefficients(band, gain);
    // Only the coefficients are copied. Keeping the history lets a gain move during playback
    // without restarting the filter from silence.
    filter.b0 = fresh.b0;
    filter.b1 = fresh.b1;
    filter.b2 = fresh.b2;
    filter.a1 = fresh.a1;
    filter.a2 = fresh.a2;
}

double AudioEqualizerProcessor::gain(unsigned band) const {
    if (band > 2) {
        return 0.0;
    }
    std::lock_guard guard(impl_->lock);
    return impl_->gains[band];
}

void AudioEqualizerProcessor::reset() {
    std::lock_guard guard(impl_->lock);
    for (Biquad& filter : impl_->bands) {
        filter.clearState();
    }
}

GstFlowReturn AudioEqualizerProcessor::process(GstBuffer* buffer) {
    std::lock_guard guard(impl_->lock);
    if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT)) {
        for (Biquad& filter : impl_->bands) {
            filter.clearState();
        }
    }
    // Gains of 3, 0 and -2 dB leave bands 0 and 2 here. The pointers are used only under the lock.
    std::array<Biquad*, 3> active{};
    std::size_t activeCount = 0;
    for (unsigned band = 0; band < 3; ++band) {
        if (impl_->gains[band] != 0.0) {
            active[activeCount++] = &impl_->bands[band];
        }
    }
    // A flat equaliser leaves the samples and the gap flag untouched, without mapping the buffer.
    if (activeCount == 0) {
        return GST_FLOW_OK;
    }
    GstMapInfo map;
    if (!filter::mapFrames(buffer, &map)) {
        return GST_FLOW_ERROR;
    }
    const bool gap = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_GAP);
    auto* samples = reinterpret_cast<float*>(map.data);
    const std::size_t count = map.size / sizeof(float);
    bool silent = true;
    for (std::size_t i = 0; i < count; ++i) {
        // Even indexes are the first channel, which holds for each buffer because mapFrames()
        // accepts whole stereo frames only.
        const std::size_t channel = i & 1;
        double x = gap ? 0.0 : static_cast<double>(samples[i]);
        for (std::size_t b = 0; b < activeCount; ++b) {
            Biquad& f = *active[b];
            // Transposed direct form II. `s1` must be updated before `s2`, because it needs the
            // value `s2` had from the previous sample.
            const double y = f.b0 * x + f.s1[channel];
            f.s1[channel] = flushDenormal(f.b1 * x - f.a1 * y + f.s2[channel]);
            f.s2[channel] = flushDenormal(f.b2 * x - f.a2 * y);
            x = y;
        }
        const auto out = static_cast<float>(x);
        // Not limited to +/-1, so a boost can go beyond full scale.
        samples[i] = out;
        silent = silent && out == 0.0f;
    }
    gst_buffer_unmap(buffer, &map);
    // A gap carries the filters' decaying tails, so it is only a gap while they are silent.
    filter::markGap(buffer, silent);
    return GST_FLOW_OK;
}

}  // namespace tavrin
