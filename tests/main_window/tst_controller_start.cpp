#include "common/tavrin_test.h"
#include "controller_program.h"
#include "log_records.h"
#include "shared/product_identity.h"
#include "x11_windows.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>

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
    // The operator has the program window over the controller window.
    QVERIFY(x.lower(controller));
    QVERIFY(!x.isAbove(controller, program));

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
