// Return monitor figures:
//   BM_PublishFrame        one 1080p frame published into the return-monitor block
//   BM_Memcpy1080p         a plain copy of the same 8,294,400 bytes (the peer of the above)
//   BM_ShownFramesPerSecond  the real monitor program (offscreen) fed 24 frames a second:
//                          frames it showed per second, from its statistics lines

#include "outputs/operator_monitor_output.h"
#include "platform/processes/child_start.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QImage>
#include <QProcess>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace tavrin;

// Four bytes per pixel give 1920 x 1080 x 4 = 8,294,400 bytes. Rows of 7,680 bytes need no
// padding, so the pixels form one continuous block that the plain copy can read in one go.
QImage frameImage() {
    QImage image(1920, 1080, QImage::Format_RGB32);
    image.fill(qRgb(10, 20, 30));
    return image;
}

void BM_PublishFrame(benchmark::State& state) {
    const QImage image = frameImage();
    // Declared before publishing is enabled and alive until after it is disabled, so the feed
    // exists for every published frame.
    OperatorMonitorControlFeed feed;
    setOperatorMonitorEnabled(true);
    quint64 sequence = 0;
    for (auto _ : state)
        if (!publishOperatorMonitorFrame(image, ++sequence))
            state.SkipWithError("publish refused");
    setOperatorMonitorEnabled(false);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(monitor::kPixelBytes));
}
BENCHMARK(BM_PublishFrame)->Unit(benchmark::kMicrosecond);

void BM_Memcpy1080p(benchmark::State& state) {
    const QImage image = frameImage();
    // Allocated and zero-filled before the loop, so first-touch page costs stay out of the copy
    // figure.
    std::vector<unsigned char> target(monitor::kPixelBytes);
    for (auto _ : state) {
        std::memcpy(target.data(), image.constBits(), monitor::kPixelBytes);
        // Makes the compiler treat the copied bytes as read, so it cannot drop the copy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(monitor::kPixelBytes));
}
BENCHMARK(BM_Memcpy1080p)->Unit(benchmark::kMicrosecond);

// "OPERATOR_MONITOR_STATS <ms> <frame> <control> <w> <h>" -> (ms, frame)
bool parseStats(const QByteArray& line, qint64* ms, qint64* frame) {
    // Exactly six fields are required, and split keeps empty ones, so a doubled space makes a line
    // fail. On failure the outputs are left untouched.
    const QList<QByteArray> parts = line.trimmed().split(' ');
    if (parts.size() != 6 || parts[0] != "OPERATOR_MONITOR_STATS")
        return false;
    *ms = parts[1].toLongLong();
    *frame = parts[2].toLongLong();
    return true;
}

// Runs the whole chain once: a thread publishes frames, the child process shows them, and this
// thread reads the child's statistics lines. The result is the counter, not the elapsed time.
void BM_ShownFramesPerSecond(benchmark::State& state) {
    const QImage image = frameImage();
    for (auto _ : state) {
        OperatorMonitorControlFeed feed;
        setOperatorMonitorEnabled(true);
        feed.publish("{\"information\":true,\"fields\":[{\"label\":\"L\",\"value\":\"V\"}]}");
        std::atomic<bool> stop{false};
        // The thread uses the image and the stop flag by reference, so it must be joined before
        // either goes out of scope.
        std::thread publisher([&] {
            quint64 sequence = 0;
            auto due = std::chrono::steady_clock::now();
            while (!stop) {
                publishOperatorMonitorFrame(image, ++sequence);
                // The deadline advances by a fixed 41,666,666 ns instead of being taken from the
                // current time, so the time spent publishing does not slow the rate. After a delay
                // the sleeps return at once until the schedule is caught up.
                due += std::chrono::nanoseconds(1'000'000'000 / 24);
                std::this_thread::sleep_until(due);
            }
        });
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TAVRIN_OPERATOR_MONITOR_DIAGNOSTICS", "1");
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        process.setProcessEnvironment(environment);
        process.setProgram(TAVRIN_HELPER_DIR "/tavrin-operator-monitor");
        process.setArguments({operatorMonitorChannelName(), QString::number(getpid()), "Bench"});
        // Has to come before start(), as it prepares the process object with the feed's shared
        // descriptor for the child.
        platform::prepareChildProcess(process, {feed.sharedDescriptor()});
        process.start();
        // Skips the first two lines (start-up), then measures over the next ten seconds.
        qint64 firstMs = -1, firstFrame = 0, lastMs = 0, lastFrame = 0;
        int lines = 0;
        // Ends after 13 statistics lines, or when ten seconds bring no output or the child exits.
        // waitForReadyRead does its own waiting, so no event loop is needed.
        while (lines < 13 && process.waitForReadyRead(10000)) {
            while (process.canReadLine()) {
                qint64 ms = 0, frame = 0;
                if (!parseStats(process.readLine(), &ms, &frame))
                    continue;
                if (++lines == 3) {
                    firstMs = ms;
                    firstFrame = frame;
                }
                lastMs = ms;
                lastFrame = frame;
            }
        }
        // Stopped and joined before publishing is disabled, so no frame is published after that
        // point.
        stop = true;
        publisher.join();
        process.kill();
        process.waitForFinished();
        setOperatorMonitorEnabled(false);
        // Fewer than three lines leave firstMs at -1, and a baseline without a later line would
        // divide by zero below.
        if (firstMs < 0 || lastMs <= firstMs) {
            state.SkipWithError("no statistics from the monitor");
            return;
        }
        // Frame 60 at 3,000 ms and frame 300 at 13,000 ms give 240 x 1000 / 10,000 = 24 frames per
        // second.
        state.counters["shown_fps"] =
            double(lastFrame - firstFrame) * 1000.0 / double(lastMs - firstMs);
    }
}
// One iteration is fixed because each takes many seconds and already averages over its own
// measuring window.
BENCHMARK(BM_ShownFramesPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
