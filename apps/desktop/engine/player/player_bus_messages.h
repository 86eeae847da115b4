#pragma once

// Bus message handling shared by the program player's layers.

#include <gst/gst.h>

#include <QString>

namespace tavrin::player {

struct BusError {
    // The error text, or `unknownText` when GStreamer gave none.
    QString detail;
    // A resource error that means the file is gone or unreadable.
    bool mediaOffline = false;
};

// Logs the "GST_BUS" warning of an error message and reads it.
BusError readBusError(GstMessage* message, const char* unknownText);

// Logs the "GST_STATE" debug line of a state-changed message.
void logStateChange(GstMessage* message);

// Sets NULL and waits up to 2 s for it; logs "<label> rejected GST_STATE_NULL" or
// "<label> did not reach GST_STATE_NULL; current= ..." on failure.
bool stopPipelineSynchronously(GstElement* pipeline, const char* label);

// A flushing, accurate seek at rate 1.0 to `targetMs`, ending at the OUT time `outMs` (to the end
// of that millisecond, outPointStopNs) when that is not negative; with `segment`, the play-through
// then ends with a segment-done instead of an end of stream.
bool seekWithOutPoint(GstElement* pipeline, qint64 targetMs, qint64 outMs, bool segment = false);

// A position or duration query in ms; -1 when it fails.
qint64 queryPipelineMs(GstElement* pipeline, bool position);

}  // namespace tavrin::player
