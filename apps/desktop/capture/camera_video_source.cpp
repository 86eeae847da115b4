/*
 * Feeds the frames of one camera session into an appsrc inside a GStreamer bin. Going from NULL to
 * READY finds the camera and opens a session, READY to PAUSED starts it, PAUSED to READY stops it
 * and READY to NULL releases it. The session's handler copies each frame into a new buffer and
 * pushes it to the appsrc. Frames arrive on the camera's thread while state changes run elsewhere,
 * so an atomic flag shared by the element and the handler decides whether a frame is let through.
 */
#include "capture/camera_video_source.h"

#include "capture/capture_device_lists.h"
#include "capture/capture_sources.h"
#include "platform/camera/camera_backend.h"

#include <gst/app/gstappsrc.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace {

// Kept behind a pointer because GObject allocates the element as raw zeroed memory and runs no C++
// constructors or destructors for it; init creates this object and finalize deletes it.
struct VideoState {
    std::unique_ptr<tavrin::platform::CameraSession> session;
    std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(false);

    // The flag drops first so that frames still arriving are turned away while stop waits. The
    // session may only be destroyed after stop returns, and with no session this does nothing
    // more, so repeated calls are harmless.
    void clear() {
        enabled->store(false);
        if (session)
            session->stop();  // returns only once no frame is being delivered
        session.reset();
    }
};

// The size last announced as caps. It starts at 0 by 0, which no accepted frame can match, so the
// first frame sets the caps.
struct FrameSizeState {
    int width = 0;
    int height = 0;
};

}  // namespace

struct CameraVideoSource {
    GstBin parent;
    GstElement* appsrc;
    gchar* device;
    VideoState* state;
};

struct CameraVideoSourceClass {
    GstBinClass parent_class;
};

G_DEFINE_TYPE(CameraVideoSource, camera_video_source, GST_TYPE_BIN)

namespace {

enum { PROP_0, PROP_DEVICE };

// Runs on the camera's streaming thread.
void deliverFrame(GstElement* appsrc, std::atomic<bool>& enabled, FrameSizeState& size,
                  const std::uint8_t* data, int width, int height, int stride) {
    // A stride below four bytes per pixel would make the row copy read past the row. At width 1920
    // the stride must be at least 7680; bottom-up images with a negative stride are refused as
    // well.
    if (!enabled.load() || !data || width <= 0 || height <= 0 || stride < width * 4)
        return;
    // Caps must be set before the buffer of the new size is pushed, so that downstream reads that
    // buffer with the right dimensions.
    if (width != size.width || height != size.height) {
        GstCaps* caps = tavrin::cameraFrameCaps(width, height);
        gst_app_src_set_caps(GST_APP_SRC(appsrc), caps);
        gst_caps_unref(caps);
        size.width = width;
        size.height = height;
    }
    const gsize rowBytes = gsize(width) * 4;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, rowBytes * gsize(height), nullptr);
    if (!buffer)
        return;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        gst_buffer_unref(buffer);
        return;
    }
    // Copying by row removes padding: with width 1920 and stride 7936, row 2 is read at byte 15872
    // and written at byte 15360, and 7680 bytes are copied.
    for (int row = 0; row < height; ++row)
        std::memcpy(map.data + gsize(row) * rowBytes, data + gsize(row) * gsize(stride), rowBytes);
    gst_buffer_unmap(buffer, &map);
    // The push takes over the buffer, so it must not be unreferenced or touched afterwards.
    gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
}

// Starts from the "missing" text and clears it only when a connected camera matches and passes
// both the guard and the access check. On failure the reason is posted on the bus and false is
// returned.
bool openCamera(CameraVideoSource* self) {
    GstElement* element = GST_ELEMENT(self);
    GST_OBJECT_LOCK(self);
    const QString device = QString::fromUtf8(self->device ? self->device : "");
    GST_OBJECT_UNLOCK(self);
    const QString prefix = QLatin1String(kCameraIdPrefix);
    auto backend = tavrin::platform::cameraBackend();
    QString error = QString::fromLatin1(tavrin::captureText::kCameraMissing);
    const tavrin::platform::CameraInfo* found = nullptr;
    // An id without the camera prefix gets an empty list, so it ends as "missing" without asking
    // the platform for cameras.
    const QList<tavrin::platform::CameraInfo> cameras =
        device.startsWith(prefix) ? backend->cameras() : QList<tavrin::platform::CameraInfo>();
    const QString uniqueId = device.mid(prefix.size());
    for (const auto& camera : cameras) {
        if (camera.uniqueId == uniqueId && camera.connected) {
            found = &camera;
            break;
        }
    }
    if (found) {
        QString refusal;
        // The guard is given the full prefixed path, since its entries are stored in that form,
        // while the camera list is matched by the bare unique id.
        if (!tavrin::uvcInputAllowed(device, &refusal))
            error = refusal;
        else if (found->accessDenied)
            error = QString::fromLatin1(tavrin::captureText::kCameraDenied);
        else
            error.clear();
    }
    if (!error.isEmpty()) {
        tavrin::postCaptureError(element, error);
        return false;
    }

    // The old session is stopped before a new flag is made. A handler left from that session holds
    // the old flag, which stays false and cannot be switched on again by this element.
    self->state->clear();
    self->state->enabled = std::make_shared<std::atomic<bool>>(false);
    GstElement* appsrc = self->appsrc;
    auto size = std::make_shared<FrameSizeState>();
    // The handler shares ownership of the flag and the size record, so copies of it see the same
    // values and neither depends on the element's state object. The appsrc is held as a plain
    // pointer.
    auto handler = [appsrc, enabled = self->state->enabled, size](
                       const std::uint8_t* data, int width, int height, int stride) {
        deliverFrame(appsrc, *enabled, *size, data, width, height, stride);
    };
    QString openError;
    self->state->session = backend->open(uniqueId, std::move(handler), &openError);
    if (!self->state->session) {
        tavrin::postCaptureError(element, openError.isEmpty() ? QString::fromLatin1(
                                              tavrin::captureText::kConfigureFailed)
                                                              : openError);
        return false;
    }
    return true;
}

