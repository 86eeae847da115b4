#include "common/tavrin_test.h"
#include "dual_deck_test_support.h"

#include "player/dual_deck_player.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QWidget>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <tuple>
#include <vector>

using namespace tavrin::test::player;

namespace {

constexpr double kToneHz = 1000.0;
// ffmpeg's sine is generated at 1/8 of full scale.
constexpr double kToneAmplitude = 0.125;
constexpr int kRate = 48000;
// One period of the tone: the window each level is read over.
constexpr std::size_t kWindowFrames = 48;
// Levels are read every quarter of a millisecond.
constexpr std::size_t kHopFrames = 12;
constexpr double kHopMs = 1000.0 * double(kHopFrames) / kRate;
// The take ramp a fader move or MUTE runs over.
constexpr double kTakeRampMs = 20.0;
// The level is judged where the expected level is at most this far below the tone's full level;
// below that it must be silence.
constexpr double kJudgedRangeDb = 30.0;
constexpr double kSilenceDb = -60.0;

enum class Level { Master, Mute, BgmFader, Item };

struct Surfaces {
    QWidget program;
    QWidget monitor;
};

DeckSource fileSource(const QString& path) {
    DeckSource source;
    source.path = path;
    return source;
}

// The tone's amplitude in `channel` over the window that starts at each hop: one period of a
// 1 kHz tone, so its sine and cosine parts are read apart exactly.
std::vector<double> envelope(const std::vector<float>& interleaved, int channel) {
    std::vector<double> levels;
    const std::size_t frames = interleaved.size() / 2;
    for (std::size_t at = 0; at + kWindowFrames <= frames; at += kHopFrames) {
        double s = 0.0;
        double c = 0.0;
        for (std::size_t i = 0; i < kWindowFrames; ++i) {
            const double phase = 2.0 * std::numbers::pi * kToneHz * double(at + i) / kRate;
            const double x = interleaved[2 * (at + i) + std::size_t(channel)];
            s += x * std::sin(phase);
            c += x * std::cos(phase);
        }
        levels.push_back(2.0 / double(kWindowFrames) * std::hypot(s, c));
    }
    return levels;
}

double db(double ratio) {
    return 20.0 * std::log10(std::max(ratio, 1e-12));
}

// Where the level passes `fraction` of the way from `from` to `to` for good, as a hop index with
// the crossing interpolated; -1 when it never does. For good: it stays past for 5 ms and never
// comes back more than 1 dB; a hole (near silence) the sound comes back from is no crossing,
// and one after a rise's crossing is left to the level judge.
double crossing(const std::vector<double>& levels, double from, double to, double fraction) {
    const double threshold = from + fraction * (to - from);
    const bool rising = to > from;
    // Well below both ends: a hole (none can be told where one end is silence).
    const double hole = 0.1 * std::min(from, to);
    const auto past = [&](std::size_t i) {
        return rising ? levels[i] >= threshold : levels[i] <= threshold;
    };
    // Windows within 2 ms of near silence: a hole and its edges.
    const std::size_t edge = std::size_t(2.0 / kHopMs);
    std::vector<bool> nearHole(levels.size(), false);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (hole <= 0.0 || levels[i] > hole)
            continue;
        for (std::size_t k = i > edge ? i - edge : 0; k < std::min(levels.size(), i + edge + 1);
             ++k)
            nearHole[k] = true;
    }
    const auto cameBack = [&](std::size_t i) {
        return rising ? levels[i] < threshold / 1.122 && !nearHole[i]
                      : levels[i] > threshold * 1.122;
    };
    const std::size_t hold = std::size_t(5.0 / kHopMs);
    for (std::size_t i = 1; i + hold < levels.size(); ++i) {
        if (!past(i) || past(i - 1) || nearHole[i])
            continue;
        bool stays = true;
        for (std::size_t k = i; k < i + hold && stays; ++k)
            stays = past(k);
        for (std::size_t k = i + hold; k < levels.size() && stays; ++k)
            stays = !cameBack(k);
        if (!stays)
            continue;
        const double before = levels[i - 1];
        const double after = levels[i];
        const double part =
            std::abs(after - before) > 1e-12 ? (threshold - before) / (after - before) : 0.0;
        return double(i - 1) + std::clamp(part, 0.0, 1.0);
    }
    return -1.0;
}

// What the operator expects to hear at each hop, as a fraction of the tone's full level: NaN
// where only a band (between `low` and `high`) can be told.
struct Expected {
    std::function<double(double hop)> level;
    std::function<std::pair<double, double>(double hop)> band;
};

