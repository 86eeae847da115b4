// Bulk playback operations of PlaylistModel and the one-level undo of the last bulk operation.

#include <QHash>
#include <QRandomGenerator>

#include "playlist/playlist_model.h"
#include "playlist/playlist_model_impl.h"

#include <algorithm>

namespace {

// Element by element: Qt's list comparison hands memcmp a null pointer for an empty list that
// never held anything.
bool sameIds(const QList<quint64>& a, const QList<quint64>& b) {
    // With both ends given, std::equal also compares the lengths, so a list never equals a longer
    // one that begins with it.
    return std::equal(a.cbegin(), a.cend(), b.cbegin(), b.cend());
}

// Returns false so that callers can report and leave in one statement; a null `error` drops the
// message.
bool fail(QString* error, const QString& message) {
    if (error) {
        *error = message;
    }
    return false;
}

// Fisher-Yates from the end; a result equal to the start is rotated so that a shuffle always
// changes the order.
QList<quint64> shuffled(const QList<quint64>& ids, QRandomGenerator& generator) {
    QList<quint64> result = ids;
    const qsizetype n = result.size();
    // An empty list equals its copy and would otherwise reach takeFirst() below, which needs an
    // element.
    if (n < 2) {
        return result;
    }
    for (qsizetype j = n - 1; j >= 1; --j) {
        const quint64 r = generator.generate();
        // Maps the 32-bit number onto 0 to j by multiplying and keeping the high half. With j = 3
        // and r = 2147483648 the product is 2^33, which gives i = 2. As r is below 2^32, i cannot
        // exceed j.
        const auto i = qsizetype((r * quint64(j + 1)) >> 32);
        result.swapItemsAt(j, i);
    }
    // [1, 2, 3] left unchanged by the draw becomes [2, 3, 1].
    if (result == ids) {
        result.append(result.takeFirst());
    }
    return result;
}

// The rows hold for the moment of this one move, after the earlier moves of the list have been
// made, so a list of moves has to be replayed in order.
struct ItemMove {
    quint64 itemId = 0;
    int fromRow = 0;
    int toRow = 0;
};

// The moves that bring `view` into the order of `target` by taking the item for row 0, 1, ...
// from where it stands at that step. At step k the rows above k hold the items already placed
// and the others keep their order, so the item's row is k plus the unplaced items above it.
void appendMoves(const QList<quint64>& view, const QList<quint64>& target, QList<ItemMove>* moves) {
    // Example: view [A, B, C, D], target [C, A, D, B]. C moves from 2 to 0. A has row 0 and
    // nothing placed above it, so it is at 1 + 0 - 0 = 1 and stays. D has two placed rows above
    // it: 2 + 3 - 2 = 3, so it moves from 3 to 2. B then stands at 3 + 1 - 1 = 3 already.
    QHash<quint64, int> rows;
    rows.reserve(view.size());
    for (int row = 0; row < view.size(); ++row) {
        rows.insert(view.at(row), row);
    }
    // An id standing twice in the view leaves fewer keys than rows and so leads to the step by
    // step way.
    bool sameItems = rows.size() == view.size() && target.size() == view.size();
    for (int k = 0; sameItems && k < target.size(); ++k) {
        sameItems = rows.contains(target.at(k));
    }
    if (!sameItems) {
        // Not one order of the same items: found step by step.
        QList<quint64> moving = view;
        for (int k = 0; k < target.size(); ++k) {
            // An id of the target that the view lacks gives -1 and produces no move.
            const int e = int(moving.indexOf(target.at(k)));
            if (e >= 0 && e != k) {
                moving.move(e, k);
                moves->append({target.at(k), e, k});
            }
        }
        return;
    }
    MarkedRows placed(int(view.size()));
    for (int k = 0; k < target.size(); ++k) {
        const int row = rows.value(target.at(k));
        const int from = k + row - placed.before(row);
        placed.mark(row);
        if (from != k) {
            moves->append({target.at(k), from, k});
        }
    }
}

}  // namespace

// The record and the playlist number reserved for it go together, otherwise the number would stay
// reserved with nothing left to undo. No signal is sent from here.
void PlaylistModel::Impl::dropBulkUndo() {
    bulkUndo.reset();
    undoReservedPlaylistNumber = 0;
}

