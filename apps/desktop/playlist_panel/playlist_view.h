#pragma once

#include <QColor>
#include <QFontMetrics>
#include <QIcon>
#include <QPixmap>
#include <QString>

#include "playlist/playlist_play_sequence.h"
#include "playlist/playlist_types.h"

// Display texts, colours and pictures of playlist items, shared by the playlist entries, the
// item delegate, the context menu and the playlist map. Texts are looked up at each call, so a
// call after a language change answers in the new language.
namespace playlist_view {

enum class StatusIconState : qint32 {
    None = 0,
    CuePending = 1,
    CueReady = 2,
    CueFailed = 3,
    OnAir = 4,
};

QString conversionStageText(PlaylistItemConversionStage stage);
QString conversionStatusText(const PlaylistItemConversionState& state);
QString mediaTypeName(PlaylistMediaType type);

PlaylistPowerPointMode effectivePowerPointMode(const PlaylistItemState& item);
QString powerPointModeBadgeLabel(PlaylistPowerPointMode mode);
QColor powerPointModeBadgeColor(PlaylistPowerPointMode mode);

// Invalid for the default colour: no tint is painted.
QColor playlistItemTint(PlaylistItemColor color);
QString playlistItemColorName(PlaylistItemColor color);
QIcon playlistItemColorIcon(PlaylistItemColor color);

QPixmap createThumbnailPlaceholder(const PlaylistItemState& item);

// "HH:MM:SS.hh"; a negative time reads as 0 and the hours have no upper bound.
QString formatPlaylistPoint(qint64 ms);
QString formatItemPoints(const PlaylistItemSettings& settings);
QString startModeName(PlaylistStartMode mode);
QString formatItemStartMode(const PlaylistItemSettings& settings);
QString formatItemVolume(const PlaylistItemSettings& settings);
QString formatItemModes(const PlaylistItemSettings& settings, int playCount);
// The TYPE field: the file type, followed by the codec in brackets when one is known.
QString formatItemType(const QString& fileType, const QString& codec);
// The TYPE field in `width` pixels: the whole text when it fits; else the file type with the
// codec's short name ("MPEG-1 Layer 3 (MP3)" is "MP3", "H.264 (High Profile)" is "H.264"), or
// the file type alone where the short name only repeats it; else the file type alone, elided.
QString fitItemType(const QString& type, const QFontMetrics& metrics, int width);

QString playlistMapStopReasonText(PlaylistMapStopReason reason);

QIcon createStatusIcon(StatusIconState state);
// The shared icon of the state; a value outside the enumeration is clamped into it.
const QIcon& statusIcon(StatusIconState state);

QIcon createPlaylistViewModeIcon(bool tile);

}  // namespace playlist_view

namespace tavrin {

// The END text of an item: mode name, repeat progress, " + FO" and " + CF".
QString formatPlaylistItemEndMode(const PlaylistItemSettings& settings, int playCount);

}  // namespace tavrin
