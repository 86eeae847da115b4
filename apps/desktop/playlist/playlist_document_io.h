#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>

#include <atomic>
#include <optional>

#include "playlist/playlist_types.h"

// The playlist document: a snapshot of the whole model as indented UTF-8 JSON, its files and
// the preparation of a read document for restore. Static functions free of shared state; every
// one may run on a worker thread and the readers honour a cancel flag that another thread sets.
// Failures give one English sentence through `error`, which is cleared on success.
class PlaylistDocumentIo {
public:
    struct PreparedRestore {
        PlaylistModelSnapshot snapshot;
        // Items whose media cannot be used now; never a live camera or audio input.
        QSet<quint64> unavailableItemIds;
    };

    static QByteArray toJson(const PlaylistModelSnapshot& snapshot);
    static std::optional<PlaylistModelSnapshot> fromJson(const QByteArray& json,
                                                         QString* error = nullptr,
                                                         const std::atomic<bool>* cancel = nullptr);

    // Replaces the file atomically; refuses a snapshot that could not be read back for restore.
    static bool writeFile(const QString& path, const PlaylistModelSnapshot& snapshot,
                          QString* error = nullptr);
    static std::optional<PlaylistModelSnapshot> readFile(const QString& path,
                                                         QString* error = nullptr,
                                                         const std::atomic<bool>* cancel = nullptr);
    static std::optional<PreparedRestore> readForRestore(const QString& path,
                                                         QString* error = nullptr,
                                                         const std::atomic<bool>* cancel = nullptr);
};
