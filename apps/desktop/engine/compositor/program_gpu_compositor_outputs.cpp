// The readers that hand program pictures to the return monitor, the virtual camera, the
// DeckLink and network-video outputs, and still capture.
#include "compositor/program_gpu_compositor_impl.h"
#include "compositor/program_output_services.h"

#include <QtDebug>

#include <cstring>

using namespace tavrin;
using namespace tavrin::programOutputs;

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps until the reader's deadline; a reader that is late restarts its schedule from now
// rather than running extra cycles to catch up.
void sleepUntilDeadline(Clock::time_point& deadline, Clock::duration cycle) {
    const Clock::time_point now = Clock::now();
    if (deadline <= now) {
        deadline = now + cycle;
        std::this_thread::sleep_for(cycle);
        return;
    }
    std::this_thread::sleep_until(deadline);
}

// Copies a W x H BGRA picture into a QImage of the same or half the size.
void readBack(const uint8_t* picture, int width, int height, QImage& image) {
    if (image.width() == width && image.height() == height) {
        for (int y = 0; y < height; ++y)
            std::memcpy(image.scanLine(y), picture + size_t(y) * width * 4, size_t(width) * 4);
        return;
    }
    // Only the 3840 x 2160 output is scaled, to exactly half its size; 32-bit image rows are
    // never padded.
    compositor::halveRows(picture, width, image.bits(), 0, image.height());
}

}  // namespace

ProgramGpuCompositor::Impl::Output ProgramGpuCompositor::Impl::copyOutput(bool wait) const {
    if (wait) {
        std::lock_guard lock(outputLock);
        return output;
    }
    std::unique_lock lock(outputLock, std::try_to_lock);
    return lock.owns_lock() ? output : Output{};
}

void ProgramGpuCompositor::Impl::operatorMonitorLoop() {
    QImage image(std::min(width(), 1920), std::min(height(), 1080), QImage::Format_ARGB32);
    if (image.isNull()) {
        qWarning() << "Return monitor readback resources unavailable; ON AIR is unaffected";
        return;
    }
    hdReaderLoop(std::chrono::nanoseconds(41'666'666), image, operatorMonitorEnabled,
                 publishOperatorMonitorFrame);
}

void ProgramGpuCompositor::Impl::cameraLoop() {
    QImage image(1920, 1080, QImage::Format_ARGB32);
    if (image.isNull())
        return;
    hdReaderLoop(std::chrono::nanoseconds(33'333'333), image, virtualCameraFrameDemand,
                 publishVirtualCameraFrame);
}

void ProgramGpuCompositor::Impl::hdReaderLoop(std::chrono::nanoseconds cycle, QImage& image,
                                              bool (*wanted)(),
                                              bool (*publish)(const QImage&, quint64)) {
    quint64 lastHandled = 0;
    Clock::time_point deadline = Clock::now();
    while (running.load(std::memory_order_acquire)) {
        const bool wantedNow = wanted();
        deadline += cycle;
        if (wantedNow) {
            const Output picture = copyOutput(false);
            if (picture.surface && picture.frameNumber != lastHandled) {
                readBack(picture.texture, width(), height(), image);
                publish(image, picture.frameNumber);
                lastHandled = picture.frameNumber;
            }
        }
        sleepUntilDeadline(deadline, cycle);
    }
}

void ProgramGpuCompositor::Impl::externalOutputLoop(bool deckLink) {
    constexpr auto cycle = std::chrono::milliseconds(4);
    // While no such output runs, a look now and then is enough: its first picture waits at
    // most this long.
    constexpr auto idleCycle = std::chrono::milliseconds(50);
    quint64 lastHandled = 0;
    while (running.load(std::memory_order_acquire)) {
        const Clock::time_point start = Clock::now();
        const quint64 generation =
            deckLink ? deckLinkOutputGeneration() : networkVideoOutputGeneration();
        if (generation == 0) {
            std::this_thread::sleep_until(start + idleCycle);
            continue;
        }
        const Output picture = copyOutput(false);
        const quint64 pictureGeneration =
            deckLink ? picture.deckLinkGeneration : picture.networkVideoGeneration;
        if (picture.surface && picture.frameNumber != lastHandled
            && pictureGeneration == generation) {
            const quint32 mask = deckLink ? deckLinkOutputMask() : networkVideoOutputMask();
            const qsizetype bytes = qsizetype(width()) * height() * 4;
            QByteArray fill;
            QByteArray alpha;
            if (mask & 1)
                fill = QByteArray(reinterpret_cast<const char*>(picture.texture), bytes);
            if ((mask & 14) && !picture.surface->alpha.empty())
                alpha =
                    QByteArray(reinterpret_cast<const char*>(picture.surface->alpha.data()), bytes);
            if (deckLink)
                publishDeckLinkVideo(std::move(fill), std::move(alpha), width(), height(),
                                     generation, picture.timecode);
            else
                publishNetworkVideo(std::move(fill), std::move(alpha), width(), height(),
                                    generation, picture.timecode);
            lastHandled = picture.frameNumber;
        }
        std::this_thread::sleep_until(start + cycle);
    }
}

std::function<QImage()> ProgramGpuCompositor::Impl::captureStillFrame() const {
    const Output picture = copyOutput(true);
    if (!picture.surface)
        return {};
    // The picture is copied now rather than kept in its output slot: capture functions that
    // their callers keep alive must never starve the render loop of slots.
    QImage image(width(), height(), QImage::Format_ARGB32);
    if (image.isNull())
        return {};
    readBack(picture.texture, width(), height(), image);
    return [image] { return image; };
}
