#include "onair/program_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

#include <algorithm>

namespace {

// How fast a meter falls towards a lower reading.
constexpr double kDecayDbPerMs = 0.03;
constexpr qint64 kFullScaleHoldMs = 500;

void restyle(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

}  // namespace

ProgramPanel::ProgramPanel(QWidget* parent) : QWidget(parent) {
    clock_.start();
    auto* layout = new QHBoxLayout(this);
    muteButton_ = new QPushButton(tr("MUTE"), this);
    muteButton_->setCheckable(true);
    signalLamp_ = new QLabel(this);
    signalLamp_->setFixedSize(12, 12);
    layout->addWidget(signalLamp_);
    layout->addWidget(muteButton_);
    connect(muteButton_, &QPushButton::toggled, this, &ProgramPanel::masterMuteChanged);
    resetAudioPresentation();
}

void ProgramPanel::setItemGain(double gain) {
    itemGain_ = gain;
    Q_EMIT itemVolumeChanged(gain);
}

void ProgramPanel::setMasterGain(double gain) {
    masterGain_ = gain;
    Q_EMIT masterVolumeChanged(gain);
}

void ProgramPanel::setMasterEqGains(double lowDb, double midDb, double highDb) {
    masterEq_ = {lowDb, midDb, highDb};
    Q_EMIT masterEqChanged(lowDb, midDb, highDb);
}

void ProgramPanel::setMasterMuted(bool muted) {
    muteButton_->setChecked(muted);
}

void ProgramPanel::setMuteAppearance(bool explicitlyMuted, bool effectivelyMuted) {
    {
        const QSignalBlocker blocker(muteButton_);
        muteButton_->setChecked(explicitlyMuted);
    }
    muteButton_->setProperty("explicitlyMuted", explicitlyMuted);
    muteButton_->setProperty("effectivelyMuted", effectivelyMuted);
    restyle(muteButton_);
}

void ProgramPanel::setInputSignalAppearance(bool signalActive, bool signalClipped) {
    signalLamp_->setProperty("signalActive", signalActive);
    signalLamp_->setProperty("signalClipped", signalClipped);
    signalLamp_->setAccessibleDescription(signalClipped  ? tr("Input signal clipped")
                                          : signalActive ? tr("Input signal active")
                                                         : tr("No input signal"));
    restyle(signalLamp_);
}

bool ProgramPanel::updateMeter(MeterState& meter, double leftDb, double rightDb, bool fullScale) {
    const qint64 now = clock_.elapsed();
    const double fall =
        meter.lastUpdateMs < 0 ? 1000.0 : double(now - meter.lastUpdateMs) * kDecayDbPerMs;
    meter.lastUpdateMs = now;
    auto approach = [fall](double shown, double reading) {
        return reading >= shown ? reading : std::max(reading, shown - fall);
    };
    meter.shownLeftDb = approach(meter.shownLeftDb, std::clamp(leftDb, -60.0, 0.0));
    meter.shownRightDb = approach(meter.shownRightDb, std::clamp(rightDb, -60.0, 0.0));
    if (fullScale)
        meter.fullScaleUntilMs = now + kFullScaleHoldMs;
    return meter.shownLeftDb != std::clamp(leftDb, -60.0, 0.0)
           || meter.shownRightDb != std::clamp(rightDb, -60.0, 0.0) || now < meter.fullScaleUntilMs;
}

bool ProgramPanel::setItemMeter(double leftDb, double rightDb, bool fullScale) {
    return updateMeter(meters_[0], leftDb, rightDb, fullScale);
}

bool ProgramPanel::setMasterMeter(double leftDb, double rightDb, bool fullScale) {
    return updateMeter(meters_[1], leftDb, rightDb, fullScale);
}

bool ProgramPanel::setBgmMeter(double leftDb, double rightDb, bool fullScale) {
    return updateMeter(meters_[2], leftDb, rightDb, fullScale);
}

void ProgramPanel::resetAudioPresentation() {
    meters_ = {};
    setInputSignalAppearance(false, false);
}
