/*
 * Carries SIGTERM, SIGINT and SIGHUP from a signal handler to Qt code through a non-blocking pipe.
 * The handler writes the signal number as one byte, and a notifier on the read end runs
 * readSignals, which emits `received`. The handler has no object to work on, so what it needs
 * lives in file-level atomics. It ends the process on a repeated signal only after
 * noteCloseUnderWay has been called and the settle time has passed; until then each repeat goes
 * into the pipe as well.
 */
#include "platform/signals/termination_signals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace tavrin::platform {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The handler may only touch these: a descriptor, a flag and two times, all lock-free atomics.
std::atomic<int> g_writeFd{-1};
std::atomic<bool> g_received{false};
// Monotonic nanoseconds when the close got under way; 0 while it has not.
std::atomic<std::int64_t> g_closeSinceNs{0};
std::atomic<std::int64_t> g_settleNs{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free
              && std::atomic<std::int64_t>::is_always_lock_free);

// clock_gettime is async-signal-safe.
std::int64_t monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Uses write because stdio is not async-signal-safe. N counts the terminating NUL, which is left
// out.
template <std::size_t N>
void say(const char (&text)[N]) {
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, text, N - 1);
}

void onTerminationSignal(int number) {
    // The handler may interrupt code that is about to look at errno, so both ways out put the old
    // value back.
    const int savedErrno = errno;
    // The exchange tests and sets in one step, so of two handlers running at once only one sees
    // itself as the first.
    if (g_received.exchange(true)) {
        const std::int64_t since = g_closeSinceNs.load();
        // With the default of 2000 ms, a signal 1.5 s after the close began is passed on, while
        // one at 2 s or later ends the process.
        if (since != 0 && monotonicNs() - since >= g_settleNs.load()) {
            say("Another termination signal during the close: ending now\n");
            // Blocked while this handler runs, so the default action follows when it returns.
            ::signal(number, SIG_DFL);
            ::raise(number);
            errno = savedErrno;
            return;
        }
        // Two signals sent together (a stop script and the process group, say) ask for one
        // close; ending here would lose what the close saves.
        if (since == 0)
            say("Another termination signal before the close began: the close goes on\n");
        else
            say("Another termination signal just after the close began: the close goes on\n");
    }
    const unsigned char byte = static_cast<unsigned char>(number);
    // The pipe does not block, so when it is full the byte is dropped and the handler still
    // returns.
    [[maybe_unused]] const ssize_t ignored = ::write(g_writeFd.load(), &byte, 1);
    errno = savedErrno;
}

QString signalName(int number) {
    switch (number) {
        case SIGTERM:
            return QStringLiteral("SIGTERM");
        case SIGINT:
            return QStringLiteral("SIGINT");
        case SIGHUP:
            return QStringLiteral("SIGHUP");
        default:
            return QStringLiteral("signal %1").arg(number);
    }
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent, std::chrono::milliseconds settleTime)
    : QObject(parent) {
    // Set before the handlers go in, because a signal may arrive right after sigaction.
    // g_closeSinceNs is left alone, so a close noted before construction still counts.
    g_settleNs.store(std::chrono::nanoseconds(settleTime).count());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_error = QString::fromStdString(std::system_category().message(errno));
        return;
    }
    m_readFd = fds[0];
    g_writeFd.store(fds[1]);
    g_received.store(false);

    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : kSignals) {
        if (::sigaction(number, &action, nullptr) != 0) {
            m_error = QString::fromStdString(std::system_category().message(errno));
            return;
        }
    }
    m_notifier = new QSocketNotifier(m_readFd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { readSignals(); });
}

TerminationSignals::~TerminationSignals() {
    // The default actions come back before the write end is closed, so that a later signal does
    // not run the handler on a closed or reused descriptor.
    for (const int number : kSignals)
        ::signal(number, SIG_DFL);
    const int writeFd = g_writeFd.exchange(-1);
    if (writeFd >= 0)
        ::close(writeFd);
    delete m_notifier;
    if (m_readFd >= 0)
        ::close(m_readFd);
}

void TerminationSignals::readSignals() {
    unsigned char numbers[16];
    // Reads until the pipe is empty, which ends the loop with EAGAIN. Bytes 15 and 2 waiting
    // together give two emissions, SIGTERM and then SIGINT.
    for (;;) {
        const ssize_t n = ::read(m_readFd, numbers, sizeof numbers);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        for (ssize_t i = 0; i < n; ++i)
            Q_EMIT received(signalName(numbers[i]));
    }
}

void TerminationSignals::noteCloseUnderWay() {
    std::int64_t notYet = 0;
    // Replaces the time only while it is still 0.
    g_closeSinceNs.compare_exchange_strong(notYet, monotonicNs());
}

}  // namespace tavrin::platform
