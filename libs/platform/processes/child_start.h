#pragma once

#include <QProcess>

// How the controller starts a companion program that receives a channel as an inherited
// descriptor: the channel becomes the child's standard input (and optionally output), every
// other inherited descriptor is closed at exec, and the child dies with the controller.

namespace tavrin::platform {

struct ChildDescriptors {
    int standardInput = -1;   // descriptor to become 0 in the child; -1 keeps QProcess's own
    int standardOutput = -1;  // descriptor to become 1 in the child; -1 keeps QProcess's own
    // Exit status of the child when the set-up fails before exec.
    int failureStatus = 127;
};

// Installs the set-up on `process`; call before start(). The descriptors must stay open until
// start() returns. The set-up runs between fork and exec and calls only async-signal-safe
// functions.
void prepareChildProcess(QProcess& process, const ChildDescriptors& descriptors);

}  // namespace tavrin::platform
