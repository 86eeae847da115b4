#include "common/tavrin_test.h"
#include "frame/controller_settings_location.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTranslator>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

class TestControllerSettingsLocation : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void resolve_data();
    void resolve();
    void storedPathWinsEvenWhenEmpty();
    void settingsFileIsPrivate();
    void valuesRoundTripAndWriteFailuresAreReported();
    void unusableSettingsFileIsSetAside_data();
    void unusableSettingsFileIsSetAside();
    void leftWriteLockIsRemoved_data();
    void leftWriteLockIsRemoved();
    void failedWriteSaysTheSystemsReason_data();
    void failedWriteSaysTheSystemsReason();
};

namespace {

// Takes the capabilities that let the superuser read and write past file permissions out of
// this thread's effective set for as long as it lives; nothing changes for anyone else.
class WithoutFileAccessOverride {
public:
    WithoutFileAccessOverride() {
        if (::syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_dropped = ::syscall(SYS_capset, &m_header, reduced) == 0;
    }
    ~WithoutFileAccessOverride() {
        if (m_dropped)
            ::syscall(SYS_capset, &m_header, m_saved);
    }
    WithoutFileAccessOverride(const WithoutFileAccessOverride&) = delete;
    WithoutFileAccessOverride& operator=(const WithoutFileAccessOverride&) = delete;

private:
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
    bool m_dropped = false;
};

}  // namespace

void TestControllerSettingsLocation::resolve_data()
{
    QTest::addColumn<QString>("dataDirectory");
    QTest::addColumn<bool>("portable");
    QTest::addColumn<QString>("expected");  // "%cwd" and "%app" are replaced

    QTest::newRow("absolute") << "/srv/data" << false << "/srv/data/user.ini";
    QTest::newRow("empty data") << "" << false << "";
    QTest::newRow("relative data") << "rel/data" << false << "%cwd/rel/data/user.ini";
    QTest::newRow("portable") << "/srv/data" << true << "%app/config/Tavrin3-Dev/user.ini";
}

void TestControllerSettingsLocation::resolve()
{
    QFETCH(QString, dataDirectory);
    QFETCH(bool, portable);
    QFETCH(QString, expected);

    const QString applicationDirectory = QStringLiteral("/opt/somewhere/bin");
    expected.replace(QLatin1String("%cwd"), QDir::currentPath());
    expected.replace(QLatin1String("%app"), applicationDirectory);
    const QString path =
        tavrin::resolveControllerSettingsFile(dataDirectory, applicationDirectory, portable);
    QCOMPARE(path, expected);
    if (!path.isEmpty())
        QVERIFY(QDir::isAbsolutePath(path));
    QVERIFY(!QFile::exists(QDir::currentPath() + QStringLiteral("/rel")));
}

void TestControllerSettingsLocation::storedPathWinsEvenWhenEmpty()
{
    tavrin::initializeControllerSettingsLocation();
    QVERIFY(tavrin::controllerSettingsFilePath().endsWith(QLatin1String("/user.ini")));
    QCOMPARE(qApp->property("tavrin.portableMode"), QVariant(false));

    qApp->setProperty("tavrin.settingsFile", QString());
    QCOMPARE(tavrin::controllerSettingsFilePath(), QString());
    qApp->setProperty("tavrin.settingsFile", QVariant());
}

void TestControllerSettingsLocation::settingsFileIsPrivate()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("profile/user.ini"));
    constexpr auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const auto otherBits = QFileDevice::ReadGroup | QFileDevice::WriteGroup
                           | QFileDevice::ReadOther | QFileDevice::WriteOther;

    QVERIFY(tavrin::ensurePrivateSettingsFile(path));
    QCOMPARE(QFile::permissions(path) & (ownerOnly | otherBits), ownerOnly);

    // Saving settings replaces the file; the saved one must still be private.
    {
        QSettings settings(path, QSettings::IniFormat);
        settings.setValue(QStringLiteral("switcher/password"), QStringLiteral("hunter2"));
        settings.sync();
        QCOMPARE(settings.status(), QSettings::NoError);
    }
    QCOMPARE(QFile::permissions(path) & (ownerOnly | otherBits), ownerOnly);

    // A file left readable by others is narrowed, and its contents are kept.
    QVERIFY(QFile::setPermissions(path, ownerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    QVERIFY(tavrin::ensurePrivateSettingsFile(path));
    QCOMPARE(QFile::permissions(path) & (ownerOnly | otherBits), ownerOnly);
    QCOMPARE(QSettings(path, QSettings::IniFormat).value(QStringLiteral("switcher/password")),
             QVariant(QStringLiteral("hunter2")));

    // A folder that cannot be made is reported.
    QFile blocker(dir.filePath(QStringLiteral("file")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QString error;
    QVERIFY(!tavrin::ensurePrivateSettingsFile(dir.filePath(QStringLiteral("file/user.ini")), &error));
    QVERIFY(!error.isEmpty());
}

void TestControllerSettingsLocation::valuesRoundTripAndWriteFailuresAreReported()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("user.ini"));
    qApp->setProperty("tavrin.settingsFile", path);

    QCOMPARE(tavrin::controllerSetting(QStringLiteral("ui/language"), QStringLiteral("en")),
             QVariant(QStringLiteral("en")));
    QVERIFY(tavrin::storeControllerSetting(QStringLiteral("ui/language"), QStringLiteral("ja")));
    QCOMPARE(tavrin::controllerSetting(QStringLiteral("ui/language"), QStringLiteral("en")),
             QVariant(QStringLiteral("ja")));

    // A settings file in a place that cannot be written is a failed save, not a silent one.
    QFile blocker(dir.filePath(QStringLiteral("file")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    qApp->setProperty("tavrin.settingsFile", dir.filePath(QStringLiteral("file/user.ini")));
    QVERIFY(!tavrin::storeControllerSetting(QStringLiteral("ui/language"), QStringLiteral("ja")));
    qApp->setProperty("tavrin.settingsFile", QVariant());
}

using Problem = tavrin::ControllerSettingsFileCheck::Problem;

void TestControllerSettingsLocation::unusableSettingsFileIsSetAside_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("problem");
    QTest::addColumn<QString>("reason");

    QTest::newRow("missing") << "missing" << QByteArray() << int(Problem::None) << QString();
    QTest::newRow("empty") << "file" << QByteArray() << int(Problem::None) << QString();
    QTest::newRow("INI text") << "file" << QByteArray("[ui]\nlanguage=ja\n; note\n")
                              << int(Problem::None) << QString();
    QTest::newRow("NUL bytes") << "file" << QByteArray("[ui]\nlanguage=ja\n\0\0\0", 20)
                               << int(Problem::Unreadable) << "it holds NUL bytes";
    QTest::newRow("no UTF-8") << "file" << QByteArray("[ui]\nlanguage=\xff\xfe\n")
                              << int(Problem::Unreadable) << "it is no UTF-8 text";
    QTest::newRow("a line the INI reader refuses")
        << "file" << QByteArray("[ui]\nlanguage=ja\nsomething else\n") << int(Problem::Unreadable)
        << "it is not in the INI format";
    QTest::newRow("folder") << "folder" << QByteArray() << int(Problem::NotAFile)
                            << "it is a folder";
    QTest::newRow("FIFO") << "fifo" << QByteArray() << int(Problem::NotAFile)
                          << "it is no regular file";
    QTest::newRow("link to nothing")
        << "dangling" << QByteArray() << int(Problem::NotAFile) << "it is a link to nothing";
}

// Whatever is in the settings file's place is either used as it is or set aside unchanged
// under a time-stamped name, and a new private file takes its place.
void TestControllerSettingsLocation::unusableSettingsFileIsSetAside() {
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QFETCH(int, problem);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("user.ini"));
    constexpr auto group = QFileDevice::ReadGroup | QFileDevice::ExeGroup;
    if (kind == QLatin1String("file")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        QVERIFY(QFile::setPermissions(
            path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                | QFileDevice::ExeOwner | group));
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
    } else if (kind == QLatin1String("dangling")) {
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone")), path));
    }
    const QFile::Permissions modeBefore = QFile::permissions(path);
    if (problem == int(Problem::NotAFile)) {
        // Nothing but a regular file has its mode changed.
        QString error;
        QVERIFY(!tavrin::ensurePrivateSettingsFile(path, &error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(QFile::permissions(path), modeBefore);
    }

    const tavrin::ControllerSettingsFileCheck check = tavrin::prepareControllerSettingsFile(path);
    QCOMPARE(int(check.problem), problem);
    QCOMPARE(check.reason, reason);
    QCOMPARE(check.error, QString());
    // In every case a private regular file is there for the run.
    QVERIFY(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink());
    QCOMPARE(QFile::permissions(path) & (group | QFileDevice::ReadOther | QFileDevice::WriteOther),
             QFile::Permissions());

    if (problem == int(Problem::None)) {
        QVERIFY(check.keptAs.isEmpty());
        QVERIFY(tavrin::settingsFileNotice(check).isEmpty());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), content);
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
                 QStringList{QStringLiteral("user.ini")});
        return;
    }
    const QString why = problem == int(Problem::NotAFile) ? QStringLiteral("not-a-file")
                                                          : QStringLiteral("unreadable");
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(
                                    QRegularExpression::escape(path + QLatin1Char('.') + why)
                                    + QStringLiteral("-\\d{8}-\\d{6}")))
                 .match(check.keptAs)
                 .hasMatch(),
             qPrintable(check.keptAs));
    QCOMPARE(QFileInfo(path).size(), 0);
    // Kept exactly as it was.
    const QFileInfo kept(check.keptAs);
    QVERIFY(kept.exists() || kept.isSymLink());
    if (kind == QLatin1String("file")) {
        QFile file(check.keptAs);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), content);
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(kept.isDir());
        QVERIFY(QFileInfo(check.keptAs + QStringLiteral("/inside")).isDir());
    } else if (kind == QLatin1String("dangling")) {
        QVERIFY(kept.isSymLink());
    }
    if (kind != QLatin1String("dangling"))
        QCOMPARE(QFile::permissions(check.keptAs), modeBefore);
    // The operator's notice names where it went; the log line names the file and why.
    QVERIFY(tavrin::settingsFileNotice(check).arguments().contains(check.keptAs));
    const QString line = tavrin::settingsFileLogLine(check);
    QVERIFY2(line.contains(path) && line.contains(reason) && line.contains(check.keptAs),
             qPrintable(line));

    // A second file set aside within the same second gets a name of its own.
    QVERIFY(QDir().mkpath(path + QStringLiteral(".d")));
    QVERIFY(QFile::remove(path));
    QVERIFY(QDir().rename(path + QStringLiteral(".d"), path));
    const tavrin::ControllerSettingsFileCheck again = tavrin::prepareControllerSettingsFile(path);
    QCOMPARE(again.problem, Problem::NotAFile);
    QVERIFY(!again.keptAs.isEmpty() && again.keptAs != check.keptAs);
    QVERIFY(QFileInfo::exists(check.keptAs) || QFileInfo(check.keptAs).isSymLink());
}

