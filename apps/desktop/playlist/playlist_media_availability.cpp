/*
 * Finds out which playlist files are missing without blocking the GUI thread. refresh copies the
 * ids and paths to check into a scan and hands it to a detached worker; a 25 ms timer polls it
 * through finishScan, which installs the result and reports each changed mark. Every change of the
 * items raises a generation number, and a result from an older generation is dropped. A check that
 * runs past the time-out is abandoned with its worker, so that one dead path cannot stop later
 * scans.
 */
#include "playlist/playlist_media_availability.h"

#include <QHash>
#include <QList>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "playlist/playlist_model.h"
#include "playlist/playlist_model_impl.h"

namespace {

constexpr int kRefreshIntervalMs = 5000;
constexpr int kWatchIntervalMs = 25;
constexpr int kRescanPauseMs = 250;

// Steady clock, so that setting the system time can neither trigger nor delay the time-out.
qint64 steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Shared by the GUI thread and one worker. The GUI thread writes `items` and `skippedPaths`
// before the worker starts; the worker writes `offline` and `completed` before it sets `done`.
struct MediaAvailabilityScan {
    struct Item {
        quint64 itemId = 0;
        QString path;
    };

    // The model's generation when the items were copied; finishScan compares it with the current
    // one.
    quint64 generation = 0;
    QList<Item> items;
    // Paths whose check still hangs in an earlier worker: offline without asking again.
    QSet<QString> skippedPaths;
    QSet<quint64> offline;
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    // False when the scan was cancelled or a check threw, as `offline` may then be incomplete.
    bool completed = false;
    // Row in `items` whose check is running now, -1 between checks.
    std::atomic<int> currentIndex{-1};
    std::atomic<qint64> currentStartMs{0};
};

namespace {

void runScan(const std::shared_ptr<MediaAvailabilityScan>& scan,
             const PlaylistMediaAvailability::Check& check) {
    // One answer per path, so a file used by ten items is checked once.
    QHash<QString, bool> answers;
    bool failed = false;
    try {
        for (int i = 0; i < scan->items.size(); ++i) {
            // Cancelling takes effect only between items; a check that is already running cannot
            // be interrupted.
            if (scan->cancel.load(std::memory_order_acquire)) {
                break;
            }
            const MediaAvailabilityScan::Item& item = scan->items.at(i);
            auto known = answers.constFind(item.path);
            bool available = false;
            if (known != answers.constEnd()) {
                available = *known;
            } else if (!scan->skippedPaths.contains(item.path)) {
                // The start time goes in before the index: a reader that sees index i through its
                // acquire load then also sees the time that belongs to it.
                scan->currentStartMs.store(steadyNowMs(), std::memory_order_release);
                scan->currentIndex.store(i, std::memory_order_release);
                available = check(item.path);
                scan->currentIndex.store(-1, std::memory_order_release);
                answers.insert(item.path, available);
            }
            if (!available) {
                scan->offline.insert(item.itemId);
            }
        }
    } catch (...) {
        failed = true;
    }
    scan->completed = !failed && !scan->cancel.load(std::memory_order_acquire);
    // Must stay the last write: its release makes `offline` and `completed` visible to the GUI
    // thread once that has seen `done`.
    scan->done.store(true, std::memory_order_release);
}

}  // namespace

struct PlaylistMediaAvailability::Impl {
    struct Abandoned {
        std::shared_ptr<MediaAvailabilityScan> scan;
        QString hungPath;
    };

    PlaylistModel* model = nullptr;
    Check check;
    int timeoutMs = 10000;
    QSet<quint64> offline;
    std::shared_ptr<MediaAvailabilityScan> running;
    // Scans whose check hung past the time-out; their workers end on their own.
    QList<Abandoned> abandoned;
    QTimer* watchTimer = nullptr;
    QTimer* refreshTimer = nullptr;
    // A scan cancelled by a change of the items starts again after a short pause, so that a
    // burst of changes (adds, a long import) costs one new scan, not one per change.
    QTimer* rescanTimer = nullptr;
    quint64 generation = 0;
    bool rescanPending = false;
    bool shutdownRequested = false;

