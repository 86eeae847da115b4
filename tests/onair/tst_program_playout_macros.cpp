#include "common/tavrin_test.h"
#include "program_playout_composition.h"

#include "frame/ui_language_manager.h"

#include <gst/gst.h>

#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using namespace tavrin::test::onair;
using Action = ControllerOperations::Action;
using Status = ControllerOperations::Status;

namespace {

const QString kAlreadyPending = QStringLiteral(
    "A macro preparation or ON AIR request is already pending, or its ID is invalid.");
const QString kUnsupportedRate =
    QStringLiteral("The macro playback rate or current media is unsupported.");

// Every macro signal of the controller in the order it came.
struct MacroSignals {
    QStringList events;
    explicit MacroSignals(ProgramPlayoutController* controller) {
        QObject::connect(
            controller, &ProgramPlayoutController::macroRequestFinished,
            [this](quint64 id, bool success, const QString& detail) {
                events.append(
                    QStringLiteral("finished %1 %2 %3")
                        .arg(id)
                        .arg(success ? QStringLiteral("true") : QStringLiteral("false"), detail)
                        .trimmed());
            });
        QObject::connect(controller, &ProgramPlayoutController::macroIntervention,
                         [this](const QString& reason) {
                             events.append(QStringLiteral("intervention ") + reason);
                         });
        QObject::connect(
            controller, &ProgramPlayoutController::macroReservationFailed,
            [this](const QString& reason) { events.append(QStringLiteral("failed ") + reason); });
    }
    QStringList without(const QString& prefix) const {
        QStringList kept;
        for (const QString& event : events)
            if (!event.startsWith(prefix))
                kept.append(event);
        return kept;
    }
};

}  // namespace

// Macro cue, take, transport and rate requests on the real ON AIR composition: their refusals
// with the fixed texts, the standby reservation and the signals the macro runner receives.
class TestProgramPlayoutMacros : public QObject {
    Q_OBJECT

    std::unique_ptr<tavrin::UiLanguageManager> language_;
    QString red_;
    QString blue_;
    QString bars_;

