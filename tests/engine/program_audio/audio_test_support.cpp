/*
 * Turns float vectors into timestamped GStreamer buffers and back, and parses, starts and watches
 * the pipelines that tests push them through. Two floats make one frame and 48,000 frames one
 * second throughout. initializeEngineAudio has to run before the helpers that use GStreamer, so
 * that the library is up and descriptions can name the registered elements. Failures come back as
 * null, false or text, which leaves the verdict to the test.
 */
#include "audio_test_support.h"

#include "program_audio/audio_delay.h"
#include "program_audio/audio_effects.h"
#include "program_audio/audio_equalizer.h"
#include "program_audio/program_audio_bridge.h"
#include "program_audio/program_gain.h"

#include <cmath>
#include <cstring>

namespace tavrin::test::audio {

void initializeEngineAudio() {
    gst_init(nullptr, nullptr);
    registerProgramAudioBridge();
    registerAudioDelay();
    registerAudioEqualizer();
    registerAudioEffects();
    registerProgramGain();
}

GstBuffer* makeBuffer(const std::vector<float>& samples, GstClockTime pts) {
    const gsize bytes = samples.size() * sizeof(float);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    if (bytes > 0) {
        gst_buffer_fill(buffer, 0, samples.data(), bytes);
    }
    GST_BUFFER_PTS(buffer) = pts;
    // Rounded down to the nanosecond: 480 floats are 240 frames and last 5 ms.
    GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(samples.size() / 2, GST_SECOND, 48000);
    return buffer;
}

std::vector<float> samplesOf(GstBuffer* buffer) {
    std::vector<float> samples(gst_buffer_get_size(buffer) / sizeof(float));
    gst_buffer_extract(buffer, 0, samples.data(), samples.size() * sizeof(float));
    return samples;
}

std::vector<float> sine(double frequency, double amplitude, std::size_t frames) {
    std::vector<float> samples(frames * 2);
    const double step = 2.0 * std::acos(-1.0) * frequency / 48000.0;
    for (std::size_t i = 0; i < frames; ++i) {
        const auto value = static_cast<float>(amplitude * std::sin(step * double(i)));
        samples[2 * i] = value;
        samples[2 * i + 1] = value;
    }
    return samples;
}

double rmsDb(const std::vector<float>& samples, std::size_t firstFrame) {
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t i = firstFrame * 2; i < samples.size(); i += 2) {
        sum += double(samples[i]) * double(samples[i]);
        ++count;
    }
    // Silence and an empty range have no logarithm, so both give a floor of -200 dB. A sine of
    // peak 1 has a mean square of 0.5 and gives about -3 dB.
    if (count == 0 || sum == 0) {
        return -200.0;
    }
    return 10.0 * std::log10(sum / double(count));
}

GstElement* parsePipeline(const QString& description, QString* error) {
    GError* parseError = nullptr;
    GstElement* pipeline = gst_parse_launch(description.toUtf8().constData(), &parseError);
    if (parseError) {
        if (error) {
            *error = QString::fromUtf8(parseError->message);
        }
        g_error_free(parseError);
        // The parser can report an error and still return a partly built pipeline, which is
        // released here.
        if (pipeline) {
            gst_object_unref(pipeline);
        }
        return nullptr;
    }
    return pipeline;
}

bool reachState(GstElement* element, GstState state) {
    if (gst_element_set_state(element, state) == GST_STATE_CHANGE_FAILURE) {
        return false;
    }
    GstState current = GST_STATE_VOID_PENDING;
    // A wait that times out is not a failure to GStreamer, so the state really reached is compared
    // as well.
    return gst_element_get_state(element, &current, nullptr, 10 * GST_SECOND)
               != GST_STATE_CHANGE_FAILURE
           && current == state;
}

QString waitForError(GstElement* pipeline, int timeoutMs) {
    GstBus* bus = gst_element_get_bus(pipeline);
    // Messages of other types queued ahead of the error are dropped by this wait.
    GstMessage* message =
        gst_bus_timed_pop_filtered(bus, GstClockTime(timeoutMs) * GST_MSECOND, GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    if (!message) {
        return {};
    }
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    QString text = QString::fromUtf8(error->message);
    g_error_free(error);
    gst_message_unref(message);
    return text;
}

}  // namespace tavrin::test::audio
