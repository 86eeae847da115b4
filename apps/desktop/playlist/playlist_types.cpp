/*
 * Gives the playlist value types their comparison, range checks, text form and Qt registration.
 * Each enum has one table of words, indexed by its numeric value, which both the word functions
 * and the parse functions use, so writing and reading cannot drift apart. The checks report a
 * result and leave their input as it is; clampedConversionProgress alone forces a value into
 * range. Nothing here depends on an order of calls.
 */
#include "playlist/playlist_types.h"

#include <QUuid>

#include <array>
#include <initializer_list>

// Compares field by field, so a field added to the struct must be added here too, or two settings
// that differ in it count as equal.
bool operator==(const PlaylistItemSettings& a, const PlaylistItemSettings& b) {
    // Two absent OUT points are equal whatever lies behind them; std::optional compares so.
    return a.inPointMs == b.inPointMs && a.outPointMs == b.outPointMs && a.startMode == b.startMode
           && a.endMode == b.endMode && a.fadeInEnabled == b.fadeInEnabled
           && a.fadeInDurationMs == b.fadeInDurationMs && a.fadeOutEnabled == b.fadeOutEnabled
           && a.fadeOutDurationMs == b.fadeOutDurationMs
           && a.endCrossfadeEnabled == b.endCrossfadeEnabled
           && a.endCrossfadeDurationMs == b.endCrossfadeDurationMs
           && a.gotoTargetItemId == b.gotoTargetItemId && a.repeatCount == b.repeatCount
           && a.repeatEndMode == b.repeatEndMode
           && a.nominalVolumeTenthsDb == b.nominalVolumeTenthsDb
           && a.nominalAudioDelayFrames == b.nominalAudioDelayFrames
           && a.nominalEqLowTenthsDb == b.nominalEqLowTenthsDb
           && a.nominalEqMidTenthsDb == b.nominalEqMidTenthsDb
           && a.nominalEqHighTenthsDb == b.nominalEqHighTenthsDb;
}

