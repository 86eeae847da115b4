/*
 * Drives the MIDI settings page through the real settings dialog, with a loopback sequencer
 * standing in for the system's MIDI sources. Raw bytes sent to a loopback source reach a
 * MidiControlInput, which the dialog hands to the page; the page shows the messages, learns
 * bindings from them and saves the record to an INI file named by an application property. The
 * sequencer is installed once for the process, while settings files and sources are renewed for
 * each test. Messages and device lists arrive with a delay, so the tests wait for a visible effect
 * before they check that something else did not happen.
 */
#include "common/tavrin_test.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"
#include "loopback_sequencer.h"
#include "midi/midi_control_input.h"
#include "midi/midi_control_settings.h"
#include "midi/midi_control_settings_page.h"
#include "operations/controller_operations.h"
#include "operations/controller_shortcuts.h"
#include "platform/midi/midi_input.h"
#include "settings/controller_settings_dialog.h"
#include "switchers/roland_switcher_profiles.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>

#include <memory>

namespace midi = tavrin::midi;
using Action = ControllerOperations::Action;
using tavrin::ControllerSettingsDialog;
using tavrin::MidiControlSettingsPage;

namespace {

// Taking int lets a list hold status bytes such as 0x90, which a list of signed char would reject
// as narrowing. The cast keeps the eight bits as they are.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int value : values)
        out.append(char(value));
    return out;
}

// A message handler is a plain function without a context pointer, so the lines live in a static
// that both the handler and the tests can reach. init() empties it, which makes the counts in a
// test its own.
QStringList& capturedLines() {
    static QStringList lines;
    return lines;
}
// Stays null until initTestCase() installs capture(), then holds the handler that was active
// before.
QtMessageHandler previousHandler = nullptr;
// Records the line and passes it on, so that output and Qt Test's own message handling go on as
// before.
void capture(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    capturedLines().append(text);
    if (previousHandler)
        previousHandler(type, context, text);
}

// Read from the property on each call, because init() sets a different path for each test
// function.
QString settingsPath() {
    return qApp->property("tavrin.settingsFile").toString();
}

// The write reaches the file when the local QSettings is destroyed at the end. Call this before
// the page or the input reads its settings.
void storeRecord(const QJsonObject& record) {
    QSettings settings(settingsPath(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("midi/control"), record.toVariantMap());
}

// Opens the settings anew, so it sees what was saved and not what the page is editing. A missing
// key gives an empty object, which the refused-save test relies on.
QJsonObject storedRecord() {
    const QSettings settings(settingsPath(), QSettings::IniFormat);
    return QJsonObject::fromVariantMap(settings.value("midi/control").toMap());
}

// Never returns null: a missing or renamed child ends the run with its name, so callers can use
// the result directly.
template <typename T>
T* child(QWidget& parent, const char* name) {
    T* found = parent.findChild<T*>(name);
    if (!found)
        qFatal("no child %s", name);
    return found;
}

// The main controller's side: registry, shortcuts and the one MIDI control input.
struct Controller {
    // Members are destroyed in reverse order. The input goes first because its callback uses the
    // shortcuts, and the shortcuts go before the operations they were given.
    QWidget window;
    ControllerOperations operations;
    QObject owner;
    // Counts how often the take action has really run, the end of the path from a MIDI message to
    // an operation.
    int takes = 0;
    std::unique_ptr<ControllerShortcuts> shortcuts;
    std::unique_ptr<tavrin::MidiControlInput> input;

    // Wires the path under test: the input calls back with an action id, triggerAction() passes it
    // to the registry, and the bound function raises the counter. The null arguments are parts
    // these tests do without.
    Controller() {
        operations.bind(Action::TakeSelectedOnAir, &owner, [this] { ++takes; });
        shortcuts = std::make_unique<ControllerShortcuts>(&window, nullptr, nullptr, &operations,
                                                          nullptr, nullptr, nullptr);
        input = std::make_unique<tavrin::MidiControlInput>(
            &operations, [this](const QString& id) { shortcuts->triggerAction(id, "MIDI"); });
        // Reports 0 as the current value for every volume id, as there is no real mixer here.
        input->setVolumeValueProvider([](const QString&) { return 0; });
    }
};

}  // namespace

