/*
 * Finds the panel's controls and builds playlist items and play settings as plain values, so that
 * tests can feed a panel and read back what it shows.
 */
#pragma once

// Small fixtures of the EDIT panel tests: controls by object name and item data.

#include "edit/edit_panel.h"
#include "playlist/playlist_types.h"

#include <QString>
#include <QTest>
#include <QWidget>

namespace tavrin::test::edit_panel {

template <typename T = QWidget>
T* control(const QWidget& panel, const char* name) {
    // Searches the whole tree below the panel. A missing name, or a widget that is not a T, gives
    // null and a warning, so callers check before use.
    T* widget = panel.findChild<T*>(QString::fromLatin1(name));
    if (!widget)
        qWarning("no control %s", name);
    return widget;
}

inline PlaylistItemState item(quint64 id, int number, const QString& name, int playlist = 1) {
    PlaylistItemState state;
    // Fields not set here keep the defaults of PlaylistItemState.
    state.id = id;
    state.itemNumber = number;
    state.playlistNumber = playlist;
    state.displayName = name;
    return state;
}

// An item with every play setting away from its default.
inline PlaylistItemSettings busySettings() {
    PlaylistItemSettings s;
    s.inPointMs = 1500;
    s.outPointMs = 60000;
    s.startMode = PlaylistStartMode::Play;
    s.endMode = PlaylistEndMode::Repeat;
    s.fadeInEnabled = true;
    s.fadeInDurationMs = 2500;
    s.fadeOutEnabled = true;
    s.fadeOutDurationMs = 3000;
    s.endCrossfadeEnabled = true;
    s.endCrossfadeDurationMs = 4000;
    s.gotoTargetItemId = 12;
    s.repeatCount = 3;
    s.repeatEndMode = PlaylistRepeatEndMode::Goto;
    // Levels count tenths of a dB: -120 is -12.0 dB, 30 is +3.0 dB.
    s.nominalVolumeTenthsDb = -120;
    s.nominalAudioDelayFrames = 2;
    s.nominalEqLowTenthsDb = 30;
    s.nominalEqMidTenthsDb = 0;
    s.nominalEqHighTenthsDb = -20;
    return s;
}

}  // namespace tavrin::test::edit_panel
