/*
 * Plays the part of a MIDI sequencer inside the process, with sources, ports and subscriptions
 * kept in lists. For input, send() queues raw bytes with a due time, the encoder thread turns them
 * into ALSA events and copies these to the subscribed ports, and nextEvent() hands them to the
 * consumer. For output, output() decodes an event back to bytes and calls the receiver set for its
 * destination. The mutex guards the shared lists and flags, and the condition variable changed
 * announces new jobs, events and state. Where receiverCall is needed as well, it is locked before
 * mutex.
 */
#include "loopback_sequencer.h"

#include <algorithm>
#include <cerrno>

// The thread may enter encode() at once, so the members it uses must be declared ahead of encoder
// to be constructed by then.
LoopbackSequencer::LoopbackSequencer() : encoder([this] { encode(); }) {}

LoopbackSequencer::~LoopbackSequencer() {
    {
        // The flag is set under the lock so that the encoder cannot miss it between testing its
        // condition and going to sleep. The lock must be gone before join(), because encode()
        // needs it to finish. Jobs still queued are dropped. A consumer blocked in nextEvent()
        // does not look at ending and must have left before; failReads() gets it out.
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
    // An endpoint is the client number shifted by 8 bits plus the port, here 0: client 20 gives
    // 5120.
    return std::uint32_t(port.client) << 8;
}

void LoopbackSequencer::removeSource(std::uint32_t endpoint) {
    const std::lock_guard lock(mutex);
    std::erase_if(sources, [&](const tavrin::midi::SequencerPort& port) {
        return (std::uint32_t(port.client) << 8 | std::uint32_t(port.port)) == endpoint;
    });
    // Jobs already queued for this endpoint still get encoded, but find no subscription and
    // produce no events.
    std::erase_if(subscriptions, [&](const auto& entry) { return entry.second == endpoint; });
}

void LoopbackSequencer::send(std::uint32_t endpoint, const QByteArray& bytes, int delayMs) {
    {
        const std::lock_guard lock(mutex);
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
        // upper_bound places a job behind those with the same due time, so equal delays keep the
        // order of sending. With jobs due at 10, 20 and 20, a new one for 20 goes last and one for
        // 15 goes second.
        const auto after =
            std::upper_bound(jobs.begin(), jobs.end(), due,
                             [](auto time, const Job& job) { return time < job.due; });
        jobs.insert(after, Job{due, endpoint, bytes});
    }
    // The encoder may be sleeping until a later job's time and has to look at the front again.
    changed.notify_all();
}

void LoopbackSequencer::setReceiver(std::uint32_t endpoint, Receiver receiver) {
    // output() holds this lock while a receiver runs, so once this method returns no other thread
    // is still inside the old receiver.
    const std::lock_guard calling(receiverCall);
    const std::lock_guard lock(mutex);
    std::erase_if(receivers, [&](const auto& entry) { return entry.first == endpoint; });
    if (receiver)
        receivers.emplace_back(endpoint, std::move(receiver));
}

void LoopbackSequencer::holdCompletions(bool hold) {
    const std::lock_guard lock(mutex);
    // Turning this off does not run the completions already held; releaseCompletions() does that.
    holding = hold;
}

int LoopbackSequencer::releaseCompletions() {
    std::vector<std::function<void()>> released;
    {
        const std::lock_guard lock(mutex);
        released.swap(heldCompletions);
    }
    // The callbacks run without the lock, so they may call back into this object.
    for (const auto& completed : released)
        completed();
    return int(released.size());
}

void LoopbackSequencer::failSends(int status) {
    const std::lock_guard lock(mutex);
    // The status is returned by each later output() until it is set to 0 again.
    sendFailure = status;
}

void LoopbackSequencer::failReads(int status) {
    {
        const std::lock_guard lock(mutex);
        readFailure = status;
    }
    changed.notify_all();
}

int LoopbackSequencer::failedReads() const {
    const std::lock_guard lock(mutex);
    return failedReadCount;
}

int LoopbackSequencer::createOutputPort(const char*) {
    const std::lock_guard lock(mutex);
    outputPorts.push_back(nextPort);
    // Input and output ports draw from the same counter, so a number identifies one port in either
    // list; deletePort() relies on this.
    return nextPort++;
}

int LoopbackSequencer::output(const snd_seq_event_t& event) {
    const std::lock_guard calling(receiverCall);
    Receiver receiver;
    {
        const std::lock_guard lock(mutex);
        if (sendFailure != 0)
            return sendFailure;
        if (event.source.client != kOwnClient && event.source.client != 0)
            return -EINVAL;
        if (std::find(outputPorts.begin(), outputPorts.end(), int(event.source.port))
            == outputPorts.end())
            return -ENOENT;
        const std::uint32_t destination =
            std::uint32_t(event.dest.client) << 8 | std::uint32_t(event.dest.port);
        const bool known = std::any_of(sources.begin(), sources.end(), [&](const auto& port) {
            return (std::uint32_t(port.client) << 8 | std::uint32_t(port.port)) == destination;
        });
        // A known destination without a receiver is not an error: the event is accepted and
        // dropped further down.
        if (!known)
            return -ENOENT;
        for (const auto& [endpoint, handler] : receivers) {
            if (endpoint == destination)
                receiver = handler;
        }
    }
    if (!receiver)
        return 0;
    snd_midi_event_t* decoder = nullptr;
    snd_midi_event_new(16, &decoder);
    // Turns running status off, so that the receiver gets each message with its status byte.
    snd_midi_event_no_status(decoder, 1);
    // 16 bytes are enough for a short message; a variable-length event needs room for its whole
    // data.
    std::vector<unsigned char> bytes(
        snd_seq_ev_is_variable(&event) ? std::max<std::size_t>(event.data.ext.len, 16) : 16);
    const long length = snd_midi_event_decode(decoder, bytes.data(), long(bytes.size()), &event);
    snd_midi_event_free(decoder);
    if (length > 0)
        receiver(QByteArray(reinterpret_cast<const char*>(bytes.data()), int(length)));
    return 0;
}

int LoopbackSequencer::outputExclusive(const std::vector<snd_seq_event_t>& events,
                                       std::function<void()> completed) {
    for (const snd_seq_event_t& event : events) {
        const int sent = output(event);
        // Stops at the first failure. Events before it have already reached their receivers, and
        // completed is never called.
        if (sent < 0)
            return sent;
    }
    {
        const std::lock_guard lock(mutex);
        if (holding) {
            heldCompletions.push_back(std::move(completed));
            return 0;
        }
    }
    completed();
    return 0;
}

void LoopbackSequencer::waitUntilDelivered() {
    std::unique_lock lock(mutex);
    // Each condition covers one stage: bytes not yet encoded, bytes being encoded, events not yet
    // fetched, and the last event still being handled. The consumer counts as finished only when
    // it is back in nextEvent(), so without a consumer this blocks.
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
    for (const int port : outputPorts)
        out.push_back({kOwnClient, port, "Tavrin MIDI control", "Tavrin output", kReadable});
    return 0;
}

int LoopbackSequencer::createInputPort(const char*) {
    const std::lock_guard lock(mutex);
    ownPorts.push_back(nextPort);
    return nextPort++;
}

int LoopbackSequencer::deletePort(int port) {
    const std::lock_guard lock(mutex);
    // The second list is searched only if the first had no such port.
    if (std::erase(ownPorts, port) == 0 && std::erase(outputPorts, port) == 0)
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
    // Removes every matching pair and succeeds even when there was none.
    std::erase(subscriptions, std::make_pair(port, endpoint));
    return 0;
}

int LoopbackSequencer::nextEvent(snd_seq_event_t& event) {
    std::unique_lock lock(mutex);
    consumerWaiting = true;
    // Wakes waitUntilDelivered(), which waits for the consumer to return here.
    changed.notify_all();
    changed.wait(lock, [this] { return !events.empty() || readFailure != 0; });
    consumerWaiting = false;
    // A failure takes precedence over queued events, which stay in the queue until failReads(0)
    // lets reading resume.
    if (readFailure != 0) {
        ++failedReadCount;
        return readFailure;
    }
    Queued& next = events.front();
    event = next.event;
    // The member keeps the variable-length data alive after the queue entry is gone. The caller's
    // pointer is therefore valid only until the next event is fetched.
    currentData = std::move(next.data);
    if (snd_seq_ev_is_variable(&event))
        event.data.ext.ptr = currentData.data();
    events.pop_front();
    return 1;
}

void LoopbackSequencer::encode() {
    snd_midi_event_t* parser = nullptr;
    // One parser serves all jobs and keeps its state, so a message split over two sends is
    // completed by the second: 90 3C yields no event, and a following 40 yields the note.
    snd_midi_event_new(256, &parser);
    std::unique_lock lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return ending || !jobs.empty(); });
        if (ending)
            break;
        if (jobs.front().due > std::chrono::steady_clock::now()) {
            changed.wait_until(lock, jobs.front().due);
            // The wait also ends early for a new job or for shutdown, so everything is tested
            // again from the top.
            continue;
        }
        const std::uint32_t endpoint = jobs.front().endpoint;
        const QByteArray bytes = std::move(jobs.front().bytes);
        jobs.pop_front();
        // Set under the same lock that removed the job; otherwise waitUntilDelivered() could see
        // empty queues while the bytes are still being encoded.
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
                // The pointer leads into the parser's own buffer, which the next encode call may
                // overwrite, so the bytes are copied now.
                const auto* ext = static_cast<const unsigned char*>(event.data.ext.ptr);
                queued.data.assign(ext, ext + event.data.ext.len);
            }
            queued.event.source.client = std::uint8_t(endpoint >> 8);
            queued.event.source.port = std::uint8_t(endpoint & 0xFF);
            produced.push_back(std::move(queued));
        }
        lock.lock();
        // Subscriptions are read after encoding, so a port connected in the meantime still
        // receives these events. Each subscribed port gets its own copy, addressed to it.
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
