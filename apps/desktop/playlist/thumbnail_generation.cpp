#include "playlist/thumbnail_generation.h"

#include <QBuffer>
#include <QDebug>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFont>
#include <QImageReader>
#include <QPainter>

#include <gst/app/gstappsink.h>
#include <gst/pbutils/pbutils.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "playlist/mp3_gapless_tag.h"
#include "playlist/thumbnail_gst_support.h"
#include "playlist/thumbnail_pdf.h"
#include "playlist/thumbnail_waveform.h"

using namespace tavrin::media;

namespace {

constexpr qint64 kWaitBudgetMs = 4999;
constexpr GstClockTime kWaitStep = 100 * GST_MSECOND;
constexpr GstClockTime kAudioPullStep = 250 * GST_MSECOND;
constexpr qint64 kAudioLoopLimitMs = 30000;
constexpr GstClockTime kDiscoveryTimeout = 5 * GST_SECOND;
constexpr GstClockTime kNullStateWait = 2 * GST_SECOND;
constexpr qint64 kLongAudioMs = 7200000;
constexpr qint64 kWaveformSampleBudget = 16000000;
constexpr gsize kMaxArtworkBytes = 16 * 1024 * 1024;
constexpr int kMaxArtworkSide = 10000;
constexpr qint64 kMaxArtworkPixels = 40000000;

using Cancel = const std::atomic<bool>*;

bool raised(Cancel cancelled) {
    return cancelled && cancelled->load(std::memory_order_acquire);
}

// A pipeline may only be freed once it confirmed NULL; one that did not still has streaming
// threads inside its elements and is kept for the rest of the process instead.
struct PipelineDeleter {
    void operator()(GstElement* pipeline) const {
        if (!pipeline) {
            return;
        }
        if (gst_element_set_state(pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
            qCritical(
                "Thumbnail pipeline refused NULL state; retaining it to avoid freeing a "
                "live GStreamer backend.");
            return;
        }
        GstState current = GST_STATE_VOID_PENDING;
        const GstStateChangeReturn wait =
            gst_element_get_state(pipeline, &current, nullptr, kNullStateWait);
        if (wait != GST_STATE_CHANGE_SUCCESS || current != GST_STATE_NULL) {
            qCritical(
                "Thumbnail pipeline did not confirm NULL state; retaining it to avoid "
                "freeing a live GStreamer backend.");
            return;
        }
        gst_object_unref(pipeline);
    }
};
using PipelineHolder = std::unique_ptr<GstElement, PipelineDeleter>;

QString typeLabel(PlaylistMediaType type) {
    switch (type) {
        case PlaylistMediaType::Unknown:
            return QStringLiteral("MEDIA");
        case PlaylistMediaType::Video:
            return QStringLiteral("VIDEO");
        case PlaylistMediaType::Audio:
            return QStringLiteral("AUDIO");
        case PlaylistMediaType::StillImage:
            return QStringLiteral("IMAGE");
        case PlaylistMediaType::Presentation:
            return QStringLiteral("PPTX");
        case PlaylistMediaType::Pdf:
            return QStringLiteral("PDF");
    }
    return {};
}

QString extensionOf(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1).toUpper();
}

QImage createTypeCard(const QString& path, PlaylistMediaType type, const QSize& size, bool failed) {
    QImage canvas(size, QImage::Format_RGBA8888);
    canvas.fill(failed ? QColor(0x3d, 0x20, 0x23) : QColor(Qt::black));
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    const QString label = typeLabel(type);
    QFont font = painter.font();
    font.setWeight(QFont::Bold);
    font.setPointSizeF(8);
    painter.setFont(font);
    painter.setPen(failed ? QColor(0xff, 0xc1, 0xc4) : QColor(0xd4, 0xda, 0xdd));
    painter.drawText(canvas.rect().adjusted(3, 3, -3, -15), Qt::AlignCenter,
                     failed ? QStringLiteral("Failed") : label);
    font.setWeight(QFont::Normal);
    font.setPointSizeF(6.5);
    painter.setFont(font);
    painter.setPen(QColor(0x87, 0x90, 0x95));
    const QString extension = extensionOf(path);
    painter.drawText(canvas.rect().adjusted(3, 3, -3, -3), Qt::AlignHCenter | Qt::AlignBottom,
                     extension.isEmpty() ? label : extension);
    painter.end();
    return canvas;
}

MediaThumbnailResult failedResult(const QString& path, PlaylistMediaType type, const QSize& size,
                                  const QString& reason) {
    MediaThumbnailResult result;
    result.image = createTypeCard(path, type, size, true);
    result.mediaType = type;
    result.errorDetail = reason;
    return result;
}

MediaThumbnailResult typeCardResult(const QString& path, PlaylistMediaType type,
                                    const QSize& size) {
    MediaThumbnailResult result;
    result.image = createTypeCard(path, type, size, false);
    result.mediaType = type;
    result.succeeded = true;
    return result;
}

// Fits `image` into `size` (aspect kept) and centres it on black.
QImage fittedOnBlack(const QImage& image, const QSize& size) {
    const QImage scaled = image.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage canvas(size, QImage::Format_RGBA8888);
    canvas.fill(Qt::black);
    QPainter painter(&canvas);
    painter.drawImage(
        QPoint((size.width() - scaled.width()) / 2, (size.height() - scaled.height()) / 2), scaled);
    painter.end();
    return canvas;
}

GstElement* createPipeline(const QString& description, QString* reason) {
    if (!gst_is_initialized()) {
        *reason = QStringLiteral("Could not create the thumbnail pipeline.");
        return nullptr;
    }
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
    const QString parserMessage = takeGErrorDetail(&error);
    if (!pipeline) {
        *reason = parserMessage.isEmpty()
                      ? QStringLiteral("Could not create the thumbnail pipeline.")
                      : parserMessage;
    }
    return pipeline;
}

bool configureSourceUri(GstElement* pipeline, const QString& path) {
    GstObjectHolder<GstElement> source(gst_bin_get_by_name(GST_BIN(pipeline), "source"));
    if (!source) {
        return false;
    }
    g_object_set(source.get(), "uri", fileUri(path).constData(), nullptr);
    configureDecoders(pipeline);
    // An MP3's waveform and length are its sound's, without its encoder's delay and padding.
    exposeMp3GaplessTags(source.get());
    return true;
}

GstStateChangeReturn waitForState(GstElement* pipeline, Cancel cancelled) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() <= kWaitBudgetMs) {
        if (raised(cancelled)) {
            return GST_STATE_CHANGE_FAILURE;
        }
        const GstStateChangeReturn answer =
            gst_element_get_state(pipeline, nullptr, nullptr, kWaitStep);
        if (answer != GST_STATE_CHANGE_ASYNC) {
            return answer;
        }
    }
    return GST_STATE_CHANGE_ASYNC;
}

