/*
 * Plays the renderer's output on one PulseAudio sink and supervises it until a stop or a failure.
 * runPulseOutput builds the threaded main loop and the context, lets play() connect, resolve the
 * sink, open the stream and poll, and then tears everything down. Audio is produced in onWrite on
 * the main loop's thread while the calling thread polls; the two meet in Output, under the loop's
 * lock, and in the atomics of the render context. Device queries are answered by callbacks that
 * fill Output, and the poller judges the answers later.
 */
#include "pulse_output.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace tavrin::pfl {
namespace {

constexpr char kSystemDefault[] = "@system-default";
constexpr std::int64_t kDeviceCheckNs = 250'000'000;
constexpr std::int64_t kStatisticsNs = 1'000'000'000;
constexpr std::int64_t kStopFadeNs = 100'000'000;

// State shared with the PulseAudio main loop thread; everything but the atomics is touched only
// under the main loop's lock.
struct Output {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    RenderContext* render = nullptr;
    std::atomic<bool> recheck{false};

    // Answers of the device queries.
    bool sinkAnswered = false;
    bool sinkFound = false;
    std::uint32_t sinkIndex = PA_INVALID_INDEX;
    std::string sinkName;
    bool serverAnswered = false;
    std::string defaultSink;
};

// Holds the main loop's lock for a scope. Callbacks already run with the lock held and must not
// take it, so this belongs to the calling thread.
class Lock {
public:
    explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }

private:
    pa_threaded_mainloop* loop_;
};

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool stopRequested(const Output& output) {
    return output.render->block->stopRequested.load(std::memory_order_acquire) != 0;
}

// Called with the sink's data and then once more with a non-zero eol to end the list. A failed
// lookup brings just a negative eol, leaving sinkFound false. The name is copied because info is
// valid during the callback alone.
void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* output = static_cast<Output*>(user);
    if (info) {
        output->sinkFound = true;
        output->sinkIndex = info->index;
        output->sinkName = info->name ? info->name : "";
    }
    if (eol != 0)
        output->sinkAnswered = true;
}

void onServerInfo(pa_context*, const pa_server_info* info, void* user) {
    auto* output = static_cast<Output*>(user);
    output->defaultSink = info && info->default_sink_name ? info->default_sink_name : "";
    output->serverAnswered = true;
}

void onSubscription(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* user) {
    static_cast<Output*>(user)->recheck.store(true, std::memory_order_release);
}

void onWrite(pa_stream* stream, std::size_t bytes, void* user) {
    auto* output = static_cast<Output*>(user);
    RenderContext& context = *output->render;
    constexpr std::size_t kChunkBytes = std::size_t(kMaxRenderFrames) * kBytesPerFrame;
    while (bytes >= kBytesPerFrame) {
        // After an error nothing more is written; the supervising loop reads the same status and
        // ends the output.
        if (context.renderError.load(std::memory_order_acquire) != 0)
            return;
        void* data = nullptr;
        std::size_t size = std::min(bytes, kChunkBytes);
        if (pa_stream_begin_write(stream, &data, &size) < 0 || !data) {
            // A null buffer makes renderRequest record the failure, so the poller learns of it.
            renderRequest(context, nullptr, 0, 0, kChannels);
            return;
        }
        // PulseAudio may hand back a different size than asked for. It is cut to what the renderer
        // accepts and to whole frames: with 8-byte frames, 4,099 bytes become 4,096.
        size = std::min(size, kChunkBytes);
        size -= size % kBytesPerFrame;
        if (size == 0) {
            pa_stream_cancel_write(stream);
            return;
        }
        renderRequest(context, static_cast<float*>(data), size, unsigned(size / kBytesPerFrame),
                      kChannels);
        pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE);
        bytes -= size;
    }
}

