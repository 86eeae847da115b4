// Live inputs between the machine and the playlist: the INPUT panel's source lists, the path
// sets the live-input sessions work from, the online marks and thumbnails of live items, the
// INPUT panel's add requests; and the still capture of the EDIT or ON AIR picture.

#include "capture/device_monitors.h"
#include "capture/input_control_panel.h"
#include "capture/uvc_source_session_manager.h"
#include "documents/document_add_dialogs.h"
#include "documents/document_import_queue.h"
#include "edit/edit_player.h"
#include "edit/edit_session_controller.h"
#include "frame/background_io_queue.h"
#include "frame/localized_text.h"
#include "frame/ui_text.h"
#include "frame/user_info_center.h"
#include "main_window/main_controller_impl.h"
#include "network_video/network_video_addon.h"
#include "network_video/network_video_settings.h"
#include "onair/program_playout_controller.h"
#include "outputs/decklink_addon.h"
#include "outputs/decklink_settings.h"
#include "playlist/playlist_media_paths.h"
#include "playlist/playlist_model.h"
#include "playlist/thumbnail_generation.h"
#include "playlist_panel/playlist_panel.h"
#include "settings/file_management_settings.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QUuid>

#include <cstring>

namespace {

// The path text alone decides how a live item is handled. Audio paths are kept out of the
// live-input sessions, network paths depend on their add-on, DeckLink paths are recognised by
// isDeckLinkSource, and a path that matches none of these is treated as UVC.
const QString kLiveAudioPrefix = QStringLiteral("live-audio://");
const QString kNetworkVideoPrefix = QStringLiteral("network-video://");

// The operator message texts of one kind of live source.
struct LiveSourceTexts {
    QString source;
    // The texts are message ids, resolved through LocalizedText only when a message is shown. They
    // point to string literals, so a copied struct may outlive the call that built it.
    const char* unavailable;
    const char* startFailed;
    const char* addFailed;
    const char* inputError;
};

LiveSourceTexts liveSourceTexts(const QString& path) {
    if (tavrin::isDeckLinkSource(path))
        return {QStringLiteral("DeckLink"), "decklink.selected_unavailable",
                "decklink.start_failed", "decklink.add_failed", "decklink.input_error"};
    if (path.startsWith(kNetworkVideoPrefix))
        return {QStringLiteral("NDI"), "network_video.selected_unavailable",
                "network_video.start_failed", "network_video.add_failed",
                "network_video.input_error"};
    return {QStringLiteral("UVC"), "uvc.selected_unavailable", "uvc.start_failed",
            "uvc.add_to_playlist_failed", "uvc.input_error"};
}

// The installed check comes first, so the saved switch is not read without the add-on. A switch
// left on in the settings therefore has no effect once the add-on is gone.
bool deckLinkInputEnabled() {
    return tavrin::deckLinkAddonInstalled() && tavrin::savedDeckLinkSettings().inputEnabled;
}

// A DeckLink path with its input mode replaced; empty when the path does not parse.
QString withDeckLinkMode(const QString& path, std::uint32_t mode) {
    TavrinDeckLinkStreamOptions options{};
    if (!tavrin::deckLinkSourceOptions(path, &options))
        return QString();
    // Callers pass mode 0 to get the form that is compared with a channel's own path. Two paths
    // that differ only in mode, say 5 and 7, both become the same mode 0 path and so count as the
    // same channel.
    options.mode = mode;
    return tavrin::deckLinkSourcePath(options);
}

}  // namespace

// --- live inputs ---------------------------------------------------------------------------------

