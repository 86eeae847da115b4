#pragma once

#include "network_video/media_timecode.h"
#include "network_video/network_video_settings.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>

typedef struct _GstBuffer GstBuffer;

// The network-video (NDI) runtime: discovery of sources and the senders of the program outputs,
// in the background. The compositor and the program audio hand it frames and audio through the
// publishing functions, which never wait.

namespace tavrin {

class NetworkVideoRuntime {
public:
    // Starts the worker when the add-on is installed; otherwise counts as done at once.
    NetworkVideoRuntime();
    // Asks the worker to stop; never waits for it.
    ~NetworkVideoRuntime();
    NetworkVideoRuntime(const NetworkVideoRuntime&) = delete;
    NetworkVideoRuntime& operator=(const NetworkVideoRuntime&) = delete;

    // Stops rendering for the outputs at once and wakes every sender; never blocks.
    void requestShutdown();
    bool shutdownComplete() const;

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

// 0 while no output accepts frames.
std::uint64_t networkVideoOutputGeneration();
// Kinds that accept frames: Composite wants the fill picture, Fill, Key and Alpha the
// premultiplied alpha picture.
std::uint32_t networkVideoOutputMask();
void publishNetworkVideo(QByteArray fill, QByteArray alpha, int width, int height,
                         std::uint64_t generation, std::int64_t time);
// 48 kHz stereo float, `time` the media timecode of its first sample or 0.
void publishNetworkAudio(GstBuffer* buffer, std::int64_t time);
// A problem of the compositor's own; dropped when the record is busy.
void reportNetworkVideoOutputError(const QString& text);

namespace networkvideo {

// The Fill, Key and Alpha pictures that `kinds` (bits 2, 4, 8) ask for, made in one pass over
// the premultiplied `alpha` picture (BGRA) into `pictures` (indexed by kind); the arrays are
// reused when they already have the size. Kinds not asked for are left as they are.
void makeSenderPictures(const QByteArray& alpha, std::uint32_t kinds, bool premultipliedFill,
                        std::array<QByteArray, 4>& pictures);
// One picture at a time, the same rules.
QByteArray fillPicture(const QByteArray& alpha, bool premultiplied);
QByteArray keyPicture(const QByteArray& alpha);
QByteArray alphaPicture(const QByteArray& alpha);
// The unpremultiplied colour byte for colour c and alpha a (a > 0).
std::uint8_t unpremultiplied(std::uint8_t c, std::uint8_t a);

}  // namespace networkvideo

}  // namespace tavrin
