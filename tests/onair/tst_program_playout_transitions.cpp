#include "common/level_judge.h"
#include "common/tavrin_test.h"
#include "dual_deck_test_support.h"
#include "fade_readings.h"
#include "program_playout_composition.h"

#include "frame/ui_language_manager.h"
#include "levels/level_ramp.h"
#include "onair/audio_fader_widget.h"
#include "player/dual_deck_player_impl.h"

#include <gst/gst.h>

#include <QElapsedTimer>
#include <QPushButton>
#include <QVariantAnimation>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <optional>

using namespace tavrin::test::onair;
using tavrin::test::player::drain;
using tavrin::test::player::holeExcuse;
using tavrin::test::player::MonitorRecorder;
using tavrin::test::player::OutputWarnings;
using Frames = std::vector<ProgramGpuCompositor::RenderedFrame>;

namespace {

const QString kSink = QStringLiteral("tavrin_test_a");
constexpr double kRate = 48000.0;
constexpr qint64 kMs = 1000000;
// The level every generated tone plays at through the program output at its own levels.
constexpr double kToneLevel = 0.5;
// One frame at 25 fps.
constexpr double kFrameMs = 40.0;
// The fades, of different lengths so that one taken for the other shows.
constexpr int kFadeOutMs = 800;
constexpr int kFadeInMs = 1200;
// How long after the switch the arriving item is judged.
constexpr double kJudgedAfterMs = 2000.0;
// How much of the leaving item before its fade-out is judged too: its steady sound is what
// places the recording on the clock.
constexpr double kJudgedBeforeMs = kFadeOutMs + 300.0;
// Where a picture's level is judged in dB down to (-20 dB).
constexpr double kPictureFloor = 0.1;

// One transition: how the leaving item ends and how the arriving one comes in.
struct Transition {
    bool fadeOut = false;
    bool fadeIn = false;
    bool arrivesPaused = false;

    // The sound the operator expects, in ms from the switch (full = 1): the leaving item up to
    // the switch, through its fade-out or, when nothing sounds in at its level, through the cut
    // ramp ending there; then the arriving item, silent while it waits for PLAY, else rising over
    // its fade-in or at once at full.
    double sound(double ms) const {
        if (ms < 0.0) {
            if (fadeOut)
                return std::clamp(-ms / kFadeOutMs, 0.0, 1.0);
            const bool joins = !arrivesPaused && !fadeIn;
            const double rampMs = double(tavrin::levels::kTakeRampNs) / 1e6;
            return joins ? 1.0 : std::clamp(-ms / rampMs, 0.0, 1.0);
        }
        if (arrivesPaused)
            return 0.0;
        return fadeIn ? std::clamp(ms / kFadeInMs, 0.0, 1.0) : 1.0;
    }
    // The picture: the leaving item's through its fade-out, cut at the switch to the arriving
    // one's, which a fade-in holds black until PLAY and then raises; without one it is shown in
    // full at once, paused or not.
    double leavingPicture(double ms) const {
        return fadeOut ? std::clamp(-ms / kFadeOutMs, 0.0, 1.0) : 1.0;
    }
    double arrivingPicture(double ms) const {
        if (!fadeIn)
            return 1.0;
        return arrivesPaused ? 0.0 : std::clamp(ms / kFadeInMs, 0.0, 1.0);
    }
};

// A picture's channel of `colour` (0xRRGGBB): 0 red, 1 green, 2 blue.
int channelOf(uint32_t colour, int channel) {
    return int((colour >> (16 - 8 * channel)) & 0xff);
}

// Whether a picture channel `value` shows `expected` of the channel's `full` value: within 1 dB,
// or, below a tenth of full (-20 dB), within what 1 dB is there: eight bits hold no finer steps
// near black.
bool pictureLevelHolds(int value, int full, double expected) {
    const double within = std::pow(10.0, 1.0 / 20.0);
    const double wanted = double(full) * expected;
    const double floor = 255.0 * kPictureFloor;
    if (wanted >= floor)
        return value >= wanted / within && value <= wanted * within;
    return std::abs(value - wanted) <= floor * (within - 1.0);
}

// The colours of the two items' pictures in full, as the program output shows them.
struct FullColours {
    uint32_t leaving = 0;
    uint32_t arriving = 0;
};

// Every picture the program output made from `fromMs` before the switch at `switchNs` to
// kJudgedAfterMs after it, against the expected levels: the leaving item's colour before the
// switch, the arriving one's after it, each channel at its share. Empty when every picture holds,
// else the pictures that do not.
QString pictureBreaks(const Frames& frames, qint64 switchNs, double fromMs,
                      const Transition& transition, const FullColours& full) {
    QStringList broken;
    double firstMs = 1e9;
    double lastMs = -1e9;
    for (const ProgramGpuCompositor::RenderedFrame& frame : frames) {
        const double ms = double(frame.timeNs - switchNs) / double(kMs);
        if (ms < -fromMs || ms > kJudgedAfterMs)
            continue;
        firstMs = std::min(firstMs, ms);
        lastMs = std::max(lastMs, ms);
        const bool arrived = ms >= 0.0;
        const uint32_t colour = arrived ? full.arriving : full.leaving;
        const double level =
            arrived ? transition.arrivingPicture(ms) : transition.leavingPicture(ms);
        bool holds = true;
        for (int channel = 0; channel < 3; ++channel)
            holds = holds
                    && pictureLevelHolds(channelOf(frame.centre, channel),
                                         channelOf(colour, channel), level);
        if (holds)
            continue;
        if (broken.size() < 8)
            broken << QStringLiteral("%1 ms: %2 for %3 of %4")
                          .arg(ms, 0, 'f', 1)
                          .arg(frame.centre, 6, 16, QLatin1Char('0'))
                          .arg(level, 0, 'f', 3)
                          .arg(colour, 6, 16, QLatin1Char('0'));
        else if (broken.size() == 8)
            broken << QStringLiteral("...");
    }
    // The pictures reach over the whole stretch.
    if (firstMs > -fromMs + 100.0 || lastMs < kJudgedAfterMs - 100.0)
        broken << QStringLiteral("pictures only from %1 to %2 ms").arg(firstMs).arg(lastMs);
    if (broken.isEmpty())
        return {};
    return QStringLiteral("the program picture: %1").arg(broken.join(QStringLiteral("; ")));
}

// Where in the recording (ms) the switch sounds. The recording's own clock is known only to
// within the sound server's latency (when its first frame played), so it is placed where the
// level heard, over the whole judged stretch, fits the expected curve best, looked for 250 ms
// around that estimate. The leaving item's steady sound and its end at the switch fix the place;
// where the curve is flat across the switch every place fits alike and the estimate stands.
double switchInRecording(const std::vector<float>& heard,
                         const std::function<double(double)>& curve, double estimateMs) {
    constexpr std::size_t kWindow = 480;
    constexpr std::size_t kHop = 48;
    std::vector<double> levels[2] = {tavrin::test::levelEnvelope(heard, 0, kWindow, kHop),
                                     tavrin::test::levelEnvelope(heard, 1, kWindow, kHop)};
    const auto mismatch = [&](double switchMs) {
        double sum = 0.0;
        for (std::size_t i = 0; i < levels[0].size(); ++i) {
            const double centreMs = (double(i * kHop) + kWindow / 2.0) * 1000.0 / kRate;
            const double ms = centreMs - switchMs;
            if (ms < -kJudgedBeforeMs || ms > kJudgedAfterMs)
                continue;
            const double expected = kToneLevel * curve(ms);
            for (const std::vector<double>& channel : levels)
                sum += (channel[i] - expected) * (channel[i] - expected);
        }
        return sum;
    };
    double best = estimateMs;
    double bestMismatch = mismatch(estimateMs);
    const auto consider = [&](double ms) {
        const double m = mismatch(ms);
        // A place must fit clearly better to move away from the estimate.
        if (m < bestMismatch * 0.999 - 1e-9) {
            best = ms;
            bestMismatch = m;
        }
    };
    for (double offset = 1.0; offset <= 250.0; offset += 1.0) {
        consider(estimateMs - offset);
        consider(estimateMs + offset);
    }
    const double coarse = best;
    for (double offset = 0.1; offset < 1.0; offset += 0.1) {
        consider(coarse - offset);
        consider(coarse + offset);
    }
    return best;
}

// Where the first item of a recording sounds steadily, in ms: two cut ramps after its first
// sample at 0.05 or more, when the ramp that brought it in from silence is over.
double steadySoundFromMs(const std::vector<float>& heard) {
    std::size_t first = 0;
    while (first < heard.size() / 2 && std::abs(heard[2 * first]) < 0.05f)
        ++first;
    return double(first) * 1000.0 / kRate + 2 * tavrin::test::kCutRampMs;
}

// A recording judged from `fromMs` to its end within 1 dB of the tones' level. Its last window
// may hold less than a whole window's sound.
tavrin::test::LevelJudgeOptions wholeRecording(const std::vector<float>& heard, double fromMs) {
    tavrin::test::LevelJudgeOptions options;
    options.toleranceDb = 1.0;
    options.fullLevel = kToneLevel;
    options.fromMs = fromMs;
    options.toMs = double(heard.size() / 2) * 1000.0 / kRate - 20.0;
    return options;
}

// The program sound judged against `expected` over `options`, and what the output warned around
// each hole that no stall of the host excuses, for the one who reads the failure; the excused
// holes are added to `excused`.
QStringList levelFailures(const std::vector<float>& heard,
                          const tavrin::test::ExpectedLevel& expected,
                          const tavrin::test::LevelJudgeOptions& options,
                          const OutputWarnings& warnings, const MonitorRecorder& recorder,
                          std::vector<tavrin::test::LevelStretch>* excused = nullptr) {
    const QString what = QStringLiteral("the program sound");
    const tavrin::test::LevelJudgement judged =
        tavrin::test::judgeLevel(heard, expected, options, holeExcuse(warnings, recorder, what));
    if (excused)
        excused->insert(excused->end(), judged.excusedHoles.begin(), judged.excusedHoles.end());
    QStringList failures{judged.failure(what)};
    for (const tavrin::test::LevelStretch& hole : judged.holes)
        failures << QStringLiteral("around the hole at %1 ms the output warned: %2")
                        .arg(hole.fromMs, 0, 'f', 1)
                        .arg(warnings.around(
                            recorder.frameTimeNs(std::size_t(hole.fromMs * kRate / 1000.0)), 300));
    return failures;
}

// Runs the composition for `ms`, recording what the program output plays into `heard`.
bool listen(PlayoutComposition& c, MonitorRecorder& recorder, std::vector<float>& heard, int ms) {
    QElapsedTimer since;
    since.start();
    return c.waitFor([&] {
        drain(recorder, heard);
        return since.elapsed() >= ms;
    });
}

}  // namespace

