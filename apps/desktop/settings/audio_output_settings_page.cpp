/*
 * Builds the page where the operator picks the ON AIR and EDIT PFL output devices and stores a
 * choice as it is made. Three device ids drive it: the two saved ones and the applied one reported
 * from outside through setProgramOutputState(). Device changes, reloads and retranslation all end
 * in refreshAudioOutputs(), which refills both selectors from the saved ids with signals blocked
 * and then recomputes the warning and state lines. A choice by the operator runs the other way:
 * saveAudioOutputSelection() writes first, and updates the cached id and emits only once the write
 * has succeeded.
 */
#include "settings/audio_output_settings_page.h"

#include "audio_routing/audio_output_choice.h"
#include "audio_routing/audio_output_device_monitor.h"
#include "audio_routing/vst_service.h"
#include "frame/controller_settings_location.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "settings/settings_style.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace tavrin {
namespace {

// Returns the card's inner layout rather than the card; callers get the card back through
// parentWidget() and use it as the parent of their controls.
QVBoxLayout* addCard(QWidget* page, QVBoxLayout* pageLayout, const char* name, const char* titleId,
                     int spacing) {
    QGroupBox* card = createSettingsGroup(page, titleId);
    card->setObjectName(QString::fromLatin1(name));
    card->setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(scalePx(20), scalePx(18), scalePx(20), scalePx(18));
    layout->setSpacing(scalePx(spacing));
    pageLayout->addWidget(card);
    return layout;
}

QLabel* lineLabel(QWidget* parent, const char* role, const char* name = nullptr) {
    auto* label = new QLabel(parent);
    if (name)
        label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    setSettingsRole(label, role);
    return label;
}

bool vstAvailable() {
    return VstService::instance()->available();
}

}  // namespace

AudioOutputSettingsPage::AudioOutputSettingsPage(QWidget* parent, const QString& programDirectory)
    : QWidget(parent) {
    const SettingsPageHeader header = beginSettingsPage(this, "settingsPage");
    m_title = header.title;
    m_title->setObjectName(QStringLiteral("settingsPageTitle"));
    m_description = header.description;
    m_description->setObjectName(QStringLiteral("settingsDescription"));
    header.layout->addSpacing(scalePx(12));

    QVBoxLayout* card = addCard(this, header.layout, "audioOutputSettingsCard",
                                "settings.category.audio_output", 12);
    QWidget* cardWidget = card->parentWidget();
    m_programLabel = lineLabel(cardWidget, "fieldLabel");
    m_program = new QComboBox(cardWidget);
    m_program->setObjectName(QStringLiteral("programOutputDeviceComboBox"));
    m_programLabel->setBuddy(m_program);
    m_pflLabel = lineLabel(cardWidget, "fieldLabel");
    m_pfl = new QComboBox(cardWidget);
    m_pfl->setObjectName(QStringLiteral("editPflOutputDeviceComboBox"));
    m_pflLabel->setBuddy(m_pfl);
    m_fallback = new QCheckBox(cardWidget);
    m_fallback->setObjectName(QStringLiteral("defaultAudioFallbackCheckBox"));
    m_fallback->setChecked(savedUseDefaultAudioOutputWhenMissing());
    m_warning = lineLabel(cardWidget, "error", "audioOutputSameDeviceWarning");
    m_state = lineLabel(cardWidget, "status", "programOutputDeviceState");
    m_error = lineLabel(cardWidget, "error", "audioOutputSaveError");
    // The list order is the order from top to bottom in the card.
    for (QWidget* widget : std::initializer_list<QWidget*>{
             m_programLabel, m_program, m_pflLabel, m_pfl, m_fallback, m_warning, m_state, m_error})
        card->addWidget(widget);
    m_warning->hide();
    m_error->hide();

    QVBoxLayout* vstCard =
        addCard(this, header.layout, "vstSettingsCard", "settings.group.vst", 10);
    m_vstCard = vstCard->parentWidget();
    m_vst = new QCheckBox(m_vstCard);
    m_vst->setObjectName(QStringLiteral("useVstPluginsCheckBox"));
    m_vst->setEnabled(vstAvailable());
    m_vst->setChecked(vstModeEnabled());
    m_vstStatus = lineLabel(m_vstCard, "status", "vstAddonStatusLabel");
    vstCard->addWidget(m_vst);
    vstCard->addWidget(m_vstStatus);
    m_vstCard->setVisible(vstAvailable());
    header.layout->addStretch();

    // Both saved ids have to be read before retranslate() below, which fills the selectors from
    // them. The applied id starts equal to the saved one until setProgramOutputState() reports
    // something else.
    m_savedProgramId = savedProgramOutputDeviceId();
    m_savedPflId = savedEditPflOutputDeviceId();
    m_appliedProgramId = m_savedProgramId;

    m_monitor = new AudioOutputDeviceMonitor(this, programDirectory);
    connect(m_monitor, &AudioOutputDeviceMonitor::devicesChanged, this,
            &AudioOutputSettingsPage::refreshAudioOutputs);
    connect(m_program, &QComboBox::currentIndexChanged, this,
            [this] { saveAudioOutputSelection(true); });
    connect(m_pfl, &QComboBox::currentIndexChanged, this,
            [this] { saveAudioOutputSelection(false); });
    connect(m_fallback, &QCheckBox::toggled, this, [this](bool checked) {
        const bool saved = saveUseDefaultAudioOutputWhenMissing(checked);
        if (!saved) {
            // Without the blocker, putting the box back would run this handler again and start a
            // second write.
            const QSignalBlocker blocker(m_fallback);
            m_fallback->setChecked(!checked);
        }
        showError(!saved);
    });
    connect(m_vst, &QCheckBox::toggled, this, [this](bool checked) {
        const bool saved = VstService::instance()->setEnabled(checked);
        if (!saved) {
            const QSignalBlocker blocker(m_vst);
            // Goes back to what vstModeEnabled() reports, not simply to the opposite of the click.
            m_vst->setChecked(vstModeEnabled());
        }
        showError(!saved);
    });
    retranslate();
}

