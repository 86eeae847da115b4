#include "common/tavrin_test.h"
#include "dual_deck_test_support.h"
#include "fade_readings.h"
#include "program_playout_composition.h"
#include "program_sound.h"

#include "frame/ui_language_manager.h"
#include "levels/level_ramp.h"
#include "player/dual_deck_player_impl.h"
#include "playlist_panel/playlist_input_widgets.h"

#include <gst/gst.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QEvent>
#include <QListWidget>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>
#include <QVariantAnimation>
#include <QtTest>

#include <algorithm>
#include <cmath>

using namespace tavrin::test::onair;
using tavrin::test::ExpectedLevel;
using tavrin::test::levelCurve;
using tavrin::test::LevelStretch;
using tavrin::test::player::FadeReading;
using tavrin::test::player::Hole;
using tavrin::test::player::holeExcuse;
using tavrin::test::player::largestStepBeside;
using tavrin::test::player::largestStepBesideExcusedHoles;
using tavrin::test::player::MonitorRecorder;
using tavrin::test::player::OutputWarnings;
using tavrin::test::player::readLinearFade;
using tavrin::test::player::toneLevels;
using Frames = std::vector<ProgramGpuCompositor::RenderedFrame>;
using Levels = ProgramGpuCompositor::Levels;

namespace {

constexpr qint64 kMs = 1000000;
// One frame at 25 fps: how far a fade's end may lie from its time.
constexpr double kFrameMs = 40.0;
// A recording that joins the sink while it plays opens on the monitor's first blocks, which the
// sound server hands over partly filled, or lower while the sink takes on the monitor's
// latency (seen up to 13 dB under for 6 ms, and 1 dB under from 10 to 20 ms): the sound is
// judged from 50 ms into such a recording, long before the change the unit reads.
constexpr double kMonitorOpeningMs = 50.0;

QVariantAnimation* animation(PlayoutComposition& c, const char* name) {
    return c.controller->findChild<QVariantAnimation*>(QLatin1String(name));
}

double highlightOf(PlayoutComposition& c, quint64 itemId) {
    const auto* list = c.playlistPanel->findChild<QListWidget*>();
    for (int row = 0; list && row < list->count(); ++row) {
        const QListWidgetItem* entry = list->item(row);
        if (entry->data(PlaylistItemIdRole).toULongLong() == itemId)
            return entry->data(PlaylistItemHighlightOpacityRole).toDouble();
    }
    return -1.0;
}

// Runs the event loop for `ms`, draining the recorder and calling `each` on the way.
void runFor(PlayoutComposition& c, int ms, MonitorRecorder& recorder, std::vector<float>& heard,
            const std::function<void()>& each = {}) {
    QElapsedTimer running;
    running.start();
    c.waitFor(
        [&] {
            drain(recorder, heard);
            if (each)
                each();
            return running.elapsed() >= ms;
        },
        ms + 30000);
    drain(recorder, heard);
}

quint64 lastFrameNumber(PlayoutComposition& c) {
    const Frames frames = c.controller->player()->renderedFrames();
    return frames.empty() ? 0 : frames.back().number;
}

// The red channel of a picture's centre.
int redOf(const ProgramGpuCompositor::RenderedFrame& frame) {
    return int((frame.centre >> 16) & 0xff);
}

// Counts the turns of a widget's "active" property: the FTB button's blink.
class ActiveFlips : public QObject {
public:
    explicit ActiveFlips(QWidget* widget) : lit_(widget->property("active").toBool()) {
        widget->installEventFilter(this);
    }
    int count() const { return flips_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::DynamicPropertyChange
            && static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == "active"
            && watched->property("active").toBool() != lit_) {
            lit_ = !lit_;
            ++flips_;
        }
        return false;
    }

private:
    bool lit_;
    int flips_ = 0;
};

QString describe(const FadeReading& fade) {
    QStringList holes;
    for (const auto& [from, to] : fade.countedHoles)
        holes << QStringLiteral("%1-%2 ms").arg(from).arg(to);
    return QStringLiteral(
               "half at %1 ms, worst %2 dB at %3 ms, reached at %4 ms for an end at %5; holes "
               "read with the fade: %6; excused: %7")
        .arg(fade.halfMs)
        .arg(fade.worstDb, 0, 'f', 2)
        .arg(fade.worstAtMs)
        .arg(fade.reachedMs)
        .arg(fade.endMs)
        .arg(holes.isEmpty() ? QStringLiteral("none") : holes.join(QStringLiteral(", ")))
        .arg(fade.excusedHoles.size());
}

// The frame of the recording at `ms` of it.
std::size_t frameAt(double ms) {
    return std::size_t(std::max(0.0, ms) * kRate / 1000);
}

// The level the operator expects of a tone that sounds at the tones' level until `fade` begins,
// then falls to silence or (rising) from silence to that level along its line.
ExpectedLevel fadeCurve(const FadeReading& fade, double durationMs, bool rising) {
    const double from = rising ? 0.0 : kToneLevel;
    const double to = rising ? kToneLevel : 0.0;
    return levelCurve({{0.0, from, from, 0.0}, {fade.startMs, from, to, durationMs}});
}

}  // namespace

// Item fades, the crossfade take and fade to black on the real ON AIR composition, each with the
// GUI thread blocked for 600 ms in the middle: the pictures are read from the compositor by their
// frame time, the sound from the program sink in 10 ms blocks.
class TestProgramPlayoutFades : public QObject {
    Q_OBJECT

