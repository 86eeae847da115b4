// Step execution of the macro runner: the target check, the dispatch of each step type through
// the action registry and the completion of playout requests.

#include "macros/macro_admission.h"
#include "macros/macro_runner.h"
#include "macros/macro_runner_impl.h"

namespace {

constexpr qint64 kTimedTakeWindowMs = 1000;

using Action = ControllerOperations::Action;

bool refuse(QString* error, const QString& message) {
    if (error) {
        *error = message;
    }
    return false;
}

bool isPlayoutRequest(MacroStepType type) {
    return type == MacroStepType::Cue || type == MacroStepType::Take
           || type == MacroStepType::Transport;
}

// Marks the runner as executing a step's action for one scope and puts the previous flags back,
// also when the action re-enters the runner.
class DispatchScope {
public:
    DispatchScope(bool& dispatching, bool& ownChange)
        : dispatching_(dispatching),
          ownChange_(ownChange),
          wasDispatching_(dispatching),
          wasOwnChange_(ownChange) {
        dispatching_ = true;
        ownChange_ = true;
    }
    ~DispatchScope() {
        dispatching_ = wasDispatching_;
        ownChange_ = wasOwnChange_;
    }
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;

private:
    bool& dispatching_;
    bool& ownChange_;
    bool wasDispatching_;
    bool wasOwnChange_;
};

}  // namespace

bool MacroRunner::Impl::targetCheck(const MacroStep& step, bool withSettings,
                                    QString* error) const {
    if (!model) {
        return refuse(error, QStringLiteral("Playlist unavailable / プレイリストを利用できません"));
    }
    const bool targetsItem = step.type == MacroStepType::Cue || step.type == MacroStepType::Take
                             || step.type == MacroStepType::ItemSettings;
    if (!targetsItem) {
        return true;
    }
    if (step.documentId != model->documentId()) {
        return refuse(
            error,
            QStringLiteral("Different playlist document / 別のプレイリスト文書を参照しています"));
    }
    const std::optional<PlaylistItemState> item = model->itemState(step.itemId);
    if (!item) {
        return refuse(error, QStringLiteral("Missing target item / 対象項目がありません"));
    }
    if (model->itemMediaOffline(step.itemId) || model->itemConversionInProgress(step.itemId)) {
        return refuse(
            error,
            QStringLiteral("Target is offline or importing / 対象がオフラインまたは読込中です"));
    }
    if (item->sourceType != PlaylistSourceType::File) {
        return refuse(error, QStringLiteral("Unsupported source / この素材形式はマクロ未対応です"));
    }
    if (step.type != MacroStepType::ItemSettings) {
        const bool standardMedia = item->mediaType == PlaylistMediaType::Video
                                   || item->mediaType == PlaylistMediaType::Audio
                                   || item->mediaType == PlaylistMediaType::StillImage;
        if (!standardMedia || model->playlistMode(item->playlistNumber) == PlaylistMode::Bgm) {
            return refuse(error, QStringLiteral("Select a standard video, audio or still item / "
                                                "通常の動画・音声・静止画を選択してください"));
        }
        return true;
    }
    using tavrin::macros::AdmissionTexts;
    if (!withSettings) {
        return tavrin::macros::admitItemSettingsUnlocked(*model, step.itemId,
                                                         AdmissionTexts::Runtime, 0, error);
    }
    return tavrin::macros::admitItemSettingsChange(*model, step.itemId, item->settings,
                                                   step.settingsPatch, AdmissionTexts::Runtime, 0,
                                                   true, nullptr, error);
}

QDateTime MacroRunner::Impl::effectiveTakeTime(const QList<MacroStep>& steps, int takeIndex) const {
    for (int i = takeIndex - 1; i >= 0; --i) {
        const MacroStep& step = steps.at(i);
        if (!step.enabled) {
            continue;
        }
        if (step.type == MacroStepType::WaitUntil) {
            return step.scheduledAt;
        }
        if (step.type == MacroStepType::Take) {
            break;
        }
    }
    return steps.at(takeIndex).scheduledAt;
}

