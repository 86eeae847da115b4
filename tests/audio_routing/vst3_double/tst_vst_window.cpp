/*
 * Drives the plug-in windows and slot buttons by clicking their widgets, which are found by object
 * name, and checks texts, states and settings against the process-wide VstService. Setup switches
 * plug-ins on and puts three modules in the VST3 folder: two with a descriptor and one without,
 * which gives the "2 found, 1 not scanned" texts expected later. The test functions depend on
 * their order: the first needs a process in which no scan was requested, and later ones reuse the
 * windows, bound buttons and catalogue left behind. A message handler counts scan log lines from
 * the worker thread, so a needless second scan shows up.
 */
#include "audio_routing/vst_buttons.h"
#include "audio_routing/vst_service.h"
#include "audio_routing/vst_window.h"
#include "common/tavrin_test.h"
#include "frame/controller_skin.h"
#include "frame/ui_language_manager.h"
#include "vst_fixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <atomic>
#include <memory>

using tavrin::VstService;
using tavrin::VstSlot;
using tavrin::VstWindow;

namespace {

// Compared with the button's style sheet as a whole string, so a change of one space or colour in
// the button code has to be made here too.
const QString kActiveSheet = QStringLiteral(
    "QPushButton { background: #1b743b; color: white; border: 1px solid #5dc582; } "
    "QPushButton:focus { border: 1px solid #fff1a6; }");
// Expected for a bypassed plug-in as well as for an idle slot: a plug-in that is loaded but passes
// the original audio through does not count as active.
const QString kInactiveSheet = QStringLiteral(
    "QPushButton { background: #353939; color: #eeeeee; border: 1px solid #6c7474; } "
    "QPushButton:disabled { color: #888888; } QPushButton:focus { border: 1px solid #fff1a6; }");

// Thirty-two times the same letter. The same constant goes into the descriptor and later into
// select(), so the two have to agree.
const QString kAlphaUid(32, 'A');
const QString kBetaUid(32, 'B');

// Atomic because the scan worker's thread raises it while the test thread reads it.
std::atomic<int> scanBegins{0};
// Set when countScans is installed and put back in cleanupTestCase.
QtMessageHandler previousHandler = nullptr;

void countScans(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // The scan worker logs from its own thread.
    if (message.startsWith(QLatin1String("VST_SCAN_BEGIN")))
        scanBegins.fetch_add(1);
    // Messages are passed on whether counted or not; QtTest's own handler has to see the warning
    // that scanLabels announces with ignoreMessage.
    previousHandler(type, context, message);
}

}  // namespace

// The plug-in window and the VST buttons against the real service and the add-on double; the
// modules lie in the VST3 folder of the test's own home folder.
class TestVstWindow : public QObject {
    Q_OBJECT

    QTemporaryDir folder;
    // Set in initTestCase; the module paths handed to the service are built from it.
    QString vst3;
    // Parent of the buttons and, as the first test checks, of the plug-in windows. That is why
    // window() can search for them from here.
    QWidget host;
    // Both buttons are children of host, which deletes them; they stay bound to their slots from
    // the first test on.
    QPushButton* masterButton = nullptr;
    QPushButton* itemButton = nullptr;
    std::unique_ptr<tavrin::UiLanguageManager> language;

    // Makes a module folder holding a plugin.json with the given description. Returns the folder's
    // path, or an empty string when the descriptor cannot be opened.
    QString module(const QString& name, const QJsonObject& plugin) {
        const QString path = vst3 + "/" + name;
        QDir().mkpath(path);
        QFile descriptor(path + "/plugin.json");
        if (!descriptor.open(QIODevice::WriteOnly))
            return {};
        descriptor.write(QJsonDocument(plugin).toJson());
        return path;
    }

