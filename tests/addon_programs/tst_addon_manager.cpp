#include "addon_fixture.h"
#include "addons/addon_internal.h"
#include "addons/addon_registry.h"
#include "addons/restart_handover.h"
#include "common/tavrin_test.h"
#include "manager_processes.h"
#include "platform/runtime/runtime_directory.h"
#include "program_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QUuid>

// The add-on manager run as a real process in made-up installations; the test plays the
// controller's side of the hand-over, or a stand-in controller program does.
class TestAddonManager : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void malformedCommandLine_data();
    void malformedCommandLine();
    void applyForms();
    void jobFileOfTheStateDirectoryOnly_data();
    void jobFileOfTheStateDirectoryOnly();
    void restart_data();
    void restart();
    void coordinatorAlreadyActive();
    void waitsForTheParent();
    void installQueuedByTheController();
    void brokenPackageQueuedByTheController();
    void installWithALinkedHome_data();
    void installWithALinkedHome();

private:
    std::unique_ptr<addontest::Installation> installation(const QString& name,
                                                          bool controller = true);

    // One authority serves the whole test run: installations are built with it and it signs the
    // entry below, so it has to exist before installation() is called.
    std::unique_ptr<addontest::SigningAuthority> maker_;
    // The signed library as bytes. Packages are built from it, and the installed file is later
    // compared with it byte for byte.
    QByteArray signedEntry_;
};

namespace {

// The add-on that the job, record and entry paths are built for; the tests that need a second or
// an unknown add-on spell that id out.
const QString kId = "tavrin-atem-addon";

// The controller's end of the hand-over: a per-user socket of the hand-over's naming.
class ReadySocket {
public:
    // `path`: where to listen; empty: a name of the hand-over's naming.
    explicit ReadySocket(const QString& path = QString()) {
        // Has to come before listen(), which creates the socket with the access rights set at that
        // moment.
        server_.setSocketOptions(QLocalServer::UserAccessOption);
        // The random id keeps sockets of parallel or earlier runs apart.
        server_.listen(!path.isEmpty() ? path
                                       : tavrin::platform::restartSocketPrefix()
                                             + QUuid::createUuid().toString(QUuid::WithoutBraces));
    }
    // The full server name is the socket's path, which is the form the manager compares with its
    // runtime directory.
    QString argument() const { return "--ready-socket=" + server_.fullServerName(); }
    // True when a connection waits; asked once the manager has ended, so it never comes later.
    bool connected() { return server_.waitForNewConnection(0) || server_.hasPendingConnections(); }
    // What the manager sent, or "<none>" when it never connected.
    QByteArray answer() {
        // Up to a minute is allowed for the connection, so a test that expects no connection
        // should use connected() instead, which does not wait.
        if (!server_.waitForNewConnection(60000))
            return "<none>";
        QLocalSocket* connection = server_.nextPendingConnection();
        QByteArray bytes;
        // The bytesAvailable() check picks up data that arrived together with the disconnect, when
        // waitForReadyRead() already reports failure. Without it a short answer such as "ready"
        // could be lost.
        while (connection->waitForReadyRead(30000) || connection->bytesAvailable() > 0) {
            bytes += connection->readAll();
            // Once the manager has closed its end nothing more can come, so the loop ends without
            // another wait.
            if (connection->state() != QLocalSocket::ConnectedState)
                break;
        }
        return bytes;
    }

private:
    QLocalServer server_;
};

// Sets an environment variable until the end of the scope.
class ScopedEnvironment {
public:
    // The old value is read before the new one is set. wasSet_ is kept apart because qgetenv gives
    // an empty array both for an empty and for an unset variable. The name is held as a pointer,
    // so it must outlive the object, as a string literal does.
    ScopedEnvironment(const char* name, const QString& value)
        : name_(name), saved_(qgetenv(name)), wasSet_(qEnvironmentVariableIsSet(name)) {
        qputenv(name, QFile::encodeName(value));
    }
    // Restores the difference between empty and unset: a variable that was absent before is
    // removed again.
    ~ScopedEnvironment() {
        if (wasSet_)
            qputenv(name_, saved_);
        else
            qunsetenv(name_);
    }

private:
    const char* name_;
    QByteArray saved_;
    bool wasSet_;
};

// Runs the manager to its end and returns its exit code, or -1 when it does not start, crashes or
// takes longer than two minutes. The answer is read while the manager still runs, and only if both
// socket and answer are given; otherwise answer stays as it was. The manager's error output goes
// to the test's own.
int runManager(const addontest::Installation& installation, const QStringList& arguments,
               ReadySocket* socket = nullptr, QByteArray* answer = nullptr) {
    QProcess manager;
    manager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    manager.start(installation.bin() + "/tavrin-addon-manager", arguments);
    if (!manager.waitForStarted(30000))
        return -1;
    if (socket && answer)
        *answer = socket->answer();
    if (!manager.waitForFinished(120000) || manager.exitStatus() != QProcess::NormalExit)
        return -1;
    return manager.exitCode();
}

QString stateFile(const addontest::Installation& installation, const QString& name) {
    return tavrin::addons::stateDirectory(installation.bin()) + "/" + name;
}

// The messages of "restart.log", after checking the time and process id of each line.
QStringList restartLog(const addontest::Installation& installation) {
    // A malformed line replaces the whole result, so the caller's comparison fails and shows that
    // line. "2024-01-01T10:00:00.123Z 41 Waiting for parent 0" gives "Waiting for parent 0".
    QStringList messages;
    for (const QString& line : programtest::lines(stateFile(installation, "restart.log"))) {
        const QString time = line.section(' ', 0, 0);
        // Parsing with Qt::ISODateWithMs also accepts a time without a fraction, so the dot is
        // looked for separately.
        if (!QDateTime::fromString(time, Qt::ISODateWithMs).isValid() || !time.contains('.')
            || line.section(' ', 1, 1).toLongLong() <= 0)
            return {"<malformed line> " + line};
        messages.append(line.section(' ', 2));
    }
    return messages;
}

}  // namespace

