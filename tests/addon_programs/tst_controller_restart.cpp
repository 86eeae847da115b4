#include "addon_fixture.h"
#include "addons/addon_registry.h"
#include "addons/restart_handover.h"
#include "common/tavrin_test.h"
#include "manager_processes.h"
#include "platform/processes/process_list.h"
#include "program_fixture.h"
#include "x11_windows.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>

// A full add-on install across a real restart of the real controller: a job is queued through
// the add-on page, the controller hands its start-up over to the add-on manager and ends
// once the operator closed its notice, the manager applies the job and starts it again. The
// controller runs under X, where its notices can be closed as an operator closes them.
class TestControllerRestart : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void installAcrossRestart_data();
    void installAcrossRestart();

private:
    std::unique_ptr<addontest::SigningAuthority> maker_;
    QByteArray signedEntry_;
};

namespace {

const QString kId = "tavrin-atem-addon";
constexpr int kTimeoutMs = 180000;

// Installs a package through the add-on page, run from the installation's bin/, in a process
// that stays until `finish()`.
class QueuedInstall {
public:
    QueuedInstall(const QString& bin, const QString& package) {
        const QString program = bin + "/page_install";
        QFile::remove(program);
        if (!QFile::copy(tavrin::test::buildRoot() + "/tests/page_install", program))
            return;
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(program, {"install", package});
        while (process_.canReadLine() || process_.waitForReadyRead(kTimeoutMs)) {
            const QByteArray line = process_.readLine().trimmed();
            lines_.append(line);
            if (line == "queued" || line.startsWith("failed"))
                break;
        }
    }
    ~QueuedInstall() { finish(); }
    // The page's last word: "queued" or "failed: " and its message.
    QByteArray answer() const { return lines_.isEmpty() ? QByteArray() : lines_.last(); }
    QList<QByteArray> lines() const { return lines_; }
    void finish() {
        process_.closeWriteChannel();
        process_.waitForFinished(kTimeoutMs);
    }

private:
    QProcess process_;
    QList<QByteArray> lines_;
};

// The status line of the add-on's row on the page of the installation.
QString pageStatus(const QString& bin, const QString& id) {
    QProcess process;
    process.start(bin + "/page_install", {"status", id});
    if (!process.waitForFinished(kTimeoutMs) || process.exitCode() != 0)
        return {};
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QStringList commandLine(qint64 pid) {
    QFile file("/proc/" + QString::number(pid) + "/cmdline");
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = file.readAll();
    if (bytes.endsWith('\0'))
        bytes.chop(1);
    QStringList arguments;
    for (const QByteArray& argument : bytes.split('\0'))
        arguments.append(QString::fromLocal8Bit(argument));
    return arguments;
}

bool windowShown(X11Windows& x, const QString& title, qint64 pid) {
    return x.windowsTitled(title, pid).size() == 1;
}

}  // namespace

void TestControllerRestart::initTestCase() {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QFAIL("DISPLAY is not set; scripts/test starts Xvfb for these tests");
    maker_ = programtest::makeMaker();
    QVERIFY(maker_);
    signedEntry_ = programtest::signedTestAddon(*maker_, "atem-ready");
    QVERIFY(!signedEntry_.isEmpty());
}

void TestControllerRestart::installAcrossRestart_data() {
    QTest::addColumn<bool>("broken");
    QTest::newRow("signed package") << false;
    QTest::newRow("unsigned binary over an installed version") << true;
}

void TestControllerRestart::installAcrossRestart() {
    QFETCH(bool, broken);
    addontest::Installation made(broken ? "restart-broken" : "restart-good", *maker_);
    QVERIFY(made.ready());
    QVERIFY(programtest::installPrograms(made, programtest::Controller::Real));
    const QString bin = made.bin();

    if (broken) {
        // Version 1.0.0 first, applied by the manager as soon as its queueing process ended.
        QueuedInstall first(bin, programtest::atemPackage("1.0.0", signedEntry_));
        QCOMPARE(first.answer(), QByteArray("queued"));
        first.finish();
        QTRY_VERIFY_WITH_TIMEOUT(tavrin::addons::pendingJobs(bin).isEmpty(), kTimeoutMs);
        QCOMPARE(programtest::installedAtemVersion(bin), QString("1.0.0"));
    }
    const QByteArray entry =
        broken ? programtest::readFile(programtest::testAddon("atem-ready")) : signedEntry_;
    QueuedInstall queued(bin, programtest::atemPackage(broken ? "2.0.0" : "1.0.0", entry));
    QCOMPARE(queued.answer(), QByteArray("queued"));
    // The operator was asked with No as the default, and said Yes.
    QCOMPARE(queued.lines(),
             (QList<QByteArray>{"restart default: No", "restart requested", "queued"}));

    // The controller finds the job at start-up and hands over; its notice waits for the operator.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    QProcess controller;
    controller.setProcessEnvironment(environment);
    controller.setProcessChannelMode(QProcess::ForwardedChannels);
    controller.start(bin + "/tavrin", QStringList());
    QVERIFY(controller.waitForStarted(kTimeoutMs));
    const qint64 firstPid = controller.processId();
    X11Windows x(qEnvironmentVariable("DISPLAY"));
    QVERIFY(x.isConnected());
    QTRY_VERIFY_WITH_TIMEOUT(windowShown(x, "Add-ons", firstPid), kTimeoutMs);
    queued.finish();
    // Nothing is applied while the controller still runs: both managers (the queued job's and
    // the restart's) reach their wait for it, where they would have gone on without it.
    // (Sampled once: a waiting manager is awake for a moment between its looks at the processes.)
    QVERIFY(QTest::qWaitFor(
        [&] {
            return tavrin::addons::pendingJobs(bin).isEmpty()
                   || programtest::managersWaiting(bin, 2);
        },
        kTimeoutMs));
    QVERIFY(!tavrin::addons::pendingJobs(bin).isEmpty());
    QCOMPARE(programtest::launchedController(bin), qint64(0));
    QVERIFY(x.requestClose(x.windowsTitled("Add-ons", firstPid).first()));
    QVERIFY(controller.waitForFinished(kTimeoutMs));
    QCOMPARE(controller.exitStatus(), QProcess::NormalExit);
    QCOMPARE(controller.exitCode(), 0);

    // The manager applies the job and starts the controller again.
    QTRY_VERIFY_WITH_TIMEOUT(programtest::launchedController(bin) > 0, kTimeoutMs);
    const qint64 relaunched = programtest::launchedController(bin);
    QStringList expected{bin + "/tavrin", "--addon-restart-complete"};
    if (broken)
        expected << "--addon-restart-error=The add-on code signature is missing or invalid.";
    QCOMPARE(commandLine(relaunched), expected);

    // The restarted controller tells the operator of a failure, then comes up; it is closed.
    if (broken) {
        QTRY_VERIFY_WITH_TIMEOUT(windowShown(x, "Add-ons", relaunched), kTimeoutMs);
        QVERIFY(x.requestClose(x.windowsTitled("Add-ons", relaunched).first()));
    }
    QTRY_VERIFY_WITH_TIMEOUT(windowShown(x, "Tavrin Controller", relaunched), kTimeoutMs);
    QVERIFY(x.requestClose(x.windowsTitled("Tavrin Controller", relaunched).first()));
    QTRY_VERIFY_WITH_TIMEOUT(!tavrin::platform::processRunning(relaunched), kTimeoutMs);

    // Installed: the new version. Broken: the earlier one, untouched.
    QCOMPARE(programtest::installedAtemVersion(bin), QString("1.0.0"));
    QVERIFY(pageStatus(bin, kId).startsWith("Installed version 1.0.0"));
    QCOMPARE(programtest::readFile(tavrin::addons::addonFilePath(bin, kId)), signedEntry_);
    QVERIFY(tavrin::addons::pendingJobs(bin).isEmpty());
    QVERIFY(!QFile::exists(tavrin::addons::stateDirectory(bin) + "/" + kId + ".tavrinaddon"));
    QCOMPARE(QFile::exists(tavrin::addons::stateDirectory(bin) + "/" + kId + ".error.txt"), broken);
}

TAVRIN_TEST(TestControllerRestart)
#include "tst_controller_restart.moc"
