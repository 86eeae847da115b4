#include "onair/bgm_playout_controller.h"

#include "frame/localized_text.h"
#include "frame/ui_text.h"
#include "frame/user_info_center.h"
#include "onair/program_audio_controller.h"
#include "operations/controller_operations.h"
#include "player/dual_deck_player.h"
#include "playlist/playlist_model.h"
#include "playlist_panel/playlist_panel.h"

#include <QDebug>
#include <QEasingCurve>
#include <QFileInfo>
#include <QSignalBlocker>
#include <QThread>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

using Action = ControllerOperations::Action;
using Status = BgmPlayback::Status;
using Presentation = ProgramPanel::BgmPresentationState;
using FadeState = ProgramPanel::BgmFadeState;

constexpr int kTransportFadeMs = 150;
// How often a transport fade in progress is checked for its end; the fade itself runs on the
// audio side.
constexpr int kTransportFadeCheckMs = 5;
constexpr qint64 kManualFadeMinMs = 100;
constexpr qint64 kManualFadeMaxMs = 60000;
constexpr double kSilentGain = 0.0001;
constexpr double kSignalThresholdDb = -60.0;
constexpr qint64 kSignalHoldMs = 250;
constexpr qint64 kClipHoldMs = 500;

// Sets up a stopped animation for its next run. A finished animation sends the value at its
// current time whenever its start or end value changes; that would apply the new end value (a
// fade-out's silence) until the first step, so those sends are held back.
void prepareFade(QVariantAnimation* animation, double from, double to, int durationMs) {
    animation->stop();
    const QSignalBlocker blocker(animation);
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->setDuration(durationMs);
}

bool running(Status status) {
    return status == Status::Playing || status == Status::Paused;
}

QString playlistText(const PlaylistModel& model, int number) {
    const QString name = model.playlistName(number);
    if (!name.isEmpty())
        return name;
    return tavrin::uiText("playlist.default_name").arg(number);
}

// The item's nominal volume as a linear factor; -96.0 dB and below is silence.
double nominalVolume(const PlaylistItemSettings& settings) {
    return settings.nominalVolumeTenthsDb >= -959
               ? std::pow(10.0, settings.nominalVolumeTenthsDb / 200.0)
               : 0.0;
}

QString itemText(const PlaylistItemState& item) {
    if (!item.displayName.isEmpty())
        return item.displayName;
    return QFileInfo(item.filePath).fileName();
}

}  // namespace

BgmPlayoutController::BgmPlayoutController(DualDeckPlayer* player, ProgramPanel* programPanel,
                                           PlaylistPanel* playlistPanel, PlaylistModel* model,
                                           ProgramAudioController* audioController,
                                           UserInfoCenter* messages, QObject* parent)
    : QObject(parent),
      player_(player),
      programPanel_(programPanel),
      playlistPanel_(playlistPanel),
      model_(model),
      audioController_(audioController),
      messages_(messages),
      stateMachine_(model),
      manualFade_(new QVariantAnimation(this)),
      itemFade_(new QVariantAnimation(this)),
      transportFadeTimer_(new QTimer(this)),
      transportFadeMs_(kTransportFadeMs) {
    manualFade_->setObjectName(QStringLiteral("bgmManualFadeAnimation"));
    itemFade_->setObjectName(QStringLiteral("bgmItemFadeAnimation"));
    transportFadeTimer_->setObjectName(QStringLiteral("bgmTransportFadeTimer"));
    bindActions();

    manualFade_->setEasingCurve(QEasingCurve::Linear);
    itemFade_->setEasingCurve(QEasingCurve::Linear);
    transportFadeTimer_->setTimerType(Qt::PreciseTimer);
    transportFadeTimer_->setInterval(kTransportFadeCheckMs);
    // The player renders the manual and item fades on the audio side; the animations keep their
    // state and show on the fader how far the sound has got.
    connect(manualFade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        faderGain_ = std::clamp(player_ ? player_->bgmGainReached() : value.toDouble(), 0.0, 2.0);
        if (programPanel_)
            programPanel_->setBgmFaderGain(faderGain_);
    });
    connect(manualFade_, &QVariantAnimation::finished, this, [this] {
        faderGain_ = std::clamp(manualFade_->endValue().toDouble(), 0.0, 2.0);
        if (programPanel_)
            programPanel_->setBgmFaderGain(faderGain_);
        setFadePresentation(FadeState::None);
    });
    connect(itemFade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        itemFadeGain_ = std::clamp(value.toDouble(), 0.0, 1.0);
    });
    connect(transportFadeTimer_, &QTimer::timeout, this, [this] {
        if (player_ && !transportFadeEnded())
            return;
        transportFadeTimer_->stop();
        transportGain_ = transportTarget_;
        transportFadeFinished();
    });

    if (model_) {
        connect(model_, &PlaylistModel::itemSettingsChanged, this,
                [this](quint64 itemId, const PlaylistItemSettings&) {
                    const auto* prepared = stateMachine_.preparedMedia();
                    if (prepared && prepared->itemId == itemId)
                        applyItemVolume();
                });
        // Whatever may change the item a join goes on with: its order, its settings, whether it
        // can play, the playlists' modes.
        const auto joinStale = [this] { joinStale_ = true; };
        connect(model_, &PlaylistModel::itemAdded, this, joinStale);
        connect(model_, &PlaylistModel::itemRemoved, this, joinStale);
        connect(model_, &PlaylistModel::itemMoved, this, joinStale);
        connect(model_, &PlaylistModel::itemMovedToPlaylist, this, joinStale);
        connect(model_, &PlaylistModel::itemCopiedToPlaylist, this, joinStale);
        connect(model_, &PlaylistModel::itemChanged, this, joinStale);
        connect(model_, &PlaylistModel::itemMediaAvailabilityChanged, this, joinStale);
        connect(model_, &PlaylistModel::itemSettingsChanged, this, joinStale);
        connect(model_, &PlaylistModel::itemConversionStateChanged, this, joinStale);
        connect(model_, &PlaylistModel::itemReplaced, this, joinStale);
        connect(model_, &PlaylistModel::countChanged, this, joinStale);
        connect(model_, &PlaylistModel::playlistOrderChanged, this, joinStale);
        connect(model_, &PlaylistModel::playlistModeChanged, this, joinStale);
        connect(model_, &PlaylistModel::bgmStateChanged, this, joinStale);
    }

    faderGain_ = programPanel_ ? programPanel_->bgmGain() : 1.0;
    signalClock_.start();
    if (player_) {
        player_->setBgmGain(faderGain_);
        player_->setBgmTransportGain(1.0);
    }
    setPresentation(Presentation::Stopped, {});
    if (programPanel_)
        connect(programPanel_, &ProgramPanel::bgmVolumeChanged, this,
                &BgmPlayoutController::faderMoved);
}

