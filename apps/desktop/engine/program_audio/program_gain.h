#pragma once

// "tavringain": a gain stage of the program audio. Each sample gets the gain in force at its own
// time on the media clock (the pipeline's base time plus its running time), which is the stage's
// own level times what it reads of the program's records (a deck's share of the takes, the item
// fade meant for a deck, fade to black). The own level is a record on the same board, written by
// the stage's owner through the calls below. The levels are handed over once, as ramps, and read
// on the streaming thread without waiting on any other thread; nothing is freed under it, so any
// thread may change a level at any time.
//
// Its "volume" property is its own level, set at once: for levels set before the pipeline runs;
// a level that changes while it runs moves by gain::fade.

#include "levels/level_ramp.h"

#include <gst/gst.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

namespace tavrin::levels {
class ProgramLevels;
}

namespace tavrin {

bool registerProgramGain();

namespace gain {

enum class Role : int {
    // The stage's own level only.
    Own = 0,
    // A program deck's share of the takes, times the own level (the deck's transport).
    DeckTake = 1,
    // The item fade meant for a program deck (unless bypassed), times the own level.
    DeckFade = 2,
    // 1 - the fade-to-black coverage, times the own level.
    Ftb = 3,
};

// What the stage reads of `levels` beside its own level, which it keeps on `levels` from then on
// (the level set so far carried over); set before the element runs. A stage never given a board
// keeps its level on one of its own.
void setRole(GstElement* stage, Role role, int deck,
             std::shared_ptr<tavrin::levels::ProgramLevels> levels);

using Finished = std::function<void()>;

// A change of the stage's own level.
struct Fade {
    // NaN: from the level the stage has reached, so a fade that replaces another continues where
    // the audio is. Otherwise the level moves to `from` through the take ramp first.
    double from = std::numeric_limits<double>::quiet_NaN();
    double to = 1.0;
    // When it begins on the media clock (negative: now). It never begins before audio the stage
    // has already taken in.
    int64_t startNs = -1;
    int64_t durationNs = 0;
    tavrin::levels::RampCurve curve = tavrin::levels::RampCurve::Linear;
    // Begins with the first audio the stage takes in from the start on, not before: for a source
    // that resumes some time after it was told to. A given `from` is the level until then (only
    // for a stage whose source sends nothing meanwhile).
    bool waitForAudio = false;
};

// Any thread. `finished` runs once on the streaming thread when the stage has given out its
// audio up to the fade's end, unless a later change of the own level replaces the fade first.
// Without a running clock the level is set at once, `finished` never runs and the answer is false.
bool fade(GstElement* stage, const Fade& change, Finished finished = {});
// Sets the own level at once, dropping any fade.
void setLevel(GstElement* stage, double level);
// Keeps the own level where the audio has brought it, ending any fade there (through the take
// ramp).
void hold(GstElement* stage);

// The own level the stage reached with the audio it took in last.
double levelReached(GstElement* stage);
// The own level's target: the end of the fade in progress, or the level.
double target(GstElement* stage);
// True once the stage has given out its audio up to the end of its own fade, or when none runs.
bool fadeFinished(GstElement* stage);
// True once audio stamped after the start of the own fade in progress has reached the stage.
bool fadeHasAudio(GstElement* stage);
// The first moment a change made now can take effect: now on the media clock, or the end of the
// audio the stage has already taken in when that reaches further. Negative without a running
// clock.
int64_t earliestChangeNs(GstElement* stage);
// Media-clock time up to which the stage has taken in audio; negative before any.
int64_t takenInNs(GstElement* stage);
// Media-clock time up to which the stage has given out audio; negative before any.
int64_t passedOnNs(GstElement* stage);
// Runs `done` on the streaming thread once the stage has given out its audio up to `atNs` (at
// once, on this thread, when it has already).
void whenPassed(GstElement* stage, int64_t atNs, Finished done);
// DeckFade: the item fade stops moving the sound (over the take ramp) while bypassed.
void setBypassed(GstElement* stage, bool bypassed);

}  // namespace gain
}  // namespace tavrin
