#pragma once

#include <QColor>
#include <QString>

class QSettings;

// The return monitor's and the return timer's settings, as the View menu controller, the timer
// settings dialog and the return-monitor settings page read and write them.

namespace tavrin {

struct OperatorMonitorSettings {
    QString screen;
    bool information = false;
    bool remaining = true;
    bool file = true;
    bool modes = true;
    bool rate = true;
    bool pages = true;
    bool timerEnabled = false;
    int timerDurationSeconds = 300;
    int timerWarning1Minutes = 2;
    int timerWarning2Minutes = 1;
    QColor timerWarning1Color = QColor(0xff, 0xe9, 0x00);
    QColor timerWarning2Color = QColor(0xf5, 0x57, 0x00);

    friend bool operator==(const OperatorMonitorSettings&,
                           const OperatorMonitorSettings&) = default;
};

// Reads the "operatorMonitor/" keys of an open settings object; values out of range are
// clamped and an invalid colour name keeps the default colour.
OperatorMonitorSettings loadOperatorMonitorSettings(QSettings& settings);

// Writes every key (colours as "#rrggbb"), synchronises, and answers whether the settings object
// then reports no error.
bool saveOperatorMonitorSettings(QSettings& settings, const OperatorMonitorSettings& values);

}  // namespace tavrin
