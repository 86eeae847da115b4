#include "common/tavrin_test.h"
#include "fifo_reader.h"

#include "camera-service/camera_client.h"
#include "camera-service/loopback_device.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"
#include "outputs/virtual_camera_export.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <sys/stat.h>

#include <cstring>

using namespace tavrin;
namespace camera = tavrin::camera;

namespace {

QString helpers() {
    return test::buildRoot() + "/libexec/tavrin/";
}

// The exporters the process `parent` started.
QList<qint64> exportersOf(qint64 parent) {
    const QString exporter =
        QFileInfo(helpers() + camera::kLoopbackExporterProgram).canonicalFilePath();
    QList<qint64> found;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[0] != "Z" && fields[1].toLongLong() == parent
            && QFileInfo("/proc/" + entry + "/exe").canonicalFilePath() == exporter)
            found.append(pid);
    }
    return found;
}

}  // namespace

class TestCameraExport : public QObject {
    Q_OBJECT

    QTemporaryDir scratch{QDir::tempPath() + "/tavcam-export-XXXXXX"};
    std::unique_ptr<UiLanguageManager> languages;
    QString runtime;
    QProcess service;
    QByteArray serviceErrors;

    QByteArray errorsOfService() { return serviceErrors += service.readAllStandardError(); }

    bool startService(const QStringList& arguments) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_RUNTIME_DIR", runtime);
        service.setProcessEnvironment(environment);
        service.start(helpers() + "tavrin-camera-service", arguments);
        if (!service.waitForStarted())
            return false;
        camera::CameraClient probe;
        const std::string socket = (runtime + "/tavrin-camera.sock").toStdString();
        return QTest::qWaitFor([&] { return probe.connect(socket); }, 20000);
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(scratch.isValid());
        runtime = scratch.path() + "/run";
        QVERIFY(QDir().mkpath(runtime));
        QFile::setPermissions(
            runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        languages = std::make_unique<UiLanguageManager>(QCoreApplication::instance());
        QVERIFY(languages->setLanguage(UiLanguage::English));
    }

    void cleanup() {
        if (service.state() != QProcess::NotRunning) {
            service.terminate();
            QVERIFY(service.waitForFinished(20000));
        }
        if (QTest::currentTestFailed())
            qInfo().noquote() << "service:" << errorsOfService();
        serviceErrors.clear();
    }

    // The device is told by the label the kernel publishes for it, never by opening one.
    void deviceFoundByItsLabel_data() {
        QTest::addColumn<QStringList>("devices");  // "videoN=label"
        QTest::addColumn<QString>("found");
        QTest::newRow("none") << QStringList{} << "";
        QTest::newRow("a camera only") << QStringList{"video0=HD Webcam"} << "";
        QTest::newRow("labelled, after a camera")
            << QStringList{"video0=HD Webcam", "video1=HD Webcam", "video7=Tavrin Virtual Camera"}
            << "/dev/video7";
        QTest::newRow("the lowest of two")
            << QStringList{"video12=Tavrin Virtual Camera", "video3=Tavrin Virtual Camera"}
            << "/dev/video3";
        QTest::newRow("label with more words")
            << QStringList{"video2=Tavrin Virtual Camera 2", "video4=Dummy video device"} << "";
        QTest::newRow("not a video node")
            << QStringList{"vbi0=Tavrin Virtual Camera", "videox=Tavrin Virtual Camera"} << "";
    }
    void deviceFoundByItsLabel() {
        QFETCH(QStringList, devices);
        QFETCH(QString, found);
        const QString folder =
            scratch.path() + "/class-" + QString(QTest::currentDataTag()).replace(' ', '-');
        QVERIFY(QDir().mkpath(folder));
        for (const QString& device : devices) {
            const QString node = folder + "/" + device.section('=', 0, 0);
            QVERIFY(QDir().mkpath(node));
            QFile name(node + "/name");
            QVERIFY(name.open(QIODevice::WriteOnly));
            name.write(device.section('=', 1).toUtf8() + "\n");
        }
        QCOMPARE(QString::fromStdString(camera::findLoopbackDevice(folder.toStdString())), found);
    }

    // The settings page's line: where other programs see the camera, or why they cannot.
    void exportLineSaysWhere_data() {
        QTest::addColumn<QString>("device");
        QTest::addColumn<bool>("writable");
        QTest::addColumn<bool>("exporting");
        QTest::addColumn<QString>("line");
        const QString noDevice =
            "Other programs cannot see the camera: no v4l2loopback device is labelled \"Tavrin "
            "Virtual Camera\". Load the v4l2loopback module with card_label=\"Tavrin Virtual "
            "Camera\"; the camera service uses the device as soon as it appears.";
        QTest::newRow("no device") << "" << false << false << noDevice;
        QTest::newRow("device it may not write")
            << "/dev/video7" << false << false
            << "Other programs cannot see the camera: this user may not write to /dev/video7. "
               "Give the user write access to it, usually through the group that owns it.";
        QTest::newRow("exported") << "/dev/video7" << true << true
                                  << "Other programs see the camera as /dev/video7.";
        QTest::newRow("service not running")
            << "/dev/video7" << true << false
            << "Other programs will see the camera as /dev/video7 while the camera service runs.";
    }
    void exportLineSaysWhere() {
        QFETCH(QString, device);
        QFETCH(bool, writable);
        QFETCH(bool, exporting);
        QFETCH(QString, line);
        vcam::CameraExport state;
        QCOMPARE(vcam::cameraExportText(state), QString());  // not looked yet
        state.looked = true;
        state.device = device;
        state.writable = writable;
        state.exporting = exporting;
        QCOMPARE(vcam::cameraExportText(state), line);
        QCOMPARE(vcam::cameraExportProblem(state).isEmpty(), writable);
    }

