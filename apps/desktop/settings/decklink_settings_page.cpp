/*
 * Lets the operator choose DeckLink outputs, formats and the input mode, and shows what the
 * runtime reports about them. The member m_settings is the working copy: reload fills it from
 * storage and sets the check boxes and the fill format, and save copies every control back into it
 * and stores it. The lists are built from the runtime state combined with m_settings, so a rebuild
 * restores the saved choice rather than whatever a box happened to show. A timer drives refresh,
 * which rebuilds the lists only when the channel signature changes but rewrites the status text on
 * each run. Signals are connected only after the first fill, and later fills must not reach save
 * halfway.
 */
#include "settings/decklink_settings_page.h"

#include "frame/ui_text.h"
#include "outputs/decklink_addon.h"
#include "outputs/decklink_check_window.h"
#include "settings/addon_runtime_status_widget.h"
#include "settings/settings_style.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include <cstring>

namespace tavrin {
namespace {

// Runtime changes are polled, so a plugged device or a new error shows up after about half a
// second.
constexpr int kRefreshIntervalMs = 500;

// Both tables are indexed by output number, 0 Composite, 1 Fill, 2 Key, the same order as
// m_outputs and the runtime's outputs array. The names here go untranslated into the status lines,
// while the text ids below label the check boxes.
const char* const kOutputNames[] = {"Composite", "Fill", "Key"};
const char* const kOutputTextIds[] = {"network_video.composite", "network_video.fill",
                                      "network_video.key"};

// The add-on fills a fixed buffer; a name without its NUL ends at the buffer's end.
QString modeName(const TavrinDeckLinkMode& mode) {
    return QString::fromUtf8(mode.name, qsizetype(strnlen(mode.name, sizeof mode.name)));
}

// Flattens the channel list into strings that can be compared cheaply. An output channel with path
// "a", name "SDI" and modes 5 and 7 gives "a\nSDI\n0", "5", "7". A change of path, name,
// direction, mode id or order therefore changes the signature; a mode whose name alone changes
// does not.
QStringList channelSignature(const DeckLinkState& state) {
    QStringList signature;
    for (const DeckLinkChannel& channel : state.channels) {
        signature.append(channel.path + QLatin1Char('\n') + channel.name + QLatin1Char('\n')
                         + QLatin1String(channel.input ? "1" : "0"));
        for (const TavrinDeckLinkMode& mode : channel.modes)
            signature.append(QString::number(mode.id));
    }
    return signature;
}

// Selects the entry with `data`; a saved value that is not listed is added as unavailable.
void selectSaved(QComboBox* box, const QVariant& data, bool saved) {
    // Callers put a placeholder with an empty or zero value first, so a setting that was never
    // chosen is found here as entry 0.
    const int index = box->findData(data);
    if (index >= 0) {
        box->setCurrentIndex(index);
        return;
    }
    if (saved) {
        // The added entry carries the saved value as its data, so a later save writes the same
        // value back even though the hardware is gone.
        box->addItem(uiText("decklink.saved_unavailable"), data);
        box->setCurrentIndex(box->count() - 1);
    }
}

}  // namespace

// Every widget gets a parent here or through its layout, so Qt deletes them with the page and the
// raw member pointers own nothing.
DeckLinkSettingsPage::DeckLinkSettingsPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("deckLinkSettingsPage"));
    setSettingsRole(this, "page");
    auto* pageLayout = new QVBoxLayout(this);
    pageLayout->setContentsMargins(0, 0, 0, 0);

    m_title = new QLabel(this);
    setSettingsRole(m_title, "pageTitle");
    pageLayout->addWidget(m_title);
    m_description = new QLabel(this);
    m_description->setWordWrap(true);
    setSettingsRole(m_description, "description");
    pageLayout->addWidget(m_description);
    m_notice = new QLabel(this);
    m_notice->setObjectName(QStringLiteral("deckLinkTrialNotice"));
    m_notice->setWordWrap(true);
    pageLayout->addWidget(m_notice);
    m_reportButton = new QPushButton(this);
    m_reportButton->setObjectName(QStringLiteral("deckLinkCheckButton"));
    connect(m_reportButton, &QPushButton::clicked, this, [this] { showDeckLinkCheckWindow(this); });
    pageLayout->addWidget(m_reportButton, 0, Qt::AlignLeft);

    // Title, description, notice and check button sit outside the scroll area and stay in view.
    // The content widget follows the viewport's width, which lets the long notes wrap.
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget(scroll);
    content->setAutoFillBackground(false);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll->setWidget(content);
    pageLayout->addWidget(scroll, 1);

    m_runtimeStatus =
        new AddonRuntimeStatusWidget(AddonRuntimeKind::DeckLink, deckLinkAddonPath(), content);
    layout->addWidget(m_runtimeStatus);
    m_noDevices = new QLabel(content);
    m_noDevices->setWordWrap(true);
    m_noDevices->setTextFormat(Qt::PlainText);
    m_noDevices->hide();
    setSettingsRole(m_noDevices, "status");
    layout->addWidget(m_noDevices);

    m_outputEnabled = new QCheckBox(content);
    m_outputEnabled->setObjectName(QStringLiteral("deckLinkOutputEnabled"));
    layout->addWidget(m_outputEnabled);

    // The first index is the output number; the second picks the check box, the channel box or the
    // mode box.
    static const char* const objectNames[3][3] = {
        {"deckLinkCompositeEnabled", "deckLinkOutputChannel", "deckLinkOutputMode"},
        {"deckLinkFillEnabled", "deckLinkFillChannel", "deckLinkFillMode"},
        {"deckLinkKeyEnabled", "deckLinkKeyChannel", "deckLinkKeyMode"}};
    for (int index = 0; index < 3; ++index) {
        OutputRow& row = m_outputs[std::size_t(index)];
        row.enabled = new QCheckBox(content);
        row.enabled->setObjectName(QString::fromLatin1(objectNames[index][0]));
        layout->addWidget(row.enabled);
        auto* form = new QFormLayout;
        row.channelLabel = new QLabel(content);
        row.channel = new QComboBox(content);
        row.channel->setObjectName(QString::fromLatin1(objectNames[index][1]));
        // The width hint comes from the fixed minimum of 24 characters, so a long device name does
        // not widen the page.
        row.channel->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        row.channel->setMinimumContentsLength(24);
        row.channelLabel->setBuddy(row.channel);
        form->addRow(row.channelLabel, row.channel);
        row.modeLabel = new QLabel(content);
        row.mode = new QComboBox(content);
        row.mode->setObjectName(QString::fromLatin1(objectNames[index][2]));
        row.modeLabel->setBuddy(row.mode);
        form->addRow(row.modeLabel, row.mode);
        layout->addLayout(form);
    }

    auto* fillForm = new QFormLayout;
    m_fillFormatLabel = new QLabel(content);
    m_fillFormat = new QComboBox(content);
    m_fillFormat->setObjectName(QStringLiteral("deckLinkFillFormat"));
    // The order is a contract with reload and save: index 1 means premultiplied. Swapping the
    // entries would invert the stored setting.
    m_fillFormat->addItems({QStringLiteral("Straight"), QStringLiteral("Premultiplied")});
    m_fillFormatLabel->setBuddy(m_fillFormat);
    fillForm->addRow(m_fillFormatLabel, m_fillFormat);
    layout->addLayout(fillForm);
    m_fillKeyNote = new QLabel(content);
    m_fillKeyNote->setWordWrap(true);
    setSettingsRole(m_fillKeyNote, "description");
    layout->addWidget(m_fillKeyNote);

    m_inputEnabled = new QCheckBox(content);
    m_inputEnabled->setObjectName(QStringLiteral("deckLinkInputEnabled"));
    layout->addWidget(m_inputEnabled);
    auto* inputForm = new QFormLayout;
    m_inputModeLabel = new QLabel(content);
    m_inputMode = new QComboBox(content);
    m_inputMode->setObjectName(QStringLiteral("deckLinkInputMode"));
    m_inputModeLabel->setBuddy(m_inputMode);
    inputForm->addRow(m_inputModeLabel, m_inputMode);
    layout->addLayout(inputForm);
    m_inputNote = new QLabel(content);
    m_inputNote->setWordWrap(true);
    setSettingsRole(m_inputNote, "description");
    layout->addWidget(m_inputNote);

    m_status = new QLabel(content);
    m_status->setWordWrap(true);
    // Runtime errors and device names come from the add-on.
    m_status->setTextFormat(Qt::PlainText);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setSettingsRole(m_status, "status");
    layout->addWidget(m_status);
    layout->addStretch();

    // Both calls come before the connections below, so filling the controls for the first time
    // cannot trigger a save. They also guarantee that each box holds at least its placeholder by
    // the time save can run.
    reload();
    retranslate();

    connect(m_outputEnabled, &QCheckBox::toggled, this, &DeckLinkSettingsPage::save);
    connect(m_inputEnabled, &QCheckBox::toggled, this, &DeckLinkSettingsPage::save);
    for (int index = 0; index < 3; ++index) {
        const OutputRow& row = m_outputs[std::size_t(index)];
        connect(row.enabled, &QCheckBox::toggled, this, &DeckLinkSettingsPage::save);
        // The saved format survives a change of channel: refreshModes selects it again, as
        // unavailable if the new channel lacks it, and save then stores the new channel with that
        // format.
        connect(row.channel, &QComboBox::activated, this, [this, index] {
            refreshModes(index);
            save();
        });
        connect(row.mode, &QComboBox::activated, this, &DeckLinkSettingsPage::save);
    }
    // Unlike activated, which only the operator's choice emits, currentIndexChanged also fires
    // when code sets the index, so reload has to block this box.
    connect(m_fillFormat, &QComboBox::currentIndexChanged, this, &DeckLinkSettingsPage::save);
    connect(m_inputMode, &QComboBox::activated, this, &DeckLinkSettingsPage::save);

    m_timer = new QTimer(this);
    m_timer->setInterval(kRefreshIntervalMs);
    connect(m_timer, &QTimer::timeout, this, &DeckLinkSettingsPage::refresh);
    m_timer->start();
}

