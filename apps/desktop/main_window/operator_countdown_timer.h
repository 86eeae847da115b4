#pragma once

#include "settings/operator_monitor_settings.h"

#include <QJsonObject>
#include <QString>

// The return timer: a countdown of a talk's allotted time that keeps counting below zero. The
// clock is the owner's monotonic millisecond clock; every value here is taken at a given clock
// value, so the state itself never ticks.

namespace tavrin {

struct OperatorCountdownTimer {
    OperatorMonitorSettings settings;
    qint64 remainingMs = 300'000;
    qint64 startedAtMs = 0;
    bool running = false;
    bool started = false;

    // {"enabled", "running", "started", "seconds", "text", "warning", "warningColor"} at `nowMs`.
    QJsonObject presentation(qint64 nowMs) const;
    // Remaining milliseconds at `nowMs`, negative once overrun.
    qint64 remainingAt(qint64 nowMs) const;

    void start(qint64 nowMs);
    void pause(qint64 nowMs);
    void reset(qint64 nowMs);
    // Takes new settings; a change of the switch or the duration resets the timer, warning
    // times and colours act at once.
    void apply(const OperatorMonitorSettings& newSettings, qint64 nowMs);
};

// "05:00", "00:59", "−01:15" (U+2212), "999:59": minutes at least two digits.
QString operatorTimerText(qint64 seconds);

}  // namespace tavrin
