// Bulk playback operations and the one-level undo that keeps later changes.

#include "playlist_test_support.h"

using namespace playlist_test;

namespace {

using Op = PlaylistBulkPlaybackOperation;

// Builds the ids in row order, so comparing two of these lists checks both membership and order.
// The list is a copy, which lets callers change the model while they walk it.
QList<quint64> rows(const PlaylistModel& model, int playlistNumber) {
    QList<quint64> result;
    for (int row = 0; row < model.itemCount(playlistNumber); ++row) {
        result.append(model.itemIdAt(playlistNumber, row));
    }
    return result;
}

// Writes one start/end pair per row, separated by spaces, so a whole playlist can be compared as
// one string: three items after play once read "play/next play/next play/pause".
QString modes(const PlaylistModel& model, int playlistNumber) {
    QStringList result;
    for (const quint64 id : rows(model, playlistNumber)) {
        const PlaylistItemSettings s = model.itemState(id)->settings;
        result.append(tavrin::playlist::startModeWord(s.startMode) + QLatin1Char('/')
                      + tavrin::playlist::endModeWord(s.endMode));
    }
    return result.join(QLatin1Char(' '));
}

// Changes only the end mode and GOTO target of the item's present settings and writes the whole
// set back, so its start mode survives. Calling it without a target resets the target to 0. A
// failing QVERIFY returns from this helper only: the calling test is marked failed but runs on.
void setEndMode(PlaylistModel& model, quint64 id, PlaylistEndMode mode, quint64 target = 0) {
    PlaylistItemSettings s = model.itemState(id)->settings;
    s.endMode = mode;
    s.gotoTargetItemId = target;
    QVERIFY(model.updateItemSettings(id, s));
}

// Walks the copied id list, because each removal shifts the rows behind it.
void clearPlaylist(PlaylistModel& model, int playlistNumber) {
    for (const quint64 id : rows(model, playlistNumber)) {
        QVERIFY(model.removeItem(id));
    }
}

}  // namespace

// The undo tests share one order of calls: take a snapshot, change the playlist, hand the old
// snapshot to rememberBulkOperation(), optionally change more, then call undoBulkOperation(). The
// record comes from the snapshot and the model's state at the remember call, so edits made after
// that call count as later changes. The undo's second output tells whether such a change was left
// in place.
class TestPlaylistBulkUndo : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs a slot with the function of the same name plus _data and runs the slot once
    // per row, so the two names must change together.
    void playbackOperations_data();
    void playbackOperations();
    void shuffleAlwaysChangesTheOrder();
    void shuffleAndUndoMovesReplayStepByStep();
    void lockedOrConvertingItemRefuses();
    void unchangedOperationKeepsPreviousRecord();
    void undoClearedPlaylistKeepsNewItemsAfter();
    void undoShuffleAfterManualMove();
    void undoPlayOnceKeepsLaterEndMode();
    void undoDeletedPlaylistAtItsTabPosition_data();
    void undoDeletedPlaylistAtItsTabPosition();
    void gotoTargetIntoClearedPlaylist_data();
    void gotoTargetIntoClearedPlaylist();
    void undoRefusals();
    void undoRefusedBeyondDocumentLimits();
    void replacedItemKeepsItsOrder();
};

