/*
 * Delays interleaved stereo float audio in place by swapping each sample with the one stored a
 * full delay earlier in a ring. The "frames" property sets how much of the ring is in use, and the
 * transform walks that part, carrying its position from one buffer to the next. Starts, stops,
 * resetting events, discontinuities and a changed delay zero the ring, so audio from before such a
 * break does not come out after it. Property calls and the streaming thread share this state under
 * one mutex. The public functions register the type and reach a delay by its name inside a bin.
 */
#include "program_audio/audio_delay.h"

#include "program_audio/audio_filter_element.h"

#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace tavrin {
namespace {

// Sizes the ring at 6 * 3200 = 19,200 floats, or 200 ms, and bounds both the property and
// setAudioDelayFrames().
constexpr int kMaxFrames = 6;
constexpr int kFloatsPerVideoFrame = 3200;  // 1,600 stereo frames at 48 kHz, 30 fps

struct DelayState {
    std::mutex lock;
    // Only the first `frames` * 3200 floats are in use; the rest stays zero.
    std::array<float, kMaxFrames * kFloatsPerVideoFrame> ring{};
    int frames = 0;
    // Index of the oldest sample: the next to go out, and then the slot for the newest. It is even
    // between buffers, since they hold whole stereo frames, so left and right keep their places.
    int position = 0;

    // The caller holds `lock`. The chosen delay in `frames` stays.
    void clearLocked() {
        ring.fill(0.0f);
        position = 0;
    }
};

struct TavrinAudioDelay {
    GstBaseTransform parent;
    // Held by pointer because GObject allocates the instance as raw memory and runs no C++
    // constructor, which the mutex needs.
    DelayState* state;
};

struct TavrinAudioDelayClass {
    GstBaseTransformClass parent_class;
};

enum { PROP_0, PROP_FRAMES };

GstBaseTransformClass* delayParentClass = nullptr;

GType delayType();

DelayState* stateOf(gpointer object) {
    return reinterpret_cast<TavrinAudioDelay*>(object)->state;
}

void clearState(gpointer object) {
    DelayState* state = stateOf(object);
    std::lock_guard guard(state->lock);
    state->clearLocked();
}

void delaySetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    if (id != PROP_FRAMES) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    DelayState* state = stateOf(object);
    // The index arithmetic in delayTransform() relies on this range to stay inside the ring.
    const int frames = std::clamp(g_value_get_int(value), 0, kMaxFrames);
    std::lock_guard guard(state->lock);
    // Setting the same value again leaves the held audio alone, so it causes no dropout.
    if (frames != state->frames) {
        // The first audio after a change waits the full new delay.
        state->frames = frames;
        // The position must go back to 0 with the length: going from 6 frames to 1 with the
        // position at 10,000 would put it past the new end of 3,200, where the wrap test for
        // equality never matches.
        state->clearLocked();
    }
}

void delayGetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    if (id != PROP_FRAMES) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    DelayState* state = stateOf(object);
    std::lock_guard guard(state->lock);
    g_value_set_int(value, state->frames);
}

void delayFinalize(GObject* object) {
    auto* delay = reinterpret_cast<TavrinAudioDelay*>(object);
    delete delay->state;
    delay->state = nullptr;
    G_OBJECT_CLASS(delayParentClass)->finalize(object);
}

gboolean delayStart(GstBaseTransform* transform) {
    clearState(transform);
    return TRUE;
}

gboolean delayStop(GstBaseTransform* transform) {
    clearState(transform);
    return TRUE;
}

gboolean delaySinkEvent(GstBaseTransform* transform, GstEvent* event) {
    // The ring is emptied before the event travels on downstream.
    if (filter::resetsState(event)) {
        clearState(transform);
    }
    return delayParentClass->sink_event(transform, event);
}

