#pragma once

// The controller's end of the return-monitor block: the feed the View menu creates for each
// start of the return monitor, the process-wide enabled flag and the frame call the
// compositor's monitor thread makes. Nothing here waits for a lock the monitor can hold.

#include "shared/operator_monitor_frame.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <memory>

namespace tavrin {

class OperatorMonitorControlFeed {
public:
    // Creates a new block and makes it the one frames go to. Logs a warning and stays
    // unavailable when the block cannot be made.
    OperatorMonitorControlFeed();
    ~OperatorMonitorControlFeed();
    OperatorMonitorControlFeed(const OperatorMonitorControlFeed&) = delete;
    OperatorMonitorControlFeed& operator=(const OperatorMonitorControlFeed&) = delete;

    bool available() const;
    // Close-on-exec here; the launcher makes it the monitor's descriptor 0. -1 when unavailable.
    int sharedDescriptor() const;
    // Writes one overlay document (at most 16,384 bytes); dropped when the lock is busy.
    void publish(const QByteArray& json);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// "fd:0": where the monitor program finds the block.
QString operatorMonitorChannelName();

bool operatorMonitorEnabled();
void setOperatorMonitorEnabled(bool enabled);

// Copies one 32-bit RGB or ARGB frame of at most 1920x1080 into the newest feed's block. True
// when it was written. Any thread; never waits.
bool publishOperatorMonitorFrame(const QImage& image, quint64 sourceSequence);

}  // namespace tavrin
