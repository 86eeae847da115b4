/*
 * Runs the program output of the playout: it turns the playlist selection into a cue, takes that
 * cue on air and clears the output again. A wanted cue is held in pendingCue_ and becomes
 * standbyCue_ once the player accepts it; updateCueUi then follows the player's cue status, shows
 * it in the model and carries out a take that was waiting for it. takeCueOnAir uses up the standby
 * cue, sets panel, clocks and fades for the new item and plans the one after it. Selection
 * changes, edits, lost sources and deletions all work on these same two cue slots.
 */
#include "onair/program_playout_controller.h"

#include "capture/uvc_audio_mapping_store.h"
#include "capture/uvc_source_session_manager.h"
#include "decks/deck_live_source_sessions.h"
#include "frame/localized_text.h"
#include "frame/ui_text.h"
#include "frame/user_info_center.h"
#include "onair/program_audio_controller.h"
#include "onair/program_panel.h"
#include "onair/program_pdf_source_factory.h"
#include "onair/program_playout_controller_internal.h"
#include "operations/controller_operations.h"
#include "player/dual_deck_player.h"
#include "playlist/playlist_media_paths.h"
#include "playlist/playlist_model.h"
#include "playlist_panel/playlist_item_operations.h"
#include "playlist_panel/playlist_panel.h"

#include "onair/bgm_playout_controller.h"

#include <QColor>
#include <QFileInfo>
#include <QVariantAnimation>

#include <algorithm>

using tavrin::program_playout::isTimedStill;

using Action = ControllerOperations::Action;

namespace {

const QString kSource = QStringLiteral("PROGRAM");

}  // namespace

// The text column is a lookup key, not only wording: showWarning compares a message with it
// character for character. A message reworded where it is raised must be reworded here too, or it
// falls through to the untranslated path at the end of showWarning.
const std::array<ProgramPlayoutController::KnownWarning, 29>
    ProgramPlayoutController::knownWarnings = {{
        {"An item currently ON AIR cannot be deleted.", "program.warning.delete_on_air"},
        {"An item currently in DSK cannot be deleted.", "program.warning.delete_dsk"},
        {"The item cannot be deleted because DSK could not be turned off.",
         "program.warning.delete_dsk_off_failed"},
        {"The item cannot be deleted because its preparation could not be released.",
         "program.warning.delete_cue_release_failed"},
        {"Failed to switch OFF AIR. The playback state was not changed.",
         "program.warning.off_air_failed"},
        {"Select an item to take ON AIR.", "program.warning.select_on_air_item"},
        {"Could not take the selected item ON AIR.", "program.warning.take_cue_failed"},
        {"Could not retrieve the playlist item to take ON AIR.",
         "program.warning.retrieve_on_air_item"},
        {"Could not retrieve the latest item information when ON AIR started.",
         "program.warning.retrieve_on_air_latest"},
        {"The item was taken ON AIR, but Start Mode \"Play\" could not be started.",
         "program.warning.start_play_failed"},
        {"Select a valid playlist item to send to DSK.", "program.warning.select_dsk_item"},
        {"Could not prepare the DSK item.", "program.warning.dsk_cue_failed"},
        {"Could not display DSK.", "program.warning.dsk_display_failed"},
        {"Could not execute DSK End Mode \"Stop\".", "program.warning.dsk_end_stop_failed"},
        {"Could not execute DSK End Mode \"Pause\".", "program.warning.dsk_end_pause_failed"},
        {"Could not execute DSK End Mode \"Repeat\".", "program.warning.dsk_end_repeat_failed"},
        {"Could not execute DSK End Mode \"Next\".", "program.warning.dsk_end_next_failed"},
        {"Could not turn DSK off.", "program.warning.dsk_off_failed"},
        {"A playback error occurred in DSK.", "program.warning.dsk_playback_error"},
        {"Failed to seek to the In point before playback.", "program.warning.seek_in_failed"},
        {"Playback failed.", "program.warning.playback_failed"},
        {"Pause failed.", "program.warning.pause_failed"},
        {"Playback rate change failed.", "program.warning.playback_rate_failed"},
        {"Could not retrieve the latest playlist item information during end processing.",
         "program.warning.retrieve_end_item"},
        {"Could not execute End Mode \"Repeat\".", "program.warning.end_repeat_failed"},
        {"Could not execute End Mode \"Stop\".", "program.warning.end_stop_failed"},
        {"Could not execute End Mode \"Pause\".", "program.warning.end_pause_failed"},
        {"Could not execute End Mode \"Next\".", "program.warning.end_next_failed"},
        {"ON AIR seek failed.", "program.warning.seek_failed"},
    }};

// The PDF factory is read once, in this constructor, so it has to be registered before the
// controller is built; a later registration does not reach this player.
ProgramPlayoutController::ProgramPlayoutController(
    QWidget* programWindow, ProgramPanel* programPanel, PlaylistPanel* playlistPanel,
    PlaylistModel* model, UserInfoCenter* userInfoCenter, bool outputIs4k,
    UvcSourceSessionManager* uvcSourceSessionManager, UvcAudioMappingStore* uvcAudioMappingStore,
    QObject* parent)
    : QObject(parent),
      programWindow_(programWindow),
      programPanel_(programPanel),
      playlistPanel_(playlistPanel),
      model_(model),
      userInfoCenter_(userInfoCenter),
      uvcAudioMappingStore_(uvcAudioMappingStore),
      uvcSourceSessionManager_(uvcSourceSessionManager),
      programPlayout_(model),
      dskPlayout_(model) {
    player_ = std::make_unique<DualDeckPlayer>(
        programWindow, programPanel ? programPanel->monitorWindow() : nullptr, outputIs4k,
        uvcSourceSessionManager, tavrin::programPdfSourceManagerFactory());
    // The audio controller works on the raw player pointer, so the player is created first and, in
    // the destructor, released last.
    audioController_ = std::make_unique<ProgramAudioController>(player_.get(), programPanel);
    // The list holds the addresses of the pointer members, so each pass fills in a member. The
    // animations have to exist before the two connect calls below. The linear curve makes fade
    // progress follow elapsed time evenly: half the duration gives half the fade.
    for (QVariantAnimation** animation :
         {&ftbAnimation_, &crossfadeAnimation_, &itemFadeInAnimation_, &itemFadeOutAnimation_,
          &dskCrossfadeAnimation_, &dskFadeInAnimation_, &dskFadeOutAnimation_}) {
        *animation = new QVariantAnimation(this);
        (*animation)->setEasingCurve(QEasingCurve::Linear);
    }
    ftbAnimation_->setDuration(1000);
    crossfadeAnimation_->setDuration(1000);
    connectFadeAnimations();
    connectDskAnimations();
    ftbBlinkTimer_.setInterval(200);
    documentNavigationTimer_.setInterval(100);
    uiTimer_.setInterval(100);

    // Comes after the player and the audio controller because the BGM controller is handed both
    // pointers.
    createBgmController();
    bindActions();
    connectCollaborators();

    // The player and the panel start from a known state: no fade to black, DSK idle and off,
    // nothing playing.
    ftbCoverage_ = 0.0;
    player_->setFtbCoverage(0.0);
    if (programPanel_) {
        programPanel_->setDskCueState(ProgramPanel::DskCueState::Idle, {}, {});
        programPanel_->setDskOn(false);
        programPanel_->setPlaybackState(false, false);
    }
    updateDskSelectionAvailability();

    // Without a usable player the clocks and the UI timer stay stopped, so updatePlaybackUi is not
    // called by the timer.
    if (player_->isAvailable()) {
        programClockTick_.start();
        dskClockTick_.start();
        uiTimer_.start();
    }
}