// The whole recording, both channels, against what the operator expects: every stretch more
// than 1 dB off (a hole, a step or a wrong level) fails unless a stall of the host
// excuses it; what lies below the judged range must be silence where silence is expected. The
// excused stretches (frames) are added to `excused`.
QString judgeLevels(const std::vector<double>& levels, const Expected& expected,
                    const OutputWarnings& warnings, const MonitorRecorder& recorder,
                    std::size_t offsetFrames, const QString& channel,
                    std::vector<std::pair<std::size_t, std::size_t>>& excused) {
    const double floor = std::pow(10.0, -kJudgedRangeDb / 20.0);
    const double silence = std::pow(10.0, kSilenceDb / 20.0);
    // What a window may hold: the range the expected level takes over the window (a level read
    // at hop i is the window's mean, which the placement on the curve already centres) and a
    // quarter of a millisecond either side.
    const double halfWindow = double(kWindowFrames) / double(kHopFrames) / 2.0;
    const auto range = [&](std::size_t i) {
        double low = std::numeric_limits<double>::infinity();
        double high = -low;
        for (double hop = double(i) - halfWindow - 1.0; hop <= double(i) + halfWindow + 1.0;
             hop += 0.5) {
            double lowAt = expected.level(hop);
            double highAt = lowAt;
            if (std::isnan(lowAt))
                std::tie(lowAt, highAt) = expected.band(hop);
            low = std::min(low, lowAt);
            high = std::max(high, highAt);
        }
        return std::make_pair(low, high);
    };
    // How far the window's level is off that range, in dB (0 within it); below the judged range
    // only a level above that range counts, and where silence is expected anything above -60 dB.
    const auto offDb = [&](std::size_t i) {
        const double heard = levels[i] / kToneAmplitude;
        const auto [low, high] = range(i);
        if (high <= 0.0)
            return heard > silence ? db(heard / silence) : 0.0;
        // Below the judged range only a level above that range counts.
        const double above = db(heard / std::max(high, floor));
        if (above > 0.0)
            return above;
        if (low < floor)
            return 0.0;
        return std::max(0.0, -db(heard / low));
    };
    const auto off = [&](std::size_t i) { return offDb(i) > 1.0; };
    QStringList faults;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (!off(i))
            continue;
        std::size_t end = i;
        std::size_t worst = i;
        double worstDb = 0.0;
        while (end < levels.size() && off(end)) {
            if (offDb(end) > worstDb) {
                worstDb = offDb(end);
                worst = end;
            }
            ++end;
        }
        const std::size_t from = offsetFrames + i * kHopFrames;
        const std::size_t to = offsetFrames + (end - 1) * kHopFrames + kWindowFrames;
        const QString what = QStringLiteral("%1 channel off its level").arg(channel);
        if (excuseBrokenSound(warnings, recorder, from, to, what)) {
            excused.emplace_back(from, to);
        } else {
            // Where it is furthest off: what was heard there against what was expected, so that
            // a hole (silence where a level was due) reads apart from a level that is wrong.
            const auto [low, high] = range(worst);
            const auto level = [silence](double ratio) {
                return ratio < silence ? QStringLiteral("silence")
                                       : QStringLiteral("%1 dB").arg(db(ratio), 0, 'f', 1);
            };
            const QString expected =
                high <= 0.0   ? QStringLiteral("silence")
                : low < floor ? QStringLiteral("at most %1").arg(level(std::max(high, floor)))
                : level(low) == level(high)
                    ? level(low)
                    : QStringLiteral("%1 to %2").arg(level(low), level(high));
            faults << QStringLiteral(
                          "%1 from %2 to %3 ms (heard %4 dB of full at its start; at "
                          "%5 ms %6 where %7 was due, %8 dB off; the output warned: %9)")
                          .arg(channel)
                          .arg(double(i) * kHopMs, 0, 'f', 2)
                          .arg(double(end - 1) * kHopMs + 1.0, 0, 'f', 2)
                          .arg(db(levels[i] / kToneAmplitude), 0, 'f', 1)
                          .arg(double(worst) * kHopMs, 0, 'f', 2)
                          .arg(level(levels[worst] / kToneAmplitude), expected)
                          .arg(worstDb, 0, 'f', 1)
                          .arg(warnings.around(recorder.frameTimeNs(from), 300));
        }
        i = end;
    }
    return faults.join(QStringLiteral("; "));
}

