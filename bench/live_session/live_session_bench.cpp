// CPU of one 1080p30 camera session (test pattern camera) per second of wall time, through the
// session manager and, as the peer in the same run, the same launch description run bare: parsed,
// its valves set the same way and played, with its preview appsinks pulled and dropped.
// Cases: thumbnails only; one program branch at 1080p; both program branches at 4K.
// Reported: cpu_ms_per_s of each, and the manager's ratio to the peer.
#include "capture/capture_sources.h"
#include "capture/uvc_source_session_impl.h"
#include "capture/uvc_source_session_manager.h"
#include "platform/camera/camera_backend.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <sys/resource.h>

namespace {

// The warm-up keeps pipeline start-up and the first frames out of the measured window.
constexpr int kWarmUpMs = 1500;
constexpr int kWindowMs = 4000;
// The part after the colon is the id main gives its test camera, so the two have to change
// together.
const QString kPath = QStringLiteral("avfoundation:bench-camera");

// Adds user and system time over all threads of the process, so GStreamer's streaming threads are
// counted. Seconds and microseconds are both brought to milliseconds: 1 s and 250000 us give 1250.
double cpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec * 1000.0 + usage.ru_utime.tv_usec / 1000.0
           + usage.ru_stime.tv_sec * 1000.0 + usage.ru_stime.tv_usec / 1000.0;
}

// Waits in an event loop instead of sleeping, so timers and queued calls on this thread still run
// while the time passes.
void runEvents(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// CPU milliseconds per wall second over the window, after the warm-up.
double measure() {
    runEvents(kWarmUpMs);
    QElapsedTimer wall;
    const double start = cpuMs();
    wall.start();
    runEvents(kWindowMs);
    // Divides by the time that really passed, as the loop may return a little late. 2000 ms of CPU
    // over 4000 ms of wall time gives 500, half a core; one full core is 1000.
    return (cpuMs() - start) * 1000.0 / double(wall.elapsed());
}

struct Case {
    bool uhd;
    int decks;  // program branches open
};

const Case kCases[] = {{false, 0}, {false, 1}, {true, 2}};

double managed(const Case& c) {
    UvcSourceSessionManager manager(c.uhd);
    manager.setPreviewDevicePaths({kPath});
    QElapsedTimer waited;
    waited.start();
    for (int deck = 0; deck < c.decks; ++deck) {
        UvcSourceSessionManager::ProgramSource source;
        QString error;
        // Binding is retried every 20 ms, with events running in between, until it succeeds. The
        // 10 s limit is shared by the decks: if the first takes 4 s, the second has 6 s left.
        while (!manager.bindProgramDeck(deck, kPath, source, &error) && waited.elapsed() < 10000)
            runEvents(20);
    }
    const double figure = measure();
    manager.requestShutdown();
    // Shutdown finishes through the event loop, so the manager is kept alive and events are run
    // until it reports completion. The figure was taken before this and doesn't include it.
    while (!manager.shutdownComplete())
        runEvents(20);
    return figure;
}

// Takes one sample per callback and releases it at once, so frames neither pile up in the sink nor
// hold on to their buffers. Returning GST_FLOW_OK keeps the stream running.
GstFlowReturn dropSample(GstAppSink* sink, gpointer) {
    if (GstSample* sample = gst_app_sink_pull_sample(sink))
        gst_sample_unref(sample);
    return GST_FLOW_OK;
}

double bare(const Case& c) {
    const QString name = QStringLiteral("bare");
    // The description comes from the manager's own builder, so both sides run the same elements;
    // only the element name prefix is chosen here.
    const QString description = UvcSourceSessionManager::Impl::launchDescription(
        kPath, name, c.uhd ? 3840 : 1920, c.uhd ? 2160 : 1080);
    GstElement* pipeline = gst_parse_launch(description.toUtf8().constData(), nullptr);
    const auto element = [&](const char* suffix) {
        // gst_bin_get_by_name returns a new reference, so every element fetched through this
        // lambda must be unreferenced by its user.
        return gst_bin_get_by_name(GST_BIN(pipeline), (name + QLatin1String(suffix)).toUtf8());
    };
    GstElement* source = element("-source");
    UvcSourceSessionManager::Impl::prepareCameraSource(source, kPath);
    GstElement* thumbnails = element("-thumbnail-sink");
    GstAppSinkCallbacks callbacks = {};
    callbacks.new_sample = dropSample;
    // The sink copies the callback table, so a local one is enough. The callback runs on a
    // streaming thread, not on this one.
    gst_app_sink_set_callbacks(GST_APP_SINK(thumbnails), &callbacks, nullptr, nullptr);
    const char* valves[] = {"-program-a-valve", "-program-b-valve"};
    for (int deck = 0; deck < c.decks; ++deck) {
        GstElement* valve = element(valves[deck]);
        // A valve passes data only while drop is false. With no decks the loop does not run and
        // both program branches keep the state the description gave them.
        g_object_set(valve, "drop", FALSE, nullptr);
        gst_object_unref(valve);
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const double figure = measure();
    // Going to NULL stops the streaming threads and must come before the last pipeline reference
    // is dropped.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(thumbnails);
    gst_object_unref(source);
    gst_object_unref(pipeline);
    return figure;
}

void BM_LiveSession(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    double session = 0;
    double peer = 0;
    for (auto _ : state) {
        // The two runs follow each other and each tears its pipeline down first, so neither one's
        // CPU use falls into the other's window. The counters carry the result; the benchmark's
        // own time also includes warm-up and waiting.
        peer = bare(c);
        session = managed(c);
    }
    state.counters["session_cpu_ms_per_s"] = session;
    state.counters["bare_cpu_ms_per_s"] = peer;
    state.counters["ratio"] = peer > 0 ? session / peer : 0;
}

BENCHMARK(BM_LiveSession)
    ->ArgName("case")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    gst_init(&argc, &argv);
    tavrin::registerCaptureSources();
    auto cameras = std::make_shared<tavrin::platform::TestPatternCameraBackend>();
    // The camera delivers 1920x1080 in every case, including the one whose program branches are
    // asked for at 3840x2160.
    cameras->setFrameFormat(1920, 1080, 0);
    cameras->setCameras({tavrin::platform::CameraInfo{"bench-camera", "Bench", true, false}});
    // The backend has to be in place before the benchmarks run, because both pipelines look up the
    // camera by its id.
    tavrin::platform::setCameraBackend(cameras);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tavrin::platform::setCameraBackend(nullptr);
    return 0;
}
