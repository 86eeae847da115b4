/*
 * Exercises the Roland MIDI transport and its input parser against an in-process loopback
 * sequencer, so no MIDI hardware is needed. The loopback is installed once and shared by the whole
 * run, while each test starts with one plugged port named V-8HD and ends by unplugging it. Bytes
 * the transport sends land in a mutex-guarded list, and bytes injected at the port come back out
 * of the transport's poll. Holding completions or failing sends on the loopback lets a test step
 * through queueing, time-outs and latched errors by hand.
 */
#include "../midi/loopback_sequencer.h"
#include "common/tavrin_test.h"
#include "platform/midi/midi_input.h"
#include "platform/midi/midi_ports.h"
#include "switchers/roland_midi.h"

#include <QElapsedTimer>

using tavrin::RolandMidi;
using tavrin::RolandMidiInbox;

namespace {

// A port with these bits can be read and written, so one endpoint serves as both the input and the
// output of the transport.
constexpr unsigned int kDuplex =
    LoopbackSequencer::kReadable | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;

// size is the whole message with F0 and F7, so exclusive(8) carries six fill bytes. It must be at
// least 2, and fill must stay below 0x80, because a higher byte would be a status byte and not
// data.
QByteArray exclusive(int size, char fill = 0x01) {
    return QByteArray(1, char(0xF0)) + QByteArray(size - 2, fill) + char(0xF7);
}

// Feeds all bytes in one call to a fresh inbox, so no running status or half-read message carries
// over from another row. The inbox signals an overflow by returning false from take.
QList<QByteArray> inboxOf(const QByteArray& bytes, bool* overflowed) {
    RolandMidiInbox inbox;
    inbox.receive(reinterpret_cast<const unsigned char*>(bytes.constData()),
                  std::size_t(bytes.size()));
    QList<QByteArray> messages;
    *overflowed = !inbox.take(messages);
    return messages;
}

// Flattens each entry to its kind, a space and its detail, so that one comparison checks the
// content and the order of the whole list.
QStringList kinds(const QList<RolandMidi::Diagnostic>& diagnostics) {
    QStringList out;
    for (const auto& diagnostic : diagnostics)
        out << diagnostic.kind + " " + diagnostic.detail;
    return out;
}

}  // namespace

class TestRolandMidi : public QObject {
    Q_OBJECT

    LoopbackSequencer* sequencer = nullptr;  // owned by the process's MIDI client
    // Guards received, which the receiver callback fills and the test body reads and drains.
    std::mutex receivedMutex;
    QList<QByteArray> received;
    // The endpoint that cleanup unplugs. A test that replaces the port has to store the new
    // endpoint here, or its port stays plugged in for the next test.
    std::uint32_t unit = 0;

    // The port name is the client name plus " MIDI 1", so a test chooses what the transport can
    // find through the client name alone. The receiver captures this object, which is why unplug
    // takes it away again.
    std::uint32_t plug(const std::string& client) {
        const std::uint32_t endpoint = sequencer->addSource(client, client + " MIDI 1", kDuplex);
        sequencer->setReceiver(endpoint, [this](const QByteArray& bytes) {
            const std::lock_guard lock(receivedMutex);
            received.append(bytes);
        });
        return endpoint;
    }
    void unplug(std::uint32_t endpoint) {
        // The receiver goes first, so no callback into this object stays registered for a port
        // that is being removed.
        sequencer->setReceiver(endpoint, {});
        sequencer->removeSource(endpoint);
    }
    int receivedCount() {
        const std::lock_guard lock(receivedMutex);
        return int(received.size());
    }
    // Reads and empties the list under one lock, so no message is lost between the two. Each check
    // therefore sees just what was sent since the previous call.
    QList<QByteArray> takeReceived() {
        const std::lock_guard lock(receivedMutex);
        return std::exchange(received, {});
    }

private Q_SLOTS:
    void initTestCase() {
        auto loopback = std::make_unique<LoopbackSequencer>();
        // The pointer has to be taken before the move, which leaves loopback empty.
        sequencer = loopback.get();
        QVERIFY(tavrin::midi::installSequencerBackend(std::move(loopback)));
    }

    void init() {
        // The loopback outlives each test, so a hold or a send failure set by an earlier one is
        // undone here before a new port is plugged in.
        sequencer->holdCompletions(false);
        sequencer->failSends(0);
        takeReceived();
        unit = plug("V-8HD");
    }

