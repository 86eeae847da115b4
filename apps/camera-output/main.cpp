// tavrin-camera-output: copies the controller's program frames from the frame block it gets
// as descriptor 0 into the camera service's sink stream, 30 times a second while somebody
// watches the camera, and reports its liveness and state back into the block.
//   tavrin-camera-output CONTROLLER_PID

#include "camera-service/camera_client.h"
#include "shared/virtual_camera_frame.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace vcam = tavrin::vcam;
namespace camera = tavrin::camera;

namespace {

constexpr std::uint64_t kFramePeriodNs = 33'333'333;
constexpr int kAllocationThreshold = 6;

// A type that the language lets a signal handler write.
volatile sig_atomic_t running = 1;

void stop(int) {
    running = 0;
}

// Prints a connection report only when it differs from the one printed last.
void report(const char* text, int code) {
    // main() retries about once a second, so a lasting failure would otherwise repeat its line on
    // every attempt.
    static std::string lastText;
    static int lastCode = 0;
    static bool printed = false;
    if (printed && lastText == text && lastCode == code)
        return;
    printed = true;
    lastText = text;
    lastCode = code;
    std::fprintf(stderr, "Virtual camera: %s (%d)\n", text, code);
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i]))
            != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Splits text into lines and lines into tab-separated fields, keeping empty fields: "a\t\tb\n"
// gives one row of three. A final line feed adds no extra row.
std::vector<std::vector<std::string>> rows(const std::string& text) {
    std::vector<std::vector<std::string>> result;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::vector<std::string> fields;
        std::size_t field = at;
        while (field <= end) {
            std::size_t tab = text.find('\t', field);
            if (tab == std::string::npos || tab > end)
                tab = end;
            fields.push_back(text.substr(field, tab - field));
            field = tab + 1;
        }
        result.push_back(std::move(fields));
        at = end + 1;
    }
    return result;
}

// The deadline is absolute on the monotonic clock, so a sleep resumed after a signal does not grow
// longer, and a past deadline returns at once. Once stop() has run, the interrupted sleep is not
// resumed.
void sleepUntil(std::uint64_t deadlineNs) {
    const timespec deadline{time_t(deadlineNs / 1'000'000'000u), long(deadlineNs % 1'000'000'000u)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR
           && running) {
    }
}

// One round() is one attempt: connect, feed frames until the service or the controller goes away,
// close. Recovery is simply the next round, started by main(). The block belongs to main(), which
// unmaps it after the last round.
class Feeder {
public:
    Feeder(vcam::SharedFrame* block, pid_t controller) : block_(block), controller_(controller) {}

    bool keepGoing() const {
        // An orphan gets a new parent, so a changed getppid() shows that the controller has ended.
        return running && block_->active.load() != 0 && getppid() == controller_;
    }

    void round() {
        // Set ahead of the connection attempt so that the controller does not go on seeing the
        // previous round's state.
        block_->senderHeartbeatNs = vcam::nowNs();
        block_->viewers = 0;
        block_->senderState = std::uint32_t(vcam::SenderState::Connecting);
        if (!connect())
            return;
        frameLoop();
        close();
    }

private:
    bool connect() {
        // Device: the service's listing must hold our camera.
        camera::ClientStatus listing;
        if (client_.connect())
            listing = client_.list();
        bool found = false;
        int sinks = 0;
        for (const auto& row : rows(listing.text)) {
            if (row.size() >= 3 && row[0] == "device"
                && equalsIgnoringCase(row[2], camera::kDeviceId))
                found = true;
            // Stream rows count only once the row of our device has been seen.
            if (found && row.size() >= 3 && row[0] == "stream" && row[2] == "sink")
                ++sinks;
        }
        if (!listing.ok || !found) {
            report("camera not available", 0);
            return false;
        }
        if (sinks != 1) {
            report("camera output stream not available", sinks);
            return false;
        }
        const camera::ClientStatus authorised = client_.authorize(camera::Stream::Sink);
        if (!authorised.ok) {
            report("camera queue unavailable", authorised.code);
            return false;
        }
        if (!client_.createPool(kAllocationThreshold))
            return false;
        const camera::ClientStatus started = client_.start(camera::Stream::Sink);
        if (!started.ok) {
            report("camera stream start failed", started.code);
            return false;
        }
        // Set only after a successful start, so close() does not stop a stream that never ran.
        streaming_ = true;
        report("ON AIR producer connected", 0);
        return true;
    }

    void frameLoop() {
        while (running && block_->active.load() != 0) {
            if (getppid() != controller_)
                return;
            // Taken before the work, so the work is part of the period: after 10 ms of it the pass
            // sleeps about 23 ms. An overlong pass is followed at once by the next, with no
            // catching up.
            const std::uint64_t t0 = vcam::nowNs();
            block_->senderHeartbeatNs = t0;
            std::map<std::string, std::string> values;
            const camera::ClientStatus read =
                client_.getProperties(camera::Scope::Device, {camera::kViewerProperty}, &values);
            const auto viewers = values.find(camera::kViewerProperty);
            // An unreadable viewer count is taken as a lost service; returning lets round() close
            // and a later round reconnect.
            if (!read.ok || viewers == values.end() || viewers->second.empty())
                return;
            // Text that is not a number gives 0 and so counts as nobody watching.
            const long count = std::strtol(viewers->second.c_str(), nullptr, 10);
            block_->viewers = count > 0 ? 1 : 0;
            block_->senderState =
                std::uint32_t(count < 1 ? vcam::SenderState::ReceiverWait : sendOne());
            sleepUntil(t0 + kFramePeriodNs);
        }
    }

