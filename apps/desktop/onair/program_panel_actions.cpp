// The ON AIR panel's actions: fader volumes, manual fades, master mute and the EQ windows, plus
// the guards of the ON AIR transport, FTB, DSK and document actions. Panel input goes through the
// registry too, so clicks, shortcuts, MIDI and macros meet the same checks and logs.

#include "audio_routing/vst_buttons.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "onair/audio_delay_control.h"
#include "onair/audio_fader_widget.h"
#include "onair/audio_meter_widget.h"
#include "onair/master_eq_window.h"
#include "onair/program_panel.h"
#include "onair/program_panel_internal.h"
#include "operations/controller_operations.h"

#include <QDoubleSpinBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

using namespace tavrin::program_panel;
using tavrin::scalePx;
using tavrin::scaleSize;
using tavrin::uiText;
using Action = ControllerOperations::Action;

namespace {

// Master EQ bands in the window's top-to-bottom order, with their index in the gain array.
struct Band {
    const char* name;
    const char* frequency;
    int index;
};
constexpr std::array<Band, 3> kBands{
    {{"HIGH", "10 kHz", 2}, {"MID", "2.5 kHz", 1}, {"LOW", "100 Hz", 0}}};

int roundAway(double value) {
    return int(std::lround(value));
}

}  // namespace

