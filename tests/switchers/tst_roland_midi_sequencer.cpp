/*
 * Runs the Roland transport on the system's own sequencer, with no loopback backend installed. The
 * two tests exclude each other by whether /dev/snd/seq exists: without it, open must fail with the
 * client's error code, and with it, an exclusive message and a program change must come back in
 * the order they were sent.
 */
#include "common/tavrin_test.h"
#include "platform/midi/midi_input.h"
#include "platform/midi/midi_ports.h"
#include "switchers/roland_midi.h"
#include "switchers/roland_sysex.h"

#include <QFile>

// The Roland transport on the real ALSA sequencer. The build machines have no /dev/snd/seq; a
// machine with the sequencer and snd-seq-dummy loops a message through "Midi Through".

class TestRolandMidiSequencer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void withoutTheSequencerOpenFails() {
        if (QFile::exists(QStringLiteral("/dev/snd/seq")))
            QSKIP("this machine has an ALSA sequencer");
        tavrin::RolandMidi midi(&tavrin::midi::sendSysEx);
        QString error;
        QVERIFY(!midi.open(true, &error, QStringLiteral("V-8HD"), 0));
        // A negative client() is the startup error code. It depends on the machine, so the
        // expected text is built from it.
        QVERIFY(tavrin::midi::client() < 0);
        QCOMPARE(error,
                 QStringLiteral("ALSA sequencer startup failed (%1).").arg(tavrin::midi::client()));
        QVERIFY(!midi.isOpen());
    }

    void exclusiveMessageThroughTheDummySequencer() {
        if (!QFile::exists(QStringLiteral("/dev/snd/seq")))
            QSKIP("no ALSA sequencer on this machine (/dev/snd/seq)");
        QCOMPARE(tavrin::midi::client(), 0);
        QList<tavrin::midi::Endpoint> destinations;
        QCOMPARE(tavrin::midi::destinations(destinations), 0);
        const bool through = std::any_of(destinations.begin(), destinations.end(),
                                         [](const tavrin::midi::Endpoint& endpoint) {
                                             return endpoint.name.startsWith("Midi Through");
                                         });
        // The port exists only where snd-seq-dummy is loaded, so its absence skips the test
        // instead of failing it.
        if (!through)
            QSKIP("no snd-seq-dummy port \"Midi Through Port-0\"");
        tavrin::RolandMidi midi(&tavrin::midi::sendSysEx);
        QString error;
        // The port name is given in place of a model name. Input is opened too, because the port
        // returns what is written to it.
        QVERIFY2(midi.open(true, &error, QStringLiteral("Midi Through Port-0"), 0),
                 qPrintable(error));
        const QByteArray message = tavrin::rolandSysEx(tavrin::RolandSwitcherModel::V8Hd, 0x10,
                                                       0x12, QByteArray::fromHex("00120002"));
        QVERIFY(midi.send(message, &error));
        // Queued behind the exclusive message, this one must not overtake it; the comparison at
        // the end checks the order.
        QVERIFY(midi.send(QByteArray::fromHex("c005"), &error));
        QList<QByteArray> all;
        QVERIFY(QTest::qWaitFor([&] {
            QList<QByteArray> messages;
            // A failing poll ends the wait early, and the comparison then shows what had arrived.
            if (!midi.poll(messages, &error))
                return true;
            all += messages;
            return all.size() >= 2;
        }));
        QCOMPARE(all, (QList<QByteArray>{message, QByteArray::fromHex("c005")}));
    }
};

TAVRIN_TEST(TestRolandMidiSequencer)
#include "tst_roland_midi_sequencer.moc"
