#include "../addons/addon_fixture.h"
#include "common/tavrin_test.h"
#include "controller_child.h"
#include "controller_program.h"
#include "log_records.h"
#include "shared/product_identity.h"
#include "x11_windows.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimeZone>

#include <unistd.h>

#include <csignal>
#include <optional>

// The staged close of the controller with its players busy: the windows as the program shows
// them on the test's X display, in a helper process, closed from outside as an operator would.
class TestControllerClose : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void exitKeyClosesInStagesAndTheNextRunRestores();
    void hungSoundServerEndsAtTheDeadline();
    void terminationSignalWithADialogOpen_data();
    void terminationSignalWithADialogOpen();
    void closeThatCannotSaveIsToldAtTheNextStart_data();
    void closeThatCannotSaveIsToldAtTheNextStart();
    void closeOnAFullDiskIsToldAtTheNextStart();
};

namespace {

constexpr qint64 kWatchdogMs = 30000;

QString makeClip(const QString& directory, const QString& name, int hz) {
    const QString path = QDir(directory).filePath(name);
    QProcess gst;
    gst.start("gst-launch-1.0", {"-q", "audiotestsrc", "wave=sine", QString("freq=%1").arg(hz),
                                 "volume=0.3", "num-buffers=3000", "samplesperbuffer=480", "!",
                                 "audio/x-raw,rate=48000,channels=2,format=S16LE", "!", "wavenc",
                                 "!", "filesink", "location=" + path});
    return gst.waitForFinished(60000) && gst.exitCode() == 0 ? path : QString();
}

// A time as the controller's messages show it: in the zone of its CURRENT TIME clock, which these
// runs leave at its default, while the process's own zone is another (UTC, below).
QString clockMinute(const QDateTime& time) {
    return time.toTimeZone(QTimeZone(QByteArrayLiteral("Asia/Tokyo"))).toString("yyyy-MM-dd HH:mm");
}

// A settings, data and log folder of its own, so that the previous session is this test's.
struct Isolation {
    QTemporaryDir root;
    QString logs() const { return root.path() + "/logs"; }
    QProcessEnvironment environment(const QMap<QString, QString>& extra = {}) const {
        QProcessEnvironment environment = x11ChildEnvironment();
        environment.insert("TZ", "UTC");
        for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            const QString path = root.path() + "/" + variable;
            QDir().mkpath(path);
            environment.insert(variable, path);
        }
        for (auto it = extra.begin(); it != extra.end(); ++it)
            environment.insert(it.key(), it.value());
        return environment;
    }
    QList<QJsonObject> records() const { return readLogRecords(logs()); }
    QStringList messages() const { return logRecordMessages(records()); }
};

// Each "OP request" of `action` paired with the status of its "OP result".
QStringList operationAnswers(const QStringList& messages, const QString& action) {
    static const QRegularExpression request(
        "^OP request id=(\\d+) action=(\\S+) .* source=(\\S*) ");
    static const QRegularExpression result("^OP result id=(\\d+) status=(\\S+)");
    QHash<QString, QString> requests;
    QStringList answers;
    for (const QString& message : messages) {
        const QRegularExpressionMatch asked = request.match(message);
        if (asked.hasMatch() && asked.captured(2) == action)
            requests.insert(asked.captured(1), asked.captured(3));
        const QRegularExpressionMatch answered = result.match(message);
        if (answered.hasMatch() && requests.contains(answered.captured(1)))
            answers << requests.value(answered.captured(1)) + ":" + answered.captured(2);
    }
    return answers;
}

