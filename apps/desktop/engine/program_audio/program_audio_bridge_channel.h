#pragma once

// Shared state of one PROGRAM PCM channel, used by the sink and the source of the audio bridge.

#include <gst/gst.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace tavrin::bridge {

inline constexpr guint64 kBytesPerFrame = 8;
inline constexpr guint64 kBytesPerSecond = 384000;
inline constexpr guint64 kMaxChunkBytes = 7680;  // 960 frames, 20 ms
inline constexpr guint64 kDefaultBufferTime = 200000000;
inline constexpr guint64 kDefaultLatencyTime = 10000000;

GST_DEBUG_CATEGORY_EXTERN(bridgeDebug);

struct Channel {
    Channel();
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Drops everything queued and starts a new generation. Lock held.
    void clearLocked();
    // Drops the oldest buffers until `bytes` more fit in `capacity`; the next buffer read marks
    // the gap. Lock held.
    void makeRoomLocked(guint64 bytes, guint64 capacity);

    std::mutex lock;
    std::condition_variable wake;
    std::deque<GstBuffer*> queue;
    guint64 queuedBytes = 0;
    guint64 frontOffset = 0;
    guint64 maxQueuedTime = kDefaultBufferTime;
    guint64 producerLatency = 0;
    const void* producer = nullptr;
    bool receiverActive = false;
    bool discontinuityPending = true;
    guint64 generation = 0;
    GWeakRef receiver;
};

// The channel of that name, created when no element holds one.
std::shared_ptr<Channel> findChannel(const std::string& name);

// Takes the latency of the calling sink when it is the producer and asks the receiving
// pipeline to recalculate its latency when the value changed.
void updateProducerLatency(const std::shared_ptr<Channel>& channel, GstClockTime latency,
                           const void* sink);

// Duration of `frames` 48 kHz frames, rounded down.
inline GstClockTime framesDuration(guint64 frames) {
    return gst_util_uint64_scale(frames, GST_SECOND, 48000);
}

GType audioSinkType();
GType audioSourceType();

// Sink side of disconnectProgramAudioProducer.
void disconnectSink(GstElement* sink);

}  // namespace tavrin::bridge
