/*
 * Presents the virtual camera's switch, service buttons and state texts, keeping no copy of that
 * state beyond the widgets. A toggle is stored at once, and refreshStatus reads everything back on
 * a timer, after an activation and on reload or retranslation. The save message and the folder
 * note are outcomes of single actions instead, so their handlers write them and they are removed
 * explicitly. Once the toggle handler is connected, code sets the switch only under a signal
 * blocker, so that showing a value does not store it.
 */
#include "settings/virtual_camera_settings_page.h"

#include "frame/controller_settings_location.h"
#include "frame/ui_text.h"
#include "outputs/virtual_camera_export.h"
#include "outputs/virtual_camera_runtime.h"
#include "settings/settings_style.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

namespace tavrin {
namespace {

constexpr int kStatusIntervalMs = 500;

}  // namespace

VirtualCameraSettingsPage::VirtualCameraSettingsPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("settingsPage"));
    setSettingsRole(this, "page");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("settingsPageTitle"));
    setSettingsRole(m_title, "pageTitle");
    layout->addWidget(m_title);
    QVBoxLayout* card = addSettingsGroup(layout, "virtual_camera.title", false);
    QWidget* cardWidget = card->parentWidget();

    m_enabled = new QCheckBox(cardWidget);
    m_enabled->setObjectName(QStringLiteral("virtualCameraEnabled"));
    // Set before toggled is connected below, so loading the stored value does not write it again.
    m_enabled->setChecked(virtualCameraEnabled());
    card->addWidget(m_enabled);
    m_description = new QLabel(cardWidget);
    m_description->setWordWrap(true);
    setSettingsRole(m_description, "description");
    card->addWidget(m_description);
    auto* buttons = new QHBoxLayout;
    m_activate = new QPushButton(cardWidget);
    m_activate->setObjectName(QStringLiteral("virtualCameraActivate"));
    m_settings = new QPushButton(cardWidget);
    m_settings->setObjectName(QStringLiteral("virtualCameraSystemSettings"));
    buttons->addWidget(m_activate, 0, Qt::AlignTop);
    buttons->addWidget(m_settings, 0, Qt::AlignTop);
    // Beside the buttons, why they cannot be used.
    m_unavailable = new QLabel(cardWidget);
    m_unavailable->setObjectName(QStringLiteral("virtualCameraActivationUnavailable"));
    m_unavailable->setWordWrap(true);
    m_unavailable->setTextFormat(Qt::PlainText);
    setSettingsRole(m_unavailable, "status");
    // Fixed, because this label only shows refusals; the folder note changes its property with
    // each outcome.
    m_unavailable->setProperty("error", true);
    buttons->addWidget(m_unavailable, 1);
    // Without the reason the buttons keep their own width.
    buttons->addStretch();
    card->addLayout(buttons);
    m_folderNote = new QLabel(cardWidget);
    m_folderNote->setObjectName(QStringLiteral("virtualCameraFolderNote"));
    m_folderNote->setWordWrap(true);
    // The note carries a folder path and a failure text; as plain text, a character such as < is
    // shown and not read as markup.
    m_folderNote->setTextFormat(Qt::PlainText);
    setSettingsRole(m_folderNote, "status");
    m_folderNote->hide();
    card->addWidget(m_folderNote);
    // The camera's state, while this copy can feed it.
    m_status = new QLabel(cardWidget);
    m_status->setObjectName(QStringLiteral("virtualCameraStatus"));
    m_status->setWordWrap(true);
    m_status->setTextFormat(Qt::PlainText);
    setSettingsRole(m_status, "status");
    card->addWidget(m_status);
    m_export = new QLabel(cardWidget);
    m_export->setObjectName(QStringLiteral("virtualCameraExport"));
    m_export->setWordWrap(true);
    setSettingsRole(m_export, "status");
    card->addWidget(m_export);
    m_saveStatus = new QLabel(cardWidget);
    m_saveStatus->setObjectName(QStringLiteral("virtualCameraSaveStatus"));
    m_saveStatus->setWordWrap(true);
    setSettingsRole(m_saveStatus, "status");
    card->addWidget(m_saveStatus);
    card->addStretch();

    connect(m_enabled, &QCheckBox::toggled, this, [this](bool enabled) {
        m_folderNote->hide();
        store(enabled);
    });
    connect(m_activate, &QPushButton::clicked, this, [this] {
        // The folder's outcome belongs to the press before; the activation says its own.
        m_folderNote->hide();
        activateVirtualCameraExtension();
        // Shows what the press has changed so far without waiting for the next tick.
        refreshStatus();
    });
    connect(m_settings, &QPushButton::clicked, this, &VirtualCameraSettingsPage::showServiceFolder);
    m_timer = new QTimer(this);
    m_timer->setObjectName(QStringLiteral("virtualCameraStatusTimer"));
    m_timer->setInterval(kStatusIntervalMs);
    connect(m_timer, &QTimer::timeout, this, &VirtualCameraSettingsPage::refreshStatus);
    // Runs while the page is hidden too, so the texts are already current when it is shown.
    m_timer->start();
    // Needs every widget above to exist, since it sets their texts and ends in refreshStatus.
    retranslate();
    refreshStatus();
}

