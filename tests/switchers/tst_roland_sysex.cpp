/*
 * Checks that Roland system exclusive messages are built and taken apart correctly. rolandSysEx
 * wraps a body in the header, model id, checksum and closing F7; the known messages are compared
 * byte for byte and also sent through alsa-lib's MIDI event coder. The random test feeds built
 * messages straight back to decodeRolandSysEx, and the refusal rows are variations of one accepted
 * message. The V-8HD device class is only asked to build messages here and is not opened.
 */
#include "common/tavrin_test.h"
#include "switchers/roland_sysex.h"
#include "switchers/roland_v8hd_midi_switcher.h"

#include <alsa/asoundlib.h>

#include <QRandomGenerator>

using tavrin::RolandSwitcherModel;

namespace {

// fromHex skips characters that are not hex digits. The expected texts below are split in mid-byte
// in places, which is harmless because the compiler joins adjacent literals first.
QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

// The bytes through alsa-lib's encoder into sequencer events and back through its decoder
// without running status, as they travel between the switcher and the transport.
QByteArray throughTheSequencer(const QByteArray& message) {
    snd_midi_event_t* encoder = nullptr;
    snd_midi_event_t* decoder = nullptr;
    snd_midi_event_new(512, &encoder);
    snd_midi_event_new(16, &decoder);
    snd_midi_event_no_status(decoder, 1);
    QByteArray out;
    const auto* data = reinterpret_cast<const unsigned char*>(message.constData());
    long remaining = message.size();
    while (remaining > 0) {
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        // The encoder stops at the byte that completes an event and returns how many it took; type
        // NONE means the bytes ended without completing one. A system exclusive event points into
        // the encoder's buffer, so it has to be decoded before the next encode call or the free.
        const long used = snd_midi_event_encode(encoder, data, remaining, &event);
        if (used <= 0)
            break;
        data += used;
        remaining -= used;
        if (event.type == SND_SEQ_EVENT_NONE)
            continue;
        unsigned char bytes[600];
        const long length = snd_midi_event_decode(decoder, bytes, sizeof bytes, &event);
        if (length > 0)
            out.append(reinterpret_cast<const char*>(bytes), int(length));
    }
    snd_midi_event_free(encoder);
    snd_midi_event_free(decoder);
    return out;
}

}  // namespace

