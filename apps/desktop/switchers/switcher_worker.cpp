/*
 * Runs the concrete switcher devices on one worker thread so that slow device calls do not block
 * the caller. A request enters through `AsyncSwitcher`, is queued to its `WorkerSwitcher` on that
 * thread, and goes from there to the Roland or ATEM device that `open` built. Results and errors
 * come back as signals, queued at the thread boundary. Shutdown relies on queue order: the facade
 * queues the deletion of its target first, and the quit of the thread follows behind it.
 */
#include "switchers/switcher_worker.h"

#include "switchers/atem_addon_switcher.h"
#include "switchers/roland_remote_switcher.h"
#include "switchers/roland_v8hd_midi_switcher.h"
#include "switchers/roland_vr50hd_lan_switcher.h"

#include <QThread>

namespace tavrin {

SwitcherWorker::SwitcherWorker()
    : thread(new QThread), context(new QObject), finished(std::make_shared<std::atomic<bool>>()) {
    // The context object has no parent, which `moveToThread` requires.
    context->moveToThread(thread);
    QObject::connect(thread, &QThread::finished, context, &QObject::deleteLater);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // The direct connection sets the flag from the finishing thread, without waiting for another
    // event loop to turn. The lambda holds its own share of the flag, so the store is valid even
    // if this object is already gone.
    QObject::connect(
        thread, &QThread::finished, thread, [flag = finished] { flag->store(true); },
        Qt::DirectConnection);
    thread->start(QThread::InheritPriority);
}

SwitcherWorker::~SwitcherWorker() {
    stop();
}

void SwitcherWorker::stop() {
    // After the first call the thread may finish and delete `context`, so a second call must not
    // touch it.
    if (stopped)
        return;
    stopped = true;
    QMetaObject::invokeMethod(
        context, [] { QThread::currentThread()->quit(); }, Qt::QueuedConnection);
}

// Creates no device yet: this runs before the move to the worker thread, and the concrete device
// has to be made there, in `open`.
WorkerSwitcher::WorkerSwitcher(const SwitcherControlSettings& settings, bool reportProgramInput)
    : settings(settings), reportProgramInput(reportProgramInput) {}

WorkerSwitcher::~WorkerSwitcher() {
    close();
}

bool WorkerSwitcher::open(QString* error) {
    if (closing.load())
        return false;
    // Opening again is a full restart: any earlier device is closed and deleted, and a new one is
    // built from the same settings.
    close();
    // ATEM is tested first, in line with its precedence in the settings. `rolandEnabled` is not
    // consulted, so the caller decides whether a device is wanted at all.
    if (settings.atemEnabled) {
        device = new AtemAddonSwitcher(reportProgramInput, this);
    } else if (settings.rolandModel == RolandSwitcherModel::Vr50HdMk2) {
        device = new RolandVr50HdLanSwitcher(settings.rolandVr50HdHost, settings.rolandVr50HdPort,
                                             reportProgramInput, this);
    } else if (rolandSwitcherProfile(settings.rolandModel).transport != RolandTransport::UsbMidi) {
        device = new RolandRemoteSwitcher(settings.rolandModel, activeRolandSettings(settings),
                                          reportProgramInput, this);
    } else {
        device = new RolandV8HdMidiSwitcher(settings.rolandModel, activeRolandSettings(settings),
                                            reportProgramInput, this);
    }
    // The signals are connected before the device is opened, so that anything it emits while
    // opening is relayed too.
    connect(device, &SwitcherDevice::programInputChanged, this,
            &SwitcherDevice::programInputChanged);
    connect(device, &SwitcherDevice::diagnosticEvent, this, &SwitcherDevice::diagnosticEvent);
    connect(device, &SwitcherDevice::errorOccurred, this, &SwitcherDevice::errorOccurred);
    connect(device, &SwitcherDevice::connectionOpened, this,
            [this](bool nowReady, const QString& detail) {
                // The flag is updated before the signal goes on, so a later loss or return of the
                // connection also decides whether requests are passed to the device.
                ready = nowReady;
                Q_EMIT connectionOpened(nowReady, detail);
            });
    QString text;
    if (device->open(&text)) {
        // The outcome is still to come through the handler above; until it reports ready, requests
        // are skipped.
        if (device->opensAsynchronously())
            return true;
        ready = true;
        Q_EMIT connectionOpened(true, device->connectionDetail());
        return true;
    }
    // The failed device stays in place until the next `open` or `close`, but with `ready` false no
    // request reaches it.
    ready = false;
    Q_EMIT connectionOpened(false, text);
    if (error)
        *error = text;
    return false;
}

void WorkerSwitcher::close() {
    if (!device)
        return;
    // Disconnecting first keeps signals emitted during the device's own shutdown from being
    // relayed.
    disconnect(device, nullptr, this, nullptr);
    device->close();
    delete device;
    device = nullptr;
    ready = false;
}

// False means only that the facade has let go. A refusal by the device arrives as `errorOccurred`,
// and a request made before the connection is ready is dropped, not kept for later.
bool WorkerSwitcher::setProgramInput(int sourceNumber, QString*) {
    if (closing.load())
        return false;
    if (ready) {
        QString text;
        if (!device->setProgramInput(sourceNumber, &text))
            Q_EMIT errorOccurred(text);
    } else {
        Q_EMIT diagnosticEvent(QStringLiteral("SKIPPED"),
                               QStringLiteral("Input request skipped: connection not ready."));
    }
    return true;
}

bool WorkerSwitcher::setFadeToBlack(bool active, QString*) {
    if (closing.load())
        return false;
    if (ready) {
        QString text;
        if (!device->setFadeToBlack(active, &text))
            Q_EMIT errorOccurred(text);
    } else {
        Q_EMIT diagnosticEvent(QStringLiteral("SKIPPED"),
                               QStringLiteral("FTB request skipped: connection not ready."));
    }
    return true;
}

// The target must have no parent and still belong to the calling thread, or it cannot be moved.
// The body uses `this->worker` because the parameter of that name has been moved from.
AsyncSwitcher::AsyncSwitcher(std::shared_ptr<SwitcherWorker> worker, WorkerSwitcher* target,
                             QObject* parent)
    : SwitcherDevice(parent), worker(std::move(worker)), target(target) {
    target->moveToThread(this->worker->thread);
    connect(target, &SwitcherDevice::programInputChanged, this,
            &SwitcherDevice::programInputChanged, Qt::QueuedConnection);
    connect(target, &SwitcherDevice::diagnosticEvent, this, &SwitcherDevice::diagnosticEvent,
            Qt::QueuedConnection);
    connect(target, &SwitcherDevice::errorOccurred, this, &SwitcherDevice::errorOccurred,
            Qt::QueuedConnection);
    connect(target, &SwitcherDevice::connectionOpened, this, &SwitcherDevice::connectionOpened,
            Qt::QueuedConnection);
}

// The deletion is queued before the share in the worker is released, so even if that was the last
// share, the quit lands behind it.
AsyncSwitcher::~AsyncSwitcher() {
    close();
}

bool AsyncSwitcher::open(QString*) {
    if (WorkerSwitcher* const t = target)
        QMetaObject::invokeMethod(
            t, [t] { t->open(nullptr); }, Qt::QueuedConnection);
    return true;
}

// Must come before `SwitcherWorker::stop`, or the deletion would be queued behind the quit.
// Clearing `target` makes a second call harmless, such as the destructor's after an explicit
// close.
void AsyncSwitcher::close() {
    WorkerSwitcher* const t = target;
    if (!t)
        return;
    target = nullptr;
    // Set before the deletion is queued, so that requests already waiting in the queue return at
    // once instead of driving the device.
    t->closing.store(true);
    disconnect(t, nullptr, this, nullptr);
    // The destructor closes and deletes the concrete device, on the thread it belongs to.
    QMetaObject::invokeMethod(
        worker->context, [t] { delete t; }, Qt::QueuedConnection);
}

// True means queued, not carried out. The error pointer is not passed on, since the caller's
// string may be gone by the time the call runs.
bool AsyncSwitcher::setProgramInput(int sourceNumber, QString*) {
    WorkerSwitcher* const t = target;
    if (!t)
        return false;
    QMetaObject::invokeMethod(
        t, [t, sourceNumber] { t->setProgramInput(sourceNumber, nullptr); }, Qt::QueuedConnection);
    return true;
}

bool AsyncSwitcher::setFadeToBlack(bool active, QString*) {
    WorkerSwitcher* const t = target;
    if (!t)
        return false;
    QMetaObject::invokeMethod(
        t, [t, active] { t->setFadeToBlack(active, nullptr); }, Qt::QueuedConnection);
    return true;
}

}  // namespace tavrin
