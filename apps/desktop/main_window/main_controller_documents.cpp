// The playlist document commands of the File menu (export, import, restore of the previous
// session) and the previous-session file written at close. Files are read and written only on
// the background file queue; an import is applied on the GUI thread only when no newer restore
// has started and the playlist has not changed while the file was read.

#include "documents/document_import_queue.h"
#include "edit/edit_session_controller.h"
#include "frame/application_log.h"
#include "frame/background_io_queue.h"
#include "frame/controller_settings_location.h"
#include "frame/file_dialogs.h"
#include "frame/localized_text.h"
#include "frame/network_time_clock.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"
#include "frame/user_info_center.h"
#include "macros/macro_runner.h"
#include "main_window/main_controller_impl.h"
#include "main_window/previous_session_record.h"
#include "onair/program_playout_controller.h"
#include "playlist/media_import_queue.h"
#include "playlist/playlist_model.h"
#include "playlist_panel/playlist_panel.h"
#include "settings/saved_time_settings.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QTimeZone>
#include <QWidget>

namespace {

constexpr int kRestoreRetryMs = 25;
const char kLastPlaylistDirectoryKey[] = "fileDialog/lastPlaylistDirectory";

// Empty when the system offers no writable application-local data folder.
QString previousSessionFilePath() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (folder.isEmpty())
        return QString();
    return QDir(folder).filePath(QStringLiteral("previous-session.json"));
}

void storeLastPlaylistDirectory(const QString& filePath) {
    QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
    settings.setValue(QLatin1String(kLastPlaylistDirectoryKey), QFileInfo(filePath).absolutePath());
}

// The writers' failure texts end with the system's reason, on a line of its own.
QString systemReason(const QString& failure) {
    return failure.section(QLatin1Char('\n'), -1).trimmed();
}

// How the operator reads the time of a session and of a failed save: in the zone of the
// CURRENT TIME clock the message appears under, which need not be the computer's.
QString sessionTime(const QDateTime& time, const PlaylistPanel* panel) {
    const tavrin::NetworkTimeClock* clock = panel ? panel->networkTimeClock() : nullptr;
    const QTimeZone zone = clock ? clock->timeZone() : tavrin::savedClockTimeZone();
    return time.toTimeZone(zone).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// Writes the previous-session document; the failure text, empty on success. A failure is also
// noted for the next start, which tells the operator: a log line is not enough, as a full disk
// takes it too.
QString writePreviousSessionFile(const QString& path, const PlaylistModelSnapshot& snapshot) {
    QString failure;
    if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).absolutePath()))
        failure = QStringLiteral("Could not create the previous-session directory.");
    else
        PlaylistDocumentIo::writeFile(path, snapshot, &failure);
    QString recordError;
    if (!failure.isEmpty() && !path.isEmpty()
        && !tavrin::writeUnsavedSessionRecord(tavrin::unsavedSessionRecordPath(path),
                                              {QDateTime::currentDateTimeUtc(), failure},
                                              &recordError))
        failure += QStringLiteral(" (the next start cannot tell it either: %1)").arg(recordError);
    return failure;
}

void logPreviousSessionFailure(const QString& failure) {
    if (!failure.isEmpty())
        tavrin::writeApplicationLog(
            QStringLiteral("WARN"), QStringLiteral("PLAYLIST"),
            QStringLiteral("Could not save the previous session: %1").arg(failure));
}

// What the start found of the last close.
struct LastCloseFinding {
    std::optional<tavrin::UnsavedSessionRecord> unsaved;
    QDateTime sessionSavedAt;  // of the session that is kept; invalid without one
    QString slotError;         // why the note of a later failure could not be made ready
};

}  // namespace

void MainController::Impl::exportPlaylist() {
    if (!playlistModel)
        return;
    if (importsPending()) {
        showImportOperationUnavailable("menu.file.export_playlist");
        return;
    }
    const QString folder =
        tavrin::controllerSetting(QLatin1String(kLastPlaylistDirectoryKey)).toString();
    const QString name =
        QStringLiteral("tavrin-export-%1.json")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmm")));
    const QString proposed = folder.isEmpty() ? name : QDir(folder).filePath(name);
    const QString chosen = tavrin::getSaveFileName(
        controllerWindow, tavrin::uiText("file_dialog.export_playlist.title"), proposed,
        tavrin::uiText("file_dialog.playlist.filter"));
    if (chosen.isEmpty())
        return;
    exportPlaylistTo(chosen);
}

