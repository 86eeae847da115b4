/*
 * Drives tavrin::NetworkVideoReceiver end to end: a second add-on context plays the remote sender,
 * the receiver feeds an appsrc, and a small GStreamer pipeline hands the result back. init()
 * builds a runtime and a sender for each test, and cleanup() takes them down. A typical test waits
 * until input is available, creates the pipeline and then the receiver, waits for the receiver's
 * line in the call log, and only then sends. The checks look at bytes, caps, time stamps and the
 * DISCONT flag that marks a new time mapping.
 */
#include "common/tavrin_test.h"
#include "decks/deck_live_source_sessions.h"
#include "network_video/network_video_addon.h"
#include "network_video/network_video_receiver.h"
#include "network_video/network_video_runtime.h"
#include "network_video/network_video_shared.h"
#include "network_video_fixture.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <cmath>
#include <limits>

using tavrin::NetworkVideoSettings;

namespace {

// Counted in units of 100 ns: 36,000,000,000 / 10,000,000 = 3,600 s. With so large an offset, a
// sender time passed on without mapping could not land near the pipeline's running time.
constexpr std::int64_t kSenderLag = 36'000'000'000;  // the sender's clock runs an hour behind

QString cameraName() {
    return QSysInfo::machineHostName() + " (Camera)";
}

QString cameraPath() {
    return tavrin::networkVideoSourcePath(cameraName());
}

NetworkVideoSettings input(bool enabled) {
    NetworkVideoSettings settings;
    settings.inputEnabled = enabled;
    return settings;
}

// The log text is valid only until the next add-on call, so it is copied into a QString before it
// is split. Matching by prefix ignores whatever follows the name on a line.
bool logHas(const QString& prefix) {
    const QStringList lines =
        QString::fromUtf8(nvtest::controls()->call_log()).split('\n', Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        if (line.startsWith(prefix))
            return true;
    }
    return false;
}

// A pipeline whose appsrc is fed by a receiver, and its counted buffers.
struct Pipeline {
    GstElement* pipeline = nullptr;
    GstElement* src = nullptr;
    GstElement* sink = nullptr;
    // Atomic because the pad probe counts on the streaming thread while the test reads on its own.
    std::atomic<int> pushed{0};

    // The tail has to name its last element "sink", or the lookup gives null. The two lookups
    // return references that the destructor releases.
    explicit Pipeline(const QString& tail) {
        const QString description =
            "appsrc name=src format=time is-live=true max-bytes=0 block=false ! " + tail;
        pipeline = gst_parse_launch(description.toUtf8().constData(), nullptr);
        src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
        sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        GstPad* pad = gst_element_get_static_pad(src, "src");
        gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo*, gpointer user) {
                // Counts buffers as they leave the appsrc, so it also works for pipelines that end
                // in a file and have nothing to pull.
                ++static_cast<Pipeline*>(user)->pushed;
                return GST_PAD_PROBE_OK;
            },
            this, nullptr);
        gst_object_unref(pad);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
    }
    ~Pipeline() {
        // Going to NULL stops the streaming threads first; the probe holds a bare pointer to this
        // object and must not run after it is gone.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        if (sink)
            gst_object_unref(sink);
        gst_object_unref(src);
        gst_object_unref(pipeline);
    }
    // Works only when the sink is an appsink. Gives null after 10 s without a sample or at end of
    // stream; otherwise the caller owns the sample.
    GstSample* pull() { return gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND); }
    // Gives the first message of the wanted types, or null after 20 s. The caller has to unref it.
    GstMessage* await(GstMessageType types) {
        GstBus* bus = gst_element_get_bus(pipeline);
        GstMessage* message = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND, types);
        gst_object_unref(bus);
        return message;
    }
    // Running time is the clock's time minus the base time, in nanoseconds, the same scale as the
    // buffer time stamps the tests compare it with. It is -1 while the element has no clock.
    std::int64_t runningTime() {
        GstClock* clock = gst_element_get_clock(src);
        if (!clock)
            return -1;
        const std::int64_t now = std::int64_t(gst_clock_get_time(clock));
        gst_object_unref(clock);
        return now - std::int64_t(gst_element_get_base_time(src));
    }
};

struct Sample {
    QString format;
    bool discont = false;
    std::int64_t pts = -1;
    QByteArray bytes;
};

