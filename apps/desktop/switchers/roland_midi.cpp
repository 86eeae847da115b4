/*
 * Carries messages between one Roland switcher and the ALSA sequencer without blocking. Outgoing
 * messages enter a queue in send() and leave through Impl::pump(), which send() and poll() both
 * run, so exclusive and short messages keep their order. Incoming bytes reach RolandMidiInbox on
 * the sequencer thread and wait under its mutex until poll() takes them. A send failure stays in
 * `failure` and is repeated by each later pump until close() clears it, so a caller recovers by
 * calling open() again, which closes first.
 */
#include "switchers/roland_midi.h"

#include "platform/midi/midi_input.h"
#include "switchers/roland_sysex.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>

#include <atomic>
#include <deque>

namespace tavrin {
namespace {

constexpr char kOutputPortName[] = "Tavrin Roland output";
constexpr char kInputPortName[] = "Tavrin Roland input";

QString disconnectedText() {
    return QStringLiteral("Roland V-8HD MIDI device disconnected. Waiting for the same device.");
}

QString notConnectedText() {
    return QStringLiteral("Roland MIDI output is not connected.");
}

bool fail(QString* error, const QString& text) {
    if (error)
        *error = text;
    return false;
}

// One exclusive message in flight, shared with the completion, which may come after the
// transport let go of it.
struct Transmission {
    // The request's data pointer points into these bytes, so they must stay unchanged while the
    // request is out.
    QByteArray bytes;
    midi::SysExRequest request;
    std::atomic<bool> completed{false};
    QElapsedTimer started;

    static void complete(midi::SysExRequest* request) {
        // The reference is a heap-allocated shared_ptr made by pump(). Deleting it gives up the
        // completion's share, which may be the last one. The release store pairs with the acquire
        // load in pump().
        auto* self = static_cast<std::shared_ptr<Transmission>*>(request->completionReference);
        (*self)->completed.store(true, std::memory_order_release);
        delete self;
    }
};

// Hyphens and spaces go before the MKII replacement, so "V-02HD MK II" and "V-02HD MK2" both
// become V02HDMK2.
QString normalizedName(QString text) {
    text = text.toUpper();
    text.remove(QLatin1Char('-'));
    text.remove(QLatin1Char(' '));
    text.replace(QLatin1String("MKII"), QLatin1String("MK2"));
    return text;
}

bool rolandEndpoint(const midi::Endpoint& endpoint, const QString& modelName) {
    return RolandMidi::nameMatches(endpoint.displayName, modelName)
           || RolandMidi::nameMatches(endpoint.name, modelName)
           || RolandMidi::nameMatches(endpoint.deviceName, modelName);
}

const midi::Endpoint* findEndpoint(const QList<midi::Endpoint>& listed, std::uint32_t endpoint,
                                   const QString& id) {
    for (const midi::Endpoint& candidate : listed) {
        // Number and id must both agree, so another unit that was given the old port number does
        // not pass for this one. The pointer is into `listed` and lasts only as long as that list.
        if (candidate.endpoint == endpoint && candidate.id == id)
            return &candidate;
    }
    return nullptr;
}

}  // namespace

// `pending`, `runningStatus` and `remaining` last between calls, so a message may arrive in
// several pieces. Only complete exclusive messages and program changes are stored; other messages
// are followed just far enough to skip their data bytes.
void RolandMidiInbox::receive(const unsigned char* bytes, std::size_t count) noexcept {
    const std::lock_guard lock(mutex);
    if (!accepting)
        return;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char b = bytes[i];
        if (b >= 0xF8)
            continue;  // real-time bytes may come anywhere, even inside exclusive messages
        if (b == 0xF0) {
            pending = QByteArray(1, char(0xF0));
            runningStatus = 0;
            remaining = 0;
            continue;
        }
        if (!pending.isEmpty()) {
            // `pending` includes the F0, so the longest message kept is 512 bytes with its F7. A
            // longer one sets `overflow`, and with no status left the rest of its data bytes are
            // ignored.
            if (pending.size() >= kMaxExclusiveBytes) {
                pending.clear();
                overflow = true;
                runningStatus = 0;
                continue;
            }
            if (b == 0xF7) {
                pending.append(char(b));
                store(pending);
                pending.clear();
                continue;
            }
            if (b >= 0x80) {
                pending.clear();  // the unfinished message is dropped
                statusByte(b);
                continue;
            }
            pending.append(char(b));
            continue;
        }
        if (b >= 0x80) {
            statusByte(b);
            continue;
        }
        // A program change has one data byte, so under this status each data byte completes a
        // message: C5 07 08 is stored as C5 07 and C5 08.
        if ((runningStatus & 0xF0) == 0xC0)
            store(QByteArray(1, char(runningStatus)) + char(b));
        // After the last data byte a channel status stays valid and its count is set again, for
        // running status. A system common status such as F2 is dropped instead, so stray data
        // bytes after it are ignored.
        if (remaining != 0 && --remaining == 0) {
            if (runningStatus != 0 && runningStatus < 0xF0)
                remaining = runningStatus >= 0xC0 && runningStatus <= 0xDF ? 1 : 2;
            else
                runningStatus = 0;
        }
    }
}

