/*
 * Checks how a controller hands a restart over to the add-on manager: which jobs are pending,
 * whether a restart is under way, and whether requestRestart reports success only after the right
 * answer. Each test builds application directories of its own under the scratch directory, so job
 * files and locks do not mix. In the handover tests the script records its arguments before it
 * answers on the socket named in the fifth one, and the test then reads that record back. The
 * runtime directory variable decides where that socket lies.
 */
#include "addons/addon_internal.h"
#include "addons/addon_registry.h"
#include "addons/restart_handover.h"
#include "common/tavrin_test.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

// The add-on manager is played by a shell script that answers the controller's socket with
// socat, a real peer speaking over the same per-user local socket.
class TestRestartHandover : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void pendingJobsInRegistryOrder();
    void restartLock();
    void missingInstallation_data();
    void missingInstallation();
    void handover_data();
    void handover();
    void socketOnlyInAPrivateRuntimeDirectory_data();
    void socketOnlyInAPrivateRuntimeDirectory();
};

namespace {

// Creates missing parent folders and replaces an existing file. A failed check returns only from
// this helper: the test is marked as failed, but its caller goes on. Empty permissions keep the
// defaults.
void writeFile(const QString& path, const QByteArray& contents,
               QFileDevice::Permissions permissions = {}) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(contents), contents.size());
    file.close();
    if (permissions)
        QVERIFY(file.setPermissions(permissions));
}

// On Unix the owner and user flags both map to the owner's mode bits, so this is mode 0700.
const QFileDevice::Permissions kExecutable = QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                             | QFileDevice::ExeOwner | QFileDevice::ReadUser
                                             | QFileDevice::WriteUser | QFileDevice::ExeUser;

// An application directory with a controller file and, when `manager` is not empty, a manager
// script with that body.
QString makeInstallation(const QString& name, const QByteArray& manager) {
    const QString directory = tavrin::test::scratchDirectory() + "/" + name + "/bin";
    QDir().mkpath(directory);
    writeFile(directory + "/tavrin", "controller", kExecutable);
    if (!manager.isEmpty())
        writeFile(directory + "/tavrin-addon-manager", "#!/bin/sh\n" + manager, kExecutable);
    // The canonical path is taken once the directory exists, since it would be empty before.
    return QFileInfo(directory).canonicalFilePath();
}

}  // namespace

void TestRestartHandover::initTestCase() {
    // A failure here keeps the other tests from running, so a missing tool shows up as itself and
    // not as a manager that never became ready.
    if (QStandardPaths::findExecutable("socat").isEmpty())
        QFAIL("socat is missing; scripts/deps.sh test installs it");
}

void TestRestartHandover::pendingJobsInRegistryOrder() {
    using namespace tavrin::addons;
    const QString application = makeInstallation("pending", QByteArray());
    // No job has been written yet, which must give an empty list and not an error.
    QVERIFY(pendingJobs(application).isEmpty());
    // Written in the opposite order to the expected list, so the result cannot simply follow the
    // order of creation.
    writeFile(jobPath(application, "tavrin-decklink-addon"), "{}");
    writeFile(jobPath(application, "tavrin-atem-addon"), "{}");
    writeFile(stateDirectory(application) + "/tavrin-vst3-addon.json", "{}");  // a record
    QCOMPARE(pendingJobs(application),
             QStringList({jobPath(application, "tavrin-atem-addon"),
                          jobPath(application, "tavrin-decklink-addon")}));
}

void TestRestartHandover::restartLock() {
    using namespace tavrin::addons;
    const QString application = makeInstallation("lock", QByteArray());
    const QString lockPath = stateDirectory(application) + "/restart.lock";
    QVERIFY(!restartInProgress(application));  // no file

    // QLockFile does not create folders, so the state directory must exist before the lock is
    // taken.
    QVERIFY(QDir().mkpath(stateDirectory(application)));
    {
        QLockFile coordinator(lockPath);
        // Zero turns off judging a lock by its age, which leaves the owning process as the
        // criterion.
        coordinator.setStaleLockTime(0);
        QVERIFY(coordinator.tryLock(0));
        QVERIFY(restartInProgress(application));
    }
    // The lock's destructor removes the file, so the next step starts without one.
    QVERIFY(!QFileInfo::exists(lockPath));

    // A lock left by a process that has ended is taken over, so it is no restart.
    QProcess ended;
    // A process that really ran and was reaped supplies an id that belonged to a process and is
    // now free.
    ended.start("/bin/cat");
    QVERIFY(ended.waitForStarted(30000));
    const qint64 endedPid = ended.processId();
    ended.closeWriteChannel();
    QVERIFY(ended.waitForFinished(30000));
    // Follows QLockFile's layout of process id, program name and host name, one to a line, for
    // example "4321", "cat" and the host. The host must be this machine's, because a process id
    // can only be checked locally.
    writeFile(lockPath, QByteArray::number(endedPid) + "\ncat\n"
                            + QSysInfo::machineHostName().toUtf8() + "\n");
    QVERIFY(!restartInProgress(application));
}

