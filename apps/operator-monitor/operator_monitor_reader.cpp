/*
 * Carries overlay documents and video frames from a shared block to the widget, one tick at a
 * time. Both are copied out under a lock that is tried, not waited for, so a busy writer merely
 * postpones the work to a later tick. controlTaken and frameShown hold the last sequence numbers
 * taken and decide what counts as new. start() must set the clocks before the first tick().
 */
#include "operator_monitor_reader.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>

namespace monitor = tavrin::monitor;

bool OperatorMonitorReader::tick(std::int64_t now) {
    readControl();
    widget->applyDisplay();
    // Tested before readFrame, so a frame waiting in the block cannot rescue this tick. With
    // lastFrameMs at 10,000, a tick at 15,000 goes on and one at 15,001 ends.
    if (now - lastFrameMs > 5'000)
        return false;
    // Clearing leaves lastFrameMs alone, so the 5 s count keeps running.
    if (now - lastFrameMs > 1'500 && widget->holdsFrame())
        widget->clearFrame();
    readFrame(now);
    if (frameShown != 0 && !widget->property("ready").toBool()) {
        widget->setProperty("ready", true);
        std::fputs("OPERATOR_MONITOR_READY\n", output);
        std::fflush(output);
    }
    if (diagnostics && now - lastStatsMs > 999) {
        const QSize size = widget->frameSize();
        std::fprintf(
            output, "OPERATOR_MONITOR_STATS %llu %llu %llu %d %d\n",
            static_cast<unsigned long long>(now), static_cast<unsigned long long>(frameShown),
            static_cast<unsigned long long>(controlTaken), widget->holdsFrame() ? size.width() : 0,
            widget->holdsFrame() ? size.height() : 0);
        std::fflush(output);
        lastStatsMs = now;
    }
    return true;
}

void OperatorMonitorReader::readControl() {
    bool ownerDied = false;
    if (!monitor::tryLock(block->controlMutex, &ownerDied))
        return;
    QByteArray document;
    // A writer that died inside the lock may have left a torn document: take nothing.
    if (!ownerDied && block->controlSequence != controlTaken
        && block->controlLength <= monitor::kMaxControlBytes) {
        // The copy lets parsing run after the unlock; the sequence is taken under the same lock,
        // so it belongs to these bytes.
        document = QByteArray(block->controlJson, qsizetype(block->controlLength));
        controlTaken = block->controlSequence;
    }
    monitor::unlock(block->controlMutex);
    if (document.isEmpty())
        return;
    const QJsonDocument parsed = QJsonDocument::fromJson(document);
    if (!parsed.isObject())
        return;
    const QJsonObject overlay = parsed.object();
    widget->setOverlay(overlay);
    const QJsonValue wantedTitle = overlay.value("title");
    widget->setWindowTitle(wantedTitle.isString() ? wantedTitle.toString() : title);
    block->controlAck.store(controlTaken, std::memory_order_release);
}

void OperatorMonitorReader::readFrame(std::int64_t now) {
    bool ownerDied = false;
    if (!monitor::tryLock(block->frameMutex, &ownerDied))
        return;
    const std::uint64_t sequence = block->frameSequence;
    const std::int64_t stamp = block->frameTimeMs;
    const std::uint32_t width = block->width;
    const std::uint32_t height = block->height;
    QImage frame;
    // The size is checked before the shared pixels are wrapped, since QImage borrows that memory;
    // copy() detaches the frame before the unlock.
    if (!ownerDied && sequence != 0 && sequence != frameShown
        && operatorMonitorFrameFresh(stamp, now) && width >= 1 && width <= monitor::kMaxWidth
        && height >= 1 && height <= monitor::kMaxHeight)
        frame = QImage(block->pixels, int(width), int(height), qsizetype(width) * 4,
                       QImage::Format_RGB32)
                    .copy();
    monitor::unlock(block->frameMutex);
    if (frame.isNull())
        return;
    frameShown = sequence;
    lastFrameMs = now;
    block->frameAck.store(sequence, std::memory_order_release);
    widget->setFrame(std::move(frame));
}
