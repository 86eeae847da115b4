/*
 * Decides when PFL may play and what the operator is told about both outputs. Switch-on requests
 * and player errors are not judged on arrival: they are stored in Impl's optional fields and a
 * device list refresh is started, whose end leads through audioOutputsRefreshed to evaluate, which
 * consumes them. PFL stays off until such a check passes, and a device shared with the program
 * adds a question to the operator and a second refresh. The slots for changed settings call cancel
 * first, and after requestShutdown the public slots do nothing.
 */
#include "audio_routing/audio_output_coordinator.h"

#include "audio_routing/audio_output_choice.h"
#include "audio_routing/audio_output_device_monitor.h"
#include "frame/ui_text.h"

#include <QDebug>
#include <QPointer>
#include <QSet>

#include <optional>

using tavrin::LocalizedText;

namespace {

const QString kSystemDefault = QLatin1String(tavrin::kSystemDefaultOutputId);

// The settings dialog writes an empty ON AIR id for the system default, but older settings may
// hold the default word itself; both mean the same output.
QString savedProgramSelection() {
    const QString id = tavrin::savedProgramOutputDeviceId();
    return id == kSystemDefault ? QString() : id;
}

}  // namespace

// The ports are held as QPointer, so a destroyed port reads as null and the helpers below skip the
// call.
struct AudioOutputCoordinator::Impl {
    AudioOutputCoordinator* owner = nullptr;
    QPointer<tavrin::EditPflPort> edit;
    QPointer<tavrin::ProgramAudioOutputPort> program;
    QPointer<tavrin::AudioOutputMessagePort> messages;
    AudioOutputDeviceMonitor* monitor = nullptr;

    // Keys of the problems found by the last successful check, such as "PROGRAM:usb1" or
    // "PFL:usb1", with the id in lower case. A key that is already here keeps the next check from
    // repeating its message.
    QSet<QString> reportedProblems;
    QString lastProgramFailureKey;
    // The PFL id that was saved when the switch-on was asked for. The next finished refresh takes
    // it and drops the request if another id has been saved since.
    std::optional<QString> pendingPflRequest;
    // Set while the same-device question is open; holds the route the question was asked about.
    std::optional<PflRoute> awaitingConfirmation;
    // The route the operator said yes to, valid for one check only.
    std::optional<PflRoute> confirmedRoute;
    std::optional<QString> pflOutputError;
    std::optional<QString> programOutputError;
    // The device in use when the program error arrived; by the time the refresh ends another one
    // may be applied.
    QString programDeviceAtError;
    bool shutDown = false;

    void setPfl(bool on) {
        if (edit)
            edit->setPflEnabled(on);
    }
    void requestProgramDevice(const QString& id) {
        if (program)
            program->requestProgramOutputDevice(id);
    }
    QString appliedProgramDevice() const {
        return program ? program->appliedProgramOutputDevice() : QString();
    }
    void warn(const LocalizedText& text, const QString& detail = {}) {
        if (messages)
            messages->showAudioOutputWarning(text, detail);
    }
    void error(const LocalizedText& text, const QString& detail = {}) {
        if (messages)
            messages->showAudioOutputError(text, detail);
    }

    // Drops a waiting request, an open question and a given approval, then switches PFL off.
    // Stored player errors stay, so the next check still reports them.
    void cancel() {
        pendingPflRequest.reset();
        awaitingConfirmation.reset();
        confirmedRoute.reset();
        if (messages)
            messages->cancelPflSameDeviceConfirmation();
        setPfl(false);
    }

    // An empty id means the system default for the program but no device for PFL. A device that is
    // not in the current list is announced by its raw id.
    void announce(bool pfl, const QString& id) {
        QString name;
        if ((!pfl && id.isEmpty()) || id == kSystemDefault) {
            name = tavrin::uiText("settings.output.default");
        } else if (pfl && id.isEmpty()) {
            name = tavrin::uiText("settings.output.none");
        } else {
            name = tavrin::audioOutputDisplayName(monitor->devices(), id);
            if (name.isEmpty())
                name = id;
        }
        if (messages)
            messages->showSuccess(pfl ? QStringLiteral("EDIT") : QStringLiteral("PROGRAM"),
                                  LocalizedText("audio.output.selection_changed")
                                      .arg(pfl ? QStringLiteral("PFL") : QStringLiteral("Program"))
                                      .arg(name),
                                  QString());
    }

