#pragma once

namespace tavrin::platform {

// Hands the memory the process has freed but the allocator still keeps back to the system.
// Worth calling after a large release (a player emptied), not per frame: it walks every
// allocator arena. Any thread.
void returnFreedMemory();

}  // namespace tavrin::platform
