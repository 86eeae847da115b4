/*
 * Wraps the platform's audio source element in a GStreamer bin that is addressed by a stored
 * device id. Init builds the inner element, puts the clock mapping on its pad and exposes that pad
 * as a ghost "src"; the "device" property only stores a string. That string is read at the step
 * from NULL to READY, where it is checked against the current input list and passed on without its
 * prefix, so a later change counts only from the next such step.
 */
#include "capture/audio_input_source.h"

#include "capture/capture_device_lists.h"
#include "capture/capture_sources.h"
#include "platform/audio/audio_input_sources.h"

struct AudioInputSource {
    GstBin parent;
    GstElement* inner;  // null when the platform element is not installed
    gchar* device;
};

struct AudioInputSourceClass {
    GstBinClass parent_class;
};

G_DEFINE_TYPE(AudioInputSource, audio_input_source, GST_TYPE_BIN)

namespace {

enum { PROP_0, PROP_DEVICE };

// The source's own clock slaving would skip or repeat samples to follow the pipeline clock;
// the clock mapping restamps the buffers on that clock instead, so no sample is lost.
constexpr int kSlaveNone = 3;

GstStateChangeReturn changeState(GstElement* element, GstStateChange transition) {
    auto* self = reinterpret_cast<AudioInputSource*>(element);
    if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
        // setProperty frees the old string, possibly on another thread, so a copy is taken under
        // the object lock, which is dropped again before the devices are listed.
        GST_OBJECT_LOCK(self);
        const QString device = QString::fromUtf8(self->device ? self->device : "");
        GST_OBJECT_UNLOCK(self);
        QString listError;
        const QList<AudioInputDevice> inputs = tavrin::audioInputDevices(&listError);
        bool listed = false;
        for (const AudioInputDevice& input : inputs)
            listed = listed || input.id == device;
        QString error =
            listed ? listError : QString::fromLatin1(tavrin::captureText::kAudioInputMissing);
        // Tested last so that its text replaces the earlier one: without a usable inner element no
        // choice of device can work. The null test goes first because the lookup reads the
        // object's class.
        if (!self->inner
            || !g_object_class_find_property(G_OBJECT_GET_CLASS(self->inner),
                                             tavrin::platform::kAudioInputDeviceProperty))
            error = QString::fromLatin1(tavrin::captureText::kAudioElementMissing);
        // The parent's change_state has not run yet, so a refused device leaves the inner element
        // in its old state.
        if (!error.isEmpty()) {
            tavrin::postCaptureError(element, error);
            return GST_STATE_CHANGE_FAILURE;
        }
        // The array size counts the closing null, hence the minus one: "coreaudio-input:" has 16
        // characters in an array of 17, so mid(16) turns "coreaudio-input:mic" into "mic".
        const QByteArray source = device.mid(int(std::size(kAudioInputIdPrefix)) - 1).toUtf8();
        // The pipeline takes its clock elsewhere; buffers are restamped on it.
        g_object_set(self->inner, tavrin::platform::kAudioInputDeviceProperty, source.constData(),
                     "provide-clock", FALSE, "slave-method", kSlaveNone, nullptr);
    }
    return GST_ELEMENT_CLASS(audio_input_source_parent_class)->change_state(element, transition);
}

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
    auto* self = reinterpret_cast<AudioInputSource*>(object);
    if (id != PROP_DEVICE) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        return;
    }
    GST_OBJECT_LOCK(self);
    g_free(self->device);
    // The element gets its own copy, or null for a null value; the readers turn null into an empty
    // string.
    self->device = g_value_dup_string(value);
    GST_OBJECT_UNLOCK(self);
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
    auto* self = reinterpret_cast<AudioInputSource*>(object);
    if (id != PROP_DEVICE) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        return;
    }
    GST_OBJECT_LOCK(self);
    g_value_set_string(value, self->device ? self->device : "");
    GST_OBJECT_UNLOCK(self);
}

void finalize(GObject* object) {
    // Only the string is freed here, as the bin owns the inner element. The parent's finalize
    // comes last because the instance must still be intact for this line.
    g_free(reinterpret_cast<AudioInputSource*>(object)->device);
    G_OBJECT_CLASS(audio_input_source_parent_class)->finalize(object);
}

}  // namespace

static void audio_input_source_class_init(AudioInputSourceClass* klass) {
    GObjectClass* objectClass = G_OBJECT_CLASS(klass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    objectClass->set_property = setProperty;
    objectClass->get_property = getProperty;
    objectClass->finalize = finalize;
    g_object_class_install_property(
        objectClass, PROP_DEVICE,
        g_param_spec_string("device", "Device", "Audio input unique identity", "",
                            GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    gst_element_class_set_static_metadata(elementClass, "Tavrin audio input", "Source/Audio",
                                          "Audio input by persistent ID", "Tavrin");
    static GstStaticPadTemplate srcTemplate =
        GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-raw"));
    gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
    elementClass->change_state = changeState;
}

static void audio_input_source_init(AudioInputSource* self) {
    self->device = nullptr;
    self->inner = gst_element_factory_make(tavrin::platform::kAudioInputSourceFactory, nullptr);
    // The bin then stays empty and has no pad; changeState reports this when the element is asked
    // to go to READY.
    if (!self->inner)
        return;
    gst_bin_add(GST_BIN(self), self->inner);
    tavrin::installAudioClockMapping(self->inner);
    GstPad* target = gst_element_get_static_pad(self->inner, "src");
    GstPad* ghost = gst_ghost_pad_new_from_template(
        "src", target, gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(self), "src"));
    gst_element_add_pad(GST_ELEMENT(self), ghost);
    gst_object_unref(target);
}
