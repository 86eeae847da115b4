// The EDIT panel's construction: controls, layout, texts, the monitor's wheel and the outline.

#include "edit/edit_panel.h"

#include "audio_routing/vst_buttons.h"
#include "audio_routing/vst_service.h"
#include "edit/edit_live_preview_widget.h"
#include "edit/edit_panel_internal.h"
#include "frame/focus_helpers.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "onair/audio_delay_control.h"
#include "onair/audio_fader_widget.h"
#include "onair/audio_meter_widget.h"
#include "onair/hardware_panel_widget.h"
#include "onair/range_marker_slider.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedLayout>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

using tavrin::scalePx;
using tavrin::scaleSize;
using tavrin::uiText;

namespace tavrin::edit_panel {

// Qt does not look at style sheet rules again when a dynamic property changes. Taking the style
// off and putting it back makes it match the rules against the new property values.
void restyle(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

// A button that never had the property reads as false, so clearing it is a no-op. The early return
// also spares repeated calls with the same state the cost of a restyle.
void setButtonActive(QWidget* button, bool active) {
    if (button->property("active").toBool() == active)
        return;
    button->setProperty("active", active);
    restyle(button);
    // Paints at once instead of waiting for the event loop to handle the update that restyle()
    // queued.
    button->repaint();
}

}  // namespace tavrin::edit_panel

namespace {

// Builds one of the small arrow buttons that stand beside a spin box. The object name comes from
// the caller, so that the up and down buttons of different editors can be told apart.
QToolButton* stepButton(QWidget* parent, const QString& name, Qt::ArrowType arrow) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setArrowType(arrow);
    button->setProperty("fadeDurationStepButton", true);
    // Holding the button keeps stepping: the first repeat comes after 400 ms and the next ones 80
    // ms apart. Held for one second it clicks at 400, 480 and so on up to 960 ms, eight times, and
    // letting go adds the final click.
    button->setAutoRepeat(true);
    button->setAutoRepeatDelay(400);
    button->setAutoRepeatInterval(80);
    button->setFixedSize(scaleSize(18, 12));
    // The step buttons are links in the chain of setTabOrderOfEditors(), so they must accept focus
    // from the Tab key as well as from a click.
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

// Wraps an existing spin box and two step buttons in one container. The layout makes the container
// the spin box's parent, so enabling, disabling or hiding the container acts on all three
// together. The object names grow from the base name: "editRepeatCount" gives
// "editRepeatCountControl", "editRepeatCountIncreaseButton" and "editRepeatCountDecreaseButton".
EditPanel::SpinBoxEditor createSpinBoxEditor(QAbstractSpinBox* spinBox, const QString& baseName,
                                             QWidget* parent) {
    EditPanel::SpinBoxEditor editor;
    editor.container = new QWidget(parent);
    editor.container->setObjectName(baseName + QStringLiteral("Control"));
    auto* box = new QHBoxLayout(editor.container);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(scalePx(1));
    // The built-in arrows go, because the column of separate buttons below takes their place.
    spinBox->setButtonSymbols(QAbstractSpinBox::NoButtons);
    box->addWidget(spinBox);

    auto* column = new QWidget(editor.container);
    auto* columnBox = new QVBoxLayout(column);
    columnBox->setContentsMargins(0, 0, 0, 0);
    columnBox->setSpacing(0);
    editor.increaseButton =
        stepButton(column, baseName + QStringLiteral("IncreaseButton"), Qt::UpArrow);
    editor.decreaseButton =
        stepButton(column, baseName + QStringLiteral("DecreaseButton"), Qt::DownArrow);
    columnBox->addWidget(editor.increaseButton);
    columnBox->addWidget(editor.decreaseButton);
    box->addWidget(column);
    // The buttons use the spin box's own stepping, so its step size and range hold here too: a
    // duration goes from 1.0 to 1.1, and at 60.0 another step up changes nothing.
    QObject::connect(editor.increaseButton, &QToolButton::clicked, spinBox,
                     &QAbstractSpinBox::stepUp);
    QObject::connect(editor.decreaseButton, &QToolButton::clicked, spinBox,
                     &QAbstractSpinBox::stepDown);
    return editor;
}

// Frames a group of controls under a title. The content layout must not have a parent yet: the
// module's box takes it over, and the widgets in it become children of the module.
HardwarePanelWidget* createEditControlModule(const QString& title, const QString& objectName,
                                             const QString& accessibleName, QLayout* content,
                                             QWidget* parent) {
    auto* module = new HardwarePanelWidget(parent);
    module->setObjectName(objectName);
    module->setAccessibleName(accessibleName);
    module->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* box = new QVBoxLayout(module);
    box->setContentsMargins(scalePx(10), scalePx(2), scalePx(10), scalePx(8));
    box->setSpacing(scalePx(2));
    auto* titleLabel = new QLabel(title, module);
    // The modules share this title name. retranslateUi() first finds a module by its own object
    // name and then looks for this label inside it, so the name has to stay the same in both
    // places.
    titleLabel->setObjectName(QStringLiteral("editControlModuleTitle"));
    titleLabel->setAlignment(Qt::AlignCenter);
    titleLabel->setFixedHeight(scalePx(15));
    box->addWidget(titleLabel);
    box->addLayout(content);
    return module;
}

// The texts are built around the spin box's accessible name, so that name must be set in the new
// language before this is called. retranslateUi() keeps that order.
void retranslateFadeDurationButtons(QDoubleSpinBox* spinBox, QToolButton* increase,
                                    QToolButton* decrease) {
    const QString up = uiText("edit.duration.increase.accessible").arg(spinBox->accessibleName());
    const QString down = uiText("edit.duration.decrease.accessible").arg(spinBox->accessibleName());
    increase->setAccessibleName(up);
    increase->setToolTip(up);
    decrease->setAccessibleName(down);
    decrease->setToolTip(down);
}

// The caption is a fixed symbol and is not translated; retranslateUi() gives the button just its
// accessible name and tooltip. It starts disabled, like the other controls that act on a loaded
// item.
QPushButton* transportButton(QWidget* parent, const char* text) {
    auto* button = new QPushButton(QString::fromLatin1(text), parent);
    button->setFixedSize(scaleSize(42, 20));
    button->setEnabled(false);
    return button;
}

// Makes a checkable button without a caption. The text comes from retranslateUi(), and the
// exclusive choice comes from the button group that buildWidgets() puts it in.
QPushButton* modeButton(QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setProperty("modeButton", true);
    button->setCheckable(true);
    button->setFixedSize(scaleSize(88, 20));
    button->setEnabled(false);
    return button;
}

// Durations run from 0.1 to 60.0 seconds in tenths and start at 1.0, so a length of zero cannot be
// entered.
QDoubleSpinBox* durationSpinBox(QWidget* parent) {
    auto* spinBox = new QDoubleSpinBox(parent);
    spinBox->setDecimals(1);
    spinBox->setRange(0.1, 60.0);
    spinBox->setSingleStep(0.1);
    spinBox->setValue(1.0);
    spinBox->setSuffix(QStringLiteral(" s"));
    spinBox->setFixedSize(scaleSize(41, 24));
    // With tracking off, typing 12.5 reports one change when the entry is finished, instead of
    // passing through 1 and 12 on the way.
    spinBox->setKeyboardTracking(false);
    return spinBox;
}

QCheckBox* fadeCheckBox(QWidget* parent) {
    auto* box = new QCheckBox(parent);
    // The layout then places the box by its real rectangle rather than by the style's adjusted
    // one, which keeps it in line with the duration editor in the same row.
    box->setAttribute(Qt::WA_LayoutUsesWidgetRect);
    return box;
}

// The field limits just the length of the text, to 15 characters. It has no validator or input
// mask, so what is typed is not checked here.
QLineEdit* timeField(QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setAlignment(Qt::AlignCenter);
    field->setMaxLength(15);
    field->setFixedSize(scaleSize(100, 24));
    field->setEnabled(false);
    return field;
}

// Equal stretches at both ends hold the widgets in the middle. The row is returned without a
// parent and must be added to another layout, which then owns it.
QHBoxLayout* centredRow(std::initializer_list<QWidget*> widgets) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch();
    for (QWidget* widget : widgets)
        row->addWidget(widget);
    row->addStretch();
    return row;
}

QString upper(const char* id) {
    return uiText(id).toUpper();
}

}  // namespace

