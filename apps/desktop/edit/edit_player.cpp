#include "edit/edit_player.h"

#include "audio_routing/edit_pfl_feed.h"
#include "decks/async_file_preparation.h"
#include "decks/async_pipeline_stop.h"
#include "edit/edit_pfl_tap.h"
#include "platform/video/preview_video_sink.h"
#include "playlist/mp3_gapless_tag.h"
#include "playlist/thumbnail_gst_support.h"
#include "program_audio/audio_delay.h"
#include "program_audio/audio_effects.h"
#include "program_audio/program_audio_meter.h"

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gst/video/videooverlay.h>

#include <QDeadlineTimer>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

namespace {

constexpr int kLoadDeadlineMs = 10'000;
constexpr guint64 kNoRunningTime = std::numeric_limits<guint64>::max();
// 30 frames per second by running time.
constexpr guint64 kCadenceIntervalNs = 33'333'333;
constexpr std::int64_t kDefaultFrameMs = 33;
constexpr guint kCapturedWidth = 1920;
constexpr guint kCapturedHeight = 1080;
// The picture the deck works on (stills come from it); the monitor shows it fitted to its size.
constexpr int kCanvasWidth = 1280;
constexpr int kCanvasHeight = 720;

const char kStillStoppingText[] = "The previous EDIT source is still stopping.";
const char kStopFailedText[] = "Could not stop the EDIT pipeline.";
const char kCancelledText[] = "Media preparation was cancelled.";
const char kUnknownErrorText[] = "Unknown GStreamer error";

struct CadenceState {
    GstSegment segment;
    guint64 lastRunningTime = kNoRunningTime;
};

void resetCadence(CadenceState& cadence) {
    gst_segment_init(&cadence.segment, GST_FORMAT_TIME);
    cadence.lastRunningTime = kNoRunningTime;
}

// The newest frame of the full-size picture, for still capture: the sink itself holds only the
// picture fitted to the monitor.
struct StillState {
    std::mutex lock;
    GstSample* sample = nullptr;

    void replace(GstSample* newer) {
        GstSample* older = nullptr;
        {
            std::lock_guard guard(lock);
            older = sample;
            sample = newer;
        }
        if (older)
            gst_sample_unref(older);
    }
    GstSample* take() {
        std::lock_guard guard(lock);
        return sample ? gst_sample_ref(sample) : nullptr;
    }
};

// Video streaming thread.
GstPadProbeReturn keepStillFrame(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstCaps* caps = buffer ? gst_pad_get_current_caps(pad) : nullptr;
    if (!caps)
        return GST_PAD_PROBE_OK;
    static_cast<StillState*>(data)->replace(gst_sample_new(buffer, caps, nullptr, nullptr));
    gst_caps_unref(caps);
    return GST_PAD_PROBE_OK;
}

// The caps that make the monitor's sink get the whole picture at the size of its window: the
// sink draws a frame unscaled, so a larger one would show only its top-left part.
GstCaps* fittedCaps(int width, int height) {
    return gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, width, "height", G_TYPE_INT,
                               height, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
}

// Video streaming thread.
GstPadProbeReturn limitEditCadence(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* cadence = static_cast<CadenceState*>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (!event)
            return GST_PAD_PROBE_OK;
        switch (GST_EVENT_TYPE(event)) {
            case GST_EVENT_SEGMENT: {
                const GstSegment* segment = nullptr;
                gst_event_parse_segment(event, &segment);
                if (segment && segment->format == GST_FORMAT_TIME) {
                    gst_segment_copy_into(segment, &cadence->segment);
                    cadence->lastRunningTime = kNoRunningTime;
                } else {
                    resetCadence(*cadence);
                }
                break;
            }
            case GST_EVENT_FLUSH_STOP:
            case GST_EVENT_STREAM_START:
            case GST_EVENT_EOS:
                resetCadence(*cadence);
                break;
            default:
                break;
        }
        return GST_PAD_PROBE_OK;
    }
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer)
        return GST_PAD_PROBE_OK;
    if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT))
        cadence->lastRunningTime = kNoRunningTime;
    GstClockTime timestamp = GST_BUFFER_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(timestamp))
        timestamp = GST_BUFFER_DTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(timestamp))
        return GST_PAD_PROBE_OK;
    const guint64 runningTime =
        gst_segment_to_running_time(&cadence->segment, GST_FORMAT_TIME, timestamp);
    if (runningTime == GST_CLOCK_TIME_NONE)
        return GST_PAD_PROBE_OK;
    if (cadence->lastRunningTime != kNoRunningTime && runningTime >= cadence->lastRunningTime
        && runningTime - cadence->lastRunningTime < kCadenceIntervalNs)
        return GST_PAD_PROBE_DROP;
    cadence->lastRunningTime = runningTime;
    return GST_PAD_PROBE_OK;
}

bool hasProperty(gpointer object, const char* name) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

void releaseObject(gpointer object) {
    if (object)
        gst_object_unref(object);
}

GstElement* lookup(GstElement* bin, const char* name) {
    return bin ? gst_bin_get_by_name(GST_BIN(bin), name) : nullptr;
}

double clampLevel(double value) {
    if (!std::isfinite(value) || value < -60.0)
        return -60.0;
    return value > 6.0 ? 6.0 : value;
}