// Qt Test calls initTestCase() once before the tests, and init() and cleanup() around each test
// function, or around each row where a test has a data table.
class TestMidiControlSettingsPage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void labelsAndConflictHelper();
    void frameBuildsThePageOnceAndHandsItTheInput();
    void learningTakesOnlyTheExpectedMessages();
    void learningAControlBoundTwiceMovesIt();
    void volumeEditorsStoreTenths();
    void enabledWithoutADeviceIsRefused();
    void unlistedStoredDeviceStaysChosen_data();
    void unlistedStoredDeviceStaysChosen();
    void savedBindingRunsOnlyAfterTheDialogCloses();

private:
    MidiControlSettingsPage* openPage(ControllerSettingsDialog& dialog);

    LoopbackSequencer* sequencer = nullptr;  // owned by the process's MIDI client
    // Sources added by the running test. They are listed here so that cleanup() can remove them
    // even when a check fails and the test returns early.
    std::vector<std::uint32_t> sources;
    // Held for the whole run, since many checks compare English texts.
    std::unique_ptr<tavrin::UiLanguageManager> language;
};

void TestMidiControlSettingsPage::initTestCase() {
    auto loopback = std::make_unique<LoopbackSequencer>();
    // The plain pointer has to be taken before the move, which leaves the unique_ptr empty.
    sequencer = loopback.get();
    // The backend is installed before midi::client() is asked for, so that the client works on the
    // loopback and not on the machine's own MIDI system.
    QVERIFY(midi::installSequencerBackend(std::move(loopback)));
    QCOMPARE(midi::client(), 0);
    language = std::make_unique<tavrin::UiLanguageManager>(QCoreApplication::instance());
    QVERIFY(language->setLanguage(tavrin::UiLanguage::English));
    previousHandler = qInstallMessageHandler(capture);
}

void TestMidiControlSettingsPage::init() {
    capturedLines().clear();
    const QString path = tavrin::test::scratchDirectory() + "/"
                         + QString::fromLatin1(QTest::currentTestFunction()) + ".ini";
    // Rows of one data table share a function name and therefore a path, so the file of the row
    // before is deleted here. If there is none, remove() just returns false.
    QFile::remove(path);
    qApp->setProperty("tavrin.settingsFile", path);
}

// Without this a source would still be listed in the next test, and the check for exactly three
// device entries would fail from the second row on.
void TestMidiControlSettingsPage::cleanup() {
    for (std::uint32_t source : sources)
        sequencer->removeSource(source);
    sources.clear();
}

// Selecting the navigation row is what makes the dialog build the page; before the first visit
// midiPage() is null. The row is looked up by name, so the tests do not depend on the order of the
// list.
MidiControlSettingsPage* TestMidiControlSettingsPage::openPage(ControllerSettingsDialog& dialog) {
    auto* list = dialog.findChild<QListWidget*>("settingsNavigationList");
    list->setCurrentRow(dialog.navigationRow("midi"));
    return dialog.midiPage();
}

void TestMidiControlSettingsPage::labelsAndConflictHelper() {
    namespace mc = tavrin::midiControl;
    QCOMPARE(mc::actionLabel("SetItemVolume"), QString("ON AIR item volume"));
    // The number at the end of an id is carried into the label.
    QCOMPARE(mc::actionLabel("SelectItem3"), QString("Select item 3"));
    QCOMPARE(mc::actionLabel("ActivatePlaylist2"), QString("Activate playlist 2"));
    QCOMPARE(mc::actionLabel("OpenSettings"), QString("Open Settings"));
    QCOMPARE(mc::actionLabel("TakeOnAir"), QString("ON AIR selected item"));

    // All four bindings use number 40. Only TakeOnAir and OffAir also agree in type and channel;
    // ToggleFtb differs in type and ToggleDsk in channel.
    QJsonObject bindings = QJsonDocument::fromJson(R"({
        "TakeOnAir": {"type": "note", "channel": 1, "number": 40},
        "OffAir": {"type": "note", "channel": 1, "number": 40},
        "ToggleFtb": {"type": "cc", "channel": 1, "number": 40},
        "ToggleDsk": {"type": "note", "channel": 2, "number": 40}})")
                               .object();
    const QJsonObject control{{"type", "note"}, {"channel", 1}, {"number", 40}};
    // The named action keeps its binding although it matches the control. The other matches are
    // removed from the object in place, and their ids are returned.
    QCOMPARE(mc::clearConflictingBindings(bindings, "TakeOnAir", control), QStringList{"OffAir"});
    // QJsonObject returns its keys sorted, hence this order.
    QCOMPARE(bindings.keys(), (QStringList{"TakeOnAir", "ToggleDsk", "ToggleFtb"}));
}

