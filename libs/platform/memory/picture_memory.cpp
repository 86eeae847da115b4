#include "platform/memory/picture_memory.h"

#include <malloc.h>

namespace tavrin::platform {

bool returnPictureMemoryOnFree() {
    // A fixed threshold also ends glibc's raising of it to the largest block freed so far (up to
    // 32 MB), which is what moves pictures into the per-thread pools. The pools' tops go back
    // once this much of them is free, as glibc's own rule of twice the threshold would have it.
    const bool mapped = mallopt(M_MMAP_THRESHOLD, int(kOwnMappingBytes)) == 1;
    const bool trimmed = mallopt(M_TRIM_THRESHOLD, int(2 * kOwnMappingBytes)) == 1;
    return mapped && trimmed;
}

bool returnFreedMemory() {
    // Under a sanitizer glibc's heap may never have been set up; its first use is not safe
    // from several threads at once, and there is nothing of ours in it to give back.
    if constexpr (kSanitizerAllocator)
        return false;
    return malloc_trim(0) == 1;
}

}  // namespace tavrin::platform
