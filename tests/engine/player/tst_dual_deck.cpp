#include "common/level_judge.h"
#include "common/pad_probe.h"
#include "common/tavrin_test.h"
#include "dual_deck_test_support.h"

#include "frame/controller_settings_location.h"
#include "player/dual_deck_player.h"
#include "player/dual_deck_player_impl.h"
#include "player/dual_deck_player_ramp.h"

#include <gst/app/gstappsink.h>

#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QWidget>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

using namespace tavrin::test::player;
using CueStatus = DualDeckPlayer::CueStatus;

namespace {

const QColor kRed(255, 0, 0);
const QColor kBlue(0, 0, 255);

struct Surfaces {
    QWidget program;
    QWidget monitor;

    // The player's own parts on these surfaces, for checks of its inner state.
    std::unique_ptr<DualDeckPlayer::Impl> makeImpl() {
        return std::make_unique<DualDeckPlayer::Impl>(&program, &monitor, false, nullptr,
                                                      DualDeckPlayer::PdfSourceManagerFactory());
    }
};

bool waitForCue(DualDeckPlayer& player) {
    return pollUntil([&] { player.processBusMessages(); },
                     [&] { return player.cueStatus() != CueStatus::Preparing; })
           && player.cueStatus() == CueStatus::Ready;
}

bool waitForPicture(DualDeckPlayer& player, QColor color) {
    return pollUntil([&] { player.processBusMessages(); },
                     [&] {
                         const auto capture = player.captureStillFrame();
                         return capture && centreDistance(capture(), color) < 24;
                     });
}

DeckSource fileSource(const QString& path) {
    DeckSource source;
    source.path = path;
    return source;
}

// The deck's file source, to stand in for a read failure a vanished network file gives: on a
// local file system an unlinked file stays readable through the open descriptor.
GstElement* fileSourceOf(GstElement* playbin) {
    GstElement* found = nullptr;
    GstIterator* iterator = gst_bin_iterate_recurse(GST_BIN(playbin));
    GValue item = G_VALUE_INIT;
    while (!found && gst_iterator_next(iterator, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "filesrc") == 0)
            found = GST_ELEMENT(gst_object_ref(element));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(iterator);
    return found;
}

bool impCue(DualDeckPlayer::Impl& impl, const QString& path) {
    if (!impl.cue(fileSource(path)))
        return false;
    return pollUntil([&] { impl.processBusMessages(); },
                     [&] { return impl.cueStatus != CueStatus::Preparing; })
           && impl.cueStatus == CueStatus::Ready;
}

// Waits for the program output, then cues `path`, takes it and plays it.
bool playOnAir(DualDeckPlayer::Impl& impl, const QString& path) {
    return pollUntil([&] { impl.processBusMessages(); }, [&] { return impl.output.ready(); })
           && impCue(impl, path) && impl.takeCue(false, 1.0f, nullptr) && impl.play();
}

// Shuts an Impl down and waits for the worker, so that it can be deleted.
bool finishShutdown(DualDeckPlayer::Impl& impl) {
    return pollUntil([&] { impl.requestShutdown(); },
                     [&] { return impl.shutdownComplete.load(std::memory_order_acquire); });
}

}  // namespace

class TestDualDeck : public QObject {
    Q_OBJECT

