// Cost of the playlist panel following its model, on a panel shown on screen (offscreen
// platform), each change started from the event loop and measured until the loop has laid out
// and painted what the change left: the GUI thread's processor time, and beside it the longest
// time the event loop could not turn (a 1 ms probe timer).
// - rebuild: a playlist of 1,000 or 10,000 items becomes active. Peer in the same run: filling
//   a QStandardItemModel with the same display texts. Goal: within twice the peer's time.
// - clear and shuffle of 10,000 items, as the controller applies them (one bulk change of the
//   model). Goal: 100 ms of GUI time each.
// - 10,000 thumbnails arriving one by one, each through the event loop as the thumbnailer
//   hands them in. Goal: 1 ms of GUI time each.
// - a page of scrolling and the selection of the next entry in a list of 10,000, each followed
//   by its repaint. Goal: 16 ms per frame.
// - one itemChanged (a rename), at the pace of 100 a second.
// Times are the GUI thread's own processor time (the machine is shared); the wall-clock
// figures google-benchmark prints beside them include the waiting for the loop to settle.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QListView>
#include <QListWidget>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <memory>

#include "event_loop_probe.h"
#include "frame/ui_language_manager.h"
#include "playlist/playlist_model.h"
#include "playlist_panel/playlist_panel.h"

namespace {

QString mediaFile() {
    static QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("clip.mov"));
    if (!QFile::exists(path)) {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write("media");
    }
    return path;
}

QList<PlaylistItemRegistration> registrations(int count, int playlist) {
    QList<PlaylistItemRegistration> list;
    for (int i = 0; i < count; ++i) {
        PlaylistItemRegistration r;
        r.filePath = mediaFile();
        r.displayName = QStringLiteral("clip_%1_final_cut").arg(i + 1);
        r.sourceType = PlaylistSourceType::File;
        r.mediaType = PlaylistMediaType::Video;
        r.playlistNumber = playlist;
        r.settings.outPointMs = 60000;
        list.append(r);
    }
    return list;
}

bench::EventLoopProbe& probe() {
    static bench::EventLoopProbe* instance = new bench::EventLoopProbe;
    return *instance;
}

// Playlist 1 holds `count` items, playlist 2 none; the panel is shown at the size it has in
// the controller window. Its thumbnails come from the benchmark, not from files.
struct Fixture {
    explicit Fixture(int count) {
        model.setActivePlaylistNumber(1);
        ids = model.addItemsAtomically(registrations(count, 1));
        empty = model.createPlaylist();
        panel = std::make_unique<PlaylistPanel>(&model, nullptr, false);
        panel->resize(panel->width(), 1000);
        panel->show();
        list = panel->findChild<QListWidget*>(QStringLiteral("playlistList"));
        bench::runUntil([] { return true; }, 100);
    }

    PlaylistModel model{nullptr, [](const QString&) { return false; }, 10000};
    QList<quint64> ids;
    int empty = 0;
    std::unique_ptr<PlaylistPanel> panel;
    QListWidget* list = nullptr;
};

void report(benchmark::State& state, const bench::GuiWork& work, double& longest) {
    state.SetIterationTime(work.guiMs / 1000.0);
    longest = std::max(longest, work.longestBlockMs);
    if (!work.finished)
        state.SkipWithError("the work did not finish");
}