void TestMidiControlSettingsPage::frameBuildsThePageOnceAndHandsItTheInput() {
    // Held by pointer so that its input can be destroyed while the dialog and the page live on.
    auto first = std::make_unique<Controller>();
    Controller second;
    ControllerSettingsDialog dialog(nullptr, nullptr, nullptr, nullptr, nullptr);
    dialog.setMidiInput(first->input.get());
    // Passing in the input must not build the page; that waits for the first visit.
    QVERIFY(!dialog.midiPage());
    MidiControlSettingsPage* page = openPage(dialog);
    QVERIFY(page);
    QCOMPARE(page->input(), first->input.get());
    auto* list = dialog.findChild<QListWidget*>("settingsNavigationList");
    // Goes to another page and back, to show that the second visit reuses the page.
    list->setCurrentRow(0);
    openPage(dialog);
    QCOMPARE(dialog.midiPage(), page);
    // The page logs its creation under its own name, once, and the general page timing line must
    // not appear for it as well.
    QCOMPARE(capturedLines().filter("MIDI_SETTINGS_CREATE_TIMING elapsedMs=").size(), 1);
    QCOMPARE(capturedLines().filter("SETTINGS_PAGE_CREATE_TIMING").size(), 0);

    // The page exists by now, so the dialog has to pass a new input on to it and not just keep it
    // for later.
    dialog.setMidiInput(second.input.get());
    QCOMPARE(page->input(), second.input.get());
    dialog.setMidiInput(first->input.get());
    // Destroys the input that is in use. The page has to forget the pointer and disable learning,
    // which cannot work without an input.
    first.reset();
    QCOMPARE(page->input(), nullptr);
    QCOMPARE(child<QPushButton>(*page, "midiLearnButton")->isEnabled(), false);

    // A dialog whose input went away before the first visit builds the page without one.
    auto gone = std::make_unique<Controller>();
    ControllerSettingsDialog later(nullptr, nullptr, nullptr, nullptr, nullptr);
    later.setMidiInput(gone->input.get());
    gone.reset();
    QCOMPARE(openPage(later)->input(), nullptr);

    auto* table = child<QTableWidget>(*page, "midiBindingsTable");
    // One row for each action id in the order of actionIds(), so other tests use an id's index as
    // its row.
    QCOMPARE(table->rowCount(), 76);
    QStringList labels;
    for (int row = 0; row < table->rowCount(); ++row)
        labels.append(table->item(row, 0)->text());
    QVERIFY(labels.contains("Select item 3"));
    // The volumes close the id list and SetBgmVolume is the last of them.
    QCOMPARE(labels.last(), QString("BGM volume"));
    QVERIFY(labels.contains("ON AIR item volume"));
    // Every label and mode has its text in the catalogue.
    QCOMPARE(labels.filter(QRegularExpression("^(midi|settings)\\.")), QStringList());
    auto* modes = child<QComboBox>(*page, "midiCcMode");
    QCOMPARE(modes->count(), 5);
    // A text missing from the catalogue would show up as its key, which starts with "midi.".
    for (int index = 0; index < modes->count(); ++index)
        QVERIFY2(!modes->itemText(index).startsWith("midi."), qPrintable(modes->itemText(index)));
    QCOMPARE(modes->itemText(1), QString("Relative: Twos Complement (1 / 127)"));
    // Nothing is stored in this test, so the first row has no binding.
    QCOMPARE(table->item(0, 2)->text(), QString("Unassigned"));
}

