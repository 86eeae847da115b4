#pragma once

#include <QString>

#include <optional>

#include "playlist/playlist_types.h"

// What one analysis of a media file found.
struct MediaDurationProbeResult {
    // The file can be used: a video or audio stream with a known duration, or a still image.
    bool succeeded = false;
    bool stillImage = false;
    PlaylistMediaType mediaType = PlaylistMediaType::Unknown;
    // Whole milliseconds; absent for still images and on failure.
    std::optional<qint64> durationMs;
    QString errorDetail;
};

// Analyses one local file with a GStreamer discoverer of its own (5 s time-out). Blocking; any
// thread once GStreamer is initialised.
MediaDurationProbeResult probeMediaDuration(const QString& path);
