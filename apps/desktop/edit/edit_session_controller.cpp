/*
 * Holds one playlist item in the EDIT deck at a time, as a file in the player or as a live source,
 * and ties it to the panel's controls, the PFL output and the playlist model. Model signals lead
 * to updateEditorState, which passes the item's stored settings to the panel and to the audio
 * chain in use. A timer tick reads the player's bus, finishes a waiting removal, or else takes one
 * step for the live source or the file. itemId names the held item, with 0 for none, and a
 * non-empty liveSourcePath marks it as live. Before an item leaves the playlist it must be
 * released through deferItemRemoval or prepareForItemRemoval, because the player stops
 * asynchronously.
 */
#include "edit/edit_session_controller.h"

#include "audio_routing/audio_output_choice.h"
#include "audio_routing/edit_pfl_output.h"
#include "capture/uvc_audio_mapping_store.h"
#include "capture/uvc_source_session_manager.h"
#include "decks/async_pipeline_stop.h"
#include "edit/edit_panel.h"
#include "frame/localized_text.h"
#include "playlist/playlist_model.h"
#include "playlist_panel/playlist_panel.h"

#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// About 30 ticks per second, in step with the player's limit of 30 shown frames per second.
constexpr int kUiTickMs = 33;

// Converts tenths of a decibel to an amplitude factor: the divisor 200 is 20 for amplitude times
// 10 for tenths. 0 gives 1.0 and -60 (-6 dB) gives about 0.501. From -960 (-96 dB) down the result
// is exactly 0, so the bottom of the range is true silence and not a very small gain.
double linearGain(int tenthsDb) {
    return tenthsDb < -959 ? 0.0 : std::pow(10.0, double(tenthsDb) / 200.0);
}

// The GOTO list is shown for an item that ends (or ends its repeats) with GOTO.
bool gotoTargetsShownFor(const std::optional<PlaylistItemState>& record) {
    // An item without a record gives false, so callers can pass the result of a lookup unchecked.
    // For Repeat only the repeat end mode counts.
    return record
           && (record->settings.endMode == PlaylistEndMode::Goto
               || (record->settings.endMode == PlaylistEndMode::Repeat
                   && record->settings.repeatEndMode == PlaylistRepeatEndMode::Goto));
}

}  // namespace

