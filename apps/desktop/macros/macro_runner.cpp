#include "macros/macro_runner.h"

#include <QTimeZone>
#include <QtGlobal>

#include <algorithm>

#include "macros/macro_admission.h"
#include "macros/macro_document_io.h"
#include "macros/macro_runner_impl.h"

namespace {

constexpr int kPollIntervalMs = 25;
constexpr int kMaxLogLines = 500;
constexpr qint64 kMaxPollGapMs = 2000;
constexpr qint64 kMaxClockDriftMs = 1000;
constexpr qint64 kWaitUntilLatenessMs = 1000;
constexpr qint64 kRequestTimeoutMs = 30000;

const QString kStepCompleted = QStringLiteral("ステップ完了 / Step completed");

QByteArray zoneKey(const QDateTime& time) {
    switch (time.timeSpec()) {
        case Qt::LocalTime:
            // Read now: the system zone may change while the runner runs.
            return QByteArrayLiteral("local:") + QTimeZone::systemTimeZoneId();
        case Qt::UTC:
            return QByteArrayLiteral("utc");
        case Qt::OffsetFromUTC:
            return QByteArrayLiteral("offset:") + QByteArray::number(time.offsetFromUtc());
        case Qt::TimeZone:
            return QByteArrayLiteral("zone:") + time.timeZone().id();
    }
    return {};
}

bool pausesForManualOperation(ControllerOperations::Action action) {
    using A = ControllerOperations::Action;
    switch (action) {
        case A::TakeSelectedOnAir:
        case A::OffAir:
        case A::ProgramPlay:
        case A::ProgramPause:
        case A::ProgramTogglePlayback:
        case A::ToggleFtb:
        case A::ToggleDsk:
        case A::ProgramSeek:
        case A::ProgramPlaybackRate:
        case A::MasterMute:
        case A::SetItemVolume:
        case A::SetMasterVolume:
        case A::AdjustItemVolume:
        case A::AdjustMasterVolume:
        case A::ResetItemVolume:
        case A::ResetMasterVolume:
        case A::ItemFadeIn:
        case A::ItemFadeOut:
        case A::MasterFadeIn:
        case A::MasterFadeOut:
        case A::MacroCue:
        case A::MacroTake:
        case A::MacroRuntimeSetting:
        case A::MacroTransport:
            return true;
        default:
            return false;
    }
}

}  // namespace

MacroRunner::MacroRunner(PlaylistModel* model, ControllerOperations* operations, Clock clock,
                         QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(this)) {
    d->model = model;
    d->operations = operations;
    d->wallClock = std::move(clock.wallClock);
    d->monotonicClock = std::move(clock.monotonicClock);
    d->elapsed.start();
    d->timer.setTimerType(Qt::PreciseTimer);
    d->timer.setInterval(kPollIntervalMs);
    connect(&d->timer, &QTimer::timeout, this, &MacroRunner::poll);
    if (operations) {
        connect(operations, &ControllerOperations::operationAboutToExecute, this,
                [this](ControllerOperations::Action action, const QVariantList&,
                       const QString& source) { d->beforeOperation(action, source); });
    }
    if (model) {
        connect(model, &PlaylistModel::itemChanged, this,
                [this](quint64 itemId) { d->itemChangedOrRemoved(itemId); });
        connect(model, &PlaylistModel::itemRemoved, this,
                [this](quint64 itemId, int) { d->itemChangedOrRemoved(itemId); });
        connect(model, &PlaylistModel::itemReplaced, this,
                [this](quint64 itemId) { d->itemReplaced(itemId); });
        connect(
            model, &PlaylistModel::itemMediaAvailabilityChanged, this,
            [this](quint64 itemId, bool offline) { d->itemAvailabilityChanged(itemId, offline); });
        connect(model, &PlaylistModel::modelReset, this, [this] { d->modelReset(); });
        connect(model, &QObject::destroyed, this, [this] { d->modelDestroyed(); });
    }
}