// The order of the steps matters. The meter and the fader must exist before buildWidgets() sets
// them up, buildLayout() arranges finished widgets, and connectControls() and the tab order need
// the step buttons and the strip's controls. retranslateUi() reaches into nearly all of them
// through bare pointers, so it has to come after the building is done.
EditPanel::EditPanel(UserInfoCenter* userInfoCenter, QWidget* parent,
                     ControllerOperations* operations)
    : QWidget(parent), operations_(operations), userInfoCenter_(userInfoCenter) {
    meter_ = new AudioMeterWidget(this);
    nominalFader_ = new AudioFaderWidget(AudioFaderWidget::Nominal, this);
    buildWidgets();
    buildLayout();
    connectControls();
    setTabOrderOfEditors();

    setAudioLevel(-60.0, -60.0, false);
    setInputSignalAppearance(false, false);
    retranslateUi();
    // The focus helpers get the panel once its buttons and combo boxes have been created.
    tavrin::preserveFocusOnButtonClick(this);
    tavrin::preserveFocusOnComboBoxClick(this);
}

EditPanel::~EditPanel() = default;

// The surface has a native window handle from construction on, since buildWidgets() asks for it,
// so a caller may use the handle before the panel has been shown.
QWidget* EditPanel::videoSurface() const {
    return videoSurface_;
}