// The panel and the model may be null, so their signals are connected only when they exist.
// liveAudio takes its feed from player, so player must be declared before it in the class: members
// are initialised in declaration order, whatever the order of this list.
EditSessionController::EditSessionController(EditPanel* editPanel, PlaylistPanel* playlistPanel,
                                             PlaylistModel* playlistModel,
                                             UvcSourceSessionManager* sessionManager,
                                             UvcAudioMappingStore* audioMappingStore,
                                             QObject* parent, const QString& pflProgramDirectory)
    : tavrin::EditPflPort(parent),
      editPanel(editPanel),
      playlistPanel(playlistPanel),
      playlistModel(playlistModel),
      sessionManager(sessionManager),
      audioMappingStore(audioMappingStore),
      player(editPanel ? editPanel->videoSurface() : nullptr),
      liveAudio(player.pflFeed()) {
    // The output gets the same feed as the file player and liveAudio, so there is one PFL path for
    // both kinds of item.
    pflOutput = new EditPflOutput(player.pflFeed(), this, pflProgramDirectory);
    connect(pflOutput, &EditPflOutput::stateChanged, this, [this] { updatePflControl(); });
    if (editPanel)
        connect(editPanel, &EditPanel::pflRequested, this, &EditSessionController::pflRequested);
    connect(pflOutput, &EditPflOutput::outputError, this, [this](const QString& message) {
        status(message, true);
        Q_EMIT pflOutputError(message);
    });
    // Set only after both signals are connected, so that a state change or an error caused by the
    // saved device is not missed.
    pflOutput->setDeviceId(tavrin::savedEditPflOutputDeviceId());
    if (editPanel) {
        const bool available = pflOutput->canEnable() || pflOutput->deviceId().isEmpty();
        editPanel->setPflState(false, available, pflOutput->statusText());
    }

    if (playlistModel) {
        connect(playlistModel, &PlaylistModel::itemSettingsChanged, this,
                [this](quint64 id, const PlaylistItemSettings&) {
                    // itemId is read when the signal arrives, so these connections follow
                    // whichever item is loaded at that time.
                    if (id == itemId)
                        updateEditorState();
                });
        connect(playlistModel, &PlaylistModel::itemSettingsLockChanged, this,
                [this](quint64 id, bool) {
                    if (id == itemId)
                        updateEditorState();
                });
        const auto refresh = [this] { updateEditorState(); };
        // Not filtered by id: an item going on or off air can change the locks of the loaded item,
        // whichever id the change is about.
        connect(playlistModel, &PlaylistModel::onAirStateChanged, this, refresh);
        // A change of the item list reaches the loaded item's controls at once when it is
        // about that item, and the GOTO list on the next turn.
        const auto listChanged = [this](quint64 id) {
            // Marked first, for a change to any item, since the list covers them all. If this
            // starts the timer, updateEditorState sees it running and refreshes only the controls,
            // leaving the rebuild to the timer.
            markGotoTargetsStale();
            if (id != 0 && id == itemId)
                updateEditorState();
        };
        connect(playlistModel, &PlaylistModel::itemRemoved, this, listChanged);
        connect(playlistModel, &PlaylistModel::itemAdded, this, listChanged);
        connect(playlistModel, &PlaylistModel::itemMoved, this, listChanged);
        connect(playlistModel, &PlaylistModel::itemMovedToPlaylist, this, listChanged);
        // A reset names no item, and the loaded one may be gone, so both the list and the controls
        // are refreshed. Without a record the controls become locked.
        connect(playlistModel, &PlaylistModel::modelReset, this, [this] {
            markGotoTargetsStale();
            updateEditorState();
        });
        connect(playlistModel, &PlaylistModel::itemMediaAvailabilityChanged, this,
                [this](quint64 id, bool offline) {
                    // Written with this-> because the plain name would mean the constructor's
                    // parameter, which the lambda does not capture. Only one entry's mark changes,
                    // so no rebuild of the list is needed.
                    if (this->editPanel)
                        this->editPanel->setGotoTargetOffline(id, offline);
                });
    }

    connectLiveSources();

    gotoTargetsTimer.setSingleShot(true);
    connect(&gotoTargetsTimer, &QTimer::timeout, this, [this] { refreshGotoTargets(); });
    if (editPanel)
        connect(editPanel, &EditPanel::gotoTargetsWanted, this, [this] {
            // Builds on demand for an item whose list was left stale because it was not shown; a
            // current list is not built again.
            if (gotoTargetsStale)
                buildGotoTargetsNow();
        });

    // A coarse timer may drift by about 5 percent, which would make the tick uneven. The timer is
    // not started here, but by a load or by a removal that has to wait.
    uiTimer.setTimerType(Qt::PreciseTimer);
    uiTimer.setInterval(kUiTickMs);
    connect(&uiTimer, &QTimer::timeout, this, [this] { updateUi(); });

    if (player.isAvailable())
        status(QStringLiteral("EDIT | Select an item, then click EDIT to load"), false);
    else
        status(QStringLiteral("Could not create the EDIT player (ON AIR will continue)"), true);
}

// Callbacks still waiting for a removal are dropped without being called, so none runs while the
// controller is being destroyed.
EditSessionController::~EditSessionController() {
    shutdown();
    pendingRemovalCallbacks.clear();
}

bool EditSessionController::isAvailable() const {
    return player.isAvailable();
}

void EditSessionController::refreshWindowHandle() {
    player.refreshWindowHandle();
}

void EditSessionController::status(const QString& text, bool error) {
    lastStatusText = text;
    if (editPanel)
        editPanel->setStatus(text, error);
}

// Shows the translated text on the panel, always as an error, while lastStatusText keeps the
// English wording.
void EditSessionController::status(const char* textId, const QString& english) {
    lastStatusText = english;
    if (editPanel)
        editPanel->setStatus(tavrin::LocalizedText(textId), true);
}

void EditSessionController::updatePflControl() {
    if (!editPanel)
        return;
    // An empty device id counts as available. Only a chosen device that cannot be enabled makes
    // the control unavailable.
    const bool available = pflOutput->canEnable() || pflOutput->deviceId().isEmpty();
    editPanel->setPflState(pflOutput->enabled(), available, pflOutput->statusText());
}

