/*
 * Builds a column of three knobs with value labels and a reset button, and keeps the gains behind
 * them. A turned knob passes through knobTurned, which stores the gain, refreshes the texts and
 * calls the host back. Values pushed by the host go through setGains, which moves the knobs
 * silently, so they are never echoed to the host. Both paths end in refresh, which derives the
 * visible texts from the stored gains. updateEqButton stands apart and marks a button by whether
 * its gains are flat.
 */
#include "onair/equalizer_editor.h"

#include "audio_routing/vst_buttons.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"

#include <QEvent>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <cmath>

namespace tavrin {

namespace {

constexpr const char* kBandNames[3] = {"LOW", "MID", "HIGH"};
constexpr const char* kBandFrequencies[3] = {"100 Hz", "2.5 kHz", "10 kHz"};

// One knob step is 5 tenths of a dB. A gain between steps goes to the nearest one: 12 (1.2 dB)
// gives 2.4 and so knob position 2.
int knobValueForGain(int gain) {
    return static_cast<int>(std::lround(gain / 5.0));
}

}  // namespace

// The text id is kept as a pointer, not copied, so it must outlive the window; a string literal
// does.
EqualizerEditor::EqualizerEditor(QWidget* parent, const QString& objectNameBase,
                                 const char* titleTextId,
                                 std::function<void(const EqGains&)> changed)
    : MasterEqWindow(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                                 | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint),
      titleTextId_(titleTextId),
      changed_(std::move(changed)) {
    setObjectName(objectNameBase + QStringLiteral("Window"));
    setProperty("itemEqWindow", true);
    auto* layout = new QVBoxLayout(this);
    const int margin = scalePx(12);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(scalePx(4));
    // The window takes the size its contents ask for and can't be resized by hand.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // HIGH is placed first, at the top, but the band numbers stay 0 for LOW to 2 for HIGH in the
    // arrays and object names.
    for (int band : {2, 1, 0}) {
        const QString caption = QStringLiteral("%1 / %2").arg(
            QLatin1String(kBandNames[band]), QLatin1String(kBandFrequencies[band]));
        auto* captionLabel = new QLabel(caption, this);
        captionLabel->setAlignment(Qt::AlignCenter);
        layout->addWidget(captionLabel);

        auto* dial = new MasterEqDial(this);
        dial->setObjectName(objectNameBase + QString::number(band) + QStringLiteral("Dial"));
        dial->setAccessibleName(caption);
        // 30 steps of 5 tenths each way make a range of -15.0 to +15.0 dB.
        dial->setRange(-30, 30);
        dial->setSingleStep(1);
        dial->setPageStep(2);
        dial->setNotchesVisible(true);
        dial->setWrapping(false);
        dial->setFixedSize(scaleSize(60, 60));
        layout->addWidget(dial, 0, Qt::AlignHCenter);
        connect(dial, &QDial::valueChanged, this,
                [this, band](int knobValue) { knobTurned(band, knobValue); });
        dials_[band] = dial;

        auto* value = new QLabel(this);
        value->setAlignment(Qt::AlignCenter);
        layout->addWidget(value);
        valueLabels_[band] = value;
    }

    resetButton_ = new QPushButton(this);
    resetButton_->setObjectName(QStringLiteral("programMasterEqResetButton"));
    // Push buttons in a dialog are auto-default, so without this the Enter key could reset the
    // gains.
    resetButton_->setAutoDefault(false);
    resetButton_->setMinimumSize(scaleSize(176, 24));
    layout->addWidget(resetButton_);
    // setGains does not call the host, so the reset does it here, once for all three bands.
    connect(resetButton_, &QPushButton::clicked, this, [this] {
        setGains({0, 0, 0});
        changed_(gains_);
    });

    setGains({0, 0, 0});
}

EqualizerEditor::~EqualizerEditor() {
    // The callback may hold on to the host; let it go before the children are torn down.
    changed_ = nullptr;
}

// Keeps the gains exactly as given. The blocker stops setValue from reaching knobTurned, which
// would replace a gain of 12 with the knob's 10 and call the host back.
void EqualizerEditor::setGains(const EqGains& gains) {
    gains_ = gains;
    for (int band = 0; band < 3; ++band) {
        const QSignalBlocker blocker(dials_[band]);
        dials_[band]->setValue(knobValueForGain(gains[band]));
    }
    refresh();
}

// Looks the texts up again by id, so it also serves a language change, and sets only those that
// differ. A gain of 25 reads "+2.5 dB" with the locale's decimal sign; zero gets no plus.
void EqualizerEditor::refresh() {
    const QString title = uiText(titleTextId_);
    if (windowTitle() != title)
        setWindowTitle(title);
    const QString reset = uiText("program.eq.reset");
    if (resetButton_->text() != reset)
        resetButton_->setText(reset);
    for (int band = 0; band < 3; ++band) {
        const int gain = gains_[band];
        const QString text = (gain > 0 ? QStringLiteral("+") : QString())
                             + locale().toString(gain / 10.0, 'f', 1) + QStringLiteral(" dB");
        if (valueLabels_[band]->text() != text)
            valueLabels_[band]->setText(text);
        if (dials_[band]->toolTip() != text)
            dials_[band]->setToolTip(text);
        if (dials_[band]->accessibleDescription() != text)
            dials_[band]->setAccessibleDescription(text);
    }
}

void EqualizerEditor::changeEvent(QEvent* event) {
    MasterEqWindow::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        refresh();
}

void EqualizerEditor::knobTurned(int band, int knobValue) {
    // From here the gain is a multiple of 5, whatever finer value the host had set: knob -3 stores
    // -15, which is -1.5 dB.
    gains_[band] = knobValue * 5;
    refresh();
    if (changed_)
        changed_(gains_);
}

void updateEqButton(QPushButton* button, const EqGains& gains, const char* titleTextId) {
    if (!button)
        return;
    const bool adjusted = gains[0] != 0 || gains[1] != 0 || gains[2] != 0;
    button->setProperty("eqAdjusted", adjusted);
    const QString tip = uiText(titleTextId) + QStringLiteral(" / ")
                        + uiText(adjusted ? "item.eq.adjusted" : "item.eq.flat");
    if (button->toolTip() != tip)
        button->setToolTip(tip);
    if (button->accessibleName() != tip)
        button->setAccessibleName(tip);
    // Changing a dynamic property does not restyle a widget by itself; polishing it anew makes
    // style sheet rules that depend on "eqAdjusted" take effect.
    button->style()->unpolish(button);
    button->style()->polish(button);
    button->update();
    updateVstButton(button);
}

}  // namespace tavrin
