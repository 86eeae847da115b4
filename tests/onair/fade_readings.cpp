/*
 * Works out when a fade began from the pictures rendered during it, and reads a steady level out
 * of per-block levels. readPictureFade projects pictures back to the start each one implies and
 * keeps the range of those starts; pictureFadeProblem then accepts a range of up to 1 ms as one
 * straight line. steadyLevel stands apart and works on plain numbers.
 */
#include "fade_readings.h"

#include "program_playout_composition.h"

#include <algorithm>

namespace tavrin::test::onair {

PictureFade readPictureFade(
    const std::vector<ProgramGpuCompositor::RenderedFrame>& frames, qint64 durationNs,
    const std::function<double(const ProgramGpuCompositor::Levels&)>& progress,
    const GuiBlock* block) {
    PictureFade reading;
    qint64 earliest = 0;
    qint64 latest = 0;
    for (const ProgramGpuCompositor::RenderedFrame& frame : frames) {
        const double p = progress(frame.levels);
        // At the ends the progress stands still while time runs on, so a held picture would imply
        // a wrong start and widen the spread.
        if (p <= 0.01 || p >= 0.99)
            continue;
        // A picture at 1500 ms with progress 0.25 of a 2000 ms fade implies a start at 1000 ms.
        const qint64 start = frame.timeNs - qint64(p * double(durationNs));
        earliest = reading.pictures == 0 ? start : std::min(earliest, start);
        latest = reading.pictures == 0 ? start : std::max(latest, start);
        ++reading.pictures;
        if (block && frame.timeNs > block->fromNs && frame.timeNs < block->toNs)
            ++reading.whileBlocked;
    }
    // With no picture kept both ends are still 0 and so is the spread, which is why
    // pictureFadeProblem looks at the count first.
    reading.startNs = earliest + (latest - earliest) / 2;
    reading.spreadMs = double(latest - earliest) / 1e6;
    return reading;
}

QString pictureFadeProblem(const PictureFade& pictures) {
    if (pictures.pictures == 0)
        return QStringLiteral("no picture shows the fade under way");
    if (pictures.spreadMs > 1.0)
        return QStringLiteral("the pictures lie off one line by up to %1 ms")
            .arg(pictures.spreadMs);
    qInfo("%d pictures of the fade, %d while the GUI thread was blocked", pictures.pictures,
          pictures.whileBlocked);
    return {};
}

double steadyLevel(const std::vector<double>& levels, std::size_t from, std::size_t to) {
    to = std::min(to, levels.size());
    if (from >= to)
        return 0.0;
    std::vector<double> window(levels.begin() + std::ptrdiff_t(from),
                               levels.begin() + std::ptrdiff_t(to));
    // The middle value alone is put in place, without a full sort. For an even count it is the
    // upper of the two: 1, 2, 3, 4 gives 3.
    std::nth_element(window.begin(), window.begin() + std::ptrdiff_t(window.size() / 2),
                     window.end());
    return window[window.size() / 2];
}

}  // namespace tavrin::test::onair
