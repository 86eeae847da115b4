/*
 * Drives the time and language settings of the controller dialog through its widgets and checks
 * the stored values, the signals and the status texts that result. init gives each run a fresh
 * settings file, and the helpers find its path in an application property, so they read and write
 * what the current test uses. Clock synchronization runs against a chrony server on the local
 * machine. A failed language switch is provoked by swapping the translation resources for a while.
 * One language manager serves the whole class, which is why the language test ends in English.
 */
#include "common/tavrin_test.h"
#include "frame/helpers/chrony_server.h"
#include "frame/network_time_clock.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"
#include "settings/controller_settings_dialog.h"
#include "settings/saved_time_settings.h"
#include "settings_test_support.h"

#include <QComboBox>
#include <QFontComboBox>
#include <QLabel>
#include <QLibraryInfo>
#include <QPushButton>
#include <QResource>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimeZone>

#include <memory>

using tavrin::ControllerSettingsDialog;

// Declared at global scope because rcc generates these functions there. A declaration inside the
// unnamed namespace below would name different functions and would not link.
int qInitResources_tavrin_ui_text_catalogues();
int qCleanupResources_tavrin_ui_text_catalogues();

namespace {

// Stops the whole test program when the widget is missing, so callers can use the result without a
// null check. The search covers nested children too.
template <typename T>
T* child(QWidget& parent, const char* name) {
    T* found = parent.findChild<T*>(name);
    if (!found)
        qFatal("no child %s", name);
    return found;
}

// Gives an invalid QVariant for a key that is not in the file. Tests use this to tell "never
// written" from "written as an empty string".
QVariant stored(const char* key) {
    const QSettings settings(qApp->property("tavrin.settingsFile").toString(),
                             QSettings::IniFormat);
    return settings.value(QLatin1String(key));
}

// The QSettings object ends with the function and writes its change out then. A dialog that is
// already open has to be told to reload.
void store(const char* key, const QVariant& value) {
    QSettings settings(qApp->property("tavrin.settingsFile").toString(), QSettings::IniFormat);
    settings.setValue(QLatin1String(key), value);
}

// The shipped catalogues replaced by the real English one and a damaged Japanese one, for as
// long as it lives.
class DamagedJapaneseCatalogue {
public:
    // Prepares everything in the temporary folder first and swaps the resources only at the end,
    // so a failure in copying or in rcc returns false with the shipped catalogues still
    // registered.
    bool install() {
        // Must be read before the swap, because the path belongs to the resource that is
        // unregistered below.
        QFile english(QStringLiteral(":/i18n/tavrin_en.qm"));
        if (!m_dir.isValid() || !english.open(QIODevice::ReadOnly))
            return false;
        const QByteArray englishData = english.readAll();
        // A short write counts as a failure too, so rcc does not get a truncated file.
        auto write = [this](const QString& name, const QByteArray& data) {
            QFile file(m_dir.filePath(name));
            return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
        };
        // The overlay uses the prefix and file names of the shipped resource, so the program finds
        // the damaged Japanese file at the path it normally asks for. English stays intact because
        // the program has to remain usable in it after the failed switch.
        if (!write("tavrin_en.qm", englishData) || !write("tavrin_ja.qm", "not a catalogue")
            || !write("overlay.qrc",
                      "<RCC><qresource prefix=\"/i18n\"><file>tavrin_en.qm</file>"
                      "<file>tavrin_ja.qm</file></qresource></RCC>"))
            return false;
        m_rccFile = m_dir.filePath("overlay.rcc");
        QProcess rcc;
        rcc.setWorkingDirectory(m_dir.path());
        // Takes rcc from the Qt installation in use, not from the search path. The working
        // directory set above lets the relative names in overlay.qrc resolve.
        rcc.start(QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + "/rcc",
                  {"--binary", "overlay.qrc", "-o", m_rccFile});
        if (!rcc.waitForFinished(60000) || rcc.exitCode() != 0)
            return false;
        // The built-in catalogues have to go before the overlay is registered; otherwise two
        // resources would claim the same paths and the intact Japanese file could still be found.
        qCleanupResources_tavrin_ui_text_catalogues();
        m_installed = QResource::registerResource(m_rccFile);
        return m_installed;
    }