GstSampleHolder pullSampleWithCancellation(GstAppSink* sink, bool preroll, Cancel cancelled) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() <= kWaitBudgetMs && !gst_app_sink_is_eos(sink) && !raised(cancelled)) {
        GstSample* sample = preroll ? gst_app_sink_try_pull_preroll(sink, kWaitStep)
                                    : gst_app_sink_try_pull_sample(sink, kWaitStep);
        if (sample) {
            return GstSampleHolder(sample);
        }
    }
    return {};
}

// Pops the first waiting ERROR and logs it; its message, else `fallback`.
QString takeBusError(GstElement* pipeline, const QString& fallback, bool* found = nullptr) {
    if (found) {
        *found = false;
    }
    GstObjectHolder<GstBus> bus(gst_element_get_bus(pipeline));
    if (!bus) {
        return fallback;
    }
    GstMessageHolder message(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
    if (!message) {
        return fallback;
    }
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message.get(), &error, &debug);
    const QString text = takeGErrorDetail(&error);
    qWarning().noquote() << "GST_BUS" << (text.isEmpty() ? QStringLiteral("Unknown error") : text)
                         << QString::fromUtf8(debug ? debug : "");
    g_free(debug);
    if (found) {
        *found = true;
    }
    return text.isEmpty() ? fallback : text;
}

QString pipelineErrorDetail(GstElement* pipeline, const QString& fallback) {
    return takeBusError(pipeline, fallback);
}

