// The trace of the document and the playout references in the application log, the context of
// every action request, the settings watcher and the log-error watcher.

#include "frame/application_log.h"
#include "frame/controller_settings_location.h"
#include "frame/ui_text.h"
#include "frame/user_info_center.h"
#include "main_window/main_controller_impl.h"
#include "onair/program_playout_controller.h"
#include "playlist/playlist_model.h"
#include "playlist_panel/playlist_panel.h"
#include "settings/controller_settings_snapshot.h"

#include <QAction>
#include <QCoreApplication>
#include <QDebug>
#include <QJsonDocument>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>

#include <algorithm>
#include <utility>

namespace {

constexpr int kItemLogDelayMs = 250;

// The ITEM removed line; any thread.
void writeRemovalLine(quint64 itemId, int row) {
    qInfo() << "ITEM removed" << itemId << "row=" << row;
}

// The ITEM line of a record; any thread.
void writeItemLineOf(const PlaylistItemState& item) {
    const PlaylistItemSettings& s = item.settings;
    // An item without an out point is written as outMs=-1, which sets it apart from an out point
    // at 0. The modes are written as their numeric enum values.
    qInfo() << "ITEM" << item.id << item.filePath << item.displayName
            << "playlist=" << item.playlistNumber << "inMs=" << s.inPointMs
            << "outMs=" << s.outPointMs.value_or(-1) << "startMode=" << int(s.startMode)
            << "endMode=" << int(s.endMode) << "repeat=" << s.repeatCount
            << "repeatEnd=" << int(s.repeatEndMode) << "goto=" << s.gotoTargetItemId
            << "volumeTenthsDb=" << s.nominalVolumeTenthsDb << "fadeIn=" << s.fadeInEnabled
            << s.fadeInDurationMs << "fadeOut=" << s.fadeOutEnabled << s.fadeOutDurationMs
            << "crossfade=" << s.endCrossfadeEnabled << s.endCrossfadeDurationMs;
}
// One timer at this interval drives both the settings comparison and the check for log errors.
constexpr int kWatcherIntervalMs = 500;

// Submenus are followed to any depth and only their entries are collected, not the action that
// opens them. Separators are left out too.
void collectMenuActions(const QList<QAction*>& actions, QList<QAction*>& into) {
    for (QAction* action : actions) {
        if (QMenu* menu = action->menu())
            collectMenuActions(menu->actions(), into);
        else if (!action->isSeparator())
            into << action;
    }
}

}  // namespace

// Must be called before anything else connects to the model, since Qt runs directly connected
// handlers in the order of connection. A handler that reads documentRevision then sees the new
// value. One operation may raise several signals and so advance the counter by more than one; only
// a difference has meaning, not its size.
void MainController::Impl::connectDocumentRevision() {
    // The first connections on the model, so the counter has moved before any later handler.
    const auto bump = [this] { ++documentRevision; };
    connect(playlistModel, &PlaylistModel::itemAdded, this, bump);
    connect(playlistModel, &PlaylistModel::itemRemoved, this, bump);
    connect(playlistModel, &PlaylistModel::itemMoved, this, bump);
    connect(playlistModel, &PlaylistModel::itemMovedToPlaylist, this, bump);
    connect(playlistModel, &PlaylistModel::itemChanged, this, bump);
    connect(playlistModel, &PlaylistModel::playlistAdded, this, bump);
    connect(playlistModel, &PlaylistModel::playlistRemoved, this, bump);
    connect(playlistModel, &PlaylistModel::playlistNameChanged, this, bump);
    connect(playlistModel, &PlaylistModel::playlistModeChanged, this, bump);
    connect(playlistModel, &PlaylistModel::activePlaylistChanged, this, bump);
    connect(playlistModel, &PlaylistModel::modelReset, this, bump);
    connect(playlistModel, &PlaylistModel::macrosChanged, this, bump);
}