// Returns a reference into m_settings, so callers can both read and assign. Any index other than 1
// or 2 means Composite.
QString& DeckLinkSettingsPage::savedChannel(int output) {
    return output == 1   ? m_settings.fillChannel
           : output == 2 ? m_settings.keyChannel
                         : m_settings.outputChannel;
}

// Same mapping as savedChannel; a value of 0 means that no format has been chosen.
std::uint32_t& DeckLinkSettingsPage::savedMode(int output) {
    return output == 1   ? m_settings.fillMode
           : output == 2 ? m_settings.keyMode
                         : m_settings.outputMode;
}

void DeckLinkSettingsPage::reload() {
    m_settings = savedDeckLinkSettings();
    {
        // Without the blockers the first setChecked that changes a box would run save while the
        // other controls still show old values, and those would overwrite the settings just
        // loaded.
        const QSignalBlocker b1(m_inputEnabled), b2(m_outputEnabled), b3(m_fillFormat),
            b4(m_outputs[0].enabled), b5(m_outputs[1].enabled), b6(m_outputs[2].enabled);
        m_inputEnabled->setChecked(m_settings.inputEnabled);
        m_outputEnabled->setChecked(m_settings.outputEnabled);
        m_outputs[0].enabled->setChecked(m_settings.compositeEnabled);
        m_outputs[1].enabled->setChecked(m_settings.fillEnabled);
        m_outputs[2].enabled->setChecked(m_settings.keyEnabled);
        m_fillFormat->setCurrentIndex(m_settings.premultipliedFill ? 1 : 0);
    }
    // Clearing the signature alone is not enough: with no channels present the new signature is
    // empty too and would compare equal. The emptied first channel box makes refresh rebuild in
    // that case as well.
    m_signature.clear();
    m_outputs[0].channel->clear();
    refresh();
    // The blocked toggles never reached save, which otherwise updates the enabled states.
    updateControls();
}