BgmPlayoutController::~BgmPlayoutController() = default;

void BgmPlayoutController::bindActions() {
    if (!programPanel_)
        return;
    ControllerOperations* ops = programPanel_->operations();
    // The registry keeps the first binding and refuses other threads itself; checking here too
    // keeps the panel connections from being made twice from the wrong thread.
    if (!ops || QThread::currentThread() != ops->thread() || thread() != ops->thread())
        return;
    ops->bindMember(Action::BgmStop, this, &BgmPlayoutController::stop);
    ops->bindMember(Action::BgmPlay, this, &BgmPlayoutController::play);
    ops->bindMember(Action::BgmPause, this, &BgmPlayoutController::pause);
    ops->connectInput(programPanel_.data(), &ProgramPanel::bgmStopRequested, Action::BgmStop);
    ops->connectInput(programPanel_.data(), &ProgramPanel::bgmPlayRequested, Action::BgmPlay);
    ops->connectInput(programPanel_.data(), &ProgramPanel::bgmPauseRequested, Action::BgmPause);

    ops->bindMember(Action::BgmFadeIn, this, &BgmPlayoutController::fadeIn);
    ops->setGuard(Action::BgmFadeIn, this, [this](qint64) { return canManualFade(true); });
    ops->bindMember(Action::BgmFadeOut, this, &BgmPlayoutController::fadeOut);
    ops->setGuard(Action::BgmFadeOut, this, [this](qint64) { return canManualFade(false); });

    const auto configuredAvailable = [this] {
        return programPanel_ && programPanel_->configuredBgmFadeAvailable();
    };
    ops->setGuard(Action::BgmFadeInConfigured, this, [this, configuredAvailable] {
        return configuredAvailable() && canManualFade(true);
    });
    ops->bind(Action::BgmFadeInConfigured, this, [this] {
        if (canManualFade(true) && programPanel_) {
            foldTransportGainIntoManualFade();
            startManualFade(1.0, programPanel_->configuredBgmFadeInDurationMs());
        }
        return ControllerOperations::Result(ControllerOperations::Status::Invoked);
    });
    ops->setGuard(Action::BgmFadeOutConfigured, this, [this, configuredAvailable] {
        return configuredAvailable() && canManualFade(false);
    });
    ops->bind(Action::BgmFadeOutConfigured, this, [this] {
        if (canManualFade(false) && programPanel_) {
            foldTransportGainIntoManualFade();
            startManualFade(0.0, programPanel_->configuredBgmFadeOutDurationMs());
        }
        return ControllerOperations::Result(ControllerOperations::Status::Invoked);
    });
}

// Public state.

bool BgmPlayoutController::isActive() const {
    return model_ && model_->bgmItemId() != 0;
}

int BgmPlayoutController::activePlaylistNumber() const {
    return activePlaylistNumber_;
}

void BgmPlayoutController::setControlsVisibleRequested(bool visible) {
    controlsVisibleRequested_ = visible;
    if (!programPanel_)
        return;
    if (visible) {
        hideAfterStop_ = false;
        programPanel_->setBgmControlsVisible(true);
    } else if (isActive()) {
        hideAfterStop_ = true;
        showWarning("program.bgm.hide_after_stop", {});
    } else {
        programPanel_->setBgmControlsVisible(false);
    }
}

void BgmPlayoutController::requestShutdown() {
    shuttingDown_ = true;
    manualFade_->stop();
    itemFade_->stop();
    transportFadeTimer_->stop();
    pendingStart_ = PendingStart::None;
    pendingTransportAction_ = PendingTransportAction::None;
}

void BgmPlayoutController::shutdown() {
    if (shuttingDown_)
        return;
    shuttingDown_ = true;
    stop();
    if (player_)
        player_->clearBgm();
}

// Item choice.

