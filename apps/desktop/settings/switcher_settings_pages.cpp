/*
 * Builds the Roland and ATEM pages of the settings dialog and keeps their controls, the settings
 * file and the connection labels in step. Both pages work on one record, m_record, which also says
 * which Roland model the shared edits currently belong to. Loading runs from the file through
 * fillFrom and updateRolandModelControls into the controls with signals blocked; an edit runs back
 * through switcherControlSettings and saveSwitcherControlSettings, which writes the whole record
 * and then announces it. Both pages must be built before anything is filled or translated, because
 * setLinkTexts and the save path touch the controls of both.
 */
#include "settings/switcher_settings_pages.h"

#include "frame/controller_settings_location.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "settings/addon_runtime_status_widget.h"
#include "settings/settings_style.h"
#include "switchers/atem_addon_switcher.h"
#include "switchers/switcher_check_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QVBoxLayout>

namespace tavrin {
namespace {

QScrollArea* makeScroll(QWidget* parent, const char* name) {
    auto* scroll = new QScrollArea(parent);
    scroll->setObjectName(QString::fromLatin1(name));
    // The page follows the width of the viewport. With the horizontal bar switched off, long texts
    // have to wrap, which is why the description-like labels on the pages set word wrap.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    return scroll;
}

// Returns the layout inside the card, not the card itself. Callers reach the group box through
// parentWidget() of that layout when they need a parent for the controls.
QVBoxLayout* addCard(QWidget* page, QVBoxLayout* pageLayout, const char* name,
                     const char* titleId) {
    QGroupBox* card = createSettingsGroup(page, titleId);
    card->setObjectName(QString::fromLatin1(name));
    // Lets the style sheet paint the background of the card.
    card->setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(scalePx(20), scalePx(18), scalePx(20), scalePx(18));
    layout->setSpacing(scalePx(12));
    pageLayout->addWidget(card);
    return layout;
}

QLabel* statusLabel(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    setSettingsRole(label, "status");
    // The property gets a value from the start because the label's look and retranslate() both
    // depend on it; false makes a fresh page read as saved rather than failed.
    label->setProperty("error", false);
    return label;
}

// Gives a group of rows its own form inside a separate widget, so that updateRolandModelControls
// can show or hide the group with one call. The zero margins keep the rows flush with the other
// contents of the card.
QFormLayout* rowsLayout(QWidget* rows) {
    auto* form = new QFormLayout(rows);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSizeConstraint(QLayout::SetMinimumSize);
    return form;
}

// The translated text needs a place marker such as %1 for the number; arg() puts it there, so the
// word order stays free in each language.
QString withNumber(const char* id, int number) {
    return uiText(id).arg(number);
}

}  // namespace

// The order matters: m_atemInstalled is set before the builders read it, the controls exist before
// fillFrom writes to them, and the connections come after the first fill. The builders leave most
// texts empty, so the closing retranslate() is what labels the pages.
SwitcherSettingsPages::SwitcherSettingsPages(SwitcherController* controller,
                                             UiLanguageManager* languageManager, QDialog* dialog,
                                             QWidget* pageParent)
    : QObject(pageParent),
      m_controller(controller),
      m_languageManager(languageManager),
      m_dialog(dialog),
      m_atemInstalled(AtemAddonSwitcher::addonInstalled()) {
    buildRolandPage(pageParent);
    buildAtemPage(pageParent);
    fillFrom(loadSwitcherControlSettings());

    connect(m_rolandEnabled, &QCheckBox::toggled, this, [this](bool checked) {
        if (checked && m_atemEnabled->isChecked()) {
            // Without the blocker, clearing the ATEM box would run its own toggled handler and
            // save a second time. Blocked, both boxes change first and one save stores the pair.
            const QSignalBlocker blocker(m_atemEnabled);
            m_atemEnabled->setChecked(false);
        }
        saveSwitcherControlSettings();
    });
    connect(m_model, &QComboBox::currentIndexChanged, this, [this] {
        // The edits of the model left stay under that model.
        SwitcherControlSettings record = switcherControlSettings();
        // switcherControlSettings() has just filed the visible edits under the old model, because
        // m_record still names it. Changing the model before that call would file the old model's
        // host, source and other values under the new one.
        record.rolandModel = static_cast<RolandSwitcherModel>(m_model->currentData().toInt());
        // Puts the stored values of the new model into the controls and makes it the model of
        // m_record, so the save that follows reads matching controls.
        updateRolandModelControls(record);
        saveSwitcherControlSettings();
    });
    // editingFinished comes with Enter or the loss of focus, so typing does not write the file
    // letter by letter.
    for (QLineEdit* edit : {m_host, m_password, m_serial})
        connect(edit, &QLineEdit::editingFinished, this, [this] { saveSwitcherControlSettings(); });
    connect(m_port, &QSpinBox::editingFinished, this, [this] { saveSwitcherControlSettings(); });
    connect(m_baud, &QComboBox::currentIndexChanged, this,
            [this] { saveSwitcherControlSettings(); });
    // Keyboard tracking is off for this box, so a typed number arrives here when it is complete;
    // the arrow buttons save at each step.
    connect(m_deviceId, &QSpinBox::valueChanged, this, [this] { saveSwitcherControlSettings(); });
    connect(m_source, &QSpinBox::valueChanged, this, [this] {
        // The captions of two check boxes contain the source number, so they are rewritten along
        // with it.
        setLinkTexts();
        saveSwitcherControlSettings();
    });
    for (QCheckBox* box : {m_takeProgram, m_takeOnAir, m_ftb})
        connect(box, &QCheckBox::toggled, this, [this] { saveSwitcherControlSettings(); });
    connect(m_checkButton, &QPushButton::clicked, this, [this] { showOperationCheck(); });

    connect(m_atemEnabled, &QCheckBox::toggled, this, [this](bool checked) {
        // Without the add-on, a change of this box neither switches Roland off nor writes the
        // file.
        if (!m_atemInstalled)
            return;
        if (checked && m_rolandEnabled->isChecked()) {
            const QSignalBlocker blocker(m_rolandEnabled);
            m_rolandEnabled->setChecked(false);
        }
        saveSwitcherControlSettings();
    });
    connect(m_atemSource, &QSpinBox::valueChanged, this, [this] {
        setLinkTexts();
        saveSwitcherControlSettings();
    });
    for (QCheckBox* box : {m_atemTakeProgram, m_atemTakeOnAir, m_atemFtb})
        connect(box, &QCheckBox::toggled, this, [this] { saveSwitcherControlSettings(); });
    // Without a controller there is no state to follow; refreshIndicatorsFromController then
    // reports not ready.
    if (m_controller) {
        connect(m_controller, &SwitcherController::connectionStateChanged, this,
                &SwitcherSettingsPages::updateSwitcherConnectionState);
    }
    retranslate();
}

// Creates the Roland controls with their fixed limits and object names. Whatever depends on the
// model, such as the visible row groups, the source range and the help text, is left to
// updateRolandModelControls and refreshRolandModelText.
void SwitcherSettingsPages::buildRolandPage(QWidget* parent) {
    m_rolandScroll = makeScroll(parent, "switcherSettingsScroll");
    auto* page = new QWidget(m_rolandScroll);
    const SettingsPageHeader header = beginSettingsPage(page, "settingsPage");
    m_rolandTitle = header.title;
    m_rolandTitle->setObjectName(QStringLiteral("settingsPageTitle"));
    m_rolandDescription = header.description;
    m_rolandDescription->setObjectName(QStringLiteral("settingsDescription"));
    header.layout->addSpacing(scalePx(12));

    m_exclusive = new QLabel(page);
    m_exclusive->setObjectName(QStringLiteral("switcherExclusiveLabel"));
    m_exclusive->setWordWrap(true);
    setSettingsRole(m_exclusive, "warning");
    // The notice that Roland and ATEM exclude each other matters only where ATEM can be switched
    // on at all.
    m_exclusive->setVisible(m_atemInstalled);
    header.layout->addWidget(m_exclusive);

    QVBoxLayout* card =
        addCard(page, header.layout, "switcherSettingsCard", "settings.group.roland");
    QWidget* cardWidget = card->parentWidget();
    m_rolandEnabled = new QCheckBox(cardWidget);
    m_rolandEnabled->setObjectName(QStringLiteral("rolandV8HdEnabledCheckBox"));
    card->addWidget(m_rolandEnabled);

    auto* modelRow = new QHBoxLayout;
    modelRow->setContentsMargins(0, 0, 0, 0);
    modelRow->setSpacing(scalePx(10));
    m_modelLabel = new QLabel(cardWidget);
    setSettingsRole(m_modelLabel, "fieldLabel");
    m_model = new QComboBox(cardWidget);
    m_model->setObjectName(QStringLiteral("rolandModelComboBox"));
    m_modelLabel->setBuddy(m_model);
    // The item data holds the model as an int, and lookups go by this data instead of the row. The
    // text stays empty here because refreshRolandModelText composes it in the current language.
    for (const RolandSwitcherProfile& profile : rolandSwitcherProfiles())
        m_model->addItem(QString(), static_cast<int>(profile.model));
    // The standard model of a combo box allows single items to be disabled. An unsupported Roland
    // model stays in the list but cannot be picked, while setCurrentIndex can still show it when
    // the stored record names it.
    if (auto* items = qobject_cast<QStandardItemModel*>(m_model->model())) {
        for (int row = 0; row < m_model->count(); ++row) {
            const auto model = static_cast<RolandSwitcherModel>(m_model->itemData(row).toInt());
            items->item(row)->setEnabled(rolandSwitcherSupported(model));
        }
    }
    modelRow->addWidget(m_modelLabel);
    modelRow->addWidget(m_model, 1);
    card->addLayout(modelRow);

    m_lanRows = new QWidget(cardWidget);
    m_lanRows->setObjectName(QStringLiteral("rolandLanSettings"));
    QFormLayout* lan = rowsLayout(m_lanRows);
    m_hostLabel = new QLabel(m_lanRows);
    m_host = new QLineEdit(m_lanRows);
    m_host->setObjectName(QStringLiteral("rolandHostEdit"));
    m_host->setMaxLength(15);
    m_host->setPlaceholderText(QStringLiteral("192.168.0.100"));
    lan->addRow(m_hostLabel, m_host);
    m_portLabel = new QLabel(m_lanRows);
    m_port = new QSpinBox(m_lanRows);
    m_port->setObjectName(QStringLiteral("rolandPortSpinBox"));
    m_port->setRange(1, 65535);
    // A half typed port is not taken over as the value; the box reads the text when editing ends.
    m_port->setKeyboardTracking(false);
    lan->addRow(m_portLabel, m_port);
    m_passwordLabel = new QLabel(m_lanRows);
    m_password = new QLineEdit(m_lanRows);
    m_password->setObjectName(QStringLiteral("rolandPasswordEdit"));
    m_password->setEchoMode(QLineEdit::Password);
    lan->addRow(m_passwordLabel, m_password);
    card->addWidget(m_lanRows);

    m_serialRows = new QWidget(cardWidget);
    m_serialRows->setObjectName(QStringLiteral("rolandSerialSettings"));
    QFormLayout* serial = rowsLayout(m_serialRows);
    m_serialLabel = new QLabel(m_serialRows);
    m_serial = new QLineEdit(m_serialRows);
    m_serial->setObjectName(QStringLiteral("rolandSerialEdit"));
    m_serial->setMaxLength(12);
    m_serial->setPlaceholderText(QStringLiteral("COM3"));
    serial->addRow(m_serialLabel, m_serial);
    m_baudLabel = new QLabel(m_serialRows);
    m_baud = new QComboBox(m_serialRows);
    m_baud->setObjectName(QStringLiteral("rolandBaudCombo"));
    // The int stored with the item is what gets saved and searched for; the text is for display.
    m_baud->addItem(QStringLiteral("38400"), 38400);
    m_baud->addItem(QStringLiteral("115200"), 115200);
    serial->addRow(m_baudLabel, m_baud);
    card->addWidget(m_serialRows);

    m_deviceIdRow = new QWidget(cardWidget);
    m_deviceIdRow->setObjectName(QStringLiteral("rolandDeviceIdSettings"));
    QFormLayout* deviceId = rowsLayout(m_deviceIdRow);
    m_deviceIdLabel = new QLabel(m_deviceIdRow);
    m_deviceId = new QSpinBox(m_deviceIdRow);
    m_deviceId->setObjectName(QStringLiteral("rolandMidiIdSpin"));
    m_deviceId->setRange(0, 31);
    // The value stays a plain int and just its display is hexadecimal: 31 shows as 0x1f, and
    // typing 10 after the prefix means 16.
    m_deviceId->setDisplayIntegerBase(16);
    m_deviceId->setPrefix(QStringLiteral("0x"));
    m_deviceId->setKeyboardTracking(false);
    deviceId->addRow(m_deviceIdLabel, m_deviceId);
    card->addWidget(m_deviceIdRow);

    m_help = new QLabel(cardWidget);
    m_help->setObjectName(QStringLiteral("rolandModelHelpLabel"));
    m_help->setWordWrap(true);
    setSettingsRole(m_help, "description");
    card->addWidget(m_help);

    auto* sourceRow = new QHBoxLayout;
    sourceRow->setContentsMargins(0, 0, 0, 0);
    sourceRow->setSpacing(scalePx(10));
    m_sourceLabel = new QLabel(cardWidget);
    m_sourceLabel->setObjectName(QStringLiteral("rolandV8HdSourceLabel"));
    setSettingsRole(m_sourceLabel, "fieldLabel");
    // No range is set here because the number of inputs differs by model;
    // updateRolandModelControls sets it before the value.
    m_source = new QSpinBox(cardWidget);
    m_source->setObjectName(QStringLiteral("rolandV8HdSourceSpinBox"));
    m_sourceLabel->setBuddy(m_source);
    sourceRow->addWidget(m_sourceLabel);
    sourceRow->addWidget(m_source);
    sourceRow->addStretch();
    card->addLayout(sourceRow);

    m_takeProgram = new QCheckBox(cardWidget);
    m_takeProgram->setObjectName(QStringLiteral("rolandTakeProgramWhenOnAirCheckBox"));
    m_takeOnAir = new QCheckBox(cardWidget);
    m_takeOnAir->setObjectName(QStringLiteral("rolandTakeOnAirWhenProgramSelectedCheckBox"));
    m_ftb = new QCheckBox(cardWidget);
    m_ftb->setObjectName(QStringLiteral("rolandFtbFollowsProgramCheckBox"));
    for (QCheckBox* box : {m_takeProgram, m_takeOnAir, m_ftb})
        card->addWidget(box);
    m_rolandConnection = new QLabel(cardWidget);
    m_rolandConnection->setObjectName(QStringLiteral("rolandConnectionLabel"));
    setSettingsRole(m_rolandConnection, "connection");
    card->addWidget(m_rolandConnection);
    m_checkButton = new QPushButton(cardWidget);
    m_checkButton->setObjectName(QStringLiteral("rolandCheckButton"));
    card->addWidget(m_checkButton, 0, Qt::AlignLeft);

    // The save status sits below the card and belongs to the page, so it reports on the record as
    // a whole rather than on one control.
    m_rolandStatus = statusLabel(page, "switcherStatusLabel");
    header.layout->addWidget(m_rolandStatus);
    header.layout->addStretch();
    // The page is handed over once its layout is in place, since a scroll area does not show a
    // widget whose layout is added later. From here on the scroll area owns the page.
    m_rolandScroll->setWidget(page);
}

// The ATEM controls are created even when the add-on is missing. The fill, save and translate code
// uses them without asking, so skipping their creation would leave null pointers there.
void SwitcherSettingsPages::buildAtemPage(QWidget* parent) {
    m_atemScroll = makeScroll(parent, "atemSettingsScroll");
    auto* page = new QWidget(m_atemScroll);
    const SettingsPageHeader header = beginSettingsPage(page, "settingsPage");
    m_atemTitle = header.title;
    m_atemTitle->setObjectName(QStringLiteral("settingsPageTitle"));
    m_atemDescription = header.description;
    m_atemDescription->setObjectName(QStringLiteral("settingsDescription"));
    header.layout->addSpacing(scalePx(12));

    m_atemWarning = new QLabel(page);
    m_atemWarning->setWordWrap(true);
    setSettingsRole(m_atemWarning, "warning");
    header.layout->addWidget(m_atemWarning);

    QVBoxLayout* card =
        addCard(page, header.layout, "atemSwitcherSettingsCard", "settings.group.atem");
    QWidget* cardWidget = card->parentWidget();
    // Hides the whole card without the add-on; title, description, warning and save status lie
    // outside it and remain.
    cardWidget->setVisible(m_atemInstalled);
    cardWidget->setEnabled(m_atemInstalled);
    m_atemEnabled = new QCheckBox(cardWidget);
    m_atemEnabled->setObjectName(QStringLiteral("atemEnabledCheckBox"));
    card->addWidget(m_atemEnabled);
    auto* sourceRow = new QHBoxLayout;
    sourceRow->setContentsMargins(0, 0, 0, 0);
    sourceRow->setSpacing(scalePx(10));
    m_atemSourceLabel = new QLabel(cardWidget);
    m_atemSourceLabel->setObjectName(QStringLiteral("atemSourceLabel"));
    setSettingsRole(m_atemSourceLabel, "fieldLabel");
    m_atemSource = new QSpinBox(cardWidget);
    m_atemSource->setObjectName(QStringLiteral("atemSourceSpinBox"));
    // A fixed range, unlike the Roland source, which follows the chosen model. A stored number
    // outside it is pulled to the nearest end by setValue.
    m_atemSource->setRange(1, 40);
    m_atemSourceLabel->setBuddy(m_atemSource);
    sourceRow->addWidget(m_atemSourceLabel);
    sourceRow->addWidget(m_atemSource);
    sourceRow->addStretch();
    card->addLayout(sourceRow);
    m_atemTakeProgram = new QCheckBox(cardWidget);
    m_atemTakeProgram->setObjectName(QStringLiteral("atemTakeProgramWhenOnAirCheckBox"));
    m_atemTakeOnAir = new QCheckBox(cardWidget);
    m_atemTakeOnAir->setObjectName(QStringLiteral("atemTakeOnAirWhenProgramSelectedCheckBox"));
    m_atemFtb = new QCheckBox(cardWidget);
    m_atemFtb->setObjectName(QStringLiteral("atemFtbFollowsProgramCheckBox"));
    for (QCheckBox* box : {m_atemTakeProgram, m_atemTakeOnAir, m_atemFtb})
        card->addWidget(box);
    // The save status of the Roland page carries the same object name, so a lookup by name has to
    // start from the right page. The save status of this page is atemSaveStatusLabel.
    m_atemAddonStatus = statusLabel(cardWidget, "switcherStatusLabel");
    card->addWidget(m_atemAddonStatus);
    m_atemRuntime = new AddonRuntimeStatusWidget(
        AddonRuntimeKind::Atem, AtemAddonSwitcher::addonFilePath(), cardWidget, QString());
    card->addWidget(m_atemRuntime);
    m_atemConnection = new QLabel(cardWidget);
    m_atemConnection->setObjectName(QStringLiteral("atemConnectionLabel"));
    setSettingsRole(m_atemConnection, "connection");
    card->addWidget(m_atemConnection);

    m_atemStatus = statusLabel(page, "atemSaveStatusLabel");
    header.layout->addWidget(m_atemStatus);
    header.layout->addStretch();
    m_atemScroll->setWidget(page);
}

// Shows a record in all controls of both pages without triggering a save. The constructor and
// reload() both go through here.
void SwitcherSettingsPages::fillFrom(const SwitcherControlSettings& loaded) {
    SwitcherControlSettings record = loaded;
    // A stored record with an unusable model switched on would make every save fail, so the
    // box starts unchecked and the next save stores Roland off.
    if (!rolandSwitcherSupported(record.rolandModel))
        record.rolandEnabled = false;
    // These blockers last until the function returns and so also cover the call at its end. They
    // keep the toggled and valueChanged handlers from saving a record that is only half filled in.
    const QSignalBlocker rolandBlocker(m_rolandEnabled);
    const QSignalBlocker atemBlocker(m_atemEnabled);
    const QSignalBlocker atemSourceBlocker(m_atemSource);
    const QSignalBlocker programBlocker(m_atemTakeProgram);
    const QSignalBlocker onAirBlocker(m_atemTakeOnAir);
    const QSignalBlocker ftbBlocker(m_atemFtb);
    const QSignalBlocker hostBlocker(m_host);
    const QSignalBlocker portBlocker(m_port);
    const QSignalBlocker passwordBlocker(m_password);
    const QSignalBlocker serialBlocker(m_serial);
    // ATEM wins when the stored record has both switched on, so the two boxes never start checked
    // together.
    m_rolandEnabled->setChecked(record.rolandEnabled && !record.atemEnabled);
    m_atemEnabled->setChecked(record.atemEnabled);
    m_atemSource->setValue(record.atemSourceNumber);
    m_atemTakeProgram->setChecked(record.atemTakeProgramWhenOnAir);
    m_atemTakeOnAir->setChecked(record.atemTakeOnAirWhenProgramSelected);
    m_atemFtb->setChecked(record.atemFtbFollowsProgram);
    // Comes after the ATEM source is set, because this call rewrites the captions of both pages
    // and their own handlers are blocked.
    updateRolandModelControls(record);
}

// Fits the Roland controls to the model in the given record and shows the values stored for that
// model. It makes the record current but does not write it; callers save afterwards if they want
// to.
void SwitcherSettingsPages::updateRolandModelControls(const SwitcherControlSettings& settings) {
    // Set first because refreshRolandModelText, called at the end, takes the model from m_record.
    m_record = settings;
    // The controls blocked here would save from their change signals. Host, port, password and
    // serial edits need no blocker, since setText and setValue do not emit editingFinished.
    const QSignalBlocker modelBlocker(m_model);
    const QSignalBlocker sourceBlocker(m_source);
    const QSignalBlocker programBlocker(m_takeProgram);
    const QSignalBlocker onAirBlocker(m_takeOnAir);
    const QSignalBlocker ftbBlocker(m_ftb);
    const QSignalBlocker baudBlocker(m_baud);
    const QSignalBlocker deviceIdBlocker(m_deviceId);

    const RolandSwitcherProfile& profile = rolandSwitcherProfile(settings.rolandModel);
    const RolandModelSettings active = activeRolandSettings(settings);
    const bool supported = rolandSwitcherSupported(settings.rolandModel);
    m_rolandEnabled->setEnabled(supported);
    m_checkButton->setEnabled(supported && m_controller);
    m_model->setCurrentIndex(m_model->findData(static_cast<int>(settings.rolandModel)));

    // Hidden rows are filled as well. switcherControlSettings reads all edits whether visible or
    // not, so a stale value left in a hidden one would be saved under the new model.
    m_lanRows->setVisible(profile.transport == RolandTransport::Lan);
    m_host->setText(active.host);
    m_port->setValue(active.port);
    m_passwordLabel->setVisible(profile.passwordLength > 0);
    m_password->setVisible(profile.passwordLength > 0);
    // A model without a password has length 0, and the edit is then hidden; max() keeps the limit
    // at 1 or more.
    m_password->setMaxLength(std::max(1, profile.passwordLength));
    // setText also clears the modified flag that switcherControlSettings checks. With a length of
    // 4 and a stored password of 6 characters, the edit shows the first 4, and a save without
    // typing keeps all 6.
    m_password->setText(active.password);

    m_serialRows->setVisible(profile.transport == RolandTransport::Rs232);
    m_serial->setText(active.serialPort);
    m_baud->setCurrentIndex(m_baud->findData(active.baudRate));
    m_deviceIdRow->setVisible(settings.rolandModel == RolandSwitcherModel::V1Hd);
    m_deviceId->setValue(active.midiDeviceId);

    // The range has to come before the value. Moving from a model with 4 inputs to one with 8, a
    // stored source 6 would otherwise be cut to 4 by the old range.
    m_source->setRange(1, profile.inputs);
    m_source->setValue(active.sourceNumber);
    m_takeProgram->setChecked(active.takeProgramWhenOnAir);
    // A link the model cannot carry out is greyed out, but its stored tick is still shown and
    // saved unchanged.
    m_takeOnAir->setEnabled(profile.canReceive);
    m_takeOnAir->setChecked(active.takeOnAirWhenProgramSelected);
    m_ftb->setEnabled(profile.canFtb);
    m_ftb->setChecked(active.ftbFollowsProgram);
    setLinkTexts();
    refreshRolandModelText();
}

// Rewrites the texts that depend on the model or the language, without touching values or
// visibility. It relies on m_record, so a model change must reach m_record first.
void SwitcherSettingsPages::refreshRolandModelText() {
    const RolandSwitcherModel model = m_record.rolandModel;
    const RolandSwitcherProfile& profile = rolandSwitcherProfile(model);
    const bool supported = rolandSwitcherSupported(model);
    const bool v8hd = model == RolandSwitcherModel::V8Hd;

    // The conditions are independent, so several lines can apply, and their order here is the
    // order on screen. A supported V600Uhd, for example, gets the unverified note, its input
    // description and then its own help line, followed by whatever it cannot do.
    QStringList help;
    if (!supported)
        help.append(uiText("settings.switcher.mac.unavailable"));
    if (!v8hd)
        help.append(uiText("switcher.trial.unverified"));
    help.append(rolandInputDescription(model));
    if (profile.transport == RolandTransport::UsbMidi)
        help.append(uiText("settings.switcher.roland.midi_help"));
    if (model == RolandSwitcherModel::V1Sdi || model == RolandSwitcherModel::V1Hd)
        help.append(uiText("switcher.trial.pgm_mode"));
    if (profile.transport == RolandTransport::Rs232)
        help.append(uiText("switcher.trial.serial_help"));
    if (model == RolandSwitcherModel::Vr120Hd)
        help.append(uiText("switcher.trial.vr120_help"));
    else if (model == RolandSwitcherModel::V600Uhd)
        help.append(uiText("switcher.trial.v600_help"));
    else if (model == RolandSwitcherModel::Vr50HdMk2)
        help.append(uiText("settings.switcher.roland.lan_help"));
    if (!profile.canReceive)
        help.append(uiText("switcher.trial.no_receive"));
    if (!profile.canFtb)
        help.append(uiText("switcher.trial.no_fade"));
    m_help->setText(help.join(QLatin1Char('\n')));

    m_modelLabel->setText(uiText("settings.switcher.roland.model"));
    m_hostLabel->setText(uiText("settings.switcher.roland.host"));
    m_portLabel->setText(uiText("settings.switcher.roland.port"));
    m_passwordLabel->setText(withNumber("switcher.trial.password", profile.passwordLength));
    m_serialLabel->setText(uiText("switcher.trial.serial_port"));
    m_baudLabel->setText(uiText("switcher.trial.baud_rate"));
    m_deviceIdLabel->setText(uiText("switcher.trial.device_id"));
    m_model->setAccessibleName(m_modelLabel->text());
    m_host->setAccessibleName(m_hostLabel->text());
    m_port->setAccessibleName(m_portLabel->text());
    m_password->setAccessibleName(m_passwordLabel->text());
    m_checkButton->setText(uiText("switcher.check.title"));
    // The tooltip explains why the box is greyed out; an empty string removes the one left by the
    // previous model.
    m_takeOnAir->setToolTip(profile.canReceive ? QString() : uiText("switcher.trial.no_receive"));
    m_ftb->setToolTip(profile.canFtb ? QString() : uiText("switcher.trial.no_fade"));
    // Item texts are replaced in place, which keeps the selection and does not emit
    // currentIndexChanged, so a language change causes no save.
    for (int row = 0; row < m_model->count(); ++row) {
        const auto entry = static_cast<RolandSwitcherModel>(m_model->itemData(row).toInt());
        const RolandSwitcherProfile& each = rolandSwitcherProfile(entry);
        QString text = QString::fromUtf8(each.name) + QStringLiteral(" (")
                       + rolandTransportName(each.transport) + QStringLiteral(")");
        // An entry gets one suffix at most, and being unsupported takes precedence. The help text
        // differs here: an unsupported model other than V8Hd gets both notes.
        if (!rolandSwitcherSupported(entry))
            text += uiText("settings.switcher.mac.suffix");
        else if (entry != RolandSwitcherModel::V8Hd)
            text += uiText("switcher.trial.suffix");
        m_model->setItemText(row, text);
    }
}

// Puts the current source numbers into the four link captions, so with source 3 they speak of 3.
// It must run after any change of a source made with signals blocked, because the valueChanged
// handlers do not run then.
void SwitcherSettingsPages::setLinkTexts() {
    m_takeProgram->setText(
        withNumber("settings.switcher.roland_v8hd.take_program_when_on_air", m_source->value()));
    m_takeOnAir->setText(withNumber(
        "settings.switcher.roland_v8hd.take_on_air_when_program_selected", m_source->value()));
    m_atemTakeProgram->setText(
        withNumber("settings.switcher.atem.take_program_when_on_air", m_atemSource->value()));
    m_atemTakeOnAir->setText(withNumber("settings.switcher.atem.take_on_air_when_program_selected",
                                        m_atemSource->value()));
}

SwitcherControlSettings SwitcherSettingsPages::switcherControlSettings() const {
    // Starting from m_record keeps what the controls do not show, such as the settings stored for
    // other models. The Roland model also comes from here and not from the combo box, which the
    // model change handler depends on.
    SwitcherControlSettings record = m_record;
    record.rolandEnabled = m_rolandEnabled->isChecked();
    RolandModelSettings active = activeRolandSettings(record);
    active.host = m_host->text().trimmed();
    active.port = m_port->value();
    // The edit takes only as many characters as the model's password has, so it shows a longer
    // stored one (imported, or kept from an older version) cut short: only a password the
    // operator typed replaces the stored one.
    if (m_password->isModified())
        active.password = m_password->text();
    active.serialPort = m_serial->text();
    active.baudRate = m_baud->currentData().toInt();
    active.midiDeviceId = m_deviceId->value();
    active.sourceNumber = m_source->value();
    active.takeProgramWhenOnAir = m_takeProgram->isChecked();
    active.takeOnAirWhenProgramSelected = m_takeOnAir->isChecked();
    active.ftbFollowsProgram = m_ftb->isChecked();
    setActiveRolandSettings(record, active);
    record.atemEnabled = m_atemEnabled->isChecked();
    record.atemSourceNumber = m_atemSource ? m_atemSource->value() : 1;
    record.atemTakeProgramWhenOnAir = m_atemTakeProgram->isChecked();
    record.atemTakeOnAirWhenProgramSelected = m_atemTakeOnAir->isChecked();
    record.atemFtbFollowsProgram = m_atemFtb->isChecked();
    return record;
}

bool SwitcherSettingsPages::saveSwitcherControlSettings() {
    const SwitcherControlSettings record = switcherControlSettings();
    // Kept even if the write below fails, so the edits stay in the working record and the next
    // save tries them again.
    m_record = record;
    // A host that is no dotted address would be refused by every later snapshot of the file
    // (saves of other pages, export), so it is not stored; the edit keeps the text to correct.
    const QString host = m_host->text().trimmed();
    // An empty host passes, so the other settings can be saved before an address is known.
    const bool hostValid = host.isEmpty() || isRolandHostAddress(host);
    // The namespace is needed because this member hides the free function of the same name. With a
    // refused host the write is skipped entirely: nothing of the record reaches the file, and the
    // result is false.
    const bool saved = hostValid && tavrin::saveSwitcherControlSettings(record);
    showSaveStatus(saved);
    if (saved)
        Q_EMIT switcherControlSettingsChanged(record);
    // Runs after failed saves too, since the labels follow the check boxes and those may just have
    // changed.
    refreshIndicatorsFromController();
    return saved;
}

void SwitcherSettingsPages::showSaveStatus(bool saved) {
    // One record serves both pages, so both show the same result.
    for (QLabel* label : {m_rolandStatus, m_atemStatus}) {
        // Set before repolish() so that the style is worked out from the new value. retranslate()
        // later reads it back to choose the text.
        label->setProperty("error", !saved);
        label->setText(saved ? uiText("settings.switcher.saved_automatically")
                             : settingsWriteFailedText(uiText("settings.switcher.save_failed")));
        repolish(label);
    }
}

void SwitcherSettingsPages::refreshIndicatorsFromController() {
    // The pointer becomes null when the controller is destroyed, so this covers a controller that
    // has gone as well as one that was not given.
    if (m_controller) {
        refreshSwitcherConnectionIndicators(m_controller->switcherReady(),
                                            m_controller->switcherConnectionDetail());
    } else {
        refreshSwitcherConnectionIndicators(false, QString());
    }
}

void SwitcherSettingsPages::updateSwitcherConnectionState(bool ready, const QString& detail) {
    refreshSwitcherConnectionIndicators(ready, detail);
}

// There is one ready state for both labels, and the check boxes decide whom it belongs to. With
// Roland on, ATEM off and ready true, the Roland label shows ready and the ATEM label shows
// disabled.
void SwitcherSettingsPages::refreshSwitcherConnectionIndicators(bool ready, const QString& detail) {
    if (!m_rolandConnection || !m_atemConnection)
        return;
    const auto show = [&](QLabel* label, bool enabled) {
        const bool shownReady = enabled && ready;
        label->setProperty("enabled", enabled);
        label->setProperty("ready", shownReady);
        label->setText(uiText(!enabled     ? "settings.switcher.connection.disabled"
                              : shownReady ? "settings.switcher.connection.ready"
                                           : "settings.switcher.connection.no_connection"));
        // The detail explains a missing connection, so it appears for a switcher that is on but
        // not ready. The literal "Disabled" is left out as a tooltip.
        const bool withDetail =
            enabled && !ready && !detail.isEmpty() && detail != QLatin1String("Disabled");
        label->setToolTip(withDetail ? detail : QString());
        repolish(label);
    };
    show(m_rolandConnection, m_rolandEnabled->isChecked());
    show(m_atemConnection, m_atemEnabled->isChecked());
    // Comes after show() because it overrides the text and the ready state set there for a model
    // that cannot be used here.
    if (!rolandSwitcherSupported(m_record.rolandModel)) {
        m_rolandConnection->setProperty("ready", false);
        m_rolandConnection->setText(uiText("settings.switcher.mac.unavailable"));
        repolish(m_rolandConnection);
    }
}

// Everything needed is copied to locals before the dialog closes, and no member is read
// afterwards, so the check window can open even if closing the dialog takes this object with it.
// The dialog's parent becomes the owner because the dialog itself is going away.
void SwitcherSettingsPages::showOperationCheck() {
    SwitcherController* controller = m_controller;
    UiLanguageManager* languageManager = m_languageManager;
    QWidget* owner = m_dialog ? m_dialog->parentWidget() : nullptr;
    if (m_dialog)
        m_dialog->accept();
    showSwitcherCheckWindow(controller, languageManager, owner);
}

void SwitcherSettingsPages::reload() {
    // The inner function blocks the same combo box again. A blocker restores the state it found,
    // so the signals stay off until this outer one ends.
    const QSignalBlocker modelBlocker(m_model);
    // Edits that did not reach the file, such as a refused host, are replaced by the stored
    // values.
    fillFrom(loadSwitcherControlSettings());
    refreshIndicatorsFromController();
}

// Sets all texts again in the current language while the values stay as they are. The constructor
// uses it for the first labelling, so a new control with a fixed text needs its line here.
void SwitcherSettingsPages::retranslate() {
    retranslateSettingsGroups(m_rolandScroll);
    retranslateSettingsGroups(m_atemScroll);
    m_rolandTitle->setText(uiText("settings.category.roland"));
    m_rolandDescription->setText(uiText("settings.switcher.roland.description"));
    m_exclusive->setText(uiText("settings.switcher.exclusive"));
    m_rolandEnabled->setText(uiText("settings.switcher.roland_v8hd.enable"));
    m_rolandEnabled->setAccessibleDescription(
        uiText("settings.switcher.roland_v8hd.enable.description"));
    // The hint about exclusion is dropped where no ATEM add-on is installed, matching the hidden
    // notice on the page.
    m_rolandEnabled->setToolTip(m_atemInstalled ? uiText("settings.switcher.exclusive")
                                                : QString());
    m_sourceLabel->setText(uiText("settings.switcher.roland_v8hd.source"));
    m_source->setAccessibleName(uiText("settings.switcher.roland_v8hd.source.accessible"));
    m_takeProgram->setAccessibleDescription(
        uiText("settings.switcher.roland_v8hd.take_program_when_on_air.description"));
    m_takeOnAir->setAccessibleDescription(
        uiText("settings.switcher.roland_v8hd.take_on_air_when_program_selected.description"));
    m_ftb->setText(uiText("settings.switcher.roland_v8hd.ftb_follows"));
    m_ftb->setAccessibleDescription(
        uiText("settings.switcher.roland_v8hd.ftb_follows.description"));

    m_atemTitle->setText(uiText("settings.category.atem"));
    m_atemDescription->setText(uiText("settings.switcher.atem.description"));
    m_atemWarning->setText(uiText("settings.switcher.exclusive"));
    m_atemEnabled->setText(uiText("settings.switcher.atem.enable"));
    m_atemEnabled->setAccessibleDescription(uiText("settings.switcher.atem.enable.description"));
    m_atemEnabled->setToolTip(uiText("settings.switcher.exclusive"));
    m_atemSourceLabel->setText(uiText("settings.switcher.atem.source"));
    m_atemSource->setAccessibleName(uiText("settings.switcher.atem.source.accessible"));
    m_atemTakeProgram->setAccessibleDescription(
        uiText("settings.switcher.atem.take_program_when_on_air.description"));
    m_atemTakeOnAir->setAccessibleDescription(
        uiText("settings.switcher.atem.take_on_air_when_program_selected.description"));
    m_atemFtb->setText(uiText("settings.switcher.atem.ftb_follows"));
    m_atemFtb->setAccessibleDescription(uiText("settings.switcher.atem.ftb_follows.description"));
    m_atemAddonStatus->setText(uiText(m_atemInstalled ? "settings.switcher.atem.addon_installed"
                                                      : "settings.switcher.atem.addon_missing"));
    m_atemRuntime->retranslate();

    for (QLabel* label : {m_rolandStatus, m_atemStatus}) {
        // Reads the last result back from the property, so a language change does not turn a
        // failed save into a saved one.
        const bool failed = label->property("error").toBool();
        label->setText(failed ? settingsWriteFailedText(uiText("settings.switcher.save_failed"))
                              : uiText("settings.switcher.saved_automatically"));
        label->setAccessibleName(uiText("settings.switcher.status_accessible"));
    }
    // These three calls cover the texts that carry a number, a model or a connection state, which
    // is why such texts are missing from the assignments above.
    setLinkTexts();
    refreshRolandModelText();
    refreshIndicatorsFromController();
}

}  // namespace tavrin
