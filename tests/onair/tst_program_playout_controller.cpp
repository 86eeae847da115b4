#include "common/counter_clip.h"
#include "common/tavrin_test.h"
#include "dual_deck_test_support.h"
#include "fade_readings.h"
#include "program_playout_composition.h"
#include "program_sound.h"

#include "capture/capture_sources.h"
#include "capture/uvc_audio_mapping_store.h"
#include "capture/uvc_source_session_manager.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"
#include "onair/audio_fader_widget.h"
#include "onair/program_panel.h"
#include "onair/timed_still_playout_clock.h"
#include "platform/camera/camera_backend.h"
#include "player/dual_deck_player_impl.h"

#include <gst/gst.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSlider>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

using namespace tavrin::test::onair;
using tavrin::test::player::dominantTones;
using tavrin::test::player::largestStepBeside;
using tavrin::test::player::MonitorRecorder;
using tavrin::test::player::OutputWarnings;
using tavrin::test::player::toneLevels;
using Action = ControllerOperations::Action;
using OpStatus = ControllerOperations::Status;

namespace {

// How long the program's cuts ramp a deck's sound in or out, in frames of a recording.
constexpr std::size_t kRampFrames = std::size_t(tavrin::test::kCutRampMs * kRate / 1000);

// The last frame before `before` with any sound on either channel (-60 dB of the tones' level),
// plus one: where a sound that stops at `before` for good ended.
std::size_t soundEndsBefore(const std::vector<float>& heard, std::size_t before) {
    std::size_t end = std::min(before, heard.size() / 2);
    while (end > 0 && std::abs(heard[2 * end - 2]) < kToneLevel * 1e-3f
           && std::abs(heard[2 * end - 1]) < kToneLevel * 1e-3f)
        --end;
    return end;
}

// The first frame from `from` on with sound on either channel; the recording's end when none.
std::size_t soundStartsAfter(const std::vector<float>& heard, std::size_t from) {
    std::size_t start = from;
    while (start < heard.size() / 2 && std::abs(heard[2 * start]) < kToneLevel * 1e-3f
           && std::abs(heard[2 * start + 1]) < kToneLevel * 1e-3f)
        ++start;
    return start;
}

// A frame of the recording in ms.
double msOf(std::size_t frame) {
    return double(frame) * 1000.0 / kRate;
}

bool near(const QColor& colour, int red, int green, int blue) {
    return colour.isValid() && std::abs(colour.red() - red) < 40
           && std::abs(colour.green() - green) < 40 && std::abs(colour.blue() - blue) < 40;
}

// "hh:mm:ss.cc" in ms; -1 when the text is not a time.
qint64 shownMs(const QString& text) {
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() != 3)
        return -1;
    bool ok[3] = {false, false, false};
    const qint64 hours = parts[0].toLongLong(&ok[0]);
    const qint64 minutes = parts[1].toLongLong(&ok[1]);
    const double seconds = parts[2].toDouble(&ok[2]);
    if (!ok[0] || !ok[1] || !ok[2])
        return -1;
    return (hours * 3600 + minutes * 60) * 1000 + qint64(std::llround(seconds * 1000.0));
}

// The share of 100 ms windows in which `hz` is the dominant of the two tones.
double toneShare(const std::vector<float>& samples, double hz, double other) {
    const std::vector<int> tones = dominantTones(samples, {hz, other}, 4800);
    if (tones.empty())
        return 0.0;
    return double(std::count(tones.begin(), tones.end(), 0)) / double(tones.size());
}

std::vector<float> record(PlayoutComposition& c, MonitorRecorder& recorder, int ms) {
    QElapsedTimer since;
    since.start();
    std::vector<float> samples;
    c.waitFor([&] {
        const std::vector<float> more = recorder.take();
        samples.insert(samples.end(), more.begin(), more.end());
        return since.elapsed() >= ms;
    });
    const std::vector<float> rest = recorder.take();
    samples.insert(samples.end(), rest.begin(), rest.end());
    return samples;
}

// Notes when a lamp goes out, at the moment the product changes it.
class LampOutWatch : public QObject {
public:
    LampOutWatch(QObject* lamp, const QElapsedTimer& clock)
        : lamp_(lamp), clock_(clock), lit_(lamp->property("active").toBool()) {
        lamp_->installEventFilter(this);
    }
    // When the lamp last went out.
    qint64 endedAtMs = -1;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != lamp_ || event->type() != QEvent::DynamicPropertyChange)
            return false;
        const bool lit = lamp_->property("active").toBool();
        if (lit_ && !lit && clock_.isValid())
            endedAtMs = clock_.elapsed();
        lit_ = lit;
        return false;
    }

private:
    QObject* lamp_;
    const QElapsedTimer& clock_;
    bool lit_;
};

PlaylistItemSettings settingsWith(qint64 in, std::optional<qint64> out,
                                  PlaylistStartMode start = PlaylistStartMode::Play) {
    PlaylistItemSettings settings = playSettings(PlaylistEndMode::Stop);
    settings.inPointMs = in;
    settings.outPointMs = out;
    settings.startMode = start;
    return settings;
}

}  // namespace

class TestProgramPlayoutController : public QObject {
    Q_OBJECT

    std::unique_ptr<tavrin::UiLanguageManager> language_;
    QString red_;
    QString blue_;
    QString bars_;

    static OpStatus rate(PlayoutComposition& c, double value) {
        return c.operations.execute(Action::ProgramPlaybackRate, value).status();
    }