void TestMidiControlSettingsPage::learningTakesOnlyTheExpectedMessages() {
    sources.push_back(sequencer->addSource("Pads", "Pads MIDI 1"));
    const std::uint32_t source = sources.back();
    const QString id = midi::deviceId("Pads", "Pads MIDI 1", 0);
    // Control is switched off in the record, yet the input is expected to connect, because
    // configuration mode is on. Learning depends on that.
    storeRecord({{"enabled", false}, {"device", id}, {"bindings", QJsonObject()}});
    Controller controller;
    controller.input->setConfigurationMode(true);
    ControllerSettingsDialog dialog(nullptr, nullptr, nullptr, nullptr, nullptr);
    dialog.setMidiInput(controller.input.get());
    MidiControlSettingsPage* page = openPage(dialog);
    // Bytes sent before the connection stands would have no receiver, so wait for it first.
    QTRY_COMPARE(controller.input->statusKey(), QStringLiteral("midi.connected"));
    auto* table = child<QTableWidget>(*page, "midiBindingsTable");
    auto* learn = child<QPushButton>(*page, "midiLearnButton");
    auto* status = child<QLabel>(*page, "midiSettingsStatus");
    const QStringList ids = tavrin::midiControl::actionIds();
    // Counts what the input reports, whether or not the page makes use of it.
    QSignalSpy received(controller.input.get(), &tavrin::MidiControlInput::received);

    // A volume row: the note-on is passed over, the controller change is taken.
    table->setCurrentCell(int(ids.indexOf("SetItemVolume")), 0);
    QVERIFY(learn->isEnabled());
    learn->click();
    QCOMPARE(status->text(), tavrin::uiText("midi.learning"));
    // 0x90 60 100 is a note-on on channel 1. 0xB2 7 64 is a controller change whose low four bits,
    // 2, mean channel 3, so the row ends up as CC, channel 3, number 7.
    sequencer->send(source, bytes({0x90, 60, 100, 0xB2, 7, 64}));
    QTRY_COMPARE(status->text(), QString("Input detected. Save to apply."));
    // Learning ends by itself after one accepted message.
    QVERIFY(!learn->isChecked());
    QCOMPARE(table->item(table->currentRow(), 2)->text(), QString("CC  Ch 3  #7"));
    // The note was passed over by the page, not held back by the input, so both messages are
    // counted.
    QCOMPARE(received.size(), 2);

    // A row set to "Note": a note-off and a controller change do not end learning.
    table->setCurrentCell(int(ids.indexOf("TakeOnAir")), 0);
    auto* type = child<QComboBox>(*page, "midiMessageType");
    // The type chosen by hand narrows what learning accepts, and the status text changes to say
    // so.
    type->setCurrentIndex(type->findData("note"));
    learn->click();
    QCOMPARE(status->text(), tavrin::uiText("midi.learning_note"));
    // In order: a note-off for 61 and a controller change for 62, both on channel 1, then a
    // note-on for 63 on channel 2. Only the last fits, giving channel 2, number 63.
    sequencer->send(source, bytes({0x80, 61, 0, 0xB0, 62, 1, 0x91, 63, 90}));
    QTRY_COMPARE(status->text(), QString("Input detected. Save to apply."));
    QCOMPARE(table->item(table->currentRow(), 2)->text(), QString("Note  Ch 2  #63"));
    // The last received line shows the newest message within a frame; the controller change
    // right after the shown note is left out.
    QTRY_COMPARE(child<QLabel>(*page, "midiLastReceived")->text(),
                 QString("Received: Note On / Ch 2 / #63 / Value 90"));
}

