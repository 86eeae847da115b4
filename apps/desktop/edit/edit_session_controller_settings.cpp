// The EDIT item's play settings, the two toggles, the EDIT reset and the input-signal lamp.

#include "audio_routing/edit_pfl_output.h"
#include "edit/edit_panel.h"
#include "edit/edit_session_controller.h"
#include "frame/application_log.h"
#include "playlist/playlist_model.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTextStream>

#include <algorithm>
#include <cmath>

namespace {

QString onOff(bool on) {
    return on ? QStringLiteral("ON") : QStringLiteral("OFF");
}

// One decimal place is kept, so 1500 ms reads "1.5".
QString seconds(qint64 ms) {
    return QString::number(double(ms) / 1000.0, 'f', 1);
}

bool mediaLoaded(EditPlayer& player) {
    return player.hasMedia();
}

}  // namespace

// Gives HH:MM:SS.hh with the last field in hundredths, cut off rather than rounded: 3,723,456 ms
// becomes "01:02:03.45". Negative input counts as zero. Hours are not wrapped, so a hundred hours
// or more simply widens the first field.
QString formatTime(qint64 ms) {
    if (ms < 0)
        ms = 0;
    const auto field = [](qint64 value) {
        return QStringLiteral("%1").arg(value, 2, 10, QChar('0'));
    };
    return QStringLiteral("%1:%2:%3.%4")
        .arg(field(ms / 3'600'000), field(ms / 60'000 % 60), field(ms / 1000 % 60),
             field(ms / 10 % 100));
}

// Opens, appends to and closes the log on each call, so no file handle is kept between lines. A
// log that cannot be opened drops the line silently; the caller is not told.
void appendEditScanLog(const QString& line) {
    // The application's own directory is read-only once installed; the log folder is not.
    QString directory = tavrin::applicationLogDirectory();
    if (directory.isEmpty())
        directory = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
                    + QStringLiteral("/logs");
    // The result is not checked because a missing folder shows up as a failed open just below.
    QDir().mkpath(directory);
    QFile file(QDir(directory).filePath(QStringLiteral("tavrin-edit-scan.log")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    QTextStream out(&file);
    out << QDateTime::currentDateTime().toString(Qt::ISODateWithMs) << ' ' << line << '\n';
}

// Common path of all the setters here: read the stored record, let `allowed` veto it, let `change`
// edit a copy, then write the copy back. Skipped means no write was tried, Refused means the model
// turned the write down. The setters report Saved and Refused in their own words and leave Skipped
// without a message.
EditSessionController::SaveOutcome EditSessionController::saveSettings(
    const std::function<bool(const PlaylistItemState&)>& allowed,
    const std::function<void(PlaylistItemSettings&)>& change) {
    if (!editPanel || !playlistModel)
        return SaveOutcome::Skipped;
    // An item id of 0 stands for no item and gives an empty record, which ends in Skipped.
    const std::optional<PlaylistItemState> record =
        itemId == 0 ? std::nullopt : playlistModel->itemState(itemId);
    // The record must be tested first, since `allowed` dereferences it. The editor state is
    // updated here, so callers need no branch of their own for Skipped.
    if (!record || !allowed(*record) || playlistModel->itemSettingsLocked(itemId)) {
        updateEditorState();
        return SaveOutcome::Skipped;
    }
    // The whole settings struct is copied and written back, so fields that `change` leaves alone
    // keep their stored values.
    PlaylistItemSettings settings = record->settings;
    change(settings);
    return playlistModel->updateItemSettings(itemId, settings) ? SaveOutcome::Saved
                                                               : SaveOutcome::Refused;
}

void EditSessionController::setStartMode(PlaylistStartMode mode) {
    const SaveOutcome outcome = saveSettings(
        [&](const PlaylistItemState& item) {
            // A UVC item is turned away even when media is loaded.
            return mediaLoaded(player) && item.sourceType != PlaylistSourceType::Uvc;
        },
        [&](PlaylistItemSettings& s) { s.startMode = mode; });
    if (outcome == SaveOutcome::Saved)
        status(QStringLiteral("EDIT Start Mode: %1 | %2")
                   .arg(mode == PlaylistStartMode::Play ? QStringLiteral("Play")
                                                        : QStringLiteral("Pause"),
                        itemName),
               false);
    else if (outcome == SaveOutcome::Refused)
        status(QStringLiteral("Could not save the Start Mode."), true);
}

void EditSessionController::setEndMode(PlaylistEndMode mode) {
    const SaveOutcome outcome =
        saveSettings([&](const PlaylistItemState&) { return mediaLoaded(player); },
                     [&](PlaylistItemSettings& s) { s.endMode = mode; });
    // Indexed by the integer value of PlaylistEndMode, so the order here must follow the enum. A
    // value outside 0 to 4 shows "?" instead of reading past the table.
    static const char* const names[] = {"Stop", "Pause", "Repeat", "Next", "GOTO"};
    const int index = int(mode);
    if (outcome == SaveOutcome::Saved)
        status(QStringLiteral("EDIT End Mode: %1 | %2")
                   .arg(QLatin1String(index >= 0 && index < 5 ? names[index] : "?"), itemName),
               false);
    else if (outcome == SaveOutcome::Refused)
        status(QStringLiteral("Could not save the End Mode."), true);
}

// Stores the item to jump to; 0 clears the destination. The change is accepted only while the
// stored settings can lead to a jump: End Mode GOTO, or Repeat with GOTO as its after-mode. The
// End Mode therefore has to be saved before the target.
void EditSessionController::setGotoTarget(quint64 target) {
    const SaveOutcome outcome = saveSettings(
        [&](const PlaylistItemState& item) {
            const PlaylistItemSettings& s = item.settings;
            const bool gotoMode = s.endMode == PlaylistEndMode::Goto
                                  || (s.endMode == PlaylistEndMode::Repeat
                                      && s.repeatEndMode == PlaylistRepeatEndMode::Goto);
            // The test for 0 comes first because "no target" has no item to look up. Any other id
            // must exist in the playlist and have its media online.
            const bool targetUsable =
                target == 0
                || (playlistModel->itemState(target) && !playlistModel->itemMediaOffline(target));
            return mediaLoaded(player) && gotoMode && targetUsable;
        },
        [&](PlaylistItemSettings& s) { s.gotoTargetItemId = target; });
    if (outcome == SaveOutcome::Saved) {
        // Stays "None" for target 0. Item 7 of playlist 2 is shown as "P2-007 | " and its display
        // name.
        QString label = QStringLiteral("None");
        if (target != 0)
            if (const auto state = playlistModel->itemState(target))
                label = QStringLiteral("P%1-%2 | %3")
                            .arg(state->playlistNumber)
                            .arg(state->itemNumber, 3, 10, QChar('0'))
                            .arg(state->displayName);
        // Both texts go into a single arg() call, which replaces the markers in one pass, so a
        // "%2" inside a display name stays as it is.
        status(QStringLiteral("EDIT GOTO: %1 | %2").arg(label, itemName), false);
    } else if (outcome == SaveOutcome::Refused) {
        status(QStringLiteral("Could not save the GOTO destination."), true);
        updateEditorState();
    }
}

void EditSessionController::setRepeatOptions(int count, PlaylistRepeatEndMode endMode) {
    const SaveOutcome outcome = saveSettings(
        [&](const PlaylistItemState& item) {
            // Checks the stored End Mode, so Repeat must already be saved when the count and
            // after-mode arrive.
            return mediaLoaded(player) && item.settings.endMode == PlaylistEndMode::Repeat;
        },
        [&](PlaylistItemSettings& s) {
            s.repeatCount = count;
            s.repeatEndMode = endMode;
        });
    // Not the same order as the End Mode table: there is no Repeat entry, so index 2 is "Next"
    // here and "Repeat" there. It must follow PlaylistRepeatEndMode.
    static const char* const names[] = {"Stop", "Pause", "Next", "GOTO"};
    const int index = int(endMode);
    if (outcome == SaveOutcome::Saved) {
        // A count of 0 is shown as the infinity sign.
        status(QStringLiteral("EDIT Repeat: %1 | After: %2 | %3")
                   .arg(count == 0 ? QStringLiteral("\u221E") : QString::number(count),
                        QLatin1String(index >= 0 && index < 4 ? names[index] : "?"), itemName),
               false);
    } else if (outcome == SaveOutcome::Refused) {
        status(QStringLiteral("Could not save the repeat options."), true);
        updateEditorState();
    }
}

// A live item has no loaded media, so a non-empty live source path is accepted in its place. The
// duration is stored even when the fade is off.
void EditSessionController::setFadeIn(bool enabled, qint64 durationMs) {
    const SaveOutcome outcome = saveSettings(
        [&](const PlaylistItemState&) { return mediaLoaded(player) || !liveSourcePath.isEmpty(); },
        [&](PlaylistItemSettings& s) {
            s.fadeInEnabled = enabled;
            s.fadeInDurationMs = durationMs;
        });
    if (outcome == SaveOutcome::Saved) {
        status(QStringLiteral("EDIT Fade In: %1 (%2 s) | %3")
                   .arg(onOff(enabled), seconds(durationMs), itemName),
               false);
    } else if (outcome == SaveOutcome::Refused) {
        status(QStringLiteral("Could not save the fade-in settings."), true);
        updateEditorState();
    }
}

// Unlike the fade-in, this needs loaded media; a live source path alone is not enough. The
// duration is stored along with an OFF state, which lets toggleFadeOut switch the fade back on
// with the same length.
void EditSessionController::setFadeOut(bool enabled, qint64 durationMs) {
    const SaveOutcome outcome =
        saveSettings([&](const PlaylistItemState&) { return mediaLoaded(player); },
                     [&](PlaylistItemSettings& s) {
                         s.fadeOutEnabled = enabled;
                         s.fadeOutDurationMs = durationMs;
                     });
    if (outcome == SaveOutcome::Saved) {
        status(QStringLiteral("EDIT Fade Out: %1 (%2 s) | %3")
                   .arg(onOff(enabled), seconds(durationMs), itemName),
               false);
    } else if (outcome == SaveOutcome::Refused) {
        status(QStringLiteral("Could not save the fade-out settings."), true);
        updateEditorState();
    }
}

void EditSessionController::setEndCrossfade(bool enabled, qint64 durationMs) {
    const SaveOutcome outcome = saveSettings(
        [&](const PlaylistItemState& item) {
            // Only the modes after which playback goes on take a crossfade; with Stop or Pause the
            // change is skipped.
            const PlaylistEndMode mode = item.settings.endMode;
            return mediaLoaded(player)
                   && (mode == PlaylistEndMode::Repeat || mode == PlaylistEndMode::Next
                       || mode == PlaylistEndMode::Goto);
        },
        [&](PlaylistItemSettings& s) {
            s.endCrossfadeEnabled = enabled;
            s.endCrossfadeDurationMs = durationMs;
        });
    if (outcome == SaveOutcome::Saved) {
        status(QStringLiteral("EDIT End Crossfade: %1 (%2 s) | %3")
                   .arg(onOff(enabled), seconds(durationMs), itemName),
               false);
    } else if (outcome == SaveOutcome::Refused) {
        status(QStringLiteral("Could not save the end crossfade settings."), true);
        updateEditorState();
    }
}

// Saves the volume in tenths of a decibel and passes it to the player as a linear gain once the
// model has accepted it, so a refused save leaves the player's gain alone.
void EditSessionController::setNominalVolume(int volumeTenthsDb) {
    const SaveOutcome outcome = saveSettings(
        [&](const PlaylistItemState&) { return mediaLoaded(player) || !liveSourcePath.isEmpty(); },
        [&](PlaylistItemSettings& s) { s.nominalVolumeTenthsDb = volumeTenthsDb; });
    if (outcome == SaveOutcome::Saved) {
        // Dividing by 200 turns tenths into decibels and applies the amplitude rule in one step:
        // -200 is -20 dB and gives 10^-1 = 0.1, while 0 gives 1.0. From -960 down the gain is
        // exactly zero.
        player.setNominalVolume(
            volumeTenthsDb < -959 ? 0.0 : std::pow(10.0, double(volumeTenthsDb) / 200.0));
        const QString value =
            volumeTenthsDb == -960
                ? QStringLiteral("\u2212\u221E")
                : QStringLiteral("%1 dB").arg(QString::number(volumeTenthsDb / 10.0, 'f', 1));
        status(QStringLiteral("EDIT Nominal Volume: %1 | %2").arg(value, itemName), false);
    } else if (outcome == SaveOutcome::Refused) {
        status(QStringLiteral("Could not save the nominal volume."), true);
        updateEditorState();
    }
}

// The model keeps whole tenths while the player takes decibels, so 15 is saved as 15 and played as
// 1.5. There is no status line; the editor state is updated whatever the outcome.
void EditSessionController::setNominalEq(int low, int mid, int high) {
    const SaveOutcome outcome = saveSettings(
        [&](const PlaylistItemState&) { return mediaLoaded(player) || !liveSourcePath.isEmpty(); },
        [&](PlaylistItemSettings& s) {
            s.nominalEqLowTenthsDb = low;
            s.nominalEqMidTenthsDb = mid;
            s.nominalEqHighTenthsDb = high;
        });
    if (outcome == SaveOutcome::Saved)
        player.setNominalEq(low / 10.0, mid / 10.0, high / 10.0);
    updateEditorState();
}

// Needs loaded media, and the player gets the new delay only after the save succeeded.
void EditSessionController::setNominalDelayFrames(int frames) {
    const SaveOutcome outcome =
        saveSettings([&](const PlaylistItemState&) { return mediaLoaded(player); },
                     [&](PlaylistItemSettings& s) { s.nominalAudioDelayFrames = frames; });
    if (outcome == SaveOutcome::Saved)
        player.setNominalDelayFrames(frames);
    updateEditorState();
}

void EditSessionController::toggleStartMode() {
    if (!playlistModel || itemId == 0)
        return;
    // Reads the stored mode rather than what the panel shows. Any mode other than Play turns into
    // Play.
    if (const auto record = playlistModel->itemState(itemId))
        setStartMode(record->settings.startMode == PlaylistStartMode::Play
                         ? PlaylistStartMode::Pause
                         : PlaylistStartMode::Play);
}

void EditSessionController::toggleFadeOut() {
    if (!playlistModel || itemId == 0)
        return;
    if (const auto record = playlistModel->itemState(itemId))
        setFadeOut(!record->settings.fadeOutEnabled, record->settings.fadeOutDurationMs);
}

// Returns true when the reset is done or has been deferred, and false when shutdown has begun or
// the item could not be prepared for removal.
bool EditSessionController::resetEditor() {
    if (shutdownRequested)
        return false;
    // The callback runs the whole reset again from the top, including the shutdown check, so
    // nothing below may happen yet.
    if (deferItemRemoval(itemId, [this] { resetEditor(); }))
        return true;
    if (!prepareForItemRemoval(itemId))
        return false;
    // The flag is read again after the preparation step, so the PFL output is left alone if
    // shutdown began meanwhile. The signal below is emitted either way.
    if (!shutdownRequested)
        pflOutput->setEnabled(false);
    Q_EMIT pflRequested(false);
    return true;
}

void EditSessionController::updateInputSignalIndicator(const EditPlayer::AudioLevel& level) {
    if (!editPanel)
        return;
    // Time counts from the first reading. The hold logic needs just the differences, so the
    // starting point does not matter.
    if (!inputSignalClock.isValid())
        inputSignalClock.start();
    const EditInputSignalHold::Lamps lamps =
        inputSignalHold.update(level, inputSignalClock.elapsed());
    editPanel->setInputSignalAppearance(lamps.signal, lamps.over);
}

// Stretches short events so that the lamps can be seen. Each reading above the threshold moves the
// end of the hold forward: a signal at 1000 ms lights the lamp until 1250 ms, and another at 1100
// ms extends that to 1350 ms. The over lamp works alike with 500 ms.
EditInputSignalHold::Lamps EditInputSignalHold::update(const EditPlayer::AudioLevel& level,
                                                       qint64 nowMs) {
    // The louder channel decides. The comparison is strict, so the -60.0 floor that LiveEditAudio
    // reports for silence does not light the lamp.
    if (std::max(level.leftDb, level.rightDb) > -60.0)
        signalUntilMs = nowMs + 250;
    if (level.over)
        overUntilMs = nowMs + 500;
    return {nowMs < signalUntilMs, nowMs < overUntilMs};
}
