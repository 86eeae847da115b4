#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

// Ports of the process's sequencer client for talking to one device both ways: listing of
// sources and destinations with their names and ids, an output port with short and exclusive
// sends, and input ports that hand over the raw bytes they receive. Endpoints and ids are those
// of midi_input.h.

namespace tavrin::midi {

struct Endpoint {
    std::uint32_t endpoint = 0;
    QString id;
    // "client: port" as the MIDI layer names devices.
    QString displayName;
    QString name;        // the port's name
    QString deviceName;  // the owning client's name
    int entity = 0;      // the owning client's number
};

// The usable sources and destinations now, in sequencer order; 0 or -errno.
int sources(QList<Endpoint>& out);
int destinations(QList<Endpoint>& out);

// Raw bytes of received events, each event decoded without running status. Called on the
// sequencer thread.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void receive(const unsigned char* bytes, std::size_t count) noexcept = 0;
};

// An input port whose events from its connected source go to `sink`; the port or -errno.
int createByteInputPort(const char* name, std::shared_ptr<ByteSink> sink);
int connectSource(int port, std::uint32_t source);
void disconnectSource(int port, std::uint32_t source);
// An output port others may read; its number or -errno.
int createOutputPort(const char* name);
// Either kind of port; afterwards no event reaches an input port's sink.
void deletePort(int port);

// One short message (a complete channel or system message) from `port` to `destination`;
// 0 or -errno.
int sendShort(int port, std::uint32_t destination, const QByteArray& message);

// One exclusive message to send. `data` stays valid until `completion` ran. `complete` set by
// the sender asks the sequencer to drop what it has not sent yet.
struct SysExRequest {
    int port = -1;
    std::uint32_t destination = 0;
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::atomic<bool> complete{false};
    void (*completion)(SysExRequest* request) = nullptr;
    void* completionReference = nullptr;
};

// Starts sending one exclusive message; 0 or -errno. On 0 the completion runs exactly once when
// the sequencer has taken the message: on the ALSA sequencer before this returns, on a test
// sequencer possibly later on another thread. On failure it never runs.
int sendSysEx(SysExRequest* request);

}  // namespace tavrin::midi