void TestPlaylistBulkUndo::playbackOperations_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("startBgm");
    QTest::addColumn<int>("operation");
    QTest::addColumn<QString>("modes");
    QTest::addColumn<QStringList>("modeSignals");
    // Every item but the last goes on to the next one; the last pauses. Three items therefore give
    // next, next, pause.
    QTest::newRow("play once") << 3 << false << int(Op::PlayOnce)
                               << "play/next play/next play/pause" << QStringList();
    // With a single item the first is also the last, so it gets pause and no next.
    QTest::newRow("play once single")
        << 1 << false << int(Op::PlayOnce) << "play/pause" << QStringList();
    // Differs from play once only in the last item, which also gets next.
    QTest::newRow("repeat all") << 2 << false << int(Op::RepeatAll) << "play/next play/next"
                                << QStringList();
    // One item has no other order, yet the shuffle must succeed and still set the modes.
    QTest::newRow("shuffle single")
        << 1 << false << int(Op::Shuffle) << "play/next" << QStringList();
    QTest::newRow("bgm mode") << 2 << false << int(Op::BgmMode) << "play/next play/next"
                              << QStringList{"playlistModeChanged(1,1)"};
    // The item modes are set here too, but a playlist that is already in BGM mode must not
    // announce a mode change.
    QTest::newRow("bgm mode already bgm")
        << 2 << true << int(Op::BgmMode) << "play/next play/next" << QStringList();
    // Starts in BGM mode so that the return to Standard is a real change with a signal to expect.
    QTest::newRow("standard mode")
        << 2 << true << int(Op::StandardMode) << "pause/pause pause/pause"
        << QStringList{"playlistModeChanged(1,0)"};
    QTest::newRow("empty play once") << 0 << false << int(Op::PlayOnce) << "" << QStringList();
    // The playlist's own mode changes and is announced even when there are no items to set.
    QTest::newRow("empty bgm") << 0 << false << int(Op::BgmMode) << ""
                               << QStringList{"playlistModeChanged(1,1)"};
}

void TestPlaylistBulkUndo::playbackOperations() {
    QFETCH(int, count);
    QFETCH(bool, startBgm);
    QFETCH(int, operation);
    QFETCH(QString, modes);
    QFETCH(QStringList, modeSignals);
    PlaylistModel model;
    const QList<quint64> ids = addFiles(model, count);
    QVERIFY(model.setPlaylistMode(1, startBgm ? PlaylistMode::Bgm : PlaylistMode::Standard));
    // Attached after the setup, so the mode signal of setPlaylistMode() above is not counted.
    SignalLog log(&model);
    QVERIFY(model.applyBulkPlaybackOperation(1, Op(operation)));
    // The leading :: is required: the fetched variable of the same name hides the helper function
    // in this scope.
    QCOMPARE(::modes(model, 1), modes);
    // No row of the table may move items; the only shuffle row has a single item.
    QCOMPARE(rows(model, 1), ids);
    QStringList seen;
    for (const QString& entry : log.entries) {
        if (entry.startsWith("playlistModeChanged")) {
            seen.append(entry);
        }
    }
    QCOMPARE(seen, modeSignals);
    // An operation value outside the known ones and a playlist number that does not exist are both
    // refused through the return value.
    QVERIFY(!model.applyBulkPlaybackOperation(1, Op(5)));
    QVERIFY(!model.applyBulkPlaybackOperation(9, Op::PlayOnce));
}

void TestPlaylistBulkUndo::shuffleAlwaysChangesTheOrder() {
    // Two items have just one other order, so the result is known in advance. A shuffle that
    // sometimes kept the old order would do so in about half the attempts and pass all 20 only
    // about once in a million runs.
    for (int attempt = 0; attempt < 20; ++attempt) {
        PlaylistModel model;
        const QList<quint64> ids = addFiles(model, 2);
        QVERIFY(model.applyBulkPlaybackOperation(1, Op::Shuffle));
        QCOMPARE(rows(model, 1), (QList<quint64>{ids.at(1), ids.at(0)}));
    }
    PlaylistModel model;
    const QList<quint64> ids = addFiles(model, 30);
    SignalLog log(&model);
    QVERIFY(model.applyBulkPlaybackOperation(1, Op::Shuffle));
    QList<quint64> after = rows(model, 1);
    QVERIFY(after != ids);
    // Sorting shows that the shuffle neither lost nor doubled an item. This relies on addFiles()
    // returning ascending ids.
    std::sort(after.begin(), after.end());
    QCOMPARE(after, ids);
    QCOMPARE(::modes(model, 1).count("play/next"), 30);
    // The lookup from id to row must follow the new order as well, not just the row list.
    for (int row = 0; row < 30; ++row) {
        QCOMPARE(model.indexOf(model.itemIdAt(1, row)), row);
    }
}