MacroRunner::~MacroRunner() {
    stop();
}

QString MacroRunner::stateText(State state) {
    switch (state) {
        case State::Stopped:
            return QStringLiteral("停止 / Stopped");
        case State::Running:
            return QStringLiteral("実行中 / Running");
        case State::Waiting:
            return QStringLiteral("待機中 / Waiting");
        case State::Paused:
            return QStringLiteral("一時停止 / Paused");
        case State::Completed:
            return QStringLiteral("完了 / Completed");
        case State::Error:
            return QStringLiteral("エラー / Error");
    }
    return {};
}

QDateTime MacroRunner::currentDateTime() const {
    return d->wallClock ? d->wallClock() : QDateTime::currentDateTime();
}

qint64 MacroRunner::monotonicNow() const {
    return d->monotonicClock ? d->monotonicClock() : d->elapsed.elapsed();
}

MacroRunner::State MacroRunner::state() const {
    return d->state;
}

MacroDefinition MacroRunner::currentMacro() const {
    return d->macro;
}

int MacroRunner::currentStepIndex() const {
    return d->index;
}

QStringList MacroRunner::logLines() const {
    return d->log;
}

bool MacroRunner::isActive() const {
    return d->waitingOrRunning() || d->state == State::Paused;
}

bool MacroRunner::referencesItem(quint64 itemId) const {
    return isActive() && d->watched.contains(itemId);
}

qint64 MacroRunner::remainingMs() const {
    const MacroStep* step = d->currentStep();
    if (!isActive() || !step) {
        return 0;
    }
    if (step->type == MacroStepType::WaitUntil) {
        if (!step->scheduledAt.isValid()) {
            return 0;
        }
        return std::max<qint64>(0, currentDateTime().msecsTo(step->scheduledAt));
    }
    if (step->type == MacroStepType::Delay && d->stepInProgress) {
        if (d->state == State::Paused) {
            return d->remainingAtPauseMs;
        }
        return std::max<qint64>(0, d->delayDeadlineMs - monotonicNow());
    }
    return 0;
}

QString MacroRunner::statusText() const {
    const QString text = stateText(d->state);
    return d->detail.isEmpty() ? text : text + QStringLiteral(" — ") + d->detail;
}

QStringList MacroRunner::validate(const MacroDefinition& macro) const {
    QStringList problems;
    QString error;
    if (!MacroDocumentIo::validateDefinitions({macro}, &error)) {
        problems.append(error);
    }
    const QDateTime now = currentDateTime();
    // Settings that earlier item-settings steps of this macro leave on an item.
    QHash<quint64, PlaylistItemSettings> produced;
    bool anyEnabled = false;
    // The latest enabled waitUntil step since the last enabled take, which times a timed take.
    bool waitSinceTake = false;
    QDateTime waitTime;
    QDateTime previousWait;
    const QList<MacroStep>& steps = macro.steps;
    for (int i = 0; i < steps.size(); ++i) {
        const MacroStep& step = steps.at(i);
        if (!step.enabled) {
            continue;
        }
        anyEnabled = true;
        const int number = i + 1;
        QString message;
        if (!d->targetCheck(step, false, &message)) {
            problems.append(QStringLiteral("#%1: %2").arg(number).arg(message));
        } else if (step.type == MacroStepType::ItemSettings) {
            auto base = produced.constFind(step.itemId);
            const PlaylistItemSettings settings =
                base != produced.constEnd() ? *base : d->model->itemState(step.itemId)->settings;
            PlaylistItemSettings patched;
            if (tavrin::macros::admitItemSettingsChange(
                    *d->model, step.itemId, settings, step.settingsPatch,
                    tavrin::macros::AdmissionTexts::Preflight, number, false, &patched, &message)) {
                produced.insert(step.itemId, patched);
            } else {
                problems.append(message);
            }
        }
        if (step.type == MacroStepType::Take) {
            if (step.requireReady) {
                const QDateTime due = waitSinceTake ? waitTime : step.scheduledAt;
                if (due.isValid() && due < now) {
                    problems.append(
                        QStringLiteral("#%1: 送出時刻が過去です / TAKE time is in the past")
                            .arg(number));
                }
            }
            waitSinceTake = false;
        } else if (step.type == MacroStepType::WaitUntil) {
            if (!step.scheduledAt.isValid() || step.scheduledAt < now) {
                problems.append(
                    QStringLiteral(
                        "#%1: 時刻が未設定または過去です / Scheduled time is invalid or past")
                        .arg(number));
            }
            if (previousWait.isValid() && step.scheduledAt.isValid()
                && step.scheduledAt < previousWait) {
                problems.append(
                    QStringLiteral("#%1: 予約時刻の順序が逆です / Schedule runs backwards")
                        .arg(number));
            }
            previousWait = step.scheduledAt;
            waitSinceTake = true;
            waitTime = step.scheduledAt;
        }
    }
    if (!anyEnabled) {
        problems.append(QStringLiteral("有効なステップがありません / No enabled steps"));
    }
    return problems;
}

