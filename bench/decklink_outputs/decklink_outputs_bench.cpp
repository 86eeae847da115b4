// DeckLink output pictures: time to make the three pictures of one 1080p program frame
// (Composite as it is, Fill straight, Key), and bilinear scaling of a 1080p picture into a 720p
// mode, with GStreamer's videoscale (method=bilinear) between an appsrc and an appsink as the
// peer in the same run.
#include "outputs/decklink_runtime.h"

#include <benchmark/benchmark.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <QByteArray>

#include <random>

namespace {

QByteArray randomPremultiplied(int width, int height) {
    std::mt19937 random(7);
    QByteArray picture(qsizetype(width) * height * 4, Qt::Uninitialized);
    auto* bytes = reinterpret_cast<uint8_t*>(picture.data());
    for (qsizetype i = 0; i < picture.size(); i += 4) {
        const uint8_t alpha = uint8_t(random() % 3 == 0 ? 255 : random());
        for (int c = 0; c < 3; ++c)
            bytes[i + c] = uint8_t(random() % (alpha + 1u));
        bytes[i + 3] = alpha;
    }
    return picture;
}

void BM_ThreeOutputPictures(benchmark::State& state) {
    const QByteArray composite = randomPremultiplied(1920, 1080);
    const QByteArray keyable = randomPremultiplied(1920, 1080);
    // The arrays are reused, as the runtime reuses its own from frame to frame.
    QByteArray pictures[3];
    for (auto _ : state) {
        for (int index = 0; index < 3; ++index) {
            tavrin::decklink::makeOutputPicture(index == 0 ? composite : keyable, 1920, 1080, index,
                                                false, 1920, 1080, pictures[index]);
            benchmark::DoNotOptimize(pictures[index].constData());
        }
    }
}

void BM_ScaleBilinear1080To720(benchmark::State& state) {
    const QByteArray picture = randomPremultiplied(1920, 1080);
    QByteArray scaled;
    for (auto _ : state) {
        tavrin::decklink::makeOutputPicture(picture, 1920, 1080, 0, false, 1280, 720, scaled);
        benchmark::DoNotOptimize(scaled.constData());
    }
}

void BM_VideoscaleBilinear1080To720(benchmark::State& state) {
    gst_init(nullptr, nullptr);
    GstElement* pipeline = gst_parse_launch(
        "appsrc name=src format=time caps=video/x-raw,format=BGRA,width=1920,height=1080,"
        "framerate=25/1 ! videoscale method=bilinear ! "
        "video/x-raw,width=1280,height=720 ! appsink name=sink sync=false",
        nullptr);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const QByteArray picture = randomPremultiplied(1920, 1080);
    GstClockTime time = 0;
    for (auto _ : state) {
        // The picture itself, read-only and not copied, as the scaler reads it.
        GstBuffer* buffer = gst_buffer_new_wrapped_full(
            GST_MEMORY_FLAG_READONLY, const_cast<char*>(picture.constData()), gsize(picture.size()),
            0, gsize(picture.size()), nullptr, nullptr);
        GST_BUFFER_PTS(buffer) = time;
        time += GST_SECOND / 25;
        gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
        GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
        if (!sample) {
            state.SkipWithError("videoscale gave no picture");
            break;
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

}  // namespace

BENCHMARK(BM_ThreeOutputPictures)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleBilinear1080To720)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VideoscaleBilinear1080To720)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
