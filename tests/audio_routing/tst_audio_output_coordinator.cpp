/*
 * Runs the real coordinator and its device monitor against a scripted lister, with fakes for the
 * ON AIR output, the EDIT deck and the messages. A test builds a Rig, whose coordinator starts a
 * first refresh, then triggers something, waits with evaluated and compares the recorded messages,
 * requests and switches. Waits are counted, so each trigger that starts a refresh needs one wait
 * of its own; leaving one out lets a later wait return on an older refresh.
 */
#include "audio_routing/audio_output_choice.h"
#include "audio_routing/audio_output_coordinator.h"
#include "audio_routing/audio_output_device_monitor.h"
#include "common/tavrin_test.h"
#include "coordinator_fakes.h"
#include "frame/ui_language_manager.h"
#include "lister_stub.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>

#include <memory>

using namespace audiorouting_test;

namespace {

// The default is dev_a, so an empty ON AIR id and PFL's "@system-default" both resolve to Device A
// in the tests that use this list.
const QByteArray kBothDevices = listing({"dev_a", "Device A", "dev_b", "Device B"}, "dev_a");

// One coordinator on fakes and a lister stub, with a settings file of its own.
struct Rig {
    // The order of the members matters, as they are destroyed from last to first: the spies go
    // before the coordinator they watch, and the coordinator goes before the fakes it points to
    // and the folder its lister runs from.
    ListerStub lister;
    FakeProgramOutput program;
    FakeEditDeck edit;
    FakeMessages messages;
    std::unique_ptr<AudioOutputCoordinator> coordinator;
    std::unique_ptr<QSignalSpy> refreshed;
    std::unique_ptr<QSignalSpy> savedChanged;
    int evaluations = 0;

    Rig(const QString& programId, const QString& pflId, bool useDefault = false,
        const QByteArray& devices = kBothDevices) {
        const QString path = tavrin::test::scratchDirectory() + QStringLiteral("/coordinator.ini");
        QFile::remove(path);
        qApp->setProperty("tavrin.settingsFile", path);
        {
            // The inner block ends this object's life, which writes the values to disk before the
            // coordinator is built and reads them.
            QSettings settings(path, QSettings::IniFormat);
            settings.setValue("audio/programOutputDeviceId", programId);
            settings.setValue("audio/editPflOutputDeviceId", pflId);
            settings.setValue("audio/useDefaultWhenMissing", useDefault);
        }
        // Has to be set before the coordinator exists, because the first refresh starts at
        // construction.
        lister.setOutput(devices);
        // Starts as if ON AIR already ran on the saved device. The fake does not update this by
        // itself, so a test that needs another applied device sets it.
        program.applied = programId;
        coordinator = std::make_unique<AudioOutputCoordinator>(&edit, &program, &messages, nullptr,
                                                               lister.directory());
        // Connected before the event loop runs again, so the result of the first refresh is
        // counted too. Missing it would leave every later wait one refresh short.
        refreshed = std::make_unique<QSignalSpy>(coordinator->deviceMonitor(),
                                                 &AudioOutputDeviceMonitor::refreshed);
        savedChanged = std::make_unique<QSignalSpy>(
            coordinator.get(), &AudioOutputCoordinator::savedAudioOutputsChanged);
    }

    // Waits for the next evaluation (the monitor's refresh the coordinator reacted to).
    bool evaluated() {
        // Counts on from the refreshes already waited for, so one that finished before this call
        // is still accepted. The second call, for example, returns as soon as the spy holds two
        // signals, and gives up after 10 seconds.
        ++evaluations;
        return QTest::qWaitFor([&] { return refreshed->count() >= evaluations; }, 10'000);
    }
    bool check() {
        coordinator->checkAudioOutputs();
        return evaluated();
    }
};

}  // namespace

class TestAudioOutputCoordinator : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void pflWithoutDeviceAsksNoDeviceCheck();
    void pflOnAnotherDevice();
    void sameDeviceQuestion_data();
    void sameDeviceQuestion();
    void secondRequestWhileAskingIsIgnored();
    void defaultChangeAfterAcceptanceAsksAgain();
    void programDeviceMissing_data();
    void programDeviceMissing();
    void programDeviceComesBack();
    void bothMissingOnFirstRefresh();
    void failedRefresh_data();
    void failedRefresh();
    void pflDeviceMissingOnRequest();
    void programOutputFailure();
    void pflOutputErrorIsPassedOn();
    void selectionChanges();
    void systemDefaultWordOnAir();
    void nothingAfterShutdown();

private:
    std::unique_ptr<tavrin::UiLanguageManager> language_;
};