class TestRolandSysEx : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Layout of an expected message: f0, 41 for Roland, the device id, the model id, the command,
    // the body, the checksum and f7. The checksum brings the body's sum to a multiple of 128: 00
    // 12 00 02 adds up to 20, and 128 - 20 is 108, or 6c.
    void buildsTheKnownMessages_data() {
        QTest::addColumn<RolandSwitcherModel>("model");
        QTest::addColumn<int>("command");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("V-8HD input 3 on program")
            << RolandSwitcherModel::V8Hd << 0x12 << hex("00120002")
            << hex("f0411000000068120012000"
                   "26cf7");
        QTest::newRow("V-8HD tally request")
            << RolandSwitcherModel::V8Hd << 0x11 << hex("0c0000000008")
            << hex("f041100000006811"
                   "0c00000000086cf7");
        QTest::newRow("VR-4HD status request")
            << RolandSwitcherModel::Vr4Hd << 0x11 << hex("000700000001")
            << hex("f04110000000291100070000000178f7");
        QTest::newRow("V-02HD MK II FTB off: five-byte model id")
            << RolandSwitcherModel::V02HdMk2 << 0x12 << hex("00250340")
            << hex("f0411000000000"
                   "0a120025034018f7");
        QTest::newRow("V-1SDI FTB off: two data bytes")
            << RolandSwitcherModel::V1Sdi << 0x12 << hex("7103060100")
            << hex("f04110000000311271030601"
                   "0005f7");
        // The sum is 0, and the checksum must be 00, not 80: 128 has to wrap round, because a byte
        // inside the message may not have its top bit set.
        QTest::newRow("empty body") << RolandSwitcherModel::Vr4Hd << 0x12 << QByteArray()
                                    << hex("f0411000000029120"
                                           "0f7");
    }

    void buildsTheKnownMessages() {
        QFETCH(RolandSwitcherModel, model);
        QFETCH(int, command);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, expected);
        const QByteArray message = tavrin::rolandSysEx(model, 0x10, command, body);
        QCOMPARE(message.toHex(' '), expected.toHex(' '));
        // Every message reaches the other side unchanged.
        QCOMPARE(throughTheSequencer(message).toHex(' '), expected.toHex(' '));
    }

    void deviceBuildersUseItsModelAndDeviceId() {
        tavrin::RolandModelSettings settings;
        settings.midiDeviceId = 3;  // every USB-MIDI model but the V-1HD talks as 0x10
        tavrin::RolandV8HdMidiSwitcher v8hd(RolandSwitcherModel::V8Hd, settings, true);
        QCOMPARE(v8hd.makeDataRequestMessage(0x0C, 0, 0, 0, 0, 8).toHex(),
                 QByteArray("f0411000000068110c00000000086cf7"));
        QCOMPARE(v8hd.makeDataSetMessage(0x00, 0x12, 0x00, hex("02")).toHex(),
                 QByteArray("f041100000006812001200026cf7"));
    }

    void checksumClosesEveryBody() {
        // The fixed seed makes a failing body come back on the next run.
        QRandomGenerator random(62);
        const RolandSwitcherModel models[] = {RolandSwitcherModel::V8Hd,
                                              RolandSwitcherModel::V02HdMk2};
        for (int round = 0; round < 10000; ++round) {
            // Four to 42 bytes: three for the address and at least one for data, since the decoder
            // refuses a message without data.
            QByteArray body(3 + int(random.bounded(1, 40)), Qt::Uninitialized);
            for (char& byte : body)
                byte = char(random.bounded(0x80));
            const RolandSwitcherModel model = models[round % 2];
            const QByteArray message = tavrin::rolandSysEx(model, 0x10, 0x12, body);
            int sum = 0;
            // Counts from the end, so the length of the model id does not matter: of a 14-byte
            // V-8HD message with a four-byte body it adds bytes 8 to 12, the body and the
            // checksum, and leaves out f7.
            for (qsizetype i = message.size() - 2 - body.size(); i < message.size() - 1; ++i)
                sum += std::uint8_t(message.at(i));
            QVERIFY2(sum % 128 == 0, body.toHex().constData());
            QByteArray address;
            QByteArray data;
            QVERIFY(tavrin::decodeRolandSysEx(model, 0x10, message, &address, &data));
            QCOMPARE(address, body.left(3));
            QCOMPARE(data, body.mid(3));
        }
    }

    void decodeRefuses_data() {
        QTest::addColumn<QByteArray>("message");
        const QByteArray good =
            tavrin::rolandSysEx(RolandSwitcherModel::Vr4Hd, 0x10, 0x12, hex("00070001"));
        // The base message must be accepted first, or the refusals would prove nothing; both
        // output pointers may be null.
        QVERIFY(
            tavrin::decodeRolandSysEx(RolandSwitcherModel::Vr4Hd, 0x10, good, nullptr, nullptr));
        QTest::newRow("RQ1") << tavrin::rolandSysEx(RolandSwitcherModel::Vr4Hd, 0x10, 0x11,
                                                    hex("000700000001"));
        QTest::newRow("other device id")
            << tavrin::rolandSysEx(RolandSwitcherModel::Vr4Hd, 0x11, 0x12, hex("00070001"));
        QTest::newRow("other model")
            << tavrin::rolandSysEx(RolandSwitcherModel::V8Hd, 0x10, 0x12, hex("00070001"));
        QByteArray offByOne = good;
        offByOne[offByOne.size() - 2] = char(offByOne.at(offByOne.size() - 2) + 1);
        QTest::newRow("checksum off by one") << offByOne;
        QByteArray high = good;
        high[11] = char(0x80);  // the data byte; the checksum still closes modulo 128
        // The body's sum goes from 8 to 135, which is 7 modulo 128, so 78 has to become 79; the
        // top bit is then the only reason left to refuse.
        high[12] = char((std::uint8_t(good.at(12)) + 1) & 0x7F);
        QTest::newRow("data byte 0x80") << high;
        QTest::newRow("no data byte")
            << tavrin::rolandSysEx(RolandSwitcherModel::Vr4Hd, 0x10, 0x12, hex("000700"));
        QTest::newRow("no F7") << good.left(good.size() - 1) + char(0x00);
        QTest::newRow("cut short") << good.left(good.size() - 1);
    }

    void decodeRefuses() {
        QFETCH(QByteArray, message);
        // A refused message must leave the caller's buffers as they were, so they start with
        // recognisable text.
        QByteArray address("untouched");
        QByteArray data("untouched");
        QVERIFY(
            !tavrin::decodeRolandSysEx(RolandSwitcherModel::Vr4Hd, 0x10, message, &address, &data));
        QCOMPARE(address, QByteArray("untouched"));
        QCOMPARE(data, QByteArray("untouched"));
    }

    void decodeReturnsEveryDataByte() {
        const QByteArray message =
            tavrin::rolandSysEx(RolandSwitcherModel::V8Hd, 0x10, 0x12, hex("0c000000020100"));
        QByteArray address;
        QByteArray data;
        QVERIFY(
            tavrin::decodeRolandSysEx(RolandSwitcherModel::V8Hd, 0x10, message, &address, &data));
        QCOMPARE(address, hex("0c0000"));
        QCOMPARE(data, hex("00020100"));
        QCOMPARE(tavrin::rolandHexText(message.left(3)), QStringLiteral("f0 41 10"));
    }
};

TAVRIN_TEST(TestRolandSysEx)
#include "tst_roland_sysex.moc"
