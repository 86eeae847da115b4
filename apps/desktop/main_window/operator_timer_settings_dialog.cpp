/*
 * Builds a dialog that edits the timer's duration, warning times and colours, and passes a typed
 * message to its owner. The constructor creates the widgets once, then reload() fills them from
 * the settings file and retranslate() gives them their texts. Edits stay in the controls and in
 * colors until save() checks them and writes them back, after which onSaved tells the owner. The
 * message goes another way: it leaves through onSendCue and onClearCue and is not stored in the
 * file here.
 */
#include "main_window/operator_timer_settings_dialog.h"

#include "frame/controller_settings_location.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "onair/hardware_panel_widget.h"
#include "settings/operator_monitor_settings.h"

#include <QColorDialog>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Counted as QLineEdit counts, in UTF-16 units, so a character outside the basic plane takes two.
constexpr int kMaximumCueLength = 500;

}  // namespace

OperatorTimerSettingsDialog::OperatorTimerSettingsDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("operatorTimerSettingsDialog"));
    setAttribute(Qt::WA_StyledBackground);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setModal(false);

    auto* outer = new QVBoxLayout(this);
    const int margin = tavrin::scalePx(12);
    outer->setContentsMargins(margin, margin, margin, margin);
    auto* panel = new HardwarePanelWidget(this);
    panel->setObjectName(QStringLiteral("operatorTimerSettingsPanel"));
    outer->addWidget(panel);
    auto* layout = new QVBoxLayout(panel);
    const int inner = tavrin::scalePx(18);
    layout->setContentsMargins(inner, inner, inner, inner);
    layout->setSpacing(tavrin::scalePx(12));

    cueLabel = new QLabel(panel);
    cueInput = new QLineEdit(panel);
    cueInput->setObjectName(QStringLiteral("operatorMonitorCueInput"));
    cueInput->setMaxLength(kMaximumCueLength);
    cueLabel->setBuddy(cueInput);
    sendButton = new QPushButton(panel);
    sendButton->setObjectName(QStringLiteral("operatorMonitorCueSend"));
    clearButton = new QPushButton(panel);
    clearButton->setObjectName(QStringLiteral("operatorMonitorCueClear"));
    layout->addWidget(cueLabel);
    auto* cueRow = new QHBoxLayout;
    cueRow->addWidget(cueInput, 1);
    cueRow->addWidget(sendButton);
    cueRow->addWidget(clearButton);
    layout->addLayout(cueRow);

    minutesBox = new QSpinBox(panel);
    minutesBox->setObjectName(QStringLiteral("operatorMonitorTimerDurationMinutes"));
    minutesBox->setRange(0, 999);
    secondsBox = new QSpinBox(panel);
    secondsBox->setObjectName(QStringLiteral("operatorMonitorTimerDurationSeconds"));
    secondsBox->setRange(0, 59);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(tavrin::scalePx(8));
    grid->setVerticalSpacing(tavrin::scalePx(8));
    // Column 2 holds no widget; it takes the spare width, which keeps the labels and controls
    // together on the left.
    grid->setColumnStretch(2, 1);
    durationLabel = new QLabel(panel);
    durationLabel->setBuddy(minutesBox);
    auto* durationRow = new QHBoxLayout;
    durationRow->setSpacing(tavrin::scalePx(8));
    // The second argument is the slot in increaseButtons and decreaseButtons: 0 minutes, 1
    // seconds, 2 and 3 the two warnings. retranslate() lists its names in the same order.
    durationRow->addWidget(createStepControl(minutesBox, 0));
    durationRow->addWidget(createStepControl(secondsBox, 1));
    durationRow->addStretch(1);
    grid->addWidget(durationLabel, 0, 0);
    grid->addLayout(durationRow, 0, 1);
    for (int i = 0; i < 2; ++i) {
        warningLabels[i] = new QLabel(panel);
        warningBoxes[i] = new QSpinBox(panel);
        // The name has to be set before createStepControl() runs, which builds the names of the
        // control and its two buttons from it.
        warningBoxes[i]->setObjectName(QStringLiteral("operatorMonitorTimerWarning%1").arg(i + 1));
        warningBoxes[i]->setRange(0, 999);
        warningLabels[i]->setBuddy(warningBoxes[i]);
        colorButtons[i] = new QPushButton(panel);
        colorButtons[i]->setObjectName(QStringLiteral("operatorMonitorTimerColor%1").arg(i + 1));
        auto* row = new QHBoxLayout;
        row->setSpacing(tavrin::scalePx(8));
        row->addWidget(createStepControl(warningBoxes[i], 2 + i));
        row->addWidget(colorButtons[i]);
        row->addStretch(1);
        grid->addWidget(warningLabels[i], 1 + i, 0);
        grid->addLayout(row, 1 + i, 1);
    }
    layout->addLayout(grid);

    saveButton = new QPushButton(panel);
    saveButton->setObjectName(QStringLiteral("operatorMonitorTimerSave"));
    layout->addWidget(saveButton, 0, Qt::AlignLeft);
    statusLabel = new QLabel(panel);
    statusLabel->setObjectName(QStringLiteral("operatorTimerSettingsStatus"));
    statusLabel->setWordWrap(true);
    layout->addWidget(statusLabel);
    layout->addStretch(1);

    for (QPushButton* button :
         {sendButton, clearButton, colorButtons[0], colorButtons[1], saveButton}) {
        button->setProperty("operatorTimerButton", true);
        // Push buttons in a QDialog are auto-default at first, so Enter in the message line or a
        // number box would press one of them.
        button->setAutoDefault(false);
    }

    for (int i = 0; i < 2; ++i)
        connect(colorButtons[i], &QPushButton::clicked, this, [this, i] { pickColor(i); });
    connect(saveButton, &QPushButton::clicked, this, [this] { save(); });
    connect(sendButton, &QPushButton::clicked, this, [this] {
        const QString cue = cueInput->text().trimmed();
        // The text is tested again here, so a blank message never reaches the owner. The line
        // keeps its text after sending, ready to be changed and sent again.
        if (!cue.isEmpty() && onSendCue)
            onSendCue(cue);
    });
    connect(clearButton, &QPushButton::clicked, this, [this] {
        cueInput->clear();
        // The owner is told even when the line was already empty, since a message sent earlier can
        // outlast the text in the line.
        if (onClearCue)
            onClearCue();
    });
    connect(cueInput, &QLineEdit::textChanged, this,
            [this](const QString& text) { sendButton->setEnabled(!text.trimmed().isEmpty()); });

    reload();
    retranslate();
    // The line starts empty and textChanged has not fired yet, so the first state is set by hand;
    // from then on the connection above keeps it right.
    sendButton->setEnabled(false);
    // This comes after retranslate(), so that the minimum size takes the real texts into account.
    resize(tavrin::scaleSize(540, 310).expandedTo(minimumSizeHint()));
}

