/*
 * Exercises PlaylistModel through its public calls: numbering and removal of playlists, moving,
 * copying and removing items, and the size limits of a document. Every test builds its own model,
 * so no state passes between them. The usual pattern is to prepare the model, attach a SignalLog,
 * make the calls, and compare the texts that take() returns, which pins both the signals and their
 * order; take() also empties the log, so a later comparison sees just what came after it. The
 * largest test runs the same removals on two equal models, in bulk and one by one, and requires
 * the same outcome.
 */
#include "playlist_test_support.h"

using namespace playlist_test;

class TestPlaylistModel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void newModel();
    void removeEmptyPlaylistRefusals();
    void removingActivePlaylistActivatesNeighbour_data();
    void removingActivePlaylistActivatesNeighbour();
    void createPlaylistNumbersAboveHighest();
    void playlistAttributes();
    void moveWithinPlaylist();
    void moveToPlaylist();
    void moveIntoOwnPlaylistCountsRowsBeforeRemoval();
    void copyToPlaylist();
    void removeClearsGotoTargetsBeforeItemRemoved();
    void removeProtectsOnAirAndBgm();
    void removeClearsCueDskAndEdit();
    void removeItemsAsSingleRemovals_data();
    void removeItemsAsSingleRemovals();
    void documentLimits();
    void documentTextBudget();
};

void TestPlaylistModel::newModel() {
    PlaylistModel model;
    const QList<PlaylistState> lists = model.playlists();
    QCOMPARE(lists.size(), 1);
    QCOMPARE(lists.first().number, 1);
    QCOMPARE(lists.first().name, QString());
    QCOMPARE(lists.first().mode, PlaylistMode::Standard);
    QCOMPARE(model.activePlaylistNumber(), 1);
    QCOMPARE(model.itemCount(), 0);
    // Id 0 is the answer for "no item", and the tests below also read it as a refused add or copy
    // and as an unset GOTO target.
    QCOMPARE(model.itemIdAt(0), quint64(0));
    QCOMPARE(model.manualCrossfadeDurationMs(), 1000);
    QVERIFY(!QUuid::fromString(model.documentId()).isNull());
    // QUuid::fromString accepts text with or without braces, so the format needs this second
    // check.
    QVERIFY(!model.documentId().startsWith(QLatin1Char('{')));
    QVERIFY(model.macros().isEmpty());
}

void TestPlaylistModel::removeEmptyPlaylistRefusals() {
    PlaylistModel model;
    SignalLog log(&model);
    QVERIFY(!model.removeEmptyPlaylist(1));  // the only playlist
    const int second = model.createPlaylist();
    addFiles(model, 1, second);
    // Creating the playlist and adding the file sent signals; they are dropped here so that the
    // final check covers the refusals alone.
    log.take();
    QVERIFY(!model.removeEmptyPlaylist(second));  // holds an item
    QVERIFY(!model.removeEmptyPlaylist(99));
    QVERIFY(log.entries.isEmpty());
}

// The playlist that follows the removed one becomes active, or the one before it when the removed
// one was last. With the order 1, 4, 2, 3 removal of 4 activates 2; with 1, 2, 3, 4 it activates
// 3.
void TestPlaylistModel::removingActivePlaylistActivatesNeighbour_data() {
    QTest::addColumn<int>("removedIndex");
    QTest::addColumn<QStringList>("signals");
    // Playlists 1, 2 (two items), 3 (one item); the removed one is active and empty.
    QTest::newRow("last") << 3
                          << QStringList{"activePlaylistChanged(4,3)", "countChanged(1)",
                                         "playlistRemoved(4)"};
    QTest::newRow("middle") << 1
                            << QStringList{"activePlaylistChanged(4,2)", "countChanged(2)",
                                           "playlistRemoved(4)"};
}

