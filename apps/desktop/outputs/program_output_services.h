#pragma once

// The hand-off points between the program engine and the program outputs (return monitor,
// virtual camera, network-video and DeckLink outputs): the shared media timecode, the program
// pictures and the post-fader program mix. The outputs switch their wishes on here and receive
// the pictures; no publishing call waits for a lock or keeps a reference to what it was given.

#include "network_video/media_timecode.h"
#include "network_video/network_video_runtime.h"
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

// Hands 48 kHz stereo float PCM, due at `time100ns` (0 = now), to the running DeckLink outputs.
// Nothing happens while no such output runs.
void publishDeckLinkAudio(GstBuffer* buffer, std::int64_t time100ns);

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

// DeckLink outputs: mask bit 0 takes the fill picture, bits 1 and 2 the alpha picture.
quint64 deckLinkOutputGeneration();
quint32 deckLinkOutputMask();
void setDeckLinkOutputConfiguration(quint64 generation, quint32 mask, ExternalVideoHandler handler);
void publishDeckLinkVideo(QByteArray fill, QByteArray alpha, int width, int height,
                          quint64 generation, qint64 timecode);
void reportDeckLinkOutputError(const QString& text);
QString deckLinkOutputError();

}  // namespace tavrin