    std::unique_ptr<tavrin::UiLanguageManager> language_;
    QString red_;
    QString blue_;
    QString bars_;

    static PlaylistItemSettings settings() { return playSettings(PlaylistEndMode::Pause); }

    // A timed still from 0 to `outMs` with a fade-out.
    static PlaylistItemSettings stillSettings(qint64 outMs, int fadeOutMs) {
        PlaylistItemSettings s = settings();
        s.inPointMs = 0;
        s.outPointMs = outMs;
        s.fadeOutEnabled = true;
        s.fadeOutDurationMs = fadeOutMs;
        return s;
    }

    // A fade in the recorded sound, read from the level of the tone at `hz` in 10 ms blocks and
    // placed where it passes half way after `fromFrame`: a fade's sound may run up to a frame
    // off its time, as its end may, so the curve is held to within `rangeDb` of full and not
    // over the frame at its silent end. A hole only a stall of the host explains is not
    // read into it.
    static FadeReading readFade(const std::vector<float>& heard, double hz, double otherHz,
                                std::size_t fromFrame, double durationMs, bool rising, double full,
                                const OutputWarnings& warnings, const MonitorRecorder& recorder,
                                double rangeDb = 30.0) {
        rangeDb = std::min(rangeDb, 20.0 * std::log10(durationMs / kFrameMs));
        const std::vector<double> levels = toneLevels(heard, hz, otherHz, kBlockFrames);
        const QString what = QStringLiteral("the %1 Hz fade").arg(hz);
        return readLinearFade(levels, kBlockMs, full, durationMs, rising, fromFrame / kBlockFrames,
                              rangeDb, kFrameMs, holeExcuse(warnings, recorder, what));
    }

