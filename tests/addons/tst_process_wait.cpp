/*
 * Checks waitForAddonProcesses against live processes. Programs are copied into a scratch
 * installation and started there, and the wait must then hold, end or refuse according to where
 * the program lies, whether it still runs and whether managers are asked for. The slots share the
 * folder in root_, which initTestCase must set up first. A copied cat serves as a process that can
 * be ended at will, and short limits show that a wait holds.
 */
#include "addon_fixture.h"
#include "addons/addon_internal.h"
#include "addons/process_wait.h"
#include "common/tavrin_test.h"
#include "platform/processes/process_list.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <sys/wait.h>
#include <unistd.h>

// Real child processes started from a made-up installation's folders.
class TestProcessWait : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void waitsForAProgramOfTheInstallation();
    void zombiesCountAsGone();
    void managersOnlyInManagerMode();
    void cameraServiceIsNotWaitedFor_data();
    void cameraServiceIsNotWaitedFor();
    void refusesToWaitForItself();

private:
    QString root_;
    // Returns the full path of the copy, or an empty string when reading, writing or setting
    // permissions fails. The bytes are copied rather than linked, so the running executable really
    // lies inside the installation.
    QString copyProgram(const QString& from, const QString& relative);
};

namespace {

// Runs the wait on a thread of its own, so the test can end the processes meanwhile.
struct BackgroundWait {
    BackgroundWait(const QString& application, qint64 processId, bool managers) {
        // The arguments are captured by value because the thread outlives the constructor call.
        thread.reset(QThread::create([=, this] {
            // Bounded, so that a failing test cannot hang on it.
            ok = tavrin::addons::waitForAddonProcesses(application, processId, managers, 120000,
                                                       &error);
            // Set after ok and error are written, so a reader that has seen done as true may read
            // both.
            done = true;
        }));
        // Started in the constructor body, when done, ok and error are already initialised for the
        // thread to write to.
        thread->start();
    }
    // Joins the thread before the members go, also when a failed check leaves the test early.
    ~BackgroundWait() { thread->wait(); }
    std::unique_ptr<QThread> thread;
    std::atomic<bool> done{false};
    bool ok = false;
    QString error;
};

// Returns the state letter of a process, or 0 when its stat file cannot be opened.
char stateOf(qint64 processId) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(processId));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    // The name in parentheses may itself contain spaces or ')', so the search runs from the end.
    // In "123 (cat) S 1" the last ')' is at index 8 and the state at index 10.
    return line.at(line.lastIndexOf(')') + 2);
}

const QString kTimedOut = "Tavrin processes did not end in time.";

}  // namespace

void TestProcessWait::initTestCase() {
    root_ = tavrin::test::scratchDirectory() + "/installation";
    QVERIFY(QDir().mkpath(root_ + "/bin"));
    QVERIFY(addontest::writeFile(root_ + "/bin/tavrin", "controller"));
    // Resolved only now, because canonicalFilePath returns an empty string for a path that does
    // not exist. Tests compare root_ with the executable path of a running process, which must
    // match exactly.
    root_ = QFileInfo(root_).canonicalFilePath();
}

QString TestProcessWait::copyProgram(const QString& from, const QString& relative) {
    QFile source(from);
    const QString target = root_ + "/" + relative;
    if (!source.open(QIODevice::ReadOnly) || !addontest::writeFile(target, source.readAll())
        || !QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::ExeOwner))
        return QString();
    return target;
}

void TestProcessWait::waitsForAProgramOfTheInstallation() {
    const QString companion = copyProgram("/bin/cat", "libexec/tavrin/companion");
    QVERIFY(!companion.isEmpty());
    QProcess child;
    // Without arguments cat reads its standard input, so it runs until closeWriteChannel ends that
    // input.
    child.start(companion, {});
    QVERIFY(child.waitForStarted(30000));
    const qint64 childId = child.processId();
    QCOMPARE(tavrin::platform::processExecutable(childId), companion);

    // While it runs the wait holds, up to its limit.
    QString error;
    // Process id 0 names no single process. The folder passed is bin while the companion runs from
    // libexec, so the wait has to look beyond the folder it is given.
    QVERIFY(!tavrin::addons::waitForAddonProcesses(root_ + "/bin", 0, false, 300, &error));
    QCOMPARE(error, kTimedOut);

    {
        BackgroundWait wait(root_ + "/bin", 0, false);
        QVERIFY(!wait.done);
        child.closeWriteChannel();
        QVERIFY(child.waitForFinished(30000));
        QTRY_VERIFY_WITH_TIMEOUT(wait.done, 60000);
        QVERIFY2(wait.ok, qPrintable(wait.error));
    }
    // Waiting for the process by id ends as soon as it is gone.
    QVERIFY(tavrin::addons::waitForAddonProcesses(root_ + "/bin", childId, false, &error));
}

