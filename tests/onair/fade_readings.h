#pragma once

// Readings of fades on the ON AIR output, shared by the ON AIR tests: the compositor's pictures
// by their frame time, and the program sink's recording in 10 ms blocks.

#include "compositor/program_gpu_compositor.h"

#include <QString>

#include <functional>
#include <vector>

namespace tavrin::test::onair {

struct GuiBlock;

// A fade's pictures: the progress each picture between the ends shows, against its time. On one
// straight line, whatever the GUI thread did meanwhile, they give the fade's start and length.
struct PictureFade {
    int pictures = 0;
    // Pictures rendered while the GUI thread was blocked.
    int whileBlocked = 0;
    // The straight line through them: where it starts and how long it runs, and how far the
    // furthest picture lies from it, in ms.
    qint64 startNs = 0;
    double durationMs = 0.0;
    double spreadMs = 0.0;
    // The first picture at or past the end, and its time.
    qint64 endedNs = -1;
};
PictureFade readPictureFade(
    const std::vector<ProgramGpuCompositor::RenderedFrame>& frames,
    const std::function<double(const ProgramGpuCompositor::Levels&)>& progress,
    const GuiBlock* block = nullptr);

// The recording's 10 ms blocks: one block's frames, and the block a frame falls in.
inline constexpr std::size_t kBlockFrames = 480;
inline constexpr double kBlockMs = 10.0;

// The median of per-block levels over [from, to).
double steadyLevel(const std::vector<double>& levels, std::size_t from, std::size_t to);

}  // namespace tavrin::test::onair