void TestPlaylistModel::removingActivePlaylistActivatesNeighbour() {
    QFETCH(int, removedIndex);
    // Qt defines "signals" as a macro unless its keywords are switched off, so this variable name
    // compiles only with QT_NO_KEYWORDS or an equivalent setting.
    QFETCH(QStringList, signals);
    PlaylistModel model;
    QCOMPARE(model.createPlaylist(), 2);
    QCOMPARE(model.createPlaylist(), 3);
    QCOMPARE(model.createPlaylist(), 4);
    addFiles(model, 2, 2);
    addFiles(model, 1, 3, QStringLiteral("b"));
    // Puts playlist 4 at the row's index; for the "last" row that is its present place, which
    // still counts as success.
    QVERIFY(model.movePlaylist(4, removedIndex));
    QVERIFY(model.setActivePlaylistNumber(4));
    SignalLog log(&model);
    QVERIFY(model.removeEmptyPlaylist(4));
    // The new active playlist and its item count are announced before playlistRemoved, so a
    // listener has already left playlist 4 when it disappears.
    QCOMPARE(log.take(), signals);
}

void TestPlaylistModel::createPlaylistNumbersAboveHighest() {
    PlaylistModel model;
    SignalLog log(&model);
    QCOMPARE(model.createPlaylist(), 2);
    QCOMPARE(model.createPlaylist(), 3);
    QVERIFY(model.removeEmptyPlaylist(2));
    // Playlists 1 and 3 remain, and the new one gets 4: the gap left by 2 is not filled.
    QCOMPARE(model.createPlaylist(), 4);
    QCOMPARE(model.activePlaylistNumber(), 1);  // new playlists do not become active
    QCOMPARE(log.take(), (QStringList{"playlistAdded(2)", "playlistAdded(3)", "playlistRemoved(2)",
                                      "playlistAdded(4)"}));
}

// Separates three outcomes: a real change returns true and signals, a repeated value returns true
// in silence, and an unknown playlist or a value out of range returns false. The log at the end
// therefore holds four entries although many more calls succeed.
void TestPlaylistModel::playlistAttributes() {
    PlaylistModel model;
    const int second = model.createPlaylist();
    SignalLog log(&model);
    QVERIFY(model.movePlaylist(second, 1));   // own position
    QVERIFY(!model.movePlaylist(second, 2));  // index equal to the count
    QVERIFY(model.movePlaylist(second, 0));
    QCOMPARE(model.playlists().first().number, second);
    QVERIFY(model.setPlaylistName(1, QStringLiteral(" News ")));
    // The spaces around the name are kept, so setting "News" next is a real change with its own
    // signal.
    QCOMPARE(model.playlistName(1), QStringLiteral(" News "));
    QVERIFY(model.setPlaylistName(1, QStringLiteral("News")));
    QVERIFY(model.setPlaylistName(1, QStringLiteral("News")));
    QVERIFY(!model.setPlaylistName(7, QStringLiteral("x")));
    // The cast makes a value outside the accepted modes, which must be refused and not stored.
    QVERIFY(!model.setPlaylistMode(1, PlaylistMode(2)));
    QVERIFY(model.setPlaylistMode(1, PlaylistMode::Bgm));
    QVERIFY(model.setPlaylistMode(1, PlaylistMode::Bgm));
    QCOMPARE(model.playlistMode(1), PlaylistMode::Bgm);
    // Asking about an unknown playlist is no error: it reads as Standard here, and as crossfade
    // off below.
    QCOMPARE(model.playlistMode(7), PlaylistMode::Standard);
    QVERIFY(model.setActivePlaylistNumber(1));
    QVERIFY(!model.setActivePlaylistNumber(7));
    model.setManualCrossfadeEnabled(second, true);
    QVERIFY(model.manualCrossfadeEnabled(second));
    QVERIFY(!model.manualCrossfadeEnabled(7));
    // Durations are clamped to 100 through 60,000 ms rather than refused: 50 becomes 100 and
    // 100,000 becomes 60,000.
    model.setManualCrossfadeDurationMs(50);
    QCOMPARE(model.manualCrossfadeDurationMs(), 100);
    model.setManualCrossfadeDurationMs(100000);
    QCOMPARE(model.manualCrossfadeDurationMs(), 60000);
    QCOMPARE(log.take(), (QStringList{"playlistOrderChanged", "playlistNameChanged(1, News )",
                                      "playlistNameChanged(1,News)", "playlistModeChanged(1,1)"}));
}