// Runs on any change and collects all controls, not just the one that changed, so every control
// must already show a valid state.
void DeckLinkSettingsPage::save() {
    m_settings.inputEnabled = m_inputEnabled->isChecked();
    m_settings.outputEnabled = m_outputEnabled->isChecked();
    m_settings.compositeEnabled = m_outputs[0].enabled->isChecked();
    m_settings.fillEnabled = m_outputs[1].enabled->isChecked();
    m_settings.keyEnabled = m_outputs[2].enabled->isChecked();
    m_settings.premultipliedFill = m_fillFormat->currentIndex() == 1;
    for (int index = 0; index < 3; ++index) {
        const OutputRow& row = m_outputs[std::size_t(index)];
        // Placeholders yield an empty path and mode 0. An unavailable entry yields the saved value
        // it was given, so changing an unrelated option while a device is unplugged keeps its
        // channel and format.
        savedChannel(index) = row.channel->currentData().toString();
        savedMode(index) = row.mode->currentData().toUInt();
    }
    // With nothing selected the previous input mode is kept instead of being replaced by 0, which
    // means automatic.
    if (m_inputMode->currentIndex() >= 0)
        m_settings.inputMode = m_inputMode->currentData().toUInt();
    saveDeckLinkSettings(m_settings);
    // Only the enabled states follow at once; the status text catches up at the next timer
    // refresh.
    updateControls();
}

