/*
 * Plays a tone into a private PulseAudio server, cues the matching audio input on a DualDeckPlayer
 * and measures what arrives on the program output. The server and the capture elements are set up
 * once, before the player exists. The test then waits for the output, starts the recorder, cues,
 * takes and plays, and stops recording before it shuts the player down. The recorded samples are
 * checked last, for the presence of the tone and for its frequency.
 */
#include "audio_fixture.h"
#include "capture/capture_sources.h"
#include "common/tavrin_test.h"
#include "decks/deck_live_source_sessions.h"
#include "decks/deck_source.h"
#include "player/dual_deck_player.h"
#include "playlist/playlist_media_paths.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QWidget>

#include <gst/gst.h>

#include <functional>

namespace {

// Live audio items need no capture session; the decks only ask that a session manager exists.
class NoCameraSessions : public DeckLiveSourceSessions {
public:
    // Refuses each bind with a text, so an audio item that went through a camera session would
    // fail here instead of passing unnoticed.
    bool bindProgramDeck(int, const QString&, ProgramSource&, QString* error) override {
        if (error)
            *error = QStringLiteral("no camera sessions in this test");
        return false;
    }
    void releaseProgramDeck(int) override {}
    bool sourceIsPlaying(const QString&) const override { return false; }
    bool sourceErrorAfter(const QString&, quint64, quint64&, QString&) override { return false; }
    bool sourceIsRetiring(const QString&) const override { return false; }
};

// Hands the player its bus messages between checks and runs the event loop for 10 ms each round.
// The condition is tested before the deadline, so one that already holds succeeds at once.
bool pollUntil(DualDeckPlayer& player, const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        player.processBusMessages();
        QTest::qWait(10);
    }
    return true;
}

}  // namespace

// The program deck plays an audio input item: a 997 Hz tone played into "tav_out" is heard
// through "tav_mic" on the program output sink.
class TestLiveAudioDeck : public QObject {
    Q_OBJECT

    audiotest::OwnPulse pulse_;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(pulse_.start(
            {QStringLiteral("module-null-sink sink_name=tav_out rate=48000 format=float32le "
                            "channels=1"),
             QStringLiteral("module-remap-source master=tav_out.monitor source_name=tav_mic "
                            "source_properties=device.description=TavMic")}));
        // Pulse clients read this variable when they connect, so it has to be set before the tone,
        // the player or the capture elements open a connection.
        qputenv("PULSE_SERVER", pulse_.server().toUtf8());
        gst_init(nullptr, nullptr);
        QVERIFY(tavrin::registerCaptureSources());
    }

    void deckPlaysTheInput() {
        GstElement* tone = gst_parse_launch(
            "audiotestsrc is-live=true freq=997 volume=0.5 ! "
            "audio/x-raw,format=F32LE,rate=48000,channels=1 ! pulsesink device=tav_out",
            nullptr);
        QVERIFY(tone);
        QVERIFY(gst_element_set_state(tone, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);

        NoCameraSessions sessions;
        QWidget program;
        QWidget monitor;
        auto player = std::make_unique<DualDeckPlayer>(&program, &monitor, false, &sessions);
        QVERIFY(player->isAvailable());
        QVERIFY(pollUntil(
            *player, [&] { return player->programAudioOutputReady(); }, 20000));
        audiotest::MonitorRecorder recorder;
        QVERIFY(recorder.start(pulse_.server(), QStringLiteral("tavrin_test_a")));
        QVERIFY(recorder.waitForData());

        DeckSource source;
        source.kind = DeckSource::Kind::LiveInput;
        source.path = tavrin::liveAudioSourcePath(QStringLiteral("coreaudio-input:tav_mic"));
        QVERIFY(player->cue(source));
        // The wait ends on any status other than Preparing, so a failed cue shows up at once in
        // the next comparison instead of running into the time limit.
        QVERIFY(pollUntil(
            *player, [&] { return player->cueStatus() != DualDeckPlayer::CueStatus::Preparing; },
            20000));
        QCOMPARE(player->cueStatus(), DualDeckPlayer::CueStatus::Ready);
        DualDeckPlayer::TakeCueFailure failure = DualDeckPlayer::TakeCueFailure::Failed;
        QVERIFY(player->takeCue(false, 1.0f, &failure));
        QVERIFY(player->play());
        // Collects two seconds of program sound.
        QElapsedTimer playing;
        playing.start();
        // The two seconds pass inside pollUntil so that the player's bus is still served. The 10
        // seconds are only the upper bound.
        QVERIFY(pollUntil(
            *player, [&] { return playing.elapsed() > 2000; }, 10000));
        const std::vector<float> samples = recorder.finish();

        // The shutdown runs in steps and needs the bus to be served, so it is polled to its end
        // before the player is destroyed.
        player->requestShutdown();
        QVERIFY(pollUntil(
            *player, [&] { return player->shutdownComplete(); }, 20000));
        player.reset();
        // A GStreamer element must be back in the NULL state before its last reference is dropped.
        gst_element_set_state(tone, GST_STATE_NULL);
        gst_object_unref(tone);

        const int from = audiotest::firstAbove(samples, 0.05f);
        QVERIFY2(from >= 0, "the input was not heard on the program output");
        // Half a second after the input was first heard, once the capture runs steadily.
        const int count = std::min<int>(48000, int(samples.size()) - from - 24000);
        QVERIFY(count > 24000);
        const audiotest::Measurement measured = audiotest::measure(samples, from + 24000, count);
        // Accepts 992 to 1002 Hz.
        QVERIFY2(std::abs(measured.frequency - 997.0) <= 5.0,
                 qPrintable(QString::number(measured.frequency)));
    }
};

TAVRIN_TEST(TestLiveAudioDeck)
#include "tst_live_audio_deck.moc"
