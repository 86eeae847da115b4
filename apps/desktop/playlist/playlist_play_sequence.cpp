/*
 * Resolves what follows a playlist item and adds up how long the chain of followers lasts. Single
 * steps come from nextItemId and endTargetItemId, which ask the model afresh and return 0 when
 * nothing can follow. analyze repeats such steps from a start item, takes the time of a row from
 * rowDuration and stops with a reason when the chain ends early or its length cannot be known.
 * totalRemaining joins two such walks, one for the item on air and one for what comes after it,
 * and keeps the second in m_cache until a model signal marks it stale.
 */
#include "playlist/playlist_play_sequence.h"

#include <QSet>

#include <cmath>
#include <limits>

#include "playlist/playlist_media_paths.h"
#include "playlist/playlist_model.h"

namespace {

// A row's duration: a value, an endless repeat, or unknown (an overflow or a negative length).
struct RowDuration {
    enum class Kind { Known, Endless, Unknown } kind = Kind::Known;
    qint64 ms = 0;
};

RowDuration unknownDuration() {
    return {RowDuration::Kind::Unknown, 0};
}

// The OUT point is dereferenced unchecked, so the caller must have made sure that it is set and
// not before the IN point, as analyze does. Progress counts for the first row alone; later rows
// are taken as whole plays at rate 1.
RowDuration rowDuration(const PlaylistItemSettings& s, PlaylistMediaType media, bool firstRow,
                        const std::optional<PlaylistMapPlaybackProgress>& progress) {
    const qint64 length = *s.outPointMs - s.inPointMs;
    const bool withProgress = firstRow && progress.has_value();
    double rate = 1.0;
    if (withProgress && std::isfinite(progress->playbackRate) && progress->playbackRate > 0.0) {
        rate = progress->playbackRate;
    }
    qint64 overlap = 0;
    if (media != PlaylistMediaType::Audio && length > 0 && s.endCrossfadeEnabled) {
        const qint64 crossfade =
            qBound(tavrin::playlist::kMinFadeDurationMs, s.endCrossfadeDurationMs,
                   tavrin::playlist::kMaxFadeDurationMs);
        // Half of a play's running time caps the crossfade. With a length of 10000 ms, rate 2 and
        // a crossfade of 3000 ms, 10000 / 2 / 2 gives an overlap of 2500 ms.
        overlap = qint64(std::min(double(length) / rate / 2.0, double(crossfade)));
        if (overlap < 100) {
            overlap = 0;
        }
    }
    const qint64 remaining =
        withProgress ? (progress->remainingMs < 0 ? 0 : std::min(length, progress->remainingMs))
                     : length;
    if (s.endMode != PlaylistEndMode::Repeat) {
        return {RowDuration::Kind::Known, remaining};
    }
    const qint64 repeats = s.repeatCount;
    // A repeat count of 0 means endless, not zero plays.
    if (repeats == 0) {
        return {RowDuration::Kind::Endless, 0};
    }
    if (withProgress) {
        // Clamped to 1..repeats, so playsLeft cannot go negative when the caller's count is ahead
        // of the settings.
        const qint64 current =
            progress->playCount < 1 ? 1 : std::min<qint64>(progress->playCount, repeats);
        const qint64 playsLeft = repeats - current;
        const double scaled = rate * double(overlap);
        // The overlap is running time; times the rate it becomes source time, like length. The
        // negated comparison also catches NaN and keeps the cast below within qint64.
        if (!(scaled < 9.2e18)) {
            return unknownDuration();
        }
        const qint64 kept = qint64(scaled);
        // While plays are still to come, the current one counts at least the overlap, because a
        // later play adds just length - kept. Length 10000, overlap 2000 at rate 1, first play of
        // 3 with 4000 left: 4000 + 2 * 8000 = 20000.
        const qint64 currentPart = playsLeft > 0 ? std::max(remaining, kept) : remaining;
        qint64 rest = 0;
        qint64 sum = 0;
        if (length - kept < 0 || __builtin_mul_overflow(playsLeft, length - kept, &rest)
            || __builtin_add_overflow(currentPart, rest, &sum)) {
            return unknownDuration();
        }
        return {RowDuration::Kind::Known, sum};
    }
    qint64 plays = 0;
    qint64 overlaps = 0;
    qint64 sum = 0;
    // Whole plays less the overlaps between neighbours: 3 plays of 10000 with an overlap of 2000
    // give 30000 - 2 * 2000 = 26000. An overflow makes the duration unknown instead of wrapping.
    if (__builtin_mul_overflow(length, repeats, &plays)
        || __builtin_mul_overflow(repeats - 1, overlap, &overlaps)
        || __builtin_sub_overflow(plays, overlaps, &sum)) {
        return unknownDuration();
    }
    return {RowDuration::Kind::Known, sum};
}

}  // namespace