void EditSessionController::loadSelectedItem() {
    if (!playlistPanel)
        return;
    const std::optional<PlaylistItemState> item = playlistPanel->selectedItemState();
    if (!item)
        return;
    // Asked before anything of the present item is given up, so a refusal leaves EDIT as it was.
    if (!playlistPanel->allowItemAction(item->id, PlaylistItemAction::Edit))
        return;
    // Documents are never loaded.
    if (item->sourceType == PlaylistSourceType::File)
        loadItem(item->id, item->filePath);
    else if (item->sourceType == PlaylistSourceType::Uvc)
        loadLiveItem(*item);
}

// Refused while a removal waits, because updateUi will release the item by its id, and a load in
// between would change itemId and occupy the player again.
void EditSessionController::loadItem(quint64 id, const QString& path) {
    if (shutdownRequested || pendingRemovalItemId != 0 || !editPanel)
        return;
    if (!player.isAvailable()) {
        status(QStringLiteral("The EDIT player is unavailable (ON AIR will continue)"), true);
        return;
    }
    if (path.isEmpty() || (playlistModel && playlistModel->itemMediaOffline(id))) {
        status(QStringLiteral("The file to load into EDIT could not be found."), true);
        return;
    }
    // Success means only that the path is queued. The live source and the old itemId are given up
    // after this point, so a failed load keeps them, and the transport then depends on what the
    // player still holds.
    if (!player.load(path)) {
        editPanel->setTransportEnabled(player.hasMedia());
        status(QStringLiteral("Failed to load the file into EDIT."), true);
        return;
    }
    liveSourcePath.clear();
    liveAudioStartPending = false;
    livePreviewFrameSeen = false;
    liveAudio.stop();
    mediaOfflineReported = false;
    if (sessionManager)
        sessionManager->setEditPreviewPath(QString());
    editPanel->clearLiveFrame();

    itemId = id;
    const QFileInfo info(path);
    itemName = info.fileName();
    if (playlistModel)
        playlistModel->setEditItemId(id);

    // Seek, settle and scan state belongs to the previous media; carried over, it would be applied
    // to positions in the new file.
    pendingSeekMs.reset();
    settleTargetMs.reset();
    scanPositionMs.reset();
    scanOriginMs = 0;
    settleTicksLeft = 0;
    scanDirection = 0;
    resumeAfterScan = false;

    editPanel->resetForLoadedMedia();
    editPanel->setFile(itemName, info.absoluteFilePath());
    editPanel->setStatusToolTip(info.absoluteFilePath());
    // The media is not ready yet, so the transport stays off while the load is pending.
    loadPending = true;
    editPanel->setTransportEnabled(false);
    status(QStringLiteral("EDIT loading | %1").arg(itemName), false);
    updateEditorState();
    // The tick is what completes the load, through processBusMessages.
    uiTimer.start();
}

// Sets the flag on every call but starts the timer only when the loaded item shows the list. A
// running timer is left alone, so a steady stream of changes cannot keep pushing the rebuild back.
void EditSessionController::markGotoTargetsStale() {
    gotoTargetsStale = true;
    if (gotoTargetsTimer.isActive())
        return;
    // Where the list is not shown it waits until it is; the loaded item's own changes reach
    // its controls through their own signals.
    if (!playlistModel || itemId == 0 || !gotoTargetsShownFor(playlistModel->itemState(itemId)))
        return;
    constexpr qint64 kRebuildEveryMs = 1000;
    // Keeps rebuilds a second apart. 300 ms after the last build the timer waits 700 ms; after
    // 4000 ms, or when nothing was built yet, it waits 0 ms and fires on the next turn of the
    // event loop.
    const qint64 since = gotoTargetsBuilt.isValid() ? gotoTargetsBuilt.elapsed() : kRebuildEveryMs;
    gotoTargetsTimer.start(int(std::max<qint64>(0, kRebuildEveryMs - since)));
}

void EditSessionController::refreshGotoTargets() {
    // updateEditorState does not rebuild while the timer is active. After a timeout it is already
    // stopped; this matters when buildGotoTargetsNow gets here first.
    gotoTargetsTimer.stop();
    gotoTargetsStale = true;
    updateEditorState();
}

void EditSessionController::buildGotoTargetsNow() {
    // Holds for this one call only, and lets the list be built for an item that does not show it.
    gotoTargetsForced = true;
    refreshGotoTargets();
    gotoTargetsForced = false;
}

