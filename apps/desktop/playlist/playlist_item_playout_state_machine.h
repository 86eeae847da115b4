#pragma once

#include <QPointer>
#include <QString>

#include <optional>

#include "playlist/playlist_types.h"

class PlaylistModel;

// Follows one playlist item through one playout path (program or BGM): prepared, started, one
// play after another while it repeats, then ended, failed or missing. Reads the item's current
// settings from the model at each decision, so a change made while it plays counts at the next
// one; path, IN and OUT stay as prepared. GUI thread only.
class PlaylistItemPlayoutStateMachine {
public:
    enum class Phase : qint32 {
        Idle = 0,
        Prepared = 1,
        Active = 2,
        Ended = 3,
        Failed = 4,
        MissingItem = 5,
    };

    struct PreparedMedia {
        quint64 itemId = 0;
        QString filePath;
        qint64 inPointMs = 0;
        std::optional<qint64> outPointMs;
    };

    explicit PlaylistItemPlayoutStateMachine(PlaylistModel* model);

    bool prepare(quint64 itemId);
    std::optional<PlaylistStartMode> start();
    std::optional<PlaylistEndMode> endModeForCurrentIteration() const;
    std::optional<PlaylistEndMode> finish();
    bool markActive();
    bool markEnded();
    bool deactivate();
    void fail();
    void markMissingItem();
    void reset();

    Phase phase() const { return m_phase; }
    const PreparedMedia* preparedMedia() const;
    std::optional<PlaylistItemState> currentItem() const;
    int currentPlayCount() const;

private:
    bool canMark() const;

    QPointer<PlaylistModel> m_model;
    Phase m_phase = Phase::Idle;
    std::optional<PreparedMedia> m_prepared;
    int m_playCount = 0;
};