// Creates the controls and sets their fixed properties, but places almost none of them:
// buildLayout() does that and gives many of them a new parent on the way. Controls that need a
// loaded item start disabled. Visible texts are mostly left to retranslateUi().
void EditPanel::buildWidgets() {
    setObjectName(QStringLiteral("editControlPanel"));
    // A plain QWidget subclass does not draw a style sheet background unless it asks for it.
    setAttribute(Qt::WA_StyledBackground);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);

    // A widget made native makes every other child of its parent, present and future, native
    // too, and native ancestors do the same to theirs: every control of the panel and every
    // panel of the window would get a window of its own. So the monitor sits alone in a frame
    // of its own, and its ancestors stay alien.
    monitorFrame_ = new QWidget(this);
    auto* frameBox = new QVBoxLayout(monitorFrame_);
    frameBox->setContentsMargins(0, 0, 0, 0);
    frameBox->setSpacing(0);
    monitor_ = new QWidget(monitorFrame_);
    monitor_->setObjectName(QStringLiteral("editMonitor"));
    monitor_->setAttribute(Qt::WA_NativeWindow);
    monitor_->setAttribute(Qt::WA_DontCreateNativeAncestors);
    frameBox->addWidget(monitor_);
    monitor_->setFixedSize(scaleSize(534, 300));
    monitor_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Shows one page at a time. The video surface is added first and so becomes the current page,
    // with the still preview for live sources behind it.
    monitorStack_ = new QStackedLayout(monitor_);
    // The margin is one real pixel and is not scaled. At a scale of 1 the 534 by 300 monitor
    // leaves its pages 532 by 298.
    monitorStack_->setContentsMargins(1, 1, 1, 1);
    videoSurface_ = new QWidget(monitor_);
    videoSurface_->setObjectName(QStringLiteral("edit-video-surface"));
    videoSurface_->setFocusPolicy(Qt::NoFocus);
    videoSurface_->setAttribute(Qt::WA_NativeWindow);
    // Wheel events over the picture go on to the monitor, whose filter steps frames.
    videoSurface_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Together with the palette below, this keeps the surface black while nothing is drawn on it.
    // The colour is set for all three groups, so it does not change when the window loses focus or
    // the panel is disabled.
    videoSurface_->setAutoFillBackground(true);
    QPalette black = videoSurface_->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        black.setColor(group, QPalette::Window, Qt::black);
    videoSurface_->setPalette(black);
    monitorStack_->addWidget(videoSurface_);
    // The player needs the handles before the panel is first shown.
    videoSurface_->winId();
    monitor_->winId();
    livePreview_ = new EditLivePreviewWidget(monitor_);
    monitorStack_->addWidget(livePreview_);
    // One filter on the monitor serves both pages, because the video surface and the still preview
    // let mouse events through to it.
    monitor_->installEventFilter(this);

    meter_->setObjectName(QStringLiteral("editAudioMeter"));
    meter_->setCompactStripMode(true);
    nominalFader_->setObjectName(QStringLiteral("editNominalVolumeFader"));
    nominalFader_->setEnabled(false);
    // The panel's width is the 534 of the monitor and content column plus the 12 on each side that
    // buildLayout() sets as margins: 534 + 24 = 558. Change these numbers together.
    setFixedWidth(scalePx(558));

    seekBar_ = new RangeMarkerSlider(this);
    seekBar_->setObjectName(QStringLiteral("editSeekBar"));
    seekBar_->setHardwareSkinMode(true, RangeMarkerSlider::HardwareAccent::Edit);
    seekBar_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The enabled state of the seek bar also decides whether the wheel over the monitor steps
    // frames; see eventFilter().
    seekBar_->setEnabled(false);

    fileLabel_ = new QLabel(this);
    fileLabel_->setObjectName(QStringLiteral("editFileLabel"));
    fileLabel_->setAlignment(Qt::AlignCenter);
    fileLabel_->setMinimumHeight(scalePx(22));
    fileLabel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    // The eight transport buttons are created in the order in which they stand in the row, from
    // the start of the item to its end.
    jumpToStart_ = transportButton(this, "|<");
    jumpToStart_->setObjectName(QStringLiteral("editJumpToStartButton"));
    jumpToIn_ = transportButton(this, "IN<");
    jumpToIn_->setObjectName(QStringLiteral("editJumpToInButton"));
    rewind_ = transportButton(this, "<<");
    rewind_->setObjectName(QStringLiteral("editRewindButton"));
    pause_ = transportButton(this, "||");
    pause_->setObjectName(QStringLiteral("editPauseButton"));
    play_ = transportButton(this, ">");
    play_->setObjectName(QStringLiteral("editPlayButton"));
    forward_ = transportButton(this, ">>");
    forward_->setObjectName(QStringLiteral("editForwardButton"));
    jumpToOut_ = transportButton(this, ">OUT");
    jumpToOut_->setObjectName(QStringLiteral("editJumpToOutButton"));
    jumpToEnd_ = transportButton(this, ">|");
    jumpToEnd_->setObjectName(QStringLiteral("editJumpToEndButton"));

    setIn_ = new QPushButton(this);
    setIn_->setObjectName(QStringLiteral("editSetInButton"));
    setIn_->setFixedSize(scaleSize(80, 20));
    setIn_->setEnabled(false);
    inTime_ = timeField(this);
    inTime_->setObjectName(QStringLiteral("editInPointTimeEdit"));
    outTime_ = timeField(this);
    outTime_->setObjectName(QStringLiteral("editOutPointTimeEdit"));
    setOut_ = new QPushButton(this);
    setOut_->setObjectName(QStringLiteral("editSetOutButton"));
    setOut_->setFixedSize(scaleSize(80, 20));
    setOut_->setEnabled(false);

    startPause_ = modeButton(this);
    startPause_->setObjectName(QStringLiteral("editStartModePauseButton"));
    startPlay_ = modeButton(this);
    startPlay_->setObjectName(QStringLiteral("editStartModePlayButton"));
    endStop_ = modeButton(this);
    endStop_->setObjectName(QStringLiteral("editEndModeStopButton"));
    endPause_ = modeButton(this);
    endPause_->setObjectName(QStringLiteral("editEndModePauseButton"));
    endRepeat_ = modeButton(this);
    endRepeat_->setObjectName(QStringLiteral("editEndModeRepeatButton"));
    endNext_ = modeButton(this);
    endNext_->setObjectName(QStringLiteral("editEndModeNextButton"));
    endGoto_ = modeButton(this);
    endGoto_->setObjectName(QStringLiteral("editEndModeGotoButton"));
    // The five end modes share one row, so they are narrower than the 88 that modeButton() gives:
    // five at 70 take 350 before spacing, where five at 88 would take 440.
    for (QPushButton* button : {endStop_, endPause_, endRepeat_, endNext_, endGoto_})
        button->setFixedWidth(scalePx(70));
    // Pause is the starting choice in both groups. It is checked before the buttons join, so each
    // exclusive group begins with one checked button.
    startPause_->setChecked(true);
    endPause_->setChecked(true);
    startModeGroup_ = new QButtonGroup(this);
    startModeGroup_->setExclusive(true);
    startModeGroup_->addButton(startPause_);
    startModeGroup_->addButton(startPlay_);
    endModeGroup_ = new QButtonGroup(this);
    endModeGroup_->setExclusive(true);
    for (QPushButton* button : {endStop_, endPause_, endRepeat_, endNext_, endGoto_})
        endModeGroup_->addButton(button);

    fadeIn_ = fadeCheckBox(this);
    fadeIn_->setObjectName(QStringLiteral("editFadeInCheckBox"));
    fadeOut_ = fadeCheckBox(this);
    fadeOut_->setObjectName(QStringLiteral("editFadeOutCheckBox"));
    crossfade_ = fadeCheckBox(this);
    crossfade_->setObjectName(QStringLiteral("editEndCrossfadeCheckBox"));
    fadeInDuration_ = durationSpinBox(this);
    fadeInDuration_->setObjectName(QStringLiteral("editFadeInDurationSpinBox"));
    fadeInEditor_ =
        createSpinBoxEditor(fadeInDuration_, QStringLiteral("editFadeInDuration"), this);
    fadeOutDuration_ = durationSpinBox(this);
    fadeOutDuration_->setObjectName(QStringLiteral("editFadeOutDurationSpinBox"));
    fadeOutEditor_ =
        createSpinBoxEditor(fadeOutDuration_, QStringLiteral("editFadeOutDuration"), this);
    crossfadeDuration_ = durationSpinBox(this);
    crossfadeDuration_->setObjectName(QStringLiteral("editEndCrossfadeDurationSpinBox"));
    crossfadeEditor_ =
        createSpinBoxEditor(crossfadeDuration_, QStringLiteral("editEndCrossfadeDuration"), this);
    // Disabling a container also disables the spin box and the step buttons inside it, so those
    // need no calls of their own. The casts give the list a single element type.
    for (QWidget* widget : {fadeInEditor_.container, fadeOutEditor_.container,
                            crossfadeEditor_.container, static_cast<QWidget*>(fadeIn_),
                            static_cast<QWidget*>(fadeOut_), static_cast<QWidget*>(crossfade_)})
        widget->setEnabled(false);

    gotoLabel_ = new QLabel(this);
    gotoLabel_->setObjectName(QStringLiteral("editGotoTargetLabel"));
    gotoLabel_->setEnabled(false);
    gotoCombo_ = new QComboBox(this);
    gotoCombo_->setObjectName(QStringLiteral("editGotoTargetComboBox"));
    gotoCombo_->setFixedHeight(scalePx(24));
    gotoCombo_->setMinimumContentsLength(24);
    // The width follows the fixed minimum of 24 characters and not the entries, so a long target
    // name cannot push the row wider than the panel.
    gotoCombo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    gotoCombo_->setEnabled(false);
    // The filter lets the panel ask for an up-to-date list of targets before the combo box reacts
    // to the user.
    gotoCombo_->installEventFilter(this);

    repeatOptionLabel_ = new QLabel(this);
    repeatOptionLabel_->setObjectName(QStringLiteral("editRepeatOptionLabel"));
    repeatOptionLabel_->setEnabled(false);
    repeatCountLabel_ = new QLabel(this);
    repeatCountLabel_->setObjectName(QStringLiteral("editRepeatCountLabel"));
    repeatCountLabel_->setEnabled(false);
    repeatCount_ = new QSpinBox(this);
    repeatCount_->setObjectName(QStringLiteral("editRepeatCountSpinBox"));
    // Zero is the minimum, and a spin box shows its special text in place of the minimum. A count
    // of 0 therefore appears as the infinity sign, while 1 to 9999 appear as numbers.
    repeatCount_->setRange(0, 9999);
    repeatCount_->setSpecialValueText(QString(QChar(0x221E)));
    repeatCount_->setAlignment(Qt::AlignCenter);
    repeatCount_->setFixedSize(scaleSize(36, 24));
    repeatCount_->setKeyboardTracking(false);
    repeatCountEditor_ = createSpinBoxEditor(repeatCount_, QStringLiteral("editRepeatCount"), this);
    repeatCountEditor_.container->setEnabled(false);
    repeatEndModeLabel_ = new QLabel(this);
    repeatEndModeLabel_->setObjectName(QStringLiteral("editRepeatEndModeLabel"));
    repeatEndModeLabel_->setEnabled(false);
    repeatEndModeCombo_ = new QComboBox(this);
    repeatEndModeCombo_->setObjectName(QStringLiteral("editRepeatEndModeComboBox"));
    repeatEndModeCombo_->setFixedHeight(scalePx(24));
    repeatEndModeCombo_->setMinimumContentsLength(7);
    // As with the target list, the width does not depend on the entries, so a change of language
    // does not resize the row.
    repeatEndModeCombo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    repeatEndModeCombo_->setEnabled(false);

    sectionTitle_ = new QLabel(this);
    sectionTitle_->setObjectName(QStringLiteral("editSectionTitle"));
}