// Waits for an operation while watching the stop request. False when stopped first.
bool finish(Output& output, pa_operation* operation) {
    // No operation means the query could not start. The answer fields keep their initial values,
    // and the caller finds no device there.
    if (!operation)
        return true;
    for (;;) {
        pa_operation_state_t state;
        {
            // The lock is taken just for the look at the state, so callbacks can run during the
            // sleep.
            Lock lock(output.loop);
            state = pa_operation_get_state(operation);
        }
        if (state != PA_OPERATION_RUNNING)
            break;
        if (stopRequested(output)) {
            Lock lock(output.loop);
            pa_operation_cancel(operation);
            pa_operation_unref(operation);
            return false;
        }
        sleepMs(2);
    }
    Lock lock(output.loop);
    pa_operation_unref(operation);
    return true;
}

// Never returns 0, which play() uses for an ordinary stop; an errno of 0 becomes the unknown
// error.
std::int32_t contextStatus(pa_context* context) {
    const int error = pa_context_errno(context);
    return error != 0 ? -error : -PA_ERR_UNKNOWN;
}

// Starts the sink (and, for the default, the server) queries of one device check.
void askDevice(Output& output, const char* name, bool followDefault, pa_operation** sinkQuery,
               pa_operation** serverQuery) {
    // The caller holds the lock, so no answer can arrive before the flags are reset. Without a
    // server query serverAnswered starts out true, or a fixed device would fail its check.
    output.sinkAnswered = false;
    output.sinkFound = false;
    output.serverAnswered = !followDefault;
    *sinkQuery = pa_context_get_sink_info_by_name(output.context, name, onSinkInfo, &output);
    *serverQuery =
        followDefault ? pa_context_get_server_info(output.context, onServerInfo, &output) : nullptr;
}

enum class Phase { Connecting, Resolving, Streaming };

