/*
 * Hands out shared channels by name, each a queue of GstBuffers with byte accounting, and
 * registers the sink and source element types with GStreamer. The registry holds channels weakly,
 * so a channel lives only while someone keeps a pointer from findChannel. Functions ending in
 * Locked take no lock themselves: the caller must already hold the channel's.
 */
#include "program_audio/program_audio_bridge.h"

#include "program_audio/program_audio_bridge_channel.h"

#include <algorithm>
#include <map>

GST_DEBUG_CATEGORY(tavrin::bridge::bridgeDebug);

namespace tavrin::bridge {

Channel::Channel() {
    g_weak_ref_init(&receiver, nullptr);
}

Channel::~Channel() {
    for (GstBuffer* buffer : queue) {
        gst_buffer_unref(buffer);
    }
    g_weak_ref_clear(&receiver);
}

void Channel::clearLocked() {
    for (GstBuffer* buffer : queue) {
        gst_buffer_unref(buffer);
    }
    queue.clear();
    queuedBytes = 0;
    frontOffset = 0;
    discontinuityPending = true;
    ++generation;
}

// Drops whole buffers, oldest first, until `bytes` more fit. With capacity 1000, 900 queued and
// 300 wanted, a 400-byte front buffer with 100 already taken frees 300, leaving 600. A request
// above the capacity empties the queue and still returns.
void Channel::makeRoomLocked(guint64 bytes, guint64 capacity) {
    while (!queue.empty() && queuedBytes + bytes > capacity) {
        GstBuffer* oldest = queue.front();
        // The part of it the receiver has not taken yet.
        const guint64 left = gst_buffer_get_size(oldest) - frontOffset;
        queuedBytes -= std::min(left, queuedBytes);
        gst_buffer_unref(oldest);
        queue.pop_front();
        // The offset belonged to the dropped buffer; nothing has been taken from the next one.
        frontOffset = 0;
        discontinuityPending = true;
    }
}

namespace {

std::mutex& registryLock() {
    static std::mutex lock;
    return lock;
}

std::map<std::string, std::weak_ptr<Channel>>& registry() {
    static auto* channels = new std::map<std::string, std::weak_ptr<Channel>>;
    return *channels;
}

}  // namespace

std::shared_ptr<Channel> findChannel(const std::string& name) {
    std::lock_guard guard(registryLock());
    auto& channels = registry();
    // Sweeping must come before the reference below is taken, as erasing that entry would leave it
    // dangling.
    std::erase_if(channels, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<Channel>& entry = channels[name];
    if (auto channel = entry.lock()) {
        return channel;
    }
    auto channel = std::make_shared<Channel>();
    entry = channel;
    return channel;
}

void updateProducerLatency(const std::shared_ptr<Channel>& channel, GstClockTime latency,
                           const void* sink) {
    if (!channel) {
        return;
    }
    GstElement* receiver = nullptr;
    {
        std::lock_guard guard(channel->lock);
        // A sink that is not the channel's current producer must not overwrite its latency.
        if (channel->producer != sink) {
            return;
        }
        const guint64 value = GST_CLOCK_TIME_IS_VALID(latency) ? latency : 0;
        if (value == channel->producerLatency) {
            return;
        }
        channel->producerLatency = value;
        // Takes a strong reference, or null once the receiver is gone. The message is posted after
        // unlocking, since bus sync handlers run in this thread and could need the lock.
        receiver = static_cast<GstElement*>(g_weak_ref_get(&channel->receiver));
    }
    if (receiver) {
        gst_element_post_message(receiver, gst_message_new_latency(GST_OBJECT(receiver)));
        gst_object_unref(receiver);
    }
}

}  // namespace tavrin::bridge

namespace tavrin {

bool registerProgramAudioBridge() {
    // Tested outside the static, so a call made too early does not fix the result at false.
    if (!gst_is_initialized()) {
        return false;
    }
    static const bool registered = [] {
        if (!bridge::bridgeDebug) {
            GST_DEBUG_CATEGORY_INIT(bridge::bridgeDebug, "tavrin-audio-bridge", 0,
                                    "PROGRAM timestamp-preserving PCM transport");
        }
        if (!gst_element_register(nullptr, "tavrinaudiosink", GST_RANK_NONE,
                                  bridge::audioSinkType())) {
            return false;
        }
        return gst_element_register(nullptr, "tavrinaudiosrc", GST_RANK_NONE,
                                    bridge::audioSourceType())
               == TRUE;
    }();
    return registered;
}

void disconnectProgramAudioProducer(GstElement* element) {
    if (!element || !G_TYPE_CHECK_INSTANCE_TYPE(element, bridge::audioSinkType())) {
        return;
    }
    bridge::disconnectSink(element);
}

}  // namespace tavrin
