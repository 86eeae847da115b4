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
    m_unavailable->setProperty("error", true);
    buttons->addWidget(m_unavailable, 1);
    card->addLayout(buttons);
    m_folderNote = new QLabel(cardWidget);
    m_folderNote->setObjectName(QStringLiteral("virtualCameraFolderNote"));
    m_folderNote->setWordWrap(true);
    m_folderNote->setTextFormat(Qt::PlainText);
    setSettingsRole(m_folderNote, "status");
    m_folderNote->hide();
    card->addWidget(m_folderNote);
    // The camera's one state; red while the camera frame program is refused.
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

    connect(m_enabled, &QCheckBox::toggled, this, &VirtualCameraSettingsPage::store);
    connect(m_activate, &QPushButton::clicked, this, [this] {
        activateVirtualCameraExtension();
        refreshStatus();
    });
    connect(m_settings, &QPushButton::clicked, this, &VirtualCameraSettingsPage::showServiceFolder);
    m_timer = new QTimer(this);
    m_timer->setObjectName(QStringLiteral("virtualCameraStatusTimer"));
    m_timer->setInterval(kStatusIntervalMs);
    connect(m_timer, &QTimer::timeout, this, &VirtualCameraSettingsPage::refreshStatus);
    m_timer->start();
    retranslate();
    refreshStatus();
}

void VirtualCameraSettingsPage::store(bool enabled) {
    if (setVirtualCameraEnabled(enabled)) {
        m_saveStatus->clear();
        return;
    }
    {
        const QSignalBlocker blocker(m_enabled);
        m_enabled->setChecked(virtualCameraEnabled());
    }
    m_saveStatus->setText(settingsWriteFailedText(uiText("virtual_camera.save_failed")));
}

void VirtualCameraSettingsPage::showServiceFolder() {
    const QString folder = virtualCameraServiceFolder();
    m_folderNote->setText(uiText(openVirtualCameraSettings() ? "virtual_camera.folder.shown"
                                                             : "virtual_camera.folder.failed")
                              .arg(folder));
    m_folderNote->show();
}

void VirtualCameraSettingsPage::refreshActivation() {
    const QString reason = virtualCameraActivationUnavailable();
    m_activate->setEnabled(reason.isEmpty());
    m_settings->setEnabled(reason.isEmpty());
    m_activate->setToolTip(reason);
    m_settings->setToolTip(reason);
    m_unavailable->setText(reason);
    m_unavailable->setVisible(!reason.isEmpty());
}

void VirtualCameraSettingsPage::refreshStatus() {
    const QString status = virtualCameraStatus();
    const QString refusal = virtualCameraSenderRefusal();
    m_status->setText(status);
    const bool refused = !refusal.isEmpty() && status == refusal;
    if (m_status->property("error").toBool() != refused) {
        m_status->setProperty("error", refused);
        repolish(m_status);
    }
    // As the camera monitor last found it; nothing is scanned here.
    const QString exportText = vcam::cameraExportText(vcam::cameraExport());
    m_export->setText(exportText);
    m_export->setVisible(!exportText.isEmpty());
    const QSignalBlocker blocker(m_enabled);
    m_enabled->setChecked(virtualCameraEnabled());
}

void VirtualCameraSettingsPage::reload() {
    {
        const QSignalBlocker blocker(m_enabled);
        m_enabled->setChecked(virtualCameraEnabled());
    }
    m_saveStatus->clear();
    refreshActivation();
}

void VirtualCameraSettingsPage::retranslate() {
    retranslateSettingsGroups(this);
    m_title->setText(uiText("virtual_camera.title"));
    m_enabled->setText(uiText("virtual_camera.enable"));
    m_description->setText(uiText("virtual_camera.mac.description"));
    m_activate->setText(uiText("virtual_camera.mac.activate"));
    m_settings->setText(uiText("virtual_camera.mac.settings"));
    if (!m_saveStatus->text().isEmpty())
        m_saveStatus->setText(settingsWriteFailedText(uiText("virtual_camera.save_failed")));
    m_folderNote->hide();
    refreshActivation();
}

}  // namespace tavrin
