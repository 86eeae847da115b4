#include "common/tavrin_test.h"
#include "controller_program.h"
#include "log_records.h"
#include "shared/product_identity.h"
#include "x11_windows.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QSysInfo>

#include <unistd.h>

#include <csignal>

// How the built controller comes up beside what it finds: another controller on the same
// settings, one that was killed, a settings file it cannot use.
class TestControllerStart : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void secondStartIsRefused_data();
    void secondStartIsRefused();
    void startAfterAKilledController();
    void settingsLockLeftByAKill_data();
    void settingsLockLeftByAKill();
    void brokenSettingsFile_data();
    void brokenSettingsFile();
};

namespace {

// The permission bits as the file system holds them, without the ones Qt derives for the user.
QFile::Permissions modeOf(const QString& path) {
    constexpr QFile::Permissions bits = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                        | QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup
                                        | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    return QFile::permissions(path) & bits;
}

}  // namespace

void TestControllerStart::initTestCase() {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QFAIL("DISPLAY is not set; scripts/test starts Xvfb for these tests");
}

void TestControllerStart::secondStartIsRefused_data() {
    QTest::addColumn<QString>("platform");  // of the second start
    QTest::addColumn<bool>("notice");       // a box waits for the operator
    QTest::newRow("with a display") << "xcb" << true;
    QTest::newRow("without a display") << "offscreen" << false;
}

// A second start under the same user, on the same settings: the running controller comes to the
// front, the second says why it ends and ends with its own status, and nothing of the first is
// touched (its windows, its settings, the previous session).
void TestControllerStart::secondStartIsRefused() {
    QFETCH(QString, platform);
    QFETCH(bool, notice);

    QProcess first;
    startController(first, builtController(), {}, "xcb");
    QVERIFY2(first.waitForStarted(), qPrintable(first.errorString()));
    const qint64 pid = first.processId();
    QVERIFY(waitFor(first, [&] { return controllerReady(pid); }));
    X11Windows x(qEnvironmentVariable("DISPLAY"));
    QVERIFY(x.isConnected());
    const QList<quint32> controllerWindows = x.windowsTitled("Tavrin Controller", pid);
    const QList<quint32> programWindows = x.windowsTitled("Tavrin Player", pid);
    QCOMPARE(controllerWindows.size(), 1);
    QCOMPARE(programWindows.size(), 1);
    const quint32 controller = controllerWindows.first();
    const quint32 program = programWindows.first();
    // The operator has the program window over the controller window, once the start has
    // placed its windows (it brings the controller window up as it comes up itself): lowered,
    // and still below 200 ms later.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            if (!x.lower(controller))
                return false;
            QTest::qWait(200);
            return !x.isAbove(controller, program);
        }(),
        10000);

    const QString data = qEnvironmentVariable("XDG_DATA_HOME") + "/"
                         + QString::fromLatin1(tavrin::kDevelopmentProfile);
    // A session the first controller's close would replace; the second start must not.
    QFile session(data + "/previous-session.json");
    QVERIFY(session.open(QIODevice::WriteOnly | QIODevice::Truncate));
    session.write("{\"left\": \"by an earlier run\"}");
    session.close();
    const auto bytesOf = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    };
    const QByteArray sessionBefore = bytesOf(session.fileName());
    const QByteArray settingsBefore = bytesOf(data + "/user.ini");
    const QDateTime settingsTimeBefore = QFileInfo(data + "/user.ini").lastModified();

    QProcess second;
    startController(second, builtController(), {}, platform);
    QVERIFY2(second.waitForStarted(), qPrintable(second.errorString()));
    const qint64 secondPid = second.processId();
    if (notice) {
        QVERIFY(waitFor(
            second, [&] { return x.windowsTitled("Tavrin Controller", secondPid).size() == 1; }));
        // The box waits for the operator; the second start has no program window.
        QCOMPARE(second.state(), QProcess::Running);
        QVERIFY(x.windowsTitled("Tavrin Player", secondPid).isEmpty());
        QVERIFY(x.requestClose(x.windowsTitled("Tavrin Controller", secondPid).first()));
    }
    QVERIFY(second.waitForFinished(kStartTimeoutMs));
    const QString errors = QString::fromLocal8Bit(second.readAllStandardError());
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 75);
    QVERIFY2(errors.contains(QStringLiteral("Tavrin is already running for this user (process %1, "
                                            "settings %2). Its controller window was brought to "
                                            "the front. This start changed nothing and ends with "
                                            "status 75.")
                                 .arg(pid)
                                 .arg(data + "/user.ini")),
             qPrintable(errors));
    QVERIFY(logRecords(secondPid).isEmpty());

    // The first controller came to the front and goes on as it was.
    QTRY_VERIFY(hasMessage(pid,
                           "Another start of the controller was refused; the controller window "
                           "was brought to the front"));
    QTRY_VERIFY(x.isAbove(controller, program));
    QVERIFY(x.isViewable(program));
    QCOMPARE(first.state(), QProcess::Running);
    QCOMPARE(bytesOf(session.fileName()), sessionBefore);
    QCOMPARE(bytesOf(data + "/user.ini"), settingsBefore);
    QCOMPARE(QFileInfo(data + "/user.ini").lastModified(), settingsTimeBefore);

    QVERIFY(x.requestClose(controller));
    expectCleanExit(first, 0);
    QVERIFY(bytesOf(session.fileName()) != sessionBefore);
}