void TestControllerSettingsLocation::leftWriteLockIsRemoved_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("found");  // in the log line; %1: the process id written
    QTest::addColumn<bool>("removed");

    QTest::newRow("none") << "none" << QString() << false;
    // A kill between making the lock and filling it.
    QTest::newRow("empty") << "empty"
                           << "it was empty" << true;
    QTest::newRow("process that ended") << "ended"
                                        << "it named process %1" << true;
    // The writer's own format, naming a live process of the same program name: the writer takes
    // it for a lock in use and waits until it is 30 s old.
    QTest::newRow("live process of the same name") << "live"
                                                   << "it named process %1" << true;
    QTest::newRow("no process id") << "text"
                                   << "it named no process" << true;
    QTest::newRow("link") << "link"
                          << "it was a link" << true;
    QTest::newRow("folder") << "folder"
                            << "is no file" << false;
}

// The controller that holds the location removes whatever write lock it finds, so that its
// first write does not wait for the lock to age; anything that is no lock stays.
void TestControllerSettingsLocation::leftWriteLockIsRemoved() {
    QFETCH(QString, kind);
    QFETCH(QString, found);
    QFETCH(bool, removed);

    QTemporaryDir dir;
    const QString settingsFile = dir.filePath(QStringLiteral("user.ini"));
    const QString lock = tavrin::settingsWriteLockPath(settingsFile);
    QCOMPARE(lock, settingsFile + QStringLiteral(".lock"));
    const QString target = dir.filePath(QStringLiteral("target"));
    qint64 pid = 0;
    QProcess holder;
    const auto writeLock = [&](const QByteArray& bytes) {
        QFile file(lock);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), bytes.size());
    };
    if (kind == QLatin1String("empty")) {
        writeLock(QByteArray());
    } else if (kind == QLatin1String("ended")) {
        QProcess ended;
        ended.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo $$")});
        QVERIFY(ended.waitForFinished());
        pid = ended.readAllStandardOutput().trimmed().toLongLong();
        QVERIFY(pid > 0);
        writeLock(QByteArray::number(pid) + "\ntavrin\n");
    } else if (kind == QLatin1String("live")) {
        // A program under this test's own name, as a process id reused by another start would be.
        const QString copy =
            dir.filePath(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), copy));
        holder.start(copy, {QStringLiteral("60")});
        QVERIFY(holder.waitForStarted());
        pid = holder.processId();
        writeLock(QByteArray::number(pid) + '\n' + QFileInfo(copy).fileName().toUtf8() + '\n'
                  + QSysInfo::machineHostName().toUtf8() + '\n');
        QLockFile writer(lock);
        QVERIFY(!writer.tryLock(0));
        QCOMPARE(writer.error(), QLockFile::LockFailedError);
    } else if (kind == QLatin1String("text")) {
        writeLock("not a lock\n");
    } else if (kind == QLatin1String("link")) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("kept");
        file.close();
        QVERIFY(QFile::link(target, lock));
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(lock));
    }

    const QString line = tavrin::removeLeftSettingsWriteLock(settingsFile);
    if (holder.state() != QProcess::NotRunning) {
        holder.kill();
        holder.waitForFinished();
    }
    if (found.isEmpty()) {
        QCOMPARE(line, QString());
        return;
    }
    QVERIFY2(
        line.contains(lock)
            && line.contains(QString(found).replace(QStringLiteral("%1"), QString::number(pid))),
        qPrintable(line));
    QCOMPARE(QFileInfo::exists(lock) || QFileInfo(lock).isSymLink(), !removed);
    if (kind == QLatin1String("link")) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("kept"));
    }
    if (!removed)
        return;
    // The next write takes a lock of its own at once and leaves none behind.
    qApp->setProperty("tavrin.settingsFile", settingsFile);
    QVERIFY(tavrin::storeControllerSetting(QStringLiteral("ui/language"), QStringLiteral("en")));
    qApp->setProperty("tavrin.settingsFile", QVariant());
    QCOMPARE(QSettings(settingsFile, QSettings::IniFormat).value(QStringLiteral("ui/language")),
             QVariant(QStringLiteral("en")));
    QVERIFY(!QFileInfo::exists(lock));
}

