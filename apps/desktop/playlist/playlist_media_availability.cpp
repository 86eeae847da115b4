#include "playlist/playlist_media_availability.h"

#include "playlist/playlist_model.h"

struct PlaylistMediaAvailability::Impl {
    PlaylistModel* model = nullptr;
    Check check;
    int timeoutMs = 10000;
    QSet<quint64> offline;
    quint64 generation = 0;
    bool shutdownRequested = false;
};

PlaylistMediaAvailability::PlaylistMediaAvailability(PlaylistModel* model, Check check,
                                                     int timeoutMs)
    : d(std::make_unique<Impl>()) {
    d->model = model;
    d->check = std::move(check);
    d->timeoutMs = timeoutMs;
}

PlaylistMediaAvailability::~PlaylistMediaAvailability() = default;

bool PlaylistMediaAvailability::isOffline(quint64 itemId) const {
    return d->offline.contains(itemId);
}

void PlaylistMediaAvailability::setOffline(quint64 itemId, bool offline) {
    if (offline) {
        d->offline.insert(itemId);
    } else {
        d->offline.remove(itemId);
    }
}

void PlaylistMediaAvailability::replaceOffline(QSet<quint64> offline) {
    d->offline = std::move(offline);
}

void PlaylistMediaAvailability::invalidateScan() {
    ++d->generation;
}

void PlaylistMediaAvailability::refresh() {
    if (d->shutdownRequested) {
        return;
    }
    Q_EMIT d->model->mediaAvailabilityCheckRequested();
}

void PlaylistMediaAvailability::finishScan() {}

void PlaylistMediaAvailability::requestShutdown() {
    d->shutdownRequested = true;
}

bool PlaylistMediaAvailability::shutdownComplete() const {
    return true;
}
