// MIDI input hand-over: the queue's push and take, and a word from the input thread to the
// button handler on the GUI thread, beside the usual way of crossing threads in Qt (a queued
// signal to a GUI-thread slot). "allocs" counts operator new calls per item.

#include "midi/message_queue.h"
#include "midi/midi_control_input.h"
#include "operations/controller_operations.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::uint64_t> allocations{0};
}

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(size ? size : 1))
        return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}

namespace {

using tavrin::midiControl::MessageQueue;

constexpr std::uint32_t kNoteOn = 0x643C90;  // note 60, velocity 100
constexpr std::uint32_t kNoteOff = 0x003C80;
constexpr int kBurst = 256;  // messages per round in the thread-crossing cases

void push(benchmark::State& state) {
    auto queue = std::make_unique<MessageQueue>();
    auto batch = std::make_unique<MessageQueue::Batch>();
    const std::uint64_t before = allocations;
    int pending = 0;
    for (auto _ : state) {
        queue->push(kNoteOn);
        if (++pending == MessageQueue::kLaneCapacity) {
            queue->take(*batch);
            pending = 0;
        }
    }
    state.counters["allocs"] =
        benchmark::Counter(double(allocations - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(push)->Repetitions(5)->ReportAggregatesOnly(true);

// A take that hands over a full note lane, a full button lane and 128 faders.
void fullLaneTake(benchmark::State& state) {
    auto queue = std::make_unique<MessageQueue>();
    MessageQueue::ClassTable classes{};
    classes.fill(MessageQueue::Button);
    for (int i = 0; i < 128; ++i)
        classes[std::size_t(128 + i)] = MessageQueue::Absolute;
    queue->configure(classes);
    auto batch = std::make_unique<MessageQueue::Batch>();
    std::uint64_t counted = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < MessageQueue::kLaneCapacity; ++i) {
            queue->push(kNoteOn);
            queue->push(0xB0u | std::uint32_t(i & 0x7F) << 8 | std::uint32_t(i & 1 ? 127 : 0) << 16
                        | std::uint32_t(i >> 7));
        }
        for (int i = 0; i < 128; ++i)
            queue->push(0xB1u | std::uint32_t(i) << 8 | 0x400000u);
        const std::uint64_t before = allocations;
        state.ResumeTiming();
        queue->take(*batch);
        counted += allocations - before;
        benchmark::DoNotOptimize(batch->noteCount);
    }
    state.counters["allocs"] =
        benchmark::Counter(double(counted), benchmark::Counter::kAvgIterations);
}
BENCHMARK(fullLaneTake)->Repetitions(5)->ReportAggregatesOnly(true);

// The input thread's side of both cases: a thread that sends a burst when asked.
class Sender : public QObject {
    Q_OBJECT
public:
    tavrin::MidiControlInput* input = nullptr;
public Q_SLOTS:
    void sendWords(int count) {
        for (int i = 0; i < count; ++i)
            input->enqueueMessage(i & 1 ? kNoteOff : kNoteOn);
    }
    void sendSignals(int count) {
        for (int i = 0; i < count; ++i)
            Q_EMIT message(i & 1 ? kNoteOff : kNoteOn);
    }
Q_SIGNALS:
    void message(quint32 word);
};

struct InputThread {
    QThread thread;
    Sender sender;
    InputThread() {
        sender.moveToThread(&thread);
        thread.start();
    }
    ~InputThread() {
        thread.quit();
        thread.wait();
    }
};

// Words pushed on the input thread, polled on the GUI thread, routed, and the press handed to
// the button handler. One item is one MIDI message.
void pushToHandler(benchmark::State& state) {
    ControllerOperations operations;
    std::uint64_t handled = 0;
    tavrin::MidiControlInput input(&operations, [&](const QString&) { ++handled; });
    InputThread input_thread;
    input_thread.sender.input = &input;
    std::uint64_t target = 0;
    for (auto _ : state) {
        target += kBurst / 2;
        QMetaObject::invokeMethod(&input_thread.sender, "sendWords", Qt::QueuedConnection,
                                  Q_ARG(int, kBurst));
        while (handled < target)
            input.pollMessages();
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    input.stop();
}
BENCHMARK(pushToHandler)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// Peer: the same messages as queued signals into a slot on the GUI thread.
void peerQueuedSignal(benchmark::State& state) {
    InputThread input_thread;
    QObject receiver;
    std::uint64_t handled = 0;
    QObject::connect(&input_thread.sender, &Sender::message, &receiver, [&](quint32 word) {
        if (word == kNoteOn)
            ++handled;
    });
    std::uint64_t target = 0;
    for (auto _ : state) {
        target += kBurst / 2;
        QMetaObject::invokeMethod(&input_thread.sender, "sendSignals", Qt::QueuedConnection,
                                  Q_ARG(int, kBurst));
        while (handled < target)
            QCoreApplication::processEvents();
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(peerQueuedSignal)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QTemporaryDir settings;
    const QString file = settings.filePath(QStringLiteral("user.ini"));
    app.setProperty("tavrin.settingsFile", file);
    {
        QSettings ini(file, QSettings::IniFormat);
        ini.setValue(QStringLiteral("midi/control"),
                     QJsonDocument::fromJson(R"({"enabled": true, "device": "", "bindings": {
                         "TakeOnAir": {"type": "note", "channel": 1, "number": 60}}})")
                         .object()
                         .toVariantMap());
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#include "midi_queue_bench.moc"