// A failure here makes Qt Test skip the remaining test functions, so they can use maker_ and
// signedEntry_ without checking them.
void TestAddonManager::initTestCase() {
    maker_ = programtest::makeMaker();
    QVERIFY(maker_);
    signedEntry_ = programtest::signedTestAddon(*maker_, "atem-ready");
    QVERIFY(!signedEntry_.isEmpty());
}

// Builds a ready installation, or returns null when the fixture or the copying of programs fails.
// Data tags serve as names, with blanks and commas replaced: "restart, ids option misspelt"
// becomes "restart--ids-option-misspelt". The state directory is created up front, so tests can
// place jobs, records and locks in it before the manager has run.
std::unique_ptr<addontest::Installation> TestAddonManager::installation(const QString& name,
                                                                        bool controller) {
    auto made = std::make_unique<addontest::Installation>(
        QString(name).replace(' ', '-').replace(',', '-'), *maker_);
    if (!made->ready()
        || !programtest::installPrograms(
            *made, controller ? programtest::Controller::StandIn : programtest::Controller::None))
        return nullptr;
    QDir().mkpath(tavrin::addons::stateDirectory(made->bin()));
    return made;
}

void TestAddonManager::malformedCommandLine_data() {
    QTest::addColumn<QStringList>("arguments");
    // Follows the hand-over's naming although nobody listens there, so the rows that use it are
    // refused for the form of the command line and not for the socket's name.
    const QString ready = "--ready-socket=" + tavrin::platform::restartSocketPrefix() + "x";
    QTest::newRow("none") << QStringList();
    QTest::newRow("restart without separator")
        << QStringList{"--restart", "--parent-pid", "12", "--pending-ids=", ready};
    // Six elements, as many as a complete call with a ready argument, but "x" stands where the
    // "--" separator belongs.
    QTest::newRow("restart, ready argument as the last element")
        << QStringList{"--restart", "--parent-pid", "12", "--pending-ids=", ready, "x"};
    QTest::newRow("restart too short") << QStringList{"--restart", "--parent-pid", "12", "--"};
    // The separator is in its right place here, so the misspelt option is the one thing wrong.
    QTest::newRow("restart, ids option misspelt")
        << QStringList{"--restart", "--parent-pid", "12", "--pending-id=", "--"};
    QTest::newRow("negative parent")
        << QStringList{"--restart", "--parent-pid", "-1", "--pending-ids=", "--"};
    QTest::newRow("parent with a letter") << QStringList{"--resume-all", "--parent-pid", "12a"};
    // Twenty nines exceed even an unsigned 64-bit number, whose largest value has twenty digits
    // and starts with 18. The row covers overflow, which must not wrap round into some valid
    // process id.
    QTest::newRow("parent too large")
        << QStringList{"--resume-all", "--parent-pid", "99999999999999999999"};
    QTest::newRow("empty parent") << QStringList{"--apply", "job", "--parent-pid", ""};
    // The list holds five elements; the sixth is reached by counting the program's name as well.
    QTest::newRow("apply with a sixth element")
        << QStringList{"--apply", "job", "--parent-pid", "1", "more"};
    QTest::newRow("option case") << QStringList{"--Resume-all", "--parent-pid", "1"};
    QTest::newRow("options swapped") << QStringList{"--parent-pid", "1", "--resume-all"};
}

