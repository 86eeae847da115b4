#pragma once

// What the program audio output uses of the network-video and DeckLink outputs: the shared
// media timecode and the hand-off of the post-fader program mix. Both publish calls never
// block and keep no reference to the buffer.

#include <cstdint>

typedef struct _GstBuffer GstBuffer;

namespace tavrin {

// The program's media timecode in 100 ns units: an epoch fixed once per run plus the
// steady-clock time since then. Any thread.
std::int64_t networkVideoTimecode();

// Hands 48 kHz stereo float PCM, due at `time100ns` (0 = now), to the running network-video
// and DeckLink outputs. Nothing happens while no such output runs.
void publishNetworkAudio(GstBuffer* buffer, std::int64_t time100ns);
void publishDeckLinkAudio(GstBuffer* buffer, std::int64_t time100ns);

}  // namespace tavrin
