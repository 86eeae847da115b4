// Cost of one action request on the GUI thread with the application log running: the request
// and result lines are formatted and queued for the log writer.

#include "frame/application_log.h"
#include "operations/controller_operations.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using Action = ControllerOperations::Action;

struct Registry {
    ControllerOperations operations;
    QObject owner;
    quint64 selected = 0;
    Registry() {
        operations.setContextProvider(
            [] { return QStringLiteral("playlist=1 selected=17 onAir=3 edit=0 dsk=0 bgm=0"); });
        operations.bind(Action::TakeSelectedOnAir, &owner, [] {});
        operations.setGuard(Action::TakeSelectedOnAir, &owner, [] { return true; });
        operations.bind(Action::MoveItem, &owner, [this](quint64 id, int) { selected = id; });
    }
};

void dispatchWithoutArguments(benchmark::State& state) {
    Registry registry;
    for (auto _ : state)
        benchmark::DoNotOptimize(registry.operations.execute(Action::TakeSelectedOnAir));
}
BENCHMARK(dispatchWithoutArguments)->Repetitions(10)->ReportAggregatesOnly(true);

void dispatchWithArguments(benchmark::State& state) {
    Registry registry;
    for (auto _ : state)
        benchmark::DoNotOptimize(registry.operations.execute(Action::MoveItem, quint64(17), 2));
}
BENCHMARK(dispatchWithArguments)->Repetitions(10)->ReportAggregatesOnly(true);

// Peer: one info line of the same length written straight to the log.
void peerLogLine(benchmark::State& state) {
    const QString line = QStringLiteral(
        "OP request id=1 action=TakeSelectedOnAir requestedAt=\"2026-01-01T00:00:00.000Z\" "
        "source=UI args=QList() context=\"playlist=1 selected=17 onAir=3 edit=0 dsk=0 bgm=0\"");
    for (auto _ : state)
        qInfo("%s", qUtf8Printable(line));
}
BENCHMARK(peerLogLine)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir logs;
    tavrin::startApplicationLog(logs.path());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tavrin::stopApplicationLog();
    return 0;
}
