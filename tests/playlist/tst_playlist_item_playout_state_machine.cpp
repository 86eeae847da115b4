/*
 * Runs the playout state machine directly against a PlaylistModel and checks the phases, play
 * counts and end modes it reports. The tests add an item, prepare it by id, then start, finish or
 * mark it. The machine answers from two sources: facts captured by prepare and returned by
 * preparedMedia, and the item's current settings, looked up in the model at each decision.
 * Removing the item or destroying the model therefore changes its later answers.
 */
#include "playlist/playlist_item_playout_state_machine.h"
#include "playlist_test_support.h"

using namespace playlist_test;
using Machine = PlaylistItemPlayoutStateMachine;
using Phase = PlaylistItemPlayoutStateMachine::Phase;

class TestPlaylistItemPlayoutStateMachine : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void repeats_data();
    void repeats();
    void endlessRepeatStopsCountingAt9999();
    void settingsAreReadAtEachDecision();
    void missingItem();
    void marks();
};

namespace {

// Returns the id of the new item. The in and out points are nonzero so that
// settingsAreReadAtEachDecision can tell prepared values from edited ones.
quint64 addItem(PlaylistModel& model, PlaylistEndMode end, int repeatCount,
                PlaylistRepeatEndMode repeatEnd) {
    PlaylistItemRegistration r = fileRegistration(QStringLiteral("clip.mp4"));
    r.settings.endMode = end;
    r.settings.repeatCount = repeatCount;
    r.settings.repeatEndMode = repeatEnd;
    r.settings.startMode = PlaylistStartMode::Play;
    r.settings.inPointMs = 200;
    r.settings.outPointMs = 9000;
    return model.addItems({r}).first();
}

}  // namespace

void TestPlaylistItemPlayoutStateMachine::repeats_data() {
    QTest::addColumn<int>("endMode");
    QTest::addColumn<int>("repeatCount");
    QTest::addColumn<int>("repeatEnd");
    // Enum values travel as ints: 0 is Stop, 1 Pause, 2 Repeat, 3 Next and 4 Goto.
    QTest::addColumn<QList<int>>("finishes");  // end mode returned by each finish
    QTest::addColumn<QList<int>>("counts");    // currentPlayCount after each finish
    using E = PlaylistEndMode;
    using R = PlaylistRepeatEndMode;
    // Starting sets the count to 1. The first finish returns Repeat and counts 2, the second
    // returns Repeat and counts 3, and the third has reached the limit, so it returns Next and the
    // count stays at 3.
    QTest::newRow("repeat 3 then next")
        << int(E::Repeat) << 3 << int(R::Next) << QList<int>{2, 2, 3} << QList<int>{2, 3, 3};
    QTest::newRow("repeat 1 takes repeat-end at once")
        << int(E::Repeat) << 1 << int(R::Goto) << QList<int>{4} << QList<int>{1};
    QTest::newRow("repeat 2 then pause")
        << int(E::Repeat) << 2 << int(R::Pause) << QList<int>{2, 1} << QList<int>{2, 2};
    QTest::newRow("repeat 2 then stop")
        << int(E::Repeat) << 2 << int(R::Stop) << QList<int>{2, 0} << QList<int>{2, 2};
    // Outside Repeat mode the repeat count of 5 and the Stop repeat-end mode have no effect, and
    // finishing drops the count from 1 to 0.
    QTest::newRow("next does not count")
        << int(E::Next) << 5 << int(R::Stop) << QList<int>{3} << QList<int>{0};
}

void TestPlaylistItemPlayoutStateMachine::repeats() {
    QFETCH(int, endMode);
    QFETCH(int, repeatCount);
    QFETCH(int, repeatEnd);
    QFETCH(QList<int>, finishes);
    QFETCH(QList<int>, counts);
    PlaylistModel model;
    const quint64 id =
        addItem(model, PlaylistEndMode(endMode), repeatCount, PlaylistRepeatEndMode(repeatEnd));
    Machine machine(&model);
    QCOMPARE(machine.currentPlayCount(), 0);
    QVERIFY(machine.prepare(id));
    QCOMPARE(machine.phase(), Phase::Prepared);
    QCOMPARE(machine.currentPlayCount(), 0);
    QCOMPARE(machine.start(), PlaylistStartMode::Play);
    QVERIFY(!machine.start());  // a second start changes nothing
    QCOMPARE(machine.phase(), Phase::Active);
    QCOMPARE(machine.currentPlayCount(), 1);
    for (int i = 0; i < finishes.size(); ++i) {
        // Must be asked before finish, which can advance the count: with a limit of 2, the answer
        // changes from Repeat to the repeat-end mode between iterations.
        QCOMPARE(machine.endModeForCurrentIteration(), PlaylistEndMode(finishes[i]));
        QCOMPARE(machine.finish(), PlaylistEndMode(finishes[i]));
        QCOMPARE(machine.currentPlayCount(), counts[i]);
    }
    QCOMPARE(machine.phase(), Phase::Ended);
    QVERIFY(!machine.finish());
    QVERIFY(machine.markActive());  // a new run of the same prepared item
    QCOMPARE(machine.currentPlayCount(), 1);
}

