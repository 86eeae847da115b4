#include "common/tavrin_test.h"
#include "frame/application_log.h"
#include "operations/action_catalogue.h"
#include "operations/controller_operations.h"
#include "playlist/playlist_types.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QThread>
#include <QUuid>

#include <limits>
#include <stdexcept>

using Action = ControllerOperations::Action;
using Status = ControllerOperations::Status;
using Result = ControllerOperations::Result;

namespace {

struct LogRecord {
    QString level;
    QString source;
    QString message;
};

// Records logged since the marker that the fixture writes before each test.
QList<LogRecord> recordsSince(const QString& marker) {
    QList<LogRecord> records;
    bool seen = false;
    for (const QString& line : tavrin::applicationLogSnapshot()) {
        const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
        const QString message = object.value(QStringLiteral("message")).toString();
        if (!seen) {
            seen = message == marker;
            continue;
        }
        records.append({object.value(QStringLiteral("level")).toString(),
                        object.value(QStringLiteral("source")).toString(), message});
    }
    return records;
}

QList<LogRecord> operationRecords(const QString& marker) {
    QList<LogRecord> records;
    for (const LogRecord& record : recordsSince(marker))
        if (record.message.startsWith(QLatin1String("OP ")))
            records.append(record);
    return records;
}

quint64 idOf(const QString& message) {
    static const QRegularExpression pattern(QStringLiteral("^OP (?:request|result) id=(\\d+) "));
    return pattern.match(message).captured(1).toULongLong();
}

QVariantList list(std::initializer_list<QVariant> values) {
    return QVariantList(values);
}

}  // namespace

// A panel's request signals.
class Emitter : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void seekRequested(qint64 ms);
    void stopRequested();
    void endModeRequested(PlaylistEndMode mode);
};

class TestControllerOperations : public QObject {
    Q_OBJECT

private:
    QString m_marker;

    void mark() {
        m_marker = QStringLiteral("marker ") + QUuid::createUuid().toString();
        tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("TEST"), m_marker);
    }

