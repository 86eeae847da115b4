/*
 * Gets the camera service running and reports the outcome through one of two callbacks. A request
 * probes the service first, then goes through three chained `systemctl --user` calls or launches
 * the program itself; a failure in the chain falls back to that launch. Meanwhile a timer keeps
 * probing, and an answer or the deadline ends the attempt, so a successful `systemctl start` alone
 * does not complete it. The steps share the members of one object without a lock and must stay on
 * its thread.
 */
#include "outputs/virtual_camera_activation.h"

#include "camera-service/camera_client.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

namespace tavrin::vcam {

bool cameraServiceAnswers() {
    camera::CameraClient probe;
    return probe.connect();
}

bool unitStartsService(const QString& unit, const QString& service) {
    QFile file(unit);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        // The first ExecStart line decides. The prefix is 10 characters long, and the whole rest
        // is compared as a path, so "/opt/a/../b/svc" matches "/opt/b/svc", while a command with
        // arguments does not match.
        if (line.startsWith(QLatin1String("ExecStart=")))
            return QDir::cleanPath(line.mid(10).trimmed()) == QDir::cleanPath(service);
    }
    return false;
}

CameraActivation& CameraActivation::instance() {
    // Kept for the life of the process, like the request it answers.
    static CameraActivation* activation = new CameraActivation;
    return *activation;
}

CameraActivation::CameraActivation() {
    poll_ = new QTimer(this);
    poll_->setInterval(kActivationPollMs);
    connect(poll_, &QTimer::timeout, this, &CameraActivation::poll);
}

void CameraActivation::request(const QString& service, const QString& unit,
                               std::function<void()> completed,
                               std::function<void(const QString&)> failed) {
    // Callbacks of the request before this one compare their captured number with this one and
    // drop out. Its `completed_` and `failed_` are overwritten below without being called.
    ++generation_;
    poll_->stop();
    abandonSystemctl();
    service_ = service;
    unit_ = unit;
    completed_ = std::move(completed);
    failed_ = std::move(failed);
    deadline_ = QDeadlineTimer(kActivationTimeoutMs);
    // A service that already runs completes the request here, before the timer or any process is
    // started.
    if (cameraServiceAnswers()) {
        finish(true, QString());
        return;
    }
    if (!QFileInfo(service_).isExecutable()) {
        finish(false, QStringLiteral("The camera service program is missing: %1").arg(service_));
        return;
    }
    // The deadline holds for the service manager's answers too.
    poll_->start();
    if (!unitStartsService(unit_, service_)) {
        startDetached();
        return;
    }
    // The user service manager keeps the service apart from the controller's session and
    // restarts it as the unit says; without one the service runs as a program of its own.
    const quint64 generation = generation_;
    runSystemctl({QStringLiteral("show-environment")}, [this, generation](bool managerAnswers) {
        if (generation != generation_)
            return;
        if (!managerAnswers) {
            startDetached();
            return;
        }
        // `link` makes a unit file outside the search path known to the manager, and `--force`
        // replaces a link of that name to another place. It must come before `start`, which finds
        // the unit by name only.
        runSystemctl({QStringLiteral("link"), QStringLiteral("--force"), unit_}, [this, generation](
                                                                                     bool linked) {
            if (generation != generation_)
                return;
            if (!linked) {
                startDetached();
                return;
            }
            runSystemctl({QStringLiteral("start"), QString::fromLatin1(kCameraServiceUnit)},
                         [this, generation](bool started) {
                             if (generation != generation_)
                                 return;
                             if (!started)
                                 startDetached();
                         });
        });
    });
}

void CameraActivation::abandonSystemctl() {
    if (!systemctl_)
        return;
    // Disconnected before the kill, so that the end of the killed process does not reach `done`.
    systemctl_->disconnect(this);
    systemctl_->kill();
    systemctl_->deleteLater();
    systemctl_ = nullptr;
}

void CameraActivation::runSystemctl(const QStringList& arguments, std::function<void(bool)> next) {
    auto* process = new QProcess(this);
    systemctl_ = process;
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    auto done = [this, process, next](bool ok) {
        // Lets `next` run at most once, and not at all for a process that was abandoned.
        // `systemctl_` is cleared before `next`, which may store the next process there.
        if (systemctl_ != process)
            return;
        systemctl_ = nullptr;
        process->disconnect(this);
        // Deleted later, because this runs inside a signal of the process itself.
        process->deleteLater();
        next(ok);
    };
    connect(process, &QProcess::finished, this, [done](int code, QProcess::ExitStatus status) {
        done(status == QProcess::NormalExit && code == 0);
    });
    connect(process, &QProcess::errorOccurred, this, [done](QProcess::ProcessError error) {
        // Only a failed start is handled here, since no `finished` follows it; a crash is reported
        // by `finished` as well and counts as a failure there.
        if (error == QProcess::FailedToStart)
            done(false);
    });
    process->start(QStringLiteral("systemctl"), QStringList{QStringLiteral("--user")} + arguments);
}

void CameraActivation::startDetached() {
    QProcess process;
    process.setProgram(service_);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setWorkingDirectory(QDir::rootPath());
    if (!process.startDetached()) {
        finish(false, QStringLiteral("The camera service could not be started: %1").arg(service_));
        return;
    }
    // A first look without waiting for the next tick; usually the timer, running since `request`,
    // sees the service come up.
    poll();
}

void CameraActivation::poll() {
    // The answer is tested before the deadline, so a service that answers on the last look still
    // counts as started.
    if (cameraServiceAnswers())
        finish(true, QString());
    else if (deadline_.hasExpired())
        finish(false, QStringLiteral("The camera service did not answer within 5 s."));
}

void CameraActivation::finish(bool done, const QString& reason) {
    poll_->stop();
    ++generation_;
    abandonSystemctl();
    // The callbacks are moved out before one is called, so that it may make a new request without
    // its callbacks being cleared here.
    const auto completed = std::exchange(completed_, nullptr);
    const auto failed = std::exchange(failed_, nullptr);
    if (done && completed)
        completed();
    else if (!done && failed)
        failed(reason);
}

}  // namespace tavrin::vcam