void TestPlaylistItemPlayoutStateMachine::endlessRepeatStopsCountingAt9999() {
    PlaylistModel model;
    const quint64 id = addItem(model, PlaylistEndMode::Repeat, 0, PlaylistRepeatEndMode::Next);
    Machine machine(&model);
    QVERIFY(machine.prepare(id));
    QVERIFY(machine.start());
    // A repeat count of 0 sets no limit. Counting from 1, the 9998th finish reaches 9999; the last
    // 7 still return Repeat but leave the count there.
    for (int i = 0; i < 10005; ++i) {
        QCOMPARE(machine.finish(), PlaylistEndMode::Repeat);
    }
    QCOMPARE(machine.phase(), Phase::Active);
    QCOMPARE(machine.currentPlayCount(), 9999);
    machine.fail();
    QCOMPARE(machine.phase(), Phase::Failed);
    QCOMPARE(machine.currentPlayCount(), 9999);
}

void TestPlaylistItemPlayoutStateMachine::settingsAreReadAtEachDecision() {
    PlaylistModel model;
    const quint64 id = addItem(model, PlaylistEndMode::Repeat, 0, PlaylistRepeatEndMode::Pause);
    Machine machine(&model);
    QVERIFY(machine.prepare(id));
    QVERIFY(machine.start());
    QCOMPARE(machine.finish(), PlaylistEndMode::Repeat);
    // Edits a copy of the current settings, so fields left alone here, such as the out point, are
    // written back unchanged.
    PlaylistItemSettings settings = model.itemState(id)->settings;
    settings.endMode = PlaylistEndMode::Stop;
    settings.inPointMs = 0;
    QVERIFY(model.updateItemSettings(id, settings));
    QCOMPARE(machine.finish(), PlaylistEndMode::Stop);
    QCOMPARE(machine.preparedMedia()->inPointMs, 200);  // prepared facts stay
    QCOMPARE(machine.preparedMedia()->outPointMs, 9000);
    QCOMPARE(machine.currentItem()->settings.inPointMs, 0);
}

void TestPlaylistItemPlayoutStateMachine::missingItem() {
    auto model = std::make_unique<PlaylistModel>();
    const quint64 id = addItem(*model, PlaylistEndMode::Next, 0, PlaylistRepeatEndMode::Pause);
    Machine machine(model.get());
    QVERIFY(!machine.prepare(0));
    QCOMPARE(machine.phase(), Phase::MissingItem);
    QVERIFY(!machine.markActive());
    QVERIFY(!machine.prepare(999));
    QVERIFY(machine.prepare(id));
    QVERIFY(machine.start());
    // With the item gone during a run, finish has no settings to decide from, so it returns
    // nothing and the phase becomes MissingItem. The prepared media still names the item, while
    // currentItem comes back empty.
    QVERIFY(model->removeItem(id));
    QVERIFY(!machine.endModeForCurrentIteration());
    QVERIFY(!machine.finish());
    QCOMPARE(machine.phase(), Phase::MissingItem);
    QVERIFY(machine.preparedMedia());
    QCOMPARE(machine.preparedMedia()->itemId, id);
    QVERIFY(!machine.currentItem());

    const quint64 other = addItem(*model, PlaylistEndMode::Next, 0, PlaylistRepeatEndMode::Pause);
    QVERIFY(machine.prepare(other));
    model.reset();  // the model goes away
    QVERIFY(!machine.start());
    QCOMPARE(machine.phase(), Phase::MissingItem);
    // A failed prepare also discards the media prepared earlier, whereas removing the item above
    // kept it.
    QVERIFY(!machine.prepare(other));
    QVERIFY(!machine.preparedMedia());
}

void TestPlaylistItemPlayoutStateMachine::marks() {
    PlaylistModel model;
    const quint64 id = addItem(model, PlaylistEndMode::Pause, 0, PlaylistRepeatEndMode::Pause);
    Machine machine(&model);
    machine.fail();  // never prepared: nothing
    QCOMPARE(machine.phase(), Phase::Idle);
    QVERIFY(!machine.markEnded());
    QVERIFY(!machine.deactivate());
    QVERIFY(machine.prepare(id));
    // An item can end straight from Prepared, without a start, and deactivate takes it back from
    // Ended to Prepared.
    QVERIFY(machine.markEnded());
    QCOMPARE(machine.phase(), Phase::Ended);
    QVERIFY(machine.deactivate());
    QCOMPARE(machine.phase(), Phase::Prepared);
    machine.fail();
    QCOMPARE(machine.phase(), Phase::Failed);
    // Failed is not final: the item can become active again without another prepare.
    QVERIFY(machine.markActive());
    machine.markMissingItem();
    QCOMPARE(machine.phase(), Phase::MissingItem);
    QVERIFY(machine.preparedMedia());
    // MissingItem refuses to end even though the prepared media is still held; reset then clears
    // both.
    QVERIFY(!machine.markEnded());
    machine.reset();
    QCOMPARE(machine.phase(), Phase::Idle);
    QVERIFY(!machine.preparedMedia());
}

TAVRIN_TEST(TestPlaylistItemPlayoutStateMachine)
#include "tst_playlist_item_playout_state_machine.moc"
