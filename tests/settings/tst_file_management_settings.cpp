/*
 * Exercises the file management settings page through its directory fields and compares the text
 * in the field, the status line and the stored "files/" values. Most tests start from a fresh
 * settings file, build the page afterwards and then type into a field through a shared helper. The
 * case of a file that cannot be written takes two slots: one launches a child run with a prepared
 * value, the other does the checking inside that child.
 */
#include "common/tavrin_test.h"
#include "frame/ui_language_manager.h"
#include "settings/file_management_settings.h"
#include "settings_test_support.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QStandardPaths>

namespace {

QLabel* statusOf(QWidget& page) {
    return page.findChild<QLabel*>("fileManagementStatusLabel");
}

// setText alone does not emit editingFinished, so the helper emits it by hand, as if the user had
// left the field.
void enter(QLineEdit* edit, const QString& text) {
    edit->setText(text);
    Q_EMIT edit->editingFinished();
}

}  // namespace

class TestFileManagementSettings : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        settingstest::inUnwritableChild();
        language_ = settingstest::englishTexts();
    }
    void defaultsLieInTheDevelopmentProfile();
    void storedPathIsCleaned_data();
    void storedPathIsCleaned();
    void relativePathIsRefused();
    void unwritableFileReportsAndKeepsTheValue();
    void unwritableChild();

private:
    // Held for the whole run because the tests compare the page's messages with their English
    // wording.
    std::unique_ptr<tavrin::UiLanguageManager> language_;
};

void TestFileManagementSettings::defaultsLieInTheDevelopmentProfile() {
    // The test main gives this process a HOME of its own; the documents folder follows it.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Pins the documents folder first, so the two defaults below are compared with a known path.
    QCOMPARE(documents, tavrin::test::scratchDirectory() + "/home/Documents");
    QCOMPARE(tavrin::defaultGeneratedMediaDirectory(), documents + "/Tavrin3-Dev/Generated");
    QCOMPARE(tavrin::defaultStillCaptureDirectory(),
             documents + "/Tavrin3-Dev/Generated/StillCapture");
    // With nothing stored, the fields show their defaults as placeholder text.
    settingstest::freshSettingsFile("defaults");
    tavrin::FileManagementSettingsPage page;
    QCOMPARE(page.findChild<QLineEdit*>("stillCaptureDirectory")->placeholderText(),
             tavrin::defaultStillCaptureDirectory());
    QCOMPARE(page.findChild<QLineEdit*>("documentConversionDirectory")->placeholderText(),
             tavrin::defaultGeneratedMediaDirectory());
}

void TestFileManagementSettings::storedPathIsCleaned_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("stored");
    // The outer spaces go, "b/.." cancels out and the final slash is dropped, which leaves "/a/c".
    QTest::newRow("spaces, dots, trailing slash") << " /a/b/../c/ "
                                                  << "/a/c";
    QTest::newRow("doubled separators") << "/a//b/./c"
                                        << "/a/b/c";
    QTest::newRow("blank") << "   "
                           << "";
}

void TestFileManagementSettings::storedPathIsCleaned() {
    QFETCH(QString, typed);
    QFETCH(QString, stored);
    const QString file = settingstest::freshSettingsFile("clean");
    tavrin::FileManagementSettingsPage page;
    for (const char* name : {"stillCaptureDirectory", "documentConversionDirectory"}) {
        auto* edit = page.findChild<QLineEdit*>(name);
        enter(edit, typed);
        const QSettings settings(file, QSettings::IniFormat);
        const QString key = QString("files/") + name;
        // A missing key would also read as an empty string, so without this check the blank row
        // could pass with nothing saved.
        QVERIFY(settings.contains(key));
        QCOMPARE(settings.value(key).toString(), stored);
        QCOMPARE(edit->text(), stored);
        QCOMPARE(statusOf(page)->text(), QString("Directory setting saved."));
        // Cleared so that the comparison below cannot pass on the message left by the first save.
        statusOf(page)->clear();
        Q_EMIT edit->editingFinished();  // unchanged field: saved again
        QCOMPARE(statusOf(page)->text(), QString("Directory setting saved."));
    }
}

void TestFileManagementSettings::relativePathIsRefused() {
    const QString file = settingstest::freshSettingsFile("relative");
    {
        // The inner scope destroys this object, which writes the value out before the page is
        // built.
        QSettings settings(file, QSettings::IniFormat);
        settings.setValue("files/stillCaptureDirectory", "/old");
    }
    tavrin::FileManagementSettingsPage page;
    auto* edit = page.findChild<QLineEdit*>("stillCaptureDirectory");
    QCOMPARE(edit->text(), QString("/old"));
    enter(edit, "captures/today");
    QCOMPARE(statusOf(page)->text(),
             QString("Enter an absolute directory path, or leave blank for the default."));
    // The refused text stays in the field for correction while the file keeps "/old".
    QCOMPARE(edit->text(), QString("captures/today"));
    QCOMPARE(QSettings(file, QSettings::IniFormat).value("files/stillCaptureDirectory").toString(),
             QString("/old"));
    // A language change clears the message.
    QEvent change(QEvent::LanguageChange);
    // sendEvent delivers the event before it returns, so the label can be checked at once.
    QCoreApplication::sendEvent(&page, &change);
    QVERIFY(statusOf(page)->text().isEmpty());
}

void TestFileManagementSettings::unwritableFileReportsAndKeepsTheValue() {
    QString log;
    QVERIFY2(settingstest::runUnwritable("file_management_settings", "unwritableChild",
                                         {{"files/stillCaptureDirectory", "/old"}}, &log)
                 == 0,
             qPrintable(log));
}

void TestFileManagementSettings::unwritableChild() {
    // QtTest also runs this slot in the ordinary run, where it has to skip itself.
    if (!settingstest::inUnwritableChild())
        QSKIP("runs as the unprivileged child of unwritableFileReportsAndKeepsTheValue");
    tavrin::FileManagementSettingsPage page;
    enter(page.findChild<QLineEdit*>("stillCaptureDirectory"), "/new");
    QCOMPARE(statusOf(page)->text(),
             QString("Could not save the directory setting. Reason: Permission denied"));
    const QSettings settings(qEnvironmentVariable(settingstest::kChildVariable),
                             QSettings::IniFormat);
    // The child started with "/old" stored, so the failed save of "/new" must leave that value
    // readable.
    QCOMPARE(settings.value("files/stillCaptureDirectory").toString(), QString("/old"));
}

TAVRIN_TEST(TestFileManagementSettings)
#include "tst_file_management_settings.moc"
