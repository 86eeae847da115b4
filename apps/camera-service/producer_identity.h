#pragma once

#include "camera-service/camera_service_core.h"

#include <string>

namespace tavrin::camera {

// Asks the code-signing tool whether `executable` carries a valid signature that chains to the
// maker's root, and under which identifier and team. Blocks while the tool runs.
ProducerIdentity identifyExecutable(const std::string& codesignTool, const std::string& executable);

}  // namespace tavrin::camera
