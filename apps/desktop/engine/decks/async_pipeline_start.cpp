#include "decks/async_pipeline_start.h"

#include <gst/gst.h>

#include <system_error>
#include <thread>

std::shared_ptr<AsyncPipelineStart> AsyncPipelineStart::start(GstElement* pipeline) {
    auto record = std::make_shared<AsyncPipelineStart>();
    // The worker's own reference lives exactly as long as the worker.
    std::shared_ptr<GstElement> held(pipeline ? GST_ELEMENT(gst_object_ref(pipeline)) : nullptr,
                                     [](GstElement* element) {
                                         if (element)
                                             gst_object_unref(element);
                                     });
    try {
        std::thread([record, held]() mutable {
            const GstStateChangeReturn result =
                held ? gst_element_set_state(held.get(), GST_STATE_PLAYING)
                     : GST_STATE_CHANGE_FAILURE;
            record->finish(result != GST_STATE_CHANGE_FAILURE);
            held.reset();
            record.reset();
        }).detach();
    } catch (const std::system_error&) {
        record->finish(false);
    }
    return record;
}

void AsyncPipelineStart::finish(bool succeededValue) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        succeeded = succeededValue;
        completed.store(true, std::memory_order_release);
    }
    finishedCondition.notify_all();
}

void AsyncPipelineStart::waitUntilCompleted() {
    std::unique_lock<std::mutex> lock(mutex);
    finishedCondition.wait(lock, [this] { return completed.load(std::memory_order_acquire); });
}

std::function<void()> AsyncPipelineStart::retire(std::shared_ptr<AsyncPipelineStart>& start) {
    if (!start)
        return {};
    std::shared_ptr<AsyncPipelineStart> record = std::move(start);
    start.reset();
    return [record] { record->waitUntilCompleted(); };
}
