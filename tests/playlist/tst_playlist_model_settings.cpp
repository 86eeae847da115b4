/*
 * Checks which changes to an item PlaylistModel accepts, and that it signals real changes only.
 * The data-driven tests pass a small function that alters a PlaylistItemSettings, apply it through
 * updateItemSettings and compare the result with the expected verdict. Other tests cover the locks
 * that block such edits, the limits set by a known media duration, and per-item state such as
 * name, colour, conversion progress, play count, the ended-early mark and offline marks. A
 * SignalLog is usually attached after the setup, so it holds only the calls under test.
 */
#include <functional>

#include "controlled_media_check.h"
#include "playlist/playlist_media_paths.h"
#include "playlist_test_support.h"

using namespace playlist_test;

using SettingsChange = std::function<void(PlaylistItemSettings&)>;
// Test data columns store their values by metatype, so the function type has to be declared before
// addColumn and QFETCH can use it.
Q_DECLARE_METATYPE(SettingsChange)

class TestPlaylistModelSettings : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void updateSettingsRefusals_data();
    void updateSettingsRefusals();
    void cameraTakesOnlyLiveFields_data();
    void cameraTakesOnlyLiveFields();
    void onAirAndBgmLockEditPoints_data();
    void onAirAndBgmLockEditPoints();
    void documentItemsAreAlwaysLocked();
    void handLock();
    void knownDuration();
    void attributes();
    void conversionProgress();
    void playCount();
    void endedEarlyMark();
    void fileOfflineMarksSharePath();
    void uvcDeviceAvailability();
};

void TestPlaylistModelSettings::updateSettingsRefusals_data() {
    QTest::addColumn<SettingsChange>("change");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("valid change") << SettingsChange([](auto& s) { s.fadeOutEnabled = true; })
                                  << true;
    // The duration is refused on its own value; the row does not touch fadeInEnabled.
    QTest::newRow("invalid fade") << SettingsChange([](auto& s) { s.fadeInDurationMs = 99; })
                                  << false;
    QTest::newRow("goto unknown") << SettingsChange([](auto& s) { s.gotoTargetItemId = 999; })
                                  << false;
    // The media is 60000 ms long in this test. OUT may sit exactly on the end, but 60001 is
    // refused, and IN at 60000 is refused too because nothing would be left to play.
    QTest::newRow("OUT at duration")
        << SettingsChange([](auto& s) { s.outPointMs = 60000; }) << true;
    QTest::newRow("OUT past duration")
        << SettingsChange([](auto& s) { s.outPointMs = 60001; }) << false;
    QTest::newRow("IN at duration")
        << SettingsChange([](auto& s) { s.inPointMs = 60000; }) << false;
}

void TestPlaylistModelSettings::updateSettingsRefusals() {
    QFETCH(SettingsChange, change);
    QFETCH(bool, accepted);
    PlaylistModel model;
    const quint64 id = addFiles(model, 1).first();
    // The IN and OUT rows depend on this. With no known duration an OUT point beyond the media is
    // not refused for its length, as knownDuration() shows.
    model.setKnownMediaDuration(id, 60000);
    PlaylistItemSettings settings;
    change(settings);
    SignalLog log(&model);
    QCOMPARE(model.updateItemSettings(id, settings), accepted);
    // This also demands that a refused row leaves the stored settings different from the requested
    // ones, so each refused row must really change something from the defaults.
    QCOMPARE(model.itemState(id)->settings == settings, accepted);
    // An accepted change sends two signals, itemChanged and itemSettingsChanged, as handLock()
    // spells out. A refused one sends none.
    QCOMPARE(log.take().size(), accepted ? 2 : 0);
    // The same settings again are accepted without a signal.
    QCOMPARE(model.updateItemSettings(id, model.itemState(id)->settings), true);
    QVERIFY(log.take().isEmpty());
    QVERIFY(!model.updateItemSettings(999, PlaylistItemSettings()));
}

