#include "common/level_judge.h"
#include "common/tavrin_test.h"
#include "dual_deck_test_support.h"
#include "frame_due_times.h"
#include "program_playout_composition.h"
#include "program_sound.h"

#include "frame/ui_language_manager.h"
#include "levels/level_ramp.h"
#include "player/dual_deck_player_impl.h"

#include <gst/gst.h>

#include <QElapsedTimer>
#include <QPushButton>
#include <QThread>
#include <QtTest>

#include <algorithm>

using namespace tavrin::test::onair;
using tavrin::test::player::dominantTones;
using tavrin::test::player::drain;
using tavrin::test::player::MonitorRecorder;
using tavrin::test::player::OutputWarnings;

namespace {

constexpr qint64 kMs = qint64(GST_MSECOND);
// One frame at 25 fps.
constexpr qint64 kFrameNs = 40 * kMs;

// Where something planned on the media clock is due: between two clock readings that bracket
// the operator's action that fixed it.
struct DueWindow {
    qint64 earliestNs = 0;
    qint64 latestNs = 0;
    void shift(qint64 ns) {
        earliestNs += ns;
        latestNs += ns;
    }
    bool holds(qint64 atNs, qint64 toleranceNs) const {
        return atNs >= earliestNs - toleranceNs && atNs <= latestNs + toleranceNs;
    }
};

// What the audience gets while a test waits: the program sink recorded and the decks' frames
// followed, from the wait's condition.
struct Watching {
    explicit Watching(DualDeckPlayer::Impl& impl) : frames(impl) {}
    FrameDueTimes frames;
    const OutputWarnings warnings;
    MonitorRecorder recorder{kSink};
    std::vector<float> heard;
    void operator()() {
        drain(recorder, heard);
        frames.follow();
    }
};

}  // namespace

// Ends on the media clock that the GUI thread's poll does not time: a timed still's OUT point,
// and a file's end after a seek. With the GUI thread blocked across the end, the next item is
// still taken there by the switch armed in the player, and the poll only records the take.
class TestProgramPlayoutClockedEnds : public QObject {
    Q_OBJECT

    std::unique_ptr<tavrin::UiLanguageManager> language_;
    QString bars_;
    QString red_;
    QString blue_;

    GstClockTime clockNow(DualDeckPlayer::Impl& impl) const {
        return gst_clock_get_time(impl.clock);
    }

private Q_SLOTS:
    void initTestCase() {
        language_ = startInEnglish();
        QVERIFY(language_);
        bars_ = makeBars(QStringLiteral("bars.png"));
        red_ = makeMatroskaClip(QStringLiteral("red440short.mkv"), QStringLiteral("red"), 440, 2.5);
        blue_ =
            makeMatroskaClip(QStringLiteral("blue1kshort.mkv"), QStringLiteral("blue"), 1000, 2.5);
        QVERIFY(!bars_.isEmpty() && !red_.isEmpty() && !blue_.isEmpty());
    }

    // A still from IN 1000 to OUT 3000 that goes on by NEXT or GOTO into a clip, or goes OFF AIR
    // by STOP, with the GUI thread blocked across its OUT point; before that the operator may
    // pause and play it, or seek it close to its end. The clip's first frame (or OFF AIR) is due
    // at OUT (moved by the pause, or as the seek left it) within a frame, the clip's sound comes
    // in whole at its level, and the poll completes the take from the record.
    void stillEndsOnTheMediaClock_data() {
        QTest::addColumn<PlaylistEndMode>("mode");
        // "pause": paused 300 ms at 800 ms of running, the GUI thread away over OUT later;
        // "pause near OUT": paused 300 ms at 300 ms before OUT, the GUI thread away from right
        // after PLAY (no poll between PLAY and OUT); "seek": sought to 300 ms before OUT at
        // 600 ms of running, the GUI thread away from right after the poll that applies it;
        // otherwise runs straight through.
        QTest::addColumn<QString>("operator_");
        QTest::newRow("next") << PlaylistEndMode::Next << QString();
        QTest::newRow("goto") << PlaylistEndMode::Goto << QString();
        QTest::newRow("next, paused and played on")
            << PlaylistEndMode::Next << QStringLiteral("pause");
        QTest::newRow("next, paused near OUT, GUI away from PLAY")
            << PlaylistEndMode::Next << QStringLiteral("pause near OUT");
        QTest::newRow("next, sought near OUT") << PlaylistEndMode::Next << QStringLiteral("seek");
        QTest::newRow("stop") << PlaylistEndMode::Stop << QString();
        QTest::newRow("stop, paused and played on")
            << PlaylistEndMode::Stop << QStringLiteral("pause");
        QTest::newRow("stop, paused near OUT, GUI away from PLAY")
            << PlaylistEndMode::Stop << QStringLiteral("pause near OUT");
        QTest::newRow("stop, sought near OUT") << PlaylistEndMode::Stop << QStringLiteral("seek");
    }

