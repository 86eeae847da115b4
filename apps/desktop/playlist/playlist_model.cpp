/*
 * Holds the playlists and their items and carries out edits to them. Items live in one table by
 * id, while a list of ids per playlist gives their order; item numbers, the reverse index of goto
 * targets and the running document cost are derived from these and kept in step by the Impl
 * helpers. An edit checks its limits first, then changes the tables, then sends its signals, so a
 * refused edit leaves the model as it was. Play order questions go to the play sequence, offline
 * marks to the availability scanner. An id or playlist number of 0 means none.
 */
#include "playlist/playlist_model.h"

#include <QFileInfo>
#include <QUuid>

#include <limits>

#include "playlist/playlist_media_paths.h"
#include "playlist/playlist_model_impl.h"

using namespace tavrin::playlist;

namespace {

constexpr int kMaxPlaylistNumber = std::numeric_limits<int>::max();
constexpr int kDefaultOfflineTimeoutMs = 10000;

// Windows paths are answered without asking the file system, where "//server/x" could match a
// local file. A folder does not count as media.
bool defaultMediaCheck(const QString& path) {
    if (tavrin::isForeignWindowsMediaPath(path)) {
        return false;
    }
    const QFileInfo info(path);
    return info.exists() && info.isFile();
}

}  // namespace

// --- Impl helpers ----------------------------------------------------------------------------

bool PlaylistModel::Impl::mediaFileAvailable(const PlaylistItemState& item) {
    // A live device has no file, so it always counts as available here.
    return item.sourceType == PlaylistSourceType::Uvc || defaultMediaCheck(item.filePath);
}

// Adds up the cost from nothing. Edits keep documentCost by adding and subtracting the same parts,
// so a new part has to be added here and in those edits alike.
DocumentCost PlaylistModel::Impl::costOf(const QHash<int, PlaylistState>& playlistTable,
                                         const QHash<quint64, PlaylistItemState>& itemTable) const {
    DocumentCost cost = tavrin::playlist::document::rootCost() + macrosCost;
    for (const PlaylistState& playlist : playlistTable) {
        cost += playlistCost(playlist);
    }
    for (const PlaylistItemState& item : itemTable) {
        cost += itemCost(item);
    }
    return cost;
}

// Tests whole candidate tables, which need not be installed in the model. The two counts come
// first, so oversized tables are refused without adding up their cost.
bool PlaylistModel::Impl::withinDocumentLimits(
    const QHash<int, PlaylistState>& playlistTable,
    const QHash<quint64, PlaylistItemState>& itemTable) const {
    return playlistTable.size() <= kMaxPlaylists && itemTable.size() <= kMaxItems
           && costOf(playlistTable, itemTable).withinLimits();
}

// For use after the tables were replaced as a whole. macrosCost must be up to date by then because
// costOf reads it.
void PlaylistModel::Impl::rebuildDerivedState() {
    gotoReferrers.clear();
    documentCost = costOf(playlists, items);
    for (const PlaylistItemState& item : std::as_const(items)) {
        if (item.settings.gotoTargetItemId != 0) {
            gotoReferrers[item.settings.gotoTargetItemId].insert(item.id);
        }
    }
}

bool PlaylistModel::Impl::idsAvailable(quint64 count) const {
    if (count == 0) {
        return true;
    }
    // Both ends of the id range can be used: with next id 98 and last id 100 the difference is 2,
    // enough for 3 ids but not 4. Testing nextItemId first keeps the unsigned subtraction from
    // wrapping.
    return nextItemId <= kLastItemId && kLastItemId - nextItemId >= count - 1;
}

bool PlaylistModel::Impl::roomForItems(qint64 count) const {
    return items.size() + count <= kMaxItems;
}

// Growth may be negative, as when a name gets shorter.
bool PlaylistModel::Impl::roomFor(const DocumentCost& growth) const {
    return (documentCost + growth).withinLimits();
}

// Charges only the difference between the old and the new text, in encoded bytes and in
// characters. It has to be worked out while `field` still holds the old text; on refusal neither
// the text nor the cost changes.
bool PlaylistModel::Impl::replaceText(QString& field, const QString& text) {
    using tavrin::playlist::document::encodedTextBytes;
    const DocumentCost growth{encodedTextBytes(text) - encodedTextBytes(field), 0,
                              text.size() - field.size()};
    if (!roomFor(growth)) {
        return false;
    }
    documentCost += growth;
    field = text;
    return true;
}

