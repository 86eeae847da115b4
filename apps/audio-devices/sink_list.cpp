/*
 * Queries PulseAudio over one connection, turning the client main loop by hand on the calling
 * thread so that a deadline bounds the wait. The two replies may come in either order; their
 * callbacks fill a shared Query that the loop inspects between turns. A complete answer is then
 * sorted and its default checked, while after a failure the list may hold a partial answer.
 */
#include "sink_list.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>

namespace tavrin {
namespace {

// The callbacks run on the thread that turns the loop, so these flags need no lock.
struct Query {
    AudioOutputList* list = nullptr;
    bool sinksDone = false;
    bool serverDone = false;
    bool failed = false;
};

void onSink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* query = static_cast<Query*>(user);
    if (eol < 0)
        query->failed = true;
    // A non-zero eol carries no sink, so info must not be read: positive marks the end of the
    // list, negative an error.
    if (eol != 0) {
        query->sinksDone = true;
        return;
    }
    const QString id = QString::fromUtf8(info->name ? info->name : "");
    const QString name = QString::fromUtf8(info->description ? info->description : "");
    // Every listed device thus has a non-empty id, so an empty default id can never match one.
    if (!id.isEmpty() && !name.isEmpty())
        query->list->devices.append({id, name});
}

void onServer(pa_context*, const pa_server_info* info, void* user) {
    auto* query = static_cast<Query*>(user);
    if (!info)
        query->failed = true;
    else
        query->list->defaultId =
            QString::fromUtf8(info->default_sink_name ? info->default_sink_name : "");
    query->serverDone = true;
}

}  // namespace

bool queryAudioOutputs(int timeoutMs, AudioOutputList* list) {
    *list = {};
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop)
        return false;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "tavrin-audio-devices");
    Query query;
    query.list = list;
    bool ok = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool asked = false;
    // The flag keeps the library from starting a server, so an absent one counts as a failure.
    if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        for (;;) {
            // In microseconds, the unit of the loop's timeout. One wait is capped at 100'000, so
            // the clock is looked at about every 0.1 s.
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            const pa_context_state_t state = pa_context_get_state(context);
            if (!PA_CONTEXT_IS_GOOD(state) || query.failed)
                break;
            // Requests are possible only in the ready state, which lasts over later turns, so
            // asked keeps them from being sent twice.
            if (state == PA_CONTEXT_READY && !asked) {
                asked = true;
                pa_operation* sinks = pa_context_get_sink_info_list(context, onSink, &query);
                pa_operation* server = pa_context_get_server_info(context, onServer, &query);
                if (!sinks || !server)
                    query.failed = true;
                // This gives up only our reference; the request itself goes on.
                if (sinks)
                    pa_operation_unref(sinks);
                if (server)
                    pa_operation_unref(server);
            }
            if (query.sinksDone && query.serverDone) {
                ok = !query.failed;
                break;
            }
            // Wait for the server at most as long as the limit still allows.
            if (pa_mainloop_prepare(loop, int(std::min<long long>(left.count(), 100'000))) < 0
                || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
                break;
        }
    }
    // The context works through the loop's API, so it must go before the loop is freed.
    if (context) {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    pa_mainloop_free(loop);
    if (ok)
        normaliseAudioOutputs(list);
    return ok;
}

void normaliseAudioOutputs(AudioOutputList* list) {
    std::stable_sort(list->devices.begin(), list->devices.end(),
                     [](const AudioOutputRecord& a, const AudioOutputRecord& b) {
                         const int byName = QString::localeAwareCompare(a.name, b.name);
                         if (byName != 0)
                             return byName < 0;
                         // Sinks with the same description get a fixed order, whatever order the
                         // server listed them in.
                         return a.id < b.id;
                     });
    const bool listed =
        std::any_of(list->devices.cbegin(), list->devices.cend(),
                    [&](const AudioOutputRecord& d) { return d.id == list->defaultId; });
    if (!listed)
        list->defaultId.clear();
}

QByteArray audioOutputsJson(const AudioOutputList& list) {
    QJsonArray devices;
    for (const AudioOutputRecord& device : list.devices)
        devices.append(
            QJsonObject{{QStringLiteral("id"), device.id}, {QStringLiteral("name"), device.name}});
    const QJsonObject root{{QStringLiteral("default"), list.defaultId},
                           {QStringLiteral("devices"), devices}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

}  // namespace tavrin