QImage imageFromVideoSample(GstSample* sample, QString* reason) {
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoInfo info;
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps)) {
        *reason = QStringLiteral("Could not determine the video frame format.");
        return {};
    }
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
        *reason = QStringLiteral("Could not read the video frame.");
        return {};
    }
    QImage image(GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame),
                 QImage::Format_RGBA8888);
    if (!image.isNull()) {
        const auto* source = static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
        const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
        const qsizetype rowBytes = std::min<qsizetype>(image.bytesPerLine(), qAbs(stride));
        for (int y = 0; y < image.height(); ++y) {
            std::memcpy(image.scanLine(y), source + qsizetype(y) * stride, size_t(rowBytes));
        }
    } else {
        *reason = QStringLiteral("Could not read the video frame.");
    }
    gst_video_frame_unmap(&frame);
    return image;
}

std::optional<QString> sourceCodecName(GstElement* sinkElement, const char* tag) {
    GstObjectHolder<GstPad> pad(gst_element_get_static_pad(sinkElement, "sink"));
    if (!pad) {
        return std::nullopt;
    }
    for (guint index = 0;; ++index) {
        GstEvent* event = gst_pad_get_sticky_event(pad.get(), GST_EVENT_TAG, index);
        if (!event) {
            return std::nullopt;
        }
        GstTagList* tags = nullptr;
        gst_event_parse_tag(event, &tags);
        gchar* value = nullptr;
        QString name;
        if (tags && gst_tag_list_get_string(tags, tag, &value)) {
            name = QString::fromUtf8(value).trimmed();
            g_free(value);
        }
        gst_event_unref(event);
        if (!name.isEmpty()) {
            return normalizedCodecName(name);
        }
    }
}

QSize videoSourceSize(GstElement* pipeline) {
    GstObjectHolder<GstElement> scaler(gst_bin_get_by_name(GST_BIN(pipeline), "thumbnail_scale"));
    if (!scaler) {
        return {};
    }
    GstObjectHolder<GstPad> pad(gst_element_get_static_pad(scaler.get(), "sink"));
    if (!pad) {
        return {};
    }
    GstCapsHolder caps(gst_pad_get_current_caps(pad.get()));
    GstVideoInfo info;
    if (!caps || !gst_video_info_from_caps(&info, caps.get())) {
        return {};
    }
    return QSize(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info));
}

// Builds the launch description and points its source at `path`.
PipelineHolder openPipeline(const QString& description, const QString& path, QString* reason) {
    PipelineHolder pipeline(createPipeline(description, reason));
    if (pipeline && !configureSourceUri(pipeline.get(), path)) {
        *reason = QStringLiteral("Could not create the thumbnail input.");
        pipeline.reset();
    }
    return pipeline;
}

GstObjectHolder<GstElement> appSink(GstElement* pipeline) {
    return GstObjectHolder<GstElement>(gst_bin_get_by_name(GST_BIN(pipeline), "thumbnail_sink"));
}

bool loaded(GstStateChangeReturn answer) {
    return answer == GST_STATE_CHANGE_SUCCESS || answer == GST_STATE_CHANGE_NO_PREROLL;
}

struct PipelineFailureTexts {
    const char* noSink;
    const char* refused;
    const char* notLoaded;
};

// Builds the pipeline, points it at `path`, finds its sink and brings it to `state`; false
// with the reason of the first step that failed. The caller's holder releases the pipeline.
bool startThumbnailPipeline(const QString& description, const QString& path, GstState state,
                            const PipelineFailureTexts& texts, Cancel cancelled,
                            PipelineHolder* pipeline, GstObjectHolder<GstElement>* sink,
                            QString* reason) {
    *pipeline = openPipeline(description, path, reason);
    if (!*pipeline) {
        return false;
    }
    *sink = appSink(pipeline->get());
    if (!*sink) {
        *reason = QString::fromUtf8(texts.noSink);
        return false;
    }
    if (gst_element_set_state(pipeline->get(), state) == GST_STATE_CHANGE_FAILURE) {
        *reason = pipelineErrorDetail(pipeline->get(), QString::fromUtf8(texts.refused));
        return false;
    }
    if (!loaded(waitForState(pipeline->get(), cancelled))) {
        *reason = pipelineErrorDetail(pipeline->get(), QString::fromUtf8(texts.notLoaded));
        return false;
    }
    return true;
}

