/*
 * Builds a panel with two still-capture buttons and a combo box of live inputs, and turns clicks
 * into signals. The setters store lists and busy flags and bring the widgets into line with them;
 * refreshDevices is the one place that fills the combo box, and it keeps the selection by path. A
 * still click is dispatched to the operations registry, where the action is bound to requestStill,
 * while Add emits the selected entry's name and path directly. An entry that lacks a path or a
 * plain name is never emitted.
 */
#include "capture/input_control_panel.h"

#include "frame/focus_helpers.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "operations/controller_operations.h"
#include "playlist/playlist_media_paths.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace {

// Holds the device's plain name, because the visible text may carry a number or an audio label.
// The path that identifies the entry sits in Qt::UserRole.
constexpr int kNameRole = Qt::UserRole + 1;

using tavrin::scalePx;
using tavrin::scaleSize;
using tavrin::uiText;

QToolButton* makeStepButton(const char* name, Qt::ArrowType arrow, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setProperty("fadeDurationStepButton", true);
    button->setArrowType(arrow);
    // Holding the button repeats the click: the first repeat comes after 400 ms, then one every 80
    // ms, each moving the duration by one step.
    button->setAutoRepeat(true);
    button->setAutoRepeatDelay(400);
    button->setAutoRepeatInterval(80);
    button->setFocusPolicy(Qt::StrongFocus);
    button->setFixedSize(scaleSize(18, 12));
    return button;
}

// " (n)" after names that occur more than once, counting in list order.
template <typename Device>
QStringList numberedNames(const QList<Device>& devices) {
    // The totals need a pass of their own, because the first of two equal names must already get
    // its number. Cam, Mic, Cam gives "Cam (1)", "Mic", "Cam (2)".
    QHash<QString, int> total;
    for (const Device& device : devices)
        ++total[device.name];
    QHash<QString, int> seen;
    QStringList names;
    for (const Device& device : devices)
        names.append(total.value(device.name) > 1
                         ? QStringLiteral("%1 (%2)").arg(device.name).arg(++seen[device.name])
                         : device.name);
    return names;
}

}  // namespace

