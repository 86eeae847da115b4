#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QMap>
#include <QSignalSpy>
#include <QTest>

#include <gst/gst.h>

#include "common/tavrin_test.h"
#include "held_media_file.h"
#include "media_fixtures.h"
#include "playlist/thumbnail_generation.h"
#include "playlist/thumbnailer.h"

using namespace media_fixtures;

namespace {

constexpr int kTimeoutMs = 30000;

// Encoded before any job starts: a reader waiting on a held file keeps Qt's image-plugin lock.
QHash<QRgb, QByteArray>& encodedPictures() {
    static QHash<QRgb, QByteArray> pictures;
    return pictures;
}

void encodePicture(const QColor& colour) {
    QImage image(32, 24, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer device(&bytes);
    device.open(QIODevice::WriteOnly);
    image.save(&device, "PNG");
    encodedPictures().insert(colour.rgb(), bytes);
}

QByteArray pngBytes(const QColor& colour) {
    return encodedPictures().value(colour.rgb());
}

void requestStill(MediaThumbnailer& thumbnailer, quint64 itemId, const QString& path) {
    thumbnailer.requestThumbnail(itemId, path, PlaylistMediaType::StillImage, std::nullopt, false);
}

quint64 itemOf(const QList<QVariant>& signal) {
    return signal.at(0).toULongLong();
}

MediaThumbnailResult resultOf(const QList<QVariant>& signal) {
    return signal.at(1).value<MediaThumbnailResult>();
}

}  // namespace

class TestThumbnailer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(gst_init_check(nullptr, nullptr, nullptr));
        for (const QColor& colour : {QColor(Qt::red), QColor(Qt::green), QColor(Qt::blue)}) {
            encodePicture(colour);
        }
        QVERIFY(!stillImage().isEmpty());
    }

    void deliversOnTheGuiThread() {
        MediaThumbnailer thumbnailer;
        QSignalSpy ready(&thumbnailer, &MediaThumbnailer::thumbnailReady);
        requestStill(thumbnailer, 7, stillImage());
        QVERIFY(!thumbnailer.shutdownComplete());
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, kTimeoutMs);
        QCOMPARE(itemOf(ready.at(0)), quint64(7));
        const MediaThumbnailResult result = resultOf(ready.at(0));
        QVERIFY(result.succeeded);
        QCOMPARE(result.image.size(), QSize(120, 68));
        // Ready for a pixmap, and the same picture as made on the spot.
        QVERIFY(result.image.format() == QImage::Format_RGB32
                || result.image.format() == QImage::Format_ARGB32_Premultiplied);
        const QImage made = generateMediaThumbnail(stillImage(), PlaylistMediaType::StillImage,
                                                   std::nullopt, QSize(120, 68), false)
                                .image;
        QCOMPARE(result.image.convertToFormat(QImage::Format_ARGB32),
                 made.convertToFormat(QImage::Format_ARGB32));
        QTRY_VERIFY(thumbnailer.shutdownComplete());

        // Delivered means forgotten: the same request again is a new job.
        requestStill(thumbnailer, 7, stillImage());
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 2, kTimeoutMs);
    }

    void itemZeroIsIgnored() {
        MediaThumbnailer thumbnailer;
        requestStill(thumbnailer, 0, stillImage());
        QVERIFY(thumbnailer.shutdownComplete());
    }

    // One job runs at a time: after the repeated item's job, the other item's job comes next; a
    // second job for the repeated item would wait forever on its file, which is gone by then.
    void identicalRequestsCoalesce() {
        MediaThumbnailer thumbnailer;
        QSignalSpy ready(&thumbnailer, &MediaThumbnailer::thumbnailReady);
        HeldMediaFile first(QStringLiteral("coalesce-1.png"));
        HeldMediaFile second(QStringLiteral("coalesce-2.png"));
        QVERIFY(first.created() && second.created());

        requestStill(thumbnailer, 1, first.path());
        requestStill(thumbnailer, 1, first.path());
        requestStill(thumbnailer, 2, second.path());
        QTRY_VERIFY_WITH_TIMEOUT(first.readerArrived(), kTimeoutMs);
        first.release(pngBytes(Qt::red));
        QTRY_VERIFY_WITH_TIMEOUT(second.readerArrived(), kTimeoutMs);
        second.release(pngBytes(Qt::blue));

        QTRY_VERIFY_WITH_TIMEOUT(thumbnailer.shutdownComplete(), kTimeoutMs);
        QTRY_COMPARE(ready.count(), 2);
        QCoreApplication::processEvents();
        QCOMPARE(ready.count(), 2);
        QSet<quint64> items{itemOf(ready.at(0)), itemOf(ready.at(1))};
        QCOMPARE(items, (QSet<quint64>{1, 2}));
    }

    // The replaced job ends first; its result is dropped and only the new one arrives.
    void aChangedPathReplacesThePendingRequest() {
        MediaThumbnailer thumbnailer;
        QSignalSpy ready(&thumbnailer, &MediaThumbnailer::thumbnailReady);
        HeldMediaFile old(QStringLiteral("replace-old.png"));
        HeldMediaFile current(QStringLiteral("replace-new.png"));
        HeldMediaFile other(QStringLiteral("replace-other.png"));

        requestStill(thumbnailer, 1, old.path());
        QTRY_VERIFY_WITH_TIMEOUT(old.readerArrived(), kTimeoutMs);
        requestStill(thumbnailer, 1, current.path());
        requestStill(thumbnailer, 2, other.path());

        old.release(pngBytes(Qt::red));
        // The new job gets the thread that the replaced job left, so that job has ended.
        QTRY_VERIFY_WITH_TIMEOUT(current.readerArrived(), kTimeoutMs);
        QCoreApplication::processEvents();
        QCOMPARE(ready.count(), 0);
        current.release(pngBytes(Qt::blue));
        QTRY_VERIFY_WITH_TIMEOUT(other.readerArrived(), kTimeoutMs);
        other.release(pngBytes(Qt::green));

        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 2, kTimeoutMs);
        QTRY_VERIFY(thumbnailer.shutdownComplete());
        QCoreApplication::processEvents();
        QCOMPARE(ready.count(), 2);
        QMap<quint64, QColor> centres;
        for (const QList<QVariant>& signal : std::as_const(ready))
            centres.insert(itemOf(signal), resultOf(signal).image.pixelColor(60, 34));
        QCOMPARE(centres.size(), 2);
        QCOMPARE(centres.value(1), QColor(Qt::blue));
        QCOMPARE(centres.value(2), QColor(Qt::green));
    }

    void oneJobRunsAtATime() {
        MediaThumbnailer thumbnailer;
        QSignalSpy ready(&thumbnailer, &MediaThumbnailer::thumbnailReady);
        HeldMediaFile a(QStringLiteral("one-a.png"));
        HeldMediaFile b(QStringLiteral("one-b.png"));
        HeldMediaFile c(QStringLiteral("one-c.png"));
        requestStill(thumbnailer, 1, a.path());
        requestStill(thumbnailer, 2, b.path());
        requestStill(thumbnailer, 3, c.path());

        QTRY_VERIFY_WITH_TIMEOUT(a.readerArrived(), kTimeoutMs);
        // Time enough for a second thread to have taken the next job.
        QTest::qWait(200);
        QVERIFY(!b.readerArrived());
        // A job still waiting in the queue is withdrawn by the cancel; one already running
        // would stay blocked in its held file, so the thumbnailer would never go idle.
        thumbnailer.cancelThumbnail(3);

        a.release(pngBytes(Qt::red));
        QTRY_VERIFY_WITH_TIMEOUT(b.readerArrived(), kTimeoutMs);
        b.release(pngBytes(Qt::red));
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 2, kTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(thumbnailer.shutdownComplete(), kTimeoutMs);
        QVERIFY(!c.readerArrived());

        requestStill(thumbnailer, 3, c.path());
        QTRY_VERIFY_WITH_TIMEOUT(c.readerArrived(), kTimeoutMs);
        c.release(pngBytes(Qt::red));
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 3, kTimeoutMs);
        QTRY_VERIFY(thumbnailer.shutdownComplete());
    }

    void aCancelledJobDeliversNothing() {
        MediaThumbnailer thumbnailer;
        QSignalSpy ready(&thumbnailer, &MediaThumbnailer::thumbnailReady);
        HeldMediaFile held(QStringLiteral("cancel.png"));
        requestStill(thumbnailer, 1, held.path());
        QTRY_VERIFY_WITH_TIMEOUT(held.readerArrived(), kTimeoutMs);
        thumbnailer.cancelThumbnail(1);
        held.release(pngBytes(Qt::red));
        QTRY_VERIFY_WITH_TIMEOUT(thumbnailer.shutdownComplete(), kTimeoutMs);
        QCoreApplication::processEvents();
        QCOMPARE(ready.count(), 0);

        requestStill(thumbnailer, 1, stillImage());
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, kTimeoutMs);
    }

    // Queued jobs leave the pool at once; the running one ends when its wait ends.
    void shutdownDropsQueuedJobsAndRefusesNewOnes() {
        MediaThumbnailer thumbnailer;
        QSignalSpy ready(&thumbnailer, &MediaThumbnailer::thumbnailReady);
        HeldMediaFile running(QStringLiteral("shutdown-running.png"));
        HeldMediaFile queued(QStringLiteral("shutdown-queued.png"));
        HeldMediaFile alsoQueued(QStringLiteral("shutdown-also-queued.png"));
        requestStill(thumbnailer, 1, running.path());
        requestStill(thumbnailer, 2, queued.path());
        requestStill(thumbnailer, 3, alsoQueued.path());
        QTRY_VERIFY_WITH_TIMEOUT(running.readerArrived(), kTimeoutMs);

        thumbnailer.requestShutdown();
        QVERIFY(!thumbnailer.shutdownComplete());
        requestStill(thumbnailer, 4, stillImage());
        running.release(pngBytes(Qt::red));
        QTRY_VERIFY_WITH_TIMEOUT(thumbnailer.shutdownComplete(), kTimeoutMs);
        QCoreApplication::processEvents();
        QCOMPARE(ready.count(), 0);
        QVERIFY(!queued.readerArrived());
        QVERIFY(!alsoQueued.readerArrived());
    }

    // A request replaced many times while the thread is busy ends without any result, and the
    // pool is idle once the busy job and the one queued behind them end.
    void replacedQueuedJobsLeaveThePool() {
        MediaThumbnailer thumbnailer;
        QSignalSpy ready(&thumbnailer, &MediaThumbnailer::thumbnailReady);
        HeldMediaFile a(QStringLiteral("churn-a.png"));
        HeldMediaFile b(QStringLiteral("churn-b.png"));
        requestStill(thumbnailer, 1, a.path());
        QTRY_VERIFY_WITH_TIMEOUT(a.readerArrived(), kTimeoutMs);
        const QString missing = scratchPath(QStringLiteral("churn-missing.png"));
        for (int i = 0; i < 1000; ++i) {
            requestStill(thumbnailer, 3, missing + QString::number(i % 2));
        }
        thumbnailer.cancelThumbnail(3);
        requestStill(thumbnailer, 2, b.path());
        a.release(pngBytes(Qt::red));
        QTRY_VERIFY_WITH_TIMEOUT(b.readerArrived(), kTimeoutMs);
        b.release(pngBytes(Qt::red));
        QTRY_VERIFY_WITH_TIMEOUT(thumbnailer.shutdownComplete(), kTimeoutMs);
        QTRY_COMPARE(ready.count(), 2);
    }
};

TAVRIN_TEST(TestThumbnailer)
#include "tst_thumbnailer.moc"