// Pulls one sample and copies out what the tests compare. After a timeout the result keeps its
// defaults, with empty format and bytes and a pts of -1, so a comparison of content fails instead
// of touching a null sample.
Sample take(Pipeline& pipeline) {
    Sample result;
    GstSample* sample = pipeline.pull();
    if (!sample)
        return result;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    const GstStructure* caps = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    const char* format = gst_structure_get_string(caps, "format");
    result.format = QString::fromUtf8(format ? format : "");
    result.discont = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    result.pts = GST_BUFFER_PTS_IS_VALID(buffer) ? std::int64_t(GST_BUFFER_PTS(buffer)) : -1;
    result.bytes.resize(qsizetype(gst_buffer_get_size(buffer)));
    // Copied now, because the buffer and the caps belong to the sample and may go with the unref
    // below.
    gst_buffer_extract(buffer, 0, result.bytes.data(), gst_buffer_get_size(buffer));
    gst_sample_unref(sample);
    return result;
}

// A live-session manager with nothing of its own: only the receiver its base class makes.
class NoLiveSessions : public DeckLiveSourceSessions {
public:
    bool bindProgramDeck(int, const QString&, ProgramSource&, QString*) override { return false; }
    void releaseProgramDeck(int) override {}
    bool sourceIsPlaying(const QString&) const override { return false; }
    bool sourceErrorAfter(const QString&, quint64, quint64&, QString&) override { return false; }
    bool sourceIsRetiring(const QString&) const override { return false; }
};

}  // namespace

class TestNetworkVideoReceiver : public QObject {
    Q_OBJECT

    std::unique_ptr<tavrin::NetworkVideoRuntime> runtime;
    // A separate context, because senders are listed for and received by other contexts. The
    // camera handle belongs to this context and has to be destroyed through it before the context
    // goes.
    std::unique_ptr<tavrin::NetworkVideoAddon> remote;
    void* camera = nullptr;

