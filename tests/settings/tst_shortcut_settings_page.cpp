/*
 * Drives the shortcut page of the settings dialog by filling its key editors and clicking its
 * buttons, then checks the status text, the shortcutsChanged signal and the stored bindings.
 * Widgets are found by object name, so the names built from action key and column are part of what
 * the tests rely on. The dialogs are given no path; the tests read the file named by an
 * application property and expect the page to use the same one. The last test follows a saved key
 * all the way to the operation it triggers in a window.
 */
#include "common/tavrin_test.h"
#include "frame/ui_text.h"
#include "operations/controller_operations.h"
#include "operations/controller_shortcuts.h"
#include "operations/shortcut_settings.h"
#include "settings/controller_settings_dialog.h"
#include "settings/shortcut_settings_page.h"
#include "settings_test_support.h"
#include "switchers/roland_switcher_profiles.h"

#include <QJsonArray>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTableWidget>

#include <memory>

using tavrin::ControllerSettingsDialog;
namespace ss = tavrin::shortcutSettings;

namespace {

// A missing child ends the program through qFatal, so callers use the result without a null check.
template <typename T>
T* child(QWidget& parent, const QString& name) {
    T* found = parent.findChild<T*>(name);
    if (!found)
        qFatal("no child %s", qPrintable(name));
    return found;
}

// Columns 1 and 2 hold the two keys of an action, column 0 its name; "TakeOnAir" with column 1
// gives "shortcut_TakeOnAir_1".
QKeySequenceEdit* editor(QWidget& dialog, const char* key, int column) {
    return child<QKeySequenceEdit>(dialog, QStringLiteral("shortcut_%1_%2").arg(key).arg(column));
}

QString settingsPath() {
    return qApp->property("tavrin.settingsFile").toString();
}

// Gives an invalid QVariant when the key is absent, which the tests take as proof that nothing was
// saved.
QVariant storedBindings() {
    const QSettings settings(settingsPath(), QSettings::IniFormat);
    return settings.value("shortcuts/bindings");
}

QString statusText(QWidget& dialog) {
    return child<QLabel>(dialog, "shortcutStatusLabel")->text();
}

// click() emits its signal before it returns, so callers check the status and the file at once,
// without waiting.
void save(QWidget& dialog) {
    child<QPushButton>(dialog, "saveShortcutsButton")->click();
}

}  // namespace

class TestShortcutSettingsPage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void rowsFollowTheDisplayOrder();
    void refusedTables_data();
    void refusedTables();
    void clearedRowStoresAnEmptyArrayAndKeepsThePassword();
    void restoreDefaultsWritesNothing();
    void invalidStoredValueShowsTheDefaults();
    void savedKeyRunsItsActionInTheWindow();

private:
    // Kept as long as the test object, since the tests compare English wording.
    std::unique_ptr<tavrin::UiLanguageManager> language_;
};

void TestShortcutSettingsPage::initTestCase() {
    language_ = settingstest::englishTexts();
}

void TestShortcutSettingsPage::init() {
    // Qt Test runs init() before each data row too; refusedTables needs that, as it expects a file
    // without bindings.
    settingstest::freshSettingsFile(QTest::currentTestFunction());
}

