// ON AIR to the switcher over USB MIDI: from the playout's onAirChanged on the GUI thread
// through the switcher controller, the worker thread and the V-8HD device to the first byte of
// the program message at the sequencer, beside a bare queued call to a worker thread (the
// floor of any hand-over). The goal is to stay within one 10 ms poll of the peer.

#include "midi/loopback_sequencer.h"
#include "platform/midi/sequencer_backend.h"
#include "switchers/switcher_control.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

LoopbackSequencer* sequencer = nullptr;  // owned by the process's MIDI client
std::atomic<std::uint64_t> firstBytes{0};
std::atomic<Clock::rep> firstByteAt{0};

class Playout : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void onAirChanged(bool onAir);
    void ftbChanged(bool active);
};

void waitUntil(const std::function<bool()>& done) {
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

void onAirToFirstByte(benchmark::State& state) {
    Playout playout;
    tavrin::SwitcherController controller(&playout);
    tavrin::SwitcherControlSettings settings;
    settings.rolandEnabled = true;
    settings.rolandV8HdSourceNumber = 3;
    settings.rolandV8HdTakeProgramWhenOnAir = true;
    controller.applySettings(settings);
    waitUntil([&] { return controller.switcherReady(); });
    for (auto _ : state) {
        const std::uint64_t before = firstBytes.load();
        const Clock::time_point started = Clock::now();
        Q_EMIT playout.onAirChanged(true);
        while (firstBytes.load() == before)
            std::this_thread::yield();
        const auto elapsed = Clock::duration(firstByteAt.load()) - started.time_since_epoch();
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    controller.requestShutdown();
    waitUntil([&] { return controller.isShutdownComplete(); });
}
BENCHMARK(onAirToFirstByte)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Peer: one queued call to an object on a worker thread, until it ran.
void queuedCallToWorker(benchmark::State& state) {
    QThread thread;
    QObject context;
    context.moveToThread(&thread);
    thread.start();
    std::atomic<Clock::rep> ranAt{0};
    std::atomic<std::uint64_t> runs{0};
    for (auto _ : state) {
        const std::uint64_t before = runs.load();
        const Clock::time_point started = Clock::now();
        QMetaObject::invokeMethod(
            &context,
            [&] {
                ranAt.store(Clock::now().time_since_epoch().count());
                runs.fetch_add(1);
            },
            Qt::QueuedConnection);
        while (runs.load() == before)
            std::this_thread::yield();
        const auto elapsed = Clock::duration(ranAt.load()) - started.time_since_epoch();
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    thread.quit();
    thread.wait();
}
BENCHMARK(queuedCallToWorker)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QTemporaryDir folder;
    qputenv("TAVRIN_SWITCHER_SETTINGS_FILE", folder.filePath("switcher.ini").toUtf8());
    auto loopback = std::make_unique<LoopbackSequencer>();
    sequencer = loopback.get();
    tavrin::midi::installSequencerBackend(std::move(loopback));
    const std::uint32_t unit = sequencer->addSource(
        "V-8HD", "V-8HD MIDI 1",
        LoopbackSequencer::kReadable | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
    sequencer->setReceiver(unit, [](const QByteArray&) {
        firstByteAt.store(Clock::now().time_since_epoch().count());
        firstBytes.fetch_add(1);
    });
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    sequencer->setReceiver(unit, {});
    return 0;
}

#include "roland_midi_bench.moc"
