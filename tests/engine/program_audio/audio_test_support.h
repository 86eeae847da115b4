#pragma once

// Helpers of the engine's audio tests: engine-format buffers, generated signals and levels.

#include <gst/gst.h>

#include <QString>

#include <vector>

namespace tavrin::test::audio {

// Initialises GStreamer and registers the engine's own audio elements.
void initializeEngineAudio();

// An engine-format buffer holding `samples` (interleaved stereo floats).
GstBuffer* makeBuffer(const std::vector<float>& samples, GstClockTime pts = GST_CLOCK_TIME_NONE);

// The interleaved samples of a buffer.
std::vector<float> samplesOf(GstBuffer* buffer);

// `frames` stereo frames of a sine of `frequency` Hz and peak `amplitude` at 48 kHz.
std::vector<float> sine(double frequency, double amplitude, std::size_t frames);

// RMS level in dB of the left channel of interleaved stereo samples from frame `firstFrame`.
double rmsDb(const std::vector<float>& samples, std::size_t firstFrame = 0);

// A parsed pipeline, or a failure with the parser's message.
GstElement* parsePipeline(const QString& description, QString* error = nullptr);

// Sets the state and waits up to 10 s for it; false when it is not reached.
bool reachState(GstElement* element, GstState state);

// The text of the first error message on the bus within `timeoutMs`, or empty.
QString waitForError(GstElement* pipeline, int timeoutMs);

}  // namespace tavrin::test::audio
