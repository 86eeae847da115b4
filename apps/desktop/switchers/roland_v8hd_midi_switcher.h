#pragma once

#include "switchers/roland_midi.h"
#include "switchers/roland_switcher_profiles.h"
#include "switchers/switcher_device.h"

#include <QDeadlineTimer>
#include <QTimer>

#include <memory>

// A Roland switcher on USB MIDI (V-8HD, V-1SDI, V-02HD MK II, VR-4HD). The V-8HD counts as
// ready once its ports open and reports its program through program changes, program and tally
// messages; the other models are asked for their program every 250 ms and are ready with their
// first answer. Every failure drops the connection and reopens it every 1,500 ms. Lives on the
// switcher worker thread with its timers and transport.

namespace tavrin {

class RolandV8HdMidiSwitcher : public SwitcherDevice {
    Q_OBJECT

public:
    RolandV8HdMidiSwitcher(RolandSwitcherModel model, RolandModelSettings settings,
                           bool reportProgramInput, QObject* parent = nullptr);
    ~RolandV8HdMidiSwitcher() override;

    bool open(QString* error) override;
    bool opensAsynchronously() const override;
    void close() override;
    bool setProgramInput(int sourceNumber, QString* error) override;
    bool setFadeToBlack(bool active, QString* error) override;

    QByteArray makeDataSetMessage(uchar a0, uchar a1, uchar a2, const QByteArray& data) const;
    QByteArray makeDataRequestMessage(uchar a0, uchar a1, uchar a2, uchar s0, uchar s1,
                                      uchar s2) const;

private:
    bool openMidi(QString* error);
    void failMidi(const QString& text);
    void requestTally();
    void pollMidi();
    void parseDataSetMessage(const QByteArray& message);
    void statusAnswer(int value);
    void observeLegacyInput(int input, bool fromStatus);
    void sendNextOutputFadeStep();
    void startOutputFadeRamp(bool on);
    void resetReceiveState();
    bool sendSysEx(const QByteArray& message, QString* error);
    QByteArray programMessage(int value) const;
    QString modelName() const;

    const RolandSwitcherModel model;
    const RolandModelSettings settings;
    QTimer responseTimer;
    bool awaitingStatus = false;
    bool statusReceived = false;
    bool baselineSeen = false;
    int requestedInput = 0;
    QDeadlineTimer requestDeadline{0};
    std::unique_ptr<RolandMidi> midi;
    QTimer midiPollTimer;
    QTimer reopenTimer;
    const bool reportProgramInput;
    QTimer statusTimer;
    QTimer fadeTimer;
    int currentInput = 0;
    int outputFadeLevel = 0;
    int outputFadeTarget = 0;
};

}  // namespace tavrin