    void evaluate(bool success);
};

// Judges the saved outputs against the list just read. The stored errors, request and approval are
// taken out first, so each counts for one check, whether that check succeeds or not.
void AudioOutputCoordinator::Impl::evaluate(bool success) {
    const std::optional<QString> pflError = std::exchange(pflOutputError, std::nullopt);
    const std::optional<QString> programError = std::exchange(programOutputError, std::nullopt);
    const std::optional<QString> pending = std::exchange(pendingPflRequest, std::nullopt);
    const std::optional<PflRoute> confirmed = std::exchange(confirmedRoute, std::nullopt);

    // Without a fresh list nothing can be said about missing devices, so reportedProblems stays as
    // it was. Player errors are passed on, and a waiting switch-on is refused.
    if (!success) {
        if (pflError)
            warn(LocalizedText::fromRaw(*pflError));
        if (programError)
            warn(LocalizedText("audio.output.unavailable"), *programError);
        if (pending) {
            setPfl(false);
            error(LocalizedText("audio.outputs.check_failed"));
        }
        return;
    }

    QString savedProgram = savedProgramSelection();
    const QString savedPfl = tavrin::savedEditPflOutputDeviceId();
    const tavrin::AudioOutputDeviceList devices = monitor->devices();
    const QString defaultId = monitor->defaultDeviceId();

    const tavrin::MissingAudioOutputs missing =
        tavrin::missingAudioOutputs(devices, defaultId, savedProgram, savedPfl);
    bool programMissing = missing.program;
    // An empty PFL id is a valid setting and becomes a problem only when a switch-on is waiting,
    // for example when the choice was cleared during the refresh.
    const bool pflProblem = missing.pfl || (pending && savedPfl.isEmpty());
    bool errorDeviceMissing =
        programError
        && tavrin::missingAudioOutputs(devices, defaultId, programDeviceAtError, QString()).program;
    const bool defaultMissing =
        tavrin::missingAudioOutputs(devices, defaultId, QString(), QString()).program;

    bool fallbackApplied = false;
    // The save comes last in the condition, so the setting is written only when a fallback is
    // allowed and the default is present. If saving fails, the old selection stays and is reported
    // as missing below.
    if (tavrin::savedUseDefaultAudioOutputWhenMissing() && !defaultMissing
        && (programMissing || errorDeviceMissing) && tavrin::saveProgramOutputDeviceId(QString())) {
        savedProgram.clear();
        requestProgramDevice(QString());
        if (messages)
            messages->showSuccess(QStringLiteral("PROGRAM"),
                                  LocalizedText("audio.output.fallback_applied")
                                      .arg(tavrin::uiText("info.source.program")),
                                  QString());
        Q_EMIT owner->savedAudioOutputsChanged();
        programMissing = false;
        errorDeviceMissing = false;
        fallbackApplied = true;
    }

    // The program output switches asynchronously, so right after a request the applied device may
    // still be the old one. PFL is compared with both the saved and the applied device to cover
    // the time in between.
    const QString applied = appliedProgramDevice();
    const PflRoute route{savedPfl, savedProgram, applied, defaultId};
    const bool sameDevice = tavrin::sameAudioOutputDevice(savedProgram, savedPfl, defaultId)
                            || tavrin::sameAudioOutputDevice(applied, savedPfl, defaultId);
    // The fallback may have moved the program onto the device where PFL is already playing, which
    // the operator has not agreed to.
    if (fallbackApplied && sameDevice)
        setPfl(false);

    const QString programKey = QStringLiteral("PROGRAM:") + savedProgram.toLower();
    const QString pflKey = QStringLiteral("PFL:") + savedPfl.toLower();
    // The key is left from an earlier check, so the device was missing then and is present now.
    // The set is rebuilt below, which limits this to one request for each return.
    if (!programMissing && reportedProblems.contains(programKey))
        requestProgramDevice(savedProgram);  // the device is back
    const bool reportProgram =
        errorDeviceMissing || (programMissing && !reportedProblems.contains(programKey));
    // A known PFL problem is normally not repeated, but an operator who has just pressed the
    // switch gets an answer each time.
    const bool reportPfl =
        pflProblem && (!reportedProblems.contains(pflKey) || (pending && *pending == savedPfl));
    // Only current problems are kept, so a device that comes back and vanishes again is reported
    // again.
    reportedProblems.clear();
    if (programMissing)
        reportedProblems.insert(programKey);
    if (pflProblem)
        reportedProblems.insert(pflKey);

    if (reportProgram || reportPfl) {
        const char* id = reportProgram && reportPfl ? "startup.audio_outputs_missing"
                         : reportProgram            ? "startup.program_output_missing"
                         : savedPfl.isEmpty()       ? "edit.pfl.device_not_configured"
                                                    : "startup.pfl_output_missing";
        // It is an error when PFL was asked for or its output failed, and a warning when the check
        // merely noticed the missing device.
        if (reportPfl && (pending || pflError))
            error(LocalizedText(id));
        else
            warn(LocalizedText(id));
    }

    bool skipPflError = false;
    if (pending && *pending == savedPfl) {
        if (pflProblem) {
            setPfl(false);
            // The approval counts only if all four ids are unchanged. If the system default moved
            // from A to B after the question and the devices still coincide, the routes differ and
            // the question is asked again.
            skipPflError = true;
        } else if (!sameDevice || (confirmed && *confirmed == route)) {
            setPfl(true);
        } else {
            setPfl(false);
            awaitingConfirmation = route;
            if (messages)
                messages->showPflSameDeviceConfirmation();
        }
    }
    // The player's own text is shown only while the device is present; a missing device is handled
    // by the messages above.
    if (!skipPflError && pflError && !pflProblem)
        warn(LocalizedText::fromRaw(*pflError));

    const bool failure =
        program && !program->programAudioOutputReady()
        && program->programOutputDeviceStatusKey() == QLatin1String("settings.output.failed");
    // With "usb1" saved the key is "usb1:failed". The same failure at the next check gives the
    // same key and no second warning; once the output recovers the key becomes empty, so a later
    // failure warns again.
    const QString failureKey =
        failure ? savedProgram.toLower() + QStringLiteral(":failed") : QString();
    // A missing device or a fallback has its own message, so the general one is left out. The
    // player's text is preferred because it carries the detail.
    if (!programMissing && !errorDeviceMissing && !fallbackApplied) {
        if (programError)
            warn(LocalizedText("audio.output.unavailable"), *programError);
        else if (failure && failureKey != lastProgramFailureKey)
            warn(LocalizedText("audio.output.unavailable"));
    }
    lastProgramFailureKey = failureKey;
}