    void installResult(const MediaAvailabilityScan& scan);
    // Drops abandoned scans whose hung check has returned; true when any did.
    bool pruneAbandoned();
};

// The timers belong to the model and run on its thread. The periodic refresh starts at once, the
// watch timer only together with a scan.
PlaylistMediaAvailability::PlaylistMediaAvailability(PlaylistModel* model, Check check,
                                                     int timeoutMs)
    : d(std::make_unique<Impl>()) {
    d->model = model;
    d->check = std::move(check);
    d->timeoutMs = timeoutMs;
    d->watchTimer = new QTimer(model);
    d->watchTimer->setInterval(kWatchIntervalMs);
    QObject::connect(d->watchTimer, &QTimer::timeout, model, [this] { finishScan(); });
    d->refreshTimer = new QTimer(model);
    d->refreshTimer->setTimerType(Qt::CoarseTimer);
    d->refreshTimer->setInterval(kRefreshIntervalMs);
    QObject::connect(d->refreshTimer, &QTimer::timeout, model, [this] { refresh(); });
    d->refreshTimer->start();
    d->rescanTimer = new QTimer(model);
    d->rescanTimer->setSingleShot(true);
    d->rescanTimer->setInterval(kRescanPauseMs);
    QObject::connect(d->rescanTimer, &QTimer::timeout, model, [this] { refresh(); });
    auto invalidate = [this] { invalidateScan(); };
    QObject::connect(model, &PlaylistModel::itemAdded, model, invalidate);
    QObject::connect(model, &PlaylistModel::itemRemoved, model, invalidate);
    QObject::connect(model, &PlaylistModel::itemReplaced, model, invalidate);
    QObject::connect(model, &PlaylistModel::modelReset, model, invalidate);
}

// Does not wait for the worker, which shares ownership of its scan and has its own copy of the
// check. The timers are deleted here because their handlers capture `this`.
PlaylistMediaAvailability::~PlaylistMediaAvailability() {
    if (d->running) {
        d->running->cancel.store(true, std::memory_order_release);
    }
    delete d->watchTimer;
    delete d->refreshTimer;
    delete d->rescanTimer;
}

bool PlaylistMediaAvailability::isOffline(quint64 itemId) const {
    return d->offline.contains(itemId);
}

// Sends no signal; a caller that needs one has to emit it.
void PlaylistMediaAvailability::setOffline(quint64 itemId, bool offline) {
    if (offline) {
        d->offline.insert(itemId);
    } else {
        d->offline.remove(itemId);
    }
}

void PlaylistMediaAvailability::replaceOffline(QSet<quint64> offline) {
    d->offline = std::move(offline);
}

// Makes the running scan's result worthless and asks for another. With no scan running, only the
// number changes and the next refresh picks up the new items.
void PlaylistMediaAvailability::invalidateScan() {
    ++d->generation;
    if (d->running) {
        d->running->cancel.store(true, std::memory_order_release);
        d->rescanPending = true;
    }
}

void PlaylistMediaAvailability::refresh() {
    if (d->shutdownRequested) {
        return;
    }
    // Sent before the generation and the items are read, so that changes made by receivers are
    // part of this scan.
    Q_EMIT d->model->mediaAvailabilityCheckRequested();
    // One current scan at a time; the request is remembered and served when this one ends.
    if (d->running) {
        d->rescanPending = true;
        return;
    }
    auto scan = std::make_shared<MediaAvailabilityScan>();
    scan->generation = d->generation;
    const PlaylistModel::Impl& model = *d->model->d;
    scan->items.reserve(model.items.size());
    for (auto it = model.items.constBegin(); it != model.items.constEnd(); ++it) {
        // Live devices have no file to look for, and converting items are left out too;
        // installResult keeps the marks of both.
        if (it->sourceType != PlaylistSourceType::Uvc && !model.isConverting(it.key())) {
            scan->items.append({it.key(), it->filePath});
        }
    }
    if (scan->items.isEmpty()) {
        return;
    }
    for (const Impl::Abandoned& abandoned : std::as_const(d->abandoned)) {
        scan->skippedPaths.insert(abandoned.hungPath);
    }
    try {
        // The thread gets copies of the shared pointer and of the check, so it can outlive this
        // object.
        std::thread(runScan, scan, d->check).detach();
    } catch (const std::system_error&) {
        return;  // no thread to be had now; the next refresh tries again
    }
    d->rescanPending = false;
    d->running = scan;
    d->watchTimer->start();
}

bool PlaylistMediaAvailability::Impl::pruneAbandoned() {
    const auto before = abandoned.size();
    abandoned.removeIf(
        [](const Abandoned& a) { return a.scan->done.load(std::memory_order_acquire); });
    return abandoned.size() != before;
}

void PlaylistMediaAvailability::Impl::installResult(const MediaAvailabilityScan& scan) {
    const PlaylistModel::Impl& m = *model->d;
    QSet<quint64> next = scan.offline;
    // Live devices and converting items are not scanned; their marks carry over.
    for (const quint64 id : std::as_const(offline)) {
        auto item = m.items.constFind(id);
        if (item != m.items.constEnd()
            && (item->sourceType == PlaylistSourceType::Uvc || m.isConverting(id))) {
            next.insert(id);
        }
    }
    // Ids whose mark differs between the two sets. From {1, 2} to {2, 3}, item 1 is reported as
    // back, item 3 as offline, and 2 not at all.
    QList<quint64> changed;
    for (const quint64 id : std::as_const(offline)) {
        if (!next.contains(id)) {
            changed.append(id);
        }
    }
    for (const quint64 id : std::as_const(next)) {
        if (!offline.contains(id)) {
            changed.append(id);
        }
    }
    // The whole set is replaced before the first signal, so a receiver that asks about another
    // item gets the new answer.
    offline = std::move(next);
    const quint64 installedGeneration = scan.generation;
    for (const quint64 id : std::as_const(changed)) {
        if (generation != installedGeneration) {
            break;  // a receiver changed the model; the rest waits for the next scan
        }
        Q_EMIT model->itemMediaAvailabilityChanged(id, offline.contains(id));
    }
}

void PlaylistMediaAvailability::finishScan() {
    // A returned check frees its path, which is no longer skipped; the refresh further down asks
    // for it again.
    const bool hungCheckReturned = d->pruneAbandoned();
    if (!d->running) {
        if (d->abandoned.isEmpty()) {
            d->watchTimer->stop();
        }
        if (hungCheckReturned) {
            refresh();
        }
        return;
    }
    // An own reference keeps the scan alive after `running` is reset below.
    const std::shared_ptr<MediaAvailabilityScan> scan = d->running;
    if (!scan->done.load(std::memory_order_acquire)) {
        if (d->shutdownRequested || scan->cancel.load(std::memory_order_acquire)) {
            return;
        }
        const int index = scan->currentIndex.load(std::memory_order_acquire);
        // With a time-out of 10000, a check that has run for 9999 ms may go on; at 10000 ms it
        // counts as hung.
        if (index < 0
            || steadyNowMs() - scan->currentStartMs.load(std::memory_order_acquire)
                   < d->timeoutMs) {
            return;
        }
        const MediaAvailabilityScan::Item hung = scan->items.at(index);
        if (scan->generation == d->generation) {
            const auto item = d->model->itemState(hung.itemId);
            if (item && item->filePath == hung.path) {
                d->model->setFileMediaOffline(hung.itemId);
            }
        }
        // Stops the worker from going on to the remaining items if the check does return.
        scan->cancel.store(true, std::memory_order_release);
        // A dead network mount may never answer: later scans go on without this worker and
        // skip its path until the check returns.
        d->abandoned.append({scan, hung.path});
        d->running.reset();
        if (std::exchange(d->rescanPending, false)) {
            refresh();
        }
        return;
    }
    // Everything is settled before installResult sends signals: a receiver that calls refresh can
    // then start a new scan and restart the watch timer, which nothing below stops again.
    d->running.reset();
    if (d->abandoned.isEmpty()) {
        d->watchTimer->stop();
    }
    const bool pending = std::exchange(d->rescanPending, false);
    if (scan->completed && scan->generation == d->generation) {
        d->installResult(*scan);
    }
    if (hungCheckReturned) {
        // This scan still skipped the path whose check has now returned, so the next one starts
        // without the pause.
        refresh();
    } else if (pending && !d->rescanTimer->isActive()) {
        d->rescanTimer->start();
    }
}

void PlaylistMediaAvailability::requestShutdown() {
    d->rescanPending = false;
    d->shutdownRequested = true;
    if (d->running) {
        d->running->cancel.store(true, std::memory_order_release);
    }
}

// There is no waiting after a shutdown request: the worker is detached and works on its own scan.
bool PlaylistMediaAvailability::shutdownComplete() const {
    if (d->shutdownRequested || !d->running) {
        return true;
    }
    return d->running->done.load(std::memory_order_acquire);
}