void TestProcessWait::zombiesCountAsGone() {
    const QString companion = copyProgram("/bin/true", "libexec/tavrin/short-lived");
    QVERIFY(!companion.isEmpty());
    // Forked directly because QProcess would reap the child by itself and leave no zombie to test.
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(QFile::encodeName(companion).constData(), "short-lived", nullptr);
        ::_exit(127);
    }
    QVERIFY(child > 0);
    // Not reaped: the ended child stays a zombie of this process.
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(child), 'Z', 30000);
    QVERIFY(!tavrin::platform::processRunning(child));
    QString error;
    QVERIFY2(tavrin::addons::waitForAddonProcesses(root_ + "/bin", child, false, 5000, &error),
             qPrintable(error));
    int status = 0;
    // Getting the child's id back shows that it was still unreaped, so the successful wait above
    // really met a zombie.
    QCOMPARE(::waitpid(child, &status, 0), child);
}

void TestProcessWait::managersOnlyInManagerMode() {
    const QString manager = copyProgram("/bin/cat", "bin/tavrin-addon-manager");
    QVERIFY(!manager.isEmpty());
    QProcess child;
    child.start(manager, {});
    QVERIFY(child.waitForStarted(30000));
    QString error;
    // The installation's processes apart from the manager: none.
    QVERIFY2(tavrin::addons::waitForAddonProcesses(root_ + "/bin", 0, false, 5000, &error),
             qPrintable(error));
    // Other manager processes: this one.
    QVERIFY(!tavrin::addons::waitForAddonProcesses(root_ + "/bin", 0, true, 300, &error));
    QCOMPARE(error, kTimedOut);
    child.closeWriteChannel();
    QVERIFY(child.waitForFinished(30000));
    QVERIFY(tavrin::addons::waitForAddonProcesses(root_ + "/bin", 0, true, 5000, &error));
    // Leaves the shared installation without a manager again for the tests that follow.
    QFile::remove(manager);
}

void TestProcessWait::cameraServiceIsNotWaitedFor_data() {
    QTest::addColumn<QString>("program");
    QTest::newRow("camera service") << "tavrin-camera-service";
    QTest::newRow("its export to a video device") << "tavrin-camera-v4l2";
}

// The camera service runs on after every controller has ended; add-on work goes on beside it.
void TestProcessWait::cameraServiceIsNotWaitedFor() {
    QFETCH(QString, program);
    const QString helper = copyProgram("/bin/cat", "libexec/tavrin/" + program);
    QVERIFY(!helper.isEmpty());
    QProcess child;
    child.start(helper, {});
    QVERIFY(child.waitForStarted(30000));
    QString error;
    QVERIFY2(tavrin::addons::waitForAddonProcesses(root_ + "/bin", 0, false, 5000, &error),
             qPrintable(error));
    // The same program in another folder of the installation is waited for.
    const QString elsewhere = copyProgram("/bin/cat", "bin/" + program);
    QVERIFY(!elsewhere.isEmpty());
    QProcess other;
    other.start(elsewhere, {});
    QVERIFY(other.waitForStarted(30000));
    // The helper in libexec still runs here too, but the wait above succeeded beside it, so this
    // timeout comes from the copy in bin.
    QVERIFY(!tavrin::addons::waitForAddonProcesses(root_ + "/bin", 0, false, 300, &error));
    QCOMPARE(error, kTimedOut);
    other.closeWriteChannel();
    QVERIFY(other.waitForFinished(30000));
    child.closeWriteChannel();
    QVERIFY(child.waitForFinished(30000));
    QFile::remove(elsewhere);
}

void TestProcessWait::refusesToWaitForItself() {
    QString error;
    // The process id given is the test's own. Such a wait could never end, so it must fail with
    // its own message instead of the timeout one.
    QVERIFY(!tavrin::addons::waitForAddonProcesses(
        root_ + "/bin", QCoreApplication::applicationPid(), false, &error));
    QCOMPARE(error, QString("Cannot wait for the manager itself."));
}

TAVRIN_TEST(TestProcessWait)
#include "tst_process_wait.moc"
