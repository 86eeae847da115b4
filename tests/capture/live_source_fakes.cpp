/*
 * Provides controllable camera and receiver fakes for live capture tests. Cameras wrap the test
 * pattern backend and can open late, hold back early frames or freeze; receivers run a small
 * GStreamer pipeline and push its pictures into the appsrc they are given, as their script says.
 * Settings and counters sit in shared blocks behind a mutex, because they are used from several
 * threads and by sessions that may outlive the fake. Constructing FakeReceivers installs its
 * factories for the whole process, and destroying it takes them out.
 */
#include "live_source_fakes.h"

#include "capture/live_source_inputs.h"
#include "outputs/decklink_source_path.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <thread>

using tavrin::platform::CameraInfo;

// --- cameras --------------------------------------------------------------------------------

ControlledCameras::ControlledCameras()
    : inner(std::make_shared<tavrin::platform::TestPatternCameraBackend>()),
      control_(std::make_shared<Control>()) {}

// Looked up for each frame, so it also acts on sessions already open: they stay open but deliver
// nothing.
void ControlledCameras::setFrozen(const QString& uniqueId, bool frozen) {
    std::lock_guard lock(control_->mutex);
    if (frozen)
        control_->frozen.insert(uniqueId);
    else
        control_->frozen.remove(uniqueId);
}

// Read when a camera is opened, so it affects later calls of open() only; an id without an entry
// has no delay.
void ControlledCameras::setOpenDelay(const QString& uniqueId, int milliseconds) {
    std::lock_guard lock(control_->mutex);
    control_->openDelays.insert(uniqueId, milliseconds);
}

void ControlledCameras::setWarmUp(const QString& uniqueId, int milliseconds) {
    std::lock_guard lock(control_->mutex);
    control_->warmUps.insert(uniqueId, milliseconds);
}

int ControlledCameras::openCount() const {
    return inner->openCount();
}

// Counts calls of the inner open() that have come back, with or without a session; one still
// sleeping in its delay is not in it.
int ControlledCameras::opensReturned() const {
    return control_->opensReturned.load();
}

QList<CameraInfo> ControlledCameras::cameras() {
    return inner->cameras();
}

std::unique_ptr<tavrin::platform::CameraSession> ControlledCameras::open(
    const QString& uniqueId, tavrin::platform::CameraFrameHandler handler, QString* error) {
    int delay = 0;
    int warmUp = 0;
    {
        // The values are copied so that the lock is free during the sleep; held, it would block
        // the setters and the frames of other cameras.
        std::lock_guard lock(control_->mutex);
        delay = control_->openDelays.value(uniqueId);
        warmUp = control_->warmUps.value(uniqueId);
    }
    if (delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // The frame handler keeps the block itself, not this object, so a session can go on after the
    // ControlledCameras is gone.
    std::shared_ptr<Control> control = control_;
    auto session = inner->open(
        uniqueId,
        [control, uniqueId, handler = std::move(handler),
         warm = std::chrono::steady_clock::now() + std::chrono::milliseconds(warmUp)](
            const std::uint8_t* data, int width, int height, int stride) {
            // The time runs from just before the inner open(): with a warm-up of 200, frames in
            // the first 200 ms after that point are dropped.
            if (std::chrono::steady_clock::now() < warm)
                return;
            {
                // Released before the handler is called, so the handler may use the setters
                // without a deadlock.
                std::lock_guard lock(control->mutex);
                if (control->frozen.contains(uniqueId))
                    return;
            }
            handler(data, width, height, stride);
        },
        error);
    control_->opensReturned.fetch_add(1);
    return session;
}

// --- stuck device element -------------------------------------------------------------------

namespace {

GstElementClass* stuckParentClass = nullptr;

// Refuses the last step down, so a bin holding this element cannot reach NULL cleanly. Other
// changes go to the parent class and work normally.
GstStateChangeReturn stuckChangeState(GstElement* element, GstStateChange transition) {
    if (transition == GST_STATE_CHANGE_READY_TO_NULL)
        return GST_STATE_CHANGE_FAILURE;
    return stuckParentClass->change_state(element, transition);
}

void stuckClassInit(gpointer klass, gpointer) {
    stuckParentClass = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));
    GST_ELEMENT_CLASS(klass)->change_state = stuckChangeState;
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Stuck device", "Generic",
                                          "Refuses to leave READY", "Tavrin tests");
}