    bool takeOnAir(PlayoutComposition& c, quint64 itemId) {
        if (!c.select(itemId) || !c.cueReady(itemId))
            return false;
        c.button(QStringLiteral("playlistOnAirButton"))->click();
        return c.model.onAirItemId() == itemId;
    }

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        language_ = std::make_unique<tavrin::UiLanguageManager>(QCoreApplication::instance());
        QVERIFY(language_->setLanguage(tavrin::UiLanguage::English));
        red_ = makeMatroskaClip(QStringLiteral("red440.mkv"), QStringLiteral("red"), 440, 5.0);
        blue_ = makeMatroskaClip(QStringLiteral("blue1k.mkv"), QStringLiteral("blue"), 1000, 5.0);
        bars_ = makeBars(QStringLiteral("bars.png"));
        QVERIFY(!red_.isEmpty() && !blue_.isEmpty() && !bars_.isEmpty());
    }

    // Cue and take refusals, answered in the call with the fixed texts.
    void requestRefusals() {
        PlayoutComposition c;
        const PlaylistItemSettings paused = playSettings(PlaylistEndMode::Pause);
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video, paused);
        const quint64 blue = c.addItem(1, blue_, PlaylistMediaType::Video, paused);
        QString error;

        QVERIFY(!c.controller->requestMacroCue(0, red, &error));
        QCOMPARE(error, kAlreadyPending);
        QVERIFY(!c.controller->requestMacroTake(0, red, false, false, 1000, &error));
        QCOMPARE(error, kAlreadyPending);
        QCOMPARE(c.operations.execute(Action::MacroCue, quint64(0), red).status(),
                 Status::Rejected);

        // Crossfade limits of a take: checked only with the crossfade on.
        for (const qint64 ms : {qint64(99), qint64(60001)}) {
            QVERIFY(!c.controller->requestMacroTake(1, red, false, true, ms, &error));
            QCOMPARE(error, QStringLiteral(
                                "The macro crossfade duration is outside the supported range."));
        }

        // A cue still preparing: every other request waits for it.
        QVERIFY(c.controller->requestMacroCue(2, red, &error));
        QVERIFY(error.isEmpty());
        QVERIFY(!c.controller->requestMacroCue(3, blue, &error));
        QCOMPARE(error, kAlreadyPending);
        QVERIFY(!c.controller->requestMacroTransport(4, QStringLiteral("pause"), &error));
        QCOMPARE(error,
                 QStringLiteral("A macro operation is already pending, or its ID is invalid."));
        QCOMPARE(c.operations.execute(Action::CancelMacroRequests).status(), Status::Invoked);

        // Timed ON AIR on an item that is only preparing.
        QVERIFY(c.controller->requestMacroCue(5, blue, &error));
        QVERIFY(!c.controller->requestMacroTake(6, blue, true, false, 1000, &error));
        QCOMPARE(error, kAlreadyPending);
        c.controller->cancelMacroRequests();
        QVERIFY(!c.controller->requestMacroTake(7, blue, true, false, 1000, &error));
        QCOMPARE(error, QStringLiteral("Timed ON AIR requires this exact item to be ready."));

        // Once it is ready the same request is taken within the call.
        QVERIFY(c.cueReady(blue));
        MacroSignals seen(c.controller.get());
        QVERIFY(c.controller->requestMacroTake(8, blue, true, false, 1000, &error));
        QCOMPARE(seen.events, QStringList{QStringLiteral("finished 8 true")});
        QCOMPARE(c.model.onAirItemId(), blue);
    }

    void takeCrossfadeLimits_data() {
        QTest::addColumn<bool>("crossfade");
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("99") << true << qint64(99) << false;
        QTest::newRow("100") << true << qint64(100) << true;
        QTest::newRow("60000") << true << qint64(60000) << true;
        QTest::newRow("60001") << true << qint64(60001) << false;
        QTest::newRow("99 without crossfade") << false << qint64(99) << true;
    }

    // Accepted takes reach the ON AIR side with their crossfade; refused ones change nothing.
    void takeCrossfadeLimits() {
        QFETCH(bool, crossfade);
        QFETCH(qint64, ms);
        QFETCH(bool, accepted);
        PlayoutComposition c;
        const quint64 red =
            c.addItem(1, red_, PlaylistMediaType::Video, playSettings(PlaylistEndMode::Pause));
        MacroSignals seen(c.controller.get());
        QCOMPARE(c.operations.execute(Action::MacroTake, quint64(11), red, false, crossfade, ms)
                     .status(),
                 accepted ? Status::Invoked : Status::Rejected);
        if (!accepted) {
            QVERIFY(seen.events.isEmpty());
            QCOMPARE(c.model.cueItemId(), quint64(0));
            return;
        }
        QVERIFY(c.waitFor([&] { return !seen.events.isEmpty(); }));
        QCOMPARE(seen.events, QStringList{QStringLiteral("finished 11 true")});
        QCOMPARE(c.model.onAirItemId(), red);
    }

    // Transport and rate refusals.
    void transportAndRateRefusals() {
        PlayoutComposition c;
        const quint64 red =
            c.addItem(1, red_, PlaylistMediaType::Video, playSettings(PlaylistEndMode::Pause));
        PlaylistItemSettings still = playSettings(PlaylistEndMode::Pause);
        still.outPointMs = 20000;
        const quint64 bars = c.addItem(1, bars_, PlaylistMediaType::StillImage, still);
        QString error;
        QVERIFY(!c.controller->requestMacroTransport(1, QStringLiteral("pause"), &error));
        QCOMPARE(error, QStringLiteral("Macro transport requires a supported file ON AIR."));
        QVERIFY(takeOnAir(c, red));
        QVERIFY(!c.controller->requestMacroTransport(2, QStringLiteral("stop"), &error));
        QCOMPARE(error, QStringLiteral("Unknown macro transport operation."));
        QCOMPARE(c.operations.execute(Action::MacroTransport, quint64(3), QStringLiteral("stop"))
                     .status(),
                 Status::Rejected);
        QVERIFY(!c.controller->setMacroPlaybackRate(1.1, &error));
        QCOMPARE(error, kUnsupportedRate);

        // 0.75 on video is applied and the panel shows it.
        QVERIFY(c.controller->setMacroPlaybackRate(0.75, &error));
        QVERIFY(error.isEmpty());
        QCOMPARE(c.programPanel->operatorMonitorStatus().value(3), QStringLiteral("0.75×"));

        QVERIFY(takeOnAir(c, bars));
        QVERIFY(!c.controller->setMacroPlaybackRate(1.0, &error));
        QCOMPARE(error, kUnsupportedRate);
    }

    // A cue of the item the standby deck already holds ready finishes inside the action; a
    // later take uses that deck at once. A manual take in between replaces the reservation.
    void cueReadyItemThenTakeIt() {
        PlayoutComposition c;
        const PlaylistItemSettings paused = playSettings(PlaylistEndMode::Pause);
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video, paused);
        const quint64 blue = c.addItem(1, blue_, PlaylistMediaType::Video, paused);
        QVERIFY(c.select(red) && c.cueReady(red));
        MacroSignals seen(c.controller.get());

        QCOMPARE(c.operations.execute(Action::MacroCue, quint64(21), red).status(),
                 Status::Invoked);
        QCOMPARE(seen.events, QStringList{QStringLiteral("finished 21 true")});
        // Reserved: the selection no longer moves the standby deck... until it changes, which
        // the macro runner hears about.
        QCOMPARE(c.operations.execute(Action::MacroTake, quint64(22), red, true, false, qint64(0))
                     .status(),
                 Status::Invoked);
        QCOMPARE(seen.events, (QStringList{QStringLiteral("finished 21 true"),
                                           QStringLiteral("finished 22 true")}));
        QCOMPARE(c.model.onAirItemId(), red);

        // A manual take while a cue is reserved.
        seen.events.clear();
        QVERIFY(c.select(blue) && c.cueReady(blue));
        seen.events.clear();
        QCOMPARE(c.operations.execute(Action::MacroCue, quint64(23), blue).status(),
                 Status::Invoked);
        QCOMPARE(seen.events, QStringList{QStringLiteral("finished 23 true")});
        c.button(QStringLiteral("playlistOnAirButton"))->click();
        QCOMPARE(c.model.onAirItemId(), blue);
        QCOMPARE(
            seen.events,
            (QStringList{QStringLiteral("finished 23 true"),
                         QStringLiteral("intervention Manual ON AIR replaced the macro standby "
                                        "reservation.")}));
    }

    // An automatic NEXT that comes due takes the standby deck from a pending macro cue: first
    // the reservation failure, then the failed request.
    void automaticNextHasPriority() {
        PlayoutComposition c;
        const quint64 red =
            c.addItem(1, red_, PlaylistMediaType::Video, playSettings(PlaylistEndMode::Pause));
        PlaylistItemSettings next = playSettings(PlaylistEndMode::Next);
        next.outPointMs = 2500;
        const quint64 blue = c.addItem(1, blue_, PlaylistMediaType::Video, next);
        const quint64 bars = c.addItem(1, bars_, PlaylistMediaType::StillImage,
                                       playSettings(PlaylistEndMode::Pause));
        QVERIFY(takeOnAir(c, red));
        MacroSignals seen(c.controller.get());
        // Blue comes in with a long crossfade; while it runs, a cue waits for it.
        QVERIFY(c.controller->requestMacroTake(31, blue, false, true, 5000));
        QVERIFY(c.waitFor([&] { return c.model.onAirItemId() == blue; }));
        QVERIFY(c.controller->player()->crossfadeActive());
        QString error;
        QVERIFY2(c.controller->requestMacroCue(32, bars, &error), qPrintable(error));
        QVERIFY(c.waitFor([&] { return seen.without("finished 31").size() >= 2; }, 10000));
        const QString priority = QStringLiteral(
            "Automatic NEXT/GOTO/REPEAT preparation has priority over the macro standby "
            "reservation.");
        QCOMPARE(seen.without("finished 31"),
                 (QStringList{QStringLiteral("failed ") + priority,
                              QStringLiteral("finished 32 false ") + priority}));
        QVERIFY(c.controller->programPositionMs() >= 1400);
    }

    // "play" on a paused item finishes when it plays; a change of the ON AIR item while it
    // starts fails it; "offAir" with nothing ON AIR succeeds.
    void transportRequests() {
        PlayoutComposition c;
        PlaylistItemSettings paused = playSettings(PlaylistEndMode::Pause);
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video, paused);
        MacroSignals seen(c.controller.get());
        QCOMPARE(c.operations.execute(Action::MacroTransport, quint64(41), QStringLiteral("offAir"))
                     .status(),
                 Status::Invoked);
        QCOMPARE(seen.events, QStringList{QStringLiteral("finished 41 true")});

        QVERIFY(takeOnAir(c, red));
        QVERIFY(c.waitFor([&] { return c.controller->programIsPlaying(); }));
        QCOMPARE(c.operations.execute(Action::MacroTransport, quint64(42), QStringLiteral("pause"))
                     .status(),
                 Status::Invoked);
        QVERIFY(!c.controller->programIsPlaying());
        seen.events.clear();
        bool playingWhenFinished = false;
        QObject::connect(c.controller.get(), &ProgramPlayoutController::macroRequestFinished,
                         c.controller.get(), [&](quint64 id) {
                             if (id == 43)
                                 playingWhenFinished = c.controller->programIsPlaying();
                         });
        QCOMPARE(c.operations.execute(Action::MacroTransport, quint64(43), QStringLiteral("play"))
                     .status(),
                 Status::Invoked);
        QVERIFY(c.waitFor([&] { return !seen.events.isEmpty(); }));
        QCOMPARE(seen.events, QStringList{QStringLiteral("finished 43 true")});
        QVERIFY(playingWhenFinished);

        // A timed still whose picture has to come back before it plays: the play request waits
        // for it, and the ON AIR item changes meanwhile.
        PlaylistItemSettings still = paused;
        still.startMode = PlaylistStartMode::Pause;
        still.outPointMs = 20000;
        const quint64 bars = c.addItem(1, bars_, PlaylistMediaType::StillImage, still);
        const quint64 blue = c.addItem(1, blue_, PlaylistMediaType::Video, paused);
        QVERIFY(takeOnAir(c, bars));
        QVERIFY(c.select(blue) && c.cueReady(blue));
        QVERIFY(c.controller->player()->stop());
        seen.events.clear();
        QString error;
        QVERIFY(c.controller->requestMacroTransport(44, QStringLiteral("play"), &error));
        QVERIFY2(seen.events.isEmpty(), qPrintable(seen.events.join('\n')));
        const auto blueItem = c.model.itemState(blue);
        QVERIFY(blueItem);
        QVERIFY(c.controller->takeCueOnAir(*blueItem, false, 1000));
        QVERIFY(c.waitFor([&] { return !seen.events.isEmpty(); }));
        QCOMPARE(seen.events,
                 QStringList{QStringLiteral(
                     "finished 44 false The ON AIR item changed while macro playback was "
                     "starting.")});
    }
};

TAVRIN_TEST(TestProgramPlayoutMacros)
#include "tst_program_playout_macros.moc"
