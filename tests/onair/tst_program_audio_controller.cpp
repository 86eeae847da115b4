#include "common/tavrin_test.h"
#include "dual_deck_test_support.h"
#include "program_sound.h"

#include "onair/audio_fader_widget.h"
#include "onair/audio_meter_widget.h"
#include "onair/program_audio_controller.h"
#include "onair/program_panel.h"
#include "operations/controller_operations.h"
#include "player/dual_deck_player.h"

#include <gst/gst.h>

#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QVariantAnimation>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <memory>

using namespace tavrin::test::player;

namespace {

// The level of the clips' tone (the generator's own, a sine at an eighth of full scale).
constexpr double kClipLevel = 0.125;

struct ControllerFixture {
    QWidget program;
    QWidget monitor;
    DualDeckPlayer player{&program, &monitor, false, nullptr};
    ProgramPanel panel;
    ProgramAudioController controller{&player, &panel};

    ~ControllerFixture() {
        player.requestShutdown();
        pollUntil({}, [&] { return player.shutdownComplete(); });
    }
};

// The median amplitude of the 1 kHz tone over the left channel.
double toneLevel(const std::vector<float>& samples) {
    std::vector<ToneAmplitudes> windows = toneAmplitudes(samples, 1000.0, 3000.0, 4800, 2400);
    if (windows.empty())
        return -1.0;
    std::vector<double> levels;
    for (const ToneAmplitudes& window : windows)
        levels.push_back(window.first);
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

double peakDb(const std::vector<float>& samples) {
    float peak = 0.0f;
    for (float sample : samples)
        peak = std::max(peak, std::abs(sample));
    return 20.0 * std::log10(std::max(peak, 1e-9f));
}

}  // namespace

class TestProgramAudioController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { gst_init(nullptr, nullptr); }

    void lampsGoOutAfterTheirHoldTimes() {
        ControllerFixture fixture;
        QVERIFY(fixture.player.isAvailable());
        ProgramAudioLevel loud;
        loud.leftDb = -6.0;
        loud.rightDb = -80.0;
        ProgramAudioLevel clipped;
        clipped.leftDb = 0.0;
        clipped.rightDb = 0.0;
        clipped.fullScale = true;
        const ProgramAudioLevel silent;
        auto* lamp = fixture.panel.findChild<QLabel*>(QStringLiteral("programItemInputSignal"));

        // Started before the reading that begins the hold. The lamps count whole milliseconds
        // of their own clock, so a hold may end up to 1 ms short of this timer's count.
        QElapsedTimer since;
        since.start();
        QVERIFY(fixture.controller.updateInputSignalIndicator(loud, false));
        QCOMPARE(lamp->property("signalActive").toBool(), true);
        QCOMPARE(lamp->property("signalClipped").toBool(), false);
        QVERIFY(pollUntil(
            {}, [&] { return !fixture.controller.updateInputSignalIndicator(silent, false); }));
        QVERIFY(since.elapsed() >= 250 - 1);
        QCOMPARE(lamp->property("signalActive").toBool(), false);

        since.restart();
        QVERIFY(fixture.controller.updateInputSignalIndicator(clipped, false));
        QCOMPARE(lamp->property("signalClipped").toBool(), true);
        QVERIFY(pollUntil({}, [&] {
            fixture.controller.updateInputSignalIndicator(silent, false);
            return !lamp->property("signalClipped").toBool();
        }));
        QVERIFY(since.elapsed() >= 500 - 1);
        // The off flag puts both out at once.
        QVERIFY(fixture.controller.updateInputSignalIndicator(clipped, false));
        QVERIFY(!fixture.controller.updateInputSignalIndicator(silent, true));
    }