bool BgmPlayoutController::itemIsEligible(const PlaylistItemState& item) const {
    if (!model_)
        return false;
    if (item.sourceType != PlaylistSourceType::File)
        return false;
    if (item.mediaType != PlaylistMediaType::Unknown && item.mediaType != PlaylistMediaType::Video
        && item.mediaType != PlaylistMediaType::Audio)
        return false;
    return model_->playlistMode(item.playlistNumber) == PlaylistMode::Bgm
           && !model_->itemMediaOffline(item.id) && !model_->itemConversionInProgress(item.id);
}

std::optional<PlaylistItemState> BgmPlayoutController::preparedItem() const {
    const auto* prepared = stateMachine_.preparedMedia();
    if (!prepared || !model_)
        return std::nullopt;
    return model_->itemState(prepared->itemId);
}

quint64 BgmPlayoutController::startingItemId() const {
    if (!model_ || !playlistPanel_)
        return 0;
    if (const auto selected = playlistPanel_->selectedItemState();
        selected && itemIsEligible(*selected))
        return selected->id;
    QList<PlaylistState> playlists = model_->playlists();
    const int active = model_->activePlaylistNumber();
    std::stable_partition(
        playlists.begin(), playlists.end(),
        [active](const PlaylistState& playlist) { return playlist.number == active; });
    for (const PlaylistState& playlist : playlists) {
        if (model_->playlistMode(playlist.number) != PlaylistMode::Bgm)
            continue;
        const int count = model_->itemCount(playlist.number);
        for (int row = 0; row < count; ++row) {
            const auto item = model_->itemState(model_->itemIdAt(playlist.number, row));
            if (item && itemIsEligible(*item))
                return item->id;
        }
    }
    return 0;
}

quint64 BgmPlayoutController::nextEligibleItemId(quint64 currentId) const {
    if (!model_ || activePlaylistNumber_ <= 0)
        return 0;
    const int count = model_->itemCount(activePlaylistNumber_);
    if (count <= 0)
        return 0;
    int current = -1;
    for (int row = 0; row < count; ++row) {
        if (model_->itemIdAt(activePlaylistNumber_, row) == currentId) {
            current = row;
            break;
        }
    }
    for (int step = 1; step <= count; ++step) {
        const quint64 id =
            model_->itemIdAt(activePlaylistNumber_, (count + current + step) % count);
        if (skippedItems_.contains(id))
            continue;
        const auto item = model_->itemState(id);
        if (item && itemIsEligible(*item))
            return id;
    }
    return 0;
}

// Loading and starting.

bool BgmPlayoutController::loadItem(quint64 id, PendingStart pendingStart) {
    if (shuttingDown_ || !player_ || !model_)
        return false;
    const auto item = model_->itemState(id);
    if (!item || !itemIsEligible(*item))
        return false;
    if (!stateMachine_.prepare(id))
        return false;
    const auto* prepared = stateMachine_.preparedMedia();
    if (!prepared) {
        stateMachine_.fail();
        return false;
    }
    // A short item can be read to its end while it still loads: the loop is known before.
    player_->setBgmLoopingPasses(loopingPasses());
    if (!player_->loadBgm(prepared->filePath, prepared->inPointMs,
                          prepared->outPointMs.value_or(-1))) {
        stateMachine_.fail();
        return false;
    }
    activePlaylistNumber_ = item->playlistNumber;
    cancelTransportFade();
    transportGain_ = 0.0;
    pendingStart_ = pendingStart;
    itemFadeInPending_ = true;
    model_->setBgmItemId(id);
    resetItemFade();
    applyItemVolume();
    if (programPanel_)
        programPanel_->setBgmPresentation(
            Presentation::Loading, playlistText(*model_, item->playlistNumber), itemText(*item),
            item->filePath, faderGain_ <= kSilentGain);
    return true;
}

bool BgmPlayoutController::startLoadedItem(PendingStart pendingStart) {
    if (!player_ || !model_)
        return false;
    const auto item = preparedItem();
    const std::optional<PlaylistStartMode> startMode = stateMachine_.start();
    if (!item || !startMode)
        return false;
    applyItemVolume();
    if (pendingStart != PendingStart::Pause && *startMode == PlaylistStartMode::Play) {
        player_->setBgmGain(faderGain_);
        cancelTransportFade();
        transportGain_ = 0.0;
        bool outputProblem = false;
        if (tryPlayBgm(outputProblem, true)) {
            if (audioController_)
                audioController_->setBgmActive(true);
            startItemFadeIn(item->settings);
            itemFadeInPending_ = false;
            pendingStart_ = PendingStart::None;
            setPresentation(Presentation::Playing, {});
            followTransportFadeIn();
            return true;
        }
        if (outputProblem) {
            pendingStart_ = PendingStart::None;
            if (audioController_)
                audioController_->setBgmActive(true);
            setPresentation(Presentation::Paused, {});
            return true;
        }
        stateMachine_.fail();
        return false;
    }
    cancelTransportFade();
    transportGain_ = 0.0;
    pendingStart_ = PendingStart::None;
    if (audioController_)
        audioController_->setBgmActive(true);
    setPresentation(Presentation::Paused, {});
    return true;
}

bool BgmPlayoutController::tryPlayBgm(bool& outputProblem, bool fromSilence) {
    DualDeckPlayer::BgmPlayFailure failure = DualDeckPlayer::BgmPlayFailure::Failed;
    if (player_->playBgm(&failure, fromSilence ? transportFadeMs_ : 0)) {
        outputProblem = false;
        return true;
    }
    outputProblem = failure == DualDeckPlayer::BgmPlayFailure::OutputDeviceChanging
                    || failure == DualDeckPlayer::BgmPlayFailure::OutputNotReady;
    if (outputProblem && messages_) {
        messages_->showAudioOutputWarning(
            tavrin::LocalizedText(failure == DualDeckPlayer::BgmPlayFailure::OutputDeviceChanging
                                      ? "program.bgm.audio_output_changing"
                                      : "program.bgm.audio_output_unavailable"),
            {});
    }
    return false;
}

