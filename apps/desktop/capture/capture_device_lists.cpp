/*
 * Turns the platform's cameras and audio sources into sorted lists of display names and prefixed
 * ids. The overloads without a list fetch it from the platform and pass it to the ones that filter
 * and convert. Cameras also go through the guard against the program's own virtual camera, and the
 * caps helper describes the frames the camera element delivers.
 */
#include "capture/capture_device_lists.h"

#include "platform/audio/audio_input_sources.h"
#include "platform/camera/camera_backend.h"

#include <gst/gst.h>

#include <algorithm>

namespace tavrin {
namespace {

template <typename Device>
void sortDevices(QList<Device>& devices) {
    // Names alone may tie, for instance two cameras of the same model, so the id decides and the
    // order stays the same from one listing to the next.
    std::stable_sort(devices.begin(), devices.end(), [](const Device& a, const Device& b) {
        const int byName = QString::localeAwareCompare(a.name, b.name);
        if (byName != 0)
            return byName < 0;
        return a.id < b.id;
    });
}

}  // namespace

QList<UvcDevice> cameraDevices(QString* error) {
    return cameraDevices(platform::cameraBackend()->cameras(), error);
}

QList<UvcDevice> cameraDevices(const QList<platform::CameraInfo>& cameras, QString* error) {
    if (error)
        error->clear();
    QList<UvcDevice> devices;
    for (const platform::CameraInfo& camera : cameras) {
        // One refused camera is enough to set the text, but it does not remove that camera from
        // the list.
        if (camera.accessDenied && error)
            *error = QString::fromLatin1(captureText::kCameraDenied);
        const QString id = QLatin1String(kCameraIdPrefix) + camera.uniqueId;
        // While the guard is initialising it refuses every path, so the list is empty then even
        // with cameras attached.
        if (camera.connected && uvcInputAllowed(id))
            devices.append({camera.name, id});
    }
    sortDevices(devices);
    return devices;
}

QList<AudioInputDevice> audioInputDevices(platform::AudioInputSourceList& sources, QString* error) {
    if (error)
        error->clear();
    platform::AudioInputSourceList::Failure failure{};
    QList<AudioInputDevice> devices;
    // The list is fetched once, before the first pass, so the failure value is settled when the
    // loop ends. Sources lacking a name or description are skipped.
    for (const platform::AudioInputSource& source : sources.sources(&failure))
        if (!source.name.isEmpty() && !source.description.isEmpty())
            devices.append({source.description, QLatin1String(kAudioInputIdPrefix) + source.name});
    if (failure != platform::AudioInputSourceList::Failure::None) {
        if (error)
            *error = QString::fromLatin1(failure == platform::AudioInputSourceList::Failure::Connect
                                             ? captureText::kEnumerateFailed
                                             : captureText::kReadFailed);
        // Entries collected before a failure are thrown away, so a partial list is not passed off
        // as complete.
        return {};
    }
    sortDevices(devices);
    return devices;
}

QList<AudioInputDevice> audioInputDevices(QString* error) {
    return audioInputDevices(platform::sharedAudioInputSourceList(), error);
}

GstCaps* cameraFrameCaps(int width, int height) {
    // A framerate of 0/1 means a variable rate in GStreamer: timing comes from the buffer
    // timestamps.
    return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", G_TYPE_INT,
                               width, "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION,
                               0, 1, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
}

}  // namespace tavrin