OperatorTimerSettingsDialog::~OperatorTimerSettingsDialog() = default;

// Wraps a spin box with its own pair of step buttons and returns the wrapper for a layout. The
// spin box moves into the wrapper, and the buttons are kept under `index`, which must be 0 to 3
// and used once, so that retranslate() can name them.
QWidget* OperatorTimerSettingsDialog::createStepControl(QSpinBox* spinBox, int index) {
    auto* control = new QWidget(this);
    control->setObjectName(spinBox->objectName() + QStringLiteral("Control"));
    control->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    auto* row = new QHBoxLayout(control);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(tavrin::scalePx(1));
    spinBox->setParent(control);
    spinBox->setButtonSymbols(QAbstractSpinBox::NoButtons);
    // Without tracking, a number being typed is not reported digit by digit; save() therefore
    // calls interpretText() before it reads a value.
    spinBox->setKeyboardTracking(false);
    spinBox->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    row->addWidget(spinBox);

    auto* column = new QWidget(control);
    // The height of 24 is that of two buttons of 12 with no spacing between them.
    column->setFixedSize(tavrin::scaleSize(18, 24));
    auto* buttons = new QVBoxLayout(column);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(0);
    const auto makeButton = [&](const char* suffix, Qt::ArrowType arrow) {
        auto* button = new QToolButton(column);
        button->setObjectName(spinBox->objectName() + QLatin1String(suffix));
        button->setProperty("fadeDurationStepButton", true);
        button->setArrowType(arrow);
        // A held button sends clicked again and again, first after 400 ms and then every 80 ms, so
        // the value keeps stepping until it reaches the end of its range.
        button->setAutoRepeat(true);
        button->setAutoRepeatDelay(400);
        button->setAutoRepeatInterval(80);
        button->setFixedSize(tavrin::scaleSize(18, 12));
        button->setFocusPolicy(Qt::StrongFocus);
        buttons->addWidget(button);
        return button;
    };
    QToolButton* up = makeButton("IncreaseButton", Qt::UpArrow);
    QToolButton* down = makeButton("DecreaseButton", Qt::DownArrow);
    row->addWidget(column, 0, Qt::AlignVCenter);
    increaseButtons[index] = up;
    decreaseButtons[index] = down;
    // A step stays within its own box: at 59 seconds, up does nothing and carries nothing into the
    // minutes.
    connect(up, &QToolButton::clicked, spinBox, &QSpinBox::stepUp);
    connect(down, &QToolButton::clicked, spinBox, &QSpinBox::stepDown);
    setTabOrder(spinBox, up);
    setTabOrder(up, down);
    return control;
}