// The values are read at the moment of the call, so each request is logged with the state it met.
// Without a playlist panel the selection is given as 0.
QString MainController::Impl::operationContext() const {
    return QStringLiteral("playlist=%1 selected=%2 onAir=%3 edit=%4 dsk=%5 bgm=%6")
        .arg(playlistModel->activePlaylistNumber())
        .arg(playlistPanel ? playlistPanel->selectedItemId() : 0)
        .arg(playlistModel->onAirItemId())
        .arg(playlistModel->editItemId())
        .arg(playlistModel->dskItemId())
        .arg(playlistModel->bgmItemId());
}

void MainController::Impl::writeItemLine(quint64 itemId) const {
    if (const std::optional<PlaylistItemState> item = playlistModel->itemState(itemId))
        writeItemLineOf(*item);
}

void MainController::Impl::writeRemovalLinesInBackground(QList<std::pair<quint64, int>> removals) {
    // With a single writer thread the batches are written in the order they were started, so
    // removal lines and item lines do not mix.
    itemLineWriter.setMaxThreadCount(1);
    // The batch is counted before it starts and uncounted after its last line, so a count of zero
    // means that no started batch is still waiting or writing.
    itemLineBatches.fetch_add(1, std::memory_order_acq_rel);
    itemLineWriter.start([this, removals = std::move(removals)] {
        for (const auto& [itemId, row] : removals)
            writeRemovalLine(itemId, row);
        itemLineBatches.fetch_sub(1, std::memory_order_acq_rel);
    });
}

void MainController::Impl::writeItemLinesInBackground(QList<PlaylistItemState> items) {
    // An empty list is normal here: the timer can fire when the waiting lines were dropped or none
    // is due yet. No batch is started for it.
    if (items.isEmpty())
        return;
    itemLineWriter.setMaxThreadCount(1);
    itemLineBatches.fetch_add(1, std::memory_order_acq_rel);
    // The records are copies moved into the task, so the writer thread never reads the model while
    // the user interface changes it.
    itemLineWriter.start([this, items = std::move(items)] {
        for (const PlaylistItemState& item : items)
            writeItemLineOf(item);
        itemLineBatches.fetch_sub(1, std::memory_order_acq_rel);
    });
}

// Delays an item's line until its settings have been quiet for 250 ms. A slider that changes the
// same item at 0, 100 and 200 ms produces one line, due at 450 ms, instead of three.
void MainController::Impl::scheduleItemLine(quint64 itemId) {
    // The clock's validity doubles as the mark that setup has been done, so the timeout is
    // connected only once.
    if (!itemLineClock.isValid()) {
        itemLineClock.start();
        itemLineTimer.setSingleShot(true);
        connect(&itemLineTimer, &QTimer::timeout, this, [this] { writeDueItemLines(); });
    }
    // An earlier waiting line of this item is removed first, and the new one goes to the end. The
    // two containers must stay in step: each waiting item has one entry in both.
    dropItemLine(itemId);
    const quint64 order = nextItemLineOrder++;
    itemLinesInOrder.emplace(order,
                             PendingItemLine{itemId, itemLineClock.elapsed() + kItemLogDelayMs});
    itemLineOrder.insert(itemId, order);
    // A running timer is not restarted, as it already serves an earlier line. With item A changed
    // at 0 ms and B at 100 ms, it fires at 250 ms, writes A and is set again for the remaining 100
    // ms.
    if (!itemLineTimer.isActive())
        itemLineTimer.start(kItemLogDelayMs);
}

void MainController::Impl::dropItemLine(quint64 itemId) {
    const auto order = itemLineOrder.constFind(itemId);
    if (order == itemLineOrder.cend())
        return;
    // The order number is read through the iterator, so the ordered entry must go before the
    // iterator's own entry is erased.
    itemLinesInOrder.erase(*order);
    itemLineOrder.erase(order);
}

