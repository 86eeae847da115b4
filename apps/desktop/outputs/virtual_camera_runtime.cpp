#include "outputs/virtual_camera_runtime.h"

#include "capture/capture_device.h"
#include "frame/application_log.h"

namespace tavrin {
namespace {

// Status while no camera service can be reached.
constexpr char kServiceMissingText[] =
    "The Tavrin camera service is not installed on this computer.";

QString& activationMessage() {
    static QString message;
    return message;
}

}  // namespace

bool activateVirtualCameraExtension() {
    // Activation answers from the camera service's presence. This build has no camera service
    // yet, so there is never anything to activate.
    activationMessage() = QString::fromUtf8(kServiceMissingText);
    writeApplicationLog(
        QStringLiteral("WARN"), QStringLiteral("VCAM"),
        QStringLiteral("Virtual camera activation not available: %1").arg(activationMessage()));
    return false;
}

class VirtualCameraRuntime::Impl {
public:
    Impl() {
        // Every camera is refused until the own camera's id is known, so no list taken in
        // between can offer it.
        {
            auto& guard = uvcInputGuardDetail::state();
            std::lock_guard<std::mutex> lock(guard.mutex);
            guard.initializing = true;
        }
        UvcSelfCameraRegistration registration;
        registration.finish(virtualCameraPath());
    }
};

VirtualCameraRuntime::VirtualCameraRuntime() : d(std::make_unique<Impl>()) {
    writeApplicationLog(QStringLiteral("WARN"), QStringLiteral("VCAM"),
                        QStringLiteral("Virtual camera runtime not available in this build: the "
                                       "camera frame program is not started"));
}

VirtualCameraRuntime::~VirtualCameraRuntime() = default;

}  // namespace tavrin