// The model is the context object of the connections, so they last as long as the model and not as
// long as this object. It must therefore not be destroyed while the model can still emit.
PlaylistPlaySequence::PlaylistPlaySequence(PlaylistModel* model) : m_model(model) {
    auto invalidate = [this] { invalidateFuture(); };
    using M = PlaylistModel;
    QObject::connect(model, &M::itemAdded, model, invalidate);
    QObject::connect(model, &M::itemRemoved, model, invalidate);
    QObject::connect(model, &M::itemMoved, model, invalidate);
    QObject::connect(model, &M::itemMovedToPlaylist, model, invalidate);
    QObject::connect(model, &M::itemChanged, model, invalidate);
    QObject::connect(model, &M::itemMediaAvailabilityChanged, model, invalidate);
    QObject::connect(model, &M::itemConversionStateChanged, model, invalidate);
    QObject::connect(model, &M::itemReplaced, model, invalidate);
    QObject::connect(model, &M::playlistModeChanged, model, invalidate);
    QObject::connect(model, &M::playlistRemoved, model, invalidate);
    QObject::connect(model, &M::modelReset, model, invalidate);
}

PlaylistPlaySequence::~PlaylistPlaySequence() = default;

// Marks the cache stale without walking the chain, so a burst of model signals costs one new walk
// at the next totalRemaining call.
void PlaylistPlaySequence::invalidateFuture() {
    m_cache.valid = false;
}

bool PlaylistPlaySequence::playable(quint64 itemId) const {
    return m_model->itemState(itemId).has_value() && !m_model->itemMediaOffline(itemId)
           && !m_model->itemConversionInProgress(itemId);
}

// Searches the item's own playlist and returns 0 when nothing in it is playable. An excludedItemId
// of 0 excludes nothing.
quint64 PlaylistPlaySequence::nextItemId(quint64 itemId, quint64 excludedItemId) const {
    const std::optional<PlaylistItemState> item = m_model->itemState(itemId);
    if (!item) {
        return 0;
    }
    const int playlist = item->playlistNumber;
    const int count = m_model->itemCount(playlist);
    int row = item->itemNumber - 1;
    // itemNumber counts from 1, rows from 0. If the row derived from it holds another item, the
    // playlist is searched for the id instead.
    if (m_model->itemIdAt(playlist, row) != itemId) {
        row = -1;
        for (int i = 0; i < count; ++i) {
            if (m_model->itemIdAt(playlist, i) == itemId) {
                row = i;
                break;
            }
        }
        if (row < 0) {
            return 0;
        }
    }
    // The item itself is the last candidate: alone in its playlist it is its own next item.
    for (int k = 1; k <= count; ++k) {
        // The modulo wraps past the last row: from row 2 of 4 the candidates are rows 3, 0, 1 and
        // 2.
        const quint64 candidate = m_model->itemIdAt(playlist, (row + k) % count);
        if (candidate != 0 && candidate != excludedItemId && playable(candidate)) {
            return candidate;
        }
    }
    return 0;
}

quint64 PlaylistPlaySequence::endTargetItemId(quint64 itemId, PlaylistEndMode mode,
                                              quint64 excludedItemId) const {
    const std::optional<PlaylistItemState> item = m_model->itemState(itemId);
    if (!item) {
        return 0;
    }
    switch (mode) {
        case PlaylistEndMode::Goto: {
            const quint64 target = item->settings.gotoTargetItemId;
            // A GOTO target that cannot play gives 0; there is no fallback to the next item.
            return target != 0 && target != excludedItemId && playable(target) ? target : 0;
        }
        case PlaylistEndMode::Next:
            return nextItemId(itemId, excludedItemId);
        // These modes have no target of their own. What follows a finished repeat depends on
        // repeatEndMode, which analyze turns into Next or Goto before it calls here.
        case PlaylistEndMode::Stop:
        case PlaylistEndMode::Pause:
        case PlaylistEndMode::Repeat:
            break;
    }
    return 0;
}

