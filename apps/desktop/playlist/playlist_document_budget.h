#pragma once

// What a playlist document costs against the reader's limits: the scan that charges raw JSON
// bytes before anything is built from them, and the cost of model records as the writer will
// encode them, so that the model never holds more than a document can carry.

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>

#include "macros/macro_definition.h"
#include "playlist/playlist_types.h"

namespace tavrin::playlist::document {

inline constexpr qint64 kMaxDocumentBytes = 16777216;
inline constexpr qint64 kMaxValues = 500000;
inline constexpr qint64 kMaxStringUnits = kMaxTextLength;
inline constexpr qint64 kMaxTotalStringUnits = 8388608;

// Bytes, JSON values and UTF-16 code units of strings (member names included), as the reader
// counts them.
struct Cost {
    qint64 bytes = 0;
    qint64 values = 0;
    qint64 stringUnits = 0;

    Cost& operator+=(const Cost& other) {
        bytes += other.bytes;
        values += other.values;
        stringUnits += other.stringUnits;
        return *this;
    }
    Cost& operator-=(const Cost& other) {
        bytes -= other.bytes;
        values -= other.values;
        stringUnits -= other.stringUnits;
        return *this;
    }
    friend Cost operator+(Cost a, const Cost& b) { return a += b; }
    friend Cost operator-(Cost a, const Cost& b) { return a -= b; }
    bool withinLimits() const {
        return bytes <= kMaxDocumentBytes && values <= kMaxValues
               && stringUnits <= kMaxTotalStringUnits;
    }
};

enum class ScanOutcome {
    Complete,   // well formed as far as the scan tells; `totals` hold the whole document
    Malformed,  // stopped where the JSON parser fails too; the parser names the fault
    Refused,    // a limit, a repeated member name or the cancel flag; `error` says which
};

struct ScanLimits {
    qint64 values = kMaxValues;
    qint64 stringUnits = kMaxStringUnits;
    qint64 totalStringUnits = kMaxTotalStringUnits;
};

struct ScanResult {
    ScanOutcome outcome = ScanOutcome::Complete;
    Cost totals;
    qint64 longestString = 0;
    qint64 offset = 0;  // where a malformed scan stopped
};

// One pass over the bytes with the tokenisation of Qt's JSON parser: counts values and string
// units against `limits` and refuses a member name repeated in one object, polling `cancel`,
// so that a document over the limits is refused before the parser builds any of it.
ScanResult scanJson(const QByteArray& json, QString* error, const std::atomic<bool>* cancel,
                    const ScanLimits& limits = {});

// Bytes the writer spends on the text, quotes excluded: UTF-8, escapes as Qt writes them.
qint64 encodedTextBytes(const QString& text);

// Upper bounds of what each record adds to the written document: numbers and words at their
// widest, the record's own texts as encoded.
Cost itemCost(const PlaylistItemState& item);
Cost playlistCost(const PlaylistState& playlist);
// The root object with no playlists and no macros.
Cost rootCost();
// What the macro list adds to the root.
Cost macrosCost(const QList<MacroDefinition>& macros, qint64* longestString = nullptr);

// The same, macro by macro: a list costs what its macros cost one by one plus what joining
// that many of them adds, exactly as macrosCost counts it, so that an edit of one macro is
// measured without writing the others again.
struct MacroCost {
    Cost cost;
    qint64 longestString = 0;
};
MacroCost macroCost(const MacroDefinition& macro);
Cost macroJoinCost(qsizetype macroCount);

}  // namespace tavrin::playlist::document