// Without a registry from the caller the panel makes its own as a child, so the still buttons work
// either way. operations_ is a QPointer and turns null if a registry owned elsewhere is destroyed
// first, which is why the click handlers test it.
InputControlPanel::InputControlPanel(QWidget* parent, ControllerOperations* operations)
    : QWidget(parent), operations_(operations ? operations : new ControllerOperations(this)) {
    setObjectName(QStringLiteral("inputControlPanel"));
    setFixedWidth(scalePx(558));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_StyledBackground, true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(scalePx(12), scalePx(12), scalePx(12), scalePx(12));
    layout->setSpacing(scalePx(6));

    auto* header = new QHBoxLayout;
    header->setContentsMargins(scalePx(2), 0, scalePx(2), 0);
    header->setSpacing(scalePx(6));
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("inputControlTitle"));
    header->addWidget(title_);
    header->addStretch();
    layout->addLayout(header);

    auto* stillModule = new QWidget(this);
    stillModule->setObjectName(QStringLiteral("inputStillModule"));
    auto* stillLayout = new QVBoxLayout(stillModule);
    stillLayout->setContentsMargins(scalePx(10), scalePx(2), scalePx(10), scalePx(8));
    stillLayout->setSpacing(scalePx(2));
    stillTitle_ = new QLabel(stillModule);
    stillTitle_->setObjectName(QStringLiteral("inputControlModuleTitle"));
    stillTitle_->setAlignment(Qt::AlignCenter);
    stillTitle_->setFixedHeight(scalePx(15));
    stillLayout->addWidget(stillTitle_);
    stillRow_ = new QHBoxLayout;
    stillRow_->setSpacing(scalePx(6));
    stillRow_->addStretch();
    previewButton_ = new QPushButton(stillModule);
    previewButton_->setObjectName(QStringLiteral("previewCaptureButton"));
    programButton_ = new QPushButton(stillModule);
    programButton_->setObjectName(QStringLiteral("programCaptureButton"));
    for (QPushButton* button : {previewButton_, programButton_}) {
        button->setProperty("stillCaptureButton", true);
        button->setFixedHeight(scalePx(20));
        stillRow_->addWidget(button);
    }
    durationLabel_ = new QLabel(stillModule);
    durationLabel_->setObjectName(QStringLiteral("stillCaptureDurationLabel"));
    stillRow_->addWidget(durationLabel_);
    duration_ = new QDoubleSpinBox(stillModule);
    duration_->setObjectName(QStringLiteral("stillCaptureDuration"));
    duration_->setProperty("fadeDurationSpinBox", true);
    // These limits also bound what requestStill can emit: 100 to 600000 ms. Stepping stops at the
    // ends, so a step down from 0.3 lands on 0.1.
    duration_->setRange(0.1, 600.0);
    duration_->setDecimals(1);
    duration_->setSingleStep(0.5);
    duration_->setValue(5.0);
    duration_->setSuffix(QStringLiteral(" s"));
    duration_->setKeyboardTracking(false);
    duration_->setAlignment(Qt::AlignCenter);
    // The separate arrow buttons made below take the place of the built-in ones and call stepUp
    // and stepDown.
    duration_->setButtonSymbols(QAbstractSpinBox::NoButtons);
    duration_->setFixedSize(scaleSize(62, 24));
    durationLabel_->setBuddy(duration_);
    auto* durationGroup = new QHBoxLayout;
    durationGroup->setSpacing(scalePx(1));
    durationGroup->addWidget(duration_);
    auto* steps = new QVBoxLayout;
    steps->setSpacing(0);
    increase_ = makeStepButton("stillDurationIncrease", Qt::UpArrow, stillModule);
    decrease_ = makeStepButton("stillDurationDecrease", Qt::DownArrow, stillModule);
    steps->addWidget(increase_);
    steps->addWidget(decrease_);
    durationGroup->addLayout(steps);
    stillRow_->addLayout(durationGroup);
    stillRow_->addStretch();
    stillLayout->addLayout(stillRow_);
    layout->addWidget(stillModule);

    uvcModule_ = new QWidget(this);
    uvcModule_->setObjectName(QStringLiteral("inputUvcModule"));
    uvcModule_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* uvcLayout = new QVBoxLayout(uvcModule_);
    uvcLayout->setContentsMargins(scalePx(10), scalePx(2), scalePx(10), scalePx(8));
    uvcLayout->setSpacing(scalePx(2));
    uvcTitle_ = new QLabel(uvcModule_);
    uvcTitle_->setObjectName(QStringLiteral("inputControlModuleTitle"));
    uvcTitle_->setAlignment(Qt::AlignCenter);
    uvcTitle_->setFixedHeight(scalePx(15));
    uvcLayout->addWidget(uvcTitle_);
    auto* uvcRow = new QHBoxLayout;
    uvcRow->setContentsMargins(0, 0, 0, 0);
    uvcRow->setSpacing(scalePx(6));
    uvcRow->addStretch();
    devices_ = new QComboBox(uvcModule_);
    devices_->setObjectName(QStringLiteral("inputUvcDeviceComboBox"));
    devices_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    devices_->setMinimumContentsLength(22);
    devices_->setFixedHeight(scalePx(24));
    uvcRow->addWidget(devices_);
    addButton_ = new QPushButton(uvcModule_);
    addButton_->setObjectName(QStringLiteral("inputUvcAddButton"));
    addButton_->setFixedSize(scaleSize(72, 20));
    uvcRow->addWidget(addButton_);
    uvcRow->addStretch();
    uvcLayout->addLayout(uvcRow);
    layout->addWidget(uvcModule_);
    layout->addStretch();

    using Action = ControllerOperations::Action;
    operations_->bind(Action::PreviewCapture, this, [this] { requestStill(false); });
    operations_->bind(Action::ProgramCapture, this, [this] { requestStill(true); });
    // The guards read stillCaptureBusy_ at the time they are called, so setStillCaptureBusy has
    // nothing to update in the registry.
    operations_->setGuard(Action::PreviewCapture, this, [this] { return !stillCaptureBusy_; });
    operations_->setGuard(Action::ProgramCapture, this, [this] { return !stillCaptureBusy_; });
    connect(previewButton_, &QPushButton::clicked, this, [this] {
        if (operations_)
            operations_->dispatch(ControllerOperations::Action::PreviewCapture, {});
    });
    connect(programButton_, &QPushButton::clicked, this, [this] {
        if (operations_)
            operations_->dispatch(ControllerOperations::Action::ProgramCapture, {});
    });
    connect(increase_, &QToolButton::clicked, duration_, &QDoubleSpinBox::stepUp);
    connect(decrease_, &QToolButton::clicked, duration_, &QDoubleSpinBox::stepDown);
    connect(addButton_, &QPushButton::clicked, this, &InputControlPanel::addSelected);

    // Has to come after all widgets and both rows exist, since it writes their texts, measures the
    // still row and fills the combo box.
    retranslateUi();
    setUvcDevices({});
    tavrin::preserveFocusOnComboBoxClick(this);
}