// Transport.

void BgmPlayoutController::play() {
    if (stopFailed_) {
        showWarning("program.bgm.stop_failed", {});
        return;
    }
    if (shuttingDown_ || !controlsVisibleRequested_ || !player_ || !model_)
        return;
    if (model_->bgmItemId() == 0) {
        skippedItems_.clear();
        joinStale_ = true;
        const quint64 id = startingItemId();
        if (id == 0 || !loadItem(id, PendingStart::Play))
            showWarning("program.bgm.no_playable_item", {});
        return;
    }
    const Status status = player_->bgmStatus();
    if (status == Status::Loading) {
        pendingStart_ = PendingStart::Play;
        return;
    }
    cancelManualFade();
    const bool playingNow = status == Status::Playing;
    bool fadeNeeded = true;
    if (playingNow) {
        // A fade-in already on its way to full goes on: the one a play from silence began may
        // still wait for the layer's first audio.
        const bool fadingIn = transportFadeTimer_->isActive()
                              && pendingTransportAction_ == PendingTransportAction::None
                              && transportTarget_ >= 1.0;
        fadeNeeded =
            !fadingIn && (transportFadeTimer_->isActive() || currentTransportGain() < 0.999);
        if (!fadingIn)
            cancelTransportFade();
    } else {
        cancelTransportFade();
        transportGain_ = 0.0;
    }
    bool outputProblem = false;
    if (tryPlayBgm(outputProblem, !playingNow)) {
        if (itemFadeInPending_) {
            if (const auto item = model_->itemState(model_->bgmItemId())) {
                startItemFadeIn(item->settings);
                itemFadeInPending_ = false;
            }
        }
        stateMachine_.markActive();
        if (audioController_)
            audioController_->setBgmActive(true);
        setPresentation(Presentation::Playing, {});
        if (!playingNow)
            followTransportFadeIn();
        else if (fadeNeeded)
            startTransportFade(1.0, PendingTransportAction::None);
    } else if (!outputProblem) {
        showWarning("program.bgm.play_failed", player_->bgmErrorDetail());
    }
}

void BgmPlayoutController::pause() {
    if (stopFailed_ || !model_ || model_->bgmItemId() == 0 || !player_)
        return;
    const Status status = player_->bgmStatus();
    if (status == Status::Loading) {
        pendingStart_ = PendingStart::Pause;
        return;
    }
    cancelManualFade();
    if (status == Status::Playing) {
        if (audioController_)
            audioController_->setBgmActive(true);
        startTransportFade(0.0, PendingTransportAction::Pause);
        return;
    }
    if (player_->pauseBgm()) {
        cancelTransportFade();
        transportGain_ = 0.0;
        if (audioController_)
            audioController_->setBgmActive(true);
        setPresentation(Presentation::Paused, {});
    }
}

void BgmPlayoutController::stop() {
    cancelManualFade();
    cancelTransportFade();
    holdItemFade();
    itemFadeGain_ = 1.0;
    if (!shuttingDown_ && player_ && player_->bgmStatus() == Status::Playing
        && transportGain_ > kSilentGain) {
        startTransportFade(0.0, PendingTransportAction::Stop);
        return;
    }
    completeStop();
}

void BgmPlayoutController::completeStop() {
    cancelTransportFade();
    if (player_) {
        // The layer is silent from here on; its next play fades in from silence.
        transportGain_ = 0.0;
        const Status status = player_->bgmStatus();
        const bool stopped = stopFailed_ || status == Status::Error || status == Status::Loading
                                 ? player_->clearBgm()
                                 : player_->stopBgm();
        if (!stopped) {
            stopFailed_ = true;
            pendingStart_ = PendingStart::None;
            setPresentation(Presentation::Error, tavrin::uiText("program.bgm.stop_failed"));
            showWarning("program.bgm.stop_failed", player_->bgmErrorDetail());
            return;
        }
    }
    itemFadeInPending_ = false;
    stopFailed_ = false;
    pendingStart_ = PendingStart::None;
    skippedItems_.clear();
    joinStale_ = true;
    stateMachine_.deactivate();
    if (model_)
        model_->clearBgmItem();
    if (audioController_)
        audioController_->setBgmActive(false);
    setPresentation(Presentation::Stopped, {});
    if (hideAfterStop_) {
        hideAfterStop_ = false;
        if (programPanel_)
            programPanel_->setBgmControlsVisible(false);
    }
    activePlaylistNumber_ = 0;
}

// The player writes the transport level, as ramps on the media clock, timed by the audio itself,
// so a busy GUI thread neither steps nor stretches them, and pauses or stops the layer itself
// where the fade of PAUSE or STOP ends; the timer only notices a fade's end to book it and to
// show the level reached.
void BgmPlayoutController::startTransportFade(double target, PendingTransportAction action) {
    pendingTransportAction_ = action;
    transportTarget_ = std::clamp(target, 0.0, 1.0);
    if (player_) {
        if (action == PendingTransportAction::None)
            player_->rampBgmTransportGain(DualDeckPlayer::kFromCurrent, transportTarget_,
                                          transportFadeMs_);
        else
            player_->fadeOutBgm(transportFadeMs_, action == PendingTransportAction::Stop
                                                      ? BgmPlayback::EndAction::Stop
                                                      : BgmPlayback::EndAction::Pause);
    }
    transportFadeTimer_->start();
}

