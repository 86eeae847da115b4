/*
 * Checks how the language manager picks, installs, announces and saves the display language. Each
 * test gets its own folder and settings file, passed through an application property, and watches
 * the manager from outside: the text returned for one known key, the languageChanged signal, the
 * error string and the stored setting. Installed catalogues are application-wide state, so a
 * manager lives only inside its test and takes its catalogue away when it goes. Failures are made
 * real, with a damaged catalogue in the resource system and with settings paths that cannot be
 * written.
 */
#include "common/tavrin_test.h"
#include "frame/localized_text.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QProcess>
#include <QResource>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWidget>

#include <sys/stat.h>
#include <unistd.h>

using tavrin::UiLanguage;
using tavrin::UiLanguageManager;

// Functions that rcc generates for the linked-in catalogues. They are global, so they must be
// declared outside any namespace; inside one, the names would refer to functions that do not
// exist.
int qInitResources_tavrin_ui_text_catalogues();
int qCleanupResources_tavrin_ui_text_catalogues();

namespace {

// The text for "about.license" tells which catalogue is installed. With none installed, uiText()
// returns the key itself.
const QString kLicenseEnglish = QStringLiteral("License");
const QString kLicenseJapanese = QStringLiteral("ライセンス");

QString readLanguageSetting(const QString& path) {
    const QSettings settings(path, QSettings::IniFormat);
    // The default makes an absent key differ from one stored as an empty string.
    return settings.value(QStringLiteral("ui/language"), QStringLiteral("<missing>")).toString();
}

// Replaces the shipped catalogues by a resource holding the real English catalogue and a damaged
// Japanese one, for as long as it lives.
class DamagedJapaneseCatalogue {
public:
    // Returns false if any step fails. The shipped catalogues are taken out only after the
    // replacement has been built, so a failed build leaves them in place.
    bool install() {
        // Must be read first: the path stops working once the shipped resource is taken out below.
        QFile english(QStringLiteral(":/i18n/tavrin_en.qm"));
        if (!m_dir.isValid() || !english.open(QIODevice::ReadOnly))
            return false;
        const QByteArray englishData = english.readAll();
        // The file closes when the lambda returns, so rcc, a separate process, sees the whole
        // content.
        auto write = [this](const QString& name, const QByteArray& data) {
            QFile file(m_dir.filePath(name));
            return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
        };
        const QByteArray qrc =
            "<RCC><qresource prefix=\"/i18n\"><file>tavrin_en.qm</file>"
            "<file>tavrin_ja.qm</file></qresource></RCC>";
        if (!write(QStringLiteral("tavrin_en.qm"), englishData)
            || !write(QStringLiteral("tavrin_ja.qm"), QByteArray("not a catalogue"))
            || !write(QStringLiteral("overlay.qrc"), qrc))
            return false;
        // The rcc tool comes from the Qt installation in use, so the binary format it writes suits
        // the library that loads it.
        const QString rcc =
            QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + QStringLiteral("/rcc");
        m_rccFile = m_dir.filePath(QStringLiteral("overlay.rcc"));
        QProcess process;
        process.setWorkingDirectory(m_dir.path());
        process.start(rcc, {QStringLiteral("--binary"), QStringLiteral("overlay.qrc"),
                            QStringLiteral("-o"), m_rccFile});
        // waitForFinished() is also false when the tool could not be started, so a missing rcc
        // ends here too.
        if (!process.waitForFinished(60000) || process.exitCode() != 0) {
            qWarning() << "rcc failed:" << process.readAllStandardError();
            return false;
        }
        // Both resources use the same paths. The shipped one has to go first, so that
        // :/i18n/tavrin_ja.qm can only mean the damaged file.
        qCleanupResources_tavrin_ui_text_catalogues();
        m_installed = QResource::registerResource(m_rccFile);
        return m_installed;
    }

    ~DamagedJapaneseCatalogue() {
        if (m_installed)
            QResource::unregisterResource(m_rccFile);
        // Puts the shipped catalogues back for the tests that follow. The overlay is unregistered
        // before this, and its file is deleted only afterwards, when m_dir is destroyed.
        qInitResources_tavrin_ui_text_catalogues();
    }

private:
    QTemporaryDir m_dir;
    QString m_rccFile;
    bool m_installed = false;
};

// Counts the language-change events a widget receives.
class LanguageChangeCounter : public QWidget {
public:
    int changes = 0;

protected:
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::LanguageChange)
            ++changes;
        // The base class still has to handle the event; the override only counts.
        QWidget::changeEvent(event);
    }
};

}  // namespace