// Marks an item whose content was replaced after the bulk operation, so that undoBulkOperation
// does not put old settings or an old position on the new content. An id is noted only if the
// record changes its settings or the order of a playlist that held it.
void PlaylistModel::Impl::noteReplacedForUndo(quint64 itemId) {
    if (!bulkUndo) {
        return;
    }
    bool named = false;
    for (const BulkSettingsChange& change : std::as_const(bulkUndo->settingsChanges)) {
        named = named || change.itemId == itemId;
    }
    for (const BulkPlaylistChange& change : std::as_const(bulkUndo->playlistChanges)) {
        named =
            named
            || (!sameIds(change.idsBefore, change.idsAfter) && change.idsBefore.contains(itemId));
    }
    if (named) {
        bulkUndo->replacedItemIds.insert(itemId);
    }
}

// Checks every row first, so one locked or converting item refuses the operation before anything
// has changed. Then mode, item settings and order are changed in that step order. No undo record
// is made here; rememberBulkOperation does that from a snapshot taken beforehand.
bool PlaylistModel::applyBulkPlaybackOperation(int playlistNumber,
                                               PlaylistBulkPlaybackOperation operation) {
    using Op = PlaylistBulkPlaybackOperation;
    const auto opNumber = qint32(operation);
    auto playlist = d->playlists.find(playlistNumber);
    // The range check relies on StandardMode having the highest value of the enum.
    if (playlist == d->playlists.end() || opNumber < 0 || opNumber > qint32(Op::StandardMode)) {
        return false;
    }
    const QList<quint64> rows = d->order.value(playlistNumber);
    for (const quint64 id : rows) {
        if (!d->items.contains(id) || d->settingsLocks.contains(id) || d->isConverting(id)) {
            return false;
        }
    }
    if (operation == Op::StandardMode || operation == Op::BgmMode) {
        const PlaylistMode mode =
            operation == Op::StandardMode ? PlaylistMode::Standard : PlaylistMode::Bgm;
        if (playlist->mode != mode) {
            playlist->mode = mode;
            Q_EMIT playlistModeChanged(playlistNumber, mode);
        }
        // Standard mode changes only the mode of the playlist. BGM mode goes on to the loop below,
        // which sets its items to Play and Next.
        if (operation == Op::StandardMode) {
            return true;
        }
    }
    if (rows.isEmpty()) {
        return true;
    }
    QRandomGenerator& generator =
        d->shuffleGenerator ? *d->shuffleGenerator : *QRandomGenerator::global();
    const QList<quint64> ids = operation == Op::Shuffle ? shuffled(rows, generator) : rows;
    const qsizetype n = ids.size();
    // Lives until the method returns, so the settings signals and the move signals both fall
    // within it.
    const BulkChangeScope scope(this);
    for (qsizetype k = 0; k < n; ++k) {
        const quint64 id = ids.at(k);
        PlaylistItemState& item = d->items[id];
        PlaylistItemSettings settings = item.settings;
        settings.startMode = PlaylistStartMode::Play;
        // Play once with three items gives Next, Next, Pause. The other operations that get here
        // set Next on the last item too.
        settings.endMode = operation == Op::PlayOnce && k == n - 1 ? PlaylistEndMode::Pause
                                                                   : PlaylistEndMode::Next;
        // Items that already have these settings are neither stored nor reported.
        if (!(settings == item.settings)) {
            d->storeSettings(item, settings);
            Q_EMIT itemChanged(id);
            Q_EMIT itemSettingsChanged(id, settings);
        }
    }
    // Holds for every operation but a shuffle of at least two items, since only that one changes
    // the order.
    if (sameIds(ids, rows)) {
        return true;
    }
    // The new order at once, the moves reported as the single moves would report them.
    QList<ItemMove> moves;
    appendMoves(rows, ids, &moves);
    // The final order is in place before the first itemMoved, so a slot that reads the model sees
    // the end state and not the step being reported.
    d->order[playlistNumber] = ids;
    d->renumber(playlistNumber, 0, -1);
    for (const ItemMove& move : std::as_const(moves)) {
        Q_EMIT itemMoved(move.itemId, move.fromRow, move.toRow);
    }
    return true;
}

// Only the pointer is kept, so the generator must outlive its use here. Null goes back to the
// global generator.
void PlaylistModel::setShuffleGenerator(QRandomGenerator* generator) {
    d->shuffleGenerator = generator;
}

