// Cost of the playlist panel following its model: rebuilding the list when a playlist of
// 1,000 or 10,000 items becomes active, and one itemChanged (a rename) rewriting its entry, at
// the pace of 100 a second. Peer, in the same run: filling a QStandardItemModel with the same
// display texts. Goal: a rebuild within twice the peer's time.
//
// Release build, 8-core shared host, 2026-12: rebuild 19 ms (1,000) and 0.23 s (10,000) against
// the peer's 0.55 ms and 5.5 ms, so the goal is missed by about 35x; most of a rebuild is the
// text of the roles (point and mode formatting, uiText look-ups), not the list. One itemChanged
// costs 13 to 18 us, whatever the entry count.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QStandardItemModel>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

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

// Playlist 1 holds `count` items, playlist 2 none; switching between them rebuilds the list.
struct Fixture {
    explicit Fixture(int count) {
        QList<PlaylistItemRegistration> registrations;
        for (int i = 0; i < count; ++i) {
            PlaylistItemRegistration r;
            r.filePath = mediaFile();
            r.displayName = QStringLiteral("clip_%1_final_cut").arg(i + 1);
            r.sourceType = PlaylistSourceType::File;
            r.mediaType = PlaylistMediaType::Video;
            r.playlistNumber = 1;
            r.settings.outPointMs = 60000;
            registrations.append(r);
        }
        ids = model.addItemsAtomically(registrations);
        empty = model.createPlaylist();
        panel = std::make_unique<PlaylistPanel>(&model, nullptr, false);
    }

    PlaylistModel model;
    QList<quint64> ids;
    int empty = 0;
    std::unique_ptr<PlaylistPanel> panel;
};

void rebuild(benchmark::State& state) {
    Fixture fixture(int(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        fixture.model.setActivePlaylistNumber(fixture.empty);
        state.ResumeTiming();
        fixture.model.setActivePlaylistNumber(1);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void standardItemModelPeer(benchmark::State& state) {
    const int count = int(state.range(0));
    QStringList texts;
    for (int i = 0; i < count; ++i)
        texts.append(QStringLiteral("%1  clip_%1_final_cut\nIN 00:00:00.00  OUT 00:01:00.00\n"
                                    "Start: PAUSE | End: PAUSE")
                         .arg(i + 1));
    QStandardItemModel model;
    for (auto _ : state) {
        model.clear();
        for (const QString& text : std::as_const(texts)) {
            auto* item = new QStandardItem(text);
            item->setData(QVariant::fromValue<quint64>(1), Qt::UserRole);
            model.appendRow(item);
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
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

BENCHMARK(rebuild)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(standardItemModelPeer)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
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
