/*
 * Runs the Roland switcher device end to end against a scripted unit on the loopback sequencer. A
 * call on the device turns into MIDI bytes, which the unit records and answers, and the answers
 * come back as signals collected by spies. A VR-4HD is ready with its first status answer, whereas
 * a V-8HD is ready when open returns and takes its first answer as a baseline. Time-outs,
 * reconnects and fades run on real timers, so the tests wait for conditions. The loopback is
 * shared by all tests, and each one plugs in its own unit before it needs answers.
 */
#include "../midi/loopback_sequencer.h"
#include "common/tavrin_test.h"
#include "platform/midi/midi_input.h"
#include "platform/midi/sequencer_backend.h"
#include "scripted_roland_switcher.h"
#include "switchers/roland_v8hd_midi_switcher.h"

#include <QElapsedTimer>
#include <QSignalSpy>

#include <chrono>
#include <optional>

using tavrin::RolandSwitcherModel;
using tavrin::RolandV8HdMidiSwitcher;
using Kind = ScriptedRolandSwitcher::Kind;

namespace {

QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

// The status request a VR-4HD gets. The byte before F7 is the Roland checksum, which brings the
// sum of the address and size bytes to a multiple of 128: 07 + 01 is 8, and 128 - 8 is 0x78.
const QByteArray vr4hdRequest = hex("f04110000000291100070000000178f7");
// The tally request a V-8HD gets. Its checksum follows the same rule: 0C + 08 is 20, and 128 - 20
// is 108, or 0x6c.
const QByteArray v8hdTallyRequest = hex("f0411000000068110c00000000086cf7");

int countOf(const QList<QByteArray>& messages, const QByteArray& message) {
    return int(std::count(messages.begin(), messages.end(), message));
}

// The fade levels the V-8HD was sent (the value of every B0 22 message).
QList<int> fadeLevels(const QList<QByteArray>& messages) {
    QList<int> levels;
    for (const QByteArray& message : messages) {
        // The size is checked before the third byte is read, which also keeps exclusive messages
        // out. B0 23 messages are passed over by their second byte.
        if (message.size() == 3 && message.startsWith(hex("b022")))
            levels << std::uint8_t(message.at(2));
    }
    return levels;
}

// The default of 15 s leaves room for the longest waits here, such as the 5 s in which a requested
// input has to be confirmed.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 15000) {
    return QTest::qWaitFor(condition, timeoutMs);
}

}  // namespace

class TestRolandMidiSwitcher : public QObject {
    Q_OBJECT

    LoopbackSequencer* sequencer = nullptr;  // owned by the process's MIDI client
    // The unit on the far side of the cable. Tests change its state directly to play the operator
    // at the unit.
    std::unique_ptr<ScriptedRolandSwitcher> unit;

    // With report set to false the device sends no status requests and does not pass on input
    // changes made at the unit.
    std::unique_ptr<RolandV8HdMidiSwitcher> device(RolandSwitcherModel model, bool report) {
        return std::make_unique<RolandV8HdMidiSwitcher>(model, tavrin::RolandModelSettings(),
                                                        report);
    }
    // The unit is reachable at once, so a test that needs another program, device ID or behaviour
    // sets it after this call and before it opens the device.
    void plug(Kind kind, const std::string& name) {
        unit = std::make_unique<ScriptedRolandSwitcher>(*sequencer, kind, name);
        unit->plug();
    }

    // Opens a VR-4HD and waits until it is ready.
    std::unique_ptr<RolandV8HdMidiSwitcher> readyVr4Hd(QSignalSpy** opened = nullptr) {
        auto vr4hd = device(RolandSwitcherModel::Vr4Hd, true);
        // The spy is made before open so that it cannot miss a signal. It becomes a child of the
        // device, so the pointer handed out through opened is valid only as long as the device
        // lives.
        auto* spy = new QSignalSpy(vr4hd.get(), &tavrin::SwitcherDevice::connectionOpened);
        spy->setParent(vr4hd.get());
        QString error;
        // Null tells the caller that open failed or that no connection signal came in time, so the
        // result has to be checked before use.
        if (!vr4hd->open(&error) || !waitFor([&] { return spy->size() == 1; }))
            return nullptr;
        if (opened)
            *opened = spy;
        return vr4hd;
    }

private Q_SLOTS:
    void initTestCase() {
        auto loopback = std::make_unique<LoopbackSequencer>();
        sequencer = loopback.get();
        QVERIFY(tavrin::midi::installSequencerBackend(std::move(loopback)));
    }