// The BGM controller is a child of this object, but QObject would delete its children only after
// the unique_ptr members are gone. It holds the player and the audio controller, so it is deleted
// by hand before either is released. The shutdown request comes first because it still uses all
// three.
ProgramPlayoutController::~ProgramPlayoutController() {
    requestShutdown();
    delete bgmController_;
    bgmController_ = nullptr;
    audioController_.reset();
    player_.reset();
}

void ProgramPlayoutController::createBgmController() {
    bgmController_ = new BgmPlayoutController(player_.get(), programPanel_, playlistPanel_, model_,
                                              audioController_.get(), userInfoCenter_, this);
}

// Panel signals reach the handlers through ControllerOperations actions instead of direct
// connections. With no panel, or a panel without operations, nothing is bound and these inputs
// have no effect.
void ProgramPlayoutController::bindActions() {
    ControllerOperations* ops = programPanel_ ? programPanel_->operations() : nullptr;
    if (!ops)
        return;
    ops->bind(Action::ProgramSeek, this,
              [this](qint64 positionMs) { return seekRequested(positionMs); });
    ops->connectInput(programPanel_.data(), &ProgramPanel::seekRequested, Action::ProgramSeek);
    ops->bind(Action::ProgramPlaybackRate, this, [this](double rate) { setPlaybackRate(rate); });
    ops->connectInput(programPanel_.data(), &ProgramPanel::playbackRateRequested,
                      Action::ProgramPlaybackRate);
    ops->bindMember(Action::DocumentNext, this, &ProgramPlayoutController::nextPowerPointSlide);
    ops->connectInput(programPanel_.data(), &ProgramPanel::powerPointNextRequested,
                      Action::DocumentNext);
    ops->bindMember(Action::DocumentPrevious, this,
                    &ProgramPlayoutController::previousPowerPointSlide);
    ops->connectInput(programPanel_.data(), &ProgramPanel::powerPointPreviousRequested,
                      Action::DocumentPrevious);
}

void ProgramPlayoutController::connectCollaborators() {
    if (playlistPanel_) {
        // Qt calls slots in the order they were connected, so the new selection is cued before the
        // DSK buttons are brought up to date.
        connect(playlistPanel_, &PlaylistPanel::selectionChanged, this,
                &ProgramPlayoutController::selectionChanged);
        connect(playlistPanel_, &PlaylistPanel::selectionChanged, this,
                &ProgramPlayoutController::updateDskSelectionAvailability);
    }
    if (model_) {
        connect(model_, &PlaylistModel::itemMediaAvailabilityChanged, this,
                &ProgramPlayoutController::itemMediaAvailabilityChanged);
        connect(
            model_, &PlaylistModel::itemSettingsChanged, this,
            [this](quint64 itemId, const PlaylistItemSettings&) { itemSettingsChanged(itemId); });
        // A new display name reaches the model as an item change, not a settings change; the
        // selected item's request holds the name, so it is cued again.
        connect(model_, &PlaylistModel::itemChanged, this, [this](quint64 itemId) {
            if (playlistPanel_ && playlistPanel_->selectedItemId() == itemId)
                scheduleSelectedItemCue();
        });
        // The mode decides whether the selected item may be cued at all: selectedItemCueRequest
        // returns nothing for an item in a BGM playlist, so switching its playlist to BGM takes
        // the item off standby, and switching back cues it again.
        connect(model_, &PlaylistModel::playlistModeChanged, this, [this] {
            settleArmedTake();
            scheduleSelectedItemCue();
            replanNextItem();
            updateDskSelectionAvailability();
        });
    }
    // Repeats the stored navigation command every 100 ms while it is pending. The timer stops
    // itself on the first tick that finds nothing pending, so code that finishes a navigation may
    // simply clear the flag.
    connect(&documentNavigationTimer_, &QTimer::timeout, this, [this] {
        if (navigationPending_)
            attemptPowerPointNavigation(navigationCommand_);
        else
            documentNavigationTimer_.stop();
    });
    if (uvcAudioMappingStore_)
        connect(uvcAudioMappingStore_, &UvcAudioMappingStore::mappingChanged, this,
                &ProgramPlayoutController::mappingChanged);
    connect(&uiTimer_, &QTimer::timeout, this, &ProgramPlayoutController::updatePlaybackUi);
}

// --- cue --------------------------------------------------------------------------------------

ProgramPlayoutController::CueRequest ProgramPlayoutController::cueRequestFor(
    const PlaylistItemState& item) const {
    // Requests are compared as a whole to decide whether a cue is still the right one. A value
    // added here therefore makes every edit of that value prepare the item again, while a setting
    // left out, such as volume or EQ, can change without disturbing the standby cue.
    CueRequest request;
    request.itemId = item.id;
    request.sourcePath = item.filePath;
    request.displayName = item.displayName;
    request.sourceType = item.sourceType;
    const QString& path = item.filePath;
    // The path is tested before the source type because a live audio item can also carry the Uvc
    // type. Such an item takes its device from its own path; only the remaining Uvc items go
    // through the mapping store.
    if (path.startsWith(QLatin1String(tavrin::kLiveAudioPathPrefix)))
        request.audioDeviceId = tavrin::liveAudioDeviceId(path);
    else if (tavrin::isNetworkVideoSource(path) || tavrin::isDeckLinkSource(path))
        request.audioDeviceId = path;
    else if (item.sourceType == PlaylistSourceType::Uvc)
        request.audioDeviceId = liveSourceAudioDeviceId(path);
    // A timed still is cued from 0 with no out point, since its length is counted by
    // programStillClock_ after the take and not by the deck. For a still with an out point of 8000
    // ms the deck is told 0 and no end, and the clock gets the 8000.
    if (isTimedStill(item)) {
        request.startMs = 0;
    } else {
        request.startMs = item.settings.inPointMs;
        request.endMs = item.settings.outPointMs;
    }
    request.rate = 1.0;
    return request;
}

QString ProgramPlayoutController::liveSourceAudioDeviceId(const QString& path) const {
    return uvcAudioMappingStore_ ? uvcAudioMappingStore_->audioDeviceIdFor(path) : QString();
}

// The result tells updateCueUi who handles the failure: true means the session manager was told,
// false means the caller has to mark the cue as failed itself.
bool ProgramPlayoutController::reportLiveSourceFailure(const QString& path, const QString& detail) {
    if (!uvcSourceSessionManager_)
        return false;
    uvcSourceSessionManager_->reportSourceFailure(path, detail);
    return true;
}