// A fade-in ends with its audio; PAUSE and STOP once the layer has paused or stopped at the
// fade's end, or, when its audio stalled, some time after it was due (the pause or stop is then
// made here).
bool BgmPlayoutController::transportFadeEnded() const {
    if (pendingTransportAction_ == PendingTransportAction::None)
        return player_->bgmTransportRampEnded();
    return player_->bgmStatus() != Status::Playing || player_->bgmTransportRampOverdue();
}

// The fade-in of a play from silence, which the player began with the play's first audio.
void BgmPlayoutController::followTransportFadeIn() {
    pendingTransportAction_ = PendingTransportAction::None;
    transportTarget_ = 1.0;
    transportFadeTimer_->start();
}

// Holds the gain where the fade has brought the sound.
void BgmPlayoutController::cancelTransportFade() {
    if (transportFadeTimer_->isActive()) {
        transportFadeTimer_->stop();
        if (player_) {
            player_->holdBgmTransportGain();
            transportGain_ = std::clamp(player_->bgmTransportGain(), 0.0, 1.0);
        }
    }
    pendingTransportAction_ = PendingTransportAction::None;
}

void BgmPlayoutController::setTransportFadeDurationMs(int durationMs) {
    transportFadeMs_ = std::max(durationMs, 1);
}

double BgmPlayoutController::currentTransportGain() const {
    if (transportFadeTimer_->isActive() && player_)
        return std::clamp(player_->bgmTransportGain(), 0.0, 1.0);
    return transportGain_;
}

void BgmPlayoutController::transportFadeFinished() {
    const PendingTransportAction action = pendingTransportAction_;
    pendingTransportAction_ = PendingTransportAction::None;
    switch (action) {
        case PendingTransportAction::Stop:
            completeStop();
            break;
        case PendingTransportAction::Pause:
            if (player_ && player_->pauseBgm()) {
                setPresentation(Presentation::Paused, {});
            } else {
                setPresentation(Presentation::Playing, {});
                startTransportFade(1.0, PendingTransportAction::None);
            }
            break;
        case PendingTransportAction::None:
            break;
    }
}

// Item volume and fades.

void BgmPlayoutController::applyItemVolume() {
    if (!player_ || !model_)
        return;
    const auto item = preparedItem();
    if (!item)
        return;
    const PlaylistItemSettings& settings = item->settings;
    player_->setBgmItemVolume(nominalVolume(settings));
    player_->setBgmItemDelayFrames(settings.nominalAudioDelayFrames);
    // The item's own fades are rendered by the BGM layer on the media clock, pass by pass; the
    // item fade animation below only shows them.
    player_->setBgmItemFades(
        settings.fadeInEnabled ? std::max<qint64>(settings.fadeInDurationMs, 1) : 0,
        settings.fadeOutEnabled ? std::max<qint64>(settings.fadeOutDurationMs, 1) : 0);
    player_->setBgmItemEq(settings.nominalEqLowTenthsDb / 10.0,
                          settings.nominalEqMidTenthsDb / 10.0,
                          settings.nominalEqHighTenthsDb / 10.0);
}

void BgmPlayoutController::resetItemFade() {
    itemFade_->stop();
    itemFadeGain_ = 1.0;
    itemFadeOutStarted_ = false;
    applyItemVolume();
}

// Stops showing the item fade where the sound has got (the layer holds it when it stops).
void BgmPlayoutController::holdItemFade() {
    if (itemFade_->state() == QAbstractAnimation::Stopped)
        return;
    itemFade_->stop();
    if (player_)
        itemFadeGain_ = std::clamp(player_->bgmItemFadeReached(), 0.0, 1.0);
}

void BgmPlayoutController::startItemFadeIn(const PlaylistItemSettings& settings) {
    itemFade_->stop();
    itemFadeOutStarted_ = false;
    if (!settings.fadeInEnabled) {
        itemFadeGain_ = 1.0;
        applyItemVolume();
        return;
    }
    itemFadeGain_ = 0.0;
    applyItemVolume();
    const int durationMs = int(std::clamp<qint64>(settings.fadeInDurationMs, 1, INT_MAX));
    prepareFade(itemFade_, 0.0, 1.0, durationMs);
    itemFade_->start();
}

void BgmPlayoutController::maybeStartItemFadeOut(qint64 positionMs, qint64 endMs) {
    if (itemFadeOutStarted_ || positionMs < 0 || endMs < positionMs)
        return;
    const auto item = preparedItem();
    if (!item || !item->settings.fadeOutEnabled)
        return;
    const qint64 remaining = endMs - positionMs;
    if (remaining > item->settings.fadeOutDurationMs)
        return;
    // Shown only: the layer began the fade-out on the media clock, timed to end with the item.
    itemFadeOutStarted_ = true;
    const int durationMs = int(std::max<qint64>(1, remaining));
    prepareFade(itemFade_, itemFadeGain_, 0.0, durationMs);
    itemFade_->start();
}

// Manual fades.