// A PulseAudio daemon of the test's own on a private socket, its null sink the default.
class SoundServer {
public:
    SoundServer() : dir_("/tmp/tavclose-XXXXXX") {}
    ~SoundServer() {
        if (daemon_.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(daemon_.processId()), SIGCONT);
        ::kill(pid_t(daemon_.processId()), SIGTERM);
        if (!daemon_.waitForFinished(10000)) {
            daemon_.kill();
            daemon_.waitForFinished();
        }
    }
    bool start() {
        if (!dir_.isValid())
            return false;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_RUNTIME_DIR", dir_.path());
        environment.insert("HOME", dir_.path());
        environment.remove("PULSE_SERVER");
        // Off the session bus, where only the first sound server could take its name.
        environment.remove("DBUS_SESSION_BUS_ADDRESS");
        daemon_.setProcessEnvironment(environment);
        daemon_.setStandardOutputFile(QProcess::nullDevice());
        daemon_.setStandardErrorFile(dir_.path() + "/daemon.log");
        daemon_.start("pulseaudio",
                      {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                       "--log-target=stderr",
                       "--load=module-native-protocol-unix auth-anonymous=1 socket=" + dir_.path()
                           + "/native",
                       "--load=module-null-sink sink_name=tavrin_close rate=48000 channels=2",
                       "--load=module-always-sink"});
        if (!daemon_.waitForStarted(5000))
            return false;
        QElapsedTimer since;
        since.start();
        while (since.elapsed() < 20000 && daemon_.state() == QProcess::Running) {
            QProcess pactl;
            QProcessEnvironment pactlEnvironment = QProcessEnvironment::systemEnvironment();
            pactlEnvironment.insert("PULSE_SERVER", server());
            pactl.setProcessEnvironment(pactlEnvironment);
            pactl.start("pactl", {"set-default-sink", "tavrin_close"});
            if (pactl.waitForFinished(5000) && pactl.exitCode() == 0)
                return true;
            QThread::msleep(50);
        }
        return false;
    }
    QString server() const { return "unix:" + dir_.path() + "/native"; }
    qint64 pid() const { return daemon_.processId(); }

private:
    QTemporaryDir dir_;
    QProcess daemon_;
};

}  // namespace

void TestControllerClose::initTestCase() {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QFAIL("DISPLAY is not set; scripts/test starts Xvfb for these tests");
    if (QStandardPaths::findExecutable("pulseaudio").isEmpty())
        QFAIL("pulseaudio is missing; scripts/deps.sh test installs it");
}

// Ctrl+Shift+Q with a clip playing ON AIR and another on the EDIT deck: Exit is refused and the
// staged close runs; nothing the operator tries meanwhile is served, a second request starts
// nothing, the live inputs go only after both players, the previous session is on disk before
// the window closes and the log ends last. The next run's restore brings the items back.
void TestControllerClose::exitKeyClosesInStagesAndTheNextRunRestores() {
    Isolation isolation;
    QVERIFY(isolation.root.isValid());
    const QString onAir = makeClip(isolation.root.path(), "close-440.wav", 440);
    const QString edit = makeClip(isolation.root.path(), "close-1000.wav", 1000);
    QVERIFY(!onAir.isEmpty() && !edit.isEmpty());

    ControllerChild child({"closing", onAir, edit, isolation.logs()}, isolation.environment());
    QVERIFY2(child.waitFor("ready"), qPrintable(isolation.messages().join('\n')));
    QCOMPARE(child.findings.value("ready"), QString("true"));
    QVERIFY(child.keys({"ctrl+shift+q"}, "controllerWindow"));
    QVERIFY(child.finish());
    QCOMPARE(child.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.process.exitCode(), 0);
    QCOMPARE(child.findings.value("controllerDestroyed"), QString("true"));

    const QStringList messages = isolation.messages();
    const QString all = messages.join('\n');
    // The key's Exit starts the staged close, which is what it is for, though the window's
    // close event is refused until the close is done; the Exit tried while the close runs
    // (inside the first, so answered before it) is not served.
    QStringList exits = operationAnswers(messages, "Exit");
    exits.sort();
    QCOMPARE(exits, (QStringList{"Shortcut:Invoked", "UI:Unavailable"}));
    // Tried once the window is disabled, from every kind of input: nothing is served.
    QCOMPARE(child.findings.value("duringClose"),
             QString("Menu/OpenSettings:Unavailable,Shortcut/OffAir:Unavailable,"
                     "MIDI/ProgramPause:Unavailable,Macro/EditPause:Unavailable,"
                     "Switcher/TakeSelectedOnAir:Unavailable,UI/Exit:Unavailable"));
    QCOMPARE(operationAnswers(messages, "OffAir"), QStringList{"Shortcut:Unavailable"});
    // Both windows asked again: refused, and the close runs once.
    QCOMPARE(child.findings.value("secondCloseAccepted"), QString("false,false"));
    QCOMPARE(messages.count("Close requested"), 1);
    // The live inputs are asked to stop once both players have stopped, which the close
    // records as it gets there.
    const qsizetype requested = messages.indexOf("Close requested");
    const qsizetype playersStopped = messages.indexOf("Close: players stopped, live inputs next");
    QVERIFY2(requested >= 0 && playersStopped > requested, qPrintable(all));
    // At the close event that finally passes, the previous session holds both items.
    QVERIFY(child.findings.value("closeEvent").toInt() >= 3);
    QCOMPARE(child.findings.value("sessionItemsAtClose"), QString("2"));
    // The ON AIR window stayed up through the close (the second request found it shown) and
    // went just before the controller window closed.
    QCOMPARE(child.findings.value("programVisibleWhileClosing"), QString("true"));
    QCOMPARE(child.findings.value("programVisibleAtClose"), QString("false"));
    QCOMPARE(messages.last(), QString("Shutdown complete"));

    // The next run: the previous session brings both items back, and the restore names when it
    // was saved (the run rewrites it when it ends).
    const QString savedAt = clockMinute(QFileInfo(isolation.root.path()
                                                  + "/XDG_DATA_HOME/main_controller_child/"
                                                    "previous-session.json")
                                            .lastModified());
    const QString exported = isolation.root.path() + "/restored.json";
    ControllerChild next({"session-restore", exported}, isolation.environment());
    QVERIFY(next.finish());
    QCOMPARE(next.process.exitCode(), 0);
    QCOMPARE(next.findings.value("message"),
             QString("Restored 1 playlist(s) and 2 item(s) from the previous session of %1.")
                 .arg(savedAt));
    QFile file(exported);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray restored = file.readAll();
    QVERIFY2(restored.contains(onAir.toUtf8()) && restored.contains(edit.toUtf8()),
             restored.constData());
}