void MacroRunner::Impl::executeCurrent(const QDateTime& now, qint64 mono) {
    const MacroStep step = macro.steps.at(index);
    QString message;
    if (!targetCheck(step, true, &message)) {
        q->fail(message);
        return;
    }
    if (step.type == MacroStepType::Take && step.requireReady) {
        const QDateTime due = effectiveTakeTime(macro.steps, index);
        if (due.isValid()) {
            const qint64 late = due.msecsTo(now);
            if (late < 0 || late > kTimedTakeWindowMs) {
                q->fail(QStringLiteral("時刻送出の期限外です / Outside scheduled TAKE time"));
                return;
            }
        }
    }
    stepInProgress = true;
    appendLog(QStringLiteral("実行 / Dispatch")
              + (step.scheduledAt.isValid()
                     ? QStringLiteral(" scheduled=") + step.scheduledAt.toString(Qt::ISODateWithMs)
                     : QString()));
    switch (step.type) {
        case MacroStepType::Delay:
            delayDeadlineMs = mono + step.durationMs;
            setState(State::Waiting);
            return;
        case MacroStepType::WaitUntil:
            setState(State::Waiting);
            return;
        case MacroStepType::ManualWait:
            manualWaitPending = true;
            q->interrupt(QStringLiteral("再開ボタンで次へ / Press Resume to continue"));
            return;
        case MacroStepType::Note:
            advance();
            return;
        default:
            break;
    }
    if (!operations) {
        q->fail(QStringLiteral("操作入口がありません / Operations unavailable"));
        return;
    }
    if (isPlayoutRequest(step.type)) {
        pendingRequestId = ++requestCounter;
        requestStartMs = mono;
        appendLog(QStringLiteral("再生要求 / Playout request"));
        setState(State::Waiting);
        const quint64 requestId = pendingRequestId;
        playoutRequestsSent = true;
        ControllerOperations::Result result;
        {
            DispatchScope scope(dispatching, ownChange);
            if (step.type == MacroStepType::Cue) {
                result = operations->executeFrom("Macro", Action::MacroCue, requestId, step.itemId);
            } else if (step.type == MacroStepType::Take) {
                result = operations->executeFrom("Macro", Action::MacroTake, requestId, step.itemId,
                                                 step.requireReady, step.crossfade,
                                                 step.crossfadeDurationMs);
            } else {
                result = operations->executeFrom("Macro", Action::MacroTransport, requestId,
                                                 step.operation);
            }
        }
        // The completion may already have arrived during the execution; it is handled alike.
        if (!result.invoked() && waitingOrRunning()) {
            q->fail(QStringLiteral("再生操作が拒否されました / Playout request rejected"));
        }
        return;
    }
    ControllerOperations::Result result;
    {
        DispatchScope scope(dispatching, ownChange);
        if (step.type == MacroStepType::ItemSettings) {
            result = operations->executeFrom("Macro", Action::MacroItemSettings, step.itemId,
                                             step.settingsPatch);
        } else {
            result = operations->executeFrom("Macro", Action::MacroRuntimeSetting, step.operation,
                                             step.value);
        }
    }
    // An interruption or failure raised during the execution stays in place.
    if (!waitingOrRunning()) {
        return;
    }
    if (!result.invoked()) {
        q->fail(QStringLiteral("設定・操作が拒否されました / Setting or operation rejected"));
        return;
    }
    if (step.type == MacroStepType::ItemSettings) {
        // The macro's own change is the new reference.
        watched.settingsApplied(model, step.itemId);
    }
    advance();
}

void MacroRunner::finishRequest(quint64 requestId, bool success, const QString& detail) {
    if (!d->waitingOrRunning() || d->pendingRequestId == 0 || requestId != d->pendingRequestId) {
        return;
    }
    if (success) {
        d->advance();
    } else {
        fail(detail);
    }
}

bool MacroRunner::applyItemSettings(quint64 itemId, const QJsonObject& patch, QString* error) {
    if (isActive() || !d->model || !d->operations) {
        return refuse(
            error,
            QStringLiteral("マクロを停止してから適用してください / Stop macro before editing"));
    }
    MacroStep step;
    step.type = MacroStepType::ItemSettings;
    step.itemId = itemId;
    step.settingsPatch = patch;
    step.documentId = d->model->documentId();
    if (!d->targetCheck(step, true, error)) {
        return false;
    }
    const ControllerOperations::Result result =
        d->operations->executeFrom("MacroEditor", Action::MacroItemSettings, itemId, patch);
    if (!result.invoked()) {
        return refuse(error, QStringLiteral("項目設定が拒否されました / Item settings rejected"));
    }
    if (error) {
        error->clear();
    }
    return true;
}
