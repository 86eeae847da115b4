/*
 * Tests ProgramAudioOutput from its launch description to the sound that reaches a device. Tests
 * of gains, delays and equalisers run on a fakesink and read properties back from named elements
 * of the output's pipeline. Those that switch devices or measure a tone need a PulseAudio server
 * with the sinks tavrin_test_a and tavrin_test_b, and are skipped when PULSE_SERVER is not set.
 * They call initialize(), fix the pipeline's clock, then poll updateDevice() through
 * settleDevice(), since a device change is spread over several polls. Fade to black does not go
 * through a setter: test and output share a ProgramLevels record, which the test writes.
 */
#include "common/tavrin_test.h"

#include "audio_test_support.h"
#include "levels/program_levels.h"
#include "program_audio/program_audio_bridge.h"
#include "program_audio/program_audio_output.h"
#include "program_audio/program_gain.h"

#include <gst/app/gstappsink.h>
#include <gst/audio/gstaudiobasesink.h>

#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

using namespace tavrin::test::audio;

namespace {

// Atomic because a sync handler runs on whichever thread posts the message, often a streaming
// thread, while the test reads the count on its own.
std::atomic<int> busErrors{0};

// The owner's sync handler: counts errors and keeps the 5 ms level messages off the bus.
GstBusSyncReply ownerBusSync(GstBus*, GstMessage* message, gpointer) {
    // An error is counted and still passed on to the bus, so counting it hides it from nobody.
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        ++busErrors;
    }
    return GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT ? GST_BUS_DROP : GST_BUS_PASS;
}

void useSystemClock(GstElement* pipeline) {
    // A pipeline left to itself may pick a clock offered by one of its elements, such as an audio
    // sink. Fixing the system clock keeps it the same across device changes and gives separate
    // pipelines one common time.
    GstClock* clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
    gst_object_unref(clock);
}

double doubleProperty(GstElement* pipeline, const char* element, const char* property) {
    GstElement* child = gst_bin_get_by_name(GST_BIN(pipeline), element);
    // A missing element gives NaN, which equals no expected value and passes no tolerance check,
    // so a wrong name fails the test. The property must really be a double, since g_object_get()
    // writes straight into the variable.
    double value = std::numeric_limits<double>::quiet_NaN();
    if (child) {
        g_object_get(child, property, &value, nullptr);
        gst_object_unref(child);
    }
    return value;
}

int intProperty(GstElement* pipeline, const char* element, const char* property) {
    GstElement* child = gst_bin_get_by_name(GST_BIN(pipeline), element);
    // Stands for a missing element; none of the values expected in these tests is -100.
    int value = -100;
    if (child) {
        g_object_get(child, property, &value, nullptr);
        gst_object_unref(child);
    }
    return value;
}

// Fade to black as the player writes it: a coverage in the program's record from now on.
void setFtb(tavrin::levels::ProgramLevels& levels, double coverage) {
    // NaN is replaced first because std::clamp would hand it back unchanged. Both ends of the step
    // get the same value, so the coverage is constant from now on: 1.7 is stored as 1.0 and -0.2
    // as 0.0.
    const float value = std::isnan(coverage) ? 0.0f : float(std::clamp(coverage, 0.0, 1.0));
    levels.setFtb(tavrin::levels::LevelRamp::step(value, value, tavrin::levels::rampClockNowNs()));
}

bool pulseAvailable() {
    return qEnvironmentVariableIsSet("PULSE_SERVER");
}

// Collects the device change the output runs, as the owner's poll does, until the device plays
// in step with the media clock.
bool settleDevice(ProgramAudioOutput& output) {
    // True means only that the change has ended, not that it worked: a missing device settles too,
    // so callers check failed() and ready() afterwards. Both conditions are needed, as the status
    // can still be "applying" when no change is running. Each round permits a restart and then
    // lets the event loop run for 20 ms; after 20 seconds it gives up.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 20000) {
        output.updateDevice(true);
        if (!output.deviceChanging()
            && output.deviceStatusKey() != QLatin1String("settings.output.applying")) {
            return true;
        }
        QTest::qWait(20);
    }
    return false;
}

}  // namespace

