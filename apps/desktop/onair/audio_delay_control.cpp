#include "onair/audio_delay_control.h"

#include "frame/ui_scale.h"
#include "frame/ui_text.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

namespace tavrin {

namespace {

QToolButton* makeArrow(QWidget* parent, const QString& name, Qt::ArrowType arrow) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setArrowType(arrow);
    button->setProperty("fadeDurationStepButton", true);
    button->setAutoRepeat(true);
    button->setAutoRepeatDelay(400);
    button->setAutoRepeatInterval(80);
    button->setFixedSize(scaleSize(18, 12));
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

}  // namespace

AudioDelayControl::AudioDelayControl(QWidget* parent, const QString& name) : QWidget(parent) {
    setObjectName(name + QStringLiteral("Control"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(scalePx(1));

    spinBox_ = new QSpinBox(this);
    spinBox_->setObjectName(name);
    spinBox_->setProperty("audioDelayControl", true);
    spinBox_->setButtonSymbols(QAbstractSpinBox::NoButtons);
    spinBox_->setRange(0, 6);
    spinBox_->setSingleStep(1);
    // A typed value takes effect on Enter or focus loss: each change clears buffered audio.
    spinBox_->setKeyboardTracking(false);
    spinBox_->setSuffix(QStringLiteral(" F"));
    spinBox_->setSpecialValueText(QStringLiteral("DELAY"));
    spinBox_->setAlignment(Qt::AlignCenter);
    spinBox_->setFixedSize(scaleSize(41, 24));
    layout->addWidget(spinBox_);

    auto* arrows = new QVBoxLayout;
    arrows->setContentsMargins(0, 0, 0, 0);
    arrows->setSpacing(0);
    increaseButton_ = makeArrow(this, name + QStringLiteral("IncreaseButton"), Qt::UpArrow);
    decreaseButton_ = makeArrow(this, name + QStringLiteral("DecreaseButton"), Qt::DownArrow);
    arrows->addWidget(increaseButton_);
    arrows->addWidget(decreaseButton_);
    layout->addLayout(arrows);
    connect(increaseButton_, &QToolButton::clicked, spinBox_, &QSpinBox::stepUp);
    connect(decreaseButton_, &QToolButton::clicked, spinBox_, &QSpinBox::stepDown);

    setFixedSize(scalePx(41) + layout->spacing() + scalePx(18), scalePx(24));
    setFocusProxy(spinBox_);
    spinBox_->installEventFilter(this);
    increaseButton_->setEnabled(spinBox_->isEnabled());
    decreaseButton_->setEnabled(spinBox_->isEnabled());
}

bool AudioDelayControl::eventFilter(QObject* watched, QEvent* event) {
    if (watched == spinBox_ && event->type() == QEvent::EnabledChange) {
        increaseButton_->setEnabled(spinBox_->isEnabled());
        decreaseButton_->setEnabled(spinBox_->isEnabled());
    }
    return QWidget::eventFilter(watched, event);
}

void retranslateAudioDelayControl(QSpinBox* spinBox, const char* textId) {
    if (!spinBox)
        return;
    const QString name = uiText(textId);
    const QString detail = uiText("audio.delay.tooltip");
    if (spinBox->accessibleName() != name)
        spinBox->setAccessibleName(name);
    const QString tip = name + QLatin1Char('\n') + detail;
    if (spinBox->toolTip() != tip)
        spinBox->setToolTip(tip);
    QWidget* holder = spinBox->parentWidget();
    if (!holder)
        return;
    const struct {
        const char* suffix;
        const char* textId;
    } arrows[] = {{"IncreaseButton", "operator_timer.increase"},
                  {"DecreaseButton", "operator_timer.decrease"}};
    for (const auto& arrow : arrows) {
        auto* button =
            holder->findChild<QToolButton*>(spinBox->objectName() + QLatin1String(arrow.suffix));
        if (!button)
            continue;
        const QString accessible = uiText(arrow.textId).arg(name);
        if (button->accessibleName() != accessible)
            button->setAccessibleName(accessible);
        const QString buttonTip = accessible + QLatin1Char('\n') + detail;
        if (button->toolTip() != buttonTip)
            button->setToolTip(buttonTip);
    }
}

}  // namespace tavrin
