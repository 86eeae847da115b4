#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;
class QTimer;

namespace tavrin {

// Switches the virtual camera output, starts the camera service and shows its folder, and shows
// the camera's one state, read again every half second so a change made elsewhere shows. Where
// this copy cannot feed the camera (a build tree, no camera service, a refused camera frame
// program, whether the output is on or off) both buttons are off and the reason beside them is
// the page's only state; otherwise the state line and whether other programs can see the camera.
class VirtualCameraSettingsPage : public QWidget {
    Q_OBJECT

public:
    explicit VirtualCameraSettingsPage(QWidget* parent = nullptr);

    void reload();
    void retranslate();
    // One status read: the buttons and the reason beside them, the state lines and the stored
    // switch.
    void refreshStatus();

private:
    void store(bool enabled);
    void showServiceFolder();
    // Why this copy cannot feed the camera; empty when it can.
    static QString unavailableReason();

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
