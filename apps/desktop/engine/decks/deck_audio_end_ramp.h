#pragma once

typedef struct _GstElement GstElement;

namespace tavrin::decks {

// Fades a deck's sound out over its last 20 ms before the segment's stop (the OUT point, or the
// end the demuxer gives), so that stopping there never cuts a waveform mid-swing. The fade is
// timed by the audio itself: pauses, the playback rate and a busy GUI thread cannot move it.
// Installed on the sink pad of an element that carries 48 kHz stereo float audio after the
// deck's tempo change. Any thread.
void installAudioEndRamp(GstElement* element);

}  // namespace tavrin::decks