bool BgmPlayoutController::canManualFade(bool requireControls) const {
    if (stopFailed_ || !model_ || model_->bgmItemId() == 0 || !player_)
        return false;
    if (requireControls && (shuttingDown_ || !controlsVisibleRequested_))
        return false;
    return running(player_->bgmStatus());
}

void BgmPlayoutController::fadeIn(qint64 durationMs) {
    if (!canManualFade(true))
        return;
    foldTransportGainIntoManualFade();
    startManualFade(1.0, durationMs);
}

void BgmPlayoutController::fadeOut(qint64 durationMs) {
    if (!canManualFade(false))
        return;
    foldTransportGainIntoManualFade();
    startManualFade(0.0, durationMs);
}

void BgmPlayoutController::foldTransportGainIntoManualFade() {
    if (!transportFadeTimer_->isActive() && transportGain_ >= 0.999)
        return;
    cancelTransportFade();
    faderGain_ = std::clamp(faderGain_ * transportGain_, 0.0, 2.0);
    if (programPanel_)
        programPanel_->setBgmFaderGain(faderGain_);
    // Both move over the same short ramp, so the sound stays where it is.
    if (player_) {
        player_->setBgmGain(faderGain_);
        player_->setBgmTransportGain(1.0);
    }
    transportGain_ = 1.0;
}

void BgmPlayoutController::startManualFade(double target, qint64 durationMs) {
    const double end = std::clamp(target, 0.0, 1.0);
    const int duration = int(std::clamp(durationMs, kManualFadeMinMs, kManualFadeMaxMs));
    prepareFade(manualFade_, faderGain_, end, duration);
    setFadePresentation(end <= kSilentGain ? FadeState::FadeOut : FadeState::FadeIn);
    if (player_)
        player_->startBgmGainFade(end, duration);
    manualFade_->start();
}

// A fade cut short stays where the sound has got.
void BgmPlayoutController::cancelManualFade() {
    if (manualFade_->state() != QAbstractAnimation::Stopped) {
        manualFade_->stop();
        if (player_) {
            player_->holdBgmGain();
            faderGain_ = std::clamp(player_->bgmGainReached(), 0.0, 2.0);
            if (programPanel_)
                programPanel_->setBgmFaderGain(faderGain_);
        }
    }
    setFadePresentation(FadeState::None);
}

void BgmPlayoutController::faderMoved(double gain) {
    faderGain_ = std::clamp(gain, 0.0, 2.0);
    manualFade_->stop();
    setFadePresentation(FadeState::None);
    if (player_)
        player_->setBgmGain(faderGain_);
}

// The poll.

void BgmPlayoutController::update() {
    if (shuttingDown_ || !player_)
        return;
    // A pass that goes on with the same item does so in the player, at its end, and so does the
    // join to the next item that NEXT or GOTO choose.
    updateJoin();
    const bool loops = loopingPasses_ > 0;
    updateSignalIndicator();
    if (stopFailed_ || pendingTransportAction_ == PendingTransportAction::Stop)
        return;
    const Status status = player_->bgmStatus();
    if (status == Status::Error) {
        if (model_ && player_->bgmMediaOffline())
            model_->setFileMediaOffline(model_->bgmItemId());
        handleLoadFailure(player_->bgmErrorDetail());
        return;
    }
    if (pendingTransportAction_ != PendingTransportAction::None)
        return;
    if (status == Status::Ready) {
        if (pendingStart_ == PendingStart::None)
            return;
        if (!startLoadedItem(pendingStart_))
            handleLoadFailure(player_->bgmErrorDetail());
        return;
    }
    if (status != Status::Playing || !model_ || model_->bgmItemId() == 0)
        return;
    qint64 endMs = player_->bgmDurationMs();
    if (const auto* prepared = stateMachine_.preparedMedia(); prepared && prepared->outPointMs)
        endMs = *prepared->outPointMs;
    const qint64 positionMs = player_->bgmPositionMs();
    if (positionMs >= 0 && endMs >= positionMs)
        maybeStartItemFadeOut(positionMs, endMs);
    if (player_->takeBgmLoops() > 0) {
        handleLoopedPass();
        return;
    }
    if (const quint64 joined = player_->takeBgmJoined()) {
        handleJoinedItem(joined);
        return;
    }
    QString detail;
    switch (player_->takeBgmEvent(detail)) {
        case PlayerEvent::EndOfStream:
            handleCompletion();
            return;
        case PlayerEvent::Error:
            handleLoadFailure(detail);
            return;
        default:
            break;
    }
    if (!loops && armedJoinId_ == 0 && endMs >= 0 && positionMs >= endMs)
        handleCompletion();
}

// The item NEXT or GOTO will go on with, when the player can join it to the end of the one
// playing itself; 0 when the end mode loads it after the end, or does something else.
quint64 BgmPlayoutController::joinTarget() const {
    const auto* prepared = stateMachine_.preparedMedia();
    const auto item = preparedItem();
    if (!prepared || !item
        || stateMachine_.phase() != PlaylistItemPlayoutStateMachine::Phase::Active)
        return 0;
    quint64 target = 0;
    switch (item->settings.endMode) {
        case PlaylistEndMode::Next:
            target = nextEligibleItemId(prepared->itemId);
            break;
        case PlaylistEndMode::Goto:
            target = item->settings.gotoTargetItemId;
            break;
        default:
            return 0;
    }
    if (target == 0 || target == prepared->itemId)
        return 0;
    const auto next = model_->itemState(target);
    if (!next || !itemIsEligible(*next) || next->settings.startMode != PlaylistStartMode::Play)
        return 0;
    return target;
}

