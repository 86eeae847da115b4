// The macro runner: preflight, the run loop on an injected clock, the clock guard, requests and
// their completion, manual operations, reactions to item changes and the log.

#include <QJsonDocument>
#include <QSignalSpy>

#include "runner_fixture.h"

using namespace macro_test;

namespace {

const QString kClockText =
    QStringLiteral("時計変更または長い中断を検出 / Clock change or long suspension detected");
const QString kManualText =
    QStringLiteral("手動操作を優先して一時停止 / Paused for manual operation");
const QString kItemChangedText =
    QStringLiteral("参照項目が変更されました。再開前に確認してください / Referenced item changed");
const QString kMissingText = QStringLiteral("Missing target item / 対象項目がありません");
const QString kOfflineText =
    QStringLiteral("Target is offline or importing / 対象がオフラインまたは読込中です");
const QString kStandardText = QStringLiteral(
    "Select a standard video, audio or still item / 通常の動画・音声・静止画を選択してください");
const QString kOtherDocumentText =
    QStringLiteral("Different playlist document / 別のプレイリスト文書を参照しています");
const QString kUnsupportedText =
    QStringLiteral("Unsupported source / この素材形式はマクロ未対応です");
const QString kLockedText =
    QStringLiteral("Item settings are locked / 項目設定がロックされています");

QString paused(const QString& reason) {
    return QStringLiteral("一時停止 / Paused — ") + reason;
}
QString error(const QString& reason) {
    return QStringLiteral("エラー / Error — ") + reason;
}

QJsonObject patch(const char* key, const QJsonValue& value) {
    return QJsonObject{{QLatin1String(key), value}};
}

// The target situations that a cue, take or item-settings step can meet.
enum class Target { Offline, Converting, Bgm, OtherDocument, Pdf, Missing, Locked, Still };

// The states of an item that the admission of a settings change looks at.
enum class Item { Plain, OnAir, Locked, KnownDuration, Offline, Converting, Pdf, Missing, Bgm };

// Adds one item in the given state; a missing item is an id no item has.
quint64 prepareItem(RunnerFixture& f, Item state) {
    switch (state) {
        case Item::Converting:
            return f.addItem("c.mp4", PlaylistMediaType::Video, 1, PlaylistSourceType::File, true);
        case Item::Pdf:
            return f.addItem("deck.pdf", PlaylistMediaType::Pdf, 1, PlaylistSourceType::Pdf);
        case Item::Missing:
            return f.addItem("gone.mp4") + 100;
        default:
            break;
    }
    const quint64 id = f.addItem("a.mp4");
    switch (state) {
        case Item::OnAir:
            f.model.setOnAirItemId(id);
            break;
        case Item::Locked:
            f.model.setItemSettingsLocked(id, true);
            break;
        case Item::KnownDuration:
            f.model.setKnownMediaDuration(id, 10000);
            break;
        case Item::Offline:
            f.model.setFileMediaOffline(id);
            break;
        case Item::Bgm:
            f.model.setPlaylistMode(1, PlaylistMode::Bgm);
            break;
        default:
            break;
    }
    return id;
}

QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

}  // namespace

Q_DECLARE_METATYPE(Target)
Q_DECLARE_METATYPE(Item)

class TestMacroRunner : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void preflightTexts();
    void preflightOfTargetsAndPatches_data();
    void preflightOfTargetsAndPatches();
    void startRefusedWhileActiveAndStopOnStopped();
    void waitUntilLateness_data();
    void waitUntilLateness();
    void delayPausedAndResumedKeepsItsRemainder();
    void clockGuard_data();
    void clockGuard();
    void suspensionPastWaitUntilNeedsRescheduling();
    void requestTimesOutAfterThirtySeconds();
    void completionsOfOtherRequestsOrWhilePausedAreIgnored();
    void failedCompletionEndsInError();
    void transportCompletingDuringItsExecutionAdvances();
    void rejectionsAndMissingRegistry();
    void runtimeMuteDoesNotPauseItsOwnMacro();
    void resultRaisedDuringExecutionStays();
    void manualOperations_data();
    void manualOperations();
    void ownItemSettingsStepIsTheNewReference();
    void referencedItemReactions();
    void removedTargetOfCurrentStep();
    void removedTargetOfLaterStep();
    void modelResetEndsTheMacro_data();
    void modelResetEndsTheMacro();
    void targetCheckAtTheStepsTurn_data();
    void targetCheckAtTheStepsTurn();
    void timedTakeWindow_data();
    void timedTakeWindow();
    void manualWaitStep();
    void editorApply_data();
    void editorApply();
    void editorApplyRefusals();
    void preflightAdmission_data();
    void preflightAdmission();
    void selectionChanged();
    void logLinesAndCap();
    void applicationLogLine();
    void modelGoneStopsAndFailsEveryCheck();
};

void TestMacroRunner::preflightTexts() {
    RunnerFixture f;
    const QDateTime past = f.wall.addSecs(-1);
    const QDateTime soon = f.wall.addSecs(60);

    // A past waitUntil at step 2 keeps the macro from starting; the Error shows the problem.
    QSignalSpy progress(f.runner.get(), &MacroRunner::progressChanged);
    QVERIFY(!f.runner->start(RunnerFixture::macroOf({f.note(), f.waitUntil(past)})));
    QCOMPARE(f.runner->state(), State::Error);
    QCOMPARE(f.runner->statusText(),
             error(QStringLiteral(
                 "#2: 時刻が未設定または過去です / Scheduled time is invalid or past")));
    QCOMPARE(progress.count(), 1);
    QVERIFY(f.runner->logLines().isEmpty());

    QCOMPARE(f.runner->validate(RunnerFixture::macroOf({f.waitUntil(QDateTime())})),
             QStringList{"#1: 時刻が未設定または過去です / Scheduled time is invalid or past"});
    // Backwards, counting only enabled waits; an unset time resets nothing it could order.
    MacroStep disabled = f.waitUntil(soon.addSecs(60));
    disabled.enabled = false;
    QCOMPARE(f.runner->validate(RunnerFixture::macroOf(
                 {f.waitUntil(soon), disabled, f.note(), f.waitUntil(soon.addSecs(-30))})),
             QStringList{"#4: 予約時刻の順序が逆です / Schedule runs backwards"});
    QVERIFY(f.runner->validate(RunnerFixture::macroOf({f.waitUntil(soon), f.waitUntil(soon)}))
                .isEmpty());

    MacroStep off = f.note();
    off.enabled = false;
    QCOMPARE(f.runner->validate(RunnerFixture::macroOf({off})),
             QStringList{"有効なステップがありません / No enabled steps"});
    QCOMPARE(f.runner->validate(RunnerFixture::macroOf({})),
             QStringList{"有効なステップがありません / No enabled steps"});

    // The document rules come first, and the other problems are still listed.
    MacroStep badDelay = f.delay(-1);
    QCOMPARE(f.runner->validate(RunnerFixture::macroOf({badDelay, f.waitUntil(past)})),
             (QStringList{"Macro Show, step 1: Delay must be between 0 and 7 days.",
                          "#2: 時刻が未設定または過去です / Scheduled time is invalid or past"}));

    // A timed take is timed by the waitUntil before it, else by its own time.
    const quint64 a = f.addItem("a.mp4");
    MacroStep timed = f.take(a, true);
    timed.scheduledAt = past;
    QCOMPARE(f.runner->validate(RunnerFixture::macroOf({timed})),
             QStringList{"#1: 送出時刻が過去です / TAKE time is in the past"});
    QVERIFY(
        f.runner->validate(RunnerFixture::macroOf({f.waitUntil(soon), f.note(), timed})).isEmpty());
    QCOMPARE(
        f.runner->validate(RunnerFixture::macroOf({f.waitUntil(soon), f.take(a), f.note(), timed})),
        QStringList{"#4: 送出時刻が過去です / TAKE time is in the past"});
    MacroStep untimed = f.take(a, false);
    untimed.scheduledAt = past;
    QVERIFY(f.runner->validate(RunnerFixture::macroOf({untimed})).isEmpty());
}

