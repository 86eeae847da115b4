// tavrin-camera-service: the user-space virtual camera. One epoll thread serves a 0600 local
// socket in $XDG_RUNTIME_DIR (listing, properties and their change notices, stream settings,
// authorise/start/stop, enqueue and the served frames), with timerfds for the source, sink and
// producer-start timers and a signalfd for an orderly end. A further timer looks after the
// export to a v4l2loopback device (loopback_export.h).
//   tavrin-camera-service [--loopback-stand-in FILE]
// The stand-in is written in place of the device (tests). Exit status: 0 after SIGTERM/SIGINT,
// 1 when it cannot serve, 2 command line.

#include "camera-service/camera_protocol.h"
#include "camera-service/camera_service_core.h"
#include "camera-service/loopback_device.h"
#include "camera-service/loopback_export.h"
#include "camera-service/placeholder_frames.h"
#include "camera-service/producer_identity.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

using namespace tavrin::camera;

namespace {

// Uses the clock the timerfds are created on, so changes to the wall time do not disturb the
// rules. Seconds and nanoseconds become one number: 2 s and 5 ns give 2'000'000'005.
std::uint64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1'000'000'000u + std::uint64_t(now.tv_nsec);
}

// readlink does not terminate the text, so its length bounds the string. For a program at
// /opt/cam/service the result is /opt/cam, without the slash; when the link cannot be read it is
// the working directory.
std::string ownDirectory() {
    char path[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return ".";
    std::string text(path, size_t(length));
    return text.substr(0, text.rfind('/'));
}

// One connection. Handlers share ownership of it, so the object can outlive the connection: a
// socket of -1 marks a dropped client, and code that may have dropped one tests for that before
// going on.
struct Client {
    ClientId id = 0;
    int socket = -1;
    pid_t pid = 0;
    // Set when the check has ended, whatever it found, so the signing tool is asked at most once
    // per connection and later requests use the stored identity.
    bool identified = false;
    ProducerIdentity identity;
    std::unique_ptr<IdentityCheck> check;  // while the signature is being looked at
    // The descriptor registered with epoll and used as the key in byCheck_. It is kept apart from
    // the check's own, which changes from one step to the next.
    int checkDescriptor = -1;
    std::vector<Message> waitingAuthorize;
    // Slot memory stays mapped here after the enqueue that brought its descriptor, so later frames
    // can name the slot alone. Memory that is replaced lives on while a frame still holds it.
    std::map<std::uint32_t, std::shared_ptr<FrameMemory>> slots;
};

// Joins the sockets, the timers and the signing checks to the core. run sets everything up and
// then waits in one loop, where the descriptor of an event picks the handler. Requests go through
// readClient and handle into the core; what the core wants sent comes back through the hooks,
// which find the client by its id. It all runs on one thread, so there are no locks, but a handler
// can drop a client while its caller is still using it.
class Service {
public:
    explicit Service(std::string loopbackStandIn) : loopbackStandIn_(std::move(loopbackStandIn)) {}
    int run();

private:
    bool listen(const std::string& path);
    void accept();
    void readClient(const std::shared_ptr<Client>& client);
    void handle(const std::shared_ptr<Client>& client, const Message& message, int descriptor);
    void drop(const std::shared_ptr<Client>& client);
    void answerAuthorize(const std::shared_ptr<Client>& client, const Message& request);
    void watchCheck(const std::shared_ptr<Client>& client, bool watch);
    void checkReadable(const std::shared_ptr<Client>& client);
    void reply(const std::shared_ptr<Client>& client, const Message& request,
               const CoreError& error, const std::string& text = {});
    // The enum value is the index, so timers_ must keep the order Source, Sink, ProducerIdle; the
    // loop in run turns descriptors back into timers by the same order.
    int timerFd(TimerId timer) const { return timers_[int(timer)]; }

    int epoll_ = -1;
    int listener_ = -1;
    int signals_ = -1;
    int timers_[3] = {-1, -1, -1};
    int exportTimer_ = -1;
    std::string loopbackStandIn_;
    std::unique_ptr<LoopbackExport> export_;
    std::string socketPath_;
    std::string codesignTool_;
    std::unique_ptr<CameraServiceCore> core_;
    std::map<int, std::shared_ptr<Client>> bySocket_;
    std::map<ClientId, std::shared_ptr<Client>> byId_;
    std::map<int, std::shared_ptr<Client>> byCheck_;
    // Ids only count up, while the kernel hands out socket numbers again. A message for a client
    // that has gone therefore finds no entry instead of reaching a newer client.
    ClientId nextId_ = 1;
    // The frame served last stays held one tick longer, so a viewer still reading it does not
    // see its slot written again.
    FramePtr servedLast_;
    FramePtr servedBefore_;
};

// Returns true only once the socket accepts connections. The path must leave room for its
// terminating zero in sun_path, so one exactly as long as that array is refused.
bool Service::listen(const std::string& path) {
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listener_ < 0 || path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // A socket file left by a service that is gone is replaced; a live one is not.
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        const bool live =
            connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(probe);
        if (live) {
            std::fprintf(stderr, "Camera service already running at %s\n", path.c_str());
            return false;
        }
    }
    // bind fails on a path that exists, so the leftover file has to go first. The probe above must
    // come before this, or a running service would lose its socket file.
    unlink(path.c_str());
    // The mask makes bind create the file without group or other rights: 0777 less 0077 is 0700,
    // which chmod then cuts to 0600. It applies to the whole process, so it is put back at once.
    // Listening comes last, when the mode is already set.
    const mode_t previous = umask(0077);
    const bool bound = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    umask(previous);
    return bound && chmod(path.c_str(), 0600) == 0 && ::listen(listener_, 16) == 0;
}

