// "tavrinaudiosink": ends a producer pipeline and queues its PCM, stamped with the absolute
// clock time at which it is due, in a PROGRAM PCM channel.

#include "program_audio/program_audio_bridge.h"

#include "platform/audio/audio_thread_priority.h"
#include "program_audio/program_audio_bridge_channel.h"

#include <gst/base/gstbasesink.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#define GST_CAT_DEFAULT tavrin::bridge::bridgeDebug

namespace tavrin::bridge {
namespace {

struct SinkState {
    std::atomic<bool> disconnected{false};
    // Running time at which the audio rendered last ended (streaming thread only).
    GstClockTime renderedUntil = GST_CLOCK_TIME_NONE;
    std::string channelName = "default";
    std::shared_ptr<Channel> channel;  // object lock
};

struct TavrinAudioSink {
    GstBaseSink parent;
    SinkState* state;
};

struct TavrinAudioSinkClass {
    GstBaseSinkClass parent_class;
};

enum { PROP_0, PROP_CHANNEL };

GstBaseSinkClass* sinkParentClass = nullptr;

SinkState* stateOf(gpointer object) {
    return reinterpret_cast<TavrinAudioSink*>(object)->state;
}

std::shared_ptr<Channel> heldChannel(GstBaseSink* sink) {
    GST_OBJECT_LOCK(sink);
    std::shared_ptr<Channel> channel = stateOf(sink)->channel;
    GST_OBJECT_UNLOCK(sink);
    return channel;
}

void resetIfProducer(const std::shared_ptr<Channel>& channel, const void* sink, bool release) {
    if (!channel) {
        return;
    }
    {
        std::lock_guard guard(channel->lock);
        if (channel->producer != sink) {
            return;
        }
        channel->clearLocked();
        if (release) {
            channel->producer = nullptr;
        }
    }
    channel->wake.notify_all();
}

void sinkSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    switch (id) {
        case PROP_CHANNEL: {
            const gchar* name = g_value_get_string(value);
            GST_OBJECT_LOCK(object);
            SinkState* state = stateOf(object);
            if (!state->channel) {
                state->channelName = name ? name : "default";
            }
            GST_OBJECT_UNLOCK(object);
            break;
        }
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void sinkGetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    switch (id) {
        case PROP_CHANNEL:
            GST_OBJECT_LOCK(object);
            g_value_set_string(value, stateOf(object)->channelName.c_str());
            GST_OBJECT_UNLOCK(object);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void sinkFinalize(GObject* object) {
    auto* sink = reinterpret_cast<TavrinAudioSink*>(object);
    delete sink->state;
    sink->state = nullptr;
    G_OBJECT_CLASS(sinkParentClass)->finalize(object);
}

gboolean sinkStart(GstBaseSink* sink) {
    SinkState* state = stateOf(sink);
    std::shared_ptr<Channel> channel;
    GST_OBJECT_LOCK(sink);
    if (state->disconnected.load()) {
        state->channel.reset();
        GST_OBJECT_UNLOCK(sink);
        return TRUE;
    }
    channel = findChannel(state->channelName);
    state->channel = channel;
    {
        std::lock_guard guard(channel->lock);
        channel->producer = sink;
        channel->clearLocked();
    }
    GST_OBJECT_UNLOCK(sink);
    // The last sink to start is the producer; waiters see the new generation.
    channel->wake.notify_all();
    updateProducerLatency(channel, 0, sink);
    return TRUE;
}

gboolean sinkStop(GstBaseSink* sink) {
    GST_OBJECT_LOCK(sink);
    std::shared_ptr<Channel> channel = std::move(stateOf(sink)->channel);
    stateOf(sink)->channel.reset();
    GST_OBJECT_UNLOCK(sink);
    updateProducerLatency(channel, 0, sink);
    resetIfProducer(channel, sink, true);
    return TRUE;
}

// A segment whose first sample follows the audio rendered last, in running time: the next pass
// of a segment loop, or the next file of a gapless join (a new stream), not a new start.
bool continuesRenderedAudio(const SinkState& state, GstEvent* event) {
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    if (!segment || segment->format != GST_FORMAT_TIME
        || !GST_CLOCK_TIME_IS_VALID(state.renderedUntil))
        return false;
    const GstClockTime start =
        gst_segment_to_running_time(segment, GST_FORMAT_TIME, segment->start);
    if (!GST_CLOCK_TIME_IS_VALID(start))
        return false;
    const GstClockTime gap =
        start > state.renderedUntil ? start - state.renderedUntil : state.renderedUntil - start;
    return gap < GST_MSECOND;
}

gboolean sinkEvent(GstBaseSink* sink, GstEvent* event) {
    // Serialized events come on the producer's streaming thread, before its first buffer: raised
    // from here, that thread already runs ahead of other work when the deck starts and its first
    // audio is due, rather than from its first render on. The end of a flush comes on the thread
    // of whoever seeks, which is not raised.
    if (GST_EVENT_IS_SERIALIZED(event) && GST_EVENT_TYPE(event) != GST_EVENT_FLUSH_STOP)
        platform::raiseAudioThreadPriority();
    SinkState* state = stateOf(sink);
    switch (GST_EVENT_TYPE(event)) {
        case GST_EVENT_FLUSH_START:
            state->renderedUntil = GST_CLOCK_TIME_NONE;
            resetIfProducer(heldChannel(sink), sink, false);
            break;
        // A new stream is a new start unless its segment follows the audio rendered last: the
        // segment that comes before its first buffer decides.
        case GST_EVENT_SEGMENT:
            if (!continuesRenderedAudio(*state, event)) {
                state->renderedUntil = GST_CLOCK_TIME_NONE;
                resetIfProducer(heldChannel(sink), sink, false);
            }
            break;
        default:
            break;
    }
    const gboolean handled = sinkParentClass->event(sink, event);
    updateProducerLatency(heldChannel(sink), gst_base_sink_get_latency(sink), sink);
    return handled;
}

gboolean sinkSendEvent(GstElement* element, GstEvent* event) {
    const bool latency = GST_EVENT_TYPE(event) == GST_EVENT_LATENCY;
    const gboolean handled = GST_ELEMENT_CLASS(sinkParentClass)->send_event(element, event);
    if (latency) {
        auto* sink = GST_BASE_SINK(element);
        updateProducerLatency(heldChannel(sink), gst_base_sink_get_latency(sink), sink);
    }
    return handled;
}

bool acceptsLocked(const Channel& channel, const SinkState* state, const void* sink) {
    return !state->disconnected.load() && channel.producer == sink && channel.receiverActive;
}

GstFlowReturn sinkRender(GstBaseSink* sink, GstBuffer* buffer) {
    // The producer's thread that decodes and hands over this audio (a no-op once raised).
    platform::raiseAudioThreadPriority();
    SinkState* state = stateOf(sink);
    std::shared_ptr<Channel> channel = heldChannel(sink);
    if (!channel) {
        return GST_FLOW_FLUSHING;
    }
    updateProducerLatency(channel, gst_base_sink_get_latency(sink), sink);

    guint64 generation = 0;
    {
        std::lock_guard guard(channel->lock);
        if (!acceptsLocked(*channel, state, sink)) {
            return GST_FLOW_OK;
        }
        generation = channel->generation;
    }

    const gsize size = gst_buffer_get_size(buffer);
    if (size == 0) {
        return GST_FLOW_OK;
    }
    if (size % kBytesPerFrame != 0 || !GST_BUFFER_PTS_IS_VALID(buffer)) {
        GST_ELEMENT_ERROR(sink, STREAM, FORMAT,
                          ("PROGRAM audio requires timestamped 48 kHz stereo float PCM"),
                          (nullptr));
        return GST_FLOW_ERROR;
    }

    GST_OBJECT_LOCK(sink);
    const GstClockTime running =
        gst_segment_to_running_time(&sink->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    GST_OBJECT_UNLOCK(sink);
    const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(sink));
    if (!GST_CLOCK_TIME_IS_VALID(running) || !GST_CLOCK_TIME_IS_VALID(base)
        || running >= G_MAXUINT64 - base) {
        GST_ELEMENT_ERROR(sink, STREAM, FORMAT, ("PROGRAM audio has an invalid playback timestamp"),
                          (nullptr));
        return GST_FLOW_ERROR;
    }

    GstBuffer* copy = gst_buffer_copy(buffer);
    if (!copy) {
        return GST_FLOW_ERROR;
    }
    GST_BUFFER_PTS(copy) = running + base;
    GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(copy) = framesDuration(size / kBytesPerFrame);
    state->renderedUntil = running + GST_BUFFER_DURATION(copy);

    {
        std::unique_lock guard(channel->lock);
        if (!acceptsLocked(*channel, state, sink) || channel->generation != generation) {
            guard.unlock();
            gst_buffer_unref(copy);
            return GST_FLOW_OK;
        }
        const guint64 capacity =
            gst_util_uint64_scale(channel->maxQueuedTime, kBytesPerSecond, GST_SECOND);
        // The receiver stopped pulling (its thread, or the output's behind it, is not running):
        // the oldest audio, which is late by now, makes room for the newest. The rest plays at
        // its time once the receiver runs again; dropping the whole backlog would also drop the
        // audio still due, and leave the output silent for longer than the stop.
        channel->makeRoomLocked(size, capacity);
        channel->queuedBytes += size;
        channel->queue.push_back(copy);
        GST_LOG_OBJECT(sink,
                       "PCM producer bytes=%zu pts=%" GST_TIME_FORMAT " base=%" GST_TIME_FORMAT
                       " running=%" GST_TIME_FORMAT " latency=%" GST_TIME_FORMAT,
                       static_cast<size_t>(size), GST_TIME_ARGS(GST_BUFFER_PTS(copy)),
                       GST_TIME_ARGS(base), GST_TIME_ARGS(running),
                       GST_TIME_ARGS(channel->producerLatency));
    }
    channel->wake.notify_one();
    return GST_FLOW_OK;
}

// How far ahead of its time a producer hands its audio over. The program mixer waits for each
// branch only as long as its latency, so audio handed over just in time leaves the threads between
// a deck and the mixer (the deck's own, the program source's) nothing to spare when a processor
// stops for a while. Handing over earlier costs no latency: the audio keeps its timestamps and
// plays at its own time; only the wait for it moves. The end (and so the end of stream) keeps
// its time.
constexpr GstClockTime kHandOverLead = 40 * GST_MSECOND;

void sinkGetTimes(GstBaseSink* sink, GstBuffer* buffer, GstClockTime* start, GstClockTime* end) {
    *start = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : GST_BUFFER_DTS(buffer);
    *end = GST_CLOCK_TIME_NONE;
    if (!GST_CLOCK_TIME_IS_VALID(*start))
        return;
    if (GST_BUFFER_DURATION_IS_VALID(buffer))
        *end = *start + GST_BUFFER_DURATION(buffer);
    // The segment changes on the streaming thread only, which this runs on. The lead is in
    // running time: media time runs `rate` times as fast.
    const double rate = std::abs(sink->segment.rate);
    const auto lead = GstClockTime(double(kHandOverLead) * (rate > 0.0 ? rate : 1.0));
    *start =
        *start > sink->segment.start + lead ? *start - lead : std::min(*start, sink->segment.start);
}

void sinkClassInit(gpointer klass, gpointer) {
    auto* objectClass = G_OBJECT_CLASS(klass);
    auto* elementClass = GST_ELEMENT_CLASS(klass);
    auto* baseClass = GST_BASE_SINK_CLASS(klass);
    sinkParentClass = GST_BASE_SINK_CLASS(g_type_class_peek_parent(klass));

    objectClass->set_property = sinkSetProperty;
    objectClass->get_property = sinkGetProperty;
    objectClass->finalize = sinkFinalize;
    g_object_class_install_property(
        objectClass, PROP_CHANNEL,
        g_param_spec_string(
            "channel", "Channel", "PROGRAM PCM channel", "default",
            GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY)));

    gst_element_class_add_pad_template(
        elementClass, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                           gst_caps_from_string(kProgramAudioCaps)));
    gst_element_class_set_static_metadata(
        elementClass, "PROGRAM PCM sender", "Sink/Audio",
        "Preserves PCM and playback time across the PROGRAM pipeline boundary", "Tavrin");
    elementClass->send_event = sinkSendEvent;

    baseClass->start = sinkStart;
    baseClass->stop = sinkStop;
    baseClass->event = sinkEvent;
    baseClass->render = sinkRender;
    baseClass->get_times = sinkGetTimes;
}

void sinkInstanceInit(GTypeInstance* instance, gpointer) {
    auto* sink = reinterpret_cast<TavrinAudioSink*>(instance);
    sink->state = new SinkState;
    gst_base_sink_set_sync(GST_BASE_SINK(sink), TRUE);
}

}  // namespace

GType audioSinkType() {
    static const GType type = g_type_register_static_simple(
        GST_TYPE_BASE_SINK, "TavrinAudioSink", sizeof(TavrinAudioSinkClass), sinkClassInit,
        sizeof(TavrinAudioSink), sinkInstanceInit, GTypeFlags(0));
    return type;
}

void disconnectSink(GstElement* element) {
    auto* sink = GST_BASE_SINK(element);
    SinkState* state = stateOf(sink);
    state->disconnected.store(true);
    GST_OBJECT_LOCK(sink);
    std::shared_ptr<Channel> channel = std::move(state->channel);
    state->channel.reset();
    GST_OBJECT_UNLOCK(sink);
    resetIfProducer(channel, sink, true);
}

}  // namespace tavrin::bridge
