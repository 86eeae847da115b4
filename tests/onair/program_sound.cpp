/*
 * Judges a recording of the program output after the event: where sound starts, whether its level
 * holds, where it changes, where it must be silent and which tone follows which. The functions
 * share no state, and each reads the same interleaved stereo samples, so frame n has its left
 * sample at 2n and its right at 2n + 1. Positions are passed as frames or as milliseconds, at 48
 * frames to the millisecond. The judgements that return text give an empty string for a pass, so a
 * test can print the result as its failure message.
 */
#include "program_sound.h"

#include <algorithm>
#include <cmath>

namespace tavrin::test::onair {

// Only the left channel is read, and the threshold is a tenth of the tones' level of 0.5.
std::size_t firstSound(const std::vector<float>& samples) {
    std::size_t frame = 0;
    while (frame < samples.size() / 2 && std::abs(samples[2 * frame]) < 0.05f)
        ++frame;
    return frame;
}

QString levelBreaks(const std::vector<float>& heard, std::size_t fromFrame,
                    const player::OutputWarnings& warnings, const player::MonitorRecorder& recorder,
                    const QString& what, const ExpectedLevel& expected,
                    std::vector<LevelStretch>* excused) {
    // A recording of 48000 frames is judged up to 980 ms, as the last 20 ms are left out.
    LevelJudgeOptions options;
    options.toleranceDb = 1.0;
    options.fullLevel = kToneLevel;
    options.fromMs = double(fromFrame) * 1000.0 / kRate;
    // The recording's last window may hold less than a whole window's sound.
    options.toMs = double(heard.size() / 2) * 1000.0 / kRate - 20.0;
    const LevelJudgement judged =
        judgeLevel(heard, expected, options, player::holeExcuse(warnings, recorder, what));
    // Appended, not replaced, so one list can gather the holes of several calls.
    if (excused)
        excused->insert(excused->end(), judged.excusedHoles.begin(), judged.excusedHoles.end());
    return judged.failure(what);
}

double changeHeardAt(const std::vector<float>& heard, double fromMs, double from, double to) {
    constexpr std::size_t kWindow = kRate / 100;
    constexpr std::size_t kHop = kRate / 1000;
    // With a hop of 1 ms the index of a window is also its start in milliseconds, which lets
    // fromMs serve as the first index below.
    const std::vector<double> levels = levelEnvelope(heard, 0, kWindow, kHop);
    const double middle = (from + to) / 2.0;
    for (std::size_t i = std::size_t(std::max(0.0, fromMs)); i < levels.size(); ++i) {
        // The direction picks the comparison: from 0.5 to 0.25 the first window under 0.375
        // counts, and if it starts at 200 ms the answer is 205, its middle.
        if (to < from ? levels[i] < middle : levels[i] > middle)
            return double(i) + 5.0;
    }
    return -1.0;
}

std::vector<player::Hole> framesOf(const std::vector<LevelStretch>& excused) {
    // Rounds down to a whole frame and holds a negative start at 0: 10.5 ms becomes frame 504.
    const auto frameAt = [](double ms) { return std::size_t(std::max(0.0, ms) * kRate / 1000); };
    std::vector<player::Hole> holes;
    for (const LevelStretch& stretch : excused)
        holes.push_back({frameAt(stretch.fromMs), frameAt(stretch.toMs) - frameAt(stretch.fromMs)});
    // The list may have been filled by several calls, so its order is not relied on; overlapping
    // holes stay separate.
    std::sort(holes.begin(), holes.end(),
              [](const player::Hole& a, const player::Hole& b) { return a.frame < b.frame; });
    return holes;
}

QString soundWhereSilent(const std::vector<float>& heard, std::size_t fromFrame,
                         std::size_t toFrame, const QString& what) {
    float loudest = 0.0f;
    std::size_t loudestAt = fromFrame;
    // The end is cut to the recording's length; a range with no frames in it returns empty too.
    for (std::size_t frame = fromFrame; frame < std::min(toFrame, heard.size() / 2); ++frame) {
        for (std::size_t channel = 0; channel < 2; ++channel) {
            const float x = std::abs(heard[2 * frame + channel]);
            // Strictly greater, so of equal peaks the earliest is reported.
            if (x > loudest) {
                loudest = x;
                loudestAt = frame;
            }
        }
    }
    if (loudest < kToneLevel * 1e-3)
        return {};
    return QStringLiteral("%1 sounded at %2 at %3 ms of the recording, where nothing may")
        .arg(what)
        .arg(loudest)
        .arg(double(loudestAt) * 1000.0 / kRate, 0, 'f', 1);
}

QString toneBackAfterItsSuccessor(const std::vector<float>& heard, double earlier, double later,
                                  const player::OutputWarnings& warnings,
                                  const player::MonitorRecorder& recorder) {
    const std::size_t window = kRate / 100;
    // One entry for each 480-frame window, holding the index into the pair given here: 0 for the
    // earlier tone, 1 for the later.
    const std::vector<int> tones = player::dominantTones(heard, {earlier, later}, window);
    const auto laterFrom = std::find(tones.begin(), tones.end(), 1);
    if (laterFrom == tones.end())
        return QStringLiteral("%1 Hz was not heard").arg(later);
    // The search starts at the later tone, so the earlier one's rightful stretch before it does
    // not count. For windows 0, 0, 1, 1, 0 the later tone is reported from 20.0 ms and the return
    // at 40.0 ms.
    const auto back = std::find(laterFrom, tones.end(), 0);
    if (back == tones.end())
        return {};
    const std::size_t backFrame = std::size_t(back - tones.begin()) * window;
    return QStringLiteral(
               "%1 Hz at %2 ms of the recording, after %3 Hz from %4 ms (the output "
               "warned: %5)")
        .arg(earlier)
        .arg(double(backFrame) * 1000.0 / kRate, 0, 'f', 1)
        .arg(later)
        .arg(double(std::size_t(laterFrom - tones.begin()) * window) * 1000.0 / kRate, 0, 'f', 1)
        .arg(warnings.around(recorder.frameTimeNs(backFrame), 500));
}

}  // namespace tavrin::test::onair