// A type name can be registered once per process, so the result is kept. The sizes are those of
// GstElement because the type adds no fields.
GType stuckDeviceType() {
    static GType type = 0;
    if (!type) {
        const GTypeInfo info = {
            sizeof(GstElementClass), nullptr, nullptr, stuckClassInit, nullptr, nullptr,
            sizeof(GstElement),      0,       nullptr, nullptr};
        type =
            g_type_register_static(GST_TYPE_ELEMENT, "TavrinTestStuckDevice", &info, GTypeFlags(0));
    }
    return type;
}

}  // namespace

bool registerStuckDeviceElement() {
    return stuckDeviceType() != 0;
}

// --- receivers ------------------------------------------------------------------------------

struct FakeReceivers::Shared {
    // Guards the four tables below.
    mutable std::mutex mutex;
    QHash<QString, ReceiverScript> scripts;
    QHash<QString, int> created;
    QHash<QString, int> audioCreated;
    QHash<QString, GstElement*> running;  // unowned; the receiver's appsrc while it lives
};

namespace {

class FakeReceiver {
public:
    // Takes its own reference to the appsrc. The thread starts last, when the entry, the error and
    // the stuck element are in place.
    FakeReceiver(std::shared_ptr<FakeReceivers::Shared> shared, const QString& path,
                 GstElement* appsrc, const ReceiverScript& script)
        : shared_(std::move(shared)),
          path_(path),
          appsrc_(GST_ELEMENT(gst_object_ref(appsrc))),
          script_(script) {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->running.insert(path_, appsrc_);
        }
        if (!script_.errorText.isEmpty()) {
            // Posted on the bus in the appsrc's name; frames still follow if the script delivers.
            GST_ELEMENT_ERROR(appsrc_, RESOURCE, READ, ("%s", qPrintable(script_.errorText)),
                              ("fake receiver"));
        }
        if (script_.refuseNull) {
            // get_parent returns a reference that must be given back, while the bin takes over the
            // new element's floating one.
            GstObject* parent = gst_element_get_parent(appsrc_);
            GstElement* stuck = GST_ELEMENT(g_object_new(stuckDeviceType(), nullptr));
            gst_bin_add(GST_BIN(parent), stuck);
            // The element must leave NULL first, or there would be no step from READY to NULL to
            // refuse.
            gst_element_sync_state_with_parent(stuck);
            gst_object_unref(parent);
        }
        if (script_.deliver)
            thread_ = std::thread([this] { run(); });
    }

    // Joins the thread before dropping the appsrc reference, since run() pushes into it to the
    // end.
    ~FakeReceiver() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
        {
            std::lock_guard lock(shared_->mutex);
            // A newer receiver for the same path may have replaced the entry; then it is left
            // alone.
            if (shared_->running.value(path_) == appsrc_)
                shared_->running.remove(path_);
        }
        // Blocks whoever releases the receiver, like a device that is slow to stop.
        if (script_.stopDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(script_.stopDelayMs));
        gst_object_unref(appsrc_);
    }

