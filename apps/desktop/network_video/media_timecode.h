#pragma once

#include <cstdint>

// The program's media timecode in 100 ns units, stamped on every frame and audio block handed to
// the network-video and DeckLink add-ons: the wall-clock time at the first call (in whole
// milliseconds) plus the monotonic time elapsed since, so it never jumps with the wall clock.
// Any thread.

namespace tavrin {

std::int64_t mediaTimecode100ns();
// The same value, under the name the network-video side uses.
std::int64_t networkVideoTimecode();

}  // namespace tavrin