// The panel's own work when the playlist becomes active, as the model's signal runs it.
void rebuild(benchmark::State& state) {
    Fixture fixture(int(state.range(0)));
    for (auto _ : state) {
        fixture.model.setActivePlaylistNumber(fixture.empty);
        bench::runUntil([] { return true; }, 20);
        const double started = bench::threadSeconds();
        fixture.model.setActivePlaylistNumber(1);
        state.SetIterationTime(bench::threadSeconds() - started);
        bench::runUntil([] { return true; }, 20);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same up to the screen: the list laid out and painted.
void rebuildOnScreen(benchmark::State& state) {
    Fixture fixture(int(state.range(0)));
    double longest = 0.0;
    for (auto _ : state) {
        fixture.model.setActivePlaylistNumber(fixture.empty);
        bench::runUntil([] { return true; }, 20);
        report(state,
               bench::measureGuiWork(probe(), [&] { fixture.model.setActivePlaylistNumber(1); }),
               longest);
    }
    state.counters["longest_block_ms"] = longest;
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

QStringList peerTexts(int count) {
    QStringList texts;
    for (int i = 0; i < count; ++i)
        texts.append(QStringLiteral("%1  clip_%1_final_cut\nIN 00:00:00.00  OUT 00:01:00.00\n"
                                    "Start: PAUSE | End: PAUSE")
                         .arg(i + 1));
    return texts;
}

void fillPeer(QStandardItemModel& model, const QStringList& texts) {
    model.clear();
    for (const QString& text : texts) {
        auto* item = new QStandardItem(text);
        item->setData(QVariant::fromValue<quint64>(1), Qt::UserRole);
        model.appendRow(item);
    }
}

void standardItemModelPeer(benchmark::State& state) {
    const QStringList texts = peerTexts(int(state.range(0)));
    QStandardItemModel model;
    for (auto _ : state) {
        const double started = bench::threadSeconds();
        fillPeer(model, texts);
        state.SetIterationTime(bench::threadSeconds() - started);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Peer of the list up to the screen: the model filled under a shown QListView of the same
// size, with uniform rows of the same height, laid out and painted.
void standardItemModelOnScreenPeer(benchmark::State& state) {
    const QStringList texts = peerTexts(int(state.range(0)));
    QStandardItemModel model;
    QListView view;
    view.setModel(&model);
    view.setUniformItemSizes(true);
    view.resize(640, 800);
    view.show();
    bench::runUntil([] { return true; }, 50);
    double longest = 0.0;
    for (auto _ : state) {
        model.clear();
        bench::runUntil([] { return true; }, 20);
        report(state, bench::measureGuiWork(probe(), [&] { fillPeer(model, texts); }), longest);
    }
    state.counters["longest_block_ms"] = longest;
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The items of playlist 1 removed as one bulk change, then brought back outside the timing.
void clearPlaylist(benchmark::State& state) {
    Fixture fixture(int(state.range(0)));
    double longest = 0.0;
    for (auto _ : state) {
        const QList<quint64> ids = fixture.ids;
        report(state, bench::measureGuiWork(probe(), [&] { fixture.model.removeItems(ids); }),
               longest);
        fixture.ids = fixture.model.addItemsAtomically(registrations(int(state.range(0)), 1));
        bench::runUntil([] { return true; }, 20);
    }
    state.counters["longest_block_ms"] = longest;
}

void shufflePlaylist(benchmark::State& state) {
    Fixture fixture(int(state.range(0)));
    double longest = 0.0;
    for (auto _ : state) {
        report(state,
               bench::measureGuiWork(probe(),
                                     [&] {
                                         fixture.model.applyBulkPlaybackOperation(
                                             1, PlaylistBulkPlaybackOperation::Shuffle);
                                     }),
               longest);
    }
    state.counters["longest_block_ms"] = longest;
}

// Every item's thumbnail arrives through the event loop, one per turn, as the thumbnailer
// hands its results in; the figure is the GUI time per thumbnail.
void thumbnailsArriving(benchmark::State& state) {
    const int count = int(state.range(0));
    Fixture fixture(count);
    QImage picture(120, 68, QImage::Format_RGB32);
    double longest = 0.0;
    int round = 0;
    for (auto _ : state) {
        picture.fill(QColor::fromHsv((round++ * 37) % 360, 200, 200));
        int delivered = 0;
        QTimer arrivals;
        arrivals.setInterval(0);
        QObject::connect(&arrivals, &QTimer::timeout, [&] {
            if (delivered < count)
                fixture.panel->setItemThumbnail(fixture.ids.at(delivered++), picture, QString());
            else
                arrivals.stop();
        });
        const bench::GuiWork work = bench::measureGuiWork(
            probe(), [&] { arrivals.start(); }, [&] { return delivered == count; });
        state.SetIterationTime(work.guiMs / 1000.0 / count);
        longest = std::max(longest, work.longestBlockMs);
        if (!work.finished)
            state.SkipWithError("the thumbnails did not arrive");
    }
    state.counters["longest_block_ms"] = longest;
}

// One frame each: a page down (and back up on the next frame) with its repaint, and the next
// entry selected with its repaint.
void scrollAndSelect(benchmark::State& state) {
    Fixture fixture(int(state.range(0)));
    QScrollBar* bar = fixture.list->verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    fixture.list->setCurrentRow(fixture.list->count() / 2);
    bench::runUntil([] { return true; }, 50);
    double longest = 0.0;
    bool down = true;
    for (auto _ : state) {
        report(state,
               bench::measureGuiWork(
                   probe(),
                   [&] {
                       bar->setValue(bar->value() + (down ? bar->pageStep() : -bar->pageStep()));
                       fixture.list->viewport()->repaint();
                   },
                   [] { return true; }, 5),
               longest);
        down = !down;
        report(state,
               bench::measureGuiWork(
                   probe(),
                   [&] {
                       const int next = fixture.list->currentRow() + (down ? 1 : -1);
                       fixture.list->setCurrentRow(next);
                       fixture.list->viewport()->repaint();
                   },
                   [] { return true; }, 5),
               longest);
    }
    state.counters["longest_block_ms"] = longest;
}

// One rename, as the model announces it, with the list holding `range` entries; 100 a second
// leave 10 ms for each.
void itemChanged(benchmark::State& state) {
    Fixture fixture(int(state.range(0)));
    int step = 0;
    for (auto _ : state) {
        const quint64 id = fixture.ids.at(step % fixture.ids.size());
        fixture.model.setItemDisplayName(id, QStringLiteral("renamed %1").arg(++step));
    }
}

}  // namespace

BENCHMARK(rebuild)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(standardItemModelPeer)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(rebuildOnScreen)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(standardItemModelOnScreenPeer)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(clearPlaylist)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(shufflePlaylist)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(thumbnailsArriving)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(3);
BENCHMARK(scrollAndSelect)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);
BENCHMARK(itemChanged)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    tavrin::UiLanguageManager languages(&application);
    languages.setLanguage(tavrin::UiLanguage::English);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
