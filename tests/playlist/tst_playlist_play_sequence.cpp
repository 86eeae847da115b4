/*
 * Tests how PlaylistModel predicts what plays after an item. It covers the choice of the next or
 * end target, the analysis that walks from a start item and lists rows with a total and a stop
 * reason, and the remaining time forecast for the item on air. The helpers below build items of
 * known length from a Spec, so that every expected total can be worked out by hand. Rows follow
 * the order in which items are added, and this order decides what follows what.
 */
#include "playlist_test_support.h"

using namespace playlist_test;
using Reason = PlaylistMapStopReason;

class TestPlaylistPlaySequence : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void nextItem();
    void gotoTarget();
    void repeatAllLoops();
    void unknownDurations();
    void stopReasons_data();
    void stopReasons();
    void repeatWithCrossfade();
    void totalRemaining_data();
    void totalRemaining();
    void forecastFollowsChanges();
};

namespace {

// The defaults describe a 10-second video that plays and then moves to the next item, so a test
// names only the fields that matter to it. The OUT point gives the item its length, as no media
// duration is set.
struct Spec {
    qint64 outMs = 10000;  // 0: no OUT point
    PlaylistStartMode start = PlaylistStartMode::Play;
    PlaylistEndMode end = PlaylistEndMode::Next;
    int repeat = 0;
    PlaylistRepeatEndMode repeatEnd = PlaylistRepeatEndMode::Pause;
    qint64 crossfadeMs = 0;  // 0: disabled
    PlaylistMediaType media = PlaylistMediaType::Video;
};

// The running number gives each item its own path. Offline marks apply to all file items sharing a
// path, so a common name would take several items offline at once.
quint64 add(PlaylistModel& model, const Spec& spec, int playlist = 1) {
    static int n = 0;
    PlaylistItemRegistration r = fileRegistration(QStringLiteral("seq%1.mp4").arg(++n), playlist);
    r.mediaType = spec.media;
    if (spec.outMs > 0) {
        r.settings.outPointMs = spec.outMs;
    }
    r.settings.startMode = spec.start;
    r.settings.endMode = spec.end;
    r.settings.repeatCount = spec.repeat;
    r.settings.repeatEndMode = spec.repeatEnd;
    if (spec.crossfadeMs > 0) {
        r.settings.endCrossfadeEnabled = true;
        r.settings.endCrossfadeDurationMs = spec.crossfadeMs;
    }
    return model.addItems({r}).first();
}

// The target must already be in the model, as a goto to an unknown id is refused. A failed QVERIFY
// here returns from this helper only; the calling test runs on but is marked as failed.
void setGoto(PlaylistModel& model, quint64 id, quint64 target) {
    PlaylistItemSettings s = model.itemState(id)->settings;
    s.endMode = PlaylistEndMode::Goto;
    s.gotoTargetItemId = target;
    QVERIFY(model.updateItemSettings(id, s));
}

QList<quint64> rowIds(const PlaylistMapAnalysis& analysis) {
    QList<quint64> ids;
    for (const PlaylistMapRow& row : analysis.rows) {
        ids.append(row.itemId);
    }
    return ids;
}

}  // namespace

void TestPlaylistPlaySequence::nextItem() {
    PlaylistModel model;
    const quint64 alone = add(model, {});
    // With a single row the search wraps round to the item itself. Excluding that item as well
    // leaves no candidate, hence 0.
    QCOMPARE(model.nextItemIdForPlayout(alone, 0), alone);
    QCOMPARE(model.nextItemIdForPlayout(alone, alone), quint64(0));
    QCOMPARE(model.nextItemIdForPlayout(999, 0), quint64(0));
    const quint64 offline = add(model, {});
    const quint64 excluded = add(model, {});
    PlaylistItemRegistration converting = fileRegistration(QStringLiteral("conv.mp4"));
    converting.conversionState = PlaylistItemConversionState{};
    const quint64 convertingId = model.addItems({converting}).first();
    const quint64 last = add(model, {});
    model.setFileMediaOffline(offline);
    // From the first row the search passes over the offline, the excluded and the converting item.
    QCOMPARE(model.nextItemIdForPlayout(alone, excluded), last);
    QCOMPARE(model.nextItemIdForPlayout(last, 0), alone);  // wraps to the first row
    // A converting item is skipped as a destination but still works as the place to search from.
    QCOMPARE(model.nextItemIdForPlayout(convertingId, 0), last);
    // This call goes by the item's own end mode, here Next. With nothing excluded it reaches the
    // third row, as only the offline one is skipped.
    QCOMPARE(model.automaticEndTargetItemIdForPlayout(alone, 0), excluded);
    // Repeat and Stop lead to no other item, whatever rows follow.
    QCOMPARE(model.endTargetItemIdForPlayout(alone, PlaylistEndMode::Repeat, 0), quint64(0));
    QCOMPARE(model.endTargetItemIdForPlayout(alone, PlaylistEndMode::Stop, 0), quint64(0));
}