void TestRestartHandover::missingInstallation_data() {
    QTest::addColumn<QString>("layout");
    QTest::newRow("no manager") << "manager";
    QTest::newRow("no controller") << "controller";
    QTest::newRow("no directory") << "directory";
}

// Each row breaks a complete installation in one way, and all of them must fail with the same
// message. The script would exit at once without answering, so a request that did start it would
// give the other error, about the manager not becoming ready.
void TestRestartHandover::missingInstallation() {
    QFETCH(QString, layout);
    QString application = makeInstallation("missing-" + layout, "exit 0\n");
    if (layout == "manager")
        QVERIFY(QFile::remove(application + "/tavrin-addon-manager"));
    else if (layout == "controller")
        QVERIFY(QFile::remove(application + "/tavrin"));
    else
        application += "/gone";
    // A preset text shows whether the call writes to error. Here it must be replaced.
    QString error = "untouched";
    QVERIFY(!tavrin::addons::requestRestart(application, {}, application, &error));
    QCOMPARE(error, QString("The add-on manager executable is missing."));
}

// Only the exact five bytes "ready" confirm. "nope!" has the same length, so a check of the length
// alone fails; "readyy" and "read" catch a comparison of only the beginning or only the bytes
// received.
void TestRestartHandover::handover_data() {
    QTest::addColumn<QByteArray>("answer");  // what the manager writes; empty: never connects
    QTest::addColumn<bool>("confirmed");
    QTest::newRow("ready") << QByteArray("ready") << true;
    QTest::newRow("other word") << QByteArray("nope!") << false;
    QTest::newRow("ready and more") << QByteArray("readyy") << false;
    QTest::newRow("prefix only") << QByteArray("read") << false;
    QTest::newRow("never connects") << QByteArray() << false;
}