MediaThumbnailResult videoThumbnail(const QString& path, const QSize& size, Cancel cancelled) {
    const auto fail = [&](const QString& reason) {
        return failedResult(path, PlaylistMediaType::Video, size, reason);
    };
    QString reason;
    PipelineHolder pipeline;
    GstObjectHolder<GstElement> sink;
    if (!startThumbnailPipeline(
            QStringLiteral("uridecodebin name=source ! queue max-size-buffers=2 ! videoconvert ! "
                           "videoscale name=thumbnail_scale add-borders=true ! "
                           "video/x-raw,format=RGBA,width=%1,height=%2,pixel-aspect-ratio=1/1 ! "
                           "appsink name=thumbnail_sink sync=false max-buffers=1 drop=true")
                .arg(size.width())
                .arg(size.height()),
            path, GST_STATE_PAUSED,
            {"Could not create the video thumbnail output.", "Could not open the video.",
             "Failed to load the video."},
            cancelled, &pipeline, &sink, &reason)) {
        return fail(reason);
    }
    gint64 duration = 0;
    const bool known = gst_element_query_duration(pipeline.get(), GST_FORMAT_TIME, &duration);
    if (known && duration >= 1) {
        const gint64 position = duration <= 1000000009
                                    ? 100 * GST_MSECOND
                                    : std::min<gint64>(duration / 10, gint64(GST_SECOND));
        gst_element_seek_simple(pipeline.get(), GST_FORMAT_TIME,
                                GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                position);
    }
    auto* appsink = GST_APP_SINK(sink.get());
    GstSampleHolder sample = pullSampleWithCancellation(appsink, true, cancelled);
    if (!sample) {
        gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
        sample = pullSampleWithCancellation(appsink, false, cancelled);
    }
    if (!sample) {
        return fail(pipelineErrorDetail(pipeline.get(),
                                        QStringLiteral("Could not retrieve a video frame.")));
    }
    MediaThumbnailResult result;
    result.image = imageFromVideoSample(sample.get(), &reason);
    if (result.image.isNull()) {
        return fail(reason);
    }
    result.mediaType = PlaylistMediaType::Video;
    result.succeeded = true;
    result.sourceCodec = sourceCodecName(sink.get(), GST_TAG_VIDEO_CODEC).value_or(QString());
    if (known && duration > 0) {
        result.sourceDurationMs = duration / gint64(GST_MSECOND);
    }
    result.sourceSize = videoSourceSize(pipeline.get());
    return result;
}

