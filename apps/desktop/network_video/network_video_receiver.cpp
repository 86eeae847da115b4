/*
 * Feeds one network-video source into a GStreamer appsrc from a detached worker thread. The worker
 * waits for admission, loads the add-on, and creates receivers again and again until it is stopped
 * or the input is no longer allowed. Incoming frames are checked, copied into a buffer with its
 * duration, then stamped, then pushed, in that order. Receivers of the same source name share a
 * clock, so their sender times map to local time by one offset. The owner and the worker share the
 * state, and destruction only raises the stop flag.
 */
#include "network_video/network_video_receiver.h"

#include "network_video/media_timecode.h"
#include "network_video/network_video_addon.h"
#include "network_video/network_video_settings.h"
#include "network_video/network_video_shared.h"

#include <QHash>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

namespace tavrin {

// The mapping of one source's clock onto the local media timecode, shared by all receivers of
// that source.
struct NetworkVideoInputClock {
    // Guards every member below, as several receiver threads may use one clock.
    std::mutex mutex;
    bool anchored = false;
    double timeOffset = 0;
    // Indexed by kind: 0 for video, 1 for audio; 0 as a value means none seen yet.
    std::int64_t lastSenderTime[2] = {0, 0};
    // Goes up with each new anchor, which tells the other receivers that the mapping has jumped.
    std::int64_t epoch = 0;
};

namespace {

using namespace std::chrono_literals;

struct ClockRegistry {
    std::mutex mutex;
    QHash<QString, std::weak_ptr<NetworkVideoInputClock>> clocks;
};

ClockRegistry& clockRegistry() {
    // Allocated once and never deleted, so it remains valid during static destruction at exit.
    static ClockRegistry* const registry = new ClockRegistry;
    return *registry;
}

std::shared_ptr<NetworkVideoInputClock> clockFor(const QString& name) {
    ClockRegistry& registry = clockRegistry();
    std::lock_guard lock(registry.mutex);
    // The registry holds weak references only, so a clock ends with its last receiver; expired
    // entries are swept out here to keep the table from growing.
    registry.clocks.removeIf([](const auto& entry) { return entry.value().expired(); });
    if (std::shared_ptr<NetworkVideoInputClock> clock = registry.clocks.value(name).lock())
        return clock;
    auto clock = std::make_shared<NetworkVideoInputClock>();
    registry.clocks.insert(name, clock);
    return clock;
}

}  // namespace

// State shared by the owner and the worker; whichever lets go last destroys it.
struct NetworkVideoReceiver::Impl {
    GstElement* appsrc = nullptr;
    QString path;
    QString name;
    bool audio = false;
    std::atomic<bool> stop{false};
    QString caps;
    // Time in ns at which the next audio buffer should start; -1 means take it from the clock.
    std::int64_t nextAudioPts = -1;
    std::shared_ptr<NetworkVideoInputClock> clock;
    std::int64_t epoch = 0;
    // Makes the next stamped buffer a discontinuity and restarts the audio count.
    bool resync = true;

    ~Impl() {
        if (appsrc)
            gst_object_unref(appsrc);
    }

    // Reports a failure as an error message from the appsrc. The message holds its own copy of the
    // GError, so ours is freed here.
    void postError(const QString& text) {
        const QByteArray utf8 = text.toUtf8();
        GError* error =
            g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, utf8.constData());
        gst_element_post_message(
            appsrc, gst_message_new_error(GST_OBJECT(appsrc), error, utf8.constData()));
        g_error_free(error);
    }

    // Sleeps `total` in 25 ms steps; false when a stop came first.
    bool pause(std::chrono::milliseconds total) {
        for (auto waited = 0ms; waited < total; waited += 25ms) {
            if (stop)
                return false;
            std::this_thread::sleep_for(25ms);
        }
        return !stop;
    }