void TestRestartHandover::handover() {
    QFETCH(QByteArray, answer);
    QFETCH(bool, confirmed);
    using namespace tavrin::addons;
    // Spaces become hyphens, so "ready and more" gives "ready-and-more", and every row has files
    // and folders of its own.
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    const QString seen = tavrin::test::scratchDirectory() + "/seen-" + tag;
    // The working directory and the arguments, one to a line, are recorded before any answer, so
    // they can also be checked in the row that never connects.
    QByteArray script = "pwd > '" + seen.toUtf8()
                        + ".cwd'\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                        + seen.toUtf8() + ".args'\n";
    if (!answer.isEmpty())
        script += "printf '" + answer + "' | socat -t 5 - \"UNIX-CONNECT:${5#--ready-socket=}\"\n";
    const QString application = makeInstallation("handover-" + tag, script);
    // Job files are written with vst3 first, while the id list below must name atem first.
    writeFile(jobPath(application, "tavrin-vst3-addon"), "{}");
    writeFile(jobPath(application, "tavrin-atem-addon"), "{}");
    const QString working = tavrin::test::scratchDirectory() + "/working-" + tag;
    QVERIFY(QDir().mkpath(working));

    QString error = "untouched";
    // The first and third arguments are restart marks from an earlier handover and must be
    // dropped. The last one merely begins like the error option and has to survive, so matching on
    // "--addon-restart-error" alone would be too broad.
    const QStringList arguments{"--addon-restart-complete", "playlist.tvl",
                                "--addon-restart-error=An add-on failed.", "--full-screen",
                                "--addon-restart-errorless"};
    QCOMPARE(requestRestart(application, arguments, working, &error), confirmed);
    if (confirmed) {
        // Success must leave error as it was.
        QCOMPARE(error, QString("untouched"));
    } else {
        QCOMPARE(error, QString("The add-on restart manager did not become ready. Tavrin has "
                                "been kept open."));
    }

    // The manager was started with exactly the restart form, in the given working directory.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(seen + ".args").size() > 0, 30000);
    QFile args(seen + ".args");
    QVERIFY(args.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(args.readAll()).split('\n', Qt::SkipEmptyParts);
    // Five arguments of the restart form, the separator "--" and the three that were kept.
    QCOMPARE(lines.size(), 9);
    QCOMPARE(lines.mid(0, 2), QStringList({"--restart", "--parent-pid"}));
    QCOMPARE(lines[2], QString::number(QCoreApplication::applicationPid()));
    QCOMPARE(lines[3], QString("--pending-ids=tavrin-atem-addon,tavrin-vst3-addon"));
    QVERIFY(lines[4].startsWith("--ready-socket=" + qEnvironmentVariable("XDG_RUNTIME_DIR")
                                + "/tavrin-restart-"));
    // Exactly 36 characters follow the name's prefix. With /run/user/1000 as the runtime directory
    // the whole argument has 15 + 14 + 16 + 36 = 81.
    QCOMPARE(lines[4].size(), QString("--ready-socket=").size()
                                  + qEnvironmentVariable("XDG_RUNTIME_DIR").size()
                                  + QString("/tavrin-restart-").size() + 36);
    QCOMPARE(lines.mid(5),
             QStringList({"--", "playlist.tvl", "--full-screen", "--addon-restart-errorless"}));
    QFile cwd(seen + ".cwd");
    QTRY_VERIFY_WITH_TIMEOUT(cwd.size() > 0, 30000);
    QVERIFY(cwd.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(cwd.readAll()).trimmed(), QFileInfo(working).canonicalFilePath());
    // The socket server is gone once the call returned.
    QVERIFY(!QFileInfo::exists(lines[4].mid(QString("--ready-socket=").size())));
}

// Only the first row is usable. The others each spoil one condition: mode, owner, being a real
// directory, existing, or being named at all.
void TestRestartHandover::socketOnlyInAPrivateRuntimeDirectory_data() {
    QTest::addColumn<QString>("layout");
    QTest::addColumn<bool>("used");  // the socket lies in it; else in the temp directory
    QTest::newRow("private") << "private" << true;
    QTest::newRow("group may write") << "0770" << false;
    QTest::newRow("everyone may write") << "0777" << false;
    QTest::newRow("others may enter") << "0711" << false;
    QTest::newRow("owned by another user") << "other owner" << false;
    QTest::newRow("link to a private directory") << "link" << false;
    QTest::newRow("missing") << "missing" << false;
    QTest::newRow("unset") << "unset" << false;
}

// Another user who may write in the runtime directory could replace the controller's socket
// and answer in the manager's place; such a directory is not used.
void TestRestartHandover::socketOnlyInAPrivateRuntimeDirectory() {
    QFETCH(QString, layout);
    QFETCH(bool, used);
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    const QString runtime = tavrin::test::scratchDirectory() + "/runtime-" + tag;
    // Created in every row but used only as the link's target. It is private itself, so in that
    // row the link alone is the reason for refusal.
    const QString privateFolder = runtime + "-target";
    QVERIFY(QDir().mkpath(privateFolder));
    QVERIFY(QFile::setPermissions(
        privateFolder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    if (layout == "link") {
        QVERIFY(QFile::link(privateFolder, runtime));
    } else if (layout != "missing" && layout != "unset") {
        QVERIFY(QDir().mkpath(runtime));
        // Layouts beginning with 0 are read as octal, so "0711" becomes mode 0711, which is 457 in
        // decimal. The others get 0700, so the folder of another owner differs from the private
        // one by its owner alone.
        const mode_t mode = layout.startsWith('0') ? mode_t(layout.toUInt(nullptr, 8)) : 0700;
        // An explicit chmod is needed because the umask limits the mode of a newly made directory.
        QVERIFY(::chmod(QFile::encodeName(runtime).constData(), mode) == 0);
        if (layout == "other owner") {
            // Skips just this row, and does so before the environment is changed.
            if (::getuid() != 0)
                QSKIP("only root can give a folder to another user");
            QVERIFY(::chown(QFile::encodeName(runtime).constData(), 65534, 65534) == 0);
        }
    }

    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    if (layout == "unset")
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    const QString seen = tavrin::test::scratchDirectory() + "/seen-runtime-" + tag;
    // The socket argument is stored before the answer is sent, so the file is complete once the
    // request is confirmed and needs no polling.
    const QString application = makeInstallation(
        "runtime-" + tag,
        "printf '%s\\n' \"$5\" > '" + seen.toUtf8()
            + "'\nprintf ready | socat -t 5 - \"UNIX-CONNECT:${5#--ready-socket=}\"\n");
    QString error;
    const bool confirmed = tavrin::addons::requestRestart(application, {}, application, &error);
    // Restored before the result is checked, since a failed check returns at once and would leave
    // the row's directory set for later ones.
    qputenv("XDG_RUNTIME_DIR", saved);
    QVERIFY2(confirmed, qPrintable(error));

    QFile arguments(seen);
    QVERIFY(arguments.open(QIODevice::ReadOnly));
    const QString socket =
        QString::fromUtf8(arguments.readAll()).trimmed().mid(QString("--ready-socket=").size());
    // An unsuitable runtime directory does not fail the request: it was confirmed in every row,
    // and only the socket's place changes to the temp directory.
    QCOMPARE(QFileInfo(socket).absolutePath(), used ? runtime : QDir::tempPath());
    QVERIFY(QFileInfo(socket).fileName().startsWith("tavrin-restart-"));
}

TAVRIN_TEST(TestRestartHandover)
#include "tst_restart_handover.moc"