// An empty result means that nothing should stand by, and scheduleCueRequest takes it as an order
// to clear the cue. That is the case for an item being converted, an offline item, an item of a
// BGM playlist, and the item already on air unless retakes are allowed.
std::optional<ProgramPlayoutController::CueRequest>
ProgramPlayoutController::selectedItemCueRequest() const {
    if (!playlistPanel_ || !model_)
        return std::nullopt;
    const std::optional<PlaylistItemState> item = playlistPanel_->selectedItemState();
    if (!item || item->id == 0 || model_->itemConversionInProgress(item->id)
        || model_->itemMediaOffline(item->id)
        || model_->playlistMode(item->playlistNumber) == PlaylistMode::Bgm
        || (!allowSameItemOnAirRetake_ && item->id == model_->onAirItemId()))
        return std::nullopt;
    return cueRequestFor(*item);
}

// The standby cue has one owner at a time. While a next item is targeted or a macro has reserved
// the cue, the selection does not touch it; callers that want the selection to win have to cancel
// the plan first.
void ProgramPlayoutController::scheduleSelectedItemCue() {
    if (!playlistPanel_ || !model_ || nextTransitions_[kProgram].targetItemId || macroReservation_)
        return;
    scheduleCueRequest(selectedItemCueRequest(), false);
}

// Entry point for replacing or clearing the cue; an empty request clears it. The change is made at
// once, or after a running crossfade, when updateCueUi applies it. With force a failed cue is
// tried again even if the request is unchanged.
void ProgramPlayoutController::scheduleCueRequest(std::optional<CueRequest> request, bool force) {
    if (!model_)
        return;
    // A request equal to the reservation leaves the macro alone; a different or empty one ends it.
    if (macroReservation_ && (!request || *request != *macroReservation_))
        interruptMacroReservation(QStringLiteral("The macro standby reservation was replaced."));
    // Two empty optionals are equal as well, so asking for no cue when there is none also ends
    // here without touching the player. An unchanged request is prepared again only after a
    // failure, and then only if forced or for a PowerPoint item.
    if (standbyCue_ == request) {
        const bool retry = request
                           && (force || request->sourceType == PlaylistSourceType::PowerPoint)
                           && player_->cueStatus() == DualDeckPlayer::CueStatus::Failed;
        if (!retry) {
            // The wanted cue already stands by, so a replacement queued behind a crossfade is
            // dropped. That replacement had changed the state shown in the model; resetting the
            // last status to 0 makes updateCueUi publish the real one again.
            pendingCue_.reset();
            if (cueWaitsForCrossfade_)
                lastCueStatus_ = 0;
            cueWaitsForCrossfade_ = false;
            if (pendingTakeItemId_ && (!request || *pendingTakeItemId_ != request->itemId))
                pendingTakeItemId_.reset();
            return;
        }
    }
    pendingCue_ = request;
    // A waiting take survives only if the new request is for the same item. Otherwise an earlier
    // press of the ON AIR button could put a different item on air later.
    if (!pendingCue_ || !pendingTakeItemId_ || *pendingTakeItemId_ != pendingCue_->itemId)
        pendingTakeItemId_.reset();
    // Set before the test so that the request counts as waiting if the function leaves it queued;
    // applyPendingCue clears the flag again when it runs at once.
    cueWaitsForCrossfade_ = true;
    if (!cueReplacementMustWait()) {
        applyPendingCue();
        return;
    }
    // The player still holds the old cue here. The model already shows the coming one as queued,
    // or no cue, so that the list follows the operator without delay.
    if (pendingCue_)
        model_->setCueItemState(pendingCue_->itemId, PlaylistCueState::Queued, {});
    else
        model_->clearCueItem();
}

bool ProgramPlayoutController::cueReplacementMustWait() const {
    return player_->crossfadeActive();
}

// Makes the swap itself: release the old cue, then start the new one if there is any. It runs only
// when no crossfade is active.
void ProgramPlayoutController::applyPendingCue() {
    cueWaitsForCrossfade_ = false;
    // If the player cannot release its cue, standbyCue_ is left as it was. The failure is shown on
    // the item that still stands by or, with none there, on the item that was to replace it.
    // Storing status 3 keeps updateCueUi from reporting the same failure once more.
    if (!player_->clearCue()) {
        pendingTakeItemId_.reset();
        lastCueStatus_ = 3;
        const std::optional<CueRequest>& named = standbyCue_ ? standbyCue_ : pendingCue_;
        if (named && model_)
            markCueFailed(named->itemId, player_->cueErrorDetail());
        return;
    }
    standbyCue_.reset();
    lastCueStatus_ = 0;
    if (!model_)
        return;
    if (!pendingCue_) {
        model_->clearCueItem();
        return;
    }
    // The item on air is normally not cued a second time. The exception is a cue planned by the
    // automatic transition, for example an alternating repeat, which needs the same item on
    // standby while it is still playing.
    if (!allowSameItemOnAirRetake_ && pendingCue_->itemId == model_->onAirItemId()
        && !ownsAutomaticTransitionCue(*pendingCue_)) {
        pendingCue_.reset();
        model_->clearCueItem();
        return;
    }
    model_->setCueItemState(pendingCue_->itemId, PlaylistCueState::Queued, {});
    beginPendingCue();
}

void ProgramPlayoutController::markCueFailed(quint64 itemId, const QString& detail) {
    if (model_)
        model_->setCueItemState(itemId, PlaylistCueState::Failed, detail);
}

DualDeckPlayer::DeckSource ProgramPlayoutController::deckSourceFor(const CueRequest& request) {
    DualDeckPlayer::DeckSource source;
    // The kind is converted by number, so PlaylistSourceType and DeckSource::Kind have to keep the
    // same values in the same order for the types that can be cued.
    source.kind = DeckSource::Kind(int(request.sourceType));
    source.path = request.sourcePath;
    source.audioDeviceId = request.audioDeviceId;
    source.inPointMs = request.startMs;
    // The deck has no optional here: a missing out point is passed as -1, while an out point of 0
    // stays 0.
    source.outPointMs = request.endMs.value_or(-1);
    source.rate = request.rate;
    return source;
}

void ProgramPlayoutController::beginPendingCue() {
    if (!pendingCue_ || !model_)
        return;
    const CueRequest request = *pendingCue_;
    // Only files are checked here; a missing file is reported with its path without asking the
    // player to open it.
    if (request.sourceType == PlaylistSourceType::File
        && model_->itemMediaOffline(request.itemId)) {
        pendingTakeItemId_.reset();
        markCueFailed(request.itemId, QStringLiteral("The registered file could not be found.\n")
                                          + request.sourcePath);
        return;
    }
    // Types numbered above 3 stop here, before the numeric conversion in deckSourceFor could hand
    // the player a kind it is not meant to get.
    if (int(request.sourceType) > 3) {
        pendingTakeItemId_.reset();
        markCueFailed(request.itemId,
                      QStringLiteral("This input type is not yet supported for ON AIR playout."));
        return;
    }
    // standbyCue_ is set only after the player has accepted the request, so it names what the
    // player is preparing. The status is stored as 1 together with the model's Preparing state,
    // which spares updateCueUi from publishing it again.
    if (player_->cue(deckSourceFor(request))) {
        standbyCue_ = request;
        lastCueStatus_ = 1;
        model_->setCueItemState(request.itemId, PlaylistCueState::Preparing, {});
    } else {
        pendingTakeItemId_.reset();
        markCueFailed(request.itemId, player_->cueErrorDetail());
    }
}

