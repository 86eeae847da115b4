#pragma once

// Plug-in buttons: an EQ button of the ON AIR or EDIT deck doubles as the button of its plug-in
// slot. While plug-ins are on it reads "VST", shows the slot's state and opens the slot's plug-in
// window; while they are off it reads "EQ" and the panel keeps its equaliser.

#include "audio_routing/audio_routing_services.h"

class QPushButton;

namespace tavrin {

// Binds the button to the slot ("vstSlot", "vstBinding") and keeps it up to date with the
// plug-in service; returns what updateVstButton returns. Called once per button.
bool bindVstButton(QPushButton* button, VstSlot slot);

// Activates the slot and shows its plug-in window; false while plug-ins are off or for an
// unbound button, and the caller then opens its own EQ window.
bool showVstEditor(QPushButton* button, VstSlot slot);

// Texts, style and state of a bound button; false for an unbound one (left unchanged) or while
// plug-ins are off, and the caller then shows its equaliser state.
bool updateVstButton(QPushButton* button);

}  // namespace tavrin
