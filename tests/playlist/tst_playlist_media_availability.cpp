/*
 * Checks how PlaylistModel decides that an item's media is offline, by scanning file paths in the
 * background and reporting changes through signals. The first test uses real files; the others
 * pass in a controlled check that can report a path missing, hold its answer back and count its
 * calls. Holding a path keeps a scan open, which lets the tests change the playlist, run further
 * scans or shut down in the middle of one. Results arrive asynchronously, so the tests poll with
 * timeouts.
 */
#include <QElapsedTimer>
#include <QFile>

#include "controlled_media_check.h"
#include "playlist_test_support.h"

using namespace playlist_test;

class TestPlaylistMediaAvailability : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void deletedFileGoesOfflineWithinOneScanPeriod();
    void samePathIsCheckedOnce();
    void hungCheckCountsOfflineAndLaterScansRun();
    void changeDuringScanDropsItsResult();
    void liveAndConvertingItemsKeepTheirMarks();
    void shutdown();
};

void TestPlaylistMediaAvailability::deletedFileGoesOfflineWithinOneScanPeriod() {
    PlaylistModel model;  // the default check on real files
    const QString path = mediaFile(QStringLiteral("vanishing.mp4"));
    const quint64 id = model.addItems({fileRegistration(QStringLiteral("vanishing.mp4"))}).first();
    const quint64 stays = model.addItems({fileRegistration(QStringLiteral("stays.mp4"))}).first();
    // Shows that the model asked for a check by itself, since refreshMediaAvailability is not
    // called until the file is back.
    QSignalSpy requested(&model, &PlaylistModel::mediaAvailabilityCheckRequested);
    QVERIFY(QFile::remove(path));
    // No explicit refresh: the periodic scan finds it.
    QTRY_VERIFY_WITH_TIMEOUT(model.itemMediaOffline(id), 30000);
    QVERIFY(!requested.isEmpty());
    QVERIFY(!model.itemMediaOffline(stays));
    // Created after the item went offline, so the single signal counted below is the recovery,
    // carrying the item id and an offline flag of false.
    QSignalSpy changed(&model, &PlaylistModel::itemMediaAvailabilityChanged);
    mediaFile(QStringLiteral("vanishing.mp4"));
    model.refreshMediaAvailability();
    QTRY_VERIFY_WITH_TIMEOUT(!model.itemMediaOffline(id), 30000);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.first().at(0).toULongLong(), id);
    QCOMPARE(changed.first().at(1).toBool(), false);
}

void TestPlaylistMediaAvailability::samePathIsCheckedOnce() {
    auto check = ControlledMediaCheck::create();
    PlaylistModel model(nullptr, check->function(check), 10000);
    const PlaylistItemRegistration shared = fileRegistration(QStringLiteral("shared.mp4"));
    const QList<quint64> ids =
        model.addItems({shared, shared, fileRegistration(QStringLiteral("own.mp4"))});
    check->setMissing(shared.filePath, true);
    QSignalSpy changed(&model, &PlaylistModel::itemMediaAvailabilityChanged);
    model.refreshMediaAvailability();
    // One answer serves both items sharing the path: two change signals, but a single call to the
    // check.
    QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 2, 30000);
    QVERIFY(model.itemMediaOffline(ids[0]) && model.itemMediaOffline(ids[1]));
    QVERIFY(!model.itemMediaOffline(ids[2]));
    QCOMPARE(check->calls(shared.filePath), 1);
}

void TestPlaylistMediaAvailability::hungCheckCountsOfflineAndLaterScansRun() {
    auto check = ControlledMediaCheck::create();
    PlaylistModel model(nullptr, check->function(check), 10000);
    const PlaylistItemRegistration hanging = fileRegistration(QStringLiteral("dead-mount.mp4"));
    const PlaylistItemRegistration other = fileRegistration(QStringLiteral("healthy.mp4"));
    const QList<quint64> ids = model.addItems({hanging, other});
    check->hold(hanging.filePath);
    QElapsedTimer elapsed;
    elapsed.start();
    model.refreshMediaAvailability();
    QTRY_VERIFY_WITH_TIMEOUT(model.itemMediaOffline(ids[0]), 60000);
    // The lower bound matters as much as the result: a check that has not answered must not mark
    // the item offline before the 10000 ms given to the constructor have passed.
    QVERIFY(elapsed.elapsed() >= 10000);
    QCOMPARE(check->waiting(), 1);  // the check still hangs

    // Later scans run while it hangs, and do not ask about the hanging path again.
    check->setMissing(other.filePath, true);
    model.refreshMediaAvailability();
    QTRY_VERIFY_WITH_TIMEOUT(model.itemMediaOffline(ids[1]), 30000);
    QVERIFY(model.itemMediaOffline(ids[0]));
    QCOMPARE(check->calls(hanging.filePath), 1);

    // When the check finally returns, the next scan brings the reachable file back.
    check->setMissing(other.filePath, false);
    // No refresh is requested after this, so both items recover through scans the model starts
    // itself.
    check->release(hanging.filePath);
    QTRY_VERIFY_WITH_TIMEOUT(!model.itemMediaOffline(ids[0]), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!model.itemMediaOffline(ids[1]), 30000);
}

