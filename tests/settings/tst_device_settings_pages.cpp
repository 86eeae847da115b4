/*
 * Builds the settings pages for switchers, UVC audio, the virtual camera, the operator monitor,
 * the GPU and video output, drives their widgets by object name, and compares the labels, signals
 * and stored values that follow. The settings file is the state shared between a page and its
 * test: tests plant values in it before building a page and read it back after an edit. Cases that
 * need another environment (an unwritable file, two screens, an add-on folder) run this executable
 * again for one function whose name ends in Child, and that function skips itself in an ordinary
 * run. Device monitors and the switcher controller finish work in the background, so tests wait on
 * signals or conditions and request shutdown before those objects go.
 */
#include "audio_routing/audio_output_device_monitor.h"
#include "camera-service/loopback_device.h"
#include "capture/device_monitors.h"
#include "capture/uvc_audio_mapping_store.h"
#include "common/tavrin_test.h"
#include "frame/controller_settings_location.h"
#include "frame/controller_skin.h"
#include "frame/gpu_adapter.h"
#include "frame/gpu_preferences.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"
#include "outputs/virtual_camera_export.h"
#include "outputs/virtual_camera_runtime.h"
#include "platform/camera/camera_backend.h"
#include "settings/audio_output_settings_page.h"
#include "settings/controller_settings_dialog.h"
#include "settings/gpu_settings_card.h"
#include "settings/operator_monitor_settings.h"
#include "settings/operator_monitor_settings_page.h"
#include "settings/switcher_settings_pages.h"
#include "settings/uvc_audio_settings_page.h"
#include "settings/video_output_page.h"
#include "settings/virtual_camera_settings_page.h"
#include "settings_test_support.h"
#include "shared/installation_layout.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

using tavrin::RolandSwitcherModel;
using tavrin::SwitcherControlSettings;
using tavrin::SwitcherSettingsPages;
using tavrin::uiText;

namespace {

// Searches all descendants of root, not just direct children. T must be the object's class or a
// base of it, otherwise the object counts as missing. A miss ends the whole process through
// qFatal, which is why callers use the result without a null check.
template <typename T>
T* child(QObject* root, const char* name) {
    T* found = root->findChild<T*>(QString::fromLatin1(name));
    if (!found)
        qFatal("no child %s", name);
    return found;
}

// The pages of one dialog stand-in, built from the settings file as it is now.
struct SwitcherPagesFixture {
    // Declared before pages, so it is destroyed after them: the pages hold pointers to this
    // dialog.
    QDialog dialog;
    std::unique_ptr<SwitcherSettingsPages> pages;
    // Without a controller the pages can still be edited and saved. A test that wants stored
    // values loaded has to write them before it declares the fixture.
    explicit SwitcherPagesFixture(tavrin::SwitcherController* controller = nullptr) {
        pages = std::make_unique<SwitcherSettingsPages>(controller, nullptr, &dialog, &dialog);
    }
    QWidget* roland() const { return pages->rolandPage(); }
    template <typename T>
    T* at(const char* name) const {
        return child<T>(pages->rolandPage(), name);
    }
    // Finds the entry by its item data, so neither the language nor a suffix on the text matters.
    // Choosing the model that is already current changes no index and therefore triggers nothing
    // on the page.
    void chooseModel(RolandSwitcherModel model) {
        auto* combo = at<QComboBox>("rolandModelComboBox");
        combo->setCurrentIndex(combo->findData(static_cast<int>(model)));
    }
    QString helpText() const { return at<QLabel>("rolandModelHelpLabel")->text(); }
};

// QVERIFY returns from this helper only: after a failed save the test is marked failed, but its
// remaining steps still run.
void storeSwitcherRecord(const SwitcherControlSettings& record) {
    QVERIFY(tavrin::saveSwitcherControlSettings(record));
}

// Writes raw keys past the save functions, so a test can plant values the pages would not store
// themselves. The values are on disk when this returns, and a child process started afterwards
// reads them from there.
void writeKeys(const QList<QPair<QString, QVariant>>& values) {
    QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
    for (const auto& [key, value] : values)
        settings.setValue(key, value);
    settings.sync();
}

// The id comes from the position, not the name: {"Cam", "Other", "Cam"} gives usb-cam-0, usb-cam-1
// and usb-cam-2, so cameras with equal names stay distinct.
QList<UvcDevice> cameraList(const QStringList& names) {
    QList<UvcDevice> list;
    for (int index = 0; index < names.size(); ++index)
        list.append(UvcDevice{names.at(index), QStringLiteral("usb-cam-%1").arg(index)});
    return list;
}

}  // namespace

// Qt Test runs the private slots in the order declared here. A slot named X_data supplies the rows
// for X, and init runs again before each row, so rows do not see each other's settings.
class TestDeviceSettingsPages : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void rolandModelRows_data();
    void rolandModelRows();
    void modelSwitchAndBackKeepsEdits();
    void rolandOverAtemIsOneSave();
    void portSavesWhenEditingFinishes();
    void connectionIndicators();
    void operationCheckClosesTheDialogFirst();
    void badHostIsNotSaved_data();
    void badHostIsNotSaved();
    void unusableStoredModelSavesRolandOff();
    void uvcRows();
    void virtualCameraStatusFollowsTheRuntime();
    void virtualCameraPageSaysWhetherOthersSeeIt();
    void virtualCameraPageSaysWhyTheProgramIsRefused();
    void virtualCameraButtonsSayWhatABuildTreeCannotDo();
    void virtualCameraUnwritable();
    void virtualCameraUnwritableChild();
    void operatorMonitorLoading_data();
    void operatorMonitorLoading();
    void operatorMonitorSavesNormalisedColour();
    void operatorMonitorEnabling_data();
    void operatorMonitorEnabling();
    void operatorMonitorDisplays();
    void operatorMonitorDisplaysChild();
    void gpuCard();
    void videoOutputControlsJoinThePage_data();
    void videoOutputControlsJoinThePage();
    void videoOutputGroupTitlesSitOnThePage();
    void atemRowWithTheAddon();
    void atemRowWithTheAddonChild();
    void screenshots();

private:
    // Path of the settings file made for the current test. It stays empty in the unwritable child,
    // and the other two child functions switch to the path from their environment variable instead
    // of using it.
    QString file_;
    // Kept for the life of the test object because texts are looked up throughout; screenshots
    // switches its language and has to switch it back.
    std::unique_ptr<tavrin::UiLanguageManager> language_;
};

void TestDeviceSettingsPages::initTestCase() {
    settingstest::inUnwritableChild();
    // English is fixed for the run because many checks compare whole English sentences instead of
    // looking the text up.
    language_ = settingstest::englishTexts();
}

void TestDeviceSettingsPages::init() {
    // A process with the child variable set keeps the settings file prepared for it; a fresh file
    // here would hide the one the child has to fail on.
    if (qEnvironmentVariableIsEmpty(settingstest::kChildVariable))
        file_ = settingstest::freshSettingsFile(QTest::currentTestFunction());
}

// The columns are what the page must show for a model: LAN settings visible, password visible,
// highest source number, help lines in order, and whether the combo entry ends in the trial
// suffix. Rows are built after initTestCase, so uiText already returns English.
void TestDeviceSettingsPages::rolandModelRows_data() {
    QTest::addColumn<int>("model");
    QTest::addColumn<bool>("lan");
    QTest::addColumn<bool>("password");
    QTest::addColumn<int>("inputs");
    QTest::addColumn<QStringList>("helpLines");
    QTest::addColumn<bool>("trialSuffix");
    // A model on trial has the unverified notice as its first help line and the suffix in the
    // list. V-8HD below has neither, and its last line is the MIDI help instead of the LAN help.
    QTest::newRow("VR-50HD MK II")
        << int(RolandSwitcherModel::Vr50HdMk2) << true << false << 4
        << QStringList{uiText("switcher.trial.unverified"),
                       tavrin::rolandInputDescription(RolandSwitcherModel::Vr50HdMk2),
                       uiText("settings.switcher.roland.lan_help")}
        << true;
    QTest::newRow("V-8HD") << int(RolandSwitcherModel::V8Hd) << false << false << 8
                           << QStringList{tavrin::rolandInputDescription(RolandSwitcherModel::V8Hd),
                                          uiText("settings.switcher.roland.midi_help")}
                           << false;
}

