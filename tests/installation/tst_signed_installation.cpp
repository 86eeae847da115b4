#include "addon_fixture.h"
#include "addons/addon_internal.h"
#include "addons/addon_registry.h"
#include "camera-service/camera_protocol.h"
#include "common/tavrin_test.h"
#include "controller_program.h"
#include "fifo_reader.h"
#include "platform/processes/process_list.h"
#include "program_fixture.h"
#include "shared/product_identity.h"
#include "x11_windows.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>

#include <signal.h>
#include <sys/stat.h>

// Installations made the way a distributor makes them, run the way an operator runs them. This
// build is installed with `cmake --install`; the maker's root certificate is added by the
// build's own rule configured with a test root (all that configuring a build with a root
// changes: its programs are the same), and every program is signed with
// scripts/sign-installation from a signer the test issues under that root. The installed
// controller then runs under X: its camera frame program feeds the virtual camera, whose
// service the installation's activation starts as a program of its own and whose export writes
// the program's picture to a stand-in for the video device; a test add-on signed under the same
// root is installed through the Add-ons page and loaded after the restart. An installation
// without a root, and one whose root is not the one its programs are signed under, refuse both
// and say why.
class TestSignedInstallation : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void installationIsADistribution();
    void everyProgramIsSigned();
    void signingAgainReplacesTheSignature();
    void signedInstallationRunsEverything();
    void scriptRefusesWhatWouldNotHold_data();
    void scriptRefusesWhatWouldNotHold();
    void installationWithoutARootRefuses();
    void installationUnderAnotherRootRefuses();

private:
    struct Home;
    bool install(const QString& prefix, QByteArray* output);
    bool installRoot(const QString& prefix, const QString& root, QByteArray* output);
    int signInstallation(const QStringList& arguments, QByteArray* output);
    QString queueAddon(const Home& home);
    void finishPage();

    std::unique_ptr<addontest::SigningAuthority> maker_;
    std::unique_ptr<addontest::SigningAuthority> stranger_;
    QString signer_, signerKey_, cameraSigner_, cameraSignerKey_;
    QString signed_;                  // the signed installation
    QString package_;                 // the network-video test add-on, signed by the maker
    std::unique_ptr<QProcess> page_;  // the Add-ons page that queued the add-on
};

namespace {

constexpr int kTimeoutMs = 120000;
const QString kTeam = QStringLiteral("TEAM1");
const QString kNdi = QStringLiteral("tavrin-network-video-addon");
// Nothing is ON AIR: the program is its background colour throughout.
constexpr unsigned char kBackgroundBgra[4] = {0xcc, 0x66, 0x33, 0xff};
const QString kRefused = QStringLiteral("Virtual camera sender signature or team is invalid: ");

QString scratch(const QString& name) {
    return QDir::cleanPath(tavrin::test::scratchDirectory() + "/" + name);
}

bool isElf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly)
           && file.read(4)
                  == QByteArray(
                      "\x7f"
                      "ELF",
                      4);
}

// Every program of an installation: the ELF files of bin/ and libexec/tavrin/.
QStringList programsOf(const QString& prefix) {
    QStringList programs;
    for (const QString& folder : {QStringLiteral("/bin"), QStringLiteral("/libexec/tavrin")}) {
        for (const QFileInfo& file : QDir(prefix + folder).entryInfoList(QDir::Files))
            if (isElf(file.filePath()))
                programs.append(file.filePath());
    }
    return programs;
}

// The bytes a signed program's signature covers: the file without its signature and trailer;
// empty when the file carries none.
QByteArray unsignedBytes(const QString& path) {
    const QByteArray bytes = addontest::readFile(path);
    if (bytes.size() < 16 || !bytes.endsWith("TAVRINSIGv1\n"))
        return QByteArray();
    quint32 signatureBytes = 0;
    std::memcpy(&signatureBytes, bytes.constData() + bytes.size() - 16, 4);
    if (qsizetype(signatureBytes) + 16 > bytes.size())
        return QByteArray();
    return bytes.left(bytes.size() - 16 - qsizetype(signatureBytes));
}