void TestPlaylistPlaySequence::gotoTarget() {
    PlaylistModel model;
    const quint64 a = add(model, {});
    const quint64 b = add(model, {});
    // Stop at the target ends the walk there, so the total is finite: 10000 + 10000 = 20000.
    const quint64 target = add(model, {.end = PlaylistEndMode::Stop});
    setGoto(model, a, target);
    QCOMPARE(model.endTargetItemIdForPlayout(a, PlaylistEndMode::Goto, 0), target);
    // An excluded goto target gives 0; the search does not fall back to the next row.
    QCOMPARE(model.endTargetItemIdForPlayout(a, PlaylistEndMode::Goto, target), quint64(0));
    PlaylistMapAnalysis map = model.analyzePlaySequence(a, std::nullopt, false);
    QCOMPARE(rowIds(map), (QList<quint64>{a, target}));
    QCOMPARE(map.totalMs, 20000);
    QCOMPARE(map.stopReason, Reason::None);
    // Losing the target ends the sequence after the first item, with a definite total of 10000. It
    // does not carry on with the next row, although the last check shows that b is available.
    model.setFileMediaOffline(target);
    QCOMPARE(model.endTargetItemIdForPlayout(a, PlaylistEndMode::Goto, 0), quint64(0));
    map = model.analyzePlaySequence(a, std::nullopt, false);
    QCOMPARE(rowIds(map), QList<quint64>{a});
    QCOMPARE(map.stopReason, Reason::DestinationUnavailable);
    QVERIFY(!map.indeterminate);
    QCOMPARE(map.totalMs, 10000);
    QCOMPARE(model.nextItemIdForPlayout(a, 0), b);
}

void TestPlaylistPlaySequence::repeatAllLoops() {
    PlaylistModel model;
    // A braced list is evaluated left to right, so the ids are in row order.
    const QList<quint64> ids = {add(model, {}), add(model, {}), add(model, {})};
    const PlaylistMapAnalysis map = model.analyzePlaySequence(ids[1], std::nullopt, false);
    // The walk starts in the middle, wraps after the last row and stops when it would reach its
    // start again, so no item is listed twice.
    QCOMPARE(rowIds(map), (QList<quint64>{ids[1], ids[2], ids[0]}));
    QCOMPARE(map.stopReason, Reason::Loop);
    QVERIFY(map.indeterminate);
    QVERIFY(!map.totalMs);
    // The two numbers differ on purpose: the item is third in playing order but first in its
    // playlist.
    QCOMPARE(map.rows[2].sequenceNumber, 3);
    QCOMPARE(map.rows[2].itemNumber, 1);
    // The first item has a known length even though the whole sequence has no total.
    QCOMPARE(map.firstItemMs, 10000);
    const PlaylistMapRemaining remaining = model.totalRemainingForPlayout(ids[1], {4000, 1, 1.0});
    QVERIFY(remaining.infinite);
    QVERIFY(!remaining.remainingMs);
}

void TestPlaylistPlaySequence::unknownDurations() {
    PlaylistModel model;
    const quint64 a = add(model, {});
    // With neither an OUT point nor a known media duration the length is open. The item is still
    // listed, as an unbounded row of 0 ms, and ends the walk.
    const quint64 open = add(model, {.outMs = 0});
    PlaylistMapAnalysis map = model.analyzePlaySequence(a, std::nullopt, false);
    QCOMPARE(rowIds(map), (QList<quint64>{a, open}));
    QCOMPARE(map.stopReason, Reason::LiveOrUnknownDuration);
    QVERIFY(map.rows[1].unbounded);
    QCOMPARE(map.rows[1].durationMs, 0);
    QVERIFY(map.indeterminate);
    QVERIFY(!map.totalMs);

    PlaylistModel live;
    const quint64 camera =
        live.addItems({cameraRegistration(QStringLiteral("avfoundation:cam"))}).first();
    map = live.analyzePlaySequence(camera, std::nullopt, false);
    QCOMPARE(map.rows.size(), 1);
    QVERIFY(map.rows[0].unbounded);
    QCOMPARE(map.rows[0].itemName, QStringLiteral("Camera"));
    QCOMPARE(map.stopReason, Reason::LiveOrUnknownDuration);
    QCOMPARE(map.firstItemMs, 0);

    // A start id of 0 gives an empty map, not one with an unbounded row.
    map = live.analyzePlaySequence(0, std::nullopt, false);
    QVERIFY(map.rows.isEmpty());
    QCOMPARE(map.stopReason, Reason::DestinationUnavailable);
}

