#pragma once

#include "pfl_renderer.h"

#include <cstdint>
#include <string>

namespace tavrin::pfl {

// Plays the block through a PulseAudio playback stream on the sink named `device` (or the
// server's default sink for "@system-default") until a stop request or a failure. Prints the
// ready and statistics lines. Returns 0 after a stop, else the failure status: '!dev' when the
// sink is missing, vanishes or, for the default, stops being the default; the negative
// PulseAudio error of a failed set-up; a render failure.
std::int32_t runPulseOutput(RenderContext& context, const std::string& device);

}  // namespace tavrin::pfl
