/*
 * Feeds DeckLink input into GStreamer appsrc elements, with one capture thread shared by all
 * receivers of the same device and channel. A receiver looks up its channel in a global registry
 * and either joins the running capture or starts a new one on a detached thread. That thread reads
 * frames from the add-on, copies them into timestamped buffers and pushes them to each subscriber.
 * The capture ends on an error, on a stop request or when the last receiver leaves, and a
 * per-device lock makes a successor wait until the device has been released.
 */
#include "outputs/decklink_receiver.h"

#include "outputs/decklink_addon.h"
#include "outputs/decklink_shared.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <QHash>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tavrin {

namespace {

constexpr std::int64_t kSecondNs = 1'000'000'000;
// Upper bound for one copied item. The largest picture accepted below, 4096 x 2160 in BGRA without
// row padding, takes 35,389,440 bytes and fits.
constexpr qsizetype kMaxDeliveredBytes = 64 * 1024 * 1024;

// Holds a reference on the appsrc so that it stays valid while the capture thread pushes to it.
// Copying is disabled because a second copy would release the same reference twice.
struct Subscriber {
    Subscriber(GstElement* element, bool audio)
        : appsrc(GST_ELEMENT(gst_object_ref(element))), audio(audio) {}
    ~Subscriber() { gst_object_unref(appsrc); }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;
    GstElement* appsrc;
    bool audio;
};

// The mutex guards the subscriber map and its ID counter. The three time fields below need no
// lock, as only the capture thread uses them. The thread holds a shared_ptr to this object, so it
// outlives receivers that leave early.
struct Capture {
    std::weak_ptr<Capture> self;
    std::mutex mutex;
    // Shared with the capture that follows on the same channel, so that only one of them has the
    // device open.
    std::shared_ptr<std::mutex> deviceLock;
    QString path;
    std::map<std::uint64_t, std::shared_ptr<Subscriber>> subscribers;
    std::uint64_t nextSubscriberId = 0;
    // Once set, new receivers no longer join and the thread leaves its loop after the current
    // frame. It is never reset; a later receiver gets a new Capture instead.
    std::atomic<bool> ending{false};
    // Origin for the timestamps: baseTime is the input's own time in units of 100 ns, and
    // baseArrival is the monotonic time in nanoseconds at which that item arrived. A negative
    // baseTime means that no item has arrived yet.
    std::int64_t baseTime = -1;
    std::int64_t lastVideoTime = -1;
    std::int64_t baseArrival = 0;

