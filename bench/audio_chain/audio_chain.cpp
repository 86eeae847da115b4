// CPU time per 10 ms block (480 stereo float frames at 48 kHz) through the engine's audio
// chain: delay, equaliser, effects (built-in equaliser) and the mixer, as on a program branch.
// The peer row runs the same chain with GStreamer's own three-band equaliser in place of the
// engine's equaliser and effects.

#include "program_audio/audio_delay.h"
#include "program_audio/audio_effects.h"
#include "program_audio/audio_equalizer.h"
#include "program_audio/audio_equalizer_processor.h"
#include "program_audio/program_audio_bridge.h"

#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr int kBlockFrames = 480;
constexpr GstClockTime kBlockDuration = 10 * GST_MSECOND;

void initialize() {
    static const bool ready = [] {
        gst_init(nullptr, nullptr);
        return tavrin::registerProgramAudioBridge() && tavrin::registerAudioDelay()
               && tavrin::registerAudioEqualizer() && tavrin::registerAudioEffects();
    }();
    (void)ready;
}

GstBuffer* block(GstClockTime pts) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, kBlockFrames * 8, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    auto* samples = reinterpret_cast<float*>(map.data);
    for (int i = 0; i < kBlockFrames; ++i) {
        const float value = 0.5f * float(std::sin(0.05 * double(i)));
        samples[2 * i] = value;
        samples[2 * i + 1] = value;
    }
    gst_buffer_unmap(buffer, &map);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = kBlockDuration;
    return buffer;
}

void runChain(benchmark::State& state, const std::string& filters) {
    initialize();
    const std::string description =
        std::string("appsrc name=src format=time caps=") + tavrin::kProgramAudioCaps
        + " ! tavrinaudiodelay frames=3 ! " + filters
        + " ! audiomixer name=mix output-buffer-duration=10000000 ! appsink name=sink "
          "sync=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (error) {
        state.SkipWithError(error->message);
        g_error_free(error);
        return;
    }
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstClockTime pts = 0;
    for (auto _ : state) {
        gst_app_src_push_buffer(GST_APP_SRC(source), block(pts));
        pts += kBlockDuration;
        GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
        if (sample) {
            gst_sample_unref(sample);
        }
    }
    state.counters["blocks_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(source);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

void BM_AudioChainBlock(benchmark::State& state) {
    runChain(state,
             "tavrinaudioequalizer band0=6 band1=-4 band2=3 ! "
             "tavrinaudioeffects slot=master band0=-3 band1=5 band2=-6");
}
BENCHMARK(BM_AudioChainBlock)->MeasureProcessCPUTime()->UseRealTime();

void BM_PeerEqualizer3BandsChainBlock(benchmark::State& state) {
    runChain(state,
             "equalizer-3bands band0=6 band1=-4 band2=3 ! "
             "equalizer-3bands band0=-3 band1=5 band2=-6");
}
BENCHMARK(BM_PeerEqualizer3BandsChainBlock)->MeasureProcessCPUTime()->UseRealTime();

// The arithmetic alone: all three bands of one equaliser on one block.
void BM_EqualizerProcessorBlock(benchmark::State& state) {
    initialize();
    tavrin::AudioEqualizerProcessor processor;
    processor.setGain(0, 6);
    processor.setGain(1, -4);
    processor.setGain(2, 3);
    GstBuffer* buffer = block(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(processor.process(buffer));
    }
    gst_buffer_unref(buffer);
}
BENCHMARK(BM_EqualizerProcessorBlock);

}  // namespace

BENCHMARK_MAIN();