    // Sends a 2 × 2 picture with every byte set to value. The default stride of 12 is 2 × 4 bytes
    // of pixels plus 4 of padding, so a receiver that packs rows turns 24 bytes into 16. The pixel
    // memory is local and lasts only for the send call.
    void sendVideo(std::uint8_t value, std::uint32_t hasAlpha, std::int64_t time,
                   std::uint32_t stride = 12, std::uint32_t rate = 25) {
        QByteArray rows(stride * 2, char(value));
        TavrinNetworkVideoFrame frame{};
        frame.data = reinterpret_cast<const uint8_t*>(rows.constData());
        frame.width = 2;
        frame.height = 2;
        frame.stride = stride;
        frame.frame_rate_n = rate;
        frame.frame_rate_d = 1;
        frame.has_alpha = hasAlpha;
        frame.timestamp = time;
        remote->api()->send_video(remote->context(), camera, &frame);
    }
    void sendAudio(const std::vector<float>& samples, std::uint32_t channels, std::int64_t time) {
        TavrinNetworkAudioFrame frame{};
        frame.data = samples.data();
        frame.sample_rate = 48'000;
        frame.channels = channels;
        // Samples are interleaved, so frames are counted per channel: 960 floats in stereo are 480
        // frames, or 10 ms at 48 kHz.
        frame.frames = std::uint32_t(samples.size() / channels);
        frame.timestamp = time;
        remote->api()->send_audio(remote->context(), camera, &frame);
    }
    static std::int64_t senderNow() { return tavrin::networkVideoTimecode() - kSenderLag; }
    // Waits up to 20 s for the log line of a new receiver. An older line for the same name
    // satisfies it too, so a test that expects a second receiver has to clear the log first.
    bool waitForReceiver(bool audio) {
        const QString prefix =
            QString(audio ? "create_receiver audio " : "create_receiver video ") + cameraName();
        return QTest::qWaitFor([&] { return logHas(prefix); }, 20000);
    }
    // Lets sox measure one channel, counted from 1. The stat effect reports on standard error,
    // hence the stream read here. Any failure gives -1, which lies outside every tolerance the
    // tests use.
    double roughFrequency(const QString& wav, int channel) {
        QProcess sox;
        sox.start("sox", {wav, "-n", "remix", QString::number(channel), "stat"});
        if (!sox.waitForFinished(30000))
            return -1;
        const QString text = QString::fromUtf8(sox.readAllStandardError());
        const QRegularExpressionMatch match =
            QRegularExpression("Rough\\s+frequency:\\s+(\\d+)").match(text);
        return match.hasMatch() ? match.captured(1).toDouble() : -1;
    }

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        QString failure;
        QVERIFY2(nvtest::installAddon(&failure), qPrintable(failure));
        QVERIFY(nvtest::controls());
    }
    void init() {
        nvtest::resetSwitches();
        // Discovery has to fail from the runtime's very first attempt, so the switch is set here,
        // before the runtime exists, and not in the test itself.
        if (QByteArray(QTest::currentTestFunction()) == "startsOnceDiscoverySucceeds")
            nvtest::controls()->control("discovery", 1);
        tavrin::saveNetworkVideoSettings(input(true));
        runtime = std::make_unique<tavrin::NetworkVideoRuntime>();
        remote = std::make_unique<tavrin::NetworkVideoAddon>();
        QVERIFY(remote->usable());
        camera = remote->api()->create_sender(remote->context(), "Camera");
        QVERIFY(camera);
    }
    void cleanup() {
        // Resetting comes first, since a receive call still blocked by the "hang" switch could
        // otherwise hold up the shutdown. The sender goes before its context, and the runtime is
        // deleted only after it reports that its shutdown is complete.
        nvtest::resetSwitches();
        if (camera)
            remote->api()->destroy_sender(remote->context(), camera);
        camera = nullptr;
        remote.reset();
        runtime->requestShutdown();
        QTRY_VERIFY_WITH_TIMEOUT(runtime->shutdownComplete(), 10000);
        runtime.reset();
        tavrin::applyNetworkVideoSettings({});
    }

    void videoFramesReachTheAppsrc() {
        QTRY_VERIFY_WITH_TIMEOUT(tavrin::networkVideoState().inputAvailable, 10000);
        Pipeline pipeline("appsink name=sink sync=false max-buffers=100");
        // Declared after the pipeline, so it is destroyed first and its appsrc is still there
        // while it winds down.
        tavrin::NetworkVideoReceiver receiver(cameraPath(), pipeline.src, false);
        QVERIFY(waitForReceiver(false));

        const std::int64_t before = pipeline.runningTime();
        sendVideo(1, 1, 0);
        // Both 0 and the largest 64-bit value count as "no sender time".
        sendVideo(2, 0, std::numeric_limits<std::int64_t>::max());
        sendVideo(3, 0, senderNow(), 7);     // stride below width × 4
        sendVideo(4, 0, senderNow(), 8, 0);  // no frame rate
        sendVideo(5, 0, senderNow());

        const Sample first = take(pipeline);
        QCOMPARE(first.format, QString("BGRA"));
        QVERIFY(first.discont);
        QCOMPARE(first.bytes, QByteArray(16, char(1)));  // rows packed
        const Sample second = take(pipeline);
        QCOMPARE(second.format, QString("BGRx"));
        QVERIFY(second.discont);
        const std::int64_t after = pipeline.runningTime();
        // No sender time: mapped to the moment of arrival, 50 ms on.
        for (const Sample& sample : {first, second}) {
            // Time stamps are in nanoseconds. If before is 200 ms and after is 230 ms, the pts has
            // to lie between 250 and 280 ms.
            QVERIFY(sample.pts - 50'000'000 >= before);
            QVERIFY(sample.pts - 50'000'000 <= after);
        }
        const Sample third = take(pipeline);
        // The value 5 directly after 2 shows that the frames with the short stride and the zero
        // rate were dropped.
        QCOMPARE(third.bytes, QByteArray(16, char(5)));
        QCOMPARE(third.format, QString("BGRx"));
        // The first sender time sets the mapping.
        QVERIFY(third.discont);
    }

    void pictureAndSoundShareOneMapping() {
        QTRY_VERIFY_WITH_TIMEOUT(tavrin::networkVideoState().inputAvailable, 10000);
        Pipeline video("appsink name=sink sync=false max-buffers=100");
        Pipeline audio("appsink name=sink sync=false max-buffers=100");
        tavrin::NetworkVideoReceiver pictures(cameraPath(), video.src, false);
        QVERIFY(waitForReceiver(false));
        const std::vector<float> block(960, 0.1f);  // 10 ms stereo

        sendVideo(1, 0, senderNow());
        QVERIFY(take(video).discont);
        // Started later, the sound uses the mapping the picture set.
        tavrin::NetworkVideoReceiver sound(cameraPath(), audio.src, true);
        QVERIFY(waitForReceiver(true));
        std::int64_t t = senderNow();
        sendAudio(block, 2, t);
        const Sample firstSound = take(audio);
        QCOMPARE(firstSound.format, QString("F32LE"));
        QVERIFY(firstSound.discont);
        sendVideo(2, 0, t);
        const Sample samePicture = take(video);
        QVERIFY(!samePicture.discont);
        // Picture and sound carry the same sender time t, so their mapped times have to agree to
        // within 20 ms, however late each one arrived.
        QVERIFY(std::abs(samePicture.pts - firstSound.pts) < 20'000'000);

        // The sender's clock jumps 3 s: one new mapping, a discontinuity on both.
        t = senderNow() + 30'000'000;
        sendVideo(3, 0, t);
        QVERIFY(take(video).discont);
        sendAudio(block, 2, t);
        QVERIFY(take(audio).discont);
        // 100,000 units are 10 ms, an ordinary step on the mapping that the jump has just set.
        sendVideo(4, 0, t + 100'000);
        QVERIFY(!take(video).discont);

        // Sound stepping 100 ms back keeps the mapping; 300 ms back sets a new one.
        sendAudio(block, 2, t);
        take(audio);
        sendAudio(block, 2, t - 1'000'000);
        take(audio);
        sendVideo(5, 0, t + 200'000);
        QVERIFY(!take(video).discont);
        // The last block was stamped t - 1,000,000, so this one at t - 4,000,000 is 3,000,000
        // units, or 300 ms, further back.
        sendAudio(block, 2, t - 4'000'000);
        QVERIFY(take(audio).discont);
        sendVideo(6, 0, t + 300'000);
        // The picture itself moved on by only 10 ms since frame 5. Its discontinuity can come only
        // from the new mapping that the sound set.
        QVERIFY(take(video).discont);
    }

    void soundOfManyChannelsArrivesAsStereo_data() {
        QTest::addColumn<int>("channels");
        QTest::addColumn<double>("left");
        QTest::addColumn<double>("right");
        QTest::newRow("6 channels") << 6 << 440.0 << 880.0;
        QTest::newRow("mono") << 1 << 440.0 << 440.0;
    }
    // Sends one second of sine tones, a different one on each channel, records what the receiver
    // delivers to a WAV file and measures both of its channels.
    void soundOfManyChannelsArrivesAsStereo() {
        QFETCH(int, channels);
        QFETCH(double, left);
        QFETCH(double, right);
        QTRY_VERIFY_WITH_TIMEOUT(tavrin::networkVideoState().inputAvailable, 10000);
        const QString wav = tavrin::test::scratchDirectory() + "/received.wav";
        Pipeline pipeline("audioconvert ! wavenc ! filesink name=sink location=" + wav);
        tavrin::NetworkVideoReceiver sound(cameraPath(), pipeline.src, true);
        QVERIFY(waitForReceiver(true));
        const int frames = 4800;
        std::int64_t t = senderNow();
        for (int block = 0; block < 10; ++block) {
            std::vector<float> samples(std::size_t(frames) * channels, 0.0f);
            for (int i = 0; i < frames; ++i) {
                // Time runs on across blocks, so the sine has no phase jump at a block edge that
                // would disturb the measured frequency.
                const double s = double(block * frames + i) / 48'000.0;
                for (int c = 0; c < channels; ++c) {
                    // Channels from the third on carry 2,000 Hz and more, so mixing them into left
                    // or right would shift the result away from 440 or 880 Hz.
                    const double f = c == 0 ? 440.0 : c == 1 ? 880.0 : 1000.0 + 500.0 * c;
                    samples[std::size_t(i) * channels + c] =
                        float(0.5 * std::sin(2 * M_PI * f * s));
                }
            }
            sendAudio(samples, std::uint32_t(channels), t);
            t += 1'000'000;
        }
        // All ten blocks of 4,800 frames have to leave the appsrc before input is switched off, or
        // the recording could end early.
        QTRY_COMPARE_WITH_TIMEOUT(pipeline.pushed.load(), 10, 20000);
        // Input off ends the stream, which closes the file.
        tavrin::applyNetworkVideoSettings(input(false));
        // wavenc completes the sizes in its header at end of stream, so the file is read only
        // after EOS. Errors are awaited as well, to fail at once and not after the timeout.
        GstMessage* message = pipeline.await(GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        QVERIFY(message);
        QCOMPARE(GST_MESSAGE_TYPE(message), GST_MESSAGE_EOS);
        gst_message_unref(message);
        // Five percent of 440 Hz allows about 418 to 462 Hz.
        QVERIFY(qAbs(roughFrequency(wav, 1) - left) < left * 0.05);
        QVERIFY(qAbs(roughFrequency(wav, 2) - right) < right * 0.05);
    }

    void deckAudioReceiverComesFromTheLiveSessions() {
        QTRY_VERIFY_WITH_TIMEOUT(tavrin::networkVideoState().inputAvailable, 10000);
        Pipeline pipeline("appsink name=sink sync=false max-buffers=100");
        NoLiveSessions sessions;
        // A path of another source type gives no receiver, so the caller can tell that this one is
        // not a network source.
        QVERIFY(!sessions.startAudioReceiver("decklink://0/0/0/0", pipeline.src));
        std::shared_ptr<void> receiver = sessions.startAudioReceiver(cameraPath(), pipeline.src);
        QVERIFY(receiver);
        QVERIFY(waitForReceiver(true));
        sendAudio(std::vector<float>(960, 0.5f), 2, senderNow());
        const Sample sound = take(pipeline);
        QCOMPARE(sound.format, QString("F32LE"));
        // 960 floats of 4 bytes come out unchanged in number: 480 stereo frames, 3,840 bytes.
        QCOMPARE(sound.bytes.size(), 960 * 4);
    }

    void startsOnceDiscoverySucceeds() {
        Pipeline pipeline("appsink name=sink sync=false max-buffers=100");
        // Created while discovery still fails. The receiver has to wait and start by itself later,
        // not give up with an error.
        tavrin::NetworkVideoReceiver receiver(cameraPath(), pipeline.src, false);
        QTRY_COMPARE_WITH_TIMEOUT(tavrin::networkVideoState().status,
                                  QString("NDI source discovery could not be started."), 10000);
        nvtest::controls()->control("discovery", 0);
        QVERIFY(waitForReceiver(false));
        sendVideo(7, 0, senderNow());
        QCOMPARE(take(pipeline).bytes, QByteArray(16, char(7)));
    }

    void refusedPathIsAnError_data() {
        QTest::addColumn<QString>("path");
        QTest::newRow("not canonical") << "network-video://QQ==";
        QTest::newRow("own output") << tavrin::networkVideoSourcePath(
            QSysInfo::machineHostName() + " (Tavrin-NDI-OUTPPUT Alpha)");
    }
    void refusedPathIsAnError() {
        QFETCH(QString, path);
        // Input has to be available first; the error text covers several causes, and this leaves
        // the path as the one under test.
        QTRY_VERIFY_WITH_TIMEOUT(tavrin::networkVideoState().inputAvailable, 10000);
        Pipeline pipeline("fakesink name=sink");
        tavrin::NetworkVideoReceiver receiver(path, pipeline.src, false);
        GstMessage* message = pipeline.await(GST_MESSAGE_ERROR);
        QVERIFY(message);
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        QCOMPARE(QString::fromUtf8(error->message),
                 QString("NDI input is disabled, unavailable, or refers to this Tavrin's own "
                         "output."));
        // The domain and code are part of the contract too, for code that handles the error
        // without reading its text.
        QVERIFY(g_error_matches(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ));
        g_error_free(error);
        gst_message_unref(message);
    }

    void failedReceiveStartsANewTimeline() {
        QTRY_VERIFY_WITH_TIMEOUT(tavrin::networkVideoState().inputAvailable, 10000);
        Pipeline pipeline("appsink name=sink sync=false max-buffers=100");
        tavrin::NetworkVideoReceiver receiver(cameraPath(), pipeline.src, false);
        QVERIFY(waitForReceiver(false));
        sendVideo(1, 0, senderNow());
        QVERIFY(take(pipeline).discont);
        // Without this, the line of the first receiver would satisfy the wait below before a new
        // one exists.
        nvtest::controls()->clear_log();
        nvtest::controls()->control("receive", 1);
        QVERIFY(waitForReceiver(false));
        sendVideo(2, 0, senderNow());
        const Sample next = take(pipeline);
        QCOMPARE(next.bytes, QByteArray(16, char(2)));
        // The sender's clock ran on evenly, so the flag comes from the replaced receiver and not
        // from a jump in time.
        QVERIFY(next.discont);
    }

    void destroyingNeverWaitsForAHungAddon() {
        QTRY_VERIFY_WITH_TIMEOUT(tavrin::networkVideoState().inputAvailable, 10000);
        Pipeline pipeline("appsink name=sink sync=false");
        // Set before the receiver exists, so that its first receive call already blocks.
        nvtest::controls()->control("hang", 1);
        {
            // The inner block ends the receiver's life while the switch is still on. A destructor
            // that waited for the receive call would never return, because the switch is cleared
            // only after it.
            tavrin::NetworkVideoReceiver receiver(cameraPath(), pipeline.src, false);
            QVERIFY(waitForReceiver(false));
        }
        // Reached while the add-on still hangs in its receive call.
        nvtest::controls()->control("hang", 0);
    }
};

TAVRIN_TEST(TestNetworkVideoReceiver)
#include "tst_network_video_receiver.moc"
