/*
 * Wraps one AudioEqualizerProcessor as an in-place GStreamer element whose band gains are
 * properties. Property calls and buffers go straight to the processor, which locks inside each
 * call, so the element needs no lock of its own. Starting, stopping and resetting events clear the
 * filters' history and keep the gains.
 */
#include "program_audio/audio_equalizer.h"

#include "program_audio/audio_equalizer_processor.h"
#include "program_audio/audio_filter_element.h"

#include <gst/base/gstbasetransform.h>

namespace tavrin {
namespace {

struct TavrinAudioEqualizer {
    GstBaseTransform parent;
    // Owned by the element: made in the instance init and deleted in finalize, as GObject would
    // not run a constructor for a member held by value.
    AudioEqualizerProcessor* processor;
};

struct TavrinAudioEqualizerClass {
    GstBaseTransformClass parent_class;
};

// PROP_BAND0 stands for three ids, 1 to 3, so a further property would have to start at 4.
enum { PROP_0, PROP_BAND0 };

GstBaseTransformClass* equalizerParentClass = nullptr;

// Valid from the instance init until finalize deletes the processor.
AudioEqualizerProcessor& processorOf(gpointer object) {
    return *reinterpret_cast<TavrinAudioEqualizer*>(object)->processor;
}

void equalizerSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    // False means the id is none of the three bands, and this element has no other properties.
    if (!filter::setBandProperty(processorOf(object), PROP_BAND0, id, value)) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void equalizerGetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    if (!filter::getBandProperty(processorOf(object), PROP_BAND0, id, value)) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void equalizerFinalize(GObject* object) {
    auto* equalizer = reinterpret_cast<TavrinAudioEqualizer*>(object);
    delete equalizer->processor;
    // The parent's finalize comes last, once this type's own part is gone.
    equalizer->processor = nullptr;
    G_OBJECT_CLASS(equalizerParentClass)->finalize(object);
}

// Serves as both start and stop, so no tail of an earlier run is heard in the next.
gboolean equalizerStartStop(GstBaseTransform* transform) {
    processorOf(transform).reset();
    return TRUE;
}

gboolean equalizerSinkEvent(GstBaseTransform* transform, GstEvent* event) {
    // The history goes before the event moves on, so later buffers begin with silent filters.
    if (filter::resetsState(event)) {
        processorOf(transform).reset();
    }
    return equalizerParentClass->sink_event(transform, event);
}

GstFlowReturn equalizerTransform(GstBaseTransform* transform, GstBuffer* buffer) {
    // A flow error from process(), for a buffer that is unmappable or not whole stereo frames, is
    // passed on as the result.
    return processorOf(transform).process(buffer);
}

void equalizerClassInit(gpointer klass, gpointer) {
    auto* objectClass = G_OBJECT_CLASS(klass);
    auto* elementClass = GST_ELEMENT_CLASS(klass);
    auto* transformClass = GST_BASE_TRANSFORM_CLASS(klass);
    equalizerParentClass = GST_BASE_TRANSFORM_CLASS(g_type_class_peek_parent(klass));

    objectClass->set_property = equalizerSetProperty;
    objectClass->get_property = equalizerGetProperty;
    objectClass->finalize = equalizerFinalize;
    filter::installBandProperties(objectClass, PROP_BAND0, "Band gain in dB");
    filter::addPadTemplates(elementClass);
    gst_element_class_set_static_metadata(
        elementClass, "Three-band audio equaliser", "Filter/Effect/Audio",
        "100 Hz low shelf, 2.5 kHz peak, 10 kHz high shelf, +/-15 dB", "Tavrin");

    transformClass->start = equalizerStartStop;
    transformClass->stop = equalizerStartStop;
    transformClass->sink_event = equalizerSinkEvent;
    transformClass->transform_ip = equalizerTransform;
}

void equalizerInstanceInit(GTypeInstance* instance, gpointer) {
    auto* equalizer = reinterpret_cast<TavrinAudioEqualizer*>(instance);
    equalizer->processor = new AudioEqualizerProcessor;
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(equalizer), TRUE);
    // process() sets the gap flag from what it puts out, and the base class would clear that flag
    // if the element were not gap aware.
    gst_base_transform_set_gap_aware(GST_BASE_TRANSFORM(equalizer), TRUE);
}

GType equalizerType() {
    static const GType type = g_type_register_static_simple(
        GST_TYPE_BASE_TRANSFORM, "TavrinAudioEqualizer", sizeof(TavrinAudioEqualizerClass),
        equalizerClassInit, sizeof(TavrinAudioEqualizer), equalizerInstanceInit, GTypeFlags(0));
    return type;
}

}  // namespace

bool registerAudioEqualizer() {
    if (!gst_is_initialized()) {
        return false;
    }
    // Runs once for the process; a failed attempt is remembered and not repeated.
    static const bool registered =
        gst_element_register(nullptr, "tavrinaudioequalizer", GST_RANK_NONE, equalizerType())
        == TRUE;
    return registered;
}

void setAudioEqualizer(GstElement* element, double lowDb, double midDb, double highDb) {
    filter::setBands(element, lowDb, midDb, highDb);
}

}  // namespace tavrin
