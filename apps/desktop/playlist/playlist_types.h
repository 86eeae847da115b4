#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

#include <optional>

#include "macros/macro_definition.h"

// Value records and enumerations of playlists and playlist items, shared by the model, the
// playlist document, the playout paths, the panels and the macros. The enumerators' numbers
// travel in memory, signals and action arguments; their words are what the document stores.

enum class PlaylistSourceType : qint32 { File = 0, Uvc = 1, PowerPoint = 2, Pdf = 3 };

enum class PlaylistMediaType : qint32 {
    Unknown = 0,
    Video = 1,
    Audio = 2,
    StillImage = 3,
    Presentation = 4,
    Pdf = 5,
};

enum class PlaylistPowerPointMode : qint32 { None = 0, Native = 1, Video = 2, PngSequence = 3 };

enum class PlaylistStartMode : qint32 { Pause = 0, Play = 1 };

enum class PlaylistEndMode : qint32 { Stop = 0, Pause = 1, Repeat = 2, Next = 3, Goto = 4 };

// Numbers differ from PlaylistEndMode: repeat-end Next (2) is end mode Next (3), Goto (3) is
// end mode Goto (4).
enum class PlaylistRepeatEndMode : qint32 { Stop = 0, Pause = 1, Next = 2, Goto = 3 };

enum class PlaylistItemColor : qint32 { Default = 0, Red = 1, Yellow = 2, Blue = 3, Green = 4 };

enum class PlaylistMode : qint32 { Standard = 0, Bgm = 1 };

enum class PlaylistCueState : qint32 { None = 0, Queued = 1, Preparing = 2, Ready = 3, Failed = 4 };

enum class PlaylistItemConversionStage : qint32 {
    Waiting = 0,
    Preparing = 1,
    Exporting = 2,
    Rendering = 3,
    Encoding = 4,
    AnalysisWaiting = 5,
    Analyzing = 6,
};

// Applied by the model to every item of one playlist.
enum class PlaylistBulkPlaybackOperation : qint32 {
    PlayOnce = 0,
    RepeatAll = 1,
    Shuffle = 2,
    BgmMode = 3,
    StandardMode = 4,
};

// What the playlist panel's bulk menu asks of the main controller; 5 to 7 are carried out with
// the model's removal operations and its one-level undo.
enum class PlaylistBulkOperation : qint32 {
    PlayOnce = 0,
    RepeatAll = 1,
    Shuffle = 2,
    BgmMode = 3,
    StandardMode = 4,
    ClearPlaylist = 5,
    Undo = 6,
    DeletePlaylist = 7,
};

struct PlaylistItemSettings {
    qint64 inPointMs = 0;
    std::optional<qint64> outPointMs;
    PlaylistStartMode startMode = PlaylistStartMode::Pause;
    PlaylistEndMode endMode = PlaylistEndMode::Pause;
    bool fadeInEnabled = false;
    qint64 fadeInDurationMs = 1000;
    bool fadeOutEnabled = false;
    qint64 fadeOutDurationMs = 1000;
    bool endCrossfadeEnabled = false;
    qint64 endCrossfadeDurationMs = 1000;
    quint64 gotoTargetItemId = 0;
    qint32 repeatCount = 0;
    PlaylistRepeatEndMode repeatEndMode = PlaylistRepeatEndMode::Pause;
    qint32 nominalVolumeTenthsDb = 0;
    qint32 nominalAudioDelayFrames = 0;
    qint32 nominalEqLowTenthsDb = 0;
    qint32 nominalEqMidTenthsDb = 0;
    qint32 nominalEqHighTenthsDb = 0;

    friend bool operator==(const PlaylistItemSettings& a, const PlaylistItemSettings& b);
};

struct PlaylistItemState {
    quint64 id = 0;
    qint32 itemNumber = 0;
    qint32 playlistNumber = 0;
    QString filePath;
    QString displayName;
    PlaylistSourceType sourceType = PlaylistSourceType::File;
    PlaylistMediaType mediaType = PlaylistMediaType::Unknown;
    PlaylistPowerPointMode powerPointMode = PlaylistPowerPointMode::None;
    PlaylistItemColor color = PlaylistItemColor::Default;
    bool separatorBelow = false;
    PlaylistItemSettings settings;
};

struct PlaylistState {
    qint32 number = 0;
    QString name;
    PlaylistMode mode = PlaylistMode::Standard;
    bool manualCrossfadeEnabled = false;
};