// Copies the request number and scope into the answer, so the client can tell which request it
// belongs to. The client may be dropped in here, so a caller that goes on using it must look at
// its socket first.
void Service::reply(const std::shared_ptr<Client>& client, const Message& request,
                    const CoreError& error, const std::string& text) {
    Message answer;
    answer.type = MessageType::Reply;
    answer.request = request.request;
    answer.scope = request.scope;
    answer.status = error.failed() ? error.code : 0;
    answer.setDomain(error.domain);
    answer.setText(text);
    if (!sendMessage(client->socket, answer, -1, true))
        drop(client);  // a client that does not read its answers is let go
}

// One wake-up can stand for several connections, so this accepts until the non-blocking listener
// has no more.
void Service::accept() {
    for (;;) {
        const int socket = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (socket < 0)
            return;
        ucred credentials{};
        socklen_t length = sizeof credentials;
        // The kernel supplies the peer's user and process id, not the client. A peer of another
        // user is closed without an answer, before the core hears of it; the pid later names the
        // executable to check.
        if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0
            || credentials.uid != geteuid()) {
            close(socket);
            continue;
        }
        auto client = std::make_shared<Client>();
        client->id = nextId_++;
        client->socket = socket;
        client->pid = credentials.pid;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = socket;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &event);
        bySocket_[socket] = client;
        byId_[client->id] = client;
        // Told last, when both maps hold the client, so a hook that the core calls for this id can
        // find it.
        core_->connectClient(client->id);
    }
}

// Ends a connection and everything tied to it. It may be called again for the same client, for
// instance by readClient after a failed reply; the test of the socket makes the second call do
// nothing.
void Service::drop(const std::shared_ptr<Client>& reference) {
    // The reference may be the map's own entry, which the erase below destroys.
    const std::shared_ptr<Client> client = reference;
    if (client->socket < 0)
        return;
    if (client->check) {
        // Comes before the reset, because destroying the check closes the pipe, and epoll and
        // byCheck_ must forget the descriptor while its number still means this pipe.
        watchCheck(client, false);
        client->check.reset();  // ends the signing tool if it still runs
    }
    epoll_ctl(epoll_, EPOLL_CTL_DEL, client->socket, nullptr);
    close(client->socket);
    bySocket_.erase(client->socket);
    byId_.erase(client->id);
    // Set after the erase, which needs the old number, and before the core is told. Frames of this
    // client that the core then lets go see -1 in their release and send no notice to a closed
    // socket.
    client->socket = -1;
    core_->disconnectClient(client->id);
}

