// GUI-thread cost of the controller window's playlist commands, on a composed controller
// (offscreen, application log running), each started from the event loop and measured until
// the loop has taken in what it left; beside each figure the longest time the event loop could
// not turn (a 1 ms probe timer):
// - importing a 10,000-item playlist document: the GUI half of the import (release checks, the
//   model's restore, the playlist panel's rebuild, the ITEM log lines of every item and the live
//   input refresh), from the prepared document to the last ITEM line, and the same less what
//   the idle window spends in that time (measured with the same probe turning). Peer in the same
//   run, and once more beside each import: PlaylistModel::restoreSnapshot alone on a bare model.
//   Goal: within 3x the peer.
// - adding 1,000 files one add at a time to a playlist of 9,000 items with an item loaded in the
//   EDIT deck: the GUI-thread time of each add with what it leaves for the event loop, and
//   with the analysis of the added files up to its end (or a 5-minute bound). Goals: 2 ms of
//   GUI-thread time per add, and 5 ms with the analysis.
// - clearing and shuffling a playlist of 10,000 items through the panel's bulk operations, up
//   to the last ITEM line they cause. Goal: 100 ms of GUI time each.
// Times are the GUI thread's own processor time, so waiting for workers is not counted.

#include "edit/edit_session_controller.h"
#include "frame/application_log.h"
#include "frame/ui_language_manager.h"
#include "frame/user_info_center.h"
#include "main_window/main_controller.h"
#include "main_window/main_controller_impl.h"
#include "operations/controller_operations.h"
#include "playlist/playlist_model.h"
#include "playlist_panel/playlist_panel.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListWidget>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QWidget>

#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include "event_loop_probe.h"

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>

