// The controller window's frame: panel row, message bar, wood trim with the load
// strip and the gear, and the window settings applied at start and after changes.

#include "capture/input_control_panel.h"
#include "edit/edit_panel.h"
#include "frame/about_window.h"
#include "frame/application_log.h"
#include "frame/controller_settings_location.h"
#include "frame/focus_helpers.h"
#include "frame/log_viewer.h"
#include "frame/system_load_widget.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "frame/user_info_bar.h"
#include "frame/user_info_center.h"
#include "main_window/main_controller_impl.h"
#include "main_window/view_menu_controller.h"
#include "onair/program_panel.h"
#include "onair/program_playout_controller.h"
#include "playlist_panel/playlist_panel.h"
#include "settings/controller_settings_dialog.h"
#include "settings/controller_settings_snapshot.h"
#include "settings/controller_settings_transfer.h"

#include <QAction>
#include <QHBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSettings>
#include <QStyleOptionButton>
#include <QVBoxLayout>

#include <cmath>

namespace {

// The gear that mirrors File ▸ Settings at the right end of the wood trim.
class SettingsButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void paintEvent(QPaintEvent* event) override {
        QPushButton::paintEvent(event);
        QStyleOptionButton option;
        initStyleOption(&option);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate((width() - 1) / 2 + 0.5, (height() - 1) / 2 + 0.5);
        const double scale = tavrin::scalePx(18) / 20.0;
        painter.scale(scale, scale);
        // Designed in a 20-unit square: eight teeth, a hole in the middle.
        QPainterPath gear;
        for (int i = 0; i < 32; ++i) {
            const double angle = (i - 0.5) * M_PI / 16.0;
            const double radius = (i & 2) ? 7.0 : 9.5;
            const QPointF vertex(radius * std::cos(angle), radius * std::sin(angle));
            if (i == 0)
                gear.moveTo(vertex);
            else
                gear.lineTo(vertex);
        }
        gear.closeSubpath();
        gear.addEllipse(QRectF(-3.2, -3.2, 6.4, 6.4));
        gear.setFillRule(Qt::OddEvenFill);
        painter.setPen(Qt::NoPen);
        painter.fillPath(gear, option.palette.brush(QPalette::ButtonText));
    }
};

}  // namespace

void MainController::Impl::buildFrame() {
    if (!controllerWindow)
        return;
    rootLayout->setMenuBar(menuBar);

    auto* panelRow = new QHBoxLayout;
    panelRow->setContentsMargins(tavrin::scalePx(12), tavrin::scalePx(12), tavrin::scalePx(12),
                                 tavrin::scalePx(10));
    panelRow->setSpacing(tavrin::scalePx(12));
    // The INPUT panel sits under the EDIT panel.
    if (editPanel || inputPanel) {
        auto* column = new QVBoxLayout;
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(tavrin::scalePx(8));
        if (editPanel)
            column->addWidget(editPanel, 0);
        if (inputPanel)
            column->addWidget(inputPanel, 0);
        column->addStretch(1);
        panelRow->addLayout(column, 0);
    }
    if (playlistPanel)
        panelRow->addWidget(playlistPanel, 0);
    if (programPanel)
        panelRow->addWidget(programPanel, 0);
    rootLayout->addLayout(panelRow, 0);
    rootLayout->setAlignment(panelRow, Qt::AlignHCenter);
    createMacroStatus(rootLayout);
    rootLayout->addStretch(1);
    rootLayout->addWidget(new UserInfoBar(userInfo, controllerWindow), 0);

    auto* trim = new QWidget(controllerWindow);
    trim->setObjectName(QStringLiteral("controllerWoodTrim"));
    trim->setAttribute(Qt::WA_StyledBackground);
    trim->setFixedHeight(tavrin::scalePx(24));
    trim->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* trimLayout = new QHBoxLayout(trim);
    trimLayout->setContentsMargins(0, 0, tavrin::scalePx(12), 0);
    trimLayout->setSpacing(0);
    trimLayout->addStretch(1);
    systemLoad = new SystemLoadWidget(trim);
    trimLayout->addWidget(systemLoad);

    auto* gear = new SettingsButton(trim);
    gear->setObjectName(QStringLiteral("controllerSettingsButton"));
    gear->setFocusPolicy(Qt::TabFocus);
    gear->setFixedSize(tavrin::scalePx(32), tavrin::scalePx(24));
    gear->setCursor(Qt::PointingHandCursor);
    const auto mirror = [gear, action = settingsAction] {
        gear->setToolTip(action->text());
        gear->setAccessibleName(action->text());
        gear->setEnabled(action->isEnabled());
    };
    mirror();
    connect(settingsAction, &QAction::changed, gear, mirror);
    connect(gear, &QPushButton::clicked, settingsAction, &QAction::trigger);
    trimLayout->addWidget(gear);
    rootLayout->addWidget(trim, 0);

    // The take and transport keys must not end up in a field the operator has clicked away from.
    tavrin::releaseFieldFocusOnEmptyClick(controllerWindow);

    feedSystemLoad();
    systemLoadTimer.setInterval(1000);
    connect(&systemLoadTimer, &QTimer::timeout, this, [this] { feedSystemLoad(); });
    systemLoadTimer.start();
}