// With TAVRIN_FADERS_DUMP set to a folder, the row's recording (interleaved stereo float at
// 48 kHz) is written there, named by the row, to look at where a row fails.
void keepRecording(const std::vector<float>& recorded) {
    if (!qEnvironmentVariableIsSet("TAVRIN_FADERS_DUMP"))
        return;
    QFile file(qEnvironmentVariable("TAVRIN_FADERS_DUMP") + QStringLiteral("/")
               + QString::fromUtf8(QTest::currentDataTag()) + QStringLiteral(".raw"));
    if (file.open(QIODevice::WriteOnly))
        file.write(reinterpret_cast<const char*>(recorded.data()),
                   qint64(recorded.size() * sizeof(float)));
}

// The largest step between neighbouring samples of either channel, beside the excused stretches
// and 5 ms at either edge of each.
double largestStep(const std::vector<float>& interleaved, std::size_t offsetFrames,
                   const std::vector<std::pair<std::size_t, std::size_t>>& excused) {
    const std::size_t margin = 5 * kRate / 1000;
    double largest = 0.0;
    for (std::size_t f = 1; f < interleaved.size() / 2; ++f) {
        const std::size_t at = offsetFrames + f;
        const bool skipped = std::any_of(excused.begin(), excused.end(), [&](const auto& span) {
            return at + margin >= span.first && at <= span.second + margin;
        });
        if (skipped)
            continue;
        for (int c = 0; c < 2; ++c)
            largest =
                std::max<double>(largest, std::abs(interleaved[2 * f + std::size_t(c)]
                                                   - interleaved[2 * (f - 1) + std::size_t(c)]));
    }
    return largest;
}

// A player with the tone on air (an item on a deck, or BGM for the BGM fader), recorded from
// the program output device.
struct OnAir {
    Surfaces surfaces;
    OutputWarnings warnings;
    DualDeckPlayer player{&surfaces.program, &surfaces.monitor, false, nullptr};
    MonitorRecorder recorder{QStringLiteral("tavrin_test_a")};
    std::vector<float> samples;

    bool poll(const std::function<bool()>& done, int timeoutMs = 30000) {
        return pollUntil([&] { player.processBusMessages(); }, done, timeoutMs);
    }
    // Empty when the tone plays and the recorder runs; otherwise what failed.
    QString start(const QString& clip, bool bgm) {
        if (!player.isAvailable())
            return QStringLiteral("the player is not available");
        if (!poll([&] { return player.programAudioOutputReady(); }))
            return QStringLiteral("the program output never got ready (%1)")
                .arg(player.programOutputDeviceStatusKey());
        if (bgm) {
            if (!player.loadBgm(clip, 0, -1) || !pollUntil({}, [&] {
                    return player.bgmStatus() != BgmPlayback::Status::Loading;
                }))
                return QStringLiteral("BGM did not load");
            DualDeckPlayer::BgmPlayFailure failure = DualDeckPlayer::BgmPlayFailure::None;
            if (!player.playBgm(&failure))
                return QStringLiteral("BGM did not play (%1, %2)")
                    .arg(int(failure))
                    .arg(player.bgmErrorDetail());
        } else {
            if (!player.cue(fileSource(clip))
                || !poll([&] { return player.cueStatus() != DualDeckPlayer::CueStatus::Preparing; })
                || player.cueStatus() != DualDeckPlayer::CueStatus::Ready)
                return QStringLiteral("the clip did not cue (%1)").arg(int(player.cueStatus()));
            if (!player.takeCue(false, 1.0f, nullptr) || !player.play())
                return QStringLiteral("the clip did not go on air");
        }
        return recorder.start() ? QString() : QStringLiteral("the recorder did not start");
    }
    // Records until the tone has sounded for `ms` by the recording's own time.
    bool recordFor(double ms) {
        const std::size_t until = samples.size() / 2 + std::size_t(ms * kRate / 1000.0);
        return poll(
            [&] {
                drain(recorder, samples);
                return samples.size() / 2 >= until;
            },
            int(ms) + 15000);
    }
    // Waits `ms` on this thread, handling the player's messages.
    void wait(int ms) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) {
            player.processBusMessages();
            QThread::msleep(2);
        }
    }
    void shutDown() {
        player.requestShutdown();
        pollUntil({}, [&] { return player.shutdownComplete(); });
    }
};

void setLevel(DualDeckPlayer& player, Level level, double gain) {
    switch (level) {
        case Level::Master:
            player.setMasterVolume(gain);
            break;
        case Level::Mute:
            player.setMasterMuted(gain <= 0.0);
            break;
        case Level::BgmFader:
            player.setBgmGain(gain);
            break;
        case Level::Item:
            player.setItemVolume(gain);
            break;
    }
}