// Called after the operation with a snapshot from before it; the record is the difference between
// that and the present model. It takes the place of an earlier record, which makes the undo one
// level deep.
void PlaylistModel::rememberBulkOperation(const PlaylistModelSnapshot& before, int playlistNumber) {
    // The row order is taken from the order of the snapshot's items, so those of one playlist have
    // to be listed in row order.
    QHash<int, QList<quint64>> snapshotRows;
    for (const PlaylistItemState& item : before.items) {
        snapshotRows[item.playlistNumber].append(item.id);
    }
    BulkUndo record;
    record.settingsChanges.reserve(before.items.size());
    QSet<quint64> removed;
    // Removed items are collected in a pass of their own, because an item may point at a removed
    // one that comes later in the snapshot.
    for (const PlaylistItemState& item : before.items) {
        if (item.playlistNumber == playlistNumber && !d->items.contains(item.id)) {
            record.removedItems.append(item);
            removed.insert(item.id);
        }
    }
    for (const PlaylistItemState& item : before.items) {
        auto current = d->items.constFind(item.id);
        if (current == d->items.constEnd()) {
            continue;
        }
        // Starts from the present settings and takes over just the fields a bulk operation
        // changes, so other differences from the snapshot do not enter the record.
        PlaylistItemSettings previous = current->settings;
        if (item.playlistNumber == playlistNumber) {
            previous.startMode = item.settings.startMode;
            previous.endMode = item.settings.endMode;
        }
        // A target that was cleared because its item was removed is recorded for items of every
        // playlist. If item 7 pointed at the removed item 9, the record holds 9 before and 0
        // after.
        if (removed.contains(item.settings.gotoTargetItemId)
            && current->settings.gotoTargetItemId == 0) {
            previous.gotoTargetItemId = item.settings.gotoTargetItemId;
        }
        if (!(previous == current->settings)) {
            record.settingsChanges.append({item.id, previous, current->settings});
        }
    }
    for (int index = 0; index < before.playlists.size(); ++index) {
        const PlaylistState& playlist = before.playlists.at(index);
        if (playlist.number != playlistNumber) {
            continue;
        }
        BulkPlaylistChange change;
        change.playlistNumber = playlistNumber;
        change.modeBefore = playlist.mode;
        auto current = d->playlists.constFind(playlistNumber);
        // For a deleted playlist idsAfter stays empty and the mode counts as unchanged; the
        // playlist itself and its tab position are kept in the record.
        if (current == d->playlists.constEnd()) {
            record.deletedPlaylist = playlist;
            record.deletedPlaylistIndex = index;
            change.modeAfter = playlist.mode;
        } else {
            change.modeAfter = current->mode;
            change.idsAfter = d->order.value(playlistNumber);
        }
        change.idsBefore = snapshotRows.value(playlistNumber);
        if (!sameIds(change.idsBefore, change.idsAfter) || change.modeBefore != change.modeAfter) {
            record.playlistChanges.append(change);
        }
        break;
    }
    // An operation that changed nothing leaves the earlier record in place, so that one can still
    // be undone.
    if (record.settingsChanges.isEmpty() && record.playlistChanges.isEmpty()
        && record.removedItems.isEmpty() && !record.deletedPlaylist) {
        return;
    }
    // Room was made for every item at once; a record of a few changes keeps only those.
    if (record.settingsChanges.size() < record.settingsChanges.capacity() / 2) {
        record.settingsChanges.squeeze();
    }
    // Read before the record is moved away in the next statement.
    d->undoReservedPlaylistNumber = record.deletedPlaylist ? record.deletedPlaylist->number : 0;
    d->bulkUndo = std::move(record);
    Q_EMIT bulkUndoAvailableChanged(true);
}

bool PlaylistModel::hasBulkUndo() const {
    return d->bulkUndo.has_value();
}