void TestDeviceSettingsPages::rolandModelRows() {
    QFETCH(int, model);
    QFETCH(bool, lan);
    QFETCH(bool, password);
    QFETCH(int, inputs);
    QFETCH(QStringList, helpLines);
    QFETCH(bool, trialSuffix);
    SwitcherPagesFixture fixture;
    // A different model is chosen first so that the wanted one is a real change. If it were
    // already current, setCurrentIndex would emit nothing and the test would only see the state
    // after construction.
    fixture.chooseModel(RolandSwitcherModel::V160Hd);
    fixture.chooseModel(static_cast<RolandSwitcherModel>(model));
    // The dialog is never shown, so isVisible would be false for every child. isHidden reports
    // what the page itself has hidden.
    QCOMPARE(!fixture.at<QWidget>("rolandLanSettings")->isHidden(), lan);
    QCOMPARE(!fixture.at<QWidget>("rolandPasswordEdit")->isHidden(), password);
    QVERIFY(fixture.at<QWidget>("rolandSerialSettings")->isHidden());
    QVERIFY(fixture.at<QWidget>("rolandDeviceIdSettings")->isHidden());
    auto* source = fixture.at<QSpinBox>("rolandV8HdSourceSpinBox");
    QCOMPARE(source->minimum(), 1);
    QCOMPARE(source->maximum(), inputs);
    // The whole help text is compared line by line, so an extra line or a changed order fails as
    // well as a missing one.
    QCOMPARE(fixture.helpText().split('\n'), helpLines);
    auto* combo = fixture.at<QComboBox>("rolandModelComboBox");
    QCOMPARE(combo->currentText().endsWith(uiText("switcher.trial.suffix")), trialSuffix);
}

// Goes from VR-50HD MK II to V-8HD and back to show that the address, port, source and take box
// belong to each model and return with it, both in the widgets and in the file.
void TestDeviceSettingsPages::modelSwitchAndBackKeepsEdits() {
    SwitcherPagesFixture fixture;
    QSignalSpy saved(fixture.pages.get(), &SwitcherSettingsPages::switcherControlSettingsChanged);
    fixture.chooseModel(RolandSwitcherModel::Vr50HdMk2);
    auto* host = fixture.at<QLineEdit>("rolandHostEdit");
    auto* port = fixture.at<QSpinBox>("rolandPortSpinBox");
    auto* source = fixture.at<QSpinBox>("rolandV8HdSourceSpinBox");
    auto* take = fixture.at<QCheckBox>("rolandTakeProgramWhenOnAirCheckBox");
    // The spaces around the address must be gone when it comes back. setText emits no
    // editingFinished, so the new address has to be picked up by a later save or by the model
    // switch.
    host->setText(" 192.168.10.20 ");
    port->setValue(9000);
    source->setValue(3);
    take->setChecked(true);
    // The box names the chosen source in its own text, so its label must follow the spin box:
    // source 3 gives the text with 3 filled in.
    QCOMPARE(take->text(), uiText("settings.switcher.roland_v8hd.take_program_when_on_air").arg(3));
    fixture.chooseModel(RolandSwitcherModel::V8Hd);
    // V-8HD has no edits in this fresh file, so it shows its own starting values: box off and
    // source 1, not the 3 set for the other model.
    QVERIFY(!take->isChecked());
    QCOMPARE(source->value(), 1);
    fixture.chooseModel(RolandSwitcherModel::Vr50HdMk2);
    QCOMPARE(host->text(), QString("192.168.10.20"));
    QCOMPARE(port->value(), 9000);
    QCOMPARE(source->value(), 3);
    QVERIFY(take->isChecked());
    // Reads the file as well as the widgets: values merely remembered by the page would pass the
    // checks above but fail here.
    const SwitcherControlSettings stored = tavrin::loadSwitcherControlSettings();
    QCOMPARE(stored.rolandModel, RolandSwitcherModel::Vr50HdMk2);
    QCOMPARE(stored.rolandVr50HdHost, QString("192.168.10.20"));
    QCOMPARE(stored.rolandVr50HdPort, 9000);
    // Several of the edits above save by themselves, so only the presence of a signal is required,
    // not a number.
    QVERIFY(saved.count() > 0);
}

// Only one switcher may be on. Turning Roland on has to turn ATEM off within the same save.
void TestDeviceSettingsPages::rolandOverAtemIsOneSave() {
    SwitcherControlSettings record;
    record.atemEnabled = true;
    // A number other than the first source, so that the last check can tell a kept value from a
    // reset one.
    record.atemSourceNumber = 7;
    storeSwitcherRecord(record);
    SwitcherPagesFixture fixture;
    auto* atem = child<QCheckBox>(fixture.pages->atemPage(), "atemEnabledCheckBox");
    QVERIFY(atem->isChecked());
    // The ATEM box shows the loaded source number, 7, which proves that the record was read from
    // the file.
    QCOMPARE(
        child<QCheckBox>(fixture.pages->atemPage(), "atemTakeProgramWhenOnAirCheckBox")->text(),
        uiText("settings.switcher.atem.take_program_when_on_air").arg(7));
    QSignalSpy saved(fixture.pages.get(), &SwitcherSettingsPages::switcherControlSettingsChanged);
    // Exactly one signal is expected: two would let a listener see a record with both switchers
    // on, or with both off.
    fixture.at<QCheckBox>("rolandV8HdEnabledCheckBox")->setChecked(true);
    QCOMPARE(saved.count(), 1);
    QVERIFY(!atem->isChecked());
    // The signal carries the complete record. It is compared with the same expectations as the
    // file, so listeners and later loads cannot disagree.
    const auto sent = saved.at(0).at(0).value<SwitcherControlSettings>();
    QVERIFY(sent.rolandEnabled);
    QVERIFY(!sent.atemEnabled);
    const SwitcherControlSettings stored = tavrin::loadSwitcherControlSettings();
    QVERIFY(stored.rolandEnabled);
    QVERIFY(!stored.atemEnabled);
    // Turning ATEM off leaves its source number alone, so turning it on again finds the old
    // choice.
    QCOMPARE(stored.atemSourceNumber, 7);
}

void TestDeviceSettingsPages::portSavesWhenEditingFinishes() {
    SwitcherPagesFixture fixture;
    fixture.chooseModel(RolandSwitcherModel::Vr50HdMk2);
    // Shown because the next steps give the spin box focus and send it key presses.
    fixture.dialog.show();
    QSignalSpy saved(fixture.pages.get(), &SwitcherSettingsPages::switcherControlSettingsChanged);
    auto* port = fixture.at<QSpinBox>("rolandPortSpinBox");
    port->setFocus();
    // Selecting the old value makes the typed digits replace 8023 instead of being added to it.
    port->selectAll();
    QTest::keyClicks(port, "9100");
    // While 9100 is typed the field passes through 9, 91 and 910. None of these, nor the finished
    // number, may be saved until editing ends, so the file still holds 8023.
    QCOMPARE(saved.count(), 0);
    QCOMPARE(tavrin::loadSwitcherControlSettings().rolandVr50HdPort, 8023);
    // Return ends the edit, and that gives the single save.
    QTest::keyClick(port, Qt::Key_Return);
    QCOMPARE(saved.count(), 1);
    QCOMPARE(tavrin::loadSwitcherControlSettings().rolandVr50HdPort, 9100);
}

