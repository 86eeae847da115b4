// Item paths come from playlist documents and device lists: the path rules must never crash,
// and a live audio path is accepted only in the one spelling that writes it back.

#include <QString>

#include <cstdint>
#include <cstdlib>

#include "playlist/playlist_media_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString path = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString id = tavrin::liveAudioDeviceId(path);
    if (!id.isEmpty() && tavrin::liveAudioSourcePath(id) != path) {
        std::abort();
    }
    // Text decoded from UTF-8 is valid Unicode, so every such id must survive the round trip.
    if (!path.isEmpty() && tavrin::liveAudioDeviceId(tavrin::liveAudioSourcePath(path)) != path) {
        std::abort();
    }
    const bool foreign = tavrin::isForeignWindowsMediaPath(path);
    const QString restored =
        tavrin::restoredPlaylistMediaPath(path, QStringLiteral("/shows/a.json"));
    if (foreign && restored != path) {
        std::abort();  // a foreign path is never rewritten
    }
    (void)tavrin::playlistMediaFileName(path);
    return 0;
}