    QString red_;
    QString blue_;

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        red_ = makeClip(QStringLiteral("red-440.avi"), kRed, 440, 6);
        blue_ = makeClip(QStringLiteral("blue-880.avi"), kBlue, 880, 6);
        QVERIFY(!red_.isEmpty() && !blue_.isEmpty());
    }

    // Cue A, cut, cue B, 1.5 s crossfade: the program shows A, the blend, then B, and the
    // program output device plays A's tone, both, then B's.
    void cutThenCrossfadeShowsAndSoundsEachItem() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        Surfaces surfaces;
        const OutputWarnings warnings;
        DualDeckPlayer player(&surfaces.program, &surfaces.monitor, false, nullptr);
        QVERIFY(player.isAvailable());
        QVERIFY(pollUntil([&] { player.processBusMessages(); },
                          [&] { return player.programAudioOutputReady(); }));
        MonitorRecorder recorder(QStringLiteral("tavrin_test_a"));
        QVERIFY(recorder.start());

        QVERIFY(player.cue(fileSource(red_)));
        QVERIFY(waitForCue(player));
        DualDeckPlayer::TakeCueFailure failure = DualDeckPlayer::TakeCueFailure::Failed;
        QVERIFY(player.takeCue(false, 1.0f, &failure));
        QCOMPARE(failure, DualDeckPlayer::TakeCueFailure::None);
        QCOMPARE(player.currentDeckIndex(), 0);
        QVERIFY(!player.crossfadeActive());
        QVERIFY(player.play());
        QVERIFY(waitForPicture(player, kRed));
        QVERIFY(player.isPlaying());
        // Let A's tone reach the device.
        QVERIFY(pollUntil([&] { player.processBusMessages(); },
                          [&] { return player.positionMs() > 1200; }));

        QVERIFY(player.cue(fileSource(blue_)));
        QVERIFY(waitForCue(player));
        QVERIFY(player.takeCue(true, 1.0f, &failure));
        QCOMPARE(player.currentDeckIndex(), 1);
        QVERIFY(player.crossfadeActive());
        QVERIFY(player.play());
        // The media side runs the 1.5 s crossfade by itself and ends it on the clock: once its mix
        // has run out, the crossfade is over whatever the caller does, and the leaving deck goes.
        const std::vector<ProgramGpuCompositor::RenderedFrame> before = player.renderedFrames();
        const quint64 lastBefore = before.empty() ? 0 : before.back().number;
        QVERIFY(player.runCrossfade(1500));
        QVERIFY(player.crossfadeProgress() < 0.5);
        QVERIFY(pollUntil([&] { player.processBusMessages(); },
                          [&] { return player.crossfadeProgress() >= 1.0; }));
        QVERIFY(pollUntil([&] { player.processBusMessages(); },
                          [&] { return !player.crossfadeActive(); }));
        player.processBusMessages();
        QVERIFY(!player.setCrossfadeProgress(1.0f));
        const int64_t crossfadeEnded = tavrin::levels::rampClockNowNs();
        QVERIFY(!player.crossfadeActive());
        QCOMPARE(player.crossfadeProgress(), 1.0);
        // Pictures carry the time they show, which may come later than now: wait for the end's.
        QVERIFY(pollUntil({}, [&] {
            const auto frames = player.renderedFrames(lastBefore);
            return !frames.empty() && frames.back().timeNs > crossfadeEnded;
        }));
        // Every picture of the crossfade mixes the two by its own progress.
        bool blendSeen = false;
        for (const auto& frame : player.renderedFrames(lastBefore)) {
            if (frame.levels.upperDeck != 1 || frame.levels.upperDeckOpacity >= 1.0f)
                continue;
            QCOMPARE(frame.levels.lowerDeck, 0);
            QVERIFY(std::abs(frame.levels.upperDeckOpacity + frame.levels.lowerDeckOpacity - 1.0f)
                    < 1e-4f);
            const int red = int((frame.centre >> 16) & 0xff);
            const int blue = int(frame.centre & 0xff);
            const float p = frame.levels.upperDeckOpacity;
            // JPEG colours are a few steps off pure red and blue.
            QVERIFY2(std::abs(red - 255.0f * (1.0f - p)) < 24 && std::abs(blue - 255.0f * p) < 24,
                     qPrintable(QString::number(frame.centre, 16)));
            blendSeen = blendSeen || (p > 0.05f && p < 0.95f);
        }
        QVERIFY(blendSeen);
        QVERIFY(waitForPicture(player, kBlue));
        QVERIFY(pollUntil([&] { player.processBusMessages(); },
                          [&] { return player.positionMs() > 1200; }));

        // A third cue goes back to deck A.
        QVERIFY(player.cue(fileSource(red_)));
        QVERIFY(waitForCue(player));
        QVERIFY(player.clearCue());

        // The sound crosses over with the picture: A alone, both, then B alone. The recording
        // reaches the device's sound later than the picture and than this thread, by as much as
        // the load makes it: it goes on until it holds, by its own time, the whole crossfade and
        // a second after the third cue.
        constexpr int kBlock = 2400;                     // 50 ms
        constexpr int kCrossfadeBlocks = 1500 / 50 + 1;  // its start is known to a block
        std::vector<float> samples = recorder.take();
        const std::size_t cueEnd = samples.size();
        std::vector<ToneAmplitudes> levels;
        int rise = -1;  // the first block with B's tone: the crossfade starts there or before
        // A stall of the host leaves holes of silence in the recording (any other hole
        // over 2 ms fails below), and each puts what follows later by its length: by the sound's
        // own time, the crossfade ends that much after `rise`. A hole is a run of at least 1 ms
        // of exact silence, which neither tone nor any ramp of them makes.
        int end = -1;  // the first block after the crossfade, by the sound's own time
        std::size_t holeFrames = 0;
        const auto silentFrames = [&](std::size_t from, std::size_t to) {
            std::size_t total = 0;
            std::size_t run = 0;
            for (std::size_t f = from; f < to && 2 * f < samples.size(); ++f) {
                if (samples[2 * f] == 0.0f) {
                    ++run;
                    continue;
                }
                total += run >= 48 ? run : 0;
                run = 0;
            }
            return total + (run >= 48 ? run : 0);
        };
        const auto recorded = [&] {
            levels = toneAmplitudes(samples, 440.0, 880.0, kBlock, kBlock);
            rise = -1;
            for (int i = 0; i < int(levels.size()) && rise < 0; ++i) {
                if (levels[i].second > 0.003)
                    rise = i;
            }
            if (rise < 0)
                return false;
            end = rise + kCrossfadeBlocks;
            for (int counted = -1; counted != end;) {
                counted = end;
                holeFrames = silentFrames(std::size_t(rise) * kBlock, std::size_t(end) * kBlock);
                end = rise + kCrossfadeBlocks + int((holeFrames + kBlock - 1) / kBlock);
            }
            return samples.size() >= cueEnd + 2 * 48000 && int(levels.size()) > end + 6;
        };
        QVERIFY(pollUntil(
            [&] {
                const std::vector<float> more = recorder.take();
                samples.insert(samples.end(), more.begin(), more.end());
            },
            recorded, 15000));
        const std::vector<int> tones = dominantTones(samples, {440.0, 880.0}, kBlock);
        int firstA = -1;
        int firstB = -1;
        int both = -1;
        for (int i = 0; i < int(tones.size()); ++i) {
            if (tones[i] == 0 && firstA < 0)
                firstA = i;
            else if (tones[i] == 1 && firstB < 0)
                firstB = i;
            if (i < int(levels.size()) && both < 0 && levels[i].first > 0.03
                && levels[i].second > 0.03)
                both = i;
        }
        qInfo("crossfade: %.1f ms of holes in the recording before its end",
              double(holeFrames) / 48.0);
        QVERIFY2(firstA >= 0, "A's tone never reached the output device");
        // From A's first whole block to the last one read after the crossfade, sound must be.
        const HoleJudgement holes = judgeHoles(
            findHoles(samples, std::size_t(firstA + 1) * kBlock, std::size_t(end + 6) * kBlock),
            warnings, recorder, QStringLiteral("A, the crossfade and B"));
        QVERIFY2(holes.failure.isEmpty(), qPrintable(holes.failure));
        QVERIFY2(firstB > firstA, "B's tone did not follow A's");
        QVERIFY2(both > firstA, "the two tones never sounded together");
        const auto lastSound =
            std::find_if(tones.rbegin(), tones.rend(), [](int tone) { return tone >= 0; });
        QVERIFY(lastSound != tones.rend());
        QCOMPARE(*lastSound, 1);
        // From the crossfade's end on, through the third cue on A's deck, only B sounds.
        // What was heard from just before the crossfade, for a failure to tell a late ramp, a
        // blip of B before it and a starved output apart.
        QStringList heard;
        for (int i = std::max(0, rise - 4); i < std::min(int(levels.size()), end + 4); ++i)
            heard << QStringLiteral("%1:%2/%3")
                         .arg((i - rise) * 50)
                         .arg(levels[i].first, 0, 'f', 3)
                         .arg(levels[i].second, 0, 'f', 3);
        for (int i = end; i < int(levels.size()); ++i)
            QVERIFY2(levels[i].first < 0.004,
                     qPrintable(QStringLiteral("A's tone went on after the crossfade: %1 in "
                                               "the block %2 ms after it began (%3 ms of holes "
                                               "in between; ms: A/B %4)")
                                    .arg(levels[i].first)
                                    .arg((i - rise) * 50)
                                    .arg(double(holeFrames) / 48.0, 0, 'f', 1)
                                    .arg(heard.join(QLatin1Char(' ')))));

        QCOMPARE(player.clearMedia(), DualDeckPlayer::OffAirResult::Cleared);
        QCOMPARE(player.currentDeckIndex(), -1);
        player.requestShutdown();
        QVERIFY(!player.isAvailable());
        QCOMPARE(player.cueStatus(), CueStatus::Failed);
        QCOMPARE(player.bgmStatus(), BgmPlayback::Status::Idle);
        QVERIFY(pollUntil({}, [&] { return player.shutdownComplete(); }));
    }

    void cueRefusals_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("inMs");
        QTest::addColumn<qint64>("outMs");
        QTest::addColumn<double>("rate");
        QTest::addColumn<QString>("error");
        const QString file = QStringLiteral("/nowhere/clip.avi");
        const double nan = std::numeric_limits<double>::quiet_NaN();
        QTest::newRow("OUT equal to IN") << 0 << file << 500ll << 500ll << 1.0 << QString();
        QTest::newRow("negative IN") << 0 << file << -1ll << -1ll << 1.0 << QString();
        QTest::newRow("zero rate") << 0 << file << 0ll << -1ll << 0.0 << QString();
        QTest::newRow("NaN rate") << 0 << file << 0ll << -1ll << nan << QString();
        QTest::newRow("empty path") << 0 << QString() << 0ll << -1ll << 1.0 << QString();
        QTest::newRow("live without id") << 1 << QString() << 0ll << -1ll << 1.0
                                         << QStringLiteral("UVC device identification is missing.");
        QTest::newRow("presentation")
            << 2 << file << 0ll << -1ll << 1.0
            << QStringLiteral("PowerPoint playback is available only on Windows.");
        QTest::newRow("PDF without a manager")
            << 3 << file << 0ll << -1ll << 1.0 << QStringLiteral("PDF playback is unavailable.");
        QTest::newRow("unknown kind") << 7 << file << 0ll << -1ll << 1.0 << QString();
    }
    void cueRefusals() {
        QFETCH(int, kind);
        QFETCH(QString, path);
        QFETCH(qint64, inMs);
        QFETCH(qint64, outMs);
        QFETCH(double, rate);
        QFETCH(QString, error);
        Surfaces surfaces;
        DualDeckPlayer player(&surfaces.program, &surfaces.monitor, false, nullptr);
        QVERIFY(player.isAvailable());
        DeckSource source;
        source.kind = DeckSource::Kind(kind);
        source.path = path;
        source.inPointMs = inMs;
        source.outPointMs = outMs;
        source.rate = rate;
        QVERIFY(!player.cue(source));
        QCOMPARE(player.cueStatus(), CueStatus::Idle);
        QCOMPARE(player.cueErrorDetail(), error);
        player.requestShutdown();
        QVERIFY(pollUntil({}, [&] { return player.shutdownComplete(); }));
    }

    void refusalsChangeNothing() {
        Surfaces surfaces;
        DualDeckPlayer player(&surfaces.program, &surfaces.monitor, false, nullptr);
        QVERIFY(player.isAvailable());
        QVERIFY(!player.setCrossfadeProgress(1.0f));
        QVERIFY(!player.takeCue(false, 1.0f, nullptr));
        QVERIFY(!player.play());
        QCOMPARE(player.positionMs(), -1);

        // A take while the standby deck still prepares fails and leaves the cue as it was.
        QVERIFY(player.cue(fileSource(red_)));
        QCOMPARE(player.cueStatus(), CueStatus::Preparing);
        auto failure = DualDeckPlayer::TakeCueFailure::None;
        QVERIFY(!player.takeCue(false, 1.0f, &failure));
        QCOMPARE(failure, DualDeckPlayer::TakeCueFailure::Failed);
        QCOMPARE(player.currentDeckIndex(), -1);

        player.setFtbCoverage(1.5);
        QCOMPARE(player.ftbCoverage(), 1.0);
        player.setFtbCoverage(std::numeric_limits<double>::quiet_NaN());
        QCOMPARE(player.ftbCoverage(), 0.0);

        // A cue of a file that is gone fails as media offline.
        QVERIFY(player.clearCue());
        QVERIFY(player.cue(fileSource(QStringLiteral("/nowhere/gone.avi"))));
        QVERIFY(pollUntil([&] { player.processBusMessages(); },
                          [&] { return player.cueStatus() == CueStatus::Failed; }));
        QVERIFY(player.cueMediaOffline());

        player.requestShutdown();
        QCOMPARE(player.fullscreenOutputStats().size, QSize(-1, -1));
        QVERIFY(pollUntil({}, [&] { return player.shutdownComplete(); }));
    }

    // The file ON AIR fails mid-play: the program deck raises its error and offline mark while
    // the BGM and the DSK go on.
    void onAirFileFailureLeavesTheOtherLayersRunning() {
        const QString doomed = makeClip(QStringLiteral("doomed.avi"), kRed, 440, 6);
        const QString music = makeClip(QStringLiteral("music.wav"), QColor(), 660, 6);
        const QString key = makeClip(QStringLiteral("key.avi"), QColor(0, 255, 0), 0, 6);
        QVERIFY(!doomed.isEmpty() && !music.isEmpty() && !key.isEmpty());
        Surfaces surfaces;
        auto impl = surfaces.makeImpl();
        QVERIFY(impl->available);
        auto poll = [&] { impl->processBusMessages(); };

        QVERIFY(impl->bgm.load(music, 0, -1));
        QVERIFY(pollUntil(poll, [&] { return impl->bgm.status() == BgmPlayback::Status::Ready; }));
        QVERIFY(impl->bgm.play());
        QVERIFY(impl->dsk.cue(key, 0, -1));
        QVERIFY(
            pollUntil(poll, [&] { return impl->dsk.cueStatus() == DskPlayback::Status::Ready; }));
        QVERIFY(impl->dsk.takeCue(true, false, 1.0f));

        QVERIFY(impCue(*impl, doomed));
        QVERIFY(impl->takeCue(false, 1.0f, nullptr));
        QVERIFY(impl->play());
        QVERIFY(QFile::remove(doomed));
        GstElement* source = fileSourceOf(impl->decks[impl->currentDeck].playbin);
        QVERIFY(source);
        GST_ELEMENT_ERROR(source, RESOURCE, READ, ("Could not read from resource."), (nullptr));
        gst_object_unref(source);

        QVERIFY(pollUntil(poll, [&] { return impl->eventKind == PlayerEvent::Error; }));
        QCOMPARE(impl->eventText, QStringLiteral("Could not read from resource."));
        QVERIFY(impl->decks[impl->currentDeck].mediaOffline);
        QCOMPARE(impl->bgm.status(), BgmPlayback::Status::Playing);
        QCOMPARE(impl->dsk.status(), DskPlayback::Status::OnAir);
        QVERIFY(impl->dsk.isPlaying());
        QVERIFY(impl->compositor->isAvailable());
        // An end of stream now leaves the error pending.
        GstElement* playbin = impl->decks[impl->currentDeck].playbin;
        gst_element_post_message(playbin, gst_message_new_eos(GST_OBJECT(playbin)));
        poll();
        QCOMPARE(impl->eventKind, PlayerEvent::Error);
        QVERIFY(finishShutdown(*impl));
        QVERIFY(impl->shutdownSucceeded.load());
    }

    // At a cut the deck leaving the air keeps feeding its take volume while that ramps down,
    // then goes to standby; a cue right after the cut still finds that deck free.
    void cutRetiresTheOldDeckAfterItsRamp() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        Surfaces surfaces;
        auto impl = surfaces.makeImpl();
        auto poll = [&] { impl->processBusMessages(); };
        QVERIFY(playOnAir(*impl, red_));
        QVERIFY(impCue(*impl, blue_));
        QCOMPARE(impl->cueDeck, 1);
        QVERIFY(impl->takeCue(false, 1.0f, nullptr));
        QCOMPARE(impl->currentDeck, 1);
        QVERIFY(impl->standbyPending[0]);
        QCOMPARE(impl->decks[0].type, DeckSourceSession::Type::File);
        QVERIFY(pollUntil(poll, [&] { return !impl->standbyPending[0]; }));
        QCOMPARE(impl->decks[0].type, DeckSourceSession::Type::None);
        QVERIFY(impl->cueError.isEmpty());

        // A cue straight after the next cut waits for the leaving deck's ramp, then takes it.
        QVERIFY(impl->play());
        QVERIFY(impCue(*impl, red_));
        QCOMPARE(impl->cueDeck, 0);
        QVERIFY(impl->takeCue(false, 1.0f, nullptr));
        QVERIFY(impl->standbyPending[1]);
        QVERIFY(impl->cue(fileSource(blue_)));
        QCOMPARE(impl->cueDeck, 1);
        QCOMPARE(impl->cueStatus, CueStatus::Preparing);
        QVERIFY(impl->standbyPending[1]);
        QCOMPARE(impl->decks[1].type, DeckSourceSession::Type::File);
        // Nothing can be taken before the cue has really been prepared.
        QVERIFY(!impl->takeCue(false, 1.0f, nullptr));
        QVERIFY(pollUntil(poll, [&] { return impl->cueStatus != CueStatus::Preparing; }));
        QCOMPARE(impl->cueStatus, CueStatus::Ready);
        QVERIFY(!impl->standbyPending[1]);
        QCOMPARE(impl->silenceDueUs[1], 0);

        // A cue cleared while it waits leaves the deck to finish its ramp and go to standby.
        QVERIFY(impl->play());
        QVERIFY(pollUntil(poll, [&] { return impl->current()->positionMs() > 300; }));
        QVERIFY(impl->takeCue(false, 1.0f, nullptr));
        QVERIFY(impl->play());
        QVERIFY(impl->cue(fileSource(red_)));
        QVERIFY(impl->cueDeferred);
        QVERIFY(impl->clearCue());
        QCOMPARE(impl->cueStatus, CueStatus::Idle);
        QVERIFY(impl->standbyPending[0]);
        // The item plug-in stops taking the deck's audio at the ramp's end, without a poll.
        GstElement* effects =
            gst_bin_get_by_name(GST_BIN(impl->output.pipeline()), "deck-a-item-effects");
        QVERIFY(effects);
        QVERIFY(pollUntil({}, [&] {
            gboolean audible = TRUE;
            g_object_get(effects, "vst-audible", &audible, nullptr);
            return !audible;
        }));
        gst_object_unref(effects);
        QVERIFY(impl->standbyPending[0]);
        QVERIFY(pollUntil(poll, [&] { return !impl->standbyPending[0]; }));
        QCOMPARE(impl->decks[0].type, DeckSourceSession::Type::None);
        QCOMPARE(impl->cueStatus, CueStatus::Idle);
        QVERIFY(finishShutdown(*impl));
    }

    // The program picture waits for what the program output takes after the decks (read from
    // its pipeline's latency; a file deck takes none of its own), less the 10 ms by which the
    // sound follows and the 16 ms the picture takes to the screen: a take's picture and sound
    // leave together however loaded the machine.
    void pictureWaitsForTheProgramSound() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        Surfaces surfaces;
        auto impl = surfaces.makeImpl();
        auto poll = [&] { impl->processBusMessages(); };
        QVERIFY(playOnAir(*impl, red_));
        QVERIFY(pollUntil(poll, [&] { return impl->current()->positionMs() > 300; }));
        GstClockTime sound = 0;
        std::chrono::nanoseconds picture{0};
        const bool matched = pollUntil(poll, [&] {
            GstQuery* query = gst_query_new_latency();
            if (gst_element_query(impl->output.pipeline(), query))
                gst_query_parse_latency(query, nullptr, &sound, nullptr);
            gst_query_unref(query);
            picture = impl->compositor->presentationDelay();
            return std::chrono::abs(picture + std::chrono::milliseconds(26)
                                    - std::chrono::nanoseconds(sound))
                   <= std::chrono::milliseconds(1);
        });
        QVERIFY2(matched, qPrintable(QStringLiteral("sound %1 ms after the decks, picture %2 ms")
                                         .arg(double(sound) / 1e6)
                                         .arg(double(picture.count()) / 1e6)));
        // At least the mixer's wait for late audio and the bridge's hand-over.
        QVERIFY(sound >= 40 * GST_MSECOND);
        QVERIFY(finishShutdown(*impl));
    }

    // A take from silence (nothing ON AIR before) of an item with sound: its picture comes in
    // when its first sample is due, not before, or the sound would follow the picture by the
    // time the deck is given to start.
    void takeFromSilenceBringsThePictureInWithTheFirstSample() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        Surfaces surfaces;
        auto impl = surfaces.makeImpl();
        auto poll = [&] { impl->processBusMessages(); };
        QVERIFY(pollUntil(poll, [&] { return impl->output.ready(); }));
        QVERIFY(impCue(*impl, red_));
        // The first audio each deck hands the program mix, as a program pipeline time.
        struct FirstAudio {
            std::atomic<GstClockTime> pts{GST_CLOCK_TIME_NONE};
        } first[2];
        std::optional<tavrin::test::PadProbe> probes[2];
        for (int deck = 0; deck < 2; ++deck) {
            GstElement* volume =
                gst_bin_get_by_name(GST_BIN(impl->output.pipeline()),
                                    deck == 0 ? "deck-a-take-volume" : "deck-b-take-volume");
            QVERIFY(volume);
            probes[deck].emplace(volume, "sink", GST_PAD_PROBE_TYPE_BUFFER,
                                 [seen = &first[deck]](GstPad*, GstPadProbeInfo* info) {
                                     GstClockTime none = GST_CLOCK_TIME_NONE;
                                     seen->pts.compare_exchange_strong(
                                         none, GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
                                     return GST_PAD_PROBE_REMOVE;
                                 });
            gst_object_unref(volume);
        }
        const int64_t takenNs = tavrin::levels::rampClockNowNs();
        QVERIFY(impl->takeCue(false, 1.0f, nullptr));
        QVERIFY(impl->play());
        const int64_t playedNs = tavrin::levels::rampClockNowNs();
        const int deck = impl->currentDeck;
        QVERIFY(deck == 0 || deck == 1);
        const bool heard =
            pollUntil(poll, [&] { return GST_CLOCK_TIME_IS_VALID(first[deck].pts.load()); });
        QVERIFY2(heard, "the item's sound never reached the program mix");
        const tavrin::levels::TakeHistory takes = impl->levels->takes();
        QVERIFY(takes.newest());
        const tavrin::levels::TakeRecord take = *takes.newest();
        QCOMPARE(int(take.incoming), deck);
        QCOMPARE(int(take.upper), deck);
        const GstClockTime base = gst_element_get_base_time(impl->output.pipeline());
        const double soundAfterPictureMs =
            double(impl->rampClockFor(first[deck].pts.load() + base) - take.mix.startNs) / 1e6;
        // The deck's first sample is due its start's lead after the deck is started, and the
        // picture cuts that lead after the take: they part by no more than the take and the play
        // took, and the sound never leads (1 ms for the clocks' rounding).
        const double callsMs = double(playedNs - takenNs) / 1e6;
        QVERIFY2(soundAfterPictureMs >= -1.0 && soundAfterPictureMs <= callsMs + 1.0,
                 qPrintable(QStringLiteral("the first sample is due %1 ms after the picture's cut "
                                           "(take and play took %2 ms)")
                                .arg(soundAfterPictureMs)
                                .arg(callsMs)));
        QVERIFY(finishShutdown(*impl));
    }

    // The usual operator flow: the next item is cued straight after each cut, while the deck
    // that left still ramps down. The output device plays no click and no hole, the item that
    // left is inaudible within 25 ms of the take, and the item that came plays its first 60 ms
    // without skipping a sample.
    void cutThenQuickCueNeitherClicksNorDrops_data() {
        QTest::addColumn<int>("playAfterMs");
        QTest::newRow("played at once") << 0;
        // A busy window gets to PLAY some time after the take.
        QTest::newRow("played 30 ms after the take") << 30;
    }

    void cutThenQuickCueNeitherClicksNorDrops() {
        QFETCH(const int, playAfterMs);
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        Surfaces surfaces;
        const OutputWarnings warnings;
        DualDeckPlayer player(&surfaces.program, &surfaces.monitor, false, nullptr);
        QVERIFY(player.isAvailable());
        auto poll = [&] { player.processBusMessages(); };
        QVERIFY(pollUntil(poll, [&] { return player.programAudioOutputReady(); }));
        MonitorRecorder recorder(
            qEnvironmentVariable("TAVRIN_TEST_PULSE_SINK", QStringLiteral("tavrin_test_a")));
        QVERIFY(recorder.start());

        // Red plays 440 Hz and blue 880 Hz, both sines of peak 0.125.
        const QString clips[2] = {red_, blue_};
        constexpr int kCuts = 10;
        QVERIFY(player.cue(fileSource(clips[0])));
        for (int take = 0; take <= kCuts; ++take) {
            QVERIFY(waitForCue(player));
            QVERIFY(player.takeCue(false, 1.0f, nullptr));
            QThread::msleep(playAfterMs);
            QVERIFY(player.play());
            if (take < kCuts)
                QVERIFY(player.cue(fileSource(clips[(take + 1) % 2])));
            QVERIFY(pollUntil(poll, [&] { return player.positionMs() > 400; }));
        }
        const std::vector<float> samples = recorder.take();

        // Amplitudes of both tones every millisecond, over the 5 ms from there.
        const std::vector<ToneAmplitudes> tones = toneAmplitudes(samples, 440.0, 880.0, 240, 48);
        // A skip in the audio spreads over every frequency, so the two tones cannot be read
        // where the recording holds more than them; those windows say nothing about the item
        // that left.
        const std::vector<double> residuals = toneResiduals(samples, 440.0, 880.0, 240, 48);
        constexpr double kSkipResidual = 0.008;
        // Each tone's phase every millisecond: a skip of the incoming item turns it.
        const std::vector<double> phases[2] = {tonePhases(samples, 440.0, 880.0, 240, 48),
                                               tonePhases(samples, 880.0, 440.0, 240, 48)};
        const double toneHz[2] = {440.0, 880.0};
        auto level = [&](std::size_t ms, int tone) {
            return tone == 0 ? tones[ms].first : tones[ms].second;
        };
        auto readable = [&](std::size_t ms) { return residuals[ms] <= kSkipResidual; };
        constexpr double kFull = 0.125;
        constexpr double kInaudible = kFull * 0.0316;
        std::size_t ms = 0;
        while (ms < tones.size() && level(ms, 0) < 0.9 * kFull)
            ++ms;
        QVERIFY2(ms < tones.size(), "the first item never played in full");
        QStringList figures;
        for (int cut = 1; cut <= kCuts; ++cut) {
            const int incoming = cut % 2;
            const int outgoing = 1 - incoming;
            auto toIncomingAlone = [&] {
                while (ms < tones.size()
                       && (level(ms, incoming) < 0.9 * kFull || level(ms, outgoing) >= kInaudible))
                    ++ms;
            };
            // The incoming tone stays; a glitch in the outgoing one only seems to hold it briefly.
            while (ms + 20 < tones.size()
                   && (level(ms, incoming) < kInaudible || level(ms + 10, incoming) < kInaudible
                       || level(ms + 20, incoming) < kInaudible))
                ++ms;
            QVERIFY2(ms + 100 < tones.size(),
                     qPrintable(QStringLiteral("take %1 was not heard").arg(cut)));
            // The take: where the incoming tone appears or, if earlier, where the outgoing one
            // starts to fade.
            std::size_t take = ms;
            while (take > 0 && ms - take < 100 && level(take - 1, outgoing) < 0.9 * kFull)
                --take;

            // Through the ramps: no click. Neither sine moves more than 0.015 from one sample to
            // the next, not even both together.
            const std::size_t from = 48 * (take > 5 ? take - 5 : 0);
            const std::size_t rampEnd = std::min(samples.size() / 2, 48 * (take + 25));
            const std::size_t to = std::min(samples.size() / 2, 48 * (ms + 60));
            // No hole, unless the whole machine stopped: then the 5 ms windows that touch it say
            // nothing of the take, and everything else is judged.
            const HoleJudgement holes = judgeHoles(findHoles(samples, from, to), warnings, recorder,
                                                   QStringLiteral("take %1").arg(cut));
            const auto besideExcused = [&](std::size_t frame) {
                return std::any_of(
                    holes.excused.begin(), holes.excused.end(), [frame](const Hole& hole) {
                        return frame + 240 > hole.frame && frame < hole.frame + hole.frames + 240;
                    });
            };
            float largestStep = 0.0f;
            double largestStepMs = 0.0;
            std::size_t longestGap = 0;
            std::size_t gap = 0;
            for (std::size_t i = from + 1; i < to; ++i) {
                const float step = std::abs(samples[2 * i] - samples[2 * i - 2]);
                if (i < rampEnd && step > largestStep && !besideExcused(i)) {
                    largestStep = step;
                    largestStepMs = double(i) / 48.0;
                }
                gap = std::abs(samples[2 * i]) < 1e-4f ? gap + 1 : 0;
                longestGap = std::max(longestGap, gap);
            }
            // Until the cue has taken the deck that left, that deck only fades: its tone never
            // falls faster than its 20 ms ramp (a 5 ms window smooths a cut to silence to a fall
            // four times as steep).
            const auto judged = [&](std::size_t at) { return !besideExcused(48 * at); };
            double steepestFall = 0.0;
            int skipped = 0;
            for (std::size_t at = take + 1; at < std::min(tones.size(), take + 60); ++at) {
                if (!judged(at))
                    continue;
                if (!readable(at)) {
                    ++skipped;
                    continue;
                }
                if (readable(at - 1) && judged(at - 1))
                    steepestFall =
                        std::max(steepestFall, level(at - 1, outgoing) - level(at, outgoing));
            }
            // The incoming item's first 60 ms, from the take or, when PLAY came later, from where
            // it is heard: no window holds what the two tones cannot explain, and its phase stays
            // where it began (a skip of one sample turns 440 Hz by 0.058 and 880 Hz by 0.115,
            // four times what this allows). The phase is read where the two tones explain the
            // window all but exactly: a kink of a ramp inside a window moves the fitted phase by
            // as much as 0.015 without any skip. A stop of the machine that excuses a hole begins
            // the reading anew.
            constexpr double kExplained = 1e-4;
            const double skipTurn = 2.0 * M_PI * toneHz[incoming] * 0.25 / 48000.0;
            double reference = std::numeric_limits<double>::quiet_NaN();
            double largestTurn = 0.0;
            std::size_t largestTurnAt = take;
            int skipAt = -1;
            for (std::size_t at = take > 4 ? take - 4 : 0; at < std::min(tones.size(), ms + 60);
                 ++at) {
                if (!judged(at)) {
                    reference = std::numeric_limits<double>::quiet_NaN();
                    continue;
                }
                if (!readable(at) && skipAt < 0)
                    skipAt = int(at - take);
                if (level(at, incoming) < 0.1 * kFull || residuals[at] > kExplained)
                    continue;
                if (std::isnan(reference))
                    reference = phases[incoming][at];
                const double turn =
                    std::abs(std::remainder(phases[incoming][at] - reference, 2.0 * M_PI));
                if (turn > largestTurn) {
                    largestTurn = turn;
                    largestTurnAt = at;
                }
            }
            // Gone: below the mark for 10 ms on end, wherever the tones can be read.
            auto sounds = [&](std::size_t at) {
                return judged(at) && readable(at) && level(at, outgoing) >= kInaudible;
            };
            const std::size_t lastOutgoing = goneAfter(take, tones.size(), sounds);
            figures << QStringLiteral("%1 ms/%2/%3/%4/%5")
                           .arg(lastOutgoing - take)
                           .arg(largestStep, 0, 'f', 3)
                           .arg(longestGap)
                           .arg(skipped)
                           .arg(largestTurn, 0, 'f', 4);
            if (!holes.excused.empty())
                figures.last() += QStringLiteral(" (%1 holes excused)").arg(holes.excused.size());
            QVERIFY2(holes.failure.isEmpty(), qPrintable(holes.failure));
            QVERIFY2(
                largestStep <= 0.05f,
                qPrintable(QStringLiteral("take %1: a step of %2 at %3 ms, %4 ms after the "
                                          "take (%5); the output warned: %6")
                               .arg(cut)
                               .arg(largestStep)
                               .arg(take)
                               .arg(largestStepMs - double(take), 0, 'f', 2)
                               .arg(figures.join(QLatin1String(", ")))
                               .arg(warnings.around(
                                   recorder.frameTimeNs(std::size_t(largestStepMs * 48.0)), 300))));
            QVERIFY2(steepestFall <= 2.0 * kFull / 20.0,
                     qPrintable(QStringLiteral("take %1: the item that left fell by %2 in 1 ms; "
                                               "the output warned: %3")
                                    .arg(cut)
                                    .arg(steepestFall)
                                    .arg(warnings.around(recorder.frameTimeNs(48 * take), 300))));
            QVERIFY2(skipAt < 0,
                     qPrintable(QStringLiteral("take %1: the incoming item skipped %2 ms after the "
                                               "take at %3 ms, a residual of %4 (%5); the "
                                               "output warned: %6")
                                    .arg(cut)
                                    .arg(skipAt)
                                    .arg(take)
                                    .arg(residuals[std::size_t(int(take) + skipAt)])
                                    .arg(figures.join(QLatin1String(", ")))
                                    .arg(warnings.around(
                                        recorder.frameTimeNs(48 * std::size_t(int(take) + skipAt)),
                                        300))));
            QVERIFY2(largestTurn <= skipTurn,
                     qPrintable(
                         QStringLiteral("take %1: the incoming item's phase turned by %2 "
                                        "%3 ms after the take at %4 ms (%5); the output "
                                        "warned: %6")
                             .arg(cut)
                             .arg(largestTurn)
                             .arg(int(largestTurnAt) - int(take))
                             .arg(take)
                             .arg(figures.join(QLatin1String(", ")))
                             .arg(warnings.around(recorder.frameTimeNs(48 * largestTurnAt), 300))));
            QVERIFY2(lastOutgoing - take <= 25,
                     qPrintable(QStringLiteral("take %1: the item that left still sounded %2 ms "
                                               "after the take")
                                    .arg(cut)
                                    .arg(lastOutgoing - take)));
            toIncomingAlone();
        }
        qInfo(
            "per take (item gone after/largest step/longest silence/ms unreadable for a skip/"
            "largest turn of the incoming phase): %s",
            qPrintable(figures.join(QStringLiteral(", "))));

        player.requestShutdown();
        QVERIFY(pollUntil({}, [&] { return player.shutdownComplete(); }));
    }

    // The recording's reading: a skip in the incoming tone after the one that left has faded
    // spreads over every frequency and reads as that tone above the inaudible mark; the residual
    // marks those windows as unreadable, and the clean ones around them read as silence.
    void skipReadsAsNoTone() {
        constexpr double kFull = 0.125;
        constexpr double kInaudible = kFull * 0.0316;
        constexpr std::size_t kFrames = 48 * 100;
        constexpr std::size_t kSkipAt = 48 * 40;
        std::vector<float> samples;
        double phase = 0.0;
        for (std::size_t frame = 0; frame < kFrames; ++frame) {
            // The incoming tone skips 24 samples once.
            if (frame == kSkipAt)
                phase += 24.0 * 2.0 * M_PI * 880.0 / 48000.0;
            const double fade = std::min(1.0, double(frame) / (48.0 * 20.0));
            const double value =
                kFull * (1.0 - fade) * std::sin(2.0 * M_PI * 440.0 * frame / 48000.0)
                + kFull * fade * std::sin(phase);
            phase += 2.0 * M_PI * 880.0 / 48000.0;
            samples.push_back(float(value));
            samples.push_back(float(value));
        }
        const std::vector<ToneAmplitudes> tones = toneAmplitudes(samples, 440.0, 880.0, 240, 48);
        const std::vector<double> residuals = toneResiduals(samples, 440.0, 880.0, 240, 48);
        QCOMPARE(tones.size(), residuals.size());
        double misread = 0.0;
        for (std::size_t ms = 36; ms <= 40; ++ms)
            misread = std::max(misread, tones[ms].first);
        QVERIFY2(misread >= kInaudible, qPrintable(QString::number(misread)));
        for (std::size_t ms = 21; ms < tones.size(); ++ms) {
            const bool touchesSkip = ms * 48 < kSkipAt && ms * 48 + 240 > kSkipAt;
            QCOMPARE(residuals[ms] > 0.008, touchesSkip);
            if (!touchesSkip)
                QVERIFY2(tones[ms].first < kInaudible,
                         qPrintable(QStringLiteral("%1 ms: %2").arg(ms).arg(tones[ms].first)));
        }
        // Clean ramps, kinks included, read as the two tones alone.
        for (std::size_t ms = 0; ms < 36; ++ms)
            QVERIFY2(residuals[ms] <= 0.008, qPrintable(QString::number(ms)));
    }

    // The shared level judge on made recordings: a stretch over 2 ms that is 6 dB or more under
    // the expected level is a hole on either channel, a shallower or shorter one is not; the
    // level off by more than the tolerance is reported with its time; only an excuse takes a
    // hole out, and the allowed sample step follows from the tone alone.
    void levelJudgeReadings_data() {
        QTest::addColumn<int>("channel");      // where the dip is: 0 left, 1 right
        QTest::addColumn<int>("dipFrames");    // how long
        QTest::addColumn<double>("dipDb");     // how deep (a large number: silence)
        QTest::addColumn<bool>("excused");     // whether a stall of the host explains it
        QTest::addColumn<int>("holes");        // holes expected
        // Stretches off by more than 1 dB (-1: not asked; a 2 ms silence takes a 10 ms window
        // about 1 dB down, more or less by the tone's phase).
        QTest::addColumn<int>("deviations");
        QTest::newRow("2 ms of silence") << 0 << 96 << 200.0 << false << 0 << -1;
        QTest::newRow("2.1 ms of silence, left") << 0 << 101 << 200.0 << false << 1 << 0;
        QTest::newRow("2.1 ms of silence, right") << 1 << 101 << 200.0 << false << 1 << 0;
        QTest::newRow("20 ms at -7 dB") << 0 << 970 << 7.0 << false << 1 << 0;
        QTest::newRow("20 ms at -5 dB") << 1 << 970 << 5.0 << false << 0 << 1;
        QTest::newRow("50 ms at -1.5 dB") << 0 << 2400 << 1.5 << false << 0 << 1;
        QTest::newRow("50 ms at -0.5 dB") << 0 << 2400 << 0.5 << false << 0 << 0;
        QTest::newRow("10 ms of silence, excused") << 0 << 480 << 200.0 << true << 0 << 0;
    }

    void levelJudgeReadings() {
        QFETCH(int, channel);
        QFETCH(int, dipFrames);
        QFETCH(double, dipDb);
        QFETCH(bool, excused);
        QFETCH(int, holes);
        QFETCH(int, deviations);
        constexpr double kFull = 0.125;
        // At a peak of the tone: where a dip meets the tone near a zero crossing, the tone's own
        // quiet samples there lengthen it by up to a sixth of a period.
        constexpr std::size_t kDipAt = 24027;
        // Half a second of a 440 Hz sine, then a fade to silence over a second, with the dip in
        // the steady part; the expected level says so.
        std::vector<float> samples;
        for (std::size_t frame = 0; frame < 72000; ++frame) {
            const double fade = frame < 48000 ? 1.0 : 1.0 - double(frame - 48000) / 48000.0;
            const double value = kFull * fade * std::sin(2.0 * M_PI * 440.0 * double(frame) / 48000.0);
            for (int side = 0; side < 2; ++side) {
                const bool dipped = side == channel && frame >= kDipAt
                                    && frame < kDipAt + std::size_t(dipFrames);
                samples.push_back(float(dipped ? value * std::pow(10.0, -dipDb / 20.0) : value));
            }
        }
        const tavrin::test::ExpectedLevel expected = tavrin::test::levelCurve(
            {{0.0, kFull, kFull, 0.0}, {1000.0, kFull, 0.0, 1000.0}});
        tavrin::test::LevelJudgeOptions options;
        options.toleranceDb = 1.0;
        options.fullLevel = kFull;
        options.toMs = 1490.0;
        int asked = 0;
        bool askedAboutTheDip = true;
        const tavrin::test::LevelJudgement judged = tavrin::test::judgeLevel(
            samples, expected, options, [&](double from, double to) {
                ++asked;
                askedAboutTheDip = askedAboutTheDip && from >= double(kDipAt) / 48.0 - 1.0
                                   && to <= double(kDipAt + std::size_t(dipFrames)) / 48.0 + 1.0;
                return excused;
            });
        QVERIFY(askedAboutTheDip);
        QVERIFY2(int(judged.holes.size()) == holes, qPrintable(judged.failure(QStringLiteral("holes"))));
        QCOMPARE(int(judged.excusedHoles.size()), excused ? 1 : 0);
        QCOMPARE(asked, holes + (excused ? 1 : 0));
        if (deviations >= 0)
            QVERIFY2(int(judged.deviations.size()) == deviations,
                     qPrintable(judged.failure(QStringLiteral("deviations"))));
        if (holes > 0) {
            const tavrin::test::LevelStretch& hole = judged.holes.front();
            QCOMPARE(hole.channel, channel);
            QVERIFY2(std::abs(hole.fromMs - double(kDipAt) / 48.0) <= 0.05
                         && std::abs(hole.lengthMs() - dipFrames / 48.0) <= 0.05,
                     qPrintable(QStringLiteral("%1 ms from %2 ms")
                                    .arg(hole.lengthMs())
                                    .arg(hole.fromMs)));
        }
        for (const tavrin::test::LevelStretch& off : judged.deviations)
            QVERIFY2(off.fromMs >= 480.0 && off.toMs <= 560.0,
                     qPrintable(judged.failure(QStringLiteral("deviations"))));
        // The allowed step: the sine's own, and a ramp's slope on top.
        const double own = tavrin::test::allowedSampleStep(440.0, kFull);
        QVERIFY(std::abs(own - 2.0 * kFull * std::sin(M_PI * 440.0 / 48000.0)) < 1e-12);
        QVERIFY(tavrin::test::largestSampleStep(samples, 0, 20000) <= own);
        QVERIFY(std::abs(tavrin::test::allowedSampleStep(440.0, kFull, 20.0) - own - kFull / 960.0)
                < 1e-12);
    }

    // The rule that tells a hole the host made from one the product made, on made recordings and
    // made evidence: a hole is excused only where the output starved (the sound server reported
    // an underflow inside it) beside a stall of one processor that explains its start and its
    // length, or where every processor stopped; a level fault, a hole that outlasts its stall
    // and a hole without a stall fail.
    void hostStallExcuseReadings_data() {
        QTest::addColumn<double>("holeMs");        // from 1000 ms of the recording
        QTest::addColumn<double>("dipDb");         // how deep (a large number: silence)
        QTest::addColumn<double>("stallFromMs");   // -1: no stall
        QTest::addColumn<double>("stallToMs");
        QTest::addColumn<bool>("everyProcessor");  // the stall on every processor, or on one
        QTest::addColumn<double>("underflowAtMs"); // -1: the server reported none
        QTest::addColumn<bool>("excused");
        QTest::newRow("host stall with underflow")
            << 10.0 << 200.0 << 925.0 << 1010.0 << false << 1005.0 << true;
        QTest::newRow("client held until the hole's end, report late")
            << 150.0 << 200.0 << 940.0 << 1140.0 << false << 1145.0 << true;
        QTest::newRow("hole outlasting its stall by more than 20 ms")
            << 270.0 << 200.0 << 957.0 << 1145.0 << false << 1146.0 << false;
        QTest::newRow("stall ended long before the hole")
            << 100.0 << 200.0 << 950.0 << 1040.0 << false << 1010.0 << false;
        QTest::newRow("stall begun more than 150 ms before the hole")
            << 20.0 << 200.0 << 800.0 << 1020.0 << false << 1005.0 << false;
        QTest::newRow("level fault during a stall")
            << 100.0 << 10.0 << 950.0 << 1100.0 << false << -1.0 << false;
        QTest::newRow("hole with no stall") << 30.0 << 200.0 << -1.0 << -1.0 << false << 1010.0 << false;
        QTest::newRow("underflow away from the hole")
            << 30.0 << 200.0 << 950.0 << 1030.0 << false << 1500.0 << false;
        QTest::newRow("every processor stopped")
            << 80.0 << 200.0 << 950.0 << 1080.0 << true << -1.0 << true;
    }

    void hostStallExcuseReadings() {
        QFETCH(double, holeMs);
        QFETCH(double, dipDb);
        QFETCH(double, stallFromMs);
        QFETCH(double, stallToMs);
        QFETCH(bool, everyProcessor);
        QFETCH(double, underflowAtMs);
        QFETCH(bool, excused);
        constexpr double kFull = 0.125;
        constexpr std::size_t kHoleAt = 48000;
        std::vector<float> samples;
        for (std::size_t frame = 0; frame < 96000; ++frame) {
            const bool dipped = frame >= kHoleAt && frame < kHoleAt + std::size_t(holeMs * 48.0);
            const double value = kFull * std::sin(2.0 * M_PI * 440.0 * double(frame) / 48000.0)
                                 * (dipped ? std::pow(10.0, -dipDb / 20.0) : 1.0);
            samples.push_back(float(value));
            samples.push_back(float(value));
        }
        // The recording's first frame played 10 s into the clock.
        constexpr qint64 kStartNs = 10'000'000'000;
        const auto at = [](double ms) { return kStartNs + qint64(ms * 1e6); };
        StallEvidence seen;
        seen.processors = 2;
        if (stallFromMs >= 0.0)
            for (int processor = everyProcessor ? 0 : 1; processor < 2; ++processor)
                seen.stalls.push_back({at(stallFromMs), at(stallToMs), processor, {}});
        if (underflowAtMs >= 0.0)
            seen.underflowsNs.push_back(at(underflowAtMs));
        QStringList reasons;
        tavrin::test::LevelJudgeOptions options;
        options.toleranceDb = 1.0;
        options.fullLevel = kFull;
        options.toMs = 1990.0;
        const tavrin::test::LevelJudgement judged = tavrin::test::judgeLevel(
            samples, [](double) { return kFull; }, options, [&](double from, double to) {
                const QString reason = hostStallExplaining(seen, at(from), at(to));
                if (!reason.isEmpty())
                    reasons << reason;
                return !reason.isEmpty();
            });
        QCOMPARE(judged.holes.size() + judged.excusedHoles.size(), std::size_t(1));
        QVERIFY2(judged.excusedHoles.size() == (excused ? 1u : 0u),
                 qPrintable(reasons.join(QStringLiteral("; "))
                            + judged.failure(QStringLiteral("unexcused"))));
        QVERIFY(judged.deviations.empty());
        // Nothing is excused without the watch at real-time priority.
        seen.processors = 0;
        QVERIFY(hostStallExplaining(seen, at(1000.0), at(1000.0 + holeMs)).isEmpty());
    }

    // The same rule for a step between samples: where the output ran dry the sound breaks off
    // and comes back at another phase, with a silence too short to read as a hole or none at all.
    // Such a step is excused only beside an underflow and a stall that explains it; the first
    // step the evidence does not explain is the one reported.
    void stepExcuseReadings_data() {
        QTest::addColumn<double>("silenceMs");     // at 1000 ms, before the tone comes back
        QTest::addColumn<double>("stallFromMs");   // -1: no stall
        QTest::addColumn<double>("underflowAtMs"); // -1: the server reported none
        QTest::addColumn<double>("secondStepAtMs"); // -1: none; a skip there with no evidence
        QTest::addColumn<double>("reportedAtMs");  // -1: every step excused
        QTest::newRow("skipped ahead, underflow and stall")
            << 0.0 << 940.0 << 1001.0 << -1.0 << -1.0;
        QTest::newRow("1 ms of silence, underflow and stall")
            << 1.0 << 940.0 << 1000.5 << -1.0 << -1.0;
        QTest::newRow("skipped ahead, no underflow") << 0.0 << 940.0 << -1.0 << -1.0 << 1000.0;
        QTest::newRow("skipped ahead, no stall") << 0.0 << -1.0 << 1001.0 << -1.0 << 1000.0;
        QTest::newRow("an excused step, then one without evidence")
            << 1.0 << 940.0 << 1000.5 << 1500.0 << 1500.0;
    }

    void stepExcuseReadings() {
        QFETCH(double, silenceMs);
        QFETCH(double, stallFromMs);
        QFETCH(double, underflowAtMs);
        QFETCH(double, secondStepAtMs);
        QFETCH(double, reportedAtMs);
        constexpr double kFull = 0.125;
        // A 440 Hz tone that turns half a cycle where it breaks (its steepest point meets its
        // opposite), silent for `silenceMs` at 1000 ms.
        std::vector<float> samples;
        double phase = 0.0;
        const double perFrame = 2.0 * M_PI * 440.0 / 48000.0;
        for (std::size_t frame = 0; frame < 96000; ++frame) {
            const double ms = double(frame) / 48.0;
            if (frame == 48000 || (secondStepAtMs > 0.0 && frame == std::size_t(secondStepAtMs * 48.0)))
                phase += M_PI / 2.0;
            const bool silent = ms >= 1000.0 && ms < 1000.0 + silenceMs;
            const float value = silent ? 0.0f : float(kFull * std::sin(phase));
            phase += perFrame;
            samples.push_back(value);
            samples.push_back(value);
        }
        constexpr qint64 kStartNs = 10'000'000'000;
        const auto at = [](double ms) { return kStartNs + qint64(ms * 1e6); };
        StallEvidence seen;
        seen.processors = 2;
        if (stallFromMs >= 0.0)
            seen.stalls.push_back({at(stallFromMs), at(1005.0), 1, {}});
        if (underflowAtMs >= 0.0)
            seen.underflowsNs.push_back(at(underflowAtMs));
        const double allowed = 1.05 * tavrin::test::allowedSampleStep(440.0, kFull);
        QVERIFY(tavrin::test::largestSampleStep(samples, 47000, 49000) > 5.0 * allowed);
        const std::optional<tavrin::test::SampleStep> step = tavrin::test::unexcusedSampleStep(
            samples, 1, samples.size() / 2, allowed, [&](double from, double to) {
                return !hostStallExplaining(seen, at(from), at(to)).isEmpty();
            });
        if (reportedAtMs < 0.0) {
            QVERIFY2(!step, qPrintable(QString::number(step ? double(step->frame) / 48.0 : 0.0)));
        } else {
            QVERIFY(step);
            QVERIFY2(std::abs(double(step->frame) / 48.0 - reportedAtMs) <= 1.0 + silenceMs,
                     qPrintable(QString::number(double(step->frame) / 48.0)));
        }
    }

    // The readings that judge holes and skips: a silence over 2 ms is a hole, one of 2 ms is
    // not; a skip of one sample, which the residual cannot see, turns the tone's phase; a hole in
    // a fade counts in its reading unless it is excused.
    void holeAndSkipReadings() {
        constexpr double kFull = 0.125;
        const auto tone = [](std::size_t frames, double hz,
                             const std::function<double(std::size_t)>& gain,
                             std::size_t skipAt = 0) {
            std::vector<float> samples;
            double phase = 0.0;
            for (std::size_t frame = 0; frame < frames; ++frame) {
                if (skipAt > 0 && frame == skipAt)
                    phase += 2.0 * M_PI * hz / 48000.0;
                const float value = float(gain(frame) * std::sin(phase));
                phase += 2.0 * M_PI * hz / 48000.0;
                samples.push_back(value);
                samples.push_back(value);
            }
            return samples;
        };
        const auto silentBetween = [&](std::size_t from, std::size_t to) {
            return [=](std::size_t frame) { return frame >= from && frame < to ? 0.0 : kFull; };
        };
        QVERIFY(findHoles(tone(4800, 440.0, silentBetween(1000, 1096)), 0, 4800).empty());
        const std::vector<Hole> holes =
            findHoles(tone(4800, 440.0, silentBetween(1000, 1097)), 0, 4800);
        QCOMPARE(holes.size(), std::size_t(1));
        QCOMPARE(holes.front().frame, std::size_t(1000));
        QCOMPARE(holes.front().frames, std::size_t(97));

        const std::vector<float> skipped = tone(
            4800, 880.0, [](std::size_t) { return kFull; }, 2400);
        const std::vector<double> residuals = toneResiduals(skipped, 880.0, 440.0, 240, 48);
        QVERIFY(*std::max_element(residuals.begin(), residuals.end()) <= 0.008);
        const std::vector<double> phases = tonePhases(skipped, 880.0, 440.0, 240, 48);
        for (std::size_t ms = 0; ms < phases.size(); ++ms) {
            const double turn = std::abs(std::remainder(phases[ms] - phases.front(), 2.0 * M_PI));
            if (48 * ms + 240 <= 2400)
                QVERIFY2(turn < 0.002, qPrintable(QStringLiteral("%1 ms: %2").arg(ms).arg(turn)));
            else if (48 * ms >= 2400)
                QVERIFY2(std::abs(turn - 2.0 * M_PI * 880.0 / 48000.0) < 0.002,
                         qPrintable(QStringLiteral("%1 ms: %2").arg(ms).arg(turn)));
        }

        // A 1 s fade from full, starting at 300 ms, with 30 ms of silence at 70 %.
        const std::vector<float> fading = tone(48000 * 2, 440.0, [&](std::size_t frame) {
            if (frame >= 48 * 610 && frame < 48 * 640)
                return 0.0;
            return kFull * std::clamp(1.0 - (double(frame) / 48.0 - 300.0) / 1000.0, 0.0, 1.0);
        });
        const std::vector<double> levels = toneLevels(fading, 440.0, 1000.0, 480);
        const FadeReading counted = readLinearFade(levels, 10.0, kFull, 1000.0, false);
        QVERIFY(counted.found);
        QCOMPARE(counted.countedHoles.size(), std::size_t(1));
        QVERIFY(counted.excusedHoles.empty());
        QVERIFY2(counted.worstDb < -20.0, qPrintable(QString::number(counted.worstDb)));
        QVERIFY(largestStepBesideExcusedHoles(fading, 500.0, 700.0, counted) > 0.05);
        std::vector<std::pair<double, double>> asked;
        const FadeReading excused = readLinearFade(levels, 10.0, kFull, 1000.0, false, 0, 30.0, 0.0,
                                                   [&](double fromMs, double toMs) {
                                                       asked.emplace_back(fromMs, toMs);
                                                       return true;
                                                   });
        QCOMPARE(asked.size(), std::size_t(1));
        QVERIFY(asked.front().first <= 610.0 && asked.front().second >= 640.0);
        QCOMPARE(excused.excusedHoles.size(), std::size_t(1));
        QVERIFY(excused.countedHoles.empty());
        QVERIFY2(std::abs(excused.worstDb) <= 1.0, qPrintable(QString::number(excused.worstDb)));
        QVERIFY(largestStepBesideExcusedHoles(fading, 500.0, 700.0, excused) < 0.01);
    }

    // BGM play answers why it refused: the output device is being changed, the program output
    // is not running (its device failed), or there is nothing to play.
    void playBgmAnswers_data() {
        QTest::addColumn<QString>("device");
        QTest::addColumn<bool>("collectDevice");
        QTest::addColumn<bool>("load");
        QTest::addColumn<int>("failure");
        using Failure = DualDeckPlayer::BgmPlayFailure;
        QTest::newRow("output device changing")
            << QString() << false << true << int(Failure::OutputDeviceChanging);
        QTest::newRow("output not ready") << QStringLiteral("tavrin_no_such_sink") << true << true
                                          << int(Failure::OutputNotReady);
        QTest::newRow("nothing loaded") << QString() << true << false << int(Failure::Failed);
        QTest::newRow("plays") << QString() << true << true << int(Failure::None);
    }
    void playBgmAnswers() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(QString, device);
        QFETCH(bool, collectDevice);
        QFETCH(bool, load);
        QFETCH(int, failure);
        const QString music = makeClip(QStringLiteral("bgm-answers.wav"), QColor(), 660, 2);
        QVERIFY(!music.isEmpty());
        {
            QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("audio/programOutputDeviceId"), device);
        }
        Surfaces surfaces;
        DualDeckPlayer player(&surfaces.program, &surfaces.monitor, false, nullptr);
        QVERIFY(player.isAvailable());
        // The device change the player started stays uncollected until its owner polls.
        if (collectDevice)
            QVERIFY(pollUntil([&] { player.processBusMessages(); },
                              [&] {
                                  return player.programOutputDeviceStatusKey()
                                         != QStringLiteral("settings.output.applying");
                              }));
        if (load) {
            QVERIFY(player.loadBgm(music, 0, -1));
            QVERIFY(
                pollUntil({}, [&] { return player.bgmStatus() != BgmPlayback::Status::Loading; }));
            QCOMPARE(player.bgmStatus(), BgmPlayback::Status::Ready);
        }
        auto answer = DualDeckPlayer::BgmPlayFailure::Failed;
        const bool played = player.playBgm(&answer);
        QCOMPARE(int(answer), failure);
        QCOMPARE(played, failure == int(DualDeckPlayer::BgmPlayFailure::None));
        QCOMPARE(player.bgmStatus(),
                 played ? BgmPlayback::Status::Playing
                        : (load ? BgmPlayback::Status::Ready : BgmPlayback::Status::Idle));
        QVERIFY(!player.playBgm(nullptr) || played);
        player.requestShutdown();
        QVERIFY(pollUntil({}, [&] { return player.shutdownComplete(); }));
        QSettings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat)
            .remove(QStringLiteral("audio/programOutputDeviceId"));
    }

    // A stopped file deck's frame that does not come back within the limit (2 s; the test's
    // is 0) fails the restore and leaves the deck stopped with its frame cleared; a later
    // request tries again.
    void frameRestoreGivesUp() {
        Surfaces surfaces;
        auto impl = surfaces.makeImpl();
        QVERIFY(impl->available);
        QCOMPARE(impl->restoreCurrentProgramFrame(), DualDeckPlayer::FrameRestore::Failed);
        QVERIFY(impCue(*impl, red_));
        QVERIFY(impl->takeCue(false, 1.0f, nullptr));
        QVERIFY(impl->play());
        QVERIFY(impl->stop());
        impl->restoreLimitUs = 0;
        QCOMPARE(impl->restoreCurrentProgramFrame(), DualDeckPlayer::FrameRestore::Failed);
        QVERIFY(impl->programStopped);
        QVERIFY(impl->frameSuspended);
        QVERIFY(!impl->restorePending);
        impl->restoreLimitUs = 2000000;
        auto restore = DualDeckPlayer::FrameRestore::Waiting;
        QVERIFY(pollUntil({}, [&] {
            restore = impl->restoreCurrentProgramFrame();
            return restore != DualDeckPlayer::FrameRestore::Waiting;
        }));
        QCOMPARE(restore, DualDeckPlayer::FrameRestore::Restored);
        QVERIFY(!impl->frameSuspended);
        QVERIFY(finishShutdown(*impl));
    }

    // After a stop the file deck's frame comes back on request; the position reads the IN point
    // while stopped.
    void stoppedDeckRestoresItsFrame() {
        Surfaces surfaces;
        DualDeckPlayer player(&surfaces.program, &surfaces.monitor, false, nullptr);
        DeckSource source = fileSource(red_);
        source.inPointMs = 1000;
        source.outPointMs = 4000;
        QVERIFY(player.cue(source));
        QVERIFY(waitForCue(player));
        QVERIFY(player.takeCue(false, 1.0f, nullptr));
        // Nothing was stopped: nothing to restore.
        QCOMPARE(player.restoreCurrentProgramFrame(), DualDeckPlayer::FrameRestore::Restored);
        QVERIFY(player.play());
        QVERIFY(player.stop());
        QVERIFY(!player.isPlaying());
        QCOMPARE(player.positionMs(), 1000);
        DualDeckPlayer::FrameRestore restore = DualDeckPlayer::FrameRestore::Waiting;
        QVERIFY(pollUntil({}, [&] {
            restore = player.restoreCurrentProgramFrame();
            return restore != DualDeckPlayer::FrameRestore::Waiting;
        }));
        QCOMPARE(restore, DualDeckPlayer::FrameRestore::Restored);
        QVERIFY(waitForPicture(player, kRed));
        // Seeks stay within IN and OUT.
        QVERIFY(player.seek(9000));
        QVERIFY(pollUntil([&] { player.processBusMessages(); },
                          [&] { return player.positionMs() == 4000; }));
        player.requestShutdown();
        QVERIFY(pollUntil({}, [&] { return player.shutdownComplete(); }));
    }

    // The shutdown waits for a pipeline whose stop is still running without holding up the GUI
    // thread, and finishes once it has stopped.
    void shutdownNeverBlocksTheGuiThread() {
        Surfaces surfaces;
        auto impl = surfaces.makeImpl();
        QVERIFY(impl->available);
        QVERIFY(impCue(*impl, red_));
        QVERIFY(impl->takeCue(false, 1.0f, nullptr));
        QVERIFY(impl->play());
        StopBlocker blocker(impl->decks[0].playbin, StopBlocker::Mode::Hold);

        int ticks = 0;
        QTimer guiTick;
        connect(&guiTick, &QTimer::timeout, [&] { ++ticks; });
        guiTick.start(10);
        impl->requestShutdown();
        QVERIFY(!impl->available);
        QVERIFY(pollUntil([&] { impl->requestShutdown(); }, [&] { return blocker.entered(); }));
        const int ticksBefore = ticks;
        QVERIFY(
            pollUntil([&] { impl->requestShutdown(); }, [&] { return ticks > ticksBefore + 5; }));
        QVERIFY(!impl->shutdownComplete.load());
        blocker.release();
        QVERIFY(finishShutdown(*impl));
        QVERIFY(impl->shutdownSucceeded.load());
    }

    // A pipeline that refuses NULL: the shutdown completes unconfirmed, the lines are logged and
    // the pipeline is kept.
    void unconfirmedStopKeepsTheResources() {
        Surfaces surfaces;
        auto* impl = new DualDeckPlayer::Impl(&surfaces.program, &surfaces.monitor, false, nullptr,
                                              DualDeckPlayer::PdfSourceManagerFactory());
        QVERIFY(impl->available);
        GstElement* playbin = GST_ELEMENT(gst_object_ref(impl->decks[0].playbin));
        StopBlocker blocker(playbin, StopBlocker::Mode::Refuse);
        QVERIFY(gst_element_set_state(playbin, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE);
        QTest::ignoreMessage(QtWarningMsg, "dual-deck playbin rejected GST_STATE_NULL");
        QVERIFY(finishShutdown(*impl));
        QVERIFY(!impl->shutdownSucceeded.load());
        QTest::ignoreMessage(
            QtWarningMsg,
            "Skipping unsafe dual-deck backend release after shutdown could not be confirmed");
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("Retaining deck resources.*")));
        delete impl;
        // Ours and the deck's: the deck never let go of the pipeline it could not stop.
        QVERIFY(GST_OBJECT_REFCOUNT_VALUE(playbin) >= 2);
        blocker.release();
        gst_element_set_state(playbin, GST_STATE_NULL);
    }

    // The take volume ramps instead of jumping, so the switch does not click.
    void takeVolumeRampsWithoutAStep() {
        QVERIFY(tavrin::registerProgramGain());
        GstElement* pipeline = gst_parse_launch(
            "audiotestsrc is-live=true wave=sine freq=440 volume=0.5 samplesperbuffer=480 ! "
            "audio/x-raw,format=F32LE,rate=48000,channels=2 ! tavringain name=take ! "
            "appsink name=tap sync=false",
            nullptr);
        QVERIFY(pipeline);
        GstElement* take = gst_bin_get_by_name(GST_BIN(pipeline), "take");
        GstElement* tap = gst_bin_get_by_name(GST_BIN(pipeline), "tap");
        QVERIFY(gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        auto pull = [&](std::vector<float>& into, int buffers) {
            for (int i = 0; i < buffers; ++i) {
                GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(tap), 5 * GST_SECOND);
                if (!sample)
                    return false;
                GstBuffer* buffer = gst_sample_get_buffer(sample);
                GstMapInfo map;
                gst_buffer_map(buffer, &map, GST_MAP_READ);
                const auto* data = reinterpret_cast<const float*>(map.data);
                into.insert(into.end(), data, data + map.size / sizeof(float));
                gst_buffer_unmap(buffer, &map);
                gst_sample_unref(sample);
            }
            return true;
        };
        std::vector<float> samples;
        QVERIFY(pull(samples, 10));
        std::atomic<bool> finished{false};
        QVERIFY(tavrin::player::rampVolume(take, 0.0, tavrin::player::kTakeRampDuration,
                                           [&] { finished = true; }));
        QVERIFY(!tavrin::player::rampFinished(take));
        QVERIFY(pull(samples, 30));
        QVERIFY(finished);
        QVERIFY(tavrin::player::rampFinished(take));
        // A 440 Hz sine at 0.5 moves at most 0.029 per sample; a jump to silence moves up to 0.5.
        float largestStep = 0.0f;
        for (std::size_t i = 2; i < samples.size(); i += 2)
            largestStep = std::max(largestStep, std::abs(samples[i] - samples[i - 2]));
        QVERIFY2(largestStep < 0.05f, qPrintable(QString::number(largestStep)));
        for (std::size_t i = samples.size() - 960; i < samples.size(); ++i)
            QCOMPARE(samples[i], 0.0f);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(take);
        gst_object_unref(tap);
        gst_object_unref(pipeline);
    }
};

TAVRIN_TEST(TestDualDeck)
#include "tst_dual_deck.moc"
