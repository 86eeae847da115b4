/*
 * Maps switches in a settings file to typed values and back, with the QSettings object always
 * supplied by the caller. Loaders hand QSettings a default, so a missing entry still gives a
 * usable answer. Savers set their whole group of keys and then go through one flush helper, whose
 * result they return. The background colour has a loader here but no saver.
 */
#include "settings/player_settings.h"

#include <QSettings>

namespace tavrin {

namespace playerSettingsKeys {
// The extern declarations in the header give these constants external linkage; a namespace-scope
// const would otherwise be private to its source file. Renaming a string orphans values already
// stored under it.
const QString editActivationMode = QStringLiteral("playlist/editActivationMode");
const QString autoSelectNextItemAfterOnAir =
    QStringLiteral("playlist/autoSelectNextItemAfterOnAir");
const QString preferAudioAlbumArt = QStringLiteral("playlist/preferAudioAlbumArt");
const QString toggleMode = QStringLiteral("onAir/toggleMode");
const QString allowSameItemRetake = QStringLiteral("onAir/allowSameItemRetake");
const QString showPlaybackRateControls = QStringLiteral("onAir/showPlaybackRateControls");
const QString disableFtbButton = QStringLiteral("onAir/disableFtbButton");
const QString showBgmPlayerControls = QStringLiteral("audio/showBgmPlayerControls");
const QString backgroundColor = QStringLiteral("player/backgroundColor");
}  // namespace playerSettingsKeys

namespace keys = playerSettingsKeys;

namespace {

// setValue() only changes the in-memory state and reports nothing, so the write is forced here and
// its outcome read from status(). The order matters: before sync() a write failure would not have
// shown up yet.
bool flushed(QSettings& settings) {
    settings.sync();
    return settings.status() == QSettings::NoError;
}

}  // namespace

PlaylistEditActivationMode loadPlaylistEditActivationMode(const QSettings& settings) {
    bool ok = false;
    const int stored = settings.value(keys::editActivationMode, 0).toInt(&ok);
    // Only a stored integer 1 selects Selection. Text such as "abc" clears ok, and an unknown
    // number such as 2 fails the comparison, so both end as EditButton.
    return ok && stored == 1 ? PlaylistEditActivationMode::Selection
                             : PlaylistEditActivationMode::EditButton;
}

bool loadAutoSelectNextItemAfterOnAir(const QSettings& settings) {
    return settings.value(keys::autoSelectNextItemAfterOnAir, false).toBool();
}

bool loadPreferAudioAlbumArt(const QSettings& settings) {
    return settings.value(keys::preferAudioAlbumArt, false).toBool();
}

bool loadOnAirToggleMode(const QSettings& settings) {
    return settings.value(keys::toggleMode, false).toBool();
}

bool loadAllowSameItemOnAirRetake(const QSettings& settings) {
    // Toggle mode is asked first and wins: with both flags stored as true, the answer is still
    // false.
    return !loadOnAirToggleMode(settings)
           && settings.value(keys::allowSameItemRetake, false).toBool();
}

bool loadShowPlaybackRateControls(const QSettings& settings) {
    // Unlike the other switches, this one is on when the key is missing.
    return settings.value(keys::showPlaybackRateControls, true).toBool();
}

bool loadDisableFtbButton(const QSettings& settings) {
    return settings.value(keys::disableFtbButton, false).toBool();
}

bool loadShowBgmPlayerControls(const QSettings& settings) {
    return settings.value(keys::showBgmPlayerControls, false).toBool();
}

QColor loadPlayerBackgroundColor(const QSettings& settings) {
    const QColor colour(
        settings.value(keys::backgroundColor, QStringLiteral("#000000")).toString());
    // Text that QColor cannot parse makes an invalid colour, which is caught before its channels
    // are read. A stored "#80FF0000" is valid and comes out as opaque (255, 0, 0).
    if (!colour.isValid())
        return QColor(Qt::black);
    // The program picture has no transparency: a stored alpha is dropped.
    return QColor(colour.red(), colour.green(), colour.blue());
}

bool savePlaylistSettings(QSettings& settings, PlaylistEditActivationMode mode, bool autoSelectNext,
                          bool preferAlbumArt) {
    // The enum is stored as its number, so the values 0 and 1 are part of the file format and must
    // not be renumbered.
    settings.setValue(keys::editActivationMode, static_cast<int>(mode));
    settings.setValue(keys::autoSelectNextItemAfterOnAir, autoSelectNext);
    settings.setValue(keys::preferAudioAlbumArt, preferAlbumArt);
    return flushed(settings);
}

bool saveOnAirSettings(QSettings& settings, bool allowSameItemRetake, bool showPlaybackRateControls,
                       bool disableFtbButton, bool toggleMode) {
    settings.setValue(keys::toggleMode, toggleMode);
    // With allowSameItemRetake and toggleMode both true, false is written, so the earlier retake
    // choice is not kept for when toggle mode is switched off.
    settings.setValue(keys::allowSameItemRetake, allowSameItemRetake && !toggleMode);
    settings.setValue(keys::showPlaybackRateControls, showPlaybackRateControls);
    settings.setValue(keys::disableFtbButton, disableFtbButton);
    return flushed(settings);
}

bool saveAudioSettings(QSettings& settings, bool showBgmPlayerControls) {
    settings.setValue(keys::showBgmPlayerControls, showBgmPlayerControls);
    return flushed(settings);
}

}  // namespace tavrin
