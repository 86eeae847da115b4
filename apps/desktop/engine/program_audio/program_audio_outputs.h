#pragma once

// Where the program mix goes besides the output device and the network-video outputs: the
// DeckLink outputs connect their audio function here at start-up
// (tavrin::connectProgramOutputs), so that the program audio knows nothing of them. Until then
// the mix goes nowhere else. Any thread; never waits.

#include <cstdint>

typedef struct _GstBuffer GstBuffer;

namespace tavrin {

// 48 kHz stereo float PCM, `time` the media timecode of its first sample or 0.
using ProgramAudioPublisher = void (*)(GstBuffer* buffer, std::int64_t time);

void connectDeckLinkProgramAudio(ProgramAudioPublisher publish);

namespace programOutputs {
void publishDeckLinkAudio(GstBuffer* buffer, std::int64_t time);
}  // namespace programOutputs

}  // namespace tavrin