void TestMacroRunner::preflightOfTargetsAndPatches_data() {
    QTest::addColumn<Target>("target");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("problem");
    const int cue = int(MacroStepType::Cue);
    const int settings = int(MacroStepType::ItemSettings);
    QTest::newRow("offline cue") << Target::Offline << cue << "#1: " + kOfflineText;
    QTest::newRow("converting cue") << Target::Converting << cue << "#1: " + kOfflineText;
    QTest::newRow("BGM cue") << Target::Bgm << cue << "#1: " + kStandardText;
    QTest::newRow("other document") << Target::OtherDocument << cue << "#1: " + kOtherDocumentText;
    QTest::newRow("PDF cue") << Target::Pdf << cue << "#1: " + kUnsupportedText;
    QTest::newRow("missing cue") << Target::Missing << cue << "#1: " + kMissingText;
    QTest::newRow("still cue") << Target::Still << cue << QString();
    QTest::newRow("locked settings") << Target::Locked << settings << "#1: " + kLockedText;
    QTest::newRow("BGM settings") << Target::Bgm << settings << QString();
}

void TestMacroRunner::preflightOfTargetsAndPatches() {
    QFETCH(Target, target);
    QFETCH(int, type);
    QFETCH(QString, problem);
    RunnerFixture f;
    quint64 id = f.addItem("a.mp4");
    MacroStep s = f.step(MacroStepType(type), id);
    switch (target) {
        case Target::Offline:
            f.model.setFileMediaOffline(id);
            break;
        case Target::Converting:
            s = f.step(MacroStepType(type), f.addItem("c.mp4", PlaylistMediaType::Video, 1,
                                                      PlaylistSourceType::File, true));
            break;
        case Target::Bgm:
            QVERIFY(f.model.setPlaylistMode(1, PlaylistMode::Bgm));
            break;
        case Target::OtherDocument:
            s.documentId = QUuid::createUuid().toString(QUuid::WithoutBraces);
            break;
        case Target::Pdf:
            s = f.step(MacroStepType(type),
                       f.addItem("deck.pdf", PlaylistMediaType::Pdf, 1, PlaylistSourceType::Pdf));
            break;
        case Target::Missing:
            s.itemId = id + 100;
            break;
        case Target::Locked:
            f.model.setItemSettingsLocked(id, true);
            break;
        case Target::Still:
            s = f.step(MacroStepType(type), f.addItem("s.png", PlaylistMediaType::StillImage));
            break;
    }
    QCOMPARE(f.runner->validate(RunnerFixture::macroOf({s})),
             problem.isEmpty() ? QStringList() : QStringList{problem});
}

void TestMacroRunner::startRefusedWhileActiveAndStopOnStopped() {
    RunnerFixture f;
    QSignalSpy progress(f.runner.get(), &MacroRunner::progressChanged);
    QSignalSpy states(f.runner.get(), &MacroRunner::stateChanged);
    f.runner->stop();
    QCOMPARE(progress.count(), 1);
    QCOMPARE(states.count(), 0);
    QVERIFY(f.runner->logLines().isEmpty());
    // Nothing was asked of the playout side, so nothing is cancelled there: the close stops an
    // idle runner more than once, the last times with the registry closed.
    QCOMPARE(f.cancellations, 0);

    QVERIFY(f.startAndPoll({f.delay(10000)}));
    f.runner->pause();
    QCOMPARE(f.runner->state(), State::Paused);
    const QStringList log = f.runner->logLines();
    const MacroDefinition other = RunnerFixture::macroOf({f.note()});
    QVERIFY(!f.runner->start(other));
    QCOMPARE(f.runner->state(), State::Paused);
    QCOMPARE(f.runner->logLines(), log);
    QCOMPARE(f.runner->currentMacro().steps.first().type, MacroStepType::Delay);
    f.runner->stop();
    QCOMPARE(f.runner->state(), State::Stopped);
    QCOMPARE(f.lastLogMessage(), QStringLiteral("停止 / Stopped"));
    QVERIFY(!f.runner->isActive());
    QCOMPARE(f.cancellations, 0);

    // A macro that asked for a cue: its stop drops the request once; a further stop asks
    // nothing.
    const quint64 item = f.addItem("a.mp4");
    QVERIFY(f.startAndPoll({f.cue(item), f.delay(60000)}));
    QCOMPARE(f.playouts.size(), 1);
    f.runner->stop();
    QCOMPARE(f.cancellations, 1);
    f.runner->stop();
    QCOMPARE(f.cancellations, 1);
}

void TestMacroRunner::waitUntilLateness_data() {
    QTest::addColumn<qint64>("lateMs");
    QTest::addColumn<bool>("advances");
    QTest::newRow("on time") << qint64(0) << true;
    QTest::newRow("1,000 ms late") << qint64(1000) << true;
    QTest::newRow("1,001 ms late") << qint64(1001) << false;
}