void TestAudioOutputCoordinator::initTestCase() {
    // Some expected messages contain English wording such as "System Default" and "No Device", so
    // the language is fixed for all tests.
    language_ = std::make_unique<tavrin::UiLanguageManager>(QCoreApplication::instance());
    QVERIFY(language_->setLanguage(tavrin::UiLanguage::English));
}

void TestAudioOutputCoordinator::pflWithoutDeviceAsksNoDeviceCheck() {
    Rig rig("dev_a", "");
    QVERIFY(rig.evaluated());  // the first refresh at construction
    QCOMPARE(rig.messages.take(), QStringList());
    const int runs = rig.lister.runs();
    rig.edit.operatorSwitch(true);
    QCOMPARE(rig.messages.take(), QStringList{"error SYSTEM edit.pfl.device_not_configured"});
    QVERIFY(!rig.edit.pflOn());
    // pflOn is also false when nothing was recorded, so this line shows that the coordinator
    // really answered the request with off.
    QVERIFY(!rig.edit.pflSwitches.isEmpty());
    // The missing choice is known from the settings alone, so the answer came without a lister
    // run.
    QCOMPARE(rig.lister.runs(), runs);
}

void TestAudioOutputCoordinator::pflOnAnotherDevice() {
    Rig rig("dev_a", "dev_b");
    QVERIFY(rig.evaluated());
    rig.edit.operatorSwitch(true);
    QVERIFY(!rig.edit.pflOn());  // only after the check
    QVERIFY(rig.evaluated());
    QVERIFY(rig.edit.pflOn());
    QCOMPARE(rig.messages.take(), QStringList());

    // Switching off needs no device check, so it takes effect without a wait.
    rig.edit.operatorSwitch(false);
    QVERIFY(!rig.edit.pflOn());
}

void TestAudioOutputCoordinator::sameDeviceQuestion_data() {
    QTest::addColumn<QString>("programId");
    QTest::addColumn<QString>("pflId");
    QTest::addColumn<bool>("accept");
    QTest::newRow("same device, yes") << "dev_b"
                                      << "dev_b" << true;
    QTest::newRow("same device, no") << "dev_b"
                                     << "dev_b" << false;
    // Neither side names a device. Both resolve to the listed default dev_a, so the question is
    // due.
    QTest::newRow("both on the default, yes") << ""
                                              << "@system-default" << true;
    QTest::newRow("PFL on the default ON AIR device, yes") << "dev_a"
                                                           << "@system-default" << true;
}

void TestAudioOutputCoordinator::sameDeviceQuestion() {
    QFETCH(QString, programId);
    QFETCH(QString, pflId);
    QFETCH(bool, accept);
    Rig rig(programId, pflId);
    QVERIFY(rig.evaluated());
    rig.edit.operatorSwitch(true);
    QVERIFY(rig.evaluated());
    QCOMPARE(rig.messages.take(), QStringList{"question EDIT edit.pfl.same_device_confirm"});
    QVERIFY(!rig.edit.pflOn());
    rig.messages.answer(accept);
    if (!accept) {
        // The fake records no switch by itself, so a refusal must leave PFL off at once and also
        // drop the stored request, which the next check would otherwise carry out.
        QVERIFY(!rig.edit.pflOn());
        // Nothing waits: the next check switches nothing on.
        QVERIFY(rig.check());
        QVERIFY(!rig.edit.pflOn());
        QCOMPARE(rig.messages.take(), QStringList());
        return;
    }
    // A yes does not switch PFL on directly, because the devices or the default may have changed
    // while the question was open. A fresh refresh has to confirm that the answer still fits.
    QVERIFY(!rig.edit.pflOn());  // after one more refresh
    QVERIFY(rig.evaluated());
    QVERIFY(rig.edit.pflOn());
    QCOMPARE(rig.messages.take(), QStringList());
}

