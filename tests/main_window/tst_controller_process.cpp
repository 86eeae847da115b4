#include "addons/addon_internal.h"
#include "addons/addon_registry.h"
#include "common/tavrin_test.h"
#include "log_records.h"
#include "platform/signals/termination_signals.h"
#include "shared/product_identity.h"
#include "x11_windows.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>

#include <unistd.h>

#include <csignal>
#include <functional>

// The built controller as a child process: its exit status, its log and, under X, its windows.
class TestControllerProcess : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void leavesBeforeAnyWindow_data();
    void leavesBeforeAnyWindow();
    void startsAndCloses_data();
    void startsAndCloses();
    void terminationSignalClosesInStages_data();
    void terminationSignalClosesInStages();
    void repeatedSignalsAskForOneClose_data();
    void repeatedSignalsAskForOneClose();
    void anotherSignalEndsAHangingClose();
    void destroyedControllerWindowCloses();
    void hangingCloseEndsAtTheDeadline();
    void secondStartIsRefused_data();
    void secondStartIsRefused();
    void startAfterAKilledController();
    void brokenSettingsFile_data();
    void brokenSettingsFile();
    void brokenMediaRuntime();
    void onAirPlayersUnavailable();
    void addonHandOver_data();
    void addonHandOver();
    void activationOnly();

private:
    QString m_installation;  // a copy of the controller with room for a stand-in add-on manager
};

namespace {

constexpr int kStartTimeoutMs = 120000;

QString builtController() {
    return tavrin::test::buildRoot() + "/bin/tavrin";
}

QString defaultLogs() {
    return qEnvironmentVariable("XDG_DATA_HOME") + "/"
           + QString::fromLatin1(tavrin::kDevelopmentProfile) + "/logs";
}

// The log records of one controller process, oldest first.
QList<QJsonObject> logRecords(qint64 pid, const QString& logs = defaultLogs()) {
    return readLogRecords(logs, pid);
}

QStringList logMessages(qint64 pid, const QString& logs = defaultLogs()) {
    return logRecordMessages(logRecords(pid, logs));
}

bool hasMessage(qint64 pid, const QString& text) {
    return logMessages(pid).contains(text);
}

bool hasMessageStarting(qint64 pid, const QString& prefix) {
    const QStringList messages = logMessages(pid);
    return std::any_of(messages.begin(), messages.end(),
                       [&](const QString& m) { return m.startsWith(prefix); });
}

// Snapshot records of `phase` ("kind" values in order).
QStringList snapshotKinds(qint64 pid, const QString& phase, const QString& logs = defaultLogs()) {
    QStringList kinds;
    for (const QJsonObject& record : logRecords(pid, logs)) {
        if (record.value("source").toString() != "STARTUP")
            continue;
        const QJsonObject snapshot =
            QJsonDocument::fromJson(record.value("message").toString().toUtf8()).object();
        if (snapshot.value("phase").toString() == phase)
            kinds.append(snapshot.value("kind").toString());
    }
    return kinds;
}

bool controllerReady(qint64 pid, const QString& logs = defaultLogs()) {
    return snapshotKinds(pid, "controller-ready", logs).contains("settings-read-complete");
}

// The permission bits as the file system holds them, without the ones Qt derives for the user.
QFile::Permissions modeOf(const QString& path) {
    constexpr QFile::Permissions bits = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                        | QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup
                                        | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    return QFile::permissions(path) & bits;
}

void startController(QProcess& process, const QString& program, const QStringList& arguments,
                     const QString& platform, const QString& display = QString(),
                     const QMap<QString, QString>& extra = {}) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        if (it.value().isNull())
            environment.remove(it.key());
        else
            environment.insert(it.key(), it.value());
    }
    environment.insert("QT_QPA_PLATFORM", platform);
    if (!display.isEmpty())
        environment.insert("DISPLAY", display);
    // libxkbcommon-x11 hands strndup strings that are not terminated within the length, which
    // the strict string check reports; that check stays on for everything else.
    QString sanitizer = environment.value("ASAN_OPTIONS");
    sanitizer.replace("strict_string_checks=1", "strict_string_checks=0");
    environment.insert("ASAN_OPTIONS", sanitizer);
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
}

