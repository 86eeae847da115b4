/*
 * Measures the three-band equaliser at two levels: the processor called directly, and the
 * GStreamer element that is driven through a harness and the bridge. Sines give the gain of each
 * band, while exact comparisons show that flat bands leave samples alone. Other tests follow the
 * filter state, which makes sound ring on into a gap until a new segment or a zero gain clears it.
 * The processor works in place and leaves the buffer with its caller, whereas a harness push takes
 * the buffer over.
 */
#include "common/tavrin_test.h"

#include "audio_test_support.h"
#include "program_audio/audio_equalizer.h"
#include "program_audio/audio_equalizer_processor.h"
#include "program_audio/program_audio_bridge.h"

#include <gst/check/gstharness.h>

#include <cmath>
#include <limits>

using namespace tavrin::test::audio;
using tavrin::AudioEqualizerProcessor;

namespace {

// Gain in dB that the processor applies to a steady sine, measured after the filters settle.
double measuredGain(AudioEqualizerProcessor& processor, double frequency) {
    // Kept as a separate vector because the processor overwrites the buffer, and the gain is the
    // difference between the two levels.
    const std::vector<float> input = sine(frequency, 0.1, 48000);
    GstBuffer* buffer = makeBuffer(input);
    if (processor.process(buffer) != GST_FLOW_OK) {
        gst_buffer_unref(buffer);
        // NaN makes the caller's tolerance comparison false, so a processing error shows up as a
        // failed gain check.
        return std::numeric_limits<double>::quiet_NaN();
    }
    const std::vector<float> output = samplesOf(buffer);
    gst_buffer_unref(buffer);
    return rmsDb(output, 24000) - rmsDb(input, 24000);
}

}  // namespace