void TestPlaylistModelSettings::cameraTakesOnlyLiveFields_data() {
    QTest::addColumn<SettingsChange>("change");
    QTest::addColumn<bool>("accepted");
    // The parameter type turns each lambda into a SettingsChange. Streaming a bare lambda into the
    // row would pass a type that does not match the column.
    auto row = [](const char* name, SettingsChange change, bool accepted) {
        QTest::newRow(name) << change << accepted;
    };
    // The fields a live source accepts, all set in one row. The level values are tenths of a dB,
    // so -60 is -6.0 dB.
    row(
        "fade in, volume, eq",
        [](auto& s) {
            s.fadeInEnabled = true;
            s.fadeInDurationMs = 2000;
            s.nominalVolumeTenthsDb = -60;
            s.nominalEqLowTenthsDb = 30;
            s.nominalEqMidTenthsDb = -30;
            s.nominalEqHighTenthsDb = 10;
        },
        true);
    row(
        "start mode pause", [](auto& s) { s.startMode = PlaylistStartMode::Pause; }, false);
    row(
        "end mode", [](auto& s) { s.endMode = PlaylistEndMode::Next; }, false);
    row(
        "fade out", [](auto& s) { s.fadeOutEnabled = true; }, false);
    // Only the duration changes here, not the enabling flag, and that alone is enough for a
    // refusal.
    row(
        "crossfade", [](auto& s) { s.endCrossfadeDurationMs = 500; }, false);
    row(
        "delay", [](auto& s) { s.nominalAudioDelayFrames = 2; }, false);
    row(
        "repeat", [](auto& s) { s.repeatCount = 2; }, false);
    row(
        "repeat end", [](auto& s) { s.repeatEndMode = PlaylistRepeatEndMode::Stop; }, false);
    row(
        "OUT", [](auto& s) { s.outPointMs = 1000; }, false);
}

void TestPlaylistModelSettings::cameraTakesOnlyLiveFields() {
    QFETCH(SettingsChange, change);
    QFETCH(bool, accepted);
    PlaylistModel model;
    const quint64 camera =
        model.addItems({cameraRegistration(QStringLiteral("avfoundation:cam"))}).first();
    // Starting from the stored settings makes the row's change the only difference, so a refusal
    // can be put down to that change.
    PlaylistItemSettings settings = model.itemState(camera)->settings;
    QCOMPARE(settings.startMode, PlaylistStartMode::Play);
    change(settings);
    QCOMPARE(model.updateItemSettings(camera, settings), accepted);
    // Holds for accepted and refused rows alike: a camera has locked edit points without being on
    // air or used as BGM.
    QVERIFY(model.itemEditPointsLocked(camera));
}

void TestPlaylistModelSettings::onAirAndBgmLockEditPoints_data() {
    QTest::addColumn<bool>("bgm");
    QTest::newRow("on air") << false;
    QTest::newRow("bgm") << true;
}

void TestPlaylistModelSettings::onAirAndBgmLockEditPoints() {
    QFETCH(bool, bgm);
    PlaylistModel model;
    const quint64 id = addFiles(model, 1).first();
    // Both references must give the same partial lock, in which IN and OUT are frozen while the
    // other settings stay editable.
    bgm ? model.setBgmItemId(id) : model.setOnAirItemId(id);
    QVERIFY(model.itemEditPointsLocked(id));
    QVERIFY(!model.itemSettingsLocked(id));
    PlaylistItemSettings settings = model.itemState(id)->settings;
    settings.fadeOutEnabled = true;
    QVERIFY(model.updateItemSettings(id, settings));
    settings.inPointMs = 100;
    QVERIFY(!model.updateItemSettings(id, settings));
    // The refused IN value is still in the local copy. It goes back to 0 so that the next refusal
    // is caused by the OUT point alone.
    settings.inPointMs = 0;
    settings.outPointMs = 3000;
    QVERIFY(!model.updateItemSettings(id, settings));
    bgm ? model.clearBgmItem() : model.clearOnAirItem();
    // The very settings refused a moment ago pass once the reference is gone, so the lock was the
    // only obstacle.
    QVERIFY(model.updateItemSettings(id, settings));
}

