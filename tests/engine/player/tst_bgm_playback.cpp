#include "common/pad_probe.h"
#include "common/tavrin_test.h"
#include "dual_deck_test_support.h"

#include "player/bgm_playback.h"
#include "player/dual_deck_player_ramp.h"
#include "program_audio/program_audio_bridge.h"
#include "program_audio/program_gain.h"

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

using namespace tavrin::test::player;
using Status = BgmPlayback::Status;

namespace {

GstBusSyncReply keepLevelsOffTheBus(GstBus*, GstMessage* message, gpointer) {
    return GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT ? GST_BUS_DROP : GST_BUS_PASS;
}

// Counts the ends of stream the pipeline posts (in the posting thread, before they queue).
bool settles(BgmPlayback& bgm) {
    return pollUntil([&] { bgm.pollBus(); }, [&] { return bgm.status() != Status::Loading; });
}

// The program's side of the BGM channel: the item-fade stage the layer writes, and the left
// channel of what leaves it, in order.
class FadeReceiver {
public:
    FadeReceiver() {
        if (!tavrin::registerProgramAudioBridge() || !tavrin::registerProgramGain())
            return;
        GError* error = nullptr;
        pipeline_ = gst_parse_launch(
            "tavrinaudiosrc channel=bgm-audio ! tavringain name=fade ! "
            "fakesink name=out sync=false async=false signal-handoffs=true",
            &error);
        if (error)
            g_error_free(error);
        if (!pipeline_)
            return;
        gst_object_ref_sink(pipeline_);
        GstClock* clock = gst_system_clock_obtain();
        gst_pipeline_use_clock(GST_PIPELINE(pipeline_), clock);
        gst_object_unref(clock);
        stage_ = gst_bin_get_by_name(GST_BIN(pipeline_), "fade");
        GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
        g_signal_connect(out, "handoff", G_CALLBACK(&FadeReceiver::handoff), this);
        gst_object_unref(out);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
    ~FadeReceiver() {
        if (!pipeline_)
            return;
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(stage_);
        gst_object_unref(pipeline_);
    }
    GstElement* stage() const { return stage_; }
    std::vector<float> left() {
        std::lock_guard guard(lock_);
        return left_;
    }

private:
    static void handoff(GstElement*, GstBuffer* buffer, GstPad*, gpointer data) {
        auto* self = static_cast<FadeReceiver*>(data);
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
            return;
        const auto* samples = reinterpret_cast<const float*>(map.data);
        std::lock_guard guard(self->lock_);
        for (gsize i = 0; i + 1 < map.size / sizeof(float); i += 2)
            self->left_.push_back(samples[i]);
        gst_buffer_unmap(buffer, &map);
    }

    GstElement* pipeline_ = nullptr;
    GstElement* stage_ = nullptr;
    std::mutex lock_;
    std::vector<float> left_;
};

// Polls until the layer tells its end of stream, then waits for its last audio to come through.
bool reachesItsEnd(BgmPlayback& bgm) {
    QString text;
    if (!pollUntil([&] { bgm.pollBus(); },
                   [&] { return bgm.takeEvent(text) == PlayerEvent::EndOfStream; }))
        return false;
    QTest::qWait(200);
    return true;
}

// The BGM layer on the machine's clock, its item's fades written on `receiver`'s stage.
bool feeds(BgmPlayback& bgm, FadeReceiver& receiver) {
    if (!receiver.stage() || !bgm.initialize(keepLevelsOffTheBus, nullptr))
        return false;
    GstClock* clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(bgm.pipeline()), clock);
    gst_object_unref(clock);
    bgm.setItemFadeStage(receiver.stage());
    return true;
}

}  // namespace

class TestBgmPlayback : public QObject {
    Q_OBJECT