GstFlowReturn delayTransform(GstBaseTransform* transform, GstBuffer* buffer) {
    DelayState* state = stateOf(transform);
    std::lock_guard guard(state->lock);
    if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT)) {
        state->clearLocked();
    }
    // With no delay the buffer passes unmapped, its gap flag as it came. A length of 0 would also
    // never match the wrap test below.
    if (state->frames == 0) {
        return GST_FLOW_OK;
    }
    GstMapInfo map;
    if (!filter::mapFrames(buffer, &map)) {
        return GST_FLOW_ERROR;
    }
    const bool gap = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_GAP);
    // A delay of 2 frames uses 6,400 floats, about 67 ms.
    const int length = state->frames * kFloatsPerVideoFrame;
    auto* samples = reinterpret_cast<float*>(map.data);
    const gsize count = map.size / sizeof(float);
    bool silent = true;
    int position = state->position;
    float* ring = state->ring.data();
    for (gsize i = 0; i < count; ++i) {
        const float out = ring[position];
        // The bytes of a gap buffer need not be zeros, so silence is stored in their place.
        ring[position] = gap ? 0.0f : samples[i];
        samples[i] = out;
        silent = silent && out == 0.0f;
        if (++position == length) {
            position = 0;
        }
    }
    state->position = position;
    gst_buffer_unmap(buffer, &map);
    // The flag follows what goes out, not what came in: a gap that releases held sound loses it,
    // and sound that enters an empty ring leaves as a gap.
    filter::markGap(buffer, silent);
    return GST_FLOW_OK;
}

void delayClassInit(gpointer klass, gpointer) {
    auto* objectClass = G_OBJECT_CLASS(klass);
    auto* elementClass = GST_ELEMENT_CLASS(klass);
    auto* transformClass = GST_BASE_TRANSFORM_CLASS(klass);
    delayParentClass = GST_BASE_TRANSFORM_CLASS(g_type_class_peek_parent(klass));

    objectClass->set_property = delaySetProperty;
    objectClass->get_property = delayGetProperty;
    objectClass->finalize = delayFinalize;
    g_object_class_install_property(
        objectClass, PROP_FRAMES,
        g_param_spec_int(
            "frames", "Frames", "Audio delay in 30 fps video frames", 0, kMaxFrames, 0,
            GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));

    filter::addPadTemplates(elementClass);
    gst_element_class_set_static_metadata(elementClass, "Frame audio delay", "Filter/Effect/Audio",
                                          "Delays stereo PCM by 0 to 6 video frames at 30 fps",
                                          "Tavrin");

    transformClass->start = delayStart;
    transformClass->stop = delayStop;
    transformClass->sink_event = delaySinkEvent;
    transformClass->transform_ip = delayTransform;
}

void delayInstanceInit(GTypeInstance* instance, gpointer) {
    auto* delay = reinterpret_cast<TavrinAudioDelay*>(instance);
    delay->state = new DelayState;
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(delay), TRUE);
    // Being gap aware makes this element answerable for the gap flag on its output; otherwise the
    // base class would clear it.
    gst_base_transform_set_gap_aware(GST_BASE_TRANSFORM(delay), TRUE);
}

GType delayType() {
    static const GType type = g_type_register_static_simple(
        GST_TYPE_BASE_TRANSFORM, "TavrinAudioDelay", sizeof(TavrinAudioDelayClass), delayClassInit,
        sizeof(TavrinAudioDelay), delayInstanceInit, GTypeFlags(0));
    return type;
}

// The search also goes into nested bins. A found element comes with a reference of its own, which
// the caller must release.
GstElement* namedChild(GstElement* bin, const char* name) {
    if (!bin || !GST_IS_BIN(bin) || !name) {
        return nullptr;
    }
    return gst_bin_get_by_name(GST_BIN(bin), name);
}

}  // namespace

bool registerAudioDelay() {
    if (!gst_is_initialized()) {
        return false;
    }
    // The first result is kept, so a failed registration is not tried again. The check above comes
    // first so that a call made too early does not fix the result at false.
    static const bool registered =
        gst_element_register(nullptr, "tavrinaudiodelay", GST_RANK_NONE, delayType()) == TRUE;
    return registered;
}

bool setAudioDelayFrames(GstElement* bin, const char* name, int frames) {
    // Out-of-range values are refused here, while the property setter would clamp them.
    if (frames < 0 || frames > kMaxFrames) {
        return false;
    }
    GstElement* element = namedChild(bin, name);
    if (!element) {
        return false;
    }
    g_object_set(element, "frames", frames, nullptr);
    gst_object_unref(element);
    return true;
}

void clearAudioDelay(GstElement* bin, const char* name) {
    GstElement* element = namedChild(bin, name);
    if (!element) {
        return;
    }
    // Only a delay element has a ring to clear.
    if (G_TYPE_CHECK_INSTANCE_TYPE(element, delayType())) {
        clearState(element);
    }
    gst_object_unref(element);
}

}  // namespace tavrin
