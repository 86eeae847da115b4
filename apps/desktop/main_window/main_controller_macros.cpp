// Macro hosting: the runner, the six actions it executes, the status bar under the panels and
// the macro editor's Tools entry.

#include "frame/network_time_clock.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "frame/user_info_center.h"
#include "macros/macro_document_io.h"
#include "macros/macro_editor_window.h"
#include "macros/macro_runner.h"
#include "main_window/main_controller_impl.h"
#include "onair/program_playout_controller.h"
#include "playlist/playlist_model.h"
#include "playlist_panel/playlist_panel.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace {

using Action = ControllerOperations::Action;
using Result = ControllerOperations::Result;
using Status = ControllerOperations::Status;

// Connects the macro runner to the rest of the controller and shows its progress to the operator.
// Macro actions reach the handlers bound here through the operations registry; most go on to the
// playout controller, the others to the playlist model or back into the registry. The playout
// controller answers with signals wired to the runner, and the runner's own signals refresh the
// status bar. initializeMacros has to run before the editor can open, while the status bar may be
// created before or after the runner.
constexpr double kMinVolumeTenths = -960;
constexpr double kMaxVolumeTenths = 60;

}  // namespace

// programPlayout has to exist when this runs, because the connects at the end use it as their
// sender and a null sender connects nothing. The bound handlers test it again on each call, since
// it can be gone by then.
void MainController::Impl::initializeMacros() {
    // The network-corrected time while the playlist panel's clock exists, the computer's
    // otherwise; the runner keeps its own elapsed timer for the monotonic side.
    QPointer<tavrin::NetworkTimeClock> networkClock =
        playlistPanel ? playlistPanel->networkTimeClock() : nullptr;
    MacroRunner::Clock clock;
    // The source is chosen anew on each call. The QPointer turns null when the clock is deleted,
    // so a late call falls back to the computer's time instead of reading a dead object.
    clock.wallClock = [networkClock] {
        if (const tavrin::NetworkTimeClock* source = networkClock.data())
            return source->currentLocalDateTime();
        return QDateTime::currentDateTime();
    };
    macroRunner = new MacroRunner(playlistModel, operations, clock, this);

    // The playout controller goes before the implementation object at teardown; the member is
    // cleared then.
    operations->bind(Action::MacroCue, this, [this](quint64 requestId, quint64 itemId) {
        // False means that there is no playout controller or that it turned the request down. How
        // an accepted request ends is reported separately, through macroRequestFinished.
        return programPlayout && programPlayout->requestMacroCue(requestId, itemId);
    });
    operations->bind(Action::MacroTake, this,
                     [this](quint64 requestId, quint64 itemId, bool requireReady, bool crossfade,
                            qint64 crossfadeMs) {
                         return programPlayout
                                && programPlayout->requestMacroTake(requestId, itemId, requireReady,
                                                                    crossfade, crossfadeMs);
                     });
    operations->bind(Action::CancelMacroRequests, this, [this] {
        if (programPlayout)
            programPlayout->cancelMacroRequests();
    });
    operations->bind(
        Action::MacroItemSettings, this, [this](quint64 itemId, const QJsonObject& patch) {
            const std::optional<PlaylistItemState> item = playlistModel->itemState(itemId);
            if (!item)
                return false;
            // The patch is worked into a separate settings object and the model is updated only
            // after the whole patch was accepted, so a refused patch leaves the item as it was.
            PlaylistItemSettings settings;
            if (!MacroDocumentIo::applySettingsPatch(item->settings, patch, &settings))
                return false;
            return playlistModel->updateItemSettings(itemId, settings);
        });
    operations->bind(Action::MacroRuntimeSetting, this, [this](const QString& key, double value) {
        // The registry refuses a value that is not finite before this runs; the check stays
        // for a direct call.
        if (!std::isfinite(value))
            return false;
        // The rate is handled before the whole-number test further down, which would refuse a
        // value such as 1.5.
        if (key == QLatin1String("playbackRate"))
            return programPlayout && programPlayout->setMacroPlaybackRate(value);
        if (key == QLatin1String("mute")) {
            // Mute arrives as a number like the other settings, so only exactly 0 and 1 count as
            // off and on; 0.5 is refused rather than rounded.
            if (value != 0.0 && value != 1.0)
                return false;
            return operations->executeFrom("Macro", Action::MasterMute, value == 1.0).invoked();
        }
        // For example, -125 passes and stands for -12.5 dB, while -12.5 and 61 are refused. The
        // range test also has to come before the conversion to int, which is undefined for a
        // double that does not fit.
        if (value != std::floor(value) || value < kMinVolumeTenths || value > kMaxVolumeTenths)
            return false;
        // The volume actions take whole tenths of a dB.
        const int tenths = int(value);
        if (key == QLatin1String("masterVolume"))
            return operations->executeFrom("Macro", Action::SetMasterVolume, tenths).invoked();
        if (key == QLatin1String("itemVolume"))
            return operations->executeFrom("Macro", Action::SetItemVolume, tenths).invoked();
        // An unknown key is reported as a failure, not passed over.
        return false;
    });
    operations->bind(
        Action::MacroTransport, this, [this](quint64 requestId, const QString& operation) {
            return programPlayout && programPlayout->requestMacroTransport(requestId, operation);
        });

    connect(programPlayout, &ProgramPlayoutController::macroRequestFinished, macroRunner.data(),
            &MacroRunner::finishRequest);
    connect(programPlayout, &ProgramPlayoutController::macroIntervention, macroRunner.data(),
            &MacroRunner::interrupt);
    connect(programPlayout, &ProgramPlayoutController::macroReservationFailed, macroRunner.data(),
            &MacroRunner::fail);
    // The warning hangs on stateChanged alone; raising it from progressChanged too could repeat it
    // for the same error. The status text is finished text, not a text id, hence fromRaw.
    connect(macroRunner.data(), &MacroRunner::stateChanged, this, [this] {
        updateMacroStatus();
        if (macroRunner && macroRunner->state() == MacroRunner::State::Error)
            userInfo->showWarning(QStringLiteral("MACRO"),
                                  tavrin::LocalizedText::fromRaw(macroRunner->statusText()),
                                  QString());
    });
    connect(macroRunner.data(), &MacroRunner::progressChanged, this,
            [this] { updateMacroStatus(); });
}

