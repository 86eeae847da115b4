/*
 * Reads the monotonic clock as one count of nanoseconds, or 0 if that fails.
 */
#include "shared/pfl_shared_audio.h"

#include <time.h>

namespace tavrin::pfl {

std::int64_t monotonicNowNs() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return 0;
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace tavrin::pfl
