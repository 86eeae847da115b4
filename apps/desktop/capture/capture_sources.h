#pragma once

// The two capture source elements, registered inside the process without a plug-in:
// "tavrincoreaudiosrc" opens one audio input and "tavrinavfvideosrc" one camera, each by the
// id in its "device" property. The factory names keep their macOS words because launch
// descriptions of the decks and the capture pipeline name them.

#include <QString>

typedef struct _GstElement GstElement;

namespace tavrin {

inline constexpr char kCameraSourceFactory[] = "tavrinavfvideosrc";
inline constexpr char kAudioInputSourceFactory[] = "tavrincoreaudiosrc";

// True when both element names are known to GStreamer afterwards; calling it again is harmless.
bool registerCaptureSources();

// Restamps the buffers of `element`'s static "src" pad on the pipeline clock; false when the
// element has no such pad.
bool installAudioClockMapping(GstElement* element);

// Posts a resource error (open for reading) with `text` from `element`.
void postCaptureError(GstElement* element, const QString& text);

}  // namespace tavrin