    void muteAppearanceFollowsMuteAndFader() {
        ControllerFixture fixture;
        auto* mute = fixture.panel.findChild<QPushButton*>(QStringLiteral("programMasterMute"));
        ControllerOperations& ops = *fixture.panel.operations();
        using Action = ControllerOperations::Action;
        QCOMPARE(ops.execute(Action::MasterMute, true), ControllerOperations::Status::Invoked);
        QVERIFY(mute->property("explicitlyMuted").toBool());
        QVERIFY(mute->property("effectivelyMuted").toBool());
        QCOMPARE(ops.execute(Action::SetMasterVolume, -960), ControllerOperations::Status::Invoked);
        QCOMPARE(ops.execute(Action::MasterMute, false), ControllerOperations::Status::Invoked);
        QVERIFY(!mute->property("explicitlyMuted").toBool());
        QVERIFY(mute->property("effectivelyMuted").toBool());
        QCOMPARE(ops.execute(Action::SetMasterVolume, -60), ControllerOperations::Status::Invoked);
        QVERIFY(!mute->property("effectivelyMuted").toBool());
    }

    void pollRunsWhileOnAirOrBgmIsActive() {
        ControllerFixture fixture;
        // The BGM meter reads its clock whenever it is fed.
        auto* bgmMeter =
            fixture.panel.findChild<AudioMeterWidget*>(QStringLiteral("programBgmAudioMeter"));
        int bgmFeeds = 0;
        bgmMeter->setClock([&bgmFeeds] {
            ++bgmFeeds;
            return qint64(bgmFeeds) * 8000000;
        });
        QVERIFY(!fixture.controller.pollRunning());
        fixture.controller.setBgmActive(true);
        QVERIFY(fixture.controller.pollRunning());
        fixture.controller.setActive(true);
        fixture.controller.setActive(false);
        QVERIFY(fixture.controller.pollRunning());
        // The BGM meter is fed on every tick.
        QVERIFY(pollUntil({}, [&] { return bgmFeeds > 0; }));
        fixture.controller.setBgmActive(false);
        QVERIFY(!fixture.controller.pollRunning());
        QCOMPARE(bgmMeter->displayedLeftDb(), -60.0);
        QCOMPARE(fixture.panel.findChild<QLabel*>(QStringLiteral("programItemInputSignal"))
                     ->property("signalActive")
                     .toBool(),
                 false);
    }

    // The real panel with the player: the master fader dragged by the mouse, the MUTE button and
    // a manual master fade-out all reach what the program output plays, and the master meter
    // shows the level that plays.
    void panelControlsReachTheProgramOutput() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        const QString clip = makeClip(QStringLiteral("tone-1k.avi"), QColor(40, 40, 40), 1000, 20);
        QVERIFY(!clip.isEmpty());
        ProgramPanel panel;
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QWidget program;
        DualDeckPlayer player(&program, panel.monitorWindow(), false, nullptr);
        ProgramAudioController controller(&player, &panel);
        const auto shutdown = qScopeGuard([&] {
            player.requestShutdown();
            pollUntil({}, [&] { return player.shutdownComplete(); });
        });
        QVERIFY(player.isAvailable());
        const OutputWarnings warnings;
        MonitorRecorder recorder(QStringLiteral("tavrin_test_a"));
        // Everything the program output plays, from before the take to the end.
        std::vector<float> heard;
        const auto poll = [&] {
            player.processBusMessages();
            drain(recorder, heard);
        };
        QVERIFY(pollUntil(poll, [&] { return player.programAudioOutputReady(); }));
        QVERIFY(recorder.start());
        // Where each of the operator's changes begins in the recording, and the level it leaves
        // (a share of full): the stretch from there until it has surely reached the sink is
        // left to the change.
        struct Change {
            double atMs = 0.0;
            double level = 1.0;
        };
        std::vector<Change> changes;
        const auto change = [&](double level) {
            drain(recorder, heard);
            changes.push_back({double(heard.size() / 2) / 48.0, level});
        };

