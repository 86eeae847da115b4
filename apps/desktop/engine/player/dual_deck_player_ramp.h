#pragma once

// The player's gains over time, in the words of the pipelines' clock: each is a program gain
// stage ("tavringain") whose own level moves by ramps that the stage applies sample by sample at
// each sample's time on the media clock, so a busy GUI thread can neither stretch nor step them.
// Any thread.

#include "levels/level_ramp.h"
#include "program_audio/program_gain.h"

#include <gst/gst.h>

#include <functional>
#include <limits>

namespace tavrin::player {

// How long a deck's take volume takes to go from silent to full or back: long enough that the
// switch does not click, short enough to sound like a cut.
inline constexpr GstClockTime kTakeRampDuration = GstClockTime(tavrin::levels::kTakeRampNs);

// Runs once, on the streaming thread, when the stage has given out the audio up to the ramp's
// end with its gain applied.
using RampFinished = std::function<void()>;

// A fade of a stage's own level as the engine is handed it.
struct VolumeFade {
    // NaN: from the level the stage has reached, so a fade that replaces another continues where
    // the audio is. Otherwise the level moves to `from` over the short take ramp first.
    double from = std::numeric_limits<double>::quiet_NaN();
    double to = 1.0;
    // Clock time (the pipelines' clock) at which the fade begins; none: now. It begins no earlier
    // than the audio the stage has already taken in.
    GstClockTime startClockTime = GST_CLOCK_TIME_NONE;
    GstClockTime duration = 0;
    tavrin::levels::RampCurve curve = tavrin::levels::RampCurve::Linear;
    // Begins with the first audio the stage takes in from the start on, not before: for a
    // source that resumes some time after it was told to.
    bool waitForAudio = false;
};

// Moves the stage's level linearly from where it is to `target` over `duration`, from now (or
// past the audio it has taken in), or from `startClockTime` when that is later. Without a running
// clock the level is set at once, `finished` never runs and the answer is false.
bool rampVolume(GstElement* volume, double target, GstClockTime duration,
                RampFinished finished = {}, GstClockTime startClockTime = GST_CLOCK_TIME_NONE);

// rampVolume with the fade's start, starting level and curve.
bool fadeVolume(GstElement* volume, const VolumeFade& fade, RampFinished finished = {});

// The clock time from which a ramp started now would change the level: now, or the end of the
// audio the stage has already taken in when that reaches further. None without a running clock.
GstClockTime earliestRampClockTime(GstElement* volume);

// Keeps the level where the audio has brought it, ending any ramp there.
void holdVolume(GstElement* volume);
// The level at the end of the audio the stage has taken in last.
double volumeReached(GstElement* volume);
// The target of the ramp in progress, or the level when none runs.
double volumeTarget(GstElement* volume);
// True once the stage has given out the audio up to the end of its last ramp, gain applied, or
// when it has no ramp in progress.
bool rampFinished(GstElement* volume);
// True once audio stamped after the start of the ramp in progress has reached the stage.
bool rampHasAudio(GstElement* volume);
// Sets the level at once, dropping any ramp.
void setVolumeNow(GstElement* volume, double target);

// The running time at which `buffer`, arriving on `pad`, ends; none without a time segment or a
// time stamp. For probes that follow how far an element has taken in audio.
GstClockTime bufferEndRunningTime(GstPad* pad, GstBuffer* buffer);

}  // namespace tavrin::player