// Passes the stored end mode on as it is, so a repeating item yields 0 here whatever its
// repeatEndMode says.
quint64 PlaylistPlaySequence::automaticEndTargetItemId(quint64 itemId,
                                                       quint64 excludedItemId) const {
    const std::optional<PlaylistItemState> item = m_model->itemState(itemId);
    return item ? endTargetItemId(itemId, item->settings.endMode, excludedItemId) : 0;
}

PlaylistMapAnalysis PlaylistPlaySequence::analyze(
    quint64 startItemId, const std::optional<PlaylistMapPlaybackProgress>& progress,
    bool firstRowOnly) const {
    using Reason = PlaylistMapStopReason;
    PlaylistMapAnalysis result;
    if (startItemId == 0 || !m_model->itemState(startItemId)) {
        result.stopReason = Reason::DestinationUnavailable;
        return result;
    }
    qint64 total = 0;
    bool totalKnown = true;
    // For ends that leave the length open: totalMs stays empty. With the stop reasons set directly
    // in the loop, the total up to that point still stands.
    auto endIndeterminate = [&](Reason reason) {
        totalKnown = false;
        result.indeterminate = true;
        result.stopReason = reason;
    };
    QSet<quint64> visited;
    quint64 current = startItemId;
    bool firstRow = true;
    while (true) {
        // GOTO and the wrap in nextItemId can lead back to an earlier item. The rows found so far
        // stay in the result, and the repeated item gets no second row.
        if (visited.contains(current)) {
            endIndeterminate(Reason::Loop);
            break;
        }
        visited.insert(current);
        const std::optional<PlaylistItemState> item = m_model->itemState(current);
        if (!item) {
            result.stopReason = Reason::DestinationUnavailable;
            break;
        }
        PlaylistMapRow row;
        row.sequenceNumber = int(result.rows.size()) + 1;
        row.itemId = item->id;
        row.playlistNumber = item->playlistNumber;
        row.itemNumber = item->itemNumber;
        row.itemName = item->displayName.isEmpty() ? tavrin::playlistMediaFileName(item->filePath)
                                                   : item->displayName;
        row.settings = item->settings;
        const PlaylistItemSettings& s = item->settings;
        // Without a usable OUT point there is no length to add. The row is still listed, marked
        // unbounded, before the walk ends. Equal IN and OUT points pass with a length of 0.
        if (item->sourceType != PlaylistSourceType::File || !s.outPointMs
            || *s.outPointMs < s.inPointMs) {
            row.unbounded = true;
            result.rows.append(row);
            endIndeterminate(Reason::LiveOrUnknownDuration);
            break;
        }
        const RowDuration duration = rowDuration(s, item->mediaType, firstRow, progress);
        qint64 sum = 0;
        if (duration.kind != RowDuration::Kind::Known || duration.ms < 0
            || __builtin_add_overflow(total, duration.ms, &sum)) {
            row.unbounded = true;
            result.rows.append(row);
            endIndeterminate(duration.kind == RowDuration::Kind::Endless
                                 ? Reason::InfiniteRepeat
                                 : Reason::LiveOrUnknownDuration);
            break;
        }
        row.durationMs = duration.ms;
        result.rows.append(row);
        if (firstRow) {
            result.firstItemMs = duration.ms;
        }
        total = sum;
        // Leaves before the start and end modes are looked at, so totalMs is the first item's own
        // time and stopReason stays None.
        if (firstRowOnly) {
            break;
        }
        // Tested on the first row alone, since a later item with a paused start is caught below
        // before it becomes current. The first item's time is already in the total.
        if (firstRow && s.startMode == PlaylistStartMode::Pause) {
            result.stopReason = Reason::StartPause;
            break;
        }
        PlaylistEndMode follow = s.endMode;
        if (s.endMode == PlaylistEndMode::Repeat) {
            if (s.repeatEndMode == PlaylistRepeatEndMode::Next) {
                follow = PlaylistEndMode::Next;
            } else if (s.repeatEndMode == PlaylistRepeatEndMode::Goto) {
                follow = PlaylistEndMode::Goto;
            } else {
                // Stop or Pause after the last repeat is a regular end of the chain: the total is
                // known and stopReason stays None.
                break;
            }
        } else if (s.endMode != PlaylistEndMode::Next && s.endMode != PlaylistEndMode::Goto) {
            break;
        }
        const quint64 target = endTargetItemId(current, follow, 0);
        const std::optional<PlaylistItemState> next =
            target != 0 ? m_model->itemState(target) : std::nullopt;
        if (!next) {
            result.stopReason = Reason::DestinationUnavailable;
            break;
        }
        // An item in a BGM playlist ends the chain before it gets a row, so its time is not
        // counted.
        if (m_model->playlistMode(next->playlistNumber) == PlaylistMode::Bgm) {
            result.stopReason = Reason::DestinationBgm;
            break;
        }
        if (next->settings.startMode == PlaylistStartMode::Pause) {
            result.stopReason = Reason::DestinationPause;
            break;
        }
        current = target;
        firstRow = false;
    }
    if (totalKnown) {
        result.totalMs = total;
    }
    return result;
}