// The test's sound server stopped under a playing program: the players' sinks never finish
// stopping, the close holds at the players, and the watchdog armed by the close request ends
// the process with 124 thirty seconds later. The exit may not come before 30 s; above, only a
// generous bound, since a loaded machine may be late to end the process.
void TestControllerClose::hungSoundServerEndsAtTheDeadline() {
    SoundServer sound;
    QVERIFY(sound.start());
    Isolation isolation;
    QVERIFY(isolation.root.isValid());
    const QString onAir = makeClip(isolation.root.path(), "hang-440.wav", 440);
    const QString edit = makeClip(isolation.root.path(), "hang-1000.wav", 1000);
    QVERIFY(!onAir.isEmpty() && !edit.isEmpty());

    ControllerChild child({"closing", onAir, edit, isolation.logs()},
                          isolation.environment({{"PULSE_SERVER", sound.server()}}));
    QVERIFY2(child.waitFor("ready"), qPrintable(isolation.messages().join('\n')));
    QCOMPARE(child.findings.value("ready"), QString("true"));

    QCOMPARE(::kill(pid_t(sound.pid()), SIGSTOP), 0);
    const auto resume = qScopeGuard([&] { ::kill(pid_t(sound.pid()), SIGCONT); });
    X11Windows x(qEnvironmentVariable("DISPLAY"));
    QElapsedTimer sinceCloseRequest;
    sinceCloseRequest.start();
    QVERIFY(x.requestClose(child.findings.value("controllerWindow").toUInt()));
    QVERIFY(child.finish());
    const qint64 elapsed = sinceCloseRequest.elapsed();
    QCOMPARE(child.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.process.exitCode(), 124);
    QVERIFY2(elapsed >= kWatchdogMs && elapsed < 45000, qPrintable(QString::number(elapsed)));

    const QStringList messages = isolation.messages();
    QVERIFY2(messages.contains("Close requested"), qPrintable(messages.join('\n')));
    // Held at the players: the live inputs were never asked and the log never ended.
    QVERIFY(!messages.contains("Close: players stopped, live inputs next"));
    QVERIFY(!messages.contains("Shutdown complete"));
}

