/*
 * Checks the path from raw MIDI bytes to packed 32-bit words, the walker that reads UMP packets,
 * and the helpers that name and reserve sources. Byte rows pass through received(), which makes
 * sequencer events of them and collects what deliverEvent pushes; packet rows go straight to
 * walkUmpPacket. Both routes must end in the same word layout: status in the low byte, then the
 * first and second data bytes. Qt Test fills each table from the slot ending in _data and runs the
 * slot of the same name once per row.
 */
#include "common/tavrin_test.h"
#include "midi/message_queue.h"
#include "platform/midi/midi_input.h"
#include "platform/midi/sequencer_backend.h"

#include <vector>

namespace midi = tavrin::midi;

namespace {

// Keeps the words in arrival order, so comparing the vector checks their number and order as well
// as their content.
struct Collect final : midi::WordSink {
    std::vector<std::uint32_t> words;
    void push(std::uint32_t word) noexcept override { words.push_back(word); }
};

// Bytes through alsa-lib's encoder into one sequencer event, then the receive path.
std::vector<std::uint32_t> received(const QByteArray& bytes) {
    snd_midi_event_t* encoder = nullptr;
    snd_midi_event_t* decoder = nullptr;
    snd_midi_event_new(64, &encoder);
    snd_midi_event_new(64, &decoder);
    // Without this the decoder leaves out a status byte that repeats, and the second of two
    // messages with equal status would begin with a data byte.
    snd_midi_event_no_status(decoder, 1);
    Collect sink;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    long remaining = bytes.size();
    while (remaining > 0) {
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        // One call takes only the bytes that complete one event and returns their number, so the
        // loop moves on by that count. The encoder remembers the status between calls: B0 07 10 07
        // 11 is used up as three bytes, then two.
        const long used = snd_midi_event_encode(encoder, data, remaining, &event);
        if (used <= 0)
            break;
        data += used;
        remaining -= used;
        // Input that ends inside a message is consumed but leaves the type at NONE, and there is
        // no event to deliver.
        if (event.type != SND_SEQ_EVENT_NONE)
            midi::deliverEvent(decoder, event, sink);
    }
    snd_midi_event_free(encoder);
    snd_midi_event_free(decoder);
    return sink.words;
}

}  // namespace

class TestMidiInput : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void controlChangeBecomesOneWord();
    void receivePath_data();
    void receivePath();
    void walkerReadsChannelVoiceOnly_data();
    void walkerReadsChannelVoiceOnly();
    void deviceIds_data();
    void deviceIds();
    void displayNames_data();
    void displayNames();
    void reservationIsCounted();
};

void TestMidiInput::controlChangeBecomesOneWord() {
    const unsigned char bytes[] = {0xB0, 0x07, 0x40};
    // The word reads from the top: message type 2, group 0, then B0 07 40. Group 5 changes only
    // the second hex digit. A result of 0 means no channel voice message, as for the clock byte
    // below.
    QCOMPARE(midi::channelVoiceUmp(bytes, 3), 0x20B00740u);
    QCOMPARE(midi::channelVoiceUmp(bytes, 3, 5), 0x25B00740u);
    QCOMPARE(midi::channelVoiceUmp(bytes, 2), 0u);  // cut short
    const unsigned char clock[] = {0xF8};
    QCOMPARE(midi::channelVoiceUmp(clock, 1), 0u);
    // The receive path packs the same message the other way round: B0 lowest, 07 next, 40 third.
    QCOMPARE(received(QByteArray("\xB0\x07\x40", 3)), std::vector<std::uint32_t>{0x004007B0u});
}

void TestMidiInput::receivePath_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QList<quint32>>("words");
    QTest::newRow("note on") << QByteArray("\x91\x3C\x64", 3) << QList<quint32>{0x643C91u};
    // The word keeps its note-on status here; reading velocity 0 as a release is up to
    // messageFromWord, which receivePath checks for this row.
    QTest::newRow("note on velocity 0")
        << QByteArray("\x90\x3C\x00", 3) << QList<quint32>{0x003C90u};
    QTest::newRow("note off") << QByteArray("\x80\x3C\x40", 3) << QList<quint32>{0x403C80u};
    // Running status from the device comes out as full messages.
    QTest::newRow("running status")
        << QByteArray("\xB0\x07\x10\x07\x11", 5) << QList<quint32>{0x1007B0u, 0x1107B0u};
    // A two-byte message leaves the third byte of the word at zero.
    QTest::newRow("program change") << QByteArray("\xC2\x05", 2) << QList<quint32>{0x05C2u};
    // F8 and F0 41 10 F7 must give no word, and the control change after them must still arrive.
    QTest::newRow("clock and sysex are not channel voice")
        << QByteArray("\xF8\xF0\x41\x10\xF7\xB0\x01\x02", 8) << QList<quint32>{0x0201B0u};
}

void TestMidiInput::receivePath() {
    QFETCH(QByteArray, bytes);
    QFETCH(QList<quint32>, words);
    const std::vector<std::uint32_t> got = received(bytes);
    QCOMPARE(QList<quint32>(got.begin(), got.end()), words);
    if (bytes.startsWith("\x90\x3C\x00"))
        QVERIFY(!tavrin::midiControl::messageFromWord(got.at(0)).pressed);
}

