#pragma once

#include "settings/operator_monitor_settings.h"

#include <QList>
#include <QWidget>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace tavrin {

// The return monitor's display, its information overlay and whether the countdown is used.
// Every change is saved at once; the timer's own values are left to the timer window.
class OperatorMonitorSettingsPage : public QWidget {
    Q_OBJECT

public:
    explicit OperatorMonitorSettingsPage(QWidget* parent = nullptr);

    // Called after every successful save.
    void setChangeCallback(std::function<void()> callback);
    // Called when the operator asks for the timer settings.
    void setTimerSettingsCallback(std::function<void()> callback);

    void reload();
    void save();
    void retranslate();
    void updateEnabledControls();
    void refreshDisplays();

    const OperatorMonitorSettings& settings() const { return m_record; }

private:
    OperatorMonitorSettings m_record;
    std::function<void()> m_changed;
    std::function<void()> m_timerSettings;
    QLabel* m_title = nullptr;
    QLabel* m_displayLabel = nullptr;
    QComboBox* m_display = nullptr;
    QCheckBox* m_information = nullptr;
    QList<QCheckBox*> m_fields;
    QPushButton* m_timerButton = nullptr;
    QCheckBox* m_timer = nullptr;
    QLabel* m_status = nullptr;
};

}  // namespace tavrin