// NEXT and GOTO at the end of an item on the real composition, as the window drives them: the
// leaving item with its fade-out on or off, the arriving one with its fade-in on or off, arriving
// playing or paused (start mode), the leaving item played at normal or double speed. From the
// switch to 2 s after, the program picture (read from the compositor's output) and the program
// sound (recorded from the null sink) follow the levels the operator expects within 1 dB; the
// leaving item's last second is judged with them.
//
// The table holds every combination of the fades, the start mode and the speed once. NEXT and
// GOTO reach the same switch armed in the player; a row takes GOTO when an odd number of the
// other four are "on", so that each end mode meets every pair and every three of them.
class TestProgramPlayoutTransitions : public QObject {
    Q_OBJECT

    std::unique_ptr<tavrin::UiLanguageManager> language_;
    QString red_;
    QString blue_;
    QString between_;
    // Blue again, long enough for a fade-in of seconds to play out.
    QString longBlue_;
    FullColours full_;

    // The centre colour of the item ON AIR in full, from a picture made 300 ms after it was taken.
    static uint32_t shownInFull(PlayoutComposition& c) {
        const qint64 from = tavrin::levels::rampClockNowNs() + 300 * kMs;
        const int deck = c.controller->player()->currentDeckIndex();
        uint32_t colour = 0;
        c.waitFor([&] {
            for (const auto& frame : c.controller->player()->renderedFrames()) {
                if (frame.timeNs > from && frame.levels.upperDeck == deck
                    && frame.levels.itemFade == 1.0f && frame.levels.upperDeckOpacity == 1.0f) {
                    colour = frame.centre;
                    return true;
                }
            }
            return false;
        });
        return colour;
    }

private Q_SLOTS:
    void initTestCase() {
        language_ = startInEnglish();
        QVERIFY(language_);
        red_ = makeMatroskaClip(QStringLiteral("red440-3.mkv"), QStringLiteral("red"), 440, 3.0);
        blue_ = makeMatroskaClip(QStringLiteral("blue1k-3.mkv"), QStringLiteral("blue"), 1000, 3.0);
        between_ =
            makeMatroskaClip(QStringLiteral("green660.mkv"), QStringLiteral("green"), 660, 3.0);
        longBlue_ =
            makeMatroskaClip(QStringLiteral("blue1k-6.mkv"), QStringLiteral("blue"), 1000, 6.0);
        QVERIFY(!red_.isEmpty() && !blue_.isEmpty() && !between_.isEmpty() && !longBlue_.isEmpty());
        // The clips' colours in full through the decoder and the compositor: what each level
        // is a share of.
        PlayoutComposition c;
        const PlaylistItemSettings plain = playSettings(PlaylistEndMode::Pause);
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video, plain);
        const quint64 blue = c.addItem(1, blue_, PlaylistMediaType::Video, plain);
        QVERIFY(c.takeOnAir(red));
        full_.leaving = shownInFull(c);
        QVERIFY(c.takeOnAir(blue));
        full_.arriving = shownInFull(c);
        qInfo("in full: the leaving item %06x, the arriving one %06x", full_.leaving,
              full_.arriving);
        QVERIFY(channelOf(full_.leaving, 0) > 200 && channelOf(full_.arriving, 2) > 200);
    }

    void arrivingItemFollowsItsLevel_data() {
        QTest::addColumn<bool>("fadeOut");
        QTest::addColumn<bool>("fadeIn");
        QTest::addColumn<bool>("arrivesPaused");
        QTest::addColumn<double>("rate");
        QTest::addColumn<PlaylistEndMode>("mode");
        for (const bool fadeOut : {false, true})
            for (const bool fadeIn : {false, true})
                for (const bool paused : {false, true})
                    for (const double rate : {1.0, 2.0}) {
                        const bool odd =
                            (int(fadeOut) + int(fadeIn) + int(paused) + int(rate > 1.0)) % 2;
                        const PlaylistEndMode mode =
                            odd ? PlaylistEndMode::Goto : PlaylistEndMode::Next;
                        QTest::addRow("%s, fade-out %s, fade-in %s, arrives %s, %gx",
                                      odd ? "GOTO" : "NEXT", fadeOut ? "on" : "off",
                                      fadeIn ? "on" : "off", paused ? "paused" : "playing", rate)
                            << fadeOut << fadeIn << paused << rate << mode;
                    }
    }

    void arrivingItemFollowsItsLevel() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(bool, fadeOut);
        QFETCH(bool, fadeIn);
        QFETCH(bool, arrivesPaused);
        QFETCH(double, rate);
        QFETCH(PlaylistEndMode, mode);
        const Transition transition{fadeOut, fadeIn, arrivesPaused};
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        DualDeckPlayer::Impl& impl = playerImpl(*c.controller->player());

        PlaylistItemSettings leaving = playSettings(mode);
        leaving.fadeOutEnabled = fadeOut;
        leaving.fadeOutDurationMs = kFadeOutMs;
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video, leaving);
        PlaylistItemSettings arriving = playSettings(PlaylistEndMode::Pause);
        arriving.startMode = arrivesPaused ? PlaylistStartMode::Pause : PlaylistStartMode::Play;
        arriving.fadeInEnabled = fadeIn;
        arriving.fadeInDurationMs = kFadeInMs;
        const quint64 blue = addArrivingItem(c, red, leaving, between_, blue_, arriving);

        const OutputWarnings warnings;
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        QVERIFY(c.takeOnAir(red));
        QCOMPARE(
            c.operations.execute(ControllerOperations::Action::ProgramPlaybackRate, rate).status(),
            ControllerOperations::Status::Invoked);
        // Where the item's end lies on the ramp clock, from the player's position read at a
        // known time once the item runs at its speed.
        qint64 endNs = -1;
        QVERIFY(c.waitFor([&] {
            drain(recorder, heard);
            const qint64 position = c.controller->player()->positionMs();
            const qint64 duration = c.controller->player()->durationMs();
            if (position < 200 || duration <= 0)
                return false;
            endNs = tavrin::levels::rampClockNowNs()
                    + qint64(double(duration - position) / rate * double(kMs));
            return true;
        }));
        QVERIFY(c.waitFor(
            [&] {
                drain(recorder, heard);
                return c.model.onAirItemId() == blue;
            },
            15000));
        const int arrivingDeck = impl.currentDeck;
        QElapsedTimer after;
        after.start();
        QVERIFY(c.waitFor([&] {
            drain(recorder, heard);
            return after.elapsed() >= kJudgedAfterMs + 300;
        }));
        // Pictures carry the time they show, which may be later than now.
        QVERIFY(c.waitFor([&] {
            drain(recorder, heard);
            const Frames latest = c.controller->player()->renderedFrames();
            return !latest.empty() && latest.back().timeNs > endNs + qint64(kJudgedAfterMs) * kMs;
        }));

        // The player made the switch, armed, at the item's end.
        QCOMPARE(c.logLines(QStringLiteral("ARMED TAKE switched")).size(), 1);
        const tavrin::levels::TakeHistory takes = impl.levels->takes();
        const tavrin::levels::TakeRecord* switched = nullptr;
        for (uint32_t i = 0; i < takes.count; ++i) {
            if (takes.entries[i].upper == arrivingDeck)
                switched = &takes.entries[i];
        }
        QVERIFY(switched);
        const qint64 switchNs = switched->startNs();
        QVERIFY2(std::abs(double(switchNs - endNs) / double(kMs)) <= kFrameMs,
                 qPrintable(QStringLiteral("the switch came %1 ms after the item's end")
                                .arg(double(switchNs - endNs) / double(kMs))));
        QCOMPARE(c.controller->programIsPlaying(), !arrivesPaused);
        QCOMPARE(c.model.onAirItemId(), blue);
        QVERIFY2(c.programMessages().isEmpty(),
                 qPrintable(c.programMessages().join(QStringLiteral("; "))));

        // The picture, every one made over the stretch, by its own time.
        QStringList failures;
        failures << pictureBreaks(c.controller->player()->renderedFrames(), switchNs,
                                  kJudgedBeforeMs, transition, full_);

        // The sound, placed on the clock, judged over the whole stretch on both channels.
        const auto curve = [&transition](double ms) { return transition.sound(ms); };
        const double estimateMs = double(switchNs - recorder.frameTimeNs(0)) / double(kMs);
        const double switchMs = switchInRecording(heard, curve, estimateMs);
        qInfo("the switch sounds %.1f ms into the recording, %.1f ms from the estimate", switchMs,
              switchMs - estimateMs);
        QVERIFY2(switchMs - kJudgedBeforeMs > 0.0
                     && (switchMs + kJudgedAfterMs + 20.0) * kRate / 1000.0 < heard.size() / 2.0,
                 "the recording does not hold the stretch judged");
        tavrin::test::LevelJudgeOptions options;
        options.toleranceDb = 1.0;
        options.fullLevel = kToneLevel;
        options.fromMs = switchMs - kJudgedBeforeMs;
        options.toMs = switchMs + kJudgedAfterMs;
        failures << levelFailures(
            heard, [&](double ms) { return kToneLevel * curve(ms - switchMs); }, options, warnings,
            recorder);
        // Where nothing may sound (the arriving item waiting for PLAY), nothing does: from the
        // end of the leaving item's cut ramp on, both channels stay below -60 dB of full.
        if (arrivesPaused) {
            const std::size_t from = std::size_t((switchMs + options.slackMs) * kRate / 1000.0);
            const std::size_t to = std::size_t(options.toMs * kRate / 1000.0);
            float loudest = 0.0f;
            for (std::size_t sample = 2 * from; sample < std::min(2 * to, heard.size()); ++sample)
                loudest = std::max(loudest, std::abs(heard[sample]));
            if (loudest >= kToneLevel * 1e-3)
                failures << QStringLiteral("the paused item sounded at %1").arg(loudest);
        }
        failures.removeAll(QString());
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QStringLiteral("\n"))));
    }

    // An item whose start mode is pause, taken after an item that plays at full, by hand (the ON
    // AIR button) or by a macro, and played after a wait: while it waits it is silent, its
    // picture black under its fade-in (its first frame in full without one) and the ITEM fader at
    // its level there (minus infinity under a fade-in); from PLAY its picture and sound come in
    // together, on the fade-in's straight line from silence or through the cut ramp at once. The
    // whole recording, both channels, is judged against that, and the sample steps against the
    // tones' own.
    void pausedTakeComesInAtPlay_data() {
        QTest::addColumn<bool>("byMacro");
        QTest::addColumn<bool>("fadeIn");
        QTest::addColumn<int>("waitMs");
        QTest::newRow("by hand, fade-in, PLAY after 1 s") << false << true << 1000;
        QTest::newRow("by hand, fade-in, PLAY after 5 s") << false << true << 5000;
        QTest::newRow("by hand, no fade-in, PLAY after 1 s") << false << false << 1000;
        QTest::newRow("by a macro, fade-in, PLAY after 1 s") << true << true << 1000;
    }

    void pausedTakeComesInAtPlay() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(bool, byMacro);
        QFETCH(bool, fadeIn);
        QFETCH(int, waitMs);
        // The fade-in the operator reported, and how long after PLAY the sound may begin.
        constexpr int kPausedFadeInMs = 3000;
        constexpr double kPlayLeadMs = 100.0;
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        DualDeckPlayer::Impl& impl = playerImpl(*c.controller->player());
        const PlaylistItemSettings plain = playSettings(PlaylistEndMode::Pause);
        PlaylistItemSettings paused = plain;
        paused.startMode = PlaylistStartMode::Pause;
        paused.fadeInEnabled = fadeIn;
        paused.fadeInDurationMs = kPausedFadeInMs;
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video, plain);
        const quint64 blue = c.addItem(1, longBlue_, PlaylistMediaType::Video, paused);
        auto* fader =
            c.programPanel->findChild<AudioFaderWidget*>(QStringLiteral("programItemFader"));
        QVERIFY(fader);

        const OutputWarnings warnings;
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        // Every picture the output makes, gathered as it goes: the stretch judged is longer than
        // the output keeps.
        Frames frames;
        const auto gather = [&] {
            drain(recorder, heard);
            const Frames latest =
                c.controller->player()->renderedFrames(frames.empty() ? 0 : frames.back().number);
            frames.insert(frames.end(), latest.begin(), latest.end());
        };
        // The ITEM fader's readings that were not `tenthsDb` while the window ran.
        QStringList faderReadings;
        const auto listenFor = [&](int ms, std::optional<int> tenthsDb = std::nullopt) {
            QElapsedTimer since;
            since.start();
            return c.waitFor(
                [&] {
                    gather();
                    if (tenthsDb && fader->value() != *tenthsDb && faderReadings.size() < 5)
                        faderReadings << QStringLiteral("%1 at %2 ms")
                                             .arg(fader->value())
                                             .arg(since.elapsed());
                    return since.elapsed() >= ms;
                },
                ms + 5000);
        };
        QVERIFY(c.takeOnAir(red));
        QVERIFY(listenFor(600));
        const std::size_t beforeTake = heard.size() / 2;
        if (byMacro) {
            QVERIFY(c.select(blue));
            QVERIFY(c.cueReady(blue));
            QString error;
            QVERIFY2(c.controller->requestMacroTake(1, blue, true, false, 1000, &error),
                     qPrintable(error));
        } else {
            QVERIFY(c.takeOnAir(blue));
        }
        QCOMPARE(c.model.onAirItemId(), blue);
        const qint64 takeNs = impl.takeStartNs;
        QVERIFY(!c.controller->programIsPlaying());
        const int waitingTenthsDb = fadeIn ? -960 : paused.nominalVolumeTenthsDb;
        QVERIFY(listenFor(waitMs, waitingTenthsDb));
        QVERIFY(!c.controller->programIsPlaying());
        const qint64 pressedNs = tavrin::levels::rampClockNowNs();
        QCOMPARE(c.execute(ControllerOperations::Action::ProgramTogglePlayback),
                 ControllerOperations::Status::Invoked);
        QVERIFY(listenFor(kPausedFadeInMs + 800));
        QVERIFY(c.controller->programIsPlaying());
        QCOMPARE(fader->value(), paused.nominalVolumeTenthsDb);
        QVERIFY2(c.programMessages().isEmpty(),
                 qPrintable(c.programMessages().join(QStringLiteral("; "))));

        QStringList failures;
        if (!faderReadings.isEmpty())
            failures << QStringLiteral("while the item waited the ITEM fader read %1, not %2")
                            .arg(faderReadings.join(QStringLiteral(", ")))
                            .arg(waitingTenthsDb);

        // The take, heard: where red (440 Hz) falls through half after it, in 5 ms windows every
        // millisecond; its cut ramp began half a ramp before. That places the recording on the
        // clock the take and the press were read from.
        constexpr std::size_t kWindow = 240;
        constexpr std::size_t kHop = 48;
        const std::vector<tavrin::test::player::ToneAmplitudes> tones =
            tavrin::test::player::toneAmplitudes(heard, 440.0, 1000.0, kWindow, kHop);
        const auto windowMs = [&](std::size_t index) {
            return (double(index * kHop) + kWindow / 2.0) * 1000.0 / kRate;
        };
        const double rampMs = tavrin::test::kCutRampMs;
        std::size_t cut = beforeTake / kHop;
        while (cut < tones.size() && tones[cut].first >= kToneLevel / 2)
            ++cut;
        QVERIFY2(cut < tones.size(), "red was not cut");
        const double takeMs = windowMs(cut) - rampMs / 2.0;
        const double pressedMs = takeMs + double(pressedNs - takeNs) / double(kMs);

        // Where blue (1 kHz) begins: its fade-in read as one straight line of its length, placed
        // where it passes half; without one, where it rises through half, half a ramp on.
        double soundsMs = -1.0;
        if (fadeIn) {
            const std::vector<double> levels =
                tavrin::test::player::toneLevels(heard, 1000.0, 440.0, kBlockFrames);
            const double fromMs = std::max(0.0, pressedMs - 300.0);
            const tavrin::test::player::FadeReading rise = tavrin::test::player::readLinearFade(
                levels, kBlockMs, kToneLevel, kPausedFadeInMs, true, std::size_t(fromMs / kBlockMs),
                30.0, 40.0, holeExcuse(warnings, recorder, QStringLiteral("the fade-in")));
            QVERIFY2(rise.found, "blue's fade-in was not heard");
            soundsMs = rise.startMs;
            if (std::abs(rise.worstDb) > 1.0)
                failures << QStringLiteral(
                                "blue did not rise on its fade-in's line: %1 dB off at "
                                "%2 ms of the recording")
                                .arg(rise.worstDb, 0, 'f', 1)
                                .arg(rise.worstAtMs, 0, 'f', 1);
        } else {
            std::size_t in = std::size_t(std::max(0.0, pressedMs - 50.0) * kRate / 1000.0) / kHop;
            while (in < tones.size() && tones[in].second < kToneLevel / 2)
                ++in;
            QVERIFY2(in < tones.size(), "blue was not heard");
            soundsMs = windowMs(in) - rampMs / 2.0;
        }
        qInfo(
            "the take sounds %.1f ms into the recording, PLAY is pressed %.1f ms after it and "
            "blue sounds %.1f ms after the press",
            takeMs, pressedMs - takeMs, soundsMs - pressedMs);
        if (soundsMs < pressedMs - 10.0 || soundsMs > pressedMs + kPlayLeadMs)
            failures << QStringLiteral("blue began to sound %1 ms from PLAY")
                            .arg(soundsMs - pressedMs, 0, 'f', 1);

        // The sound, both channels, over the whole recording from red's first steady sound:
        // red at its level up to the take and out through the cut ramp, silence while blue waits,
        // then blue from where it sounds.
        const double judgedFromMs = steadySoundFromMs(heard);
        const double riseMs = fadeIn ? double(kPausedFadeInMs) : rampMs;
        const tavrin::test::ExpectedLevel expected = tavrin::test::togetherLevel(
            {tavrin::test::levelCurve(
                 {{judgedFromMs, kToneLevel, kToneLevel, 0.0}, {takeMs, kToneLevel, 0.0, rampMs}}),
             tavrin::test::levelCurve(
                 {{judgedFromMs, 0.0, 0.0, 0.0}, {soundsMs, 0.0, kToneLevel, riseMs}})});
        const tavrin::test::LevelJudgeOptions options = wholeRecording(heard, judgedFromMs);
        const QString what = QStringLiteral("the program sound");
        failures << tavrin::test::judgeLevel(heard, expected, options,
                                             holeExcuse(warnings, recorder, what))
                        .failure(what);
        // Nothing sounds while blue waits: from the end of red's cut ramp to where blue sounds,
        // both channels stay below -60 dB of full.
        const auto frameAt = [&](double ms) {
            return std::min(heard.size() / 2, std::size_t(std::max(0.0, ms) * kRate / 1000.0));
        };
        float loudest = 0.0f;
        for (std::size_t sample = 2 * frameAt(takeMs + rampMs + options.slackMs);
             sample < 2 * frameAt(soundsMs - options.slackMs); ++sample)
            loudest = std::max(loudest, std::abs(heard[sample]));
        if (loudest >= kToneLevel * 1e-3)
            failures << QStringLiteral("the waiting item sounded at %1").arg(loudest);
        // No step between samples beyond what each tone and its ramp make.
        const tavrin::test::LevelExcuse stepExcuse = holeExcuse(warnings, recorder, what);
        if (const auto redStep = tavrin::test::unexcusedSampleStep(
                heard, frameAt(judgedFromMs), frameAt(takeMs + rampMs + options.slackMs),
                tavrin::test::allowedSampleStep(440.0, kToneLevel, rampMs), stepExcuse))
            failures << QStringLiteral("red stepped %1 between samples at %2 ms")
                            .arg(redStep->step, 0, 'f', 3)
                            .arg(double(redStep->frame) * 1000.0 / kRate, 0, 'f', 1);
        if (const auto blueStep = tavrin::test::unexcusedSampleStep(
                heard, frameAt(soundsMs - options.slackMs), frameAt(options.toMs),
                tavrin::test::allowedSampleStep(1000.0, kToneLevel, riseMs), stepExcuse))
            failures << QStringLiteral("blue stepped %1 between samples at %2 ms")
                            .arg(blueStep->step, 0, 'f', 3)
                            .arg(double(blueStep->frame) * 1000.0 / kRate, 0, 'f', 1);

        // The picture, every one made from 500 ms before the take on, by its own time: red in
        // full, then blue, black or in full while it waits and then at the level its sound has.
        const qint64 soundsNs = takeNs + qint64((soundsMs - takeMs) * double(kMs));
        const auto pictureLevel = [&](qint64 ns) {
            if (!fadeIn)
                return 1.0;
            return std::clamp(double(ns - soundsNs) / double(kMs) / kPausedFadeInMs, 0.0, 1.0);
        };
        const qint64 picturesToNs = takeNs + qint64((options.toMs - takeMs) * double(kMs));
        QStringList broken;
        int64_t firstNs = INT64_MAX;
        int64_t lastNs = INT64_MIN;
        for (const ProgramGpuCompositor::RenderedFrame& frame : frames) {
            if (frame.timeNs < takeNs - 500 * kMs || frame.timeNs > picturesToNs)
                continue;
            firstNs = std::min(firstNs, frame.timeNs);
            lastNs = std::max(lastNs, frame.timeNs);
            const bool arrived = frame.timeNs >= takeNs;
            const uint32_t colour = arrived ? full_.arriving : full_.leaving;
            const double level = arrived ? pictureLevel(frame.timeNs) : 1.0;
            bool holds = true;
            for (int channel = 0; channel < 3; ++channel)
                holds = holds
                        && pictureLevelHolds(channelOf(frame.centre, channel),
                                             channelOf(colour, channel), level);
            if (!holds && broken.size() < 8)
                broken << QStringLiteral("%1 ms from the take: %2 for %3 of %4")
                              .arg(double(frame.timeNs - takeNs) / double(kMs), 0, 'f', 1)
                              .arg(frame.centre, 6, 16, QLatin1Char('0'))
                              .arg(level, 0, 'f', 3)
                              .arg(colour, 6, 16, QLatin1Char('0'));
        }
        if (firstNs > takeNs - 400 * kMs || lastNs < picturesToNs - 100 * kMs)
            broken << QStringLiteral("pictures only from %1 to %2 ms from the take")
                          .arg(double(firstNs - takeNs) / double(kMs))
                          .arg(double(lastNs - takeNs) / double(kMs));
        if (!broken.isEmpty())
            failures
                << QStringLiteral("the program picture: %1").arg(broken.join(QStringLiteral("; ")));
        failures.removeAll(QString());
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QStringLiteral("\n"))));
    }

    // The operator's own cut into an item with a fade-in, on the deck whose last item played at
    // full: the arriving sound rises from silence on its fade-in, with nothing of its deck's last
    // level at the cut (the deck was the standby one, with nothing due).
    void cutIntoAFadeInRisesFromSilence() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        const PlaylistItemSettings plain = playSettings(PlaylistEndMode::Pause);
        PlaylistItemSettings fadingIn = plain;
        fadingIn.fadeInEnabled = true;
        fadingIn.fadeInDurationMs = kFadeInMs;
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video, plain);
        const quint64 blue = c.addItem(1, blue_, PlaylistMediaType::Video, plain);
        const quint64 green = c.addItem(1, between_, PlaylistMediaType::Video, fadingIn);

        const OutputWarnings warnings;
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        const auto listenFor = [&](int ms) { return listen(c, recorder, heard, ms); };
        // Red on one deck, blue on the other, then green on red's deck again.
        QVERIFY(c.takeOnAir(red));
        QVERIFY(listenFor(600));
        const std::size_t beforeBlue = heard.size() / 2;
        QVERIFY(c.takeOnAir(blue));
        QVERIFY(listenFor(600));
        const std::size_t beforeGreen = heard.size() / 2;
        QVERIFY(c.takeOnAir(green));
        QVERIFY(listenFor(int(kFadeInMs) + 600));
        QVERIFY2(c.programMessages().isEmpty(),
                 qPrintable(c.programMessages().join(QStringLiteral("; "))));

        // 5 ms windows every millisecond: green (660 Hz) against blue (1 kHz).
        constexpr std::size_t kWindow = 240;
        constexpr std::size_t kHop = 48;
        const std::vector<tavrin::test::player::ToneAmplitudes> tones =
            tavrin::test::player::toneAmplitudes(heard, 660.0, 1000.0, kWindow, kHop);
        // The cut, heard: where blue falls through half its level after green was taken.
        std::size_t cut = beforeGreen / kHop;
        while (cut < tones.size() && tones[cut].second >= kToneLevel / 2)
            ++cut;
        QVERIFY2(cut < tones.size(), "blue was not cut");
        // From 15 ms before that to 60 ms after, green stays on its fade-in line: at most what
        // the fade gives 60 ms in, within 1 dB, and a little noise.
        const double allowed = kToneLevel * (75.0 / kFadeInMs) * std::pow(10.0, 1.0 / 20.0) + 0.005;
        double loudest = 0.0;
        std::size_t loudestAt = cut;
        for (std::size_t i = cut > 15 ? cut - 15 : 0; i < std::min(tones.size(), cut + 60); ++i) {
            if (tones[i].first > loudest) {
                loudest = tones[i].first;
                loudestAt = i;
            }
        }
        QVERIFY2(loudest <= allowed,
                 qPrintable(QStringLiteral("green sounded at %1 (%2 ms from the cut); its fade-in "
                                           "allows %3 there")
                                .arg(loudest, 0, 'f', 3)
                                .arg(double(loudestAt) - double(cut))
                                .arg(allowed, 0, 'f', 3)));
        // ... and has risen to its level once the fade-in is over.
        const std::size_t risen = cut + std::size_t(kFadeInMs) + 100;
        QVERIFY2(
            risen < tones.size() && tones[risen].first >= kToneLevel / std::pow(10.0, 1.0 / 20.0),
            "green did not rise to its level");

        // The whole recording, both channels, against the level the operator expects: red at its
        // level from its first sound, cut to blue, cut to green rising on its fade-in. Each cut
        // is placed where its leaving tone falls through half (the middle of the cut ramp).
        const std::vector<tavrin::test::player::ToneAmplitudes> redBlue =
            tavrin::test::player::toneAmplitudes(heard, 440.0, 1000.0, kWindow, kHop);
        std::size_t firstCut = beforeBlue / kHop;
        while (firstCut < redBlue.size() && redBlue[firstCut].first >= kToneLevel / 2)
            ++firstCut;
        QVERIFY2(firstCut < redBlue.size(), "red was not cut");
        const double rampMs = tavrin::test::kCutRampMs;
        // A window's middle, in ms of the recording, less half the cut ramp: where the cut began.
        const auto cutStartMs = [&](std::size_t index) {
            return (double(index * kHop) + kWindow / 2.0) * 1000.0 / kRate - rampMs / 2.0;
        };
        const double blueMs = cutStartMs(firstCut);
        const double greenMs = cutStartMs(cut);
        const double judgedFromMs = steadySoundFromMs(heard);
        using tavrin::test::LevelSegment;
        const tavrin::test::ExpectedLevel expected = tavrin::test::togetherLevel(
            {tavrin::test::levelCurve(
                 {{judgedFromMs, kToneLevel, kToneLevel, 0.0}, {blueMs, kToneLevel, 0.0, rampMs}}),
             tavrin::test::levelCurve({{judgedFromMs, 0.0, 0.0, 0.0},
                                       {blueMs, 0.0, kToneLevel, rampMs},
                                       {greenMs, kToneLevel, 0.0, rampMs}}),
             tavrin::test::levelCurve(
                 {{judgedFromMs, 0.0, 0.0, 0.0}, {greenMs, 0.0, kToneLevel, double(kFadeInMs)}})});
        const tavrin::test::LevelJudgeOptions options = wholeRecording(heard, judgedFromMs);
        const QString what = QStringLiteral("the program sound");
        const tavrin::test::LevelJudgement judged = tavrin::test::judgeLevel(
            heard, expected, options, holeExcuse(warnings, recorder, what));
        QVERIFY2(judged.failure(what).isEmpty(), qPrintable(judged.failure(what)));
    }

    // Speed changes on air from the panel's speed buttons, with the switch to the next item armed
    // at the end, on a video and on a sound-only item: the item's tone plays on at its level
    // through every change, with no hole and no step beyond the tone's own, and its fade-out,
    // timed again by each change (before it or within it), reaches silence at the item's end,
    // where the next item arrives; one arriving paused stays silent.
    void speedChangesOnAirKeepTheItemWhole_data() {
        QTest::addColumn<bool>("fadeOut");
        QTest::addColumn<bool>("arrivesPaused");
        QTest::addColumn<bool>("duringFadeOut");
        QTest::addColumn<bool>("soundOnly");
        QTest::addColumn<QList<double>>("rates");
        const QList<double> there = {2.0, 1.0, 0.5, 1.0};
        const QList<double> others = {3.0, 1.25, 0.75, 1.5, 1.0};
        // The next item arrives paused, so that the item's end is heard against silence; once
        // it plays, joined at the end of the fade-out.
        QTest::newRow("1, 2, 1, 0.5, 1, fade-out off, next item paused")
            << false << true << false << false << there;
        QTest::newRow("sound only, 1, 2, 1, 0.5, 1, fade-out off, next item paused")
            << false << true << false << true << there;
        QTest::newRow("1, 2, 1, 0.5, 1, fade-out on, next item paused")
            << true << true << false << false << there;
        QTest::newRow("1, 2, 1, 0.5, 1, fade-out on, next item playing")
            << true << false << false << false << there;
        QTest::newRow("1, 3, 1.25, 0.75, 1.5, 1, fade-out on, next item paused")
            << true << true << false << false << others;
        QTest::newRow("1, 2, 1, 0.5, 1 within the fade-out, next item paused")
            << true << true << true << false << there;
        QTest::newRow("sound only, 1, 2, 1, 0.5, 1, fade-out on, next item paused")
            << true << true << false << true << there;
        QTest::newRow("sound only, 1, 2, 1, 0.5, 1 within the fade-out, next item paused")
            << true << true << true << true << there;
    }

    void speedChangesOnAirKeepTheItemWhole() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(bool, fadeOut);
        QFETCH(bool, arrivesPaused);
        QFETCH(bool, duringFadeOut);
        QFETCH(bool, soundOnly);
        QFETCH(QList<double>, rates);
        constexpr double kToneHz = 440.0;
        constexpr int kSpeedFadeOutMs = 1000;
        // Before the first change, and each rate's hold: long enough for every change to be
        // heard (a stride of the tempo change and the output's delay) before the next.
        constexpr int kBeforeMs = 700;
        // Within the fade-out, the changes come this far apart.
        const int holdMs = duringFadeOut ? 150 : 1200;
        // The last rate, normal speed, plays this long before the fade-out begins.
        constexpr double kSteadyMs = 1500.0;
        double mediaMs = kBeforeMs + kSteadyMs + kSpeedFadeOutMs + 500.0;
        for (int i = 0; i + 1 < rates.size(); ++i)
            mediaMs += rates[i] * holdMs;
        const int seconds = int(std::ceil(mediaMs / 1000.0));
        // A sound-only file's tone plays at an eighth of full scale.
        const double toneLevel = soundOnly ? 0.125 : kToneLevel;
        const QString clip =
            soundOnly ? tavrin::test::player::makeClip(QStringLiteral("tone440-%1.wav").arg(seconds),
                                                       QColor(), int(kToneHz), seconds)
                      : makeMatroskaClip(QStringLiteral("red440-%1.mkv").arg(seconds),
                                         QStringLiteral("red"), int(kToneHz), seconds);
        QVERIFY(!clip.isEmpty());

        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        DualDeckPlayer::Impl& impl = playerImpl(*c.controller->player());
        PlaylistItemSettings leaving = playSettings(PlaylistEndMode::Next);
        leaving.fadeOutEnabled = fadeOut;
        leaving.fadeOutDurationMs = kSpeedFadeOutMs;
        const quint64 red = c.addItem(
            1, clip, soundOnly ? PlaylistMediaType::Audio : PlaylistMediaType::Video, leaving);
        PlaylistItemSettings arriving = playSettings(PlaylistEndMode::Pause);
        arriving.startMode = arrivesPaused ? PlaylistStartMode::Pause : PlaylistStartMode::Play;
        const quint64 blue = addArrivingItem(c, red, leaving, between_, blue_, arriving);

        const OutputWarnings warnings;
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        const auto listenFor = [&](int ms) { return listen(c, recorder, heard, ms); };
        QVERIFY(c.takeOnAir(red));
        // Each change pressed on the panel, and when (gst_util_get_timestamp()).
        std::vector<std::pair<double, qint64>> pressed;
        QVERIFY(listenFor(kBeforeMs));
        if (duringFadeOut) {
            const auto* fading = c.controller->findChild<QVariantAnimation*>(
                QStringLiteral("itemFadeOutAnimation"));
            QVERIFY(fading);
            QVERIFY(c.waitFor(
                [&] {
                    drain(recorder, heard);
                    return fading->state() == QAbstractAnimation::Running;
                },
                15000));
            QVERIFY(listenFor(100));
        }
        for (int i = 0; i < rates.size(); ++i) {
            const QString name = QStringLiteral("programPlaybackRate%1Button")
                                     .arg(int(std::lround(rates[i] * 100.0)), 3, 10,
                                          QLatin1Char('0'));
            QPushButton* button = c.button(name);
            QVERIFY2(button && button->isEnabled(), qPrintable(name));
            pressed.emplace_back(rates[i], qint64(gst_util_get_timestamp()));
            button->click();
            QCOMPARE(c.controller->player()->currentDeckIndex() >= 0, true);
            if (i + 1 < rates.size())
                QVERIFY(listenFor(holdMs));
        }
        QVERIFY(c.waitFor(
            [&] {
                drain(recorder, heard);
                return c.model.onAirItemId() == blue;
            },
            30000));
        const int arrivingDeck = impl.currentDeck;
        QVERIFY(listenFor(800));
        QCOMPARE(c.logLines(QStringLiteral("ARMED TAKE switched deck")).size(), 1);
        QVERIFY2(c.programMessages().isEmpty(),
                 qPrintable(c.programMessages().join(QStringLiteral("; "))));
        const tavrin::levels::TakeHistory takes = impl.levels->takes();
        const tavrin::levels::TakeRecord* switched = nullptr;
        for (uint32_t i = 0; i < takes.count; ++i) {
            if (takes.entries[i].upper == arrivingDeck)
                switched = &takes.entries[i];
        }
        QVERIFY(switched);
        const qint64 switchNs = switched->startNs();

        // The sound the operator expects, in ms from the switch: the item at its level, through
        // its fade-out to silence at the end; without one, joined at its level by the next item
        // or, when that waits for PLAY, taken out through the take ramp ending there. Then the
        // next item at its level, or nothing while it waits.
        const double rampMs = double(tavrin::levels::kTakeRampNs) / 1e6;
        const auto curve = [&](double ms) {
            if (ms >= 0.0)
                return arrivesPaused ? 0.0 : 1.0;
            if (!fadeOut && !arrivesPaused)
                return 1.0;
            return std::clamp(-ms / (fadeOut ? double(kSpeedFadeOutMs) : rampMs), 0.0, 1.0);
        };
        const double estimateMs = double(switchNs - recorder.frameTimeNs(0)) / double(kMs);
        const double switchMs = switchInRecording(
            heard, [&](double ms) { return curve(ms) * toneLevel / kToneLevel; }, estimateMs);
        qInfo("the switch sounds %.1f ms into the recording, %.1f ms from the estimate", switchMs,
              switchMs - estimateMs);
        std::size_t onset = 0;
        while (onset < heard.size() / 2 && std::abs(heard[2 * onset]) < 0.05f)
            ++onset;
        const double fromMs = double(onset) * 1000.0 / kRate + 2 * tavrin::test::kCutRampMs;
        const double toMs = switchMs + 500.0;
        QVERIFY2(fromMs < double(pressed.front().second - recorder.frameTimeNs(0)) / double(kMs)
                     && toMs * kRate / 1000.0 < heard.size() / 2.0,
                 "the recording does not hold the stretch judged");

        // The whole recording on both channels, from the take's ramp to after the switch. A
        // fade-out timed again by changes within it has no one line to follow: there the tone
        // is judged at its level up to the fade-out (well before the first change), and the
        // fade-out below by its fall to silence.
        QStringList failures;
        tavrin::test::LevelJudgeOptions options;
        options.toleranceDb = 1.0;
        options.fullLevel = toneLevel;
        options.fromMs = fromMs;
        options.toMs =
            duringFadeOut
                ? double(pressed.front().second - recorder.frameTimeNs(0)) / double(kMs) - 300.0
                : toMs;
        std::vector<tavrin::test::LevelStretch> excusedHoles;
        failures << levelFailures(
            heard, [&](double ms) { return toneLevel * curve(ms - switchMs); }, options, warnings,
            recorder, &excusedHoles);

        // Sample steps, beside the holes a stall of the host excuses: none beyond the tone's
        // own (and, without a fade-out, what the take ramp at the end adds), with 5 % for the
        // tone's level as the encoder rounded it.
        const double allowed =
            1.05 * tavrin::test::allowedSampleStep(kToneHz, toneLevel, fadeOut ? 0.0 : rampMs);
        std::vector<std::pair<std::size_t, std::size_t>> judgedSpans;
        std::size_t spanFrom = std::size_t(fromMs * kRate / 1000.0);
        for (const tavrin::test::LevelStretch& hole : excusedHoles) {
            const std::size_t holeFrom = std::size_t((hole.fromMs - 5.0) * kRate / 1000.0);
            if (holeFrom > spanFrom)
                judgedSpans.emplace_back(spanFrom, holeFrom);
            spanFrom = std::max(spanFrom, std::size_t((hole.toMs + 5.0) * kRate / 1000.0));
        }
        // The next item starts at its level at once where it plays: up to the switch then.
        const double stepsToMs = arrivesPaused ? toMs : switchMs - options.slackMs;
        judgedSpans.emplace_back(spanFrom, std::size_t(stepsToMs * kRate / 1000.0));
        const auto pressedAt = [&](qint64 ns) {
            return double(ns - recorder.frameTimeNs(0)) / double(kMs);
        };
        const tavrin::test::LevelExcuse stepExcuse =
            holeExcuse(warnings, recorder, QStringLiteral("the program sound"));
        for (const auto& [from, to] : judgedSpans) {
            const std::optional<tavrin::test::SampleStep> step =
                tavrin::test::unexcusedSampleStep(heard, from, to, allowed, stepExcuse);
            if (!step)
                continue;
            const double ms = double(step->frame) * 1000.0 / kRate;
            QString after;
            for (const auto& [rate, ns] : pressed)
                if (pressedAt(ns) <= ms)
                    after = QStringLiteral(", %1 ms after the press of %2x")
                                .arg(ms - pressedAt(ns), 0, 'f', 1)
                                .arg(rate);
            failures << QStringLiteral("a step of %1 (the tone's own %2) at %3 ms%4; the output "
                                       "warned: %5")
                            .arg(step->step, 0, 'f', 4)
                            .arg(allowed, 0, 'f', 4)
                            .arg(ms, 0, 'f', 2)
                            .arg(after)
                            .arg(warnings.around(recorder.frameTimeNs(step->frame), 300));
            break;
        }
        // The item's sound ends in silence with a fade-out: its last 10 ms before it falls below
        // -60 dB of full peak within what a line to silence over the fade allows there.
        const auto loudestIn = [&](double fromMsOf, double toMsOf) {
            float loudest = 0.0f;
            const std::size_t to = std::min(std::size_t(toMsOf * kRate / 1000.0), heard.size() / 2);
            for (std::size_t frame = std::size_t(fromMsOf * kRate / 1000.0); frame < to; ++frame)
                loudest = std::max({loudest, std::abs(heard[2 * frame]),
                                    std::abs(heard[2 * frame + 1])});
            return loudest;
        };
        std::size_t lastSound = std::min(std::size_t(toMs * kRate / 1000.0), heard.size() / 2);
        while (lastSound > std::size_t(fromMs * kRate / 1000.0)
               && std::max(std::abs(heard[2 * lastSound - 2]), std::abs(heard[2 * lastSound - 1]))
                      < toneLevel * 1e-3)
            --lastSound;
        const double lastSoundMs = double(lastSound) * 1000.0 / kRate;
        if (fadeOut && arrivesPaused) {
            const float last = loudestIn(lastSoundMs - 10.0, lastSoundMs);
            qInfo("the fade-out's last 10 ms before silence peak at %.4f of full", last / toneLevel);
            if (last > toneLevel * 20.0 / kSpeedFadeOutMs)
                failures << QStringLiteral("the item's sound stopped at %1 of full at %2 ms")
                                .arg(last / toneLevel, 0, 'f', 3)
                                .arg(lastSoundMs, 0, 'f', 1);
        }
        // Within the fade-out the level only falls (by 10 ms windows, within 0.5 dB).
        if (duringFadeOut) {
            float previous = toneLevel;
            for (double ms = options.toMs; ms + 10.0 <= lastSoundMs; ms += 10.0) {
                const float peak = loudestIn(ms, ms + 10.0);
                if (peak > previous * std::pow(10.0, 0.5 / 20.0) && peak > toneLevel * 1e-2) {
                    failures << QStringLiteral("the fade-out rose from %1 to %2 at %3 ms")
                                    .arg(previous / toneLevel, 0, 'f', 3)
                                    .arg(peak / toneLevel, 0, 'f', 3)
                                    .arg(ms, 0, 'f', 1);
                    break;
                }
                previous = std::min(previous, peak);
            }
        }
        // Where the fade-out was timed again within itself, the recording's place of the switch
        // is known only to the estimate's 100 ms: its fall to silence stands for it there.
        const float after = arrivesPaused && !duringFadeOut
                                ? loudestIn(switchMs + options.slackMs, toMs)
                                : 0.0f;
        if (after >= toneLevel * 1e-3)
            failures << QStringLiteral("the paused item sounded at %1").arg(after);
        failures.removeAll(QString());
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QStringLiteral("\n"))));
    }
};

TAVRIN_TEST(TestProgramPlayoutTransitions)
#include "tst_program_playout_transitions.moc"