// Waits until `condition` holds; fails at once, with what the process printed, when it ends
// before.
bool waitFor(QProcess& process, const std::function<bool()>& condition) {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < kStartTimeoutMs) {
        if (condition())
            return true;
        if (process.state() == QProcess::NotRunning) {
            qWarning().noquote() << "The controller ended:" << process.exitCode()
                                 << process.readAllStandardError().left(4000);
            return condition();
        }
        QTest::qWait(50);
    }
    return false;
}

void expectCleanExit(QProcess& process, int status) {
    QVERIFY2(process.waitForFinished(kStartTimeoutMs), "the controller did not end");
    const QByteArray errors = process.readAllStandardError();
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(!errors.contains("AddressSanitizer") && !errors.contains("runtime error")
                 && !errors.contains("terminate called"),
             errors.constData());
    QCOMPARE(process.exitCode(), status);
}

}  // namespace

void TestControllerProcess::initTestCase() {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QFAIL("DISPLAY is not set; scripts/test starts Xvfb for these tests");
    if (QStandardPaths::findExecutable("socat").isEmpty())
        QFAIL("socat is missing; scripts/deps.sh test installs it");
    // A copy, so that a stand-in add-on manager can lie beside it.
    m_installation = tavrin::test::scratchDirectory() + "/installation/bin";
    QVERIFY(QDir().mkpath(m_installation));
    QVERIFY(QFile::copy(builtController(), m_installation + "/tavrin"));
    m_installation = QFileInfo(m_installation).canonicalFilePath();
}

void TestControllerProcess::leavesBeforeAnyWindow_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("printed");  // on standard output or error
    QTest::addColumn<QStringList>("notPrinted");

    QTest::newRow("help") << QStringList{"--help"} << 0
                          << QStringList{"--portable", "--program-output-4k",
                                         "Switch ON AIR GPU output to 3840x2160.",
                                         "Media playout application for Linux"}
                          << QStringList{"addon-restart", "activate-virtual-camera"};
    QTest::newRow("unknown option")
        << QStringList{"--bogus"} << 1 << QStringList{"Unknown option 'bogus'."} << QStringList();
    QTest::newRow("unknown option beside known ones")
        << QStringList{"--program-output-4k", "--no-such-thing", "--portable"} << 1
        << QStringList{"Unknown option 'no-such-thing'."} << QStringList();
}

void TestControllerProcess::leavesBeforeAnyWindow() {
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QStringList, printed);
    QFETCH(QStringList, notPrinted);

    QProcess process;
    startController(process, builtController(), arguments, "offscreen");
    QVERIFY(process.waitForFinished(kStartTimeoutMs));
    const QString output =
        QString::fromLocal8Bit(process.readAllStandardOutput() + process.readAllStandardError());
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), status);
    for (const QString& text : printed)
        QVERIFY2(output.contains(text), qPrintable(output));
    for (const QString& text : notPrinted)
        QVERIFY2(!output.contains(text), qPrintable(output));
    QVERIFY2(!output.contains("AddressSanitizer") && !output.contains("terminate called"),
             qPrintable(output));
    // No window and no main controller came up.
    QVERIFY(!controllerReady(process.processId()));
}

void TestControllerProcess::startsAndCloses_data() {
    QTest::addColumn<QString>("closedWindow");
    QTest::newRow("controller window closed") << "Tavrin Controller";
    QTest::newRow("program window closed") << "Tavrin Player";
}

