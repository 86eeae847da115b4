// Adding, completing and replacing items of PlaylistModel.

#include <QFileInfo>

#include "playlist/playlist_media_paths.h"
#include "playlist/playlist_model.h"
#include "playlist/playlist_model_impl.h"

using namespace tavrin::playlist;

namespace {

// Tells apart the sources whose path must name a file on disk. itemFromRegistration handles Uvc in
// a branch of its own and refuses every other source.
bool isFileBased(PlaylistSourceType source) {
    return source == PlaylistSourceType::File || source == PlaylistSourceType::PowerPoint
           || source == PlaylistSourceType::Pdf;
}

// A directory fails isFile(), so a folder path is refused like a missing file.
bool isExistingRegularFile(const QString& path) {
    if (path.isEmpty()) {
        return false;
    }
    const QFileInfo info(path);
    return info.exists() && info.isFile();
}

// The two stages from which completePendingMediaItem and completePendingNativeDocument may finish
// an item; in any other stage both refuse.
bool isAnalysisStage(PlaylistItemConversionStage stage) {
    return stage == PlaylistItemConversionStage::AnalysisWaiting
           || stage == PlaylistItemConversionStage::Analyzing;
}

// The name an item gets from its path: for a PDF document the file name without its last
// extension.
QString defaultDisplayName(const QString& path, PlaylistSourceType source) {
    const QString fileName = tavrin::playlistMediaFileName(path);
    if (source == PlaylistSourceType::Pdf) {
        const int dot = int(fileName.lastIndexOf(QLatin1Char('.')));
        // The dot must not be the first character, so ".pdf" keeps its full name instead of
        // becoming empty. "report.v2.pdf" gives "report.v2".
        if (dot > 0) {
            return fileName.left(dot);
        }
    }
    return fileName;
}

}  // namespace

// Directly connected slots run inside these emits, so callers finish all changes to the item and
// its conversion entry first.
void PlaylistModel::Impl::emitReplaced(quint64 itemId) {
    Q_EMIT q->itemConversionStateChanged(itemId);
    Q_EMIT q->itemReplaced(itemId);
    Q_EMIT q->itemChanged(itemId);
}

// An unknown number falls back to the active playlist. addPendingMediaItem does not use this and
// refuses such a number instead.
int PlaylistModel::Impl::targetPlaylist(int requested) const {
    return playlists.contains(requested) ? requested : activePlaylist;
}

// Checks one registration and builds the item without touching the model. Id, playlist number and
// item number are left for the caller to fill in; nullopt means the registration was refused. Room
// in the document is also the caller's check.
std::optional<PlaylistItemState> PlaylistModel::Impl::itemFromRegistration(
    const PlaylistItemRegistration& r) const {
    PlaylistItemState item;
    if (isFileBased(r.sourceType)) {
        if (!isExistingRegularFile(r.filePath)) {
            return std::nullopt;
        }
        // Stored as an absolute path, so the item does not depend on the working directory of the
        // process.
        item.filePath = QFileInfo(r.filePath).absoluteFilePath();
        // Without a given name a PDF keeps its extension here: "report.pdf", where
        // addPendingMediaItem would name it "report".
        item.displayName =
            r.displayName.isEmpty() ? tavrin::playlistMediaFileName(item.filePath) : r.displayName;
    } else if (r.sourceType == PlaylistSourceType::Uvc) {
        if (r.filePath.startsWith(QLatin1String(tavrin::kLiveAudioPathPrefix))) {
            // A live audio path needs a device id after its prefix, must be of type Audio and
            // cannot be trimmed, so an in point other than 0 or any out point refuses it.
            if (tavrin::liveAudioDeviceId(r.filePath).isEmpty()
                || r.mediaType != PlaylistMediaType::Audio || r.settings.inPointMs != 0
                || r.settings.outPointMs) {
                return std::nullopt;
            }
        }
        // Nothing derives a name from a device path, so the registration has to bring one.
        if (r.filePath.isEmpty() || r.displayName.isEmpty()) {
            return std::nullopt;
        }
        item.filePath = r.filePath;
        item.displayName = r.displayName;
    } else {
        return std::nullopt;
    }
    // An enum can hold a number outside its enumerators, so color (0 to 4) and media type (0 to 5)
    // are checked as plain integers.
    const auto color = static_cast<qint32>(r.color);
    const auto media = static_cast<qint32>(r.mediaType);
    if (!isValidItemSettings(r.settings) || color < 0 || color > 4 || media < 0 || media > 5
        || !isMatchingPowerPointMode(r.powerPointMode, r.sourceType, r.mediaType)) {
        return std::nullopt;
    }
    // 0 means no target. Any other target must already be in the model, so items of one
    // addItemsAtomically batch cannot point at each other, while in addItems a later registration
    // can point at an earlier one.
    if (r.settings.gotoTargetItemId != 0 && !items.contains(r.settings.gotoTargetItemId)) {
        return std::nullopt;
    }
    // Document limits: nothing may enter that the saved document would refuse.
    if (item.filePath.size() > kMaxTextLength || item.displayName.size() > kMaxTextLength
        || item.filePath.contains(QChar(0))) {
        return std::nullopt;
    }
    item.sourceType = r.sourceType;
    item.mediaType = r.mediaType;
    item.powerPointMode = r.powerPointMode;
    item.color = r.color;
    item.separatorBelow = r.separatorBelow;
    item.settings = r.settings;
    // Uvc items start with Play whatever the registration asked for.
    if (r.sourceType == PlaylistSourceType::Uvc) {
        item.settings.startMode = PlaylistStartMode::Play;
    }
    return item;
}

