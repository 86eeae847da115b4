#include "compositor_test_source.h"

#include "compositor/program_gpu_compositor.h"

#include <QTest>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

TestFrameSource::TestFrameSource(const QString& caps) : caps_(caps) {
    gst_init(nullptr, nullptr);
    const QString launch =
        QStringLiteral(
            "appsrc name=src format=time caps=\"%1\" ! appsink name=sink sync=false "
            "enable-last-sample=false")
            .arg(caps);
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(launch.toUtf8().constData(), &error);
    if (error) {
        qWarning("test pipeline: %s", error->message);
        g_error_free(error);
    }
    if (!pipeline_)
        return;
    appsrc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    appsink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

TestFrameSource::~TestFrameSource() {
    if (pipeline_)
        gst_element_set_state(pipeline_, GST_STATE_NULL);
    if (appsrc_)
        gst_object_unref(appsrc_);
    if (appsink_)
        gst_object_unref(appsink_);
    if (pipeline_)
        gst_object_unref(pipeline_);
}

bool TestFrameSource::push(const QByteArray& bytes) {
    if (!appsrc_)
        return false;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size_t(bytes.size()), nullptr);
    gst_buffer_fill(buffer, 0, bytes.constData(), size_t(bytes.size()));
    GST_BUFFER_PTS(buffer) = frames_ * 40 * GST_MSECOND;
    GST_BUFFER_DURATION(buffer) = 40 * GST_MSECOND;
    ++frames_;
    liveFrames_->fetch_add(1);
    gst_mini_object_weak_ref(
        GST_MINI_OBJECT_CAST(buffer),
        [](gpointer counter, GstMiniObject*) {
            auto* live = static_cast<std::shared_ptr<std::atomic<int>>*>(counter);
            (*live)->fetch_sub(1);
            delete live;
        },
        new std::shared_ptr<std::atomic<int>>(liveFrames_));
    return gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer) == GST_FLOW_OK;
}

static bool videoInfo(const QString& caps, GstVideoInfo* info) {
    GstCaps* parsed = gst_caps_from_string(caps.toUtf8().constData());
    const bool ok = parsed && gst_video_info_from_caps(info, parsed);
    if (parsed)
        gst_caps_unref(parsed);
    return ok;
}

bool TestFrameSource::pushBgra(const std::function<QColor(int, int)>& pixel) {
    GstVideoInfo info;
    if (!videoInfo(caps_, &info))
        return false;
    QByteArray bytes(qsizetype(GST_VIDEO_INFO_SIZE(&info)), '\0');
    const int stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
    for (int y = 0; y < GST_VIDEO_INFO_HEIGHT(&info); ++y) {
        uint8_t* row = reinterpret_cast<uint8_t*>(bytes.data()) + qsizetype(stride) * y;
        for (int x = 0; x < GST_VIDEO_INFO_WIDTH(&info); ++x) {
            const QColor c = pixel(x, y);
            row[x * 4 + 0] = uint8_t(c.blue());
            row[x * 4 + 1] = uint8_t(c.green());
            row[x * 4 + 2] = uint8_t(c.red());
            row[x * 4 + 3] = uint8_t(c.alpha());
        }
    }
    return push(bytes);
}

bool TestFrameSource::pushYcbcr(uint8_t luma,
                                const std::function<std::pair<uint8_t, uint8_t>(int)>& chroma) {
    GstVideoInfo info;
    if (!videoInfo(caps_, &info))
        return false;
    QByteArray bytes(qsizetype(GST_VIDEO_INFO_SIZE(&info)), '\0');
    auto* data = reinterpret_cast<uint8_t*>(bytes.data());
    const int width = GST_VIDEO_INFO_WIDTH(&info);
    const int height = GST_VIDEO_INFO_HEIGHT(&info);
    for (int y = 0; y < height; ++y)
        std::memset(data + GST_VIDEO_INFO_PLANE_OFFSET(&info, 0)
                        + size_t(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0)) * y,
                    luma, size_t(width));
    // NV12 interleaves Cb and Cr in plane 1; I420 has them in planes 1 and 2.
    const bool planar = GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_I420;
    const int step = planar ? 1 : 2;
    for (int y = 0; y < (height + 1) / 2; ++y) {
        uint8_t* cbRow = data + GST_VIDEO_INFO_PLANE_OFFSET(&info, 1)
                         + size_t(GST_VIDEO_INFO_PLANE_STRIDE(&info, 1)) * y;
        uint8_t* crRow = planar ? data + GST_VIDEO_INFO_PLANE_OFFSET(&info, 2)
                                      + size_t(GST_VIDEO_INFO_PLANE_STRIDE(&info, 2)) * y
                                : cbRow + 1;
        for (int x = 0; x < (width + 1) / 2; ++x) {
            const auto [cb, cr] = chroma(x);
            cbRow[x * step] = cb;
            crRow[x * step] = cr;
        }
    }
    return push(bytes);
}

QImage settledPicture(ProgramGpuCompositor& compositor) {
    const quint64 rendered = compositor.renderedFrameCount();
    if (!QTest::qWaitFor([&] { return compositor.renderedFrameCount() >= rendered + 2; }, 30000))
        return {};
    const auto capture = compositor.captureStillFrame();
    return capture ? capture() : QImage();
}

int colorDistance(QRgb pixel, QColor color) {
    return std::max({std::abs(qRed(pixel) - color.red()), std::abs(qGreen(pixel) - color.green()),
                     std::abs(qBlue(pixel) - color.blue())});
}