void RolandMidiInbox::statusByte(unsigned char byte) {
    runningStatus = byte;
    if (byte >= 0xC0 && byte <= 0xDF)
        remaining = 1;
    else if (byte < 0xF0)
        remaining = 2;
    else if (byte == 0xF1 || byte == 0xF3)
        remaining = 1;
    else if (byte == 0xF2)
        remaining = 2;
    else
        remaining = 0;
}

void RolandMidiInbox::store(const QByteArray& message) {
    // A full inbox keeps the oldest 128 messages and drops new ones; `overflow` then makes take()
    // fail, so the gap does not go unnoticed.
    if (messages.size() < kMaxMessages)
        messages.append(message);
    else
        overflow = true;
}

bool RolandMidiInbox::take(QList<QByteArray>& out) {
    const std::lock_guard lock(mutex);
    // The flag is not cleared here: an overflowed inbox stays failed, and open() with `receive`
    // makes a new one.
    if (overflow)
        return false;
    out = std::move(messages);
    messages.clear();
    return true;
}

void RolandMidiInbox::stopAccepting() {
    const std::lock_guard lock(mutex);
    accepting = false;
}

struct RolandMidi::Impl {
    SysExSend sendSysEx = nullptr;
    // 0 stands for no source, as on an output-only link to a unit without a matching input.
    std::uint32_t source = 0;
    std::uint32_t destination = 0;
    int inputPort = -1;
    int outputPort = -1;
    // Kept across close: a reopen of this object accepts only the same unit.
    QString sourceId;
    QString destinationId;
    QString failure;
    std::shared_ptr<RolandMidiInbox> inbox;
    std::shared_ptr<Transmission> transmission;
    std::deque<QByteArray> queue;
    QElapsedTimer presenceTimer;
    int sysExGapMs = 0;
    QDeadlineTimer gapDeadline{0};
    QList<Diagnostic> diagnostics;

    void record(const QString& kind, const QString& detail) {
        if (diagnostics.size() >= kMaxDiagnostics)
            diagnostics.removeFirst();
        diagnostics.append(Diagnostic{kind, detail});
    }

    bool present() const {
        QList<midi::Endpoint> listed;
        if (midi::destinations(listed) != 0 || !findEndpoint(listed, destination, destinationId))
            return false;
        return source == 0
               || (midi::sources(listed) == 0 && findEndpoint(listed, source, sourceId));
    }

    // The refused message has already left the queue and is not sent again. Because `failure` is
    // set, the messages behind it stay blocked too, until a reopen.
    bool sendFailed(int status, QString* error) {
        // The sequencer refuses events for a port that went away, often before the presence
        // check has seen it: that is the unplugging, and is told as such.
        if ((status == -ENOENT || status == -ENXIO || status == -ENODEV) && !present())
            failure = disconnectedText();
        else
            failure = QStringLiteral("Roland ALSA sequencer send failed (status %1).").arg(status);
        return fail(error, failure);
    }

    bool pump(QString* error);
};

