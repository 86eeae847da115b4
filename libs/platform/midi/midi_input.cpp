#include "platform/midi/midi_input.h"

#include "platform/midi/midi_ports.h"
#include "platform/midi/sequencer_backend.h"

#include <QByteArray>
#include <QDebug>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin::midi {
namespace {

constexpr char kClientName[] = "Tavrin MIDI control";
constexpr char kInputPortName[] = "Tavrin control input";
constexpr char kReservedText[] = "This MIDI input is reserved for Roland V-8HD control.";

std::uint32_t endpointOf(int client, int port) {
    return (std::uint32_t(client & 0xFF) << 8) | std::uint32_t(port & 0xFF);
}

// One open attempt that got past the checks; shared with the client thread, which may still
// hold it after the input has closed.
struct Session {
    std::shared_ptr<WordSink> sink;
    // Set for the switcher transport's ports: every event's raw bytes, reserved or not.
    std::shared_ptr<ByteSink> bytes;
    std::mutex mutex;
    bool active = true;
    std::uint32_t source = 0;
};

// Never destroyed: the client thread may read them while the process exits.
std::mutex& reservationMutex() {
    static auto* const mutex = new std::mutex;
    return *mutex;
}
std::map<std::uint32_t, int>& reservations() {
    static auto* const table = new std::map<std::uint32_t, int>;
    return *table;
}

std::mutex& backendMutex() {
    static std::mutex mutex;
    return mutex;
}
std::unique_ptr<SequencerBackend>& pendingBackend() {
    static std::unique_ptr<SequencerBackend> backend;
    return backend;
}
bool clientCreated = false;  // under backendMutex()

// Every event decodes on its own (no running status); an exclusive chunk needs its length.
void deliverBytes(snd_midi_event_t* decoder, const snd_seq_event_t& event, ByteSink& sink) {
    std::vector<unsigned char> bytes(
        snd_seq_ev_is_variable(&event) ? std::max<std::size_t>(event.data.ext.len, 16) : 16);
    const long length = snd_midi_event_decode(decoder, bytes.data(), long(bytes.size()), &event);
    if (length > 0)
        sink.receive(bytes.data(), std::size_t(length));
}

// The process's client: created once, never destroyed, its thread runs for the process.
class ClientService {
public:
    ClientService() {
        {
            const std::lock_guard lock(backendMutex());
            backend = pendingBackend() ? std::move(pendingBackend()) : makeAlsaSequencerBackend();
            clientCreated = true;
        }
        std::promise<int> created;
        status = created.get_future().share();
        try {
            std::thread([this, created = std::move(created)]() mutable { run(created); }).detach();
        } catch (...) {
            created.set_value(-EAGAIN);
        }
    }

    int waitForStatus() const { return status.get(); }

    SequencerBackend& sequencer() { return *backend; }

