#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include "playlist/thumbnail_generation.h"

// Generates playlist thumbnails (120×68) on a pool of at most two threads and hands each result
// back on the GUI thread. One live request per item: a repeated identical request is absorbed,
// a changed one replaces and cancels the older, and results of requests that are no longer
// current are dropped. All operations on the GUI thread.
class MediaThumbnailer : public QObject {
    Q_OBJECT

public:
    struct PendingThumbnail;

    explicit MediaThumbnailer(QObject* parent = nullptr);
    // Cancels everything and waits for the running jobs to end.
    ~MediaThumbnailer() override;

    void requestThumbnail(quint64 itemId, const QString& path, PlaylistMediaType mediaType,
                          std::optional<qint64> knownDurationMs, bool preferAudioAlbumArt);
    void cancelThumbnail(quint64 itemId);
    void cancelAllThumbnails();
    // Non-blocking: refuses further requests, cancels all and drops the jobs not yet started.
    void requestShutdown();
    // True when no job runs or waits.
    bool shutdownComplete() const;
    // Requests that are still current: waiting, running or about to be delivered.
    int pendingCount() const;

Q_SIGNALS:
    void thumbnailReady(quint64 itemId, const MediaThumbnailResult& result);

private:
    void deliver(quint64 itemId, const std::shared_ptr<PendingThumbnail>& request,
                 const MediaThumbnailResult& result);

    struct Impl;
    std::unique_ptr<Impl> d;
};
