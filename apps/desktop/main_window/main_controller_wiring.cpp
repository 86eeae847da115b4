// The window-level actions and the playlist and ON AIR control wiring: every panel gesture runs
// through the action registry, so a click, a shortcut, MIDI and a macro are checked and refused
// the same way.

#include "documents/document_add_dialogs.h"
#include "documents/document_import_queue.h"
#include "edit/edit_controls.h"
#include "edit/edit_panel.h"
#include "edit/edit_session_controller.h"
#include "frame/controller_settings_location.h"
#include "frame/file_dialogs.h"
#include "frame/ui_text.h"
#include "frame/user_info_center.h"
#include "main_window/main_controller_impl.h"
#include "onair/program_panel.h"
#include "onair/program_playout_controller.h"
#include "playlist/media_import_queue.h"
#include "playlist/playlist_model.h"
#include "playlist_panel/playlist_panel.h"
#include "settings/controller_settings_dialog.h"
#include "settings/test_patterns.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QWindow>

using Action = ControllerOperations::Action;

void MainController::Impl::bindWindowActions() {
    operations->bind(Action::AddFilesDialog, this, [this] { registerPlaylistItems(); });
    if (controllerWindow) {
        // The event filter refuses the window's close event and starts the staged close (or
        // defers it until a still capture is saved): Exit has done its work when that close is
        // under way, though the window is still open.
        QWidget* window = controllerWindow;
        operations->bind(Action::Exit, window, [this, window] {
            return window->close() || closeStarted || closeAfterCapture;
        });
    }
    // The dialog is modal: a second opening while it runs is refused, as it is once the close
    // has begun.
    operations->setGuard(Action::OpenSettings, this,
                         [this] { return controllerWindow && !closeStarted && !settingsDialog; });
    operations->bind(Action::OpenSettings, this, [this] { showSettings(false); });
    if (addFilesAction)
        connect(addFilesAction, &QAction::triggered, this,
                [this] { operations->executeFrom("Menu", Action::AddFilesDialog); });
    if (exitAction)
        connect(exitAction, &QAction::triggered, this,
                [this] { operations->executeFrom("Menu", Action::Exit); });
}

void MainController::Impl::connectPlaylistControls() {
    PlaylistPanel* panel = playlistPanel.data();
    if (panel)
        operations->connectInput(panel, &PlaylistPanel::addRequested, Action::AddFilesDialog);
    operations->bind(Action::MoveItem, this, [this](quint64 itemId, int delta) {
        return playlistModel->moveItem(itemId, delta);
    });
    operations->bind(Action::MoveItemToRow, this, [this](quint64 itemId, int row) {
        return playlistModel->moveItemTo(itemId, row);
    });
    operations->bind(Action::TransferItem, this,
                     [this](quint64 itemId, int playlistNumber, int row, bool copy) {
                         return transferItem(itemId, playlistNumber, row, copy);
                     });
    if (panel) {
        connect(panel, &PlaylistPanel::moveUpRequested, operations,
                [this](quint64 itemId) { operations->execute(Action::MoveItem, itemId, -1); });
        connect(panel, &PlaylistPanel::moveDownRequested, operations,
                [this](quint64 itemId) { operations->execute(Action::MoveItem, itemId, 1); });
        operations->connectInput(panel, &PlaylistPanel::moveRequested, Action::MoveItemToRow);
        operations->connectInput(panel, &PlaylistPanel::itemDropRequested, Action::TransferItem);
    }
    operations->bind(Action::AddFiles, this,
                     [this](const QList<QString>& paths) { registerPlaylistPaths(paths); });
    if (panel)
        operations->connectInput(panel, &PlaylistPanel::filesDropped, Action::AddFiles);
    operations->bind(Action::RemoveItem, this,
                     [this](quint64 itemId) { removePlaylistItem(itemId); });
    if (panel)
        operations->connectInput(panel, &PlaylistPanel::removeRequested, Action::RemoveItem);
    operations->bind(Action::PlaylistBulk, this, [this](PlaylistBulkOperation operation) {
        applyPlaylistBulkOperation(operation);
    });
    if (panel) {
        operations->connectInput(panel, &PlaylistPanel::bulkOperationRequested,
                                 Action::PlaylistBulk);
        connect(playlistModel, &PlaylistModel::bulkUndoAvailableChanged, panel,
                &PlaylistPanel::setBulkUndoAvailable);
    }
}

void MainController::Impl::connectEditDeck() {
    connectEditControls(operations, editPanel.data(), playlistPanel.data(), editSession);
}