// The sink's last sample, or that of the first element inside it that keeps one.
GstSample* lastSinkSample(GstElement* sink) {
    if (!sink)
        return nullptr;
    GstSample* sample = nullptr;
    if (hasProperty(sink, "last-sample")) {
        g_object_get(sink, "last-sample", &sample, nullptr);
        if (sample)
            return sample;
    }
    if (!GST_IS_BIN(sink))
        return nullptr;
    GstIterator* iterator = gst_bin_iterate_recurse(GST_BIN(sink));
    GValue item = G_VALUE_INIT;
    while (!sample && gst_iterator_next(iterator, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        if (element && hasProperty(element, "last-sample"))
            g_object_get(element, "last-sample", &sample, nullptr);
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(iterator);
    return sample;
}

// Any thread: the sample's frame as an image of exactly 1920x1080.
QImage captureSinkFrame(GstSample* sample) {
    GstCaps* caps = sample ? gst_sample_get_caps(sample) : nullptr;
    GstBuffer* buffer = sample ? gst_sample_get_buffer(sample) : nullptr;
    GstVideoInfo info;
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps))
        return {};
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ))
        return {};
    QImage image;
    const int width = GST_VIDEO_INFO_WIDTH(&info);
    const int height = GST_VIDEO_INFO_HEIGHT(&info);
    if (GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_BGRA) {
        image = QImage(static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)), width,
                       height, GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), QImage::Format_ARGB32)
                    .convertToFormat(QImage::Format_RGB32);
    } else {
        GstVideoInfo bgra;
        gst_video_info_set_format(&bgra, GST_VIDEO_FORMAT_BGRA, guint(width), guint(height));
        // The converter changes the pixel format only; timing and geometry stay as they are.
        bgra.fps_n = info.fps_n;
        bgra.fps_d = info.fps_d;
        bgra.par_n = info.par_n;
        bgra.par_d = info.par_d;
        bgra.interlace_mode = info.interlace_mode;
        GstVideoConverter* converter = gst_video_converter_new(&info, &bgra, nullptr);
        GstBuffer* converted =
            converter ? gst_buffer_new_allocate(nullptr, bgra.size, nullptr) : nullptr;
        GstVideoFrame output;
        if (converted && gst_video_frame_map(&output, &bgra, converted, GST_MAP_WRITE)) {
            gst_video_converter_frame(converter, &frame, &output);
            image = QImage(static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&output, 0)), width,
                           height, GST_VIDEO_FRAME_PLANE_STRIDE(&output, 0), QImage::Format_ARGB32)
                        .convertToFormat(QImage::Format_RGB32);
            gst_video_frame_unmap(&output);
        }
        if (converted)
            gst_buffer_unref(converted);
        if (converter)
            gst_video_converter_free(converter);
    }
    gst_video_frame_unmap(&frame);
    if (image.isNull())
        return image;
    return image.scaled(int(kCapturedWidth), int(kCapturedHeight), Qt::IgnoreAspectRatio,
                        Qt::SmoothTransformation);
}

bool knownFrameRate(GstPad* pad, int& numerator, int& denominator) {
    GstCaps* caps = pad ? gst_pad_get_current_caps(pad) : nullptr;
    if (!caps)
        return false;
    GstVideoInfo info;
    const bool ok = gst_video_info_from_caps(&info, caps);
    gst_caps_unref(caps);
    if (!ok || info.fps_n <= 0 || info.fps_d <= 0)
        return false;
    numerator = info.fps_n;
    denominator = info.fps_d;
    return true;
}

}  // namespace

struct EditPlayer::Impl {
    std::shared_ptr<AsyncPipelineStop> pendingStop;
    std::shared_ptr<AsyncFilePreparation> preparation;
    QDeadlineTimer loadDeadline{QDeadlineTimer::Forever};
    bool mediaOffline = false;
    QString pendingPath;
    GstElement* playbin = nullptr;
    std::shared_ptr<tavrin::EditPflFeed> pflFeed;
    GstPad* pflTapPad = nullptr;
    gulong pflTapProbe = 0;
    const void* pflToken = nullptr;
    GstElement* videoSink = nullptr;
    GstElement* inputLevelElement = nullptr;
    GstElement* volumeElement = nullptr;
    GstElement* outputLevelElement = nullptr;
    GstBus* bus = nullptr;
    GstPad* videoPad = nullptr;
    gulong cadenceProbe = 0;
    GstElement* fitFilter = nullptr;
    GstPad* stillPad = nullptr;
    gulong stillProbe = 0;
    StillState still;
    QSize fittedSize{kCanvasWidth, kCanvasHeight};
    std::unique_ptr<QObject> surfaceWatch;
    QPointer<QWidget> surface;
    std::atomic<guintptr> windowHandle{0};
    CadenceState cadence;
    AudioLevel inputLevel;
    AudioLevel outputLevel;
    Event eventKind = None;
    QString eventText;
    bool available = false;
    bool loaded = false;
    bool shutdownRequested = false;
    bool probesDetached = false;
    bool releaseSafe = false;
    bool playing = false;
    std::int64_t cachedDurationMs = -1;
    bool scanning = false;
    std::int64_t scanStartMs = 0;

    explicit Impl(QWidget* surfaceWidget);
    ~Impl();

    bool buildVideoBin(GstElement*& bin);
    bool buildAudioBin(GstElement*& bin);
    // True when the monitor's sink now gets another picture size.
    bool fitToSurface();
    void redrawPausedFrame();
    // The sink draws its last frame into the surface again.
    void exposeSink();
    static GstBusSyncReply handleBusSync(GstBus* bus, GstMessage* message, gpointer data);

    bool usable() const {
        return available && loaded && !shutdownRequested && !pendingStop && !preparation;
    }
    bool stopFailed() const {
        return pendingStop && pendingStop->completed.load(std::memory_order_acquire)
               && !pendingStop->stopped;
    }
    bool stopRunning() const {
        return pendingStop && !pendingStop->completed.load(std::memory_order_acquire);
    }

    void feedOn() {
        if (!pflFeed)
            return;
        pflFeed->claimProducer(pflToken);
        pflFeed->setPlaying(true);
    }
    void feedOff() {
        if (!pflFeed)
            return;
        pflFeed->setPlaying(false);
        // Another EDIT chain may take over the ring while this one is not playing.
        pflFeed->releaseProducer(pflToken);
    }
    void feedFlush() {
        if (pflFeed)
            pflFeed->flush();
    }
    void resetLevels() {
        inputLevel = AudioLevel{};
        outputLevel = AudioLevel{};
    }

