#include "frame/background_io_queue.h"

#include <QTimer>

#include <atomic>
#include <deque>
#include <exception>
#include <thread>

namespace {

constexpr int kPollIntervalMs = 20;

}  // namespace

// Written by the worker, then published by `finished` (release); the GUI thread reads the error
// only after it has seen `finished` (acquire). Owned jointly so that either side may go first.
struct BackgroundIoQueue::Result {
    std::atomic<bool> finished{false};
    QString error;
};

struct BackgroundIoQueue::Impl {
    QTimer* pollTimer = nullptr;
    std::deque<Task> tasks;
    std::shared_ptr<Result> currentResult;
    Completion currentCompletion;
    bool shutdownRequested = false;
    // A completion that runs a nested event loop (a dialog, say) must neither see the next task
    // start under it nor let the owner think the queue is idle.
    bool delivering = false;

    static void runWork(Result& result, Work& work) {
        try {
            work();
        } catch (const std::exception& failure) {
            result.error = QString::fromUtf8(failure.what());
        } catch (...) {
            result.error = QStringLiteral("Background file operation failed.");
        }
        result.finished.store(true, std::memory_order_release);
    }
};

BackgroundIoQueue::BackgroundIoQueue(QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>()) {
    d->pollTimer = new QTimer(this);
    d->pollTimer->setInterval(kPollIntervalMs);
    connect(d->pollTimer, &QTimer::timeout, this, &BackgroundIoQueue::poll);
}

BackgroundIoQueue::~BackgroundIoQueue() {
    d->pollTimer->stop();
}

bool BackgroundIoQueue::enqueue(Work work, Completion completion) {
    if (d->shutdownRequested)
        return false;
    d->tasks.push_back(Task{std::move(work), std::move(completion)});
    d->pollTimer->start();
    return true;
}

void BackgroundIoQueue::poll() {
    if (d->delivering)
        return;
    if (d->currentResult) {
        if (!d->currentResult->finished.load(std::memory_order_acquire))
            return;
        const std::shared_ptr<Result> result = std::move(d->currentResult);
        Completion completion = std::move(d->currentCompletion);
        d->currentResult.reset();
        d->currentCompletion = nullptr;
        if (completion) {
            d->delivering = true;
            completion(result->error);
            d->delivering = false;
        }
    }
    if (d->tasks.empty()) {
        d->pollTimer->stop();
        return;
    }

    Task task = std::move(d->tasks.front());
    d->tasks.pop_front();
    auto result = std::make_shared<Result>();
    d->currentResult = result;
    d->currentCompletion = std::move(task.completion);
    try {
        std::thread([result, work = std::move(task.work)]() mutable {
            Impl::runWork(*result, work);
        }).detach();
    } catch (const std::exception&) {
        result->error = QStringLiteral("Could not start the file operation worker.");
        result->finished.store(true, std::memory_order_release);
    }
}

void BackgroundIoQueue::requestShutdown() {
    d->shutdownRequested = true;
}

bool BackgroundIoQueue::shutdownComplete() const {
    return d->tasks.empty() && !d->currentResult && !d->delivering;
}
