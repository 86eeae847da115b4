#pragma once

#include <QWidget>

class AudioInputDeviceMonitor;
class QComboBox;
class QLabel;
class QVBoxLayout;
class UvcAudioMappingStore;
class UvcDeviceMonitor;

namespace tavrin {

// One row per connected camera choosing the audio input that plays with it. The rows are made
// afresh whenever a device list or the language changes; a choice is stored at once.
class UvcAudioSettingsPage : public QWidget {
    Q_OBJECT

public:
    // The monitors and the store are not owned and may be null.
    UvcAudioSettingsPage(UvcDeviceMonitor* cameras, AudioInputDeviceMonitor* inputs,
                         UvcAudioMappingStore* store, QWidget* parent = nullptr);

    void refreshUvcAudioMappings();
    void saveUvcAudioMapping(QComboBox* selector);
    void setMappingStatusText(const QString& text, bool error);
    void retranslate();

private:
    UvcDeviceMonitor* m_cameras = nullptr;
    AudioInputDeviceMonitor* m_inputs = nullptr;
    UvcAudioMappingStore* m_store = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_description = nullptr;
    QVBoxLayout* m_rows = nullptr;
    QLabel* m_status = nullptr;
};

}  // namespace tavrin
