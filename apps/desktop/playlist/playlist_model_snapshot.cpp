// The whole-document operations of PlaylistModel: snapshot, its checks, restore and the macros
// that travel with the document.

#include <QHash>
#include <QJsonValue>
#include <QUuid>

#include <algorithm>

#include "macros/macro_document_io.h"
#include "playlist/playlist_media_paths.h"
#include "playlist/playlist_model.h"
#include "playlist/playlist_model_impl.h"

using namespace tavrin::playlist;

namespace {

// Copies the model into a snapshot, checks whether a snapshot can be taken back, restores it, and
// replaces the macros. Restoring and setting macros both run their checks first and write to the
// model only when all have passed, so a refusal leaves it as it was. Restoring builds its tables
// in local variables, moves them in and emits the signals last. New item ids must lie above those
// already named by items and macro steps; the value here is refused as an id because adding 1 to
// it would wrap to 0.
constexpr quint64 kExhaustedItemId = ~quint64(0);

// Returns false so that a check can store its message and refuse in one statement. Callers without
// interest in the text pass null.
bool fail(QString* error, const QString& message) {
    if (error) {
        *error = message;
    }
    return false;
}

// Clears the text so that a message from an earlier call is not taken for a new failure.
void succeed(QString* error) {
    if (error) {
        error->clear();
    }
}

QString exhaustedMessage() {
    return QStringLiteral("The playlist item ID range is exhausted.");
}

// Raises `next` past every item id that a step of `documentId` names.
bool reserveMacroItemIds(const QList<MacroDefinition>& macros, const QString& documentId,
                         quint64& next, QString* error) {
    for (const MacroDefinition& macro : macros) {
        for (const MacroStep& step : macro.steps) {
            // Steps that name another document use that document's ids, which have no bearing on
            // the numbering here.
            if (step.documentId != documentId) {
                continue;
            }
            if (step.itemId == kExhaustedItemId) {
                return fail(error, exhaustedMessage());
            }
            // The check above keeps the addition from wrapping. With next at 5, a step for item 7
            // whose patch targets "12" raises it to 8 here and to 13 below.
            next = qMax(next, step.itemId + 1);
            bool ok = false;
            // The target is read as decimal text, since a JSON number held as a double cannot
            // carry every 64-bit id exactly. A missing value or one of another type yields an
            // empty string, fails the conversion and is skipped.
            const quint64 target = step.settingsPatch.value(QLatin1String("gotoTargetItemId"))
                                       .toString()
                                       .toULongLong(&ok, 10);
            if (!ok) {
                continue;
            }
            if (target == kExhaustedItemId) {
                return fail(error, exhaustedMessage());
            }
            next = qMax(next, target + 1);
        }
    }
    return true;
}

// Whether the snapshot fits the playlist document as the writer encodes it, with the model's
// bounds, so that a restored model can always be saved again.
bool fitsDocument(const PlaylistModelSnapshot& snapshot) {
    namespace document = tavrin::playlist::document;
    // The counts are compared first, so an oversized snapshot is refused before its texts are
    // measured.
    if (snapshot.playlists.size() > kMaxPlaylists || snapshot.items.size() > kMaxItems) {
        return false;
    }
    qint64 longest = 0;
    // macrosCost also supplies the longest string of the macros, and the loops below raise it with
    // names and paths. One text that is too long fails the document even when the total would fit.
    document::Cost cost = document::rootCost() + document::macrosCost(snapshot.macros, &longest);
    for (const PlaylistState& playlist : snapshot.playlists) {
        longest = qMax(longest, qint64(playlist.name.size()));
        cost += document::playlistCost(playlist);
    }
    for (const PlaylistItemState& item : snapshot.items) {
        longest =
            std::max({longest, qint64(item.filePath.size()), qint64(item.displayName.size())});
        cost += document::itemCost(item);
    }
    return longest <= kMaxTextLength && cost.withinLimits();
}

// A null UUID marks text that does not parse, and the all-zero UUID counts as null too, so neither
// can identify a document.
bool isDocumentId(const QString& text) {
    return !QUuid::fromString(text).isNull();
}

// The item-specific rules of a restorable snapshot; empty when the item passes.
QString itemProblem(const PlaylistItemState& item) {
    if (!isValidItemSettings(item.settings)) {
        return QStringLiteral("Item ID %1 contains invalid settings.").arg(item.id);
    }
    // The number comes from a document and may match no named color, so it is tested as an
    // integer.
    const auto color = qint32(item.color);
    if (color < 0 || color > qint32(PlaylistItemColor::Green)) {
        return QStringLiteral("Item ID %1 has an invalid display color.").arg(item.id);
    }
    const QString invalidMode = QStringLiteral("Item ID %1 has an invalid PowerPoint mode.");
    bool live = false;
    switch (item.powerPointMode) {
        case PlaylistPowerPointMode::None:
            // A Pdf source and the Pdf media type must occur together: both sides are compared as
            // booleans, and having just one of them is the error.
            if ((item.sourceType == PlaylistSourceType::Pdf)
                != (item.mediaType == PlaylistMediaType::Pdf)) {
                return invalidMode.arg(item.id);
            }
            // Pdf serves as the highest media type accepted, so a type numbered above it fails
            // here until this bound is moved.
            if (qint32(item.mediaType) < 0
                || qint32(item.mediaType) > qint32(PlaylistMediaType::Pdf)) {
                return QStringLiteral("Item ID %1 has an invalid media type.").arg(item.id);
            }
            if (item.sourceType == PlaylistSourceType::Uvc) {
                live = true;
            } else if (item.sourceType != PlaylistSourceType::File
                       && item.sourceType != PlaylistSourceType::PowerPoint
                       && item.sourceType != PlaylistSourceType::Pdf) {
                return QStringLiteral("Item ID %1 has an invalid source type.").arg(item.id);
            }
            break;
        case PlaylistPowerPointMode::Native:
        case PlaylistPowerPointMode::Video:
        case PlaylistPowerPointMode::PngSequence:
            if (!isMatchingPowerPointMode(item.powerPointMode, item.sourceType, item.mediaType)) {
                return invalidMode.arg(item.id);
            }
            break;
        default:
            return invalidMode.arg(item.id);
    }
    if (live) {
        // Live audio shares the Uvc source type and is told apart by its path prefix. It needs a
        // device id after the prefix, the Audio media type and no edit points.
        if (item.filePath.startsWith(QLatin1String(tavrin::kLiveAudioPathPrefix))
            && (tavrin::liveAudioDeviceId(item.filePath).isEmpty()
                || item.mediaType != PlaylistMediaType::Audio || item.settings.inPointMs != 0
                || item.settings.outPointMs)) {
            return QStringLiteral("Live audio item ID %1 has invalid input details.").arg(item.id);
        }
        // A live input must bring its own display name, because restoreSnapshot fills in an empty
        // one only for the other sources, from their file name.
        if (item.filePath.isEmpty() || item.displayName.isEmpty()) {
            return QStringLiteral("UVC item ID %1 has no device path or display name.")
                .arg(item.id);
        }
    } else if (item.filePath.trimmed().isEmpty()) {
        return QStringLiteral("File item ID %1 has no media file path.").arg(item.id);
    }
    // C-style file functions end a path at the first NUL and would open a different name than the
    // one stored.
    if (item.filePath.contains(QChar(0))) {
        return QStringLiteral("Item ID %1 has a NUL character in its path.").arg(item.id);
    }
    return {};
}

}  // namespace

