#pragma once

#include <QElapsedTimer>
#include <QtGlobal>

#include <algorithm>
#include <optional>

// Runs a still image from its IN to its OUT point in real time: a still has no media clock of
// its own to end it. Positions are media positions (IN 2000, OUT 7000 runs from 2000 to 7000).
// A plain value; the owner's poll feeds it the real time elapsed between polls.
class TimedStillPlayoutClock {
public:
    // Active only with IN >= 0 and an OUT above IN; otherwise reset.
    void configure(qint64 inMs, std::optional<qint64> endMs, bool playing);
    void reset();

    bool active() const { return endMs_ > 0; }
    bool playing() const { return active() && playing_; }
    qint64 positionMs() const { return active() ? positionMs_ : -1; }
    qint64 durationMs() const { return endMs_; }
    // One pass from IN to OUT.
    qint64 lengthMs() const { return active() ? endMs_ - startMs_ : -1; }
    // How far the step that reached the end went past it (until the clock is moved again).
    qint64 overshootMs() const { return overshootMs_; }

    void play();
    void pause();
    void seek(qint64 ms);
    void restart(bool playing);
    void stopAtStart();
    void holdAtEnd();
    // True when this step reached the end (the clock then stands at OUT, paused).
    bool advance(qint64 elapsedMs);

private:
    qint64 startMs_ = 0;
    qint64 endMs_ = -1;
    qint64 positionMs_ = 0;
    qint64 overshootMs_ = 0;
    bool playing_ = false;
};

// The real time that feeds a still's clock, handed out in whole milliseconds. The part of a
// millisecond left over is kept for the next step rather than dropped, so that a clock fed every
// poll keeps pace with real time (and with the media clock its end is armed on).
class StillClockTick {
public:
    // Starts counting afresh: the time before does not count, but for `carriedNs` counted
    // already (the part of a millisecond the clock is to show as gone).
    void start() { restart(); }
    void restart(qint64 carriedNs = 0) {
        timer_.start();
        takenNs_ = -carriedNs;
    }
    bool isValid() const { return timer_.isValid(); }
    // Whole milliseconds since the last step (0 before the first start).
    qint64 takeMs() {
        const qint64 ms = pendingNs() / 1000000;
        takenNs_ += ms * 1000000;
        return ms;
    }
    // Time since the last step not yet handed out.
    qint64 pendingNs() const {
        return timer_.isValid() ? std::max<qint64>(0, timer_.nsecsElapsed() - takenNs_) : 0;
    }

private:
    QElapsedTimer timer_;
    qint64 takenNs_ = 0;
};
