// The live half of the EDIT deck: a camera, network-video, DeckLink or audio input loaded into
// EDIT. Its picture comes from the shared live-input session, its sound from the live audio
// chain, which the tick starts once the source is usable and restarts after a re-arming event.

#include "capture/uvc_audio_mapping_store.h"
#include "capture/uvc_source_session_manager.h"
#include "decks/deck_live_source_sessions.h"
#include "edit/edit_panel.h"
#include "edit/edit_session_controller.h"
#include "playlist/playlist_media_paths.h"
#include "playlist/playlist_model.h"
#include "playlist/thumbnail_generation.h"

namespace {

// Ties the loaded live input to the shared session, the audio mapping store and the playlist.
// Signal handlers ignore events that do not match the loaded input, then update the picture or
// re-arm the sound. Loading, a suspension, a new mapping and a returning audio input do not start
// the audio chain themselves: they set liveAudioStartPending, and the tick's updateLiveStep starts
// the chain once its conditions hold. A non-empty liveSourcePath marks a live input as loaded and
// makes most transport methods in the file half return early.
const QSize kLiveAudioCardSize(960, 540);

bool isLiveAudio(const QString& path) {
    return path.startsWith(QLatin1String(tavrin::kLiveAudioPathPrefix));
}

bool isNetworkVideo(const QString& path) {
    return path.startsWith(QLatin1String("network-video://"));
}

}  // namespace

void EditSessionController::connectLiveSources() {
    if (sessionManager) {
        // Thumbnails fill in until the first preview frame arrives. After that
        // livePreviewFrameSeen keeps a late thumbnail from replacing the preview picture.
        connect(sessionManager, &UvcSourceSessionManager::thumbnailReady, this,
                [this](const QString& path, const QImage& image) {
                    if (path == liveSourcePath && !liveSourcePath.isEmpty() && !livePreviewFrameSeen
                        && !image.isNull() && editPanel)
                        editPanel->setLiveFrame(image);
                });
        connect(sessionManager, &UvcSourceSessionManager::editPreviewReady, this,
                [this](const QString& path, const QImage& image) {
                    // A null image is dropped before the flag is set, so it neither blanks the
                    // panel nor shuts out thumbnails.
                    if (path != liveSourcePath || liveSourcePath.isEmpty() || image.isNull())
                        return;
                    livePreviewFrameSeen = true;
                    if (editPanel)
                        editPanel->setLiveFrame(image);
                });
        // An error of the source blanks the picture but leaves the audio chain and its pending
        // flag as they are.
        connect(sessionManager, &UvcSourceSessionManager::sourceError, this,
                [this](const QString& path, const QString&) {
                    if (path == liveSourcePath && !liveSourcePath.isEmpty() && editPanel)
                        editPanel->setLiveFrame(QImage());
                });
        connect(sessionManager, &UvcSourceSessionManager::sourceSuspended, this,
                [this](const QString& path) {
                    if (path != liveSourcePath || liveSourcePath.isEmpty())
                        return;
                    liveAudio.stop();
                    // Armed at once, although the source is still suspended: updateLiveStep
                    // returns before its start block while the suspension lasts, so the sound
                    // comes back by itself afterwards.
                    liveAudioStartPending = true;
                    resetAudioPresentation();
                    if (editPanel)
                        editPanel->setLiveFrame(QImage());
                });
    }
    if (audioMappingStore) {
        connect(audioMappingStore, &UvcAudioMappingStore::mappingChanged, this,
                [this](const QString& path, const QString&) {
                    if (path != liveSourcePath || liveSourcePath.isEmpty())
                        return;
                    // The chain is stopped first because the tick's restart looks the device up
                    // again in the mapping store. The id carried by the signal is not used.
                    liveAudio.stop();
                    liveAudioStartPending = true;
                    uiTimer.start();
                });
    }
    if (playlistModel) {
        // After the GOTO update, which the constructor connected first.
        connect(playlistModel, &PlaylistModel::itemMediaAvailabilityChanged, this,
                [this](quint64 id, bool offline) {
                    // Only audio inputs are handled here; an id of 0 means no item and must not
                    // match an empty deck.
                    if (id == 0 || id != itemId || !isLiveAudio(liveSourcePath))
                        return;
                    liveAudio.stop();
                    // Going offline also cancels a start that was still waiting; coming back arms
                    // a new one.
                    liveAudioStartPending = !offline;
                    resetAudioPresentation();
                    if (offline)
                        status("input.audio.offline", QStringLiteral("Live Audio | MEDIA OFFLINE"));
                    else
                        status(QStringLiteral("Live Audio | Input connected"), false);
                });
    }
}