void TestMidiInput::walkerReadsChannelVoiceOnly_data() {
    QTest::addColumn<QList<quint32>>("packet");
    QTest::addColumn<QList<quint32>>("words");
    QTest::newRow("group 0") << QList<quint32>{0x20B00740u} << QList<quint32>{0x004007B0u};
    QTest::newRow("group 5") << QList<quint32>{0x25B00740u} << QList<quint32>{0x004007B0u};
    // Type 4 is two words long, so the second word is data although it looks like a control
    // change. A walker that moved on by one word would also report 0x004007B0.
    QTest::newRow("type 4 skipped whole")
        << QList<quint32>{0x40903C00u, 0x20B00740u, 0x20B00741u} << QList<quint32>{0x004107B0u};
    // Types 0 and 1 take one word each, which puts the note on at the third word.
    QTest::newRow("utility and system skipped")
        << QList<quint32>{0x00000000u, 0x10F80000u, 0x20903C64u} << QList<quint32>{0x643C90u};
    // The last word opens a two-word message with nothing behind it. What was pushed before stays,
    // and the walker must not read past the end.
    QTest::newRow("cut packet") << QList<quint32>{0x20903C64u, 0x40903C00u}
                                << QList<quint32>{0x643C90u};
    // Type F needs four words and only three are there.
    QTest::newRow("128-bit message cut") << QList<quint32>{0xF0000000u, 1u, 2u} << QList<quint32>{};
}

void TestMidiInput::walkerReadsChannelVoiceOnly() {
    QFETCH(QList<quint32>, packet);
    QFETCH(QList<quint32>, words);
    Collect sink;
    midi::walkUmpPacket(reinterpret_cast<const std::uint32_t*>(packet.constData()),
                        std::size_t(packet.size()), sink);
    QCOMPARE(QList<quint32>(sink.words.begin(), sink.words.end()), words);
}

void TestMidiInput::deviceIds_data() {
    QTest::addColumn<QString>("client");
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("ordinal");
    QTest::addColumn<QString>("id");
    // The expected ids are fixed text, so a change in how they are derived fails here. The number
    // can be negative and keeps its sign.
    QTest::newRow("negative") << "Midi Through"
                              << "Midi Through Port-0" << 0 << "coremidi:-1497589821";
    QTest::newRow("first of a pair") << "nanoKONTROL2"
                                     << "nanoKONTROL2 _ CTRL" << 0 << "coremidi:133118499";
    // Both names equal those of the row before; the ordinal alone must lead to a different id.
    QTest::newRow("second of a pair") << "nanoKONTROL2"
                                      << "nanoKONTROL2 _ CTRL" << 1 << "coremidi:1894255285";
    QTest::newRow("other") << "X-TOUCH MINI"
                           << "X-TOUCH MINI MIDI 1" << 0 << "coremidi:1039064487";
}

void TestMidiInput::deviceIds() {
    QFETCH(QString, client);
    QFETCH(QString, port);
    QFETCH(int, ordinal);
    QTEST(midi::deviceId(client, port, ordinal), "id");
}

void TestMidiInput::displayNames_data() {
    QTest::addColumn<QString>("client");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("name");
    // A port name that begins with the client name stands alone; otherwise the two are joined with
    // a colon, as in the next row.
    QTest::newRow("port repeats the client") << "Midi Through"
                                             << "Midi Through Port-0"
                                             << "Midi Through Port-0";
    QTest::newRow("plain port") << "UM-ONE"
                                << "MIDI 1"
                                << "UM-ONE: MIDI 1";
    // When one of the names is empty the other is used without a colon.
    QTest::newRow("no port name") << "Keys"
                                  << ""
                                  << "Keys";
    QTest::newRow("no client name") << ""
                                    << "Port"
                                    << "Port";
}

void TestMidiInput::displayNames() {
    QFETCH(QString, client);
    QFETCH(QString, port);
    QTEST(midi::displayName(client, port), "name");
}

// The count runs 0, 0, 1, 2, 1, 0. If the first release took it to -1, two reservations and one
// release would leave 0, and the check after them would fail.
void TestMidiInput::reservationIsCounted() {
    const std::uint32_t endpoint = 0x1400;
    QVERIFY(!midi::sourceReserved(endpoint));
    midi::reserveSource(endpoint, false);  // releasing an unreserved source does nothing
    midi::reserveSource(endpoint, true);
    midi::reserveSource(endpoint, true);
    midi::reserveSource(endpoint, false);
    QVERIFY(midi::sourceReserved(endpoint));
    midi::reserveSource(endpoint, false);
    QVERIFY(!midi::sourceReserved(endpoint));
    // Endpoint 0 is refused, so it reads as free even right after a reservation.
    midi::reserveSource(0, true);
    QVERIFY(!midi::sourceReserved(0));
}

TAVRIN_TEST(TestMidiInput)
#include "tst_midi_input.moc"
