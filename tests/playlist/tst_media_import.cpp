#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <gst/gst.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "common/tavrin_test.h"
#include "media_fixtures.h"
#include "playlist/media_duration_probe.h"
#include "playlist/media_import_queue.h"
#include "playlist/playlist_model.h"
#include "playlist_test_support.h"

using namespace media_fixtures;

namespace {

// A probe that answers from the real one but holds each call until the test lets it go, so a
// test can act while an analysis runs. Shared with the worker, which may outlive the test.
class HeldProbe {
public:
    static std::shared_ptr<HeldProbe> create() { return std::make_shared<HeldProbe>(); }

    static MediaImportQueue::ProbeFunction function(const std::shared_ptr<HeldProbe>& self) {
        return [self](const QString& path) { return self->probe(path); };
    }

    int started() const {
        std::lock_guard lock(m_mutex);
        return m_started;
    }

    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
    }

private:
    MediaDurationProbeResult probe(const QString& path) {
        std::unique_lock lock(m_mutex);
        ++m_started;
        m_changed.wait(lock, [this] { return m_released; });
        lock.unlock();
        return probeMediaDuration(path);
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_started = 0;
    bool m_released = false;
};

}  // namespace

class TestMediaImport : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(gst_init_check(nullptr, nullptr, nullptr)); }

    void probesRealMedia_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("succeeded");
        QTest::addColumn<int>("mediaType");
        QTest::addColumn<bool>("timed");
        // The file whose length (as ffprobe reads it) the probe gives: the file itself, or for
        // an MP3 the sound it was encoded from, since ffprobe counts the encoder's delay and
        // padding in.
        QTest::addColumn<QString>("lengthOf");

        QTest::newRow("h264 with aac") << videoWithSound() << true << int(PlaylistMediaType::Video)
                                       << true << videoWithSound();
        QTest::newRow("colour bars")
            << colourBars() << true << int(PlaylistMediaType::Video) << true << colourBars();
        QTest::newRow("wav tone") << tone() << true << int(PlaylistMediaType::Audio) << true
                                  << tone();
        QTest::newRow("mp3 with cover art")
            << toneWithCoverArt() << true << int(PlaylistMediaType::Audio) << true << tone();
        QTest::newRow("png") << stillImage() << true << int(PlaylistMediaType::StillImage) << false
                             << QString();
        QTest::newRow("truncated mp4") << truncatedVideo() << false << -1 << false << QString();
        QTest::newRow("text named mp4") << textAsVideo() << false << -1 << false << QString();
        QTest::newRow("missing file")
            << scratchPath(QStringLiteral("absent.mp4")) << false << -1 << false << QString();
    }

    void probesRealMedia() {
        QFETCH(QString, path);
        QFETCH(bool, succeeded);
        QFETCH(int, mediaType);
        QFETCH(bool, timed);
        QFETCH(QString, lengthOf);
        QVERIFY(!path.isEmpty());

        const MediaDurationProbeResult result = probeMediaDuration(path);
        QCOMPARE(result.succeeded, succeeded);
        if (mediaType >= 0) {
            QCOMPARE(int(result.mediaType), mediaType);
        }
        QCOMPARE(result.stillImage, result.mediaType == PlaylistMediaType::StillImage);
        QCOMPARE(result.durationMs.has_value(), timed);
        if (timed) {
            QCOMPARE(*result.durationMs, ffprobeDurationMs(lengthOf));
        }
        QCOMPARE(result.errorDetail.isEmpty(), succeeded);
    }

    void refusesBadStillDurationsAndLateEnqueues_data() {
        QTest::addColumn<qint64>("durationMs");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("zero") << qint64(0) << false;
        QTest::newRow("negative") << qint64(-5) << false;
        QTest::newRow("one") << qint64(1) << true;
    }

    void refusesBadStillDurationsAndLateEnqueues() {
        QFETCH(qint64, durationMs);
        QFETCH(bool, accepted);
        PlaylistModel model;
        MediaImportQueue queue(&model, nullptr, probeMediaDuration);
        const quint64 id = queue.enqueue(stillImage(), 1, durationMs);
        QCOMPARE(id != 0, accepted);
        QCOMPARE(model.itemCount(1), accepted ? 1 : 0);

        queue.requestShutdown();
        QCOMPARE(queue.enqueue(stillImage(), 1), quint64(0));
        QCOMPARE(model.itemCount(1), 0);  // the pending item went with the shutdown
        QTRY_VERIFY_WITH_TIMEOUT(queue.shutdownComplete(), 30000);
    }

    void completesEachKind_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<std::optional<qint64>>("stillDurationMs");
        QTest::addColumn<int>("mediaType");
        QTest::addColumn<std::optional<qint64>>("outPointMs");

        QTest::newRow("video") << videoWithSound() << std::optional<qint64>()
                               << int(PlaylistMediaType::Video)
                               << std::optional<qint64>(ffprobeDurationMs(videoWithSound()));
        QTest::newRow("png with a display duration")
            << stillImage() << std::optional<qint64>(5000) << int(PlaylistMediaType::StillImage)
            << std::optional<qint64>(5000);
        QTest::newRow("png without a duration")
            << stillImage() << std::optional<qint64>() << int(PlaylistMediaType::StillImage)
            << std::optional<qint64>();
    }

    void completesEachKind() {
        QFETCH(QString, path);
        QFETCH(std::optional<qint64>, stillDurationMs);
        QFETCH(int, mediaType);
        QFETCH(std::optional<qint64>, outPointMs);

        PlaylistModel model;
        MediaImportQueue queue(&model, nullptr, probeMediaDuration);
        QSignalSpy failed(&queue, &MediaImportQueue::importsFailed);
        const quint64 id = queue.enqueue(path, 1, stillDurationMs);
        QVERIFY(id != 0);
        QVERIFY(queue.hasPendingImports());
        QCOMPARE(model.itemConversionState(id)->stage,
                 PlaylistItemConversionStage::AnalysisWaiting);

        QTRY_VERIFY_WITH_TIMEOUT(!queue.hasPendingImports(), 30000);
        const std::optional<PlaylistItemState> item = model.itemState(id);
        QVERIFY(item);
        QCOMPARE(int(item->mediaType), mediaType);
        QCOMPARE(item->settings.outPointMs, outPointMs);
        QVERIFY(!model.itemConversionInProgress(id));
        QCOMPARE(failed.count(), 0);
    }

    // One report for a batch, after its last file: two failures, one success in between.
    void reportsTheFailuresOfABatchOnce() {
        PlaylistModel model;
        MediaImportQueue queue(&model, nullptr, probeMediaDuration);
        QSignalSpy failed(&queue, &MediaImportQueue::importsFailed);

        const QString vanishing = scratchPath(QStringLiteral("vanishing.png"));
        QVERIFY(QFile::copy(stillImage(), vanishing));
        const quint64 text = queue.enqueue(textAsVideo(), 1);
        const quint64 video = queue.enqueue(videoWithSound(), 1);
        const quint64 gone = queue.enqueue(vanishing, 1);
        QVERIFY(text && video && gone);
        QVERIFY(QFile::remove(vanishing));

        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 60000);
        const QStringList entries = failed.at(0).at(0).toStringList();
        QCOMPARE(entries.size(), 2);
        QVERIFY2(entries.at(0).startsWith(QStringLiteral("notes.mp4: ")), qPrintable(entries[0]));
        QVERIFY(entries.at(0).size() > QStringLiteral("notes.mp4: ").size());
        QCOMPARE(entries.at(1), QStringLiteral("vanishing.png: The media file does not exist."));
        QVERIFY(!model.itemState(text));
        QVERIFY(!model.itemState(gone));
        QCOMPARE(int(model.itemState(video)->mediaType), int(PlaylistMediaType::Video));
        QVERIFY(!queue.hasPendingImports());

        // A later batch reports only its own failure: a second report of the first batch would
        // have come before it.
        const QString again = scratchPath(QStringLiteral("again.png"));
        QVERIFY(QFile::copy(stillImage(), again));
        QVERIFY(queue.enqueue(again, 1));
        QVERIFY(QFile::remove(again));
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 2, 60000);
        QCOMPARE(failed.at(1).at(0).toStringList(),
                 QStringList{QStringLiteral("again.png: The media file does not exist.")});
    }

    void rejectsANonStillForAStillDuration() {
        PlaylistModel model;
        MediaImportQueue queue(&model, nullptr, probeMediaDuration);
        QSignalSpy failed(&queue, &MediaImportQueue::importsFailed);
        const quint64 id = queue.enqueue(videoWithSound(), 1, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 30000);
        QCOMPARE(failed.at(0).at(0).toStringList(),
                 QStringList{QStringLiteral(
                     "clip.mp4: The selected PNG/JPEG file is not a playable still image.")});
        QVERIFY(!model.itemState(id));
    }

    void reportsAProbeThatThrows() {
        PlaylistModel model;
        MediaImportQueue queue(&model, nullptr, [](const QString&) -> MediaDurationProbeResult {
            throw std::runtime_error("decoder blew up");
        });
        QSignalSpy failed(&queue, &MediaImportQueue::importsFailed);
        queue.enqueue(stillImage(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 30000);
        QCOMPARE(failed.at(0).at(0).toStringList(),
                 QStringList{QStringLiteral("still.png: Media analysis failed unexpectedly.")});
    }

    // The worker's result for an item removed while it was being analysed is dropped.
    void removingAnItemMidProbeChangesNothingLater() {
        PlaylistModel model;
        auto held = HeldProbe::create();
        MediaImportQueue queue(&model, nullptr, HeldProbe::function(held));
        QSignalSpy failed(&queue, &MediaImportQueue::importsFailed);
        const quint64 removed = queue.enqueue(textAsVideo(), 1);
        const quint64 kept = queue.enqueue(stillImage(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(held->started(), 1, 30000);
        QCOMPARE(model.itemConversionState(removed)->stage, PlaylistItemConversionStage::Analyzing);

        QVERIFY(model.removeItem(removed));
        playlist_test::SignalLog log(&model);
        held->release();
        QTRY_VERIFY_WITH_TIMEOUT(!queue.hasPendingImports(), 30000);
        QTRY_VERIFY(queue.shutdownComplete());
        // Only the other item changed; the failed analysis of the removed one left no trace.
        const QStringList changes = log.take();
        QVERIFY(changes.contains(QStringLiteral("itemReplaced(%1)").arg(kept)));
        for (const QString& change : changes) {
            QVERIFY2(change.contains(QStringLiteral("(%1").arg(kept)), qPrintable(change));
        }
        QCOMPARE(failed.count(), 0);
        QCOMPARE(model.itemCount(1), 1);
    }

    void modelResetDropsTheQueueWithoutAReport() {
        PlaylistModel model;
        auto held = HeldProbe::create();
        MediaImportQueue queue(&model, nullptr, HeldProbe::function(held));
        QSignalSpy failed(&queue, &MediaImportQueue::importsFailed);
        queue.enqueue(textAsVideo(), 1);
        queue.enqueue(truncatedVideo(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(held->started(), 1, 30000);

        Q_EMIT model.modelReset();
        QVERIFY(!queue.hasPendingImports());
        playlist_test::SignalLog log(&model);
        held->release();
        QTRY_VERIFY_WITH_TIMEOUT(queue.shutdownComplete(), 30000);

        // An import queued now runs after anything the reset left behind would have.
        const quint64 later = queue.enqueue(stillImage(), 1);
        QVERIFY(later);
        QTRY_VERIFY_WITH_TIMEOUT(!queue.hasPendingImports() && queue.shutdownComplete(), 30000);
        QCOMPARE(held->started(), 2);
        QCOMPARE(failed.count(), 0);
        QVERIFY(model.itemState(later));
        const QStringList changes = log.take();
        QVERIFY(!changes.isEmpty());
        for (const QString& change : changes)
            QVERIFY2(change.contains(QStringLiteral("(%1").arg(later)), qPrintable(change));
    }

    void cancelAllRemovesThePendingItems() {
        PlaylistModel model;
        auto held = HeldProbe::create();
        MediaImportQueue queue(&model, nullptr, HeldProbe::function(held));
        QSignalSpy failed(&queue, &MediaImportQueue::importsFailed);
        queue.enqueue(stillImage(), 1);
        queue.enqueue(videoWithSound(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(held->started(), 1, 30000);
        QVERIFY(!queue.shutdownComplete());

        queue.requestShutdown();
        QCOMPARE(model.itemCount(1), 0);
        QVERIFY(!queue.hasPendingImports());
        held->release();
        QTRY_VERIFY_WITH_TIMEOUT(queue.shutdownComplete(), 30000);
        QCOMPARE(failed.count(), 0);
    }

    // A worker that outlives its queue still has its entry to write into.
    void aQueueMayGoWhileItsWorkerRuns() {
        PlaylistModel model;
        auto held = HeldProbe::create();
        {
            MediaImportQueue queue(&model, nullptr, HeldProbe::function(held));
            queue.enqueue(stillImage(), 1);
            QTRY_COMPARE_WITH_TIMEOUT(held->started(), 1, 30000);
        }
        QCOMPARE(model.itemCount(1), 0);
        held->release();
    }

    void aQueueWithoutItsModelRefuses() {
        auto* model = new PlaylistModel;
        MediaImportQueue queue(model, nullptr, probeMediaDuration);
        delete model;
        QCOMPARE(queue.enqueue(stillImage(), 1), quint64(0));
        QVERIFY(!queue.hasPendingImports());
        QVERIFY(queue.shutdownComplete());
    }
};

TAVRIN_TEST(TestMediaImport)
#include "tst_media_import.moc"
