/*
 * Runs the helper program that plays the shared PFL block and keeps the switch, the device and the
 * status text in step with it. Requests arrive through setEnabled and setDeviceId, start()
 * launches the helper, and a timer calls poll(), which compares the reader state and heartbeat in
 * the block with time limits. Audio is let into the block only once the helper has reported ready.
 * A stop is asynchronous: stop() asks, poll() kills a late helper, and finished() settles the
 * state or starts the next run.
 */
#include "audio_routing/edit_pfl_output.h"

#include "audio_routing/edit_pfl_feed.h"
#include "frame/ui_text.h"
#include "platform/processes/child_start.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <unistd.h>

using tavrin::EditPflFeed;

namespace {

const char kNoDevice[] = "edit.pfl.no_device";
const char kOff[] = "edit.pfl.off";
const char kOpening[] = "edit.pfl.opening";
const char kOn[] = "edit.pfl.on";
const char kFailed[] = "edit.pfl.failed";
const char kHelperMissing[] = "edit.pfl.helper_missing";

// The child's failure status when the block cannot become its descriptor 0.
constexpr int kDescriptorFailureStatus = 126;

void logLines(const QByteArray& text, const char* prefix, bool warning) {
    for (const QByteArray& line : text.split('\n')) {
        // Output arrives in chunks that usually end with a newline, so the split leaves an empty
        // last piece, which is dropped here.
        if (line.trimmed().isEmpty())
            continue;
        if (warning)
            qWarning().noquote() << prefix << QString::fromLocal8Bit(line);
        else
            qInfo().noquote() << prefix << QString::fromLocal8Bit(line);
    }
}

}  // namespace

struct EditPflOutput::Impl {
    EditPflOutput* owner = nullptr;
    std::shared_ptr<EditPflFeed> feed;
    QProcess* process = nullptr;
    QTimer* pollTimer = nullptr;
    QString program;
    QString deviceId;
    QByteArray status = kNoDevice;
    // The user's wish, which can be true while the helper is still opening; the public enabled()
    // also needs `ready` and no pending stop.
    bool enabled = false;
    bool ready = false;
    // True from a stop request on a running helper until finished() runs; it is how finished()
    // tells a requested end from a crash.
    bool stopping = false;
    // Asks finished() to start the helper again, because one QProcess cannot run the new helper
    // before the old one has ended.
    bool restartPending = false;
    bool shutDown = false;
    std::int64_t startNs = 0;
    std::int64_t stopNs = 0;

    tavrin::pfl::SharedAudio* block() const {
        return feed && feed->available() ? feed->audio() : nullptr;
    }
    bool mapped() const { return block() != nullptr; }
    bool running() const { return process->state() != QProcess::NotRunning; }

    void start();
    void stop(bool restart);
    void fail(const char* statusId);
    void poll();
    void finished(int exitCode, QProcess::ExitStatus exitStatus);
};

// Does nothing unless the output is wanted, has a device and a mapped block, and no helper runs.
// That last condition also means no reader is using readIndex while it is moved below.
void EditPflOutput::Impl::start() {
    if (shutDown || deviceId.isEmpty() || !enabled || !mapped() || running())
        return;
    if (!QFileInfo(program).isFile()) {
        fail(kHelperMissing);
        return;
    }
    tavrin::pfl::SharedAudio* audio = block();
    // Empties the ring by moving the reader up to the writer, so the new helper does not begin
    // with audio left from the previous run.
    audio->readIndex.store(audio->writeIndex.load(std::memory_order_acquire),
                           std::memory_order_release);
    audio->stopRequested.store(0, std::memory_order_release);
    // Stays 0 until poll() sees the helper ready; until then writeBuffer refuses audio, so the
    // ring cannot fill up while the device opens.
    audio->enabled.store(0, std::memory_order_release);
    // State, error and heartbeat are reset before the launch, otherwise poll() would judge the new
    // helper by what the last one left behind.
    audio->readerState.store(tavrin::pfl::kReaderStarting, std::memory_order_release);
    audio->readerError.store(0, std::memory_order_release);
    audio->heartbeatNs.store(0, std::memory_order_release);
    audio->generation.fetch_add(1, std::memory_order_acq_rel);

    startNs = EditPflFeed::nowNs();
    ready = false;
    status = kOpening;
    qInfo().noquote() << "PFL starting device=" + deviceId;
    process->start(program, {feed->mappingName(), deviceId, QString::number(qint64(::getpid()))},
                   QIODevice::ReadWrite);
    Q_EMIT owner->stateChanged();
}

// Mutes the block first, then asks the helper to end. With no helper running there is no
// finished() to wait for, so a wanted restart happens at once.
void EditPflOutput::Impl::stop(bool restart) {
    restartPending = restart;
    ready = false;
    if (tavrin::pfl::SharedAudio* audio = block()) {
        audio->enabled.store(0, std::memory_order_release);
        audio->stopRequested.store(1, std::memory_order_release);
        audio->generation.fetch_add(1, std::memory_order_acq_rel);
    }
    if (running()) {
        // The program fades out and ends by itself; the poll kills it when it is late.
        stopping = true;
        stopNs = EditPflFeed::nowNs();
    } else if (restartPending) {
        restartPending = false;
        start();
    }
}