    void attach(int port, std::shared_ptr<Session> session) {
        const std::lock_guard lock(sessionsMutex);
        sessions[port] = std::move(session);
    }
    void detach(int port) {
        const std::lock_guard lock(sessionsMutex);
        sessions.erase(port);
    }

private:
    void run(std::promise<int>& created) {
        const int result = backend->open(kClientName);
        created.set_value(result);
        if (result != 0)
            return;
        snd_midi_event_t* decoder = nullptr;
        if (snd_midi_event_new(16, &decoder) < 0) {
            qWarning().noquote() << "MIDI ALSA sequencer decoder could not be created";
            return;
        }
        snd_midi_event_no_status(decoder, 1);
        // A read that keeps failing is told once per change of its status, and its end once.
        int failing = 0;
        for (;;) {
            snd_seq_event_t event;
            const int got = backend->nextEvent(event);
            if (got < 0) {
                if (got != failing)
                    qWarning().noquote() << "MIDI ALSA sequencer input status=" << got;
                failing = got;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            if (failing != 0) {
                qInfo().noquote() << "MIDI ALSA sequencer input works again after status="
                                  << failing;
                failing = 0;
            }
            std::shared_ptr<Session> session;
            {
                const std::lock_guard lock(sessionsMutex);
                const auto found = sessions.find(event.dest.port);
                if (found != sessions.end())
                    session = found->second;
            }
            if (!session)
                continue;
            const std::lock_guard lock(session->mutex);
            if (session->bytes) {
                if (session->active
                    && endpointOf(event.source.client, event.source.port) == session->source)
                    deliverBytes(decoder, event, *session->bytes);
                continue;
            }
            if (!session->active
                || endpointOf(event.source.client, event.source.port) != session->source
                || sourceReserved(session->source))
                continue;
            deliverEvent(decoder, event, *session->sink);
        }
    }

    std::unique_ptr<SequencerBackend> backend;
    std::shared_future<int> status;
    std::mutex sessionsMutex;
    std::map<int, std::shared_ptr<Session>> sessions;
};

ClientService& service() {
    static ClientService* const instance = new ClientService;
    return *instance;
}

struct Source {
    SequencerPort port;
    QString id;
    QString name;
};

bool usable(const SequencerPort& port, int ownClient,
            unsigned int capability = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ) {
    return (port.capability & capability) == capability
           && !(port.capability & SND_SEQ_PORT_CAP_NO_EXPORT) && port.client != 0
           && port.client != ownClient;
}

constexpr unsigned int kReadable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
constexpr unsigned int kWritable = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;

// The usable ports with `capability` and their ids; status 0 or -errno.
int listPorts(std::vector<Source>& out, unsigned int capability) {
    const int status = client();
    if (status != 0)
        return status;
    SequencerBackend& sequencer = service().sequencer();
    std::vector<SequencerPort> ports;
    const int listed = sequencer.ports(ports);
    if (listed != 0)
        return listed;
    const int own = sequencer.clientId();
    std::map<std::pair<std::string, std::string>, int> seen;
    for (SequencerPort& port : ports) {
        if (!usable(port, own, capability))
            continue;
        const int ordinal = seen[{port.clientName, port.portName}]++;
        const QString clientName = QString::fromStdString(port.clientName);
        const QString portName = QString::fromStdString(port.portName);
        const QString id = deviceId(clientName, portName, ordinal);
        const QString name = displayName(clientName, portName);
        out.push_back(Source{std::move(port), id, name.isEmpty() ? id : name});
    }
    return 0;
}

int listSources(std::vector<Source>& out) {
    return listPorts(out, kReadable);
}

const Source* findSource(const std::vector<Source>& sources, std::uint32_t endpoint) {
    for (const Source& source : sources) {
        if (endpointOf(source.port.client, source.port.port) == endpoint)
            return &source;
    }
    return nullptr;
}

QString statusText(int status) {
    return QStringLiteral("ALSA sequencer status %1").arg(status);
}

}  // namespace

bool installSequencerBackend(std::unique_ptr<SequencerBackend> backend) {
    const std::lock_guard lock(backendMutex());
    if (clientCreated)
        return false;
    pendingBackend() = std::move(backend);
    return true;
}

int client() {
    return service().waitForStatus();
}

bool endpointAvailable(std::uint32_t endpoint) {
    if (endpoint == 0)
        return false;
    std::vector<Source> sources;
    return listSources(sources) == 0 && findSource(sources, endpoint);
}

QString endpointId(std::uint32_t endpoint) {
    std::vector<Source> sources;
    if (endpoint == 0 || listSources(sources) != 0)
        return QString();
    const Source* source = findSource(sources, endpoint);
    return source ? source->id : QString();
}

bool sourceReserved(std::uint32_t endpoint) {
    const std::lock_guard lock(reservationMutex());
    return reservations().count(endpoint) != 0;
}

void reserveSource(std::uint32_t endpoint, bool reserve) {
    if (endpoint == 0)
        return;
    const std::lock_guard lock(reservationMutex());
    auto& table = reservations();
    if (reserve) {
        ++table[endpoint];
        return;
    }
    const auto found = table.find(endpoint);
    if (found != table.end() && --found->second <= 0)
        table.erase(found);
}

QString displayName(const QString& clientName, const QString& portName) {
    if (clientName.isEmpty() || portName.startsWith(clientName))
        return portName.isEmpty() ? clientName : portName;
    if (portName.isEmpty())
        return clientName;
    return clientName + QLatin1String(": ") + portName;
}

QString deviceId(const QString& clientName, const QString& portName, int ordinal) {
    QByteArray key = clientName.toUtf8();
    key.append('\0');
    key.append(portName.toUtf8());
    key.append('\0');
    key.append(QByteArray::number(ordinal));
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(key.constData()),
                            uInt(key.size()));
    std::int32_t id = std::int32_t(std::uint32_t(crc));
    if (id == 0)
        id = 1;  // 0 reads as "no id" wherever ids are kept
    // The stored device ids keep their "coremidi:" word: settings written before read them.
    return QStringLiteral("coremidi:%1").arg(id);
}

