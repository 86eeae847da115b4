#pragma once

#include <QString>

// How the path of a playlist item is read. Pure functions, callable from any thread.

namespace tavrin {

inline constexpr char kLiveAudioPathPrefix[] = "live-audio://";

// A drive-letter path ("C:\", "c:/") or a network share ("\\server", "//server"): media that
// cannot be opened on this platform and is never rewritten.
bool isForeignWindowsMediaPath(const QString& path);

// The absolute path of a media path stored in a playlist document; a relative path is taken
// from the document's folder when a document path is given, else from the current folder.
QString restoredPlaylistMediaPath(const QString& mediaPath, const QString& documentFilePath);

// The file name (with extension) that stands for a media path.
QString playlistMediaFileName(QString mediaPath);

// "live-audio://" + the input id's UTF-8 bytes in URL-safe Base64 without padding.
QString liveAudioSourcePath(const QString& inputId);

// The audio input id of a live audio item path; empty when the path is not one exactly as
// liveAudioSourcePath writes it.
QString liveAudioDeviceId(const QString& itemPath);

}  // namespace tavrin
