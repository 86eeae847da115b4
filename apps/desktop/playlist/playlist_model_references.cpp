// Playout references of PlaylistModel: ON AIR, cue, DSK, EDIT and BGM.

#include "playlist/playlist_model.h"
#include "playlist/playlist_model_impl.h"

#include <utility>

// Holds the item ids of the five playout references, where 0 means no item, plus the error and cue
// texts that go with them. A setter ignores an id missing from the item table, and except for BGM
// also one whose conversion is running. A call that would change nothing returns without a signal;
// otherwise the new state is stored first and then announced with the previous and the new id, so
// a slot that reads the model back sees the new values.
quint64 PlaylistModel::onAirItemId() const {
    return d->onAirItemId;
}
quint64 PlaylistModel::cueItemId() const {
    return d->cueItemId;
}
quint64 PlaylistModel::dskItemId() const {
    return d->dskItemId;
}
quint64 PlaylistModel::editItemId() const {
    return d->editItemId;
}
quint64 PlaylistModel::bgmItemId() const {
    return d->bgmItemId;
}
QString PlaylistModel::onAirErrorDetail() const {
    return d->onAirErrorDetail;
}
PlaylistCueState PlaylistModel::cueState() const {
    return d->cueState;
}
QString PlaylistModel::cueDetail() const {
    return d->cueDetail;
}

void PlaylistModel::setOnAirItemId(quint64 itemId) {
    if (itemId != 0 && (!d->items.contains(itemId) || d->isConverting(itemId))) {
        return;
    }
    const quint64 previous = d->onAirItemId;
    // Setting the item that is already ON AIR drops a stored error text and signals with the same
    // id twice. Its play count is kept, since the run goes on.
    if (itemId == previous) {
        if (d->onAirErrorDetail.isEmpty()) {
            return;
        }
    } else if (previous != 0) {
        // The count shown while an item repeats belongs to its run ON AIR only.
        setItemCurrentPlayCount(previous, 0);
    }
    d->onAirItemId = itemId;
    d->onAirErrorDetail.clear();
    Q_EMIT onAirStateChanged(previous, itemId);
}

void PlaylistModel::clearOnAirItem() {
    const quint64 previous = d->onAirItemId;
    if (previous != 0) {
        // A count above 0 makes this emit itemChanged while onAirItemId still names the old item.
        setItemCurrentPlayCount(previous, 0);
    } else if (d->onAirErrorDetail.isEmpty()) {
        return;
    }
    d->onAirItemId = 0;
    d->onAirErrorDetail.clear();
    Q_EMIT onAirStateChanged(previous, 0);
}

// No item is needed for an error text, which is why clearOnAirItem also has work to do when the id
// is 0 but a text is stored.
void PlaylistModel::setOnAirError(const QString& detail) {
    if (detail == d->onAirErrorDetail) {
        return;
    }
    d->onAirErrorDetail = detail;
    // Both ids are equal here, so a receiver has to read onAirErrorDetail again instead of
    // comparing them.
    Q_EMIT onAirStateChanged(d->onAirItemId, d->onAirItemId);
}

void PlaylistModel::setCueItemState(quint64 itemId, PlaylistCueState state, const QString& detail) {
    if (itemId != 0 && (!d->items.contains(itemId) || d->isConverting(itemId))) {
        return;
    }
    // All three values count: a new state or detail for the same item still goes out, with
    // previous and new id equal.
    if (itemId == d->cueItemId && state == d->cueState && detail == d->cueDetail) {
        return;
    }
    const quint64 previous = d->cueItemId;
    d->cueItemId = itemId;
    d->cueState = state;
    d->cueDetail = detail;
    Q_EMIT cueStateChanged(previous, itemId);
}

void PlaylistModel::clearCueItem() {
    if (d->cueItemId == 0 && d->cueState == PlaylistCueState::None && d->cueDetail.isEmpty()) {
        return;
    }
    const quint64 previous = d->cueItemId;
    d->cueItemId = 0;
    d->cueState = PlaylistCueState::None;
    d->cueDetail.clear();
    Q_EMIT cueStateChanged(previous, 0);
}

void PlaylistModel::setDskItemId(quint64 itemId) {
    if (itemId != 0 && (!d->items.contains(itemId) || d->isConverting(itemId))) {
        return;
    }
    if (itemId != d->dskItemId) {
        const quint64 previous = std::exchange(d->dskItemId, itemId);
        Q_EMIT dskStateChanged(previous, itemId);
    }
}

void PlaylistModel::setEditItemId(quint64 itemId) {
    if (itemId != 0 && (!d->items.contains(itemId) || d->isConverting(itemId))) {
        return;
    }
    if (itemId != d->editItemId) {
        const quint64 previous = std::exchange(d->editItemId, itemId);
        Q_EMIT editStateChanged(previous, itemId);
    }
}

void PlaylistModel::setBgmItemId(quint64 itemId) {
    // The BGM layer may hold an item whose conversion is still running.
    if (itemId != 0 && !d->items.contains(itemId)) {
        return;
    }
    if (itemId != d->bgmItemId) {
        const quint64 previous = std::exchange(d->bgmItemId, itemId);
        Q_EMIT bgmStateChanged(previous, itemId);
    }
}

void PlaylistModel::clearDskItem() {
    setDskItemId(0);
}
void PlaylistModel::clearEditItem() {
    setEditItemId(0);
}
void PlaylistModel::clearBgmItem() {
    setBgmItemId(0);
}