    // The slot's number is the index into the names, so EDIT, ITEM and MASTER must keep the values
    // 0, 1 and 2. Gives null as long as no window for the slot exists below host.
    VstWindow* window(VstSlot slot) {
        static const char* const names[] = {"vstEDITWindow", "vstITEMWindow", "vstMASTERWindow"};
        return host.findChild<VstWindow*>(names[int(slot)]);
    }
    // Null when the slot has no window or the window has no such child. Most callers use the
    // result directly, so the slot's window must have been opened by an earlier step.
    template <typename T>
    T* child(VstSlot slot, const char* name) {
        VstWindow* w = window(slot);
        return w ? w->findChild<T*>(name) : nullptr;
    }
    QString scanText(VstSlot slot) { return child<QLabel>(slot, "vstScanStatus")->text(); }
    // Texts in list order with the "None" entry included, so a position in the result is also the
    // index to pass to setCurrentIndex.
    QStringList entries(VstSlot slot) {
        QComboBox* list = child<QComboBox>(slot, "vstPluginComboBox");
        QStringList texts;
        for (int i = 0; i < list->count(); ++i)
            texts.append(list->itemText(i));
        return texts;
    }
    // Expects no scan to be running: the same button cancels a running one, and scanning() would
    // then be false right after the click. The wait keeps the event loop going, and its 60 s leave
    // ample room for the 3 s Beta takes.
    bool rescanAndWait(VstSlot slot) {
        child<QPushButton>(slot, "vstScanButton")->click();
        return VstService::instance()->scanning()
               && QTest::qWaitFor([] { return !VstService::instance()->scanning(); }, 60000);
    }

private Q_SLOTS:
    // Plug-ins are switched on before a window or button exists, and English is set because nearly
    // all texts are compared in that language.
    void initTestCase() {
        QVERIFY(folder.isValid());
        QString failure;
        QVERIFY2(vsttest::enablePlugins(folder.path(), &failure), qPrintable(failure));
        language = std::make_unique<tavrin::UiLanguageManager>(qApp);
        QVERIFY(language->setLanguage(tavrin::UiLanguage::English));
        vst3 = QDir::homePath() + "/.vst3";
        // The file names matter: the tests expect b.vst3 to be second of three and Alpha to be
        // listed before Beta.
        module("a.vst3", {{"name", "Alpha"}, {"uid", kAlphaUid}, {"gainDb", -6.02}});
        // Slow enough to be seen while it is being scanned.
        module("b.vst3", {{"name", "Beta"}, {"uid", kBetaUid}, {"scanSleepMs", 3000}});
        QVERIFY(QDir().mkpath(vst3 + "/c.vst3"));  // no descriptor: cannot be scanned
        // Installed before the first window is opened, so the count starts at zero and includes
        // the first scan completely.
        previousHandler = qInstallMessageHandler(countScans);
        host.setObjectName("host");
        masterButton = new QPushButton(&host);
        itemButton = new QPushButton(&host);
    }

    // Empties the three slots, so no plug-in stays selected when the process ends. An empty path
    // with an empty uid means "None".
    void cleanupTestCase() {
        qInstallMessageHandler(previousHandler);
        VstService* service = VstService::instance();
        for (VstSlot slot : {VstSlot::EDIT, VstSlot::ITEM, VstSlot::MASTER})
            service->select(slot, {}, {});
    }

