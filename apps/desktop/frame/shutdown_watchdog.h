#pragma once

#include <chrono>

// The process-wide shutdown watchdog: once armed, the process ends with status 124 at the
// deadline unless it has ended by itself. It guards the close of the controller, which must
// never hang on a component that does not report its shutdown.

namespace tavrin {

inline constexpr int kShutdownWatchdogExitStatus = 124;

// Arms the watchdog once per process; later calls, with any timeout and from any thread,
// change nothing. Ends the process at once with status 124 when the watchdog thread cannot be
// started.
void armApplicationShutdownDeadline(std::chrono::milliseconds timeout);

}  // namespace tavrin
