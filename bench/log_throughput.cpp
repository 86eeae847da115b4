// Application log: the caller's cost per record and the records per second that four threads get
// through the public log function, and whether any record below the queue limit was lost.
#include "frame/application_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

QTemporaryDir* logDirectory = nullptr;
std::atomic<long long> recordsWritten{0};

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
        // Stay below the queue limit: the figure is the caller's cost, not the drop path.
        if ((count & 1023) == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    recordsWritten += count;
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
    logDirectory = &dir;
    tavrin::startApplicationLog(dir.path());

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    tavrin::stopApplicationLog();
    const long long logged = countLoggedRecords(dir.path());
    std::printf("records written: %lld, records in the log files: %lld, lost: %lld\n",
                recordsWritten.load(), logged, recordsWritten.load() - logged);
    return 0;
}