void TestMacroRunner::waitUntilLateness() {
    QFETCH(qint64, lateMs);
    QFETCH(bool, advances);
    RunnerFixture f;
    const QDateTime at = f.wall.addMSecs(500);
    QVERIFY(f.startAndPoll({f.waitUntil(at), f.delay(60000)}));
    QCOMPARE(f.runner->state(), State::Waiting);
    QCOMPARE(f.runner->remainingMs(), 475);
    f.tick(f.wall.msecsTo(at) - 1);
    QCOMPARE(f.runner->currentStepIndex(), 0);
    f.tick(1 + lateMs);
    if (advances) {
        QCOMPARE(f.runner->currentStepIndex(), 1);
        QCOMPARE(f.runner->state(), State::Running);
    } else {
        QCOMPARE(f.runner->state(), State::Error);
        QCOMPARE(f.runner->statusText(),
                 error(QStringLiteral("指定時刻に間に合いませんでした / Scheduled time missed")));
    }
}

void TestMacroRunner::delayPausedAndResumedKeepsItsRemainder() {
    RunnerFixture f;
    QVERIFY(f.startAndPoll({f.delay(10000), f.note()}));
    QCOMPARE(f.runner->state(), State::Waiting);
    for (int i = 0; i < 6; ++i) {
        f.tick(1000);
    }
    QCOMPARE(f.runner->remainingMs(), 4000);
    f.runner->pause();
    QCOMPARE(f.runner->statusText(),
             paused(QStringLiteral("操作による一時停止 / Paused by operator")));
    QCOMPARE(f.runner->remainingMs(), 4000);
    f.wall = f.wall.addSecs(60);
    f.mono += 60000;
    QCOMPARE(f.runner->remainingMs(), 4000);
    f.runner->resume();
    QCOMPARE(f.runner->state(), State::Waiting);
    QCOMPARE(f.lastLogMessage(), QStringLiteral("再開 / Resumed"));
    QCOMPARE(f.runner->remainingMs(), 4000);
    for (int i = 0; i < 3; ++i) {
        f.tick(1000);
    }
    f.tick(999);
    QCOMPARE(f.runner->currentStepIndex(), 0);
    QCOMPARE(f.runner->remainingMs(), 1);
    f.tick(1);
    QCOMPARE(f.runner->currentStepIndex(), 1);
    f.tick();
    f.tick();
    QCOMPARE(f.runner->state(), State::Completed);
}

void TestMacroRunner::clockGuard_data() {
    QTest::addColumn<qint64>("wallMs");
    QTest::addColumn<qint64>("monoMs");
    QTest::addColumn<bool>("otherZone");
    QTest::addColumn<bool>("pauses");
    QTest::newRow("monotonic 2,000") << qint64(2000) << qint64(2000) << false << false;
    QTest::newRow("monotonic 2,001") << qint64(2001) << qint64(2001) << false << true;
    QTest::newRow("wall ahead 1,000") << qint64(1025) << qint64(25) << false << false;
    QTest::newRow("wall ahead 1,001") << qint64(1026) << qint64(25) << false << true;
    QTest::newRow("wall behind 1,001") << qint64(-976) << qint64(25) << false << true;
    QTest::newRow("suspended: monotonic stood") << qint64(1500) << qint64(0) << false << true;
    QTest::newRow("zone change") << qint64(25) << qint64(25) << true << true;
}

void TestMacroRunner::clockGuard() {
    QFETCH(qint64, wallMs);
    QFETCH(qint64, monoMs);
    QFETCH(bool, otherZone);
    QFETCH(bool, pauses);
    RunnerFixture f;
    QVERIFY(f.startAndPoll({f.delay(60000)}));
    QCOMPARE(f.runner->state(), State::Waiting);
    f.wall = f.wall.addMSecs(wallMs);
    if (otherZone) {
        f.wall = f.wall.toTimeZone(QTimeZone(8 * 3600));
    }
    f.mono += monoMs;
    f.runner->poll();
    if (pauses) {
        QCOMPARE(f.runner->statusText(), paused(kClockText));
        QCOMPARE(f.lastLogMessage(), kClockText);
        // The readings were taken: a resume goes on from here.
        f.runner->resume();
        QCOMPARE(f.runner->state(), State::Waiting);
        f.tick();
        QCOMPARE(f.runner->state(), State::Waiting);
    } else {
        QCOMPARE(f.runner->state(), State::Waiting);
    }
}

void TestMacroRunner::suspensionPastWaitUntilNeedsRescheduling() {
    RunnerFixture f;
    QVERIFY(f.startAndPoll({f.waitUntil(f.wall.addSecs(30)), f.note()}));
    // Asleep for an hour: the monotonic clock stood still while the wall clock went on.
    f.wall = f.wall.addSecs(3600);
    f.mono += 25;
    f.runner->poll();
    QCOMPARE(f.runner->statusText(), paused(kClockText));
    f.runner->resume();
    QCOMPARE(f.runner->statusText(),
             error(QStringLiteral(
                 "予約時刻を過ぎました。日時を設定し直してください / Reschedule expired cue")));
}

void TestMacroRunner::requestTimesOutAfterThirtySeconds() {
    RunnerFixture f;
    const quint64 a = f.addItem("a.mp4");
    QVERIFY(f.startAndPoll({f.cue(a)}));
    QCOMPARE(f.playouts.size(), 1);
    QCOMPARE(f.runner->state(), State::Waiting);
    for (int i = 0; i < 14; ++i) {
        f.tick(2000);
    }
    // The request went out at the first poll; 30,000 ms after it the macro gives up.
    f.tick(1999);
    QCOMPARE(f.runner->state(), State::Waiting);
    f.tick(1);
    QCOMPARE(f.runner->statusText(),
             error(QStringLiteral("準備・操作のタイムアウト / Operation timed out")));
    QCOMPARE(f.lastLogMessage(),
             QStringLiteral("失敗 / Failed: 準備・操作のタイムアウト / Operation timed out"));
}

void TestMacroRunner::completionsOfOtherRequestsOrWhilePausedAreIgnored() {
    RunnerFixture f;
    const quint64 a = f.addItem("a.mp4");
    QVERIFY(f.startAndPoll({f.cue(a), f.delay(60000)}));
    QCOMPARE(f.playouts.size(), 1);
    const quint64 first = f.playouts.first().requestId;
    QVERIFY(first != 0);
    QCOMPARE(f.sources.last(), QStringLiteral("MacroCue Macro"));
    f.runner->finishRequest(first + 1, true, QString());
    f.runner->finishRequest(0, true, QString());
    QCOMPARE(f.runner->currentStepIndex(), 0);
    QCOMPARE(f.runner->state(), State::Waiting);

    const int cancelled = f.cancellations;
    f.runner->pause();
    QCOMPARE(f.cancellations, cancelled + 1);
    f.runner->finishRequest(first, true, QString());
    QCOMPARE(f.runner->state(), State::Paused);
    QCOMPARE(f.runner->currentStepIndex(), 0);

    // The cue runs again from its start, under a new id; the old id no longer matches.
    f.runner->resume();
    f.tick();
    QCOMPARE(f.playouts.size(), 2);
    const quint64 second = f.playouts.last().requestId;
    QVERIFY(second > first);
    f.runner->finishRequest(first, true, QString());
    QCOMPARE(f.runner->currentStepIndex(), 0);
    f.runner->finishRequest(second, true, QString());
    QCOMPARE(f.runner->currentStepIndex(), 1);
    QCOMPARE(f.runner->state(), State::Running);
}

