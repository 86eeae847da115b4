#pragma once

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QTimer;
class QToolButton;

namespace tavrin {

class AddonRuntimeStatusWidget;

// The NDI page: output and input switches, the output name, the four outputs and the fill
// format, each change saved at once; twice a second it shows what the runtime reports.
class NetworkVideoSettingsPage : public QWidget {
    Q_OBJECT

public:
    explicit NetworkVideoSettingsPage(QWidget* parent = nullptr);

    void reload();
    void save();
    void updateControls();
    void refreshStatus();
    void retranslate();

protected:
    void changeEvent(QEvent* event) override;

private:
    AddonRuntimeStatusWidget* m_runtimeStatus = nullptr;
    QLabel* m_description = nullptr;
    QCheckBox* m_outputEnabled = nullptr;
    QLabel* m_nameLabel = nullptr;
    QLineEdit* m_name = nullptr;
    QLabel* m_outputsLabel = nullptr;
    QCheckBox* m_composite = nullptr;
    QCheckBox* m_fill = nullptr;
    QCheckBox* m_key = nullptr;
    QCheckBox* m_alpha = nullptr;
    QToolButton* m_details = nullptr;
    QWidget* m_detailsArea = nullptr;
    QLabel* m_fillFormatLabel = nullptr;
    QComboBox* m_fillFormat = nullptr;
    QLabel* m_note = nullptr;
    QCheckBox* m_inputEnabled = nullptr;
    QLabel* m_status = nullptr;
    QTimer* m_timer = nullptr;
};

}  // namespace tavrin
