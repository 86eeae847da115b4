/*
 * Sets up the shared block and the socket pair, exchanges one-byte wake-ups and judges from the
 * time stamps in the block whether an answer came in time. A request runs markRequest(), signal()
 * and waitForResponse(), in that order. The datagrams carry no data, only the news that the block
 * is ready, and the fences beside them order the memory accesses. Deadlines are absolute nowNs()
 * values, not durations.
 */
#include "audio_routing/vst_transport.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin::vst {

std::int64_t LocalTransport::Clock::nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

LocalTransport::~LocalTransport() {
    if (mapping_)
        munmap(mapping_, mappingSize_);
    for (int fd : {memoryFd_, controllerSocket_, addonSocket_})
        if (fd != -1)
            close(fd);
}

namespace {

bool setFlags(int fd, bool nonBlocking) {
    if (fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC) == -1)
        return false;
    if (nonBlocking) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
            return false;
    }
    return true;
}

}  // namespace

bool LocalTransport::create(const char* name) {
    memoryFd_ = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (memoryFd_ == -1)
        return false;
    // With the name gone, the object lives only through its descriptors and mappings and is freed
    // with the last of them, even after a crash.
    shm_unlink(name);
    // A new object has length zero; touching the mapping before it is sized would raise SIGBUS.
    if (!setFlags(memoryFd_, false) || ftruncate(memoryFd_, off_t(kSharedTransportBytes)) != 0)
        return false;
    void* mapped =
        mmap(nullptr, kSharedTransportBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memoryFd_, 0);
    if (mapped == MAP_FAILED)
        return false;
    mapping_ = mapped;
    mappingSize_ = kSharedTransportBytes;

    // A fresh object is zero already; the words are written anyway so the block never depends
    // on that.
    auto* block = static_cast<SharedTransport*>(mapping_);
    std::memset(mapping_, 0, kSharedTransportBytes);
    block->version.store(kTransportVersion, std::memory_order_relaxed);
    block->magic = kTransportMagic;
    block->trailerVersion = kTrailerVersion;
    block->requestNs.store(0, std::memory_order_relaxed);
    block->workerStartNs.store(0, std::memory_order_relaxed);
    block->workerDoneNs.store(0, std::memory_order_release);
    trailer_ = block;

    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0)
        return false;
    controllerSocket_ = pair[0];
    addonSocket_ = pair[1];
    return setFlags(controllerSocket_, true) && setFlags(addonSocket_, true);
}

void LocalTransport::markRequest() const {
    if (!trailer_)
        return;
    // The old stamps go before the new request time appears, so they cannot be paired with it. All
    // this has to precede signal(): an add-on woken earlier could have its start stamp wiped or
    // dated before the request.
    trailer_->workerStartNs.store(0, std::memory_order_release);
    trailer_->workerDoneNs.store(0, std::memory_order_release);
    trailer_->requestNs.store(Clock::nowNs(), std::memory_order_release);
}

bool LocalTransport::signal() const {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const unsigned char byte = 1;
    for (;;) {
        // A full queue makes this return false instead of blocking, and a closed peer gives an
        // error rather than SIGPIPE.
        const ssize_t sent = send(controllerSocket_, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == -1 && errno == EINTR)
            continue;
        return sent == 1;
    }
}

LocalTransport::WaitResult LocalTransport::wait(std::int64_t deadlineNs) const {
    for (;;) {
        const std::int64_t remainingNs = deadlineNs - Clock::nowNs();
        // Rounded up because poll() counts whole milliseconds: 1,500,000 ns become 2 ms, so the
        // wait may end shortly after the deadline. A deadline already passed gives 0 and returns
        // without a look at the socket.
        const std::int64_t remainingMs = remainingNs <= 0 ? 0 : (remainingNs + 999'999) / 1'000'000;
        if (remainingMs < 1)
            return TimedOut;
        pollfd entry{controllerSocket_, POLLIN, 0};
        const int polled = poll(&entry, 1, int(remainingMs > INT_MAX ? INT_MAX : remainingMs));
        if (polled == -1) {
            if (errno == EINTR)
                continue;
            return Failed;
        }
        if (polled == 0)
            return TimedOut;
        // A hang-up or error flag fails even when it comes together with readable data.
        if (entry.revents != POLLIN)
            return Failed;
        unsigned char byte = 0;
        const ssize_t got = recv(controllerSocket_, &byte, 1, MSG_DONTWAIT);
        if (got == -1) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return Failed;
        }
        if (got != 1 || byte != 1)
            return Failed;
        std::atomic_thread_fence(std::memory_order_acquire);
        return Answered;
    }
}

LocalTransport::WaitResult LocalTransport::waitForResponse(std::int64_t deadlineNs) const {
    const WaitResult waited = wait(deadlineNs);
    if (waited == Failed || !trailer_)
        return waited;
    const std::int64_t request = trailer_->requestNs.load(std::memory_order_acquire);
    const std::int64_t start = trailer_->workerStartNs.load(std::memory_order_acquire);
    const std::int64_t done = trailer_->workerDoneNs.load(std::memory_order_acquire);
    const bool complete = request != 0 && start >= request && done >= start;
    // A datagram without a complete set of stamps still counts as an answer; with one, a finish
    // after the deadline does not, since the rounding in wait() can let it through.
    if (waited == Answered)
        return complete && done > deadlineNs ? TimedOut : Answered;
    // With a deadline of 1,000, stamps of 100, 200 and 900 go on to the socket; a finish at 1,200
    // or a start still at 0 ends here.
    if (!complete || done > deadlineNs)
        return TimedOut;
    // The add-on finished in time and only its datagram was late.
    unsigned char byte = 0;
    const ssize_t got = recv(controllerSocket_, &byte, 1, MSG_DONTWAIT);
    if (got == -1)
        return (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) ? TimedOut : Failed;
    if (got != 1 || byte != 1)
        return Failed;
    std::atomic_thread_fence(std::memory_order_acquire);
    return AnsweredAfterTimeout;
}

}  // namespace tavrin::vst