// The kernel drops the lock of a killed controller with it: the next start is a normal one.
void TestControllerStart::startAfterAKilledController() {
    QProcess first;
    startController(first, builtController(), {}, "xcb");
    QVERIFY2(first.waitForStarted(), qPrintable(first.errorString()));
    QVERIFY(waitFor(first, [&] { return controllerReady(first.processId()); }));
    QCOMPARE(::kill(pid_t(first.processId()), SIGKILL), 0);
    QVERIFY(first.waitForFinished(kStartTimeoutMs));
    const QString lock = qEnvironmentVariable("XDG_DATA_HOME") + "/"
                         + QString::fromLatin1(tavrin::kDevelopmentProfile) + "/controller.lock";
    QVERIFY(QFileInfo(lock).isFile());

    QProcess next;
    startController(next, builtController(), {}, "xcb");
    QVERIFY2(next.waitForStarted(), qPrintable(next.errorString()));
    const qint64 pid = next.processId();
    QVERIFY(waitFor(next, [&] { return controllerReady(pid); }));
    X11Windows x(qEnvironmentVariable("DISPLAY"));
    QVERIFY(x.isViewable(x.windowsTitled("Tavrin Player", pid).value(0)));
    QVERIFY(x.requestClose(x.windowsTitled("Tavrin Controller", pid).value(0)));
    expectCleanExit(next, 0);
}

void TestControllerStart::settingsLockLeftByAKill_data() {
    QTest::addColumn<QString>("lock");
    QTest::addColumn<QString>("found");  // in the log line; %1: the process id it held

    // A kill between making the settings writer's lock and filling it.
    QTest::newRow("empty lock") << "empty"
                                << "it was empty";
    // The id of a killed writer, now another process of the same program name: the writer takes
    // that lock for one in use.
    QTest::newRow("lock of a live stranger") << "stranger"
                                             << "it named process %1";
}

