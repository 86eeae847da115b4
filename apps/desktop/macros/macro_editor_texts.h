#pragma once

#include <QDateTime>
#include <QString>

#include "macros/macro_definition.h"
#include "macros/macro_runner.h"

class PlaylistModel;

// Texts the macro editor window and its step table share. The editor speaks in literal
// English / Japanese pairs, chosen by one flag.
namespace tavrin::macros {

inline QString pick(bool japanese, const QString& ja, const QString& en) {
    return japanese ? ja : en;
}

// The locale's short date and time plus the zone abbreviation; empty for an invalid value.
QString dateText(const QDateTime& dateTime);

QString playlistLabel(const PlaylistModel* model, int playlistNumber, bool japanese);

// "playlist / number / name", or the missing-item or no-target text.
QString itemLabel(const PlaylistModel* model, quint64 itemId, bool japanese);

QString stepTypeText(MacroStepType type, bool japanese);

// Empty for a value outside the enumeration.
QString runnerStateText(MacroRunner::State state, bool japanese);

// A number in its shortest form ("1", "1.5").
QString shortestNumber(double value);

}  // namespace tavrin::macros
