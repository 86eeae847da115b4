/*
 * Measures a volume ramp on real audio: a live constant tone runs through a volume element into a
 * sink synced to the clock, and each sample is turned back into the gain applied to it. The sink's
 * handler fills a list of running times and gains in the streaming thread, while the test thread
 * polls and reads that list under one lock. A case first sets the start gain, plays until audio
 * flows, starts the ramp, waits for its end and then compares the recorded gains with a cosine
 * curve. Another case starts a ramp on a pipeline that was never set playing.
 */
#include "common/tavrin_test.h"

#include "player/bgm_transport_ramp.h"

#include <gst/gst.h>

#include <QElapsedTimer>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <vector>

using namespace tavrin::player;

namespace {

constexpr int kRate = 48000;
// Must equal the volume given to audiotestsrc below, since the handler divides by it to get the
// gain: a sample of 0.2 reads as 0.4.
constexpr double kLevel = 0.5;

// A live constant level through a volume element into a clocked sink that keeps every sample's
// gain (the sample over the constant level) with its running time.
struct RampFixture {
    GstElement* pipeline = nullptr;
    GstElement* volume = nullptr;
    std::mutex lock;
    std::vector<std::pair<GstClockTime, double>> gains;

    RampFixture() {
        // A 0.1 Hz square wave holds one level for five seconds.
        pipeline = gst_parse_launch(
            "audiotestsrc is-live=true wave=square freq=0.1 volume=0.5 samplesperbuffer=480 ! "
            "audio/x-raw,format=F32LE,rate=48000,channels=1,layout=interleaved ! "
            "volume name=ramp-volume ! fakesink name=sink sync=true signal-handoffs=true",
            nullptr);
        if (!pipeline)
            return;
        // This lookup returns a reference of its own, held until the destructor.
        volume = gst_bin_get_by_name(GST_BIN(pipeline), "ramp-volume");
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        g_signal_connect(sink, "handoff", G_CALLBACK(&RampFixture::handoff), this);
        gst_object_unref(sink);
    }

    ~RampFixture() {
        if (pipeline) {
            // Going to NULL ends the streaming thread, so no handoff can touch the list or the
            // lock while they are destroyed.
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(volume);
            gst_object_unref(pipeline);
        }
    }

    static void handoff(GstElement*, GstBuffer* buffer, GstPad* pad, gpointer data) {
        auto* self = static_cast<RampFixture*>(data);
        GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
        if (!event || !GST_BUFFER_PTS_IS_VALID(buffer)) {
            if (event)
                gst_event_unref(event);
            return;
        }
        // The segment points into the event, so the event is released only after the running time
        // has been worked out.
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(event, &segment);
        const GstClockTime start =
            gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
        gst_event_unref(event);
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
            return;
        const auto* samples = reinterpret_cast<const float*>(map.data);
        const gsize count = map.size / sizeof(float);
        std::lock_guard guard(self->lock);
        // Sample i lies i / 48000 s after the buffer's start, so sample 240 is stamped 5 ms later.
        // The absolute value makes the square wave's negative half read as the same gain.
        for (gsize i = 0; i < count; ++i)
            self->gains.emplace_back(start + gst_util_uint64_scale(i, GST_SECOND, kRate),
                                     std::abs(samples[i]) / kLevel);
        gst_buffer_unmap(buffer, &map);
    }

    size_t sampleCount() {
        std::lock_guard guard(lock);
        return gains.size();
    }

    bool waitFor(const std::function<bool()>& condition, int ms = 5000) {
        QElapsedTimer since;
        since.start();
        while (!condition()) {
            if (since.elapsed() > ms)
                return false;
            QTest::qWait(5);
        }
        return true;
    }

    // The gain at the first sample at or after `time`.
    double gainAt(GstClockTime time) {
        std::lock_guard guard(lock);
        // Entries are in arrival order, so the first match is the earliest. The -1.0 below lies
        // outside the gain range and fails a comparison if no audio got that far.
        for (const auto& [at, gain] : gains) {
            if (at >= time)
                return gain;
        }
        return -1.0;
    }
};

// Half a cosine period from t = 0 to 1: a quarter of the way from 1.0 to 0.0 gives about 0.854,
// and halfway gives exactly 0.5.
double eased(double from, double to, double t) {
    return from + (to - from) * (0.5 - 0.5 * std::cos(M_PI * t));
}

}  // namespace

