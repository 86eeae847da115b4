#include "onair/program_panel.h"

#include "audio_routing/vst_buttons.h"
#include "audio_routing/vst_service.h"
#include "frame/controller_settings_location.h"
#include "frame/focus_helpers.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "onair/audio_delay_control.h"
#include "onair/audio_fader_widget.h"
#include "onair/audio_meter_widget.h"
#include "onair/hardware_panel_widget.h"
#include "onair/program_panel_internal.h"
#include "onair/range_marker_slider.h"
#include "operations/controller_operations.h"

#include <QAction>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStackedLayout>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

using tavrin::scalePx;
using tavrin::scaleSize;
using tavrin::uiText;

namespace tavrin::program_panel {

void restyle(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

void setButtonActive(QWidget* button, bool active) {
    if (button->property("active").toBool() == active && button->property("active").isValid())
        return;
    button->setProperty("active", active);
    restyle(button);
}

QIcon backgroundSwatch(const QColor& colour) {
    const QSize size = scaleSize(22, 12);
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        painter.setPen(QColor(QStringLiteral("#92999f")));
        painter.setBrush(colour);
        painter.drawRect(QRect(0, 0, size.width() - 1, size.height() - 1));
    }
    return QIcon(pixmap);
}

bool savedRemainingTotal() {
    const QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    return settings.value(QStringLiteral("time/remainingTotal"), false).toBool();
}

}  // namespace tavrin::program_panel

using namespace tavrin::program_panel;

namespace {

constexpr std::array<double, 7> kRates{0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0};
constexpr std::array<const char*, 7> kRateNames{
    "programPlaybackRate050Button", "programPlaybackRate075Button", "programPlaybackRate100Button",
    "programPlaybackRate125Button", "programPlaybackRate150Button", "programPlaybackRate200Button",
    "programPlaybackRate300Button"};

QVBoxLayout* moduleLayout(QWidget* module) {
    auto* layout = new QVBoxLayout(module);
    layout->setContentsMargins(scalePx(10), scalePx(2), scalePx(10), scalePx(8));
    layout->setSpacing(scalePx(2));
    return layout;
}

QLabel* moduleTitle(QWidget* parent, int height) {
    auto* title = new QLabel(parent);
    title->setObjectName("programControlModuleTitle");
    title->setAlignment(Qt::AlignCenter);
    title->setFixedHeight(scalePx(height));
    return title;
}

HardwarePanelWidget* module(QWidget* parent) {
    auto* widget = new HardwarePanelWidget(parent);
    widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return widget;
}

QPushButton* transportButton(QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setFixedSize(scaleSize(100, 24));
    button->setProperty("active", false);
    return button;
}

QWidget* meterOverlay(QWidget* container, QWidget* meter, QWidget* lamp) {
    auto* stack = new QStackedLayout(container);
    stack->setStackingMode(QStackedLayout::StackAll);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(meter);
    auto* overlay = new QWidget(container);
    overlay->setObjectName("transparentOverlay");
    auto* layout = new QVBoxLayout(overlay);
    layout->setContentsMargins(0, 0, 0, scalePx(9));
    layout->addStretch();
    layout->addWidget(lamp, 0, Qt::AlignHCenter);
    stack->addWidget(overlay);
    stack->setCurrentWidget(overlay);
    return overlay;
}

QString upper(const char* id) {
    return uiText(id).toUpper();
}

template <typename Widget>
void setAccessibleNameIfChanged(Widget* widget, const QString& name) {
    if (widget->accessibleName() != name)
        widget->setAccessibleName(name);
}

}  // namespace

ProgramPanel::ProgramPanel(QWidget* parent, ControllerOperations* operations)
    : QWidget(parent), operations_(operations ? operations : new ControllerOperations(this)) {
    buildWidgets();
    fadeAnimation_ = new QVariantAnimation(this);
    fadeAnimation_->setObjectName(QStringLiteral("programManualFadeAnimation"));
    fadeAnimation_->setEasingCurve(QEasingCurve::Linear);
    connect(fadeAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        AudioFaderWidget* fader = fadeTarget_ == ManualFadeTarget::Item     ? itemFader_
                                  : fadeTarget_ == ManualFadeTarget::Master ? masterFader_
                                                                            : nullptr;
        if (!fader)
            return;
        if (!fadeRenderer_.level) {
            fader->setLinearGain(value.toDouble());
            return;
        }
        const QSignalBlocker blocker(fader);
        fader->setLinearGain(fadeRenderer_.level(fadeTarget_));
        fader->update();
    });
    connect(fadeAnimation_, &QVariantAnimation::finished, this, [this] {
        if (fadeRenderer_.level) {
            // The sound has got there by now; the fader shows the end and says so once.
            AudioFaderWidget* fader =
                fadeTarget_ == ManualFadeTarget::Item ? itemFader_ : masterFader_;
            if (fadeTarget_ != ManualFadeTarget::None) {
                {
                    const QSignalBlocker blocker(fader);
                    fader->setLinearGain(fadeAnimation_->endValue().toDouble());
                    fader->update();
                }
                if (fader == itemFader_)
                    Q_EMIT itemVolumeChanged(fader->linearGain());
                else
                    Q_EMIT masterVolumeChanged(fader->linearGain());
            }
        }
        if (activeFadeButton_)
            setButtonActive(activeFadeButton_, false);
        activeFadeButton_ = nullptr;
        fadeTarget_ = ManualFadeTarget::None;
    });
    wireButtons();
    bindActions();
    itemFader_->installEventFilter(this);
    masterFader_->installEventFilter(this);
    setFocusOrder();

    setPlaybackState(false, false);
    setFtbButtonActive(false);
    updateDskControls();
    setMuteAppearance(false, masterFaderAtSilence());
    setInputSignalAppearance(false, false);
    resetAudioPresentation();
    tavrin::preserveFocusOnButtonClick(this);
    retranslateUi();
}

ProgramPanel::~ProgramPanel() = default;

QWidget* ProgramPanel::monitorWindow() const {
    return monitor_;
}

