#include "common/tavrin_test.h"

#include "addons/addon_fixture.h"
#include "camera-service/camera_client.h"
#include "outputs/virtual_camera_output.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using namespace tavrin;
namespace camera = tavrin::camera;

namespace {

constexpr char kTeam[] = "TESTTEAM";

QImage patternImage() {
    QImage image(1920, 1080, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            row[x] = qRgba(x & 255, y & 255, (x * 3 + y) & 255, 255);
    }
    return image;
}

QImage servedImage(const camera::ServedFrame& frame) {
    return QImage(frame.memory->pixels, 1920, 1080, 7680, QImage::Format_ARGB32).copy();
}

bool isBlack(const QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if (row[x] != 0xff000000u)
                return false;
    }
    return true;
}

// Offers the pattern 25 times a second for as long as it lives, as the compositor would.
class Driver {
public:
    explicit Driver(QImage image) : image_(std::move(image)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                if (publishing_)
                    publishVirtualCameraFrame(image_, ++sequence_);
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
        });
    }
    ~Driver() {
        stop_ = true;
        thread_.join();
    }
    void setPublishing(bool publishing) { publishing_ = publishing; }

private:
    QImage image_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> publishing_{true};
    quint64 sequence_ = 0;
    std::thread thread_;
};

}  // namespace

class TestCameraPrograms : public QObject {
    Q_OBJECT

    QTemporaryDir scratch{QDir::tempPath() + "/tavcam-XXXXXX"};
    QString prefix, runtime, servicePath, feederPath, unsignedFeeder, otherTeamFeeder, idleProducer;
    std::unique_ptr<addontest::SigningAuthority> authority;
    QProcess service;
    std::vector<std::unique_ptr<QProcess>> feeders;
    QHash<QProcess*, QByteArray> errorOutput;

    // Everything the process wrote to its standard error so far.
    QByteArray errorsOf(QProcess* process) {
        return errorOutput[process] += process->readAllStandardError();
    }

    bool signCopy(const QString& from, const QString& to, const QString& name,
                  const QString& team) {
        QFile source(from);
        if (!source.open(QIODevice::ReadOnly))
            return false;
        QByteArray bytes = source.readAll();
        if (!name.isEmpty()) {
            authority->setSignerName(name);
            bytes = authority->sign(bytes, team);
        }
        return !bytes.isEmpty() && addontest::writeFile(to, bytes)
               && QFile::setPermissions(
                   to, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_RUNTIME_DIR", runtime);
        return environment;
    }

    bool startService() {
        service.setProcessEnvironment(environment());
        service.start(servicePath, {});
        if (!service.waitForStarted())
            return false;
        camera::CameraClient probe;
        const QString socket = runtime + "/tavrin-camera.sock";
        return QTest::qWaitFor([&] { return probe.connect(socket.toStdString()); }, 20000);
    }

    // Starts a feeder with the block as its descriptor 0 and this process as its controller.
    QProcess* startFeeder(const QString& program, int descriptor,
                          const QStringList& arguments = {}) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        if (descriptor >= 0)
            process->setChildProcessModifier([descriptor] {
                if (dup2(descriptor, 0) < 0)
                    _exit(126);
            });
        process->start(program,
                       arguments.isEmpty() ? QStringList{QString::number(getpid())} : arguments);
        process->waitForStarted();
        feeders.push_back(std::move(process));
        return feeders.back().get();
    }

    std::shared_ptr<vcam::Mapping> publishedChannel() {
        std::shared_ptr<vcam::Mapping> mapping = vcam::createControllerChannel();
        vcam::setPublishedMapping(mapping);
        vcam::storeEnabledFlag(true);
        return mapping;
    }

    static bool connectViewer(camera::CameraClient* viewer, const QString& runtime) {
        return viewer->connect((runtime + "/tavrin-camera.sock").toStdString())
               && viewer->start(camera::Stream::Source).ok;
    }

    // The next frame the viewer is served.
    static std::optional<camera::ServedFrame> nextFrame(camera::CameraClient* viewer) {
        for (int i = 0; i < 100; ++i) {
            if (std::optional<camera::ServedFrame> frame = viewer->takeFrame())
                return frame;
            if (!viewer->pump(100))
                return std::nullopt;
        }
        return std::nullopt;
    }