void Service::answerAuthorize(const std::shared_ptr<Client>& client, const Message& request) {
    const bool allowed = core_->authorizeProducer(client->id, client->identity);
    reply(client, request, allowed ? CoreError{} : CoreError{"TavCamera.Authorization", 1});
}

// Makes epoll and byCheck_ follow the pipe of the step that runs. The old registration is removed
// first in either case, so calling with true after a change of step swaps the descriptors, and
// calling with false twice does no harm.
void Service::watchCheck(const std::shared_ptr<Client>& client, bool watch) {
    if (client->checkDescriptor >= 0) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, client->checkDescriptor, nullptr);
        byCheck_.erase(client->checkDescriptor);
        client->checkDescriptor = -1;
    }
    if (!watch || !client->check || client->check->descriptor() < 0)
        return;
    client->checkDescriptor = client->check->descriptor();
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = client->checkDescriptor;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, client->checkDescriptor, &event);
    byCheck_[client->checkDescriptor] = client;
}

// Moves the check on and, at its end, answers the requests that waited for it. It is also called
// when the tool could not be started: readable then reports the end at once and the requests are
// judged with an unsigned identity.
void Service::checkReadable(const std::shared_ptr<Client>& client) {
    // Must precede readable, which may close this pipe and open the next one, possibly under the
    // same number.
    watchCheck(client, false);
    if (!client->check->readable()) {
        watchCheck(client, true);
        return;
    }
    client->identity = client->check->identity();
    client->identified = true;
    client->check.reset();
    std::vector<Message> waiting;
    // The list is taken out of the client first, so the loop works on its own copy. An answer that
    // cannot be sent drops the client, and the remaining requests are then left unanswered.
    waiting.swap(client->waitingAuthorize);
    for (const Message& request : waiting) {
        if (client->socket < 0)
            return;
        answerAuthorize(client, request);
    }
}

// Takes messages until the socket is empty, and drops the client at its end or on any other error.
// The caller must hold its own shared pointer, since a drop erases the entries in the maps.
void Service::readClient(const std::shared_ptr<Client>& client) {
    for (;;) {
        Message message;
        int descriptor = -1;
        const int got = receiveMessage(client->socket, &message, &descriptor);
        if (got == 1) {
            handle(client, message, descriptor);
            if (client->socket < 0)
                return;
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        drop(client);
        return;
    }
}

// Splits at newlines and leaves out empty lines: "a\n\nb\n" gives "a" and "b".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            result.push_back(line);
    return result;
}

