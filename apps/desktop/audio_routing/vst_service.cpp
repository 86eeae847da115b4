/*
 * Runs one VST3 plug-in per slot in its own add-on process and swaps instances so that the running
 * one stays in place until its replacement reports ready. A selection starts as a candidate; a 100
 * ms monitor polls it, commits it to the active place and publishes its bridge, while the
 * displaced instance is retired until its last state checkpoint is handled or times out. Control
 * data passes through JSON files in a per-instance work folder, live status through the bridge's
 * shared transport. Verified state snapshots are copied to a file per selection and fed to the
 * next start. A plug-in scan runs beside this on a timer of its own.
 */
#include "audio_routing/vst_service.h"

#include "addons/addon_loader.h"
#include "addons/addon_registry.h"
#include "audio_routing/vst_bridge.h"
#include "audio_routing/vst_state.h"
#include "frame/controller_settings_location.h"
#include "platform/processes/child_start.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <unistd.h>

#include <vector>

namespace tavrin {
namespace {

// Indexed by the slot's integer value, so the order here has to match the enumerators. The
// lower-case forms also go into settings keys and saved-state file names, so changing a name
// orphans what users have stored.
const char* const kSlotNames[3] = {"EDIT", "ITEM", "MASTER"};
constexpr VstSlot kSlots[3] = {VstSlot::EDIT, VstSlot::ITEM, VstSlot::MASTER};
constexpr qint64 kStatusLimitBytes = 4096;

QString slotName(VstSlot slot) {
    return QString::fromLatin1(kSlotNames[int(slot)]);
}

// Builds the settings key from the slot and field, for example MASTER with "uid" gives
// "audio/vst/master/uid".
QString key(VstSlot slot, const char* name) {
    return QStringLiteral("audio/vst/%1/%2").arg(slotName(slot).toLower(), QLatin1String(name));
}

QJsonObject readStatus(const QString& folder) {
    return vststate::read(folder + QStringLiteral("/status.json"), kStatusLimitBytes);
}

// One plug-in instance together with what the user sees of it. Instances are moved between the
// candidate, active and retired places, but `process` is a raw pointer that a move merely copies.
// The source must therefore be reset to Slot() afterwards, or two slots would claim the same
// process.
struct Slot {
    QString path;
    QString uid;
    QString statusKey = QStringLiteral("vst.inactive");
    QString detail;
    QString applyError;
    QProcess* process = nullptr;
    std::shared_ptr<vst::Bridge> bridge;
    QElapsedTimer startTimer;
    QElapsedTimer heartbeatTimer;
    qint64 lastHeartbeat = 0;
    qint64 lastEditorResult = 0;
    int lastTimelyReplies = 0;
    bool bypassed = false;
    // Exchange folder for request, status, snapshot and input files. QTemporaryDir deletes it with
    // the last reference, so anything worth keeping must be collected before this is dropped.
    std::shared_ptr<QTemporaryDir> workFolder;
    QString savedStatePath;
    QString stateError;
    // Two independent counters are tracked here: `savedSerial` is the newest snapshot already
    // copied to the saved file, while `requestedSerial` and `handledRequest` pair a checkpoint
    // request with the add-on's answer to it.
    int savedSerial = 0;
    int requestedSerial = 0;
    int handledRequest = 0;
    // Stays false until commit(), so a candidate is never asked for a checkpoint and never writes
    // over the saved state.
    bool stateCapable = false;
    bool freshStart = false;
    QElapsedTimer retireTimer;
};

QString statePath(const Slot& s, const QString& name) {
    return s.workFolder ? s.workFolder->path() + QLatin1Char('/') + name : QString();
}

// Asks for a checkpoint by writing the next request number. It does not wait: collectState() later
// learns from the status file that the number was handled. Does nothing for an instance that
// cannot save state.
void requestState(Slot& s) {
    if (!s.workFolder || !s.stateCapable)
        return;
    ++s.requestedSerial;
    if (!vststate::write(statePath(s, QStringLiteral("request.json")),
                         QJsonObject{{QStringLiteral("request"), s.requestedSerial}}))
        s.stateError = QStringLiteral("Could not request a plug-in state checkpoint.");
}

// Copies a newer snapshot from the work folder to the saved file and returns the current state
// error, empty when there is none. With savedSerial 3 and a status serial of 4, the snapshot must
// also carry serial 4 and match this path and class before it replaces the saved file; a serial of
// 3 or less causes no copying.
QString collectState(Slot& s) {
    if (!s.workFolder || !s.stateCapable)
        return {};
    const QJsonObject status =
        vststate::read(statePath(s, QStringLiteral("status.json")), vststate::kMaxStatusBytes);
    s.handledRequest = status.value(QStringLiteral("request")).toInt();
    const int serial = status.value(QStringLiteral("serial")).toInt();
    if (serial > s.savedSerial) {
        const QJsonObject snapshot =
            vststate::read(statePath(s, QStringLiteral("snapshot.json")), vststate::kMaxStateBytes);
        if (snapshot.value(QStringLiteral("serial")).toInt(-1) != serial)
            return {};  // not complete yet; the next check tries again
        if (vststate::valid(snapshot, s.path, s.uid)) {
            const QString folder = QFileInfo(s.savedStatePath).absolutePath();
            if (QDir().mkpath(folder) && vststate::write(s.savedStatePath, snapshot)) {
                QFile::setPermissions(folder,
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
                s.savedSerial = serial;
                s.stateError.clear();
                qInfo().noquote() << "VST_STATE_SAVED" << s.savedStatePath << s.uid
                                  << "serial=" << serial;
            } else {
                s.stateError = QStringLiteral(
                    "Could not save the plug-in adjustments. Check free disk space and folder "
                    "permissions.");
            }
        } else {
            s.stateError = QStringLiteral("The plug-in produced an invalid state snapshot.");
        }
    }
    // A failure the add-on reports itself takes precedence. Otherwise an old error is cleared once
    // the reported serial is the one already saved; serial 0 means no snapshot has been made yet
    // and clears nothing.
    if (status.contains(QStringLiteral("ok")) && !status.value(QStringLiteral("ok")).toBool(true))
        s.stateError = status.value(QStringLiteral("error")).toString();
    else if (serial != 0 && serial == s.savedSerial && !s.stateError.isEmpty())
        s.stateError.clear();
    return s.stateError;
}

// True while the add-on has not confirmed the latest request: requested 2 and handled 1 is
// pending, 2 and 2 is not. Callers pair this with a time limit, because an add-on that hangs would
// stay pending forever.
bool checkpointPending(const Slot& s) {
    return s.workFolder && s.stateCapable && s.handledRequest < s.requestedSerial;
}

}  // namespace

// Holds the instances and the scan, and does the work behind the public methods. For each slot,
// `active` is what the user hears about and `candidate` is what is still starting. `retired` holds
// replaced instances awaiting their last checkpoint, and `retiredBridges` keeps bridges of stopped
// instances until no one else refers to them.
struct VstService::Impl {
    VstService* q = nullptr;
    Slot active[3];
    Slot candidate[3];
    std::vector<Slot> retired;
    std::vector<std::shared_ptr<vst::Bridge>> retiredBridges;
    QTimer monitor;
    Limits limits;
    // The checked add-on, kept for the process once verification said yes; its sealed bytes are
    // what every instance starts from.
    mutable std::shared_ptr<const addons::VerifiedAddon> verified;
    mutable bool unavailableLogged = false;
    bool closing = false;  // no watching once shut down

