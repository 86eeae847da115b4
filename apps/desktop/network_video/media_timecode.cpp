/*
 * Produces a timecode from a single pairing of monotonic and wall-clock time, taken on first use
 * and then advanced by the monotonic clock only.
 */
#include "network_video/media_timecode.h"

#include <chrono>

namespace tavrin {

namespace {

struct Anchor {
    std::chrono::steady_clock::time_point monotonic;
    std::int64_t wall100ns;
};

const Anchor& anchor() {
    // Monotonic first, so the wall-clock reading never lies before it.
    static const Anchor value = [] {
        const auto monotonic = std::chrono::steady_clock::now();
        const auto wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        // One millisecond is 10,000 units of 100 ns.
        return Anchor{monotonic, std::int64_t(wallMs) * 10'000};
    }();
    return value;
}

}  // namespace

std::int64_t mediaTimecode100ns() {
    // Fetched before the clock is read below, so that even on the very first call the elapsed time
    // is not negative.
    const Anchor& start = anchor();
    const auto elapsedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - start.monotonic)
                               .count();
    return start.wall100ns + elapsedNs / 100;
}

std::int64_t networkVideoTimecode() {
    return mediaTimecode100ns();
}

}  // namespace tavrin
