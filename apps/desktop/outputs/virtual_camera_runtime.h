#pragma once

#include "platform/desktop/desktop_open.h"

#include <QString>

#include <functional>
#include <memory>

class QObject;

// The controller's side of the virtual camera apart from the frame block: the setting that
// switches it on and off, the status the settings page shows, the activation of the camera
// service, and the runtime that supervises the camera frame program. All on the GUI thread.

namespace tavrin {

// The in-memory copy of the setting "virtualCamera/enabled".
bool virtualCameraEnabled();
// Stores the setting; false, with the file and the in-memory copy unchanged, when it could not
// be saved.
bool setVirtualCameraEnabled(bool enabled);
// Reads the setting into the in-memory copy.
void reloadVirtualCameraEnabled();

// The text for the settings page: an activation message while there is one, else the state of
// the output; while the camera frame program is refused, that state is why.
QString virtualCameraStatus();

// While the camera frame program is refused, why, in the operator's words; empty otherwise. The
// runtime judges the program whether the camera is on or off.
QString virtualCameraSenderRefusal();
// Whether the runtime has judged the camera frame program yet.
bool virtualCameraSenderJudged();

// Why this program cannot start the camera service (a build tree, or an installation without
// the service program), in the operator's words; empty when it can.
QString virtualCameraActivationUnavailable();

// Starts the camera service and reports through the status once it answers (or not within 5 s).
// True when the request was made; false, with a status text, when this program is not an
// installation (or the service program is missing).
bool activateVirtualCameraExtension();

// The folder holding the camera service's unit file.
QString virtualCameraServiceFolder();
// Asks the desktop to show that folder; `done` gets the outcome (see platform::openInDesktop).
void openVirtualCameraSettings(QObject* context,
                               std::function<void(const platform::DesktopOpenResult&)> done);

// Whether the camera frame program at `path` is validly signed under its own signing
// identifier by this controller's team; false when the controller has no team. Runs the
// signing tool and waits for it.
bool cameraSenderSignatureValid(const QString& path);

// The runtime's time limits. The defaults are the shipped ones; tests pass shorter ones.
struct VirtualCameraRuntimeLimits {
    int staleMs = 3000;           // a program whose heartbeat (or start) is older is replaced
    int nextStartMs = 1000;       // the least time from one start (or failed set-up) to the next
    int restartAfterEndMs = 500;  // from the program's end to its next start
    int signatureRetryMs = 5000;  // from a refused signature to the next attempt
    int killAfterMs = 250;        // from the request to end to the kill
};

// Supervises the camera frame program for as long as it lives: a new frame block and program
// start while the camera is enabled, a restart when the program stalls or ends, a stop when it
// is disabled. Registers the own camera with the live-input guard. Created by start-up after
// the program output resolution, destroyed after the event loop has ended.
class VirtualCameraRuntime {
public:
    explicit VirtualCameraRuntime(const VirtualCameraRuntimeLimits& limits = {});
    ~VirtualCameraRuntime();

    VirtualCameraRuntime(const VirtualCameraRuntime&) = delete;
    VirtualCameraRuntime& operator=(const VirtualCameraRuntime&) = delete;

    class Impl;

private:
    std::unique_ptr<Impl> d;
};

}  // namespace tavrin