class TestBgmTransportRamp : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { gst_init(nullptr, nullptr); }

    // The gain follows the eased curve sample by sample, from the given start to the target,
    // and the ramp reports its end once the audio up to it has passed.
    void easesSampleBySample_data() {
        QTest::addColumn<double>("from");
        QTest::addColumn<double>("to");
        QTest::newRow("fade out") << 1.0 << 0.0;
        QTest::newRow("fade in") << 0.0 << 1.0;
        QTest::newRow("fade in from where a fade out was caught") << 0.4 << 1.0;
    }

    void easesSampleBySample() {
        QFETCH(double, from);
        QFETCH(double, to);
        RampFixture f;
        QVERIFY(f.pipeline);
        setEasedVolumeNow(f.volume, from);
        QVERIFY(gst_element_set_state(f.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        // 100 ms of audio at the start gain proves the clock runs and leaves samples for the check
        // at t = -0.1.
        QVERIFY(f.waitFor([&] { return f.sampleCount() >= kRate / 10; }));
        QVERIFY(rampVolumeInOutSine(f.volume, from, to, 150 * GST_MSECOND));
        QVERIFY(f.waitFor([&] { return easedRampEnded(f.volume, 10 * GST_SECOND); }));
        QVERIFY(std::abs(easedRampGain(f.volume) - to) < 1e-6);
        const size_t ended = f.sampleCount();
        // Another 100 ms covers the check at t = 1.1, 15 ms past the end.
        QVERIFY(f.waitFor([&] { return f.sampleCount() >= ended + kRate / 10; }));

        // Where the gain crosses the middle is 75 ms into the ramp.
        GstClockTime middle = GST_CLOCK_TIME_NONE;
        double previous = from;
        {
            std::lock_guard guard(f.lock);
            QVERIFY(std::abs(f.gains.front().second - from) < 1e-4);
            QVERIFY(std::abs(f.gains.back().second - to) < 1e-4);
            for (const auto& [at, gain] : f.gains) {
                // Never back against the ramp's direction.
                QVERIFY2((to - from) * (gain - previous) >= -1e-4,
                         qPrintable(QStringLiteral("%1 after %2").arg(gain).arg(previous)));
                previous = gain;
                if (!GST_CLOCK_TIME_IS_VALID(middle)
                    && std::abs(gain - from) >= std::abs(to - from) / 2)
                    middle = at;
            }
        }
        QVERIFY(GST_CLOCK_TIME_IS_VALID(middle));
        // The start is derived from the audio itself, because the curve is halfway at t = 0.5.
        // From 0.4 to 1.0 that is the first sample at 0.7 or above.
        const GstClockTime start = middle - 75 * GST_MSECOND;
        for (const double t : {-0.1, 0.1, 0.25, 0.4, 0.6, 0.75, 0.9, 1.1}) {
            const double expected = eased(from, to, std::clamp(t, 0.0, 1.0));
            // The offset is computed signed, as t = -0.1 gives -15 ms and GstClockTime is
            // unsigned.
            const double heard =
                f.gainAt(GstClockTime(gint64(start) + gint64(t * 150 * GST_MSECOND)));
            QVERIFY2(std::abs(heard - expected) < 0.01,
                     qPrintable(
                         QStringLiteral("at %1: %2, expected %3").arg(t).arg(heard).arg(expected)));
        }
    }

    // Without a running clock there is no audio to time the ramp by: the gain is set at once.
    void setsAtOnceWithoutClock() {
        RampFixture f;
        QVERIFY(f.pipeline);
        setEasedVolumeNow(f.volume, 1.0);
        QVERIFY(!rampVolumeInOutSine(f.volume, 1.0, 0.0, 150 * GST_MSECOND));
        QVERIFY(easedRampEnded(f.volume, 0));
        QCOMPARE(easedRampGain(f.volume), 0.0);
    }
};

TAVRIN_TEST(TestBgmTransportRamp)
#include "tst_bgm_transport_ramp.moc"
