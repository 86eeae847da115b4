#include "program_sound.h"

#include <cmath>

namespace tavrin::test::onair {

std::size_t firstSound(const std::vector<float>& samples) {
    std::size_t frame = 0;
    while (frame < samples.size() / 2 && std::abs(samples[2 * frame]) < 0.05f)
        ++frame;
    return frame;
}

QString levelBreaks(const std::vector<float>& heard, std::size_t fromFrame,
                    const player::OutputWarnings& warnings, const player::MonitorRecorder& recorder,
                    const QString& what, const ExpectedLevel& expected) {
    LevelJudgeOptions options;
    options.toleranceDb = 1.0;
    options.fullLevel = kToneLevel;
    options.fromMs = double(fromFrame) * 1000.0 / kRate;
    // The recording's last window may hold less than a whole window's sound.
    options.toMs = double(heard.size() / 2) * 1000.0 / kRate - 20.0;
    const LevelJudgement judged =
        judgeLevel(heard, expected, options, player::holeExcuse(warnings, recorder, what));
    return judged.failure(what);
}

}  // namespace tavrin::test::onair