    QTimer scanTimer;
    std::shared_ptr<VstScan> scan;
    VstScan::Snapshot scanCopy;
    QJsonArray catalog;
    bool scanning = false;
    bool catalogRequested = false;
    bool scanCanceled = false;

    // Takes the worker's progress over; the scan ends here once the worker has finished.
    void copyScan() {
        if (!scan)
            return;
        const VstScan::Snapshot snapshot = scan->snapshot();
        if (snapshot == scanCopy)
            return;
        // Compared before `catalog` is overwritten, so the catalogue signal goes out only when
        // entries changed, while the progress signal follows any change in the snapshot.
        const bool entriesChanged = snapshot.plugins != catalog;
        scanCopy = snapshot;
        catalog = snapshot.plugins;
        if (snapshot.finished) {
            scan.reset();
            scanTimer.stop();
            scanning = false;
            if (!snapshot.error.isEmpty())
                qWarning().noquote() << "VST_SCAN_FAILURE" << snapshot.error;
        }
        if (entriesChanged)
            Q_EMIT q->catalogChanged();
        Q_EMIT q->scanProgressChanged();
    }

    void watchAgain() {
        if (!closing)
            monitor.start();
    }

    bool anythingToWatch() const {
        for (int i = 0; i < 3; ++i)
            if (active[i].bridge || candidate[i].bridge)
                return true;
        return !retired.empty() || !retiredBridges.empty();
    }
    void stopMonitorWhenIdle() {
        if (!anythingToWatch())
            monitor.stop();
    }

    // Ends an instance at once, without a checkpoint. The bridge is marked failed for anyone still
    // holding it and parked in `retiredBridges`; the process is detached from the service and
    // killed. Safe to repeat on an empty slot, where both parts are skipped.
    void stopInstance(Slot& s) {
        s.stateCapable = false;
        if (s.bridge) {
            s.bridge->failed.store(true, std::memory_order_release);
            retiredBridges.push_back(std::move(s.bridge));
            s.bridge.reset();
            watchAgain();
        }
        if (QProcess* process = s.process) {
            s.process = nullptr;
            // Drops the handlers connected in select(), so this deliberate kill is not reported as
            // a plug-in failure. The new parent lets the process object outlive the service until
            // its exit has been seen.
            process->disconnect();
            process->setParent(QCoreApplication::instance());
            QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
            // kill() has no effect on a process that is still starting, so it is repeated as soon
            // as the start completes.
            QObject::connect(process, &QProcess::started, process, &QProcess::kill);
            process->kill();
            if (process->state() == QProcess::NotRunning)
                delete process;
        }
    }

