#pragma once

#include <QColor>
#include <QString>
#include <QStringList>

#include <array>

class QSettings;

// The stored choices of the return monitor: its display, the information overlay and the
// countdown timer. These two functions are the only readers and writers of "operatorMonitor/".

namespace tavrin {

struct OperatorMonitorSettings {
    // Empty: the return monitor is shown in a window.
    QString screen;
    bool information = false;
    bool remaining = true;
    bool file = true;
    bool modes = true;
    bool rate = true;
    bool pages = true;
    bool timerEnabled = false;
    qint32 timerDurationSeconds = 300;
    qint32 timerWarning1Minutes = 2;
    qint32 timerWarning2Minutes = 1;
    QColor timerWarning1Color = QColor(0xff, 0xe9, 0x00);
    QColor timerWarning2Color = QColor(0xf5, 0x57, 0x00);

    // The overlay item flag of one of `operatorMonitorFields`; null for another name.
    bool* field(const QString& name);
    bool fieldValue(const QString& name) const;

    bool operator==(const OperatorMonitorSettings&) const = default;
};

// The overlay items in their fixed order; keys, check boxes and texts are named after them.
const QStringList& operatorMonitorFields();

// Never fails: missing or out-of-range values give the defaults or are clamped.
OperatorMonitorSettings loadOperatorMonitorSettings(const QSettings& settings);
// Writes every key and flushes; false when the settings file reports an error.
bool saveOperatorMonitorSettings(QSettings& settings, const OperatorMonitorSettings& record);

}  // namespace tavrin
