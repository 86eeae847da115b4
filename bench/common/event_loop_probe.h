#pragma once

// What the benchmarks of GUI-thread work measure besides their own figure: the processor time
// the GUI thread spent, and the longest time its event loop could not turn, found by a timer
// that asks to run every millisecond and notes the longest gap between two of its runs.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <ctime>
#include <functional>

namespace bench {

// Processor time of the calling thread, in seconds: what the GUI thread itself spent, whatever
// else the loaded machine runs.
inline double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

class EventLoopProbe : public QObject {
public:
    EventLoopProbe() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_longestNs = std::max(m_longestNs, now - m_lastNs);
            m_lastNs = now;
        });
    }

    void start() {
        m_longestNs = 0;
        m_clock.start();
        m_lastNs = 0;
        m_timer.start();
    }
    // Ends a measurement; the time since the probe's last run counts as a gap too.
    void stop() {
        const qint64 now = m_clock.nsecsElapsed();
        m_longestNs = std::max(m_longestNs, now - m_lastNs);
        m_timer.stop();
    }
    double longestBlockMs() const { return double(m_longestNs) / 1e6; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_lastNs = 0;
    qint64 m_longestNs = 0;
};

// Lets the event loop run until `done` holds, and `settleMs` more for what that leaves behind
// (a layout, a repaint, a zero-delay timer), or until `timeoutMs`; false on the time-out. The
// loop sleeps while nothing happens, so waiting costs the GUI thread next to nothing.
inline bool runUntil(const std::function<bool()>& done, int settleMs = 50, int timeoutMs = 600000) {
    QElapsedTimer waited;
    waited.start();
    // Wakes the loop to look at `done` again.
    QTimer poll;
    poll.start(1);
    while (!done()) {
        if (waited.elapsed() >= timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    poll.stop();
    QEventLoop settle;
    QTimer::singleShot(settleMs, &settle, &QEventLoop::quit);
    settle.exec();
    return true;
}

// One piece of GUI-thread work as the application meets it: started from the event loop,
// followed by what it leaves for the loop (layouts, repaints, timers) until the loop is quiet.
struct GuiWork {
    double guiMs = 0.0;           // the GUI thread's processor time for all of it
    double wallMs = 0.0;          // the time it took on the clock
    double longestBlockMs = 0.0;  // the longest time the event loop could not turn
    bool finished = false;
};

inline GuiWork measureGuiWork(
    EventLoopProbe& probe, const std::function<void()>& work,
    const std::function<bool()>& done = [] { return true; }, int settleMs = 50) {
    GuiWork result;
    bool ran = false;
    // The probe's timer starts first, so its first turn comes before the work's.
    probe.start();
    runUntil([] { return true; }, 5);
    QElapsedTimer wall;
    wall.start();
    const double started = threadSeconds();
    QTimer::singleShot(0, [&] {
        work();
        ran = true;
    });
    result.finished = runUntil([&] { return ran && done(); }, settleMs);
    // The settling time at the end is idle apart from the probe's own turns.
    result.guiMs = (threadSeconds() - started) * 1000.0;
    result.wallMs = double(wall.nsecsElapsed()) / 1e6;
    probe.stop();
    result.longestBlockMs = probe.longestBlockMs();
    return result;
}

// What the GUI thread spends per millisecond when nothing is asked of it (the timers of a
// composed window: clocks, meters, the EDIT deck's ticks), measured over `ms` the way
// measureGuiWork measures work, with the probe and the wait's own poll turning; a figure for
// a piece of work has this much taken off for its wall time, the measurement's own cost with it.
inline double idleGuiShare(EventLoopProbe& probe, int ms) {
    QElapsedTimer wall;
    const GuiWork idle = measureGuiWork(
        probe, [&] { wall.start(); }, [&] { return wall.elapsed() >= ms; }, 0);
    return idle.guiMs / std::max(1.0, idle.wallMs);
}

}  // namespace bench