// Replaces whatever EDIT holds with a live item. It does nothing during shutdown or while a
// removal is pending, so no new item slips in before the old one is released.
void EditSessionController::loadLiveItem(const PlaylistItemState& item) {
    if (shutdownRequested || pendingRemovalItemId != 0 || !editPanel || !sessionManager)
        return;
    liveAudio.stop();
    // The player may still be busy after this call; updateLiveStep holds the audio start back
    // until isBusy() is false.
    player.unload();
    loadPending = false;
    mediaOfflineReported = false;
    // Seek, settle and scan state belongs to the previous file and would otherwise carry over to
    // the next one.
    pendingSeekMs.reset();
    settleTargetMs.reset();
    scanPositionMs.reset();
    scanOriginMs = 0;
    settleTicksLeft = 0;
    scanDirection = 0;
    resumeAfterScan = false;

    itemId = item.id;
    liveSourcePath = item.filePath;
    liveAudioStartPending = true;
    livePreviewFrameSeen = false;
    const bool audioOnly = isLiveAudio(liveSourcePath);
    // An audio input has no picture.
    sessionManager->setEditPreviewPath(audioOnly ? QString() : liveSourcePath);

    itemName = item.displayName;
    if (playlistModel)
        playlistModel->setEditItemId(item.id);

    editPanel->resetForLoadedMedia();
    editPanel->setFile(itemName, liveSourcePath);
    editPanel->setStatusToolTip(liveSourcePath);
    editPanel->setTransportEnabled(false);
    editPanel->setTimelineDuration(-1);
    editPanel->setTimelinePosition(0);
    // The latest thumbnail gives a camera or video input a picture before its first preview frame;
    // an audio input gets a drawn card instead.
    editPanel->setLiveFrame(audioOnly ? generateLiveAudioThumbnail(kLiveAudioCardSize)
                                      : sessionManager->latestThumbnail(liveSourcePath));
    resetAudioPresentation();
    status(QStringLiteral("EDIT | %1").arg(itemName), false);
    updateEditorState();
    uiTimer.start();
}

// Puts the raw detail in the tooltip and a message chosen by the kind of source in the status. The
// panel must exist when this is called.
void EditSessionController::liveError(const QString& detail) {
    editPanel->setStatusToolTip(detail);
    if (isLiveAudio(liveSourcePath))
        status("input.audio.error", QStringLiteral("Live audio input failed."));
    else if (tavrin::isDeckLinkSource(liveSourcePath))
        status("decklink.input_error", QStringLiteral("A DeckLink input error occurred."));
    else if (isNetworkVideo(liveSourcePath))
        status("network_video.input_error", QStringLiteral("NDI input error."));
    else
        status("uvc.input_error", QStringLiteral("UVC input error."));
}

void EditSessionController::updateLiveStep() {
    const bool deckLink = tavrin::isDeckLinkSource(liveSourcePath);
    // Returning here skips the audio start as well as the bus processing, so a pending start stays
    // armed until the channel is free again.
    if (sessionManager && sessionManager->sourceSuspendedForPriority(liveSourcePath)) {
        editPanel->setLiveFrame(QImage());
        status("decklink.input_suspended",
               QStringLiteral("EDIT input paused: this DeckLink channel is in use by a "
                              "higher-priority input."));
        return;
    }
    // Availability is asked for DeckLink alone; the other kinds count as usable at once and report
    // trouble through the start or the bus.
    bool usable = true;
    if (deckLink && sessionManager)
        usable = sessionManager->sourceAvailable(liveSourcePath);
    if ((!deckLink || sessionManager) && liveAudioStartPending && usable && !player.isBusy()
        && !(playlistModel && playlistModel->itemMediaOffline(itemId))) {
        // Cleared before the attempt, so a failed start is reported once and not repeated on each
        // tick. A later event has to arm it again.
        liveAudioStartPending = false;
        // Replaces the paused message that a suspension may have left in the status.
        if (deckLink)
            status(QStringLiteral("EDIT | %1").arg(itemName), false);
        // Read at start time, so the chain gets the item's current settings and not those from
        // when it was loaded.
        const std::optional<PlaylistItemState> record =
            playlistModel ? playlistModel->itemState(itemId) : std::nullopt;
        if (record) {
            // DeckLink and network video pass their own path as the device. An audio input passes
            // the id taken from its path, and a camera the device mapped to it, which is empty
            // without a mapping store.
            QString device = liveSourcePath;
            if (isLiveAudio(liveSourcePath))
                device = tavrin::liveAudioDeviceId(liveSourcePath);
            else if (!deckLink && !isNetworkVideo(liveSourcePath))
                device = audioMappingStore ? audioMappingStore->audioDeviceIdFor(liveSourcePath)
                                           : QString();
            QString error;
            if (!liveAudio.start(device, record->settings, &error))
                liveError(error);
        }
    }
    QString error;
    liveAudio.processBus(&error);
    if (!error.isEmpty())
        liveError(error);
    // Read after processBus. The meters show the output level, while the signal lamp follows the
    // input level.
    const EditPlayer::AudioLevel& level = liveAudio.outputLevel;
    editPanel->setAudioLevel(level.leftDb, level.rightDb, level.over);
    updateInputSignalIndicator(liveAudio.inputLevel);
}
