#include "compositor/row_parallel_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin {

struct RowParallelPool::Impl {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;
    std::vector<std::thread> workers;
    bool quitting = false;
    uint64_t generation = 0;
    size_t finishedWorkers = 0;

    // The current job; written under the mutex before the generation moves on.
    const std::function<void(int, int)>* work = nullptr;
    int rows = 0;
    int bandRows = 1;
    std::atomic<int> nextBand{0};

    void runBands() {
        const int bands = (rows + bandRows - 1) / bandRows;
        for (int band = nextBand.fetch_add(1); band < bands; band = nextBand.fetch_add(1)) {
            const int begin = band * bandRows;
            (*work)(begin, std::min(rows, begin + bandRows));
        }
    }

    void workerLoop() {
        uint64_t seen = 0;
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return quitting || generation != seen; });
            if (quitting)
                return;
            seen = generation;
            lock.unlock();
            runBands();
            lock.lock();
            // Every worker reports every job, so none can pick up a job's state late.
            if (++finishedWorkers == workers.size())
                finished.notify_all();
        }
    }
};

RowParallelPool::RowParallelPool(int threads) : d(std::make_unique<Impl>()) {
    for (int i = 1; i < threads; ++i)
        d->workers.emplace_back([this] { d->workerLoop(); });
}

RowParallelPool::~RowParallelPool() {
    {
        std::lock_guard lock(d->mutex);
        d->quitting = true;
    }
    d->wake.notify_all();
    for (std::thread& worker : d->workers)
        worker.join();
}

int RowParallelPool::threadCount() const {
    return int(d->workers.size()) + 1;
}

void RowParallelPool::run(int rows, const std::function<void(int, int)>& work) {
    if (rows <= 0)
        return;
    if (d->workers.empty()) {
        work(0, rows);
        return;
    }
    {
        std::lock_guard lock(d->mutex);
        d->work = &work;
        d->rows = rows;
        // Several bands per thread even out threads that start late.
        d->bandRows = std::max(1, rows / (threadCount() * 4));
        d->nextBand = 0;
        d->finishedWorkers = 0;
        ++d->generation;
    }
    d->wake.notify_all();
    d->runBands();
    std::unique_lock lock(d->mutex);
    d->finished.wait(lock, [&] { return d->finishedWorkers == d->workers.size(); });
    d->work = nullptr;
}

int RowParallelPool::defaultThreadCount() {
    return std::clamp(int(std::thread::hardware_concurrency()), 1, 8);
}

}  // namespace tavrin