// Adds an item before its file has been analysed and returns its id, or 0 when refused. The path
// is not checked for an existing file. The item stays in the AnalysisWaiting stage until one of
// the completePending methods or a replacement finishes it.
quint64 PlaylistModel::addPendingMediaItem(const QString& path, int playlistNumber,
                                           PlaylistSourceType sourceType) {
    if (!isFileBased(sourceType) || path.isEmpty() || path.contains(QChar(0))
        || !d->playlists.contains(playlistNumber) || !d->idsAvailable(1) || !d->roomForItems(1)) {
        return 0;
    }
    PlaylistItemState item;
    item.filePath = QFileInfo(path).absoluteFilePath();
    item.displayName = defaultDisplayName(item.filePath, sourceType);
    item.sourceType = sourceType;
    // For PowerPoint and PDF the media type follows from the source, so it is set now. A File item
    // gets its type from completePendingMediaItem.
    if (sourceType == PlaylistSourceType::PowerPoint) {
        item.mediaType = PlaylistMediaType::Presentation;
        item.powerPointMode = PlaylistPowerPointMode::Native;
        item.settings.startMode = PlaylistStartMode::Play;
    } else if (sourceType == PlaylistSourceType::Pdf) {
        item.mediaType = PlaylistMediaType::Pdf;
        item.settings.startMode = PlaylistStartMode::Play;
    }
    // Measured on the absolute path, which can be longer than the one passed in.
    if (item.filePath.size() > kMaxTextLength || item.displayName.size() > kMaxTextLength
        || !d->roomFor(Impl::itemCost(item))) {
        return 0;
    }
    // The id is taken after the last possible refusal, so a refused call uses none up.
    item.id = d->nextItemId++;
    item.playlistNumber = playlistNumber;
    // Item numbers count from 1 and rows from 0: in a playlist of three the new item gets number 4
    // and row 3.
    item.itemNumber = itemCount(playlistNumber) + 1;
    d->insertItem(item, item.itemNumber - 1);
    // Entered before itemAdded, so a listener already finds the item marked as pending.
    d->conversions.insert(item.id, {PlaylistItemConversionStage::AnalysisWaiting, 0});
    Q_EMIT itemAdded(item.id);
    d->emitCountIfActive(playlistNumber);
    return item.id;
}

// Finishes a File item with the result of its analysis. All conditions are tested before the first
// write, so false means nothing changed. The in point must lie before the end: with a duration of
// 5000 ms an in point of 5000 is refused. Without a duration this is not checked.
bool PlaylistModel::completePendingMediaItem(quint64 itemId, PlaylistMediaType mediaType,
                                             std::optional<long long> durationMs) {
    auto it = d->items.find(itemId);
    auto conversion = d->conversions.constFind(itemId);
    if (it == d->items.end() || conversion == d->conversions.constEnd()
        || !isAnalysisStage(conversion->stage)
        || (mediaType != PlaylistMediaType::Video && mediaType != PlaylistMediaType::Audio
            && mediaType != PlaylistMediaType::StillImage)
        || it->sourceType != PlaylistSourceType::File
        || (durationMs && it->settings.inPointMs >= *durationMs)) {
        return false;
    }
    it->mediaType = mediaType;
    PlaylistItemSettings settings = it->settings;
    // The out point becomes the full duration; with no duration it is cleared.
    settings.outPointMs = durationMs ? std::optional<qint64>(*durationMs) : std::nullopt;
    d->storeSettings(*it, settings);
    setKnownMediaDuration(itemId, durationMs.value_or(0));
    // Removed before the signals, so listeners see the item as finished. The iterator `conversion`
    // must not be used after this.
    d->conversions.remove(itemId);
    d->availability->setOffline(itemId, false);
    d->emitReplaced(itemId);
    return true;
}

