#pragma once

// The least of the ON AIR panel that the program audio controller drives: the item and master
// fader, equaliser, delay and mute controls as values with change signals, the item, master and
// BGM meters, the input-signal lamp and the mute button's appearance.

#include <QElapsedTimer>
#include <QWidget>

#include <array>

class QLabel;
class QPushButton;

class ProgramPanel : public QWidget {
    Q_OBJECT

public:
    // One meter: the shown level falls towards a lower reading at a fixed rate and jumps to a
    // higher one; a full-scale reading keeps its mark for 500 ms.
    struct MeterState {
        double shownLeftDb = -60.0;
        double shownRightDb = -60.0;
        qint64 lastUpdateMs = -1;
        qint64 fullScaleUntilMs = 0;
    };

    explicit ProgramPanel(QWidget* parent = nullptr);

    double itemGain() const { return itemGain_; }
    double masterGain() const { return masterGain_; }
    std::array<double, 3> masterEqGains() const { return masterEq_; }
    bool masterFaderAtSilence() const { return masterGain_ <= 0.0; }

    // What the operator's controls do: store the value and announce it.
    void setItemGain(double gain);
    void setMasterGain(double gain);
    void setMasterEqGains(double lowDb, double midDb, double highDb);
    void setMasterMuted(bool muted);

    void setMuteAppearance(bool explicitlyMuted, bool effectivelyMuted);
    void setInputSignalAppearance(bool signalActive, bool signalClipped);
    bool setItemMeter(double leftDb, double rightDb, bool fullScale);
    bool setMasterMeter(double leftDb, double rightDb, bool fullScale);
    bool setBgmMeter(double leftDb, double rightDb, bool fullScale);
    void resetAudioPresentation();

    const MeterState& itemMeter() const { return meters_[0]; }
    const MeterState& masterMeter() const { return meters_[1]; }
    const MeterState& bgmMeter() const { return meters_[2]; }
    QPushButton* muteButton() const { return muteButton_; }
    QLabel* inputSignalLamp() const { return signalLamp_; }

Q_SIGNALS:
    void itemVolumeChanged(double gain);
    void masterVolumeChanged(double gain);
    void itemEqChanged(double lowDb, double midDb, double highDb);
    void masterEqChanged(double lowDb, double midDb, double highDb);
    void itemDelayChanged(int frames);
    void masterDelayChanged(int frames);
    void masterMuteChanged(bool muted);

private:
    bool updateMeter(MeterState& meter, double leftDb, double rightDb, bool fullScale);

    double itemGain_ = 1.0;
    double masterGain_ = 1.0;
    std::array<double, 3> masterEq_{0.0, 0.0, 0.0};
    std::array<MeterState, 3> meters_;
    QElapsedTimer clock_;
    QPushButton* muteButton_ = nullptr;
    QLabel* signalLamp_ = nullptr;
};