void TestShortcutSettingsPage::rowsFollowTheDisplayOrder() {
    ControllerSettingsDialog dialog(nullptr, nullptr, nullptr, nullptr, nullptr);
    auto* table = child<QTableWidget>(dialog, "shortcutBindingsTable");
    // The number of actions is written out here and in two later tests, so adding an action means
    // changing all three.
    QCOMPARE(table->rowCount(), 64);
    QCOMPARE(table->columnCount(), 3);
    QCOMPARE(table->horizontalHeaderItem(1)->text(), QString("Key 1"));
    QStringList names;
    for (int row = 0; row < table->rowCount(); ++row) {
        // The display order gives the action for a row, and that action is the index into the
        // definitions.
        const QString key = ss::definitions().at(ss::displayOrder().at(row)).key;
        QCOMPARE(table->cellWidget(row, 1)->objectName(), "shortcut_" + key + "_1");
        QCOMPARE(table->cellWidget(row, 2)->objectName(), "shortcut_" + key + "_2");
        QCOMPARE(table->item(row, 0)->text(), tavrin::shortcutDisplayName(key));
        // The mask must come out empty: either flag alone on a name cell fails the check.
        QVERIFY(!(table->item(row, 0)->flags() & (Qt::ItemIsSelectable | Qt::ItemIsEditable)));
        names.append(table->item(row, 0)->text());
    }
    QCOMPARE(names.mid(0, 3), (QStringList{"Add Files", "Exit", "ON AIR selected item"}));
    QVERIFY(names.contains("Select item 3"));
    QVERIFY(names.contains("Activate playlist 9"));
    // A name with this prefix would be a text key shown in place of its wording.
    QVERIFY(!names.filter("settings.shortcuts.").size());
    // The stored (here default) keys fill the editors.
    QCOMPARE(editor(dialog, "TakeOnAir", 1)->keySequence(), QKeySequence(Qt::Key_Return));
    // Qt treats Return and the keypad's Enter as different keys, so the action needs both columns.
    QCOMPARE(editor(dialog, "TakeOnAir", 2)->keySequence(), QKeySequence(Qt::Key_Enter));
    QCOMPARE(editor(dialog, "TakeOnAir", 1)->accessibleName(), QString("ON AIR selected item 1"));

    // An editor holds one combination: a second press replaces the first.
    QKeySequenceEdit* exit = editor(dialog, "Exit", 2);
    QTest::keyClick(exit, Qt::Key_F5, Qt::ControlModifier);
    QCOMPARE(exit->keySequence(), QKeySequence("Ctrl+F5"));
    QTest::keyClick(exit, Qt::Key_F6, Qt::AltModifier);
    // A QKeySequence can hold up to four combinations, so without the limit this could read
    // "Ctrl+F5, Alt+F6".
    QCOMPARE(exit->keySequence(), QKeySequence("Alt+F6"));
    QCOMPARE(exit->keySequence().count(), 1);
}

void TestShortcutSettingsPage::refusedTables_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<int>("firstColumn");
    QTest::addColumn<QString>("second");
    QTest::addColumn<int>("secondColumn");
    QTest::addColumn<QString>("combination");
    QTest::addColumn<QStringList>("named");
    // An empty second action means that only one editor is filled, and its column 0 is not used.
    QTest::newRow("reserved") << "TakeOnAir" << 1 << QString() << 0 << "Shift+Up"
                              << QStringList{"ON AIR selected item", "reserved", "Shift+Up"};
    // The same keys sit in column 1 of one row and column 2 of another, so the search for
    // duplicates has to span the whole table.
    QTest::newRow("two rows") << "ToggleDsk" << 1 << "OffAir" << 2 << "Ctrl+Shift+F7"
                              << QStringList{"Toggle DSK", "OFF AIR", "Ctrl+Shift+F7"};
}

void TestShortcutSettingsPage::refusedTables() {
    QFETCH(QString, first);
    QFETCH(int, firstColumn);
    QFETCH(QString, second);
    QFETCH(int, secondColumn);
    QFETCH(QString, combination);
    QFETCH(QStringList, named);
    ControllerSettingsDialog dialog(nullptr, nullptr, nullptr, nullptr, nullptr);
    QSignalSpy changed(&dialog, &ControllerSettingsDialog::shortcutsChanged);
    // Portable text parses the same on every platform, whatever the native key names are.
    const QKeySequence keys = QKeySequence::fromString(combination, QKeySequence::PortableText);
    editor(dialog, first.toLatin1(), firstColumn)->setKeySequence(keys);
    if (!second.isEmpty())
        editor(dialog, second.toLatin1(), secondColumn)->setKeySequence(keys);
    save(dialog);
    const QString text = statusText(dialog);
    QVERIFY2(text.startsWith("Duplicate, reserved or invalid key. Not saved: "), qPrintable(text));
    for (const QString& part : named)
        QVERIFY2(text.contains(part), qPrintable(text));
    // A refused save neither signals nor writes: one bad entry holds back the whole table, not
    // just its own row.
    QCOMPARE(changed.count(), 0);
    QVERIFY(!storedBindings().isValid());
    // The edits stay for correction.
    QCOMPARE(editor(dialog, first.toLatin1(), firstColumn)->keySequence(), keys);
}