    void error(const QString& text);
    void run();
    void deliver(const TavrinDeckLinkCaptureFrame& frame, const Subscriber& subscriber);
};

// Weak pointers let a finished capture go away by itself; its old entry then yields null and is
// replaced by the next receiver on that channel.
struct Registry {
    std::mutex mutex;
    QHash<QString, std::weak_ptr<Capture>> captures;
};

Registry& registry() {
    // Never freed: detached capture threads outlive every other owner.
    static Registry* const value = new Registry;
    return *value;
}

// Posts the error as a message from the appsrc, so the pipeline that owns it sees it on its bus.
// The message keeps its own copy of the GError, which is why the local one is freed here.
void postError(GstElement* appsrc, GstResourceError code, const QString& text, const char* debug) {
    GError* error = g_error_new_literal(GST_RESOURCE_ERROR, code, text.toUtf8().constData());
    gst_element_post_message(appsrc, gst_message_new_error(GST_OBJECT(appsrc), error, debug));
    g_error_free(error);
}

// Sets the flag and informs the subscribers under one lock. A receiver that is just joining is
// therefore either in the map and gets the message, or sees the flag and starts a new capture. The
// caller must not already hold the mutex.
void Capture::error(const QString& text) {
    std::lock_guard lock(mutex);
    ending = true;
    for (const auto& [id, subscriber] : subscribers)
        postError(subscriber->appsrc, GST_RESOURCE_ERROR_READ, text, "DeckLink input");
}

// Sends one frame's audio or video part to one subscriber. An item that is missing, too large or
// inconsistent is dropped without an error, so a single bad frame does not end the capture.
void Capture::deliver(const TavrinDeckLinkCaptureFrame& frame, const Subscriber& subscriber) {
    const void* data = subscriber.audio ? frame.audio_data : frame.video_data;
    // An audio frame is two channels of 32-bit samples, hence 8 bytes: 1920 frames make 15,360
    // bytes.
    const qint64 size =
        subscriber.audio ? qint64(frame.audio_frames) * 8 : qint64(frame.video_bytes);
    if (!data || size == 0 || size > kMaxDeliveredBytes)
        return;
    GstCaps* caps = nullptr;
    GstBuffer* buffer = nullptr;
    if (subscriber.audio) {
        caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S32LE", "rate",
                                   G_TYPE_INT, 48000, "channels", G_TYPE_INT, 2, "layout",
                                   G_TYPE_STRING, "interleaved", nullptr);
        buffer = gst_buffer_new_allocate(nullptr, gsize(size), nullptr);
        if (buffer)
            gst_buffer_fill(buffer, 0, data, gsize(size));
    } else {
        // Zero marks an unsupported pixel format, which the check below rejects.
        const std::uint32_t bytesPerPixel = frame.pixel_format == TAVRIN_DECKLINK_PIXEL_BGRA   ? 4
                                            : frame.pixel_format == TAVRIN_DECKLINK_PIXEL_UYVY ? 2
                                                                                               : 0;
        // Has to pass before the copy, which trusts these numbers. A 1920 pixel UYVY row needs at
        // least 3840 bytes, and the row size times the height, computed in 64 bits, must equal the
        // reported size exactly. Nothing has been allocated yet, so returning here leaks nothing.
        if (frame.width < 1 || frame.width > 4096 || frame.height < 1 || frame.height > 2160
            || frame.frame_rate_den == 0 || frame.frame_rate_num == 0 || bytesPerPixel == 0
            || frame.row_bytes < frame.width * bytesPerPixel
            || quint64(frame.row_bytes) * frame.height != frame.video_bytes)
            return;
        const bool upper = frame.field_dominance == TAVRIN_DECKLINK_FIELD_UPPER;
        const bool interlaced = upper || frame.field_dominance == TAVRIN_DECKLINK_FIELD_LOWER;
        caps = gst_caps_new_simple(
            "video/x-raw", "format", G_TYPE_STRING, bytesPerPixel == 4 ? "BGRA" : "UYVY", "width",
            G_TYPE_INT, int(frame.width), "height", G_TYPE_INT, int(frame.height), "framerate",
            GST_TYPE_FRACTION, int(frame.frame_rate_num), int(frame.frame_rate_den),
            "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, "interlace-mode", G_TYPE_STRING,
            interlaced ? "interleaved" : "progressive", nullptr);
        if (interlaced)
            gst_caps_set_simple(caps, "field-order", G_TYPE_STRING,
                                upper ? "top-field-first" : "bottom-field-first", nullptr);
        // Source rows may be padded. Only the picture bytes of each row are copied, so the buffer
        // holds the rows back to back.
        const gsize line = gsize(frame.width) * bytesPerPixel;
        buffer = gst_buffer_new_allocate(nullptr, line * frame.height, nullptr);
        if (buffer) {
            GstMapInfo map;
            if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
                const auto* in = static_cast<const std::uint8_t*>(data);
                for (std::uint32_t y = 0; y < frame.height; ++y)
                    std::memcpy(map.data + y * line, in + qsizetype(y) * frame.row_bytes, line);
                gst_buffer_unmap(buffer, &map);
            } else {
                gst_buffer_unref(buffer);
                buffer = nullptr;
            }
        }
    }
    if (!buffer) {
        gst_caps_unref(caps);
        return;
    }
    // appsrc takes its own reference to the caps, so the local one is released right after.
    gst_app_src_set_caps(GST_APP_SRC(subscriber.appsrc), caps);
    gst_caps_unref(caps);

    GstClock* clock = gst_element_get_clock(subscriber.appsrc);
    const GstClockTime base = gst_element_get_base_time(subscriber.appsrc);
    if (clock && GST_CLOCK_TIME_IS_VALID(base)) {
        const GstClockTime now = gst_clock_get_time(clock);
        const std::int64_t running = std::int64_t(now) - std::int64_t(base);
        const std::int64_t itemTime = subscriber.audio ? frame.audio_time : frame.video_time;
        // How much later than its own timestamp the item is handled, measured from the common
        // origin. With 55 ms passed since baseArrival and an item time 400,000 units (40 ms) after
        // baseTime, it is 15 ms late; at a running time of 2000 ms it gets the timestamp 1985 ms.
        // This takes delivery jitter out of the timestamps.
        std::int64_t lateness =
            (decklink::monotonicNs() - baseArrival) - (itemTime - baseTime) * 100;
        // An item ahead of its schedule is stamped with the current running time, never with a
        // future one.
        if (lateness < 0)
            lateness = 0;
        // The comparison prevents a negative result from wrapping to a huge unsigned time. It also
        // covers a negative running time, since the lateness is at least zero here.
        GST_BUFFER_PTS(buffer) = lateness > running ? 0 : GstClockTime(running - lateness);
    }
    if (clock)
        gst_object_unref(clock);
    // Audio duration follows from the sample count: 1920 frames at 48,000 per second last 40 ms.
    // Video duration comes in units of 100 ns and is raised to at least one unit.
    GST_BUFFER_DURATION(buffer) =
        subscriber.audio ? GstClockTime(frame.audio_frames) * GST_SECOND / 48000
                         : GstClockTime(std::max<std::int64_t>(frame.video_duration, 1)) * 100;
    // The push takes over the buffer, so it must not be touched or released afterwards.
    gst_app_src_push_buffer(GST_APP_SRC(subscriber.appsrc), buffer);
}

