#pragma once

#include <QDeadlineTimer>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

typedef struct _GstElement GstElement;

// Where an item's stretch of media ends for its OUT time (whole ms), in ns. The OUT time is the
// time of the last frame to show, rounded up to the millisecond; a frame that begins on that
// millisecond itself (every frame at 25 or 50 fps does) must still play and be the one held, so
// the stretch runs to the end of the millisecond. The next frame begins a whole frame later.
constexpr qint64 outPointStopNs(qint64 outMs) {
    return (outMs + 1) * 1'000'000;
}

// Opens a file in a playbin on a short-lived detached worker: preroll in PAUSED, check the
// streams, position at the IN point (with OUT and rate), all against a deadline. The owner polls
// the record; the playbin belongs to the worker until `completed` is set.
class AsyncFilePreparation {
public:
    enum class Status { None = 0, Ready = 1, Missing = 2, Failed = 3 };

    struct Request {
        QString path;
        qint64 inMs = 0;
        // Negative: none.
        qint64 outMs = -1;
        double rate = 1.0;
        bool detectStillImage = false;
        // The play-through ends with a segment-done, not an end of stream, so the owner can
        // start the next pass without a gap.
        bool segmentEnd = false;
        // Tests: the worker waits this long before it opens the file, as on a slow disk.
        qint64 slowStartMs = 0;
    };

    struct Result {
        Status status = Status::Failed;
        QString message;
        bool hasVideo = false;
        bool hasAudio = false;
        bool stillImage = false;
    };

    using Work = std::function<Result(GstElement* playbin, const AsyncFilePreparation& record)>;

    QDeadlineTimer deadline;
    std::atomic<bool> completed{false};
    std::atomic<bool> cancelled{false};
    Result result;
    bool deadlineExpired = false;
    std::mutex mutex;
    std::condition_variable finishedCondition;

    static std::shared_ptr<AsyncFilePreparation> start(GstElement* playbin, Request request,
                                                       int timeoutMs);
    static std::shared_ptr<AsyncFilePreparation> startWithWork(GstElement* playbin, Work work,
                                                               int timeoutMs);
    static Result prepare(GstElement* playbin, const Request& request,
                          const AsyncFilePreparation& record);
    // A Failed result refined from the first error waiting on the playbin's bus.
    static Result failure(GstElement* playbin, const QString& message);
    // Cancels the record (when there is one) and returns a callable that blocks until the worker
    // has finished.
    static std::function<void()> retire(const std::shared_ptr<AsyncFilePreparation>& record);

    // How every owner turns the record into its own status on a poll.
    struct Reading {
        enum class Outcome { Waiting, Ready, Failed };
        Outcome outcome = Outcome::Waiting;
        // The failure means media offline.
        bool offline = false;
        QString message;
        // The streams found (on a failure, those found before it).
        bool hasVideo = false;
        bool hasAudio = false;
        bool stillImage = false;
    };
    Reading read() const;

    void waitUntilCompleted();
};

// The failure text of a preparation that ended as media offline.
inline constexpr char kMediaOfflineText[] =
    "Media offline: the file is missing or did not respond in time.";
