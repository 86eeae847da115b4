// tavrin-pfl-output: plays the EDIT deck's PFL audio from the shared block on descriptor 0.
// Usage: tavrin-pfl-output fd:0 <sink name | @system-default> <controller pid>

#include "pfl_renderer.h"
#include "pfl_watchdog.h"
#include "pulse_output.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The watchdog also ends the process with 6, so that value covers audio failures found on either
// thread.
enum ExitCode {
    kExitOk = 0,
    kExitArguments = 2,
    kExitParent = 3,
    kExitDescriptor = 4,
    kExitVersion = 5,
    kExitAudio = 6,
};

// A decimal number of digits only, within [0, limit].
bool parseDecimal(const char* text, long long limit, long long* value) {
    if (!text || !*text)
        return false;
    long long result = 0;
    // Signs and spaces are refused, leading zeros pass, and *value is untouched on failure.
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        result = result * 10 + (*c - '0');
        if (result > limit)
            return false;
    }
    *value = result;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tavrin::pfl;

    if (argc != 4 || std::strncmp(argv[1], "fd:", 3) != 0 || argv[2][0] == '\0')
        return kExitArguments;
    long long descriptor = -1;
    long long controller = 0;
    if (!parseDecimal(argv[1] + 3, INT_MAX, &descriptor) || descriptor != 0)
        return kExitParent;
    // Process 1 commonly adopts orphans, so accepting 1 could match after the controller had died;
    // hence the lower bound of 2.
    if (!parseDecimal(argv[3], LLONG_MAX / 10, &controller) || controller < 2
        || controller != getppid())
        return kExitParent;

    struct stat status {};
    if (fstat(0, &status) != 0) {
        std::fprintf(stderr, "PFL shared descriptor: %s\n", std::strerror(errno));
        return kExitDescriptor;
    }
    // Checked before mapping, because touching pages beyond the end of a short file raises SIGBUS.
    if (status.st_uid != geteuid() || status.st_size < off_t(kSharedAudioBytes)) {
        std::fprintf(stderr, "PFL shared mapping size=%lld expected=%zu owner=%u\n",
                     static_cast<long long>(status.st_size), kSharedAudioBytes,
                     unsigned(status.st_uid));
        return kExitDescriptor;
    }
    void* mapped = mmap(nullptr, kSharedAudioBytes, PROT_READ | PROT_WRITE, MAP_SHARED, 0, 0);
    // The mapping outlives the descriptor.
    close(0);
    if (mapped == MAP_FAILED)
        return kExitDescriptor;
    auto* block = static_cast<SharedAudio*>(mapped);
    // Read before any other field, since another version may lay out the rest differently.
    if (block->version != kSharedAudioVersion) {
        munmap(mapped, kSharedAudioBytes);
        return kExitVersion;
    }

    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // Taken before the output opens, so the watchdog's 5 s readiness limit includes connecting to
    // the server.
    const std::int64_t startNs = monotonicNowNs();
    // Value-initialised: the renderer starts with no packet, no gain and no clock.
    auto context = std::make_unique<RenderContext>();
    context->block = block;

    // The constructor already starts the thread, so a hang inside runPulseOutput is covered.
    Watchdog watchdog(*block, pid_t(controller), startNs);
    const std::int32_t result = runPulseOutput(*context, argv[2]);
    if (result != 0) {
        // "PFL_COREAUDIO" stays: the controller parses these lines by that tag.
        std::fprintf(stderr, "PFL_COREAUDIO failed status=%d\n", int(result));
        std::fflush(stderr);
        // The error goes in before the state: whoever acquires the failed state then also sees its
        // status.
        block->readerError.store(std::uint32_t(result), std::memory_order_release);
        block->readerState.store(kReaderFailed, std::memory_order_release);
    } else {
        block->readerState.store(kReaderIdle, std::memory_order_release);
    }
    // The watchdog thread reads the block, so it must be joined before the unmapping.
    watchdog.stop();
    munmap(mapped, kSharedAudioBytes);
    return result != 0 ? kExitAudio : kExitOk;
}