void TestControllerProcess::startsAndCloses() {
    QFETCH(QString, closedWindow);

    QProcess process;
    startController(process, builtController(), {}, "xcb");
    QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
    const qint64 pid = process.processId();
    QVERIFY(waitFor(process, [&] { return controllerReady(pid); }));

    X11Windows x(qEnvironmentVariable("DISPLAY"));
    QVERIFY(x.isConnected());
    QCOMPARE(x.windowsTitled("Tavrin Controller", pid).size(), 1);
    QCOMPARE(x.windowsTitled("Tavrin Player", pid).size(), 1);
    // The ON AIR players exist here, so the ON AIR window is shown.
    QVERIFY(x.isViewable(x.windowsTitled("Tavrin Player", pid).first()));

    // The start-up lines, in their order.
    const QStringList messages = logMessages(pid);
    const auto position = [&](const QString& prefix) {
        for (qsizetype i = 0; i < messages.size(); ++i) {
            if (messages[i].startsWith(prefix))
                return i;
        }
        return qsizetype(-1);
    };
    QVERIFY(position("Started Tavrin; Qt ") >= 0);
    QVERIFY(position("CONTROLLER_SCALE logicalScreen= QSize(") > position("Started Tavrin"));
    QVERIFY(position("GStreamer 1.") > position("CONTROLLER_SCALE"));
    QCOMPARE(snapshotKinds(pid, "before-settings-initialization").count("process"), 1);
    QCOMPARE(snapshotKinds(pid, "controller-ready").count("process"), 0);
    QCOMPARE(snapshotKinds(pid, "controller-ready").last(), QString("settings-read-complete"));

    const QList<quint32> windows = x.windowsTitled(closedWindow, pid);
    QCOMPARE(windows.size(), 1);
    QVERIFY(x.requestClose(windows.first()));
    expectCleanExit(process, 0);

    const QStringList final = logMessages(pid);
    QVERIFY(final.contains("Close requested"));
    QCOMPARE(final.last(), QString("Shutdown complete"));
}

void TestControllerProcess::terminationSignalClosesInStages_data() {
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("name");
    QTest::newRow("SIGTERM") << int(SIGTERM) << "SIGTERM";
    QTest::newRow("SIGINT") << int(SIGINT) << "SIGINT";
    QTest::newRow("SIGHUP") << int(SIGHUP) << "SIGHUP";
}

// A termination signal closes like the window's close button: logged, staged, exit status 0.
void TestControllerProcess::terminationSignalClosesInStages() {
    QFETCH(int, signalNumber);
    QFETCH(QString, name);

    QProcess process;
    startController(process, builtController(), {}, "xcb");
    QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
    const qint64 pid = process.processId();
    QVERIFY(waitFor(process, [&] { return controllerReady(pid); }));

    QCOMPARE(::kill(pid_t(pid), signalNumber), 0);
    expectCleanExit(process, 0);
    const QStringList messages = logMessages(pid);
    const qsizetype received = messages.indexOf("Received " + name + ": closing");
    QVERIFY2(received >= 0, qPrintable(messages.join('\n')));
    QVERIFY(messages.indexOf("Close requested") > received);
    QCOMPARE(messages.last(), QString("Shutdown complete"));
}

void TestControllerProcess::repeatedSignalsAskForOneClose_data() {
    QTest::addColumn<bool>("heldWhileStopped");
    // Both arrive as the close begins, or just before: whichever, they ask for one close.
    QTest::newRow("two SIGTERMs 10 ms apart") << false;
    // Stopped, the process holds both; they arrive together when it goes on, before any close.
    QTest::newRow("SIGTERM and SIGHUP held while stopped") << true;
}

// A second signal that comes before the close has really been under way is part of the same
// request: the staged close runs once, the previous session is written and the exit is 0.
void TestControllerProcess::repeatedSignalsAskForOneClose() {
    QFETCH(bool, heldWhileStopped);

    QProcess process;
    startController(process, builtController(), {}, "xcb");
    QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
    const qint64 pid = process.processId();
    QVERIFY(waitFor(process, [&] { return controllerReady(pid); }));
    const QString session = qEnvironmentVariable("XDG_DATA_HOME") + "/"
                            + QString::fromLatin1(tavrin::kDevelopmentProfile)
                            + "/previous-session.json";
    QFile::remove(session);

    if (heldWhileStopped) {
        QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
        QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
        QCOMPARE(::kill(pid_t(pid), SIGHUP), 0);
        QCOMPARE(::kill(pid_t(pid), SIGCONT), 0);
    } else {
        QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
        QTest::qWait(10);
        QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
    }
    QVERIFY(process.waitForFinished(kStartTimeoutMs));
    const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QVERIFY2(errors.contains(QRegularExpression(
                 "Another termination signal (before|just after) the close began: the close "
                 "goes on\n")),
             qPrintable(errors.right(4000)));
    QVERIFY(!errors.contains("ending now"));

    const QStringList messages = logMessages(pid);
    static const QRegularExpression first("^Received SIG(TERM|HUP): closing$");
    static const QRegularExpression again("^Received SIG(TERM|HUP) again: the close goes on$");
    QCOMPARE(messages.filter(first).size(), 1);
    QCOMPARE(messages.filter(again).size(), 1);
    QCOMPARE(messages.count("Close requested"), 1);
    QCOMPARE(messages.last(), QString("Shutdown complete"));
    QVERIFY(QFileInfo(session).isFile());
}

