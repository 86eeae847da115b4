#include "playlist/thumbnailer.h"

#include <QHash>
#include <QImage>
#include <QMetaObject>
#include <QRunnable>
#include <QThreadPool>

#include <atomic>

namespace {

// One thumbnail at a time: each job's pipeline keeps its demuxer, decoder and converter busy on
// threads of their own, and a long playlist's thumbnails must leave the program output and the
// window the rest of the machine.
constexpr int kMaxThreads = 1;
constexpr int kThreadExpiryMs = 5000;
const QSize kThumbnailSize(120, 68);

}  // namespace

struct MediaThumbnailer::PendingThumbnail {
    QString path;
    PlaylistMediaType mediaType = PlaylistMediaType::Unknown;
    std::optional<qint64> knownDurationMs;
    bool preferAudioAlbumArt = false;
    std::atomic<bool> cancelled{false};
    // The job while it waits in the pool's queue; its run clears it, so a withdrawal never
    // reaches a job that has started.
    std::atomic<QRunnable*> queuedJob{nullptr};
};

namespace {

// The picture in the format a raster pixmap keeps (RGB32 when every pixel is opaque,
// premultiplied ARGB32 otherwise), made on the worker so that the GUI thread only wraps it: a
// long playlist hands in thousands, and a conversion of each there delays the list and the
// ON AIR clock.
QImage pixmapReady(QImage image) {
    if (image.isNull() || !image.hasAlphaChannel())
        return std::move(image).convertToFormat(QImage::Format_RGB32);
    image = std::move(image).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(line[x]) != 255)
                return image;
        }
    }
    return std::move(image).convertToFormat(QImage::Format_RGB32);
}

class ThumbnailJob : public QRunnable {
public:
    ThumbnailJob(
        MediaThumbnailer* owner, quint64 itemId,
        std::shared_ptr<MediaThumbnailer::PendingThumbnail> request, std::atomic<int>* jobs,
        std::function<void(quint64, const std::shared_ptr<MediaThumbnailer::PendingThumbnail>&,
                           const MediaThumbnailResult&)>
            deliver)
        : m_owner(owner),
          m_itemId(itemId),
          m_request(std::move(request)),
          m_jobs(jobs),
          m_deliver(std::move(deliver)) {
        m_jobs->fetch_add(1, std::memory_order_acq_rel);
    }
    ~ThumbnailJob() override { m_jobs->fetch_sub(1, std::memory_order_acq_rel); }

    void run() override {
        m_request->queuedJob.store(nullptr, std::memory_order_release);
        if (m_request->cancelled.load(std::memory_order_acquire)) {
            return;
        }
        MediaThumbnailResult result = generateMediaThumbnailInternal(
            m_request->path, m_request->mediaType, m_request->knownDurationMs, kThumbnailSize,
            m_request->preferAudioAlbumArt, &m_request->cancelled);
        if (m_request->cancelled.load(std::memory_order_acquire)) {
            return;
        }
        result.image = pixmapReady(std::move(result.image));
        QMetaObject::invokeMethod(
            m_owner,
            [deliver = m_deliver, itemId = m_itemId, request = m_request,
             result = std::move(result)] { deliver(itemId, request, result); },
            Qt::QueuedConnection);
    }

private:
    MediaThumbnailer* m_owner;
    quint64 m_itemId;
    std::shared_ptr<MediaThumbnailer::PendingThumbnail> m_request;
    std::atomic<int>* m_jobs;
    std::function<void(quint64, const std::shared_ptr<MediaThumbnailer::PendingThumbnail>&,
                       const MediaThumbnailResult&)>
        m_deliver;
};

bool sameRequest(const MediaThumbnailer::PendingThumbnail& request, const QString& path,
                 PlaylistMediaType mediaType, std::optional<qint64> knownDurationMs,
                 bool preferAudioAlbumArt) {
    return request.path == path && request.mediaType == mediaType
           && request.knownDurationMs == knownDurationMs
           && request.preferAudioAlbumArt == preferAudioAlbumArt;
}

}  // namespace