// Builds the strip beside the modules out of two layers that are both visible: a page with the
// fader, meter and buttons, and above it a page that carries just the label. The strip's height is
// left to the caller, which matches it to the modules column.
QWidget* EditPanel::buildNominalStrip(QWidget* parent) {
    auto* strip = new HardwarePanelWidget(parent);
    strip->setObjectName(QStringLiteral("editNominalVolumeStrip"));
    strip->setAttribute(Qt::WA_StyledBackground);
    strip->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* pages = new QStackedLayout(strip);
    pages->setContentsMargins(0, 0, 0, 0);
    // Stacking all pages keeps both layers visible; the default mode would hide the controls
    // behind the label page.
    pages->setStackingMode(QStackedLayout::StackAll);

    auto* pageA = new QWidget(strip);
    auto* grid = new QGridLayout(pageA);
    grid->setContentsMargins(scalePx(5), scalePx(2), scalePx(5), scalePx(2));
    grid->setSpacing(scalePx(1));

    pflButton_ = new QPushButton(QStringLiteral("PFL"), pageA);
    pflButton_->setObjectName(QStringLiteral("editPflButton"));
    pflButton_->setCheckable(true);
    pflButton_->setProperty("pflActive", false);
    pflButton_->setFixedSize(scaleSize(44, 22));
    auto* faderCell = new QWidget(pageA);
    auto* faderBox = new QVBoxLayout(faderCell);
    faderBox->setContentsMargins(0, 0, 0, scalePx(8));
    faderBox->setSpacing(scalePx(2));
    // The stretch gives the fader the height that remains above the button.
    faderBox->addWidget(nominalFader_, 1);
    faderBox->addWidget(pflButton_, 0, Qt::AlignLeft);
    grid->addWidget(faderCell, 0, 0);

    auto* meterColumn = new QWidget(pageA);
    meterColumn->setFixedWidth(scalePx(25));
    meterColumn->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    auto* meterStack = new QStackedLayout(meterColumn);
    meterStack->setContentsMargins(0, 0, 0, 0);
    // A second stack of the same kind lays the signal label over the lower end of the meter, so
    // the label takes no height away from it.
    meterStack->setStackingMode(QStackedLayout::StackAll);
    meter_->setParent(meterColumn);
    meterStack->addWidget(meter_);
    auto* meterOverlay = new QWidget(meterColumn);
    meterOverlay->setObjectName(QStringLiteral("transparentOverlay"));
    auto* overlayBox = new QVBoxLayout(meterOverlay);
    overlayBox->setContentsMargins(0, 0, 0, scalePx(9));
    overlayBox->setSpacing(0);
    overlayBox->addStretch();
    inputSignal_ = new QLabel(QStringLiteral("SIG"), meterOverlay);
    inputSignal_->setObjectName(QStringLiteral("editInputSignal"));
    inputSignal_->setFixedSize(scaleSize(25, 22));
    inputSignal_->setAlignment(Qt::AlignCenter);
    overlayBox->addWidget(inputSignal_);
    meterStack->addWidget(meterOverlay);
    // In this stacking mode the current widget is the one on top, so without this call the meter
    // would cover the label.
    meterStack->setCurrentWidget(meterOverlay);
    grid->addWidget(meterColumn, 0, 1);

    eqButton_ = new QPushButton(QStringLiteral("EQ"), pageA);
    eqButton_->setObjectName(QStringLiteral("editNominalEqButton"));
    eqButton_->setProperty("programFadeButton", true);
    eqButton_->setFixedSize(scaleSize(34, 20));
    eqButton_->setEnabled(false);
    tavrin::bindVstButton(eqButton_, tavrin::VstSlot::EDIT);
    auto* delay = new tavrin::AudioDelayControl(pageA, QStringLiteral("editNominalDelaySpin"));
    nominalDelay_ = delay->spinBox();
    nominalDelay_->setEnabled(false);
    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(scalePx(2));
    bottom->addWidget(eqButton_);
    bottom->addWidget(delay);
    grid->addLayout(bottom, 1, 0, 1, 2, Qt::AlignHCenter);
    // The signal also fires when code sets a new value with setValue(), unless the spin box's
    // signals are blocked at that moment, so not every request comes from the operator.
    connect(nominalDelay_, &QSpinBox::valueChanged, this,
            [this](int frames) { Q_EMIT nominalDelayRequested(frames); });
    // Runs when the service reports a change. The panel's own EQ editor may not exist yet, hence
    // the pointer test, and it is hidden once VST mode is on. The button is refreshed in both
    // modes. With the panel as receiver, the connection ends when the panel is destroyed.
    connect(tavrin::VstService::instance(), &tavrin::VstService::changed, this, [this] {
        if (eqEditor_ && tavrin::vstModeEnabled())
            eqEditor_->hide();
        tavrin::updateEqButton(eqButton_, nominalEq_, "edit.eq.title");
    });

    auto* pageB = new QWidget(strip);
    pageB->setObjectName(QStringLiteral("transparentOverlay"));
    // This page lies above the controls, so it must let the mouse through, or it would swallow
    // clicks on the part of the fader it covers.
    pageB->setAttribute(Qt::WA_TransparentForMouseEvents);
    pageB->setFixedHeight(scalePx(20));
    pageB->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* labelBox = new QHBoxLayout(pageB);
    labelBox->setContentsMargins(scalePx(5), scalePx(2), scalePx(5), 0);
    labelBox->setSpacing(0);
    nominalVolumeLabel_ = new QLabel(pageB);
    nominalVolumeLabel_->setObjectName(QStringLiteral("editNominalVolumeLabel"));
    nominalVolumeLabel_->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    nominalVolumeLabel_->setFixedSize(scaleSize(87, 20));
    labelBox->addWidget(nominalVolumeLabel_);

    pages->addWidget(pageA);
    pages->addWidget(pageB);
    // Held at the top with its fixed height of 20, the page covers just a band there and not the
    // whole strip.
    pages->setAlignment(pageB, Qt::AlignTop);
    // Brings the label page to the front, above the controls.
    pages->setCurrentWidget(pageB);
    return strip;
}