void MainController::Impl::connectProgramControls() {
    ProgramPlayoutController* playout = programPlayout;
    PlaylistPanel* list = playlistPanel.data();
    ProgramPanel* panel = programPanel.data();
    operations->bindMember(Action::TakeSelectedOnAir, playout,
                           &ProgramPlayoutController::takeSelectedPlaylistItemOnAir);
    if (list) {
        operations->connectInput(list, &PlaylistPanel::onAirRequested, Action::TakeSelectedOnAir);
        operations->connectInput(list, &PlaylistPanel::offAirRequested, Action::OffAir);
    }
    operations->bindMember(Action::OffAir, playout, &ProgramPlayoutController::clearOnAir);
    if (panel)
        operations->connectInput(panel, &ProgramPanel::offAirRequested, Action::OffAir);
    operations->bindMember(Action::ToggleFtb, playout, &ProgramPlayoutController::toggleFtb);
    if (panel)
        operations->connectInput(panel, &ProgramPanel::ftbRequested, Action::ToggleFtb);
    operations->bindMember(Action::ToggleDsk, playout, &ProgramPlayoutController::toggleDsk);
    if (panel)
        operations->connectInput(panel, &ProgramPanel::dskToggleRequested, Action::ToggleDsk);
    operations->bindMember(Action::DskPlay, playout, &ProgramPlayoutController::playDsk);
    if (panel)
        operations->connectInput(panel, &ProgramPanel::dskPlayRequested, Action::DskPlay);
    operations->bindMember(Action::DskPause, playout, &ProgramPlayoutController::pauseDsk);
    if (panel)
        operations->connectInput(panel, &ProgramPanel::dskPauseRequested, Action::DskPause);
    operations->bindMember(Action::ProgramPause, playout, &ProgramPlayoutController::pauseOnAir);
    if (panel)
        operations->connectInput(panel, &ProgramPanel::pauseRequested, Action::ProgramPause);
    operations->bindMember(Action::ProgramPlay, playout, &ProgramPlayoutController::playOnAir);
    if (panel)
        operations->connectInput(panel, &ProgramPanel::playRequested, Action::ProgramPlay);
    operations->bindMember(Action::ProgramTogglePlayback, playout,
                           &ProgramPlayoutController::togglePlayback);
}

bool MainController::Impl::transferItem(quint64 itemId, int playlistNumber, int row, bool copy) {
    if (!copy)
        return playlistModel->moveItemToPlaylist(itemId, playlistNumber, row);
    // The panel tells the operator why a copy is refused.
    if (!playlistPanel || !playlistPanel->allowItemAction(itemId, PlaylistItemAction::CopyItem))
        return false;
    return playlistModel->copyItemToPlaylist(itemId, playlistNumber, row) != 0;
}

// --- adding ------------------------------------------------------------------------------------

void MainController::Impl::registerPlaylistItems() {
    addFilesFromDialog(0);
}

void MainController::Impl::addFilesFromDialog(int playlistNumber) {
    const QString folder =
        tavrin::controllerSetting(QStringLiteral("fileDialog/lastMediaDirectory")).toString();
    const QStringList files = tavrin::getOpenFileNames(
        controllerWindow, tavrin::uiText("file_dialog.add_files.title"), folder,
        tavrin::uiText("file_dialog.media.filter_without_powerpoint"));
    if (!files.isEmpty())
        registerPlaylistPathsImpl(files, true, playlistNumber);
}

void MainController::Impl::registerPlaylistPaths(const QStringList& paths) {
    registerPlaylistPathsImpl(paths, true, 0);
}

