// The EDIT panel's outward side: what each control emits, the five actions the panel binds
// itself (PFL, nominal volume and nominal EQ) and the nominal EQ window. The EQ and PFL buttons
// and operator moves of the fader go through the registry, so they meet the same guards and
// logs as shortcuts, MIDI and macros.

#include "audio_routing/vst_buttons.h"
#include "edit/edit_panel.h"
#include "edit/edit_panel_internal.h"
#include "onair/audio_fader_widget.h"
#include "onair/range_marker_slider.h"
#include "operations/controller_operations.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>

#include <algorithm>
#include <cmath>

using tavrin::edit_panel::setButtonActive;
using Action = ControllerOperations::Action;

namespace {

// How long, in milliseconds, a button stays lit after its latest flashButton call.
constexpr int kFlashMs = 140;

// The spin box holds seconds and the signals carry milliseconds. Rounding keeps a product that
// lands just under a whole number, such as 289.9999, at 290 where truncation would give 289.
qint64 durationMs(const QDoubleSpinBox* spinBox) {
    return qint64(std::llround(spinBox->value() * 1000.0));
}

}  // namespace

// Each call stores a new generation number on the button, and its timer clears the lamp only if
// that number is still current. With clicks at 0 and 100 ms, the timer at 140 ms finds generation
// 2 instead of 1 and does nothing; the one at 240 ms clears the lamp. The button is the timer's
// context, so a destroyed button gets no callback.
void EditPanel::flashButton(QPushButton* button) {
    const int generation = button->property("flashGeneration").toInt() + 1;
    button->setProperty("flashGeneration", generation);
    setButtonActive(button, true);
    // Only the latest click's timer puts the lamp out, so quick clicks keep it lit.
    QTimer::singleShot(kFlashMs, Qt::PreciseTimer, button, [button, generation] {
        if (button->property("flashGeneration").toInt() == generation)
            setButtonActive(button, false);
    });
}