ProgramPanel::FadeControlWidgets ProgramPanel::createFadeControl(const QString& base,
                                                                 const QString& text,
                                                                 QWidget* parent) {
    FadeControlWidgets control;
    control.container = new QWidget(parent);
    control.container->setObjectName(base + QStringLiteral("Control"));
    control.container->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(control.container);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(scalePx(4));

    control.fadeButton = new QPushButton(text, control.container);
    control.fadeButton->setObjectName(base + QStringLiteral("Button"));
    control.fadeButton->setProperty("programFadeButton", true);
    control.fadeButton->setProperty("active", false);
    control.fadeButton->setFixedSize(scaleSize(34, 24));

    auto* duration = new QWidget(control.container);
    duration->setObjectName(base + QStringLiteral("DurationControl"));
    duration->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* durationRow = new QHBoxLayout(duration);
    durationRow->setContentsMargins(0, 0, 0, 0);
    durationRow->setSpacing(scalePx(1));

    auto* spin = new QDoubleSpinBox(duration);
    spin->setObjectName(base + QStringLiteral("DurationSpinBox"));
    spin->setProperty("fadeDurationSpinBox", true);
    spin->setButtonSymbols(QAbstractSpinBox::NoButtons);
    spin->setDecimals(1);
    spin->setRange(0.1, 60.0);
    spin->setSingleStep(0.1);
    spin->setValue(3.0);
    spin->setSuffix(QStringLiteral(" s"));
    spin->setFixedSize(scaleSize(41, 24));
    spin->setKeyboardTracking(false);
    control.durationSpinBox = spin;

    auto* arrows = new QWidget(duration);
    arrows->setFixedSize(scaleSize(18, 24));
    auto* arrowColumn = new QVBoxLayout(arrows);
    arrowColumn->setContentsMargins(0, 0, 0, 0);
    arrowColumn->setSpacing(0);
    auto makeArrow = [&](const QString& name, Qt::ArrowType type) {
        auto* arrow = new QToolButton(arrows);
        arrow->setObjectName(name);
        arrow->setArrowType(type);
        arrow->setProperty("fadeDurationStepButton", true);
        arrow->setAutoRepeat(true);
        arrow->setAutoRepeatDelay(400);
        arrow->setAutoRepeatInterval(80);
        arrow->setFixedSize(scaleSize(18, 12));
        arrow->setFocusPolicy(Qt::StrongFocus);
        arrowColumn->addWidget(arrow);
        return arrow;
    };
    control.increaseButton =
        makeArrow(base + QStringLiteral("DurationIncreaseButton"), Qt::UpArrow);
    control.decreaseButton =
        makeArrow(base + QStringLiteral("DurationDecreaseButton"), Qt::DownArrow);
    connect(control.increaseButton, &QToolButton::clicked, spin, &QDoubleSpinBox::stepUp);
    connect(control.decreaseButton, &QToolButton::clicked, spin, &QDoubleSpinBox::stepDown);

    durationRow->addWidget(spin);
    durationRow->addWidget(arrows);
    duration->setFixedSize(spin->width() + scalePx(1) + arrows->width(), scalePx(24));
    row->addWidget(control.fadeButton);
    row->addWidget(duration);
    control.container->setFixedSize(duration->width() + scalePx(4) + control.fadeButton->width(),
                                    scalePx(24));
    return control;
}

