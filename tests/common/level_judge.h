#pragma once

// The level heard judged against the level the operator expects: a recording of the program
// sound (interleaved stereo, 48 kHz) read as a level envelope on both channels, over the whole
// recording, beside the expected level (the generated tone's amplitude times the curve the
// operator set up: takes, fades, pauses). Every unit that records sound judges it here.

#include <QString>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace tavrin::test {

inline constexpr double kJudgeRate = 48000.0;

// The amplitude (the peak of a sine as loud) the operator expects at `ms` of the recording; a
// negative answer leaves that moment unjudged (before the first sound was due, say).
using ExpectedLevel = std::function<double(double ms)>;

// One stretch of the level curve: from `fromMs` on (until the next segment), the level goes
// linearly from `fromLevel` to `toLevel` over `rampMs` (0: at once) and stays there.
struct LevelSegment {
    double fromMs = 0.0;
    double fromLevel = 0.0;
    double toLevel = 0.0;
    double rampMs = 0.0;
};
// The curve the segments make, in order of `fromMs`; unjudged (-1) before the first.
ExpectedLevel levelCurve(std::vector<LevelSegment> segments);

// The level of tones of different frequencies sounding together, each at its own expected level:
// the root of the sum of their squares (unjudged where any is unjudged).
ExpectedLevel togetherLevel(std::vector<ExpectedLevel> tones);

// How long the program's cuts ramp a deck's sound in or out.
inline constexpr double kCutRampMs = 20.0;

// Whether a stall of the host excuses the sound broken from `fromMs` to `toMs` of the
// recording (and prints the excuse).
using LevelExcuse = std::function<bool(double fromMs, double toMs)>;

struct LevelJudgeOptions {
    // A stretch this much or more below the expected level, longer than `holeMs`, is a hole.
    double holeDb = 6.0;
    double holeMs = 2.0;
    // Level deviations beyond this many dB are reported (0: holes only), read over windows of
    // `deviationWindowMs`, where the expected level is above `judgedFromDb` below `fullLevel`.
    double toleranceDb = 0.0;
    double deviationWindowMs = 10.0;
    double fullLevel = 0.5;
    double judgedFromDb = 30.0;
    // How far the recording's times may lie from the curve's (the recording's start is known
    // only to a few ms): each window is judged against the curve anywhere that far around it.
    double slackMs = 5.0;
    // The part of the recording judged, in ms (toMs < 0: to its end).
    double fromMs = 0.0;
    double toMs = -1.0;
};

// A stretch of the recording away from the expected level: [fromMs, toMs), the worst difference
// in dB (negative: below) and where it was, and the channel it was found on (0 left, 1 right).
struct LevelStretch {
    double fromMs = 0.0;
    double toMs = 0.0;
    double worstDb = 0.0;
    double worstAtMs = 0.0;
    int channel = 0;
    double lengthMs() const { return toMs - fromMs; }
};

struct LevelJudgement {
    std::vector<LevelStretch> holes;
    std::vector<LevelStretch> excusedHoles;
    std::vector<LevelStretch> deviations;
    // Empty when nothing was wrong; else every unexcused hole and deviation with its time.
    QString failure(const QString& what) const;
    bool holesOnly() const { return holes.empty(); }
};

// Judges `interleaved` against `expected`. Holes are read from RMS levels over 1 ms windows,
// one every frame, on each channel; deviations over `deviationWindowMs` windows.
LevelJudgement judgeLevel(const std::vector<float>& interleaved, const ExpectedLevel& expected,
                          const LevelJudgeOptions& options = {}, const LevelExcuse& excuse = {});

// The peak amplitude of each channel over windows of `windowFrames` every `hopFrames` (RMS times
// the square root of two: a sine's peak).
std::vector<double> levelEnvelope(const std::vector<float>& interleaved, int channel,
                                  std::size_t windowFrames, std::size_t hopFrames);

// The largest step between neighbouring samples a sine of `hz` and `amplitude` makes, plus what a
// ramp of its level from 0 to `amplitude` over `rampMs` adds (0: no ramp): what the recording may
// hold at most, whatever it is.
double allowedSampleStep(double hz, double amplitude, double rampMs = 0.0);

// The largest step between neighbouring samples on either channel over frames [from, to).
double largestSampleStep(const std::vector<float>& interleaved, std::size_t fromFrame,
                         std::size_t toFrame);

// A step between neighbouring samples, at `frame` (between it and the one before).
struct SampleStep {
    std::size_t frame = 0;
    double step = 0.0;
};

// The first step over `allowed` between neighbouring samples on either channel over frames
// [from, to) that a stall of the host does not excuse. Where the output ran dry the sound breaks
// off and comes back at another phase, with silence between as short as the server made it (none
// when it skipped ahead): each step is asked of `excuse` as a hole of the silence around it, at
// least its two samples, and an excused one is passed with the 5 ms after that silence.
std::optional<SampleStep> unexcusedSampleStep(const std::vector<float>& interleaved,
                                              std::size_t fromFrame, std::size_t toFrame,
                                              double allowed, const LevelExcuse& excuse = {});

}  // namespace tavrin::test
