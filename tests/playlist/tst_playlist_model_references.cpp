/*
 * Exercises the references a PlaylistModel keeps to its items: on air, cue, edit, DSK and BGM.
 * Each test builds a fresh model, adds real items, then attaches a SignalLog and compares what it
 * recorded with an exact, ordered list of strings. Reading the log with take() also empties it, so
 * each comparison covers just the calls since the one before. Redundant calls are mixed in on
 * purpose, because a silent no-op is as much part of the contract as a signal.
 */
#include "playlist_test_support.h"

using namespace playlist_test;

class TestPlaylistModelReferences : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void onAirSameIdClearsPendingError();
    void takeResetsPreviousPlayCount();
    void onAirErrorWithoutItem();
    void clearOnAir();
    void cueState();
    void dskEditAndBgm();
};

void TestPlaylistModelReferences::onAirSameIdClearsPendingError() {
    PlaylistModel model;
    const quint64 id = addFiles(model, 1).first();
    model.setOnAirItemId(id);
    // The log is attached after the first on-air call, so that signal is not part of what is
    // compared below.
    SignalLog log(&model);
    model.setOnAirItemId(id);
    QVERIFY(log.take().isEmpty());
    model.setOnAirError(QStringLiteral("decoder failed"));
    model.setOnAirError(QStringLiteral("decoder failed"));
    QCOMPARE(model.onAirErrorDetail(), QStringLiteral("decoder failed"));
    // Setting the same id again is silent while no error is pending, but here it clears the error
    // and so counts as a change.
    model.setOnAirItemId(id);
    QCOMPARE(model.onAirErrorDetail(), QString());
    // The item stays the same in both changes, so old and new id are equal. One entry comes from
    // the first error call and one from clearing it; repeating the same error text adds none.
    const QString same = QStringLiteral("onAirStateChanged(%1,%1)").arg(id);
    QCOMPARE(log.take(), (QStringList{same, same}));
    // An unknown id is ignored and does not take the current item off air.
    model.setOnAirItemId(999);
    QCOMPARE(model.onAirItemId(), id);
}

void TestPlaylistModelReferences::takeResetsPreviousPlayCount() {
    PlaylistModel model;
    const QList<quint64> ids = addFiles(model, 2);
    model.setOnAirItemId(ids[0]);
    model.setItemCurrentPlayCount(ids[0], 3);
    SignalLog log(&model);
    model.setOnAirItemId(ids[1]);
    // The count of the item going off air is reset first, so its itemChanged comes before the
    // on-air change.
    QCOMPARE(log.take(),
             (QStringList{QStringLiteral("itemChanged(%1)").arg(ids[0]),
                          QStringLiteral("onAirStateChanged(%1,%2)").arg(ids[0]).arg(ids[1])}));
    QCOMPARE(model.itemCurrentPlayCount(ids[0]), 0);
}

void TestPlaylistModelReferences::onAirErrorWithoutItem() {
    PlaylistModel model;
    SignalLog log(&model);
    model.setOnAirError(QStringLiteral("no signal"));
    QCOMPARE(log.take(), QStringList{"onAirStateChanged(0,0)"});
    // No item is on air, yet the stored error is still something to clear, hence one more 0,0
    // signal. The next clear finds nothing and stays silent.
    model.clearOnAirItem();
    QCOMPARE(log.take(), QStringList{"onAirStateChanged(0,0)"});
    model.clearOnAirItem();
    QVERIFY(log.take().isEmpty());
}

void TestPlaylistModelReferences::clearOnAir() {
    PlaylistModel model;
    const quint64 id = addFiles(model, 1).first();
    model.setOnAirItemId(id);
    model.setItemCurrentPlayCount(id, 2);
    SignalLog log(&model);
    model.clearOnAirItem();
    QCOMPARE(log.take(), (QStringList{QStringLiteral("itemChanged(%1)").arg(id),
                                      QStringLiteral("onAirStateChanged(%1,0)").arg(id)}));
    QCOMPARE(model.onAirItemId(), quint64(0));
}

void TestPlaylistModelReferences::cueState() {
    PlaylistModel model;
    const quint64 id = addFiles(model, 1).first();
    SignalLog log(&model);
    model.setCueItemState(id, PlaylistCueState::Preparing, QString());
    model.setCueItemState(id, PlaylistCueState::Preparing, QString());
    model.setCueItemState(999, PlaylistCueState::Ready, QString());
    // Three calls give one entry: the repeated state and the unknown id 999 are both dropped.
    QCOMPARE(log.take(), QStringList{QStringLiteral("cueStateChanged(0,%1)").arg(id)});
    model.setCueItemState(0, PlaylistCueState::Failed, QStringLiteral("deck error"));
    QCOMPARE(model.cueDetail(), QStringLiteral("deck error"));
    model.clearCueItem();
    model.clearCueItem();
    // The first entry comes from the failure reported with id 0, which drops the cued item but
    // keeps the detail text. The first clear then removes that failure, and the second has nothing
    // left to do.
    QCOMPARE(log.take(), (QStringList{QStringLiteral("cueStateChanged(%1,0)").arg(id),
                                      "cueStateChanged(0,0)"}));
    QCOMPARE(model.cueState(), PlaylistCueState::None);
}

void TestPlaylistModelReferences::dskEditAndBgm() {
    PlaylistModel model;
    const quint64 id = addFiles(model, 1).first();
    SignalLog log(&model);
    model.setEditItemId(999);
    model.setEditItemId(id);
    model.setEditItemId(id);
    model.setEditItemId(0);
    model.setDskItemId(id);
    model.clearDskItem();
    model.clearDskItem();
    model.setBgmItemId(id);
    model.clearBgmItem();
    // Nine calls leave six entries. The unknown id 999, the repeated edit id and the second DSK
    // clear add nothing, while setting the edit id to 0 works as a clear.
    QCOMPARE(log.take(), (QStringList{QStringLiteral("editStateChanged(0,%1)").arg(id),
                                      QStringLiteral("editStateChanged(%1,0)").arg(id),
                                      QStringLiteral("dskStateChanged(0,%1)").arg(id),
                                      QStringLiteral("dskStateChanged(%1,0)").arg(id),
                                      QStringLiteral("bgmStateChanged(0,%1)").arg(id),
                                      QStringLiteral("bgmStateChanged(%1,0)").arg(id)}));
}

TAVRIN_TEST(TestPlaylistModelReferences)
#include "tst_playlist_model_references.moc"
