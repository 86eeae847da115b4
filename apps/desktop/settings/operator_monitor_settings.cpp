#include "settings/operator_monitor_settings.h"

#include <QSettings>

#include <algorithm>

namespace tavrin {
namespace {

bool readFlag(QSettings& settings, const char* key, bool fallback) {
    return settings.value(QLatin1String(key), fallback).toBool();
}

int readNumber(QSettings& settings, const char* key, int fallback, int low, int high) {
    bool ok = false;
    const int value = settings.value(QLatin1String(key), fallback).toInt(&ok);
    return std::clamp(ok ? value : fallback, low, high);
}

QColor readColour(QSettings& settings, const char* key, const QColor& fallback) {
    const QColor colour(settings.value(QLatin1String(key)).toString());
    return colour.isValid() ? colour : fallback;
}

}  // namespace

OperatorMonitorSettings loadOperatorMonitorSettings(QSettings& settings) {
    OperatorMonitorSettings values;
    values.screen = settings.value(QStringLiteral("operatorMonitor/screen")).toString();
    values.information = readFlag(settings, "operatorMonitor/information", values.information);
    values.timerEnabled = readFlag(settings, "operatorMonitor/timerEnabled", values.timerEnabled);
    values.timerDurationSeconds = readNumber(settings, "operatorMonitor/timerDurationSeconds",
                                             values.timerDurationSeconds, 1, 59'999);
    values.timerWarning1Minutes = readNumber(settings, "operatorMonitor/timerWarning1Minutes",
                                             values.timerWarning1Minutes, 0, 999);
    values.timerWarning2Minutes =
        readNumber(settings, "operatorMonitor/timerWarning2Minutes", values.timerWarning2Minutes, 0,
                   values.timerWarning1Minutes);
    values.timerWarning1Color =
        readColour(settings, "operatorMonitor/timerWarning1Color", values.timerWarning1Color);
    values.timerWarning2Color =
        readColour(settings, "operatorMonitor/timerWarning2Color", values.timerWarning2Color);
    values.remaining = readFlag(settings, "operatorMonitor/remaining", values.remaining);
    values.file = readFlag(settings, "operatorMonitor/file", values.file);
    values.modes = readFlag(settings, "operatorMonitor/modes", values.modes);
    values.rate = readFlag(settings, "operatorMonitor/rate", values.rate);
    values.pages = readFlag(settings, "operatorMonitor/pages", values.pages);
    return values;
}

bool saveOperatorMonitorSettings(QSettings& settings, const OperatorMonitorSettings& values) {
    settings.setValue(QStringLiteral("operatorMonitor/screen"), values.screen);
    settings.setValue(QStringLiteral("operatorMonitor/information"), values.information);
    settings.setValue(QStringLiteral("operatorMonitor/timerEnabled"), values.timerEnabled);
    settings.setValue(QStringLiteral("operatorMonitor/timerDurationSeconds"),
                      values.timerDurationSeconds);
    settings.setValue(QStringLiteral("operatorMonitor/timerWarning1Minutes"),
                      values.timerWarning1Minutes);
    settings.setValue(QStringLiteral("operatorMonitor/timerWarning2Minutes"),
                      values.timerWarning2Minutes);
    settings.setValue(QStringLiteral("operatorMonitor/timerWarning1Color"),
                      values.timerWarning1Color.name());
    settings.setValue(QStringLiteral("operatorMonitor/timerWarning2Color"),
                      values.timerWarning2Color.name());
    settings.setValue(QStringLiteral("operatorMonitor/remaining"), values.remaining);
    settings.setValue(QStringLiteral("operatorMonitor/file"), values.file);
    settings.setValue(QStringLiteral("operatorMonitor/modes"), values.modes);
    settings.setValue(QStringLiteral("operatorMonitor/rate"), values.rate);
    settings.setValue(QStringLiteral("operatorMonitor/pages"), values.pages);
    settings.sync();
    return settings.status() == QSettings::NoError;
}

}  // namespace tavrin