void TestMidiControlSettingsPage::learningAControlBoundTwiceMovesIt() {
    sources.push_back(sequencer->addSource("Pads", "Pads MIDI 1"));
    const std::uint32_t source = sources.back();
    storeRecord({{"enabled", false},
                 {"device", midi::deviceId("Pads", "Pads MIDI 1", 0)},
                 {"bindings", QJsonObject()}});
    Controller controller;
    controller.input->setConfigurationMode(true);
    ControllerSettingsDialog dialog(nullptr, nullptr, nullptr, nullptr, nullptr);
    dialog.setMidiInput(controller.input.get());
    MidiControlSettingsPage* page = openPage(dialog);
    QTRY_COMPARE(controller.input->statusKey(), QStringLiteral("midi.connected"));
    auto* table = child<QTableWidget>(*page, "midiBindingsTable");
    auto* type = child<QComboBox>(*page, "midiMessageType");
    auto* number = child<QSpinBox>(*page, "midiNumber");
    const QStringList ids = tavrin::midiControl::actionIds();
    // Bound twice by hand: manual edits leave other rows alone.
    for (const char* id : {"TakeOnAir", "OffAir"}) {
        table->setCurrentCell(int(ids.indexOf(id)), 0);
        type->setCurrentIndex(type->findData("note"));
        // The channel is left alone and starts at 1, so both rows end up with note 40 on channel
        // 1.
        number->setValue(40);
        QCOMPARE(table->item(table->currentRow(), 2)->text(), QString("Note  Ch 1  #40"));
    }
    // Saving that is refused with both names.
    child<QPushButton>(*page, "midiSaveButton")->click();
    const QString refused = child<QLabel>(*page, "midiSettingsStatus")->text();
    QVERIFY2(refused.startsWith("The same MIDI input is assigned to multiple actions. Not saved: "),
             qPrintable(refused));
    QVERIFY(refused.contains("OFF AIR") && refused.contains("ON AIR selected item"));
    // The refused save wrote nothing: the record still has the empty bindings stored at the start.
    QVERIFY(storedRecord().value("bindings").toObject().isEmpty());

    table->setCurrentCell(int(ids.indexOf("ToggleFtb")), 0);
    child<QPushButton>(*page, "midiLearnButton")->click();
    // This note belongs to both rows above. Unlike an edit by hand, learning it takes it away from
    // each of them, and the status names both.
    sequencer->send(source, bytes({0x90, 40, 100}));
    QTRY_COMPARE(child<QLabel>(*page, "midiSettingsStatus")->text(),
                 QString("MIDI input reassigned from OFF AIR / ON AIR selected item to Toggle FTB. "
                         "Save to apply."));
    QCOMPARE(table->item(int(ids.indexOf("TakeOnAir")), 2)->text(), QString("Unassigned"));
    QCOMPARE(table->item(int(ids.indexOf("OffAir")), 2)->text(), QString("Unassigned"));
    QCOMPARE(table->item(int(ids.indexOf("ToggleFtb")), 2)->text(), QString("Note  Ch 1  #40"));

    // Leaving the page ends learning.
    dialog.show();
    // Widgets in a dialog that was never shown get no show or hide events, so it is put on screen
    // before the page is left.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* learn = child<QPushButton>(*page, "midiLearnButton");
    learn->click();
    QVERIFY(learn->isChecked());
    dialog.findChild<QListWidget*>("settingsNavigationList")->setCurrentRow(0);
    QVERIFY(!learn->isChecked());
    // A different note from the bound one: had learning gone on, the ToggleFtb row would now show
    // 41.
    sequencer->send(source, bytes({0x90, 41, 100}));
    // Waiting for this line proves that the message reached the page. Only then does the unchanged
    // row below mean anything.
    QTRY_COMPARE(child<QLabel>(*page, "midiLastReceived")->text(),
                 QString("Received: Note On / Ch 1 / #41 / Value 100"));
    QCOMPARE(table->item(int(ids.indexOf("ToggleFtb")), 2)->text(), QString("Note  Ch 1  #40"));
    dialog.hide();
}

void TestMidiControlSettingsPage::volumeEditorsStoreTenths() {
    // No input is handed over here; editing and saving must work without one.
    ControllerSettingsDialog dialog(nullptr, nullptr, nullptr, nullptr, nullptr);
    MidiControlSettingsPage* page = openPage(dialog);
    auto* table = child<QTableWidget>(*page, "midiBindingsTable");
    auto* type = child<QComboBox>(*page, "midiMessageType");
    table->setCurrentCell(int(tavrin::midiControl::actionIds().indexOf("SetMasterVolume")), 0);
    // isVisibleTo() asks whether the editor would show if the page did. isVisible() would be false
    // throughout, as the dialog is never shown.
    QVERIFY(child<QComboBox>(*page, "midiCcMode")->isVisibleTo(page));
    // A note is no choice for a volume.
    type->setCurrentIndex(type->findData("note"));
    // The choice goes back to the controller change, so a volume cannot get a note that validation
    // would refuse on saving.
    QCOMPARE(type->currentData().toString(), QString("cc"));
    // The editors work in whole units with a decimal and the record in tenths: -96.0 is stored as
    // -960 and 6.0 as 60.
    child<QDoubleSpinBox>(*page, "midiMinimum")->setValue(-96.0);
    child<QDoubleSpinBox>(*page, "midiMaximum")->setValue(6.0);
    child<QPushButton>(*page, "midiSaveButton")->click();
    QCOMPARE(child<QLabel>(*page, "midiSettingsStatus")->text(), tavrin::uiText("midi.saved"));
    const QJsonObject binding =
        storedRecord().value("bindings").toObject().value("SetMasterVolume").toObject();
    QCOMPARE(binding.value("minimum").toInt(), -960);
    QCOMPARE(binding.value("maximum").toInt(), 60);
    // The page writes the marker itself. Without it, a range of -600 to 0 would be taken for an
    // older one and widened on loading.
    QCOMPARE(binding.value("scale").toString(), QString("fader"));
    QCOMPARE(binding.value("mode").toString(), QString("absolute"));

    // Clearing removes the binding; a non-volume row hides the volume editors.
    child<QComboBox>(*page, "midiCcMode")->setCurrentIndex(1);
    // Index 1 is a relative mode, for which pickup is not offered.
    QVERIFY(!child<QCheckBox>(*page, "midiPickup")->isEnabled());
    // The first entry of the type box stands for no binding, so choosing it clears the row.
    type->setCurrentIndex(0);
    QCOMPARE(table->item(table->currentRow(), 2)->text(), QString("Unassigned"));
    table->setCurrentCell(0, 0);
    QVERIFY(!child<QComboBox>(*page, "midiCcMode")->isVisibleTo(page));
}