    // Runs first: no window was opened before in this process.
    void firstOpeningScansOnce() {
        VstService* service = VstService::instance();
        // If something had asked for the catalogue already, the scan seen below would not be the
        // one caused by opening the window.
        QVERIFY(!service->catalogRequested());
        // Binding ties the button to its slot; showVstEditor refuses a button that was not bound,
        // as buttons() checks.
        QVERIFY(tavrin::bindVstButton(masterButton, VstSlot::MASTER));
        QVERIFY(tavrin::showVstEditor(masterButton, VstSlot::MASTER));
        QVERIFY(service->scanning());
        VstWindow* w = window(VstSlot::MASTER);
        QVERIFY(w);
        QVERIFY(w->isVisible());
        QCOMPARE(w->windowTitle(), QString("MASTER — VST3"));
        QVERIFY(!w->isModal());
        // The window hangs below the button's parent, not below the button itself.
        QCOMPARE(w->parentWidget(), &host);
        // Checks presence only. The later tests look the controls up by these names and use them
        // without a null check.
        for (const char* name : {"vstPluginComboBox", "vstApply", "vstBypass", "vstScanButton",
                                 "vstOpen", "vstResetState", "vstCurrent", "vstScanStatus"})
            QVERIFY2(w->findChild<QWidget*>(name), name);
        QCOMPARE(child<QPushButton>(VstSlot::MASTER, "vstOpen")->text(), QString("OPEN"));
        // One button has two jobs: during a scan it cancels, otherwise it starts a new one.
        QCOMPARE(child<QPushButton>(VstSlot::MASTER, "vstScanButton")->text(),
                 QString("Cancel scan"));
        // Read before this test has let the event loop run, so it is the text from the start of
        // the scan, without a module count.
        QCOMPARE(scanText(VstSlot::MASTER), QString("Searching VST3 folders..."));
        // The text is polled, so it must stand longer than one polling step; Beta's 3000 ms sleep
        // sees to that, where a quick module could slip by between two looks.
        QTRY_COMPARE_WITH_TIMEOUT(scanText(VstSlot::MASTER), QString("Scanning 2 / 3: b.vst3"),
                                  30000);
        QTRY_VERIFY_WITH_TIMEOUT(!service->scanning(), 60000);
        // a.vst3 and b.vst3 are the 2 found; c.vst3, a folder without a descriptor, is the 1 that
        // failed.
        QCOMPARE(scanText(VstSlot::MASTER),
                 QString("2 plug-ins found. 1 files could not be scanned."));
        QCOMPARE(child<QPushButton>(VstSlot::MASTER, "vstScanButton")->text(), QString("Rescan"));
        // This order gives the indexes used from here on: 0 is None, 1 is Alpha, 2 is Beta.
        QCOMPARE(entries(VstSlot::MASTER),
                 (QStringList{"None", "Alpha — Tavrin tests", "Beta — Tavrin tests"}));
        QCOMPARE(child<QLabel>(VstSlot::MASTER, "vstCurrent")->text(),
                 QString("Current VST: None"));

        // Another window, and the same one again, start no scan.
        QVERIFY(tavrin::bindVstButton(itemButton, VstSlot::ITEM));
        QVERIFY(tavrin::showVstEditor(itemButton, VstSlot::ITEM));
        QVERIFY(tavrin::showVstEditor(masterButton, VstSlot::MASTER));
        QVERIFY(!service->scanning());
        // The log line comes once per module, so one scan of a, b and c makes 3. A second scan
        // would have pushed the count higher.
        QCOMPARE(scanBegins.load(), 3);
        QCOMPARE(entries(VstSlot::ITEM), entries(VstSlot::MASTER));
    }