// Playout references, locks, conversions and play counts are left out; they belong to the running
// session.
PlaylistModelSnapshot PlaylistModel::snapshot() const {
    PlaylistModelSnapshot result;
    result.documentId = d->documentId;
    result.macros = d->macros;
    result.nextItemId = d->nextItemId;
    result.playlists = playlists();
    result.activePlaylistNumber = d->activePlaylist;
    result.manualCrossfadeDurationMs = d->manualCrossfadeDurationMs;
    result.items.reserve(d->items.size());
    // Restoring takes each playlist's row order from the order in this list, so the visit has to
    // yield the items of a playlist in row order.
    forEachItem([&result](const PlaylistItemState& item) { result.items.append(item); });
    return result;
}

// The saved counter is a lower bound only: a snapshot with nextItemId 4 that holds item 9 yields
// 10, unless a macro step names a higher id. A counter of 0 is refused because 0 stands for no
// item.
std::optional<quint64> PlaylistModel::nextItemIdForSnapshot(const PlaylistModelSnapshot& snapshot,
                                                            QString* error) {
    quint64 next = snapshot.nextItemId;
    if (next == 0) {
        fail(error, QStringLiteral("The next playlist item ID must be positive."));
        return std::nullopt;
    }
    for (const PlaylistItemState& item : snapshot.items) {
        if (item.id == kExhaustedItemId) {
            fail(error, exhaustedMessage());
            return std::nullopt;
        }
        next = qMax(next, item.id + 1);
    }
    if (!reserveMacroItemIds(snapshot.macros, snapshot.documentId, next, error)) {
        return std::nullopt;
    }
    succeed(error);
    return next;
}

