#include "outputs/virtual_camera_runtime.h"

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

class VirtualCameraRuntime::Impl {};

VirtualCameraRuntime::VirtualCameraRuntime() : d(std::make_unique<Impl>()) {
    writeApplicationLog(QStringLiteral("WARN"), QStringLiteral("VCAM"),
                        QStringLiteral("Virtual camera runtime not available in this build: the "
                                       "camera frame program is not started"));
}

VirtualCameraRuntime::~VirtualCameraRuntime() = default;

}  // namespace tavrin
