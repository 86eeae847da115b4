// A stand-in for the camera frame program, signed into test installations in its place, so the
// runtime's supervision can be watched. It behaves as TAVCAM_STUB_MODE says and reports on its
// standard error, which the runtime forwards:
//   stub start <ns> <pid> <block inode> <block mark> <argument is parent 0|1>
//   stub heartbeat-end <ns> <pid>      (heartbeat-stop: the stamp of its last heartbeat)
//   stub term <ns> <pid>               (SIGTERM arrived)
//   stub exit <ns> <pid>
// Modes: silent (never writes a heartbeat), heartbeat-stop (heartbeats for 1 s, then none),
// exit (ends at once), ignore-term (heartbeats and survives SIGTERM).

#include "shared/virtual_camera_frame.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vcam = tavrin::vcam;

namespace {

volatile sig_atomic_t terminated = 0;

void onTerm(int) {
    terminated = 1;
}

void report(const char* event) {
    std::fprintf(stderr, "stub %s %llu %d\n", event, static_cast<unsigned long long>(vcam::nowNs()),
                 int(getpid()));
}

void sleepMs(int ms) {
    timespec step{0, long(ms) * 1'000'000};
    nanosleep(&step, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const char* modeText = std::getenv("TAVCAM_STUB_MODE");
    const std::string mode = modeText ? modeText : "silent";
    struct sigaction action {};
    action.sa_handler = onTerm;
    sigaction(SIGTERM, &action, nullptr);

    struct stat status {};
    vcam::SharedFrame* block = nullptr;
    if (fstat(0, &status) == 0 && std::size_t(status.st_size) >= vcam::kBlockBytes) {
        void* address = mmap(nullptr, vcam::kBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, 0, 0);
        if (address != MAP_FAILED)
            block = static_cast<vcam::SharedFrame*>(address);
    }
    // A fresh block carries no mark; one this stub saw before would.
    const unsigned mark = block ? block->reserved : 0xffffffffu;
    if (block)
        block->reserved = 0x5eed;
    const bool parentArgument = argc == 2 && std::atoll(argv[1]) == getppid();
    std::fprintf(stderr, "stub start %llu %d %llu %u %d\n",
                 static_cast<unsigned long long>(vcam::nowNs()), int(getpid()),
                 static_cast<unsigned long long>(status.st_ino), mark, parentArgument ? 1 : 0);

    if (mode == "exit") {
        report("exit");
        return 0;
    }
    const std::uint64_t started = vcam::nowNs();
    bool beating = mode == "heartbeat-stop" || mode == "ignore-term";
    bool termReported = false;
    for (;;) {
        if (terminated && !termReported) {
            report("term");
            termReported = true;
            if (mode != "ignore-term")
                break;
        }
        if (beating && block) {
            block->senderHeartbeatNs = vcam::nowNs();
            if (mode == "heartbeat-stop" && vcam::nowNs() - started > 1'000'000'000u) {
                beating = false;
                std::fprintf(stderr, "stub heartbeat-end %llu %d\n",
                             static_cast<unsigned long long>(block->senderHeartbeatNs.load()),
                             int(getpid()));
            }
        }
        sleepMs(20);
    }
    report("exit");
    return 0;
}
