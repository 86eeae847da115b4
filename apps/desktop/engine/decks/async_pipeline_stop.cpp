#include "decks/async_pipeline_stop.h"

#include "frame/application_log.h"
#include "platform/memory/picture_memory.h"

#include <gst/gst.h>

#include <system_error>
#include <thread>

namespace {

constexpr GstClockTime kStopConfirmationTimeout = 2 * GST_SECOND;

bool stopConfirmed(GstElement* pipeline) {
    if (!pipeline)
        return true;
    if (gst_element_set_state(pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
        return false;
    GstState current = GST_STATE_VOID_PENDING;
    const GstStateChangeReturn query =
        gst_element_get_state(pipeline, &current, nullptr, kStopConfirmationTimeout);
    return query != GST_STATE_CHANGE_FAILURE && current == GST_STATE_NULL;
}

}  // namespace

AsyncPipelineStop::~AsyncPipelineStop() {
    // An unconfirmed pipeline may still be used by streaming threads: its reference is kept.
    pipeline = nullptr;
}

bool AsyncPipelineStop::launchDetached(std::function<void()> worker, std::string& error) {
    try {
        std::thread(std::move(worker)).detach();
        return true;
    } catch (const std::system_error& failure) {
        error = failure.what();
        return false;
    }
}

std::shared_ptr<AsyncPipelineStop> AsyncPipelineStop::start(GstElement* pipeline, Step onStopped,
                                                            Step beforeStop) {
    return startWithLauncher(pipeline, std::move(onStopped), launchDetached, std::move(beforeStop));
}

std::shared_ptr<AsyncPipelineStop> AsyncPipelineStop::startWithLauncher(GstElement* pipeline,
                                                                        Step onStopped,
                                                                        const Launcher& launcher,
                                                                        Step beforeStop) {
    auto record = std::make_shared<AsyncPipelineStop>();
    record->pipeline = pipeline ? GST_ELEMENT(gst_object_ref(pipeline)) : nullptr;
    tavrin::setPipelineRetired(pipeline, true);
    record->onStopped = std::move(onStopped);

    auto worker = [record, beforeStop = std::move(beforeStop)]() mutable {
        if (beforeStop)
            beforeStop();
        if (stopConfirmed(record->pipeline)) {
            // Stopped: its owner may start it again.
            tavrin::setPipelineRetired(record->pipeline, false);
            if (record->onStopped)
                record->onStopped();
            if (record->pipeline)
                gst_object_unref(record->pipeline);
            record->pipeline = nullptr;
            record->onStopped = nullptr;
            record->stopped = true;
            // What the player's streaming threads freed goes back now, not when their pools
            // next shrink from the top; this worker is off the GUI thread.
            tavrin::platform::returnFreedMemory();
        } else {
            record->stopped = false;
        }
        record->completed.store(true, std::memory_order_release);
        beforeStop = nullptr;
        record.reset();
    };

    std::string error;
    if (!launcher || !launcher(std::move(worker), error)) {
        g_warning("Could not start pipeline stop worker: %s",
                  error.empty() ? "no launcher" : error.c_str());
        record->stopped = false;
        record->completed.store(true, std::memory_order_release);
    }
    return record;
}