// Carries out one request. Each known type gets one reply with its result, though an Authorize may
// get it later, after the signing check. A message of another type ends the connection.
void Service::handle(const std::shared_ptr<Client>& client, const Message& message,
                     int descriptor) {
    switch (message.type) {
        case MessageType::List:
            reply(client, message, {}, CameraServiceCore::listing());
            break;
        case MessageType::GetProperties: {
            std::string text;
            for (const auto& [name, value] :
                 core_->properties(message.scope, lines(message.textValue())))
                text += name + "=" + value + "\n";
            reply(client, message, {}, text);
            break;
        }
        case MessageType::SetProperties: {
            std::vector<std::pair<std::string, std::string>> values;
            for (const std::string& line : lines(message.textValue())) {
                // Splits at the first equals sign, so a value may contain more of them: "a=b=c"
                // sets a to "b=c". A line without one is skipped.
                const std::size_t equals = line.find('=');
                if (equals != std::string::npos)
                    values.emplace_back(line.substr(0, equals), line.substr(equals + 1));
            }
            reply(client, message, core_->setProperties(message.scope, values));
            break;
        }
        case MessageType::Authorize: {
            // The source stream is open to any client, so success is reported without looking at a
            // signature.
            if (message.scope == std::uint32_t(Stream::Source)) {
                reply(client, message, {});
                break;
            }
            if (client->identified) {
                answerAuthorize(client, message);
                break;
            }
            // The running executable of the peer, as the kernel knows it, is what gets checked;
            // the signing tool runs beside the loop and the answer follows when it is done.
            client->waitingAuthorize.push_back(message);
            // A request that arrives while the check runs only joins the queue; it does not start
            // a second tool.
            if (!client->check) {
                client->check = std::make_unique<IdentityCheck>(
                    codesignTool_, "/proc/" + std::to_string(client->pid) + "/exe");
                if (client->check->start())
                    watchCheck(client, true);
                else
                    checkReadable(client);
            }
            break;
        }
        case MessageType::Start:
            reply(client, message, core_->startStream(message.scope, client->id));
            break;
        case MessageType::Stop:
            core_->stopStream(message.scope, client->id);
            reply(client, message, {});
            break;
        case MessageType::Enqueue: {
            // A descriptor brings new memory for the slot and replaces what was mapped there. The
            // slot number must be below the pool size, which also bounds how many mappings a
            // client can have.
            if (descriptor >= 0) {
                auto memory = std::make_shared<FrameMemory>();
                if (message.slot >= std::uint32_t(kProducerPoolSize)
                    || !mapFrameMemory(memory.get(), descriptor)) {
                    reply(client, message, {"TavCamera.Buffer", 1});
                    break;
                }
                client->slots[message.slot] = memory;
            }
            // Without a descriptor the frame relies on an earlier one for the same slot; a slot
            // that never got memory is answered with TavCamera.Buffer code 1.
            const auto slot = client->slots.find(message.slot);
            if (slot == client->slots.end()) {
                reply(client, message, {"TavCamera.Buffer", 1});
                break;
            }
            auto frame = std::make_shared<CameraFrame>();
            frame->width = int(message.width);
            frame->height = int(message.height);
            frame->fourcc = message.fourcc;
            frame->ptsNs = message.ptsNs;
            frame->ptsValid = message.ptsValid != 0;
            frame->descriptor = slot->second->descriptor;
            frame->pixels = slot->second->pixels;
            frame->slot = message.slot;
            // Once the service holds the frame no longer, the producer may write the slot again.
            std::weak_ptr<Client> owner = client;
            // Holding the memory keeps the pixels mapped until the frame is destroyed, even if the
            // slot is replaced or the client goes. The client is held weakly, so queued frames do
            // not keep a dropped one alive. This runs for a refused frame too, once nobody holds
            // it.
            frame->release = [owner, memory = slot->second, number = message.slot] {
                const std::shared_ptr<Client> alive = owner.lock();
                if (!alive || alive->socket < 0)
                    return;
                Message notice;
                notice.type = MessageType::Release;
                notice.slot = number;
                sendMessage(alive->socket, notice, -1, true);
            };
            reply(client, message, core_->enqueue(client->id, std::move(frame), message.sequence));
            break;
        }
        default:
            if (descriptor >= 0)
                close(descriptor);
            drop(client);
            return;
    }
}