void ProgramPanel::buildWidgets() {
    setObjectName("programControlPanel");
    setAttribute(Qt::WA_StyledBackground, true);
    setFixedWidth(scalePx(616));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);

    monitor_ = new QWidget(this);
    monitor_->setObjectName("onAirMonitor");
    monitor_->setAttribute(Qt::WA_NativeWindow, true);
    monitor_->setFixedSize(scaleSize(592, 333));
    monitor_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    monitor_->winId();

    sectionTitle_ = new QLabel(this);
    sectionTitle_->setObjectName("programSectionTitle");
    backgroundButton_ = new QToolButton(this);
    backgroundButton_->setObjectName("programBackgroundColorButton");
    backgroundButton_->setFixedSize(scaleSize(42, 22));
    backgroundButton_->setIconSize(scaleSize(22, 12));
    backgroundButton_->setFocusPolicy(Qt::StrongFocus);
    backgroundButton_->setPopupMode(QToolButton::InstantPopup);
    backgroundMenu_ = new QMenu(backgroundButton_);
    backgroundMenu_->setObjectName("programBackgroundColorMenu");
    backgroundTitle_ = backgroundMenu_->addAction(QString());
    backgroundTitle_->setObjectName(QStringLiteral("programBackgroundColorTitle"));
    backgroundTitle_->setEnabled(false);
    QFont titleFont = backgroundTitle_->font();
    titleFont.setWeight(QFont::Bold);
    backgroundTitle_->setFont(titleFont);
    const std::array<QColor, 4> colours{QColor(Qt::black), QColor(QStringLiteral("#00ff00")),
                                        QColor(QStringLiteral("#0000ff")), QColor(Qt::white)};
    for (std::size_t i = 0; i < colours.size(); ++i) {
        QAction* action = backgroundMenu_->addAction(backgroundSwatch(colours[i]), QString());
        action->setCheckable(true);
        action->setData(colours[i]);
        connect(action, &QAction::triggered, this, [this, action] {
            updateBackgroundPresentation();
            Q_EMIT playerBackgroundRequested(action->data().value<QColor>());
        });
        backgroundActions_[i] = action;
    }
    backgroundOther_ = backgroundMenu_->addAction(QString());
    connect(backgroundOther_, &QAction::triggered, this, &ProgramPanel::chooseOtherBackground);
    backgroundButton_->setMenu(backgroundMenu_);

    fileLabel_ = new QLabel(this);
    fileLabel_->setObjectName("onAirFileLabel");
    // Item names come from files and operators: never rich text.
    fileLabel_->setTextFormat(Qt::PlainText);
    fileLabel_->setText(uiText("program.file.none_on_air"));
    fileLabel_->setAccessibleName(uiText("program.file.none_accessible"));
    fileLabel_->setAlignment(Qt::AlignCenter);
    fileLabel_->setMinimumHeight(scalePx(22));
    fileLabel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    fileLabel_->setProperty("fault", false);

    actionPanel_ = new QWidget(this);
    actionPanel_->setObjectName("programActionPanel");
    actionPanel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    effectsPanel_ = new QWidget(this);
    effectsPanel_->setObjectName("programEffectsActionPanel");
    effectsPanel_->setAttribute(Qt::WA_StyledBackground, true);
    effectsPanel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    dskOn_ = transportButton(effectsPanel_);
    dskOn_->setObjectName("dskOnButton");
    dskOn_->setText(QStringLiteral("DSK"));
    dskOn_->setCheckable(true);
    dskOn_->setProperty("modeButton", true);
    dskPlay_ = transportButton(effectsPanel_);
    dskPlay_->setObjectName("dskPlayButton");
    dskPause_ = transportButton(effectsPanel_);
    dskPause_->setObjectName("dskPauseButton");

    transportPanel_ = new QWidget(actionPanel_);
    transportPanel_->setObjectName("programTransportActionPanel");
    transportPanel_->setAttribute(Qt::WA_StyledBackground, true);
    transportPanel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    offAir_ = transportButton(transportPanel_);
    offAir_->setObjectName("offAirButton");
    play_ = transportButton(transportPanel_);
    play_->setObjectName("programPlayButton");
    pause_ = transportButton(transportPanel_);
    pause_->setObjectName("programPauseButton");
    ftbPanel_ = new QWidget(actionPanel_);
    ftbPanel_->setObjectName("programFtbActionPanel");
    ftbPanel_->setAttribute(Qt::WA_StyledBackground, true);
    ftbPanel_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    ftb_ = transportButton(ftbPanel_);
    ftb_->setObjectName("ftbButton");
    ftb_->setText(QStringLiteral("FTB"));

    seekBar_ = new RangeMarkerSlider(this);
    seekBar_->setObjectName("programSeekBar");
    seekBar_->setHardwareSkinMode(true, RangeMarkerSlider::HardwareAccent::OnAir);
    seekBar_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    // REMAIN.
    remainingModule_ = module(this);
    remainingModule_->setObjectName("programRemainingModule");
    auto* remainingLayout = moduleLayout(remainingModule_);
    auto* remainingHeader = new QWidget(remainingModule_);
    remainingHeader->setObjectName(QStringLiteral("programRemainingHeader"));
    remainingHeader->setFixedHeight(scalePx(19));
    auto* headerRow = new QHBoxLayout(remainingHeader);
    headerRow->setContentsMargins(0, 0, 0, 0);
    auto* balance = new QWidget(remainingHeader);
    balance->setFixedWidth(scalePx(48));
    remainingTitle_ = moduleTitle(remainingHeader, 19);
    totalModeButton_ = new QPushButton(remainingHeader);
    totalModeButton_->setObjectName(QStringLiteral("programRemainingTotalModeButton"));
    totalModeButton_->setProperty("remainingModeButton", true);
    totalModeButton_->setCheckable(true);
    totalModeButton_->setFixedSize(scaleSize(48, 19));
    totalModeButton_->setChecked(savedRemainingTotal());
    headerRow->addWidget(balance);
    headerRow->addWidget(remainingTitle_, 1);
    headerRow->addWidget(totalModeButton_);
    remainingLabel_ = new QLabel(remainingModule_);
    remainingLabel_->setObjectName("programRemainingTime");
    remainingLabel_->setAlignment(Qt::AlignCenter);
    remainingLabel_->setFixedHeight(scalePx(44));
    remainingLabel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    remainingLabel_->setProperty("endingSoon", false);
    QFont timeFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    timeFont.setPointSizeF(22.0 * tavrin::uiScale());
    timeFont.setWeight(QFont::DemiBold);
    remainingLabel_->setFont(timeFont);
    remainingLayout->addWidget(remainingHeader);
    remainingLayout->addWidget(remainingLabel_);

    // END MODE.
    endModeModule_ = module(this);
    endModeModule_->setObjectName("programEndModeModule");
    auto* endModeLayout = moduleLayout(endModeModule_);
    endModeTitle_ = moduleTitle(endModeModule_, 15);
    endModeValue_ = new QLabel(endModeModule_);
    endModeValue_->setObjectName("programEndModeValue");
    endModeValue_->setAlignment(Qt::AlignCenter);
    endModeValue_->setMinimumHeight(scalePx(30));
    endModeValue_->setWordWrap(true);
    endModeValue_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    endModeLayout->addWidget(endModeTitle_);
    endModeLayout->addWidget(endModeValue_);

    // Speed.
    rateModule_ = module(this);
    rateModule_->setObjectName("programPlaybackRateModule");
    auto* rateLayout = moduleLayout(rateModule_);
    rateTitle_ = moduleTitle(rateModule_, 15);
    auto* rateRow = new QHBoxLayout;
    rateRow->setContentsMargins(0, 0, 0, 0);
    rateRow->setSpacing(scalePx(8));
    rateRow->setAlignment(Qt::AlignCenter);
    for (std::size_t i = 0; i < kRates.size(); ++i) {
        auto* button = new QPushButton(QString::number(kRates[i], 'g', 6), rateModule_);
        button->setObjectName(QLatin1String(kRateNames[i]));
        button->setProperty("playbackRateButton", true);
        button->setProperty("modeButton", true);
        button->setProperty("playbackRate", kRates[i]);
        button->setCheckable(true);
        button->setAutoExclusive(true);
        button->setFocusPolicy(Qt::StrongFocus);
        button->setFixedSize(scaleSize(38, 20));
        rateRow->addWidget(button, 1);
        rateButtons_[i] = button;
    }
    rateLayout->addWidget(rateTitle_);
    rateLayout->addLayout(rateRow);
    setPlaybackRate(1.0);
    setPlaybackRateControlsEnabled(false);

    // BGM.
    bgmModule_ = module(this);
    bgmModule_->setObjectName("programBgmControlModule");
    bgmModule_->setProperty("error", false);
    auto* bgmLayout = new QVBoxLayout(bgmModule_);
    bgmLayout->setContentsMargins(scalePx(8), scalePx(3), scalePx(8), scalePx(5));
    bgmLayout->setSpacing(scalePx(4));
    auto* bgmRow1 = new QHBoxLayout;
    bgmRow1->setSpacing(scalePx(5));
    bgmTitle_ = new QLabel(bgmModule_);
    bgmTitle_->setObjectName("programControlModuleTitle");
    bgmItemLabel_ = new QLabel(bgmModule_);
    bgmItemLabel_->setObjectName("programBgmItemLabel");
    // Item names come from files and operators: never rich text.
    bgmItemLabel_->setTextFormat(Qt::PlainText);
    bgmItemLabel_->setMinimumWidth(0);
    bgmItemLabel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    bgmItemLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    bgmSignal_ = new QLabel(QStringLiteral("SIG"), bgmModule_);
    bgmSignal_->setObjectName("programBgmSignalIndicator");
    bgmSignal_->setProperty("active", false);
    bgmSignal_->setProperty("clipped", false);
    bgmSignal_->setAlignment(Qt::AlignCenter);
    bgmSignal_->setFixedSize(scaleSize(28, 18));
    bgmRow1->addWidget(bgmTitle_);
    bgmRow1->addWidget(bgmItemLabel_, 1);
    bgmRow1->addWidget(bgmSignal_);
    auto* bgmRow2 = new QHBoxLayout;
    bgmRow2->setSpacing(scalePx(6));
    auto bgmButton = [this]() {
        auto* button = new QPushButton(bgmModule_);
        button->setProperty("bgmTransportButton", true);
        button->setProperty("active", false);
        button->setFixedSize(scaleSize(64, 20));
        return button;
    };
    bgmStop_ = bgmButton();
    bgmStop_->setObjectName("programBgmStopButton");
    bgmPlay_ = bgmButton();
    bgmPlay_->setObjectName("programBgmPlayButton");
    bgmPause_ = bgmButton();
    bgmPause_->setObjectName("programBgmPauseButton");
    bgmFaderButton_ = new QPushButton(bgmModule_);
    bgmFaderButton_->setObjectName(QStringLiteral("programBgmFaderButton"));
    bgmFaderButton_->setCheckable(true);
    bgmFaderButton_->setProperty("bgmTransportButton", true);
    bgmFaderButton_->setFixedHeight(scalePx(20));
    bgmFaderButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    bgmRow2->addStretch();
    bgmRow2->addWidget(bgmStop_);
    bgmRow2->addWidget(bgmPlay_);
    bgmRow2->addWidget(bgmPause_);
    bgmRow2->addWidget(bgmFaderButton_);
    bgmRow2->addStretch();
    bgmLayout->addLayout(bgmRow1);
    bgmLayout->addLayout(bgmRow2);
    bgmBlinkTimer_ = new QTimer(this);
    bgmBlinkTimer_->setObjectName(QStringLiteral("programBgmFadeBlinkTimer"));
    bgmBlinkTimer_->setInterval(300);
    bgmFadeIn_ =
        createFadeControl(QStringLiteral("programBgmFadeIn"), QStringLiteral("F/I"), bgmModule_);
    bgmFadeOut_ =
        createFadeControl(QStringLiteral("programBgmFadeOut"), QStringLiteral("F/O"), bgmModule_);
    bgmModule_->hide();

    // Document pages.
    documentPanel_ = module(this);
    documentPanel_->setObjectName("powerPointNavigationPanel");
    auto* documentLayout = moduleLayout(documentPanel_);
    documentTitle_ = moduleTitle(documentPanel_, 15);
    auto* documentRow = new QHBoxLayout;
    documentRow->setSpacing(scalePx(6));
    documentPrevious_ = new QPushButton(documentPanel_);
    documentPrevious_->setObjectName("powerPointPreviousButton");
    documentPrevious_->setMinimumHeight(scalePx(24));
    documentPosition_ = new QLabel(QStringLiteral("0 / 0"), documentPanel_);
    documentPosition_->setObjectName(QStringLiteral("powerPointPositionLabel"));
    documentPosition_->setAlignment(Qt::AlignCenter);
    documentPosition_->setMinimumWidth(scalePx(68));
    documentNext_ = new QPushButton(documentPanel_);
    documentNext_->setObjectName("powerPointNextButton");
    documentNext_->setMinimumHeight(scalePx(24));
    documentRow->addWidget(documentPrevious_);
    documentRow->addWidget(documentPosition_);
    documentRow->addWidget(documentNext_);
    documentLayout->addWidget(documentTitle_);
    documentLayout->addLayout(documentRow);
    documentPanel_->hide();

    // Master audio strip.
    strip_ = new HardwarePanelWidget(this);
    strip_->setObjectName("programMasterAudioStrip");
    strip_->divided = 1;
    strip_->setAttribute(Qt::WA_StyledBackground, true);
    strip_->setFixedWidth(scalePx(224));
    strip_->setMinimumHeight(scalePx(400));
    strip_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);

    itemFaderLabel_ = new QLabel(strip_);
    itemFaderLabel_->setObjectName("itemFaderLabel");
    itemFaderLabel_->setFixedHeight(scalePx(16));
    itemFaderLabel_->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
    auto* itemGroup = new QWidget(strip_);
    itemGroup->setObjectName(QStringLiteral("programItemFaderMeterGroup"));
    itemGroup->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* itemRow = new QHBoxLayout(itemGroup);
    itemRow->setContentsMargins(0, 0, 0, 0);
    itemRow->setSpacing(scalePx(8));
    itemRow->setAlignment(Qt::AlignCenter);
    itemFader_ = new AudioFaderWidget(AudioFaderWidget::Item, itemGroup);
    itemFader_->setObjectName(QStringLiteral("programItemFader"));
    itemFader_->setExtendedTopRange(true);
    bgmFader_ = new AudioFaderWidget(AudioFaderWidget::Item, itemGroup);
    bgmFader_->setObjectName(QStringLiteral("programBgmFader"));
    bgmFader_->setProperty("blueFaderCap", true);
    bgmFader_->setAccessibleName(QStringLiteral("BGM"));
    bgmFader_->setExtendedTopRange(true);
    bgmFader_->hide();
    itemMeterContainer_ = new QWidget(itemGroup);
    itemMeterContainer_->setObjectName(QStringLiteral("programItemMeterContainer"));
    itemMeterContainer_->setFixedWidth(scalePx(25));
    itemMeterContainer_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    itemMeter_ = new AudioMeterWidget(itemMeterContainer_);
    itemMeter_->setObjectName(QStringLiteral("programItemAudioMeter"));
    itemMeter_->setCompactStripMode(true);
    itemMeter_->setExtendedTopRange(true);
    itemSignal_ = new QLabel(QStringLiteral("SIG"));
    itemSignal_->setObjectName("programItemInputSignal");
    itemSignal_->setFixedSize(scaleSize(25, 22));
    itemSignal_->setAlignment(Qt::AlignCenter);
    itemSignal_->setProperty("signalActive", false);
    itemSignal_->setProperty("signalClipped", false);
    meterOverlay(itemMeterContainer_, itemMeter_, itemSignal_);
    bgmMeter_ = new AudioMeterWidget(itemGroup);
    bgmMeter_->setObjectName(QStringLiteral("programBgmAudioMeter"));
    bgmMeter_->setAccessibleName(QStringLiteral("BGM Post-Fader"));
    bgmMeter_->setToolTip(QStringLiteral("BGM Post-Fader"));
    bgmMeter_->setFixedWidth(scalePx(25));
    bgmMeter_->setCompactStripMode(true);
    bgmMeter_->setExtendedTopRange(true);
    bgmMeter_->hide();
    itemRow->addWidget(itemFader_);
    itemRow->addWidget(bgmFader_);
    itemRow->addWidget(itemMeterContainer_);
    itemRow->addWidget(bgmMeter_);

    itemFadeIn_ =
        createFadeControl(QStringLiteral("programItemFadeIn"), QStringLiteral("F/I"), strip_);
    itemFadeOut_ =
        createFadeControl(QStringLiteral("programItemFadeOut"), QStringLiteral("F/O"), strip_);

    auto* separator = new QFrame(strip_);
    separator->setObjectName("faderSeparator");
    separator->setFrameShape(QFrame::VLine);
    separator->setFrameShadow(QFrame::Plain);

    masterFaderLabel_ = new QLabel(strip_);
    masterFaderLabel_->setObjectName("masterFaderLabel");
    masterFaderLabel_->setFixedHeight(scalePx(16));
    masterFaderLabel_->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
    auto* masterGroup = new QWidget(strip_);
    masterGroup->setObjectName(QStringLiteral("programMasterFaderMeterGroup"));
    masterGroup->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* masterRow = new QHBoxLayout(masterGroup);
    masterRow->setContentsMargins(0, 0, 0, 0);
    masterRow->setSpacing(scalePx(8));
    masterRow->setAlignment(Qt::AlignCenter);
    masterFader_ = new AudioFaderWidget(AudioFaderWidget::Master, masterGroup);
    masterFader_->setObjectName(QStringLiteral("programMasterFader"));
    masterFader_->setExtendedTopRange(true);
    auto* masterMeterContainer = new QWidget(masterGroup);
    masterMeterContainer->setObjectName(QStringLiteral("programMasterMeterContainer"));
    masterMeterContainer->setFixedWidth(scalePx(25));
    masterMeterContainer->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    masterMeter_ = new AudioMeterWidget(masterMeterContainer);
    masterMeter_->setObjectName(QStringLiteral("programAudioMeter"));
    masterMeter_->setCompactStripMode(true);
    masterMeter_->setExtendedTopRange(true);
    mute_ = new QPushButton;
    mute_->setObjectName("programMasterMute");
    mute_->setCheckable(true);
    mute_->setFixedSize(scaleSize(25, 22));
    mute_->setProperty("effectivelyMuted", false);
    mute_->setProperty("explicitlyMuted", false);
    meterOverlay(masterMeterContainer, masterMeter_, mute_);
    masterRow->addWidget(masterFader_);
    masterRow->addWidget(masterMeterContainer);

    masterFadeIn_ =
        createFadeControl(QStringLiteral("programMasterFadeIn"), QStringLiteral("F/I"), strip_);
    masterFadeOut_ =
        createFadeControl(QStringLiteral("programMasterFadeOut"), QStringLiteral("F/O"), strip_);

    auto eqButton = [this]() {
        auto* button = new QPushButton(QStringLiteral("EQ"), strip_);
        button->setProperty("programFadeButton", true);
        button->setProperty("eqAdjusted", false);
        button->setFixedSize(scaleSize(34, 20));
        return button;
    };
    masterEqButton_ = eqButton();
    masterEqButton_->setObjectName("programMasterEqButton");
    masterDelay_ = new tavrin::AudioDelayControl(strip_, QStringLiteral("programMasterDelaySpin"));
    itemEqButton_ = eqButton();
    itemEqButton_->setObjectName("programItemEqButton");
    itemEqButton_->setEnabled(false);
    itemDelay_ = new tavrin::AudioDelayControl(strip_, QStringLiteral("programItemDelaySpin"));
    itemDelay_->spinBox()->setEnabled(false);
    tavrin::bindVstButton(itemEqButton_, tavrin::VstSlot::ITEM);
    tavrin::bindVstButton(masterEqButton_, tavrin::VstSlot::MASTER);
    // Plug-ins switched off hand the buttons back to the EQ texts.
    connect(tavrin::VstService::instance(), &tavrin::VstService::changed, this, [this] {
        tavrin::updateEqButton(itemEqButton_, itemEq_, "item.eq.title");
        updateMasterEqPresentation();
    });

    for (const FadeControlWidgets* control :
         {&itemFadeIn_, &itemFadeOut_, &masterFadeIn_, &masterFadeOut_, &bgmFadeIn_, &bgmFadeOut_})
        control->fadeButton->setFixedHeight(scalePx(20));
    bgmFadeIn_.container->hide();
    bgmFadeOut_.container->hide();

    // Return timer.
    timerModule_ = new HardwarePanelWidget(this);
    timerModule_->setObjectName(QStringLiteral("operatorTimerControlModule"));
    timerModule_->setFixedWidth(scalePx(224));
    timerModule_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* timerLayout = moduleLayout(timerModule_);
    timerTitle_ = new QLabel(timerModule_);
    timerTitle_->setObjectName("operatorTimerTitle");
    timerTitle_->setAlignment(Qt::AlignCenter);
    timerTitle_->setFixedHeight(scalePx(15));
    auto* timerGrid = new QGridLayout;
    timerGrid->setSpacing(scalePx(4));
    for (int column = 0; column < 3; ++column)
        timerGrid->setColumnStretch(column, 1);
    timerRemaining_ = new QLabel(QStringLiteral("05:00"), timerModule_);
    timerRemaining_->setObjectName("operatorTimerRemaining");
    timerRemaining_->setFixedSize(scaleSize(132, 28));
    timerRemaining_->setFont(timeFont);
    timerRemaining_->setAlignment(Qt::AlignCenter);
    auto timerButton = [this]() {
        auto* button = new QPushButton(timerModule_);
        button->setProperty("operatorTimerButton", true);
        button->setProperty("active", false);
        button->setAutoDefault(false);
        button->setFixedHeight(scalePx(20));
        return button;
    };
    timerSettings_ = timerButton();
    timerSettings_->setObjectName("operatorTimerSettingsButton");
    timerStart_ = timerButton();
    timerStart_->setObjectName("operatorTimerStart");
    timerPause_ = timerButton();
    timerPause_->setObjectName("operatorTimerPause");
    timerReset_ = timerButton();
    timerReset_->setObjectName("operatorTimerReset");
    timerGrid->addWidget(timerRemaining_, 0, 0, 1, 2, Qt::AlignLeft);
    timerGrid->addWidget(timerSettings_, 0, 2);
    timerGrid->addWidget(timerStart_, 1, 0);
    timerGrid->addWidget(timerPause_, 1, 1);
    timerGrid->addWidget(timerReset_, 1, 2);
    timerLayout->addWidget(timerTitle_);
    timerLayout->addLayout(timerGrid);
    timerModule_->hide();

    // Layouts.
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(scalePx(12), scalePx(12), scalePx(12), scalePx(12));
    root->setSpacing(scalePx(6));
    auto* header = new QHBoxLayout;
    header->setContentsMargins(2, 0, 2, 0);
    header->setSpacing(scalePx(6));
    header->addWidget(sectionTitle_);
    header->addStretch();
    header->addWidget(backgroundButton_);
    root->addLayout(header);
    root->addWidget(monitor_);
    root->addWidget(fileLabel_);
    root->addWidget(seekBar_);

    auto* body = new QHBoxLayout;
    body->setSpacing(scalePx(12));
    auto* left = new QVBoxLayout;
    left->setSpacing(scalePx(6));
    left->setContentsMargins(0, 0, 0, 0);
    left->addWidget(remainingModule_);
    left->addWidget(endModeModule_);
    left->addWidget(rateModule_);
    left->addWidget(bgmModule_);
    left->addWidget(documentPanel_);
    left->addStretch(1);
    auto* effectsRow = new QHBoxLayout(effectsPanel_);
    effectsRow->setContentsMargins(scalePx(10), scalePx(6), scalePx(10), scalePx(6));
    effectsRow->setSpacing(scalePx(6));
    effectsRow->setAlignment(Qt::AlignCenter);
    effectsRow->addWidget(dskOn_);
    effectsRow->addWidget(dskPlay_);
    effectsRow->addWidget(dskPause_);
    left->addWidget(effectsPanel_);

    auto* right = new QVBoxLayout;
    right->setSpacing(scalePx(6));
    right->setContentsMargins(0, 0, 0, 0);
    auto* grid = new QGridLayout(strip_);
    grid->setContentsMargins(scalePx(5), scalePx(3), scalePx(5), scalePx(4));
    grid->setHorizontalSpacing(scalePx(4));
    grid->setVerticalSpacing(scalePx(4));
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(2, 1);
    grid->setRowStretch(1, 1);
    grid->addWidget(itemFaderLabel_, 0, 0);
    grid->addWidget(masterFaderLabel_, 0, 2);
    grid->addWidget(itemGroup, 1, 0);
    grid->addWidget(masterGroup, 1, 2);
    grid->addWidget(itemFadeIn_.container, 2, 0, Qt::AlignHCenter);
    grid->addWidget(bgmFadeIn_.container, 2, 0, Qt::AlignHCenter);
    grid->addWidget(masterFadeIn_.container, 2, 2, Qt::AlignHCenter);
    grid->addWidget(itemFadeOut_.container, 3, 0, Qt::AlignHCenter);
    grid->addWidget(bgmFadeOut_.container, 3, 0, Qt::AlignHCenter);
    grid->addWidget(masterFadeOut_.container, 3, 2, Qt::AlignHCenter);
    auto* itemEqRow = new QHBoxLayout;
    itemEqRow->setSpacing(scalePx(4));
    itemEqRow->addWidget(itemEqButton_);
    itemEqRow->addWidget(itemDelay_);
    auto* masterEqRow = new QHBoxLayout;
    masterEqRow->setSpacing(scalePx(4));
    masterEqRow->addWidget(masterEqButton_);
    masterEqRow->addWidget(masterDelay_);
    grid->addLayout(itemEqRow, 4, 0, Qt::AlignHCenter);
    grid->addLayout(masterEqRow, 4, 2, Qt::AlignHCenter);
    grid->addWidget(separator, 0, 1, 5, 1);
    right->addWidget(strip_);
    right->addWidget(timerModule_);

    body->addLayout(left, 1);
    body->addLayout(right, 0);
    root->addLayout(body, 1);

    auto* transportRow = new QHBoxLayout(transportPanel_);
    transportRow->setContentsMargins(scalePx(10), scalePx(12), scalePx(10), scalePx(12));
    transportRow->addWidget(offAir_);
    transportRow->addStretch();
    transportRow->addWidget(play_);
    transportRow->addStretch();
    transportRow->addWidget(pause_);
    auto* ftbRow = new QHBoxLayout(ftbPanel_);
    ftbRow->setContentsMargins(scalePx(10), scalePx(12), scalePx(10), scalePx(12));
    ftbRow->addWidget(ftb_);
    auto* actionRow = new QHBoxLayout(actionPanel_);
    actionRow->setContentsMargins(0, 0, 0, 0);
    actionRow->setSpacing(scalePx(6));
    actionRow->addWidget(transportPanel_, 1);
    actionRow->addWidget(ftbPanel_, 0);
    root->addWidget(actionPanel_);
    root->activate();
}