// A shuffle of a long playlist, and its undo, report the moves that single moves to rows 0, 1,
// ... would report: replayed on the old order they give the new one, each from where its item
// stands at that step, all inside one bulk change.
void TestPlaylistBulkUndo::shuffleAndUndoMovesReplayStepByStep() {
    PlaylistModel model;
    const QList<quint64> ids = addFiles(model, 300);
    QList<quint64> replay = ids;
    // Starts below row 0, so that a first move to row 0 passes the strict comparison.
    int lastTo = -1;
    bool inBulk = false;
    connect(&model, &PlaylistModel::bulkChangeStarted, this, [&] { inBulk = true; });
    connect(&model, &PlaylistModel::bulkChangeFinished, this, [&] { inBulk = false; });
    connect(&model, &PlaylistModel::itemMoved, this, [&](quint64 id, int from, int to) {
        QVERIFY(inBulk);
        QCOMPARE(replay.at(from), id);
        // Rows are settled from the front, each by pulling an item up from further down, and rows
        // that are already right are skipped. Turning a b c into c b a takes 2 to 0, giving c a b,
        // then 2 to 1.
        QVERIFY(to > lastTo && from > to);
        lastTo = to;
        replay.move(from, to);
    });
    const PlaylistModelSnapshot before = model.snapshot();
    QVERIFY(model.applyBulkPlaybackOperation(1, Op::Shuffle));
    model.rememberBulkOperation(before, 1);
    QVERIFY(!inBulk);
    QCOMPARE(replay, rows(model, 1));
    QVERIFY(replay != ids);

    // The undo settles rows from the front again, so the row check restarts. The replay list is
    // not reset: it continues from the shuffled order and must arrive at the old one.
    lastTo = -1;
    QVERIFY(model.undoBulkOperation());
    QCOMPARE(rows(model, 1), ids);
    QCOMPARE(replay, ids);
}

void TestPlaylistBulkUndo::lockedOrConvertingItemRefuses() {
    PlaylistModel model;
    const QList<quint64> ids = addFiles(model, 3);
    // One locked item in the middle is enough to refuse the operation for the whole playlist, with
    // no item changed and no signal sent.
    model.setItemSettingsLocked(ids.at(1), true);
    SignalLog log(&model);
    QVERIFY(!model.applyBulkPlaybackOperation(1, Op::PlayOnce));
    // Refused although the items already stand at pause/pause: the lock counts even when the
    // operation would leave the item settings as they are.
    QVERIFY(!model.applyBulkPlaybackOperation(1, Op::StandardMode));
    QVERIFY(log.entries.isEmpty());
    QCOMPARE(::modes(model, 1), QStringLiteral("pause/pause pause/pause pause/pause"));

    PlaylistModel converting;
    PlaylistItemRegistration r = fileRegistration("c.mp4");
    // Even a default conversion state marks the item as converting, which blocks bulk operations
    // just as a lock does.
    r.conversionState = PlaylistItemConversionState();
    QVERIFY(!converting.addItems({r}).isEmpty());
    QVERIFY(!converting.applyBulkPlaybackOperation(1, Op::RepeatAll));
}

void TestPlaylistBulkUndo::unchangedOperationKeepsPreviousRecord() {
    PlaylistModel model;
    addFiles(model, 2);
    PlaylistModelSnapshot before = model.snapshot();
    QVERIFY(model.applyBulkPlaybackOperation(1, Op::PlayOnce));
    SignalLog log(&model);
    model.rememberBulkOperation(before, 1);
    QCOMPARE(log.take(), QStringList{"bulkUndoAvailableChanged(1)"});

    QVERIFY(model.applyBulkPlaybackOperation(1, Op::RepeatAll));
    // Taken after the first repeat all, so the second one leaves the model equal to this snapshot
    // and gives nothing to record.
    before = model.snapshot();
    QVERIFY(model.applyBulkPlaybackOperation(1, Op::RepeatAll));
    model.rememberBulkOperation(before, 1);  // nothing changed
    // The absence of a signal and the record still being there show that the empty operation
    // neither replaced nor dropped it.
    QVERIFY(log.take().filter("bulkUndo").isEmpty());
    QVERIFY(model.hasBulkUndo());
    // The remaining record is that of play once, which did not touch the last item's end mode;
    // the unrecorded repeat all set it to Next, and there it stays.
    QVERIFY(model.undoBulkOperation());
    // Undo works setting by setting. The second item went from pause/pause to play/pause in the
    // recorded step, so only its start mode is taken back.
    QCOMPARE(::modes(model, 1), QStringLiteral("pause/pause pause/next"));
}