void TestMacroRunner::failedCompletionEndsInError() {
    RunnerFixture f;
    const quint64 a = f.addItem("a.mp4");
    QVERIFY(f.startAndPoll({f.take(a), f.note()}));
    const int cancelled = f.cancellations;
    f.runner->finishRequest(f.playouts.last().requestId, false,
                            QStringLiteral("The prepared macro item could not be taken ON AIR."));
    QCOMPARE(f.runner->statusText(),
             error(QStringLiteral("The prepared macro item could not be taken ON AIR.")));
    QCOMPARE(f.cancellations, cancelled + 1);
    // The ON AIR playout's own failure and intervention signals.
    QVERIFY(f.runner->start(RunnerFixture::macroOf({f.cue(a)})));
    f.tick();
    f.runner->interrupt(QStringLiteral("The macro standby item changed."));
    QCOMPARE(f.runner->statusText(), paused(QStringLiteral("The macro standby item changed.")));
    f.runner->fail(QStringLiteral("Reservation failed."));
    QCOMPARE(f.runner->statusText(), error(QStringLiteral("Reservation failed.")));
}

void TestMacroRunner::transportCompletingDuringItsExecutionAdvances() {
    RunnerFixture f;
    QVERIFY(f.startAndPoll({f.transport("offAir"), f.transport("play"), f.note()}));
    QCOMPARE(f.runner->currentStepIndex(), 1);
    QCOMPARE(f.runner->state(), State::Running);
    f.tick();
    QCOMPARE(f.runner->state(), State::Waiting);
    QCOMPARE(f.playouts.last().operation, QStringLiteral("play"));
    f.runner->finishRequest(f.playouts.last().requestId, true, QString());
    f.tick();
    f.tick();
    QCOMPARE(f.runner->state(), State::Completed);
    QStringList messages;
    for (const QString& line : f.runner->logLines()) {
        messages.append(line.section(QLatin1Char(' '), 5));
    }
    QCOMPARE(messages,
             (QStringList{"開始 / Started", "実行 / Dispatch", "再生要求 / Playout request",
                          "ステップ完了 / Step completed", "実行 / Dispatch",
                          "再生要求 / Playout request", "ステップ完了 / Step completed",
                          "実行 / Dispatch", "ステップ完了 / Step completed",
                          "マクロ完了 / Macro completed"}));
    QCOMPARE(f.sources.last(), QStringLiteral("CancelMacroRequests Macro"));
}

void TestMacroRunner::rejectionsAndMissingRegistry() {
    RunnerFixture f;
    const quint64 a = f.addItem("a.mp4");
    f.acceptPlayout = false;
    QVERIFY(f.startAndPoll({f.cue(a)}));
    QCOMPARE(f.runner->statusText(),
             error(QStringLiteral("再生操作が拒否されました / Playout request rejected")));
    f.acceptSettings = false;
    QVERIFY(f.startAndPoll({f.runtime("masterVolume", -200)}));
    QCOMPARE(f.runtimeSettings, QStringList{"masterVolume=-200"});
    QCOMPARE(f.runner->statusText(),
             error(QStringLiteral("設定・操作が拒否されました / Setting or operation rejected")));
    QVERIFY(f.startAndPoll({f.itemSettings(a, patch("nominalVolumeTenthsDb", -30))}));
    QCOMPARE(f.runner->statusText(),
             error(QStringLiteral("設定・操作が拒否されました / Setting or operation rejected")));

    f.runner = f.makeRunner(nullptr);
    QVERIFY(f.startAndPoll({f.note(), f.cue(a)}));
    QCOMPARE(f.runner->currentStepIndex(), 1);
    f.tick();
    QCOMPARE(f.runner->statusText(),
             error(QStringLiteral("操作入口がありません / Operations unavailable")));
}

void TestMacroRunner::resultRaisedDuringExecutionStays() {
    RunnerFixture f;
    const quint64 a = f.addItem("a.mp4");
    // The ON AIR side takes the reservation over while it refuses the cue.
    f.acceptPlayout = false;
    f.duringExecution = [&] {
        f.runner->interrupt(QStringLiteral("The macro standby item changed."));
    };
    QVERIFY(f.startAndPoll({f.cue(a)}));
    QCOMPARE(f.runner->statusText(), paused(QStringLiteral("The macro standby item changed.")));
    f.runner->stop();
    f.acceptSettings = false;
    f.duringExecution = [&] { f.runner->fail(QStringLiteral("Reservation failed.")); };
    QVERIFY(f.startAndPoll({f.runtime("playbackRate", 1.5)}));
    QCOMPARE(f.runner->statusText(), error(QStringLiteral("Reservation failed.")));
    QCOMPARE(f.runner->logLines().filter(QStringLiteral("失敗 / Failed")).size(), 1);
}

void TestMacroRunner::runtimeMuteDoesNotPauseItsOwnMacro() {
    RunnerFixture f;
    QVERIFY(f.startAndPoll({f.runtime("mute", 1), f.delay(60000)}));
    QCOMPARE(f.runtimeSettings, QStringList{"mute=1"});
    QVERIFY(f.sources.contains(QStringLiteral("MasterMute Macro")));
    QCOMPARE(f.runner->currentStepIndex(), 1);
    f.tick();
    QCOMPARE(f.runner->state(), State::Waiting);
}