void TestPlaylistModel::moveWithinPlaylist() {
    PlaylistModel model;
    const QList<quint64> ids = addFiles(model, 4);
    SignalLog log(&model);
    // moveItem takes a step, not a row. A step of 2 is refused although row 2 exists, and a step
    // up from the first row has nowhere to go.
    QVERIFY(!model.moveItem(ids[0], 2));
    QVERIFY(!model.moveItem(ids[0], -1));
    // moveItemTo takes the final row, so the item's own row and a row equal to the count of 4 are
    // both refused.
    QVERIFY(!model.moveItemTo(ids[1], 1));
    QVERIFY(!model.moveItemTo(ids[1], 4));
    // The order goes from 0, 1, 2, 3 to 1, 2, 0, 3 and, after the step up of the last item, to 1,
    // 2, 3, 0.
    QVERIFY(model.moveItemTo(ids[0], 2));
    QVERIFY(model.moveItem(ids[3], -1));
    QCOMPARE(log.take(), (QStringList{QStringLiteral("itemMoved(%1,0,2)").arg(ids[0]),
                                      QStringLiteral("itemMoved(%1,3,2)").arg(ids[3])}));
    const QList<quint64> expected = {ids[1], ids[2], ids[3], ids[0]};
    for (int row = 0; row < 4; ++row) {
        QCOMPARE(model.itemIdAt(row), expected[row]);
        // Item numbers count from 1 and must follow the row after each move, also for items that
        // were merely pushed aside.
        QCOMPARE(model.itemState(expected[row])->itemNumber, row + 1);
        QCOMPARE(model.indexOf(expected[row]), row);
    }
}

void TestPlaylistModel::moveToPlaylist() {
    PlaylistModel model;
    const int second = model.createPlaylist();
    const QList<quint64> ids = addFiles(model, 3);
    const QList<quint64> others = addFiles(model, 2, second, QStringLiteral("b"));
    // Marked before the log is attached; the check after the move shows that the mark travels with
    // the item.
    model.setFileMediaOffline(ids[0]);
    SignalLog log(&model);
    // The target holds two items, so row 3 would leave a hole behind them.
    QVERIFY(!model.moveItemToPlaylist(ids[0], second, 3));
    QVERIFY(!model.moveItemToPlaylist(ids[0], 9, 0));
    QVERIFY(model.moveItemToPlaylist(ids[0], second, 1));
    // The signal carries the id, the old playlist and row, then the new playlist and row. The
    // count is that of the active playlist 1, which drops from 3 to 2.
    QCOMPARE(
        log.take(),
        (QStringList{QStringLiteral("itemMovedToPlaylist(%1,1,0,%2,1)").arg(ids[0]).arg(second),
                     "countChanged(2)"}));
    const PlaylistItemState moved = *model.itemState(ids[0]);
    QCOMPARE(moved.playlistNumber, second);
    QCOMPARE(moved.itemNumber, 2);
    QVERIFY(model.itemMediaOffline(ids[0]));
    // Both lists are renumbered: the second item of the target makes room and becomes 3, while the
    // items left behind close up to 1 and 2.
    QCOMPARE(model.itemState(others[1])->itemNumber, 3);
    QCOMPARE(model.itemState(ids[1])->itemNumber, 1);
    QCOMPARE(model.itemState(ids[2])->itemNumber, 2);
}

// The target row names a gap between items as they stand before the move, so with three items it
// runs from 0 to 3. Gap 3 puts the first item at index 2, because its own removal shifts the rest
// up. The gaps directly above and below an item both leave it in place, hence the refusals.
void TestPlaylistModel::moveIntoOwnPlaylistCountsRowsBeforeRemoval() {
    PlaylistModel model;
    const QList<quint64> ids = addFiles(model, 3);
    QVERIFY(!model.moveItemToPlaylist(ids[0], 1, 1));  // own row + 1: no move
    QVERIFY(model.moveItemToPlaylist(ids[0], 1, 3));   // row equal to the count: last
    QCOMPARE(model.indexOf(ids[0]), 2);
    QVERIFY(!model.moveItemToPlaylist(ids[0], 1, 3));  // already last
    QVERIFY(model.moveItemToPlaylist(ids[0], 1, 0));
    QCOMPARE(model.indexOf(ids[0]), 0);
}