void TestAudioOutputCoordinator::secondRequestWhileAskingIsIgnored() {
    Rig rig("dev_b", "dev_b");
    QVERIFY(rig.evaluated());
    rig.edit.operatorSwitch(true);
    QVERIFY(rig.evaluated());
    QCOMPARE(rig.messages.take().size(), 1);
    // Taken while the question is open, so the equal count below shows that the second request
    // started no new check.
    const int runs = rig.lister.runs();
    rig.edit.operatorSwitch(true);
    QVERIFY(rig.messages.questionOpen);
    QCOMPARE(rig.lister.runs(), runs);
    QVERIFY(!rig.edit.pflOn());
    // The answer still counts.
    rig.messages.answer(true);
    QVERIFY(rig.evaluated());
    QVERIFY(rig.edit.pflOn());
    QCOMPARE(rig.messages.take(), QStringList());
}

void TestAudioOutputCoordinator::defaultChangeAfterAcceptanceAsksAgain() {
    Rig rig("", "@system-default");
    QVERIFY(rig.evaluated());
    rig.edit.operatorSwitch(true);
    QVERIFY(rig.evaluated());
    QCOMPARE(rig.messages.take().size(), 1);
    // The default moves from dev_a to dev_b between question and answer. Both sides still share a
    // device, but not the one the operator agreed to, so the yes does not carry over.
    rig.lister.setOutput(listing({"dev_a", "Device A", "dev_b", "Device B"}, "dev_b"));
    rig.messages.answer(true);
    QVERIFY(rig.evaluated());
    QCOMPARE(rig.messages.take(), QStringList{"question EDIT edit.pfl.same_device_confirm"});
    QVERIFY(!rig.edit.pflOn());
    // The default stays dev_b this time, so the second yes holds and PFL goes on after the
    // refresh.
    rig.messages.answer(true);
    QVERIFY(rig.evaluated());
    QVERIFY(rig.edit.pflOn());
}

void TestAudioOutputCoordinator::programDeviceMissing_data() {
    QTest::addColumn<bool>("useDefault");
    QTest::addColumn<QStringList>("first");
    QTest::addColumn<QString>("savedAfter");
    QTest::addColumn<QStringList>("requested");
    // dev_gone is not listed but the default dev_a is, so the saved id becomes empty, the ON AIR
    // form of the system default, and that empty id is requested once.
    QTest::newRow("fallback allowed")
        << true << QStringList{"success PROGRAM audio.output.fallback_applied(ON AIR)"} << ""
        << QStringList{""};
    // Without permission to fall back the saved id is kept and nothing is requested, so the device
    // can be taken up again when it returns.
    QTest::newRow("no fallback") << false
                                 << QStringList{"warning SYSTEM startup.program_output_missing"}
                                 << "dev_gone" << QStringList();
}

void TestAudioOutputCoordinator::programDeviceMissing() {
    QFETCH(bool, useDefault);
    QFETCH(QStringList, first);
    QFETCH(QString, savedAfter);
    QFETCH(QStringList, requested);
    Rig rig("dev_gone", "", useDefault);
    QVERIFY(rig.evaluated());
    QCOMPARE(rig.messages.take(), first);
    QCOMPARE(tavrin::savedProgramOutputDeviceId(), savedAfter);
    QCOMPARE(rig.program.requested, requested);
    // The change signal belongs to the rewritten setting, so it comes only with the fallback.
    QCOMPARE(rig.savedChanged->count(), useDefault ? 1 : 0);
    // Told once: the following refreshes say nothing more.
    for (int i = 0; i < 3; ++i)
        QVERIFY(rig.check());
    QCOMPARE(rig.messages.take(), QStringList());
    QCOMPARE(rig.savedChanged->count(), useDefault ? 1 : 0);
    QCOMPARE(rig.program.requested, requested);
}