// Looks only at the snapshot and not at the model's present state, and stops at the first problem.
// Playlists are checked before items because the item checks look up the playlist numbers
// collected there.
bool PlaylistModel::canRestoreSnapshot(const PlaylistModelSnapshot& snapshot, QString* error) {
    if (!isDocumentId(snapshot.documentId)) {
        return fail(error, QStringLiteral("Invalid playlist document ID."));
    }
    // Both calls have already filled in the error text, so it must not be replaced here.
    if (!MacroDocumentIo::validateDefinitions(snapshot.macros, error)
        || !nextItemIdForSnapshot(snapshot, error)) {
        return false;
    }
    if (snapshot.manualCrossfadeDurationMs < kMinFadeDurationMs
        || snapshot.manualCrossfadeDurationMs > kMaxFadeDurationMs) {
        return fail(error, QStringLiteral("Invalid manual crossfade duration."));
    }
    if (snapshot.playlists.isEmpty()) {
        return fail(error, QStringLiteral("The playlist document contains no playlists."));
    }
    // Playlist number → item number of its last item seen so far.
    QHash<int, int> lastItemNumber;
    lastItemNumber.reserve(snapshot.playlists.size());
    for (const PlaylistState& playlist : snapshot.playlists) {
        if (playlist.number < 1) {
            return fail(error, QStringLiteral("Playlist numbers must be positive."));
        }
        if (lastItemNumber.contains(playlist.number)) {
            return fail(error,
                        QStringLiteral("Playlist number %1 is duplicated.").arg(playlist.number));
        }
        if (playlist.mode != PlaylistMode::Standard && playlist.mode != PlaylistMode::Bgm) {
            return fail(error,
                        QStringLiteral("Playlist %1 has an invalid mode.").arg(playlist.number));
        }
        // Starting at 0 makes 1 the only item number accepted for the first item of a playlist.
        lastItemNumber.insert(playlist.number, 0);
    }
    if (!lastItemNumber.contains(snapshot.activePlaylistNumber)) {
        return fail(error, QStringLiteral("The active playlist number does not exist."));
    }
    QSet<quint64> ids;
    ids.reserve(snapshot.items.size());
    for (const PlaylistItemState& item : snapshot.items) {
        if (item.id == 0) {
            return fail(error, QStringLiteral("Playlist item ID 0 is invalid."));
        }
        if (ids.contains(item.id)) {
            return fail(error, QStringLiteral("Playlist item ID %1 is duplicated.").arg(item.id));
        }
        ids.insert(item.id);
        auto last = lastItemNumber.find(item.playlistNumber);
        if (last == lastItemNumber.end()) {
            return fail(error, QStringLiteral("Item ID %1 refers to missing playlist %2.")
                                   .arg(item.id)
                                   .arg(item.playlistNumber));
        }
        // Numbers must run 1, 2, 3 without gaps within each playlist, while items of different
        // playlists may be mixed. Playlist 1 item 1, playlist 2 item 1, playlist 1 item 2 passes;
        // playlist 1 item 1 followed by its item 3 fails.
        if (item.itemNumber != *last + 1) {
            return fail(error, QStringLiteral("Playlist %1 has an invalid item order at ID %2.")
                                   .arg(item.playlistNumber)
                                   .arg(item.id));
        }
        *last = item.itemNumber;
        const QString problem = itemProblem(item);
        if (!problem.isEmpty()) {
            return fail(error, problem);
        }
    }
    // A GOTO may point to an item further down the list, so targets can be checked only once all
    // ids are collected.
    for (const PlaylistItemState& item : snapshot.items) {
        const quint64 target = item.settings.gotoTargetItemId;
        if (target != 0 && !ids.contains(target)) {
            return fail(error, QStringLiteral("Item ID %1 refers to missing GOTO target %2.")
                                   .arg(item.id)
                                   .arg(target));
        }
    }
    if (!fitsDocument(snapshot)) {
        return fail(error,
                    QStringLiteral("The playlist exceeds the limits of the playlist document."));
    }
    succeed(error);
    return true;
}