    void cleanup() {
        // The device is a local of the test and is already gone here, so the unit outlives
        // whatever was talking to it.
        unit.reset();
        sequencer->releaseCompletions();
    }

    void vr4hdIsReadyWithItsFirstAnswer() {
        plug(Kind::Vr4Hd, "VR-4HD");
        unit->setProgram(3);
        auto vr4hd = device(RolandSwitcherModel::Vr4Hd, true);
        // For this model a successful open means just that the request went out; connectionOpened
        // tells when the device can be used.
        QVERIFY(vr4hd->opensAsynchronously());
        QSignalSpy opened(vr4hd.get(), &tavrin::SwitcherDevice::connectionOpened);
        QSignalSpy changed(vr4hd.get(), &tavrin::SwitcherDevice::programInputChanged);
        QSignalSpy events(vr4hd.get(), &tavrin::SwitcherDevice::diagnosticEvent);
        QString error;
        QVERIFY2(vr4hd->open(&error), qPrintable(error));
        QCOMPARE(unit->received(), QList<QByteArray>{vr4hdRequest});
        // Before the first answer nothing is taken.
        QVERIFY(!vr4hd->setProgramInput(2, &error));
        QCOMPARE(error, QStringLiteral("VR-4HD requires a ready MIDI connection and input 1-4."));
        QVERIFY(!vr4hd->setFadeToBlack(true, &error));
        QCOMPARE(error, QStringLiteral("MIDI status is not ready."));

        QVERIFY(waitFor([&] { return opened.size() == 1; }));
        QCOMPARE(opened.at(0).at(0).toBool(), true);
        QCOMPARE(opened.at(0).at(1).toString(), QStringLiteral("VR-4HD USB MIDI status received"));
        // Input 3 is the starting state and not a change, so it is not reported.
        QVERIFY(changed.isEmpty());
        // The received answer may reach the diagnostics later than the connection signal, so it is
        // waited for separately.
        QVERIFY(waitFor([&] {
            for (const QList<QVariant>& event : events)
                if (event.at(0) == QStringLiteral("RX"))
                    return true;
            return false;
        }));
        QCOMPARE(events.first().at(0).toString(), QStringLiteral("TX"));
        QCOMPARE(events.first().at(1).toString(),
                 QStringLiteral("f0 41 10 00 00 00 29 11 00 07 00 00 00 01 78 f7"));

        unit->clear();
        QVERIFY(vr4hd->setProgramInput(2, &error));
        // Sent after the pause that follows the last completed exclusive message.
        QVERIFY(waitFor([&] { return !unit->received().isEmpty(); }));
        // Inputs count from zero on the wire, so input 2 travels as 01. Just the first message is
        // compared, because status requests may follow it.
        QCOMPARE(unit->received().first(), hex("f0411000000029120007000178f7"));
        // The connection is ready now, so this refusal comes from the range check: the VR-4HD has
        // inputs 1 to 4.
        QVERIFY(!vr4hd->setProgramInput(5, &error));
        QCOMPARE(error, QStringLiteral("VR-4HD requires a ready MIDI connection and input 1-4."));

        // The FTB pair: the second message follows the first after its completion and the gap.
        unit->clear();
        QVERIFY(vr4hd->setFadeToBlack(true, &error));
        QVERIFY(waitFor([&] { return unit->received().size() >= 2; }));
        // Status requests may follow the pair, so the comparison stops after two messages.
        QCOMPARE(unit->received().mid(0, 2),
                 (QList<QByteArray>{hex("f0411000000029120006120068f7"),
                                    hex("f0411000000029120007050173f7")}));

        // Once the unit confirmed input 2, the operator switches on the unit: the next answer
        // reports it, once.
        QVERIFY(waitFor([&] {
            for (const QList<QVariant>& event : events)
                if (event.at(0) == QStringLiteral("RX")
                    && event.at(1).toString().startsWith("f0 41 10 00 00 00 29 12 00 07 00 01"))
                    return true;
            return false;
        }));
        unit->setProgram(4);
        QVERIFY(waitFor([&] { return changed.size() == 1; }));
        QCOMPARE(changed.at(0).at(0).toInt(), 4);
        // Three more requests give the unit time to repeat input 4. The count must stay at 1, as
        // an unchanged answer is not a new change.
        const int requests = unit->requestCount();
        QVERIFY(waitFor([&] { return unit->requestCount() >= requests + 3; }));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(opened.size(), 1);
    }

