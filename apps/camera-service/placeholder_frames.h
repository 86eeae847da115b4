#pragma once

#include "camera-service/camera_service_core.h"

namespace tavrin::camera {

// A black 1920x1080 BGRA frame in a memfd, with "Tavrin Virtual Camera" drawn in white on
// it when `withText` (the picture served while no producer is connected). Null on failure,
// with the reason in `error` ("TavCamera.Buffer" code 1: no memory, code 2: no drawing).
FramePtr renderPlaceholder(bool withText, CoreError* error);

}  // namespace tavrin::camera