void Capture::run() {
    decklink::Shared& record = decklink::shared();
    // Held until the function returns, which covers the add-on's whole lifetime. On a channel that
    // is being reopened, this is where the new thread waits for the old one.
    std::lock_guard device(*deviceLock);
    // Checked only after the wait, because the last receiver may have left or a stop may have been
    // requested in the meantime.
    if (ending || record.stopRequested) {
        ending = true;
        return;
    }
    auto addon = std::make_unique<decklink::Addon>();
    addon->discover();
    TavrinDeckLinkStreamOptions options{};
    char errorText[TAVRIN_DECKLINK_ERROR_SIZE];
    std::memset(errorText, 0, sizeof errorText);
    bool started = false;
    if (addon->usable() && deckLinkSourceOptions(path, &options)) {
        options.start_time = 0;
        started = addon->media()->start_capture(addon->handle(), &options, errorText,
                                                TAVRIN_DECKLINK_ERROR_SIZE)
                  == 0;
    }
    if (!started) {
        // The reason comes from the failed start if it gave one, then from the add-on, and only
        // then from the fixed text.
        QString text = decklink::bufferText(errorText);
        if (text.isEmpty())
            text = addon->error();
        if (text.isEmpty())
            text = QStringLiteral("Selected DeckLink input is unavailable.");
        error(text);
    } else {
        // Starts at the current time, so an input that never delivers a picture also runs into the
        // limits below.
        std::int64_t lastFrameAt = decklink::monotonicNs();
        std::vector<std::shared_ptr<Subscriber>> targets;
        for (;;) {
            if (record.stopRequested)
                break;
            if (!record.inputAllowed) {
                error(QStringLiteral("DeckLink input was disabled."));
                break;
            }
            TavrinDeckLinkCaptureFrame frame;
            std::memset(&frame, 0, sizeof frame);
            std::memset(errorText, 0, sizeof errorText);
            if (addon->media()->read_capture(addon->handle(), &frame, 15, errorText,
                                             TAVRIN_DECKLINK_ERROR_SIZE)
                != 0) {
                // An add-on that gives no reason still gets a readable one.
                QString text = decklink::bufferText(errorText);
                if (text.isEmpty())
                    text = QStringLiteral("DeckLink input failed.");
                error(text);
                break;
            }
            const std::int64_t now = decklink::monotonicNs();
            // Short signal losses are tolerated; only more than three seconds since the last
            // picture end the capture. Nothing is delivered meanwhile.
            if (frame.no_signal) {
                if (now - lastFrameAt > 3 * kSecondNs) {
                    error(QStringLiteral("DeckLink input has no signal."));
                    break;
                }
            } else {
                // Only pictures reset the timer. Audio alone does not keep the capture going
                // beyond five seconds.
                const bool video = frame.video_bytes != 0;
                if (video)
                    lastFrameAt = now;
                if (now - lastFrameAt > 5 * kSecondNs) {
                    error(QStringLiteral(
                        "No DeckLink input frames arrived; check signal and input format."));
                    break;
                }
                if (video || frame.audio_frames != 0) {
                    const std::int64_t t = video ? frame.video_time : frame.audio_time;
                    // Without a new origin, a backward jump would count as lateness and pull the
                    // following timestamps into the past.
                    if (baseTime < 0 || (video && frame.video_time < lastVideoTime)) {
                        // A first frame, or the input's clock jumped back: a new origin.
                        baseTime = t;
                        baseArrival = now;
                        if (video)
                            lastVideoTime = frame.video_time;
                    } else if (video) {
                        lastVideoTime = frame.video_time;
                    }
                    // The subscribers are copied under the lock and served without it, so
                    // receivers can join or leave during a push. The shared pointers keep one that
                    // has just left valid until its delivery is done.
                    targets.clear();
                    {
                        std::lock_guard lock(mutex);
                        for (const auto& [id, subscriber] : subscribers)
                            targets.push_back(subscriber);
                    }
                    for (const auto& subscriber : targets)
                        deliver(frame, *subscriber);
                    // Dropped at once, so that a departed receiver's appsrc is not held until the
                    // next frame.
                    targets.clear();
                }
            }
            if (ending)
                break;
        }
        // A separate buffer, as a failure to stop is not reported to anyone.
        char ignored[TAVRIN_DECKLINK_ERROR_SIZE];
        std::memset(ignored, 0, sizeof ignored);
        addon->media()->stop_capture(addon->handle(), ignored, TAVRIN_DECKLINK_ERROR_SIZE);
    }
    // The add-on is destroyed while the device lock is still held, so a waiting successor cannot
    // open the device before this one has let go of it.
    addon.reset();
    ending = true;
}