void TestPlaylistMediaAvailability::changeDuringScanDropsItsResult() {
    auto check = ControlledMediaCheck::create();
    PlaylistModel model(nullptr, check->function(check), 10000);
    const PlaylistItemRegistration slow = fileRegistration(QStringLiteral("slow.mp4"));
    const quint64 id = model.addItems({slow}).first();
    check->setMissing(slow.filePath, true);
    check->hold(slow.filePath);
    model.refreshMediaAvailability();
    // The check must already be waiting before the playlist changes; otherwise the change could
    // come before the scan and nothing would be stale.
    QTRY_COMPARE_WITH_TIMEOUT(check->waiting(), 1, 30000);
    addFiles(model, 1);  // the running scan is now stale
    QSignalSpy changed(&model, &PlaylistModel::itemMediaAvailabilityChanged);
    check->release(slow.filePath);
    // The stale result is dropped; a fresh scan follows at once and reports the item.
    QTRY_VERIFY_WITH_TIMEOUT(model.itemMediaOffline(id), 30000);
    // One call belongs to the dropped scan and at least one to its replacement. The single change
    // signal shows that the stale answer was not reported as well.
    QVERIFY(check->calls(slow.filePath) >= 2);
    QCOMPARE(changed.size(), 1);
}

void TestPlaylistMediaAvailability::liveAndConvertingItemsKeepTheirMarks() {
    auto check = ControlledMediaCheck::create();
    PlaylistModel model(nullptr, check->function(check), 10000);
    const quint64 camera =
        model.addItems({cameraRegistration(QStringLiteral("avfoundation:cam"))}).first();
    model.setUvcDeviceAvailable(QStringLiteral("avfoundation:cam"), false);
    QSignalSpy requested(&model, &PlaylistModel::mediaAvailabilityCheckRequested);
    model.refreshMediaAvailability();
    // The request signal is emitted even though the camera gives the scan no file path to check.
    QCOMPARE(requested.size(), 1);
    QCOMPARE(check->calls(QStringLiteral("avfoundation:cam")), 0);  // no scan starts

    PlaylistItemRegistration converting = fileRegistration(QStringLiteral("converting.mp4"));
    converting.conversionState =
        PlaylistItemConversionState{PlaylistItemConversionStage::Encoding, 10};
    const quint64 pending = model.addItems({converting}).first();
    // Gives the scan a file it does check, so the zero calls for the converting item cannot be
    // explained by no scan having run.
    const quint64 plain = addFiles(model, 1).first();
    model.setFileMediaOffline(pending);  // a playout failure marked it
    QSignalSpy changed(&model, &PlaylistModel::itemMediaAvailabilityChanged);
    model.refreshMediaAvailability();
    QTRY_VERIFY_WITH_TIMEOUT(check->calls(model.itemState(plain)->filePath) >= 1, 30000);
    // Without a shutdown request, shutdownComplete is true once no scan is running, so the marks
    // are compared after the scan has ended.
    QTRY_VERIFY_WITH_TIMEOUT(requested.size() >= 2 && model.shutdownComplete(), 30000);
    QCOMPARE(check->calls(converting.filePath), 0);
    QVERIFY(model.itemMediaOffline(pending));
    QVERIFY(model.itemMediaOffline(camera));
    QVERIFY(changed.isEmpty());
}

void TestPlaylistMediaAvailability::shutdown() {
    auto check = ControlledMediaCheck::create();
    PlaylistModel model(nullptr, check->function(check), 10000);
    const PlaylistItemRegistration held = fileRegistration(QStringLiteral("held.mp4"));
    model.addItems({held});
    check->hold(held.filePath);
    model.refreshMediaAvailability();
    QTRY_COMPARE_WITH_TIMEOUT(check->waiting(), 1, 30000);
    QVERIFY(!model.shutdownComplete());
    // Shutdown does not wait for the held check: it is complete at once, although the path is
    // released only at the end. From then on a refresh emits no request.
    model.requestShutdown();
    QVERIFY(model.shutdownComplete());
    QSignalSpy requested(&model, &PlaylistModel::mediaAvailabilityCheckRequested);
    model.refreshMediaAvailability();
    QVERIFY(requested.isEmpty());
    // Lets the held check return instead of leaving it blocked when the test ends.
    check->release(held.filePath);
}

TAVRIN_TEST(TestPlaylistMediaAvailability)
#include "tst_playlist_media_availability.moc"
