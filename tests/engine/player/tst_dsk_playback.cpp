#include "common/counter_clip.h"
#include "common/pad_probe.h"
#include "common/tavrin_test.h"
#include "dual_deck_test_support.h"

#include "compositor/program_gpu_compositor.h"
#include "player/dsk_playback.h"

#include <gst/gst.h>

#include <QtTest>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

using namespace tavrin::test::player;
using Status = DskPlayback::Status;

namespace {

// A started compositor with both DSK decks connected to it.
struct DskFixture {
    ProgramGpuCompositor compositor{nullptr, nullptr, {1920, 1080}};
    DskPlayback dsk;

    bool start() {
        if (!compositor.start() || !dsk.initialize())
            return false;
        dsk.attachCompositor(&compositor);
        return compositor.configureDskInput(0, dsk.pipeline(0), dsk.appSink(0))
               && compositor.configureDskInput(1, dsk.pipeline(1), dsk.appSink(1));
    }

    bool cueReady(const QString& path, int deadlineMs = 10000) {
        return dsk.cue(path, 0, -1, deadlineMs)
               && pollUntil([&] { dsk.pollBus(); },
                            [&] { return dsk.cueStatus() != Status::Preparing; })
               && dsk.cueStatus() == Status::Ready;
    }

    QImage picture() {
        const auto capture = compositor.captureStillFrame();
        return capture ? capture() : QImage();
    }

    bool shows(QColor color) {
        return pollUntil({}, [&] { return centreDistance(picture(), color) < 24; });
    }

    ~DskFixture() {
        dsk.shutdown();
        compositor.stop();
    }
};

// The running time of each picture a DSK deck's output takes, as its sink reads it, while it
// lives: its probe goes first, so the deck may play on after it.
struct SinkTimes {
    std::mutex lock;
    GstSegment segment;
    std::vector<GstClockTime> pts;
    std::vector<GstClockTime> running;
    std::optional<tavrin::test::PadProbe> probe;

    SinkTimes() { gst_segment_init(&segment, GST_FORMAT_UNDEFINED); }

    GstPadProbeReturn note(GstPadProbeInfo* info) {
        const std::lock_guard<std::mutex> guard(lock);
        GstEvent* event =
            (info->type & GST_PAD_PROBE_TYPE_EVENT_BOTH) ? GST_PAD_PROBE_INFO_EVENT(info) : nullptr;
        if (event && GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
            gst_event_copy_segment(event, &segment);
        } else if (event && GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
            // A seek starts the play-through over.
            pts.clear();
            running.clear();
        } else if (GstBuffer* buffer = (info->type & GST_PAD_PROBE_TYPE_BUFFER)
                                           ? GST_PAD_PROBE_INFO_BUFFER(info)
                                           : nullptr;
                   buffer && GST_BUFFER_PTS_IS_VALID(buffer)) {
            pts.push_back(GST_BUFFER_PTS(buffer));
            running.push_back(
                gst_segment_to_running_time(&segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer)));
        }
        return GST_PAD_PROBE_OK;
    }

    // Watches the sink of `appsink` after the player's own watch.
    void watch(GstElement* appsink) {
        probe.emplace(
            appsink, "sink",
            GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM
                            | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
            [this](GstPad*, GstPadProbeInfo* info) { return note(info); });
    }

    int passesBegun() {
        const std::lock_guard<std::mutex> guard(lock);
        int passes = pts.empty() ? 0 : 1;
        for (std::size_t i = 1; i < pts.size(); ++i)
            passes += pts[i] < pts[i - 1] ? 1 : 0;
        return passes;
    }
};

}  // namespace

class TestDskPlayback : public QObject {
    Q_OBJECT

