/*
 * Drives MidiControlInput from device discovery to executed operations, with an in-process
 * sequencer in place of the system's. Bytes sent from a loopback source reach the client thread,
 * pass through the subscribed port into the input's queue and are dispatched by its poll on the
 * test's thread. Cases about dispatch alone skip the source and call enqueueMessage and
 * pollMessages directly, which makes the batches exact. The sequencer is installed once for the
 * process and shared by the cases, so each removes its sources and gets a fresh log.
 */
#include "common/tavrin_test.h"
#include "loopback_sequencer.h"
#include "midi/message_queue.h"
#include "midi/midi_control_input.h"
#include "operations/controller_operations.h"
#include "operations/controller_shortcuts.h"
#include "platform/midi/midi_input.h"

#include <QApplication>
#include <QDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QWidget>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

namespace midi = tavrin::midi;
using Action = ControllerOperations::Action;

namespace {

const QString kReserved = QStringLiteral("This MIDI input is reserved for Roland V-8HD control.");

// The packed form that enqueueMessage takes: status in the low byte, then data1, then data2, so
// word(0xB0, 7, 64) is 0x4007B0.
constexpr std::uint32_t word(int status, int data1, int data2) {
    return std::uint32_t(status) | std::uint32_t(data1) << 8 | std::uint32_t(data2) << 16;
}

// Takes ints because values such as 0x90 do not fit a signed char and would be rejected as
// narrowing in a braced list of char.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int value : values)
        out.append(char(value));
    return out;
}

// Log lines of the running test, beside the normal output.
QStringList& capturedLines() {
    static QStringList lines;
    return lines;
}
QtMessageHandler previousHandler = nullptr;
void capture(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    // Keeps text of every type, since the tests look for ordinary log lines as well as warnings.
    capturedLines().append(text);
    if (previousHandler)
        previousHandler(type, context, text);
}
// Counts lines that hold both texts, in any order; a line counts once however often a text occurs
// in it.
int linesContaining(const QString& a, const QString& b = QString()) {
    int count = 0;
    for (const QString& line : capturedLines())
        count += line.contains(a) && line.contains(b);
    return count;
}

// Stores a record with one note binding and one fader binding. An input that already exists sees
// it only after reload; otherwise it has to be stored before the Controller is built.
void storeRecord(const QString& device, bool enabled = true, bool pickup = false) {
    QJsonObject bindings = QJsonDocument::fromJson(R"({
        "TakeOnAir": {"type": "note", "channel": 1, "number": 60},
        "SetMasterVolume": {"type": "cc", "channel": 1, "number": 7}})")
                               .object();
    if (pickup) {
        // value() returns a copy, so the changed object has to be inserted again to take effect.
        QJsonObject volume = bindings.value("SetMasterVolume").toObject();
        volume.insert("pickup", true);
        bindings.insert("SetMasterVolume", volume);
    }
    const QJsonObject record{{"enabled", enabled}, {"device", device}, {"bindings", bindings}};
    QSettings settings(qApp->property("tavrin.settingsFile").toString(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("midi/control"), record.toVariantMap());
    settings.sync();
}

// Words are pushed by the sequencer's client thread while the test counts them on its own, so both
// sides take the lock.
struct CollectingSink final : midi::WordSink {
    std::mutex mutex;
    std::vector<std::uint32_t> words;
    void push(std::uint32_t word) noexcept override {
        const std::lock_guard lock(mutex);
        words.push_back(word);
    }
    std::size_t count() {
        const std::lock_guard lock(mutex);
        return words.size();
    }
};

// The real registry and the real shortcut table, wired the way the main controller wires them.
struct Controller {
    QWidget window;
    ControllerOperations operations;
    QObject owner;
    int takes = 0;
    QList<int> volumes;
    QStringList sources;
    int masterLevel = 0;
    // Set to false to play an operation that refuses the new level.
    bool acceptVolume = true;
    std::unique_ptr<ControllerShortcuts> shortcuts;
    std::unique_ptr<tavrin::MidiControlInput> input;

