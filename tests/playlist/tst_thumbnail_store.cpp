#include <QSignalSpy>
#include <QTest>

#include <gst/gst.h>

#include "common/tavrin_test.h"
#include "controlled_media_check.h"
#include "media_fixtures.h"
#include "playlist/playlist_media_paths.h"
#include "playlist/playlist_model.h"
#include "playlist/playlist_thumbnail_store.h"
#include "playlist/thumbnailer.h"
#include "playlist_test_support.h"

using namespace media_fixtures;

namespace {

constexpr int kTimeoutMs = 30000;

PlaylistItemRegistration mediaRegistration(const QString& path, PlaylistMediaType type) {
    PlaylistItemRegistration r;
    r.filePath = path;
    r.sourceType = PlaylistSourceType::File;
    r.mediaType = type;
    r.playlistNumber = 1;
    return r;
}

quint64 addItem(PlaylistModel& model, const PlaylistItemRegistration& registration) {
    const QList<quint64> ids = model.addItems({registration});
    return ids.isEmpty() ? 0 : ids.first();
}

// Whether the store's thumbnailer has a job: jobs count themselves from their creation on.
bool generating(PlaylistThumbnailStore& store) {
    auto* thumbnailer = store.findChild<MediaThumbnailer*>();
    return thumbnailer && !thumbnailer->shutdownComplete();
}

QImage solidImage(const QColor& colour) {
    QImage image(16, 9, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

}  // namespace

class TestThumbnailStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(gst_init_check(nullptr, nullptr, nullptr)); }

    void liveAudioGetsItsCardWithoutAThumbnailer() {
        PlaylistModel model;
        PlaylistThumbnailStore store(&model, false);
        QSignalSpy changed(&store, &PlaylistThumbnailStore::thumbnailChanged);
        PlaylistItemRegistration microphone =
            playlist_test::cameraRegistration(tavrin::liveAudioSourcePath(QStringLiteral("mic")));
        microphone.mediaType = PlaylistMediaType::Audio;
        const quint64 id = addItem(model, microphone);
        QVERIFY(id);
        store.request(id);
        QVERIFY(store.contains(id));
        QCOMPARE(store.thumbnail(id).size(), QSize(240, 136));
        QVERIFY(store.errorDetail(id).isEmpty());
        QCOMPARE(changed.count(), 1);
    }

    // Cameras and other live inputs are handed in; unknown items never get an entry.
    void livePicturesAreHandedIn() {
        PlaylistModel model;
        PlaylistThumbnailStore store(&model, true);
        QSignalSpy changed(&store, &PlaylistThumbnailStore::thumbnailChanged);
        const quint64 camera =
            addItem(model, playlist_test::cameraRegistration(QStringLiteral("avfoundation:cam")));
        store.request(camera);
        QVERIFY(!store.contains(camera));
        QVERIFY(!generating(store));

        store.setThumbnail(camera, solidImage(Qt::yellow), QStringLiteral("No signal"));
        QVERIFY(store.contains(camera));
        QCOMPARE(store.errorDetail(camera), QStringLiteral("No signal"));
        QCOMPARE(changed.count(), 1);

        store.setThumbnail(0, solidImage(Qt::yellow), QString());
        store.setThumbnail(camera + 100, solidImage(Qt::yellow), QString());
        store.setThumbnail(camera, QImage(), QString());
        store.request(camera + 100);
        QVERIFY(!store.contains(camera + 100));
        QVERIFY(!generating(store));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(store.errorDetail(camera), QStringLiteral("No signal"));
    }

    void aFileIsGeneratedOnceWithItsFacts() {
        PlaylistModel model;
        PlaylistThumbnailStore store(&model, true);
        QSignalSpy changed(&store, &PlaylistThumbnailStore::thumbnailChanged);
        const quint64 id =
            addItem(model, mediaRegistration(colourBars(), PlaylistMediaType::Video));
        store.request(id);
        store.request(id);
        QVERIFY(generating(store));
        QTRY_VERIFY_WITH_TIMEOUT(store.contains(id), kTimeoutMs);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(store.thumbnail(id).size(), QSize(120, 68));
        QVERIFY(store.errorDetail(id).isEmpty());
        QCOMPARE(store.sourceSize(id), QSize(320, 180));
        QCOMPARE(store.sourceDurationMs(id), std::optional<qint64>(3000));
        QCOMPARE(store.sourceCodec(id), QStringLiteral("H.264"));

        QTRY_VERIFY(!generating(store));
        store.request(id);
        QVERIFY(!generating(store));

        store.invalidate(id);
        QVERIFY(!store.contains(id));
        QVERIFY(!store.sourceDurationMs(id));
        QCOMPARE(store.sourceSize(id), QSize());
        QCOMPARE(changed.count(), 1);
    }

    void aFailureIsStoredAndNotRetried() {
        PlaylistModel model;
        PlaylistThumbnailStore store(&model, true);
        const quint64 id =
            addItem(model, mediaRegistration(textAsVideo(), PlaylistMediaType::Video));
        store.request(id);
        QTRY_VERIFY_WITH_TIMEOUT(store.contains(id), kTimeoutMs);
        QVERIFY(!store.errorDetail(id).isEmpty());
        QTRY_VERIFY(!generating(store));
        store.request(id);
        QVERIFY(!generating(store));
    }