// Sets every text that depends on the language and can be called again at any time. Suffixes and
// labels go first, because the accessible names further down are put together from them.
void OperatorTimerSettingsDialog::retranslate() {
    using tavrin::uiText;
    setWindowTitle(uiText("operator_timer.settings"));
    cueLabel->setText(uiText("operator_monitor.cue"));
    sendButton->setText(uiText("operator_monitor.send"));
    clearButton->setText(uiText("operator_monitor.clear"));
    durationLabel->setText(uiText("operator_timer.duration"));
    minutesBox->setSuffix(uiText("operator_timer.minutes"));
    secondsBox->setSuffix(uiText("operator_timer.seconds"));
    warningLabels[0]->setText(uiText("operator_timer.warning1"));
    warningLabels[1]->setText(uiText("operator_timer.warning2"));
    saveButton->setText(uiText("operator_timer.save"));
    for (int i = 0; i < 2; ++i) {
        warningBoxes[i]->setSuffix(uiText("operator_timer.minutes"));
        colorButtons[i]->setText(uiText("operator_timer.color"));
        // Both colour buttons show the same word, so the warning's label is added to tell them
        // apart for a screen reader.
        colorButtons[i]->setAccessibleName(warningLabels[i]->text() + QLatin1Char(' ')
                                           + uiText("operator_timer.color"));
    }
    minutesBox->setAccessibleName(durationLabel->text() + minutesBox->suffix());
    secondsBox->setAccessibleName(durationLabel->text() + secondsBox->suffix());
    const QString names[4] = {minutesBox->accessibleName(), secondsBox->accessibleName(),
                              warningLabels[0]->text(), warningLabels[1]->text()};
    for (int i = 0; i < 4; ++i) {
        const QString up = uiText("operator_timer.increase").arg(names[i]);
        const QString down = uiText("operator_timer.decrease").arg(names[i]);
        increaseButtons[i]->setAccessibleName(up);
        increaseButtons[i]->setToolTip(up);
        decreaseButtons[i]->setAccessibleName(down);
        decreaseButtons[i]->setToolTip(down);
    }
}

void OperatorTimerSettingsDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
        // The status line holds a finished sentence in the old language, and nothing records which
        // one it was, so it is emptied rather than translated.
        statusLabel->clear();
    }
}

void OperatorTimerSettingsDialog::reload() {
    QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
    const tavrin::OperatorMonitorSettings values = tavrin::loadOperatorMonitorSettings(settings);
    // A stored 330 seconds shows as 5 and 30. setValue() holds each number to the range of its
    // box. Edits not yet saved are overwritten, while the message line is left alone.
    minutesBox->setValue(values.timerDurationSeconds / 60);
    secondsBox->setValue(values.timerDurationSeconds % 60);
    warningBoxes[0]->setValue(values.timerWarning1Minutes);
    warningBoxes[1]->setValue(values.timerWarning2Minutes);
    colors[0] = values.timerWarning1Color;
    colors[1] = values.timerWarning2Color;
    updateColorButtons();
    statusLabel->clear();
}

// The icon is a copy of the colour at this moment, so this has to be called after each change to
// colors.
void OperatorTimerSettingsDialog::updateColorButtons() {
    for (int i = 0; i < 2; ++i) {
        QPixmap swatch(tavrin::scaleSize(22, 14));
        swatch.fill(colors[i]);
        colorButtons[i]->setIcon(QIcon(swatch));
    }
}

void OperatorTimerSettingsDialog::setCue(const QString& cue) {
    // Text beyond the maximum length is cut off. A changed text fires textChanged, which also
    // updates the send button.
    cueInput->setText(cue);
}

void OperatorTimerSettingsDialog::pickColor(int index) {
    const QColor picked = QColorDialog::getColor(colors[index], this, warningLabels[index]->text());
    // Cancelling the colour dialog returns an invalid colour, and the old one stays. A picked
    // colour is only held here until save() writes it.
    if (!picked.isValid())
        return;
    colors[index] = picked;
    updateColorButtons();
}

// Both checks come before the file is opened, so a refused entry writes nothing and leaves the
// controls as they were typed.
void OperatorTimerSettingsDialog::save() {
    minutesBox->interpretText();
    secondsBox->interpretText();
    // The box ranges allow 0 to 59,999 seconds, the top being 999 minutes and 59 seconds; only 0
    // is refused.
    const int total = minutesBox->value() * 60 + secondsBox->value();
    if (total == 0) {
        statusLabel->setText(tavrin::uiText("operator_timer.duration_positive"));
        return;
    }
    warningBoxes[0]->interpretText();
    warningBoxes[1]->interpretText();
    // Warning 1 must not come later than warning 2, as both count minutes left. Equal values pass:
    // with 5 and 5, the timer goes straight to warning 2 at 300,000 ms.
    if (warningBoxes[0]->value() < warningBoxes[1]->value()) {
        statusLabel->setText(tavrin::uiText("operator_timer.warning_order"));
        return;
    }
    QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
    // The stored settings are read again and only the five timer values replaced, so whatever else
    // the structure holds is written back as the file has it now.
    tavrin::OperatorMonitorSettings values = tavrin::loadOperatorMonitorSettings(settings);
    values.timerDurationSeconds = total;
    values.timerWarning1Minutes = warningBoxes[0]->value();
    values.timerWarning2Minutes = warningBoxes[1]->value();
    values.timerWarning1Color = colors[0];
    values.timerWarning2Color = colors[1];
    if (!tavrin::saveOperatorMonitorSettings(settings, values)) {
        statusLabel->setText(
            tavrin::settingsWriteFailedText(tavrin::uiText("settings.manage.failed")));
        // After a failed write onSaved is not called, and the controls keep the edits for another
        // try.
        return;
    }
    if (onSaved)
        onSaved();
    // Set after the callback, because a reload() called from there would empty the status line.
    statusLabel->setText(tavrin::uiText("operator_timer.saved"));
}
