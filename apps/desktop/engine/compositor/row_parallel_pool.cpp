#include "compositor/row_parallel_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin {

// The caller waits for the bands, never for a worker: on a busy machine a worker may not get a
// processor for a long time, and the caller then does the bands itself. A job's bands are claimed
// from one cursor that holds the job's number beside the next band, so a worker that wakes after
// its job has ended claims nothing and never touches the job's state.
struct RowParallelPool::Impl {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;
    std::vector<std::thread> workers;
    bool quitting = false;

    // The current job; written under the mutex before `job` moves on.
    uint32_t job = 0;
    const std::function<void(int, int)>* work = nullptr;
    int rows = 0;
    int bandRows = 1;
    int bands = 0;
    // The job's number in the high half, the next band to claim in the low half.
    std::atomic<uint64_t> cursor{0};
    std::atomic<int> bandsDone{0};

    // Runs bands of `ofJob` while any is left to claim.
    void runBands(uint32_t ofJob, const std::function<void(int, int)>& jobWork, int jobRows,
                  int jobBandRows, int jobBands) {
        uint64_t seen = cursor.load(std::memory_order_acquire);
        for (;;) {
            const uint32_t band = uint32_t(seen);
            if (uint32_t(seen >> 32) != ofJob || band >= uint32_t(jobBands))
                return;
            if (!cursor.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel))
                continue;
            const int begin = int(band) * jobBandRows;
            jobWork(begin, std::min(jobRows, begin + jobBandRows));
            if (bandsDone.fetch_add(1, std::memory_order_acq_rel) + 1 == jobBands) {
                std::lock_guard lock(mutex);
                finished.notify_all();
            }
            seen = cursor.load(std::memory_order_acquire);
        }
    }

    void workerLoop() {
        uint32_t seen = 0;
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return quitting || job != seen; });
            if (quitting)
                return;
            seen = job;
            // A copy of the job as it is now; its claims fail once the job has ended.
            const std::function<void(int, int)>* jobWork = work;
            const int jobRows = rows;
            const int jobBandRows = bandRows;
            const int jobBands = bands;
            lock.unlock();
            if (jobWork)
                runBands(seen, *jobWork, jobRows, jobBandRows, jobBands);
            lock.lock();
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
    // Several bands per thread even out threads that start late.
    const int bandRows = std::max(1, rows / (threadCount() * 4));
    const int bands = (rows + bandRows - 1) / bandRows;
    uint32_t job = 0;
    {
        std::lock_guard lock(d->mutex);
        job = ++d->job;
        if (job == 0)
            job = ++d->job;  // 0 is a worker's "seen nothing yet"
        d->work = &work;
        d->rows = rows;
        d->bandRows = bandRows;
        d->bands = bands;
        d->bandsDone.store(0, std::memory_order_relaxed);
        d->cursor.store(uint64_t(job) << 32, std::memory_order_release);
    }
    d->wake.notify_all();
    d->runBands(job, work, rows, bandRows, bands);
    std::unique_lock lock(d->mutex);
    d->finished.wait(lock, [&] { return d->bandsDone.load(std::memory_order_acquire) == bands; });
    // Every band is claimed and done; a worker that wakes only now finds none left to claim.
    d->work = nullptr;
}

int RowParallelPool::defaultThreadCount() {
    return std::clamp(int(std::thread::hardware_concurrency()), 1, 8);
}

}  // namespace tavrin