// The counterpart for PowerPoint and PDF items. addPendingMediaItem already set their type and
// settings, so only the pending state has to end.
bool PlaylistModel::completePendingNativeDocument(quint64 itemId) {
    auto it = d->items.constFind(itemId);
    auto conversion = d->conversions.constFind(itemId);
    if (it == d->items.constEnd() || conversion == d->conversions.constEnd()
        || !isAnalysisStage(conversion->stage)
        || (it->sourceType != PlaylistSourceType::PowerPoint
            && it->sourceType != PlaylistSourceType::Pdf)) {
        return false;
    }
    d->conversions.remove(itemId);
    d->availability->setOffline(itemId, false);
    d->emitReplaced(itemId);
    return true;
}

// Takes each registration on its own and skips those that fail, so the result can be shorter than
// the input and its positions need not match. addItemsAtomically is the all-or-nothing form.
QList<quint64> PlaylistModel::addItems(const QList<PlaylistItemRegistration>& registrations) {
    QList<quint64> added;
    bool activeChanged = false;
    for (const PlaylistItemRegistration& registration : registrations) {
        // Checked anew for each registration, because every item added before it has used up an id
        // and room.
        if (!d->idsAvailable(1) || !d->roomForItems(1)) {
            continue;
        }
        std::optional<PlaylistItemState> item = d->itemFromRegistration(registration);
        if (!item || !d->roomFor(Impl::itemCost(*item))) {
            continue;
        }
        item->id = d->nextItemId++;
        item->playlistNumber = d->targetPlaylist(registration.playlistNumber);
        item->itemNumber = itemCount(item->playlistNumber) + 1;
        d->insertItem(*item, item->itemNumber - 1);
        if (registration.conversionState) {
            PlaylistItemConversionState conversion = *registration.conversionState;
            // The progress comes from the caller and is clamped before it is stored.
            conversion.progress = clampedConversionProgress(conversion.progress);
            d->conversions.insert(item->id, conversion);
        }
        activeChanged = activeChanged || item->playlistNumber == d->activePlaylist;
        added.append(item->id);
        Q_EMIT itemAdded(item->id);
    }
    // Sent once after the loop, however many items the active playlist gained.
    if (activeChanged) {
        Q_EMIT countChanged(itemCount());
    }
    return added;
}

// Builds and checks every item first and inserts only when all have passed. A single refusal
// returns an empty list and leaves the model as it was.
QList<quint64> PlaylistModel::addItemsAtomically(
    const QList<PlaylistItemRegistration>& registrations) {
    const auto count = quint64(registrations.size());
    if (count == 0 || !d->idsAvailable(count) || !d->roomForItems(qint64(count))) {
        return {};
    }
    QList<PlaylistItemState> built;
    built.reserve(registrations.size());
    QHash<int, int> placed;
    DocumentCost textCost;
    // Counted in a local variable; the model's own counter moves on only after all items are in.
    quint64 id = d->nextItemId;
    for (const PlaylistItemRegistration& registration : registrations) {
        std::optional<PlaylistItemState> item = d->itemFromRegistration(registration);
        if (!item) {
            return {};
        }
        item->id = id++;
        item->playlistNumber = d->targetPlaylist(registration.playlistNumber);
        // itemCount() does not change while the items are being built, so `placed` adds those
        // already meant for the same playlist. With four items present, two new ones get 4 + 1 + 0
        // = 5 and 4 + 1 + 1 = 6.
        item->itemNumber = itemCount(item->playlistNumber) + 1 + placed[item->playlistNumber]++;
        textCost += Impl::itemCost(*item);
        built.append(*item);
    }
    // The texts are weighed as a sum, since items that fit one by one may not fit together.
    if (!d->roomFor(textCost)) {
        return {};
    }
    QList<quint64> added;
    added.reserve(built.size());
    for (int i = 0; i < built.size(); ++i) {
        const PlaylistItemState& item = built.at(i);
        d->insertItem(item, item.itemNumber - 1);
        // Each registration gave exactly one built item, so index i matches in both lists.
        if (const auto& conversion = registrations.at(i).conversionState) {
            d->conversions.insert(
                item.id, {conversion->stage, clampedConversionProgress(conversion->progress)});
        }
        added.append(item.id);
    }
    d->nextItemId = id;
    // Signals wait until the whole batch is in and nextItemId has moved on, so a slot that adds
    // items itself cannot be given an id of this batch.
    for (const quint64 itemId : added) {
        Q_EMIT itemAdded(itemId);
    }
    // `placed` has a key only for playlists that received an item.
    if (placed.contains(d->activePlaylist)) {
        Q_EMIT countChanged(itemCount());
    }
    return added;
}