// Takes the shared_ptr by value, which keeps the capture alive for as long as the thread runs. An
// exception must not leave this function, because that would terminate the process.
void captureThread(std::shared_ptr<Capture> capture) {
    decklink::Shared& record = decklink::shared();
    try {
        capture->run();
    } catch (...) {
        capture->error(QStringLiteral("DeckLink capture worker failed."));
        capture->ending = true;
    }
    // Balances the increment the receiver makes before starting the thread, on both the normal and
    // the failure path.
    --record.activeCaptures;
}

}  // namespace

// The capture stays null when the receiver was refused, and the destructor then has nothing to
// undo.
struct DeckLinkReceiver::Impl {
    std::shared_ptr<Capture> capture;
    std::uint64_t subscriberId = 0;
};

DeckLinkReceiver::DeckLinkReceiver(const QString& path, GstElement* appsrc, bool audio)
    : d(std::make_unique<Impl>()) {
    TavrinDeckLinkStreamOptions options{};
    if (!appsrc || !deckLinkSourceOptions(path, &options))
        return;
    // Receivers share a capture by device and channel, not by path, so a different path to the
    // same channel is recognised as a conflict below.
    const QString key = QStringLiteral("%1/%2").arg(options.device).arg(options.channel);
    Registry& captures = registry();
    // Held to the end of the constructor, so two receivers opening the same channel at once cannot
    // both start a capture.
    std::lock_guard registryLock(captures.mutex);
    std::shared_ptr<Capture> capture = captures.captures.value(key).lock();
    std::shared_ptr<std::mutex> deviceLock;
    if (capture) {
        std::unique_lock lock(capture->mutex);
        if (!capture->ending) {
            // One channel can run only one configuration. A receiver with the same path joins; any
            // other gets a busy error and stays without a capture.
            if (capture->path != path) {
                postError(appsrc, GST_RESOURCE_ERROR_BUSY,
                          QStringLiteral("This DeckLink channel is already capturing another "
                                         "connection or format."),
                          "DeckLink input channel is busy");
                return;
            }
            d->subscriberId = ++capture->nextSubscriberId;
            capture->subscribers.emplace(d->subscriberId,
                                         std::make_shared<Subscriber>(appsrc, audio));
            d->capture = std::move(capture);
            return;
        }
        // The successor waits for the ending capture to let go of the device.
        deviceLock = capture->deviceLock;
    }
    auto fresh = std::make_shared<Capture>();
    fresh->self = fresh;
    fresh->deviceLock = deviceLock ? deviceLock : std::make_shared<std::mutex>();
    fresh->path = path;
    // Replaces the entry of an ending capture, which lives on through its own thread until it has
    // finished.
    captures.captures.insert(key, fresh);
    std::lock_guard lock(fresh->mutex);
    d->subscriberId = ++fresh->nextSubscriberId;
    fresh->subscribers.emplace(d->subscriberId, std::make_shared<Subscriber>(appsrc, audio));
    d->capture = fresh;
    decklink::Shared& record = decklink::shared();
    // Counted before the thread exists, because the thread's own decrement could otherwise come
    // first.
    ++record.activeCaptures;
    try {
        std::thread(captureThread, fresh).detach();
    } catch (const std::system_error&) {
        // No thread will do the decrement, so it is done here. The error is posted directly rather
        // than through Capture::error(), which would lock the mutex this scope already holds.
        --record.activeCaptures;
        fresh->ending = true;
        postError(appsrc, GST_RESOURCE_ERROR_READ,
                  QStringLiteral("DeckLink capture worker failed."), "DeckLink input");
    }
}

// Takes the locks in the same order as the constructor, registry first and then capture, so the
// two cannot deadlock. The last receiver to leave only sets the flag and does not wait for the
// thread.
DeckLinkReceiver::~DeckLinkReceiver() {
    if (!d->capture)
        return;
    Registry& captures = registry();
    std::lock_guard registryLock(captures.mutex);
    std::lock_guard lock(d->capture->mutex);
    d->capture->subscribers.erase(d->subscriberId);
    if (d->capture->subscribers.empty())
        d->capture->ending = true;
}

}  // namespace tavrin