void TestAudioOutputCoordinator::programDeviceComesBack() {
    Rig rig("dev_c", "");
    QVERIFY(rig.evaluated());
    QCOMPARE(rig.messages.take(), QStringList{"warning SYSTEM startup.program_output_missing"});
    // Only the list changes here. The fake has reported dev_c as applied all along, so the request
    // that follows comes from the device being listed again.
    rig.lister.setOutput(listing({"dev_a", "Device A", "dev_c", "Device C"}, "dev_a"));
    QVERIFY(rig.check());
    QCOMPARE(rig.program.requested, QStringList{"dev_c"});
    QCOMPARE(rig.messages.take(), QStringList());
    QVERIFY(rig.check());
    QCOMPARE(rig.program.requested, QStringList{"dev_c"});  // once
    // Gone again: told again.
    rig.lister.setOutput(kBothDevices);
    QVERIFY(rig.check());
    QCOMPARE(rig.messages.take(), QStringList{"warning SYSTEM startup.program_output_missing"});
}

void TestAudioOutputCoordinator::bothMissingOnFirstRefresh() {
    // The empty list holds neither id, and the two gaps are told in one joint message instead of
    // two.
    Rig rig("dev_x", "dev_y", true, listing({}, ""));
    QVERIFY(rig.evaluated());
    // No default either, so no fallback.
    QCOMPARE(rig.messages.take(), QStringList{"warning SYSTEM startup.audio_outputs_missing"});
    QCOMPARE(rig.savedChanged->count(), 0);
    // Permission to fall back is not enough without a default, so the saved id must survive.
    QCOMPARE(tavrin::savedProgramOutputDeviceId(), QStringLiteral("dev_x"));
    QVERIFY(rig.check());
    QCOMPARE(rig.messages.take(), QStringList());
}

void TestAudioOutputCoordinator::failedRefresh_data() {
    QTest::addColumn<int>("stored");  // 0 nothing, 1 a PFL request, 2 a PFL error, 3 ON AIR error
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("nothing waits") << 0 << QStringList();
    QTest::newRow("a PFL request waits")
        << 1 << QStringList{"error SYSTEM audio.outputs.check_failed"};
    // A refresh that fails must not swallow an error that was waiting for it. This one arrives as
    // plain text without an id.
    QTest::newRow("a PFL error waits") << 2 << QStringList{"warning SYSTEM PFL broke"};
    // An ON AIR error is wrapped in a general message, with its own text as the detail in
    // brackets.
    QTest::newRow("an ON AIR error waits")
        << 3 << QStringList{"warning SYSTEM audio.output.unavailable [sink gone]"};
}

void TestAudioOutputCoordinator::failedRefresh() {
    QFETCH(int, stored);
    QFETCH(QStringList, expected);
    Rig rig("dev_a", "dev_b");
    QVERIFY(rig.evaluated());
    // Set after the good first refresh, so the failure meets a coordinator that already knows both
    // devices.
    rig.lister.setOutput("garbage", 1);
    switch (stored) {
        // Nobody asked for anything, so a failed check by itself stays silent.
        case 0:
            rig.coordinator->checkAudioOutputs();
            break;
        case 1:
            rig.edit.operatorSwitch(true);
            break;
        case 2:
            rig.edit.outputFails(QStringLiteral("PFL broke"));
            break;
        case 3:
            rig.program.fail(QStringLiteral("sink gone"));
            break;
    }
    QVERIFY(rig.evaluated());
    // The signal's first argument tells whether the refresh succeeded. Checking it makes sure the
    // messages below come from a failed one.
    QCOMPARE(rig.refreshed->last().at(0).toBool(), false);
    QCOMPARE(rig.messages.take(), expected);
    QVERIFY(!rig.edit.pflOn());
}

