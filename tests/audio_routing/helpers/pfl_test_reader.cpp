// A scriptable stand-in for tavrin-pfl-output: called the same way ("fd:0", device, parent pid),
// it maps the PFL block on descriptor 0 and behaves as the device id's word before any ':' says:
//   ready         reports ready, beats, ends cleanly on a stop request
//   slow-ready    the same, ready only after 500 ms
//   never-ready   stays starting
//   no-heartbeat  reports ready but never beats
//   ignores-stop  ready and beating, deaf to stop requests
//   exits         ready, then ends with code 1 after 300 ms
//   fail          reports a failure status
// With TAVRIN_TEST_READER_REPORT set it writes "<dir>/<pid>.txt": the device id and the open
// descriptors, one a line.

#include "shared/pfl_shared_audio.h"

#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void report(const char* device) {
    const char* dir = std::getenv("TAVRIN_TEST_READER_REPORT");
    if (!dir)
        return;
    std::string fds;
    if (DIR* list = opendir("/proc/self/fd")) {
        const int own = dirfd(list);
        while (dirent* entry = readdir(list)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
                continue;
            fds += entry->d_name;
            fds += '\n';
        }
        closedir(list);
    }
    const std::string path = std::string(dir) + "/" + std::to_string(getpid()) + ".txt";
    if (FILE* file = std::fopen(path.c_str(), "w")) {
        std::fprintf(file, "%s\n%s", device, fds.c_str());
        std::fclose(file);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::strncmp(argv[1], "fd:", 3) != 0)
        return 2;
    report(argv[2]);
    const std::string device = argv[2];
    const std::string mode = device.substr(0, device.find(':'));
    const long parent = std::atol(argv[3]);
    void* mapping =
        mmap(nullptr, tavrin::pfl::kSharedAudioBytes, PROT_READ | PROT_WRITE, MAP_SHARED, 0, 0);
    if (mapping == MAP_FAILED)
        return 4;
    auto* block = static_cast<tavrin::pfl::SharedAudio*>(mapping);
    const auto started = std::chrono::steady_clock::now();
    const auto since = [&] { return std::chrono::steady_clock::now() - started; };
    using std::chrono::milliseconds;

    if (mode == "fail") {
        block->readerError.store(tavrin::pfl::kStatusBadDevice, std::memory_order_release);
        block->readerState.store(tavrin::pfl::kReaderFailed, std::memory_order_release);
    }
    const bool beats =
        mode == "ready" || mode == "slow-ready" || mode == "ignores-stop" || mode == "exits";
    for (;;) {
        if (getppid() != parent)
            return 0;
        if (beats || mode == "no-heartbeat") {
            if (mode != "slow-ready" || since() > milliseconds(500))
                block->readerState.store(tavrin::pfl::kReaderReady, std::memory_order_release);
        }
        if (beats)
            block->heartbeatNs.store(tavrin::pfl::monotonicNowNs(), std::memory_order_release);
        if (mode == "exits" && since() > milliseconds(300))
            return 1;
        if (mode != "ignores-stop" && block->stopRequested.load(std::memory_order_acquire)) {
            block->enabled.store(0, std::memory_order_release);
            block->readerState.store(tavrin::pfl::kReaderIdle, std::memory_order_release);
            return 0;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
}
