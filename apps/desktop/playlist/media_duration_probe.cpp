#include "playlist/media_duration_probe.h"

#include <gst/pbutils/pbutils.h>

#include "playlist/mp3_gapless_tag.h"
#include "playlist/thumbnail_gst_support.h"

using namespace tavrin::media;

namespace {

constexpr GstClockTime kDiscoveryTimeout = 5 * GST_SECOND;
constexpr GstClockTime kMinimumDuration = GST_MSECOND;

QString discovererResultText(GstDiscovererResult result) {
    switch (result) {
        case GST_DISCOVERER_URI_INVALID:
            return QStringLiteral("The media URI is invalid.");
        case GST_DISCOVERER_ERROR:
            return QStringLiteral("An error occurred while analyzing the media.");
        case GST_DISCOVERER_TIMEOUT:
            return QStringLiteral("Timed out while determining the media duration.");
        case GST_DISCOVERER_BUSY:
            return QStringLiteral("Could not start media analysis.");
        case GST_DISCOVERER_MISSING_PLUGINS:
            return QStringLiteral("A plugin required for media analysis is missing.");
        default:
            return QStringLiteral("Could not determine the media duration.");
    }
}

PlaylistMediaType classify(GstDiscovererInfo* info) {
    bool anyVideo = false;
    bool anyImage = false;
    GList* videos = gst_discoverer_info_get_video_streams(info);
    for (GList* it = videos; it; it = it->next) {
        if (gst_discoverer_video_info_is_image(GST_DISCOVERER_VIDEO_INFO(it->data))) {
            anyImage = true;
        } else {
            anyVideo = true;
        }
    }
    gst_discoverer_stream_info_list_free(videos);
    if (anyVideo) {
        return PlaylistMediaType::Video;
    }
    GList* audios = gst_discoverer_info_get_audio_streams(info);
    const bool anyAudio = audios != nullptr;
    gst_discoverer_stream_info_list_free(audios);
    if (anyAudio) {
        return PlaylistMediaType::Audio;
    }
    return anyImage ? PlaylistMediaType::StillImage : PlaylistMediaType::Unknown;
}

}  // namespace

MediaDurationProbeResult probeMediaDuration(const QString& path) {
    MediaDurationProbeResult result;
    if (!gst_is_initialized()) {
        result.errorDetail = QStringLiteral("Could not initialize media analysis.");
        return result;
    }
    GError* error = nullptr;
    GObjectHolder<GstDiscoverer> discoverer(gst_discoverer_new(kDiscoveryTimeout, &error));
    if (!discoverer) {
        result.errorDetail = takeGErrorDetail(&error);
        if (result.errorDetail.isEmpty()) {
            result.errorDetail = QStringLiteral("Could not initialize media analysis.");
        }
        return result;
    }
    g_clear_error(&error);
    // An MP3's length is that of its sound, without the encoder's delay and padding.
    exposeMp3GaplessTags(discoverer.get());

    const QByteArray uri = fileUri(path);
    GObjectHolder<GstDiscovererInfo> info(
        gst_discoverer_discover_uri(discoverer.get(), uri.constData(), &error));
    const QString libraryDetail = takeGErrorDetail(&error);
    if (!info) {
        result.errorDetail = libraryDetail.isEmpty()
                                 ? QStringLiteral("Could not analyze the media.")
                                 : libraryDetail;
        return result;
    }
    const GstDiscovererResult outcome = gst_discoverer_info_get_result(info.get());
    if (outcome != GST_DISCOVERER_OK) {
        result.errorDetail =
            libraryDetail.isEmpty() ? discovererResultText(outcome) : libraryDetail;
        return result;
    }

    result.mediaType = classify(info.get());
    result.stillImage = result.mediaType == PlaylistMediaType::StillImage;
    const GstClockTime duration = gst_discoverer_info_get_duration(info.get());
    const bool timed = result.mediaType == PlaylistMediaType::Video
                       || result.mediaType == PlaylistMediaType::Audio;
    if (timed && GST_CLOCK_TIME_IS_VALID(duration) && duration >= kMinimumDuration) {
        result.durationMs = qint64(duration / GST_MSECOND);
        result.succeeded = true;
    } else if (result.stillImage) {
        result.succeeded = true;
    } else {
        result.errorDetail = QStringLiteral("Could not determine the media duration.");
    }
    return result;
}
