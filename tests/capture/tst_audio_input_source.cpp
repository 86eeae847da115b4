/*
 * Checks the audio capture element and the input listing against real PulseAudio daemons that the
 * tests start themselves. The fixture's daemon stays up for the whole run and is named in the
 * environment before any test uses the element or the shared list, so the order in the setup
 * matters. The listing tests compare devices and error texts, for a live server, an absent one and
 * one that stops answering. The capture tests drive the element through GStreamer: one expects a
 * refused open, the other plays a tone into a null sink, records it through that sink's monitor
 * and checks the timestamps and the frequency.
 */
#include "audio_fixture.h"
#include "capture/capture_device_lists.h"
#include "capture/capture_sources.h"
#include "common/tavrin_test.h"
#include "platform/audio/audio_input_sources.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <vector>

// Sources of a daemon of the test's own: "tav_mic" records what plays into "tav_out", and a
// second source carries the same description.
class TestAudioInputSource : public QObject {
    Q_OBJECT

    audiotest::OwnPulse pulse_;

private Q_SLOTS:
    void initTestCase() {
        // The sink is named first because the remap source takes that sink's monitor as its
        // master.
        QVERIFY(pulse_.start(
            {QStringLiteral("module-null-sink sink_name=tav_out rate=48000 format=float32le "
                            "channels=1"),
             QStringLiteral("module-remap-source master=tav_out.monitor source_name=tav_mic "
                            "source_properties=device.description=TavMic"),
             QStringLiteral("module-null-source source_name=tav_mic_b "
                            "description=TavMic")}));
        // The element and the shared list use the environment's server.
        qputenv("PULSE_SERVER", pulse_.server().toUtf8());
        // GStreamer has to be initialised before element types can be registered or made.
        gst_init(nullptr, nullptr);
        QVERIFY(tavrin::registerCaptureSources());
    }

