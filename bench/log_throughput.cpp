// Application log: the caller's cost per record and the records per second that four threads get
// through the public log function, and whether any record below the queue limit was lost.
#include "frame/application_log.h"
#include "frame/application_log_internal.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {


void BM_WriteRecord(benchmark::State& state)
{
    const QString level = QStringLiteral("INFO");
    const QString source = QStringLiteral("BENCH");
    const QString message =
        QStringLiteral("OP result action=TakeSelectedOnAir status=Invoked source=Shortcut ms=0");
    long long count = 0;
    for (auto _ : state) {
        tavrin::writeApplicationLog(level, source, message);
        ++count;
        // Stay below the queue limit (4,096 lines): the figure is the caller's cost, and every
        // record must reach the file.
        if ((count & 255) == 0 && tavrin::detail::applicationLogQueuedLines() > 2048) {
            state.PauseTiming();
            while (tavrin::detail::applicationLogQueuedLines() > 512)
                std::this_thread::yield();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteRecord)->Threads(1)->Threads(4)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);

long long countLoggedRecords(const QString& directory)
{
    long long lines = 0;
    for (const QString& name :
         QDir(directory).entryList({QStringLiteral("tavrin-*.jsonl")}, QDir::Files)) {
        QFile file(QDir(directory).filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray data = file.readAll();
        lines += data.count("\"source\":\"BENCH\"");
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    tavrin::startApplicationLog(dir.path());

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    tavrin::stopApplicationLog();

    // Loss check in a fresh directory (small enough that retention keeps every part): four
    // threads that stay below the queue limit must see every record in the files.
    QTemporaryDir lossDir;
    tavrin::startApplicationLog(lossDir.path());
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50000;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([] {
            for (int i = 0; i < kPerThread; ++i) {
                tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("BENCH"),
                                            QStringLiteral("paced record %1").arg(i));
                if ((i & 255) == 0)
                    while (tavrin::detail::applicationLogQueuedLines() > 2048)
                        std::this_thread::yield();
            }
        });
    }
    for (std::thread& producer : producers)
        producer.join();
    while (tavrin::detail::applicationLogQueuedLines() > 0)
        std::this_thread::yield();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tavrin::stopApplicationLog();

    const long long logged = countLoggedRecords(lossDir.path());
    std::printf("paced 4-thread run: %d records written, %lld in the log files, %lld lost; "
                "%.0f records per second to disk\n",
                kThreads * kPerThread, logged, kThreads * kPerThread - logged,
                kThreads * kPerThread / seconds);
    return 0;
}
