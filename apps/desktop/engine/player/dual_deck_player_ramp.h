#pragma once

#include "compositor/level_ramp.h"

#include <gst/gst.h>

#include <functional>
#include <limits>

namespace tavrin::player {

// How long a deck's take volume takes to go from silent to full or back: long enough that the
// switch does not click, short enough to sound like a cut.
inline constexpr GstClockTime kTakeRampDuration = 20 * GST_MSECOND;

// Runs once, on the streaming thread, when the volume has given out the audio up to the ramp's
// end with its gain applied.
using RampFinished = std::function<void()>;

// Moves a "volume" element's gain linearly from its value now to `target` over `duration`,
// sample by sample. The ramp starts at the element's running time now, or after the audio it has
// already taken in when that reaches further, so no sample that has passed changes its gain; a
// valid `startClockTime` (the pipelines' clock) holds it back to that moment when it is later.
// Without a running clock the gain is set at once, `finished` never runs and the answer is false.
// Any thread.
bool rampVolume(GstElement* volume, double target, GstClockTime duration,
                RampFinished finished = {}, GstClockTime startClockTime = GST_CLOCK_TIME_NONE);

// A fade of a "volume" element's gain as the engine is handed it.
struct VolumeFade {
    // NaN: from the gain the element has reached, so a fade that replaces another continues
    // where the audio is. Otherwise the gain moves to `from` over the short take ramp first.
    double from = std::numeric_limits<double>::quiet_NaN();
    double to = 1.0;
    // Clock time (the pipelines' clock) at which the fade begins; none: now. It begins no earlier
    // than the audio the element has already taken in.
    GstClockTime startClockTime = GST_CLOCK_TIME_NONE;
    GstClockTime duration = 0;
    tavrin::compositor::RampCurve curve = tavrin::compositor::RampCurve::Linear;
    // Begins with the first audio the element takes in from the start on, not before: for a
    // source that resumes some time after it was told to.
    bool waitForAudio = false;
};

// The clock time from which a ramp started on a "volume" element now would change its gain: now,
// or the end of the audio it has already taken in when that reaches further. None without a
// running clock. Any thread.
GstClockTime earliestRampClockTime(GstElement* volume);

// rampVolume with the fade's start, starting level and curve. Any thread.
bool fadeVolume(GstElement* volume, const VolumeFade& fade, RampFinished finished = {});

// Keeps the gain where the audio has brought it, ending any ramp there. Any thread.
void holdVolume(GstElement* volume);

// The gain at the end of the audio the element has taken in last. Any thread.
double volumeReached(GstElement* volume);

// The target of the ramp in progress, or the gain when none runs.
double volumeTarget(GstElement* volume);

// How much of the ramp in progress the element has still to take in; 0 when none runs.
GstClockTime rampRemaining(GstElement* volume);

// True once the volume has given out the audio up to the end of its last ramp, gain applied, or
// when it has no ramp in progress. Any thread.
bool rampFinished(GstElement* volume);

// True once audio stamped after the start of the ramp in progress has reached the volume.
bool rampHasAudio(GstElement* volume);

// Puts `source` (not taken over) on a "volume" element's gain in place of its curve, or takes
// the curve off. The streaming thread reads the curve without a lock, so a curve taken off stays
// alive until a buffer that came in after it has left the element. Any thread.
void setGainCurve(GstElement* volume, GstControlSource* source);
void removeGainCurve(GstElement* volume);
// Sets the gain at once, dropping any ramp.
void setVolumeNow(GstElement* volume, double target);

// The running time at which `buffer`, arriving on `pad`, ends; none without a time segment or a
// time stamp. For probes that follow how far an element has taken in audio.
GstClockTime bufferEndRunningTime(GstPad* pad, GstBuffer* buffer);

}  // namespace tavrin::player