void TestAudioOutputCoordinator::pflDeviceMissingOnRequest() {
    Rig rig("dev_a", "dev_gone");
    QVERIFY(rig.evaluated());
    // At startup a missing PFL device is only a warning, and it is told once: the check after it
    // adds nothing.
    QCOMPARE(rig.messages.take(), QStringList{"warning SYSTEM startup.pfl_output_missing"});
    QVERIFY(rig.check());
    QCOMPARE(rig.messages.take(), QStringList());
    // An explicit request is always answered, as an error.
    rig.edit.operatorSwitch(true);
    QVERIFY(rig.evaluated());
    QCOMPARE(rig.messages.take(), QStringList{"error SYSTEM startup.pfl_output_missing"});
    QVERIFY(!rig.edit.pflOn());
}

void TestAudioOutputCoordinator::programOutputFailure() {
    Rig rig("dev_a", "");
    QVERIFY(rig.evaluated());
    // The state changes without an error signal, so the next check has to notice the failure by
    // asking the output.
    rig.program.ready = false;
    rig.program.statusKey = QStringLiteral("settings.output.failed");
    QVERIFY(rig.check());
    QCOMPARE(rig.messages.take(), QStringList{"warning SYSTEM audio.output.unavailable"});
    QVERIFY(rig.check());
    QCOMPARE(rig.messages.take(), QStringList());  // once per failed device
    // A new error text is always shown.
    rig.program.fail(QStringLiteral("stream died"));
    QVERIFY(rig.evaluated());
    QCOMPARE(rig.messages.take(),
             QStringList{"warning SYSTEM audio.output.unavailable [stream died]"});
    // Recovered and failed again: told again.
    rig.program.ready = true;
    rig.program.statusKey = QStringLiteral("settings.output.applied");
    // This check sees the output working again and says nothing, but it lets the next failure be
    // told anew. Without it the second failure would count as the one already reported.
    QVERIFY(rig.check());
    rig.program.ready = false;
    rig.program.statusKey = QStringLiteral("settings.output.failed");
    QVERIFY(rig.check());
    QCOMPARE(rig.messages.take(), QStringList{"warning SYSTEM audio.output.unavailable"});

    // The device of the error is gone and fallback is allowed: the default takes over instead.
    tavrin::saveUseDefaultAudioOutputWhenMissing(true);
    // dev_old is not in the list, so the failed device counts as gone. The saved id is still the
    // listed dev_a, which shows that the applied device matters here and not just the saved one.
    rig.program.applied = QStringLiteral("dev_old");
    rig.program.fail(QStringLiteral("device lost"));
    QVERIFY(rig.evaluated());
    QCOMPARE(rig.messages.take(),
             QStringList{"success PROGRAM audio.output.fallback_applied(ON AIR)"});
    QCOMPARE(rig.savedChanged->count(), 1);
}

void TestAudioOutputCoordinator::pflOutputErrorIsPassedOn() {
    Rig rig("dev_a", "dev_b");
    QVERIFY(rig.evaluated());
    // The text is shown only after a refresh, which is why a wait follows.
    rig.edit.outputFails(QStringLiteral("PFL output is unavailable."));
    QVERIFY(rig.evaluated());
    QCOMPARE(rig.messages.take(), QStringList{"warning SYSTEM PFL output is unavailable."});
    // The error is used up once shown, so a later check does not repeat it.
    QVERIFY(rig.check());
    QCOMPARE(rig.messages.take(), QStringList());
}