PlaylistMapRemaining PlaylistPlaySequence::totalRemaining(
    quint64 onAirItemId, const PlaylistMapPlaybackProgress& progress) const {
    // The key leaves out remainingMs and playCount, which change during play but affect just the
    // uncached walk further down. A changed rate forces a new walk.
    if (!m_cache.valid || m_cache.itemId != onAirItemId
        || m_cache.playbackRate != progress.playbackRate) {
        // Everything after the current play: the item itself adds only its repeats to come.
        PlaylistMapPlaybackProgress future;
        future.remainingMs = 0;
        future.playbackRate = progress.playbackRate;
        future.playCount = 1;
        if (const auto item = m_model->itemState(onAirItemId);
            item && item->settings.endMode == PlaylistEndMode::Repeat
            && item->settings.repeatCount > 1) {
            // Set to the last play, so that with remainingMs 0 the item on air adds nothing to the
            // cached total. Its remaining repeats come from the currentPlay walk, which has the
            // real playCount.
            future.playCount = item->settings.repeatCount;
        }
        const PlaylistMapAnalysis forecast = analyze(onAirItemId, future, false);
        m_cache.valid = true;
        m_cache.itemId = onAirItemId;
        m_cache.playbackRate = progress.playbackRate;
        m_cache.totalKnown = forecast.totalMs.has_value();
        m_cache.totalMs = forecast.totalMs.value_or(0);
        m_cache.indeterminate = forecast.indeterminate;
    }
    const PlaylistMapAnalysis currentPlay = analyze(onAirItemId, progress, true);
    PlaylistMapRemaining result;
    // An unknown length, a live source and a loop are reported as infinite too, not just an
    // endless repeat.
    if (currentPlay.indeterminate || m_cache.indeterminate) {
        result.infinite = true;
        return result;
    }
    // Reached when the item is 0 or no longer in the model: remainingMs stays empty and infinite
    // stays false.
    if (!currentPlay.totalMs || !m_cache.totalKnown) {
        return result;
    }
    qint64 unused = 0;
    if (__builtin_add_overflow(m_cache.totalMs, currentPlay.firstItemMs, &unused)) {
        result.infinite = true;
        return result;
    }
    // The rate applies to the part of the item on air; the cached rest is added unscaled. With
    // 10000 ms left at rate 2 and 30000 ms cached, the result is 5000 + 30000 = 35000. The floor
    // of 0.01 prevents a division by zero or by a negative rate.
    const double scaled =
        std::ceil(double(currentPlay.firstItemMs) / std::max(progress.playbackRate, 0.01));
    qint64 sum = 0;
    if (!(scaled < 9.2e18) || __builtin_add_overflow(m_cache.totalMs, qint64(scaled), &sum)) {
        result.infinite = true;
        return result;
    }
    result.remainingMs = sum;
    return result;
}
