#include "common/level_judge.h"
#include "common/tavrin_test.h"
#include "dual_deck_test_support.h"
#include "frame_due_times.h"
#include "program_playout_composition.h"
#include "program_sound.h"

#include "frame/ui_language_manager.h"
#include "levels/level_ramp.h"
#include "player/dual_deck_player_impl.h"
#include "playlist/media_duration_probe.h"

#include <gst/gst.h>

#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QVariantAnimation>
#include <QtTest>

#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

using namespace tavrin::test::onair;
using tavrin::test::player::dominantTones;
using tavrin::test::player::findHoles;
using tavrin::test::player::Hole;
using tavrin::test::player::HoleJudgement;
using tavrin::test::player::judgeHoles;
using tavrin::test::player::makeVbrMp3;
using tavrin::test::player::MonitorRecorder;
using tavrin::test::player::OutputWarnings;

namespace {

constexpr qint64 kMsNs = 1000000;

bool black(const QColor& colour) {
    return colour.isValid() && colour.red() < 12 && colour.green() < 12 && colour.blue() < 12;
}

// A copy of `source` under a new name, for a test that takes the file away.
QString copyOf(const QString& source, const QString& name) {
    const QString path = QDir(tavrin::test::scratchDirectory()).filePath(name);
    QFile::remove(path);
    return QFile::copy(source, path) ? path : QString();
}

// The longest run of silence (below -80 dBFS on the left channel) in interleaved stereo: its
// length and where it starts, in frames.
struct Silence {
    std::size_t frames = 0;
    std::size_t at = 0;
};
Silence longestSilence(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    Silence longest;
    std::size_t run = 0;
    for (std::size_t frame = from; frame < std::min(to, samples.size() / 2); ++frame) {
        run = std::abs(samples[2 * frame]) < 1e-4f ? run + 1 : 0;
        if (run > longest.frames)
            longest = {run, frame + 1 - run};
    }
    return longest;
}

// The program sink recorded while a test waits: called from the wait's condition, it adds what
// has come since to `heard`.
struct Listening {
    MonitorRecorder recorder{kSink};
    std::vector<float> heard;
    void operator()() {
        const std::vector<float> more = recorder.take();
        heard.insert(heard.end(), more.begin(), more.end());
    }
    // Records `ms` more, doing `also` at each poll too.
    bool goOn(
        PlayoutComposition& c, int ms, const std::function<void()>& also = [] {}) {
        QElapsedTimer after;
        after.start();
        return c.waitFor([&] {
            (*this)();
            also();
            return after.elapsed() >= ms;
        });
    }
};

// The holes in a recording from `start` (its first sound) to its end.
HoleJudgement holesFrom(const std::vector<float>& heard, std::size_t start,
                        const OutputWarnings& warnings, const MonitorRecorder& recorder) {
    return judgeHoles(findHoles(heard, start, heard.size() / 2), warnings, recorder,
                      QStringLiteral("the program sound from %1 ms on").arg(start * 1000 / kRate));
}

// What `listen` heard from `start` on, where its first item sounds, judged for holes: empty when
// the item was heard and there is none.
QString holesHeard(const Listening& listen, std::size_t start, const OutputWarnings& warnings) {
    if (start >= listen.heard.size() / 2)
        return QStringLiteral("the first item was not heard");
    return holesFrom(listen.heard, start, warnings, listen.recorder).failure;
}

// What follows an item's end.
enum class Following { PlayingItem, PausedItem, OffAir };

// Where the sound ends in frames [from, to) of a recording: after its last sample at -60 dBFS or
// louder on either channel; `from` when there is none.
std::size_t soundEndIn(const std::vector<float>& heard, std::size_t from, std::size_t to) {
    std::size_t end = std::min(to, heard.size() / 2);
    while (end > from && std::abs(heard[2 * end - 2]) < 1e-3f
           && std::abs(heard[2 * end - 1]) < 1e-3f)
        --end;
    return end;
}

// An item's tone in a recording that goes on after it: from its first sound (`start`) to the end
// of its last (`end`), in frames, and the level the operator expects there (`curve`, from the
// start of the recording in ms): the tone's level, out over the cut ramp's length to where its
// sound ends, then nothing. `failure` is empty when it was heard and `silentAfter` frames or more
// of silence follow it.
struct ItemHeard {
    std::size_t start = 0;
    std::size_t end = 0;
    std::vector<tavrin::test::LevelSegment> curve;
    QString failure;
};
double msOf(std::size_t frame) {
    return double(frame) * 1000.0 / kRate;
}
ItemHeard itemHeardToItsEnd(const std::vector<float>& heard, std::size_t silentAfter) {
    ItemHeard item;
    const std::size_t frames = heard.size() / 2;
    item.start = firstSound(heard);
    if (item.start >= frames) {
        item.failure = QStringLiteral("the item was not heard");
        return item;
    }
    item.end = soundEndIn(heard, item.start, frames);
    if (item.end + silentAfter >= frames)
        item.failure = QStringLiteral("the item sounded on to the end of the recording");
    const double ramp = double(tavrin::levels::kTakeRampNs) / 1e6;
    item.curve = {{0.0, kToneLevel, kToneLevel, 0.0},
                  {msOf(item.end) - ramp, kToneLevel, 0.0, ramp}};
    return item;
}

// Whether a tone of `hz` ending at frame `end` went out through the program's cut ramp rather than
// being cut off: empty when no two neighbouring samples over its last two ramps step further than
// the tone ramped out over the cut ramp does, else the step found.
QString cutOffAt(const std::vector<float>& heard, std::size_t end, double hz) {
    const double ramp = double(tavrin::levels::kTakeRampNs) / 1e6;
    const std::size_t from = end > 2 * kCutRampFrames ? end - 2 * kCutRampFrames : 0;
    const double step = tavrin::test::largestSampleStep(heard, from, end + 48);
    if (step <= tavrin::test::allowedSampleStep(hz, kToneLevel, ramp))
        return {};
    return QStringLiteral("the sound ending at %1 ms was cut off: a step of %2 between samples")
        .arg(double(end) * 1000.0 / kRate, 0, 'f', 1)
        .arg(step, 0, 'f', 3);
}

// 10 ms windows of a recording labelled by the tone they hold: where the first tone (index 0) is
// heard last before the second (index 1) is first heard, in ms; -1 when either is missing. A
// window holds a tone when that tone, fitted together with the other, carries at least half of
// the window's level and is twice as strong as the other: where the items meet, and where the
// tempo change joins its strides with a turn of the tone's phase (its last strides, from its last
// input mirrored), neither tone fits the whole window, and the louder of two small fits says
// nothing of which item sounds.
struct Join {
    double firstEndsMs = -1.0;
    double secondStartsMs = -1.0;
    double firstStartsMs = -1.0;
};
Join joinOf(const std::vector<float>& heard, double first, double second, std::size_t fromFrame) {
    constexpr std::size_t kWindow = kRate / 100;
    // Below about -50 dBFS (the peak of a sine of that RMS) a window is silence.
    constexpr double kSilentAmplitude = 0.0045;
    const std::vector<tavrin::test::player::ToneAmplitudes> fitted =
        tavrin::test::player::toneAmplitudes(heard, first, second, kWindow, kWindow);
    Join join;
    int lastFirst = -1;
    for (int i = int(fromFrame / kWindow); i < int(fitted.size()) && join.secondStartsMs < 0; ++i) {
        double energy = 0.0;
        for (std::size_t frame = i * kWindow; frame < (i + 1) * kWindow; ++frame)
            energy += double(heard[2 * frame]) * heard[2 * frame];
        // The peak of a sine as loud as the window.
        const double level = std::sqrt(2.0 * energy / double(kWindow));
        const auto holds = [level](double tone, double other) {
            return level > kSilentAmplitude && tone >= level / 2.0 && tone >= 2.0 * other;
        };
        if (holds(fitted[i].first, fitted[i].second)) {
            lastFirst = i;
            if (join.firstStartsMs < 0)
                join.firstStartsMs = i * 10.0;
        } else if (holds(fitted[i].second, fitted[i].first) && lastFirst >= 0) {
            join.secondStartsMs = i * 10.0;
        }
    }
    if (lastFirst >= 0)
        join.firstEndsMs = (lastFirst + 1) * 10.0;
    return join;
}

// A WAV of a sine at `hz`, `seconds` long, and an MP3 of variable bit rate without a length
// header whose first stretch (a sine with noise) takes far more bits than its rest (the sine
// alone): its length, told from the bit rate at its start, comes out short.
QString makeSineWav(const QString& name, int hz, double seconds) {
    return tavrin::test::player::makeClip(name, QColor(), hz, seconds);
}
QString makeShortProbedMp3(const QString& name, int hz, double seconds, double noisySeconds) {
    const QString path = QDir(tavrin::test::scratchDirectory()).filePath(name);
    QProcess ffmpeg;
    ffmpeg.start(
        QStringLiteral("ffmpeg"),
        {QStringLiteral("-v"),
         QStringLiteral("error"),
         QStringLiteral("-y"),
         QStringLiteral("-f"),
         QStringLiteral("lavfi"),
         QStringLiteral("-i"),
         QStringLiteral("sine=frequency=%1:sample_rate=48000:duration=%2").arg(hz).arg(seconds),
         QStringLiteral("-f"),
         QStringLiteral("lavfi"),
         QStringLiteral("-i"),
         QStringLiteral("anoisesrc=sample_rate=48000:amplitude=0.3:duration=%1").arg(noisySeconds),
         QStringLiteral("-filter_complex"),
         QStringLiteral("[0:a]volume=0.7[tone];[tone][1:a]amix=inputs=2:duration=first:"
                        "normalize=0"),
         QStringLiteral("-c:a"),
         QStringLiteral("libmp3lame"),
         QStringLiteral("-q:a"),
         QStringLiteral("9"),
         QStringLiteral("-write_xing"),
         QStringLiteral("0"),
         path});
    if (!ffmpeg.waitForFinished(120000) || ffmpeg.exitCode() != 0)
        return {};
    return path;
}

// What a plain GStreamer pipeline decodes of a file, as the program output carries it (stereo,
// 48 kHz, interleaved); empty when it cannot be decoded.
std::vector<float> decodedSound(const QString& path) {
    const QString raw = path + QStringLiteral(".decoded.raw");
    gchar* uri = gst_filename_to_uri(path.toUtf8().constData(), nullptr);
    gchar* location = g_strescape(raw.toUtf8().constData(), nullptr);
    const QString description =
        QStringLiteral(
            "uridecodebin uri=\"%1\" ! audioconvert ! audioresample ! "
            "audio/x-raw,format=F32LE,rate=48000,channels=2 ! filesink location=\"%2\"")
            .arg(QString::fromUtf8(uri), QString::fromUtf8(location));
    g_free(uri);
    g_free(location);
    GstElement* pipeline = gst_parse_launch(description.toUtf8().constData(), nullptr);
    if (!pipeline)
        return {};
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* done = gst_bus_timed_pop_filtered(
        bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ended = done && GST_MESSAGE_TYPE(done) == GST_MESSAGE_EOS;
    if (done)
        gst_message_unref(done);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    QFile file(raw);
    if (!ended || !file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    std::vector<float> samples(std::size_t(bytes.size()) / sizeof(float));
    std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(float));
    return samples;
}

// Where a steady tone is below half (-6 dB) or above twice `level` on either channel, read as
// the peak of every 2 ms window (a tone above 250 Hz peaks in each) every 1 ms over frames
// [from, to) of interleaved stereo: each stretch as a hole, so that a dip as short as the
// longest silence allowed is found as well as silence is.
std::vector<Hole> levelBreaks(const std::vector<float>& heard, std::size_t from, std::size_t to,
                              float level) {
    constexpr std::size_t kWindow = 96;
    constexpr std::size_t kHop = 48;
    std::vector<Hole> breaks;
    to = std::min(to, heard.size() / 2);
    for (std::size_t at = from; at + kWindow <= to; at += kHop) {
        bool broken = false;
        for (int channel = 0; channel < 2; ++channel) {
            float peak = 0.0f;
            for (std::size_t frame = at; frame < at + kWindow; ++frame)
                peak = std::max(peak, std::abs(heard[2 * frame + channel]));
            broken = broken || peak < level / 2.0f || peak > level * 2.0f;
        }
        if (!broken)
            continue;
        if (!breaks.empty() && breaks.back().frame + breaks.back().frames >= at)
            breaks.back().frames = at + kWindow - breaks.back().frame;
        else
            breaks.push_back({at, kWindow});
    }
    return breaks;
}

// The median of the 2 ms window peaks (left channel) over frames [from, to): the level of a
// steady tone there.
float steadyLevel(const std::vector<float>& heard, std::size_t from, std::size_t to) {
    std::vector<float> peaks;
    for (std::size_t at = from; at + 96 <= std::min(to, heard.size() / 2); at += 96) {
        float peak = 0.0f;
        for (std::size_t frame = at; frame < at + 96; ++frame)
            peak = std::max(peak, std::abs(heard[2 * frame]));
        peaks.push_back(peak);
    }
    if (peaks.empty())
        return 0.0f;
    std::nth_element(peaks.begin(), peaks.begin() + peaks.size() / 2, peaks.end());
    return peaks[peaks.size() / 2];
}

}  // namespace

// A clip with one key frame at its start (one group of pictures over its whole length) and a
// 1 kHz tone: an IN point in it is reached only by decoding every frame before it.
QString makeLongGopClip(const QString& name, double seconds) {
    const QString path = QDir(tavrin::test::scratchDirectory()).filePath(name);
    QProcess ffmpeg;
    const QString duration = QString::number(seconds);
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-v"),
                  QStringLiteral("error"),
                  QStringLiteral("-y"),
                  QStringLiteral("-f"),
                  QStringLiteral("lavfi"),
                  QStringLiteral("-i"),
                  QStringLiteral("testsrc2=s=640x360:r=25:d=%1").arg(duration),
                  QStringLiteral("-f"),
                  QStringLiteral("lavfi"),
                  QStringLiteral("-i"),
                  QStringLiteral("sine=frequency=1000:sample_rate=48000:duration=%1").arg(duration),
                  QStringLiteral("-c:v"),
                  QStringLiteral("libx264"),
                  QStringLiteral("-preset"),
                  QStringLiteral("veryfast"),
                  QStringLiteral("-g"),
                  QStringLiteral("1000"),
                  QStringLiteral("-keyint_min"),
                  QStringLiteral("1000"),
                  QStringLiteral("-sc_threshold"),
                  QStringLiteral("0"),
                  QStringLiteral("-bf"),
                  QStringLiteral("0"),
                  QStringLiteral("-pix_fmt"),
                  QStringLiteral("yuv420p"),
                  QStringLiteral("-c:a"),
                  QStringLiteral("pcm_s16le"),
                  path});
    if (!ffmpeg.waitForFinished(120000) || ffmpeg.exitCode() != 0)
        return {};
    return path;
}