bool PlaylistModel::restoreSnapshot(const PlaylistModelSnapshot& snapshot, QString* error,
                                    const QSet<quint64>* unavailableItemIds) {
    // These references and locks name items by id, and after a restore the same id could belong to
    // a different item. The caller has to release them and let conversions end first.
    if (d->onAirItemId != 0 || d->cueItemId != 0 || d->dskItemId != 0 || d->editItemId != 0
        || d->bgmItemId != 0 || !d->settingsLocks.isEmpty() || !d->conversions.isEmpty()) {
        return fail(
            error,
            QStringLiteral("Playback references must be released before importing a playlist."));
    }
    if (!canRestoreSnapshot(snapshot, error)) {
        return false;
    }
    // The check above has already computed this successfully, so the optional holds a value and no
    // error text is needed.
    const std::optional<quint64> next = nextItemIdForSnapshot(snapshot);

    QHash<int, PlaylistState> playlistTable;
    QHash<int, QList<quint64>> rows;
    QList<int> tabs;
    for (const PlaylistState& playlist : snapshot.playlists) {
        playlistTable.insert(playlist.number, playlist);
        rows.insert(playlist.number, {});
        tabs.append(playlist.number);
    }
    QHash<quint64, PlaylistItemState> itemTable;
    itemTable.reserve(snapshot.items.size());
    QSet<quint64> offline;
    // Works on a copy, since the path, name and start mode may be adjusted before the item is
    // stored.
    for (PlaylistItemState item : snapshot.items) {
        if (item.sourceType == PlaylistSourceType::Uvc) {
            // Matches updateItemSettings, which accepts no other start mode for a Uvc item.
            item.settings.startMode = PlaylistStartMode::Play;
        } else {
            item.filePath = tavrin::restoredPlaylistMediaPath(item.filePath, QString());
            // Comes after the path has been restored, so the name is taken from the path that the
            // item will really use.
            if (item.displayName.isEmpty()) {
                item.displayName = tavrin::playlistMediaFileName(item.filePath);
            }
            // A caller that has already determined the missing files passes their ids, and then no
            // file is checked here. An empty set means that all are available, while null asks for
            // the check.
            const bool unavailable = unavailableItemIds ? unavailableItemIds->contains(item.id)
                                                        : !Impl::mediaFileAvailable(item);
            if (unavailable) {
                offline.insert(item.id);
            }
        }
        rows[item.playlistNumber].append(item.id);
        itemTable.insert(item.id, item);
    }

    // From here on nothing refuses the restore any more, so the fields are replaced without a way
    // back.
    d->items = std::move(itemTable);
    d->knownDurations.clear();
    d->documentId = snapshot.documentId;
    d->macrosCost = d->measureMacros(snapshot.macros, &d->macroCosts, nullptr);
    d->macros = snapshot.macros;
    d->availability->replaceOffline(std::move(offline));
    d->conversions.clear();
    d->playCounts.clear();
    d->endedEarly.clear();
    d->order = std::move(rows);
    d->playlists = std::move(playlistTable);
    d->tabOrder = std::move(tabs);
    // Has to follow the replacement of the tables, because the referrers and the document cost are
    // counted from them.
    d->rebuildDerivedState();

    d->nextItemId = *next;
    d->activePlaylist = snapshot.activePlaylistNumber;
    d->manualCrossfadeDurationMs = snapshot.manualCrossfadeDurationMs;
    // The ids are 0 already after the check at the top, but an error text, a cue state or a cue
    // detail can be set without an item and would otherwise survive.
    d->onAirItemId = 0;
    d->onAirErrorDetail.clear();
    d->cueItemId = 0;
    d->cueState = PlaylistCueState::None;
    d->cueDetail.clear();
    d->dskItemId = 0;
    d->editItemId = 0;
    d->bgmItemId = 0;
    d->settingsLocks.clear();
    // A stored undo describes items and playlists of the replaced document, so it goes together
    // with the playlist number reserved for it.
    d->bulkUndo.reset();
    d->undoReservedPlaylistNumber = 0;

    // Emitted only after all fields are set, so slots that read the model find the new document
    // complete.
    Q_EMIT bulkUndoAvailableChanged(false);
    Q_EMIT modelReset();
    Q_EMIT macrosChanged();
    succeed(error);
    return true;
}

