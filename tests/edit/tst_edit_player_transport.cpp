// Transport of the EDIT player on real media: the frame cadence at the sink, frame arithmetic,
// seeks, the forward scan, levels, the nominal setters and still frames.

#include "common/pad_probe.h"
#include "common/tavrin_test.h"
#include "edit/edit_player.h"
#include "edit_test_support.h"

#include <gst/gst.h>

#include <QImage>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace tavrin::test::edit;

namespace {

// Buffers reaching the video sink, and the first one after each flush.
struct SinkCount {
    // The counters are atomic because the probe callback updates them on a GStreamer streaming
    // thread while the test thread reads them.
    std::atomic<int> buffers{0};
    std::atomic<qint64> firstPtsMs{-1};
    // Holds -1 until a frame has followed a flush; a later flush overwrites it with its own first
    // frame.
    std::atomic<qint64> firstAfterFlushMs{-1};
    // The stamp of the first buffer seen, which opens the one-second window. It is set once and
    // not moved by a seek.
    std::atomic<qint64> windowStartMs{-1};
    std::atomic<int> inFirstSecond{0};
    // Set by a flush stop and taken back by the next buffer, so a single frame is recorded per
    // flush.
    std::atomic<bool> flushed{false};
    std::mutex mutex;
    std::vector<qint64> firstSecond;  // timestamps (ms) of the frames counted in inFirstSecond
    // Last, so that it goes first.
    std::optional<tavrin::test::PadProbe> probe;

    // Attach before loading: the prerolled frame then opens the window. A failed check in here
    // returns from this helper and not from the test that called it.
    void attach(EditPlayer& player) {
        GstElement* sink = sinkElement(player, "edit-video-sink");
        QVERIFY(sink);
        // The callback captures this object's address, so the SinkCount must stay where it is as
        // long as the probe lives.
        probe.emplace(
            sink, "sink",
            GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
            [this](GstPad* pad, GstPadProbeInfo* info) { return onData(pad, info, this); });
        // The lookup hands over a reference, which is given back once the probe is in place.
        gst_object_unref(sink);
    }
    static GstPadProbeReturn onData(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<SinkCount*>(data);
        // The mask lets both buffers and flush events in. Events have to leave here, since the
        // code below reads the probe data as a buffer.
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_FLUSH) {
            if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP)
                self->flushed = true;
            return GST_PAD_PROBE_OK;
        }
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        // Nanoseconds are cut to whole milliseconds, not rounded: frame 1 at 60 fps, 16,666,667
        // ns, becomes 16.
        const qint64 pts = qint64(GST_BUFFER_PTS(buffer) / GST_MSECOND);
        ++self->buffers;
        if (self->flushed.exchange(false))
            self->firstAfterFlushMs = pts;
        qint64 start = self->windowStartMs.load();
        if (start < 0) {
            self->windowStartMs = pts;
            start = pts;
        }
        // The window is half-open. At 25 fps from 0 it takes the stamps 0 to 960, which is 25
        // frames, and leaves out the one at 1000. The lower bound drops frames from before the
        // start after a backward seek.
        if (pts >= start && pts < start + 1000) {
            ++self->inFirstSecond;
            // Growing the vector may move its storage, so it shares a lock with typicalGapMs on
            // the test thread.
            std::lock_guard lock(self->mutex);
            self->firstSecond.push_back(pts);
        }
        return GST_PAD_PROBE_OK;
    }
    // The typical gap between the counted frames: a frame dropped as late on a busy machine
    // widens one gap and leaves the typical one.
    qint64 typicalGapMs() {
        std::lock_guard lock(mutex);
        std::vector<qint64> gaps;
        for (std::size_t i = 1; i < firstSecond.size(); ++i)
            gaps.push_back(firstSecond[i] - firstSecond[i - 1]);
        // No frame or a single one gives no gap; -1 then fails the cadence check, whose expected
        // gaps are 33 and 40.
        if (gaps.empty())
            return -1;
        // The median, and the upper of the two middle gaps for an even number: 33, 33, 34 and 67
        // give index 2, so 34. The wide gap of a dropped frame doesn't count as it would in a
        // mean.
        std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
        return gaps[gaps.size() / 2];
    }
};

}  // namespace