InputControlPanel::~InputControlPanel() = default;

// Rebuilds on every call, even for an equal list; the selection survives because refreshDevices
// looks it up again by path.
void InputControlPanel::setUvcDevices(const QList<UvcDevice>& devices) {
    cameras_ = devices;
    refreshDevices();
}

void InputControlPanel::setAudioInputDevices(const QList<AudioInputDevice>& devices) {
    if (devices == audioInputs_)
        return;
    audioInputs_ = devices;
    refreshDevices();
}

void InputControlPanel::setNetworkVideoSources(const QList<tavrin::NetworkVideoSource>& sources,
                                               bool enabled) {
    // A disabled feature is stored as an empty list, so its entries vanish from the combo box. The
    // comparison uses that stored form: while disabled, a changed source list causes no rebuild.
    const QList<tavrin::NetworkVideoSource> stored =
        enabled ? sources : QList<tavrin::NetworkVideoSource>();
    if (stored == networkVideoSources_ && enabled == networkVideoEnabled_)
        return;
    networkVideoSources_ = stored;
    networkVideoEnabled_ = enabled;
    // The headings and accessible names depend on the enabled flag, so refreshing the list alone
    // would leave them stale.
    retranslateUi();  // rebuilds the list as well
}

void InputControlPanel::setDeckLinkSources(const QList<tavrin::NetworkVideoSource>& sources,
                                           bool enabled) {
    // Follows the same rule as the network sources: disabled means empty, and only a change in the
    // stored list or the flag goes further.
    const QList<tavrin::NetworkVideoSource> stored =
        enabled ? sources : QList<tavrin::NetworkVideoSource>();
    if (stored == deckLinkSources_ && enabled == deckLinkEnabled_)
        return;
    deckLinkSources_ = stored;
    deckLinkEnabled_ = enabled;
    retranslateUi();
}

void InputControlPanel::setUvcCaptureBusy(bool busy) {
    uvcCaptureBusy_ = busy;
    // The current entry's path decides here. With the "none" placeholder selected the path is
    // empty, so ending a capture does not enable the Add button.
    const bool usable = !devices_->currentData(Qt::UserRole).toString().isEmpty() && !busy;
    devices_->setEnabled(usable);
    addButton_->setEnabled(usable);
    addButton_->setText(uiText(busy ? "common.capturing" : "common.add"));
}

void InputControlPanel::setStillCaptureBusy(bool busy) {
    // Disabling the buttons stops clicks only; the flag is what the action guards look at, so both
    // have to change together.
    stillCaptureBusy_ = busy;
    previewButton_->setEnabled(!busy);
    programButton_->setEnabled(!busy);
}