    Controller() {
        operations.bind(Action::TakeSelectedOnAir, &owner, [this] { ++takes; });
        // The level is recorded before the answer is decided, so a refused request still appears
        // in volumes while masterLevel stays as it was.
        operations.bind(Action::SetMasterVolume, &owner, [this](int level) {
            volumes.append(level);
            if (acceptVolume)
                masterLevel = level;
            return acceptVolume;
        });
        // Notes where each operation came from, so a test can show that presses and faders both
        // arrive as MIDI.
        QObject::connect(
            &operations, &ControllerOperations::operationAboutToExecute, &owner,
            [this](Action, const QVariantList&, const QString& source) { sources.append(source); });
        shortcuts = std::make_unique<ControllerShortcuts>(&window, nullptr, nullptr, &operations,
                                                          nullptr, nullptr, nullptr);
        // Shortcut ids go through the shortcut table and reach the bound operation from there,
        // with the source name attached.
        input = std::make_unique<tavrin::MidiControlInput>(
            &operations, [this](const QString& id) { shortcuts->triggerAction(id, "MIDI"); });
        // Reads the level at each call, so pickup compares the fader with the current level, not
        // with the one at construction.
        input->setVolumeValueProvider([this](const QString&) { return masterLevel; });
    }
};

}  // namespace

class TestMidiControlInput : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void listsUsableSourcesWithStableIds();
    void notesRunTheShortcutOncePerPressAndFadersSetTheVolume();
    void failingReadsAreToldOncePerChange();
    void modalDialogSuspendsDispatch();
    void reloadFromReceivedDropsTheRestOfTheBatch();
    void overflowDiscardsThePeriodAndTheNextPressFires();
    void deviceComesAndGoes();
    void reservedSourceClosesWithinOnePollAndDeliversNothing();
    void configurationModeReportsAndExecutesNothing();
    void volumeWithoutProviderOrRefusedIsNotKept();
    void stopIsFinal();

private:
    // Stays valid after the move in initTestCase because moving the owning pointer does not move
    // the object.
    LoopbackSequencer* sequencer = nullptr;  // owned by the process's MIDI client
    std::vector<std::uint32_t> sources;
    // Remembers the endpoint for cleanup. A test that calls the sequencer's own addSource must add
    // the result to the list itself.
    std::uint32_t addSource(const char* client, const char* port) {
        sources.push_back(sequencer->addSource(client, port));
        return sources.back();
    }
};

void TestMidiControlInput::initTestCase() {
    // The raw pointer is taken before ownership passes on, and the backend is installed before the
    // first call of midi::client().
    auto loopback = std::make_unique<LoopbackSequencer>();
    sequencer = loopback.get();
    QVERIFY(midi::installSequencerBackend(std::move(loopback)));
    QCOMPARE(midi::client(), 0);
    // A backend is accepted once per process; the second one is refused and the first stays in
    // use.
    QVERIFY(!midi::installSequencerBackend(std::make_unique<LoopbackSequencer>()));
    qApp->setProperty("tavrin.settingsFile",
                      tavrin::test::scratchDirectory() + QStringLiteral("/user.ini"));
    previousHandler = qInstallMessageHandler(capture);
}

void TestMidiControlInput::init() {
    // Line counts in the tests are absolute, so lines from the test before must be gone.
    capturedLines().clear();
}

void TestMidiControlInput::cleanup() {
    // Also runs after a failed test, so reads that were made to fail cannot spoil the next one.
    sequencer->failReads(0);
    // Some tests have removed a source themselves, so this may name an endpoint that is already
    // gone.
    for (std::uint32_t source : sources)
        sequencer->removeSource(source);
    sources.clear();
}