// Besides exit code 2 it checks that a refused command line has no effect: no file, not even a
// log, appears in the state directory, and no controller is started.
void TestAddonManager::malformedCommandLine() {
    QFETCH(QStringList, arguments);
    const auto made = installation(QTest::currentDataTag());
    QVERIFY(made);
    QCOMPARE(runManager(*made, arguments), 2);
    QCOMPARE(QDir(tavrin::addons::stateDirectory(made->bin())).entryList(QDir::Files),
             QStringList());
    QVERIFY(programtest::controllerRuns(*made).isEmpty());
}

void TestAddonManager::applyForms() {
    const auto made = installation("apply");
    QVERIFY(made);
    // A job file that does not exist: nothing to do, nothing logged.
    const QString absent = tavrin::addons::jobPath(made->bin(), kId);
    // Parent 0 is used where there is no process to wait for.
    QCOMPARE(runManager(*made, {"--apply", absent, "--parent-pid", "0"}), 0);
    QVERIFY(!QFile::exists(stateFile(*made, "manager-error.log")));

    // Two unreadable jobs: both are tried and logged, the code is the second one's.
    const QString decklink = tavrin::addons::jobPath(made->bin(), "tavrin-decklink-addon");
    QVERIFY(addontest::writeFile(decklink, "{"));
    QVERIFY(addontest::writeFile(absent, "not json"));
    QCOMPARE(runManager(*made, {"--resume-all", "--parent-pid", "0"}), 1);
    // The atem job comes first in the log although the decklink job was written first, so the
    // expected order is that of the names. Both lines must be there, which shows that a failed job
    // does not stop the next one.
    QCOMPARE(programtest::lines(stateFile(*made, "manager-error.log")),
             QStringList(
                 {absent + ": Invalid operation file.", decklink + ": Invalid operation file."}));
}

// Each place becomes two paths in the test: the one given to the manager and the one where the
// text really lies. They differ in the rows with links or "..", where the spelling of a path and
// its target disagree.
void TestAddonManager::jobFileOfTheStateDirectoryOnly_data() {
    QTest::addColumn<QString>("place");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("in the state directory") << "state" << true;
    QTest::newRow("state directory reached through another link") << "linked state" << false;
    QTest::newRow("back into the state directory by ..") << "back in" << true;
    QTest::newRow("in another folder") << "elsewhere" << false;
    QTest::newRow("leaving the state directory by ..") << "parent" << false;
    QTest::newRow("link in the state directory to a job elsewhere") << "link out" << false;
    QTest::newRow("another file of the state directory") << "record" << false;
}