struct MediaThumbnailer::Impl {
    QHash<quint64, std::shared_ptr<PendingThumbnail>> pending;
    QThreadPool pool;
    std::atomic<bool> shuttingDown{false};
    // Jobs in the pool's queue or running; each job counts itself while it exists.
    std::atomic<int> jobs{0};

    // Raises the request's flag and takes its job out of the pool's queue when it has not
    // started, so withdrawn requests never pile up there.
    void withdraw(PendingThumbnail& request) {
        request.cancelled.store(true, std::memory_order_release);
        // Jobs are only created on this thread, so a pointer still set here cannot belong to
        // a newer job at a reused address.
        if (QRunnable* job = request.queuedJob.exchange(nullptr, std::memory_order_acq_rel)) {
            if (pool.tryTake(job)) {
                delete job;
            }
        }
    }
};

MediaThumbnailer::MediaThumbnailer(QObject* parent) : QObject(parent), d(std::make_unique<Impl>()) {
    qRegisterMetaType<MediaThumbnailResult>();
    d->pool.setMaxThreadCount(kMaxThreads);
    d->pool.setExpiryTimeout(kThreadExpiryMs);
}

MediaThumbnailer::~MediaThumbnailer() {
    d->shuttingDown.store(true, std::memory_order_release);
    cancelAllThumbnails();
    d->pool.clear();
    d->pool.waitForDone();
}

void MediaThumbnailer::requestThumbnail(quint64 itemId, const QString& path,
                                        PlaylistMediaType mediaType,
                                        std::optional<qint64> knownDurationMs,
                                        bool preferAudioAlbumArt) {
    if (itemId == 0 || d->shuttingDown.load(std::memory_order_acquire)) {
        return;
    }
    if (auto it = d->pending.constFind(itemId); it != d->pending.constEnd()) {
        if (sameRequest(**it, path, mediaType, knownDurationMs, preferAudioAlbumArt)) {
            return;
        }
        const std::shared_ptr<PendingThumbnail> older = *it;
        d->pending.erase(it);
        d->withdraw(*older);
    }
    auto request = std::make_shared<PendingThumbnail>();
    request->path = path;
    request->mediaType = mediaType;
    request->knownDurationMs = knownDurationMs;
    request->preferAudioAlbumArt = preferAudioAlbumArt;
    d->pending.insert(itemId, request);
    auto* job =
        new ThumbnailJob(this, itemId, request, &d->jobs,
                         [this](quint64 id, const std::shared_ptr<PendingThumbnail>& done,
                                const MediaThumbnailResult& result) { deliver(id, done, result); });
    request->queuedJob.store(job, std::memory_order_release);
    d->pool.start(job, 0);
}

void MediaThumbnailer::cancelThumbnail(quint64 itemId) {
    if (const std::shared_ptr<PendingThumbnail> request = d->pending.take(itemId)) {
        d->withdraw(*request);
    }
}

void MediaThumbnailer::cancelAllThumbnails() {
    const auto pending = std::exchange(d->pending, {});
    for (const auto& request : pending) {
        d->withdraw(*request);
    }
}

void MediaThumbnailer::requestShutdown() {
    d->shuttingDown.store(true, std::memory_order_release);
    cancelAllThumbnails();
    d->pool.clear();
}

bool MediaThumbnailer::shutdownComplete() const {
    return d->jobs.load(std::memory_order_acquire) == 0;
}

int MediaThumbnailer::pendingCount() const {
    return int(d->pending.size());
}

void MediaThumbnailer::deliver(quint64 itemId, const std::shared_ptr<PendingThumbnail>& request,
                               const MediaThumbnailResult& result) {
    auto it = d->pending.find(itemId);
    if (it == d->pending.end() || *it != request) {
        return;
    }
    d->pending.erase(it);
    Q_EMIT thumbnailReady(itemId, result);
}