    void stillEndsOnTheMediaClock() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(PlaylistEndMode, mode);
        QFETCH(QString, operator_);
        const bool stop = mode == PlaylistEndMode::Stop;
        constexpr qint64 kIn = 1000;
        constexpr qint64 kOut = 3000;
        constexpr int kBlockMs = 500;
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        DualDeckPlayer::Impl& impl = playerImpl(*c.controller->player());
        PlaylistItemSettings stillSettings = playSettings(mode);
        stillSettings.inPointMs = kIn;
        stillSettings.outPointMs = kOut;
        const quint64 still = c.addItem(1, bars_, PlaylistMediaType::StillImage, stillSettings);
        const quint64 blue = addArrivingItem(c, still, stillSettings, red_, blue_,
                                             playSettings(PlaylistEndMode::Pause));
        Watching watching(impl);
        QVERIFY(watching.recorder.start());
        QVERIFY(c.select(still) && c.cueReady(still));
        DueWindow out;
        out.earliestNs = qint64(clockNow(impl));
        c.button(QStringLiteral("playlistOnAirButton"))->click();
        out.latestNs = qint64(clockNow(impl));
        out.shift((kOut - kIn) * qint64(GST_MSECOND));
        QCOMPARE(c.model.onAirItemId(), still);
        QVERIFY(c.controller->programStillClock().active());

