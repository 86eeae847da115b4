#pragma once

// The DeckLink runtime: discovery once a second and the Composite, Fill and Key outputs of the
// program, on a thread of its own. The compositor and the program audio hand it frames and
// audio through the publishing functions, which never wait.

#include "network_video/media_timecode.h"
#include "outputs/decklink_settings.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

typedef struct _GstBuffer GstBuffer;

namespace tavrin {

class DeckLinkRuntime {
public:
    // Starts the runtime thread when the add-on is installed; otherwise counts as finished.
    DeckLinkRuntime();
    // Asks the thread to stop; never waits for it.
    ~DeckLinkRuntime();
    DeckLinkRuntime(const DeckLinkRuntime&) = delete;
    DeckLinkRuntime& operator=(const DeckLinkRuntime&) = delete;

    // Stops rendering for DeckLink at once; never blocks.
    void requestShutdown();
    // The runtime thread and every capture thread have ended.
    bool shutdownComplete() const;
};

// 0 while no DeckLink output accepts frames.
std::uint64_t deckLinkOutputGeneration();
// Open outputs: bit 0 wants the composite picture, bits 1 and 2 the keyable one.
std::uint32_t deckLinkOutputMask();
// BGRA pictures of width × height, `keyable` premultiplied; `time` the media timecode or 0.
void publishDeckLinkVideo(QByteArray composite, QByteArray keyable, int width, int height,
                          std::uint64_t generation, std::int64_t time);
void publishDeckLinkVideo(QByteArray composite, int width, int height, std::uint64_t generation,
                          std::int64_t time);
// 48 kHz stereo float PCM, `time` the media timecode of its first sample or 0.
void publishDeckLinkAudio(GstBuffer* buffer, std::int64_t time);
// A problem of the compositor's own; dropped when the record is busy.
void reportDeckLinkOutputError(const QString& text);

namespace decklink {

enum OutputIndex { Composite = 0, Fill = 1, Key = 2 };

// The picture output `index` sends for a BGRA source of width × height, at the mode's size:
// scaled (bilinear) when the sizes differ, then converted (Key grey from alpha, Fill opaque,
// straight unless `premultipliedFill`). Empty for an empty source.
QByteArray outputPicture(const QByteArray& source, int width, int height, int index,
                         bool premultipliedFill, int modeWidth, int modeHeight);
// The same into `target`, whose array is reused when it has the size and is not shared.
void makeOutputPicture(const QByteArray& source, int width, int height, int index,
                       bool premultipliedFill, int modeWidth, int modeHeight, QByteArray& target);
// Bilinear scaling of a packed BGRA picture, every channel alike.
QByteArray scaleBilinear(const QByteArray& source, int width, int height, int targetWidth,
                         int targetHeight);

}  // namespace decklink

}  // namespace tavrin
