// air_thread_stopper PID STOP_MS GAP_MS ROUNDS NAME...: stops the threads of process PID whose
// name begins with one of the NAMEs for STOP_MS, one NAME per round in turn, GAP_MS apart, as a
// busy machine stops a thread when it takes its processor away. Each round prints
// "<name> <threads stopped>". Needs the right to trace PID (the same user; where tracing is
// restricted to descendants, PID must allow this process with PR_SET_PTRACER).

#include <sys/ptrace.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<pid_t> threadsNamed(pid_t process, const std::string& prefix) {
    std::vector<pid_t> threads;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(process) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind(prefix, 0) == 0)
            threads.push_back(pid_t(std::stol(entry.path().filename().string())));
    }
    return threads;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s PID STOP_MS GAP_MS ROUNDS NAME...\n", argv[0]);
        return 2;
    }
    const auto process = pid_t(std::atol(argv[1]));
    const auto stopFor = std::chrono::milliseconds(std::atol(argv[2]));
    const auto gap = std::chrono::milliseconds(std::atol(argv[3]));
    const int rounds = std::atoi(argv[4]);
    const std::vector<std::string> names(argv + 5, argv + argc);
    for (int round = 0; round < rounds; ++round) {
        const std::string& name = names[std::size_t(round) % names.size()];
        std::vector<pid_t> stopped;
        for (const pid_t thread : threadsNamed(process, name)) {
            // Seized and interrupted, a thread stops alone; the rest of its process runs on.
            if (ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) != 0)
                continue;
            if (ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) == 0) {
                int status = 0;
                waitpid(thread, &status, __WALL);
            }
            stopped.push_back(thread);
        }
        std::this_thread::sleep_for(stopFor);
        for (const pid_t thread : stopped)
            ptrace(PTRACE_DETACH, thread, nullptr, nullptr);
        std::printf("%s %zu\n", name.c_str(), stopped.size());
        std::fflush(stdout);
        if (kill(process, 0) != 0 && errno == ESRCH)
            return 0;
        std::this_thread::sleep_for(gap);
    }
    return 0;
}