void MainController::Impl::connectUvcControls() {
    // An audio change skips refreshCaptureDevices because audio paths never enter the set
    // published to the sessions. refreshUvcPreviewSources is what sets the online marks of audio
    // items.
    connect(audioInputs, &AudioInputDeviceMonitor::devicesChanged, this, [this] {
        if (closeStarted)
            return;
        if (inputPanel)
            inputPanel->setAudioInputDevices(audioInputs->devices());
        refreshUvcPreviewSources();
    });
    connect(uvcDevices, &UvcDeviceMonitor::devicesChanged, this, [this] {
        if (inputPanel)
            inputPanel->setUvcDevices(uvcDevices->devices());
        // The flag must be set before the refresh, which otherwise returns without publishing. The
        // refresh is forced because a first report without cameras can equal the still empty
        // published set, and the sessions would then never be told about it.
        cameraListReceived = true;
        refreshCaptureDevices(true);
    });
    if (inputPanel) {
        connect(inputPanel, &InputControlPanel::stillCaptureRequested, this,
                [this](bool program, qint64 durationMs) { captureStill(program, durationMs); });
        connect(
            inputPanel, &InputControlPanel::uvcAddRequested, this,
            [this](const QString& name, const QString& path) { registerUvcDevice(name, path); });
    }
    connect(uvcSessions, &UvcSourceSessionManager::thumbnailReady, this,
            [this](const QString& path, const QImage& image) {
                applyUvcThumbnail(path, image, QString());
            });
    // An error passes through reportLiveSourceError, which marks the items and also tells the
    // operator, while a new thumbnail above clears the detail by passing an empty string.
    connect(uvcSessions, &UvcSourceSessionManager::sourceError, this,
            [this](const QString& path, const QString& detail) {
                reportLiveSourceError(path, detail);
            });
    connect(uvcSessions, &UvcSourceSessionManager::sourceAvailabilityChanged, playlistModel,
            &PlaylistModel::setUvcDeviceAvailable);
    const auto refresh = [this] { refreshUvcPreviewSources(); };
    // Only a change of a live input, or of an item that was one, changes the live sources; a
    // long playlist of files costs nothing here.
    const auto refreshForItem = [this](quint64 itemId) {
        const std::optional<PlaylistItemState> item = playlistModel->itemState(itemId);
        const bool live = item && item->sourceType == PlaylistSourceType::Uvc;
        // remove() returns true only when the id was in the set. If item 7 changes from a live
        // input to a file, the first change yields true and refreshes; its next change yields
        // false and does nothing. An item the model no longer knows takes the same path, because
        // it has no state.
        const bool wasLive = live ? false : liveItemIds.remove(itemId);
        if (live)
            liveItemIds.insert(itemId);
        if (live || wasLive)
            refreshUvcPreviewSources();
    };
    connect(playlistModel, &PlaylistModel::itemAdded, this, refreshForItem);
    connect(playlistModel, &PlaylistModel::itemRemoved, this, refreshForItem);
    connect(playlistModel, &PlaylistModel::itemChanged, this, refreshForItem);
    // Switching playlists changes no item, yet it changes which live sources need thumbnails, so
    // this refresh runs without looking at the item set.
    connect(playlistModel, &PlaylistModel::activePlaylistChanged, this, refresh);
    connect(playlistModel, &PlaylistModel::modelReset, this, [this] {
        // The remembered ids belong to the document before the reset, so the set is rebuilt from
        // the model before the sources are refreshed. A live item left out here would not be
        // noticed when it later stops being live.
        liveItemIds.clear();
        playlistModel->forEachItem([this](const PlaylistItemState& item) {
            if (item.sourceType == PlaylistSourceType::Uvc)
                liveItemIds.insert(item.id);
        });
        refreshUvcPreviewSources();
    });

    if (inputPanel) {
        // The monitors signal changes only, so the lists they already hold are copied to the panel
        // once by hand.
        inputPanel->setUvcDevices(uvcDevices->devices());
        inputPanel->setAudioInputDevices(audioInputs->devices());
    }
    // Without either add-on only the monitors' reports change the lists.
    if (tavrin::networkVideoAddonInstalled() || tavrin::deckLinkAddonInstalled()) {
        captureRefreshTimer = new QTimer(this);
        // The add-on states are polled twice a second. The refresh is not forced, so the panel
        // lists are set on each tick but the sessions hear of it only when the set of paths
        // differs.
        connect(captureRefreshTimer, &QTimer::timeout, this, [this] {
            if (!closeStarted)
                refreshCaptureDevices(false);
        });
        captureRefreshTimer->start(500);
    }
    // This call fills the panel lists at once. Until the first camera report it stops before
    // publishing, so the items are not declared offline just because the scan is still running.
    refreshCaptureDevices(false);
    refreshUvcPreviewSources();
}