GstStateChangeReturn changeState(GstElement* element, GstStateChange transition) {
    auto* self = reinterpret_cast<CameraVideoSource*>(element);
    if (transition == GST_STATE_CHANGE_NULL_TO_READY && !openCamera(self))
        return GST_STATE_CHANGE_FAILURE;
    // Delivery ends before the parent takes the appsrc down, so the camera does not push into an
    // element that is shutting down.
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        self->state->enabled->store(false);
        if (self->state->session)
            self->state->session->stop();
    }
    const GstStateChangeReturn result =
        GST_ELEMENT_CLASS(camera_video_source_parent_class)->change_state(element, transition);
    if (result == GST_STATE_CHANGE_FAILURE)
        return result;
    // The camera starts only after the parent's change succeeded, when the appsrc can accept
    // buffers. The parent's result is returned as it is, because a live source answers NO_PREROLL
    // and the pipeline needs to know that.
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED && self->state->session) {
        // Raised before start, as the first frame may arrive before start returns and would
        // otherwise be dropped.
        self->state->enabled->store(true);
        QString ignored;
        if (!self->state->session->start(&ignored)) {
            self->state->enabled->store(false);
            tavrin::postCaptureError(element,
                                     QString::fromLatin1(tavrin::captureText::kStartFailed));
            return GST_STATE_CHANGE_FAILURE;
        }
    }
    // The camera is released only once the children have reached NULL; the next step to READY
    // looks it up afresh, with the device property of that moment.
    if (transition == GST_STATE_CHANGE_READY_TO_NULL)
        self->state->clear();
    return result;
}

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
    auto* self = reinterpret_cast<CameraVideoSource*>(object);
    if (id != PROP_DEVICE) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        return;
    }
    GST_OBJECT_LOCK(self);
    g_free(self->device);
    self->device = g_value_dup_string(value);
    GST_OBJECT_UNLOCK(self);
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
    auto* self = reinterpret_cast<CameraVideoSource*>(object);
    if (id != PROP_DEVICE) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        return;
    }
    GST_OBJECT_LOCK(self);
    g_value_set_string(value, self->device ? self->device : "");
    GST_OBJECT_UNLOCK(self);
}

void finalize(GObject* object) {
    auto* self = reinterpret_cast<CameraVideoSource*>(object);
    // Deleting the state alone would not call stop, so the session is stopped and released first.
    self->state->clear();
    delete self->state;
    g_free(self->device);
    G_OBJECT_CLASS(camera_video_source_parent_class)->finalize(object);
}

}  // namespace

static void camera_video_source_class_init(CameraVideoSourceClass* klass) {
    GObjectClass* objectClass = G_OBJECT_CLASS(klass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    objectClass->set_property = setProperty;
    objectClass->get_property = getProperty;
    objectClass->finalize = finalize;
    g_object_class_install_property(
        objectClass, PROP_DEVICE,
        g_param_spec_string("device", "Device", "Camera unique identity", "",
                            GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    gst_element_class_set_static_metadata(elementClass, "Tavrin camera", "Source/Video",
                                          "Camera capture by persistent ID", "Tavrin");
    static GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
        "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw,format=BGRA"));
    gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
    elementClass->change_state = changeState;
}

static void camera_video_source_init(CameraVideoSource* self) {
    self->device = nullptr;
    self->state = new VideoState;
    self->appsrc = gst_element_factory_make("appsrc", nullptr);
    // The queue holds two frames and drops the oldest when full, so a slow consumer sees recent
    // pictures and the camera's thread is not blocked. The byte limit is switched off so that
    // large frames do not count against it, and buffers are stamped with the running time as they
    // are pushed.
    g_object_set(self->appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
                 "block", FALSE, "max-buffers", guint64(2), "max-bytes", guint64(0), "leaky-type",
                 GST_APP_LEAKY_TYPE_DOWNSTREAM, nullptr);
    gst_bin_add(GST_BIN(self), self->appsrc);
    GstPad* target = gst_element_get_static_pad(self->appsrc, "src");
    GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(self), "src");
    GstPad* ghost = gst_ghost_pad_new_from_template("src", target, templ);
    gst_element_add_pad(GST_ELEMENT(self), ghost);
    gst_object_unref(target);
}