struct PlaylistItemConversionState {
    PlaylistItemConversionStage stage = PlaylistItemConversionStage::Waiting;
    qint32 progress = 0;  // per mille, 0 to 1000
};

struct PlaylistItemRegistration {
    QString filePath;
    QString displayName;
    PlaylistSourceType sourceType = PlaylistSourceType::File;
    PlaylistMediaType mediaType = PlaylistMediaType::Unknown;
    PlaylistPowerPointMode powerPointMode = PlaylistPowerPointMode::None;
    PlaylistItemColor color = PlaylistItemColor::Default;
    bool separatorBelow = false;
    PlaylistItemSettings settings;
    qint32 playlistNumber = 0;
    std::optional<PlaylistItemConversionState> conversionState;
};

struct PlaylistModelSnapshot {
    PlaylistModelSnapshot();

    QList<PlaylistState> playlists;
    QList<PlaylistItemState> items;
    qint32 activePlaylistNumber = 1;
    qint64 manualCrossfadeDurationMs = 1000;
    QString documentId;
    QList<MacroDefinition> macros;
    quint64 nextItemId = 1;
};

namespace tavrin::playlist {

inline constexpr qint64 kMinFadeDurationMs = 100;
inline constexpr qint64 kMaxFadeDurationMs = 60000;
inline constexpr qint32 kMaxRepeatCount = 9999;
inline constexpr qint32 kMinVolumeTenthsDb = -960;
inline constexpr qint32 kMaxVolumeTenthsDb = 60;
inline constexpr qint32 kMaxAudioDelayFrames = 6;
inline constexpr qint32 kMaxEqTenthsDb = 150;
inline constexpr qint32 kMaxConversionProgress = 1000;

// Limits of the playlist document, which the model keeps too so that it never holds a state
// that its own saved document would refuse.
inline constexpr int kMaxPlaylists = 128;
inline constexpr int kMaxItems = 10000;
inline constexpr int kMaxTextLength = 4096;

// The rule of valid item settings; start mode, end mode and the GOTO target are not part of it.
bool isValidItemSettings(const PlaylistItemSettings& settings);

// The rule of matching PowerPoint mode for an item's mode, source and media type.
bool isMatchingPowerPointMode(PlaylistPowerPointMode mode, PlaylistSourceType source,
                              PlaylistMediaType media);

// End mode that a repeat-end mode stands for (Next 2 → Next 3, Goto 3 → Goto 4); Pause for
// any value outside the enumeration.
PlaylistEndMode endModeForRepeatEnd(PlaylistRepeatEndMode mode);

qint32 clampedConversionProgress(qint32 progress);

// Document words of the enumerations; empty for a value outside the enumeration.
QString sourceTypeWord(PlaylistSourceType value);
QString mediaTypeWord(PlaylistMediaType value);
QString powerPointModeWord(PlaylistPowerPointMode value);
QString startModeWord(PlaylistStartMode value);
QString endModeWord(PlaylistEndMode value);
QString repeatEndModeWord(PlaylistRepeatEndMode value);
QString itemColorWord(PlaylistItemColor value);
QString playlistModeWord(PlaylistMode value);

// Each parser accepts exactly one word per enumerator (case-sensitive) and fails otherwise.
bool parseSourceType(const QString& word, PlaylistSourceType* value);
bool parseMediaType(const QString& word, PlaylistMediaType* value);
bool parsePowerPointMode(const QString& word, PlaylistPowerPointMode* value);
bool parseStartMode(const QString& word, PlaylistStartMode* value);
bool parseEndMode(const QString& word, PlaylistEndMode* value);
bool parseRepeatEndMode(const QString& word, PlaylistRepeatEndMode* value);
bool parseItemColor(const QString& word, PlaylistItemColor* value);
bool parsePlaylistMode(const QString& word, PlaylistMode* value);

// Registers the meta types that travel in signals and QVariant action arguments. Idempotent;
// the model calls it on construction.
void registerPlaylistMetaTypes();

}  // namespace tavrin::playlist

Q_DECLARE_METATYPE(PlaylistItemSettings)
Q_DECLARE_METATYPE(PlaylistStartMode)
Q_DECLARE_METATYPE(PlaylistEndMode)
Q_DECLARE_METATYPE(PlaylistRepeatEndMode)
Q_DECLARE_METATYPE(PlaylistItemColor)
Q_DECLARE_METATYPE(PlaylistMode)
Q_DECLARE_METATYPE(PlaylistBulkOperation)