void TestPlaylistModel::copyToPlaylist() {
    PlaylistModel model;
    const int second = model.createPlaylist();
    const quint64 source = addFiles(model, 1).first();
    // The source gets a non-default value for each property checked below, to tell what a copy
    // inherits from what starts afresh.
    PlaylistItemSettings settings;
    settings.endMode = PlaylistEndMode::Repeat;
    QVERIFY(model.updateItemSettings(source, settings));
    model.setItemSettingsLocked(source, true);
    model.setItemCurrentPlayCount(source, 2);
    model.setFileMediaOffline(source);
    model.setKnownMediaDuration(source, 5000);
    SignalLog log(&model);
    // The second playlist is empty, so row 0 is the one valid place and row 1 is refused with id
    // 0.
    QCOMPARE(model.copyItemToPlaylist(source, second, 1), quint64(0));
    const quint64 copy = model.copyItemToPlaylist(source, second, 0);
    QVERIFY(copy > source);
    // No countChanged follows, because the copy goes to a playlist that is not the active one.
    QCOMPARE(
        log.take(),
        (QStringList{
            QStringLiteral("itemAdded(%1)").arg(copy),
            QStringLiteral("itemCopiedToPlaylist(%1,%2,%3,0)").arg(source).arg(copy).arg(second)}));
    const PlaylistItemState state = *model.itemState(copy);
    QCOMPARE(state.playlistNumber, second);
    QCOMPARE(state.itemNumber, 1);
    QCOMPARE(state.settings, settings);
    QCOMPARE(state.filePath, model.itemState(source)->filePath);
    // The offline mark comes along with the copy, but the settings lock and the play count do not.
    QVERIFY(model.itemMediaOffline(copy));
    QVERIFY(!model.itemSettingsLocked(copy));
    QCOMPARE(model.itemCurrentPlayCount(copy), 0);
    PlaylistItemSettings tooLong = settings;
    // One millisecond beyond the 5,000 ms known for the source: the refusal shows that the copy
    // inherited the duration.
    tooLong.outPointMs = 5001;
    QVERIFY(!model.itemSettingsWithinKnownDuration(copy, tooLong));

    // An item still waiting for analysis cannot be copied.
    const quint64 pending =
        model.addPendingMediaItem(mediaFile("p.mp4"), 1, PlaylistSourceType::File);
    QCOMPARE(model.copyItemToPlaylist(pending, second, 0), quint64(0));
}

// Removing an item must not leave others pointing at an id that is gone. Two items refer to the
// removed one, so the log holds two signals for each of them, then itemRemoved and countChanged,
// six in all.
void TestPlaylistModel::removeClearsGotoTargetsBeforeItemRemoved() {
    PlaylistModel model;
    const QList<quint64> ids = addFiles(model, 4);
    PlaylistItemSettings toTarget;
    toTarget.endMode = PlaylistEndMode::Goto;
    toTarget.gotoTargetItemId = ids[1];
    QVERIFY(model.updateItemSettings(ids[0], toTarget));
    QVERIFY(model.updateItemSettings(ids[3], toTarget));
    SignalLog log(&model);
    QVERIFY(model.removeItem(ids[1]));
    QStringList entries = log.take();
    QCOMPARE(entries.size(), 6);
    QCOMPARE(entries.mid(4),
             (QStringList{QStringLiteral("itemRemoved(%1,1)").arg(ids[1]), "countChanged(3)"}));
    // Each referrer reports its change before the removal; their mutual order is free.
    QStringList firstPairs = entries.mid(0, 4);
    // Looks up each referrer's pair wherever it stands. value() yields an empty string past the
    // end, so a missing second signal fails the comparison instead of reading outside the list.
    for (const quint64 id : {ids[0], ids[3]}) {
        const int at = int(firstPairs.indexOf(QStringLiteral("itemChanged(%1)").arg(id)));
        QVERIFY(at >= 0);
        QCOMPARE(firstPairs.value(at + 1), QStringLiteral("itemSettingsChanged(%1)").arg(id));
    }
    QCOMPARE(model.itemState(ids[0])->settings.gotoTargetItemId, quint64(0));
    QCOMPARE(model.itemState(ids[3])->settings.gotoTargetItemId, quint64(0));
    QCOMPARE(model.itemState(ids[3])->itemNumber, 3);
    QVERIFY(!model.itemState(ids[1]));
    QCOMPARE(model.indexOf(ids[1]), -1);

    // A later removal of the former target's neighbours touches nothing else.
    QVERIFY(model.removeItem(ids[2]));
    // The removed item had moved up from row 2 to row 1 with the first removal, and the signal
    // reports the row it has now.
    QCOMPARE(log.take(),
             (QStringList{QStringLiteral("itemRemoved(%1,1)").arg(ids[2]), "countChanged(2)"}));
}

