#pragma once

// What the playout units hear on the program output: the null sink they record, the level the
// generated tones play at, and the judgements of a recording they share.

#include "common/level_judge.h"
#include "dual_deck_test_support.h"
#include "levels/level_ramp.h"

#include <QString>

#include <cstddef>
#include <vector>

namespace tavrin::test::onair {

// The program output's null sink, recorded at kRate in interleaved stereo.
inline const QString kSink = QStringLiteral("tavrin_test_a");
inline constexpr int kRate = 48000;
// The level every generated tone plays at through the program output at its own levels.
inline constexpr double kToneLevel = 0.5;
// The program's cut ramp in frames: a take brings an item's sound in through it.
inline constexpr std::size_t kCutRampFrames =
    std::size_t(tavrin::levels::kTakeRampNs / 1000000 * kRate / 1000);

// The first frame of interleaved stereo with sound on it; the number of frames when none has.
std::size_t firstSound(const std::vector<float>& samples);

// The level heard from `fromFrame` to the end of the recording against the level the operator
// expects (by default the generated tones' one level throughout: a join between two items at the
// same level), on both channels: within 1 dB over 10 ms windows, and no hole (6 dB under for more
// than 2 ms); a hole a stall of the host explains is excused (and added to `excused`).
// Empty when it holds.
QString levelBreaks(
    const std::vector<float>& heard, std::size_t fromFrame, const player::OutputWarnings& warnings,
    const player::MonitorRecorder& recorder,
    const QString& what = QStringLiteral("the program sound"),
    const ExpectedLevel& expected = [](double) { return kToneLevel; },
    std::vector<LevelStretch>* excused = nullptr);

// Where in the recording (ms) a change of level from `from` to `to` (peak amplitudes) is heard:
// the middle of the first 10 ms window from `fromMs` on whose level on the left channel is past
// half way between them; -1 when none is.
double changeHeardAt(const std::vector<float>& heard, double fromMs, double from, double to);

// The holes a stall of the host excused, in frames of the recording, in its order: for
// readings of the samples beside them.
std::vector<player::Hole> framesOf(const std::vector<LevelStretch>& excused);

// Where nothing may sound (after a fade to silence, before PLAY): empty when both channels stay
// below -60 dB of the tones' level over frames [fromFrame, toFrame), else the loudest sample and
// where it was.
QString soundWhereSilent(const std::vector<float>& heard, std::size_t fromFrame,
                         std::size_t toFrame, const QString& what);

// Where an item's tone `earlier` (Hz) comes back after the next item's tone `later` began, in
// 10 ms windows of the left channel: empty when it does not (and `later` was heard), else where
// each was heard and what the output warned around it.
QString toneBackAfterItsSuccessor(const std::vector<float>& heard, double earlier, double later,
                                  const player::OutputWarnings& warnings,
                                  const player::MonitorRecorder& recorder);

}  // namespace tavrin::test::onair
