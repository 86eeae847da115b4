// Cue latency of a program deck: the time from a cue request to the deck being ready (paused on
// its IN frame, the frame at the compositor) for a 1080p H.264 file, median of 20 cues, at the
// start of the file and in the middle of a group of pictures. The peer is a bare playbin with
// fake sinks prerolled and sought to the same IN point in the same run.
#include "compositor/program_gpu_compositor.h"
#include "decks/deck_source_session.h"
#include "program_audio/program_audio_bridge.h"

#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

// Encodes a short clip with ffmpeg, then times two routes to a paused picture: the program's deck
// session feeding its compositor, and a plain playbin. Both benchmarks read the clip's path from
// the shared string here, so main must fill it and create the file before running them. The deck
// is built before its clock starts, while playbin is created inside the timed part; teardown is
// outside the time in both.
QString& mediaFile() {
    static QString path;
    return path;
}

bool generateMedia(const QString& path) {
    // Splitting at spaces makes each word one argument. The path is appended afterwards, so spaces
    // in it do no harm.
    QStringList arguments =
        QStringLiteral(
            "-v error -y -f lavfi -i testsrc=size=1920x1080:rate=25:duration=6 "
            "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=6 "
            "-c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -shortest")
            .split(QLatin1Char(' '));
    arguments << path;
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), arguments);
    // Waits up to five minutes. A missing ffmpeg, a timeout or a non-zero exit code all give
    // false.
    return ffmpeg.waitForFinished(300000) && ffmpeg.exitCode() == 0;
}

GstBusSyncReply dropElementMessages(GstBus*, GstMessage* message, gpointer) {
    // Element messages are discarded as they are posted; other types go on to the bus queue.
    return GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT ? GST_BUS_DROP : GST_BUS_PASS;
}

void BM_DeckCueToReady(benchmark::State& state) {
    const qint64 inMs = state.range(0);
    ProgramGpuCompositor compositor(nullptr, nullptr, {1920, 1080});
    DeckSourceSession deck;
    // The deck is initialised only if the compositor started, because the test stops at the first
    // failure.
    if (!compositor.start() || !deck.initialize(0, 1920, 1080, dropElementMessages, nullptr)) {
        state.SkipWithError("The deck could not be built.");
        return;
    }
    deck.attachSourceManagers(nullptr, nullptr, &compositor);
    compositor.configureDeckInput(0, deck.playbin, deck.appSink());

    DeckSource source;
    source.path = mediaFile();
    source.inPointMs = inMs;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        auto preparation = deck.prepare(source, 1.0, nullptr);
        // Polls about every half millisecond, so a result can be late by roughly that much. A
        // failed state ends the loop as well and is told apart below.
        while (preparation.state == DeckSourceSession::PreparationState::Preparing) {
            QThread::usleep(500);
            preparation = deck.refreshPreparation();
        }
        const auto elapsed = std::chrono::steady_clock::now() - started;
        if (preparation.state != DeckSourceSession::PreparationState::Ready) {
            state.SkipWithError(preparation.detail.toUtf8().constData());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    // Also reached after a failed cue. The deck's callbacks and pipelines are shut down before the
    // compositor they were attached to.
    deck.detachCallbacks();
    deck.stopPipelinesForShutdown();
    compositor.stop();
}
// One iteration and 20 repetitions call the function afresh for each cue, with a new deck and
// compositor. At 25 frames per second, 2520 ms is frame 63; with a key frame at least every 25
// frames, decoding has to start earlier, at frame 50 for instance.
BENCHMARK(BM_DeckCueToReady)
    ->Arg(0)
    ->Arg(2520)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_PlainPlaybinCueToReady(benchmark::State& state) {
    const qint64 inMs = state.range(0);
    const QByteArray uri = QUrl::fromLocalFile(mediaFile()).toEncoded();
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        GstElement* playbin = gst_element_factory_make("playbin", nullptr);
        g_object_set(playbin, "uri", uri.constData(), "video-sink",
                     gst_element_factory_make("fakesink", nullptr), "audio-sink",
                     gst_element_factory_make("fakesink", nullptr), nullptr);
        gst_element_set_state(playbin, GST_STATE_PAUSED);
        // The change to PAUSED completes in the background, so this waits, for at most 10 s, until
        // the sinks hold their first data.
        gst_element_get_state(playbin, nullptr, nullptr, 10 * GST_SECOND);
        // An IN point of 0 is already met by the first preroll, so it costs no seek.
        if (inMs > 0) {
            // The flush drops what was prerolled, and the accurate flag asks for the exact
            // position instead of a nearby key frame. 2520 ms becomes 2520000000 ns.
            gst_element_seek_simple(playbin, GST_FORMAT_TIME,
                                    GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                    inMs * GST_MSECOND);
            // The flushing seek makes the pipeline preroll again, so a second wait is needed
            // before the clock is read.
            gst_element_get_state(playbin, nullptr, nullptr, 10 * GST_SECOND);
        }
        const auto elapsed = std::chrono::steady_clock::now() - started;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        // An element must be back in the NULL state before its last reference goes.
        gst_element_set_state(playbin, GST_STATE_NULL);
        gst_object_unref(playbin);
    }
}
BENCHMARK(BM_PlainPlaybinCueToReady)
    ->Arg(0)
    ->Arg(2520)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Set before the application object, which chooses its platform plugin while it is
    // constructed. This replaces a value already in the environment.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    gst_init(&argc, &argv);
    tavrin::registerProgramAudioBridge();
    // Lives until main returns, so the clip exists for all runs and is then removed with the
    // directory.
    QTemporaryDir directory;
    mediaFile() = directory.filePath(QStringLiteral("cue-1080p.mp4"));
    if (!directory.isValid() || !generateMedia(mediaFile())) {
        std::fprintf(stderr, "Could not generate the 1080p test file.\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