    // Takes the scan button through its outcomes in turn: canceled, failed with a reason, and
    // finished. The last rescan is needed by the tests that follow, which expect the full
    // catalogue.
    void scanLabels() {
        VstService* service = VstService::instance();
        QPushButton* scan = child<QPushButton>(VstSlot::MASTER, "vstScanButton");
        scan->click();
        QVERIFY(service->scanning());
        // The second click cancels, and scanning() has to be false at once, without waiting for
        // the worker.
        scan->click();
        QVERIFY(!service->scanning());
        QCOMPARE(scanText(VstSlot::MASTER),
                 QString("Scan canceled. Plug-ins already found can still be selected."));

        // No folder for the results (the temporary folder is a file): the scan stops with the
        // reason.
        const QByteArray temp = qgetenv("TMPDIR");
        // Nothing can be created below a plain file, so using it as the temporary folder makes the
        // scan fail however the machine is set up.
        QFile notAFolder(folder.path() + "/not-a-folder");
        QVERIFY(notAFolder.open(QIODevice::WriteOnly));
        notAFolder.close();
        qputenv("TMPDIR", QFile::encodeName(notAFolder.fileName()));
        // Has to be announced before the click that causes it. QtTest also fails the test if the
        // warning does not come, so this line checks the log as well.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^VST_SCAN_FAILURE "));
        scan->click();
        QTRY_VERIFY_WITH_TIMEOUT(!service->scanning(), 30000);
        // Put back before the texts are checked, because a failing check leaves the function at
        // once and later scans would inherit the bad folder. An unset and an empty variable both
        // read as empty here and both end up unset.
        if (temp.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", temp);
        QVERIFY2(scanText(VstSlot::MASTER).startsWith("Could not scan VST3 plug-ins: "),
                 qPrintable(scanText(VstSlot::MASTER)));
        // Longer than the bare prefix, so some reason follows it; the wording of the reason is
        // left open.
        QVERIFY(scanText(VstSlot::MASTER).size()
                > QString("Could not scan VST3 plug-ins: ").size());
        // A failed scan leaves no plug-ins from the scan before it.
        QCOMPARE(entries(VstSlot::MASTER), QStringList{"None"});

        QVERIFY(rescanAndWait(VstSlot::MASTER));
        QCOMPARE(scanText(VstSlot::MASTER),
                 QString("2 plug-ins found. 1 files could not be scanned."));
    }

    void choiceSurvivesCatalogueChange() {
        QComboBox* list = child<QComboBox>(VstSlot::MASTER, "vstPluginComboBox");
        // Index 2 is Beta. It is chosen but not applied, so what has to survive is the window's
        // own choice and not a saved selection.
        list->setCurrentIndex(2);
        QVERIFY(child<QPushButton>(VstSlot::MASTER, "vstApply")->isEnabled());
        // Cancelled at once, the catalogue is empty; the choice stays under its text.
        child<QPushButton>(VstSlot::MASTER, "vstScanButton")->click();
        child<QPushButton>(VstSlot::MASTER, "vstScanButton")->click();
        QCOMPARE(entries(VstSlot::MASTER), (QStringList{"None", "Beta — Tavrin tests"}));
        // Beta now stands at index 1 because Alpha is gone, so the text is compared and not the
        // index.
        QCOMPARE(list->currentText(), QString("Beta — Tavrin tests"));
        QVERIFY(rescanAndWait(VstSlot::MASTER));
        QCOMPARE(entries(VstSlot::MASTER),
                 (QStringList{"None", "Alpha — Tavrin tests", "Beta — Tavrin tests"}));
        // Back at 2 once Alpha is listed again: the choice follows the plug-in, not the position.
        QCOMPARE(list->currentIndex(), 2);
        // applyRunsFailsAndClears expects to find "None" chosen in this window.
        list->setCurrentIndex(0);
    }

    // Writes a selection straight into the settings file, as if saved by an earlier run, for a
    // module that does not exist. The window has to go on showing it rather than fall back to
    // "None".
    void savedPluginMissingFromCatalogue() {
        QSettings settings(folder.path() + "/user.ini", QSettings::IniFormat);
        const QString gone = folder.path() + "/gone/x.vst3";
        const QString uid(32, 'X');
        settings.setValue("audio/vst/edit/path", gone);
        settings.setValue("audio/vst/edit/uid", uid);
        // Writes the values out to the file before the service is told to read it again.
        settings.sync();
        VstService::instance()->reloadSettings();
        QPushButton editButton(&host);
        QVERIFY(tavrin::bindVstButton(&editButton, VstSlot::EDIT));
        QVERIFY(tavrin::showVstEditor(&editButton, VstSlot::EDIT));
        QComboBox* list = child<QComboBox>(VstSlot::EDIT, "vstPluginComboBox");
        // No scan found this plug-in, so there is no name to show; the list gives the full path
        // and uid, while the label below shortens the path to x.vst3.
        const QString shown = gone + " / " + uid;
        QCOMPARE(entries(VstSlot::EDIT),
                 (QStringList{"None", "Alpha — Tavrin tests", "Beta — Tavrin tests", shown}));
        QCOMPARE(list->currentText(), shown);
        QCOMPARE(child<QLabel>(VstSlot::EDIT, "vstCurrent")->text(),
                 "Current VST: x.vst3 / " + uid);
        QVERIFY(rescanAndWait(VstSlot::EDIT));
        QCOMPARE(list->currentText(), shown);
        // None, Alpha, Beta and the saved entry: the rescan neither drops the missing plug-in nor
        // adds it twice.
        QCOMPARE(list->count(), 4);
        // The activation on opening tried it and failed; it can be applied again.
        QTRY_VERIFY_WITH_TIMEOUT(!VstService::instance()->applying(VstSlot::EDIT), 20000);
        QVERIFY(child<QPushButton>(VstSlot::EDIT, "vstApply")->isEnabled());
        // Cleared again so the slot starts nothing later.
        list->setCurrentIndex(0);
        child<QPushButton>(VstSlot::EDIT, "vstApply")->click();
        QCOMPARE(VstService::instance()->selectedPath(VstSlot::EDIT), QString());
    }

    // Follows the MASTER slot through one life: apply Alpha, bypass it, let it exit, then clear
    // the slot. Each stage relies on the state the one before it left.
    void applyRunsFailsAndClears() {
        VstService* service = VstService::instance();
        QComboBox* list = child<QComboBox>(VstSlot::MASTER, "vstPluginComboBox");
        QPushButton* apply = child<QPushButton>(VstSlot::MASTER, "vstApply");
        QCOMPARE(list->currentIndex(), 0);
        QVERIFY(!apply->isEnabled());  // "None" with nothing selected
        list->setCurrentIndex(1);
        QVERIFY(apply->isEnabled());
        apply->click();
        // Checked straight after the click: the slot is already applying, and the list and the
        // button are locked until the outcome is known.
        QVERIFY(service->applying(VstSlot::MASTER));
        QCOMPARE(apply->text(), QString("Applying..."));
        QVERIFY(!apply->isEnabled());
        QVERIFY(!list->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(service->active(VstSlot::MASTER), 20000);
        QCOMPARE(apply->text(), QString("Apply"));
        // The choice now equals what is running, so there is nothing to apply.
        QVERIFY(!apply->isEnabled());
        QCOMPARE(child<QLabel>(VstSlot::MASTER, "vstCurrent")->text(),
                 QString("Current VST: Alpha"));
        QVERIFY(child<QPushButton>(VstSlot::MASTER, "vstOpen")->isEnabled());
        QCOMPARE(masterButton->toolTip(), QString("MASTER VST3 / Active"));
        QCOMPARE(masterButton->styleSheet(), kActiveSheet);

        // Bypass through the box.
        QCheckBox* bypass = child<QCheckBox>(VstSlot::MASTER, "vstBypass");
        // A bypassed plug-in stays loaded: OPEN remains usable while the slot's button changes to
        // the inactive look.
        bypass->click();
        QVERIFY(service->bypassed(VstSlot::MASTER));
        QCOMPARE(masterButton->toolTip(),
                 QString("MASTER VST3 / Bypassed — original audio is passing through."));
        QCOMPARE(masterButton->styleSheet(), kInactiveSheet);
        QVERIFY(child<QPushButton>(VstSlot::MASTER, "vstOpen")->isEnabled());
        bypass->click();
        QVERIFY(!service->bypassed(VstSlot::MASTER));

        // The running plug-in stops: the same choice can be applied again.
        QSaveFile exitFile(vst3 + "/a.vst3/exit");
        QVERIFY(exitFile.open(QIODevice::WriteOnly));
        exitFile.write("3");
        QVERIFY(exitFile.commit());
        QTRY_COMPARE_WITH_TIMEOUT(service->statusKey(VstSlot::MASTER), QString("vst.failed"),
                                  10000);
        // Removed so that Alpha can run again; buttons() starts the same module in the ITEM slot.
        QVERIFY(QFile::remove(vst3 + "/a.vst3/exit"));
        QVERIFY(apply->isEnabled());
        QVERIFY(!child<QPushButton>(VstSlot::MASTER, "vstOpen")->isEnabled());
        // Searches the window's labels for the full text, since this label is not looked up by
        // name. The general message and the reason with the exit code must stand in one label, on
        // two lines.
        bool statusShown = false;
        for (QLabel* label : window(VstSlot::MASTER)->findChildren<QLabel*>())
            statusShown = statusShown
                          || label->text()
                                 == "VST stopped. Playback continues with original audio. Press "
                                    "VST to retry.\nThe VST add-on exited (code 3).";
        QVERIFY(statusShown);

        // "None" and Apply clear the slot and its keys.
        list->setCurrentIndex(0);
        QVERIFY(apply->isEnabled());
        apply->click();
        QCOMPARE(service->selectedPath(VstSlot::MASTER), QString());
        QCOMPARE(service->statusKey(VstSlot::MASTER), QString("vst.inactive"));
        // Opens the settings file anew to see what was stored: after clearing, the path key still
        // exists but holds an empty value.
        QSettings settings(folder.path() + "/user.ini", QSettings::IniFormat);
        QVERIFY(settings.contains("audio/vst/master/path"));
        QCOMPARE(settings.value("audio/vst/master/path").toString(), QString());
        QCOMPARE(settings.value("audio/vst/master/uid").toString(), QString());
        QVERIFY(!apply->isEnabled());
    }

    void buttons() {
        // Not bound to a slot, so both calls must return false and leave text, tool tip,
        // properties and style as they were.
        QPushButton plain(QStringLiteral("EQ?"));
        plain.setToolTip("mine");
        QVERIFY(!tavrin::updateVstButton(&plain));
        QVERIFY(!tavrin::showVstEditor(&plain, VstSlot::ITEM));
        QCOMPARE(plain.text(), QString("EQ?"));
        QCOMPARE(plain.toolTip(), QString("mine"));
        QVERIFY(!plain.property("vstMode").isValid());
        QVERIFY(plain.styleSheet().isEmpty());

        VstService* service = VstService::instance();
        // Bound to ITEM in firstOpeningScansOnce; its slot has had no plug-in selected so far.
        QPushButton& button = *itemButton;
        QVERIFY(tavrin::updateVstButton(&button));
        QCOMPARE(button.text(), QString("VST"));
        QCOMPARE(button.property("vstSlot").toInt(), int(VstSlot::ITEM));
        QCOMPARE(button.toolTip(),
                 QString("ITEM VST3 / Inactive — press VST to enable the selected plug-in."));
        QCOMPARE(button.accessibleName(), button.toolTip());
        QCOMPARE(button.styleSheet(), kInactiveSheet);
        QCOMPARE(button.property("vstMode").toBool(), true);
        QCOMPARE(button.property("vstActive").toBool(), false);

        // Selects through the service, not the window. The button has to follow by itself, as
        // updateVstButton is not called again.
        service->select(VstSlot::ITEM, vst3 + "/a.vst3", kAlphaUid);
        QCOMPARE(button.toolTip(),
                 QString("ITEM VST3 / Loading plug-in... Original audio is passing through."));
        QTRY_VERIFY_WITH_TIMEOUT(service->active(VstSlot::ITEM), 20000);
        QCOMPARE(button.toolTip(), QString("ITEM VST3 / Active"));
        QCOMPARE(button.styleSheet(), kActiveSheet);
        QCOMPARE(button.property("vstActive").toBool(), true);

        // A skin with its own hardware look: no sheet from here, but the state properties still
        // change and its property selectors apply.
        QVERIFY(tavrin::applyControllerSkin(*qApp, u"hardware"));
        QVERIFY(button.styleSheet().isEmpty());
        QCOMPARE(button.property("vstActive").toBool(), true);
        // The colour comes from the skin's rule for vstActive. Qt does not apply such a rule again
        // just because a property changed, so the palette shows whether the button's style was
        // refreshed too.
        QCOMPARE(button.palette().color(QPalette::ButtonText), QColor("#7cf08a"));
        // Bypass turns vstActive off although the plug-in stays loaded; the colour must go and
        // then come back with it.
        service->bypass(VstSlot::ITEM, true);
        QVERIFY(button.styleSheet().isEmpty());
        QCOMPARE(button.property("vstActive").toBool(), false);
        QVERIFY(button.palette().color(QPalette::ButtonText) != QColor("#7cf08a"));
        service->bypass(VstSlot::ITEM, false);
        QCOMPARE(button.palette().color(QPalette::ButtonText), QColor("#7cf08a"));
        // Going back to this skin restores the button's own sheet, in the active version because
        // the plug-in is still running.
        QVERIFY(tavrin::applyControllerSkin(*qApp, u"tavrin-clasic"));
        QCOMPARE(button.styleSheet(), kActiveSheet);

        // Plug-ins off: "EQ", no sheet, and the open windows hide.
        QVERIFY(tavrin::showVstEditor(&button, VstSlot::ITEM));
        QVERIFY(window(VstSlot::ITEM)->isVisible());
        QVERIFY(service->setEnabled(false));
        QCOMPARE(button.text(), QString("EQ"));
        QVERIFY(button.styleSheet().isEmpty());
        QCOMPARE(button.property("vstMode").toBool(), false);
        QCOMPARE(button.property("vstActive").toBool(), false);
        // The button is still bound, yet both calls return false as long as plug-ins are off.
        QVERIFY(!tavrin::updateVstButton(&button));
        QVERIFY(!tavrin::showVstEditor(&button, VstSlot::ITEM));
        QVERIFY(!window(VstSlot::ITEM)->isVisible());
        QVERIFY(!window(VstSlot::MASTER)->isVisible());
        // Later tests need plug-ins on, and the bound button must take its "VST" text again
        // without being bound anew.
        QVERIFY(service->setEnabled(true));
        QCOMPARE(button.text(), QString("VST"));
        service->select(VstSlot::ITEM, {}, {});
    }

    void languageSwitchRelabels() {
        // Switching plug-ins off in buttons() hid this window, so it is opened again.
        QVERIFY(tavrin::showVstEditor(masterButton, VstSlot::MASTER));
        VstWindow* w = window(VstSlot::MASTER);
        // Sent directly, the event is handled before sendEvent returns, so the new texts can be
        // read at once. sendEvent does not take ownership, which lets one object on the stack
        // serve all four calls.
        QEvent change(QEvent::LanguageChange);
        QVERIFY(language->setLanguage(tavrin::UiLanguage::Japanese));
        QCoreApplication::sendEvent(w, &change);
        QCoreApplication::sendEvent(masterButton, &change);
        // The texts are collected first and compared after English is back, since a failing
        // comparison leaves the function at once and would leave the process in Japanese.
        const QStringList japanese = {w->findChild<QLabel*>()->text(),
                                      child<QPushButton>(VstSlot::MASTER, "vstApply")->text(),
                                      child<QPushButton>(VstSlot::MASTER, "vstScanButton")->text(),
                                      child<QCheckBox>(VstSlot::MASTER, "vstBypass")->text(),
                                      child<QPushButton>(VstSlot::MASTER, "vstResetState")->text(),
                                      child<QLabel>(VstSlot::MASTER, "vstCurrent")->text(),
                                      scanText(VstSlot::MASTER),
                                      entries(VstSlot::MASTER).first(),
                                      masterButton->toolTip()};
        QVERIFY(language->setLanguage(tavrin::UiLanguage::English));
        QCoreApplication::sendEvent(w, &change);
        QCoreApplication::sendEvent(masterButton, &change);
        // The scan result and the tool tip are made anew in the other language with the same
        // content: still 2 plug-ins and 1 failure, and still an inactive MASTER slot.
        QCOMPARE(
            japanese,
            (QStringList{
                "VST3 プラグイン", "適用", "再スキャン", "バイパス", "保存した調整をリセット",
                "現在の VST: なし",
                "2 個のプラグインが見つかりました。1 個のファイルはスキャンできませんでした。",
                "なし",
                "MASTER VST3 / 非アクティブ — VST を押すと選択したプラグインを有効にします。"}));
        QCOMPARE(child<QPushButton>(VstSlot::MASTER, "vstApply")->text(), QString("Apply"));
        QCOMPARE(entries(VstSlot::MASTER).first(), QString("None"));
    }
};

TAVRIN_TEST(TestVstWindow)
#include "tst_vst_window.moc"
