#include "common/tavrin_test.h"

#include "player/dual_deck_player_ramp.h"

#include <gst/controller/gstinterpolationcontrolsource.h>
#include <gst/gst.h>

#include <QtTest>

#include <atomic>
#include <cmath>
#include <thread>

using namespace tavrin::player;

namespace {

// Counts the curves that have been freed.
std::atomic<int> freedCurves{0};

void curveFreed(gpointer, GObject*) {
    ++freedCurves;
}

// A curve that holds `gain` at every time.
GstControlSource* flatCurve(double gain) {
    GstControlSource* source = gst_interpolation_control_source_new();
    g_object_set(source, "mode", GST_INTERPOLATION_MODE_LINEAR, nullptr);
    gst_timed_value_control_source_set(GST_TIMED_VALUE_CONTROL_SOURCE(source), 0, gain);
    g_object_weak_ref(G_OBJECT(source), curveFreed, nullptr);
    return source;
}

}  // namespace

// The fades put new gain curves on a volume element from the GUI thread, and a ramp that waits
// for its audio puts one on from the streaming thread, while the streaming thread reads the
// element's curve for every buffer. A curve taken off must outlive the buffers that may still be
// reading it (the sanitizer build reports a read of a freed one), and be freed once they have
// passed, so that the gain follows the last curve and nothing piles up.
class TestGainCurves : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { gst_init(nullptr, nullptr); }

    void swappedFromTwoThreadsWhileBuffersFlow() {
        // A square wave this slow holds 0.5 throughout; small buffers, as fast as they go.
        GstElement* pipeline = gst_parse_launch(
            "audiotestsrc wave=square freq=0.0001 volume=0.5 samplesperbuffer=64 ! "
            "audio/x-raw,format=F32LE,rate=48000,channels=1,layout=interleaved ! "
            "volume name=gain ! fakesink name=sink sync=false signal-handoffs=true",
            nullptr);
        QVERIFY(pipeline);
        GstElement* volume = gst_bin_get_by_name(GST_BIN(pipeline), "gain");
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        std::atomic<float> lastSample{-1.0f};
        std::atomic<int> buffers{0};
        struct Seen {
            std::atomic<float>* last;
            std::atomic<int>* count;
        } seen{&lastSample, &buffers};
        g_signal_connect(sink, "handoff",
                         G_CALLBACK(+[](GstElement*, GstBuffer* buffer, GstPad*, gpointer data) {
                             auto* s = static_cast<Seen*>(data);
                             GstMapInfo map;
                             if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
                                 return;
                             if (map.size >= sizeof(float))
                                 s->last->store(reinterpret_cast<const float*>(
                                     map.data)[map.size / sizeof(float) - 1]);
                             gst_buffer_unmap(buffer, &map);
                             ++*s->count;
                         }),
                         &seen);
        freedCurves = 0;
        QVERIFY(gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        QTRY_VERIFY_WITH_TIMEOUT(buffers.load() > 100, 30000);

        constexpr int kSwapsPerThread = 4000;
        const auto swaps = [volume](double gain) {
            for (int i = 0; i < kSwapsPerThread; ++i) {
                if (i % 9 == 8) {
                    removeGainCurve(volume);
                    continue;
                }
                GstControlSource* curve = flatCurve(gain);
                setGainCurve(volume, curve);
                gst_object_unref(curve);
                if (i % 64 == 0)
                    std::this_thread::yield();
            }
        };
        std::thread other(swaps, 0.75);
        swaps(0.25);
        other.join();
        const int made = 2 * (kSwapsPerThread - kSwapsPerThread / 9);

        // The last curve put on rules the gain.
        GstControlSource* last = flatCurve(0.5);
        setGainCurve(volume, last);
        gst_object_unref(last);
        const int afterLast = buffers.load();
        QTRY_VERIFY_WITH_TIMEOUT(buffers.load() > afterLast + 100, 30000);
        QVERIFY2(std::abs(lastSample.load() - 0.25f) < 1e-4,
                 qPrintable(QString::number(lastSample.load())));
        // Every curve taken off is freed once buffers have passed; only the last one is held.
        QTRY_COMPARE_WITH_TIMEOUT(freedCurves.load(), made, 30000);

        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(sink);
        gst_object_unref(volume);
        gst_object_unref(pipeline);
        QCOMPARE(freedCurves.load(), made + 1);
    }
};

TAVRIN_TEST(TestGainCurves)
#include "tst_gain_curves.moc"