void TestMidiControlSettingsPage::enabledWithoutADeviceIsRefused() {
    ControllerSettingsDialog dialog(nullptr, nullptr, nullptr, nullptr, nullptr);
    // Listens on the dialog, which is where the controller learns that it has to reload.
    QSignalSpy changed(&dialog, &ControllerSettingsDialog::midiSettingsChanged);
    MidiControlSettingsPage* page = openPage(dialog);
    child<QCheckBox>(*page, "midiEnabled")->setChecked(true);
    child<QPushButton>(*page, "midiSaveButton")->click();
    QCOMPARE(child<QLabel>(*page, "midiSettingsStatus")->text(), QString("Select a MIDI input"));
    // The page checks for a device before it writes, so neither the file nor the signal shows a
    // trace of the attempt.
    QVERIFY(storedRecord().isEmpty());
    QCOMPARE(changed.count(), 0);
    // With control switched off, the same empty device is acceptable.
    child<QCheckBox>(*page, "midiEnabled")->setChecked(false);
    child<QPushButton>(*page, "midiSaveButton")->click();
    QCOMPARE(changed.count(), 1);
    // The fallback is true, so a missing member fails the check instead of passing for false.
    QCOMPARE(storedRecord().value("enabled").toBool(true), false);
}

void TestMidiControlSettingsPage::unlistedStoredDeviceStaysChosen_data() {
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("shown");
    // A stored id that is not an array is shown as it is.
    QTest::newRow("id") << "coremidi:12345"
                        << "Saved input (unavailable): coremidi:12345";
    // Here the stored text is itself a JSON array; the label shows its first name only.
    QTest::newRow("array") << R"(["UM-ONE","MIDI 1"])"
                           << "Saved input (unavailable): UM-ONE";
    // With an empty name there is nothing to show, so a general text takes its place.
    QTest::newRow("empty array") << R"([""])"
                                 << "Saved input (unavailable): MIDI input";
}

void TestMidiControlSettingsPage::unlistedStoredDeviceStaysChosen() {
    QFETCH(QString, device);
    QFETCH(QString, shown);
    sources.push_back(sequencer->addSource("Pads", "Pads MIDI 1"));
    storeRecord({{"enabled", true}, {"device", device}, {"bindings", QJsonObject()}});
    ControllerSettingsDialog dialog(nullptr, nullptr, nullptr, nullptr, nullptr);
    MidiControlSettingsPage* page = openPage(dialog);
    // The list is filled again when discovery reports its sources, and this must not move the
    // choice to a device that happens to be present.
    auto* box = child<QComboBox>(*page, "midiInputDevice");
    // Once discovery has listed the loopback source, the stored one is still chosen.
    QTRY_COMPARE(box->count(), 3);
    QCOMPARE(box->itemText(1), QString("Pads MIDI 1"));
    // The data is the stored text itself, unlike the label, so saving the page again would keep
    // the user's device.
    QCOMPARE(box->currentData().toString(), device);
    QCOMPARE(box->currentText(), shown);
}

