/*
 * Runs each platform enumeration on a detached worker thread and carries its results to the GUI
 * thread through one mutex-guarded snapshot. The worker holds a shared pointer to that state, so
 * it can outlive the monitor that started it; the destructors ask it to stop and do not wait. A
 * QTimer calls refresh, which compares the snapshot with the GUI-side copy, and devicesChanged is
 * emitted only when they differ. Once shutdown is requested the GUI-side copy stays frozen, and
 * shutdownComplete tells when the worker has left its loop.
 */
#include "capture/device_monitors.h"

#include "capture/capture_device_lists.h"
#include "outputs/virtual_camera_export.h"
#include "platform/camera/camera_backend.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

template <typename T>
std::shared_ptr<AsyncDeviceMonitor<T>> AsyncDeviceMonitor<T>::startPolling(Enumerator enumerator) {
    auto state = std::make_shared<AsyncDeviceMonitor<T>>();
    try {
        std::thread([state, enumerator = std::move(enumerator)] {
            for (;;) {
                {
                    // The lock ends with this block, so refresh and requestShutdown are not held
                    // up while the enumerator runs.
                    std::lock_guard<std::mutex> lock(state->mutex);
                    if (state->stopRequested)
                        break;
                }
                Snapshot result;
                try {
                    result = enumerator();
                } catch (...) {
                    // An exception leaving a thread function would terminate the process, so it
                    // becomes an unavailable snapshot with an empty list, and polling goes on.
                    result = {{}, QStringLiteral("Device monitoring failed."), false};
                }
                state->publish(std::move(result));
                std::unique_lock<std::mutex> lock(state->mutex);
                // The predicate returns at once if the stop was set during the enumeration.
                // Otherwise the worker rests a second after each result, so a 300 ms enumeration
                // repeats about every 1.3 s.
                state->wake.wait_for(lock, std::chrono::seconds(1),
                                     [&] { return state->stopRequested; });
            }
            state->finished.store(true);
        }).detach();
    } catch (const std::system_error&) {
        // With no worker to set finished, it has to be set here, or shutdownComplete would stay
        // false for good.
        state->publish({{}, QStringLiteral("Could not start the device monitor worker."), false});
        state->finished.store(true);
    }
    return state;
}

template <typename T>
void AsyncDeviceMonitor<T>::publish(Snapshot next) {
    std::lock_guard<std::mutex> lock(mutex);
    snapshot = std::move(next);
}

namespace tavrin::captureDetail {

template <typename T>
bool MonitorCore<T>::refresh() {
    if (!state || shutdownRequested)
        return false;
    typename AsyncDeviceMonitor<T>::Snapshot copy;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // Until the first publish the snapshot equals the defaults on this side, so nothing is
        // announced.
        copy = state->snapshot;
    }
    // Element by element, so a mere reordering counts as a change.
    if (copy.devices == devices && copy.available == available && copy.errorDetail == errorDetail)
        return false;
    devices = std::move(copy.devices);
    available = copy.available;
    errorDetail = std::move(copy.errorDetail);
    return true;
}

template <typename T>
void MonitorCore<T>::requestShutdown() {
    shutdownRequested = true;
    if (!state)
        return;
    {
        // Setting the flag under the mutex keeps it from slipping in between the worker's
        // predicate check and its wait, where the notify would be lost and the worker would sleep
        // out its second.
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stopRequested = true;
    }
    state->wake.notify_all();
}

template <typename T>
bool MonitorCore<T>::shutdownComplete() const {
    return !state || state->finished.load(std::memory_order_acquire);
}

}  // namespace tavrin::captureDetail

namespace {

AsyncDeviceMonitor<UvcDevice>::Snapshot platformCameras() {
    AsyncDeviceMonitor<UvcDevice>::Snapshot snapshot;
    const QList<tavrin::platform::CameraInfo> cameras =
        tavrin::platform::cameraBackend()->cameras();
    // The virtual camera's export is looked at here rather than on the GUI thread, and before
    // the list is filtered, so that the device it is exported to is never offered as an input.
    tavrin::vcam::refreshCameraExport(cameras);
    snapshot.devices = tavrin::cameraDevices(cameras, &snapshot.errorDetail);
    // An empty list without an error still counts as available: the query worked and found no
    // camera.
    snapshot.available = snapshot.errorDetail.isEmpty();
    return snapshot;
}

AsyncDeviceMonitor<AudioInputDevice>::Snapshot platformAudioInputs() {
    AsyncDeviceMonitor<AudioInputDevice>::Snapshot snapshot;
    snapshot.devices = tavrin::audioInputDevices(&snapshot.errorDetail);
    snapshot.available = snapshot.errorDetail.isEmpty();
    return snapshot;
}

constexpr int kRefreshIntervalMs = 50;

}  // namespace

UvcDeviceMonitor::UvcDeviceMonitor(QObject* parent) : UvcDeviceMonitor(&platformCameras, parent) {}

UvcDeviceMonitor::UvcDeviceMonitor(Enumerator enumerator, QObject* parent) : QObject(parent) {
    core_.state = AsyncDeviceMonitor<UvcDevice>::startPolling(std::move(enumerator));
    connect(&timer_, &QTimer::timeout, this, &UvcDeviceMonitor::refreshDevices);
    timer_.start(kRefreshIntervalMs);
}

UvcDeviceMonitor::~UvcDeviceMonitor() {
    requestShutdown();
}

void UvcDeviceMonitor::requestShutdown() {
    timer_.stop();
    core_.requestShutdown();
}

void UvcDeviceMonitor::refreshDevices() {
    if (core_.refresh())
        Q_EMIT devicesChanged();
}

AudioInputDeviceMonitor::AudioInputDeviceMonitor(QObject* parent)
    : AudioInputDeviceMonitor(&platformAudioInputs, parent) {}

AudioInputDeviceMonitor::AudioInputDeviceMonitor(Enumerator enumerator, QObject* parent)
    : QObject(parent) {
    core_.state = AsyncDeviceMonitor<AudioInputDevice>::startPolling(std::move(enumerator));
    connect(&timer_, &QTimer::timeout, this, &AudioInputDeviceMonitor::refreshDevices);
    timer_.start(kRefreshIntervalMs);
}

AudioInputDeviceMonitor::~AudioInputDeviceMonitor() {
    requestShutdown();
}

void AudioInputDeviceMonitor::requestShutdown() {
    timer_.stop();
    core_.requestShutdown();
}

void AudioInputDeviceMonitor::refreshDevices() {
    if (core_.refresh())
        Q_EMIT devicesChanged();
}

// The template bodies live in this .cpp, so a further device type needs its own pair of
// instantiations here to link.
template class AsyncDeviceMonitor<UvcDevice>;
template class AsyncDeviceMonitor<AudioInputDevice>;
template struct tavrin::captureDetail::MonitorCore<UvcDevice>;
template struct tavrin::captureDetail::MonitorCore<AudioInputDevice>;
