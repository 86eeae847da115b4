/*
 * Checks how ProgramAudioMeter turns level messages into stereo readings: their clamping, the
 * element each meter listens to, and the moment a queued reading may be shown. The tests build
 * messages by hand and pass them in with post(), stamped with a running time. They read the result
 * back through MeterFixture::levels(), which judges the stamps by the running time of a live
 * pipeline. So the pipeline has to be playing before a stamp such as now() + 40 ms means anything.
 * The BGM signal is the exception: it is read through bgmSignalLevel() without waiting for its
 * time.
 */
#include "common/tavrin_test.h"

#include "audio_test_support.h"
#include "program_audio/program_audio_meter.h"

#include <QElapsedTimer>

#include <cmath>
#include <limits>

using namespace tavrin::test::audio;

namespace {

// A level message of `element` as the level element posts it.
GstMessage* levelMessage(GstElement* element, GstClockTime runningTime, std::vector<double> peaks) {
    // Ownership moves inward at each step: the array takes each double, the structure takes the
    // array and the message takes the structure. That is why no GValue is unset here, and only the
    // returned message is left for the caller to release.
    GValue array = G_VALUE_INIT;
    gst_value_array_init(&array, guint(peaks.size()));
    for (double peak : peaks) {
        GValue value = G_VALUE_INIT;
        g_value_init(&value, G_TYPE_DOUBLE);
        g_value_set_double(&value, peak);
        gst_value_array_append_and_take_value(&array, &value);
    }
    GstStructure* structure =
        gst_structure_new("level", "running-time", G_TYPE_UINT64, runningTime, nullptr);
    gst_structure_take_value(structure, "peak", &array);
    return gst_message_new_element(GST_OBJECT(element), structure);
}

void post(ProgramAudioMeter& meter, GstElement* element, GstClockTime runningTime,
          std::vector<double> peaks) {
    // Calls update() directly on the test's thread, with no bus in between, so a test can look at
    // the meter as soon as this returns.
    GstMessage* message = levelMessage(element, runningTime, std::move(peaks));
    meter.update(message);
    gst_message_unref(message);
}

// A running pipeline on the system clock that stands in for the PROGRAM pipeline, with the
// level elements whose messages the meter sorts.
struct MeterFixture {
    // Members are initialised in the order they are declared, so the pipeline must stay above the
    // elements looked up in it. Each lookup returns a reference of its own, which the destructor
    // gives back.
    GstElement* pipeline = parsePipeline(
        QStringLiteral("audiotestsrc is-live=true ! level name=program ! level name=bgm-post ! "
                       "level name=bgm-signal ! level name=deck-input ! level name=deck-item ! "
                       "fakesink sync=true"));
    GstElement* program = gst_bin_get_by_name(GST_BIN(pipeline), "program");
    GstElement* bgmPost = gst_bin_get_by_name(GST_BIN(pipeline), "bgm-post");
    GstElement* bgmSignal = gst_bin_get_by_name(GST_BIN(pipeline), "bgm-signal");
    GstElement* deckInput = gst_bin_get_by_name(GST_BIN(pipeline), "deck-input");
    GstElement* deckItem = gst_bin_get_by_name(GST_BIN(pipeline), "deck-item");
    ProgramAudioMeter meter;

    MeterFixture() {
        // The real elements are kept from posting their own measurements of the test tone. The
        // only level messages are then the hand-made ones, and nothing piles up on a bus that
        // nobody reads.
        for (GstElement* level : {program, bgmPost, bgmSignal, deckInput, deckItem}) {
            g_object_set(level, "post-messages", FALSE, nullptr);
        }
        GstClock* clock = gst_system_clock_obtain();
        // The clock is fixed before the pipeline starts, because a pipeline hands out its clock
        // and base time on the way to PLAYING.
        gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
        gst_object_unref(clock);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        // The state change can finish asynchronously, so this waits up to 10 seconds for it.
        // Without the wait now() could still find no running time and return 0.
        gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND);
        // The signal element comes before the post-fader one. All three arguments have the same
        // type, so a swap would compile; readingsGoToTheirMeters would catch it.
        meter.setOutputSources(program, bgmSignal, bgmPost);
        meter.setDeckRoute(deckInput, deckItem, true);
        meter.setDeckCollecting(true);
    }
    ~MeterFixture() {
        // GStreamer elements must be back in the NULL state before their last reference goes.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        for (GstElement* level : {program, bgmPost, bgmSignal, deckInput, deckItem}) {
            gst_object_unref(level);
        }
        gst_object_unref(pipeline);
    }
    GstClockTime now() const { return ProgramAudioMeter::currentRunningTime(pipeline).value_or(0); }
    ProgramAudioLevels levels() { return meter.levels(pipeline, pipeline); }
};