    // The fading tone on its own: in 10 ms blocks it follows the straight line within 1 dB,
    // reaches its end within one frame of its time, begins no earlier than it was started at
    // `fromFrame`, and no sample steps further than the tones themselves do (in 250 ms of
    // steady sound from `steadyFrom` and after the fade) plus the fade's own slope, beside the
    // holes a stall of the host excused (`excused`).
    static void checkRecordedFade(const std::vector<float>& heard, const FadeReading& fade,
                                  std::size_t fromFrame, std::size_t steadyFrom, double durationMs,
                                  double full, const OutputWarnings& warnings,
                                  const MonitorRecorder& recorder,
                                  const std::vector<LevelStretch>& excused) {
        QVERIFY2(fade.found, "the fade was not heard");
        QVERIFY2(std::abs(fade.worstDb) <= 1.0,
                 qPrintable(describe(fade)
                            + QStringLiteral("; the output warned: %1")
                                  .arg(warnings.around(
                                      recorder.frameTimeNs(frameAt(fade.worstAtMs)), 300))));
        QVERIFY2(fade.reachedMs >= 0 && std::abs(fade.reachedMs - fade.endMs) <= kFrameMs,
                 qPrintable(describe(fade)));
        // The fade cannot begin before what was recorded when it was started.
        QVERIFY2(fade.startMs >= double(fromFrame) * 1000.0 / kRate - kBlockMs,
                 qPrintable(describe(fade)));
        const std::vector<Hole> holes = framesOf(excused);
        const double own = std::max(
            largestStepBeside(heard, steadyFrom, steadyFrom + kRate / 4, holes),
            largestStepBeside(heard, frameAt(fade.endMs + 150), frameAt(fade.endMs + 400), holes));
        // Steps at the edges of a hole the machine's stop excuses belong to the stop.
        const double stepped =
            largestStepBesideExcusedHoles(heard, fade.startMs - 50, fade.endMs + 100, fade, holes);
        const double slope = full / (durationMs * kRate / 1000.0);
        QVERIFY2(stepped <= own * 1.05 + slope,
                 qPrintable(QStringLiteral("a step of %1 where the tones themselves step %2")
                                .arg(stepped)
                                .arg(own)));
    }

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        language_ = std::make_unique<tavrin::UiLanguageManager>(QCoreApplication::instance());
        QVERIFY(language_->setLanguage(tavrin::UiLanguage::English));
        red_ = makeMatroskaClip(QStringLiteral("red440.mkv"), QStringLiteral("red"), 440, 5.0);
        blue_ = makeMatroskaClip(QStringLiteral("blue1k.mkv"), QStringLiteral("blue"), 1000, 5.0);
        bars_ = makeBars(QStringLiteral("bars.png"));
        QVERIFY(!red_.isEmpty() && !blue_.isEmpty() && !bars_.isEmpty());
    }

    // FTB fades the picture and the sound to black over one second, on the media side: a GUI
    // thread blocked for 600 ms half way neither holds nor steps it. The button blinks while it
    // runs; OFF AIR resets it.
    void ftbRunsOnTheMediaClock() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        const OutputWarnings warnings;
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video, settings());
        QVERIFY(c.takeOnAir(red));
        QVERIFY(c.waitFor([&] { return c.monitorCentre().red() > 200; }));
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        runFor(c, 700, recorder, heard);
        c.clearCaptured();
        QSignalSpy ftb(c.controller.get(), &ProgramPlayoutController::ftbChanged);

        drain(recorder, heard);
        const std::size_t clickFrame = heard.size() / 2;
        const Frames shown = c.controller->player()->renderedFrames();
        QVERIFY(!shown.empty());
        const quint64 before = shown.back().number;
        const int clipRed = redOf(shown.back());
        const ActiveFlips blinks(c.button(QStringLiteral("ftbButton")));
        c.button(QStringLiteral("ftbButton"))->click();
        QCOMPARE(ftb.size(), 1);
        QCOMPARE(ftb.first().first().toBool(), true);
        const std::shared_ptr<GuiBlock> block = blockGuiThreadLater(200, 600);
        runFor(c, 2200, recorder, heard);
        QVERIFY(block->done());

        // Every picture shows the coverage of its own time, also those made while the GUI thread
        // was blocked, and carries it: the red falls with it.
        const Frames frames = c.controller->player()->renderedFrames(before);
        const PictureFade pictures = readPictureFade(
            frames, 1000 * kMs, [](const Levels& l) { return double(l.ftbCoverage); }, block.get());
        QVERIFY2(pictureFadeProblem(pictures).isEmpty(), qPrintable(pictureFadeProblem(pictures)));
        for (const auto& frame : frames) {
            const double expected = clipRed * (1.0 - frame.levels.ftbCoverage);
            QVERIFY2(std::abs(redOf(frame) - expected) <= 6,
                     qPrintable(QStringLiteral("red %1 at coverage %2")
                                    .arg(redOf(frame))
                                    .arg(frame.levels.ftbCoverage)));
        }
        QVERIFY(!frames.empty() && frames.back().levels.ftbCoverage == 1.0f);

        const std::vector<double> levels = toneLevels(heard, 440.0, 1000.0, kBlockFrames);
        const double full =
            steadyLevel(levels, clickFrame / kBlockFrames - 40, clickFrame / kBlockFrames - 5);
        QVERIFY2(full > 0.2, qPrintable(QString::number(full)));
        const FadeReading fade =
            readFade(heard, 440.0, 1000.0, clickFrame, 1000.0, false, full, warnings, recorder);
        QVERIFY2(fade.found, "the fade was not heard");
        // The whole recording on both channels, from its first sound past the monitor's
        // opening: the tones' level, down the fade's line to silence, and nothing from a frame
        // after the fade's end.
        const QString what = QStringLiteral("the program sound");
        std::vector<LevelStretch> excused;
        const QString breaks =
            levelBreaks(heard, firstSound(heard) + frameAt(kMonitorOpeningMs), warnings, recorder,
                        what, fadeCurve(fade, 1000.0, false), &excused);
        QVERIFY2(breaks.isEmpty(), qPrintable(breaks));
        const QString after =
            soundWhereSilent(heard, frameAt(fade.endMs + kFrameMs), heard.size() / 2, what);
        QVERIFY2(after.isEmpty(), qPrintable(after));
        checkRecordedFade(heard, fade, clickFrame, clickFrame - kRate / 2, 1000.0, full, warnings,
                          recorder, excused);

        // The button blinks every 200 ms while the fade runs, then stays lit; the log has the
        // change of state once, not the blink.
        QVERIFY2(blinks.count() >= 3, qPrintable(QString::number(blinks.count())));
        QStringList states = c.logLines(QStringLiteral("STATE FTB active="));
        QCOMPARE(states.size(), 1);
        QVERIFY(states.last().endsWith(QLatin1String("true")));
        QVERIFY(c.lit(QStringLiteral("ftbButton")));

        c.button(QStringLiteral("offAirButton"))->click();
        QCOMPARE(c.model.onAirItemId(), quint64(0));
        QCOMPARE(ftb.size(), 2);
        QCOMPARE(ftb.last().first().toBool(), false);
        QVERIFY(!c.lit(QStringLiteral("ftbButton")));
        states = c.logLines(QStringLiteral("STATE FTB active="));
        QCOMPARE(states.size(), 2);
        QVERIFY(states.last().endsWith(QLatin1String("false")));
    }

    // A second click during the fade returns from the coverage the output has reached, down to
    // none over a full second: the pictures turn without a jump.
    void ftbReversesMidFade() {
        PlayoutComposition c;
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video, settings());
        QVERIFY(c.takeOnAir(red));
        QVariantAnimation* fade = animation(c, "ftbAnimation");
        QVERIFY(fade);
        QSignalSpy ftb(c.controller.get(), &ProgramPlayoutController::ftbChanged);
        const quint64 before = lastFrameNumber(c);
        c.button(QStringLiteral("ftbButton"))->click();
        QVERIFY(c.waitFor([&] { return c.controller->player()->ftbCoverage() >= 0.25; }));
        c.button(QStringLiteral("ftbButton"))->click();
        const double reached = fade->startValue().toDouble();
        QCOMPARE(ftb.size(), 2);
        QCOMPARE(ftb.last().first().toBool(), false);
        QVERIFY2(reached >= 0.25 && reached < 0.5, qPrintable(QString::number(reached)));
        QCOMPARE(fade->endValue().toDouble(), 0.0);
        QCOMPARE(fade->duration(), 1000);
        QVERIFY(c.waitFor([&] { return fade->state() == QAbstractAnimation::Stopped; }, 5000));
        QVERIFY(!c.lit(QStringLiteral("ftbButton")));
        QVERIFY(c.waitFor(
            [&] {
                const Frames frames = c.controller->player()->renderedFrames(before);
                return !frames.empty() && frames.back().levels.ftbCoverage == 0.0f
                       && frames.back().timeNs > frames.front().timeNs + 1300 * kMs;
            },
            5000));

        // Up at one per second, then down at `reached` per second from where it had got: no
        // picture moves further than its time allows.
        const Frames frames = c.controller->player()->renderedFrames(before);
        double top = 0.0;
        // The top is read between pictures: as far from the level reached as a gap lets it.
        double widestGap = 0.0;
        for (std::size_t i = 1; i < frames.size(); ++i) {
            const double step =
                std::abs(double(frames[i].levels.ftbCoverage) - frames[i - 1].levels.ftbCoverage);
            const double allowed = double(frames[i].timeNs - frames[i - 1].timeNs) / 1e9 + 1e-4;
            QVERIFY2(step <= allowed,
                     qPrintable(QStringLiteral("%1 in %2 ms")
                                    .arg(step)
                                    .arg((frames[i].timeNs - frames[i - 1].timeNs) / kMs)));
            top = std::max(top, double(frames[i].levels.ftbCoverage));
            widestGap = std::max(widestGap, double(frames[i].timeNs - frames[i - 1].timeNs) / 1e9);
        }
        QVERIFY2(std::abs(top - reached) < 0.05 + widestGap,
                 qPrintable(QStringLiteral("%1, %2").arg(top).arg(reached)));
        QVERIFY(c.waitFor([&] { return c.monitorCentre().red() > 200; }, 3000));
    }

    // A 2 s crossfade take from a 440 Hz clip to a 1 kHz clip: both tones sound and cross in level
    // while the pictures mix, with the GUI thread blocked for 600 ms half way; the rows'
    // highlights cross over.
    void crossfadeTakeCrossesPictureAndSound() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        const OutputWarnings warnings;
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video, settings());
        const quint64 blue = c.addItem(1, blue_, PlaylistMediaType::Video, settings());
        auto* box = c.playlistPanel->findChild<QCheckBox*>("playlistCrossfadeCheckBox");
        auto* length =
            c.playlistPanel->findChild<QDoubleSpinBox*>("playlistCrossfadeDurationSpinBox");
        QVERIFY(box && length);
        box->setChecked(true);
        length->setValue(2.0);
        QCOMPARE(c.playlistPanel->crossfadeDurationMs(), qint64(2000));

        QVERIFY(c.takeOnAir(red));
        QVERIFY(c.waitFor([&] { return c.monitorCentre().red() > 200; }));
        QVERIFY(c.select(blue));
        QVERIFY(c.cueReady(blue));
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        runFor(c, 700, recorder, heard);

        drain(recorder, heard);
        const std::size_t takeFrame = heard.size() / 2;
        const quint64 before = lastFrameNumber(c);
        auto* crossfade = animation(c, "crossfadeAnimation");
        QVERIFY(crossfade);
        c.button(QStringLiteral("playlistOnAirButton"))->click();
        QCOMPARE(crossfade->duration(), 2000);
        QCOMPARE(c.model.onAirItemId(), blue);
        const std::shared_ptr<GuiBlock> block = blockGuiThreadLater(700, 600);
        QList<double> redRow;
        QList<double> blueRow;
        runFor(c, 3200, recorder, heard, [&] {
            redRow.append(highlightOf(c, red));
            blueRow.append(highlightOf(c, blue));
        });
        QVERIFY(block->done());
        QCOMPARE(crossfade->state(), QAbstractAnimation::Stopped);
        QVERIFY(!c.controller->player()->crossfadeActive());

        // The pictures mix by the progress of their own time: red goes as blue comes.
        const int incoming = c.controller->player()->currentDeckIndex();
        const Frames frames = c.controller->player()->renderedFrames(before);
        const PictureFade pictures = readPictureFade(
            frames, 2000 * kMs,
            [incoming](const Levels& l) {
                return l.upperDeck == incoming ? double(l.upperDeckOpacity) : 0.0;
            },
            block.get());
        QVERIFY2(pictureFadeProblem(pictures).isEmpty(), qPrintable(pictureFadeProblem(pictures)));
        for (const auto& frame : frames) {
            if (frame.levels.upperDeck != incoming || frame.levels.upperDeckOpacity >= 1.0f)
                continue;
            const double p = frame.levels.upperDeckOpacity;
            QVERIFY2(std::abs(redOf(frame) - 255.0 * (1.0 - p)) <= 24
                         && std::abs(int(frame.centre & 0xff) - 255.0 * p) <= 24,
                     qPrintable(QStringLiteral("%1 at %2").arg(frame.centre, 6, 16).arg(p)));
        }

        // The sound: 440 Hz falls and 1 kHz rises, each on its straight line, crossing together.
        const std::vector<double> low = toneLevels(heard, 440.0, 1000.0, kBlockFrames);
        const double full =
            steadyLevel(low, takeFrame / kBlockFrames - 40, takeFrame / kBlockFrames - 5);
        QVERIFY2(full > 0.2, qPrintable(QString::number(full)));
        const FadeReading falling =
            readFade(heard, 440.0, 1000.0, takeFrame, 2000.0, false, full, warnings, recorder);
        const FadeReading rising =
            readFade(heard, 1000.0, 440.0, takeFrame, 2000.0, true, full, warnings, recorder);
        QVERIFY2(falling.found && rising.found, "the crossfade was not heard");
        // The whole recording on both channels from its first sound past the monitor's
        // opening: 440 Hz at the tones' level, then the two tones together, each on its own line.
        const QString what = QStringLiteral("the program sound");
        std::vector<LevelStretch> excused;
        const QString breaks = levelBreaks(
            heard, firstSound(heard) + frameAt(kMonitorOpeningMs), warnings, recorder, what,
            tavrin::test::togetherLevel(
                {fadeCurve(falling, 2000.0, false), fadeCurve(rising, 2000.0, true)}),
            &excused);
        QVERIFY2(breaks.isEmpty(), qPrintable(breaks));
        checkRecordedFade(heard, falling, takeFrame, takeFrame - kRate / 2, 2000.0, full, warnings,
                          recorder, excused);
        checkRecordedFade(heard, rising, takeFrame, takeFrame - kRate / 2, 2000.0, full, warnings,
                          recorder, excused);
        QVERIFY2(std::abs(falling.halfMs - rising.halfMs) <= kFrameMs,
                 qPrintable(QStringLiteral("%1 and %2").arg(falling.halfMs).arg(rising.halfMs)));

        // The rows cross over: red falls to nothing while blue rises to full.
        QVERIFY(redRow.size() > 5);
        QCOMPARE(redRow.last(), 0.0);
        QCOMPARE(blueRow.last(), 1.0);
        for (int i = 1; i < redRow.size(); ++i) {
            QVERIFY(redRow[i] <= redRow[i - 1] + 1e-9);
            QVERIFY(blueRow[i] >= blueRow[i - 1] - 1e-9);
        }
        QVERIFY(std::any_of(redRow.begin(), redRow.end(),
                            [](double level) { return level > 0.0 && level < 1.0; }));
    }

    // The item's fade-out ends with the item at the rate it plays: the picture is black and the
    // sound silent at the item's end within a frame, at half, normal and double speed, with the
    // GUI thread blocked during the fade.
    void fadeOutEndsWithTheItem_data() {
        QTest::addColumn<double>("rate");
        QTest::newRow("0.5x") << 0.5;
        QTest::newRow("1x") << 1.0;
        QTest::newRow("2x") << 2.0;
    }
    void fadeOutEndsWithTheItem() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(double, rate);
        constexpr qint64 kOutMs = 3000;
        constexpr int kFadeMs = 1200;
        const OutputWarnings warnings;
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        PlaylistItemSettings s = settings();
        s.outPointMs = kOutMs;
        s.startMode = PlaylistStartMode::Pause;
        s.fadeOutEnabled = true;
        s.fadeOutDurationMs = kFadeMs;
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video, s);
        QVERIFY(c.takeOnAir(red));
        QCOMPARE(
            c.operations.execute(ControllerOperations::Action::ProgramPlaybackRate, rate).status(),
            ControllerOperations::Status::Invoked);
        QVERIFY(c.waitFor([&] { return c.monitorCentre().red() > 200; }));
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        runFor(c, 300, recorder, heard);
        const quint64 before = lastFrameNumber(c);
        drain(recorder, heard);
        const std::size_t playFrame = heard.size() / 2;
        c.button(QStringLiteral("programPlayButton"))->click();

        // Where the item's end lies on the ramp clock: from the player's position, read at a
        // known time once the item runs.
        qint64 endNs = -1;
        QVERIFY(c.waitFor([&] {
            drain(recorder, heard);
            const qint64 position = c.controller->player()->positionMs();
            if (position < 200)
                return false;
            const qint64 now = tavrin::levels::rampClockNowNs();
            endNs = now + qint64(double(kOutMs - position) / rate * double(kMs));
            return true;
        }));
        // The GUI thread is blocked 300 ms into the fade-out.
        QVariantAnimation* fadeOut = animation(c, "itemFadeOutAnimation");
        QVERIFY(fadeOut);
        const std::shared_ptr<GuiBlock> block = blockGuiThreadOnceRunning(fadeOut, 300, 600);
        QVERIFY(c.waitFor(
            [&] {
                drain(recorder, heard);
                return block->done() && !c.controller->programIsPlaying();
            },
            30000));
        runFor(c, 300, recorder, heard);
        // A starved render thread may not have drawn past the end yet, and pictures carry the time
        // they show, which may be later than now: wait for a picture of 100 ms after the end.
        QVERIFY(c.waitFor([&] {
            drain(recorder, heard);
            const Frames latest = c.controller->player()->renderedFrames();
            return !latest.empty() && latest.back().timeNs > endNs + 100 * kMs;
        }));

        // The picture: the whole fade-out, timed on the media clock to end with the item at
        // its rate, black at the end within a frame, by the pictures' own time.
        const Frames frames = c.controller->player()->renderedFrames(before);
        const PictureFade pictures = readPictureFade(
            frames, kFadeMs * kMs, [](const Levels& l) { return 1.0 - l.itemFade; }, block.get());
        QVERIFY2(pictureFadeProblem(pictures).isEmpty(), qPrintable(pictureFadeProblem(pictures)));
        const double blackFromEndMs = double(pictures.startNs + kFadeMs * kMs - endNs) / kMs;
        QVERIFY2(std::abs(blackFromEndMs) <= kFrameMs,
                 qPrintable(QStringLiteral("black %1 ms from the end").arg(blackFromEndMs)));
        QVERIFY(!frames.empty() && frames.back().levels.itemFade == 0.0f);

        // The sound fades with the picture and ends with the item. The item's first sound marks
        // its IN point in the recording, so the recording's own latency drops out: from there,
        // the fade follows its line within 1 dB, passes half way half its length before the
        // item's end at this rate, and is silent (below -60 dB) at that end within a frame.
        const std::vector<double> levels = toneLevels(heard, 440.0, 1000.0, kBlockFrames);
        std::size_t onset = playFrame / kBlockFrames;
        while (onset < levels.size() && levels[onset] < 0.1)
            ++onset;
        QVERIFY(onset + 20 < levels.size());
        const double full = steadyLevel(levels, onset + 3, onset + 20);
        QVERIFY2(full > 0.2, qPrintable(QString::number(full)));
        const std::size_t onsetFrame = onset * kBlockFrames;
        const FadeReading fade =
            readFade(heard, 440.0, 1000.0, onsetFrame, kFadeMs, false, full, warnings, recorder);
        QVERIFY2(fade.found, "the fade was not heard");
        // The whole recording on both channels: silent while the item waits for PLAY; from its
        // first sound, past the cut ramp it comes in on, at the tones' level and down the fade's
        // line to silence; nothing from a frame after the fade's end.
        const QString what = QStringLiteral("the item's sound");
        const QString paused = soundWhereSilent(heard, 0, playFrame, what);
        QVERIFY2(paused.isEmpty(), qPrintable(paused));
        const std::size_t start = firstSound(heard);
        std::vector<LevelStretch> excused;
        const QString breaks =
            levelBreaks(heard, start + frameAt(tavrin::test::kCutRampMs), warnings, recorder, what,
                        fadeCurve(fade, kFadeMs, false), &excused);
        QVERIFY2(breaks.isEmpty(), qPrintable(breaks));
        const QString after =
            soundWhereSilent(heard, frameAt(fade.endMs + kFrameMs), heard.size() / 2, what);
        QVERIFY2(after.isEmpty(), qPrintable(after));
        checkRecordedFade(heard, fade, onsetFrame, onsetFrame + kRate / 25, kFadeMs, full, warnings,
                          recorder, excused);
        const double itemEndMs = double(onset) * kBlockMs + double(kOutMs) / rate;
        QVERIFY2(std::abs(fade.halfMs - (itemEndMs - kFadeMs / 2.0)) <= kFrameMs + kBlockMs,
                 qPrintable(QStringLiteral("half way %1 ms before the item's end, %2 expected")
                                .arg(itemEndMs - fade.halfMs)
                                .arg(kFadeMs / 2.0)));
        const double silent = full * std::pow(10.0, -60.0 / 20.0);
        std::size_t quiet = onset;
        for (std::size_t block = onset; block < levels.size(); ++block) {
            if (levels[block] >= silent)
                quiet = block + 1;
        }
        const double silentFromMs = double(quiet) * kBlockMs;
        QVERIFY2(std::abs(silentFromMs - itemEndMs) <= kFrameMs + kBlockMs,
                 qPrintable(QStringLiteral("silent from %1 ms after the IN point, the item ends "
                                           "%2 ms after it")
                                .arg(silentFromMs - double(onset) * kBlockMs)
                                .arg(itemEndMs - double(onset) * kBlockMs)));
    }

    // A still's fade-out is written ahead for the end of its clock, as a clip's is for the end of
    // its stream: with the GUI thread blocked for 500 ms across the fade's start, the pictures
    // still fade on one line of 1000 ms that is black at the still's end within a frame. Paused
    // before the fade begins, the still stays whole while it holds, and its end moves with the
    // pause.
    void stillFadeOutIsWrittenAhead_data() {
        QTest::addColumn<bool>("pauses");
        QTest::newRow("runs through") << false;
        QTest::newRow("paused 400 ms and played on") << true;
    }

    void stillFadeOutIsWrittenAhead() {
        QFETCH(bool, pauses);
        constexpr qint64 kOutMs = 3000;
        constexpr int kFadeMs = 1000;
        constexpr int kBlockMs = 500;
        PlayoutComposition c;
        const quint64 still =
            c.addItem(1, bars_, PlaylistMediaType::StillImage, stillSettings(kOutMs, kFadeMs));
        QVERIFY(c.select(still) && c.cueReady(still));
        const quint64 before = lastFrameNumber(c);
        // Where the end is due on the ramp clock: between two readings around the take.
        const qint64 takenNs = tavrin::levels::rampClockNowNs();
        c.button(QStringLiteral("playlistOnAirButton"))->click();
        DueSpan end{takenNs + kOutMs * kMs, tavrin::levels::rampClockNowNs() + kOutMs * kMs};
        QCOMPARE(c.model.onAirItemId(), still);
        QVERIFY(c.controller->programStillClock().playing());

        bool paused = !pauses;
        GuiBlock block;
        QVERIFY(c.waitFor(
            [&] {
                const qint64 position = c.controller->programPositionMs();
                if (!paused && position >= 800) {
                    paused = true;
                    pauseThenPlay(c, QStringLiteral("programPauseButton"),
                                  QStringLiteral("programPlayButton"), 400, end);
                } else if (paused && !block.done() && position >= kOutMs - kFadeMs - 250) {
                    blockGuiThreadNow(block, kBlockMs);
                }
                return block.done() && !c.controller->programIsPlaying();
            },
            15000));
        // The GUI thread was away from before the fade-out until after it had begun.
        QVERIFY(block.fromNs < end.earliestNs - kFadeMs * kMs);
        QVERIFY(block.toNs > end.latestNs - kFadeMs * kMs + 100 * kMs);
        QVERIFY(c.waitFor([&] {
            const Frames latest = c.controller->player()->renderedFrames();
            return !latest.empty() && latest.back().timeNs > end.latestNs + 100 * kMs;
        }));

        const Frames frames = c.controller->player()->renderedFrames(before);
        const PictureFade pictures = readPictureFade(
            frames, kFadeMs * kMs, [](const Levels& l) { return 1.0 - l.itemFade; }, &block);
        QVERIFY2(pictureFadeProblem(pictures).isEmpty(), qPrintable(pictureFadeProblem(pictures)));
        QVERIFY(pictures.whileBlocked > 0);
        const qint64 blackNs = pictures.startNs + kFadeMs * kMs;
        QVERIFY2(
            blackNs >= end.earliestNs - kFrameMs * kMs && blackNs <= end.latestNs + kFrameMs * kMs,
            qPrintable(QStringLiteral("black %1 ms after the earliest end, %2 ms after the "
                                      "latest")
                           .arg((blackNs - end.earliestNs) / kMs)
                           .arg((blackNs - end.latestNs) / kMs)));
        // Whole from the take until the fade (through the pause), black from a frame after the
        // end on.
        for (const auto& frame : frames) {
            if (frame.timeNs > takenNs && frame.timeNs < end.earliestNs - (kFadeMs + 40) * kMs)
                QCOMPARE(frame.levels.itemFade, 1.0f);
            if (frame.timeNs > end.latestNs + 40 * kMs)
                QCOMPARE(frame.levels.itemFade, 0.0f);
        }
        QCOMPARE(c.model.onAirItemId(), still);
        QCOMPARE(c.controller->programStillClock().positionMs(), kOutMs);
    }

    // The operator switches an ON AIR still's fade-out off before it begins: what was written
    // ahead for its end is taken back, and the still stays whole through its end.
    void stillFadeOutSwitchedOffBeforeItBegins() {
        constexpr qint64 kOutMs = 2000;
        PlayoutComposition c;
        PlaylistItemSettings s = stillSettings(kOutMs, 1000);
        const quint64 still = c.addItem(1, bars_, PlaylistMediaType::StillImage, s);
        const quint64 before = lastFrameNumber(c);
        QVERIFY(c.takeOnAir(still));
        QVERIFY(c.waitFor([&] { return c.controller->programPositionMs() >= 300; }));
        QVERIFY(c.controller->programPositionMs() < kOutMs - 1000);
        s.fadeOutEnabled = false;
        QVERIFY(c.model.updateItemSettings(still, s));
        QVERIFY(c.waitFor([&] { return !c.controller->programIsPlaying(); }, 5000));
        const qint64 endedNs = tavrin::levels::rampClockNowNs();
        QVERIFY(c.waitFor([&] {
            const Frames latest = c.controller->player()->renderedFrames();
            return !latest.empty() && latest.back().timeNs > endedNs + 200 * kMs;
        }));
        for (const auto& frame : c.controller->player()->renderedFrames(before))
            QCOMPARE(frame.levels.itemFade, 1.0f);
        QCOMPARE(c.controller->programStillClock().positionMs(), kOutMs);
    }

    // Fade and crossfade lengths are held to 100 ms .. 60 s.
    void fadeLengthsAreClamped_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("configured");
        QTest::addColumn<int>("runs");
        QTest::newRow("crossfade 0 ms") << "crossfade" << qint64(0) << 100;
        QTest::newRow("crossfade 120 s") << "crossfade" << qint64(120000) << 60000;
        QTest::newRow("crossfade 1.5 s") << "crossfade" << qint64(1500) << 1500;
        // The model holds item fades to the same range, so only its bounds reach the take.
        QTest::newRow("fade-in 100 ms") << "fadeIn" << qint64(100) << 100;
        QTest::newRow("fade-in 60 s") << "fadeIn" << qint64(60000) << 60000;
    }

    void fadeLengthsAreClamped() {
        QFETCH(QString, kind);
        QFETCH(qint64, configured);
        QFETCH(int, runs);
        PlayoutComposition c;
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video, settings());
        PlaylistItemSettings second = settings();
        if (kind == QLatin1String("fadeIn")) {
            second.fadeInEnabled = true;
            second.fadeInDurationMs = configured;
        }
        const quint64 blue = c.addItem(1, blue_, PlaylistMediaType::Video, second);
        QVERIFY(c.takeOnAir(red));
        QVERIFY(c.select(blue));
        QVERIFY(c.cueReady(blue));
        const std::optional<PlaylistItemState> item = c.model.itemState(blue);
        QVERIFY(c.controller->takeCueOnAir(*item, kind == QLatin1String("crossfade"), configured));
        QVariantAnimation* fade = animation(
            c, kind == QLatin1String("crossfade") ? "crossfadeAnimation" : "itemFadeInAnimation");
        QVERIFY(fade);
        QCOMPARE(fade->state(), QAbstractAnimation::Running);
        QCOMPARE(fade->duration(), runs);
        if (runs == 100) {
            QVERIFY(c.waitFor([&] { return fade->state() == QAbstractAnimation::Stopped; }, 3000));
            QCOMPARE(fade->currentValue().toDouble(), 1.0);
            QVERIFY(!c.controller->player()->crossfadeActive());
        }
    }

    // A fade-out longer than what is left waits while the item is paused and then fades over
    // exactly what remains.
    void fadeOutWaitsForPlay() {
        PlayoutComposition c;
        PlaylistItemSettings s = settings();
        s.inPointMs = 2500;
        s.startMode = PlaylistStartMode::Pause;
        s.fadeOutEnabled = true;
        s.fadeOutDurationMs = 3000;
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video, s);
        QVERIFY(c.takeOnAir(red));
        QVariantAnimation* fade = animation(c, "itemFadeOutAnimation");
        QVERIFY(fade);
        QVERIFY(!c.controller->programIsPlaying());
        // Polls that see the item paused with 2.5 s left start no fade.
        QVERIFY(c.waitFor([&] { return c.monitorCentre().red() > 200; }, 3000));
        for (int i = 0; i < 3; ++i)
            c.controller->updatePlaybackUi();
        QCOMPARE(fade->state(), QAbstractAnimation::Stopped);
        QVERIFY(c.monitorCentre().red() > 200);

        c.button(QStringLiteral("programPlayButton"))->click();
        QVERIFY(c.waitFor([&] { return fade->state() == QAbstractAnimation::Running; }));
        // Over what was left when the poll started it: never more than the 2500 ms left at PLAY
        // and the 40 ms at most that the paused deck takes to start playing after it, and ending
        // at the OUT point from where the item has got (a poll a loaded machine runs late starts
        // it later and shorter).
        const qint64 position = c.controller->player()->positionMs();
        QVERIFY2(fade->duration() <= 2500 + 40 && fade->duration() >= 5000 - position - 40,
                 qPrintable(QStringLiteral("%1 ms from %2").arg(fade->duration()).arg(position)));
        // Paused again half way, the fade holds where it is.
        QVERIFY(c.waitFor([&] { return fade->currentValue().toDouble() < 0.6; }, 3000));
        c.button(QStringLiteral("programPauseButton"))->click();
        QCOMPARE(fade->state(), QAbstractAnimation::Paused);
        c.button(QStringLiteral("programPlayButton"))->click();
        QCOMPARE(fade->state(), QAbstractAnimation::Running);
        // At the end (pause end mode, fade-out on) the picture stays black.
        QVERIFY(c.waitFor([&] { return !c.controller->programIsPlaying(); }, 5000));
        QVERIFY(c.waitFor(
            [&] {
                const QColor centre = c.monitorCentre();
                return centre.red() < 12 && centre.green() < 12 && centre.blue() < 12;
            },
            3000));
    }

    // PAUSE during the item's fade-in, made by a handler that kept the GUI thread away for 400 ms
    // just before (so the window's animation lags the output by as much): PLAY fades on over what
    // the output's fade had left when paused, not over what the window's animation had left.
    void fadeInResumesOverWhatTheOutputHadLeft() {
        constexpr int kFadeMs = 2000;
        constexpr int kBlockMs = 400;
        PlayoutComposition c;
        PlaylistItemSettings s = settings();
        s.fadeInEnabled = true;
        s.fadeInDurationMs = kFadeMs;
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video, s);
        QVariantAnimation* fade = animation(c, "itemFadeInAnimation");
        QVERIFY(fade);
        // The pause comes at the end of the block, before the window's animation has moved on.
        const std::shared_ptr<GuiBlock> block = blockGuiThreadOnceRunning(
            fade, 500, kBlockMs, [&c] { c.button(QStringLiteral("programPauseButton"))->click(); });
        QVERIFY(c.takeOnAir(red));
        QVERIFY(c.waitFor([&] { return block->done(); }, 5000));
        QCOMPARE(fade->state(), QAbstractAnimation::Paused);
        DualDeckPlayer::Impl& impl = playerImpl(*c.controller->player());
        const double held = c.controller->player()->itemFadeLevel();
        QVERIFY2(held > 0.2 && held < 0.8, qPrintable(QString::number(held)));
        QElapsedTimer wait;
        wait.start();
        QVERIFY(c.waitFor([&] { return wait.elapsed() >= 300; }));
        c.button(QStringLiteral("programPlayButton"))->click();
        const tavrin::levels::ItemFadeHistory fades = impl.levels->itemFades();
        const tavrin::levels::ItemFadeRecord* resumed = fades.newestOf(impl.currentDeck);
        QVERIFY(resumed);
        QCOMPARE(resumed->level.to, 1.0f);
        const double expectedMs = (1.0 - held) * kFadeMs;
        const double resumedMs = double(resumed->level.durationNs) / 1e6;
        QVERIFY2(std::abs(resumedMs - expectedMs) <= 30.0,
                 qPrintable(QStringLiteral("resumed over %1 ms, %2 ms left at the pause")
                                .arg(resumedMs, 0, 'f', 0)
                                .arg(expectedMs, 0, 'f', 0)));
        QVERIFY(c.waitFor([&] { return c.controller->player()->itemFadeLevel() >= 1.0; }, 3000));
    }
};

TAVRIN_TEST(TestProgramPlayoutFades)
#include "tst_program_playout_fades.moc"
