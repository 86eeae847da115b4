// "tavrinaudiosrc": one input branch of the PROGRAM pipeline. Waits for queued PCM of its
// channel and pushes it at its own pipeline's running time; it never makes up silence.

#include "program_audio/program_audio_bridge.h"
#include "program_audio/program_audio_bridge_channel.h"

#include <gst/base/gstpushsrc.h>

#include <atomic>

// The log call in sourceCreate writes to the bridge's debug category through this define.
#define GST_CAT_DEFAULT tavrin::bridge::bridgeDebug

namespace tavrin::bridge {
namespace {

// GLib allocates the element instance without running C++ constructors, so these members live in a
// separate object that sourceInstanceInit creates and sourceFinalize deletes. It outlasts a stop
// and a new start, which is why sourceStart has to reset the flags that must not carry over.
struct SourceState {
    std::string channelName = "default";
    // Set from a successful sourceStart until sourceStop. Null means no channel is claimed, and
    // sourceCreate then returns GST_FLOW_FLUSHING.
    std::shared_ptr<Channel> channel;  // object lock
    // sourceStart copies this into the channel, so a change made later reaches the channel at the
    // next start, while the latency query uses it at once.
    guint64 bufferTime = kDefaultBufferTime;
    guint64 latencyTime = kDefaultLatencyTime;
    std::atomic<bool> flushing{false};
    // Generation of the last chunk handed downstream. It has meaning once segmentStarted is true;
    // a different generation after that makes sourceCreate restart the stream.
    guint64 lastGeneration = 0;
    bool segmentStarted = false;
};

struct TavrinAudioSource {
    GstPushSrc parent;
    SourceState* state;
};

struct TavrinAudioSourceClass {
    GstPushSrcClass parent_class;
};

enum { PROP_0, PROP_CHANNEL, PROP_BUFFER_TIME, PROP_LATENCY_TIME };

GstPushSrcClass* sourceParentClass = nullptr;

SourceState* stateOf(gpointer object) {
    return reinterpret_cast<TavrinAudioSource*>(object)->state;
}

// The returned reference keeps the channel alive after the object lock is released, even if
// sourceStop gives up the element's own reference meanwhile.
std::shared_ptr<Channel> heldChannel(GstBaseSrc* source) {
    GST_OBJECT_LOCK(source);
    std::shared_ptr<Channel> channel = stateOf(source)->channel;
    GST_OBJECT_UNLOCK(source);
    return channel;
}

// The cap is one below G_MAXUINT64 because that value is GST_CLOCK_TIME_NONE and would read as no
// time at all. Comparing against limit - b avoids the overflow of a + b: with a = limit - 5 and b
// = 10, a exceeds limit - 10 and the result is limit. b itself must not exceed the limit, or the
// subtraction wraps.
guint64 saturatingAdd(guint64 a, guint64 b) {
    constexpr guint64 limit = G_MAXUINT64 - 1;
    return a > limit - b ? limit : a + b;
}

void sourceSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    SourceState* state = stateOf(object);
    GST_OBJECT_LOCK(object);
    switch (id) {
        case PROP_CHANNEL:
            // A held channel fixes the name, so a rename during a run is ignored; otherwise the
            // property would report a channel other than the one being read.
            if (!state->channel) {
                const gchar* name = g_value_get_string(value);
                state->channelName = name ? name : "default";
            }
            break;
        case PROP_BUFFER_TIME:
            state->bufferTime = g_value_get_uint64(value);
            break;
        case PROP_LATENCY_TIME:
            state->latencyTime = g_value_get_uint64(value);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
    GST_OBJECT_UNLOCK(object);
}

void sourceGetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    SourceState* state = stateOf(object);
    GST_OBJECT_LOCK(object);
    switch (id) {
        case PROP_CHANNEL:
            g_value_set_string(value, state->channelName.c_str());
            break;
        case PROP_BUFFER_TIME:
            g_value_set_uint64(value, state->bufferTime);
            break;
        case PROP_LATENCY_TIME:
            g_value_set_uint64(value, state->latencyTime);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
    GST_OBJECT_UNLOCK(object);
}

void sourceFinalize(GObject* object) {
    auto* source = reinterpret_cast<TavrinAudioSource*>(object);
    delete source->state;
    source->state = nullptr;
    G_OBJECT_CLASS(sourceParentClass)->finalize(object);
}

// Undoes the claim made in sourceStart, for a start that fails later on and for sourceStop. The
// caller must hold the channel's lock.
void releaseReceiverLocked(Channel& channel) {
    channel.receiverActive = false;
    g_weak_ref_set(&channel.receiver, nullptr);
    channel.clearLocked();
}

gboolean sourceStart(GstBaseSrc* source) {
    SourceState* state = stateOf(source);
    GST_OBJECT_LOCK(source);
    // Name and buffer time are read under the object lock, which is let go before the channel's
    // lock is taken.
    std::shared_ptr<Channel> channel = findChannel(state->channelName);
    const guint64 bufferTime = state->bufferTime;
    GST_OBJECT_UNLOCK(source);

    {
        std::lock_guard guard(channel->lock);
        // A channel has one receiver at a time. A refused source leaves its own channel pointer
        // null, so its sourceStop cannot release the claim of the source that holds the channel.
        if (channel->receiverActive) {
            GST_ELEMENT_ERROR(source, RESOURCE, BUSY,
                              ("PROGRAM audio channel already has a receiver"), (nullptr));
            return FALSE;
        }
        channel->clearLocked();
        channel->maxQueuedTime = bufferTime;
        channel->receiverActive = true;
        g_weak_ref_set(&channel->receiver, source);
    }

    GstCaps* caps = gst_caps_from_string(kProgramAudioCaps);
    const gboolean capsSet = gst_base_src_set_caps(source, caps);
    gst_caps_unref(caps);
    // The claim has to be given back here, or the next start on this channel would fail as busy.
    if (!capsSet) {
        std::lock_guard guard(channel->lock);
        releaseReceiverLocked(*channel);
        return FALSE;
    }

    GST_OBJECT_LOCK(source);
    state->channel = channel;
    GST_OBJECT_UNLOCK(source);
    // sourceStop leaves the flag set, so without this reset a restarted element would return
    // GST_FLOW_FLUSHING from its first create call.
    state->flushing.store(false);
    // The first chunk after a start must not count as a producer restart, whatever generation the
    // previous run ended with.
    state->segmentStarted = false;
    return TRUE;
}

gboolean sourceStop(GstBaseSrc* source) {
    SourceState* state = stateOf(source);
    state->flushing.store(true);
    GST_OBJECT_LOCK(source);
    // Taken out under the object lock, so that a later heldChannel call finds null, and released
    // under the channel's lock afterwards.
    std::shared_ptr<Channel> channel = std::move(state->channel);
    state->channel.reset();
    GST_OBJECT_UNLOCK(source);
    if (channel) {
        {
            std::lock_guard guard(channel->lock);
            releaseReceiverLocked(*channel);
        }
        channel->wake.notify_all();
    }
    return TRUE;
}

gboolean sourceUnlock(GstBaseSrc* source) {
    SourceState* state = stateOf(source);
    std::shared_ptr<Channel> channel = heldChannel(source);
    if (channel) {
        {
            std::lock_guard guard(channel->lock);
            // The flag is set under the lock that the wait in sourceCreate holds while it checks
            // its condition. Set without it, the change could fall between that check and the
            // sleep, the notification would be lost, and the streaming thread would sleep on until
            // the next wake-up.
            state->flushing.store(true);
        }
        channel->wake.notify_all();
    } else {
        state->flushing.store(true);
    }
    return TRUE;
}

// Until this runs, sourceCreate keeps returning GST_FLOW_FLUSHING, even with PCM in the queue.
gboolean sourceUnlockStop(GstBaseSrc* source) {
    stateOf(source)->flushing.store(false);
    return TRUE;
}

// Answers the latency query from the two properties and the producer's own latency; other queries
// go to the parent class.
gboolean sourceQuery(GstBaseSrc* source, GstQuery* query) {
    if (GST_QUERY_TYPE(query) != GST_QUERY_LATENCY) {
        return GST_BASE_SRC_CLASS(sourceParentClass)->query(source, query);
    }
    SourceState* state = stateOf(source);
    GST_OBJECT_LOCK(source);
    const guint64 bufferTime = state->bufferTime;
    const guint64 latencyTime = state->latencyTime;
    std::shared_ptr<Channel> channel = state->channel;
    GST_OBJECT_UNLOCK(source);
    guint64 producerLatency = 0;
    if (channel) {
        std::lock_guard guard(channel->lock);
        producerLatency = channel->producerLatency;
    }
    const guint64 minimum = saturatingAdd(latencyTime, producerLatency);
    // Taking the larger of the two times keeps the maximum from falling below the minimum. With a
    // buffer time of 200 ms, a latency time of 20 ms and a producer latency of 30 ms, the answer
    // is 50 ms to 230 ms.
    const guint64 maximum = saturatingAdd(std::max(bufferTime, latencyTime), producerLatency);
    gst_query_set_latency(query, TRUE, minimum, maximum);
    return TRUE;
}

// Tells downstream that the producer started over: its old position is gone.
bool restartStream(GstBaseSrc* source, GstClockTime position) {
    // Both flush events carry one sequence number, which marks them as a single flush for elements
    // downstream.
    const guint32 seqnum = gst_util_seqnum_next();
    GstEvent* start = gst_event_new_flush_start();
    gst_event_set_seqnum(start, seqnum);
    // FALSE keeps the running time as it is. The chunks that follow are still stamped against the
    // same base time, so a reset to zero would put them out of place.
    GstEvent* stop = gst_event_new_flush_stop(FALSE);
    gst_event_set_seqnum(stop, seqnum);
    if (!gst_pad_push_event(source->srcpad, start)) {
        return false;
    }
    if (!gst_pad_push_event(source->srcpad, stop)) {
        return false;
    }
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    // With the segment starting at 0, a timestamp in it equals the running time, which is what
    // sourceCreate puts on its chunks.
    segment.start = 0;
    segment.position = position;
    return gst_base_src_new_segment(source, &segment) == TRUE;
}

// The whole buffers queued right after `chunk` that carry on from it, appended up to a chunk's
// size. The mixer takes two pushes ahead of what it mixes, so audio a producer handed over ahead
// of its time then waits in the mixer, where a stop of this thread cannot keep it back, instead
// of here. Under the channel's lock.
GstBuffer* appendFollowing(Channel& channel, GstBuffer* chunk) {
    // Pieces are stamped to the nanosecond from frame counts; half a frame apart is one stream.
    constexpr GstClockTime kHalfFrame = GST_SECOND * kBytesPerFrame / (2 * kBytesPerSecond);
    if (!GST_BUFFER_PTS_IS_VALID(chunk))
        return chunk;
    gsize bytes = gst_buffer_get_size(chunk);
    while (!channel.queue.empty()) {
        GstBuffer* next = channel.queue.front();
        const gsize nextBytes = gst_buffer_get_size(next);
        // The end is worked out from the first timestamp and the total frame count, so the
        // rounding of single pieces does not add up over a long run.
        const GstClockTime end = GST_BUFFER_PTS(chunk) + framesDuration(bytes / kBytesPerFrame);
        // A buffer flagged DISCONT has to stay separate because joining keeps the first buffer's
        // flags and would lose the mark. As an example at 48000 frames a second, half a frame is
        // 10416 ns: a buffer 5000 ns off the expected end is joined, one 20000 ns off is left for
        // the next call.
        if (bytes + nextBytes > kMaxChunkBytes
            || GST_BUFFER_FLAG_IS_SET(next, GST_BUFFER_FLAG_DISCONT)
            || !GST_BUFFER_PTS_IS_VALID(next)
            || (GST_BUFFER_PTS(next) > end ? GST_BUFFER_PTS(next) - end
                                           : end - GST_BUFFER_PTS(next))
                   > kHalfFrame)
            break;
        // Popped before the join, since gst_buffer_append takes over both references and may
        // return a different buffer than it was given.
        channel.queue.pop_front();
        // The byte count is unsigned; taking off no more than it holds keeps it from wrapping to a
        // huge value.
        channel.queuedBytes -= std::min<guint64>(nextBytes, channel.queuedBytes);
        chunk = gst_buffer_append(chunk, next);
        bytes += nextBytes;
        GST_BUFFER_DURATION(chunk) = framesDuration(bytes / kBytesPerFrame);
    }
    return chunk;
}

// Takes a chunk under the channel's lock, then does the timeline work and event pushes without
// that lock, and finally checks under it again that the chunk still counts. Dropping a chunk goes
// round the loop, so the call returns only with audio, a flush or an error.
GstFlowReturn sourceCreate(GstPushSrc* pushSource, GstBuffer** out) {
    auto* source = GST_BASE_SRC(pushSource);
    SourceState* state = stateOf(source);
    std::shared_ptr<Channel> channel = heldChannel(source);
    if (!channel) {
        return GST_FLOW_FLUSHING;
    }

    // Lives outside the loop so that the first chunk kept after one or more late ones is marked as
    // a discontinuity.
    bool dropped = false;
    for (;;) {
        GstBuffer* chunk = nullptr;
        bool discontinuity = false;
        guint64 generation = 0;
        {
            std::unique_lock guard(channel->lock);
            channel->wake.wait(guard,
                               [&] { return state->flushing.load() || !channel->queue.empty(); });
            // A flush goes before queued audio, which stays in the queue.
            if (state->flushing.load()) {
                return GST_FLOW_FLUSHING;
            }
            GstBuffer* front = channel->queue.front();
            const gsize frontSize = gst_buffer_get_size(front);
            const guint64 offset = channel->frontOffset;
            // A large buffer leaves in several calls, with frontOffset as the place reached. If
            // the limit were 4096 bytes, a buffer of 10000 would give 4096, 4096 and 1808.
            const guint64 chunkSize = std::min<guint64>(frontSize - offset, kMaxChunkBytes);
            if (offset == 0 && chunkSize == frontSize) {
                chunk = front;
                // The chunk takes over the queue's reference. The empty slot keeps the clean-up
                // below from releasing the buffer a second time.
                channel->queue.front() = nullptr;
            } else {
                chunk = gst_buffer_copy_region(front, GST_BUFFER_COPY_ALL, offset, chunkSize);
                if (!chunk) {
                    return GST_FLOW_ERROR;
                }
                if (offset != 0) {
                    // The copy carries the flags of the whole buffer, but a break lies before its
                    // first piece only.
                    GST_BUFFER_FLAG_UNSET(chunk, GST_BUFFER_FLAG_DISCONT);
                }
                const guint64 offsetFrames = offset / kBytesPerFrame;
                const guint64 endFrames = (offset + chunkSize) / kBytesPerFrame;
                GST_BUFFER_PTS(chunk) = GST_BUFFER_PTS(front) + framesDuration(offsetFrames);
                GST_BUFFER_DTS(chunk) = GST_CLOCK_TIME_NONE;
                // The difference of two rounded positions, not the rounded length of the piece,
                // makes each piece end exactly where the next begins.
                GST_BUFFER_DURATION(chunk) =
                    framesDuration(endFrames) - framesDuration(offsetFrames);
            }
            channel->frontOffset += chunkSize;
            if (channel->frontOffset >= frontSize) {
                if (channel->queue.front()) {
                    gst_buffer_unref(channel->queue.front());
                }
                channel->queue.pop_front();
                // The next buffer is again read from its start, which appendFollowing relies on
                // when it takes whole buffers.
                channel->frontOffset = 0;
            }
            channel->queuedBytes -= std::min<guint64>(chunkSize, channel->queuedBytes);
            if (offset == 0 && chunkSize == frontSize)
                chunk = appendFollowing(*channel, chunk);
            // Mark and generation are read under the same lock as the chunk, so they describe the
            // moment it was taken. The mark is used up by this read.
            discontinuity = channel->discontinuityPending;
            channel->discontinuityPending = false;
            generation = channel->generation;
        }

        const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(source));
        if (!GST_CLOCK_TIME_IS_VALID(base)) {
            gst_buffer_unref(chunk);
            GST_ELEMENT_ERROR(source, STREAM, FORMAT,
                              ("PROGRAM audio output has no valid timeline"), (nullptr));
            return GST_FLOW_ERROR;
        }
        // Queued timestamps are on the clock; taking off the base time gives running time. With a
        // base of 5.0 s, a chunk at 5.2 s becomes 0.2 s and one at 4.9 s is dropped, where the
        // unsigned subtraction would wrap.
        if (GST_BUFFER_PTS(chunk) < base) {
            // Due before this pipeline started: it can never play in time.
            gst_buffer_unref(chunk);
            dropped = true;
            continue;
        }
        GST_BUFFER_PTS(chunk) -= base;

        bool newSegment = false;
        // The first chunk of a run needs no restart, as nothing of an older generation has gone
        // downstream yet.
        if (state->segmentStarted && generation != state->lastGeneration) {
            if (!restartStream(source, GST_BUFFER_PTS(chunk))) {
                gst_buffer_unref(chunk);
                // A flush makes the pad refuse events as well, so this failure is the expected end
                // of the call and not an error to report.
                if (state->flushing.load()) {
                    return GST_FLOW_FLUSHING;
                }
                GST_ELEMENT_ERROR(
                    source, STREAM, FAILED,
                    ("Could not reset the PROGRAM audio input after a playback segment change"),
                    (nullptr));
                return GST_FLOW_ERROR;
            }
            newSegment = true;
        }

        {
            // The lock was free during the event pushes, so a flush or a new generation may have
            // come in since the chunk was taken.
            std::unique_lock guard(channel->lock);
            if (state->flushing.load()) {
                guard.unlock();
                gst_buffer_unref(chunk);
                return GST_FLOW_FLUSHING;
            }
            // lastGeneration is still the old one here, so after a start the next chunk goes
            // through restartStream again for its own generation.
            if (channel->generation != generation) {
                guard.unlock();
                gst_buffer_unref(chunk);
                continue;
            }
        }
        state->segmentStarted = true;
        state->lastGeneration = generation;
        if (dropped || discontinuity || newSegment) {
            GST_BUFFER_FLAG_SET(chunk, GST_BUFFER_FLAG_DISCONT);
        }
        GST_LOG_OBJECT(source,
                       "PCM receiver pts=%" GST_TIME_FORMAT " base=%" GST_TIME_FORMAT
                       " generation=%llu",
                       GST_TIME_ARGS(GST_BUFFER_PTS(chunk)), GST_TIME_ARGS(base),
                       static_cast<unsigned long long>(generation));
        *out = chunk;
        return GST_FLOW_OK;
    }
}

void sourceClassInit(gpointer klass, gpointer) {
    auto* objectClass = G_OBJECT_CLASS(klass);
    auto* elementClass = GST_ELEMENT_CLASS(klass);
    auto* baseClass = GST_BASE_SRC_CLASS(klass);
    auto* pushClass = GST_PUSH_SRC_CLASS(klass);
    // Kept for sourceFinalize and sourceQuery, which pass work on to the parent class.
    sourceParentClass = GST_PUSH_SRC_CLASS(g_type_class_peek_parent(klass));

    objectClass->set_property = sourceSetProperty;
    objectClass->get_property = sourceGetProperty;
    objectClass->finalize = sourceFinalize;
    const auto flags =
        GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
    g_object_class_install_property(
        objectClass, PROP_CHANNEL,
        g_param_spec_string("channel", "Channel", "PROGRAM PCM channel", "default", flags));
    g_object_class_install_property(
        objectClass, PROP_BUFFER_TIME,
        g_param_spec_uint64("buffer-time", "Buffer time", "Maximum queued PCM time in nanoseconds",
                            1, G_MAXUINT64 - 1, kDefaultBufferTime, flags));
    g_object_class_install_property(
        objectClass, PROP_LATENCY_TIME,
        g_param_spec_uint64("latency-time", "Latency time", "Delivery latency in nanoseconds", 0,
                            G_MAXUINT64 - 1, kDefaultLatencyTime, flags));

    // GstBaseSrc builds its pad from the class template named src, so the template must exist
    // before an instance is made. Its caps are those sourceStart sets.
    gst_element_class_add_pad_template(
        elementClass, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                           gst_caps_from_string(kProgramAudioCaps)));
    gst_element_class_set_static_metadata(
        elementClass, "PROGRAM PCM receiver", "Source/Audio",
        "Waits for real PCM without fabricating silence or discarding queued audio", "Tavrin");

