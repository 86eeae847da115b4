/*
 * Compares a stereo recording with a curve of expected levels and lists where they part. The curve
 * is a function of time, built from segments or from several tones, and is sampled once onto a
 * grid that both passes of the judgement read. The first pass finds holes on each channel, joins
 * those that overlap and sorts them by the caller's excuse. The optional second pass looks for
 * smaller deviations and needs the first one's holes, so as to leave them out. Apart from this,
 * the sample step functions look for clicks, which a level read over a window can miss.
 */
#include "common/level_judge.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace tavrin::test {

ExpectedLevel levelCurve(std::vector<LevelSegment> segments) {
    // The lookup stops at the first later segment, so it needs this order. Stable, so that of
    // segments with the same start the one given last wins.
    std::stable_sort(segments.begin(), segments.end(),
              [](const LevelSegment& a, const LevelSegment& b) { return a.fromMs < b.fromMs; });
    return [segments = std::move(segments)](double ms) {
        const LevelSegment* now = nullptr;
        for (const LevelSegment& segment : segments) {
            if (segment.fromMs > ms)
                break;
            now = &segment;
        }
        if (!now)
            return -1.0;
        // Leaves out the division by a ramp of zero length.
        if (now->rampMs <= 0.0)
            return now->toLevel;
        // Clamped so that the end level holds after the ramp. A segment at 1000 ms from 0.5 to 0
        // over 20 ms gives 0.25 at 1010 ms and 0 from 1020 ms on.
        const double progress = std::clamp((ms - now->fromMs) / now->rampMs, 0.0, 1.0);
        return now->fromLevel + (now->toLevel - now->fromLevel) * progress;
    };
}

ExpectedLevel togetherLevel(std::vector<ExpectedLevel> tones) {
    return [tones = std::move(tones)](double ms) {
        double squares = 0.0;
        for (const ExpectedLevel& tone : tones) {
            const double level = tone(ms);
            if (level < 0.0)
                return -1.0;
            // The powers of tones at different frequencies add, not their peaks: 0.3 and 0.4
            // together give 0.5. With no tones the answer is 0, an expected silence, not an
            // unjudged moment.
            squares += level * level;
        }
        return std::sqrt(squares);
    };
}

std::vector<double> levelEnvelope(const std::vector<float>& interleaved, int channel,
                                  std::size_t windowFrames, std::size_t hopFrames) {
    std::vector<double> levels;
    const std::size_t frames = interleaved.size() / 2;
    // Only whole windows are read, so a recording shorter than one gives no levels.
    if (windowFrames == 0 || hopFrames == 0 || frames < windowFrames)
        return levels;
    // Running sums of squares, so each window costs two lookups.
    std::vector<double> squares(frames + 1, 0.0);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const double x = interleaved[2 * frame + std::size_t(channel)];
        squares[frame + 1] = squares[frame] + x * x;
    }
    for (std::size_t start = 0; start + windowFrames <= frames; start += hopFrames) {
        // The difference of two running sums can fall just below zero by rounding, which the
        // square root would turn into NaN.
        const double energy =
            std::max(0.0, squares[start + windowFrames] - squares[start]) / double(windowFrames);
        // A sine of amplitude A has a mean square of A * A / 2, hence the factor 2.
        levels.push_back(std::sqrt(2.0 * energy));
    }
    return levels;
}

namespace {

double toDb(double ratio) {
    // The lower bound keeps complete silence at a finite -180 dB.
    return 20.0 * std::log10(std::max(ratio, 1e-9));
}

// The expected level on a grid of `stepMs`, and per window the lowest and highest expected level
// within `reachMs` of a moment (negative when any of it is unjudged).
struct ExpectedGrid {
    double stepMs = 0.25;
    std::vector<double> values;

    ExpectedGrid(const ExpectedLevel& expected, double totalMs, double step) : stepMs(step) {
        // Two extra points carry the grid up to or past the end: 10 ms in steps of 0.25 gives 42
        // points, the last at 10.25 ms.
        const std::size_t points = std::size_t(totalMs / stepMs) + 2;
        values.resize(points);
        for (std::size_t i = 0; i < points; ++i)
            values[i] = expected(double(i) * stepMs);
    }