// Disabling a control leaves its check mark and selection alone, so switching the output off and
// on again brings back the same rows. The input controls do not depend on the output switch.
void DeckLinkSettingsPage::updateControls() {
    const bool output = m_outputEnabled->isChecked();
    for (const OutputRow& row : m_outputs) {
        row.enabled->setEnabled(output);
        const bool active = output && row.enabled->isChecked();
        for (QWidget* widget :
             {static_cast<QWidget*>(row.channelLabel), static_cast<QWidget*>(row.channel),
              static_cast<QWidget*>(row.modeLabel), static_cast<QWidget*>(row.mode)})
            widget->setEnabled(active);
    }
    const bool fillFormat = output && m_outputs[1].enabled->isChecked();
    m_fillFormat->setEnabled(fillFormat);
    m_fillFormatLabel->setEnabled(fillFormat);
}

// Runs on a channel choice and from rebuildLists, and reads the channel from the box, so the
// channel must be selected first. If the selected channel is absent no path matches: with saved
// mode 5 the list holds the placeholder and one unavailable entry with the value 5.
void DeckLinkSettingsPage::refreshModes(int output) {
    const OutputRow& row = m_outputs[std::size_t(output)];
    const QSignalBlocker blocker(row.mode);
    row.mode->clear();
    row.mode->addItem(uiText("decklink.select_format"), 0u);
    const QString channelId = row.channel->currentData().toString();
    const DeckLinkState state = deckLinkState();
    for (const DeckLinkChannel& channel : state.channels) {
        // Only output entries count, so an input entry with the same path adds no formats here.
        if (channel.input || channel.path != channelId)
            continue;
        for (const TavrinDeckLinkMode& mode : channel.modes)
            row.mode->addItem(modeName(mode), mode.id);
    }
    const std::uint32_t saved = savedMode(output);
    selectSaved(row.mode, saved, saved != 0);
}

// Takes every selection from m_settings, not from the boxes it clears. That loses nothing because
// each choice is saved as soon as it is made.
void DeckLinkSettingsPage::rebuildLists(const DeckLinkState& state) {
    for (int index = 0; index < 3; ++index) {
        const OutputRow& row = m_outputs[std::size_t(index)];
        {
            const QSignalBlocker blocker(row.channel);
            row.channel->clear();
            row.channel->addItem(uiText("decklink.select_channel"), QString());
            for (const DeckLinkChannel& channel : state.channels) {
                if (!channel.input)
                    row.channel->addItem(channel.name, channel.path);
            }
            const QString saved = savedChannel(index);
            selectSaved(row.channel, saved, !saved.isEmpty());
        }
        // Must follow the channel selection above, since the format list depends on the selected
        // channel.
        refreshModes(index);
    }

    const QSignalBlocker blocker(m_inputMode);
    m_inputMode->clear();
    m_inputMode->addItem(uiText("decklink.auto_mode"), 0u);
    // The input list is the union of the modes of all input channels, one entry per id with the
    // first name seen. Two inputs offering 5, 7 and 7, 9 give automatic, 5, 7, 9.
    QSet<std::uint32_t> listed;
    for (const DeckLinkChannel& channel : state.channels) {
        if (!channel.input)
            continue;
        for (const TavrinDeckLinkMode& mode : channel.modes) {
            if (listed.contains(mode.id))
                continue;
            listed.insert(mode.id);
            m_inputMode->addItem(modeName(mode), mode.id);
        }
    }
    selectSaved(m_inputMode, m_settings.inputMode, m_settings.inputMode != 0);
}