// End modes of the ON AIR item on the real composition: NEXT and GOTO taken from the standby
// deck, the deck-to-deck repeat, and pause at the end.
class TestProgramPlayoutEndModes : public QObject {
    Q_OBJECT

    std::unique_ptr<tavrin::UiLanguageManager> language_;
    QString red_;
    QString blue_;
    QString red3_;
    QString redShort_;
    QString red2_;
    QString blue35_;
    QString blueShort_;
    QString longGop_;

    static PlaylistItemSettings ending(PlaylistEndMode mode) { return playSettings(mode); }

private Q_SLOTS:
    void initTestCase() {
        language_ = startInEnglish();
        QVERIFY(language_);
        red_ = makeMatroskaClip(QStringLiteral("red440.mkv"), QStringLiteral("red"), 440, 5.0);
        blue_ = makeMatroskaClip(QStringLiteral("blue1k.mkv"), QStringLiteral("blue"), 1000, 5.0);
        red3_ = makeMatroskaClip(QStringLiteral("red3.mkv"), QStringLiteral("red"), 440, 3.0);
        // 51 frames at 25 fps: its tone ends away from a zero crossing, where a cut-off is a click.
        red2_ = makeMatroskaClip(QStringLiteral("red440-2.mkv"), QStringLiteral("red"), 440, 2.04);
        blue35_ =
            makeMatroskaClip(QStringLiteral("blue1k-35.mkv"), QStringLiteral("blue"), 1000, 3.5);
        redShort_ =
            makeMatroskaClip(QStringLiteral("red440short.mkv"), QStringLiteral("red"), 440, 2.5);
        blueShort_ =
            makeMatroskaClip(QStringLiteral("blue1kshort.mkv"), QStringLiteral("blue"), 1000, 2.5);
        longGop_ = makeLongGopClip(QStringLiteral("long-gop.mkv"), 8.0);
        QVERIFY(!red_.isEmpty() && !blue_.isEmpty() && !red3_.isEmpty() && !redShort_.isEmpty()
                && !blueShort_.isEmpty() && !longGop_.isEmpty());
    }

    // NEXT, GOTO and the deck-to-deck repeat at the end of an item, idle, with the GUI thread
    // blocked just before the end or over the item's last seconds, and with a preparation that
    // takes seconds: the next item is taken at the end on the media clock by the switch armed in
    // the player, never by the poll. Its first frame is due within a frame of the end of the last
    // one, the program sound has no hole longer than 2 ms, and the poll records the take as it
    // always has.
    void endTakesJoinOnTheMediaClock_data() {
        QTest::addColumn<PlaylistEndMode>("mode");
        QTest::addColumn<bool>("longItems");
        // The GUI thread is blocked from this position of the first item on (-1: never) ...
        QTest::addColumn<int>("blockFromMs");
        // ... for this long.
        QTest::addColumn<int>("blockMs");
        // Every file preparation on the program decks starts this late, as on a slow disk.
        QTest::addColumn<int>("slowPreparationMs");
        // The operator changes the speed to this (1: not at all) after the take was armed, right
        // before the GUI thread is blocked: the end moves, and the player arms the switch again
        // for it by itself.
        QTest::addColumn<double>("rate");
        QTest::newRow("next") << PlaylistEndMode::Next << false << -1 << 0 << 0 << 1.0;
        QTest::newRow("next, GUI blocked at the end")
            << PlaylistEndMode::Next << false << 2450 << 600 << 0 << 1.0;
        QTest::newRow("goto") << PlaylistEndMode::Goto << false << -1 << 0 << 0 << 1.0;
        QTest::newRow("goto, GUI blocked at the end")
            << PlaylistEndMode::Goto << false << 2450 << 600 << 0 << 1.0;
        QTest::newRow("repeat") << PlaylistEndMode::Repeat << false << -1 << 0 << 0 << 1.0;
        QTest::newRow("repeat, GUI blocked at the end")
            << PlaylistEndMode::Repeat << false << 2450 << 600 << 0 << 1.0;
        QTest::newRow("next, GUI blocked for the last 3 s")
            << PlaylistEndMode::Next << true << 2000 << 3500 << 0 << 1.0;
        QTest::newRow("repeat, GUI blocked for the last 3 s")
            << PlaylistEndMode::Repeat << true << 2000 << 3500 << 0 << 1.0;
        QTest::newRow("next, 2 s preparation, GUI blocked for the last 2 s")
            << PlaylistEndMode::Next << true << 3000 << 2500 << 2000 << 1.0;
        QTest::newRow("next, half speed near the end, GUI blocked 500 ms")
            << PlaylistEndMode::Next << false << 1900 << 500 << 0 << 0.5;
        QTest::newRow("next, double speed near the end, GUI blocked 500 ms")
            << PlaylistEndMode::Next << false << 1900 << 500 << 0 << 2.0;
    }

    void endTakesJoinOnTheMediaClock() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(PlaylistEndMode, mode);
        QFETCH(bool, longItems);
        QFETCH(int, blockFromMs);
        QFETCH(int, blockMs);
        QFETCH(int, slowPreparationMs);
        QFETCH(double, rate);
        const bool blockGui = blockFromMs >= 0;
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        DualDeckPlayer::Impl& impl = playerImpl(*c.controller->player());
        for (DeckSourceSession& deck : impl.decks)
            deck.slowPreparationMs = slowPreparationMs;
        const bool repeat = mode == PlaylistEndMode::Repeat;
        PlaylistItemSettings first = ending(mode);
        if (repeat) {
            first.repeatCount = 2;
            first.repeatEndMode = PlaylistRepeatEndMode::Stop;
        }
        const quint64 red =
            c.addItem(1, longItems ? red_ : redShort_, PlaylistMediaType::Video, first);
        const quint64 blue = addArrivingItem(c, red, first, red3_, longItems ? blue_ : blueShort_,
                                             ending(PlaylistEndMode::Pause));
        const quint64 following = repeat ? red : blue;
        FrameDueTimes frames(impl);
        const OutputWarnings warnings;
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        auto listen = [&] {
            drain(recorder, heard);
            frames.follow();
        };
        QVERIFY(c.takeOnAir(red));
        GstElement* leavingSink = impl.decks[impl.currentDeck].videoAppSink;
        const int leavingDeck = impl.currentDeck;
        bool blocked = false;
        bool armedBeforeRate = false;
        ControllerOperations::Status rateStatus = ControllerOperations::Status::Invoked;
        auto taken = [&] {
            return repeat ? !c.logLines(QStringLiteral("AUTO PROGRAM repeat item=")).isEmpty()
                          : c.model.onAirItemId() == following;
        };
        QVERIFY(c.waitFor(
            [&] {
                listen();
                if (blockGui && !blocked && c.controller->programPositionMs() >= blockFromMs) {
                    if (rate != 1.0) {
                        armedBeforeRate =
                            !c.logLines(QStringLiteral("ARMED TAKE armed deck=")).isEmpty();
                        rateStatus =
                            c.operations
                                .execute(ControllerOperations::Action::ProgramPlaybackRate, rate)
                                .status();
                    }
                    // A busy handler on the GUI thread: no poll, no animation, no event.
                    blocked = true;
                    QThread::msleep(blockMs);
                }
                return taken();
            },
            10000));
        QVERIFY(!blockGui || blocked);
        QVERIFY(armedBeforeRate || rate == 1.0);
        QCOMPARE(rateStatus, ControllerOperations::Status::Invoked);
        if (rate != 1.0)
            QCOMPARE(c.logLines(QStringLiteral("ARMED TAKE armed again for the moved end")).size(),
                     1);
        QCOMPARE(impl.currentDeck, 1 - leavingDeck);
        // The player made the switch; the poll only completed it.
        QCOMPARE(c.logLines(QStringLiteral("ARMED TAKE switched")).size(), 1);
        GstElement* incomingSink = impl.decks[impl.currentDeck].videoAppSink;
        QElapsedTimer after;
        after.start();
        QVERIFY(c.waitFor([&] {
            listen();
            return after.elapsed() >= 700;
        }));