    // Lowest and highest over [ms - reach, ms + reach]; {-1, -1} when any point is unjudged.
    std::pair<double, double> around(double ms, double reachMs) const {
        // Rounded outwards to grid points, so the range read is never narrower than the one asked
        // for, then cut to the grid.
        const long first = std::max(0L, long(std::floor((ms - reachMs) / stepMs)));
        const long last =
            std::min(long(values.size()) - 1, long(std::ceil((ms + reachMs) / stepMs)));
        double low = 1e9;
        double high = -1e9;
        for (long i = first; i <= last; ++i) {
            if (values[std::size_t(i)] < 0.0)
                return {-1.0, -1.0};
            low = std::min(low, values[std::size_t(i)]);
            high = std::max(high, values[std::size_t(i)]);
        }
        if (first > last)
            return {-1.0, -1.0};
        return {low, high};
    }
};

bool overlaps(const LevelStretch& a, double fromMs, double toMs) {
    // The ends are exclusive: stretches that merely touch do not overlap.
    return a.fromMs < toMs && fromMs < a.toMs;
}

QString channelName(int channel) {
    // Merged holes carry -1, which ends up in the last case.
    return channel == 0 ? QStringLiteral("left") : channel == 1 ? QStringLiteral("right")
                                                                 : QStringLiteral("both channels");
}

}  // namespace