// Safe to call at any time, with or without a loaded item: both kinds of editing stay disabled
// unless the item has a record and its media is loaded.
void EditSessionController::updateEditorState() {
    if (!editPanel || !playlistModel)
        return;
    const std::optional<PlaylistItemState> record =
        itemId == 0 ? std::nullopt : playlistModel->itemState(itemId);
    const bool loaded = player.hasMedia() || !liveSourcePath.isEmpty();
    bool pointsEditable = false;
    bool settingsEditable = false;
    if (record && loaded && itemId != 0) {
        pointsEditable = !playlistModel->itemEditPointsLocked(itemId);
        settingsEditable = !playlistModel->itemSettingsLocked(itemId);
    }
    const std::optional<PlaylistItemSettings> settings =
        record ? std::optional(record->settings) : std::nullopt;
    const bool live = record && record->sourceType == PlaylistSourceType::Uvc;
    // The list is built again only where it is shown: an item that ends (or ends its repeats)
    // with GOTO; otherwise it waits until one does, or until the operator reaches for it.
    const bool targetsShown = gotoTargetsShownFor(record);
    // The full state with the item list is sent only when the list is stale, no rebuild is
    // scheduled, and it is shown or asked for. Otherwise the panel gets the settings alone.
    if (gotoTargetsTimer.isActive() || !gotoTargetsStale || (!targetsShown && !gotoTargetsForced)) {
        editPanel->setEditorSettings(settings, pointsEditable, settingsEditable, live);
    } else {
        // Cleared before the panel is called, so a change marked during that call stays marked.
        // The clock started next is the one markGotoTargetsStale measures from.
        gotoTargetsStale = false;
        gotoTargetsBuilt.start();
        const QList<PlaylistItemState> items = playlistModel->snapshot().items;
        QSet<quint64> offline;
        for (const PlaylistItemState& item : items)
            if (playlistModel->itemMediaOffline(item.id))
                offline.insert(item.id);
        editPanel->setEditorState(settings, pointsEditable, settingsEditable, items, offline, live);
    }
    if (record && record->sourceType == PlaylistSourceType::File && player.hasMedia()) {
        const PlaylistItemSettings& s = record->settings;
        // The stored values are in tenths of a decibel. The player wants a linear gain for the
        // volume but decibels for the EQ, so -35 becomes -3.5 there; the delay is passed on in
        // frames.
        player.setNominalVolume(linearGain(s.nominalVolumeTenthsDb));
        player.setNominalDelayFrames(s.nominalAudioDelayFrames);
        player.setNominalEq(s.nominalEqLowTenthsDb / 10.0, s.nominalEqMidTenthsDb / 10.0,
                            s.nominalEqHighTenthsDb / 10.0);
    } else if (record && !liveSourcePath.isEmpty()) {
        liveAudio.setSettings(record->settings);
    }
}

// An unavailable player does not stop the tick while a live source is loaded.
void EditSessionController::updateUi() {
    if (!editPanel || (!player.isAvailable() && liveSourcePath.isEmpty()))
        return;
    if (player.isAvailable())
        player.processBusMessages();
    // A waiting removal takes the whole tick, so no playback step touches an item that is on its
    // way out.
    if (pendingRemovalItemId != 0) {
        if (player.isBusy())
            return;
        // Both are emptied before any callback runs, so a callback may load an item or ask for
        // another removal without meeting the old request. The callbacks run only if the release
        // succeeds.
        const quint64 id = std::exchange(pendingRemovalItemId, 0);
        const QList<std::function<void()>> callbacks = std::exchange(pendingRemovalCallbacks, {});
        if (prepareForItemRemoval(id))
            for (const std::function<void()>& callback : callbacks)
                callback();
        return;
    }
    if (!liveSourcePath.isEmpty())
        updateLiveStep();
    else
        updateFileStep();
}

void EditSessionController::resetAudioPresentation() {
    inputSignalHold.reset();
    if (editPanel)
        editPanel->resetAudioPresentation();
}