        DeckSource source;
        source.path = clip;
        QVERIFY(player.cue(source));
        QVERIFY(pollUntil(
            poll, [&] { return player.cueStatus() != DualDeckPlayer::CueStatus::Preparing; }));
        DualDeckPlayer::TakeCueFailure failure = DualDeckPlayer::TakeCueFailure::Failed;
        QVERIFY(player.takeCue(false, 1.0f, &failure));
        QVERIFY(player.play());
        panel.setPlaybackState(true, true);
        controller.setActive(true);

        // What plays over `ms` of playback, once what was queued before has left the sink.
        const auto record = [&](qint64 ms) {
            qint64 from = player.positionMs();
            pollUntil(poll, [&] { return player.positionMs() >= from + 500; });
            drain(recorder, heard);
            const std::size_t since = heard.size();
            from = player.positionMs();
            pollUntil(poll, [&] { return player.positionMs() >= from + ms; });
            drain(recorder, heard);
            return std::vector<float>(heard.begin() + std::ptrdiff_t(since), heard.end());
        };
        const std::vector<float> unity = record(1000);
        const double full = toneLevel(unity);
        QVERIFY2(full > 0.01, qPrintable(QString::number(full)));

        // The master meter lights the cells of the level that plays.
        auto* meter = panel.findChild<AudioMeterWidget*>(QStringLiteral("programAudioMeter"));
        const auto litCells = [&] {
            return int(std::count(meter->leftCells().begin(), meter->leftCells().end(), 1.0));
        };
        const int expectedCells = AudioMeterWidget::litCellCount(peakDb(unity));
        QVERIFY2(
            std::abs(litCells() - expectedCells) <= 1,
            qPrintable(
                QStringLiteral("%1 cells lit, %2 expected").arg(litCells()).arg(expectedCells)));

        // Drag the master fader's cap to -6.0 dB.
        auto* fader = panel.findChild<AudioFaderWidget*>(QStringLiteral("programMasterFader"));
        const QPoint cap = fader->faderCapRect().center();
        const int grab = cap.y() - fader->yForValue(fader->value());
        change(-1.0);
        QTest::mousePress(fader, Qt::LeftButton, {}, cap);
        const int targetY = fader->yForValue(-60) + grab;
        // A pixel spans a few tenths of a dB: the drag ends on the pixel nearest -6.0 dB.
        int bestY = targetY;
        int bestValue = fader->minimum();
        for (int y = targetY - 4; y <= targetY + 4; ++y) {
            QTest::mouseMove(fader, QPoint(cap.x(), y));
            if (std::abs(fader->value() + 60) < std::abs(bestValue + 60)) {
                bestValue = fader->value();
                bestY = y;
            }
        }
        QTest::mouseMove(fader, QPoint(cap.x(), bestY));
        QTest::mouseRelease(fader, Qt::LeftButton, {}, QPoint(cap.x(), bestY));
        QCOMPARE(fader->value(), bestValue);
        QVERIFY2(std::abs(fader->value() + 60) <= 3, qPrintable(QString::number(fader->value())));
        const double faderDb = fader->value() / 10.0;
        // The drag's level, from where it began.
        changes.back().level = std::pow(10.0, faderDb / 20.0);
        const double lowered = 20.0 * std::log10(toneLevel(record(1000)) / full);
        QVERIFY2(
            std::abs(lowered - faderDb) <= 0.2,
            qPrintable(QStringLiteral("%1 dB for a fader at %2 dB").arg(lowered).arg(faderDb)));

        // MUTE silences and shows it.
        auto* mute = panel.findChild<QPushButton*>(QStringLiteral("programMasterMute"));
        change(0.0);
        QTest::mouseClick(mute, Qt::LeftButton);
        QVERIFY(mute->isChecked());
        QVERIFY(mute->property("explicitlyMuted").toBool());
        QVERIFY(mute->property("effectivelyMuted").toBool());
        QVERIFY(toneLevel(record(600)) < full * 0.001);
        change(std::pow(10.0, faderDb / 20.0));
        QTest::mouseClick(mute, Qt::LeftButton);
        QVERIFY(!mute->property("effectivelyMuted").toBool());
        // Heard again at the fader's level before the fader goes back.
        record(300);