void MainController::Impl::createMacroStatus(QVBoxLayout* layout) {
    if (!layout || !controllerWindow)
        return;
    auto* bar = new QWidget(controllerWindow);
    bar->setObjectName(QStringLiteral("macroStatusBar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(tavrin::scalePx(12), 2, tavrin::scalePx(12), 2);
    auto* label = new QLabel(bar);
    // The macro's name is the operator's own text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    row->addWidget(label, 1);
    auto* stop = new QPushButton(bar);
    stop->setObjectName(QStringLiteral("macroStopButton"));
    row->addWidget(stop, 0);
    // The runner is looked up at the click, so the bar can be built before the runner exists.
    connect(stop, &QPushButton::clicked, this, [this] {
        if (macroRunner)
            macroRunner->stop();
    });
    layout->addWidget(bar, 0);
    // The members must be set before updateMacroStatus, which returns at once while macroStatusBar
    // is null. That first call also hides the bar when no macro is active or in error.
    macroStatusBar = bar;
    macroStatusLabel = label;
    macroStopButton = stop;
    updateMacroStatus();
}

// Runs on the runner's signals, when the bar is created and on a language change, so it tests each
// widget and the runner before use.
void MainController::Impl::updateMacroStatus() {
    if (!macroStatusBar)
        return;
    const bool japanese =
        languageManager && languageManager->currentLanguage() == tavrin::UiLanguage::Japanese;
    const bool active = macroRunner && macroRunner->isActive();
    const bool error = macroRunner && macroRunner->state() == MacroRunner::State::Error;
    if (macroStopButton) {
        macroStopButton->setText(japanese ? QStringLiteral("マクロ停止")
                                          : QStringLiteral("Stop Macro"));
        macroStopButton->setEnabled(active);
    }
    if (macroStatusLabel && macroRunner) {
        // The four texts go into one arg call, which fills the places in a single pass; with
        // chained calls a macro named "%2" would be expanded itself. Step index 0 with 12340 ms
        // left reads "(#1)  12.3 s".
        macroStatusLabel->setText(
            QStringLiteral("%1 — %2 (#%3)  %4 s")
                .arg(macroRunner->currentMacro().name, macroRunner->statusText(),
                     QString::number(macroRunner->currentStepIndex() + 1),
                     QString::number(double(macroRunner->remainingMs()) / 1000.0, 'f', 1)));
    }
    // An error keeps the bar visible after the run has ended, so its text can still be read; the
    // stop button is enabled only while the runner is active.
    macroStatusBar->setVisible(active || error);
}

void MainController::Impl::addMacroEditorEntry(QMenu* tools) {
    if (!tools)
        return;
    tools->addSeparator();
    auto* entry = tools->addAction(tavrin::uiText("menu.tools.macro_editor"));
    // retranslateUi finds the entry by this object name, so both places have to change together.
    entry->setObjectName(QStringLiteral("macroEditorAction"));
    entry->setToolTip(tavrin::uiText("menu.tools.macro_editor.tooltip"));
    connect(entry, &QAction::triggered, this, [this] { showMacroEditor(); });
}

void MainController::Impl::showMacroEditor() {
    if (!macroRunner || !playlistModel)
        return;
    // The window is built on the first call and reused while the pointer is set, so the
    // connections below are made once for each window.
    if (!macroEditorWindow) {
        // A window of its own; the destructor deletes it.
        auto* window = new MacroEditorWindow(playlistModel, macroRunner.data());
        window->setLanguageManager(languageManager);
        window->setClock(playlistPanel ? playlistPanel->networkTimeClock() : nullptr);
        connect(window, &MacroEditorWindow::saveRequested, this, [this] { exportPlaylist(); });
        connect(window, &MacroEditorWindow::addFilesRequested, this,
                [this](int playlistNumber) { addFilesFromDialog(playlistNumber); });
        macroEditorWindow = window;
    }
    macroEditorWindow->show();
    // A window that is already open may lie behind others, where show alone would not bring it
    // forward.
    macroEditorWindow->raise();
    macroEditorWindow->activateWindow();
}