// Works on copies of the model's containers and swaps them in only after all checks, so a failure
// leaves the model and the undo record as they were. Whatever was changed after the operation is
// left alone, and `keptLaterChanges` then reports true.
bool PlaylistModel::undoBulkOperation(QString* error, bool* keptLaterChanges) {
    if (keptLaterChanges) {
        *keptLaterChanges = false;
    }
    if (!d->bulkUndo) {
        return fail(error, QStringLiteral("There is no playlist bulk operation to undo."));
    }
    if (d->onAirItemId != 0 || d->dskItemId != 0 || d->bgmItemId != 0
        || !d->conversions.isEmpty()) {
        return fail(error,
                    QStringLiteral("Stop playout and wait for document imports before undoing."));
    }
    // A reference into the model's record, valid only until dropBulkUndo() below.
    const BulkUndo& record = *d->bulkUndo;
    QHash<quint64, PlaylistItemState> items = d->items;
    QHash<int, QList<quint64>> order = d->order;
    QHash<int, PlaylistState> playlists = d->playlists;
    QList<int> tabOrder = d->tabOrder;
    bool kept = false;

    bool playlistBack = false;
    if (record.deletedPlaylist) {
        const int number = record.deletedPlaylist->number;
        if (playlists.contains(number)) {
            return fail(error, QStringLiteral("The deleted playlist number is already in use."));
        }
        playlists.insert(number, *record.deletedPlaylist);
        order.insert(number, {});
        // The tab returns to its old position, or to the end if there are fewer tabs now: index 4
        // with two tabs left becomes 2.
        tabOrder.insert(qMin(record.deletedPlaylistIndex, int(tabOrder.size())), number);
        playlistBack = true;
    }

    QList<quint64> restored;
    for (const PlaylistItemState& item : record.removedItems) {
        if (items.contains(item.id) || !playlists.contains(item.playlistNumber)) {
            kept = true;
            continue;
        }
        items.insert(item.id, item);
        restored.append(item.id);
    }
    // Runs after all removed items are back, so items that point at each other keep their targets.
    // Only a target that is still absent is cleared.
    for (const quint64 id : std::as_const(restored)) {
        PlaylistItemState& item = items[id];
        if (item.settings.gotoTargetItemId != 0
            && !items.contains(item.settings.gotoTargetItemId)) {
            item.settings.gotoTargetItemId = 0;
            kept = true;
        }
    }

    // Puts back a field only while it still holds what the operation made of it.
    auto restoreField = [&kept](auto& current, const auto& before, const auto& after) {
        // A field the operation did not change is left alone and does not count as a later change.
        if (before == after) {
            return;
        }
        if (current == after) {
            current = before;
        } else {
            kept = true;
        }
    };
    QList<quint64> changedSettings;
    for (const BulkSettingsChange& change : record.settingsChanges) {
        auto it = items.find(change.itemId);
        // Locked items and those whose content was replaced since keep their present settings.
        if (it == items.end() || d->settingsLocks.contains(change.itemId)
            || record.replacedItemIds.contains(change.itemId)) {
            kept = true;
            continue;
        }
        PlaylistItemSettings& s = it->settings;
        const PlaylistItemSettings start = s;
        restoreField(s.startMode, change.before.startMode, change.after.startMode);
        restoreField(s.endMode, change.before.endMode, change.after.endMode);
        const quint64 targetBefore = change.before.gotoTargetItemId;
        // The former target no longer exists, so the present one stays. This counts as kept only
        // if the operation had changed the target.
        if (targetBefore != 0 && !items.contains(targetBefore)) {
            kept = kept || targetBefore != change.after.gotoTargetItemId;
        } else {
            restoreField(s.gotoTargetItemId, targetBefore, change.after.gotoTargetItemId);
        }
        if (!(s == start)) {
            changedSettings.append(change.itemId);
        }
    }

    QList<int> changedModes;
    for (const BulkPlaylistChange& change : record.playlistChanges) {
        auto playlist = playlists.find(change.playlistNumber);
        if (playlist == playlists.end()) {
            kept = true;
            continue;
        }
        bool locked = false;
        // One locked item is enough to keep the mode and a changed order of its whole playlist.
        for (const quint64 id : d->order.value(change.playlistNumber)) {
            locked = locked || d->settingsLocks.contains(id);
        }
        if (change.modeBefore != change.modeAfter) {
            if (!locked && playlist->mode == change.modeAfter) {
                playlist->mode = change.modeBefore;
                changedModes.append(change.playlistNumber);
            } else {
                kept = true;
            }
        }
        if (sameIds(change.idsBefore, change.idsAfter)) {
            continue;
        }
        QList<quint64>& rows = order[change.playlistNumber];
        // Items added since the operation keep their rows; the former ones are put back into the
        // rows they occupy between them. With [1, 2, 3] before, [3, 1, 2] after and [3, 9, 1, 2]
        // now, the result is [1, 9, 2, 3].
        if (!change.idsAfter.isEmpty()) {
            const QSet<quint64> before(change.idsBefore.cbegin(), change.idsBefore.cend());
            QList<quint64> found;
            bool replaced = false;
            for (const quint64 id : std::as_const(rows)) {
                if (before.contains(id)) {
                    found.append(id);
                    replaced = replaced || record.replacedItemIds.contains(id);
                }
            }
            // If the former items no longer stand in the order the operation gave them, the user's
            // later order wins.
            if (locked || replaced || found != change.idsAfter) {
                kept = true;
                continue;
            }
            qsizetype next = 0;
            for (quint64& id : rows) {
                if (before.contains(id)) {
                    id = change.idsBefore.at(next++);
                }
            }
        } else {
            // The operation left the playlist empty, so the restored items go on top, above any
            // added since.
            QList<quint64> back;
            for (const quint64 id : std::as_const(restored)) {
                if (items.value(id).playlistNumber == change.playlistNumber) {
                    back.append(id);
                }
            }
            rows = back + rows;
        }
    }

    // The planned result is put together as a full snapshot for canRestoreSnapshot. The loop also
    // writes the new item numbers into `items`, as `item` is a reference.
    PlaylistModelSnapshot check;
    check.activePlaylistNumber = d->activePlaylist;
    for (const int number : std::as_const(tabOrder)) {
        check.playlists.append(playlists.value(number));
        const QList<quint64>& rows = order[number];
        for (int row = 0; row < rows.size(); ++row) {
            PlaylistItemState& item = items[rows.at(row)];
            item.itemNumber = row + 1;
            check.items.append(item);
        }
    }
    // Items and playlists added since the operation may leave no room for what it removed.
    if (!d->withinDocumentLimits(playlists, items)) {
        return fail(error,
                    QStringLiteral("Undoing would exceed the limits of the playlist document."));
    }
    if (!canRestoreSnapshot(check, error)) {
        return false;
    }

    // A known duration stays only if the item exists before and after the undo with the same file
    // path. This needs the old d->items and so comes before the swap.
    for (auto it = d->knownDurations.begin(); it != d->knownDurations.end();) {
        auto now = items.constFind(it.key());
        auto was = d->items.constFind(it.key());
        const bool keep =
            now != items.constEnd() && was != d->items.constEnd() && now->filePath == was->filePath;
        it = keep ? std::next(it) : d->knownDurations.erase(it);
    }

    // The moves that turn the rows before the undo, with restored items first, into the rows
    // after it.
    QList<ItemMove> moves;
    for (const BulkPlaylistChange& change : record.playlistChanges) {
        QList<quint64> view;
        for (const quint64 id : std::as_const(restored)) {
            if (items.value(id).playlistNumber == change.playlistNumber) {
                view.append(id);
            }
        }
        // d->order still holds the old rows here, while `order` already holds the new ones.
        view += d->order.value(change.playlistNumber);
        const QList<quint64> target = order.value(change.playlistNumber);
        appendMoves(view, target, &moves);
    }

    // Copied out because the signals below need the number after the record is gone.
    const int reservedNumber = record.deletedPlaylist ? record.deletedPlaylist->number : 0;
    // All four containers and the state derived from them are replaced before the first signal, so
    // no slot sees a half-finished undo.
    d->items = std::move(items);
    d->order = std::move(order);
    d->playlists = std::move(playlists);
    d->tabOrder = std::move(tabOrder);
    d->rebuildDerivedState();
    d->dropBulkUndo();
    // Restored items count as offline at first; the refresh at the end is asked for only when
    // there are such items.
    for (const quint64 id : std::as_const(restored)) {
        d->availability->setOffline(id, true);
    }

    {
        const BulkChangeScope scope(this);
        // The playlist is announced before its items and the items before their moves, so each
        // signal refers to something already reported.
        if (playlistBack) {
            Q_EMIT playlistAdded(reservedNumber);
        }
        for (const quint64 id : std::as_const(restored)) {
            Q_EMIT itemAdded(id);
        }
        for (const ItemMove& move : std::as_const(moves)) {
            Q_EMIT itemMoved(move.itemId, move.fromRow, move.toRow);
        }
        for (const quint64 id : std::as_const(changedSettings)) {
            const PlaylistItemSettings settings = d->items.value(id).settings;
            Q_EMIT itemChanged(id);
            Q_EMIT itemSettingsChanged(id, settings);
        }
        for (const int number : std::as_const(changedModes)) {
            Q_EMIT playlistModeChanged(number, d->playlists.value(number).mode);
        }
        if (!restored.isEmpty()) {
            Q_EMIT countChanged(itemCount());
        }
    }
    // Sent after the bulk scope has ended and the record is gone, so hasBulkUndo() already returns
    // false in a slot.
    Q_EMIT bulkUndoAvailableChanged(false);
    if (!restored.isEmpty()) {
        d->availability->refresh();
    }
    if (keptLaterChanges) {
        *keptLaterChanges = kept;
    }
    // Clears any text the caller's string still held, so after success it is empty.
    if (error) {
        error->clear();
    }
    return true;
}