    // The two-hour rule: the card without opening the (unplayable) file.
    void longAudioGetsThePlainCard() {
        PlaylistModel model;
        PlaylistThumbnailStore store(&model, true);
        PlaylistItemRegistration r = mediaRegistration(
            playlist_test::mediaFile(QStringLiteral("long.wav")), PlaylistMediaType::Audio);
        r.settings.outPointMs = 9000000;
        const quint64 id = addItem(model, r);
        QVERIFY(id);
        store.request(id);
        QTRY_VERIFY_WITH_TIMEOUT(store.contains(id), kTimeoutMs);
        QVERIFY(store.errorDetail(id).isEmpty());
        QVERIFY(!store.sourceDurationMs(id));
    }

    void pendingAndOfflineItemsWait() {
        auto check = ControlledMediaCheck::create();
        PlaylistModel model(nullptr, check->function(check), 10000);
        PlaylistThumbnailStore store(&model, true);
        QSignalSpy changed(&store, &PlaylistThumbnailStore::thumbnailChanged);

        const quint64 pending =
            model.addPendingMediaItem(stillImage(), 1, PlaylistSourceType::File);
        store.request(pending);
        QVERIFY(!generating(store));

        const quint64 id =
            addItem(model, mediaRegistration(stillImage(), PlaylistMediaType::StillImage));
        store.request(id);
        QTRY_VERIFY_WITH_TIMEOUT(store.contains(id), kTimeoutMs);
        changed.clear();

        // Offline drops the picture at once; back online starts a new one at once.
        check->setMissing(model.itemState(id)->filePath, true);
        model.refreshMediaAvailability();
        QTRY_VERIFY_WITH_TIMEOUT(model.itemMediaOffline(id), kTimeoutMs);
        QVERIFY(!store.contains(id));
        QVERIFY(changed.count() >= 1);
        QCOMPARE(changed.last().at(0).toULongLong(), id);
        store.request(id);
        QVERIFY(!generating(store));

        changed.clear();
        check->setMissing(model.itemState(id)->filePath, false);
        model.refreshMediaAvailability();
        QTRY_VERIFY_WITH_TIMEOUT(!model.itemMediaOffline(id), kTimeoutMs);
        QVERIFY(changed.count() >= 1);
        QCOMPARE(changed.first().at(0).toULongLong(), id);
        QTRY_VERIFY_WITH_TIMEOUT(store.contains(id), kTimeoutMs);
    }

    void followsTheModel() {
        PlaylistModel model;
        PlaylistThumbnailStore store(&model, true);
        QSignalSpy changed(&store, &PlaylistThumbnailStore::thumbnailChanged);
        const quint64 replaced =
            addItem(model, mediaRegistration(stillImage(), PlaylistMediaType::StillImage));
        const quint64 removed =
            addItem(model, mediaRegistration(stillImage(), PlaylistMediaType::StillImage));
        store.request(replaced);
        store.request(removed);
        QTRY_VERIFY_WITH_TIMEOUT(store.contains(replaced) && store.contains(removed), kTimeoutMs);
        changed.clear();

        QVERIFY(!model
                     .replaceItemAtomically(
                         replaced, {mediaRegistration(colourBars(), PlaylistMediaType::Video)})
                     .isEmpty());
        QVERIFY(!store.contains(replaced));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).toULongLong(), replaced);

        QVERIFY(model.removeItem(removed));
        QVERIFY(!store.contains(removed));
        QCOMPARE(changed.count(), 1);

        store.setThumbnail(replaced, solidImage(Qt::red), QString());
        changed.clear();
        Q_EMIT model.modelReset();
        QVERIFY(!store.contains(replaced));
        QCOMPARE(changed.count(), 0);
    }

    void dropsResultsForItemsThatAreGone() {
        PlaylistModel model;
        PlaylistThumbnailStore store(&model, true);
        QSignalSpy changed(&store, &PlaylistThumbnailStore::thumbnailChanged);
        auto* thumbnailer = store.findChild<MediaThumbnailer*>();
        QVERIFY(thumbnailer);
        MediaThumbnailResult result;
        result.image = solidImage(Qt::red);
        result.succeeded = true;
        Q_EMIT thumbnailer->thumbnailReady(42, result);
        QVERIFY(!store.contains(42));
        QCOMPARE(changed.count(), 0);
    }

    void theCoverArtPreferenceRedrawsOnlyAudio() {
        PlaylistModel model;
        PlaylistThumbnailStore store(&model, true);
        QSignalSpy changed(&store, &PlaylistThumbnailStore::thumbnailChanged);
        const quint64 still =
            addItem(model, mediaRegistration(stillImage(), PlaylistMediaType::StillImage));
        PlaylistItemRegistration song =
            mediaRegistration(toneWithCoverArt(), PlaylistMediaType::Audio);
        const quint64 audio = addItem(model, song);
        store.request(still);
        store.request(audio);
        QTRY_VERIFY_WITH_TIMEOUT(store.contains(still) && store.contains(audio), kTimeoutMs);
        const QRgb waveformCentre = store.thumbnail(audio).toImage().pixel(60, 34);
        changed.clear();

        store.setPreferAudioAlbumArt(false);
        QCOMPARE(changed.count(), 0);
        store.setPreferAudioAlbumArt(true);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).toULongLong(), audio);
        QVERIFY(store.contains(still));
        QVERIFY(!store.contains(audio));
        store.setPreferAudioAlbumArt(true);
        QCOMPARE(changed.count(), 1);

        store.request(audio);
        QTRY_VERIFY_WITH_TIMEOUT(store.contains(audio), kTimeoutMs);
        const QImage art = store.thumbnail(audio).toImage();
        QVERIFY(art.pixel(60, 34) != waveformCentre);
        QCOMPARE(qBlue(art.pixel(60, 34)) > 200 && qRed(art.pixel(60, 34)) < 50, true);
    }
};

TAVRIN_TEST(TestThumbnailStore)
#include "tst_thumbnail_store.moc"
