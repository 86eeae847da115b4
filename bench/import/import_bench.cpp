// Media import: how many files per second the duration probe analyses, alone and through the
// import queue (one worker at a time, completion seen by the 25 ms poll). Peer figure: ffprobe
// started once per file on the same files.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gst/gst.h>

#include <cstdlib>

#include "playlist/media_duration_probe.h"
#include "playlist/media_import_queue.h"
#include "playlist/playlist_model.h"

namespace {

// Sets the corpus size, the factor in the reported rate and the item count the queue run must
// reach. With three sources taken in turn, 200 files give 67 clips, 67 tones and 66 stills.
constexpr int kFiles = 200;

// Blocks until the program ends. A program that can't start, runs past 120 s, crashes or returns a
// nonzero code all give false.
bool run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    // The exit status is tested before the code because the code means nothing after a crash.
    return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit
           && process.exitCode() == 0;
}

// 200 files: copies of a short H.264/AAC clip, a WAV tone and a PNG, in turn.
const QStringList& mediaFiles() {
    // Both statics live until the process exits, so the returned reference stays valid and the
    // files stay on disk for every benchmark.
    static QTemporaryDir dir;
    static QStringList files;
    // The first caller pays for building the files; later callers get the same list. Each
    // benchmark calls this before its timed loop, so the encoding and copying stay out of the
    // figures.
    if (!files.isEmpty()) {
        return files;
    }
    const QString clip = dir.filePath(QStringLiteral("clip.mp4"));
    const QString tone = dir.filePath(QStringLiteral("tone.wav"));
    const QString still = dir.filePath(QStringLiteral("still.png"));
    const bool made =
        run(QStringLiteral("ffmpeg"),
            {"-nostdin", "-loglevel", "error",    "-y",
             "-f",       "lavfi",     "-i",       "testsrc2=size=320x180:rate=25",
             "-f",       "lavfi",     "-i",       "sine=frequency=440",
             "-t",       "2",         "-c:v",     "libx264",
             "-preset",  "ultrafast", "-pix_fmt", "yuv420p",
             "-c:a",     "aac",       clip})
        && run(QStringLiteral("sox"),
               {"-n", "-r", "48000", "-c", "2", tone, "synth", "2", "sine", "440"})
        && run(QStringLiteral("ffmpeg"), {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                          "-i", "color=c=red:s=64x48", "-frames:v", "1", still});
    if (!made) {
        std::abort();
    }
    const QString sources[] = {clip, tone, still};
    for (int i = 0; i < kFiles; ++i) {
        const QString& source = sources[i % 3];
        // The suffix is kept and the index makes the name unique: i = 4 takes sources[1], the
        // tone, and gives file4.wav.
        const QString copy =
            dir.filePath(QStringLiteral("file%1.%2").arg(i).arg(QFileInfo(source).suffix()));
        QFile::copy(source, copy);
        files.append(copy);
    }
    return files;
}

// kIsRate divides the total by the measured time, which is wall time under UseRealTime. Two
// iterations are 400 files; in 8 s that reports 50 per second.
void reportRate(benchmark::State& state) {
    state.counters["files_per_second"] = benchmark::Counter(
        double(kFiles) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ProbeMediaDuration(benchmark::State& state) {
    const QStringList& files = mediaFiles();
    for (auto _ : state) {
        for (const QString& file : files) {
            MediaDurationProbeResult result = probeMediaDuration(file);
            // One failed file ends the whole benchmark with an error, since a rate that counted
            // unanalysed files would mislead.
            if (!result.succeeded) {
                state.SkipWithError("a probe failed");
                return;
            }
            benchmark::DoNotOptimize(result);
        }
    }
    reportRate(state);
}
// Wall time is used because work done on other threads or in child processes would not show in
// this thread's CPU time.
BENCHMARK(BM_ProbeMediaDuration)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_ImportQueue(benchmark::State& state) {
    const QStringList& files = mediaFiles();
    for (auto _ : state) {
        // A new model and queue for each iteration make the item count start afresh, so the check
        // below holds on the second pass too.
        PlaylistModel model;
        MediaImportQueue queue(&model, nullptr, probeMediaDuration);
        for (const QString& file : files) {
            queue.enqueue(file, 1);
        }
        // Events must be processed here for the queue to see its completions. The loop goes on
        // until nothing is pending and the queue also reports its shutdown complete, so neither
        // object is destroyed mid-work. WaitForMoreEvents sleeps between events, which keeps this
        // loop from spinning and taking CPU from the worker.
        while (queue.hasPendingImports() || !queue.shutdownComplete()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        // The queue returns no result per file here, so a failed import is noticed only as a
        // shortfall, for example 199 items.
        if (model.itemCount(1) != kFiles) {
            state.SkipWithError("an import failed");
            return;
        }
    }
    reportRate(state);
}
BENCHMARK(BM_ImportQueue)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Each file pays for a full process start and exit as well as the analysis, which is what the
// in-process probe is compared with.
void BM_PeerFfprobePerFile(benchmark::State& state) {
    const QStringList& files = mediaFiles();
    for (auto _ : state) {
        for (const QString& file : files) {
            if (!run(QStringLiteral("ffprobe"),
                     {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file})) {
                state.SkipWithError("ffprobe failed");
                return;
            }
        }
    }
    reportRate(state);
}
BENCHMARK(BM_PeerFfprobePerFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // GStreamer is initialised before any benchmark can run, and the application object comes
    // first because the queue run needs its event loop.
    gst_init(nullptr, nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
