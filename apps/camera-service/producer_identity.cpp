#include "camera-service/producer_identity.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace tavrin::camera {

namespace {

// Runs the tool with the arguments; its standard output in `output`, its exit code returned
// (-1 when it could not run or did not end normally).
int runTool(const std::string& tool, const std::vector<std::string>& arguments,
            std::string* output) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        return -1;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
        if (got > 0)
            output->append(buffer, size_t(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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

ProducerIdentity identifyExecutable(const std::string& codesignTool,
                                    const std::string& executable) {
    ProducerIdentity identity;
    // The signer is read without trust first, so that a refusal can name it.
    std::string output;
    if (runTool(codesignTool, {"-dv", "--verbose=4", executable}, &output) != 0)
        return identity;
    identity.identifier = lineValue(output, "Identifier=");
    identity.team = lineValue(output, "TeamIdentifier=");
    if (identity.team == "not set")
        identity.team.clear();
    output.clear();
    identity.signatureValid =
        runTool(codesignTool, {"--verify", "--strict", executable}, &output) == 0;
    return identity;
}

}  // namespace tavrin::camera