    QString viewerProperty() {
        camera::CameraClient observer;
        std::map<std::string, std::string> values;
        if (!observer.connect((runtime + "/tavrin-camera.sock").toStdString())
            || !observer.getProperties(camera::Scope::Device, {camera::kViewerProperty}, &values)
                    .ok)
            return "?";
        return QString::fromStdString(values[camera::kViewerProperty]);
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(scratch.isValid());
        authority = std::make_unique<addontest::SigningAuthority>(scratch.path() + "/ca");
        QVERIFY(authority->ready());
        prefix = scratch.path() + "/install";
        runtime = scratch.path() + "/run";
        QVERIFY(QDir().mkpath(runtime));
        QFile::setPermissions(
            runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QString helpers = test::buildRoot() + "/libexec/tavrin/";
        const QString libexec = prefix + "/libexec/tavrin/";
        servicePath = libexec + "tavrin-camera-service";
        feederPath = libexec + "tavrin-camera-output";
        unsignedFeeder = libexec + "unsigned-camera-output";
        otherTeamFeeder = libexec + "other-team-camera-output";
        idleProducer = libexec + "idle-producer";
        QVERIFY(signCopy(helpers + "tavrin-codesign", libexec + "tavrin-codesign", {}, {}));
        QVERIFY(QDir().mkpath(prefix + "/share/tavrin"));
        QVERIFY(
            QFile::copy(authority->rootCertificate(), prefix + "/share/tavrin/codesign-root.pem"));
        QVERIFY(signCopy(helpers + "tavrin-camera-service", servicePath,
                         "com.corvanta.tavrin3.camera-service", kTeam));
        QVERIFY(signCopy(helpers + "tavrin-camera-output", feederPath, camera::kProducerIdentifier,
                         kTeam));
        QVERIFY(signCopy(helpers + "tavrin-camera-output", unsignedFeeder, {}, {}));
        QVERIFY(signCopy(helpers + "tavrin-camera-output", otherTeamFeeder,
                         camera::kProducerIdentifier, "OTHERTEAM"));
        QVERIFY(signCopy(test::buildRoot() + "/tests/camera_idle_producer", idleProducer,
                         camera::kProducerIdentifier, kTeam));
    }

    void cleanup() {
        vcam::storeEnabledFlag(false);
        vcam::setPublishedMapping(nullptr);
        for (auto& feeder : feeders) {
            if (QTest::currentTestFailed())
                qInfo().noquote() << "feeder:" << errorsOf(feeder.get());
            feeder->terminate();
            feeder->waitForFinished(5000);
        }
        feeders.clear();
        errorOutput.clear();
        if (service.state() != QProcess::NotRunning) {
            service.terminate();
            if (QTest::currentTestFailed())
                qInfo().noquote() << "service:" << errorsOf(&service);
            QVERIFY(service.waitForFinished(10000));
            QCOMPARE(service.exitCode(), 0);
        }
    }

    void framesFlowFromTheControllerToAViewer() {
        QVERIFY(startService());
        camera::CameraClient viewer;
        QVERIFY(connectViewer(&viewer, runtime));

        // No producer yet: the waiting frame.
        std::optional<camera::ServedFrame> frame = nextFrame(&viewer);
        QVERIFY(frame);
        const QImage waiting = servedImage(*frame);
        const QImage reviewed(QFINDTESTDATA("waiting-frame.png"));
        if (waiting != reviewed.convertToFormat(QImage::Format_ARGB32)) {
            const QString actual = test::buildRoot() + "/tests/waiting-frame-actual.png";
            waiting.save(actual);
            QFAIL(qPrintable("the waiting frame differs from the reviewed picture: " + actual));
        }

        std::shared_ptr<vcam::Mapping> mapping = publishedChannel();
        QVERIFY(mapping->frame);
        const QImage pattern = patternImage();
        Driver driver(pattern);
        QProcess* feeder = startFeeder(feederPath, mapping->descriptor);

        // The pattern arrives byte for byte, 30 times a second.
        QTRY_VERIFY_WITH_TIMEOUT(mapping->frame->senderState.load() == 2, 20000);
        QVERIFY(virtualCameraFrameDemand());
        int patternFrames = 0;
        for (int i = 0; i < 200 && patternFrames < 3; ++i) {
            frame = nextFrame(&viewer);
            QVERIFY(frame);
            if (servedImage(*frame) == pattern)
                ++patternFrames;
        }
        QCOMPARE(patternFrames, 3);
        std::vector<qint64> stamps;
        while (stamps.size() < 61) {
            frame = nextFrame(&viewer);
            QVERIFY(frame);
            QVERIFY(std::memcmp(frame->memory->pixels, pattern.constBits(), 1920 * 1080 * 4) == 0);
            stamps.push_back(frame->ptsNs);
        }
        // The rate by the typical gap between frames: a busy machine makes a few frames late,
        // which lowers the mean but leaves the typical gap; none comes faster than 30 a second.
        const double rate = 60e9 / double(stamps.back() - stamps.front());
        std::vector<qint64> gaps;
        for (std::size_t i = 1; i < stamps.size(); ++i)
            gaps.push_back(stamps[i] - stamps[i - 1]);
        std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
        const double typical = 1e9 / double(gaps[gaps.size() / 2]);
        qInfo("served %.2f frames per second, typical gap %.2f", rate, typical);
        QVERIFY2(typical >= 28.5 && typical <= 31.5, qPrintable(QString::number(typical)));
        QVERIFY2(rate <= 31, qPrintable(QString::number(rate)));
        // The state is the feeder's last round: one round may wait for a free slot while the
        // viewer is behind, the next sends again.
        QTRY_COMPARE_WITH_TIMEOUT(mapping->frame->senderState.load(), 2u, 5000);
        QVERIFY(mapping->frame->framesSent.load() > 0);

        // The viewer goes: nobody watches, so nothing is wanted.
        viewer.disconnect();
        QTRY_COMPARE_WITH_TIMEOUT(viewerProperty(), QString("0"), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(mapping->frame->senderState.load(), 1u, 20000);
        QCOMPARE(mapping->frame->viewers.load(), 0u);
        QVERIFY(!virtualCameraFrameDemand());

        // A viewer again, then the controller falls silent: black once the last frame is 1.5 s
        // old.
        QVERIFY(connectViewer(&viewer, runtime));
        QTRY_COMPARE_WITH_TIMEOUT(mapping->frame->senderState.load(), 2u, 20000);
        driver.setPublishing(false);
        const quint64 silentSince = vcam::nowNs();
        std::optional<camera::ServedFrame> black;
        for (int i = 0; i < 300 && !black; ++i) {
            frame = nextFrame(&viewer);
            QVERIFY(frame);
            if (isBlack(servedImage(*frame)))
                black = frame;
        }
        QVERIFY(black);
        QVERIFY(vcam::tryLockFrame(mapping->frame));
        const quint64 lastFrameNs = mapping->frame->frameTimeNs;
        vcam::unlockFrame(mapping->frame);
        QVERIFY(quint64(black->ptsNs) > silentSince);
        QVERIFY(quint64(black->ptsNs) - lastFrameNs >= 1'500'000'000u);
        QTRY_COMPARE_WITH_TIMEOUT(mapping->frame->senderState.load(), 3u, 20000);

        // The controller clears `active`: an orderly end with nobody reported watching.
        QCOMPARE(mapping->frame->viewers.load(), 1u);
        mapping->frame->active = 0;
        QVERIFY(feeder->waitForFinished(20000));
        QCOMPARE(feeder->exitStatus(), QProcess::NormalExit);
        QCOMPARE(feeder->exitCode(), 0);
        QCOMPARE(mapping->frame->viewers.load(), 0u);
    }

    // A termination with viewers still connected lets them go and removes the socket.
    void serviceEndsInOrderWithClientsConnected() {
        QVERIFY(startService());
        camera::CameraClient viewer, other;
        QVERIFY(connectViewer(&viewer, runtime));
        QVERIFY(connectViewer(&other, runtime));
        struct stat status {};
        QCOMPARE(stat(QFile::encodeName(runtime + "/tavrin-camera.sock").constData(), &status), 0);
        QVERIFY(S_ISSOCK(status.st_mode));
        QCOMPARE(int(status.st_mode & 0777), 0600);
        service.terminate();
        QVERIFY(service.waitForFinished(20000));
        QCOMPARE(service.exitStatus(), QProcess::NormalExit);
        QCOMPARE(service.exitCode(), 0);
        QVERIFY(!QFile::exists(runtime + "/tavrin-camera.sock"));
        QVERIFY(!viewer.pump(5000));
    }

    void feederRefusesABadStart_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        const QString self = QString::number(getpid());
        QTest::newRow("two arguments") << "block" << QStringList{self, "x"} << 2 << "";
        QTest::newRow("not a number") << "block" << QStringList{self + "x"} << 2 << "";
        QTest::newRow("foreign pid")
            << "block" << QStringList{QString::number(getppid())} << 2 << "";
        QTest::newRow("pid 1") << "block" << QStringList{"1"} << 2 << "";
        QTest::newRow("100-byte file")
            << "file" << QStringList{} << 3
            << "Camera mapping descriptor invalid: size=100 expected=8294528 errno=0\n";
        QTest::newRow("bad magic")
            << "magic" << QStringList{} << 3 << "Camera mapping ABI mismatch\n";
        QTest::newRow("other version")
            << "version" << QStringList{} << 3 << "Camera mapping ABI mismatch\n";
    }
    void feederRefusesABadStart() {
        QFETCH(QString, input);
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        std::shared_ptr<vcam::Mapping> mapping = vcam::createControllerChannel();
        QVERIFY(mapping->frame);
        if (input == "magic")
            mapping->frame->magic = 0x5441434E;
        if (input == "version")
            mapping->frame->version = 2;
        QProcess* feeder;
        if (input == "file") {
            const QString file = scratch.path() + "/hundred-bytes";
            QVERIFY(addontest::writeFile(file, QByteArray(100, 'x')));
            auto process = std::make_unique<QProcess>();
            process->setStandardInputFile(file);
            process->start(feederPath, {QString::number(getpid())});
            feeders.push_back(std::move(process));
            feeder = feeders.back().get();
        } else {
            feeder = startFeeder(feederPath, mapping->descriptor, arguments);
        }
        QVERIFY(feeder->waitForFinished(20000));
        QCOMPARE(feeder->exitStatus(), QProcess::NormalExit);
        QCOMPARE(feeder->exitCode(), exitCode);
        QCOMPARE(QString::fromUtf8(errorsOf(feeder)), message);
        QCOMPARE(feeder->readAllStandardOutput(), QByteArray());
    }

    // No service: one report, then quiet retries with a fresh heartbeat; SIGTERM ends it.
    void feederWaitsForTheService() {
        std::shared_ptr<vcam::Mapping> mapping = publishedChannel();
        QVERIFY(mapping->frame);
        QProcess* feeder = startFeeder(feederPath, mapping->descriptor);
        QTRY_VERIFY_WITH_TIMEOUT(mapping->frame->senderHeartbeatNs.load() != 0, 20000);
        // Three more connection rounds, each with its own heartbeat.
        for (int round = 0; round < 3; ++round) {
            const quint64 heartbeat = mapping->frame->senderHeartbeatNs.load();
            QTRY_VERIFY_WITH_TIMEOUT(mapping->frame->senderHeartbeatNs.load() > heartbeat, 20000);
            QCOMPARE(mapping->frame->senderState.load(), 0u);
        }
        QVERIFY(vcam::nowNs() - mapping->frame->senderHeartbeatNs.load() < 3'000'000'000u);
        QCOMPARE(QString::fromUtf8(errorsOf(feeder)),
                 QString("Virtual camera: camera not available (0)\n"));
        feeder->terminate();
        QVERIFY(feeder->waitForFinished(20000));
        QCOMPARE(feeder->exitStatus(), QProcess::NormalExit);
        QCOMPARE(feeder->exitCode(), 0);
        QCOMPARE(mapping->frame->viewers.load(), 0u);
    }

    void feederStopsOnSigtermWhileWatched() {
        QVERIFY(startService());
        camera::CameraClient viewer;
        QVERIFY(connectViewer(&viewer, runtime));
        std::shared_ptr<vcam::Mapping> mapping = publishedChannel();
        QProcess* feeder = startFeeder(feederPath, mapping->descriptor);
        QTRY_COMPARE_WITH_TIMEOUT(mapping->frame->viewers.load(), 1u, 20000);
        feeder->terminate();
        QVERIFY(feeder->waitForFinished(20000));
        QCOMPARE(feeder->exitCode(), 0);
        QCOMPARE(mapping->frame->viewers.load(), 0u);
        // Its producer place is free again.
        QTRY_VERIFY_WITH_TIMEOUT(errorsOf(&service).contains("ON AIR producer disconnected"),
                                 20000);
    }

    // The controller killed: the feeder notices its new parent and goes.
    void feederEndsWithItsController() {
        std::shared_ptr<vcam::Mapping> mapping = publishedChannel();
        QProcess controller;
        controller.setProcessEnvironment(environment());
        const int descriptor = mapping->descriptor;
        controller.setChildProcessModifier([descriptor] {
            if (dup2(descriptor, 3) < 0)
                _exit(126);
        });
        controller.start("/bin/sh", {"-c", "\"$0\" $$ 0<&3 3<&- & echo $!; wait", feederPath});
        QVERIFY(controller.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(controller.canReadLine(), 20000);
        const pid_t feeder = pid_t(controller.readLine().trimmed().toInt());
        QVERIFY(feeder > 0);
        QTRY_VERIFY_WITH_TIMEOUT(mapping->frame->senderHeartbeatNs.load() != 0, 20000);
        QCOMPARE(kill(pid_t(controller.processId()), SIGKILL), 0);
        QVERIFY(controller.waitForFinished(20000));
        const auto running = [feeder] {
            QFile status(QString("/proc/%1/stat").arg(feeder));
            if (!status.open(QIODevice::ReadOnly))
                return false;
            const QByteArray text = status.readAll();
            return !text.mid(text.lastIndexOf(')') + 2, 1).startsWith('Z');
        };
        QTRY_VERIFY_WITH_TIMEOUT(!running(), 20000);
        QCOMPARE(mapping->frame->viewers.load(), 0u);
    }

    void onlyTheSignedFeederProduces_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("first");  // "", "feeder" or "idle": who produces already
        QTest::addColumn<QString>("serviceLine");
        QTest::newRow("unsigned copy") << "unsigned"
                                       << ""
                                       << "Producer identity rejected signingID=none";
        QTest::newRow("other team")
            << "otherTeam"
            << ""
            << "Producer identity rejected signingID=com.corvanta.tavrin3.camera-output";
        QTest::newRow("second producer") << "feeder"
                                         << "feeder"
                                         << "";
        QTest::newRow("producer idle for 5 s")
            << "feeder"
            << "idle"
            << "Producer dropped: the sink was not started within 5 s";
    }
    void onlyTheSignedFeederProduces() {
        QFETCH(QString, program);
        QFETCH(QString, first);
        QFETCH(QString, serviceLine);
        QVERIFY(startService());
        QProcess idle;
        std::shared_ptr<vcam::Mapping> firstBlock;
        if (first == "feeder") {
            firstBlock = vcam::createControllerChannel();
            startFeeder(feederPath, firstBlock->descriptor);
            QTRY_COMPARE_WITH_TIMEOUT(firstBlock->frame->senderState.load(), 1u, 20000);
        } else if (first == "idle") {
            idle.setProcessEnvironment(environment());
            idle.start(idleProducer, {});
            QTRY_VERIFY_WITH_TIMEOUT(idle.canReadLine(), 20000);
            QCOMPARE(idle.readLine(), QByteArray("authorised\n"));
        }
        std::shared_ptr<vcam::Mapping> mapping = publishedChannel();
        const QString path = program == "unsigned"    ? unsignedFeeder
                             : program == "otherTeam" ? otherTeamFeeder
                                                      : feederPath;
        QProcess* feeder = startFeeder(path, mapping->descriptor);
        QTRY_VERIFY_WITH_TIMEOUT(
            errorsOf(feeder).contains("Virtual camera: camera queue unavailable (1)"), 20000);
        if (first == "idle") {
            // Let in once the idle one has been dropped.
            QTRY_COMPARE_WITH_TIMEOUT(mapping->frame->senderState.load(), 1u, 20000);
            idle.closeWriteChannel();
            QVERIFY(idle.waitForFinished(20000));
        } else {
            QCOMPARE(mapping->frame->senderState.load(), 0u);
        }
        if (!serviceLine.isEmpty())
            QTRY_VERIFY_WITH_TIMEOUT(QString::fromUtf8(errorsOf(&service)).contains(serviceLine),
                                     20000);
    }
};

TAVRIN_TEST(TestCameraPrograms)
#include "tst_camera_programs.moc"
