#pragma once

#include "platform/midi/midi_ports.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <mutex>

// The USB MIDI link to one Roland switcher through the process's sequencer client: finds the
// switcher's destination and source by name, pins them by id so that a reopen takes only the
// same unit, reserves the source from MIDI control, sends with at most one exclusive message in
// flight, and collects received exclusive messages and program changes. Nothing blocks: the
// device calls `poll` every 10 ms on the switcher worker thread.

namespace tavrin {

// Received bytes assembled into messages, on the sequencer thread; `take` on the worker thread.
class RolandMidiInbox final : public midi::ByteSink {
public:
    static constexpr int kMaxMessages = 128;
    static constexpr int kMaxExclusiveBytes = 512;

    void receive(const unsigned char* bytes, std::size_t count) noexcept override;
    // Moves the complete messages into `messages`; false once the inbox overflowed.
    bool take(QList<QByteArray>& messages);
    // Nothing is stored from now on.
    void stopAccepting();

private:
    void store(const QByteArray& message);
    void statusByte(unsigned char byte);

    std::mutex mutex;
    bool accepting = true;
    bool overflow = false;
    QByteArray pending;
    int runningStatus = 0;
    int remaining = 0;
    QList<QByteArray> messages;
};

class RolandMidi {
public:
    struct Diagnostic {
        QString kind;
        QString detail;
    };
    // How exclusive messages leave: midi::sendSysEx, or a stand-in.
    using SysExSend = int (*)(midi::SysExRequest* request);

    static constexpr int kMaxQueued = 128;
    static constexpr int kCompletionLimitMs = 2000;
    static constexpr int kPresenceIntervalMs = 250;
    static constexpr int kMaxDiagnostics = 128;
    static constexpr int kMaxShortMessage = 256;

    explicit RolandMidi(SysExSend sendSysEx);
    ~RolandMidi();
    RolandMidi(const RolandMidi&) = delete;
    RolandMidi& operator=(const RolandMidi&) = delete;

    // Connects to the switcher whose ports match `modelName`; with `receive` it listens too and
    // a unique source is required. `sysExGapMs` is the pause after a completed exclusive send.
    bool open(bool receive, QString* error, const QString& modelName, int sysExGapMs);
    // Releases everything but the pinned ids.
    void close();
    bool isOpen() const;
    // Queues one complete message and sends what can go now.
    bool send(const QByteArray& message, QString* error);
    // Checks the ports, goes on sending, and replaces `messages` with what arrived since.
    bool poll(QList<QByteArray>& messages, QString* error);
    QList<Diagnostic> takeDiagnostics();

    // Whether a port named `candidate` belongs to `modelName` ("V-02HD MK2" to "V-02HD MK II").
    static bool nameMatches(const QString& candidate, const QString& modelName);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace tavrin