// Walks the Roland label through its states. The order of precedence is: switcher off, then ready,
// then no connection; the detail text is shown only in the last of these.
void TestDeviceSettingsPages::connectionIndicators() {
    SwitcherPagesFixture fixture;
    auto* label = fixture.at<QLabel>("rolandConnectionLabel");
    // The Roland box is off in a fresh file, so the label says disabled and drops the detail even
    // though the link is passed in as ready.
    fixture.pages->refreshSwitcherConnectionIndicators(true, "link down");
    QCOMPARE(label->text(), uiText("settings.switcher.connection.disabled"));
    QCOMPARE(label->property("enabled").toBool(), false);
    QVERIFY(label->toolTip().isEmpty());
    fixture.at<QCheckBox>("rolandV8HdEnabledCheckBox")->setChecked(true);
    fixture.pages->refreshSwitcherConnectionIndicators(false, "link down");
    QCOMPARE(label->text(), uiText("settings.switcher.connection.no_connection"));
    QCOMPARE(label->toolTip(), QString("link down"));
    QCOMPARE(label->property("ready").toBool(), false);
    // The detail "Disabled" is not an explanation worth a tooltip here, so it is treated as no
    // detail; compare "link down" just above, which is shown.
    fixture.pages->refreshSwitcherConnectionIndicators(false, "Disabled");
    QVERIFY(label->toolTip().isEmpty());
    // Once the link is ready, a detail that is still passed in must not linger as a tooltip.
    fixture.pages->refreshSwitcherConnectionIndicators(true, "link down");
    QCOMPARE(label->text(), uiText("settings.switcher.connection.ready"));
    QCOMPARE(label->property("ready").toBool(), true);
    QVERIFY(label->toolTip().isEmpty());
    // The ATEM indicator follows its own box.
    QCOMPARE(child<QLabel>(fixture.pages->atemPage(), "atemConnectionLabel")->text(),
             uiText("settings.switcher.connection.disabled"));
}

// The check window must open after the settings dialog has been accepted, and must belong to the
// dialog's owner, so that it survives the dialog.
void TestDeviceSettingsPages::operationCheckClosesTheDialogFirst() {
    QWidget owner;
    tavrin::SwitcherController controller(nullptr);
    // Declared after owner, so the dialog is deleted first and leaves owner's child list; owner
    // then has nothing left to delete twice.
    auto dialog = std::make_unique<QDialog>(&owner);
    // Uses the four-argument constructor directly because this test needs a live controller and a
    // dialog with an owner, neither of which the fixture's own dialog offers.
    SwitcherSettingsPages pages(&controller, nullptr, dialog.get(), dialog.get());
    auto* button = child<QPushButton>(pages.rolandPage(), "rolandCheckButton");
    QVERIFY(button->isEnabled());
    dialog->show();
    // Starts as true, so the check below also fails if finished is never emitted.
    bool windowWhenClosed = true;
    // Looks for the window at the moment the dialog finishes. Looking only after the click could
    // not tell which of the two came first.
    connect(dialog.get(), &QDialog::finished, this, [&] {
        windowWhenClosed = owner.findChild<QWidget*>("switcherCheckWindow") != nullptr;
    });
    button->click();
    QCOMPARE(dialog->result(), int(QDialog::Accepted));
    QVERIFY(!windowWhenClosed);
    auto* window = owner.findChild<QWidget*>("switcherCheckWindow");
    QVERIFY(window);
    QVERIFY(window->isVisible());
    // Deleted by hand while the controller still exists. Left to owner, which was declared first,
    // it would be destroyed only after the controller.
    delete window;
    // Shutdown completes in the background, so the request is followed by a wait that keeps events
    // running; the controller must not be destroyed in the middle of it.
    controller.requestShutdown();
    QTRY_VERIFY(controller.isShutdownComplete());
}

void TestDeviceSettingsPages::badHostIsNotSaved_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("saved");
    QTest::newRow("octet above 255") << "10.0.0.256" << false;
    QTest::newRow("name") << "host" << false;
    QTest::newRow("address") << "10.0.0.25" << true;
    QTest::newRow("empty") << "" << true;
}

void TestDeviceSettingsPages::badHostIsNotSaved() {
    QFETCH(QString, host);
    QFETCH(bool, saved);
    SwitcherPagesFixture fixture;
    fixture.chooseModel(RolandSwitcherModel::Vr50HdMk2);
    // Read after the model choice, which may itself save, so that it holds what a refused edit
    // must leave in the file.
    const SwitcherControlSettings before = tavrin::loadSwitcherControlSettings();
    QSignalSpy changed(fixture.pages.get(), &SwitcherSettingsPages::switcherControlSettingsChanged);
    auto* edit = fixture.at<QLineEdit>("rolandHostEdit");
    edit->setText(host);
    // Emitted by hand because setText does not emit it; this is what leaving the field would do.
    Q_EMIT edit->editingFinished();
    QCOMPARE(changed.count(), saved ? 1 : 0);
    // A refused address stays in the field as typed, so it can be corrected instead of being
    // entered again.
    QCOMPARE(edit->text(), host);
    // Both pages write one record, so the result of a save appears on the Roland and the ATEM page
    // alike.
    auto* status = fixture.at<QLabel>("switcherStatusLabel");
    auto* atemStatus = child<QLabel>(fixture.pages->atemPage(), "atemSaveStatusLabel");
    const QString expected =
        uiText(saved ? "settings.switcher.saved_automatically" : "settings.switcher.save_failed");
    QCOMPARE(status->text(), expected);
    QCOMPARE(atemStatus->text(), expected);
    // The error property must follow the wording: set for a refused address, cleared after a good
    // save.
    QCOMPARE(status->property("error").toBool(), !saved);
    QCOMPARE(tavrin::loadSwitcherControlSettings().rolandVr50HdHost,
             saved ? host : before.rolandVr50HdHost);
}

void TestDeviceSettingsPages::unusableStoredModelSavesRolandOff() {
    // What an older version could leave behind: the file written directly.
    writeKeys({{"switcher/rolandV8Hd/enabled", true}, {"switcher/roland/model", "v1hd"}});
    // Loading accepts the record as stored, model and enabled flag included. It is the page that
    // turns Roland off, which is why the file is checked before the page is built. The enabled
    // flag sits under rolandV8Hd for other models too.
    SwitcherControlSettings stored = tavrin::loadSwitcherControlSettings();
    QCOMPARE(stored.rolandModel, RolandSwitcherModel::V1Hd);
    QVERIFY(stored.rolandEnabled);
    SwitcherPagesFixture fixture;
    auto* enabled = fixture.at<QCheckBox>("rolandV8HdEnabledCheckBox");
    // The box is off and cannot be turned on, although the file still says enabled.
    QVERIFY(!enabled->isChecked());
    QVERIFY(!enabled->isEnabled());
    QVERIFY(fixture.helpText().startsWith(uiText("settings.switcher.mac.unavailable")));
    QVERIFY(!fixture.at<QWidget>("rolandDeviceIdSettings")->isHidden());
    QCOMPARE(fixture.at<QLabel>("rolandConnectionLabel")->text(),
             uiText("settings.switcher.mac.unavailable"));
    QSignalSpy changed(fixture.pages.get(), &SwitcherSettingsPages::switcherControlSettingsChanged);
    // An edit on the ATEM page is enough: each save writes the whole record as the page holds it,
    // so source 5 is stored together with Roland off.
    child<QSpinBox>(fixture.pages->atemPage(), "atemSourceSpinBox")->setValue(5);
    QCOMPARE(changed.count(), 1);
    stored = tavrin::loadSwitcherControlSettings();
    QVERIFY(!stored.rolandEnabled);
    // Only the enabled flag is dropped; the model stays, so the choice is not silently replaced by
    // another one.
    QCOMPARE(stored.rolandModel, RolandSwitcherModel::V1Hd);
    QCOMPARE(stored.atemSourceNumber, 5);
}