void TestPlaylistBulkUndo::undoClearedPlaylistKeepsNewItemsAfter() {
    PlaylistModel model;
    const QList<quint64> old = addFiles(model, 3);
    // Gives one item a setting that differs from the default, to show that settings return along
    // with the item.
    setEndMode(model, old.at(0), PlaylistEndMode::Next);
    const PlaylistModelSnapshot before = model.snapshot();
    clearPlaylist(model, 1);
    // The clearing was done by ordinary removals. The record needs only the earlier snapshot, not
    // a call to applyBulkPlaybackOperation().
    model.rememberBulkOperation(before, 1);
    QVERIFY(model.hasBulkUndo());
    const QList<quint64> added = addFiles(model, 2, 1, "new");

    SignalLog log(&model);
    // Both outputs start with the opposite of what is expected, which proves that a successful
    // undo writes them.
    QString error = "stale";
    bool kept = true;
    QVERIFY2(model.undoBulkOperation(&error, &kept), qPrintable(error));
    QVERIFY(error.isEmpty());
    // Items added after the clearing do not count as a kept change; they simply follow the
    // restored ones.
    QVERIFY(!kept);
    QCOMPARE(rows(model, 1), old + added);
    QCOMPARE(model.itemState(old.at(0))->settings.endMode, PlaylistEndMode::Next);
    for (int row = 0; row < 5; ++row) {
        QCOMPARE(model.indexOf(model.itemIdAt(1, row)), row);
    }
    // Restored items come back as offline; a media scan has to find their files first.
    QVERIFY(model.itemMediaOffline(old.at(1)));
    QVERIFY(!model.hasBulkUndo());
    // Restored rows are announced first, then the moves that put them in place.
    QStringList expected;
    for (const quint64 id : old) {
        expected.append(QStringLiteral("itemAdded(%1)").arg(id));
    }
    QStringList seen = log.take();
    seen.removeIf([](const QString& e) { return e.startsWith("itemMediaAvailability"); });
    // The count is announced once, with the final total of three restored and two new items, and
    // not after each restored row.
    QCOMPARE(seen, expected + QStringList({"countChanged(5)", "bulkUndoAvailableChanged(0)"}));
    // There is only one level: a successful undo uses up the record, and a second call fails with
    // a message.
    QVERIFY(!model.undoBulkOperation(&error));
    QCOMPARE(error, QStringLiteral("There is no playlist bulk operation to undo."));
}

void TestPlaylistBulkUndo::undoShuffleAfterManualMove() {
    PlaylistModel model;
    const QList<quint64> ids = addFiles(model, 5);
    const PlaylistModelSnapshot before = model.snapshot();
    QVERIFY(model.applyBulkPlaybackOperation(1, Op::Shuffle));
    model.rememberBulkOperation(before, 1);
    // One manual move after the shuffle is enough for the undo to leave the whole order alone,
    // while the start and end modes are still taken back.
    QVERIFY(model.moveItemTo(model.itemIdAt(1, 4), 0));
    const QList<quint64> moved = rows(model, 1);

    bool kept = false;
    QVERIFY(model.undoBulkOperation(nullptr, &kept));
    QVERIFY(kept);
    QCOMPARE(rows(model, 1), moved);
    QCOMPARE(::modes(model, 1), QStringLiteral("pause/pause pause/pause pause/pause pause/pause "
                                               "pause/pause"));

    // Without the manual move, the order comes back with moves that replay it.
    PlaylistModel clean;
    const QList<quint64> cleanIds = addFiles(clean, 6);
    const PlaylistModelSnapshot cleanBefore = clean.snapshot();
    QVERIFY(clean.applyBulkPlaybackOperation(1, Op::Shuffle));
    clean.rememberBulkOperation(cleanBefore, 1);
    // Copied before the undo, so the reported moves are replayed from the shuffled order.
    QList<quint64> replay = rows(clean, 1);
    connect(&clean, &PlaylistModel::itemMoved, this, [&](quint64 id, int from, int to) {
        QCOMPARE(replay.at(from), id);
        replay.move(from, to);
    });
    QVERIFY(clean.undoBulkOperation(nullptr, &kept));
    QVERIFY(!kept);
    QCOMPARE(rows(clean, 1), cleanIds);
    QCOMPARE(replay, cleanIds);
}