// The apply form takes only a job file of this installation's state directory; one anywhere
// else would have the manager act on files the controller never wrote.
void TestAddonManager::jobFileOfTheStateDirectoryOnly() {
    QFETCH(QString, place);
    QFETCH(bool, accepted);
    const auto made = installation(QTest::currentDataTag());
    QVERIFY(made);
    const QString state = tavrin::addons::stateDirectory(made->bin());
    const QString name = kId + ".job.json";
    const QString elsewhere = made->root() + "/elsewhere";
    QString job;   // as given to the manager
    QString file;  // where the unreadable job text lies
    if (place == "state") {
        // The plain case: the path given and the file are the same.
        job = file = state + "/" + name;
    } else if (place == "linked state") {
        // The link leads to the right directory, so the file would be found; the row expects a
        // refusal because the path runs through a link that is not the installation's own path.
        QVERIFY(QFile::link(state, made->root() + "/state-link"));
        file = state + "/" + name;
        job = made->root() + "/state-link/" + name;
    } else if (place == "back in") {
        file = state + "/" + name;
        // For a state directory /r/s this gives /r/s/../s/ and the job's name, which leads back to
        // the same file and is to be accepted.
        job = state + "/../" + QFileInfo(state).fileName() + "/" + name;
    } else if (place == "elsewhere") {
        job = file = elsewhere + "/" + name;
    } else if (place == "parent") {
        file = QFileInfo(state).absolutePath() + "/" + name;
        // The path starts with the state directory but names a file next to it, so comparing the
        // beginning of the text would not be enough.
        job = state + "/../" + name;
    } else if (place == "link out") {
        file = elsewhere + "/" + name;
        job = state + "/" + name;
        QVERIFY(QDir().mkpath(elsewhere));
        // The link may be made before its target exists; the text is written to the target below.
        // The job's name and folder are right here, and just the link's target is not.
        QVERIFY(QFile::link(file, job));
    } else {
        // Right folder and right id, but the name ends in ".json" without the ".job" part.
        job = file = state + "/" + kId + ".json";
    }
    QVERIFY(addontest::writeFile(file, "not json"));

    // An accepted job still fails, because its text is not JSON. Exit code 1 therefore shows that
    // the file was read, while 2 means it was refused like a malformed command line.
    QCOMPARE(runManager(*made, {"--apply", job, "--parent-pid", "0"}), accepted ? 1 : 2);
    const QStringList errors = programtest::lines(stateFile(*made, "manager-error.log"));
    if (accepted) {
        // Both messages carry the path as it was given, not the resolved one, so the rows with
        // links and ".." compare with job and not with file.
        QCOMPARE(errors, QStringList{job + ": Invalid operation file."});
    } else {
        QCOMPARE(
            errors,
            QStringList{job + ": Refused: not a job file of the add-on state directory " + state});
        // A refused path must not decide where the log goes, so no log may appear beside the file.
        // Files that lie in the state directory are exempt, since the refusal itself is logged
        // there.
        QVERIFY(!QFile::exists(QFileInfo(file).absolutePath() + "/manager-error.log")
                || QFileInfo(file).absolutePath() == state);
    }
    // Neither outcome may delete or rewrite the job file.
    QCOMPARE(programtest::readFile(file), QByteArray("not json"));
}

void TestAddonManager::restart_data() {
    // "socket", "temp socket" (the runtime directory is shared, both sides fall back to the temp
    // directory), "foreign socket", "escaping socket", "shared runtime", "event", "none"
    QTest::addColumn<QString>("ready");
    QTest::addColumn<QString>("ids");
    QTest::addColumn<QString>("jobs");  // "", "failing": a job that fails without a text
    QTest::addColumn<bool>("controller");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("relaunch");  // empty: not started
    QTest::addColumn<QStringList>("log");

    // Holds a second "--" and an option after it, to show that the first separator ends the
    // manager's own arguments and the rest is passed on unchanged.
    const QStringList forwarded{"playlist.tvl", "--full-screen", "--", "-x"};
    const QString waiting = "Waiting for parent 0";
    QTest::newRow("nothing pending")
        << "socket"
        << ""
        << "" << true << 0 << forwarded + QStringList{"--addon-restart-complete"}
        << QStringList{waiting, "Operations finished=1: ", "Launched Controller #"};
    // The list splits into three parts, of which the middle one is empty. The expected result is
    // one error text, and the controller is still started so that it can report the problem.
    QTest::newRow("empty id part, unknown id")
        << "socket"
        << "tavrin-atem-addon,,tavrin-midi-addon"
        << "" << true << 1
        << forwarded
               + QStringList{"--addon-restart-complete",
                             "--addon-restart-error=Invalid pending add-on ID."}
        << QStringList{waiting, "Operations finished=0: Invalid pending add-on ID.",
                       "Launched Controller #"};
    // The log keeps the empty text of the failed job, while the controller gets a general message,
    // so that the failure is not passed on as an empty error.
    QTest::newRow("failed job without a text")
        << "socket"
        << "tavrin-atem-addon"
        << "failing" << true << 1
        << forwarded
               + QStringList{"--addon-restart-complete",
                             "--addon-restart-error=An add-on operation needs recovery."}
        << QStringList{waiting, "Operations finished=0: ", "Launched Controller #"};
    QTest::newRow("runtime directory that others may write, socket in the temp directory")
        << "temp socket"
        << ""
        << "" << true << 0 << forwarded + QStringList{"--addon-restart-complete"}
        << QStringList{waiting, "Operations finished=1: ", "Launched Controller #"};
    // The operations succeed, but without a "tavrin" program the launch fails. Exit code 3 keeps
    // this apart from 1, used for failed operations and refused hand-overs.
    QTest::newRow("controller cannot be started")
        << "socket"
        << ""
        << "" << false << 3 << QStringList()
        << QStringList{waiting, "Operations finished=1: ", "Could not launch Controller"};
    // The full message names the socket and the directory, which differ from run to run. The test
    // checks that text first and then shortens it to this form.
    const QString refused = "Refused ready socket";
    QTest::newRow("socket of another naming")
        << "foreign socket"
        << ""
        << "" << true << 1 << QStringList() << QStringList{waiting, refused};
    QTest::newRow("socket path leaving the runtime directory by ..")
        << "escaping socket"
        << ""
        << "" << true << 1 << QStringList() << QStringList{waiting, refused};
    QTest::newRow("socket in a runtime directory that others may write")
        << "shared runtime"
        << ""
        << "" << true << 1 << QStringList() << QStringList{waiting, refused};
    // In this row and the next the log ends after the waiting line: without a usable ready socket
    // no operation is run and no controller started.
    QTest::newRow("ready event") << "event"
                                 << ""
                                 << "" << true << 1 << QStringList() << QStringList{waiting};
    QTest::newRow("no ready argument") << "none"
                                       << ""
                                       << "" << true << 1 << QStringList() << QStringList{waiting};
}