// Every frame of the stand-in is the program's picture: the background colour, pixel by pixel.
bool isProgramPicture(const QByteArray& frame) {
    if (frame.size() != qsizetype(tavrin::camera::kFrameBytes))
        return false;
    for (qsizetype at = 0; at < frame.size(); at += 4)
        if (std::memcmp(frame.constData() + at, kBackgroundBgra, 4) != 0)
            return false;
    return true;
}

// The processes running `program`, with their parents.
QList<QPair<qint64, qint64>> processesOf(const QString& program) {
    QList<QPair<qint64, qint64>> found;
    QList<qint64> processes;
    if (!tavrin::platform::listUserProcesses(&processes))
        return found;
    for (const qint64 process : std::as_const(processes)) {
        if (!tavrin::platform::processRunning(process)
            || tavrin::platform::processExecutable(process) != program)
            continue;
        QFile stat("/proc/" + QString::number(process) + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        found.append(
            {process, text.mid(text.lastIndexOf(')') + 2).split(' ').value(1).toLongLong()});
    }
    return found;
}

// The processes that run a program below `folder`.
QList<qint64> processesBelow(const QString& folder) {
    QList<qint64> found;
    QList<qint64> processes;
    if (!tavrin::platform::listUserProcesses(&processes))
        return found;
    const QString prefix = QFileInfo(folder).canonicalFilePath() + "/";
    for (const qint64 process : std::as_const(processes)) {
        if (tavrin::platform::processRunning(process)
            && tavrin::platform::processExecutable(process).startsWith(prefix))
            found.append(process);
    }
    return found;
}

// Ends what the installations still run: the camera service, which outlives every controller
// by design, and whatever a failed test left behind.
void stopProcessesBelow(const QString& folder) {
    for (const qint64 process : processesBelow(folder))
        ::kill(pid_t(process), SIGTERM);
    if (QTest::qWaitFor([&] { return processesBelow(folder).isEmpty(); }, 20000))
        return;
    for (const qint64 process : processesBelow(folder))
        ::kill(pid_t(process), SIGKILL);
    (void)QTest::qWaitFor([&] { return processesBelow(folder).isEmpty(); }, 20000);
}

QString addonState(const QString& bin) {
    return tavrin::addons::stateDirectory(bin);
}

// What holds up the add-on managers of an installation: its restart and error logs and the
// programs of it that run.
QString managerTrace(const QString& bin) {
    QString trace =
        QString::fromUtf8(addontest::readFile(addonState(bin) + "/restart.log")
                          + addontest::readFile(addonState(bin) + "/manager-error.log"));
    for (const qint64 process : processesBelow(QFileInfo(bin).path()))
        trace += QStringLiteral("\nrunning %1 %2")
                     .arg(process)
                     .arg(tavrin::platform::processExecutable(process));
    return trace;
}

}  // namespace