void TestPlaylistBulkUndo::undoPlayOnceKeepsLaterEndMode() {
    PlaylistModel model;
    const QList<quint64> ids = addFiles(model, 3);
    const PlaylistModelSnapshot before = model.snapshot();
    QVERIFY(model.applyBulkPlaybackOperation(1, Op::PlayOnce));
    model.rememberBulkOperation(before, 1);
    // Play once set this item to next, so stop is a later change. The undo returns its start mode
    // to pause and leaves the stop: pause/stop.
    setEndMode(model, ids.at(1), PlaylistEndMode::Stop);

    SignalLog log(&model);
    bool kept = false;
    QVERIFY(model.undoBulkOperation(nullptr, &kept));
    QVERIFY(kept);
    QCOMPARE(::modes(model, 1), QStringLiteral("pause/pause pause/stop pause/pause"));
    QStringList expected;
    // The middle item is announced too, since its start mode changes even though its end mode is
    // kept.
    for (const quint64 id : ids) {
        expected << QStringLiteral("itemChanged(%1)").arg(id)
                 << QStringLiteral("itemSettingsChanged(%1)").arg(id);
    }
    QCOMPARE(log.take(), expected + QStringList("bulkUndoAvailableChanged(0)"));
}

void TestPlaylistBulkUndo::undoDeletedPlaylistAtItsTabPosition_data() {
    QTest::addColumn<bool>("removeOthers");
    QTest::newRow("former position") << false;
    QTest::newRow("last when fewer playlists") << true;
}

void TestPlaylistBulkUndo::undoDeletedPlaylistAtItsTabPosition() {
    QFETCH(bool, removeOthers);
    PlaylistModel model;
    const int two = model.createPlaylist();
    const int three = model.createPlaylist();
    const int four = model.createPlaylist();
    const QList<quint64> ids = addFiles(model, 2, three);
    // Name and mode are set away from their defaults so that their return can be seen.
    QVERIFY(model.setPlaylistName(three, "Late"));
    QVERIFY(model.setPlaylistMode(three, PlaylistMode::Bgm));
    const PlaylistModelSnapshot before = model.snapshot();
    // Only an empty playlist can be removed this way, so its items go first. The snapshot above
    // still holds them.
    clearPlaylist(model, three);
    QVERIFY(model.removeEmptyPlaylist(three));
    model.rememberBulkOperation(before, three);

    // New playlists stay clear of the number the undo brings back.
    const int five = model.createPlaylist();
    // Numbers 1, 2 and 4 are in use and 3 belongs to the record. The new playlist gets 5, and gets
    // 5 again once that one is removed, because no record holds it.
    QCOMPARE(five, 5);
    QVERIFY(model.removeEmptyPlaylist(five));
    QCOMPARE(model.createPlaylist(), 5);
    QVERIFY(model.removeEmptyPlaylist(5));
    // Leaves playlist 1 alone, so the former third position no longer exists and the restored
    // playlist has to go last.
    if (removeOthers) {
        QVERIFY(model.removeEmptyPlaylist(two));
        QVERIFY(model.removeEmptyPlaylist(four));
    }

    SignalLog log(&model);
    bool kept = true;
    QString error;
    QVERIFY2(model.undoBulkOperation(&error, &kept), qPrintable(error));
    QVERIFY(!kept);
    QList<int> tabs;
    for (const PlaylistState& p : model.playlists()) {
        tabs.append(p.number);
    }
    QCOMPARE(tabs, removeOthers ? QList<int>({1, three}) : QList<int>({1, two, three, four}));
    QCOMPARE(model.playlistName(three), QStringLiteral("Late"));
    QCOMPARE(model.playlistMode(three), PlaylistMode::Bgm);
    QCOMPARE(rows(model, three), ids);
    QVERIFY(model.itemMediaOffline(ids.at(0)) && model.itemMediaOffline(ids.at(1)));
    // The playlist is announced before anything else, so listeners know it by the time its items
    // arrive.
    QCOMPARE(log.entries.value(0), QStringLiteral("playlistAdded(%1)").arg(three));
    // The triggered scan finds the files and brings the items back online.
    QTRY_VERIFY_WITH_TIMEOUT(!model.itemMediaOffline(ids.at(0)), 20000);
    // With the record gone, numbering no longer skips a reserved number.
    QCOMPARE(model.createPlaylist(), removeOthers ? 4 : 5);
}