void TestControllerClose::terminationSignalWithADialogOpen_data() {
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("kind");  // the class of the dialog open when the signal comes
    QTest::addColumn<int>("depth");     // event loops running then, the main one included

    const QString file = "QFileDialog";
    QTest::newRow("Add Files") << "add-files" << file << 2;
    QTest::newRow("Import Playlist") << "import-playlist" << file << 2;
    QTest::newRow("Export Playlist") << "export-playlist" << file << 2;
    QTest::newRow("Import Settings") << "import-settings" << file << 2;
    QTest::newRow("Export Settings") << "export-settings" << file << 2;
    QTest::newRow("log viewer's Save") << "log-save" << file << 2;
    QTest::newRow("settings dialog") << "settings"
                                     << "tavrin::ControllerSettingsDialog" << 2;
    QTest::newRow("settings dialog's export") << "settings-export" << file << 3;
    QTest::newRow("test pattern file") << "settings-test-pattern" << file << 3;
    QTest::newRow("add-on file") << "settings-addon-file" << file << 3;
    QTest::newRow("file management folder") << "settings-folder" << file << 3;
    QTest::newRow("add-on restart error box") << "addon-restart-error"
                                              << "QMessageBox" << 3;
    // Plain dialogs of the documents library: a still's settings, a PDF's add method.
    QTest::newRow("still image settings") << "image-add"
                                          << "QDialog" << 2;
    QTest::newRow("PDF add method") << "pdf-add"
                                    << "QDialog" << 2;
}

// A termination signal while a dialog runs its own event loop on the stack of whatever opened
// it: the close ends the dialog, waits until its loop has returned before the window goes, and
// completes as it always does, with the previous session written.
void TestControllerClose::terminationSignalWithADialogOpen() {
    QFETCH(QString, dialog);
    QFETCH(QString, kind);
    QFETCH(int, depth);

    // The add-on page installs from a package only where a root certificate could verify it.
    std::optional<addontest::PlacedRootCertificate> root;
    if (dialog == "settings-addon-file")
        QVERIFY(root.emplace().placed());
    Isolation isolation;
    QVERIFY(isolation.root.isValid());
    ControllerChild child({"modal", dialog, isolation.logs()}, isolation.environment());
    QVERIFY2(child.waitFor("modal"), qPrintable(isolation.messages().join('\n')));
    QVERIFY(!child.findings.contains("failedStep"));
    QCOMPARE(child.findings.value("modal"), kind);
    QCOMPARE(child.findings.value("depth").toInt(), depth);

    QCOMPARE(::kill(pid_t(child.process.processId()), SIGTERM), 0);
    QVERIFY(child.finish());
    QCOMPARE(child.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.process.exitCode(), 0);
    QCOMPARE(child.findings.value("controllerDestroyed"), QString("true"));
    QCOMPARE(child.findings.value("sessionItems"), QString("0"));
    const QStringList messages = isolation.messages();
    QVERIFY2(messages.contains("Received SIGTERM: closing"), qPrintable(messages.join('\n')));
    QCOMPARE(messages.count("Close requested"), 1);
    QCOMPARE(messages.last(), QString("Shutdown complete"));
}

void TestControllerClose::closeThatCannotSaveIsToldAtTheNextStart_data() {
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("reason");  // the system's

    QTest::newRow("read-only folder") << "read-only"
                                      << "Permission denied";
    // The file size limit stands for a full disk: the session file does not fit, while the
    // note for the next start goes into the room its file already has.
    QTest::newRow("no room for the session") << "size limit"
                                             << "File too large";
}