class TestUiLanguageManager : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void languageTable();
    void initializeFromSetting_data();
    void initializeFromSetting();
    void unloadableJapaneseFallsBackToEnglish();
    void changeReachesExistingTexts();
    void settingThatCannotBeSavedKeepsTheLanguage_data();
    void settingThatCannotBeSavedKeepsTheLanguage();
    void unknownLanguageOrNoApplicationChangesNothing();
    void destructionRemovesTheCatalogue();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    // Path given to the manager through the application property. A test that changes it must set
    // the property again, as the failed-save test does.
    QString m_settingsFile;
};

// Runs before each test and each data row. The settings file is only named here, not created, so a
// test starts without a stored language unless it writes one.
void TestUiLanguageManager::init() {
    m_dir = std::make_unique<QTemporaryDir>(tavrin::test::scratchDirectory()
                                            + QStringLiteral("/language-XXXXXX"));
    QVERIFY(m_dir->isValid());
    m_settingsFile = m_dir->filePath(QStringLiteral("user.ini"));
    qApp->setProperty("tavrin.settingsFile", m_settingsFile);
}

void TestUiLanguageManager::cleanup() {
    qApp->setProperty("tavrin.settingsFile", QVariant());
    // The read-only case takes write permission from the folder, and without it the files inside
    // could not be deleted. Qt Test calls this after a failed or skipped test too, so the folder
    // is still cleaned up.
    QFile::setPermissions(m_dir->path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    m_dir.reset();
}

// Fixes the table's order as well as its content: initializeFromSetting() uses the enum value as
// an index into it.
void TestUiLanguageManager::languageTable() {
    const auto& table = tavrin::availableUiLanguages();
    QCOMPARE(table.size(), size_t(2));
    QCOMPARE(table[0].language, UiLanguage::English);
    QCOMPARE(table[0].code, QStringLiteral("en"));
    QCOMPARE(table[0].nativeName, QStringLiteral("English"));
    QCOMPARE(table[0].catalogPath, QStringLiteral(":/i18n/tavrin_en.qm"));
    QCOMPARE(table[1].language, UiLanguage::Japanese);
    QCOMPARE(table[1].code, QStringLiteral("ja"));
    QCOMPARE(table[1].nativeName, QStringLiteral("日本語"));
    QCOMPARE(table[1].catalogPath, QStringLiteral(":/i18n/tavrin_ja.qm"));

    UiLanguageManager manager(qApp);
    // Compares addresses: definition() must return the table's own entry and not a copy. The value
    // 2 is one past the last language and gives null.
    QCOMPARE(manager.definition(UiLanguage::Japanese), &table[1]);
    QCOMPARE(manager.definition(static_cast<UiLanguage>(2)), nullptr);
    QCOMPARE(manager.currentLanguage(), UiLanguage::English);
    // Nothing is installed before the first language is set.
    QCOMPARE(tavrin::uiText("about.license"), QStringLiteral("about.license"));
}

// Only the exact codes "en" and "ja" are accepted. Another case, padding, an empty value or an
// unlisted language leads to English, and the file is then corrected to "en"; a value that is
// already right leaves the file untouched.
void TestUiLanguageManager::initializeFromSetting_data() {
    QTest::addColumn<QVariant>("stored");  // invalid: no key
    QTest::addColumn<UiLanguage>("expected");
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("license");
    QTest::addColumn<bool>("rewritten");  // the settings file was replaced

    QTest::newRow("no key") << QVariant() << UiLanguage::English << "en" << kLicenseEnglish << true;
    QTest::newRow("en") << QVariant("en") << UiLanguage::English << "en" << kLicenseEnglish
                        << false;
    QTest::newRow("upper case EN")
        << QVariant("EN") << UiLanguage::English << "en" << kLicenseEnglish << true;
    QTest::newRow("other language")
        << QVariant("fr") << UiLanguage::English << "en" << kLicenseEnglish << true;
    QTest::newRow("padded ja") << QVariant(" ja") << UiLanguage::English << "en" << kLicenseEnglish
                               << true;
    QTest::newRow("empty") << QVariant("") << UiLanguage::English << "en" << kLicenseEnglish
                           << true;
    QTest::newRow("ja") << QVariant("ja") << UiLanguage::Japanese << "ja" << kLicenseJapanese
                        << false;
}

void TestUiLanguageManager::initializeFromSetting() {
    QFETCH(QVariant, stored);
    QFETCH(UiLanguage, expected);
    QFETCH(QString, written);
    QFETCH(QString, license);
    QFETCH(bool, rewritten);

    {
        QSettings settings(m_settingsFile, QSettings::IniFormat);
        // Written in every row, so the file exists even when no language is stored. Otherwise
        // there would be no inode to compare.
        settings.setValue(QStringLiteral("other/key"), 1);
        if (stored.isValid())
            settings.setValue(QStringLiteral("ui/language"), stored);
    }
    // The writer replaces the file, so a write gives it a new inode.
    const auto inode = [this] {
        struct stat info {};
        return ::stat(QFile::encodeName(m_settingsFile).constData(), &info) == 0 ? info.st_ino
                                                                                 : ino_t(0);
    };
    // Taken after the block above has closed its settings object, which writes the file. Any
    // change from here on is the manager's doing.
    const ino_t before = inode();
    // The lambda gives 0 when stat fails, so this stops a missing file from passing as an
    // unchanged one.
    QVERIFY(before != 0);
    UiLanguageManager manager(qApp);
    // The configured language can be read before initialize(), which then installs it.
    QCOMPARE(manager.configuredLanguage(), expected);
    QSignalSpy changed(&manager, &UiLanguageManager::languageChanged);
    const QString path = tavrin::availableUiLanguages()[int(expected)].catalogPath;
    // An announced message that never arrives fails the test, so this also proves that the
    // expected catalogue was loaded. It has to be set up before the call that logs it.
    QTest::ignoreMessage(
        QtInfoMsg, qPrintable(QStringLiteral("READ_SOURCE translation %1 loaded= true").arg(path)));
    // Starts with old text to show that success clears the caller's string instead of leaving it
    // alone.
    QString error = QStringLiteral("stale");
    QVERIFY(manager.initialize(&error));
    QCOMPARE(error, QString());
    QCOMPARE(manager.currentLanguage(), expected);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).value<UiLanguage>(), expected);
    QCOMPARE(readLanguageSetting(m_settingsFile), written);
    QCOMPARE(tavrin::uiText("about.license"), license);
    // A start writes the setting only when it changes it.
    QCOMPARE(inode() != before, rewritten);
}