void TestMidiControlInput::listsUsableSourcesWithStableIds() {
    addSource("Midi Through", "Midi Through Port-0");
    // This source and the next three must stay out of the list: client 0, a port marked as not
    // exported, a port that can only be written to, and one that can be read but not subscribed
    // to.
    sources.push_back(sequencer->addSource("System", "Timer", LoopbackSequencer::kReadable, 0));
    sources.push_back(sequencer->addSource(
        "Hidden", "Private", LoopbackSequencer::kReadable | SND_SEQ_PORT_CAP_NO_EXPORT));
    sources.push_back(sequencer->addSource("Synth", "In only", SND_SEQ_PORT_CAP_WRITE));
    sources.push_back(sequencer->addSource("Synth", "No subscription", SND_SEQ_PORT_CAP_READ));
    // Two ports with equal names must still get different ids, so that a stored id picks one of
    // them.
    const std::uint32_t first = addSource("nanoKONTROL2", "nanoKONTROL2 _ CTRL");
    const std::uint32_t second = addSource("nanoKONTROL2", "nanoKONTROL2 _ CTRL");
    addSource("UM-ONE", "MIDI 1");
    addSource("", "");

    const QList<tavrin::MidiControlInput::Device> devices = tavrin::MidiControlInput::devices();
    QStringList listed;
    for (const auto& device : devices)
        listed << device.id + QLatin1Char(' ') + device.name;
    // The first ids are written out as numbers because stored records contain them: a changed
    // derivation would lose the user's device. A port name that begins with its client's name
    // stands alone, another gets the client's name in front, and a port without names shows its
    // id.
    QCOMPARE(listed, (QStringList{"coremidi:-1497589821 Midi Through Port-0",
                                  "coremidi:133118499 nanoKONTROL2 _ CTRL",
                                  "coremidi:1894255285 nanoKONTROL2 _ CTRL",
                                  midi::deviceId("UM-ONE", "MIDI 1", 0) + " UM-ONE: MIDI 1",
                                  midi::deviceId("", "", 0) + " " + midi::deviceId("", "", 0)}));
    QCOMPARE(devices.at(1).endpoint, first);
    QCOMPARE(devices.at(2).endpoint, second);
    QVERIFY(midi::endpointAvailable(first));
    // Index 2 is the port marked as not exported; index 1, used below, belongs to client 0. Lookup
    // by endpoint follows the same filter as the list.
    QVERIFY(!midi::endpointAvailable(sources.at(2)));
    QCOMPARE(midi::endpointId(second), QStringLiteral("coremidi:1894255285"));
    QVERIFY(midi::endpointId(sources.at(1)).isEmpty());

    // Our own input port is never listed, also while it is open.
    tavrin::MidiInput input(std::make_shared<CollectingSink>());
    // An empty string means success; any other result is the error text.
    QCOMPARE(input.open(devices.at(0)), QString());
    QCOMPARE(sequencer->portCount(), 1);
    QCOMPARE(tavrin::MidiControlInput::devices().size(), devices.size());
    // A listed device whose port went away fails with the errno of a missing device.
    sequencer->removeSource(second);
    // The device comes from the list made before the removal, so the open works with an endpoint
    // that no longer exists. It also closes the earlier connection, which leaves no port behind.
    QCOMPARE(input.open(devices.at(2)), QStringLiteral("ALSA sequencer status -19"));
    QVERIFY(!input.isOpen());
    QCOMPARE(sequencer->portCount(), 0);
}

void TestMidiControlInput::notesRunTheShortcutOncePerPressAndFadersSetTheVolume() {
    const std::uint32_t source = addSource("Pads", "Pads MIDI 1");
    storeRecord(midi::deviceId("Pads", "Pads MIDI 1", 0));
    Controller controller;
    QTRY_COMPARE(controller.input->statusKey(), QStringLiteral("midi.connected"));
    QVERIFY(sequencer->subscribed(source));

    // The second note on arrives without a release between, so it counts as the same press. The
    // release and press in the next packet bring the second take.
    sequencer->send(source, bytes({0x90, 60, 100, 0x90, 60, 100}));  // held, repeated
    sequencer->send(source, bytes({0x80, 60, 0, 0x90, 60, 90}));     // released, pressed
    sequencer->send(source, bytes({0xB0, 7, 64}));
    // The fader was sent last, so once its level is there the notes have been handled and takes
    // can be compared without waiting.
    QTRY_COMPARE(controller.volumes, QList<int>{-163});  // processed after the notes
    QCOMPARE(controller.takes, 2);
    // Two takes and one volume change, each naming MIDI as its source.
    QCOMPARE(controller.sources, QStringList(3, QStringLiteral("MIDI")));
    QCOMPARE(linesContaining("OP request", "action=TakeSelectedOnAir"), 2);
    QCOMPARE(linesContaining("OP request", "source=MIDI"), 3);
}