    void setEvent(Event kind, const QString& text) {
        if (eventKind == Error && kind != Error)
            return;
        eventKind = kind;
        eventText = text;
    }
    void clearEvent() {
        eventKind = None;
        eventText.clear();
    }

    std::int64_t knownDurationMs() {
        if (cachedDurationMs > 0)
            return cachedDurationMs;
        gint64 nanoseconds = -1;
        if (!gst_element_query_duration(playbin, GST_FORMAT_TIME, &nanoseconds) || nanoseconds < 0)
            return -1;
        const std::int64_t ms = nanoseconds / 1'000'000;
        if (nanoseconds >= 1'000'000)
            cachedDurationMs = ms;
        return ms;
    }
    std::int64_t queriedPositionMs() const {
        gint64 nanoseconds = -1;
        if (!gst_element_query_position(playbin, GST_FORMAT_TIME, &nanoseconds))
            return -1;
        return nanoseconds / 1'000'000;
    }

    void beginUnload();
    bool finishUnload();
    bool unload();
    void completePendingLoad();
    void readLevel(GstMessage* message, AudioLevel& level) const;
    bool seek(std::int64_t positionMs, GstSeekFlags flags);
    void requestShutdown();
    void detachProbes();
    void computeReleaseSafe() {
        releaseSafe = shutdownRequested && pendingStop
                      && pendingStop->completed.load(std::memory_order_acquire)
                      && pendingStop->stopped;
    }
};

namespace {

// Follows the monitor's video surface. Its size: a paused picture is drawn again once the size
// has settled, since nothing else would bring a frame of the new size. Its painting: the widget
// paints its black background over what the sink drew (a skin change, a menu closing over it),
// and the sink draws its last frame again once that painting is on the screen. Its window: where
// a dialog or another window lay over it, the toolkit puts its own black picture of the surface
// back without painting anew, so an exposure of the native window is drawn over again too.
class SurfaceWatch : public QObject {
public:
    SurfaceWatch(QWidget* surface, EditPlayer::Impl* engine) : engine_(engine) {
        redraw_.setSingleShot(true);
        redraw_.setInterval(kRedrawDelayMs);
        QObject::connect(&redraw_, &QTimer::timeout, this,
                         [this] { engine_->redrawPausedFrame(); });
        expose_.setSingleShot(true);
        expose_.setInterval(0);
        QObject::connect(&expose_, &QTimer::timeout, this, [this] { engine_->exposeSink(); });
        surface->installEventFilter(this);
        watchWindow(surface);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_) {
            if (event->type() == QEvent::Expose && !expose_.isActive())
                expose_.start();
            return QObject::eventFilter(watched, event);
        }
        if (event->type() == QEvent::Resize && engine_->fitToSurface())
            redraw_.start();
        else if (event->type() == QEvent::Paint && !expose_.isActive())
            expose_.start();
        else if (event->type() == QEvent::WinIdChange)
            watchWindow(static_cast<QWidget*>(watched));
        return QObject::eventFilter(watched, event);
    }

private:
    // The surface's native window, which a re-created surface replaces.
    void watchWindow(QWidget* surface) {
        QWindow* window = surface->windowHandle();
        if (window == window_)
            return;
        if (window_)
            window_->removeEventFilter(this);
        window_ = window;
        if (window)
            window->installEventFilter(this);
    }

    static constexpr int kRedrawDelayMs = 100;
    EditPlayer::Impl* engine_;
    QPointer<QWindow> window_;
    QTimer redraw_;
    QTimer expose_;
};

}  // namespace

EditPlayer::Impl::Impl(QWidget* surfaceWidget) {
    resetCadence(cadence);
    pflFeed = std::make_shared<tavrin::EditPflFeed>();
    surface = surfaceWidget;
    if (surfaceWidget)
        windowHandle.store(guintptr(surfaceWidget->winId()));

    playbin = gst_element_factory_make("playbin", "edit-player");
    if (!playbin)
        return;
    gst_object_ref_sink(playbin);
    tavrin::media::configureDecoders(playbin, tavrin::media::kPlayerDecoderThreads);
    // An MP3 plays without its encoder's delay, on the same timeline as on air.
    tavrin::media::exposeMp3GaplessTags(playbin);

    GstElement* videoBin = nullptr;
    GstElement* audioBin = nullptr;
    if (!buildVideoBin(videoBin) || !buildAudioBin(audioBin)) {
        releaseObject(videoBin);
        releaseObject(audioBin);
        return;
    }
    guint flags = 0;
    g_object_get(playbin, "flags", &flags, nullptr);
    // No text, visualisation, download, buffering, deinterlacing or soft colour balance.
    flags &= ~guint(0x78c);
    g_object_set(playbin, "flags", flags, "video-sink", videoBin, "audio-sink", audioBin, nullptr);
    // The playbin holds the bins now.
    gst_object_unref(videoBin);
    gst_object_unref(audioBin);

    bus = gst_element_get_bus(playbin);
    if (bus && inputLevelElement && volumeElement && outputLevelElement) {
        gst_bus_set_sync_handler(bus, &Impl::handleBusSync, this, nullptr);
        available = true;
    }
    if (available && surfaceWidget) {
        surfaceWatch = std::make_unique<SurfaceWatch>(surfaceWidget, this);
        fitToSurface();
    }
}

