#pragma once

#include <QList>
#include <QString>

#include <optional>

#include "playlist/playlist_types.h"

class PlaylistModel;

// Position of the ON AIR item, as the caller knows it.
struct PlaylistMapPlaybackProgress {
    qint64 remainingMs = 0;  // left in the current play, never below 0
    qint32 playCount = 1;    // which play of a repeating item runs, 1 for the first
    double playbackRate = 1.0;
};

struct PlaylistMapRow {
    qint32 sequenceNumber = 0;
    quint64 itemId = 0;
    qint32 playlistNumber = 0;
    qint32 itemNumber = 0;
    QString itemName;
    PlaylistItemSettings settings;
    qint64 durationMs = 0;  // 0 when unbounded
    bool unbounded = false;
};

enum class PlaylistMapStopReason : qint32 {
    None = 0,
    StartPause = 1,
    DestinationPause = 2,
    LiveOrUnknownDuration = 3,
    InfiniteRepeat = 4,
    Loop = 5,
    DestinationUnavailable = 6,
    DestinationBgm = 7,
};

struct PlaylistMapAnalysis {
    QList<PlaylistMapRow> rows;
    std::optional<qint64> totalMs;
    qint64 firstItemMs = 0;
    bool indeterminate = false;
    PlaylistMapStopReason stopReason = PlaylistMapStopReason::None;
};

struct PlaylistMapRemaining {
    std::optional<qint64> remainingMs;
    bool infinite = false;
};

// What plays after an item without operator action: the next playable item, the target of an
// end mode, the chain of items with their effective durations (the playlist map) and the time
// remaining from the ON AIR position. Owned by the model; GUI thread only. The part of the
// chain after the current play is cached until the model changes, so the 100 ms remaining-time
// poll walks it again only after a change, a new ON AIR item or a new rate.
class PlaylistPlaySequence {
public:
    explicit PlaylistPlaySequence(PlaylistModel* model);
    ~PlaylistPlaySequence();
    PlaylistPlaySequence(const PlaylistPlaySequence&) = delete;
    PlaylistPlaySequence& operator=(const PlaylistPlaySequence&) = delete;

    quint64 nextItemId(quint64 itemId, quint64 excludedItemId) const;
    quint64 endTargetItemId(quint64 itemId, PlaylistEndMode mode, quint64 excludedItemId) const;
    quint64 automaticEndTargetItemId(quint64 itemId, quint64 excludedItemId) const;
    PlaylistMapAnalysis analyze(quint64 startItemId,
                                const std::optional<PlaylistMapPlaybackProgress>& progress,
                                bool firstRowOnly) const;
    PlaylistMapRemaining totalRemaining(quint64 onAirItemId,
                                        const PlaylistMapPlaybackProgress& progress) const;
    void invalidateFuture();

private:
    bool playable(quint64 itemId) const;

    struct Cache {
        bool valid = false;
        quint64 itemId = 0;
        double playbackRate = 1.0;
        qint64 totalMs = 0;
        bool totalKnown = false;
        bool indeterminate = false;
    };

    PlaylistModel* m_model;
    mutable Cache m_cache;
};