// A close that cannot write the previous session keeps the older one, and the next start says
// once when the close was, why it failed and which session Restore Previous Session brings back;
// the restore names that session's date.
void TestControllerClose::closeThatCannotSaveIsToldAtTheNextStart() {
    QFETCH(QString, cause);
    QFETCH(QString, reason);

    Isolation isolation;
    QVERIFY(isolation.root.isValid());
    // The helper keeps its data under its own program name; the controller finds the same
    // folder under its profile.
    const QString dataHome = isolation.root.path() + "/XDG_DATA_HOME";
    const QString data = dataHome + "/main_controller_child";
    QVERIFY(QDir().mkpath(data));
    QVERIFY(QFile::link(data, dataHome + "/" + QString::fromLatin1(tavrin::kDevelopmentProfile)));
    const QString session = data + "/previous-session.json";
    // An older session of many items, larger than the file size limit below.
    QStringList media;
    for (int i = 0; i < 30; ++i)
        media << isolation.root.path() + QString("/item-%1.wav").arg(i, 2, 10, QChar('0'));
    for (const QString& path : std::as_const(media)) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    ControllerChild saving({"session-save", isolation.root.path() + "/older.json", media.join(',')},
                           isolation.environment());
    QVERIFY(saving.finish());
    QCOMPARE(saving.process.exitCode(), 0);
    QVERIFY2(QFileInfo(session).size() > 16 * 1024,
             qPrintable(QString::number(QFileInfo(session).size())));
    const QDateTime older = QDateTime::currentDateTime().addDays(-3).addSecs(-600);
    {
        QFile file(session);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(older, QFileDevice::FileModificationTime));
    }
    const QString olderText = clockMinute(older);
    const QString restored = QString(
                                 "Restored 1 playlist(s) and 30 item(s) from the previous "
                                 "session of %1.")
                                 .arg(olderText);

    // The run that cannot save: it restores the older session and is closed as the operator
    // closes it. Root writes into a read-only folder unless it gives up that capability.
    const QString child = tavrin::test::buildRoot() + "/tests/main_controller_child";
    QString program = child;
    QStringList arguments{"session-close"};
    if (cause == "size limit") {
        // Past the limit a write fails instead of ending the process.
        arguments = QStringList{"-c", "ulimit -f 8 && trap '' XFSZ && exec \"$@\"", "bash", child}
                    + arguments;
        program = "bash";
    } else if (::geteuid() == 0) {
        arguments =
            QStringList{"--bounding-set", "-dac_override,-dac_read_search", child} + arguments;
        program = "setpriv";
    }
    const auto makeWritable = [&] {
        QFile::setPermissions(data, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    };
    const auto writableAtTheEnd = qScopeGuard(makeWritable);
    QDateTime closedAt;
    {
        ControllerChild closing(arguments, isolation.environment(), program);
        QVERIFY2(closing.waitFor("ready"), qPrintable(closing.process.readAllStandardError()));
        QCOMPARE(closing.findings.value("message"), restored);
        if (cause == "read-only")
            QVERIFY(QFile::setPermissions(data, QFile::ReadOwner | QFile::ExeOwner));
        closedAt = QDateTime::currentDateTime();
        closing.command("close");
        QVERIFY(closing.finish());
        QCOMPARE(closing.process.exitCode(), 0);
        QCOMPARE(closing.findings.value("controllerDestroyed"), QString("true"));
        // The older session is kept whole.
        QCOMPARE(closing.findings.value("sessionItems"), QString("30"));
    }
    makeWritable();
    QCOMPARE(clockMinute(QFileInfo(session).lastModified()), olderText);

    // The next start, the controller as installed: the notice on the message bar, which logs it.
    const QString logs = data + "/logs";
    const QString notice = QString(
        "NOTICE PLAYLIST The playlist could not be saved as the previous "
        "session when Tavrin closed at %1 (%2). Restore Previous Session "
        "brings back the older session of %3.");
    QProcess next;
    startController(next, builtController(), {}, "offscreen", QString(),
                    {{"XDG_DATA_HOME", dataHome},
                     {"XDG_CONFIG_HOME", isolation.root.path() + "/XDG_CONFIG_HOME"},
                     {"TZ", "UTC"}});
    QVERIFY2(next.waitForStarted(), qPrintable(next.errorString()));
    const qint64 pid = next.processId();
    const auto told = [&] {
        // The close took a moment; its minute is the one it began in or the next.
        const QStringList messages = logMessages(pid, logs);
        for (const QDateTime& at : {closedAt, closedAt.addSecs(60)}) {
            for (const QString& message : messages) {
                if (message.startsWith(notice.arg(clockMinute(at), reason, olderText)))
                    return true;
            }
        }
        return false;
    };
    QVERIFY2(waitFor(next, [&] { return controllerReady(pid, logs) && told(); }),
             qPrintable(logMessages(pid, logs).join('\n')));
    // Killed, so that it leaves no session of its own.
    QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
    QVERIFY(next.waitForFinished(kStartTimeoutMs));

    // Told once; Restore Previous Session brings back the older session and names its date.
    ControllerChild restoring({"session-restore", isolation.root.path() + "/restored.json"},
                              isolation.environment());
    QVERIFY(restoring.finish());
    QCOMPARE(restoring.process.exitCode(), 0);
    QVERIFY(!restoring.findings.contains("notice"));
    QCOMPARE(restoring.findings.value("message"), restored);
}

