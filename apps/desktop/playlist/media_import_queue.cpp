#include "playlist/media_import_queue.h"

#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QTimer>

#include <system_error>
#include <thread>

#include "playlist/playlist_model.h"

namespace {

constexpr int kPollIntervalMs = 25;

void runImport(const std::shared_ptr<PendingMediaImport>& entry,
               const MediaImportQueue::ProbeFunction& probe) {
    MediaDurationProbeResult result;
    const QFileInfo file(entry->path);
    if (!file.exists() || !file.isFile()) {
        result.errorDetail = QStringLiteral("The media file does not exist.");
    } else if (!entry->cancelled.load(std::memory_order_acquire)) {
        try {
            result = probe(entry->path);
        } catch (...) {
            result = {};
            result.errorDetail = QStringLiteral("Media analysis failed unexpectedly.");
        }
        if (result.succeeded && entry->stillImageDurationMs) {
            if (result.mediaType == PlaylistMediaType::StillImage) {
                result.durationMs = entry->stillImageDurationMs;
            } else {
                result = {};
                result.errorDetail =
                    QStringLiteral("The selected PNG/JPEG file is not a playable still image.");
            }
        }
    }
    entry->result = std::move(result);
    entry->done.store(true, std::memory_order_release);
}

}  // namespace

struct MediaImportQueue::Impl {
    QPointer<PlaylistModel> model;
    ProbeFunction probe;
    QTimer* pollTimer = nullptr;
    QList<std::shared_ptr<PendingMediaImport>> queue;
    // The queued entries by item, so that a removal finds its entry without a walk.
    QHash<quint64, std::shared_ptr<PendingMediaImport>> queued;
    std::shared_ptr<PendingMediaImport> current;
    QStringList failures;
    bool shuttingDown = false;

    bool live(const PendingMediaImport& entry) const {
        return !entry.cancelled.load(std::memory_order_acquire)
               && model->itemConversionInProgress(entry.itemId);
    }
};

MediaImportQueue::MediaImportQueue(PlaylistModel* model, QObject* parent, ProbeFunction probe)
    : QObject(parent), d(std::make_unique<Impl>()) {
    d->model = model;
    d->probe = std::move(probe);
    d->pollTimer = new QTimer(this);
    d->pollTimer->setInterval(kPollIntervalMs);
    connect(d->pollTimer, &QTimer::timeout, this, &MediaImportQueue::poll);
    if (model) {
        connect(model, &PlaylistModel::itemRemoved, this,
                [this](quint64 itemId, int) { onItemRemoved(itemId); });
        connect(model, &PlaylistModel::modelReset, this, &MediaImportQueue::onModelReset);
    }
}

MediaImportQueue::~MediaImportQueue() {
    cancelAll();
}

quint64 MediaImportQueue::enqueue(const QString& path, int playlistNumber,
                                  std::optional<qint64> stillImageDurationMs) {
    if (d->shuttingDown || !d->model || (stillImageDurationMs && *stillImageDurationMs < 1)) {
        return 0;
    }
    const quint64 itemId =
        d->model->addPendingMediaItem(path, playlistNumber, PlaylistSourceType::File);
    if (itemId == 0) {
        return 0;
    }
    auto entry = std::make_shared<PendingMediaImport>();
    entry->itemId = itemId;
    if (const std::optional<PlaylistItemState> item = d->model->itemState(itemId)) {
        entry->path = item->filePath;
    }
    entry->stillImageDurationMs = stillImageDurationMs;
    d->queued.insert(itemId, entry);
    d->queue.append(std::move(entry));
    d->pollTimer->start();
    return itemId;
}

bool MediaImportQueue::hasPendingImports() const {
    if (!d->model) {
        return false;
    }
    if (d->current && d->live(*d->current)) {
        return true;
    }
    for (const auto& entry : d->queue) {
        if (d->live(*entry)) {
            return true;
        }
    }
    return false;
}

void MediaImportQueue::cancelAll() {
    QList<quint64> pendingItems;
    auto cancel = [&pendingItems](PendingMediaImport& entry) {
        if (!entry.cancelled.exchange(true, std::memory_order_acq_rel)) {
            pendingItems.append(entry.itemId);
        }
    };
    if (d->current) {
        cancel(*d->current);
    }
    for (const auto& entry : std::as_const(d->queue)) {
        cancel(*entry);
    }
    d->queue.clear();
    d->queued.clear();
    d->failures.clear();
    if (d->model) {
        // Items that are gone already are left out, so the rest leave in one bulk change.
        pendingItems.removeIf([this](quint64 itemId) { return !d->model->itemState(itemId); });
        d->model->removeItems(pendingItems);
    }
}

void MediaImportQueue::requestShutdown() {
    d->shuttingDown = true;
    cancelAll();
}

bool MediaImportQueue::shutdownComplete() const {
    return !d->current || d->current->done.load(std::memory_order_acquire);
}

void MediaImportQueue::poll() {
    if (!d->model) {
        d->pollTimer->stop();
        return;
    }
    if (d->current) {
        if (!d->current->done.load(std::memory_order_acquire)) {
            return;
        }
        const std::shared_ptr<PendingMediaImport> finished = std::move(d->current);
        d->current.reset();
        if (d->live(*finished)) {
            const MediaDurationProbeResult& result = finished->result;
            const bool completed = result.succeeded
                                   && d->model->completePendingMediaItem(
                                       finished->itemId, result.mediaType, result.durationMs);
            if (!completed) {
                d->model->removeItem(finished->itemId);
                const QString reason =
                    result.errorDetail.isEmpty()
                        ? QStringLiteral("The media item could not be registered.")
                        : result.errorDetail;
                d->failures.append(
                    QStringLiteral("%1: %2").arg(QFileInfo(finished->path).fileName(), reason));
            }
        }
    }

    while (!d->queue.isEmpty()) {
        std::shared_ptr<PendingMediaImport> entry = d->queue.takeFirst();
        if (const auto found = d->queued.constFind(entry->itemId);
            found != d->queued.constEnd() && *found == entry) {
            d->queued.erase(found);
        }
        if (!d->live(*entry)) {
            continue;
        }
        d->current = entry;
        d->model->setItemConversionProgress(entry->itemId, PlaylistItemConversionStage::Analyzing,
                                            0);
        try {
            std::thread(runImport, entry, d->probe).detach();
        } catch (const std::system_error&) {
            entry->result = {};
            entry->result.errorDetail =
                QStringLiteral("The media analysis worker could not start.");
            entry->done.store(true, std::memory_order_release);
        }
        return;
    }

    if (!d->current) {
        d->pollTimer->stop();
        if (!d->failures.isEmpty()) {
            const QStringList failures = std::exchange(d->failures, {});
            Q_EMIT importsFailed(failures);
        }
    }
}

void MediaImportQueue::onItemRemoved(quint64 itemId) {
    if (d->current && d->current->itemId == itemId) {
        d->current->cancelled.store(true, std::memory_order_release);
    }
    if (const auto entry = d->queued.take(itemId)) {
        entry->cancelled.store(true, std::memory_order_release);
    }
}

void MediaImportQueue::onModelReset() {
    if (d->current) {
        d->current->cancelled.store(true, std::memory_order_release);
    }
    d->queue.clear();
    d->queued.clear();
    d->failures.clear();
}