// A default-constructed snapshot gets a fresh random id, so two of them differ even when both are
// empty. Code that restores a stored document has to overwrite it.
PlaylistModelSnapshot::PlaylistModelSnapshot()
    : documentId(QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

namespace tavrin::playlist {

namespace {

// Both bounds belong to the range.
template <typename T>
bool within(T value, T low, T high) {
    return value >= low && value <= high;
}

// A value outside the table, such as a number cast to the enum, gives a null string instead of a
// read past the end. Index 2 in kEndModeWords gives "repeat".
template <typename Enum, size_t N>
QString wordOf(Enum value, const std::array<const char*, N>& words) {
    const auto index = static_cast<qint64>(value);
    if (index < 0 || index >= static_cast<qint64>(N)) {
        return {};
    }
    return QString::fromLatin1(words[static_cast<size_t>(index)]);
}

// The match is exact and case-sensitive: "Video" does not match "video". On failure *value keeps
// what it held, and a null pointer is allowed for a mere check of the word.
template <typename Enum, size_t N>
bool parseWord(const QString& word, const std::array<const char*, N>& words, Enum* value) {
    for (size_t i = 0; i < N; ++i) {
        if (word == QLatin1String(words[i])) {
            if (value) {
                *value = static_cast<Enum>(i);
            }
            return true;
        }
    }
    return false;
}

// In these tables the position is the enum's number. Moving or inserting a word changes the
// meaning in both directions, and a new enumerator needs its word at the matching place.
constexpr std::array<const char*, 4> kSourceTypeWords = {"file", "uvc", "powerpoint", "pdf"};
constexpr std::array<const char*, 6> kMediaTypeWords = {"unknown",    "video",        "audio",
                                                        "stillImage", "presentation", "pdf"};
constexpr std::array<const char*, 4> kPowerPointModeWords = {"none", "native", "video",
                                                             "pngSequence"};
constexpr std::array<const char*, 2> kStartModeWords = {"pause", "play"};
constexpr std::array<const char*, 5> kEndModeWords = {"stop", "pause", "repeat", "next", "goto"};
// Has no "repeat", so "next" is at 2 here but at 3 in kEndModeWords. The numbers of the two enums
// are not interchangeable.
constexpr std::array<const char*, 4> kRepeatEndModeWords = {"stop", "pause", "next", "goto"};
constexpr std::array<const char*, 5> kItemColorWords = {"default", "red", "yellow", "blue",
                                                        "green"};
constexpr std::array<const char*, 2> kPlaylistModeWords = {"standard", "bgm"};

}  // namespace

// Checks the numbers in the settings and nothing outside them: whether gotoTargetItemId names an
// existing item is not tested, nor are startMode and endMode.
bool isValidItemSettings(const PlaylistItemSettings& s) {
    for (const qint32 gain :
         {s.nominalEqLowTenthsDb, s.nominalEqMidTenthsDb, s.nominalEqHighTenthsDb}) {
        if (!within(gain, -kMaxEqTenthsDb, kMaxEqTenthsDb)) {
            return false;
        }
    }
    if (!within(s.nominalAudioDelayFrames, 0, kMaxAudioDelayFrames) || s.inPointMs < 0) {
        return false;
    }
    // An absent OUT point is valid. A present one must lie after the IN point, so 1000 to 1000 is
    // refused as empty.
    if (s.outPointMs && *s.outPointMs <= s.inPointMs) {
        return false;
    }
    // The document stores edit points as JSON numbers, exact only up to 2^53 - 1; a point
    // beyond could be held but never saved.
    constexpr qint64 kMaxStoredMs = 9007199254740991LL;
    if (s.inPointMs > kMaxStoredMs || (s.outPointMs && *s.outPointMs > kMaxStoredMs)) {
        return false;
    }
    // Checked even when the fade or crossfade is switched off, so that enabling it later cannot
    // bring an out-of-range duration into use.
    for (const qint64 duration :
         {s.fadeInDurationMs, s.fadeOutDurationMs, s.endCrossfadeDurationMs}) {
        if (!within(duration, kMinFadeDurationMs, kMaxFadeDurationMs)) {
            return false;
        }
    }
    // A repeat count of 0 passes; the play sequence reads it as endless. The enum is compared as a
    // number because a cast can give it a value that has no enumerator.
    return within(s.repeatCount, 0, kMaxRepeatCount)
           && within(static_cast<qint32>(s.repeatEndMode), 0, 3)
           && within(s.nominalVolumeTenthsDb, kMinVolumeTenthsDb, kMaxVolumeTenthsDb);
}

// Tells whether mode, source and media type fit together; each mode other than None allows exactly
// one pair.
bool isMatchingPowerPointMode(PlaylistPowerPointMode mode, PlaylistSourceType source,
                              PlaylistMediaType media) {
    switch (mode) {
        case PlaylistPowerPointMode::None:
            // Pdf source and Pdf media must come together or not at all. File with Video gives
            // false == false and passes; Pdf with Video gives true == false and fails.
            return (source == PlaylistSourceType::Pdf) == (media == PlaylistMediaType::Pdf);
        case PlaylistPowerPointMode::Native:
            return source == PlaylistSourceType::PowerPoint
                   && media == PlaylistMediaType::Presentation;
        case PlaylistPowerPointMode::Video:
            return source == PlaylistSourceType::File && media == PlaylistMediaType::Video;
        case PlaylistPowerPointMode::PngSequence:
            return source == PlaylistSourceType::File && media == PlaylistMediaType::StillImage;
    }
    // Reached by a value that is none of the enumerators, which matches nothing.
    return false;
}

// Maps by name, since a cast would be wrong: going by the word tables, Next is 2 as a repeat end
// but 3 as an end mode, where 2 is Repeat.
PlaylistEndMode endModeForRepeatEnd(PlaylistRepeatEndMode mode) {
    switch (mode) {
        case PlaylistRepeatEndMode::Stop:
            return PlaylistEndMode::Stop;
        case PlaylistRepeatEndMode::Next:
            return PlaylistEndMode::Next;
        case PlaylistRepeatEndMode::Goto:
            return PlaylistEndMode::Goto;
        // Shares the final return with values outside the enum, so an unknown repeat end also
        // becomes Pause.
        case PlaylistRepeatEndMode::Pause:
            break;
    }
    return PlaylistEndMode::Pause;
}

// A value of -5 becomes 0, and one above kMaxConversionProgress becomes that maximum.
qint32 clampedConversionProgress(qint32 progress) {
    return qBound(0, progress, kMaxConversionProgress);
}

// This and the word functions after it return a null string for a value outside their table, so a
// caller that writes the word out should expect an empty one.
QString sourceTypeWord(PlaylistSourceType value) {
    return wordOf(value, kSourceTypeWords);
}
QString mediaTypeWord(PlaylistMediaType value) {
    return wordOf(value, kMediaTypeWords);
}
QString powerPointModeWord(PlaylistPowerPointMode value) {
    return wordOf(value, kPowerPointModeWords);
}
QString startModeWord(PlaylistStartMode value) {
    return wordOf(value, kStartModeWords);
}
QString endModeWord(PlaylistEndMode value) {
    return wordOf(value, kEndModeWords);
}
QString repeatEndModeWord(PlaylistRepeatEndMode value) {
    return wordOf(value, kRepeatEndModeWords);
}
QString itemColorWord(PlaylistItemColor value) {
    return wordOf(value, kItemColorWords);
}
QString playlistModeWord(PlaylistMode value) {
    return wordOf(value, kPlaylistModeWords);
}

// This and the parse functions after it return false for an unknown word and leave *value alone,
// so a default set beforehand survives.
bool parseSourceType(const QString& word, PlaylistSourceType* value) {
    return parseWord(word, kSourceTypeWords, value);
}
bool parseMediaType(const QString& word, PlaylistMediaType* value) {
    return parseWord(word, kMediaTypeWords, value);
}
bool parsePowerPointMode(const QString& word, PlaylistPowerPointMode* value) {
    return parseWord(word, kPowerPointModeWords, value);
}
bool parseStartMode(const QString& word, PlaylistStartMode* value) {
    return parseWord(word, kStartModeWords, value);
}
bool parseEndMode(const QString& word, PlaylistEndMode* value) {
    return parseWord(word, kEndModeWords, value);
}
bool parseRepeatEndMode(const QString& word, PlaylistRepeatEndMode* value) {
    return parseWord(word, kRepeatEndModeWords, value);
}
bool parseItemColor(const QString& word, PlaylistItemColor* value) {
    return parseWord(word, kItemColorWords, value);
}
bool parsePlaylistMode(const QString& word, PlaylistMode* value) {
    return parseWord(word, kPlaylistModeWords, value);
}

void registerPlaylistMetaTypes() {
    // The static local runs the registration once, even with calls from several threads, and later
    // calls just pass over it. A type added to the list becomes known to Qt's meta type system at
    // the first call.
    static const bool registered = [] {
        qRegisterMetaType<PlaylistItemSettings>();
        qRegisterMetaType<PlaylistStartMode>();
        qRegisterMetaType<PlaylistEndMode>();
        qRegisterMetaType<PlaylistRepeatEndMode>();
        qRegisterMetaType<PlaylistItemColor>();
        qRegisterMetaType<PlaylistMode>();
        qRegisterMetaType<PlaylistBulkOperation>();
        qRegisterMetaType<MacroDefinition>();
        return true;
    }();
    Q_UNUSED(registered);
}

}  // namespace tavrin::playlist
