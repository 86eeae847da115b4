#pragma once

// What the media engine uses of audio routing and the audio plug-in service: the plug-in insert
// points, the process-wide plug-in switch, the real-time plug-in call and the saved ON AIR
// output device.

#include "audio_routing/audio_output_choice.h"  // savedProgramOutputDeviceId

#include <cstddef>

namespace tavrin {

enum class VstSlot : int { EDIT = 0, ITEM = 1, MASTER = 2 };

// True while audio plug-ins are switched on; an atomic read, safe on streaming threads.
bool vstModeEnabled();

// Switched by the plug-in service when plug-ins are turned on or off.
void setVstModeEnabled(bool enabled);

// Replaces `frames` interleaved stereo float frames with the output of the slot's plug-in.
// Leaves them unchanged when plug-ins are off or the slot has no running plug-in; never blocks
// longer than the plug-in deadline and never reports an error.
void processVst(VstSlot slot, float* samples, std::size_t frames);

}  // namespace tavrin
