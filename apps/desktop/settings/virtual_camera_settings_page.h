#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;
class QTimer;

namespace tavrin {

// Switches the virtual camera output, starts the camera service and shows its folder (both off,
// with the reason beside them, where this copy cannot start the service), and shows the camera's
// one state (why the camera frame program is refused while it is) and whether other programs can
// see it, read again every half second so a change made elsewhere shows.
class VirtualCameraSettingsPage : public QWidget {
    Q_OBJECT

public:
    explicit VirtualCameraSettingsPage(QWidget* parent = nullptr);

    void reload();
    void retranslate();
    // One status read: the state line and the stored switch.
    void refreshStatus();

private:
    void store(bool enabled);
    void showServiceFolder();
    // The buttons and the reason beside them, for what this copy of the program can do.
    void refreshActivation();

    QLabel* m_title = nullptr;
    QCheckBox* m_enabled = nullptr;
    QLabel* m_description = nullptr;
    QPushButton* m_activate = nullptr;
    QPushButton* m_settings = nullptr;
    QLabel* m_unavailable = nullptr;
    QLabel* m_folderNote = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_export = nullptr;
    QLabel* m_saveStatus = nullptr;
    QTimer* m_timer = nullptr;
};

}  // namespace tavrin
