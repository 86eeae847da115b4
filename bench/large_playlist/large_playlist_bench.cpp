// A long playlist as an operator meets it, on a composed controller (offscreen, application
// log running): a document of 5,000 real media files (short H.264/AAC clips, each under its own
// name) is imported and left to the background work it starts (thumbnails, the availability
// scan). Figures: the process's peak memory above the idle controller (the peer, measured in
// the same run before the import), the cores the process keeps busy (peak and mean over one-
// second windows; the idle controller's own load beside them), and the size the application
// log reached. Goals: 400 MB, two cores, 1 MB.
//
// Then, with a clip of the second playlist ON AIR and its 3 s fade-out running, the 5,000-item
// playlist is cleared: the longest time the GUI thread's event loop could not turn during the
// clear (1 ms probe timer), and how late the clip's end mode (NEXT) took the next item against
// the clip's end: the player's own switch and the panel state that follows it. Needs a PulseAudio
// server for the ON AIR output (the run's own is enough).

#include "edit/edit_session_controller.h"
#include "frame/application_log.h"
#include "frame/ui_language_manager.h"
#include "frame/user_info_center.h"
#include "main_window/main_controller.h"
#include "main_window/main_controller_impl.h"
#include "onair/program_playout_controller.h"
#include "operations/controller_operations.h"
#include "playlist/playlist_model.h"
#include "player/dual_deck_player.h"
#include "playlist_panel/playlist_panel.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QWidget>

#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "event_loop_probe.h"

namespace {

constexpr int kFiles = 5000;
constexpr qint64 kClipMs = 8000;
constexpr qint64 kFadeMs = 3000;

struct ImplMember {
    using type = std::unique_ptr<MainController::Impl> MainController::*;
    friend type implMember(ImplMember);
};
template <typename Tag, typename Tag::type Member>
struct ExposeMember {
    friend typename Tag::type implMember(Tag) { return Member; }
};
template struct ExposeMember<ImplMember, &MainController::d>;

QTemporaryDir& scratch() {
    static QTemporaryDir directory;
    return directory;
}

bool run(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("gst-launch-1.0"), QStringList{QStringLiteral("-q")} + arguments);
    return process.waitForFinished(300000) && process.exitCode() == 0;
}

// A clip of `seconds` with test video and a tone, as an MP4 with H.264 and AAC.
QString makeClip(const QString& name, int pattern, int seconds) {
    const QString path = scratch().filePath(name);
    if (!QFile::exists(path))
        run({QStringLiteral("videotestsrc"),
             QStringLiteral("pattern=%1").arg(pattern),
             QStringLiteral("num-buffers=%1").arg(seconds * 25),
             QStringLiteral("!"),
             QStringLiteral("video/x-raw,width=640,height=360,framerate=25/1"),
             QStringLiteral("!"),
             QStringLiteral("x264enc"),
             QStringLiteral("speed-preset=ultrafast"),
             QStringLiteral("!"),
             QStringLiteral("mp4mux"),
             QStringLiteral("name=mux"),
             QStringLiteral("!"),
             QStringLiteral("filesink"),
             QStringLiteral("location=") + path,
             QStringLiteral("audiotestsrc"),
             QStringLiteral("num-buffers=%1").arg(seconds * 48000 / 1024),
             QStringLiteral("samplesperbuffer=1024"),
             QStringLiteral("!"),
             QStringLiteral("audio/x-raw,rate=48000,channels=2"),
             QStringLiteral("!"),
             QStringLiteral("avenc_aac"),
             QStringLiteral("!"),
             QStringLiteral("mux.")});
    return path;
}

// 5,000 names for a few clips: hard links, each a file of its own name to the program.
QStringList mediaFiles() {
    const QString sources[] = {makeClip(QStringLiteral("source-a.mp4"), 0, 3),
                               makeClip(QStringLiteral("source-b.mp4"), 18, 3),
                               makeClip(QStringLiteral("source-c.mp4"), 24, 3),
                               makeClip(QStringLiteral("source-d.mp4"), 13, 3)};
    QDir().mkpath(scratch().filePath(QStringLiteral("media")));
    QStringList files;
    for (int i = 0; i < kFiles; ++i) {
        const QString path =
            scratch().filePath(QStringLiteral("media/clip-%1.mp4").arg(i, 5, 10, QLatin1Char('0')));
        if (!QFile::exists(path)
            && ::link(QFile::encodeName(sources[i % 4]).constData(),
                      QFile::encodeName(path).constData())
                   != 0)
            QFile::copy(sources[i % 4], path);
        files << path;
    }
    return files;
}