// True only if the request is exactly the cue that the decided plan for the program asked for; the
// same item with other in or out points does not count. Repeat owns a cue only when it alternates
// between decks, since otherwise it needs no second cue.
bool ProgramPlayoutController::ownsAutomaticTransitionCue(const CueRequest& request) const {
    const NextTransitionState& next = nextTransitions_[kProgram];
    if (!next.decided || next.targetItemId != request.itemId || next.cue != request
        || !next.endMode)
        return false;
    switch (*next.endMode) {
        case PlaylistEndMode::Next:
        case PlaylistEndMode::Goto:
            return true;
        case PlaylistEndMode::Repeat:
            return usesAlternatingRepeat();
        default:
            return false;
    }
}

// Compares the player's cue status with the last one seen and acts on changes only, so the model
// is written once per change however often this runs. The numbers are 1 for preparing, 2 for ready
// and 3 for failed, with 0 meaning not reported yet.
void ProgramPlayoutController::updateCueUi() {
    // A cue change held back by a crossfade is made here, on the first call after the crossfade
    // has ended.
    if (cueWaitsForCrossfade_) {
        if (player_->crossfadeActive())
            return;
        applyPendingCue();
    }
    if (standbyCue_ && model_) {
        const int status = int(player_->cueStatus());
        if (status != lastCueStatus_) {
            lastCueStatus_ = status;
            // A copy is kept because the calls into the model below can lead back into the
            // scheduling code and replace standbyCue_ while this branch is still running.
            const CueRequest cue = *standbyCue_;
            NextTransitionState& next = nextTransitions_[kProgram];
            const bool transitionWaits = next.takeWhenReady && next.targetItemId == cue.itemId;
            if (status == 1) {
                model_->setCueItemState(cue.itemId, PlaylistCueState::Preparing, {});
            } else if (status == 3) {
                const QString detail = player_->cueErrorDetail();
                // Marking the file offline can already have replaced the cue. In that case the
                // failure belongs to a request that no longer stands by, and nothing more is
                // reported.
                if (player_->cueMediaOffline()) {
                    model_->setFileMediaOffline(cue.itemId);
                    if (standbyCue_ != cue)
                        return;
                }
                // A failed capture source is reported to the session manager and, if that takes
                // it, not marked as a failed cue here. Live audio paths are left out and go on to
                // the ordinary failure handling.
                if (cue.sourceType == PlaylistSourceType::Uvc
                    && !cue.sourcePath.startsWith(QLatin1String(tavrin::kLiveAudioPathPrefix))) {
                    if (reportLiveSourceFailure(cue.sourcePath, detail)) {
                        pendingTakeItemId_.reset();
                        return;
                    }
                }
                markCueFailed(cue.itemId, detail);
                pendingTakeItemId_.reset();
                // The automatic transition is called on failure as well as on ready, so a
                // transition waiting for this cue gets its answer either way.
                if (transitionWaits) {
                    takePreparedNextItem();
                    return;
                }
            } else if (status == 2) {
                model_->setCueItemState(cue.itemId, PlaylistCueState::Ready, {});
                if (transitionWaits) {
                    takePreparedNextItem();
                    return;
                }
                // Carries out a take that was requested while the cue was still preparing. The
                // selection is read again and must still give exactly this cue: if the operator
                // moved on or changed the in point in the meantime, the item does not go on air by
                // itself. A pending macro request has precedence.
                if (!macroRequestPending_ && pendingTakeItemId_ && *pendingTakeItemId_ == cue.itemId
                    && playlistPanel_) {
                    const std::optional<PlaylistItemState> selected =
                        playlistPanel_->selectedItemState();
                    if (selected && cueRequestFor(*selected) == cue)
                        takeCueOnAir(*selected);
                }
            }
        }
    }
    // Runs without a standby cue too, so that a macro waiting for one is still looked after.
    updateMacroRequest();
}

// --- take -------------------------------------------------------------------------------------

void ProgramPlayoutController::takeSelectedPlaylistItemOnAir() {
    settleArmedTake();
    interruptMacroReservation(
        QStringLiteral("Manual ON AIR replaced the macro standby reservation."));
    if (!playlistPanel_ || !model_)
        return;
    const std::optional<PlaylistItemState> item = playlistPanel_->selectedItemState();
    // An item without a path has nothing to cue, so it gets the same message as an empty
    // selection.
    if (!item || item->id == 0 || item->filePath.isEmpty()) {
        showWarning(QStringLiteral("Select an item to take ON AIR."));
        return;
    }
    if (model_->playlistMode(item->playlistNumber) == PlaylistMode::Bgm) {
        pendingTakeItemId_.reset();
        showWarning(tavrin::uiText("program.warning.bgm_mode_on_air"));
        return;
    }
    if (!playlistPanel_->allowItemAction(item->id, PlaylistItemAction::OnAir)) {
        pendingTakeItemId_.reset();
        return;
    }
    // Without retakes allowed, pressing ON AIR for the item already on air does nothing and shows
    // no warning; it only drops a waiting take.
    if (item->id == model_->onAirItemId() && !allowSameItemOnAirRetake_) {
        pendingTakeItemId_.reset();
        return;
    }
    // scheduleSelectedItemCue does nothing while a next item is targeted, so the automatic plan
    // has to be given up before the manual choice can be cued below.
    if (nextTransitions_[kProgram].targetItemId)
        cancelNextTransition(false, PlayoutTarget::Program);
    const CueRequest request = cueRequestFor(*item);
    const bool failed = player_->cueStatus() == DualDeckPlayer::CueStatus::Failed;
    // A matching cue that has not failed is kept as it is. A failed file is forced to try again,
    // since the file may have come back. Other types go through the normal path, where an
    // unchanged failed request is repeated only for PowerPoint.
    if (!(standbyCue_ == request && !failed)) {
        if (standbyCue_ == request && failed && item->sourceType == PlaylistSourceType::File)
            scheduleCueRequest(request, true);
        else
            scheduleSelectedItemCue();
    }
    // Looks at the result of the scheduling above. A ready cue is taken now, and a failed one
    // shows its reason. A cue still preparing leaves the item id behind, and updateCueUi takes it
    // on air when it becomes ready, so one press is enough.
    if (standbyCue_ == request) {
        switch (player_->cueStatus()) {
            case DualDeckPlayer::CueStatus::Failed:
                pendingTakeItemId_.reset();
                showWarning(player_->cueErrorDetail());
                break;
            case DualDeckPlayer::CueStatus::Ready:
                takeCueOnAir(*item);
                break;
            default:
                pendingTakeItemId_ = item->id;
                break;
        }
    } else if (pendingCue_ == request && cueWaitsForCrossfade_) {
        pendingTakeItemId_ = item->id;
    } else {
        pendingTakeItemId_.reset();
    }
}

// Uses the crossfade settings of the playlist panel. Without a panel the item is cut in, and the
// 1000 ms are only a filler for the unused duration.
bool ProgramPlayoutController::takeCueOnAir(const PlaylistItemState& item) {
    if (!playlistPanel_)
        return takeCueOnAir(item, false, 1000);
    return takeCueOnAir(item, playlistPanel_->crossfadeEnabled(),
                        playlistPanel_->crossfadeDurationMs());
}