// Arranges the widgets from top to bottom: title, monitor, seek bar, file label, then a row with
// the modules column on the left and the nominal strip on the right. The object names given to the
// modules here are the ones retranslateUi() searches for.
void EditPanel::buildLayout() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(scalePx(12), scalePx(12), scalePx(12), scalePx(12));
    root->setSpacing(scalePx(6));

    auto* titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(scalePx(2), 0, scalePx(2), 0);
    titleRow->setSpacing(scalePx(6));
    titleRow->addWidget(sectionTitle_);
    titleRow->addStretch();
    root->addLayout(titleRow);

    auto* content = new QWidget(this);
    // The content is exactly as wide as the monitor, so the seek bar and the rows below line up
    // with the edges of the picture.
    content->setFixedWidth(scalePx(534));
    content->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* contentBox = new QVBoxLayout(content);
    contentBox->setContentsMargins(0, 0, 0, 0);
    contentBox->setSpacing(0);
    contentBox->addWidget(monitorFrame_);
    contentBox->addSpacing(scalePx(10));
    contentBox->addWidget(seekBar_);
    contentBox->addWidget(fileLabel_);
    contentBox->addSpacing(scalePx(6));

    auto* bottomRow = new QHBoxLayout;
    bottomRow->setContentsMargins(0, 0, 0, 0);
    bottomRow->setSpacing(scalePx(14));

    modulesColumn_ = new QWidget(content);
    auto* modules = new QVBoxLayout(modulesColumn_);
    modules->setContentsMargins(0, 0, 0, 0);
    modules->setSpacing(scalePx(5));

    auto* transport = new HardwarePanelWidget(modulesColumn_);
    transport->setObjectName(QStringLiteral("editTransportModule"));
    transport->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* transportBox = new QVBoxLayout(transport);
    transportBox->setContentsMargins(scalePx(10), scalePx(8), scalePx(10), scalePx(8));
    auto* transportRow = new QHBoxLayout;
    transportRow->setContentsMargins(0, 0, 0, 0);
    transportRow->setSpacing(scalePx(6));
    transportRow->setAlignment(Qt::AlignHCenter);
    for (QPushButton* button :
         {jumpToStart_, jumpToIn_, rewind_, pause_, play_, forward_, jumpToOut_, jumpToEnd_})
        transportRow->addWidget(button);
    transportBox->addLayout(transportRow);
    modules->addWidget(transport);

    auto* pointsRow = new QHBoxLayout;
    pointsRow->setContentsMargins(0, 0, 0, 0);
    pointsRow->setSpacing(scalePx(6));
    pointsRow->setAlignment(Qt::AlignHCenter);
    for (QWidget* widget : {static_cast<QWidget*>(setIn_), static_cast<QWidget*>(inTime_),
                            static_cast<QWidget*>(outTime_), static_cast<QWidget*>(setOut_)})
        pointsRow->addWidget(widget);
    modules->addWidget(
        createEditControlModule(uiText("edit.points.title"), QStringLiteral("editPointsModule"),
                                uiText("edit.points.accessible"), pointsRow, modulesColumn_));

    // The mode buttons and their fade controls share one module: the upper row chooses the mode
    // and the lower row holds the fade with its duration.
    auto* startBox = new QVBoxLayout;
    startBox->setContentsMargins(0, 0, 0, 0);
    startBox->setSpacing(scalePx(4));
    startBox->addLayout(centredRow({startPause_, startPlay_}));
    startBox->addLayout(centredRow({fadeIn_, fadeInEditor_.container}));
    modules->addWidget(createEditControlModule(
        uiText("edit.start_mode.title"), QStringLiteral("editStartModeModule"),
        uiText("edit.start_mode.accessible"), startBox, modulesColumn_));

    auto* endBox = new QVBoxLayout;
    endBox->setContentsMargins(0, 0, 0, 0);
    endBox->setSpacing(scalePx(4));
    endBox->addLayout(centredRow({endStop_, endPause_, endRepeat_, endNext_, endGoto_}));
    endBox->addLayout(centredRow({fadeOut_, fadeOutEditor_.container}));
    endBox->addLayout(centredRow({crossfade_, crossfadeEditor_.container}));
    auto* grid = new QGridLayout;
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(scalePx(4));
    // The rows sit in the middle column, and the outer two stay empty. With equal stretch, the
    // empty columns take up spare width on both sides and keep the rows centred.
    for (int column = 0; column < 3; ++column)
        grid->setColumnStretch(column, 1);
    auto* gotoRow = new QHBoxLayout;
    gotoRow->setContentsMargins(0, 0, 0, 0);
    gotoRow->setSpacing(scalePx(6));
    gotoRow->addWidget(gotoLabel_);
    gotoRow->addWidget(gotoCombo_, 1);
    grid->addLayout(gotoRow, 0, 1);
    auto* repeatRow = new QHBoxLayout;
    repeatRow->setContentsMargins(0, 0, 0, 0);
    repeatRow->setSpacing(scalePx(6));
    repeatRow->addWidget(repeatOptionLabel_);
    repeatRow->addWidget(repeatCountLabel_);
    repeatRow->addWidget(repeatCountEditor_.container);
    repeatRow->addWidget(repeatEndModeLabel_);
    repeatRow->addWidget(repeatEndModeCombo_, 1);
    grid->addLayout(repeatRow, 1, 1);
    endBox->addLayout(grid);
    modules->addWidget(
        createEditControlModule(uiText("edit.end_mode.title"), QStringLiteral("editEndModeModule"),
                                uiText("edit.end_mode.accessible"), endBox, modulesColumn_));
    // Spare height gathers below the last module instead of spreading the modules apart.
    modules->addStretch();
    bottomRow->addWidget(modulesColumn_, 1);

    nominalStrip_ = buildNominalStrip(content);
    bottomRow->addWidget(nominalStrip_, 0, Qt::AlignRight | Qt::AlignTop);
    // The strip gets the height the column asks for, so both end on the same line. The hint is
    // read once, which is why the modules must all be in the column by now; a module added after
    // this line would not count.
    nominalStrip_->setFixedHeight(modulesColumn_->sizeHint().height());
    contentBox->addLayout(bottomRow);

    root->addWidget(content);
    root->addStretch();
}

