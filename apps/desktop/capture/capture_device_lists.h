#pragma once

// The camera and audio input lists of this machine, each sorted by name then id, with the
// texts that explain why a list or a device cannot be used.

#include "capture/capture_device.h"

#include <QList>
#include <QString>

typedef struct _GstCaps GstCaps;

namespace tavrin {

namespace platform {
class AudioInputSourceList;
struct CameraInfo;
}  // namespace platform

namespace captureText {
inline constexpr char kCameraMissing[] =
    "The selected camera is missing or disconnected. No other camera was opened.";
inline constexpr char kCameraDenied[] =
    "Camera access is denied or restricted. Allow this user to open the video device, then "
    "retry.";
inline constexpr char kAudioInputMissing[] =
    "The selected audio input is missing or disconnected. No other input was opened.";
inline constexpr char kAudioElementMissing[] =
    "Audio input requires the PulseAudio source element pulsesrc (GStreamer good plug-ins).";
inline constexpr char kEnumerateFailed[] = "Could not enumerate PulseAudio input devices.";
inline constexpr char kReadFailed[] = "Could not read PulseAudio input devices.";
inline constexpr char kConfigureFailed[] =
    "Could not configure the selected camera input and BGRA output.";
inline constexpr char kStartFailed[] = "The selected camera could not start capture.";
}  // namespace captureText

// The attached cameras the guard allows. `error` receives the access text when some camera
// refuses this user, else it is cleared; the cameras are listed either way.
QList<UvcDevice> cameraDevices(QString* error = nullptr);
// The same over a camera list already taken from the platform.
QList<UvcDevice> cameraDevices(const QList<platform::CameraInfo>& cameras, QString* error);

// The audio inputs of the sound server (no sink monitors); `error` receives the failure text.
QList<AudioInputDevice> audioInputDevices(QString* error = nullptr);
// The same over a given source list (another server).
QList<AudioInputDevice> audioInputDevices(platform::AudioInputSourceList& sources, QString* error);

// "video/x-raw" BGRA of this size, framerate 0/1, square pixels; the caller owns it.
GstCaps* cameraFrameCaps(int width, int height);

}  // namespace tavrin
