#pragma once

#include <alsa/asoundlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The sequencer calls the MIDI layer makes, so that tests can run it on an in-process
// sequencer. Everything above this interface (client thread, listing, ids, reservation,
// sessions, decoding) is the same for both.

namespace tavrin::midi {

class WordSink;

struct SequencerPort {
    int client = 0;
    int port = 0;
    std::string clientName;
    std::string portName;
    unsigned int capability = 0;  // SND_SEQ_PORT_CAP_* bits
};

class SequencerBackend {
public:
    virtual ~SequencerBackend() = default;
    // Creates the client; 0 or -errno. Called once, on the client thread.
    virtual int open(const char* clientName) = 0;
    virtual int clientId() const = 0;
    // Every port of every client; 0 or -errno.
    virtual int ports(std::vector<SequencerPort>& out) = 0;
    // A port others can write to and subscribe to; its number or -errno.
    virtual int createInputPort(const char* name) = 0;
    virtual int deletePort(int port) = 0;
    virtual int connectFrom(int port, int sourceClient, int sourcePort) = 0;
    virtual int disconnectFrom(int port, int sourceClient, int sourcePort) = 0;
    // Waits for the next event delivered to one of our ports: 1 with an event, or -errno.
    // Only the client thread calls it.
    virtual int nextEvent(snd_seq_event_t& event) = 0;
    // A port others can read from and subscribe to; its number or -errno.
    virtual int createOutputPort(const char* name) = 0;
    // One event from one of our ports straight to its destination; 0 or more, or -errno.
    virtual int output(const snd_seq_event_t& event) = 0;
    // The events of one exclusive message as `output` sends them; `completed` runs once the
    // sequencer took them. The kernel sequencer has taken them when the direct output returns.
    virtual int outputExclusive(const std::vector<snd_seq_event_t>& events,
                                std::function<void()> completed) {
        for (const snd_seq_event_t& event : events) {
            const int sent = output(event);
            if (sent < 0)
                return sent;
        }
        completed();
        return 0;
    }
};

std::unique_ptr<SequencerBackend> makeAlsaSequencerBackend();

// Runs the process's client on `backend` instead of the ALSA sequencer. Only before the client
// exists; false afterwards.
bool installSequencerBackend(std::unique_ptr<SequencerBackend> backend);

// One sequencer event as MIDI 1.0 channel words pushed into `sink` (decoded to bytes without
// running status, packed as one UMP word, walked). `decoder` belongs to the calling thread.
void deliverEvent(snd_midi_event_t* decoder, const snd_seq_event_t& event, WordSink& sink);

}  // namespace tavrin::midi