std::uint32_t channelVoiceUmp(const unsigned char* bytes, std::size_t count, int group) {
    if (count < 1 || bytes[0] < 0x80 || bytes[0] >= 0xF0)
        return 0;
    const unsigned kind = bytes[0] & 0xF0;
    const std::size_t length = (kind == 0xC0 || kind == 0xD0) ? 2 : 3;
    if (count < length)
        return 0;
    return 0x20000000u | (std::uint32_t(group & 0xF) << 24) | (std::uint32_t(bytes[0]) << 16)
           | (std::uint32_t(bytes[1]) << 8) | (length == 3 ? std::uint32_t(bytes[2]) : 0u);
}

void walkUmpPacket(const std::uint32_t* words, std::size_t count, WordSink& sink) noexcept {
    static constexpr std::size_t kLength[16] = {1, 1, 1, 2, 2, 4, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4};
    std::size_t index = 0;
    while (index < count) {
        const std::uint32_t word = words[index];
        const std::size_t length = kLength[word >> 28];
        if (count - index < length)
            return;
        if ((word >> 28) == 0x2)
            sink.push(((word >> 16) & 0xFF) | (((word >> 8) & 0xFF) << 8) | ((word & 0xFF) << 16));
        index += length;
    }
}

void deliverEvent(snd_midi_event_t* decoder, const snd_seq_event_t& event, WordSink& sink) {
    unsigned char bytes[16];
    const long length = snd_midi_event_decode(decoder, bytes, sizeof bytes, &event);
    if (length <= 0)
        return;
    const std::uint32_t packet = channelVoiceUmp(bytes, std::size_t(length));
    if (packet != 0)
        walkUmpPacket(&packet, 1, sink);
}

