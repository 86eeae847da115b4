/*
 * Pushes interleaved stereo float buffers through the delay element and checks where known values
 * reappear. One video frame of delay is 1600 audio frames. The tests also pin down what empties
 * the delay: a new frame count, a discontinuity, or the bridge's clear call. Tests that run audio
 * set the frame count before the first buffer, because a later change discards what is held.
 * Bridge requests, which find the delay by name, run against a plain bin.
 */
#include "common/tavrin_test.h"

#include "audio_test_support.h"
#include "program_audio/audio_delay.h"
#include "program_audio/program_audio_bridge.h"

#include <gst/check/gstharness.h>

using namespace tavrin::test::audio;

namespace {

constexpr std::size_t kFramesPerVideoFrame = 1600;

// A delay in a harness, started and ready for engine-format buffers.
struct DelayHarness {
    GstHarness* harness = gst_harness_new("tavrinaudiodelay");
    DelayHarness() { gst_harness_set_src_caps_str(harness, tavrin::kProgramAudioCaps); }
    ~DelayHarness() { gst_harness_teardown(harness); }
    GstElement* element() const { return harness->element; }
    // The push hands the input buffer over, and the caller must unref the buffer that comes back.
    // The delay puts out silence while it fills, so even the first push returns a buffer.
    GstBuffer* run(GstBuffer* buffer) { return gst_harness_push_and_pull(harness, buffer); }
};

// Index of the first non-zero left sample, or -1.
long firstClick(const std::vector<float>& samples) {
    // Steps over left/right pairs, so sample index 200 is reported as frame 100. Sound only in the
    // right channel is not found.
    for (std::size_t i = 0; i < samples.size(); i += 2) {
        if (samples[i] != 0.0f) {
            return long(i / 2);
        }
    }
    return -1;
}

}  // namespace

