#pragma once

// "tavrinaudioeffects": the insert point of one effects slot (EDIT, ITEM or MASTER): the
// built-in equaliser while audio plug-ins are off, the slot's plug-in while they are on.

typedef struct _GstElement GstElement;

namespace tavrin {

// Registers the element once per process; false while GStreamer is not initialised or when
// the registration failed.
bool registerAudioEffects();

// Sets the built-in equaliser's low, mid and high gains (dB), each made safe first. A null
// element is ignored.
void setAudioEffectEqualizer(GstElement* element, double lowDb, double midDb, double highDb);

// Marks whether this element's deck is the one that feeds the single ITEM plug-in.
void setAudioEffectAudible(GstElement* element, bool audible);

}  // namespace tavrin