void ProgramPanel::wireButtons() {
    connect(offAir_, &QPushButton::clicked, this, &ProgramPanel::offAirRequested);
    connect(play_, &QPushButton::clicked, this, &ProgramPanel::playRequested);
    connect(pause_, &QPushButton::clicked, this, &ProgramPanel::pauseRequested);
    connect(ftb_, &QPushButton::clicked, this, &ProgramPanel::ftbRequested);
    connect(dskOn_, &QPushButton::clicked, this, [this] {
        // The DSK layer decides the checked state.
        dskOn_->setChecked(dskOnState_);
        Q_EMIT dskToggleRequested();
    });
    connect(dskPlay_, &QPushButton::clicked, this, &ProgramPanel::dskPlayRequested);
    connect(dskPause_, &QPushButton::clicked, this, &ProgramPanel::dskPauseRequested);
    connect(documentPrevious_, &QPushButton::clicked, this,
            &ProgramPanel::powerPointPreviousRequested);
    connect(documentNext_, &QPushButton::clicked, this, &ProgramPanel::powerPointNextRequested);
    connect(bgmStop_, &QPushButton::clicked, this, &ProgramPanel::bgmStopRequested);
    connect(bgmPlay_, &QPushButton::clicked, this, &ProgramPanel::bgmPlayRequested);
    connect(bgmPause_, &QPushButton::clicked, this, &ProgramPanel::bgmPauseRequested);
    connect(timerStart_, &QPushButton::clicked, this, &ProgramPanel::operatorTimerStartRequested);
    connect(timerPause_, &QPushButton::clicked, this, &ProgramPanel::operatorTimerPauseRequested);
    connect(timerReset_, &QPushButton::clicked, this, &ProgramPanel::operatorTimerResetRequested);
    connect(timerSettings_, &QPushButton::clicked, this,
            &ProgramPanel::operatorTimerSettingsRequested);
    connect(itemDelay_->spinBox(), &QSpinBox::valueChanged, this, &ProgramPanel::itemDelayChanged);
    connect(masterDelay_->spinBox(), &QSpinBox::valueChanged, this,
            &ProgramPanel::masterDelayChanged);
    connect(seekBar_, &QSlider::sliderMoved, this,
            [this] { Q_EMIT seekRequested(seekBar_->timelinePosition()); });
    connect(seekBar_, &QSlider::sliderReleased, this,
            [this] { Q_EMIT seekRequested(seekBar_->timelinePosition()); });
    connect(itemFader_, &QSlider::valueChanged, this,
            [this] { Q_EMIT itemVolumeChanged(itemFader_->linearGain()); });
    connect(bgmFader_, &QSlider::valueChanged, this,
            [this] { Q_EMIT bgmVolumeChanged(bgmFader_->linearGain()); });
    connect(masterFader_, &QSlider::valueChanged, this,
            [this] { Q_EMIT masterVolumeChanged(masterFader_->linearGain()); });
    for (QPushButton* button : rateButtons_) {
        connect(button, &QPushButton::clicked, this, [this, button] {
            const double rate = button->property("playbackRate").toDouble();
            if (std::abs(rate - playbackRate_) >= 0.0001)
                Q_EMIT playbackRateRequested(rate);
        });
    }
    connect(totalModeButton_, &QPushButton::toggled, this,
            [this] { updateRemainingPresentation(); });
    for (FadeControlWidgets* control :
         {&itemFadeIn_, &itemFadeOut_, &masterFadeIn_, &masterFadeOut_, &bgmFadeIn_, &bgmFadeOut_})
        connect(control->durationSpinBox, &QDoubleSpinBox::valueChanged, this,
                [control](double seconds) { control->durationSeconds = seconds; });
    connect(bgmBlinkTimer_, &QTimer::timeout, this, [this] {
        bgmBlinkPhase_ = !bgmBlinkPhase_;
        updateBgmFadeLamps();
    });
}