// Sends until an exclusive message is in flight, the pause is running or the queue is empty. True
// may leave messages queued; the next send() or poll() goes on from there.
bool RolandMidi::Impl::pump(QString* error) {
    if (!failure.isEmpty())
        return fail(error, failure);
    if (transmission) {
        if (transmission->completed.load(std::memory_order_acquire)) {
            record(
                QStringLiteral("DRIVER"),
                QStringLiteral("ALSA sequencer SysEx completed (not a device acknowledgement)."));
            transmission.reset();
            // The pause counts from when the completion is noticed here, so polling can only
            // lengthen it. It holds back short messages as well as exclusive ones.
            gapDeadline = QDeadlineTimer(sysExGapMs, Qt::PreciseTimer);
        } else if (transmission->started.elapsed() < kCompletionLimitMs) {
            return true;
        } else {
            failure = QStringLiteral(
                "Roland MIDI output completion timed out. Reconnecting the switcher.");
            return fail(error, failure);
        }
    }
    if (!gapDeadline.hasExpired())
        return true;
    while (!queue.empty()) {
        const QByteArray message = std::move(queue.front());
        queue.pop_front();
        if (std::uint8_t(message.at(0)) == 0xF0) {
            auto sending = std::make_shared<Transmission>();
            sending->bytes = message;
            midi::SysExRequest& request = sending->request;
            request.port = outputPort;
            request.destination = destination;
            request.data = reinterpret_cast<const unsigned char*>(sending->bytes.constData());
            request.size = std::size_t(sending->bytes.size());
            request.completion = &Transmission::complete;
            // The completion gets a share of its own, so the request and its bytes live on if
            // close() drops `transmission` first. After an accepted send the completion frees this
            // share; after a refused one the branch below does.
            auto* reference = new std::shared_ptr<Transmission>(sending);
            request.completionReference = reference;
            transmission = sending;
            sending->started.start();
            const int status = sendSysEx(&request);
            if (status != 0) {
                delete reference;
                transmission.reset();
                return sendFailed(status, error);
            }
            record(QStringLiteral("TX"), rolandHexText(message));
            // The rest of the queue, short messages included, now waits for the completion, which
            // keeps the order.
            return true;
        }
        const int status = message.size() > kMaxShortMessage
                               ? -EMSGSIZE
                               : midi::sendShort(outputPort, destination, message);
        if (status != 0)
            return sendFailed(status, error);
        record(QStringLiteral("TX"), rolandHexText(message));
    }
    return true;
}

RolandMidi::RolandMidi(SysExSend sendSysEx) : d(std::make_unique<Impl>()) {
    d->sendSysEx = sendSysEx;
}

RolandMidi::~RolandMidi() {
    close();
}

bool RolandMidi::nameMatches(const QString& candidate, const QString& modelName) {
    return normalizedName(candidate).contains(normalizedName(modelName));
}

bool RolandMidi::open(bool receive, QString* error, const QString& modelName, int sysExGapMs) {
    close();
    // Negative values are raised to 0, since QDeadlineTimer takes -1 as never expiring, which
    // would stop the queue after the first exclusive message.
    d->sysExGapMs = std::max(sysExGapMs, 0);
    d->gapDeadline = QDeadlineTimer(0);
    const int status = midi::client();
    if (status != 0)
        return fail(error, QStringLiteral("ALSA sequencer startup failed (%1).").arg(status));

    QList<midi::Endpoint> listed;
    const int listedStatus = midi::destinations(listed);
    if (listedStatus != 0)
        return fail(error,
                    QStringLiteral("Roland ALSA sequencer open failed (%1).").arg(listedStatus));
    QList<midi::Endpoint> matching;
    for (const midi::Endpoint& endpoint : listed) {
        if (rolandEndpoint(endpoint, modelName)
            && (d->destinationId.isEmpty() || endpoint.id == d->destinationId))
            matching.append(endpoint);
    }
    if (matching.isEmpty())
        return fail(error, QStringLiteral("Roland %1 MIDI output was not found.").arg(modelName));
    if (matching.size() > 1)
        return fail(error, QStringLiteral(
                               "Multiple Roland %1 MIDI outputs were found. Connect one switcher.")
                               .arg(modelName));
    const midi::Endpoint destination = matching.first();

    QList<midi::Endpoint> sources;
    midi::sources(sources);
    QList<midi::Endpoint> sourceMatches;
    for (const midi::Endpoint& endpoint : sources) {
        // The input must belong to the same entity as the chosen output, so the two directions
        // cannot end up on different units.
        if (rolandEndpoint(endpoint, modelName) && endpoint.entity == destination.entity
            && (d->sourceId.isEmpty() || endpoint.id == d->sourceId))
            sourceMatches.append(endpoint);
    }
    // Without `receive` a missing input is accepted, but two or more are refused in both modes;
    // with it, exactly one is needed.
    if (sourceMatches.size() > 1 || (receive && sourceMatches.size() != 1)) {
        close();
        return fail(error,
                    QStringLiteral("A unique Roland %1 MIDI input was not found.").arg(modelName));
    }
    d->destination = destination.endpoint;
    if (!sourceMatches.isEmpty()) {
        const midi::Endpoint& source = sourceMatches.first();
        if (midi::sourceReserved(source.endpoint)) {
            close();
            return fail(error, QStringLiteral("Roland MIDI input is already in use."));
        }
        d->source = source.endpoint;
        midi::reserveSource(d->source, true);
    }

    int portStatus = midi::createOutputPort(kOutputPortName);
    if (portStatus >= 0) {
        // Each port number is stored as soon as the port exists, so the close() on a later error
        // deletes it.
        d->outputPort = portStatus;
        portStatus = 0;
        if (receive) {
            auto inbox = std::make_shared<RolandMidiInbox>();
            const int input = midi::createByteInputPort(kInputPortName, inbox);
            if (input < 0) {
                portStatus = input;
            } else {
                d->inputPort = input;
                d->inbox = std::move(inbox);
                portStatus = midi::connectSource(d->inputPort, d->source);
            }
        }
    }
    if (portStatus < 0) {
        close();
        return fail(error,
                    QStringLiteral("Roland ALSA sequencer open failed (%1).").arg(portStatus));
    }
    // The ids are pinned only after the ports were set up, so an open that failed earlier does not
    // tie this object to a unit.
    d->destinationId = destination.id;
    if (!sourceMatches.isEmpty())
        d->sourceId = sourceMatches.first().id;
    if (d->destinationId.isEmpty() || (d->source != 0 && d->sourceId.isEmpty())) {
        close();
        return fail(error, QStringLiteral("Roland MIDI endpoint has no persistent UniqueID."));
    }
    d->presenceTimer.start();
    return true;
}