// The controller's data on a disk with no room at all: a small file system of its own, in a
// user and mount namespace where the machine allows one. The close cannot write the session;
// the note the start made room for still reaches the next start.
void TestControllerClose::closeOnAFullDiskIsToldAtTheNextStart() {
    QProcess probe;
    probe.start("unshare", {"-r", "-m", "true"});
    if (!probe.waitForFinished(30000) || probe.exitStatus() != QProcess::NormalExit
        || probe.exitCode() != 0)
        QSKIP("No user namespaces here; the size-limit row of the test before stands in");
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(QDir().mkpath(root.path() + "/home") && QDir().mkpath(root.path() + "/config"));
    // Each step prints what it saw; the file system exists only inside the namespace.
    const QString script = R"script(
set -u
mount -t tmpfs -o size=4m tmpfs "$ROOT/home" || exit 9
export XDG_DATA_HOME="$ROOT/home" XDG_CONFIG_HOME="$ROOT/config" QT_QPA_PLATFORM=offscreen
data="$ROOT/home/Tavrin3-Dev"
logged() {
  for _ in $(seq 1200); do grep -qs "$1" "$data"/logs/*.jsonl && return 0; sleep 0.1; done
  return 1
}
"$CONTROLLER" >/dev/null 2>&1 & pid=$!
logged 'controller-ready' || echo "first=not-ready"
# The start makes room for the note once its file queue runs.
for _ in $(seq 600); do
  [ "$(stat -c %s "$data/previous-session.unsaved" 2>/dev/null)" = 4096 ] && break
  sleep 0.1
done
dd if=/dev/zero of="$ROOT/home/fill" bs=4k >/dev/null 2>&1
echo "free=$(df -k --output=avail "$ROOT/home" | tail -n 1 | tr -d ' ')"
kill -TERM $pid; wait $pid; echo "firstExit=$?"
echo "session=$(test -e "$data/previous-session.json" && echo present || echo absent)"
rm -f "$ROOT/home/fill"
"$CONTROLLER" >/dev/null 2>&1 & pid=$!
logged 'could not be saved as the previous session' || echo "second=not-told"
grep -ho 'NOTICE PLAYLIST The playlist could not be saved[^"]*' "$data"/logs/*.jsonl   | sed 's/^/notice=/'
kill -KILL $pid; wait $pid 2>/dev/null
exit 0
)script";
    QProcess run;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("ROOT", root.path());
    environment.insert("CONTROLLER", builtController());
    run.setProcessEnvironment(environment);
    run.start("unshare", {"-r", "-m", "bash", "-c", script});
    QVERIFY(run.waitForFinished(300000));
    const QString out = QString::fromLocal8Bit(run.readAllStandardOutput());
    QCOMPARE(run.exitCode(), 0);
    const QStringList lines = out.split('\n', Qt::SkipEmptyParts);
    QVERIFY2(lines.contains("free=0") && lines.contains("firstExit=0")
                 && lines.contains("session=absent"),
             qPrintable(out));
    const QStringList notices = lines.filter(QRegularExpression("^notice="));
    QCOMPARE(notices.size(), 1);
    QVERIFY2(QRegularExpression(
                 "^notice=NOTICE PLAYLIST The playlist could not be saved as the previous session "
                 "when Tavrin closed at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d \\(No space left on "
                 "device\\)\\. No older session is kept\\.")
                 .match(notices.first())
                 .hasMatch(),
             qPrintable(out));
}

TAVRIN_TEST(TestControllerClose)
#include "tst_controller_close.moc"
