// Smoothness of the ON AIR crossfade on the output: the longest gap between two pictures that
// advance the crossfade of a 2 s crossfade take, read from the compositor's rendered pictures by
// their frame time, while the playlist panel rebuilds a list of 10,000 entries over and over on
// the GUI thread. Peer, in the same run: the same crossfade with an idle panel. Goal: the longest
// gap at most one frame (40 ms at 25 fps), beside the peer. The gap between the GUI animation's
// steps is printed too: it shows how far behind the window's display falls, which the output no
// longer follows.
//
// Before the fades ran on the media side (release build, 8-core shared host, load 5 to 27): the
// GUI animation's longest gap, which then stepped the output, was 216 to 253 ms while the panel
// rebuilt and 31 to 35 ms idle. Figures of this version: see the closing note of the change.
// Entries here are cameras: file entries each start a thumbnail job whose result lays the whole
// list out again, which kept the GUI thread busy for many minutes.

#include "frame/ui_language_manager.h"
#include "onair_bench_composition.h"
#include "player/dual_deck_player.h"

#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListWidget>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int kEntries = 10000;
constexpr qint64 kCrossfadeMs = 2000;

QString makeClip(const QString& directory, const QString& pattern) {
    const QString path = QDir(directory).filePath(pattern + QStringLiteral(".mkv"));
    QProcess gst;
    gst.start(
        QStringLiteral("gst-launch-1.0"),
        {QStringLiteral("-q"), QStringLiteral("videotestsrc"),
         QStringLiteral("pattern=%1").arg(pattern), QStringLiteral("num-buffers=750"),
         QStringLiteral("!"), QStringLiteral("video/x-raw,width=640,height=360,framerate=25/1"),
         QStringLiteral("!"), QStringLiteral("jpegenc"), QStringLiteral("!"),
         QStringLiteral("matroskamux"), QStringLiteral("!"), QStringLiteral("filesink"),
         QStringLiteral("location=%1").arg(path)});
    gst.waitForFinished(120000);
    return gst.exitCode() == 0 ? path : QString();
}

using bench::spinUntil;

// The ON AIR side as the controller window builds it, with the two clips among 10,000 entries
// in playlist 1 and nothing in playlist 2.
struct Fixture {
    Fixture() {
        clips[0] = makeClip(directory.path(), QStringLiteral("red"));
        clips[1] = makeClip(directory.path(), QStringLiteral("blue"));
        // The entries go to playlist 1 while the empty one is shown, so that the panel lays them
        // out only when measured below.
        large = 1;
        empty = model.createPlaylist();
        model.setActivePlaylistNumber(empty);
        // The document's limit: the two clips and their neighbours make 10,000 entries.
        QList<PlaylistItemRegistration> registrations;
        for (const QString& clip : clips) {
            PlaylistItemRegistration r;
            r.filePath = clip;
            r.mediaType = PlaylistMediaType::Video;
            r.playlistNumber = large;
            r.settings.endMode = PlaylistEndMode::Pause;
            registrations.append(r);
        }
        // Camera entries: file entries would each start a thumbnail job, and each result lays
        // the whole list out again, which would swamp what is measured here.
        for (int i = int(registrations.size()); i < kEntries; ++i) {
            PlaylistItemRegistration r;
            r.filePath = QStringLiteral("avfoundation:bench-camera-%1").arg(i + 1);
            r.sourceType = PlaylistSourceType::Uvc;
            r.displayName = QStringLiteral("clip_%1_final_cut").arg(i + 1);
            r.mediaType = PlaylistMediaType::Video;
            r.playlistNumber = large;
            r.settings.outPointMs = 60000;
            registrations.append(r);
        }
        ids = model.addItemsAtomically(registrations).mid(0, 2);
        crossfade = controller->findChild<QVariantAnimation*>(QStringLiteral("crossfadeAnimation"));
        // The first showing of the large playlist is measured here, until the GUI thread is idle
        // again, and kept out of the crossfades.
        QElapsedTimer first;
        first.start();
        model.setActivePlaylistNumber(large);
        firstRebuildMs = double(first.nsecsElapsed()) / 1e6;
        int idleRounds = 0;
        // Idle: two seconds without a round of events over 100 ms (a relayout of the list takes
        // longer; the ON AIR poll and the presenters stay below).
        while (idleRounds < 500 && first.elapsed() < 600000) {
            QElapsedTimer round;
            round.start();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            idleRounds = round.elapsed() < 100 ? idleRounds + 1 : 0;
            QThread::msleep(2);
        }
        firstShowingMs = double(first.elapsed());
        model.setActivePlaylistNumber(empty);
    }

    QListWidget* list() const { return playlistPanel->findChild<QListWidget*>(); }

    // Cues clip `index` and takes it with the crossfade; false when either step failed.
    bool take(int index) {
        const std::optional<PlaylistItemState> item = model.itemState(ids[index]);
        if (!item)
            return false;
        controller->scheduleCueRequest(controller->cueRequestFor(*item), true);
        if (!spinUntil(
                [&] {
                    return controller->player()->cueStatus() == DualDeckPlayer::CueStatus::Ready;
                },
                20000))
            return false;
        return controller->takeCueOnAir(*item, true, kCrossfadeMs);
    }

    QTemporaryDir directory;
    bench::Composition composition;
    PlaylistModel& model = composition.model;
    PlaylistPanel* const& playlistPanel = composition.playlistPanel;
    std::unique_ptr<ProgramPlayoutController>& controller = composition.controller;
    QString clips[2];
    QList<quint64> ids;
    int large = 0;
    int empty = 0;
    QVariantAnimation* crossfade = nullptr;
    double firstRebuildMs = 0.0;
    double firstShowingMs = 0.0;
};

