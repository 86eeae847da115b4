/*
 * Holds one picture per playlist item and meters the requests that produce them. A request starts
 * at once when the thumbnailer has room and nobody waits; otherwise its id is queued until feed
 * hands it on. Finished jobs arrive in onThumbnailReady, which stores the source data, passes the
 * picture to setThumbnail and starts a zero-interval timer that feeds the next ones. Model signals
 * cancel jobs and forget entries, so an id must be requested again after its source was replaced.
 */
#include "playlist/playlist_thumbnail_store.h"

#include <QHash>
#include <QSet>
#include <QTimer>

#include "playlist/playlist_model.h"
#include "playlist/thumbnailer.h"

namespace {

const QSize kLiveAudioCardSize(240, 136);
// Requests handed to the thumbnailer at once: its two workers and the next one for each, so
// that a long playlist neither queues a job per item nor lets the workers wait.
constexpr int kRequestsInFlight = 4;

bool isLiveAudio(const PlaylistItemState& item) {
    return item.sourceType == PlaylistSourceType::Uvc
           && item.filePath.startsWith(QLatin1String("live-audio://"));
}

}  // namespace

// The thumbnailer is null when the store was built without one; pictures then come from
// setThumbnail calls and the live audio card.
struct PlaylistThumbnailStore::Impl {
    PlaylistModel* model = nullptr;
    MediaThumbnailer* thumbnailer = nullptr;
    QHash<quint64, QPixmap> thumbnails;
    QHash<quint64, QString> errorDetails;
    QHash<quint64, QSize> sourceSizes;
    QHash<quint64, qint64> sourceDurations;
    QHash<quint64, QString> sourceCodecs;
    bool preferAudioAlbumArt = false;
    // Items waiting for their turn, in request order; `waiting` says which entries of the
    // queue still count. The preferred ones go first.
    QList<quint64> queue;
    // An id dropped and requested again can stand in the queue twice. The first entry takes it out
    // of this set, and the second is then skipped.
    QSet<quint64> waiting;
    // May name items that are not waiting; takeNext passes over them.
    QList<quint64> preferred;
    QTimer* feedTimer = nullptr;

    bool hasItem(quint64 itemId) const { return model && model->itemState(itemId).has_value(); }
    bool room() const { return !thumbnailer || thumbnailer->pendingCount() < kRequestsInFlight; }
    // The next waiting item, preferred ones first; 0 when none waits.
    quint64 takeNext() {
        while (!preferred.isEmpty()) {
            const quint64 itemId = preferred.takeFirst();
            // remove is true just for an id that was still waiting. The same id left in the queue
            // is thereby void and cannot start a second job.
            if (waiting.remove(itemId)) {
                return itemId;
            }
        }
        while (!queue.isEmpty()) {
            const quint64 itemId = queue.takeFirst();
            if (waiting.remove(itemId)) {
                return itemId;
            }
        }
        return 0;
    }
    void drop(quint64 itemId) {
        waiting.remove(itemId);
        // Dropped entries are skipped when they come up; the queue is tidied before they
        // could outnumber the waiting ones by much.
        if (queue.size() > 2 * waiting.size() + 256) {
            queue.removeIf([this](quint64 id) { return !waiting.contains(id); });
        }
    }
};

