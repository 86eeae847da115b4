#pragma once

// The program's records as the player writes them, for tests of the parts that read them: the
// compositor draws its deck layers, item fade and fade to black from these records.

#include "levels/program_levels.h"

#include <algorithm>
#include <cstdint>

namespace tavrin::test::compositor {

// Deck `upper` drawn at `upperOpacity` over deck `lower` at `lowerOpacity` from now (a deck of
// -1: none), as a record with no sound of its own.
inline void showDecks(tavrin::levels::ProgramLevels& levels, int upper, float upperOpacity,
                      int lower = -1, float lowerOpacity = 0.0f) {
    const int64_t now = tavrin::levels::rampClockNowNs();
    const float mix = upperOpacity;
    tavrin::levels::TakeRecord take;
    take.inForceFromNs = now;
    take.upper = int8_t(upper);
    take.lower = int8_t(lower);
    take.mix = tavrin::levels::LevelRamp::step(mix, mix, now);
    // A lower deck held more opaque than 1 - mix is a picture laid over another.
    take.lowerFloor =
        std::max(0.0f, std::min(lowerOpacity, 1.0f) - (1.0f - std::clamp(mix, 0.0f, 1.0f)));
    levels.setTake(take);
}

// Deck `upper` coming in over deck `lower` by `mix` (the lower deck at 1 - mix).
inline void crossDecks(tavrin::levels::ProgramLevels& levels, int upper, int lower,
                       const tavrin::levels::LevelRamp& mix) {
    tavrin::levels::TakeRecord take;
    take.inForceFromNs = tavrin::levels::rampClockNowNs();
    take.upper = int8_t(upper);
    take.lower = int8_t(lower);
    take.mix = mix;
    levels.setTake(take);
}

// The ON AIR item's fade (deck 0's) and fade to black, from now or as ramps.
inline void setItemFade(tavrin::levels::ProgramLevels& levels,
                        const tavrin::levels::LevelRamp& level) {
    levels.setItemFade(0, level);
}
inline void setItemFade(tavrin::levels::ProgramLevels& levels, float level) {
    const int64_t now = tavrin::levels::rampClockNowNs();
    setItemFade(levels, tavrin::levels::LevelRamp::step(level, level, now));
}
inline void setFtb(tavrin::levels::ProgramLevels& levels,
                   const tavrin::levels::LevelRamp& coverage) {
    levels.setFtb(coverage);
}
inline void setFtb(tavrin::levels::ProgramLevels& levels, float coverage) {
    const int64_t now = tavrin::levels::rampClockNowNs();
    setFtb(levels, tavrin::levels::LevelRamp::step(coverage, coverage, now));
}

}  // namespace tavrin::test::compositor