void TestAudioOutputCoordinator::selectionChanges() {
    Rig rig("dev_a", "dev_b");
    QVERIFY(rig.evaluated());
    const int runs = rig.lister.runs();
    rig.coordinator->programOutputSelectionChanged(QStringLiteral("dev_b"));
    rig.coordinator->programOutputSelectionChanged(QString());
    // An id that is not listed has no display name, so the message falls back to the id itself.
    rig.coordinator->programOutputSelectionChanged(QStringLiteral("dev_unknown"));
    QCOMPARE(rig.lister.runs(), runs);  // the ON AIR choice needs no check
    QCOMPARE(rig.program.requested, (QStringList{"dev_b", "", "dev_unknown"}));
    QCOMPARE(rig.messages.take(),
             (QStringList{"success PROGRAM audio.output.selection_changed(Program,Device B)",
                          "success PROGRAM audio.output.selection_changed(Program,System Default)",
                          "success PROGRAM audio.output.selection_changed(Program,dev_unknown)"}));

    // The test saves the PFL choice before it tells the coordinator, so the refresh that follows
    // meets settings that agree with the call.
    tavrin::saveEditPflOutputDeviceId(QString());
    rig.coordinator->pflOutputSelectionChanged(QString());
    // Unlike the ON AIR choice, each PFL change starts a refresh and needs its own wait.
    QVERIFY(rig.evaluated());
    tavrin::saveEditPflOutputDeviceId(QStringLiteral("@system-default"));
    rig.coordinator->pflOutputSelectionChanged(QStringLiteral("@system-default"));
    QVERIFY(rig.evaluated());
    QCOMPARE(rig.edit.deviceIds, (QStringList{"", "@system-default"}));
    QCOMPARE(rig.messages.take(),
             (QStringList{"success EDIT audio.output.selection_changed(PFL,No Device)",
                          "success EDIT audio.output.selection_changed(PFL,System Default)"}));

    rig.coordinator->applySavedSettings();
    QVERIFY(rig.evaluated());
    // The three ON AIR calls above did not write to the settings file, so the dev_a saved at the
    // start is what comes back.
    QCOMPARE(rig.program.requested.last(), QStringLiteral("dev_a"));
    QCOMPARE(rig.edit.deviceIds.last(), QStringLiteral("@system-default"));
}

void TestAudioOutputCoordinator::systemDefaultWordOnAir() {
    // A saved ON AIR "@system-default" is the system default: never missing, and PFL on the
    // default still meets the question.
    Rig rig("@system-default", "@system-default");
    QVERIFY(rig.evaluated());
    QCOMPARE(rig.messages.take(), QStringList());
    rig.edit.operatorSwitch(true);
    QVERIFY(rig.evaluated());
    QCOMPARE(rig.messages.take(), QStringList{"question EDIT edit.pfl.same_device_confirm"});
    rig.coordinator->applySavedSettings();
    // The word is turned into the empty id before it reaches the program output. The plain choice
    // functions would take it for a device id on the ON AIR side, so the coordinator has to
    // translate it first.
    QCOMPARE(rig.program.requested.last(), QString());
}

void TestAudioOutputCoordinator::nothingAfterShutdown() {
    Rig rig("dev_b", "dev_b");
    QVERIFY(rig.evaluated());
    // Keeps the lister from finishing, so that shutdown begins while a PFL request still waits for
    // its check.
    rig.lister.hold();
    rig.edit.operatorSwitch(true);
    // Waits until work is under way. Otherwise shutdown could start with nothing pending and the
    // test would prove less.
    QTRY_VERIFY(!rig.coordinator->shutdownComplete());
    rig.coordinator->requestShutdown();
    // Released only after the shutdown request, so whatever the run still delivers comes too late
    // to switch PFL on.
    rig.lister.release();
    QTRY_VERIFY(rig.coordinator->shutdownComplete());
    const int ons = rig.edit.pflSwitches.count(true);
    rig.edit.operatorSwitch(true);
    rig.coordinator->checkAudioOutputs();
    rig.coordinator->pflOutputSelectionChanged(QStringLiteral("dev_a"));
    // No question is open, but the signal still goes out, and after shutdown it must have no
    // effect.
    rig.messages.answer(true);
    QVERIFY(rig.coordinator->shutdownComplete());
    // The empty list covers all four late triggers as well as the request that was pending when
    // shutdown began.
    QCOMPARE(rig.messages.take(), QStringList());
    QCOMPARE(rig.edit.pflSwitches.count(true), ons);  // PFL may only be held off
    QVERIFY(rig.edit.deviceIds.isEmpty());
    QVERIFY(!rig.edit.pflOn());
}

TAVRIN_TEST(TestAudioOutputCoordinator)
#include "tst_audio_output_coordinator.moc"
