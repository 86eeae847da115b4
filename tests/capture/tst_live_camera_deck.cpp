/*
 * Cues one deck item that combines a test camera with a separate audio input and checks that both
 * reach the program side. The camera comes from a test pattern backend, the sound from a tone
 * played into a private PulseAudio server. The player borrows its picture from a session manager,
 * so the manager is created before the player and shut down after it. Still frames are polled
 * until the picture appears and changes, while a recorder collects the sound that is measured at
 * the end.
 */
#include "audio_fixture.h"
#include "capture/capture_sources.h"
#include "capture/uvc_source_session_manager.h"
#include "common/tavrin_test.h"
#include "decks/deck_source.h"
#include "platform/camera/camera_backend.h"
#include "player/dual_deck_player.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QWidget>

#include <gst/gst.h>

#include <functional>

namespace {

using tavrin::platform::CameraInfo;

// Without the call to processBusMessages the player would get no bus messages during the wait.
// False means that the time limit passed while the condition still did not hold.
bool pollUntil(DualDeckPlayer& player, const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        player.processBusMessages();
        QTest::qWait(10);
    }
    return true;
}

// Pixels of the test camera's white ball on its black ground.
int brightPixels(const QImage& frame) {
    // In RGB32 each pixel is one QRgb, so the rows can be read through that type whatever format
    // the frame came in.
    const QImage image = frame.convertToFormat(QImage::Format_RGB32);
    int count = 0;
    // Looks at every fourth pixel of every fourth row, which for a 1920x1080 frame is 480 by 270
    // samples. The result counts samples, not pixels, and serves only to tell some white from
    // none.
    for (int y = 0; y < image.height(); y += 4) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); x += 4) {
            if (qGray(row[x]) > 200)
                ++count;
        }
    }
    return count;
}

}  // namespace

// A camera item with its mapped audio input, cued and taken on the program player through the
// shared capture session: the camera's picture reaches the compositor output and the mapped
// input's sound the program output.
class TestLiveCameraDeck : public QObject {
    Q_OBJECT

    audiotest::OwnPulse pulse_;
    // Shared with the platform layer. The test keeps its own pointer to read the open count later.
    std::shared_ptr<tavrin::platform::TestPatternCameraBackend> cameras_;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(pulse_.start(
            {QStringLiteral("module-null-sink sink_name=tav_out rate=48000 format=float32le "
                            "channels=1"),
             QStringLiteral("module-remap-source master=tav_out.monitor source_name=tav_mic "
                            "source_properties=device.description=TavMic")}));
        qputenv("PULSE_SERVER", pulse_.server().toUtf8());
        gst_init(nullptr, nullptr);
        QVERIFY(tavrin::registerCaptureSources());
        cameras_ = std::make_shared<tavrin::platform::TestPatternCameraBackend>();
        cameras_->setFrameFormat(320, 180, 0);
        // The id is the part after "avfoundation:" in the deck item's path, so the two must stay
        // equal.
        cameras_->setCameras({CameraInfo{"cam-deck", "Deck camera", true, false}});
        tavrin::platform::setCameraBackend(cameras_);
    }

    // The backend is set for the whole process, so it is taken out again when the tests of this
    // class are done.
    void cleanupTestCase() { tavrin::platform::setCameraBackend(nullptr); }

    void cameraItemPlaysOnAir() {
        GstElement* tone = gst_parse_launch(
            "audiotestsrc is-live=true freq=997 volume=0.5 ! "
            "audio/x-raw,format=F32LE,rate=48000,channels=1 ! pulsesink device=tav_out",
            nullptr);
        QVERIFY(tone);
        QVERIFY(gst_element_set_state(tone, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);

        UvcSourceSessionManager sessions(false);
        QWidget program;
        QWidget monitor;
        auto player = std::make_unique<DualDeckPlayer>(&program, &monitor, false, &sessions);
        QVERIFY(player->isAvailable());
        QVERIFY(pollUntil(
            *player, [&] { return player->programAudioOutputReady(); }, 20000));
        audiotest::MonitorRecorder recorder;
        QVERIFY(recorder.start(pulse_.server(), QStringLiteral("tavrin_test_a")));
        QVERIFY(recorder.waitForData());

        DeckSource source;
        source.kind = DeckSource::Kind::LiveInput;
        source.path = QStringLiteral("avfoundation:cam-deck");
        // The picture comes from the path and the sound from this input. Both belong to the one
        // item and are cued together.
        source.audioDeviceId = QStringLiteral("coreaudio-input:tav_mic");
        QVERIFY(player->cue(source));
        QVERIFY(pollUntil(
            *player, [&] { return player->cueStatus() != DualDeckPlayer::CueStatus::Preparing; },
            20000));
        QCOMPARE(player->cueStatus(), DualDeckPlayer::CueStatus::Ready);
        DualDeckPlayer::TakeCueFailure failure = DualDeckPlayer::TakeCueFailure::Failed;
        QVERIFY(player->takeCue(false, 1.0f, &failure));
        QVERIFY(player->play());

        // The ball shows at the compositor output and moves.
        const auto still = [&] {
            // captureStillFrame returns a callable that may be empty. In that case a null image
            // stands for "no frame yet" and the polling goes on.
            const auto capture = player->captureStillFrame();
            return capture ? capture() : QImage();
        };
        QImage first;
        QVERIFY(pollUntil(
            *player,
            [&] {
                // Keeps the frame that ended the wait, as the baseline for the movement check
                // below.
                first = still();
                return !first.isNull() && brightPixels(first) > 0;
            },
            10000));
        QVERIFY(pollUntil(
            *player,
            [&] {
                // QImage compares the pixel contents, so a frozen picture stays equal to the first
                // frame and this wait runs into its limit.
                const QImage later = still();
                return !later.isNull() && brightPixels(later) > 0 && later != first;
            },
            5000));
        QElapsedTimer playing;
        playing.start();
        QVERIFY(pollUntil(
            *player, [&] { return playing.elapsed() > 2000; }, 10000));
        // The recorder has been running since before the cue, so the samples begin with silence
        // and hold more than the last two seconds.
        const std::vector<float> samples = recorder.finish();
        // Cueing, taking and playing have to share one opened camera.
        QCOMPARE(cameras_->openCount(), 1);

        // The player goes first because its deck uses a sink inside the session's pipeline. The
        // manager can then stop its session, for which running the event loop is enough.
        player->requestShutdown();
        QVERIFY(pollUntil(
            *player, [&] { return player->shutdownComplete(); }, 20000));
        player.reset();
        sessions.requestShutdown();
        QVERIFY(QTest::qWaitFor([&] { return sessions.shutdownComplete(); }, 5000));
        gst_element_set_state(tone, GST_STATE_NULL);
        gst_object_unref(tone);

        // Gives the index of the first sample above 0.05, or a negative number if the tone, played
        // at volume 0.5, never came through.
        const int from = audiotest::firstAbove(samples, 0.05f);
        QVERIFY2(from >= 0, "the mapped input was not heard on the program output");
        // Skips half a second after the onset and measures at most one second. With 100000 samples
        // and an onset at 40000, 36000 remain, which is above the 24000 required below.
        const int count = std::min<int>(48000, int(samples.size()) - from - 24000);
        QVERIFY(count > 24000);
        const audiotest::Measurement measured = audiotest::measure(samples, from + 24000, count);
        QVERIFY2(std::abs(measured.frequency - 997.0) <= 5.0,
                 qPrintable(QString::number(measured.frequency)));
    }
};

TAVRIN_TEST(TestLiveCameraDeck)
#include "tst_live_camera_deck.moc"