    // Selects the item, waits for its cue and clicks ON AIR.
    bool takeOnAir(PlayoutComposition& c, quint64 itemId) {
        if (!c.select(itemId) || !c.cueReady(itemId))
            return false;
        QSignalSpy onAir(c.controller.get(), &ProgramPlayoutController::onAirChanged);
        c.button(QStringLiteral("playlistOnAirButton"))->click();
        return onAir.size() == 1 && onAir.first().first().toBool()
               && c.model.onAirItemId() == itemId;
    }

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        language_ = std::make_unique<tavrin::UiLanguageManager>(QCoreApplication::instance());
        QVERIFY(language_->setLanguage(tavrin::UiLanguage::English));
        red_ = makeMatroskaClip(QStringLiteral("red440.mkv"), QStringLiteral("red"), 440, 5.0);
        blue_ = makeMatroskaClip(QStringLiteral("blue1k.mkv"), QStringLiteral("blue"), 1000, 5.0);
        bars_ = makeBars(QStringLiteral("bars.png"));
        QVERIFY(!red_.isEmpty() && !blue_.isEmpty() && !bars_.isEmpty());
    }

    // --- the timed-still clock ----------------------------------------------------------------

    // Each step: "a<ms>" advance (the result is recorded), "s<ms>" seek, "p" pause, "g" play,
    // "r" restart playing, "z" stop at start, "e" hold at end.
    void timedStillClock_data() {
        QTest::addColumn<qint64>("in");
        QTest::addColumn<qint64>("out");
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QString>("ends");
        QTest::addColumn<qint64>("position");
        QTest::addColumn<bool>("playing");
        // How far the step that reached the end went past it, as the clock keeps it.
        QTest::addColumn<qint64>("overshoot");
        QTest::newRow("no length") << qint64(0) << qint64(0) << "a100"
                                   << "0" << qint64(-1) << false << qint64(0);
        QTest::newRow("OUT equals IN") << qint64(5000) << qint64(5000) << "a1"
                                       << "0" << qint64(-1) << false << qint64(0);
        QTest::newRow("negative IN") << qint64(-1) << qint64(7000) << ""
                                     << "" << qint64(-1) << false << qint64(0);
        QTest::newRow("runs to its end") << qint64(2000) << qint64(7000) << "a4999 a1 a5"
                                         << "010" << qint64(7000) << false << qint64(0);
        QTest::newRow("zero and negative steps") << qint64(2000) << qint64(7000) << "a0 a-50"
                                                 << "00" << qint64(2000) << true << qint64(0);
        QTest::newRow("paused never moves") << qint64(2000) << qint64(7000) << "p a3000"
                                            << "0" << qint64(2000) << false << qint64(0);
        QTest::newRow("seek clamps low") << qint64(2000) << qint64(7000) << "s100"
                                         << "" << qint64(2000) << true << qint64(0);
        QTest::newRow("seek clamps high") << qint64(2000) << qint64(7000) << "s9000 a10"
                                          << "0" << qint64(7000) << true << qint64(0);
        QTest::newRow("restart after the end") << qint64(2000) << qint64(7000) << "a6000 r a500"
                                               << "10" << qint64(2500) << true << qint64(0);
        QTest::newRow("held at the end") << qint64(2000) << qint64(7000) << "e g a10"
                                         << "0" << qint64(7000) << true << qint64(0);
        QTest::newRow("stopped at the start") << qint64(2000) << qint64(7000) << "a300 z"
                                              << "0" << qint64(2000) << false << qint64(0);
        QTest::newRow("runs past its end") << qint64(2000) << qint64(7000) << "a4000 a1700"
                                           << "01" << qint64(7000) << false << qint64(700);
        QTest::newRow("held past its end") << qint64(2000) << qint64(7000) << "a5300 e"
                                           << "1" << qint64(7000) << false << qint64(300);
        QTest::newRow("sought after running past its end")
            << qint64(2000) << qint64(7000) << "a5300 s3000"
            << "1" << qint64(3000) << false << qint64(0);
    }

    void timedStillClock() {
        QFETCH(qint64, in);
        QFETCH(qint64, out);
        QFETCH(QString, steps);
        QFETCH(QString, ends);
        QFETCH(qint64, position);
        QFETCH(bool, playing);
        QFETCH(qint64, overshoot);
        TimedStillPlayoutClock clock;
        clock.configure(in, out, true);
        QString answered;
        for (const QString& step : steps.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const qint64 value = step.mid(1).toLongLong();
            switch (step.at(0).toLatin1()) {
                case 'a':
                    answered += clock.advance(value) ? QLatin1Char('1') : QLatin1Char('0');
                    break;
                case 's':
                    clock.seek(value);
                    break;
                case 'p':
                    clock.pause();
                    break;
                case 'g':
                    clock.play();
                    break;
                case 'r':
                    clock.restart(true);
                    break;
                case 'z':
                    clock.stopAtStart();
                    break;
                case 'e':
                    clock.holdAtEnd();
                    break;
            }
        }
        QCOMPARE(answered, ends);
        QCOMPARE(clock.positionMs(), position);
        QCOMPARE(clock.playing(), playing);
        QCOMPARE(clock.overshootMs(), overshoot);
        if (position < 0)
            QCOMPARE(clock.durationMs(), qint64(-1));
    }

    // --- cue and take -------------------------------------------------------------------------

    // Selecting a clip cues it; ON AIR shows and sounds it, and the poll runs REMAIN down and
    // teaches the model the clip's length.
    void cueAndTakeShowAndSoundTheItem() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        PlayoutComposition c;
        QVERIFY(c.controller->isAvailable());
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video);
        QVERIFY(c.select(red));
        QVERIFY(c.cueReady(red));
        QVERIFY2(c.programMessages().isEmpty(), qPrintable(c.programMessages().join('\n')));

        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        QSignalSpy onAir(c.controller.get(), &ProgramPlayoutController::onAirChanged);
        // From before the take, which starts the playback.
        QElapsedTimer sinceTake;
        sinceTake.start();
        c.button(QStringLiteral("playlistOnAirButton"))->click();
        QCOMPARE(onAir.size(), 1);
        QCOMPARE(onAir.first().first().toBool(), true);
        QCOMPARE(c.labelText(QStringLiteral("onAirFileLabel")), QStringLiteral("red440.mkv"));
        // REMAIN shows as soon as a poll has run, from that poll's position: with its timeline
        // it makes up the clip's length, however late a loaded machine runs the first poll.
        qint64 remaining = -1;
        qint64 timeline = -1;
        QVERIFY(c.waitFor([&] {
            remaining = shownMs(c.labelText(QStringLiteral("programRemainingTime")));
            timeline = c.programPanel->timelinePosition();
            return remaining > 0;
        }));
        QVERIFY2(std::abs(remaining + timeline - 5000) <= 100,
                 qPrintable(QStringLiteral("REMAIN %1 at %2").arg(remaining).arg(timeline)));
        QCOMPARE(c.labelText(QStringLiteral("programEndModeValue")), QStringLiteral("STOP"));
        QVERIFY(c.lit(QStringLiteral("programPlayButton")));
        QVERIFY(c.waitFor([&] { return near(c.monitorCentre(), 255, 0, 0); }));
        const OutputWarnings warnings;
        const std::vector<float> heard = record(c, recorder, 1000);
        QVERIFY(toneShare(heard, 440.0, 1000.0) > 0.5);
        // The whole recording on both channels: nothing before the take's sound, then from the
        // end of its cut ramp the tone at its level.
        const std::size_t start = soundStartsAfter(heard, 0);
        QVERIFY2(start < heard.size() / 2, "the item was not heard");
        const QString breaks = levelBreaks(heard, start + kRampFrames, warnings, recorder);
        QVERIFY2(breaks.isEmpty(), qPrintable(breaks));

        // It counts down the same way.
        QVERIFY(c.waitFor([&] {
            remaining = shownMs(c.labelText(QStringLiteral("programRemainingTime")));
            timeline = c.programPanel->timelinePosition();
            return remaining >= 0 && remaining <= 3000;
        }));
        QVERIFY2(std::abs(remaining + timeline - 5000) <= 100,
                 qPrintable(QStringLiteral("REMAIN %1 at %2").arg(remaining).arg(timeline)));
        QVERIFY(sinceTake.elapsed() >= 2000 - 40);
        // The learned length bounds the item's OUT point: 5000 ms within 40 ms.
        PlaylistItemSettings bounded = c.model.itemState(red)->settings;
        bounded.outPointMs = 4960;
        QVERIFY(c.model.itemSettingsWithinKnownDuration(red, bounded));
        bounded.outPointMs = 5041;
        QVERIFY(!c.model.itemSettingsWithinKnownDuration(red, bounded));
        QVERIFY(c.programMessages().isEmpty());
    }

    // The first picture on air after a take is the frame the IN point was set on, at 25 and at
    // 29.97 frames per second, whether the item starts playing or paused: the clip's pictures
    // tell their frame numbers by colour.
    void takeShowsTheInFrameFirst_data() {
        QTest::addColumn<int>("numerator");
        QTest::addColumn<int>("denominator");
        QTest::addColumn<int>("inFrame");
        QTest::addColumn<PlaylistStartMode>("start");
        QTest::newRow("25 fps, playing") << 25 << 1 << 50 << PlaylistStartMode::Play;
        QTest::newRow("29.97 fps, playing") << 30000 << 1001 << 50 << PlaylistStartMode::Play;
        QTest::newRow("29.97 fps, paused") << 30000 << 1001 << 121 << PlaylistStartMode::Pause;
    }
    void takeShowsTheInFrameFirst() {
        QFETCH(int, numerator);
        QFETCH(int, denominator);
        QFETCH(int, inFrame);
        QFETCH(PlaylistStartMode, start);
        const QString clip = tavrin::test::counterClip(numerator, denominator);
        QVERIFY(!clip.isEmpty());
        PlayoutComposition c;
        const qint64 in = tavrin::test::counterFrameStartMs(inFrame, numerator, denominator);
        const quint64 item =
            c.addItem(1, clip, PlaylistMediaType::Video, settingsWith(in, std::nullopt, start));
        QVERIFY(c.select(item));
        QVERIFY(c.cueReady(item));
        const quint64 before = c.lastRenderedFrame();
        QVERIFY(before > 0);
        c.button(QStringLiteral("playlistOnAirButton"))->click();
        QCOMPARE(c.model.onAirItemId(), item);
        // Nothing was on air: the pictures up to the cut are black.
        QCOMPARE(c.firstCounterColourAfter(before), tavrin::test::counterColourCode(inFrame));
    }

    // An unchanged reselection leaves the standby deck alone; a new name or IN point cues the
    // item again.
    void cueFollowsTheSelectedItemsRequest() {
        PlayoutComposition c;
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video);
        const quint64 blue = c.addItem(1, blue_, PlaylistMediaType::Video);
        QVERIFY(c.select(red));
        QVERIFY(c.cueReady(red));
        QSignalSpy cueChanges(&c.model, &PlaylistModel::cueStateChanged);
        QVERIFY(c.select(blue));
        QVERIFY(c.cueReady(blue));
        QVERIFY(c.select(red));
        QVERIFY(c.cueReady(red));
        cueChanges.clear();
        // Reselecting the same item: the selection signal runs, the deck is not touched.
        Q_EMIT c.playlistPanel->selectionChanged();
        QCOMPARE(cueChanges.size(), 0);
        QCOMPARE(c.model.cueState(), PlaylistCueState::Ready);

        QVERIFY(c.model.setItemDisplayName(red, QStringLiteral("Red renamed")));
        QVERIFY(c.waitFor([&] { return c.model.cueState() != PlaylistCueState::Ready; }));
        QVERIFY(c.cueReady(red));

        PlaylistItemSettings settings = c.model.itemState(red)->settings;
        settings.inPointMs = 1000;
        QVERIFY(c.model.updateItemSettings(red, settings));
        QCOMPARE(c.model.cueState(), PlaylistCueState::Preparing);
        QVERIFY(c.cueReady(red));
    }

    void cueIsClearedFor_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("the ON AIR item") << "onAir";
        QTest::newRow("a BGM playlist item") << "bgm";
        QTest::newRow("an offline item") << "offline";
        QTest::newRow("an item being converted") << "converting";
    }

    void cueIsClearedFor() {
        QFETCH(QString, kind);
        PlayoutComposition c;
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video);
        quint64 subject = 0;
        if (kind == QLatin1String("onAir")) {
            QVERIFY(takeOnAir(c, red));
            subject = red;
        } else if (kind == QLatin1String("bgm")) {
            const int bgm = c.addPlaylist(PlaylistMode::Bgm);
            subject = c.addItem(bgm, blue_, PlaylistMediaType::Video);
        } else if (kind == QLatin1String("offline")) {
            subject = c.addItem(1, blue_, PlaylistMediaType::Video);
            c.model.setFileMediaOffline(subject);
            QVERIFY(c.model.itemMediaOffline(subject));
        } else {
            PlaylistItemRegistration registration;
            registration.filePath = blue_;
            registration.mediaType = PlaylistMediaType::Video;
            registration.playlistNumber = 1;
            registration.conversionState =
                PlaylistItemConversionState{PlaylistItemConversionStage::Encoding, 400};
            subject = c.model.addItems({registration}).value(0);
        }
        QVERIFY(subject != 0);
        // Another item holds the standby deck first.
        const quint64 other = c.addItem(1, blue_, PlaylistMediaType::Video);
        QVERIFY(c.select(other));
        QVERIFY(c.cueReady(other));
        QVERIFY(c.select(subject));
        QCOMPARE(c.model.cueItemId(), quint64(0));
        QCOMPARE(c.controller->player()->cueStatus(), DualDeckPlayer::CueStatus::Idle);
    }

    // A camera item cued through the controller reaches the program deck through the shared
    // capture session; its mapped audio input rides on the request, and a new mapping cues it
    // again.
    void cameraItemReachesTheDeck() {
        QVERIFY(tavrin::registerCaptureSources());
        auto cameras = std::make_shared<tavrin::platform::TestPatternCameraBackend>();
        cameras->setFrameFormat(320, 180, 0);
        cameras->setCameras(
            {tavrin::platform::CameraInfo{"cam-onair", "ON AIR camera", true, false}});
        tavrin::platform::setCameraBackend(cameras);
        const auto restore = qScopeGuard([] { tavrin::platform::setCameraBackend(nullptr); });
        UvcSourceSessionManager sessions(false);
        UvcAudioMappingStore mappings;
        const QString path = QStringLiteral("avfoundation:cam-onair");
        QVERIFY(mappings.setAudioDeviceIdFor(path, QString()));
        {
            PlayoutComposition c(&sessions, &mappings);
            PlaylistItemRegistration registration;
            registration.filePath = path;
            registration.displayName = QStringLiteral("Camera");
            registration.sourceType = PlaylistSourceType::Uvc;
            registration.mediaType = PlaylistMediaType::Video;
            registration.settings = playSettings();
            registration.playlistNumber = 1;
            const quint64 camera = c.model.addItems({registration}).value(0);
            QVERIFY(camera != 0);
            QVERIFY(c.select(camera));
            QVERIFY(c.cueReady(camera));
            QCOMPARE(cameras->openCount(), 1);
            QVERIFY(c.controller->player()->cueStatus() == DualDeckPlayer::CueStatus::Ready);

            QSignalSpy cueChanges(&c.model, &PlaylistModel::cueStateChanged);
            const QString input = QStringLiteral("coreaudio-input:tavrin_no_such_input");
            QVERIFY(mappings.setAudioDeviceIdFor(path, input));
            QCOMPARE(c.controller->cueRequestFor(*c.model.itemState(camera)).audioDeviceId, input);
            QVERIFY(cueChanges.size() > 0);
            QVERIFY(mappings.setAudioDeviceIdFor(path, QString()));
        }
        sessions.requestShutdown();
        QVERIFY(QTest::qWaitFor([&] { return sessions.shutdownComplete(); }, 5000));
    }

    // Allowing the retake cues the selected ON AIR item at once; ON AIR then takes it again.
    void retakeOfTheOnAirItem() {
        PlayoutComposition c;
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video);
        QVERIFY(takeOnAir(c, red));
        QCOMPARE(c.model.cueItemId(), quint64(0));
        c.controller->setAllowSameItemOnAirRetake(true);
        QCOMPARE(c.model.cueItemId(), red);
        QVERIFY(c.cueReady(red));
        QSignalSpy onAir(c.controller.get(), &ProgramPlayoutController::onAirChanged);
        c.button(QStringLiteral("playlistOnAirButton"))->click();
        QCOMPARE(onAir.size(), 1);
        QCOMPARE(c.model.onAirItemId(), red);
        QVERIFY(c.waitFor([&] { return c.controller->player()->positionMs() > 300; }));
        QVERIFY(c.programMessages().isEmpty());
    }

    // ON AIR pressed while the cue prepares goes ON AIR on the first ready poll; a selection
    // change in between cancels it.
    void takeWhilePreparing() {
        PlayoutComposition c;
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video);
        const quint64 blue = c.addItem(1, blue_, PlaylistMediaType::Video);
        QSignalSpy onAir(c.controller.get(), &ProgramPlayoutController::onAirChanged);
        QVERIFY(c.select(red));
        QCOMPARE(c.model.cueState(), PlaylistCueState::Preparing);
        c.button(QStringLiteral("playlistOnAirButton"))->click();
        QCOMPARE(onAir.size(), 0);
        QVERIFY(c.waitFor([&] { return c.model.onAirItemId() == red; }));
        QCOMPARE(onAir.size(), 1);
        QVERIFY(c.programMessages().isEmpty());

        QVERIFY(c.select(blue));
        QCOMPARE(c.model.cueState(), PlaylistCueState::Preparing);
        c.button(QStringLiteral("playlistOnAirButton"))->click();
        QVERIFY(c.select(red));
        const quint64 green =
            c.addItem(1, red_, PlaylistMediaType::Video, playSettings(), QStringLiteral("green"));
        QVERIFY(c.select(green));
        // The cue of the new selection becoming ready is the poll that would have taken blue.
        QVERIFY(c.cueReady(green));
        QCOMPARE(c.model.onAirItemId(), red);
        QCOMPARE(onAir.size(), 1);
    }

    // OFF AIR with nothing ON AIR resets FTB, emits nothing and cues the selection again.
    void offAirWithNothingOnAir() {
        PlayoutComposition c;
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video);
        QVERIFY(c.select(red));
        QVERIFY(c.cueReady(red));
        c.controller->player()->setFtbCoverage(0.5);
        QSignalSpy onAir(c.controller.get(), &ProgramPlayoutController::onAirChanged);
        QSignalSpy ftb(c.controller.get(), &ProgramPlayoutController::ftbChanged);
        c.controller->clearOnAir();
        QCOMPARE(onAir.size(), 0);
        QCOMPARE(ftb.size(), 0);
        QCOMPARE(c.controller->player()->ftbCoverage(), 0.0);
        QCOMPARE(c.model.cueItemId(), red);
        QCOMPARE(c.model.cueState(), PlaylistCueState::Preparing);
        QVERIFY(c.cueReady(red));
        // The panel refuses OFF AIR while it shows nothing.
        QCOMPARE(c.execute(Action::OffAir), OpStatus::Rejected);
    }

    void removalOfItemsInUseIsRefused() {
        PlayoutComposition c;
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video);
        const int bgmList = c.addPlaylist(PlaylistMode::Bgm);
        const quint64 music = c.addItem(bgmList, blue_, PlaylistMediaType::Audio);
        const quint64 blue = c.addItem(1, blue_, PlaylistMediaType::Video);
        QVERIFY(takeOnAir(c, red));
        c.model.setBgmItemId(music);
        c.clearCaptured();
        QVERIFY(!c.controller->canRemoveItem(red));
        QVERIFY(!c.controller->prepareForItemRemoval(music));
        QCOMPARE(c.programMessages(),
                 QStringList({QStringLiteral("An item currently ON AIR cannot be deleted."),
                              QStringLiteral("An item currently used by BGM cannot be deleted.")}));
        // The cued item is released before it goes.
        QVERIFY(c.select(blue));
        QVERIFY(c.cueReady(blue));
        QVERIFY(c.controller->prepareForItemRemoval(blue));
        QCOMPARE(c.model.cueItemId(), quint64(0));
        QCOMPARE(c.controller->player()->cueStatus(), DualDeckPlayer::CueStatus::Idle);
        QVERIFY(c.model.removeItem(blue));
    }

    // --- transport ----------------------------------------------------------------------------

    void transportByWidget() {
        PlayoutComposition c;
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video,
                                      settingsWith(0, 3000, PlaylistStartMode::Pause));
        QVERIFY(takeOnAir(c, red));
        auto* seekBar = c.window.findChild<QSlider*>(QStringLiteral("programSeekBar"));
        QVERIFY(seekBar);
        QVERIFY(c.waitFor([&] { return seekBar->maximum() > 0; }));
        // A drag to the far end lands on OUT.
        seekBar->setSliderDown(true);
        seekBar->setSliderPosition(seekBar->maximum());
        seekBar->setSliderDown(false);
        QVERIFY(
            c.waitFor([&] { return std::abs(c.controller->player()->positionMs() - 3000) <= 40; }));
        QVERIFY(c.waitFor([&] { return shownMs(c.labelText("programRemainingTime")) == 0; }));

        // Back to the start, then 2.0 halves REMAIN.
        QCOMPARE(c.execute(Action::ProgramSeek, qint64(0)), OpStatus::Invoked);
        QVERIFY(c.waitFor([&] { return shownMs(c.labelText("programRemainingTime")) == 3000; }));
        c.button(QStringLiteral("programPlaybackRate200Button"))->click();
        QVERIFY(c.button(QStringLiteral("programPlaybackRate200Button"))->isChecked());
        QCOMPARE(shownMs(c.labelText(QStringLiteral("programRemainingTime"))), qint64(1500));

        // A rate on a still snaps back to 1.0.
        const quint64 still =
            c.addItem(1, bars_, PlaylistMediaType::StillImage, settingsWith(0, std::nullopt));
        QVERIFY(takeOnAir(c, still));
        QPushButton* fast = c.button(QStringLiteral("programPlaybackRate200Button"));
        if (fast->isEnabled())
            fast->click();
        QCOMPARE(rate(c, 2.0), OpStatus::Invoked);
        QVERIFY(c.button(QStringLiteral("programPlaybackRate100Button"))->isChecked());
    }

    void seekAndRateActions() {
        PlayoutComposition c;
        QCOMPARE(c.execute(Action::ProgramSeek, qint64(1000)), OpStatus::Rejected);
        QCOMPARE(c.execute(Action::ProgramSeek, qint64(-5)), OpStatus::InvalidArguments);
        QCOMPARE(rate(c, std::nan("")), OpStatus::InvalidArguments);
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video,
                                      settingsWith(0, std::nullopt, PlaylistStartMode::Pause));
        QVERIFY(takeOnAir(c, red));
        // A rate of 0 is refused and the panel keeps 1.0.
        QCOMPARE(rate(c, 0.0), OpStatus::Invoked);
        QVERIFY(c.button(QStringLiteral("programPlaybackRate100Button"))->isChecked());
        // Two seeks before one poll: the second one is applied.
        QCOMPARE(c.execute(Action::ProgramSeek, qint64(1000)), OpStatus::Invoked);
        QCOMPARE(c.execute(Action::ProgramSeek, qint64(3000)), OpStatus::Invoked);
        QVERIFY(
            c.waitFor([&] { return std::abs(c.controller->player()->positionMs() - 3000) <= 40; }));
        QVERIFY(c.waitFor([&] { return shownMs(c.labelText("programRemainingTime")) == 2000; }));
        const quint64 still =
            c.addItem(1, bars_, PlaylistMediaType::StillImage, settingsWith(0, std::nullopt));
        QVERIFY(takeOnAir(c, still));
        QCOMPARE(rate(c, 1.5), OpStatus::Invoked);
        QVERIFY(c.button(QStringLiteral("programPlaybackRate100Button"))->isChecked());
    }

    // PAUSE, the OUT point and OFF AIR stop the sound through the short take ramp, and PLAY
    // brings it back the same way: around each, no sample steps further than the tone itself
    // does, the sound does stop, and it has no hole while it plays.
    void hardStopsNeverStepTheSound_data() {
        QTest::addColumn<QString>("stop");
        QTest::newRow("PAUSE, then PLAY") << "pause";
        QTest::newRow("OUT point") << "out";
        QTest::newRow("OFF AIR") << "offAir";
    }
    void hardStopsNeverStepTheSound() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(QString, stop);
        const OutputWarnings warnings;
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        PlaylistItemSettings settings = playSettings(PlaylistEndMode::Pause);
        if (stop == QLatin1String("out"))
            settings.outPointMs = 1500;
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video, settings);
        // Recording from before the take: the OUT point comes by itself, however late a busy
        // machine shows the picture.
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        QVERIFY(takeOnAir(c, red));
        QVERIFY(c.waitFor([&] { return near(c.monitorCentre(), 255, 0, 0); }));
        std::vector<float> heard = record(c, recorder, 500);
        auto more = [&](int ms) {
            const std::vector<float> next = record(c, recorder, ms);
            heard.insert(heard.end(), next.begin(), next.end());
        };
        // 10 ms blocks: the tone before, where it stops and, after a PAUSE, where it comes back.
        constexpr std::size_t kBlock = 480;
        // An operator's stop comes once the recording itself holds 300 ms of the tone on end:
        // when the sound reaches the sink after its picture, and whether the output had a hole
        // just before, depends on the machine.
        std::size_t steadyFrom = 0;
        if (stop != QLatin1String("out")) {
            QVERIFY2(c.waitFor(
                         [&] {
                             more(50);
                             const std::vector<double> levels =
                                 toneLevels(heard, 440.0, 1000.0, kBlock);
                             if (levels.size() < 30
                                 || !std::all_of(levels.end() - 30, levels.end(),
                                                 [](double level) { return level >= 0.2; }))
                                 return false;
                             steadyFrom = levels.size() - 30;
                             return true;
                         },
                         10000),
                     "the tone never sounded 300 ms on end");
        }
        if (stop == QLatin1String("pause")) {
            c.button(QStringLiteral("programPauseButton"))->click();
            QVERIFY(!c.controller->programIsPlaying());
            more(500);
            c.button(QStringLiteral("programPlayButton"))->click();
            QVERIFY(c.controller->programIsPlaying());
            more(500);
        } else if (stop == QLatin1String("out")) {
            QVERIFY(c.waitFor([&] { return !c.controller->programIsPlaying(); }));
            more(500);
        } else {
            c.button(QStringLiteral("offAirButton"))->click();
            QCOMPARE(c.model.onAirItemId(), quint64(0));
            more(500);
        }

        const std::vector<double> levels = toneLevels(heard, 440.0, 1000.0, kBlock);
        QVERIFY(levels.size() > 40);
        // The tone reaches the sink a little after its picture.
        std::size_t sounding = steadyFrom;
        while (sounding < levels.size() && levels[sounding] < 0.2)
            ++sounding;
        QVERIFY2(sounding + 10 < levels.size(), "the tone was never heard");
        // Where it stops for good: a dropout of the output on a busy machine lasts far less.
        const auto silentFrom = [&](std::size_t block) {
            for (std::size_t at = block; at < block + 15; ++at) {
                if (at >= levels.size() || levels[at] > 0.001)
                    return false;
            }
            return true;
        };
        std::size_t silent = sounding;
        while (silent < levels.size() && !silentFrom(silent))
            ++silent;
        QVERIFY2(silent < levels.size(), "the sound did not stop");
        QVERIFY2(silent > sounding + 5, "the sound stopped at once");
        // The tone's own largest step follows from its level: 2 pi f / rate of its amplitude. (A
        // stall of the host leaves holes in the recording, so the steps read off a
        // stretch of it could be nothing or a hole's edge.)
        const double full = steadyLevel(levels, sounding + 1, silent - 2);
        QVERIFY2(full > 0.2, qPrintable(QString::number(full)));
        const double own = full * 2.0 * M_PI * 440.0 / 48000.0;
        // The tone's own steps, plus a 20 ms ramp's.
        const double allowed = own * 1.05 + full / 960.0;
        // The levels around a block, in per cent of the tone, tell a ramp from a cut or a hole.
        const auto profileAround = [&](std::size_t block) {
            QStringList shown;
            for (std::size_t at = block > 10 ? block - 10 : 0;
                 at < std::min(levels.size(), block + 10); ++at)
                shown << QString::number(qRound(levels[at] * 100.0 / full));
            return shown.join(QLatin1Char(' '));
        };
        // The whole recording on both channels, against the level the operator expects: from the
        // end of the take's cut ramp the tone at its level, down the stop's ramp to where its
        // sound ends (its last sample before the 150 ms it is gone for: the ramp's tail reaches
        // into the blocks the tone reads as gone), silence after, and after a PAUSE back up the
        // ramp from where PLAY's sound begins to its level again.
        const std::size_t stopEnd = soundEndsBefore(heard, (silent + 15) * kBlock);
        const bool paused = stop == QLatin1String("pause");
        const std::size_t backAt =
            paused ? soundStartsAfter(heard, (silent + 15) * kBlock) : heard.size() / 2;
        QVERIFY2(backAt < heard.size() / 2 || !paused, "PLAY did not bring the sound back");
        const double rampMs = tavrin::test::kCutRampMs;
        std::vector<tavrin::test::LevelSegment> curve{
            {0.0, kToneLevel, kToneLevel, 0.0}, {msOf(stopEnd) - rampMs, kToneLevel, 0.0, rampMs}};
        if (paused)
            curve.push_back({msOf(backAt), 0.0, kToneLevel, rampMs});
        std::vector<tavrin::test::LevelStretch> excusedStretches;
        const QString breaks = levelBreaks(heard, soundStartsAfter(heard, 0) + kRampFrames,
                                           warnings, recorder, QStringLiteral("the tone"),
                                           tavrin::test::levelCurve(curve), &excusedStretches);
        QVERIFY2(breaks.isEmpty(), qPrintable(breaks));
        const QString quiet =
            soundWhereSilent(heard, stopEnd, backAt, QStringLiteral("the stopped tone"));
        QVERIFY2(quiet.isEmpty(), qPrintable(QStringLiteral("%1 (its sound ended at %2 ms)")
                                                 .arg(quiet)
                                                 .arg(msOf(stopEnd), 0, 'f', 1)));
        const std::vector<tavrin::test::player::Hole> excused = framesOf(excusedStretches);
        // The stop runs from the last block at the tone's level into the silence.
        const auto loud = [&](std::size_t block) { return levels[block] >= full * 0.8; };
        std::size_t lastLoud = silent;
        while (lastLoud > sounding && !loud(lastLoud))
            --lastLoud;
        const double stopStep =
            largestStepBeside(heard, lastLoud * kBlock, (silent + 2) * kBlock, excused);
        QVERIFY2(stopStep <= allowed,
                 qPrintable(QStringLiteral("a step of %1 where the sound stopped; the tone "
                                           "steps %2; levels %3")
                                .arg(stopStep)
                                .arg(own)
                                .arg(profileAround(silent))));
        if (paused) {
            std::size_t back = silent + 15;
            while (back < levels.size() && levels[back] < 0.001)
                ++back;
            std::size_t firstLoud = back;
            while (firstLoud < levels.size() && !loud(firstLoud))
                ++firstLoud;
            QVERIFY2(firstLoud < levels.size(), "PLAY did not bring the sound back");
            const double backStep = largestStepBeside(heard, (back > 2 ? back - 2 : 0) * kBlock,
                                                      (firstLoud + 1) * kBlock, excused);
            QVERIFY2(backStep <= allowed,
                     qPrintable(QStringLiteral("a step of %1 where the sound came back; the tone "
                                               "steps %2; levels %3")
                                    .arg(backStep)
                                    .arg(own)
                                    .arg(profileAround(back))));
        }
    }

    // --- errors -------------------------------------------------------------------------------

    // A read error on the ON AIR file (a vanished share) shows MEDIA OFFLINE, marks the file
    // offline and goes OFF AIR; a file renamed under a local clip plays on through its handle
    // and only the availability scan marks it.
    void readErrorTakesTheProgramOffAir() {
        const QString doomed =
            makeMatroskaClip(QStringLiteral("doomed.mkv"), QStringLiteral("red"), 440, 5.0);
        QVERIFY(!doomed.isEmpty());
        PlayoutComposition c;
        const quint64 id = c.addItem(1, doomed, PlaylistMediaType::Video);
        QVERIFY(takeOnAir(c, id));
        QVERIFY(c.waitFor([&] { return c.controller->player()->positionMs() > 200; }));
        QSignalSpy onAir(c.controller.get(), &ProgramPlayoutController::onAirChanged);
        c.clearCaptured();
        QVERIFY(QFile::remove(doomed));
        DualDeckPlayer::Impl& impl = playerImpl(*c.controller->player());
        GstElement* source = fileSourceOf(impl.decks[impl.currentDeck].playbin);
        QVERIFY(source);
        GST_ELEMENT_ERROR(source, RESOURCE, READ, ("Could not read from resource."), (nullptr));
        gst_object_unref(source);
        QVERIFY(c.waitFor([&] { return onAir.size() == 1; }));
        QCOMPARE(onAir.first().first().toBool(), false);
        QCOMPARE(c.model.onAirItemId(), quint64(0));
        QVERIFY(c.model.itemMediaOffline(id));
        QVERIFY2(c.programMessages().contains(
                     QStringLiteral("MEDIA OFFLINE\nCould not read from resource.")),
                 qPrintable(c.programMessages().join('|')));
    }

    void renamedFileStaysOnAir() {
        const QString moving =
            makeMatroskaClip(QStringLiteral("moving.mkv"), QStringLiteral("red"), 440, 5.0);
        QVERIFY(!moving.isEmpty());
        PlayoutComposition c;
        const quint64 id = c.addItem(1, moving, PlaylistMediaType::Video);
        QVERIFY(takeOnAir(c, id));
        QVERIFY(QFile::rename(moving, moving + QStringLiteral(".moved")));
        QSignalSpy availability(&c.model, &PlaylistModel::itemMediaAvailabilityChanged);
        c.model.refreshMediaAvailability();
        QVERIFY(c.waitFor([&] { return c.model.itemMediaOffline(id); }));
        const qint64 before = c.controller->player()->positionMs();
        QVERIFY(c.waitFor([&] { return c.controller->player()->positionMs() > before + 500; }));
        QCOMPARE(c.model.onAirItemId(), id);
        QVERIFY(c.controller->programIsPlaying());
    }

    // An item with a fade-in whose deck first plays at the operator's PLAY: Start Mode "Play"
    // failed once at the take (the fault shows and the item waits), or Start Mode "Pause". The
    // first PLAY that works brings its picture and sound in, and the sound rises on the fade from
    // silence: the fade begins with the deck's first audio, not before it.
    void playAfterFailedStartBringsTheItemIn_data() {
        QTest::addColumn<bool>("refused");
        QTest::newRow("start refused at the take") << true;
        QTest::newRow("start mode pause") << false;
    }

    void playAfterFailedStartBringsTheItemIn() {
        QFETCH(bool, refused);
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        constexpr int kFadeMs = 300;
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        PlaylistItemSettings settings = playSettings(PlaylistEndMode::Stop);
        if (!refused)
            settings.startMode = PlaylistStartMode::Pause;
        settings.fadeInEnabled = true;
        settings.fadeInDurationMs = kFadeMs;
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video, settings);
        QVERIFY(c.select(red));
        QVERIFY(c.cueReady(red));
        DualDeckPlayer::Impl& impl = playerImpl(*c.controller->player());
        QVERIFY(impl.cueDeck == 0 || impl.cueDeck == 1);
        std::shared_ptr<std::atomic<bool>> refusing;
        if (refused)
            refusing = refusePlaying(impl.decks[impl.cueDeck].playbin);
        c.clearCaptured();
        c.button(QStringLiteral("playlistOnAirButton"))->click();
        QCOMPARE(c.model.onAirItemId(), red);
        if (refused)
            QVERIFY(c.programMessages().contains(QStringLiteral(
                "The item was taken ON AIR, but Start Mode \"Play\" could not be started.")));
        QVERIFY(!c.lit(QStringLiteral("programPlayButton")));

        // The deck stays paused (a refused change would otherwise complete on the pipeline's next
        // state message); the next PLAY is let through.
        if (refusing)
            refusing->store(false);
        const OutputWarnings warnings;
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        const std::vector<float> before = record(c, recorder, 200);
        c.button(QStringLiteral("programPlayButton"))->click();
        QVERIFY(c.lit(QStringLiteral("programPlayButton")));
        std::vector<float> heard = record(c, recorder, kFadeMs + 700);
        QVERIFY(c.waitFor([&] { return near(c.monitorCentre(), 255, 0, 0); }, 5000));
        QVERIFY(toneShare(heard, 440.0, 1000.0) > 0.5);
        heard.insert(heard.begin(), before.begin(), before.end());

        // The whole recording on both channels against silence, then the fade-in from 0 to the
        // tone's level, placed by where the sound passes half its level (the fade's middle). A
        // fade begun before the deck's first audio reached the mix misses its start: a hole.
        const double middleMs = changeHeardAt(heard, 0.0, 0.0, kToneLevel);
        QVERIFY2(middleMs > 0.0, "the item's sound did not rise");
        const double fadeStartMs = middleMs - kFadeMs / 2.0;
        const tavrin::test::ExpectedLevel expected = tavrin::test::levelCurve(
            {{0.0, 0.0, 0.0, 0.0}, {fadeStartMs, 0.0, kToneLevel, double(kFadeMs)}});
        const QString breaks = levelBreaks(heard, 0, warnings, recorder,
                                           QStringLiteral("the item's fade-in"), expected);
        QVERIFY2(breaks.isEmpty(), qPrintable(breaks));
    }

    // --- timed stills -------------------------------------------------------------------------

    // The real time fed to a still's clock in whole milliseconds, from steps much shorter than
    // one: what a step leaves over counts in the next, so the clock keeps pace with real time
    // (and with the media clock its end is armed on) however often the poll steps it.
    void stillClockTickKeepsPace() {
        StillClockTick tick;
        QCOMPARE(tick.takeMs(), qint64(0));
        // Real time around the tick's: started before it, read around its readings.
        QElapsedTimer real;
        real.start();
        tick.start();
        const qint64 startGapNs = real.nsecsElapsed();
        qint64 taken = 0;
        while (real.elapsed() < 300) {
            QThread::usleep(300);
            taken += tick.takeMs();
        }
        const qint64 beforeNs = real.nsecsElapsed();
        const qint64 tickNs = taken * 1000000 + tick.pendingNs();
        const qint64 afterNs = real.nsecsElapsed();
        // Nothing was lost however short the steps were.
        QVERIFY2(tickNs >= beforeNs - startGapNs && tickNs <= afterNs,
                 qPrintable(QStringLiteral("%1 ns handed out and left, %2 to %3 ns real")
                                .arg(tickNs)
                                .arg(beforeNs - startGapNs)
                                .arg(afterNs)));
        // A restart drops what was left: a paused interval never counts.
        QThread::msleep(20);
        QElapsedTimer sinceRestart;
        sinceRestart.start();
        tick.restart();
        const qint64 leftNs = tick.pendingNs();
        QVERIFY(leftNs <= sinceRestart.nsecsElapsed());
        // A restart may carry a part of a millisecond the clock is to show as gone: it counts
        // with the time after the restart, once.
        QElapsedTimer sinceCarry;
        sinceCarry.start();
        tick.restart(600000);
        QThread::msleep(2);
        const qint64 whole = tick.takeMs();
        const qint64 countedNs = whole * 1000000 + tick.pendingNs();
        QVERIFY(whole >= 2);
        QVERIFY2(countedNs >= 2600000 && countedNs <= 600000 + sinceCarry.nsecsElapsed(),
                 qPrintable(QString::number(countedNs)));
    }

    void timedStillRunsFromInToOut_data() {
        QTest::addColumn<int>("pauseMs");
        QTest::newRow("straight through") << 0;
        QTest::newRow("with a 1 s pause") << 1000;
    }

    void timedStillRunsFromInToOut() {
        QFETCH(int, pauseMs);
        PlayoutComposition c;
        // End mode pause: the still holds at its OUT point and stays ON AIR.
        PlaylistItemSettings settings = settingsWith(2000, 7000);
        settings.endMode = PlaylistEndMode::Pause;
        const quint64 still = c.addItem(1, bars_, PlaylistMediaType::StillImage, settings);
        QVERIFY(c.select(still));
        QVERIFY(c.cueReady(still));
        QElapsedTimer sinceTake;
        LampOutWatch lampOut(c.button(QStringLiteral("programPlayButton")), sinceTake);
        c.button(QStringLiteral("playlistOnAirButton"))->click();
        sinceTake.start();
        QCOMPARE(c.model.onAirItemId(), still);
        QVERIFY(c.controller->programIsPlaying());
        QCOMPARE(c.controller->programPositionMs(), qint64(2000));
        // The pause as it really lasted: a loaded machine wakes the wait late.
        qint64 pausedMs = 0;
        if (pauseMs > 0) {
            QVERIFY(c.waitFor([&] { return sinceTake.elapsed() >= 1500; }));
            c.button(QStringLiteral("programPauseButton"))->click();
            QVERIFY(!c.controller->programIsPlaying());
            QElapsedTimer paused;
            paused.start();
            QVERIFY(c.waitFor([&] { return paused.elapsed() >= pauseMs; }));
            c.button(QStringLiteral("programPlayButton"))->click();
            pausedMs = paused.elapsed();
            QVERIFY(c.controller->programIsPlaying());
        }
        // The longest the GUI thread went without a look here: a poll can be that late too.
        qint64 lastLook = -1;
        qint64 longestGap = 0;
        QVERIFY(c.waitFor(
            [&] {
                const qint64 now = sinceTake.elapsed();
                if (lastLook >= 0)
                    longestGap = std::max(longestGap, now - lastLook);
                lastLook = now;
                return !c.controller->programIsPlaying();
            },
            15000));
        QVERIFY(!c.lit(QStringLiteral("programPlayButton")));
        // Timed by the moment the poll put the PLAY lamp out, not by when this wait woke. The
        // still never ends early; a poll that a loaded machine runs late ends it that late.
        const qint64 ran = lampOut.endedAtMs;
        QVERIFY2(ran >= 5000 + pausedMs - 20 && ran <= 5000 + pausedMs + 100 + 2 * longestGap + 200,
                 qPrintable(QStringLiteral("%1 with a pause of %2, the GUI thread away for up "
                                           "to %3 ms")
                                .arg(ran)
                                .arg(pausedMs)
                                .arg(longestGap)));
        QCOMPARE(c.controller->programPositionMs(), qint64(7000));
        QCOMPARE(c.model.onAirItemId(), still);
    }

    // --- document pages -----------------------------------------------------------------------

    void pdfPages() {
        const std::shared_ptr<PdfPages> pages = installFakePdfPages();
        PlayoutComposition c;
        removeFakePdfPages();
        c.clearCaptured();
        // With no PDF ON AIR the page commands have nothing to move.
        c.controller->nextPowerPointSlide();
        QCOMPARE(c.programMessages(), QStringList(QStringLiteral("Document navigation failed.")));

        // The fake page source never reads the file; the model wants it to exist.
        const QString document =
            QDir(tavrin::test::scratchDirectory()).filePath(QStringLiteral("pages.pdf"));
        QFile file(document);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("%PDF-1.4\n");
        file.close();
        PlaylistItemRegistration registration;
        registration.filePath = document;
        registration.sourceType = PlaylistSourceType::Pdf;
        registration.mediaType = PlaylistMediaType::Pdf;
        registration.playlistNumber = 1;
        const quint64 pdf = c.model.addItems({registration}).value(0);
        QVERIFY(pdf != 0);
        QVERIFY(takeOnAir(c, pdf));
        QVERIFY(c.waitFor(
            [&] { return c.labelText(QStringLiteral("powerPointPositionLabel")) == "1 / 3"; }));

        // A document is live: no length, a live REMAIN, and a seek is dropped by the poll.
        QCOMPARE(c.labelText(QStringLiteral("programRemainingTime")),
                 tavrin::uiText("common.live"));
        QCOMPARE(c.execute(Action::ProgramSeek, qint64(1000)), OpStatus::Invoked);
        c.clearCaptured();
        c.button(QStringLiteral("powerPointNextButton"))->click();
        c.controller->nextPowerPointSlide();
        QCOMPARE(pages->requests, 1);
        // The busy page keeps NEXT from the registry too.
        QCOMPARE(c.execute(Action::DocumentNext), OpStatus::Rejected);
        pages->finishPageRequest();
        QVERIFY(c.waitFor(
            [&] { return c.labelText(QStringLiteral("powerPointPositionLabel")) == "2 / 3"; }));
        QCOMPARE(c.execute(Action::DocumentNext), OpStatus::Invoked);
        pages->finishPageRequest();
        QVERIFY(c.waitFor(
            [&] { return c.labelText(QStringLiteral("powerPointPositionLabel")) == "3 / 3"; }));
        QCOMPARE(c.execute(Action::DocumentNext), OpStatus::Rejected);
        QCOMPARE(pages->requests, 2);
        QVERIFY(c.programMessages().isEmpty());
    }

    // The ON AIR panel says what is ON AIR, not what the playlist has selected; an item that
    // arrives paused with its fade-in armed reads silence on the ITEM fader until PLAY starts
    // the fade, which then climbs to the item's own level.
    void panelWhileAPausedArrivalWaitsToFadeIn() {
        PlayoutComposition c;
        PlaylistItemSettings s = playSettings();
        s.startMode = PlaylistStartMode::Pause;
        s.fadeInEnabled = true;
        s.fadeInDurationMs = 1000;
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video, s);
        auto* fader =
            c.programPanel->findChild<AudioFaderWidget*>(QStringLiteral("programItemFader"));
        QVERIFY(fader);

        QVERIFY(c.select(red));
        QVERIFY(c.cueReady(red));
        QCOMPARE(c.labelText(QStringLiteral("onAirFileLabel")), QStringLiteral("No file ON AIR"));

        QVERIFY(takeOnAir(c, red));
        QVERIFY(!c.controller->programIsPlaying());
        const QString minusInfinity = QString(QChar(0x2212)) + QChar(0x221E);
        // Polls while it waits change nothing.
        for (int i = 0; i < 5; ++i) {
            c.controller->updatePlaybackUi();
            QTest::qWait(20);
            QCOMPARE(fader->value(), -960);
            QVERIFY2(fader->accessibleDescription().contains(minusInfinity),
                     qPrintable(fader->accessibleDescription()));
        }
        QVERIFY(c.labelText(QStringLiteral("onAirFileLabel")) != QStringLiteral("No file ON AIR"));

        c.button(QStringLiteral("programPlayButton"))->click();
        QVERIFY(c.waitFor([&] { return c.controller->programIsPlaying(); }, 5000));
        QVERIFY(c.waitFor([&] { return fader->value() == 0; }, 5000));
    }
};

TAVRIN_TEST(TestProgramPlayoutController)
#include "tst_program_playout_controller.moc"
