/*
 * Runs the camera source element in small GStreamer pipelines, with a test pattern backend
 * standing in for real cameras. A fresh backend is installed before each test and removed
 * afterwards, so the open counts and frame formats set by one test do not reach the next. The
 * pipeline helper builds camera to appsink, and the pull helper turns one sample into its byte
 * size and caps dimensions, which the tests compare with each other. Further tests cover the
 * camera listing, the refusal texts, the element's property and pad, and the choice of a capture
 * size from offered caps. The last one uses a real device if there is one.
 */
#include "capture/capture_device.h"
#include "capture/capture_device_lists.h"
#include "capture/capture_sources.h"
#include "common/tavrin_test.h"
#include "platform/camera/camera_backend.h"

#include <QDir>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

namespace {

using tavrin::platform::CameraInfo;

// Owns a reference to the pipeline and another to its appsink, and releases both when the test's
// scope ends, including when a failed check returns early.
struct Pipeline {
    GstElement* pipeline = nullptr;
    GstElement* sink = nullptr;

    explicit Pipeline(const QString& device) {
        // The quotes keep the device id a single value in the launch syntax, even when it is
        // empty.
        const QString description =
            QStringLiteral("%1 name=camera device=\"%2\" ! appsink name=sink sync=false")
                .arg(QLatin1String(tavrin::kCameraSourceFactory), device);
        pipeline = gst_parse_launch(description.toUtf8().constData(), nullptr);
        sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    }
    ~Pipeline() {
        // Going to NULL first stops streaming and closes the camera before the references are
        // dropped.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(sink);
        gst_object_unref(pipeline);
    }
    // The first error's text, domain and code.
    QString error(GQuark* domain = nullptr, int* code = nullptr) {
        // Takes the message off the bus, so a second call gives the next error, or a null string
        // when there is none. The refusal test relies on this to prove that only one error was
        // posted.
        GstBus* bus = gst_element_get_bus(pipeline);
        GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        gst_object_unref(bus);
        if (!message)
            return {};
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        const QString text = QString::fromUtf8(error->message);
        if (domain)
            *domain = error->domain;
        if (code)
            *code = error->code;
        g_error_free(error);
        g_free(debug);
        gst_message_unref(message);
        return text;
    }
};

struct Frame {
    gsize size = 0;
    int width = 0;
    int height = 0;
};

// Waits up to ten seconds for a sample. On timeout or end of stream the frame stays all zeros,
// which callers can see in its size.
Frame pull(GstElement* sink) {
    Frame frame;
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
    if (!sample)
        return frame;
    GstVideoInfo info;
    // The caps are read from the sample itself and not from the pad, so they describe this very
    // buffer even when the size changes while frames are queued.
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) {
        frame.width = GST_VIDEO_INFO_WIDTH(&info);
        frame.height = GST_VIDEO_INFO_HEIGHT(&info);
    }
    frame.size = gst_buffer_get_size(gst_sample_get_buffer(sample));
    gst_sample_unref(sample);
    return frame;
}

const QString kOwnUid = QString::fromLatin1(tavrin::platform::kVirtualCameraDeviceUid);

}  // namespace

class TestCameraVideoSource : public QObject {
    Q_OBJECT

