#pragma once

#include <gst/gst.h>

#include <functional>

namespace tavrin::decks {

// Fades a deck's sound out over the take ramp before the segment's stop (the OUT point, or the
// end the demuxer gives), so that stopping there never cuts a waveform mid-swing, and has the
// tempo change give up the sound it still holds at the end instead of dropping it. The fade is
// timed by the audio itself: pauses, the playback rate and a busy GUI thread cannot move it.
// `tempo` is the deck's tempo change and `element` one after it; both carry 48 kHz stereo float
// audio. Any thread.
void installAudioEndRamp(GstElement* tempo, GstElement* element);

// Where the deck's sound ends, as running time of its pipeline at its present rate: the
// segment's stop (the OUT point), or the end of its last audio once the end of the stream has
// reached the tempo change, whichever comes first. None while neither is known. `tempo` as given
// to installAudioEndRamp. Any thread.
GstClockTime audioEndRunningTime(GstElement* tempo);

// Runs `ended` once, on the deck's streaming thread, when the end of its stream reaches the tempo
// change, with where its sound ends (as audioEndRunningTime); replaces what was set before, and
// an empty one clears it. For a switch that must wait for the real end of a stream whose length
// is only an estimate. Any thread.
void whenAudioEnds(GstElement* tempo, std::function<void(GstClockTime runningEnd)> ended);

// Whether a switch armed at the deck's end takes its last sound over (the next sound joins there
// at its level, or the program's levels take it out up to there): the deck then gives out its
// sound at its level to the end instead of fading it out before. Cleared by a flush (a new cue).
// Any thread; it holds for the sound that has not reached the fade yet.
void setEndTakenOver(GstElement* tempo, bool takenOver);

// The same from the media's length as `playbin` reports it: an estimate the real end of the
// stream may move (a length probed from a variable bit rate). None without a length.
GstClockTime audioLengthRunningTime(GstElement* tempo, GstElement* playbin);

// Where the deck's sound ends as a media position: as audioEndRunningTime, else the media's
// length as `playbin` reports it. None while neither is known.
GstClockTime audioEndPosition(GstElement* tempo, GstElement* playbin);

}  // namespace tavrin::decks
