/*
 * Converts the return monitor's settings between an INI store and a plain record. Loading repairs
 * what it reads, so a record from it holds numbers within limits and valid colours. Saving writes
 * the record as it is and does not apply those limits. The list of overlay names drives both
 * directions, with field() mapping each name to its flag.
 */
#include "settings/operator_monitor_settings.h"

#include <QSettings>

#include <algorithm>

namespace tavrin {
namespace {

const QString kPrefix = QStringLiteral("operatorMonitor/");

QString key(const char* name) {
    return kPrefix + QLatin1String(name);
}

// Text that is not a number, such as "abc", gives the fallback just as a missing key does. Range
// limits are left to the caller.
int number(const QSettings& settings, const char* name, int fallback) {
    bool ok = false;
    const int value = settings.value(key(name), fallback).toInt(&ok);
    return ok ? value : fallback;
}

// A missing key reads as an empty string, which is no valid colour, so it takes the fallback too.
QColor colour(const QSettings& settings, const char* name, const QColor& fallback) {
    const QColor parsed(settings.value(key(name)).toString());
    return parsed.isValid() ? parsed : fallback;
}

}  // namespace

const QStringList& operatorMonitorFields() {
    static const QStringList fields{QStringLiteral("remaining"), QStringLiteral("file"),
                                    QStringLiteral("modes"), QStringLiteral("rate"),
                                    QStringLiteral("pages")};
    return fields;
}

// The pointer leads into this record, so callers can write through it. Loading dereferences it
// unchecked: a name added to operatorMonitorFields() needs a branch here as well.
bool* OperatorMonitorSettings::field(const QString& name) {
    if (name == QLatin1String("remaining"))
        return &remaining;
    if (name == QLatin1String("file"))
        return &file;
    if (name == QLatin1String("modes"))
        return &modes;
    if (name == QLatin1String("rate"))
        return &rate;
    if (name == QLatin1String("pages"))
        return &pages;
    return nullptr;
}

bool OperatorMonitorSettings::fieldValue(const QString& name) const {
    // The cast only lets the const version share the lookup; the flag is read and not changed.
    const bool* flag = const_cast<OperatorMonitorSettings*>(this)->field(name);
    return flag && *flag;
}

OperatorMonitorSettings loadOperatorMonitorSettings(const QSettings& settings) {
    OperatorMonitorSettings record;
    record.screen = settings.value(key("screen")).toString();
    record.information = settings.value(key("information"), false).toBool();
    record.timerEnabled = settings.value(key("timerEnabled"), false).toBool();
    record.timerDurationSeconds =
        std::clamp(number(settings, "timerDurationSeconds", 300), 1, 59999);
    record.timerWarning1Minutes = std::clamp(number(settings, "timerWarning1Minutes", 2), 0, 999);
    // The second warning may not exceed the first, so the first must be clamped before this. With
    // 2 for the first, a stored 5 becomes 2 and a stored -3 becomes 0.
    record.timerWarning2Minutes = std::max(
        0, std::min(number(settings, "timerWarning2Minutes", 1), record.timerWarning1Minutes));
    record.timerWarning1Color = colour(settings, "timerWarning1Color", record.timerWarning1Color);
    record.timerWarning2Color = colour(settings, "timerWarning2Color", record.timerWarning2Color);
    for (const QString& name : operatorMonitorFields())
        *record.field(name) = settings.value(kPrefix + name, true).toBool();
    return record;
}

bool saveOperatorMonitorSettings(QSettings& settings, const OperatorMonitorSettings& record) {
    settings.setValue(key("screen"), record.screen);
    settings.setValue(key("information"), record.information);
    settings.setValue(key("timerEnabled"), record.timerEnabled);
    settings.setValue(key("timerDurationSeconds"), record.timerDurationSeconds);
    settings.setValue(key("timerWarning1Minutes"), record.timerWarning1Minutes);
    settings.setValue(key("timerWarning2Minutes"), record.timerWarning2Minutes);
    // Stored as "#rrggbb", which colour() can parse again; an alpha value is not kept.
    settings.setValue(key("timerWarning1Color"), record.timerWarning1Color.name(QColor::HexRgb));
    settings.setValue(key("timerWarning2Color"), record.timerWarning2Color.name(QColor::HexRgb));
    for (const QString& name : operatorMonitorFields())
        settings.setValue(kPrefix + name, record.fieldValue(name));
    // Flushes first, because a write error shows in the status only after that.
    settings.sync();
    return settings.status() == QSettings::NoError;
}

}  // namespace tavrin
