#pragma once

// Three-band equaliser arithmetic (100 Hz low shelf, 2.5 kHz peak, 10 kHz high shelf, +/-15 dB)
// for 48 kHz interleaved stereo float PCM, shared by the equaliser and effects elements.

#include <gst/gst.h>

#include <memory>

namespace tavrin {

// A non-finite gain becomes 0; any other is clamped to +/-15 dB.
double safeEqGain(double gainDb);

class AudioEqualizerProcessor {
public:
    AudioEqualizerProcessor();
    ~AudioEqualizerProcessor();
    AudioEqualizerProcessor(const AudioEqualizerProcessor&) = delete;
    AudioEqualizerProcessor& operator=(const AudioEqualizerProcessor&) = delete;

    // Band 0 low shelf, 1 peak, 2 high shelf; others are ignored. A gain of exactly 0 makes the
    // band transparent and forgets its state.
    void setGain(unsigned band, double gainDb);
    double gain(unsigned band) const;

    // Forgets the filter state of every band; gains stay.
    void reset();

    // Filters the buffer in place. Flow error when it cannot be mapped or is not a whole
    // number of stereo float frames.
    GstFlowReturn process(GstBuffer* buffer);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin
