#include "../midi/loopback_sequencer.h"
#include "common/tavrin_test.h"
#include "operations/controller_operations.h"
#include "roland_lan_peer.h"
#include "scripted_roland_switcher.h"
#include "switcher_fixture.h"
#include "switchers/switcher_control.h"
#include "switchers/switcher_worker.h"

#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QThread>

#include <memory>

using tavrin::SwitcherController;
using tavrin::SwitcherControlSettings;
using Action = ControllerOperations::Action;

namespace {

// Filled by capture() and emptied in init(), so a count taken in a test covers that test's
// messages alone.
QStringList capturedMessages;
QtMessageHandler previousHandler = nullptr;

// Records the message and passes it on, so the usual test output still appears.
void capture(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    capturedMessages << message;
    previousHandler(type, context, message);
}

// The pattern may match anywhere in an entry, so callers anchor it with ^ and end the call name
// with a space.
QStringList callsMatching(const QString& pattern) {
    return switchertest::calls().filter(QRegularExpression(pattern));
}

// Counts from the last clearCalls(), not from the moment of the call: waiting for a second
// identical request needs count 2, or the first one satisfies it at once. The wait runs the event
// loop, so queued signals are delivered meanwhile. It gives false after 30 seconds.
bool waitForCall(const QString& pattern, int count = 1) {
    return QTest::qWaitFor([&] { return callsMatching(pattern).size() >= count; }, 30000);
}

// The calls without their device handles.
QStringList withoutHandles(QStringList calls) {
    // The handle is the first number after the call name: "set_program 12 4" becomes "set_program
    // 4". The list was passed by value, so editing it in place leaves the caller's list alone.
    return calls.replaceInStrings(QRegularExpression("^(\\w+) \\d+"), "\\1");
}

// Waits without running the GUI thread's events until the add-on has polled three times more:
// the second of those polls saw the switches set before, and what it reported is queued for the
// GUI thread once the third begins.
bool waitForPollsWithoutEvents() {
    const int before = callsMatching("^poll ").size();
    // 3000 rounds of 10 ms give the same 30 second limit as the other waits. Sleeping instead of
    // qWaitFor is the point: qWaitFor would deliver the queued report that the caller wants still
    // pending.
    for (int i = 0; i < 3000; ++i) {
        if (callsMatching("^poll ").size() >= before + 3)
            return true;
        QThread::msleep(10);
    }
    return false;
}

// Leaves the take and FTB flags at their defaults, so a test switches on just the links it needs.
SwitcherControlSettings atem(int input) {
    SwitcherControlSettings settings;
    settings.atemEnabled = true;
    settings.atemSourceNumber = input;
    return settings;
}

}  // namespace

// Each test gets a new controller, but the playout, the operations and the MIDI sequencer live as
// long as the test object. The controller is declared after the playout and operations it points
// to, so it is also destroyed before them.
class TestSwitcherController : public QObject {
    Q_OBJECT

private:
    StandInPlayout playout;
    ControllerOperations operations;
    QObject owner;
    // Counts the runs of the bound TakeSelectedOnAir operation, which in these tests can only come
    // from the switcher side, because operator takes are emitted on the playout directly.
    int takes = 0;
    // When set, a take also announces the end of FTB in the same call, as a second signal that
    // could be echoed to the switcher.
    bool takeEmitsFtbReset = false;
    std::unique_ptr<SwitcherController> controller;
    LoopbackSequencer* sequencer = nullptr;  // owned by the process's MIDI client

    // Gives false if the device is not ready within 30 seconds. Call it after applySettings, as a
    // new controller starts out disabled.
    bool waitReady() {
        return QTest::qWaitFor([this] { return controller->switcherReady(); }, 30000);
    }

private Q_SLOTS:
    void initTestCase() {
        // The Roland USB-MIDI devices talk to scripted units on the loopback sequencer.
        auto loopback = std::make_unique<LoopbackSequencer>();
        // The raw pointer has to be taken before the move below, which leaves the unique_ptr
        // empty.
        sequencer = loopback.get();
        QVERIFY(tavrin::midi::installSequencerBackend(std::move(loopback)));
        QString failure;
        QVERIFY2(switchertest::installAtemAddon(&failure), qPrintable(failure));
        switchertest::useSettingsFile("controller.ini");
        // The playout's take: synchronous, and it announces the new item ON AIR at once.
        operations.bind(Action::TakeSelectedOnAir, &owner, [this] {
            ++takes;
            Q_EMIT playout.onAirChanged(true);
            if (takeEmitsFtbReset)
                Q_EMIT playout.ftbChanged(false);
        });
        // Installing returns the handler that was active, which capture() needs for passing
        // messages on and cleanupTestCase for restoring it.
        previousHandler = qInstallMessageHandler(capture);
    }

    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }

    void init() {
        // The device starts on input 1, so a test linked to another input sees a real change when
        // it moves the program bus. This comes before the controller exists, so no device can read
        // the previous test's value.
        switchertest::setControls({"program=1"});
        switchertest::clearCalls();
        capturedMessages.clear();
        takes = 0;
        takeEmitsFtbReset = false;
        controller = std::make_unique<SwitcherController>(&playout);
        controller->setOperations(&operations);
    }

    // Destroys the controller after each test, so an old one does not stay connected to the shared
    // playout and react to the next test's signals.
    void cleanup() { controller.reset(); }

    // Emits ON AIR four times: once without the flag, twice with input 4 and once with input 6.
    // Three sends are expected, and the last wait proves that the earlier events have been handled
    // before the list is compared.
    void onAirSendsTheInputOnlyWithTheFlag() {
        QCOMPARE(controller->switcherConnectionDetail(), QStringLiteral("Disabled"));
        QSignalSpy states(controller.get(), &SwitcherController::connectionStateChanged);
        SwitcherControlSettings settings = atem(4);
        controller->applySettings(settings);
        QVERIFY(waitReady());
        QCOMPARE(controller->switcherConnectionDetail(), QStringLiteral("Ready: Test ATEM Mini"));
        QCOMPARE(states.count(), 2);  // "Connecting", then ready

        Q_EMIT playout.onAirChanged(true);
        // The flag alone changes: no new device.
        settings.atemTakeProgramWhenOnAir = true;
        controller->applySettings(settings);
        // The count is checked without running the event loop, so it shows that applying the flag
        // did not announce "Connecting" again.
        QCOMPARE(states.count(), 2);
        Q_EMIT playout.onAirChanged(true);
        QVERIFY(waitForCall("^set_program \\d+ 4$"));
        // The switcher already shows input 4; the next take sends it again all the same.
        switchertest::setControls({"program=4"});
        Q_EMIT playout.onAirChanged(true);
        QVERIFY(waitForCall("^set_program \\d+ 4$", 2));
        // OFF AIR never changes the switcher; the later take is the event that shows it.
        Q_EMIT playout.onAirChanged(false);
        settings.atemSourceNumber = 6;
        controller->applySettings(settings);
        Q_EMIT playout.onAirChanged(true);
        QVERIFY(waitForCall("^set_program \\d+ 6$"));
        // The exact list covers the silent cases too: had the ON AIR without the flag or the OFF
        // AIR been sent, there would be a third "set_program 4".
        QCOMPARE(withoutHandles(callsMatching("^set_program ")),
                 QStringList({"set_program 4", "set_program 4", "set_program 6"}));
        // One create call for the whole test: neither the flag nor the new source number replaced
        // the device.
        QCOMPARE(callsMatching("^create ").size(), 1);
        QCOMPARE(states.count(), 2);
    }

    // Enables the link in both directions. The take started by the switcher emits ON AIR and an
    // FTB reset inside the operation, and both would go back to the device if the controller did
    // not recognise them as the result of its own request.
    void linkedInputTakesOnAirOnce() {
        SwitcherControlSettings settings = atem(3);
        settings.atemTakeOnAirWhenProgramSelected = true;
        settings.atemTakeProgramWhenOnAir = true;
        settings.atemFtbFollowsProgram = true;
        takeEmitsFtbReset = true;
        controller->applySettings(settings);
        QVERIFY(waitReady());
        QCOMPARE(takes, 0);  // input 1 at connecting is no request

        switchertest::setControls({"program=3"});
        QVERIFY(QTest::qWaitFor([this] { return takes == 1; }, 30000));
        const QStringList requests = capturedMessages.filter("OP request");
        // The take must go through ControllerOperations exactly once and name the switcher as its
        // source.
        QCOMPARE(requests.size(), 1);
        QVERIFY2(requests.at(0).contains(" action=TakeSelectedOnAir ")
                     && requests.at(0).contains(" source=Switcher "),
                 qPrintable(requests.at(0)));

        // Another input does nothing.
        switchertest::setControls({"program=2"});
        // Waits until a poll has returned 2, so that going back to 3 later is a change and not the
        // same input seen again.
        QVERIFY(waitForCall("^poll \\d+ 2$"));
        // A take of the operator's own is sent; it is the first request the switcher sees, so
        // the switcher's own take was not echoed.
        Q_EMIT playout.onAirChanged(true);
        QVERIFY(waitForCall("^set_program "));
        QCOMPARE(callsMatching("^(set_program|fade) ").size(), 1);
        QCOMPARE(takes, 1);

        // Back to the linked input: one more take.
        switchertest::setControls({"program=3"});
        // Returning to the linked input after another one counts as a new request, so the total
        // rises from 1 to 2.
        QVERIFY(QTest::qWaitFor([this] { return takes == 2; }, 30000));
    }

    // Lets an input report wait in the GUI thread's queue while its device is replaced. A
    // controller that acted on it would take the item ON AIR on behalf of a connection that no
    // longer exists.
    void reportOfAnEarlierDeviceIsIgnored() {
        SwitcherControlSettings settings = atem(3);
        settings.atemTakeOnAirWhenProgramSelected = true;
        controller->applySettings(settings);
        QVERIFY(waitReady());
        switchertest::setControls({"program=3"});
        // Must not run the event loop: a delivered report would start the take before the device
        // is replaced, and the case under test would never occur.
        QVERIFY(waitForPollsWithoutEvents());
        // The report is queued; the device it came from is replaced before it is delivered.
        QSignalSpy states(controller.get(), &SwitcherController::connectionStateChanged);
        controller->retryConnection();
        // This wait runs the event loop and so delivers the old report. The two changes are
        // "Connecting" and ready.
        QTRY_COMPARE_WITH_TIMEOUT(states.count(), 2, 30000);
        QVERIFY(controller->switcherReady());
        // The new device also starts on input 3, the linked one. That first reading is only its
        // baseline, so it causes no take either.
        QCOMPARE(takes, 0);
    }

    // OFF AIR and the FTB reset can arrive in either order, and both orders must have the same
    // effect on the switcher.
    void offAirDuringFtbLeavesTheSwitcher_data() {
        QTest::addColumn<bool>("ftbFirst");
        QTest::newRow("OFF AIR, then FTB reset") << false;
        QTest::newRow("FTB reset, then OFF AIR") << true;
    }

    // When the playout goes OFF AIR while in FTB, the reset that comes with it must not fade the
    // switcher back up. The two signals are emitted with no event loop turn between them, which
    // marks them as one event.
    void offAirDuringFtbLeavesTheSwitcher() {
        QFETCH(bool, ftbFirst);
        SwitcherControlSettings settings = atem(5);
        settings.atemTakeProgramWhenOnAir = true;
        settings.atemFtbFollowsProgram = true;
        controller->applySettings(settings);
        QVERIFY(waitReady());
        Q_EMIT playout.ftbChanged(true);
        QVERIFY(waitForCall("^fade \\d+ on$"));
        // In this row the reset comes before the OFF AIR that explains it, so a controller that
        // sent the fade at once would fail the count below.
        if (ftbFirst)
            Q_EMIT playout.ftbChanged(false);
        Q_EMIT playout.onAirChanged(false);
        if (!ftbFirst)
            Q_EMIT playout.ftbChanged(false);
        Q_EMIT playout.onAirChanged(true);
        // The ON AIR after the pair is a marker: once its set_program has been recorded, a fade
        // requested before it would be in the list as well.
        QVERIFY(waitForCall("^set_program "));
        // Two calls are expected: the first "fade on" and this set_program.
        QCOMPARE(callsMatching("^(set_program|fade) ").size(), 2);
        QVERIFY(callsMatching("^fade \\d+ off$").isEmpty());

        // An FTB reset of its own, in a later turn of the event loop, still follows.
        QCoreApplication::processEvents();
        Q_EMIT playout.ftbChanged(true);
        Q_EMIT playout.ftbChanged(false);
        QVERIFY(waitForCall("^fade \\d+ off$"));
        // The first "fade on", then the "on" and "off" of the separate FTB cycle make three.
        QCOMPARE(callsMatching("^fade ").size(), 3);
    }

    // A failing device reports the same failure several times, and listeners should still see one
    // state change with the device's own message.
    void repeatedStateIsOneChange() {
        controller->applySettings(atem(2));
        QVERIFY(waitReady());
        SwitcherControlSettings settings = atem(2);
        settings.atemTakeProgramWhenOnAir = true;
        controller->applySettings(settings);
        // Created once the connection is up, so "Connecting" and ready are not counted and the
        // failure is the only change left.
        QSignalSpy states(controller.get(), &SwitcherController::connectionStateChanged);
        // Makes the input request fail in the add-on, while connecting and polling have already
        // worked.
        switchertest::setControls({"set_program=2"});
        Q_EMIT playout.onAirChanged(true);
        // The device reports the failure three times: closed, its error, the worker's error.
        QTRY_VERIFY_WITH_TIMEOUT(capturedMessages.filter("Switcher control:").size() == 2, 30000);
        QCOMPARE(states.count(), 1);
        // Argument 1 of the signal is the detail text.
        QCOMPARE(states.at(0).at(1).toString(), QStringLiteral("Program bus locked"));
        QCOMPARE(capturedMessages.filter("Switcher control:").at(0),
                 QStringLiteral("Switcher control: \"Program bus locked\""));
        QVERIFY(!controller->switcherReady());
    }

    // Follows the MIDI link in both directions while a check records it. The recorded events serve
    // as sync points, since they show when the controller has processed what the unit sent.
    void rolandMidiTakeAndProgramChange() {
        ScriptedRolandSwitcher unit(*sequencer, ScriptedRolandSwitcher::Kind::V8Hd, "V-8HD");
        unit.plug();
        SwitcherControlSettings settings;
        settings.rolandEnabled = true;
        settings.rolandV8HdSourceNumber = 3;
        settings.rolandV8HdTakeProgramWhenOnAir = true;
        settings.rolandV8HdTakeOnAirWhenProgramSelected = true;
        controller->applySettings(settings);
        // Started before the device is ready, so the baseline reading falls inside the recording.
        QVERIFY(controller->startCheck());
        QVERIFY(waitReady());
        QCOMPARE(controller->switcherConnectionDetail(), QStringLiteral("Ready"));
        // Compares kind and detail as one whole string and reads the report anew on each call, so
        // it can be polled from qWaitFor.
        auto recorded = [this](const QString& text) {
            for (const QJsonValue& event :
                 controller->checkSession().report().value("events").toArray()) {
                const QJsonObject object = event.toObject();
                if (object.value("kind").toString() + " " + object.value("detail").toString()
                    == text)
                    return true;
            }
            return false;
        };
        // The unit starts on input 1. Without this wait, the take below could come before the
        // baseline has been read.
        QVERIFY(QTest::qWaitFor(
            [&] { return recorded("BASELINE Initial input state 1; no ON AIR request."); }, 30000));

        // A take puts the linked input on program.
        const QByteArray programSet = QByteArray::fromHex("f041100000006812001200026cf7");
        Q_EMIT playout.onAirChanged(true);
        QVERIFY(QTest::qWaitFor([&] { return unit.received().contains(programSet); }, 30000));
        // Waits for two further requests because one may already have been under way when the
        // count was read; the second surely began afterwards.
        const int requests = unit.requestCount();
        QVERIFY(QTest::qWaitFor([&] { return unit.requestCount() >= requests + 2; }, 30000));

        // The operator cuts on the switcher: another input does nothing, the linked one takes
        // the selected item ON AIR once, and that take is not sent back.
        unit.sendProgramChange(1);
        // Program change numbers count from 0: number 1 is reported as input 2.
        QVERIFY(
            QTest::qWaitFor([&] { return recorded("INPUT Device input changed to 2"); }, 30000));
        QCOMPARE(takes, 0);
        // Number 2 is therefore input 3, the linked one.
        unit.sendProgramChange(2);
        QVERIFY(QTest::qWaitFor([&] { return takes == 1; }, 30000));
        QVERIFY(recorded("ON_AIR ON AIR operation accepted."));
        // Gives an echo time to reach the unit before the counts below are compared.
        const int after = unit.requestCount();
        QVERIFY(QTest::qWaitFor([&] { return unit.requestCount() >= after + 2; }, 30000));
        QCOMPARE(takes, 1);
        // Still just the message from the first take: the take that the unit itself caused was not
        // sent back.
        QCOMPARE(unit.received().count(programSet), 1);
        // The unit is a local object and would be destroyed before cleanup() runs, so the
        // controller that talks to it has to go first.
        controller.reset();
    }

    // No unit is plugged in, so each connection attempt ends with the same error. The record must
    // show each state once per change, not once per attempt.
    void sameStateIsRecordedOnce() {
        SwitcherControlSettings settings;
        settings.rolandEnabled = true;
        controller->applySettings(settings);
        QVERIFY(QTest::qWaitFor(
            [this] {
                return controller->switcherConnectionDetail().contains("MIDI output was not found");
            },
            30000));
        QVERIFY(controller->startCheck());
        QVERIFY(QTest::qWaitFor(
            [this] {
                return controller->switcherConnectionDetail().contains("MIDI output was not found");
            },
            30000));
        QSignalSpy states(controller.get(), &SwitcherController::connectionStateChanged);
        // Both rebuilds say "Connecting"; the first one's device answers for an ended build.
        controller->retryConnection();
        controller->retryConnection();
        // The event loop has not run since the spy was created, so "Connecting" was announced
        // within the first call, and the second call found that state already set.
        QCOMPARE(states.count(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(states.count(), 2, 30000);
        QStringList connection;
        for (const QJsonValue& event :
             controller->checkSession().report().value("events").toArray())
            if (event.toObject().value("kind") == QLatin1String("CONNECTION"))
                connection << event.toObject().value("detail").toString();
        const QString failed = "Not ready: Roland V-8HD MIDI output was not found.";
        // The first pair comes from startCheck and the second from the two retries together. A
        // repeated "Connecting" or a late answer from the replaced device would add an entry.
        QCOMPARE(connection,
                 QStringList({"Not ready: Connecting", failed, "Not ready: Connecting", failed}));
    }

    // The profile has no host, so connecting ends with an address error and needs no peer. Two
    // state changes per attempt make the number of attempts countable.
    void passwordChangeReconnectsFlagChangeDoesNot() {
        SwitcherControlSettings settings;
        settings.rolandEnabled = true;
        settings.rolandModel = tavrin::RolandSwitcherModel::Vr120Hd;
        tavrin::RolandModelSettings vr120;
        vr120.password = "abcd";
        settings.rolandProfiles.insert("vr120hd", vr120);
        QSignalSpy states(controller.get(), &SwitcherController::connectionStateChanged);
        controller->applySettings(settings);
        QTRY_COMPARE_WITH_TIMEOUT(states.count(), 2, 30000);
        QCOMPARE(states.at(1).at(1).toString(), QStringLiteral("Enter a valid IPv4 address."));

        settings.rolandProfiles["vr120hd"].takeProgramWhenOnAir = true;
        controller->applySettings(settings);
        // Checked at once: a reconnect would already have announced "Connecting" by now.
        QCOMPARE(states.count(), 2);
        settings.rolandProfiles["vr120hd"].password = "abce";
        controller->applySettings(settings);
        // Two changes from the first attempt and two from the password change make four.
        QTRY_COMPARE_WITH_TIMEOUT(states.count(), 4, 30000);
        QCOMPARE(states.at(2).at(1).toString(), QStringLiteral("Connecting"));
        // The settings handed back include the flag change that caused no reconnect.
        QCOMPARE(controller->settings(), settings);
    }

    // Runs the LAN link with a password through a take in each direction and an error reply that
    // repeats the password. The password must reach the peer but not the state text, the log or
    // the saved report.
    void lanSwitcherBothWays() {
        const QString password = QStringLiteral("Kx9$");
        switchertest::RolandLanPeer peer;
        peer.expectPassword = true;
        peer.greeting = {"Password:"};
        peer.tally = switchertest::RolandLanPeer::tallyDigits(52);
        SwitcherControlSettings settings;
        settings.rolandEnabled = true;
        settings.rolandModel = tavrin::RolandSwitcherModel::V160Hd;
        tavrin::RolandModelSettings v160;
        v160.host = QStringLiteral("127.0.0.1");
        v160.port = peer.port();
        v160.password = password;
        v160.sourceNumber = 4;
        v160.takeProgramWhenOnAir = true;
        v160.takeOnAirWhenProgramSelected = true;
        settings.rolandProfiles.insert(QStringLiteral("v160hd"), v160);
        controller->applySettings(settings);
        QVERIFY(controller->startCheck());
        QVERIFY(waitReady());
        QCOMPARE(controller->switcherConnectionDetail(), QStringLiteral("V-160HD / LAN"));

        // The switcher puts the linked input on program: one take, not sent back.
        peer.tally = switchertest::RolandLanPeer::tallyDigits(52, {3});
        QVERIFY(QTest::qWaitFor([this] { return takes == 1; }, 30000));
        // The number passed is the present count plus two, so a full request has begun after the
        // take and an echo would have had time to arrive.
        QVERIFY(peer.waitForCommands("RQH:", peer.countOf("RQH:") + 2));
        QCOMPARE(takes, 1);
        QCOMPARE(peer.countOf("DTH:"), 0);
        const QStringList requests = capturedMessages.filter("OP request");
        QCOMPARE(requests.size(), 1);
        QVERIFY2(requests.at(0).contains(" source=Switcher "), qPrintable(requests.at(0)));

        // The operator's take reaches the switcher.
        Q_EMIT playout.onAirChanged(true);
        QVERIFY(peer.waitForCommands("DTH:", 1));
        // Inputs count from 0 on the wire: source number 4 is sent as 03, just as index 3 in the
        // tally above stands for the linked input.
        QCOMPARE(peer.startingWith("DTH:"), QList<QByteArray>{"DTH:002100,03;"});

        // A switcher that echoes the password in an error: the warning in the log leaves it out.
        peer.send("ERR:" + password.toLatin1() + ";");
        QVERIFY(QTest::qWaitFor([this] { return !controller->switcherReady(); }, 30000));
        // The text after the colon is cut to 16 characters, and the cut falls inside the
        // placeholder. The password is therefore replaced before the text is shortened; the other
        // order could leave part of it behind.
        QCOMPARE(controller->switcherConnectionDetail(),
                 QStringLiteral("V-160HD: Device rejected command: ERR:[password om"));
        // Nothing here asks for a retry: the controller reconnects by itself after the rejected
        // command.
        QVERIFY(waitReady());
        controller->stopCheck();

        // The report is written out and read back, so the search covers the bytes as they would be
        // stored, including JSON escaping.
        const QString reportPath = tavrin::test::scratchDirectory() + "/lan-report.json";
        QFile report(reportPath);
        QVERIFY(report.open(QIODevice::WriteOnly));
        report.write(QJsonDocument(controller->checkSession().report()).toJson());
        report.close();
        QVERIFY(report.open(QIODevice::ReadOnly));
        const QByteArray saved = report.readAll();
        QVERIFY(saved.contains("Password sent (omitted)."));
        QVERIFY(saved.contains("DTH:002100,03;"));
        QCOMPARE(saved.count(password.toUtf8()), 0);
        // filter() with a plain string looks for a substring, so special characters in the
        // password have no pattern meaning.
        QCOMPARE(capturedMessages.filter(password).size(), 0);
        QCOMPARE(capturedMessages.filter("Switcher control:").size(), 1);
        // The number of logins is left open because the check and the error each lead to a new
        // connection. The expected list repeats the password once per received line, so each line
        // must be equal to it.
        QCOMPARE(peer.passwordLines,
                 QList<QByteArray>(peer.passwordLines.size(), password.toLatin1()));
    }

    // Covers when a check may start and what it holds, from the refused cases to the entry that
    // shutdown writes.
    void checkRecordFollowsTheLink() {
        QVERIFY(!controller->startCheck());  // disabled
        controller->applySettings(atem(1));
        QVERIFY(!controller->startCheck());  // ATEM is never checked
        // A refused start must not leave an empty report behind.
        QVERIFY(!controller->checkSession().hasReport());

        SwitcherControlSettings settings;
        settings.rolandEnabled = true;
        settings.rolandV8HdTakeProgramWhenOnAir = true;
        controller->applySettings(settings);
        QVERIFY(QTest::qWaitFor(
            [this] {
                return controller->switcherConnectionDetail().contains("MIDI output was not found");
            },
            30000));
        QVERIFY(controller->startCheck());
        QVERIFY(QTest::qWaitFor(
            [this] {
                return controller->switcherConnectionDetail().contains("MIDI output was not found");
            },
            30000));
        // With no connection the request cannot be sent, but it is recorded as an action followed
        // by a skip. Input 1 in the entry below is the default source number.
        Q_EMIT playout.onAirChanged(true);
        QVERIFY(QTest::qWaitFor(
            [this] {
                return controller->checkSession()
                           .report()
                           .value("events")
                           .toArray()
                           .last()
                           .toObject()
                           .value("kind")
                           .toString()
                       == QLatin1String("SKIPPED");
            },
            30000));
        // The second call must change nothing: the list below has a single shutdown entry.
        controller->requestShutdown();
        controller->requestShutdown();
        QStringList events;
        for (const QJsonValue& event :
             controller->checkSession().report().value("events").toArray())
            events << event.toObject().value("kind").toString() + " "
                          + event.toObject().value("detail").toString();
        // The connection failure from before startCheck is missing here, because recording starts
        // with the SESSION entry.
        QCOMPARE(events,
                 QStringList({"SESSION Recording started. Operator observations are independent "
                              "of protocol responses.",
                              "CONNECTION Not ready: Connecting",
                              "CONNECTION Not ready: Roland V-8HD MIDI output was not found.",
                              "ACTION ON AIR -> input 1 requested; device acknowledgement is "
                              "recorded separately.",
                              "SKIPPED Input request skipped: connection not ready.",
                              "SESSION Application shutdown."}));
        QVERIFY(!controller->startCheck());
    }

    // A report describes one configuration, so a change to the record in use ends it, while a
    // change to another model's fields does not.
    void settingsChangeEndsTheCheck() {
        SwitcherControlSettings settings;
        settings.rolandEnabled = true;
        controller->applySettings(settings);
        QVERIFY(controller->startCheck());
        // The VR-50HD group does not touch the V-8HD record: the check goes on.
        settings.rolandVr50HdPort = 9000;
        controller->applySettings(settings);
        QVERIFY(controller->checkSession().isRecording());
        // The V-8HD is the default model, so this field belongs to the record being checked.
        settings.rolandV8HdSourceNumber = 2;
        controller->applySettings(settings);
        QVERIFY(!controller->checkSession().isRecording());
        QCOMPARE(controller->checkSession().report().value("stopReason").toString(),
                 QStringLiteral(
                     "Switcher settings changed. Start a new report for the new configuration."));
    }

    // Shutdown finishes later than the request: the device is destroyed first, and completion is
    // reported after that.
    void shutdownEndsTheWorkerAfterTheClose() {
        controller->applySettings(atem(1));
        QVERIFY(waitReady());
        controller->requestShutdown();
        QTRY_VERIFY_WITH_TIMEOUT(controller->isShutdownComplete(), 30000);
        QVERIFY(!callsMatching("^destroy ").isEmpty());
        // Nothing is taken after shutdown.
        controller->applySettings(atem(2));
        controller->retryConnection();
        // The settings still hold source 1, so the call after shutdown was dropped whole instead
        // of being stored for later.
        QCOMPARE(controller->settings().atemSourceNumber, 1);
        // The retry created no second device either.
        QCOMPARE(callsMatching("^create ").size(), 1);

        // A controller that never had a device has nothing to wait for and is complete without a
        // shutdown request.
        SwitcherController idle(nullptr);
        QVERIFY(idle.isShutdownComplete());
    }
};

TAVRIN_TEST(TestSwitcherController)
#include "tst_switcher_controller.moc"