void TestPlaylistPlaySequence::stopReasons_data() {
    // This number selects the playlist built in the switch of stopReasons(). The reason travels as
    // an int, so the enum needs no metatype of its own.
    QTest::addColumn<int>("case_");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("reason");
    QTest::addColumn<bool>("indeterminate");
    // A paused start item is still listed, but the walk does not go past it. In the next two rows
    // the destination is what stops the walk, and it is left out of the list.
    QTest::newRow("start paused") << 0 << 1 << int(Reason::StartPause) << false;
    QTest::newRow("next paused") << 1 << 1 << int(Reason::DestinationPause) << false;
    QTest::newRow("next in bgm playlist") << 2 << 1 << int(Reason::DestinationBgm) << false;
    // A repeat count of 0 means endless, so the second item is listed but the total is missing.
    QTest::newRow("endless repeat") << 3 << 2 << int(Reason::InfiniteRepeat) << true;
    QTest::newRow("repeat then pause") << 4 << 2 << int(Reason::None) << false;
    QTest::newRow("first row only") << 5 << 1 << int(Reason::None) << false;
}

void TestPlaylistPlaySequence::stopReasons() {
    QFETCH(int, case_);
    QFETCH(int, rows);
    QFETCH(int, reason);
    QFETCH(bool, indeterminate);
    PlaylistModel model;
    const int bgm = model.createPlaylist();
    QVERIFY(model.setPlaylistMode(bgm, PlaylistMode::Bgm));
    quint64 start = 0;
    switch (case_) {
        case 0:
            start = add(model, {.start = PlaylistStartMode::Pause});
            add(model, {});
            break;
        case 1:
            start = add(model, {});
            add(model, {.start = PlaylistStartMode::Pause});
            break;
        case 2: {
            start = add(model, {});
            // The goto crosses into the BGM playlist; plain succession would not leave the start
            // item's own playlist.
            setGoto(model, start, add(model, {}, bgm));
            break;
        }
        case 3:
            start = add(model, {});
            add(model, {.end = PlaylistEndMode::Repeat, .repeat = 0});
            break;
        case 4:
            start = add(model, {});
            add(model, {.end = PlaylistEndMode::Repeat, .repeat = 2});
            break;
        case 5:
            start = add(model, {});
            add(model, {});
            break;
    }
    // The last argument limits the walk to the start item. Case 5 sets it, so the second item is
    // not listed and the reason stays None.
    const PlaylistMapAnalysis map = model.analyzePlaySequence(start, std::nullopt, case_ == 5);
    QCOMPARE(map.rows.size(), rows);
    QCOMPARE(int(map.stopReason), reason);
    QCOMPARE(map.indeterminate, indeterminate);
    QCOMPARE(map.totalMs.has_value(), !indeterminate);
    if (case_ == 4) {
        // One play of the first item plus two of the second: 10000 + 2 x 10000.
        QCOMPARE(*map.totalMs, 30000);
    }
}

void TestPlaylistPlaySequence::repeatWithCrossfade() {
    PlaylistModel model;
    const quint64 video = add(model, {.end = PlaylistEndMode::Repeat,
                                      .repeat = 3,
                                      .repeatEnd = PlaylistRepeatEndMode::Stop,
                                      .crossfadeMs = 2000});
    PlaylistMapAnalysis map = model.analyzePlaySequence(video, std::nullopt, false);
    QCOMPARE(map.rows.first().durationMs, 26000);  // 3 x 10,000 - 2 x 2,000
    QCOMPARE(map.totalMs, 26000);
    // Audio never overlaps; a crossfade longer than half a play is cut to half.
    PlaylistModel other;
    const quint64 audio = add(other, {.end = PlaylistEndMode::Repeat,
                                      .repeat = 3,
                                      .repeatEnd = PlaylistRepeatEndMode::Stop,
                                      .crossfadeMs = 2000,
                                      .media = PlaylistMediaType::Audio});
    QCOMPARE(other.analyzePlaySequence(audio, std::nullopt, false).totalMs, 30000);
    // Two plays meet once, so a single overlap of 1500 ms, half of 3000, comes off the 6000.
    const quint64 shortClip = add(other, {.outMs = 3000,
                                          .end = PlaylistEndMode::Repeat,
                                          .repeat = 2,
                                          .repeatEnd = PlaylistRepeatEndMode::Stop,
                                          .crossfadeMs = 9000});
    QCOMPARE(other.analyzePlaySequence(shortClip, std::nullopt, false).totalMs, 6000 - 1500);
}

