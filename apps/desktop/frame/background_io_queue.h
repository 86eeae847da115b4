#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// Runs blocking file work off the GUI thread, strictly one task at a time and in the order the
// tasks were handed in, each on a short-lived worker thread of its own. A task's outcome comes
// back on the GUI thread as an error text, empty on success. Every function is called on the
// GUI thread.
class BackgroundIoQueue : public QObject {
public:
    // Runs on the worker thread and reports failure by throwing; it must not touch GUI objects.
    using Work = std::function<void()>;
    // Runs on the GUI thread with the task's error text; may be empty.
    using Completion = std::function<void(const QString& error)>;

    struct Task {
        Work work;
        Completion completion;
    };

    explicit BackgroundIoQueue(QObject* parent = nullptr);
    // Queued tasks and the completion of a running task are dropped uncalled; a running worker
    // finishes on its own.
    ~BackgroundIoQueue() override;

    // False once shutdown was requested: the task is dropped and neither function ever runs.
    bool enqueue(Work work, Completion completion);

    // One tick of the poll timer: delivers a finished task's outcome and starts the next task.
    void poll();

    // Refuses new tasks from now on; queued and running tasks still run and report.
    void requestShutdown();

    // True when nothing is queued, nothing runs and no outcome is waiting or being delivered.
    bool shutdownComplete() const;

private:
    struct Result;
    struct Impl;
    std::unique_ptr<Impl> d;
};
