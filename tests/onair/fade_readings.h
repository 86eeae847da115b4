#pragma once

// Readings of fades on the ON AIR output, shared by the ON AIR tests: the compositor's pictures
// by their frame time, and the program sink's recording in 10 ms blocks.

#include "compositor/program_gpu_compositor.h"

#include <QString>

#include <functional>
#include <vector>

namespace tavrin::test::onair {

struct GuiBlock;

// A fade's pictures, read by their frame time: each picture whose progress lies between the ends
// implies when a fade of `durationNs` began (its time less its progress's share of the length).
// On one straight line, whatever the GUI thread did meanwhile, those all agree. How many pictures
// a loaded machine renders is not read into anything.
struct PictureFade {
    int pictures = 0;
    // Pictures rendered while the GUI thread was blocked.
    int whileBlocked = 0;
    // Where the implied starts lie on the ramp clock, and how far apart they are (ms).
    qint64 startNs = 0;
    double spreadMs = 0.0;
};
PictureFade readPictureFade(
    const std::vector<ProgramGpuCompositor::RenderedFrame>& frames, qint64 durationNs,
    const std::function<double(const ProgramGpuCompositor::Levels&)>& progress,
    const GuiBlock* block = nullptr);
// Empty when the pictures make one straight line of that length; else what is wrong.
QString pictureFadeProblem(const PictureFade& pictures);

// The recording's 10 ms blocks: one block's frames, and the block a frame falls in.
inline constexpr std::size_t kBlockFrames = 480;
inline constexpr double kBlockMs = 10.0;

// The median of per-block levels over [from, to).
double steadyLevel(const std::vector<double>& levels, std::size_t from, std::size_t to);

}  // namespace tavrin::test::onair
