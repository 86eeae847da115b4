#pragma once

// The video device other programs see the virtual camera on: a v4l2loopback device whose label
// (the module's card_label) is the camera's name. Found by the names the kernel publishes for
// its video devices, without opening any device.

#include "shared/standalone_programs.h"

#include <string>

namespace tavrin::camera {

inline constexpr char kVideoDeviceClassFolder[] = "/sys/class/video4linux";
inline constexpr const char* kLoopbackExporterProgram = kCameraExportProgram;

// "/dev/videoN" of the first device (by number) labelled as the camera; empty when none.
std::string findLoopbackDevice(const std::string& classFolder = kVideoDeviceClassFolder);

}  // namespace tavrin::camera