// A read that keeps failing is told once per status, not at every retry; its end is told
// once, and events flow again.
void TestMidiControlInput::failingReadsAreToldOncePerChange() {
    const std::uint32_t source = addSource("Pads", "Pads MIDI 1");
    storeRecord(midi::deviceId("Pads", "Pads MIDI 1", 0));
    Controller controller;
    QTRY_COMPARE(controller.input->statusKey(), QStringLiteral("midi.connected"));
    const QString failed = QStringLiteral("MIDI ALSA sequencer input status=");
    const QString recovered = QStringLiteral("MIDI ALSA sequencer input works again");
    // The second status follows without a good read between them, so it must be told as a change,
    // not as a recovery.
    for (const int status : {-EIO, -ENODEV}) {
        // The counter runs on over the whole process, so progress is measured from its value here.
        const int before = sequencer->failedReads();
        sequencer->failReads(status);
        // Several failed retries have to happen first; a single one could not show that repeats
        // stay silent.
        QTRY_VERIFY_WITH_TIMEOUT(sequencer->failedReads() >= before + 5, 30000);
    }
    QCOMPARE(linesContaining(failed), 2);
    QCOMPARE(linesContaining(failed, QString::number(-EIO)), 1);
    QCOMPARE(linesContaining(failed, QString::number(-ENODEV)), 1);
    QCOMPARE(linesContaining(recovered), 0);

    sequencer->failReads(0);
    // A read succeeds only when there is an event to return, so this note is what ends the
    // failure. The line about it names the last status.
    sequencer->send(source, bytes({0x90, 60, 100}));
    QTRY_COMPARE(controller.takes, 1);
    QCOMPARE(linesContaining(recovered, QString::number(-ENODEV)), 1);

    // The same failure again, after a good read, is a change again.
    const int before = sequencer->failedReads();
    sequencer->failReads(-EIO);
    QTRY_VERIFY_WITH_TIMEOUT(sequencer->failedReads() >= before + 5, 30000);
    QCOMPARE(linesContaining(failed, QString::number(-EIO)), 2);
    // Still the one from before: a new failure does not tell of a recovery.
    QCOMPARE(linesContaining(recovered), 1);
}

void TestMidiControlInput::modalDialogSuspendsDispatch() {
    const std::uint32_t source = addSource("Pads", "Pads MIDI 1");
    storeRecord(midi::deviceId("Pads", "Pads MIDI 1", 0));
    Controller controller;
    QTRY_COMPARE(controller.input->statusKey(), QStringLiteral("midi.connected"));
    QDialog dialog;
    dialog.setModal(true);
    dialog.show();
    // Dispatch depends on the active modal widget, so the messages must wait until the dialog has
    // become that.
    QTRY_VERIFY(QApplication::activeModalWidget());
    QSignalSpy received(controller.input.get(), &tavrin::MidiControlInput::received);
    sequencer->send(source, bytes({0x90, 60, 100, 0xB0, 7, 90}));
    // Messages are still reported while a dialog is open; what is held back is the operation, as
    // the log lines below say.
    QTRY_COMPARE(received.size(), 2);
    QCOMPARE(controller.takes, 0);
    QVERIFY(controller.volumes.isEmpty());
    QCOMPARE(linesContaining("MIDI input note", "result= modal"), 1);
    QCOMPARE(linesContaining("MIDI input cc", "result= modal"), 1);

    // The press made while the dialog was open does not fire once it is gone.
    dialog.close();
    QTRY_VERIFY(!QApplication::activeModalWidget());
    // The first note on repeats the press from the dialog, which still counts as held. Only after
    // the release is the last one a new press, so three messages give one take.
    sequencer->send(source, bytes({0x90, 60, 100, 0x80, 60, 0, 0x90, 60, 100}));
    QTRY_COMPARE(received.size(), 5);
    QCOMPARE(controller.takes, 1);
}

