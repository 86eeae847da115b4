/*
 * Sorts out the kinds of path a playlist item can hold: local files, Windows paths and live audio
 * inputs. Stored paths are made absolute for use, Windows paths pass through unchanged, and an
 * audio input id is turned into a path and back.
 */
#include "playlist/playlist_media_paths.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>

namespace tavrin {

namespace {

constexpr auto kLiveAudioBase64 = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

// Plain ASCII only; QChar::isLetter would also accept letters that cannot name a drive.
bool isAsciiLetter(QChar c) {
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
           || (c >= QLatin1Char('a') && c <= QLatin1Char('z'));
}

}  // namespace

bool isForeignWindowsMediaPath(const QString& path) {
    if (path.size() >= 3 && isAsciiLetter(path.at(0)) && path.at(1) == QLatin1Char(':')
        && (path.at(2) == QLatin1Char('/') || path.at(2) == QLatin1Char('\\'))) {
        return true;
    }
    return path.startsWith(QLatin1String("\\\\")) || path.startsWith(QLatin1String("//"));
}

QString restoredPlaylistMediaPath(const QString& mediaPath, const QString& documentFilePath) {
    if (isForeignWindowsMediaPath(mediaPath)) {
        return mediaPath;
    }
    // "../clips/x.mp4" in "/shows/a/list.json" gives "/shows/a/../clips/x.mp4".
    if (!documentFilePath.isEmpty() && QDir::isRelativePath(mediaPath)) {
        // QDir::absoluteFilePath keeps "." and ".." as written.
        return QFileInfo(documentFilePath).absoluteDir().absoluteFilePath(mediaPath);
    }
    return QFileInfo(mediaPath).absoluteFilePath();
}

QString playlistMediaFileName(QString mediaPath) {
    // Only for Windows paths: elsewhere a backslash may be part of the file name. "C:\clips\a.mp4"
    // gives "a.mp4".
    if (isForeignWindowsMediaPath(mediaPath)) {
        mediaPath.replace(QLatin1Char('\\'), QLatin1Char('/'));
    }
    return QFileInfo(mediaPath).fileName();
}

QString liveAudioSourcePath(const QString& inputId) {
    return QLatin1String(kLiveAudioPathPrefix)
           + QString::fromLatin1(inputId.toUtf8().toBase64(kLiveAudioBase64));
}

QString liveAudioDeviceId(const QString& itemPath) {
    const QLatin1String prefix(kLiveAudioPathPrefix);
    if (!itemPath.startsWith(prefix)) {
        return {};
    }
    // Characters outside Latin-1 do not survive this step and so fail the decoding or the
    // comparison below.
    const QByteArray encoded = itemPath.mid(prefix.size()).toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(
        encoded, kLiveAudioBase64 | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        return {};
    }
    const QString id = QString::fromUtf8(*decoded);
    // Only the one canonical spelling is accepted, so an id has exactly one item path.
    if (id.isEmpty() || liveAudioSourcePath(id) != itemPath) {
        return {};
    }
    return id;
}

}  // namespace tavrin