// Sets up in the order of need: own identity, placeholder frames, signals and descriptors, the
// socket, the core, the exporter. After the loop it takes things down again and removes the socket
// file.
int Service::run() {
    socketPath_ = socketPath();
    if (socketPath_.empty()) {
        std::fprintf(stderr, "Camera service: XDG_RUNTIME_DIR is not set\n");
        return 1;
    }
    codesignTool_ = ownDirectory() + "/tavrin-codesign";
    // By number: "/proc/self" would name the signing tool itself.
    const ProducerIdentity own =
        identifyExecutable(codesignTool_, "/proc/" + std::to_string(getpid()) + "/exe");
    if (own.team.empty())
        std::fprintf(stderr,
                     "Camera service: no signing team of its own; no producer will be "
                     "accepted\n");

    CoreError error;
    FramePtr waiting = renderPlaceholder(true, &error);
    // Drawn only when the first picture succeeded, so the one test below covers both and error
    // still holds the first failure.
    FramePtr black = waiting ? renderPlaceholder(false, &error) : nullptr;
    if (!black) {
        std::fprintf(stderr, "Camera initialization: %s code %d\n", error.domain.c_str(),
                     error.code);
        return 1;
    }

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    // Both signals must be blocked to arrive through signalfd; otherwise their default action
    // would end the process before the exporter is stopped and the socket file removed.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    // Writing to a client that has gone then returns an error instead of ending the service.
    signal(SIGPIPE, SIG_IGN);
    signals_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    for (int& timer : timers_)
        timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    exportTimer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    // listen stands last in the chain, so the socket file is touched only when all the other
    // descriptors exist.
    if (signals_ < 0 || epoll_ < 0 || timers_[0] < 0 || timers_[1] < 0 || timers_[2] < 0
        || exportTimer_ < 0 || !listen(socketPath_)) {
        std::fprintf(stderr, "Camera initialization: cannot serve %s: %s\n", socketPath_.c_str(),
                     std::strerror(errno));
        return 1;
    }
    for (int fd : {listener_, signals_, timers_[0], timers_[1], timers_[2], exportTimer_}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }

    CoreHooks hooks;
    hooks.nowNs = monotonicNs;
    hooks.startTimer = [this](TimerId timer, std::uint64_t firstNs, std::uint64_t periodNs) {
        itimerspec spec{};
        const std::uint64_t first = firstNs == 0 ? 1 : firstNs;  // 0 would disarm
        // The kernel wants the nanosecond part below one second: 1'500'000'000 becomes 1 s and
        // 500'000'000 ns. A period of 0 leaves the interval zero, and the timer fires once.
        spec.it_value = {time_t(first / 1'000'000'000u), long(first % 1'000'000'000u)};
        spec.it_interval = {time_t(periodNs / 1'000'000'000u), long(periodNs % 1'000'000'000u)};
        timerfd_settime(timerFd(timer), 0, &spec, nullptr);
    };
    hooks.stopTimer = [this](TimerId timer) {
        // An all-zero time disarms the timer.
        itimerspec spec{};
        timerfd_settime(timerFd(timer), 0, &spec, nullptr);
    };
    hooks.propertyChanged = [this](const std::string& name, const std::string& value) {
        Message notice;
        notice.type = MessageType::PropertyChanged;
        notice.scope = std::uint32_t(Scope::Device);
        notice.setText(name + "=" + value);
        // Failures to send are passed over here; dropping a client inside this loop would erase
        // from the map it is walking.
        for (const auto& [socket, client] : bySocket_)
            sendMessage(socket, notice, -1, true);
    };
    hooks.sendFrame = [this](ClientId id, const FramePtr& frame, std::uint64_t ptsNs) {
        const auto found = byId_.find(id);
        if (found == byId_.end())
            return;
        // Several viewers can get the same frame in one tick, and only a different frame may push
        // the older one out. With A served last and B sent to two viewers, the first call keeps A
        // as servedBefore_ and the second changes nothing; without the test, the second would let
        // A go early.
        if (frame != servedLast_) {
            servedBefore_ = servedLast_;
            servedLast_ = frame;
        }
        Message notice;
        notice.type = MessageType::Frame;
        notice.slot = frame->slot;
        notice.ptsNs = std::int64_t(ptsNs);
        notice.ptsValid = 1;
        notice.width = std::uint32_t(frame->width);
        notice.height = std::uint32_t(frame->height);
        notice.fourcc = frame->fourcc;
        notice.stride = std::uint32_t(kStride);
        // A viewer that has not read its earlier frames misses this one.
        sendMessage(found->second->socket, notice, frame->descriptor, true);
    };
    hooks.scheduledOutput = [this](ClientId id, std::uint64_t sequence, std::uint64_t hostNs) {
        const auto found = byId_.find(id);
        if (found == byId_.end())
            return;
        Message notice;
        notice.type = MessageType::Consumed;
        notice.sequence = sequence;
        notice.ptsNs = std::int64_t(hostNs);
        sendMessage(found->second->socket, notice, -1, true);
    };
    hooks.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    // Built after the listener is open but before the loop, where connections are accepted, so
    // accept can rely on core_.
    core_ = std::make_unique<CameraServiceCore>(std::move(hooks), std::move(waiting),
                                                std::move(black), own.team);

    // The exporter is a viewer like any other; it is first looked for once the socket serves.
    export_ = std::make_unique<LoopbackExport>(
        ownDirectory() + "/" + kLoopbackExporterProgram, loopbackStandIn_,
        [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    itimerspec exportChecks{};
    // The first check comes 1 ms after this, as a zero time would leave the timer off; the others
    // follow every second.
    exportChecks.it_value = {0, 1'000'000};
    exportChecks.it_interval = {1, 0};
    timerfd_settime(exportTimer_, 0, &exportChecks, nullptr);

    for (;;) {
        epoll_event events[32];
        const int count = epoll_wait(epoll_, events, 32, -1);
        // A wait cut short by a signal gives -1 as well; the loop over events then runs zero times
        // and the wait starts again.
        if (count < 0 && errno != EINTR)
            break;
        bool stop = false;
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener_) {
                accept();
            } else if (fd == signals_) {
                signalfd_siginfo info{};
                (void)!read(signals_, &info, sizeof info);
                // Only noted here, so the other events of this batch are still handled before the
                // loop ends.
                stop = true;
            } else if (fd == exportTimer_) {
                std::uint64_t expirations = 0;
                if (read(fd, &expirations, sizeof expirations) == sizeof expirations)
                    export_->check(monotonicNs());
            } else if (fd == timers_[0] || fd == timers_[1] || fd == timers_[2]) {
                std::uint64_t expirations = 0;
                // The read clears the timer and fails when an earlier event of the same batch has
                // stopped or restarted it, so a stale event is not passed on. Several missed
                // expirations lead to a single call.
                if (read(fd, &expirations, sizeof expirations) == sizeof expirations)
                    core_->timerFired(fd == timers_[0]   ? TimerId::Source
                                      : fd == timers_[1] ? TimerId::Sink
                                                         : TimerId::ProducerIdle);
            } else if (const auto check = byCheck_.find(fd); check != byCheck_.end()) {
                // A copy, because checkReadable removes the map entry that check points to.
                const std::shared_ptr<Client> client = check->second;
                checkReadable(client);
            } else {
                // An earlier event of the batch may have dropped this client; its descriptor is
                // then in neither map and the event is ignored.
                const auto found = bySocket_.find(fd);
                if (found != bySocket_.end()) {
                    const std::shared_ptr<Client> client = found->second;
                    readClient(client);
                }
            }
            core_->deliverAnswers();
        }
        if (stop)
            break;
    }
    export_->stop();
    // drop erases the entry, so taking the first one each time empties the map without an iterator
    // that would become invalid.
    while (!bySocket_.empty())
        drop(bySocket_.begin()->second);
    core_->deliverAnswers();
    unlink(socketPath_.c_str());
    return 0;
}

}  // namespace

// Accepts either no arguments or exactly the option with its file; anything else prints the usage
// and ends with 2.
int main(int argc, char** argv) {
    std::string standIn;
    if (argc == 3 && std::strcmp(argv[1], "--loopback-stand-in") == 0) {
        standIn = argv[2];
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: tavrin-camera-service [--loopback-stand-in FILE]\n");
        return 2;
    }
    Service service(std::move(standIn));
    return service.run();
}
