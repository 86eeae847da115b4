#pragma once

#include <gst/gst.h>

namespace tavrin::player {

// How long a deck's take volume takes to go from silent to full or back: long enough that the
// switch does not click, short enough to sound like a cut.
inline constexpr GstClockTime kTakeRampDuration = 20 * GST_MSECOND;

// Moves a "volume" element's gain linearly from its value now to `target` over `duration`,
// sample by sample, starting at the element's running time now. Without a running clock the
// gain is set at once. Any thread.
void rampVolume(GstElement* volume, double target, GstClockTime duration);

// Sets the gain at once, dropping any ramp.
void setVolumeNow(GstElement* volume, double target);

}  // namespace tavrin::player