    void vr4hdAnswerThatIsNeverRecognised_data() {
        QTest::addColumn<int>("answerDeviceId");
        QTest::addColumn<int>("program");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<bool>("late");  // each answer comes once its request has timed out
        QTest::newRow("other device id") << 0x11 << 1 << false << false;
        // Program 5 is sent as 04, counted from zero, and that lies beyond the four inputs of this
        // model.
        QTest::newRow("value 04 is no input") << 0x10 << 5 << false << false;
        QTest::newRow("silent") << 0x10 << 1 << true << false;
        QTest::newRow("answer after the time-out") << 0x10 << 1 << false << true;
    }

    void vr4hdAnswerThatIsNeverRecognised() {
        QFETCH(int, answerDeviceId);
        QFETCH(int, program);
        QFETCH(bool, silent);
        QFETCH(bool, late);
        plug(Kind::Vr4Hd, "VR-4HD");
        // All of this is set before open, which sends the first request.
        unit->setAnswerDeviceId(answerDeviceId);
        unit->setProgram(program);
        unit->setSilent(silent);
        unit->setHoldsAnswers(late);
        auto vr4hd = device(RolandSwitcherModel::Vr4Hd, true);
        QSignalSpy opened(vr4hd.get(), &tavrin::SwitcherDevice::connectionOpened);
        QSignalSpy errors(vr4hd.get(), &tavrin::SwitcherDevice::errorOccurred);
        QSignalSpy events(vr4hd.get(), &tavrin::SwitcherDevice::diagnosticEvent);
        // Takes the time of the first failure inside the signal handler. The second failure later
        // in the test must not overwrite it.
        std::optional<std::chrono::steady_clock::time_point> failedAt;
        QObject::connect(vr4hd.get(), &tavrin::SwitcherDevice::connectionOpened, vr4hd.get(),
                         [&](bool ready) {
                             if (!ready && !failedAt)
                                 failedAt = std::chrono::steady_clock::now();
                         });
        QElapsedTimer sinceRequest;
        // Started before open sends the request, so the elapsed time covers at least the whole
        // time-out.
        sinceRequest.start();
        QString error;
        QVERIFY(vr4hd->open(&error));
        QVERIFY(waitFor([&] { return opened.size() == 1; }));
        QVERIFY(sinceRequest.elapsed() >= 2500);
        // In the late row the answer arrives now, after the failure. It must neither count as
        // received nor bring the connection back.
        unit->releaseHeldAnswers();
        const QString timedOut = QStringLiteral(
            "VR-4HD MIDI status response timed out. Check USB MIDI settings and device ID.");
        QCOMPARE(opened.at(0), (QList<QVariant>{false, timedOut}));
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), timedOut);
        // One request only while it was outstanding, and no answer was recognised.
        QCOMPARE(unit->requestCount(), 1);
        for (const QList<QVariant>& event : events)
            QVERIFY(event.at(0) != QStringLiteral("RX"));
        // Reopened 1,500 ms after the failure, and the cycle repeats: measured from the moment
        // the failure was announced, not from when this test got round to looking.
        QVERIFY(failedAt);
        // The second request is the sign of the reopening. Waiting for it also makes sure that the
        // unit has a time recorded for it.
        QVERIFY(waitFor([&] { return unit->requestCount() == 2; }));
        const auto reopenedAfter = *unit->requestTime(2) - *failedAt;
        // On failure the time is printed in microseconds, so that a miss of less than a
        // millisecond can be seen.
        QVERIFY2(
            reopenedAfter >= std::chrono::milliseconds(1500),
            qPrintable(QString::number(
                std::chrono::duration_cast<std::chrono::microseconds>(reopenedAfter).count())));
        QVERIFY(waitFor([&] { return opened.size() == 2; }));
        QCOMPARE(opened.at(1), (QList<QVariant>{false, timedOut}));
        unit->releaseHeldAnswers();
        for (const QList<QVariant>& event : events)
            QVERIFY(event.at(0) != QStringLiteral("RX"));
    }

    void vr4hdRequestedInputMustArrive() {
        plug(Kind::Vr4Hd, "VR-4HD");
        unit->setProgram(2);
        // The unit ignores input requests and goes on answering with input 2, whatever the device
        // asks for.
        unit->setFollowsRequests(false);
        QSignalSpy* opened = nullptr;
        auto vr4hd = readyVr4Hd(&opened);
        QVERIFY(vr4hd);
        QSignalSpy changed(vr4hd.get(), &tavrin::SwitcherDevice::programInputChanged);
        QString error;
        QElapsedTimer requested;
        // Started before the request, so the measured time cannot be shorter than the wait for the
        // confirmation.
        requested.start();
        QVERIFY(vr4hd->setProgramInput(3, &error));
        // Answers of input 2 go on arriving; after 5 s the next one drops the connection.
        QVERIFY(waitFor([&] { return opened->size() == 2; }, 15000));
        // The confirmation deadline runs on the coarse clock, a few milliseconds behind.
        QVERIFY(requested.elapsed() >= 4990);
        QCOMPARE(opened->at(1),
                 (QList<QVariant>{false, "MIDI input did not reach the requested source."}));
        // The answers with input 2 contradict the request, but they are not passed on as a change
        // made at the unit.
        QVERIFY(changed.isEmpty());

        // The same unit reconnects; the first answer is the starting state again, even though
        // the unit moved on while the link was down.
        unit->setFollowsRequests(true);
        unit->setProgram(4);
        QVERIFY(waitFor([&] { return opened->size() == 3; }));
        QCOMPARE(opened->at(2), (QList<QVariant>{true, "VR-4HD USB MIDI status received"}));
        // A request the unit follows is confirmed quietly.
        QVERIFY(vr4hd->setProgramInput(3, &error));
        // Three more status requests give the confirmation time to arrive. No change is signalled
        // for it, because the device asked for that input itself.
        const int requests = unit->requestCount();
        QVERIFY(waitFor([&] { return unit->requestCount() >= requests + 3; }));
        QVERIFY(changed.isEmpty());
        QCOMPARE(opened->size(), 3);
    }

    void unplugAndReplugTheSameUnit() {
        plug(Kind::Vr4Hd, "VR-4HD");
        QSignalSpy* opened = nullptr;
        auto vr4hd = readyVr4Hd(&opened);
        QVERIFY(vr4hd);
        QSignalSpy changed(vr4hd.get(), &tavrin::SwitcherDevice::programInputChanged);
        QSignalSpy errors(vr4hd.get(), &tavrin::SwitcherDevice::errorOccurred);
        unit->unplug();
        const QString gone =
            QStringLiteral("Roland V-8HD MIDI device disconnected. Waiting for the same device.");
        QVERIFY(waitFor([&] { return opened->size() == 2; }));
        QCOMPARE(opened->at(1), (QList<QVariant>{false, gone}));
        // A status request may meet the missing port before the presence check: told alike.
        QVERIFY(!errors.isEmpty());
        for (const QList<QVariant>& reported : errors)
            QCOMPARE(reported.at(0).toString(), gone);
        // Another unit under another name is not taken.
        ScriptedRolandSwitcher other(*sequencer, Kind::Vr4Hd, "Roland VR-4HD");
        // Plugged in before the known unit returns, so a device that took whichever unit fits
        // would send its request here. The count of 0 at the end shows that it did not.
        other.plug();
        // The input changes while the link is down. The first answer after the reconnect is a new
        // starting state, so no change is signalled.
        unit->setProgram(3);
        unit->plug();
        QVERIFY(waitFor([&] { return opened->size() == 3; }));
        QCOMPARE(opened->at(2), (QList<QVariant>{true, "VR-4HD USB MIDI status received"}));
        QVERIFY(changed.isEmpty());
        QCOMPARE(other.requestCount(), 0);
    }

    void v8hdReportsAfterItsBaseline() {
        plug(Kind::V8Hd, "V-8HD");
        unit->setProgram(1);
        auto v8hd = device(RolandSwitcherModel::V8Hd, true);
        // For this model open returning true already means ready, without waiting for an answer.
        QVERIFY(!v8hd->opensAsynchronously());
        QSignalSpy changed(v8hd.get(), &tavrin::SwitcherDevice::programInputChanged);
        QSignalSpy events(v8hd.get(), &tavrin::SwitcherDevice::diagnosticEvent);
        QString error;
        QVERIFY(v8hd->open(&error));
        QCOMPARE(unit->received(), QList<QByteArray>{v8hdTallyRequest});
        // Rebuilt from the spy on each call, so the checks see diagnostics that came in since the
        // last one.
        auto eventTexts = [&] {
            QStringList texts;
            for (const QList<QVariant>& event : events)
                texts << event.at(0).toString() + " " + event.at(1).toString();
            return texts;
        };
        // The first tally sets the baseline without a change signal. The test waits for it, since
        // an input set earlier would become the baseline itself.
        QVERIFY(waitFor([&] {
            return eventTexts().contains(
                "BASELINE Initial input state 1; no "
                "ON AIR request.");
        }));
        QVERIFY(changed.isEmpty());
        unit->setProgram(5);
        QVERIFY(waitFor([&] { return changed.size() == 1; }));
        QCOMPARE(changed.at(0).at(0).toInt(), 5);
        const int requests = unit->requestCount();
        QVERIFY(waitFor([&] { return unit->requestCount() >= requests + 3; }));
        QCOMPARE(changed.size(), 1);
        // Program changes from the unit: 05 is input 6; 08 is no input and only recorded.
        unit->sendProgramChange(8);
        unit->sendProgramChange(5);
        QVERIFY(waitFor([&] { return changed.size() == 2; }));
        QCOMPARE(changed.at(1).at(0).toInt(), 6);
        QVERIFY(eventTexts().contains("RX c0 08"));
        QVERIFY(eventTexts().contains("RX c0 05"));
        QVERIFY(eventTexts().contains("TX f0 41 10 00 00 00 68 11 0c 00 00 00 00 08 6c f7"));
        QVERIFY(eventTexts().contains(
            "DRIVER ALSA sequencer SysEx completed (not a device acknowledgement)."));
    }

    void v8hdWithoutReportsPollsNothing() {
        plug(Kind::V8Hd, "V-8HD");
        auto v8hd = device(RolandSwitcherModel::V8Hd, false);
        QSignalSpy changed(v8hd.get(), &tavrin::SwitcherDevice::programInputChanged);
        QString error;
        QVERIFY(v8hd->open(&error));
        QVERIFY(v8hd->setProgramInput(4, &error));
        QVERIFY(v8hd->setFadeToBlack(true, &error));
        // The unit changes its input by itself, which a device that reports would signal.
        unit->sendProgramChange(6);
        // The ramp ends 600 ms later; by then polling would have asked twice.
        QVERIFY(waitFor([&] { return fadeLevels(unit->received()).endsWith(63); }));
        // Nothing was asked although the connection stayed open for the whole ramp.
        QCOMPARE(unit->requestCount(), 0);
        // Input 4 travels as 03. The checksum covers address and value: 0x12 + 03 is 21, and 128 -
        // 21 is 107, or 0x6b.
        QCOMPARE(unit->received().first(), hex("f041100000006812001200036bf7"));
        QCOMPARE(unit->received().at(1), hex("f0411000000068120201070076f7"));
        QVERIFY(changed.isEmpty());
    }

    void v8hdRequestedInputIsDebounced() {
        plug(Kind::V8Hd, "V-8HD");
        unit->setProgram(6);
        // The unit stays on input 6, so each of its answers contradicts the request for input 4.
        unit->setFollowsRequests(false);
        auto v8hd = device(RolandSwitcherModel::V8Hd, true);
        QSignalSpy changed(v8hd.get(), &tavrin::SwitcherDevice::programInputChanged);
        QSignalSpy opened(v8hd.get(), &tavrin::SwitcherDevice::connectionOpened);
        QSignalSpy events(v8hd.get(), &tavrin::SwitcherDevice::diagnosticEvent);
        QString error;
        QVERIFY(v8hd->open(&error));
        // Without the baseline, input 6 could arrive as the starting state and not as an answer
        // that contradicts the request.
        QVERIFY(waitFor([&] {
            for (const QList<QVariant>& event : events)
                if (event.at(0) == QStringLiteral("BASELINE"))
                    return true;
            return false;
        }));
        QElapsedTimer requested;
        requested.start();
        QVERIFY(v8hd->setProgramInput(4, &error));
        QVERIFY(waitFor([&] { return changed.size() == 1; }, 15000));
        // The confirmation deadline runs on the coarse clock, a few milliseconds behind.
        QVERIFY(requested.elapsed() >= 4990);
        // The real input is reported once the deadline has passed; until then the differing
        // answers are held back.
        QCOMPARE(changed.at(0).at(0).toInt(), 6);
        QVERIFY(opened.isEmpty());  // no disconnect, unlike the polled models
    }

    void v8hdFadeRampTurnsMidway() {
        plug(Kind::V8Hd, "V-8HD");
        auto v8hd = device(RolandSwitcherModel::V8Hd, false);
        QString error;
        QVERIFY(v8hd->open(&error));
        QElapsedTimer ramp;
        ramp.start();
        QVERIFY(v8hd->setFadeToBlack(true, &error));
        QVERIFY(waitFor([&] { return fadeLevels(unit->received()).endsWith(63); }));
        QVERIFY(ramp.elapsed() >= 600);
        // The level climbs in steps of 4 from 4 to 60. The next step would give 64, so the ramp
        // ends on 63 instead, after 16 levels in all.
        QList<int> up;
        for (int level = 4; level <= 60; level += 4)
            up << level;
        up << 63;
        QCOMPARE(fadeLevels(unit->received()), up);
        // Every level comes after its B0 23 00.
        const QList<QByteArray> sent = unit->received();
        // Starts at 1 because each level is compared with the message before it.
        for (qsizetype i = 1; i < sent.size(); ++i) {
            if (sent.at(i).startsWith(hex("b022")))
                QCOMPARE(sent.at(i - 1), hex("b02300"));
        }

        QVERIFY(v8hd->setFadeToBlack(false, &error));
        // The fade has to be back at 0 before the list is cleared, or the next ramp would start
        // from another level and old messages would mix with new ones.
        QVERIFY(waitFor([&] { return fadeLevels(unit->received()).endsWith(0); }));
        unit->clear();
        QVERIFY(v8hd->setFadeToBlack(true, &error));
        // Four levels mean that the ramp has reached at least 16 and is still on its way when it
        // is told to turn.
        QVERIFY(waitFor([&] { return fadeLevels(unit->received()).size() >= 4; }));
        QVERIFY(v8hd->setFadeToBlack(false, &error));
        QVERIFY(waitFor([&] { return fadeLevels(unit->received()).endsWith(0); }));
        const QList<int> levels = fadeLevels(unit->received());
        // How far the ramp gets depends on timing, so the turning point is read from the levels.
        // If it turns at 16, they are 4, 8, 12, 16, 12, 8, 4, 0.
        const qsizetype top = levels.indexOf(*std::max_element(levels.begin(), levels.end()));
        for (qsizetype i = 1; i <= top; ++i)
            QCOMPARE(levels.at(i), levels.at(i - 1) + 4);
        // The off request sends no DT1 and walks back in steps of 4, the last one to 0.
        for (qsizetype i = top + 1; i < levels.size() - 1; ++i)
            QCOMPARE(levels.at(i), levels.at(i - 1) - 4);
        // The level before the last is at most 4 and not exactly 4: a ramp that had reached 63
        // would come down through 59 and 7 to 3, and then to 0.
        QVERIFY(levels.at(levels.size() - 2) <= 4);
        // The list holds one on request and one off request since it was cleared, and just the on
        // request sends this message.
        QCOMPARE(countOf(unit->received(), hex("f0411000000068120201070076f7")), 1);
    }

    void v8hdReopensAfterUnplugAndIsReadyAgain() {
        plug(Kind::V8Hd, "V-8HD");
        auto v8hd = device(RolandSwitcherModel::V8Hd, false);
        QSignalSpy opened(v8hd.get(), &tavrin::SwitcherDevice::connectionOpened);
        QString error;
        QVERIFY(v8hd->open(&error));
        unit->unplug();
        // The successful open gave no connection signal for this model, so the first one in the
        // spy is the loss of the unit. It comes although the device was made without reports.
        QVERIFY(waitFor([&] { return opened.size() == 1; }));
        QCOMPARE(
            opened.at(0).at(1).toString(),
            QStringLiteral("Roland V-8HD MIDI device disconnected. Waiting for the same device."));
        QVERIFY(!v8hd->setProgramInput(1, &error));
        QCOMPARE(error, QStringLiteral("Roland MIDI output is not connected."));
        unit->plug();
        QVERIFY(waitFor([&] { return opened.size() == 2; }));
        // Without reports there is no status answer to wait for, so the device is ready as soon as
        // the port opens again.
        QCOMPARE(opened.at(1), (QList<QVariant>{true, "Ready"}));
        QVERIFY(v8hd->setProgramInput(1, &error));
    }

    void refusedOpens() {
        // No unit at all: the open fails with the transport's text and keeps retrying.
        auto v8hd = device(RolandSwitcherModel::V8Hd, false);
        QString error;
        QVERIFY(!v8hd->open(&error));
        QCOMPARE(error, QStringLiteral("Roland V-8HD MIDI output was not found."));
        QSignalSpy opened(v8hd.get(), &tavrin::SwitcherDevice::connectionOpened);
        // Open is not called again: the unit appears, and the device's own retry connects to it.
        plug(Kind::V8Hd, "V-8HD");
        QVERIFY(waitFor([&] { return opened.size() == 1; }));
        QCOMPARE(opened.at(0), (QList<QVariant>{true, "Ready"}));

        // A second device for the same unit finds its input reserved.
        auto second = device(RolandSwitcherModel::V8Hd, true);
        QVERIFY(!second->open(&error));
        QCOMPARE(error, QStringLiteral("Roland MIDI input is already in use."));

        // The V-1HD is refused for its model, with a text of its own and not the one for a port
        // that was not found.
        auto v1hd = device(RolandSwitcherModel::V1Hd, true);
        QVERIFY(!v1hd->open(&error));
        QCOMPARE(error, QStringLiteral("Selected switcher is unavailable on this platform."));
    }
};

TAVRIN_TEST(TestRolandMidiSwitcher)
#include "tst_roland_midi_switcher.moc"
