#include "documents/document_video_encoder.h"

#include "frame/application_log.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QThread>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <cmath>

namespace {

constexpr int kFramesPerSecond = 30;
constexpr int kFrameWidth = 1920;
constexpr int kFrameHeight = 1080;
constexpr guint64 kMaxQueuedBytes = 33177600;  // four frames
constexpr qint64 kStallLimitMs = 119999;
constexpr qint64 kMaxDurationMs = 86400000;
// x264 stands in for the platform's hardware encoder. "veryfast" keeps the conversion well above
// real time for document pages at 5 Mbit/s, where the slower presets gain little. Without
// lookahead the encoder holds only its threads' frames, so a cancelled conversion does not
// first encode dozens of held frames while the pipeline shuts down.
constexpr gint64 kSpeedPresetVeryFast = 3;

const char* const kComponentsMissing =
    "The GStreamer H.264/MP4 encoder components are unavailable. x264 H.264 (x264enc), h264parse "
    "and mp4mux are required (Debian packages gstreamer1.0-plugins-ugly, "
    "gstreamer1.0-plugins-bad and gstreamer1.0-plugins-good).";

qint64 roundHalfAway(double value) {
    return static_cast<qint64>(std::llround(value));
}

bool cancelSet(const std::atomic_bool* cancel) {
    return cancel != nullptr && cancel->load(std::memory_order_acquire);
}

QString takeGStreamerError(GstMessage* message) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    const QString text = error != nullptr && error->message != nullptr
                             ? QString::fromUtf8(error->message)
                             : QString();
    tavrin::writeApplicationLog(QStringLiteral("WARN"), QStringLiteral("GST_BUS"),
                                (text.isEmpty() ? QStringLiteral("Unknown error") : text)
                                    + QLatin1Char(' ')
                                    + (debug != nullptr ? QString::fromUtf8(debug) : QString()));
    if (error != nullptr)
        g_error_free(error);
    g_free(debug);
    return text.isEmpty() ? QStringLiteral("Unknown GStreamer encoding error") : text;
}

void setEncoderIntegerPropertyIfPresent(GstElement* element, const char* name, gint64 value) {
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
    if (spec == nullptr)
        return;
    GValue gvalue = G_VALUE_INIT;
    g_value_init(&gvalue, spec->value_type);
    const GType fundamental = G_TYPE_FUNDAMENTAL(spec->value_type);
    if (fundamental == G_TYPE_INT)
        g_value_set_int(&gvalue, static_cast<gint>(value));
    else if (fundamental == G_TYPE_UINT)
        g_value_set_uint(&gvalue, static_cast<guint>(value));
    else if (fundamental == G_TYPE_INT64)
        g_value_set_int64(&gvalue, value);
    else if (fundamental == G_TYPE_UINT64)
        g_value_set_uint64(&gvalue, static_cast<guint64>(value));
    else if (fundamental == G_TYPE_ENUM)
        g_value_set_enum(&gvalue, static_cast<gint>(value));
    else {
        g_value_unset(&gvalue);
        return;
    }
    g_param_value_validate(spec, &gvalue);
    g_object_set_property(G_OBJECT(element), name, &gvalue);
    g_value_unset(&gvalue);
}

void setBooleanPropertyIfPresent(GstElement* element, const char* name, bool value) {
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
    if (spec != nullptr && spec->value_type == G_TYPE_BOOLEAN)
        g_object_set(element, name, value ? TRUE : FALSE, nullptr);
}

enum PushOutcome { Pushed = 0, Canceled = 1, Failed = 2 };

