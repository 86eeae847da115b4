/*
 * Drives a DeckSourceSession through preparing, playing and giving up live camera, live audio and
 * PDF sources, with the fixture's live and pdf objects playing the managers. The usual path is
 * prepare(), which returns Preparing, then settle() or refreshPreparation() until the state
 * becomes Ready or Failed, then a release through standbyAfterTake(), clearAfterOffAir() or a new
 * cue. Tests steer the outcome by setting fixture fields between those calls, so the order of
 * field writes and polls is part of what is tested. Mapped audio runs in its own pipeline, whose
 * stop can outlast the call that began it.
 */
#include "common/tavrin_test.h"
#include "deck_test_support.h"

#include "compositor/program_gpu_compositor.h"
#include "decks/async_pipeline_stop.h"
#include "decks/deck_source_session.h"
#include "playlist/playlist_media_paths.h"

#include <gst/gst.h>

#include <QtTest>

using namespace tavrin::test::decks;
using State = DeckSourceSession::PreparationState;

namespace {

// An empty audioDeviceId means the input has no mapped audio, so the deck then has no second
// pipeline for sound.
DeckSource liveSource(const QString& path, const QString& audioDeviceId = {}) {
    DeckSource source;
    source.kind = DeckSource::Kind::LiveInput;
    source.path = path;
    source.audioDeviceId = audioDeviceId;
    return source;
}

DeckSource pdfSource(const QString& path) {
    DeckSource source;
    source.kind = DeckSource::Kind::Pdf;
    source.path = path;
    return source;
}

// Reads the GStreamer "device" property, which the element must have as a string. g_object_get
// hands back an allocated copy, so it is freed here once converted; a null value becomes an empty
// QString.
QString deviceOf(GstElement* element) {
    gchar* device = nullptr;
    g_object_get(element, "device", &device, nullptr);
    const QString text = QString::fromUtf8(device);
    g_free(device);
    return text;
}

}  // namespace