namespace {

QList<Endpoint> endpointsOf(const std::vector<Source>& listed) {
    QList<Endpoint> out;
    for (const Source& source : listed)
        out.append(Endpoint{endpointOf(source.port.client, source.port.port), source.id,
                            source.name, QString::fromStdString(source.port.portName),
                            QString::fromStdString(source.port.clientName), source.port.client});
    return out;
}

// A port of ours is found by its number; sessions of input ports hold the sink.
std::mutex& byteSessionsMutex() {
    static auto* const mutex = new std::mutex;
    return *mutex;
}
std::map<int, std::shared_ptr<Session>>& byteSessions() {
    static auto* const table = new std::map<int, std::shared_ptr<Session>>;
    return *table;
}

std::shared_ptr<Session> byteSession(int port) {
    const std::lock_guard lock(byteSessionsMutex());
    const auto found = byteSessions().find(port);
    return found == byteSessions().end() ? nullptr : found->second;
}

void addressed(snd_seq_event_t& event, int port, std::uint32_t destination) {
    snd_seq_ev_set_source(&event, port);
    snd_seq_ev_set_dest(&event, int(destination >> 8), int(destination & 0xFF));
    snd_seq_ev_set_direct(&event);
}

// The events `message` encodes to, with the bytes of exclusive chunks in `storage`; -EINVAL
// when a byte is left over or nothing came out.
int encodeMessage(const unsigned char* data, std::size_t size, int port, std::uint32_t destination,
                  std::vector<snd_seq_event_t>& events,
                  std::vector<std::vector<unsigned char>>& storage) {
    snd_midi_event_t* encoder = nullptr;
    const int created = snd_midi_event_new(std::max<std::size_t>(size, 16), &encoder);
    if (created < 0)
        return created;
    long remaining = long(size);
    while (remaining > 0) {
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        const long used = snd_midi_event_encode(encoder, data, remaining, &event);
        if (used <= 0)
            break;
        data += used;
        remaining -= used;
        if (event.type == SND_SEQ_EVENT_NONE)
            continue;
        if (snd_seq_ev_is_variable(&event)) {
            const auto* chunk = static_cast<const unsigned char*>(event.data.ext.ptr);
            storage.emplace_back(chunk, chunk + event.data.ext.len);
        }
        addressed(event, port, destination);
        events.push_back(event);
    }
    snd_midi_event_free(encoder);
    // Pointers into `storage` are taken once it no longer grows.
    std::size_t chunk = 0;
    for (snd_seq_event_t& event : events) {
        if (snd_seq_ev_is_variable(&event))
            event.data.ext.ptr = storage[chunk++].data();
    }
    return remaining != 0 || events.empty() ? -EINVAL : 0;
}

}  // namespace

int sources(QList<Endpoint>& out) {
    std::vector<Source> listed;
    const int status = listPorts(listed, kReadable);
    out = endpointsOf(listed);
    return status;
}

int destinations(QList<Endpoint>& out) {
    std::vector<Source> listed;
    const int status = listPorts(listed, kWritable);
    out = endpointsOf(listed);
    return status;
}

int createByteInputPort(const char* name, std::shared_ptr<ByteSink> sink) {
    const int status = client();
    if (status != 0)
        return status;
    const int port = service().sequencer().createInputPort(name);
    if (port < 0)
        return port;
    auto session = std::make_shared<Session>();
    session->bytes = std::move(sink);
    {
        const std::lock_guard lock(byteSessionsMutex());
        byteSessions()[port] = session;
    }
    service().attach(port, std::move(session));
    return port;
}

int connectSource(int port, std::uint32_t source) {
    const std::shared_ptr<Session> session = byteSession(port);
    if (!session)
        return -ENOENT;
    {
        const std::lock_guard lock(session->mutex);
        session->source = source;
    }
    return service().sequencer().connectFrom(port, int(source >> 8), int(source & 0xFF));
}

void disconnectSource(int port, std::uint32_t source) {
    if (client() != 0)
        return;
    service().sequencer().disconnectFrom(port, int(source >> 8), int(source & 0xFF));
    if (const std::shared_ptr<Session> session = byteSession(port)) {
        const std::lock_guard lock(session->mutex);
        session->source = 0;
    }
}

int createOutputPort(const char* name) {
    const int status = client();
    if (status != 0)
        return status;
    return service().sequencer().createOutputPort(name);
}

void deletePort(int port) {
    if (port < 0 || client() != 0)
        return;
    std::shared_ptr<Session> session;
    {
        const std::lock_guard lock(byteSessionsMutex());
        const auto found = byteSessions().find(port);
        if (found != byteSessions().end()) {
            session = found->second;
            byteSessions().erase(found);
        }
    }
    if (session) {
        const std::lock_guard lock(session->mutex);
        session->active = false;
        service().detach(port);
    }
    service().sequencer().deletePort(port);
}

int sendShort(int port, std::uint32_t destination, const QByteArray& message) {
    const int status = client();
    if (status != 0)
        return status;
    if (message.isEmpty() || std::uint8_t(message.at(0)) == 0xF0)
        return -EINVAL;
    std::vector<snd_seq_event_t> events;
    std::vector<std::vector<unsigned char>> storage;
    const int encoded =
        encodeMessage(reinterpret_cast<const unsigned char*>(message.constData()),
                      std::size_t(message.size()), port, destination, events, storage);
    if (encoded < 0)
        return encoded;
    for (const snd_seq_event_t& event : events) {
        const int sent = service().sequencer().output(event);
        if (sent < 0)
            return sent;
    }
    return 0;
}