void TestMacroRunner::manualOperations_data() {
    QTest::addColumn<int>("action");
    QTest::addColumn<QVariantList>("arguments");
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("pauses");
    const QVariantList none;
    const QVariant volume = QVariant::fromValue(-100);
    const QVariant id = QVariant::fromValue(quint64(1));
    const struct {
        Action action;
        QVariantList arguments;
    } manual[] = {
        {Action::TakeSelectedOnAir, none},
        {Action::OffAir, none},
        {Action::ProgramPlay, none},
        {Action::ProgramPause, none},
        {Action::ProgramTogglePlayback, none},
        {Action::ToggleFtb, none},
        {Action::ToggleDsk, none},
        {Action::ProgramSeek, {QVariant::fromValue(qint64(1000))}},
        {Action::ProgramPlaybackRate, {QVariant::fromValue(1.5)}},
        {Action::MasterMute, {QVariant::fromValue(true)}},
        {Action::SetItemVolume, {volume}},
        {Action::SetMasterVolume, {volume}},
        {Action::AdjustItemVolume, {volume}},
        {Action::AdjustMasterVolume, {volume}},
        {Action::ResetItemVolume, none},
        {Action::ResetMasterVolume, none},
        {Action::ItemFadeIn, none},
        {Action::ItemFadeOut, none},
        {Action::MasterFadeIn, none},
        {Action::MasterFadeOut, none},
        {Action::MacroCue, {id, id}},
        {Action::MacroTake,
         {id, id, QVariant::fromValue(false), QVariant::fromValue(false),
          QVariant::fromValue(qint64(1000))}},
        {Action::MacroRuntimeSetting,
         {QVariant::fromValue(QStringLiteral("playbackRate")), QVariant::fromValue(1.0)}},
        {Action::MacroTransport, {id, QVariant::fromValue(QStringLiteral("pause"))}},
    };
    for (const auto& row : manual) {
        const QByteArray name = ControllerOperations::actionName(row.action).toLatin1();
        QTest::newRow(name + " Shortcut") << int(row.action) << row.arguments << "Shortcut" << true;
    }
    QTest::newRow("ToggleFtb panel") << int(Action::ToggleFtb) << none << "" << true;
    QTest::newRow("SetMasterVolume MIDI")
        << int(Action::SetMasterVolume) << QVariantList{volume} << "MIDI" << true;
    QTest::newRow("OffAir Macro") << int(Action::OffAir) << none << "Macro" << false;
    QTest::newRow("SetEditVolume MIDI")
        << int(Action::SetEditVolume) << QVariantList{volume} << "MIDI" << false;
    QTest::newRow("SetEditVolume Shortcut")
        << int(Action::SetEditVolume) << QVariantList{volume} << "Shortcut" << false;
    QTest::newRow("MacroItemSettings Shortcut")
        << int(Action::MacroItemSettings)
        << QVariantList{id, QVariant::fromValue(QJsonObject{{"nominalVolumeTenthsDb", -10}})}
        << "Shortcut" << false;
    QTest::newRow("CancelMacroRequests Shortcut")
        << int(Action::CancelMacroRequests) << none << "Shortcut" << false;
    QTest::newRow("DskPlay Shortcut") << int(Action::DskPlay) << none << "Shortcut" << false;
    QTest::newRow("BgmPlay Shortcut") << int(Action::BgmPlay) << none << "Shortcut" << false;
}

void TestMacroRunner::manualOperations() {
    QFETCH(int, action);
    QFETCH(QVariantList, arguments);
    QFETCH(QString, source);
    QFETCH(bool, pauses);
    RunnerFixture f;
    // Do-nothing handlers for the actions the macro actions do not cover.
    for (Action a : {Action::TakeSelectedOnAir, Action::OffAir, Action::ProgramPlay,
                     Action::ProgramPause, Action::ProgramTogglePlayback, Action::ToggleFtb,
                     Action::ToggleDsk, Action::ResetItemVolume, Action::ResetMasterVolume,
                     Action::ItemFadeIn, Action::ItemFadeOut, Action::MasterFadeIn,
                     Action::MasterFadeOut, Action::DskPlay, Action::BgmPlay}) {
        f.operations.bind(a, &f.handlers, [] {});
    }
    f.operations.bind(Action::ProgramSeek, &f.handlers, [](qint64) {});
    f.operations.bind(Action::ProgramPlaybackRate, &f.handlers, [](double) {});
    for (Action a : {Action::SetItemVolume, Action::SetMasterVolume, Action::AdjustItemVolume,
                     Action::AdjustMasterVolume, Action::SetEditVolume}) {
        f.operations.bind(a, &f.handlers, [](int) {});
    }
    const quint64 item = f.addItem("a.mp4");
    QCOMPARE(item, quint64(1));
    QVERIFY(f.startAndPoll({f.delay(60000)}));
    QCOMPARE(f.runner->state(), State::Waiting);

    const QByteArray tag = source.toUtf8();
    ControllerOperations::Result result;
    {
        ControllerOperations::SourceScope scope(tag.constData());
        result = f.operations.dispatch(Action(action), arguments);
    }
    QVERIFY(f.sources.contains(ControllerOperations::actionName(Action(action)) + ' ' + source));
    if (pauses) {
        QCOMPARE(f.runner->statusText(), paused(kManualText));
    } else {
        QCOMPARE(f.runner->state(), State::Waiting);
    }
}

void TestMacroRunner::ownItemSettingsStepIsTheNewReference() {
    RunnerFixture f;
    const quint64 a = f.addItem("a.mp4");
    const quint64 b = f.addItem("b.mp4");
    const quint64 c = f.addItem("c.mp4");
    // A's GOTO target B is watched only through A's settings; the macro points A at C.
    QVERIFY(f.setSettings(
        a, QJsonObject{{"endMode", "goto"}, {"gotoTargetItemId", QString::number(b)}}));
    QVERIFY(
        f.startAndPoll({f.itemSettings(a, QJsonObject{{"inPointMs", 500},
                                                      {"gotoTargetItemId", QString::number(c)}}),
                        f.delay(60000), f.cue(a)}));
    QCOMPARE(f.model.itemState(a)->settings.inPointMs, 500);
    QCOMPARE(f.runner->currentStepIndex(), 1);
    QCOMPARE(f.sources.filter("MacroItemSettings").last(),
             QStringLiteral("MacroItemSettings Macro"));
    f.tick();
    QCOMPARE(f.runner->state(), State::Waiting);
    QVERIFY(f.runner->referencesItem(c));
    QVERIFY(!f.runner->referencesItem(b));
    QVERIFY(f.setSettings(b, patch("inPointMs", 100)));
    QCOMPARE(f.runner->state(), State::Waiting);
    // Colour and name are not what the macro relies on.
    QVERIFY(f.model.setItemColor(a, PlaylistItemColor::Red));
    QVERIFY(f.model.setItemDisplayName(a, QStringLiteral("Opening")));
    QCOMPARE(f.runner->state(), State::Waiting);
    // The operator's edit of the same item pauses.
    QVERIFY(f.setSettings(a, patch("inPointMs", 700)));
    QCOMPARE(f.runner->statusText(), paused(kItemChangedText));
}