bool MacroRunner::start(const MacroDefinition& macro) {
    if (isActive()) {
        return false;
    }
    const QStringList problems = validate(macro);
    d->macro = macro;
    if (!problems.isEmpty()) {
        d->detail = problems.join(QLatin1Char('\n'));
        d->setState(State::Error);
        Q_EMIT progressChanged();
        return false;
    }
    d->index = 0;
    d->stepInProgress = false;
    d->manualWaitPending = false;
    d->pendingRequestId = 0;
    d->remainingAtPauseMs = 0;
    d->stateBeforePause = State::Running;
    d->detail.clear();
    d->log.clear();
    d->watched.rebuild(d->model, d->macro.steps);
    d->takeClockReadings(currentDateTime(), monotonicNow());
    d->setState(State::Running);
    d->appendLog(QStringLiteral("開始 / Started"));
    d->timer.start();
    Q_EMIT progressChanged();
    return true;
}

void MacroRunner::poll() {
    if (!d->waitingOrRunning() || d->dispatching) {
        return;
    }
    const QDateTime now = currentDateTime();
    const qint64 mono = monotonicNow();
    // A suspension shows as drift: the monotonic clock stands still while the wall clock goes
    // on. A wall-clock jump or a zone change needs resuming by hand, so times are looked at again.
    if (d->lastWall.isValid()) {
        const qint64 monoAdvance = mono - d->lastMono;
        const qint64 wallAdvance = d->lastWall.msecsTo(now);
        const bool jumped = monoAdvance > kMaxPollGapMs
                            || qAbs(wallAdvance - monoAdvance) > kMaxClockDriftMs
                            || zoneKey(now) != d->lastZone;
        d->takeClockReadings(now, mono);
        if (jumped) {
            interrupt(QStringLiteral(
                "時計変更または長い中断を検出 / Clock change or long suspension detected"));
            return;
        }
    } else {
        d->takeClockReadings(now, mono);
    }

    if (d->pendingRequestId != 0) {
        if (mono - d->requestStartMs >= kRequestTimeoutMs) {
            fail(QStringLiteral("準備・操作のタイムアウト / Operation timed out"));
        }
        return;
    }
    const QList<MacroStep>& steps = d->macro.steps;
    while (d->index < steps.size() && !steps.at(d->index).enabled) {
        ++d->index;
    }
    if (d->index >= steps.size()) {
        d->complete();
        return;
    }
    if (d->stepInProgress) {
        const MacroStep& step = steps.at(d->index);
        if (step.type == MacroStepType::WaitUntil) {
            const qint64 late = step.scheduledAt.msecsTo(now);
            if (late >= 0) {
                if (late <= kWaitUntilLatenessMs) {
                    d->advance();
                } else {
                    fail(QStringLiteral("指定時刻に間に合いませんでした / Scheduled time missed"));
                }
                return;
            }
        } else if (step.type == MacroStepType::Delay && mono >= d->delayDeadlineMs) {
            d->advance();
            return;
        }
        Q_EMIT progressChanged();
        return;
    }
    d->executeCurrent(now, mono);
}