// Covers the page with no camera, with no monitors at all, and with four cameras of which three
// share a name.
void TestDeviceSettingsPages::uvcRows() {
    UvcAudioMappingStore store;
    // No camera: only the empty state.
    {
        // The function passed in supplies the device list in place of a real search, so the result
        // does not depend on the hardware of the machine.
        UvcDeviceMonitor cameras(
            [] {
                return AsyncDeviceMonitor<UvcDevice>::Snapshot{{}, {}, true};
            },
            nullptr);
        tavrin::UvcAudioSettingsPage page(&cameras, nullptr, &store);
        QCOMPARE(child<QLabel>(&page, "noUvcDevicesLabel")->text(),
                 QString("No UVC video devices are currently available."));
        QVERIFY(page.findChildren<QComboBox*>().isEmpty());
        // Asked to stop before the block ends and the monitor is destroyed; the monitors further
        // down are stopped in the same way.
        cameras.requestShutdown();
    }
    {
        // Null monitors are allowed: the page is still built and reports the missing monitor as an
        // error.
        tavrin::UvcAudioSettingsPage page(nullptr, nullptr, &store);
        auto* status = child<QLabel>(&page, "uvcAudioMappingStatusLabel");
        QCOMPARE(status->text(), uiText("settings.audio.uvc_monitor_unavailable"));
        QVERIFY(status->property("error").toBool());
    }
    const QList<UvcDevice> cameras = cameraList({"Cam", "Other", "Cam", "Cam"});
    // Stored before the page is built. The id gone-input is absent from the input list below,
    // while mic-1 is present, so one mapping is broken and one is sound.
    QVERIFY(store.setAudioDeviceIdFor("usb-cam-1", "gone-input"));
    QVERIFY(store.setAudioDeviceIdFor("usb-cam-0", "mic-1"));
    UvcDeviceMonitor cameraMonitor(
        [cameras] {
            // The list is captured by value, so the monitor has its own copy whenever it calls the
            // function.
            return AsyncDeviceMonitor<UvcDevice>::Snapshot{cameras, {}, true};
        },
        nullptr);
    AudioInputDeviceMonitor inputMonitor(
        [] {
            return AsyncDeviceMonitor<AudioInputDevice>::Snapshot{
                {AudioInputDevice{"Mic One", "mic-1"}, AudioInputDevice{"Mic Two", "mic-2"}},
                {},
                true};
        },
        nullptr);
    tavrin::UvcAudioSettingsPage page(&cameraMonitor, &inputMonitor, &store);
    // The monitors deliver while the event loop runs, and that first happens in the wait below.
    // The page was therefore built without devices, and its rows must come from devicesChanged.
    QSignalSpy camerasChanged(&cameraMonitor, &UvcDeviceMonitor::devicesChanged);
    QSignalSpy inputsChanged(&inputMonitor, &AudioInputDeviceMonitor::devicesChanged);
    QVERIFY(camerasChanged.wait(20000));
    // Both monitors may deliver during the first wait. Waiting again for a signal that has already
    // come would run into the timeout, so the list is looked at first.
    if (inputMonitor.devices().isEmpty())
        QVERIFY(inputsChanged.wait(20000));
    QStringList labels;
    for (QLabel* label : page.findChildren<QLabel*>("uvcVideoDeviceLabel"))
        labels.append(label->text());
    // Only repeated names are numbered, in list order: the three Cam entries at positions 0, 2 and
    // 3 become 1, 2 and 3, and Other stays as it is.
    QCOMPARE(labels, (QStringList{"Cam (1)", "Other", "Cam (2)", "Cam (3)"}));
    const QList<QComboBox*> selectors = page.findChildren<QComboBox*>("uvcAudioDeviceComboBox");
    QCOMPARE(selectors.size(), 4);
    QCOMPARE(selectors.at(0)->currentData().toString(), QString("mic-1"));
    // An input that is not connected is kept as an entry with its id, so the mapping is neither
    // lost nor shown as another device.
    QCOMPARE(selectors.at(1)->currentText(), QString("Unavailable audio input (gone-input)"));
    QCOMPARE(selectors.at(1)->currentData().toString(), QString("gone-input"));
    // The third camera has no stored mapping, so it rests on the first entry, the one that stands
    // for no assignment.
    QCOMPARE(selectors.at(2)->currentIndex(), 0);
    // Four selectors look alike to a screen reader, so each needs the numbered camera name in its
    // accessible name.
    QCOMPARE(selectors.at(3)->accessibleName(), QString("Audio input for Cam (3)"));
    QCOMPARE(child<QLabel>(&page, "uvcAudioMappingStatusLabel")->text(),
             uiText("settings.audio.saved_automatically"));

    QSignalSpy mapped(&store, &UvcAudioMappingStore::mappingChanged);
    // Choosing the first entry removes the key from the file instead of storing a blank value, and
    // must leave the mapping of usb-cam-0 alone.
    selectors.at(1)->setCurrentIndex(0);
    QCOMPARE(mapped.count(), 1);
    const QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
    QVERIFY(!settings.contains(UvcAudioMappingStore::settingKey("usb-cam-1")));
    QCOMPARE(store.audioDeviceIdFor("usb-cam-0"), QString("mic-1"));
    // Cameras with the same name are told apart by id: this choice is stored for usb-cam-2, not
    // for the other two called Cam.
    selectors.at(2)->setCurrentIndex(selectors.at(2)->findData("mic-2"));
    QCOMPARE(store.audioDeviceIdFor("usb-cam-2"), QString("mic-2"));
    cameraMonitor.requestShutdown();
    inputMonitor.requestShutdown();
}

void TestDeviceSettingsPages::virtualCameraStatusFollowsTheRuntime() {
    // The enabled flag is held in the process apart from the file. init has just changed the file,
    // so without a reload the value from an earlier test would remain.
    tavrin::reloadVirtualCameraEnabled();
    tavrin::VirtualCameraSettingsPage page;
    auto* box = child<QCheckBox>(&page, "virtualCameraEnabled");
    auto* status = child<QLabel>(&page, "virtualCameraStatus");
    auto* timer = child<QTimer>(&page, "virtualCameraStatusTimer");
    QCOMPARE(timer->interval(), 500);
    QVERIFY(!box->isChecked());
    QCOMPARE(status->text(), uiText("virtual_camera.mac.off"));
    box->setChecked(true);
    QVERIFY(tavrin::virtualCameraEnabled());
    // The page connected to this timer before the spy did, so its refresh for a tick has run by
    // the time wait returns.
    QSignalSpy tick(timer, &QTimer::timeout);
    QVERIFY(tick.wait(10000));
    // What the runtime reports depends on the machine, so the text is compared with the runtime's
    // own answer and only has to differ from the off text.
    QCOMPARE(status->text(), tavrin::virtualCameraStatus());
    QVERIFY(status->text() != uiText("virtual_camera.mac.off"));
    // A change made elsewhere shows at the next tick.
    QVERIFY(tavrin::setVirtualCameraEnabled(false));
    QVERIFY(tick.wait(10000));
    QVERIFY(!box->isChecked());
    QCOMPARE(status->text(), uiText("virtual_camera.mac.off"));
}

