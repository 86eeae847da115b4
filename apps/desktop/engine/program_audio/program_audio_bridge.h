#pragma once

// Carries PCM between the producer pipelines (decks, BGM) and the PROGRAM audio pipeline inside
// this process, keeping the absolute clock time at which each sample is due.
//
// "tavrinaudiosink" ends a producer pipeline and queues stamped buffers in a named channel;
// "tavrinaudiosrc" starts one branch of the receiving pipeline and turns the stamps into its own
// running time. Both pipelines must run on the same clock.

typedef struct _GstElement GstElement;

namespace tavrin {

// The one format either element accepts or produces.
inline constexpr char kProgramAudioCaps[] =
    "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved";

// The three channels of the program mix.
inline constexpr char kDeckAAudioChannel[] = "deck-a-audio";
inline constexpr char kDeckBAudioChannel[] = "deck-b-audio";
inline constexpr char kBgmAudioChannel[] = "bgm-audio";

// Registers both elements once per process. False while GStreamer is not initialised (a later
// call may still register) or when a registration failed (remembered, never retried).
bool registerProgramAudioBridge();

// Cuts a "tavrinaudiosink" off its channel for good, before its pipeline is replaced, so that
// the old pipeline's later stop cannot reset the channel under the new producer. Anything else
// is ignored.
void disconnectProgramAudioProducer(GstElement* element);

}  // namespace tavrin