class TestAudioDelay : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { initializeEngineAudio(); }

    // Qt Test calls this first, then runs the test of the same name once per row.
    void shiftsByWholeVideoFrames_data() {
        QTest::addColumn<int>("frames");
        for (int frames = 0; frames <= 6; ++frames) {
            QTest::addRow("%d frames", frames) << frames;
        }
    }

    void shiftsByWholeVideoFrames() {
        QFETCH(int, frames);
        DelayHarness delay;
        g_object_set(delay.element(), "frames", frames, nullptr);
        // A click at frame 100 of a 16,000-frame stream cut into odd-sized buffers.
        std::vector<float> input(16000 * 2, 0.0f);
        input[200] = 0.75f;
        input[201] = -0.5f;
        std::vector<float> output;
        // 777 does not divide 1600, so buffer edges fall at shifting places within the delay. The
        // loop makes 21 buffers, the last with 460 frames.
        for (std::size_t start = 0; start < 16000; start += 777) {
            const std::size_t end = std::min<std::size_t>(start + 777, 16000);
            GstBuffer* out = delay.run(makeBuffer(
                std::vector<float>(input.begin() + long(start * 2), input.begin() + long(end * 2)),
                0));
            const std::vector<float> samples = samplesOf(out);
            output.insert(output.end(), samples.begin(), samples.end());
            gst_buffer_unref(out);
        }
        // Leading silence takes the place of the tail still held at the end, so the lengths match.
        // The longest delay puts the click at 100 + 6 * 1600 = 9700, inside the 16,000 frames.
        QCOMPARE(output.size(), input.size());
        const long expected = 100 + long(frames * kFramesPerVideoFrame);
        QCOMPARE(firstClick(output), expected);
        QCOMPARE(output[std::size_t(expected) * 2], 0.75f);
        QCOMPARE(output[std::size_t(expected) * 2 + 1], -0.5f);
        if (frames == 0) {
            QVERIFY(output == input);
        }
    }

    void changeOfFramesDropsHeldAudio() {
        DelayHarness delay;
        g_object_set(delay.element(), "frames", 2, nullptr);
        // Two video frames are 3200 audio frames, so these 3000 frames are still held when the
        // count changes.
        gst_buffer_unref(delay.run(makeBuffer(std::vector<float>(3000 * 2, 0.5f), 0)));
        g_object_set(delay.element(), "frames", 3, nullptr);
        // 4800 frames fill the new delay exactly, so this output is silent and the first 0.25
        // opens the next buffer.
        GstBuffer* out = delay.run(makeBuffer(std::vector<float>(4800 * 2, 0.25f), 0));
        const std::vector<float> samples = samplesOf(out);
        // A fresh 3-frame delay: silence first, never the 0.5 held before the change.
        QCOMPARE(firstClick(samples), -1L);
        QVERIFY(GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_GAP));
        gst_buffer_unref(out);
        out = delay.run(makeBuffer(std::vector<float>(100 * 2, 0.0f), 0));
        QCOMPARE(samplesOf(out).front(), 0.25f);
        gst_buffer_unref(out);
    }

    void gapBuffers_data() {
        QTest::addColumn<bool>("holdsAudio");
        QTest::newRow("delay holds audio") << true;
        QTest::newRow("empty delay") << false;
    }

    void gapBuffers() {
        QFETCH(bool, holdsAudio);
        DelayHarness delay;
        g_object_set(delay.element(), "frames", 1, nullptr);
        gst_buffer_unref(
            delay.run(makeBuffer(std::vector<float>(800 * 2, holdsAudio ? 0.5f : 0.0f), 0)));
        GstBuffer* gap = makeBuffer(std::vector<float>(1600 * 2, 0.9f), 0);
        GST_BUFFER_FLAG_SET(gap, GST_BUFFER_FLAG_GAP);
        GstBuffer* out = delay.run(gap);
        // The output is 800 frames of initial silence, then the 800 frames pushed first, so index
        // 1600 is the first held left sample. Held zeros count as no audio, and the GAP flag then
        // stays.
        QCOMPARE(GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_GAP), !holdsAudio);
        const std::vector<float> samples = samplesOf(out);
        QCOMPARE(samples[0], 0.0f);
        QCOMPARE(samples[800 * 2], holdsAudio ? 0.5f : 0.0f);
        gst_buffer_unref(out);
        // The gap's own content never comes out.
        out = delay.run(makeBuffer(std::vector<float>(1600 * 2, 0.0f), 0));
        QCOMPARE(firstClick(samplesOf(out)), -1L);
        gst_buffer_unref(out);
    }

    void discontinuityAndClearDropHeldAudio() {
        DelayHarness delay;
        g_object_set(delay.element(), "frames", 1, nullptr);
        gst_buffer_unref(delay.run(makeBuffer(std::vector<float>(800 * 2, 0.5f), 0)));
        // Without the reset, the held 0.5 would come out from frame 800 of this buffer.
        GstBuffer* discont = makeBuffer(std::vector<float>(1600 * 2, 0.0f), 0);
        GST_BUFFER_FLAG_SET(discont, GST_BUFFER_FLAG_DISCONT);
        GstBuffer* out = delay.run(discont);
        QCOMPARE(firstClick(samplesOf(out)), -1L);
        gst_buffer_unref(out);

        GstElement* bin = gst_bin_new(nullptr);
        GstElement* named = gst_element_factory_make("tavrinaudiodelay", "held");
        // The bin owns the element from here on, so the harness can be torn down before the bin is
        // released.
        gst_bin_add(GST_BIN(bin), named);
        GstHarness* harness = gst_harness_new_with_element(named, "sink", "src");
        gst_harness_set_src_caps_str(harness, tavrin::kProgramAudioCaps);
        QVERIFY(tavrin::setAudioDelayFrames(bin, "held", 1));
        gst_buffer_unref(
            gst_harness_push_and_pull(harness, makeBuffer(std::vector<float>(800 * 2, 0.5f), 0)));
        tavrin::clearAudioDelay(bin, "held");
        out = gst_harness_push_and_pull(harness, makeBuffer(std::vector<float>(1600 * 2, 0.0f), 0));
        QCOMPARE(firstClick(samplesOf(out)), -1L);
        gst_buffer_unref(out);
        gst_harness_teardown(harness);
        gst_object_unref(bin);
    }

    void setFramesRefusesBadRequests_data() {
        QTest::addColumn<int>("frames");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("in range") << 4 << "delay" << true;
        QTest::newRow("zero") << 0 << "delay" << true;
        QTest::newRow("seven") << 7 << "delay" << false;
        QTest::newRow("negative") << -1 << "delay" << false;
        QTest::newRow("unknown element") << 2 << "missing" << false;
    }

    void setFramesRefusesBadRequests() {
        QFETCH(int, frames);
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        GstElement* bin = gst_bin_new(nullptr);
        GstElement* delay = gst_element_factory_make("tavrinaudiodelay", "delay");
        gst_bin_add(GST_BIN(bin), delay);
        // No row asks for 3, so finding it afterwards proves that a refused request changed
        // nothing.
        g_object_set(delay, "frames", 3, nullptr);
        QCOMPARE(tavrin::setAudioDelayFrames(bin, name.toUtf8().constData(), frames), accepted);
        int stored = -1;
        g_object_get(delay, "frames", &stored, nullptr);
        QCOMPARE(stored, accepted ? frames : 3);
        // The first argument must be a bin: the delay itself is refused although its name matches.
        QVERIFY(!tavrin::setAudioDelayFrames(delay, "delay", 1));
        QVERIFY(!tavrin::setAudioDelayFrames(nullptr, "delay", 1));
        gst_object_unref(bin);
    }

    void wrongSizeIsAFlowError() {
        DelayHarness delay;
        g_object_set(delay.element(), "frames", 1, nullptr);
        // 12 bytes are three floats, or one and a half stereo frames. The push takes ownership
        // even when it fails, so there is no unref.
        GstBuffer* odd = gst_buffer_new_allocate(nullptr, 12, nullptr);
        gst_buffer_memset(odd, 0, 0, 12);
        QCOMPARE(gst_harness_push(delay.harness, odd), GST_FLOW_ERROR);
    }
};

TAVRIN_TEST(TestAudioDelay)
#include "tst_audio_delay.moc"
