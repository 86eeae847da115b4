#pragma once

// The whole main of a benchmark that runs widgets and GStreamer pipelines: offscreen unless the
// environment names a platform, GStreamer initialised, then the benchmarks asked for.

#include <QApplication>
#include <QByteArray>

#include <benchmark/benchmark.h>
#include <gst/gst.h>

namespace bench {

inline int runWidgetBenchmarks(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    gst_init(&argc, &argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
