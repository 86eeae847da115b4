#include "common/tavrin_test.h"
#include "dual_deck_test_support.h"

#include "onair/audio_meter_widget.h"
#include "onair/program_audio_controller.h"
#include "onair/program_panel.h"
#include "operations/controller_operations.h"
#include "player/dual_deck_player.h"

#include <gst/gst.h>

#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <memory>

using namespace tavrin::test::player;

namespace {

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

        QVERIFY(fixture.controller.updateInputSignalIndicator(loud, false));
        QCOMPARE(lamp->property("signalActive").toBool(), true);
        QCOMPARE(lamp->property("signalClipped").toBool(), false);
        QElapsedTimer since;
        since.start();
        QVERIFY(pollUntil(
            {}, [&] { return !fixture.controller.updateInputSignalIndicator(silent, false); }));
        QVERIFY(since.elapsed() >= 250);
        QCOMPARE(lamp->property("signalActive").toBool(), false);

        QVERIFY(fixture.controller.updateInputSignalIndicator(clipped, false));
        QCOMPARE(lamp->property("signalClipped").toBool(), true);
        since.restart();
        QVERIFY(pollUntil({}, [&] {
            fixture.controller.updateInputSignalIndicator(silent, false);
            return !lamp->property("signalClipped").toBool();
        }));
        QVERIFY(since.elapsed() >= 500);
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
};

TAVRIN_TEST(TestProgramAudioController)
#include "tst_program_audio_controller.moc"