// Each call puts one control directly behind the one before it, so the chain has to be worked
// through from front to back: the first call places the play button after the pause button, the
// next one places the fade-in box after that. A new editor control belongs in the list at its
// place on the screen, with its step buttons right after its spin box.
void EditPanel::setTabOrderOfEditors() {
    const QList<QWidget*> chain{startPause_,
                                startPlay_,
                                fadeIn_,
                                fadeInDuration_,
                                fadeInEditor_.increaseButton,
                                fadeInEditor_.decreaseButton,
                                endStop_,
                                endPause_,
                                endRepeat_,
                                endNext_,
                                endGoto_,
                                fadeOut_,
                                fadeOutDuration_,
                                fadeOutEditor_.increaseButton,
                                fadeOutEditor_.decreaseButton,
                                crossfade_,
                                crossfadeDuration_,
                                crossfadeEditor_.increaseButton,
                                crossfadeEditor_.decreaseButton,
                                gotoCombo_,
                                repeatCount_,
                                repeatCountEditor_.increaseButton,
                                repeatCountEditor_.decreaseButton,
                                repeatEndModeCombo_};
    for (int i = 1; i < chain.size(); ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);
}

// Sets the texts in the current language. It runs at the end of construction and again on a
// language change, so it must give the same result when repeated and must keep the values, choices
// and levels now shown.
void EditPanel::retranslateUi() {
    tavrin::retranslateAudioDelayControl(nominalDelay_, "audio.delay.nominal");
    tavrin::updateEqButton(eqButton_, nominalEq_, "edit.eq.title");

    if (auto* monitor = findChild<QWidget*>(QStringLiteral("editMonitor")))
        monitor->setAccessibleName(uiText("edit.monitor_accessible"));
    meter_->setAccessibleName(uiText("edit.meter_accessible"));
    seekBar_->setAccessibleName(uiText("edit.seek_accessible"));
    updateFilePresentation();

    sectionTitle_->setText(uiText("edit.section"));
    if (auto* transport = findChild<QWidget*>(QStringLiteral("editTransportModule")))
        transport->setAccessibleName(uiText("edit.transport.accessible"));

    struct Module {
        const char* name;
        const char* title;
        const char* accessible;
    };
    // The modules have no member pointers and are found by the object names from buildLayout(). A
    // name that matches nothing is skipped without a message, so a renamed module would simply
    // keep its old texts.
    for (const Module& module :
         {Module{"editPointsModule", "edit.points.title", "edit.points.accessible"},
          Module{"editStartModeModule", "edit.start_mode.title", "edit.start_mode.accessible"},
          Module{"editEndModeModule", "edit.end_mode.title", "edit.end_mode.accessible"}}) {
        auto* widget = findChild<QWidget*>(QString::fromLatin1(module.name));
        if (!widget)
            continue;
        widget->setAccessibleName(uiText(module.accessible));
        if (auto* title = widget->findChild<QLabel*>(QStringLiteral("editControlModuleTitle")))
            title->setText(uiText(module.title));
    }

    struct Transport {
        QPushButton* button;
        const char* accessible;
        const char* toolTip;
    };
    // The captions are symbols and stay as they are. Pause and play take their tooltips from the
    // common texts, the others from texts of their own.
    for (const Transport& entry :
         {Transport{jumpToStart_, "edit.jump_start.accessible", "edit.jump_start.tooltip"},
          Transport{jumpToIn_, "edit.jump_in.accessible", "edit.jump_in.tooltip"},
          Transport{rewind_, "edit.rewind.accessible", "edit.rewind.tooltip"},
          Transport{pause_, "edit.pause.accessible", "common.pause"},
          Transport{play_, "edit.play.accessible", "common.play"},
          Transport{forward_, "edit.forward.accessible", "edit.forward.tooltip"},
          Transport{jumpToOut_, "edit.jump_out.accessible", "edit.jump_out.tooltip"},
          Transport{jumpToEnd_, "edit.jump_end.accessible", "edit.jump_end.tooltip"}}) {
        entry.button->setAccessibleName(uiText(entry.accessible));
        entry.button->setToolTip(uiText(entry.toolTip));
    }

    setIn_->setText(uiText("edit.set_in"));
    setOut_->setText(uiText("edit.set_out"));
    setIn_->setAccessibleName(uiText("edit.set_in.accessible"));
    setIn_->setToolTip(uiText("edit.set_in.tooltip"));
    setOut_->setAccessibleName(uiText("edit.set_out.accessible"));
    setOut_->setToolTip(uiText("edit.set_out.tooltip"));
    inTime_->setAccessibleName(uiText("edit.in_time.accessible"));
    inTime_->setToolTip(uiText("edit.in_time.tooltip"));
    outTime_->setAccessibleName(uiText("edit.out_time.accessible"));
    outTime_->setToolTip(uiText("edit.out_time.tooltip"));

    struct Mode {
        QPushButton* button;
        const char* text;
        const char* accessible;
        const char* toolTip;
    };
    // Start and end modes share the common captions, so both pause buttons read the same. Their
    // accessible names and tooltips differ, which tells the two apart.
    for (const Mode& mode :
         {Mode{startPause_, "common.pause", "edit.start_pause.accessible",
               "edit.start_pause.tooltip"},
          Mode{startPlay_, "common.play", "edit.start_play.accessible", "edit.start_play.tooltip"},
          Mode{endStop_, "common.stop", "edit.end_stop.accessible", "edit.end_stop.tooltip"},
          Mode{endPause_, "common.pause", "edit.end_pause.accessible", "edit.end_pause.tooltip"},
          Mode{endRepeat_, "common.repeat", "edit.end_repeat.accessible",
               "edit.end_repeat.tooltip"},
          Mode{endNext_, "common.next", "edit.end_next.accessible", "edit.end_next.tooltip"},
          Mode{endGoto_, "common.goto", "edit.end_goto.accessible", "edit.end_goto.tooltip"}}) {
        mode.button->setText(upper(mode.text));
        mode.button->setAccessibleName(uiText(mode.accessible));
        mode.button->setToolTip(uiText(mode.toolTip));
    }

    fadeIn_->setText(uiText("edit.fade_in"));
    fadeIn_->setAccessibleName(uiText("edit.fade_in.accessible"));
    fadeOut_->setText(uiText("edit.fade_out"));
    fadeOut_->setAccessibleName(uiText("edit.fade_out.accessible"));
    crossfade_->setText(uiText("edit.end_crossfade"));
    crossfade_->setAccessibleName(uiText("edit.end_crossfade.accessible"));
    // These three names must be set before the calls below, which build the step buttons' texts
    // from them.
    fadeInDuration_->setAccessibleName(uiText("edit.fade_in_duration.accessible"));
    fadeOutDuration_->setAccessibleName(uiText("edit.fade_out_duration.accessible"));
    crossfadeDuration_->setAccessibleName(uiText("edit.end_crossfade_duration.accessible"));
    retranslateFadeDurationButtons(fadeInDuration_, fadeInEditor_.increaseButton,
                                   fadeInEditor_.decreaseButton);
    retranslateFadeDurationButtons(fadeOutDuration_, fadeOutEditor_.increaseButton,
                                   fadeOutEditor_.decreaseButton);
    retranslateFadeDurationButtons(crossfadeDuration_, crossfadeEditor_.increaseButton,
                                   crossfadeEditor_.decreaseButton);
    fadeIn_->setToolTip(uiText("edit.fade_in.tooltip"));
    fadeOut_->setToolTip(uiText("edit.fade_out.tooltip"));
    crossfade_->setToolTip(uiText("edit.end_crossfade.tooltip"));

    gotoLabel_->setText(uiText("edit.goto_target"));
    gotoCombo_->setAccessibleName(uiText("edit.goto_target.accessible"));
    gotoCombo_->setToolTip(uiText("edit.goto_target.tooltip"));
    // The entries are updated with the target of the current settings, or 0 when no settings are
    // loaded, so a change of language does not drop the choice.
    updateGotoTargetItems(editorSettings_ ? editorSettings_->gotoTargetItemId : 0);

    repeatOptionLabel_->setText(uiText("edit.repeat_option"));
    repeatCountLabel_->setText(uiText("edit.repeat_count"));
    repeatEndModeLabel_->setText(uiText("edit.repeat_end_mode"));
    repeatCount_->setAccessibleName(uiText("edit.repeat_count.accessible"));
    repeatCount_->setToolTip(uiText("edit.repeat_count.tooltip"));
    const QString increase = uiText("edit.repeat_count.increase.accessible");
    const QString decrease = uiText("edit.repeat_count.decrease.accessible");
    repeatCountEditor_.increaseButton->setAccessibleName(increase);
    repeatCountEditor_.increaseButton->setToolTip(increase);
    repeatCountEditor_.decreaseButton->setAccessibleName(decrease);
    repeatCountEditor_.decreaseButton->setToolTip(decrease);
    repeatEndModeCombo_->setAccessibleName(uiText("edit.repeat_end_mode.accessible"));
    repeatEndModeCombo_->setToolTip(uiText("edit.repeat_end_mode.tooltip"));
    // Without loaded settings the list falls back to Pause, the same end mode that buildWidgets()
    // checks at the start.
    updateRepeatEndModeItems(editorSettings_ ? editorSettings_->repeatEndMode
                                             : PlaylistRepeatEndMode::Pause);

    if (auto* strip = findChild<QWidget*>(QStringLiteral("editNominalVolumeStrip")))
        strip->setAccessibleName(uiText("edit.nominal_strip.accessible"));
    inputSignal_->setAccessibleName(uiText("edit.input_signal.accessible"));
    if (auto* label = findChild<QLabel*>(QStringLiteral("editNominalVolumeLabel")))
        label->setText(uiText("edit.nominal_volume"));

    updateEditPointButtonAppearance();
    // The stored levels and signal states are applied again, so a language change does not reset
    // what the meter and the signal label show.
    setAudioLevel(peakLeftDb_, peakRightDb_, peakClipping_);
    inputSignalShown_ = false;
    setInputSignalAppearance(inputSignalActive_, inputSignalClipped_);
}