void TestShortcutSettingsPage::clearedRowStoresAnEmptyArrayAndKeepsThePassword() {
    // A switcher profile with a password goes into the same file first; saving shortcuts must
    // leave that unrelated key as it was.
    tavrin::RolandModelSettings vr120;
    vr120.host = QStringLiteral("192.168.0.20");
    vr120.password = QStringLiteral("abcd");
    vr120 = tavrin::normalizeRolandSettings(tavrin::RolandSwitcherModel::Vr120Hd, vr120);
    {
        QSettings settings(settingsPath(), QSettings::IniFormat);
        settings.setValue(
            "switcher/roland/profiles",
            QVariantMap{{"vr120hd", tavrin::rolandSettingsJson(vr120, true).toVariantMap()}});
    }
    ControllerSettingsDialog dialog(nullptr, nullptr, nullptr, nullptr, nullptr);
    QSignalSpy changed(&dialog, &ControllerSettingsDialog::shortcutsChanged);
    // Both columns are emptied, which leaves the action with no key at all.
    editor(dialog, "TakeOnAir", 1)->clear();
    editor(dialog, "TakeOnAir", 2)->clear();
    editor(dialog, "OffAir", 2)->setKeySequence(QKeySequence("Ctrl+Shift+F7"));
    save(dialog);
    QCOMPARE(statusText(dialog), QString("Shortcuts saved and applied."));
    QCOMPARE(changed.count(), 1);
    const QSettings settings(settingsPath(), QSettings::IniFormat);
    const QJsonObject loaded = ss::load(settings);
    // An empty array must come back, not the default keys, so that a row cleared on purpose stays
    // cleared.
    QCOMPARE(loaded.value("TakeOnAir").toArray(), QJsonArray());
    // Only column 2 was edited, and its key comes last in the stored list.
    QCOMPARE(loaded.value("OffAir").toArray().last().toString(), QString("Ctrl+Shift+F7"));
    const QVariantMap bindings = storedBindings().toMap();
    // A save writes all the actions, not only the two edited. The next check needs this count,
    // since toList() gives an empty list for a missing entry as well.
    QCOMPARE(bindings.size(), 64);
    QCOMPARE(bindings.value("TakeOnAir").toList(), QVariantList());
    QCOMPARE(settings.value("switcher/roland/profiles")
                 .toMap()
                 .value("vr120hd")
                 .toMap()
                 .value("password")
                 .toString(),
             QString("abcd"));
}

void TestShortcutSettingsPage::restoreDefaultsWritesNothing() {
    {
        QSettings settings(settingsPath(), QSettings::IniFormat);
        // F12 stands for a user's own choice, so the refill with defaults can be told from the
        // value in the file.
        settings.setValue("shortcuts/bindings", QVariantMap{{"OffAir", QVariantList{"F12"}}});
    }
    const QVariant before = storedBindings();
    {
        // The block destroys the dialog before the last comparison, so a write made while closing
        // would be noticed too.
        ControllerSettingsDialog dialog(nullptr, nullptr, nullptr, nullptr, nullptr);
        QSignalSpy changed(&dialog, &ControllerSettingsDialog::shortcutsChanged);
        QCOMPARE(editor(dialog, "OffAir", 1)->keySequence(), QKeySequence(Qt::Key_F12));
        child<QPushButton>(dialog, "resetShortcutsButton")->click();
        QCOMPARE(statusText(dialog), QString("Defaults loaded. Save to apply."));
        QCOMPARE(editor(dialog, "OffAir", 1)->keySequence(),
                 ss::definitions().at(ss::OffAir).defaultSequences.value(0));
        // The editors keep their own placeholder through the refill.
        for (const char* key : {"OffAir", "TakeOnAir", "AddFile"})
            QCOMPARE(editor(dialog, key, 2)->findChild<QLineEdit*>()->placeholderText(),
                     QString("Press a key"));
        // Accepting the dialog does not count as saving: the defaults in the editors are dropped,
        // with no signal sent.
        dialog.accept();
        QCOMPARE(changed.count(), 0);
    }
    QCOMPARE(storedBindings(), before);
}

