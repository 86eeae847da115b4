#pragma once

// The INPUT section: a list of every live input the operator can add to the playlist with an
// Add button, and the two still-capture actions with the still's duration. It shows what the
// main controller hands it and asks for work through signals and the action registry.

#include "capture/capture_device.h"
#include "network_video/network_video_settings.h"

#include <QList>
#include <QPointer>
#include <QWidget>

class ControllerOperations;
class QComboBox;
class QDoubleSpinBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QToolButton;

class InputControlPanel : public QWidget {
    Q_OBJECT

public:
    explicit InputControlPanel(QWidget* parent = nullptr,
                               ControllerOperations* operations = nullptr);
    ~InputControlPanel() override;

    void setUvcDevices(const QList<UvcDevice>& devices);
    void setAudioInputDevices(const QList<AudioInputDevice>& devices);
    void setNetworkVideoSources(const QList<tavrin::NetworkVideoSource>& sources, bool enabled);
    void setDeckLinkSources(const QList<tavrin::NetworkVideoSource>& sources, bool enabled);
    void setUvcCaptureBusy(bool busy);
    void setStillCaptureBusy(bool busy);

Q_SIGNALS:
    void uvcAddRequested(const QString& displayName, const QString& devicePath);
    void stillCaptureRequested(bool program, qint64 durationMs);

protected:
    void changeEvent(QEvent* event) override;

private:
    void refreshDevices();
    void retranslateUi();
    void updateCaptureButtonWidths();
    void requestStill(bool program);
    void addSelected();
    bool anySource() const;

    QList<UvcDevice> cameras_;
    QList<AudioInputDevice> audioInputs_;
    QList<tavrin::NetworkVideoSource> networkVideoSources_;
    bool networkVideoEnabled_ = false;
    bool deckLinkEnabled_ = false;
    QList<tavrin::NetworkVideoSource> deckLinkSources_;
    bool uvcCaptureBusy_ = false;
    bool stillCaptureBusy_ = false;
    QPointer<ControllerOperations> operations_;

    QLabel* title_ = nullptr;
    QLabel* stillTitle_ = nullptr;
    QPushButton* previewButton_ = nullptr;
    QPushButton* programButton_ = nullptr;
    QLabel* durationLabel_ = nullptr;
    QDoubleSpinBox* duration_ = nullptr;
    QToolButton* increase_ = nullptr;
    QToolButton* decrease_ = nullptr;
    QHBoxLayout* stillRow_ = nullptr;
    QWidget* uvcModule_ = nullptr;
    QLabel* uvcTitle_ = nullptr;
    QComboBox* devices_ = nullptr;
    QPushButton* addButton_ = nullptr;
};