    void cleanup() {
        // A test that fails midway may leave sends on hold; they are completed here so that they
        // do not reach into the next test.
        sequencer->releaseCompletions();
        unplug(unit);
    }

    // Each row gives the raw input, the messages expected from it and whether the inbox must
    // report an overflow.
    void inboxTable_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QList<QByteArray>>("messages");
        QTest::addColumn<bool>("overflow");
        // One status byte with two data bytes: 05 completes the first program change, and 07
        // reuses the status C0, which gives c005 and c007.
        const QByteArray twoPrograms = QByteArray::fromHex("c00507");
        QTest::newRow("running status")
            << twoPrograms
            << QList<QByteArray>{QByteArray::fromHex("c005"), QByteArray::fromHex("c007")} << false;
        // A real time byte such as F8 may arrive between the bytes of an exclusive message. It is
        // taken out, and the message around it survives as f0 41 10 f7.
        QTest::newRow("real time inside exclusive")
            << QByteArray::fromHex("f041f810f7")
            << QList<QByteArray>{QByteArray::fromHex("f04110f7")} << false;
        // The status byte 90 arrives before any F7, so the exclusive message is given up. The note
        // on has just one of its two data bytes, so it yields nothing either.
        QTest::newRow("note on drops the exclusive")
            << QByteArray::fromHex("f041109040") << QList<QByteArray>{} << false;
        // Both control changes are complete three-byte messages, so they are left out for their
        // kind and not for missing bytes.
        QTest::newRow("control changes are not kept")
            << QByteArray::fromHex("b02300b02210") << QList<QByteArray>{} << false;
        // The limit counts F0 and F7 as well: 512 bytes are 510 data bytes and the frame.
        QTest::newRow("512 bytes kept")
            << exclusive(512) << QList<QByteArray>{exclusive(512)} << false;
        // One byte over the limit makes take fail; the message is not delivered in a shortened
        // form.
        QTest::newRow("513 bytes overflow") << exclusive(513) << QList<QByteArray>{} << true;
        QByteArray many;
        // These are 258 bytes in all, fewer than the 512 one message may have, so it is the number
        // of untaken messages that overflows here.
        for (int i = 0; i < 129; ++i)
            many += QByteArray::fromHex("c001");
        QTest::newRow("129 waiting overflow") << many << QList<QByteArray>{} << true;
    }

    void inboxTable() {
        QFETCH(QByteArray, bytes);
        QFETCH(QList<QByteArray>, messages);
        QFETCH(bool, overflow);
        bool overflowed = false;
        const QList<QByteArray> taken = inboxOf(bytes, &overflowed);
        QCOMPARE(overflowed, overflow);
        // After an overflow just the flag is compared, so the empty lists in those rows only fill
        // the column.
        if (!overflow)
            QCOMPARE(taken, messages);
    }

    void receivedThroughTheSequencer() {
        RolandMidi midi(&tavrin::midi::sendSysEx);
        QString error;
        QVERIFY2(midi.open(true, &error, "V-8HD", 0), qPrintable(error));
        // Opening with input reserves the source for this transport; the end of the test checks
        // that close gives it back.
        QVERIFY(tavrin::midi::sourceReserved(unit));
        sequencer->send(unit, QByteArray::fromHex("c00507"));
        sequencer->send(unit, exclusive(512));
        QList<QByteArray> messages;
        QList<QByteArray> all;
        // The three messages may be spread over several polls, so they are collected. A failing
        // poll also ends the wait, so the comparison below shows what was missing at once instead
        // of after the time-out.
        QVERIFY(QTest::qWaitFor([&] {
            if (!midi.poll(messages, &error))
                return true;
            all += messages;
            return all.size() >= 3;
        }));
        QCOMPARE(all, (QList<QByteArray>{QByteArray::fromHex("c005"), QByteArray::fromHex("c007"),
                                         exclusive(512)}));
        sequencer->send(unit, exclusive(513));
        QVERIFY(QTest::qWaitFor([&] { return !midi.poll(messages, &error); }));
        QCOMPARE(error, QStringLiteral("Roland MIDI input overflow. Reconnecting the switcher."));
        QVERIFY(!midi.poll(messages, &error));  // until closed
        midi.close();
        QVERIFY(!tavrin::midi::sourceReserved(unit));
    }

    // The gap is the pause between the completion of one exclusive message and the sending of the
    // next.
    void exclusiveMessagesWaitForTheCompletionAndTheGap_data() {
        QTest::addColumn<int>("gapMs");
        QTest::newRow("gap 20 ms") << 20;
        QTest::newRow("gap 0") << 0;
    }

    void exclusiveMessagesWaitForTheCompletionAndTheGap() {
        QFETCH(int, gapMs);
        RolandMidi midi(&tavrin::midi::sendSysEx);
        QString error;
        QVERIFY(midi.open(false, &error, "V-8HD", gapMs));
        // With completions on hold the first exclusive message stays in flight, and the four
        // messages sent after it have to queue. send still returns true for them.
        sequencer->holdCompletions(true);
        for (char fill : {'\x01', '\x02', '\x03'})
            QVERIFY(midi.send(exclusive(8, fill), &error));
        QVERIFY(midi.send(QByteArray::fromHex("b02300"), &error));
        QVERIFY(midi.send(QByteArray::fromHex("b0223f"), &error));
        QList<QByteArray> messages;
        // Poll also pumps the output queue. It must not let a second message out here, and a
        // queued message gets its TX diagnostic when it leaves, not when it is accepted.
        QVERIFY(midi.poll(messages, &error));
        QCOMPARE(takeReceived(), QList<QByteArray>{exclusive(8, 1)});
        QCOMPARE(kinds(midi.takeDiagnostics()), QStringList{"TX f0 01 01 01 01 01 01 f7"});

        // The count of 1 shows that just one exclusive message was in flight.
        QCOMPARE(sequencer->releaseCompletions(), 1);
        QElapsedTimer completed;
        completed.start();
        QVERIFY(midi.poll(messages, &error));
        const QString driver =
            "DRIVER ALSA sequencer SysEx completed (not a device acknowledgement).";
        if (gapMs == 0) {
            // The pump that sees the completion sends the next one.
            QCOMPARE(takeReceived(), QList<QByteArray>{exclusive(8, 2)});
            QCOMPARE(kinds(midi.takeDiagnostics()),
                     QStringList({driver, "TX f0 02 02 02 02 02 02 f7"}));
        } else {
            // A poll made before the gap has passed sends nothing, so polling goes on until the
            // second message arrives.
            QVERIFY(QTest::qWaitFor([&] {
                midi.poll(messages, &error);
                return receivedCount() == 1;
            }));
            QVERIFY(completed.elapsed() >= gapMs);
            QCOMPARE(takeReceived(), QList<QByteArray>{exclusive(8, 2)});
        }
        // The short messages wait behind the third exclusive message, then go in one pump.
        QCOMPARE(sequencer->releaseCompletions(), 1);
        QVERIFY(QTest::qWaitFor([&] {
            midi.poll(messages, &error);
            return receivedCount() == 1;
        }));
        QCOMPARE(takeReceived(), QList<QByteArray>{exclusive(8, 3)});
        QCOMPARE(sequencer->releaseCompletions(), 1);
        // The wait stops as soon as anything arrives, so the comparison holds only if both short
        // messages had already gone out together and in order.
        QVERIFY(QTest::qWaitFor([&] {
            midi.poll(messages, &error);
            return receivedCount() > 0;
        }));
        QCOMPARE(takeReceived(),
                 (QList<QByteArray>{QByteArray::fromHex("b02300"), QByteArray::fromHex("b0223f")}));
    }

    void heldCompletionTimesOut() {
        RolandMidi midi(&tavrin::midi::sendSysEx);
        QString error;
        QVERIFY(midi.open(false, &error, "V-8HD", 0));
        // The completion never comes while the hold lasts, so the time limit is what makes poll
        // fail.
        sequencer->holdCompletions(true);
        QElapsedTimer sent;
        sent.start();
        QVERIFY(midi.send(exclusive(8), &error));
        QList<QByteArray> messages;
        // The wait has to outlast kCompletionLimitMs, so it gets 10 s instead of Qt's default of 5
        // s.
        QVERIFY(QTest::qWaitFor([&] { return !midi.poll(messages, &error); }, 10000));
        QVERIFY(sent.elapsed() >= RolandMidi::kCompletionLimitMs);
        const QString timedOut =
            QStringLiteral("Roland MIDI output completion timed out. Reconnecting the switcher.");
        QCOMPARE(error, timedOut);
        error.clear();
        // The failure is latched: even a short message, which needs no completion of its own, is
        // refused with the same text.
        QVERIFY(!midi.send(QByteArray::fromHex("b02300"), &error));
        QCOMPARE(error, timedOut);
        // Closed with the send still held: the completion that comes later finds its message.
        midi.close();
        QCOMPARE(sequencer->releaseCompletions(), 1);
        QVERIFY(!midi.send(exclusive(8), &error));
        QCOMPARE(error, QStringLiteral("Roland MIDI output is not connected."));
    }

    void fullQueueLatches() {
        RolandMidi midi(&tavrin::midi::sendSysEx);
        QString error;
        QVERIFY(midi.open(false, &error, "V-8HD", 0));
        sequencer->holdCompletions(true);
        QVERIFY(midi.send(exclusive(8), &error));  // in flight
        // The message in flight does not count towards the limit, so kMaxQueued more are accepted
        // behind it and the next one is refused.
        for (int i = 0; i < RolandMidi::kMaxQueued; ++i)
            QVERIFY(midi.send(QByteArray::fromHex("b02300"), &error));
        QVERIFY(!midi.send(QByteArray::fromHex("b02300"), &error));
        const QString full =
            QStringLiteral("Roland MIDI output queue is full. Reconnecting the switcher.");
        QCOMPARE(error, full);
        // With the completion released the queue could drain, but the latched error stops it: the
        // unit has received the one exclusive message and nothing after it.
        sequencer->releaseCompletions();
        QList<QByteArray> messages;
        QVERIFY(!midi.poll(messages, &error));
        QCOMPARE(error, full);
        QCOMPARE(receivedCount(), 1);
    }

    void refusedSendLatches() {
        RolandMidi midi(&tavrin::midi::sendSysEx);
        QString error;
        QVERIFY(midi.open(false, &error, "V-8HD", 0));
        // EPIPE is 32 on Linux, which is the status shown in the error text.
        sequencer->failSends(-EPIPE);
        QVERIFY(!midi.send(exclusive(8), &error));
        QCOMPARE(error, QStringLiteral("Roland ALSA sequencer send failed (status -32)."));
        // The cause is gone before the poll, so the second failure can only come from the latch.
        sequencer->failSends(0);
        QList<QByteArray> messages;
        QVERIFY(!midi.poll(messages, &error));
        QCOMPARE(error, QStringLiteral("Roland ALSA sequencer send failed (status -32)."));
        // A reopen starts clean.
        QVERIFY(midi.open(false, &error, "V-8HD", 0));
        QVERIFY(midi.send(QByteArray::fromHex("b02300"), &error));
    }

    void oldestDiagnosticGoes() {
        RolandMidi midi(&tavrin::midi::sendSysEx);
        QString error;
        QVERIFY(midi.open(false, &error, "V-8HD", 0));
        // The last byte counts up and wraps at 128 to stay a data byte. One message too many
        // pushes out the first, b0 22 00, so the oldest entry left is b0 22 01.
        for (int i = 0; i < RolandMidi::kMaxDiagnostics + 1; ++i)
            QVERIFY(midi.send(QByteArray(1, char(0xB0)) + char(0x22) + char(i % 128), &error));
        const QList<RolandMidi::Diagnostic> diagnostics = midi.takeDiagnostics();
        QCOMPARE(diagnostics.size(), RolandMidi::kMaxDiagnostics);
        QCOMPARE(diagnostics.first().detail, QStringLiteral("b0 22 01"));
        QVERIFY(midi.takeDiagnostics().isEmpty());
    }

    // Case, dashes, a "Roland" prefix and MK2 against MK II make no difference to the search, but
    // V-80HD must not pass for a V-8HD.
    void names_data() {
        QTest::addColumn<QString>("client");
        QTest::addColumn<QString>("model");
        QTest::addColumn<bool>("found");
        QTest::newRow("Roland V-8HD") << "Roland V-8HD"
                                      << "V-8HD" << true;
        QTest::newRow("V-80HD is another model") << "V-80HD"
                                                 << "V-8HD" << false;
        QTest::newRow("MK2 spelling") << "V-02HD MK2"
                                      << "V-02HD MK II" << true;
        QTest::newRow("lower case, no dash") << "vr4hd"
                                             << "VR-4HD" << true;
    }

    void names() {
        QFETCH(QString, client);
        QFETCH(QString, model);
        QFETCH(bool, found);
        // The V-8HD plugged by init has to go, or it would satisfy the V-80HD row, which expects
        // that nothing is found.
        unplug(unit);
        unit = plug(client.toStdString());
        RolandMidi midi(&tavrin::midi::sendSysEx);
        QString error;
        QCOMPARE(midi.open(true, &error, model, 0), found);
        if (!found)
            QCOMPARE(error, QStringLiteral("Roland %1 MIDI output was not found.").arg(model));
    }

    void pinnedUnit() {
        // Two ports with the same name leave no way to choose, so open fails instead of taking the
        // first.
        const std::uint32_t second = plug("V-8HD");
        RolandMidi midi(&tavrin::midi::sendSysEx);
        QString error;
        QVERIFY(!midi.open(true, &error, "V-8HD", 0));
        QCOMPARE(
            error,
            QStringLiteral("Multiple Roland V-8HD MIDI outputs were found. Connect one switcher."));
        unplug(second);
        // A successful open pins the unit for this transport object. "Roland V-8HD" fits the model
        // as well, but it is not the pinned name.
        QVERIFY(midi.open(true, &error, "V-8HD", 0));
        // Once pinned, another unit is not counted, nor taken alone.
        const std::uint32_t other = plug("Roland V-8HD");
        QVERIFY2(midi.open(true, &error, "V-8HD", 0), qPrintable(error));
        unplug(unit);
        QVERIFY(!midi.open(true, &error, "V-8HD", 0));
        QCOMPARE(error, QStringLiteral("Roland V-8HD MIDI output was not found."));
        // A transport opened anew has no pins.
        RolandMidi fresh(&tavrin::midi::sendSysEx);
        QVERIFY(fresh.open(true, &error, "V-8HD", 0));
        fresh.close();
        // Both units are plugged in now, which would be ambiguous without a pin. The pin goes by
        // name, so the V-8HD that came back is accepted.
        unit = plug("V-8HD");
        QVERIFY2(midi.open(true, &error, "V-8HD", 0), qPrintable(error));
        unplug(other);
    }

    void reservedSourceIsRefused() {
        RolandMidi first(&tavrin::midi::sendSysEx);
        RolandMidi second(&tavrin::midi::sendSysEx);
        QString error;
        QVERIFY(first.open(true, &error, "V-8HD", 0));
        // Both transports find the same single port, so it is the reservation that refuses the
        // second one and not the search.
        QVERIFY(!second.open(true, &error, "V-8HD", 0));
        QCOMPARE(error, QStringLiteral("Roland MIDI input is already in use."));
        second.close();
        QVERIFY(tavrin::midi::sourceReserved(unit));  // the refusal did not release it
        first.close();
        QVERIFY(!tavrin::midi::sourceReserved(unit));
    }

    void sendOnlyNeedsNoUniqueSource() {
        unplug(unit);
        // A destination alone: sending works without a source.
        unit = sequencer->addSource("V-8HD", "V-8HD MIDI 1",
                                    SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
        RolandMidi midi(&tavrin::midi::sendSysEx);
        QString error;
        QVERIFY(midi.open(false, &error, "V-8HD", 0));
        // The same port has an output but nothing to read, so the search for the output succeeds
        // and the error names the input.
        QVERIFY(!midi.open(true, &error, "V-8HD", 0));
        QCOMPARE(error, QStringLiteral("A unique Roland V-8HD MIDI input was not found."));
    }

    void unplugFailsThePollUntilTheSameUnitReturns() {
        RolandMidi midi(&tavrin::midi::sendSysEx);
        QString error;
        QVERIFY(midi.open(true, &error, "V-8HD", 0));
        unplug(unit);
        QList<QByteArray> messages;
        // The loss shows up in poll, so the test polls until it fails.
        QVERIFY(QTest::qWaitFor([&] { return !midi.poll(messages, &error); }));
        QCOMPARE(error, QStringLiteral(
                            "Roland V-8HD MIDI device disconnected. Waiting for the same device."));
        midi.close();
        QVERIFY(!midi.open(true, &error, "V-8HD", 0));
        // The transport object is kept through close and reopen, so its pin still applies when the
        // port returns under the old name.
        unit = plug("V-8HD");
        QVERIFY2(midi.open(true, &error, "V-8HD", 0), qPrintable(error));
    }
};

TAVRIN_TEST(TestRolandMidi)
#include "tst_roland_midi.moc"
