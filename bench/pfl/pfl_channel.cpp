// The PFL channel's figures.
//  - ProducerBuffer: CPU time for a tap to write one 1,024-frame buffer into the feed (three
//    packets), with the ring kept drained as a running reader keeps it; "allocations" counts
//    heap allocations per buffer (goal: under 5 us and none).
//  - TapToMonitorLatency: time from a tap writing a burst, stamped with the moment it was
//    written, to the burst arriving at a recorder of the sink's monitor, through
//    tavrin-pfl-output; the peer row plays the same burst through pacat into the same sink in the
//    same run. Both go through the same recorder, so the difference between the rows is the
//    difference between the two players. Goal: PFL <= 80 ms + the peer's latency + 10 ms.
//    Needs PULSE_SERVER and TAVRIN_TEST_PULSE_SINK (as the test command exports them).

#include "audio_routing/edit_pfl_feed.h"
#include "platform/processes/child_start.h"

#include <QCoreApplication>
#include <QProcess>

#include <benchmark/benchmark.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

namespace {

std::atomic<long long> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace {

namespace pfl = tavrin::pfl;

void ProducerBuffer(benchmark::State& state) {
    tavrin::EditPflFeed feed;
    if (!feed.available()) {
        state.SkipWithError("no shared memory");
        return;
    }
    feed.audio()->enabled.store(1);
    feed.setPlaying(true);
    const int tap = 0;
    feed.claimProducer(&tap);
    std::vector<float> buffer(1024 * 2);
    for (std::size_t k = 0; k < buffer.size(); ++k)
        buffer[k] = 0.5f * float(std::sin(0.01 * double(k)));
    pfl::SharedAudio* block = feed.audio();
    std::int64_t due = tavrin::EditPflFeed::nowNs();
    const long long before = allocations.load();
    for (auto _ : state) {
        const std::uint32_t generation = feed.generation();
        benchmark::DoNotOptimize(
            feed.writeBuffer(&tap, buffer.data(), buffer.size() * sizeof(float), generation, due));
        due += 1024LL * 1'000'000'000 / 48'000;
        block->readIndex.store(block->writeIndex.load(std::memory_order_relaxed),
                               std::memory_order_release);
    }
    state.counters["allocations"] =
        benchmark::Counter(double(allocations.load() - before) / double(state.iterations()));
    state.SetBytesProcessed(std::int64_t(state.iterations())
                            * std::int64_t(buffer.size() * sizeof(float)));
}
BENCHMARK(ProducerBuffer);

constexpr int kRate = 48'000;
constexpr int kBurstFrames = 960;  // 20 ms
constexpr int kBursts = 12;
constexpr std::int64_t kBurstSpacingNs = 400'000'000;

std::int64_t nowNs() {
    return pfl::monotonicNowNs();
}

// Reads the monitor continuously and notes, for every burst onset, the host time at which the
// onset frame reached this process.
class Recorder {
public:
    explicit Recorder(const QString& sink) {
        process_.start(QStringLiteral("parec"),
                       {QStringLiteral("--device=%1.monitor").arg(sink), QStringLiteral("--raw"),
                        QStringLiteral("--format=float32le"), QStringLiteral("--rate=48000"),
                        QStringLiteral("--channels=2"), QStringLiteral("--latency-msec=5")});
        process_.waitForStarted();
    }
    ~Recorder() {
        process_.kill();
        process_.waitForFinished();
    }

    // Reads for `durationNs`; returns the arrival times of onsets after silence.
    std::vector<std::int64_t> onsets(std::int64_t durationNs) {
        std::vector<std::int64_t> result;
        const std::int64_t end = nowNs() + durationNs;
        QByteArray pending;
        while (nowNs() < end) {
            process_.waitForReadyRead(20);
            const std::int64_t arrived = nowNs();
            pending += process_.readAllStandardOutput();
            const auto frames = pending.size() / 8;
            const auto* samples = reinterpret_cast<const float*>(pending.constData());
            for (qsizetype k = 0; k < frames; ++k) {
                const bool loud = std::fabs(samples[2 * k]) > 0.1f;
                if (loud && quietFrames_ > kRate / 10) {
                    const std::int64_t framesAfter = frames - 1 - k;
                    result.push_back(arrived - framesAfter * 1'000'000'000 / kRate);
                }
                quietFrames_ = loud ? 0 : quietFrames_ + 1;
            }
            pending.remove(0, frames * 8);
        }
        return result;
    }

private:
    QProcess process_;
    long long quietFrames_ = 0;
};

std::vector<float> burst() {
    std::vector<float> samples(kBurstFrames * 2);
    for (int i = 0; i < kBurstFrames; ++i)
        samples[2 * i] = samples[2 * i + 1] = 0.5f * float(std::sin(2 * M_PI * 1000 * i / kRate));
    return samples;
}

double median(std::vector<double> values) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Latencies (ms) of bursts written at `written` and heard at `heard`.
std::vector<double> match(const std::vector<std::int64_t>& written,
                          const std::vector<std::int64_t>& heard) {
    std::vector<double> result;
    for (std::int64_t at : written) {
        for (std::int64_t onset : heard) {
            if (onset > at && onset - at < kBurstSpacingNs) {
                result.push_back(double(onset - at) / 1e6);
                break;
            }
        }
    }
    return result;
}

std::vector<double> pflLatencies(const QString& sink) {
    tavrin::EditPflFeed feed;
    pfl::SharedAudio& block = *feed.audio();
    block.readerState.store(pfl::kReaderStarting);
    feed.setPlaying(true);
    QProcess program;
    tavrin::platform::prepareChildProcess(program, {feed.sharedDescriptor()});
    program.start(
        QCoreApplication::applicationDirPath() + QStringLiteral("/../bin/tavrin-pfl-output"),
        {feed.mappingName(), sink, QString::number(getpid())});
    QByteArray out;
    while (!out.contains("ready") && program.waitForReadyRead(5'000))
        out += program.readAllStandardOutput();
    if (!out.contains("ready"))
        return {};
    block.enabled.store(1);

    Recorder recorder(sink);
    std::vector<std::int64_t> written;
    std::thread tap([&] {
        const int id = 0;
        feed.claimProducer(&id);
        const std::vector<float> sound = burst();
        // Let the sink and the recorder settle first.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        for (int k = 0; k < kBursts; ++k) {
            const std::int64_t at = nowNs();
            // Stamped with the moment it is written: due at the deck's output now.
            feed.writeBuffer(&id, sound.data(), sound.size() * sizeof(float), feed.generation(),
                             at);
            written.push_back(at);
            std::this_thread::sleep_for(std::chrono::nanoseconds(kBurstSpacingNs));
        }
    });
    const std::vector<std::int64_t> heard =
        recorder.onsets(3'000'000'000 + kBursts * kBurstSpacingNs + 500'000'000);
    tap.join();
    block.stopRequested.store(1);
    program.waitForFinished(2'000);
    return match(written, heard);
}

std::vector<double> pacatLatencies(const QString& sink) {
    const QByteArray command = "exec pacat --playback --device=" + sink.toUtf8()
                               + " --raw --format=float32le --rate=48000 --channels=2"
                                 " --latency-msec=30";
    std::FILE* pacat = popen(command.constData(), "we");
    if (!pacat)
        return {};
    const int input = fileno(pacat);
    Recorder recorder(sink);
    std::vector<std::int64_t> written;
    std::thread feeder([&] {
        // Silence whenever the pipe runs nearly dry, so pacat reads as it plays and nothing
        // queues in the pipe; a burst goes in at its moment.
        const std::vector<float> silence(240 * 2, 0.0f);
        const std::vector<float> sound = burst();
        std::int64_t nextBurst = nowNs() + 3'000'000'000;
        while (int(written.size()) < kBursts) {
            const std::int64_t now = nowNs();
            if (now >= nextBurst) {
                written.push_back(now);
                if (write(input, sound.data(), sound.size() * sizeof(float)) < 0)
                    return;
                nextBurst += kBurstSpacingNs;
            }
            int queued = 0;
            if (ioctl(input, FIONREAD, &queued) == 0 && queued < 1920) {
                if (write(input, silence.data(), silence.size() * sizeof(float)) < 0)
                    return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    const std::vector<std::int64_t> heard =
        recorder.onsets(3'000'000'000 + kBursts * kBurstSpacingNs + 500'000'000);
    feeder.join();
    pclose(pacat);
    return match(written, heard);
}

void TapToMonitorLatency(benchmark::State& state) {
    const QString sink = qEnvironmentVariable("TAVRIN_TEST_PULSE_SINK");
    if (!qEnvironmentVariableIsSet("PULSE_SERVER") || sink.isEmpty()) {
        state.SkipWithError("needs PULSE_SERVER and TAVRIN_TEST_PULSE_SINK");
        return;
    }
    for (auto _ : state) {
        const std::vector<double> peer = pacatLatencies(sink);
        const std::vector<double> ours = pflLatencies(sink);
        const double pflMs = median(ours);
        const double peerMs = median(peer);
        state.counters["pfl_ms"] = pflMs;
        state.counters["pacat_ms"] = peerMs;
        state.counters["goal_ms"] = 80 + peerMs + 10;
        state.counters["pfl_heard"] = double(ours.size());
        state.counters["pacat_heard"] = double(peer.size());
        if (!ours.empty()) {
            state.counters["pfl_min_ms"] = *std::min_element(ours.begin(), ours.end());
            state.counters["pfl_max_ms"] = *std::max_element(ours.begin(), ours.end());
        }
        if (!peer.empty()) {
            state.counters["pacat_min_ms"] = *std::min_element(peer.begin(), peer.end());
            state.counters["pacat_max_ms"] = *std::max_element(peer.begin(), peer.end());
        }
    }
}
BENCHMARK(TapToMonitorLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
