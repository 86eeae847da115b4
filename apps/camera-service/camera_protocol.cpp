/*
 * Moves fixed-size records and file descriptors across a local socket, and manages the shared
 * memory that holds one frame. A sender attaches a memfd descriptor to a record, the receiver
 * takes it out, and mapping it gives both sides the same pixels. Descriptor ownership passes along
 * that path: the receiving caller must close it or give it to the mapping function, after which
 * FrameMemory releases it.
 */
#include "camera-service/camera_protocol.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavrin::camera {

namespace {

// Cuts the value to leave room for a zero and clears the rest, so no earlier text travels with the
// record. In the 40-byte domain field, a 50-character value keeps its first 39.
void copyText(char* target, std::size_t capacity, const std::string& value) {
    const std::size_t length = std::min(value.size(), capacity - 1);
    std::memcpy(target, value.data(), length);
    std::memset(target + length, 0, capacity - length);
}

std::string readText(const char* source, std::size_t capacity) {
    return std::string(source, strnlen(source, capacity));
}

}  // namespace

void Message::setText(const std::string& value) {
    copyText(text, sizeof text, value);
}
void Message::setDomain(const std::string& value) {
    copyText(domain, sizeof domain, value);
}
std::string Message::textValue() const {
    return readText(text, sizeof text);
}
std::string Message::domainValue() const {
    return readText(domain, sizeof domain);
}

std::string socketPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return {};
    return std::string(runtime) + "/" + kSocketName;
}

// The descriptor travels as control data beside the record and remains open on this side, for the
// caller to close.
bool sendMessage(int socket, const Message& message, int descriptor, bool dontWait) {
    iovec part{const_cast<Message*>(&message), sizeof message};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (descriptor >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* item = CMSG_FIRSTHDR(&header);
        item->cmsg_level = SOL_SOCKET;
        item->cmsg_type = SCM_RIGHTS;
        item->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(item), &descriptor, sizeof(int));
    }
    ssize_t sent;
    do {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE,
        // which would by default end the process. An interrupted call is simply repeated.
        sent = sendmsg(socket, &header, MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0));
    } while (sent < 0 && errno == EINTR);
    return sent == ssize_t(sizeof message);
}

int receiveMessage(int socket, Message* message, int* descriptor) {
    *descriptor = -1;
    iovec part{message, sizeof *message};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    // Zeroed so that the loop below finds no SCM_RIGHTS entry when recvmsg fails without filling
    // it.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    // Runs before the result is checked, so descriptors that arrive with a malformed record are
    // also collected and closed. The first is kept and further ones are closed, since they are
    // already open in this process.
    for (cmsghdr* item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item)) {
        if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int received;
            std::memcpy(&received, CMSG_DATA(item) + i * sizeof(int), sizeof(int));
            if (*descriptor < 0)
                *descriptor = received;
            else
                close(received);
        }
    }
    if (got == 0)
        return 0;
    if (got < 0)
        return -1;
    // Both ends must agree on the exact size of Message; a shorter or longer record is refused as
    // a protocol error.
    if (got != ssize_t(sizeof *message) || (header.msg_flags & MSG_TRUNC)) {
        if (*descriptor >= 0)
            close(*descriptor);
        *descriptor = -1;
        errno = EPROTO;
        return -1;
    }
    message->text[sizeof message->text - 1] = 0;
    message->domain[sizeof message->domain - 1] = 0;
    return 1;
}

FrameMemory::~FrameMemory() {
    if (pixels)
        munmap(pixels, kFrameBytes);
    if (descriptor >= 0)
        close(descriptor);
}

// Needs no close when mapping fails, because mapFrameMemory has already closed the descriptor.
bool makeFrameMemory(FrameMemory* memory, const char* name) {
    const int descriptor = memfd_create(name, MFD_CLOEXEC);
    if (descriptor < 0)
        return false;
    if (ftruncate(descriptor, off_t(kFrameBytes)) != 0) {
        close(descriptor);
        return false;
    }
    return mapFrameMemory(memory, descriptor, true);
}

// Owns the descriptor from the call on: closed on failure, stored in memory on success. Pass an
// empty FrameMemory, as existing members are overwritten without being released.
bool mapFrameMemory(FrameMemory* memory, int descriptor, bool writable) {
    struct stat status {};
    // The size must be exactly 1920 * 4 * 1080 = 8294400 bytes; touching mapped pages beyond the
    // end of a shorter file would raise SIGBUS.
    if (fstat(descriptor, &status) != 0 || std::size_t(status.st_size) != kFrameBytes) {
        close(descriptor);
        return false;
    }
    void* address = mmap(nullptr, kFrameBytes, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED,
                         descriptor, 0);
    if (address == MAP_FAILED) {
        close(descriptor);
        return false;
    }
    memory->descriptor = descriptor;
    memory->pixels = static_cast<unsigned char*>(address);
    return true;
}

}  // namespace tavrin::camera
