#include "onair/timed_still_playout_clock.h"

#include <algorithm>

void TimedStillPlayoutClock::configure(qint64 inMs, std::optional<qint64> endMs, bool playing) {
    if (inMs < 0 || !endMs || *endMs <= inMs) {
        reset();
        return;
    }
    startMs_ = inMs;
    endMs_ = *endMs;
    positionMs_ = inMs;
    overshootMs_ = 0;
    playing_ = playing;
}

void TimedStillPlayoutClock::reset() {
    *this = TimedStillPlayoutClock();
}

void TimedStillPlayoutClock::play() {
    if (active())
        playing_ = true;
}

void TimedStillPlayoutClock::pause() {
    playing_ = false;
}

void TimedStillPlayoutClock::seek(qint64 ms) {
    if (!active())
        return;
    positionMs_ = std::clamp(ms, startMs_, endMs_);
    overshootMs_ = 0;
}

void TimedStillPlayoutClock::restart(bool playing) {
    if (!active())
        return;
    positionMs_ = startMs_;
    overshootMs_ = 0;
    playing_ = playing;
}

void TimedStillPlayoutClock::stopAtStart() {
    restart(false);
}

void TimedStillPlayoutClock::holdAtEnd() {
    if (!active())
        return;
    positionMs_ = endMs_;
    playing_ = false;
}

bool TimedStillPlayoutClock::advance(qint64 elapsedMs) {
    if (!active() || elapsedMs <= 0 || !playing_)
        return false;
    const qint64 remaining = endMs_ - positionMs_;
    if (remaining <= 0)
        return false;
    if (elapsedMs >= remaining) {
        positionMs_ = endMs_;
        overshootMs_ = elapsedMs - remaining;
        playing_ = false;
        return true;
    }
    positionMs_ += elapsedMs;
    return false;
}