void TestMidiControlInput::reloadFromReceivedDropsTheRestOfTheBatch() {
    storeRecord(QString());
    Controller controller;
    storeRecord(QString(), true);
    controller.input->reload();
    int reloads = 0;
    // Connected before the spy, so the reload has already happened when the spy records the same
    // signal.
    QObject::connect(controller.input.get(), &tavrin::MidiControlInput::received, &controller.owner,
                     [&] {
                         // Reloads for the first message only; otherwise the later batch would be
                         // cut short as well.
                         if (reloads++ == 0)
                             controller.input->reload();
                     });
    QSignalSpy received(controller.input.get(), &tavrin::MidiControlInput::received);
    controller.input->enqueueMessage(word(0x90, 60, 100));
    controller.input->enqueueMessage(word(0x90, 61, 100));
    controller.input->pollMessages();
    // Note 61 was in the same batch and is dropped with it.
    QCOMPARE(received.size(), 1);
    QCOMPARE(controller.takes, 0);  // the reload came before the first one ran, too

    // The held note survived the reload on the same device; the next new press runs.
    controller.input->enqueueMessage(word(0x90, 60, 100));
    controller.input->enqueueMessage(word(0x80, 60, 0));
    // The press that runs: the first of these three words repeats the held note and the second
    // releases it.
    controller.input->enqueueMessage(word(0x90, 60, 100));
    controller.input->pollMessages();
    QCOMPARE(controller.takes, 1);
}

void TestMidiControlInput::overflowDiscardsThePeriodAndTheNextPressFires() {
    storeRecord(QString());
    Controller controller;
    controller.input->enqueueMessage(word(0x90, 60, 100));
    controller.input->pollMessages();
    QCOMPARE(controller.takes, 1);

    QSignalSpy received(controller.input.get(), &tavrin::MidiControlInput::received);
    controller.input->enqueueMessage(word(0x80, 60, 0));  // this release is lost with the lane
    // With the release this makes 1,025 notes, one more than the lane holds. They are on channel
    // 2, so they could not match the binding on channel 1.
    for (int i = 0; i < 1024; ++i)
        controller.input->enqueueMessage(word(0x91, i & 0x7F, 1));
    controller.input->pollMessages();
    QCOMPARE(received.size(), 0);
    QCOMPARE(controller.input->statusKey(), QStringLiteral("midi.overflow"));

    // Runs although no release was seen: the overflow has cleared the held notes. If it had not,
    // note 60 would count as held and this press would be ignored.
    controller.input->enqueueMessage(word(0x90, 60, 100));
    controller.input->pollMessages();
    QCOMPARE(controller.takes, 2);
}