// Switches the output off and reports why, but leaves a running helper alone; callers that still
// have one follow with stop(false).
void EditPflOutput::Impl::fail(const char* statusId) {
    enabled = false;
    ready = false;
    status = statusId;
    if (tavrin::pfl::SharedAudio* audio = block()) {
        audio->enabled.store(0, std::memory_order_release);
        audio->generation.fetch_add(1, std::memory_order_acq_rel);
    }
    Q_EMIT owner->stateChanged();
    Q_EMIT owner->outputError(tavrin::uiText(statusId));
}

void EditPflOutput::Impl::poll() {
    tavrin::pfl::SharedAudio* audio = block();
    if (shutDown || !audio || !running())
        return;
    const std::int64_t now = EditPflFeed::nowNs();
    if (stopping) {
        // The first poll more than 1.5 s after the request kills the helper; `stopping` stays set
        // until finished() reports the end.
        if (now - stopNs > kStopGraceNs)
            process->kill();
        return;
    }
    const std::uint32_t state = audio->readerState.load(std::memory_order_acquire);
    if (state == tavrin::pfl::kReaderFailed) {
        qWarning().noquote() << QStringLiteral("PFL failed code=%1 device=%2")
                                    .arg(audio->readerError.load(std::memory_order_acquire), 0, 16)
                                    .arg(deviceId);
        fail(kFailed);
        // Stopping marks the coming end as requested, so finished() does not report the same
        // failure a second time.
        stop(false);
        return;
    }
    if (state == tavrin::pfl::kReaderStarting) {
        // A helper still in the starting state after 5 s is given up; the heartbeat is not looked
        // at before it leaves that state.
        if (now - startNs > kOpenLimitNs) {
            fail(kFailed);
            stop(false);
        }
        return;
    }
    std::int64_t heartbeat = audio->heartbeatNs.load(std::memory_order_acquire);
    // Zero means no heartbeat since start() cleared it, so the age is counted from the launch.
    // Without this, a helper that had just left the starting state would look as old as the clock
    // itself.
    if (heartbeat == 0)
        heartbeat = startNs;
    if (now - heartbeat > kHeartbeatLimitNs) {
        fail(kFailed);
        stop(false);
        return;
    }
    // Runs once per launch. If the user switched off while the device was opening, the helper
    // stays up but muted, and the status becomes "off" instead of "on".
    if (state == tavrin::pfl::kReaderReady && !ready) {
        ready = true;
        qInfo().noquote() << "PFL ready device=" + deviceId;
        audio->enabled.store(enabled ? 1 : 0, std::memory_order_release);
        status = enabled ? kOn : kOff;
        Q_EMIT owner->stateChanged();
    }
}

void EditPflOutput::Impl::finished(int exitCode, QProcess::ExitStatus exitStatus) {
    qInfo().noquote() << QStringLiteral("PFL process finished code=%1 status=%2")
                             .arg(exitCode)
                             .arg(exitStatus == QProcess::NormalExit ? "normal" : "crashed");
    const bool wasStopping = stopping;
    stopping = false;
    // An end nobody asked for is a failure, whatever the exit code, even 0.
    if (!wasStopping && !shutDown)
        fail(kFailed);
    if (shutDown)
        return;
    if (restartPending) {
        restartPending = false;
        start();
    } else if (wasStopping) {
        // A switch-off during the stop showed "no device" while the stop was pending; with the
        // program gone the output is simply off again.
        if (status == kNoDevice && !deviceId.isEmpty() && mapped())
            status = kOff;
        Q_EMIT owner->stateChanged();
    }
}

EditPflOutput::EditPflOutput(std::shared_ptr<EditPflFeed> feed, QObject* parent,
                             const QString& programDirectory)
    : QObject(parent), d(std::make_unique<Impl>()) {
    d->owner = this;
    d->feed = std::move(feed);
    const QString directory =
        programDirectory.isEmpty() ? QCoreApplication::applicationDirPath() : programDirectory;
    d->program = QDir(directory).filePath(QStringLiteral("tavrin-pfl-output"));

    d->process = new QProcess(this);
    tavrin::platform::ChildDescriptors descriptors;
    // The child receives the block as its standard input, which matches the "fd:0" name passed as
    // its first argument; -1 stands for no feed.
    descriptors.standardInput = d->feed ? d->feed->sharedDescriptor() : -1;
    descriptors.failureStatus = kDescriptorFailureStatus;
    tavrin::platform::prepareChildProcess(*d->process, descriptors);
    connect(d->process, &QProcess::readyReadStandardOutput, this,
            [this] { logLines(d->process->readAllStandardOutput(), "PFL stdout", false); });
    connect(d->process, &QProcess::readyReadStandardError, this,
            [this] { logLines(d->process->readAllStandardError(), "PFL stderr", true); });
    connect(d->process, &QProcess::finished, this,
            [this](int code, QProcess::ExitStatus status) { d->finished(code, status); });
    connect(d->process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // QProcess does not emit finished() for a program that never started, so this case has to
        // be reported here. Other errors are left to finished() and poll().
        if (error == QProcess::FailedToStart && !d->shutDown) {
            qWarning().noquote() << "PFL process could not start:" << d->process->errorString();
            d->fail(kFailed);
        }
    });

    d->pollTimer = new QTimer(this);
    d->pollTimer->setInterval(kPollIntervalMs);
    connect(d->pollTimer, &QTimer::timeout, this, [this] { d->poll(); });
    d->pollTimer->start();
}