    QString green_;
    QString magenta_;

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        green_ = makeClip(QStringLiteral("dsk-green.avi"), QColor(0, 255, 0), 0, 4);
        magenta_ = makeClip(QStringLiteral("dsk-magenta.avi"), QColor(255, 0, 255), 440, 4);
        QVERIFY(!green_.isEmpty() && !magenta_.isEmpty());
    }

    void invalidPointsRaiseAnError() {
        DskFixture fixture;
        QVERIFY(fixture.start());
        QVERIFY(!fixture.dsk.cue(green_, 5000, 5000));
        QString text;
        QCOMPARE(fixture.dsk.takeEvent(text), PlayerEvent::Error);
        QCOMPARE(text, QStringLiteral("The DSK In or Out point is invalid."));
        QCOMPARE(fixture.dsk.cueStatus(), Status::Idle);
    }

    void cutThenCrossfadeBetweenDecks() {
        DskFixture fixture;
        QVERIFY(fixture.start());
        // With nothing active a crossfade is a cut at the given opacity.
        QVERIFY(fixture.cueReady(green_));
        QVERIFY(fixture.dsk.takeCue(true, true, 1.0f));
        QVERIFY(!fixture.dsk.crossfadeActive());
        QCOMPARE(fixture.dsk.status(), Status::OnAir);
        QVERIFY(fixture.dsk.isPlaying());
        QVERIFY(fixture.shows(QColor(0, 255, 0)));

        // The standby is the other deck; its audio never reaches anything.
        QVERIFY(fixture.cueReady(magenta_));
        QVERIFY(fixture.dsk.takeCue(true, true, 1.0f));
        QVERIFY(fixture.dsk.crossfadeActive());
        // No cue while a crossfade runs.
        QVERIFY(!fixture.dsk.cue(green_, 0, -1));
        QVERIFY(fixture.dsk.setCrossfadeProgress(0.5f));
        QVERIFY(pollUntil({}, [&] {
            const QImage picture = fixture.picture();
            if (picture.isNull())
                return false;
            const QRgb centre = picture.pixel(960, 540);
            return qRed(centre) > 80 && qRed(centre) < 180 && qGreen(centre) > 80;
        }));
        // Opacity scales both layers during the crossfade.
        QVERIFY(fixture.dsk.setVideoOpacity(0.0f));
        // The incoming layer vanishes; the outgoing one keeps its share of the opacity it had.
        QVERIFY(fixture.shows(QColor(0, 128, 0)));
        QVERIFY(fixture.dsk.setVideoOpacity(1.0f));
        QVERIFY(fixture.dsk.setCrossfadeProgress(1.0f));
        QVERIFY(!fixture.dsk.crossfadeActive());
        QVERIFY(fixture.shows(QColor(255, 0, 255)));

        // Paused and restarted at IN.
        QVERIFY(fixture.dsk.pause());
        QVERIFY(!fixture.dsk.isPlaying());
        QVERIFY(fixture.dsk.restartFromIn(true));
        QVERIFY(fixture.dsk.isPlaying());

        // An end of stream of the active deck replaces a pending error.
        GstElement* active = fixture.dsk.pipeline(1);
        QVERIFY(!fixture.cueReady(QStringLiteral("/nowhere/key.avi")));
        gst_element_post_message(active, gst_message_new_eos(GST_OBJECT(active)));
        QVERIFY(
            pollUntil([&] { fixture.dsk.pollBus(); }, [&] { return !fixture.dsk.isPlaying(); }));
        QString text;
        QCOMPARE(fixture.dsk.takeEvent(text), PlayerEvent::EndOfStream);

        QVERIFY(fixture.dsk.clear());
        QCOMPARE(fixture.dsk.status(), Status::Idle);
        QVERIFY(fixture.shows(QColor(0, 0, 0)));
    }

    // The fade-out written ahead for the ON item's end comes over the layer's own level; taken
    // back, the layer keeps the opacity it shows; the next item taken starts without it.
    void endingComesOverTheLevel() {
        using Ramp = DskPlayback::LevelRamp;
        DskFixture fixture;
        QVERIFY(fixture.start());
        QVERIFY(fixture.cueReady(green_));
        QVERIFY(fixture.dsk.takeCue(false, false, 1.0f));
        QVERIFY(fixture.dsk.setEnding(Ramp::constant(0.5f)));
        QVERIFY(fixture.shows(QColor(0, 128, 0)));
        QVERIFY(fixture.dsk.setVideoOpacity(0.5f));
        QVERIFY(fixture.shows(QColor(0, 64, 0)));
        const int64_t now = tavrin::levels::rampClockNowNs();
        QCOMPARE(fixture.dsk.videoOpacityAt(now), 0.25f);

        QVERIFY(fixture.dsk.dropEnding());
        QVERIFY(!fixture.dsk.endingWritten());
        QCOMPARE(fixture.dsk.levelAt(now), 0.25f);
        QCOMPARE(fixture.dsk.endingAt(now), 1.0f);
        QVERIFY(fixture.shows(QColor(0, 64, 0)));

        // An ending that has run its course leaves nothing to see until the next item.
        QVERIFY(fixture.dsk.setVideoOpacity(1.0f));
        QVERIFY(fixture.dsk.setEnding({1.0f, 0.0f, now - 2000000, 1000000}));
        QVERIFY(fixture.shows(QColor(0, 0, 0)));
        QVERIFY(fixture.cueReady(magenta_));
        QVERIFY(fixture.dsk.takeCue(false, false, 1.0f));
        QVERIFY(!fixture.dsk.endingWritten());
        QVERIFY(fixture.shows(QColor(255, 0, 255)));
    }

    void failuresOfTheActiveDeckHideTheKey() {
        DskFixture fixture;
        QVERIFY(fixture.start());
        QVERIFY(fixture.cueReady(green_));
        QVERIFY(fixture.dsk.takeCue(true, false, 1.0f));
        QVERIFY(fixture.shows(QColor(0, 255, 0)));
        GST_ELEMENT_ERROR(fixture.dsk.pipeline(0), RESOURCE, READ, ("Could not read."), (nullptr));
        QVERIFY(pollUntil([&] { fixture.dsk.pollBus(); },
                          [&] { return fixture.dsk.status() == Status::Failed; }));
        QVERIFY(fixture.dsk.mediaOffline());
        QString text;
        QCOMPARE(fixture.dsk.takeEvent(text), PlayerEvent::OnAirError);
        QCOMPARE(text, QStringLiteral("Could not read."));
        QVERIFY(fixture.shows(QColor(0, 0, 0)));
    }

    // A clip that goes round shows its OUT frame for a whole frame, as every other, wherever the
    // OUT point falls in it and however its demuxer counts the end of a pass: each picture's
    // running time on the output is one frame after the last one's, across every pass's end.
    void passesFollowFrameForFrame_data() {
        QTest::addColumn<int>("numerator");
        QTest::addColumn<int>("denominator");
        QTest::addColumn<qint64>("outMs");
        QTest::newRow("25 fps, OUT on a frame's start") << 25 << 1 << qint64(1000);
        QTest::newRow("25 fps, OUT a frame earlier") << 25 << 1 << qint64(960);
        QTest::newRow("29.97 fps, OUT inside its frame") << 30000 << 1001 << qint64(1001);
    }
    void passesFollowFrameForFrame() {
        QFETCH(int, numerator);
        QFETCH(int, denominator);
        QFETCH(qint64, outMs);
        const QString clip = tavrin::test::counterClip(numerator, denominator);
        QVERIFY(!clip.isEmpty());
        DskFixture fixture;
        QVERIFY(fixture.start());
        SinkTimes deck0;
        SinkTimes deck1;
        deck0.watch(fixture.dsk.appSink(0));
        deck1.watch(fixture.dsk.appSink(1));
        QVERIFY(fixture.dsk.cue(clip, 0, outMs));
        QVERIFY(pollUntil([&] { fixture.dsk.pollBus(); },
                          [&] { return fixture.dsk.cueStatus() != Status::Preparing; }));
        QCOMPARE(fixture.dsk.cueStatus(), Status::Ready);
        QVERIFY(fixture.dsk.takeCue(true, false, 1.0f));
        fixture.dsk.setLoopingPasses(2);
        SinkTimes& times = deck0.passesBegun() > 0 ? deck0 : deck1;
        // The third pass's first pictures, and the second's end with them.
        QVERIFY(
            pollUntil([&] { fixture.dsk.pollBus(); }, [&] { return times.passesBegun() == 3; }));
        QTest::qWait(200);

        const std::lock_guard<std::mutex> guard(times.lock);
        const GstClockTime frameNs = gst_util_uint64_scale_int(GST_SECOND, denominator, numerator);
        QStringList steps;
        int rounds = 0;
        for (std::size_t i = 1; i < times.running.size(); ++i) {
            const qint64 stepNs = qint64(times.running[i]) - qint64(times.running[i - 1]);
            const bool round = times.pts[i] < times.pts[i - 1];
            rounds += round ? 1 : 0;
            if (std::llabs(stepNs - qint64(frameNs)) > 1000)
                steps << QStringLiteral("%1 ms after the picture at %2 ms%3")
                             .arg(double(stepNs) / GST_MSECOND)
                             .arg(double(times.pts[i - 1]) / GST_MSECOND)
                             .arg(round ? QStringLiteral(" (going round)") : QString());
        }
        QCOMPARE(rounds, 2);
        QVERIFY2(steps.isEmpty(), qPrintable(steps.join(QStringLiteral(", "))));
    }

    void cueFailures_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("offline");
        QTest::addColumn<QString>("detail");
        QTest::newRow("missing")
            << QStringLiteral("/nowhere/key.avi") << true
            << QStringLiteral("Media offline: the file is missing or did not respond in time.");
        QTest::newRow("audio only")
            << QStringLiteral("audio-only") << false
            << QStringLiteral("No playable video stream was found in the DSK item.");
        QTest::newRow("previous source still stopping")
            << QStringLiteral("held-stop") << false
            << QStringLiteral("The previous DSK source is still stopping.");
    }
    void cueFailures() {
        QFETCH(QString, path);
        QFETCH(bool, offline);
        QFETCH(QString, detail);
        if (path == QLatin1String("audio-only"))
            path = makeClip(QStringLiteral("dsk-audio.wav"), QColor(), 440, 2);
        DskFixture fixture;
        QVERIFY(fixture.start());
        std::unique_ptr<StopBlocker> blocker;
        int deadlineMs = 10000;
        if (path == QLatin1String("held-stop")) {
            // The cued source does not let go; the next cue on its deck outlives its deadline
            // (the test's is 0 ms instead of 10 s).
            // Nothing is on air, so both cues go to deck 0.
            QVERIFY(fixture.cueReady(green_));
            blocker =
                std::make_unique<StopBlocker>(fixture.dsk.pipeline(0), StopBlocker::Mode::Hold);
            path = magenta_;
            deadlineMs = 0;
        }
        QVERIFY(!fixture.cueReady(path, deadlineMs));
        if (blocker)
            blocker->release();
        QCOMPARE(fixture.dsk.cueStatus(), Status::Failed);
        QCOMPARE(fixture.dsk.cueMediaOffline(), offline);
        QCOMPARE(fixture.dsk.errorDetail(), detail);
        QString text;
        QCOMPARE(fixture.dsk.takeEvent(text), PlayerEvent::Error);
        QVERIFY(!fixture.dsk.takeCue(true, false, 1.0f));
    }
};

TAVRIN_TEST(TestDskPlayback)
#include "tst_dsk_playback.moc"
