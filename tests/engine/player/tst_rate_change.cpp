#include "common/level_judge.h"
#include "common/tavrin_test.h"
#include "dual_deck_test_support.h"

#include "player/dual_deck_player.h"
#include "player/dual_deck_player_impl.h"
#include "program_audio/program_gain.h"

#include <gst/gst.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QWidget>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <vector>

using namespace tavrin::test::player;
using CueStatus = DualDeckPlayer::CueStatus;
using Frames = std::vector<ProgramGpuCompositor::RenderedFrame>;

namespace {

constexpr double kToneHz = 1000.0;
// ffmpeg's sine is generated at 1/8 of full scale.
constexpr double kToneAmplitude = 0.125;
// One period of the tone, in frames.
constexpr std::size_t kPeriod = 48;
// How long each rate plays, for the sound and for picture with sound: long enough that every rate
// shows at least kFlashesPerRate flashes (they come every 480 ms at half speed) after the change
// is heard. A flash's picture is read at the compositor's 16 ms ticks and a loaded machine draws
// one late now and then, so each reading scatters by several milliseconds: the median of two or
// three of them is not the offset of a rate.
constexpr int kHoldMs = 1200;
constexpr int kFlashHoldMs = 2800;
constexpr std::size_t kFlashesPerRate = 4;
// A change reaches the output within this of the call: the picture's next frame, a stride of
// the sound, and the program output's own delay.
constexpr qint64 kChangeHeardWithinNs = 400 * qint64(GST_MSECOND);

struct Surfaces {
    QWidget program;
    QWidget monitor;
};

DeckSource fileSource(const QString& path) {
    DeckSource source;
    source.path = path;
    return source;
}

// A clip whose picture is black but for two white frames every six (240 ms), with a 3 kHz burst
// in its sound for exactly those frames and silence between.
QString makeFlashClip(const QString& name, double seconds) {
    const QString path = QDir(tavrin::test::scratchDirectory()).filePath(name);
    const QString duration = QString::number(seconds);
    QProcess ffmpeg;
    ffmpeg.start(
        QStringLiteral("ffmpeg"),
        {QStringLiteral("-v"),
         QStringLiteral("error"),
         QStringLiteral("-y"),
         QStringLiteral("-f"),
         QStringLiteral("lavfi"),
         QStringLiteral("-i"),
         QStringLiteral("nullsrc=s=320x180:r=25:d=%1,"
                        "geq=lum='if(lt(mod(N\\,6)\\,2)\\,255\\,0)':cb=128:cr=128")
             .arg(duration),
         QStringLiteral("-f"),
         QStringLiteral("lavfi"),
         QStringLiteral("-i"),
         QStringLiteral("aevalsrc=exprs='if(lt(mod(t\\,0.24)\\,0.08)\\,0.4*sin(2*PI*3000*t)\\,0)'"
                        ":s=48000:d=%1")
             .arg(duration),
         QStringLiteral("-c:v"),
         QStringLiteral("mjpeg"),
         QStringLiteral("-q:v"),
         QStringLiteral("2"),
         QStringLiteral("-pix_fmt"),
         QStringLiteral("yuvj420p"),
         QStringLiteral("-c:a"),
         QStringLiteral("pcm_s16le"),
         path});
    if (!ffmpeg.waitForFinished(120000) || ffmpeg.exitCode() != 0) {
        qWarning("ffmpeg: %s", ffmpeg.readAllStandardError().constData());
        return {};
    }
    return path;
}

// A clip played ON AIR through the real player while its rate changes, with the program sink
// recorded throughout.
struct RatePlay {
    struct Change {
        double rate = 1.0;
        qint64 calledNs = 0;
        // The speed the position advanced at over the rate's second half, per wall-clock time.
        double measured = 0.0;
    };

