// Item settings, locks and item attributes of PlaylistModel.

#include "playlist/playlist_model.h"
#include "playlist/playlist_model_impl.h"

using namespace tavrin::playlist;

namespace {

// The fields a live input takes from the operator; everything else must stay as stored.
bool onlyLiveFieldsDiffer(const PlaylistItemSettings& stored, const PlaylistItemSettings& next) {
    // A field missing from this list counts as one that may change on a live input, so a new
    // setting that must stay fixed there has to be added. startMode is not compared because
    // updateItemSettings tests it separately.
    return next.inPointMs == stored.inPointMs && next.outPointMs == stored.outPointMs
           && next.nominalAudioDelayFrames == stored.nominalAudioDelayFrames
           && next.endMode == stored.endMode && next.fadeOutEnabled == stored.fadeOutEnabled
           && next.fadeOutDurationMs == stored.fadeOutDurationMs
           && next.endCrossfadeEnabled == stored.endCrossfadeEnabled
           && next.endCrossfadeDurationMs == stored.endCrossfadeDurationMs
           && next.gotoTargetItemId == stored.gotoTargetItemId
           && next.repeatCount == stored.repeatCount && next.repeatEndMode == stored.repeatEndMode;
}

}  // namespace

// Every check runs before the first write, so false means the item is untouched. Settings equal to
// the stored ones return true without a signal, but only after the checks: on a locked item even
// they are refused.
bool PlaylistModel::updateItemSettings(quint64 itemId, const PlaylistItemSettings& settings) {
    if (!isValidItemSettings(settings)) {
        return false;
    }
    // A target of 0 means no GOTO. Any other id has to be in the item table, otherwise the stored
    // reference would lead nowhere.
    if (settings.gotoTargetItemId != 0 && !d->items.contains(settings.gotoTargetItemId)) {
        return false;
    }
    auto it = d->items.find(itemId);
    if (it == d->items.end() || d->isConverting(itemId) || itemSettingsLocked(itemId)
        || !itemSettingsWithinKnownDuration(itemId, settings)) {
        return false;
    }
    // PowerPoint and Pdf items have already failed the settings lock above. Of the remaining
    // sources other than File only Uvc gets through, with start mode Play and its fixed fields as
    // stored.
    if (it->sourceType != PlaylistSourceType::File) {
        if (it->sourceType != PlaylistSourceType::Uvc
            || settings.startMode != PlaylistStartMode::Play
            || !onlyLiveFieldsDiffer(it->settings, settings)) {
            return false;
        }
    }
    // For a file that is ON AIR or in the BGM layer the other settings stay editable; only a
    // changed in or out point is refused.
    if (itemEditPointsLocked(itemId)
        && (settings.inPointMs != it->settings.inPointMs
            || settings.outPointMs != it->settings.outPointMs)) {
        return false;
    }
    if (settings == it->settings) {
        return true;
    }
    d->storeSettings(*it, settings);
    Q_EMIT itemChanged(itemId);
    Q_EMIT itemSettingsChanged(itemId, settings);
    return true;
}

// An item is locked either by an entry in settingsLocks or by its source type. Removing the entry
// therefore does not unlock a PowerPoint or Pdf item.
bool PlaylistModel::itemSettingsLocked(quint64 itemId) const {
    if (itemId == 0) {
        return false;
    }
    if (d->settingsLocks.contains(itemId)) {
        return true;
    }
    auto it = d->items.constFind(itemId);
    return it != d->items.constEnd()
           && (it->sourceType == PlaylistSourceType::PowerPoint
               || it->sourceType == PlaylistSourceType::Pdf);
}

void PlaylistModel::setItemSettingsLocked(quint64 itemId, bool locked) {
    if (itemId == 0 || !d->items.contains(itemId)) {
        return;
    }
    // The lock is a flag and not a count: two calls that lock are undone by one that unlocks, and
    // a repeated call emits nothing.
    if (d->settingsLocks.contains(itemId) == locked) {
        return;
    }
    if (locked) {
        d->settingsLocks.insert(itemId);
    } else {
        d->settingsLocks.remove(itemId);
    }
    Q_EMIT itemSettingsLockChanged(itemId, locked);
}

// Stricter than itemSettingsLocked: the ON AIR and BGM items and all sources other than File are
// included. Being the cue, DSK or EDIT item does not lock the points.
bool PlaylistModel::itemEditPointsLocked(quint64 itemId) const {
    if (itemId == 0) {
        return false;
    }
    if (itemId == d->onAirItemId || itemId == d->bgmItemId || itemSettingsLocked(itemId)) {
        return true;
    }
    auto it = d->items.constFind(itemId);
    return it != d->items.constEnd() && it->sourceType != PlaylistSourceType::File;
}

bool PlaylistModel::itemSettingsWithinKnownDuration(quint64 itemId,
                                                    const PlaylistItemSettings& settings) const {
    if (!d->items.contains(itemId)) {
        return false;
    }
    auto known = d->knownDurations.constFind(itemId);
    if (known == d->knownDurations.constEnd()) {
        return true;
    }
    // The in point must lie before the end and the out point may lie on it. With a known duration
    // of 10000 ms, an in point of 9999 passes and 10000 fails, while an out point of 10000 passes
    // and 10001 fails. An empty out point passes, and an unknown duration sets no bound at all.
    if (*known <= settings.inPointMs) {
        return false;
    }
    return !settings.outPointMs || *settings.outPointMs <= *known;
}