bool EditPlayer::Impl::fitToSurface() {
    if (!surface || !fitFilter || shutdownRequested)
        return false;
    const qreal ratio = surface->devicePixelRatioF();
    const QSize size(qRound(surface->width() * ratio), qRound(surface->height() * ratio));
    // A surface not laid out yet keeps the last size.
    if (size.width() < 2 || size.height() < 2 || size == fittedSize)
        return false;
    fittedSize = size;
    GstCaps* caps = fittedCaps(size.width(), size.height());
    g_object_set(fitFilter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    return true;
}

void EditPlayer::Impl::exposeSink() {
    if (shutdownRequested || pendingStop || !videoSink || !GST_IS_VIDEO_OVERLAY(videoSink))
        return;
    gst_video_overlay_expose(GST_VIDEO_OVERLAY(videoSink));
}

void EditPlayer::Impl::redrawPausedFrame() {
    if (!usable() || playing || scanning)
        return;
    GstState state = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    if (gst_element_get_state(playbin, &state, &pending, 0) != GST_STATE_CHANGE_SUCCESS
        || state != GST_STATE_PAUSED)
        return;
    gint64 position = -1;
    const std::int64_t duration = knownDurationMs();
    // At the very end the seek would report the end of the stream once more.
    if (!gst_element_query_position(playbin, GST_FORMAT_TIME, &position) || position < 0
        || duration <= 0 || position / 1'000'000 + 2 * kDefaultFrameMs >= duration)
        return;
    gst_element_seek_simple(playbin, GST_FORMAT_TIME,
                            GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), position);
}

bool EditPlayer::Impl::buildVideoBin(GstElement*& bin) {
    const QString platform = QGuiApplication::platformName();
    // The queue blocks rather than leaks: in front of a clock-synchronised sink a leaking queue
    // lets the decoder run ahead and throws away all but a frame every second or two. A late
    // frame is dropped by the sink's QoS instead.
    // The picture is letterboxed into the 1280x720 canvas, then scaled again to the monitor's
    // size, which follows the surface.
    const QString canvasCaps =
        QStringLiteral("video/x-raw,width=%1,height=%2,pixel-aspect-ratio=1/1")
            .arg(kCanvasWidth)
            .arg(kCanvasHeight);
    const QString description =
        QStringLiteral(
            "queue name=edit-video-input max-size-buffers=2 max-size-bytes=0 "
            "max-size-time=0 ! videoscale add-borders=true ! capsfilter name=edit-video-canvas "
            "caps=\"%1\" ! videoscale add-borders=true ! capsfilter name=edit-video-fit "
            "caps=\"%1\" ! ")
            .arg(canvasCaps)
        + tavrin::platform::previewVideoSinkDescription(platform,
                                                        QStringLiteral("edit-video-sink"));
    GError* error = nullptr;
    bin = gst_parse_bin_from_description(description.toUtf8().constData(), TRUE, &error);
    if (error) {
        qWarning("Failed to create EDIT video output: %s", error->message);
        g_error_free(error);
    }
    if (!bin)
        return false;
    gst_object_ref_sink(bin);
    GstElement* queue = lookup(bin, "edit-video-input");
    GstElement* canvas = lookup(bin, "edit-video-canvas");
    videoSink = lookup(bin, "edit-video-sink");
    fitFilter = lookup(bin, "edit-video-fit");
    if (queue)
        videoPad = gst_element_get_static_pad(queue, "src");
    if (canvas)
        stillPad = gst_element_get_static_pad(canvas, "src");
    releaseObject(queue);
    releaseObject(canvas);
    if (videoPad) {
        cadenceProbe = gst_pad_add_probe(
            videoPad,
            GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
            limitEditCadence, &cadence, nullptr);
    }
    if (stillPad)
        stillProbe =
            gst_pad_add_probe(stillPad, GST_PAD_PROBE_TYPE_BUFFER, keepStillFrame, &still, nullptr);
    if (!videoSink || !fitFilter || cadenceProbe == 0 || stillProbe == 0) {
        if (videoPad && cadenceProbe)
            gst_pad_remove_probe(videoPad, cadenceProbe);
        if (stillPad && stillProbe)
            gst_pad_remove_probe(stillPad, stillProbe);
        cadenceProbe = 0;
        stillProbe = 0;
        const auto drop = [](auto*& object) {
            releaseObject(object);
            object = nullptr;
        };
        drop(videoPad);
        drop(stillPad);
        drop(videoSink);
        drop(fitFilter);
        drop(bin);
        return false;
    }
    for (const char* name :
         {"force-aspect-ratio", "enable-last-sample", "sync", "qos", "external-window-only"}) {
        if (hasProperty(videoSink, name))
            g_object_set(videoSink, name, TRUE, nullptr);
    }
    const guintptr handle = windowHandle.load();
    if (handle && GST_IS_VIDEO_OVERLAY(videoSink))
        gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(videoSink), handle);
    return true;
}

bool EditPlayer::Impl::buildAudioBin(GstElement*& bin) {
    if (!tavrin::registerAudioDelay() || !tavrin::registerAudioEffects())
        return false;
    GError* error = nullptr;
    bin = gst_parse_bin_from_description(
        "audioconvert ! audioresample ! "
        "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! "
        "level name=edit-input-audio-level post-messages=true interval=20000000 ! "
        "tavrinaudioeffects name=edit-nominal-effects slot=edit ! "
        "tavrinaudiodelay name=edit-nominal-delay ! volume name=edit-nominal-audio-volume ! "
        "level name=edit-audio-level post-messages=true interval=20000000 ! "
        "fakesink name=edit-audio-output sync=true qos=false enable-last-sample=false",
        TRUE, &error);
    if (error) {
        qWarning("Failed to create EDIT audio output: %s", error->message);
        g_error_free(error);
    }
    if (!bin)
        return false;
    gst_object_ref_sink(bin);
    inputLevelElement = lookup(bin, "edit-input-audio-level");
    volumeElement = lookup(bin, "edit-nominal-audio-volume");
    if (volumeElement && pflFeed->available()) {
        pflTapPad = gst_element_get_static_pad(volumeElement, "sink");
        const tavrin::edit::PflTap tap =
            tavrin::edit::installEditPflTap(pflTapPad, pflFeed, playbin);
        pflTapProbe = tap.probe;
        pflToken = tap.token;
        if (pflTapProbe == 0) {
            // The deck plays on without PFL audio.
            releaseObject(pflTapPad);
            pflTapPad = nullptr;
        }
    }
    outputLevelElement = lookup(bin, "edit-audio-level");
    if (!inputLevelElement || !volumeElement || !outputLevelElement) {
        if (pflTapPad && pflTapProbe)
            gst_pad_remove_probe(pflTapPad, pflTapProbe);
        releaseObject(pflTapPad);
        pflTapPad = nullptr;
        pflTapProbe = 0;
        pflToken = nullptr;
        releaseObject(inputLevelElement);
        releaseObject(volumeElement);
        releaseObject(outputLevelElement);
        inputLevelElement = volumeElement = outputLevelElement = nullptr;
        releaseObject(bin);
        bin = nullptr;
        return false;
    }
    return true;
}

