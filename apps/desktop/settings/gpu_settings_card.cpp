/*
 * Shows the stored GPU choice beside what the running output reports, and stores changes as soon
 * as they are made. refreshGpuSettings() rebuilds the whole card from the settings file, the
 * adapter list and the application's "gpu." properties; it runs at construction, on show, on a
 * language change and after a save. saveGpuSettings() goes the other way, from the two controls to
 * the file, and then refreshes. The refresh blocks the controls' signals, which keeps the two from
 * calling each other in a loop.
 */
#include "settings/gpu_settings_card.h"

#include "frame/controller_settings_location.h"
#include "frame/gpu_adapter.h"
#include "frame/gpu_preferences.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "settings/settings_style.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QSettings>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace tavrin {
namespace {

// Makes a wrapping label whose role goes to the shared settings styling; the parent owns it.
QLabel* line(QWidget* parent, const char* role, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    setSettingsRole(label, role);
    return label;
}

}  // namespace

GpuSettingsCard::GpuSettingsCard(QWidget* parent)
    // A fixed title: no text id, so card retranslation leaves it alone.
    : QGroupBox(QStringLiteral("GPU"), parent) {
    setObjectName(QStringLiteral("gpuSettingsGroup"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(scalePx(10));
    m_fieldLabel = line(this, "fieldLabel", "gpuAdapterFieldLabel");
    m_fieldLabel->setWordWrap(false);
    m_adapter = new QComboBox(this);
    m_adapter->setObjectName(QStringLiteral("gpuAdapterComboBox"));
    m_fieldLabel->setBuddy(m_adapter);
    m_software = new QCheckBox(this);
    m_software->setObjectName(QStringLiteral("softwareDecodingCheckBox"));
    m_runtime = line(this, "status", "gpuRuntimeLabel");
    m_restart = line(this, "description", "gpuRestartLabel");
    m_error = line(this, "error", "gpuErrorLabel");
    for (QWidget* widget : std::initializer_list<QWidget*>{m_fieldLabel, m_adapter, m_software,
                                                           m_runtime, m_restart, m_error})
        layout->addWidget(widget);
    // `activated` is the operator's choice; a refill never saves.
    connect(m_adapter, &QComboBox::activated, this, [this] { saveGpuSettings(); });
    // Unlike `activated`, `toggled` also fires when code changes the box, so the refresh has to
    // block it.
    connect(m_software, &QCheckBox::toggled, this, [this] { saveGpuSettings(); });
    refreshGpuSettings();
}

void GpuSettingsCard::refreshGpuSettings() {
    if (!m_adapter)
        return;
    // Without the check box's blocker, setChecked() below could start a save, and with it a second
    // refresh, in the middle of this one.
    const QSignalBlocker adapterBlocker(m_adapter);
    const QSignalBlocker softwareBlocker(m_software);
    const GpuPreferences stored =
        readGpuPreferences(QSettings(controllerSettingsFilePath(), QSettings::IniFormat));
    m_fieldLabel->setText(uiText("settings.gpu.device"));
    m_adapter->setAccessibleName(m_fieldLabel->text());
    m_adapter->clear();
    // The automatic choice carries an empty id, so a stored empty id finds this entry at index 0.
    m_adapter->addItem(uiText("settings.gpu.auto"), QString());
    for (const GpuAdapter& adapter : availableGpuAdapters())
        m_adapter->addItem(adapter.name, adapter.id);
    int index = m_adapter->findData(stored.adapterId);
    // The stored adapter is not in the current list. An extra entry keeps its id, so toggling
    // software decoding writes the same id back instead of replacing it. With the automatic entry
    // and two adapters, the extra one gets index 3.
    if (index < 0) {
        m_adapter->addItem(uiText("settings.gpu.missing_choice"), stored.adapterId);
        index = m_adapter->count() - 1;
    }
    m_adapter->setCurrentIndex(index);
    m_software->setText(uiText("settings.gpu.software"));
    m_software->setChecked(stored.softwareDecoding);

    // The running state comes from application properties, not from the file, since the stored
    // choice may differ from what is in use. An empty name is shown as not started.
    const QCoreApplication* application = QCoreApplication::instance();
    const QString activeName =
        application ? application->property("gpu.activeName").toString() : QString();
    QString runtime;
    if (!activeName.isEmpty()) {
        const bool software = application->property("gpu.activeSoftwareDecoding").toBool();
        runtime = uiText("settings.gpu.current")
                      .arg(activeName, uiText(software ? "settings.gpu.mode_software"
                                                       : "settings.gpu.mac_mode_hardware"));
    } else {
        runtime = uiText("settings.gpu.not_started");
    }
    if (application && application->property("gpu.requestedAdapterMissing").toBool())
        runtime += QLatin1Char('\n') + uiText("settings.gpu.fallback");
    m_runtime->setText(runtime);

    // Compares with the preferences at startup, not with the previous save, so going back to the
    // startup choice also takes the pending note away.
    const bool asStarted = stored == startupGpuPreferences();
    m_restart->setText(
        uiText(asStarted ? "settings.gpu.restart_note" : "settings.gpu.restart_pending")
        + QLatin1Char('\n') + uiText("settings.gpu.mac_note"));
}

void GpuSettingsCard::saveGpuSettings() {
    GpuPreferences preferences;
    preferences.adapterId = m_adapter->currentData().toString();
    preferences.softwareDecoding = m_software->isChecked();
    QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    const bool saved = tavrin::saveGpuPreferences(settings, preferences);
    // The refresh below does not touch the error label, so a failure message stays visible until a
    // later save succeeds.
    m_error->setText(saved ? QString()
                           : settingsWriteFailedText(uiText("settings.gpu.save_failed")));
    refreshGpuSettings();
}

// Reads everything again on each show, because the file or the running output may have changed
// while the card was hidden.
void GpuSettingsCard::showEvent(QShowEvent* event) {
    QGroupBox::showEvent(event);
    refreshGpuSettings();
}

void GpuSettingsCard::changeEvent(QEvent* event) {
    QGroupBox::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        refreshGpuSettings();
}

}  // namespace tavrin