        bool acted = operator_.isEmpty();
        std::pair<qint64, qint64> armedLeftMs{-1, -1};
        qint64 shownLeftMs = -1;
        qint64 blockFromNs = -1;
        qint64 blockToNs = -1;
        auto block = [&] {
            blockFromNs = qint64(clockNow(impl));
            // A busy handler on the GUI thread: no poll, no animation, no event.
            QThread::msleep(kBlockMs);
            blockToNs = qint64(clockNow(impl));
        };
        QVERIFY(c.waitFor(
            [&] {
                watching();
                const qint64 position = c.controller->programPositionMs();
                const bool pauses = operator_.startsWith(QLatin1String("pause"));
                const bool nearOut = operator_.endsWith(QLatin1String("near OUT"));
                if (!acted && pauses && position >= (nearOut ? kOut - 300 : kIn + 800)) {
                    acted = true;
                    const qint64 beforePause = qint64(clockNow(impl));
                    c.button(QStringLiteral("programPauseButton"))->click();
                    const qint64 afterPause = qint64(clockNow(impl));
                    QElapsedTimer paused;
                    paused.start();
                    c.waitFor([&] { return paused.elapsed() >= 300; });
                    const qint64 beforePlay = qint64(clockNow(impl));
                    c.button(QStringLiteral("programPlayButton"))->click();
                    const qint64 afterPlay = qint64(clockNow(impl));
                    out.earliestNs += beforePlay - afterPause;
                    out.latestNs += afterPlay - beforePause;
                    if (nearOut) {
                        // Where the player armed the end again, as time left from before and
                        // from after PLAY, and what the clock shows left.
                        const GstClockTime armedEnd = stop ? impl.endOffAir.end : impl.armedEnd;
                        if (GST_CLOCK_TIME_IS_VALID(armedEnd)) {
                            armedLeftMs = {(qint64(armedEnd) - afterPlay) / 1000000,
                                           (qint64(armedEnd) - beforePlay) / 1000000};
                        }
                        shownLeftMs = kOut - c.controller->programPositionMs();
                        block();
                    }
                } else if (!acted && operator_ == QLatin1String("seek") && position >= kIn + 600) {
                    acted = true;
                    c.execute(ControllerOperations::Action::ProgramSeek, kOut - 300);
                    // The poll that applies the seek, then the GUI thread is away.
                    out.earliestNs = qint64(clockNow(impl));
                    c.controller->updatePlaybackUi();
                    out.latestNs = qint64(clockNow(impl));
                    out.shift(300 * qint64(GST_MSECOND));
                    block();
                } else if (acted && blockFromNs < 0 && position >= kOut - 250) {
                    block();
                }
                return c.model.onAirItemId() == (stop ? 0 : blue);
            },
            10000));
        QVERIFY(acted);
        // The GUI thread was away from before the end until after it.
        QVERIFY(blockFromNs >= 0 && blockFromNs < out.earliestNs && blockToNs > out.latestNs);
        // PLAY armed the held end again at once, and the clock shows that end, not one of its own.
        if (operator_.endsWith(QLatin1String("near OUT")))
            QVERIFY2(armedLeftMs.first >= 0 && shownLeftMs >= armedLeftMs.first
                         && shownLeftMs <= armedLeftMs.second + 1,
                     qPrintable(QStringLiteral("%1 ms left shown, %2 to %3 ms armed")
                                    .arg(shownLeftMs)
                                    .arg(armedLeftMs.first)
                                    .arg(armedLeftMs.second)));
        QElapsedTimer after;
        after.start();
        QVERIFY(c.waitFor([&] {
            watching();
            return after.elapsed() >= 700;
        }));

        QCOMPARE(c.logLines(QStringLiteral("AUTO PROGRAM completion item=%1 endMode=%2")
                                .arg(still)
                                .arg(int(mode)))
                     .size(),
                 1);
        if (stop) {
            // OFF AIR written for OUT on the media clock, not when the poll came back; armed
            // again for the end the pause or the seek moved.
            QCOMPARE(c.logLines(QStringLiteral("ARMED TAKE OFF AIR at the end")).size(),
                     operator_.isEmpty() ? 1 : 2);
            // What the program shows a frame before the earliest OUT and a frame after the
            // latest: the still, then nothing.
            const qint64 offset = impl.rampClockFor(0);
            const tavrin::levels::TakeRecord shown =
                impl.levels->takeAt(out.earliestNs - kFrameNs + offset);
            const tavrin::levels::TakeRecord gone =
                impl.levels->takeAt(out.latestNs + kFrameNs + offset);
            QVERIFY(shown.upper >= 0);
            QVERIFY(gone.upper < 0 && gone.lower < 0 && gone.incoming < 0);
            QVERIFY(!c.controller->programStillClock().active());
            QVERIFY(c.programMessages().isEmpty());
            return;
        }
        GstElement* incomingSink = impl.decks[impl.currentDeck].videoAppSink;
        const std::optional<GstClockTime> firstDue = watching.frames.firstDue(incomingSink);
        QVERIFY(firstDue);
        QVERIFY2(out.holds(qint64(*firstDue), kFrameNs),
                 qPrintable(QStringLiteral("the clip's first frame due %1 ms after the end was "
                                           "due at the earliest, %2 ms after the latest")
                                .arg((qint64(*firstDue) - out.earliestNs) / 1000000)
                                .arg((qint64(*firstDue) - out.latestNs) / 1000000)));
        // The player made the switch; the poll only completed it.
        QCOMPARE(c.logLines(QStringLiteral("ARMED TAKE switched deck=")).size(), 1);
        QCOMPARE(c.logLines(QStringLiteral("AUTO PROGRAM transition target=%1 mode=%2")
                                .arg(blue)
                                .arg(int(mode)))
                     .size(),
                 1);
        QCOMPARE(c.model.onAirItemId(), blue);
        QVERIFY(!c.controller->programStillClock().active());
        QVERIFY(c.controller->programIsPlaying());
        QVERIFY(c.lit(QStringLiteral("programPlayButton")));

