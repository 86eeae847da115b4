#include "platform/midi/midi_input.h"

#include "platform/midi/sequencer_backend.h"

#include <QByteArray>
#include <QDebug>

#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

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
        for (;;) {
            snd_seq_event_t event;
            const int got = backend->nextEvent(event);
            if (got < 0) {
                qWarning().noquote() << "MIDI ALSA sequencer input status=" << got;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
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

bool usable(const SequencerPort& port, int ownClient) {
    constexpr unsigned int readable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    return (port.capability & readable) == readable
           && !(port.capability & SND_SEQ_PORT_CAP_NO_EXPORT) && port.client != 0
           && port.client != ownClient;
}

// The usable ports with their ids; status 0 or -errno.
int listSources(std::vector<Source>& out) {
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
        if (!usable(port, own))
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