    vcam::SenderState sendOne() {
        client_.pump(0);
        // A full queue counts as a dropped frame; a missing slot, a busy lock or a stale frame
        // does not.
        if (client_.queued() >= camera::kSinkQueueSize) {
            ++block_->framesDropped;
            return vcam::SenderState::SourceWait;
        }
        const int slot = client_.acquireSlot();
        if (slot < 0)
            return vcam::SenderState::SourceWait;
        // Only tried, never waited for: if the frame is locked, this pass sends nothing and the
        // pace is kept.
        if (!vcam::tryLockFrame(block_)) {
            client_.returnSlot(slot);
            return vcam::SenderState::SourceWait;
        }
        // Read under the lock, so that the time belongs to the pixels copied below.
        const std::uint64_t frameTimeNs = block_->frameTimeNs;
        bool copied = false;
        // The age must be below kFreshNs; exactly kFreshNs is too old. The subtraction is
        // unsigned, so a frame time ahead of the clock wraps to a huge age and is refused as well.
        if (block_->active.load() != 0 && frameTimeNs != 0
            && vcam::nowNs() - frameTimeNs <= vcam::kFreshNs - 1) {
            std::memcpy(client_.slotPixels(slot), block_->pixels, vcam::kPixelBytes);
            copied = true;
        }
        // Released before queueing, so the lock is held for little more than the copy.
        vcam::unlockFrame(block_);
        if (!copied) {
            client_.returnSlot(slot);
            return vcam::SenderState::SourceWait;
        }
        // The first frame gets number 1. A failed enqueue still uses up its number, and counting
        // goes on across reconnections.
        const camera::ClientStatus queued =
            client_.enqueue(slot, std::int64_t(frameTimeNs), ++sequence_);
        if (!queued.ok) {
            ++block_->framesDropped;
            return vcam::SenderState::SourceWait;
        }
        ++block_->framesSent;
        return vcam::SenderState::Sending;
    }

    void close() {
        if (streaming_ && client_.connected())
            client_.stop(camera::Stream::Sink);
        streaming_ = false;
        client_.disconnect();
    }

    vcam::SharedFrame* block_;
    pid_t controller_;
    camera::CameraClient client_;
    bool streaming_ = false;
    std::uint64_t sequence_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    char* end = nullptr;
    errno = 0;
    const long long controller = std::strtoll(argv[1], &end, 10);
    // The given process must be the direct parent, so a start that outlived its controller ends
    // here.
    if (errno != 0 || end == argv[1] || *end != 0 || controller <= 1 || controller != getppid())
        return 2;

    struct stat status {};
    // Cleared so that the message shows errno 0 when fstat() worked but the owner or size is
    // wrong.
    errno = 0;
    // The size matters because touching mapped pages beyond the end of the file raises SIGBUS.
    if (fstat(0, &status) != 0 || status.st_uid != geteuid()
        || std::size_t(status.st_size) < vcam::kBlockBytes) {
        const int error = errno;
        std::fprintf(stderr, "Camera mapping descriptor invalid: size=%lld expected=%zu errno=%d\n",
                     static_cast<long long>(status.st_size), vcam::kBlockBytes, error);
        return 3;
    }
    void* address = mmap(nullptr, vcam::kBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, 0, 0);
    // Saved because close() may change errno. The mapping itself outlives the descriptor.
    const int mapError = errno;
    ::close(0);
    if (address == MAP_FAILED) {
        errno = mapError;
        std::perror("Camera mapping mmap");
        return 3;
    }
    auto* block = static_cast<vcam::SharedFrame*>(address);
    if (block->magic != vcam::kMagic || block->version != vcam::kVersion) {
        std::fprintf(stderr, "Camera mapping ABI mismatch\n");
        munmap(address, vcam::kBlockBytes);
        return 3;
    }

    struct sigaction action {};
    action.sa_handler = stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Writing to a connection the other side has closed then fails with an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    // The controller's end ends this program at once, not only at the next parent check.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that ends after prctl(), so an earlier end is caught
    // here.
    if (getppid() != controller)
        running = 0;

    Feeder feeder(block, pid_t(controller));
    while (feeder.keepGoing()) {
        feeder.round();
        // Pauses up to 10 × 0.1 s between rounds, in steps so that a stop or an inactive block is
        // noticed early.
        for (int step = 0; step < 10 && feeder.keepGoing(); ++step)
            sleepUntil(vcam::nowNs() + 100'000'000);
    }
    // Leaves no stale viewer in the block, which the controller may still have mapped.
    block->viewers = 0;
    munmap(address, vcam::kBlockBytes);
    return 0;
}