void PlaylistModel::setKnownMediaDuration(quint64 itemId, qint64 durationMs) {
    auto it = d->items.constFind(itemId);
    if (it == d->items.constEnd()) {
        return;
    }
    // A value that cannot serve as a duration also removes the one known before, so the item goes
    // back to having no upper bound. Settings already stored are not checked again when a duration
    // arrives.
    if (it->sourceType != PlaylistSourceType::File || it->mediaType == PlaylistMediaType::StillImage
        || durationMs < 1) {
        d->knownDurations.remove(itemId);
    } else {
        d->knownDurations.insert(itemId, durationMs);
    }
}

bool PlaylistModel::setItemDisplayName(quint64 itemId, const QString& name) {
    const QString trimmed = name.trimmed();
    auto it = d->items.find(itemId);
    // The length limit applies to the trimmed name, so surrounding spaces neither count nor get
    // stored.
    if (it == d->items.end() || trimmed.isEmpty() || trimmed.size() > kMaxTextLength) {
        return false;
    }
    if (it->displayName != trimmed) {
        // Reached only for a different name, so setting the current one again succeeds whatever
        // room the document has left.
        if (!d->replaceText(it->displayName, trimmed)) {
            return false;
        }
        Q_EMIT itemChanged(itemId);
    }
    return true;
}

bool PlaylistModel::setItemColor(quint64 itemId, PlaylistItemColor color) {
    const auto value = static_cast<qint32>(color);
    auto it = d->items.find(itemId);
    // An enum variable can hold a number without a named value, so the range is tested on the
    // integer.
    if (value < 0 || value > 4 || it == d->items.end()) {
        return false;
    }
    if (it->color != color) {
        it->color = color;
        Q_EMIT itemChanged(itemId);
    }
    return true;
}

bool PlaylistModel::setItemSeparatorBelow(quint64 itemId, bool separatorBelow) {
    auto it = d->items.find(itemId);
    if (it == d->items.end()) {
        return false;
    }
    if (it->separatorBelow != separatorBelow) {
        it->separatorBelow = separatorBelow;
        Q_EMIT itemChanged(itemId);
    }
    return true;
}

bool PlaylistModel::setItemConversionProgress(quint64 itemId, PlaylistItemConversionStage stage,
                                              int progress) {
    auto it = d->conversions.find(itemId);
    if (it == d->conversions.end()) {
        return false;
    }
    const int clamped = clampedConversionProgress(progress);
    // Compares the clamped value, so repeated reports beyond the same end of the range emit only
    // once.
    if (it->stage != stage || it->progress != clamped) {
        it->stage = stage;
        it->progress = clamped;
        Q_EMIT itemConversionStateChanged(itemId);
    }
    return true;
}

int PlaylistModel::itemCurrentPlayCount(quint64 itemId) const {
    return d->playCounts.value(itemId, 0);
}

// A count of 0 is stored as no entry, which is what itemCurrentPlayCount reads back as 0. Unknown
// items and counts outside 0 to kMaxRepeatCount are ignored.
void PlaylistModel::setItemCurrentPlayCount(quint64 itemId, int count) {
    if (!d->items.contains(itemId) || count < 0 || count > kMaxRepeatCount
        || count == d->playCounts.value(itemId, 0)) {
        return;
    }
    if (count == 0) {
        d->playCounts.remove(itemId);
    } else {
        d->playCounts.insert(itemId, count);
    }
    Q_EMIT itemChanged(itemId);
}

bool PlaylistModel::itemEndedEarly(quint64 itemId) const {
    return d->endedEarly.contains(itemId);
}

void PlaylistModel::setItemEndedEarly(quint64 itemId, bool endedEarly) {
    if (!d->items.contains(itemId) || d->endedEarly.contains(itemId) == endedEarly)
        return;
    if (endedEarly)
        d->endedEarly.insert(itemId);
    else
        d->endedEarly.remove(itemId);
    Q_EMIT itemChanged(itemId);
}

// Several items can play the same file, so every item with this path goes offline together. Uvc
// items are left out because their filePath names a device.
void PlaylistModel::setFileMediaOffline(quint64 itemId) {
    auto it = d->items.constFind(itemId);
    if (it == d->items.constEnd() || it->sourceType == PlaylistSourceType::Uvc) {
        return;
    }
    const QString path = it->filePath;
    QList<quint64> collected;
    for (auto item = d->items.constBegin(); item != d->items.constEnd(); ++item) {
        if (item->sourceType != PlaylistSourceType::Uvc && item->filePath == path
            && !d->availability->isOffline(item->id)) {
            d->availability->setOffline(item->id, true);
            collected.append(item->id);
        }
    }
    // The signals wait until the loop is over: a slot that changes the item table would invalidate
    // the iterator, and this way it also finds the whole group already marked.
    if (collected.isEmpty()) {
        return;
    }
    d->availability->invalidateScan();
    for (const quint64 id : collected) {
        Q_EMIT itemMediaAvailabilityChanged(id, true);
    }
}

void PlaylistModel::setUvcDeviceAvailable(const QString& devicePath, bool available) {
    QList<quint64> collected;
    for (auto item = d->items.constBegin(); item != d->items.constEnd(); ++item) {
        // Offline is the opposite of available, so equal values mean that the item's state has to
        // flip. With available true, an item still marked offline matches and an online one is
        // skipped.
        if (item->sourceType == PlaylistSourceType::Uvc && item->filePath == devicePath
            && d->availability->isOffline(item->id) == available) {
            d->availability->setOffline(item->id, !available);
            collected.append(item->id);
        }
    }
    for (const quint64 id : collected) {
        Q_EMIT itemMediaAvailabilityChanged(id, !available);
    }
}