private Q_SLOTS:
    void initTestCase() {
        tavrin::startApplicationLog(tavrin::test::scratchDirectory() + QStringLiteral("/logs"));
    }
    void cleanupTestCase() { tavrin::stopApplicationLog(); }
    void init() {
        tavrin::setDiagnosticLogging(false);
        mark();
    }

    void actionsHaveTheirNumbersAndNames() {
        const QStringList expected = {"AddFilesDialog",
                                      "AddFiles",
                                      "Exit",
                                      "TakeSelectedOnAir",
                                      "OffAir",
                                      "ProgramPlay",
                                      "ProgramPause",
                                      "ProgramTogglePlayback",
                                      "ToggleFtb",
                                      "ToggleDsk",
                                      "DskPlay",
                                      "DskPause",
                                      "DocumentNext",
                                      "DocumentPrevious",
                                      "ProgramSeek",
                                      "ProgramPlaybackRate",
                                      "MasterMute",
                                      "EditLoadSelected",
                                      "EditPlay",
                                      "EditPause",
                                      "EditStop",
                                      "EditSeek",
                                      "EditStepFrames",
                                      "EditJumpStart",
                                      "EditJumpIn",
                                      "EditJumpOut",
                                      "EditJumpEnd",
                                      "EditScanBackward",
                                      "EditScanForward",
                                      "EditScanStop",
                                      "EditSetIn",
                                      "EditSetOut",
                                      "EditInTime",
                                      "EditOutTime",
                                      "EditStartMode",
                                      "EditEndMode",
                                      "EditGoto",
                                      "EditRepeat",
                                      "EditFadeIn",
                                      "EditFadeOut",
                                      "EditEndCrossfade",
                                      "SetEditVolume",
                                      "SetItemVolume",
                                      "SetMasterVolume",
                                      "AdjustEditVolume",
                                      "AdjustItemVolume",
                                      "AdjustMasterVolume",
                                      "ResetEditVolume",
                                      "ResetItemVolume",
                                      "ResetMasterVolume",
                                      "ItemFadeIn",
                                      "ItemFadeOut",
                                      "MasterFadeIn",
                                      "MasterFadeOut",
                                      "ActivatePlaylist",
                                      "CreatePlaylist",
                                      "SelectItem",
                                      "SelectItemNumber",
                                      "MoveItem",
                                      "MoveItemToRow",
                                      "TransferItem",
                                      "RemoveItem",
                                      "PlaylistBulk",
                                      "CopySelectedState",
                                      "PasteSelectedState",
                                      "CopyItemState",
                                      "PasteItemState",
                                      "BgmPlay",
                                      "BgmPause",
                                      "BgmStop",
                                      "BgmFadeIn",
                                      "BgmFadeOut",
                                      "RenamePlaylist",
                                      "SetItemDisplayName",
                                      "SetItemColor",
                                      "SetItemSeparatorBelow",
                                      "SetItemStartMode",
                                      "SetItemEndMode",
                                      "SetItemFadeInEnabled",
                                      "SetItemFadeOutEnabled",
                                      "SetItemEndCrossfadeEnabled",
                                      "EditToggleStartMode",
                                      "EditToggleFadeOut",
                                      "EditReset",
                                      "SetBgmVolume",
                                      "AdjustBgmVolume",
                                      "ResetBgmVolume",
                                      "MacroCue",
                                      "MacroTake",
                                      "CancelMacroRequests",
                                      "MacroItemSettings",
                                      "MacroRuntimeSetting",
                                      "MacroTransport",
                                      "NextOutputDisplay",
                                      "PreviewCapture",
                                      "ProgramCapture",
                                      "TogglePfl",
                                      "OperatorTimerStart",
                                      "OperatorTimerPause",
                                      "OperatorTimerReset",
                                      "OperatorTimerSettings",
                                      "OpenNominalEq",
                                      "OpenItemEq",
                                      "OpenMasterEq",
                                      "OpenSettings",
                                      "RemoveSelectedItem",
                                      "SelectRelativeItem",
                                      "BgmFadeInConfigured",
                                      "BgmFadeOutConfigured",
                                      "Count"};
        const QMetaEnum meta = QMetaEnum::fromType<Action>();
        QCOMPARE(meta.keyCount(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            QCOMPARE(meta.value(i), i);
            QCOMPARE(QString::fromLatin1(meta.key(i)), expected.at(i));
        }
        QCOMPARE(int(Action::Count), 109);
        QCOMPARE(ControllerOperations::actionName(Action::Count), QStringLiteral("Count"));
        QCOMPARE(ControllerOperations::actionName(Action(200)), QStringLiteral("Unknown"));
    }

    void unboundOrOutOfRangeIsUnavailable_data() {
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("name");
        QTest::newRow("unbound") << int(Action::OffAir) << "OffAir";
        QTest::newRow("Count") << int(Action::Count) << "Count";
        QTest::newRow("beyond Count") << 500 << "Unknown";
        QTest::newRow("negative") << -1 << "Unknown";
    }
    void unboundOrOutOfRangeIsUnavailable() {
        QFETCH(int, action);
        QFETCH(QString, name);
        ControllerOperations operations;
        QObject owner;
        bool ran = false;
        // A guard alone does not make an action available.
        operations.setGuard(Action::OffAir, &owner, [] { return true; });
        QCOMPARE(operations.dispatch(Action(action), {}).status(), Status::Unavailable);
        QVERIFY(!ran);
        const QList<LogRecord> records = operationRecords(m_marker);
        QCOMPARE(records.size(), 2);
        QCOMPARE(records.at(0).level, QStringLiteral("INFO"));
        QVERIFY(records.at(0).message.contains(QStringLiteral(" action=") + name + ' '));
        QCOMPARE(records.at(1).level, QStringLiteral("WARN"));
        QVERIFY(records.at(1).message.contains(QStringLiteral(" status=Unavailable ")));
    }

    void argumentRules_data() {
        QTest::addColumn<int>("action");
        QTest::addColumn<QVariantList>("arguments");
        QTest::addColumn<Status>("expected");

        const auto row = [](const char* name, Action action, QVariantList arguments,
                            Status expected) {
            QTest::newRow(name) << int(action) << arguments << expected;
        };
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        const auto v = [](auto value) { return QVariant::fromValue(value); };

        // Item ids are 64-bit unsigned; no conversion from int.
        row("id as quint64", Action::SelectItem, list({v(quint64(5))}), Status::Invoked);
        row("id as int", Action::SelectItem, list({v(5)}), Status::InvalidArguments);
        row("id as qint64", Action::SelectItem, list({v(qint64(5))}), Status::InvalidArguments);
        row("id missing", Action::SelectItem, {}, Status::InvalidArguments);
        row("id and extra", Action::SelectItem, list({v(quint64(5)), v(1)}),
            Status::InvalidArguments);
        row("invalid variant", Action::SelectItem, list({QVariant()}), Status::InvalidArguments);
        row("id and int", Action::MoveItem, list({v(quint64(5)), v(-3)}), Status::Invoked);
        row("transfer", Action::TransferItem, list({v(quint64(1)), v(2), v(0), v(true)}),
            Status::Invoked);
        row("transfer, bool as int", Action::TransferItem, list({v(quint64(1)), v(2), v(0), v(1)}),
            Status::InvalidArguments);

        // Milliseconds are 64-bit signed and not negative.
        row("seek 0", Action::ProgramSeek, list({v(qint64(0))}), Status::Invoked);
        row("seek max", Action::ProgramSeek, list({v(std::numeric_limits<qint64>::max())}),
            Status::Invoked);
        row("seek negative", Action::ProgramSeek, list({v(qint64(-1))}), Status::InvalidArguments);
        row("seek as int", Action::ProgramSeek, list({v(1000)}), Status::InvalidArguments);
        row("edit seek negative", Action::EditSeek, list({v(qint64(-40))}),
            Status::InvalidArguments);
        row("bgm fade negative", Action::BgmFadeIn, list({v(qint64(-1))}),
            Status::InvalidArguments);
        row("fade in", Action::EditFadeIn, list({v(true), v(qint64(500))}), Status::Invoked);
        row("fade in negative", Action::EditFadeIn, list({v(true), v(qint64(-500))}),
            Status::InvalidArguments);
        row("fade in swapped", Action::EditFadeIn, list({v(qint64(500)), v(true)}),
            Status::InvalidArguments);
        row("macro take negative", Action::MacroTake,
            list({v(quint64(1)), v(quint64(2)), v(false), v(true), v(qint64(-1))}),
            Status::InvalidArguments);
        row("macro take", Action::MacroTake,
            list({v(quint64(1)), v(quint64(2)), v(false), v(true), v(qint64(5))}), Status::Invoked);

        // Doubles must be finite.
        row("rate", Action::ProgramPlaybackRate, list({v(1.5)}), Status::Invoked);
        row("rate NaN", Action::ProgramPlaybackRate, list({v(nan)}), Status::InvalidArguments);
        row("rate +inf", Action::ProgramPlaybackRate, list({v(inf)}), Status::InvalidArguments);
        row("rate -inf", Action::ProgramPlaybackRate, list({v(-inf)}), Status::InvalidArguments);
        row("rate as float", Action::ProgramPlaybackRate, list({v(1.5f)}),
            Status::InvalidArguments);
        row("runtime setting NaN", Action::MacroRuntimeSetting,
            list({v(QStringLiteral("masterVolume")), v(nan)}), Status::InvalidArguments);

        // Volumes are ints in tenths of a dB.
        row("volume", Action::SetMasterVolume, list({v(-960)}), Status::Invoked);
        row("volume as double", Action::SetMasterVolume, list({v(-12.0)}),
            Status::InvalidArguments);
        row("volume step", Action::AdjustItemVolume, list({v(-10)}), Status::Invoked);
        row("volume step as qint64", Action::AdjustItemVolume, list({v(qint64(10))}),
            Status::InvalidArguments);

        // Mode limits compare as unsigned numbers.
        row("start mode play", Action::EditStartMode, list({v(PlaylistStartMode::Play)}),
            Status::Invoked);
        row("start mode 2", Action::EditStartMode, list({v(PlaylistStartMode(2))}),
            Status::InvalidArguments);
        row("start mode -1", Action::EditStartMode, list({v(PlaylistStartMode(-1))}),
            Status::InvalidArguments);
        row("start mode as int", Action::EditStartMode, list({v(1)}), Status::InvalidArguments);
        row("end mode goto", Action::EditEndMode, list({v(PlaylistEndMode::Goto)}),
            Status::Invoked);
        row("end mode 5", Action::EditEndMode, list({v(PlaylistEndMode(5))}),
            Status::InvalidArguments);
        row("item end mode 5", Action::SetItemEndMode, list({v(quint64(3)), v(PlaylistEndMode(5))}),
            Status::InvalidArguments);
        row("item start mode 2", Action::SetItemStartMode,
            list({v(quint64(3)), v(PlaylistStartMode(2))}), Status::InvalidArguments);
        row("repeat goto", Action::EditRepeat, list({v(-1), v(PlaylistRepeatEndMode::Goto)}),
            Status::Invoked);
        row("repeat end 4", Action::EditRepeat, list({v(0), v(PlaylistRepeatEndMode(4))}),
            Status::InvalidArguments);
        // Colour and bulk operation are the component's to judge.
        row("colour 99", Action::SetItemColor, list({v(quint64(3)), v(PlaylistItemColor(99))}),
            Status::Invoked);
        row("bulk -4", Action::PlaylistBulk, list({v(PlaylistBulkOperation(-4))}), Status::Invoked);

        row("none given one", Action::OffAir, list({v(1)}), Status::InvalidArguments);
        row("none", Action::OffAir, {}, Status::Invoked);
        row("files", Action::AddFiles, list({v(QStringList{"/a"})}), Status::Invoked);
        row("files as string", Action::AddFiles, list({v(QStringLiteral("/a"))}),
            Status::InvalidArguments);
        row("settings patch", Action::MacroItemSettings, list({v(quint64(1)), v(QJsonObject())}),
            Status::Invoked);
    }
    void argumentRules() {
        QFETCH(int, action);
        QFETCH(QVariantList, arguments);
        QFETCH(Status, expected);

        ControllerOperations operations;
        QObject owner;
        int handled = 0;
        int guarded = 0;
        const auto count = [&handled](auto&&...) { ++handled; };
        const auto allow = [&guarded](auto&&...) {
            ++guarded;
            return true;
        };
        // One handler and guard with the catalogue's types per action family.
        const auto bindBoth = [&](Action a, auto handler, auto guard) {
            operations.bind(a, &owner, handler);
            operations.setGuard(a, &owner, guard);
        };
        using Id = quint64;
        switch (Action(action)) {
            case Action::SelectItem:
                bindBoth(
                    Action::SelectItem, [&](Id) { count(); }, [&](Id) { return allow(); });
                break;
            case Action::MoveItem:
                bindBoth(
                    Action::MoveItem, [&](Id, int) { count(); }, [&](Id, int) { return allow(); });
                break;
            case Action::TransferItem:
                bindBoth(
                    Action::TransferItem, [&](Id, int, int, bool) { count(); },
                    [&](Id, int, int, bool) { return allow(); });
                break;
            case Action::ProgramSeek:
            case Action::EditSeek:
            case Action::BgmFadeIn:
                bindBoth(
                    Action(action), [&](qint64) { count(); }, [&](qint64) { return allow(); });
                break;
            case Action::EditFadeIn:
                bindBoth(
                    Action::EditFadeIn, [&](bool, qint64) { count(); },
                    [&](bool, qint64) { return allow(); });
                break;
            case Action::MacroTake:
                bindBoth(
                    Action::MacroTake, [&](Id, Id, bool, bool, qint64) { count(); },
                    [&](Id, Id, bool, bool, qint64) { return allow(); });
                break;
            case Action::ProgramPlaybackRate:
                bindBoth(
                    Action::ProgramPlaybackRate, [&](double) { count(); },
                    [&](double) { return allow(); });
                break;
            case Action::MacroRuntimeSetting:
                bindBoth(
                    Action::MacroRuntimeSetting, [&](const QString&, double) { count(); },
                    [&](const QString&, double) { return allow(); });
                break;
            case Action::SetMasterVolume:
            case Action::AdjustItemVolume:
                bindBoth(
                    Action(action), [&](int) { count(); }, [&](int) { return allow(); });
                break;
            case Action::EditStartMode:
                bindBoth(
                    Action::EditStartMode, [&](PlaylistStartMode) { count(); },
                    [&](PlaylistStartMode) { return allow(); });
                break;
            case Action::EditEndMode:
                bindBoth(
                    Action::EditEndMode, [&](PlaylistEndMode) { count(); },
                    [&](PlaylistEndMode) { return allow(); });
                break;
            case Action::SetItemEndMode:
                bindBoth(
                    Action::SetItemEndMode, [&](Id, PlaylistEndMode) { count(); },
                    [&](Id, PlaylistEndMode) { return allow(); });
                break;
            case Action::SetItemStartMode:
                bindBoth(
                    Action::SetItemStartMode, [&](Id, PlaylistStartMode) { count(); },
                    [&](Id, PlaylistStartMode) { return allow(); });
                break;
            case Action::EditRepeat:
                bindBoth(
                    Action::EditRepeat, [&](int, PlaylistRepeatEndMode) { count(); },
                    [&](int, PlaylistRepeatEndMode) { return allow(); });
                break;
            case Action::SetItemColor:
                bindBoth(
                    Action::SetItemColor, [&](Id, PlaylistItemColor) { count(); },
                    [&](Id, PlaylistItemColor) { return allow(); });
                break;
            case Action::PlaylistBulk:
                bindBoth(
                    Action::PlaylistBulk, [&](PlaylistBulkOperation) { count(); },
                    [&](PlaylistBulkOperation) { return allow(); });
                break;
            case Action::OffAir:
                bindBoth(
                    Action::OffAir, [&] { count(); }, [&] { return allow(); });
                break;
            case Action::AddFiles:
                bindBoth(
                    Action::AddFiles, [&](const QStringList&) { count(); },
                    [&](const QStringList&) { return allow(); });
                break;
            case Action::MacroItemSettings:
                bindBoth(
                    Action::MacroItemSettings, [&](Id, const QJsonObject&) { count(); },
                    [&](Id, const QJsonObject&) { return allow(); });
                break;
            default:
                QFAIL("no binding for this row");
        }

        QSignalSpy announced(&operations, &ControllerOperations::operationAboutToExecute);
        QCOMPARE(operations.dispatch(Action(action), arguments).status(), expected);
        const bool invoked = expected == Status::Invoked;
        QCOMPARE(handled, invoked ? 1 : 0);
        // A refused request runs no component code, guard included.
        QCOMPARE(guarded, invoked ? 2 : 0);
        QCOMPARE(announced.size(), invoked ? 1 : 0);
    }

    void executeSendsExactTypes() {
        ControllerOperations operations;
        QObject owner;
        quint64 selected = 0;
        operations.bind(Action::SelectItem, &owner, [&](quint64 id) { selected = id; });
        QCOMPARE(operations.execute(Action::SelectItem, 5).status(), Status::InvalidArguments);
        QCOMPARE(selected, quint64(0));
        QCOMPARE(operations.execute(Action::SelectItem, quint64(5)).status(), Status::Invoked);
        QCOMPARE(selected, quint64(5));
    }

    void bindingIsCheckedAgainstTheCatalogue() {
        ControllerOperations operations;
        QObject owner;
        int calls = 0;
        // A volume bound with a double would never be reached by the int senders.
        operations.bind(Action::SetMasterVolume, &owner, [&](double) { ++calls; });
        const QList<LogRecord> refusal = operationRecords(m_marker);
        QCOMPARE(refusal.size(), 1);
        QCOMPARE(refusal.first().level, QStringLiteral("WARN"));
        QCOMPARE(refusal.first().message,
                 QStringLiteral("OP bind refused action=SetMasterVolume: takes (double), the "
                                "action takes (int)"));
        QCOMPARE(operations.execute(Action::SetMasterVolume, -12.0).status(), Status::Unavailable);
        // A guard is held to the same list.
        operations.setGuard(Action::SetMasterVolume, &owner, [] { return false; });
        operations.bind(Action::SetMasterVolume, &owner, [&](int) { ++calls; });
        QCOMPARE(operations.execute(Action::SetMasterVolume, -120).status(), Status::Invoked);
        QCOMPARE(calls, 1);

        // Every action's catalogue names a type this build knows, and only the six seek and
        // fader actions are continuous.
        const QSet<Action> continuous = {Action::ProgramSeek,     Action::EditSeek,
                                         Action::SetEditVolume,   Action::SetItemVolume,
                                         Action::SetMasterVolume, Action::SetBgmVolume};
        for (int i = 0; i < int(Action::Count); ++i) {
            QCOMPARE(tavrin::isContinuousAction(Action(i)), continuous.contains(Action(i)));
            for (const QByteArray& name : tavrin::actionArgumentTypeNames(Action(i)))
                QVERIFY2(QMetaType::fromName(name).isValid() || name.startsWith("Playlist"),
                         name.constData());
        }
        QVERIFY(tavrin::actionArgumentTypeNames(Action::Count).isEmpty());
    }

    void handlerOutcomes() {
        ControllerOperations operations;
        QObject owner;
        bool answer = false;
        operations.bind(Action::Exit, &owner, [&] { return answer; });
        operations.bind(Action::EditReset, &owner, [] { return Result(Status::InvalidArguments); });
        QCOMPARE(operations.execute(Action::Exit).status(), Status::Rejected);
        answer = true;
        QCOMPARE(operations.execute(Action::Exit).status(), Status::Invoked);
        QCOMPARE(operations.execute(Action::EditReset).status(), Status::InvalidArguments);
    }

    void bindMemberRunsTheOwnersMember() {
        struct Owner : QObject {
            int frames = 0;
            bool accept = true;
            bool step(int count) {
                frames += count;
                return accept;
            }
        } owner;
        ControllerOperations operations;
        operations.bindMember(Action::EditStepFrames, &owner, &Owner::step);
        QCOMPARE(operations.execute(Action::EditStepFrames, -3).status(), Status::Invoked);
        owner.accept = false;
        QCOMPARE(operations.execute(Action::EditStepFrames, 5).status(), Status::Rejected);
        QCOMPARE(owner.frames, 2);
    }

    void firstBindingAndFirstGuardWin() {
        ControllerOperations operations;
        QObject first;
        QObject second;
        QStringList calls;
        operations.setGuard(Action::ToggleFtb, &first, [&] {
            calls << "guard 1";
            return true;
        });
        operations.bind(Action::ToggleFtb, &first, [&] { calls << "handler 1"; });
        operations.bind(Action::ToggleFtb, &second, [&] { calls << "handler 2"; });
        operations.setGuard(Action::ToggleFtb, &second, [&] {
            calls << "guard 2";
            return false;
        });
        QCOMPARE(operations.execute(Action::ToggleFtb).status(), Status::Invoked);
        QCOMPARE(calls, QStringList({"guard 1", "guard 1", "handler 1"}));

        // Refused bindings: null owner, out of range.
        operations.bind(Action::ToggleDsk, nullptr, [] {});
        operations.bind(Action::Count, &first, [] {});
        QCOMPARE(operations.execute(Action::ToggleDsk).status(), Status::Unavailable);
        QCOMPARE(operations.execute(Action::Count).status(), Status::Unavailable);
    }

    void destroyedOwnerIsUnavailable() {
        ControllerOperations operations;
        int calls = 0;
        auto owner = std::make_unique<QObject>();
        operations.bind(Action::BgmPlay, owner.get(), [&] { ++calls; });
        QSignalSpy announced(&operations, &ControllerOperations::operationAboutToExecute);
        QCOMPARE(operations.execute(Action::BgmPlay).status(), Status::Invoked);
        owner.reset();
        QCOMPARE(operations.execute(Action::BgmPlay).status(), Status::Unavailable);
        QCOMPARE(calls, 1);
        QCOMPARE(announced.size(), 1);

        // A guard whose owner is gone refuses as well, while the handler's owner lives.
        QObject handlerOwner;
        auto guardOwner = std::make_unique<QObject>();
        operations.bind(Action::BgmStop, &handlerOwner, [&] { ++calls; });
        operations.setGuard(Action::BgmStop, guardOwner.get(), [] { return true; });
        guardOwner.reset();
        QCOMPARE(operations.execute(Action::BgmStop).status(), Status::Unavailable);
        QCOMPARE(calls, 1);
    }

    void otherThreadsAreRefused() {
        ControllerOperations operations;
        operations.setContextProvider([] { return QStringLiteral("playlist=1"); });
        QObject owner;
        int calls = 0;
        operations.bind(Action::SetMasterVolume, &owner, [&](int) { ++calls; });

        Result fromWorker;
        std::unique_ptr<QThread> worker(QThread::create(
            [&] { fromWorker = operations.execute(Action::SetMasterVolume, -60); }));
        worker->start();
        QVERIFY(worker->wait(30000));
        QCOMPARE(fromWorker.status(), Status::WrongThread);
        QCOMPARE(calls, 0);
        // Logged at once, without context and never as a continuous step.
        const QList<LogRecord> records = operationRecords(m_marker);
        QCOMPARE(records.size(), 2);
        QCOMPARE(records.at(0).level, QStringLiteral("INFO"));
        QVERIFY(records.at(0).message.endsWith(QStringLiteral(" context=\"\"")));
        QCOMPARE(records.at(1).level, QStringLiteral("WARN"));
        QVERIFY(records.at(1).message.contains(QStringLiteral("status=WrongThread")));

        // An owner that moved to another thread cannot be called from here.
        QThread ownerThread;
        ownerThread.start();
        auto moved = new QObject;
        operations.bind(Action::DskPlay, moved, [&] { ++calls; });
        moved->moveToThread(&ownerThread);
        QCOMPARE(operations.execute(Action::DskPlay).status(), Status::WrongThread);
        QCOMPARE(calls, 0);
        QObject::connect(&ownerThread, &QThread::finished, moved, &QObject::deleteLater);
        ownerThread.quit();
        QVERIFY(ownerThread.wait(30000));
    }

    void bindingFromAnotherThreadIsIgnored() {
        ControllerOperations operations;
        QObject owner;
        std::unique_ptr<QThread> worker(
            QThread::create([&] { operations.bind(Action::DskPause, &owner, [] {}); }));
        worker->start();
        QVERIFY(worker->wait(30000));
        QCOMPARE(operations.execute(Action::DskPause).status(), Status::Unavailable);
    }

    void closedRegistryRefusesEverything() {
        ControllerOperations operations;
        QObject owner;
        int calls = 0;
        operations.bind(Action::OpenSettings, &owner, [&] { ++calls; });
        operations.setAcceptingOperations(false);
        QVERIFY(!operations.acceptingOperations());
        QCOMPARE(operations.execute(Action::OpenSettings).status(), Status::Unavailable);
        QCOMPARE(calls, 0);
        // Still logged.
        QCOMPARE(operationRecords(m_marker).size(), 2);
    }

    void listenerCanRefuseBeforeTheHandler() {
        ControllerOperations operations;
        QObject owner;
        bool allowed = true;
        int calls = 0;
        operations.bind(Action::ProgramPlay, &owner, [&] { ++calls; });
        operations.setGuard(Action::ProgramPlay, &owner, [&] { return allowed; });
        QStringList announced;
        connect(&operations, &ControllerOperations::operationAboutToExecute, this,
                [&](Action action, const QVariantList& arguments, const QString& source) {
                    announced << ControllerOperations::actionName(action) + ' ' + source + ' '
                                     + QString::number(arguments.size());
                    allowed = false;
                });
        QCOMPARE(operations.executeFrom("Macro", Action::ProgramPlay).status(), Status::Rejected);
        QCOMPARE(calls, 0);
        QCOMPARE(announced, QStringList{"ProgramPlay Macro 0"});
        // Refused by the guard now: no announcement at all.
        QCOMPARE(operations.execute(Action::ProgramPlay).status(), Status::Rejected);
        QCOMPARE(announced.size(), 1);

        // A listener that closes the registry makes the request unavailable.
        ControllerOperations closing;
        closing.bind(Action::ProgramPause, &owner, [&] { ++calls; });
        connect(&closing, &ControllerOperations::operationAboutToExecute, this,
                [&] { closing.setAcceptingOperations(false); });
        QCOMPARE(closing.execute(Action::ProgramPause).status(), Status::Unavailable);
        QCOMPARE(calls, 0);
    }

    void sourceTagFollowsTheCaller() {
        ControllerOperations operations;
        QObject owner;
        QStringList sources;
        operations.bind(Action::EditPlay, &owner,
                        [&] { sources << QString::fromUtf8(ControllerOperations::inputSource()); });
        operations.bind(Action::EditPause, &owner, [&] {
            sources << QString::fromUtf8(ControllerOperations::inputSource());
            return operations.executeFrom("MIDI", Action::EditPlay);
        });
        operations.bind(Action::EditStop, &owner, [] { throw std::runtime_error("handler"); });

        QCOMPARE(QString::fromUtf8(ControllerOperations::inputSource()), QStringLiteral("UI"));
        operations.execute(Action::EditPlay);
        operations.executeFrom("Shortcut", Action::EditPause);
        QCOMPARE(sources, QStringList({"UI", "Shortcut", "MIDI"}));
        QCOMPARE(QString::fromUtf8(ControllerOperations::inputSource()), QStringLiteral("UI"));

        bool thrown = false;
        try {
            operations.executeFrom("Switcher", Action::EditStop);
        } catch (const std::runtime_error&) {
            thrown = true;
        }
        QVERIFY(thrown);
        QCOMPARE(QString::fromUtf8(ControllerOperations::inputSource()), QStringLiteral("UI"));

        // The tag is per thread.
        QString seenByWorker;
        ControllerOperations::SourceScope scope("Menu");
        std::unique_ptr<QThread> worker(QThread::create(
            [&] { seenByWorker = QString::fromUtf8(ControllerOperations::inputSource()); }));
        worker->start();
        QVERIFY(worker->wait(30000));
        QCOMPARE(seenByWorker, QStringLiteral("UI"));

        const QList<LogRecord> records = operationRecords(m_marker);
        QStringList logged;
        for (const LogRecord& record : records)
            if (record.message.startsWith(QLatin1String("OP request")))
                logged << record.message.section(QStringLiteral(" source="), 1).section(' ', 0, 0);
        QCOMPARE(logged, QStringList({"UI", "Shortcut", "MIDI", "Switcher"}));
    }

    void nestedRequestsLogInsideTheOuterPair() {
        ControllerOperations operations;
        QObject owner;
        operations.bind(Action::SelectItem, &owner, [](quint64) { return false; });
        operations.bind(Action::SelectItemNumber, &owner, [&](int number) {
            return operations.execute(Action::SelectItem, quint64(number) * 10);
        });
        QCOMPARE(operations.execute(Action::SelectItemNumber, 3).status(), Status::Rejected);

        const QList<LogRecord> records = operationRecords(m_marker);
        QCOMPARE(records.size(), 4);
        const quint64 outer = idOf(records.at(0).message);
        QVERIFY(records.at(0).message.contains(" action=SelectItemNumber "));
        QVERIFY(records.at(1).message.contains(" action=SelectItem "));
        QVERIFY(records.at(1).message.contains("args=QList(QVariant(qulonglong, 30))"));
        QCOMPARE(idOf(records.at(1).message), outer + 1);
        QCOMPARE(idOf(records.at(2).message), outer + 1);
        QVERIFY(records.at(2).message.contains(" status=Rejected "));
        QCOMPARE(idOf(records.at(3).message), outer);
        QVERIFY(records.at(3).message.contains(" status=Rejected "));
    }

    // A refusal (the guard or the handler answers no: OFF AIR with nothing on air) is logged at
    // info; what went wrong (nobody serves the action, wrong arguments) stays a warning. The
    // status itself is what callers see, whatever the level.
    void resultLevelFollowsWhatHappened_data() {
        QTest::addColumn<bool>("continuous");
        QTest::addColumn<int>("situation");  // 0 handler yes, 1 guard no, 2 handler no,
                                             // 3 unbound, 4 wrong argument type
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("level");
        const int invoked = int(Status::Invoked);
        const int rejected = int(Status::Rejected);
        for (const bool continuous : {false, true}) {
            const char* kind = continuous ? "continuous " : "";
            QTest::addRow("%sinvoked", kind) << continuous << 0 << invoked
                                             << (continuous ? "DEBUG" : "INFO");
            QTest::addRow("%sguard refuses", kind) << continuous << 1 << rejected << "INFO";
            QTest::addRow("%shandler answers no", kind) << continuous << 2 << rejected << "INFO";
            QTest::addRow("%sunbound", kind)
                << continuous << 3 << int(Status::Unavailable) << "WARN";
            QTest::addRow("%swrong argument type", kind)
                << continuous << 4 << int(Status::InvalidArguments) << "WARN";
        }
    }
    void resultLevelFollowsWhatHappened() {
        QFETCH(bool, continuous);
        QFETCH(int, situation);
        QFETCH(int, status);
        QFETCH(QString, level);
        tavrin::setDiagnosticLogging(true);
        ControllerOperations operations;
        QObject owner;
        // OffAir stands for a plain action, SetMasterVolume for a continuous one.
        const Action action = continuous ? Action::SetMasterVolume : Action::OffAir;
        if (situation != 3) {
            if (continuous)
                operations.bind(action, &owner, [situation](int) { return situation != 2; });
            else
                operations.bind(action, &owner, [situation] { return situation != 2; });
        }
        if (situation == 1) {
            if (continuous)
                operations.setGuard(action, &owner, [](int) { return false; });
            else
                operations.setGuard(action, &owner, [] { return false; });
        }
        QVariantList arguments;
        if (continuous)
            arguments << (situation == 4 ? QVariant(QStringLiteral("loud")) : QVariant(-60));
        else if (situation == 4)
            arguments << QVariant(1);
        QCOMPARE(int(operations.dispatch(action, arguments).status()), status);

        const QList<LogRecord> records = operationRecords(m_marker);
        QVERIFY(!records.isEmpty());
        const LogRecord result = records.last();
        QVERIFY2(result.message.startsWith(QLatin1String("OP result ")),
                 qPrintable(result.message));
        QCOMPARE(result.level, level);
    }

    void logLinesHaveTheirFormat() {
        const QString directory = tavrin::applicationLogDirectory();
        {
            ControllerOperations first;
            ControllerOperations second;
            QObject owner;
            first.setContextProvider(
                [] { return QStringLiteral("playlist=2 selected=17 \"quoted\" \\"); });
            first.bind(Action::MoveItem, &owner, [](quint64, int) {});
            second.bind(Action::OffAir, &owner, [] {});
            first.execute(Action::MoveItem, quint64(17), 2);
            second.execute(Action::OffAir);
            first.execute(Action::OffAir);
        }
        const QRegularExpression request(QStringLiteral(
            R"re(^OP request id=(\d+) action=(\w+) requestedAt="(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)" )re"
            R"re(source=UI args=(QList\(.*\)) context="(.*)"$)re"));
        const QRegularExpression result(
            QStringLiteral(R"(^OP result id=(\d+) status=(\w+) elapsedMs=(\d+)$)"));

        // Read back from the files the writer produced.
        QStringList messages;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                messages.clear();
                bool seen = false;
                for (const QString& name :
                     QDir(directory).entryList({"tavrin-*.jsonl"}, QDir::Files, QDir::Name)) {
                    QFile file(QDir(directory).filePath(name));
                    if (!file.open(QIODevice::ReadOnly))
                        continue;
                    for (const QByteArray& line : file.readAll().split('\n')) {
                        const QJsonObject object = QJsonDocument::fromJson(line).object();
                        const QString message = object.value("message").toString();
                        seen = seen || message == m_marker;
                        if (seen && message.startsWith("OP "))
                            messages << object.value("source").toString() + ' ' + message;
                    }
                }
                return messages.size() == 6;
            }(),
            30000);

        for (QString& message : messages) {
            QVERIFY(message.startsWith(QLatin1String("default ")));
            message.remove(0, 8);
        }
        const QRegularExpressionMatch r0 = request.match(messages.at(0));
        QVERIFY2(r0.hasMatch(), qPrintable(messages.at(0)));
        QCOMPARE(r0.captured(2), QStringLiteral("MoveItem"));
        QCOMPARE(r0.captured(4),
                 QStringLiteral("QList(QVariant(qulonglong, 17), QVariant(int, 2))"));
        QCOMPARE(r0.captured(5), QStringLiteral(R"(playlist=2 selected=17 \"quoted\" \\)"));
        const QDateTime at = QDateTime::fromString(r0.captured(3), Qt::ISODateWithMs);
        QVERIFY(at.isValid());
        QVERIFY(qAbs(at.secsTo(QDateTime::currentDateTimeUtc())) < 3600);

        quint64 previous = 0;
        for (int i = 0; i < messages.size(); i += 2) {
            const QRegularExpressionMatch req = request.match(messages.at(i));
            const QRegularExpressionMatch res = result.match(messages.at(i + 1));
            QVERIFY2(req.hasMatch(), qPrintable(messages.at(i)));
            QVERIFY2(res.hasMatch(), qPrintable(messages.at(i + 1)));
            QCOMPARE(req.captured(1), res.captured(1));
            // Ids rise across registries.
            QVERIFY(req.captured(1).toULongLong() > previous);
            previous = req.captured(1).toULongLong();
        }
        QCOMPARE(request.match(messages.at(2)).captured(4), QStringLiteral("QList()"));
        QCOMPARE(request.match(messages.at(2)).captured(5), QString());
        QCOMPARE(result.match(messages.at(5)).captured(2), QStringLiteral("Unavailable"));
    }

    void continuousStepsAreSummarised() {
        tavrin::setDiagnosticLogging(true);
        ControllerOperations operations;
        QObject owner;
        operations.bind(Action::SetMasterVolume, &owner, [](int) {});
        // The tenth step is refused.
        operations.setGuard(Action::SetMasterVolume, &owner,
                            [](int volume) { return volume != -90; });
        for (int i = 0; i < 20; ++i)
            operations.execute(Action::SetMasterVolume, -i * 10);

        QList<LogRecord> records = operationRecords(m_marker);
        QCOMPARE(records.size(), 41);  // 19 debug pairs, the refused step's three lines
        int debugLines = 0;
        for (const LogRecord& record : records)
            debugLines += record.level == QLatin1String("DEBUG");
        QCOMPARE(debugLines, 39);
        // The refused step: debug request, then the request and its result at info at once (a
        // refusal is an answer, not a fault).
        QCOMPARE(records.at(18).level, QStringLiteral("DEBUG"));
        QCOMPARE(records.at(19).level, QStringLiteral("INFO"));
        QCOMPARE(records.at(19).message, records.at(18).message);
        QCOMPARE(records.at(20).level, QStringLiteral("INFO"));
        QVERIFY(records.at(20).message.contains("status=Rejected"));

        const LogRecord lastRequest = records.at(records.size() - 2);
        const LogRecord lastResult = records.last();
        QTRY_COMPARE_WITH_TIMEOUT(operationRecords(m_marker).size(), 43, 30000);
        records = operationRecords(m_marker);
        QCOMPARE(records.at(41).level, QStringLiteral("INFO"));
        QCOMPARE(records.at(41).message,
                 lastRequest.message + QStringLiteral(" (last value in continuous operation)"));
        QVERIFY(records.at(41).message.contains("args=QList(QVariant(int, -190))"));
        QCOMPARE(records.at(42).level, QStringLiteral("INFO"));
        QCOMPARE(records.at(42).message, lastResult.message);
    }

    void pendingSummaryIsWrittenAtShutdown() {
        auto operations = std::make_unique<ControllerOperations>();
        QObject owner;
        operations->bind(Action::ProgramSeek, &owner, [](qint64) {});
        operations->bind(Action::SetBgmVolume, &owner, [](int) {});
        operations->execute(Action::ProgramSeek, qint64(1200));
        operations->execute(Action::ProgramSeek, qint64(1300));
        // Debug is off: the steps themselves leave nothing.
        QCOMPARE(operationRecords(m_marker).size(), 0);
        operations.reset();
        const QList<LogRecord> records = operationRecords(m_marker);
        QCOMPARE(records.size(), 2);
        QCOMPARE(records.at(0).level, QStringLiteral("INFO"));
        QVERIFY(records.at(0).message.endsWith(
            "args=QList(QVariant(qlonglong, 1300)) context=\"\" (last continuous value at "
            "shutdown)"));
        QVERIFY(records.at(1).message.contains(" status=Invoked "));
        QCOMPARE(idOf(records.at(0).message), idOf(records.at(1).message));
    }

    void connectInputForwardsSignals() {
        Emitter emitter;
        auto operations = std::make_unique<ControllerOperations>();
        QObject owner;
        QList<qint64> seeks;
        int stops = 0;
        QList<PlaylistEndMode> modes;
        operations->bind(Action::EditSeek, &owner, [&](qint64 ms) { seeks << ms; });
        operations->bind(Action::EditStop, &owner, [&] { ++stops; });
        operations->bind(Action::EditEndMode, &owner, [&](PlaylistEndMode m) { modes << m; });
        operations->connectInput(&emitter, &Emitter::seekRequested, Action::EditSeek);
        operations->connectInput(&emitter, &Emitter::stopRequested, Action::EditStop);
        operations->connectInput(&emitter, &Emitter::endModeRequested, Action::EditEndMode);
        Q_EMIT emitter.seekRequested(4000);
        Q_EMIT emitter.seekRequested(-1);
        Q_EMIT emitter.stopRequested();
        Q_EMIT emitter.endModeRequested(PlaylistEndMode::Next);
        QCOMPARE(seeks, QList<qint64>{4000});
        QCOMPARE(stops, 1);
        QCOMPARE(modes, QList<PlaylistEndMode>{PlaylistEndMode::Next});
        // The connection ends with the registry.
        operations.reset();
        Q_EMIT emitter.stopRequested();
        QCOMPARE(stops, 1);
    }
};

TAVRIN_TEST(TestControllerOperations)
#include "tst_controller_operations.moc"