GstBusSyncReply EditPlayer::Impl::handleBusSync(GstBus*, GstMessage* message, gpointer data) {
    if (!gst_is_video_overlay_prepare_window_handle_message(message))
        return GST_BUS_PASS;
    auto* impl = static_cast<Impl*>(data);
    const guintptr handle = impl->windowHandle.load();
    GstObject* source = GST_MESSAGE_SRC(message);
    if (handle && source && GST_IS_VIDEO_OVERLAY(source))
        gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(source), handle);
    gst_message_unref(message);
    return GST_BUS_DROP;
}

void EditPlayer::Impl::beginUnload() {
    if (pendingStop)
        return;
    feedOff();
    feedFlush();
    loaded = false;
    cachedDurationMs = -1;
    scanning = false;
    scanStartMs = 0;
    playing = false;
    resetLevels();
    std::shared_ptr<AsyncFilePreparation> cancelled = std::move(preparation);
    preparation.reset();
    std::function<void()> waitForPreparation =
        cancelled ? AsyncFilePreparation::retire(cancelled) : std::function<void()>();
    GstElement* element = playbin;
    pendingStop = AsyncPipelineStop::start(
        playbin,
        [element] {
            g_object_set(element, "uri", nullptr, nullptr);
            GstBus* playbinBus = gst_element_get_bus(element);
            if (!playbinBus)
                return;
            while (GstMessage* message = gst_bus_pop(playbinBus))
                gst_message_unref(message);
            gst_object_unref(playbinBus);
        },
        [waitForPreparation] {
            if (waitForPreparation)
                waitForPreparation();
        });
}

bool EditPlayer::Impl::finishUnload() {
    if (!pendingStop)
        return true;
    if (!pendingStop->completed.load(std::memory_order_acquire))
        return false;
    if (pendingStop->stopped) {
        pendingStop.reset();
        resetCadence(cadence);
        still.replace(nullptr);
        return true;
    }
    pendingPath.clear();
    setEvent(Error, QString::fromLatin1(kStopFailedText));
    return false;
}

bool EditPlayer::Impl::unload() {
    mediaOffline = false;
    pendingPath.clear();
    if (!available || shutdownRequested)
        return false;
    if (!pendingStop && !loaded && !preparation)
        return true;
    beginUnload();
    return finishUnload();
}

void EditPlayer::Impl::completePendingLoad() {
    if (!finishUnload()) {
        if (!pendingPath.isEmpty() && loadDeadline.hasExpired()) {
            pendingPath.clear();
            setEvent(Error, QString::fromLatin1(kStillStoppingText));
        }
        return;
    }
    if (!pendingPath.isEmpty()) {
        AsyncFilePreparation::Request request;
        request.path = pendingPath;
        request.inMs = 0;
        request.outMs = -1;
        request.rate = 1.0;
        request.detectStillImage = false;
        const qint64 remaining = loadDeadline.remainingTime();
        preparation = AsyncFilePreparation::start(playbin, request,
                                                  remaining < 0 ? kLoadDeadlineMs : int(remaining));
        pendingPath.clear();
    }
    if (!preparation)
        return;

    bool offline = false;
    QString message;
    if (preparation->cancelled.load()) {
        mediaOffline = false;
        message = preparation->completed.load(std::memory_order_acquire)
                      ? preparation->result.message
                      : QString::fromLatin1(kCancelledText);
    } else if (!preparation->completed.load(std::memory_order_acquire)) {
        if (!preparation->deadline.hasExpired())
            return;
        offline = true;
    } else if (preparation->deadlineExpired) {
        offline = true;
    } else {
        switch (preparation->result.status) {
            case AsyncFilePreparation::Status::Ready:
                preparation.reset();
                loaded = true;
                return;
            case AsyncFilePreparation::Status::Missing:
                offline = true;
                break;
            case AsyncFilePreparation::Status::None:
                return;
            default:
                mediaOffline = false;
                message = preparation->result.message;
                break;
        }
    }
    if (offline) {
        mediaOffline = true;
        message = QString::fromLatin1(kMediaOfflineText);
    }
    beginUnload();
    setEvent(offline ? MediaOffline : Error, message);
}

void EditPlayer::Impl::readLevel(GstMessage* message, AudioLevel& level) const {
    if (!playing)
        return;
    const GstStructure* structure = gst_message_get_structure(message);
    double left = 0;
    double right = 0;
    if (!structure || !gst_structure_has_name(structure, "level")
        || !readLevelPeaks(structure, &left, &right))
        return;
    double louder = -std::numeric_limits<double>::infinity();
    if (!std::isnan(left))
        louder = left;
    if (!std::isnan(right) && right > louder)
        louder = right;
    level.leftDb = clampLevel(left);
    level.rightDb = clampLevel(right);
    level.over = louder >= 0.0;
}