// The private home of the controllers of one installation (their own settings, data, logs and
// runtime folder, off the test's session bus so that no user service manager is reached), with
// the settings an operator would have made: the virtual camera on, the network-video input on,
// a background colour for the program, no update check. While it lives, the add-on library
// finds the installation's add-on state here as the installation's own programs find it (this
// test is no distribution and has a home of its own).
struct TestSignedInstallation::Home {
    explicit Home(const QString& prefix) : prefix(prefix), root(prefix + "-home") {
        savedState =
            std::exchange(tavrin::addons::stateOverride(),
                          data() + "/Tavrin3/addon-manager/" + tavrin::addons::rootKey(bin()));
        QDir().mkpath(root + "/run");
        QFile::setPermissions(root + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                 | QFileDevice::ExeOwner);
        QSettings settings(data() + "/Tavrin3/user.ini", QSettings::IniFormat);
        settings.setValue("virtualCamera/enabled", true);
        settings.setValue("networkVideo/inputEnabled", true);
        settings.setValue("player/backgroundColor", "#3366cc");
        settings.setValue("updates/checkAutomatically", false);
        settings.sync();
    }
    ~Home() { tavrin::addons::stateOverride() = savedState; }
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;
    QString data() const { return root + "/data"; }
    QString logs() const { return data() + "/Tavrin3/logs"; }
    QString bin() const { return prefix + "/bin"; }
    QMap<QString, QString> environment() const {
        return {{"XDG_DATA_HOME", data()},
                {"XDG_CONFIG_HOME", root + "/config"},
                {"XDG_CACHE_HOME", root + "/cache"},
                {"XDG_RUNTIME_DIR", root + "/run"},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root + "/run/no-bus"}};
    }
    QProcessEnvironment processEnvironment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QMap<QString, QString> own = this->environment();
        for (auto it = own.begin(); it != own.end(); ++it)
            environment.insert(it.key(), it.value());
        return environment;
    }
    // Starts the installed controller on the test's X server.
    void start(QProcess& controller, const QStringList& arguments = {},
               QMap<QString, QString> extra = {}) const {
        const QMap<QString, QString> own = environment();
        for (auto it = own.begin(); it != own.end(); ++it)
            extra.insert(it.key(), it.value());
        startController(controller, bin() + "/tavrin", arguments, "xcb", QString(), extra);
    }
    QStringList messages(qint64 pid) const { return logMessages(pid, logs()); }
    QStringList messagesStarting(qint64 pid, const QString& prefix) const {
        return messages(pid).filter(QRegularExpression("^" + QRegularExpression::escape(prefix)));
    }
    bool ready(qint64 pid) const { return controllerReady(pid, logs()); }
    // The address space of the process holds an add-on loaded from its verified copy.
    static bool addonLoaded(qint64 pid) {
        QFile maps("/proc/" + QString::number(pid) + "/maps");
        return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("/memfd:tavrin-verified");
    }

    QString prefix;
    QString root;
    QString savedState;
};

bool TestSignedInstallation::install(const QString& prefix, QByteArray* output) {
    return addontest::run(TAVRIN_CMAKE_COMMAND,
                          {"--install", tavrin::test::buildRoot(), "--prefix", prefix}, output)
           == 0;
}

// The build's own rule for the maker's root certificate, configured with `root` and installed.
bool TestSignedInstallation::installRoot(const QString& prefix, const QString& root,
                                         QByteArray* output) {
    const QString build = scratch("root-build-" + QFileInfo(prefix).fileName());
    return addontest::run(TAVRIN_CMAKE_COMMAND,
                          {"-S", tavrin::test::sourceRoot() + "/tests/addons/codesign_root", "-B",
                           build, "-DTAVRIN_CODESIGN_ROOT=" + root},
                          output)
               == 0
           && addontest::run(TAVRIN_CMAKE_COMMAND, {"--install", build, "--prefix", prefix}, output)
                  == 0;
}

int TestSignedInstallation::signInstallation(const QStringList& arguments, QByteArray* output) {
    return addontest::run(tavrin::test::sourceRoot() + "/scripts/sign-installation", arguments,
                          output);
}

// Installs the test add-on through the Add-ons page of the installation, as an operator does;
// the page's process stays (the add-on manager waits for it) until `finishPage`.
QString TestSignedInstallation::queueAddon(const Home& home) {
    const QString program = home.bin() + "/page_install";
    QFile::remove(program);
    if (!QFile::copy(tavrin::test::buildRoot() + "/tests/page_install", program))
        return "page not copied";
    page_ = std::make_unique<QProcess>();
    page_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    page_->setProcessEnvironment(home.processEnvironment());
    page_->start(program, {"install", package_});
    while (page_->canReadLine() || page_->waitForReadyRead(kTimeoutMs)) {
        const QByteArray line = page_->readLine().trimmed();
        if (line == "queued" || line.startsWith("failed"))
            return QString::fromUtf8(line);
    }
    return "no answer";
}

void TestSignedInstallation::finishPage() {
    if (!page_)
        return;
    page_->closeWriteChannel();
    if (!page_->waitForFinished(kTimeoutMs))
        page_->kill();
    page_->waitForFinished(kTimeoutMs);
    page_.reset();
}

