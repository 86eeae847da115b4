#include "platform/midi/sequencer_backend.h"

#include <QDebug>

#include <poll.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace tavrin::midi {
namespace {

// alsa-lib prints its own errors to stderr; here they go to the log beside ours. The status
// that follows reaches the operator, so these are kept as detail.
void logAlsaError(const char* file, int line, const char* function, int error, const char* format,
                  ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    qInfo().noquote() << "MIDI ALSA sequencer library" << QString::fromLocal8Bit(text)
                      << "error=" << error << "at=" << file << line << function;
}

class AlsaSequencerBackend final : public SequencerBackend {
public:
    ~AlsaSequencerBackend() override {
        if (sequencer)
            snd_seq_close(sequencer);
    }

    int open(const char* clientName) override {
        snd_lib_error_set_handler(logAlsaError);
        const int opened =
            snd_seq_open(&sequencer, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
        if (opened < 0) {
            sequencer = nullptr;
            return opened;
        }
        snd_seq_set_client_name(sequencer, clientName);
        id = snd_seq_client_id(sequencer);
        return id < 0 ? id : 0;
    }

    int clientId() const override { return id; }

    int ports(std::vector<SequencerPort>& out) override {
        const std::lock_guard lock(callMutex);
        snd_seq_client_info_t* clientInfo = nullptr;
        snd_seq_port_info_t* portInfo = nullptr;
        snd_seq_client_info_alloca(&clientInfo);
        snd_seq_port_info_alloca(&portInfo);
        snd_seq_client_info_set_client(clientInfo, -1);
        while (snd_seq_query_next_client(sequencer, clientInfo) >= 0) {
            const int client = snd_seq_client_info_get_client(clientInfo);
            snd_seq_port_info_set_client(portInfo, client);
            snd_seq_port_info_set_port(portInfo, -1);
            while (snd_seq_query_next_port(sequencer, portInfo) >= 0) {
                SequencerPort port;
                port.client = client;
                port.port = snd_seq_port_info_get_port(portInfo);
                port.clientName = snd_seq_client_info_get_name(clientInfo);
                port.portName = snd_seq_port_info_get_name(portInfo);
                port.capability = snd_seq_port_info_get_capability(portInfo);
                out.push_back(std::move(port));
            }
        }
        return 0;
    }

    int createInputPort(const char* name) override {
        const std::lock_guard lock(callMutex);
        return snd_seq_create_simple_port(
            sequencer, name, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    }

    int deletePort(int port) override {
        const std::lock_guard lock(callMutex);
        return snd_seq_delete_simple_port(sequencer, port);
    }

    int connectFrom(int port, int sourceClient, int sourcePort) override {
        const std::lock_guard lock(callMutex);
        return snd_seq_connect_from(sequencer, port, sourceClient, sourcePort);
    }

    int disconnectFrom(int port, int sourceClient, int sourcePort) override {
        const std::lock_guard lock(callMutex);
        return snd_seq_disconnect_from(sequencer, port, sourceClient, sourcePort);
    }

    int createOutputPort(const char* name) override {
        const std::lock_guard lock(callMutex);
        return snd_seq_create_simple_port(
            sequencer, name, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    }

    int output(const snd_seq_event_t& event) override {
        const std::lock_guard lock(callMutex);
        snd_seq_event_t copy = event;
        return snd_seq_event_output_direct(sequencer, &copy);
    }

    // Only the client thread reads events, so the input buffer needs no lock; the other calls
    // are single requests to the kernel.
    int nextEvent(snd_seq_event_t& event) override {
        for (;;) {
            snd_seq_event_t* received = nullptr;
            const int got = snd_seq_event_input(sequencer, &received);
            if (got >= 0 && received) {
                event = *received;
                return 1;
            }
            if (got == -ENOSPC)  // the kernel queue overran; the next events are still good
                continue;
            if (got != -EAGAIN && got < 0)
                return got;
            const int count = snd_seq_poll_descriptors_count(sequencer, POLLIN);
            std::vector<pollfd> descriptors(std::size_t(count > 0 ? count : 1));
            snd_seq_poll_descriptors(sequencer, descriptors.data(), unsigned(descriptors.size()),
                                     POLLIN);
            if (::poll(descriptors.data(), descriptors.size(), -1) < 0 && errno != EINTR)
                return -errno;
        }
    }

private:
    snd_seq_t* sequencer = nullptr;
    int id = -1;
    std::mutex callMutex;
};

}  // namespace

std::unique_ptr<SequencerBackend> makeAlsaSequencerBackend() {
    return std::make_unique<AlsaSequencerBackend>();
}

}  // namespace tavrin::midi
