#pragma once

#include <functional>
#include <memory>

namespace tavrin {

// A small pool of worker threads that splits a range of rows into bands and runs them in
// parallel; the calling thread works on bands too and returns when all are done. One caller at a
// time. The destructor ends and joins the workers.
class RowParallelPool {
public:
    // `threads` counts the caller: 1 runs everything on the calling thread.
    explicit RowParallelPool(int threads);
    ~RowParallelPool();
    RowParallelPool(const RowParallelPool&) = delete;
    RowParallelPool& operator=(const RowParallelPool&) = delete;

    int threadCount() const;
    void run(int rows, const std::function<void(int rowBegin, int rowEnd)>& work);

    // Threads worth using on this machine for picture work.
    static int defaultThreadCount();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace tavrin