void TestSignedInstallation::initTestCase() {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QFAIL("DISPLAY is not set; scripts/test starts Xvfb for these tests");
    maker_ = std::make_unique<addontest::SigningAuthority>(scratch("maker-ca"));
    stranger_ = std::make_unique<addontest::SigningAuthority>(scratch("stranger-ca"));
    QVERIFY(maker_->ready() && stranger_->ready());
    QString failure;
    maker_->setSignerName("com.corvanta.tavrin3");
    QVERIFY2(maker_->issue(kTeam, &signer_, &signerKey_, &failure), qPrintable(failure));
    maker_->setSignerName(tavrin::camera::kProducerIdentifier);
    QVERIFY2(maker_->issue(kTeam, &cameraSigner_, &cameraSignerKey_, &failure),
             qPrintable(failure));
    maker_->setSignerName("com.example.tavrin-network-video-addon");
    const QByteArray addon = maker_->sign(addontest::readFile(NVTEST_ADDON), kTeam, &failure);
    QVERIFY2(!addon.isEmpty(), qPrintable(failure));
    package_ = scratch("packages/network-video-1.0.0.tavrinaddon");
    QVERIFY(addontest::writeFile(
        package_, addontest::zipArchive(addontest::packageEntries(kNdi, "1.0.0", addon))));

    // The signed installation the tests share.
    signed_ = scratch("signed");
    QByteArray output;
    QVERIFY2(install(signed_, &output), output.constData());
    QVERIFY2(installRoot(signed_, maker_->rootCertificate(), &output), output.constData());
    QCOMPARE(addontest::readFile(signed_ + "/share/tavrin/codesign-root.pem"),
             addontest::readFile(maker_->rootCertificate()));
    QVERIFY2(signInstallation({"--signer", signer_, signerKey_, "--camera-signer", cameraSigner_,
                               cameraSignerKey_, signed_},
                              &output)
                 == 0,
             output.constData());
}

void TestSignedInstallation::cleanup() {
    finishPage();
    stopProcessesBelow(tavrin::test::scratchDirectory());
}

// `cmake --install` makes a distribution; the build tree stays the development profile.
void TestSignedInstallation::installationIsADistribution() {
    QCOMPARE(addontest::readFile(signed_ + "/share/tavrin/tavrin-distribution.txt"),
             QByteArray("Tavrin3\n"));
    QVERIFY(tavrin::isDistributionDirectory(signed_ + "/bin"));
    QCOMPARE(tavrin::profileWord(signed_ + "/bin"), QString("Tavrin3"));
    const QString build = tavrin::test::buildRoot();
    QVERIFY(!QFile::exists(build + "/share/tavrin/tavrin-distribution.txt"));
    QCOMPARE(tavrin::profileWord(build + "/bin"), QString("Tavrin3-Dev"));
}

// Every program is signed by the team, each as the installation's own tool checks it, the
// camera frame program under its own identifier; what the signature covers is the installed
// program itself.
void TestSignedInstallation::everyProgramIsSigned() {
    const QString tool = signed_ + "/libexec/tavrin/tavrin-codesign";
    const QStringList programs = programsOf(signed_);
    QVERIFY(programs.contains(signed_ + "/bin/tavrin"));
    QVERIFY(programs.contains(signed_ + "/libexec/tavrin/tavrin-camera-service"));
    QByteArray output;
    for (const QString& program : programs) {
        QCOMPARE(addontest::run(tool, {"--verify", "--strict", program}, &output), 0);
        QCOMPARE(addontest::run(tool, {"-dv", "--verbose=4", program}, &output), 0);
        QVERIFY2(output.contains("\nTeamIdentifier=" + kTeam.toUtf8() + "\n"), output.constData());
        const bool camera = program.endsWith("/libexec/tavrin/tavrin-camera-output");
        QCOMPARE(output.contains("\nIdentifier=com.corvanta.tavrin3.camera-output\n"), camera);
    }
    QCOMPARE(unsignedBytes(signed_ + "/bin/tavrin"),
             addontest::readFile(tavrin::test::buildRoot() + "/bin/tavrin"));
}

