#pragma once

// Pieces shared by the engine's in-place audio filter elements.

#include <gst/gst.h>

namespace tavrin {

class AudioEqualizerProcessor;

namespace filter {

// "sink" and "src" pad templates with the engine's audio caps.
void addPadTemplates(GstElementClass* elementClass);

// Installs "band0", "band1" and "band2" as properties firstId, firstId + 1, firstId + 2.
void installBandProperties(GObjectClass* objectClass, guint firstId, const char* blurb);

// Property helpers for the band properties; false when `id` is not one of them.
bool setBandProperty(AudioEqualizerProcessor& processor, guint firstId, guint id,
                     const GValue* value);
bool getBandProperty(const AudioEqualizerProcessor& processor, guint firstId, guint id,
                     GValue* value);

// Whether a sink-pad event starts the filter over (flushes, new streams and segments, EOS).
bool resetsState(GstEvent* event);

// Maps the buffer for reading and writing as whole stereo float frames; false (nothing left
// mapped) when it cannot be mapped or holds a partial frame.
bool mapFrames(GstBuffer* buffer, GstMapInfo* map);

// Sets the GAP flag when the processed samples are all silent, clears it otherwise.
void markGap(GstBuffer* buffer, bool silent);

// Sets the three bands of `element` at once, each made safe first.
void setBands(GstElement* element, double low, double mid, double high);

}  // namespace filter
}  // namespace tavrin
