/*
 * Carries program pictures from the controller into the shared frame block of the virtual camera.
 * The runtime publishes a block, and writers reach it through a weak reference after checking the
 * enabled flag. They try each lock once and drop the picture if it is held, so they do not stall
 * on the runtime or the frame program.
 */
#include "outputs/virtual_camera_output.h"

#include <QtGlobal>

#include <atomic>
#include <cstring>
#include <mutex>

namespace tavrin {

namespace {

std::atomic<bool> enabledFlagValue{false};
std::mutex mappingMutex;
// Weak, so publishing does not keep a block mapped; once its owners let go, writers find none.
std::weak_ptr<vcam::Mapping> publishedMapping;

// Under 1.5 s old; the difference is unsigned, so a heartbeat of 0 is never fresh.
bool heartbeatFresh(const vcam::SharedFrame* frame) {
    return vcam::nowNs() - frame->senderHeartbeatNs.load() < vcam::kFreshNs;
}

}  // namespace

namespace vcam {

bool enabledFlag() {
    return enabledFlagValue.load();
}

void storeEnabledFlag(bool enabled) {
    enabledFlagValue.store(enabled);
}

// The result may hold a null `frame`, which the caller must check before publishing it.
std::shared_ptr<Mapping> createControllerChannel() {
    std::string warning;
    std::shared_ptr<Mapping> mapping = createChannel(&warning);
    if (!warning.empty())
        qWarning("%s", warning.c_str());
    return mapping;
}

void setPublishedMapping(const std::shared_ptr<Mapping>& mapping) {
    std::lock_guard lock(mappingMutex);
    publishedMapping = mapping;
}

std::shared_ptr<Mapping> tryPublishedMapping() {
    std::unique_lock lock(mappingMutex, std::try_to_lock);
    // A held lock looks the same to callers as no block, so that one picture is skipped.
    if (!lock.owns_lock())
        return nullptr;
    std::shared_ptr<Mapping> mapping = publishedMapping.lock();
    if (!mapping || !mapping->frame)
        return nullptr;
    return mapping;
}

}  // namespace vcam

bool virtualCameraFrameDemand() {
    if (!vcam::enabledFlag())
        return false;
    const std::shared_ptr<vcam::Mapping> mapping = vcam::tryPublishedMapping();
    if (!mapping)
        return false;
    const vcam::SharedFrame* frame = mapping->frame;
    return frame->active.load() != 0 && frame->viewers.load() != 0 && heartbeatFresh(frame);
}

bool publishVirtualCameraFrame(const QImage& image, quint64 sourceSequence) {
    // The copy below takes fixed-size rows from the image, so another size or format must be
    // refused before it.
    if (!vcam::enabledFlag() || image.width() != vcam::kWidth || image.height() != vcam::kHeight
        || image.format() != QImage::Format_ARGB32)
        return false;
    // The strong reference keeps the block mapped while this copy runs, even if the runtime
    // lets go of it meanwhile.
    const std::shared_ptr<vcam::Mapping> mapping = vcam::tryPublishedMapping();
    if (!mapping)
        return false;
    vcam::SharedFrame* frame = mapping->frame;
    if (frame->active.load() == 0 || frame->viewers.load() == 0)
        return false;
    if (!vcam::tryLockFrame(frame))
        return false;
    // Checked again under the lock, because the camera may have been switched off since the first
    // test; the picture is then skipped, yet the result is still true.
    if (vcam::enabledFlag() && frame->active.load() != 0) {
        // Copied row by row, because a QImage may have padding between its rows while the block
        // has none.
        for (int y = 0; y < vcam::kHeight; ++y)
            std::memcpy(frame->pixels + size_t(y) * vcam::kRowBytes, image.constScanLine(y),
                        vcam::kRowBytes);
        // Written under the same lock as the pixels, so a reader holding it gets a number and time
        // that belong to the picture.
        frame->sourceSequence = sourceSequence;
        frame->frameTimeNs = vcam::nowNs();
    }
    vcam::unlockFrame(frame);
    return true;
}

}  // namespace tavrin