// Signed again (a new signer, say), a program carries the new signature in place of the old
// one, never one over the other.
void TestSignedInstallation::signingAgainReplacesTheSignature() {
    // A small installation: its controller and frame program stand-ins, the signing tool.
    const QString prefix = scratch("small");
    const QByteArray program = addontest::readFile("/bin/true");
    QVERIFY(addontest::writeExecutable(prefix + "/bin/tavrin", program));
    QVERIFY(addontest::writeExecutable(prefix + "/libexec/tavrin/tavrin-camera-output", program));
    QVERIFY(addontest::writeExecutable(
        prefix + "/libexec/tavrin/tavrin-codesign",
        addontest::readFile(tavrin::test::buildRoot() + "/libexec/tavrin/tavrin-codesign")));
    QVERIFY(addontest::writeFile(prefix + "/share/tavrin/tavrin-distribution.txt", "Tavrin3\n"));
    QVERIFY(QFile::copy(maker_->rootCertificate(), prefix + "/share/tavrin/codesign-root.pem"));
    QByteArray output;
    for (int round = 0; round < 2; ++round) {
        QVERIFY2(signInstallation({"--signer", signer_, signerKey_, "--camera-signer",
                                   cameraSigner_, cameraSignerKey_, prefix},
                                  &output)
                     == 0,
                 output.constData());
        QCOMPARE(unsignedBytes(prefix + "/bin/tavrin"), program);
        QCOMPARE(unsignedBytes(prefix + "/libexec/tavrin/tavrin-camera-output"), program);
    }
    // The copy of the signing tool is signed like every program, and still answers.
    QCOMPARE(addontest::run(prefix + "/libexec/tavrin/tavrin-codesign",
                            {"--verify", "--strict", prefix + "/bin/tavrin"}, &output),
             0);
}

