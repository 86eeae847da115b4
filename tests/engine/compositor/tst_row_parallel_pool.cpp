#include "common/tavrin_test.h"

#include "compositor/row_parallel_pool.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using tavrin::RowParallelPool;

namespace {

// Runs `rows` rows on `pool` and answers how often each row was worked on.
std::vector<int> timesEachRowRan(RowParallelPool& pool, int rows) {
    std::vector<std::atomic<int>> counts(std::size_t(std::max(rows, 0)));
    pool.run(rows, [&](int begin, int end) {
        for (int row = begin; row < end; ++row)
            counts[std::size_t(row)].fetch_add(1);
    });
    std::vector<int> result;
    for (const auto& count : counts)
        result.push_back(count.load());
    return result;
}

}  // namespace

class TestRowParallelPool : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void everyRowOnce_data() {
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("rows");
        QTest::newRow("caller only") << 1 << 1080;
        QTest::newRow("fewer rows than bands") << 4 << 3;
        QTest::newRow("one row") << 8 << 1;
        QTest::newRow("rows not a multiple of the bands") << 3 << 1081;
        QTest::newRow("2160 rows on eight threads") << 8 << 2160;
    }
    void everyRowOnce() {
        QFETCH(int, threads);
        QFETCH(int, rows);
        RowParallelPool pool(threads);
        // Jobs one after another: a worker that wakes late for one must not work on the next.
        for (int job = 0; job < 50; ++job) {
            const std::vector<int> counts = timesEachRowRan(pool, rows);
            for (int row = 0; row < rows; ++row)
                QVERIFY2(counts[std::size_t(row)] == 1,
                         qPrintable(QStringLiteral("job %1 row %2 ran %3 times")
                                        .arg(job)
                                        .arg(row)
                                        .arg(counts[std::size_t(row)])));
        }
        QVERIFY(timesEachRowRan(pool, 0).empty());
    }

    // A worker that is not running (the system has not scheduled it, or it is busy elsewhere)
    // holds no job back: the threads that do run finish it.
    void jobEndsWithoutAWorkerThatDoesNotRun() {
        RowParallelPool pool(2);
        std::mutex mutex;
        std::condition_variable changed;
        int entered = 0;
        bool released = false;
        // A first job from another thread whose two bands each wait: the pool's one worker is
        // held in one of them.
        std::thread holder([&] {
            pool.run(2, [&](int, int) {
                std::unique_lock lock(mutex);
                ++entered;
                changed.notify_all();
                changed.wait(lock, [&] { return released; });
            });
        });
        bool held = false;
        {
            std::unique_lock lock(mutex);
            held = changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered == 2; });
        }
        std::future<std::vector<int>> second;
        bool ended = false;
        if (held) {
            second = std::async(std::launch::async, [&] { return timesEachRowRan(pool, 1080); });
            ended = second.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        }
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
        holder.join();
        QVERIFY2(held, "the first job's bands did not both begin");
        QVERIFY2(ended, "the job waited for the worker that was held elsewhere");
        const std::vector<int> counts = second.get();
        QCOMPARE(counts, std::vector<int>(1080, 1));
    }
};

TAVRIN_TEST(TestRowParallelPool)
#include "tst_row_parallel_pool.moc"