    std::shared_ptr<tavrin::platform::TestPatternCameraBackend> backend_;

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        QVERIFY(tavrin::registerCaptureSources());
        QVERIFY(tavrin::registerCaptureSources());  // harmless again
    }

    void init() {
        backend_ = std::make_shared<tavrin::platform::TestPatternCameraBackend>();
        // The last two values of an entry are whether the camera is connected and whether access
        // to it is denied. The two cameras named Desk are given in reverse order of id, so the
        // listing test can see them sorted.
        backend_->setCameras({CameraInfo{"cam-b", "Desk", true, false},
                              CameraInfo{"cam-a", "Desk", true, false},
                              CameraInfo{"cam-off", "Unplugged", false, false},
                              CameraInfo{"cam-denied", "Locked", true, true},
                              CameraInfo{kOwnUid, "Tavrin Virtual Camera", true, false}});
        tavrin::platform::setCameraBackend(backend_);
    }

    void cleanup() {
        // With no backend of the tests' own set, the platform's real cameras are used again, as
        // the loopback test also does.
        tavrin::platform::setCameraBackend(nullptr);
        // The guard is shared by the whole process. The listing test leaves it initializing, and
        // without this reset the following tests would find their cameras refused.
        auto& guard = tavrin::uvcInputGuardDetail::state();
        std::lock_guard<std::mutex> lock(guard.mutex);
        guard.initializing = false;
    }

    // A denied camera stays in the list while the error text reports the denial, so a list with
    // entries does not mean that there was no error.
    void listLeavesOutOwnAndDisconnectedCameras() {
        QString error = QStringLiteral("stale");
        const QList<UvcDevice> devices = tavrin::cameraDevices(&error);
        const QList<UvcDevice> expected{{"Desk", "avfoundation:cam-a"},
                                        {"Desk", "avfoundation:cam-b"},
                                        {"Locked", "avfoundation:cam-denied"}};
        QCOMPARE(devices, expected);
        QCOMPARE(error, QString::fromLatin1(tavrin::captureText::kCameraDenied));

        // With only a reachable camera left, the error text from the listing above has to be
        // cleared.
        backend_->setCameras({CameraInfo{"cam-a", "Desk", true, false}});
        QVERIFY(!tavrin::cameraDevices(&error).isEmpty());
        QVERIFY(error.isEmpty());
        {
            // The inner block releases the lock before the listing, which consults this same
            // guard.
            auto& guard = tavrin::uvcInputGuardDetail::state();
            std::lock_guard<std::mutex> lock(guard.mutex);
            guard.initializing = true;
        }
        QVERIFY(tavrin::cameraDevices().isEmpty());
    }

    // Prefix and id must match exactly here, case included. The feedback guard is the opposite and
    // ignores case, so that a respelled path to the own camera is still caught.
    void refusals_data() {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("text");
        const QString missing = QString::fromLatin1(tavrin::captureText::kCameraMissing);
        QTest::newRow("unset") << QString() << missing;
        QTest::newRow("no prefix") << "cam-a" << missing;
        QTest::newRow("prefix in other case") << "AVFOUNDATION:cam-a" << missing;
        QTest::newRow("unknown") << "avfoundation:cam-z" << missing;
        QTest::newRow("id in other case") << "avfoundation:CAM-A" << missing;
        QTest::newRow("disconnected") << "avfoundation:cam-off" << missing;
        QTest::newRow("own camera")
            << "avfoundation:" + kOwnUid
            << "Tavrin cannot read its own virtual camera because this would create a video "
               "feedback loop.";
        QTest::newRow("access denied")
            << "avfoundation:cam-denied" << QString::fromLatin1(tavrin::captureText::kCameraDenied);
    }

    void refusals() {
        QFETCH(QString, device);
        QFETCH(QString, text);
        Pipeline run(device);
        QVERIFY(run.pipeline);
        // The device is checked on the way from NULL to READY, so a refusal fails this call
        // directly and needs no frame.
        QCOMPARE(gst_element_set_state(run.pipeline, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
        GQuark domain = 0;
        int code = 0;
        QCOMPARE(run.error(&domain, &code), text);
        QCOMPARE(domain, GST_RESOURCE_ERROR);
        QCOMPARE(code, int(GST_RESOURCE_ERROR_OPEN_READ));
        QCOMPARE(run.error(), QString());  // one message only
        // Each refusal has to be decided before the backend is asked to open anything.
        QCOMPARE(backend_->openCount(), 0);
        GstElement* camera = gst_bin_get_by_name(GST_BIN(run.pipeline), "camera");
        GstState state = GST_STATE_VOID_PENDING;
        // A timeout of zero asks for the current state without waiting. The failed change must
        // have left the camera in NULL.
        gst_element_get_state(camera, &state, nullptr, 0);
        QCOMPARE(state, GST_STATE_NULL);
        gst_object_unref(camera);
    }

    void paddedRowsArePacked_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("padding");
        QTest::newRow("packed") << 32 << 18 << 0;
        // A row of 30 pixels takes 120 bytes, or 184 with the spare ones. The packed frame must be
        // 120 * 20 = 2400 bytes, where copying the padding too would give 3680.
        QTest::newRow("64 spare bytes") << 30 << 20 << 64;
        // 17 * 4 = 68 bytes a row and 68 * 9 = 612 in all. An odd width shows that rows are not
        // rounded up to an even number of pixels.
        QTest::newRow("odd width, 12 spare") << 17 << 9 << 12;
    }

    void paddedRowsArePacked() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, padding);
        backend_->setFrameFormat(width, height, padding);
        Pipeline run(QStringLiteral("avfoundation:cam-a"));
        QVERIFY(gst_element_set_state(run.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        for (int i = 0; i < 3; ++i) {
            const Frame frame = pull(run.sink);
            QCOMPARE(frame.size, gsize(width) * 4 * gsize(height));
            QCOMPARE(frame.width, width);
            QCOMPARE(frame.height, height);
        }
        // Several frames must come out of a single open.
        QCOMPARE(backend_->openCount(), 1);
    }

    void sizeChangeSetsCapsFirst() {
        backend_->setFrameFormat(24, 16, 8);
        Pipeline run(QStringLiteral("avfoundation:cam-a"));
        QVERIFY(gst_element_set_state(run.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        // Pulling one frame first makes sure that caps of the old size are in force before the
        // format changes.
        QCOMPARE(pull(run.sink).width, 24);
        backend_->setFrameFormat(40, 22, 4);
        bool sawNewSize = false;
        // Frames of the old size may still be on their way, so the new one is awaited over up to
        // 60 frames. Each of them must fit its own caps: 24 * 16 * 4 = 1536 bytes before the
        // change, 40 * 22 * 4 = 3520 after it.
        for (int i = 0; i < 60 && !sawNewSize; ++i) {
            const Frame frame = pull(run.sink);
            QVERIFY(frame.size > 0);
            // Every buffer travels under caps of its own size.
            QCOMPARE(frame.size, gsize(frame.width) * 4 * gsize(frame.height));
            sawNewSize = frame.width == 40 && frame.height == 22;
        }
        QVERIFY(sawNewSize);
    }

    void stopAndRestart() {
        Pipeline run(QStringLiteral("avfoundation:cam-a"));
        QVERIFY(gst_element_set_state(run.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        QVERIFY(pull(run.sink).size > 0);
        // READY stops the frames but keeps the device open, which is why going back to PLAYING
        // must not open it a second time.
        QCOMPARE(gst_element_set_state(run.pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
        QVERIFY(gst_element_set_state(run.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        QVERIFY(pull(run.sink).size > 0);
        QCOMPARE(backend_->openCount(), 1);  // opened once, on NULL to READY
    }

    // A frame rate of 0/1 is how GStreamer marks a variable rate: frames are timed by their stamps
    // alone. The text is compared whole, so a change in the order of the fields fails as well.
    void frameCaps() {
        GstCaps* caps = tavrin::cameraFrameCaps(4, 2);
        gchar* text = gst_caps_to_string(caps);
        QCOMPARE(QString::fromUtf8(text),
                 QStringLiteral("video/x-raw, format=(string)BGRA, width=(int)4, height=(int)2, "
                                "framerate=(fraction)0/1, pixel-aspect-ratio=(fraction)1/1"));
        g_free(text);
        gst_caps_unref(caps);
    }

    void deviceProperty() {
        GstElement* element = gst_element_factory_make(tavrin::kCameraSourceFactory, nullptr);
        QVERIFY(element);
        gchar* value = nullptr;
        g_object_get(element, "device", &value, nullptr);
        // A null pointer and an empty text both convert to a string equal to QString(), so either
        // passes as the unset value.
        QCOMPARE(QString::fromUtf8(value), QString());
        g_free(value);
        g_object_set(element, "device", "avfoundation:x", nullptr);
        g_object_get(element, "device", &value, nullptr);
        QCOMPARE(QString::fromUtf8(value), QStringLiteral("avfoundation:x"));
        g_free(value);
        GstPad* pad = gst_element_get_static_pad(element, "src");
        // A ghost pad stands for the pad of an element inside a bin, so the source is expected to
        // wrap other elements.
        QVERIFY(pad && GST_IS_GHOST_PAD(pad));
        gst_object_unref(pad);
        gst_object_unref(element);
    }

    // A camera is captured at 1920x1080 when it offers that, else at its largest size, in the
    // way that gives that size fastest.
    void captureSize_data() {
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("filter");
        QTest::newRow("1080p among smaller sizes")
            << "video/x-raw, format=YUY2, width=640, height=480, framerate=30/1; "
               "video/x-raw, format=YUY2, width=1920, height=1080, framerate=5/1"
            << QSize(1920, 1080)
            << "video/x-raw, format=(string)YUY2, width=(int)1920, height=(int)1080, "
               "framerate=(fraction)5/1";
        // Both formats offer the chosen size, so both stay in the filter, ordered by their best
        // rate: MJPEG with 30/1 comes before YUY2 with 5/1, although it was offered second.
        QTest::newRow("1080p faster as MJPEG")
            << "video/x-raw, format=YUY2, width=1920, height=1080, framerate=5/1; "
               "image/jpeg, width=1920, height=1080, framerate={ 30/1, 15/1 }"
            << QSize(1920, 1080)
            << "image/jpeg, width=(int)1920, height=(int)1080, framerate=(fraction){ 30/1, 15/1 "
               "}; video/x-raw, format=(string)YUY2, width=(int)1920, height=(int)1080, "
               "framerate=(fraction)5/1";
        // 1080p wins over 3840x2160 because a larger size only counts when 1080p is not on offer.
        QTest::newRow("1080p preferred to a larger size")
            << "image/jpeg, width=3840, height=2160, framerate=30/1; "
               "image/jpeg, width=1920, height=1080, framerate=30/1"
            << QSize(1920, 1080)
            << "image/jpeg, width=(int)1920, height=(int)1080, framerate=(fraction)30/1";
        QTest::newRow("no 1080p: the largest")
            << "video/x-raw, width=1280, height=720; video/x-raw, width=2592, height=1944; "
               "video/x-raw, width=640, height=480"
            << QSize(2592, 1944) << "video/x-raw, width=(int)2592, height=(int)1944";
        // 1920 lies within 160 to 4096 and 1080 within 120 to 2160, so the range is narrowed to
        // exactly that size.
        QTest::newRow("1080p inside a range")
            << "video/x-raw, width=[ 160, 4096 ], height=[ 120, 2160 ]" << QSize(1920, 1080)
            << "video/x-raw, width=(int)1920, height=(int)1080";
        // The width range ends at 1280, short of 1920, so the upper ends of both ranges are taken.
        QTest::newRow("range below 1080p")
            << "video/x-raw, width=[ 160, 1280 ], height=[ 120, 720 ]" << QSize(1280, 720)
            << "video/x-raw, width=(int)1280, height=(int)720";
        QTest::newRow("listed sizes")
            << "video/x-raw, width={ 640, 1280 }, height={ 480, 720 }" << QSize(1280, 720)
            << "video/x-raw, width=(int)1280, height=(int)720";
        // Caps without width and height accept any size, so 1080p is written into them.
        QTest::newRow("size left open")
            << "video/x-raw, format=YUY2" << QSize(1920, 1080)
            << "video/x-raw, format=(string)YUY2, width=(int)1920, height=(int)1080";
        // Without a usable structure there is no size to choose: the result is an invalid QSize,
        // which is not the same as 0x0, and an empty filter.
        QTest::newRow("anything") << "ANY" << QSize() << "";
        QTest::newRow("nothing offered") << "" << QSize() << "";
    }
    void captureSize() {
        QFETCH(QString, offered);
        QFETCH(QSize, size);
        QFETCH(QString, filter);
        QCOMPARE(tavrin::platform::preferredCaptureSize(offered), size);
        QCOMPARE(tavrin::platform::captureCapsFilter(offered), filter);
    }

    // Drops the test backend that was installed before the test and tries the machine's own
    // cameras. The size of a real device is not known in advance, so the frame is only compared
    // with its own caps.
    void v4l2Loopback() {
        tavrin::platform::setCameraBackend(nullptr);
        const QList<UvcDevice> cameras = tavrin::cameraDevices();
        if (cameras.isEmpty())
            QSKIP("no v4l2 camera or v4l2loopback device on this machine");
        Pipeline run(cameras.first().id);
        QVERIFY(gst_element_set_state(run.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        const Frame frame = pull(run.sink);
        QCOMPARE(frame.size, gsize(frame.width) * 4 * gsize(frame.height));
    }
};

TAVRIN_TEST(TestCameraVideoSource)
#include "tst_camera_video_source.moc"