EditPflOutput::~EditPflOutput() {
    if (!d->shutDown)
        shutdown();
    // The process and the timer are children that the QObject base deletes after `d` is gone.
    // Their handlers use `d`, so they are disconnected first, which also keeps them from running
    // during the wait below.
    d->process->disconnect(this);
    d->pollTimer->disconnect(this);
    if (d->running())
        d->process->waitForFinished(1000);
}

void EditPflOutput::setEnabled(bool on) {
    if (d->shutDown)
        return;
    const bool mapped = d->mapped();
    // The old helper is still ending, so only the wish is recorded; finished() then starts the new
    // one.
    if (on && d->stopping && !d->deviceId.isEmpty() && mapped) {
        // The program starts again once the old one has ended.
        d->enabled = true;
        d->restartPending = true;
        Q_EMIT stateChanged();
        return;
    }
    if (on) {
        if (!mapped || d->deviceId.isEmpty())
            d->enabled = false;
        else if (d->enabled && !d->ready)
            d->enabled = !d->running();  // a second switch-on while opening switches off
        else
            d->enabled = true;
    } else {
        d->enabled = false;
    }
    if (tavrin::pfl::SharedAudio* audio = d->block()) {
        audio->generation.fetch_add(1, std::memory_order_acq_rel);
        // Switching on a helper that is already ready only opens the block again, so no launch is
        // needed; the new generation drops packets queued before the switch.
        audio->enabled.store(d->enabled && d->ready && !d->stopping ? 1 : 0,
                             std::memory_order_release);
    }
    // If a helper is already opening, start() returns at once and poll() lets the audio in when it
    // becomes ready.
    if (d->enabled && !d->ready && !d->stopping) {
        d->start();
        return;
    }
    if (!mapped || d->deviceId.isEmpty() || d->stopping)
        d->status = kNoDevice;
    else
        d->status = d->enabled ? kOn : kOff;
    Q_EMIT stateChanged();
}

void EditPflOutput::setDeviceId(const QString& id) {
    if (d->shutDown || id == d->deviceId)
        return;
    d->deviceId = id;
    if (!id.isEmpty()) {
        d->status = d->mapped() ? kOff : kNoDevice;
        // The helper gets its device only at launch, so a change needs a new run: restarted at
        // once if PFL was on, otherwise at the next switch-on. The status is set beforehand
        // because stop() may call start(), which sets its own.
        d->stop(d->enabled);
    } else {
        d->enabled = false;
        d->status = kNoDevice;
        d->stop(false);
    }
    Q_EMIT stateChanged();
}

bool EditPflOutput::enabled() const {
    return d->enabled && d->ready && !d->stopping;
}

// The last condition is false only while a wanted helper is still opening.
bool EditPflOutput::canEnable() const {
    return !d->shutDown && d->mapped() && !d->deviceId.isEmpty() && !d->stopping
           && (!d->enabled || d->ready || !d->running());
}

QString EditPflOutput::deviceId() const {
    return d->deviceId;
}

QByteArray EditPflOutput::statusId() const {
    return d->status;
}

QString EditPflOutput::statusText() const {
    return tavrin::uiText(d->status.constData());
}

std::shared_ptr<EditPflFeed> EditPflOutput::feed() const {
    return d->feed;
}

qint64 EditPflOutput::programProcessId() const {
    return d->running() ? d->process->processId() : 0;
}

void EditPflOutput::shutdown() {
    if (d->shutDown)
        return;
    // Set before anything else, so that start() refuses and finished() neither restarts nor
    // reports an error for the kill below.
    d->shutDown = true;
    d->enabled = false;
    d->stop(false);
    d->pollTimer->stop();
    // The timer that enforces the grace period has just been stopped, so the helper is killed
    // without waiting. The call does not wait for the end either; shutdownComplete() tells when it
    // has come.
    if (d->running())
        d->process->kill();
}

bool EditPflOutput::shutdownComplete() const {
    return d->shutDown && !d->running();
}