// Playlist 1: the 5,000 files; playlist 2: the clip that goes ON AIR with a fade-out and NEXT,
// and the item NEXT takes.
PlaylistDocumentIo::PreparedRestore document() {
    PlaylistModel model;
    QList<PlaylistItemRegistration> list;
    for (const QString& file : mediaFiles()) {
        PlaylistItemRegistration r;
        r.filePath = file;
        r.mediaType = PlaylistMediaType::Video;
        r.playlistNumber = 1;
        r.settings.outPointMs = 3000;
        list << r;
    }
    const int second = model.createPlaylist();
    const QString onAirClip = makeClip(QStringLiteral("on-air.mp4"), 1, int(kClipMs / 1000));
    for (int i = 0; i < 2; ++i) {
        PlaylistItemRegistration r;
        r.filePath = onAirClip;
        r.displayName = QStringLiteral("on air %1").arg(i + 1);
        r.mediaType = PlaylistMediaType::Video;
        r.playlistNumber = second;
        r.settings.outPointMs = kClipMs;
        r.settings.startMode = PlaylistStartMode::Play;
        r.settings.endMode = PlaylistEndMode::Next;
        r.settings.fadeOutEnabled = true;
        r.settings.fadeOutDurationMs = kFadeMs;
        list << r;
    }
    model.addItemsAtomically(list);
    const QString path = scratch().filePath(QStringLiteral("five-thousand.json"));
    PlaylistDocumentIo::writeFile(path, model.snapshot());
    return *PlaylistDocumentIo::readForRestore(path);
}

bench::EventLoopProbe& probe() {
    static bench::EventLoopProbe* instance = new bench::EventLoopProbe;
    return *instance;
}

qint64 statusKb(const char* field) {
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLongLong();
    return -1;
}

// Processor seconds of the whole process so far.
double processSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