void MainController::Impl::writeDueItemLines() {
    const qint64 now = itemLineClock.elapsed();
    QList<PlaylistItemState> due;
    due.reserve(qsizetype(itemLinesInOrder.size()));
    while (!itemLinesInOrder.empty()) {
        const auto first = itemLinesInOrder.begin();
        // The entries are sorted by the time they fall due, so the first one still waiting ends
        // the search.
        if (first->second.dueMs > now)
            break;
        // The id is copied because the erase below destroys the entry it comes from.
        const quint64 itemId = first->second.itemId;
        itemLinesInOrder.erase(first);
        itemLineOrder.remove(itemId);
        // The record is read now, not when the change was reported, so the line shows the final
        // settings. An item that has disappeared in the meantime is skipped.
        if (const std::optional<PlaylistItemState> item = playlistModel->itemState(itemId))
            due.append(*item);
    }
    // One line is written at once, as it always was; many go to the writer thread.
    if (due.size() == 1)
        writeItemLineOf(due.first());
    else
        writeItemLinesInBackground(std::move(due));
    // Changes are due in the order they came, so the first waiting line is the next one due.
    if (!itemLinesInOrder.empty())
        itemLineTimer.start(int(
            std::clamp<qint64>(itemLinesInOrder.begin()->second.dueMs - now, 0, kItemLogDelayMs)));
}

// Writes the references, every item and the output state when debug mode is switched on, so the
// log lines that follow have a known starting point.
void MainController::Impl::writeDebugSnapshot() const {
    qInfo().noquote() << "DEBUG snapshot"
                      << QStringLiteral("onAir=%1 cue=%2 edit=%3 dsk=%4 bgm=%5")
                             .arg(playlistModel->onAirItemId())
                             .arg(playlistModel->cueItemId())
                             .arg(playlistModel->editItemId())
                             .arg(playlistModel->dskItemId())
                             .arg(playlistModel->bgmItemId());
    for (const PlaylistItemState& item : playlistModel->snapshot().items)
        writeItemLine(item.id);
    qInfo() << "OUTPUT device=" << programPlayout->appliedProgramOutputDevice()
            << "status=" << programPlayout->programOutputDeviceStatusKey();
}

