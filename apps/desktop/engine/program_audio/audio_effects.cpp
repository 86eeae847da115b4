/*
 * Processes audio in place along one of two routes, chosen for each buffer: the built-in equaliser
 * while VST mode is off, or the plug-in of the element's slot while it is on. The slot and the
 * audible mark are atomics that property calls write and the streaming thread reads, while the
 * equaliser processor locks its own gains and history. A slot must be set before the element
 * starts, even if only the equaliser will run. Starts, stops and resetting events clear the
 * equaliser's history.
 */
#include "program_audio/audio_effects.h"

#include "audio_routing/audio_routing_services.h"
#include "program_audio/audio_equalizer_processor.h"
#include "program_audio/audio_filter_element.h"

#include <gst/base/gstbasetransform.h>

#include <atomic>
#include <cstring>

namespace tavrin {
namespace {

// Shares the enum type and the atomic with the VstSlot values, so it must differ from each of
// them.
constexpr int kSlotNone = -1;

// Created with new in the instance init, since GObject runs no C++ constructors for the instance
// itself.
struct EffectsState {
    AudioEqualizerProcessor processor;
    // Holds kSlotNone or a VstSlot value as an int.
    std::atomic<int> slot{kSlotNone};
    // Looked at only for the ITEM slot, and only while VST mode is on.
    std::atomic<bool> vstAudible{false};
};

struct TavrinAudioEffects {
    GstBaseTransform parent;
    EffectsState* state;
};

struct TavrinAudioEffectsClass {
    GstBaseTransformClass parent_class;
};

// The three band ids must stay consecutive and in this order: the shared helpers take the band as
// id - PROP_BAND0, so PROP_BAND2 gives band 2.
enum { PROP_0, PROP_BAND0, PROP_BAND1, PROP_BAND2, PROP_SLOT, PROP_VST_AUDIBLE };

GstBaseTransformClass* effectsParentClass = nullptr;

EffectsState* stateOf(gpointer object) {
    return reinterpret_cast<TavrinAudioEffects*>(object)->state;
}

GType slotType() {
    static const GType type = [] {
        // The table is static because GLib keeps a pointer to it instead of a copy; the entry with
        // null names ends it.
        static const GEnumValue values[] = {
            {kSlotNone, "Unassigned", "none"},
            {static_cast<gint>(VstSlot::EDIT), "Edit", "edit"},
            {static_cast<gint>(VstSlot::ITEM), "Item", "item"},
            {static_cast<gint>(VstSlot::MASTER), "Master", "master"},
            {0, nullptr, nullptr},
        };
        return g_enum_register_static("TavrinAudioEffectsSlot", values);
    }();
    return type;
}

void effectsSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    EffectsState* state = stateOf(object);
    // The helper returns false for ids outside the three bands, which leaves them to the switch.
    if (filter::setBandProperty(state->processor, PROP_BAND0, id, value)) {
        return;
    }
    switch (id) {
        case PROP_SLOT:
            // Takes effect at the next buffer, as the transform loads the slot once for each one.
            state->slot.store(g_value_get_enum(value));
            break;
        case PROP_VST_AUDIBLE:
            state->vstAudible.store(g_value_get_boolean(value));
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void effectsGetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    EffectsState* state = stateOf(object);
    if (filter::getBandProperty(state->processor, PROP_BAND0, id, value)) {
        return;
    }
    switch (id) {
        case PROP_SLOT:
            g_value_set_enum(value, state->slot.load());
            break;
        case PROP_VST_AUDIBLE:
            g_value_set_boolean(value, state->vstAudible.load());
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void effectsFinalize(GObject* object) {
    auto* effects = reinterpret_cast<TavrinAudioEffects*>(object);
    delete effects->state;
    effects->state = nullptr;
    G_OBJECT_CLASS(effectsParentClass)->finalize(object);
}

gboolean effectsStart(GstBaseTransform* transform) {
    EffectsState* state = stateOf(transform);
    // Posts an error on the bus and refuses to start, so a forgotten assignment shows at once
    // instead of when VST mode is first turned on.
    if (state->slot.load() == kSlotNone) {
        GST_ELEMENT_ERROR(transform, CORE, FAILED, ("Audio effects require an explicit slot"),
                          (nullptr));
        return FALSE;
    }
    state->processor.reset();
    return TRUE;
}

gboolean effectsStop(GstBaseTransform* transform) {
    stateOf(transform)->processor.reset();
    return TRUE;
}

gboolean effectsSinkEvent(GstBaseTransform* transform, GstEvent* event) {
    // Clears only the equaliser's filters; the event still goes to the base class below.
    if (filter::resetsState(event)) {
        stateOf(transform)->processor.reset();
    }
    return effectsParentClass->sink_event(transform, event);
}

GstFlowReturn effectsTransform(GstBaseTransform* transform, GstBuffer* buffer) {
    EffectsState* state = stateOf(transform);
    // The mode is asked for with each buffer, so a switch needs no restart. On this route the
    // processor handles mapping, discontinuities and the gap flag itself.
    if (!vstModeEnabled()) {
        return state->processor.process(buffer);
    }
    const int slot = state->slot.load();
    // The slot can be set back to none after the start check, and -1 must not reach the cast to
    // VstSlot.
    if (slot == kSlotNone) {
        return GST_FLOW_ERROR;
    }
    // Only the ON AIR deck feeds the single ITEM plug-in.
    if (slot == static_cast<int>(VstSlot::ITEM) && !state->vstAudible.load()) {
        // A deck that is not audible is left unprocessed, not muted: its samples and gap flag pass
        // on as they came.
        return GST_FLOW_OK;
    }
    GstMapInfo map;
    // A buffer that cannot be mapped goes on unprocessed here, whereas the equaliser route returns
    // a flow error.
    if (!gst_buffer_map(buffer, &map, GstMapFlags(GST_MAP_READWRITE))) {
        return GST_FLOW_OK;
    }
    // Eight bytes make one stereo frame of two floats, so 12,800 bytes are handed over as 1,600
    // frames. Other sizes skip the plug-in.
    if (map.size % 8 == 0) {
        if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_GAP)) {
            // The bytes of a gap buffer need not be zeros, and the plug-in would take whatever
            // they hold for sound.
            std::memset(map.data, 0, map.size);
        }
        processVst(static_cast<VstSlot>(slot), reinterpret_cast<float*>(map.data), map.size / 8);
        // A plug-in can turn silence into sound, such as a reverb tail, and its output is not
        // inspected, so the buffer no longer counts as a gap.
        GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_GAP);
    }
    gst_buffer_unmap(buffer, &map);
    return GST_FLOW_OK;
}

void effectsClassInit(gpointer klass, gpointer) {
    auto* objectClass = G_OBJECT_CLASS(klass);
    auto* elementClass = GST_ELEMENT_CLASS(klass);
    auto* transformClass = GST_BASE_TRANSFORM_CLASS(klass);
    effectsParentClass = GST_BASE_TRANSFORM_CLASS(g_type_class_peek_parent(klass));

    objectClass->set_property = effectsSetProperty;
    objectClass->get_property = effectsGetProperty;
    objectClass->finalize = effectsFinalize;
    // Claims the ids PROP_BAND0 to PROP_BAND2.
    filter::installBandProperties(objectClass, PROP_BAND0, "Built-in EQ band gain in dB");
    const auto flags =
        GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
    // The default is unassigned, so a new element will not start until its owner picks a slot.
    g_object_class_install_property(
        objectClass, PROP_SLOT,
        g_param_spec_enum("slot", "VST slot", "Explicit application audio route", slotType(),
                          kSlotNone, flags));
    g_object_class_install_property(
        objectClass, PROP_VST_AUDIBLE,
        g_param_spec_boolean("vst-audible", "VST audible", "ON AIR deck owns the ITEM VST instance",
                             FALSE, flags));
    filter::addPadTemplates(elementClass);
    gst_element_class_set_static_metadata(
        elementClass, "Application audio effects", "Filter/Effect/Audio",
        "Built-in EQ or explicitly routed VST processing", "Tavrin");

    transformClass->start = effectsStart;
    transformClass->stop = effectsStop;
    transformClass->sink_event = effectsSinkEvent;
    transformClass->transform_ip = effectsTransform;
}

void effectsInstanceInit(GTypeInstance* instance, gpointer) {
    auto* effects = reinterpret_cast<TavrinAudioEffects*>(instance);
    effects->state = new EffectsState;
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(effects), TRUE);
    // Without this the base class would clear the gap flag that the equaliser sets on silent
    // output.
    gst_base_transform_set_gap_aware(GST_BASE_TRANSFORM(effects), TRUE);
}

GType effectsType() {
    static const GType type = g_type_register_static_simple(
        GST_TYPE_BASE_TRANSFORM, "TavrinAudioEffects", sizeof(TavrinAudioEffectsClass),
        effectsClassInit, sizeof(TavrinAudioEffects), effectsInstanceInit, GTypeFlags(0));
    return type;
}

}  // namespace

bool registerAudioEffects() {
    if (!gst_is_initialized()) {
        return false;
    }
    // Registration is tried once, and its result, even a failure, answers later calls.
    static const bool registered =
        gst_element_register(nullptr, "tavrinaudioeffects", GST_RANK_NONE, effectsType()) == TRUE;
    return registered;
}

void setAudioEffectEqualizer(GstElement* element, double lowDb, double midDb, double highDb) {
    // The gains travel as the "band0" to "band2" properties and so arrive in effectsSetProperty().
    filter::setBands(element, lowDb, midDb, highDb);
}

void setAudioEffectAudible(GstElement* element, bool audible) {
    if (element) {
        g_object_set(element, "vst-audible", audible ? TRUE : FALSE, nullptr);
    }
}

}  // namespace tavrin
