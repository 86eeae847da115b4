#include "addons/addon_internal.h"
#include "addons/addon_registry.h"
#include "common/tavrin_test.h"
#include "controller_program.h"
#include "frame/controller_startup.h"
#include "log_records.h"
#include "platform/signals/termination_signals.h"
#include "shared/product_identity.h"
#include "x11_windows.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>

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
    void brokenMediaRuntime();
    void onAirPlayersUnavailable();
    void addonHandOver_data();
    void addonHandOver();
    void activationOnly();

private:
    QString m_installation;  // a copy of the controller with room for a stand-in add-on manager
};

namespace {

// An X server of the test's own, which the test may freeze: a client waiting on it then hangs
// at its next round trip to the display.
class FreezableDisplay {
public:
    ~FreezableDisplay() {
        if (m_server.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(m_server.processId()), SIGCONT);
        m_server.terminate();
        m_server.waitForFinished(10000);
    }
    bool start() {
        m_server.start("Xvfb",
                       {"-displayfd", "1", "-screen", "0", "1280x720x24", "-nolisten", "tcp"});
        if (!m_server.waitForStarted())
            return false;
        QElapsedTimer waited;
        waited.start();
        while (!m_server.canReadLine() && waited.elapsed() < 30000)
            m_server.waitForReadyRead(1000);
        m_name = ":" + QString::fromLatin1(m_server.readLine()).trimmed();
        return m_name.size() > 1;
    }
    QString name() const { return m_name; }
    bool freeze() { return ::kill(pid_t(m_server.processId()), SIGSTOP) == 0; }

private:
    QProcess m_server;
    QString m_name;
};

// Starts the controller on `display`, lets `askToClose` ask it to close, and freezes the display
// once the close has begun, so that the close hangs at its next round trip to the display.
// `environment` changes the controller's environment as in startController.
void startAndFreezeDuringClose(FreezableDisplay& display, QProcess& process,
                               const std::function<bool(qint64 pid)>& askToClose,
                               const QMap<QString, QString>& environment = {}) {
    QVERIFY(display.start());
    startController(process, builtController(), {}, "xcb", display.name(), environment);
    QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
    const qint64 pid = process.processId();
    QVERIFY(waitFor(process, [&] { return controllerReady(pid); }));
    QVERIFY(askToClose(pid));
    QVERIFY(waitFor(process, [&] { return hasMessage(pid, "Close requested"); }));
    QVERIFY(display.freeze());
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

    // The picture is composed on the processor here: no GPU output to speak of.
    QTest::newRow("help") << QStringList{"--help"} << 0
                          << QStringList{"--portable", "Accepted but ignored on Linux",
                                         "--program-output-4k",
                                         "Switch ON AIR output to 3840x2160.",
                                         "--activate-virtual-camera",
                                         "Start the virtual camera service",
                                         "Media playout application for Linux"}
                          << QStringList{"addon-restart", "GPU", "Windows"};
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

    // A fresh home: what the process leaves there is what a first "tavrin --help" leaves.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QProcess process;
    startController(process, builtController(), arguments, "offscreen", QString(),
                    {{"HOME", home.path()},
                     {"XDG_DATA_HOME", QString()},
                     {"XDG_CONFIG_HOME", QString()},
                     {"XDG_CACHE_HOME", QString()},
                     {"XDG_STATE_HOME", QString()}});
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
    // No window and no main controller came up. The help is answered before anything is
    // written: no settings file, no log, no lock, not even a folder. A mistyped option is
    // answered where the start-up parses its command line, after the media runtime check.
    QVERIFY(!controllerReady(process.processId()));
    if (status != 0)
        return;
    QDirIterator left(home.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                      QDirIterator::Subdirectories);
    QStringList leftBehind;
    while (left.hasNext())
        leftBehind << left.next();
    QVERIFY2(leftBehind.isEmpty(), qPrintable(leftBehind.join('\n')));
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
    static const QRegularExpression goesOn(
        "Another termination signal (before|just after) the close began: the close goes on\n");
    const qsizetype toldGoesOn = errors.count(goesOn);
    QVERIFY(!errors.contains("ending now"));

    const QStringList messages = logMessages(pid);
    static const QRegularExpression first("^Received SIG(TERM|HUP): closing$");
    static const QRegularExpression again("^Received SIG(TERM|HUP) again: the close goes on$");
    QCOMPARE(messages.filter(first).size(), 1);
    // Two different signals both arrive. A second SIGTERM sent while the first is still pending
    // (the process not yet run, as on a loaded machine) is merged with it by the kernel: then
    // neither line is written, and the close is the same.
    QCOMPARE(messages.filter(again).size(), toldGoesOn);
    QVERIFY2(toldGoesOn == 1 || (!heldWhileStopped && toldGoesOn == 0),
             qPrintable(errors.right(4000)));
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
        FreezableDisplay display;
        QProcess process;
        startAndFreezeDuringClose(display, process,
                                  [](qint64 pid) { return ::kill(pid_t(pid), SIGTERM) == 0; });
        if (QTest::currentTestFailed())
            return;
        const qint64 pid = process.processId();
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
        // The log may already say "Shutdown complete": the frozen display can also hold the
        // window's teardown after the last stage, which the signal ends just the same.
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
// watchdog armed when the close began ends the process at the deadline (30 s as shipped; the
// test shortens it).
void TestControllerProcess::hangingCloseEndsAtTheDeadline() {
    constexpr int deadlineMs = 6000;
    // The display server is frozen as soon as the close has begun, so the close hangs in its
    // next round trip to the display. Freezing it before the close began would race with the
    // window's own repaints (the ON AIR panel redraws many times a second): the main thread may
    // already wait on the display then and never see the request. One race is outside the
    // controller's control: the close may finish before the freeze, which starts the attempt
    // again.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        FreezableDisplay display;
        QProcess process;
        QElapsedTimer sinceCloseRequest;
        startAndFreezeDuringClose(
            display, process,
            [&](qint64 pid) {
                X11Windows x(display.name());
                const QList<quint32> windows = x.windowsTitled("Tavrin Controller", pid);
                sinceCloseRequest.start();
                return windows.size() == 1 && x.requestClose(windows.first());
            },
            {{tavrin::kShutdownDeadlineVariable, QString::number(deadlineMs)}});
        if (QTest::currentTestFailed())
            return;

        QVERIFY(process.waitForFinished(120000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        if (process.exitCode() == 0) {
            qInfo("attempt %d: the close finished before the display froze", attempt);
            continue;
        }
        QVERIFY2(process.exitCode() == 124,
                 qPrintable(QString::number(process.exitCode()) + QLatin1Char(' ')
                            + QString::fromLocal8Bit(process.readAllStandardError().right(6000))));
        QVERIFY2(sinceCloseRequest.elapsed() >= deadlineMs,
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

// Camera activation only: no windows, no command-line parsing, an end after a while (a minute
// as shipped; the test shortens it).
void TestControllerProcess::activationOnly() {
    constexpr int quitDelayMs = 5000;
    QProcess process;
    QElapsedTimer sinceStart;
    sinceStart.start();
    startController(process, builtController(), {"--activate-virtual-camera", "--bogus"}, "xcb",
                    QString(),
                    {{tavrin::kActivationOnlyQuitDelayVariable, QString::number(quitDelayMs)}});
    QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
    const qint64 pid = process.processId();
    QVERIFY(waitFor(process, [&] {
        return hasMessageStarting(pid, "Virtual camera activation not available");
    }));
    X11Windows x(qEnvironmentVariable("DISPLAY"));
    QVERIFY(x.windowsTitled("Tavrin Controller", pid).isEmpty());

    expectCleanExit(process, 0);
    // A coarse timer may fire up to 5 % early.
    QVERIFY2(sinceStart.elapsed() >= quitDelayMs * 95 / 100,
             qPrintable(QString::number(sinceStart.elapsed())));
    QVERIFY(!controllerReady(pid));
    QVERIFY(!hasMessageStarting(pid, "GStreamer 1."));
    QCOMPARE(logMessages(pid).last(), QString("Shutdown complete"));
}

TAVRIN_TEST(TestControllerProcess)
#include "tst_controller_process.moc"