    Surfaces surfaces;
    DualDeckPlayer player{&surfaces.program, &surfaces.monitor, false, nullptr};
    MonitorRecorder recorder{QStringLiteral("tavrin_test_a")};
    OutputWarnings warnings;
    std::vector<Change> changes;
    std::vector<float> samples;
    quint64 framesBefore = 0;

    void poll() {
        player.processBusMessages();
        const std::vector<float> more = recorder.take();
        samples.insert(samples.end(), more.begin(), more.end());
    }
    void runFor(int ms) {
        QElapsedTimer timer;
        timer.start();
        pollUntil([&] { poll(); }, [&] { return timer.elapsed() >= ms; });
    }

    // Plays `path`, then each of `rates` for `holdMs`, measuring the speed of each.
    bool play(const QString& path, const std::vector<double>& rates, int holdMs) {
        if (!player.isAvailable()
            || !pollUntil([&] { player.processBusMessages(); },
                          [&] { return player.programAudioOutputReady(); })
            || !recorder.start() || !player.cue(fileSource(path))
            || !pollUntil([&] { poll(); },
                          [&] { return player.cueStatus() != CueStatus::Preparing; })
            || player.cueStatus() != CueStatus::Ready || !player.takeCue(false, 1.0f, nullptr))
            return false;
        const Frames before = player.renderedFrames();
        framesBefore = before.empty() ? 0 : before.back().number;
        if (!player.play())
            return false;
        // Each rate plays for `holdMs`; its speed is measured over the second half.
        const auto hold = [&] {
            runFor(holdMs / 2);
            const qint64 fromMs = player.positionMs();
            const qint64 fromNs = qint64(gst_util_get_timestamp());
            runFor(holdMs / 2);
            changes.back().measured = double(player.positionMs() - fromMs) * double(GST_MSECOND)
                                      / double(qint64(gst_util_get_timestamp()) - fromNs);
        };
        changes.push_back({1.0, qint64(gst_util_get_timestamp()), 0.0});
        for (double rate : rates) {
            hold();
            const qint64 calledNs = qint64(gst_util_get_timestamp());
            if (!player.setRate(rate))
                return false;
            changes.push_back({rate, calledNs, 0.0});
        }
        hold();
        // The sound of the last rate reaches the recorder.
        runFor(400);
        return true;
    }

    // The recording's frame that played at `ns` (gst_util_get_timestamp()).
    std::size_t frameAt(qint64 ns) const {
        const qint64 first = recorder.frameTimeNs(0);
        return ns <= first ? 0 : std::size_t((ns - first) * 48000 / qint64(GST_SECOND));
    }

    void finish() {
        QCOMPARE(player.clearMedia(), DualDeckPlayer::OffAirResult::Cleared);
        player.requestShutdown();
        QVERIFY(pollUntil({}, [&] { return player.shutdownComplete(); }));
    }
};

// The position a deck's file reaches `ms` of wall time from now at `rate`, from where it is.
qint64 positionAfter(DualDeckPlayer::Impl& impl, int ms) {
    const qint64 until = qint64(gst_util_get_timestamp()) + ms * qint64(GST_MSECOND);
    pollUntil([&] { impl.processBusMessages(); },
              [&] { return qint64(gst_util_get_timestamp()) >= until; });
    return impl.current() ? impl.current()->positionMs() : -1;
}

// The speed the deck's position runs at over `ms` of wall time.
double measuredRate(DualDeckPlayer::Impl& impl, int ms) {
    const qint64 fromMs = impl.current()->positionMs();
    const qint64 fromNs = qint64(gst_util_get_timestamp());
    const qint64 toMs = positionAfter(impl, ms);
    return double(toMs - fromMs) * double(GST_MSECOND)
           / double(qint64(gst_util_get_timestamp()) - fromNs);
}

// Per frame, the largest level within the tone's last period: the tone's amplitude while it
// plays, near zero where the sound breaks.
std::vector<float> toneEnvelope(const std::vector<float>& interleaved) {
    const std::size_t frames = interleaved.size() / 2;
    std::vector<float> envelope(frames, 0.0f);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        float level = 0.0f;
        for (std::size_t back = 0; back < kPeriod && back <= frame; ++back)
            level = std::max(level, std::abs(interleaved[2 * (frame - back)]));
        envelope[frame] = level;
    }
    return envelope;
}