// The page words whether other programs can see the camera, and why not, as the camera
// monitor's worker last found it; nothing before it has looked. A build tree cannot feed the
// camera at all, so there the line stays out of sight behind that one reason.
void TestDeviceSettingsPages::virtualCameraPageSaysWhetherOthersSeeIt() {
    // The expected sentence says that no such device exists, so it can only be checked on a
    // machine without one.
    if (!tavrin::camera::findLoopbackDevice().empty())
        QSKIP("this machine has a v4l2loopback device labelled as the camera");
    tavrin::VirtualCameraSettingsPage page;
    auto* line = child<QLabel>(&page, "virtualCameraExport");
    // Whether anyone has looked is remembered for the whole process, so an earlier test may
    // already have caused it. The line must be empty exactly while nobody has.
    QCOMPARE(line->text().isEmpty(), !tavrin::vcam::cameraExport().looked);
    // Puts a test pattern in place of real cameras for the monitor's worker, and is taken back
    // once that monitor is gone.
    tavrin::platform::setCameraBackend(
        std::make_shared<tavrin::platform::TestPatternCameraBackend>());
    {
        UvcDeviceMonitor monitor(nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(tavrin::vcam::cameraExport().looked, 20000);
        monitor.requestShutdown();
    }
    tavrin::platform::setCameraBackend(nullptr);
    QSignalSpy tick(child<QTimer>(&page, "virtualCameraStatusTimer"), &QTimer::timeout);
    QVERIFY(tick.wait(10000));
    QCOMPARE(line->text(),
             QString("Other programs cannot see the camera: no v4l2loopback device is labelled "
                     "\"Tavrin Virtual Camera\". Load the v4l2loopback module with "
                     "card_label=\"Tavrin Virtual Camera\"; the camera service uses the device "
                     "as soon as it appears."));
    // The page itself is not shown, so isVisibleTo asks whether the line would appear if it were.
    // The text is kept up to date even while the line is out of sight.
    QVERIFY(!line->isVisibleTo(&page));
}

// Where this copy cannot feed the camera, the reason beside the disabled buttons is the page's
// one state, with the camera on or off: the state line, the line on other programs and the
// refused camera frame program's own reason stay out of sight. Here the copy is the build tree,
// whose camera frame program is also missing.
void TestDeviceSettingsPages::virtualCameraPageSaysWhyTheProgramIsRefused() {
    const QString program =
        tavrin::installationFolder(tavrin::InstallationFolder::Helpers) + "/tavrin-camera-output";
    // A precondition: the message expected below is only right while this program is absent from
    // the build tree.
    QVERIFY(!QFile::exists(program));
    const QString buildTree =
        "Only an installed Tavrin can start the camera service; this copy runs from a build tree.";
    tavrin::VirtualCameraRuntime runtime;
    tavrin::VirtualCameraSettingsPage page;
    auto* reason = child<QLabel>(&page, "virtualCameraActivationUnavailable");
    const QString missing = "The camera is not fed: the camera frame program is missing (" + program
                            + "). Reinstall Tavrin.";
    // Judged with the camera off.
    QVERIFY(!tavrin::virtualCameraEnabled());
    // The runtime judges the program in the background, so the refusal is polled for up to ten
    // seconds. It must arrive although the camera is off.
    QTRY_COMPARE_WITH_TIMEOUT(tavrin::virtualCameraSenderRefusal(), missing, 10000);
    // Checks that the build tree reason is the only state on view. It refreshes the page itself,
    // so it does not depend on the timer, and it is repeated for off, on and off again.
    const auto oneState = [&] {
        page.refreshStatus();
        QCOMPARE(reason->text(), buildTree);
        QVERIFY(reason->isVisibleTo(&page));
        for (QLabel* label : page.findChildren<QLabel*>()) {
            // Labels that are out of sight or empty cannot compete with the reason; those left
            // must not carry the status role.
            if (label == reason || !label->isVisibleTo(&page) || label->text().isEmpty())
                continue;
            // Only the title, the card title and the description stand beside the reason.
            QVERIFY2(label->property("settingsRole").toString() != "status",
                     qPrintable(label->objectName() + ": " + label->text()));
        }
        QVERIFY(!child<QPushButton>(&page, "virtualCameraActivate")->isEnabled());
        QVERIFY(!child<QPushButton>(&page, "virtualCameraSystemSettings")->isEnabled());
    };
    oneState();
    QVERIFY(tavrin::setVirtualCameraEnabled(true));
    // A failed check returns from the test early. The guard still turns the camera off, since the
    // flag is shared by the tests that follow in this process.
    const auto off = qScopeGuard([] { tavrin::setVirtualCameraEnabled(false); });
    // The runtime's status now does carry the missing program message, which makes the next call
    // meaningful: the page must still show only the build tree reason.
    QTRY_COMPARE_WITH_TIMEOUT(tavrin::virtualCameraStatus(), missing, 10000);
    oneState();
    QVERIFY(tavrin::setVirtualCameraEnabled(false));
    oneState();
}

// A build tree cannot start the camera service: both buttons are off from the start, and
// beside them the page says why; the words are this system's, not another platform's.
void TestDeviceSettingsPages::virtualCameraButtonsSayWhatABuildTreeCannotDo() {
    tavrin::VirtualCameraSettingsPage page;
    auto* activate = child<QPushButton>(&page, "virtualCameraActivate");
    auto* folder = child<QPushButton>(&page, "virtualCameraSystemSettings");
    auto* reason = child<QLabel>(&page, "virtualCameraActivationUnavailable");
    const QString text =
        "Only an installed Tavrin can start the camera service; this copy runs from a build tree.";
    QCOMPARE(activate->text(), QString("Start Camera Service"));
    QCOMPARE(folder->text(), QString("Show Camera Service Folder"));
    // The same sentence is the tooltip of both disabled buttons and the text of the label beside
    // them.
    for (QPushButton* button : {activate, folder}) {
        QVERIFY(!button->isEnabled());
        QCOMPARE(button->toolTip(), text);
    }
    QVERIFY(reason->isVisibleTo(&page));
    QCOMPARE(reason->text(), text);
    QVERIFY(reason->property("error").toBool());
    bool besideTheButtons = false;
    // Looks for one layout that directly holds both buttons and the label. indexOf gives -1 for a
    // widget that sits in another layout, nested ones included.
    for (QLayout* row : page.findChildren<QLayout*>())
        besideTheButtons |=
            row->indexOf(activate) >= 0 && row->indexOf(folder) >= 0 && row->indexOf(reason) >= 0;
    QVERIFY(besideTheButtons);
    for (QWidget* widget : page.findChildren<QWidget*>()) {
        // Reads the text through the property system, which covers labels, buttons and other
        // widgets at once. A widget without a text property gives an empty string and passes.
        const QString shown = widget->property("text").toString();
        for (const char* foreign : {"Extension", "extension", "macOS", "Mac"})
            QVERIFY2(!shown.contains(QLatin1String(foreign)), qPrintable(shown));
    }
    // Nothing changes at a press of the disabled button.
    QTest::mouseClick(activate, Qt::LeftButton);
    QCOMPARE(child<QLabel>(&page, "virtualCameraStatus")->text(), uiText("virtual_camera.mac.off"));
    QVERIFY(!child<QLabel>(&page, "virtualCameraStatus")->isVisibleTo(&page));
}

// Runs the child function in a process that cannot write the settings file, starting from a stored
// off. The child's output becomes the failure message.
void TestDeviceSettingsPages::virtualCameraUnwritable() {
    QString log;
    QVERIFY2(settingstest::runUnwritable("device_settings_pages", "virtualCameraUnwritableChild",
                                         {{"virtualCamera/enabled", false}}, &log)
                 == 0,
             qPrintable(log));
}

void TestDeviceSettingsPages::virtualCameraUnwritableChild() {
    if (!settingstest::inUnwritableChild())
        QSKIP("runs as the unprivileged child of virtualCameraUnwritable");
    tavrin::reloadVirtualCameraEnabled();
    tavrin::VirtualCameraSettingsPage page;
    auto* box = child<QCheckBox>(&page, "virtualCameraEnabled");
    auto* saveStatus = child<QLabel>(&page, "virtualCameraSaveStatus");
    QVERIFY(!box->isChecked());
    // The save fails, so the box must fall back to off by itself and the page must give the
    // system's reason.
    box->setChecked(true);
    QVERIFY(!box->isChecked());
    QCOMPARE(saveStatus->text(),
             uiText("virtual_camera.save_failed") + " Reason: Permission denied");
    // One tick later the box must still be off: the periodic refresh must not bring back the
    // change that could not be stored.
    QSignalSpy tick(child<QTimer>(&page, "virtualCameraStatusTimer"), &QTimer::timeout);
    QVERIFY(tick.wait(10000));
    QVERIFY(!box->isChecked());
    QVERIFY(!tavrin::virtualCameraEnabled());
}

// Rows give stored values and what loading makes of them. With nothing stored the result is 300
// seconds, warnings at 2 and 1 minutes, and #ffe900.
void TestDeviceSettingsPages::operatorMonitorLoading_data() {
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<int>("duration");
    QTest::addColumn<int>("warning1");
    QTest::addColumn<int>("warning2");
    QTest::addColumn<QString>("colour1");
    QTest::newRow("empty file") << QVariantMap{} << 300 << 2 << 1 << "#ffe900";
    // The duration is held between 1 and 59999 seconds, so 0 becomes 1, and 100000 in the next row
    // becomes 59999.
    QTest::newRow("duration 0") << QVariantMap{{"timerDurationSeconds", 0}} << 1 << 2 << 1
                                << "#ffe900";
    QTest::newRow("duration 100000")
        << QVariantMap{{"timerDurationSeconds", 100000}} << 59999 << 2 << 1 << "#ffe900";
    // The first warning stops at 999 minutes, so 1000 becomes 999 while the 5 is kept.
    QTest::newRow("warnings 1000/5")
        << QVariantMap{{"timerWarning1Minutes", 1000}, {"timerWarning2Minutes", 5}} << 300 << 999
        << 5 << "#ffe900";
    // The second warning may not exceed the first, so 3 and 10 load as 3 and 3. A negative one, as
    // in the next row, becomes 0.
    QTest::newRow("warnings 3/10")
        << QVariantMap{{"timerWarning1Minutes", 3}, {"timerWarning2Minutes", 10}} << 300 << 3 << 3
        << "#ffe900";
    QTest::newRow("warning 2 negative")
        << QVariantMap{{"timerWarning2Minutes", -4}} << 300 << 2 << 0 << "#ffe900";
    // A colour that cannot be read falls back to the default, while a valid name such as red is
    // turned into its hex form.
    QTest::newRow("bad colour") << QVariantMap{{"timerWarning1Color", "not a colour"}} << 300 << 2
                                << 1 << "#ffe900";
    QTest::newRow("named colour") << QVariantMap{{"timerWarning1Color", "red"}} << 300 << 2 << 1
                                  << "#ff0000";
}

void TestDeviceSettingsPages::operatorMonitorLoading() {
    QFETCH(QVariantMap, stored);
    QFETCH(int, duration);
    QFETCH(int, warning1);
    QFETCH(int, warning2);
    QFETCH(QString, colour1);
    QSettings settings(file_, QSettings::IniFormat);
    for (auto entry = stored.begin(); entry != stored.end(); ++entry)
        settings.setValue("operatorMonitor/" + entry.key(), entry.value());
    const tavrin::OperatorMonitorSettings record = tavrin::loadOperatorMonitorSettings(settings);
    QCOMPARE(record.timerDurationSeconds, duration);
    QCOMPARE(record.timerWarning1Minutes, warning1);
    QCOMPARE(record.timerWarning2Minutes, warning2);
    QCOMPARE(record.timerWarning1Color.name(), colour1);
    // No row stores the second colour, so its default must come through unaffected by the other
    // values.
    QCOMPARE(record.timerWarning2Color.name(), QString("#f55700"));
    // Only the empty row can check the remaining defaults: no screen, information and timer off,
    // and every field switched on.
    if (stored.isEmpty()) {
        QVERIFY(record.screen.isEmpty());
        QVERIFY(!record.information);
        QVERIFY(!record.timerEnabled);
        for (const QString& name : tavrin::operatorMonitorFields())
            QVERIFY(record.fieldValue(name));
    }
}

// Loading and saving again repairs the file: the unreadable colour is replaced by the default, and
// capital hex digits become lower case.
void TestDeviceSettingsPages::operatorMonitorSavesNormalisedColour() {
    writeKeys({{"operatorMonitor/timerWarning1Color", "bogus"},
               {"operatorMonitor/timerWarning2Color", "#F55700"}});
    QSettings settings(file_, QSettings::IniFormat);
    tavrin::OperatorMonitorSettings record = tavrin::loadOperatorMonitorSettings(settings);
    // One field is changed so that the save can be seen to write the record, not just the
    // defaults.
    record.file = false;
    QVERIFY(tavrin::saveOperatorMonitorSettings(settings, record));
    const QSettings reread(file_, QSettings::IniFormat);
    QCOMPARE(reread.value("operatorMonitor/timerWarning1Color").toString(), QString("#ffe900"));
    QCOMPARE(reread.value("operatorMonitor/timerWarning2Color").toString(), QString("#f55700"));
    QCOMPARE(reread.value("operatorMonitor/file").toBool(), false);
    // The duration was never in the file; saving writes the full record, so the default 300 now
    // stands there.
    QCOMPARE(reread.value("operatorMonitor/timerDurationSeconds").toInt(), 300);
    QCOMPARE(tavrin::loadOperatorMonitorSettings(reread), record);
}

// The items need information on and the timer off, while the pages box needs information alone.
// The four rows are all the combinations of the two switches.
void TestDeviceSettingsPages::operatorMonitorEnabling_data() {
    QTest::addColumn<bool>("information");
    QTest::addColumn<bool>("timer");
    QTest::addColumn<bool>("itemsEnabled");
    QTest::addColumn<bool>("pagesEnabled");
    QTest::newRow("information only") << true << false << true << true;
    QTest::newRow("information and timer") << true << true << false << true;
    QTest::newRow("no information") << false << false << false << false;
    QTest::newRow("timer only") << false << true << false << false;
}

void TestDeviceSettingsPages::operatorMonitorEnabling() {
    QFETCH(bool, information);
    QFETCH(bool, timer);
    QFETCH(bool, itemsEnabled);
    QFETCH(bool, pagesEnabled);
    tavrin::OperatorMonitorSettingsPage page;
    int changes = 0;
    // Counts edits that take effect. Both boxes start off, so setting one to false changes nothing
    // and is not counted: information and timer together give 2, neither gives 0.
    page.setChangeCallback([&] { ++changes; });
    child<QCheckBox>(&page, "operatorMonitorInformation")->setChecked(information);
    child<QCheckBox>(&page, "operatorMonitorTimerEnabled")->setChecked(timer);
    for (const char* name : {"remaining", "file", "modes", "rate"}) {
        auto* box = child<QCheckBox>(&page, qPrintable(QString("operatorMonitorField_") + name));
        QCOMPARE(box->isEnabled(), itemsEnabled);
        // Disabling an item must not clear it, so the choice is still there when the item becomes
        // available again.
        QVERIFY(box->isChecked());
    }
    QCOMPARE(child<QCheckBox>(&page, "operatorMonitorField_pages")->isEnabled(), pagesEnabled);
    QCOMPARE(changes, int(information) + int(timer));
    const QSettings settings(file_, QSettings::IniFormat);
    const auto stored = tavrin::loadOperatorMonitorSettings(settings);
    QCOMPARE(stored.information, information);
    QCOMPARE(stored.timerEnabled, timer);
}

// The screen list is fixed when the application starts, so two screens need a process of their own
// with the platform configured through its environment.
void TestDeviceSettingsPages::operatorMonitorDisplays() {
    // Two screens of the offscreen platform, configured for a second process.
    const QString folder = tavrin::test::scratchDirectory();
    const QString config = folder + "/two-screens.json";
    QFile json(config);
    QVERIFY(json.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Right begins at x 1920, where Left ends. The names and sizes are the ones the child expects
    // in the list.
    json.write(R"({"screens":[
        {"name":"Left","x":0,"y":0,"width":1920,"height":1080,"logicalDpi":96,"logicalBaseDpi":96,"dpr":1},
        {"name":"Right","x":1920,"y":0,"width":1280,"height":720,"logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})");
    json.close();
    // A display name that matches neither screen, so the child starts with a stored display that
    // is absent.
    writeKeys({{"operatorMonitor/screen", "Projector"}});
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + config);
    environment.insert("TAVRIN_DISPLAYS_TEST_FILE", file_);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    // Runs this same executable for one function of this unit, which then finds the settings file
    // through the variable set above.
    process.start(QCoreApplication::applicationFilePath(),
                  {"--unit", "device_settings_pages", "operatorMonitorDisplaysChild"});
    QVERIFY(process.waitForFinished(120000));
    // Standard output and errors are merged, so the child's failed check appears in the message of
    // this test.
    QVERIFY2(process.exitCode() == 0, process.readAll().constData());
}

void TestDeviceSettingsPages::operatorMonitorDisplaysChild() {
    const QString path = qEnvironmentVariable("TAVRIN_DISPLAYS_TEST_FILE");
    if (path.isEmpty())
        QSKIP("runs as the child of operatorMonitorDisplays");
    // init has already given this process a fresh file of its own; this replaces it with the
    // parent's, where Projector is stored.
    settingstest::useSettingsFile(path);
    QCOMPARE(QGuiApplication::screens().size(), 2);
    tavrin::OperatorMonitorSettingsPage page;
    auto* combo = child<QComboBox>(&page, "operatorMonitorDisplayCombo");
    QStringList entries;
    for (int index = 0; index < combo->count(); ++index)
        entries.append(combo->itemText(index));
    // The window entry comes first, then the screens with their sizes, then the stored display
    // that is not connected, which is also the one selected at index 3.
    QCOMPARE(entries, (QStringList{"Window", "Left (1920 × 1080)", "Right (1280 × 720)",
                                   "Disconnected: Projector"}));
    QCOMPARE(combo->currentIndex(), 3);
    // A save from another control keeps the absent display.
    child<QCheckBox>(&page, "operatorMonitorInformation")->setChecked(true);
    {
        const QSettings settings(path, QSettings::IniFormat);
        QCOMPARE(settings.value("operatorMonitor/screen").toString(), QString("Projector"));
        QCOMPARE(settings.value("operatorMonitor/information").toBool(), true);
    }
    combo->setCurrentIndex(2);
    // setCurrentIndex does not emit activated, which Qt keeps for a choice made by the user, so
    // the test emits it.
    Q_EMIT combo->activated(2);
    const QSettings settings(path, QSettings::IniFormat);
    QCOMPARE(settings.value("operatorMonitor/screen").toString(), QString("Right"));
}

void TestDeviceSettingsPages::videoOutputControlsJoinThePage_data() {
    QTest::addColumn<bool>("ownLayout");
    QTest::newRow("a widget with its own layout") << true;
    QTest::newRow("a bare widget") << false;
}

// The main window's controls go before the GPU card; controls with a layout take the card in
// and scroll, with the full-screen box chained before the GPU controls.
void TestDeviceSettingsPages::videoOutputControlsJoinThePage() {
    QFETCH(bool, ownLayout);
    // The dialog is built without any of its five collaborators, since only the layout of one page
    // matters here.
    tavrin::ControllerSettingsDialog dialog(nullptr, nullptr, nullptr, nullptr, nullptr);
    QWidget* page = dialog.videoOutputPage();
    QVERIFY(page);
    auto* gpu = page->findChild<tavrin::GpuSettingsCard*>();
    QVERIFY(gpu);
    auto* controls = new QWidget(page);
    auto* fullScreen = new QCheckBox(controls);
    fullScreen->setObjectName(QStringLiteral("videoOutputControllerFullScreenCheckBox"));
    // A layout decides which way the controls are joined; without one there is nothing to put the
    // GPU card into.
    if (ownLayout)
        (new QVBoxLayout(controls))->addWidget(fullScreen);
    dialog.addVideoOutputControls(controls);

    auto* scroll = page->findChild<QScrollArea*>(QStringLiteral("videoOutputSettingsScroll"));
    auto* pageLayout = qobject_cast<QBoxLayout*>(page->layout());
    QVERIFY(pageLayout);
    if (ownLayout) {
        QVERIFY(scroll);
        QCOMPARE(scroll->widget(), controls);
        QVERIFY(scroll->widgetResizable());
        // The GPU card has moved from the page into the controls and is the last item there, so
        // both scroll together.
        QCOMPARE(controls->layout()->indexOf(gpu), controls->layout()->count() - 1);
        QCOMPARE(pageLayout->itemAt(pageLayout->count() - 1)->widget(), scroll);
        // The scroll area takes all the spare height of the page.
        QCOMPARE(pageLayout->stretch(pageLayout->count() - 1), 1);
        // Tab must go from the full-screen box to the adapter list and on to software decoding,
        // the order in which they stand on screen.
        QCOMPARE(fullScreen->nextInFocusChain(), child<QComboBox>(gpu, "gpuAdapterComboBox"));
        QCOMPARE(child<QComboBox>(gpu, "gpuAdapterComboBox")->nextInFocusChain(),
                 child<QCheckBox>(gpu, "softwareDecodingCheckBox"));
    } else {
        QVERIFY(!scroll);
        QVERIFY(pageLayout->indexOf(controls) >= 0);
        QVERIFY(pageLayout->indexOf(controls) < pageLayout->indexOf(gpu));
        // The card stays the page's last widget, before the trailing stretch.
        QVERIFY(pageLayout->itemAt(pageLayout->count() - 1)->spacerItem());
    }
}

// Under the hardware skin the application palette is the platform's light one: the margin above
// each group box of the page, where its title sits, shows the dark page and not that palette.
void TestDeviceSettingsPages::videoOutputGroupTitlesSitOnThePage() {
    QString error;
    QVERIFY2(tavrin::applyControllerSkin(*qApp, QStringLiteral("hardware"), &error),
             qPrintable(error));
    // The style sheet and palette belong to the application that all tests share, so they are put
    // back even when a check ends this test early.
    const auto restore = qScopeGuard([] {
        qApp->setStyleSheet(QString());
        qApp->setPalette(tavrin::controllerSkinPalette(*qApp, tavrin::ControllerSkinPalette::Base));
    });
    tavrin::ControllerSettingsDialog dialog(nullptr, nullptr, nullptr, nullptr, nullptr);
    dialog.addVideoOutputControls(
        tavrin::buildVideoOutputControls(nullptr, tavrin::VideoOutputWindowControls{}));
    dialog.resize(1000, 800);
    dialog.show();
    auto* list = child<QListWidget>(&dialog, "settingsNavigationList");
    // The page has to be the current one before it is drawn, and the row is found by key, not by a
    // fixed number.
    list->setCurrentRow(dialog.navigationRow("video_output"));
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QWidget* page = dialog.videoOutputPage();
    const QList<QGroupBox*> groups = page->findChildren<QGroupBox*>();
    QVERIFY(groups.size() >= 2);
    QTRY_VERIFY(groups.first()->isVisible());
    const QImage shown = page->grab().toImage();
    // The corner pixel lies outside the group boxes and gives the reference colour. The limit of
    // 80 out of 255 first makes sure the page really is dark; otherwise two equally light colours
    // would pass.
    const QColor pageColour = shown.pixelColor(1, 1);
    QVERIFY2(pageColour.lightness() < 80, qPrintable(pageColour.name()));
    for (const QGroupBox* group : groups) {
        // The right end of the strip above the frame: no title there, only what lies below.
        const QPoint strip = group->mapTo(page, QPoint(group->width() - 4, 2));
        const QColor colour = shown.pixelColor(strip);
        QVERIFY2(colour == pageColour, qPrintable(group->title() + QLatin1Char(' ') + colour.name()
                                                  + QStringLiteral(" on ") + pageColour.name()));
    }
}

void TestDeviceSettingsPages::gpuCard() {
    // This process started with automatic choice and hardware decoding.
    QCOMPARE(tavrin::startupGpuPreferences(), tavrin::GpuPreferences());
    // Written after the process has started, so the card sees a saved adapter that differs from
    // the start and is not in the list.
    writeKeys({{"video/gpuAdapterId", "metal:0123456789abcdef"}});
    tavrin::GpuSettingsCard card;
    auto* adapters = child<QComboBox>(&card, "gpuAdapterComboBox");
    auto* restart = child<QLabel>(&card, "gpuRestartLabel");
    auto* runtime = child<QLabel>(&card, "gpuRuntimeLabel");
    const QList<tavrin::GpuAdapter> available = tavrin::availableGpuAdapters();
    QVERIFY(!available.isEmpty());
    // Automatic, the available adapters and the saved one that is missing: with one adapter that
    // makes three entries, the missing one last.
    QCOMPARE(adapters->count(), available.size() + 2);
    QCOMPARE(adapters->itemText(0), uiText("settings.gpu.auto"));
    QCOMPARE(adapters->currentIndex(), adapters->count() - 1);
    QCOMPARE(adapters->currentText(), QString("Saved GPU is unavailable (automatic fallback)"));
    QCOMPARE(adapters->currentData().toString(), QString("metal:0123456789abcdef"));
    // Opens the file anew at each call, so it returns what the card has stored by then.
    const auto storedId = [] {
        return QSettings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat)
            .value("video/gpuAdapterId")
            .toString();
    };
    // Choosing that entry again keeps the stored id.
    Q_EMIT adapters->activated(adapters->currentIndex());
    QCOMPARE(storedId(), QString("metal:0123456789abcdef"));
    QVERIFY(restart->text().startsWith(uiText("settings.gpu.restart_pending") + "\n"));

    // The software adapter after an automatic start: a restart is pending.
    const int software = adapters->findData(available.first().id);
    adapters->setCurrentIndex(software);
    Q_EMIT adapters->activated(software);
    QCOMPARE(storedId(), available.first().id);
    // Once another adapter is stored, the entry for the missing one has no purpose and disappears,
    // which leaves one entry more than there are adapters.
    QCOMPARE(adapters->count(), available.size() + 1);
    QCOMPARE(restart->text(),
             uiText("settings.gpu.restart_pending") + "\n" + uiText("settings.gpu.mac_note"));
    // Automatic is stored as no id. toString gives an empty string for an absent key as well as
    // for an empty value, so either form passes.
    adapters->setCurrentIndex(0);
    Q_EMIT adapters->activated(0);
    QCOMPARE(storedId(), QString());
    // What the choice does here, where the picture is composed on the processor.
    QCOMPARE(restart->text(),
             QString("Changes are saved immediately and take effect after restarting Tavrin. "
                     "Playback is not interrupted. Automatic follows the ON AIR display at "
                     "startup.\nOn this system the picture is composed on the processor "
                     "whichever GPU is chosen; the choice only names the GPU shown as current "
                     "after a restart. GStreamer selects the decoding device independently. "
                     "Software decoding uses no hardware video decoder."));
    child<QCheckBox>(&card, "softwareDecodingCheckBox")->setChecked(true);
    QVERIFY(QSettings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat)
                .value("video/softwareDecoding")
                .toBool());
    QVERIFY(restart->text().startsWith(uiText("settings.gpu.restart_pending")));

    QCOMPARE(runtime->text(), uiText("settings.gpu.not_started"));
    // The card learns what the running program uses from these application properties. While they
    // are unset it says that nothing has started, as checked just above.
    qApp->setProperty("gpu.activeName", "Software renderer");
    qApp->setProperty("gpu.activeSoftwareDecoding", true);
    qApp->setProperty("gpu.requestedAdapterMissing", true);
    card.refreshGpuSettings();
    QCOMPARE(runtime->text(),
             QString("Current GPU: Software renderer\nVideo decoding: Software (no hardware "
                     "video decoder)\nThe saved GPU was unavailable at startup. The ON AIR "
                     "display GPU is in use."));
    // Nothing on the card claims a GPU draws the picture.
    for (QLabel* label : card.findChildren<QLabel*>()) {
        for (const char* claim : {"GPU renders", "GPU rendering", "Metal", "VideoToolbox"})
            QVERIFY2(!label->text().contains(QLatin1String(claim)), qPrintable(label->text()));
    }
    // An invalid QVariant removes a dynamic property. The application object outlives this test,
    // so the values would otherwise reach later ones.
    for (const char* name :
         {"gpu.activeName", "gpu.activeSoftwareDecoding", "gpu.requestedAdapterMissing"})
        qApp->setProperty(name, QVariant());
}