DocumentCost PlaylistModel::Impl::itemCost(const PlaylistItemState& item) {
    return tavrin::playlist::document::itemCost(item);
}

DocumentCost PlaylistModel::Impl::playlistCost(const PlaylistState& playlist) {
    return tavrin::playlist::document::playlistCost(playlist);
}

// Sets the item numbers of rows first to last to row + 1; a `last` of -1 means up to the end. Both
// ends are clamped, so a caller may pass the row of an item it has just taken off the end. The
// playlist must exist, since order[] would otherwise add an empty list for it.
void PlaylistModel::Impl::renumber(int playlistNumber, int first, int last) {
    const QList<quint64>& ids = order[playlistNumber];
    const int n = int(ids.size());
    if (n == 0) {
        return;
    }
    first = qBound(0, first, n - 1);
    if (last < 0 || last >= n) {
        last = n - 1;
    } else if (last < first) {
        last = first;
    }
    for (int row = first; row <= last; ++row) {
        auto it = items.find(ids.at(row));
        if (it != items.end()) {
            it->itemNumber = row + 1;
        }
    }
}

// The one way to change settings that may alter the goto target: it moves the item from the old
// target's set of referrers to the new one's and drops a set that becomes empty. The document cost
// is not touched here.
void PlaylistModel::Impl::storeSettings(PlaylistItemState& item,
                                        const PlaylistItemSettings& settings) {
    const quint64 oldTarget = item.settings.gotoTargetItemId;
    if (oldTarget != settings.gotoTargetItemId) {
        if (oldTarget != 0) {
            auto it = gotoReferrers.find(oldTarget);
            if (it != gotoReferrers.end()) {
                it->remove(item.id);
                if (it->isEmpty()) {
                    gotoReferrers.erase(it);
                }
            }
        }
        if (settings.gotoTargetItemId != 0) {
            gotoReferrers[settings.gotoTargetItemId].insert(item.id);
        }
    }
    item.settings = settings;
}

// Expects id, playlist number and item number to be filled in. The rows behind the new one keep
// their old numbers until the caller runs renumber, and no signal is sent.
void PlaylistModel::Impl::insertItem(const PlaylistItemState& item, int row) {
    if (item.settings.gotoTargetItemId != 0) {
        gotoReferrers[item.settings.gotoTargetItemId].insert(item.id);
    }
    documentCost += itemCost(item);
    order[item.playlistNumber].insert(row, item.id);
    items.insert(item.id, item);
}

// Drops the item and what is kept under its id. The caller still has to take the id out of `order`
// and deal with the items that have it as goto target.
void PlaylistModel::Impl::forgetItem(quint64 itemId) {
    auto it = items.find(itemId);
    if (it == items.end()) {
        return;
    }
    // The cost comes off while the item is still unchanged, so that the same amount goes out that
    // came in.
    documentCost -= itemCost(*it);
    PlaylistItemSettings cleared = it->settings;
    // Clearing the target takes the item out of the reverse index. An item that targets itself is
    // therefore not among its own referrers when the caller looks them up.
    cleared.gotoTargetItemId = 0;
    storeSettings(*it, cleared);
    items.erase(it);
    knownDurations.remove(itemId);
    conversions.remove(itemId);
    playCounts.remove(itemId);
    endedEarly.remove(itemId);
    settingsLocks.remove(itemId);
    availability->setOffline(itemId, false);
}

// Takes a known playlist number without checking it. The count signal follows because views of the
// active playlist now show a different list.
void PlaylistModel::Impl::setActive(int playlistNumber) {
    const int previous = activePlaylist;
    activePlaylist = playlistNumber;
    Q_EMIT q->activePlaylistChanged(previous, playlistNumber);
    Q_EMIT q->countChanged(int(order.value(playlistNumber).size()));
}

void PlaylistModel::Impl::emitCountIfActive(int playlistNumber) {
    if (playlistNumber == activePlaylist) {
        Q_EMIT q->countChanged(int(order.value(activePlaylist).size()));
    }
}

// --- Construction ----------------------------------------------------------------------------

PlaylistModel::PlaylistModel(QObject* parent)
    : PlaylistModel(parent, defaultMediaCheck, kDefaultOfflineTimeoutMs) {}

