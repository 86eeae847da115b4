#pragma once

typedef struct _GstElement GstElement;

namespace tavrin::decks {

// Fades a deck's sound out over its last 20 ms before the segment's stop (the OUT point, or the
// end the demuxer gives), so that stopping there never cuts a waveform mid-swing, and has the
// tempo change give up the sound it still holds at the end instead of dropping it. The fade is
// timed by the audio itself: pauses, the playback rate and a busy GUI thread cannot move it.
// `tempo` is the deck's tempo change and `element` one after it; both carry 48 kHz stereo float
// audio. Any thread.
void installAudioEndRamp(GstElement* tempo, GstElement* element);

// Leaves the sound at its stop as it is (for a switch that splices the next item on exactly
// there), or fades it again. `element` as given to installAudioEndRamp. Any thread.
void setAudioEndRampEnabled(GstElement* element, bool enabled);

}  // namespace tavrin::decks
