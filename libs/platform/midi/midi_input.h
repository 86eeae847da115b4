#pragma once

#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>

// MIDI input through the ALSA sequencer: one sequencer client for the whole process, shared by
// MIDI control and the switchers' USB MIDI transport, with a counted reservation of sources.
// An endpoint is (client << 8) | port of a sequencer port.

namespace tavrin::midi {

// One MIDI input as listing produces it and opening takes it. `id` is the stored form.
struct Device {
    QString id;
    QString name;
    std::uint32_t endpoint = 0;
};

// What an open input writes into: one MIDI 1.0 channel word (status | data1 << 8 | data2 << 16)
// per message. Called on the sequencer thread.
class WordSink {
public:
    virtual ~WordSink() = default;
    virtual void push(std::uint32_t word) noexcept = 0;
};

// Status of the process's sequencer client: 0, or a negative errno that stays for the process.
// The first call creates the client on its own thread; every call waits for that to finish.
int client();

// True for a port others may read from and subscribe to, that is not private, not the system
// client's and not our own.
bool endpointAvailable(std::uint32_t endpoint);
// The device id of a usable endpoint, empty otherwise.
QString endpointId(std::uint32_t endpoint);

bool sourceReserved(std::uint32_t endpoint);
// true adds one to the source's count, false takes one away; endpoint 0 is ignored.
void reserveSource(std::uint32_t endpoint, bool reserve);

// "client: port", or the port alone when it already starts with the client name.
QString displayName(const QString& clientName, const QString& portName);
// The sequencer has no persistent port id; this one survives a replug: "coremidi:" and the
// signed CRC-32 of client name, port name and ordinal among ports with that same pair.
QString deviceId(const QString& clientName, const QString& portName, int ordinal);

// Bytes of one MIDI message as one Universal MIDI Packet word of type 2 in `group`; 0 when the
// bytes are not a channel voice message.
std::uint32_t channelVoiceUmp(const unsigned char* bytes, std::size_t count, int group = 0);
// Walks the 32-bit words of one packet and pushes every MIDI 1.0 channel voice message; other
// message types are skipped, a message cut short ends the walk.
void walkUmpPacket(const std::uint32_t* words, std::size_t count, WordSink& sink) noexcept;

}  // namespace tavrin::midi

namespace tavrin {

// Input from one MIDI source into a word sink. GUI thread; the sink is kept alive by every
// session that may still deliver into it.
class MidiInput {
public:
    using Device = midi::Device;

    explicit MidiInput(std::shared_ptr<midi::WordSink> sink);
    ~MidiInput();
    MidiInput(const MidiInput&) = delete;
    MidiInput& operator=(const MidiInput&) = delete;

    // The usable sources now, in sequencer order. Blocks on the sequencer: not on the GUI
    // thread.
    static QList<Device> devices();

    // Empty on success, otherwise the error text.
    QString open(const Device& device);
    void close();
    bool isOpen() const;
    // Whether the connected source is reserved now.
    bool reserved() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace tavrin