void TestDeviceSettingsPages::atemRowWithTheAddon() {
    // Whether the add-on is there is decided once per process, so a child process sees one.
    const QString folder = tavrin::test::scratchDirectory() + "/atem-addon";
    QVERIFY(QDir().mkpath(folder));
    // The file has no contents: its presence under this name is all that the child needs to find.
    QFile addon(folder + "/tavrin-atem-addon.so");
    QVERIFY(addon.open(QIODevice::WriteOnly | QIODevice::Truncate));
    addon.close();
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TAVRIN_SWITCHER_ADDON_DIR", folder);
    environment.insert("TAVRIN_ATEM_TEST_FILE", file_);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QCoreApplication::applicationFilePath(),
                  {"--unit", "device_settings_pages", "atemRowWithTheAddonChild"});
    QVERIFY(process.waitForFinished(120000));
    QVERIFY2(process.exitCode() == 0, process.readAll().constData());
}

void TestDeviceSettingsPages::atemRowWithTheAddonChild() {
    const QString path = qEnvironmentVariable("TAVRIN_ATEM_TEST_FILE");
    if (path.isEmpty())
        QSKIP("runs as the child of atemRowWithTheAddon");
    settingstest::useSettingsFile(path);
    tavrin::ControllerSettingsDialog dialog(nullptr, nullptr, nullptr, nullptr, nullptr);
    // With the add-on present the list has 19 rows, and the ATEM row stands directly before the
    // other switcher row.
    QCOMPARE(dialog.findChild<QListWidget*>("settingsNavigationList")->count(), 19);
    QCOMPARE(dialog.navigationRow("atem"), 4);
    QCOMPARE(dialog.navigationRow("switcher"), 5);
    QVERIFY(!child<QLabel>(&dialog, "switcherExclusiveLabel")->isHidden());
    auto* roland = child<QCheckBox>(&dialog, "rolandV8HdEnabledCheckBox");
    auto* atem = child<QCheckBox>(&dialog, "atemEnabledCheckBox");
    // Done before the spy is created, so the save it causes is not counted below.
    roland->setChecked(true);
    QSignalSpy saved(&dialog, &tavrin::ControllerSettingsDialog::switcherControlSettingsChanged);
    // The counterpart of rolandOverAtemIsOneSave, this time through the whole dialog: ATEM turns
    // Roland off in one save, and the dialog passes the signal on once.
    atem->setChecked(true);
    QCOMPARE(saved.count(), 1);
    QVERIFY(!roland->isChecked());
    const SwitcherControlSettings stored = tavrin::loadSwitcherControlSettings();
    QVERIFY(stored.atemEnabled);
    QVERIFY(!stored.rolandEnabled);
    // The record that the dialog hands out must agree with the file without being built again.
    QVERIFY(dialog.switcherControlSettings().atemEnabled);
}

