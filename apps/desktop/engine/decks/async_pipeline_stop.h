#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

typedef struct _GstElement GstElement;

// Sets a pipeline to NULL on a short-lived worker and releases it only after the state query
// confirmed NULL within 2 s. A pipeline that does not confirm is never freed: the record keeps
// its reference and `onStopped` for good.
class AsyncPipelineStop {
public:
    using Step = std::function<void()>;
    // Runs `worker` on a thread of its own; false with `error` filled when that is impossible.
    using Launcher = std::function<bool(std::function<void()> worker, std::string& error)>;

    AsyncPipelineStop() = default;
    ~AsyncPipelineStop();
    AsyncPipelineStop(const AsyncPipelineStop&) = delete;
    AsyncPipelineStop& operator=(const AsyncPipelineStop&) = delete;

    // Set last by the worker (release).
    std::atomic<bool> completed{false};
    bool stopped = false;
    GstElement* pipeline = nullptr;
    Step onStopped;

    // The pipeline may be null (counts as a confirmed stop); either step may be empty.
    static std::shared_ptr<AsyncPipelineStop> start(GstElement* pipeline, Step onStopped,
                                                    Step beforeStop = {});
    static std::shared_ptr<AsyncPipelineStop> startWithLauncher(GstElement* pipeline,
                                                                Step onStopped,
                                                                const Launcher& launcher,
                                                                Step beforeStop = {});

    // The default launcher: a detached thread.
    static bool launchDetached(std::function<void()> worker, std::string& error);
};