void TestMacroRunner::referencedItemReactions() {
    RunnerFixture f;
    const quint64 a = f.addItem("a.mp4");
    const quint64 other = f.addItem("other.mp4");
    QVERIFY(f.startAndPoll({f.delay(1000), f.cue(a)}));
    QVERIFY(f.runner->referencesItem(a));
    QVERIFY(!f.runner->referencesItem(other));
    QVERIFY(f.setSettings(other, patch("inPointMs", 100)));
    f.model.setFileMediaOffline(other);
    QCOMPARE(f.runner->state(), State::Waiting);

    f.model.setFileMediaOffline(a);
    QCOMPARE(f.runner->statusText(),
             paused(QStringLiteral("Referenced media is offline / 参照素材がオフラインです")));
    // While Paused, changes meet only the checks of resume.
    QVERIFY(!f.runner->referencesItem(other));
    // Resume checks the step that runs next; the cue meets the offline item at its turn.
    f.runner->resume();
    QCOMPARE(f.runner->state(), State::Waiting);
    f.tick(1000);
    f.tick();
    QCOMPARE(f.runner->statusText(), error(kOfflineText));

    const quint64 b = f.addItem("b.mp4");
    QVERIFY(f.startAndPoll({f.delay(60000), f.cue(b)}));
    PlaylistItemRegistration replacement;
    replacement.filePath = mediaFile("b2.mp4");
    replacement.mediaType = PlaylistMediaType::Video;
    replacement.playlistNumber = 1;
    QVERIFY(!f.model.replaceItemAtomically(b, {replacement}).isEmpty());
    QCOMPARE(f.runner->statusText(),
             paused(QStringLiteral("Referenced media was replaced / 参照素材が置換されました")));
}

void TestMacroRunner::removedTargetOfCurrentStep() {
    RunnerFixture f;
    const quint64 a = f.addItem("a.mp4");
    QVERIFY(f.startAndPoll({f.cue(a), f.note()}));
    QCOMPARE(f.runner->state(), State::Waiting);
    QVERIFY(f.model.removeItem(a));
    QCOMPARE(f.runner->statusText(), paused(kItemChangedText));
    f.runner->resume();
    QCOMPARE(f.runner->statusText(), error(kMissingText));
}

void TestMacroRunner::removedTargetOfLaterStep() {
    RunnerFixture f;
    const quint64 a = f.addItem("a.mp4");
    QVERIFY(f.startAndPoll({f.delay(1000), f.cue(a)}));
    QVERIFY(f.model.removeItem(a));
    QCOMPARE(f.runner->statusText(), paused(kItemChangedText));
    f.runner->resume();
    QCOMPARE(f.runner->state(), State::Waiting);
    f.tick(1000);
    QCOMPARE(f.runner->currentStepIndex(), 1);
    f.tick();
    QCOMPARE(f.runner->statusText(), error(kMissingText));
}

void TestMacroRunner::modelResetEndsTheMacro_data() {
    QTest::addColumn<bool>("pausedFirst");
    QTest::newRow("waiting") << false;
    QTest::newRow("paused") << true;
}

void TestMacroRunner::modelResetEndsTheMacro() {
    QFETCH(bool, pausedFirst);
    RunnerFixture f;
    QVERIFY(f.startAndPoll({f.delay(60000)}));
    if (pausedFirst) {
        f.runner->pause();
    }
    QVERIFY(f.model.restoreSnapshot(f.model.snapshot()));
    QCOMPARE(f.runner->statusText(),
             error(QStringLiteral("Playlist document changed / プレイリスト文書が変更されました")));
    // Not while nothing runs.
    QVERIFY(f.runner->start(RunnerFixture::macroOf({f.note()})));
    f.tick();
    f.tick();
    QCOMPARE(f.runner->state(), State::Completed);
    QVERIFY(f.model.restoreSnapshot(f.model.snapshot()));
    QCOMPARE(f.runner->state(), State::Completed);
}

void TestMacroRunner::targetCheckAtTheStepsTurn_data() {
    QTest::addColumn<Target>("target");
    QTest::addColumn<QString>("reason");
    QTest::newRow("offline") << Target::Offline << kOfflineText;
    QTest::newRow("BGM") << Target::Bgm << kStandardText;
}

void TestMacroRunner::targetCheckAtTheStepsTurn() {
    QFETCH(Target, target);
    QFETCH(QString, reason);
    RunnerFixture f;
    const quint64 b = f.addItem("b.mp4", PlaylistMediaType::Video, f.model.createPlaylist());
    MacroStep cue = f.cue(b);
    QVERIFY(f.startAndPoll({f.delay(1000), cue}));
    switch (target) {
        case Target::Offline:
            f.model.setFileMediaOffline(b);
            f.runner->resume();
            break;
        case Target::Bgm:
            QVERIFY(f.model.setPlaylistMode(2, PlaylistMode::Bgm));
            break;
        default:
            break;
    }
    QCOMPARE(f.runner->state(), State::Waiting);
    f.tick(1000);
    f.tick();
    QCOMPARE(f.runner->statusText(), error(reason));
}

void TestMacroRunner::timedTakeWindow_data() {
    QTest::addColumn<bool>("requireReady");
    QTest::addColumn<qint64>("dueAfterMs");
    QTest::addColumn<bool>("runs");
    QTest::newRow("timed, due at .900") << true << qint64(900) << true;
    QTest::newRow("timed, due at 1.000") << true << qint64(1000) << true;
    QTest::newRow("timed, due at 1.100") << true << qint64(1100) << false;
    QTest::newRow("untimed, due at 1.100") << false << qint64(1100) << true;
}

void TestMacroRunner::timedTakeWindow() {
    QFETCH(bool, requireReady);
    QFETCH(qint64, dueAfterMs);
    QFETCH(bool, runs);
    RunnerFixture f;
    const quint64 a = f.addItem("a.mp4");
    const QDateTime noon(QDate(2026, 12, 12), QTime(12, 0), QTimeZone(9 * 3600));
    f.wall = noon.addSecs(-1);
    // The take's own time would be long past; the waitUntil before it times it.
    MacroStep take = f.take(a, requireReady);
    take.scheduledAt = noon.addSecs(-3600);
    QVERIFY(f.startAndPoll({f.waitUntil(noon), take}));
    f.tick(f.wall.msecsTo(noon));
    QCOMPARE(f.runner->currentStepIndex(), 1);
    f.tick(dueAfterMs);
    if (runs) {
        QCOMPARE(f.runner->state(), State::Waiting);
        QCOMPARE(f.playouts.size(), 1);
        QCOMPARE(f.playouts.first().action, Action::MacroTake);
        QVERIFY(
            f.runner->logLines()
                .filter(QStringLiteral("実行 / Dispatch scheduled=2026-12-12T11:00:00.000+09:00"))
                .size()
            == 1);
    } else {
        QCOMPARE(f.runner->statusText(),
                 error(QStringLiteral("時刻送出の期限外です / Outside scheduled TAKE time")));
        QVERIFY(f.playouts.isEmpty());
    }
}

