// Cost of the ON AIR panel's three meters fed every 8 ms: main-thread CPU per poll (three meter
// updates and the repaint they cause) and paints per second of fed time, with moving levels and
// with static ones. Peer, in the same run: three pairs of QProgressBar fed the same values.
// The meters run on fed time (8 ms per poll), so the animation matches the real poll.

#include "onair/audio_meter_widget.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QProgressBar>

#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int kMeters = 3;
constexpr double kPollSeconds = 0.008;

struct Levels {
    double left;
    double right;
    bool clipping;
};

// Program-like peaks: a slowly moving loudness with per-poll jitter and a rare clip.
const std::vector<Levels>& movingLevels() {
    static const std::vector<Levels> levels = [] {
        std::mt19937 random(7);
        std::uniform_real_distribution<double> jitter(-4.0, 4.0);
        std::vector<Levels> out(4096);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double base = -18.0 + 10.0 * std::sin(i * 0.013) + 4.0 * std::sin(i * 0.07);
            out[i] = {std::min(0.0, base + jitter(random)),
                      std::min(0.0, base - 2 + jitter(random)), i % 997 == 0};
        }
        return out;
    }();
    return levels;
}

struct PaintCounter : QObject {
    long long paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// The three meters of the ON AIR strip, shown in their own window.
struct MeterStrip {
    QWidget window;
    std::array<AudioMeterWidget*, kMeters> meters{};
    PaintCounter counter;
    qint64 nowNs = 0;

    MeterStrip() {
        auto* layout = new QHBoxLayout(&window);
        for (auto*& meter : meters) {
            meter = new AudioMeterWidget(&window);
            meter->setCompactStripMode(true);
            meter->setExtendedTopRange(true);
            meter->setFixedHeight(300);
            meter->setClock([this] { return nowNs; });
            meter->installEventFilter(&counter);
            layout->addWidget(meter);
        }
        window.show();
        QCoreApplication::processEvents();
    }
    void poll(const Levels& levels, bool paint = true) {
        nowNs += static_cast<qint64>(kPollSeconds * 1e9);
        for (AudioMeterWidget* meter : meters)
            meter->setPeakLevelsDbfs(levels.left, levels.right, levels.clipping);
        if (paint)
            QCoreApplication::processEvents();
    }
};

// Peer: a plain pair of bars per meter, in tenths of a dB above -60 dBFS.
struct ProgressStrip {
    QWidget window;
    std::array<QProgressBar*, 2 * kMeters> bars{};
    PaintCounter counter;

    ProgressStrip() {
        auto* layout = new QHBoxLayout(&window);
        for (auto*& bar : bars) {
            bar = new QProgressBar(&window);
            bar->setOrientation(Qt::Vertical);
            bar->setRange(0, 600);
            bar->setTextVisible(false);
            bar->setFixedSize(7, 250);
            bar->installEventFilter(&counter);
            layout->addWidget(bar);
        }
        window.show();
        QCoreApplication::processEvents();
    }
    static int barValue(double db) {
        return static_cast<int>(std::lround(std::clamp(db + 60.0, 0.0, 60.0) * 10.0));
    }
    void poll(const Levels& levels, bool paint = true) {
        for (int m = 0; m < kMeters; ++m) {
            bars[2 * m]->setValue(barValue(levels.left));
            bars[2 * m + 1]->setValue(barValue(levels.right));
        }
        if (paint)
            QCoreApplication::processEvents();
    }
};

// `paint` false leaves out the event loop, which both strips share, to show the update alone.
template <typename Strip>
void run(benchmark::State& state, bool moving, bool paint = true) {
    Strip strip;
    const std::vector<Levels>& levels = movingLevels();
    const Levels still{-12.0, -14.0, false};
    // Settle first: static levels then show no animation left to paint.
    for (int i = 0; i < 500; ++i)
        strip.poll(moving ? levels[i % levels.size()] : still);
    strip.counter.paints = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        strip.poll(moving ? levels[i % levels.size()] : still, paint);
        ++i;
    }
    const double fedSeconds = state.iterations() * kPollSeconds;
    state.counters["paints_per_s"] = benchmark::Counter(strip.counter.paints / fedSeconds);
    state.SetItemsProcessed(state.iterations() * kMeters);
}

void meterMovingLevels(benchmark::State& state) {
    run<MeterStrip>(state, true);
}
void meterStaticLevels(benchmark::State& state) {
    run<MeterStrip>(state, false);
}
void peerProgressBarsMovingLevels(benchmark::State& state) {
    run<ProgressStrip>(state, true);
}
void peerProgressBarsStaticLevels(benchmark::State& state) {
    run<ProgressStrip>(state, false);
}
void meterStaticLevelsUpdateOnly(benchmark::State& state) {
    run<MeterStrip>(state, false, false);
}
void peerProgressBarsStaticLevelsUpdateOnly(benchmark::State& state) {
    run<ProgressStrip>(state, false, false);
}

BENCHMARK(meterMovingLevels)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(peerProgressBarsMovingLevels)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(meterStaticLevels)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(peerProgressBarsStaticLevels)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(meterStaticLevelsUpdateOnly)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(peerProgressBarsStaticLevelsUpdateOnly)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