void MainController::Impl::exportPlaylistTo(const QString& chosenPath) {
    if (!playlistModel || chosenPath.isEmpty())
        return;
    // Only a name without any suffix gets one; "list.txt" stays "list.txt".
    QString path = chosenPath;
    if (QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".json");
    const PlaylistModelSnapshot snapshot = playlistModel->snapshot();
    auto writeError = std::make_shared<QString>();
    backgroundIo->enqueue(
        [path, snapshot, writeError] {
            PlaylistDocumentIo::writeFile(path, snapshot, writeError.get());
        },
        [this, path, writeError, playlists = snapshot.playlists.size(),
         items = snapshot.items.size()](const QString& queueError) {
            const QString failure = queueError.isEmpty() ? *writeError : queueError;
            if (!failure.isEmpty()) {
                userInfo->showError(QStringLiteral("PLAYLIST"),
                                    tavrin::LocalizedText("playlist.export.failed_reason")
                                        .arg(systemReason(failure)),
                                    failure);
                return;
            }
            storeLastPlaylistDirectory(path);
            userInfo->showSuccess(QStringLiteral("PLAYLIST"),
                                  tavrin::LocalizedText("playlist.export.succeeded")
                                      .arg(qint64(playlists))
                                      .arg(qint64(items)));
        });
}

void MainController::Impl::importPlaylist() {
    if (macroBlocksRestore())
        return;
    if (!playlistModel || !editSession || !programPlayout)
        return;
    if (importsPending()) {
        showImportOperationUnavailable("menu.file.import_playlist");
        return;
    }
    const QString chosen = tavrin::getOpenFileName(
        controllerWindow, tavrin::uiText("file_dialog.import_playlist.title"),
        tavrin::controllerSetting(QLatin1String(kLastPlaylistDirectoryKey)).toString(),
        tavrin::uiText("file_dialog.playlist.filter"));
    if (chosen.isEmpty())
        return;
    importPlaylistFile(chosen);
}

bool MainController::Impl::importPlaylistFile(const QString& path) {
    if (!restorePlaylistFile(path, PlaylistRestoreSource::Import))
        return false;
    // The folder is kept as soon as the read is queued, whatever the file turns out to hold.
    storeLastPlaylistDirectory(path);
    return true;
}

void MainController::Impl::restorePreviousSession() {
    if (macroBlocksRestore())
        return;
    if (importsPending()) {
        showImportOperationUnavailable("menu.file.restore_previous_session");
        return;
    }
    const QString path = previousSessionFilePath();
    if (path.isEmpty()) {
        userInfo->showError(QStringLiteral("PLAYLIST"),
                            tavrin::LocalizedText("playlist.restore_previous.failed"),
                            QStringLiteral("The local application data directory is unavailable."));
        return;
    }
    // A missing file is the reader's to report.
    restorePlaylistFile(path, PlaylistRestoreSource::PreviousSession);
}

bool MainController::Impl::restorePlaylistFile(const QString& path, PlaylistRestoreSource source) {
    if (macroBlocksRestore() || closeStarted || importsPending())
        return false;
    // A read still running for an earlier restore stops at its next check.
    if (restoreCancel)
        restoreCancel->store(true, std::memory_order_release);
    restoreCancel = std::make_shared<std::atomic<bool>>(false);
    ++restoreGeneration;
    auto pending = std::make_shared<PendingPlaylistRestore>();
    pending->path = path;
    pending->source = source;
    pending->generation = restoreGeneration;
    pending->documentRevision = documentRevision;
    return backgroundIo->enqueue(
        [pending, cancel = restoreCancel] {
            pending->prepared = PlaylistDocumentIo::readForRestore(
                pending->path, &pending->errorText, cancel.get());
            // The operator is told which session came back: a close that could not save leaves
            // an older one.
            if (pending->prepared && pending->source == PlaylistRestoreSource::PreviousSession)
                pending->savedAt = QFileInfo(pending->path).lastModified();
        },
        [this, pending](const QString& queueError) {
            if (!queueError.isEmpty())
                pending->errorText = queueError;
            finishPlaylistRestore(pending);
        });
}

void MainController::Impl::finishPlaylistRestore(
    const std::shared_ptr<PendingPlaylistRestore>& pending) {
    const bool previous = pending->source == PlaylistRestoreSource::PreviousSession;
    const char* failedId = previous ? "playlist.restore_previous.failed" : "playlist.import.failed";
    const QString source = QStringLiteral("PLAYLIST");
    if (closeStarted || pending->generation != restoreGeneration)
        return;
    if (macroBlocksRestore())
        return;
    if (!pending->prepared || !pending->errorText.isEmpty()) {
        userInfo->showError(source, tavrin::LocalizedText(failedId), pending->errorText);
        return;
    }
    if (importsPending() || documentRevision != pending->documentRevision) {
        userInfo->showError(
            source, tavrin::LocalizedText(failedId),
            QStringLiteral(
                "The playlist changed while the file was being read. Please import it again."));
        return;
    }
    if (playlistModel->onAirItemId() != 0 || playlistModel->dskItemId() != 0
        || programPlayout->bgmIsActive()) {
        userInfo->showWarning(
            source, tavrin::LocalizedText(previous ? "playlist.restore_previous.playout_active"
                                                   : "playlist.import.playout_active"));
        return;
    }
    // The decks let go of the cued and EDIT items first; each reports its own refusal.
    if (const quint64 cued = playlistModel->cueItemId();
        cued != 0 && !programPlayout->prepareForItemRemoval(cued))
        return;
    const quint64 editItem = playlistModel->editItemId();
    if (editSession->deferItemRemoval(editItem, [] {})) {
        QTimer::singleShot(kRestoreRetryMs, this,
                           [this, pending] { finishPlaylistRestore(pending); });
        return;
    }
    if (editItem != 0 && !editSession->prepareForItemRemoval(editItem))
        return;
    const PlaylistModelSnapshot& snapshot = pending->prepared->snapshot;
    QString error;
    if (!playlistModel->restoreSnapshot(snapshot, &error, &pending->prepared->unavailableItemIds)) {
        userInfo->showError(source, tavrin::LocalizedText(failedId), error);
        return;
    }
    tavrin::LocalizedText succeeded(!previous ? "playlist.import.succeeded"
                                    : pending->savedAt.isValid()
                                        ? "playlist.restore_previous.succeeded_saved"
                                        : "playlist.restore_previous.succeeded");
    succeeded = succeeded.arg(qint64(snapshot.playlists.size())).arg(qint64(snapshot.items.size()));
    if (previous && pending->savedAt.isValid())
        succeeded = succeeded.arg(sessionTime(pending->savedAt, playlistPanel));
    userInfo->showSuccess(source, succeeded);
}

