#pragma once

// The hand-off points between the program engine and the program outputs (return monitor,
// virtual camera, network-video and DeckLink outputs): the shared media timecode, the program
// pictures and the post-fader program mix. The outputs switch their wishes on here and receive
// the pictures; no publishing call waits for a lock or keeps a reference to what it was given.

#include "network_video/media_timecode.h"
#include "network_video/network_video_runtime.h"
#include "outputs/decklink_runtime.h"
#include "outputs/operator_monitor_output.h"
#include "outputs/virtual_camera_output.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>

typedef struct _GstBuffer GstBuffer;

namespace tavrin {

// Return monitor: `operatorMonitorEnabled` and `publishOperatorMonitorFrame` write into the
// return monitor program's shared block (outputs/operator_monitor_output.h).

// Virtual camera: `virtualCameraFrameDemand` and `publishVirtualCameraFrame` write into the
// camera frame program's shared block (outputs/virtual_camera_output.h).

// The media timecode (mediaTimecode100ns, networkVideoTimecode) and the network-video outputs'
// generation, mask and publishing functions come from the network-video runtime.

// The DeckLink outputs' generation, mask, publishing functions and error report come from the
// DeckLink runtime (outputs/decklink_runtime.h).

// One picture handed to the running external outputs.
struct ExternalVideoPicture {
    QByteArray fill;
    QByteArray alpha;
    int width = 0;
    int height = 0;
    quint64 generation = 0;
    qint64 timecode = 0;
};
using ExternalVideoHandler = std::function<void(ExternalVideoPicture)>;

}  // namespace tavrin