// Joins the cameras, audio inputs, network sources and DeckLink inputs into one list in which the
// id is the path an item would be registered with. Both the panel's DeckLink list and the check in
// registerUvcDevice use it, so they agree on what may be added.
QList<UvcDevice> MainController::Impl::availableCaptureDevices() const {
    QList<UvcDevice> devices = uvcDevices->devices();
    for (const AudioInputDevice& input : audioInputs->devices())
        devices.append({input.name, tavrin::liveAudioSourcePath(input.id)});
    if (tavrin::networkVideoAddonInstalled() && tavrin::savedNetworkVideoSettings().inputEnabled) {
        for (const tavrin::NetworkVideoSource& source : tavrin::networkVideoState().sources)
            devices.append({source.name, source.path});
    }
    if (deckLinkInputEnabled()) {
        // Each listed DeckLink path carries the input mode saved in the settings. Changing that
        // mode therefore changes the listed paths, while items registered earlier keep their old
        // ones.
        const std::uint32_t mode = tavrin::savedDeckLinkSettings().inputMode;
        for (const tavrin::DeckLinkChannel& channel : tavrin::deckLinkState().channels) {
            if (!channel.input)
                continue;
            const QString path = withDeckLinkMode(channel.path, mode);
            if (!path.isEmpty())
                devices.append({channel.name, path});
        }
    }
    return devices;
}

// Updates the panel first, then works out the set of available paths and publishes it if it
// changed. With force set it publishes even an unchanged set, as a camera report requires.
void MainController::Impl::refreshCaptureDevices(bool force) {
    if (inputPanel && tavrin::networkVideoAddonInstalled())
        inputPanel->setNetworkVideoSources(tavrin::networkVideoState().sources,
                                           tavrin::savedNetworkVideoSettings().inputEnabled);
    const bool deckLinkEnabled = deckLinkInputEnabled();
    if (inputPanel) {
        QList<tavrin::NetworkVideoSource> deckLinkSources;
        // The panel's DeckLink entries are filtered from the common list, not taken from the
        // channels, so that a later add request carries exactly the path registerUvcDevice looks
        // for. With the input switched off the list is empty.
        for (const UvcDevice& device : availableCaptureDevices()) {
            if (tavrin::isDeckLinkSource(device.id))
                deckLinkSources.append({device.name, device.id});
        }
        inputPanel->setDeckLinkSources(deckLinkSources, deckLinkEnabled);
    }
    QSet<QString> available;
    for (const UvcDevice& device : availableCaptureDevices()) {
        // Audio paths are left out since the sessions do not handle them; their state comes
        // straight from the audio monitor.
        if (!device.id.startsWith(kLiveAudioPrefix))
            available.insert(device.id);
    }
    // A DeckLink item registered with another input mode stays available while its channel is.
    if (deckLinkEnabled) {
        const QList<tavrin::DeckLinkChannel> channels = tavrin::deckLinkState().channels;
        for (const PlaylistItemState& item : playlistModel->snapshot().items) {
            // Other kinds of path do not parse and give an empty string, which skips the item. For
            // an item saved with mode 5 while the settings now say 7, the list above holds only
            // the mode 7 path; both reduce to mode 0, the channel matches, and the item's own mode
            // 5 path is added.
            const QString channelPath = withDeckLinkMode(item.filePath, 0);
            if (channelPath.isEmpty())
                continue;
            for (const tavrin::DeckLinkChannel& channel : channels) {
                if (channel.input && channel.path == channelPath) {
                    available.insert(item.filePath);
                    break;
                }
            }
        }
    }
    // Sources are not judged unavailable before the cameras were scanned once.
    if (!cameraListReceived)
        return;
    if (force || available != publishedCapturePaths) {
        // The new set is remembered for the next comparison and given to the sessions before the
        // refresh, because the refresh reads sourceOffline from them to set the marks in the
        // model.
        publishedCapturePaths = available;
        uvcSessions->setAvailableDevicePaths(available);
        refreshUvcPreviewSources();
    }
}