class TestEditPlayerTransport : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { initialize(); }

    void frameArithmetic_data() {
        QTest::addColumn<int>("numerator");
        QTest::addColumn<int>("denominator");
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<qint64>("from");
        QTest::addColumn<int>("frames");
        QTest::addColumn<qint64>("target");
        // Without a rate the frame lasts 33 ms; five of them back from 10 ms falls below zero and
        // is held at 0.
        QTest::newRow("no rate") << 0 << 0 << qint64(33) << qint64(10) << -5 << qint64(0);
        QTest::newRow("25 fps") << 25 << 1 << qint64(40) << qint64(1000) << 1 << qint64(1040);
        // 1000 ms is the start of frame 60. Frame 59 starts at 983.33 ms, rounded up to 984, while
        // subtracting the rounded 17 ms duration would give 983.
        QTest::newRow("60 fps") << 60 << 1 << qint64(17) << qint64(1000) << -1 << qint64(984);
        QTest::newRow("1000 fps") << 1000 << 1 << qint64(1) << qint64(5) << 3 << qint64(8);
        // The duration goes to the nearest millisecond and the step target rounds up: 33.37 ms
        // gives 33 for the one and 34 for the other.
        QTest::newRow("30000/1001") << 30000 << 1001 << qint64(33) << qint64(0) << 1 << qint64(34);
        QTest::newRow("back past the start")
            << 25 << 1 << qint64(40) << qint64(40) << -3 << qint64(0);
    }
    void frameArithmetic() {
        QFETCH(int, numerator);
        QFETCH(int, denominator);
        QFETCH(qint64, duration);
        QFETCH(qint64, from);
        QFETCH(int, frames);
        QFETCH(qint64, target);
        QCOMPARE(EditPlayer::frameDurationFor(numerator, denominator), duration);
        QCOMPARE(EditPlayer::frameStepTargetFor(from, frames, numerator, denominator), target);
    }

    void frameRateComesFromTheLoadedVideo_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<qint64>("stepFrom1000");
        // The fallback adds a plain 33 ms. Real 30 fps arithmetic would round 1033.33 up to 1034.
        QTest::newRow("nothing loaded") << QString() << qint64(33) << qint64(1033);
        QTest::newRow("VP8 25 fps") << vp8Clip25() << qint64(40) << qint64(1040);
        // Frame 61 at 60 fps starts at 1016.67 ms, which rounds up to 1017.
        QTest::newRow("H.264 60 fps") << redClip60() << qint64(17) << qint64(1017);
        // Media without a video stream keeps the same fallback as an empty player.
        QTest::newRow("WAV") << toneWav() << qint64(33) << qint64(1033);
    }
    void frameRateComesFromTheLoadedVideo() {
        QFETCH(QString, path);
        QFETCH(qint64, duration);
        QFETCH(qint64, stepFrom1000);
        EditPlayer player(nullptr);
        if (!path.isEmpty())
            QVERIFY(loadAndWait(player, path));
        QCOMPARE(player.frameDurationMs(), duration);
        QCOMPARE(player.frameStepTargetMs(1000, 1), stepFrom1000);
        QVERIFY(shutDown(player));
    }

    void cadenceAtTheSink_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("most");
        QTest::addColumn<int>("gapMs");
        // A gap of 33.33 ms puts 30 frames in a second. The bound of 31 leaves room for one stamp
        // just below 1000 ms that is cut to 999.
        QTest::newRow("60 fps halved") << redClip60() << 31 << 33;
        QTest::newRow("25 fps whole") << vp8Clip25() << 25 << 40;
    }
    // The frames of a second of video that reach the sink: never more than the cadence gives,
    // at its typical gap. A busy machine may drop a late frame, never add one.
    void cadenceAtTheSink() {
        QFETCH(QString, path);
        QFETCH(int, most);
        QFETCH(int, gapMs);
        EditPlayer player(nullptr);
        SinkCount count;
        count.attach(player);
        QVERIFY(loadAndWait(player, path));
        QVERIFY(player.play());
        // Going on to 1300 ms takes playback past the end of the counted second, so the window is
        // complete when it is read.
        QVERIFY(tickUntil(player, [&] { return player.positionMs() >= 1300; }));
        QVERIFY2(count.inFirstSecond <= most,
                 qPrintable(QString::number(count.inFirstSecond.load())));
        const qint64 gap = count.typicalGapMs();
        // Cut stamps 33.33 ms apart differ by 33 or 34, hence the tolerance of one.
        QVERIFY2(std::abs(gap - gapMs) <= 1, qPrintable(QString::number(gap)));
        QVERIFY(shutDown(player));
    }

    void firstFrameAfterAFlushingSeekPasses() {
        // The prerolled first frame had running time 0; so has the first frame after the seek.
        EditPlayer player(nullptr);
        SinkCount count;
        count.attach(player);
        QVERIFY(loadAndWait(player, redClip60()));
        // At 60 fps 1500 ms is exactly the start of frame 90. If halving the cadence dropped that
        // frame, the first stamp after the flush would be a later one.
        QVERIFY(player.seekAccurate(1500));
        QVERIFY(settled(player));
        QCOMPARE(count.firstAfterFlushMs.load(), qint64(1500));
        QVERIFY(shutDown(player));
    }

    void seeksStayInsideTheMedia_data() {
        QTest::addColumn<bool>("accurate");
        QTest::newRow("key unit") << false;
        QTest::newRow("accurate") << true;
    }
    void seeksStayInsideTheMedia() {
        QFETCH(bool, accurate);
        EditPlayer player(nullptr);
        QVERIFY(loadAndWait(player, toneWav()));
        const qint64 duration = player.durationMs();
        // Leaves room for the seek to 1000 ms to lie well inside the media, apart from both ends.
        QVERIFY(duration > 2000);
        auto seek = [&](qint64 ms) { return accurate ? player.seekAccurate(ms) : player.seek(ms); };
        QVERIFY(seek(1000));
        QVERIFY(settled(player));
        QVERIFY(qAbs(player.positionMs() - 1000) <= 20);
        // Targets outside the media are accepted and clamped, to 0 here and to the duration
        // further down; the seek still reports success.
        QVERIFY(seek(-5));
        QVERIFY(settled(player));
        QCOMPARE(player.positionMs(), qint64(0));
        QVERIFY(seek(duration + 5000));
        QVERIFY(settled(player));
        QVERIFY2(qAbs(player.positionMs() - duration) <= 20,
                 qPrintable(QString::number(player.positionMs())));
        QVERIFY(shutDown(player));
    }

    void stopRewindsAndPauses() {
        EditPlayer player(nullptr);
        QVERIFY(loadAndWait(player, redClip60()));
        QVERIFY(!player.isPlaying());
        QVERIFY(player.play());
        QVERIFY(player.isPlaying());
        QVERIFY(tickUntil(player, [&] { return player.positionMs() >= 500; }));
        QVERIFY(player.pause());
        // The pause is waited for before the position is read, so the check doesn't race the state
        // change.
        QVERIFY(settled(player));
        QVERIFY(!player.isPlaying());
        QVERIFY(player.positionMs() >= 500);
        QVERIFY(player.play());
        // Stop follows play with no wait between them, so it must also cope with a start still
        // under way.
        QVERIFY(player.stop());
        QVERIFY(settled(player));
        QVERIFY(!player.isPlaying());
        QCOMPARE(player.positionMs(), qint64(0));
        QVERIFY(player.hasMedia());

        // Played to its end without a scan: an end of stream, handed out once.
        QVERIFY(player.seekAccurate(player.durationMs() - 300));
        QVERIFY(settled(player));
        QVERIFY(player.play());
        QString text;
        int kind = EditPlayer::None;
        // takeEvent removes what it returns, so the predicate keeps the kind for the checks after
        // the wait.
        QVERIFY(tickUntil(player, [&] {
            kind = player.takeEvent(text);
            return kind != EditPlayer::None;
        }));
        QCOMPARE(kind, int(EditPlayer::EndOfStream));
        QVERIFY(text.isEmpty());
        QCOMPARE(player.takeEvent(text), int(EditPlayer::None));
        QVERIFY(player.hasMedia());
        QVERIFY(shutDown(player));
    }

    void forwardScan() {
        EditPlayer player(nullptr);
        QVERIFY(loadAndWait(player, redClip60()));
        const qint64 duration = player.durationMs();
        // A scan must be faster than normal speed. NaN is refused too, and so is a scan from the
        // very end, where there is nothing left to run through.
        QVERIFY(!player.startForwardScan(1.0));
        QVERIFY(!player.startForwardScan(std::nan("")));
        QVERIFY(player.seekAccurate(duration));
        QVERIFY(settled(player));
        QVERIFY(!player.startForwardScan(2.0));

        QVERIFY(player.seekAccurate(500));
        QVERIFY(settled(player));
        QVERIFY(player.startForwardScan(4.0));
        QVERIFY(!player.startForwardScan(4.0));
        QString text;
        int kind = EditPlayer::None;
        QVERIFY(tickUntil(player, [&] {
            kind = player.takeEvent(text);
            return kind != EditPlayer::None;
        }));
        // Reaching the end during a scan is reported as a scan boundary and not as an end of
        // stream.
        QCOMPARE(kind, int(EditPlayer::ScanBoundary));
        std::int64_t position = -1;
        // With these flags the reported position is the exact duration. The call below with (true,
        // false) gives the place reached and leaves the player playing.
        QVERIFY(player.stopForwardScan(false, true, position));
        QCOMPARE(position, std::int64_t(duration));
        // The first stop ended the scan, so a second one has nothing to stop and returns false.
        QVERIFY(!player.stopForwardScan(false, true, position));

        // A scan stopped where it is resumes playing from there.
        QVERIFY(player.seekAccurate(0));
        QVERIFY(settled(player));
        QVERIFY(player.startForwardScan(2.0));
        QVERIFY(tickUntil(player, [&] { return player.positionMs() >= 1000; }));
        position = -1;
        QVERIFY(player.stopForwardScan(true, false, position));
        QVERIFY(position >= 1000 && position < duration);
        QVERIFY(player.isPlaying());
        QVERIFY(shutDown(player));
    }

    void levelsFollowPlaybackAndTheNominalGain() {
        EditPlayer player(nullptr);
        QVERIFY(loadAndWait(player, redClip60()));
        QVERIFY(player.play());
        QVERIFY(tickUntil(player, [&] { return player.audioLevel().leftDb > -10; }));
        QVERIFY(qAbs(player.inputAudioLevel().leftDb + 6.0) <= 1.0);
        QVERIFY(qAbs(player.inputAudioLevel().rightDb + 6.0) <= 1.0);
        QVERIFY(!player.audioLevel().over);

        // +14 dB on a -6 dBFS tone: +8 dB reads +6 with over; the input before the chain stays.
        QVERIFY(player.setNominalVolume(std::pow(10.0, 14.0 / 20.0)));
        QVERIFY(tickUntil(player, [&] { return player.audioLevel().over; }));
        QCOMPARE(player.audioLevel().leftDb, 6.0);
        QCOMPARE(player.audioLevel().rightDb, 6.0);
        QVERIFY(qAbs(player.inputAudioLevel().leftDb + 6.0) <= 1.0);

        QVERIFY(player.pause());
        QVERIFY(settled(player));
        // Handles messages still queued on the bus: a level reading from before the pause must not
        // lift the meters off their floor again.
        player.processBusMessages();
        QCOMPARE(player.audioLevel().leftDb, -60.0);
        QCOMPARE(player.audioLevel().rightDb, -60.0);
        QVERIFY(!player.audioLevel().over);
        QCOMPARE(player.inputAudioLevel().leftDb, -60.0);
        QVERIFY(shutDown(player));
    }

    void offscreenSinkKeepsItsLastFrameInTime() {
        EditPlayer player(nullptr);
        GstElement* sink = sinkElement(player, "edit-video-sink");
        QVERIFY(sink);
        // Both names become QByteArray so that their text is compared and not the two pointers.
        QCOMPARE(QByteArray(G_OBJECT_TYPE_NAME(sink)), QByteArray("GstFakeSink"));
        // g_object_get writes a gboolean, which is as wide as an int; a C++ bool would be too
        // small for it.
        gboolean keeps = FALSE;
        gboolean sync = FALSE;
        g_object_get(sink, "enable-last-sample", &keeps, "sync", &sync, nullptr);
        gst_object_unref(sink);
        QVERIFY(keeps);
        QVERIFY(sync);
        QVERIFY(shutDown(player));
    }

    void nominalSetters() {
        EditPlayer player(nullptr);
        QVERIFY(!player.setNominalVolume(-1.0));
        QVERIFY(!player.setNominalVolume(std::nan("")));
        QVERIFY(player.setNominalVolume(0.0));
        // Negative zero compares equal to zero and has to pass like it; a check of the sign bit
        // would refuse it.
        QVERIFY(player.setNominalVolume(-0.0));
        // One band that is not a number is enough to refuse the whole setting.
        QVERIFY(!player.setNominalEq(0, std::nan(""), 0));
        QVERIFY(player.setNominalEq(-3, 6, 20));
        QVERIFY(!player.setNominalDelayFrames(7));
        QVERIFY(!player.setNominalDelayFrames(-1));
        QVERIFY(player.setNominalDelayFrames(3));
        // Reads the value back from the pipeline element, which shows that the accepted call
        // reached it and the refused ones left nothing behind.
        GstElement* delay = sinkElement(player, "edit-nominal-delay");
        QVERIFY(delay);
        int frames = -1;
        g_object_get(delay, "frames", &frames, nullptr);
        gst_object_unref(delay);
        QCOMPARE(frames, 3);
        QVERIFY(shutDown(player));
    }

    void stillFrameOnAnotherThread() {
        EditPlayer player(nullptr);
        QVERIFY(player.load(redClip60()));
        // Still preparing: nothing to grab.
        QVERIFY(!player.captureStillFrame());
        QVERIFY(tickUntil(player, [&] { return player.hasMedia(); }));
        QVERIFY(settled(player));
        std::function<QImage()> grab = player.captureStillFrame();
        QVERIFY(grab);
        QImage image;
        // The grabber runs away from the thread that made it. The join comes before the image is
        // read, so the two threads don't share it at once.
        std::thread worker([&] { image = grab(); });
        worker.join();
        QCOMPARE(image.size(), QSize(1920, 1080));
        const QColor centre = image.pixelColor(960, 540);
        // Wide limits instead of pure red, because lossy video and colour conversion shift the
        // values a little.
        QVERIFY2(centre.red() > 200 && centre.green() < 40 && centre.blue() < 40,
                 qPrintable(centre.name()));
        // The grabber owns its frame: it works after the player has moved on.
        QVERIFY(player.load(vp8Clip25()));
        QVERIFY(!player.captureStillFrame());
        // The new clip is still loading, so a frame of the old clip's size can come from the
        // grabber's own copy alone.
        QCOMPARE(grab().size(), QSize(1920, 1080));
        QVERIFY(tickUntil(player, [&] { return player.hasMedia(); }));
        QVERIFY(shutDown(player));
    }
};

TAVRIN_TEST(TestEditPlayerTransport)
#include "tst_edit_player_transport.moc"
