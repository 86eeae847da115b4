#include "compositor/row_parallel_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin {

namespace {

// One run's bands. A worker holds the job it woke for, so one that wakes after the job has ended
// finds no band left and never touches the work, which its caller may have let go by then.
struct Job {
    const std::function<void(int, int)>* work = nullptr;
    int rows = 0;
    int bandRows = 1;
    int bands = 0;
    std::atomic<int> nextBand{0};
    std::atomic<int> bandsDone{0};
};

}  // namespace

struct RowParallelPool::Impl {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;
    std::vector<std::thread> workers;
    bool quitting = false;
    uint64_t generation = 0;
    std::shared_ptr<Job> job;

    // Runs bands of `current` until none is left; true when this thread finished its last band.
    static bool runBands(Job& current) {
        int done = 0;
        for (int band = current.nextBand.fetch_add(1); band < current.bands;
             band = current.nextBand.fetch_add(1)) {
            const int begin = band * current.bandRows;
            (*current.work)(begin, std::min(current.rows, begin + current.bandRows));
            ++done;
        }
        return done > 0 && current.bandsDone.fetch_add(done) + done == current.bands;
    }

    void workerLoop() {
        uint64_t seen = 0;
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return quitting || generation != seen; });
            if (quitting)
                return;
            seen = generation;
            const std::shared_ptr<Job> current = job;
            lock.unlock();
            const bool last = current && runBands(*current);
            lock.lock();
            if (last)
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
    auto job = std::make_shared<Job>();
    job->work = &work;
    job->rows = rows;
    // Several bands per thread even out threads that start late.
    job->bandRows = std::max(1, rows / (threadCount() * 4));
    job->bands = (rows + job->bandRows - 1) / job->bandRows;
    {
        std::lock_guard lock(d->mutex);
        d->job = job;
        ++d->generation;
    }
    d->wake.notify_all();
    // The caller works too, and waits only for bands other threads have begun: a worker the
    // system has not run yet (a busy machine) holds no picture back.
    Impl::runBands(*job);
    std::unique_lock lock(d->mutex);
    d->finished.wait(lock, [&] { return job->bandsDone.load() == job->bands; });
    if (d->job == job)
        d->job.reset();
}

int RowParallelPool::defaultThreadCount() {
    return std::clamp(int(std::thread::hardware_concurrency()), 1, 8);
}

}  // namespace tavrin