// Made on first use and ended before the application object.
std::unique_ptr<Fixture> sharedFixture;

Fixture& fixture() {
    if (!sharedFixture)
        sharedFixture = std::make_unique<Fixture>();
    return *sharedFixture;
}

// One crossfade take per iteration; `rebuild` switches the active playlist between 10,000
// entries and none as often as the event loop lets it while the crossfade runs.
void crossfadeGaps(benchmark::State& state, bool rebuild) {
    Fixture& f = fixture();
    if (!f.controller->isAvailable() || f.clips[0].isEmpty() || !f.crossfade) {
        state.SkipWithError("the player, the clips or the crossfade animation are missing");
        return;
    }
    if (f.model.onAirItemId() == 0 && !f.take(0)) {
        state.SkipWithError("the first take failed");
        return;
    }
    spinUntil([&] { return f.crossfade->state() == QAbstractAnimation::Stopped; }, 5000);
    int next = f.model.onAirItemId() == f.ids[0] ? 1 : 0;
    double longest = 0.0;
    double rebuilds = 0.0;
    double shown = 0.0;
    QElapsedTimer clock;
    clock.start();
    double outputLongest = 0.0;
    double outputLargestStep = 0.0;
    std::vector<double> outputGaps;
    for (auto _ : state) {
        const std::vector<ProgramGpuCompositor::RenderedFrame> before =
            f.controller->player()->renderedFrames();
        const quint64 lastBefore = before.empty() ? 0 : before.back().number;
        qint64 previous = -1;
        qint64 gap = 0;
        const QMetaObject::Connection steps =
            QObject::connect(f.crossfade, &QVariantAnimation::valueChanged, [&] {
                const qint64 now = clock.nsecsElapsed();
                if (previous >= 0)
                    gap = std::max(gap, now - previous);
                previous = now;
            });
        QTimer switcher;
        switcher.setInterval(0);
        QObject::connect(&switcher, &QTimer::timeout, [&] {
            const bool toLarge = f.model.activePlaylistNumber() != f.large;
            f.model.setActivePlaylistNumber(toLarge ? f.large : f.empty);
            if (toLarge) {
                ++rebuilds;
                shown = std::max(shown, double(f.list()->count()));
            }
        });
        const auto started = std::chrono::steady_clock::now();
        if (!f.take(next)) {
            QObject::disconnect(steps);
            state.SkipWithError("a take failed");
            break;
        }
        if (rebuild)
            switcher.start();
        spinUntil([&] { return f.crossfade->state() == QAbstractAnimation::Stopped; },
                  int(kCrossfadeMs) * 10);
        switcher.stop();
        QObject::disconnect(steps);
        f.model.setActivePlaylistNumber(f.empty);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        longest = std::max(longest, double(gap) / 1e6);
        // The output: the pictures that show the crossfade under way, by their frame time.
        const int incoming = f.controller->player()->currentDeckIndex();
        qint64 lastTime = -1;
        float lastProgress = 0.0f;
        for (const auto& frame : f.controller->player()->renderedFrames(lastBefore)) {
            if (frame.levels.upperDeck != incoming)
                continue;
            const float progress = frame.levels.upperDeckOpacity;
            if (lastTime >= 0 && lastProgress < 1.0f) {
                outputLongest = std::max(outputLongest, double(frame.timeNs - lastTime) / 1e6);
                outputGaps.push_back(double(frame.timeNs - lastTime) / 1e6);
                outputLargestStep = std::max(outputLargestStep, double(progress - lastProgress));
            }
            lastTime = frame.timeNs;
            lastProgress = progress;
            if (progress >= 1.0f)
                break;
        }
        next = 1 - next;
    }
    state.counters["output_longest_gap_ms"] = outputLongest;
    // How the compositor kept its pace overall: the median and the 95th percentile of the gaps.
    std::sort(outputGaps.begin(), outputGaps.end());
    if (!outputGaps.empty()) {
        state.counters["output_median_gap_ms"] = outputGaps[outputGaps.size() / 2];
        state.counters["output_p95_gap_ms"] = outputGaps[outputGaps.size() * 95 / 100];
    }
    // The largest share of the crossfade one picture moves on: 16 ms of 2 s is 0.008.
    state.counters["output_largest_step"] = outputLargestStep;
    state.counters["gui_longest_gap_ms"] = longest;
    state.counters["rebuilds"] = benchmark::Counter(rebuilds, benchmark::Counter::kAvgIterations);
    // Entries the list held after a switch to the large playlist.
    state.counters["entries"] = shown;
    state.counters["first_rebuild_ms"] = f.firstRebuildMs;
    state.counters["first_showing_ms"] = f.firstShowingMs;
}

void BM_CrossfadeWhilePanelRebuilds(benchmark::State& state) {
    crossfadeGaps(state, true);
}
BENCHMARK(BM_CrossfadeWhilePanelRebuilds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_CrossfadeIdlePanelPeer(benchmark::State& state) {
    crossfadeGaps(state, false);
}
BENCHMARK(BM_CrossfadeIdlePanelPeer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    gst_init(&argc, &argv);
    tavrin::UiLanguageManager language(&application);
    language.setLanguage(tavrin::UiLanguage::English);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    sharedFixture.reset();
    return 0;
}