void ProgramPanel::setFocusOrder() {
    auto chain = [](std::initializer_list<QWidget*> widgets) {
        QWidget* previous = nullptr;
        for (QWidget* widget : widgets) {
            if (previous)
                QWidget::setTabOrder(previous, widget);
            previous = widget;
        }
    };
    auto fade = [](const FadeControlWidgets& control) {
        return std::array<QWidget*, 4>{control.fadeButton, control.durationSpinBox,
                                       control.increaseButton, control.decreaseButton};
    };
    chain({dskOn_, dskPlay_, dskPause_, offAir_, play_, pause_, ftb_});
    chain({timerSettings_, timerStart_, timerPause_, timerReset_, offAir_});
    std::vector<QWidget*> order{seekBar_, totalModeButton_};
    order.insert(order.end(), rateButtons_.begin(), rateButtons_.end());
    for (QWidget* widget :
         {static_cast<QWidget*>(bgmStop_), static_cast<QWidget*>(bgmPlay_),
          static_cast<QWidget*>(bgmPause_), static_cast<QWidget*>(bgmFaderButton_),
          static_cast<QWidget*>(bgmFader_)})
        order.push_back(widget);
    for (const FadeControlWidgets* control : {&bgmFadeOut_, &bgmFadeIn_})
        for (QWidget* widget : fade(*control))
            order.push_back(widget);
    for (QWidget* widget :
         {static_cast<QWidget*>(documentPrevious_), static_cast<QWidget*>(documentNext_),
          static_cast<QWidget*>(itemFader_), static_cast<QWidget*>(masterFader_),
          static_cast<QWidget*>(mute_), static_cast<QWidget*>(masterEqButton_)})
        order.push_back(widget);
    for (std::size_t i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
    QWidget* previous = mute_;
    for (const FadeControlWidgets* control :
         {&itemFadeIn_, &masterFadeIn_, &itemFadeOut_, &masterFadeOut_}) {
        for (QWidget* widget : fade(*control)) {
            QWidget::setTabOrder(previous, widget);
            previous = widget;
        }
    }
    QWidget::setTabOrder(previous, dskOn_);
}

void ProgramPanel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        retranslateUi();
}

