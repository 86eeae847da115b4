#pragma once

// Scheduling of the threads that carry program audio: the producers' threads that hand audio to
// the program output, the output's own streaming threads and the sound server client's I/O
// thread. A starved audio thread is a hole on air; a starved picture thread only repeats a frame.

#include <QString>

namespace tavrin::platform {

// Asks the scheduler to run the calling thread ahead of the picture, decoding and GUI work of
// this process and of other processes: round-robin real-time scheduling where the system allows
// it (directly, else through the desktop's real-time service, which answers later), else the
// highest nice level allowed, else nothing. The first result of each kind is logged once
// ("AUDIO_PRIORITY ..."). Once per thread; cheap after that, so a streaming thread may call it
// for every buffer. The process's main thread is never raised.
void raiseAudioThreadPriority();

// The same for the threads of this process with that name: the sound server client's own
// threads, which carry the audio to the server but are not started by GStreamer.
void raiseAudioThreadPriority(const char* threadName);

// What the audio threads were given, as logged: "real-time round-robin 3", "nice -11", ...;
// empty before the first was raised.
QString audioThreadPriorityObtained();

}  // namespace tavrin::platform
