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
    QCOMPARE(model.itemIdAt(0), quint64(0));
    QCOMPARE(model.manualCrossfadeDurationMs(), 1000);
    QVERIFY(!QUuid::fromString(model.documentId()).isNull());
    QVERIFY(!model.documentId().startsWith(QLatin1Char('{')));
    QVERIFY(model.macros().isEmpty());
}

void TestPlaylistModel::removeEmptyPlaylistRefusals() {
    PlaylistModel model;
    SignalLog log(&model);
    QVERIFY(!model.removeEmptyPlaylist(1));  // the only playlist
    const int second = model.createPlaylist();
    addFiles(model, 1, second);
    log.take();
    QVERIFY(!model.removeEmptyPlaylist(second));  // holds an item
    QVERIFY(!model.removeEmptyPlaylist(99));
    QVERIFY(log.entries.isEmpty());
}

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
    QFETCH(QStringList, signals);
    PlaylistModel model;
    QCOMPARE(model.createPlaylist(), 2);
    QCOMPARE(model.createPlaylist(), 3);
    QCOMPARE(model.createPlaylist(), 4);
    addFiles(model, 2, 2);
    addFiles(model, 1, 3, QStringLiteral("b"));
    QVERIFY(model.movePlaylist(4, removedIndex));
    QVERIFY(model.setActivePlaylistNumber(4));
    SignalLog log(&model);
    QVERIFY(model.removeEmptyPlaylist(4));
    QCOMPARE(log.take(), signals);
}

void TestPlaylistModel::createPlaylistNumbersAboveHighest() {
    PlaylistModel model;
    SignalLog log(&model);
    QCOMPARE(model.createPlaylist(), 2);
    QCOMPARE(model.createPlaylist(), 3);
    QVERIFY(model.removeEmptyPlaylist(2));
    QCOMPARE(model.createPlaylist(), 4);
    QCOMPARE(model.activePlaylistNumber(), 1);  // new playlists do not become active
    QCOMPARE(log.take(), (QStringList{"playlistAdded(2)", "playlistAdded(3)", "playlistRemoved(2)",
                                      "playlistAdded(4)"}));
}

void TestPlaylistModel::playlistAttributes() {
    PlaylistModel model;
    const int second = model.createPlaylist();
    SignalLog log(&model);
    QVERIFY(model.movePlaylist(second, 1));   // own position
    QVERIFY(!model.movePlaylist(second, 2));  // index equal to the count
    QVERIFY(model.movePlaylist(second, 0));
    QCOMPARE(model.playlists().first().number, second);
    QVERIFY(model.setPlaylistName(1, QStringLiteral(" News ")));
    QCOMPARE(model.playlistName(1), QStringLiteral(" News "));
    QVERIFY(model.setPlaylistName(1, QStringLiteral("News")));
    QVERIFY(model.setPlaylistName(1, QStringLiteral("News")));
    QVERIFY(!model.setPlaylistName(7, QStringLiteral("x")));
    QVERIFY(!model.setPlaylistMode(1, PlaylistMode(2)));
    QVERIFY(model.setPlaylistMode(1, PlaylistMode::Bgm));
    QVERIFY(model.setPlaylistMode(1, PlaylistMode::Bgm));
    QCOMPARE(model.playlistMode(1), PlaylistMode::Bgm);
    QCOMPARE(model.playlistMode(7), PlaylistMode::Standard);
    QVERIFY(model.setActivePlaylistNumber(1));
    QVERIFY(!model.setActivePlaylistNumber(7));
    model.setManualCrossfadeEnabled(second, true);
    QVERIFY(model.manualCrossfadeEnabled(second));
    QVERIFY(!model.manualCrossfadeEnabled(7));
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
    QVERIFY(!model.moveItem(ids[0], 2));
    QVERIFY(!model.moveItem(ids[0], -1));
    QVERIFY(!model.moveItemTo(ids[1], 1));
    QVERIFY(!model.moveItemTo(ids[1], 4));
    QVERIFY(model.moveItemTo(ids[0], 2));
    QVERIFY(model.moveItem(ids[3], -1));
    QCOMPARE(log.take(), (QStringList{QStringLiteral("itemMoved(%1,0,2)").arg(ids[0]),
                                      QStringLiteral("itemMoved(%1,3,2)").arg(ids[3])}));
    const QList<quint64> expected = {ids[1], ids[2], ids[3], ids[0]};
    for (int row = 0; row < 4; ++row) {
        QCOMPARE(model.itemIdAt(row), expected[row]);
        QCOMPARE(model.itemState(expected[row])->itemNumber, row + 1);
        QCOMPARE(model.indexOf(expected[row]), row);
    }
}