class TestAudioProgramOutput : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { initializeEngineAudio(); }

    void launchDescriptionBuilds_data() {
        QTest::addColumn<QString>("sink");
        // An empty name is passed on as a null factory, which selects the platform's own sink.
        QTest::newRow("platform sink") << QString();
        QTest::newRow("fakesink") << QStringLiteral("fakesink");
    }

    void launchDescriptionBuilds() {
        QFETCH(QString, sink);
        const QByteArray factory = sink.toUtf8();
        QString error;
        GstElement* pipeline = parsePipeline(
            ProgramAudioOutput::launchDescription(sink.isEmpty() ? nullptr : factory.constData()),
            &error);
        QVERIFY2(pipeline, qPrintable(error));
        // The tests here reach the stages through these names. A renamed element would still parse
        // and build, but its lookup would return null.
        for (const char* name :
             {"program-audio-mixer",     "program-audio-effects",      "program-audio-delay",
              "program-audio-volume",    "program-audio-level",        "program-audio-output",
              "deck-a-audio-source",     "deck-a-item-effects",        "deck-a-item-delay",
              "deck-a-item-audio-level", "deck-a-take-volume",         "deck-b-audio-source",
              "deck-b-item-effects",     "deck-b-item-delay",          "deck-b-item-audio-level",
              "deck-b-take-volume",      "bgm-audio-source",           "bgm-control-volume",
              "bgm-transport-volume",    "bgm-post-fader-audio-level", "program-ftb-volume",
              "deck-a-item-volume",      "deck-a-fade-volume",         "deck-b-item-volume",
              "deck-b-fade-volume",      "bgm-item-fade-volume",       "program-mute-volume"}) {
            GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), name);
            QVERIFY2(element, name);
            gst_object_unref(element);
        }
        GstElement* mixer = gst_bin_get_by_name(GST_BIN(pipeline), "program-audio-mixer");
        gboolean forceLive = FALSE;
        gboolean ignoreInactive = FALSE;
        g_object_get(mixer, "force-live", &forceLive, "ignore-inactive-pads", &ignoreInactive,
                     nullptr);
        // Force-live makes the mixer produce output by the clock even when no live source feeds
        // it. Ignore-inactive-pads keeps it from waiting for inputs that have not delivered a
        // buffer yet, so an idle deck or BGM branch does not hold up the others.
        QVERIFY(forceLive && ignoreInactive);
        gst_object_unref(mixer);
        // A deck starts silent. Its take level has to be raised before it is heard, as
        // toneLevelOnTheOutputDevice does.
        QCOMPARE(doubleProperty(pipeline, "deck-a-take-volume", "volume"), 0.0);
        gst_object_unref(pipeline);
    }

    void initializeOnlyOnce() {
        ProgramAudioOutput output;
        QVERIFY(output.initialize(ownerBusSync, nullptr, QString(), "fakesink"));
        QVERIFY(!output.initialize(ownerBusSync, nullptr, QString(), "fakesink"));
        QVERIFY(output.stop());
        // Stopping is final, even for an output that was never started: stop() succeeds, and
        // initialize() is refused from then on.
        ProgramAudioOutput stopped;
        QVERIFY(stopped.stop());
        QVERIFY(!stopped.initialize(ownerBusSync, nullptr, QString(), "fakesink"));
        // Without its output element the pipeline builds, but no device can ever be applied.
        ProgramAudioOutput unknownSink;
        // Since initialize() returns true here, its result does not tell whether the sink is
        // usable. That shows in failed() and the status once updateDevice() has run.
        QVERIFY(unknownSink.initialize(ownerBusSync, nullptr, QString(), "nosuchsinkfactory"));
        unknownSink.updateDevice(true);
        QVERIFY(unknownSink.failed());
        QCOMPARE(unknownSink.deviceStatusKey(), QStringLiteral("settings.output.failed"));
    }

    void masterVolumeFormula_data() {
        QTest::addColumn<double>("master");
        QTest::addColumn<double>("ftb");
        QTest::addColumn<bool>("muted");
        QTest::addColumn<double>("expected");
        // The expected gain is the master limited to 0..2, times one minus the coverage limited to
        // 0..1, or 0 when muted. Here 1.5 * (1 - 0.5) = 0.75; a master of 3.0 counts as 2.0.
        QTest::newRow("master and FTB") << 1.5 << 0.5 << false << 0.75;
        QTest::newRow("muted") << 1.5 << 0.5 << true << 0.0;
        QTest::newRow("master above range") << 3.0 << 0.0 << false << 2.0;
        QTest::newRow("FTB below range") << 1.0 << -0.2 << false << 1.0;
        QTest::newRow("FTB above range") << 1.0 << 1.7 << false << 0.0;
        QTest::newRow("FTB not a number") << 0.8 << std::nan("") << false << 0.8;
    }

    void masterVolumeFormula() {
        QFETCH(double, master);
        QFETCH(double, ftb);
        QFETCH(bool, muted);
        QFETCH(double, expected);
        ProgramAudioOutput output;
        // The record is shared: the output keeps reading it while setFtb() writes to it from here.
        auto levels = std::make_shared<tavrin::levels::ProgramLevels>();
        QVERIFY(output.initialize(ownerBusSync, nullptr, QString(), "fakesink", levels));
        // Before the output runs the levels are set at once: master, mute, then fade to black
        // on its own stage, which plays the program's fade-to-black record (the player's).
        output.setMasterVolume(master);
        setFtb(*levels, ftb);
        output.setMasterMuted(muted);
        // Multiplies the three volume stages by what the fade record lets through. The fade is not
        // part of the volume properties: for 1.5 and 0.5 they must multiply to 1.5, and the record
        // supplies the other factor of 0.5. The record is read one second ahead, so that the step
        // just written is in force.
        const auto gain = [&] {
            const int64_t later = tavrin::levels::rampClockNowNs() + 1000000000;
            return doubleProperty(output.pipeline(), "program-audio-volume", "volume")
                   * doubleProperty(output.pipeline(), "program-mute-volume", "volume")
                   * doubleProperty(output.pipeline(), "program-ftb-volume", "volume")
                   * (1.0 - tavrin::levels::ftbSoundCoverageOf(levels->ftb(), later));
        };
        QVERIFY(std::fabs(gain() - expected) < 1e-6);
        // The route log tells the fade to black the program's record holds.
        QTest::ignoreMessage(
            QtInfoMsg, qPrintable(QStringLiteral("AUDIO_ROUTE deck=A audible=true master=%1 "
                                                 "muted=%2 ftb=%3")
                                      .arg(std::clamp(master, 0.0, 2.0))
                                      .arg(muted ? QStringLiteral("true") : QStringLiteral("false"))
                                      .arg(std::isnan(ftb) ? 0.0 : std::clamp(ftb, 0.0, 1.0))));
        output.setDeckAudible(0, true);
        // Unmuting restores the gain without the master being sent again.
        output.setMasterMuted(true);
        output.setMasterMuted(false);
        // In the muted row the gain goes from 0 back to 1.5 * 0.5 = 0.75, so muting must not have
        // overwritten the stored master.
        const double unmuted = std::clamp(master, 0.0, 2.0)
                               * (std::isnan(ftb) ? 1.0 : 1.0 - std::clamp(ftb, 0.0, 1.0));
        QVERIFY(std::fabs(gain() - unmuted) < 1e-6);
    }

    void branchControls() {
        ProgramAudioOutput output;
        QVERIFY(output.initialize(ownerBusSync, nullptr, QString(), "fakesink"));
        GstElement* pipeline = output.pipeline();
        output.setBgmGain(3.0);
        QCOMPARE(doubleProperty(pipeline, "bgm-control-volume", "volume"), 2.0);

        // A delay of 6 frames is taken and 7 is refused, not shortened: the property still reads 6
        // below. Decks are numbered 0 and 1, so deck 2 is refused as well.
        QVERIFY(output.setMasterDelayFrames(6));
        QVERIFY(!output.setMasterDelayFrames(7));
        QVERIFY(output.setDeckDelayFrames(1, 4));
        QVERIFY(!output.setDeckDelayFrames(2, 1));
        QCOMPARE(intProperty(pipeline, "program-audio-delay", "frames"), 6);
        QCOMPARE(intProperty(pipeline, "deck-b-item-delay", "frames"), 4);

        // Each band is treated on its own: 20 is limited to 15, NaN becomes a flat 0, and -3
        // passes unchanged.
        output.setMasterEq(20.0, std::nan(""), -3.0);
        QCOMPARE(doubleProperty(pipeline, "program-audio-effects", "band0"), 15.0);
        QCOMPARE(doubleProperty(pipeline, "program-audio-effects", "band1"), 0.0);
        QCOMPARE(doubleProperty(pipeline, "program-audio-effects", "band2"), -3.0);
        output.setDeckEq(0, 1.0, 2.0, 3.0);
        // An unknown deck is ignored without any result to check. Deck B still reading 0 shows
        // that neither this call nor the one for deck A reached it.
        output.setDeckEq(5, 9.0, 9.0, 9.0);
        QCOMPARE(doubleProperty(pipeline, "deck-a-item-effects", "band1"), 2.0);
        QCOMPARE(doubleProperty(pipeline, "deck-b-item-effects", "band1"), 0.0);

        // The deck's level is its owner's (the player's): making it audible leaves it.
        tavrin::gain::setLevel(output.gainElement(ProgramAudioOutput::Gain::DeckTake, 1), 0.5);
        output.setDeckAudible(1, true);
        QCOMPARE(doubleProperty(pipeline, "deck-b-take-volume", "volume"), 0.5);
        gboolean audible = FALSE;
        GstElement* effects = gst_bin_get_by_name(GST_BIN(pipeline), "deck-b-item-effects");
        g_object_get(effects, "vst-audible", &audible, nullptr);
        QVERIFY(audible);
        // Audibility switches only the flag on the deck's effects. The take level stays at 0.5
        // both ways, so a deck that is not audible is not muted by this call.
        output.setDeckAudible(1, false);
        g_object_get(effects, "vst-audible", &audible, nullptr);
        QVERIFY(!audible);
        gst_object_unref(effects);
        QCOMPARE(doubleProperty(pipeline, "deck-b-take-volume", "volume"), 0.5);
        QVERIFY(output.itemLevel(0) && output.itemLevel(1) && !output.itemLevel(2));
    }

    void deviceChangesAndRollBack() {
        if (!pulseAvailable()) {
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        }
        ProgramAudioOutput output;
        QVERIFY(output.initialize(ownerBusSync, nullptr, QStringLiteral("tavrin_test_b")));
        // Set before the first updateDevice(), which is what starts the device: until then ready()
        // is false, and a single poll only gets as far as "applying".
        useSystemClock(output.pipeline());
        QVERIFY(!output.ready());
        output.updateDevice(true);
        QCOMPARE(output.deviceStatusKey(), QStringLiteral("settings.output.applying"));
        QVERIFY(settleDevice(output));
        QVERIFY(output.ready());
        QCOMPARE(output.appliedDeviceId(), QStringLiteral("tavrin_test_b"));
        QCOMPARE(output.deviceStatusKey(), QStringLiteral("settings.output.applied"));

        // The device already applied starts nothing.
        output.requestDevice(QStringLiteral("tavrin_test_b"));
        output.updateDevice(true);
        QVERIFY(!output.deviceChanging());

        // A new device waits until a restart is allowed.
        output.requestDevice(QStringLiteral("tavrin_test_a"));
        // With false the request is only noted as pending. The polls in settleDevice() pass true,
        // and that lets the switch go ahead.
        output.updateDevice(false);
        QCOMPARE(output.deviceStatusKey(), QStringLiteral("settings.output.pending"));
        QVERIFY(settleDevice(output));
        QCOMPARE(output.appliedDeviceId(), QStringLiteral("tavrin_test_a"));
        QCOMPARE(output.deviceStatusKey(), QStringLiteral("settings.output.applied"));

        // A device that does not exist fails and the output returns to the one that worked.
        output.requestDevice(QStringLiteral("tavrin_no_such_sink"));
        QVERIFY(settleDevice(output));
        // The two flags answer different questions: failed() is about the last request, ready()
        // about the device now playing. After a rollback both are true, and the applied id names
        // the old device.
        QVERIFY(output.failed());
        QVERIFY(output.ready());
        QCOMPARE(output.appliedDeviceId(), QStringLiteral("tavrin_test_a"));
        QCOMPARE(output.deviceStatusKey(), QStringLiteral("settings.output.failed"));
        // A failed request is not retried by later polls, which would interrupt the working device
        // again and again.
        output.updateDevice(true);
        QVERIFY(!output.deviceChanging());

        // The server's default sink, by name or without one.
        for (const QString& id : {QStringLiteral("@system-default"), QString()}) {
            output.requestDevice(id);
            QVERIFY(settleDevice(output));
            QVERIFY(output.ready() && !output.failed());
            // The applied id is the one that was asked for, not the name of the sink the server
            // chose: an empty request reads back as empty.
            QCOMPARE(output.appliedDeviceId(), id);
        }
        // Whatever device it plays on, the output follows the media clock in its own way.
        QCOMPARE(intProperty(output.pipeline(), "program-audio-output", "slave-method"),
                 int(GST_AUDIO_BASE_SINK_SLAVE_CUSTOM));
        QVERIFY(output.stop());
    }

    void firstStartOnAMissingDeviceFails() {
        if (!pulseAvailable()) {
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        }
        ProgramAudioOutput output;
        QVERIFY(output.initialize(ownerBusSync, nullptr, QStringLiteral("tavrin_no_such_sink")));
        useSystemClock(output.pipeline());
        // There is no earlier device to return to here, so the output ends up failed and not
        // ready, unlike the rollback in deviceChangesAndRollBack. A second round of polls must not
        // change that.
        QVERIFY(settleDevice(output));
        output.updateDevice(true);
        QVERIFY(settleDevice(output));
        QVERIFY(output.failed());
        QVERIFY(!output.ready());
        QCOMPARE(output.deviceStatusKey(), QStringLiteral("settings.output.failed"));
        QVERIFY(output.stop());
    }

    void toneLevelOnTheOutputDevice_data() {
        QTest::addColumn<double>("master");
        QTest::addColumn<double>("ftb");
        QTest::addColumn<bool>("muted");
        QTest::addColumn<double>("expectedDb");  // below the unprocessed tone
        QTest::newRow("unity") << 1.0 << 0.0 << false << 0.0;
        // Half the amplitude is 20 * log10(0.5) = -6.02 dB, whether the fade or the master halves
        // it. Muted expects minus infinity, which the check at the end handles apart.
        QTest::newRow("FTB half way") << 1.0 << 0.5 << false << -6.02;
        QTest::newRow("master half") << 0.5 << 0.0 << false << -6.02;
        QTest::newRow("muted") << 1.0 << 0.0 << true << -std::numeric_limits<double>::infinity();
    }

    void toneLevelOnTheOutputDevice() {
        QFETCH(double, master);
        QFETCH(double, ftb);
        QFETCH(bool, muted);
        QFETCH(double, expectedDb);
        if (!pulseAvailable()) {
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        }
        // The counter is shared by all rows, so it is cleared before the output starts; errors
        // from device start-up then count too.
        busErrors = 0;
        ProgramAudioOutput output;
        auto levels = std::make_shared<tavrin::levels::ProgramLevels>();
        QVERIFY(output.initialize(ownerBusSync, nullptr, QStringLiteral("tavrin_test_b"), nullptr,
                                  levels));
        useSystemClock(output.pipeline());
        QVERIFY(settleDevice(output));
        QVERIFY(output.ready());
        // As the player brings a deck in before any take: its level full, its effects on.
        tavrin::gain::setLevel(output.gainElement(ProgramAudioOutput::Gain::DeckTake, 0), 1.0);
        output.setDeckAudible(0, true);
        output.setMasterVolume(master);
        setFtb(*levels, ftb);
        output.setMasterMuted(muted);

        // The deck is a pipeline of its own whose sink hands the audio over by channel name. It
        // runs on the same system clock as the output, so both place the samples on one time
        // scale.
        GstElement* deck = parsePipeline(
            QStringLiteral("audiotestsrc is-live=true wave=sine freq=1000 volume=0.5 ! "
                           "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! "
                           "tavrinaudiosink channel=deck-a-audio sync=true qos=false"));
        QVERIFY(deck);
        useSystemClock(deck);
        // Records the monitor of the sink the output plays on, so the measurement covers the whole
        // path up to the device. With sync=false the samples are handed over as they arrive.
        GstElement* recorder = parsePipeline(QStringLiteral(
            "pulsesrc device=tavrin_test_b.monitor ! "
            "audio/x-raw,format=F32LE,rate=48000,channels=2 ! appsink name=tap sync=false"));
        QVERIFY(recorder);
        GstElement* tap = gst_bin_get_by_name(GST_BIN(recorder), "tap");
        QVERIFY(gst_element_set_state(deck, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        QVERIFY(gst_element_set_state(recorder, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);

        // Skip the start-up, then measure one second of what the device received.
        std::vector<float> recorded;
        // The skip is counted in frames, but recorded holds single samples, two per frame. So
        // 48000 frames and 48000 * 2 samples are both one second.
        std::size_t skipFrames = 48000;
        while (recorded.size() < 48000 * 2) {
            // The owner's event loop applies the producer's latency to the PROGRAM pipeline.
            QCoreApplication::processEvents();
            GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(tap), 5 * GST_SECOND);
            QVERIFY2(sample, "the output device's monitor delivered nothing");
            // The samples are copied out before the sample is released, because the buffer belongs
            // to it.
            const std::vector<float> samples = samplesOf(gst_sample_get_buffer(sample));
            gst_sample_unref(sample);
            const std::size_t frames = samples.size() / 2;
            if (skipFrames >= frames) {
                skipFrames -= frames;
                continue;
            }
            // The buffer in which the skip ends is used in part. With 1024-frame buffers, 46 are
            // dropped whole and 896 frames remain to be skipped, so the next one is copied from
            // sample 1792 and adds its last 128 frames.
            recorded.insert(recorded.end(), samples.begin() + long(skipFrames * 2), samples.end());
            skipFrames = 0;
        }
        gst_element_set_state(recorder, GST_STATE_NULL);
        gst_element_set_state(deck, GST_STATE_NULL);
        gst_object_unref(tap);
        gst_object_unref(recorder);
        gst_object_unref(deck);
        QVERIFY(output.stop());
        // Checked only after stop(), so errors raised while shutting down are counted as well.
        QCOMPARE(busErrors.load(), 0);

        // The level of the typical 20 ms window: a gain error moves every window, while the
        // odd underrun of a loaded test machine only drops a few windows to silence.
        std::vector<double> windowLevels;
        // 960 frames at 48 kHz are 20 ms, exactly 20 periods of the 1 kHz tone, so a window's
        // level does not depend on where in the wave it starts. A shorter rest at the end is left
        // out.
        constexpr std::size_t kWindowSamples = 960 * 2;
        for (std::size_t at = 0; at + kWindowSamples <= recorded.size(); at += kWindowSamples) {
            const std::vector<float> window(recorded.begin() + long(at),
                                            recorded.begin() + long(at + kWindowSamples));
            windowLevels.push_back(rmsDb(window));
        }
        QVERIFY(!windowLevels.empty());
        std::sort(windowLevels.begin(), windowLevels.end());
        // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about -9.03 dB. With half a fade
        // the target is therefore about -15.05 dB.
        const double toneDb = 20.0 * std::log10(0.5 / std::sqrt(2.0));
        // A tone is judged by its median window. For mute the loudest window counts, since a
        // median could hide a short burst of sound that got through.
        const double measured =
            std::isinf(expectedDb) ? windowLevels.back() : windowLevels[windowLevels.size() / 2];
        // No distance to minus infinity can lie within 0.5 dB, so silence is checked against a
        // fixed limit.
        if (std::isinf(expectedDb)) {
            QVERIFY2(measured < -120.0, qPrintable(QString::number(measured)));
        } else {
            QVERIFY2(std::fabs(measured - (toneDb + expectedDb)) <= 0.5,
                     qPrintable(QStringLiteral("measured %1 dB, expected %2 dB")
                                    .arg(measured)
                                    .arg(toneDb + expectedDb)));
        }
    }
};

TAVRIN_TEST(TestAudioProgramOutput)
#include "tst_audio_program_output.moc"