void TestMidiControlInput::deviceComesAndGoes() {
    // The record names a device that does not exist yet, so the input starts out searching.
    storeRecord(midi::deviceId("Faders", "Faders Port", 0));
    Controller controller;
    QStringList statuses;
    QObject::connect(controller.input.get(), &tavrin::MidiControlInput::connectionChanged,
                     &controller.owner, [&] { statuses << controller.input->statusKey(); });
    controller.input->reload();
    QTRY_COMPARE(controller.input->statusKey(), QStringLiteral("midi.disconnected"));
    QCOMPARE(statuses, (QStringList{"midi.disconnected"}));  // searching was already set
    QCOMPARE(linesContaining("MIDI connection midi.searching"), 1);

    const std::uint32_t first = addSource("Faders", "Faders Port");
    // Shorter than the 5 seconds a plain QTRY_COMPARE allows, so this also limits how long the
    // input may take to notice the device.
    QTRY_COMPARE_WITH_TIMEOUT(controller.input->statusKey(), QStringLiteral("midi.connected"),
                              2500);
    QVERIFY(sequencer->subscribed(first));

    // Replugged: another client number, the same names and id, a new endpoint.
    sequencer->removeSource(first);
    const std::uint32_t again = addSource("Faders", "Faders Port");
    QVERIFY(again != first);
    // Waits for the subscription, not the status: the key may still say connected from the port
    // that was just removed.
    QTRY_VERIFY_WITH_TIMEOUT(sequencer->subscribed(again), 2500);
    QCOMPARE(controller.input->statusKey(), QStringLiteral("midi.connected"));
    // The port for the old endpoint must be gone; a second one would remain after each replug.
    QCOMPARE(sequencer->portCount(), 1);
    sequencer->send(again, bytes({0xB0, 7, 127}));
    QTRY_COMPARE(controller.volumes, QList<int>{60});
}

void TestMidiControlInput::reservedSourceClosesWithinOnePollAndDeliversNothing() {
    // The input itself: once reserved, nothing more reaches its sink.
    const std::uint32_t source = addSource("Switcher", "Switcher MIDI 1");
    // The display name is left empty; the open needs the id and the endpoint.
    const midi::Device device{midi::deviceId("Switcher", "Switcher MIDI 1", 0), "", source};
    auto sink = std::make_shared<CollectingSink>();
    {
        tavrin::MidiInput input(sink);
        QCOMPARE(input.open(device), QString());
        sequencer->send(source, bytes({0x90, 1, 1}));
        sequencer->waitUntilDelivered();
        QCOMPARE(sink->count(), 1u);
        // Reserves from another thread and joins it, so the reservation is complete, and must be
        // visible here, before the next check.
        std::thread([source] { midi::reserveSource(source, true); }).join();
        QVERIFY(input.reserved());
        sequencer->send(source, bytes({0x90, 2, 2}));
        // Needed for a check that nothing happened: without it the count could be read before the
        // second note was even handled.
        sequencer->waitUntilDelivered();
        QCOMPARE(sink->count(), 1u);
        QCOMPARE(input.open(device), kReserved);
        QVERIFY(!input.isOpen());
        // Released so that the second half can connect to the same source; the block also destroys
        // this input, so that its port does not count below.
        midi::reserveSource(source, false);
    }

    // The control input: closed within one poll, shown with the reserved detail, reopened when
    // the switcher lets go.
    storeRecord(device.id);
    Controller controller;
    QTRY_COMPARE(controller.input->statusKey(), QStringLiteral("midi.connected"));
    std::thread([source] { midi::reserveSource(source, true); }).join();
    QTRY_COMPARE(controller.input->statusKey(), QStringLiteral("midi.open_failed"));
    QCOMPARE(controller.input->errorDetail(), kReserved);
    // The port is closed, not just ignored, so the switcher has the source to itself.
    QCOMPARE(sequencer->portCount(), 0);
    midi::reserveSource(source, false);
    QTRY_COMPARE_WITH_TIMEOUT(controller.input->statusKey(), QStringLiteral("midi.connected"),
                              2500);
}