// Waits for the program output to play in step with the clock (until then the mix takes in no
// sound), then cues `source` and plays it ON AIR.
bool playOnAir(DualDeckPlayer::Impl& impl, const DeckSource& source) {
    return pollUntil([&] { impl.processBusMessages(); }, [&] { return impl.output.steady(); })
           && impl.cue(source)
           && pollUntil([&] { impl.processBusMessages(); },
                        [&] { return impl.cueStatus != CueStatus::Preparing; })
           && impl.takeCue(false, 1.0f, nullptr) && impl.play();
}

// The rows of a unit that plays an item with a picture and one with sound only.
void pictureAndSoundOnlyRows() {
    QTest::addColumn<bool>("picture");
    QTest::newRow("picture and sound") << true;
    QTest::newRow("sound only") << false;
}

// Shuts the player down however the test function leaves, so that a failed check does not
// leave its pipelines running into the next function.
struct ShutDownAtExit {
    DualDeckPlayer::Impl& impl;
    ~ShutDownAtExit() {
        pollUntil([&] { impl.requestShutdown(); },
                  [&] { return impl.shutdownComplete.load(std::memory_order_acquire); });
    }
};

}  // namespace

class TestRateChange : public QObject {
    Q_OBJECT

    QString tone_;
    QString soundOnly_;
    QString flashes_;

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        tone_ = makeClip(QStringLiteral("rate-tone.avi"), QColor(255, 0, 0), int(kToneHz), 10);
        soundOnly_ = makeClip(QStringLiteral("rate-tone.wav"), QColor(), int(kToneHz), 10);
        flashes_ = makeFlashClip(QStringLiteral("rate-flashes.avi"), 20);
        QVERIFY(!tone_.isEmpty() && !soundOnly_.isEmpty() && !flashes_.isEmpty());
    }

    // Speed changes ON AIR, 1 -> 2 -> 0.5 -> 1 -> 1.5, as the program output plays them: the tone
    // never breaks for more than 2 ms and never steps beyond its own largest step (the changes
    // make no ramp of their own), and the position runs at each new rate.
    void speedChangesKeepTheSoundWhole_data() { pictureAndSoundOnlyRows(); }
    void speedChangesKeepTheSoundWhole() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(bool, picture);
        RatePlay run;
        QVERIFY(run.play(picture ? tone_ : soundOnly_, {2.0, 0.5, 1.0, 1.5}, kHoldMs));
        run.finish();

        for (const RatePlay::Change& change : run.changes) {
            qInfo("rate %.2f: the position ran at %.3f", change.rate, change.measured);
            QVERIFY2(std::abs(change.measured / change.rate - 1.0) < 0.05,
                     qPrintable(QStringLiteral("at %1 the position ran at %2")
                                    .arg(change.rate)
                                    .arg(change.measured)));
        }

        // From the tone's steady start to the end of the last rate.
        const std::vector<float>& samples = run.samples;
        const std::vector<float> envelope = toneEnvelope(samples);
        std::size_t onset = 0;
        while (onset < envelope.size() && envelope[onset] < 0.02f)
            ++onset;
        const std::size_t from = onset + 300 * 48;
        const std::size_t to =
            std::min(envelope.size(),
                     run.frameAt(run.changes.back().calledNs + kHoldMs * qint64(GST_MSECOND)));
        const std::size_t firstChange = run.frameAt(run.changes[1].calledNs);
        QVERIFY2(from + 500 * 48 < firstChange && firstChange < to,
                 qPrintable(QStringLiteral("tone from frame %1, first change at %2, end %3")
                                .arg(from)
                                .arg(firstChange)
                                .arg(to)));
        float amplitude = 0.0f;
        for (std::size_t frame = from; frame < from + 500 * 48; ++frame)
            amplitude = std::max(amplitude, envelope[frame]);
        const double ownStep = tavrin::test::largestSampleStep(samples, from, from + 500 * 48);
        QVERIFY(amplitude > 0.05f);

        // The whole recording on both channels, from the end of the take's ramp to the end of
        // the last rate: the tone at its own level throughout, within 1 dB over 10 ms and with
        // no hole over 2 ms (6 dB under). Only a stall of the whole machine excuses a hole, and
        // the 5 ms around it, whose steps it made.
        tavrin::test::LevelJudgeOptions options;
        options.toleranceDb = 1.0;
        options.fullLevel = kToneAmplitude;
        options.fromMs = double(onset) / 48.0 + tavrin::test::kCutRampMs;
        options.toMs = double(to) / 48.0;
        const QString what = QStringLiteral("the tone through the speed changes");
        const tavrin::test::LevelJudgement judged = tavrin::test::judgeLevel(
            samples, [](double) { return kToneAmplitude; }, options,
            holeExcuse(run.warnings, run.recorder, what));
        QString failure = judged.failure(what);
        if (!failure.isEmpty()) {
            // Where each change was asked for, and what the output said around each hole.
            for (std::size_t i = 1; i < run.changes.size(); ++i)
                failure += QStringLiteral("; the change to %1 asked for at %2 ms")
                               .arg(run.changes[i].rate)
                               .arg(double(run.frameAt(run.changes[i].calledNs)) / 48.0, 0, 'f', 1);
            for (const tavrin::test::LevelStretch& hole : judged.holes)
                failure += QStringLiteral("; around the hole at %1 ms the output said: %2")
                               .arg(hole.fromMs, 0, 'f', 1)
                               .arg(run.warnings.around(
                                   run.recorder.frameTimeNs(std::size_t(hole.fromMs * 48.0)), 300));
        }
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        std::vector<std::pair<std::size_t, std::size_t>> excused;
        for (const tavrin::test::LevelStretch& hole : judged.excusedHoles) {
            const std::size_t frame = std::size_t(hole.fromMs * 48.0);
            excused.emplace_back(frame > 5 * 48 ? frame - 5 * 48 : 0,
                                 std::size_t(hole.toMs * 48.0) + 5 * 48);
        }

        // Steps, and for the report what each change did where it was heard.
        double largest = 0.0;
        std::size_t largestAt = from;
        for (std::size_t frame = from + 1; frame < to; ++frame) {
            if (std::any_of(excused.begin(), excused.end(), [frame](const auto& hole) {
                    return frame >= hole.first && frame < hole.second;
                }))
                continue;
            const double step = std::max(std::abs(samples[2 * frame] - samples[2 * frame - 2]),
                                         std::abs(samples[2 * frame + 1] - samples[2 * frame - 1]));
            if (step > largest) {
                largest = step;
                largestAt = frame;
            }
        }
        for (std::size_t i = 1; i < run.changes.size(); ++i) {
            const std::size_t at = run.frameAt(run.changes[i].calledNs);
            const std::size_t heard =
                std::min(to, run.frameAt(run.changes[i].calledNs + kChangeHeardWithinNs));
            float lowest = amplitude;
            for (std::size_t frame = at; frame < heard; ++frame)
                lowest = std::min(lowest, envelope[frame]);
            qInfo(
                "change to %.2f: largest step %.4f (the tone's own %.4f), lowest level %.3f of "
                "%.3f",
                run.changes[i].rate, largestStep(samples, at, heard), ownStep, lowest, amplitude);
        }
        qInfo("largest step %.4f at %.1f ms after the start, outside the excused holes", largest,
              double(largestAt - from) / 48.0);
        // A step where the output ran dry is the edge of a hole, however short.
        const std::optional<tavrin::test::SampleStep> step = tavrin::test::unexcusedSampleStep(
            samples, from + 1, to, ownStep * 1.05, holeExcuse(run.warnings, run.recorder, what));
        QVERIFY2(!step,
                 qPrintable(QStringLiteral("a step of %1 (the tone's own %2) %3 ms after the "
                                           "start; the output said: %4")
                                .arg(step ? step->step : 0.0)
                                .arg(ownStep)
                                .arg(double((step ? step->frame : from) - from) / 48.0, 0, 'f', 1)
                                .arg(run.warnings.around(
                                    run.recorder.frameTimeNs(step ? step->frame : from), 300))));
    }

    // After speed changes 1 -> 2 -> 0.5 -> 1 the deck's take stage still says when it has given
    // out its audio up to a time as that audio leaves it, and an operator's pause takes the
    // deck's sound away over its ramp and then stops the deck, well before the fallback that
    // stops it without the stage's word.
    void aRampsEndIsReportedOnTimeAfterSpeedChanges_data() { pictureAndSoundOnlyRows(); }
    void aRampsEndIsReportedOnTimeAfterSpeedChanges() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(bool, picture);
        // The stage gives out the hand-over's pieces (at most 20 ms) as they fall due, a little
        // behind the clock on a busy machine; the pause then needs a worker and a state change.
        constexpr double kReportedWithinMs = 40.0;
        constexpr double kPausedWithinMs = 100.0;
        Surfaces surfaces;
        DualDeckPlayer::Impl impl(&surfaces.program, &surfaces.monitor, false, nullptr,
                                  DualDeckPlayer::PdfSourceManagerFactory());
        ShutDownAtExit shutDown{impl};
        QVERIFY(playOnAir(impl, fileSource(picture ? tone_ : soundOnly_)));
        positionAfter(impl, 500);
        DeckSourceSession& deck = *impl.current();
        for (double rate : {2.0, 0.5, 1.0}) {
            QVERIFY(deck.setRate(rate));
            QVERIFY(pollUntil([&] { impl.processBusMessages(); },
                              [&] { return !deck.rateChangePending(); }, 2000));
            positionAfter(impl, 500);
        }

        GstElement* take = impl.gainElement(ProgramAudioOutput::Gain::DeckTake, impl.currentDeck);
        QVERIFY(take);
        struct Report {
            GstClock* clock;
            std::atomic<qint64> atNs{-1};
        };
        auto report = std::make_shared<Report>();
        report->clock = impl.clock;
        const qint64 dueNs = tavrin::gain::earliestChangeNs(take) + tavrin::levels::kTakeRampNs;
        tavrin::gain::whenPassed(take, dueNs, [report] {
            report->atNs.store(qint64(gst_clock_get_time(report->clock)));
        });
        QVERIFY(
            pollUntil([&] { impl.processBusMessages(); }, [&] { return report->atNs >= 0; }, 2000));
        const double reportedMs = double(report->atNs - dueNs) / double(GST_MSECOND);
        qInfo("the stage said it had passed a time %.1f ms after it", reportedMs);
        QVERIFY2(reportedMs < kReportedWithinMs, qPrintable(QString::number(reportedMs)));

        // The pause's ramp ends a take ramp after the first moment a change can take effect.
        const qint64 rampEndNs = tavrin::gain::earliestChangeNs(take) + tavrin::levels::kTakeRampNs;
        QVERIFY(impl.pause());
        qint64 pausedNs = -1;
        qint64 passedNs = -1;
        QVERIFY(pollUntil([&] { impl.processBusMessages(); },
                          [&] {
                              if (GST_STATE(deck.playbin) != GST_STATE_PAUSED)
                                  return false;
                              pausedNs = qint64(gst_clock_get_time(impl.clock));
                              passedNs = tavrin::gain::passedOnNs(take);
                              return true;
                          },
                          2000));
        // The stage gives out its audio a little ahead of the clock (the mix plays it later), so
        // the deck may stop a few milliseconds before the ramp's end on the clock, but never
        // before the stage has given out the ramp to its end.
        const double pausedMs = double(pausedNs - rampEndNs) / double(GST_MSECOND);
        qInfo("the deck paused %.1f ms after its ramp's end on the clock", pausedMs);
        QVERIFY2(passedNs >= rampEndNs,
                 qPrintable(QStringLiteral("paused with the ramp given out only to %1 ms before "
                                           "its end")
                                .arg(double(rampEndNs - passedNs) / double(GST_MSECOND))));
        QVERIFY2(pausedMs < kPausedWithinMs, qPrintable(QString::number(pausedMs)));
    }

    // While the output's device takes no sound (here: its sink suspended; the same holds while a
    // device has yet to start), the mix takes in none of the deck's sound and no ramp of it can
    // be heard: an operator's pause stops the deck at once, not after waiting for a ramp's end
    // that the mix would report only once the device runs again.
    void aPauseHoldsAtOnceWhileTheOutputTakesNoSound() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        const QString sink = qEnvironmentVariable("TAVRIN_TEST_PULSE_SINK");
        QVERIFY(!sink.isEmpty());
        const auto suspend = [&sink](bool suspended) {
            return QProcess::execute(QStringLiteral("pactl"),
                                     {QStringLiteral("suspend-sink"), sink,
                                      suspended ? QStringLiteral("1") : QStringLiteral("0")})
                   == 0;
        };
        Surfaces surfaces;
        DualDeckPlayer::Impl impl(&surfaces.program, &surfaces.monitor, false, nullptr,
                                  DualDeckPlayer::PdfSourceManagerFactory());
        ShutDownAtExit shutDown{impl};
        QVERIFY(playOnAir(impl, fileSource(soundOnly_)));
        positionAfter(impl, 500);
        DeckSourceSession& deck = *impl.current();
        GstElement* take = impl.gainElement(ProgramAudioOutput::Gain::DeckTake, impl.currentDeck);
        QVERIFY(take);

        QVERIFY(suspend(true));
        const bool stalled =
            pollUntil([&] { impl.processBusMessages(); },
                      [&] {
                          return tavrin::gain::takenInNs(take) + 300 * qint64(GST_MSECOND)
                                 < qint64(gst_clock_get_time(impl.clock));
                      },
                      3000);
        qint64 pausedAfterMs = -1;
        if (stalled) {
            QElapsedTimer timer;
            timer.start();
            if (impl.pause()
                && pollUntil([&] { impl.processBusMessages(); },
                             [&] { return GST_STATE(deck.playbin) == GST_STATE_PAUSED; }, 2000))
                pausedAfterMs = timer.elapsed();
        }
        QVERIFY(suspend(false));
        QVERIFY2(stalled, "the mix went on taking in sound with its output suspended");
        qInfo("the deck paused %lld ms after the pause", pausedAfterMs);
        QVERIFY2(pausedAfterMs >= 0 && pausedAfterMs < 100,
                 qPrintable(QString::number(pausedAfterMs)));
    }

    // After a change on the running streams the deck answers as at that rate: its duration, its
    // end on the clock (where an armed take switches), pause and play, a seek, and the end of
    // the item at its OUT point.
    void transportFollowsTheNewRate() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        constexpr qint64 kOutMs = 6000;
        Surfaces surfaces;
        DualDeckPlayer::Impl impl(&surfaces.program, &surfaces.monitor, false, nullptr,
                                  DualDeckPlayer::PdfSourceManagerFactory());
        DeckSource source = fileSource(tone_);
        source.outPointMs = kOutMs;
        // Once the output plays: the pause below is to follow its ramp.
        QVERIFY(playOnAir(impl, source));
        QVERIFY(positionAfter(impl, 600) > 300);
        DeckSourceSession& deck = *impl.current();
        const qint64 duration = deck.durationMs();

        QVERIFY(deck.setRate(2.0));
        QCOMPARE(deck.rate, 2.0);
        QVERIFY(pollUntil([&] { impl.processBusMessages(); },
                          [&] { return !deck.rateChangePending(); }, 2000));
        QCOMPARE(deck.durationMs(), duration);
        // The end on the clock, as the take armed ahead of it reads it.
        const std::optional<GstClockTime> end = impl.deckEndClockTime(impl.currentDeck);
        const qint64 position = deck.positionMs();
        const GstClockTime now = gst_clock_get_time(impl.clock);
        QVERIFY(end);
        const double endOffMs =
            (double(*end) - double(now)) / double(GST_MSECOND) - double(kOutMs - position) / 2.0;
        qInfo("the end on the clock after the change: %.1f ms from the position's", endOffMs);
        QVERIFY2(std::abs(endOffMs) <= 40.0, qPrintable(QString::number(endOffMs)));

        // Pause holds the position; play goes on at the rate.
        QVERIFY(impl.pause());
        const qint64 paused = positionAfter(impl, 300);
        QVERIFY(std::llabs(positionAfter(impl, 300) - paused) <= 20);
        QVERIFY(impl.play());
        positionAfter(impl, 200);
        QVERIFY2(std::abs(measuredRate(impl, 500) - 2.0) < 0.1,
                 qPrintable(QString::number(measuredRate(impl, 200))));

        // A seek lands where asked and plays on at the rate.
        QVERIFY(impl.seek(1000));
        QVERIFY(pollUntil([&] { impl.processBusMessages(); },
                          [&] { return std::llabs(deck.positionMs() - 1000) < 150; }, 5000));
        positionAfter(impl, 200);
        QVERIFY2(std::abs(measuredRate(impl, 500) - 2.0) < 0.1, "after the seek");

        // Half speed, then the item ends at its OUT point when the clock says it does.
        QVERIFY(deck.setRate(0.5));
        QVERIFY(pollUntil([&] { impl.processBusMessages(); },
                          [&] { return !deck.rateChangePending(); }, 2000));
        QVERIFY(deck.setRate(2.0));
        QVERIFY(pollUntil([&] { impl.processBusMessages(); },
                          [&] { return !deck.rateChangePending(); }, 2000));
        const std::optional<GstClockTime> due = impl.deckEndClockTime(impl.currentDeck);
        QVERIFY(due);
        QVERIFY(pollUntil([&] { impl.processBusMessages(); },
                          [&] { return impl.eventKind == PlayerEvent::EndOfStream; }, 10000));
        const double lateMs =
            (double(gst_clock_get_time(impl.clock)) - double(*due)) / double(GST_MSECOND);
        // The end reaches the bus once both sinks have played to it, read by a 10 ms poll.
        qInfo("the item ended %.1f ms after its end on the clock", lateMs);
        QVERIFY2(lateMs > -5.0 && lateMs < 80.0, qPrintable(QString::number(lateMs)));
        QVERIFY(pollUntil([&] { impl.requestShutdown(); },
                          [&] { return impl.shutdownComplete.load(std::memory_order_acquire); }));
    }

    // Picture and sound stay together across the changes: the sound of each flash's burst comes
    // as long after its white frames at every rate as at normal speed before the first change.
    void pictureAndSoundStayTogether() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        RatePlay run;
        QVERIFY(run.play(flashes_, {2.0, 0.5, 1.0, 1.5}, kFlashHoldMs));
        const Frames frames = run.player.renderedFrames(run.framesBefore);
        run.finish();

        // The flashes as shown: the middle of each run of white pictures.
        std::vector<qint64> flashes;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto white = [&](std::size_t at) {
                return ((frames[at].centre >> 8) & 0xff) > 128;
            };
            if (!white(i) || (i > 0 && white(i - 1)))
                continue;
            std::size_t end = i;
            while (end < frames.size() && white(end))
                ++end;
            if (end < frames.size())
                flashes.push_back((frames[i].timeNs + frames[end].timeNs) / 2);
        }
        // The bursts as heard: the middle of each run of sound.
        std::vector<qint64> bursts;
        const std::vector<float> envelope = toneEnvelope(run.samples);
        for (std::size_t frame = 1; frame < envelope.size(); ++frame) {
            if (envelope[frame] < 0.1f || envelope[frame - 1] >= 0.1f)
                continue;
            std::size_t end = frame;
            while (end < envelope.size() && envelope[end] >= 0.1f)
                ++end;
            if (end < envelope.size())
                bursts.push_back(run.recorder.frameTimeNs((frame + end - kPeriod) / 2));
            frame = end;
        }
        QVERIFY2(
            !flashes.empty() && !bursts.empty(),
            qPrintable(
                QStringLiteral("%1 flashes, %2 bursts").arg(flashes.size()).arg(bursts.size())));

        // The sound reaches the recording some 150 ms after its picture is drawn, longer than
        // the time between flashes: at normal speed before the first change each flash is paired
        // with the first burst after it, later ones with the burst nearest to where those put it.
        const auto periodOf = [&](qint64 at) {
            std::size_t period = 0;
            while (period + 1 < run.changes.size() && run.changes[period + 1].calledNs <= at)
                ++period;
            return period;
        };
        const auto median = [](std::vector<double> values) {
            std::sort(values.begin(), values.end());
            const std::size_t middle = values.size() / 2;
            return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
        };
        std::vector<std::vector<double>> offsets(run.changes.size());
        double before = 0.0;
        for (qint64 flash : flashes) {
            const std::size_t period = periodOf(flash);
            // The flashes the change reached, and those at the take, are left out.
            if (flash - run.changes[period].calledNs < kChangeHeardWithinNs)
                continue;
            qint64 burst = 0;
            if (period == 0) {
                const auto after = std::find_if(bursts.begin(), bursts.end(), [flash](qint64 at) {
                    return at >= flash - 50 * qint64(GST_MSECOND);
                });
                if (after == bursts.end())
                    continue;
                burst = *after;
            } else {
                const qint64 expected = flash + qint64(before * double(GST_MSECOND));
                burst =
                    *std::min_element(bursts.begin(), bursts.end(), [expected](qint64 a, qint64 b) {
                        return std::llabs(a - expected) < std::llabs(b - expected);
                    });
            }
            offsets[period].push_back(double(burst - flash) / double(GST_MSECOND));
            if (period == 0)
                before = median(offsets.front());
        }
        QVERIFY(!offsets.front().empty());

        // Each rate keeps the offset of normal speed, by the median of its flashes (a busy
        // machine draws a picture late now and then). The tempo change's search for its joins
        // moves the sound by up to 14 ms; a change that reached the sound a stride early or late
        // would move it by 20 to 45 ms.
        constexpr double kWithinMs = 15.0;
        for (std::size_t period = 0; period < offsets.size(); ++period) {
            QStringList shown;
            for (double offset : offsets[period])
                shown << QString::number(offset, 'f', 1);
            qInfo("rate %.2f: the sound after the picture by %s ms", run.changes[period].rate,
                  qPrintable(shown.join(QStringLiteral(", "))));
            QVERIFY2(offsets[period].size() >= kFlashesPerRate,
                     qPrintable(QStringLiteral("%1 flashes at %2")
                                    .arg(offsets[period].size())
                                    .arg(run.changes[period].rate)));
            const double middle = median(offsets[period]);
            QVERIFY2(std::abs(middle - before) <= kWithinMs,
                     qPrintable(QStringLiteral("at %1 the sound came %2 ms after the picture, "
                                               "%3 ms at normal speed before")
                                    .arg(run.changes[period].rate)
                                    .arg(middle)
                                    .arg(before)));
        }
    }
};

TAVRIN_TEST(TestRateChange)
#include "tst_rate_change.moc"