    // Takes the overlay out before the shipped catalogues return. The temporary folder is a member
    // and is deleted after this body, so the .rcc file exists for as long as it is registered.
    ~DamagedJapaneseCatalogue() {
        if (m_installed)
            QResource::unregisterResource(m_rccFile);
        qInitResources_tavrin_ui_text_catalogues();
    }

private:
    QTemporaryDir m_dir;
    QString m_rccFile;
    // Stays false until the overlay is registered, so the destructor does not unregister a file
    // that never was.
    bool m_installed = false;
};

}  // namespace

class TestTimeLanguageSettings : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void zoneDefaultsToTokyoAndSystemStoresEmpty();
    void fontSizeIsLimited_data();
    void fontSizeIsLimited();
    void changeSignalTellsARemainingChange();
    void syncButtonFollowsTheClock();
    void languageSwitchAndDamagedCatalogue();

private:
    // Dialogs receive this as a plain pointer. They are local to the test functions, so the
    // manager outlives them.
    std::unique_ptr<tavrin::UiLanguageManager> language_;
};

void TestTimeLanguageSettings::initTestCase() {
    language_ = settingstest::englishTexts();
}

// Qt Test calls this before each data row as well, so the size stored by one row of
// fontSizeIsLimited does not reach the next.
void TestTimeLanguageSettings::init() {
    settingstest::freshSettingsFile(QTest::currentTestFunction());
}

void TestTimeLanguageSettings::zoneDefaultsToTokyoAndSystemStoresEmpty() {
    // The default can only be selected if the system's time zone data contains it; this separates
    // a bare system from a wrong default.
    QVERIFY(QTimeZone::isTimeZoneIdAvailable("Asia/Tokyo"));
    ControllerSettingsDialog dialog(nullptr, nullptr, nullptr, nullptr, language_.get());
    auto* zone = child<QComboBox>(dialog, "timeZoneCombo");
    QCOMPARE(zone->currentData().toString(), QString("Asia/Tokyo"));
    QCOMPARE(zone->itemText(0), QString("System time zone"));
    // One row more than there are zone ids, for the "System time zone" entry at index 0.
    QCOMPARE(zone->count(), QTimeZone::availableTimeZoneIds().size() + 1);
    QVERIFY(!stored("time/timeZone").isValid());  // loading writes nothing

    QSignalSpy changed(&dialog, &ControllerSettingsDialog::timeSettingsChanged);
    zone->setCurrentIndex(0);
    QCOMPARE(changed.count(), 1);
    // The system zone is stored as an empty string, not by removing the key, because a missing key
    // means Asia/Tokyo.
    QCOMPARE(stored("time/timeZone"), QVariant(QString()));
    QCOMPARE(tavrin::savedClockTimeZone(), QTimeZone::systemTimeZone());
    // A stored zone the list holds is shown again.
    store("time/timeZone", "Europe/Berlin");
    dialog.reloadSavedSettings();
    QCOMPARE(zone->currentData().toString(), QString("Europe/Berlin"));
}

// Sizes are held between 8 and 48: 4 is raised to 8, 72 is lowered to 48, and 20 passes unchanged.
void TestTimeLanguageSettings::fontSizeIsLimited_data() {
    QTest::addColumn<int>("storedSize");
    QTest::addColumn<int>("shown");
    QTest::newRow("4") << 4 << 8;
    QTest::newRow("72") << 72 << 48;
    QTest::newRow("20") << 20 << 20;
}

