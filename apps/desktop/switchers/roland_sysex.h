#pragma once

#include "switchers/roland_switcher_profiles.h"

#include <QByteArray>
#include <QString>

// Roland exclusive messages: data set (DT1, 0x12) and data request (RQ1, 0x11) with Roland's
// checksum, for the models driven over USB MIDI.

namespace tavrin {

// F0 41, device id, model id, command, `body` (address and data, or address and size),
// checksum, F7. Checks nothing.
QByteArray rolandSysEx(RolandSwitcherModel model, int deviceId, int command,
                       const QByteArray& body);
// True for a well-formed DT1 from that model and device id; then the address (3 bytes) and the
// data. The outputs stay untouched on false.
bool decodeRolandSysEx(RolandSwitcherModel model, int deviceId, const QByteArray& message,
                       QByteArray* address, QByteArray* data);
// Lower-case hex byte pairs separated by one space, as the check record shows messages.
QString rolandHexText(const QByteArray& bytes);

}  // namespace tavrin