void TestPlaylistModelSettings::documentItemsAreAlwaysLocked() {
    PlaylistModel model;
    PlaylistItemRegistration pdf;
    pdf.filePath = mediaFile(QStringLiteral("deck.pdf"));
    pdf.sourceType = PlaylistSourceType::Pdf;
    pdf.mediaType = PlaylistMediaType::Pdf;
    const quint64 id = model.addItems({pdf}).first();
    QVERIFY(model.itemSettingsLocked(id));
    // The lock is checked before equality, so even unchanged settings are refused.
    QVERIFY(!model.updateItemSettings(id, model.itemState(id)->settings));
    // Setting and lifting the hand lock must not unlock a document, whose lock comes from its
    // type.
    model.setItemSettingsLocked(id, true);
    model.setItemSettingsLocked(id, false);
    QVERIFY(model.itemSettingsLocked(id));
    // Id 0 stands for no item and reports as unlocked.
    QVERIFY(!model.itemSettingsLocked(0));
    QVERIFY(!model.itemEditPointsLocked(0));
}

void TestPlaylistModelSettings::handLock() {
    PlaylistModel model;
    const quint64 id = addFiles(model, 1).first();
    SignalLog log(&model);
    model.setItemSettingsLocked(id, true);
    model.setItemSettingsLocked(id, true);
    model.setItemSettingsLocked(999, true);
    QVERIFY(model.itemSettingsLocked(id));
    // The hand lock covers everything, edit points included, unlike the partial lock of an item on
    // air.
    QVERIFY(model.itemEditPointsLocked(id));
    PlaylistItemSettings settings;
    settings.fadeInEnabled = true;
    QVERIFY(!model.updateItemSettings(id, settings));
    model.setItemSettingsLocked(id, false);
    QVERIFY(model.updateItemSettings(id, settings));
    // Only the first lock, the unlock and the accepted edit show up. The repeated lock, the
    // unknown id and the edit refused under the lock leave no trace.
    QCOMPARE(log.take(), (QStringList{QStringLiteral("itemSettingsLockChanged(%1,1)").arg(id),
                                      QStringLiteral("itemSettingsLockChanged(%1,0)").arg(id),
                                      QStringLiteral("itemChanged(%1)").arg(id),
                                      QStringLiteral("itemSettingsChanged(%1)").arg(id)}));
}

void TestPlaylistModelSettings::knownDuration() {
    PlaylistModel model;
    const quint64 id = addFiles(model, 1).first();
    PlaylistItemSettings longer;
    longer.outPointMs = 90000;
    // An unknown item is never within its duration, whereas a known item without a duration has no
    // limit to exceed. Once 60000 is set, the OUT point of 90000 fails.
    QVERIFY(!model.itemSettingsWithinKnownDuration(999, longer));
    QVERIFY(model.itemSettingsWithinKnownDuration(id, longer));
    model.setKnownMediaDuration(id, 60000);
    QVERIFY(!model.itemSettingsWithinKnownDuration(id, longer));
    model.setKnownMediaDuration(id, 0);  // removes it
    QVERIFY(model.itemSettingsWithinKnownDuration(id, longer));

    // A still image has no length of its own, so OUT at 90000 passes even with a known duration of
    // 1000.
    PlaylistItemRegistration still = fileRegistration(QStringLiteral("still.png"));
    still.mediaType = PlaylistMediaType::StillImage;
    const quint64 stillId = model.addItems({still}).first();
    model.setKnownMediaDuration(stillId, 1000);
    QVERIFY(model.itemSettingsWithinKnownDuration(stillId, longer));
}

void TestPlaylistModelSettings::attributes() {
    PlaylistModel model;
    const quint64 id = addFiles(model, 1).first();
    SignalLog log(&model);
    // Names are trimmed before they are stored and compared. "Opening " therefore equals the
    // stored "Opening" and succeeds without a signal, while a name of spaces only is refused.
    QVERIFY(model.setItemDisplayName(id, QStringLiteral("  Opening  ")));
    QCOMPARE(model.itemState(id)->displayName, QStringLiteral("Opening"));
    QVERIFY(model.setItemDisplayName(id, QStringLiteral("Opening ")));
    QVERIFY(!model.setItemDisplayName(id, QStringLiteral("   ")));
    // A value cast from outside the accepted colours is refused and not stored.
    QVERIFY(!model.setItemColor(id, PlaylistItemColor(5)));
    QVERIFY(model.setItemColor(id, PlaylistItemColor::Green));
    QVERIFY(model.setItemColor(id, PlaylistItemColor::Green));
    QVERIFY(model.setItemSeparatorBelow(id, true));
    QVERIFY(!model.setItemSeparatorBelow(999, true));
    const QString changed = QStringLiteral("itemChanged(%1)").arg(id);
    // One entry each for the first name, the first green and the separator. Repeating a value
    // returns true but sends nothing.
    QCOMPARE(log.take(), (QStringList{changed, changed, changed}));
}