void TestAddonManager::restart() {
    QFETCH(QString, ready);
    QFETCH(QString, ids);
    QFETCH(QString, jobs);
    QFETCH(bool, controller);
    QFETCH(int, exitCode);
    QFETCH(QStringList, relaunch);
    QFETCH(QStringList, log);
    const auto made = installation(QTest::currentDataTag(), controller);
    QVERIFY(made);
    if (jobs == "failing") {
        // A manual removal while an installed record exists fails without a text of its own.
        QVERIFY(addontest::writeFile(tavrin::addons::recordPath(made->bin(), kId), "{}"));
        // The digest has the full 64 digits of a SHA-256, so the job is well formed and the record
        // written above is what makes it fail.
        const QJsonObject job{
            {"root", made->bin()},
            {"id", kId},
            {"operation", "manual-uninstall"},
            {"manualFiles", QJsonArray{QJsonObject{{"path", tavrin::addons::entryPath(kId)},
                                                   {"sha256", QString(64, 'a')}}}}};
        QVERIFY(addontest::writeFile(tavrin::addons::jobPath(made->bin(), kId),
                                     QJsonDocument(job).toJson()));
    }

    // A socket that answers, but that the manager must not reach: through ".." out of the
    // hand-over's naming, or in a runtime directory that another user could write.
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Read before XDG_RUNTIME_DIR is changed below, so it names the test's own runtime directory,
    // which the expected refusal message needs.
    const QString runtime = tavrin::platform::runtimeDirectory();
    const QString shared = made->root() + "/shared-runtime";
    QString listening;
    if (ready == "escaping socket") {
        // The system resolves ".." through a real directory, so this one must exist for the path
        // to reach the socket. Otherwise a failed connection would look like a refusal.
        QVERIFY(QDir().mkpath(runtime + "/tavrin-restart-x"));
        listening = runtime + "/other-" + uuid;
    } else if (ready == "shared runtime") {
        listening = shared + "/tavrin-restart-" + uuid;
    } else if (ready == "temp socket") {
        // With a shared runtime directory the manager is expected to fall back to the temp
        // directory, so the socket has to listen there under the usual name.
        listening = QDir::tempPath() + "/tavrin-restart-" + uuid;
    }
    // The two rows in which the manager should connect. In the others the socket listens all the
    // same, so that an unwanted connection would be noticed.
    const bool answered = ready == "socket" || ready == "temp socket";
    const bool sharedRuntime = ready == "shared runtime" || ready == "temp socket";
    if (sharedRuntime) {
        QVERIFY(QDir().mkpath(shared));
        // Group write permission is what makes the directory unfit for the hand-over; owner rights
        // alone would leave it acceptable.
        QVERIFY(QFile::setPermissions(shared, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                  | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                                  | QFileDevice::WriteGroup
                                                  | QFileDevice::ExeGroup));
    }
    // An empty path makes the socket choose its own name from the hand-over's prefix and a random
    // id.
    ReadySocket socket(listening);
    QStringList arguments{"--restart", "--parent-pid", "0", "--pending-ids=" + ids};
    if (answered || ready == "shared runtime")
        arguments << socket.argument();
    else if (ready == "foreign socket")
        arguments << "--ready-socket=" + QDir::tempPath() + "/tavrin-other-" + "x";
    else if (ready == "escaping socket")
        arguments << "--ready-socket=" + runtime + "/tavrin-restart-x/../other-" + uuid;
    else if (ready == "event")
        arguments << "--ready-event=tavrin-restart";
    arguments << "--" << QStringList{"playlist.tvl", "--full-screen", "--", "-x"};

    QByteArray answer;
    {
        // The manager inherits the environment when it is started, so the scope has to enclose the
        // whole run. Rows without a shared directory set the current value again.
        const ScopedEnvironment environment(
            "XDG_RUNTIME_DIR", sharedRuntime ? shared : qEnvironmentVariable("XDG_RUNTIME_DIR"));
        // The socket is passed on only where an answer is due; in the other rows waiting for one
        // would cost the full minute.
        QCOMPARE(runManager(*made, arguments, answered ? &socket : nullptr, &answer), exitCode);
    }
    if (answered)
        QCOMPARE(answer, QByteArray("ready"));
    else
        QVERIFY(!socket.connected());

    QStringList messages = restartLog(*made);
    if (!messages.isEmpty() && messages.last().startsWith("Launched Controller ")) {
        // The process id differs on each run, so it is checked to be positive and then replaced by
        // "#" to match the table.
        QVERIFY(messages.last().section(' ', 2).toLongLong() > 0);
        messages.last() = "Launched Controller #";
    }
    if (!messages.isEmpty() && messages.last().startsWith("Refused ready socket ")) {
        // Element 4 is the ready argument, after "--restart", "--parent-pid", "0" and the ids. The
        // directory named is the one the manager settled on: the temp directory when the runtime
        // directory is shared, else the runtime directory.
        QCOMPARE(messages.last(), "Refused ready socket "
                                      + arguments[4].mid(QString("--ready-socket=").size())
                                      + ": not a hand-over socket in "
                                      + (ready == "shared runtime" ? QDir::tempPath() : runtime));
        messages.last() = "Refused ready socket";
    }
    QCOMPARE(messages, log);
    if (relaunch.isEmpty()) {
        QVERIFY(programtest::controllerRuns(*made).isEmpty());
    } else {
        // The controller is launched as a process of its own and may write its record after the
        // manager has ended, hence the polling.
        QTRY_COMPARE_WITH_TIMEOUT(programtest::controllerRuns(*made).size(), 1, 60000);
        QCOMPARE(programtest::controllerRuns(*made).first(), relaunch);
    }
}