// Brings the sessions and the model's online marks in line with the live items. Audio items are
// judged by their monitor, items whose add-on is not installed are marked offline, and the rest
// are registered with the sessions, which then decide their state.
void MainController::Impl::refreshUvcPreviewSources() {
    if (closeStarted || !playlistModel || !uvcSessions)
        return;
    const bool networkVideoInstalled = tavrin::networkVideoAddonInstalled();
    const bool deckLinkInstalled = tavrin::deckLinkAddonInstalled();
    const int activePlaylist = playlistModel->activePlaylistNumber();
    QSet<QString> registered;
    QStringList activeLivePaths;
    // The live items, taken in one pass over the model's own records without copying the
    // others: this runs on every change of a live item and on every reset. They are handled
    // afterwards, since marking a source available changes the model.
    QList<PlaylistItemState> live;
    playlistModel->forEachItem([&live](const PlaylistItemState& item) {
        if (item.sourceType == PlaylistSourceType::Uvc)
            live.append(item);
    });
    for (const PlaylistItemState& item : std::as_const(live)) {
        const QString& path = item.filePath;
        if (path.startsWith(kLiveAudioPrefix)) {
            // Audio inputs are never handed to the live-input sessions.
            const QString id = tavrin::liveAudioDeviceId(path);
            bool online = false;
            // An unavailable monitor or an empty device id leaves the item offline, so an empty id
            // can never match a device.
            if (audioInputs->isAvailable() && !id.isEmpty()) {
                for (const AudioInputDevice& input : audioInputs->devices())
                    online = online || input.id == id;
            }
            playlistModel->setUvcDeviceAvailable(path, online);
        } else if ((path.startsWith(kNetworkVideoPrefix) && !networkVideoInstalled)
                   || (tavrin::isDeckLinkSource(path) && !deckLinkInstalled)) {
            playlistModel->setUvcDeviceAvailable(path, false);
        } else {
            // This is a set, so several items with the same path share one registration. Items of
            // all playlists are included, and only the preview list below is limited to the active
            // one.
            registered.insert(path);
            if (item.playlistNumber == activePlaylist && !path.isEmpty())
                activeLivePaths << path;
        }
    }
    // The registered paths go to the sessions before their state is asked for, so that
    // sourceOffline is answered with the current set in place. The full set is passed each time; a
    // path no item uses any more drops out by being absent.
    uvcSessions->setRegisteredDevicePaths(registered);
    for (const QString& path : registered)
        playlistModel->setUvcDeviceAvailable(path, !uvcSessions->sourceOffline(path));
    // Thumbnails only for the live sources the active playlist shows.
    const QSet<QString> preview(activeLivePaths.cbegin(), activeLivePaths.cend());
    uvcSessions->setPreviewDevicePaths(preview);
}

