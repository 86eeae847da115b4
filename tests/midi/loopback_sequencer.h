#pragma once

#include "platform/midi/sequencer_backend.h"

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// An in-process sequencer for the MIDI layer: sources come and go, bytes sent from a source
// become sequencer events (encoded by alsa-lib's MIDI event encoder on the loopback's own
// thread) and reach the ports subscribed to it, as the kernel sequencer would deliver them.
class LoopbackSequencer final : public tavrin::midi::SequencerBackend {
public:
    static constexpr int kOwnClient = 128;
    static constexpr unsigned int kReadable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;

    LoopbackSequencer();
    ~LoopbackSequencer() override;

    // A new client with one port; returns its endpoint. `client` -1 picks the next free number.
    std::uint32_t addSource(const std::string& clientName, const std::string& portName,
                            unsigned int capability = kReadable, int client = -1);
    void removeSource(std::uint32_t endpoint);
    // Queues bytes as if the source sent them, `delayMs` from now.
    void send(std::uint32_t endpoint, const QByteArray& bytes, int delayMs = 0);
    // What our output ports send to `endpoint` (one of the sources above, taken as a
    // destination) arrives here, each event decoded on its own by alsa-lib's decoder, on the
    // sending thread. An empty function stops it.
    using Receiver = std::function<void(const QByteArray& bytes)>;
    void setReceiver(std::uint32_t endpoint, Receiver receiver);
    // While held, exclusive sends complete only at `releaseCompletions` (on the calling thread).
    void holdCompletions(bool hold);
    int releaseCompletions();
    // Sends from now on fail with this status (0: they go through again).
    void failSends(int status);
    // Reads of the client thread from now on fail at once with this status (0: they wait for
    // events again); how many have failed so far.
    void failReads(int status);
    int failedReads() const;
    // Returns once every byte sent so far was encoded, every event taken by the client thread
    // and the client thread is waiting for the next one (it handled the last).
    void waitUntilDelivered();
    bool subscribed(std::uint32_t endpoint) const;
    int portCount() const;

    int open(const char* clientName) override;
    int clientId() const override { return kOwnClient; }
    int ports(std::vector<tavrin::midi::SequencerPort>& out) override;
    int createInputPort(const char* name) override;
    int deletePort(int port) override;
    int connectFrom(int port, int sourceClient, int sourcePort) override;
    int disconnectFrom(int port, int sourceClient, int sourcePort) override;
    int nextEvent(snd_seq_event_t& event) override;
    int createOutputPort(const char* name) override;
    int output(const snd_seq_event_t& event) override;
    int outputExclusive(const std::vector<snd_seq_event_t>& events,
                        std::function<void()> completed) override;

private:
    struct Queued {
        snd_seq_event_t event;
        std::vector<unsigned char> data;
    };

    void encode();

    mutable std::mutex mutex;
    // Held while a receiver runs, so that one taken away is never called afterwards.
    std::mutex receiverCall;
    std::condition_variable changed;
    std::vector<tavrin::midi::SequencerPort> sources;
    std::vector<int> ownPorts;
    std::vector<int> outputPorts;
    std::vector<std::pair<std::uint32_t, Receiver>> receivers;
    std::vector<std::function<void()>> heldCompletions;
    bool holding = false;
    int sendFailure = 0;
    int readFailure = 0;
    int failedReadCount = 0;
    std::vector<std::pair<int, std::uint32_t>> subscriptions;  // (own port, source endpoint)
    struct Job {
        std::chrono::steady_clock::time_point due;
        std::uint32_t endpoint;
        QByteArray bytes;
    };
    std::deque<Job> jobs;  // in order of `due`
    std::deque<Queued> events;
    std::vector<unsigned char> currentData;
    bool encoding = false;
    bool consumerWaiting = false;
    bool ending = false;
    int nextClient = 20;
    int nextPort = 0;
    std::thread encoder;
};