void TestPlaylistBulkUndo::gotoTargetIntoClearedPlaylist_data() {
    QTest::addColumn<bool>("retargeted");
    QTest::newRow("still cleared") << false;
    QTest::newRow("operator set another target") << true;
}

void TestPlaylistBulkUndo::gotoTargetIntoClearedPlaylist() {
    QFETCH(bool, retargeted);
    PlaylistModel model;
    const int two = model.createPlaylist();
    const QList<quint64> cleared = addFiles(model, 2, two, "b");
    const QList<quint64> other = addFiles(model, 2, 1);
    // The target lies in the playlist that is about to be cleared, while the item pointing at it
    // stays in playlist 1.
    setEndMode(model, other.at(0), PlaylistEndMode::Goto, cleared.at(1));
    const PlaylistModelSnapshot before = model.snapshot();
    clearPlaylist(model, two);
    // Removing the target resets the pointer to 0. This happens before the record is made, so it
    // belongs to the recorded change although the item is in another playlist.
    QCOMPARE(model.itemState(other.at(0))->settings.gotoTargetItemId, quint64(0));
    model.rememberBulkOperation(before, two);
    if (retargeted) {
        // A target chosen after the record is a later change: the undo must not overwrite it with
        // the old one and reports it as kept.
        setEndMode(model, other.at(0), PlaylistEndMode::Goto, other.at(1));
    }
    bool kept = !retargeted;
    QVERIFY(model.undoBulkOperation(nullptr, &kept));
    QCOMPARE(kept, retargeted);
    QCOMPARE(model.itemState(other.at(0))->settings.gotoTargetItemId,
             retargeted ? other.at(1) : cleared.at(1));
    QCOMPARE(rows(model, two), cleared);
    // The restored target is known to the model again: removing it clears the GOTO.
    if (!retargeted) {
        QVERIFY(model.removeItem(cleared.at(1)));
        QCOMPARE(model.itemState(other.at(0))->settings.gotoTargetItemId, quint64(0));
    }
}

void TestPlaylistBulkUndo::undoRefusals() {
    PlaylistModel model;
    const QList<quint64> ids = addFiles(model, 3);
    const PlaylistModelSnapshot before = model.snapshot();
    QVERIFY(model.applyBulkPlaybackOperation(1, Op::RepeatAll));
    model.rememberBulkOperation(before, 1);

    // An item on air blocks the undo, and so does a BGM item further down. A refusal keeps the
    // record, so the undo can be tried again.
    model.setOnAirItemId(ids.at(0));
    QString error;
    QVERIFY(!model.undoBulkOperation(&error));
    QCOMPARE(error, QStringLiteral("Stop playout and wait for document imports before undoing."));
    QVERIFY(model.hasBulkUndo());
    model.clearOnAirItem();
    model.setBgmItemId(ids.at(0));
    QVERIFY(!model.undoBulkOperation(&error));
    model.clearBgmItem();

    // A cued item and an item open for editing do not block the undo.
    model.setCueItemState(ids.at(1), PlaylistCueState::Ready, {});
    model.setEditItemId(ids.at(2));
    QVERIFY2(model.undoBulkOperation(&error), qPrintable(error));
    QCOMPARE(::modes(model, 1), QStringLiteral("pause/pause pause/pause pause/pause"));
}