// Adds a live input as a playlist item. The source is checked against the current list, tested for
// a conflict and started before the item is created, so a failure up to that point leaves the
// playlist unchanged.
void MainController::Impl::registerUvcDevice(const QString& name, const QString& path) {
    if (!playlistModel || !inputPanel || !uvcSessions || name.isEmpty() || path.isEmpty())
        return;
    const LiveSourceTexts texts = liveSourceTexts(path);
    bool listed = false;
    for (const UvcDevice& device : availableCaptureDevices())
        listed = listed || (device.id == path && device.name == name);
    // The panel's entry may be out of date, for instance when a device was unplugged or the
    // DeckLink mode was changed after it was listed. Name and path must both match; if not, the
    // refresh brings the panel lists up to date.
    if (!listed) {
        userInfo->showWarning(texts.source, tavrin::LocalizedText(texts.unavailable));
        refreshCaptureDevices(false);
        return;
    }
    // The conflict is looked for before the start, so the operator sees both inputs named instead
    // of a general start failure.
    const QString conflict = uvcSessions->conflictingDeckLinkInput(path);
    if (!conflict.isEmpty()) {
        userInfo->showError(QStringLiteral("DeckLink"),
                            tavrin::LocalizedText("decklink.input_conflict"),
                            tavrin::uiText("decklink.input_conflict_detail")
                                .arg(deckLinkInputLabel(path), deckLinkInputLabel(conflict)));
        return;
    }
    const bool audioInput = path.startsWith(kLiveAudioPrefix);
    inputPanel->setUvcCaptureBusy(true);
    QString error;
    // Audio needs no session, so the short circuit counts it as started and leaves the error text
    // empty.
    const bool started = audioInput || uvcSessions->ensureSource(path, &error);
    // The busy state is cleared before the result is examined, so the failure return below cannot
    // leave the panel locked.
    if (inputPanel)
        inputPanel->setUvcCaptureBusy(false);
    if (!started) {
        userInfo->showError(texts.source, tavrin::LocalizedText(texts.startFailed), error);
        return;
    }
    PlaylistItemRegistration registration;
    registration.filePath = path;
    registration.displayName = name;
    registration.sourceType = PlaylistSourceType::Uvc;
    registration.mediaType = audioInput ? PlaylistMediaType::Audio : PlaylistMediaType::Video;
    registration.settings.startMode = PlaylistStartMode::Play;
    registration.settings.endMode = PlaylistEndMode::Pause;
    registration.playlistNumber = playlistModel->activePlaylistNumber();
    const QList<quint64> ids = playlistModel->addItems({registration});
    // One registration was passed in, so any count but one means the add failed. The source may
    // already be running by then; the refresh hands over the registered paths again, without this
    // one unless another item uses it.
    if (ids.size() != 1) {
        refreshUvcPreviewSources();
        userInfo->showError(texts.source, tavrin::LocalizedText(texts.addFailed));
        return;
    }
    // Audio has no picture, so one is drawn at 240 by 136. A video source may have no frame yet
    // just after its start; the null image is then skipped, and thumbnailReady supplies one later.
    const QImage thumbnail = audioInput ? generateLiveAudioThumbnail(QSize(240, 136))
                                        : uvcSessions->latestThumbnail(path);
    if (!thumbnail.isNull() && playlistPanel)
        playlistPanel->setItemThumbnail(ids.first(), thumbnail, QString());
    refreshUvcPreviewSources();
}

// "Channel / mode" for the conflict detail; the path itself when no input channel matches.
QString MainController::Impl::deckLinkInputLabel(const QString& path) const {
    TavrinDeckLinkStreamOptions options{};
    if (!tavrin::deckLinkSourceOptions(path, &options))
        return path;
    const QString channelPath = withDeckLinkMode(path, 0);
    for (const tavrin::DeckLinkChannel& channel : tavrin::deckLinkState().channels) {
        if (!channel.input || channel.path != channelPath)
            continue;
        // Mode 0 means automatic detection, so there is no entry to look up and the translated
        // auto text is used.
        if (options.mode == 0)
            return channel.name + QStringLiteral(" / ") + tavrin::uiText("decklink.auto_mode");
        for (const TavrinDeckLinkMode& mode : channel.modes) {
            // The mode name is a fixed-size array, and strnlen stops at its size, so a name that
            // fills it without a terminator is not read past the end.
            if (mode.id == options.mode)
                return channel.name + QStringLiteral(" / ")
                       + QString::fromUtf8(mode.name,
                                           qsizetype(strnlen(mode.name, sizeof mode.name)));
        }
        // The channel exists but does not list this mode, so its name alone is the best label
        // available.
        return channel.name;
    }
    return path;
}