void TestShortcutSettingsPage::invalidStoredValueShowsTheDefaults() {
    {
        QSettings settings(settingsPath(), QSettings::IniFormat);
        // Shift+Up is reserved, while F2 is there as an ordinary key. One bad entry makes the page
        // set aside the whole stored table, so TakeOnAir has to show Return and Enter, not F2.
        settings.setValue("shortcuts/bindings", QVariantMap{{"OffAir", QVariantList{"Shift+Up"}},
                                                            {"TakeOnAir", QVariantList{"F2"}}});
    }
    ControllerSettingsDialog dialog(nullptr, nullptr, nullptr, nullptr, nullptr);
    for (int row = 0; row < 64; ++row) {
        const ss::Action action = ss::displayOrder().at(row);
        const QString key = ss::definitions().at(action).key;
        const QList<QKeySequence> defaults = ss::definitions().at(action).defaultSequences;
        QCOMPARE(editor(dialog, key.toLatin1(), 1)->keySequence(), defaults.value(0));
        // value(1) gives an empty sequence for an action with fewer than two defaults, which
        // matches an empty editor.
        QCOMPARE(editor(dialog, key.toLatin1(), 2)->keySequence(), defaults.value(1));
    }
}

void TestShortcutSettingsPage::savedKeyRunsItsActionInTheWindow() {
    QWidget window;
    ControllerOperations operations;
    QObject owner;
    int takes = 0;
    QStringList sources;
    // Counts the runs of the operation, while the connection below records which source asked for
    // each.
    operations.bind(ControllerOperations::Action::TakeSelectedOnAir, &owner, [&] { ++takes; });
    connect(&operations, &ControllerOperations::operationAboutToExecute, &owner,
            [&](ControllerOperations::Action, const QVariantList&, const QString& source) {
                sources.append(source);
            });
    ControllerShortcuts shortcuts(&window, nullptr, nullptr, &operations, nullptr, nullptr,
                                  nullptr);
    window.show();
    // Shortcuts fire only in an active window, so the key presses have to wait for it.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_F7, Qt::ControlModifier | Qt::ShiftModifier);
    // Shows that the combination does nothing yet, so the later count of 1 can only come from the
    // save.
    QCOMPARE(takes, 0);

    {
        ControllerSettingsDialog dialog(nullptr, nullptr, nullptr, nullptr, nullptr);
        // The reload runs inside the click on the save button, so the page must have stored the
        // new keys before it emits the signal.
        connect(&dialog, &ControllerSettingsDialog::shortcutsChanged, &owner,
                [&] { shortcuts.reloadSavedSettings(); });
        editor(dialog, "TakeOnAir", 2)->setKeySequence(QKeySequence("Ctrl+Shift+F7"));
        save(dialog);
        QCOMPARE(statusText(dialog), QString("Shortcuts saved and applied."));
    }
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_F7, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(takes, 1);
    // One entry also shows that the press ran a single operation, and that it came by way of the
    // shortcut.
    QCOMPARE(sources, QStringList{"Shortcut"});
}

TAVRIN_TEST(TestShortcutSettingsPage)
#include "tst_shortcut_settings_page.moc"