int pushVideoFrame(GstElement* source, GstBus* bus, const QImage& frame, qint64 frameIndex,
                   const std::atomic_bool* cancel, QString* errorText) {
    const auto fail = [errorText](const char* text) {
        if (errorText != nullptr)
            *errorText = QString::fromLatin1(text);
        return Failed;
    };
    if (source == nullptr || frame.width() != kFrameWidth || frame.height() != kFrameHeight
        || frame.format() != QImage::Format_ARGB32)
        return fail("The video frame has an invalid format.");
    if (cancelSet(cancel))
        return Canceled;

    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (bus != nullptr) {
            if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
                const QString text = takeGStreamerError(message);
                gst_message_unref(message);
                if (errorText != nullptr)
                    *errorText = text;
                return Failed;
            }
        }
        guint64 queued = 0;
        g_object_get(source, "current-level-bytes", &queued, nullptr);
        if (queued < kMaxQueuedBytes)
            break;
        if (waited.elapsed() > kStallLimitMs)
            return fail("The H.264 encoder stopped consuming document frames.");
        QThread::msleep(10);
        if (cancelSet(cancel))
            return Canceled;
    }

    const gsize size = static_cast<gsize>(frame.sizeInBytes());
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    if (buffer == nullptr)
        return fail("Could not allocate a video frame.");
    if (gst_buffer_fill(buffer, 0, frame.constBits(), size) != size) {
        gst_buffer_unref(buffer);
        return fail("Could not allocate a video frame.");
    }
    const GstClockTime start =
        gst_util_uint64_scale(static_cast<guint64>(frameIndex), GST_SECOND, kFramesPerSecond);
    const GstClockTime end =
        gst_util_uint64_scale(static_cast<guint64>(frameIndex) + 1, GST_SECOND, kFramesPerSecond);
    GST_BUFFER_PTS(buffer) = start;
    GST_BUFFER_DURATION(buffer) = end - start;
    if (gst_app_src_push_buffer(GST_APP_SRC(source), buffer) == GST_FLOW_OK)
        return Pushed;
    if (errorText != nullptr)
        *errorText = QStringLiteral("The H.264 encoder stopped accepting document frames.");
    return cancelSet(cancel) ? Canceled : Failed;
}

// A page file as a full-size ARGB32 frame; null when it is unreadable or of another size.
QImage loadPage(const QString& path) {
    QImage image(path);
    if (image.isNull())
        return QImage();
    image = image.convertToFormat(QImage::Format_ARGB32);
    if (image.width() != kFrameWidth || image.height() != kFrameHeight)
        return QImage();
    return image;
}

}  // namespace

std::optional<DocumentVideoFramePlan> makeDocumentVideoFramePlan(
    int pageCount, const DocumentVideoSettings& settings, QString* errorText) {
    if (errorText != nullptr)
        errorText->clear();
    const auto refuse = [errorText](const char* text) -> std::optional<DocumentVideoFramePlan> {
        if (errorText != nullptr)
            *errorText = QString::fromLatin1(text);
        return std::nullopt;
    };
    if (pageCount < 1)
        return refuse("At least one document page is required.");
    const double page = settings.pageDurationSeconds;
    if (!std::isfinite(page) || page < 0.1 || page > 600.0)
        return refuse("The page duration is invalid.");
    DocumentVideoFramePlan plan;
    plan.framesPerSecond = kFramesPerSecond;
    plan.framesPerPage = std::max<int>(1, static_cast<int>(roundHalfAway(page * kFramesPerSecond)));
    if (settings.crossDissolve) {
        const double dissolve = settings.crossDissolveSeconds;
        if (!std::isfinite(dissolve) || dissolve < 0.1 || dissolve > page)
            return refuse("Cross Dissolve duration must not exceed the page duration.");
        plan.dissolveFrames = std::min(
            plan.framesPerPage,
            std::max<int>(1, static_cast<int>(roundHalfAway(dissolve * kFramesPerSecond))));
    }
    plan.totalFrames = static_cast<quint64>(pageCount) * static_cast<quint64>(plan.framesPerPage);
    plan.durationMs =
        roundHalfAway(static_cast<double>(plan.totalFrames) * 1000.0 / kFramesPerSecond);
    if (plan.durationMs < 1 || plan.durationMs > kMaxDurationMs)
        return refuse("The converted video would exceed the 24-hour duration limit.");
    return plan;
}