// A controller killed while it wrote its settings leaves the settings writer's lock. The next
// start comes up in its normal time (the writer would wait 30 s for the lock to age, with no
// window), writes its start-up setting, and a second start meanwhile is told the truth: that
// the first is still starting, and later that its window was brought to the front.
void TestControllerStart::settingsLockLeftByAKill() {
    QFETCH(QString, lock);
    QFETCH(QString, found);

    const QString dataHome = tavrin::test::scratchDirectory() + "/left-lock-" + lock;
    const QString data = dataHome + "/" + QString::fromLatin1(tavrin::kDevelopmentProfile);
    QVERIFY(QDir(dataHome).removeRecursively());
    QVERIFY(QDir().mkpath(data));
    const QString settingsPath = data + "/user.ini";
    {
        // A language this start replaces by English, so that it writes the setting.
        QFile settings(settingsPath);
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write("[ui]\nlanguage=fr\n");
    }
    QProcess stranger;
    qint64 lockPid = 0;
    {
        QFile writeLock(settingsPath + ".lock");
        QVERIFY(writeLock.open(QIODevice::WriteOnly));
        if (lock == "stranger") {
            const QString copy = dataHome + "/tavrin";
            QVERIFY(QFile::copy("/bin/sleep", copy));
            stranger.start(copy, {"300"});
            QVERIFY(stranger.waitForStarted());
            lockPid = stranger.processId();
            writeLock.write(QByteArray::number(lockPid) + "\ntavrin\n"
                            + QSysInfo::machineHostName().toUtf8() + "\n");
        }
    }
    const auto endStranger = qScopeGuard([&] {
        stranger.kill();
        stranger.waitForFinished();
    });
    const QMap<QString, QString> environment{{"XDG_DATA_HOME", dataHome}};
    const QString logs = data + "/logs";
    const QString controllerLock = data + "/controller.lock";
    const auto lockNote = [&] {
        QFile file(controllerLock);
        return file.open(QIODevice::ReadOnly) ? file.readAll().split('\n').value(1) : QByteArray();
    };

    QProcess first;
    startController(first, builtController(), {}, "xcb", QString(), environment);
    QVERIFY2(first.waitForStarted(), qPrintable(first.errorString()));
    const qint64 pid = first.processId();
    // Held in the middle of its start: a second start now finds it without a window.
    QVERIFY(waitFor(first, [&] { return !lockNote().isEmpty(); }));
    QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
    const auto resume = qScopeGuard([&] { ::kill(pid_t(pid), SIGCONT); });
    QCOMPARE(lockNote(), QByteArray("starting"));
    const auto secondStart = [&](const QString& expected) {
        QProcess second;
        startController(second, builtController(), {}, "offscreen", QString(), environment);
        QVERIFY2(second.waitForStarted(), qPrintable(second.errorString()));
        QVERIFY(second.waitForFinished(kStartTimeoutMs));
        QCOMPARE(second.exitCode(), 75);
        const QString errors = QString::fromLocal8Bit(second.readAllStandardError());
        QVERIFY2(QRegularExpression(expected).match(errors).hasMatch(), qPrintable(errors));
    };
    secondStart(QRegularExpression::escape(QString("Tavrin is already starting for this user "
                                                   "(process %1, starting since ")
                                               .arg(pid))
                + "\\d\\d:\\d\\d:\\d\\d"
                + QRegularExpression::escape(QString(", settings %1). Its controller window "
                                                     "appears when that start is complete. This "
                                                     "start changed nothing and ends with status "
                                                     "75.")
                                                 .arg(settingsPath)));
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(::kill(pid_t(pid), SIGCONT), 0);

    QVERIFY(waitFor(first, [&] { return controllerReady(pid, logs); }));
    const QStringList messages = logMessages(pid, logs);
    QVERIFY2(messages.contains(
                 QString("Removed the settings write lock %1.lock that a writer left "
                         "when it ended (%2)")
                     .arg(settingsPath, QString(found).replace("%1", QString::number(lockPid)))),
             qPrintable(messages.join('\n')));
    // The language written at start waited for no lock: a writer that waits for a lock to age
    // would leave 30 s between the line before the write and the one after.
    QDateTime beforeWrite, afterWrite;
    for (const QJsonObject& record : logRecords(pid, logs)) {
        const QString message = record.value("message").toString();
        const QDateTime time =
            QDateTime::fromString(record.value("time").toString(), Qt::ISODateWithMs);
        if (message.startsWith("READ_SOURCE translation "))
            beforeWrite = time;
        else if (message.startsWith("CONTROLLER_SCALE "))
            afterWrite = time;
    }
    QVERIFY(beforeWrite.isValid() && afterWrite.isValid());
    QVERIFY2(beforeWrite.msecsTo(afterWrite) < 30000,
             qPrintable(QString::number(beforeWrite.msecsTo(afterWrite))));
    QCOMPARE(QSettings(settingsPath, QSettings::IniFormat).value("ui/language").toString(),
             QString("en"));
    QVERIFY(!QFileInfo::exists(settingsPath + ".lock"));

    // Once its window is there, a second start brings it to the front.
    secondStart(QRegularExpression::escape(
        QString("Tavrin is already running for this user (process %1, settings %2). Its "
                "controller window was brought to the front.")
            .arg(pid)
            .arg(settingsPath)));
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
    expectCleanExit(first, 0);
}