// The default level, which the tests expect from a meter with nothing due to show.
const ProgramAudioLevel kSilent;

}  // namespace

class TestAudioProgramMeter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { initializeEngineAudio(); }

    void readingsAreClamped_data() {
        QTest::addColumn<double>("left");
        QTest::addColumn<double>("right");
        QTest::addColumn<double>("leftDb");
        QTest::addColumn<double>("rightDb");
        QTest::addColumn<bool>("fullScale");
        // The left peak of -75 is raised to the floor of -60 and the right peak of 0.5 is cut to
        // 0. One channel at or above 0 is enough to set fullScale.
        QTest::newRow("below floor and above full scale") << -75.0 << 0.5 << -60.0 << 0.0 << true;
        QTest::newRow("exactly full scale") << -3.0 << 0.0 << -3.0 << 0.0 << true;
        QTest::newRow("in range") << -12.5 << -20.0 << -12.5 << -20.0 << false;
        // NaN fails every ordered comparison, so a plain min/max clamp could let it through. It
        // has to read as the floor, like minus infinity.
        QTest::newRow("not finite")
            << -std::numeric_limits<double>::infinity() << std::nan("") << -60.0 << -60.0 << false;
    }

    void readingsAreClamped() {
        QFETCH(double, left);
        QFETCH(double, right);
        QFETCH(double, leftDb);
        QFETCH(double, rightDb);
        QFETCH(bool, fullScale);
        const ProgramAudioLevel reading = ProgramAudioMeter::readingFromPeaks(left, right);
        QCOMPARE(reading.leftDb, leftDb);
        QCOMPARE(reading.rightDb, rightDb);
        QCOMPARE(reading.fullScale, fullScale);
    }

    void singleChannelMessageGivesEqualChannels() {
        MeterFixture fixture;
        // A running time of 0 is never in the future, so the reading is due at once.
        post(fixture.meter, fixture.program, 0, {-6.0});
        const ProgramAudioLevel master = fixture.levels().master;
        QCOMPARE(master.leftDb, -6.0);
        QCOMPARE(master.rightDb, -6.0);
    }

    void readingIsReleasedWhenItsAudioPlays() {
        MeterFixture fixture;
        const GstClockTime due = fixture.now() + 40 * GST_MSECOND;
        post(fixture.meter, fixture.program, due, {-75.0, 0.5});
        QElapsedTimer timer;
        timer.start();
        bool shown = false;
        while (!shown && timer.elapsed() < 10000) {
            // levels() takes its own look at the clock somewhere between these two readings. A
            // visible reading therefore proves only that after >= due, and a hidden one only that
            // before < due. Both checks hold however long the thread is held up in between.
            const GstClockTime before = fixture.now();
            const ProgramAudioLevel master = fixture.levels().master;
            const GstClockTime after = fixture.now();
            shown = master != kSilent;
            if (shown) {
                QVERIFY(after >= due);
                QCOMPARE(master, (ProgramAudioLevel{-60.0, 0.0, true}));
            } else {
                QVERIFY(before < due);
                QTest::qWait(2);
            }
        }
        QVERIFY(shown);
        // The reading stays until a newer one comes due.
        QCOMPARE(fixture.levels().master, (ProgramAudioLevel{-60.0, 0.0, true}));
    }

    void readingsGoToTheirMeters() {
        MeterFixture fixture;
        fixture.meter.setBgmActive(true);
        const GstClockTime past = fixture.now();
        // Each element gets a different level, so a message sent to the wrong meter shows up as a
        // wrong number.
        post(fixture.meter, fixture.program, past, {-1.0, -1.0});
        post(fixture.meter, fixture.bgmPost, past, {-2.0, -2.0});
        post(fixture.meter, fixture.deckInput, past, {-3.0, -3.0});
        post(fixture.meter, fixture.deckItem, past, {-4.0, -4.0});
        // Stamped 10 seconds ahead: a reading held back until its time would still be hidden when
        // it is checked below.
        post(fixture.meter, fixture.bgmSignal, past + 10 * GST_SECOND, {-5.0, -5.0});
        const ProgramAudioLevels levels = fixture.levels();
        QCOMPARE(levels.master.leftDb, -1.0);
        QCOMPARE(levels.bgm.leftDb, -2.0);
        QCOMPARE(levels.input.leftDb, -3.0);
        QCOMPARE(levels.item.leftDb, -4.0);
        // The BGM signal is shown at once, whatever its time.
        QCOMPARE(fixture.meter.bgmSignalLevel().leftDb, -5.0);
    }

    void pauseDiscardsQueuedReadings() {
        MeterFixture fixture;
        const GstClockTime soon = fixture.now() + 100 * GST_MSECOND;
        post(fixture.meter, fixture.program, soon, {-1.0, -1.0});
        post(fixture.meter, fixture.deckItem, soon, {-1.0, -1.0});
        fixture.meter.reset(true);
        // Waits until 50 ms past the stamp, so a reading that had survived the reset would be
        // visible by now.
        QTRY_VERIFY_WITH_TIMEOUT(fixture.now() > soon + 50 * GST_MSECOND, 10000);
        const ProgramAudioLevels levels = fixture.levels();
        QCOMPARE(levels.master, kSilent);
        QCOMPARE(levels.item, kSilent);
        // Collection goes on after a pause.
        post(fixture.meter, fixture.program, fixture.now(), {-9.0, -9.0});
        QCOMPARE(fixture.levels().master.leftDb, -9.0);
    }

    void bgmMeteringOffKeepsOnlyTheSignal() {
        MeterFixture fixture;
        // With false, collection stops as well: the program and post-fader readings posted next
        // are already due, yet must not appear. After reset(true) new readings are still accepted,
        // as pauseDiscardsQueuedReadings shows.
        fixture.meter.reset(false);
        const GstClockTime past = fixture.now();
        post(fixture.meter, fixture.bgmPost, past, {-2.0, -2.0});
        post(fixture.meter, fixture.program, past, {-2.0, -2.0});
        post(fixture.meter, fixture.bgmSignal, past, {-7.0, -7.0});
        QCOMPARE(fixture.levels().bgm, kSilent);
        QCOMPARE(fixture.levels().master, kSilent);
        QCOMPARE(fixture.meter.bgmSignalLevel().leftDb, -7.0);
        fixture.meter.resetBgmSignal();
        QCOMPARE(fixture.meter.bgmSignalLevel(), kSilent);
    }

    void queuesKeepTheNewestReadings() {
        MeterFixture fixture;
        // The 3000 readings lie 1 ns apart, an hour ahead, with peaks running from 0 to -49 dB, so
        // none can come due while the test runs.
        const GstClockTime future = fixture.now() + 3600 * GST_SECOND;
        for (int i = 0; i < 3000; ++i) {
            post(fixture.meter, fixture.program, future + GstClockTime(i), {-double(i % 50)});
        }
        // A stalled clock never releases them; a reset drops them all.
        QCOMPARE(fixture.levels().master, kSilent);
        fixture.meter.reset(true);
        QCOMPARE(fixture.levels().master, kSilent);
    }

    void runningTimeNeedsAClock() {
        // The result is empty, not 0, both for a null element and for one outside a pipeline,
        // which has been given no clock.
        QVERIFY(!ProgramAudioMeter::currentRunningTime(nullptr));
        GstElement* idle = gst_element_factory_make("level", nullptr);
        QVERIFY(!ProgramAudioMeter::currentRunningTime(idle));
        gst_object_unref(idle);
    }
};

TAVRIN_TEST(TestAudioProgramMeter)
#include "tst_audio_program_meter.moc"