// Puts the standby cue on air and brings every part that shows or times the item into line with
// it. With armed set, the player has already made the switch and this call catches up. False can
// also come back after the player has switched, when the playout state could not be read. True
// does not promise that playback started: if play fails, the item stays on air with a fault.
bool ProgramPlayoutController::takeCueOnAir(const PlaylistItemState& item, bool crossfade,
                                            qint64 crossfadeDurationMs,
                                            const ArmedTakeRecord* armed) {
    if (!programPanel_ || !model_)
        return false;
    if (item.sourceType == PlaylistSourceType::Uvc && model_->itemMediaOffline(item.id)) {
        pendingTakeItemId_.reset();
        return false;
    }
    // Checked again although the manual path has checked it, because the playlist mode can change
    // while a take waits for its cue.
    if (model_->playlistMode(item.playlistNumber) == PlaylistMode::Bgm) {
        pendingTakeItemId_.reset();
        showWarning(tavrin::uiText("program.warning.bgm_mode_on_air"));
        return false;
    }
    // A take the player switched as armed took the cue it was armed with.
    if (!standbyCue_ || *standbyCue_ != (armed ? armed->cue : cueRequestFor(item))) {
        showWarning(QStringLiteral("Could not take the selected item ON AIR."));
        pendingTakeItemId_.reset();
        return false;
    }
    // Both values describe the outgoing item and are overwritten further down, so they are read
    // before the take. The level is the product of the two fades: a finished fade-in at 1.0 and a
    // fade-out at 0.4 give 0.4.
    const quint64 previousOnAir = model_->onAirItemId();
    const double previousLevel = itemFadeInLevel_ * itemFadeOutLevel_;
    const PlaylistItemSettings& settings = item.settings;
    // Delay and EQ are set on the cue before the take, so the item is heard with its own values
    // from the start. The settings are in tenths of a decibel: -35 becomes -3.5.
    player_->setCueDelayFrames(settings.nominalAudioDelayFrames);
    player_->setCueEq(settings.nominalEqLowTenthsDb / 10.0, settings.nominalEqMidTenthsDb / 10.0,
                      settings.nominalEqHighTenthsDb / 10.0);
    // A still the player switched to as armed has been shown since then: its clock counts from
    // that moment.
    const qint64 onAirNs = armed ? std::max<qint64>(player_->armedTakeSwitchedAgoNs(), 0) : 0;
    DualDeckPlayer::TakeCueFailure failure = DualDeckPlayer::TakeCueFailure::None;
    // An item with fade-in enters at level 0; at 1 it would be visible at full level before the
    // fade begins.
    if (!player_->takeCue(crossfade, settings.fadeInEnabled ? 0.0f : 1.0f, &failure)) {
        showWarning(QStringLiteral("Could not take the selected item ON AIR."));
        pendingTakeItemId_.reset();
        return false;
    }
    clearPendingPowerPointNavigation();
    // From this point the player shows the new item, so a failure can no longer be undone by
    // simply returning. The early exits below first run the crossfade to its end, so that it does
    // not stop halfway between two items.
    if (!programPlayout_.prepare(item.id)) {
        if (player_->crossfadeActive())
            player_->setCrossfadeProgress(1.0f);
        setFault(QStringLiteral("Could not retrieve the playlist item to take ON AIR."));
        showWarning(QStringLiteral("Could not retrieve the playlist item to take ON AIR."));
        pendingTakeItemId_.reset();
        return false;
    }
    const std::optional<PlaylistStartMode> startMode = programPlayout_.start();
    const PlaylistItemPlayoutStateMachine::PreparedMedia* prepared =
        programPlayout_.preparedMedia();
    if (!startMode || !prepared) {
        if (player_->crossfadeActive())
            player_->setCrossfadeProgress(1.0f);
        programPlayout_.fail();
        setFault(
            QStringLiteral("Could not retrieve the latest item information when ON AIR started."));
        showWarning(
            QStringLiteral("Could not retrieve the latest item information when ON AIR started."));
        return false;
    }
    // The values are copied out because prepared points into the state machine, which is used
    // again below.
    const qint64 inMs = prepared->inPointMs;
    const std::optional<qint64> outMs = prepared->outPointMs;
    const QString preparedPath = prepared->filePath;
    // An armed take arrived as it was armed: playing, or paused when its start mode was pause.
    const PlaylistStartMode start =
        armed ? (armed->take.arrivesPaused ? PlaylistStartMode::Pause : PlaylistStartMode::Play)
              : *startMode;

    playAfterFrameRestore_ = false;
    startPlayFailed_ = false;
    // Only a timed still gives the clock an out point. With start mode Pause the clock is set up
    // but does not run.
    programStillClock_.configure(inMs, isTimedStill(item) ? outMs : std::nullopt,
                                 start == PlaylistStartMode::Play);
    // A still that the player switched to 40 ms ago starts its clock at 40 ms rather than 0. For a
    // paused start no time has passed, so it begins at 0.
    programClockTick_.restart(start == PlaylistStartMode::Play ? onAirNs : 0);
    programStillEnded_ = false;

    const bool isFile = item.sourceType == PlaylistSourceType::File;
    programPanel_->setItemFaderValue(settings.nominalVolumeTenthsDb);
    programPanel_->setItemDelayFrames(settings.nominalAudioDelayFrames);
    programPanel_->setItemEqGains({settings.nominalEqLowTenthsDb, settings.nominalEqMidTenthsDb,
                                   settings.nominalEqHighTenthsDb});
    if (isFile) {
        const QFileInfo info(preparedPath);
        programPanel_->setFile(info.fileName(), info.absoluteFilePath());
    } else {
        programPanel_->setFile(item.displayName, item.filePath);
    }
    // Each item starts at normal speed, whatever rate the previous one was played at.
    playbackRate_ = 1.0;
    programPanel_->setPlaybackRate(1.0);
    // The rate can be changed for files with moving or sounding content. Unknown is included, so a
    // file whose type has not been determined keeps its rate controls; other media types do not
    // get them.
    const bool rateAdjustable = isFile
                                && (item.mediaType == PlaylistMediaType::Unknown
                                    || item.mediaType == PlaylistMediaType::Video
                                    || item.mediaType == PlaylistMediaType::Audio);
    programPanel_->setPlaybackRateControlsEnabled(rateAdjustable);
    // Anything that is not a file has no timeline: a duration of -1 marks it as open-ended and the
    // remaining time shows as live.
    if (!isFile) {
        programPanel_->setTimelineDuration(-1);
        programPanel_->setTimelinePosition(0);
        programPanel_->clearRangeMarkers();
        programPanel_->setRemainingLive();
    } else {
        programPanel_->setTimelineDuration(programDurationMs());
        programPanel_->setTimelinePosition(inMs);
        programPanel_->setRangeMarkers(inMs, outMs);
        // With an in point of 2500 ms and an out point of 10000 ms the display starts at 7500 ms.
        // Without an out point it starts at 0.
        programPanel_->setRemainingTime(outMs ? *outMs - inMs : 0);
    }

    // The take has used up the cue. All records of it are cleared before the item is announced as
    // on air, so that code reacting to the signal finds no cue left over and no take still
    // waiting.
    pendingCue_.reset();
    standbyCue_.reset();
    cueWaitsForCrossfade_ = false;
    pendingTakeItemId_.reset();
    lastCueStatus_ = 0;
    model_->clearCueItem();
    model_->setOnAirItemId(item.id);
    Q_EMIT onAirChanged(true);
    refreshOnAirEndModePresentation();

    // The outgoing item keeps its highlight only during a real crossfade between two different
    // items. When an item replaces itself there is a single row to highlight, so no outgoing one
    // is recorded.
    if (player_->crossfadeActive() && previousOnAir != item.id) {
        outgoingHighlightItemId_ = previousOnAir;
        crossfadeProgress_ = 0.0;
        outgoingHighlightLevel_ = std::clamp(previousLevel, 0.0, 1.0);
    } else {
        outgoingHighlightItemId_ = 0;
        crossfadeProgress_ = 1.0;
        outgoingHighlightLevel_ = 0.0;
    }
    itemFadeOutLevel_ = 1.0;
    itemFadeOutRunning_ = false;
    if (armed) {
        // The switch set the level on the output already; it is only shown here.
        itemFadeInLevel_ = player_->itemFadeLevel();
        showItemFadeLevel();
    } else {
        // The fade-in starts from the same level that was passed to takeCue, which keeps the
        // output from jumping when the level is applied.
        itemFadeInLevel_ = settings.fadeInEnabled ? 0.0 : 1.0;
        applyItemFadeLevel();
    }

    const bool live = !isFile;
    bool audioActive = false;
    bool started = true;
    // Live sources are played even with start mode Pause, as there is no position to hold them at.
    // A timed still is not played at all, since its clock does the timing.
    if (!programStillClock_.active() && (live || start == PlaylistStartMode::Play)) {
        if (player_->play()) {
            audioActive = player_->currentSourceHasAudio();
        } else {
            // The switch has been made, so the item stays on air. Crossfade and highlight are
            // brought to their end, the sound is turned off and startPlayFailed_ keeps the failure
            // on record.
            started = false;
            if (player_->crossfadeActive())
                player_->setCrossfadeProgress(1.0f);
            finishHighlightCrossfade();
            programPlayout_.fail();
            audioController_->setActive(false);
            startPlayFailed_ = true;
            const QString text = QStringLiteral(
                "The item was taken ON AIR, but Start Mode \"Play\" could not be started.");
            setFault(text);
            showWarning(text);
        }
    }
    if (started) {
        audioController_->setActive(audioActive);
        clearFault();
        startCrossfadeAnimation(crossfadeDurationMs);
        // An armed item that arrived playing is already fading in on the output, so its fade is
        // followed and not started a second time. An armed item that arrived paused goes the
        // ordinary way.
        if (armed && !armed->take.arrivesPaused)
            followItemFadeIn(armed->take.fadeInMs);
        else
            startItemFadeIn();
        // A file that waits for PLAY holds its fade-in until then.
        if (!live && !programStillClock_.active() && start == PlaylistStartMode::Pause)
            pauseItemFades();
    }
    programPanel_->setPlaybackState(true, programIsPlaying());
    // The old plan belonged to the item that has just left. It is dropped, together with the
    // operator's claim on the standby deck, before a new plan is made for this item.
    resetNextTransition(PlayoutTarget::Program);
    standbyClaimedBySelection_ = false;
    // The item that follows is prepared from here, while the GUI thread is known to run.
    replanNextItem();
    return true;
}

