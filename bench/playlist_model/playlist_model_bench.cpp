// Single-item operations of the playlist model at 10,000 items, and filling it.

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

#include "playlist/playlist_model.h"

namespace {

// Measures single edits on a nearly full playlist model, where any cost that grows with the item
// count shows up. Each benchmark starts from filledModel, and each edit is undone or balanced
// within its iteration, so the model keeps its size however many rounds are run. Where the
// balancing step is not part of the figure, it runs with the clock paused. All items refer to one
// small file created on first use.
constexpr int kItems = 10000;

QString mediaPath() {
    static QTemporaryDir dir;
    // The initialiser runs once, so the file is written a single time. The directory is declared
    // first because the path is made inside it, and being static it outlives every model.
    static const QString path = [] {
        const QString file = dir.filePath(QStringLiteral("clip.mp4"));
        QFile out(file);
        out.open(QIODevice::WriteOnly);
        out.write("media");
        return file;
    }();
    return path;
}

// Returns count identical registrations, all for playlist 1; a count of 0 gives an empty list and
// so an empty model.
QList<PlaylistItemRegistration> registrations(int count) {
    PlaylistItemRegistration r;
    r.filePath = mediaPath();
    r.mediaType = PlaylistMediaType::Video;
    r.playlistNumber = 1;
    return QList<PlaylistItemRegistration>(count, r);
}

// A model holding kItems - 1 items, so that one more can be added and removed.
std::unique_ptr<PlaylistModel> filledModel(int count = kItems - 1) {
    auto model = std::make_unique<PlaylistModel>(
        nullptr, [](const QString&) { return true; }, 10000);
    model->addItemsAtomically(registrations(count));
    return model;
}

void BM_AddItemsAtomically(benchmark::State& state) {
    const auto batch = registrations(kItems);
    for (auto _ : state) {
        // Building the empty model and, further down, destroying the full one are kept out of the
        // figure. Without the explicit reset, destruction would happen at the end of the scope
        // with the clock running.
        state.PauseTiming();
        auto model = filledModel(0);
        state.ResumeTiming();
        benchmark::DoNotOptimize(model->addItemsAtomically(batch));
        state.PauseTiming();
        model.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_AddItemsAtomically)->Unit(benchmark::kMillisecond);

void BM_AddOneItem(benchmark::State& state) {
    auto model = filledModel();
    const auto one = registrations(1);
    for (auto _ : state) {
        // Both the add and the remove are timed, so a round covers the pair: 9,999 items to 10,000
        // and back.
        const quint64 id = model->addItems(one).first();
        model->removeItem(id);
    }
}
BENCHMARK(BM_AddOneItem)->Unit(benchmark::kMicrosecond);

void BM_MoveFirstToLast(benchmark::State& state) {
    auto model = filledModel();
    for (auto _ : state) {
        // Moving the first row to the end rotates the list, so each round handles a different item
        // and the order never settles.
        model->moveItemTo(model->itemIdAt(0), model->itemCount() - 1);
    }
}
BENCHMARK(BM_MoveFirstToLast)->Unit(benchmark::kMicrosecond);

void BM_MoveToOtherPlaylist(benchmark::State& state) {
    auto model = filledModel();
    const int second = model->createPlaylist();
    for (auto _ : state) {
        // One round is two moves: the first item of playlist 1 goes to the other playlist, then
        // back to the end of the first. The end index is read after the first move, when playlist
        // 1 holds 9,998 items, so it is 9998.
        const quint64 id = model->itemIdAt(1, 0);
        model->moveItemToPlaylist(id, second, 0);
        model->moveItemToPlaylist(id, 1, model->itemCount(1));
    }
}
BENCHMARK(BM_MoveToOtherPlaylist)->Unit(benchmark::kMicrosecond);

void BM_RemoveFirstItem(benchmark::State& state) {
    auto model = filledModel();
    const auto one = registrations(1);
    for (auto _ : state) {
        model->removeItem(model->itemIdAt(0));
        state.PauseTiming();
        // Refills the model untimed; otherwise it would shrink by one each round and run empty.
        model->addItems(one);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RemoveFirstItem)->Unit(benchmark::kMicrosecond);

void BM_CopyItem(benchmark::State& state) {
    auto model = filledModel();
    for (auto _ : state) {
        // Copies the item found at row 5000, about the middle. The copy is removed again with the
        // clock paused, so the next round starts from 9,999 items.
        const quint64 copy = model->copyItemToPlaylist(model->itemIdAt(5000), 1, 0);
        state.PauseTiming();
        model->removeItem(copy);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CopyItem)->Unit(benchmark::kMicrosecond);

void BM_UpdateItemSettings(benchmark::State& state) {
    auto model = filledModel();
    const quint64 id = model->itemIdAt(5000);
    PlaylistItemSettings settings;
    bool fade = false;
    for (auto _ : state) {
        // Flipping one setting makes each update differ from the stored state, so a shortcut for
        // unchanged settings could not hide the cost.
        fade = !fade;
        settings.fadeInEnabled = fade;
        benchmark::DoNotOptimize(model->updateItemSettings(id, settings));
    }
}
BENCHMARK(BM_UpdateItemSettings)->Unit(benchmark::kMicrosecond);

void BM_SetDisplayName(benchmark::State& state) {
    auto model = filledModel();
    const quint64 id = model->itemIdAt(5000);
    int n = 0;
    for (auto _ : state) {
        // The low bit alternates the name between Clip 1 and Clip 0, so each call brings a new
        // value.
        model->setItemDisplayName(id, QStringLiteral("Clip %1").arg(++n & 1));
    }
}
BENCHMARK(BM_SetDisplayName)->Unit(benchmark::kMicrosecond);

void BM_SetFileMediaOffline(benchmark::State& state) {
    // Every item shares one path: the worst case for the path match.
    auto model = filledModel();
    const quint64 id = model->itemIdAt(5000);
    for (auto _ : state) {
        model->setFileMediaOffline(id);
    }
}
BENCHMARK(BM_SetFileMediaOffline)->Unit(benchmark::kMicrosecond);

// Peer figure: reading every item once, the cost that any per-change work growing with the
// item count would add to each operation above.
void BM_PeerReadEveryItem(benchmark::State& state) {
    auto model = filledModel();
    for (auto _ : state) {
        // Goes from row to id to state, two lookups per item, for all 9,999 items in one round.
        for (int row = 0; row < model->itemCount(); ++row) {
            benchmark::DoNotOptimize(model->itemState(model->itemIdAt(row)));
        }
    }
}
BENCHMARK(BM_PeerReadEveryItem)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