void TestPlaylistBulkUndo::undoRefusedBeyondDocumentLimits() {
    PlaylistModel model;
    // Stops one short of the limit of 128, leaving the last playlist created to be deleted and
    // restored.
    while (model.playlists().size() < 127) {
        QVERIFY(model.createPlaylist() > 0);
    }
    const int deleted = model.playlists().last().number;
    addFiles(model, 1, deleted);
    const PlaylistModelSnapshot before = model.snapshot();
    clearPlaylist(model, deleted);
    QVERIFY(model.removeEmptyPlaylist(deleted));
    model.rememberBulkOperation(before, deleted);
    // The operator fills the tabs up to the document's 128 playlists meanwhile.
    while (model.createPlaylist() > 0) {
    }
    // The number held by the record takes up no place in this count, so the tabs can fill up
    // completely and the undo would need a 129th.
    QCOMPARE(model.playlists().size(), 128);

    SignalLog log(&model);
    QString error;
    QVERIFY(!model.undoBulkOperation(&error));
    QCOMPARE(error, QStringLiteral("Undoing would exceed the limits of the playlist document."));
    QVERIFY(model.hasBulkUndo());
    // The limit is checked before anything is changed, so a refused undo sends no signal at all.
    QVERIFY(log.entries.isEmpty());
    // With room again, the undo succeeds.
    QVERIFY(model.removeEmptyPlaylist(model.playlists().last().number));
    // One playlist was removed, so 127 plus the restored one just meets the limit.
    QVERIFY2(model.undoBulkOperation(&error), qPrintable(error));
    QCOMPARE(model.itemCount(deleted), 1);
}

void TestPlaylistBulkUndo::replacedItemKeepsItsOrder() {
    PlaylistModel model;
    const QList<quint64> ids = addFiles(model, 4);
    const PlaylistModelSnapshot before = model.snapshot();
    QVERIFY(model.applyBulkPlaybackOperation(1, Op::Shuffle));
    model.rememberBulkOperation(before, 1);
    const QList<quint64> shuffled = rows(model, 1);
    const quint64 replaced = shuffled.at(2);
    PlaylistItemRegistration r = fileRegistration("converted.mp4");
    // These are the same modes that the shuffle sets. The undo therefore cannot recognise the
    // replacement by comparing modes, and must still not reset it to pause.
    r.settings.startMode = PlaylistStartMode::Play;
    r.settings.endMode = PlaylistEndMode::Next;
    // The replacement takes over the id and the row, so the id alone does not tell the undo that
    // the item is a different one.
    QCOMPARE(model.replaceItemAtomically(replaced, {r}), QList<quint64>{replaced});

    bool kept = false;
    QVERIFY(model.undoBulkOperation(nullptr, &kept));
    QVERIFY(kept);
    // The replacement is treated as a later change to the order too: the shuffled rows stay,
    // although no item was moved by hand.
    QCOMPARE(rows(model, 1), shuffled);
    // The replacement's own settings are left alone, the others get theirs back.
    QCOMPARE(model.itemState(replaced)->settings.startMode, r.settings.startMode);
    QCOMPARE(model.itemState(shuffled.at(0))->settings.endMode, PlaylistEndMode::Pause);
}

// The Q_OBJECT class is defined in this source file, so the generated .moc has to be included
// here, after the class.
TAVRIN_TEST(TestPlaylistBulkUndo)
#include "tst_playlist_bulk_undo.moc"