void DeckLinkSettingsPage::refresh() {
    const DeckLinkState state = deckLinkState();
    const QStringList signature = channelSignature(state);
    // Rebuilding on every tick would clear a list while the operator has it open, so an unchanged
    // state leaves the boxes alone. An empty first channel box is the request for a rebuild made
    // by reload and retranslate.
    if (signature != m_signature || m_outputs[0].channel->count() == 0) {
        m_signature = signature;
        rebuildLists(state);
    }
    m_noDevices->setVisible(state.availability == DeckLinkState::NoDevices);

    QStringList lines;
    if (!state.addonError.isEmpty())
        lines.append(state.addonError);
    if (!state.reportedError.isEmpty())
        lines.append(state.reportedError);
    // Ordered by output number so that one index serves this array, the names and the runtime's
    // outputs.
    const bool enabled[] = {m_settings.compositeEnabled, m_settings.fillEnabled,
                            m_settings.keyEnabled};
    if (m_settings.outputEnabled) {
        for (int index = 0; index < 3; ++index) {
            if (!enabled[index])
                continue;
            const DeckLinkState::Output& output = state.outputs[std::size_t(index)];
            QString line = QString::fromLatin1(kOutputNames[index]) + QStringLiteral(": ");
            // An error takes precedence over the running flag. Composite running and Fill failing
            // with "x" gives one line with the running text after "Composite: " and a second line
            // "Fill: x".
            if (!output.error.isEmpty())
                line += output.error;
            else
                line +=
                    uiText(output.running ? "decklink.output_running" : "decklink.output_starting");
            lines.append(line);
        }
        // Synchronization is reported only while Fill and Key are both enabled and running. An
        // unsynchronized pair without a detail text adds no line.
        if (m_settings.fillEnabled && m_settings.keyEnabled && state.outputs[1].running
            && state.outputs[2].running) {
            if (state.pairSynchronized)
                lines.append(uiText("decklink.pair_synchronized"));
            else if (!state.pairDetail.isEmpty())
                lines.append(uiText("decklink.pair_unsynchronized") + QLatin1Char(' ')
                             + state.pairDetail);
        }
    }
    // Reached with no lines only when there is no add-on or reported error and no enabled output
    // to describe.
    if (lines.isEmpty())
        lines.append(uiText(state.channels.isEmpty() ? "decklink.no_devices" : "decklink.ready"));
    m_status->setText(lines.join(QLatin1Char('\n')));
}

void DeckLinkSettingsPage::retranslate() {
    m_notice->setText(uiText("decklink.trial.notice"));
    m_reportButton->setText(uiText("decklink.check.title"));
    m_runtimeStatus->retranslate();
    m_title->setText(uiText("decklink.title"));
    m_description->setText(uiText("decklink.description"));
    m_noDevices->setText(uiText("decklink.no_devices"));
    m_outputEnabled->setText(uiText("decklink.enable_output"));
    for (int index = 0; index < 3; ++index) {
        const OutputRow& row = m_outputs[std::size_t(index)];
        const QString text = uiText(kOutputTextIds[index]);
        row.enabled->setText(text);
        row.channelLabel->setText(uiText("decklink.output_channel"));
        row.modeLabel->setText(uiText("decklink.output_mode"));
        // The visible channel and format labels read the same in all three rows, so the accessible
        // name starts with the output to tell them apart.
        row.channel->setAccessibleName(text + QStringLiteral(" — ") + row.channelLabel->text());
        row.mode->setAccessibleName(text + QStringLiteral(" — ") + row.modeLabel->text());
    }
    m_fillFormatLabel->setText(uiText("network_video.fill_format"));
    m_fillFormat->setAccessibleName(m_fillFormatLabel->text());
    m_fillKeyNote->setText(uiText("decklink.fill_key_help"));
    m_inputEnabled->setText(uiText("decklink.enable_input"));
    m_inputModeLabel->setText(uiText("decklink.input_mode"));
    m_inputMode->setAccessibleName(m_inputModeLabel->text());
    m_inputNote->setText(uiText("decklink.input_help"));
    // Placeholders and unavailable entries hold translated text inside the lists, so the lists are
    // rebuilt in full. The selections come back from m_settings and nothing is saved.
    m_signature.clear();
    m_outputs[0].channel->clear();
    refresh();
}

// Qt sends LanguageChange when a translator is installed or removed; all other changes are left to
// the base class.
void DeckLinkSettingsPage::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        retranslate();
}

}  // namespace tavrin
