#pragma once

// Where other programs see the virtual camera: the v4l2loopback device labelled as the camera,
// which the camera service feeds through its exporter (tavrin-camera-v4l2) while the device
// exists. The camera monitor's worker looks at it beside every camera list it takes, so the GUI
// thread never scans devices or processes for it; the state is read from anywhere.

#include <QList>
#include <QString>

namespace tavrin::platform {
struct CameraInfo;
}

namespace tavrin::vcam {

struct CameraExport {
    bool looked = false;     // false until the first look
    QString device;          // "/dev/videoN" labelled as the camera; empty: none
    bool writable = false;   // this user may write to it
    bool exporting = false;  // this installation's exporter runs
    QString capturePath;     // the device's live-input path while exported; empty otherwise

    bool operator==(const CameraExport&) const = default;
};

// The device and whether it may be written; no process or camera list. Any thread.
CameraExport lookForExportDevice();

// One full look with the camera list just taken (the monitor's worker): stores the state and
// gives the guard the exported device's path, so that the controller never captures it.
void refreshCameraExport(const QList<platform::CameraInfo>& cameras);

// The state of the last full look.
CameraExport cameraExport();

// Why other programs cannot see the camera (translated); empty when they can, or may once the
// camera service runs.
QString cameraExportProblem(const CameraExport& state);
// The settings page's line; empty before the first look.
QString cameraExportText(const CameraExport& state);

}  // namespace tavrin::vcam
