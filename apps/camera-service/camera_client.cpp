/*
 * Talks to the camera service over one local socket, both as a producer lending frames in shared
 * memory slots and as a viewer receiving them. Calls to the service share one request routine,
 * which sends a record and reads until the reply with its number arrives. Other records met on the
 * way, and those read by pump, go through one notice handler into the frame queue, property cache,
 * slot flags and queued count. A producer connects, creates a pool, authorizes and starts the
 * sink, then acquires, fills and enqueues slots.
 */
#include "camera-service/camera_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin::camera {

CameraClient::~CameraClient() {
    disconnect();
}

// Drops any earlier connection first, even if the new one then fails. Every failure leaves socket_
// at -1, so connected() agrees with the result.
bool CameraClient::connect(const std::string& path) {
    disconnect();
    const std::string target = path.empty() ? socketPath() : path;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero: with the 108 bytes Linux gives sun_path,
    // 107 characters fit and 108 are refused. An empty target means neither the caller nor the
    // environment named a socket.
    if (target.empty() || target.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
    // A sequenced-packet socket keeps record boundaries, so one receive yields one whole Message
    // and no framing is needed.
    socket_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (socket_ < 0)
        return false;
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        disconnect();
        return false;
    }
    // A service that stops answering ends the connection instead of holding the caller.
    const timeval limit{10, 0};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return true;
}

// Can be called repeatedly, since socket_ is -1 after the close. Slots keep their memory but lose
// both flags: no release can come over a closed connection, and the next one must be sent each
// descriptor again. Values in notified_ survive.
void CameraClient::disconnect() {
    if (socket_ >= 0)
        close(socket_);
    socket_ = -1;
    frames_.clear();
    queued_ = 0;
    for (auto& slot : slots_) {
        slot->held = false;
        slot->known = false;
    }
}

// Takes ownership of the descriptor. The Frame case hands it to mapFrameMemory, which keeps it or
// closes it, and so returns early; the other cases reach the close at the end, where a second
// close could hit a reused number.
void CameraClient::keepNotice(const Message& message, int descriptor) {
    switch (message.type) {
        case MessageType::PropertyChanged: {
            const std::string text = message.textValue();
            // Splits at the first '=', so "a=b=c" stores "b=c" under "a". Text without '=' is
            // ignored.
            const std::size_t equals = text.find('=');
            if (equals != std::string::npos)
                notified_[text.substr(0, equals)] = text.substr(equals + 1);
            break;
        }
        case MessageType::Frame: {
            ServedFrame frame;
            frame.ptsNs = message.ptsNs;
            frame.width = int(message.width);
            frame.height = int(message.height);
            frame.memory = std::make_shared<FrameMemory>();
            if (descriptor >= 0 && mapFrameMemory(frame.memory.get(), descriptor)) {
                frames_.push_back(std::move(frame));
                // A viewer that falls behind keeps only the newest few.
                while (frames_.size() > 8)
                    frames_.pop_front();
            }
            return;
        }
        case MessageType::Consumed:
            if (queued_ > 0)
                --queued_;
            break;
        case MessageType::Release:
            // The slot number comes off the wire, so it is checked against the pool before it is
            // used as an index.
            if (message.slot < slots_.size())
                slots_[message.slot]->held = false;
            break;
        default:
            break;
    }
    if (descriptor >= 0)
        close(descriptor);
}

// Blocks until the reply carrying this request's number arrives. A missing or lost connection
// gives ok false with an empty domain, while a refusal by the service carries its code and domain.
// The descriptor stays the caller's, because sending passes on a duplicate.
ClientStatus CameraClient::request(Message message, int descriptor) {
    ClientStatus status;
    if (socket_ < 0)
        return status;
    message.request = nextRequest_++;
    if (!sendMessage(socket_, message, descriptor)) {
        disconnect();
        return status;
    }
    for (;;) {
        Message answer;
        int received = -1;
        if (receiveMessage(socket_, &answer, &received) != 1) {
            disconnect();
            return status;
        }
        // A Reply with a different number is not taken as the answer; it goes to keepNotice, whose
        // default case just closes any descriptor.
        if (answer.type == MessageType::Reply && answer.request == message.request) {
            if (received >= 0)
                close(received);
            status.ok = answer.status == 0;
            status.code = answer.status;
            status.domain = answer.domainValue();
            status.text = answer.textValue();
            return status;
        }
        keepNotice(answer, received);
    }
}

ClientStatus CameraClient::list() {
    Message message;
    message.type = MessageType::List;
    return request(message);
}

// Replaces the contents of values only when the service answers with success; after a failure the
// map is as the caller left it. The joined names must fit the text field, since setText cuts off
// what does not.
ClientStatus CameraClient::getProperties(Scope scope, const std::vector<std::string>& names,
                                         std::map<std::string, std::string>* values) {
    Message message;
    message.type = MessageType::GetProperties;
    message.scope = std::uint32_t(scope);
    std::string text;
    for (const std::string& name : names)
        text += name + "\n";
    message.setText(text);
    ClientStatus status = request(message);
    if (status.ok && values) {
        values->clear();
        std::size_t at = 0;
        // Walks the reply line by line; the last line may lack its newline. For "a=1\nb=2" the
        // first pass takes offsets 0 to 3 and moves to 4, the second finds no newline, ends at 7
        // and leaves the loop at 8.
        while (at < status.text.size()) {
            std::size_t end = status.text.find('\n', at);
            if (end == std::string::npos)
                end = status.text.size();
            const std::string line = status.text.substr(at, end - at);
            const std::size_t equals = line.find('=');
            if (equals != std::string::npos)
                (*values)[line.substr(0, equals)] = line.substr(equals + 1);
            at = end + 1;
        }
    }
    return status;
}