PlaylistThumbnailStore::PlaylistThumbnailStore(PlaylistModel* model, bool createThumbnailer,
                                               QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>()) {
    d->model = model;
    if (createThumbnailer) {
        d->thumbnailer = new MediaThumbnailer(this);
        connect(d->thumbnailer, &MediaThumbnailer::thumbnailReady, this,
                &PlaylistThumbnailStore::onThumbnailReady);
    }
    // A cancelled request makes room too; waiting items follow on the next turn.
    d->feedTimer = new QTimer(this);
    d->feedTimer->setSingleShot(true);
    d->feedTimer->setInterval(0);
    connect(d->feedTimer, &QTimer::timeout, this, &PlaylistThumbnailStore::feed);
    // Without a model the store stays empty: request and setThumbnail both return early.
    if (!model) {
        return;
    }
    connect(model, &PlaylistModel::itemRemoved, this, [this](quint64 itemId, int) {
        cancel(itemId);
        forget(itemId);
    });
    // The old picture belongs to another source. No new one is requested here; the signal tells
    // listeners that the entry is gone.
    connect(model, &PlaylistModel::itemReplaced, this, [this](quint64 itemId) {
        cancel(itemId);
        forget(itemId);
        Q_EMIT thumbnailChanged(itemId);
    });
    connect(model, &PlaylistModel::itemMediaAvailabilityChanged, this,
            [this](quint64 itemId, bool offline) {
                if (offline) {
                    cancel(itemId);
                    forget(itemId);
                } else {
                    request(itemId);
                }
                Q_EMIT thumbnailChanged(itemId);
            });
    // The waiting lists are emptied along with the stored data, so a feed that is still due finds
    // nothing to start for the old items.
    connect(model, &PlaylistModel::modelReset, this, [this] {
        if (d->thumbnailer) {
            d->thumbnailer->cancelAllThumbnails();
        }
        d->queue.clear();
        d->waiting.clear();
        d->preferred.clear();
        d->thumbnails.clear();
        d->errorDetails.clear();
        d->sourceSizes.clear();
        d->sourceDurations.clear();
        d->sourceCodecs.clear();
    });
}

PlaylistThumbnailStore::~PlaylistThumbnailStore() = default;

bool PlaylistThumbnailStore::contains(quint64 itemId) const {
    return d->thumbnails.contains(itemId);
}

QPixmap PlaylistThumbnailStore::thumbnail(quint64 itemId) const {
    return d->thumbnails.value(itemId);
}

// An empty text means either no entry or a picture made without error; contains tells the two
// apart.
QString PlaylistThumbnailStore::errorDetail(quint64 itemId) const {
    return d->errorDetails.value(itemId);
}

QSize PlaylistThumbnailStore::sourceSize(quint64 itemId) const {
    return d->sourceSizes.value(itemId, QSize());
}

// No value means that the duration is not known, which a plain 0 could not express.
std::optional<qint64> PlaylistThumbnailStore::sourceDurationMs(quint64 itemId) const {
    auto it = d->sourceDurations.constFind(itemId);
    return it == d->sourceDurations.constEnd() ? std::nullopt : std::optional<qint64>(*it);
}

QString PlaylistThumbnailStore::sourceCodec(quint64 itemId) const {
    return d->sourceCodecs.value(itemId);
}

void PlaylistThumbnailStore::request(quint64 itemId) {
    if (d->thumbnails.contains(itemId) || !d->model || itemId == 0) {
        return;
    }
    // With others waiting, a new request joins the queue even if there is room, so it cannot
    // overtake them.
    if (d->waiting.isEmpty() && d->room()) {
        start(itemId);
        return;
    }
    if (!d->waiting.contains(itemId)) {
        d->waiting.insert(itemId);
        d->queue.append(itemId);
    }
}

// Replaces the earlier list instead of adding to it, and requests nothing: an id that was never
// requested gets no picture from being listed here.
void PlaylistThumbnailStore::prioritize(const QList<quint64>& itemIds) {
    d->preferred = itemIds;
    feed();
}

// Ends because takeNext takes one id out of the waiting set per round. An id that start turns down
// is not put back and needs a new request.
void PlaylistThumbnailStore::feed() {
    while (d->room()) {
        const quint64 itemId = d->takeNext();
        if (itemId == 0) {
            return;
        }
        start(itemId);
    }
}

