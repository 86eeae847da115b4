#pragma once

// Stand-ins for the playlist enumerations that travel as action arguments; the registry knows
// them by their type names, so these exercise the same checks as the playlist library's own.

#include <QMetaType>

enum class PlaylistStartMode : int { Pause, Play };
enum class PlaylistEndMode : int { Stop, Pause, Repeat, Next, Goto };
enum class PlaylistRepeatEndMode : int { Stop, Pause, Next, Goto };
enum class PlaylistItemColor : int { Default, Red, Yellow, Blue, Green };
enum class PlaylistBulkOperation : int {
    PlayOnce,
    RepeatAll,
    Shuffle,
    SetBgmMode,
    StandardMode,
    Clear,
    Undo,
    DeletePlaylist
};

Q_DECLARE_METATYPE(PlaylistStartMode)
Q_DECLARE_METATYPE(PlaylistEndMode)
Q_DECLARE_METATYPE(PlaylistRepeatEndMode)
Q_DECLARE_METATYPE(PlaylistItemColor)
Q_DECLARE_METATYPE(PlaylistBulkOperation)