        // A 0.5 s master fade-out ends silent.
        ControllerOperations& ops = *panel.operations();
        change(1.0);
        QCOMPARE(ops.execute(ControllerOperations::Action::ResetMasterVolume),
                 ControllerOperations::Status::Invoked);
        record(300);
        panel.findChild<QDoubleSpinBox*>(QStringLiteral("programMasterFadeOutDurationSpinBox"))
            ->setValue(0.5);
        auto* animation =
            panel.findChild<QVariantAnimation*>(QStringLiteral("programManualFadeAnimation"));
        QSignalSpy finished(animation, &QVariantAnimation::finished);
        change(-1.0);
        QCOMPARE(ops.execute(ControllerOperations::Action::MasterFadeOut),
                 ControllerOperations::Status::Invoked);
        QCOMPARE(animation->duration(), 500);
        QVERIFY(finished.wait());
        change(0.0);
        QVERIFY(panel.masterFaderAtSilence());
        QVERIFY(mute->property("effectivelyMuted").toBool());
        QVERIFY(toneLevel(record(600)) < full * 0.001);

        // The whole recording on both channels against the clip's level: from the end of the
        // take's ramp at full, then at each change's level from where it is heard (where the
        // level passes half way to it, within a second of the change; 30 ms either side are left
        // to the change). The master fade-out's run is left to its own reading (it ends silent),
        // up to the output's latency after it finished. Where the level is nothing, nothing
        // sounds.
        const std::size_t start = tavrin::test::onair::firstSound(heard);
        QVERIFY2(start < heard.size() / 2, "the clip was not heard");
        constexpr double kAroundMs = 30.0;
        std::vector<double> heardAt;
        double previous = 1.0;
        for (const Change& next : changes) {
            if (next.level < 0.0) {
                heardAt.push_back(next.atMs);
            } else if (previous < 0.0) {
                heardAt.push_back(next.atMs + 200.0);
            } else {
                const double at = tavrin::test::onair::changeHeardAt(
                    heard, next.atMs, kClipLevel * previous, kClipLevel * next.level);
                QVERIFY2(at >= next.atMs && at < next.atMs + 1000.0,
                         qPrintable(QStringLiteral("the change to %1 at %2 ms heard at %3 ms")
                                        .arg(next.level)
                                        .arg(next.atMs, 0, 'f', 1)
                                        .arg(at, 0, 'f', 1)));
                heardAt.push_back(at);
            }
            previous = next.level;
        }
        const auto expected = [&](double ms) {
            double level = 1.0;
            for (std::size_t i = 0; i < changes.size(); ++i) {
                if (ms < heardAt[i] - kAroundMs)
                    break;
                level = std::abs(ms - heardAt[i]) < kAroundMs ? -1.0 : changes[i].level;
            }
            return level < 0.0 ? -1.0 : kClipLevel * level;
        };
        const QString breaks = tavrin::test::onair::levelBreaks(
            heard, start + std::size_t(tavrin::test::kCutRampMs * 48.0), warnings, recorder,
            QStringLiteral("the program sound"), expected);
        QVERIFY2(breaks.isEmpty(), qPrintable(breaks));
        for (std::size_t i = 0; i < changes.size(); ++i) {
            if (changes[i].level != 0.0)
                continue;
            const double toMs = i + 1 < changes.size() ? heardAt[i + 1] - kAroundMs : 1e9;
            const QString quiet = tavrin::test::onair::soundWhereSilent(
                heard, std::size_t((heardAt[i] + kAroundMs) * 48.0), std::size_t(toMs * 48.0),
                QStringLiteral("the silenced output"));
            QVERIFY2(quiet.isEmpty(), qPrintable(quiet));
        }
    }
};

TAVRIN_TEST(TestProgramAudioController)
#include "tst_program_audio_controller.moc"