void TestUiLanguageManager::unloadableJapaneseFallsBackToEnglish() {
    {
        QSettings settings(m_settingsFile, QSettings::IniFormat);
        settings.setValue(QStringLiteral("ui/language"), QStringLiteral("ja"));
    }
    // Declared before the manager, so it is destroyed after it: the manager removes its translator
    // while the overlay is still registered.
    DamagedJapaneseCatalogue damaged;
    QVERIFY(damaged.install());

    UiLanguageManager manager(qApp);
    QCOMPARE(manager.configuredLanguage(), UiLanguage::Japanese);
    QSignalSpy changed(&manager, &UiLanguageManager::languageChanged);
    // Two loads are expected, the failed Japanese one and then the English one that replaces it.
    QTest::ignoreMessage(QtInfoMsg, "READ_SOURCE translation :/i18n/tavrin_ja.qm loaded= false");
    QTest::ignoreMessage(QtInfoMsg, "READ_SOURCE translation :/i18n/tavrin_en.qm loaded= true");
    QString error;
    // The fallback counts as success: no error is reported, the signal is sent once, for English,
    // and the stored "ja" becomes "en". The next start therefore does not try the damaged
    // catalogue again.
    QVERIFY(manager.initialize(&error));
    QCOMPARE(error, QString());
    QCOMPARE(manager.currentLanguage(), UiLanguage::English);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).value<UiLanguage>(), UiLanguage::English);
    QCOMPARE(readLanguageSetting(m_settingsFile), QStringLiteral("en"));

    // An explicit switch reports the failure, in the language still installed, and keeps it.
    QTest::ignoreMessage(QtInfoMsg, "READ_SOURCE translation :/i18n/tavrin_ja.qm loaded= false");
    // Unlike a start, an explicit request does not fall back. It returns false and leaves the
    // language, the signal count and the setting as they were.
    QVERIFY(!manager.setLanguage(UiLanguage::Japanese, &error));
    QCOMPARE(error, QStringLiteral("Could not load the language pack: :/i18n/tavrin_ja.qm"));
    QCOMPARE(manager.currentLanguage(), UiLanguage::English);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(tavrin::uiText("about.license"), kLicenseEnglish);
    QCOMPARE(readLanguageSetting(m_settingsFile), QStringLiteral("en"));
}

