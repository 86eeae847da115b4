/*
 * Holds what the audio elements share: pads with the same caps, the three band properties, and the
 * rules for dropping history, mapping a buffer and flagging silence. The band helpers work from
 * the first id in the caller's enum, so each element can place its bands where it likes.
 * setBands() comes from the outside, through an element's named properties.
 */
#include "program_audio/audio_filter_element.h"

#include "program_audio/audio_equalizer_processor.h"
#include "program_audio/program_audio_bridge.h"

namespace tavrin::filter {

// Both pads take the same caps, as the elements work in place and do not convert.
void addPadTemplates(GstElementClass* elementClass) {
    gst_element_class_add_pad_template(
        elementClass, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                           gst_caps_from_string(kProgramAudioCaps)));
    gst_element_class_add_pad_template(
        elementClass, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                           gst_caps_from_string(kProgramAudioCaps)));
}

void installBandProperties(GObjectClass* objectClass, guint firstId, const char* blurb) {
    // Static because G_PARAM_STATIC_STRINGS makes GObject keep the pointers. `blurb` must outlive
    // the type for the same reason.
    static const char* const names[] = {"band0", "band1", "band2"};
    for (guint band = 0; band < 3; ++band) {
        g_object_class_install_property(
            objectClass, firstId + band,
            g_param_spec_double(names[band], names[band], blurb, -15.0, 15.0, 0.0,
                                GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS
                                            | GST_PARAM_MUTABLE_PLAYING)));
    }
}

bool setBandProperty(AudioEqualizerProcessor& processor, guint firstId, guint id,
                     const GValue* value) {
    // With a first id of 1, ids 1 to 3 become bands 0 to 2. False leaves other ids to the caller.
    if (id < firstId || id > firstId + 2) {
        return false;
    }
    processor.setGain(id - firstId, g_value_get_double(value));
    return true;
}

bool getBandProperty(const AudioEqualizerProcessor& processor, guint firstId, guint id,
                     GValue* value) {
    if (id < firstId || id > firstId + 2) {
        return false;
    }
    g_value_set_double(value, processor.gain(id - firstId));
    return true;
}

bool resetsState(GstEvent* event) {
    switch (GST_EVENT_TYPE(event)) {
        case GST_EVENT_FLUSH_START:
        case GST_EVENT_FLUSH_STOP:
        case GST_EVENT_STREAM_START:
        // A new segment counts as a break too, even with no flush before it.
        case GST_EVENT_SEGMENT:
        case GST_EVENT_EOS:
            return true;
        default:
            return false;
    }
}

// On true the caller must unmap; on false nothing stays mapped. The size must be a multiple of 8
// bytes, two floats, so 12 bytes are refused.
bool mapFrames(GstBuffer* buffer, GstMapInfo* map) {
    if (!gst_buffer_map(buffer, map, GstMapFlags(GST_MAP_READWRITE))) {
        return false;
    }
    if (map->size % 8 != 0) {
        gst_buffer_unmap(buffer, map);
        return false;
    }
    return true;
}

// Writes the flag both ways, so one left from the input does not survive on a buffer that now has
// sound.
void markGap(GstBuffer* buffer, bool silent) {
    if (silent) {
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_GAP);
    } else {
        GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_GAP);
    }
}

void setBands(GstElement* element, double low, double mid, double high) {
    if (!element) {
        return;
    }
    // The bands are set one after another, each under its own lock, so a buffer may be filtered
    // between two of them.
    g_object_set(element, "band0", safeEqGain(low), "band1", safeEqGain(mid), "band2",
                 safeEqGain(high), nullptr);
}

}  // namespace tavrin::filter
