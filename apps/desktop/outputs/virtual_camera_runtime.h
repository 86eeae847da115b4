#pragma once

#include <QString>

#include <memory>

// The controller's side of the virtual camera: activation of the camera service and the
// runtime that feeds it while the controller runs.

namespace tavrin {

// Asks for the camera service's activation without blocking. True when a request was made;
// false, with a status text, when there is nothing to activate.
bool activateVirtualCameraExtension();

// Supervises the camera frame program for as long as it lives. Created by start-up after the
// command line has been processed, destroyed after the main controller and the program window.
class VirtualCameraRuntime {
public:
    VirtualCameraRuntime();
    ~VirtualCameraRuntime();

    VirtualCameraRuntime(const VirtualCameraRuntime&) = delete;
    VirtualCameraRuntime& operator=(const VirtualCameraRuntime&) = delete;

    class Impl;

private:
    std::unique_ptr<Impl> d;
};

}  // namespace tavrin