bool EditPlayer::Impl::seek(std::int64_t positionMs, GstSeekFlags flags) {
    feedFlush();
    if (!usable())
        return false;
    const std::int64_t duration = knownDurationMs();
    std::int64_t target = positionMs < 0 ? 0 : positionMs;
    if (duration >= 0 && target > duration)
        target = duration;
    return gst_element_seek_simple(playbin, GST_FORMAT_TIME, flags, target * GST_MSECOND);
}

void EditPlayer::Impl::detachProbes() {
    if (probesDetached)
        return;
    probesDetached = true;
    if (pflTapPad) {
        if (pflTapProbe)
            gst_pad_remove_probe(pflTapPad, pflTapProbe);
        gst_object_unref(pflTapPad);
    }
    pflTapPad = nullptr;
    pflTapProbe = 0;
    if (bus)
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    if (videoPad && cadenceProbe)
        gst_pad_remove_probe(videoPad, cadenceProbe);
    cadenceProbe = 0;
    if (stillPad && stillProbe)
        gst_pad_remove_probe(stillPad, stillProbe);
    stillProbe = 0;
}

void EditPlayer::Impl::requestShutdown() {
    if (shutdownRequested)
        return;
    shutdownRequested = true;
    surfaceWatch.reset();
    feedOff();
    available = false;
    loaded = false;
    cachedDurationMs = -1;
    scanning = false;
    scanStartMs = 0;
    detachProbes();
    pendingPath.clear();
    if (!pendingStop) {
        std::shared_ptr<AsyncFilePreparation> cancelled = std::move(preparation);
        preparation.reset();
        std::function<void()> waitForPreparation =
            cancelled ? AsyncFilePreparation::retire(cancelled) : std::function<void()>();
        pendingStop = AsyncPipelineStop::start(playbin, {}, [waitForPreparation] {
            if (waitForPreparation)
                waitForPreparation();
        });
    }
    feedOff();
    playing = false;
    resetLevels();
}

EditPlayer::Impl::~Impl() {
    requestShutdown();
    computeReleaseSafe();
    detachProbes();
    if (releaseSafe) {
        releaseObject(bus);
        releaseObject(outputLevelElement);
        releaseObject(volumeElement);
        releaseObject(inputLevelElement);
        releaseObject(videoSink);
        releaseObject(fitFilter);
        if (videoPad && cadenceProbe)
            gst_pad_remove_probe(videoPad, cadenceProbe);
        releaseObject(videoPad);
        releaseObject(stillPad);
        still.replace(nullptr);
        releaseObject(playbin);
    } else {
        qWarning("Skipping unsafe EDIT backend release after shutdown could not be confirmed");
    }
}

// --- facade -----------------------------------------------------------------------------------

EditPlayer::EditPlayer(QWidget* surface) : d(new Impl(surface)) {}

EditPlayer::~EditPlayer() {
    d->requestShutdown();
    d->computeReleaseSafe();
    if (d->releaseSafe)
        delete d;
    // Otherwise a worker may still use the pipeline: the engine is abandoned, not released.
    d = nullptr;
}

bool EditPlayer::isAvailable() const {
    return d->available && !d->shutdownRequested;
}

bool EditPlayer::load(const QString& path) {
    if (!d->available || d->shutdownRequested || path.isEmpty())
        return false;
    if (d->stopFailed())
        return false;
    d->clearEvent();
    d->pendingPath = QFileInfo(path).absoluteFilePath();
    d->mediaOffline = false;
    d->loadDeadline = QDeadlineTimer(kLoadDeadlineMs, Qt::CoarseTimer);
    d->beginUnload();
    return true;
}

bool EditPlayer::unload() {
    return d->unload();
}

bool EditPlayer::isBusy() const {
    return d->stopRunning() || d->preparation || !d->pendingPath.isEmpty();
}

bool EditPlayer::hasMedia() const {
    return d->usable();
}

bool EditPlayer::mediaOffline() const {
    return d->mediaOffline;
}