// Returns true when EDIT does not hold the item, or holds it no longer. False means the player is
// still stopping or could not unload; itemId is then kept, so a second call with the same id can
// finish the release. The live source is dropped on the first call either way.
bool EditSessionController::prepareForItemRemoval(quint64 id) {
    if (id == 0 || id != itemId)
        return true;
    liveSourcePath.clear();
    liveAudioStartPending = false;
    livePreviewFrameSeen = false;
    liveAudio.stop();
    if (sessionManager)
        sessionManager->setEditPreviewPath(QString());
    if (editPanel)
        editPanel->clearLiveFrame();

    // With the player unavailable nothing can be loaded in it, so the item is free.
    const bool released = player.unload() || (!player.isAvailable() && !player.hasMedia());
    if (!released) {
        // A player that is still busy has not failed, so nothing is reported until it has come to
        // rest.
        if (editPanel && !player.isBusy())
            status(QStringLiteral("Could not unload the item from EDIT."), true);
        return false;
    }
    loadPending = false;
    mediaOfflineReported = false;
    uiTimer.stop();
    pendingSeekMs.reset();
    settleTargetMs.reset();
    scanPositionMs.reset();
    scanOriginMs = 0;
    settleTicksLeft = 0;
    eosGraceTicks = 0;
    scanDirection = 0;
    resumeAfterScan = false;
    itemId = 0;
    itemName.clear();
    if (playlistModel)
        playlistModel->clearEditItem();
    if (editPanel) {
        editPanel->clearFile();
        editPanel->setTransportEnabled(false);
        editPanel->setTimelineDuration(-1);
        editPanel->setTimelinePosition(0);
        // Empties the GOTO list directly, and the next line marks it stale so that a later item
        // gets a fresh one. With itemId already 0, no rebuild is scheduled.
        editPanel->setEditorState(std::nullopt, false, false, {}, {}, false);
        markGotoTargetsStale();
        resetAudioPresentation();
        status(QStringLiteral("EDIT unloaded."), false);
    }
    return true;
}

// True means the caller must wait: onReleased, if given, runs from a later tick once the player
// has stopped. False means there is nothing to wait for, and onReleased is not called.
bool EditSessionController::deferItemRemoval(quint64 id, std::function<void()> onReleased) {
    if (id == 0 || shutdownRequested || id != itemId)
        return false;
    if (pendingRemovalItemId != 0) {
        // Every caller that asks meanwhile is served after the release, in order; an empty
        // callback (a restore that asks again on its own timer) is only answered.
        if (onReleased)
            pendingRemovalCallbacks.append(std::move(onReleased));
        return true;
    }
    if (prepareForItemRemoval(id))
        return false;
    if (!player.isBusy())
        return false;
    if (editPanel)
        editPanel->setTransportEnabled(false);
    updateEditorState();
    // From here loadItem refuses new files and updateUi polls for the release, which is why the
    // timer must be running.
    pendingRemovalItemId = id;
    if (onReleased)
        pendingRemovalCallbacks.append(std::move(onReleased));
    uiTimer.start();
    return true;
}

// Without a time, the point is taken from the frame on the monitor; the variants with a time use
// the given one.
void EditSessionController::setInPoint() {
    setSelectedEditPoint(true, std::nullopt);
}

void EditSessionController::setOutPoint() {
    setSelectedEditPoint(false, std::nullopt);
}

void EditSessionController::setInPointTime(qint64 positionMs) {
    setSelectedEditPoint(true, positionMs);
}

void EditSessionController::setOutPointTime(qint64 positionMs) {
    setSelectedEditPoint(false, positionMs);
}

