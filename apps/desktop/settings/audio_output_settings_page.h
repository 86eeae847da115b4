#pragma once

#include <QString>
#include <QWidget>

class AudioOutputDeviceMonitor;
class QCheckBox;
class QComboBox;
class QLabel;

namespace tavrin {

// Where the ON AIR and the EDIT PFL sound play, the fallback to the system default and the
// VST switch. It keeps its own device list, so the page lists what is there now whatever the
// playout side knows; every choice is saved at once.
class AudioOutputSettingsPage : public QWidget {
    Q_OBJECT

public:
    // `programDirectory` holds the device lister; empty stands for the running program's folder.
    explicit AudioOutputSettingsPage(QWidget* parent = nullptr,
                                     const QString& programDirectory = QString());
    ~AudioOutputSettingsPage() override;

    AudioOutputDeviceMonitor* deviceMonitor() const { return m_monitor; }

    void refreshAudioOutputs();
    void refreshSavedAudioOutputs();
    // The fallback and plug-in switches and both saved outputs read again, without saving.
    void reload();
    void saveAudioOutputSelection(bool program);
    // The applied ON AIR device and the text id of its state, as the playout reports them.
    void setProgramOutputState(const QString& appliedDeviceId, const QString& stateTextId);
    void updateAudioOutputWarning();
    // Focus on the ON AIR selector.
    void focusProgramOutput();
    void retranslate();

Q_SIGNALS:
    void programOutputDeviceChanged(const QString& deviceId);
    void editPflOutputDeviceChanged(const QString& deviceId);

private:
    void fillSelector(QComboBox* selector, bool program);
    void showError(bool failed);

    AudioOutputDeviceMonitor* m_monitor = nullptr;
    QString m_savedProgramId;
    QString m_savedPflId;
    QString m_appliedProgramId;
    QString m_stateTextId = QStringLiteral("settings.output.applied");
    QLabel* m_title = nullptr;
    QLabel* m_description = nullptr;
    QLabel* m_programLabel = nullptr;
    QComboBox* m_program = nullptr;
    QLabel* m_pflLabel = nullptr;
    QComboBox* m_pfl = nullptr;
    QCheckBox* m_fallback = nullptr;
    QLabel* m_warning = nullptr;
    QLabel* m_state = nullptr;
    QLabel* m_error = nullptr;
    QWidget* m_vstCard = nullptr;
    QCheckBox* m_vst = nullptr;
    QLabel* m_vstStatus = nullptr;
};

}  // namespace tavrin