LevelJudgement judgeLevel(const std::vector<float>& interleaved, const ExpectedLevel& expected,
                          const LevelJudgeOptions& options, const LevelExcuse& excuse) {
    LevelJudgement judgement;
    const std::size_t frames = interleaved.size() / 2;
    const double totalMs = double(frames) * 1000.0 / kJudgeRate;
    const double fromMs = std::max(0.0, options.fromMs);
    const double toMs = options.toMs < 0.0 ? totalMs : std::min(totalMs, options.toMs);
    if (frames == 0 || fromMs >= toMs)
        return judgement;
    const ExpectedGrid grid(expected, totalMs, 0.25);
    // The share of the expected level at which a hole begins: 6 dB gives about 0.501.
    const double holeFactor = std::pow(10.0, -options.holeDb / 20.0);

    // Holes: 1 ms windows, one every frame, find where the level is 6 dB or more under the
    // expected one. A window that short reads a sine's level by the sine's phase too, so a run
    // of low windows spans more or less than the silence in it: a hole's length is the longest
    // run of samples in and around those windows that stay under the expected peak by 6 dB.
    // That is exact for a silence or a dip whose edges meet the tone away from its zero
    // crossings; a tone meeting it near one adds at most a sixth of its period (where a sine is
    // under half its peak).
    constexpr std::size_t kWindow = 48;
    // The lowest expected level around each point of the grid, read once.
    std::vector<double> lowestAt(grid.values.size());
    // The extra 0.5 ms is half a window. Taking the lowest level in reach means that a fade whose
    // timing is off by no more than the slack is not taken for a hole; one unjudged point in reach
    // leaves the moment unjudged.
    for (std::size_t i = 0; i < lowestAt.size(); ++i)
        lowestAt[i] = grid.around(double(i) * grid.stepMs, options.slackMs + 0.5).first;
    std::vector<LevelStretch> found;
    for (int channel = 0; channel < 2; ++channel) {
        const std::vector<double> levels = levelEnvelope(interleaved, channel, kWindow, 1);
        std::size_t runStart = 0;
        std::size_t run = 0;
        double runLowest = 0.0;
        LevelStretch stretch;
        // Ends a run of low windows: measures the hole in the samples themselves and keeps it if
        // it is long enough. It does nothing when no run is open, so it may be called after every
        // window that is not low.
        const auto close = [&] {
            if (run == 0)
                return;
            // One window of margin on either side. A run of 60 windows from frame 1000 is searched
            // from frame 952 up to, not including, 1155.
            const std::size_t first = runStart > kWindow ? runStart - kWindow : 0;
            const std::size_t end = std::min(frames, runStart + run - 1 + 2 * kWindow);
            const double under = runLowest * holeFactor;
            std::size_t longestFrom = first;
            std::size_t longest = 0;
            std::size_t quiet = 0;
            for (std::size_t frame = first; frame < end; ++frame) {
                const double x = interleaved[2 * frame + std::size_t(channel)];
                // Counts the quiet samples in a row up to this one; a single louder sample starts
                // the count again.
                quiet = std::abs(x) <= under ? quiet + 1 : 0;
                if (quiet > longest) {
                    longest = quiet;
                    longestFrom = frame + 1 - quiet;
                }
            }
            stretch.fromMs = double(longestFrom) * 1000.0 / kJudgeRate;
            stretch.toMs = double(longestFrom + longest) * 1000.0 / kJudgeRate;
            stretch.channel = channel;
            // Longer than holeMs, not equal to it: at 2 ms, 96 quiet samples pass and 97 make a
            // hole. The small addition absorbs rounding.
            if (stretch.lengthMs() > options.holeMs + 1e-9)
                found.push_back(stretch);
            run = 0;
        };
        for (std::size_t i = 0; i < levels.size(); ++i) {
            // Window i begins at frame i and is dated by its middle, so window 0 stands for 0.5
            // ms.
            const double centreMs = (double(i) + kWindow / 2.0) * 1000.0 / kJudgeRate;
            bool low = false;
            double db = 0.0;
            if (centreMs >= fromMs && centreMs < toMs) {
                const double lowest =
                    lowestAt[std::min(lowestAt.size() - 1, std::size_t(centreMs / grid.stepMs + 0.5))];
                // Unjudged moments (negative) and an expected silence (0) both drop out here,
                // since nothing can be missing from a silence.
                if (lowest > 0.0 && levels[i] <= lowest * holeFactor) {
                    low = true;
                    db = toDb(levels[i] / lowest);
                }
            }
            if (!low) {
                close();
                continue;
            }
            const double lowest =
                lowestAt[std::min(lowestAt.size() - 1, std::size_t(centreMs / grid.stepMs + 0.5))];
            if (run == 0) {
                runStart = i;
                runLowest = lowest;
                // The worst level and its time come from the windows; the start, end and channel
                // are filled in when the run closes.
                stretch = {};
                stretch.worstDb = db;
                stretch.worstAtMs = centreMs;
            } else if (db < stretch.worstDb) {
                stretch.worstDb = db;
                stretch.worstAtMs = centreMs;
            }
            // The lowest expectation of the whole run sets the threshold for its samples, so a run
            // across a fade is held to the fade's quietest part.
            runLowest = std::min(runLowest, lowest);
            ++run;
        }
        // A hole that lasts to the end of the recording has no later window to close it.
        close();
    }
    // One stretch where both channels broke together.
    std::sort(found.begin(), found.end(),
              [](const LevelStretch& a, const LevelStretch& b) { return a.fromMs < b.fromMs; });
    std::vector<LevelStretch> merged;
    for (const LevelStretch& stretch : found) {
        if (!merged.empty() && overlaps(merged.back(), stretch.fromMs, stretch.toMs)) {
            LevelStretch& last = merged.back();
            last.fromMs = std::min(last.fromMs, stretch.fromMs);
            last.toMs = std::max(last.toMs, stretch.toMs);
            // Once set to -1 it stays so, because no single channel equals it.
            if (last.channel != stretch.channel)
                last.channel = -1;
            if (stretch.worstDb < last.worstDb) {
                last.worstDb = stretch.worstDb;
                last.worstAtMs = stretch.worstAtMs;
            }
            continue;
        }
        merged.push_back(stretch);
    }
    for (const LevelStretch& hole : merged) {
        // Asked after merging, so a break on both channels is put to the excuse once, with its
        // full extent.
        if (excuse && excuse(hole.fromMs, hole.toMs))
            judgement.excusedHoles.push_back(hole);
        else
            judgement.holes.push_back(hole);
    }

    if (options.toleranceDb <= 0.0)
        return judgement;
    // Deviations: longer windows, half of one apart, judged where the curve is well above
    // silence, beside the holes (those are judged already).
    const std::size_t window =
        std::max<std::size_t>(48, std::size_t(options.deviationWindowMs * kJudgeRate / 1000.0));
    // With the default of 10 ms a window has 480 frames and the next begins 240 later.
    const std::size_t hop = std::max<std::size_t>(1, window / 2);
    // With the defaults, 30 dB under 0.5, this is about 0.016.
    const double floor = options.fullLevel * std::pow(10.0, -options.judgedFromDb / 20.0);
    const double up = std::pow(10.0, options.toleranceDb / 20.0);
    const double windowMs = double(window) * 1000.0 / kJudgeRate;
    for (int channel = 0; channel < 2; ++channel) {
        const std::vector<double> levels = levelEnvelope(interleaved, channel, window, hop);
        bool open = false;
        LevelStretch stretch;
        // The one pass beyond the last window finds nothing off, and so closes a stretch still
        // open at the end.
        for (std::size_t i = 0; i <= levels.size(); ++i) {
            bool off = false;
            double db = 0.0;
            double centreMs = 0.0;
            if (i < levels.size()) {
                const double startMs = double(i * hop) * 1000.0 / kJudgeRate;
                centreMs = startMs + windowMs / 2.0;
                // Excused holes are in this list too, so they do not come back as deviations.
                const bool inHole = std::any_of(
                    merged.begin(), merged.end(),
                    [&](const LevelStretch& h) { return overlaps(h, startMs, startMs + windowMs); });
                // With the defaults this reaches 10 ms each way: half the window and the slack.
                // During a fade, any level between the two bounds is accepted.
                const auto [lowest, highest] =
                    grid.around(centreMs, options.slackMs + windowMs / 2.0);
                // The floor is also what drops unjudged windows, whose lowest value is -1.
                if (!inHole && startMs >= fromMs && startMs + windowMs <= toMs && lowest >= floor) {
                    // With 3 dB allowed and a steady 0.5 expected, levels above about 0.706 or
                    // below about 0.354 are off.
                    if (levels[i] > highest * up) {
                        off = true;
                        db = toDb(levels[i] / highest);
                    } else if (levels[i] * up < lowest) {
                        off = true;
                        db = toDb(levels[i] / lowest);
                    }
                }
            }
            if (off) {
                if (!open) {
                    open = true;
                    stretch = {};
                    stretch.fromMs = centreMs - windowMs / 2.0;
                    stretch.channel = channel;
                    stretch.worstDb = db;
                    stretch.worstAtMs = centreMs;
                } else if (std::abs(db) > std::abs(stretch.worstDb)) {
                    stretch.worstDb = db;
                    stretch.worstAtMs = centreMs;
                }
                // Neighbouring windows overlap by half, so each one extends the stretch: windows
                // from 100 and 105 ms, 10 ms long, report 100 to 115 ms.
                stretch.toMs = centreMs + windowMs / 2.0;
                continue;
            }
            if (open)
                judgement.deviations.push_back(stretch);
            open = false;
        }
    }
    std::sort(judgement.deviations.begin(), judgement.deviations.end(),
              [](const LevelStretch& a, const LevelStretch& b) { return a.fromMs < b.fromMs; });
    return judgement;
}

