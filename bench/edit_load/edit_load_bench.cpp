// EDIT load latency: from EditPlayer::load to the media being ready (stop of the previous file,
// preparation on the worker, polled as the UI tick does) for a 1080p60 H.264 file with sound
// and for a WAV file, median of 20 loads. The peer, in the same run, is a bare playbin with fake
// sinks taken from NULL to PAUSED on the same file. Goal: within twice the peer.
#include "edit/edit_player.h"

#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <chrono>
#include <cstdio>

namespace {

// Index 0 is the MP4 and 1 the WAV, the same values the benchmarks receive through Arg. Returned
// by reference so that generateMedia can fill the paths in; they are empty until then.
QString& mediaFile(int which) {
    static QString paths[2];
    return paths[which];
}

// Blocks until the program ends; a program that cannot start, runs over five minutes or exits with
// an error gives false.
bool run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(300000) && process.exitCode() == 0;
}

bool generateMedia(const QTemporaryDir& directory) {
    mediaFile(0) = directory.filePath(QStringLiteral("edit-1080p60.mp4"));
    mediaFile(1) = directory.filePath(QStringLiteral("edit-tone.wav"));
    // The output path is appended after the split, so a temporary directory with spaces in its
    // name still reaches ffmpeg as one argument. sox runs only if ffmpeg succeeded.
    return run(QStringLiteral("ffmpeg"),
               QStringLiteral("-v error -y -f lavfi -i testsrc=size=1920x1080:rate=60:duration=6 "
                              "-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=6 "
                              "-c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p -c:a aac "
                              "-shortest")
                       .split(QLatin1Char(' '))
                   << mediaFile(0))
           && run(QStringLiteral("sox"),
                  {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"),
                   QStringLiteral("-c"), QStringLiteral("2"), QStringLiteral("-b"),
                   QStringLiteral("16"), mediaFile(1), QStringLiteral("synth"), QStringLiteral("6"),
                   QStringLiteral("sine"), QStringLiteral("1000")});
}

// Each repetition calls this function anew, so building the player and shutting it down happen
// outside the time handed to SetIterationTime.
void BM_EditLoadToMedia(benchmark::State& state) {
    EditPlayer player(nullptr);
    if (!player.isAvailable()) {
        state.SkipWithError("The EDIT player could not be built.");
        return;
    }
    const QString path = mediaFile(int(state.range(0)));
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        if (!player.load(path)) {
            state.SkipWithError("The load was refused.");
            // Leaves the loop instead of returning, so that the shutdown below still runs.
            break;
        }
        // No event loop runs here, so the bus messages are handled by this loop. It ends when the
        // media is there or when the player stops being busy without it, which is a failed load.
        // The 500 us sleep bounds the polling step and is part of the measured time.
        while (!player.hasMedia() && player.isBusy()) {
            QThread::usleep(500);
            player.processBusMessages();
        }
        const auto elapsed = std::chrono::steady_clock::now() - started;
        if (!player.hasMedia()) {
            QString text;
            player.takeEvent(text);
            state.SkipWithError(text.toUtf8().constData());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    // The shutdown is staged: it is requested, then polled, and the player is destroyed only after
    // it reports completion.
    player.requestShutdown();
    while (!player.shutdownComplete())
        QThread::usleep(500);
}
// One iteration in each of 20 repetitions makes every load a sample of its own, from which the
// median is taken; 20 iterations in one run would give only their mean.
BENCHMARK(BM_EditLoadToMedia)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_PlainPlaybinToPaused(benchmark::State& state) {
    const QByteArray uri = QUrl::fromLocalFile(mediaFile(int(state.range(0)))).toEncoded();
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        GstElement* playbin = gst_element_factory_make("playbin", nullptr);
        // The playbin takes over the two new sinks, so they are not released separately.
        g_object_set(playbin, "uri", uri.constData(), "video-sink",
                     gst_element_factory_make("fakesink", nullptr), "audio-sink",
                     gst_element_factory_make("fakesink", nullptr), nullptr);
        gst_element_set_state(playbin, GST_STATE_PAUSED);
        // The change to PAUSED goes on in the background; this waits up to 10 s for it to finish,
        // and without it the clock would stop before the file is opened and prerolled.
        gst_element_get_state(playbin, nullptr, nullptr, 10 * GST_SECOND);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        // An element has to be back in NULL before its last reference goes; this is done after the
        // time is taken.
        gst_element_set_state(playbin, GST_STATE_NULL);
        gst_object_unref(playbin);
    }
}
BENCHMARK(BM_PlainPlaybinToPaused)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    gst_init(&argc, &argv);
    // Lives until main returns, so the media files outlast all the benchmarks and are then
    // deleted.
    QTemporaryDir directory;
    if (!directory.isValid() || !generateMedia(directory)) {
        std::fprintf(stderr, "Could not generate the test media.\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