DocumentVideoEncodeResult encodeDocumentVideo(
    const QStringList& pageImagePaths, const QString& outputPath,
    const DocumentVideoSettings& settings, const std::atomic_bool* cancelRequested,
    const std::function<void(qint64 framesPushed, qint64 totalFrames)>& progress) {
    DocumentVideoEncodeResult result;
    const auto plan =
        makeDocumentVideoFramePlan(int(pageImagePaths.size()), settings, &result.errorText);
    if (!plan)
        return result;
    if (cancelSet(cancelRequested)) {
        result.canceled = true;
        return result;
    }

    GstElement* pipeline = gst_pipeline_new("document-video-encoder");
    GstElement* source = gst_element_factory_make("appsrc", "source");
    GstElement* convert = gst_element_factory_make("videoconvert", "convert");
    GstElement* inputFormat = gst_element_factory_make("capsfilter", "encoder-input-format");
    GstElement* encoder = gst_element_factory_make("x264enc", "encoder");
    GstElement* parser = gst_element_factory_make("h264parse", "parser");
    GstElement* mp4Format = gst_element_factory_make("capsfilter", "mp4-h264-format");
    GstElement* muxer = gst_element_factory_make("mp4mux", "muxer");
    GstElement* sink = gst_element_factory_make("filesink", "sink");
    GstElement* elements[] = {source, convert,   inputFormat, encoder,
                              parser, mp4Format, muxer,       sink};
    const auto releaseLoose = [&] {
        for (GstElement* element : elements) {
            if (element != nullptr)
                gst_object_unref(gst_object_ref_sink(element));
        }
        if (pipeline != nullptr)
            gst_object_unref(pipeline);
    };
    bool allCreated = pipeline != nullptr;
    for (GstElement* element : elements)
        allCreated = allCreated && element != nullptr;
    if (!allCreated) {
        releaseLoose();
        result.errorText = QString::fromLatin1(kComponentsMissing);
        return result;
    }

    g_object_set(source, "is-live", FALSE, "format", GST_FORMAT_TIME, "block", FALSE, "max-bytes",
                 kMaxQueuedBytes, nullptr);
    g_object_set(sink, "location", QDir::toNativeSeparators(outputPath).toUtf8().constData(),
                 "sync", FALSE, nullptr);
    // The colour conversion of 1080p frames on one thread alone would take as long as encoding.
    setEncoderIntegerPropertyIfPresent(convert, "n-threads", 0);
    setEncoderIntegerPropertyIfPresent(encoder, "bitrate", 5000);
    setEncoderIntegerPropertyIfPresent(encoder, "key-int-max", 120);
    setEncoderIntegerPropertyIfPresent(encoder, "bframes", 0);
    setEncoderIntegerPropertyIfPresent(encoder, "speed-preset", kSpeedPresetVeryFast);
    setEncoderIntegerPropertyIfPresent(encoder, "rc-lookahead", 0);
    setEncoderIntegerPropertyIfPresent(encoder, "sync-lookahead", 0);
    {
        GstElementFactory* factory = gst_element_get_factory(encoder);
        tavrin::writeApplicationLog(
            QStringLiteral("INFO"), QStringLiteral("DOCUMENT_ENCODER"),
            QString::fromUtf8(factory != nullptr ? GST_OBJECT_NAME(factory) : "unknown"));
    }
    setEncoderIntegerPropertyIfPresent(parser, "config-interval", -1);
    setBooleanPropertyIfPresent(muxer, "faststart", true);

    GstCaps* nv12 = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "NV12",
                                        "colorimetry", G_TYPE_STRING, "bt709", nullptr);
    GstCaps* h264 = gst_caps_from_string("video/x-h264,stream-format=avc,alignment=au");
    if (nv12 == nullptr || h264 == nullptr) {
        if (nv12 != nullptr)
            gst_caps_unref(nv12);
        if (h264 != nullptr)
            gst_caps_unref(h264);
        releaseLoose();
        result.errorText = QStringLiteral("Could not create the H.264 encoder format.");
        return result;
    }
    g_object_set(inputFormat, "caps", nv12, nullptr);
    g_object_set(mp4Format, "caps", h264, nullptr);
    gst_caps_unref(nv12);
    gst_caps_unref(h264);
    GstCaps* bgra = gst_caps_from_string(
        "video/x-raw,format=BGRA,width=1920,height=1080,framerate=30/1,pixel-aspect-ratio=1/1");
    if (bgra == nullptr) {
        releaseLoose();
        result.errorText = QStringLiteral("Could not create the document video format.");
        return result;
    }
    gst_app_src_set_caps(GST_APP_SRC(source), bgra);
    gst_caps_unref(bgra);
    gst_app_src_set_duration(
        GST_APP_SRC(source),
        gst_util_uint64_scale(plan->totalFrames, GST_SECOND, kFramesPerSecond));

    gst_bin_add_many(GST_BIN(pipeline), source, convert, inputFormat, encoder, parser, mp4Format,
                     muxer, sink, nullptr);
    if (!gst_element_link_many(source, convert, inputFormat, encoder, parser, mp4Format, muxer,
                               sink, nullptr)) {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        result.errorText = QStringLiteral("Could not link the H.264/MP4 encoding pipeline.");
        return result;
    }

    GstBus* bus = gst_element_get_bus(pipeline);
    const auto finish = [&] {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        if (bus != nullptr)
            gst_object_unref(bus);
        gst_object_unref(pipeline);
        if (result.succeeded) {
            result.durationMs = plan->durationMs;
            result.outputPath = QFileInfo(outputPath).absoluteFilePath();
        } else {
            QFile::remove(outputPath);
        }
        return result;
    };

    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        GstMessage* message =
            bus != nullptr ? gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR) : nullptr;
        if (message != nullptr) {
            result.errorText = takeGStreamerError(message);
            gst_message_unref(message);
        } else {
            result.errorText = QStringLiteral("Could not start the H.264/MP4 encoding pipeline.");
        }
        return finish();
    }

    const char* const wrongSize = "A document page image is not the required 1920x1080 size.";
    QImage current = loadPage(pageImagePaths.first());
    if (current.isNull()) {
        result.errorText = QString::fromLatin1(wrongSize);
        return finish();
    }

    qint64 pushed = 0;
    const auto push = [&](const QImage& frame) {
        const int outcome =
            pushVideoFrame(source, bus, frame, pushed, cancelRequested, &result.errorText);
        if (outcome == Pushed) {
            ++pushed;
            if (progress)
                progress(pushed, static_cast<qint64>(plan->totalFrames));
            return true;
        }
        if (outcome == Canceled)
            result.canceled = true;
        return false;
    };

    bool stopped = false;
    for (int page = 0; page < pageImagePaths.size() && !stopped; ++page) {
        if (cancelSet(cancelRequested)) {
            result.canceled = true;
            break;
        }
        QImage next;
        int transition = 0;
        if (page + 1 < pageImagePaths.size()) {
            next = loadPage(pageImagePaths.at(page + 1));
            if (next.isNull()) {
                result.errorText = QString::fromLatin1(wrongSize);
                break;
            }
            transition = plan->dissolveFrames;
        }
        for (int frame = 0; frame < plan->framesPerPage - transition && !stopped; ++frame)
            stopped = !push(current);
        for (int k = 1; k <= transition && !stopped; ++k) {
            if (cancelSet(cancelRequested)) {
                result.canceled = true;
                stopped = true;
                break;
            }
            QImage blended = current.copy();
            {
                QPainter painter(&blended);
                painter.setOpacity(double(k) / transition);
                painter.drawImage(0, 0, next);
            }
            stopped = !push(blended);
        }
        current = next;
    }

    if (result.canceled || !result.errorText.isEmpty()
        || pushed != static_cast<qint64>(plan->totalFrames))
        return finish();

    if (gst_app_src_end_of_stream(GST_APP_SRC(source)) != GST_FLOW_OK) {
        result.errorText = QStringLiteral("Could not finish the H.264 video stream.");
        return finish();
    }
    QElapsedTimer waited;
    waited.start();
    while (!result.succeeded && result.errorText.isEmpty()) {
        if (waited.elapsed() > kStallLimitMs)
            break;
        if (cancelSet(cancelRequested)) {
            result.canceled = true;
            break;
        }
        GstMessage* message = gst_bus_timed_pop_filtered(
            bus, 250 * GST_MSECOND,
            static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (message == nullptr)
            continue;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS)
            result.succeeded = true;
        else
            result.errorText = takeGStreamerError(message);
        gst_message_unref(message);
    }
    if (!result.succeeded && !result.canceled && result.errorText.isEmpty())
        result.errorText = QStringLiteral("The H.264/MP4 encoder did not finish in time.");
    return finish();
}
