#pragma once

// Controls of the application log used by its tests and benchmark only.

#include <chrono>

namespace tavrin::detail {

// While held, the writer thread takes nothing from the queue, so the queue limit and the
// dropped-records notice can be observed deterministically.
void holdApplicationLogWriter(bool held);

// How long an identical GStreamer warning is held back after the one logged, as shipped.
inline constexpr std::chrono::milliseconds kRepeatedWarningWindow{60000};

// Sets that time (zero: nothing is held back); windows already open end by the new length.
void setRepeatedWarningWindow(std::chrono::milliseconds window);

// Number of lines waiting in the queue.
int applicationLogQueuedLines();

}  // namespace tavrin::detail
