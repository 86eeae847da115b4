#include "program_audio/audio_thread_priority.h"

#include <QDir>
#include <QFile>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tavrin {
namespace {

// Low in the real-time range: above every normal thread, below the sound server's own.
constexpr int kRealTimePriority = 3;
// The sound server's own nice level when it cannot have real time.
constexpr int kNiceLevel = -11;

bool raise(pid_t thread) {
    sched_param parameter{};
    parameter.sched_priority = kRealTimePriority;
    // Threads it starts do not inherit it.
    if (sched_setscheduler(thread, SCHED_RR | SCHED_RESET_ON_FORK, &parameter) == 0)
        return true;
    for (int nice = kNiceLevel; nice < 0; nice += 2) {
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice) == 0)
            return true;
    }
    return false;
}

}  // namespace

void raiseAudioThreadPriority() {
    thread_local bool raised = false;
    if (raised)
        return;
    raised = true;
    raise(static_cast<pid_t>(syscall(SYS_gettid)));
}

void raiseAudioThreadPriority(const char* threadName) {
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& entry : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(entry) + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == threadName)
            raise(static_cast<pid_t>(entry.toInt()));
    }
}

}  // namespace tavrin