        // The still is silent: the clip's tone comes in through the cut ramp and stays at its
        // level, only its own.
        const std::size_t start = firstSound(watching.heard);
        QVERIFY2(start < watching.heard.size() / 2, "the clip was not heard");
        const QString breaks = levelBreaks(watching.heard, start + kCutRampFrames,
                                           watching.warnings, watching.recorder);
        QVERIFY2(breaks.isEmpty(), qPrintable(breaks));
        // Windows of 10 ms labelled by the tone they hold, leaving out those the clip's cut ramp
        // overlaps: a window with only the first milliseconds of a tone in it holds no tone in
        // particular (any tone fits a burst that short), and could read as either.
        const std::size_t window = kRate / 100;
        const std::vector<int> tones = dominantTones(watching.heard, {440.0, 1000.0}, window);
        std::vector<int> whole;
        for (std::size_t w = 0; w < tones.size(); ++w) {
            const std::size_t from = w * window;
            if (from + window <= (start > kCutRampFrames ? start - kCutRampFrames : 0)
                || from >= start + kCutRampFrames)
                whole.push_back(tones[w]);
        }
        QVERIFY(std::find(whole.begin(), whole.end(), 1) != whole.end());
        QVERIFY(std::find(whole.begin(), whole.end(), 0) == whole.end());
        QVERIFY(c.programMessages().isEmpty());
    }

    // A timed still that NEXT brings in while the GUI thread is away runs its time from the
    // switch the player made, not from when the poll came back: the clip after it is switched in
    // the still's length after the still was, within a frame.
    void stillBroughtInWhileAwayRunsFromTheSwitch() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        constexpr qint64 kClipOut = 1000;
        constexpr qint64 kStillMs = 1000;
        constexpr int kBlockMs = 600;
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        DualDeckPlayer::Impl& impl = playerImpl(*c.controller->player());
        PlaylistItemSettings clipSettings = playSettings(PlaylistEndMode::Next);
        clipSettings.inPointMs = 0;
        clipSettings.outPointMs = kClipOut;
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video, clipSettings);
        PlaylistItemSettings stillSettings = playSettings(PlaylistEndMode::Next);
        stillSettings.inPointMs = 0;
        stillSettings.outPointMs = kStillMs;
        const quint64 still = c.addItem(1, bars_, PlaylistMediaType::StillImage, stillSettings);
        const quint64 blue =
            c.addItem(1, blue_, PlaylistMediaType::Video, playSettings(PlaylistEndMode::Pause));
        QVERIFY(c.select(red) && c.cueReady(red));
        c.button(QStringLiteral("playlistOnAirButton"))->click();
        QCOMPARE(c.model.onAirItemId(), red);

        // Away from 200 ms before the clip's end, the take into the still armed by then.
        GuiBlock block;
        QVERIFY(c.waitFor(
            [&] {
                if (!block.done() && c.model.onAirItemId() == red
                    && c.controller->programPositionMs() >= kClipOut - 200
                    && c.controller->player()->takeArmed())
                    blockGuiThreadNow(block, kBlockMs);
                return c.model.onAirItemId() == blue;
            },
            10000));
        QVERIFY(block.done());
        QCOMPARE(c.logLines(QStringLiteral("AUTO PROGRAM completion item=%1").arg(still)).size(),
                 1);

        // The switches as the board has them: where the deck drawn on top changed, the take's
        // own start.
        std::vector<std::pair<int, qint64>> switches;
        const qint64 now = tavrin::levels::rampClockNowNs();
        int shown = -2;
        for (qint64 t = now - 4000 * kMs; t <= now; t += kMs) {
            const tavrin::levels::TakeRecord take = impl.levels->takeAt(t);
            if (take.upper != shown) {
                shown = take.upper;
                switches.emplace_back(take.upper, take.mix.startNs);
            }
        }
        QVERIFY(switches.size() >= 2);
        const auto [blueDeck, blueAtNs] = switches.back();
        const auto [stillDeck, stillAtNs] = switches[switches.size() - 2];
        QCOMPARE(blueDeck, impl.currentDeck);
        QVERIFY(stillDeck >= 0 && stillDeck != blueDeck);
        // The GUI thread was away across the switch into the still.
        QVERIFY(block.fromNs < stillAtNs && block.toNs > stillAtNs + 200 * kMs);
        const qint64 ranNs = blueAtNs - stillAtNs;
        QVERIFY2(std::llabs(ranNs - kStillMs * kMs) <= kFrameNs,
                 qPrintable(QStringLiteral("the still ran %1 ms from its switch")
                                .arg(double(ranNs) / kMs, 0, 'f', 1)));
        QVERIFY(c.programMessages().isEmpty());
    }

    // A timed still that repeats three times and then goes on by NEXT, with the GUI thread away
    // across the end of one pass or of two: each pass begins where the one before ended, however
    // late the poll sees it, so the clip after the last pass is switched in three passes after
    // the still was, within a frame.
    void stillRepeatsKeepTheirTimeWhileAway_data() {
        QTest::addColumn<int>("blockMs");
        QTest::newRow("away across one end") << 600;
        QTest::newRow("away across two ends") << 1500;
    }

    void stillRepeatsKeepTheirTimeWhileAway() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(int, blockMs);
        constexpr qint64 kPassMs = 1000;
        constexpr int kPasses = 3;
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        DualDeckPlayer::Impl& impl = playerImpl(*c.controller->player());
        PlaylistItemSettings stillSettings = playSettings(PlaylistEndMode::Repeat);
        stillSettings.inPointMs = 0;
        stillSettings.outPointMs = kPassMs;
        stillSettings.repeatCount = kPasses;
        stillSettings.repeatEndMode = PlaylistRepeatEndMode::Next;
        const quint64 still = c.addItem(1, bars_, PlaylistMediaType::StillImage, stillSettings);
        const quint64 blue =
            c.addItem(1, blue_, PlaylistMediaType::Video, playSettings(PlaylistEndMode::Pause));
        QVERIFY(c.select(still) && c.cueReady(still));
        const qint64 clickNs = tavrin::levels::rampClockNowNs();
        c.button(QStringLiteral("playlistOnAirButton"))->click();
        QCOMPARE(c.model.onAirItemId(), still);

        // Away from 300 ms before the first pass's end.
        GuiBlock block;
        QVERIFY(c.waitFor(
            [&] {
                if (!block.done() && c.model.onAirItemId() == still
                    && c.controller->programPositionMs() >= kPassMs - 300)
                    blockGuiThreadNow(block, blockMs);
                return c.model.onAirItemId() == blue;
            },
            10000));
        QVERIFY(block.done());
        // Every pass counted, those the window missed whole included.
        const QStringList repeats =
            c.logLines(QStringLiteral("AUTO PROGRAM repeat item=%1").arg(still));
        QVERIFY(!repeats.isEmpty());
        QVERIFY2(repeats.last().contains(QStringLiteral(" count=%1 ").arg(kPasses)),
                 qPrintable(repeats.last()));

        // The take into the still and the one into the clip, as the board has them.
        qint64 stillAtNs = -1;
        qint64 blueAtNs = -1;
        const qint64 now = tavrin::levels::rampClockNowNs();
        int shown = -2;
        for (qint64 t = clickNs; t <= now; t += kMs) {
            const tavrin::levels::TakeRecord take = impl.levels->takeAt(t);
            if (take.upper == shown)
                continue;
            shown = take.upper;
            if (stillAtNs < 0 && take.upper >= 0)
                stillAtNs = take.mix.startNs;
            if (take.upper == impl.currentDeck)
                blueAtNs = take.mix.startNs;
        }
        QVERIFY(stillAtNs >= 0 && blueAtNs > stillAtNs);
        QVERIFY(block.fromNs < stillAtNs + kPassMs * kMs && block.toNs > stillAtNs + kPassMs * kMs);
        const qint64 ranNs = blueAtNs - stillAtNs;
        QVERIFY2(std::llabs(ranNs - kPasses * kPassMs * kMs) <= kFrameNs,
                 qPrintable(QStringLiteral("the still's %1 passes ran %2 ms")
                                .arg(kPasses)
                                .arg(double(ranNs) / kMs, 0, 'f', 1)));
        QVERIFY(c.programMessages().isEmpty());
    }

    // A clip sought close to its end by the poll, or paused near its end for longer than the
    // poll takes and played on, then the GUI thread is blocked over the end: the player keeps
    // the NEXT take (over the pause, or taken back for the seek) and times it again for the end
    // itself once the deck plays on, so the next clip's first frame is due where the last one
    // ends, within a frame, and the sound joins without a hole at the tones' one level.
    void operatorNearTheEndKeepsTheArmedTake_data() {
        QTest::addColumn<bool>("pauses");
        QTest::addColumn<qint64>("seekToMs");
        QTest::addColumn<int>("blockMs");
        QTest::newRow("sought 0.5 s before the end, GUI away 1 s") << false << qint64(2000) << 1000;
        QTest::newRow("sought 0.9 s before the end, GUI away 1.5 s")
            << false << qint64(1600) << 1500;
        QTest::newRow("paused 1 s before the end, GUI away 1.5 s from PLAY")
            << true << qint64(-1) << 1500;
        QTest::newRow("paused, sought 0.9 s before the end, GUI away 1.5 s from PLAY")
            << true << qint64(1600) << 1500;
    }

    void operatorNearTheEndKeepsTheArmedTake() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(bool, pauses);
        QFETCH(qint64, seekToMs);
        QFETCH(int, blockMs);
        constexpr int kPausedMs = 400;
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        DualDeckPlayer::Impl& impl = playerImpl(*c.controller->player());
        const quint64 red =
            c.addItem(1, red_, PlaylistMediaType::Video, playSettings(PlaylistEndMode::Next));
        const quint64 blue =
            c.addItem(1, blue_, PlaylistMediaType::Video, playSettings(PlaylistEndMode::Pause));
        Watching watching(impl);
        QVERIFY(watching.recorder.start());
        QVERIFY(c.select(red) && c.cueReady(red));
        c.button(QStringLiteral("playlistOnAirButton"))->click();
        QCOMPARE(c.model.onAirItemId(), red);
        GstElement* leavingSink = impl.decks[impl.currentDeck].videoAppSink;
        const int leavingDeck = impl.currentDeck;
        bool acted = false;
        bool keptOverThePause = false;
        std::size_t actedAtFrame = 0;
        std::size_t heardBeforeActing = 0;
        ControllerOperations::Status seekStatus = ControllerOperations::Status::Rejected;
        QVERIFY(c.waitFor(
            [&] {
                watching();
                // Once the next item's take is armed for the end as it was.
                if (!acted && !c.logLines(QStringLiteral("ARMED TAKE armed deck=")).isEmpty()
                    && c.controller->programPositionMs() >= (pauses ? 1500 : 800)) {
                    acted = true;
                    heardBeforeActing = watching.heard.size() / 2;
                    if (pauses) {
                        c.button(QStringLiteral("programPauseButton"))->click();
                        // Paused across several polls.
                        QElapsedTimer paused;
                        paused.start();
                        c.waitFor(
                            [&] {
                                watching();
                                return paused.elapsed() >= kPausedMs;
                            },
                            kPausedMs * 4);
                        keptOverThePause = c.controller->player()->takeStanding(false);
                        if (seekToMs >= 0) {
                            seekStatus =
                                c.execute(ControllerOperations::Action::ProgramSeek, seekToMs);
                            QElapsedTimer sought;
                            sought.start();
                            c.waitFor(
                                [&] {
                                    watching();
                                    return sought.elapsed() >= kPausedMs;
                                },
                                kPausedMs * 4);
                        }
                        actedAtFrame = watching.heard.size() / 2;
                        c.button(QStringLiteral("programPlayButton"))->click();
                    } else {
                        actedAtFrame = watching.heard.size() / 2;
                        seekStatus = c.execute(ControllerOperations::Action::ProgramSeek, seekToMs);
                        c.controller->updatePlaybackUi();
                    }
                    // A busy handler on the GUI thread: no poll until past the end.
                    QThread::msleep(blockMs);
                }
                return c.model.onAirItemId() == blue;
            },
            10000));
        QVERIFY(acted);
        if (pauses)
            QVERIFY2(keptOverThePause, "the take was dropped while the clip stood paused");
        if (seekToMs >= 0)
            QCOMPARE(seekStatus, ControllerOperations::Status::Invoked);
        QCOMPARE(impl.currentDeck, 1 - leavingDeck);
        GstElement* incomingSink = impl.decks[impl.currentDeck].videoAppSink;
        QElapsedTimer after;
        after.start();
        QVERIFY(c.waitFor([&] {
            watching();
            return after.elapsed() >= 700;
        }));

        const std::optional<GstClockTime> lastEnds = watching.frames.lastEnds(leavingSink);
        const std::optional<GstClockTime> firstDue = watching.frames.firstDue(incomingSink);
        QVERIFY(lastEnds && firstDue);
        const qint64 gapNs = qint64(*firstDue) - qint64(*lastEnds);
        QVERIFY2(std::llabs(gapNs) <= kFrameNs, qPrintable(QString::number(gapNs / 1000000)));
        // The player made the switch; the poll only completed it.
        QCOMPARE(c.logLines(QStringLiteral("ARMED TAKE switched deck=")).size(), 1);

        const std::size_t start = firstSound(watching.heard);
        QVERIFY2(start < actedAtFrame, "the first item was not heard");
        // Until the operator acted, the first item at the tones' level from its cut-in ramp on:
        // what the recorder had then had all been played before.
        QVERIFY(start + kCutRampFrames < heardBeforeActing);
        const std::vector<float> beforeActing(watching.heard.begin(),
                                              watching.heard.begin() + 2 * heardBeforeActing);
        const QString breaksBefore =
            levelBreaks(beforeActing, start + kCutRampFrames, watching.warnings, watching.recorder,
                        QStringLiteral("the first item before the operator acted"));
        QVERIFY2(breaksBefore.isEmpty(), qPrintable(breaksBefore));
        // The seek's jump, and the pause's ramps out and in, are their own (the sound comes
        // back after the deck has prerolled or played on); judged from well after, across the
        // end.
        const std::size_t from = actedAtFrame + kRate / 4;
        QVERIFY(from < watching.heard.size() / 2);
        const QString breaks =
            levelBreaks(watching.heard, from, watching.warnings, watching.recorder);
        QVERIFY2(breaks.isEmpty(), qPrintable(breaks));
        // 440 Hz, then 1 kHz, and nothing of the first after the second began.
        const QString order = toneBackAfterItsSuccessor(watching.heard, 440.0, 1000.0,
                                                        watching.warnings, watching.recorder);
        QVERIFY2(order.isEmpty(), qPrintable(order));
        QCOMPARE(c.logLines(QStringLiteral("AUTO PROGRAM completion item=%1 endMode=%2")
                                .arg(red)
                                .arg(int(PlaylistEndMode::Next)))
                     .size(),
                 1);
        QVERIFY(c.programMessages().isEmpty());
    }
};

TAVRIN_TEST(TestProgramPlayoutClockedEnds)
#include "tst_program_playout_clocked_ends.moc"