void BgmPlayoutController::updateJoin() {
    // A join the player has begun to read is past changing: it is the item the join books, and
    // what follows it is chosen once it is booked.
    if (const quint64 begun = player_->bgmJoinBegun()) {
        armedJoinId_ = begun;
        joinStale_ = true;
        return;
    }
    const JoinBasis basis{stateMachine_.preparedMedia() ? stateMachine_.preparedMedia()->itemId : 0,
                          int(stateMachine_.phase()),
                          stateMachine_.currentPlayCount(),
                          activePlaylistNumber_,
                          int(pendingTransportAction_),
                          player_->bgmNextResets(),
                          player_->bgmStatus() == Status::Playing};
    if (!joinStale_ && basis == joinBasis_)
        return;
    joinStale_ = false;
    joinBasis_ = basis;
    loopingPasses_ = loopingPasses();
    player_->setBgmLoopingPasses(loopingPasses_);
    const bool loops = loopingPasses_ > 0;
    const quint64 target = loops || pendingTransportAction_ != PendingTransportAction::None
                                   || player_->bgmStatus() != Status::Playing
                               ? 0
                               : joinTarget();
    const auto next = target != 0 ? model_->itemState(target) : std::nullopt;
    const bool armed =
        next
        && player_->armBgmNext(
            target, next->filePath, next->settings.inPointMs,
            next->settings.outPointMs.value_or(-1), nominalVolume(next->settings),
            next->settings.fadeInEnabled ? std::max<qint64>(next->settings.fadeInDurationMs, 1) : 0,
            next->settings.fadeOutEnabled ? std::max<qint64>(next->settings.fadeOutDurationMs, 1)
                                          : 0);
    if (!armed && armedJoinId_ != 0)
        player_->disarmBgmNext();
    armedJoinId_ = armed ? target : 0;
}

// The player went on with the armed item at the end of the last: the end mode is taken, and the
// item is booked as loaded and started, as after a load.
void BgmPlayoutController::handleJoinedItem(quint64 target) {
    // Whatever is still armed was chosen for the item that has just ended; it must not follow
    // the joined item too.
    armedJoinId_ = 0;
    player_->disarmBgmNext();
    joinStale_ = true;
    const std::optional<EndedPass> ended = endPass();
    if (!ended)
        return;
    skippedItems_.clear();
    joinStale_ = true;
    const auto item = model_->itemState(target);
    if (!item || !stateMachine_.prepare(target) || !stateMachine_.start()) {
        transitionFailed();
        return;
    }
    activePlaylistNumber_ = item->playlistNumber;
    model_->setBgmItemId(target);
    beginPlayThrough(item->settings);
}

// End modes and failures.

std::optional<BgmPlayoutController::EndedPass> BgmPlayoutController::endPass() {
    if (!player_ || !model_)
        return std::nullopt;
    const auto* prepared = stateMachine_.preparedMedia();
    const quint64 currentId = prepared ? prepared->itemId : 0;
    const auto item = preparedItem();
    const std::optional<PlaylistEndMode> mode = stateMachine_.finish();
    qInfo() << "AUTO BGM completion item=" << currentId << "endMode=" << (mode ? int(*mode) : -1);
    if (!prepared || !mode || !item || *mode == PlaylistEndMode::Stop) {
        stop();
        return std::nullopt;
    }
    return EndedPass{prepared, *item, *mode};
}

void BgmPlayoutController::handleCompletion() {
    const std::optional<EndedPass> ended = endPass();
    if (!ended)
        return;
    const auto* prepared = ended->prepared;
    const quint64 currentId = prepared->itemId;
    const PlaylistItemState* item = &ended->item;
    const PlaylistEndMode mode = ended->mode;
    quint64 target = 0;
    switch (mode) {
        case PlaylistEndMode::Pause:
            holdItemFade();
            player_->pauseBgm();
            if (audioController_)
                audioController_->setBgmActive(true);
            setPresentation(Presentation::Paused, {});
            return;
        case PlaylistEndMode::Repeat: {
            resetItemFade();
            if (!player_->seekBgm(prepared->inPointMs)) {
                transitionFailed();
                return;
            }
            bool outputProblem = false;
            if (tryPlayBgm(outputProblem, false)) {
                startItemFadeIn(item->settings);
                setPresentation(Presentation::Playing, {});
            } else if (outputProblem) {
                cancelTransportFade();
                if (player_->pauseBgm())
                    setPresentation(Presentation::Paused, {});
                else
                    stop();
            } else {
                transitionFailed();
            }
            return;
        }
        case PlaylistEndMode::Next:
            skippedItems_.clear();
            joinStale_ = true;
            target = nextEligibleItemId(currentId);
            break;
        case PlaylistEndMode::Goto: {
            skippedItems_.clear();
            joinStale_ = true;
            const quint64 gotoId = item->settings.gotoTargetItemId;
            if (gotoId != 0) {
                const auto gotoItem = model_->itemState(gotoId);
                if (gotoItem && itemIsEligible(*gotoItem))
                    target = gotoId;
            }
            break;
        }
        default:
            break;
    }
    if (target != 0 && loadItem(target, PendingStart::Play))
        return;
    transitionFailed();
}

