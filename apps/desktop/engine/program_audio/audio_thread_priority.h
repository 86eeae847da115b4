#pragma once

namespace tavrin {

// Asks the scheduler to run the calling thread, which carries program audio, ahead of the
// picture, decoding and GUI work of this process and of other processes: round-robin real-time
// scheduling where the system allows it, else the highest nice level allowed, else nothing. A
// starved audio thread is a hole on air; a starved picture thread only repeats a frame. Once
// per thread; cheap after that.
void raiseAudioThreadPriority();

// The same for the threads of this process with that name: the sound server client's own
// threads, which carry the audio to the server but are not started by GStreamer.
void raiseAudioThreadPriority(const char* threadName);

}  // namespace tavrin