void EditPanel::connectControls() {
    // The inner lambda copies the button and signal pointers because it outlives this call;
    // capturing the parameters by reference would leave them dangling.
    const auto jump = [this](QPushButton* button, void (EditPanel::*signal)()) {
        connect(button, &QPushButton::clicked, this, [this, button, signal] {
            Q_EMIT(this->*signal)();
            flashButton(button);
        });
    };
    jump(jumpToStart_, &EditPanel::jumpToStartRequested);
    jump(jumpToIn_, &EditPanel::jumpToInRequested);
    jump(jumpToOut_, &EditPanel::jumpToOutRequested);
    jump(jumpToEnd_, &EditPanel::jumpToEndRequested);

    // Scanning lasts as long as the button is held: press starts it and release ends it, with the
    // lamp following the button. Both directions end with the same scanStopRequested.
    connect(rewind_, &QPushButton::pressed, this, [this] {
        Q_EMIT scanBackwardRequested();
        setButtonActive(rewind_, true);
    });
    connect(rewind_, &QPushButton::released, this, [this] {
        Q_EMIT scanStopRequested();
        setButtonActive(rewind_, false);
    });
    connect(forward_, &QPushButton::pressed, this, [this] {
        Q_EMIT scanForwardRequested();
        setButtonActive(forward_, true);
    });
    connect(forward_, &QPushButton::released, this, [this] {
        Q_EMIT scanStopRequested();
        setButtonActive(forward_, false);
    });
    connect(pause_, &QPushButton::clicked, this, &EditPanel::pauseRequested);
    connect(play_, &QPushButton::clicked, this, &EditPanel::playRequested);
    connect(setIn_, &QPushButton::clicked, this, &EditPanel::setInRequested);
    connect(setOut_, &QPushButton::clicked, this, &EditPanel::setOutRequested);
    connect(inTime_, &QLineEdit::editingFinished, this,
            [this] { commitEditPointTime(inTime_, true); });
    connect(outTime_, &QLineEdit::editingFinished, this,
            [this] { commitEditPointTime(outTime_, false); });

    // The mode buttons use clicked, which setChecked does not emit, so selecting a mode from code
    // sends no request back.
    connect(startPause_, &QPushButton::clicked, this,
            [this] { Q_EMIT startModeRequested(PlaylistStartMode::Pause); });
    connect(startPlay_, &QPushButton::clicked, this,
            [this] { Q_EMIT startModeRequested(PlaylistStartMode::Play); });
    for (const auto& [button, mode] :
         {std::pair{endStop_, PlaylistEndMode::Stop}, std::pair{endPause_, PlaylistEndMode::Pause},
          std::pair{endRepeat_, PlaylistEndMode::Repeat},
          std::pair{endNext_, PlaylistEndMode::Next}, std::pair{endGoto_, PlaylistEndMode::Goto}}) {
        // A structured binding cannot be captured by a lambda before C++20, so the mode is first
        // copied into a plain variable.
        const PlaylistEndMode endMode = mode;
        connect(button, &QPushButton::clicked, this,
                [this, endMode] { Q_EMIT endModeRequested(endMode); });
    }

    struct Fade {
        QCheckBox* box;
        QDoubleSpinBox* duration;
        QWidget* editor;
        void (EditPanel::*signal)(bool, qint64);
    };
    for (const Fade& fade :
         {Fade{fadeIn_, fadeInDuration_, fadeInEditor_.container, &EditPanel::fadeInRequested},
          Fade{fadeOut_, fadeOutDuration_, fadeOutEditor_.container, &EditPanel::fadeOutRequested},
          Fade{crossfade_, crossfadeDuration_, crossfadeEditor_.container,
               &EditPanel::endCrossfadeRequested}}) {
        // The duration editor is usable only while its box is both checked and enabled. The signal
        // carries the flag and the duration together, so a receiver gets the full setting
        // whichever of the two changed.
        connect(fade.box, &QCheckBox::toggled, this, [this, fade](bool checked) {
            fade.editor->setEnabled(checked && fade.box->isEnabled());
            Q_EMIT(this->*fade.signal)(checked, durationMs(fade.duration));
        });
        // A new duration is sent even while the box is unchecked, then with false as the flag.
        connect(fade.duration, &QDoubleSpinBox::valueChanged, this, [this, fade](double seconds) {
            Q_EMIT(this->*fade.signal)
            (fade.box->isChecked(), qint64(std::llround(seconds * 1000.0)));
        });
    }

    connect(gotoCombo_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // The combo box reports -1 when it has no current item, for instance after being cleared.
        if (index < 0)
            return;
        const quint64 id = gotoCombo_->itemData(index).value<quint64>();
        if (offlineItemIds_.contains(id)) {
            // An offline destination is never taken: the stored one is selected again.
            const quint64 current = editorSettings_ ? editorSettings_->gotoTargetItemId : 0;
            // Without the blocker, putting the old choice back would run this handler again. If
            // the stored target is not in the list, row 0 is shown, and no request is sent in
            // either case.
            const QSignalBlocker blocker(gotoCombo_);
            const int previous = gotoCombo_->findData(QVariant::fromValue<quint64>(current));
            gotoCombo_->setCurrentIndex(previous >= 0 ? previous : 0);
            return;
        }
        Q_EMIT gotoTargetRequested(id);
    });
    connect(repeatCount_, &QSpinBox::valueChanged, this, [this](int count) {
        Q_EMIT repeatOptionsRequested(
            count, PlaylistRepeatEndMode(repeatEndModeCombo_->currentData().toInt()));
    });
    connect(repeatEndModeCombo_, &QComboBox::currentIndexChanged, this, [this](int index) {
        Q_EMIT repeatOptionsRequested(
            repeatCount_->value(),
            PlaylistRepeatEndMode(repeatEndModeCombo_->itemData(index).toInt()));
    });

    // Fader changes made through setEditVolume also leave here. QSlider emits valueChanged only
    // for a real change, so setting the present value again sends nothing.
    connect(nominalFader_, &QSlider::valueChanged, this,
            [this](int value) { Q_EMIT nominalVolumeRequested(value); });

    // From here on operations_ is set, which the handlers below rely on: they use it without a
    // null check.
    bindActions();

    nominalFader_->setUserValueHandler(
        [this](int value) { operations_->execute(Action::SetEditVolume, value); });
    connect(eqButton_, &QPushButton::clicked, this,
            [this] { operations_->dispatch(Action::OpenNominalEq, {}); });
    connect(pflButton_, &QPushButton::clicked, this,
            [this] { operations_->dispatch(Action::TogglePfl, {}); });

    // The slider announces a move before its value follows, so the moved position is read
    // from the signal; the value would still be the previous one.
    connect(seekBar_, &QSlider::sliderMoved, this,
            [this](int position) { Q_EMIT seekRequested(seekBar_->timeForSliderValue(position)); });
    // sliderReleased carries no position, so the final seek reads it from the bar.
    connect(seekBar_, &QSlider::sliderReleased, this,
            [this] { Q_EMIT seekRequested(seekBar_->timelinePosition()); });
}