// Cover art and the codec of the audio streams, through a discoverer; nothing on any failure.
std::optional<MediaThumbnailResult> coverArtThumbnail(const QString& path, const QSize& size,
                                                      Cancel cancelled) {
    GError* error = nullptr;
    GObjectHolder<GstDiscoverer> discoverer(gst_discoverer_new(kDiscoveryTimeout, &error));
    g_clear_error(&error);
    if (!discoverer) {
        return std::nullopt;
    }
    exposeMp3GaplessTags(discoverer.get());
    GObjectHolder<GstDiscovererInfo> info(
        gst_discoverer_discover_uri(discoverer.get(), fileUri(path).constData(), &error));
    g_clear_error(&error);
    if (!info || gst_discoverer_info_get_result(info.get()) != GST_DISCOVERER_OK
        || raised(cancelled)) {
        return std::nullopt;
    }
    QImage art;
    QString codec;
    GList* audios = gst_discoverer_info_get_audio_streams(info.get());
    for (GList* it = audios; it; it = it->next) {
        auto* stream = GST_DISCOVERER_STREAM_INFO(it->data);
        const GstTagList* tags = gst_discoverer_stream_info_get_tags(stream);
        if (art.isNull()) {
            art = artworkFromTags(tags, size);
        }
        if (codec.isEmpty() && tags) {
            gchar* value = nullptr;
            if (gst_tag_list_get_string(tags, GST_TAG_AUDIO_CODEC, &value)) {
                codec = normalizedCodecName(QString::fromUtf8(value).trimmed());
                g_free(value);
            }
        }
        if (codec.isEmpty()) {
            GstCapsHolder caps(gst_discoverer_stream_info_get_caps(stream));
            if (caps) {
                gchar* description = gst_pb_utils_get_codec_description(caps.get());
                if (description) {
                    codec = normalizedCodecName(QString::fromUtf8(description).trimmed());
                    g_free(description);
                }
            }
        }
    }
    gst_discoverer_stream_info_list_free(audios);
    if (art.isNull()) {
        GList* containers = gst_discoverer_info_get_container_streams(info.get());
        for (GList* it = containers; it && art.isNull(); it = it->next) {
            art = artworkFromTags(
                gst_discoverer_stream_info_get_tags(GST_DISCOVERER_STREAM_INFO(it->data)), size);
        }
        gst_discoverer_stream_info_list_free(containers);
    }
    if (art.isNull()) {
        art = artworkFromTags(gst_discoverer_info_get_tags(info.get()), size);
    }
    if (art.isNull() || raised(cancelled)) {
        return std::nullopt;
    }
    MediaThumbnailResult result;
    result.image = art;
    result.mediaType = PlaylistMediaType::Audio;
    result.succeeded = true;
    result.sourceCodec = codec;
    const GstClockTime duration = gst_discoverer_info_get_duration(info.get());
    if (duration != 0 && GST_CLOCK_TIME_IS_VALID(duration)) {
        result.sourceDurationMs = qint64(duration / GST_MSECOND);
    }
    return result;
}

MediaThumbnailResult audioThumbnail(const QString& path, std::optional<qint64> knownDurationMs,
                                    const QSize& size, bool preferAudioAlbumArt, Cancel cancelled) {
    const auto fail = [&](const QString& reason) {
        return failedResult(path, PlaylistMediaType::Audio, size, reason);
    };
    if (preferAudioAlbumArt && !raised(cancelled)) {
        if (std::optional<MediaThumbnailResult> art = coverArtThumbnail(path, size, cancelled)) {
            return *art;
        }
    }
    if (knownDurationMs && *knownDurationMs > kLongAudioMs) {
        return typeCardResult(path, PlaylistMediaType::Audio, size);
    }
    int rate = 48000;
    if (knownDurationMs && *knownDurationMs > 0) {
        const qint64 seconds = std::max<qint64>(1, *knownDurationMs / 1000);
        rate = int(std::clamp<qint64>(kWaveformSampleBudget / seconds, 2000, 48000));
    }
    QString reason;
    PipelineHolder pipeline;
    GstObjectHolder<GstElement> sink;
    if (!startThumbnailPipeline(
            QStringLiteral("uridecodebin name=source ! queue max-size-buffers=16 ! audioconvert ! "
                           "audioresample ! "
                           "audio/x-raw,format=F32LE,channels=1,rate=%1,layout=interleaved ! "
                           "appsink name=thumbnail_sink sync=false max-buffers=64 drop=false")
                .arg(rate),
            path, GST_STATE_PLAYING,
            {"Could not create the audio waveform output.", "Could not open the audio.",
             "Failed to load the audio."},
            cancelled, &pipeline, &sink, &reason)) {
        return fail(reason);
    }
    gint64 pipelineDuration = 0;
    if (!gst_element_query_duration(pipeline.get(), GST_FORMAT_TIME, &pipelineDuration)) {
        pipelineDuration = 0;
    }
    gint64 mapping = 0;
    if (knownDurationMs && *knownDurationMs > 0) {
        mapping = *knownDurationMs * gint64(GST_MSECOND);
    } else if (!gst_element_query_duration(pipeline.get(), GST_FORMAT_TIME, &mapping)
               || mapping < 1) {
        return fail(QStringLiteral("Could not determine the audio duration."));
    }

    WaveformColumns columns(size.width(), mapping, rate);
    auto* appsink = GST_APP_SINK(sink.get());
    QElapsedTimer timer;
    timer.start();
    QString pullError;
    bool pullFailed = false;
    while (timer.elapsed() <= kAudioLoopLimitMs - 1) {
        if (raised(cancelled)) {
            return fail(QStringLiteral("Audio waveform generation was canceled."));
        }
        GstSampleHolder sample(gst_app_sink_try_pull_sample(appsink, kAudioPullStep));
        if (sample) {
            GstBuffer* buffer = gst_sample_get_buffer(sample.get());
            GstMapInfo map;
            if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                const std::optional<quint64> pts =
                    GST_BUFFER_PTS_IS_VALID(buffer) ? std::optional<quint64>(GST_BUFFER_PTS(buffer))
                                                    : std::nullopt;
                columns.addSamples(pts, reinterpret_cast<const float*>(map.data),
                                   map.size / sizeof(float));
                gst_buffer_unmap(buffer, &map);
            }
            continue;
        }
        if (gst_app_sink_is_eos(appsink)) {
            break;
        }
        bool found = false;
        const QString message = takeBusError(pipeline.get(), QString(), &found);
        if (found) {
            pullFailed = true;
            pullError = message;
            break;
        }
    }
    if (pullFailed) {
        return fail(pullError);
    }
    if (columns.receivedAudio() && timer.elapsed() < kAudioLoopLimitMs) {
        MediaThumbnailResult result;
        result.image = columns.draw(size, extensionOf(path));
        result.mediaType = PlaylistMediaType::Audio;
        result.succeeded = true;
        result.sourceCodec = sourceCodecName(sink.get(), GST_TAG_AUDIO_CODEC).value_or(QString());
        if (pipelineDuration > 0) {
            result.sourceDurationMs = pipelineDuration / gint64(GST_MSECOND);
        }
        return result;
    }
    return fail(timer.elapsed() >= kAudioLoopLimitMs
                    ? QStringLiteral("Audio waveform generation timed out.")
                    : QStringLiteral("Could not retrieve audio samples."));
}

