#pragma once

#include <QImage>
#include <QMetaType>
#include <QSize>
#include <QString>

#include <atomic>
#include <optional>

#include "playlist/playlist_types.h"

// One generated thumbnail and the facts about its source learned on the way.
struct MediaThumbnailResult {
    QImage image;
    PlaylistMediaType mediaType = PlaylistMediaType::Unknown;
    // False when the image is the "Failed" card.
    bool succeeded = false;
    QString errorDetail;
    // The decoded picture size before scaling, when known.
    QSize sourceSize;
    std::optional<qint64> sourceDurationMs;
    QString sourceCodec;
};

Q_DECLARE_METATYPE(MediaThumbnailResult)

// Draws the picture of one playlist medium at `size`: a video frame near the start, cover art
// or a waveform for audio, the fitted still image, the first PDF page, or a type card; every
// failure yields the "Failed" card with the reason. Blocking; any thread.
MediaThumbnailResult generateMediaThumbnail(const QString& path, PlaylistMediaType mediaType,
                                            std::optional<qint64> knownDurationMs,
                                            const QSize& size, bool preferAudioAlbumArt);

// The same, returning early with a failed result soon after `cancelled` is raised (except
// during discovery, image decoding and PDF rendering).
MediaThumbnailResult generateMediaThumbnailInternal(const QString& path,
                                                    PlaylistMediaType mediaType,
                                                    std::optional<qint64> knownDurationMs,
                                                    const QSize& size, bool preferAudioAlbumArt,
                                                    const std::atomic<bool>* cancelled);

// The fixed card of a live audio input; null when a side is below 1.
QImage generateLiveAudioThumbnail(const QSize& size);

namespace tavrin::media {

// Short codec names for the panel: "H.264 / AVC (High Profile)" becomes "H.264" and so on.
QString normalizedCodecName(const QString& description);

}  // namespace tavrin::media
