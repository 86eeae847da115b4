#pragma once

#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QSize>
#include <QString>

#include <memory>
#include <optional>

class MediaThumbnailer;
class PlaylistModel;
struct MediaThumbnailResult;

// The playlist panel's cache of one picture per item, with what generation learned about the
// source. Kept consistent with the model through its change signals; every change of an item's
// entry is announced with thumbnailChanged. GUI thread only.
class PlaylistThumbnailStore : public QObject {
    Q_OBJECT

public:
    PlaylistThumbnailStore(PlaylistModel* model, bool createThumbnailer, QObject* parent = nullptr);
    ~PlaylistThumbnailStore() override;

    bool contains(quint64 itemId) const;
    QPixmap thumbnail(quint64 itemId) const;
    QString errorDetail(quint64 itemId) const;
    QSize sourceSize(quint64 itemId) const;
    std::optional<qint64> sourceDurationMs(quint64 itemId) const;
    QString sourceCodec(quint64 itemId) const;

    // Makes sure a picture is on its way; cheap when one is stored. A few pictures are made at
    // a time; the others wait for their turn as item ids.
    void request(quint64 itemId);
    // The items shown now: waiting ones among them are made next.
    void prioritize(const QList<quint64>& itemIds);
    // Pictures of live inputs, handed in by the controller window.
    void setThumbnail(quint64 itemId, const QImage& image, const QString& errorDetail);
    void setPreferAudioAlbumArt(bool prefer);
    void invalidate(quint64 itemId);

Q_SIGNALS:
    void thumbnailChanged(quint64 itemId);

private:
    void onThumbnailReady(quint64 itemId, const MediaThumbnailResult& result);
    void forget(quint64 itemId);
    void cancel(quint64 itemId);
    // Starts generation for the item now, as far as its state allows.
    void start(quint64 itemId);
    // Hands waiting items to the thumbnailer while it has room.
    void feed();

    struct Impl;
    std::unique_ptr<Impl> d;
};