bool MainController::Impl::macroBlocksRestore() {
    if (!macroRunner || !macroRunner->isActive())
        return false;
    const bool japanese =
        languageManager && languageManager->currentLanguage() == tavrin::UiLanguage::Japanese;
    userInfo->showWarning(
        QStringLiteral("MACRO"),
        tavrin::LocalizedText::fromRaw(
            japanese ? QStringLiteral("プレイリストの読込・復元前にマクロを停止してください。")
                     : QStringLiteral("Stop the macro before importing or restoring a playlist.")));
    return true;
}

void MainController::Impl::showImportOperationUnavailable(const char* actionTextId) {
    if (!userInfo)
        return;
    userInfo->showWarning(QStringLiteral("PLAYLIST"),
                          tavrin::LocalizedText("playlist.conversion.playlist_action_unavailable")
                              .arg(tavrin::uiText(actionTextId)));
}

void MainController::Impl::tellUnsavedPreviousSession() {
    const QString path = previousSessionFilePath();
    if (path.isEmpty())
        return;
    auto finding = std::make_shared<LastCloseFinding>();
    backgroundIo->enqueue(
        [path, finding] {
            finding->unsaved = tavrin::takeUnsavedSessionRecord(
                tavrin::unsavedSessionRecordPath(path), &finding->slotError);
            const QFileInfo session(path);
            if (session.isFile())
                finding->sessionSavedAt = session.lastModified();
        },
        [this, finding](const QString&) {
            if (!finding->slotError.isEmpty())
                tavrin::writeApplicationLog(
                    QStringLiteral("WARN"), QStringLiteral("PLAYLIST"),
                    QStringLiteral("A close that cannot save the previous session may not be "
                                   "told at the next start: %1")
                        .arg(finding->slotError));
            if (!finding->unsaved)
                return;
            const tavrin::UnsavedSessionRecord& unsaved = *finding->unsaved;
            const bool older = finding->sessionSavedAt.isValid();
            tavrin::LocalizedText notice =
                tavrin::LocalizedText(older ? "playlist.previous_session.unsaved"
                                            : "playlist.previous_session.unsaved_none")
                    .arg(sessionTime(unsaved.failedAt, playlistPanel))
                    .arg(systemReason(unsaved.reason));
            if (older)
                notice = notice.arg(sessionTime(finding->sessionSavedAt, playlistPanel));
            userInfo->showWarning(QStringLiteral("PLAYLIST"), notice, unsaved.reason);
        });
}

void MainController::Impl::savePreviousSession() {
    if (previousSessionSaved || !playlistModel)
        return;
    previousSessionSaved = true;
    const QString path = previousSessionFilePath();
    const PlaylistModelSnapshot snapshot = playlistModel->snapshot();
    auto failure = std::make_shared<QString>();
    previousSessionClaim = std::make_shared<std::atomic<bool>>(false);
    backgroundIo->enqueue(
        [path, snapshot, failure, claim = previousSessionClaim] {
            if (!claim->exchange(true))
                *failure = writePreviousSessionFile(path, snapshot);
        },
        [failure](const QString& queueError) {
            logPreviousSessionFailure(queueError.isEmpty() ? *failure : queueError);
        });
}

// The destructor's save: the file queue never runs again once the event loop has ended, so the
// file is written here unless the queued save already started.
void MainController::Impl::writePreviousSessionInline() {
    if (!playlistModel)
        return;
    if (previousSessionSaved && (!previousSessionClaim || previousSessionClaim->exchange(true)))
        return;
    previousSessionSaved = true;
    logPreviousSessionFailure(
        writePreviousSessionFile(previousSessionFilePath(), playlistModel->snapshot()));
}