void MacroRunner::pause() {
    interrupt(QStringLiteral("操作による一時停止 / Paused by operator"));
}

void MacroRunner::interrupt(const QString& reason) {
    if (!d->waitingOrRunning()) {
        return;
    }
    d->stateBeforePause = d->state;
    d->remainingAtPauseMs = remainingMs();
    d->detail = reason;
    const bool requestPending = d->pendingRequestId != 0;
    d->setState(State::Paused);
    d->timer.stop();
    d->cancelRequests();
    // Waits without a request go on after resume; anything else runs again from its start.
    const MacroStep* step = d->currentStep();
    const bool keepsWaiting =
        !requestPending && step
        && (step->type == MacroStepType::WaitUntil || step->type == MacroStepType::Delay
            || step->type == MacroStepType::ManualWait);
    if (!keepsWaiting) {
        d->stepInProgress = false;
    }
    d->appendLog(reason);
    Q_EMIT progressChanged();
}

void MacroRunner::resume() {
    if (d->state != State::Paused) {
        return;
    }
    const QDateTime now = currentDateTime();
    const qint64 mono = monotonicNow();
    const QList<MacroStep>& steps = d->macro.steps;
    for (int i = std::max(d->index, 0); i < steps.size(); ++i) {
        const MacroStep& step = steps.at(i);
        if (step.enabled && step.type == MacroStepType::WaitUntil
            && (!step.scheduledAt.isValid() || step.scheduledAt < now)) {
            fail(QStringLiteral(
                "予約時刻を過ぎました。日時を設定し直してください / Reschedule expired cue"));
            return;
        }
    }
    // The step that runs next must still find what it targets.
    for (int i = std::max(d->index, 0); i < steps.size(); ++i) {
        if (!steps.at(i).enabled) {
            continue;
        }
        QString message;
        if (!d->targetCheck(steps.at(i), true, &message)) {
            fail(message);
            return;
        }
        break;
    }
    d->watched.rebuild(d->model, steps);
    d->detail.clear();
    d->takeClockReadings(now, mono);
    d->delayDeadlineMs = mono + d->remainingAtPauseMs;
    d->setState(d->stateBeforePause == State::Waiting ? State::Waiting : State::Running);
    if (d->manualWaitPending) {
        d->manualWaitPending = false;
        d->advance();
    }
    d->appendLog(QStringLiteral("再開 / Resumed"));
    d->timer.start();
    Q_EMIT progressChanged();
}

void MacroRunner::fail(const QString& reason) {
    d->timer.stop();
    d->detail = reason;
    d->setState(State::Error);
    d->cancelRequests();
    d->appendLog(QStringLiteral("失敗 / Failed: ") + reason);
    Q_EMIT progressChanged();
}

void MacroRunner::stop() {
    const bool wasActive = isActive();
    d->timer.stop();
    d->setState(State::Stopped);
    d->cancelRequests();
    d->stepInProgress = false;
    d->manualWaitPending = false;
    d->detail.clear();
    if (wasActive) {
        d->appendLog(QStringLiteral("停止 / Stopped"));
    }
    Q_EMIT progressChanged();
}

void MacroRunner::selectionChanged() {
    if (d->dispatching || !isActive()) {
        return;
    }
    const MacroStep* step = d->currentStep();
    if (d->pendingRequestId != 0 && step && step->type == MacroStepType::Take) {
        return;
    }
    interrupt(QStringLiteral(
        "選択に伴うスタンバイを優先して一時停止 / Paused to prepare the selected item"));
}