// Once the close has been under way for a while, another signal ends the process at once by
// that signal, so an operator can still stop a close that hangs. The display server is frozen
// once the close has begun, which holds the close at its next round trip to the display; as
// in hangingCloseEndsAtTheDeadline, a close that finished before the freeze starts the attempt
// again.
void TestControllerProcess::anotherSignalEndsAHangingClose() {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        QProcess server;
        server.start("Xvfb",
                     {"-displayfd", "1", "-screen", "0", "1280x720x24", "-nolisten", "tcp"});
        QVERIFY2(server.waitForStarted(), qPrintable(server.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine(), 30000);
        const QString display = ":" + QString::fromLatin1(server.readLine()).trimmed();
        const auto stopServer = qScopeGuard([&] {
            ::kill(pid_t(server.processId()), SIGCONT);
            server.terminate();
            server.waitForFinished(10000);
        });

        QProcess process;
        startController(process, builtController(), {}, "xcb", display);
        QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
        const qint64 pid = process.processId();
        QVERIFY(waitFor(process, [&] { return controllerReady(pid); }));

        QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
        QVERIFY(waitFor(process, [&] { return hasMessage(pid, "Close requested"); }));
        QCOMPARE(::kill(pid_t(server.processId()), SIGSTOP), 0);
        // Past the time in which a further signal still counts as part of the first request.
        QTest::qWait(int(tavrin::platform::TerminationSignals::kDefaultSettleTime.count()) + 1000);
        if (process.state() == QProcess::NotRunning) {
            qInfo("attempt %d: the close finished before the display froze", attempt);
            continue;
        }
        QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
        QVERIFY(process.waitForFinished(120000));
        const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
        if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) {
            qInfo("attempt %d: the close finished before the display froze", attempt);
            continue;
        }
        // Ended by the signal itself, not by the watchdog's 124 thirty seconds later.
        QVERIFY2(process.exitStatus() == QProcess::CrashExit, qPrintable(errors.right(4000)));
        QVERIFY2(errors.contains("Another termination signal during the close: ending now\n"),
                 qPrintable(errors.right(4000)));
        QVERIFY(!hasMessage(pid, "Shutdown complete"));
        return;
    }
    QFAIL("No attempt left the close hanging on the frozen display");
}

// Another X client destroys the controller window: the controller closes as if asked to.
void TestControllerProcess::destroyedControllerWindowCloses() {
    QProcess process;
    startController(process, builtController(), {}, "xcb");
    QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
    const qint64 pid = process.processId();
    QVERIFY(waitFor(process, [&] { return controllerReady(pid); }));

    X11Windows x(qEnvironmentVariable("DISPLAY"));
    QVERIFY(x.isConnected());
    const QList<quint32> windows = x.windowsTitled("Tavrin Controller", pid);
    QCOMPARE(windows.size(), 1);
    QVERIFY(x.destroyWindow(windows.first()));
    expectCleanExit(process, 0);
    const QStringList messages = logMessages(pid);
    QVERIFY2(messages.contains("The controller window was destroyed by another program: closing"),
             qPrintable(messages.join('\n')));
    QVERIFY(messages.contains("Close requested"));
    QCOMPARE(messages.last(), QString("Shutdown complete"));
}