DocumentCost PlaylistModel::Impl::measureMacros(const QList<MacroDefinition>& list,
                                                QList<document::MacroCost>* each,
                                                qint64* longest) const {
    QHash<QString, qsizetype> stored;
    stored.reserve(macros.size());
    // The shorter list sets the bound, because a macro can be matched only when a cost is stored
    // at the same index.
    for (qsizetype i = 0; i < macros.size() && i < macroCosts.size(); ++i) {
        stored.insert(macros.at(i).id, i);
    }
    each->clear();
    each->reserve(list.size());
    // Starts with the cost that depends only on the number of macros; the loop adds what each
    // macro costs by itself.
    DocumentCost total = document::macroJoinCost(list.size());
    qint64 longestString = 0;
    for (const MacroDefinition& macro : list) {
        const qsizetype at = stored.value(macro.id, -1);
        // Unchanged macros share their steps with the stored ones, which makes this cheap.
        each->append(at >= 0 && macros.at(at) == macro ? macroCosts.at(at)
                                                       : document::macroCost(macro));
        total += each->last().cost;
        longestString = qMax(longestString, each->last().longestString);
    }
    if (longest) {
        *longest = longestString;
    }
    return total;
}

bool PlaylistModel::setMacros(const QList<MacroDefinition>& macros, QString* error) {
    if (!MacroDocumentIo::validateDefinitions(macros, error)) {
        return false;
    }
    // Raised in a copy and stored only at the end, so refused macros do not use up item ids.
    quint64 next = d->nextItemId;
    if (!reserveMacroItemIds(macros, d->documentId, next, error)) {
        return false;
    }
    // Comes before the measuring, so setting the same macros again costs little and emits no
    // signal.
    if (macros == d->macros) {
        succeed(error);
        return true;
    }
    qint64 longest = 0;
    // A local list, so that the stored costs stay valid if the limits refuse the new macros.
    QList<tavrin::playlist::document::MacroCost> each;
    const DocumentCost cost = d->measureMacros(macros, &each, &longest);
    // Swaps only the macros' share instead of measuring the whole document. If a component stands
    // at 100 with 30 from macros and the new ones need 50, then 120 is tested against the limit.
    if (longest > kMaxTextLength || !(d->documentCost - d->macrosCost + cost).withinLimits()) {
        return fail(error,
                    QStringLiteral("The macros exceed the limits of the playlist document."));
    }
    succeed(error);
    // Must run while macrosCost still holds the old share; in the same example it adds 20 to reach
    // 120.
    d->documentCost += cost - d->macrosCost;
    d->macrosCost = cost;
    // Costs and macros are matched by index in measureMacros, so both lists have to be replaced
    // together.
    d->macroCosts = std::move(each);
    d->nextItemId = next;
    d->macros = macros;
    Q_EMIT macrosChanged();
    return true;
}

// Steps naming items that no longer exist are reported here and do not block setMacros or a
// restore, neither of which compares the steps' ids with the item table.
QStringList PlaylistModel::macroReferenceErrors() const {
    QSet<quint64> ids;
    ids.reserve(d->items.size());
    for (auto it = d->items.constBegin(); it != d->items.constEnd(); ++it) {
        ids.insert(it.key());
    }
    return MacroDocumentIo::referenceErrors(d->macros, d->documentId, ids);
}