void TestTimeLanguageSettings::fontSizeIsLimited() {
    QFETCH(int, storedSize);
    QFETCH(int, shown);
    // Stored before the dialog is built, since the dialog loads its values on construction.
    store("time/fontSize", storedSize);
    ControllerSettingsDialog dialog(nullptr, nullptr, nullptr, nullptr, nullptr);
    QCOMPARE(child<QSpinBox>(dialog, "currentTimeFontSize")->value(), shown);
    // The limit must also hold for code that reads the saved font without going through the spin
    // box.
    QCOMPARE(tavrin::savedClockFont().pointSize(), shown);
}

void TestTimeLanguageSettings::changeSignalTellsARemainingChange() {
    ControllerSettingsDialog dialog(nullptr, nullptr, nullptr, nullptr, nullptr);
    QSignalSpy changed(&dialog, &ControllerSettingsDialog::timeSettingsChanged);
    auto* font = child<QFontComboBox>(dialog, "currentTimeFontCombo");
    // Picks a family other than the current one, since choosing the same one again would give no
    // change to signal. With index 0 current it takes item 1, otherwise item 0; a list with a
    // single font leaves only item 0.
    const QString family = font->itemText(font->count() > 1 && font->currentIndex() == 0 ? 1 : 0);
    font->setCurrentFont(QFont(family));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toBool(), false);
    // Compared with the font the box settled on, which may differ in name from the family asked
    // for.
    QCOMPARE(stored("time/fontFamily").toString(), font->currentFont().family());
    QCOMPARE(stored("time/remainingTotal").toBool(), false);

    child<QComboBox>(dialog, "timeRemainingDefaultCombo")->setCurrentIndex(1);
    QCOMPARE(changed.count(), 2);
    QCOMPARE(changed.at(1).at(0).toBool(), true);
    QVERIFY(tavrin::savedRemainingTotal());
    child<QSpinBox>(dialog, "currentTimeFontSize")->setValue(30);
    // False although the remaining-time default is still on: the argument tells which setting has
    // just changed, not what its value is.
    QCOMPARE(changed.at(2).at(0).toBool(), false);
    QCOMPARE(tavrin::savedClockFont().pointSize(), 30);
    QCOMPARE(tavrin::savedClockFont().weight(), QFont::DemiBold);

    // A reset shows the defaults again without writing them back or announcing a change.
    child<QPushButton>(dialog, "resetSettingsButton")->click();
    QCOMPARE(child<QSpinBox>(dialog, "currentTimeFontSize")->value(), 12);
    QCOMPARE(child<QComboBox>(dialog, "timeRemainingDefaultCombo")->currentIndex(), 0);
    QCOMPARE(child<QComboBox>(dialog, "timeZoneCombo")->currentData().toString(),
             QString("Asia/Tokyo"));
    // Still the three signals from the edits above; the reset added none although it changed
    // several widgets.
    QCOMPARE(changed.count(), 3);
    QVERIFY(!stored("time/fontSize").isValid());
    QVERIFY(!stored("time/fontFamily").isValid());
}

void TestTimeLanguageSettings::syncButtonFollowsTheClock() {
    chrony_test::ChronyServer server;
    QString error;
    QVERIFY2(server.start(true, &error), qPrintable(error));
    tavrin::NetworkTimeClock clock(QStringLiteral("127.0.0.1"), server.port());
    ControllerSettingsDialog dialog(nullptr, nullptr, nullptr, nullptr, nullptr);
    // Wired as the main controller wires the open dialog.
    connect(&dialog, &ControllerSettingsDialog::timeSynchronizationRequested, &clock,
            &tavrin::NetworkTimeClock::synchronize);
    connect(&clock, &tavrin::NetworkTimeClock::synchronizationStarted, &dialog,
            [&] { dialog.setTimeSynchronizationState(true, QString()); });
    auto* button = child<QPushButton>(dialog, "timeSyncButton");
    auto* status = child<QLabel>(dialog, "timeStatusLabel");
    bool disabledUntilReport = false;
    // The button and label are sampled before the state is set, because that call enables the
    // button and replaces the text. Sampling later could not show that the button stayed disabled
    // until the report came.
    connect(&clock, &tavrin::NetworkTimeClock::synchronizationFinished, &dialog, [&](bool ok) {
        disabledUntilReport =
            !button->isEnabled() && status->text() == QLatin1String("Synchronizing time...");
        // A failure has two texts: if the clock was synchronized earlier it keeps that time,
        // otherwise it runs on local time.
        dialog.setTimeSynchronizationState(
            false,
            tavrin::uiText(ok ? "clock.sync.succeeded"
                              : (clock.isNetworkSynchronized() ? "clock.sync.failed_keep_time"
                                                               : "clock.sync.failed_local_time")));
    });
    dialog.setTimeSynchronizationState(clock.isSynchronizationInProgress(), QString());
    QVERIFY(button->isEnabled());
    QSignalSpy finished(&clock, &tavrin::NetworkTimeClock::synchronizationFinished);
    button->click();
    // Checked without returning to the event loop, so the click itself must have started the
    // synchronization and passed the started signal on to the dialog.
    QVERIFY(!button->isEnabled());
    QCOMPARE(status->text(), QString("Synchronizing time..."));
    QVERIFY(finished.wait(30000));
    QVERIFY(disabledUntilReport);
    QVERIFY(button->isEnabled());
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QCOMPARE(status->text(), QString("App clock synchronized."));
}