AudioOutputCoordinator::AudioOutputCoordinator(tavrin::EditPflPort* edit,
                                               tavrin::ProgramAudioOutputPort* program,
                                               tavrin::AudioOutputMessagePort* messages,
                                               QObject* parent, const QString& programDirectory)
    : QObject(parent), d(std::make_unique<Impl>()) {
    d->owner = this;
    d->edit = edit;
    d->program = program;
    d->messages = messages;
    d->monitor = new AudioOutputDeviceMonitor(this, programDirectory);
    // Stops the monitor's periodic runs; from here on a refresh happens only when this class or
    // another caller asks for one.
    d->monitor->setRefreshInterval(0);
    connect(d->monitor, &AudioOutputDeviceMonitor::refreshed, this,
            &AudioOutputCoordinator::audioOutputsRefreshed);
    if (program) {
        connect(program, &tavrin::ProgramAudioOutputPort::programAudioOutputError, this,
                [this](const QString& message) {
                    if (d->shutDown)
                        return;
                    d->programOutputError = message;
                    // Must be read now, before the refresh, because evaluate uses it to tell
                    // whether the device that failed has disappeared.
                    d->programDeviceAtError = d->appliedProgramDevice();
                    d->monitor->refresh();
                });
    }
    if (edit) {
        connect(edit, &tavrin::EditPflPort::pflRequested, this,
                &AudioOutputCoordinator::requestPfl);
        connect(edit, &tavrin::EditPflPort::pflOutputError, this, [this](const QString& message) {
            if (d->shutDown)
                return;
            d->pflOutputError = message;
            d->monitor->refresh();
        });
    }
    if (messages) {
        connect(messages, &tavrin::AudioOutputMessagePort::pflSameDeviceDecision, this,
                [this](bool accepted) {
                    // Taking the route out closes the question, so a second answer finds nothing
                    // and leaves PFL off.
                    const std::optional<PflRoute> route =
                        std::exchange(d->awaitingConfirmation, std::nullopt);
                    if (!accepted || !route || d->shutDown
                        || tavrin::savedEditPflOutputDeviceId() != route->pflId) {
                        d->setPfl(false);
                        return;
                    }
                    // A yes does not switch PFL on directly. The request goes through another
                    // device check, where evaluate compares this route with the situation at that
                    // time.
                    d->confirmedRoute = route;
                    d->pendingPflRequest = route->pflId;
                    d->monitor->refresh();
                });
    }
}

