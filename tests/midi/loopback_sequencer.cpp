#include "loopback_sequencer.h"

#include <algorithm>
#include <cerrno>

LoopbackSequencer::LoopbackSequencer() : encoder([this] { encode(); }) {}

LoopbackSequencer::~LoopbackSequencer() {
    {
        const std::lock_guard lock(mutex);
        ending = true;
    }
    changed.notify_all();
    encoder.join();
}

std::uint32_t LoopbackSequencer::addSource(const std::string& clientName,
                                           const std::string& portName, unsigned int capability,
                                           int client) {
    const std::lock_guard lock(mutex);
    tavrin::midi::SequencerPort port;
    port.client = client >= 0 ? client : nextClient++;
    port.port = 0;
    port.clientName = clientName;
    port.portName = portName;
    port.capability = capability;
    sources.push_back(port);
    return std::uint32_t(port.client) << 8;
}

void LoopbackSequencer::removeSource(std::uint32_t endpoint) {
    const std::lock_guard lock(mutex);
    std::erase_if(sources, [&](const tavrin::midi::SequencerPort& port) {
        return (std::uint32_t(port.client) << 8 | std::uint32_t(port.port)) == endpoint;
    });
    std::erase_if(subscriptions, [&](const auto& entry) { return entry.second == endpoint; });
}

void LoopbackSequencer::send(std::uint32_t endpoint, const QByteArray& bytes) {
    {
        const std::lock_guard lock(mutex);
        jobs.emplace_back(endpoint, bytes);
    }
    changed.notify_all();
}

void LoopbackSequencer::waitUntilDelivered() {
    std::unique_lock lock(mutex);
    changed.wait(lock,
                 [this] { return jobs.empty() && !encoding && events.empty() && consumerWaiting; });
}

bool LoopbackSequencer::subscribed(std::uint32_t endpoint) const {
    const std::lock_guard lock(mutex);
    return std::any_of(subscriptions.begin(), subscriptions.end(),
                       [&](const auto& entry) { return entry.second == endpoint; });
}

int LoopbackSequencer::portCount() const {
    const std::lock_guard lock(mutex);
    return int(ownPorts.size());
}

int LoopbackSequencer::open(const char*) {
    return 0;
}

int LoopbackSequencer::ports(std::vector<tavrin::midi::SequencerPort>& out) {
    const std::lock_guard lock(mutex);
    out = sources;
    for (const int port : ownPorts)
        out.push_back({kOwnClient, port, "Tavrin MIDI control", "Tavrin control input",
                       SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE});
    return 0;
}

int LoopbackSequencer::createInputPort(const char*) {
    const std::lock_guard lock(mutex);
    ownPorts.push_back(nextPort);
    return nextPort++;
}

int LoopbackSequencer::deletePort(int port) {
    const std::lock_guard lock(mutex);
    if (std::erase(ownPorts, port) == 0)
        return -ENOENT;
    std::erase_if(subscriptions, [&](const auto& entry) { return entry.first == port; });
    return 0;
}

int LoopbackSequencer::connectFrom(int port, int sourceClient, int sourcePort) {
    const std::lock_guard lock(mutex);
    const std::uint32_t endpoint = std::uint32_t(sourceClient) << 8 | std::uint32_t(sourcePort);
    const bool known = std::any_of(sources.begin(), sources.end(), [&](const auto& source) {
        return source.client == sourceClient && source.port == sourcePort;
    });
    if (!known || std::find(ownPorts.begin(), ownPorts.end(), port) == ownPorts.end())
        return -ENOENT;
    subscriptions.emplace_back(port, endpoint);
    return 0;
}

int LoopbackSequencer::disconnectFrom(int port, int sourceClient, int sourcePort) {
    const std::lock_guard lock(mutex);
    const std::uint32_t endpoint = std::uint32_t(sourceClient) << 8 | std::uint32_t(sourcePort);
    std::erase(subscriptions, std::make_pair(port, endpoint));
    return 0;
}

int LoopbackSequencer::nextEvent(snd_seq_event_t& event) {
    std::unique_lock lock(mutex);
    consumerWaiting = true;
    changed.notify_all();
    changed.wait(lock, [this] { return !events.empty(); });
    consumerWaiting = false;
    Queued& next = events.front();
    event = next.event;
    currentData = std::move(next.data);
    if (snd_seq_ev_is_variable(&event))
        event.data.ext.ptr = currentData.data();
    events.pop_front();
    return 1;
}

void LoopbackSequencer::encode() {
    snd_midi_event_t* parser = nullptr;
    snd_midi_event_new(256, &parser);
    std::unique_lock lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return ending || !jobs.empty(); });
        if (ending)
            break;
        auto [endpoint, bytes] = std::move(jobs.front());
        jobs.pop_front();
        encoding = true;
        lock.unlock();
        std::vector<Queued> produced;
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
        long remaining = bytes.size();
        while (remaining > 0) {
            snd_seq_event_t event;
            snd_seq_ev_clear(&event);
            const long used = snd_midi_event_encode(parser, data, remaining, &event);
            if (used <= 0)
                break;
            data += used;
            remaining -= used;
            if (event.type == SND_SEQ_EVENT_NONE)
                continue;
            Queued queued{event, {}};
            if (snd_seq_ev_is_variable(&event)) {
                const auto* ext = static_cast<const unsigned char*>(event.data.ext.ptr);
                queued.data.assign(ext, ext + event.data.ext.len);
            }
            queued.event.source.client = std::uint8_t(endpoint >> 8);
            queued.event.source.port = std::uint8_t(endpoint & 0xFF);
            produced.push_back(std::move(queued));
        }
        lock.lock();
        for (const Queued& queued : produced) {
            for (const auto& [port, source] : subscriptions) {
                if (source != endpoint)
                    continue;
                Queued copy = queued;
                copy.event.dest.client = kOwnClient;
                copy.event.dest.port = std::uint8_t(port);
                events.push_back(std::move(copy));
            }
        }
        encoding = false;
        changed.notify_all();
    }
    snd_midi_event_free(parser);
}
