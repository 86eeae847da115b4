#pragma once

#include <QColor>
#include <QDialog>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QToolButton;

// The return timer's settings and the return monitor's message: not modal, hidden rather than
// deleted when closed. Its owner sets the three callbacks.
class OperatorTimerSettingsDialog : public QDialog {
public:
    explicit OperatorTimerSettingsDialog(QWidget* parent = nullptr);
    ~OperatorTimerSettingsDialog() override;

    // Reads the timer settings from the settings file into the controls.
    void reload();
    // Checks and writes the timer settings; the status line tells the outcome.
    void save();
    void retranslate();
    void updateColorButtons();
    QWidget* createStepControl(QSpinBox* spinBox, int index);
    void setCue(const QString& cue);

    std::function<void()> onSaved;
    std::function<void(const QString&)> onSendCue;
    std::function<void()> onClearCue;

protected:
    void changeEvent(QEvent* event) override;

private:
    void pickColor(int index);

    QLabel* cueLabel = nullptr;
    QLabel* durationLabel = nullptr;
    QLabel* statusLabel = nullptr;
    QLineEdit* cueInput = nullptr;
    QPushButton* sendButton = nullptr;
    QPushButton* clearButton = nullptr;
    QPushButton* saveButton = nullptr;
    QSpinBox* minutesBox = nullptr;
    QSpinBox* secondsBox = nullptr;
    QLabel* warningLabels[2] = {};
    QSpinBox* warningBoxes[2] = {};
    QPushButton* colorButtons[2] = {};
    QColor colors[2];
    QToolButton* increaseButtons[4] = {};
    QToolButton* decreaseButtons[4] = {};
};