void MainController::Impl::registerPlaylistPathsImpl(const QStringList& paths,
                                                     bool rememberDirectory, int playlistNumber) {
    if (!playlistModel || paths.isEmpty())
        return;
    if (playlistNumber < 1)
        playlistNumber = playlistModel->activePlaylistNumber();
    if (rememberDirectory) {
        const QString key = QStringLiteral("fileDialog/lastMediaDirectory");
        const QString folder = QFileInfo(paths.first()).absolutePath();
        QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
        // The same folder again leaves the file alone: writing it flushes it to disk.
        if (settings.value(key).toString() != folder)
            settings.setValue(key, folder);
    }
    QStringList failures;
    for (const QString& path : paths) {
        // A close that began while one of the dialogs below was open takes nothing more.
        if (closeStarted)
            return;
        const QString fileName = QFileInfo(path).fileName();
        const QString suffix = QFileInfo(path).suffix();
        if (suffix.compare(QLatin1String("pptx"), Qt::CaseInsensitive) == 0) {
            failures << QStringLiteral("%1: %2").arg(
                fileName, tavrin::uiText("platform.powerpoint.unavailable"));
            continue;
        }
        if (suffix.compare(QLatin1String("pdf"), Qt::CaseInsensitive) == 0) {
            PdfAddSettings settings;
            if (rememberedPdfSettings) {
                settings = *rememberedPdfSettings;
            } else {
                DocumentAddMethodDialog dialog(QStringLiteral("pdf.add"), QStringLiteral("pdf"),
                                               QStringLiteral("page"), controllerWindow);
                if (dialog.exec() != QDialog::Accepted)
                    continue;
                settings = dialog.documentSettings();
                if (settings.method != 1 && settings.method != 2)
                    settings.method = 0;
                if (settings.rememberForSession)
                    rememberedPdfSettings = settings;
            }
            QString error;
            if (!documentImports->enqueuePdf(path, settings, playlistNumber, &error))
                failures << QStringLiteral("%1: %2").arg(fileName, error);
            continue;
        }
        std::optional<qint64> stillDurationMs;
        if (isPngOrJpegImagePath(path)) {
            if (rememberedImageSettings) {
                stillDurationMs = rememberedImageSettings->displayDurationMs;
            } else {
                const std::optional<ImageAddSettings> chosen = askImageSettings();
                if (!chosen)
                    continue;
                stillDurationMs = chosen->displayDurationMs;
                if (chosen->rememberForSession)
                    rememberedImageSettings = chosen;
            }
        }
        // Whether the path exists and what it holds is for the media probe to find out.
        if (mediaImports->enqueue(path, playlistNumber, stillDurationMs) == 0)
            failures << QStringLiteral("%1: The media item could not be queued.").arg(fileName);
    }
    documentImports->startNext();
    if (!failures.isEmpty())
        userInfo->showWarning(QStringLiteral("PLAYLIST"),
                              tavrin::LocalizedText("playlist.add_media.some_failed"),
                              failures.join(QLatin1Char('\n')));
}

// The still dialog has no parent, so it stays its own window; it is centred on the controller
// window's frame, with the controller window as its transient parent.
std::optional<ImageAddSettings> MainController::Impl::askImageSettings() {
    ImageAddDialog dialog;
    if (QWidget* window = controllerWindow.data()) {
        dialog.winId();
        if (dialog.windowHandle() && window->windowHandle())
            dialog.windowHandle()->setTransientParent(window->windowHandle());
        dialog.adjustSize();
        const QRect frame = window->frameGeometry();
        dialog.move(frame.left() + frame.width() / 2 - dialog.width() / 2,
                    frame.top() + frame.height() / 2 - dialog.height() / 2);
    }
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.settings();
}

void MainController::Impl::addTestPattern(const QString& entry) {
    registerPlaylistPathsImpl({tavrin::testPatterns::path(entry)}, false, 0);
}

// --- removing and bulk changes ----------------------------------------------------------------

bool MainController::Impl::importsPending() const {
    return mediaImports->hasPendingImports()
           || (documentImports && documentImports->hasPendingImports());
}

void MainController::Impl::removePlaylistItem(quint64 itemId) {
    if (!playlistModel || !editSession || !programPlayout)
        return;
    // A document still being converted: its conversion is abandoned with its placeholder.
    if (documentImports->contains(itemId)) {
        documentImports->cancel(itemId, true);
        documentImports->startNext();
        return;
    }
    if (!programPlayout->canRemoveItem(itemId))
        return;
    // The EDIT player may still be letting the item go; the removal then starts over.
    if (editSession->deferItemRemoval(itemId, [this, itemId] { removePlaylistItem(itemId); }))
        return;
    if (!editSession->prepareForItemRemoval(itemId))
        return;
    if (!programPlayout->prepareForItemRemoval(itemId))
        return;
    playlistModel->removeItem(itemId);
}

bool MainController::Impl::clearPlaylist(int playlistNumber, bool* removedAny) {
    if (removedAny)
        *removedAny = false;
    QList<quint64> ids;
    for (int row = 0; row < playlistModel->itemCount(playlistNumber); ++row)
        ids << playlistModel->itemIdAt(playlistNumber, row);
    for (quint64 id : ids) {
        if (!programPlayout->canRemoveItem(id))
            return false;
    }
    for (quint64 id : ids) {
        if (!editSession->prepareForItemRemoval(id))
            return false;
    }
    for (quint64 id : ids) {
        if (!programPlayout->prepareForItemRemoval(id))
            return false;
    }
    // One bulk change; the model stops at the first item it refuses, as single removals would.
    const bool removed = playlistModel->removeItems(ids);
    if (removedAny)
        *removedAny = playlistModel->itemCount(playlistNumber) < ids.size();
    return removed;
}

