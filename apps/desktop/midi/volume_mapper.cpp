/*
 * Converts controller values to levels in tenths of a dB and back, through a fader curve with 0 dB
 * at position 0.8. Relative modes add steps to the current level and keep no state. Absolute modes
 * place the value within the binding's range and, with pickup on, hold back until the control
 * meets the current level; that progress is kept per action id.
 */
#include "midi/volume_mapper.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tavrin::midiControl {
namespace {

constexpr double kUnityPosition = 0.8;

// Controller value 1..127 nearest a position within the binding's range.
int controllerIndex(double position, double bottom, double top) {
    // Value 1 is the bottom of the range and 127 the top, which leaves 126 intervals; 0 is kept
    // for silence.
    const double fraction = (position - bottom) * 126.0 / (top - bottom);
    const double rounded = std::round(fraction);
    if (rounded < 0)
        return 1;
    return int(std::min(rounded, 126.0)) + 1;
}

// One step down is 127 in twos-complement, 63 in binary-offset and 65 in signed-bit; signed-bit-2
// reads that same 65 as one step up. An unknown mode gives no step.
int relativeSteps(const QString& mode, int value) {
    if (mode == QLatin1String("twos-complement"))
        return value < 64 ? value : value - 128;
    if (mode == QLatin1String("binary-offset"))
        return value - 64;
    const int signedBit = value < 64 ? value : 64 - value;
    if (mode == QLatin1String("signed-bit"))
        return signedBit;
    if (mode == QLatin1String("signed-bit-2"))
        return -signedBit;
    return 0;
}

}  // namespace

double faderPosition(int level) {
    if (level <= kSilentLevel)
        return 0.0;
    // For -200 (-20 dB) the amplitude is 0.1, its fourth root 0.562, and the position 0.45.
    if (level <= 0)
        return kUnityPosition * std::pow(std::pow(10.0, level / 200.0), 0.25);
    return std::min(1.0, kUnityPosition + level * (1.0 - kUnityPosition) / 60.0);
}

int faderLevel(double position) {
    double level;
    if (position <= 0)
        level = kSilentLevel;
    else if (position <= kUnityPosition)
        level = std::round(800.0 * std::log10(position / kUnityPosition));
    else
        level = std::round((position - kUnityPosition) * 60.0 / (1.0 - kUnityPosition));
    return int(std::clamp(level, double(kSilentLevel), double(kTopLevel)));
}

int levelFromGain(double gain) {
    // Written as a negation so that NaN also counts as silence.
    if (!(gain > 0))
        return kSilentLevel;
    const double level = std::round(200.0 * std::log10(gain));
    return int(std::clamp(level, -1.0e9, 1.0e9));
}

std::optional<int> VolumeMapper::map(const QString& actionId, int value, const QJsonObject& binding,
                                     int currentLevel, int windowMinimum, int windowMaximum) {
    const int lo = binding.value(QLatin1String("minimum")).toInt(kSilentLevel);
    const int hi = binding.value(QLatin1String("maximum")).toInt(kTopLevel);
    const bool reverse = binding.value(QLatin1String("reverse")).toBool(false);
    const QString mode = binding.value(QLatin1String("mode")).toString(QStringLiteral("absolute"));

    if (mode != QLatin1String("absolute")) {
        int steps = relativeSteps(mode, value);
        if (reverse)
            steps = -steps;
        if (steps == 0)
            return std::nullopt;
        // From silence the first upward tick enters at the range's bottom, but at least 1 dB above
        // silence: -950 for a minimum of -960.
        if (currentLevel <= kSilentLevel)
            return steps < 0 ? kSilentLevel : std::max(lo, kSilentLevel + 10);
        if (steps < 0 && currentLevel <= lo)
            return kSilentLevel;  // turning down past the range's bottom switches off
        const int level = currentLevel + 10 * steps;
        return level < lo ? lo : std::min(level, hi);
    }

    const int v = reverse ? 127 - value : value;
    const double bottom = faderPosition(lo);
    const double top = faderPosition(hi);
    int level = kSilentLevel;
    if (v > 0) {
        const double position = std::clamp(bottom + (top - bottom) * (v - 1) / 126.0, 0.0, 1.0);
        level = faderLevel(position);
        level = level < lo ? lo : std::min(level, hi);
        // One controller value is pinned to exactly 0 dB, since rounding in a narrower range could
        // step over it; on the full range it is 102.
        if (lo <= 0 && 0 <= hi && v == controllerIndex(kUnityPosition, bottom, top))
            level = 0;
    }

    State& state = states[actionId];
    if (state.lastLevel && *state.lastLevel != currentLevel)
        state = State{};  // moved elsewhere since we set it: catch it again
    // The controller value that would produce the current level, in the same unreversed scale as
    // `v`.
    const int target = currentLevel <= kSilentLevel
                           ? 0
                           : controllerIndex(faderPosition(currentLevel), bottom, top);

    if (binding.value(QLatin1String("pickup")).toBool(false) && !state.caught) {
        bool catches = std::abs(v - target) <= 1;
        if (!catches && 0 <= windowMinimum && windowMinimum <= windowMaximum
            && windowMaximum <= 127) {
            // Reversing swaps the ends: a window of 20..30 becomes 97..107.
            const int from = reverse ? 127 - windowMaximum : windowMinimum;
            const int to = reverse ? 127 - windowMinimum : windowMaximum;
            catches = from <= target && target <= to;
        }
        // A fast move can jump over the target, so lying between the previous and the present
        // value also catches.
        if (!catches && state.lastValue) {
            const int last = *state.lastValue;
            catches = (last <= target && target <= v) || (last >= target && target >= v);
        }
        if (!catches) {
            state.lastValue = v;
            return std::nullopt;
        }
        state.caught = true;
    }
    state.lastValue = v;
    // Remembered so that the next call can tell whether something else has moved the level.
    state.lastLevel = level;
    return level;
}

}  // namespace tavrin::midiControl
