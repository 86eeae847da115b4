/*
 * Decides whether a camera path may be opened, from one process-wide record guarded by a mutex. A
 * registration object closes the gate on construction and opens it again in finish, adding the
 * program's own path; the exported path is set separately. Checks and updates take the same lock,
 * so a check sees a complete update or none.
 */
#include "capture/capture_device.h"

#include "platform/camera/camera_backend.h"

namespace tavrin {

namespace uvcInputGuardDetail {
State& state() {
    // A function-local static is built on first use, thread-safely, so callers do not depend on
    // the order of static initialisation.
    static State instance;
    return instance;
}
}  // namespace uvcInputGuardDetail

QString virtualCameraPath() {
    return QLatin1String(kCameraIdPrefix) + QLatin1String(platform::kVirtualCameraDeviceUid);
}

bool uvcInputAllowed(const QString& path, QString* detail) {
    auto& guard = uvcInputGuardDetail::state();
    std::lock_guard<std::mutex> lock(guard.mutex);
    if (guard.initializing) {
        if (detail)
            *detail = QStringLiteral(
                "Virtual camera identification is initializing. Retry when "
                "device discovery completes.");
        return false;
    }
    // The built-in id is refused even before the camera runtime registered anything.
    if (guard.selfCameraPaths.contains(path, Qt::CaseInsensitive)
        || path.compare(virtualCameraPath(), Qt::CaseInsensitive) == 0
        || (!guard.exportedPath.isEmpty()
            && path.compare(guard.exportedPath, Qt::CaseInsensitive) == 0)) {
        if (detail)
            *detail = QStringLiteral(
                "Tavrin cannot read its own virtual camera because this "
                "would create a video feedback loop.");
        return false;
    }
    if (detail)
        detail->clear();
    return true;
}

UvcSelfCameraRegistration::UvcSelfCameraRegistration() {
    auto& guard = uvcInputGuardDetail::state();
    std::lock_guard<std::mutex> lock(guard.mutex);
    guard.initializing = true;
}

UvcSelfCameraRegistration::~UvcSelfCameraRegistration() {
    // An empty path adds nothing and just ends the waiting phase; after an earlier finish this
    // call has no effect.
    finish(QString());
}

void UvcSelfCameraRegistration::finish(const QString& cameraPath) {
    if (finished_)
        return;
    auto& guard = uvcInputGuardDetail::state();
    std::lock_guard<std::mutex> lock(guard.mutex);
    if (!cameraPath.isEmpty() && !guard.selfCameraPaths.contains(cameraPath, Qt::CaseInsensitive))
        guard.selfCameraPaths.append(cameraPath);
    guard.initializing = false;
    finished_ = true;
}

void setExportedCameraPath(const QString& cameraPath) {
    auto& guard = uvcInputGuardDetail::state();
    std::lock_guard<std::mutex> lock(guard.mutex);
    guard.exportedPath = cameraPath;
}

}  // namespace tavrin