void TestDeviceSettingsPages::screenshots() {
    // Pictures of the device pages in both languages, for a person to look at.
    const QString folder = tavrin::test::sourceRoot() + "/build/screenshots";
    QVERIFY(QDir().mkpath(folder));
    // An enabled LAN model with an address, so that the switcher page is pictured with its LAN
    // fields filled in.
    SwitcherControlSettings record;
    record.rolandModel = RolandSwitcherModel::Vr50HdMk2;
    record.rolandVr50HdHost = "192.168.0.40";
    record.rolandEnabled = true;
    storeSwitcherRecord(record);
    UvcAudioMappingStore store;
    UvcDeviceMonitor cameras(
        [] {
            return AsyncDeviceMonitor<UvcDevice>::Snapshot{
                cameraList({"Camera", "Camera"}), {}, true};
        },
        nullptr);
    AudioInputDeviceMonitor inputs(
        [] {
            return AsyncDeviceMonitor<AudioInputDevice>::Snapshot{
                {AudioInputDevice{"USB Microphone", "mic-1"}}, {}, true};
        },
        nullptr);
    // The cameras are waited for first so that the pictures show filled rows. The inputs may
    // arrive during the same wait, and are waited for only if they have not.
    QSignalSpy camerasChanged(&cameras, &UvcDeviceMonitor::devicesChanged);
    QVERIFY(camerasChanged.wait(20000));
    if (inputs.devices().isEmpty()) {
        QSignalSpy inputsChanged(&inputs, &AudioInputDeviceMonitor::devicesChanged);
        QVERIFY(inputsChanged.wait(20000));
    }
    for (const auto& [language, code] : {std::pair{tavrin::UiLanguage::English, "en"},
                                         std::pair{tavrin::UiLanguage::Japanese, "ja"}}) {
        // The language is changed before the dialog is built, so the texts it creates are already
        // in that language; pending events are handled first.
        language_->setLanguage(language);
        QCoreApplication::processEvents();
        tavrin::ControllerSettingsDialog dialog(&cameras, &inputs, &store, nullptr,
                                                language_.get());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto* list = child<QListWidget>(&dialog, "settingsNavigationList");
        for (const char* key : {"video_output", "virtual_camera", "switcher", "operator_monitor",
                                "audio_output", "uvc_audio"}) {
            list->setCurrentRow(dialog.navigationRow(key));
            // Writes names such as settings-en-switcher.png. Nothing compares the pictures: the
            // test fails only if a page cannot be reached or its file cannot be written.
            QVERIFY(dialog.grab().save(folder + "/settings-" + code + "-" + key + ".png"));
        }
        dialog.hide();
    }
    // The language object is shared by the test class, so English is restored for anything that
    // still looks up texts.
    language_->setLanguage(tavrin::UiLanguage::English);
    cameras.requestShutdown();
    inputs.requestShutdown();
}

// Registers the class with the test executable. The moc include after it is required because a
// class with Q_OBJECT is defined in a source file, not in a header.
TAVRIN_TEST(TestDeviceSettingsPages)
#include "tst_device_settings_pages.moc"
