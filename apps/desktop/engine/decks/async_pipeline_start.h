#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

typedef struct _GstElement GstElement;

// Sets a pipeline to PLAYING on a short-lived detached worker. The owner polls `completed`
// (acquire) and only then reads `succeeded`.
class AsyncPipelineStart {
public:
    std::atomic<bool> completed{false};
    // The change did not return FAILURE; false when the worker could not be started.
    bool succeeded = false;
    std::mutex mutex;
    std::condition_variable finishedCondition;

    static std::shared_ptr<AsyncPipelineStart> start(GstElement* pipeline);

    // Takes the record out of `start` and returns a callable that blocks until the PLAYING change
    // has returned; empty when `start` is empty. Meant as the first step of a stop.
    static std::function<void()> retire(std::shared_ptr<AsyncPipelineStart>& start);

    void waitUntilCompleted();

private:
    void finish(bool succeededValue);
};
