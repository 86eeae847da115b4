#pragma once

// A pad probe that a test owns like any other object: it is on the pad from its construction to
// its destruction, and no call of it runs after that. What the probe writes into can then live
// beside it, declared before it, instead of outliving the pipeline.

#include <gst/gst.h>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace tavrin::test {

// A probe of `mask` on a pad. Taking it off (remove() or the destructor) waits for a call that a
// streaming thread has already begun, so a callback never finds its data gone: GStreamer lets go
// of a probe's data only once no call of it runs. The callback may answer GST_PAD_PROBE_REMOVE to
// take itself off, as a plain probe does. It must not wait for the thread that removes it, nor
// remove it itself.
class PadProbe {
public:
    using Callback = std::function<GstPadProbeReturn(GstPad*, GstPadProbeInfo*)>;

    PadProbe(GstPad* pad, GstPadProbeType mask, Callback callback)
        : callback_(std::move(callback)) {
        install(pad, mask);
    }
    // On `element`'s always pad `padName`; on nothing when it has none.
    PadProbe(GstElement* element, const char* padName, GstPadProbeType mask, Callback callback)
        : callback_(std::move(callback)) {
        GstPad* pad = element ? gst_element_get_static_pad(element, padName) : nullptr;
        install(pad, mask);
        if (pad)
            gst_object_unref(pad);
    }

    ~PadProbe() {
        remove();
        if (pad_)
            gst_object_unref(pad_);
    }
    PadProbe(const PadProbe&) = delete;
    PadProbe& operator=(const PadProbe&) = delete;

    // Takes the probe off its pad; returns once no call of it runs.
    void remove() {
        std::unique_lock lock(mutex_);
        if (!removing_) {
            removing_ = true;
            if (!gone_ && !removedByCallback_) {
                lock.unlock();
                gst_pad_remove_probe(pad_, id_);
                lock.lock();
            }
        }
        goneWake_.wait(lock, [this] { return gone_; });
    }

    // Whether it was put on a pad.
    bool installed() const { return pad_ != nullptr; }

private:
    void install(GstPad* pad, GstPadProbeType mask) {
        if (!pad) {
            gone_ = true;
            return;
        }
        pad_ = GST_PAD(gst_object_ref(pad));
        id_ = gst_pad_add_probe(pad_, mask, &PadProbe::call, this, &PadProbe::released);
    }

    static GstPadProbeReturn call(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<PadProbe*>(data);
        GstPadProbeReturn answer = self->callback_(pad, info);
        if (answer == GST_PAD_PROBE_REMOVE) {
            // Whoever decides first takes it off: the owner's removal may already be under way.
            const std::lock_guard lock(self->mutex_);
            if (self->removing_)
                answer = GST_PAD_PROBE_OK;
            else
                self->removedByCallback_ = true;
        }
        return answer;
    }

    // GStreamer's release of the probe's data: after the last call of it has returned.
    static void released(gpointer data) {
        auto* self = static_cast<PadProbe*>(data);
        const std::lock_guard lock(self->mutex_);
        self->gone_ = true;
        self->goneWake_.notify_all();
    }

    const Callback callback_;
    GstPad* pad_ = nullptr;
    gulong id_ = 0;
    std::mutex mutex_;
    std::condition_variable goneWake_;
    bool removing_ = false;
    bool removedByCallback_ = false;
    bool gone_ = false;
};

}  // namespace tavrin::test
