#pragma once

// "tavrinaudiodelay": delays the engine's stereo float PCM by 0 to 6 video frames at 30 fps.

typedef struct _GstElement GstElement;

namespace tavrin {

// Registers the element once per process; false while GStreamer is not initialised or when
// the registration failed.
bool registerAudioDelay();

// Sets "frames" of the element `name` inside `bin`. False, changing nothing, when `bin` is not
// a bin, `frames` is outside 0 to 6 or no such element exists.
bool setAudioDelayFrames(GstElement* bin, const char* name, int frames);

// Drops the audio held by the delay `name` inside `bin`, so it never plays later.
void clearAudioDelay(GstElement* bin, const char* name);

}  // namespace tavrin