void InputControlPanel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    switch (event->type()) {
        case QEvent::LanguageChange:
            retranslateUi();
            break;
        case QEvent::FontChange:
        case QEvent::StyleChange:
            // A new font or style changes the buttons' size hints, and the fixed widths derived
            // from them would otherwise stay at the old values.
            updateCaptureButtonWidths();
            break;
        default:
            break;
    }
}

bool InputControlPanel::anySource() const {
    return !cameras_.isEmpty() || !audioInputs_.isEmpty() || !networkVideoSources_.isEmpty()
           || !deckLinkSources_.isEmpty();
}

void InputControlPanel::refreshDevices() {
    // The path is remembered rather than the index, because a device that appears or goes away
    // shifts the entries after it. It must be read before clear() drops the item data.
    const QString remembered = devices_->currentData(Qt::UserRole).toString();
    // Clearing and refilling moves the current index several times; blocking the combo box's
    // signals keeps those passing states from being reported.
    const QSignalBlocker blocker(devices_);
    devices_->clear();
    auto addEntry = [this](const QString& text, const QString& path, const QString& name,
                           const QString& toolTip) {
        devices_->addItem(text);
        const int index = devices_->count() - 1;
        devices_->setItemData(index, path, Qt::UserRole);
        devices_->setItemData(index, name, kNameRole);
        devices_->setItemData(index, toolTip, Qt::ToolTipRole);
    };

    const QStringList cameraTexts = numberedNames(cameras_);
    for (int i = 0; i < cameras_.size(); ++i)
        addEntry(cameraTexts.at(i), cameras_.at(i).id, cameras_.at(i).name, cameras_.at(i).id);
    if (cameras_.isEmpty() && audioInputs_.isEmpty()) {
        // The placeholder depends on cameras and audio inputs alone, so it can stand above network
        // or DeckLink entries. It gets no path or name, and is disabled so that the user cannot
        // pick it.
        devices_->addItem(uiText("input.uvc.none"));
        if (auto* model = qobject_cast<QStandardItemModel*>(devices_->model()))
            model->item(devices_->count() - 1)->setEnabled(false);
    }
    if (!audioInputs_.isEmpty()) {
        devices_->insertSeparator(devices_->count());
        const QStringList names = numberedNames(audioInputs_);
        for (int i = 0; i < audioInputs_.size(); ++i) {
            const AudioInputDevice& input = audioInputs_.at(i);
            // The number goes into the label only. The plain input name is stored beside it, and
            // the path is built from the input's id, so equal names still lead to different
            // devices.
            addEntry(uiText("input.audio.device").arg(names.at(i)),
                     tavrin::liveAudioSourcePath(input.id), input.name, input.name);
        }
    }
    for (const QList<tavrin::NetworkVideoSource>* sources :
         {&networkVideoSources_, &deckLinkSources_}) {
        if (sources->isEmpty())
            continue;
        devices_->insertSeparator(devices_->count());
        for (const tavrin::NetworkVideoSource& source : *sources)
            addEntry(source.name, source.path, source.name, source.name);
    }

    // An empty remembered path means that no real input was selected, so the search is skipped. If
    // the remembered input is gone, findData gives -1 and the loop below chooses instead.
    int selected = remembered.isEmpty()
                       ? -1
                       : devices_->findData(remembered, Qt::UserRole,
                                            Qt::MatchExactly | Qt::MatchCaseSensitive);
    // Skips the placeholder and separators, which have no path. With no cameras or audio inputs
    // and one network source, index 0 is the placeholder, 1 the separator and 2 the source, so 2
    // is selected.
    for (int i = 0; selected < 0 && i < devices_->count(); ++i)
        if (!devices_->itemData(i, Qt::UserRole).toString().isEmpty())
            selected = i;
    devices_->setCurrentIndex(selected < 0 ? 0 : selected);

    // A device list may arrive during a capture, so the busy flag is checked again here; otherwise
    // the rebuild would enable Add too early.
    const bool usable = anySource() && !uvcCaptureBusy_;
    devices_->setEnabled(usable);
    addButton_->setEnabled(usable);
}