ClientStatus CameraClient::setProperties(Scope scope, const std::string& lines) {
    Message message;
    message.type = MessageType::SetProperties;
    message.scope = std::uint32_t(scope);
    message.setText(lines);
    return request(message);
}

ClientStatus CameraClient::authorize(Stream stream) {
    Message message;
    message.type = MessageType::Authorize;
    // The scope field holds a Stream number here, so the sink is 1, not the 3 of
    // Scope::SinkStream.
    message.scope = std::uint32_t(stream);
    return request(message);
}

ClientStatus CameraClient::start(Stream stream) {
    Message message;
    message.type = MessageType::Start;
    message.scope = std::uint32_t(stream);
    return request(message);
}

ClientStatus CameraClient::stop(Stream stream) {
    Message message;
    message.type = MessageType::Stop;
    message.scope = std::uint32_t(stream);
    return request(message);
}

// Discards the old pool, which unmaps its memory and makes earlier pixel pointers invalid. New
// slots start unknown to the service. Slots are held by pointer because FrameMemory can be neither
// copied nor moved when the vector grows.
bool CameraClient::createPool(int slots) {
    slots_.clear();
    for (int i = 0; i < slots; ++i) {
        auto slot = std::make_unique<Slot>();
        if (!makeFrameMemory(&slot->memory, "tavrin-camera-slot"))
            return false;
        slots_.push_back(std::move(slot));
    }
    return true;
}

// Marks the lowest free slot as held at once, so a second call before enqueue gives a different
// one.
int CameraClient::acquireSlot() {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (!slots_[i]->held) {
            slots_[i]->held = true;
            return int(i);
        }
    }
    return -1;
}

// The pointer lasts until the pool is rebuilt or the client is destroyed. Out-of-range numbers
// give null, including the -1 of a failed acquireSlot.
unsigned char* CameraClient::slotPixels(int slot) {
    return slot >= 0 && std::size_t(slot) < slots_.size() ? slots_[slot]->memory.pixels : nullptr;
}

void CameraClient::returnSlot(int slot) {
    if (slot >= 0 && std::size_t(slot) < slots_.size())
        slots_[slot]->held = false;
}

// Expects a slot from acquireSlot with its pixels already written. On success the slot stays held
// until a Release notice; on failure it is freed here, so the caller need not return it. The known
// flag is set only while the connection is still up, because a disconnect during the request has
// just cleared it for the next connection.
ClientStatus CameraClient::enqueue(int slot, std::int64_t ptsNs, std::uint64_t sequence, int width,
                                   int height, std::uint32_t fourcc) {
    if (slot < 0 || std::size_t(slot) >= slots_.size())
        return {};
    Slot& target = *slots_[slot];
    Message message;
    message.type = MessageType::Enqueue;
    message.scope = std::uint32_t(Stream::Sink);
    message.slot = std::uint32_t(slot);
    message.sequence = sequence;
    message.ptsNs = ptsNs;
    message.ptsValid = 1;
    message.width = std::uint32_t(width);
    message.height = std::uint32_t(height);
    message.fourcc = fourcc;
    message.stride = std::uint32_t(kStride);
    // The descriptor travels once per slot; afterwards the slot number names it.
    ClientStatus status = request(message, target.known ? -1 : target.memory.descriptor);
    // Any answer but a buffer refusal means the service has mapped the slot.
    if (socket_ >= 0 && status.domain != "TavCamera.Buffer")
        target.known = true;
    if (status.ok)
        ++queued_;
    else
        target.held = false;
    return status;
}

bool CameraClient::pump(int timeoutMs) {
    if (socket_ < 0)
        return false;
    pollfd waiting{socket_, POLLIN, 0};
    int timeout = timeoutMs;
    // Only the first wait uses the caller's timeout; after one notice the loop drains what is
    // already there without waiting. A closed peer also wakes poll, and the failed receive then
    // ends the connection.
    while (poll(&waiting, 1, timeout) > 0) {
        Message message;
        int descriptor = -1;
        if (receiveMessage(socket_, &message, &descriptor) != 1) {
            disconnect();
            return false;
        }
        keepNotice(message, descriptor);
        timeout = 0;
    }
    return socket_ >= 0;
}

std::optional<ServedFrame> CameraClient::takeFrame() {
    if (frames_.empty())
        return std::nullopt;
    ServedFrame frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
}

std::string CameraClient::notifiedProperty(const std::string& name) const {
    const auto found = notified_.find(name);
    return found == notified_.end() ? std::string() : found->second;
}

}  // namespace tavrin::camera