void MainController::Impl::feedSystemLoad() {
    if (!systemLoad)
        return;
    DualDeckPlayer::OutputStats stats;
    if (programPlayout)
        stats = programPlayout->fullscreenOutputStats();
    systemLoad->setFullscreenOutput(stats.presentedFrames, stats.size);
}

void MainController::Impl::applySavedWindowSettings() {
    if (playlistPanel) {
        playlistPanel->setEditActivationMode(
            tavrin::ControllerSettingsDialog::savedPlaylistEditActivationMode());
        playlistPanel->setPreferAudioAlbumArt(
            tavrin::ControllerSettingsDialog::savedPreferAudioAlbumArt());
    }
    programPlayout->setAutoSelectNextItemAfterOnAir(
        tavrin::ControllerSettingsDialog::savedAutoSelectNextItemAfterOnAir());
    applyOnAirSettings(tavrin::ControllerSettingsDialog::savedAllowSameItemOnAirRetake(),
                       tavrin::ControllerSettingsDialog::savedShowPlaybackRateControls(),
                       tavrin::ControllerSettingsDialog::savedDisableFtbButton(),
                       tavrin::ControllerSettingsDialog::savedOnAirToggleMode());
    programPlayout->setBgmControlsVisible(
        tavrin::ControllerSettingsDialog::savedShowBgmPlayerControls());
    const QColor background = tavrin::ControllerSettingsDialog::savedPlayerBackgroundColor();
    programPlayout->setBackgroundColor(background);
    if (programPanel) {
        programPanel->setPlayerBackground(background);
        connect(programPanel, &ProgramPanel::playerBackgroundRequested, this,
                [this](const QColor& color) { savePlayerBackground(color); });
    }
}

void MainController::Impl::applyOnAirSettings(bool allowSameItemRetake,
                                              bool showPlaybackRateControls, bool disableFtbButton,
                                              bool toggleMode) {
    if (playlistPanel)
        playlistPanel->setOnAirToggleMode(toggleMode);
    if (programPanel)
        programPanel->setOffAirButtonVisible(!toggleMode);
    programPlayout->setAllowSameItemOnAirRetake(allowSameItemRetake);
    if (!programPanel)
        return;
    programPanel->setPlaybackRateControlsVisible(showPlaybackRateControls);
    programPanel->setFtbControlsVisible(!disableFtbButton);
}

// The colour goes through the whole-settings replacement, so that it is checked like any other
// setting and the file never holds half a change.
void MainController::Impl::savePlayerBackground(const QColor& color) {
    QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
    QJsonObject snapshot = tavrin::controllerSettingsSnapshot(settings);
    snapshot.insert(QStringLiteral("player/backgroundColor"), color.name());
    if (!tavrin::replaceControllerSettings(settings, snapshot)) {
        settingsResult(false, "settings.manage.failed");
        return;
    }
    const QColor saved = tavrin::ControllerSettingsDialog::savedPlayerBackgroundColor();
    programPlayout->setBackgroundColor(saved);
    if (programPanel)
        programPanel->setPlayerBackground(saved);
    if (settingsDialog)
        settingsDialog->reloadSavedSettings();
}