void RolandMidi::close() {
    // This comes first: the call waits for a receive() in progress, and after it no byte is stored
    // while the ports are taken down.
    if (d->inbox)
        d->inbox->stopAccepting();
    if (d->inputPort >= 0) {
        if (d->source != 0)
            midi::disconnectSource(d->inputPort, d->source);
        midi::deletePort(d->inputPort);
    }
    midi::reserveSource(d->source, false);
    if (d->transmission) {
        // The completion may still come; its own share keeps the bytes alive until then.
        d->transmission->request.complete.store(true);
        d->transmission.reset();
    }
    if (d->outputPort >= 0)
        midi::deletePort(d->outputPort);
    d->source = 0;
    d->destination = 0;
    d->inputPort = -1;
    d->outputPort = -1;
    d->inbox.reset();
    d->queue.clear();
    d->failure.clear();
    d->diagnostics.clear();
}

bool RolandMidi::isOpen() const {
    return d->outputPort >= 0;
}

bool RolandMidi::send(const QByteArray& message, QString* error) {
    if (d->outputPort < 0 || message.isEmpty())
        return fail(error, notConnectedText());
    // A message in flight is not counted, since pump() has already taken it off the queue.
    if (int(d->queue.size()) >= kMaxQueued) {
        d->failure = QStringLiteral("Roland MIDI output queue is full. Reconnecting the switcher.");
        return fail(error, d->failure);
    }
    d->queue.push_back(message);
    return d->pump(error);
}

bool RolandMidi::poll(QList<QByteArray>& messages, QString* error) {
    if (d->outputPort < 0)
        return fail(error, notConnectedText());
    if (d->presenceTimer.elapsed() >= kPresenceIntervalMs) {
        d->presenceTimer.restart();
        QList<midi::Endpoint> destinations;
        QList<midi::Endpoint> sources;
        bool present = midi::destinations(destinations) == 0
                       && findEndpoint(destinations, d->destination, d->destinationId);
        if (present && d->source != 0)
            present = midi::sources(sources) == 0 && findEndpoint(sources, d->source, d->sourceId);
        if (!present)
            return fail(error, QStringLiteral("Roland V-8HD MIDI device disconnected. Waiting for "
                                              "the same device."));
    }
    if (!d->pump(error))
        return false;
    if (d->inbox && !d->inbox->take(messages))
        return fail(error,
                    QStringLiteral("Roland MIDI input overflow. Reconnecting the switcher."));
    // An output-only link has no inbox, so the list is emptied here to keep the caller from
    // handling old messages again.
    if (!d->inbox)
        messages.clear();
    return true;
}

QList<RolandMidi::Diagnostic> RolandMidi::takeDiagnostics() {
    QList<Diagnostic> taken = std::move(d->diagnostics);
    d->diagnostics.clear();
    return taken;
}

}  // namespace tavrin