void ProgramPanel::bindActions() {
    ControllerOperations* ops = operations_;
    ops->setGuard(Action::DocumentPrevious, this,
                  [this] { return documentActive_ && !documentBusy_ && documentCanGoBack_; });
    ops->setGuard(Action::DocumentNext, this,
                  [this] { return documentActive_ && !documentBusy_ && documentCanGoForward_; });
    ops->setGuard(Action::OffAir, this, [this] { return hasMedia_; });
    ops->setGuard(Action::ToggleFtb, this, [this] { return ftbControlsVisible_; });
    ops->setGuard(Action::ToggleDsk, this, [this] {
        return dskOnState_ || dskCueState_ == DskCueState::Preparing || dskSelectionAvailable_;
    });
    const auto transportAllowed = [this] { return hasMedia_ && !documentActive_; };
    ops->setGuard(Action::ProgramPlay, this, transportAllowed);
    ops->setGuard(Action::ProgramPause, this, transportAllowed);
    ops->setGuard(Action::ProgramTogglePlayback, this, transportAllowed);
    ops->setGuard(Action::OpenItemEq, this, [this] { return hasMedia_ && !bgmFaderShown_; });
    ops->bind(Action::OpenItemEq, this, [this] { showItemEqWindow(); });
    ops->bind(Action::OpenMasterEq, this, [this] { showMasterEqWindow(); });
    connect(itemEqButton_, &QPushButton::clicked, this,
            [this] { operations_->dispatch(Action::OpenItemEq, {}); });
    connect(masterEqButton_, &QPushButton::clicked, this,
            [this] { operations_->dispatch(Action::OpenMasterEq, {}); });

    connect(bgmFadeIn_.fadeButton, &QPushButton::clicked, this,
            [this] { operations_->dispatch(Action::BgmFadeInConfigured, {}); });
    connect(bgmFadeOut_.fadeButton, &QPushButton::clicked, this,
            [this] { operations_->dispatch(Action::BgmFadeOutConfigured, {}); });
    connect(bgmFaderButton_, &QPushButton::toggled, this, &ProgramPanel::setBgmFaderShown);

    struct FaderActions {
        AudioFaderWidget* fader;
        Action set;
        Action adjust;
        Action reset;
    };
    for (const FaderActions& entry :
         {FaderActions{itemFader_, Action::SetItemVolume, Action::AdjustItemVolume,
                       Action::ResetItemVolume},
          FaderActions{bgmFader_, Action::SetBgmVolume, Action::AdjustBgmVolume,
                       Action::ResetBgmVolume},
          FaderActions{masterFader_, Action::SetMasterVolume, Action::AdjustMasterVolume,
                       Action::ResetMasterVolume}}) {
        AudioFaderWidget* fader = entry.fader;
        ops->setGuard(entry.set, this, [fader](int value) {
            return fader->isEnabled() && value >= fader->minimum() && value <= fader->maximum();
        });
        ops->bind(entry.set, this, [this, fader](int value) { return setVolume(fader, value); });
        ops->setGuard(entry.adjust, this, [fader](int) { return fader->isEnabled(); });
        ops->bind(entry.adjust, this,
                  [this, fader](int delta) { return adjustVolume(fader, delta); });
        ops->setGuard(entry.reset, this, [fader] { return fader->isEnabled(); });
        ops->bind(entry.reset, this, [this, fader] { return resetVolume(fader); });
        const Action set = entry.set;
        fader->setUserValueHandler([this, set](int value) { operations_->execute(set, value); });
    }

    const auto itemFadeAllowed = [this] { return !bgmFaderShown_; };
    ops->setGuard(Action::ItemFadeIn, this, itemFadeAllowed);
    ops->bind(Action::ItemFadeIn, this, [this] {
        startManualFade(itemFader_, itemFadeIn_.fadeButton, itemFadeIn_.durationSeconds,
                        itemReferenceGain_, ManualFadeTarget::Item);
    });
    ops->setGuard(Action::ItemFadeOut, this, itemFadeAllowed);
    ops->bind(Action::ItemFadeOut, this, [this] {
        startManualFade(itemFader_, itemFadeOut_.fadeButton, itemFadeOut_.durationSeconds, 0.0,
                        ManualFadeTarget::Item);
    });
    ops->bind(Action::MasterFadeIn, this, [this] {
        startManualFade(masterFader_, masterFadeIn_.fadeButton, masterFadeIn_.durationSeconds, 1.0,
                        ManualFadeTarget::Master);
    });
    ops->bind(Action::MasterFadeOut, this, [this] {
        startManualFade(masterFader_, masterFadeOut_.fadeButton, masterFadeOut_.durationSeconds,
                        0.0, ManualFadeTarget::Master);
    });
    const std::array<std::pair<QPushButton*, Action>, 4> fadeButtons{
        {{itemFadeIn_.fadeButton, Action::ItemFadeIn},
         {itemFadeOut_.fadeButton, Action::ItemFadeOut},
         {masterFadeIn_.fadeButton, Action::MasterFadeIn},
         {masterFadeOut_.fadeButton, Action::MasterFadeOut}}};
    for (const auto& [button, action] : fadeButtons) {
        const Action fadeAction = action;
        connect(button, &QPushButton::clicked, this,
                [this, fadeAction] { operations_->dispatch(fadeAction, {}); });
    }

    ops->setGuard(Action::MasterMute, this, [this](bool) { return mute_->isEnabled(); });
    ops->bind(Action::MasterMute, this, [this](bool muted) {
        mute_->setChecked(muted);
        Q_EMIT masterMuteChanged(muted);
    });
    connect(mute_, &QPushButton::clicked, this,
            [this](bool checked) { operations_->execute(Action::MasterMute, checked); });
}

bool ProgramPanel::setVolume(AudioFaderWidget* fader, int value) {
    if (fader != bgmFader_)
        handleUserFaderOperation(fader);
    fader->setValue(value);
    return true;
}

bool ProgramPanel::adjustVolume(AudioFaderWidget* fader, int delta) {
    // 64 bits: the smallest int plus a negative value would overflow.
    const qint64 value = std::clamp<qint64>(qint64(fader->value()) + qint64(delta),
                                            fader->minimum(), fader->maximum());
    if (fader != bgmFader_)
        handleUserFaderOperation(fader);
    fader->setValue(int(value));
    return true;
}

bool ProgramPanel::resetVolume(AudioFaderWidget* fader) {
    if (fader != bgmFader_)
        handleUserFaderOperation(fader);
    fader->setValue(0);
    return true;
}

