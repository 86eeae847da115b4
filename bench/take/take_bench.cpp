// Time from the take of a ready standby deck to the first composed program frame that shows the
// new item, and the same switch in GStreamer's own "compositor" element as a peer.

#include "player/dual_deck_player.h"
#include "player/dual_deck_player_impl.h"

#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>

#include "widget_benchmark_main.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QWidget>

#include <chrono>
#include <memory>

namespace {

QString makeClip(const QString& directory, const QString& colour) {
    const QString path = QDir(directory).filePath(colour + QStringLiteral(".avi"));
    QProcess ffmpeg;
    ffmpeg.start(
        QStringLiteral("ffmpeg"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
         QStringLiteral("lavfi"), QStringLiteral("-i"),
         QStringLiteral("color=c=%1:s=1920x1080:r=25:d=30").arg(colour), QStringLiteral("-c:v"),
         QStringLiteral("mjpeg"), QStringLiteral("-pix_fmt"), QStringLiteral("yuvj420p"), path});
    ffmpeg.waitForFinished(120000);
    return ffmpeg.exitCode() == 0 ? path : QString();
}

bool centreIs(const QImage& picture, int red, int blue) {
    if (picture.isNull())
        return false;
    const QRgb pixel = picture.pixel(picture.width() / 2, picture.height() / 2);
    return std::abs(qRed(pixel) - red) < 32 && std::abs(qBlue(pixel) - blue) < 32;
}

bool cueReady(DualDeckPlayer::Impl& impl, const QString& path) {
    DeckSource source;
    source.path = path;
    if (!impl.cue(source))
        return false;
    QElapsedTimer timer;
    timer.start();
    while (impl.cueStatus == DualDeckPlayer::CueStatus::Preparing && timer.elapsed() < 20000) {
        impl.processBusMessages();
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    return impl.cueStatus == DualDeckPlayer::CueStatus::Ready;
}

void BM_TakeToFirstComposedFrame(benchmark::State& state) {
    QTemporaryDir directory;
    const QString clips[2] = {makeClip(directory.path(), QStringLiteral("red")),
                              makeClip(directory.path(), QStringLiteral("blue"))};
    QWidget program;
    QWidget monitor;
    DualDeckPlayer::Impl impl(&program, &monitor, false, nullptr, {});
    if (!impl.available || clips[0].isEmpty() || clips[1].isEmpty()) {
        state.SkipWithError("the player or the clips could not be made");
        return;
    }
    int next = 0;
    quint64 frames = 0;
    double callSeconds = 0.0;
    for (auto _ : state) {
        if (!cueReady(impl, clips[next])) {
            state.SkipWithError("the cue did not become ready");
            break;
        }
        const int red = next == 0 ? 255 : 0;
        const int blue = next == 0 ? 0 : 255;
        quint64 seen = impl.compositor->renderedFrameCount();
        const auto start = std::chrono::steady_clock::now();
        impl.takeCue(false, 1.0f, nullptr);
        callSeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (;;) {
            const quint64 rendered = impl.compositor->renderedFrameCount();
            if (rendered == seen)
                continue;
            const auto at = std::chrono::steady_clock::now();
            seen = rendered;
            ++frames;
            if (centreIs(impl.compositor->captureStillFrame()(), red, blue)) {
                state.SetIterationTime(std::chrono::duration<double>(at - start).count());
                break;
            }
        }
        impl.play();
        next = 1 - next;
    }
    state.counters["frames_until_shown"] =
        benchmark::Counter(double(frames), benchmark::Counter::kAvgIterations);
    // The take call alone, in ms.
    state.counters["take_call_ms"] =
        benchmark::Counter(callSeconds * 1000.0, benchmark::Counter::kAvgIterations);
    // Part of the time above while the program sound plays: the picture waits for the sound.
    state.counters["picture_delay_ms"] = double(impl.compositor->presentationDelay().count()) / 1e6;
    impl.requestShutdown();
    while (!impl.shutdownComplete.load()) {
        impl.requestShutdown();
        QThread::msleep(5);
    }
}
BENCHMARK(BM_TakeToFirstComposedFrame)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// Peer: two live test sources into GStreamer's "compositor" at 60 fps; the take swaps the pads'
// alpha and the time runs until the appsink delivers a frame of the new source.
void BM_GStreamerCompositorTakePeer(benchmark::State& state) {
    GstElement* pipeline = gst_parse_launch(
        "compositor name=mix background=black ! video/x-raw,format=BGRA,width=1920,height=1080,"
        "framerate=60/1 ! appsink name=tap sync=false max-buffers=2 drop=true "
        "videotestsrc is-live=true pattern=red ! video/x-raw,width=1920,height=1080,framerate=60/1"
        " ! mix.sink_0 "
        "videotestsrc is-live=true pattern=blue ! video/x-raw,width=1920,height=1080,"
        "framerate=60/1 ! mix.sink_1",
        nullptr);
    GstElement* mix = gst_bin_get_by_name(GST_BIN(pipeline), "mix");
    GstElement* tap = gst_bin_get_by_name(GST_BIN(pipeline), "tap");
    GstPad* pads[2] = {gst_element_get_static_pad(mix, "sink_0"),
                       gst_element_get_static_pad(mix, "sink_1")};
    g_object_set(pads[1], "alpha", 0.0, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    int next = 1;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        g_object_set(pads[next], "alpha", 1.0, nullptr);
        g_object_set(pads[1 - next], "alpha", 0.0, nullptr);
        for (;;) {
            GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(tap), GST_SECOND);
            if (!sample)
                continue;
            GstMapInfo map;
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            gst_buffer_map(buffer, &map, GST_MAP_READ);
            const guint8* centre = map.data + (540 * 1920 + 960) * 4;
            const bool shown = next == 1 ? centre[0] > 200 : centre[2] > 200;
            gst_buffer_unmap(buffer, &map);
            gst_sample_unref(sample);
            if (shown)
                break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        next = 1 - next;
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pads[0]);
    gst_object_unref(pads[1]);
    gst_object_unref(mix);
    gst_object_unref(tap);
    gst_object_unref(pipeline);
}
BENCHMARK(BM_GStreamerCompositorTakePeer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    return bench::runWidgetBenchmarks(argc, argv);
}
