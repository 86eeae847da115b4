#include "fade_readings.h"

#include "program_playout_composition.h"

#include <algorithm>

namespace tavrin::test::onair {

PictureFade readPictureFade(
    const std::vector<ProgramGpuCompositor::RenderedFrame>& frames,
    const std::function<double(const ProgramGpuCompositor::Levels&)>& progress,
    const GuiBlock* block) {
    PictureFade reading;
    std::vector<std::pair<double, double>> points;  // ms from the first, progress
    qint64 origin = 0;
    for (const ProgramGpuCompositor::RenderedFrame& frame : frames) {
        const double p = progress(frame.levels);
        if (p >= 1.0 - 1e-6 && !points.empty() && reading.endedNs < 0)
            reading.endedNs = frame.timeNs;
        if (p <= 0.01 || p >= 0.99)
            continue;
        if (points.empty())
            origin = frame.timeNs;
        points.emplace_back(double(frame.timeNs - origin) / 1e6, p);
        if (block && frame.timeNs > block->fromNs && frame.timeNs < block->toNs)
            ++reading.whileBlocked;
    }
    reading.pictures = int(points.size());
    if (points.size() < 2)
        return reading;
    double meanT = 0.0;
    double meanP = 0.0;
    for (const auto& [t, p] : points) {
        meanT += t;
        meanP += p;
    }
    meanT /= double(points.size());
    meanP /= double(points.size());
    double covariance = 0.0;
    double variance = 0.0;
    for (const auto& [t, p] : points) {
        covariance += (t - meanT) * (p - meanP);
        variance += (t - meanT) * (t - meanT);
    }
    if (variance <= 0.0 || covariance <= 0.0)
        return reading;
    const double slope = covariance / variance;  // progress per ms
    reading.durationMs = 1.0 / slope;
    const double startMs = meanT - meanP / slope;
    reading.startNs = origin + qint64(startMs * 1e6);
    for (const auto& [t, p] : points)
        reading.spreadMs = std::max(reading.spreadMs, std::abs(t - (startMs + p / slope)));
    return reading;
}

double steadyLevel(const std::vector<double>& levels, std::size_t from, std::size_t to) {
    to = std::min(to, levels.size());
    if (from >= to)
        return 0.0;
    std::vector<double> window(levels.begin() + std::ptrdiff_t(from),
                               levels.begin() + std::ptrdiff_t(to));
    std::nth_element(window.begin(), window.begin() + std::ptrdiff_t(window.size() / 2),
                     window.end());
    return window[window.size() / 2];
}

}  // namespace tavrin::test::onair