// An item that is ON AIR or serves as BGM cannot be removed, in contrast to the cue, DSK and EDIT
// roles in the next test, which are simply given up.
void TestPlaylistModel::removeProtectsOnAirAndBgm() {
    PlaylistModel model;
    const QList<quint64> ids = addFiles(model, 2);
    model.setOnAirItemId(ids[0]);
    model.setBgmItemId(ids[1]);
    QVERIFY(!model.removeItem(ids[0]));
    QVERIFY(!model.removeItem(ids[1]));
    QVERIFY(!model.removeItem(12345));
    QCOMPARE(model.itemCount(), 2);
}

void TestPlaylistModel::removeClearsCueDskAndEdit() {
    PlaylistModel model;
    const quint64 id = addFiles(model, 1).first();
    model.setCueItemState(id, PlaylistCueState::Ready, QString());
    model.setDskItemId(id);
    model.setEditItemId(id);
    SignalLog log(&model);
    QVERIFY(model.removeItem(id));
    // Each role is released, reported with state 0, before itemRemoved, so the id still belongs to
    // an item when those signals arrive.
    QCOMPARE(log.take(),
             (QStringList{QStringLiteral("cueStateChanged(%1,0)").arg(id),
                          QStringLiteral("dskStateChanged(%1,0)").arg(id),
                          QStringLiteral("editStateChanged(%1,0)").arg(id),
                          QStringLiteral("itemRemoved(%1,0)").arg(id), "countChanged(0)"}));
    QCOMPARE(model.cueState(), PlaylistCueState::None);
    QCOMPARE(model.editItemId(), quint64(0));
}

namespace {

// Two playlists of eight items; in the first, item 0 goes to item 5 and item 6 to item 2, and
// item 7 of the second goes to item 1 of the first; item 3 is cued, 4 is in DSK and EDIT, and
// the second playlist's item 0 is ON AIR.
QList<quint64> referencedModel(PlaylistModel& model) {
    const int second = model.createPlaylist();
    // Indexes 0 to 7 are the first playlist and 8 to 15 the second, which is how the picks below
    // are to be read: 12 is row 4 of the second playlist.
    QList<quint64> ids = addFiles(model, 8, 1);
    ids += addFiles(model, 8, second, QStringLiteral("b"));
    const auto goTo = [&](quint64 from, quint64 to) {
        PlaylistItemSettings settings;
        settings.endMode = PlaylistEndMode::Goto;
        settings.gotoTargetItemId = to;
        model.updateItemSettings(from, settings);
    };
    goTo(ids[0], ids[5]);
    goTo(ids[6], ids[2]);
    goTo(ids[15], ids[1]);
    model.setCueItemState(ids[3], PlaylistCueState::Ready, QString());
    model.setDskItemId(ids[4]);
    model.setEditItemId(ids[4]);
    model.setOnAirItemId(ids[8]);
    return ids;
}

// Each item as "id playlist/number end mode>GOTO target", in document order.
QStringList itemsOf(const PlaylistModel& model) {
    // The strings hold the placement and GOTO data that a removal changes in the items that stay,
    // so comparing two lists shows a wrong number or a stale target.
    QStringList items;
    for (const PlaylistItemState& item : model.snapshot().items)
        items << QStringLiteral("%1 %2/%3 %4>%5")
                     .arg(item.id)
                     .arg(item.playlistNumber)
                     .arg(item.itemNumber)
                     .arg(int(item.settings.endMode))
                     .arg(item.settings.gotoTargetItemId);
    return items;
}

}  // namespace