AudioOutputSettingsPage::~AudioOutputSettingsPage() {
    // A lister still running is killed here rather than outliving the page.
    m_monitor->requestShutdown();
}

// Rebuilds one selector from the monitor's current devices and selects the saved id again. The
// blocker covers clear() and the additions, which move the current index and would otherwise save
// a device nobody chose.
void AudioOutputSettingsPage::fillSelector(QComboBox* selector, bool program) {
    const QSignalBlocker blocker(selector);
    const QString saved = program ? m_savedProgramId : m_savedPflId;
    selector->clear();
    if (program) {
        // An empty id means the system default here, but no output at all for the PFL selector
        // below, which therefore carries the default under an id of its own.
        selector->addItem(uiText("settings.output.default"), QString());
    } else {
        selector->addItem(uiText("settings.output.none"), QString());
        selector->addItem(uiText("settings.output.default"),
                          QString::fromLatin1(kSystemDefaultOutputId));
    }
    const AudioOutputDeviceList& devices = m_monitor->devices();
    for (const AudioOutputDevice& device : devices)
        selector->addItem(audioOutputDisplayName(devices, device.id), device.id);
    int index = selector->findData(saved);
    // A saved device that is not plugged in keeps an entry, so the selection doesn't slip to
    // another device. With two devices the PFL selector holds entries 0 to 3; a missing id is
    // added as entry 4, and count() - 1 gives that index.
    if (index < 0) {
        selector->addItem(uiText("settings.output.unavailable").arg(saved), saved);
        index = selector->count() - 1;
    }
    selector->setCurrentIndex(index);
}

void AudioOutputSettingsPage::refreshAudioOutputs() {
    fillSelector(m_program, true);
    fillSelector(m_pfl, false);
    updateAudioOutputWarning();
}

void AudioOutputSettingsPage::refreshSavedAudioOutputs() {
    m_savedProgramId = savedProgramOutputDeviceId();
    m_savedPflId = savedEditPflOutputDeviceId();
    refreshAudioOutputs();
}

void AudioOutputSettingsPage::reload() {
    // The plug-in switch may have been replaced with the settings file.
    VstService::instance()->reloadSettings();
    {
        // Blocked so that showing the stored values doesn't write them back.
        const QSignalBlocker fallbackBlocker(m_fallback);
        const QSignalBlocker vstBlocker(m_vst);
        m_fallback->setChecked(savedUseDefaultAudioOutputWhenMissing());
        m_vst->setChecked(vstModeEnabled());
    }
    refreshSavedAudioOutputs();
}

