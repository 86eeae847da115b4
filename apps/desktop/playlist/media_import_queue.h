#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "playlist/media_duration_probe.h"

class PlaylistModel;

// One queued file. Shared by the queue and its worker thread; whichever lets go last frees it.
// The GUI thread writes everything but `result` before the worker starts; the worker writes
// `result` and then sets `done` as its very last access.
struct PendingMediaImport {
    quint64 itemId = 0;
    QString path;
    std::optional<qint64> stillImageDurationMs;
    MediaDurationProbeResult result;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> done{false};
};

// Adds media files to a playlist as pending items at once and analyses them one after another
// on a detached worker thread; each item is then completed with its media type and duration or
// removed, and the failures of a batch are reported together. GUI thread only.
class MediaImportQueue : public QObject {
    Q_OBJECT

public:
    using ProbeFunction = std::function<MediaDurationProbeResult(const QString& path)>;

    MediaImportQueue(PlaylistModel* model, QObject* parent, ProbeFunction probe);
    ~MediaImportQueue() override;

    // Id of the new pending item, or 0 when refused.
    quint64 enqueue(const QString& path, int playlistNumber,
                    std::optional<qint64> stillImageDurationMs = std::nullopt);
    bool hasPendingImports() const;
    void cancelAll();
    void requestShutdown();
    bool shutdownComplete() const;

Q_SIGNALS:
    // Once per drained queue with at least one failure: "<file name>: <reason>" each.
    void importsFailed(const QStringList& failures);

private:
    void poll();
    void onItemRemoved(quint64 itemId);
    void onModelReset();

    struct Impl;
    std::unique_ptr<Impl> d;
};