private:
    void run() {
        GstElement* source = gst_parse_launch(
            "videotestsrc is-live=true pattern=smpte ! "
            "video/x-raw,format=RGBA,width=320,height=180,framerate=30/1 ! "
            "appsink name=out sync=false max-buffers=2 drop=true",
            nullptr);
        GstElement* out = gst_bin_get_by_name(GST_BIN(source), "out");
        gst_element_set_state(source, GST_STATE_PLAYING);
        int frames = 0;
        bool capsSet = false;
        while (true) {
            {
                std::unique_lock lock(mutex_);
                if (stop_)
                    break;
                // With pauseAfterFrames 30 and pauseMs 500, thirty frames go out and a gap of
                // about half a second follows. The wait ends early on stop, and the sink keeps at
                // most two frames meanwhile, so no burst comes after it.
                if (frames == script_.pauseAfterFrames) {
                    wake_.wait_for(lock, std::chrono::milliseconds(script_.pauseMs),
                                   [this] { return stop_; });
                    if (stop_)
                        break;
                }
            }
            // Waits at most 100 ms, so a stop request is noticed soon even without frames.
            GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), GST_SECOND / 10);
            if (!sample)
                continue;
            if (!capsSet) {
                gst_app_src_set_caps(GST_APP_SRC(appsrc_), gst_sample_get_caps(sample));
                capsSet = true;
            }
            // The sample's buffer may be shared, so the times are cleared on a copy; they belong
            // to this pipeline's clock, not the receiving one's.
            GstBuffer* buffer = gst_buffer_copy(gst_sample_get_buffer(sample));
            GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
            GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
            gst_sample_unref(sample);
            // Takes ownership of the buffer, so it is not released here.
            gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
            ++frames;
        }
        gst_element_set_state(source, GST_STATE_NULL);
        gst_object_unref(out);
        gst_object_unref(source);
    }

    std::shared_ptr<FakeReceivers::Shared> shared_;
    QString path_;
    GstElement* appsrc_;
    ReceiverScript script_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

FakeReceivers::FakeReceivers() : shared_(std::make_shared<Shared>()) {
    // The factories hold the block and not this object, so receivers still alive can outlast it.
    std::shared_ptr<Shared> shared = shared_;
    tavrin::LiveSourceInputs inputs;
    inputs.deckLinkAllowed = [](const QString& path, QString* detail) {
        if (tavrin::deckLinkSourceOptions(path, nullptr))
            return true;
        if (detail)
            *detail = QStringLiteral("not a DeckLink channel");
        return false;
    };
    const auto factory = [shared](const QString& path, GstElement* appsrc,
                                  bool audio) -> std::shared_ptr<void> {
        if (!appsrc)
            return nullptr;
        if (audio) {
            std::lock_guard lock(shared->mutex);
            shared->audioCreated[path] += 1;
            // Audio is only counted; the integer is there to give the caller something other than
            // null.
            return std::make_shared<int>(0);
        }
        ReceiverScript script;
        {
            // The script is copied, so a later setScript affects new receivers only. The lock must
            // end before the receiver is built, because its constructor takes the same mutex.
            std::lock_guard lock(shared->mutex);
            script = shared->scripts.value(path);
            shared->created[path] += 1;
        }
        return std::make_shared<FakeReceiver>(shared, path, appsrc, script);
    };
    inputs.networkVideoReceiver = factory;
    inputs.deckLinkReceiver = factory;
    tavrin::setLiveSourceInputs(inputs);
}

FakeReceivers::~FakeReceivers() {
    tavrin::setLiveSourceInputs({});
}

void FakeReceivers::setScript(const QString& path, const ReceiverScript& script) {
    std::lock_guard lock(shared_->mutex);
    shared_->scripts.insert(path, script);
}

int FakeReceivers::created(const QString& path) const {
    std::lock_guard lock(shared_->mutex);
    return shared_->created.value(path);
}

int FakeReceivers::audioCreated(const QString& path) const {
    std::lock_guard lock(shared_->mutex);
    return shared_->audioCreated.value(path);
}

// The lock is held during the call: a receiver removes its entry under it before dropping its
// reference, so the appsrc found here stays valid. False when no receiver runs for the path.
bool FakeReceivers::endOfStream(const QString& path) {
    std::lock_guard lock(shared_->mutex);
    GstElement* appsrc = shared_->running.value(path);
    return appsrc && gst_app_src_end_of_stream(GST_APP_SRC(appsrc)) == GST_FLOW_OK;
}
