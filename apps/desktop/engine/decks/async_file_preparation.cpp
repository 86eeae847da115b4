#include "decks/async_file_preparation.h"

#include <gst/gst.h>

#include <QFileInfo>
#include <QMimeDatabase>
#include <QUrl>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace {

constexpr GstClockTime kStateQuerySlice = 50 * GST_MSECOND;
constexpr qint64 kPositionToleranceMs = 250;
const char kPipelineFailure[] = "Could not prepare the media pipeline.";
// 20 checks 5 ms apart.
constexpr int kErrorArrivalChecks = 20;

bool interrupted(const AsyncFilePreparation& record) {
    return record.cancelled.load() || record.deadline.hasExpired();
}

AsyncFilePreparation::Result failedWithoutText(const AsyncFilePreparation::Result& progress) {
    AsyncFilePreparation::Result result = progress;
    result.status = AsyncFilePreparation::Status::Failed;
    result.message.clear();
    return result;
}

// Removes the first error waiting on the playbin's bus; the other messages are posted again in
// their order (a sync handler of the bus sees them a second time). A failed state change may be
// seen before its error has travelled up to the bus, so the error is awaited briefly.
GstMessage* takeFirstError(GstElement* playbin) {
    GstBus* bus = playbin ? gst_element_get_bus(playbin) : nullptr;
    if (!bus)
        return nullptr;
    GstMessage* error = nullptr;
    GList* others = nullptr;
    for (int attempt = 0; !error && attempt < kErrorArrivalChecks; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        while (GstMessage* message = gst_bus_pop(bus)) {
            if (!error && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
                error = message;
            else
                others = g_list_prepend(others, message);
        }
    }
    others = g_list_reverse(others);
    for (GList* item = others; item; item = item->next)
        gst_bus_post(bus, GST_MESSAGE(item->data));
    g_list_free(others);
    gst_object_unref(bus);
    return error;
}

}  // namespace

std::shared_ptr<AsyncFilePreparation> AsyncFilePreparation::start(GstElement* playbin,
                                                                  Request request, int timeoutMs) {
    return startWithWork(
        playbin,
        [request = std::move(request)](GstElement* element, const AsyncFilePreparation& record) {
            return prepare(element, request, record);
        },
        timeoutMs);
}

std::shared_ptr<AsyncFilePreparation> AsyncFilePreparation::startWithWork(GstElement* playbin,
                                                                          Work work,
                                                                          int timeoutMs) {
    auto record = std::make_shared<AsyncFilePreparation>();
    record->deadline = QDeadlineTimer(timeoutMs, Qt::CoarseTimer);
    GstElement* held = playbin ? GST_ELEMENT(gst_object_ref(playbin)) : nullptr;

    auto worker = [record, held, work = std::move(work)]() mutable {
        Result outcome;
        try {
            outcome = work(held, *record);
        } catch (...) {
            outcome = Result{};
            outcome.message = QStringLiteral("Media preparation failed.");
        }
        if (held)
            gst_object_unref(held);
        {
            std::lock_guard<std::mutex> lock(record->mutex);
            record->result = outcome;
            record->deadlineExpired = record->deadline.hasExpired();
            record->completed.store(true, std::memory_order_release);
        }
        record->finishedCondition.notify_all();
        work = nullptr;
        record.reset();
    };
    try {
        std::thread(std::move(worker)).detach();
    } catch (const std::system_error&) {
        // The worker never ran: the lambda still owns the playbin reference, released with it.
        if (held)
            gst_object_unref(held);
        std::lock_guard<std::mutex> lock(record->mutex);
        record->result.message = QStringLiteral("Could not start the media preparation worker.");
        record->completed.store(true, std::memory_order_release);
    }
    return record;
}

AsyncFilePreparation::Result AsyncFilePreparation::failure(GstElement* playbin,
                                                           const QString& message) {
    Result result;
    result.message = message;
    // The streams found before the failure: an error from a stream that nothing plays (the
    // picture of a file loaded for its sound) is told as that stream's absence by the caller.
    if (playbin) {
        gint videoStreams = 0;
        gint audioStreams = 0;
        g_object_get(playbin, "n-video", &videoStreams, "n-audio", &audioStreams, nullptr);
        result.hasVideo = videoStreams > 0;
        result.hasAudio = audioStreams > 0;
    }
    GstMessage* error = takeFirstError(playbin);
    if (!error)
        return result;
    GError* gerror = nullptr;
    gst_message_parse_error(error, &gerror, nullptr);
    if (gerror) {
        result.message = QString::fromUtf8(gerror->message);
        if (gerror->domain == GST_RESOURCE_ERROR
            && (gerror->code == GST_RESOURCE_ERROR_NOT_FOUND
                || gerror->code == GST_RESOURCE_ERROR_OPEN_READ
                || gerror->code == GST_RESOURCE_ERROR_READ))
            result.status = Status::Missing;
        g_error_free(gerror);
    }
    gst_message_unref(error);
    return result;
}