void TestControllerSettingsLocation::failedWriteSaysTheSystemsReason_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");  // empty: the write succeeds

    QTest::newRow("writable") << "writable" << QString();
    QTest::newRow("file where the folder should be") << "file in the way"
                                                     << "Not a directory";
    QTest::newRow("read-only folder") << "read-only folder"
                                      << "Permission denied";
    QTest::newRow("read-only file") << "read-only file"
                                    << "Permission denied";
}

// The settings writer tells only that a write failed; the operator is told why, in the
// system's words, beside the message.
void TestControllerSettingsLocation::failedWriteSaysTheSystemsReason() {
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    QTranslator english;
    QVERIFY(english.load(QStringLiteral(":/i18n/tavrin_en.qm")));
    QCoreApplication::installTranslator(&english);
    const auto uninstall = qScopeGuard([&] { QCoreApplication::removeTranslator(&english); });
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("profile"));
    QString settingsFile = folder + QStringLiteral("/user.ini");
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(tavrin::ensurePrivateSettingsFile(settingsFile));
    const auto restore = qScopeGuard([&] {
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    });
    if (kind == QLatin1String("file in the way")) {
        QFile blocker(dir.filePath(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        settingsFile = blocker.fileName() + QStringLiteral("/user.ini");
    } else if (kind == QLatin1String("read-only folder")) {
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    } else if (kind == QLatin1String("read-only file")) {
        QVERIFY(QFile::setPermissions(settingsFile, QFile::ReadOwner));
    }
    qApp->setProperty("tavrin.settingsFile", settingsFile);

    bool stored = false;
    QString text;
    {
        // The superuser writes past file permissions; without that capability, as anyone.
        const WithoutFileAccessOverride asAnyone;
        stored = tavrin::storeControllerSetting(QStringLiteral("group/new"), QStringLiteral("v"));
        text = tavrin::settingsWriteFailedText(QStringLiteral("Could not save the setting."));
    }
    qApp->setProperty("tavrin.settingsFile", QVariant());
    QCOMPARE(stored, reason.isEmpty());
    QCOMPARE(text, reason.isEmpty()
                       ? QStringLiteral("Could not save the setting.")
                       : QStringLiteral("Could not save the setting. Reason: %1").arg(reason));
    // The check leaves nothing behind.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("user.ini")});
}

TAVRIN_TEST(TestControllerSettingsLocation)
#include "tst_controller_settings_location.moc"