void ProgramPanel::setManualFadeRenderer(ManualFadeRenderer renderer) {
    fadeRenderer_ = std::move(renderer);
}

void ProgramPanel::cancelManualFade() {
    const ManualFadeTarget target = fadeTarget_;
    const bool running = fadeAnimation_->state() != QAbstractAnimation::Stopped;
    fadeAnimation_->stop();
    if (activeFadeButton_)
        setButtonActive(activeFadeButton_, false);
    activeFadeButton_ = nullptr;
    fadeTarget_ = ManualFadeTarget::None;
    if (running && target != ManualFadeTarget::None && fadeRenderer_.level) {
        // The sound stays where the fade had brought it, and the fader shows that.
        if (fadeRenderer_.stop)
            fadeRenderer_.stop(target);
        AudioFaderWidget* fader = target == ManualFadeTarget::Item ? itemFader_ : masterFader_;
        const QSignalBlocker blocker(fader);
        fader->setLinearGain(fadeRenderer_.level(target));
        fader->update();
    }
}

void ProgramPanel::takeItemFader() {
    if (itemOverride_)
        return;
    itemOverride_ = true;
    if (fadeRenderer_.itemFaderTaken)
        fadeRenderer_.itemFaderTaken();
}

void ProgramPanel::handleUserFaderOperation(AudioFaderWidget* fader) {
    cancelManualFade();
    if (fader == itemFader_)
        takeItemFader();
}

void ProgramPanel::startManualFade(AudioFaderWidget* fader, QPushButton* button, double seconds,
                                   double targetGain, ManualFadeTarget target) {
    cancelManualFade();
    fadeTarget_ = target;
    activeFadeButton_ = button;
    if (button)
        setButtonActive(button, true);
    if (target == ManualFadeTarget::Item)
        takeItemFader();
    int durationMs = 0;
    if (!(seconds >= 0.1))
        durationMs = 100;
    else if (seconds > 60.0)
        durationMs = 60000;
    else
        durationMs = roundAway(seconds * 1000.0);
    fadeAnimation_->setDuration(durationMs);
    fadeAnimation_->setStartValue(fader->linearGain());
    fadeAnimation_->setEndValue(targetGain);
    if (fadeRenderer_.start && fadeRenderer_.level)
        fadeRenderer_.start(target, targetGain, durationMs);
    fadeAnimation_->start();
}

bool ProgramPanel::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == itemFader_ || watched == masterFader_)
        && (event->type() == QEvent::MouseButtonPress
            || event->type() == QEvent::MouseButtonDblClick)
        && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        handleUserFaderOperation(static_cast<AudioFaderWidget*>(watched));
    }
    return QWidget::eventFilter(watched, event);
}

void ProgramPanel::setBgmFaderShown(bool shown) {
    bgmFaderShown_ = shown;
    itemFaderLabel_->setText(shown ? QStringLiteral("BGM") : uiText("program.item"));
    bgmFaderButton_->setText(
        uiText(shown ? "program.bgm.show_item_fader" : "program.bgm.show_fader"));
    for (QWidget* widget :
         {static_cast<QWidget*>(itemFader_), itemMeterContainer_, itemFadeIn_.container,
          itemFadeOut_.container, static_cast<QWidget*>(itemEqButton_),
          static_cast<QWidget*>(itemDelay_)})
        widget->setVisible(!shown);
    for (QWidget* widget : {static_cast<QWidget*>(bgmFader_), static_cast<QWidget*>(bgmMeter_),
                            bgmFadeIn_.container, bgmFadeOut_.container})
        widget->setVisible(shown);
}

void ProgramPanel::setItemFaderValue(int tenthsDb) {
    if (fadeTarget_ == ManualFadeTarget::Item)
        cancelManualFade();
    itemOverride_ = false;
    itemFader_->setValue(tenthsDb);
    itemReferenceGain_ = itemFader_->linearGain();
}

