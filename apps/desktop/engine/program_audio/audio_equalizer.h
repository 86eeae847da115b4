#pragma once

// "tavrinaudioequalizer": the three-band equaliser of the BGM item.

typedef struct _GstElement GstElement;

namespace tavrin {

// Registers the element once per process; false while GStreamer is not initialised or when
// the registration failed.
bool registerAudioEqualizer();

// Sets the low, mid and high gains (dB) of an equaliser element, each made safe first. A null
// element is ignored.
void setAudioEqualizer(GstElement* element, double lowDb, double midDb, double highDb);

}  // namespace tavrin
