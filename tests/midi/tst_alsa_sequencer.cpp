/*
 * Runs the process's real ALSA sequencer client against whatever the machine offers, so the two
 * cases exclude each other: each looks for /dev/snd/seq and skips itself on the other kind of
 * machine. Both store a control record in a scratch settings file before they construct a
 * MidiControlInput, then follow its status key. A message handler installed before the first case
 * collects warnings for the whole run, and the case without a sequencer counts them.
 */
#include "common/tavrin_test.h"
#include "midi/midi_control_input.h"
#include "operations/controller_operations.h"
#include "platform/midi/midi_input.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>

// The process's MIDI client on the real ALSA sequencer. The build machines have no
// /dev/snd/seq; a machine with the sequencer (and snd-seq-dummy) runs the second case.

namespace midi = tavrin::midi;
using Action = ControllerOperations::Action;

namespace {

QStringList& capturedLines() {
    static QStringList lines;
    return lines;
}
QtMessageHandler previousHandler = nullptr;
void capture(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    // Other types go on to the previous handler without being kept, so the number of captured
    // lines is a number of warnings.
    if (type == QtWarningMsg)
        capturedLines().append(text);
    // Still null for a message that arrives after the handler is installed but before initTestCase
    // has stored the returned pointer.
    if (previousHandler)
        previousHandler(type, context, text);
}

// Binds note 60 on channel 1 to TakeOnAir for the given device id. It has to run before the input
// is constructed: the case with the dummy port never calls reload to pick up a later record.
void storeRecord(const QString& device) {
    const QJsonObject record{
        {"enabled", true},
        {"device", device},
        {"bindings",
         QJsonDocument::fromJson(R"({"TakeOnAir": {"type": "note", "channel": 1, "number": 60}})")
             .object()}};
    QSettings settings(qApp->property("tavrin.settingsFile").toString(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("midi/control"), record.toVariantMap());
    settings.sync();
}

// One track: note 60 on, a tick later off.
QByteArray noteFile() {
    // The length is given because the data holds zero bytes, at which a plain C string would end.
    // The second delta time is 0x0A, so the note off follows 10 ticks after the note on.
    const QByteArray track("\x00\x90\x3C\x64\x0A\x80\x3C\x00\x00\xFF\x2F\x00", 12);
    // A header chunk of 6 bytes: format 0, one track, 0x60 = 96 ticks per quarter note. The 18
    // bytes end with the track chunk's tag, whose length comes next.
    QByteArray file("MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60MTrk", 18);
    // Chunk lengths are big-endian, so the highest byte goes first: 12 becomes 00 00 00 0C.
    for (int shift : {24, 16, 8, 0})
        file.append(char((track.size() >> shift) & 0xFF));
    return file + track;
}

}  // namespace

class TestAlsaSequencer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void withoutTheSequencerTheInputWaitsAndWarnsOnce();
    void aplaymidiThroughTheDummySequencerRunsTheAction();
};

void TestAlsaSequencer::initTestCase() {
    // Comes before any record is stored, because storeRecord takes its path from this property.
    qApp->setProperty("tavrin.settingsFile",
                      tavrin::test::scratchDirectory() + QStringLiteral("/user.ini"));
    previousHandler = qInstallMessageHandler(capture);
}

void TestAlsaSequencer::withoutTheSequencerTheInputWaitsAndWarnsOnce() {
    if (QFile::exists(QStringLiteral("/dev/snd/seq")))
        QSKIP("this machine has an ALSA sequencer");
    // A well-formed id of a port that cannot be present here, so the input has something to look
    // for.
    storeRecord(midi::deviceId("Midi Through", "Midi Through Port-0", 0));
    ControllerOperations operations;
    tavrin::MidiControlInput input(&operations, [](const QString&) {});
    QTRY_COMPARE(input.statusKey(), QStringLiteral("midi.disconnected"));
    // The client reports its opening status: negative for an error, 0 when it is open.
    QVERIFY(midi::client() < 0);
    // Every later refresh reads the same broken client: the warning stays the one told.
    for (int i = 0; i < 3; ++i) {
        QVERIFY(tavrin::MidiControlInput::devices().isEmpty());
        input.reload();
    }
    QTRY_COMPARE(input.statusKey(), QStringLiteral("midi.disconnected"));
    const QStringList warnings =
        capturedLines().filter(QStringLiteral("MIDI ALSA sequencer discovery failed status="));
    QCOMPARE(warnings.size(), 1);
    QCOMPARE(warnings.at(0),
             QStringLiteral("MIDI ALSA sequencer discovery failed status= %1").arg(midi::client()));
    // Stricter than the filter above: no other warning may have appeared since the handler was
    // installed.
    QCOMPARE(capturedLines().size(), 1);

    // The open fails on the client's status, so no word arrives and no sink is needed. The
    // endpoint 0x1400 stands for client 20, port 0.
    tavrin::MidiInput direct(nullptr);
    QCOMPARE(direct.open(midi::Device{"coremidi:1", "x", 0x1400}),
             QStringLiteral("ALSA sequencer status %1").arg(midi::client()));
}

void TestAlsaSequencer::aplaymidiThroughTheDummySequencerRunsTheAction() {
    if (!QFile::exists(QStringLiteral("/dev/snd/seq")))
        QSKIP("no ALSA sequencer on this machine (/dev/snd/seq)");
    const QString aplaymidi = QStandardPaths::findExecutable(QStringLiteral("aplaymidi"));
    if (aplaymidi.isEmpty())
        QSKIP("aplaymidi (alsa-utils) is not installed");
    QCOMPARE(midi::client(), 0);
    midi::Device through;
    for (const midi::Device& device : tavrin::MidiControlInput::devices()) {
        // An id left empty after the loop means the port was not listed, which skips the case.
        if (device.name == QLatin1String("Midi Through Port-0"))
            through = device;
    }
    if (through.id.isEmpty())
        QSKIP("no snd-seq-dummy port \"Midi Through Port-0\"");

    storeRecord(through.id);
    ControllerOperations operations;
    QObject owner;
    int takes = 0;
    // Counts real executions, so the end of the test can tell one press from two messages.
    operations.bind(Action::TakeSelectedOnAir, &owner, [&] { ++takes; });
    tavrin::MidiControlInput input(&operations, [&](const QString& id) {
        if (id == QLatin1String("TakeOnAir"))
            operations.executeFrom("MIDI", Action::TakeSelectedOnAir);
    });
    QTRY_COMPARE(input.statusKey(), QStringLiteral("midi.connected"));

    const QString path = tavrin::test::scratchDirectory() + QStringLiteral("/note.mid");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(noteFile());
    file.close();
    // Set up before the player starts, so the first note cannot be missed.
    QSignalSpy received(&input, &tavrin::MidiControlInput::received);
    // An endpoint holds the client number above its low 8 bits and the port in them; aplaymidi
    // takes them as client:port, so 0x0E00 would become 14:0.
    const QString port =
        QStringLiteral("%1:%2").arg(through.endpoint >> 8).arg(through.endpoint & 0xFF);
    // Blocks until the player has exited; a player that cannot start or crashes gives a negative
    // result and fails here too. The messages are handled afterwards, while QTRY_COMPARE runs the
    // event loop.
    QCOMPARE(QProcess::execute(aplaymidi, {QStringLiteral("-p"), port, path}), 0);
    QTRY_COMPARE(received.size(), 2);  // the note on and its note off
    // The note off is reported as received but must not run the action a second time.
    QCOMPARE(takes, 1);
}

TAVRIN_TEST(TestAlsaSequencer)
#include "tst_alsa_sequencer.moc"
