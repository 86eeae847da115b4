/*
 * Runs DeckLinkReceivers against the fake add-on and checks how captures are shared, handed over,
 * ended and reported. Captured media goes from the receiver into a live appsrc and on to an
 * appsink, whose callback stores times and caps under a mutex while the test thread polls them;
 * errors are read from the pipeline's bus. Captures are counted in a process-wide record and may
 * outlive their receivers for a moment, so each test ends by waiting until none is active.
 */
#include "common/tavrin_test.h"
#include "decklink_fixture.h"

#include "outputs/decklink_receiver.h"
#include "outputs/decklink_runtime.h"
#include "outputs/decklink_shared.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <QtTest>

#include <memory>
#include <mutex>
#include <vector>

namespace {

const QString kPath = QStringLiteral("decklink://7/0/1/0");
// The same device and channel as kPath on another connector, so the two cannot be captured at the
// same time.
const QString kOtherConnector = QStringLiteral("decklink://7/0/2/0");

// A live appsrc feeding an appsink, as a consumer of a DeckLink input sets it up; keeps the
// buffers' times and caps and the first error on its bus.
class Consumer {
public:
    // The pipeline is already playing, without data, when a receiver is attached. With sync=false
    // samples pass at once whatever their times, so odd timestamps cannot stall a test.
    Consumer() {
        pipeline = gst_parse_launch(
            "appsrc name=src is-live=true format=time do-timestamp=false ! appsink name=sink "
            "sync=false emit-signals=true max-buffers=0",
            nullptr);
        // The lookup returns a reference of its own. The one to src is kept until the destructor
        // because receivers use it; the one to the sink is dropped below, as the pipeline keeps
        // the sink alive.
        src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        // Connected before the pipeline starts, so no sample can slip by uncounted.
        g_signal_connect(sink, "new-sample", G_CALLBACK(&Consumer::onSample), this);
        gst_object_unref(sink);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
    }
    // The order matters: the receiver goes while its appsrc still exists, and the pipeline is
    // stopped before the members go, so onSample() cannot run on a dead object.
    ~Consumer() {
        receiver.reset();
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(src);
        gst_object_unref(pipeline);
    }
    void receive(const QString& path, bool audio) {
        receiver = std::make_unique<tavrin::DeckLinkReceiver>(path, src, audio);
    }
    int count() {
        std::lock_guard lock(mutex);
        return int(times.size());
    }
    std::vector<GstClockTime> pts() {
        std::lock_guard lock(mutex);
        return times;
    }
    QString caps() {
        std::lock_guard lock(mutex);
        return lastCaps;
    }
    // The first error message on the bus, with its code; empty while there is none.
    QString error(int* code = nullptr) {
        // The first error is kept, so polling gives the same answer after its message has left the
        // bus. gst_bus_pop_filtered() also discards the messages of other types that it passes.
        if (errorText.isEmpty()) {
            GstBus* bus = gst_element_get_bus(pipeline);
            if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
                GError* error = nullptr;
                gst_message_parse_error(message, &error, nullptr);
                errorText = QString::fromUtf8(error->message);
                // Codes are only meaningful within their error domain, so an error from any other
                // domain is stored as -1.
                errorCode = error->domain == GST_RESOURCE_ERROR ? error->code : -1;
                g_error_free(error);
                gst_message_unref(message);
            }
            gst_object_unref(bus);
        }
        if (code)
            *code = errorCode;
        return errorText;
    }

    // Public so that a test can end one receiver while its pipeline lives on.
    std::unique_ptr<tavrin::DeckLinkReceiver> receiver;

private:
    // Runs on a GStreamer streaming thread, not on the test's. The caps are turned into text
    // before the lock is taken, which keeps the locked part short.
    static GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
        auto* self = static_cast<Consumer*>(data);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample)
            return GST_FLOW_OK;
        gchar* text = gst_caps_to_string(gst_sample_get_caps(sample));
        {
            std::lock_guard lock(self->mutex);
            self->times.push_back(GST_BUFFER_PTS(gst_sample_get_buffer(sample)));
            self->lastCaps = QString::fromUtf8(text);
        }
        g_free(text);
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }

    GstElement* pipeline = nullptr;
    GstElement* src = nullptr;
    std::mutex mutex;
    std::vector<GstClockTime> times;
    QString lastCaps;
    QString errorText;
    int errorCode = -1;
};

}  // namespace