void TestUiLanguageManager::changeReachesExistingTexts() {
    UiLanguageManager manager(qApp);
    QVERIFY(manager.setLanguage(UiLanguage::English));
    const tavrin::LocalizedText license("about.license");
    // Keeps the key and its argument and looks the text up at each resolve(). The same object
    // therefore gives English now and Japanese after the switch, with the file name still filled
    // in.
    const auto openFailed = tavrin::LocalizedText("about.open_failed").arg(QStringLiteral("a.mp4"));
    QCOMPARE(license.resolve(), kLicenseEnglish);
    QCOMPARE(openFailed.resolve(), QStringLiteral("Could not open: a.mp4"));

    // Created after the first setLanguage(), so its count starts with the switch to Japanese.
    QSignalSpy changed(&manager, &UiLanguageManager::languageChanged);
    LanguageChangeCounter widget;
    QVERIFY(manager.setLanguage(UiLanguage::Japanese));
    QCOMPARE(changed.count(), 1);
    // Qt posts the event to top-level widgets, so it arrives only once the event loop runs; the
    // signal count above needs no such wait.
    QTRY_VERIFY(widget.changes > 0);
    QCOMPARE(manager.currentLanguage(), UiLanguage::Japanese);
    QCOMPARE(license.resolve(), kLicenseJapanese);
    QCOMPARE(openFailed.resolve(), QStringLiteral("開けませんでした: a.mp4"));
    QCOMPARE(readLanguageSetting(m_settingsFile), QStringLiteral("ja"));

    // Setting the current language again reinstalls, announces and rewrites.
    {
        QSettings settings(m_settingsFile, QSettings::IniFormat);
        // Removes the key, so finding "ja" afterwards proves that the second call wrote it, even
        // though the language did not change.
        settings.remove(QStringLiteral("ui/language"));
    }
    QVERIFY(manager.setLanguage(UiLanguage::Japanese));
    QCOMPARE(changed.count(), 2);
    QCOMPARE(changed.at(1).at(0).value<UiLanguage>(), UiLanguage::Japanese);
    QCOMPARE(readLanguageSetting(m_settingsFile), QStringLiteral("ja"));
    QCOMPARE(license.resolve(), kLicenseJapanese);
}

// Three ways for a save to fail. An empty reason means that the exact system message is not fixed
// and only its presence is checked.
void TestUiLanguageManager::settingThatCannotBeSavedKeepsTheLanguage_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");  // the system's, beside the message
    QTest::newRow("read-only file") << "read-only file"
                                    << "Permission denied";
    // Kernel files refuse writes even to the superuser, who ignores file permissions.
    QTest::newRow("file on a read-only file system") << "read-only file system" << QString();
    QTest::newRow("folder that cannot exist") << "missing folder"
                                              << "Not a directory";
}