// Does nothing if the option is off or no item was on air.
void ProgramPlayoutController::selectNextItemAfterOnAir(quint64 itemId) {
    if (!autoSelectNextItemAfterOnAir_ || !playlistPanel_ || itemId == 0)
        return;
    // Waits for the event loop so that the selection changes only after clearOnAir has finished.
    // Using this object as context cancels the call if the controller is destroyed first, and the
    // panel is tested again because time has passed.
    QTimer::singleShot(0, this, [this, itemId] {
        if (!playlistPanel_)
            return;
        // The flag tells selectionChanged that this change does not come from the operator, so it
        // does not cancel macros or claim the standby deck. The earlier value is put back, not
        // simply false, so that nested calls work.
        const bool previous = selectingNextItem_;
        selectingNextItem_ = true;
        playlistPanel_->selectNextItemAfter(itemId);
        selectingNextItem_ = previous;
    });
}

// --- OFF AIR ----------------------------------------------------------------------------------

void ProgramPlayoutController::clearOnAir() {
    // Done before the player is asked, so the macro reservation is gone even if switching OFF AIR
    // then fails.
    failMacroReservation(QStringLiteral("OFF AIR released the macro standby reservation."));
    const quint64 previous = model_ ? model_->onAirItemId() : 0;
    // If the player refuses, the function leaves here with model, panel and clocks untouched, so
    // they go on describing the item that is still on the output.
    if (player_->clearMedia() != DualDeckPlayer::OffAirResult::Cleared) {
        showWarning(
            QStringLiteral("Failed to switch OFF AIR. The playback state was not changed."));
        return;
    }
    resetFtb();
    resetItemFades();
    crossfadeAnimation_->stop();
    finishHighlightCrossfade();
    playAfterFrameRestore_ = false;
    startPlayFailed_ = false;
    programStillClock_.reset();
    programStillEnded_ = false;
    pendingSeekMs_.reset();
    heldSeekMs_.reset();
    seekHoldPolls_ = 0;

    // clearMedia has succeeded, so the cue records are emptied here directly, without going
    // through the scheduling. The selection is cued afresh at the end of the function.
    pendingCue_.reset();
    cueWaitsForCrossfade_ = false;
    standbyCue_.reset();
    pendingTakeItemId_.reset();
    // The player is told to cancel only if a navigation is in progress; the timer and the counters
    // are reset in either case.
    if (navigationPending_)
        player_->cancelDocumentNavigation();
    documentNavigationTimer_.stop();
    navigationPending_ = false;
    navigationAttempts_ = 0;
    resetNextTransition(PlayoutTarget::Program);
    standbyClaimedBySelection_ = false;
    programPlayout_.reset();
    lastCueStatus_ = 0;

    if (programPanel_) {
        programPanel_->setTimelineDuration(-1);
        programPanel_->setTimelinePosition(0);
        programPanel_->clearRangeMarkers();
        programPanel_->setRemainingTime(0);
        programPanel_->setItemFaderValue(0);
        programPanel_->setItemDelayFrames(0);
        programPanel_->setItemEqGains({0, 0, 0});
        programPanel_->clearFile();
        programPanel_->clearEndMode();
        programPanel_->setPlaybackRate(1.0);
        programPanel_->setPlaybackRateControlsEnabled(false);
        programPanel_->setPowerPointNavigationState(false, false, false, 0, 0, false);
        programPanel_->setPlaybackState(false, false);
        if (QWidget* monitor = programPanel_->monitorWindow())
            monitor->update();
    }
    if (model_) {
        model_->clearCueItem();
        model_->clearOnAirItem();
    }
    // The signal is sent only if an item was on air, so pressing OFF AIR repeatedly does not
    // announce the same change again.
    if (previous != 0)
        Q_EMIT onAirChanged(false);
    audioController_->setActive(false);
    playbackRate_ = 1.0;
    if (programWindow_)
        programWindow_->update();
    // The move to the next item is deferred, so the line below first cues the present selection.
    // As no item is on air any more, that may be the very item just taken off. If the selection
    // then moves, selectionChanged replaces the cue.
    selectNextItemAfterOnAir(previous);
    scheduleSelectedItemCue();
}

