#include "common/tavrin_test.h"
#include "dual_deck_test_support.h"

#include "player/bgm_playback.h"

#include <QtTest>

#include <atomic>
#include <memory>

using namespace tavrin::test::player;
using Status = BgmPlayback::Status;

namespace {

GstBusSyncReply keepLevelsOffTheBus(GstBus*, GstMessage* message, gpointer) {
    return GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT ? GST_BUS_DROP : GST_BUS_PASS;
}

// Counts the ends of stream the pipeline posts (in the posting thread, before they queue).
bool settles(BgmPlayback& bgm) {
    return pollUntil([&] { bgm.pollBus(); }, [&] { return bgm.status() != Status::Loading; });
}

}  // namespace

class TestBgmPlayback : public QObject {
    Q_OBJECT

    QString music_;

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        music_ = makeClip(QStringLiteral("bgm.wav"), QColor(), 660, 4);
        QVERIFY(!music_.isEmpty());
    }

    void transportParksAtInAndClampsSeeks() {
        BgmPlayback bgm;
        QVERIFY(bgm.initialize(keepLevelsOffTheBus, nullptr));
        QVERIFY(!bgm.initialize(keepLevelsOffTheBus, nullptr));
        QCOMPARE(bgm.stop(), int(BgmPlayback::NothingToStop));
        QCOMPARE(bgm.status(), Status::Idle);

        // OUT equal to IN is refused and changes nothing.
        QVERIFY(!bgm.load(music_, 1000, 1000));
        QCOMPARE(bgm.status(), Status::Idle);

        QVERIFY(bgm.load(music_, 1000, 3000));
        QVERIFY(settles(bgm));
        QCOMPARE(bgm.status(), Status::Ready);
        QVERIFY(bgm.hasAudio());
        QVERIFY(bgm.play());
        QCOMPARE(bgm.status(), Status::Playing);
        QVERIFY(bgm.seek(200));
        QVERIFY(pollUntil({}, [&] {
            const qint64 position = bgm.positionMs();
            return position >= 1000 && position < 1500;
        }));
        QVERIFY(bgm.pause());
        QCOMPARE(bgm.status(), Status::Paused);
        QVERIFY(bgm.seek(9000));
        QVERIFY(pollUntil(
            {}, [&] { return bgm.positionMs() == 3000; }, 10000));
        QCOMPARE(bgm.stop(), int(BgmPlayback::StoppedOrCleared));
        QCOMPARE(bgm.status(), Status::Stopped);
        QCOMPARE(bgm.positionMs(), 1000);

        // Played to OUT: an end of stream, and no error is overwritten by it.
        QVERIFY(bgm.seek(2800));
        QVERIFY(bgm.play());
        QString text;
        QVERIFY(pollUntil([&] { bgm.pollBus(); },
                          [&] { return bgm.takeEvent(text) == PlayerEvent::EndOfStream; }));
        QCOMPARE(bgm.status(), Status::Playing);
        QVERIFY(bgm.shutdown());
    }

    void loadFailures_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("offline");
        QTest::addColumn<QString>("detail");
        QTest::newRow("missing file")
            << QStringLiteral("/nowhere/music.wav") << true
            << QStringLiteral("Media offline: the file is missing or did not respond in time.");
        QTest::newRow("no audio stream")
            << QStringLiteral("video-only") << false
            << QStringLiteral("No playable audio stream was found in the BGM item.");
        QTest::newRow("previous source still stopping")
            << QStringLiteral("held-stop") << false
            << QStringLiteral("The previous BGM source is still stopping.");
    }
    void loadFailures() {
        QFETCH(QString, path);
        QFETCH(bool, offline);
        QFETCH(QString, detail);
        if (path == QLatin1String("video-only"))
            path = makeClip(QStringLiteral("silent.avi"), QColor(0, 0, 255), 0, 2);
        BgmPlayback bgm;
        QVERIFY(bgm.initialize(keepLevelsOffTheBus, nullptr));
        std::unique_ptr<StopBlocker> blocker;
        int deadlineMs = 10000;
        if (path == QLatin1String("held-stop")) {
            // The source playing now does not let go; the next load outlives its deadline (the
            // test's is 0 ms instead of 10 s).
            QVERIFY(bgm.load(music_, 0, -1));
            QVERIFY(settles(bgm));
            QVERIFY(bgm.play());
            blocker = std::make_unique<StopBlocker>(bgm.pipeline(), StopBlocker::Mode::Hold);
            path = music_;
            deadlineMs = 0;
        }
        QVERIFY(bgm.load(path, 0, -1, deadlineMs));
        QVERIFY(settles(bgm));
        QCOMPARE(bgm.status(), Status::Error);
        QCOMPARE(bgm.mediaOffline(), offline);
        QCOMPARE(bgm.errorDetail(), detail);
        QVERIFY(!bgm.play());
        if (blocker) {
            QVERIFY(bgm.retirementPending());
            blocker->release();
        }
        // Stop on an error clears it.
        QCOMPARE(bgm.stop(), int(BgmPlayback::StoppedOrCleared));
        QCOMPARE(bgm.status(), Status::Idle);
        QVERIFY(pollUntil({}, [&] { return !bgm.retirementPending(); }));
        QVERIFY(bgm.shutdown());
    }

    // The item reaches its end and the end of stream is queued, unread, when a repeat seeks back
    // to IN or STOP parks there: the flush voids that end, and only the next play-through's end
    // is reported. Read later, the old end cut the next pass short after one poll.
    void endOfStreamQueuedBeforeAFlushIsVoid_data() {
        QTest::addColumn<bool>("stop");
        QTest::newRow("seek back to IN") << false;
        QTest::newRow("stop at IN") << true;
    }
    void endOfStreamQueuedBeforeAFlushIsVoid() {
        QFETCH(bool, stop);
        BgmPlayback bgm;
        QVERIFY(bgm.initialize(keepLevelsOffTheBus, nullptr));
        QVERIFY(bgm.load(music_, 3000, 3600));
        QVERIFY(settles(bgm));
        QVERIFY(bgm.play());
        // The pass has played to its end; the poll has not read that yet.
        QVERIFY(pollUntil({}, [&] { return bgm.positionMs() >= 3580; }));
        if (stop) {
            QCOMPARE(bgm.stop(), int(BgmPlayback::StoppedOrCleared));
            QCOMPARE(bgm.status(), Status::Stopped);
        } else {
            QVERIFY(bgm.seek(0));
        }
        bgm.pollBus();
        QString text;
        QCOMPARE(bgm.takeEvent(text), PlayerEvent::None);
        if (stop)
            QVERIFY(bgm.play());
        QVERIFY(pollUntil([&] { bgm.pollBus(); },
                          [&] { return bgm.takeEvent(text) == PlayerEvent::EndOfStream; }));
        QVERIFY(bgm.shutdown());
    }

    void busErrorsMarkOfflineAndEndOfStreamKeepsThem() {
        BgmPlayback bgm;
        QVERIFY(bgm.initialize(keepLevelsOffTheBus, nullptr));
        QVERIFY(bgm.load(music_, 0, -1));
        QVERIFY(settles(bgm));
        QVERIFY(bgm.play());
        GstElement* playbin = bgm.pipeline();
        GST_ELEMENT_ERROR(playbin, RESOURCE, NOT_FOUND, ("Resource not found."), (nullptr));
        gst_element_post_message(playbin, gst_message_new_eos(GST_OBJECT(playbin)));
        QVERIFY(pollUntil([&] { bgm.pollBus(); }, [&] { return bgm.status() == Status::Error; }));
        QVERIFY(bgm.mediaOffline());
        QString text;
        QCOMPARE(bgm.takeEvent(text), PlayerEvent::Error);
        QCOMPARE(text, QStringLiteral("Resource not found."));
        QCOMPARE(bgm.takeEvent(text), PlayerEvent::None);
        QVERIFY(bgm.shutdown());
    }

    void unconfirmedShutdownKeepsThePipeline() {
        auto* bgm = new BgmPlayback;
        QVERIFY(bgm->initialize(keepLevelsOffTheBus, nullptr));
        GstElement* playbin = GST_ELEMENT(gst_object_ref(bgm->pipeline()));
        StopBlocker blocker(playbin, StopBlocker::Mode::Refuse);
        QVERIFY(gst_element_set_state(playbin, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE);
        QTest::ignoreMessage(QtWarningMsg, "BGM playbin rejected GST_STATE_NULL");
        QVERIFY(!bgm->shutdown());
        QTest::ignoreMessage(QtWarningMsg, "BGM playbin rejected GST_STATE_NULL");
        QTest::ignoreMessage(
            QtWarningMsg,
            "Skipping unsafe BGM playback release after shutdown could not be confirmed");
        delete bgm;
        QVERIFY(GST_OBJECT_REFCOUNT_VALUE(playbin) >= 2);
        blocker.release();
        gst_element_set_state(playbin, GST_STATE_NULL);
    }
};

TAVRIN_TEST(TestBgmPlayback)
#include "tst_bgm_playback.moc"