void TestSignedInstallation::signedInstallationRunsEverything() {
    // The controller, with the camera switched on.
    const Home home(signed_);
    QProcess controller;
    home.start(controller);
    QVERIFY(waitFor(controller, [&] { return home.ready(controller.processId()); }));
    const qint64 first = controller.processId();

    // Activation starts the camera service as a program of its own, off the controller. (The
    // activation-only start ends a while after its request, which itself takes at most 5 s.)
    QProcess activation;
    home.start(activation, {"--activate-virtual-camera"},
               {{"TAVRIN_TEST_ACTIVATION_ONLY_MS", "8000"}});
    QVERIFY(waitFor(activation, [&] {
        return !home.messagesStarting(activation.processId(), "Virtual camera activated").isEmpty();
    }));
    const QString service = signed_ + "/libexec/tavrin/tavrin-camera-service";
    const auto services = processesOf(service);
    QCOMPARE(services.size(), 1);
    QVERIFY(services[0].second != first && services[0].second != activation.processId());

    // The export writes the camera's picture into the stand-in for the video device; the
    // picture is the program's, sent by the installed frame program and passed on by the
    // service that checked its signature.
    const QString fifo = scratch("video-device-stand-in");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    FifoReader device(fifo);
    QVERIFY(device.open());
    auto exporter = std::make_unique<QProcess>();
    const auto stopExport = qScopeGuard([&] {
        exporter->terminate();
        if (!exporter->waitForFinished(kTimeoutMs))
            exporter->kill();
    });
    exporter->setProcessEnvironment(home.processEnvironment());
    exporter->setProcessChannelMode(QProcess::ForwardedChannels);
    exporter->start(signed_ + "/libexec/tavrin/tavrin-camera-v4l2", {"--stand-in", fifo});
    QVERIFY(exporter->waitForStarted(kTimeoutMs));
    QTRY_VERIFY2_WITH_TIMEOUT(isProgramPicture(device.latestFrame()),
                              qPrintable(home.messages(first).join('\n')), kTimeoutMs);
    QVERIFY(!home.messagesStarting(first, "Virtual camera sender started: " + signed_
                                              + "/libexec/tavrin/tavrin-camera-output")
                 .isEmpty());
    QVERIFY(home.messagesStarting(first, kRefused).isEmpty());
    expectCleanExit(activation, 0);

    // The add-on through the Add-ons page; the page asks for a restart, which the next start of
    // the controller carries out while the camera service runs on.
    QCOMPARE(queueAddon(home), QString("queued"));
    X11Windows x(qEnvironmentVariable("DISPLAY"));
    QVERIFY(x.isConnected());
    QVERIFY(x.requestClose(x.windowsTitled("Tavrin Controller", first).value(0)));
    expectCleanExit(controller, 0);
    QProcess handOver;
    home.start(handOver);
    QTRY_VERIFY_WITH_TIMEOUT(x.windowsTitled("Add-ons", handOver.processId()).size() == 1,
                             kTimeoutMs);
    QVERIFY(x.requestClose(x.windowsTitled("Add-ons", handOver.processId()).first()));
    expectCleanExit(handOver, 0);
    finishPage();  // the manager may apply the job once the page's process has ended

    // The manager applies the job and starts the controller again, which loads the add-on.
    QTRY_VERIFY2_WITH_TIMEOUT(programtest::launchedController(home.bin()) > 0,
                              qPrintable(managerTrace(home.bin())), kTimeoutMs);
    const qint64 relaunched = programtest::launchedController(home.bin());
    QTRY_VERIFY_WITH_TIMEOUT(home.ready(relaunched), kTimeoutMs);
    QVERIFY2(!QFile::exists(addonState(home.bin()) + "/" + kNdi + ".error.txt"),
             addontest::readFile(addonState(home.bin()) + "/" + kNdi + ".error.txt").constData());
    QCOMPARE(tavrin::addons::installed(home.bin(), kNdi)
                 .value("manifest")
                 .toObject()
                 .value("version")
                 .toString(),
             QString("1.0.0"));
    QTRY_VERIFY_WITH_TIMEOUT(Home::addonLoaded(relaunched), kTimeoutMs);
    // The camera is fed again by the restarted controller.
    QTRY_VERIFY_WITH_TIMEOUT(
        !home.messagesStarting(relaunched, "Virtual camera sender started: ").isEmpty(),
        kTimeoutMs);
    QVERIFY(x.requestClose(x.windowsTitled("Tavrin Controller", relaunched).value(0)));
    QTRY_VERIFY_WITH_TIMEOUT(!tavrin::platform::processRunning(relaunched), kTimeoutMs);
}

void TestSignedInstallation::scriptRefusesWhatWouldNotHold_data() {
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("message");
    QTest::newRow("signer under another root")
        << "stranger"
        << "signer certificate is not issued under this installation's root";
    QTest::newRow("camera signer named as another program")
        << "camera-name"
        << "the camera frame program must be signed as \"com.corvanta.tavrin3.camera-output\"";
    QTest::newRow("camera signer of another team")
        << "camera-team"
        << "the camera signer's team (TEAM2) is not the signer's team (TEAM1)";
    QTest::newRow("key of another certificate") << "other-key"
                                                << "signer key does not belong to its certificate";
    QTest::newRow("certificate not for code signing")
        << "no-usage"
        << "signer certificate is not issued for code signing";
    QTest::newRow("a build tree") << "build-tree"
                                  << "is no installation but a build tree";
}

