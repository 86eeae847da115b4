// Program compositor: time per composed frame with all four layers active, for 1920x1080 and
// 3840x2160, the cost of taking one new input frame (at the output size, and 1280x720 scaled
// into 1920x1080), and the same four-layer blend done by GStreamer's `compositor` element in the
// same run as the peer.
#include "compositor/compositor_kernels.h"
#include "compositor/row_parallel_pool.h"

#include <benchmark/benchmark.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::compositor;

namespace {

// Times three jobs: blending four full-frame layers into one picture, turning one source picture
// into an output-sized layer, and the four-layer blend run as a GStreamer pipeline. The in-process
// jobs hand out ranges of rows through a RowParallelPool; the pool here is built at first use and
// shared by later runs. Pixels come from fixed seeds, so repeated runs work on the same data, and
// both blends draw their layers from the same seeds. The pipeline is fed by a need-data callback
// and timed until its bus reports the end.
RowParallelPool& pool() {
    static RowParallelPool rows(RowParallelPool::defaultThreadCount());
    return rows;
}

std::vector<uint8_t> randomPremultiplied(int width, int height, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> layer(size_t(width) * height * 4);
    for (size_t i = 0; i < layer.size(); i += 4) {
        // About half of the pixels are opaque; the others take the low eight bits of the next
        // draw, so 0 and 255 can occur there too.
        const uint8_t alpha = uint8_t(random() % 2 ? 255 : random());
        // Colour never exceeds alpha, which premultiplied pixels require. Alpha 100 gives a
        // modulus of 101 and so colours 0 to 100; alpha 0 gives a modulus of 1 and so colour 0.
        for (int c = 0; c < 3; ++c)
            layer[i + c] = uint8_t(random() % (alpha + 1u));
        layer[i + 3] = alpha;
    }
    return layer;
}

void BM_ComposeAllLayers(benchmark::State& state) {
    const int width = int(state.range(0));
    const int height = int(state.range(1));
    std::vector<uint8_t> layers[4];
    for (int k = 0; k < 4; ++k)
        layers[k] = randomPremultiplied(width, height, 11u + k);
    // Allocated once, outside the timed loop, so an iteration pays for the blend and not for the
    // memory.
    std::vector<uint8_t> composite(size_t(width) * height * 4);
    BlendParameters parameters;
    // The parameters hold bare pointers into `layers`, so those vectors must stay alive and
    // unresized while the loop runs.
    parameters.lowerDeck = {layers[0].data(), 0.4f};
    parameters.upperDeck = {layers[1].data(), 0.6f};
    parameters.lowerDsk = {layers[2].data(), 0.3f};
    parameters.upperDsk = {layers[3].data(), 0.7f};
    parameters.itemFade = 0.9f;
    parameters.ftbVisible = 0.8f;
    parameters.background = 0x203040;
    for (auto _ : state) {
        pool().run(height, [&](int begin, int end) {
            blendRows(parameters, width, begin, end, composite.data(), nullptr);
        });
        // Marks the result as used, so the optimiser cannot treat the blend as work without
        // effect.
        benchmark::DoNotOptimize(composite.data());
    }
    state.counters["threads"] = pool().threadCount();
}
// Wall time is the figure that matters here: the processor time of the calling thread would leave
// out rows done by other threads.
BENCHMARK(BM_ComposeAllLayers)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Taking one new decoded frame: conversion to RGB, fitting and premultiplication into the
// output-sized layer. `format` 0 is BGRA, 1 NV12, 2 planar I420 as decoders deliver it.
// `threads` 1 is the work of one core, free of the scheduling of a loaded machine; 0 is the
// compositor's own row pool.
void BM_TakeNewFrame(benchmark::State& state) {
    // Values other than 1 and 2 fall through to BGRA.
    const PixelFormat format = state.range(0) == 2   ? PixelFormat::I420
                               : state.range(0) == 1 ? PixelFormat::Nv12
                                                     : PixelFormat::Bgra;
    const int width = int(state.range(1));
    const int height = int(state.range(2));
    const int outputWidth = int(state.range(3));
    const int outputHeight = int(state.range(4));
    // Static, so the one-thread pool is built on the first call and kept for later runs. Only the
    // argument 1 selects it; other values take the shared pool.
    static RowParallelPool callerOnly(1);
    RowParallelPool& rows = state.range(5) == 1 ? callerOnly : pool();
    std::mt19937 random(5);
    SourceFrame frame;
    frame.format = format;
    frame.width = width;
    frame.height = height;
    std::vector<uint8_t> planes[3];
    const int planeCount = format == PixelFormat::I420 ? 3 : format == PixelFormat::Nv12 ? 2 : 1;
    for (int plane = 0; plane < planeCount; ++plane) {
        // Chroma is halved and rounded up, so an odd width keeps its last column: 1279 gives 640
        // samples.
        const int planeWidth = plane == 0 ? width : (width + 1) / 2;
        // Bytes per row. At width 1920, BGRA needs 7680; the second NV12 plane interleaves two
        // chroma samples, so 960 pairs take 1920; an I420 chroma plane takes 960.
        frame.strides[plane] = format == PixelFormat::Bgra                 ? width * 4
                               : format == PixelFormat::Nv12 && plane == 1 ? planeWidth * 2
                                                                           : planeWidth;
        // Chroma rows are halved and rounded up like the columns. I420 at 1920x1080 takes 2073600
        // bytes for luma and 518400 for each chroma plane.
        planes[plane].resize(size_t(frame.strides[plane]) * (plane ? (height + 1) / 2 : height));
        for (uint8_t& byte : planes[plane])
            byte = uint8_t(random());
        // Taken after the resize, which may move the storage. The frame only borrows `planes`.
        frame.planes[plane] = planes[plane].data();
    }
    frame.matrix = ycbcrToRgbMatrix(0.2126, 0.0722, false);
    // The cast keeps the division from being done in integers: 1920 / 1080 would give 1 instead of
    // about 1.78.
    const Placement placement = placePicture(double(width) / height, outputWidth, outputHeight);
    std::vector<uint8_t> layer(size_t(outputWidth) * outputHeight * 4);
    for (auto _ : state) {
        // Built inside the timed loop, so the sampler's setup counts as part of taking a frame.
        const LayerSampler sampler(frame, placement, outputWidth, outputHeight);
        rows.run(outputHeight,
                 [&](int begin, int end) { sampler.prepareRows(layer.data(), begin, end); });
        benchmark::DoNotOptimize(layer.data());
    }
    state.counters["threads"] = rows.threadCount();
}
// Each product is expanded on its own: 4, 2, 4 and 6 combinations, 16 runs in all. BGRA is not run
// at 3840x2160.
BENCHMARK(BM_TakeNewFrame)
    ->ArgNames({"format", "w", "h", "outW", "outH", "threads"})
    ->ArgsProduct({{1, 2}, {1920}, {1080}, {1920}, {1080}, {0, 1}})
    ->ArgsProduct({{0}, {1920}, {1080}, {1920}, {1080}, {0, 1}})
    ->ArgsProduct({{1, 2}, {3840}, {2160}, {3840}, {2160}, {0, 1}})
    ->ArgsProduct({{1, 2, 0}, {1280}, {720}, {1920}, {1080}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The peer: four BGRA inputs with pad alphas over a black background through GStreamer's
// `compositor` element (its own worker threads, default settings), into fakesink. The same
// buffers are pushed again and again, so the figure is the blend and its output buffers.
struct PeerSource {
    // Borrowed: the reference belongs to the benchmark's `buffers` list, which outlives the
    // pipelines.
    GstBuffer* buffer = nullptr;
    int frames = 0;
    int pushed = 0;
    // Integer nanoseconds, so 1/60 s becomes 16666666.
    GstClockTime duration = GST_SECOND / 60;
};

void needData(GstAppSrc* source, guint, gpointer data) {
    auto* peer = static_cast<PeerSource*>(data);
    // The count stays at its limit once reached, so a further request signals the end again and
    // pushes nothing.
    if (peer->pushed >= peer->frames) {
        gst_app_src_end_of_stream(source);
        return;
    }
    // Each push needs its own buffer because the timestamps differ while earlier ones may still be
    // in use downstream.
    GstBuffer* buffer = gst_buffer_copy(peer->buffer);  // shares the memory
    GST_BUFFER_PTS(buffer) = peer->pushed * peer->duration;
    GST_BUFFER_DURATION(buffer) = peer->duration;
    ++peer->pushed;
    // The push takes over the reference to the copy, so it is not released here.
    gst_app_src_push_buffer(source, buffer);
}

void BM_GStreamerCompositorPeer(benchmark::State& state) {
    gst_init(nullptr, nullptr);
    const int width = int(state.range(0));
    const int height = int(state.range(1));
    // Fewer frames at the larger size keep a run short; the time is divided by this count later.
    const int frames = width > 1920 ? 60 : 200;
    const std::string caps = "video/x-raw,format=BGRA,width=" + std::to_string(width)
                             + ",height=" + std::to_string(height) + ",framerate=60/1";
    std::string launch =
        "compositor name=mix background=black sink_0::alpha=0.4 "
        "sink_1::alpha=0.6 sink_2::alpha=0.3 sink_3::alpha=0.7 ! "
        + caps + " ! fakesink sync=false ";
    // Source i is linked to the pad sink_i by name, which pairs it with the alpha set above: src2
    // gets 0.3.
    for (int i = 0; i < 4; ++i)
        launch += "appsrc name=src" + std::to_string(i) + " format=time caps=\"" + caps
                  + "\" ! mix.sink_" + std::to_string(i) + " ";
    std::vector<GstBuffer*> buffers;
    for (int k = 0; k < 4; ++k) {
        // Straight alpha, as BGRA frames arrive from decoders.
        std::vector<uint8_t> pixels = randomPremultiplied(width, height, 11u + k);
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, pixels.size(), nullptr);
        // Copies the pixels, so the vector may go at the end of this pass.
        gst_buffer_fill(buffer, 0, pixels.data(), pixels.size());
        buffers.push_back(buffer);
    }
    double seconds = 0;
    for (auto _ : state) {
        GError* error = nullptr;
        GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
        if (!pipeline || error) {
            state.SkipWithError(error ? error->message : "no pipeline");
            if (error)
                g_error_free(error);
            break;
        }
        // The callbacks keep pointers to these entries, so the pipeline must be stopped before the
        // array leaves scope.
        PeerSource sources[4];
        for (int i = 0; i < 4; ++i) {
            sources[i].buffer = buffers[i];
            sources[i].frames = frames;
            GstElement* source =
                gst_bin_get_by_name(GST_BIN(pipeline), ("src" + std::to_string(i)).c_str());
            g_signal_connect(source, "need-data", G_CALLBACK(needData), &sources[i]);
            // The lookup returned a reference of its own; the bin still holds the element.
            gst_object_unref(source);
        }
        // Parsing and connecting are left out of the time, while starting the pipeline is
        // included.
        const auto start = std::chrono::steady_clock::now();
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstBus* bus = gst_element_get_bus(pipeline);
        // Blocks without a time limit until the pipeline posts end of stream or an error.
        GstMessage* message = gst_bus_timed_pop_filtered(
            bus, GST_CLOCK_TIME_NONE, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        const auto end = std::chrono::steady_clock::now();
        if (message)
            gst_message_unref(message);
        gst_object_unref(bus);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        const double elapsed = std::chrono::duration<double>(end - start).count();
        seconds += elapsed;
        // Reports time per frame, not per pipeline run: 200 frames in 1 s give 5 ms.
        state.SetIterationTime(elapsed / frames);
    }
    for (GstBuffer* buffer : buffers)
        gst_buffer_unref(buffer);
    benchmark::DoNotOptimize(seconds);
}
// Three iterations mean three pipelines built from scratch, 600 frames at 1920x1080 and 180 at
// 3840x2160.
BENCHMARK(BM_GStreamerCompositorPeer)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