// Starts with one empty playlist, number 1; removeEmptyPlaylist refuses to take the last one, so
// there is always at least one. The cost set here is the base that later edits add to.
PlaylistModel::PlaylistModel(QObject* parent, MediaCheck mediaCheck, int offlineTimeoutMs)
    : QObject(parent), d(std::make_unique<Impl>(this)) {
    registerPlaylistMetaTypes();
    d->playSequence = std::make_unique<PlaylistPlaySequence>(this);
    d->availability =
        std::make_unique<PlaylistMediaAvailability>(this, std::move(mediaCheck), offlineTimeoutMs);
    PlaylistState first;
    first.number = 1;
    d->playlists.insert(1, first);
    d->tabOrder.append(1);
    d->order.insert(1, {});
    d->documentId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    d->documentCost = tavrin::playlist::document::rootCost() + Impl::playlistCost(first);
    // A file found again may be whole now.
    connect(this, &PlaylistModel::itemMediaAvailabilityChanged, this,
            [this](quint64 itemId, bool offline) {
                if (!offline)
                    setItemEndedEarly(itemId, false);
            });
}

PlaylistModel::~PlaylistModel() {
    // Both parts talk to the model while they are torn down; end them first.
    d->availability.reset();
    d->playSequence.reset();
}

// --- Playlists -------------------------------------------------------------------------------

QList<PlaylistState> PlaylistModel::playlists() const {
    // In tab order, which is independent of the playlist numbers.
    QList<PlaylistState> result;
    result.reserve(d->tabOrder.size());
    for (const int number : d->tabOrder) {
        result.append(d->playlists.value(number));
    }
    return result;
}

// Returns the new number, or 0 when a limit is reached. Numbers go on from the highest and do not
// fill gaps, and a number reserved for undo counts as taken: with tabs 1 and 3 and 5 reserved, the
// new playlist is 6.
int PlaylistModel::createPlaylist() {
    int highest = 0;
    for (const int number : d->tabOrder) {
        highest = qMax(highest, number);
    }
    highest = qMax(highest, d->undoReservedPlaylistNumber);
    // Tested before the addition, as highest + 1 would overflow at the largest int.
    if (highest >= kMaxPlaylistNumber || d->tabOrder.size() >= kMaxPlaylists) {
        return 0;
    }
    PlaylistState playlist;
    playlist.number = highest + 1;
    if (!d->roomFor(Impl::playlistCost(playlist))) {
        return 0;
    }
    d->documentCost += Impl::playlistCost(playlist);
    d->playlists.insert(playlist.number, playlist);
    d->tabOrder.append(playlist.number);
    d->order.insert(playlist.number, {});
    Q_EMIT playlistAdded(playlist.number);
    return playlist.number;
}

// Refuses the last playlist and any that still holds items.
bool PlaylistModel::removeEmptyPlaylist(int playlistNumber) {
    if (d->tabOrder.size() <= 1 || !d->playlists.contains(playlistNumber)
        || !d->order.value(playlistNumber).isEmpty()) {
        return false;
    }
    const int index = int(d->tabOrder.indexOf(playlistNumber));
    d->documentCost -= Impl::playlistCost(d->playlists.value(playlistNumber));
    d->tabOrder.removeAt(index);
    d->playlists.remove(playlistNumber);
    d->order.remove(playlistNumber);
    if (d->activePlaylist == playlistNumber) {
        // The tab that moved into the gap becomes active, or the new last one. Of tabs 1, 2, 3,
        // removing 2 activates 3, and removing 3 activates 2. The removed playlist is already gone
        // from the tables when the signals go out.
        d->setActive(d->tabOrder.at(qMin(index, int(d->tabOrder.size()) - 1)));
    }
    Q_EMIT playlistRemoved(playlistNumber);
    return true;
}

// `index` is the final position. Moving a tab to where it already stands succeeds without a
// signal.
bool PlaylistModel::movePlaylist(int playlistNumber, int index) {
    const int from = int(d->tabOrder.indexOf(playlistNumber));
    if (from < 0 || index < 0 || index >= d->tabOrder.size()) {
        return false;
    }
    if (from != index) {
        d->tabOrder.move(from, index);
        Q_EMIT playlistOrderChanged();
    }
    return true;
}

int PlaylistModel::activePlaylistNumber() const {
    return d->activePlaylist;
}

bool PlaylistModel::setActivePlaylistNumber(int playlistNumber) {
    if (!d->playlists.contains(playlistNumber)) {
        return false;
    }
    if (playlistNumber != d->activePlaylist) {
        d->setActive(playlistNumber);
    }
    return true;
}