// Nothing is signed that would not hold in the installation, and the script says why.
void TestSignedInstallation::scriptRefusesWhatWouldNotHold() {
    QFETCH(QString, situation);
    QFETCH(QString, message);
    QString signer = signer_, signerKey = signerKey_;
    QString camera = cameraSigner_, cameraKey = cameraSignerKey_;
    QString prefix = signed_;
    QString failure;
    if (situation == "stranger") {
        QVERIFY(stranger_->issue(kTeam, &signer, &signerKey, &failure));
    } else if (situation == "camera-name") {
        maker_->setSignerName("com.corvanta.tavrin3");
        QVERIFY(maker_->issue(kTeam, &camera, &cameraKey, &failure));
    } else if (situation == "camera-team") {
        maker_->setSignerName(tavrin::camera::kProducerIdentifier);
        QVERIFY(maker_->issue("TEAM2", &camera, &cameraKey, &failure));
    } else if (situation == "other-key") {
        signerKey = cameraSignerKey_;
    } else if (situation == "no-usage") {
        maker_->setExtendedKeyUsage(QString());
        maker_->setSignerName("com.corvanta.tavrin3");
        QVERIFY(maker_->issue(kTeam, &signer, &signerKey, &failure));
        maker_->setExtendedKeyUsage("codeSigning");
    } else if (situation == "build-tree") {
        prefix = tavrin::test::buildRoot();
    }
    const QByteArray before = QCryptographicHash::hash(addontest::readFile(prefix + "/bin/tavrin"),
                                                       QCryptographicHash::Sha256);
    QByteArray output;
    QCOMPARE(
        signInstallation(
            {"--signer", signer, signerKey, "--camera-signer", camera, cameraKey, prefix}, &output),
        1);
    QVERIFY2(QString::fromUtf8(output).simplified().contains(message), output.constData());
    QCOMPARE(QCryptographicHash::hash(addontest::readFile(prefix + "/bin/tavrin"),
                                      QCryptographicHash::Sha256),
             before);
}

// Installed from a build configured without a root: nothing can be signed for it, its Add-ons
// page offers no install and says why beside the buttons, and its controller feeds no camera
// and says why.
void TestSignedInstallation::installationWithoutARootRefuses() {
    const QString prefix = scratch("without-root");
    QByteArray output;
    QVERIFY2(install(prefix, &output), output.constData());
    QVERIFY(!QFile::exists(prefix + "/share/tavrin/codesign-root.pem"));
    QCOMPARE(signInstallation({"--signer", signer_, signerKey_, "--camera-signer", cameraSigner_,
                               cameraSignerKey_, prefix},
                              &output),
             1);
    QVERIFY2(output.contains("carries no maker's root certificate"), output.constData());

    const Home home(prefix);
    const QString page = prefix + "/bin/page_install";
    QVERIFY(QFile::copy(tavrin::test::buildRoot() + "/tests/page_install", page));
    QProcess refusal;
    refusal.setProcessEnvironment(home.processEnvironment());
    refusal.start(page, {"refusal", "-"});
    QVERIFY(refusal.waitForFinished(kTimeoutMs));
    QCOMPARE(refusal.exitCode(), 0);
    const QString root = prefix + "/share/tavrin/codesign-root.pem";
    QCOMPARE(QString::fromUtf8(refusal.readAllStandardOutput()).trimmed().split('\n'),
             (QStringList{"install 0",
                          "This installation accepts no add-ons: it has no maker's root "
                          "certificate ("
                              + root
                              + "), so no add-on signature can be verified. Ask whoever built "
                                "or distributes this copy of Tavrin for an installation that "
                                "includes it."}));

    QProcess controller;
    home.start(controller);
    QVERIFY(waitFor(controller, [&] {
        return !home.messagesStarting(controller.processId(), kRefused).isEmpty();
    }));
    QCOMPARE(home.messagesStarting(controller.processId(), kRefused),
             QStringList{kRefused + prefix
                         + "/libexec/tavrin/tavrin-camera-output - The camera is not fed: this "
                           "installation has no maker's root certificate, so the camera frame "
                           "program's signature cannot be checked. Ask whoever built or "
                           "distributes this copy of Tavrin for an installation that includes "
                           "it."});
    X11Windows x(qEnvironmentVariable("DISPLAY"));
    QVERIFY(waitFor(controller, [&] { return home.ready(controller.processId()); }));
    QVERIFY(x.requestClose(x.windowsTitled("Tavrin Controller", controller.processId()).value(0)));
    expectCleanExit(controller, 0);
}