bool EditPlayer::play() {
    if (!d->usable())
        return false;
    if (gst_element_set_state(d->playbin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return false;
    d->playing = true;
    d->feedOn();
    return true;
}

bool EditPlayer::pause() {
    d->feedOff();
    if (!d->usable())
        return false;
    if (gst_element_set_state(d->playbin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE)
        return false;
    d->feedOff();
    d->playing = false;
    d->resetLevels();
    return true;
}

bool EditPlayer::stop() {
    d->feedOff();
    if (!d->usable())
        return false;
    if (gst_element_set_state(d->playbin, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
        return false;
    d->feedOff();
    d->playing = false;
    d->resetLevels();
    // Through READY the position is gone: the file prerolls again at its start.
    return gst_element_set_state(d->playbin, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE;
}

bool EditPlayer::isPlaying() const {
    if (!d->usable())
        return false;
    GstState current = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    if (gst_element_get_state(d->playbin, &current, &pending, 0) == GST_STATE_CHANGE_FAILURE)
        return false;
    return current == GST_STATE_PLAYING || pending == GST_STATE_PLAYING;
}

std::int64_t EditPlayer::positionMs() const {
    if (!d->usable())
        return -1;
    return d->queriedPositionMs();
}

std::int64_t EditPlayer::shownFramePositionMs() const {
    if (!d->usable())
        return -1;
    std::int64_t shownMs = -1;
    if (GstSample* sample = lastSinkSample(d->videoSink)) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        const GstSegment* segment = gst_sample_get_segment(sample);
        guint64 streamTime = 0;
        // A frame that begins before the segment (the one an accurate seek lands in) is kept
        // by the decoder and shown; its stream time lies before the segment's start.
        const int sign = buffer && segment && segment->format == GST_FORMAT_TIME
                                 && GST_BUFFER_PTS_IS_VALID(buffer)
                             ? gst_segment_to_stream_time_full(segment, GST_FORMAT_TIME,
                                                               GST_BUFFER_PTS(buffer), &streamTime)
                             : 0;
        if (sign > 0)
            shownMs = std::int64_t((streamTime + 999'999) / 1'000'000);
        else if (sign < 0)
            shownMs = 0;
        gst_sample_unref(sample);
    }
    return shownMs >= 0 ? shownMs : d->queriedPositionMs();
}

std::int64_t EditPlayer::durationMs() const {
    if (!d->usable())
        return -1;
    return d->knownDurationMs();
}

std::int64_t EditPlayer::frameDurationFor(int numerator, int denominator) {
    if (numerator <= 0 || denominator <= 0)
        return kDefaultFrameMs;
    const auto nanoseconds =
        std::int64_t(std::llround(1'000'000'000.0 * denominator / double(numerator)));
    const std::int64_t ms = (nanoseconds + 500'000) / 1'000'000;
    return ms < 1 ? 1 : ms;
}

std::int64_t EditPlayer::frameStepTargetFor(std::int64_t currentMs, int frames, int numerator,
                                            int denominator) {
    if (numerator <= 0 || denominator <= 0) {
        const std::int64_t target = currentMs + std::int64_t(frames) * kDefaultFrameMs;
        return target < 0 ? 0 : target;
    }
    const double current = double(currentMs < 0 ? 0 : currentMs);
    const double index =
        std::round(current * numerator / (double(denominator) * 1000.0)) + double(frames);
    return std::int64_t(
        std::ceil((index < 0 ? 0.0 : index) * 1000.0 * denominator / double(numerator)));
}

std::int64_t EditPlayer::frameDurationMs() const {
    int numerator = 0;
    int denominator = 0;
    if (!d->usable() || !knownFrameRate(d->videoPad, numerator, denominator))
        return kDefaultFrameMs;
    return frameDurationFor(numerator, denominator);
}

std::int64_t EditPlayer::frameStepTargetMs(std::int64_t currentMs, int frames) const {
    int numerator = 0;
    int denominator = 0;
    if (!d->usable() || !knownFrameRate(d->videoPad, numerator, denominator))
        numerator = denominator = 0;
    return frameStepTargetFor(currentMs, frames, numerator, denominator);
}

bool EditPlayer::seek(std::int64_t positionMs) {
    return d->seek(positionMs, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT));
}

bool EditPlayer::seekAccurate(std::int64_t positionMs) {
    return d->seek(positionMs, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE));
}

bool EditPlayer::startForwardScan(double rate) {
    if (!d->usable() || !std::isfinite(rate) || rate <= 1.0 || d->scanning)
        return false;
    const std::int64_t duration = d->knownDurationMs();
    if (duration <= 0)
        return false;
    const std::int64_t position = d->queriedPositionMs();
    if (position < 0 || position >= duration)
        return false;
    if (d->eventKind == EndOfStream || d->eventKind == ScanBoundary)
        d->clearEvent();
    const auto flags = GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE
                                    | GST_SEEK_FLAG_TRICKMODE | GST_SEEK_FLAG_TRICKMODE_NO_AUDIO);
    if (!gst_element_seek(d->playbin, rate, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET,
                          position * GST_MSECOND, GST_SEEK_TYPE_SET, duration * GST_MSECOND))
        return false;
    d->scanning = true;
    d->scanStartMs = position;
    d->playing = false;
    d->resetLevels();
    d->feedOff();
    if (gst_element_set_state(d->playbin, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE)
        return true;
    d->scanning = false;
    gst_element_seek_simple(d->playbin, GST_FORMAT_TIME,
                            GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                            position * GST_MSECOND);
    gst_element_set_state(d->playbin, GST_STATE_PAUSED);
    return false;
}

bool EditPlayer::stopForwardScan(bool resume, bool toEnd, std::int64_t& positionMs) {
    if (!d->usable() || !d->scanning)
        return false;
    const std::int64_t duration = d->knownDurationMs();
    std::int64_t chosen = toEnd ? duration : d->queriedPositionMs();
    if (chosen < 0)
        chosen = d->scanStartMs;
    d->scanning = false;
    d->scanStartMs = 0;
    if (d->eventKind == ScanBoundary)
        d->clearEvent();
    std::int64_t target = 0;
    if (duration < 0)
        target = chosen < 0 ? 0 : chosen;
    else
        target = chosen < 0 ? 0 : std::min(duration, chosen);
    const bool sought = gst_element_seek(
        d->playbin, 1.0, GST_FORMAT_TIME,
        GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), GST_SEEK_TYPE_SET,
        target * GST_MSECOND, duration < 0 ? GST_SEEK_TYPE_NONE : GST_SEEK_TYPE_SET,
        duration < 0 ? GST_CLOCK_TIME_NONE : duration * GST_MSECOND);
    const bool stateSet =
        gst_element_set_state(d->playbin, resume ? GST_STATE_PLAYING : GST_STATE_PAUSED)
        != GST_STATE_CHANGE_FAILURE;
    positionMs = target;
    if (sought && stateSet && resume) {
        d->playing = true;
        d->feedOn();
        return true;
    }
    if (sought && stateSet) {
        d->feedOff();
        d->playing = false;
        d->resetLevels();
        return true;
    }
    gst_element_set_state(d->playbin, GST_STATE_PAUSED);
    d->feedOff();
    d->playing = false;
    d->resetLevels();
    return false;
}

bool EditPlayer::setNominalVolume(double gain) {
    if (d->pendingStop || !d->volumeElement || !std::isfinite(gain) || gain < 0.0)
        return false;
    g_object_set(d->volumeElement, "volume", gain, nullptr);
    return true;
}

bool EditPlayer::setNominalEq(double lowDb, double midDb, double highDb) {
    if (d->pendingStop || !std::isfinite(lowDb) || !std::isfinite(midDb) || !std::isfinite(highDb)
        || !d->playbin)
        return false;
    GstElement* audioBin = nullptr;
    g_object_get(d->playbin, "audio-sink", &audioBin, nullptr);
    if (!audioBin)
        return false;
    GstElement* effects = GST_IS_BIN(audioBin) ? lookup(audioBin, "edit-nominal-effects") : nullptr;
    gst_object_unref(audioBin);
    if (!effects)
        return false;
    tavrin::setAudioEffectEqualizer(effects, lowDb, midDb, highDb);
    gst_object_unref(effects);
    return true;
}

bool EditPlayer::setNominalDelayFrames(int frames) {
    if (d->pendingStop || !d->playbin)
        return false;
    GstElement* audioBin = nullptr;
    g_object_get(d->playbin, "audio-sink", &audioBin, nullptr);
    if (!audioBin)
        return false;
    const bool set = tavrin::setAudioDelayFrames(audioBin, "edit-nominal-delay", frames);
    gst_object_unref(audioBin);
    return set;
}

EditPlayer::AudioLevel EditPlayer::inputAudioLevel() const {
    return d->inputLevel;
}

EditPlayer::AudioLevel EditPlayer::audioLevel() const {
    return d->outputLevel;
}

std::shared_ptr<tavrin::EditPflFeed> EditPlayer::pflFeed() const {
    return d->pflFeed;
}

void EditPlayer::processBusMessages() {
    if (!d->bus || d->shutdownRequested)
        return;
    d->completePendingLoad();
    if (d->pendingStop || d->preparation)
        return;
    while (GstMessage* message = gst_bus_pop(d->bus)) {
        switch (GST_MESSAGE_TYPE(message)) {
            case GST_MESSAGE_EOS:
                d->setEvent(d->scanning ? ScanBoundary : EndOfStream, {});
                break;
            case GST_MESSAGE_SEGMENT_DONE:
                if (d->scanning)
                    d->setEvent(ScanBoundary, {});
                break;
            case GST_MESSAGE_ERROR: {
                GError* error = nullptr;
                gchar* debug = nullptr;
                gst_message_parse_error(message, &error, &debug);
                qWarning("GST_BUS %s %s", error ? error->message : "Unknown error",
                         debug ? debug : "");
                const bool offline = error && error->domain == GST_RESOURCE_ERROR
                                     && (error->code == GST_RESOURCE_ERROR_NOT_FOUND
                                         || error->code == GST_RESOURCE_ERROR_OPEN_READ
                                         || error->code == GST_RESOURCE_ERROR_READ);
                const QString text = error && error->message
                                         ? QString::fromUtf8(error->message)
                                         : QString::fromLatin1(kUnknownErrorText);
                if (error)
                    g_error_free(error);
                g_free(debug);
                if (!d->unload()) {
                    d->loaded = false;
                    d->resetLevels();
                }
                d->mediaOffline = offline;
                d->setEvent(offline ? MediaOffline : Error, text);
                break;
            }
            case GST_MESSAGE_STATE_CHANGED: {
                GstState oldState = GST_STATE_VOID_PENDING;
                GstState newState = GST_STATE_VOID_PENDING;
                GstState pending = GST_STATE_VOID_PENDING;
                gst_message_parse_state_changed(message, &oldState, &newState, &pending);
                GstObject* source = GST_MESSAGE_SRC(message);
                qDebug("GST_STATE %s %s -> %s pending=%s",
                       source ? GST_OBJECT_NAME(source) : "(NULL)",
                       gst_element_state_get_name(oldState), gst_element_state_get_name(newState),
                       gst_element_state_get_name(pending));
                break;
            }
            case GST_MESSAGE_ELEMENT: {
                GstObject* source = GST_MESSAGE_SRC(message);
                if (source == GST_OBJECT(d->inputLevelElement))
                    d->readLevel(message, d->inputLevel);
                else if (source == GST_OBJECT(d->outputLevelElement))
                    d->readLevel(message, d->outputLevel);
                break;
            }
            default:
                break;
        }
        gst_message_unref(message);
        // The stop's own step discards what is still queued.
        if (d->pendingStop)
            return;
    }
}

int EditPlayer::takeEvent(QString& text) {
    const Event kind = d->eventKind;
    text = std::move(d->eventText);
    d->clearEvent();
    return kind;
}

std::function<QImage()> EditPlayer::captureStillFrame() const {
    if (!d->loaded || d->stopRunning() || d->preparation || !d->pendingPath.isEmpty()
        || d->shutdownRequested)
        return {};
    GstSample* raw = d->still.take();
    if (!raw)
        raw = lastSinkSample(d->videoSink);
    if (!raw)
        return {};
    std::shared_ptr<GstSample> sample(raw, [](GstSample* held) { gst_sample_unref(held); });
    return [sample] { return captureSinkFrame(sample.get()); };
}

void EditPlayer::refreshWindowHandle() {
    if (!d->surface || d->shutdownRequested || d->pendingStop)
        return;
    d->windowHandle.store(guintptr(d->surface->winId()));
    const guintptr handle = d->windowHandle.load();
    if (!d->videoSink || !GST_IS_VIDEO_OVERLAY(d->videoSink))
        return;
    if (handle)
        gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(d->videoSink), handle);
    gst_video_overlay_expose(GST_VIDEO_OVERLAY(d->videoSink));
}

void EditPlayer::requestShutdown() {
    d->requestShutdown();
}

void EditPlayer::shutdown() {
    d->requestShutdown();
    d->computeReleaseSafe();
}

bool EditPlayer::shutdownComplete() const {
    return d->shutdownRequested && d->pendingStop
           && d->pendingStop->completed.load(std::memory_order_acquire);
}

GstElement* EditPlayer::pipeline() const {
    return d->playbin;
}