// Checks the record, the lock, the media and the range in that order, and writes to the model only
// when all of them pass. Most refusals refresh the editor, so the controls show the stored values
// again.
bool EditSessionController::setSelectedEditPoint(bool inPoint, std::optional<qint64> given) {
    if (!editPanel || !playlistModel)
        return false;
    const std::optional<PlaylistItemState> record =
        itemId == 0 ? std::nullopt : playlistModel->itemState(itemId);
    if (!record) {
        status("edit.error.media_not_loaded",
               QStringLiteral("Load an item into EDIT before changing its In/Out points."));
        updateEditorState();
        return false;
    }
    if (playlistModel->itemEditPointsLocked(itemId)) {
        // These tests only choose the message for a lock already found. Their order matters: a
        // live source that is on air is reported as on air, not as unsuited to In/Out points.
        if (playlistModel->onAirItemId() == itemId)
            status(
                "edit.error.points_locked",
                QStringLiteral("The In/Out points of an item currently on air cannot be changed."));
        else if (playlistModel->bgmItemId() == itemId)
            status("edit.error.points_bgm_active", QStringLiteral("edit.error.points_bgm_active"));
        else if (record->sourceType != PlaylistSourceType::File)
            status("edit.error.points_file_only", QStringLiteral("edit.error.points_file_only"));
        else
            status("edit.error.points_settings_locked",
                   QStringLiteral("edit.error.points_settings_locked"));
        updateEditorState();
        return false;
    }
    if (!player.hasMedia()) {
        status("edit.error.media_not_loaded",
               QStringLiteral("Load an item into EDIT before changing its In/Out points."));
        updateEditorState();
        return false;
    }
    // The frame on the monitor, not the pipeline's position, which may lie a frame or more
    // away from it once paused.
    const qint64 position = given ? *given : player.shownFramePositionMs();
    const qint64 duration = player.durationMs();
    // Covers both an unknown position, which the player reports as -1, and a negative time given
    // by the caller.
    if (position < 0) {
        status(QStringLiteral("Could not determine the current EDIT position."), true);
        return false;
    }
    // Only a given time is refused for lying past the end. A position read from the monitor is
    // rounded up and may do so slightly; the Out branch limits it. A negative duration means
    // unknown and skips the check.
    if (given && duration >= 0 && position > duration) {
        status(QStringLiteral("Set the In/Out point within the media duration."), true);
        updateEditorState();
        return false;
    }
    // A copy of the whole record, so saving one point leaves the other settings as they were.
    PlaylistItemSettings settings = record->settings;
    qint64 stored = position;
    if (!inPoint) {
        // Out must be strictly later: with In at 5000, an Out of 5000 is refused and 5001 passes.
        if (position <= settings.inPointMs) {
            status(QStringLiteral("Set the Out point after the In point."), true);
            updateEditorState();
            return false;
        }
        // With a duration of 10000, a shown frame at 10012 is stored as 10000.
        stored = duration >= 0 && position >= duration ? duration : position;
        settings.outPointMs = stored;
    } else {
        // In must leave something to play. With a duration of 10000 and Out at 8000, 7999 passes
        // and 8000 is refused; without an Out, 9999 is the last position that passes.
        if ((duration >= 0 && position >= duration)
            || (settings.outPointMs && position >= *settings.outPointMs)) {
            status(
                QStringLiteral("Set the In point before the Out point and the end of the media."),
                true);
            updateEditorState();
            return false;
        }
        settings.inPointMs = stored;
    }
    if (!playlistModel->updateItemSettings(record->id, settings)) {
        status(QStringLiteral("Could not save the In/Out point."), true);
        updateEditorState();
        return false;
    }
    status(QStringLiteral("EDIT %1 %2 | %3")
               .arg(inPoint ? QStringLiteral("In") : QStringLiteral("Out"), formatTime(stored),
                    itemName),
           false);
    return true;
}

void EditSessionController::setPflEnabled(bool enabled) {
    // Ignored once shutdown has begun, so the output is not switched on again after it was told to
    // stop.
    if (!shutdownRequested)
        pflOutput->setEnabled(enabled);
}

void EditSessionController::setPflOutputDeviceId(const QString& deviceId) {
    if (!shutdownRequested)
        pflOutput->setDeviceId(deviceId);
}

// Starts the shutdown and does nothing on a second call. With the timer stopped, and loads and
// removals refused from now on, no further tick runs, so callbacks still waiting for a removal are
// not called.
void EditSessionController::requestShutdown() {
    if (shutdownRequested)
        return;
    shutdownRequested = true;
    liveSourcePath.clear();
    liveAudioStartPending = false;
    livePreviewFrameSeen = false;
    liveAudio.stop();
    if (sessionManager)
        sessionManager->setEditPreviewPath(QString());
    pflOutput->shutdown();
    uiTimer.stop();
    pendingSeekMs.reset();
    settleTargetMs.reset();
    scanPositionMs.reset();
    scanOriginMs = 0;
    settleTicksLeft = 0;
    eosGraceTicks = 0;
    scanDirection = 0;
    resumeAfterScan = false;
    if (playlistModel)
        playlistModel->clearEditItem();
    player.requestShutdown();
}

// Does not wait, so it can be polled: true only when every live audio stop, the player and the PFL
// output have finished.
bool EditSessionController::shutdownComplete() const {
    for (const std::shared_ptr<AsyncPipelineStop>& stop : liveAudio.stops)
        if (!stop->completed.load(std::memory_order_acquire))
            return false;
    return player.shutdownComplete() && (!pflOutput || pflOutput->shutdownComplete());
}

// May follow an earlier requestShutdown, whose second call returns at once, so the destructor can
// use it in either case.
void EditSessionController::shutdown() {
    requestShutdown();
    player.shutdown();
}