void ProgramPanel::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (fileName_.isEmpty())
        return;
    QPainter painter(this);
    const QPoint corner = monitor_->mapTo(this, QPoint(0, 0));
    tavrin::drawMonitorNeonOutline(painter, QRectF(corner, QSizeF(monitor_->size())),
                                   QColor(QStringLiteral("#ed555c")));
}

void ProgramPanel::retranslateFadeControl(const FadeControlWidgets& control, const QString& prefix,
                                          const QString& word) {
    const QString text = QStringLiteral("%1 %2").arg(prefix, word);
    control.fadeButton->setAccessibleName(text);
    control.fadeButton->setToolTip(text);
    const QString spinName = uiText("program.manual_fade_duration.accessible").arg(prefix, word);
    control.durationSpinBox->setAccessibleName(spinName);
    const QString up = uiText("edit.duration.increase.accessible").arg(spinName);
    const QString down = uiText("edit.duration.decrease.accessible").arg(spinName);
    control.increaseButton->setAccessibleName(up);
    control.increaseButton->setToolTip(up);
    control.decreaseButton->setAccessibleName(down);
    control.decreaseButton->setToolTip(down);
}

void ProgramPanel::retranslateUi() {
    tavrin::retranslateAudioDelayControl(itemDelay_->spinBox(), "audio.delay.item");
    tavrin::retranslateAudioDelayControl(masterDelay_->spinBox(), "audio.delay.master");
    tavrin::updateEqButton(itemEqButton_, itemEq_, "item.eq.title");
    updateMasterEqPresentation();

    timerTitle_->setText(uiText("operator_timer.title"));
    timerSettings_->setText(uiText("settings.title"));
    timerSettings_->setToolTip(uiText("operator_timer.settings"));
    timerStart_->setText(uiText("operator_timer.start"));
    timerPause_->setText(uiText("common.pause"));
    timerReset_->setText(uiText("operator_timer.reset"));
    timerRemaining_->setAccessibleName(uiText("operator_monitor.remaining"));
    applyOperatorTimerPresentation();

    backgroundTitle_->setText(uiText("settings.background.color"));
    const std::array<const char*, 4> colourIds{
        "settings.background.black", "settings.background.green", "settings.background.blue",
        "settings.background.white"};
    for (std::size_t i = 0; i < colourIds.size(); ++i)
        backgroundActions_[i]->setText(uiText(colourIds[i]));
    backgroundOther_->setText(uiText("settings.background.other"));
    backgroundMenu_->setTitle(uiText("settings.category.player_background"));
    updateBackgroundPresentation();

    sectionTitle_->setText(uiText("program.section"));
    actionPanel_->setAccessibleName(uiText("program.actions.accessible"));
    effectsPanel_->setAccessibleName(uiText("program.effects.accessible"));
    transportPanel_->setAccessibleName(uiText("program.transport.accessible"));
    ftbPanel_->setAccessibleName(uiText("program.ftb.accessible"));
    itemMeter_->setAccessibleName(uiText("program.item_meter.accessible"));
    masterMeter_->setAccessibleName(uiText("program.master_meter.accessible"));

    offAir_->setText(uiText("program.off_air"));
    offAir_->setAccessibleName(uiText("program.off_air.accessible"));
    ftb_->setText(QStringLiteral("FTB"));
    ftb_->setAccessibleName(uiText("program.ftb.accessible"));
    dskOn_->setText(QStringLiteral("DSK"));
    dskPlay_->setText(upper("common.play"));
    dskPause_->setText(upper("common.pause"));
    dskPlay_->setAccessibleName(uiText("program.dsk.play.tooltip"));
    dskPlay_->setToolTip(uiText("program.dsk.play.tooltip"));
    dskPause_->setAccessibleName(uiText("program.dsk.pause.tooltip"));
    dskPause_->setToolTip(uiText("program.dsk.pause.tooltip"));
    pause_->setText(upper("common.pause"));
    play_->setText(upper("common.play"));
    pause_->setAccessibleName(uiText("program.pause.accessible"));
    play_->setAccessibleName(uiText("program.play.accessible"));
    seekBar_->setAccessibleName(uiText("program.seek.accessible"));

    totalModeButton_->setText(uiText("program.remaining.total_mode"));
    totalModeButton_->setAccessibleName(uiText("program.remaining.total_mode.accessible"));
    totalModeButton_->setToolTip(uiText("program.remaining.total_mode.tooltip"));
    remainingModule_->setAccessibleName(uiText("program.remaining.panel_accessible"));
    remainingTitle_->setText(uiText("program.remaining.title"));

    endModeModule_->setAccessibleName(uiText("program.end_mode.panel_accessible"));
    endModeTitle_->setText(uiText("edit.end_mode.title"));

    rateModule_->setAccessibleName(uiText("program.playback_rate.panel_accessible"));
    rateTitle_->setText(uiText("program.playback_rate.title"));
    for (QPushButton* button : rateButtons_) {
        const QString text = uiText("program.playback_rate.button.accessible").arg(button->text());
        button->setAccessibleName(text);
        button->setToolTip(text);
    }

    bgmModule_->setAccessibleName(uiText("program.bgm.panel_accessible"));
    bgmTitle_->setText(uiText("program.bgm.title"));
    bgmStop_->setText(upper("common.stop"));
    bgmPlay_->setText(upper("common.play"));
    bgmPause_->setText(upper("common.pause"));
    bgmStop_->setAccessibleName(uiText("program.bgm.stop.accessible"));
    bgmPlay_->setAccessibleName(uiText("program.bgm.play.accessible"));
    bgmPause_->setAccessibleName(uiText("program.bgm.pause.accessible"));
    bgmSignal_->setAccessibleName(uiText("program.bgm.signal.accessible"));
    retranslateFadeControl(bgmFadeIn_, QStringLiteral("BGM"), uiText("edit.fade_in"));
    retranslateFadeControl(bgmFadeOut_, QStringLiteral("BGM"), uiText("edit.fade_out"));

    updateDocumentTexts();

    strip_->setAccessibleName(uiText("program.audio.accessible"));
    itemSignal_->setText(QStringLiteral("SIG"));
    itemSignal_->setAccessibleName(uiText("program.input_signal.accessible"));
    mute_->setText(uiText("program.mute"));
    mute_->setAccessibleName(uiText("program.mute.accessible"));
    mute_->setToolTip(uiText("program.mute.tooltip"));
    const bool bgmShown = bgmFaderButton_->isChecked();
    itemFaderLabel_->setText(bgmShown ? QStringLiteral("BGM") : uiText("program.item"));
    bgmFaderButton_->setText(
        uiText(bgmShown ? "program.bgm.show_item_fader" : "program.bgm.show_fader"));
    masterFaderLabel_->setText(uiText("program.master"));
    retranslateFadeControl(itemFadeIn_, uiText("program.item"), uiText("edit.fade_in"));
    retranslateFadeControl(itemFadeOut_, uiText("program.item"), uiText("edit.fade_out"));
    retranslateFadeControl(masterFadeIn_, uiText("program.master"), uiText("edit.fade_in"));
    retranslateFadeControl(masterFadeOut_, uiText("program.master"), uiText("edit.fade_out"));

    if (!playPauseShortcut_.isEmpty())
        setPlayPauseShortcutLabel(playPauseShortcut_);
    else
        play_->setToolTip(uiText("program.play.tooltip"));

    updateFilePresentation();
    updateRemainingPresentation();
    updateEndModePresentation();
    updateDskControls();
    setInputSignalAppearance(inputSignalActive_, inputSignalClipped_);
    updateBgmPresentation();
}
