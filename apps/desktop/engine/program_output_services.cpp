#include "engine/program_output_services.h"

#include <chrono>

namespace tavrin {
namespace {

struct MediaClock {
    std::int64_t epoch100ns;
    std::chrono::steady_clock::time_point start;
};

const MediaClock& mediaClock() {
    static const MediaClock clock{
        std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
            std::chrono::system_clock::now().time_since_epoch())
            .count(),
        std::chrono::steady_clock::now()};
    return clock;
}

}  // namespace

std::int64_t networkVideoTimecode() {
    const MediaClock& clock = mediaClock();
    const auto elapsed = std::chrono::steady_clock::now() - clock.start;
    return clock.epoch100ns
           + std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100;
}

// No network-video or DeckLink output runs in this build, so there is never anyone to hand
// the audio to.
void publishNetworkAudio(GstBuffer*, std::int64_t) {}

void publishDeckLinkAudio(GstBuffer*, std::int64_t) {}

}  // namespace tavrin
