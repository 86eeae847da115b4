/*
 * Reads the output devices by running a separate lister program and parsing its JSON. A run goes
 * from refresh through the process to the finished or errorOccurred handler, which ends it with
 * the refreshed signal, and limitTimer kills a run that takes too long. The last good list and
 * default stay in Impl when a run fails, so the getters keep answering with them.
 */
#include "audio_routing/audio_output_device_monitor.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>

struct AudioOutputDeviceMonitor::Impl {
    QString program;
    QProcess* process = nullptr;
    QTimer* refreshTimer = nullptr;
    QTimer* limitTimer = nullptr;
    tavrin::AudioOutputDeviceList devices;
    QString defaultId;
    // Tells an empty first result from no result at all, so that devicesChanged is emitted for the
    // first one too.
    bool hasResult = false;
    bool shuttingDown = false;
};

AudioOutputDeviceMonitor::AudioOutputDeviceMonitor(QObject* parent, const QString& programDirectory)
    : QObject(parent), d(std::make_unique<Impl>()) {
    const QString directory =
        programDirectory.isEmpty() ? QCoreApplication::applicationDirPath() : programDirectory;
    d->program = QDir(directory).filePath(QStringLiteral("tavrin-audio-devices"));

    d->process = new QProcess(this);
    d->process->setStandardErrorFile(QProcess::nullDevice());
    d->refreshTimer = new QTimer(this);
    d->refreshTimer->setInterval(kMinimumIntervalMs);
    d->limitTimer = new QTimer(this);
    d->limitTimer->setSingleShot(true);
    d->limitTimer->setInterval(kRunLimitMs);

    connect(d->refreshTimer, &QTimer::timeout, this, &AudioOutputDeviceMonitor::refresh);
    // Only kills the process; the finished handler then sees an abnormal exit and reports the
    // failed run.
    connect(d->limitTimer, &QTimer::timeout, this, [this] {
        if (d->process->state() != QProcess::NotRunning)
            d->process->kill();
    });
    connect(
        d->process, &QProcess::finished, this, [this](int exitCode, QProcess::ExitStatus status) {
            d->limitTimer->stop();
            if (d->shuttingDown)
                return;
            const QByteArray output = d->process->readAllStandardOutput();
            // A lister killed at the limit has crashed; count it as failed whatever its code says.
            if (status != QProcess::NormalExit || exitCode != 0) {
                Q_EMIT refreshed(false);
                return;
            }
            const QJsonDocument document = QJsonDocument::fromJson(output);
            const QJsonValue listed = document.object().value(QStringLiteral("devices"));
            // Valid JSON without a "devices" array is a failed run, while an empty array is a good
            // result with no devices.
            if (!document.isObject() || !listed.isArray()) {
                Q_EMIT refreshed(false);
                return;
            }
            tavrin::AudioOutputDeviceList devices;
            for (const QJsonValue& entry : listed.toArray()) {
                const QJsonObject object = entry.toObject();
                tavrin::AudioOutputDevice device{object.value(QStringLiteral("id")).toString(),
                                                 object.value(QStringLiteral("name")).toString()};
                // A value that is missing or not a string reads as empty, so an incomplete entry
                // is skipped without failing the whole list.
                if (!device.id.isEmpty() && !device.name.isEmpty())
                    devices.append(device);
            }
            const QString defaultId = document.object().value(QStringLiteral("default")).toString();
            // The new state is stored before either signal goes out, so receivers of both read the
            // new list from the getters.
            if (!d->hasResult || devices != d->devices || defaultId != d->defaultId) {
                d->devices = devices;
                d->defaultId = defaultId;
                d->hasResult = true;
                Q_EMIT devicesChanged();
            }
            Q_EMIT refreshed(true);
        });
    connect(d->process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // A process that fails to start never emits finished, so the run must be ended here. Other
        // errors are left alone, since a crash also emits finished and would be reported twice.
        if (error != QProcess::FailedToStart || d->shuttingDown)
            return;
        d->limitTimer->stop();
        Q_EMIT refreshed(false);
    });

    d->refreshTimer->start();
    refresh();
}

AudioOutputDeviceMonitor::~AudioOutputDeviceMonitor() {
    // Disconnected first, because waiting for the process can emit finished while this object is
    // being destroyed.
    d->process->disconnect(this);
    if (d->process->state() != QProcess::NotRunning) {
        d->process->kill();
        d->process->waitForFinished(1000);
    }
}

tavrin::AudioOutputDeviceList AudioOutputDeviceMonitor::devices() const {
    return d->devices;
}

QString AudioOutputDeviceMonitor::defaultDeviceId() const {
    return d->defaultId;
}

void AudioOutputDeviceMonitor::setRefreshInterval(int ms) {
    if (ms <= 0) {
        d->refreshTimer->stop();
        return;
    }
    // A shorter interval is raised to the minimum: 250 becomes 1000, while 5000 stays.
    d->refreshTimer->start(std::max(ms, kMinimumIntervalMs));
}

int AudioOutputDeviceMonitor::refreshInterval() const {
    return d->refreshTimer->isActive() ? d->refreshTimer->interval() : 0;
}

// Does not wait for the killed process, so the caller has to ask shutdownComplete until it returns
// true.
void AudioOutputDeviceMonitor::requestShutdown() {
    d->shuttingDown = true;
    d->refreshTimer->stop();
    d->limitTimer->stop();
    if (d->process->state() != QProcess::NotRunning)
        d->process->kill();
}

bool AudioOutputDeviceMonitor::shutdownComplete() const {
    return d->process->state() == QProcess::NotRunning;
}

void AudioOutputDeviceMonitor::refresh() {
    if (d->shuttingDown || d->process->state() != QProcess::NotRunning)
        return;
    // Started before the process, so that the handler of a failed start, which may run inside
    // start, finds the timer running and stops it.
    d->limitTimer->start();
    d->process->start(d->program, {QStringLiteral("--list")}, QIODevice::ReadWrite);
}
