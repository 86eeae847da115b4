/*
 * Runs the signing tool as a child with its output on a pipe, and builds a producer identity from
 * what it prints and its exit status. The first step reads the signer's names; only when it
 * succeeds does the second verify the signature, over a new pipe. A step is over at end of file,
 * when the pipe is closed and the child collected, so the descriptor to wait for changes between
 * the steps.
 */
#include "camera-service/producer_identity.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace tavrin::camera {

namespace {

// Matches the key at line starts only, so "Identifier=" does not hit inside "TeamIdentifier=". A
// key that is not found gives an empty string.
std::string lineValue(const std::string& text, const std::string& key) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(at, key.size(), key) == 0)
            return text.substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return {};
}

}  // namespace

IdentityCheck::IdentityCheck(std::string codesignTool, std::string executable)
    : tool_(std::move(codesignTool)), executable_(std::move(executable)) {}

IdentityCheck::~IdentityCheck() {
    if (child_ > 0) {
        // The tool inherits the caller's signal mask, which may block SIGTERM; SIGKILL cannot be
        // blocked, so the wait in finishStep is short.
        kill(child_, SIGKILL);
        finishStep();
    }
}

bool IdentityCheck::start() {
    return startStep(false);
}

bool IdentityCheck::startStep(bool verify) {
    verifying_ = verify;
    text_.clear();
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> arguments = {tool_};
    if (verify)
        arguments.insert(arguments.end(), {"--verify", "--strict", executable_});
    else
        arguments.insert(arguments.end(), {"-dv", "--verbose=4", executable_});
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int spawned =
        posix_spawn(&child_, tool_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or its reads would never see end of file.
    close(pipeFds[1]);
    if (spawned != 0) {
        child_ = -1;
        close(pipeFds[0]);
        return false;
    }
    output_ = pipeFds[0];
    fcntl(output_, F_SETFL, O_NONBLOCK);
    return true;
}

int IdentityCheck::finishStep() {
    if (output_ >= 0)
        close(output_);
    output_ = -1;
    int status = 0;
    // The tool has closed its output, so it is ending; this waits only for that.
    while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool IdentityCheck::readable() {
    if (output_ < 0)
        return true;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(output_, buffer, sizeof buffer);
        if (got > 0) {
            text_.append(buffer, size_t(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;  // more to come
        break;
    }
    const int code = finishStep();
    if (!verifying_) {
        // Without a readable signer the check ends here, with signatureValid still false.
        if (code != 0)
            return true;
        identity_.identifier = lineValue(text_, "Identifier=");
        identity_.team = lineValue(text_, "TeamIdentifier=");
        if (identity_.team == "not set")
            identity_.team.clear();
        // True here means the second step could not start, which also leaves signatureValid false.
        return !startStep(true);
    }
    identity_.signatureValid = code == 0;
    return true;
}

ProducerIdentity identifyExecutable(const std::string& codesignTool,
                                    const std::string& executable) {
    IdentityCheck check(codesignTool, executable);
    if (!check.start())
        return {};
    while (!check.readable()) {
        // The descriptor is asked for anew on each round, because the second step has its own
        // pipe.
        pollfd waiting{check.descriptor(), POLLIN, 0};
        poll(&waiting, 1, -1);
    }
    return check.identity();
}

}  // namespace tavrin::camera