// Excused holes do not appear in the text, so a recording with no other trouble gives an empty
// string.
QString LevelJudgement::failure(const QString& what) const {
    QStringList problems;
    for (const LevelStretch& hole : holes)
        problems << QStringLiteral("a hole of %1 ms at %2-%3 ms of the recording (%4, %5 dB "
                                   "under the expected level at %6 ms)")
                        .arg(hole.lengthMs(), 0, 'f', 1)
                        .arg(hole.fromMs, 0, 'f', 1)
                        .arg(hole.toMs, 0, 'f', 1)
                        .arg(channelName(hole.channel))
                        .arg(-hole.worstDb, 0, 'f', 1)
                        .arg(hole.worstAtMs, 0, 'f', 1);
    for (const LevelStretch& off : deviations)
        problems << QStringLiteral("the level %1 by up to %2 dB from %3 to %4 ms (%5, worst at "
                                   "%6 ms)")
                        .arg(off.worstDb < 0 ? QStringLiteral("under the expected")
                                             : QStringLiteral("over the expected"))
                        .arg(std::abs(off.worstDb), 0, 'f', 1)
                        .arg(off.fromMs, 0, 'f', 1)
                        .arg(off.toMs, 0, 'f', 1)
                        .arg(channelName(off.channel))
                        .arg(off.worstAtMs, 0, 'f', 1);
    if (problems.isEmpty())
        return {};
    // Both texts go in by one call, so a percent sign followed by a digit in `what` is not taken
    // for a place to fill.
    return QStringLiteral("%1: %2").arg(what, problems.join(QStringLiteral("; ")));
}