namespace {

struct ImplMember {
    using type = std::unique_ptr<MainController::Impl> MainController::*;
    friend type implMember(ImplMember);
};
template <typename Tag, typename Tag::type Member>
struct ExposeMember {
    friend typename Tag::type implMember(Tag) { return Member; }
};
template struct ExposeMember<ImplMember, &MainController::d>;

using bench::threadSeconds;

bool waitUntil(const std::function<bool()>& done, int timeoutMs = 600000) {
    return bench::runUntil(done, 0, timeoutMs);
}

bench::EventLoopProbe& probe() {
    static bench::EventLoopProbe* instance = new bench::EventLoopProbe;
    return *instance;
}

QTemporaryDir& scratch() {
    static QTemporaryDir directory;
    return directory;
}

// A short WAV that the media probe reads quickly.
QString toneFile() {
    const QString path = scratch().filePath(QStringLiteral("tone.wav"));
    if (!QFile::exists(path))
        QProcess::execute(
            QStringLiteral("gst-launch-1.0"),
            {QStringLiteral("-q"), QStringLiteral("audiotestsrc"), QStringLiteral("num-buffers=5"),
             QStringLiteral("!"), QStringLiteral("wavenc"), QStringLiteral("!"),
             QStringLiteral("filesink"), QStringLiteral("location=") + path});
    return path;
}

QList<PlaylistItemRegistration> registrations(int count) {
    QList<PlaylistItemRegistration> list;
    const QString media = toneFile();
    for (int i = 0; i < count; ++i) {
        PlaylistItemRegistration r;
        r.filePath = media;
        r.displayName = QStringLiteral("clip_%1_final_cut").arg(i + 1);
        r.mediaType = PlaylistMediaType::Audio;
        r.playlistNumber = 1;
        r.settings.outPointMs = 100;
        list << r;
    }
    return list;
}

// The 10,000-item document, written once and prepared as a read would prepare it.
const PlaylistDocumentIo::PreparedRestore& preparedDocument() {
    static const PlaylistDocumentIo::PreparedRestore prepared = [] {
        PlaylistModel model;
        model.addItemsAtomically(registrations(10000));
        const QString path = scratch().filePath(QStringLiteral("ten-thousand.json"));
        PlaylistDocumentIo::writeFile(path, model.snapshot());
        return *PlaylistDocumentIo::readForRestore(path);
    }();
    return prepared;
}

struct Controller {
    Controller() {
        // The program's texts, as at a start: without them every label logs a missing argument.
        languages.initialize();
        programWindow = std::make_unique<QWidget>();
        controllerWindow = new QWidget;
        controllerWindow->resize(1600, 1000);
        controller = std::make_unique<MainController>(programWindow.get(), controllerWindow, false,
                                                      &languages);
        impl = (controller.get()->*implMember(ImplMember())).get();
        impl->userInfo->setDisplayDuration(0);
        controllerWindow->show();
    }
    tavrin::UiLanguageManager languages{QCoreApplication::instance()};
    std::unique_ptr<QWidget> programWindow;
    QWidget* controllerWindow = nullptr;
    std::unique_ptr<MainController> controller;
    MainController::Impl* impl = nullptr;
};

// One controller for the run: its destructor arms the process's shutdown watchdog.
Controller& controller() {
    static Controller* instance = new Controller;
    return *instance;
}

void importTenThousand(benchmark::State& state) {
    const PlaylistDocumentIo::PreparedRestore& prepared = preparedDocument();
    MainController::Impl* impl = controller().impl;
    // The import's figure runs until the writer thread has written the last ITEM line; what the
    // composed window spends meanwhile while idle is shown beside it, taken off as for an add.
    const double idleShare = bench::idleGuiShare(probe(), 3000);
    double longest = 0.0;
    double lessIdleMs = 0.0;
    double wallMs = 0.0;
    // The peer runs beside each import, so both meet the machine as it is at that moment.
    PlaylistModel peer;
    double peerMs = 0.0;
    double importMs = 0.0;
    for (auto _ : state) {
        auto pending = std::make_shared<MainController::Impl::PendingPlaylistRestore>();
        pending->source = PlaylistRestoreSource::Import;
        pending->generation = impl->restoreGeneration;
        pending->documentRevision = impl->documentRevision;
        pending->prepared = prepared;
        // Until the model holds the document and every item's ITEM line is written.
        const bench::GuiWork work = bench::measureGuiWork(
            probe(), [&] { impl->finishPlaylistRestore(pending); },
            [&] { return impl->playlistModel->itemCount() == 10000 && !impl->itemLinesPending(); });
        state.SetIterationTime(work.guiMs / 1000.0);
        importMs += work.guiMs;
        lessIdleMs += std::max(0.0, work.guiMs - idleShare * work.wallMs);
        wallMs += work.wallMs;
        longest = std::max(longest, work.longestBlockMs);
        if (!work.finished) {
            state.SkipWithError("the import did not finish");
            break;
        }
        const double started = threadSeconds();
        peer.restoreSnapshot(prepared.snapshot, nullptr, &prepared.unavailableItemIds);
        peerMs += (threadSeconds() - started) * 1000.0;
    }
    const double iterations = double(state.iterations());
    state.counters["longest_block_ms"] = longest;
    state.counters["idle_gui_share"] = idleShare;
    state.counters["wall_ms"] = wallMs / iterations;
    state.counters["ms_less_idle"] = lessIdleMs / iterations;
    state.counters["peer_ms"] = peerMs / iterations;
    state.counters["x_peer"] = importMs / std::max(1e-9, peerMs);
    state.counters["x_peer_less_idle"] = lessIdleMs / std::max(1e-9, peerMs);
}

void restoreSnapshotAlone(benchmark::State& state) {
    const PlaylistDocumentIo::PreparedRestore& prepared = preparedDocument();
    PlaylistModel model;
    for (auto _ : state) {
        const double started = threadSeconds();
        const bool restored =
            model.restoreSnapshot(prepared.snapshot, nullptr, &prepared.unavailableItemIds);
        state.SetIterationTime(threadSeconds() - started);
        if (!restored) {
            state.SkipWithError("restoreSnapshot refused the document");
            break;
        }
    }
}

// A playlist of `count` items made active in the controller, with the first one loaded in the
// EDIT deck; waits until the deck holds it.
void loadPlaylist(Controller& c, int count) {
    MainController::Impl* impl = c.impl;
    auto pending = std::make_shared<MainController::Impl::PendingPlaylistRestore>();
    PlaylistModel source;
    source.addItemsAtomically(registrations(count));
    PlaylistDocumentIo::PreparedRestore document;
    document.snapshot = source.snapshot();
    pending->prepared = document;
    pending->generation = impl->restoreGeneration;
    pending->documentRevision = impl->documentRevision;
    impl->finishPlaylistRestore(pending);
    waitUntil(
        [&] { return impl->playlistModel->itemCount() == count && !impl->itemLinesPending(); });
    auto* list = impl->playlistPanel->findChild<QListWidget*>();
    list->setCurrentRow(0);
    impl->operations->execute(ControllerOperations::Action::EditLoadSelected);
    waitUntil([&] {
        return impl->playlistModel->editItemId() != 0 && !impl->editSession->editPlayer().isBusy();
    });
    bench::runUntil([] { return true; }, 200);
}

void addThousandToNineThousand(benchmark::State& state) {
    Controller& c = controller();
    MainController::Impl* impl = c.impl;
    QStringList files;
    for (int i = 0; i < 1000; ++i) {
        const QString path = scratch().filePath(QStringLiteral("add-%1.wav").arg(i));
        if (!QFile::exists(path))
            QFile::copy(toneFile(), path);
        files << path;
    }
    for (auto _ : state) {
        state.PauseTiming();
        loadPlaylist(c, 9000);
        state.ResumeTiming();
        // What the composed window spends while idle (the EDIT deck's ticks with an item
        // loaded, the clocks) is taken off each figure for its wall time.
        const double idleShare = bench::idleGuiShare(probe(), 3000);
        // Each add on its own turn of the event loop, with what it leaves there; then the
        // analysis of what they added (bounded: the probes run on a worker that a loaded
        // machine slows down).
        double adds = 0.0;
        double ownMs = 0.0;  // the add itself, without what it leaves for the event loop
        double longestAdd = 0.0;
        QElapsedTimer wall;
        wall.start();
        const double started = threadSeconds();
        for (const QString& file : files) {
            const bench::GuiWork work = bench::measureGuiWork(
                probe(),
                [&] {
                    const double before = threadSeconds();
                    impl->registerPlaylistPaths({file});
                    ownMs += (threadSeconds() - before) * 1000.0;
                },
                [] { return true; }, 2);
            adds += std::max(0.0, work.guiMs - idleShare * work.wallMs);
            longestAdd = std::max(longestAdd, work.longestBlockMs);
        }
        probe().start();
        const bool analysed =
            waitUntil([&] { return !impl->importsPending() && !impl->itemLinesPending(); }, 300000);
        probe().stop();
        const double total =
            (threadSeconds() - started) * 1000.0 - idleShare * double(wall.elapsed());
        state.SetIterationTime(adds / 1000.0);
        state.counters["idle_gui_share"] = idleShare;
        state.counters["ms_per_add_itself"] = ownMs / double(files.size());
        state.counters["ms_per_add"] = adds / double(files.size());
        state.counters["longest_block_ms"] = longestAdd;
        state.counters["ms_per_add_with_analysis"] = total / double(files.size());
        state.counters["longest_block_during_analysis_ms"] = probe().longestBlockMs();
        state.counters["analysed"] = analysed ? 1 : 0;
        state.counters["items"] = impl->playlistModel->itemCount();
    }
}

// Clear, then shuffle, of the active playlist of 10,000 items through the panel's bulk
// operations as the operator applies them, up to the last ITEM line they cause.
void bulkOperationOnTenThousand(benchmark::State& state, PlaylistBulkOperation operation) {
    Controller& c = controller();
    MainController::Impl* impl = c.impl;
    double longest = 0.0;
    double idleShare = 0.0;
    double lessIdleMs = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        loadPlaylist(c, 10000);
        // What the composed window spends while idle with this playlist shown (its clocks and
        // monitors, the thumbnails still arriving) over the operation's wall time is shown
        // beside the figure and taken off it.
        idleShare = bench::idleGuiShare(probe(), 3000);
        state.ResumeTiming();
        const auto applied = [&] {
            return operation == PlaylistBulkOperation::ClearPlaylist
                       ? impl->playlistModel->itemCount() == 0
                       : impl->playlistModel->hasBulkUndo();
        };
        const bench::GuiWork work = bench::measureGuiWork(
            probe(), [&] { impl->applyPlaylistBulkOperation(operation); },
            [&] { return applied() && !impl->itemLinesPending(); }, 500);
        state.SetIterationTime(work.guiMs / 1000.0);
        lessIdleMs += std::max(0.0, work.guiMs - idleShare * work.wallMs);
        longest = std::max(longest, work.longestBlockMs);
        if (!work.finished) {
            state.SkipWithError("the bulk operation did not finish");
            break;
        }
    }
    state.counters["longest_block_ms"] = longest;
    state.counters["idle_gui_share"] = idleShare;
    state.counters["ms_less_idle"] = lessIdleMs / double(state.iterations());
}

void clearTenThousand(benchmark::State& state) {
    bulkOperationOnTenThousand(state, PlaylistBulkOperation::ClearPlaylist);
}

void shuffleTenThousand(benchmark::State& state) {
    bulkOperationOnTenThousand(state, PlaylistBulkOperation::Shuffle);
}

}  // namespace

BENCHMARK(importTenThousand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(restoreSnapshotAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(addThousandToNineThousand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(clearTenThousand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(shuffleTenThousand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
    // Settings, data and logs of this run stay in a folder of its own.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "HOME"})
        qputenv(name, QFile::encodeName(scratch().filePath(QString::fromLatin1(name))));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    gst_init(&argc, &argv);
    tavrin::startApplicationLog(scratch().filePath(QStringLiteral("logs")));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Leaves without the controller's close; its destructor would arm the watchdog.
    tavrin::stopApplicationLog();
    // The documents and the log go too: quick_exit runs no destructor.
    scratch().remove();
    std::quick_exit(0);
}