// Returns 0 when a stop was requested and a non-zero status on failure. Waits are short sleeps
// with the lock dropped, so callbacks can run and a stop request is noticed in each phase.
std::int32_t play(Output& output, const std::string& device) {
    RenderContext& render = *output.render;
    SharedAudio& block = *render.block;
    const bool followDefault = device == kSystemDefault;

    // Connect.
    {
        Lock lock(output.loop);
        if (pa_context_connect(output.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return contextStatus(output.context);
    }
    for (;;) {
        if (stopRequested(output))
            return 0;
        pa_context_state_t state;
        {
            Lock lock(output.loop);
            state = pa_context_get_state(output.context);
        }
        if (state == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            Lock lock(output.loop);
            return contextStatus(output.context);
        }
        sleepMs(2);
    }

    // Resolve the sink.
    std::string sinkName = device;
    // The default is turned into a concrete name once. If the default changes later, the
    // supervising loop treats that as a failure instead of following it.
    if (followDefault) {
        pa_operation* query;
        {
            Lock lock(output.loop);
            output.serverAnswered = false;
            query = pa_context_get_server_info(output.context, onServerInfo, &output);
        }
        if (!finish(output, query))
            return 0;
        Lock lock(output.loop);
        sinkName = output.defaultSink;
    }
    if (sinkName.empty())
        return std::int32_t(kStatusBadDevice);
    pa_operation* sinkQuery;
    {
        Lock lock(output.loop);
        output.sinkAnswered = output.sinkFound = false;
        sinkQuery =
            pa_context_get_sink_info_by_name(output.context, sinkName.c_str(), onSinkInfo, &output);
    }
    if (!finish(output, sinkQuery))
        return 0;
    std::uint32_t sinkIndex;
    {
        Lock lock(output.loop);
        // The name must match exactly, since the server may resolve an alias to a sink of another
        // name.
        if (!output.sinkFound || output.sinkName != sinkName)
            return std::int32_t(kStatusBadDevice);
        // The index is kept as well: a sink that vanishes and returns under the same name gets a
        // new one.
        sinkIndex = output.sinkIndex;
    }

    // Open the stream on exactly that sink; it may not move elsewhere, so a vanished sink fails.
    {
        Lock lock(output.loop);
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kSampleRate, std::uint8_t(kChannels)};
        pa_channel_map map;
        pa_channel_map_init_stereo(&map);
        output.stream = pa_stream_new(output.context, "PFL", &spec, &map);
        if (!output.stream)
            return contextStatus(output.context);
        // Set before connecting so the first request for data finds it.
        pa_stream_set_write_callback(output.stream, onWrite, &output);
        pa_buffer_attr attributes;
        attributes.maxlength = std::uint32_t(-1);
        // About 20 ms are buffered and refilled in steps of at least 5 ms: at 48,000 Hz and 8
        // bytes a frame, 7,680 and 1,920 bytes. A value of -1 leaves the choice to the server.
        attributes.tlength = std::uint32_t(pa_usec_to_bytes(20'000, &spec));
        attributes.prebuf = std::uint32_t(-1);
        attributes.minreq = std::uint32_t(pa_usec_to_bytes(5'000, &spec));
        attributes.fragsize = std::uint32_t(-1);
        const auto flags = pa_stream_flags_t(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_playback(output.stream, sinkName.c_str(), &attributes, flags, nullptr,
                                       nullptr)
            < 0)
            return contextStatus(output.context);
        pa_context_set_subscribe_callback(output.context, onSubscription, &output);
        // Sink and server events only hasten the next device check; without them the periodic
        // check still runs.
        if (pa_operation* subscription = pa_context_subscribe(
                output.context,
                pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER),
                nullptr, nullptr))
            pa_operation_unref(subscription);
    }

    // The stream on the wrong sink, a failed stream or a lost server all count as the device
    // going away.
    auto streamHealthy = [&]() {
        Lock lock(output.loop);
        if (pa_context_get_state(output.context) != PA_CONTEXT_READY)
            return false;
        const pa_stream_state_t state = pa_stream_get_state(output.stream);
        if (state == PA_STREAM_READY) {
            const char* name = pa_stream_get_device_name(output.stream);
            return name && sinkName == name
                   && pa_stream_get_device_index(output.stream) == sinkIndex;
        }
        return state == PA_STREAM_CREATING;
    };

    // Wait for the first render.
    for (;;) {
        // This wait has no limit of its own; while the state is starting, the watchdog ends the
        // process after 5 s.
        if (stopRequested(output))
            return 0;
        if (const std::int32_t error = render.renderError.load(std::memory_order_acquire))
            return error;
        if (!streamHealthy())
            return std::int32_t(kStatusBadDevice);
        if (render.callbackCount.load(std::memory_order_acquire) != 0)
            break;
        sleepMs(5);
    }
    // From here on the watchdog judges the heartbeat instead of the start-up time.
    block.readerState.store(kReaderReady, std::memory_order_release);
    // "PFL_COREAUDIO" stays: the controller parses these lines by that tag.
    std::printf("PFL_COREAUDIO ready uid=%s device=%u rate=%u channels=%u\n", sinkName.c_str(),
                sinkIndex, kSampleRate, kChannels);
    std::fflush(stdout);

    // Supervise.
    std::int64_t lastCheck = monotonicNowNs();
    std::int64_t lastStatistics = lastCheck;
    std::int64_t stopDeadline = 0;
    pa_operation* sinkCheck = nullptr;
    pa_operation* serverCheck = nullptr;
    // Output lives in the caller's frame, so a pending query is cancelled before returning and
    // cannot write to it afterwards.
    auto dropChecks = [&]() {
        Lock lock(output.loop);
        for (pa_operation** check : {&sinkCheck, &serverCheck}) {
            if (*check) {
                pa_operation_cancel(*check);
                pa_operation_unref(*check);
                *check = nullptr;
            }
        }
    };
    for (;;) {
        sleepMs(10);
        const std::int64_t now = monotonicNowNs();
        if (stopDeadline == 0 && stopRequested(output)) {
            // Producers stop at once; the renderer fades out before the program ends.
            block.enabled.store(0, std::memory_order_release);
            // The stream keeps running for 100 ms, well beyond the renderer's 5 ms fade.
            stopDeadline = now + kStopFadeNs;
        }
        if (stopDeadline != 0 && now >= stopDeadline) {
            dropChecks();
            return 0;
        }
        if (const std::int32_t error = render.renderError.load(std::memory_order_acquire)) {
            dropChecks();
            return error;
        }
        if (!streamHealthy()) {
            dropChecks();
            return std::int32_t(kStatusBadDevice);
        }
        // A check runs without blocking this loop: a stalled server is the watchdog's to judge.
        bool failed = false;
        {
            Lock lock(output.loop);
            const bool running =
                (sinkCheck && pa_operation_get_state(sinkCheck) == PA_OPERATION_RUNNING)
                || (serverCheck && pa_operation_get_state(serverCheck) == PA_OPERATION_RUNNING);
            // Judged when neither query is running any more. A query that ended without an answer
            // leaves its flag false and fails the check.
            if (!running && (sinkCheck || serverCheck)) {
                failed = !output.sinkAnswered || !output.sinkFound || output.sinkIndex != sinkIndex
                         || !output.serverAnswered
                         || (followDefault && output.defaultSink != sinkName);
                for (pa_operation** check : {&sinkCheck, &serverCheck}) {
                    if (*check)
                        pa_operation_unref(*check);
                    *check = nullptr;
                }
            }
            // A new check waits for the old one, because both would share the same answer fields.
            // When the interval is due the flag is not read, so an event noted by then causes one
            // more check on a later round.
            if (!failed && !running
                && (now - lastCheck >= kDeviceCheckNs
                    || output.recheck.exchange(false, std::memory_order_acq_rel))) {
                lastCheck = now;
                askDevice(output, sinkName.c_str(), followDefault, &sinkCheck, &serverCheck);
            }
        }
        if (failed) {
            dropChecks();
            return std::int32_t(kStatusBadDevice);
        }
        if (now - lastStatistics >= kStatisticsNs) {
            lastStatistics = now;
            // takePeak() resets the peak, so a line covers the time since the last report.
            std::printf("PFL_COREAUDIO callbacks=%u peak=%.6f\n",
                        render.callbackCount.load(std::memory_order_acquire),
                        double(takePeak(render)));
            std::fflush(stdout);
        }
    }
}

}  // namespace

std::int32_t runPulseOutput(RenderContext& context, const std::string& device) {
    Output output;
    output.render = &context;
    output.loop = pa_threaded_mainloop_new();
    if (!output.loop)
        return -PA_ERR_INTERNAL;
    output.context = pa_context_new(pa_threaded_mainloop_get_api(output.loop), "tavrin-pfl-output");
    // The context needs the loop's API, so it is made first; if starting fails, it is released
    // before the loop that serves it.
    if (!output.context || pa_threaded_mainloop_start(output.loop) < 0) {
        if (output.context)
            pa_context_unref(output.context);
        pa_threaded_mainloop_free(output.loop);
        return -PA_ERR_INTERNAL;
    }
    const std::int32_t status = play(output, device);
    {
        Lock lock(output.loop);
        if (output.stream) {
            // The callbacks are detached first, so none reaches Output while the stream and
            // context go away.
            pa_stream_set_write_callback(output.stream, nullptr, nullptr);
            pa_stream_disconnect(output.stream);
            pa_stream_unref(output.stream);
        }
        pa_context_set_subscribe_callback(output.context, nullptr, nullptr);
        pa_context_disconnect(output.context);
        pa_context_unref(output.context);
    }
    // Stopping waits for the loop's thread, which needs the lock to finish, so the scope above has
    // released it.
    pa_threaded_mainloop_stop(output.loop);
    pa_threaded_mainloop_free(output.loop);
    return status;
}

}  // namespace tavrin::pfl