    // Gives a replaced instance time to write a last checkpoint instead of stopping it
    // immediately. The slot passed in is blank afterwards. An instance without a bridge has
    // nothing to wait for and is stopped here.
    void retire(Slot& old) {
        if (old.bridge) {
            requestState(old);
            old.retireTimer.start();
            retired.push_back(std::move(old));
            watchAgain();
        } else {
            stopInstance(old);
        }
        old = Slot();
    }

    // Stops each retired instance once its checkpoint is handled or limits.checkpointMs has
    // passed, then frees bridges nobody else uses. Runs on every monitor tick and also before a
    // candidate starts, so that a finished checkpoint is on disk before the new instance reads it.
    void collectRetired() {
        for (auto it = retired.begin(); it != retired.end();) {
            collectState(*it);
            if (checkpointPending(*it) && it->retireTimer.elapsed() < limits.checkpointMs) {
                ++it;
                continue;
            }
            // The lock is only a test for whether the bridge is in use at this moment. If it is
            // held, the instance stays for the next pass, so the calling thread never blocks here.
            std::unique_lock lock(it->bridge->mutex, std::try_to_lock);
            if (!lock.owns_lock()) {
                ++it;
                continue;
            }
            lock.unlock();
            stopInstance(*it);
            it = retired.erase(it);
        }
        // A count of 1 means this list holds the last reference, so the bridge is destroyed here
        // and not in whatever code let go of it before.
        std::erase_if(retiredBridges,
                      [](const std::shared_ptr<vst::Bridge>& b) { return b.use_count() == 1; });
        stopMonitorWhenIdle();
    }

    // Called on commit or when the slot is cleared, so a candidate that fails leaves the stored
    // selection as it was. sync() forces the write, without which status() could not yet show a
    // write error.
    void saveSelection(VstSlot slot) {
        Slot& s = active[int(slot)];
        QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
        settings.setValue(key(slot, "path"), s.path);
        settings.setValue(key(slot, "uid"), s.uid);
        settings.sync();
        if (settings.status() != QSettings::NoError)
            s.detail = QStringLiteral("Could not save the plug-in selection.");
    }

    // Takes the slot out of use but keeps its path and class, so activate() can start the same
    // plug-in again. The bridge is unpublished before the instance is retired, and a candidate
    // still starting is dropped without a checkpoint.
    void stop(VstSlot slot) {
        Slot& s = active[int(slot)];
        vst::exchangeBridge(slot, {});
        Slot old = std::move(s);
        s = Slot();
        s.path = old.path;
        s.uid = old.uid;
        retire(old);
        stopInstance(candidate[int(slot)]);
        candidate[int(slot)] = Slot();
        stopMonitorWhenIdle();
    }

    // Logs the timings and clears the failed instance away. A failed candidate leaves the active
    // plug-in running and only records `applyError` on it; a failed active instance is unpublished
    // and marked failed, keeping its path and class for a later restart. It emits `changed`
    // itself, so callers need not report the change again.
    void fail(VstSlot slot, const QString& message, bool isCandidate) {
        Slot& s = isCandidate ? candidate[int(slot)] : active[int(slot)];
        qWarning().noquote() << (isCandidate ? "VST_APPLY_FAILURE" : "VST_FAILURE")
                             << slotName(slot) << "path=" << s.path << "class=" << s.uid << message;
        if (s.bridge) {
            const vst::Bridge& b = *s.bridge;
            const vst::SharedTransport* t = b.shared;
            // The transport may be absent: select() also comes here when creating it failed.
            if (t)
                qWarning().noquote()
                    << "VST_TIMING warmupMaxUs=" << t->warmupMaxUs.load()
                    << "processMaxUs=" << t->processMaxUs.load()
                    << "processedBlocks=" << t->processedBlocks.load()
                    << "bufferFrames=" << b.bufferFrames.load() << "budgetMs=" << b.budgetMs.load()
                    << "bufferMaxUs=" << b.bufferMaxUs.load()
                    << "roundTripMaxUs=" << b.roundTripMaxUs.load()
                    << "lastRoundTripUs=" << b.lastRoundTripUs.load()
                    << "completedFrames=" << b.completedFrames.load();
            if (t) {
                const qint64 request = t->requestNs.load(std::memory_order_acquire);
                const qint64 start = t->workerStartNs.load(std::memory_order_acquire);
                const qint64 done = t->workerDoneNs.load(std::memory_order_acquire);
                const qint64 response = b.lastResponseNs.load();
                // -1 where the earlier stamp is missing or the stamps run backwards.
                const auto span = [](qint64 from, qint64 to) {
                    // Nanoseconds to whole microseconds: stamps 5000000 and 5250000 give 250.
                    return from == 0 || to < from ? qint64(-1) : (to - from) / 1000;
                };
                qWarning().noquote() << "VST_WAIT_TIMING workerWakeUs=" << span(request, start)
                                     << "workerUs=" << span(start, done)
                                     << "parentAfterWorkerUs=" << span(done, response);
            }
        }
        if (isCandidate) {
            stopInstance(s);
            s = Slot();
            active[int(slot)].applyError = message;
            Q_EMIT q->applicationFailed(slotName(slot), message);
        } else {
            vst::exchangeBridge(slot, {});
            // Picks up a snapshot that was already written before the failure. This has to come
            // before stopInstance(), which clears `stateCapable`, and before the work folder is
            // released.
            collectState(s);
            stopInstance(s);
            s.workFolder.reset();
            s.statusKey = QStringLiteral("vst.failed");
            s.detail = message;
            Q_EMIT q->failure(slotName(slot), message);
        }
        stopMonitorWhenIdle();
        Q_EMIT q->changed();
    }