// --- reactions --------------------------------------------------------------------------------

void ProgramPlayoutController::selectionChanged() {
    settleArmedTake();
    // Only a choice made by the operator ends pending macro work and takes the standby deck back.
    // A selection moved by selectNextItemAfterOnAir skips this part and goes straight to cueing.
    if (!selectingNextItem_) {
        if (macroReservation_ || macroRequestPending_ || macroTransportPending_)
            cancelMacroRequests();
        Q_EMIT macroIntervention(QStringLiteral("Playlist selection changed the standby item."));
        // Has to come before the cue request below, which does nothing as long as a next item is
        // still targeted.
        yieldStandbyToSelection();
    }
    scheduleSelectedItemCue();
    replanNextItem();
}

void ProgramPlayoutController::yieldStandbyToSelection() {
    // The next item was prepared early; the operator's choice of another cue takes the standby
    // deck back until the next item's lead for it.
    const NextTransitionState& next = nextTransitions_[kProgram];
    const std::optional<CueRequest> selected = selectedItemCueRequest();
    // The plan keeps the deck if nothing selected can be cued, if no item is prepared for playout,
    // if the transition is already waiting to be taken, if the plan's cue is the selected one, or
    // if the repeat alternates and needs the deck itself.
    if (!selected || !programPlayout_.preparedMedia() || next.takeWhenReady
        || (next.decided && next.cue == selected) || usesAlternatingRepeat())
        return;
    standbyClaimedBySelection_ = true;
    const qint64 position = programPositionMs();
    const qint64 end = playbackEnd(programDurationMs());
    // With the end at 60000 ms and a lead of 5000 ms, a selection at 50000 has 10000 left and
    // cancels the plan; at 56000 only 4000 are left and the plan stays. A negative position counts
    // as unknown and cancels too. The claim is recorded in both cases.
    if (!next.decided || (position >= 0 && end >= position && end - position <= nextItemLeadMs()))
        return;
    cancelNextTransition(false, PlayoutTarget::Program);
}

void ProgramPlayoutController::itemMediaAvailabilityChanged(quint64 itemId, bool offline) {
    if (shuttingDown_ || !model_)
        return;
    // The ids and flags are copied because the requests are cancelled before the signals go out.
    // Listeners thus hear of the failure when the reservation has already been given up.
    if (offline && macroReservation_ && macroReservation_->itemId == itemId) {
        const QString text = QStringLiteral("The macro standby item became unavailable.");
        const quint64 requestId = macroRequestId_;
        const bool requestPending = macroRequestPending_;
        const quint64 transportId = macroTransportRequestId_;
        const bool transportPending = macroTransportPending_;
        cancelMacroRequests();
        Q_EMIT macroReservationFailed(text);
        if (requestPending)
            Q_EMIT macroRequestFinished(requestId, false, text);
        if (transportPending)
            Q_EMIT macroRequestFinished(transportId, false, text);
    }
    updateDskSelectionAvailability();
    const std::optional<PlaylistItemState> item = model_->itemState(itemId);
    // The rest concerns capture sources only. Losing one takes it off the output, while a file
    // that goes offline is not taken off air here.
    if (!item || item->sourceType != PlaylistSourceType::Uvc)
        return;
    if (offline) {
        if (model_->onAirItemId() == itemId) {
            clearOnAir();
            return;
        }
        // Ending the crossfade now lets the cue be cleared right below; otherwise
        // scheduleCueRequest would queue the change and the lost source would stay cued until the
        // fade was over.
        if (player_->crossfadeActive()) {
            crossfadeAnimation_->stop();
            player_->setCrossfadeProgress(1.0f);
            finishHighlightCrossfade();
        }
        if (nextTransitions_[kProgram].targetItemId == itemId)
            cancelNextTransition(false, PlayoutTarget::Program);
        if ((standbyCue_ && standbyCue_->itemId == itemId)
            || (pendingCue_ && pendingCue_->itemId == itemId))
            scheduleCueRequest(std::nullopt, false);
        if (pendingTakeItemId_ == itemId)
            pendingTakeItemId_.reset();
    } else if (playlistPanel_ && playlistPanel_->selectedItemId() == itemId) {
        scheduleSelectedItemCue();
    }
}

void ProgramPlayoutController::itemSettingsChanged(quint64 itemId) {
    settleArmedTake();
    // The reservation ends only if the edit changes the cue itself. A new in point does, while a
    // new volume leaves the request equal and the reservation in place.
    if (macroReservation_ && macroReservation_->itemId == itemId && model_) {
        const std::optional<PlaylistItemState> item = model_->itemState(itemId);
        if (!item || cueRequestFor(*item) != *macroReservation_) {
            const bool wasPending = macroRequestPending_;
            cancelMacroRequests();
            if (wasPending)
                Q_EMIT macroIntervention(
                    QStringLiteral("The macro standby item settings changed."));
        }
    }
    if (playlistPanel_ && playlistPanel_->selectedItemId() == itemId)
        scheduleSelectedItemCue();
    // The next item's cue and the armed take follow the edit now: an edit that leaves them as
    // they were keeps them armed, one that changes them arms them again.
    replanNextItem();
}

// The audio device is part of the cue request, so a new mapping for the selected source gives a
// different request and prepares it again. Mappings for other sources are ignored.
void ProgramPlayoutController::mappingChanged(const QString& uvcPath, const QString&) {
    if (!playlistPanel_)
        return;
    const std::optional<PlaylistItemState> item = playlistPanel_->selectedItemState();
    if (item && item->sourceType == PlaylistSourceType::Uvc && item->filePath == uvcPath)
        scheduleSelectedItemCue();
}

// --- removal ----------------------------------------------------------------------------------

bool ProgramPlayoutController::dskShowsItem(quint64 itemId) {
    // An item counts as shown while it is on air in DSK, but also while its cue is preparing or
    // waiting to be switched on. A cue that is merely ready or failed does not count, and
    // prepareForItemRemoval releases it.
    const PlaylistItemPlayoutStateMachine::PreparedMedia* dsk = dskPlayout_.preparedMedia();
    if (dsk && dsk->itemId == itemId && player_->dskStatus() == DskPlayback::Status::OnAir)
        return true;
    return dskCue_ && dskCue_->itemId == itemId
           && (dskPendingOn_ || player_->dskCueStatus() == DskPlayback::Status::Preparing);
}

// Only asks and warns; it releases nothing. The id 0 stands for no item and is refused without a
// message.
bool ProgramPlayoutController::canRemoveItem(quint64 itemId) {
    if (itemId == 0 || !model_)
        return false;
    if (model_->onAirItemId() == itemId) {
        showWarning(QStringLiteral("An item currently ON AIR cannot be deleted."));
        return false;
    }
    if (model_->bgmItemId() == itemId) {
        showWarning(tavrin::uiText("program.warning.delete_bgm"));
        return false;
    }
    if (dskShowsItem(itemId)) {
        showWarning(QStringLiteral("An item currently in DSK cannot be deleted."));
        return false;
    }
    return true;
}