void PlaylistThumbnailStore::start(quint64 itemId) {
    // Checked here and not just in request, because the item may have gone offline, begun
    // converting or got its picture while it waited.
    if (d->thumbnails.contains(itemId) || !d->model || d->model->itemMediaOffline(itemId)
        || d->model->itemConversionInProgress(itemId)) {
        return;
    }
    const std::optional<PlaylistItemState> item = d->model->itemState(itemId);
    if (!item) {
        return;
    }
    // Drawn on the spot, so a live audio card takes up no place in the thumbnailer. Other Uvc
    // items pass through here without a picture.
    if (isLiveAudio(*item)) {
        setThumbnail(itemId, generateLiveAudioThumbnail(kLiveAudioCardSize), QString());
        return;
    }
    if (d->thumbnailer && item->sourceType != PlaylistSourceType::Uvc) {
        d->thumbnailer->requestThumbnail(
            itemId, item->filePath, item->mediaType, item->settings.outPointMs,
            d->preferAudioAlbumArt && item->mediaType == PlaylistMediaType::Audio);
    }
}

void PlaylistThumbnailStore::setThumbnail(quint64 itemId, const QImage& image,
                                          const QString& errorDetail) {
    // A null image is dropped together with its error text, and an earlier picture stays. A
    // failure is therefore recorded only when it comes with an image.
    if (itemId == 0 || image.isNull() || !d->hasItem(itemId)) {
        return;
    }
    d->thumbnails.insert(itemId, QPixmap::fromImage(image, Qt::AutoColor));
    d->errorDetails.insert(itemId, errorDetail);
    Q_EMIT thumbnailChanged(itemId);
}

void PlaylistThumbnailStore::setPreferAudioAlbumArt(bool prefer) {
    if (d->preferAudioAlbumArt == prefer) {
        return;
    }
    // Set before the signals below go out, so that a request made in response already uses the new
    // choice.
    d->preferAudioAlbumArt = prefer;
    if (!d->model) {
        return;
    }
    // Snapshot order: playlists in tab order, items in row order.
    QList<quint64> audioItems;
    for (const PlaylistState& playlist : d->model->playlists()) {
        const int count = d->model->itemCount(playlist.number);
        for (int row = 0; row < count; ++row) {
            const quint64 itemId = d->model->itemIdAt(playlist.number, row);
            const std::optional<PlaylistItemState> item = d->model->itemState(itemId);
            if (item && item->mediaType == PlaylistMediaType::Audio) {
                audioItems.append(itemId);
            }
        }
    }
    // The ids were collected first, so a slot that changes the model in response cannot disturb
    // the walk over its rows.
    for (quint64 itemId : std::as_const(audioItems)) {
        cancel(itemId);
        forget(itemId);
        Q_EMIT thumbnailChanged(itemId);
    }
}

// Emits no thumbnailChanged, unlike the handler for a replaced item.
void PlaylistThumbnailStore::invalidate(quint64 itemId) {
    cancel(itemId);
    forget(itemId);
}

void PlaylistThumbnailStore::onThumbnailReady(quint64 itemId, const MediaThumbnailResult& result) {
    // Started before the item is checked, so that a result for a removed item still lets the
    // waiting ones move up.
    d->feedTimer->start();
    if (!d->hasItem(itemId)) {
        return;
    }
    d->sourceSizes.insert(itemId, result.sourceSize);
    d->sourceCodecs.insert(itemId, result.sourceCodec);
    if (result.sourceDurationMs) {
        d->sourceDurations.insert(itemId, *result.sourceDurationMs);
    } else {
        // Clears a duration left from an earlier result, which would otherwise pass for the
        // current one.
        d->sourceDurations.remove(itemId);
    }
    setThumbnail(itemId, result.image, result.succeeded ? QString() : result.errorDetail);
}

// Also takes the id out of the waiting set, which cancel does not do. Announcing the change is
// left to the caller.
void PlaylistThumbnailStore::forget(quint64 itemId) {
    d->drop(itemId);
    d->thumbnails.remove(itemId);
    d->errorDetails.remove(itemId);
    d->sourceSizes.remove(itemId);
    d->sourceDurations.remove(itemId);
    d->sourceCodecs.remove(itemId);
}

void PlaylistThumbnailStore::cancel(quint64 itemId) {
    if (d->thumbnailer) {
        d->thumbnailer->cancelThumbnail(itemId);
        if (!d->waiting.isEmpty()) {
            // Several cancels in a row restart the same single-shot timer and lead to one feed.
            d->feedTimer->start();
        }
    }
}