    // Finds the instance by its process pointer, because a process connected as a candidate may
    // have been committed to active since. A match with neither means the instance was already
    // replaced or stopped, and the report is dropped. An error text left in the status file is
    // appended to the message.
    void processFailed(VstSlot slot, QProcess* process, QString message) {
        bool isCandidate;
        if (process == candidate[int(slot)].process)
            isCandidate = true;
        else if (process == active[int(slot)].process)
            isCandidate = false;
        else
            return;
        const Slot& s = isCandidate ? candidate[int(slot)] : active[int(slot)];
        if (s.workFolder) {
            const QString error =
                readStatus(s.workFolder->path()).value(QStringLiteral("error")).toString();
            if (!error.isEmpty())
                message += QLatin1Char('\n') + error;
        }
        fail(slot, message, isCandidate);
    }

    // Makes the ready candidate the active instance. The new bridge is published before the old
    // instance is retired, so the slot changes directly from one bridge to the other. The
    // selection is stored only now, once the plug-in has proved that it starts.
    void commit(VstSlot slot) {
        Slot& s = active[int(slot)];
        Slot old = std::move(s);
        s = std::move(candidate[int(slot)]);
        candidate[int(slot)] = Slot();
        s.statusKey = QStringLiteral("vst.active");
        s.bypassed = false;
        vst::exchangeBridge(slot, s.bridge);
        s.stateCapable = true;
        // A reset must not be overwritten by the old instance's last checkpoint.
        if (s.freshStart && old.savedStatePath == s.savedStatePath)
            old.stateCapable = false;
        retire(old);
        saveSelection(slot);
        qInfo().noquote() << "VST_APPLIED" << slotName(slot) << "path=" << s.path
                          << "class=" << s.uid;
    }

    // Returns whether something shown changed.
    bool poll(VstSlot slot, bool isCandidate) {
        Slot& s = isCandidate ? candidate[int(slot)] : active[int(slot)];
        if (!s.bridge || !s.bridge->shared)
            return false;
        vst::SharedTransport& t = *s.bridge->shared;
        // Either side can report a failure: the bridge through its flag or the add-on through the
        // shared error field. fail() announces the change itself, hence the false.
        if (s.bridge->failed.load(std::memory_order_acquire)
            || t.error.load(std::memory_order_acquire) != 0) {
            QString message = QString::fromLatin1(vst::failureMessage(s.bridge->error.load()));
            // The deadline text is the one message that takes an argument, the time budget in
            // milliseconds.
            if (s.bridge->error.load() == vst::DeadlineExceeded)
                message = message.arg(s.bridge->budgetMs.load());
            fail(slot, message, isCandidate);
            return false;
        }
        const qint64 heartbeat = t.heartbeat.load(std::memory_order_acquire);
        // Only a change of the value counts as a sign of life, so the timer measures how long the
        // counter has stood still.
        if (heartbeat != s.lastHeartbeat) {
            s.lastHeartbeat = heartbeat;
            s.heartbeatTimer.restart();
        }
        if (t.ready.load(std::memory_order_acquire) != 0) {
            if (s.heartbeatTimer.elapsed() > limits.heartbeatMs) {
                fail(slot, QStringLiteral("The plug-in stopped responding."), isCandidate);
                return false;
            }
            if (isCandidate) {
                // A candidate must have written version 1 to its status file by the time it raises
                // `ready`. A status without that field reads as 0 and is refused like any other
                // version.
                if (readStatus(s.workFolder->path()).value(QStringLiteral("version")).toInt()
                    != 1) {
                    fail(
                        slot,
                        QStringLiteral(
                            "Update the VST3 add-on to a version that supports saved adjustments."),
                        true);
                    return false;
                }
                commit(slot);
                return true;
            }
        } else {
            // Before `ready` the limit runs from select(), so time that startCandidate() spends
            // waiting for an older instance's checkpoint counts against it as well.
            if (s.startTimer.elapsed() > limits.readyMs) {
                fail(slot, QStringLiteral("The plug-in stopped responding."), isCandidate);
                return false;
            }
            if (isCandidate)
                return false;
        }
        return watch(slot);
    }