    // Sets the buffer's presentation time from the sender's time, or from the arrival time when
    // the sender gives none. The duration must already be set, because the audio path adds it up.
    void stamp(GstBuffer* buffer, std::int64_t senderTime, int kind) {
        const std::int64_t now = networkVideoTimecode();
        std::int64_t mapped = now;
        std::int64_t clockEpoch = 0;
        {
            std::lock_guard lock(clock->mutex);
            if (senderTime >= 1 && senderTime < std::numeric_limits<std::int64_t>::max()) {
                const std::int64_t last = clock->lastSenderTime[kind];
                // The anchor holds while this kind goes back by no more than 200 ms and the mapped
                // time stays within 2 s of now. A sender clock that leaps 3 s ahead is therefore
                // anchored anew at the present.
                const bool keep = clock->anchored && (last == 0 || senderTime >= last - 2'000'000)
                                  && std::abs(clock->timeOffset + double(senderTime) - double(now))
                                         <= 20'000'000.0;
                if (!keep) {
                    clock->timeOffset = double(now) - double(senderTime);
                    clock->anchored = true;
                    ++clock->epoch;
                    // Both kinds are cleared, or the other one would be measured against a time
                    // from before the jump.
                    clock->lastSenderTime[0] = clock->lastSenderTime[1] = 0;
                }
                clock->lastSenderTime[kind] = senderTime;
                mapped = std::int64_t(clock->timeOffset + double(senderTime));
            }
            clockEpoch = clock->epoch;
        }

        GstClock* pipelineClock = gst_element_get_clock(appsrc);
        const GstClockTime base = gst_element_get_base_time(appsrc);
        // Without a running pipeline clock the buffer simply keeps no timestamp.
        if (!pipelineClock)
            return;
        const GstClockTime clockTime = gst_clock_get_time(pipelineClock);
        gst_object_unref(pipelineClock);
        if (!GST_CLOCK_TIME_IS_VALID(base) || clockTime < base)
            return;
        // The sender's timing may shift a buffer by 200 ms at most either way.
        const std::int64_t delta = std::clamp<std::int64_t>(mapped - now, -2'000'000, 2'000'000);
        // `delta` is in 100 ns units while GStreamer counts ns, hence the factor 100.
        const std::int64_t running = std::int64_t(clockTime) + delta * 100 - std::int64_t(base);
        // Adds 50 ms of headroom for late arrivals and never goes below zero: a running time of 1
        // s gives 1.05 s, and -60 ms gives 0.
        std::int64_t pts = std::max<std::int64_t>(running, -50'000'000) + 50'000'000;
        if (clockEpoch != epoch || resync) {
            epoch = clockEpoch;
            nextAudioPts = -1;
            GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
            resync = false;
        }
        if (kind == 1) {
            std::int64_t next = nextAudioPts;
            // Audio buffers are laid end to end, so arrival jitter leaves no gaps. If 1.000 s is
            // expected, a clock time of 1.030 s is still stamped 1.000 s, while 1.060 s is off by
            // more than 50 ms and restarts the count there.
            if (next == -1 || std::abs(pts - next) > 50'000'000) {
                GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
                next = pts;
            }
            nextAudioPts = next + std::int64_t(GST_BUFFER_DURATION(buffer));
            pts = next;
        }
        GST_BUFFER_PTS(buffer) = GstClockTime(pts);
    }

    // Takes over the caller's reference to the buffer: it is either released here or passed on to
    // the appsrc.
    void push(GstBuffer* buffer, const QString& capsText) {
        if (capsText != caps) {
            GstCaps* parsed = gst_caps_from_string(capsText.toUtf8().constData());
            if (!parsed) {
                gst_buffer_unref(buffer);
                return;
            }
            gst_app_src_set_caps(GST_APP_SRC(appsrc), parsed);
            gst_caps_unref(parsed);
            // Remembered only after parsing succeeded, so a rejected format is tried again with
            // the next buffer.
            caps = capsText;
            GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        }
        gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
    }