void TestPlaylistModel::moveToPlaylist() {
    PlaylistModel model;
    const int second = model.createPlaylist();
    const QList<quint64> ids = addFiles(model, 3);
    const QList<quint64> others = addFiles(model, 2, second, QStringLiteral("b"));
    model.setFileMediaOffline(ids[0]);
    SignalLog log(&model);
    QVERIFY(!model.moveItemToPlaylist(ids[0], second, 3));
    QVERIFY(!model.moveItemToPlaylist(ids[0], 9, 0));
    QVERIFY(model.moveItemToPlaylist(ids[0], second, 1));
    QCOMPARE(
        log.take(),
        (QStringList{QStringLiteral("itemMovedToPlaylist(%1,1,0,%2,1)").arg(ids[0]).arg(second),
                     "countChanged(2)"}));
    const PlaylistItemState moved = *model.itemState(ids[0]);
    QCOMPARE(moved.playlistNumber, second);
    QCOMPARE(moved.itemNumber, 2);
    QVERIFY(model.itemMediaOffline(ids[0]));
    QCOMPARE(model.itemState(others[1])->itemNumber, 3);
    QCOMPARE(model.itemState(ids[1])->itemNumber, 1);
    QCOMPARE(model.itemState(ids[2])->itemNumber, 2);
}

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
    PlaylistItemSettings settings;
    settings.endMode = PlaylistEndMode::Repeat;
    QVERIFY(model.updateItemSettings(source, settings));
    model.setItemSettingsLocked(source, true);
    model.setItemCurrentPlayCount(source, 2);
    model.setFileMediaOffline(source);
    model.setKnownMediaDuration(source, 5000);
    SignalLog log(&model);
    QCOMPARE(model.copyItemToPlaylist(source, second, 1), quint64(0));
    const quint64 copy = model.copyItemToPlaylist(source, second, 0);
    QVERIFY(copy > source);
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
    QVERIFY(model.itemMediaOffline(copy));
    QVERIFY(!model.itemSettingsLocked(copy));
    QCOMPARE(model.itemCurrentPlayCount(copy), 0);
    PlaylistItemSettings tooLong = settings;
    tooLong.outPointMs = 5001;
    QVERIFY(!model.itemSettingsWithinKnownDuration(copy, tooLong));

    const quint64 pending =
        model.addPendingMediaItem(mediaFile("p.mp4"), 1, PlaylistSourceType::File);
    QCOMPARE(model.copyItemToPlaylist(pending, second, 0), quint64(0));
}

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
    QCOMPARE(log.take(),
             (QStringList{QStringLiteral("itemRemoved(%1,1)").arg(ids[2]), "countChanged(2)"}));
}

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
    QCOMPARE(log.take(),
             (QStringList{QStringLiteral("cueStateChanged(%1,0)").arg(id),
                          QStringLiteral("dskStateChanged(%1,0)").arg(id),
                          QStringLiteral("editStateChanged(%1,0)").arg(id),
                          QStringLiteral("itemRemoved(%1,0)").arg(id), "countChanged(0)"}));
    QCOMPARE(model.cueState(), PlaylistCueState::None);
    QCOMPARE(model.editItemId(), quint64(0));
}

void TestPlaylistModel::documentLimits() {
    PlaylistModel model;
    for (int i = 2; i <= 128; ++i) {
        QCOMPARE(model.createPlaylist(), i);
    }
    QCOMPARE(model.createPlaylist(), 0);
    QVERIFY(model.removeEmptyPlaylist(128));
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
    for (int i = 1; i < 10000; ++i) {
        batch.append(one);
    }
    QCOMPARE(model.addItemsAtomically(batch).size(), 9999);
    QVERIFY(model.addItems({one}).isEmpty());
    QVERIFY(model.addItemsAtomically({one}).isEmpty());
    QCOMPARE(model.addPendingMediaItem(one.filePath, 1, PlaylistSourceType::File), quint64(0));
    QCOMPARE(model.copyItemToPlaylist(first, 1, 0), quint64(0));
    QVERIFY(model.removeItem(first));
    QCOMPARE(model.copyItemToPlaylist(model.itemIdAt(0), 2, 0) != 0, true);
}

void TestPlaylistModel::documentTextBudget() {
    // 2,000 names of 4,096 characters exceed the 8,388,608 characters of text a document holds.
    PlaylistModel model;
    PlaylistItemRegistration named = fileRegistration(QStringLiteral("named.mp4"));
    named.displayName = QString(4096, QLatin1Char('n'));
    const QList<PlaylistItemRegistration> batch(2000, named);
    QVERIFY(model.addItemsAtomically(batch).isEmpty());
    const int added = int(model.addItems(batch).size());
    QVERIFY(added > 1000 && added < 2000);
    QCOMPARE(model.itemCount(), added);
    // Room comes back with a removal, and a shorter name frees some too.
    QVERIFY(model.copyItemToPlaylist(model.itemIdAt(0), 1, 0) == 0);
    QVERIFY(model.setItemDisplayName(model.itemIdAt(0), QStringLiteral("short")));
    QVERIFY(model.copyItemToPlaylist(model.itemIdAt(0), 1, 0) != 0);
}

TAVRIN_TEST(TestPlaylistModel)
#include "tst_playlist_model.moc"