void TestMidiControlSettingsPage::savedBindingRunsOnlyAfterTheDialogCloses() {
    // A switcher profile goes into the same file. It has nothing to do with MIDI and is there so
    // that the end of the test can show that saving leaves other settings alone.
    tavrin::RolandModelSettings vr120;
    vr120.host = QStringLiteral("192.168.0.20");
    vr120.password = QStringLiteral("abcd");
    vr120 = tavrin::normalizeRolandSettings(tavrin::RolandSwitcherModel::Vr120Hd, vr120);
    {
        // The braces end the QSettings here, which writes the profile out before anything else
        // opens the file.
        QSettings settings(settingsPath(), QSettings::IniFormat);
        settings.setValue(
            "switcher/roland/profiles",
            QVariantMap{{"vr120hd", tavrin::rolandSettingsJson(vr120, true).toVariantMap()}});
    }
    sources.push_back(sequencer->addSource("Pads", "Pads MIDI 1"));
    const std::uint32_t source = sources.back();
    const QString id = midi::deviceId("Pads", "Pads MIDI 1", 0);
    Controller controller;
    // The input reads a file with no MIDI record yet, so the device and the binding used later can
    // only come from the page.
    controller.input->reload();
    // The test plays the main controller's part and switches this mode itself, on before the
    // dialog opens and off after it has gone.
    controller.input->setConfigurationMode(true);
    QSignalSpy received(controller.input.get(), &tavrin::MidiControlInput::received);
    {
        ControllerSettingsDialog dialog(nullptr, nullptr, nullptr, nullptr, nullptr);
        dialog.setMidiInput(controller.input.get());
        // Applies a save to the running input, as the controller would. Without the reload the
        // input would not know the new binding.
        connect(&dialog, &ControllerSettingsDialog::midiSettingsChanged, &controller.owner,
                [&] { controller.input->reload(); });
        QSignalSpy changed(&dialog, &ControllerSettingsDialog::midiSettingsChanged);
        MidiControlSettingsPage* page = openPage(dialog);
        auto* box = child<QComboBox>(*page, "midiInputDevice");
        // The source shows up once discovery has run. findData() returns -1 until then.
        QTRY_VERIFY(box->findData(id) > 0);
        box->setCurrentIndex(box->findData(id));
        // Choosing the device is enough to connect while configuring, so a control can be learned
        // before anything is saved.
        QTRY_COMPARE(controller.input->statusKey(), QStringLiteral("midi.connected"));
        child<QCheckBox>(*page, "midiEnabled")->setChecked(true);
        auto* table = child<QTableWidget>(*page, "midiBindingsTable");
        table->setCurrentCell(int(tavrin::midiControl::actionIds().indexOf("TakeOnAir")), 0);
        child<QPushButton>(*page, "midiLearnButton")->click();
        // A note-on and its note-off, as from a key pressed and let go. Waiting for both makes
        // sure that the note is learned before the save.
        sequencer->send(source, bytes({0x90, 36, 100, 0x80, 36, 0}));
        QTRY_COMPARE(received.size(), 2);
        child<QPushButton>(*page, "midiSaveButton")->click();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(child<QLabel>(*page, "midiSettingsStatus")->text(),
                 QString("MIDI settings saved. Control resumes when Settings closes."));
        QCOMPARE(storedRecord().value("device").toString(), id);
        // Still configuring: the bound note is reported, not run.
        QTRY_COMPARE(controller.input->statusKey(), QStringLiteral("midi.connected"));
        // The same note as the saved binding. Waiting until the total is four shows that the input
        // has handled it, so a count of zero takes means it was held back and did not just arrive
        // late.
        sequencer->send(source, bytes({0x90, 36, 100, 0x80, 36, 0}));
        QTRY_COMPARE(received.size(), 4);
        QCOMPARE(controller.takes, 0);
    }
    // Only now may bindings run. The input is waited for again before the next note is sent.
    controller.input->setConfigurationMode(false);
    QTRY_COMPARE(controller.input->statusKey(), QStringLiteral("midi.connected"));
    sequencer->send(source, bytes({0x90, 36, 100}));
    // One note-on gives one take, which also shows that the notes sent while configuring were not
    // kept and run later.
    QTRY_COMPARE(controller.takes, 1);
    // Saving the MIDI record must have left the switcher profile in the shared file as it was,
    // password included.
    const QSettings settings(settingsPath(), QSettings::IniFormat);
    QCOMPARE(settings.value("switcher/roland/profiles")
                 .toMap()
                 .value("vr120hd")
                 .toMap()
                 .value("password")
                 .toString(),
             QString("abcd"));
}

TAVRIN_TEST(TestMidiControlSettingsPage)
#include "tst_midi_control_settings_page.moc"
