#pragma once

// A three-band EQ window (LOW 100 Hz, MID 2.5 kHz, HIGH 10 kHz) holding gains in tenths of a dB.
// It mirrors its host's values: the host pushes them with setGains and hears of the operator's
// changes through the callback.

#include "onair/master_eq_window.h"

#include <array>
#include <functional>

class QLabel;
class QPushButton;

namespace tavrin {

using EqGains = std::array<int, 3>;

class EqualizerEditor : public MasterEqWindow {
public:
    EqualizerEditor(QWidget* parent, const QString& objectNameBase, const char* titleTextId,
                    std::function<void(const EqGains&)> changed);
    ~EqualizerEditor() override;

    void setGains(const EqGains& gains);
    const EqGains& gains() const { return gains_; }
    void refresh();

    MasterEqDial* dial(int band) const { return dials_[band]; }
    QLabel* valueLabel(int band) const { return valueLabels_[band]; }
    QPushButton* resetButton() const { return resetButton_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void knobTurned(int band, int knobValue);

    const char* titleTextId_;
    std::function<void(const EqGains&)> changed_;
    EqGains gains_{0, 0, 0};
    std::array<MasterEqDial*, 3> dials_{};
    std::array<QLabel*, 3> valueLabels_{};
    QPushButton* resetButton_ = nullptr;
};

// Tooltip, accessible name and "eqAdjusted" state of an EQ button for these gains; a plug-in
// button then takes its plug-in texts.
void updateEqButton(QPushButton* button, const EqGains& gains, const char* titleTextId);

}  // namespace tavrin