void TestMidiControlInput::configurationModeReportsAndExecutesNothing() {
    const std::uint32_t source = addSource("Learn", "Learn Port");
    // Control is disabled and no device is stored, so what connects below does so through
    // configuration mode alone.
    storeRecord(QString(), false);
    Controller controller;
    QCOMPARE(controller.input->statusKey(), QStringLiteral("midi.disabled"));
    controller.input->setConfigurationMode(true);
    QCOMPARE(controller.input->statusKey(), QStringLiteral("midi.select_device"));
    // Chooses the device by id without touching the stored record.
    controller.input->monitorDevice(midi::deviceId("Learn", "Learn Port", 0));
    QTRY_COMPARE(controller.input->statusKey(), QStringLiteral("midi.connected"));
    QSignalSpy received(controller.input.get(), &tavrin::MidiControlInput::received);
    sequencer->send(source, bytes({0x90, 60, 100}));
    QTRY_COMPARE(received.size(), 1);
    // Argument 0 of the signal is the message type and argument 2 the number.
    QCOMPARE(received.at(0).at(0).toString(), QStringLiteral("note"));
    QCOMPARE(received.at(0).at(2).toInt(), 60);
    // Note 60 has a binding in the stored record, so it is the mode that keeps it from running.
    QCOMPARE(controller.takes, 0);
    QCOMPARE(linesContaining("MIDI input note", "result= settings"), 1);
    // Leaving the mode returns to the stored record, which is disabled, and closes the monitored
    // port.
    controller.input->setConfigurationMode(false);
    QCOMPARE(controller.input->statusKey(), QStringLiteral("midi.disabled"));
    QCOMPARE(sequencer->portCount(), 0);
}

void TestMidiControlInput::volumeWithoutProviderOrRefusedIsNotKept() {
    // Pickup is on: the fader has no effect until it comes close to the current level.
    storeRecord(QString(), true, true);
    Controller controller;
    // An empty function takes the provider away. Pickup then has no level to compare with, so the
    // message is dropped and the reason logged.
    controller.input->setVolumeValueProvider({});
    controller.input->enqueueMessage(word(0xB0, 7, 50));
    controller.input->pollMessages();
    QVERIFY(controller.volumes.isEmpty());
    QCOMPARE(linesContaining("MIDI input cc", "result= no-volume-provider"), 1);

    // Caught at 0 dB (the level it already has) but refused: the pickup is armed again, so
    // the fader far from the level waits instead of jumping.
    controller.input->setVolumeValueProvider(
        [&](const QString&) { return controller.masterLevel; });
    controller.acceptVolume = false;
    // The value 102 stands for level 0, which masterLevel already has, so pickup catches at once
    // and the request goes out, to be refused.
    controller.input->enqueueMessage(word(0xB0, 7, 102));
    controller.input->pollMessages();
    QCOMPARE(controller.volumes, QList<int>{0});
    controller.acceptVolume = true;
    // Far below level 0. Had the refused request left the fader caught, this would have pulled the
    // volume down.
    controller.input->enqueueMessage(word(0xB0, 7, 90));
    controller.input->pollMessages();
    QCOMPARE(controller.volumes, QList<int>{0});
    // One step below 102 is level -3, near enough to catch, and this time the change is accepted.
    controller.input->enqueueMessage(word(0xB0, 7, 101));
    controller.input->pollMessages();
    QCOMPARE(controller.volumes, (QList<int>{0, -3}));
}

void TestMidiControlInput::stopIsFinal() {
    addSource("Pads", "Pads MIDI 1");
    storeRecord(midi::deviceId("Pads", "Pads MIDI 1", 0));
    Controller controller;
    QTRY_COMPARE(controller.input->statusKey(), QStringLiteral("midi.connected"));
    // Later calls of reload must not reopen the device, although the record still enables it.
    controller.input->stop();
    controller.input->reload();
    QCOMPARE(controller.input->statusKey(), QStringLiteral("midi.disabled"));
    QCOMPARE(sequencer->portCount(), 0);
    // Fed in by hand because the port is closed; a stopped input must drop the message itself.
    controller.input->enqueueMessage(word(0x90, 60, 100));
    controller.input->pollMessages();
    QCOMPARE(controller.takes, 0);
    // Configuration mode still changes the status after stop, from disabled to asking for a
    // device.
    controller.input->setConfigurationMode(true);
    QCOMPARE(controller.input->statusKey(), QStringLiteral("midi.select_device"));
}

TAVRIN_TEST(TestMidiControlInput)
#include "tst_midi_control_input.moc"
