/*
 * Runs a helper process for one add-on file and turns its output, exit or silence into a state
 * word with a detail. check() starts the process and a timer; the handlers for output, timeout,
 * failed start and exit then carry the run on through the shared Impl. The state doubles as a
 * flag: while it reads "checking" the outcome is open, and a handler that settles it before
 * killing the process keeps the exit handler from overwriting it. A run ends when release() clears
 * the process pointer.
 */
#include "addons/addon_runtime_probe.h"

#include "addons/runtime_probe_output.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QTimer>

namespace tavrin::addons {
namespace {

constexpr int kProbeTimeLimitMs = 5000;

}  // namespace

QString runtimeProbeKind(AddonRuntimeKind kind) {
    switch (kind) {
        case AddonRuntimeKind::Atem:
            return QStringLiteral("atem");
        case AddonRuntimeKind::DeckLink:
            return QStringLiteral("decklink");
        case AddonRuntimeKind::Vst3:
            return QStringLiteral("vst3");
        case AddonRuntimeKind::NetworkVideo:
            break;
    }
    return QStringLiteral("network-video");
}

QString runtimeProbeProgram() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/tavrin-addon-runtime-probe");
}

struct AddonRuntimeProbe::Impl {
    AddonRuntimeKind kind;
    QString addonFile;
    QString probeProgram;
    QString state = QStringLiteral("checking");
    QString detail;
    // Non-null while a run is in progress; running() and the guard in check() go by it.
    QPointer<QProcess> process;
    QTimer timer;
    QByteArray output;
};

AddonRuntimeProbe::AddonRuntimeProbe(AddonRuntimeKind kind, const QString& addonFile,
                                     const QString& probeProgram, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>()) {
    d->kind = kind;
    d->addonFile = addonFile;
    d->probeProgram = probeProgram.isEmpty() ? runtimeProbeProgram() : probeProgram;
    d->timer.setSingleShot(true);
    // A coarse timer may fire 5 % early, which would cut a slow but healthy probe short.
    d->timer.setTimerType(Qt::PreciseTimer);
    d->timer.setInterval(kProbeTimeLimitMs);
    connect(&d->timer, &QTimer::timeout, this, [this] {
        if (!d->process)
            return;
        d->state = QStringLiteral("timeout");
        d->detail.clear();
        Q_EMIT stateChanged(d->state, d->detail);
        // The finished notification follows and ends the run.
        d->process->kill();
    });
}

AddonRuntimeProbe::~AddonRuntimeProbe() {
    QProcess* process = d->process;
    if (!process)
        return;
    // The controller never waits for a probe: the process object outlives this one, is killed
    // and deletes itself once the process has ended.
    process->disconnect(this);
    // Without a new parent the process would be deleted with this object, and the destructor of a
    // running QProcess waits for it to end.
    process->setParent(QCoreApplication::instance());
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    // A process that is still starting may not be killable yet, so the kill is repeated once it
    // has started.
    connect(process, &QProcess::started, process, &QProcess::kill);
    process->kill();
    // No finished signal comes from a process that is not running, so its deletion is scheduled
    // here.
    if (process->state() == QProcess::NotRunning)
        process->deleteLater();
}

void AddonRuntimeProbe::check() {
    if (d->process)
        return;
    const auto settle = [this](const QString& state) {
        d->state = state;
        d->detail.clear();
        Q_EMIT stateChanged(d->state, d->detail);
    };
    if (!QFileInfo(d->addonFile).isFile())
        return settle(QStringLiteral("addon_missing"));
    if (!QFileInfo(d->probeProgram).isFile())
        return settle(QStringLiteral("check_unavailable"));

    auto* process = new QProcess(this);
    // Set before the first signal of the run, so that a listener calling check() from stateChanged
    // returns at once.
    d->process = process;
    d->output.clear();
    process->setProgram(d->probeProgram);
    process->setArguments({QStringLiteral("--kind"), runtimeProbeKind(d->kind),
                           QStringLiteral("--addon-file"), d->addonFile});
    process->setStandardErrorFile(QProcess::nullDevice());

    // Ends the run; the caller emits the outcome and then runEnded().
    const auto release = [this, process] {
        d->timer.stop();
        // The process is still delivering a signal when this runs, hence deleteLater() and not
        // delete.
        process->deleteLater();
        d->process = nullptr;
    };
    // QProcess sends no finished signal after a failed start, so this handler ends the run itself;
    // after a crash or a kill the exit handler does.
    connect(process, &QProcess::errorOccurred, this, [this, release](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        release();
        d->state = QStringLiteral("check_unavailable");
        d->detail.clear();
        Q_EMIT stateChanged(d->state, d->detail);
        Q_EMIT runEnded();
    });
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
        if (d->state != QLatin1String("checking"))
            return;
        d->output += process->readAllStandardOutput();
        // Checked on arrival, so a probe that keeps writing cannot grow the buffer until the time
        // limit.
        if (d->output.size() > kMaxRuntimeProbeOutputBytes) {
            d->state = QStringLiteral("error");
            d->detail.clear();
            Q_EMIT stateChanged(d->state, d->detail);
            process->kill();
        }
    });
    connect(process, &QProcess::finished, this,
            [this, process, release](int exitCode, QProcess::ExitStatus exitStatus) {
                const bool settled = d->state != QLatin1String("checking");
                if (!settled) {
                    // Output may still be buffered when the exit is reported, so the rest is
                    // collected before parsing.
                    d->output += process->readAllStandardOutput();
                    const RuntimeProbeOutcome outcome = readRuntimeProbeOutput(
                        d->output, exitCode, exitStatus == QProcess::NormalExit);
                    d->state = outcome.state;
                    d->detail = outcome.detail;
                }
                // Comes before the signals, so a listener already sees running() as false.
                release();
                if (!settled)
                    Q_EMIT stateChanged(d->state, d->detail);
                Q_EMIT runEnded();
            });

    // State and timer are set before start(), because a failed start may be reported from within
    // it and the handlers rely on both.
    d->state = QStringLiteral("checking");
    d->detail.clear();
    Q_EMIT stateChanged(d->state, d->detail);
    d->timer.start();
    process->start(QIODevice::ReadOnly);
}

bool AddonRuntimeProbe::running() const {
    return d->process != nullptr;
}

QString AddonRuntimeProbe::state() const {
    return d->state;
}

QString AddonRuntimeProbe::detail() const {
    return d->detail;
}

}  // namespace tavrin::addons