AudioOutputCoordinator::~AudioOutputCoordinator() = default;

AudioOutputDeviceMonitor* AudioOutputCoordinator::deviceMonitor() const {
    return d->monitor;
}

// The flag is set before the ports are called, so signals they raise in response are ignored. The
// lister may still be ending on return; shutdownComplete tells when it has.
void AudioOutputCoordinator::requestShutdown() {
    if (d->shutDown)
        return;
    d->shutDown = true;
    d->cancel();
    d->monitor->requestShutdown();
}

bool AudioOutputCoordinator::shutdownComplete() const {
    return d->monitor->shutdownComplete();
}

// Both players get their devices before the refresh starts, so the check that follows judges the
// new selections.
void AudioOutputCoordinator::applySavedSettings() {
    if (d->shutDown)
        return;
    d->cancel();
    d->requestProgramDevice(savedProgramSelection());
    if (d->edit)
        d->edit->setPflOutputDeviceId(tavrin::savedEditPflOutputDeviceId());
    d->monitor->refresh();
}

// PFL is switched off because the new program device may be the one it plays on; the operator has
// to switch it on again.
void AudioOutputCoordinator::programOutputSelectionChanged(const QString& id) {
    if (d->shutDown)
        return;
    d->cancel();
    d->requestProgramDevice(id);
    d->announce(false, id);
}

void AudioOutputCoordinator::pflOutputSelectionChanged(const QString& id) {
    if (d->shutDown)
        return;
    d->cancel();
    if (d->edit)
        d->edit->setPflOutputDeviceId(id);
    d->announce(true, id);
    d->monitor->refresh();
}

// Switching on takes effect only in evaluate. Until then PFL is forced off, even if the operator's
// switch already shows it as on.
void AudioOutputCoordinator::requestPfl(bool on) {
    if (d->shutDown)
        return;
    qInfo().noquote() << "OP PFL source=UI enabled=" << (on ? "true" : "false");
    if (!on) {
        d->cancel();
        return;
    }
    d->setPfl(false);
    if (d->awaitingConfirmation)
        return;  // the question is open
    // A new press replaces an unfinished one, and an approval given for the earlier press does not
    // carry over.
    d->pendingPflRequest.reset();
    d->confirmedRoute.reset();
    const QString saved = tavrin::savedEditPflOutputDeviceId();
    if (saved.isEmpty()) {
        d->setPfl(false);
        d->error(LocalizedText("edit.pfl.device_not_configured"));
        return;
    }
    // If a lister is already running, refresh starts no other and the request is judged by that
    // run's result.
    d->pendingPflRequest = saved;
    d->monitor->refresh();
}

void AudioOutputCoordinator::checkAudioOutputs() {
    if (!d->shutDown)
        d->monitor->refresh();
}

void AudioOutputCoordinator::audioOutputsRefreshed(bool success) {
    if (!d->shutDown)
        d->evaluate(success);
}