// Releases whatever still holds the item, so that it can be deleted afterwards. False means the
// item has to stay, and the user has then been told why unless there was no valid item.
bool ProgramPlayoutController::prepareForItemRemoval(quint64 itemId) {
    if (!canRemoveItem(itemId))
        return false;
    if (dskCue_ && dskCue_->itemId == itemId) {
        const DskPlayback::Status status = player_->dskCueStatus();
        if (status == DskPlayback::Status::Ready || status == DskPlayback::Status::Failed) {
            if (!player_->clearDskCue()) {
                showWarning(QStringLiteral(
                    "The item cannot be deleted because DSK could not be turned off."));
                return false;
            }
            dskCue_.reset();
            dskPendingOn_ = false;
            dskLastStatus_ = int(player_->dskStatus());
        }
    }
    if (nextTransitions_[kDsk].targetItemId == itemId)
        resetNextTransition(PlayoutTarget::Dsk);
    // The item can be named in three places: as a request still queued, as the cue in the player,
    // or only in the model, for instance after a cue that failed to start.
    const bool named = (pendingCue_ && pendingCue_->itemId == itemId)
                       || (standbyCue_ && standbyCue_->itemId == itemId)
                       || (model_ && model_->cueItemId() == itemId);
    if (named) {
        // The cue cannot be released during a crossfade. Clearing it is queued instead and removal
        // goes ahead; updateCueUi does the release after the fade.
        if (player_->crossfadeActive()) {
            scheduleCueRequest(std::nullopt, false);
        } else {
            if (!player_->clearCue()) {
                showWarning(QStringLiteral(
                    "The item cannot be deleted because its preparation could not be released."));
                return false;
            }
            pendingCue_.reset();
            cueWaitsForCrossfade_ = false;
            standbyCue_.reset();
            if (pendingTakeItemId_ == itemId)
                pendingTakeItemId_.reset();
            lastCueStatus_ = 0;
            if (model_)
                model_->clearCueItem();
        }
    }
    if (nextTransitions_[kProgram].targetItemId == itemId)
        resetNextTransition(PlayoutTarget::Program);
    return true;
}

// --- warnings and faults ----------------------------------------------------------------------

void ProgramPlayoutController::showWarning(const QString& text) {
    if (!userInfoCenter_)
        return;
    for (const KnownWarning& row : knownWarnings) {
        if (text == QLatin1String(row.text)) {
            userInfoCenter_->showWarning(kSource, tavrin::LocalizedText(row.id), QString());
            return;
        }
    }
    // These three messages arrive already translated, so they are compared with the translation in
    // the current language and not with a fixed English text.
    if (text == tavrin::uiText("program.warning.bgm_mode_on_air")) {
        userInfoCenter_->showWarning(
            kSource, tavrin::LocalizedText("program.warning.bgm_mode_on_air"), QString());
        return;
    }
    if (text == tavrin::uiText("program.warning.bgm_mode_dsk")) {
        userInfoCenter_->showWarning(kSource, tavrin::LocalizedText("program.warning.bgm_mode_dsk"),
                                     QString());
        return;
    }
    if (text == tavrin::uiText("program.warning.delete_bgm")) {
        userInfoCenter_->showWarning(kSource, tavrin::LocalizedText("program.warning.delete_bgm"),
                                     QString());
        return;
    }
    userInfoCenter_->showWarning(kSource, text, QString());
}

// The panel shows the fault in any case, while the model takes it only if there is an item on air
// to attach it to.
void ProgramPlayoutController::setFault(const QString& text) {
    if (programPanel_)
        programPanel_->setProgramFault(text);
    if (model_ && model_->onAirItemId() != 0)
        model_->setOnAirError(text);
}

void ProgramPlayoutController::clearFault() {
    if (programPanel_)
        programPanel_->clearProgramFault();
    // Writes to the model only if an error is recorded, so an item without one causes no needless
    // change.
    if (model_ && model_->onAirItemId() != 0 && !model_->onAirErrorDetail().isEmpty())
        model_->setOnAirError(QString());
}

// --- lifetime and forwards --------------------------------------------------------------------

bool ProgramPlayoutController::requestShutdown() {
    // May be called again and again: the first call stops timers, animations, navigation, BGM and
    // sound, and later calls skip this part. Macros are cancelled first, while the objects they
    // work with still exist.
    if (!shuttingDown_) {
        shuttingDown_ = true;
        cancelMacroRequests();
        uiTimer_.stop();
        ftbBlinkTimer_.stop();
        dskOffSettleTimer_.stop();
        for (QVariantAnimation* animation :
             {ftbAnimation_, crossfadeAnimation_, itemFadeInAnimation_, itemFadeOutAnimation_,
              dskCrossfadeAnimation_, dskFadeInAnimation_, dskFadeOutAnimation_})
            animation->stop();
        if (navigationPending_)
            player_->cancelDocumentNavigation();
        documentNavigationTimer_.stop();
        navigationPending_ = false;
        navigationAttempts_ = 0;
        if (bgmController_)
            bgmController_->requestShutdown();
        audioController_->setBgmActive(false);
        audioController_->setActive(false);
        if (model_)
            model_->clearDskItem();
    }
    // The player is asked on every call and the result says whether it has finished, so a caller
    // can repeat the request until it returns true.
    player_->requestShutdown();
    return player_->shutdownComplete();
}

bool ProgramPlayoutController::shutdownComplete() const {
    return player_->shutdownComplete();
}

void ProgramPlayoutController::setAutoSelectNextItemAfterOnAir(bool enabled) {
    autoSelectNextItemAfterOnAir_ = enabled;
}

void ProgramPlayoutController::setAllowSameItemOnAirRetake(bool enabled) {
    if (allowSameItemOnAirRetake_ == enabled)
        return;
    allowSameItemOnAirRetake_ = enabled;
    // The option decides whether the item on air may also stand by, so the selected item is looked
    // at again: it is cued when retakes become allowed and cleared when they are not.
    scheduleSelectedItemCue();
}

bool ProgramPlayoutController::isAvailable() const {
    return player_->isAvailable();
}

DualDeckPlayer::OutputStats ProgramPlayoutController::fullscreenOutputStats() const {
    return player_->fullscreenOutputStats();
}

void ProgramPlayoutController::refreshWindowHandles() {
    player_->refreshWindowHandles();
}

void ProgramPlayoutController::setBackgroundColor(const QColor& color) {
    player_->setBackgroundColor(color);
}

void ProgramPlayoutController::requestProgramOutputDevice(const QString& deviceId) {
    player_->requestProgramOutputDevice(deviceId);
}

QString ProgramPlayoutController::appliedProgramOutputDevice() const {
    return player_->appliedProgramOutputDevice();
}

QString ProgramPlayoutController::programOutputDeviceStatusKey() const {
    return player_->programOutputDeviceStatusKey();
}

bool ProgramPlayoutController::programAudioOutputReady() const {
    return player_->programAudioOutputReady();
}

void ProgramPlayoutController::setBgmControlsVisible(bool visible) {
    if (bgmController_)
        bgmController_->setControlsVisibleRequested(visible);
}

bool ProgramPlayoutController::bgmIsActive() const {
    return bgmController_ && bgmController_->isActive();
}

int ProgramPlayoutController::bgmPlaylistNumber() const {
    // Returns 0 when there is no BGM controller to ask.
    return bgmController_ ? bgmController_->activePlaylistNumber() : 0;
}
