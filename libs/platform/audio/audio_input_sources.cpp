/*
 * Lists the sound server's sources by running PulseAudio's asynchronous API on its own loop thread
 * and blocking the caller until the answer, a failure or the time limit arrives. sources() takes
 * the call mutex, then the loop lock, gets a ready context from ensureConnected(), starts the
 * listing and waits. The static callbacks run on the loop thread, record their result in Impl and
 * signal the loop, which wakes the waiting caller to look at the state again. A failed or stalled
 * listing drops the context, so the next call connects anew.
 */
#include "platform/audio/audio_input_sources.h"

#include <pulse/pulseaudio.h>

#include <mutex>

namespace {

// A server that stops answering (stopped, overloaded) must not hold a poll or a state change
// for long.
constexpr pa_usec_t kAnswerLimitUs = 3 * PA_USEC_PER_SEC;

}  // namespace

namespace tavrin::platform {

struct AudioInputSourceList::Impl {
    QByteArray server;
    // Held for a whole sources() call. The loop lock alone is not enough:
    // pa_threaded_mainloop_wait() releases it while waiting, and a second caller could then clear
    // the listing of the first.
    std::mutex callMutex;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;

    // The collection of one listing, filled on the loop's thread.
    QList<AudioInputSource> collected;
    // These flags are written and read with the loop locked: callbacks run with the lock held, and
    // the waiting caller holds it whenever it is not inside the wait.
    bool listingDone = false;
    bool listingFailed = false;
    bool timedOut = false;
    pa_time_event* deadline = nullptr;

    // Leaves the event in place after it fired; disarmDeadline() frees it once the waiter has
    // woken.
    static void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        auto* self = static_cast<Impl*>(data);
        self->timedOut = true;
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    // With the loop locked: arms the answer limit for one request.
    void armDeadline() {
        disarmDeadline();
        timedOut = false;
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        struct timeval when;
        // An absolute wall-clock time, 3 s from now.
        pa_timeval_add(pa_gettimeofday(&when), kAnswerLimitUs);
        deadline = api->time_new(api, &when, &Impl::onDeadline, this);
    }

    void disarmDeadline() {
        if (!deadline)
            return;
        pa_threaded_mainloop_get_api(loop)->time_free(deadline);
        deadline = nullptr;
    }

    // Only wakes the waiter, which reads the new state itself.
    static void onState(pa_context*, void* data) {
        pa_threaded_mainloop_signal(static_cast<Impl*>(data)->loop, 0);
    }

    // Called once per source with eol 0, then once more without a source and with eol positive to
    // end the list; a negative eol is an error.
    static void onSource(pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* self = static_cast<Impl*>(data);
        if (eol < 0) {
            // The server refused or dropped the request: no complete list.
            self->listingFailed = true;
            pa_threaded_mainloop_signal(self->loop, 0);
            return;
        }
        if (eol != 0 || !info) {
            self->listingDone = true;
            pa_threaded_mainloop_signal(self->loop, 0);
            return;
        }
        // A sink's monitor records what is played, it is no input.
        if (info->monitor_of_sink != PA_INVALID_INDEX)
            return;
        self->collected.append({QString::fromUtf8(info->name ? info->name : ""),
                                QString::fromUtf8(info->description ? info->description : "")});
    }

    void dropContext() {
        if (!context)
            return;
        // The callback goes first, so that disconnecting does not report a state change for a
        // context being dropped.
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }

    // With the loop locked: a ready context, connecting anew when there is none.
    bool ensureConnected() {
        if (context && pa_context_get_state(context) == PA_CONTEXT_READY)
            return true;
        dropContext();
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Tavrin audio inputs");
        if (!context)
            return false;
        pa_context_set_state_callback(context, &Impl::onState, this);
        // PA_CONTEXT_NOAUTOSPAWN: listing inputs must not start a sound server where none runs.
        if (pa_context_connect(context, server.isEmpty() ? nullptr : server.constData(),
                               PA_CONTEXT_NOAUTOSPAWN, nullptr)
            < 0) {
            dropContext();
            return false;
        }
        armDeadline();
        // A wake-up says only that something happened, so state and limit are checked again each
        // time. One deadline covers all the connection steps together.
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) {
                disarmDeadline();
                return true;
            }
            if (!PA_CONTEXT_IS_GOOD(state) || timedOut) {
                disarmDeadline();
                dropContext();
                return false;
            }
            pa_threaded_mainloop_wait(loop);
        }
    }
};

AudioInputSourceList::AudioInputSourceList(const QString& server) : d(std::make_unique<Impl>()) {
    d->server = server.toUtf8();
    d->loop = pa_threaded_mainloop_new();
    // Without a running loop the object stays usable, but each sources() call reports
    // Failure::Connect.
    if (d->loop && pa_threaded_mainloop_start(d->loop) < 0) {
        pa_threaded_mainloop_free(d->loop);
        d->loop = nullptr;
    }
}

AudioInputSourceList::~AudioInputSourceList() {
    if (!d->loop)
        return;
    pa_threaded_mainloop_lock(d->loop);
    d->disarmDeadline();
    d->dropContext();
    // The lock must be released before the stop, which waits for the loop thread to end; that
    // thread may need the lock to get there.
    pa_threaded_mainloop_unlock(d->loop);
    pa_threaded_mainloop_stop(d->loop);
    pa_threaded_mainloop_free(d->loop);
}

QList<AudioInputSource> AudioInputSourceList::sources(Failure* failure) {
    std::lock_guard<std::mutex> call(d->callMutex);
    Failure result = Failure::None;
    QList<AudioInputSource> list;
    if (!d->loop) {
        result = Failure::Connect;
    } else {
        pa_threaded_mainloop_lock(d->loop);
        if (!d->ensureConnected()) {
            result = Failure::Connect;
        } else {
            d->collected.clear();
            d->listingDone = false;
            d->listingFailed = false;
            pa_operation* operation =
                pa_context_get_source_info_list(d->context, &Impl::onSource, d.get());
            if (!operation) {
                result = Failure::Read;
            } else {
                d->armDeadline();
                // A lost connection ends the wait too, as onState() signals it. Connecting and
                // listing each have their own limit, so one call can take about 6 s.
                while (!d->listingDone && !d->listingFailed && !d->timedOut
                       && pa_operation_get_state(operation) == PA_OPERATION_RUNNING
                       && PA_CONTEXT_IS_GOOD(pa_context_get_state(d->context)))
                    pa_threaded_mainloop_wait(d->loop);
                d->disarmDeadline();
                if (!d->listingDone) {
                    result = Failure::Read;
                    // The callback must not fill a later listing, and a server that stalled
                    // gets a new connection next time.
                    pa_operation_cancel(operation);
                    d->dropContext();
                }
                pa_operation_unref(operation);
                list = d->collected;
            }
        }
        pa_threaded_mainloop_unlock(d->loop);
    }
    // An empty list is also a valid answer; only the failure value tells "no inputs" from "could
    // not ask". A partial list is not returned.
    if (failure)
        *failure = result;
    return result == Failure::None ? list : QList<AudioInputSource>();
}

AudioInputSourceList& sharedAudioInputSourceList() {
    static AudioInputSourceList list;
    return list;
}

}  // namespace tavrin::platform