QString PlaylistModel::playlistName(int playlistNumber) const {
    return d->playlists.value(playlistNumber).name;
}

// Fails for an unknown playlist, a name that is too long or one the document has no room for.
// Setting the present name again succeeds silently.
bool PlaylistModel::setPlaylistName(int playlistNumber, const QString& name) {
    auto it = d->playlists.find(playlistNumber);
    if (it == d->playlists.end() || name.size() > kMaxTextLength) {
        return false;
    }
    if (it->name != name) {
        if (!d->replaceText(it->name, name)) {
            return false;
        }
        Q_EMIT playlistNameChanged(playlistNumber, name);
    }
    return true;
}

PlaylistMode PlaylistModel::playlistMode(int playlistNumber) const {
    return d->playlists.value(playlistNumber).mode;
}

bool PlaylistModel::setPlaylistMode(int playlistNumber, PlaylistMode mode) {
    // Refuses values outside the enum, which a cast from a number could bring in.
    if (mode != PlaylistMode::Standard && mode != PlaylistMode::Bgm) {
        return false;
    }
    auto it = d->playlists.find(playlistNumber);
    if (it == d->playlists.end()) {
        return false;
    }
    if (it->mode != mode) {
        it->mode = mode;
        Q_EMIT playlistModeChanged(playlistNumber, mode);
    }
    return true;
}

bool PlaylistModel::manualCrossfadeEnabled(int playlistNumber) const {
    return d->playlists.value(playlistNumber).manualCrossfadeEnabled;
}

// Sends no signal and ignores an unknown number.
void PlaylistModel::setManualCrossfadeEnabled(int playlistNumber, bool enabled) {
    auto it = d->playlists.find(playlistNumber);
    if (it != d->playlists.end()) {
        it->manualCrossfadeEnabled = enabled;
    }
}

qint64 PlaylistModel::manualCrossfadeDurationMs() const {
    return d->manualCrossfadeDurationMs;
}

void PlaylistModel::setManualCrossfadeDurationMs(qint64 durationMs) {
    // Values out of range are moved to the nearest limit, not refused.
    d->manualCrossfadeDurationMs = qBound(kMinFadeDurationMs, durationMs, kMaxFadeDurationMs);
}

// --- Item queries ----------------------------------------------------------------------------

std::optional<PlaylistItemState> PlaylistModel::itemState(quint64 itemId) const {
    // Hands out a copy, which stays valid whatever happens to the model afterwards.
    auto it = d->items.constFind(itemId);
    if (it == d->items.constEnd()) {
        return std::nullopt;
    }
    return *it;
}

// Saves the copy that itemState makes, but the pointer leads into the item table: use it at once
// and do not keep it across any change of the model.
const PlaylistItemState* PlaylistModel::itemRecord(quint64 itemId) const {
    auto it = d->items.constFind(itemId);
    return it == d->items.constEnd() ? nullptr : &*it;
}

// Goes through the tabs in order and each playlist from the top. The visitor must not change the
// model, because the loop holds references into its tables.
void PlaylistModel::forEachItem(const std::function<void(const PlaylistItemState&)>& visit) const {
    for (const int number : std::as_const(d->tabOrder)) {
        for (const quint64 id : d->order.value(number)) {
            auto it = d->items.constFind(id);
            if (it != d->items.constEnd())
                visit(*it);
        }
    }
}

int PlaylistModel::indexOf(quint64 itemId) const {
    auto it = d->items.constFind(itemId);
    // The item number is kept equal to the row plus one by every operation.
    return it == d->items.constEnd() ? -1 : it->itemNumber - 1;
}

quint64 PlaylistModel::itemIdAt(int row) const {
    return itemIdAt(d->activePlaylist, row);
}

// 0 for an unknown playlist or a row out of range, so callers can probe past either end.
quint64 PlaylistModel::itemIdAt(int playlistNumber, int row) const {
    auto it = d->order.constFind(playlistNumber);
    if (it == d->order.constEnd() || row < 0 || row >= it->size()) {
        return 0;
    }
    return it->at(row);
}

int PlaylistModel::itemCount() const {
    return itemCount(d->activePlaylist);
}

int PlaylistModel::itemCount(int playlistNumber) const {
    auto it = d->order.constFind(playlistNumber);
    return it == d->order.constEnd() ? 0 : int(it->size());
}