// The test process holds the restart lock as if another manager were at work. The second manager
// still answers "ready" and ends with 0, but it leaves the launch to the holder, so no controller
// run may appear. The lock is held until the function returns.
void TestAddonManager::coordinatorAlreadyActive() {
    const auto made = installation("coordinator");
    QVERIFY(made);
    QLockFile coordinator(stateFile(*made, "restart.lock"));
    coordinator.setStaleLockTime(0);
    QVERIFY(coordinator.tryLock(0));

    ReadySocket socket;
    QByteArray answer;
    QCOMPARE(
        runManager(*made,
                   {"--restart", "--parent-pid", "0", "--pending-ids=", socket.argument(), "--"},
                   &socket, &answer),
        0);
    QCOMPARE(answer, QByteArray("ready"));
    // Lock error 1 is QLockFile::LockFailedError: another process holds the lock. A missing
    // permission would give 2.
    QCOMPARE(restartLog(*made),
             QStringList({"Waiting for parent 0", "Coordinator already active; lock error 1"}));
    QVERIFY(programtest::controllerRuns(*made).isEmpty());
}

void TestAddonManager::waitsForTheParent() {
    const auto made = installation("parent");
    QVERIFY(made);
    QProcess parent;
    // cat with an open input runs until that input is closed, so the test decides when the parent
    // ends.
    parent.start("/bin/cat");
    QVERIFY(parent.waitForStarted(30000));
    const QString parentId = QString::number(parent.processId());

    ReadySocket socket;
    QProcess manager;
    // Started directly, because runManager() would block until the manager has ended, and that
    // cannot happen while the parent runs.
    manager.start(
        made->bin() + "/tavrin-addon-manager",
        {"--restart", "--parent-pid", parentId, "--pending-ids=", socket.argument(), "--", "a"});
    QVERIFY(manager.waitForStarted(30000));
    // The answer has to come before the wait for the parent. A controller that waits for "ready"
    // before it quits would otherwise wait for the manager, and the manager for it.
    QCOMPARE(socket.answer(), QByteArray("ready"));
    // It reaches its wait and holds there while the parent runs.
    QVERIFY(QTest::qWaitFor([&] { return programtest::managersWaiting(made->bin(), 1); }, 60000));
    QCOMPARE(manager.state(), QProcess::Running);
    QVERIFY(programtest::controllerRuns(*made).isEmpty());
    // End of input lets cat finish.
    parent.closeWriteChannel();
    // Waiting also collects the ended child. Until then it would remain as a zombie whose process
    // id still exists, and the manager could go on waiting for it.
    QVERIFY(parent.waitForFinished(30000));
    QVERIFY(manager.waitForFinished(120000));
    QCOMPARE(manager.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(programtest::controllerRuns(*made).size(), 1, 60000);
    QCOMPARE(programtest::controllerRuns(*made).first(),
             QStringList({"a", "--addon-restart-complete"}));
    QCOMPARE(restartLog(*made).first(), "Waiting for parent " + parentId);
}

void TestAddonManager::installQueuedByTheController() {
    const auto made = installation("full-install");
    QVERIFY(made);
    QVERIFY(addontest::writeFile(made->root() + "/queue-package.txt",
                                 programtest::atemPackage("1.0.0", signedEntry_).toUtf8()));
    // The controller queues the install and hands its restart over; the manager applies the
    // job once the controller has ended and starts it again.
    QProcess controller;
    controller.start(made->bin() + "/tavrin", {"show.tvl"});
    QVERIFY(controller.waitForFinished(120000));
    QCOMPARE(controller.exitCode(), 0);
    // Two runs are expected, the test's own start and the relaunch. The install lies between them,
    // so the time limit is longer than for a plain restart.
    QTRY_COMPARE_WITH_TIMEOUT(programtest::controllerRuns(*made).size(), 2, 120000);
    QCOMPARE(programtest::controllerRuns(*made),
             QList<QStringList>({{"show.tvl"}, {"show.tvl", "--addon-restart-complete"}}));
    QCOMPARE(programtest::lines(made->root() + "/controller-handover.txt"),
             QStringList({"handed over"}));

    QCOMPARE(programtest::installedAtemVersion(made->bin()), QString("1.0.0"));
    // The file must be exactly the signed bytes, since any change to them would break the
    // signature.
    QCOMPARE(programtest::readFile(tavrin::addons::addonFilePath(made->bin(), kId)), signedEntry_);
    QVERIFY(tavrin::addons::pendingJobs(made->bin()).isEmpty());
    QVERIFY(!QFile::exists(stateFile(*made, kId + ".error.txt")));
    // The installed add-on is usable: the probe of this installation finds it ready.
    QByteArray output;
    // The probe is the copy in this installation's bin, run on the installed file and not on the
    // build's library, so signature and placement are tested together.
    QCOMPARE(addontest::run(made->bin() + "/tavrin-addon-runtime-probe",
                            {"--kind", "atem", "--addon-file",
                             tavrin::addons::addonFilePath(made->bin(), kId)},
                            &output),
             0);
    QCOMPARE(output, QByteArray(R"({"detail":"","status":"ready"})"));
}

// Shows that a failed update leaves the installed version alone. Both rounds take the same path
// and use the same library, first signed and then as built, so the missing signature is what makes
// the second one fail.
void TestAddonManager::brokenPackageQueuedByTheController() {
    const auto made = installation("broken-install");
    QVERIFY(made);
    QProcess controller;
    // Version 1.0.0 installed across one restart, then a 2.0.0 whose binary is not signed.
    for (const QByteArray& entry :
         {signedEntry_, programtest::readFile(programtest::testAddon("atem-ready"))}) {
        // The runs counted so far choose the version and the target: 0 gives 1.0.0 and waits for 2
        // runs, then 2 gives 2.0.0 and waits for 4. Waiting for the relaunch keeps the second
        // round from starting while the first is still being applied.
        const int runs = int(programtest::controllerRuns(*made).size());
        QVERIFY(addontest::writeFile(
            made->root() + "/queue-package.txt",
            programtest::atemPackage(runs == 0 ? "1.0.0" : "2.0.0", entry).toUtf8()));
        controller.start(made->bin() + "/tavrin", {"show.tvl"});
        QVERIFY(controller.waitForFinished(120000));
        QCOMPARE(controller.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(programtest::controllerRuns(*made).size(), runs + 2, 120000);
    }
    const QList<QStringList> runs = programtest::controllerRuns(*made);
    QCOMPARE(runs.last(),
             QStringList({"show.tvl", "--addon-restart-complete",
                          "--addon-restart-error=The add-on code signature is missing or "
                          "invalid."}));

    // The previous state is intact.
    QCOMPARE(programtest::installedAtemVersion(made->bin()), QString("1.0.0"));
    QCOMPARE(programtest::readFile(tavrin::addons::addonFilePath(made->bin(), kId)), signedEntry_);
    QVERIFY(tavrin::addons::pendingJobs(made->bin()).isEmpty());
    // The queued package copy must be gone as well, so the failed update leaves nothing to be
    // picked up again.
    QVERIFY(!QFile::exists(stateFile(*made, kId + ".tavrinaddon")));
}

void TestAddonManager::installWithALinkedHome_data() {
    QTest::addColumn<QString>("link");  // which folder on the way to the add-ons is a link
    QTest::addColumn<QString>("queued");
    QTest::newRow("home") << "home"
                          << "queued";
    QTest::newRow("~/.local") << ".local"
                              << "queued";
    QTest::newRow("data folder") << "share"
                                 << "queued";
    QTest::newRow("add-on folder") << "addons"
                                   << "failed: The add-on directory uses a link.";
}

// Links above the add-on data (a home on another disk, a linked ~/.local) are the user's own
// layout and work; a link inside the product's folders is still refused.
void TestAddonManager::installWithALinkedHome() {
    QFETCH(QString, link);
    QFETCH(QString, queued);
    // The dot is removed from the row's value, so ".local" gives the installation name
    // "linked-local".
    const auto made = installation("linked-" + QString(link).remove('.'));
    QVERIFY(made);
    const QString base = made->root() + "/users";
    const QString home = base + "/home";
    const QString moved = base + "/moved";
    QVERIFY(QDir().mkpath(moved));
    if (link == "home") {
        // home must not exist yet, because a link cannot replace a folder. The .local/share below
        // it is created further down, through the link.
        QVERIFY(QFile::link(moved, home));
    } else {
        QVERIFY(QDir().mkpath(home + "/.local"));
        if (link == ".local") {
            // mkpath created home together with .local; the empty .local is taken away again to
            // make room for the link.
            QVERIFY(QDir(home).rmdir(".local"));
            QVERIFY(QFile::link(moved, home + "/.local"));
        } else if (link == "share") {
            QVERIFY(QFile::link(moved, home + "/.local/share"));
        }
    }
    // Has to be set before the add-on paths are asked for, so that the test and the programs it
    // starts agree on the data folder. It stays in force to the end of the function, as the checks
    // there use these paths too.
    const ScopedEnvironment environment("XDG_DATA_HOME", home + "/.local/share");
    QDir().mkpath(home + "/.local/share");
    if (link == "addons") {
        // The folder above the installation's own directory becomes the link. Its parent is
        // created first, because a link needs an existing folder to lie in.
        const QString addons =
            QFileInfo(tavrin::addons::installationDirectory(made->bin())).absolutePath();
        QVERIFY(QDir().mkpath(QFileInfo(addons).absolutePath()));
        QVERIFY(QFile::link(moved, addons));
    }

    QProcess queue;
    // The queueing program plays the controller: it prints one line with the result and stays
    // alive until its input is closed, so the line can be read before the manager goes to work.
    queue.start(tavrin::test::buildRoot() + "/tests/queue_install",
                {made->bin(), programtest::atemPackage("1.0.0", signedEntry_)});
    QVERIFY(queue.waitForReadyRead(120000));
    QCOMPARE(QString::fromUtf8(queue.readLine().trimmed()), queued);
    queue.closeWriteChannel();
    QVERIFY(queue.waitForFinished(120000));
    // In the row with the refused link nothing was queued, so there is no installed state to
    // check.
    if (queued != "queued")
        return;
    // The manager applies the job once the queueing process has ended.
    QTRY_VERIFY_WITH_TIMEOUT(tavrin::addons::pendingJobs(made->bin()).isEmpty(), 120000);
    QCOMPARE(programtest::installedAtemVersion(made->bin()), QString("1.0.0"));
    QCOMPARE(programtest::readFile(tavrin::addons::addonFilePath(made->bin(), kId)), signedEntry_);
    // An empty job list alone does not prove success, since a failed job is cleared too; the
    // version, the bytes and the absent error file do.
    QVERIFY(!QFile::exists(stateFile(*made, kId + ".error.txt")));
}

TAVRIN_TEST(TestAddonManager)
#include "tst_addon_manager.moc"
