/*
 * Works out a countdown from two stored numbers, the milliseconds left and the clock value at the
 * last start, so nothing has to run between calls. start() opens a stretch, pause() takes its
 * length off remainingMs, and reset() puts the full duration back. presentation() reads this state
 * without changing it.
 */
#include "main_window/operator_countdown_timer.h"

#include <algorithm>

namespace tavrin {

qint64 OperatorCountdownTimer::remainingAt(qint64 nowMs) const {
    if (!running)
        return remainingMs;
    // A clock value before the start counts as no time passed. With 300,000 ms left and a start at
    // 1,000, a reading at 61,000 gives 240,000.
    return remainingMs - std::max<qint64>(0, nowMs - startedAtMs);
}

QJsonObject OperatorCountdownTimer::presentation(qint64 nowMs) const {
    const qint64 remaining = remainingAt(nowMs);
    // Whole seconds shown as a countdown shows them: 1 to 1,000 ms read 1, 0 to -999 ms read 0.
    const qint64 seconds = remaining >= 1 ? (remaining + 999) / 1000 : -((-remaining) / 1000);
    int warning = 0;
    QString colour;
    if (settings.timerEnabled && started) {
        // The smaller limit goes first, or warning 1 would hide it: with limits of 5 and 1
        // minutes, 60,000 ms left gives 2 and 60,001 gives 1.
        if (remaining <= qint64(settings.timerWarning2Minutes) * 60'000) {
            warning = 2;
            colour = settings.timerWarning2Color.name();
        } else if (remaining <= qint64(settings.timerWarning1Minutes) * 60'000) {
            warning = 1;
            colour = settings.timerWarning1Color.name();
        }
    }
    QJsonObject object;
    object.insert(QStringLiteral("enabled"), settings.timerEnabled);
    object.insert(QStringLiteral("running"), running);
    object.insert(QStringLiteral("started"), started);
    object.insert(QStringLiteral("seconds"), seconds);
    object.insert(QStringLiteral("text"), operatorTimerText(seconds));
    object.insert(QStringLiteral("warning"), warning);
    object.insert(QStringLiteral("warningColor"), colour);
    return object;
}

void OperatorCountdownTimer::start(qint64 nowMs) {
    // A second start while running would move startedAtMs and lose the time already counted.
    if (!settings.timerEnabled || running)
        return;
    startedAtMs = nowMs;
    running = true;
    started = true;
}

void OperatorCountdownTimer::pause(qint64 nowMs) {
    if (!running)
        return;
    remainingMs -= std::max<qint64>(0, nowMs - startedAtMs);
    running = false;
}

void OperatorCountdownTimer::reset(qint64 nowMs) {
    remainingMs = qint64(settings.timerDurationSeconds) * 1000;
    startedAtMs = nowMs;
    running = false;
    started = false;
}

void OperatorCountdownTimer::apply(const OperatorMonitorSettings& newSettings, qint64 nowMs) {
    const bool keep = newSettings.timerEnabled == settings.timerEnabled
                      && newSettings.timerDurationSeconds == settings.timerDurationSeconds;
    settings = newSettings;
    if (!keep)
        reset(nowMs);
}

QString operatorTimerText(qint64 seconds) {
    const qint64 magnitude = seconds < 0 ? -seconds : seconds;
    return QStringLiteral("%1%2:%3")
        .arg(seconds < 0 ? QString(QChar(0x2212)) : QString())
        .arg(magnitude / 60, 2, 10, QLatin1Char('0'))
        .arg(magnitude % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace tavrin