int BgmPlayoutController::loopingPasses() const {
    const auto* prepared = stateMachine_.preparedMedia();
    const auto item = preparedItem();
    if (!prepared || !item)
        return 0;
    const PlaylistItemSettings& settings = item->settings;
    // NEXT or GOTO to the item itself would load it again as it is.
    const bool same = item->filePath == prepared->filePath
                      && settings.inPointMs == prepared->inPointMs
                      && settings.outPointMs == prepared->outPointMs;
    switch (settings.endMode) {
        case PlaylistEndMode::Repeat: {
            if (settings.repeatCount == 0)
                return INT_MAX;
            // The pass playing now (the first while it loads) and those after it.
            const int pass = stateMachine_.phase() == PlaylistItemPlayoutStateMachine::Phase::Active
                                 ? stateMachine_.currentPlayCount()
                                 : 1;
            return std::max(0, settings.repeatCount - pass);
        }
        case PlaylistEndMode::Next:
            return same && nextEligibleItemId(prepared->itemId) == prepared->itemId ? INT_MAX : 0;
        case PlaylistEndMode::Goto:
            return same && settings.gotoTargetItemId == prepared->itemId && itemIsEligible(*item)
                       ? INT_MAX
                       : 0;
        default:
            return 0;
    }
}

void BgmPlayoutController::handleLoopedPass() {
    const std::optional<EndedPass> ended = endPass();
    if (!ended)
        return;
    const quint64 currentId = ended->prepared->itemId;
    const PlaylistItemState* item = &ended->item;
    const PlaylistEndMode mode = ended->mode;
    switch (mode) {
        case PlaylistEndMode::Repeat:
            break;
        case PlaylistEndMode::Next:
        case PlaylistEndMode::Goto: {
            skippedItems_.clear();
            joinStale_ = true;
            const quint64 target = mode == PlaylistEndMode::Next ? nextEligibleItemId(currentId)
                                                                 : item->settings.gotoTargetItemId;
            if (target != currentId) {
                // Another item became the next meanwhile: it loads as after any end.
                if (target == 0 || !loadItem(target, PendingStart::Play))
                    transitionFailed();
                return;
            }
            // The same item again: its next play-through starts, as a load would start it.
            if (!stateMachine_.prepare(currentId) || !stateMachine_.start()) {
                transitionFailed();
                return;
            }
            break;
        }
        case PlaylistEndMode::Pause:
        default:
            // The end mode changed once the pass had gone on: it holds here.
            itemFade_->stop();
            player_->pauseBgm();
            setPresentation(Presentation::Paused, {});
            return;
    }
    beginPlayThrough(item->settings);
}

// A play-through the player began by itself at the end of the last: its fades and presentation.
void BgmPlayoutController::beginPlayThrough(const PlaylistItemSettings& settings) {
    itemFade_->stop();
    itemFadeGain_ = 1.0;
    itemFadeOutStarted_ = false;
    itemFadeInPending_ = false;
    applyItemVolume();
    startItemFadeIn(settings);
    setPresentation(Presentation::Playing, {});
}

void BgmPlayoutController::transitionFailed() {
    stop();
    showWarning("program.bgm.transition_failed", {});
}

void BgmPlayoutController::handleLoadFailure(const QString& detail) {
    const auto* prepared = stateMachine_.preparedMedia();
    const quint64 failedId = prepared ? prepared->itemId : 0;
    if (prepared) {
        skippedItems_.insert(failedId);
        joinStale_ = true;
    }
    const auto item = preparedItem();
    if (messages_) {
        messages_->showWarning(QStringLiteral("BGM"),
                               tavrin::LocalizedText("program.bgm.item_skipped")
                                   .arg(item ? item->displayName : QString()),
                               detail);
    }
    const quint64 next = nextEligibleItemId(failedId);
    const PendingStart start =
        pendingStart_ == PendingStart::Pause ? PendingStart::Pause : PendingStart::Play;
    if (next != 0 && loadItem(next, start))
        return;
    stop();
    showWarning("program.bgm.no_playable_item", detail);
}

// Presentation.

void BgmPlayoutController::updateSignalIndicator() {
    if (!player_ || !programPanel_)
        return;
    const qint64 now = signalClock_.elapsed();
    const DualDeckPlayer::AudioLevel level = player_->bgmSignalLevel();
    if (std::max(level.leftDb, level.rightDb) > kSignalThresholdDb)
        signalLampUntilMs_ = now + kSignalHoldMs;
    if (level.fullScale)
        clipLampUntilMs_ = now + kClipHoldMs;
    programPanel_->setBgmSignalAppearance(now < signalLampUntilMs_, now < clipLampUntilMs_);
}

void BgmPlayoutController::setPresentation(Presentation state, const QString& detail) {
    if (!programPanel_ || !model_)
        return;
    QString playlist;
    QString name;
    QString detailText = detail;
    if (const auto item = preparedItem()) {
        playlist = playlistText(*model_, item->playlistNumber);
        name = itemText(*item);
        if (detailText.isEmpty())
            detailText = item->filePath;
    }
    programPanel_->setBgmPresentation(state, playlist, name, detailText, faderGain_ <= kSilentGain);
}

void BgmPlayoutController::setFadePresentation(FadeState state) {
    if (programPanel_)
        programPanel_->setBgmFadePresentation(state, faderGain_ <= kSilentGain);
}

void BgmPlayoutController::showWarning(const char* textId, const QString& detail) {
    if (messages_)
        messages_->showWarning(QStringLiteral("BGM"), tavrin::LocalizedText(textId), detail);
}