void TestMacroRunner::manualWaitStep() {
    RunnerFixture f;
    QVERIFY(f.startAndPoll({f.step(MacroStepType::ManualWait), f.delay(60000)}));
    QCOMPARE(f.runner->statusText(),
             paused(QStringLiteral("再開ボタンで次へ / Press Resume to continue")));
    f.runner->resume();
    QCOMPARE(f.runner->currentStepIndex(), 1);
    QCOMPARE(f.runner->state(), State::Running);
    QCOMPARE(f.runner->statusText(), QStringLiteral("実行中 / Running"));
    f.tick();
    QCOMPARE(f.runner->state(), State::Waiting);
}

void TestMacroRunner::selectionChanged() {
    RunnerFixture f;
    const quint64 a = f.addItem("a.mp4");
    const QString text = QStringLiteral(
        "選択に伴うスタンバイを優先して一時停止 / Paused to prepare the selected item");
    f.runner->selectionChanged();
    QCOMPARE(f.runner->state(), State::Stopped);
    QVERIFY(f.startAndPoll({f.take(a)}));
    f.runner->selectionChanged();
    QCOMPARE(f.runner->state(), State::Waiting);
    f.runner->stop();
    QVERIFY(f.startAndPoll({f.cue(a)}));
    f.runner->selectionChanged();
    QCOMPARE(f.runner->statusText(), paused(text));
}

void TestMacroRunner::editorApply_data() {
    QTest::addColumn<Item>("item");
    QTest::addColumn<QString>("patch");
    QTest::addColumn<QString>("refusal");
    const QString editPoints =
        QStringLiteral("In/Out are locked during playout / 送出中のIn/Outは変更できません");
    const QString duration =
        QStringLiteral("In/Out exceeds the known media duration / In/Outが素材尺を超えています");
    QTest::newRow("ON AIR volume") << Item::OnAir << R"({"nominalVolumeTenthsDb": -60})"
                                   << "";
    QTest::newRow("ON AIR same IN") << Item::OnAir << R"({"inPointMs": 0})"
                                    << "";
    QTest::newRow("ON AIR moved IN") << Item::OnAir << R"({"inPointMs": 500})" << editPoints;
    QTest::newRow("ON AIR set OUT") << Item::OnAir << R"({"outPointMs": 5000})" << editPoints;
    QTest::newRow("locked") << Item::Locked << R"({"nominalVolumeTenthsDb": -60})" << kLockedText;
    QTest::newRow("missing GOTO target")
        << Item::Plain << R"({"endMode": "goto", "gotoTargetItemId": "999"})"
        << "GOTO target is missing / GOTO先がありません";
    QTest::newRow("IN at the known duration")
        << Item::KnownDuration << R"({"inPointMs": 10000})" << duration;
    QTest::newRow("OUT past the known duration")
        << Item::KnownDuration << R"({"outPointMs": 10001})" << duration;
    QTest::newRow("OUT at the known duration") << Item::KnownDuration << R"({"outPointMs": 10000})"
                                               << "";
    QTest::newRow("patch fault") << Item::Plain << R"({"volume": 1})"
                                 << "Unknown item setting: volume.";
    QTest::newRow("final check") << Item::Plain << R"({"outPointMs": 0})"
                                 << "OUT must be after IN.";
    QTest::newRow("offline") << Item::Offline << "{}" << kOfflineText;
    QTest::newRow("converting") << Item::Converting << "{}" << kOfflineText;
    QTest::newRow("PDF") << Item::Pdf << "{}" << kUnsupportedText;
    QTest::newRow("missing") << Item::Missing << "{}" << kMissingText;
    QTest::newRow("BGM playlist") << Item::Bgm << R"({"fadeIn": {"enabled": true}})"
                                  << "";
}

void TestMacroRunner::editorApply() {
    QFETCH(Item, item);
    QFETCH(QString, patch);
    QFETCH(QString, refusal);
    RunnerFixture f;
    const quint64 id = prepareItem(f, item);
    const QJsonObject changes = json(qPrintable(patch));
    const std::optional<PlaylistItemState> before = f.model.itemState(id);
    QString message = QStringLiteral("stale");
    const bool applied = f.runner->applyItemSettings(id, changes, &message);
    QCOMPARE(message, refusal);
    QCOMPARE(applied, refusal.isEmpty());
    if (applied) {
        QCOMPARE(f.sources.last(), QStringLiteral("MacroItemSettings MacroEditor"));
        PlaylistItemSettings expected;
        QVERIFY(MacroDocumentIo::applySettingsPatch(before->settings, changes, &expected));
        QCOMPARE(f.model.itemState(id)->settings, expected);
    } else {
        QVERIFY(f.sources.isEmpty());
        if (before) {
            QCOMPARE(f.model.itemState(id)->settings, before->settings);
        }
    }
}

void TestMacroRunner::editorApplyRefusals() {
    RunnerFixture f;
    const quint64 a = f.addItem("a.mp4");
    const QJsonObject volume = patch("nominalVolumeTenthsDb", -60);
    QString message;
    f.acceptSettings = false;
    QVERIFY(!f.runner->applyItemSettings(a, volume, &message));
    QCOMPARE(message, QStringLiteral("項目設定が拒否されました / Item settings rejected"));
    f.acceptSettings = true;
    const QString stopFirst =
        QStringLiteral("マクロを停止してから適用してください / Stop macro before editing");
    QVERIFY(f.startAndPoll({f.delay(60000)}));
    QVERIFY(!f.runner->applyItemSettings(a, volume, &message));
    QCOMPARE(message, stopFirst);
    f.runner->pause();
    QVERIFY(!f.runner->applyItemSettings(a, volume, &message));
    QCOMPARE(message, stopFirst);
    f.runner->stop();
    QVERIFY(f.runner->applyItemSettings(a, volume, &message));
    f.runner = f.makeRunner(nullptr);
    QVERIFY(!f.runner->applyItemSettings(a, volume, &message));
    QCOMPARE(message, stopFirst);
}

