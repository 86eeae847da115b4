/*
 * Finds out whether other programs can see the virtual camera and turns the result into text for
 * the user. A full look gathers the loopback device, its write permission and the running exporter
 * into a local state, passes the capture path on, and then replaces the stored state under a
 * mutex. Readers get a copy of that state, and the text functions work only on the copy they are
 * given.
 */
#include "outputs/virtual_camera_export.h"

#include "camera-service/camera_protocol.h"
#include "camera-service/loopback_device.h"
#include "capture/capture_device.h"
#include "frame/ui_text.h"
#include "platform/camera/camera_backend.h"
#include "platform/processes/process_list.h"
#include "shared/installation_layout.h"

#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <mutex>

namespace tavrin::vcam {
namespace {

std::mutex& stateMutex() {
    static std::mutex mutex;
    return mutex;
}

// Touch this only while holding `stateMutex()`.
CameraExport& storedState() {
    static CameraExport state;
    return state;
}

// Whether this installation's exporter runs, by the executables of the user's processes.
bool exporterRunning() {
    // Canonical, so that symbolic links in the installation path do not spoil the comparison; the
    // result is empty when the program does not exist, which counts as not running.
    const QString exporter =
        QFileInfo(installationFolder(InstallationFolder::Helpers) + QLatin1Char('/')
                  + QLatin1String(camera::kLoopbackExporterProgram))
            .canonicalFilePath();
    QList<qint64> processes;
    if (exporter.isEmpty() || !platform::listUserProcesses(&processes))
        return false;
    for (qint64 process : processes)
        if (platform::processExecutable(process) == exporter)
            return true;
    return false;
}

}  // namespace

CameraExport lookForExportDevice() {
    CameraExport state;
    state.looked = true;
    state.device = QString::fromStdString(camera::findLoopbackDevice());
    // `access` tests the permission without opening the device.
    state.writable =
        !state.device.isEmpty() && ::access(QFile::encodeName(state.device).constData(), W_OK) == 0;
    return state;
}

void refreshCameraExport(const QList<platform::CameraInfo>& cameras) {
    CameraExport state = lookForExportDevice();
    state.exporting = exporterRunning();
    if (state.exporting) {
        // Without a matching camera `capturePath` stays empty even while the exporter runs; with
        // several matches the last one wins.
        for (const platform::CameraInfo& info : cameras)
            if (info.name == QLatin1String(camera::kDeviceName) && !info.uniqueId.isEmpty())
                state.capturePath = QLatin1String(kCameraIdPrefix) + info.uniqueId;
    }
    // Also called with an empty path, which replaces the one from an earlier look once the export
    // has ended.
    setExportedCameraPath(state.capturePath);
    // Locked only for the store, so readers do not wait for the scans above.
    const std::lock_guard<std::mutex> lock(stateMutex());
    storedState() = state;
}

CameraExport cameraExport() {
    const std::lock_guard<std::mutex> lock(stateMutex());
    return storedState();
}

QString cameraExportProblem(const CameraExport& state) {
    if (state.device.isEmpty())
        return uiText("virtual_camera.export.no_device");
    if (!state.writable)
        return uiText("virtual_camera.export.unwritable").arg(state.device);
    return QString();
}

// A problem outranks the exporter: a device that is not writable gives the "unseen" line even
// while `exporting` is true.
QString cameraExportText(const CameraExport& state) {
    if (!state.looked)
        return QString();
    const QString problem = cameraExportProblem(state);
    if (!problem.isEmpty())
        return uiText("virtual_camera.export.unseen").arg(problem);
    return uiText(state.exporting ? "virtual_camera.export.seen" : "virtual_camera.export.waiting")
        .arg(state.device);
}

}  // namespace tavrin::vcam
