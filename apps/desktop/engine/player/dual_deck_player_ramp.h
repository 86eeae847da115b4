#pragma once

#include <gst/gst.h>

#include <functional>

namespace tavrin::player {

// How long a deck's take volume takes to go from silent to full or back: long enough that the
// switch does not click, short enough to sound like a cut.
inline constexpr GstClockTime kTakeRampDuration = 20 * GST_MSECOND;

// Runs once, on the streaming thread, when the volume has taken in the audio up to the ramp's
// end.
using RampFinished = std::function<void()>;

// Moves a "volume" element's gain linearly from its value now to `target` over `duration`,
// sample by sample. The ramp starts at the element's running time now, or after the audio it has
// already taken in when that reaches further, so no sample that has passed changes its gain.
// Without a running clock the gain is set at once, `finished` never runs and the answer is false.
// Any thread.
bool rampVolume(GstElement* volume, double target, GstClockTime duration,
                RampFinished finished = {});

// The same ramp starting at `start` (the volume's running time) when that is later than the
// ramp would start otherwise: a switch planned on the clock ahead of time.
bool rampVolumeFrom(GstElement* volume, double target, GstClockTime start, GstClockTime duration,
                    RampFinished finished = {});

// True once the volume has taken in the audio up to the end of its last ramp, or when it has no
// ramp in progress. Any thread.
bool rampFinished(GstElement* volume);

// True once audio stamped after the start of the ramp in progress has reached the volume.
bool rampHasAudio(GstElement* volume);

// Sets the gain at once, dropping any ramp.
void setVolumeNow(GstElement* volume, double target);

// The running time at which `buffer`, arriving on `pad`, ends; none without a time segment or a
// time stamp. For probes that follow how far an element has taken in audio.
GstClockTime bufferEndRunningTime(GstPad* pad, GstBuffer* buffer);

}  // namespace tavrin::player