void MainController::Impl::applyPlaylistBulkOperation(PlaylistBulkOperation operation) {
    if (!playlistPanel || !editSession)
        return;
    if (operation == PlaylistBulkOperation::Undo) {
        undoPlaylistBulkOperation();
        return;
    }
    if (importsPending()) {
        userInfo->showWarning(QStringLiteral("PLAYLIST"),
                              tavrin::LocalizedText("playlist.bulk.pending_imports"));
        return;
    }
    const int playlist = playlistModel->activePlaylistNumber();
    const PlaylistModelSnapshot before = playlistModel->snapshot();
    if (operation == PlaylistBulkOperation::DeletePlaylist && playlistModel->playlists().size() < 2)
        return;
    const bool modeOnly = operation == PlaylistBulkOperation::PlayOnce
                          || operation == PlaylistBulkOperation::RepeatAll
                          || operation == PlaylistBulkOperation::Shuffle;
    if (!modeOnly && programPlayout->bgmIsActive()
        && programPlayout->bgmPlaylistNumber() == playlist) {
        userInfo->showWarning(QStringLiteral("BGM"),
                              tavrin::LocalizedText("playlist.bulk.bgm_active"));
        return;
    }
    if (operation == PlaylistBulkOperation::ClearPlaylist
        || operation == PlaylistBulkOperation::DeletePlaylist) {
        const bool deletePlaylist = operation == PlaylistBulkOperation::DeletePlaylist;
        QList<quint64> ids;
        for (int row = 0; row < playlistModel->itemCount(playlist); ++row)
            ids << playlistModel->itemIdAt(playlist, row);
        for (quint64 id : ids) {
            if (!programPlayout->canRemoveItem(id))
                return;
        }
        // The EDIT item may still be letting go; the clear is finished after its release.
        for (quint64 id : ids) {
            if (editSession->deferItemRemoval(id, [this, playlist, deletePlaylist] {
                    finishDeferredClear(playlist, deletePlaylist);
                }))
                return;
        }
    }
    bool applied = false;
    bool removedAny = false;
    switch (operation) {
        case PlaylistBulkOperation::ClearPlaylist:
            applied = clearPlaylist(playlist, &removedAny);
            break;
        case PlaylistBulkOperation::DeletePlaylist:
            applied = clearPlaylist(playlist, &removedAny)
                      && playlistModel->removeEmptyPlaylist(playlist);
            break;
        default:
            applied = playlistModel->applyBulkPlaybackOperation(
                playlist, PlaylistBulkPlaybackOperation(qint32(operation)));
            if (!applied)
                userInfo->showWarning(QStringLiteral("PLAYLIST"),
                                      tavrin::LocalizedText("playlist.bulk.failed"));
            break;
    }
    // A clear that stopped part-way has still taken items away: they can be brought back.
    if (applied || removedAny)
        playlistModel->rememberBulkOperation(before, playlist);
}

// Runs after the EDIT deck released an item of the playlist; the state then, not the state of the
// request, becomes the undo step. Reports nothing of its own.
void MainController::Impl::finishDeferredClear(int playlistNumber, bool deletePlaylist) {
    if (importsPending())
        return;
    if (programPlayout->bgmIsActive() && programPlayout->bgmPlaylistNumber() == playlistNumber)
        return;
    if (deletePlaylist && playlistModel->playlists().size() < 2)
        return;
    const PlaylistModelSnapshot before = playlistModel->snapshot();
    bool removedAny = false;
    const bool applied = clearPlaylist(playlistNumber, &removedAny)
                         && (!deletePlaylist || playlistModel->removeEmptyPlaylist(playlistNumber));
    if (applied || removedAny)
        playlistModel->rememberBulkOperation(before, playlistNumber);
}

void MainController::Impl::undoPlaylistBulkOperation() {
    if (!playlistModel->hasBulkUndo()) {
        if (playlistPanel)
            playlistPanel->setBulkUndoAvailable(false);
        return;
    }
    if (importsPending()) {
        userInfo->showWarning(QStringLiteral("PLAYLIST"),
                              tavrin::LocalizedText("playlist.bulk.pending_imports"));
        return;
    }
    if (playlistModel->onAirItemId() != 0 || playlistModel->dskItemId() != 0
        || programPlayout->bgmIsActive()) {
        userInfo->showWarning(QStringLiteral("PLAYLIST"),
                              tavrin::LocalizedText("playlist.bulk.undo.playout_active"));
        return;
    }
    QString error;
    bool keptLaterChanges = false;
    if (!playlistModel->undoBulkOperation(&error, &keptLaterChanges))
        userInfo->showError(QStringLiteral("PLAYLIST"),
                            tavrin::LocalizedText("playlist.bulk.undo.failed"), error);
    else if (keptLaterChanges)
        userInfo->showSuccess(QStringLiteral("PLAYLIST"),
                              tavrin::LocalizedText("playlist.bulk.undo.kept_later_changes"));
}
