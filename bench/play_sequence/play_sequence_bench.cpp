// The play-sequence forecast over a 10,000-item playlist that plays through to the end.

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

#include "playlist/playlist_model.h"

namespace {

// Times forecasts and next-item searches on a playlist whose items are linked by end mode Next, so
// that an answer can depend on the whole list. Each benchmark builds its own model through
// chainModel before its loop and then asks from the first item. The two remaining-time benchmarks
// differ in one point: one changes the model before each query, the other changes only the
// position passed in.
constexpr int kItems = 10000;

// With lastStops the final item ends in Stop; otherwise it too says Next, although no row follows
// it.
std::unique_ptr<PlaylistModel> chainModel(bool lastStops) {
    static QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("clip.mp4"));
    QFile out(file);
    out.open(QIODevice::WriteOnly);
    out.write("media");
    out.close();
    // The callback accepts every path.
    auto model = std::make_unique<PlaylistModel>(
        nullptr, [](const QString&) { return true; }, 10000);
    PlaylistItemRegistration r;
    r.filePath = file;
    r.mediaType = PlaylistMediaType::Video;
    r.settings.startMode = PlaylistStartMode::Play;
    r.settings.endMode = PlaylistEndMode::Next;
    r.settings.outPointMs = 30000;
    r.settings.endCrossfadeEnabled = true;
    // All items are copies of one registration and share one file on disk, so a single small file
    // serves the whole list.
    QList<PlaylistItemRegistration> list(kItems, r);
    if (lastStops) {
        list.last().settings.endMode = PlaylistEndMode::Stop;
    }
    model->addItemsAtomically(list);
    return model;
}

// Argument 0 leaves the last item on Next and argument 1 makes it Stop, so both ways of ending the
// chain are measured.
void BM_AnalyzeWholePlaylist(benchmark::State& state) {
    auto model = chainModel(state.range(0) != 0);
    const quint64 first = model->itemIdAt(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(model->analyzePlaySequence(first, std::nullopt, false));
    }
}
BENCHMARK(BM_AnalyzeWholePlaylist)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_TotalRemainingAfterChange(benchmark::State& state) {
    auto model = chainModel(true);
    const quint64 first = model->itemIdAt(0);
    const quint64 other = model->itemIdAt(kItems / 2);
    bool flag = false;
    for (auto _ : state) {
        state.PauseTiming();
        flag = !flag;
        // The colour alternates so that each round sets a value different from the last. The
        // change is made with the clock paused; only the query after it is timed.
        model->setItemColor(other, flag ? PlaylistItemColor::Red : PlaylistItemColor::Blue);
        state.ResumeTiming();
        benchmark::DoNotOptimize(model->totalRemainingForPlayout(first, {12000, 1, 1.0}));
    }
}
BENCHMARK(BM_TotalRemainingAfterChange)->Unit(benchmark::kMillisecond);

void BM_TotalRemainingCached(benchmark::State& state) {
    auto model = chainModel(true);
    const quint64 first = model->itemIdAt(0);
    qint64 remaining = 30000;
    for (auto _ : state) {
        // Steps down like a playing clip: 29,900, 29,800 and so on to 100, then back to 30,000.
        // The argument therefore differs between calls while the model stays untouched.
        remaining = remaining > 100 ? remaining - 100 : 30000;
        benchmark::DoNotOptimize(model->totalRemainingForPlayout(first, {remaining, 1, 1.0}));
    }
}
BENCHMARK(BM_TotalRemainingCached)->Unit(benchmark::kMicrosecond);

void BM_NextItemAcrossOfflineItems(benchmark::State& state) {
    auto model = chainModel(true);
    // Every item shares one file: marking one offline marks them all, so the search visits
    // every row and finds nothing.
    model->setFileMediaOffline(model->itemIdAt(0));
    const quint64 first = model->itemIdAt(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(model->nextItemIdForPlayout(first, 0));
    }
}
BENCHMARK(BM_NextItemAcrossOfflineItems)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
