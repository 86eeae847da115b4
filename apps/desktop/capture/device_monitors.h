#pragma once

// Watching the camera and audio input lists: one polling thread per monitor asks the platform
// once a second and leaves the result in a snapshot; the monitor copies it on the GUI thread
// every 50 ms and announces a change only when there is one. The camera monitor's thread also
// looks at where the virtual camera is exported to (outputs/virtual_camera_export.h).

#include "capture/capture_device.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

template <typename T>
class AsyncDeviceMonitor {
public:
    struct Snapshot {
        QList<T> devices;
        QString errorDetail;
        bool available = false;
    };
    using Enumerator = std::function<Snapshot()>;

    static std::shared_ptr<AsyncDeviceMonitor> startPolling(Enumerator enumerator);
    void publish(Snapshot snapshot);

    std::mutex mutex;
    std::condition_variable wake;
    Snapshot snapshot;
    bool stopRequested = false;
    std::atomic<bool> finished{false};
};

namespace tavrin::captureDetail {

// The GUI side shared by both monitors.
template <typename T>
struct MonitorCore {
    std::shared_ptr<AsyncDeviceMonitor<T>> state;
    bool shutdownRequested = false;
    QList<T> devices;
    QString errorDetail;
    bool available = false;

    bool refresh();
    void requestShutdown();
    bool shutdownComplete() const;
};

}  // namespace tavrin::captureDetail

class UvcDeviceMonitor : public QObject {
    Q_OBJECT

public:
    using Enumerator = AsyncDeviceMonitor<UvcDevice>::Enumerator;

    explicit UvcDeviceMonitor(QObject* parent = nullptr);
    // Polls `enumerator` instead of the platform's camera list.
    UvcDeviceMonitor(Enumerator enumerator, QObject* parent);
    ~UvcDeviceMonitor() override;

    QList<UvcDevice> devices() const { return core_.devices; }
    bool isAvailable() const { return core_.available; }
    QString errorDetail() const { return core_.errorDetail; }
    void requestShutdown();
    bool shutdownComplete() const { return core_.shutdownComplete(); }

Q_SIGNALS:
    void devicesChanged();

private Q_SLOTS:
    void refreshDevices();

private:
    tavrin::captureDetail::MonitorCore<UvcDevice> core_;
    QTimer timer_;
};

class AudioInputDeviceMonitor : public QObject {
    Q_OBJECT

public:
    using Enumerator = AsyncDeviceMonitor<AudioInputDevice>::Enumerator;

    explicit AudioInputDeviceMonitor(QObject* parent = nullptr);
    AudioInputDeviceMonitor(Enumerator enumerator, QObject* parent);
    ~AudioInputDeviceMonitor() override;

    QList<AudioInputDevice> devices() const { return core_.devices; }
    bool isAvailable() const { return core_.available; }
    QString errorDetail() const { return core_.errorDetail; }
    void requestShutdown();
    bool shutdownComplete() const { return core_.shutdownComplete(); }

Q_SIGNALS:
    void devicesChanged();

private Q_SLOTS:
    void refreshDevices();

private:
    tavrin::captureDetail::MonitorCore<AudioInputDevice> core_;
    QTimer timer_;
};