MediaThumbnailResult stillThumbnail(const QString& path, const QSize& size, Cancel cancelled) {
    if (raised(cancelled)) {
        return failedResult(path, PlaylistMediaType::StillImage, size,
                            QStringLiteral("Still-image thumbnail generation was canceled."));
    }
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize announced = reader.size();
    if (announced.isValid()) {
        reader.setScaledSize(announced.scaled(size * 2, Qt::KeepAspectRatio));
    }
    const QImage image = reader.read();
    if (image.isNull()) {
        const QString text = reader.errorString();
        return failedResult(
            path, PlaylistMediaType::StillImage, size,
            text.isEmpty() ? QStringLiteral("Could not read the still image.") : text);
    }
    MediaThumbnailResult result;
    result.image = fittedOnBlack(image, size);
    result.mediaType = PlaylistMediaType::StillImage;
    result.succeeded = true;
    result.sourceSize = announced.isValid() ? announced : image.size();
    return result;
}

MediaThumbnailResult pdfThumbnail(const QString& path, const QSize& size, Cancel cancelled) {
    if (raised(cancelled)) {
        return failedResult(path, PlaylistMediaType::Pdf, size,
                            QStringLiteral("Thumbnail generation was canceled."));
    }
    QString reason;
    const QImage page = generatePdfThumbnail(path, size, &reason);
    if (page.isNull()) {
        return failedResult(
            path, PlaylistMediaType::Pdf, size,
            reason.isEmpty() ? QStringLiteral("Could not render the first PDF page.") : reason);
    }
    MediaThumbnailResult result;
    result.image = page;
    result.mediaType = PlaylistMediaType::Pdf;
    result.succeeded = true;
    return result;
}

}  // namespace