qint64 directoryBytes(const QString& path) {
    qint64 total = 0;
    QDirIterator it(path, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

// What filled the log: its lines grouped by the first two words of their message with the
// digits taken out, the largest kinds first, on stderr beside the figures.
void printLogKinds(const QString& path) {
    struct Kind {
        qint64 lines = 0;
        qint64 bytes = 0;
        QString example;
    };
    QHash<QString, Kind> kinds;
    QDirIterator it(path, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        while (!file.atEnd()) {
            const QByteArray line = file.readLine();
            const QJsonObject record = QJsonDocument::fromJson(line).object();
            const QString message = record.value(QStringLiteral("message")).toString();
            QString key = record.value(QStringLiteral("level")).toString() + QLatin1Char(' ')
                          + message.section(QLatin1Char(' '), 0, 1);
            key.remove(QRegularExpression(QStringLiteral("\\d+")));
            Kind& kind = kinds[key];
            ++kind.lines;
            kind.bytes += line.size();
            if (kind.example.isEmpty())
                kind.example = QString::fromUtf8(line).trimmed().left(240);
        }
    }
    QList<QPair<qint64, QString>> order;
    for (auto k = kinds.cbegin(); k != kinds.cend(); ++k)
        order.append({k->bytes, k.key()});
    std::sort(order.begin(), order.end(), std::greater<>());
    std::fprintf(stderr, "log by kind (bytes, lines, first line of the kind):\n");
    for (int i = 0; i < std::min<int>(8, order.size()); ++i) {
        const Kind& kind = kinds.value(order[i].second);
        std::fprintf(stderr, "  %9lld %6lld  %s\n", static_cast<long long>(kind.bytes),
                     static_cast<long long>(kind.lines), qPrintable(kind.example));
    }
}

void fiveThousandFiles(benchmark::State& state) {
    const PlaylistDocumentIo::PreparedRestore prepared = document();
    // Kept for the rest of the run: the controller's destructor would arm the process's
    // shutdown watchdog.
    auto* languages = new tavrin::UiLanguageManager(QCoreApplication::instance());
    // The program's texts, as at a start: without them every label logs a missing argument.
    languages->initialize();
    auto* programWindow = new QWidget;
    auto* controllerWindow = new QWidget;
    controllerWindow->resize(1600, 1000);
    auto* controller = new MainController(programWindow, controllerWindow, false, languages);
    MainController::Impl* impl = (controller->*implMember(ImplMember())).get();
    impl->userInfo->setDisplayDuration(0);
    controllerWindow->show();
    bench::runUntil([] { return true; }, 5000);
    const qint64 idleKb = statusKb("VmRSS:");
    // The idle controller's own load (its compositor renders the empty program output): the
    // background work is over when the process is back near it.
    const double idleStart = processSeconds();
    QElapsedTimer idleWall;
    idleWall.start();
    bench::runUntil([] { return true; }, 5000);
    const double idleCores =
        (processSeconds() - idleStart) * 1000.0 / double(std::max<qint64>(1, idleWall.elapsed()));
    const QString logs = tavrin::applicationLogDirectory();
    const qint64 logBefore = directoryBytes(logs);

    for (auto _ : state) {
        auto pending = std::make_shared<MainController::Impl::PendingPlaylistRestore>();
        pending->source = PlaylistRestoreSource::Import;
        pending->generation = impl->restoreGeneration;
        pending->documentRevision = impl->documentRevision;
        pending->prepared = prepared;
        impl->finishPlaylistRestore(pending);

        // Left to probe: sampled once a second until the process has been nearly idle for ten
        // seconds in a row (its background work done), or for ten minutes.
        qint64 peakKb = statusKb("VmRSS:");
        double peakCores = 0.0;
        double busySeconds = 0.0;
        int quietSeconds = 0;
        QElapsedTimer wall;
        wall.start();
        double lastCpu = processSeconds();
        qint64 lastWall = 0;
        while (quietSeconds < 10 && wall.elapsed() < 600000) {
            bench::runUntil([] { return true; }, 1000);
            const double cpu = processSeconds();
            const qint64 now = wall.elapsed();
            const double cores =
                (cpu - lastCpu) * 1000.0 / double(std::max<qint64>(1, now - lastWall));
            peakCores = std::max(peakCores, cores);
            busySeconds += cpu - lastCpu;
            quietSeconds = cores < idleCores + 0.1 ? quietSeconds + 1 : 0;
            lastCpu = cpu;
            lastWall = now;
            peakKb = std::max(peakKb, statusKb("VmRSS:"));
        }
        state.counters["idle_MB"] = double(idleKb) / 1024.0;
        state.counters["idle_cores"] = idleCores;
        state.counters["peak_MB_above_idle"] = double(peakKb - idleKb) / 1024.0;
        state.counters["after_probing_MB_above_idle"] =
            double(statusKb("VmRSS:") - idleKb) / 1024.0;
        state.counters["peak_cores"] = peakCores;
        state.counters["mean_cores"] = busySeconds * 1000.0 / double(wall.elapsed());
        state.counters["probing_s"] = double(wall.elapsed()) / 1000.0;
        state.counters["log_MB"] = double(directoryBytes(logs) - logBefore) / 1048576.0;
        printLogKinds(logs);

        // The clip of playlist 2 ON AIR, the 5,000-item playlist cleared as its fade-out runs.
        PlaylistModel* model = impl->playlistModel;
        const int second = model->playlists().at(1).number;
        model->setActivePlaylistNumber(second);
        bench::runUntil([] { return true; }, 200);
        auto* list = impl->playlistPanel->findChild<QListWidget*>(QStringLiteral("playlistList"));
        list->setCurrentRow(0);
        const quint64 first = model->itemIdAt(second, 0);
        const quint64 next = model->itemIdAt(second, 1);
        bench::runUntil([] { return true; }, 1000);
        QElapsedTimer onAir;
        impl->operations->execute(ControllerOperations::Action::TakeSelectedOnAir);
        const bool taken = bench::runUntil([&] { return model->onAirItemId() == first; }, 0, 20000);
        onAir.start();
        qint64 nextAtMs = -1;
        QObject::connect(model, &PlaylistModel::onAirStateChanged, model,
                         [&](quint64, quint64 current) {
                             if (current == next && nextAtMs < 0)
                                 nextAtMs = onAir.elapsed();
                         });
        model->setActivePlaylistNumber(1);
        bench::runUntil([&] { return onAir.elapsed() >= kClipMs - kFadeMs + 500; }, 0);
        const bench::GuiWork clear = bench::measureGuiWork(
            probe(),
            [&] { impl->applyPlaylistBulkOperation(PlaylistBulkOperation::ClearPlaylist); },
            [&] { return model->itemCount(1) == 0; }, 100);
        // The player's own switch, on the media clock, seen within a turn of the loop; the panel
        // state follows at the ON AIR poll's next turn.
        qint64 switchedAtMs = -1;
        DualDeckPlayer* player = impl->programPlayout->player();
        bench::runUntil(
            [&] {
                if (switchedAtMs < 0 && player && player->armedTakeSwitched())
                    switchedAtMs = onAir.elapsed();
                return nextAtMs >= 0 || onAir.elapsed() > kClipMs + 10000;
            },
            0);
        state.counters["on_air_taken"] = taken ? 1 : 0;
        state.counters["clear_gui_ms"] = clear.guiMs;
        state.counters["clear_longest_block_ms"] = clear.longestBlockMs;
        state.counters["end_mode_late_ms"] = nextAtMs < 0 ? -1.0 : double(nextAtMs - kClipMs);
        state.counters["switch_late_ms"] =
            switchedAtMs < 0 ? -1.0 : double(switchedAtMs - kClipMs);
        state.SetIterationTime(clear.guiMs / 1000.0);
    }
}

}  // namespace

BENCHMARK(fiveThousandFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(name, QFile::encodeName(scratch().filePath(QString::fromLatin1(name))));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    gst_init(&argc, &argv);
    tavrin::startApplicationLog(scratch().filePath(QStringLiteral("logs")));
    tavrin::attachGStreamerLog();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Leaves without the controller's close.
    tavrin::stopApplicationLog();
    // The media and the log go too: quick_exit runs no destructor.
    scratch().remove();
    std::quick_exit(0);
}