    static void onVideo(void* user, const TavrinNetworkVideoFrame* frame) {
        auto* self = static_cast<Impl*>(user);
        // The size limits bound the allocation, the stride test keeps each row copy within its
        // row, and a zero rate would break the duration below.
        if (self->stop || !frame || !frame->data || frame->width < 1 || frame->width > 8192
            || frame->height < 1 || frame->height > 4320 || frame->stride < frame->width * 4
            || frame->frame_rate_n == 0 || frame->frame_rate_d == 0)
            return;
        const gsize rowBytes = gsize(frame->width) * 4;
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, rowBytes * frame->height, nullptr);
        GstMapInfo map;
        if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
            if (buffer)
                gst_buffer_unref(buffer);
            return;
        }
        // Row by row, because the source may pad its rows while the buffer is packed: 1920 pixels
        // always take 7680 bytes here.
        for (uint32_t row = 0; row < frame->height; ++row)
            std::memcpy(map.data + row * rowBytes, frame->data + gsize(row) * frame->stride,
                        rowBytes);
        gst_buffer_unmap(buffer, &map);
        // Duration is the inverse of the rate: 30000/1001 gives 33,366,666 ns.
        GST_BUFFER_DURATION(buffer) =
            gst_util_uint64_scale(GST_SECOND, frame->frame_rate_d, frame->frame_rate_n);
        self->stamp(buffer, frame->timestamp, 0);
        const QString capsText =
            QStringLiteral(
                "video/x-raw,format=%1,width=%2,height=%3,framerate=%4/%5,"
                "pixel-aspect-ratio=1/1")
                .arg(frame->has_alpha ? QStringLiteral("BGRA") : QStringLiteral("BGRx"))
                .arg(frame->width)
                .arg(frame->height)
                .arg(frame->frame_rate_n)
                .arg(frame->frame_rate_d);
        self->push(buffer, capsText);
    }

    static void onAudio(void* user, const TavrinNetworkAudioFrame* frame) {
        auto* self = static_cast<Impl*>(user);
        if (self->stop || !frame || !frame->data || frame->sample_rate < 8'000
            || frame->sample_rate > 192'000 || frame->frames < 1 || frame->frames > 192'000
            || frame->channels < 1 || frame->channels > 16)
            return;
        // Output is always stereo, two 4-byte floats per frame.
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, gsize(frame->frames) * 8, nullptr);
        GstMapInfo map;
        if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
            if (buffer)
                gst_buffer_unref(buffer);
            return;
        }
        auto* out = reinterpret_cast<float*>(map.data);
        const uint32_t channels = frame->channels;
        for (uint32_t i = 0; i < frame->frames; ++i) {
            const float* in = frame->data + gsize(i) * channels;
            out[i * 2] = in[0];
            // Mono is doubled onto both sides; of more than two channels the first two are kept.
            out[i * 2 + 1] = channels > 1 ? in[1] : in[0];
        }
        gst_buffer_unmap(buffer, &map);
        GST_BUFFER_DURATION(buffer) =
            gst_util_uint64_scale(GST_SECOND, frame->frames, frame->sample_rate);
        const QString capsText =
            QStringLiteral("audio/x-raw,format=F32LE,rate=%1,channels=2,layout=interleaved")
                .arg(frame->sample_rate);
        // Has to come before stamp(), which acts on the flag, and before push(), which overwrites
        // the remembered caps.
        if (capsText != self->caps)
            self->resync = true;
        self->stamp(buffer, frame->timestamp, 1);
        self->push(buffer, capsText);
    }

    void run() {
        try {
            // An input cued right after start waits for the first discovery instead of failing.
            auto admission = networkvideo::networkVideoAdmission(path);
            for (auto waited = 0ms;
                 admission == networkvideo::Admission::WaitingForDiscovery && waited < 5s;
                 waited += 25ms) {
                if (!pause(25ms))
                    return;
                admission = networkvideo::networkVideoAdmission(path);
            }
            if (stop)
                return;
            // Still waiting after 5 s is refused just like a denial.
            if (admission != networkvideo::Admission::Allowed) {
                postError(QString::fromLatin1(networkvideo::kRefusedText));
                return;
            }
            // Lives on the worker, and outlasts each receiver created from its context below.
            NetworkVideoAddon addon;
            if (!addon.usable()) {
                postError(addon.error());
                return;
            }
            const TavrinNetworkVideoApi* api = addon.api();
            const QByteArray sourceName = name.toUtf8();
            while (!stop && networkVideoInputAllowed(path)) {
                void* receiver =
                    api->create_receiver(addon.context(), sourceName.constData(), audio);
                if (!receiver) {
                    // A source that cannot be opened yet is tried again every half second.
                    pause(500ms);
                    continue;
                }
                while (!stop && networkVideoInputAllowed(path)) {
                    // The 50 ms timeout lets the loop look at the stop flag and the permission
                    // even when nothing arrives.
                    if (api->receive(addon.context(), receiver, audio, &Impl::onVideo,
                                     &Impl::onAudio, this, 50)
                        < 0) {
                        resync = true;
                        nextAudioPts = -1;
                        break;
                    }
                }
                if (!stop)
                    pause(500ms);
                api->destroy_receiver(addon.context(), receiver);
            }
            // End of stream is sent when permission was withdrawn; after a stop the owner is gone
            // and nothing more is pushed.
            if (!stop)
                gst_app_src_end_of_stream(GST_APP_SRC(appsrc));
        } catch (...) {
            postError(QStringLiteral("NDI receive worker failed."));
        }
    }
};

NetworkVideoReceiver::NetworkVideoReceiver(const QString& path, GstElement* appsrc, bool audio)
    : d(std::make_shared<Impl>()) {
    // The state keeps its own reference to the appsrc, so the element outlives the owner for as
    // long as the worker needs it.
    d->appsrc = GST_ELEMENT(gst_object_ref(appsrc));
    d->path = path;
    d->audio = audio;
    d->name = networkVideoSourceName(path);
    d->clock = clockFor(d->name);
    try {
        // The thread owns a share of the state, so the owner never waits for an add-on call.
        std::thread([impl = d] { impl->run(); }).detach();
    } catch (const std::system_error& error) {
        // A failed start is reported on the pipeline and not thrown, so construction still
        // completes.
        d->postError(QStringLiteral("NDI receive worker could not start: %1")
                         .arg(QString::fromLocal8Bit(error.what())));
    }
}

NetworkVideoReceiver::~NetworkVideoReceiver() {
    // The worker sees this at its next check and then drops its share of the state.
    d->stop = true;
}

}  // namespace tavrin