std::optional<PlaylistItemConversionState> PlaylistModel::itemConversionState(
    quint64 itemId) const {
    auto it = d->conversions.constFind(itemId);
    if (it == d->conversions.constEnd()) {
        return std::nullopt;
    }
    return *it;
}

bool PlaylistModel::itemConversionInProgress(quint64 itemId) const {
    return d->conversions.contains(itemId);
}

// --- Moving, copying, removing ---------------------------------------------------------------

bool PlaylistModel::moveItem(quint64 itemId, int delta) {
    // One step up or down only; a step past either end is refused by moveItemTo.
    if (delta != 1 && delta != -1) {
        return false;
    }
    const int row = indexOf(itemId);
    if (row < 0) {
        return false;
    }
    return moveItemTo(itemId, row + delta);
}

// `row` is where the item ends up. Unlike a tab move, a move to the present row returns false.
bool PlaylistModel::moveItemTo(quint64 itemId, int row) {
    auto it = d->items.constFind(itemId);
    if (it == d->items.constEnd()) {
        return false;
    }
    const int playlistNumber = it->playlistNumber;
    const int from = it->itemNumber - 1;
    QList<quint64>& ids = d->order[playlistNumber];
    if (row < 0 || row >= ids.size() || row == from) {
        return false;
    }
    ids.move(from, row);
    // Only the rows between the two positions shift: a move from 1 to 4 renumbers rows 1 to 4.
    d->renumber(playlistNumber, qMin(from, row), qMax(from, row));
    Q_EMIT itemMoved(itemId, from, row);
    return true;
}

// `row` is an insertion point from 0 to the item count, so the count itself appends.
bool PlaylistModel::moveItemToPlaylist(quint64 itemId, int playlistNumber, int row) {
    auto it = d->items.find(itemId);
    if (it == d->items.end() || !d->playlists.contains(playlistNumber) || row < 0
        || row > itemCount(playlistNumber)) {
        return false;
    }
    const int sourceNumber = it->playlistNumber;
    const int from = it->itemNumber - 1;
    if (sourceNumber == playlistNumber) {
        // The row counts positions before the item is taken out.
        return moveItemTo(itemId, from < row ? row - 1 : row);
    }
    d->order[sourceNumber].removeAt(from);
    d->order[playlistNumber].insert(row, itemId);
    it->playlistNumber = playlistNumber;
    // The source closes its gap from `from` on, the target makes room from `row` on; the second
    // call also gives the moved item its new number.
    d->renumber(sourceNumber, from, -1);
    d->renumber(playlistNumber, row, -1);
    Q_EMIT itemMovedToPlaylist(itemId, sourceNumber, from, playlistNumber, row);
    if (d->activePlaylist == sourceNumber || d->activePlaylist == playlistNumber) {
        Q_EMIT countChanged(itemCount());
    }
    return true;
}

// Returns the new id, or 0 if refused. An item being converted cannot be copied. Every limit is
// checked before an id is used up.
quint64 PlaylistModel::copyItemToPlaylist(quint64 itemId, int playlistNumber, int row) {
    auto it = d->items.constFind(itemId);
    if (it == d->items.constEnd() || d->isConverting(itemId)
        || !d->playlists.contains(playlistNumber) || row < 0 || row > itemCount(playlistNumber)
        || !d->idsAvailable(1) || !d->roomForItems(1) || !d->roomFor(Impl::itemCost(*it))) {
        return 0;
    }
    // A real copy is needed: inserting into the table below can invalidate `it`.
    PlaylistItemState copy = *it;
    // Ids only go up here and forgetItem gives none back, so a removed item's id does not turn up
    // again on a copy.
    copy.id = d->nextItemId++;
    copy.itemNumber = row + 1;
    copy.playlistNumber = playlistNumber;
    d->insertItem(copy, row);
    // Duration, offline mark and ended-early mark describe the file and hold for the copy as well;
    // play count and settings lock stay with the original. All are in place before itemAdded goes
    // out.
    if (auto duration = d->knownDurations.constFind(itemId);
        duration != d->knownDurations.constEnd()) {
        d->knownDurations.insert(copy.id, *duration);
    }
    if (d->availability->isOffline(itemId)) {
        d->availability->setOffline(copy.id, true);
    }
    if (d->endedEarly.contains(itemId))
        d->endedEarly.insert(copy.id);
    d->renumber(playlistNumber, row, -1);
    Q_EMIT itemAdded(copy.id);
    Q_EMIT itemCopiedToPlaylist(itemId, copy.id, playlistNumber, row);
    d->emitCountIfActive(playlistNumber);
    return copy.id;
}

