#pragma once

#include <gst/gst.h>

namespace tavrin::player {

// An eased gain ramp on a "volume" element, timed by the audio it processes rather than by the
// thread that starts it: the element's streaming thread applies the gain sample by sample, so a
// busy GUI thread can neither stretch nor step the fade. The shape is 0.5 - 0.5 * cos(pi * t).

// Moves the gain from `from` to `to` over `duration`, starting at the element's running time now
// or after the audio it has already taken in when that reaches further. Without a running clock
// the gain is set to `to` at once and the answer is false. Any thread.
bool rampVolumeInOutSine(GstElement* volume, double from, double to, GstClockTime duration);

// True once the element has taken in the audio up to the ramp's end, when no ramp runs, or when
// the ramp's audio is overdue by `overdueLimit` (a source that stopped delivering). Any thread.
bool easedRampEnded(GstElement* volume, GstClockTime overdueLimit);

// The gain at the end of the audio the element has taken in last. Any thread.
double easedRampGain(GstElement* volume);

// Sets the gain at once, dropping any ramp.
void setEasedVolumeNow(GstElement* volume, double gain);

}  // namespace tavrin::player