class TestAudioEqualizer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { initializeEngineAudio(); }

    void flatBandsLeaveSamplesBitIdentical() {
        AudioEqualizerProcessor processor;
        // The band is raised and then set flat again, so the test covers a band that returns to
        // bypass and not just one that was never used.
        processor.setGain(1, 6.0);
        processor.setGain(1, 0.0);
        std::vector<float> input = sine(1234.5, 0.8, 4800);
        // The smallest denormal and negative zero are values that filter arithmetic could easily
        // alter. The check uses memcmp because == treats -0.0 and 0.0 as equal.
        input[10] = std::numeric_limits<float>::denorm_min();
        input[11] = -0.0f;
        GstBuffer* buffer = makeBuffer(input);
        QCOMPARE(processor.process(buffer), GST_FLOW_OK);
        const std::vector<float> output = samplesOf(buffer);
        QVERIFY(std::memcmp(output.data(), input.data(), input.size() * sizeof(float)) == 0);
        QVERIFY(!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_GAP));
        gst_buffer_unref(buffer);
    }

    void bandGainsAtTheirFrequencies_data() {
        QTest::addColumn<int>("band");
        QTest::addColumn<double>("gainDb");
        QTest::addColumn<double>("frequency");
        QTest::addColumn<double>("expectedDb");
        QTest::addColumn<double>("toleranceDb");
        QTest::newRow("peak +15 at 2.5 kHz") << 1 << 15.0 << 2500.0 << 15.0 << 0.3;
        QTest::newRow("peak -15 at 2.5 kHz") << 1 << -15.0 << 2500.0 << -15.0 << 0.3;
        QTest::newRow("low shelf +15 well below 100 Hz") << 0 << 15.0 << 10.0 << 15.0 << 0.5;
        // At its corner frequency a shelf reaches half of its gain in dB, so +15 gives 7.5 here
        // and in the 10 kHz row.
        QTest::newRow("low shelf +15 at 100 Hz") << 0 << 15.0 << 100.0 << 7.5 << 0.5;
        QTest::newRow("low shelf leaves 5 kHz") << 0 << 15.0 << 5000.0 << 0.0 << 0.2;
        QTest::newRow("high shelf +15 well above 10 kHz") << 2 << 15.0 << 20000.0 << 15.0 << 1.0;
        QTest::newRow("high shelf +15 at 10 kHz") << 2 << 15.0 << 10000.0 << 7.5 << 0.5;
    }

    void bandGainsAtTheirFrequencies() {
        QFETCH(int, band);
        QFETCH(double, gainDb);
        QFETCH(double, frequency);
        QFETCH(double, expectedDb);
        QFETCH(double, toleranceDb);
        AudioEqualizerProcessor processor;
        processor.setGain(unsigned(band), gainDb);
        const double measured = measuredGain(processor, frequency);
        QVERIFY2(std::fabs(measured - expectedDb) <= toleranceDb,
                 qPrintable(QStringLiteral("measured %1 dB").arg(measured)));
    }

    void gainsAreMadeSafe_data() {
        QTest::addColumn<double>("requested");
        QTest::addColumn<double>("stored");
        // Finite values are clamped to the range from -15 to 15, so 20 becomes 15. NaN and
        // infinity become 0 instead, which makes the band flat rather than fully raised.
        QTest::newRow("above range") << 20.0 << 15.0;
        QTest::newRow("below range") << -40.0 << -15.0;
        QTest::newRow("nan") << std::numeric_limits<double>::quiet_NaN() << 0.0;
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << 0.0;
        QTest::newRow("in range") << -3.5 << -3.5;
    }

    void gainsAreMadeSafe() {
        QFETCH(double, requested);
        QFETCH(double, stored);
        QCOMPARE(tavrin::safeEqGain(requested), stored);
        AudioEqualizerProcessor processor;
        processor.setGain(0, requested);
        QCOMPARE(processor.gain(0), stored);
        // Valid bands are 0 to 2. Setting band 3 has no effect, and reading it gives 0 rather than
        // the 5 that was asked for.
        processor.setGain(3, 5.0);
        QCOMPARE(processor.gain(3), 0.0);

        GstElement* element = gst_element_factory_make("tavrinaudioequalizer", nullptr);
        tavrin::setAudioEqualizer(element, requested, requested, requested);
        for (const char* band : {"band0", "band1", "band2"}) {
            // 99 lies outside the gain range, so a property read that did not fill in the value
            // cannot pass as a match.
            double value = 99;
            g_object_get(element, band, &value, nullptr);
            QCOMPARE(value, stored);
        }
        gst_object_unref(element);
        tavrin::setAudioEqualizer(nullptr, 1, 2, 3);
    }

    void nanGainsPassAudioUnchanged() {
        GstHarness* harness = gst_harness_new("tavrinaudioequalizer");
        gst_harness_set_src_caps_str(harness, tavrin::kProgramAudioCaps);
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // A NaN that reached the filter coefficients would spread into the samples. Stored as 0,
        // it leaves the three bands flat and the audio exact.
        tavrin::setAudioEqualizer(harness->element, nan, nan, nan);
        const std::vector<float> input = sine(440, 0.5, 960);
        GstBuffer* out = gst_harness_push_and_pull(harness, makeBuffer(input, 0));
        QVERIFY(samplesOf(out) == input);
        gst_buffer_unref(out);
        gst_harness_teardown(harness);
    }

    void gapCarriesTheFilterTail() {
        GstHarness* harness = gst_harness_new("tavrinaudioequalizer");
        gst_harness_set_src_caps_str(harness, tavrin::kProgramAudioCaps);
        tavrin::setAudioEqualizer(harness->element, 12, 0, 0);
        // Loads the low shelf with a 50 Hz tone so that it has state to ring out during the gap
        // that follows.
        gst_buffer_unref(gst_harness_push_and_pull(harness, makeBuffer(sine(50, 0.5, 960), 0)));
        GstBuffer* gap = makeBuffer(std::vector<float>(480 * 2, 0.7f), 0);
        GST_BUFFER_FLAG_SET(gap, GST_BUFFER_FLAG_GAP);
        GstBuffer* out = gst_harness_push_and_pull(harness, gap);
        const std::vector<float> tail = samplesOf(out);
        QVERIFY(!GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_GAP));
        // The gap's 0.7 is treated as silence, so the first sample comes from the filter state
        // alone. It must be neither zero, which would mean a lost tail, nor 0.7, which would mean
        // the content passed through.
        QVERIFY(tail[0] != 0.0f && tail[0] != 0.7f);
        gst_buffer_unref(out);

        // Once the state is gone (a new segment), a gap stays a silent gap.
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        QVERIFY(gst_harness_push_event(harness, gst_event_new_segment(&segment)));
        gap = makeBuffer(std::vector<float>(480 * 2, 0.7f), 0);
        GST_BUFFER_FLAG_SET(gap, GST_BUFFER_FLAG_GAP);
        out = gst_harness_push_and_pull(harness, gap);
        QVERIFY(GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_GAP));
        QVERIFY(samplesOf(out) == std::vector<float>(480 * 2, 0.0f));
        gst_buffer_unref(out);
        gst_harness_teardown(harness);
    }

    void zeroGainForgetsBandState() {
        AudioEqualizerProcessor processor;
        processor.setGain(0, 15);
        // A constant 0.5 through a raised low shelf leaves state behind in the filter.
        GstBuffer* buffer = makeBuffer(std::vector<float>(960 * 2, 0.5f));
        QCOMPARE(processor.process(buffer), GST_FLOW_OK);
        gst_buffer_unref(buffer);
        processor.setGain(0, 0);
        processor.setGain(0, 15);
        // Starting from silence again: the first output is b0 x, not a continuation.
        buffer = makeBuffer(std::vector<float>(2, 0.0f));
        QCOMPARE(processor.process(buffer), GST_FLOW_OK);
        QCOMPARE(samplesOf(buffer)[0], 0.0f);
        QVERIFY(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_GAP));
        gst_buffer_unref(buffer);
    }

    void wrongSizeIsAFlowError() {
        AudioEqualizerProcessor processor;
        processor.setGain(2, 3);
        // Three floats do not make whole stereo frames, so processing fails. The processor does
        // not take the buffer, so the test unrefs it even after the error.
        GstBuffer* odd = gst_buffer_new_allocate(nullptr, 12, nullptr);
        QCOMPARE(processor.process(odd), GST_FLOW_ERROR);
        gst_buffer_unref(odd);
        // Zero bytes are a valid size, unlike 12: the call succeeds and marks the buffer as a gap.
        GstBuffer* empty = gst_buffer_new();
        QCOMPARE(processor.process(empty), GST_FLOW_OK);
        QVERIFY(GST_BUFFER_FLAG_IS_SET(empty, GST_BUFFER_FLAG_GAP));
        gst_buffer_unref(empty);
    }
};

TAVRIN_TEST(TestAudioEqualizer)
#include "tst_audio_equalizer.moc"
