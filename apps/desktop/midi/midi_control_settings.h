#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

class QSettings;

// The MIDI control record, "midi/control": on/off, the chosen input and the bindings of notes
// and controllers to operator actions, {"enabled": bool, "device": text, "bindings": {action id:
// binding}}. Pure functions, callable from any thread.
namespace tavrin::midiControl {

// {"enabled": false, "device": "", "bindings": {}}.
QJsonObject defaults();
// The stored record normalised; the defaults when there is none or it is not valid as a whole.
QJsonObject load(const QSettings& settings);
// Drops bindings of retired actions and brings volume bindings written for the older fader
// range up to date; everything else is left for validation.
QJsonObject normalized(QJsonObject record);
// Empty when valid; "configuration" for a wrong top level; else the action id of the first
// failing binding, or "<action id> / <earlier action id>" for a control bound twice.
QString validationError(const QJsonObject& record);
// Every bindable action id: the editable shortcuts in display order, the fixed shortcuts, then
// the four volume actions.
QStringList actionIds();
// True for "SetMasterVolume", "SetItemVolume", "SetEditVolume" and "SetBgmVolume" (exact).
bool isVolume(const QString& actionId);

}  // namespace tavrin::midiControl