void TestPlaylistModelSettings::conversionProgress() {
    PlaylistModel model;
    const quint64 plain = addFiles(model, 1).first();
    // Progress can only be set on an item registered with a conversion state; a plain file refuses
    // it.
    QVERIFY(!model.setItemConversionProgress(plain, PlaylistItemConversionStage::Encoding, 5));
    PlaylistItemRegistration converting = fileRegistration(QStringLiteral("c.mp4"));
    converting.conversionState =
        PlaylistItemConversionState{PlaylistItemConversionStage::Waiting, -5};
    const quint64 id = model.addItems({converting}).first();
    // Progress is kept within 0 to 1000, at registration as well as on update: -5 becomes 0 and
    // 1200 becomes 1000.
    QCOMPARE(model.itemConversionState(id)->progress, 0);
    SignalLog log(&model);
    QVERIFY(model.setItemConversionProgress(id, PlaylistItemConversionStage::Rendering, 1200));
    QCOMPARE(model.itemConversionState(id)->progress, 1000);
    // The stored value was already cut to 1000, so this call is accepted but changes nothing, and
    // the log holds a single entry.
    QVERIFY(model.setItemConversionProgress(id, PlaylistItemConversionStage::Rendering, 1000));
    QCOMPARE(log.take(), QStringList{QStringLiteral("itemConversionStateChanged(%1)").arg(id)});
    // A converting item takes no settings and no playout reference but BGM.
    QVERIFY(!model.updateItemSettings(id, PlaylistItemSettings()));
    model.setDskItemId(id);
    model.setEditItemId(id);
    model.setCueItemState(id, PlaylistCueState::Queued, QString());
    model.setOnAirItemId(id);
    model.setBgmItemId(id);
    // One sum checks all four references, as small unsigned ids cannot cancel each other out.
    QCOMPARE(model.dskItemId() + model.editItemId() + model.cueItemId() + model.onAirItemId(),
             quint64(0));
    QCOMPARE(model.bgmItemId(), id);
}

void TestPlaylistModelSettings::playCount() {
    PlaylistModel model;
    const quint64 id = addFiles(model, 1).first();
    SignalLog log(&model);
    // 10000 is out of range and dropped, not cut to a limit; otherwise the log would show a third
    // change. The -1 leaves no entry either, so only the steps to 3 and back to 0 are reported.
    model.setItemCurrentPlayCount(id, 10000);
    model.setItemCurrentPlayCount(id, -1);
    model.setItemCurrentPlayCount(id, 3);
    model.setItemCurrentPlayCount(id, 3);
    QCOMPARE(model.itemCurrentPlayCount(id), 3);
    model.setItemCurrentPlayCount(id, 0);
    QCOMPARE(model.itemCurrentPlayCount(id), 0);
    const QString changed = QStringLiteral("itemChanged(%1)").arg(id);
    QCOMPARE(log.take(), (QStringList{changed, changed}));
}