// Shows the item's automatic fade on the fader; the fade itself moves the sound elsewhere, so
// the fader's volume is not sent again. A fade that has not audibly begun (a fade-in armed on an
// item that waits paused reports the first step of its ramp) or has all but ended reads as
// silence, not as a level some 90 dB down that nobody hears.
void ProgramPanel::setItemFadeProgress(double progress) {
    if (itemOverride_)
        return;
    // -60 dB below the item's own level.
    constexpr double kSilentFadeProgress = 0.001;
    const double shown = std::clamp(progress, 0.0, 1.0);
    const QSignalBlocker blocker(itemFader_);
    itemFader_->setLinearGain(shown < kSilentFadeProgress ? 0.0 : shown * itemReferenceGain_);
    itemFader_->update();
}

double ProgramPanel::itemGain() const {
    return itemFader_->linearGain();
}

double ProgramPanel::bgmGain() const {
    return bgmFader_->linearGain();
}

double ProgramPanel::masterGain() const {
    return masterFader_->linearGain();
}

void ProgramPanel::setBgmFaderGain(double gain) {
    const QSignalBlocker blocker(bgmFader_);
    bgmFader_->setLinearGain(gain);
    bgmFader_->update();
}

int ProgramPanel::itemDelayFrames() const {
    return itemDelay_->spinBox()->value();
}

void ProgramPanel::setItemDelayFrames(int frames) {
    const QSignalBlocker blocker(itemDelay_->spinBox());
    itemDelay_->spinBox()->setValue(frames);
}

void ProgramPanel::setItemEqGains(const tavrin::EqGains& gains) {
    itemEq_ = gains;
    tavrin::updateEqButton(itemEqButton_, gains, "item.eq.title");
    if (itemEqWindow_)
        itemEqWindow_->setGains(gains);
}

bool ProgramPanel::configuredBgmFadeAvailable() const {
    return bgmControlsVisible_ && bgmFaderShown_;
}

int ProgramPanel::configuredBgmFadeInDurationMs() const {
    return roundAway(bgmFadeIn_.durationSeconds * 1000.0);
}

int ProgramPanel::configuredBgmFadeOutDurationMs() const {
    return roundAway(bgmFadeOut_.durationSeconds * 1000.0);
}

void ProgramPanel::showItemEqWindow() {
    if (tavrin::showVstEditor(itemEqButton_, tavrin::VstSlot::ITEM))
        return;
    if (!itemEqWindow_) {
        itemEqWindow_ = new tavrin::EqualizerEditor(
            this, QStringLiteral("programItemEq"), "item.eq.title",
            [this](const tavrin::EqGains& gains) {
                if (!hasMedia_)
                    return;
                itemEq_ = gains;
                tavrin::updateEqButton(itemEqButton_, gains, "item.eq.title");
                itemEqWindow_->setGains(gains);
                Q_EMIT itemEqChanged(gains[0] / 10.0, gains[1] / 10.0, gains[2] / 10.0);
            });
        itemEqWindow_->setEnabled(hasMedia_);
    }
    itemEqWindow_->setGains(itemEq_);
    itemEqWindow_->refresh();
    itemEqWindow_->showNormal();
    itemEqWindow_->raise();
    itemEqWindow_->activateWindow();
}