void TestPlaylistModel::removeItemsAsSingleRemovals_data() {
    QTest::addColumn<QList<int>>("picks");  // indexes into the model's ids; -1 is an unknown id
    QTest::addColumn<bool>("all");
    // The two directions meet different references. Front to back, item 6 still points at item 2
    // when 2 goes; back to front, item 0 still points at item 5 when 5 goes.
    QTest::newRow("first playlist front to back") << QList<int>{0, 1, 2, 3, 4, 5, 6, 7} << true;
    QTest::newRow("back to front") << QList<int>{7, 6, 5, 4, 3, 2, 1, 0} << true;
    QTest::newRow("scattered, both playlists") << QList<int>{5, 12, 0, 3, 15, 9, 2} << true;
    // Items 1 and 2 are gone when the refusal comes, and they stay gone; 3 and 4 are not touched.
    QTest::newRow("stops at the ON AIR item") << QList<int>{1, 2, 8, 3, 4} << false;
    // The second 2 is an unknown id by then, so removal ends with 2 and 6 removed and 7 still
    // there.
    QTest::newRow("stops at an id given twice") << QList<int>{2, 6, 2, 7} << false;
    QTest::newRow("unknown first: nothing") << QList<int>{-1, 0, 1} << false;
    QTest::newRow("one item") << QList<int>{3} << true;
    QTest::newRow("none") << QList<int>{} << true;
}

// Removing several items at once leaves the model as removing them one by one does and sends
// the same signals in the same order, each removal with the row it had then, between one bulk
// start and end; the item count of the active playlist is reported once at the end.
void TestPlaylistModel::removeItemsAsSingleRemovals() {
    QFETCH(QList<int>, picks);
    QFETCH(bool, all);
    PlaylistModel bulk;
    PlaylistModel single;
    const QList<quint64> ids = referencedModel(bulk);
    // Equal calls must hand out equal ids, otherwise neither the picks nor the signal texts of the
    // two models could be compared.
    QCOMPARE(referencedModel(single), ids);
    QList<quint64> chosen;
    for (const int pick : std::as_const(picks))
        chosen.append(pick < 0 ? 999999 : ids.at(pick));

    SignalLog singleLog(&single);
    bool singleAll = true;
    for (const quint64 id : std::as_const(chosen)) {
        // The reference run ends at the first refusal, as removeItems is expected to do.
        if (!single.removeItem(id)) {
            singleAll = false;
            break;
        }
    }
    QCOMPARE(singleAll, all);
    const auto isCount = [](const QString& entry) { return entry.startsWith("countChanged"); };
    QStringList expected = singleLog.take();
    // Counted before the entries are stripped, because the number of reports is the one intended
    // difference between the two runs.
    const qsizetype singleCounts = std::count_if(expected.cbegin(), expected.cend(), isCount);
    expected.removeIf(isCount);

    SignalLog bulkLog(&bulk);
    // Kept apart from bulkLog, since the log is compared with a run that makes no bulk call.
    QStringList order;
    connect(&bulk, &PlaylistModel::bulkChangeStarted, this, [&] { order << "started"; });
    connect(&bulk, &PlaylistModel::bulkChangeFinished, this, [&] { order << "finished"; });
    connect(&bulk, &PlaylistModel::itemRemoved, this, [&] { order << "removed"; });
    QCOMPARE(bulk.removeItems(chosen), all);
    QStringList actual = bulkLog.take();
    // For the scattered row the single run reports the count four times, for items 5, 0, 3 and 2
    // of the active playlist; the bulk run reports once, with the final 4. Removals from the other
    // playlist add no report.
    if (chosen.size() > 1 && singleCounts > 0)
        QCOMPARE(actual.last(), QStringLiteral("countChanged(%1)").arg(bulk.itemCount()));
    QCOMPARE(std::count_if(actual.cbegin(), actual.cend(), isCount),
             chosen.size() > 1 ? std::min<qsizetype>(singleCounts, 1) : singleCounts);
    actual.removeIf(isCount);
    // Rows must be those at the moment of each removal: picking 0, 1, 2 in turn reports row 0
    // three times.
    QCOMPARE(actual, expected);
    QCOMPARE(itemsOf(bulk), itemsOf(single));
    QCOMPARE(bulk.cueItemId(), single.cueItemId());
    QCOMPARE(bulk.dskItemId(), single.dskItemId());
    QCOMPARE(bulk.editItemId(), single.editItemId());
    // Skipped when nothing was removed or when there was just one pick, so nothing is required of
    // the bulk signals in those cases.
    if (order.contains("removed") && chosen.size() > 1) {
        QCOMPARE(order.first(), QStringLiteral("started"));
        QCOMPARE(order.last(), QStringLiteral("finished"));
    }
}

