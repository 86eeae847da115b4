/*
 * Checks how a deck source session cues, plays, seeks and empties, using real GStreamer pipelines
 * and short test clips. Most tests follow one path: prepare() accepts a cue as Preparing, the
 * fixture's settle() waits for its outcome, and only then are transport calls such as seek(),
 * setRate() and setFileState() expected to succeed. Emptying or re-cueing a used deck swaps in a
 * fresh playbin and leaves the old one on a list of retired pipelines, whose asynchronous stops
 * the tests wait for. Where pictures matter, the tests also look at the compositor that the deck
 * feeds.
 */
#include "common/tavrin_test.h"
#include "deck_test_support.h"
#include "engine/compositor/compositor_test_levels.h"

#include "compositor/program_gpu_compositor.h"
#include "decks/async_pipeline_stop.h"
#include "decks/deck_source_session.h"

#include <gst/gst.h>

#include <QDir>
#include <QtTest>

#include <mutex>
#include <set>

using namespace tavrin::test::compositor;
using namespace tavrin::test::decks;
using State = DeckSourceSession::PreparationState;

namespace {

// Upper limit for the polling waits. They return as soon as their condition holds, so a large
// value only costs time when a test fails.
constexpr int kWaitMs = 20000;

// The rate of the segment the video sink plays; the audio chain's tempo element hides it.
double segmentRate(GstElement* playbin) {
    GstQuery* query = gst_query_new_segment(GST_FORMAT_TIME);
    // Stays 0.0 if the query goes unanswered, which matches none of the rates the tests wait for
    // (2.0, -1.0 and 1.0), so the polling simply continues.
    double rate = 0.0;
    if (gst_element_query(playbin, query))
        gst_query_parse_segment(query, &rate, nullptr, nullptr, nullptr);
    gst_query_unref(query);
    return rate;
}

// A negative position means that none is known and must not pass as close: -1 lies within 100 ms
// of an expected 0. For an expected 1000, the range 900 to 1100 is accepted.
bool near(qint64 positionMs, qint64 expectedMs) {
    return positionMs >= 0 && qAbs(positionMs - expectedMs) <= 100;
}

}  // namespace