void MacroRunner::Impl::setState(State next) {
    if (state == next) {
        return;
    }
    state = next;
    Q_EMIT q->stateChanged();
}

void MacroRunner::Impl::takeClockReadings(const QDateTime& now, qint64 mono) {
    lastWall = now;
    lastZone = zoneKey(now);
    lastMono = mono;
}

void MacroRunner::Impl::appendLog(const QString& message) {
    const MacroStep* step = currentStep();
    const QString line =
        QStringLiteral("%1 [%2] #%3 item=%4 request=%5 %6")
            .arg(q->currentDateTime().toString(Qt::ISODateWithMs), macro.name,
                 QString::number(index + 1), QString::number(step ? step->itemId : 0),
                 QString::number(pendingRequestId), message);
    log.append(line);
    if (log.size() > kMaxLogLines) {
        log.removeFirst();
    }
    Q_EMIT q->logAdded(line);
    qInfo("MACRO %s %s %s", qUtf8Printable(macro.id), step ? qUtf8Printable(step->id) : "-",
          qUtf8Printable(line));
}

void MacroRunner::Impl::advance() {
    appendLog(kStepCompleted);
    pendingRequestId = 0;
    stepInProgress = false;
    ++index;
    detail.clear();
    setState(State::Running);
    Q_EMIT q->progressChanged();
}

void MacroRunner::Impl::complete() {
    timer.stop();
    setState(State::Completed);
    cancelRequests();
    appendLog(QStringLiteral("マクロ完了 / Macro completed"));
    Q_EMIT q->progressChanged();
}

void MacroRunner::Impl::cancelRequests() {
    // Advancing the counter makes any late completion of the old request miss.
    ++requestCounter;
    pendingRequestId = 0;
    // With nothing sent there is nothing to drop: a runner stopped while idle (as every close
    // stops it, and again as the players go) asks nothing of a registry that may be closed.
    if (operations && playoutRequestsSent) {
        playoutRequestsSent = false;
        operations->executeFrom("Macro", ControllerOperations::Action::CancelMacroRequests);
    }
}

void MacroRunner::Impl::beforeOperation(ControllerOperations::Action action,
                                        const QString& source) {
    if (waitingOrRunning() && source != QLatin1String("Macro")
        && pausesForManualOperation(action)) {
        q->interrupt(QStringLiteral("手動操作を優先して一時停止 / Paused for manual operation"));
    }
}

void MacroRunner::Impl::itemChangedOrRemoved(quint64 itemId) {
    if (!waitingOrRunning() || ownChange) {
        return;
    }
    const MacroWatchedItem* seen = watched.find(itemId);
    if (!seen) {
        return;
    }
    const std::optional<PlaylistItemState> now =
        model ? model->itemState(itemId) : std::optional<PlaylistItemState>();
    if (!now || !(MacroWatchedItem::of(*now) == *seen)) {
        q->interrupt(QStringLiteral(
            "参照項目が変更されました。再開前に確認してください / Referenced item changed"));
    }
}

void MacroRunner::Impl::itemReplaced(quint64 itemId) {
    if (waitingOrRunning() && !ownChange && watched.contains(itemId)) {
        q->interrupt(QStringLiteral("Referenced media was replaced / 参照素材が置換されました"));
    }
}

void MacroRunner::Impl::itemAvailabilityChanged(quint64 itemId, bool offline) {
    if (waitingOrRunning() && offline && watched.contains(itemId)) {
        q->interrupt(QStringLiteral("Referenced media is offline / 参照素材がオフラインです"));
    }
}

void MacroRunner::Impl::modelReset() {
    if (q->isActive()) {
        q->fail(QStringLiteral("Playlist document changed / プレイリスト文書が変更されました"));
    }
}

void MacroRunner::Impl::modelDestroyed() {
    if (q->isActive()) {
        q->stop();
    }
}