// A mark of the session: set and cleared with one change each, carried by a copy, gone with a
// restored document and once the file is found again after it was missing.
void TestPlaylistModelSettings::endedEarlyMark() {
    auto check = ControlledMediaCheck::create();
    // The model asks the controlled check whether a file exists, so the test can make a path go
    // missing and come back without touching the disk.
    PlaylistModel model(nullptr, check->function(check), 10000);
    const QList<quint64> ids = addFiles(model, 2);
    SignalLog log(&model);
    model.setItemEndedEarly(999, true);
    model.setItemEndedEarly(ids[0], true);
    model.setItemEndedEarly(ids[0], true);
    QVERIFY(model.itemEndedEarly(ids[0]));
    QVERIFY(!model.itemEndedEarly(ids[1]));
    QCOMPARE(log.take(), QStringList{QStringLiteral("itemChanged(%1)").arg(ids[0])});
    model.setItemEndedEarly(ids[0], false);
    QVERIFY(!model.itemEndedEarly(ids[0]));
    QCOMPARE(log.take(), QStringList{QStringLiteral("itemChanged(%1)").arg(ids[0])});

    model.setItemEndedEarly(ids[0], true);
    const quint64 copy = model.copyItemToPlaylist(ids[0], model.createPlaylist(), 0);
    QVERIFY(copy != 0);
    QVERIFY(model.itemEndedEarly(copy));
    // Not kept in the document.
    QVERIFY(model.restoreSnapshot(model.snapshot()));
    QVERIFY(!model.itemEndedEarly(ids[0]) && !model.itemEndedEarly(copy));

    model.setItemEndedEarly(ids[1], true);
    const QString path = model.itemState(ids[1])->filePath;
    check->setMissing(path, true);
    model.refreshMediaAvailability();
    // The result of a refresh may arrive later, so the test waits for the state instead of reading
    // it at once.
    QTRY_VERIFY_WITH_TIMEOUT(model.itemMediaOffline(ids[1]), 30000);
    // Going missing does not clear the mark. Only the return of the file does, as the last check
    // shows.
    QVERIFY(model.itemEndedEarly(ids[1]));
    check->setMissing(path, false);
    model.refreshMediaAvailability();
    QTRY_VERIFY_WITH_TIMEOUT(!model.itemMediaOffline(ids[1]), 30000);
    QVERIFY(!model.itemEndedEarly(ids[1]));
}

void TestPlaylistModelSettings::fileOfflineMarksSharePath() {
    PlaylistModel model;
    const PlaylistItemRegistration same = fileRegistration(QStringLiteral("shared.mp4"));
    const QList<quint64> ids =
        model.addItems({same, same, fileRegistration(QStringLiteral("other.mp4"))});
    // A camera whose path equals the file's path, to prove that the match also looks at the kind
    // of source.
    const quint64 camera = model.addItems({cameraRegistration(same.filePath)}).first();
    SignalLog log(&model);
    // The call names one item, but the mark applies to the path, so both items added from it
    // change.
    model.setFileMediaOffline(ids[1]);
    QStringList entries = log.take();
    // Sorting keeps the test independent of the order in which items sharing a path are signalled.
    entries.sort();
    QCOMPARE(entries,
             (QStringList{QStringLiteral("itemMediaAvailabilityChanged(%1,1)").arg(ids[0]),
                          QStringLiteral("itemMediaAvailabilityChanged(%1,1)").arg(ids[1])}));
    QVERIFY(!model.itemMediaOffline(ids[2]));
    QVERIFY(!model.itemMediaOffline(camera));
    // The first call repeats a mark that the shared path already set, and the second names a
    // camera, which file marks do not apply to. Neither may signal.
    model.setFileMediaOffline(ids[0]);
    model.setFileMediaOffline(camera);
    QVERIFY(log.take().isEmpty());
}

void TestPlaylistModelSettings::uvcDeviceAvailability() {
    PlaylistModel model;
    const QString path = QStringLiteral("avfoundation:usb-cam");
    const QList<quint64> ids = model.addItems({cameraRegistration(path), cameraRegistration(path)});
    SignalLog log(&model);
    model.setUvcDeviceAvailable(QStringLiteral("avfoundation:nobody"), false);
    // Devices count as available until reported otherwise, so this is no change.
    model.setUvcDeviceAvailable(path, true);
    QVERIFY(log.take().isEmpty());
    model.setUvcDeviceAvailable(path, false);
    // One signal per item using the device; a second report of the same state sends none.
    QCOMPARE(log.take().size(), 2);
    model.setUvcDeviceAvailable(path, false);
    QVERIFY(log.take().isEmpty());
    QVERIFY(model.itemMediaOffline(ids[0]) && model.itemMediaOffline(ids[1]));
    model.setUvcDeviceAvailable(path, true);
    QCOMPARE(log.take().size(), 2);
    QVERIFY(!model.itemMediaOffline(ids[0]));
}

TAVRIN_TEST(TestPlaylistModelSettings)
#include "tst_playlist_model_settings.moc"