void MainController::Impl::connectLogs() {
    operations->setContextProvider([this] { return operationContext(); });

    connect(playlistModel, &PlaylistModel::itemSettingsChanged, this,
            [this](quint64 itemId, const PlaylistItemSettings&) { scheduleItemLine(itemId); });
    // A removed item loses its waiting line, so no settings line is due for it after its removal
    // has been logged.
    connect(playlistModel, &PlaylistModel::itemRemoved, this,
            [this](quint64 itemId, int) { dropItemLine(itemId); });
    // A reset can bring in a whole document, so its item lines go to the writer thread as one
    // batch.
    connect(playlistModel, &PlaylistModel::modelReset, this,
            [this] { writeItemLinesInBackground(playlistModel->snapshot().items); });

    if (helpMenu) {
        if (auto* debug = helpMenu->findChild<QAction*>(QStringLiteral("debugModeAction"))) {
            connect(debug, &QAction::toggled, this, [this](bool on) {
                if (on)
                    writeDebugSnapshot();
            });
        }
    }

    const auto stateLine = [this](const char* role) {
        // The returned handler keeps only the pointer to the role text, which is valid because
        // string literals are passed below. The cue state is read when the signal arrives, so each
        // role's line also shows it.
        return [this, role](quint64 previous, quint64 current) {
            qInfo().nospace() << "STATE " << role << " previous= " << previous
                              << " current= " << current
                              << " cueState= " << int(playlistModel->cueState());
        };
    };
    connect(playlistModel, &PlaylistModel::onAirStateChanged, this, stateLine("ON_AIR"));
    connect(playlistModel, &PlaylistModel::cueStateChanged, this, stateLine("CUE"));
    connect(playlistModel, &PlaylistModel::editStateChanged, this, stateLine("EDIT"));
    connect(playlistModel, &PlaylistModel::dskStateChanged, this, stateLine("DSK"));
    connect(playlistModel, &PlaylistModel::bgmStateChanged, this, stateLine("BGM"));

    connect(playlistModel, &PlaylistModel::itemAdded, this, [this](quint64 itemId) {
        writeItemLine(itemId);
        const std::optional<PlaylistItemState> item = playlistModel->itemState(itemId);
        if (item)
            qInfo() << "ITEM added" << itemId << item->filePath
                    << "playlist=" << item->playlistNumber;
    });
    // The removals of a bulk change (a cleared playlist of thousands of items) are written by
    // the writer thread, in their order, once the change is complete.
    connect(playlistModel, &PlaylistModel::bulkChangeStarted, this, [this] { ++bulkChanges; });
    // Bulk changes may be nested. For start, start, finish, finish the count goes 1, 2, 1, 0, and
    // only the last finish writes. The exchange leaves an empty list for the next bulk change, and
    // the test for a positive count ignores a finish without a start.
    connect(playlistModel, &PlaylistModel::bulkChangeFinished, this, [this] {
        if (bulkChanges > 0 && --bulkChanges == 0 && !bulkRemovals.isEmpty())
            writeRemovalLinesInBackground(std::exchange(bulkRemovals, {}));
    });
    // The row is the one reported at the time of removal, so collected entries must keep their
    // order to make sense.
    connect(playlistModel, &PlaylistModel::itemRemoved, this, [this](quint64 itemId, int row) {
        if (bulkChanges > 0)
            bulkRemovals.append({itemId, row});
        else
            writeRemovalLine(itemId, row);
    });
    connect(playlistModel, &PlaylistModel::itemReplaced, this, [this](quint64 itemId) {
        writeItemLine(itemId);
        qInfo() << "ITEM replaced" << itemId;
    });

    if (menuBar) {
        QList<QAction*> entries;
        // The menus are walked once, so only entries that exist at this moment are logged when
        // triggered.
        collectMenuActions(menuBar->actions(), entries);
        for (QAction* entry : entries) {
            // Connected last, so the line follows the entry's own handlers.
            connect(entry, &QAction::triggered, this, [entry](bool checked) {
                qInfo() << "MENU" << entry->objectName() << entry->text() << "checked=" << checked;
            });
        }
    }

    watcherTimer.setInterval(kWatcherIntervalMs);
    connect(&watcherTimer, &QTimer::timeout, this, [this] { watchSettingsAndLog(); });
    watcherTimer.start();
    // The last line at quit is compared with an object of its own. The settings are therefore
    // written at quit even if the watcher has already logged the same values, as long as that
    // object is still empty.
    connect(qApp, &QCoreApplication::aboutToQuit, this,
            [this] { logSettingsIfChanged(loggedSettingsAtQuit); });
}

// Builds a fresh snapshot from the settings file and writes it only when it differs from the one
// the caller keeps. The caller's object is updated, so the watcher and the quit handler each
// follow their own history.
void MainController::Impl::logSettingsIfChanged(QJsonObject& lastLogged) const {
    QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
    const QJsonObject snapshot = tavrin::controllerSettingsSnapshot(settings);
    // An empty snapshot is neither logged nor remembered, so the next usable one is still compared
    // with the last line written.
    if (snapshot.isEmpty() || snapshot == lastLogged)
        return;
    lastLogged = snapshot;
    qInfo().noquote() << "SETTINGS"
                      << QString::fromUtf8(QJsonDocument(snapshot).toJson(QJsonDocument::Compact));
}

void MainController::Impl::watchSettingsAndLog() {
    logSettingsIfChanged(loggedSettings);
    // A broken log disk is told to the operator once per new error text, and so is its end.
    const QString error = tavrin::applicationLogError();
    // Only a change goes further. If the error goes from empty to "disk full", one warning is
    // shown; the same text on later ticks returns here; back to empty shows the resumed message
    // once.
    if (error == reportedLogError)
        return;
    const bool resumed = error.isEmpty();
    reportedLogError = error;
    if (resumed)
        userInfo->showSuccess(
            QStringLiteral("SYSTEM"),
            QStringLiteral("Log writing resumed in %1").arg(tavrin::applicationLogDirectory()));
    else
        userInfo->showWarning(QStringLiteral("SYSTEM"), tavrin::uiText("logs.failed").arg(error));
}