double allowedSampleStep(double hz, double amplitude, double rampMs) {
    // A sine's steepest step between samples is 2 A sin(pi f / rate); a ramp adds its slope.
    const double own = 2.0 * amplitude * std::sin(M_PI * hz / kJudgeRate);
    // The slope is spread evenly over the ramp's samples: 0.5 over 20 ms adds 0.5 / 960, about
    // 0.0005.
    const double ramp = rampMs > 0.0 ? amplitude / (rampMs * kJudgeRate / 1000.0) : 0.0;
    return own + ramp;
}

double largestSampleStep(const std::vector<float>& interleaved, std::size_t fromFrame,
                         std::size_t toFrame) {
    double largest = 0.0;
    toFrame = std::min(toFrame, interleaved.size() / 2);
    // Each frame is compared with the one before it, so frame 0 is passed over, and the step into
    // `fromFrame` counts although its first sample lies before the range.
    for (std::size_t frame = std::max<std::size_t>(fromFrame, 1); frame < toFrame; ++frame)
        for (std::size_t channel = 0; channel < 2; ++channel)
            largest = std::max(largest, double(std::abs(interleaved[2 * frame + channel]
                                                         - interleaved[2 * frame - 2 + channel])));
    return largest;
}

std::optional<SampleStep> unexcusedSampleStep(const std::vector<float>& interleaved,
                                              std::size_t fromFrame, std::size_t toFrame,
                                              double allowed, const LevelExcuse& excuse) {
    const std::size_t frames = interleaved.size() / 2;
    toFrame = std::min(toFrame, frames);
    // Exact silence on both channels: what the server plays for a client that ran dry.
    const auto silent = [&](std::size_t frame) {
        return std::abs(interleaved[2 * frame]) < 1e-4f
               && std::abs(interleaved[2 * frame + 1]) < 1e-4f;
    };
    for (std::size_t frame = std::max<std::size_t>(fromFrame, 1); frame < toFrame; ++frame) {
        // A range of one frame gives just the step from the frame before into this one.
        const double step = largestSampleStep(interleaved, frame, frame + 1);
        if (step <= allowed)
            continue;
        // Walks back only while both frames are silent. For silence in frames 100 to 199, the step
        // out at 200 gives 100 to 201, and the step in at 100, whose frame before is loud, gives
        // 99 to 200.
        std::size_t silenceFrom = frame - 1;
        while (silenceFrom > 0 && silent(silenceFrom - 1) && silent(silenceFrom))
            --silenceFrom;
        std::size_t silenceTo = frame + 1;
        // Runs to the end of the recording, not of the range, so the excuse gets the silence at
        // its full length.
        while (silenceTo < frames && silent(silenceTo))
            ++silenceTo;
        if (!excuse || !excuse(double(silenceFrom) * 1000.0 / kJudgeRate,
                               double(silenceTo) * 1000.0 / kJudgeRate))
            return SampleStep{frame, step};
        // Goes on 240 frames past the silence, and the loop adds one more: after silence up to
        // frame 200 the next step looked at is the one into 441.
        frame = silenceTo + std::size_t(5.0 * kJudgeRate / 1000.0);
    }
    return std::nullopt;
}

}  // namespace tavrin::test
