#pragma once

// A level that moves from one value to another over a span of clock time: what the engine is
// handed once when a fade starts, and evaluated wherever the output is made (the compositor at
// each rendered frame's time, the program audio sample by sample). Times are nanoseconds of the
// monotonic clock that the GStreamer system clock and std::chrono::steady_clock both read here.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace tavrin::levels {

enum class RampCurve : int {
    Linear = 0,
    // 0.5 - 0.5 cos(pi t): eases out of the start and into the end.
    InOutSine = 1
};

// How long a gain that must change at once takes to get there: long enough that the change does
// not click, short enough to sound like a cut. Sound never steps; a cut in the picture is this
// ramp in the sound.
inline constexpr int64_t kTakeRampNs = 20'000'000;

inline double rampShape(RampCurve curve, double t) {
    t = std::clamp(t, 0.0, 1.0);
    return curve == RampCurve::InOutSine ? 0.5 - 0.5 * std::cos(std::numbers::pi * t) : t;
}

struct LevelRamp {
    float from = 1.0f;
    float to = 1.0f;
    int64_t startNs = 0;
    // 0: a step from `from` to `to` at the start.
    int64_t durationNs = 0;
    RampCurve curve = RampCurve::Linear;

    static LevelRamp constant(float value) { return {value, value, 0, 0, RampCurve::Linear}; }
    static LevelRamp step(float from, float to, int64_t atNs) {
        return {from, to, atNs, 0, RampCurve::Linear};
    }

    // `from` before the start, `to` from the end on.
    float at(int64_t timeNs) const {
        if (timeNs < startNs)
            return from;
        if (durationNs <= 0 || timeNs >= startNs + durationNs)
            return to;
        const double t = double(timeNs - startNs) / double(durationNs);
        return float(from + (double(to) - double(from)) * rampShape(curve, t));
    }
    int64_t endNs() const { return startNs + std::max<int64_t>(durationNs, 0); }
    // The same timing, each level replaced by 1 - level: the other side of a crossfade.
    LevelRamp complement() const { return {1.0f - from, 1.0f - to, startNs, durationNs, curve}; }
};

// A level over passes of one item played back to back, each from nothing over `fadeInNs` from its
// start and to nothing over `fadeOutNs` before its end (linear, as an item's fades; 0: none).
// Written once for the passes to come, so that each one fades in and out on time however late
// its owner looks again.
struct PassFades {
    int64_t startNs = 0;
    int64_t passNs = 0;
    int64_t fadeInNs = 0;
    int64_t fadeOutNs = 0;
    // How many from the start; after the last the level stays where that one ended.
    int64_t passes = 0;

    bool written() const { return passNs > 0 && passes > 0; }
    bool covers(int64_t timeNs) const { return written() && timeNs >= startNs; }
    int64_t endNs() const {
        return passes > (INT64_MAX - startNs) / passNs ? INT64_MAX : startNs + passes * passNs;
    }
    // The level at `timeNs`, which it covers.
    float at(int64_t timeNs) const {
        if (timeNs >= endNs())
            return fadeOutNs > 0 ? 0.0f : 1.0f;
        const int64_t into = (timeNs - startNs) % passNs;
        const double in = fadeInNs > 0 ? double(into) / double(fadeInNs) : 1.0;
        const double out = fadeOutNs > 0 ? double(passNs - into) / double(fadeOutNs) : 1.0;
        return float(std::clamp(std::min(in, out), 0.0, 1.0));
    }
};

// Now on the clock the ramps are timed by.
inline int64_t rampClockNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace tavrin::levels