void ProgramPanel::buildMasterEqWindow() {
    masterEqWindow_ = new tavrin::MasterEqWindow(this);
    masterEqWindow_->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                                    | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);
    masterEqWindow_->setObjectName("programMasterEqWindow");
    masterEqWindow_->setModal(false);
    auto* layout = new QVBoxLayout(masterEqWindow_);
    layout->setContentsMargins(scalePx(12), scalePx(12), scalePx(12), scalePx(12));
    layout->setSpacing(scalePx(4));
    for (const Band& band : kBands) {
        const QString caption = QStringLiteral("%1  /  %2")
                                    .arg(QLatin1String(band.name), QLatin1String(band.frequency));
        auto* captionLabel = new QLabel(caption, masterEqWindow_);
        captionLabel->setAlignment(Qt::AlignCenter);
        auto* dial = new tavrin::MasterEqDial(masterEqWindow_);
        dial->setObjectName(QStringLiteral("programMasterEq%1Dial").arg(QLatin1String(band.name)));
        dial->setAccessibleName(caption);
        dial->setRange(-30, 30);
        dial->setSingleStep(1);
        dial->setPageStep(2);
        dial->setNotchesVisible(true);
        dial->setWrapping(false);
        dial->setFixedSize(scaleSize(60, 60));
        dial->setValue(roundAway(masterEq_[band.index] * 2.0));
        auto* value = new QLabel(masterEqWindow_);
        value->setAlignment(Qt::AlignCenter);
        layout->addWidget(captionLabel);
        layout->addWidget(dial, 0, Qt::AlignHCenter);
        layout->addWidget(value);
        masterDials_[band.index] = dial;
        masterValueLabels_[band.index] = value;
        const int index = band.index;
        connect(dial, &QDial::valueChanged, this, [this, index](int v) {
            masterEq_[index] = v * 0.5;
            updateMasterEqPresentation();
            Q_EMIT masterEqChanged(masterEq_[0], masterEq_[1], masterEq_[2]);
        });
    }
    masterEqReset_ = new QPushButton(masterEqWindow_);
    masterEqReset_->setObjectName(QStringLiteral("programMasterEqResetButton"));
    masterEqReset_->setAutoDefault(false);
    masterEqReset_->setMinimumHeight(scalePx(24));
    masterEqReset_->setMinimumWidth(scalePx(176));
    layout->addWidget(masterEqReset_);
    connect(masterEqReset_, &QPushButton::clicked, this, [this] {
        masterEq_ = {0.0, 0.0, 0.0};
        for (tavrin::MasterEqDial* dial : masterDials_) {
            const QSignalBlocker blocker(dial);
            dial->setValue(0);
        }
        updateMasterEqPresentation();
        Q_EMIT masterEqChanged(0.0, 0.0, 0.0);
    });
    QWidget::setTabOrder(masterDials_[2], masterDials_[1]);
    QWidget::setTabOrder(masterDials_[1], masterDials_[0]);
    QWidget::setTabOrder(masterDials_[0], masterEqReset_);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void ProgramPanel::showMasterEqWindow() {
    if (tavrin::showVstEditor(masterEqButton_, tavrin::VstSlot::MASTER))
        return;
    if (!masterEqWindow_)
        buildMasterEqWindow();
    updateMasterEqPresentation();
    masterEqWindow_->showNormal();
    masterEqWindow_->raise();
    masterEqWindow_->activateWindow();
}

void ProgramPanel::updateMasterEqPresentation() {
    if (tavrin::updateVstButton(masterEqButton_)) {
        if (masterEqWindow_)
            masterEqWindow_->hide();
        return;
    }
    const bool adjusted = masterEq_[0] != 0.0 || masterEq_[1] != 0.0 || masterEq_[2] != 0.0;
    const QString tip = uiText(adjusted ? "program.eq.adjusted" : "program.eq.flat");
    masterEqButton_->setToolTip(tip);
    masterEqButton_->setAccessibleName(tip);
    const QVariant shown = masterEqButton_->property("eqAdjusted");
    if (!shown.isValid() || shown.toBool() != adjusted) {
        masterEqButton_->setProperty("eqAdjusted", adjusted);
        restyle(masterEqButton_);
    }
    if (!masterEqWindow_)
        return;
    masterEqWindow_->setWindowTitle(uiText("program.eq.title"));
    masterEqReset_->setText(uiText("program.eq.reset"));
    for (std::size_t i = 0; i < 3; ++i) {
        const double gain = masterEq_[i];
        const QString text = (gain > 0.0 ? QStringLiteral("+") : QString())
                             + masterEqWindow_->locale().toString(gain, 'f', 1)
                             + QStringLiteral(" dB");
        masterValueLabels_[i]->setText(text);
        masterDials_[i]->setToolTip(text);
        masterDials_[i]->setAccessibleDescription(text);
    }
}