    // Routine check of a healthy active instance: saves new snapshots, logs changed counters and
    // brings the shown status and detail up to date. Returns true when the user would see a
    // difference; tick() then sends one signal for all slots.
    bool watch(VstSlot slot) {
        Slot& s = active[int(slot)];
        bool changedAny = false;
        // Copied first because collectState() updates `stateError` in place. The detail text is
        // cleared later only if it still shows this old error, so a different message is left
        // alone.
        const QString before = s.stateError;
        const QString error = collectState(s);
        if (error != before) {
            if (!error.isEmpty()) {
                s.detail = error;
                qWarning().noquote() << "VST_STATE_SAVE_FAILURE" << slotName(slot) << error;
            } else if (s.detail == before) {
                s.detail.clear();
            }
            changedAny = true;
        }
        const int timely = s.bridge->timelyReplies.load();
        if (timely != s.lastTimelyReplies) {
            s.lastTimelyReplies = timely;
            qInfo().noquote() << "VST_WAIT_RECOVERED" << slotName(slot)
                              << "timelyReplies=" << timely
                              << "roundTripMaxUs=" << s.bridge->roundTripMaxUs.load();
        }
        const qint64 editorResult = s.bridge->shared->editorResult.load(std::memory_order_acquire);
        if (editorResult != s.lastEditorResult) {
            s.lastEditorResult = editorResult;
            if (editorResult != 0)
                qInfo().noquote() << "VST_EDITOR_RESULT" << slotName(slot)
                                  << "status=" << editorResult
                                  << "pid=" << (s.process ? s.process->processId() : 0);
        }
        // Set only while the detail is empty, so a state error is not hidden and the change is
        // reported once, not on every tick. When that error clears, the next tick shows this text.
        if (editorResult < 0 && s.detail.isEmpty()) {
            s.detail = QStringLiteral(
                "This plug-in does not provide a compatible editor for this platform.");
            changedAny = true;
        }
        const QString status =
            s.bypassed ? QStringLiteral("vst.bypassed") : QStringLiteral("vst.active");
        if (status != s.statusKey) {
            s.statusKey = status;
            changedAny = true;
        }
        return changedAny;
    }

    // Asks all active and retired instances for a checkpoint and blocks the calling thread,
    // looking every 10 ms, until all have answered or limits.checkpointMs is over. Candidates are
    // left out because they hold no state to save. Returns false if any instance reports an error
    // or is still pending; instances without state support count as success.
    bool saveAll() {
        std::vector<Slot*> slots;
        for (Slot& s : active)
            slots.push_back(&s);
        for (Slot& s : retired)
            slots.push_back(&s);
        for (Slot* s : slots)
            requestState(*s);
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            bool pending = false;
            for (Slot* s : slots) {
                collectState(*s);
                pending = pending || checkpointPending(*s);
            }
            if (!pending || timer.elapsed() >= limits.checkpointMs)
                break;
            QThread::msleep(10);
        }
        bool ok = true;
        for (Slot* s : slots) {
            if (s->stateError.isEmpty() && !checkpointPending(*s))
                continue;
            ok = false;
            qWarning().noquote()
                << "VST_STATE_SAVE_FAILURE" << s->savedStatePath << s->uid
                << (s->stateError.isEmpty()
                        ? QStringLiteral(
                              "Checkpoint exceeded %1 ms; retaining the last saved state.")
                              .arg(limits.checkpointMs)
                        : s->stateError);
        }
        return ok;
    }

    void tick() {
        bool changedAny = false;
        for (VstSlot slot : kSlots) {
            // poll() stands on the left of || so that it runs even when an earlier slot has
            // already reported a change. The active instance goes first; a candidate committed
            // right after it gets its first routine check on the next tick.
            changedAny = poll(slot, false) || changedAny;
            changedAny = poll(slot, true) || changedAny;
        }
        collectRetired();
        if (changedAny)
            Q_EMIT q->changed();
    }