namespace tavrin::media {

QString normalizedCodecName(const QString& description) {
    if (description.startsWith(QLatin1String("H.264"))) {
        return QStringLiteral("H.264");
    }
    if (description.startsWith(QLatin1String("H.265"))) {
        return QStringLiteral("H.265");
    }
    if (description.startsWith(QLatin1String("MPEG-4 AAC"))) {
        return QStringLiteral("AAC");
    }
    if (description.startsWith(QLatin1String("Uncompressed"))
        && description.contains(QLatin1String("PCM"))) {
        return QStringLiteral("PCM");
    }
    return description;
}

QImage artworkFromTags(const GstTagList* tags, const QSize& size) {
    if (!tags) {
        return {};
    }
    for (const char* name : {GST_TAG_IMAGE, GST_TAG_PREVIEW_IMAGE}) {
        GstSample* raw = nullptr;
        if (!gst_tag_list_get_sample(tags, name, &raw)) {
            continue;
        }
        GstSampleHolder sample(raw);
        GstBuffer* buffer = gst_sample_get_buffer(sample.get());
        if (!buffer || gst_buffer_get_size(buffer) > kMaxArtworkBytes) {
            continue;
        }
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            continue;
        }
        QByteArray bytes(reinterpret_cast<const char*>(map.data), qsizetype(map.size));
        gst_buffer_unmap(buffer, &map);
        QBuffer device(&bytes);
        device.open(QIODevice::ReadOnly);
        QImageReader reader(&device);
        reader.setAutoTransform(true);
        const QSize announced = reader.size();
        if (announced.width() < 0 || announced.width() > kMaxArtworkSide || announced.height() < 0
            || announced.height() > kMaxArtworkSide
            || qint64(announced.width()) * announced.height() > kMaxArtworkPixels) {
            continue;
        }
        reader.setScaledSize(announced.scaled(size * 2, Qt::KeepAspectRatio));
        const QImage decoded = reader.read();
        if (!decoded.isNull()) {
            return fittedOnBlack(decoded, size);
        }
    }
    return {};
}

}  // namespace tavrin::media

MediaThumbnailResult generateMediaThumbnailInternal(const QString& path,
                                                    PlaylistMediaType mediaType,
                                                    std::optional<qint64> knownDurationMs,
                                                    const QSize& size, bool preferAudioAlbumArt,
                                                    const std::atomic<bool>* cancelled) {
    if (path.isEmpty() || size.width() < 1 || size.height() < 1) {
        return failedResult(path, mediaType, size.expandedTo(QSize(1, 1)),
                            QStringLiteral("The thumbnail request is invalid."));
    }
    switch (mediaType) {
        case PlaylistMediaType::Video:
            return videoThumbnail(path, size, cancelled);
        case PlaylistMediaType::Audio:
            return audioThumbnail(path, knownDurationMs, size, preferAudioAlbumArt, cancelled);
        case PlaylistMediaType::StillImage:
            return stillThumbnail(path, size, cancelled);
        case PlaylistMediaType::Presentation:
            return typeCardResult(path, mediaType, size);
        case PlaylistMediaType::Pdf:
            return pdfThumbnail(path, size, cancelled);
        default:
            return failedResult(path, mediaType, size,
                                QStringLiteral("Could not determine the media type."));
    }
}

MediaThumbnailResult generateMediaThumbnail(const QString& path, PlaylistMediaType mediaType,
                                            std::optional<qint64> knownDurationMs,
                                            const QSize& size, bool preferAudioAlbumArt) {
    return generateMediaThumbnailInternal(path, mediaType, knownDurationMs, size,
                                          preferAudioAlbumArt, nullptr);
}

QImage generateLiveAudioThumbnail(const QSize& size) {
    if (size.width() < 1 || size.height() < 1) {
        return {};
    }
    QImage canvas(480, 272, QImage::Format_RGBA8888);
    canvas.fill(QColor(0x11, 0x1a, 0x13));
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(QColor(0x55, 0xd8, 0x6b), 6, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
    static constexpr int kBarHeights[] = {12, 24, 40, 58, 34, 70, 90, 70, 34, 58, 40, 24, 12};
    for (int i = 0; i < 13; ++i) {
        const int x = 132 + 18 * i;
        painter.drawLine(QPointF(x, 100 - kBarHeights[i] / 2.0),
                         QPointF(x, 100 + kBarHeights[i] / 2.0));
    }
    QFont font = painter.font();
    font.setPixelSize(43);
    font.setWeight(QFont::Bold);
    painter.setFont(font);
    painter.setPen(QColor(0xe3, 0xee, 0xe5));
    painter.drawText(QRect(12, 164, 456, 70), Qt::AlignCenter, QStringLiteral("Live Audio"));
    painter.end();
    return canvas.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}