    QString music_;

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        music_ = makeClip(QStringLiteral("bgm.wav"), QColor(), 660, 4);
        QVERIFY(!music_.isEmpty());
    }

    void transportParksAtInAndClampsSeeks() {
        BgmPlayback bgm;
        QVERIFY(bgm.initialize(keepLevelsOffTheBus, nullptr));
        QVERIFY(!bgm.initialize(keepLevelsOffTheBus, nullptr));
        QCOMPARE(bgm.stop(), int(BgmPlayback::NothingToStop));
        QCOMPARE(bgm.status(), Status::Idle);

        // OUT equal to IN is refused and changes nothing.
        QVERIFY(!bgm.load(music_, 1000, 1000));
        QCOMPARE(bgm.status(), Status::Idle);

        QVERIFY(bgm.load(music_, 1000, 3000));
        QVERIFY(settles(bgm));
        QCOMPARE(bgm.status(), Status::Ready);
        QVERIFY(bgm.hasAudio());
        QVERIFY(bgm.play());
        QCOMPARE(bgm.status(), Status::Playing);
        QVERIFY(bgm.seek(200));
        QVERIFY(pollUntil({}, [&] {
            const qint64 position = bgm.positionMs();
            return position >= 1000 && position < 1500;
        }));
        QVERIFY(bgm.pause());
        QCOMPARE(bgm.status(), Status::Paused);
        QVERIFY(bgm.seek(9000));
        QVERIFY(pollUntil(
            {}, [&] { return bgm.positionMs() == 3000; }, 10000));
        QCOMPARE(bgm.stop(), int(BgmPlayback::StoppedOrCleared));
        QCOMPARE(bgm.status(), Status::Stopped);
        QCOMPARE(bgm.positionMs(), 1000);

        // Played to OUT: an end of stream, and no error is overwritten by it.
        QVERIFY(bgm.seek(2800));
        QVERIFY(bgm.play());
        QString text;
        QVERIFY(pollUntil([&] { bgm.pollBus(); },
                          [&] { return bgm.takeEvent(text) == PlayerEvent::EndOfStream; }));
        QCOMPARE(bgm.status(), Status::Playing);
        QVERIFY(bgm.shutdown());
    }

    // An MP3 is its sound: the encoder's delay and padding (a 1.5 s tone is 63 frames of 1152
    // samples, 1.512 s, with the delay before it) are neither in its length nor played, whoever
    // wrote its tag. Without its OUT point it plays a 1.5 s tone of whole periods, 72000 samples
    // at 48 kHz, without a dip or a break from its first sample to its last; a pass that goes on
    // follows the last one's sound in running time, sample for sample, as many samples more.
    void anMp3IsAsLongAsItsSound_data() {
        QTest::addColumn<QString>("encoder");
        QTest::addColumn<int>("passes");
        QTest::newRow("lame") << QStringLiteral("lame") << 1;
        QTest::newRow("ffmpeg") << QStringLiteral("ffmpeg") << 1;
        QTest::newRow("lame, looped") << QStringLiteral("lame") << 2;
        QTest::newRow("ffmpeg, looped") << QStringLiteral("ffmpeg") << 2;
    }

    void anMp3IsAsLongAsItsSound() {
        QFETCH(QString, encoder);
        QFETCH(int, passes);
        const QString wav = makeClip(QStringLiteral("bgm-sound.wav"), QColor(), 660, 1.5);
        QVERIFY(!wav.isEmpty());
        const QString mp3 = makeVbrMp3(wav, QStringLiteral("bgm-%1.mp3").arg(encoder), encoder);
        QVERIFY(!mp3.isEmpty());
        FadeReceiver receiver;
        BgmPlayback bgm;
        QVERIFY(feeds(bgm, receiver));
        QVERIFY(bgm.load(mp3, 0, -1));
        bgm.setLoopingPasses(passes - 1);
        QVERIFY(settles(bgm));
        QCOMPARE(bgm.status(), Status::Ready);
        const qint64 length = bgm.durationMs();
        QVERIFY2(std::abs(length - 1500) <= 1, qPrintable(QString::number(length)));
        // Where each buffer that reaches the layer's output starts in running time against where
        // the one before it ended: the widest step either way.
        struct Steps {
            GstClockTime lastEnd = GST_CLOCK_TIME_NONE;
            GstClockTime widest = 0;
        } steps;
        GstElement* output = gst_bin_get_by_name(GST_BIN(bgm.pipeline()), "bgm-audio-output");
        QVERIFY(output);
        tavrin::test::PadProbe probe(
            output, "sink", GST_PAD_PROBE_TYPE_BUFFER,
            [&steps](GstPad* pad, GstPadProbeInfo* info) {
                GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
                const GstClockTime end = tavrin::player::bufferEndRunningTime(pad, buffer);
                if (!GST_CLOCK_TIME_IS_VALID(end) || !GST_BUFFER_DURATION_IS_VALID(buffer))
                    return GST_PAD_PROBE_OK;
                const GstClockTime start = end - GST_BUFFER_DURATION(buffer);
                if (GST_CLOCK_TIME_IS_VALID(steps.lastEnd))
                    steps.widest =
                        std::max(steps.widest, start > steps.lastEnd ? start - steps.lastEnd
                                                                     : steps.lastEnd - start);
                steps.lastEnd = end;
                return GST_PAD_PROBE_OK;
            });
        gst_object_unref(output);
        QVERIFY(bgm.play());
        QVERIFY(reachesItsEnd(bgm));
        const std::vector<float> left = receiver.left();
        probe.remove();
        QVERIFY(bgm.shutdown());

        QVERIFY2(steps.widest <= GST_MSECOND,
                 qPrintable(QStringLiteral("a step of %1 ms in running time")
                                .arg(double(steps.widest) / double(GST_MSECOND))));
        const std::size_t kSound = std::size_t(passes) * 72000;
        QVERIFY2(left.size() + 48 >= kSound && left.size() <= kSound + 48,
                 qPrintable(QStringLiteral("%1 frames for %2").arg(left.size()).arg(kSound)));
        // A sine follows x[n+1] = 2 cos(w) x[n] - x[n-1] sample by sample: a sample lost or
        // added breaks that far beyond the encoder's noise (a few hundredths of the peak here).
        const double twoCos = 2.0 * std::cos(2.0 * M_PI * 660.0 / 48000.0);
        double peak = 0.0;
        for (float sample : left)
            peak = std::max(peak, double(std::abs(sample)));
        for (std::size_t n = 1; n + 1 < left.size(); ++n) {
            const double residual = std::abs(left[n + 1] - twoCos * left[n] + left[n - 1]);
            QVERIFY2(residual < peak / 4.0,
                     qPrintable(QStringLiteral("a break of %1 at frame %2").arg(residual).arg(n)));
        }
        // The tone's level in every 5 ms window (three periods and more), against its own.
        constexpr std::size_t kWindow = 240;
        double toneSum = 0.0;
        for (std::size_t i = 0; i < left.size(); ++i)
            toneSum += double(left[i]) * left[i];
        const double tone = std::sqrt(toneSum / double(left.size()));
        for (std::size_t start = 0; start + kWindow <= left.size(); start += kWindow / 2) {
            double sum = 0.0;
            for (std::size_t i = start; i < start + kWindow; ++i)
                sum += double(left[i]) * left[i];
            const double level = std::sqrt(sum / double(kWindow));
            QVERIFY2(level > tone / 2.0 && level < tone * 2.0,
                     qPrintable(QStringLiteral("%1 at frame %2 of a tone at %3")
                                    .arg(level)
                                    .arg(start)
                                    .arg(tone)));
        }
    }

    void loadFailures_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("offline");
        QTest::addColumn<QString>("detail");
        QTest::newRow("missing file")
            << QStringLiteral("/nowhere/music.wav") << true
            << QStringLiteral("Media offline: the file is missing or did not respond in time.");
        QTest::newRow("no audio stream")
            << QStringLiteral("video-only") << false
            << QStringLiteral("No playable audio stream was found in the BGM item.");
        QTest::newRow("previous source still stopping")
            << QStringLiteral("held-stop") << false
            << QStringLiteral("The previous BGM source is still stopping.");
    }
    void loadFailures() {
        QFETCH(QString, path);
        QFETCH(bool, offline);
        QFETCH(QString, detail);
        if (path == QLatin1String("video-only"))
            path = makeClip(QStringLiteral("silent.avi"), QColor(0, 0, 255), 0, 2);
        BgmPlayback bgm;
        QVERIFY(bgm.initialize(keepLevelsOffTheBus, nullptr));
        std::unique_ptr<StopBlocker> blocker;
        int deadlineMs = 10000;
        if (path == QLatin1String("held-stop")) {
            // The source playing now does not let go; the next load outlives its deadline (the
            // test's is 0 ms instead of 10 s).
            QVERIFY(bgm.load(music_, 0, -1));
            QVERIFY(settles(bgm));
            QVERIFY(bgm.play());
            blocker = std::make_unique<StopBlocker>(bgm.pipeline(), StopBlocker::Mode::Hold);
            path = music_;
            deadlineMs = 0;
        }
        QVERIFY(bgm.load(path, 0, -1, deadlineMs));
        QVERIFY(settles(bgm));
        QCOMPARE(bgm.status(), Status::Error);
        QCOMPARE(bgm.mediaOffline(), offline);
        QCOMPARE(bgm.errorDetail(), detail);
        QVERIFY(!bgm.play());
        if (blocker) {
            QVERIFY(bgm.retirementPending());
            blocker->release();
        }
        // Stop on an error clears it.
        QCOMPARE(bgm.stop(), int(BgmPlayback::StoppedOrCleared));
        QCOMPARE(bgm.status(), Status::Idle);
        QVERIFY(pollUntil({}, [&] { return !bgm.retirementPending(); }));
        QVERIFY(bgm.shutdown());
    }

    // The item reaches its end and the end of stream is queued, unread, when a repeat seeks back
    // to IN or STOP parks there: the flush voids that end, and only the next play-through's end
    // is reported. Read later, the old end cut the next pass short after one poll.
    void endOfStreamQueuedBeforeAFlushIsVoid_data() {
        QTest::addColumn<bool>("stop");
        QTest::newRow("seek back to IN") << false;
        QTest::newRow("stop at IN") << true;
    }
    void endOfStreamQueuedBeforeAFlushIsVoid() {
        QFETCH(bool, stop);
        BgmPlayback bgm;
        QVERIFY(bgm.initialize(keepLevelsOffTheBus, nullptr));
        QVERIFY(bgm.load(music_, 3000, 3600));
        QVERIFY(settles(bgm));
        QVERIFY(bgm.play());
        // The pass has played to its end; the poll has not read that yet.
        QVERIFY(pollUntil({}, [&] { return bgm.positionMs() >= 3580; }));
        if (stop) {
            QCOMPARE(bgm.stop(), int(BgmPlayback::StoppedOrCleared));
            QCOMPARE(bgm.status(), Status::Stopped);
        } else {
            QVERIFY(bgm.seek(0));
        }
        bgm.pollBus();
        QString text;
        QCOMPARE(bgm.takeEvent(text), PlayerEvent::None);
        if (stop)
            QVERIFY(bgm.play());
        QVERIFY(pollUntil([&] { bgm.pollBus(); },
                          [&] { return bgm.takeEvent(text) == PlayerEvent::EndOfStream; }));
        QVERIFY(bgm.shutdown());
    }

    // The item's fades are the layer's: it writes them by the position in the item, on the
    // media clock, and writes them again when the timing moves (a pause, a pass that goes on).
    // What leaves the program's stage follows the item's curve by position, sample block by
    // sample block, whatever the GUI thread does meanwhile (here: nothing at all).
    void itemFadesFollowThePosition_data() {
        QTest::addColumn<int>("outMs");
        QTest::addColumn<int>("fadeInMs");
        QTest::addColumn<int>("fadeOutMs");
        QTest::addColumn<int>("passes");
        QTest::addColumn<int>("pauseAtMs");
        QTest::newRow("fade-in and fade-out") << 3000 << 400 << 1000 << 1 << -1;
        QTest::newRow("paused in the fade-out") << 3000 << 0 << 1000 << 1 << 2400;
        QTest::newRow("paused before the fade-out") << 3000 << 300 << 1000 << 1 << 1200;
        QTest::newRow("a pass that goes on") << 1500 << 200 << 500 << 2 << -1;
        QTest::newRow("fades longer than the item") << 1500 << 1000 << 1000 << 1 << -1;
    }
    void itemFadesFollowThePosition() {
        QFETCH(int, outMs);
        QFETCH(int, fadeInMs);
        QFETCH(int, fadeOutMs);
        QFETCH(int, passes);
        QFETCH(int, pauseAtMs);
        FadeReceiver receiver;
        BgmPlayback bgm;
        QVERIFY(feeds(bgm, receiver));
        QVERIFY(bgm.load(music_, 0, outMs));
        bgm.setItemFades(fadeInMs, fadeOutMs);
        bgm.setLoopingPasses(passes - 1);
        QVERIFY(settles(bgm));
        QVERIFY(bgm.play());
        if (pauseAtMs >= 0) {
            QVERIFY(pollUntil({}, [&] { return bgm.positionMs() >= pauseAtMs; }));
            QVERIFY(bgm.pause());
            QTest::qWait(500);
            QVERIFY(bgm.play());
        }
        QVERIFY(reachesItsEnd(bgm));
        const std::vector<float> left = receiver.left();
        QVERIFY(bgm.shutdown());

        // Sample by sample the media position (no sample of the item is lost or added); each
        // pass plays its OUT millisecond too.
        const qint64 passMs = outMs + 1;
        const std::size_t total = std::size_t(48 * passMs * passes);
        QVERIFY2(left.size() >= total && left.size() <= total + 48,
                 qPrintable(QStringLiteral("%1 frames for %2").arg(left.size()).arg(total)));
        const auto expected = [&](double ms) {
            const double inPass = std::fmod(ms, double(passMs));
            double level = std::min(1.0, (double(passMs) - inPass) / fadeOutMs);
            if (fadeInMs > 0)
                level = std::min(level, inPass / fadeInMs);
            return std::clamp(level, 0.0, 1.0);
        };
        // Each 10 ms block's level against the curve's over the same samples, relative to the
        // tone's own level (read where the curve is well up).
        constexpr std::size_t kBlock = 480;
        std::vector<double> rms;
        std::vector<double> curve;
        for (std::size_t start = 0; start + kBlock <= total; start += kBlock) {
            double sum = 0.0;
            double wanted = 0.0;
            for (std::size_t i = start; i < start + kBlock; ++i) {
                sum += double(left[i]) * left[i];
                wanted += std::pow(expected(double(i) / 48.0), 2.0);
            }
            rms.push_back(std::sqrt(sum / kBlock));
            curve.push_back(std::sqrt(wanted / kBlock));
        }
        std::vector<double> ratios;
        for (std::size_t b = 0; b < rms.size(); ++b)
            if (curve[b] >= 0.3)
                ratios.push_back(rms[b] / curve[b]);
        QVERIFY(!ratios.empty());
        std::nth_element(ratios.begin(), ratios.begin() + std::ptrdiff_t(ratios.size() / 2),
                         ratios.end());
        const double tone = ratios[ratios.size() / 2];
        QVERIFY(tone > 0.05);
        for (std::size_t b = 0; b < rms.size(); ++b) {
            const double want = curve[b];
            const double got = rms[b] / tone;
            // Within 0.3 dB where the curve is above -30 dB, otherwise no louder than -30 dB.
            const bool fits = want > 0.0316
                                  ? std::abs(20.0 * std::log10(std::max(got, 1e-9) / want)) <= 0.3
                                  : got <= 0.0316 * 1.04;
            QVERIFY2(fits,
                     qPrintable(QStringLiteral("%1 of the tone at %2 ms where the curve is %3")
                                    .arg(got, 0, 'f', 3)
                                    .arg(b * 10)
                                    .arg(want, 0, 'f', 3)));
        }
    }

    void busErrorsMarkOfflineAndEndOfStreamKeepsThem() {
        BgmPlayback bgm;
        QVERIFY(bgm.initialize(keepLevelsOffTheBus, nullptr));
        QVERIFY(bgm.load(music_, 0, -1));
        QVERIFY(settles(bgm));
        QVERIFY(bgm.play());
        GstElement* playbin = bgm.pipeline();
        GST_ELEMENT_ERROR(playbin, RESOURCE, NOT_FOUND, ("Resource not found."), (nullptr));
        gst_element_post_message(playbin, gst_message_new_eos(GST_OBJECT(playbin)));
        QVERIFY(pollUntil([&] { bgm.pollBus(); }, [&] { return bgm.status() == Status::Error; }));
        QVERIFY(bgm.mediaOffline());
        QString text;
        QCOMPARE(bgm.takeEvent(text), PlayerEvent::Error);
        QCOMPARE(text, QStringLiteral("Resource not found."));
        QCOMPARE(bgm.takeEvent(text), PlayerEvent::None);
        QVERIFY(bgm.shutdown());
    }

    void unconfirmedShutdownKeepsThePipeline() {
        auto* bgm = new BgmPlayback;
        QVERIFY(bgm->initialize(keepLevelsOffTheBus, nullptr));
        GstElement* playbin = GST_ELEMENT(gst_object_ref(bgm->pipeline()));
        StopBlocker blocker(playbin, StopBlocker::Mode::Refuse);
        QVERIFY(gst_element_set_state(playbin, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE);
        QTest::ignoreMessage(QtWarningMsg, "BGM playbin rejected GST_STATE_NULL");
        QVERIFY(!bgm->shutdown());
        QTest::ignoreMessage(QtWarningMsg, "BGM playbin rejected GST_STATE_NULL");
        QTest::ignoreMessage(
            QtWarningMsg,
            "Skipping unsafe BGM playback release after shutdown could not be confirmed");
        delete bgm;
        QVERIFY(GST_OBJECT_REFCOUNT_VALUE(playbin) >= 2);
        blocker.release();
        gst_element_set_state(playbin, GST_STATE_NULL);
    }
};

TAVRIN_TEST(TestBgmPlayback)
#include "tst_bgm_playback.moc"