void InputControlPanel::addSelected() {
    const int index = devices_->currentIndex();
    // The index is -1 when nothing is selected.
    if (index < 0)
        return;
    const QString path = devices_->itemData(index, Qt::UserRole).toString();
    // Passes on the plain name, so the second of two equal cameras is sent as "Cam", not "Cam
    // (2)"; the path tells them apart.
    const QString name = devices_->itemData(index, kNameRole).toString();
    if (!path.isEmpty() && !name.isEmpty())
        Q_EMIT uvcAddRequested(name, path);
}

void InputControlPanel::requestStill(bool program) {
    duration_->interpretText();  // a typed value not yet confirmed counts
    // Rounds instead of truncating, since tenths have no exact binary form and a product just
    // under 2300 would lose a millisecond. The default 5.0 gives 5000.
    const auto durationMs = qint64(std::llround(duration_->value() * 1000.0));
    Q_EMIT stillCaptureRequested(program, durationMs);
}

void InputControlPanel::updateCaptureButtonWidths() {
    // Both buttons take the wider of the two size hints, with a scaled 88 as the minimum, so they
    // stay equal in every language.
    const int width = std::max(
        {scalePx(88), previewButton_->sizeHint().width(), programButton_->sizeHint().width()});
    previewButton_->setFixedWidth(width);
    programButton_->setFixedWidth(width);
    // Makes the device row as wide as the still row, which is why the button widths are set first.
    // With a still row of 400, a gap of 6 and an Add button of 72, the combo box gets 322.
    devices_->setFixedWidth(stillRow_->sizeHint().width() - scalePx(6) - addButton_->width());
}

void InputControlPanel::retranslateUi() {
    stillTitle_->setText(uiText("input.still.title"));
    previewButton_->setText(uiText("input.still.preview"));
    programButton_->setText(uiText("input.still.program"));
    durationLabel_->setText(uiText("input.still.duration_label"));
    const QString durationName = uiText("input.still.duration");
    duration_->setAccessibleName(durationName);
    increase_->setAccessibleName(uiText("operator_timer.increase").arg(durationName));
    decrease_->setAccessibleName(uiText("operator_timer.decrease").arg(durationName));
    setAccessibleName(uiText("input.accessible"));
    title_->setText(uiText("input.title"));
    // Chosen from the flag, so a language change during a capture keeps the capturing text.
    addButton_->setText(uiText(uvcCaptureBusy_ ? "common.capturing" : "common.add"));

    const char* moduleTitle = "input.uvc.title";
    const char* moduleName = "input.uvc.accessible";
    const char* listName = "input.uvc.devices_accessible";
    const char* addName = "input.uvc.add_accessible";
    const char* addTip = "input.uvc.add_tooltip";
    // DeckLink wins when both features are enabled: the headings then speak of DeckLink, although
    // the list still holds the network sources too.
    if (deckLinkEnabled_) {
        moduleTitle = moduleName = "decklink.input_title";
        listName = "decklink.input_devices";
        addName = addTip = "decklink.input_add";
    } else if (networkVideoEnabled_) {
        moduleTitle = moduleName = "input.network.title";
        listName = "input.network.devices_accessible";
        addName = addTip = "input.network.add";
    }
    uvcTitle_->setText(uiText(moduleTitle));
    uvcModule_->setAccessibleName(uiText(moduleName));
    devices_->setAccessibleName(uiText(listName));
    addButton_->setAccessibleName(uiText(addName));
    addButton_->setToolTip(uiText(addTip));

    updateCaptureButtonWidths();
    // The placeholder and the audio labels are translated texts stored in the items, so a new
    // language needs a rebuilt list.
    refreshDevices();
}
