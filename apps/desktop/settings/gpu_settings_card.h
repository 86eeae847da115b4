#pragma once

#include <QGroupBox>

class QCheckBox;
class QComboBox;
class QLabel;

namespace tavrin {

// The rendering GPU and software decoding for the next start, saved at once. The running
// output keeps the values it started with, which the restart note says.
class GpuSettingsCard : public QGroupBox {
    Q_OBJECT

public:
    explicit GpuSettingsCard(QWidget* parent = nullptr);

    // Fills the card from the stored values and the running output's application properties.
    void refreshGpuSettings();
    void saveGpuSettings();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QLabel* m_fieldLabel = nullptr;
    QComboBox* m_adapter = nullptr;
    QCheckBox* m_software = nullptr;
    QLabel* m_runtime = nullptr;
    QLabel* m_restart = nullptr;
    QLabel* m_error = nullptr;
};

}  // namespace tavrin