void EditPanel::bindActions() {
    // A registry created here has the panel as its parent, so Qt deletes it with the panel.
    if (!operations_)
        operations_ = new ControllerOperations(this);
    ControllerOperations* ops = operations_;
    // The guards read the panel's flags when they are called, so a change of state needs no new
    // binding.
    ops->setGuard(Action::OpenNominalEq, this, [this] { return settingsEditable_; });
    ops->bindMember(Action::OpenNominalEq, this, &EditPanel::openNominalEq);
    ops->setGuard(Action::TogglePfl, this, [this] { return pflAvailable_; });
    ops->bind(Action::TogglePfl, this, [this] {
        // pflOn_ is the state and the button follows it. A click may already have flipped the
        // button while a shortcut has not; setting it from pflOn_ gives the same result for both.
        pflOn_ = !pflOn_;
        {
            const QSignalBlocker blocker(pflButton_);
            pflButton_->setChecked(pflOn_);
        }
        Q_EMIT pflRequested(pflOn_);
    });
    ops->bind(Action::SetEditVolume, this, [this](int value) { return setEditVolume(value); });
    ops->bind(Action::AdjustEditVolume, this, [this](int delta) -> ControllerOperations::Result {
        // 64 bits: the smallest int plus a negative change would overflow.
        const qint64 value = std::clamp<qint64>(qint64(nominalFader_->value()) + qint64(delta),
                                                nominalFader_->minimum(), nominalFader_->maximum());
        // Clamping first lets a step past the end stop at the limit, where setEditVolume would
        // refuse it: at 50 with a maximum of 100, a change of 80 gives 100.
        return operations_->execute(Action::SetEditVolume, int(value));
    });
    ops->bind(Action::ResetEditVolume, this, [this]() -> ControllerOperations::Result {
        // The fader counts in tenths of a decibel, so 0 is 0 dB.
        return operations_->execute(Action::SetEditVolume, 0);
    });
}

// Refuses a disabled fader or an out-of-range value instead of clamping, and reports that as
// false. The request itself is emitted by the fader's valueChanged connection.
bool EditPanel::setEditVolume(int value) {
    if (!nominalFader_->isEnabled() || value < nominalFader_->minimum()
        || value > nominalFader_->maximum())
        return false;
    nominalFader_->setValue(value);
    return true;
}

void EditPanel::openNominalEq() {
    if (tavrin::showVstEditor(eqButton_, tavrin::VstSlot::EDIT))
        return;
    // The window is built on first use and then kept for later openings.
    if (!eqEditor_) {
        eqEditor_ = new tavrin::EqualizerEditor(
            this, QStringLiteral("editNominalEq"), "edit.eq.title",
            [this](const tavrin::EqGains& gains) {
                // Checked on every change, because the window can still be open when the settings
                // stop being editable. The gains are in the order low, mid, high.
                if (settingsEditable_)
                    Q_EMIT nominalEqRequested(gains[0], gains[1], gains[2]);
            });
    }
    // Loaded on every opening, so a reused window starts from the current nominalEq_.
    eqEditor_->setGains(nominalEq_);
    eqEditor_->refresh();
    eqEditor_->showNormal();
    eqEditor_->raise();
    eqEditor_->activateWindow();
}