// Programs signed under the maker's root in an installation that carries another root (as a
// build configured with that root installs it): the script refuses to sign there, the add-on
// signed under the maker's root is refused when the manager checks it, and the camera frame
// program is refused; each says why.
void TestSignedInstallation::installationUnderAnotherRootRefuses() {
    const QString prefix = scratch("another-root");
    QVERIFY(QProcess::execute("cp", {"-a", signed_, prefix}) == 0);
    QFile::remove(prefix + "/bin/page_install");
    // In place of the maker's root (the copy keeps its time, which the install would take for
    // an unchanged file).
    QVERIFY(QFile::remove(prefix + "/share/tavrin/codesign-root.pem"));
    QByteArray output;
    QVERIFY2(installRoot(prefix, stranger_->rootCertificate(), &output), output.constData());
    QCOMPARE(addontest::readFile(prefix + "/share/tavrin/codesign-root.pem"),
             addontest::readFile(stranger_->rootCertificate()));
    QCOMPARE(signInstallation({"--signer", signer_, signerKey_, "--camera-signer", cameraSigner_,
                               cameraSignerKey_, prefix},
                              &output),
             1);
    QVERIFY2(output.contains("is not issued under this installation's root certificate"),
             output.constData());

    // The page takes the package (the installation has a root); the manager refuses the add-on
    // after the restart, and the restarted controller says so.
    const Home home(prefix);
    QCOMPARE(queueAddon(home), QString("queued"));
    QProcess handOver;
    home.start(handOver);
    X11Windows x(qEnvironmentVariable("DISPLAY"));
    QTRY_VERIFY_WITH_TIMEOUT(x.windowsTitled("Add-ons", handOver.processId()).size() == 1,
                             kTimeoutMs);
    QVERIFY(x.requestClose(x.windowsTitled("Add-ons", handOver.processId()).first()));
    expectCleanExit(handOver, 0);
    finishPage();
    const QString signature = "The add-on code signature is missing or invalid.";
    QTRY_VERIFY2_WITH_TIMEOUT(programtest::launchedController(home.bin()) > 0,
                              qPrintable(managerTrace(home.bin())), kTimeoutMs);
    const qint64 relaunched = programtest::launchedController(home.bin());
    QTRY_VERIFY_WITH_TIMEOUT(x.windowsTitled("Add-ons", relaunched).size() == 1, kTimeoutMs);
    QVERIFY(x.requestClose(x.windowsTitled("Add-ons", relaunched).first()));
    QTRY_VERIFY_WITH_TIMEOUT(home.ready(relaunched), kTimeoutMs);
    QVERIFY(tavrin::addons::installed(home.bin(), kNdi).isEmpty());
    QCOMPARE(
        QString::fromUtf8(addontest::readFile(addonState(home.bin()) + "/" + kNdi + ".error.txt"))
            .trimmed(),
        signature);
    QProcess status;
    status.setProcessEnvironment(home.processEnvironment());
    status.start(prefix + "/bin/page_install", {"status", kNdi});  // the page that queued it
    QVERIFY(status.waitForFinished(kTimeoutMs));
    QCOMPARE(QString::fromUtf8(status.readAllStandardOutput()).trimmed(),
             "Not installed\nLast operation failed: " + signature);

    // The camera frame program is refused too, and the log says why once.
    QTRY_VERIFY_WITH_TIMEOUT(!home.messagesStarting(relaunched, kRefused).isEmpty(), kTimeoutMs);
    QCOMPARE(home.messagesStarting(relaunched, kRefused),
             QStringList{kRefused + prefix
                         + "/libexec/tavrin/tavrin-camera-output - The camera is not fed: the "
                           "camera frame program's signature does not hold under this "
                           "installation's root certificate. Reinstall Tavrin from its "
                           "distributor."});
    QVERIFY(!Home::addonLoaded(relaunched));
    QVERIFY(x.requestClose(x.windowsTitled("Tavrin Controller", relaunched).value(0)));
    QTRY_VERIFY_WITH_TIMEOUT(!tavrin::platform::processRunning(relaunched), kTimeoutMs);
}

TAVRIN_TEST(TestSignedInstallation)
#include "tst_signed_installation.moc"