void MainController::Impl::applyUvcThumbnail(const QString& path, const QImage& image,
                                             const QString& detail) {
    if (closeStarted || !playlistModel || !playlistPanel || image.isNull())
        return;
    // One input can appear in several items, so the loop goes through all rows instead of stopping
    // at the first match.
    for (int row = 0; row < playlistModel->itemCount(); ++row) {
        const quint64 id = playlistModel->itemIdAt(row);
        const std::optional<PlaylistItemState> item = playlistModel->itemState(id);
        if (item && item->sourceType == PlaylistSourceType::Uvc && item->filePath == path)
            playlistPanel->setItemThumbnail(id, image, detail);
    }
}

void MainController::Impl::reportLiveSourceError(const QString& path, const QString& detail) {
    // The last picture is shown again with the error as its detail. If the source never delivered
    // one, the null image makes applyUvcThumbnail return, and only the message below reports the
    // error.
    applyUvcThumbnail(path, uvcSessions->latestThumbnail(path), detail);
    const LiveSourceTexts texts = liveSourceTexts(path);
    userInfo->showError(texts.source, tavrin::LocalizedText(texts.inputError), detail);
}

// --- still capture -------------------------------------------------------------------------------

StillCaptureResult saveStillCapture(const std::function<QImage()>& grab, const QString& directory,
                                    bool program, qint64 durationMs, int playlistNumber) {
    // This runs on the background queue and touches no controller state; all it needs is passed
    // in. An empty messageId means success, and any failure sets it before returning.
    StillCaptureResult result;
    const QImage picture = grab ? grab() : QImage();
    if (picture.isNull()) {
        result.messageId = QStringLiteral("input.still.no_frame");
        return result;
    }
    // A relative directory would depend on the process's working directory, so it is refused.
    // mkpath also succeeds when the directory already exists.
    if (directory.isEmpty() || QDir::isRelativePath(directory) || !QDir().mkpath(directory)) {
        result.messageId = QStringLiteral("input.still.save_failed");
        result.detail = directory;
        return result;
    }
    // The UUID keeps names apart even for two captures in the same millisecond, so no earlier
    // still is overwritten. The time part sorts by name: 14:05:09.123 becomes 140509123.
    const QString name =
        QStringLiteral("%1-%2-%3.png")
            .arg(program ? QStringLiteral("program") : QStringLiteral("preview"),
                 QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmsszzz")),
                 QUuid::createUuid().toString(QUuid::WithoutBraces));
    result.filePath = QDir(directory).filePath(name);
    QSaveFile file(result.filePath);
    // Each step runs only if the one before it succeeded, and the file appears under its final
    // name only at commit. The picture is stretched to the full frame, so 1440 by 1080 becomes
    // 1920 by 1080 without bars.
    const bool saved =
        file.open(QIODevice::WriteOnly)
        && picture.scaled(1920, 1080, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
               .save(&file, "PNG")
        && file.commit();
    if (!saved) {
        // An uncommitted save file leaves nothing at the final path.
        result.messageId = QStringLiteral("input.still.save_failed");
        result.detail = result.filePath + QLatin1Char('\n') + file.errorString();
        return result;
    }
    result.registration =
        makeImagePlaylistRegistration(result.filePath, durationMs, playlistNumber);
    // The PNG is already committed at this point, so the detail gives its path and the operator
    // can still find it.
    if (!result.registration) {
        result.messageId = QStringLiteral("input.still.add_failed");
        result.detail = result.filePath;
    }
    return result;
}

void MainController::Impl::captureStill(bool program, qint64 durationMs) {
    // One capture runs at a time; a second request is dropped, not queued.
    if (closeStarted || stillCaptureInProgress)
        return;
    const QString source = QStringLiteral("CAPTURE");
    // Only the function that fetches the picture is obtained here. It is called on the background
    // queue, so waiting for a frame does not hold up the user interface.
    std::function<QImage()> grab;
    if (program) {
        if (programPlayout && programPlayout->player())
            grab = programPlayout->player()->captureStillFrame();
    } else if (editSession) {
        grab = editSession->editPlayer().captureStillFrame();
    }
    if (!grab) {
        userInfo->showWarning(source, tavrin::LocalizedText("input.still.no_frame"));
        return;
    }
    stillCapturePlaylist = playlistModel->activePlaylistNumber();
    const int playlistNumber = stillCapturePlaylist;
    // The playlist number and this generation are copied now and compared on completion. If the
    // generation was 4 at the request and is 5 when the file is ready, the still is saved but not
    // added to the document that has since taken over.
    const quint64 generation = restoreGeneration;
    const QString directory = tavrin::savedMediaDirectory("files/stillCaptureDirectory",
                                                          tavrin::defaultStillCaptureDirectory());
    // Both callbacks hold this result: the work fills it and the completion reads it afterwards.
    // Shared ownership keeps it alive after captureStill has returned.
    auto result = std::make_shared<StillCaptureResult>();
    stillCaptureInProgress = true;
    if (inputPanel)
        inputPanel->setStillCaptureBusy(true);
    const bool queued = backgroundIo->enqueue(
        [result, grab, directory, program, durationMs, playlistNumber] {
            *result = saveStillCapture(grab, directory, program, durationMs, playlistNumber);
        },
        [this, result, playlistNumber, generation, source](const QString& queueError) {
            stillCaptureInProgress = false;
            if (inputPanel)
                inputPanel->setStillCaptureBusy(false);
            bool targetValid =
                stillCapturePlaylist == playlistNumber && restoreGeneration == generation;
            if (targetValid) {
                // An unchanged generation is not enough, since the playlist itself may have been
                // removed during the capture, so its number is looked up again.
                targetValid = false;
                for (const PlaylistState& playlist : playlistModel->playlists())
                    targetValid = targetValid || playlist.number == playlistNumber;
            }
            // When the queue itself fails, the work may have left no message, so save_failed
            // stands in. The byte array is kept in a variable because constData points into it.
            const QByteArray failedId = result->messageId.isEmpty()
                                            ? QByteArray("input.still.save_failed")
                                            : result->messageId.toUtf8();
            // The queue error is tested first because the result may not have been filled in that
            // case. Success is reported only when the item was really added.
            if (!queueError.isEmpty()) {
                userInfo->showError(source, tavrin::LocalizedText(failedId.constData()),
                                    queueError);
            } else if (!result->messageId.isEmpty()) {
                userInfo->showError(source, tavrin::LocalizedText(failedId.constData()),
                                    result->detail);
            } else if (targetValid && result->registration
                       && !playlistModel->addItemsAtomically({*result->registration}).isEmpty()) {
                userInfo->showSuccess(source, tavrin::LocalizedText("input.still.saved"),
                                      result->filePath);
            } else {
                // The PNG stays where it was written.
                userInfo->showWarning(source, tavrin::LocalizedText("input.still.add_failed"),
                                      result->filePath);
            }
            // A close that was waiting for this capture goes on here, after the busy flag is
            // cleared and the outcome has been reported.
            if (closeAfterCapture)
                beginClose();
        });
    // Nothing was queued, so the busy state set above is undone here; left set, it would block
    // every later capture.
    if (!queued) {
        stillCaptureInProgress = false;
        if (inputPanel)
            inputPanel->setStillCaptureBusy(false);
        userInfo->showWarning(source, tavrin::LocalizedText("input.still.save_failed"));
    }
}