void TestPlaylistModel::documentLimits() {
    PlaylistModel model;
    // With the playlist a new model starts with, this makes 128, the limit; the next call returns
    // 0.
    for (int i = 2; i <= 128; ++i) {
        QCOMPARE(model.createPlaylist(), i);
    }
    QCOMPARE(model.createPlaylist(), 0);
    QVERIFY(model.removeEmptyPlaylist(128));
    // A name may have 4,096 characters and not one more. The same bound holds for item names,
    // whether set later or given on adding.
    QVERIFY(!model.setPlaylistName(1, QString(4097, QLatin1Char('n'))));
    QVERIFY(model.setPlaylistName(1, QString(4096, QLatin1Char('n'))));

    const quint64 first = addFiles(model, 1).first();
    QVERIFY(!model.setItemDisplayName(first, QString(4097, QLatin1Char('x'))));
    QVERIFY(model.setItemDisplayName(first, QString(4096, QLatin1Char('x'))));
    PlaylistItemRegistration longName = fileRegistration(QStringLiteral("long.mp4"));
    longName.displayName = QString(4097, QLatin1Char('x'));
    QVERIFY(model.addItems({longName}).isEmpty());

    QList<PlaylistItemRegistration> batch;
    const PlaylistItemRegistration one = fileRegistration(QStringLiteral("many.mp4"));
    // Starts at 1 to make 9,999 entries, which with the item added above fill the document to
    // 10,000.
    for (int i = 1; i < 10000; ++i) {
        batch.append(one);
    }
    QCOMPARE(model.addItemsAtomically(batch).size(), 9999);
    // At the limit all four ways in are refused: both add calls, a pending item and a copy.
    QVERIFY(model.addItems({one}).isEmpty());
    QVERIFY(model.addItemsAtomically({one}).isEmpty());
    QCOMPARE(model.addPendingMediaItem(one.filePath, 1, PlaylistSourceType::File), quint64(0));
    QCOMPARE(model.copyItemToPlaylist(first, 1, 0), quint64(0));
    QVERIFY(model.removeItem(first));
    // The former source is gone, so the copy is taken from whatever is now at row 0.
    QCOMPARE(model.copyItemToPlaylist(model.itemIdAt(0), 2, 0) != 0, true);
}

void TestPlaylistModel::documentTextBudget() {
    // 2,000 names of 4,096 characters exceed the 8,388,608 characters of text a document holds.
    PlaylistModel model;
    PlaylistItemRegistration named = fileRegistration(QStringLiteral("named.mp4"));
    named.displayName = QString(4096, QLatin1Char('n'));
    const QList<PlaylistItemRegistration> batch(2000, named);
    // The atomic call turns down the whole batch for lack of room, and nothing of it stays behind
    // to use up the budget for the next call.
    QVERIFY(model.addItemsAtomically(batch).isEmpty());
    // addItems takes entries while they fit, so it ends with part of the batch. The bounds are
    // wide on purpose of testing a partial result, not an exact number.
    const int added = int(model.addItems(batch).size());
    QVERIFY(added > 1000 && added < 2000);
    QCOMPARE(model.itemCount(), added);
    // Room comes back with a removal, and a shorter name frees some too.
    QVERIFY(model.copyItemToPlaylist(model.itemIdAt(0), 1, 0) == 0);
    // Cuts the name from 4,096 characters to 5, which frees 4,091 and lets the copy refused just
    // before go in.
    QVERIFY(model.setItemDisplayName(model.itemIdAt(0), QStringLiteral("short")));
    QVERIFY(model.copyItemToPlaylist(model.itemIdAt(0), 1, 0) != 0);
}

TAVRIN_TEST(TestPlaylistModel)
#include "tst_playlist_model.moc"