void startFade(DualDeckPlayer& player, Level level, double to, int durationMs) {
    switch (level) {
        case Level::Master:
            player.startMasterVolumeFade(to, durationMs);
            break;
        case Level::BgmFader:
            player.startBgmGainFade(to, durationMs);
            break;
        case Level::Item:
            player.startItemVolumeFade(to, durationMs);
            break;
        case Level::Mute:
            break;
    }
}

}  // namespace

// The operator's levels on the program sound: the master fader, MUTE, the BGM fader and the
// manual fades, each moved through the player as the ON AIR panel moves it, judged on what the
// program output device played.
class TestProgramFaders : public QObject {
    Q_OBJECT

    QString clip_;
    QString music_;

    // Before and after the change, the recording's start and end windows are steady.
    static constexpr double kSteadyMs = 600.0;

    // The tone on air at `from` (an item, or BGM for the BGM fader); the recording's start is
    // skipped, and `fromFrame` is where a steady stretch at that level begins, which the
    // recording holds when this returns.
    void goOnAir(OnAir& air, Level which, double from, std::size_t& fromFrame) {
        setLevel(air.player, which, from);
        const QString failed =
            air.start(which == Level::BgmFader ? music_ : clip_, which == Level::BgmFader);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        QVERIFY(air.recordFor(500.0));
        fromFrame = air.samples.size() / 2;
        QVERIFY(air.recordFor(kSteadyMs));
    }