// The class is declared in a .cpp file with Q_OBJECT, which is why the generated .moc file has to
// be included at the end.
class TestDeckSourceLive : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        initialize();
        // The audio file is needed by the cue tests further down. A failure here makes Qt Test
        // skip the remaining test functions, rather than let them fail later for an unrelated
        // reason.
        QVERIFY(!mediaPath(Media::AudioOnly).isEmpty());
    }

    void cameraPicturesComeFromTheSharedSession_data() {
        QTest::addColumn<QString>("audioDeviceId");
        QTest::newRow("without mapped audio") << QString();
        QTest::newRow("with mapped audio") << QStringLiteral("coreaudio-input:desk-mic");
    }
    void cameraPicturesComeFromTheSharedSession() {
        QFETCH(QString, audioDeviceId);
        DeckFixture fixture;
        QVERIFY(fixture.ready());
        DeckSourceSession& deck = fixture.deck;
        // The 0.5 passed here is the volume read back from the mapped audio's volume element
        // below.
        const auto accepted = deck.prepare(
            liveSource(QStringLiteral("avfoundation:cam-1"), audioDeviceId), 0.5, nullptr);
        QCOMPARE(accepted.state, State::Preparing);
        // Binding to the shared session happens inside prepare() itself, before the first poll.
        QCOMPARE(fixture.live.boundPath, QStringLiteral("avfoundation:cam-1"));
        QCOMPARE(fixture.settle().state, State::Ready);
        QCOMPARE(deck.type, DeckSourceSession::Type::Live);
        QVERIFY(deck.hasVideo);
        // Sound on a camera deck comes only from the mapped device: the first row expects hasAudio
        // false, the second true.
        QCOMPARE(deck.hasAudio, !audioDeviceId.isEmpty());
        QVERIFY(deck.sourceIsPlaying());
        QCOMPARE(deck.livePath, QStringLiteral("avfoundation:cam-1"));
        if (audioDeviceId.isEmpty()) {
            QVERIFY(!deck.mappedAudioPipeline);
            QVERIFY(!deck.inputAudioLevel());
        } else {
            QVERIFY(deck.mappedAudioPipeline);
            QCOMPARE(deck.audioPipeline(), deck.mappedAudioPipeline);
            QCOMPARE(deck.inputAudioLevel(), deck.mappedAudioLevel);
            QCOMPARE(deviceOf(deck.mappedAudioSource), audioDeviceId);
            QCOMPARE(deck.mappedAudioPath, audioDeviceId);
            // Starts at 0.0 so that a read which leaves the variable untouched cannot match the
            // expected 0.5.
            double volume = 0.0;
            g_object_get(deck.mappedAudioVolume, "volume", &volume, nullptr);
            QCOMPARE(volume, 0.5);
        }
        deck.setLiveFrameUpdates(false);
        QVERIFY(deck.liveFramesPaused);
        deck.setLiveFrameUpdates(true);
        QVERIFY(!deck.liveFramesPaused);

        // Back on standby after a take: the deck's own appsink feeds the compositor again.
        QVERIFY(deck.standbyAfterTake());
        QCOMPARE(fixture.live.releaseCalls, 1);
        QVERIFY(deck.livePath.isEmpty());
        // The deck drops its pipeline pointer at once, although the stop may still be running;
        // from here mappedAudioStop tracks it.
        QVERIFY(!deck.mappedAudioPipeline);
        if (!audioDeviceId.isEmpty()) {
            // Waits with the event loop running until the stop has finished, for at most 20
            // seconds. The row without mapped audio has no stop object to look at.
            QTRY_VERIFY_WITH_TIMEOUT(!deck.retirementPending(), 20000);
            QVERIFY(deck.mappedAudioStop->stopped);
        }
    }

    void liveAudioInput() {
        DeckFixture fixture;
        QVERIFY(fixture.ready());
        DeckSourceSession& deck = fixture.deck;
        // The device id is encoded into the path, and the check on the source element below shows
        // that the deck decodes it back unchanged.
        const QString path = tavrin::liveAudioSourcePath(QStringLiteral("coreaudio-input:line"));
        QCOMPARE(deck.prepare(liveSource(path), 1.0, nullptr).state, State::Preparing);
        // Audio-only input bypasses the shared camera session. With nothing bound there is nothing
        // to release, hence the count of 0 after clearing.
        QCOMPARE(fixture.live.bindCalls, 0);
        QCOMPARE(fixture.settle().state, State::Ready);
        QVERIFY(!deck.hasVideo);
        QVERIFY(deck.hasAudio);
        QVERIFY(deck.sourceIsPlaying());
        QCOMPARE(deviceOf(deck.mappedAudioSource), QStringLiteral("coreaudio-input:line"));
        QVERIFY(deck.clearAfterOffAir());
        QCOMPARE(deck.type, DeckSourceSession::Type::None);
        QCOMPARE(fixture.live.releaseCalls, 0);
    }

    void unusableLivePathsAreRefused_data() {
        QTest::addColumn<QString>("path");
        QTest::newRow("empty") << QString();
        QTest::newRow("live audio, not Base64") << QStringLiteral("live-audio://%%%");
        // Takes a path the helper itself built and appends "==", so the padding alone must be
        // enough for a refusal.
        QTest::newRow("live audio, padded") << tavrin::liveAudioSourcePath("ab") + "==";
    }
    void unusableLivePathsAreRefused() {
        QFETCH(QString, path);
        DeckFixture fixture;
        QVERIFY(fixture.ready());
        const auto refused = fixture.deck.prepare(liveSource(path), 1.0, nullptr);
        // Refusal comes straight from prepare(), with no poll needed.
        QCOMPARE(refused.state, State::Failed);
        QCOMPARE(refused.detail, QStringLiteral("UVC device identification is missing."));
    }

    void startingSessionIsRetriedOnLaterPolls() {
        DeckFixture fixture;
        QVERIFY(fixture.ready());
        DeckSourceSession& deck = fixture.deck;
        // Must be set before prepare(), so that the first bind meets a session that is still
        // starting. The deck then keeps the source in deferredSource and binds again on the next
        // poll: one call from prepare(), a second from refreshPreparation().
        fixture.live.starting = true;
        const DeckSource camera = liveSource(QStringLiteral("network-video://studio"));
        QCOMPARE(deck.prepare(camera, 1.0, nullptr).state, State::Preparing);
        QVERIFY(deck.deferredSource);
        QCOMPARE(fixture.live.bindCalls, 1);
        QCOMPARE(deck.refreshPreparation().state, State::Preparing);
        QCOMPARE(fixture.live.bindCalls, 2);

        // Not while the path's previous session is still being retired.
        fixture.live.retiring = true;
        QCOMPARE(deck.refreshPreparation().state, State::Preparing);
        // The poll still reports Preparing but makes no bind attempt, so the count stays at 2.
        QCOMPARE(fixture.live.bindCalls, 2);

        fixture.live.retiring = false;
        fixture.live.starting = false;
        QCOMPARE(fixture.settle().state, State::Ready);
        // Exactly one more bind, 2 + 1 = 3: once it succeeds, later polls do not bind again.
        QCOMPARE(fixture.live.bindCalls, 3);
        QVERIFY(!deck.deferredSource);
    }

    void sessionNotPlayingAtTheFirstPollFails() {
        DeckFixture fixture;
        QVERIFY(fixture.ready());
        // Set before prepare() so the very first poll sees a bound session that is not playing.
        // That fails at once instead of staying in Preparing.
        fixture.live.playing = false;
        fixture.deck.prepare(liveSource(QStringLiteral("avfoundation:cam-2")), 1.0, nullptr);
        const auto failed = fixture.deck.refreshPreparation();
        QCOMPARE(failed.state, State::Failed);
        QCOMPARE(failed.detail, QStringLiteral("Could not check whether the UVC input is ready."));
    }

    void sourceFailuresAreReportedOnce() {
        DeckFixture fixture;
        QVERIFY(fixture.ready());
        DeckSourceSession& deck = fixture.deck;
        deck.prepare(liveSource(QStringLiteral("avfoundation:cam-3")), 1.0, nullptr);
        QCOMPARE(fixture.settle().state, State::Ready);
        QString text;
        QVERIFY(!deck.takeSourceError(text));
        // A failure is recognised by its sequence number, not its text. Number 1 is reported once
        // and then stays quiet; number 2 is reported again although the text is the same. The deck
        // remains Ready throughout.
        fixture.live.failureSequence = 1;
        fixture.live.failureText = QStringLiteral("The camera stopped delivering frames.");
        QVERIFY(deck.takeSourceError(text));
        QCOMPARE(text, fixture.live.failureText);
        QVERIFY(!deck.takeSourceError(text));
        QCOMPARE(deck.state, State::Ready);
        fixture.live.failureSequence = 2;
        QVERIFY(deck.takeSourceError(text));
    }

    void cueWaitsForTheMappedAudioStop() {
        DeckFixture fixture;
        QVERIFY(fixture.ready());
        DeckSourceSession& deck = fixture.deck;
        deck.prepare(liveSource(QStringLiteral("avfoundation:cam-4"), "hold-null"), 1.0, nullptr);
        QCOMPARE(fixture.settle().state, State::Ready);
        // Taken only after the deck is Ready, so the hold affects the stop and not the start of
        // the "hold-null" device.
        holdCaptureNull();
        // A failed check returns from the test early, and the guard lifts the hold then too. Being
        // declared after the fixture, it runs before the fixture is destroyed. On the normal path
        // the release is called twice.
        const auto release = qScopeGuard(&releaseCaptureNull);
        QCOMPARE(deck.prepare(fileSource(mediaPath(Media::AudioOnly)), 1.0, nullptr).state,
                 State::Preparing);
        QVERIFY(deck.mappedAudioStop);
        QTest::qWait(100);
        QCOMPARE(deck.refreshPreparation().state, State::Preparing);
        // Type None shows that the file has not been opened: the new cue waits until the old audio
        // pipeline has stopped.
        QCOMPARE(deck.type, DeckSourceSession::Type::None);
        releaseCaptureNull();
        QCOMPARE(fixture.settle().state, State::Ready);
        QCOMPARE(deck.type, DeckSourceSession::Type::File);
        QVERIFY(!deck.mappedAudioStop);
    }

    void unstoppableMappedAudioRetiresTheDeck() {
        DeckFixture fixture;
        QVERIFY(fixture.ready());
        DeckSourceSession& deck = fixture.deck;
        deck.prepare(liveSource(QStringLiteral("avfoundation:cam-5"), "refuse-null"), 1.0, nullptr);
        QCOMPARE(fixture.settle().state, State::Ready);
        const QString unusable = QStringLiteral(
            "The previous mapped UVC audio could not be stopped. The deck cannot be reused.");
        QCOMPARE(deck.prepare(fileSource(mediaPath(Media::AudioOnly)), 1.0, nullptr).state,
                 State::Preparing);
        // The cue is accepted as Preparing first; that the old pipeline refuses to stop only
        // surfaces on a later poll.
        const auto failed = fixture.settle();
        QCOMPARE(failed.state, State::Failed);
        QCOMPARE(failed.detail, unusable);
        // The failure is permanent for this deck: a further prepare() gives the same message.
        QCOMPARE(deck.prepare(fileSource(mediaPath(Media::AudioOnly)), 1.0, nullptr).detail,
                 unusable);
        // The stop object still holds the pipeline that would not stop.
        QVERIFY(deck.mappedAudioStop->pipeline);
    }

    void pdfWaitsForItsFirstPageWithoutDeadline() {
        DeckFixture fixture;
        QVERIFY(fixture.ready());
        DeckSourceSession& deck = fixture.deck;
        QCOMPARE(deck.prepare(pdfSource(QStringLiteral("/media/rundown.pdf")), 1.0, nullptr).state,
                 State::Preparing);
        // Rendering a first page has no time limit, so polling alone never turns the wait into a
        // failure. The input is configured only after rendering has started.
        QVERIFY(deck.preparationDeadline.isForever());
        for (int poll = 0; poll < 5; ++poll)
            QCOMPARE(deck.refreshPreparation().state, State::Preparing);
        QVERIFY(!deck.pdfInputConfigured);

        fixture.pdf.startRendering();
        QCOMPARE(fixture.settle().state, State::Ready);
        QVERIFY(deck.pdfInputConfigured);
        QVERIFY(deck.hasVideo);
        QVERIFY(!deck.hasAudio);
        QVERIFY(deck.sourceIsPlaying());

        QVERIFY(deck.pdfNavigationState().available);
        // Walks from page 1 to 2 and back to 1; one more step back is reported as OutOfRange
        // rather than Completed.
        QCOMPARE(deck.nextPdfPage().status, int(DocumentNavigationResult::Completed));
        QCOMPARE(deck.pdfNavigationState().currentPage, 2);
        QCOMPARE(deck.previousPdfPage().status, int(DocumentNavigationResult::Completed));
        QCOMPARE(deck.previousPdfPage().status, int(DocumentNavigationResult::OutOfRange));

        fixture.pdf.errorCount = 1;
        fixture.pdf.lastError = QStringLiteral("Page 2 could not be rendered.");
        QString text;
        QVERIFY(deck.takeSourceError(text));
        QCOMPARE(text, fixture.pdf.lastError);
        QVERIFY(!deck.takeSourceError(text));

        // A take succeeds even while the PDF session cannot be released yet.
        fixture.pdf.refuseRelease = true;
        // Has to be registered before the call that logs it, and the test fails if the warning
        // never appears.
        QTest::ignoreMessage(QtWarningMsg,
                             "\"TAKE standby\" could not release PDF ownership for deck 0");
        QVERIFY(deck.standbyAfterTake());
        // The session is suspended but still owned, so type and path stay in place until
        // clearAfterOffAir() can release it.
        QVERIFY(fixture.pdf.suspended);
        QCOMPARE(deck.type, DeckSourceSession::Type::Pdf);
        QCOMPARE(deck.pdfPath, QStringLiteral("/media/rundown.pdf"));
        fixture.pdf.refuseRelease = false;
        QVERIFY(deck.clearAfterOffAir());
        QVERIFY(!fixture.pdf.bound);
        QCOMPARE(deck.type, DeckSourceSession::Type::None);
    }

    void navigationOnOtherDecksIsEmpty() {
        DeckFixture fixture;
        QVERIFY(fixture.ready());
        DeckSourceSession& deck = fixture.deck;
        deck.prepare(fileSource(mediaPath(Media::AudioOnly)), 1.0, nullptr);
        QCOMPARE(fixture.settle().state, State::Ready);
        // The braced list is built first, so all four navigation calls have run before the first
        // result is checked. On a file deck they fail with an empty message.
        for (const DocumentNavigationResult& result :
             {deck.nextPdfPage(), deck.previousPdfPage(), deck.nextPowerPointSlide(),
              deck.previousPowerPointSlide()}) {
            QCOMPARE(result.status, int(DocumentNavigationResult::Failed));
            QVERIFY(result.message.isEmpty());
        }
        QVERIFY(!deck.pdfNavigationState().available);
        QCOMPARE(deck.pdfNavigationState().pageCount, 0);
        QString text;
        QVERIFY(!deck.takeSourceError(text));
    }

    void missingManagersAreReported() {
        DeckFixture fixture;
        QVERIFY(fixture.ready());
        // Replaces both source managers with null and keeps the compositor. PDF and live sources
        // then each fail with a message of their own.
        fixture.deck.attachSourceManagers(nullptr, nullptr, fixture.compositor.get());
        QCOMPARE(
            fixture.deck.prepare(pdfSource(QStringLiteral("/media/a.pdf")), 1.0, nullptr).detail,
            QStringLiteral("PDF playback is unavailable."));
        QCOMPARE(fixture.deck.prepare(liveSource(QStringLiteral("avfoundation:cam")), 1.0, nullptr)
                     .detail,
                 QStringLiteral("The shared UVC session is unavailable."));
    }
};

TAVRIN_TEST(TestDeckSourceLive)
#include "tst_deck_source_live.moc"
