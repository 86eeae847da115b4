#pragma once

// Plug-in buttons: an EQ button of the ON AIR or EDIT deck doubles as the button of its plug-in
// slot. No plug-in host runs in this build yet, so a bound button stays an "EQ" button and
// showVstEditor declines, leaving the host to open its own EQ window.

#include "audio_routing/audio_routing_services.h"

class QPushButton;

namespace tavrin {

// Marks the button as the plug-in button of the slot ("vstSlot", "vstBinding").
void bindVstButton(QPushButton* button, VstSlot slot);

// False when no plug-in window opened; the caller then opens its own EQ window.
bool showVstEditor(QPushButton* button, VstSlot slot);

// Texts and state of a bound button; false for an unbound one or while plug-ins are off.
bool updateVstButton(QPushButton* button);

}  // namespace tavrin
