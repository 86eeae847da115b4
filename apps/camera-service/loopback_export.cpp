/*
 * Runs the exporter as a child process and keeps it going from a periodic check that never waits
 * for the child. One pass of the check collects a child that has ended, sets the time of the next
 * start, finds the target and starts a new child. The child's pid ties the methods together: above
 * zero it means a child that still has to be collected, and stopping waits for that with a time
 * limit.
 */
#include "camera-service/loopback_export.h"

#include "camera-service/camera_protocol.h"
#include "camera-service/loopback_device.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace tavrin::camera {
namespace {

constexpr std::uint64_t kSecondNs = 1'000'000'000;
constexpr std::uint64_t kFirstRetryNs = 2 * kSecondNs;
constexpr std::uint64_t kLongestRetryNs = 30 * kSecondNs;
// An exporter that ran this long before it ended was working: the next one waits the least.
constexpr std::uint64_t kWorkedNs = 10 * kSecondNs;
constexpr auto kKillAfter = std::chrono::seconds(1);

std::string describe(int status) {
    if (WIFEXITED(status))
        return "status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status ?";
}

}  // namespace

LoopbackExport::LoopbackExport(std::string exporter, std::string standIn,
                               std::function<void(const std::string&)> log)
    : exporter_(std::move(exporter)), standIn_(std::move(standIn)), log_(std::move(log)) {}

LoopbackExport::~LoopbackExport() {
    stop();
}

void LoopbackExport::check(std::uint64_t nowNs) {
    if (child_ > 0) {
        int status = 0;
        if (waitpid(child_, &status, WNOHANG) != child_)
            return;
        child_ = -1;
        const bool worked = nowNs - startedNs_ >= kWorkedNs;
        // Quick ends give waits of 2, 4, 8, 16 and then 30 s, since 32 is cut to the limit; a run
        // of 10 s or more brings the wait back to 2 s.
        retryNs_ = worked ? kFirstRetryNs : std::min(retryNs_ * 2, kLongestRetryNs);
        nextStartNs_ = nowNs + retryNs_;
        // A failure that repeats is told once.
        if (worked || status != lastStatus_)
            log_("Loopback export to " + target_ + " ended (" + describe(status) + ")");
        lastStatus_ = status;
    }
    if (nowNs < nextStartNs_)
        return;
    const std::string target = standIn_.empty() ? findLoopbackDevice() : standIn_;
    if (target.empty()) {
        if (!absenceTold_)
            log_(std::string("No v4l2loopback device labelled \"") + kDeviceName
                 + "\": other programs cannot see the camera");
        absenceTold_ = true;
        return;
    }
    absenceTold_ = false;
    if (target != target_) {
        // A new target gets a fresh record: -1 makes start log it, and half the first wait is
        // stored because the next quick end doubles it to 2 s.
        lastStatus_ = -1;
        retryNs_ = kFirstRetryNs / 2;
    }
    if (!start(target, nowNs))
        nextStartNs_ = nowNs + kLongestRetryNs;
}

bool LoopbackExport::start(const std::string& target, std::uint64_t nowNs) {
    std::vector<std::string> arguments{exporter_};
    if (standIn_.empty())
        arguments.push_back(target);
    else
        arguments.insert(arguments.end(), {"--stand-in", standIn_});
    // Built before the fork, so the child has nothing to allocate; the pointers stay valid because
    // arguments is not changed afterwards.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t service = getpid();
    const pid_t child = fork();
    if (child < 0) {
        log_("Loopback export to " + target + " could not be started");
        return false;
    }
    if (child == 0) {
        // The service blocks its termination signals for its own loop; the exporter handles
        // them, and goes when the service goes.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the service died before prctl took effect, no death signal will come; a changed
        // parent pid shows that.
        if (getppid() != service)
            _exit(0);
        execv(argv[0], argv.data());
        // Reached only when execv failed; _exit leaves the exit handlers and output buffers copied
        // from the service alone.
        _exit(127);
    }
    child_ = child;
    target_ = target;
    startedNs_ = nowNs;
    if (lastStatus_ == -1)
        log_("Loopback export to " + target + " started: other programs see the camera there");
    return true;
}

void LoopbackExport::stop() {
    if (child_ <= 0)
        return;
    kill(child_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kKillAfter;
    int status = 0;
    while (waitpid(child_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child_, SIGKILL);
            waitpid(child_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    child_ = -1;
}

}  // namespace tavrin::camera