// Refuses the on-air item and the current BGM item. Playlist number and row are read first because
// forgetItem erases the record they come from.
bool PlaylistModel::removeItem(quint64 itemId) {
    auto it = d->items.constFind(itemId);
    if (it == d->items.constEnd() || itemId == d->onAirItemId || itemId == d->bgmItemId) {
        return false;
    }
    const int playlistNumber = it->playlistNumber;
    const int row = it->itemNumber - 1;
    d->order[playlistNumber].removeAt(row);
    d->forgetItem(itemId);
    d->renumber(playlistNumber, row, -1);

    // Items that jumped to the removed one lose their target, so that no goto points at an id that
    // is gone. take also drops the reverse entry.
    const QSet<quint64> referrers = d->gotoReferrers.take(itemId);
    for (const quint64 referrer : referrers) {
        auto ref = d->items.find(referrer);
        if (ref == d->items.end()) {
            continue;
        }
        ref->settings.gotoTargetItemId = 0;
        // Copied before the signals, since a receiver may change the table that `ref` points into.
        const PlaylistItemSettings settings = ref->settings;
        Q_EMIT itemChanged(referrer);
        Q_EMIT itemSettingsChanged(referrer, settings);
    }

    if (d->cueItemId == itemId) {
        clearCueItem();
    }
    if (d->dskItemId == itemId) {
        clearDskItem();
    }
    if (d->editItemId == itemId) {
        clearEditItem();
    }
    // Carries the row the item had; the list is already closed up and renumbered.
    Q_EMIT itemRemoved(itemId, row);
    d->emitCountIfActive(playlistNumber);
    return true;
}

// Works through the ids until one is refused and keeps what was removed up to then. For a, b, the
// on-air item and c, it removes a and b, leaves c and returns false.
bool PlaylistModel::removeItems(const QList<quint64>& itemIds) {
    if (itemIds.size() <= 1) {
        return itemIds.isEmpty() || removeItem(itemIds.first());
    }
    // The items the single removals would take: every id up to the first one refused, which an
    // id given twice is the second time.
    QList<quint64> taken;
    QSet<quint64> takenIds;
    for (const quint64 itemId : itemIds) {
        if (!d->items.contains(itemId) || takenIds.contains(itemId) || itemId == d->onAirItemId
            || itemId == d->bgmItemId) {
            break;
        }
        taken.append(itemId);
        takenIds.insert(itemId);
    }
    if (taken.isEmpty()) {
        return false;
    }

    // The whole change is made first, each item as removeItem makes it; the signals follow in
    // the order the single removals send them, each removal with the row it would have had.
    struct Reported {
        enum Kind { Changed, Cue, Dsk, Edit, Removed } kind;
        quint64 itemId;
        int row = 0;
        PlaylistItemSettings settings;
    };
    QList<Reported> reports;
    reports.reserve(taken.size());
    // Marks the rows taken out so far, by playlist. The id lists stay untouched during the loop,
    // so item numbers still give the original rows.
    QHash<int, MarkedRows> removedRows;
    bool activeTouched = false;
    for (const quint64 itemId : std::as_const(taken)) {
        const PlaylistItemState& item = d->items[itemId];
        const int playlistNumber = item.playlistNumber;
        const int originalRow = item.itemNumber - 1;
        auto marked = removedRows.find(playlistNumber);
        if (marked == removedRows.end()) {
            marked = removedRows.insert(playlistNumber,
                                        MarkedRows(int(d->order.value(playlistNumber).size())));
        }
        // Original row minus the rows already taken out in front of it. Removing rows 1, 4 and 2
        // in that order reports 1, 3 and 1, just as single removals would.
        const int row = originalRow - marked->before(originalRow);
        marked->mark(originalRow);
        activeTouched = activeTouched || playlistNumber == d->activePlaylist;
        // `item` refers to the record erased here and must not be used after this call.
        d->forgetItem(itemId);

        const QSet<quint64> referrers = d->gotoReferrers.take(itemId);
        for (const quint64 referrer : referrers) {
            auto ref = d->items.find(referrer);
            if (ref == d->items.end()) {
                continue;
            }
            ref->settings.gotoTargetItemId = 0;
            // The settings are stored with the report, as the referrer may itself be removed later
            // in this loop.
            reports.append({Reported::Changed, referrer, 0, ref->settings});
        }
        if (d->cueItemId == itemId) {
            // The fields are cleared directly and the signal is only noted, so none goes out while
            // the lists are half changed.
            d->cueItemId = 0;
            d->cueState = PlaylistCueState::None;
            d->cueDetail.clear();
            reports.append({Reported::Cue, itemId, 0, {}});
        }
        if (d->dskItemId == itemId) {
            d->dskItemId = 0;
            reports.append({Reported::Dsk, itemId, 0, {}});
        }
        if (d->editItemId == itemId) {
            d->editItemId = 0;
            reports.append({Reported::Edit, itemId, 0, {}});
        }
        reports.append({Reported::Removed, itemId, row, {}});
    }
    for (auto it = removedRows.cbegin(); it != removedRows.cend(); ++it) {
        QList<quint64>& ids = d->order[it.key()];
        // One pass per playlist, however many of its items go; removing them singly would shift
        // and renumber the rest each time.
        ids.removeIf([&takenIds](quint64 id) { return takenIds.contains(id); });
        d->renumber(it.key(), 0, -1);
    }

    // Lives until the function returns, so it covers the count signal too. Receivers already see
    // the final lists at the first signal, while the reported rows describe the steps on the way
    // there.
    const BulkChangeScope scope(this);
    for (const Reported& report : std::as_const(reports)) {
        switch (report.kind) {
            case Reported::Changed:
                Q_EMIT itemChanged(report.itemId);
                Q_EMIT itemSettingsChanged(report.itemId, report.settings);
                break;
            case Reported::Cue:
                Q_EMIT cueStateChanged(report.itemId, 0);
                break;
            case Reported::Dsk:
                Q_EMIT dskStateChanged(report.itemId, 0);
                break;
            case Reported::Edit:
                Q_EMIT editStateChanged(report.itemId, 0);
                break;
            case Reported::Removed:
                Q_EMIT itemRemoved(report.itemId, report.row);
                break;
        }
    }
    if (activeTouched) {
        // Sent once for the whole batch and only if the active playlist lost an item.
        Q_EMIT countChanged(itemCount());
    }
    return taken.size() == itemIds.size();
}