        const std::optional<GstClockTime> lastEnds = frames.lastEnds(leavingSink);
        const std::optional<GstClockTime> firstDue = frames.firstDue(incomingSink);
        QVERIFY(lastEnds && firstDue);
        const qint64 pictureGapMs = (qint64(*firstDue) - qint64(*lastEnds)) / qint64(GST_MSECOND);
        QVERIFY2(std::llabs(pictureGapMs) <= 40, qPrintable(QString::number(pictureGapMs)));

        // The sound from the first tone on to the end of the recording.
        const std::size_t start = firstSound(heard);
        QVERIFY2(start < heard.size() / 2, "the first item was not heard");
        const Silence silence = longestSilence(heard, start, heard.size() / 2);
        qInfo("first frame due %lld ms after the last ended; longest silence %zu ms, %zu ms in",
              pictureGapMs, silence.frames * 1000 / kRate, (silence.at - start) * 1000 / kRate);
        const HoleJudgement holes = holesFrom(heard, start, warnings, recorder);
        QVERIFY2(holes.failure.isEmpty(), qPrintable(holes.failure));
        // Both items play at the same level: the join is not heard in it. From the first item's
        // cut-in ramp on.
        const QString breaks = levelBreaks(heard, start + kCutRampFrames, warnings, recorder,
                                           QStringLiteral("the program sound"));
        QVERIFY2(breaks.isEmpty(), qPrintable(breaks));
        if (!repeat) {
            // 440 Hz, then 1 kHz, and nothing of the first after the second began.
            const QString order =
                toneBackAfterItsSuccessor(heard, 440.0, 1000.0, warnings, recorder);
            QVERIFY2(order.isEmpty(), qPrintable(order));
            QCOMPARE(c.logLines(QStringLiteral("AUTO PROGRAM completion item=%1 endMode=%2")
                                    .arg(red)
                                    .arg(int(mode)))
                         .size(),
                     1);
            QCOMPARE(c.logLines(QStringLiteral("AUTO PROGRAM transition target=%1 mode=%2")
                                    .arg(blue)
                                    .arg(int(mode)))
                         .size(),
                     1);
            QCOMPARE(c.model.onAirItemId(), blue);
        } else {
            QCOMPARE(c.model.onAirItemId(), red);
            QCOMPARE(c.labelText(QStringLiteral("programEndModeValue")),
                     QStringLiteral("REPEAT(2/2)-STOP"));
        }
        QVERIFY(c.programMessages().isEmpty());
    }

    // End mode STOP with the GUI thread blocked across the end: the program goes OFF AIR at the
    // end of the item's last frame on the media clock, not when the poll next looks, and the
    // completion then only does the bookkeeping. Before that the operator may seek the clip close
    // to its end, or pause and play it there, the GUI thread blocked right after: the player times
    // OFF AIR for the new end itself once the deck plays on. The sound plays at its level up to
    // the end (but where the operator's own seek or pause moves it), goes out through the cut ramp
    // rather than being cut off, and is silent from there on.
    void stopAtTheEndGoesOffAirOnTheMediaClock_data() {
        // "seek": sought to 0.5 s before the end at 800 ms; "pause": paused 300 ms at 0.7 s
        // before the end; the GUI thread is then away for 1 s. Otherwise it is away for 700 ms
        // from 0.3 s before the end.
        QTest::addColumn<QString>("operator_");
        QTest::newRow("GUI blocked at the end") << QString();
        QTest::newRow("sought near the end, GUI blocked from the seek") << QStringLiteral("seek");
        QTest::newRow("paused and played near the end, GUI blocked from PLAY")
            << QStringLiteral("pause");
    }

    void stopAtTheEndGoesOffAirOnTheMediaClock() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(QString, operator_);
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        DualDeckPlayer::Impl& impl = playerImpl(*c.controller->player());
        const quint64 red =
            c.addItem(1, redShort_, PlaylistMediaType::Video, ending(PlaylistEndMode::Stop));
        FrameDueTimes frames(impl);
        const OutputWarnings warnings;
        Listening listen;
        QVERIFY(listen.recorder.start());
        QVERIFY(c.takeOnAir(red));
        GstElement* sink = impl.decks[impl.currentDeck].videoAppSink;
        bool blocked = false;
        ControllerOperations::Status seekStatus = ControllerOperations::Status::Invoked;
        // The stretch of the recording the operator's seek or pause moves, in frames.
        std::size_t actedFrom = 0;
        std::size_t actedTo = 0;
        const auto blockGui = [&](int ms) {
            blocked = true;
            // A busy handler on the GUI thread: no poll, no animation, no event.
            QThread::msleep(ms);
        };
        QVERIFY(c.waitFor(
            [&] {
                frames.follow();
                listen();
                if (blocked)
                    return c.model.onAirItemId() == 0;
                const qint64 position = c.controller->programPositionMs();
                if (operator_ == QLatin1String("seek") && position >= 800) {
                    actedFrom = listen.heard.size() / 2;
                    seekStatus = c.execute(ControllerOperations::Action::ProgramSeek, 2000);
                    // The poll that applies the seek, then the GUI thread is away.
                    c.controller->updatePlaybackUi();
                    actedTo = actedFrom;
                    blockGui(1000);
                } else if (operator_ == QLatin1String("pause") && position >= 1800) {
                    actedFrom = listen.heard.size() / 2;
                    c.button(QStringLiteral("programPauseButton"))->click();
                    listen.goOn(c, 300, [&] { frames.follow(); });
                    c.button(QStringLiteral("programPlayButton"))->click();
                    actedTo = listen.heard.size() / 2;
                    blockGui(1000);
                } else if (operator_.isEmpty() && position >= 2200) {
                    blockGui(700);
                }
                return c.model.onAirItemId() == 0;
            },
            10000));
        QVERIFY(blocked);
        QCOMPARE(seekStatus, ControllerOperations::Status::Invoked);
        QVERIFY(listen.goOn(c, 600));
        // Armed once, and for a seek or a pause armed again for the end it moved.
        QCOMPARE(c.logLines(QStringLiteral("ARMED TAKE OFF AIR at the end")).size(),
                 operator_.isEmpty() ? 1 : 2);
        const std::optional<GstClockTime> lastEnds = frames.lastEnds(sink);
        QVERIFY(lastEnds);
        const tavrin::levels::TakeHistory takes = impl.levels->takes();
        const tavrin::levels::TakeRecord* offAir = nullptr;
        for (uint32_t i = 0; i < takes.count; ++i) {
            if (takes.entries[i].upper < 0 && takes.entries[i].incoming < 0 && !offAir)
                offAir = &takes.entries[i];
        }
        QVERIFY(offAir);
        const qint64 gapMs =
            (offAir->startNs() - impl.rampClockFor(*lastEnds)) / qint64(GST_MSECOND);
        QVERIFY2(std::llabs(gapMs) <= 40, qPrintable(QString::number(gapMs)));

        // The whole recording on both channels: the tone at its level from its cut-in ramp on,
        // out through the cut ramp that ends where its sound ends, then nothing. The seek's and
        // the pause's own ramps (up to a quarter of a second after the action: the recording lags
        // the output) are theirs.
        const ItemHeard item = itemHeardToItsEnd(listen.heard, std::size_t(kRate) / 4);
        QVERIFY2(item.failure.isEmpty(), qPrintable(item.failure));
        const std::size_t start = item.start;
        const std::size_t end = item.end;
        std::vector<tavrin::test::LevelSegment> curve = item.curve;
        if (!operator_.isEmpty()) {
            const double ramp = double(tavrin::levels::kTakeRampNs) / 1e6;
            QVERIFY(actedFrom > start && msOf(actedTo) + 250.0 < msOf(end) - ramp);
            curve.push_back({msOf(actedFrom), -1.0, -1.0, 0.0});
            curve.push_back({msOf(actedTo) + 250.0, kToneLevel, kToneLevel, 0.0});
        }
        const QString what = QStringLiteral("the program sound");
        const QString breaks = levelBreaks(listen.heard, start + kCutRampFrames, warnings,
                                           listen.recorder, what, tavrin::test::levelCurve(curve));
        QVERIFY2(breaks.isEmpty(), qPrintable(breaks));
        const QString cutOff = cutOffAt(listen.heard, end, 440.0);
        QVERIFY2(cutOff.isEmpty(), qPrintable(cutOff));
        QCOMPARE(c.model.onAirItemId(), quint64(0));
        QVERIFY(c.programMessages().isEmpty());
    }

    // An item taken with a one-second crossfade, whose end mode is NEXT, with the GUI thread
    // blocked for 500 ms from the moment the crossfade ends on the output (or not at all): the
    // standby deck is free for the next item only once the window has finished the crossfade, and
    // still the take is armed in time and the player switches at the item's end within a frame,
    // with no hole in the sound.
    void endTakeAfterACrossfade_data() {
        QTest::addColumn<int>("blockMs");
        QTest::newRow("GUI running") << 0;
        QTest::newRow("GUI blocked 500 ms as the crossfade ends") << 500;
    }

    void endTakeAfterACrossfade() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(int, blockMs);
        const QString green =
            makeMatroskaClip(QStringLiteral("green660.mkv"), QStringLiteral("green"), 660, 3.0);
        QVERIFY(!green.isEmpty());
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        DualDeckPlayer::Impl& impl = playerImpl(*c.controller->player());
        const quint64 first =
            c.addItem(1, green, PlaylistMediaType::Video, ending(PlaylistEndMode::Pause));
        const quint64 crossfaded =
            c.addItem(1, blue35_, PlaylistMediaType::Video, ending(PlaylistEndMode::Next));
        const quint64 following =
            c.addItem(1, redShort_, PlaylistMediaType::Video, ending(PlaylistEndMode::Pause));
        const OutputWarnings warnings;
        Listening listen;
        QVERIFY(listen.recorder.start());
        QVERIFY(c.takeOnAir(first));
        auto* box = c.playlistPanel->findChild<QCheckBox*>("playlistCrossfadeCheckBox");
        auto* length =
            c.playlistPanel->findChild<QDoubleSpinBox*>("playlistCrossfadeDurationSpinBox");
        QVERIFY(box && length);
        box->setChecked(true);
        length->setValue(1.0);
        QVERIFY(c.waitFor([&] {
            listen();
            return c.controller->programPositionMs() >= 300;
        }));
        QVERIFY(c.takeOnAir(crossfaded));
        QVERIFY(c.controller->player()->crossfadeActive());
        const tavrin::levels::TakeRecord* crossfade = impl.levels->takes().newest();
        QVERIFY(crossfade && !crossfade->cut());
        const qint64 crossfadeEndNs = crossfade->mix.endNs();
        GstElement* crossfadedSink = impl.decks[impl.currentDeck].videoAppSink;
        FrameDueTimes frames(impl);
        bool blocked = blockMs == 0;
        QVERIFY(c.waitFor(
            [&] {
                listen();
                frames.follow();
                // Held from just before the end, so that nothing else on the GUI thread runs
                // between the end and the block.
                if (!blocked && tavrin::levels::rampClockNowNs() >= crossfadeEndNs - 20 * kMsNs) {
                    while (tavrin::levels::rampClockNowNs() < crossfadeEndNs)
                        QThread::usleep(200);
                    blocked = true;
                    QThread::msleep(blockMs);
                }
                return c.model.onAirItemId() == following;
            },
            10000));
        QVERIFY(blocked);
        QCOMPARE(c.logLines(QStringLiteral("ARMED TAKE switched")).size(), 1);
        QVERIFY(listen.goOn(c, 700, [&] { frames.follow(); }));
        // The switch on the output, against the end of the crossfaded item's last frame.
        const std::optional<GstClockTime> lastEnds = frames.lastEnds(crossfadedSink);
        QVERIFY(lastEnds);
        const tavrin::levels::TakeRecord* switched = impl.levels->takes().newest();
        QVERIFY(switched && switched->startNs() > crossfadeEndNs);
        const qint64 gapMs =
            (switched->startNs() - impl.rampClockFor(*lastEnds)) / qint64(GST_MSECOND);
        qInfo("the switch came %lld ms after the crossfaded item's last frame ended", gapMs);
        QVERIFY2(std::llabs(gapMs) <= 40, qPrintable(QString::number(gapMs)));
        const QString holes = holesHeard(listen, firstSound(listen.heard), warnings);
        QVERIFY2(holes.isEmpty(), qPrintable(holes));
        // 1 kHz, then 440 Hz, and nothing of the crossfaded item after the next one began.
        const std::vector<int> tones =
            dominantTones(listen.heard, {1000.0, 440.0, 660.0}, kRate / 100);
        const auto firstFollowing = std::find(tones.begin(), tones.end(), 1);
        QVERIFY(firstFollowing != tones.end());
        QVERIFY(std::find(firstFollowing, tones.end(), 0) == tones.end());
        QCOMPARE(c.model.onAirItemId(), following);
        QVERIFY2(c.programMessages().isEmpty(),
                 qPrintable(c.programMessages().join(QStringLiteral("; "))));
    }

    // The operator selects and edits the item that just left, 0.4 s after an armed NEXT, and
    // edits it and the coming item again with 2.5 s left, just before the GUI thread is blocked
    // past the end: the coming item keeps the standby deck, the take stays armed through the
    // edits, the player makes the switch and the sound has no hole.
    void nextStaysArmedThroughEdits() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        const quint64 first =
            c.addItem(1, red3_, PlaylistMediaType::Video, ending(PlaylistEndMode::Next));
        const quint64 second =
            c.addItem(1, blue_, PlaylistMediaType::Video, ending(PlaylistEndMode::Next));
        const quint64 third =
            c.addItem(1, red_, PlaylistMediaType::Video, ending(PlaylistEndMode::Pause));
        const OutputWarnings warnings;
        Listening listen;
        QVERIFY(listen.recorder.start());
        QVERIFY(c.takeOnAir(first));
        QVERIFY(c.waitFor(
            [&] {
                listen();
                return c.model.onAirItemId() == second;
            },
            10000));
        QElapsedTimer sinceSwitch;
        sinceSwitch.start();
        QVERIFY(c.waitFor([&] {
            listen();
            return sinceSwitch.elapsed() >= 400;
        }));
        PlaylistItemSettings edited = ending(PlaylistEndMode::Next);
        edited.nominalVolumeTenthsDb = -60;
        QVERIFY(c.select(first));
        c.model.updateItemSettings(first, edited);
        QCOMPARE(c.model.cueItemId(), third);

        int disarmedBefore = -1;
        bool armedBeforeBlock = false;
        QVERIFY(c.waitFor(
            [&] {
                listen();
                if (disarmedBefore < 0 && c.model.onAirItemId() == second
                    && c.controller->programPositionMs() >= 2500) {
                    armedBeforeBlock = c.controller->player()->takeArmed();
                    disarmedBefore = c.logLines(QStringLiteral("ARMED TAKE disarmed")).size();
                    edited.nominalVolumeTenthsDb = -30;
                    c.model.updateItemSettings(first, edited);
                    PlaylistItemSettings coming = ending(PlaylistEndMode::Pause);
                    coming.fadeOutEnabled = true;
                    c.model.updateItemSettings(third, coming);
                    // A busy handler on the GUI thread over the rest of the item.
                    QThread::msleep(3000);
                }
                return c.model.onAirItemId() == third;
            },
            10000));
        QVERIFY(disarmedBefore >= 0);
        QVERIFY(armedBeforeBlock);
        QCOMPARE(c.logLines(QStringLiteral("ARMED TAKE disarmed")).size(), disarmedBefore);
        QCOMPARE(c.logLines(QStringLiteral("ARMED TAKE switched")).size(), 2);
        QVERIFY(listen.goOn(c, 700));
        const QString holes = holesHeard(listen, firstSound(listen.heard), warnings);
        QVERIFY2(holes.isEmpty(), qPrintable(holes));
        QVERIFY(c.programMessages().isEmpty());
    }

    // A NEXT item prepared early gives the standby deck to the operator's choice of another item
    // while more than 10 s of the ON AIR item remain, and takes it back then: the take is armed
    // well before the end and made by the player with the GUI thread blocked over the last 3 s.
    void selectionHoldsTheStandbyUntilTheNextItemsLead() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        const QString longRed =
            makeMatroskaClip(QStringLiteral("red440long.mkv"), QStringLiteral("red"), 440, 12.0);
        QVERIFY(!longRed.isEmpty());
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        const quint64 red =
            c.addItem(1, longRed, PlaylistMediaType::Video, ending(PlaylistEndMode::Next));
        const quint64 blue =
            c.addItem(1, blue_, PlaylistMediaType::Video, ending(PlaylistEndMode::Pause));
        const quint64 chosen =
            c.addItem(1, red3_, PlaylistMediaType::Video, ending(PlaylistEndMode::Pause));
        const OutputWarnings warnings;
        Listening listen;
        QVERIFY(listen.recorder.start());
        QVERIFY(c.takeOnAir(red));
        QVERIFY(c.waitFor([&] {
            listen();
            return c.model.cueItemId() == blue;
        }));
        QVERIFY(c.select(chosen));
        QVERIFY(c.waitFor([&] {
            listen();
            return c.model.cueItemId() == chosen && c.model.cueState() == PlaylistCueState::Ready;
        }));
        QVERIFY(c.controller->programPositionMs() < 1900);
        qint64 takenBackAt = -1;
        bool blocked = false;
        std::size_t blockedAtFrame = 0;
        QVERIFY(c.waitFor(
            [&] {
                listen();
                const qint64 position = c.controller->programPositionMs();
                if (takenBackAt < 0 && c.model.cueItemId() == blue)
                    takenBackAt = position;
                if (!blocked && c.model.onAirItemId() == red && position >= 9000) {
                    blocked = true;
                    blockedAtFrame = listen.heard.size() / 2;
                    QThread::msleep(3500);
                }
                return c.model.onAirItemId() == blue;
            },
            20000));
        QVERIFY2(takenBackAt >= 1900 && takenBackAt <= 3000,
                 qPrintable(QString::number(takenBackAt)));
        QVERIFY(blocked);
        QCOMPARE(c.logLines(QStringLiteral("ARMED TAKE switched")).size(), 1);
        QVERIFY(listen.goOn(c, 700));
        // The sound from half a second before the GUI thread was blocked over the end: the
        // steady stretch before it is the other tests' to judge.
        const std::size_t start = std::max(firstSound(listen.heard), blockedAtFrame - kRate / 2);
        const QString holes = holesHeard(listen, start, warnings);
        QVERIFY2(holes.isEmpty(), qPrintable(holes));
        QVERIFY(c.programMessages().isEmpty());
    }

    // NEXT cues the next item as soon as the item plays, not in its last second, and takes it at
    // the end, with no more than a short gap in the sound and no hole in it.
    void nextTakesTheFollowingItem() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        const OutputWarnings warnings;
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        const quint64 red =
            c.addItem(1, red_, PlaylistMediaType::Video, ending(PlaylistEndMode::Next));
        const quint64 blue =
            c.addItem(1, blue_, PlaylistMediaType::Video, ending(PlaylistEndMode::Pause));
        QVERIFY(c.select(red));
        QVERIFY(c.cueReady(red));
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        QElapsedTimer sinceTake;
        c.button(QStringLiteral("playlistOnAirButton"))->click();
        sinceTake.start();
        QCOMPARE(c.model.onAirItemId(), red);
        // Selecting red again keeps it out of the standby deck (it is ON AIR); the selection
        // does not decide the next item.
        qint64 cuedAt = -1;
        QVERIFY(c.waitFor(
            [&] {
                const std::vector<float> more = recorder.take();
                heard.insert(heard.end(), more.begin(), more.end());
                if (cuedAt < 0 && c.model.cueItemId() == blue)
                    cuedAt = sinceTake.elapsed();
                return c.model.onAirItemId() == blue;
            },
            10000));
        QVERIFY2(cuedAt >= 0 && cuedAt <= 1000, qPrintable(QString::number(cuedAt)));
        QElapsedTimer after;
        after.start();
        QVERIFY(c.waitFor([&] {
            drain(recorder, heard);
            return after.elapsed() >= 1000;
        }));
        QCOMPARE(
            c.logLines(QStringLiteral("AUTO PROGRAM transition target=%1 mode=3").arg(blue)).size(),
            1);
        QVERIFY(c.programMessages().isEmpty());

        // 10 ms windows: the last of 440 Hz and the first of 1 kHz.
        const std::vector<int> tones = dominantTones(heard, {440.0, 1000.0}, kRate / 100);
        int lastRed = -1;
        int firstBlue = -1;
        for (int i = 0; i < int(tones.size()); ++i) {
            if (tones[i] == 1 && firstBlue < 0)
                firstBlue = i;
            if (tones[i] == 0 && firstBlue < 0)
                lastRed = i;
        }
        QVERIFY(lastRed >= 0 && firstBlue > lastRed);
        const int gapMs = (firstBlue - lastRed - 1) * 10;
        QVERIFY2(gapMs <= 150, qPrintable(QString::number(gapMs)));
        // The whole recording on both channels: one level through the join.
        const QString breaks =
            levelBreaks(heard, firstSound(heard) + kCutRampFrames, warnings, recorder);
        QVERIFY2(breaks.isEmpty(), qPrintable(breaks));
    }

    // NEXT into an item whose IN point lies deep in a group of pictures: its cue is ready before
    // the end, so the take is armed and the sound goes on without a hole.
    void nextIntoAnInPointMidGroup() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        const quint64 red =
            c.addItem(1, red_, PlaylistMediaType::Video, ending(PlaylistEndMode::Next));
        PlaylistItemSettings deep = ending(PlaylistEndMode::Pause);
        deep.inPointMs = 6000;
        const quint64 gop = c.addItem(1, longGop_, PlaylistMediaType::Video, deep);
        const OutputWarnings warnings;
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        QVERIFY(c.takeOnAir(red));
        // How long the decoding takes depends on the machine; that it begins as soon as the item
        // plays does not: the standby deck is at work on it 2 s before the end.
        bool preparingEarly = false;
        bool readyBeforeTheEnd = false;
        QVERIFY(c.waitFor(
            [&] {
                const std::vector<float> more = recorder.take();
                heard.insert(heard.end(), more.begin(), more.end());
                if (c.model.onAirItemId() == red && c.controller->player()->positionMs() < 3000
                    && c.model.cueItemId() == gop)
                    preparingEarly = true;
                if (c.model.onAirItemId() == red && c.model.cueItemId() == gop
                    && c.model.cueState() == PlaylistCueState::Ready)
                    readyBeforeTheEnd = true;
                return c.model.onAirItemId() == gop;
            },
            10000));
        QVERIFY(preparingEarly);
        QVERIFY(readyBeforeTheEnd);
        QVERIFY(c.logLines(QStringLiteral("ARMED TAKE switched")).size() == 1);
        QElapsedTimer after;
        after.start();
        QVERIFY(c.waitFor([&] {
            drain(recorder, heard);
            return after.elapsed() >= 500;
        }));
        const std::size_t start = firstSound(heard);
        QVERIFY2(start < heard.size() / 2, "the first item was not heard");
        const std::vector<int> tones = dominantTones(heard, {440.0, 1000.0}, kRate / 100);
        QVERIFY(std::find(tones.begin(), tones.end(), 1) != tones.end());
        // The whole recording on both channels: the first item at its level, then the next one
        // at its own (its tone plays at an eighth of full scale), the step where the output
        // hears it, about 5 s after the first item began.
        constexpr double kGopToneLevel = 0.125;
        const double joinMs = changeHeardAt(heard, double(start) * 1000.0 / kRate + 4800.0,
                                            kToneLevel, kGopToneLevel);
        QVERIFY2(std::abs(joinMs - double(start) * 1000.0 / kRate - 5000.0) <= 50.0,
                 qPrintable(QString::number(joinMs)));
        const QString breaks = levelBreaks(
            heard, start + kCutRampFrames, warnings, recorder, QStringLiteral("the program sound"),
            tavrin::test::levelCurve(
                {{0.0, kToneLevel, kToneLevel, 0.0}, {joinMs, kToneLevel, kGopToneLevel, 0.0}}));
        QVERIFY2(breaks.isEmpty(), qPrintable(breaks));
    }

    // NEXT wraps to the start of the playlist and passes over the DSK item; with nothing
    // eligible the item stays ON AIR and the fault says why.
    void nextTarget_data() {
        QTest::addColumn<QString>("layout");
        QTest::newRow("wraps and skips the DSK item") << "wrap";
        QTest::newRow("nothing eligible") << "none";
    }

    void nextTarget() {
        QFETCH(QString, layout);
        PlayoutComposition c;
        PlaylistItemSettings last = ending(PlaylistEndMode::Next);
        last.inPointMs = 3500;
        if (layout == QLatin1String("wrap")) {
            const quint64 dsk = c.addItem(1, red_, PlaylistMediaType::Video);
            const quint64 first =
                c.addItem(1, blue_, PlaylistMediaType::Video, ending(PlaylistEndMode::Pause));
            const quint64 ending = c.addItem(1, red_, PlaylistMediaType::Video, last);
            c.model.setDskItemId(dsk);
            QVERIFY(c.takeOnAir(ending));
            QVERIFY(c.waitFor([&] { return c.model.onAirItemId() == first; }, 8000));
            QVERIFY(c.programMessages().isEmpty());
            return;
        }
        // The only item loses its file while it plays: at the end nothing is eligible.
        const QString gone = copyOf(red_, QStringLiteral("gone-next.mkv"));
        QVERIFY(!gone.isEmpty());
        const quint64 only = c.addItem(1, gone, PlaylistMediaType::Video, last);
        QVERIFY(c.takeOnAir(only));
        QVERIFY(QFile::remove(gone));
        c.model.setFileMediaOffline(only);
        QVERIFY(c.waitFor(
            [&] {
                return c.model.onAirErrorDetail()
                       == QLatin1String("No eligible next playlist item is available.");
            },
            8000));
        QCOMPARE(c.model.onAirItemId(), only);
        QVERIFY(
            c.programMessages().contains(QStringLiteral("Could not execute End Mode \"Next\".")));
    }

    // GOTO to a target that went offline takes the program OFF AIR.
    void gotoOfflineTargetGoesOffAir() {
        PlayoutComposition c;
        const QString gone = copyOf(blue_, QStringLiteral("gone-goto.mkv"));
        QVERIFY(!gone.isEmpty());
        const quint64 target = c.addItem(1, gone, PlaylistMediaType::Video);
        PlaylistItemSettings s = ending(PlaylistEndMode::Goto);
        s.inPointMs = 3500;
        s.gotoTargetItemId = target;
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video, s);
        QVERIFY(c.takeOnAir(red));
        QVERIFY(QFile::remove(gone));
        c.model.setFileMediaOffline(target);
        QSignalSpy onAir(c.controller.get(), &ProgramPlayoutController::onAirChanged);
        QVERIFY(c.waitFor([&] { return c.model.onAirItemId() == 0; }, 8000));
        QCOMPARE(onAir.size(), 1);
        QCOMPARE(c.logLines(QStringLiteral("AUTO PROGRAM transition")).size(), 0);
    }

    // Repeat count 3 plays three passes deck to deck, counting them on the END MODE display,
    // then applies its repeat-end mode.
    void repeatCountPassesDeckToDeck() {
        PlayoutComposition c;
        PlaylistItemSettings s = ending(PlaylistEndMode::Repeat);
        s.repeatCount = 3;
        s.repeatEndMode = PlaylistRepeatEndMode::Stop;
        s.inPointMs = 1500;
        const quint64 red = c.addItem(1, red3_, PlaylistMediaType::Video, s);
        QStringList shown;
        QVERIFY(c.takeOnAir(red));
        QVERIFY(c.waitFor(
            [&] {
                const QString text = c.labelText(QStringLiteral("programEndModeValue"));
                if (!text.isEmpty() && (shown.isEmpty() || shown.last() != text))
                    shown.append(text);
                return c.model.onAirItemId() == 0;
            },
            15000));
        QVERIFY2(shown.mid(0, 3)
                     == QStringList({QStringLiteral("REPEAT(1/3)-STOP"),
                                     QStringLiteral("REPEAT(2/3)-STOP"),
                                     QStringLiteral("REPEAT(3/3)-STOP")}),
                 qPrintable(shown.join(QLatin1Char(','))));
        const QStringList repeats = c.logLines(QStringLiteral("AUTO PROGRAM repeat item="));
        QCOMPARE(repeats.size(), 2);
        // Each pass plays on the other deck.
        QVERIFY(repeats[0].contains(QLatin1String("deck=")));
        QVERIFY(repeats[0].section(QLatin1String("deck="), 1).left(1)
                != repeats[1].section(QLatin1String("deck="), 1).left(1));
        QCOMPARE(
            c.logLines(QStringLiteral("AUTO PROGRAM completion item=%1 endMode=0").arg(red)).size(),
            1);
        QVERIFY(c.programMessages().isEmpty());
    }

    // The repeat crossfade is held to half a pass and to at least 100 ms; below that it cuts.
    void repeatCrossfadeLength_data() {
        QTest::addColumn<qint64>("configured");
        QTest::addColumn<qint64>("in");
        QTest::addColumn<qint64>("out");
        QTest::addColumn<int>("expected");
        QTest::newRow("half of a 3 s item") << qint64(2000) << qint64(0) << qint64(-1) << 1500;
        // The model refuses end crossfades under 100 ms; its minimum stays 100.
        QTest::newRow("100 ms on a 1 s pass") << qint64(100) << qint64(2000) << qint64(-1) << 100;
        QTest::newRow("under 200 ms cuts") << qint64(1000) << qint64(1000) << qint64(1150) << 0;
    }

    void repeatCrossfadeLength() {
        QFETCH(qint64, configured);
        QFETCH(qint64, in);
        QFETCH(qint64, out);
        QFETCH(int, expected);
        PlayoutComposition c;
        PlaylistItemSettings s = ending(PlaylistEndMode::Repeat);
        s.endCrossfadeEnabled = true;
        s.endCrossfadeDurationMs = configured;
        s.inPointMs = in;
        if (out >= 0)
            s.outPointMs = out;
        const quint64 red = c.addItem(1, red3_, PlaylistMediaType::Video, s);
        QVERIFY(c.takeOnAir(red));
        QVERIFY(c.waitFor(
            [&] { return !c.logLines(QStringLiteral("AUTO PROGRAM repeat item=")).isEmpty(); },
            8000));
        const QString line = c.logLines(QStringLiteral("AUTO PROGRAM repeat item=")).first();
        QVERIFY2(line.endsWith(QStringLiteral("crossfadeMs=%1").arg(expected)), qPrintable(line));
        QCOMPARE(c.model.onAirItemId(), red);
        QVERIFY(c.programMessages().isEmpty());
    }

    // PAUSE near the end of a pass holds the repeat take until PLAY.
    void pauseHoldsTheRepeat() {
        PlayoutComposition c;
        PlaylistItemSettings s = ending(PlaylistEndMode::Repeat);
        s.inPointMs = 1500;
        const quint64 red = c.addItem(1, red3_, PlaylistMediaType::Video, s);
        QVERIFY(c.takeOnAir(red));
        // Paused, the pass stays where it is: the poll never takes the repeat.
        QVERIFY(c.waitFor([&] { return c.controller->programPositionMs() >= 2000; }, 5000));
        c.button(QStringLiteral("programPauseButton"))->click();
        QVERIFY(!c.controller->programIsPlaying());
        QVERIFY(c.waitFor([&] { return c.model.cueItemId() == red; }, 5000));
        QVERIFY(c.cueReady(red));
        for (int i = 0; i < 5; ++i)
            c.controller->updatePlaybackUi();
        QVERIFY(c.logLines(QStringLiteral("AUTO PROGRAM repeat item=")).isEmpty());
        c.button(QStringLiteral("programPlayButton"))->click();
        QVERIFY(c.waitFor(
            [&] { return !c.logLines(QStringLiteral("AUTO PROGRAM repeat item=")).isEmpty(); },
            5000));
        QVERIFY(c.controller->programIsPlaying());
    }

    // End mode pause without an OUT point holds the last frame; with the fade-out on, the
    // picture stays black and PLAY starts again from IN with the fade-in. With the GUI thread away
    // for 500 ms across the end, the item's own stream holds it there on the media clock: its
    // sound plays at its level to the end and is silent from there on, and the picture stays on
    // the last frame, never black, before and after the poll books the end.
    void pauseAtTheEnd_data() {
        QTest::addColumn<bool>("fades");
        QTest::addColumn<int>("blockMs");
        QTest::newRow("last frame") << false << 0;
        QTest::newRow("faded out") << true << 0;
        QTest::newRow("last frame, GUI blocked 500 ms across the end") << false << 500;
    }

    void pauseAtTheEnd() {
        QFETCH(bool, fades);
        QFETCH(int, blockMs);
        if (blockMs > 0 && !qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        constexpr qint64 kIn = 3500;
        constexpr qint64 kEnd = 5000;
        PlayoutComposition c;
        PlaylistItemSettings s = ending(PlaylistEndMode::Pause);
        s.inPointMs = kIn;
        s.fadeOutEnabled = fades;
        s.fadeOutDurationMs = 500;
        s.fadeInEnabled = fades;
        s.fadeInDurationMs = 500;
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video, s);
        const OutputWarnings warnings;
        Listening listen;
        if (blockMs > 0) {
            QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
            QVERIFY(listen.recorder.start());
        }
        const quint64 before = c.lastRenderedFrame();
        QVERIFY(c.takeOnAir(red));
        GuiBlock block;
        QVERIFY(c.waitFor(
            [&] {
                if (blockMs > 0) {
                    listen();
                    if (!block.done() && c.controller->programPositionMs() >= kEnd - blockMs / 2)
                        blockGuiThreadNow(block, blockMs);
                }
                return !c.logLines(
                             QStringLiteral("AUTO PROGRAM completion item=%1 endMode=1").arg(red))
                            .isEmpty();
            },
            8000));
        QCOMPARE(c.model.onAirItemId(), red);
        QVERIFY(!c.controller->programIsPlaying());
        if (blockMs > 0) {
            QVERIFY(block.done());
            QVERIFY(listen.goOn(c, 700));
            QVERIFY(!c.controller->programIsPlaying());
            // The poll booked the end: the timeline at the end, nothing left.
            QVERIFY2(c.programPanel->timelinePosition() >= kEnd - 40,
                     qPrintable(QString::number(c.programPanel->timelinePosition())));
            QCOMPARE(c.labelText(QStringLiteral("programRemainingTime")),
                     QStringLiteral("00:00:00.00"));

            // The whole recording on both channels: the tone at its level from its cut-in ramp
            // on, out through the end ramp that ends where its sound ends, then nothing; its
            // sound lasts from IN to the end.
            const ItemHeard item = itemHeardToItsEnd(listen.heard, std::size_t(kRate) / 2);
            QVERIFY2(item.failure.isEmpty(), qPrintable(item.failure));
            const double heardMs = msOf(item.end - item.start);
            qInfo("the item sounded for %.1f ms of its %lld", heardMs, kEnd - kIn);
            QVERIFY2(std::abs(heardMs - double(kEnd - kIn)) <= 40.0,
                     qPrintable(QStringLiteral("the item sounded for %1 ms of its %2")
                                    .arg(heardMs, 0, 'f', 1)
                                    .arg(kEnd - kIn)));
            const QString breaks = levelBreaks(listen.heard, item.start + kCutRampFrames, warnings,
                                               listen.recorder, QStringLiteral("the program sound"),
                                               tavrin::test::levelCurve(item.curve));
            QVERIFY2(breaks.isEmpty(), qPrintable(breaks));

            // Every picture from the item's first on is its red, up to well after the block.
            const std::vector<ProgramGpuCompositor::RenderedFrame> pictures =
                c.controller->player()->renderedFrames(before);
            const auto isRed = [](QRgb centre) {
                return qRed(centre) > 200 && qGreen(centre) < 60 && qBlue(centre) < 60;
            };
            const auto first = std::find_if(pictures.begin(), pictures.end(),
                                            [&](const auto& frame) { return isRed(frame.centre); });
            QVERIFY2(first != pictures.end(), "the item was not seen");
            for (auto frame = first; frame != pictures.end(); ++frame)
                QVERIFY2(isRed(frame->centre),
                         qPrintable(QStringLiteral("picture %1 was #%2, %3 ms after the block")
                                        .arg(frame->number)
                                        .arg(frame->centre & 0xffffff, 6, 16, QLatin1Char('0'))
                                        .arg((frame->timeNs - block.toNs) / kMsNs)));
            QVERIFY(pictures.back().timeNs >= block.toNs + 500 * kMsNs);
            QVERIFY(c.programMessages().isEmpty());
            return;
        }
        if (!fades) {
            QVERIFY(c.waitFor([&] { return c.monitorCentre().red() > 200; }, 3000));
            QVERIFY(
                c.waitFor([&] { return c.controller->programPositionMs() >= kEnd - 200; }, 3000));
            QVERIFY(!c.controller->programIsPlaying());
            return;
        }
        QVERIFY(c.waitFor([&] { return black(c.monitorCentre()); }, 3000));
        auto* fadeIn =
            c.controller->findChild<QVariantAnimation*>(QStringLiteral("itemFadeInAnimation"));
        QVERIFY(fadeIn);
        c.button(QStringLiteral("programPlayButton"))->click();
        QCOMPARE(fadeIn->state(), QAbstractAnimation::Running);
        QVERIFY(c.waitFor(
            [&] {
                const qint64 at = c.controller->programPositionMs();
                return at >= kIn && at < kIn + 1000;
            },
            3000));
        QVERIFY(c.waitFor([&] { return c.monitorCentre().red() > 200; }, 3000));
    }

    // The sound where an item's end cuts to what follows: into an item that plays (NEXT), the
    // two meet at their one level with no dip; into one that arrives paused (NEXT), or into OFF
    // AIR (STOP), the first item's sound goes through the program's cut ramp ending at the end
    // (not cut off there) and nothing follows. At normal and double speed, the first item taken
    // playing or taken paused and then played.
    void endCutKeepsTheLevel_data() {
        QTest::addColumn<int>("following");
        QTest::addColumn<double>("rate");
        QTest::addColumn<bool>("firstTakenPaused");
        for (const Following following :
             {Following::PlayingItem, Following::PausedItem, Following::OffAir})
            for (const double rate : {1.0, 2.0})
                for (const bool takenPaused : {false, true})
                    QTest::addRow("into %s, %gx, first taken %s",
                                  following == Following::PlayingItem  ? "a playing item"
                                  : following == Following::PausedItem ? "a paused item"
                                                                       : "OFF AIR",
                                  rate, takenPaused ? "paused" : "playing")
                        << int(following) << rate << takenPaused;
    }
    void endCutKeepsTheLevel() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(int, following);
        QFETCH(double, rate);
        QFETCH(bool, firstTakenPaused);
        const bool offAir = following == int(Following::OffAir);
        const bool arrivesPaused = following == int(Following::PausedItem);
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        const OutputWarnings warnings;
        PlaylistItemSettings first = ending(offAir ? PlaylistEndMode::Stop : PlaylistEndMode::Next);
        first.startMode = firstTakenPaused ? PlaylistStartMode::Pause : PlaylistStartMode::Play;
        const quint64 red = c.addItem(1, red2_, PlaylistMediaType::Video, first);
        PlaylistItemSettings arriving = ending(PlaylistEndMode::Pause);
        arriving.startMode = arrivesPaused ? PlaylistStartMode::Pause : PlaylistStartMode::Play;
        const quint64 blue = offAir ? 0 : c.addItem(1, blue35_, PlaylistMediaType::Video, arriving);
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        QVERIFY(c.takeOnAir(red));
        QCOMPARE(
            c.operations.execute(ControllerOperations::Action::ProgramPlaybackRate, rate).status(),
            ControllerOperations::Status::Invoked);
        if (firstTakenPaused)
            c.button(QStringLiteral("programPlayButton"))->click();
        QVERIFY(c.waitFor(
            [&] {
                drain(recorder, heard);
                return c.model.onAirItemId() == blue;
            },
            15000));
        QCOMPARE(c.logLines(offAir ? QStringLiteral("ARMED TAKE OFF AIR at the end")
                                   : QStringLiteral("ARMED TAKE switched"))
                     .size(),
                 1);
        QElapsedTimer after;
        after.start();
        QVERIFY(c.waitFor([&] {
            drain(recorder, heard);
            return after.elapsed() >= 600;
        }));
        QCOMPARE(c.controller->programIsPlaying(), following == int(Following::PlayingItem));

        const std::size_t start = firstSound(heard);
        QVERIFY2(start < heard.size() / 2, "the first item was not heard");
        const std::vector<int> tones = dominantTones(heard, {440.0, 1000.0}, kRate / 100);
        const QString what = QStringLiteral("the program sound");
        if (following == int(Following::PlayingItem)) {
            const QString order =
                toneBackAfterItsSuccessor(heard, 440.0, 1000.0, warnings, recorder);
            QVERIFY2(order.isEmpty(), qPrintable(order));
            const QString breaks =
                levelBreaks(heard, start + kCutRampFrames, warnings, recorder, what);
            QVERIFY2(breaks.isEmpty(), qPrintable(breaks));
            return;
        }
        QVERIFY(std::find(tones.begin(), tones.end(), 1) == tones.end());
        // Where the first item's sound ends: from there on, silence.
        const std::size_t end = soundEndIn(heard, start, heard.size() / 2);
        QVERIFY2(end + std::size_t(kRate) / 4 < heard.size() / 2,
                 "the first item sounded on to the end of the recording");
        const double endMs = double(end) * 1000.0 / kRate;
        const double ramp = double(tavrin::levels::kTakeRampNs) / 1e6;
        const QString breaks =
            levelBreaks(heard, start + kCutRampFrames, warnings, recorder, what,
                        tavrin::test::levelCurve({{0.0, kToneLevel, kToneLevel, 0.0},
                                                  {endMs - ramp, kToneLevel, 0.0, ramp}}));
        QVERIFY2(breaks.isEmpty(), qPrintable(breaks));
        const QString cutOff = cutOffAt(heard, end, 440.0);
        QVERIFY2(cutOff.isEmpty(), qPrintable(cutOff));
    }

    // NEXT and GOTO into an item whose start mode is pause: at the switch the item arrives
    // paused and silent, the panel shows PAUSED, and only PLAY brings its sound, with its fade-in.
    void endTakeIntoAPausedItem_data() {
        QTest::addColumn<PlaylistEndMode>("mode");
        QTest::newRow("next") << PlaylistEndMode::Next;
        QTest::newRow("goto") << PlaylistEndMode::Goto;
    }

    void endTakeIntoAPausedItem() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(PlaylistEndMode, mode);
        constexpr int kFadeInMs = 500;
        const OutputWarnings warnings;
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        PlaylistItemSettings first = ending(mode);
        const quint64 red = c.addItem(1, redShort_, PlaylistMediaType::Video, first);
        PlaylistItemSettings paused = ending(PlaylistEndMode::Pause);
        paused.startMode = PlaylistStartMode::Pause;
        paused.fadeInEnabled = true;
        paused.fadeInDurationMs = kFadeInMs;
        const quint64 blue = addArrivingItem(c, red, first, red3_, blueShort_, paused);
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        auto listen = [&] { drain(recorder, heard); };
        QVERIFY(c.takeOnAir(red));
        QVERIFY(c.waitFor(
            [&] {
                listen();
                return c.model.onAirItemId() == blue;
            },
            10000));
        QCOMPARE(c.logLines(QStringLiteral("ARMED TAKE switched")).size(), 1);
        QElapsedTimer held;
        held.start();
        QVERIFY(c.waitFor([&] {
            listen();
            return held.elapsed() >= 800;
        }));
        QVERIFY(!c.controller->programIsPlaying());
        QVERIFY(!c.lit(QStringLiteral("programPlayButton")));
        // Not a window of the paused item's tone before PLAY.
        const std::size_t playFrame = heard.size() / 2;
        {
            const std::vector<int> tones = dominantTones(heard, {440.0, 1000.0}, kRate / 100);
            QVERIFY2(std::find(tones.begin(), tones.end(), 1) == tones.end(),
                     "the paused item sounded before PLAY");
            QVERIFY(std::find(tones.begin(), tones.end(), 0) != tones.end());
        }
        c.button(QStringLiteral("programPlayButton"))->click();
        QVERIFY(c.lit(QStringLiteral("programPlayButton")));
        QElapsedTimer played;
        played.start();
        QVERIFY(c.waitFor([&] {
            listen();
            return played.elapsed() >= 1200;
        }));
        // The first item's sound went out through the cut ramp at the switch, not cut off.
        const std::size_t end = soundEndIn(heard, 0, playFrame);
        {
            const QString cutOff = cutOffAt(heard, end, 440.0);
            QVERIFY2(cutOff.isEmpty(), qPrintable(cutOff));
        }
        // After PLAY it rises over its fade-in, from silence, to its own level.
        const std::vector<double> levels =
            tavrin::test::player::toneLevels(heard, 1000.0, 440.0, kRate / 100);
        std::size_t onset = playFrame / (kRate / 100);
        while (onset < levels.size() && levels[onset] < 0.01)
            ++onset;
        QVERIFY(onset + 90 < levels.size());
        double full = 0.0;
        for (std::size_t block = onset + 60; block < onset + 90; ++block)
            full = std::max(full, levels[block]);
        QVERIFY2(full > 0.2, qPrintable(QString::number(full)));
        const tavrin::test::player::FadeReading fade = tavrin::test::player::readLinearFade(
            levels, 10.0, full, kFadeInMs, true, playFrame / (kRate / 100), 30.0, 40.0);
        QVERIFY2(fade.found && std::abs(fade.worstDb) <= 1.0,
                 qPrintable(
                     QStringLiteral("worst %1 dB at %2 ms").arg(fade.worstDb).arg(fade.worstAtMs)));
        // The whole recording on both channels: the first item at its level up to the switch,
        // out through the cut ramp there, silence while paused, and from PLAY the fade-in (its
        // start placed where it passes half); the cut ramp under the fade's first 20 ms, a few
        // percent of full, is left to the reading above.
        const double endMs = double(end) * 1000.0 / kRate;
        const double ramp = double(tavrin::levels::kTakeRampNs) / 1e6;
        const double inMs =
            changeHeardAt(heard, double(playFrame) * 1000.0 / kRate, 0.0, kToneLevel)
            - kFadeInMs / 2.0;
        QVERIFY2(inMs > endMs, qPrintable(QString::number(inMs)));
        const tavrin::test::ExpectedLevel curve =
            tavrin::test::levelCurve({{0.0, kToneLevel, kToneLevel, 0.0},
                                      {endMs - ramp, kToneLevel, 0.0, ramp},
                                      {inMs, 0.0, kToneLevel, double(kFadeInMs)}});
        const QString breaks = levelBreaks(
            heard, firstSound(heard) + kCutRampFrames, warnings, recorder,
            QStringLiteral("the program sound"), [&](double ms) {
                return ms >= inMs - 5.0 && ms < inMs + tavrin::test::kCutRampMs + 5.0 ? -1.0
                                                                                      : curve(ms);
            });
        QVERIFY2(breaks.isEmpty(), qPrintable(breaks));
        QVERIFY(c.programMessages().isEmpty());
    }

    // A switch armed into an item with a one-second fade-in, with the GUI thread blocked for
    // 300 ms across the switch: the fade-in begins on the output at the switch, not at the poll.
    void armedFadeInStartsAtTheSwitch() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        constexpr int kFadeInMs = 1000;
        const OutputWarnings warnings;
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        const quint64 red =
            c.addItem(1, redShort_, PlaylistMediaType::Video, ending(PlaylistEndMode::Next));
        PlaylistItemSettings fadesIn = ending(PlaylistEndMode::Pause);
        fadesIn.fadeInEnabled = true;
        fadesIn.fadeInDurationMs = kFadeInMs;
        const quint64 blue = c.addItem(1, blueShort_, PlaylistMediaType::Video, fadesIn);
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        auto listen = [&] { drain(recorder, heard); };
        QVERIFY(c.takeOnAir(red));
        bool blocked = false;
        QVERIFY(c.waitFor(
            [&] {
                listen();
                const qint64 left = c.controller->player()->timeLeftMs();
                if (!blocked && c.model.onAirItemId() == red && left >= 0 && left <= 150
                    && c.controller->player()->takeArmed()) {
                    // A busy handler on the GUI thread from 150 ms before the switch.
                    blocked = true;
                    QThread::msleep(300);
                }
                return c.model.onAirItemId() == blue;
            },
            10000));
        QVERIFY(blocked);
        QElapsedTimer after;
        after.start();
        QVERIFY(c.waitFor([&] {
            listen();
            return after.elapsed() >= 1500;
        }));
        const Join join = joinOf(heard, 440.0, 1000.0, 0);
        QVERIFY(join.firstEndsMs > 0);
        const std::vector<double> levels =
            tavrin::test::player::toneLevels(heard, 1000.0, 440.0, kRate / 100);
        double full = 0.0;
        const std::size_t from = std::size_t(join.firstEndsMs / 10.0);
        for (std::size_t block = from + 110; block < std::min(levels.size(), from + 140); ++block)
            full = std::max(full, levels[block]);
        QVERIFY2(full > 0.2, qPrintable(QString::number(full)));
        const tavrin::test::player::FadeReading fade = tavrin::test::player::readLinearFade(
            levels, 10.0, full, kFadeInMs, true, from > 20 ? from - 20 : 0, 30.0, 40.0);
        QVERIFY(fade.found);
        QVERIFY2(std::abs(fade.startMs - join.firstEndsMs) <= 40.0,
                 qPrintable(QStringLiteral("the fade-in began %1 ms after the first item ended")
                                .arg(fade.startMs - join.firstEndsMs)));
        QVERIFY2(std::abs(fade.worstDb) <= 1.0, qPrintable(QString::number(fade.worstDb)));
        // The whole recording on both channels: the first item at its level, taken out through
        // the cut ramp up to the switch, and the next one's fade-in from there, the two tones
        // together where they meet; the switch placed where the fade-in passes half.
        const double ramp = double(tavrin::levels::kTakeRampNs) / 1e6;
        const double inMs =
            changeHeardAt(heard, join.firstEndsMs + 50.0, 0.0, kToneLevel) - kFadeInMs / 2.0;
        QVERIFY2(std::abs(inMs - join.firstEndsMs) <= 40.0, qPrintable(QString::number(inMs)));
        const QString breaks = levelBreaks(
            heard, firstSound(heard) + kCutRampFrames, warnings, recorder,
            QStringLiteral("the program sound"),
            tavrin::test::togetherLevel(
                {tavrin::test::levelCurve(
                     {{0.0, kToneLevel, kToneLevel, 0.0}, {inMs - ramp, kToneLevel, 0.0, ramp}}),
                 tavrin::test::levelCurve(
                     {{0.0, 0.0, 0.0, 0.0}, {inMs, 0.0, kToneLevel, double(kFadeInMs)}})}));
        QVERIFY2(breaks.isEmpty(), qPrintable(breaks));
    }

    // An item with sound only ends on the media clock at its rate and OUT point, and the real end
    // of its stream takes over when its length was told short: the next item joins there. At half
    // speed without an OUT point the item sounds to the media's natural end, the tempo change's
    // last sound included. The half-speed items arrive paused and take their rate before PLAY, so
    // that all of their sound plays at it: a rate set while an item plays is heard from where its
    // sound has got by then, and the time the test takes to get there is not the product's.
    void audioItemSwitchesAtItsRealEnd_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("WAV at half speed with an OUT point") << "wav";
        QTest::newRow("WAV at half speed to its natural end") << "natural";
        QTest::newRow("MP3 whose length is told short") << "mp3";
    }

    void audioItemSwitchesAtItsRealEnd() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(QString, kind);
        const bool natural = kind == QLatin1String("natural");
        const bool wav = kind == QLatin1String("wav") || natural;
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        PlaylistItemSettings first = ending(PlaylistEndMode::Next);
        if (wav)
            first.startMode = PlaylistStartMode::Pause;
        QString path;
        double expectedMs = 0.0;
        if (natural) {
            path = makeSineWav(QStringLiteral("sine660-2s.wav"), 660, 2.0);
            first.inPointMs = 500;
            expectedMs = 3000.0;  // the file's last 1.5 s at half speed
        } else if (wav) {
            path = makeSineWav(QStringLiteral("sine660.wav"), 660, 4.0);
            first.inPointMs = 500;
            first.outPointMs = 2000;
            expectedMs = 3000.0;  // 1.5 s of the file at half speed
        } else {
            path = makeShortProbedMp3(QStringLiteral("vbr660.mp3"), 660, 4.0, 1.5);
            expectedMs = 4000.0;
        }
        const QString next = makeSineWav(QStringLiteral("sine440.wav"), 440, 3.0);
        QVERIFY(!path.isEmpty() && !next.isEmpty());
        const quint64 a = c.addItem(1, path, PlaylistMediaType::Audio, first);
        const quint64 b =
            c.addItem(1, next, PlaylistMediaType::Audio, ending(PlaylistEndMode::Pause));
        const OutputWarnings warnings;
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        auto listen = [&] { drain(recorder, heard); };
        QVERIFY(c.takeOnAir(a));
        if (wav) {
            QVERIFY(!c.controller->programIsPlaying());
            QCOMPARE(c.operations.execute(ControllerOperations::Action::ProgramPlaybackRate, 0.5)
                         .status(),
                     ControllerOperations::Status::Invoked);
            c.button(QStringLiteral("programPlayButton"))->click();
            QVERIFY(c.lit(QStringLiteral("programPlayButton")));
        }
        qint64 toldMs = -1;
        QVERIFY(c.waitFor(
            [&] {
                listen();
                if (toldMs < 0 && c.model.onAirItemId() == a)
                    toldMs = c.controller->player()->durationMs();
                return c.model.onAirItemId() == b;
            },
            15000));
        if (!wav)
            QVERIFY2(toldMs > 0 && toldMs < expectedMs - 150,
                     qPrintable(QStringLiteral("the MP3's length was told as %1 ms").arg(toldMs)));
        QElapsedTimer after;
        after.start();
        QVERIFY(c.waitFor([&] {
            listen();
            return after.elapsed() >= 800;
        }));
        const Join join = joinOf(heard, 660.0, 440.0, 0);
        QVERIFY(join.firstStartsMs >= 0 && join.firstEndsMs > 0 && join.secondStartsMs > 0);
        const double lasted = join.firstEndsMs - join.firstStartsMs;
        qInfo("the first item sounded %.0f ms, the second began %.0f ms after it", lasted,
              join.secondStartsMs - join.firstEndsMs);
        QVERIFY2(std::abs(lasted - expectedMs) <= 40.0,
                 qPrintable(QStringLiteral("the first item sounded %1 ms, %2 expected")
                                .arg(lasted)
                                .arg(expectedMs)));
        QVERIFY2(join.secondStartsMs - join.firstEndsMs <= 40.0,
                 qPrintable(QStringLiteral("%1 ms between the items")
                                .arg(join.secondStartsMs - join.firstEndsMs)));
        // The whole recording on both channels: one level through the join. The WAVs' tones
        // play at an eighth of full scale. The MP3 (noise over its tone at first, and no length
        // header, so that the silence its encoder padded its last frame with is its own sound)
        // is expected at the level a plain pipeline decodes of it, read over 2.5 ms windows,
        // placed so that its end meets the next item's first sample.
        constexpr double kWavToneLevel = 0.125;
        tavrin::test::ExpectedLevel expected = [](double) { return kWavToneLevel; };
        if (!wav) {
            const std::vector<float> reference = decodedSound(path);
            QVERIFY(!reference.empty());
            // The next item's first sample: where the quiet around the join ends.
            const std::size_t around = std::size_t(join.firstEndsMs * kRate / 1000.0);
            std::size_t next = 0;
            std::size_t quiet = 0;
            std::size_t longest = 0;
            for (std::size_t frame = around - kRate / 20;
                 frame < std::min(around + kRate / 20, heard.size() / 2); ++frame) {
                quiet = std::abs(heard[2 * frame]) < 0.003f ? quiet + 1 : 0;
                if (quiet >= longest && quiet > 0) {
                    longest = quiet;
                    next = frame + 1;
                }
            }
            QVERIFY2(longest > 0, "no join found");
            const double fileStartMs =
                double(next) * 1000.0 / kRate - double(reference.size() / 2) * 1000.0 / kRate;
            constexpr std::size_t kLevelWindow = kRate / 400;
            constexpr std::size_t kLevelHop = kRate / 1000;
            const std::vector<double> fileLevels =
                tavrin::test::levelEnvelope(reference, 0, kLevelWindow, kLevelHop);
            const double fileMs = double(reference.size() / 2) * 1000.0 / kRate;
            expected = [=](double ms) {
                const double intoMs = ms - fileStartMs;
                if (intoMs < 0.0)
                    return -1.0;
                if (intoMs >= fileMs)
                    return kWavToneLevel;
                // One window a millisecond, each read at its middle.
                const long long index = std::llround(intoMs - double(kLevelWindow) * 500.0 / kRate);
                return fileLevels[std::size_t(
                    std::clamp(index, 0LL, static_cast<long long>(fileLevels.size()) - 1))];
            };
        }
        const QString breaks = levelBreaks(heard, firstSound(heard) + kCutRampFrames, warnings,
                                           recorder, QStringLiteral("the program sound"), expected);
        QVERIFY2(breaks.isEmpty(), qPrintable(breaks));
        QVERIFY(c.programMessages().isEmpty());
    }

    // Sound-only items under NEXT, an MP3 of variable bit rate between two WAVs: the MP3 plays
    // its sound without the encoder's delay and padding, so the three tones join with neither a
    // hole nor a dip on either channel and last as long as their files' sound, and the MP3's
    // length, as probed for the playlist and as the player tells it, is its sound's. Rows: the
    // gapless tag as the lame encoder writes it, and under ffmpeg's name.
    void mp3BetweenWavsJoinsWithoutAHole_data() {
        QTest::addColumn<QString>("encoder");
        QTest::newRow("MP3 by lame") << "lame";
        QTest::newRow("MP3 by ffmpeg") << "ffmpeg";
    }

    void mp3BetweenWavsJoinsWithoutAHole() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(QString, encoder);
        constexpr double kSeconds = 2.0;
        const QString first = makeSineWav(QStringLiteral("chain440.wav"), 440, kSeconds);
        const QString mp3 = makeVbrMp3(makeSineWav(QStringLiteral("chain660.wav"), 660, kSeconds),
                                       QStringLiteral("chain660-%1.mp3").arg(encoder), encoder);
        const QString last = makeSineWav(QStringLiteral("chain880.wav"), 880, kSeconds);
        QVERIFY(!first.isEmpty() && !mp3.isEmpty() && !last.isEmpty());

        const MediaDurationProbeResult probed = probeMediaDuration(mp3);
        QVERIFY(probed.succeeded && probed.durationMs);
        QVERIFY2(std::abs(*probed.durationMs - qint64(kSeconds * 1000)) <= 1,
                 qPrintable(QStringLiteral("the MP3 was probed as %1 ms").arg(*probed.durationMs)));

        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        const quint64 a =
            c.addItem(1, first, PlaylistMediaType::Audio, ending(PlaylistEndMode::Next));
        const quint64 b =
            c.addItem(1, mp3, PlaylistMediaType::Audio, ending(PlaylistEndMode::Next));
        const quint64 z =
            c.addItem(1, last, PlaylistMediaType::Audio, ending(PlaylistEndMode::Pause));
        const OutputWarnings warnings;
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        QVERIFY(c.takeOnAir(a));
        qint64 toldMs = -1;
        QVERIFY(c.waitFor(
            [&] {
                drain(recorder, heard);
                if (c.model.onAirItemId() == b && toldMs <= 0)
                    toldMs = c.controller->player()->durationMs();
                return c.model.onAirItemId() == z;
            },
            15000));
        QElapsedTimer after;
        after.start();
        QVERIFY(c.waitFor([&] {
            drain(recorder, heard);
            return after.elapsed() >= kSeconds * 1000 + 800;
        }));
        QVERIFY2(
            std::abs(toldMs - qint64(kSeconds * 1000)) <= 1,
            qPrintable(QStringLiteral("the player told the MP3's length as %1 ms").arg(toldMs)));

        const std::size_t start = firstSound(heard);
        std::size_t end = heard.size() / 2;
        while (end > start && std::abs(heard[2 * (end - 1)]) < 0.05f)
            --end;
        QVERIFY2(start < end, "the items were not heard");
        const double lastedMs = double(end - start) * 1000.0 / kRate;
        qInfo("the three items sounded %.1f ms from %.1f ms of the recording on", lastedMs,
              double(start) * 1000.0 / kRate);
        // The take of the first item ramps its sound in (the first sound read above is where
        // the ramp passes 0.05); the last tone's last 2 ms end between samples of the recording.
        constexpr double kRampMs = double(tavrin::levels::kTakeRampNs) / 1e6;
        const std::size_t from = start + std::size_t(kRampMs * kRate / 1000.0);
        const std::size_t to = end - kRate / 500;
        const float level = steadyLevel(heard, from, to);
        QVERIFY(level > 0.05f);
        const HoleJudgement breaks = judgeHoles(levelBreaks(heard, from, to, level), warnings,
                                                recorder, QStringLiteral("the chain"));
        QVERIFY2(breaks.failure.isEmpty(), qPrintable(breaks.failure));
        // Nothing of the sound is cut or added: each join may hold no more than the longest
        // silence allowed.
        const double beforeFirstSoundMs = kRampMs * 0.05 / double(level);
        QVERIFY2(std::abs(lastedMs + beforeFirstSoundMs - 3 * kSeconds * 1000) <= 2 * 2.0 + 1.0,
                 qPrintable(QStringLiteral("the three items sounded %1 ms").arg(lastedMs)));
        QVERIFY(c.programMessages().isEmpty());
    }

    // The end mode changed from NEXT to pause just before the end, or just after the player has
    // switched: what is heard is the item the model has ON AIR, and no warning is given.
    void endModeChangedAroundTheSwitch_data() {
        QTest::addColumn<bool>("afterSwitch");
        QTest::newRow("50 ms before the end") << false;
        QTest::newRow("50 ms after the switch") << true;
    }

    void endModeChangedAroundTheSwitch() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(bool, afterSwitch);
        const OutputWarnings warnings;
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        PlaylistItemSettings first = ending(PlaylistEndMode::Next);
        const quint64 red = c.addItem(1, redShort_, PlaylistMediaType::Video, first);
        const quint64 blue =
            c.addItem(1, blueShort_, PlaylistMediaType::Video, ending(PlaylistEndMode::Pause));
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        auto listen = [&] { drain(recorder, heard); };
        QVERIFY(c.takeOnAir(red));
        DualDeckPlayer* player = c.controller->player();
        bool changed = false;
        QVERIFY(c.waitFor(
            [&] {
                listen();
                if (!player->takeArmed() && !player->armedTakeSwitched())
                    return false;
                // Held on the GUI thread until the moment, so no poll runs in between.
                QElapsedTimer waiting;
                waiting.start();
                if (afterSwitch) {
                    while (!player->armedTakeSwitched() && waiting.elapsed() < 3000)
                        QThread::usleep(500);
                    QThread::msleep(50);
                } else {
                    while (player->timeLeftMs() > 50 && waiting.elapsed() < 3000)
                        QThread::usleep(500);
                }
                first.endMode = PlaylistEndMode::Pause;
                c.model.updateItemSettings(red, first);
                changed = true;
                return true;
            },
            10000));
        QVERIFY(changed);
        QElapsedTimer after;
        after.start();
        QVERIFY(c.waitFor([&] {
            listen();
            return after.elapsed() >= 1500;
        }));
        const std::vector<int> tones = dominantTones(heard, {440.0, 1000.0}, kRate / 100);
        const bool blueHeard = std::find(tones.begin(), tones.end(), 1) != tones.end();
        if (afterSwitch) {
            QCOMPARE(c.model.onAirItemId(), blue);
            QVERIFY(c.controller->programIsPlaying());
            QVERIFY(blueHeard);
            // The whole recording on both channels: one level through the join.
            const QString breaks =
                levelBreaks(heard, firstSound(heard) + kCutRampFrames, warnings, recorder);
            QVERIFY2(breaks.isEmpty(), qPrintable(breaks));
        } else {
            QCOMPARE(c.model.onAirItemId(), red);
            QVERIFY(!c.controller->programIsPlaying());
            QVERIFY(!blueHeard);
            // What remains of the recording after the end is silence.
            QVERIFY(std::count(tones.end() - 50, tones.end(), 0) == 0);
            // The whole recording on both channels: the item at its level up to its end, out
            // through the cut ramp there, silence after.
            const std::size_t start = firstSound(heard);
            const std::size_t end = soundEndIn(heard, start, heard.size() / 2);
            const double endMs = double(end) * 1000.0 / kRate;
            const double ramp = double(tavrin::levels::kTakeRampNs) / 1e6;
            const QString breaks =
                levelBreaks(heard, start + kCutRampFrames, warnings, recorder,
                            QStringLiteral("the program sound"),
                            tavrin::test::levelCurve({{0.0, kToneLevel, kToneLevel, 0.0},
                                                      {endMs - ramp, kToneLevel, 0.0, ramp}}));
            QVERIFY2(breaks.isEmpty(), qPrintable(breaks));
        }
        QVERIFY2(c.programMessages().isEmpty(),
                 qPrintable(c.programMessages().join(QStringLiteral("; "))));
    }
};

TAVRIN_TEST(TestProgramPlayoutEndModes)
#include "tst_program_playout_end_modes.moc"