// Puts one or more items in the place of one. The first takes over the old id, so references to it
// stay valid; the others get new ids and follow directly below. An item that is on air, cued, in
// the DSK or being edited is refused. An empty result means nothing changed.
QList<quint64> PlaylistModel::replaceItemAtomically(
    quint64 itemId, const QList<PlaylistItemRegistration>& registrations) {
    auto it = d->items.constFind(itemId);
    // Three registrations need only two new ids. qMax keeps an empty list from turning -1 into a
    // huge unsigned count.
    const auto further = quint64(qMax<qsizetype>(registrations.size() - 1, 0));
    if (it == d->items.constEnd() || registrations.isEmpty() || itemId == d->onAirItemId
        || itemId == d->cueItemId || itemId == d->dskItemId || itemId == d->editItemId
        || !d->idsAvailable(further) || !d->roomForItems(qint64(further))) {
        return {};
    }
    // Copied because the entry is removed below, while its name, color, separator and position are
    // still needed.
    const PlaylistItemState original = *it;
    const bool converting = d->isConverting(itemId);
    // A pending item whose name differs from the default was given its own name, and the first
    // replacement keeps it.
    const bool ownName =
        converting
        && original.displayName != defaultDisplayName(original.filePath, original.sourceType);
    const int row = original.itemNumber - 1;
    const int last = int(registrations.size()) - 1;

    QList<PlaylistItemState> built;
    built.reserve(registrations.size());
    // Starts below zero by the cost of the item that goes, so only the growth has to fit.
    DocumentCost textCost = DocumentCost() - Impl::itemCost(original);
    quint64 nextId = d->nextItemId;
    for (int i = 0; i <= last; ++i) {
        const PlaylistItemRegistration& registration = registrations.at(i);
        // Replacements have to be finished items; one that is itself still converting refuses the
        // whole call.
        if (registration.conversionState) {
            return {};
        }
        std::optional<PlaylistItemState> item = d->itemFromRegistration(registration);
        if (!item) {
            return {};
        }
        item->id = i == 0 ? itemId : nextId++;
        // Replacing the item in row 2 by three items gives them the numbers 3, 4 and 5.
        item->itemNumber = row + 1 + i;
        item->playlistNumber = original.playlistNumber;
        if (converting) {
            if (i == 0 && ownName) {
                item->displayName = original.displayName;
            }
            item->color = original.color;
            // The separator moves to the last replacement, so it still stands below the whole
            // group.
            item->separatorBelow = i == last ? original.separatorBelow : false;
        }
        textCost += Impl::itemCost(*item);
        built.append(*item);
    }
    if (!d->roomFor(textCost)) {
        return {};
    }

    // From here on nothing can refuse. The old row goes first, because the first replacement
    // returns with the same id in the same row.
    d->order[original.playlistNumber].removeAt(row);
    d->forgetItem(itemId);
    QList<quint64> ids;
    ids.reserve(built.size());
    for (int i = 0; i <= last; ++i) {
        const PlaylistItemState& item = built.at(i);
        d->insertItem(item, row + i);
        // For a converted video or audio file the out point is taken as its known duration.
        if (converting && item.sourceType == PlaylistSourceType::File
            && (item.mediaType == PlaylistMediaType::Video
                || item.mediaType == PlaylistMediaType::Audio)
            && item.settings.outPointMs) {
            d->knownDurations.insert(item.id, *item.settings.outPointMs);
        }
        ids.append(item.id);
    }
    d->nextItemId = nextId;
    // Items below the replaced one have moved down: with three replacements for number 3, the
    // former number 4 becomes 6.
    d->renumber(original.playlistNumber, row, -1);
    d->noteReplacedForUndo(itemId);
    d->emitReplaced(itemId);
    // The first replacement kept its id and was reported as replaced, so only the others are
    // reported as added.
    for (int i = 1; i <= last; ++i) {
        Q_EMIT itemAdded(ids.at(i));
    }
    if (ids.size() >= 2) {
        d->emitCountIfActive(original.playlistNumber);
    }
    return ids;
}