    void judge(OnAir& air, std::size_t fromFrame, const Expected& expected, double rampPerSample,
               double highest) {
        const std::vector<float> recorded(air.samples.begin() + long(2 * fromFrame),
                                          air.samples.end());
        std::vector<std::pair<std::size_t, std::size_t>> excused;
        QStringList faults;
        for (int channel = 0; channel < 2; ++channel) {
            const QString fault = judgeLevels(
                envelope(recorded, channel), expected, air.warnings, air.recorder, fromFrame,
                channel == 0 ? QStringLiteral("left") : QStringLiteral("right"), excused);
            if (!fault.isEmpty())
                faults << fault;
        }
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
        // No sample steps further than the tone's own at its highest level and the ramp's.
        const double toneStep = 2.0 * std::numbers::pi * kToneHz / kRate * kToneAmplitude * highest;
        const double allowed = 1.05 * (toneStep + kToneAmplitude * rampPerSample);
        const double step = largestStep(recorded, fromFrame, excused);
        QVERIFY2(step <= allowed, qPrintable(QStringLiteral("a step of %1 where the tone and the "
                                                            "ramp move at most %2 per sample")
                                                 .arg(step)
                                                 .arg(allowed)));
    }

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        clip_ = makeClip(QStringLiteral("faders-1k.avi"), QColor(0, 128, 0), int(kToneHz), 10);
        music_ = makeClip(QStringLiteral("faders-1k.wav"), QColor(), int(kToneHz), 10);
        QVERIFY(!clip_.isEmpty() && !music_.isEmpty());
    }

    // A fader move or MUTE moves the sound over the take ramp from where it is; a drag (a move
    // every 15 ms) follows the fader without a step.
    void faderChangeRamps_data() {
        QTest::addColumn<int>("level");
        QTest::addColumn<double>("from");
        QTest::addColumn<double>("to");
        QTest::addColumn<int>("moves");
        QTest::newRow("master fader down") << int(Level::Master) << 1.0 << 0.25 << 1;
        QTest::newRow("master fader up") << int(Level::Master) << 0.25 << 1.0 << 1;
        QTest::newRow("master fader dragged down") << int(Level::Master) << 1.0 << 0.1 << 8;
        QTest::newRow("MUTE on") << int(Level::Mute) << 1.0 << 0.0 << 1;
        QTest::newRow("MUTE off") << int(Level::Mute) << 0.0 << 1.0 << 1;
        QTest::newRow("BGM fader down") << int(Level::BgmFader) << 1.0 << 0.25 << 1;
        QTest::newRow("BGM fader up") << int(Level::BgmFader) << 0.25 << 1.0 << 1;
        QTest::newRow("BGM fader dragged up") << int(Level::BgmFader) << 0.1 << 1.0 << 8;
        QTest::newRow("item fader down") << int(Level::Item) << 1.0 << 0.25 << 1;
    }

    void faderChangeRamps() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(int, level);
        QFETCH(double, from);
        QFETCH(double, to);
        QFETCH(int, moves);
        const Level which = Level(level);
        OnAir air;
        std::size_t fromFrame = 0;
        goOnAir(air, which, from, fromFrame);
        if (QTest::currentTestFailed())
            return;
        for (int move = 1; move <= moves; ++move) {
            setLevel(air.player, which, from + (to - from) * double(move) / moves);
            if (move < moves)
                air.wait(15);
        }
        QVERIFY(air.recordFor(kSteadyMs + 15.0 * moves));
        air.shutDown();

        const std::vector<float> recorded(air.samples.begin() + long(2 * fromFrame),
                                          air.samples.end());
        const std::vector<double> left = envelope(recorded, 0);
        keepRecording(recorded);
        // The move is placed where the sound passes half way; it begins at 10 % and ends at 90 %.
        const double full = kToneAmplitude;
        const double at10 = crossing(left, from * full, to * full, 0.1);
        const double at50 = crossing(left, from * full, to * full, 0.5);
        const double at90 = crossing(left, from * full, to * full, 0.9);
        QVERIFY2(at10 >= 0 && at50 >= 0 && at90 >= 0, "the level never moved");
        const double riseMs = (at90 - at10) * kHopMs;
        qInfo("10 to 90 %% in %.2f ms", riseMs);
        QVERIFY2(riseMs >= 5.0, qPrintable(QStringLiteral("10 to 90 %% in %1 ms").arg(riseMs)));
        Expected expected;
        if (moves == 1) {
            // One move: linear over the take ramp.
            QVERIFY2(riseMs <= kTakeRampMs * 0.8 + 2.0,
                     qPrintable(QStringLiteral("10 to 90 %% in %1 ms").arg(riseMs)));
            const double start = at50 - kTakeRampMs / 2 / kHopMs;
            const double length = kTakeRampMs / kHopMs;
            expected.level = [=](double hop) {
                const double t = std::clamp((hop - start) / length, 0.0, 1.0);
                return from + (to - from) * t;
            };
        } else {
            // A drag: between the two levels while it runs.
            const double begins = at10 - (kTakeRampMs + 2.0) / kHopMs;
            const double ends = at90 + (kTakeRampMs + 2.0) / kHopMs;
            expected.level = [=](double hop) {
                return hop < begins ? from
                       : hop > ends ? to
                                    : std::numeric_limits<double>::quiet_NaN();
            };
            expected.band = [=](double) {
                return std::make_pair(std::min(from, to), std::max(from, to));
            };
        }
        judge(air, fromFrame, expected, std::abs(to - from) / (5.0 * kRate / 1000.0),
              std::max(from, to));
    }

    // The 3 s manual fades of the master, the BGM fader and the item fader follow their linear
    // curve on both channels from the start to the end.
    void manualFadeFollowsItsCurve_data() {
        QTest::addColumn<int>("level");
        QTest::addColumn<bool>("rising");
        QTest::newRow("master fade-out") << int(Level::Master) << false;
        QTest::newRow("master fade-in") << int(Level::Master) << true;
        QTest::newRow("BGM fade-out") << int(Level::BgmFader) << false;
        QTest::newRow("BGM fade-in") << int(Level::BgmFader) << true;
        QTest::newRow("item fade-out") << int(Level::Item) << false;
    }

    void manualFadeFollowsItsCurve() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(int, level);
        QFETCH(bool, rising);
        constexpr int kFadeMs = 3000;
        const Level which = Level(level);
        const double from = rising ? 0.0 : 1.0;
        const double to = rising ? 1.0 : 0.0;
        OnAir air;
        std::size_t fromFrame = 0;
        goOnAir(air, which, from, fromFrame);
        if (QTest::currentTestFailed())
            return;
        startFade(air.player, which, to, kFadeMs);
        QVERIFY(air.recordFor(kFadeMs + kSteadyMs));
        air.shutDown();

        const std::vector<float> recorded(air.samples.begin() + long(2 * fromFrame),
                                          air.samples.end());
        keepRecording(recorded);
        const double at50 =
            crossing(envelope(recorded, 0), from * kToneAmplitude, to * kToneAmplitude, 0.5);
        QVERIFY2(at50 >= 0, "the level never passed half way");
        const double length = kFadeMs / kHopMs;
        const double start = at50 - length / 2;
        QVERIFY2(start * kHopMs > 100.0, "the fade began before the change was asked for");
        Expected expected;
        expected.level = [=](double hop) {
            const double t = std::clamp((hop - start) / length, 0.0, 1.0);
            return from + (to - from) * t;
        };
        judge(air, fromFrame, expected, 1.0 / (kFadeMs * kRate / 1000.0), 1.0);
    }
};

TAVRIN_TEST(TestProgramFaders)
#include "tst_program_faders.moc"
