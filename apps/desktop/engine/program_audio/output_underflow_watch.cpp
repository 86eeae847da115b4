#include "program_audio/output_underflow_watch.h"

#include <gst/audio/audio.h>
#include <gst/base/gstbasesink.h>

#include <QDebug>

#include <algorithm>
#include <atomic>
#include <cstring>

GST_DEBUG_CATEGORY_STATIC(underflowDebug);
#define GST_CAT_DEFAULT underflowDebug

namespace tavrin {
namespace {

constexpr GstClockTime kLineInterval = GST_SECOND;
// The sound server starts a stream up to a second or two after the sink starts playing; the
// sink takes no sound until then.
constexpr GstClockTime kStartup = 3 * GST_SECOND;
// A sink that holds a buffer this long before taking it had no room for it.
constexpr GstClockTime kWaitedForRoom = 2 * GST_MSECOND;

double toMs(GstClockTime time) {
    return double(time) / double(GST_MSECOND);
}

// The sink's own chain function, and the account kept around it.
struct Watch {
    Watch(GstPadChainFunction chain, GstClockTime capacity)
        : chain(chain), underflows(capacity, kStartup) {}
    GstPadChainFunction chain;
    OutputUnderflows underflows;
    // The first time the sound server reported the stream ran dry since the last buffer came;
    // written on the sink's sound server thread.
    std::atomic<GstClockTime> serverRanDry{GST_CLOCK_TIME_NONE};
};

GQuark watchQuark() {
    static const GQuark quark = g_quark_from_static_string("tavrin-output-underflow-watch");
    return quark;
}

void deleteWatch(gpointer data) {
    delete static_cast<Watch*>(data);
}

GstClockTime monotonicNow() {
    return GstClockTime(g_get_monotonic_time()) * GST_USECOND;
}

GstClockTime durationOf(GstPad* pad, GstBuffer* buffer) {
    if (GST_BUFFER_DURATION_IS_VALID(buffer))
        return GST_BUFFER_DURATION(buffer);
    GstAudioInfo audio;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    const bool known = caps && gst_audio_info_from_caps(&audio, caps) && audio.bpf > 0;
    if (caps)
        gst_caps_unref(caps);
    return known ? gst_util_uint64_scale(gst_buffer_get_size(buffer) / audio.bpf, GST_SECOND,
                                         audio.rate)
                 : GST_CLOCK_TIME_NONE;
}

// The sink's chain, timed: when the buffer came, and when the sink took it (it waits while its
// buffer is full).
GstFlowReturn watchedChain(GstPad* pad, GstObject* parent, GstBuffer* buffer) {
    auto* watch = static_cast<Watch*>(g_object_get_qdata(G_OBJECT(parent), watchQuark()));
    const bool playing = GST_STATE(parent) == GST_STATE_PLAYING;
    const GstClockTime duration = durationOf(pad, buffer);
    const GstClockTime arrived = monotonicNow();
    // The first report since the last buffer came, before this one arrived.
    const GstClockTime serverRanDry = watch->serverRanDry.exchange(GST_CLOCK_TIME_NONE);
    const GstFlowReturn result = watch->chain(pad, parent, buffer);
    const GstClockTime taken = monotonicNow();
    // A report that came while the sink held this buffer tells of the wait for room.
    GstClockTime ranDryWhileTaken = watch->serverRanDry.load();
    if (!GST_CLOCK_TIME_IS_VALID(ranDryWhileTaken) || ranDryWhileTaken < arrived
        || !watch->serverRanDry.compare_exchange_strong(ranDryWhileTaken, GST_CLOCK_TIME_NONE))
        ranDryWhileTaken = GST_CLOCK_TIME_NONE;
    if (!playing || result != GST_FLOW_OK || !GST_CLOCK_TIME_IS_VALID(duration)) {
        watch->underflows.restart();
        return result;
    }
    GST_LOG_OBJECT(parent, "buffer of %" GST_TIME_FORMAT " waited for %" GST_TIME_FORMAT,
                   GST_TIME_ARGS(duration), GST_TIME_ARGS(taken - arrived));
    if (const auto line =
            watch->underflows.observe(arrived, taken, duration, serverRanDry, ranDryWhileTaken)) {
        qWarning().noquote() << QStringLiteral(
                                    "PROGRAM_AUDIO_UNDERFLOW %1 hole(s), %2 ms in all, longest "
                                    "%3 ms: the output ran out of sound")
                                    .arg(line->count)
                                    .arg(line->totalMs, 0, 'f', 1)
                                    .arg(line->longestMs, 0, 'f', 1);
    }
    return result;
}

// PulseAudio's sink tells of its stream running dry only through this warning, on the sound
// server thread of the sink that logs it.
constexpr const char* kServerCategory = "pulse";
constexpr const char* kServerRanDry = "Got underflow";

void noteServerRanDry(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*,
                      gint, GObject* object, GstDebugMessage* message, gpointer) {
    if (level != GST_LEVEL_WARNING || !G_IS_OBJECT(object)
        || std::strcmp(gst_debug_category_get_name(category), kServerCategory) != 0)
        return;
    auto* watch = static_cast<Watch*>(g_object_get_qdata(object, watchQuark()));
    if (!watch)
        return;
    const gchar* text = gst_debug_message_get(message);
    if (!text || std::strcmp(text, kServerRanDry) != 0)
        return;
    GstClockTime none = GST_CLOCK_TIME_NONE;
    watch->serverRanDry.compare_exchange_strong(none, monotonicNow());
}

void listenToServer() {
    static const bool listening = [] {
        gst_debug_add_log_function(noteServerRanDry, nullptr, nullptr);
        return true;
    }();
    (void)listening;
    GstDebugCategory* category = nullptr;
    GST_DEBUG_CATEGORY_GET(category, kServerCategory);
    if (category && gst_debug_category_get_threshold(category) < GST_LEVEL_WARNING)
        gst_debug_category_set_threshold(category, GST_LEVEL_WARNING);
}

}  // namespace

std::optional<OutputUnderflows::Line> OutputUnderflows::observe(
    GstClockTime arrived, GstClockTime taken, GstClockTime duration, GstClockTime serverRanDry,
    GstClockTime serverRanDryWhileTaken) {
    taken = std::max(taken, arrived);
    const GstClockTime waited = taken - arrived;
    if (!GST_CLOCK_TIME_IS_VALID(last_)) {
        // A report from before the stream started again tells of no hole in it.
        if (!GST_CLOCK_TIME_IS_VALID(started_))
            started_ = arrived;
        held_ = 0;
    } else {
        const GstClockTime elapsed = arrived > last_ ? arrived - last_ : 0;
        const GstClockTime counted = started_ + startup_;
        if (arrived >= counted) {
            const double estimated = elapsed > held_ ? toMs(elapsed - held_) : 0.0;
            const bool reported = GST_CLOCK_TIME_IS_VALID(serverRanDry) && serverRanDry >= counted;
            const double dry =
                reported && arrived > serverRanDry ? toMs(arrived - serverRanDry) : 0.0;
            const double hole = std::max(estimated, dry);
            if (reported && GST_CLOCK_TIME_IS_VALID(lastHoleEnd_)
                && serverRanDry < lastHoleEnd_ + capacity_) {
                // The last hole running on. Once logged, it stays as it was told (the report
                // came late), and only a wait the account finds on its own is a hole of its own.
                if (lastHolePending_) {
                    lengthenLastHole(hole);
                } else if (estimated > 0.0) {
                    count(estimated);
                }
                lastHoleEnd_ = arrived;
                lastHoleReported_ = true;
            } else if (hole > 0.0) {
                count(hole);
                lastHoleEnd_ = arrived;
                lastHoleReported_ = reported;
            }
        }
        held_ = elapsed < held_ ? held_ - elapsed : 0;
        // The server ran dry while the sink waited for room: what the sink held when the buffer
        // came lasted into the wait, the rest of it is a hole.
        if (GST_CLOCK_TIME_IS_VALID(serverRanDryWhileTaken)
            && serverRanDryWhileTaken >= started_ + startup_ && waited > held_)
            countFrom(arrived + held_, taken, toMs(waited - held_));
    }
    // A sink that made the buffer wait was full when it took it.
    const GstClockTime filled = std::min(held_ + duration, capacity_);
    held_ = waited > kWaitedForRoom ? capacity_ : filled - std::min(waited, filled);
    last_ = taken;
    if (pending_.count == 0)
        return std::nullopt;
    if (GST_CLOCK_TIME_IS_VALID(lastLine_) && taken < lastLine_ + kLineInterval)
        return std::nullopt;
    // A hole the server reported may run on while the sink's buffer lasts.
    if (lastHolePending_ && lastHoleReported_ && taken < lastHoleEnd_ + capacity_)
        return std::nullopt;
    lastLine_ = taken;
    const Line line = pending_;
    pending_ = Line{};
    lastHolePending_ = false;
    return line;
}

void OutputUnderflows::countFrom(GstClockTime begin, GstClockTime end, double holeMs) {
    if (lastHolePending_ && GST_CLOCK_TIME_IS_VALID(lastHoleEnd_) && begin <= lastHoleEnd_)
        lengthenLastHole(holeMs);
    else
        count(holeMs);
    lastHoleEnd_ = end;
    lastHoleReported_ = true;
}

void OutputUnderflows::lengthenLastHole(double holeMs) {
    lastHoleMs_ += holeMs;
    pending_.totalMs += holeMs;
    pending_.longestMs = std::max(pending_.longestMs, lastHoleMs_);
}

void OutputUnderflows::count(double holeMs) {
    ++pending_.count;
    pending_.totalMs += holeMs;
    pending_.longestMs = std::max(pending_.longestMs, holeMs);
    lastHoleMs_ = holeMs;
    lastHolePending_ = true;
}

void watchOutputUnderflows(GstElement* sink) {
    static const bool registered = [] {
        GST_DEBUG_CATEGORY_INIT(underflowDebug, "tavrinunderflow", 0,
                                "the program output running out of sound");
        return true;
    }();
    (void)registered;
    if (!GST_IS_BASE_SINK(sink)
        || !g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "buffer-time"))
        return;
    gint64 bufferUs = 0;
    g_object_get(sink, "buffer-time", &bufferUs, nullptr);
    if (bufferUs <= 0)
        return;
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    if (!pad)
        return;
    if (GstPadChainFunction chain = GST_PAD_CHAINFUNC(pad)) {
        g_object_set_qdata_full(G_OBJECT(sink), watchQuark(),
                                new Watch(chain, GstClockTime(bufferUs) * GST_USECOND),
                                deleteWatch);
        gst_pad_set_chain_function(pad, watchedChain);
        listenToServer();
    }
    gst_object_unref(pad);
}

}  // namespace tavrin