AsyncFilePreparation::Result AsyncFilePreparation::prepare(GstElement* playbin,
                                                           const Request& request,
                                                           const AsyncFilePreparation& record) {
    Result progress;
    for (qint64 waited = 0; waited < request.slowStartMs && !interrupted(record); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const QFileInfo info(request.path);
    if (!info.exists() || !info.isFile()) {
        progress.status = Status::Missing;
        return progress;
    }
    if (interrupted(record) || !playbin)
        return failedWithoutText(progress);

    qint64 inMs = request.inMs;
    qint64 outMs = request.outMs;
    if (request.detectStillImage) {
        const QMimeType type =
            QMimeDatabase().mimeTypeForFile(request.path, QMimeDatabase::MatchContent);
        const bool image = type.name().startsWith(QLatin1String("image/"));
        if (interrupted(record)) {
            Result result = failedWithoutText(progress);
            result.stillImage = image;
            return result;
        }
        GstElement* filter = nullptr;
        if (image) {
            filter = gst_element_factory_make("imagefreeze", nullptr);
            if (!filter) {
                progress.message = QStringLiteral("Could not create the still image filter.");
                return progress;
            }
        }
        g_object_set(playbin, "video-filter", filter, nullptr);
        if (image) {
            inMs = 0;
            outMs = -1;
            progress.stillImage = true;
        }
    }

    const QByteArray uri = QUrl::fromLocalFile(info.absoluteFilePath()).toEncoded();
    g_object_set(playbin, "uri", uri.constData(), nullptr);

    if (gst_element_set_state(playbin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE)
        return failure(playbin, QString::fromLatin1(kPipelineFailure));

    const bool positionSeek = !(inMs == 0 && outMs < 0 && request.rate == 1.0);
    bool seekNeeded = positionSeek || request.segmentEnd;
    bool positioned = !seekNeeded;
    for (;;) {
        if (interrupted(record))
            return failedWithoutText(progress);
        GstState current = GST_STATE_VOID_PENDING;
        GstState pending = GST_STATE_VOID_PENDING;
        const GstStateChangeReturn query =
            gst_element_get_state(playbin, &current, &pending, kStateQuerySlice);
        if (query == GST_STATE_CHANGE_FAILURE)
            return failure(playbin, QString::fromLatin1(kPipelineFailure));
        if (query != GST_STATE_CHANGE_SUCCESS || current != GST_STATE_PAUSED
            || pending != GST_STATE_VOID_PENDING)
            continue;

        gint videoStreams = 0;
        gint audioStreams = 0;
        g_object_get(playbin, "n-video", &videoStreams, "n-audio", &audioStreams, nullptr);
        progress.hasVideo = videoStreams > 0;
        progress.hasAudio = audioStreams > 0;
        if (!progress.hasVideo && !progress.hasAudio) {
            progress.message = QStringLiteral("No playable video or audio streams were found.");
            return progress;
        }

        if (positioned) {
            if (!seekNeeded) {
                progress.status = Status::Ready;
                return progress;
            }
            gint64 positionNs = 0;
            if (gst_element_query_position(playbin, GST_FORMAT_TIME, &positionNs)
                && std::llabs(positionNs / 1000000 - inMs) <= kPositionToleranceMs) {
                progress.status = Status::Ready;
                return progress;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }

        gint64 durationNs = 0;
        if (gst_element_query_duration(playbin, GST_FORMAT_TIME, &durationNs) && durationNs > 0) {
            const qint64 durationMs = durationNs / 1000000;
            if (inMs >= durationMs || outMs > durationMs) {
                progress.message =
                    QStringLiteral("The In or Out point exceeds the media duration.");
                return progress;
            }
        }
        const bool seeked = gst_element_seek(
            playbin, request.rate, GST_FORMAT_TIME,
            GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE
                         | (request.segmentEnd ? GST_SEEK_FLAG_SEGMENT : GST_SEEK_FLAG_NONE)),
            GST_SEEK_TYPE_SET, inMs * GST_MSECOND,
            outMs >= 0 ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE,
            outMs >= 0 ? GstClockTime(outPointStopNs(outMs)) : GST_CLOCK_TIME_NONE);
        if (!seeked && !positionSeek) {
            // Only the segment end was asked for: the item ends with an end of stream instead,
            // and what the media lacks is reported as without it.
            seekNeeded = false;
            positioned = true;
            continue;
        }
        if (!seeked) {
            progress.message = QStringLiteral("Could not prepare the In/Out points.");
            return progress;
        }
        positioned = true;
    }
}

std::function<void()> AsyncFilePreparation::retire(
    const std::shared_ptr<AsyncFilePreparation>& record) {
    if (record)
        record->cancelled.store(true);
    return [record] {
        if (record)
            record->waitUntilCompleted();
    };
}

void AsyncFilePreparation::waitUntilCompleted() {
    std::unique_lock<std::mutex> lock(mutex);
    finishedCondition.wait(lock, [this] { return completed.load(std::memory_order_acquire); });
}

AsyncFilePreparation::Reading AsyncFilePreparation::read() const {
    Reading reading;
    const bool done = completed.load(std::memory_order_acquire);
    if (cancelled.load()) {
        reading.outcome = Reading::Outcome::Failed;
        reading.message =
            done ? result.message : QStringLiteral("Media preparation was cancelled.");
        return reading;
    }
    if (!done) {
        if (deadline.hasExpired()) {
            reading.outcome = Reading::Outcome::Failed;
            reading.offline = true;
            reading.message = QString::fromLatin1(kMediaOfflineText);
        }
        return reading;
    }
    if (deadlineExpired) {
        reading.outcome = Reading::Outcome::Failed;
        reading.offline = true;
        reading.message = QString::fromLatin1(kMediaOfflineText);
        return reading;
    }
    switch (result.status) {
        case Status::None:
            break;
        case Status::Ready:
            reading.outcome = Reading::Outcome::Ready;
            reading.hasVideo = result.hasVideo;
            reading.hasAudio = result.hasAudio;
            reading.stillImage = result.stillImage;
            break;
        case Status::Missing:
            reading.outcome = Reading::Outcome::Failed;
            reading.offline = true;
            reading.message = QString::fromLatin1(kMediaOfflineText);
            break;
        case Status::Failed:
            reading.outcome = Reading::Outcome::Failed;
            reading.message = result.message;
            reading.hasVideo = result.hasVideo;
            reading.hasAudio = result.hasAudio;
            break;
    }
    return reading;
}