class TestDeckLinkReceiver : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        QString failure;
        QVERIFY2(dltest::useAddon(&failure), qPrintable(failure));
        QVERIFY(dltest::controls());
    }
    void init() {
        dltest::resetSwitches();
        // This flag and the settings outlive a test; captureErrors(), for one, leaves the input
        // disabled.
        tavrin::decklink::shared().stopRequested = false;
        tavrin::applyDeckLinkSettings({});
    }
    void cleanup() {
        // The consumers are gone by now, but a capture may still be stopping. Without the wait the
        // next test could find the channel occupied, or a late stop_capture in its log.
        QTRY_COMPARE_WITH_TIMEOUT(int(tavrin::decklink::shared().activeCaptures), 0, 10000);
        dltest::resetSwitches();
    }

    void videoAndAudioShareOneCapture() {
        Consumer video;
        Consumer audio;
        video.receive(kPath, false);
        audio.receive(kPath, true);
        QTRY_VERIFY_WITH_TIMEOUT(video.count() > 3 && audio.count() > 3, 10000);
        // The first count covers captures on any path, the second shows that the one capture was
        // for this path.
        QCOMPARE(dltest::logCount("start_capture"), 1);
        QCOMPARE(dltest::logCount("start_capture 7/0/1/0"), 1);
        QVERIFY2(video.caps().startsWith("video/x-raw, format=(string)BGRA, width=(int)64, "
                                         "height=(int)36, framerate=(fraction)25/1"),
                 qPrintable(video.caps()));
        QVERIFY(video.caps().contains("interlace-mode=(string)progressive"));
        QVERIFY2(audio.caps().contains("format=(string)S32LE"), qPrintable(audio.caps()));
        QVERIFY(audio.caps().contains("rate=(int)48000"));
        QVERIFY(audio.error().isEmpty() && video.error().isEmpty());

        // Losing one of two receivers must neither stop nor disturb the capture. Only when the
        // last one goes does stop_capture follow.
        audio.receiver.reset();
        const int seen = video.count();
        QTRY_VERIFY_WITH_TIMEOUT(video.count() > seen + 3, 10000);
        QCOMPARE(dltest::logCount("stop_capture"), 0);
        video.receiver.reset();
        QTRY_COMPARE_WITH_TIMEOUT(dltest::logCount("stop_capture"), 1, 10000);
    }

    void otherConnectorIsBusy() {
        Consumer first;
        first.receive(kPath, false);
        QTRY_VERIFY_WITH_TIMEOUT(first.count() > 1, 10000);
        Consumer second;
        second.receive(kOtherConnector, false);
        int code = 0;
        // Read without waiting: the refusal has to be on the bus by the time receive() returns.
        QCOMPARE(second.error(&code),
                 QStringLiteral(
                     "This DeckLink channel is already capturing another connection or format."));
        QCOMPARE(code, int(GST_RESOURCE_ERROR_BUSY));
        const int seen = first.count();
        QTRY_VERIFY_WITH_TIMEOUT(first.count() > seen + 3, 10000);
        QVERIFY(first.error().isEmpty());
        QCOMPARE(dltest::logCount("start_capture"), 1);
    }

    void successorWaitsForTheDevice() {
        auto first = std::make_unique<Consumer>();
        first->receive(kPath, false);
        QTRY_VERIFY_WITH_TIMEOUT(first->count() > 1, 10000);
        // No receiver holds the old connector any more, so unlike in otherConnectorIsBusy() the
        // second one is not refused. It has to wait until the old capture has stopped.
        first.reset();
        Consumer second;
        second.receive(kOtherConnector, false);
        QTRY_VERIFY_WITH_TIMEOUT(second.count() > 1, 10000);
        QVERIFY(second.error().isEmpty());
        const QStringList log = QString::fromUtf8(dltest::controls()->call_log()).split('\n');
        // indexOf() compares whole lines and gives -1 when there is no match. The stop has to come
        // before the new start in the log, as the device cannot serve both.
        const int stopped = log.indexOf("stop_capture");
        const int restarted = log.indexOf("start_capture 7/0/2/0");
        QVERIFY(stopped >= 0 && restarted > stopped);
    }

    void nothingForBadPathOrNoElement() {
        Consumer consumer;
        // The leading zero makes the identifier invalid. As with a missing element, the receiver
        // then does nothing: no capture starts and no error is posted.
        consumer.receive("decklink://01/0/1/0", false);
        QCOMPARE(int(tavrin::decklink::shared().activeCaptures), 0);
        tavrin::DeckLinkReceiver none(kPath, nullptr, false);
        QCOMPARE(int(tavrin::decklink::shared().activeCaptures), 0);
        QVERIFY(consumer.error().isEmpty());
    }

    void captureErrors_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("error");
        QTest::newRow("no signal") << "no_signal"
                                   << "DeckLink input has no signal.";
        QTest::newRow("audio only")
            << "audio_only"
            << "No DeckLink input frames arrived; check signal and input format.";
        QTest::newRow("read fails without a message") << "read"
                                                      << "DeckLink input failed.";
        // The empty key sets no switch; the test disables the input through the settings instead.
        QTest::newRow("input disabled") << ""
                                        << "DeckLink input was disabled.";
    }
    void captureErrors() {
        QFETCH(QString, key);
        QFETCH(QString, error);
        if (!key.isEmpty())
            dltest::controls()->control(key.toUtf8().constData(), 1);
        Consumer video;
        Consumer audio;
        // From before the receivers start: their limits run from there.
        QElapsedTimer timer;
        timer.start();
        video.receive(kPath, false);
        audio.receive(kPath, true);
        if (key.isEmpty()) {
            // Waits for frames first, so the change hits a running capture and not one that is
            // just starting.
            QTRY_VERIFY_WITH_TIMEOUT(video.count() > 1, 10000);
            tavrin::DeckLinkSettings settings;
            settings.inputEnabled = false;
            tavrin::applyDeckLinkSettings(settings);
        }
        int code = 0;
        // The wait has to be longer than the limits checked below, 3 seconds without a signal and
        // 5 seconds without frames.
        QTRY_COMPARE_WITH_TIMEOUT(video.error(&code), error, 15000);
        QCOMPARE(code, int(GST_RESOURCE_ERROR_READ));
        // Both receivers share the capture, so its end is reported to each of them.
        QTRY_COMPARE_WITH_TIMEOUT(audio.error(), error, 5000);
        if (key == "no_signal")
            QVERIFY(timer.elapsed() >= 3000);
        // Audio alone does not keep the capture going: blocks did arrive, yet the missing pictures
        // end it for the audio receiver too.
        if (key == "audio_only") {
            QVERIFY(timer.elapsed() >= 5000);
            QVERIFY(audio.count() > 0);
            QCOMPARE(video.count(), 0);
        }
    }

    void clockSteppingBackKeepsTimesRising() {
        dltest::controls()->control("clock_back", 1);
        Consumer video;
        video.receive(kPath, false);
        // The clock jumps after the 5th frame, so more than 12 frames cover the time before the
        // step and several frames after it. Equal times are allowed, falling ones are not.
        QTRY_VERIFY_WITH_TIMEOUT(video.count() > 12, 10000);
        const std::vector<GstClockTime> times = video.pts();
        for (std::size_t i = 0; i < times.size(); ++i) {
            QVERIFY(GST_CLOCK_TIME_IS_VALID(times[i]));
            if (i > 0)
                QVERIFY2(times[i] >= times[i - 1], qPrintable(QString::number(i)));
        }
    }

    void badUyvyFrameIsSkippedItsAudioDelivered() {
        dltest::controls()->control("bad_uyvy", 1);
        Consumer video;
        Consumer audio;
        video.receive(kPath, false);
        audio.receive(kPath, true);
        // The video subscriber comes first in every pass, so by the fifth audio block five
        // frames were offered to it.
        QTRY_VERIFY_WITH_TIMEOUT(audio.count() >= 5, 10000);
        // The mismatched frame is dropped without an error, and the audio that was read with it
        // still gets through.
        QCOMPARE(video.count(), 0);
        QVERIFY(video.error().isEmpty());
    }

    void shutdownWaitsForCaptures() {
        QByteArray file = qgetenv("TAVRIN_DECKLINK_ADDON_FILE");
        // A runtime without its own thread: only the capture keeps shutdown from completing.
        qputenv("TAVRIN_DECKLINK_ADDON_FILE", "/nonexistent/dltest_addon.so");
        tavrin::DeckLinkRuntime runtime;
        // Put back right after the runtime is built, because the receiver below needs the real
        // test add-on.
        qputenv("TAVRIN_DECKLINK_ADDON_FILE", file);
        QVERIFY(runtime.shutdownComplete());
        auto video = std::make_unique<Consumer>();
        video->receive(kPath, false);
        // Checked directly after receive(): the capture has to count from the moment the receiver
        // is made, not from its first frame.
        QVERIFY(!runtime.shutdownComplete());
        QTRY_VERIFY_WITH_TIMEOUT(video->count() > 1, 10000);
        // The consumer is still alive, so it is the request and not a vanished receiver that ends
        // the capture. This is an orderly end, so no error may reach the consumer.
        runtime.requestShutdown();
        QTRY_VERIFY_WITH_TIMEOUT(runtime.shutdownComplete(), 10000);
        QCOMPARE(dltest::logCount("stop_capture"), 1);
        QVERIFY(video->error().isEmpty());
    }
};

TAVRIN_TEST(TestDeckLinkReceiver)
#include "tst_decklink_receiver.moc"
