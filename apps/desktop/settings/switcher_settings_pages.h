#pragma once

#include "switchers/switcher_control.h"

#include <QObject>
#include <QPointer>

class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QWidget;

namespace tavrin {

class AddonRuntimeStatusWidget;
class UiLanguageManager;

// The Roland and ATEM pages of the settings dialog. They edit one switcher record together:
// every change writes the whole record, and Roland and ATEM control exclude each other.
class SwitcherSettingsPages : public QObject {
    Q_OBJECT

public:
    // `controller` and `languageManager` may be null; `dialog` is closed before the operation
    // check window opens. The pages are made as children of `pageParent`.
    SwitcherSettingsPages(SwitcherController* controller, UiLanguageManager* languageManager,
                          QDialog* dialog, QWidget* pageParent);

    // "switcherSettingsScroll" and "atemSettingsScroll".
    QScrollArea* rolandPage() const { return m_rolandScroll; }
    QScrollArea* atemPage() const { return m_atemScroll; }

    void updateRolandModelControls(const SwitcherControlSettings& settings);
    void refreshRolandModelText();
    // The record as the controls show it.
    SwitcherControlSettings switcherControlSettings() const;
    // Writes the record the controls show; false when it was refused or not written.
    bool saveSwitcherControlSettings();
    void refreshSwitcherConnectionIndicators(bool ready, const QString& detail);
    void updateSwitcherConnectionState(bool ready, const QString& detail);
    // Refills every control from the settings file without saving.
    void reload();
    void retranslate();

Q_SIGNALS:
    void switcherControlSettingsChanged(const tavrin::SwitcherControlSettings& settings);

private:
    void buildRolandPage(QWidget* parent);
    void buildAtemPage(QWidget* parent);
    void fillFrom(const SwitcherControlSettings& settings);
    void setLinkTexts();
    void showSaveStatus(bool saved);
    void refreshIndicatorsFromController();
    void showOperationCheck();

    QPointer<SwitcherController> m_controller;
    UiLanguageManager* m_languageManager = nullptr;
    QDialog* m_dialog = nullptr;
    SwitcherControlSettings m_record;
    bool m_atemInstalled = false;

    QScrollArea* m_rolandScroll = nullptr;
    QLabel* m_rolandTitle = nullptr;
    QLabel* m_rolandDescription = nullptr;
    QLabel* m_exclusive = nullptr;
    QCheckBox* m_rolandEnabled = nullptr;
    QLabel* m_modelLabel = nullptr;
    QComboBox* m_model = nullptr;
    QWidget* m_lanRows = nullptr;
    QLabel* m_hostLabel = nullptr;
    QLineEdit* m_host = nullptr;
    QLabel* m_portLabel = nullptr;
    QSpinBox* m_port = nullptr;
    QLabel* m_passwordLabel = nullptr;
    QLineEdit* m_password = nullptr;
    QWidget* m_serialRows = nullptr;
    QLabel* m_serialLabel = nullptr;
    QLineEdit* m_serial = nullptr;
    QLabel* m_baudLabel = nullptr;
    QComboBox* m_baud = nullptr;
    QWidget* m_deviceIdRow = nullptr;
    QLabel* m_deviceIdLabel = nullptr;
    QSpinBox* m_deviceId = nullptr;
    QLabel* m_help = nullptr;
    QLabel* m_sourceLabel = nullptr;
    QSpinBox* m_source = nullptr;
    QCheckBox* m_takeProgram = nullptr;
    QCheckBox* m_takeOnAir = nullptr;
    QCheckBox* m_ftb = nullptr;
    QLabel* m_rolandConnection = nullptr;
    QPushButton* m_checkButton = nullptr;
    QLabel* m_rolandStatus = nullptr;

    QScrollArea* m_atemScroll = nullptr;
    QLabel* m_atemTitle = nullptr;
    QLabel* m_atemDescription = nullptr;
    QLabel* m_atemWarning = nullptr;
    QCheckBox* m_atemEnabled = nullptr;
    QLabel* m_atemSourceLabel = nullptr;
    QSpinBox* m_atemSource = nullptr;
    QCheckBox* m_atemTakeProgram = nullptr;
    QCheckBox* m_atemTakeOnAir = nullptr;
    QCheckBox* m_atemFtb = nullptr;
    QLabel* m_atemAddonStatus = nullptr;
    AddonRuntimeStatusWidget* m_atemRuntime = nullptr;
    QLabel* m_atemConnection = nullptr;
    QLabel* m_atemStatus = nullptr;
};

}  // namespace tavrin
