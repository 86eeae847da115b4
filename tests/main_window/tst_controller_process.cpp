#include "addons/addon_internal.h"
#include "addons/addon_registry.h"
#include "common/tavrin_test.h"
#include "log_records.h"
#include "shared/product_identity.h"
#include "x11_windows.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QStandardPaths>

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
    void secondSignalEndsAtOnce();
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

constexpr int kStartTimeoutMs = 120000;

QString builtController() {
    return tavrin::test::buildRoot() + "/bin/tavrin";
}

// The log records of one controller process, oldest first.
QList<QJsonObject> logRecords(qint64 pid) {
    return readLogRecords(qEnvironmentVariable("XDG_DATA_HOME") + "/"
                              + QString::fromLatin1(tavrin::kDevelopmentProfile) + "/logs",
                          pid);
}

QStringList logMessages(qint64 pid) {
    return logRecordMessages(logRecords(pid));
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
QStringList snapshotKinds(qint64 pid, const QString& phase) {
    QStringList kinds;
    for (const QJsonObject& record : logRecords(pid)) {
        if (record.value("source").toString() != "STARTUP")
            continue;
        const QJsonObject snapshot =
            QJsonDocument::fromJson(record.value("message").toString().toUtf8()).object();
        if (snapshot.value("phase").toString() == phase)
            kinds.append(snapshot.value("kind").toString());
    }
    return kinds;
}

bool controllerReady(qint64 pid) {
    return snapshotKinds(pid, "controller-ready").contains("settings-read-complete");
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

// A second signal while the first one's close runs ends the process at once by that signal.
void TestControllerProcess::secondSignalEndsAtOnce() {
    QProcess process;
    startController(process, builtController(), {}, "xcb");
    QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
    const qint64 pid = process.processId();
    QVERIFY(waitFor(process, [&] { return controllerReady(pid); }));

    // Stopped, the process holds both signals; they arrive one after the other when it goes on,
    // long before a close could end.
    QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
    QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
    QCOMPARE(::kill(pid_t(pid), SIGHUP), 0);
    QCOMPARE(::kill(pid_t(pid), SIGCONT), 0);
    QVERIFY(process.waitForFinished(kStartTimeoutMs));
    QCOMPARE(process.exitStatus(), QProcess::CrashExit);
    QVERIFY(process.readAllStandardError().contains("ending now"));
    QVERIFY(!hasMessage(pid, "Shutdown complete"));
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

TAVRIN_TEST(TestControllerProcess)
#include "tst_controller_process.moc"