class TestDeckSourceSession : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this once before the other tests and skips them if it fails, so a clip that
    // could not be provided shows up here and not as a puzzling cue failure.
    void initTestCase() {
        initialize();
        QVERIFY(!mediaPath(Media::VideoWithAudio).isEmpty());
        QVERIFY(!mediaPath(Media::AudioOnly).isEmpty());
        QVERIFY(!mediaPath(Media::Truncated).isEmpty());
    }

    void initializeRefusesABadIndexAndASecondCall() {
        DeckSourceSession deck;
        // Valid indexes here are 0 and 1. A refused call must leave the session untouched, with
        // deckIndex still -1 and no playbin, so that a correct call can follow on the same object.
        QVERIFY(!deck.initialize(2, 1920, 1080, nullptr, nullptr));
        QCOMPARE(deck.deckIndex, -1);
        QVERIFY(!deck.playbin);

        QVERIFY(deck.initialize(1, 1920, 1080, nullptr, nullptr));
        GstElement* playbin = deck.playbin;
        QCOMPARE(QString::fromUtf8(GST_OBJECT_NAME(playbin)), QStringLiteral("deck-b-player"));
        QCOMPARE(QString::fromUtf8(GST_OBJECT_NAME(deck.appSink())),
                 QStringLiteral("deck-b-video-appsink"));
        QVERIFY(deck.inputLevel && deck.itemVolume && deck.bus);
        // Index and size differ from those of the first call on purpose: had the second call
        // overwritten anything, deckIndex would read 0 or width 1280.
        QVERIFY(!deck.initialize(0, 1280, 720, nullptr, nullptr));
        QCOMPARE(deck.deckIndex, 1);
        QCOMPARE(deck.playbin, playbin);
        QCOMPARE(deck.width, 1920);
        // This deck was set up without DeckFixture, so the test stops its pipelines itself before
        // the deck goes out of scope.
        QVERIFY(deck.stopPipelinesForShutdown());
    }

    // The worker starts with the cue, not at the owner's next poll, which a busy GUI thread may
    // hold back.
    void fileCueStartsItsWorkerAtOnce() {
        DeckFixture fixture;
        QVERIFY(fixture.ready());
        DeckSourceSession& deck = fixture.deck;
        const auto accepted =
            deck.prepare(fileSource(mediaPath(Media::VideoWithAudio), 1000, 3000), 1.0, nullptr);
        QCOMPARE(accepted.state, State::Preparing);
        // No poll has run since prepare(), so an empty pendingRequest together with a set
        // preparation means that prepare() itself handed the cue to the worker.
        QVERIFY(!deck.pendingRequest);
        QVERIFY(deck.preparation);
        // Nothing touches the playbin before the worker has finished.
        QCOMPARE(deck.positionMs(), -1);
        QVERIFY(!deck.seek(2000));
        QVERIFY(!deck.setRate(2.0));
        QVERIFY(!deck.setFileState(GST_STATE_PLAYING));

        const auto outcome = fixture.settle();
        QCOMPARE(outcome.state, State::Ready);
        QVERIFY(outcome.detail.isEmpty());
        QCOMPARE(deck.type, DeckSourceSession::Type::File);
        QVERIFY(deck.hasVideo && deck.hasAudio);
        QVERIFY(fixture.compositor->deckFrameReady(0));
        QVERIFY(!deck.preparation);
        // The cue has to stand at its IN of 1000 ms, not at the start of the file.
        QVERIFY(near(deck.positionMs(), 1000));
    }

    // The state travels as an int, cast on both sides, so the enum needs no registration as a Qt
    // metatype.
    void cueOutcomes_data() {
        QTest::addColumn<DeckSource>("source");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<bool>("offline");
        QTest::addColumn<bool>("hasVideo");

        const QString offline = QString::fromLatin1(kMediaOfflineText);
        const QString absent =
            QDir(tavrin::test::scratchDirectory()).filePath(QStringLiteral("absent.mov"));
        QTest::newRow("missing path")
            << fileSource(absent) << int(State::Failed) << offline << true << false;
        QTest::newRow("directory") << fileSource(tavrin::test::scratchDirectory())
                                   << int(State::Failed) << offline << true << false;
        QTest::newRow("audio only needs no frame")
            << fileSource(mediaPath(Media::AudioOnly)) << int(State::Ready) << QString() << false
            << false;
        // The limit is exclusive: an IN equal to the clip's 2000 ms is refused like one beyond it.
        QTest::newRow("IN at the duration")
            << fileSource(mediaPath(Media::AudioOnly), 2000) << int(State::Failed)
            << QStringLiteral("The In or Out point exceeds the media duration.") << false << false;
        QTest::newRow("rate 0 refused without a text")
            << fileSource(mediaPath(Media::AudioOnly), 0, -1, 0.0) << int(State::Failed)
            << QString() << false << false;
        // IN and OUT both at 500 ms leave an empty range. Like rate 0, this is refused with an
        // empty detail and does not mark the media as offline.
        QTest::newRow("OUT not after IN refused")
            << fileSource(mediaPath(Media::AudioOnly), 500, 500) << int(State::Failed) << QString()
            << false << false;
        // Refused for its kind: the expected text names the platform, and mediaOffline stays
        // false.
        DeckSource presentation;
        presentation.kind = DeckSource::Kind::Presentation;
        presentation.path = QStringLiteral("/media/slides.key");
        QTest::newRow("presentation")
            << presentation << int(State::Failed)
            << QStringLiteral("PowerPoint playback is not implemented on this platform.") << false
            << false;
    }
    void cueOutcomes() {
        QFETCH(DeckSource, source);
        QFETCH(int, state);
        QFETCH(QString, detail);
        QFETCH(bool, offline);
        QFETCH(bool, hasVideo);
        DeckFixture fixture;
        QVERIFY(fixture.ready());
        const auto accepted = fixture.deck.prepare(source, 1.0, nullptr);
        // prepare() may refuse a source straight away or accept it and fail later in the worker.
        // Only an accepted cue has something to settle; otherwise the first answer is the outcome.
        const auto outcome = accepted.state == State::Preparing ? fixture.settle() : accepted;
        QCOMPARE(int(outcome.state), state);
        QCOMPARE(outcome.detail, detail);
        QCOMPARE(fixture.deck.mediaOffline, offline);
        QCOMPARE(fixture.deck.hasVideo, hasVideo);
    }

    void truncatedFileFailsOrGoesOffline() {
        DeckFixture fixture;
        QVERIFY(fixture.ready());
        fixture.deck.prepare(fileSource(mediaPath(Media::Truncated)), 1.0, nullptr);
        const auto outcome = fixture.settle();
        QCOMPARE(outcome.state, State::Failed);
        // How far a damaged file gets before it fails is left open, but the text has to agree with
        // the mediaOffline flag.
        if (fixture.deck.mediaOffline)
            QCOMPARE(outcome.detail, QString::fromLatin1(kMediaOfflineText));
        else
            QCOMPARE(outcome.detail, QStringLiteral("This file contains no playable streams."));
    }

    // Five cues retire four pipelines, none of which can finish stopping. The sixth cue must then
    // be refused, so stuck pipelines cannot pile up without limit.
    void reCueingPastUnconfirmedStopsIsRefused() {
        DeckFixture fixture;
        QVERIFY(fixture.ready());
        DeckSourceSession& deck = fixture.deck;
        const DeckSource audio = fileSource(mediaPath(Media::AudioOnly));
        GateOptions hold;
        hold.holdNull = true;
        QList<GstElement*> gates;
        // Every pipeline that gets swapped out holds a filter that keeps it from reaching NULL.
        for (int cue = 1; cue <= 5; ++cue) {
            const auto accepted = deck.prepare(audio, 1.0, nullptr);
            QCOMPARE(accepted.state, State::Preparing);
            // The first cue has no used pipeline to retire; each later one retires its
            // predecessor's. The counts are therefore 0, 1, 2, 3 and 4.
            QCOMPARE(deck.retiredPipelines.size(), std::size_t(cue - 1));
            // The cue swapped in a fresh playbin whose worker starts at the next poll.
            GstElement* gate = makeStateGate(hold);
            g_object_set(deck.playbin, "audio-filter", gate, nullptr);
            gates << gate;
            QCOMPARE(fixture.settle().state, State::Ready);
        }
        const auto refused = deck.prepare(audio, 1.0, nullptr);
        QCOMPARE(refused.state, State::Failed);
        QCOMPARE(refused.detail,
                 QStringLiteral("Could not stop the previous input on the standby player."));
        // Still four: the refused cue did not retire the fifth pipeline.
        QCOMPARE(deck.retiredPipelines.size(), std::size_t(4));
        // An unconfirmed stop keeps its pipeline pointer; it is cleared once the stop has
        // succeeded, as releasesSwapTheFilePipeline checks.
        for (const auto& stop : deck.retiredPipelines) {
            QVERIFY(!stop->completed.load(std::memory_order_acquire));
            QVERIFY(stop->pipeline);
        }

        // Once the old pipelines reach NULL their stops are confirmed and pruned.
        for (GstElement* gate : gates)
            releaseNull(gate);
        for (const auto& stop : deck.retiredPipelines) {
            // stopped is read only after completed has been seen as true. The acquire load keeps
            // that order between the stopping thread and this one.
            QTRY_VERIFY_WITH_TIMEOUT(stop->completed.load(std::memory_order_acquire), kWaitMs);
            QVERIFY(stop->stopped);
        }
        QCOMPARE(deck.prepare(audio, 1.0, nullptr).state, State::Preparing);
        // The four confirmed stops are gone, and the one entry left is the fifth cue's pipeline,
        // which this cue has just replaced.
        QCOMPARE(deck.retiredPipelines.size(), std::size_t(1));
        QCOMPARE(fixture.settle().state, State::Ready);
        // The test keeps its own reference to each gate until here, so releaseNull() could still
        // use the pointers whatever became of the playbins.
        for (GstElement* gate : gates)
            gst_object_unref(gate);
    }

    void releasesSwapTheFilePipeline() {
        DeckFixture fixture;
        QVERIFY(fixture.ready());
        DeckSourceSession& deck = fixture.deck;
        // Round 0 releases the deck with standbyAfterTake(), round 1 with clearAfterOffAir(). Both
        // must leave the same empty state, and the second round also shows that the swapped-in
        // playbin can be cued and played.
        for (int round = 0; round < 2; ++round) {
            deck.prepare(fileSource(mediaPath(Media::VideoWithAudio)), 1.0, nullptr);
            QCOMPARE(fixture.settle().state, State::Ready);
            GstElement* old = deck.playbin;
            QVERIFY(deck.setFileState(GST_STATE_PLAYING));
            QVERIFY(round == 0 ? deck.standbyAfterTake() : deck.clearAfterOffAir());
            QVERIFY(deck.playbin != old);
            QCOMPARE(deck.state, State::Idle);
            QCOMPARE(deck.type, DeckSourceSession::Type::None);
            // -1 stands for no OUT point, and a deadline of forever means that no preparation
            // timeout is left running on the idle deck.
            QCOMPARE(deck.outMs, -1);
            QVERIFY(deck.preparationDeadline.isForever());
            const auto stop = deck.retiredPipelines.back();
            QTRY_VERIFY_WITH_TIMEOUT(stop->completed.load(std::memory_order_acquire), kWaitMs);
            QVERIFY(stop->stopped);
            QVERIFY(!stop->pipeline);
        }
        // Confirmed stops are pruned at the next replacement.
        deck.prepare(fileSource(mediaPath(Media::AudioOnly)), 1.0, nullptr);
        QCOMPARE(fixture.settle().state, State::Ready);
        QVERIFY(deck.standbyAfterTake());
        QCOMPARE(deck.retiredPipelines.size(), std::size_t(1));
    }

    // The number picks the call that empties the deck: 0 is clearAfterOffAir(), 1 is
    // clearForReplacement() and 2 is standbyAfterTake().
    void emptiedDeckLetsItsLastPictureGo_data() {
        QTest::addColumn<int>("emptied");
        QTest::newRow("OFF AIR") << 0;
        QTest::newRow("cue cleared") << 1;
        QTest::newRow("standby after a take") << 2;
    }
    void emptiedDeckLetsItsLastPictureGo() {
        // With the picture held back, a new pipeline's input takes over the pictures the old one
        // still held. An emptied deck that gets no new picture must still let the old pipeline's
        // last one go once it has been shown: one frame held keeps the whole decoder pool.
        QFETCH(int, emptied);
        DeckFixture fixture;
        QVERIFY(fixture.ready());
        fixture.compositor->setPresentationDelay(std::chrono::milliseconds(80));
        DeckSourceSession& deck = fixture.deck;
        deck.prepare(fileSource(mediaPath(Media::VideoWithAudio)), 1.0, nullptr);
        QCOMPARE(fixture.settle().state, State::Ready);

        // Every picture buffer the deck hands on, until it is freed for good (a pool's buffers
        // are freed when their pool stops).
        static std::mutex mutex;
        // Static because both callbacks are plain C function pointers and cannot capture, and
        // because a buffer may be freed after the test function has returned, for instance when a
        // check fails early.
        static std::set<GstMiniObject*> alive;
        {
            // The set outlives a single data row, so entries left by the previous row are dropped
            // first.
            std::lock_guard lock(mutex);
            alive.clear();
        }
        GstPad* pad = gst_element_get_static_pad(deck.appSink(), "sink");
        QVERIFY(pad);
        gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo* info, gpointer) {
                auto* buffer = GST_MINI_OBJECT(GST_PAD_PROBE_INFO_BUFFER(info));
                // The probe runs on a streaming thread and the free callback on whichever thread
                // drops the last reference, while the test thread reads the count. All three take
                // this lock.
                std::lock_guard lock(mutex);
                // A pooled buffer passes the probe again each time it is reused. Only its first
                // insertion adds a weak reference, so one buffer gets one callback; after it is
                // freed, the same address may be registered anew.
                if (alive.insert(buffer).second)
                    gst_mini_object_weak_ref(
                        buffer,
                        [](gpointer, GstMiniObject* freed) {
                            std::lock_guard lock(mutex);
                            alive.erase(freed);
                        },
                        nullptr);
                return GST_PAD_PROBE_OK;
            },
            nullptr, nullptr);
        gst_object_unref(pad);
        const auto aliveCount = [] {
            std::lock_guard lock(mutex);
            return alive.size();
        };

        showDecks(*fixture.levels, 0, 1.0f, -1, 0.0f);
        QVERIFY(deck.setFileState(GST_STATE_PLAYING));
        QTRY_VERIFY_WITH_TIMEOUT(fixture.compositor->deckFrameReady(0), kWaitMs);
        // Well beyond the 80 ms presentation delay, so that pictures have passed through the
        // compositor's hold before the deck is emptied.
        QTest::qWait(300);
        // Without this check, a probe that saw no buffers at all would let the final count of zero
        // pass.
        QVERIFY(aliveCount() > 0);

        // The deck leaves the picture before it is emptied, and no other deck is shown in its
        // place, so no new picture arrives to push out the last one.
        showDecks(*fixture.levels, -1, 0.0f, -1, 0.0f);
        QVERIFY(emptied == 0   ? deck.clearAfterOffAir()
                : emptied == 1 ? deck.clearForReplacement()
                               : deck.standbyAfterTake());
        const auto stop = deck.retiredPipelines.back();
        QTRY_VERIFY_WITH_TIMEOUT(stop->completed.load(std::memory_order_acquire), kWaitMs);
        QVERIFY(stop->stopped);
        // The old pipeline is confirmed stopped by now, so only the release of pictures still held
        // elsewhere is outstanding; hence the shorter limit of 2 s.
        QTRY_COMPARE_WITH_TIMEOUT(aliveCount(), std::size_t(0), 2000);
    }

    void decodedPicturesReachTheCompositorAsDecoded() {
        // An H.264 clip decodes to planar I420, which the compositor reads as it is: the deck's
        // converter passes every picture through instead of converting it.
        DeckFixture fixture;
        QVERIFY(fixture.ready());
        DeckSourceSession& deck = fixture.deck;
        deck.prepare(fileSource(mediaPath(Media::VideoWithAudio)), 1.0, nullptr);
        QCOMPARE(fixture.settle().state, State::Ready);
        QVERIFY(deck.setFileState(GST_STATE_PLAYING));
        QTRY_VERIFY_WITH_TIMEOUT(fixture.compositor->deckFrameReady(0), kWaitMs);

        GstPad* sinkPad = gst_element_get_static_pad(deck.appSink(), "sink");
        QVERIFY(sinkPad);
        // A pad has no current caps until its format is negotiated, which is why the test waits
        // for a ready frame first.
        GstCaps* caps = gst_pad_get_current_caps(sinkPad);
        gst_object_unref(sinkPad);
        QVERIFY(caps);
        const QString format =
            QString::fromUtf8(gst_structure_get_string(gst_caps_get_structure(caps, 0), "format"));
        // The caps own the format string. It was copied into a QString above, so they can be
        // released before the comparison.
        gst_caps_unref(caps);
        QCOMPARE(format, QStringLiteral("I420"));

        showDecks(*fixture.levels, 0, 1.0f, -1, 0.0f);
        // Wait for one upload before checking the BGRA counter, which would be zero anyway while
        // nothing has been uploaded.
        QTRY_VERIFY_WITH_TIMEOUT(fixture.compositor->statistics().ycbcrFramesUploaded >= 1,
                                 kWaitMs);
        QCOMPARE(fixture.compositor->statistics().bgraFramesUploaded, 0u);
        QVERIFY(deck.setFileState(GST_STATE_PAUSED));
    }

    // 3900 lies inside the 4000 ms clip but past the OUT of 3000, so that row shows the OUT point
    // limiting the seek and not the end of the file. The ll suffixes make the literals match the
    // qint64 columns, whose type Qt Test checks.
    void seekClampsToInAndOut_data() {
        QTest::addColumn<qint64>("target");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("below IN") << 0ll << 1000ll;
        QTest::newRow("inside") << 2000ll << 2000ll;
        QTest::newRow("above OUT") << 3900ll << 3000ll;
    }
    void seekClampsToInAndOut() {
        QFETCH(qint64, target);
        QFETCH(qint64, expected);
        DeckFixture fixture;
        QVERIFY(fixture.ready());
        DeckSourceSession& deck = fixture.deck;
        deck.prepare(fileSource(mediaPath(Media::VideoWithAudio), 1000, 3000), 1.0, nullptr);
        QCOMPARE(fixture.settle().state, State::Ready);
        QVERIFY(deck.seek(target));
        QTRY_VERIFY_WITH_TIMEOUT(near(deck.positionMs(), expected), kWaitMs);
        // The duration is that of the whole file, not the 2000 ms between IN and OUT.
        QCOMPARE(deck.durationMs(), 4000ll);
    }

    void seekWithoutOutUsesAnyTargetAfterIn() {
        DeckFixture fixture;
        QVERIFY(fixture.ready());
        fixture.deck.prepare(fileSource(mediaPath(Media::VideoWithAudio), 500), 1.0, nullptr);
        QCOMPARE(fixture.settle().state, State::Ready);
        QVERIFY(fixture.deck.seek(3500));
        QTRY_VERIFY_WITH_TIMEOUT(near(fixture.deck.positionMs(), 3500), kWaitMs);
    }

    void rateAndReversePlayback() {
        DeckFixture fixture;
        QVERIFY(fixture.ready());
        DeckSourceSession& deck = fixture.deck;
        deck.prepare(fileSource(mediaPath(Media::VideoWithAudio), 2000), 1.0, nullptr);
        QCOMPARE(fixture.settle().state, State::Ready);

        // Zero is no playback rate: GStreamer segments do not allow it, and pausing goes through
        // setFileState().
        QVERIFY(!deck.setRate(0.0));
        QVERIFY(deck.setRate(2.0));
        QCOMPARE(deck.rate, 2.0);
        QTRY_COMPARE_WITH_TIMEOUT(segmentRate(deck.appSink()), 2.0, kWaitMs);

        // A rate change needs the position, which a flushing seek hides until it has prerolled.
        QTRY_VERIFY_WITH_TIMEOUT(deck.positionMs() >= 0, kWaitMs);
        QVERIFY(deck.setRate(-1.0));
        // After setRate(-1.0) the rate field reads 1.0 while the sink's segment runs at -1.0, so
        // the direction has to be read from the segment.
        QCOMPARE(deck.rate, 1.0);
        QTRY_COMPARE_WITH_TIMEOUT(segmentRate(deck.appSink()), -1.0, kWaitMs);
        // Reverse play is not held at the IN of 2000 ms. The limit of 1900 below lies far enough
        // under the cue position to prove real movement.
        QVERIFY(deck.setFileState(GST_STATE_PLAYING));
        QTRY_VERIFY_WITH_TIMEOUT(deck.sourceIsPlaying(), kWaitMs);
        // Backwards from where it stood, below the position at the rate change.
        QTRY_VERIFY_WITH_TIMEOUT(deck.positionMs() >= 0 && deck.positionMs() < 1900, kWaitMs);

        // The next seek plays forwards at normal speed.
        // The next seek plays forwards at normal speed, past where the backwards play began.
        QVERIFY(deck.seek(2500));
        // seek() takes no rate, so it must itself replace the reverse segment. The position check
        // that follows has no upper bound because the deck is still playing.
        QTRY_COMPARE_WITH_TIMEOUT(segmentRate(deck.appSink()), 1.0, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(deck.positionMs() >= 2500, kWaitMs);
        QVERIFY(deck.setFileState(GST_STATE_PAUSED));
        // Checked without a wait: sourceIsPlaying() has to turn false as soon as the pause was
        // accepted.
        QVERIFY(!deck.sourceIsPlaying());
    }

    void aFileCueStartsTheDeckChainAtUnityGain() {
        DeckFixture fixture;
        QVERIFY(fixture.ready());
        // Where the last item's end ramp left the chain.
        g_object_set(fixture.deck.itemVolume, "volume", 0.25, nullptr);
        double volume = 0.0;
        fixture.deck.prepare(fileSource(mediaPath(Media::AudioOnly)), 1.0, nullptr);
        // Read right after prepare() with no settle() between, so the gain must go from 0.25 back
        // to 1.0 within the call itself and not when the worker finishes.
        g_object_get(fixture.deck.itemVolume, "volume", &volume, nullptr);
        QCOMPARE(volume, 1.0);
        // For a file cue, the level meter and the audio pipeline reported to callers are the
        // deck's own elements.
        QCOMPARE(fixture.deck.inputAudioLevel(), fixture.deck.inputLevel);
        QCOMPARE(fixture.deck.audioPipeline(), fixture.deck.playbin);
    }
};

TAVRIN_TEST(TestDeckSourceSession)
#include "tst_deck_source_session.moc"