// Qt sends this event to widgets when a translator is installed or removed, so the panel follows
// the new language without being rebuilt.
void EditPanel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        retranslateUi();
}

// Watches two widgets. Input on the target combo box announces that its list is about to be used,
// and the wheel over the monitor becomes frame steps. Events of other objects, and those not used
// here, go on to the base class.
bool EditPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == gotoCombo_) {
        const QEvent::Type type = event->type();
        // The filter runs before the combo box sees the event, so a directly connected receiver
        // can fill the list before it opens or its selection moves. The event is passed on
        // afterwards and works as usual.
        if (type == QEvent::MouseButtonPress || type == QEvent::KeyPress || type == QEvent::Wheel)
            Q_EMIT gotoTargetsWanted();
        return QObject::eventFilter(watched, event);
    }
    if (watched != monitor_)
        return QObject::eventFilter(watched, event);
    // A part of a notch left over from an earlier turn must not count toward the next one once the
    // pointer has left the monitor.
    if (event->type() == QEvent::Leave) {
        wheelRemainder_ = 0;
    } else if (event->type() == QEvent::Wheel && seekBar_->isEnabled()) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        const int delta = wheel->angleDelta().y();
        // A purely sideways scroll has no vertical part and is passed on instead of being
        // consumed.
        if (delta != 0) {
            // Wheels and touchpads may report less than the 120 units of a full notch, so the
            // parts are added up. Three moves of 50 give 50, 100 and 150; the third sends one step
            // back and keeps 30. Division and remainder both round toward zero, so -150 sends one
            // step forward and keeps -30.
            const int sum = wheelRemainder_ + delta;
            wheelRemainder_ = sum % 120;
            wheel->accept();
            // Away from the operator (positive) steps back, toward the operator steps forward.
            if (sum >= 120 || sum <= -120)
                Q_EMIT frameStepRequested(-(sum / 120));
            // The event ends here even when the sum is still short of a notch, so nothing further
            // up scrolls along with it.
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

// Draws the outline around the monitor while there is a file text. A panel paints beneath its
// children, so the monitor covers whatever falls inside its own rectangle and the glow shows
// around it. Code that changes the file text between empty and filled must also have the panel
// repainted.
void EditPanel::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (!videoSurface_ || fileText_.isEmpty())
        return;
    QPainter painter(this);
    // The monitor sits inside nested containers, so its own position is relative to its frame.
    // Mapping its corner gives the place in the panel's coordinates, which the painter uses.
    const QPoint corner = monitor_->mapTo(this, QPoint(0, 0));
    tavrin::drawMonitorNeonOutline(painter, QRectF(corner, QSizeF(monitor_->size())),
                                   QColor(QStringLiteral("#5fc36a")));
}