void TestPlaylistPlaySequence::totalRemaining_data() {
    QTest::addColumn<int>("case_");
    QTest::addColumn<qint64>("remainingMs");
    QTest::addColumn<int>("playCount");
    QTest::addColumn<double>("rate");
    QTest::addColumn<qint64>("expected");
    // Repeat 3 with a 2,000 ms crossfade, then the next item of 5,000 ms.
    QTest::newRow("second play") << 0 << qint64(4000) << 2 << 1.0 << qint64(4000 + 8000 + 5000);
    QTest::newRow("last play") << 0 << qint64(4000) << 3 << 1.0 << qint64(4000 + 5000);
    QTest::newRow("rate 2") << 1 << qint64(10000) << 1 << 2.0 << qint64(5000);
    // A rate of 0 must not divide by zero. The result is finite and equals that of a rate of 0.01:
    // 10000 / 0.01 = 1000000.
    QTest::newRow("rate 0") << 1 << qint64(10000) << 1 << 0.0 << qint64(1000000);
    // The item behind a paused start is not counted, so only the 3000 ms still to play remain.
    QTest::newRow("paused start") << 2 << qint64(3000) << 1 << 1.0 << qint64(3000);
}

void TestPlaylistPlaySequence::totalRemaining() {
    QFETCH(int, case_);
    QFETCH(qint64, remainingMs);
    QFETCH(int, playCount);
    QFETCH(double, rate);
    QFETCH(qint64, expected);
    PlaylistModel model;
    quint64 onAir = 0;
    if (case_ == 0) {
        onAir = add(model, {.end = PlaylistEndMode::Repeat,
                            .repeat = 3,
                            .repeatEnd = PlaylistRepeatEndMode::Next,
                            .crossfadeMs = 2000});
        add(model, {.outMs = 5000, .end = PlaylistEndMode::Stop});
    } else if (case_ == 1) {
        // The item is 20000 ms long but the rows pass 10000 as remaining, so the result must come
        // from the passed value.
        onAir = add(model, {.outMs = 20000, .end = PlaylistEndMode::Stop});
    } else {
        onAir = add(model, {.start = PlaylistStartMode::Pause});
        add(model, {});
    }
    const PlaylistMapRemaining remaining =
        model.totalRemainingForPlayout(onAir, {remainingMs, playCount, rate});
    QVERIFY(!remaining.infinite);
    QCOMPARE(remaining.remainingMs, expected);
}

void TestPlaylistPlaySequence::forecastFollowsChanges() {
    PlaylistModel model;
    const quint64 onAir = add(model, {});
    const quint64 next = add(model, {.outMs = 5000, .end = PlaylistEndMode::Stop});
    // The time left on air plus the 5000 ms of the next item. Asking again with 500 changes only
    // the first part.
    QCOMPARE(model.totalRemainingForPlayout(onAir, {1000, 1, 1.0}).remainingMs, 6000);
    QCOMPARE(model.totalRemainingForPlayout(onAir, {500, 1, 1.0}).remainingMs, 5500);
    PlaylistItemSettings s = model.itemState(next)->settings;
    s.outPointMs = 7000;
    QVERIFY(model.updateItemSettings(next, s));
    // The model was queried before this edit, so an answer still based on the old 5000 ms would
    // fail here: 500 + 7000 = 7500.
    QCOMPARE(model.totalRemainingForPlayout(onAir, {500, 1, 1.0}).remainingMs, 7500);
    model.setFileMediaOffline(next);
    // The only item left to follow is itself: a loop.
    QVERIFY(model.totalRemainingForPlayout(onAir, {500, 1, 1.0}).infinite);
    QVERIFY(model.removeItem(next));
    QVERIFY(model.totalRemainingForPlayout(onAir, {500, 1, 1.0}).infinite);
    // With its playlist in BGM mode the item on air is no longer followed by itself, so the
    // forecast turns finite and is just the 500 ms left.
    model.setPlaylistMode(1, PlaylistMode::Bgm);
    QCOMPARE(model.totalRemainingForPlayout(onAir, {500, 1, 1.0}).remainingMs, 500);
}

TAVRIN_TEST(TestPlaylistPlaySequence)
#include "tst_playlist_play_sequence.moc"
