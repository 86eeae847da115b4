#include "platform/memory/freed_memory.h"

#include <malloc.h>

namespace tavrin::platform {

void returnFreedMemory() {
    // glibc keeps freed blocks in per-thread arenas, and a picture-sized block freed by a
    // streaming thread stays resident there until trimmed.
    malloc_trim(0);
}

}  // namespace tavrin::platform