// Success clears an earlier failure message. On failure the box returns to what is stored: ticked
// by the user while the stored value stays off, it becomes unticked again and the message appears.
void VirtualCameraSettingsPage::store(bool enabled) {
    if (setVirtualCameraEnabled(enabled)) {
        m_saveStatus->clear();
        return;
    }
    {
        // Without the blocker, putting the box back would emit toggled and run store from within
        // itself.
        const QSignalBlocker blocker(m_enabled);
        m_enabled->setChecked(virtualCameraEnabled());
    }
    m_saveStatus->setText(settingsWriteFailedText(uiText("virtual_camera.save_failed")));
}

// The folder is read at the press, so the note names that one even if the answer comes later. The
// earlier note is hidden first, so it cannot pass for the new outcome.
void VirtualCameraSettingsPage::showServiceFolder() {
    const QString folder = virtualCameraServiceFolder();
    m_folderNote->hide();
    openVirtualCameraSettings(this, [this, folder](const platform::DesktopOpenResult& result) {
        // The arg with two values replaces both markers in one pass, so a percent sign in the path
        // is not taken for a marker.
        m_folderNote->setText(
            result.opened ? uiText("virtual_camera.folder.shown").arg(folder)
                          : uiText("virtual_camera.folder.failed").arg(folder, result.failure));
        // Style rules on a property take effect only after a repolish, which is done just on a
        // change. The property starts unset and reads as false, so a first success needs none.
        if (m_folderNote->property("error").toBool() != !result.opened) {
            m_folderNote->setProperty("error", !result.opened);
            repolish(m_folderNote);
        }
        // The camera may have become unusable between press and answer; refreshStatus then
        // disabled the button, and the note must stay hidden.
        m_folderNote->setVisible(m_settings->isEnabled());
    });
}

// Only one reason is shown: the sender's refusal is asked for only when nothing prevents
// activation.
QString VirtualCameraSettingsPage::unavailableReason() {
    const QString activation = virtualCameraActivationUnavailable();
    return activation.isEmpty() ? virtualCameraSenderRefusal() : activation;
}

// Leaves the save message alone, so a failure stays readable across ticks until a store succeeds
// or the page is reloaded.
void VirtualCameraSettingsPage::refreshStatus() {
    // Where this copy cannot feed the camera, that is the page's one state: the reason beside
    // the disabled buttons, and no line below repeats or contradicts it.
    const QString reason = unavailableReason();
    const bool usable = reason.isEmpty();
    m_activate->setEnabled(usable);
    m_settings->setEnabled(usable);
    m_activate->setToolTip(reason);
    m_settings->setToolTip(reason);
    m_unavailable->setText(reason);
    m_unavailable->setVisible(!usable);
    // Only hides: when the camera becomes usable again, an old note must not come back.
    if (!usable)
        m_folderNote->hide();
    const QString status = virtualCameraStatus();
    m_status->setText(status);
    m_status->setVisible(usable);
    // As the camera monitor last found it; nothing is scanned here. A status that already says
    // why other programs cannot see the camera is not followed by the same words again.
    const vcam::CameraExport exported = vcam::cameraExport();
    const QString exportText = vcam::cameraExportText(exported);
    const QString problem = vcam::cameraExportProblem(exported);
    m_export->setText(exportText);
    // The test for an empty problem is needed because contains is true for an empty string, which
    // would hide the line just when there is no problem.
    m_export->setVisible(usable && !exportText.isEmpty()
                         && (problem.isEmpty() || !status.contains(problem)));
    // A switch changed elsewhere would otherwise emit toggled here, storing the value again and
    // hiding the folder note.
    const QSignalBlocker blocker(m_enabled);
    m_enabled->setChecked(virtualCameraEnabled());
}

void VirtualCameraSettingsPage::reload() {
    {
        const QSignalBlocker blocker(m_enabled);
        m_enabled->setChecked(virtualCameraEnabled());
    }
    // An earlier save failure does not carry over to the reloaded page.
    m_saveStatus->clear();
    refreshStatus();
}

void VirtualCameraSettingsPage::retranslate() {
    retranslateSettingsGroups(this);
    m_title->setText(uiText("virtual_camera.title"));
    m_enabled->setText(uiText("virtual_camera.enable"));
    m_description->setText(uiText("virtual_camera.mac.description"));
    m_activate->setText(uiText("virtual_camera.mac.activate"));
    m_settings->setText(uiText("virtual_camera.mac.settings"));
    // The message's own text is the only record of a failed save, so it is translated anew when
    // present and stays empty otherwise.
    if (!m_saveStatus->text().isEmpty())
        m_saveStatus->setText(settingsWriteFailedText(uiText("virtual_camera.save_failed")));
    // The folder and failure behind the note are not kept, so it cannot be rebuilt in the new
    // language.
    m_folderNote->hide();
    refreshStatus();
}

}  // namespace tavrin
