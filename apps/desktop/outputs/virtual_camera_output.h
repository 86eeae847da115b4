#pragma once

// The controller's end of the virtual-camera frame block: the process-wide enabled flag, the
// block the running frame program reads (`publishedMapping`), and the two calls the
// compositor's camera thread makes. The runtime that starts the frame program owns the rest.

#include "shared/virtual_camera_frame.h"

#include <QImage>

#include <memory>

namespace tavrin {

// Whether frames for the camera are wanted now. Any thread; never waits.
bool virtualCameraFrameDemand();

// Offers one 1920x1080 ARGB32 frame. True when the frame mutex was had (the frame was then
// written unless the camera was disabled in the same instant). Any thread; never waits.
bool publishVirtualCameraFrame(const QImage& image, quint64 sourceSequence);

namespace vcam {

// The in-memory copy of the "virtualCamera/enabled" setting; written by the setting functions.
bool enabledFlag();
void storeEnabledFlag(bool enabled);

// A new block for the next frame program start, with the creation warnings logged.
std::shared_ptr<Mapping> createControllerChannel();

// Makes `mapping` the block the writers reach (empty: none). Waits for the lock if needed.
void setPublishedMapping(const std::shared_ptr<Mapping>& mapping);
// The published block; null when none or when the lock is held (never waits).
std::shared_ptr<Mapping> tryPublishedMapping();

}  // namespace vcam
}  // namespace tavrin
