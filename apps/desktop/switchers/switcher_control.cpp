/*
 * Ties a playout object to at most one video switcher and carries changes both ways. On-air and
 * fade-to-black changes from the playout become device commands, while an input change reported by
 * the device can start an on-air operation. Construction, changed settings, a retry and the start
 * of a check all go through rebuildDevice, which replaces the facade and raises `generation` so
 * that callbacks tied to an earlier device are ignored. Commands, device events and connection
 * changes are also appended to `session`. After requestShutdown, settings, retries and checks are
 * refused.
 */
#include "switchers/switcher_control.h"

#include "operations/controller_operations.h"
#include "switchers/atem_addon_switcher.h"
#include "switchers/switcher_worker.h"

#include <QDebug>

#include <algorithm>

namespace tavrin {

namespace {

const QString kSettingsChanged =
    QStringLiteral("Switcher settings changed. Start a new report for the new configuration.");

}  // namespace

SwitcherController::SwitcherController(QObject* playout, QObject* parent)
    : QObject(parent), playout(playout), switcherSettings(loadSwitcherControlSettings()) {
    // Saved settings may still have ATEM on where the add-on is absent; clearing the flag lets the
    // Roland settings apply.
    if (!AtemAddonSwitcher::addonInstalled())
        switcherSettings.atemEnabled = false;
    if (playout) {
        connect(playout, SIGNAL(onAirChanged(bool)), this, SLOT(handleProgramOnAirChanged(bool)));
        connect(playout, SIGNAL(ftbChanged(bool)), this, SLOT(handleProgramFtbChanged(bool)));
    }
    rebuildDevice();
}

SwitcherController::~SwitcherController() {
    requestShutdown();
}

void SwitcherController::setOperations(ControllerOperations* registry) {
    operations = registry;
}

bool SwitcherController::atemAddonInstalled() const {
    return AtemAddonSwitcher::addonInstalled();
}

// ATEM takes precedence here and in the three getters below; with both devices off they still
// return the Roland values, so callers check `device` first.
int SwitcherController::activeSourceNumber() const {
    return switcherSettings.atemEnabled ? switcherSettings.atemSourceNumber
                                        : activeRolandSettings(switcherSettings).sourceNumber;
}

bool SwitcherController::activeTakeProgramWhenOnAir() const {
    return switcherSettings.atemEnabled
               ? switcherSettings.atemTakeProgramWhenOnAir
               : activeRolandSettings(switcherSettings).takeProgramWhenOnAir;
}

bool SwitcherController::activeTakeOnAirWhenProgramSelected() const {
    return switcherSettings.atemEnabled
               ? switcherSettings.atemTakeOnAirWhenProgramSelected
               : activeRolandSettings(switcherSettings).takeOnAirWhenProgramSelected;
}

bool SwitcherController::activeFtbFollowsProgram() const {
    return switcherSettings.atemEnabled ? switcherSettings.atemFtbFollowsProgram
                                        : activeRolandSettings(switcherSettings).ftbFollowsProgram;
}

// Drops the current facade and opens a new one from `switcherSettings`, which must already hold
// the new values. With both devices disabled, or an unsupported Roland model chosen, it leaves
// `device` null and only reports the state.
void SwitcherController::rebuildDevice() {
    const quint64 built = ++generation;
    if (AsyncSwitcher* const old = device) {
        // Cleared before close(), so code reached while closing finds no device to command.
        // deleteLater keeps the old object alive until control returns to the event loop, in case
        // this runs inside one of its own signals.
        device = nullptr;
        disconnect(old, nullptr, this, nullptr);
        old->close();
        old->deleteLater();
    }
    if (!switcherSettings.rolandEnabled && !switcherSettings.atemEnabled) {
        setConnectionState(false, QStringLiteral("Disabled"));
        return;
    }
    if (!switcherSettings.atemEnabled && !rolandSwitcherSupported(switcherSettings.rolandModel)) {
        setConnectionState(false,
                           QStringLiteral("Selected switcher is unavailable on this platform."));
        return;
    }
    // Created on first need and reused by later devices, so a controller whose devices stay
    // disabled never has a worker to stop.
    if (!worker)
        worker = std::make_shared<SwitcherWorker>();
    // The take-on-air flag is handed over at construction, which is why applySettings rebuilds
    // when it changes.
    AsyncSwitcher* const facade = new AsyncSwitcher(
        worker, new WorkerSwitcher(switcherSettings, activeTakeOnAirWhenProgramSelected()), this);
    device = facade;
    connect(facade, &SwitcherDevice::diagnosticEvent, this,
            [this, built](const QString& kind, const QString& detail) {
                if (built == generation)
                    session.append(kind, detail);
            });
    connect(facade, &SwitcherDevice::programInputChanged, this,
            [this, built, facade](int sourceNumber) {
                if (built == generation)
                    programInputFrom(facade, sourceNumber);
            });
    connect(facade, &SwitcherDevice::errorOccurred, this, [this, built](const QString& detail) {
        if (built == generation)
            reportDeviceError(detail);
    });
    connect(facade, &SwitcherDevice::connectionOpened, this,
            [this, built](bool ready, const QString& detail) {
                if (built == generation)
                    setConnectionState(ready, detail);
            });
    // Opened after the connections are made, so that no early signal is lost; the result arrives
    // through those signals, not through an error pointer.
    facade->open(nullptr);
    setConnectionState(false, QStringLiteral("Connecting"));
}

// Repeats of the same state and text are dropped, so they add no record entry and emit nothing. A
// new text with an unchanged `ready` still goes through. Both fields are updated before the
// signal, so a receiver reading them sees the new state.
void SwitcherController::setConnectionState(bool ready, const QString& detail) {
    if (ready == connectionReady && detail == connectionText)
        return;
    session.append(QStringLiteral("CONNECTION"),
                   (ready ? QStringLiteral("Ready: ") : QStringLiteral("Not ready: ")) + detail);
    connectionReady = ready;
    connectionText = detail;
    Q_EMIT connectionStateChanged(ready, detail);
}

void SwitcherController::reportDeviceError(const QString& detail) {
    if (detail.isEmpty())
        return;
    session.append(QStringLiteral("ERROR"), detail);
    qWarning() << "Switcher control:" << detail;
    setConnectionState(false, detail);
}

void SwitcherController::handleProgramOnAirChanged(bool onAir) {
    if (!onAir && !offAirInThisTurn) {
        // Marks the FTB reset that an OFF AIR brings with it, whichever of the two signals the
        // playout emits first.
        offAirInThisTurn = true;
        // Queued, so the flag stays set for the signals that follow in this turn and clears when
        // the event loop next runs.
        QMetaObject::invokeMethod(
            this, [this] { offAirInThisTurn = false; }, Qt::QueuedConnection);
    }
    // An on-air change caused by the switcher's own input must not be sent back to it as a new
    // command.
    if (!onAir || switcherTakeInProgress || !device || !activeTakeProgramWhenOnAir())
        return;
    const int input = activeSourceNumber();
    session.append(QStringLiteral("ACTION"),
                   QStringLiteral("ON AIR -> input %1 requested; device acknowledgement is "
                                  "recorded separately.")
                       .arg(input));
    QString error;
    if (!device->setProgramInput(input, &error)) {
        reportDeviceError(error);
        // Needed when the error text is empty, since reportDeviceError then returns early; with a
        // text, this repeats the same state and does nothing.
        setConnectionState(false, error);
    }
}

void SwitcherController::handleProgramFtbChanged(bool active) {
    if (switcherTakeInProgress || !device || !activeFtbFollowsProgram())
        return;
    if (active) {
        sendFadeToBlack(true);
        return;
    }
    // Going OFF AIR never changes the switcher, so an FTB reset is sent only once it is clear
    // that no OFF AIR came with it.
    if (offAirInThisTurn)
        return;
    const quint64 current = generation;
    // If FTB OFF comes first, this check is queued, then OFF AIR sets the flag and queues its
    // clearing. Queued calls run in order, so the check still sees the flag and sends nothing. The
    // generation test drops the command if the device was replaced meanwhile.
    QMetaObject::invokeMethod(
        this,
        [this, current] {
            if (!offAirInThisTurn && current == generation && device)
                sendFadeToBlack(false);
        },
        Qt::QueuedConnection);
}

// Uses `device` unchecked, so callers must make sure it is not null.
void SwitcherController::sendFadeToBlack(bool active) {
    session.append(QStringLiteral("ACTION"), active ? QStringLiteral("FTB ON requested.")
                                                    : QStringLiteral("FTB OFF requested."));
    QString error;
    if (!device->setFadeToBlack(active, &error)) {
        reportDeviceError(error);
        setConnectionState(false, error);
    }
}

// sender() is null on a direct call; the input is then recorded but starts nothing.
void SwitcherController::handleSwitcherProgramInputChanged(int sourceNumber) {
    programInputFrom(sender(), sourceNumber);
}

// Records every input, then goes on only for the current facade and the configured source. With
// source 3 set, input 5 is just logged, while input 3 requests the on-air operation.
void SwitcherController::programInputFrom(const QObject* facade, int sourceNumber) {
    session.append(QStringLiteral("INPUT"),
                   QStringLiteral("Device input changed to %1").arg(sourceNumber));
    if (!device || facade != device
        || (!switcherSettings.rolandEnabled && !switcherSettings.atemEnabled) || !playout)
        return;
    if (!activeTakeOnAirWhenProgramSelected() || sourceNumber != activeSourceNumber())
        return;
    // Raised while the operation runs, so playout signals emitted during it are not echoed to the
    // switcher. Restoring the saved value, not false, keeps an outer call's guard in place.
    const bool saved = switcherTakeInProgress;
    switcherTakeInProgress = true;
    if (ControllerOperations* const registry = operations) {
        const ControllerOperations::Result result =
            registry->executeFrom("Switcher", ControllerOperations::Action::TakeSelectedOnAir);
        session.append(
            QStringLiteral("ON_AIR"),
            result.invoked()
                ? QStringLiteral("ON AIR operation accepted.")
                : QStringLiteral("ON AIR operation blocked by the current application state."));
    }
    switcherTakeInProgress = saved;
}

// Normalizes a copy before comparing, so input that differs only by stray spaces around the
// VR-50HD host or by out-of-range numbers may change nothing. For example, a V-8HD source of 12
// becomes 8 and a VR-50HD port of 0 becomes 1.
void SwitcherController::applySettings(const SwitcherControlSettings& given) {
    if (shutdownRequested)
        return;
    SwitcherControlSettings next = given;
    if (!AtemAddonSwitcher::addonInstalled())
        next.atemEnabled = false;
    next.rolandV8HdSourceNumber = std::clamp(next.rolandV8HdSourceNumber, 1, 8);
    next.rolandVr50HdHost = next.rolandVr50HdHost.trimmed();
    next.rolandVr50HdPort = std::clamp(next.rolandVr50HdPort, 1, 65535);
    next.rolandVr50HdSourceNumber = std::clamp(next.rolandVr50HdSourceNumber, 1, 4);
    next.atemSourceNumber = std::clamp(next.atemSourceNumber, 1, 40);
    if (next.atemEnabled)
        next.rolandEnabled = false;
    if (next == switcherSettings)
        return;

    // A reference to the live settings, so every comparison must come before the assignment below.
    const SwitcherControlSettings& old = switcherSettings;
    const RolandModelSettings oldActive = activeRolandSettings(old);
    const RolandModelSettings newActive = activeRolandSettings(next);
    // A check record describes one Roland configuration, so a change to the model, its active
    // settings or its enabled state ends it. An ATEM source edited while ATEM stays off does not.
    if (session.isRecording()
        && !(old.rolandModel == next.rolandModel && oldActive == newActive
             && old.rolandEnabled == next.rolandEnabled && !next.atemEnabled))
        session.stop(kSettingsChanged);

    // Lists the changes that need a new connection. The options to take program when on air and to
    // make FTB follow program are left out because the handlers read them at each event.
    const bool rebuild =
        old.rolandEnabled != next.rolandEnabled || old.atemEnabled != next.atemEnabled
        || old.rolandV8HdTakeOnAirWhenProgramSelected != next.rolandV8HdTakeOnAirWhenProgramSelected
        || old.atemTakeOnAirWhenProgramSelected != next.atemTakeOnAirWhenProgramSelected
        || old.rolandVr50HdTakeOnAirWhenProgramSelected
               != next.rolandVr50HdTakeOnAirWhenProgramSelected
        || oldActive.takeOnAirWhenProgramSelected != newActive.takeOnAirWhenProgramSelected
        || old.rolandModel != next.rolandModel || old.rolandVr50HdHost != next.rolandVr50HdHost
        || old.rolandVr50HdPort != next.rolandVr50HdPort
        || oldActive.sourceNumber != newActive.sourceNumber || oldActive.host != newActive.host
        || oldActive.port != newActive.port || oldActive.password != newActive.password
        || oldActive.serialPort != newActive.serialPort || oldActive.baudRate != newActive.baudRate
        || oldActive.midiDeviceId != newActive.midiDeviceId;
    switcherSettings = next;
    if (rebuild)
        rebuildDevice();
}

void SwitcherController::retryConnection() {
    if (!shutdownRequested)
        rebuildDevice();
}

// Returns false and changes nothing unless a supported Roland is the active device. The record
// starts before the rebuild, so it includes the reconnection from its beginning.
bool SwitcherController::startCheck() {
    if (shutdownRequested || !switcherSettings.rolandEnabled || switcherSettings.atemEnabled
        || !rolandSwitcherSupported(switcherSettings.rolandModel))
        return false;
    session.start(switcherSettings.rolandModel, activeRolandSettings(switcherSettings));
    rebuildDevice();
    return true;
}

// Ends only the record; the device stays connected.
void SwitcherController::stopCheck() {
    session.stop(QString());
}

// Safe to repeat: the destructor calls it again after an explicit shutdown, and the second call
// returns at once.
void SwitcherController::requestShutdown() {
    if (shutdownRequested)
        return;
    session.stop(QStringLiteral("Application shutdown."));
    shutdownRequested = true;
    // Invalidates a queued FTB OFF command and the callbacks of the facade closed below.
    ++generation;
    if (AsyncSwitcher* const old = device) {
        device = nullptr;
        disconnect(old, nullptr, this, nullptr);
        old->close();
    }
    if (worker)
        worker->stop();
}

// Meant to be polled after requestShutdown; true at once if no worker was ever created.
bool SwitcherController::isShutdownComplete() const {
    return !worker || worker->isFinished();
}

}  // namespace tavrin
