#include "common/camera_service_process.h"
#include "common/tavrin_test.h"

#include "addons/addon_fixture.h"
#include "camera-service/camera_client.h"
#include "camera-service/loopback_device.h"
#include "capture/capture_device.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"
#include "outputs/virtual_camera_activation.h"
#include "outputs/virtual_camera_output.h"
#include "outputs/virtual_camera_runtime.h"
#include "shared/installation_layout.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <linux/capability.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>

using namespace tavrin;
namespace camera = tavrin::camera;

namespace {

constexpr char kTeam[] = "TESTTEAM";
constexpr quint64 kMs = 1'000'000;
// The runtime's limits in these tests (ms): shorter than the shipped ones so that the tests need
// not wait them out, and long enough that a heartbeat every 20 ms is never taken for a stall.
constexpr int kStaleMs = 1500;
constexpr int kNextStartMs = 300;
constexpr int kRestartMs = 200;
constexpr int kRetryMs = 1000;
constexpr int kKillMs = 250;

const QString kOwnId = QStringLiteral("avfoundation:BAC4B305-4C38-44BE-A1D3-DA855F14415D");
const QString kFeedback = QStringLiteral(
    "Tavrin cannot read its own virtual camera because this would create a video feedback loop.");
const QString kInitializing = QStringLiteral(
    "Virtual camera identification is initializing. Retry when device discovery completes.");
const QString kInvalidSender =
    QStringLiteral("Virtual camera sender signature or team is invalid:");

// Root ignores file permissions. While this exists the calling thread honours them like any
// other user, so a read-only file stays read-only for the test.
class FilePermissionsEnforced {
public:
    FilePermissionsEnforced() {
        if (syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~FilePermissionsEnforced() {
        if (active_)
            syscall(SYS_capset, &header_, saved_);
    }
    FilePermissionsEnforced(const FilePermissionsEnforced&) = delete;
    FilePermissionsEnforced& operator=(const FilePermissionsEnforced&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

QByteArray fileContent(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One report of the stub feeder: "stub <event> <ns> <pid> [<inode> <mark> <parent>]".
struct StubEvent {
    QString event;
    quint64 ns = 0;
    qint64 pid = 0;
    quint64 inode = 0;
    quint64 mark = 0;
    bool parentArgument = false;
};

// A signed host in a test installation: the controller stand-in with the runtime in it.
class Host {
public:
    Host(const QString& root, const QString& mode, const QMap<QString, QString>& extra = {})
        : root_(root) {
        QDir().mkpath(root + "/home/config");
        QDir().mkpath(root + "/home/run");
        QFile::setPermissions(root + "/home/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                      | QFileDevice::ExeOwner);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_CONFIG_HOME", root + "/home/config");
        environment.insert("XDG_DATA_HOME", root + "/home/data");
        environment.insert("XDG_CACHE_HOME", root + "/home/cache");
        environment.insert("XDG_RUNTIME_DIR", runtimeDirectory());
        environment.insert("TAVCAM_STUB_MODE", mode);
        // No user service manager is reached; the service starts as a program of its own.
        environment.remove("DBUS_SESSION_BUS_ADDRESS");
        for (auto it = extra.begin(); it != extra.end(); ++it)
            environment.insert(it.key(), it.value());
        process_.setProcessEnvironment(environment);
        process_.start(root + "/bin/camera_runtime_host", {});
    }
    ~Host() {
        if (process_.state() != QProcess::NotRunning) {
            process_.write("quit\n");
            if (!process_.waitForFinished(10000)) {
                process_.kill();
                process_.waitForFinished(10000);
            }
        }
        if (QTest::currentTestFailed()) {
            pump();
            qInfo().noquote() << "host output:\n" + out_.join('\n') + "\nhost errors:\n"
                                     + err_.join('\n');
        }
    }
    QString runtimeDirectory() const { return root_ + "/home/run"; }

    void pump() {
        out_ += lines(process_.readAllStandardOutput(), &outRest_);
        err_ += lines(process_.readAllStandardError(), &errRest_);
    }
    // Sends a command and waits for the first new output line that begins with `answer`.
    QString command(const QString& text, const QString& answer, int timeoutMs = 20000) {
        pump();
        const int from = out_.size();
        process_.write(text.toUtf8() + "\n");
        QString found;
        (void)QTest::qWaitFor(
            [&] {
                pump();
                for (int i = from; i < out_.size(); ++i)
                    if (out_[i].startsWith(answer)) {
                        found = out_[i];
                        return true;
                    }
                return false;
            },
            timeoutMs);
        return found;
    }
    // Waits until a stdout line beginning with `prefix` arrives; its text.
    QString waitFor(const QString& prefix, int timeoutMs = 20000) {
        QString found;
        (void)QTest::qWaitFor(
            [&] {
                pump();
                for (const QString& line : out_)
                    if (line.startsWith(prefix)) {
                        found = line;
                        return true;
                    }
                return false;
            },
            timeoutMs);
        return found;
    }
    QList<StubEvent> stubEvents(const QString& event = {}) {
        pump();
        QList<StubEvent> events;
        for (const QString& line : err_) {
            const QStringList fields = line.split(' ');
            if (fields.size() < 4 || fields[0] != "stub"
                || (!event.isEmpty() && fields[1] != event))
                continue;
            StubEvent stub;
            stub.event = fields[1];
            stub.ns = fields[2].toULongLong();
            stub.pid = fields[3].toLongLong();
            if (fields.size() >= 7) {
                stub.inode = fields[4].toULongLong();
                stub.mark = fields[5].toULongLong();
                stub.parentArgument = fields[6] == "1";
            }
            events.append(stub);
        }
        return events;
    }
    // Waits until there are `count` stub events of the kind.
    QList<StubEvent> waitForStub(const QString& event, int count, int timeoutMs = 20000) {
        (void)QTest::qWaitFor([&] { return stubEvents(event).size() >= count; }, timeoutMs);
        return stubEvents(event);
    }
    // Times of the log lines that contain `text`.
    QList<quint64> logTimes(const QString& text) {
        pump();
        QList<quint64> times;
        for (const QString& line : out_)
            if (line.startsWith("log ") && line.contains(text))
                times.append(line.section(' ', 1, 1).toULongLong());
        return times;
    }
    QStringList logLines(const QString& text) {
        pump();
        QStringList found;
        for (const QString& line : out_)
            if (line.startsWith("log ") && line.contains(text))
                found.append(line.section(' ', 2));
        return found;
    }
    QString status() { return command("status", "status ").mid(7); }
    quint64 valueOf(const QString& line, int field) {
        return line.section(' ', field, field).toULongLong();
    }

private:
    static QStringList lines(const QByteArray& bytes, QByteArray* rest) {
        rest->append(bytes);
        QStringList result;
        int end;
        while ((end = rest->indexOf('\n')) >= 0) {
            result.append(QString::fromUtf8(rest->left(end)));
            rest->remove(0, end + 1);
        }
        return result;
    }

    QString root_;
    QProcess process_;
    QStringList out_, err_;
    QByteArray outRest_, errRest_;
};

bool processGone(qint64 pid) {
    QFile status(QString("/proc/%1/stat").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = status.readAll();
    return text.mid(text.lastIndexOf(')') + 2, 1).startsWith('Z');
}

}  // namespace

class TestCameraRuntime : public QObject {
    Q_OBJECT

    QTemporaryDir scratch{QDir::tempPath() + "/tavcam-runtime-XXXXXX"};
    std::unique_ptr<addontest::SigningAuthority> authority;
    // A root the test installations do not carry.
    std::unique_ptr<addontest::SigningAuthority> stranger;
    std::unique_ptr<UiLanguageManager> languages;
    QMap<QString, QString> installations;  // name: root

    QString english(const char* id) { return uiText(id); }

    // What a completed activation says here. The build machines have no v4l2loopback device,
    // so other programs cannot see the camera, and the text says so and why.
    QString activatedText() {
        if (!camera::findLoopbackDevice().empty())
            return english("virtual_camera.mac.activated");
        return "Camera service running, but other programs cannot see the camera: no "
               "v4l2loopback device is labelled \"Tavrin Virtual Camera\". Load the v4l2loopback "
               "module with card_label=\"Tavrin Virtual Camera\"; the camera service uses the "
               "device as soon as it appears.";
    }

    bool signCopy(const QString& from, const QString& to, const QString& name, const QString& team,
                  addontest::SigningAuthority* signer = nullptr) {
        QFile source(from);
        if (!source.open(QIODevice::ReadOnly))
            return false;
        QByteArray bytes = source.readAll();
        if (!signer)
            signer = authority.get();
        if (!name.isEmpty()) {
            signer->setSignerName(name);
            bytes = signer->sign(bytes, team);
        }
        return !bytes.isEmpty() && addontest::writeFile(to, bytes)
               && QFile::setPermissions(
                   to, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // An installation with a signed host, the signing tool, the test root and `feeder` signed
    // as given (`feederTeam` empty: unsigned) in the frame program's place.
    bool makeInstallation(const QString& name, const QString& feeder, const QString& feederTeam,
                          bool hostSigned = true) {
        const QString root = scratch.path() + "/" + name;
        const QString build = test::buildRoot();
        const bool made =
            signCopy(build + "/tests/camera_runtime_host", root + "/bin/camera_runtime_host",
                     hostSigned ? "com.corvanta.tavrin3" : "", kTeam)
            && signCopy(build + "/libexec/tavrin/tavrin-codesign",
                        root + "/libexec/tavrin/tavrin-codesign", {}, {})
            && QDir().mkpath(root + "/share/tavrin")
            && QFile::copy(authority->rootCertificate(), root + "/share/tavrin/codesign-root.pem")
            && (feeder.isEmpty()
                || signCopy(feeder, root + "/libexec/tavrin/tavrin-camera-output",
                            feederTeam.isEmpty() ? "" : camera::kProducerIdentifier, feederTeam));
        installations[name] = root;
        return made;
    }

    bool markDistribution(const QString& name, bool marked = true) {
        const QString marker = installations[name] + "/share/tavrin/tavrin-distribution.txt";
        return marked ? addontest::writeFile(marker, "Tavrin3\n") : QFile::remove(marker);
    }

    // Starts a host in `installation` with the runtime enabled.
    std::unique_ptr<Host> runningHost(const QString& installation, const QString& mode) {
        auto host = std::make_unique<Host>(installations[installation], mode);
        if (host->waitFor("ready").isEmpty() || host->command("enable", "set ") != "set 1"
            || host->command(QString("runtime %1 %2 %3 %4 %5")
                                 .arg(kStaleMs)
                                 .arg(kNextStartMs)
                                 .arg(kRestartMs)
                                 .arg(kRetryMs)
                                 .arg(kKillMs),
                             "runtime")
                   .isEmpty())
            return nullptr;
        return host;
    }

    void resetGuard() {
        auto& guard = uvcInputGuardDetail::state();
        std::lock_guard<std::mutex> lock(guard.mutex);
        guard.initializing = false;
        guard.selfCameraPaths.clear();
        guard.exportedPath.clear();
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(scratch.isValid());
        languages = std::make_unique<UiLanguageManager>(QCoreApplication::instance());
        QVERIFY(languages->setLanguage(UiLanguage::English));
        authority = std::make_unique<addontest::SigningAuthority>(scratch.path() + "/ca");
        QVERIFY(authority->ready());
        stranger = std::make_unique<addontest::SigningAuthority>(scratch.path() + "/stranger-ca");
        QVERIFY(stranger->ready());
        const QString build = test::buildRoot();
        const QString stub = build + "/tests/stub_camera_feeder";
        QVERIFY(makeInstallation("stub", stub, kTeam));
        QVERIFY(makeInstallation("unsigned", stub, {}));
        QVERIFY(makeInstallation("foreign", stub, "OTHERTEAM"));
        QVERIFY(makeInstallation("unsigned-host", stub, kTeam, false));
        QVERIFY(makeInstallation("no-feeder", {}, {}));
        QVERIFY(makeInstallation("no-root", stub, kTeam));
        QVERIFY(QFile::remove(installations["no-root"] + "/share/tavrin/codesign-root.pem"));
        QVERIFY(makeInstallation("stranger", stub, kTeam));
        QVERIFY(signCopy(stub, installations["stranger"] + "/libexec/tavrin/tavrin-camera-output",
                         camera::kProducerIdentifier, kTeam, stranger.get()));
        QVERIFY(makeInstallation("other-program", stub, kTeam));
        QVERIFY(signCopy(stub,
                         installations["other-program"] + "/libexec/tavrin/tavrin-camera-output",
                         "com.corvanta.tavrin3.camera-service", kTeam));
        QVERIFY(makeInstallation("real", build + "/libexec/tavrin/tavrin-camera-output", kTeam));
        QVERIFY(signCopy(build + "/libexec/tavrin/tavrin-camera-service",
                         installations["real"] + "/libexec/tavrin/tavrin-camera-service",
                         "com.corvanta.tavrin3.camera-service", kTeam));
        QVERIFY(markDistribution("real"));
        QVERIFY(makeInstallation("no-service", {}, {}));
        QVERIFY(markDistribution("no-service"));
        // A service that starts but never answers.
        QVERIFY(makeInstallation("mute-service", {}, {}));
        QVERIFY(markDistribution("mute-service"));
        const QString mute =
            installations["mute-service"] + "/libexec/tavrin/tavrin-camera-service";
        QVERIFY(addontest::writeFile(mute, "#!/bin/sh\nexec sleep 8\n"));
        QVERIFY(QFile::setPermissions(mute, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        // The real service with its user unit, and a service manager stand-in first in PATH.
        QVERIFY(makeInstallation("managed", {}, {}));
        const QString managed = installations["managed"];
        QVERIFY(signCopy(build + "/libexec/tavrin/tavrin-camera-service",
                         managed + "/libexec/tavrin/tavrin-camera-service",
                         "com.corvanta.tavrin3.camera-service", kTeam));
        QVERIFY(markDistribution("managed"));
        QVERIFY(addontest::writeFile(managed + "/share/tavrin/tavrin-camera.service",
                                     "[Service]\nExecStart=" + managed.toUtf8()
                                         + "/libexec/tavrin/tavrin-camera-service\n"));
        QVERIFY(addontest::writeFile(
            managed + "/fake-bin/systemctl",
            "#!/bin/sh\n"
            "echo \"$*\" >> \"$FAKE_SYSTEMCTL_LOG\"\n"
            "case \"$2\" in\n"
            "  show-environment)\n"
            "    [ \"$FAKE_SYSTEMCTL_MODE\" = hang ] && exec sleep 30\n"
            "    [ \"$FAKE_SYSTEMCTL_MODE\" = absent ] && exit 1\n"
            "    exit 0 ;;\n"
            "  link) exit 0 ;;\n"
            "  start) \"$FAKE_SYSTEMCTL_SERVICE\" </dev/null >/dev/null 2>&1 & exit 0 ;;\n"
            "esac\n"
            "exit 1\n"));
        QVERIFY(QFile::setPermissions(managed + "/fake-bin/systemctl",
                                      QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        // A signing tool that notes every call and answers only once the test lets it.
        QVERIFY(makeInstallation("slow-tool", stub, kTeam));
        const QString tools = installations["slow-tool"] + "/libexec/tavrin/";
        QVERIFY(QFile::rename(tools + "tavrin-codesign", tools + "real-codesign"));
        QVERIFY(addontest::writeFile(tools + "tavrin-codesign",
                                     "#!/bin/sh\necho call >> \"$0.calls\"\n"
                                     "while [ ! -e \"$0.go\" ]; do sleep 0.05; done\n"
                                     "exec \"$(dirname \"$0\")/real-codesign\" \"$@\"\n"));
        QVERIFY(QFile::setPermissions(tools + "tavrin-codesign",
                                      QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        // A signing tool that dies without an answer the first time it is asked.
        QVERIFY(makeInstallation("flaky-tool", stub, kTeam));
        const QString flaky = installations["flaky-tool"] + "/libexec/tavrin/";
        QVERIFY(QFile::rename(flaky + "tavrin-codesign", flaky + "real-codesign"));
        QVERIFY(addontest::writeFile(flaky + "tavrin-codesign",
                                     "#!/bin/sh\n"
                                     "[ -e \"$0.died\" ] || { touch \"$0.died\"; kill -9 $$; }\n"
                                     "exec \"$(dirname \"$0\")/real-codesign\" \"$@\"\n"));
        QVERIFY(QFile::setPermissions(flaky + "tavrin-codesign",
                                      QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        QVERIFY(makeInstallation("swap", stub, kTeam));
        QVERIFY(signCopy(stub, installations["swap"] + "/unsigned-camera-output", {}, {}));
        QVERIFY(signCopy(stub, installations["swap"] + "/signed-camera-output",
                         camera::kProducerIdentifier, kTeam));
        QVERIFY(signCopy(stub, installations["swap"] + "/foreign-camera-output",
                         camera::kProducerIdentifier, "OTHERTEAM"));
        // Something running as this installation's loopback exporter.
        QVERIFY(makeInstallation("loopback", stub, kTeam));
        QVERIFY(signCopy("/bin/sleep",
                         installations["loopback"] + "/libexec/tavrin/tavrin-camera-v4l2", {}, {}));
    }

    void cleanup() {
        vcam::storeEnabledFlag(false);
        vcam::setPublishedMapping(nullptr);
        resetGuard();
        tavrin::test::stopCameraService(installations["real"] + "/home/run");
        tavrin::test::stopCameraService(installations["managed"] + "/home/run");
    }

    // A program that never writes a heartbeat, and one whose heartbeat stops, are terminated
    // once the heartbeat (or the start) is older than the stale limit, never before; a new
    // program with a new block follows, no sooner than the restart pause after the end.
    void staleFeederIsReplaced_data() {
        QTest::addColumn<QString>("mode");
        QTest::newRow("never a heartbeat") << "silent";
        QTest::newRow("heartbeat stops") << "heartbeat-stop";
    }
    void staleFeederIsReplaced() {
        QFETCH(QString, mode);
        std::unique_ptr<Host> host = runningHost("stub", mode);
        QVERIFY(host);
        QList<StubEvent> starts = host->waitForStub("start", 1);
        QCOMPARE(starts.size(), 1);
        QVERIFY(starts[0].parentArgument);
        QCOMPARE(starts[0].mark, 0u);
        const QList<StubEvent> terms = host->waitForStub("term", 1, 30000);
        QCOMPARE(terms.size(), 1);
        // The runtime's own start line: the stub reports its start only once it runs, which
        // under load can be most of a second later.
        const QList<quint64> started = host->logTimes("Virtual camera sender started:");
        QCOMPARE(started.size(), 1);
        quint64 since = started[0];
        if (mode == "heartbeat-stop") {
            const QList<StubEvent> ends = host->stubEvents("heartbeat-end");
            QCOMPARE(ends.size(), 1);
            since = ends[0].ns;
        }
        const quint64 staleAfter = terms[0].ns - since;
        qInfo("terminated %.3f s after the %s", double(staleAfter) / 1e9,
              mode == "silent" ? "start" : "last heartbeat");
        // The start line is written just before the start the runtime counts from, and the
        // stub notes the request after it was sent: load can only make this longer.
        QVERIFY2(staleAfter > kStaleMs * kMs, qPrintable(QString::number(staleAfter)));
        starts = host->waitForStub("start", 2);
        QCOMPARE(starts.size(), 2);
        // Both ends of the pause as the runtime saw them, as above.
        const QList<quint64> ended = host->logTimes("Virtual camera sender exited");
        const QList<quint64> restarted = host->logTimes("Virtual camera sender started:");
        QVERIFY(!ended.isEmpty() && restarted.size() >= 2);
        const quint64 restartAfter = restarted[1] - ended[0];
        qInfo("restarted %.3f s after the end", double(restartAfter) / 1e9);
        QVERIFY2(restartAfter >= kRestartMs * kMs, qPrintable(QString::number(restartAfter)));
        // One program at a time: the end comes between the two starts.
        QVERIFY(ended[0] > restarted[0] && ended[0] < restarted[1]);
        QCOMPARE(starts[1].mark, 0u);  // a block of its own, not the first one again
        QVERIFY(starts[1].inode != starts[0].inode);
    }

    void exitingFeederRestartsWithNewBlocks() {
        std::unique_ptr<Host> host = runningHost("stub", "exit");
        QVERIFY(host);
        const QList<StubEvent> starts = host->waitForStub("start", 5, 30000);
        QVERIFY(starts.size() >= 5);
        // The runtime's own start and end lines: a stub's report of its start lags by its exec
        // time, which varies under load. Each start follows the previous program's end by no
        // less than the restart pause.
        const QList<quint64> started = host->logTimes("Virtual camera sender started:");
        const QList<quint64> ended = host->logTimes("Virtual camera sender exited");
        QVERIFY(started.size() >= 5);
        QVERIFY(ended.size() >= 4);
        QSet<quint64> inodes;
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(starts[i].mark, 0u);
            QVERIFY(starts[i].parentArgument);
            inodes.insert(starts[i].inode);
            if (i == 0)
                continue;
            const quint64 interval = started[i] - started[i - 1];
            qInfo("start %d after %.3f s", i, double(interval) / 1e9);
            QVERIFY(ended[i - 1] > started[i - 1] && ended[i - 1] < started[i]);
            QVERIFY2(started[i] - ended[i - 1] >= kRestartMs * kMs,
                     qPrintable(QString::number(started[i] - ended[i - 1])));
        }
        QCOMPARE(inodes.size(), 5);
        QVERIFY(host->logLines("Virtual camera sender exited 0").size() >= 4);
    }

    // A refused frame program: nothing starts and nothing is published; the status is why the
    // program is refused (not that the output is being prepared), which the log says too.
    void badSignatureStartsNothing_data() {
        QTest::addColumn<QString>("installation");
        QTest::addColumn<QString>("reason");  // %1: the program's path
        QTest::newRow("unsigned program")
            << "unsigned"
            << "The camera is not fed: the camera frame program is not signed. Reinstall Tavrin "
               "from a signed installation.";
        QTest::newRow("program of another team")
            << "foreign"
            << "The camera is not fed: the camera frame program is signed by another team "
               "(OTHERTEAM) than this copy of Tavrin (TESTTEAM). Reinstall Tavrin.";
        QTest::newRow("program signed as another program")
            << "other-program"
            << "The camera is not fed: the camera frame program is signed as another program "
               "(com.corvanta.tavrin3.camera-service). Reinstall Tavrin.";
        QTest::newRow("program signed under another root")
            << "stranger"
            << "The camera is not fed: the camera frame program's signature does not hold under "
               "this installation's root certificate. Reinstall Tavrin from its distributor.";
        QTest::newRow("controller without a team")
            << "unsigned-host"
            << "The camera is not fed: this copy of Tavrin is not signed, so it cannot tell its "
               "own camera frame program from any other. Use an installation its distributor "
               "has signed.";
        QTest::newRow("installation without a root")
            << "no-root"
            << "The camera is not fed: this installation has no maker's root certificate, so the "
               "camera frame program's signature cannot be checked. Ask whoever built or "
               "distributes this copy of Tavrin for an installation that includes it.";
        QTest::newRow("no program")
            << "no-feeder"
            << "The camera is not fed: the camera frame program is missing (%1). Reinstall "
               "Tavrin.";
    }
    void badSignatureStartsNothing() {
        QFETCH(QString, installation);
        QFETCH(QString, reason);
        const QString path = installations[installation] + "/libexec/tavrin/tavrin-camera-output";
        if (reason.contains("%1"))
            reason = reason.arg(path);
        std::unique_ptr<Host> host = runningHost(installation, "exit");
        QVERIFY(host);
        QTRY_COMPARE_WITH_TIMEOUT(host->logTimes(kInvalidSender).size(), 1, 20000);
        QCOMPARE(host->logLines(kInvalidSender)[0], kInvalidSender + " " + path + " - " + reason);
        QCOMPARE(host->command("refusal", "refusal "), "refusal " + reason);
        QCOMPARE(host->status(), reason);
        QCOMPARE(host->stubEvents().size(), 0);
        // Switched off, the program is still refused: the settings page says why beside its
        // controls whether the camera is on or off.
        QCOMPARE(host->command("disable", "set ").section(' ', 0, 1), QString("set 1"));
        QCOMPARE(host->command("wait 300", "waited"), QString("waited"));
        QCOMPARE(host->command("refusal", "refusal "), "refusal " + reason);
        QCOMPARE(host->status(), english("virtual_camera.mac.off"));
    }

    // With the camera off from the start the program is judged all the same, so the reason is
    // known before the operator switches the camera on; nothing starts and nothing is logged as
    // a refused start. Switched on, the first refusal is logged once.
    void refusalIsKnownWhileTheCameraIsOff() {
        const QString reason =
            "The camera is not fed: this copy of Tavrin is not signed, so it cannot tell its own "
            "camera frame program from any other. Use an installation its distributor has signed.";
        Host host(installations["unsigned-host"], "exit");
        QVERIFY(!host.waitFor("ready").isEmpty());
        QCOMPARE(host.command("disable", "set ").section(' ', 0, 1), QString("set 1"));
        QCOMPARE(host.command("refusal", "refusal "), QString("refusal "));
        QVERIFY(!host.command("runtime", "runtime").isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(host.command("refusal", "refusal "), "refusal " + reason, 20000);
        QCOMPARE(host.status(), english("virtual_camera.mac.off"));
        QVERIFY(host.logTimes(kInvalidSender).isEmpty());
        QCOMPARE(host.stubEvents().size(), 0);
        QCOMPARE(host.command("enable", "set "), QString("set 1"));
        QTRY_COMPARE_WITH_TIMEOUT(host.logTimes(kInvalidSender).size(), 1, 20000);
        QCOMPARE(host.status(), reason);
        QCOMPARE(host.stubEvents().size(), 0);
    }

    // Disabled: within a tick the block is inactive and unpublished and the program asked to
    // end; one that ignores the request is killed once the kill limit has passed; nothing starts
    // until enabled.
    void disablingStopsTheFeeder_data() {
        QTest::addColumn<QString>("mode");
        QTest::newRow("ends when asked") << "heartbeat-stop";
        QTest::newRow("ignores the request") << "ignore-term";
    }
    void disablingStopsTheFeeder() {
        QFETCH(QString, mode);
        std::unique_ptr<Host> host = runningHost("stub", mode);
        QVERIFY(host);
        QCOMPARE(host->waitForStub("start", 1).size(), 1);
        // The program runs and its block is published.
        QTRY_COMPARE_WITH_TIMEOUT(host->status(), english("virtual_camera.mac.extension_wait"),
                                  10000);
        const QString set = host->command("disable", "set ");
        QVERIFY(set.startsWith("set 1 "));
        const quint64 disabledAt = host->valueOf(set, 2);
        const quint64 inactiveAt = host->valueOf(host->waitFor("inactive "), 1);
        const quint64 unpublishedAt = host->valueOf(host->waitFor("unpublished "), 1);
        const QList<StubEvent> terms = host->waitForStub("term", 1);
        QCOMPARE(terms.size(), 1);
        qInfo("inactive after %.1f ms, unpublished after %.1f ms, TERM after %.1f ms",
              double(inactiveAt - disabledAt) / 1e6, double(unpublishedAt - disabledAt) / 1e6,
              double(terms[0].ns - disabledAt) / 1e6);
        QVERIFY(inactiveAt - disabledAt <= 150 * kMs);
        QVERIFY(unpublishedAt - disabledAt <= 150 * kMs);
        QVERIFY(terms[0].ns - disabledAt <= 200 * kMs);
        QTRY_VERIFY_WITH_TIMEOUT(!host->logTimes("Virtual camera sender exited").isEmpty(), 10000);
        const quint64 endedAt = host->logTimes("Virtual camera sender exited")[0];
        if (mode == "ignore-term") {
            QVERIFY(host->logLines("Virtual camera sender exited")[0].contains("CrashExit"));
            // The kill counts from the tick that asked, which follows the disabling.
            const quint64 killAfter = endedAt - disabledAt;
            qInfo("killed %.1f ms after the disabling", double(killAfter) / 1e6);
            QVERIFY(endedAt > terms[0].ns);
            QVERIFY2(killAfter >= kKillMs * kMs, qPrintable(QString::number(killAfter)));
        } else {
            QCOMPARE(host->stubEvents("exit").size(), 1);
        }
        QCOMPARE(host->status(), english("virtual_camera.mac.off"));
        // The next start only follows the enabling.
        QCOMPARE(host->stubEvents("start").size(), 1);
        const quint64 enabling = vcam::nowNs();
        QCOMPARE(host->command("enable", "set "), QString("set 1"));
        const QList<StubEvent> starts = host->waitForStub("start", 2);
        QCOMPARE(starts.size(), 2);
        QVERIFY(starts[1].ns > enabling);
    }

    void destructorKillsAFeederThatIgnoresTerm() {
        std::unique_ptr<Host> host = runningHost("stub", "ignore-term");
        QVERIFY(host);
        const QList<StubEvent> starts = host->waitForStub("start", 1);
        QCOMPARE(starts.size(), 1);
        const QString destroyed = host->command("destroy", "destroyed ");
        QVERIFY(!destroyed.isEmpty());
        const quint64 took = host->valueOf(destroyed, 1);
        qInfo("destructor took %.1f ms", double(took) / 1e6);
        QVERIFY2(took >= 200 * kMs && took < 600 * kMs, qPrintable(QString::number(took)));
        QCOMPARE(host->waitForStub("term", 1).size(), 1);
        QVERIFY(host->stubEvents("exit").isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(processGone(starts[0].pid), 5000);
    }

    void statusFollowsTheOutputState_data() {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("senderState");  // -1: nothing published
        QTest::addColumn<QString>("text");
        QTest::newRow("OFF") << false << 2 << "Virtual camera output is OFF.";
        QTest::newRow("preparing") << true << -1 << "Preparing the virtual camera output.";
        QTest::newRow("extension wait")
            << true << 0
            << "Waiting for the camera service. Press Start Camera Service to start it.";
        QTest::newRow("receiver wait")
            << true << 1 << "Camera connected. Waiting for a receiving app.";
        QTest::newRow("sending") << true << 2 << "Sending ON AIR video (1920×1080 / 30 fps).";
        QTest::newRow("source wait")
            << true << 3 << "Camera connected. Waiting for the ON AIR frame.";
        QTest::newRow("unknown state")
            << true << 7
            << "Waiting for the camera service. Press Start Camera Service to start it.";
    }
    void statusFollowsTheOutputState() {
        QFETCH(bool, enabled);
        QFETCH(int, senderState);
        QFETCH(QString, text);
        std::shared_ptr<vcam::Mapping> mapping = vcam::createControllerChannel();
        QVERIFY(mapping->frame);
        if (senderState >= 0) {
            mapping->frame->senderState = std::uint32_t(senderState);
            vcam::setPublishedMapping(mapping);
        }
        vcam::storeEnabledFlag(enabled);
        QCOMPARE(virtualCameraStatus(), text);
    }

    // A setting that cannot be saved leaves the file and the in-memory flag as they were.
    void unsavedSettingChangesNothing_data() {
        QTest::addColumn<QString>("failure");
        QTest::newRow("read-only file") << "file";
        QTest::newRow("read-only folder") << "folder";
    }
    void unsavedSettingChangesNothing() {
        QFETCH(QString, failure);
        QTemporaryDir directory(test::scratchDirectory() + "/settings-XXXXXX");
        QVERIFY(directory.isValid());
        const QString path = directory.filePath("user.ini");
        QCoreApplication::instance()->setProperty("tavrin.settingsFile", path);
        {
            QSettings settings(path, QSettings::IniFormat);
            settings.setValue("other/key", 7);
        }
        QVERIFY(setVirtualCameraEnabled(true));
        QVERIFY(virtualCameraEnabled());
        reloadVirtualCameraEnabled();
        QVERIFY(virtualCameraEnabled());
        const QByteArray before = fileContent(path);
        QVERIFY(before.contains("enabled=true"));
        if (failure == "file")
            QVERIFY(QFile::setPermissions(path, QFile::ReadOwner));
        else
            QVERIFY(QFile::setPermissions(directory.path(), QFile::ReadOwner | QFile::ExeOwner));
        {
            const FilePermissionsEnforced enforced;
            QVERIFY(!setVirtualCameraEnabled(false));
        }
        QFile::setPermissions(directory.path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY(virtualCameraEnabled());
        QCOMPARE(fileContent(path), before);
        QCoreApplication::instance()->setProperty("tavrin.settingsFile", QVariant());
    }

    // Where the activation cannot work, the reason is known before it is asked for (the page
    // shows it beside its disabled buttons), and asking gives the same answer.
    void activation_data() {
        QTest::addColumn<QString>("installation");
        QTest::addColumn<QString>("unavailable");  // empty: activation can work
        QTest::addColumn<bool>("submitted");
        QTest::addColumn<QString>("text");  // the status once the activation is over
        const QString buildTree =
            "Only an installed Tavrin can start the camera service; this copy runs from a build "
            "tree.";
        const QString missing = scratch.path() + "/no-service/libexec/tavrin/tavrin-camera-service";
        QTest::newRow("build tree") << "stub" << buildTree << false << buildTree;
        QTest::newRow("installation with the service")
            << "real" << QString() << true << activatedText();
        QTest::newRow("service missing")
            << "no-service"
            << "The camera service cannot be started: its program is missing (" + missing
                   + "). Reinstall Tavrin."
            << false
            << "Camera activation failed: The camera service program is missing: " + missing;
        QTest::newRow("service never answers")
            << "mute-service" << QString() << true
            << "Camera activation failed: The camera service did not answer within 5 s.";
    }
    void activation() {
        QFETCH(QString, installation);
        QFETCH(QString, unavailable);
        QFETCH(bool, submitted);
        QFETCH(QString, text);
        Host host(installations[installation], "silent");
        QVERIFY(!host.waitFor("ready").isEmpty());
        QCOMPARE(host.command("unavailable", "unavailable "), "unavailable " + unavailable);
        const quint64 requested = vcam::nowNs();
        QCOMPARE(host.command("activate", "activate "), QString("activate %1").arg(submitted));
        if (submitted) {
            const QString during = host.status();
            QVERIFY2(during == english("virtual_camera.mac.activating") || during == text,
                     qPrintable(during));
        }
        QTRY_COMPARE_WITH_TIMEOUT(host.status(), text, 10000);
        if (installation == "real")
            QVERIFY(tavrin::test::cameraServicePid(host.runtimeDirectory()) > 0);
        if (installation == "mute-service")
            QVERIFY(vcam::nowNs() - requested >= 5000 * kMs);
    }

    // With a user service manager the shipped unit is linked and started; without one, or with
    // a unit naming another installation, the service runs as a program of its own; a manager
    // that never answers does not hold the activation past 5 s.
    void activationThroughTheServiceManager_data() {
        QTest::addColumn<QString>("manager");
        QTest::addColumn<bool>("movedUnit");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<bool>("activated");
        const QString unit = scratch.path() + "/managed/share/tavrin/tavrin-camera.service";
        QTest::newRow("user manager")
            << "answers" << false
            << QStringList{"--user show-environment", "--user link --force " + unit,
                           "--user start tavrin-camera.service"}
            << true;
        QTest::newRow("no user manager")
            << "absent" << false << QStringList{"--user show-environment"} << true;
        QTest::newRow("unit of a moved installation") << "answers" << true << QStringList{} << true;
        QTest::newRow("manager never answers")
            << "hang" << false << QStringList{"--user show-environment"} << false;
    }
    void activationThroughTheServiceManager() {
        QFETCH(QString, manager);
        QFETCH(bool, movedUnit);
        QFETCH(QStringList, calls);
        QFETCH(bool, activated);
        const QString root = installations["managed"];
        const QString unit = root + "/share/tavrin/tavrin-camera.service";
        const QString service = root + "/libexec/tavrin/tavrin-camera-service";
        QVERIFY(addontest::writeFile(
            unit, "[Service]\nExecStart=" + (movedUnit ? "/opt/elsewhere" : root).toUtf8()
                      + "/libexec/tavrin/tavrin-camera-service\n"));
        const QString log = root + "/systemctl-" + manager + ".log";
        QFile::remove(log);
        Host host(root, "silent",
                  {{"PATH", root + "/fake-bin:" + qEnvironmentVariable("PATH")},
                   {"FAKE_SYSTEMCTL_LOG", log},
                   {"FAKE_SYSTEMCTL_MODE", manager},
                   {"FAKE_SYSTEMCTL_SERVICE", service}});
        QVERIFY(!host.waitFor("ready").isEmpty());
        const quint64 requested = vcam::nowNs();
        QCOMPARE(host.command("activate", "activate "), QString("activate 1"));
        const QString text =
            activated ? activatedText()
                      : "Camera activation failed: The camera service did not answer within 5 s.";
        QTRY_COMPARE_WITH_TIMEOUT(host.status(), text, 15000);
        if (!activated)
            QVERIFY(vcam::nowNs() - requested < 7000 * kMs);
        const QString called = QString::fromUtf8(fileContent(log)).trimmed();
        QCOMPARE(called.isEmpty() ? QStringList{} : called.split('\n'), calls);
    }

    // The unit file is used only while it starts this installation's service.
    void unitFileNamesTheService_data() {
        QTest::addColumn<QByteArray>("contents");  // empty: no file
        QTest::addColumn<bool>("used");
        const QByteArray service = "/opt/tavrin/libexec/tavrin/tavrin-camera-service";
        QTest::newRow("this service") << "[Service]\nExecStart=" + service + "\n" << true;
        QTest::newRow("spaces and a redundant slash") << QByteArray(
            "[Service]\nExecStart= /opt/tavrin//libexec/tavrin/tavrin-camera-service \n")
                                                      << true;
        QTest::newRow("another installation")
            << QByteArray("[Service]\nExecStart=/srv/tavrin/libexec/tavrin/tavrin-camera-service\n")
            << false;
        QTest::newRow("no start line") << QByteArray("[Service]\nType=simple\n") << false;
        QTest::newRow("no file") << QByteArray() << false;
    }
    void unitFileNamesTheService() {
        QFETCH(QByteArray, contents);
        QFETCH(bool, used);
        const QString unit = test::scratchDirectory() + "/unit-" + QTest::currentDataTag();
        if (!contents.isEmpty())
            QVERIFY(addontest::writeFile(unit, contents));
        QCOMPARE(vcam::unitStartsService(unit, "/opt/tavrin/libexec/tavrin/tavrin-camera-service"),
                 used);
    }

    // The unit the build ships in its resources folder starts the build's own service.
    void shippedUnitStartsTheService() {
        const QString build = test::buildRoot();
        QVERIFY(vcam::unitStartsService(build + "/share/tavrin/tavrin-camera.service",
                                        build + "/libexec/tavrin/tavrin-camera-service"));
    }

    // The activated text stays 5 s; a message set meanwhile is not cleared by its timer.
    void activatedTextStaysFiveSeconds() {
        Host host(installations["real"], "silent");
        QVERIFY(!host.waitFor("ready").isEmpty());
        const QString activated = activatedText();
        QCOMPARE(host.command("activate", "activate "), QString("activate 1"));
        QTRY_COMPARE_WITH_TIMEOUT(host.status(), activated, 10000);
        const quint64 shownAt = vcam::nowNs();
        QTRY_VERIFY_WITH_TIMEOUT(host.status() != activated, 10000);
        const quint64 shownFor = vcam::nowNs() - shownAt;
        qInfo("activated text shown %.2f s", double(shownFor) / 1e9);
        QVERIFY(shownFor >= 4800 * kMs && shownFor < 6000 * kMs);
        QCOMPARE(host.status(), english("virtual_camera.mac.off"));

        // Activated again, then a different message before its timer runs out.
        QCOMPARE(host.command("activate", "activate "), QString("activate 1"));
        QTRY_COMPARE_WITH_TIMEOUT(host.status(), activated, 10000);
        QVERIFY(markDistribution("real", false));
        QCOMPARE(host.command("activate", "activate "), QString("activate 0"));
        QVERIFY(markDistribution("real"));
        const QString other = english("virtual_camera.mac.applications");
        QCOMPARE(host.status(), other);
        // The clearing timer of the second activation has run by the time this answers.
        QCOMPARE(host.command("wait 5500", "waited", 20000), QString("waited"));
        QCOMPARE(host.status(), other);
    }

    // The real service and frame program: the host's ON AIR frames reach a camera client.
    void framesReachACameraClient() {
        Host host(installations["real"], "");
        QVERIFY(!host.waitFor("ready").isEmpty());
        QCOMPARE(host.command("activate", "activate "), QString("activate 1"));
        QTRY_COMPARE_WITH_TIMEOUT(host.status(), activatedText(), 10000);
        camera::CameraClient viewer;
        QVERIFY(viewer.connect((host.runtimeDirectory() + "/tavrin-camera.sock").toStdString()));
        QVERIFY(viewer.start(camera::Stream::Source).ok);
        QVERIFY(!host.command("publish", "publishing").isEmpty());
        QCOMPARE(host.command("enable", "set "), QString("set 1"));
        QVERIFY(!host.command("runtime", "runtime").isEmpty());

        QImage pattern(1920, 1080, QImage::Format_ARGB32);
        for (int y = 0; y < pattern.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(pattern.scanLine(y));
            for (int x = 0; x < pattern.width(); ++x)
                row[x] = qRgba(x & 255, y & 255, (x * 3 + y) & 255, 255);
        }
        int patternFrames = 0;
        (void)QTest::qWaitFor(
            [&] {
                if (!viewer.pump(50))
                    return true;
                while (std::optional<camera::ServedFrame> frame = viewer.takeFrame())
                    if (std::memcmp(frame->memory->pixels, pattern.constBits(), 1920 * 1080 * 4)
                        == 0)
                        ++patternFrames;
                return patternFrames >= 3;
            },
            30000);
        QVERIFY2(patternFrames >= 3, qPrintable(QString::number(patternFrames)));
        // A loaded machine can hold the host's frames back long enough for the status to say
        // that the camera waits for them, and each look at the status is a round trip to the
        // host: the status is waited for as long as the frames were.
        QTRY_COMPARE_WITH_TIMEOUT(host.status(),
                                  QString("Sending ON AIR video (1920×1080 / 30 fps)."), 30000);
        QVERIFY(host.logTimes(kInvalidSender).isEmpty());
    }

    // The signing tool runs beside the tick: the host answers while the tool is held, nothing
    // starts until it answers, and a program that did not change is not checked again at its
    // next starts.
    void signatureCheckNeverHoldsTheTick() {
        const QString tool = installations["slow-tool"] + "/libexec/tavrin/tavrin-codesign";
        const auto calls = [&] { return fileContent(tool + ".calls").count('\n'); };
        std::unique_ptr<Host> host = runningHost("slow-tool", "exit");
        QVERIFY(host);
        QTRY_VERIFY_WITH_TIMEOUT(calls() > 0, 10000);
        QCOMPARE(host->status(), english("virtual_camera.mac.helper_wait"));
        QCOMPARE(host->command("wait 300", "waited"), QString("waited"));
        QVERIFY(host->stubEvents("start").isEmpty());
        QVERIFY(addontest::writeFile(tool + ".go", "go\n"));
        QCOMPARE(host->waitForStub("start", 1, 30000).size(), 1);
        const int checked = calls();
        // Each further start would need a call of its own; none is made.
        QCOMPARE(host->waitForStub("start", 4, 30000).size(), 4);
        QCOMPARE(calls(), checked);
    }

    // A signing tool that gave no answer says nothing about the files: the next attempt, after
    // the retry pause, asks again and starts the program.
    void unansweredCheckIsAskedAgain() {
        std::unique_ptr<Host> host = runningHost("flaky-tool", "silent");
        QVERIFY(host);
        const QList<StubEvent> starts = host->waitForStub("start", 1, 20000);
        QCOMPARE(starts.size(), 1);
        const QList<quint64> refused = host->logTimes(kInvalidSender);
        QCOMPARE(refused.size(), 1);
        QVERIFY(starts[0].ns - refused[0] >= kRetryMs * kMs);
    }

    // A frame program replaced on disk is checked again: an unsigned one is refused, the signed
    // one put back starts again. The log says each new reason once, not at every retry.
    void replacedFeederIsCheckedAgain() {
        const QString root = installations["swap"];
        const QString feeder = root + "/libexec/tavrin/tavrin-camera-output";
        const auto replace = [&](const QString& with) {
            QFile::remove(feeder + ".new");
            return QFile::copy(with, feeder + ".new")
                   && std::rename(QFile::encodeName(feeder + ".new").constData(),
                                  QFile::encodeName(feeder).constData())
                          == 0;
        };
        std::unique_ptr<Host> host = runningHost("swap", "exit");
        QVERIFY(host);
        QCOMPARE(host->waitForStub("start", 2).size(), 2);
        QVERIFY(replace(root + "/unsigned-camera-output"));
        QTRY_COMPARE_WITH_TIMEOUT(host->logTimes(kInvalidSender).size(), 1, 20000);
        const quint64 refusedAt = host->logTimes(kInvalidSender)[0];
        const int startsBefore = host->stubEvents("start").size();
        // Refused again at every retry for the same reason: nothing more is said.
        QCOMPARE(host->command(QString("wait %1").arg(2 * kRetryMs + 500), "waited"),
                 QString("waited"));
        QCOMPARE(host->logTimes(kInvalidSender).size(), 1);
        // Another reason is said once.
        QVERIFY(replace(root + "/foreign-camera-output"));
        QTRY_COMPARE_WITH_TIMEOUT(host->logTimes(kInvalidSender).size(), 2, 20000);
        QVERIFY(host->logLines(kInvalidSender)[1].contains("signed by another team (OTHERTEAM)"));
        QVERIFY(replace(root + "/signed-camera-output"));
        const QList<StubEvent> starts = host->waitForStub("start", startsBefore + 1, 20000);
        QCOMPARE(starts.size(), startsBefore + 1);
        QVERIFY(starts.last().ns - refusedAt >= kRetryMs * kMs);
        QCOMPARE(host->logTimes(kInvalidSender).size(), 2);
        QCOMPARE(host->command("refusal", "refusal "), QString("refusal "));
    }

    // While this installation's exporter runs, the video device it feeds is an own camera: the
    // camera monitor's worker finds it, the guard refuses it and the monitor no longer lists it.
    void loopbackDeviceIsOwnWhileExported() {
        const QString device = "platform:v4l2loopback-000/Tavrin Virtual Camera";
        const QString id = "avfoundation:" + device;
        Host host(installations["loopback"], "silent");
        QVERIFY(!host.waitFor("ready").isEmpty());
        QCOMPARE(host.command("camera " + device, "camera"), QString("camera"));
        QVERIFY(!host.command("runtime", "runtime").isEmpty());
        QCOMPARE(host.command("monitor", "monitor"), QString("monitor"));
        QTRY_COMPARE_WITH_TIMEOUT(host.command("cameras", "cameras "), "cameras " + id, 10000);
        QCOMPARE(host.command("allowed " + id, "allowed "), QString("allowed 1 "));
        QProcess exporter;
        exporter.start(installations["loopback"] + "/libexec/tavrin/tavrin-camera-v4l2", {"60"});
        QVERIFY(exporter.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(host.command("allowed " + id.toLower(), "allowed "),
                                  "allowed 0 " + kFeedback, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(host.command("cameras", "cameras "), QString("cameras "), 10000);
        QCOMPARE(host.command("allowed avfoundation:usb-cam", "allowed "), QString("allowed 1 "));
        exporter.kill();
        QVERIFY(exporter.waitForFinished());
        QTRY_COMPARE_WITH_TIMEOUT(host.command("allowed " + id, "allowed "), QString("allowed 1 "),
                                  10000);
        QTRY_COMPARE_WITH_TIMEOUT(host.command("cameras", "cameras "), "cameras " + id, 10000);
        QCOMPARE(host.command("allowed " + kOwnId, "allowed "), "allowed 0 " + kFeedback);
    }

    // The folder button's outcome is xdg-open's: shown when it ends well, else why not in its
    // own words, also when it cannot be started at all.
    void settingsOpenTheServiceFolder_data() {
        QTest::addColumn<QString>("opener");  // the stand-in's script; empty: none on the PATH
        QTest::addColumn<bool>("opened");
        QTest::addColumn<QString>("failure");
        QTest::newRow("shown") << "echo \"$1\" > \"$0.log\"; exit 0" << true << QString();
        QTest::newRow("no method")
            << "echo \"$1\" > \"$0.log\"\n"
               "echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3"
            << false << "xdg-open: no method available for opening '%1'";
        QTest::newRow("silent failure")
            << "echo \"$1\" > \"$0.log\"; exit 4" << false << "xdg-open ended with status 4";
        QTest::newRow("no xdg-open")
            << QString() << false << "xdg-open: execvp: No such file or directory";
    }
    void settingsOpenTheServiceFolder() {
        QFETCH(QString, opener);
        QFETCH(bool, opened);
        QFETCH(QString, failure);
        const QString folder = installationFolder(InstallationFolder::Resources);
        const QString bin = scratch.path() + "/opener-" + QTest::currentDataTag();
        QVERIFY(QDir().mkpath(bin));
        if (!opener.isEmpty()) {
            QFile script(bin + "/xdg-open");
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write("#!/bin/sh\n" + opener.toUtf8() + "\n");
            script.close();
            QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin));
        const auto restore = qScopeGuard([&] { qputenv("PATH", path); });
        std::optional<platform::DesktopOpenResult> result;
        QObject context;
        openVirtualCameraSettings(&context,
                                  [&](const platform::DesktopOpenResult& done) { result = done; });
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 10000);
        QCOMPARE(result->opened, opened);
        QCOMPARE(result->failure, failure.contains("%1") ? failure.arg(folder) : failure);
        if (!opener.isEmpty())
            QCOMPARE(fileContent(bin + "/xdg-open.log").trimmed(), folder.toUtf8());
    }

    void guard_data() {
        // initializing, running, transient (the exported device), removed (the export ended),
        // registered (the same path also finished with: it stays)
        QTest::addColumn<QString>("phase");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("reason");  // empty: allowed
        const QString loop = "avfoundation:platform:v4l2loopback-000/Tavrin Virtual Camera";
        QTest::newRow("initializing: other camera") << "initializing"
                                                    << "avfoundation:usb-cam" << kInitializing;
        QTest::newRow("initializing: own camera") << "initializing" << kOwnId << kInitializing;
        QTest::newRow("initializing: network video") << "initializing"
                                                     << "network-video://studio" << kInitializing;
        QTest::newRow("own camera") << "running" << kOwnId << kFeedback;
        QTest::newRow("own camera, lower case") << "running" << kOwnId.toLower() << kFeedback;
        QTest::newRow("own camera, upper case") << "running" << kOwnId.toUpper() << kFeedback;
        QTest::newRow("other camera") << "running"
                                      << "avfoundation:usb-cam"
                                      << "";
        QTest::newRow("loopback device while exported") << "transient" << loop << kFeedback;
        QTest::newRow("loopback device in other case")
            << "transient" << loop.toUpper() << kFeedback;
        QTest::newRow("loopback device after the export") << "removed" << loop << "";
        QTest::newRow("own camera after the export") << "removed" << kOwnId << kFeedback;
        QTest::newRow("exported device registered for good") << "registered" << loop << kFeedback;
    }
    void guard() {
        QFETCH(QString, phase);
        QFETCH(QString, id);
        QFETCH(QString, reason);
        const QString loop = "avfoundation:platform:v4l2loopback-000/Tavrin Virtual Camera";
        std::optional<UvcSelfCameraRegistration> registration;
        std::unique_ptr<VirtualCameraRuntime> runtime;
        registration.emplace();
        if (phase != "initializing") {
            runtime = std::make_unique<VirtualCameraRuntime>();
            registration->finish(phase == "registered" ? loop : QString());
        }
        if (phase == "transient" || phase == "removed" || phase == "registered")
            setExportedCameraPath(loop);
        if (phase == "removed" || phase == "registered") {
            setExportedCameraPath(QString());
            registration.reset();
        }
        QString held = "held from before";
        QCOMPARE(uvcInputAllowed(id, &held), reason.isEmpty());
        QCOMPARE(held, reason);
    }
};

TAVRIN_TEST(TestCameraRuntime)
#include "tst_camera_runtime.moc"