int sendSysEx(SysExRequest* request) {
    const int status = client();
    if (status != 0)
        return status;
    if (!request || request->size < 2 || request->data[0] != 0xF0
        || request->data[request->size - 1] != 0xF7)
        return -EINVAL;
    std::vector<snd_seq_event_t> events;
    std::vector<std::vector<unsigned char>> storage;
    const int encoded = encodeMessage(request->data, request->size, request->port,
                                      request->destination, events, storage);
    if (encoded < 0)
        return encoded;
    return service().sequencer().outputExclusive(events, [request] {
        if (request->completion)
            request->completion(request);
    });
}

}  // namespace tavrin::midi

namespace tavrin {

struct MidiInput::Impl {
    std::shared_ptr<midi::WordSink> sink;
    std::shared_ptr<midi::Session> session;
    int port = -1;
    std::uint32_t source = 0;
};

MidiInput::MidiInput(std::shared_ptr<midi::WordSink> sink) : d(std::make_unique<Impl>()) {
    d->sink = std::move(sink);
}

MidiInput::~MidiInput() {
    close();
}

QList<MidiInput::Device> MidiInput::devices() {
    // Told once per change of the status, not on every refresh of a client that stays broken.
    static std::atomic<int> warnedStatus{0};
    std::vector<midi::Source> sources;
    const int status = midi::listSources(sources);
    if (warnedStatus.exchange(status) != status && status != 0)
        qWarning().noquote() << "MIDI ALSA sequencer discovery failed status=" << status;
    QList<Device> devices;
    for (const midi::Source& source : sources)
        devices.append(
            Device{source.id, source.name, midi::endpointOf(source.port.client, source.port.port)});
    return devices;
}

QString MidiInput::open(const Device& device) {
    close();
    int status = midi::client();
    if (status != 0)
        return midi::statusText(status);
    std::vector<midi::Source> sources;
    status = midi::listSources(sources);
    const midi::Source* source = status == 0 ? midi::findSource(sources, device.endpoint) : nullptr;
    if (!source || source->id != device.id)
        return midi::statusText(status != 0 ? status : -ENODEV);
    if (midi::sourceReserved(device.endpoint))
        return QString::fromLatin1(midi::kReservedText);

    midi::ClientService& client = midi::service();
    auto session = std::make_shared<midi::Session>();
    session->sink = d->sink;
    session->source = device.endpoint;
    d->session = session;
    const int port = client.sequencer().createInputPort(midi::kInputPortName);
    if (port < 0) {
        close();
        return midi::statusText(port);
    }
    d->port = port;
    client.attach(port, session);
    const int connected =
        client.sequencer().connectFrom(port, source->port.client, source->port.port);
    if (connected < 0) {
        close();
        return midi::statusText(connected);
    }
    d->source = device.endpoint;
    qInfo().noquote() << "MIDI ALSA sequencer opened uid=" << device.id
                      << "source=" << device.endpoint << "name=" << device.name;
    return QString();
}

void MidiInput::close() {
    if (d->session) {
        const std::lock_guard lock(d->session->mutex);
        d->session->active = false;
    }
    if (d->port >= 0) {
        midi::ClientService& client = midi::service();
        if (d->source != 0)
            client.sequencer().disconnectFrom(d->port, int(d->source >> 8), int(d->source & 0xFF));
        client.sequencer().deletePort(d->port);
        client.detach(d->port);
    }
    d->session.reset();
    d->port = -1;
    d->source = 0;
}

bool MidiInput::isOpen() const {
    return d->port >= 0;
}

bool MidiInput::reserved() const {
    return d->source != 0 && midi::sourceReserved(d->source);
}

}  // namespace tavrin
