// A process for the shutdown watchdog tests, which end the whole process.
//   shutdown_watchdog_child <ms> [<ms> ...]   arms with each timeout in turn
//   shutdown_watchdog_child threads <n> <ms>  arms from n threads at once
// Prints "armed" and then waits until the watchdog ends it.

#include "frame/shutdown_watchdog.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    using std::chrono::milliseconds;
    if (argc >= 4 && std::strcmp(argv[1], "threads") == 0) {
        const int count = std::atoi(argv[2]);
        const milliseconds timeout(std::atoll(argv[3]));
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i)
            threads.emplace_back([timeout] { tavrin::armApplicationShutdownDeadline(timeout); });
        for (std::thread& thread : threads)
            thread.join();
    } else {
        for (int i = 1; i < argc; ++i)
            tavrin::armApplicationShutdownDeadline(milliseconds(std::atoll(argv[i])));
    }
    std::puts("armed");
    std::fflush(stdout);
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}