    // While the service runs, its exporter writes the camera's frames into the device's place;
    // one that ends is started again; with the service it goes, and nothing more arrives.
    void standInReceivesFramesWhileTheServiceRuns() {
        const QString fifo = scratch.path() + "/loopback-stand-in";
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        FifoReader device(fifo);
        QVERIFY(device.open());

        QVERIFY(startService({"--loopback-stand-in", fifo}));
        QTRY_VERIFY_WITH_TIMEOUT(device.bytes() >= 3 * qint64(camera::kFrameBytes), 30000);
        // No producer: the camera shows its waiting frame, byte for byte.
        const QImage waiting =
            QImage(QFINDTESTDATA("waiting-frame.png")).convertToFormat(QImage::Format_ARGB32);
        const QByteArray first = device.firstFrame();
        QCOMPARE(first.size(), qsizetype(camera::kFrameBytes));
        QVERIFY(std::memcmp(first.constData(), waiting.constBits(), camera::kFrameBytes) == 0);
        QTRY_VERIFY(errorsOfService().contains("Loopback export to " + fifo.toUtf8()
                                               + " started: other programs see the camera"));

        // An exporter that dies is replaced.
        const QList<qint64> exporters = exportersOf(service.processId());
        QCOMPARE(exporters.size(), 1);
        QCOMPARE(::kill(pid_t(exporters[0]), SIGKILL), 0);
        // One reading of the exporters per look: between two readings the one that died may
        // be gone before its replacement starts.
        const auto replacedOnce = [&] {
            const QList<qint64> now = exportersOf(service.processId());
            return now.size() == 1 && now[0] != exporters[0];
        };
        QTRY_VERIFY_WITH_TIMEOUT(replacedOnce(), 30000);
        const qint64 beforeRestart = device.bytes();
        QTRY_VERIFY_WITH_TIMEOUT(device.bytes() >= beforeRestart + qint64(camera::kFrameBytes),
                                 30000);

        // The service ends its exporter with itself; the device gets nothing more.
        const QList<qint64> replaced = exportersOf(service.processId());
        QCOMPARE(replaced.size(), 1);
        service.terminate();
        QVERIFY(service.waitForFinished(20000));
        QCOMPARE(service.exitStatus(), QProcess::NormalExit);
        QCOMPARE(service.exitCode(), 0);
        QVERIFY(!QFile::exists("/proc/" + QString::number(replaced[0]) + "/exe"));
        // What the exporter wrote before it ended is read first.
        QTRY_VERIFY_WITH_TIMEOUT(device.drainedWithoutWriter(), 10000);
        const qint64 atEnd = device.bytes();
        QTest::qWait(1000);
        QCOMPARE(device.bytes(), atEnd);
    }

    // Without a device labelled as the camera nothing is exported, and the log says why.
    void withoutADeviceNothingIsExported() {
        if (!camera::findLoopbackDevice().empty())
            QSKIP("this machine has a v4l2loopback device labelled as the camera");
        QVERIFY(startService({}));
        QTRY_VERIFY_WITH_TIMEOUT(
            errorsOfService().contains("No v4l2loopback device labelled \"Tavrin Virtual "
                                       "Camera\": other programs cannot see the camera"),
            20000);
        QVERIFY(exportersOf(service.processId()).isEmpty());
        // Told once, not at every look.
        QTest::qWait(2500);
        QCOMPARE(errorsOfService().count("No v4l2loopback device labelled"), 1);
    }

    void badArgumentsAreRefused_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("service, unknown option") << "tavrin-camera-service" << QStringList{"-x"};
        QTest::newRow("service, stand-in without a file")
            << "tavrin-camera-service" << QStringList{"--loopback-stand-in"};
        QTest::newRow("exporter, two devices")
            << "tavrin-camera-v4l2" << QStringList{"/dev/video1", "/dev/video2"};
        QTest::newRow("exporter, stand-in and more")
            << "tavrin-camera-v4l2" << QStringList{"--stand-in", "a", "b"};
    }
    void badArgumentsAreRefused() {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QProcess process;
        process.start(helpers() + program, arguments);
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 2);
    }
};

TAVRIN_TEST(TestCameraExport)
#include "tst_camera_export.moc"
