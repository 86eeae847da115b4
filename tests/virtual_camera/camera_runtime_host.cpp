// A controller stand-in for the runtime's tests: copied and signed into test installations, so
// that its own path, team and installation are those of an installed controller. It takes one
// command a line on its standard input and answers on its standard output:
//   runtime [STALE NEXT RESTART RETRY KILL] | destroy | enable | disable | status | refusal |
//   unavailable (why activation cannot work here) | activate | publish | wait MS | quit | camera ID
//   (a test camera backend listing the exported camera under ID) | allowed ID | monitor (the
//   controller's camera monitor) | cameras (the ids the monitor lists)
// Every Qt message is printed as "log <ns> <text>", so the tests see the runtime's warnings
// with their times.

#include "capture/capture_device.h"
#include "capture/device_monitors.h"
#include "frame/controller_settings_location.h"
#include "frame/ui_language_manager.h"
#include "outputs/virtual_camera_output.h"
#include "outputs/virtual_camera_runtime.h"
#include "platform/camera/camera_backend.h"

#include <QGuiApplication>
#include <QImage>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

using namespace tavrin;

namespace {

void say(const QString& line) {
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

QString stamp() {
    return QString::number(vcam::nowNs());
}

void printMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    say(QStringLiteral("log %1 %2").arg(stamp(), message));
}

// Offers a pattern 25 times a second, as the compositor would.
class Driver {
public:
    Driver() : image_(1920, 1080, QImage::Format_ARGB32) {
        for (int y = 0; y < image_.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(image_.scanLine(y));
            for (int x = 0; x < image_.width(); ++x)
                row[x] = qRgba(x & 255, y & 255, (x * 3 + y) & 255, 255);
        }
        thread_ = std::thread([this] {
            quint64 sequence = 0;
            while (!stop_) {
                publishVirtualCameraFrame(image_, ++sequence);
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
        });
    }
    ~Driver() {
        stop_ = true;
        thread_.join();
    }

private:
    QImage image_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Host : public QObject {
public:
    Host() : input_(STDIN_FILENO, QSocketNotifier::Read) {
        connect(&input_, &QSocketNotifier::activated, this, &Host::readCommands);
        watch_.setInterval(2);
        connect(&watch_, &QTimer::timeout, this, &Host::watchDisabled);
    }

private:
    void readCommands() {
        char buffer[256];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input_.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending_.append(buffer, int(got));
        int end;
        while ((end = pending_.indexOf('\n')) >= 0) {
            const QString command = QString::fromUtf8(pending_.left(end)).trimmed();
            pending_.remove(0, end + 1);
            run(command);
        }
    }

    void run(const QString& command) {
        if (command == QLatin1String("runtime") || command.startsWith(QLatin1String("runtime "))) {
            // "runtime STALE NEXT RESTART RETRY KILL" (ms) gives the runtime these limits.
            VirtualCameraRuntimeLimits limits;
            const QStringList values = command.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (values.size() == 6) {
                limits.staleMs = values[1].toInt();
                limits.nextStartMs = values[2].toInt();
                limits.restartAfterEndMs = values[3].toInt();
                limits.signatureRetryMs = values[4].toInt();
                limits.killAfterMs = values[5].toInt();
            }
            runtime_ = std::make_unique<VirtualCameraRuntime>(limits);
            say(QStringLiteral("runtime"));
        } else if (command == QLatin1String("destroy")) {
            const quint64 begin = vcam::nowNs();
            runtime_.reset();
            say(QStringLiteral("destroyed %1").arg(vcam::nowNs() - begin));
        } else if (command == QLatin1String("enable")) {
            say(QStringLiteral("set %1").arg(setVirtualCameraEnabled(true) ? 1 : 0));
        } else if (command == QLatin1String("disable")) {
            // The block the program reads, kept here to watch the runtime let go of it.
            watched_ = vcam::tryPublishedMapping();
            const QString at = stamp();
            say(QStringLiteral("set %1 %2").arg(setVirtualCameraEnabled(false) ? 1 : 0).arg(at));
            inactiveSaid_ = unpublishedSaid_ = false;
            watch_.start();
        } else if (command == QLatin1String("status")) {
            say(QStringLiteral("status ") + virtualCameraStatus());
        } else if (command == QLatin1String("refusal")) {
            say(QStringLiteral("refusal ") + virtualCameraSenderRefusal());
        } else if (command == QLatin1String("unavailable")) {
            say(QStringLiteral("unavailable ") + virtualCameraActivationUnavailable());
        } else if (command == QLatin1String("activate")) {
            say(QStringLiteral("activate %1").arg(activateVirtualCameraExtension() ? 1 : 0));
        } else if (command == QLatin1String("publish")) {
            driver_ = std::make_unique<Driver>();
            say(QStringLiteral("publishing"));
        } else if (command.startsWith(QLatin1String("camera "))) {
            // Cameras from a test backend: one named as the exported camera, with this id.
            auto backend = std::make_shared<platform::TestPatternCameraBackend>();
            platform::CameraInfo info;
            info.uniqueId = command.mid(7);
            info.name = QStringLiteral("Tavrin Virtual Camera");
            backend->setCameras({info});
            platform::setCameraBackend(backend);
            say(QStringLiteral("camera"));
        } else if (command == QLatin1String("monitor")) {
            monitor_ = std::make_unique<UvcDeviceMonitor>(nullptr);
            say(QStringLiteral("monitor"));
        } else if (command == QLatin1String("cameras")) {
            QStringList ids;
            for (const UvcDevice& device : monitor_ ? monitor_->devices() : QList<UvcDevice>())
                ids.append(device.id);
            say(QStringLiteral("cameras ") + ids.join(QLatin1Char(',')));
        } else if (command.startsWith(QLatin1String("allowed "))) {
            QString reason;
            const bool allowed = uvcInputAllowed(command.mid(8), &reason);
            say(QStringLiteral("allowed %1 %2").arg(allowed ? 1 : 0).arg(reason));
        } else if (command.startsWith(QLatin1String("wait "))) {
            // Answers once a precise timer of this event loop has run out: every coarse timer
            // set earlier for a shorter time has fired by then.
            QTimer::singleShot(command.mid(5).toInt(), Qt::PreciseTimer, this,
                               [] { say(QStringLiteral("waited")); });
        } else if (command == QLatin1String("quit")) {
            driver_.reset();
            monitor_.reset();
            runtime_.reset();
            QCoreApplication::quit();
        } else {
            say(QStringLiteral("unknown ") + command);
        }
    }

    void watchDisabled() {
        if (!inactiveSaid_ && (!watched_ || watched_->frame->active.load() == 0)) {
            inactiveSaid_ = true;
            say(QStringLiteral("inactive ") + stamp());
        }
        if (!unpublishedSaid_ && !vcam::tryPublishedMapping()) {
            unpublishedSaid_ = true;
            say(QStringLiteral("unpublished ") + stamp());
        }
        if (inactiveSaid_ && unpublishedSaid_) {
            watch_.stop();
            watched_.reset();
        }
    }

    QSocketNotifier input_;
    QByteArray pending_;
    QTimer watch_;
    std::shared_ptr<vcam::Mapping> watched_;
    bool inactiveSaid_ = false;
    bool unpublishedSaid_ = false;
    std::unique_ptr<VirtualCameraRuntime> runtime_;
    std::unique_ptr<UvcDeviceMonitor> monitor_;
    std::unique_ptr<Driver> driver_;
};

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    qInstallMessageHandler(printMessage);
    initializeControllerSettingsLocation();
    UiLanguageManager languages(&app);
    if (!languages.setLanguage(UiLanguage::English))
        say(QStringLiteral("no English catalogue"));
    Host host;
    say(QStringLiteral("ready"));
    return app.exec();
}
