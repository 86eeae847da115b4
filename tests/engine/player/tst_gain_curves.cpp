#include "common/tavrin_test.h"

#include "levels/program_levels.h"
#include "player/dual_deck_player_ramp.h"
#include "program_audio/program_gain.h"

#include <gst/gst.h>

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace tavrin::player;

namespace {

constexpr int64_t kMs = 1000000;

}  // namespace

// The player changes its gains and the program's records from the GUI thread, and a ramp that
// waits for its audio is begun from the streaming thread, while the streaming thread reads them
// for every buffer. Nothing the streaming thread reads may be freed under it: the sanitizer
// build, with GLib's allocations going through malloc, reports a read of a freed one at once.
class TestGainCurves : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        QVERIFY(tavrin::registerProgramGain());
    }

    void changedFromTwoThreadsWhileBuffersFlow() {
        // What the sink's handoff and the stages' ramps write into, before the pipeline, which
        // stops first however the test ends.
        std::atomic<float> lastSample{-1.0f};
        std::atomic<int> buffers{0};
        std::atomic<int> finished{0};
        struct Seen {
            std::atomic<float>* last;
            std::atomic<int>* count;
        } seen{&lastSample, &buffers};
        // A square wave this slow holds 0.5 throughout; small buffers, as fast as they go.
        GstElement* pipeline = gst_parse_launch(
            "audiotestsrc is-live=true wave=square freq=0.0001 volume=0.5 samplesperbuffer=64 ! "
            "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! "
            "tavringain name=fade ! tavringain name=take ! fakesink name=sink sync=true "
            "signal-handoffs=true",
            nullptr);
        QVERIFY(pipeline);
        GstElement* fade = gst_bin_get_by_name(GST_BIN(pipeline), "fade");
        GstElement* take = gst_bin_get_by_name(GST_BIN(pipeline), "take");
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        const auto release = qScopeGuard([&] {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(sink);
            gst_object_unref(take);
            gst_object_unref(fade);
            gst_object_unref(pipeline);
        });
        auto levels = std::make_shared<tavrin::levels::ProgramLevels>();
        tavrin::gain::setRole(fade, tavrin::gain::Role::DeckFade, 0, levels);
        tavrin::gain::setRole(take, tavrin::gain::Role::DeckTake, 0, levels);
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
        QVERIFY(gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        QTRY_VERIFY_WITH_TIMEOUT(buffers.load() > 100, 30000);

        std::atomic<bool> stop{false};
        // Another thread: ramps that wait for their audio, takes and item fades.
        std::thread other([&] {
            for (int i = 0; !stop.load(); ++i) {
                VolumeFade ramp;
                ramp.to = (i % 2) ? 0.25 : 0.75;
                ramp.duration = GstClockTime(1 + i % 5) * GST_MSECOND;
                ramp.waitForAudio = i % 3 == 0;
                fadeVolume(take, ramp, [&finished] { ++finished; });
                tavrin::levels::TakeRecord record;
                record.upper = record.incoming = int8_t(i % 2);
                record.lower = record.leaving = int8_t(1 - i % 2);
                record.mix = {0.0f, 1.0f, tavrin::levels::rampClockNowNs(), (1 + i % 30) * kMs,
                              tavrin::levels::RampCurve::Linear};
                levels->setTake(record);
                levels->setItemFade(0, {0.0f, 1.0f, tavrin::levels::rampClockNowNs(),
                                        (1 + i % 7) * kMs, tavrin::levels::RampCurve::InOutSine});
                // Now and then a ramp is left to play to its end.
                if (i % 50 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(8));
                else
                    std::this_thread::yield();
            }
        });
        // The test's own thread as the GUI thread, for ten seconds.
        QElapsedTimer running;
        running.start();
        for (int i = 0; running.elapsed() < 10000; ++i) {
            switch (i % 4) {
                case 0:
                    holdVolume(fade);
                    break;
                case 1:
                    rampVolume(fade, 0.5, 3 * GST_MSECOND);
                    break;
                case 2:
                    tavrin::gain::setBypassed(fade, i % 8 == 2);
                    break;
                default:
                    setVolumeNow(fade, 1.0);
                    break;
            }
            QThread::usleep(100);
        }
        stop = true;
        other.join();
        // A ramp replaced before its end never reports; one left to run does, whatever came before.
        // (On a loaded machine none of the short rests above may have let a ramp end.)
        const int reported = finished.load();
        VolumeFade last;
        last.to = 0.75;
        last.duration = 2 * GST_MSECOND;
        QVERIFY(fadeVolume(take, last, [&finished] { ++finished; }));
        QTRY_VERIFY_WITH_TIMEOUT(finished.load() > reported, 10000);

        // The last change rules the gain: deck 0 alone on air at full, its own level 0.5.
        tavrin::levels::TakeRecord onAir;
        onAir.upper = onAir.incoming = 0;
        onAir.mix = tavrin::levels::LevelRamp::step(1.0f, 1.0f, tavrin::levels::rampClockNowNs());
        levels->setTake(onAir);
        levels->setItemFade(
            0, tavrin::levels::LevelRamp::step(1.0f, 1.0f, tavrin::levels::rampClockNowNs()));
        tavrin::gain::setBypassed(fade, false);
        setVolumeNow(fade, 1.0);
        setVolumeNow(take, 0.5);
        const int after = buffers.load();
        QTRY_VERIFY_WITH_TIMEOUT(buffers.load() > after + 1000, 30000);
        QVERIFY2(std::abs(lastSample.load() - 0.25f) < 1e-4,
                 qPrintable(QString::number(lastSample.load())));
    }
};

TAVRIN_TEST(TestGainCurves)
#include "tst_gain_curves.moc"
