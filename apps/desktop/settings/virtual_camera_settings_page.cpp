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
    buttons->addWidget(m_activate);
    buttons->addWidget(m_settings);
    buttons->addStretch();
    card->addLayout(buttons);
    m_status = new QLabel(cardWidget);
    m_status->setObjectName(QStringLiteral("virtualCameraStatus"));
    m_status->setWordWrap(true);
    setSettingsRole(m_status, "status");
    card->addWidget(m_status);
    m_refusal = new QLabel(cardWidget);
    m_refusal->setObjectName(QStringLiteral("virtualCameraSenderRefusal"));
    m_refusal->setWordWrap(true);
    m_refusal->setTextFormat(Qt::PlainText);
    setSettingsRole(m_refusal, "status");
    m_refusal->setProperty("error", true);
    card->addWidget(m_refusal);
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
    connect(m_activate, &QPushButton::clicked, this, [] { activateVirtualCameraExtension(); });
    connect(m_settings, &QPushButton::clicked, this, [] { openVirtualCameraSettings(); });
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

void VirtualCameraSettingsPage::refreshStatus() {
    m_status->setText(virtualCameraStatus());
    const QString refusal = virtualCameraSenderRefusal();
    m_refusal->setText(refusal);
    m_refusal->setVisible(!refusal.isEmpty());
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
}

}  // namespace tavrin