void TestMacroRunner::preflightAdmission_data() {
    QTest::addColumn<Item>("item");
    QTest::addColumn<QStringList>("patches");
    QTest::addColumn<QStringList>("problems");
    QTest::newRow("ON AIR volume")
        << Item::OnAir << QStringList{R"({"nominalVolumeTenthsDb": -60})"} << QStringList();
    QTest::newRow("ON AIR moved IN")
        << Item::OnAir << QStringList{R"({"inPointMs": 500})"}
        << QStringList{"#1: 送出中のIn/Outは変更できません / In/Out are locked"};
    QTest::newRow("locked") << Item::Locked << QStringList{"{}"}
                            << QStringList{"#1: " + kLockedText};
    QTest::newRow("missing GOTO target")
        << Item::Plain << QStringList{R"({"endMode": "goto", "gotoTargetItemId": "999"})"}
        << QStringList{"#1: GOTO先がありません / GOTO target missing"};
    QTest::newRow("IN at the known duration")
        << Item::KnownDuration << QStringList{R"({"inPointMs": 10000})"}
        << QStringList{
               "#1: In/Outが素材尺を超えています / In/Out exceeds the known media duration"};
    QTest::newRow("final check") << Item::Plain << QStringList{R"({"outPointMs": 0})"}
                                 << QStringList{"#1: OUT must be after IN."};
    // A later step starts from what the earlier steps of the macro leave on the item.
    QTest::newRow("chained, OUT before the new IN")
        << Item::KnownDuration
        << QStringList{R"({"outPointMs": 5000})", R"({"endMode": "stop"})",
                       R"({"inPointMs": 6000})"}
        << QStringList{"#3: OUT must be after IN."};
    QTest::newRow("chained, OUT cleared")
        << Item::KnownDuration
        << QStringList{R"({"outPointMs": 5000})", R"({"outPointMs": null})",
                       R"({"inPointMs": 6000})"}
        << QStringList();
    QTest::newRow("a refused step leaves the base")
        << Item::KnownDuration << QStringList{R"({"outPointMs": 20000})", R"({"inPointMs": 6000})"}
        << QStringList{
               "#1: In/Outが素材尺を超えています / In/Out exceeds the known media duration"};
}

void TestMacroRunner::preflightAdmission() {
    QFETCH(Item, item);
    QFETCH(QStringList, patches);
    QFETCH(QStringList, problems);
    RunnerFixture f;
    const quint64 id = prepareItem(f, item);
    QList<MacroStep> steps;
    for (const QString& text : patches) {
        steps.append(f.itemSettings(id, json(qPrintable(text))));
    }
    QCOMPARE(f.runner->validate(RunnerFixture::macroOf(steps)), problems);
}

void TestMacroRunner::logLinesAndCap() {
    RunnerFixture f;
    QList<MacroStep> notes;
    for (int i = 0; i < 250; ++i) {
        notes.append(f.note());
    }
    const quint64 a = f.addItem("a.mp4");
    notes.first() = f.itemSettings(a, patch("nominalVolumeTenthsDb", -10));
    QSignalSpy added(f.runner.get(), &MacroRunner::logAdded);
    QVERIFY(f.runner->start(RunnerFixture::macroOf(notes)));
    const QString first = f.runner->logLines().first();
    QCOMPARE(first, QStringLiteral("2026-12-12T11:59:00.000+09:00 [Show] #1 item=%1 request=0 "
                                   "開始 / Started")
                        .arg(a));
    for (int i = 0; i < 250; ++i) {
        f.tick();
    }
    // 1 start line and 2 per step: the 501st line dropped the first.
    QCOMPARE(added.count(), 501);
    QCOMPARE(f.runner->logLines().size(), 500);
    QCOMPARE(f.runner->logLines().first(), added.at(1).first().toString());
    QVERIFY(f.runner->logLines().first().endsWith(
        QStringLiteral("#1 item=%1 request=0 実行 / Dispatch").arg(a)));
    QCOMPARE(f.runner->logLines().last(), added.last().first().toString());
    QVERIFY(f.runner->logLines().last().contains(QStringLiteral("#250 item=0 request=0 ")));
}

namespace {

QStringList g_macroMessages;
QtMessageHandler g_previousHandler = nullptr;

void captureMacroMessages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtInfoMsg && text.startsWith(QLatin1String("MACRO "))) {
        g_macroMessages.append(text);
    }
    g_previousHandler(type, context, text);
}

}  // namespace

void TestMacroRunner::applicationLogLine() {
    RunnerFixture f;
    const MacroDefinition macro = RunnerFixture::macroOf({f.note()});
    g_macroMessages.clear();
    g_previousHandler = qInstallMessageHandler(captureMacroMessages);
    QVERIFY(f.runner->start(macro));
    f.tick();
    f.tick();
    qInstallMessageHandler(g_previousHandler);
    const QStringList lines = f.runner->logLines();
    QCOMPARE(lines.size(), 4);
    QCOMPARE(g_macroMessages.size(), 4);
    const QString step = macro.steps.first().id;
    QCOMPARE(g_macroMessages.at(0), "MACRO " + macro.id + ' ' + step + ' ' + lines.at(0));
    // After the last step the index names no step.
    QCOMPARE(lines.at(3).section(' ', 2, 2), QStringLiteral("#2"));
    QCOMPARE(g_macroMessages.at(3), "MACRO " + macro.id + " - " + lines.at(3));
}

void TestMacroRunner::modelGoneStopsAndFailsEveryCheck() {
    RunnerFixture f;
    auto model = std::make_unique<PlaylistModel>();
    MacroRunner runner(model.get(), &f.operations,
                       MacroRunner::Clock{[&f] { return f.wall; }, [&f] { return f.mono; }});
    QVERIFY(runner.start(RunnerFixture::macroOf({f.delay(60000), f.note()})));
    runner.poll();
    QCOMPARE(runner.state(), State::Waiting);
    model.reset();
    QCOMPARE(runner.state(), State::Stopped);
    QCOMPARE(runner.logLines().last().section(' ', 5), QStringLiteral("停止 / Stopped"));
    const QString gone = QStringLiteral("Playlist unavailable / プレイリストを利用できません");
    QCOMPARE(runner.validate(RunnerFixture::macroOf({f.delay(1000), f.note()})),
             (QStringList{"#1: " + gone, "#2: " + gone}));
    QString message;
    QVERIFY(!runner.applyItemSettings(1, {}, &message));
    QCOMPARE(message,
             QStringLiteral("マクロを停止してから適用してください / Stop macro before editing"));
}

TAVRIN_TEST(TestMacroRunner)
#include "tst_macro_runner.moc"