// A display server that stops answering while the controller closes holds the close; the
// watchdog armed when the close began ends the process 30 s later.
void TestControllerProcess::hangingCloseEndsAtTheDeadline() {
    // The display server is frozen as soon as the close has begun, so the close hangs in its
    // next round trip to the display. Freezing it before the close began would race with the
    // window's own repaints (the ON AIR panel redraws many times a second): the main thread may
    // already wait on the display then and never see the request. One race is outside the
    // controller's control: the close may finish before the freeze, which starts the attempt
    // again.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        QProcess server;
        server.start("Xvfb",
                     {"-displayfd", "1", "-screen", "0", "1280x720x24", "-nolisten", "tcp"});
        QVERIFY2(server.waitForStarted(), qPrintable(server.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine(), 30000);
        const QString display = ":" + QString::fromLatin1(server.readLine()).trimmed();
        const auto stopServer = qScopeGuard([&] {
            ::kill(pid_t(server.processId()), SIGCONT);
            server.terminate();
            server.waitForFinished(10000);
        });

        QProcess process;
        startController(process, builtController(), {}, "xcb", display);
        QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
        const qint64 pid = process.processId();
        QVERIFY(waitFor(process, [&] { return controllerReady(pid); }));

        X11Windows x(display);
        const QList<quint32> windows = x.windowsTitled("Tavrin Controller", pid);
        QCOMPARE(windows.size(), 1);
        QElapsedTimer sinceCloseRequest;
        sinceCloseRequest.start();
        QVERIFY(x.requestClose(windows.first()));
        QVERIFY(waitFor(process, [&] { return hasMessage(pid, "Close requested"); }));
        QCOMPARE(::kill(pid_t(server.processId()), SIGSTOP), 0);

        QVERIFY(process.waitForFinished(120000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        if (process.exitCode() == 0) {
            qInfo("attempt %d: the close finished before the display froze", attempt);
            continue;
        }
        QVERIFY2(process.exitCode() == 124,
                 qPrintable(QString::number(process.exitCode()) + QLatin1Char(' ')
                            + QString::fromLocal8Bit(process.readAllStandardError().right(6000))));
        QVERIFY2(sinceCloseRequest.elapsed() >= 30000,
                 qPrintable(QString::number(sinceCloseRequest.elapsed())));
        return;
    }
    QFAIL("No attempt left the close hanging on the frozen display");
}

// Only the bare error window: no GStreamer, no command line, no main controller.
void TestControllerProcess::brokenMediaRuntime() {
    const QString resources = QFileInfo(m_installation + "/../share/tavrin").absoluteFilePath();
    QVERIFY(QDir().mkpath(resources));
    QFile marker(resources + "/tavrin-runtime.json");
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.write(R"({"selfContained": false})");
    marker.close();
    const auto removeMarker = qScopeGuard([&] { marker.remove(); });

    QProcess process;
    startController(process, m_installation + "/tavrin", {"--bogus"}, "xcb");
    QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
    const qint64 pid = process.processId();
    X11Windows x(qEnvironmentVariable("DISPLAY"));
    QVERIFY(
        waitFor(process, [&] { return x.windowsTitled("Tavrin Controller", pid).size() == 1; }));
    QTRY_VERIFY(hasMessage(pid, "NOTICE SYSTEM The GStreamer runtime could not be found. "));
    QVERIFY(x.windowsTitled("Tavrin Player", pid).isEmpty());

    QVERIFY(x.requestClose(x.windowsTitled("Tavrin Controller", pid).first()));
    expectCleanExit(process, 0);
    QVERIFY(!hasMessageStarting(pid, "GStreamer 1."));
    QVERIFY(!controllerReady(pid));
    QCOMPARE(logMessages(pid).last(), QString("Shutdown complete"));
}

// GStreamer without any plug-in: the window comes up whole, the ON AIR window stays hidden and
// the operator is told once.
void TestControllerProcess::onAirPlayersUnavailable() {
    const QString root = tavrin::test::scratchDirectory() + "/no-plugins";
    QVERIFY(QDir().mkpath(root + "/plugins"));
    QVERIFY(QDir().mkpath(root + "/cache"));
    QProcess process;
    startController(process, builtController(), {}, "xcb", QString(),
                    {{"GST_PLUGIN_SYSTEM_PATH_1_0", root + "/plugins"},
                     {"GST_PLUGIN_SYSTEM_PATH", root + "/plugins"},
                     {"GST_PLUGIN_PATH_1_0", QString()},
                     {"GST_PLUGIN_PATH", QString()},
                     // A registry of its own, so the plug-ins of other runs are not remembered.
                     {"XDG_CACHE_HOME", root + "/cache"},
                     {"GST_REGISTRY_UPDATE", QString()}});
    QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
    const qint64 pid = process.processId();
    QVERIFY(waitFor(process, [&] { return controllerReady(pid); }));

    X11Windows x(qEnvironmentVariable("DISPLAY"));
    const QList<quint32> controllerWindows = x.windowsTitled("Tavrin Controller", pid);
    QCOMPARE(controllerWindows.size(), 1);
    QVERIFY(x.isViewable(controllerWindows.first()));
    // The ON AIR window exists but is never shown.
    const QList<quint32> playerWindows = x.windowsTitled("Tavrin Player", pid);
    QCOMPARE(playerWindows.size(), 1);
    QVERIFY(!x.isViewable(playerWindows.first()));
    const QList<QJsonObject> records = logRecords(pid);
    int failures = 0;
    for (const QJsonObject& record : records) {
        if (record.value("message").toString().startsWith(
                "NOTICE SYSTEM Could not create the GStreamer playbin."))
            ++failures;
    }
    QCOMPARE(failures, 1);

    QVERIFY(x.requestClose(x.windowsTitled("Tavrin Controller", pid).first()));
    expectCleanExit(process, 0);
    QCOMPARE(logMessages(pid).last(), QString("Shutdown complete"));
}

void TestControllerProcess::addonHandOver_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("jobPending");
    QTest::addColumn<bool>("lockHeld");           // another process holds "restart.lock"
    QTest::addColumn<QByteArray>("managerSays");  // empty: no manager installed
    QTest::addColumn<QString>("notice");          // empty: no notice
    QTest::addColumn<bool>("controllerStarts");
    QTest::addColumn<bool>("managerStarted");
    QTest::addColumn<int>("status");

    const QString restartFailed = "Could not complete the add-on restart: %1";
    const QString managerMissing = restartFailed.arg("The add-on manager executable is missing.\n");
    const QString resuming =
        "Tavrin will start automatically after the add-on operation "
        "finishes. Close this notice and wait.";

    QTest::newRow("restart error while a job is still pending")
        << QStringList{"--addon-restart-complete", "--addon-restart-error=Disk full"} << true
        << false << QByteArray("ready") << restartFailed.arg("Disk full") << false << false << 1;
    QTest::newRow("restart error, nothing pending")
        << QStringList{"--addon-restart-complete", "--addon-restart-error=Disk full"} << false
        << false << QByteArray() << restartFailed.arg("Disk full") << true << false << 0;
    QTest::newRow("job pending, manager missing")
        << QStringList() << true << false << QByteArray() << managerMissing << false << false << 1;
    QTest::newRow("restart in progress, manager missing")
        << QStringList() << false << true << QByteArray() << managerMissing << false << false << 1;
    QTest::newRow("relaunched while the restart lock is held")
        << QStringList{"--addon-restart-complete"} << false << true << QByteArray("ready")
        << QString() << true << false << 0;
    QTest::newRow("job pending, manager takes over")
        << QStringList{"--program-output-4k"} << true << false << QByteArray("ready") << resuming
        << false << true << 0;
    QTest::newRow("job pending, manager answers wrongly")
        << QStringList() << true << false << QByteArray("nope!")
        << restartFailed.arg(
               "The add-on restart manager did not become ready. Tavrin has been "
               "kept open.\n")
        << false << true << 1;
}

void TestControllerProcess::addonHandOver() {
    QFETCH(QStringList, arguments);
    QFETCH(bool, jobPending);
    QFETCH(bool, lockHeld);
    QFETCH(QByteArray, managerSays);
    QFETCH(QString, notice);
    QFETCH(bool, controllerStarts);
    QFETCH(bool, managerStarted);
    QFETCH(int, status);

    const QString stateDirectory = tavrin::addons::stateDirectory(m_installation);
    QVERIFY(QDir(stateDirectory).removeRecursively());
    QVERIFY(QDir().mkpath(stateDirectory));
    const QString manager = m_installation + "/tavrin-addon-manager";
    QFile::remove(manager);
    const QString managerArguments = stateDirectory + "/../manager-arguments";
    QFile::remove(managerArguments);
    if (!managerSays.isEmpty()) {
        QFile script(manager);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                     + managerArguments.toUtf8() + "'\nprintf '" + managerSays
                     + "' | socat -t 5 - \"UNIX-CONNECT:${5#--ready-socket=}\"\n");
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    if (jobPending) {
        QFile job(tavrin::addons::jobPath(m_installation, "tavrin-vst3-addon"));
        QVERIFY(job.open(QIODevice::WriteOnly));
        job.write("{}");
    }
    QLockFile restartLock(stateDirectory + "/restart.lock");
    restartLock.setStaleLockTime(0);
    if (lockHeld)
        QVERIFY(restartLock.tryLock(0));

    QProcess process;
    startController(process, m_installation + "/tavrin", arguments, "xcb");
    QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
    const qint64 pid = process.processId();
    X11Windows x(qEnvironmentVariable("DISPLAY"));
    QVERIFY(x.isConnected());

    if (!notice.isEmpty()) {
        QVERIFY(waitFor(process, [&] { return x.windowsTitled("Add-ons", pid).size() == 1; }));
        QTRY_VERIFY(hasMessageStarting(pid, notice));
        // The notice waits for the operator.
        QCOMPARE(process.state(), QProcess::Running);
        QVERIFY(!controllerReady(pid));
        QVERIFY(x.requestClose(x.windowsTitled("Add-ons", pid).first()));
    }
    if (controllerStarts) {
        QVERIFY(waitFor(process, [&] { return controllerReady(pid); }));
        QVERIFY(x.requestClose(x.windowsTitled("Tavrin Controller", pid).first()));
    }
    expectCleanExit(process, status);
    QCOMPARE(controllerReady(pid), controllerStarts);
    // Start-up never touches the add-on jobs.
    QCOMPARE(QFileInfo::exists(tavrin::addons::jobPath(m_installation, "tavrin-vst3-addon")),
             jobPending);

    QCOMPARE(QFileInfo::exists(managerArguments), managerStarted);
    if (managerStarted && managerSays == "ready") {
        QFile seen(managerArguments);
        QVERIFY(seen.open(QIODevice::ReadOnly));
        const QStringList forwarded = QString::fromUtf8(seen.readAll()).split('\n');
        QCOMPARE(forwarded.mid(5, 2), QStringList({"--", "--program-output-4k"}));
    }
}

// Camera activation only: no windows, no command-line parsing, an end after about a minute.
void TestControllerProcess::activationOnly() {
    QProcess process;
    QElapsedTimer sinceStart;
    sinceStart.start();
    startController(process, builtController(), {"--activate-virtual-camera", "--bogus"}, "xcb");
    QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
    const qint64 pid = process.processId();
    QVERIFY(waitFor(process, [&] {
        return hasMessageStarting(pid, "Virtual camera activation not available");
    }));
    X11Windows x(qEnvironmentVariable("DISPLAY"));
    QVERIFY(x.windowsTitled("Tavrin Controller", pid).isEmpty());

    expectCleanExit(process, 0);
    // A coarse timer may fire up to 5 % early.
    QVERIFY2(sinceStart.elapsed() >= 57000, qPrintable(QString::number(sinceStart.elapsed())));
    QVERIFY(!controllerReady(pid));
    QVERIFY(!hasMessageStarting(pid, "GStreamer 1."));
    QCOMPARE(logMessages(pid).last(), QString("Shutdown complete"));
}

void TestControllerProcess::secondStartIsRefused_data() {
    QTest::addColumn<QString>("platform");  // of the second start
    QTest::addColumn<bool>("notice");       // a box waits for the operator
    QTest::newRow("with a display") << "xcb" << true;
    QTest::newRow("without a display") << "offscreen" << false;
}

// A second start under the same user, on the same settings: the running controller comes to the
// front, the second says why it ends and ends with its own status, and nothing of the first is
// touched (its windows, its settings, the previous session).
void TestControllerProcess::secondStartIsRefused() {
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
void TestControllerProcess::startAfterAKilledController() {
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

void TestControllerProcess::brokenSettingsFile_data() {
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
void TestControllerProcess::brokenSettingsFile() {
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

TAVRIN_TEST(TestControllerProcess)
#include "tst_controller_process.moc"