    // Last step of select(): waits for older checkpoints, puts the saved state into the work
    // folder and launches the verified add-on. While it waits it calls itself again every 50 ms.
    void startCandidate(VstSlot slot, QProcess* process, const QStringList& arguments) {
        // A delayed call may arrive after the candidate was replaced or stopped. The pointer is
        // compared before anything uses it, and a stale call ends here.
        if (process != candidate[int(slot)].process)
            return;
        collectRetired();
        for (const Slot& old : retired) {
            if (old.savedStatePath == candidate[int(slot)].savedStatePath && checkpointPending(old)
                && old.retireTimer.elapsed() < limits.checkpointMs) {
                // The new instance must not read the state before the old one has written it.
                QTimer::singleShot(50, q, [this, slot, process, arguments] {
                    startCandidate(slot, process, arguments);
                });
                return;
            }
        }
        const Slot& c = candidate[int(slot)];
        // A fresh start skips the saved state, and a missing file simply means there is none yet.
        // A file above the size limit or a failed copy fails the candidate, so the plug-in does
        // not start with the user's adjustments silently missing.
        if (!c.freshStart && QFileInfo::exists(c.savedStatePath)) {
            const QString input = statePath(c, QStringLiteral("input.json"));
            if (QFileInfo(c.savedStatePath).size() > vststate::kMaxStateBytes
                || !QFile::copy(c.savedStatePath, input)) {
                fail(slot, QStringLiteral("Could not prepare the saved plug-in state."), true);
                return;
            }
        }
        if (!verified) {
            fail(slot, QStringLiteral("Could not start the VST add-on."), true);
            return;
        }
        verified->start(*process, arguments);
    }
};

// The application object owns the service. QPointer turns null when the service is deleted with
// it, so a later call makes a new one instead of returning a dangling pointer.
VstService* VstService::instance() {
    static QPointer<VstService> service;
    if (!service)
        service = new VstService(QCoreApplication::instance());
    return service;
}

// Sets up both timers without starting them: the monitor runs only while there are instances or
// bridges to watch, the scan timer only during a scan. Shutdown is tied to aboutToQuit so that
// states are saved while the application object still exists.
VstService::VstService(QObject* parent) : QObject(parent), d(std::make_unique<Impl>()) {
    d->q = this;
    d->monitor.setObjectName(QStringLiteral("vstMonitorTimer"));
    d->monitor.setInterval(100);
    d->monitor.setParent(nullptr);
    connect(&d->monitor, &QTimer::timeout, this, [this] { d->tick(); });
    d->scanTimer.setInterval(100);
    connect(&d->scanTimer, &QTimer::timeout, this, [this] { d->copyScan(); });
    reloadSettings();
    if (QCoreApplication::instance())
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
                &VstService::shutdown);
}

VstService::~VstService() {
    shutdown();
}

// Runs on aboutToQuit and again from the destructor, so each step must tolerate finding nothing
// left. saveAll() has to come before stop(), since the instances retired by stop() are killed
// right afterwards without waiting for their last request. `closing` keeps those steps from
// restarting the monitor.
void VstService::shutdown() {
    d->closing = true;
    setVstModeEnabled(false);
    d->saveAll();
    for (VstSlot slot : kSlots)
        d->stop(slot);
    for (Slot& s : d->retired)
        d->stopInstance(s);
    d->retired.clear();
    d->monitor.stop();
    cancelScan();
}

// The environment variable, when not empty, replaces the add-on beside the application.
QString VstService::addonPath() {
    const QString fromEnvironment = qEnvironmentVariable("TAVRIN_VST3_ADDON_FILE");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return addons::addonFilePath(QCoreApplication::applicationDirPath(),
                                 QStringLiteral("tavrin-vst3-addon"));
}

bool VstService::available() const {
    // Only a yes is kept: a refusal may come from a signing tool that did not start or answer in
    // time, so the next call asks again.
    if (d->verified)
        return true;
    const QString path = addonPath();
    const QFileInfo info(path);
    QString error;
    if (info.isFile() && info.isExecutable())
        d->verified = addons::VerifiedAddon::verify(path, &error);
    // Logged once, because this is asked again on each selection, activation and scan. A missing
    // or non-executable file leaves the error empty and logs nothing.
    if (!d->verified && !error.isEmpty() && !d->unavailableLogged) {
        d->unavailableLogged = true;
        qWarning().noquote() << "VST_ADDON_UNAVAILABLE" << error;
    }
    return d->verified != nullptr;
}

// Brings the slots in line with the settings file. An instance whose path and class still match
// keeps running; others are stopped and take the stored selection. Nothing is started here, that
// is left to activate().
void VstService::reloadSettings() {
    QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    // While the setting is off, && skips available(), so the add-on is not verified needlessly.
    const bool enabled =
        settings.value(QStringLiteral("audio/useVstPlugins"), false).toBool() && available();
    setVstModeEnabled(enabled);
    for (VstSlot slot : kSlots) {
        const QString path = settings.value(key(slot, "path")).toString();
        const QString uid = settings.value(key(slot, "uid")).toString();
        Slot& s = d->active[int(slot)];
        if (!(enabled && path == s.path && uid == s.uid)) {
            d->stop(slot);
            s.statusKey = QStringLiteral("vst.inactive");
        }
        s.path = path;
        s.uid = uid;
    }
    Q_EMIT changed();
}