    baseClass->start = sourceStart;
    baseClass->stop = sourceStop;
    baseClass->unlock = sourceUnlock;
    baseClass->unlock_stop = sourceUnlockStop;
    baseClass->query = sourceQuery;
    pushClass->create = sourceCreate;
}

void sourceInstanceInit(GTypeInstance* instance, gpointer) {
    auto* source = reinterpret_cast<TavrinAudioSource*>(instance);
    source->state = new SourceState;
    // A live source gives no data in PAUSED and takes part in the pipeline's latency, which
    // sourceQuery reports.
    gst_base_src_set_live(GST_BASE_SRC(source), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(source), GST_FORMAT_TIME);
    // The base class would otherwise replace the timestamps that sourceCreate works out from the
    // producer's.
    gst_base_src_set_do_timestamp(GST_BASE_SRC(source), FALSE);
}

}  // namespace

// The static local registers the type once, even if several threads make the first call together;
// later calls return the same type.
GType audioSourceType() {
    static const GType type = g_type_register_static_simple(
        GST_TYPE_PUSH_SRC, "TavrinAudioSource", sizeof(TavrinAudioSourceClass), sourceClassInit,
        sizeof(TavrinAudioSource), sourceInstanceInit, GTypeFlags(0));
    return type;
}

}  // namespace tavrin::bridge