void TestTimeLanguageSettings::languageSwitchAndDamagedCatalogue() {
    ControllerSettingsDialog dialog(nullptr, nullptr, nullptr, nullptr, language_.get());
    auto* selector = child<QComboBox>(dialog, "languageComboBox");
    auto* status = child<QLabel>(dialog, "languageStatusLabel");
    QCOMPARE(selector->currentData().toInt(), int(tavrin::UiLanguage::English));
    QCOMPARE(selector->itemText(1), QString::fromUtf8("日本語"));

    {
        DamagedJapaneseCatalogue damaged;
        QVERIFY(damaged.install());
        // The switch has to fail as a whole: the language stays English, the selector jumps back
        // to row 0, the status line reports an error and "ja" is not stored.
        selector->setCurrentIndex(1);
        QCOMPARE(language_->currentLanguage(), tavrin::UiLanguage::English);
        QCOMPARE(selector->currentIndex(), 0);
        QVERIFY2(status->text().startsWith("The language could not be changed: "),
                 qPrintable(status->text()));
        QCOMPARE(status->property("error").toBool(), true);
        QVERIFY(stored("ui/language").toString() != "ja");
    }

    // The same choice now succeeds, because the block above has ended and its destructor has
    // brought the shipped catalogues back.
    selector->setCurrentIndex(1);
    QCOMPARE(language_->currentLanguage(), tavrin::UiLanguage::Japanese);
    QCOMPARE(stored("ui/language").toString(), QString("ja"));
    QCOMPARE(status->property("error").toBool(), false);
    QCOMPARE(status->text(), tavrin::uiText("settings.language.changed").arg("日本語"));
    // The page follows the language; the status line keeps its text.
    QTRY_COMPARE(child<QPushButton>(dialog, "timeSyncButton")->text(),
                 tavrin::uiText("settings.time.sync"));
    // Without this check the comparison above would also pass if the Japanese catalogue returned
    // the English text.
    QVERIFY(tavrin::uiText("settings.time.sync") != "Synchronize time");
    language_->setLanguage(tavrin::UiLanguage::English);
    QTRY_COMPARE(child<QPushButton>(dialog, "timeSyncButton")->text(), QString("Synchronize time"));
    // A reload shows the language in use, switching nothing.
    {
        // With its signals blocked the selector moves to Japanese without switching the language.
        // This creates the mismatch that the reload below has to correct.
        const QSignalBlocker blocker(selector);
        selector->setCurrentIndex(1);
    }
    dialog.reloadSavedSettings();
    QCOMPARE(selector->currentIndex(), 0);
    QCOMPARE(language_->currentLanguage(), tavrin::UiLanguage::English);
}

TAVRIN_TEST(TestTimeLanguageSettings)
#include "tst_time_language_settings.moc"
