// Loading and unloading the EDIT player: the asynchronous stop and preparation, the load
// deadline, offline media, the event rules and the safe release.

#include "audio_routing/edit_pfl_feed.h"
#include "common/tavrin_test.h"
#include "edit/edit_player.h"
#include "edit_test_support.h"

#include <gst/gst.h>

#include <QTest>

#include <atomic>

using namespace tavrin::test::edit;

namespace {

const QString kOfflineText =
    QStringLiteral("Media offline: the file is missing or did not respond in time.");

}  // namespace

// The player reports nothing by itself here: tickUntil drives it until a condition holds, and the
// outcome is read from its state and from takeEvent.
class TestEditPlayerLoad : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { initialize(); }

    void loadReachesMediaWithTheFilesDuration_data() {
        QTest::addColumn<QString>("path");
        QTest::newRow("H.264 60 fps with sound") << redClip60();
        QTest::newRow("VP8 25 fps") << vp8Clip25();
        QTest::newRow("WAV tone") << toneWav();
        QTest::newRow("PNG") << redPng();
    }
    void loadReachesMediaWithTheFilesDuration() {
        QFETCH(QString, path);
        QVERIFY(!path.isEmpty());
        EditPlayer player(nullptr);
        QVERIFY(player.isAvailable());
        QVERIFY(!player.hasMedia());
        QVERIFY(player.load(path));
        // A successful load means the file was accepted. The player is busy at once, and the media
        // counts as present only after later ticks.
        QVERIFY(player.isBusy());
        QVERIFY(!player.hasMedia());
        QVERIFY(tickUntil(
            player, [&] { return player.hasMedia(); }, 10'000));
        QVERIFY(!player.isBusy());
        QString text;
        QCOMPARE(player.takeEvent(text), int(EditPlayer::None));
        const qint64 expected = discovererDurationMs(path);
        // Without a positive duration to compare with, the row checks just that the file loads.
        // The 40 ms allowed are one frame at 25 fps.
        if (expected > 0)
            QVERIFY2(
                qAbs(player.durationMs() - expected) <= 40,
                qPrintable(QStringLiteral("%1 against %2").arg(player.durationMs()).arg(expected)));
        QVERIFY(shutDown(player));
    }

    void missingFileIsOfflineUntilUnloaded() {
        EditPlayer player(nullptr);
        // Even a missing file is accepted at first; the failure arrives later as a state and an
        // event.
        QVERIFY(player.load(QStringLiteral("/nonexistent/edit/clip.mp4")));
        QVERIFY(tickUntil(player, [&] { return !player.isBusy(); }));
        QVERIFY(!player.hasMedia());
        QVERIFY(player.mediaOffline());
        QString text;
        QCOMPARE(player.takeEvent(text), int(EditPlayer::MediaOffline));
        QCOMPARE(text, kOfflineText);
        // An event is handed out once.
        QCOMPARE(player.takeEvent(text), int(EditPlayer::None));
        QVERIFY(text.isEmpty());
        player.unload();
        // The offline state is cleared by the unload itself, while the player may stay busy a
        // little longer.
        QVERIFY(!player.mediaOffline());
        QVERIFY(tickUntil(player, [&] { return !player.isBusy(); }));
        QVERIFY(shutDown(player));
    }

    void refusesWithoutAPathOrAfterShutdown() {
        EditPlayer player(nullptr);
        QVERIFY(!player.load(QString()));
        QVERIFY(!player.isBusy());
        // Nothing loaded: the media operations refuse and the frame arithmetic has defaults.
        QVERIFY(!player.play());
        QVERIFY(!player.seek(0));
        QCOMPARE(player.positionMs(), qint64(-1));
        QCOMPARE(player.durationMs(), qint64(-1));
        QVERIFY(!player.captureStillFrame());
        // A recognisable value shows that the refused call leaves its output argument alone.
        std::int64_t untouched = 1234;
        QVERIFY(!player.stopForwardScan(true, false, untouched));
        QCOMPARE(untouched, std::int64_t(1234));
        // From here the refusals have another cause: the shutdown is complete, so even a valid
        // file is turned down.
        QVERIFY(shutDown(player));
        QVERIFY(!player.isAvailable());
        QVERIFY(!player.load(toneWav()));
        QVERIFY(!player.unload());
    }

    void loadDuringAStopIsPreparedAfterIt() {
        EditPlayer player(nullptr);
        GstElement* gate = makeGate(true, false);
        // Set before the first load, so the gate is part of the chain whose stop it is going to
        // hold.
        g_object_set(player.pipeline(), "audio-filter", gate, nullptr);
        QVERIFY(loadAndWait(player, toneWav()));

        QVERIFY(player.load(vp8Clip25()));
        // Once the gate has been reached, the stop of the first file is certainly under way and
        // cannot finish by itself.
        QVERIFY(tickUntil(player, [&] { return reachedHold(gate); }));
        // The stop is held: the new file waits for it.
        player.processBusMessages();
        QVERIFY(player.isBusy());
        QVERIFY(!player.hasMedia());
        // The old file's duration is already gone, although its pipeline has not finished
        // stopping.
        QCOMPARE(player.durationMs(), qint64(-1));

        releaseGate(gate);
        // Letting the gate go is all it takes: the waiting file is prepared without a second load
        // call.
        QVERIFY(tickUntil(
            player, [&] { return player.hasMedia(); }, 10'000));
        QVERIFY(qAbs(player.durationMs() - discovererDurationMs(vp8Clip25())) <= 40);
        QString text;
        QCOMPARE(player.takeEvent(text), int(EditPlayer::None));
        QVERIFY(shutDown(player));
        gst_object_unref(gate);
    }

    void stopThatNeverConfirmsMakesTheDeckUnusable() {
        // On the heap, because the test deletes the player itself and then looks at what is left
        // of the pipeline.
        auto* player = new EditPlayer(nullptr);
        GstElement* gate = makeGate(true, true);
        g_object_set(player->pipeline(), "audio-filter", gate, nullptr);
        QVERIFY(loadAndWait(*player, toneWav()));

        QVERIFY(player->load(toneWav()));
        QString text;
        int kind = EditPlayer::None;
        // Polls for the first event of any kind. The wait is longer than elsewhere because the
        // player has to give up on the held stop first.
        QVERIFY(tickUntil(
            *player,
            [&] {
                kind = player->takeEvent(text);
                return kind != EditPlayer::None;
            },
            15'000));
        QCOMPARE(kind, int(EditPlayer::Error));
        QCOMPARE(text, QStringLiteral("The previous EDIT source is still stopping."));
        QVERIFY(!player->isBusy() || !player->hasMedia());

        // The stop then fails for good: the deck refuses every load from now on.
        releaseGate(gate);
        // takeEvent clears the text when there is no event, so the loop goes on until exactly this
        // message is handed out.
        QVERIFY(tickUntil(*player, [&] {
            player->takeEvent(text);
            return text == QStringLiteral("Could not stop the EDIT pipeline.");
        }));
        QVERIFY(!player->load(toneWav()));
        QVERIFY(!player->load(vp8Clip25()));
        QVERIFY(!player->hasMedia());
        // Its shutdown completes at once but releases nothing of the pipeline.
        player->requestShutdown();
        QVERIFY(player->shutdownComplete());
        GstElement* pipeline = player->pipeline();
        // The test's own reference keeps the pipeline alive, so its count can still be read after
        // the delete. An unchanged count shows that the player gave up none of its references.
        gst_object_ref(pipeline);
        const int before = GST_OBJECT_REFCOUNT_VALUE(pipeline);
        delete player;
        QCOMPARE(GST_OBJECT_REFCOUNT_VALUE(pipeline), before);
        gst_object_unref(pipeline);
    }

    void eventPrecedence() {
        // An error from the pipeline ends the load; a later end of stream does not hide it.
        EditPlayer player(nullptr);
        QVERIFY(loadAndWait(player, toneWav()));
        GstElement* pipeline = player.pipeline();
        // Posts the error on the bus as a failing element would, so it takes the player's normal
        // path through processBusMessages.
        gst_element_post_message(
            pipeline,
            gst_message_new_error(
                GST_OBJECT(pipeline),
                g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, "broken frame"),
                "test"));
        player.processBusMessages();
        // The media is gone as soon as the message has been handled; the stop itself may take
        // further ticks.
        QVERIFY(!player.hasMedia());
        QVERIFY(!player.mediaOffline());
        QVERIFY(tickUntil(player, [&] { return !player.isBusy(); }));
        QString text;
        // The event was kept while the pipeline was stopping and carries the text of the error.
        QCOMPARE(player.takeEvent(text), int(EditPlayer::Error));
        QCOMPARE(text, QStringLiteral("broken frame"));

        // A missing file after an error still reports as offline once the error was taken.
        QVERIFY(player.load(QStringLiteral("/nonexistent/second.wav")));
        QVERIFY(tickUntil(player, [&] { return !player.isBusy(); }));
        QCOMPARE(player.takeEvent(text), int(EditPlayer::MediaOffline));
        QVERIFY(shutDown(player));
    }

    void shutdownReleasesOnlyAfterAConfirmedStop() {
        auto* player = new EditPlayer(nullptr);
        QVERIFY(loadAndWait(*player, redClip60()));
        QVERIFY(player->play());
        GstElement* pipeline = player->pipeline();
        // Static: a shutdown that outlives a failed wait may still let the pipeline go.
        static std::atomic<bool> finalized;
        // Reset by hand, because a static keeps its value if the test runs more than once.
        finalized = false;
        // A weak reference reports the end of the pipeline without keeping it alive. The flag is
        // atomic because the last reference may be dropped on another thread.
        g_object_weak_ref(
            G_OBJECT(pipeline),
            [](gpointer data, GObject*) { *static_cast<std::atomic<bool>*>(data) = true; },
            &finalized);
        player->requestShutdown();
        // The refusal starts with the request, before the stop is confirmed.
        QVERIFY(!player->isAvailable());
        QVERIFY(!player->load(toneWav()));
        QVERIFY(tickUntil(*player, [&] { return player->shutdownComplete(); }));
        delete player;
        // Waiting for the confirmed stop before the delete is what lets the pipeline go
        // completely; in the failed-stop case above it is kept instead.
        QVERIFY(finalized);
    }
};

TAVRIN_TEST(TestEditPlayerLoad)
#include "tst_edit_player_load.moc"