void TestUiLanguageManager::settingThatCannotBeSavedKeepsTheLanguage() {
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    if (kind == QLatin1String("read-only file")) {
        if (::geteuid() == 0)
            QSKIP("File permissions do not bind the superuser");
        {
            QSettings settings(m_settingsFile, QSettings::IniFormat);
            settings.setValue(QStringLiteral("ui/language"), QStringLiteral("en"));
        }
        QVERIFY(QFile::setPermissions(m_settingsFile, QFileDevice::ReadOwner));
        // The folder is locked as well as the file: the writer replaces the file, and that needs
        // write permission on the folder, not on the old file. Execute permission stays, so the
        // file can still be opened.
        QVERIFY(
            QFile::setPermissions(m_dir->path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    } else if (kind == QLatin1String("read-only file system")) {
        m_settingsFile = QStringLiteral("/proc/version");
    } else {
        // A regular file where the settings folder should be: nothing can be written.
        QFile blocker(m_dir->filePath(QStringLiteral("profile")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // A path that runs through a regular file. The system answers "Not a directory" whoever
        // asks, so this row also works for the superuser.
        m_settingsFile = blocker.fileName() + QStringLiteral("/user.ini");
    }
    // init() announced the first path, and two of the cases have changed it since.
    qApp->setProperty("tavrin.settingsFile", m_settingsFile);

    UiLanguageManager manager(qApp);
    QSignalSpy changed(&manager, &UiLanguageManager::languageChanged);
    QString error;
    // False here means that the setting was not saved, not that the switch failed. The new
    // language is installed and announced, and it stays for this session; the checks below confirm
    // each of these.
    QVERIFY(!manager.setLanguage(UiLanguage::Japanese, &error));
    // The message is in Japanese because the new catalogue is already installed when the save
    // fails.
    const QString failed =
        QStringLiteral("このセッションの表示言語は変更されましたが、設定を保存できませんでした。");
    if (reason.isEmpty()) {
        // What a kernel file refuses depends on who asks; some reason is given.
        QVERIFY2(error.startsWith(failed + QStringLiteral(" 理由: ")), qPrintable(error));
    } else {
        QCOMPARE(error, failed + QStringLiteral(" 理由: ") + reason);
    }
    QCOMPARE(manager.currentLanguage(), UiLanguage::Japanese);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(tavrin::uiText("about.license"), kLicenseJapanese);
    if (kind == QLatin1String("read-only file")) {
        // Straight from the disk: settings objects of this process still see the unsaved value.
        QFile file(m_settingsFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The old content must survive a failed save whole. trimmed() drops the newline at the end
        // of the file.
        QCOMPARE(file.readAll().trimmed(), QByteArray("[ui]\nlanguage=en"));
    }
}

void TestUiLanguageManager::unknownLanguageOrNoApplicationChangesNothing() {
    UiLanguageManager manager(qApp);
    QVERIFY(manager.setLanguage(UiLanguage::English));
    QSignalSpy changed(&manager, &UiLanguageManager::languageChanged);
    QString error;
    // No table entry has the value 5. The request is refused before anything is installed,
    // announced or stored.
    QVERIFY(!manager.setLanguage(static_cast<UiLanguage>(5), &error));
    QCOMPARE(error, QStringLiteral("Unknown display language."));
    QCOMPARE(manager.currentLanguage(), UiLanguage::English);

    // A manager without an application has nowhere to install a catalogue. It refuses even a known
    // language, with the same message, and still reports English, its initial value.
    UiLanguageManager detached(nullptr);
    error.clear();
    QVERIFY(!detached.setLanguage(UiLanguage::Japanese, &error));
    QCOMPARE(error, QStringLiteral("Unknown display language."));
    // The error pointer is optional: null is accepted even on the failing path.
    QVERIFY(!detached.initialize(nullptr));
    QCOMPARE(detached.currentLanguage(), UiLanguage::English);
    QCOMPARE(changed.count(), 0);
    // The refused calls on both managers left the first one's catalogue in place.
    QCOMPARE(tavrin::uiText("about.license"), kLicenseEnglish);
}

void TestUiLanguageManager::destructionRemovesTheCatalogue() {
    {
        UiLanguageManager manager(qApp);
        // Two languages in turn, so that a catalogue left behind by the switch would show: if
        // Japanese were still installed beneath English, the last check would find its text and
        // not the bare key.
        QVERIFY(manager.setLanguage(UiLanguage::Japanese));
        QVERIFY(manager.setLanguage(UiLanguage::English));
        QCOMPARE(tavrin::uiText("about.license"), kLicenseEnglish);
    }
    QCOMPARE(tavrin::uiText("about.license"), QStringLiteral("about.license"));
}

TAVRIN_TEST(TestUiLanguageManager)
#include "tst_ui_language_manager.moc"