void AudioOutputSettingsPage::saveAudioOutputSelection(bool program) {
    QComboBox* selector = program ? m_program : m_pfl;
    if (selector->currentIndex() < 0)
        return;
    const QString id = selector->currentData().toString();
    // Choosing the entry that is already saved causes no write and no signal.
    if (id == (program ? m_savedProgramId : m_savedPflId))
        return;
    const bool saved = program ? saveProgramOutputDeviceId(id) : saveEditPflOutputDeviceId(id);
    if (!saved) {
        showError(true);
        // The cached ids still hold the old values, so refilling puts the selector back to them.
        refreshAudioOutputs();
        return;
    }
    showError(false);
    if (program) {
        m_savedProgramId = id;
        // Shown until the next setProgramOutputState() call replaces it with the reported state.
        m_stateTextId = QStringLiteral("settings.output.pending");
        Q_EMIT programOutputDeviceChanged(id);
    } else {
        m_savedPflId = id;
        Q_EMIT editPflOutputDeviceChanged(id);
    }
    updateAudioOutputWarning();
}

void AudioOutputSettingsPage::setProgramOutputState(const QString& appliedDeviceId,
                                                    const QString& stateTextId) {
    if (appliedDeviceId == m_appliedProgramId && stateTextId == m_stateTextId)
        return;
    m_appliedProgramId = appliedDeviceId;
    m_stateTextId = stateTextId;
    updateAudioOutputWarning();
}

void AudioOutputSettingsPage::updateAudioOutputWarning() {
    const QString defaultId = m_monitor->defaultDeviceId();
    // The PFL device is compared with both ON AIR ids because they can differ while a change is
    // pending. If A is applied, B is saved and PFL is on A, the first test fails but the second
    // still raises the warning.
    const bool same = sameAudioOutputDevice(m_savedProgramId, m_savedPflId, defaultId)
                      || sameAudioOutputDevice(m_appliedProgramId, m_savedPflId, defaultId);
    m_warning->setText(same ? uiText("settings.output.same_device") : QString());
    m_warning->setVisible(same);

    const auto nameOf = [this](const QString& id) {
        return audioOutputDisplayName(m_monitor->devices(), id);
    };
    QString shown;
    if (!m_appliedProgramId.isEmpty()) {
        // A device without a known name is shown by its raw id, so the line isn't left blank.
        const QString name = nameOf(m_appliedProgramId);
        shown = name.isEmpty() ? m_appliedProgramId : name;
    } else {
        shown = uiText("settings.output.default");
        // The default's device name is added only when it is known; otherwise the line says just
        // that the default is in use.
        const QString name = defaultId.isEmpty() ? QString() : nameOf(defaultId);
        if (!name.isEmpty())
            shown += QStringLiteral(" — ") + name;
    }
    // The temporary Latin-1 copy of the id lives until the end of this statement, long enough for
    // the uiText() call that reads its pointer.
    m_state->setText(uiText("settings.output.current_program").arg(shown) + QLatin1Char('\n')
                     + uiText(m_stateTextId.toLatin1().constData()));
}

void AudioOutputSettingsPage::showError(bool failed) {
    m_error->setText(failed ? settingsWriteFailedText(uiText("settings.output.save_failed"))
                            : QString());
    m_error->setVisible(failed);
}

void AudioOutputSettingsPage::focusProgramOutput() {
    m_program->setFocus(Qt::OtherFocusReason);
}

void AudioOutputSettingsPage::retranslate() {
    retranslateSettingsGroups(this);
    m_title->setText(uiText("settings.category.audio_output"));
    m_description->setText(uiText("settings.output.description"));
    m_programLabel->setText(uiText("settings.output.program_device"));
    m_pflLabel->setText(uiText("settings.output.pfl_device"));
    m_fallback->setText(uiText("settings.output.fallback_default"));
    m_vst->setText(uiText("vst.use"));
    m_vstStatus->setText(uiText(vstAvailable() ? "vst.addon_ready" : "vst.addon_missing"));
    m_program->setAccessibleName(m_programLabel->text());
    m_pfl->setAccessibleName(m_pflLabel->text());
    if (m_error->isVisible())
        showError(true);
    refreshAudioOutputs();
}

}  // namespace tavrin
