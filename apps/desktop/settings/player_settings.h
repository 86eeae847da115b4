#pragma once

#include <QColor>
#include <QString>

class QSettings;

// The playlist, ON AIR and BGM player switches of the settings file. The retake flag and the
// one-button toggle never hold at once: the writer stores retake false in toggle mode and the
// reader answers false for it when toggle mode is stored.

namespace tavrin {

// How a playlist item reaches the EDIT deck; shared with the playlist panel.
enum class PlaylistEditActivationMode { EditButton = 0, Selection = 1 };

namespace playerSettingsKeys {
extern const QString editActivationMode;
extern const QString autoSelectNextItemAfterOnAir;
extern const QString preferAudioAlbumArt;
extern const QString toggleMode;
extern const QString allowSameItemRetake;
extern const QString showPlaybackRateControls;
extern const QString disableFtbButton;
extern const QString showBgmPlayerControls;
extern const QString backgroundColor;
}  // namespace playerSettingsKeys

PlaylistEditActivationMode loadPlaylistEditActivationMode(const QSettings& settings);
bool loadAutoSelectNextItemAfterOnAir(const QSettings& settings);
bool loadPreferAudioAlbumArt(const QSettings& settings);
bool loadOnAirToggleMode(const QSettings& settings);
bool loadAllowSameItemOnAirRetake(const QSettings& settings);
bool loadShowPlaybackRateControls(const QSettings& settings);
bool loadDisableFtbButton(const QSettings& settings);
bool loadShowBgmPlayerControls(const QSettings& settings);
// The ON AIR picture's background; a missing or unreadable colour is black.
QColor loadPlayerBackgroundColor(const QSettings& settings);

// Each writer flushes and answers whether the file took the values.
bool savePlaylistSettings(QSettings& settings, PlaylistEditActivationMode mode, bool autoSelectNext,
                          bool preferAlbumArt);
bool saveOnAirSettings(QSettings& settings, bool allowSameItemRetake, bool showPlaybackRateControls,
                       bool disableFtbButton, bool toggleMode);
bool saveAudioSettings(QSettings& settings, bool showBgmPlayerControls);

}  // namespace tavrin