    void listsInputsWithoutMonitors() {
        // Starts non-empty, so the check below proves that a successful listing clears an old
        // error text.
        QString error = QStringLiteral("stale");
        const QList<AudioInputDevice> devices = tavrin::audioInputDevices(&error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QList<AudioInputDevice> expected{{"TavMic", "coreaudio-input:tav_mic"},
                                               {"TavMic", "coreaudio-input:tav_mic_b"}};
        QCOMPARE(devices, expected);  // no sink monitor, same names ordered by id
    }

    // An unreachable server has to be told apart from a server without inputs: both give an empty
    // list, but only this one must also give an error text.
    void noServer() {
        tavrin::platform::AudioInputSourceList absent(QStringLiteral("unix:/nonexistent/native"));
        QString error;
        QVERIFY(tavrin::audioInputDevices(absent, &error).isEmpty());
        QCOMPARE(error, QString::fromLatin1(tavrin::captureText::kEnumerateFailed));
    }

    // A server that stops answering fails the listing within its limit; the list recovers once
    // the server answers again.
    void stalledServer() {
        // A daemon of its own, so that freezing it cannot disturb the one the other tests share.
        audiotest::OwnPulse stalled;
        QVERIFY(
            stalled.start({QStringLiteral("module-null-source source_name=line "
                                          "description=Line")}));
        tavrin::platform::AudioInputSourceList sources(stalled.server());
        QString error;
        const QList<AudioInputDevice> line{{"Line", "coreaudio-input:line"}};
        QCOMPARE(tavrin::audioInputDevices(sources, &error), line);
        stalled.stopDaemon();
        // The server is frozen for both listings, yet the first must report a failed read and the
        // second a failed enumeration, so the list object carries state from one call to the next.
        QVERIFY(tavrin::audioInputDevices(sources, &error).isEmpty());
        QCOMPARE(error, QString::fromLatin1(tavrin::captureText::kReadFailed));
        QVERIFY(tavrin::audioInputDevices(sources, &error).isEmpty());
        QCOMPARE(error, QString::fromLatin1(tavrin::captureText::kEnumerateFailed));
        stalled.continueDaemon();
        QCOMPARE(tavrin::audioInputDevices(sources, &error), line);
        QVERIFY(error.isEmpty());
    }

    void unknownInputFailsToOpen() {
        GstElement* element = gst_element_factory_make(tavrin::kAudioInputSourceFactory, "capture");
        QVERIFY(element);
        g_object_set(element, "device", "coreaudio-input:not_there", nullptr);
        GstElement* pipeline = gst_pipeline_new(nullptr);
        // The bin takes over the element's floating reference, so only the pipeline is released at
        // the end.
        gst_bin_add(GST_BIN(pipeline), element);
        // READY is enough to make the element open its device, so the failure comes back from this
        // call without any data flowing.
        QCOMPARE(gst_element_set_state(pipeline, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
        GstBus* bus = gst_element_get_bus(pipeline);
        // Popping with a filter discards other messages queued ahead of the error, such as state
        // changes.
        GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        QVERIFY(message);
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        QCOMPARE(QString::fromUtf8(error->message),
                 QString::fromLatin1(tavrin::captureText::kAudioInputMissing));
        QVERIFY(g_error_matches(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ));
        g_error_free(error);
        gst_message_unref(message);
        gst_object_unref(bus);
        // An element must be back in NULL before its last reference is dropped.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }

    void capturesTheToneWithContiguousStamps() {
        GstElement* player = gst_parse_launch(
            "audiotestsrc is-live=true freq=997 volume=0.5 ! "
            "audio/x-raw,format=F32LE,rate=48000,channels=1 ! pulsesink device=tav_out",
            nullptr);
        GstElement* capture = gst_parse_launch(
            "tavrincoreaudiosrc device=coreaudio-input:tav_mic ! "
            "audio/x-raw,format=F32LE,rate=48000,channels=1 ! appsink name=sink sync=false",
            nullptr);
        QVERIFY(player && capture);
        GstElement* sink = gst_bin_get_by_name(GST_BIN(capture), "sink");
        QVERIFY(gst_element_set_state(player, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        QVERIFY(gst_element_set_state(capture, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);

        std::vector<float> samples;
        GstClockTime expectedPts = GST_CLOCK_TIME_NONE;
        int buffers = 0;
        int discontinuities = 0;
        // 48000 * 5 / 2 is 120000 mono samples, which is 2.5 seconds at 48 kHz.
        while (samples.size() < 48000 * 5 / 2) {
            // Returns null after five seconds without a sample or at end of stream, so a silent
            // source fails the test and does not hang it.
            GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
            QVERIFY(sample);
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            QVERIFY(GST_BUFFER_PTS_IS_VALID(buffer) && GST_BUFFER_DURATION_IS_VALID(buffer));
            // After the first half second the stream must run without gaps or overlaps.
            if (buffers > 0 && samples.size() > 24000) {
                // Clock times are unsigned; each is made signed before the subtraction so that an
                // overlap gives a negative gap and not a huge one.
                const GstClockTimeDiff gap =
                    GstClockTimeDiff(GST_BUFFER_PTS(buffer)) - GstClockTimeDiff(expectedPts);
                // One sample at 48 kHz lasts about 20.8 µs, so 50 µs tolerates rounding of the
                // stamps but not a gap of three samples.
                QVERIFY2(std::abs(gap) < GST_USECOND * 50, qPrintable(QString::number(gap)));
                if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT))
                    ++discontinuities;
            }
            // Kept up to date during the unchecked first half second too, so the first checked
            // buffer has a predecessor to compare with.
            expectedPts = GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer);
            GstMapInfo map;
            QVERIFY(gst_buffer_map(buffer, &map, GST_MAP_READ));
            const auto* data = reinterpret_cast<const float*>(map.data);
            samples.insert(samples.end(), data, data + map.size / sizeof(float));
            gst_buffer_unmap(buffer, &map);
            gst_sample_unref(sample);
            ++buffers;
        }
        gst_element_set_state(capture, GST_STATE_NULL);
        gst_element_set_state(player, GST_STATE_NULL);
        gst_object_unref(sink);
        gst_object_unref(capture);
        gst_object_unref(player);

        QCOMPARE(discontinuities, 0);
        // The tone is played at amplitude 0.5, so 0.1 separates it from the silence recorded
        // before it; a negative index means it was never heard.
        const int from = audiotest::firstAbove(samples, 0.1f);
        QVERIFY(from >= 0);
        // One second, from half a second after the tone was first heard.
        const int count = std::min<int>(48000, int(samples.size()) - from - 24000);
        // With 120000 samples and the tone starting at 10000, 86000 remain after the half-second
        // skip and the count is capped at 48000. A tone starting at 60000 or later would leave
        // 36000 or fewer and fail here.
        QVERIFY(count > 36000);
        const audiotest::Measurement measured = audiotest::measure(samples, from + 24000, count);
        QVERIFY2(std::abs(measured.frequency - 997.0) <= 5.0,
                 qPrintable(QString::number(measured.frequency)));
    }
};

TAVRIN_TEST(TestAudioInputSource)
#include "tst_audio_input_source.moc"
