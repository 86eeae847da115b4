// Writing and reading a 10,000-item playlist document, beside the floor: Qt's own JSON parse
// and serialisation of the same bytes.

#include <QJsonDocument>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "playlist/playlist_document_io.h"

namespace {

// Builds one fixed snapshot in memory and times PlaylistDocumentIo turning it into JSON and back,
// both in memory and through files. The snapshot and its serialised bytes are shared by the
// benchmarks, so the Qt-only rows handle exactly the document that the playlist code writes.
// Throughput is given in document bytes, which makes the rows directly comparable. One further row
// feeds in an oversized array and expects a refusal.
constexpr int kItems = 10000;

// Four playlists of video items with the settings a show uses: fades, OUT points, GOTO
// targets and repeats.
PlaylistModelSnapshot documentSnapshot() {
    PlaylistModelSnapshot s;
    for (int p = 1; p <= 4; ++p) {
        PlaylistState playlist;
        playlist.number = p;
        playlist.name = QStringLiteral("Block %1").arg(p);
        s.playlists.append(playlist);
    }
    for (int i = 0; i < kItems; ++i) {
        PlaylistItemState item;
        item.id = quint64(i + 1);
        // Each playlist gets 2,500 consecutive items: i = 2499 is item 2500 of playlist 1, and i =
        // 2500 is item 1 of playlist 2.
        item.playlistNumber = i / (kItems / 4) + 1;
        item.itemNumber = i % (kItems / 4) + 1;
        item.filePath = QStringLiteral("/srv/media/show/clip_%1.mp4").arg(i);
        item.displayName = QStringLiteral("Clip %1").arg(i);
        item.mediaType = PlaylistMediaType::Video;
        item.color = PlaylistItemColor(i % 5);
        PlaylistItemSettings& st = item.settings;
        // IN points cycle through 0, 250, 500 and 750 ms. OUT is always at least 60 s later and
        // grows with i, so the durations all differ.
        st.inPointMs = i % 4 * 250;
        st.outPointMs = st.inPointMs + 60000 + i;
        st.startMode = PlaylistStartMode::Play;
        // The cast runs through the values 0 to 4, so the settings vary from item to item.
        st.endMode = PlaylistEndMode(i % 5);
        st.fadeInEnabled = i % 2 == 0;
        st.fadeOutDurationMs = 1500;
        // Every tenth item points at an id counted from the far end: i = 0 targets 10000 and i =
        // 9990 targets 10. All targets exist, and none is the item itself, since 10000 - i never
        // equals i + 1. Zero is stored for the rest.
        st.gotoTargetItemId = i % 10 == 0 ? quint64(kItems - i) : 0;
        st.repeatCount = i % 7;
        st.nominalVolumeTenthsDb = -(i % 120);
        s.items.append(item);
    }
    // One past the highest id used, 10001, so an item added later cannot collide with an existing
    // one.
    s.nextItemId = kItems + 1;
    return s;
}

// Built on the first call and then returned by reference, so later calls cost next to nothing
// inside a timed loop.
const PlaylistModelSnapshot& snapshot() {
    static const PlaylistModelSnapshot s = documentSnapshot();
    return s;
}

// Depends on snapshot(); the first call to either one builds what it needs.
const QByteArray& documentBytes() {
    static const QByteArray bytes = PlaylistDocumentIo::toJson(snapshot());
    return bytes;
}

void BM_Write(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(PlaylistDocumentIo::toJson(snapshot()));
    }
    // The throughput counter needs the total over all iterations, hence the multiplication.
    state.SetBytesProcessed(state.iterations() * documentBytes().size());
}

void BM_Read(benchmark::State& state) {
    for (auto _ : state) {
        auto read = PlaylistDocumentIo::fromJson(documentBytes());
        if (!read) {
            state.SkipWithError("the document was refused");
        }
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(state.iterations() * documentBytes().size());
}

// The file writer also reads its bytes back before it replaces the file.
void BM_WriteFile(benchmark::State& state) {
    // The directory lives for the whole benchmark: the first round creates the file and later
    // rounds write over an existing one.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("list.json"));
    for (auto _ : state) {
        if (!PlaylistDocumentIo::writeFile(path, snapshot())) {
            state.SkipWithError("the write failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * documentBytes().size());
}

void BM_ReadFile(benchmark::State& state) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("list.json"));
    // Written once before the loop, so only reading is timed.
    PlaylistDocumentIo::writeFile(path, snapshot());
    for (auto _ : state) {
        benchmark::DoNotOptimize(PlaylistDocumentIo::readFile(path));
    }
    state.SetBytesProcessed(state.iterations() * documentBytes().size());
}

// A hostile file at the size cap: eight million values, refused for the value limit.
void BM_RefuseTooManyValues(benchmark::State& state) {
    QByteArray json = "{\"padding\":[";
    // The opening is 12 bytes and each value adds 2, so the loop stops at exactly 16,777,212 bytes
    // with 8,388,600 zeros.
    while (json.size() < 16777216 - 4) {
        json.append("0,", 2);
    }
    // Drops the last comma so that the text is valid JSON and cannot be refused for its syntax.
    // With the closing two characters it ends at 16,777,213 bytes, three below 16 MiB.
    json.chop(1);
    json.append("]}");
    for (auto _ : state) {
        QString error;
        // Success is the failure case here: a returned document means the limit did not apply.
        if (PlaylistDocumentIo::fromJson(json, &error)) {
            state.SkipWithError("the document was accepted");
        }
        benchmark::DoNotOptimize(error);
    }
    state.SetBytesProcessed(state.iterations() * json.size());
}

// The floor: Qt's parse and indented serialisation of the very same bytes.
void BM_FloorParseAndSerialise(benchmark::State& state) {
    for (auto _ : state) {
        const QJsonDocument document = QJsonDocument::fromJson(documentBytes());
        benchmark::DoNotOptimize(document.toJson(QJsonDocument::Indented));
    }
    state.SetBytesProcessed(state.iterations() * documentBytes().size());
}

void BM_FloorParse(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(QJsonDocument::fromJson(documentBytes()));
    }
    state.SetBytesProcessed(state.iterations() * documentBytes().size());
}

void BM_FloorSerialise(benchmark::State& state) {
    // Parsed ahead of the loop, so this row holds serialisation alone and complements
    // BM_FloorParse.
    const QJsonDocument document = QJsonDocument::fromJson(documentBytes());
    for (auto _ : state) {
        benchmark::DoNotOptimize(document.toJson(QJsonDocument::Indented));
    }
    state.SetBytesProcessed(state.iterations() * documentBytes().size());
}

}  // namespace

BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefuseTooManyValues)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorParseAndSerialise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorSerialise)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
