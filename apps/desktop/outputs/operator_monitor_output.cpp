/*
 * Shares overlay documents and program pictures with the return monitor through a memory block.
 * Each feed owns its mapping, and the newest feed's mapping is also reachable through a weak
 * reference, which is how the frame function finds it from another thread. Documents and pictures
 * have separate locks and sequence numbers inside the block. Both are dropped when their lock is
 * busy, so a publisher never waits for the monitor.
 */
#include "outputs/operator_monitor_output.h"

#include <QtGlobal>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace tavrin {

namespace {

// Owns the descriptor and the mapped block together. The last shared reference releases both,
// which may happen on the publishing thread if the feed is destroyed during a copy.
struct Mapping {
    int descriptor = -1;
    OperatorMonitorSharedFrame* block = nullptr;

    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (block)
            munmap(block, monitor::kBlockBytes);
        if (descriptor >= 0)
            close(descriptor);
    }
};

// Relaxed access is enough because the flag guards no other data; a frame already under way may
// still be written after switching off.
std::atomic<bool> enabledFlag{false};
std::mutex activeMutex;
std::weak_ptr<Mapping> activeMapping;

}  // namespace

struct OperatorMonitorControlFeed::Impl {
    std::shared_ptr<Mapping> mapping = std::make_shared<Mapping>();
};

OperatorMonitorControlFeed::OperatorMonitorControlFeed() : impl_(std::make_unique<Impl>()) {
    impl_->mapping->descriptor = monitor::createBlock(&impl_->mapping->block);
    {
        std::lock_guard lock(activeMutex);
        // Replaces the previous feed even if this block could not be made; frames are then refused
        // and do not go to the older block.
        activeMapping = impl_->mapping;
    }
    if (!impl_->mapping->block)
        qWarning("Return monitor shared memory is unavailable; ON AIR is unaffected.");
}

OperatorMonitorControlFeed::~OperatorMonitorControlFeed() = default;

bool OperatorMonitorControlFeed::available() const {
    return impl_->mapping->block != nullptr;
}

int OperatorMonitorControlFeed::sharedDescriptor() const {
    return available() ? impl_->mapping->descriptor : -1;
}

void OperatorMonitorControlFeed::publish(const QByteArray& json) {
    OperatorMonitorSharedFrame* block = impl_->mapping->block;
    // An oversized document is dropped whole, since a cut one would no longer be valid JSON.
    if (!block || json.size() > qsizetype(monitor::kMaxControlBytes))
        return;
    if (!monitor::tryLock(block->controlMutex))
        return;
    if (!json.isEmpty())
        std::memcpy(block->controlJson, json.constData(), size_t(json.size()));
    // An empty document is published too: length 0 with a new sequence number.
    block->controlLength = std::uint32_t(json.size());
    ++block->controlSequence;
    monitor::unlock(block->controlMutex);
}

QString operatorMonitorChannelName() {
    return QStringLiteral("fd:0");
}

bool operatorMonitorEnabled() {
    return enabledFlag.load(std::memory_order_relaxed);
}

void setOperatorMonitorEnabled(bool enabled) {
    enabledFlag.store(enabled, std::memory_order_relaxed);
}

bool publishOperatorMonitorFrame(const QImage& image, quint64 sourceSequence) {
    if (!operatorMonitorEnabled() || image.isNull() || image.width() > int(monitor::kMaxWidth)
        || image.height() > int(monitor::kMaxHeight)
        || (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32))
        return false;
    std::shared_ptr<Mapping> mapping;
    {
        // Guards only the weak reference and is released before the copy, so copying a large
        // picture never holds up the creation of a feed.
        std::unique_lock lock(activeMutex, std::try_to_lock);
        if (!lock.owns_lock())
            return false;
        mapping = activeMapping.lock();
    }
    // The strong reference keeps the block mapped for the copy even if the feed goes meanwhile.
    if (!mapping || !mapping->block)
        return false;
    OperatorMonitorSharedFrame* block = mapping->block;
    // A holder that died leaves the fields torn, but every one of them is rewritten below.
    if (!monitor::tryLock(block->frameMutex))
        return false;
    // Rows are packed without padding, whatever the image's own stride: at width 1280 a row takes
    // 5120 bytes and row 2 starts at byte 10240.
    const size_t rowBytes = size_t(image.width()) * 4;
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(block->pixels + size_t(y) * rowBytes, image.constScanLine(y), rowBytes);
    block->width = std::uint32_t(image.width());
    block->height = std::uint32_t(image.height());
    block->frameTimeMs = operatorMonitorNowMs();
    block->sourceSequence = sourceSequence;
    // Raised before the unlock, so whoever takes the lock next sees the new number together with
    // the complete picture.
    ++block->frameSequence;
    monitor::unlock(block->frameMutex);
    return true;
}

}  // namespace tavrin