// Stores the switch and applies it by reading the settings back. Returns false, with the current
// mode untouched, when the add-on is unavailable or the file cannot be written.
bool VstService::setEnabled(bool enabled) {
    if (enabled && !available())
        return false;
    QSettings settings(controllerSettingsFilePath(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("audio/useVstPlugins"), enabled);
    settings.sync();
    if (settings.status() != QSettings::NoError)
        return false;
    reloadSettings();
    return true;
}

// Starts the given plug-in as a candidate while the active one goes on running. Any earlier
// candidate is dropped first, so the latest choice wins. An empty path and class together clear
// the slot; `fresh` starts without the saved state, even if the same plug-in is already running.
void VstService::select(VstSlot slot, const QString& path, const QString& uid, bool fresh) {
    if (!vstModeEnabled() || !available())
        return;
    qInfo().noquote() << "VST_APPLY" << slotName(slot) << "path=" << path << "class=" << uid;
    Slot& c = d->candidate[int(slot)];
    Slot& a = d->active[int(slot)];
    d->stopInstance(c);
    c = Slot();
    a.applyError.clear();
    if (path.isEmpty() && uid.isEmpty()) {
        d->stop(slot);
        a = Slot();
        d->saveSelection(slot);
        Q_EMIT changed();
        return;
    }
    // Choosing the plug-in that already runs only lifts its bypass, which spares a restart.
    if (!fresh && a.bridge && !a.bridge->failed.load() && a.path == path && a.uid == uid) {
        bypass(slot, false);
        d->stopMonitorWhenIdle();
        return;
    }
    c.path = path;
    c.uid = uid;
    c.freshStart = fresh;
    c.workFolder = std::make_shared<QTemporaryDir>();
    c.savedStatePath =
        vststate::savedFile(controllerSettingsFilePath(), slotName(slot).toLower(), path, uid);
    if (!c.workFolder->isValid()) {
        d->fail(slot, QStringLiteral("Could not prepare the saved plug-in state."), true);
        return;
    }
    auto bridge = std::make_shared<vst::Bridge>();
    // Id128 gives 32 hex digits without braces or dashes; 20 of them after the 8-character prefix
    // make a 28-character name.
    const QByteArray name =
        "/tavvst-" + QUuid::createUuid().toString(QUuid::Id128).left(20).toLatin1();
    if (!bridge->transport.create(name.constData())) {
        c.bridge = bridge;
        d->fail(slot, QStringLiteral("Could not create VST audio transport."), true);
        return;
    }
    bridge->shared = bridge->transport.shared();
    c.bridge = bridge;
    c.startTimer.start();
    c.heartbeatTimer.start();

    auto* process = new QProcess(this);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    platform::prepareChildProcess(
        *process, {bridge->transport.memoryDescriptor(), bridge->transport.addonSocket()});
    c.process = process;
    // Any exit counts as a failure, code 0 included, because deliberate stops disconnect this
    // handler first.
    connect(process, &QProcess::finished, this, [this, slot, process](int code) {
        QString message;
        if (code == 6)
            message =
                QStringLiteral("This plug-in cannot process stereo 32-bit float audio at 48 kHz.");
        else if (code == 5)
            message = QStringLiteral(
                "The plug-in could not be loaded or initialized. Check its installation and "
                "license.");
        else
            message = QStringLiteral("The VST add-on exited (code %1).").arg(code);
        d->processFailed(slot, process, message);
    });
    // A process that fails to start never emits finished(), so that case is caught here. Other
    // errors are ignored, since a crash also arrives through finished() and would be reported
    // twice.
    connect(process, &QProcess::errorOccurred, this,
            [this, slot, process](QProcess::ProcessError error) {
                if (error == QProcess::FailedToStart)
                    d->processFailed(slot, process,
                                     QStringLiteral("Could not start the VST add-on."));
            });
    // Lets the monitor run again if the service was shut down earlier; without it watchAgain()
    // would do nothing and the candidate would never be committed.
    d->closing = false;
    d->watchAgain();
    const QStringList arguments = {QStringLiteral("--run"),       QStringLiteral("fd:0,1"),
                                   QStringLiteral("--module"),    path,
                                   QStringLiteral("--class"),     uid,
                                   QStringLiteral("--parent"),    QString::number(getpid()),
                                   QStringLiteral("--state-dir"), c.workFolder->path()};
    d->startCandidate(slot, process, arguments);
    Q_EMIT changed();
}

// Puts the slot's selection to work: a running instance has its bypass lifted, and a stopped or
// failed one is started again with its saved state. If a candidate is already starting or nothing
// is selected, only the signal is sent.
void VstService::activate(VstSlot slot) {
    if (!vstModeEnabled() || !available())
        return;
    const Slot& a = d->active[int(slot)];
    if (a.process)
        bypass(slot, false);
    else if (!d->candidate[int(slot)].bridge && !a.path.isEmpty() && !a.uid.isEmpty())
        select(slot, a.path, a.uid, false);
    else
        Q_EMIT changed();
}

// The instance keeps running while bypassed, so switching back needs no restart. The status text
// changes only between active and bypassed; a failed or inactive slot keeps its status.
void VstService::bypass(VstSlot slot, bool on) {
    Slot& a = d->active[int(slot)];
    a.bypassed = on;
    if (a.bridge)
        a.bridge->bypassed.store(on, std::memory_order_release);
    if (a.statusKey == QLatin1String("vst.bypassed") || a.statusKey == QLatin1String("vst.active"))
        a.statusKey = on ? QStringLiteral("vst.bypassed") : QStringLiteral("vst.active");
    Q_EMIT changed();
}

void VstService::openEditor(VstSlot slot, quint64 owner, int x, int y) {
    Slot& a = d->active[int(slot)];
    qInfo().noquote() << "VST_EDITOR_OPEN" << slotName(slot) << "state=" << a.statusKey
                      << "pid=" << (a.process ? a.process->processId() : 0) << "owner=" << owner;
    if (!a.bridge || !a.bridge->shared)
        return;
    vst::SharedTransport& t = *a.bridge->shared;
    // Forgetting the last result makes an identical answer to this request count as new and be
    // logged again.
    a.lastEditorResult = 0;
    t.editorResult.exchange(0);
    t.editorOwner.store(owner);
    t.editorX.store(x);
    t.editorY.store(y);
    // Raised last, after the old result is cleared and the owner and position are stored, so
    // whoever sees the request also finds the values that belong to it.
    t.editorRequest.exchange(1);
}

bool VstService::saveStates() {
    return d->saveAll();
}

void VstService::setLimits(const Limits& limits) {
    d->limits = limits;
}

// False while bypassed, because the status is then a different one.
bool VstService::active(VstSlot slot) const {
    return vstModeEnabled() && d->active[int(slot)].statusKey == QLatin1String("vst.active");
}
bool VstService::bypassed(VstSlot slot) const {
    return d->active[int(slot)].bypassed;
}
bool VstService::applying(VstSlot slot) const {
    return d->candidate[int(slot)].bridge != nullptr;
}
// Loading is shown only when no instance is active. While a running plug-in is being replaced, its
// own status stays visible and applying() tells of the change.
QString VstService::statusKey(VstSlot slot) const {
    if (!d->active[int(slot)].bridge && d->candidate[int(slot)].bridge)
        return QStringLiteral("vst.loading");
    return d->active[int(slot)].statusKey;
}
QString VstService::detail(VstSlot slot) const {
    return d->active[int(slot)].detail;
}
QString VstService::applyError(VstSlot slot) const {
    return d->active[int(slot)].applyError;
}
QString VstService::selectedPath(VstSlot slot) const {
    return d->active[int(slot)].path;
}
QString VstService::selectedUid(VstSlot slot) const {
    return d->active[int(slot)].uid;
}
int VstService::latency(VstSlot slot) const {
    const Slot& a = d->active[int(slot)];
    return a.bridge && a.bridge->shared ? int(a.bridge->shared->latency.load()) : 0;
}

QJsonArray VstService::plugins() const {
    return d->catalog;
}

// Starts a scan with an empty catalogue unless one is running. The worker gets the same verified
// add-on that instances start from, and copyScan() then fetches its progress every 100 ms.
void VstService::scan() {
    if (d->scanning || !available())
        return;
    d->catalog = QJsonArray();
    d->scanCopy = VstScan::Snapshot();
    d->scanning = true;
    d->catalogRequested = true;
    d->scanCanceled = false;
    d->scan = VstScan::start(std::make_shared<VstScan>(d->verified), addonPath(), vstScanFolders(),
                             getpid());
    d->scanTimer.start();
    Q_EMIT catalogChanged();
    Q_EMIT scanProgressChanged();
}

// Keeps the entries found so far and lets go of the scan object at once, without waiting for the
// worker. After a scan has finished there is no object left, so this does nothing and the scan is
// not marked canceled.
void VstService::cancelScan() {
    if (!d->scan)
        return;
    // The worker kills its add-on run and ends by itself; nobody reads what it finds later.
    d->scan->cancel.store(true, std::memory_order_release);
    d->scanCopy = d->scan->snapshot();
    d->catalog = d->scanCopy.plugins;
    d->scan.reset();
    d->scanTimer.stop();
    d->scanning = false;
    d->scanCanceled = true;
    Q_EMIT catalogChanged();
    Q_EMIT scanProgressChanged();
}

bool VstService::scanning() const {
    return d->scanning;
}

// Stays true from the first scan on, also after a cancel, which tells an empty catalogue from one
// that was never asked for.
bool VstService::catalogRequested() const {
    return d->catalogRequested;
}

VstScanProgress VstService::scanProgress() const {
    const VstScan::Snapshot& s = d->scanCopy;
    return {s.current, s.error, s.done, s.total, s.failed, s.discovering, d->scanCanceled};
}

}  // namespace tavrin