// --- Document identity -----------------------------------------------------------------------

QString PlaylistModel::documentId() const {
    return d->documentId;
}

QList<MacroDefinition> PlaylistModel::macros() const {
    return d->macros;
}

// --- Play sequence ---------------------------------------------------------------------------

quint64 PlaylistModel::nextItemIdForPlayout(quint64 itemId, quint64 excludedItemId) const {
    return d->playSequence->nextItemId(itemId, excludedItemId);
}

quint64 PlaylistModel::automaticEndTargetItemIdForPlayout(quint64 itemId,
                                                          quint64 excludedItemId) const {
    return d->playSequence->automaticEndTargetItemId(itemId, excludedItemId);
}

quint64 PlaylistModel::endTargetItemIdForPlayout(quint64 itemId, PlaylistEndMode mode,
                                                 quint64 excludedItemId) const {
    return d->playSequence->endTargetItemId(itemId, mode, excludedItemId);
}

PlaylistMapAnalysis PlaylistModel::analyzePlaySequence(
    quint64 startItemId, const std::optional<PlaylistMapPlaybackProgress>& progress,
    bool firstRowOnly) const {
    return d->playSequence->analyze(startItemId, progress, firstRowOnly);
}

PlaylistMapRemaining PlaylistModel::totalRemainingForPlayout(
    quint64 onAirItemId, const PlaylistMapPlaybackProgress& progress) const {
    return d->playSequence->totalRemaining(onAirItemId, progress);
}

// --- Media availability ----------------------------------------------------------------------

bool PlaylistModel::itemMediaOffline(quint64 itemId) const {
    // The last known mark, without touching the disk; an item not yet scanned counts as online.
    return d->availability->isOffline(itemId);
}

void PlaylistModel::refreshMediaAvailability() {
    // Returns before the files are checked; changed marks arrive later through
    // itemMediaAvailabilityChanged.
    d->availability->refresh();
}

// Final: refresh does nothing after this call, so the offline marks are no longer brought up to
// date.
void PlaylistModel::requestShutdown() {
    d->availability->requestShutdown();
}

bool PlaylistModel::shutdownComplete() const {
    return d->availability->shutdownComplete();
}
