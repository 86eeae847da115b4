#include "platform/processes/child_start.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tavrin::platform {
namespace {

// Makes `from` the child's descriptor `to`, without close-on-exec.
bool placeDescriptor(int from, int to) {
    if (from < 0)
        return true;
    if (from == to) {
        const int flags = fcntl(to, F_GETFD);
        return flags >= 0 && fcntl(to, F_SETFD, flags & ~FD_CLOEXEC) == 0;
    }
    return dup2(from, to) == to;
}

}  // namespace

void prepareChildProcess(QProcess& process, const ChildDescriptors& descriptors) {
    const ChildDescriptors wanted = descriptors;
    const pid_t parent = getpid();
    process.setChildProcessModifier([wanted, parent] {
        // Both channels first: the output's source may be descriptor 0 itself.
        int input = wanted.standardInput;
        int output = wanted.standardOutput;
        if (input == 1 && output >= 0) {
            input = fcntl(input, F_DUPFD, 3);
            if (input < 0)
                _exit(wanted.failureStatus);
        }
        if (output == 0 && input >= 0) {
            output = fcntl(output, F_DUPFD, 3);
            if (output < 0)
                _exit(wanted.failureStatus);
        }
        if (!placeDescriptor(input, 0) || !placeDescriptor(output, 1))
            _exit(wanted.failureStatus);
        if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
            _exit(wanted.failureStatus);
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            _exit(wanted.failureStatus);
        // The controller may have died before the death signal was armed.
        if (getppid() != parent)
            _exit(wanted.failureStatus);
    });
}

}  // namespace tavrin::platform