void TestControllerStart::brokenSettingsFile_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("notice");  // %1: where the file was kept
    QTest::addColumn<QString>("asidePrefix");

    const QString unreadable =
        "The settings file could not be read. It was kept as %1, and "
        "every setting starts from its default.";
    QTest::newRow("random bytes") << "garbage" << unreadable << "user.ini.unreadable-";
    QTest::newRow("a folder") << "folder"
                              << "The settings file is not a file. It was kept as %1, and every "
                                 "setting starts from its default."
                              << "user.ini.not-a-file-";
    QTest::newRow("no read permission") << "unreadable" << unreadable << "user.ini.unreadable-";
}

// A settings file the controller cannot use is set aside as it is, under a time-stamped name, a
// new private one takes its place, every setting starts from its default, and the operator is
// told once.
void TestControllerStart::brokenSettingsFile() {
    QFETCH(QString, kind);
    QFETCH(QString, notice);
    QFETCH(QString, asidePrefix);

    const QString dataHome = tavrin::test::scratchDirectory() + "/broken-settings-" + kind;
    const QString data = dataHome + "/" + QString::fromLatin1(tavrin::kDevelopmentProfile);
    QVERIFY(QDir(dataHome).removeRecursively());
    QVERIFY(QDir().mkpath(data));
    const QString path = data + "/user.ini";
    QByteArray original;
    QFile::Permissions mode;
    if (kind == "folder") {
        QVERIFY(QDir().mkpath(path));
        QFile inside(path + "/notes.txt");
        QVERIFY(inside.open(QIODevice::WriteOnly));
        inside.write("kept");
        inside.close();
        mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
               | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    } else {
        if (kind == "garbage") {
            QRandomGenerator random(78);
            for (int i = 0; i < 4096; ++i)
                original.append(char(random.bounded(256)));
        } else {
            // Readable text, but not for this user: it must not be replaced unread.
            original = "[ui]\nlanguage=ja\n";
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(original);
        file.close();
        mode = kind == "garbage" ? QFile::ReadOwner | QFile::WriteOwner : QFile::Permissions();
    }
    QVERIFY(QFile::setPermissions(path, mode));

    // Root reads any file; without these capabilities it reads as any user does.
    QString program = builtController();
    QStringList arguments;
    if (kind == "unreadable" && ::geteuid() == 0) {
        arguments = {"--bounding-set", "-dac_override,-dac_read_search", program};
        program = "setpriv";
    }
    QProcess process;
    startController(process, program, arguments, "offscreen", QString(),
                    {{"XDG_DATA_HOME", dataHome}});
    QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
    const qint64 pid = process.processId();
    const QString logs = data + "/logs";
    const auto messages = [&] { return logMessages(pid, logs); };
    QVERIFY(waitFor(process, [&] { return controllerReady(pid, logs); }));

    const QStringList aside =
        QDir(data).entryList({asidePrefix + "*"}, QDir::AllEntries | QDir::System | QDir::Hidden);
    QCOMPARE(aside.size(), 1);
    const QString keptAs = data + "/" + aside.first();
    QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(asidePrefix) + "\\d{8}-\\d{6}$")
                 .match(aside.first())
                 .hasMatch(),
             qPrintable(aside.first()));
    // Told once on the message bar, which logs it, and once in the log.
    QTRY_COMPARE(messages().filter("NOTICE SETTINGS " + notice.arg(keptAs)).size(), 1);
    QCOMPARE(messages()
                 .filter(QRegularExpression(
                     "^Settings file .*user\\.ini (could not be read|is not a file) .*kept as "))
                 .size(),
             1);

    QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
    expectCleanExit(process, 0);

    // Kept as it was, mode included; a new private file holds the defaults this run stored.
    QCOMPARE(modeOf(keptAs), mode);
    if (kind == "folder") {
        QVERIFY(QFileInfo(keptAs).isDir());
        QVERIFY(QFileInfo::exists(keptAs + "/notes.txt"));
    } else {
        QFile::setPermissions(keptAs, QFile::ReadOwner);
        QFile kept(keptAs);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), original);
    }
    QVERIFY(QFileInfo(path).isFile());
    QCOMPARE(modeOf(path), QFile::ReadOwner | QFile::WriteOwner);
    const QSettings settings(path, QSettings::IniFormat);
    QCOMPARE(settings.status(), QSettings::NoError);
    QCOMPARE(settings.value("ui/language").toString(), QString("en"));
}

TAVRIN_TEST(TestControllerStart)
#include "tst_controller_start.moc"
