#include "platform/audio/audio_thread_priority.h"

#include <QDebug>
#include <QDir>
#include <QFile>

#include <gio/gio.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace tavrin::platform {
namespace {

// Low in the real-time range: above every normal thread, below the sound server's own.
constexpr int kRealTimePriority = 3;
// The sound server's own nice level when it cannot have real time.
constexpr int kNiceLevel = -11;

constexpr char kRtkitService[] = "org.freedesktop.RealtimeKit1";
constexpr char kRtkitPath[] = "/org/freedesktop/RealtimeKit1";
constexpr int kRtkitTimeoutMs = 2000;
// The service's own default limit of CPU time a real-time thread may take without sleeping; the
// process must promise it before the service grants real time.
constexpr rlim_t kRtkitDefaultRtTimeUs = 200000;

enum Outcome : unsigned { kRealTime = 1, kRealTimeRtkit = 2, kNice = 4, kUnchanged = 8 };

std::mutex& outcomeLock() {
    static std::mutex lock;
    return lock;
}

QString& obtained() {
    static QString text;
    return text;
}

std::atomic<unsigned> loggedOutcomes{0};
// Set once the service refused or was absent: no thread asks again.
std::atomic<bool> rtkitUnavailable{false};

void report(Outcome outcome, const QString& text) {
    {
        std::lock_guard guard(outcomeLock());
        // Real time, however obtained, is the figure that matters once any thread has it.
        if (obtained().isEmpty() || outcome <= kRealTimeRtkit)
            obtained() = text;
    }
    if (loggedOutcomes.fetch_or(outcome) & outcome)
        return;
    qInfo().noquote() << QStringLiteral("AUDIO_PRIORITY %1").arg(text);
}

QString errorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

GVariant* callRtkit(GDBusConnection* bus, const char* method, GVariant* parameters,
                    GError** error) {
    return g_dbus_connection_call_sync(bus, kRtkitService, kRtkitPath, kRtkitService, method,
                                       parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, kRtkitTimeoutMs,
                                       nullptr, error);
}

// Asks the desktop's real-time service for round-robin scheduling of `thread`. Runs on a worker
// of its own: the request is a round trip to another process, never made on an audio thread.
void raiseThroughRtkit(pid_t thread) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        if (!rtkitUnavailable.exchange(true))
            qInfo().noquote() << QStringLiteral("AUDIO_PRIORITY no rtkit: %1")
                                     .arg(QString::fromUtf8(error ? error->message : "no bus"));
        g_clear_error(&error);
        return;
    }
    GVariant* limit = g_dbus_connection_call_sync(
        bus, kRtkitService, kRtkitPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kRtkitService, "RTTimeUSecMax"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, kRtkitTimeoutMs, nullptr, &error);
    rlim_t limitUs = kRtkitDefaultRtTimeUs;
    if (limit) {
        GVariant* boxed = nullptr;
        g_variant_get(limit, "(v)", &boxed);
        if (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_INT64))
            limitUs = rlim_t(std::max<gint64>(g_variant_get_int64(boxed), 1));
        if (boxed)
            g_variant_unref(boxed);
        g_variant_unref(limit);
    }
    g_clear_error(&error);
    // The service grants real time only to a process whose threads cannot take the machine.
    rlimit rtTime{};
    if (getrlimit(RLIMIT_RTTIME, &rtTime) == 0
        && (rtTime.rlim_max == RLIM_INFINITY || rtTime.rlim_max > limitUs)) {
        rtTime.rlim_cur = rtTime.rlim_max = limitUs;
        setrlimit(RLIMIT_RTTIME, &rtTime);
    }
    GVariant* reply =
        callRtkit(bus, "MakeThreadRealtime",
                  g_variant_new("(tu)", guint64(thread), guint32(kRealTimePriority)), &error);
    if (reply) {
        g_variant_unref(reply);
        report(kRealTimeRtkit,
               QStringLiteral("real-time round-robin %1 through rtkit").arg(kRealTimePriority));
    } else if (!rtkitUnavailable.exchange(true)) {
        qInfo().noquote() << QStringLiteral("AUDIO_PRIORITY rtkit refused real time: %1")
                                 .arg(QString::fromUtf8(error ? error->message : "no answer"));
    }
    g_clear_error(&error);
    g_object_unref(bus);
}

void raise(pid_t thread) {
    // The main thread is the GUI's: at real-time priority its long paints and list rebuilds would
    // use up the processor's real-time share, and the kernel then holds every real-time thread on
    // that processor, the audio ones with it, for the rest of its period.
    if (thread == getpid())
        return;
    sched_param parameter{};
    parameter.sched_priority = kRealTimePriority;
    // Threads it starts do not inherit it.
    if (sched_setscheduler(thread, SCHED_RR | SCHED_RESET_ON_FORK, &parameter) == 0) {
        report(kRealTime, QStringLiteral("real-time round-robin %1").arg(kRealTimePriority));
        return;
    }
    const int refusal = errno;
    // A nice level at once, and real time from the service when it grants it.
    bool niced = false;
    int nice = kNiceLevel;
    for (; nice < 0; nice += 2) {
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice) == 0) {
            niced = true;
            break;
        }
    }
    if (niced) {
        report(kNice,
               QStringLiteral("nice %1 (real time refused: %2)").arg(nice).arg(errorText(refusal)));
    } else {
        report(
            kUnchanged,
            QStringLiteral("unchanged (real time and nice refused: %1)").arg(errorText(refusal)));
    }
    if (!rtkitUnavailable.load()) {
        try {
            std::thread(raiseThroughRtkit, thread).detach();
        } catch (const std::system_error&) {
        }
    }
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

QString audioThreadPriorityObtained() {
    std::lock_guard guard(outcomeLock());
    return obtained();
}

}  // namespace tavrin::platform
