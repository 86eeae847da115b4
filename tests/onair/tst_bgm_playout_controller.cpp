#include "../documents/pdf_fixtures.h"
#include "common/pad_probe.h"
#include "common/tavrin_test.h"
#include "dual_deck_test_support.h"
#include "onair_composition.h"
#include "program_playout_composition.h"
#include "program_sound.h"

#include "documents/pdf_import_service.h"
#include "frame/controller_skin.h"
#include "documents/pdf_source_session_manager.h"
#include "onair/program_pdf_source_factory.h"
#include "player/dual_deck_player_impl.h"

#include <gst/gst.h>

#include <QDataStream>
#include <QDir>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>
#include <QVariantAnimation>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

using namespace tavrin::test::onair;
using tavrin::test::player::dominantTones;
using tavrin::test::player::FadeReading;
using tavrin::test::player::findHoles;
using tavrin::test::player::Hole;
using tavrin::test::player::holeExcuse;
using tavrin::test::player::HoleJudgement;
using tavrin::test::player::judgeHoles;
using tavrin::test::player::largestStep;
using tavrin::test::player::MonitorRecorder;
using tavrin::test::player::OutputWarnings;
using tavrin::test::player::readLinearFade;
using tavrin::test::player::toneLevels;
using Action = ControllerOperations::Action;
using OpStatus = ControllerOperations::Status;
using BgmStatus = BgmPlayback::Status;

namespace {

constexpr std::size_t kWindowFrames = 480;  // 10 ms
constexpr int kDocumentPages = 6;

// RMS of the left channel per 10 ms window, one every `hopFrames`.
std::vector<double> windowLevels(const std::vector<float>& interleaved,
                                 std::size_t hopFrames = kWindowFrames) {
    std::vector<double> levels;
    const std::size_t frames = interleaved.size() / 2;
    for (std::size_t start = 0; start + kWindowFrames <= frames; start += hopFrames) {
        double sum = 0.0;
        for (std::size_t i = start; i < start + kWindowFrames; ++i)
            sum += double(interleaved[2 * i]) * interleaved[2 * i];
        levels.push_back(std::sqrt(sum / kWindowFrames));
    }
    return levels;
}

// 1.5 s of a 660 Hz tone peaking above full scale, then 3 s of silence: a float WAV written
// here, since the tone generators clip at full scale.
QString makeClippingToneThenSilence() {
    const QString path =
        QDir(tavrin::test::scratchDirectory()).filePath(QStringLiteral("clip-then-silence.wav"));
    constexpr int rate = 48000;
    std::vector<float> samples(std::size_t(rate) * 9, 0.0f);  // 4.5 s, stereo
    for (int i = 0; i < rate * 3 / 2; ++i) {
        const float value = float(1.25 * std::sin(2.0 * M_PI * 660.0 * i / rate));
        samples[std::size_t(2 * i)] = value;
        samples[std::size_t(2 * i + 1)] = value;
    }
    const quint32 dataBytes = quint32(samples.size() * sizeof(float));
    QByteArray header;
    QDataStream stream(&header, QIODevice::WriteOnly);
    stream.setByteOrder(QDataStream::LittleEndian);
    stream.writeRawData("RIFF", 4);
    stream << quint32(36 + dataBytes);
    stream.writeRawData("WAVEfmt ", 8);
    stream << quint32(16) << quint16(3) << quint16(2) << quint32(rate) << quint32(rate * 8)
           << quint16(8) << quint16(32);
    stream.writeRawData("data", 4);
    stream << dataBytes;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(header) != header.size()
        || file.write(reinterpret_cast<const char*>(samples.data()), dataBytes) != dataBytes)
        return {};
    return path;
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0.0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// The tones heard in order (runs of 0.3 s at least), in Hz.
QList<int> toneSequence(const std::vector<float>& interleaved) {
    const std::vector<double> frequencies{660.0, 770.0, 880.0};
    const std::vector<int> tones = dominantTones(interleaved, frequencies, 4800);
    QList<int> sequence;
    int run = -1;
    int length = 0;
    for (int tone : tones) {
        if (tone != run) {
            run = tone;
            length = 0;
        }
        if (++length != 3 || run < 0)
            continue;
        const int hz = int(frequencies[std::size_t(run)]);
        if (sequence.isEmpty() || sequence.last() != hz)
            sequence.append(hz);
    }
    return sequence;
}

// The transport fades' curve: 0.5 - 0.5 cos(pi t) over 150 ms.
double transportCurve(double sinceMs) {
    if (sinceMs <= 0.0)
        return 0.0;
    return sinceMs >= 150.0 ? 1.0 : 0.5 - 0.5 * std::cos(M_PI * sinceMs / 150.0);
}

// A recording of the program sound judged against the level the operator expects, on both
// channels over the whole recording. `expected` answers the level at a millisecond of the
// recording as a share of the tones' level (negative: unjudged). Over 10 ms windows the sound stays
// within 1 dB of the curve near it where that is -30 dB or more, and over 1 ms windows no stretch
// longer than 2 ms lies 6 dB under it (no hole), unless a stall of the host excuses it.
// Where the curve is lower the sound is never more than 1 dB above it, nor louder than -40 dB
// where it is silent (no blip). The curve is read anywhere within `slackMs` of each window: the
// recording's times are known to a few ms. Empty when the sound follows the curve.
QString judgeCurve(const std::vector<float>& heard, const std::function<double(double)>& expected,
                   const OutputWarnings& warnings, const MonitorRecorder& recorder,
                   double slackMs = 5.0) {
    const auto level = [&](double ms) { return kToneLevel * expected(ms); };
    tavrin::test::LevelJudgeOptions options;
    options.toleranceDb = 1.0;
    options.fullLevel = kToneLevel;
    options.slackMs = slackMs;
    const tavrin::test::LevelJudgement judged = tavrin::test::judgeLevel(
        heard, level, options, holeExcuse(warnings, recorder, QStringLiteral("BGM")));
    QStringList problems;
    if (!judged.failure(QStringLiteral("BGM")).isEmpty())
        problems << judged.failure(QStringLiteral("BGM"));
    // What the output said around each hole, for the one who reads the failure.
    for (const tavrin::test::LevelStretch& hole : judged.holes)
        problems << QStringLiteral("around the hole at %1 ms the output warned: %2")
                        .arg(hole.fromMs, 0, 'f', 1)
                        .arg(warnings.around(recorder.frameTimeNs(std::size_t(hole.fromMs * 48.0)),
                                             300));

    // Below the judged range: nothing over the curve, beside the excused holes.
    const double floor = kToneLevel * std::pow(10.0, -options.judgedFromDb / 20.0);
    const double oneDb = std::pow(10.0, 1.0 / 20.0);
    const double windowMs = double(kWindowFrames) / 48.0;
    const auto nearExcused = [&](double fromMs, double toMs) {
        return std::any_of(judged.excusedHoles.begin(), judged.excusedHoles.end(),
                           [&](const tavrin::test::LevelStretch& hole) {
                               return hole.fromMs - 5.0 < toMs && fromMs < hole.toMs + 5.0;
                           });
    };
    for (int channel = 0; channel < 2; ++channel) {
        const std::vector<double> levels =
            tavrin::test::levelEnvelope(heard, channel, kWindowFrames, kWindowFrames / 2);
        for (std::size_t i = 0; i < levels.size(); ++i) {
            const double fromMs = double(i) * windowMs / 2.0;
            const double toMs = fromMs + windowMs;
            if (nearExcused(fromMs, toMs))
                continue;
            double low = 1e9;
            double high = 0.0;
            for (double ms = fromMs - options.slackMs; ms <= toMs + options.slackMs + 1e-9;
                 ms += 0.5) {
                low = std::min(low, level(ms));
                high = std::max(high, level(ms));
            }
            if (low < 0.0 || low >= floor || levels[i] <= std::max(high, kToneLevel * 0.01) * oneDb)
                continue;
            if (problems.size() < 12)
                problems << QStringLiteral(
                                "channel %1: %2 dB at %3..%4 ms where the curve is "
                                "%5 dB at most")
                                .arg(channel)
                                .arg(20.0 * std::log10(levels[i] / kToneLevel), 0, 'f', 1)
                                .arg(fromMs, 0, 'f', 0)
                                .arg(toMs, 0, 'f', 0)
                                .arg(20.0 * std::log10(std::max(high / kToneLevel, 1e-9)), 0, 'f',
                                     1);
        }
    }
    return problems.join(QStringLiteral("; "));
}

// Where the level of a recording passes half of full (ms), rising and falling in turn from
// silence, read on the left channel over 10 ms windows every millisecond; the tone peaks at 0.5
// at full level.
std::vector<double> halfCrossings(const std::vector<float>& heard) {
    const std::vector<double> levels = windowLevels(heard, 48);
    const double halfRms = 0.25 / std::sqrt(2.0);
    std::vector<double> crossings;
    bool up = false;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if ((levels[i] >= halfRms) != up) {
            up = !up;
            crossings.push_back(double(i) + 5.0);
        }
    }
    return crossings;
}

// Where the transport fades of a recording start (ms), each placed where it passes half its range
// (75 ms in).
std::vector<double> transportFadeStarts(const std::vector<float>& heard) {
    std::vector<double> starts = halfCrossings(heard);
    for (double& start : starts)
        start -= 75.0;
    return starts;
}

// The level of the transport fades starting at `starts` (rising first), as a share of full.
double transportLevel(const std::vector<double>& starts, double ms) {
    double level = 0.0;
    for (std::size_t i = 0; i < starts.size() && ms >= starts[i]; ++i)
        level = i % 2 == 0 ? transportCurve(ms - starts[i]) : 1.0 - transportCurve(ms - starts[i]);
    return level;
}

// judgeCurve for a BGM played and then faded out by its fader: PLAY's transport fade-in (placed
// where it passes half), full, and the fader's straight line from `fadeFromMs` of the recording
// down to silence over `durationMs`.
QString fadedOutBreaks(const std::vector<float>& heard, double fadeFromMs, double durationMs,
                       const OutputWarnings& warnings, const MonitorRecorder& recorder) {
    const std::vector<double> crossings = halfCrossings(heard);
    if (crossings.empty())
        return QStringLiteral("the BGM was not heard");
    return judgeCurve(
        heard,
        [&](double ms) {
            return transportCurve(ms - crossings[0] + 75.0)
                   * std::clamp(1.0 - (ms - fadeFromMs) / durationMs, 0.0, 1.0);
        },
        warnings, recorder);
}

// Milliseconds from the last window at full level before the fade to the first silent window
// (-60 dB below it); -1 when the recording shows no such fade.
int fadeToSilenceMs(const std::vector<double>& levels, double full) {
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (levels[i] > full * 0.001)
            continue;
        std::size_t start = i;
        while (start > 0 && levels[start - 1] < full * 0.98)
            --start;
        if (start == 0)
            return -1;
        return int(i - start + 1) * 10;
    }
    return -1;
}

// Where the sound of a recording ends: the frame after its last one above silence on either
// channel.
std::size_t soundEndFrame(const std::vector<float>& heard) {
    std::size_t last = heard.size() / 2;
    while (last > 0 && std::abs(heard[2 * last - 2]) < 1e-4f
           && std::abs(heard[2 * last - 1]) < 1e-4f)
        --last;
    return last;
}

// Window levels in percent of `full`, for failure messages.
QString profile(const std::vector<double>& levels, double full) {
    QStringList values;
    for (double level : levels)
        values.append(QString::number(int(std::lround(100.0 * level / full))));
    return values.join(QLatin1Char(' '));
}

QString bgmState(const OnAirComposition& composition) {
    auto* module =
        composition.window.findChild<QWidget*>(QStringLiteral("programBgmControlModule"));
    return module ? module->accessibleDescription() : QString();
}

// The BGM audio as it reaches the program: a probe on the BGM pipeline's bridge sink notes the
// running time each buffer starts and ends at, and the ends of passes.
class BgmTimeline {
public:
    explicit BgmTimeline(GstElement* pipeline) {
        GstElement* bin = nullptr;
        g_object_get(pipeline, "audio-sink", &bin, nullptr);
        sink_ = bin ? gst_bin_get_by_name(GST_BIN(bin), "bgm-audio-output") : nullptr;
        if (bin)
            gst_object_unref(bin);
        if (!sink_)
            return;
        probe_.emplace(
            sink_, "sink",
            GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM
                            | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
            [this](GstPad* pad, GstPadProbeInfo* info) { return note(pad, info, this); });
    }
    ~BgmTimeline() {
        probe_.reset();
        if (sink_)
            gst_object_unref(sink_);
    }
    int passes() const { return passes_.load(); }
    // The largest jump in running time from one buffer to the next within a play-through.
    GstClockTime largestGap() const {
        std::lock_guard lock(mutex_);
        return largestGap_;
    }

private:
    static GstPadProbeReturn note(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<BgmTimeline*>(data);
        std::lock_guard lock(self->mutex_);
        if (info->type & (GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH)) {
            switch (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info))) {
                case GST_EVENT_SEGMENT_DONE:
                    ++self->passes_;
                    break;
                case GST_EVENT_FLUSH_STOP:
                    self->lastEnd_ = GST_CLOCK_TIME_NONE;
                    break;
                default:
                    break;
            }
            return GST_PAD_PROBE_OK;
        }
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
        if (!buffer || !event || !GST_BUFFER_PTS_IS_VALID(buffer)) {
            if (event)
                gst_event_unref(event);
            return GST_PAD_PROBE_OK;
        }
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(event, &segment);
        const GstClockTime start =
            gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
        gst_event_unref(event);
        if (GST_CLOCK_TIME_IS_VALID(start) && GST_CLOCK_TIME_IS_VALID(self->lastEnd_)) {
            const GstClockTime gap =
                start > self->lastEnd_ ? start - self->lastEnd_ : self->lastEnd_ - start;
            self->largestGap_ = std::max(self->largestGap_, gap);
        }
        if (GST_CLOCK_TIME_IS_VALID(start) && GST_BUFFER_DURATION_IS_VALID(buffer))
            self->lastEnd_ = start + GST_BUFFER_DURATION(buffer);
        return GST_PAD_PROBE_OK;
    }

    GstElement* sink_ = nullptr;
    std::atomic<int> passes_{0};
    mutable std::mutex mutex_;
    GstClockTime lastEnd_ = GST_CLOCK_TIME_NONE;
    GstClockTime largestGap_ = 0;
    // Last, so that it goes first.
    std::optional<tavrin::test::PadProbe> probe_;
};

}  // namespace

class TestBgmPlayoutController : public QObject {
    Q_OBJECT

    QString tone660_, tone770_, tone880_, long660_, short660_, still_, document_;

    bool pulse() const { return qEnvironmentVariableIsSet("PULSE_SERVER"); }

    // A copy of a tone under a new name, for tests that delete item files.
    static QString copyOf(const QString& path, const QString& name) {
        const QString copy = QFileInfo(path).dir().filePath(name);
        QFile::remove(copy);
        return QFile::copy(path, copy) ? copy : QString();
    }

    static QTimer* transportFade(OnAirComposition& c) {
        return c.bgm->findChild<QTimer*>(QStringLiteral("bgmTransportFadeTimer"));
    }

    static bool playing(OnAirComposition& c) {
        return c.player->bgmStatus() == BgmStatus::Playing && !transportFade(c)->isActive();
    }

    // The transport gain of the audio once it has fallen to `below`, read without running the
    // event loop so that the controller cannot act on the fade's end in between; -1 when it never
    // falls.
    static double transportGainOnceBelow(OnAirComposition& c, double below) {
        QElapsedTimer since;
        since.start();
        while (since.elapsed() < 5000) {
            const double gain = c.player->bgmTransportGain();
            if (gain <= below)
                return gain;
            QThread::yieldCurrentThread();
        }
        return -1.0;
    }

    // Records `ms` of what plays, pumping the composition.
    static std::vector<float> record(OnAirComposition& c, MonitorRecorder& recorder, int ms) {
        QElapsedTimer since;
        since.start();
        c.waitFor([&] { return since.elapsed() >= ms; }, ms + 1000);
        return recorder.take();
    }

    // Records into `heard` until the BGM has ended, and then what was still on its way to the
    // sink; false when it did not end.
    static bool listenToTheEnd(OnAirComposition& c, MonitorRecorder& recorder,
                               std::vector<float>& heard) {
        if (!c.waitFor(
                [&] {
                    drain(recorder, heard);
                    return !c.bgm->isActive();
                },
                20000))
            return false;
        const std::vector<float> rest = record(c, recorder, 500);
        heard.insert(heard.end(), rest.begin(), rest.end());
        return true;
    }

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        tone660_ = makeTone(QStringLiteral("tone-660.wav"), 660, 3);
        tone770_ = makeTone(QStringLiteral("tone-770.wav"), 770, 3);
        tone880_ = makeTone(QStringLiteral("tone-880.wav"), 880, 3);
        long660_ = makeTone(QStringLiteral("long-660.wav"), 660, 20);
        short660_ = makeTone(QStringLiteral("short-660.wav"), 660, 1.5);
        still_ = makeStill(QStringLiteral("still.png"));
        QVERIFY(!tone660_.isEmpty() && !tone770_.isEmpty() && !tone880_.isEmpty());
        QVERIFY(!long660_.isEmpty() && !short660_.isEmpty() && !still_.isEmpty());
        // Pages of text on colour, so that rendering the pages around the shown one takes work.
        QString pages = QStringLiteral(
            "%!PS\n<< /PageSize [960 540] >> setpagedevice\n"
            "/Helvetica findfont 14 scalefont setfont\n");
        for (int page = 0; page < kDocumentPages; ++page) {
            pages += QStringLiteral("%1 0.6 0.8 setrgbcolor 0 0 960 540 rectfill 0 setgray\n")
                         .arg(0.1 * page);
            for (int line = 0; line < 30; ++line)
                pages += QStringLiteral(
                             "20 %1 moveto (Page %2 line %3: the quick brown fox jumps "
                             "over the lazy dog, again and again and again.) show\n")
                             .arg(520 - 17 * line)
                             .arg(page + 1)
                             .arg(line + 1);
            pages += QStringLiteral("showpage\n");
        }
        document_ = tavrin::test::documents::makePdf(QStringLiteral("pages.pdf"), pages);
        QVERIFY(!document_.isEmpty());
    }

    void nothingSetRefusesFadesAndPlaysNothing() {
        OnAirComposition c;
        QVERIFY(!c.bgm->isActive());
        QCOMPARE(c.bgm->activePlaylistNumber(), 0);
        QCOMPARE(c.execute(Action::BgmFadeOut, qint64(1000)), OpStatus::Rejected);
        QCOMPARE(c.execute(Action::BgmFadeOutConfigured), OpStatus::Rejected);
        // Only a standard playlist: PLAY finds nothing.
        c.addItem(1, tone660_, PlaylistMediaType::Audio);
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.hasMessage(QStringLiteral("BGM"),
                             QStringLiteral("No playable item was found in the current BGM "
                                            "playlist.")));
        QVERIFY(!c.bgm->isActive());
        // A second controller on the same registry binds nothing: the first binding keeps the
        // actions (the second, without a player, would answer PLAY silently).
        BgmPlayoutController second(nullptr, c.programPanel, c.playlistPanel, &c.model, nullptr,
                                    nullptr);
        second.setControlsVisibleRequested(true);
        c.clearCaptured();
        QCOMPARE(c.execute(Action::BgmPlay), OpStatus::Invoked);
        QVERIFY(c.hasMessage(QStringLiteral("BGM"),
                             QStringLiteral("No playable item was found in the current BGM "
                                            "playlist.")));
        // The configured fades take no arguments.
        QCOMPARE(c.operations.execute(Action::BgmFadeInConfigured, qint64(5)).status(),
                 OpStatus::InvalidArguments);
    }

    void startItemChoice_data() {
        QTest::addColumn<int>("layout");
        QTest::addColumn<int>("expectedHz");
        QTest::newRow("selected eligible item") << 0 << 770;
        QTest::newRow("still selected: active BGM playlist first") << 1 << 880;
        QTest::newRow("standard item selected: first BGM playlist with an item") << 2 << 770;
    }

    void startItemChoice() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(int, layout);
        QFETCH(int, expectedHz);
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        quint64 selected = 0;
        int expectedPlaylist = 0;
        switch (layout) {
            case 0: {
                c.addItem(1, still_, PlaylistMediaType::StillImage);
                const int bgm = c.addPlaylist(PlaylistMode::Bgm);
                c.addItem(bgm, tone660_, PlaylistMediaType::Audio);
                selected = c.addItem(bgm, tone770_, PlaylistMediaType::Audio);
                expectedPlaylist = bgm;
                break;
            }
            case 1: {
                c.setPlaylistMode(1, PlaylistMode::Bgm);
                c.addItem(1, tone660_, PlaylistMediaType::Audio);
                const int second = c.addPlaylist(PlaylistMode::Bgm);
                selected = c.addItem(second, still_, PlaylistMediaType::StillImage);
                c.addItem(second, tone880_, PlaylistMediaType::Audio);
                c.addItem(second, tone770_, PlaylistMediaType::Audio);
                expectedPlaylist = second;
                break;
            }
            default: {
                selected = c.addItem(1, tone660_, PlaylistMediaType::Audio);
                const int stillsOnly = c.addPlaylist(PlaylistMode::Bgm);
                c.addItem(stillsOnly, still_, PlaylistMediaType::StillImage);
                const int third = c.addPlaylist(PlaylistMode::Bgm);
                c.addItem(third, tone770_, PlaylistMediaType::Audio);
                c.addItem(third, tone880_, PlaylistMediaType::Audio);
                expectedPlaylist = third;
                break;
            }
        }
        QVERIFY(c.select(selected));
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.bgm->isActive());
        QCOMPARE(c.bgm->activePlaylistNumber(), expectedPlaylist);
        QVERIFY(c.waitFor([&] { return playing(c); }));
        recorder.take();
        const QList<int> heard = toneSequence(record(c, recorder, 800));
        QCOMPARE(heard, QList<int>{expectedHz});
    }

    // PAUSE and STOP fade out over 150 ms before acting, also with the GUI thread blocked
    // 500 ms across the fade's end (the layer's sound ends there on the media clock); PLAY within
    // the fade brings the level back and the pause or stop never happens.
    void transportFades_data() {
        QTest::addColumn<bool>("stop");
        QTest::addColumn<bool>("playWithinFade");
        QTest::addColumn<bool>("guiBlocked");
        QTest::newRow("pause") << false << false << false;
        QTest::newRow("stop") << true << false << false;
        QTest::newRow("pause, GUI blocked across the fade's end") << false << false << true;
        QTest::newRow("stop, GUI blocked across the fade's end") << true << false << true;
        QTest::newRow("play within the pause fade") << false << true << false;
        QTest::newRow("play within the stop fade") << true << true << false;
    }

    void transportFades() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(bool, stop);
        QFETCH(bool, playWithinFade);
        QFETCH(bool, guiBlocked);
        const OutputWarnings warnings;
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        QVERIFY(c.select(c.addItem(1, long660_, PlaylistMediaType::Audio)));
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] {
            drain(recorder, heard);
            return playing(c);
        }));
        const auto recordMore = [&](int ms) {
            const std::vector<float> more = record(c, recorder, ms);
            heard.insert(heard.end(), more.begin(), more.end());
            return more;
        };
        recordMore(500);
        const double clickMs = double(heard.size() / 2) / 48.0;
        QTimer* transport = transportFade(c);
        QTest::mouseClick(c.button(stop ? QStringLiteral("programBgmStopButton")
                                        : QStringLiteral("programBgmPauseButton")),
                          Qt::LeftButton);
        QVERIFY(transport->isActive());
        if (guiBlocked)
            QThread::msleep(500);
        if (playWithinFade) {
            // About 60 ms into the fade.
            const double caught = transportGainOnceBelow(c, 0.7);
            QVERIFY2(caught > 0.0, qPrintable(QString::number(caught)));
            QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
            QVERIFY(transport->isActive());
            // The fade-in starts where the fade-out was, not at full (allowing for a short stall of
            // this thread before the read).
            const double resumed = c.player->bgmTransportGain();
            QVERIFY2(resumed < caught + 0.3,
                     qPrintable(QStringLiteral("%1 after %2").arg(resumed).arg(caught)));
            std::vector<float> dip;
            QVERIFY(c.waitFor([&] {
                drain(recorder, dip);
                return !transport->isActive();
            }));
            heard.insert(heard.end(), dip.begin(), dip.end());
            // The sound of the fade's end reaches the recording after the output's latency.
            const double backMs = double(heard.size() / 2) / 48.0 + 200.0;
            QCOMPARE(c.player->bgmTransportGain(), 1.0);
            const std::vector<float> after = recordMore(600);
            dip.insert(dip.end(), after.begin(), after.end());
            const std::vector<double> levels = windowLevels(dip);
            const double full = median(std::vector<double>(levels.end() - 20, levels.end()));
            QVERIFY(full > 0.05);
            // Dipped, but never below where PLAY caught the fade, never silent, still playing.
            const double lowest = *std::min_element(levels.begin(), levels.end());
            QVERIFY2(lowest > full * std::max(0.001, caught * 0.5) && lowest < full * 0.9,
                     qPrintable(QStringLiteral("caught at %1, profile %2")
                                    .arg(caught)
                                    .arg(profile(levels, full))));
            // The whole recording on both channels: silent until PLAY, its fade-in (placed where
            // it passes half), full, and full again after the dip (judged above on its own).
            const std::vector<double> starts = transportFadeStarts(heard);
            QVERIFY(!starts.empty() && starts.front() < clickMs);
            const QString failure = judgeCurve(
                heard,
                [&](double ms) {
                    return ms >= clickMs && ms < backMs ? -1.0 : transportLevel({starts[0]}, ms);
                },
                warnings, recorder);
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
            QCOMPARE(c.player->bgmStatus(), BgmStatus::Playing);
            QVERIFY(c.bgm->isActive());
            QVERIFY(bgmState(c).contains(QStringLiteral("PLAYING")));
            return;
        }
        QVERIFY(c.waitFor([&] {
            drain(recorder, heard);
            return !transport->isActive();
        }));
        const std::size_t clickFrame = std::size_t(clickMs * 48.0);
        QCOMPARE(c.player->bgmStatus(), stop ? BgmStatus::Stopped : BgmStatus::Paused);
        QCOMPARE(c.bgm->isActive(), !stop);
        QVERIFY(bgmState(c).contains(stop ? QStringLiteral("STOPPED") : QStringLiteral("PAUSED")));
        recordMore(400);
        const std::vector<double> levels = windowLevels(
            std::vector<float>(heard.begin() + std::ptrdiff_t(2 * clickFrame), heard.end()));
        const double full = median(std::vector<double>(levels.begin(), levels.begin() + 20));
        QVERIFY(full > 0.05);
        const int fadeMs = fadeToSilenceMs(levels, full);
        QVERIFY2(
            fadeMs >= 110 && fadeMs <= 190,
            qPrintable(QStringLiteral("%1 ms, profile %2").arg(fadeMs).arg(profile(levels, full))));
        // The whole recording on both channels: silent until PLAY, its fade-in, full, the fade
        // out of PAUSE or STOP, and silence after; each fade placed where it passes half.
        const std::vector<double> starts = transportFadeStarts(heard);
        QVERIFY2(starts.size() == 2 && starts[1] >= clickMs,
                 qPrintable(QStringLiteral("%1 crossings").arg(starts.size())));
        const QString failure = judgeCurve(
            heard, [&](double ms) { return transportLevel(starts, ms); }, warnings, recorder);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    // What the audience hears of PLAY, PAUSE and STOP, judged over the whole recording on both
    // channels: PLAY starts from silence and fades in over 150 ms from the item's first sample
    // (times its own fade-in), PAUSE and STOP fade out over 150 ms, with nothing above the curve
    // before a fade-in and no hole, also with the GUI thread blocked for 300 ms right after PLAY.
    // A fresh item plays to its end, which places its first sample; the fades of a longer
    // sequence are placed where they pass half their range. PLAY pressed again within the
    // fade-in leaves it on its way.
    void transportFadesFollowTheirCurve_data() {
        QTest::addColumn<bool>("sequence");
        QTest::addColumn<int>("itemFadeInMs");
        QTest::addColumn<int>("blockMs");
        QTest::addColumn<bool>("playAgain");
        QTest::newRow("PLAY, the item without a fade-in") << false << 0 << 0 << false;
        QTest::newRow("PLAY, the item with a 400 ms fade-in") << false << 400 << 0 << false;
        QTest::newRow("PLAY, GUI thread blocked 300 ms") << false << 0 << 300 << false;
        QTest::newRow("PLAY, PLAY again at once") << false << 0 << 0 << true;
        QTest::newRow("PLAY, PAUSE, PLAY, STOP") << true << 0 << 0 << false;
        QTest::newRow("PLAY, PAUSE, PLAY (GUI thread blocked 300 ms), STOP")
            << true << 0 << 300 << false;
    }

    void transportFadesFollowTheirCurve() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(bool, sequence);
        QFETCH(int, itemFadeInMs);
        QFETCH(int, blockMs);
        QFETCH(bool, playAgain);
        const OutputWarnings warnings;
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        PlaylistItemSettings settings = playSettings(PlaylistEndMode::Stop);
        settings.fadeInEnabled = itemFadeInMs > 0;
        if (itemFadeInMs > 0)
            settings.fadeInDurationMs = itemFadeInMs;
        QVERIFY(c.select(
            c.addItem(1, sequence ? long660_ : tone660_, PlaylistMediaType::Audio, settings)));
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        const auto pumpFor = [&](int ms) {
            QElapsedTimer since;
            since.start();
            return c.waitFor(
                [&] {
                    drain(recorder, heard);
                    return since.elapsed() >= ms;
                },
                ms + 5000);
        };
        const auto blockGui = [](int ms) {
            QElapsedTimer busy;
            busy.start();
            while (busy.elapsed() < ms) {
            }
        };
        QVERIFY(pumpFor(200));
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] {
            drain(recorder, heard);
            return c.player->bgmStatus() == BgmStatus::Playing;
        }));
        if (!sequence) {
            if (playAgain)
                QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
            blockGui(blockMs);
            QVERIFY(c.waitFor(
                [&] {
                    drain(recorder, heard);
                    return !c.bgm->isActive();
                },
                20000));
            QVERIFY(pumpFor(400));
            // The item's first sample lies its length before where its sound ends.
            const std::size_t last = soundEndFrame(heard);
            QVERIFY2(last > 48 * 3200, qPrintable(QString::number(last / 48)));
            const double firstMs = double(last) / 48.0 - 3000.0;
            const auto expected = [&](double ms) {
                const double since = ms - firstMs;
                if (since <= 0.0 || since >= 3000.0)
                    return 0.0;
                const double item = itemFadeInMs > 0 ? std::min(1.0, since / itemFadeInMs) : 1.0;
                return transportCurve(since) * item;
            };
            const QString failure = judgeCurve(heard, expected, warnings, recorder);
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
            return;
        }
        QVERIFY(pumpFor(600));
        QTest::mouseClick(c.button(QStringLiteral("programBgmPauseButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] {
            drain(recorder, heard);
            return c.player->bgmStatus() == BgmStatus::Paused;
        }));
        QVERIFY(pumpFor(400));
        QVERIFY(bgmState(c).contains(QStringLiteral("PAUSED")));
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        blockGui(blockMs);
        QVERIFY(pumpFor(600));
        QCOMPARE(c.player->bgmStatus(), BgmStatus::Playing);
        QVERIFY(bgmState(c).contains(QStringLiteral("PLAYING")));
        QTest::mouseClick(c.button(QStringLiteral("programBgmStopButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] {
            drain(recorder, heard);
            return !c.bgm->isActive();
        }));
        QVERIFY(pumpFor(400));
        QVERIFY(bgmState(c).contains(QStringLiteral("STOPPED")));

        // Each fade is placed where it passes half its range; rising and falling in turn, four
        // in all.
        const std::vector<double> starts = transportFadeStarts(heard);
        QVERIFY2(starts.size() == 4,
                 qPrintable(QStringLiteral("%1 crossings: %2")
                                .arg(starts.size())
                                .arg(profile(windowLevels(heard), 0.5 / std::sqrt(2.0)))));
        const QString failure = judgeCurve(
            heard, [&](double ms) { return transportLevel(starts, ms); }, warnings, recorder);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    // PAUSE and then PLAY go on with the item where its sound ended: heard from its start to its
    // end, the item lacks no more than 20 ms, also with the GUI thread blocked for 500 ms right
    // after PAUSE, across the end of its fade. Judged over the whole recording on both channels:
    // PLAY's fade-in, full, PAUSE's fade-out, silence, PLAY's fade-in, full to the item's end.
    void pauseThenPlayGoesOnWhereItPaused_data() {
        QTest::addColumn<int>("blockMs");
        QTest::newRow("GUI free") << 0;
        QTest::newRow("GUI thread blocked 500 ms after PAUSE") << 500;
    }

    void pauseThenPlayGoesOnWhereItPaused() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(int, blockMs);
        const OutputWarnings warnings;
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        QVERIFY(c.select(c.addItem(1, tone660_, PlaylistMediaType::Audio)));
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] {
            drain(recorder, heard);
            return playing(c) && c.player->bgmPositionMs() >= 1000;
        }));
        QTest::mouseClick(c.button(QStringLiteral("programBgmPauseButton")), Qt::LeftButton);
        QElapsedTimer busy;
        busy.start();
        while (busy.elapsed() < blockMs) {
        }
        QVERIFY(c.waitFor([&] {
            drain(recorder, heard);
            return bgmState(c).contains(QStringLiteral("PAUSED"));
        }));
        QCOMPARE(c.player->bgmStatus(), BgmStatus::Paused);
        const std::vector<float> still = record(c, recorder, 400);
        heard.insert(heard.end(), still.begin(), still.end());
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(listenToTheEnd(c, recorder, heard));

        // The fades placed where they pass half; the item's sound ends with its last sample.
        const std::vector<double> crossings = halfCrossings(heard);
        QVERIFY2(crossings.size() >= 3,
                 qPrintable(QStringLiteral("%1 crossings").arg(crossings.size())));
        const double playMs = crossings[0] - 75.0;
        const double pauseMs = crossings[1] - 75.0;
        const double againMs = crossings[2] - 75.0;
        const double endMs = double(soundEndFrame(heard)) / 48.0;
        const double lostMs = 3000.0 - ((pauseMs + 150.0 - playMs) + (endMs - againMs));
        QVERIFY2(std::abs(lostMs) <= 20.0,
                 qPrintable(QStringLiteral("%1 ms of the item lost across the pause")
                                .arg(lostMs, 0, 'f', 1)));
        const QString failure = judgeCurve(
            heard,
            [&](double ms) {
                if (ms >= endMs)
                    return 0.0;
                if (ms >= againMs)
                    return transportCurve(ms - againMs);
                if (ms >= pauseMs)
                    return 1.0 - transportCurve(ms - pauseMs);
                return transportCurve(ms - playMs);
            },
            warnings, recorder);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    // An item that starts paused, or one paused while it loads, waits at its IN point showing
    // PAUSED and silent until PLAY, which then runs its fade-in.
    void waitsPausedUntilPlay_data() {
        QTest::addColumn<bool>("pauseWhileLoading");
        QTest::newRow("item starts paused") << false;
        QTest::newRow("PAUSE while loading") << true;
    }

    void waitsPausedUntilPlay() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(bool, pauseWhileLoading);
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        PlaylistItemSettings settings = playSettings();
        settings.startMode = pauseWhileLoading ? PlaylistStartMode::Play : PlaylistStartMode::Pause;
        settings.fadeInEnabled = true;
        settings.fadeInDurationMs = 600;
        QVERIFY(c.select(c.addItem(1, long660_, PlaylistMediaType::Audio, settings)));
        const OutputWarnings warnings;
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        QElapsedTimer waited;
        waited.start();
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        if (pauseWhileLoading) {
            QCOMPARE(c.player->bgmStatus(), BgmStatus::Loading);
            QTest::mouseClick(c.button(QStringLiteral("programBgmPauseButton")), Qt::LeftButton);
        }
        QVERIFY(c.waitFor([&] {
            drain(recorder, heard);
            return bgmState(c).contains(QStringLiteral("PAUSED"));
        }));
        QCOMPARE(c.player->bgmStatus(), BgmStatus::Ready);
        QVERIFY(c.bgm->isActive());

        const qint64 waitedMs = waited.elapsed();
        drain(recorder, heard);
        const std::size_t playFrame = heard.size() / 2;
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] {
            drain(recorder, heard);
            return playing(c);
        }));
        QVERIFY(bgmState(c).contains(QStringLiteral("PLAYING")));
        QVERIFY(c.waitFor([&] {
            drain(recorder, heard);
            return c.player->bgmPositionMs() >= 1500;
        }));
        drain(recorder, heard);
        const std::vector<double> levels = windowLevels(heard);
        const double full = median(std::vector<double>(levels.end() - 20, levels.end()));
        QVERIFY(full > 0.05);
        std::size_t first = 0;
        while (first < levels.size() && levels[first] < full * 0.02)
            ++first;
        // Silent for all the time it waited.
        QVERIFY2(qint64(first) * 10 >= waitedMs - 100,
                 qPrintable(QStringLiteral("%1 %2").arg(first * 10).arg(waitedMs)));
        // The item's fade-in: the level climbs over about 600 ms.
        std::size_t reached = first;
        while (reached < levels.size() && levels[reached] < full * 0.95)
            ++reached;
        const int riseMs = int(reached - first) * 10;
        QVERIFY2(riseMs >= 400 && riseMs <= 800, qPrintable(QString::number(riseMs)));
        // The whole recording on both channels: nothing while it waits; from PLAY the
        // transport's fade-in times the item's 600 ms one (placed where the two together pass
        // half, 300 ms in), then full.
        const QString waiting = soundWhereSilent(heard, 0, playFrame, QStringLiteral("BGM"));
        QVERIFY2(waiting.isEmpty(), qPrintable(waiting));
        const std::vector<double> crossings = halfCrossings(heard);
        QVERIFY(!crossings.empty());
        const double startMs = crossings.front() - 300.0;
        const QString failure = judgeCurve(
            heard,
            [&](double ms) {
                return transportCurve(ms - startMs) * std::clamp((ms - startMs) / 600.0, 0.0, 1.0);
            },
            warnings, recorder);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    // The item's nominal volume reaches the BGM layer, and its fade-out ends at the item's end.
    void itemVolumeAndFadeOut() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        const quint64 reference =
            c.addItem(1, tone660_, PlaylistMediaType::Audio, playSettings(PlaylistEndMode::Next));
        PlaylistItemSettings quieter = playSettings(PlaylistEndMode::Stop);
        quieter.nominalVolumeTenthsDb = -60;
        quieter.fadeOutEnabled = true;
        quieter.fadeOutDurationMs = 1000;
        c.addItem(1, tone770_, PlaylistMediaType::Audio, quieter);
        QVERIFY(c.select(reference));
        const OutputWarnings warnings;
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> samples;
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(listenToTheEnd(c, recorder, samples));
        const std::vector<int> tones = dominantTones(samples, {660.0, 770.0, 880.0}, 4800);
        const std::vector<double> levels = windowLevels(samples);
        // 10 ms levels of the reference tone, and where the second item's tone starts.
        std::vector<double> first;
        std::vector<std::size_t> secondWindows;
        for (std::size_t i = 0; i / 10 < tones.size() && i < levels.size(); ++i) {
            if (tones[i / 10] == 0)
                first.push_back(levels[i]);
            else if (tones[i / 10] == 1)
                secondWindows.push_back(i);
        }
        QVERIFY(first.size() > 200 && secondWindows.size() > 150);
        const double unity = median(first);
        // The second item starts where the level falls from the reference's to its own (it joins
        // the first without a gap). Its tone is first taken where three 100 ms blocks in a row
        // carry it: a single block of the first item that a hole in the recording garbled would
        // put the start in the first item.
        std::size_t secondBlock = 0;
        while (secondBlock + 2 < tones.size()
               && !(tones[secondBlock] == 1 && tones[secondBlock + 1] == 1
                    && tones[secondBlock + 2] == 1))
            ++secondBlock;
        QVERIFY(secondBlock + 2 < tones.size());
        std::size_t start = secondBlock * 10;
        while (start > 0 && levels[start - 1] < unity * 0.75)
            --start;
        QVERIFY(start + 300 <= levels.size());
        const double body = median(std::vector<double>(levels.begin() + long(start) + 50,
                                                       levels.begin() + long(start) + 150));
        // On a failure, what the reading saw around the second item's start: the 10 ms levels
        // against the reference and the 100 ms tone labels (-1 silence, 0 and 1 the items).
        const auto around = [&] {
            const std::size_t from = start >= 30 ? start - 30 : 0;
            QString text = QStringLiteral("start %1, first window of the second tone %2; levels")
                               .arg(start)
                               .arg(secondWindows.front());
            for (std::size_t i = from; i < std::min(levels.size(), start + 20); ++i)
                text += QStringLiteral(" %1").arg(levels[i] / unity, 0, 'f', 3);
            text += QStringLiteral("; tones");
            for (std::size_t b = from / 10;
                 b < std::min(tones.size(), std::max(start, secondWindows.front()) / 10 + 2); ++b)
                text += QStringLiteral(" %1").arg(tones[b]);
            return text;
        };
        QVERIFY2(std::abs(body / unity - 0.5) < 0.05,
                 qPrintable(QStringLiteral("%1 (%2)").arg(body / unity).arg(around())));
        // Its fade-out begins about a second before its end and still ends with the item; the
        // level reaches 90 % some 100 ms after the start. (Its exact timing, with the GUI thread
        // blocked across it, is itemFadeOutRunsOnTheMediaClock's.)
        std::size_t decline = start + 150;
        while (decline < start + 300 && levels[decline] >= body * 0.9)
            ++decline;
        const int declineMs = int(decline - start) * 10;
        QVERIFY2(declineMs >= 1850 && declineMs <= 2400, qPrintable(QString::number(declineMs)));
        const double tail = *std::max_element(levels.begin() + long(start) + 295,
                                              levels.begin() + long(start) + 300);
        QVERIFY2(tail < body * 0.25, qPrintable(QString::number(tail / body)));

        // The whole recording on both channels: the reference from PLAY's transport fade-in
        // (placed where it passes half) for its 3 s at full, then at once the second item 6 dB
        // down for its 3 s (placed by where its sound ends), its last second fading to silence.
        const std::vector<double> crossings = halfCrossings(samples);
        QVERIFY(!crossings.empty());
        const double referenceMs = crossings.front() - 75.0;
        const double secondMs = double(soundEndFrame(samples)) / 48.0 - 3000.0;
        QVERIFY2(std::abs(secondMs - (referenceMs + 3000.0)) < 10.0,
                 qPrintable(QStringLiteral("the second item from %1 ms, the first from %2 ms")
                                .arg(secondMs)
                                .arg(referenceMs)));
        const double quieterLevel = std::pow(10.0, -6.0 / 20.0);
        const QString failure = judgeCurve(
            samples,
            [&](double ms) {
                if (ms < referenceMs + 3000.0)
                    return transportCurve(ms - referenceMs);
                if (ms >= secondMs + 3000.0)
                    return 0.0;
                return quieterLevel * std::min(1.0, (secondMs + 3000.0 - ms) / 1000.0);
            },
            warnings, recorder);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    // The item's fade-out is the layer's: with the GUI thread blocked for 300 ms across its
    // start (and across the join of two passes), each fade-out starts on time within a frame and
    // the sound follows the item's curve within 1 dB over the whole play, on both channels: the
    // transport fade-in, the item's fade-in, full level, the fade-out ending with the pass, and
    // the next pass fading in from the join. The item's end modes STOP and PAUSE, with the GUI
    // thread also blocked 500 ms across the end: the sound ends with the item and the layer
    // stops, or waits paused, with nothing heard after.
    void itemFadeOutRunsOnTheMediaClock_data() {
        QTest::addColumn<int>("passes");
        QTest::addColumn<int>("fadeInMs");
        QTest::addColumn<QList<int>>("blocksAtMs");
        QTest::addColumn<int>("blockMs");
        QTest::addColumn<PlaylistEndMode>("endMode");
        QTest::newRow("item end") << 1 << 0 << QList<int>{1850} << 300 << PlaylistEndMode::Stop;
        QTest::newRow("a pass that goes on")
            << 2 << 400 << QList<int>{2850, 4850} << 300 << PlaylistEndMode::Stop;
        QTest::newRow("STOP at the end, GUI blocked across it")
            << 1 << 0 << QList<int>{2800} << 500 << PlaylistEndMode::Stop;
        QTest::newRow("PAUSE at the end, GUI blocked across it")
            << 1 << 0 << QList<int>{2800} << 500 << PlaylistEndMode::Pause;
    }
    void itemFadeOutRunsOnTheMediaClock() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(int, passes);
        QFETCH(int, fadeInMs);
        QFETCH(QList<int>, blocksAtMs);
        QFETCH(int, blockMs);
        QFETCH(PlaylistEndMode, endMode);
        constexpr double kPassMs = 3000.0;
        constexpr double kFadeOutMs = 1000.0;
        const OutputWarnings warnings;
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        PlaylistItemSettings settings =
            playSettings(passes > 1 ? PlaylistEndMode::Repeat : endMode);
        settings.repeatCount = passes;
        settings.repeatEndMode = PlaylistRepeatEndMode::Stop;
        settings.fadeInEnabled = fadeInMs > 0;
        if (fadeInMs > 0)
            settings.fadeInDurationMs = fadeInMs;
        settings.fadeOutEnabled = true;
        settings.fadeOutDurationMs = qint64(kFadeOutMs);
        QVERIFY(c.select(c.addItem(1, tone660_, PlaylistMediaType::Audio, settings)));
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        // The blocks are timed from the item's first audio as the player reports it.
        QElapsedTimer sinceStart;
        QVERIFY(c.waitFor([&] {
            drain(recorder, heard);
            return c.player->bgmPositionMs() > 0;
        }));
        sinceStart.start();
        const qint64 startedAtMs = c.player->bgmPositionMs();
        std::vector<std::shared_ptr<GuiBlock>> blocks;
        for (int at : blocksAtMs) {
            QVERIFY(c.waitFor([&] {
                drain(recorder, heard);
                return sinceStart.elapsed() + startedAtMs >= at;
            }));
            blocks.push_back(blockGuiThreadLater(0, blockMs));
            QVERIFY(c.waitFor([&] { return blocks.back()->done(); }));
        }
        if (endMode == PlaylistEndMode::Pause) {
            QVERIFY(c.waitFor(
                [&] {
                    drain(recorder, heard);
                    return bgmState(c).contains(QStringLiteral("PAUSED"));
                },
                20000));
            QVERIFY(c.bgm->isActive());
            const std::vector<float> rest = record(c, recorder, 500);
            heard.insert(heard.end(), rest.begin(), rest.end());
            QVERIFY(bgmState(c).contains(QStringLiteral("PAUSED")));
        } else {
            QVERIFY(listenToTheEnd(c, recorder, heard));
        }

        // The item's own timeline is read back from where its sound ends (its IN point passes
        // times its length before); PLAY's transport fade begins with its first sample, so the
        // sound is heard within a few ms of it (the sine and both fades start at 0).
        const auto silent = [&](std::size_t frame) {
            return std::abs(heard[2 * frame]) < 1e-4f && std::abs(heard[2 * frame + 1]) < 1e-4f;
        };
        const std::size_t frames = heard.size() / 2;
        std::size_t onset = 0;
        while (onset < frames && silent(onset))
            ++onset;
        std::size_t last = frames;
        while (last > onset && silent(last - 1))
            --last;
        const auto length = std::size_t(48.0 * kPassMs * passes);
        QVERIFY2(last >= length && last - length <= onset && onset - (last - length) < 48 * 20,
                 qPrintable(QStringLiteral("sound from %1 to %2 ms of the recording")
                                .arg(onset / 48)
                                .arg(last / 48)));
        const std::size_t first = last - length;
        const std::vector<float> played(heard.begin() + std::ptrdiff_t(2 * first), heard.end());
        // Where sound must be, no hole but those a stall of the host excuses; the blocks
        // of an excused hole are left out of the curve below.
        const HoleJudgement holes =
            judgeHoles(findHoles(heard, onset + 48 * 200,
                                 first + std::size_t(48.0 * (kPassMs * passes - 300.0))),
                       warnings, recorder, QStringLiteral("the item"));
        QVERIFY2(holes.failure.isEmpty(), qPrintable(holes.failure));
        const auto inExcusedHole = [&](std::size_t block) {
            const std::size_t from = first + block * kWindowFrames;
            return std::any_of(holes.excused.begin(), holes.excused.end(), [&](const Hole& hole) {
                return hole.frame < from + kWindowFrames && from < hole.frame + hole.frames;
            });
        };
        // What the operator expects (ms from the item's IN point): the transport's 150 ms fade-in
        // (0.5 - 0.5 cos) from the IN point, times each pass's own fades.
        const auto expected = [&](double ms) {
            if (ms < 0.0 || ms >= kPassMs * passes)
                return 0.0;
            const double transport = transportCurve(ms);
            const double inPass = std::fmod(ms, kPassMs);
            double level = std::min(1.0, (kPassMs - inPass) / kFadeOutMs);
            if (fadeInMs > 0)
                level = std::min(level, inPass / fadeInMs);
            return transport * std::clamp(level, 0.0, 1.0);
        };
        for (int channel = 0; channel < 2; ++channel) {
            std::vector<float> one(played.size());
            for (std::size_t i = 0; i + 1 < played.size(); i += 2) {
                one[i] = played[i + std::size_t(channel)];
                one[i + 1] = one[i];
            }
            const std::vector<double> levels = toneLevels(one, 660.0, 1000.0, kWindowFrames);
            // Full level: the middle of the first pass.
            const double full =
                median(std::vector<double>(levels.begin() + 120, levels.begin() + 180));
            QVERIFY2(full > 0.05, qPrintable(QString::number(full)));
            // Every 10 ms block against the curve, allowing it to run a frame (40 ms) early or
            // late: within 1 dB where the curve is within 30 dB of full, never louder than it.
            for (std::size_t b = 0; b < levels.size(); ++b) {
                if (inExcusedHole(b))
                    continue;
                const double centre = (double(b) + 0.5) * 10.0;
                double low = 1.0;
                double high = 0.0;
                for (double shift = -45.0; shift <= 45.0; shift += 5.0) {
                    low = std::min(low, expected(centre + shift));
                    high = std::max(high, expected(centre + shift));
                }
                const double db = 20.0 * std::log10(std::max(levels[b], 1e-9) / full);
                const double highDb = 20.0 * std::log10(std::max(high, 1e-9));
                const double lowDb = 20.0 * std::log10(std::max(low, 1e-9));
                // Where the curve is silent, no louder than -40 dB.
                const bool fits = db <= std::max(highDb, -40.0) + 1.0
                                  && (highDb <= -30.0 || lowDb < -30.0 || db >= lowDb - 1.0);
                QVERIFY2(fits, qPrintable(
                                   QStringLiteral("channel %1: %2 dB at %3 ms where the curve is "
                                                  "%4..%5 dB; levels (percent of full) every 20 ms "
                                                  "from 300 ms before: %6")
                                       .arg(channel)
                                       .arg(db, 0, 'f', 1)
                                       .arg(centre)
                                       .arg(lowDb, 0, 'f', 1)
                                       .arg(highDb, 0, 'f', 1)
                                       .arg(profileFrom(levels, full, centre - 300.0, 600.0))));
            }
            // Each fade-out starts a second before its pass ends, within a frame.
            for (int pass = 1; pass <= passes; ++pass) {
                const double startMs = kPassMs * pass - kFadeOutMs;
                const FadeReading reading = readLinearFade(
                    levels, 10.0, full, kFadeOutMs, false, std::size_t((startMs - 300.0) / 10.0),
                    30.0, 40.0, holeExcuse(warnings, recorder, QStringLiteral("the fade")));
                QVERIFY2(reading.found && std::abs(reading.startMs - startMs) <= 40.0
                             && std::abs(reading.worstDb) <= 1.0,
                         qPrintable(QStringLiteral("channel %1, pass %2: starts at %3 ms for %4, "
                                                   "worst %5 dB, %6 holes")
                                        .arg(channel)
                                        .arg(pass)
                                        .arg(reading.startMs)
                                        .arg(startMs)
                                        .arg(reading.worstDb)
                                        .arg(reading.countedHoles.size())));
            }
        }
        for (const auto& block : blocks)
            QVERIFY(block->toNs - block->fromNs >= blockMs * 1000000LL);
        // The whole recording on both channels against the tones' level, the curve allowed to
        // run a frame early or late as above.
        const QString failure = judgeCurve(
            heard, [&](double ms) { return expected(ms - double(first) / 48.0); }, warnings,
            recorder, 45.0);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    // An edit of the playing item's volume takes effect while it plays.
    // An edit of the playing item's volume reaches the sound as a ramp over the take ramp on the
    // media clock, also with the GUI thread held 500 ms right after the edit.
    void itemSettingsEditReachesThePlayingItem_data() {
        QTest::addColumn<bool>("guiBlocked");
        QTest::newRow("GUI free") << false;
        QTest::newRow("GUI blocked") << true;
    }

    void itemSettingsEditReachesThePlayingItem() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(bool, guiBlocked);
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        const quint64 id = c.addItem(1, long660_, PlaylistMediaType::Audio);
        QVERIFY(c.select(id));
        const OutputWarnings warnings;
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] {
            drain(recorder, heard);
            return playing(c);
        }));
        // What plays over the next `ms` of the item, once what was queued before has played.
        const auto levelOver = [&](qint64 ms) {
            qint64 from = c.player->bgmPositionMs();
            c.waitFor([&] {
                drain(recorder, heard);
                return c.player->bgmPositionMs() >= from + 500;
            });
            drain(recorder, heard);
            const std::size_t since = heard.size();
            from = c.player->bgmPositionMs();
            c.waitFor([&] {
                drain(recorder, heard);
                return c.player->bgmPositionMs() >= from + ms;
            });
            drain(recorder, heard);
            return median(windowLevels(
                std::vector<float>(heard.begin() + std::ptrdiff_t(since), heard.end())));
        };
        const double unity = levelOver(500);
        QVERIFY(unity > 0.05);
        PlaylistItemSettings settings = c.model.itemState(id)->settings;
        settings.nominalVolumeTenthsDb = -60;
        const double editMs = double(heard.size() / 2) / 48.0;
        QVERIFY(c.model.updateItemSettings(id, settings));
        if (guiBlocked)
            QThread::msleep(500);
        const double lowered = levelOver(500);
        QVERIFY2(std::abs(lowered / unity - 0.5) < 0.05,
                 qPrintable(QString::number(lowered / unity)));
        // The whole recording on both channels: PLAY's transport fade-in (placed where it passes
        // half), full, and 6 dB down from where the edit is heard, along the 20 ms ramp placed
        // where the level passes half way down (within a second of the edit).
        const std::vector<double> crossings = halfCrossings(heard);
        QVERIFY(!crossings.empty());
        const double startMs = crossings.front() - 75.0;
        const double lowerLevel = std::pow(10.0, -6.0 / 20.0);
        const double heardMs = changeHeardAt(heard, editMs, kToneLevel, kToneLevel * lowerLevel);
        QVERIFY2(heardMs >= editMs && heardMs < editMs + 1000.0,
                 qPrintable(QStringLiteral("the edit at %1 ms heard at %2 ms")
                                .arg(editMs, 0, 'f', 1)
                                .arg(heardMs, 0, 'f', 1)));
        const QString failure = judgeCurve(
            heard,
            [&](double ms) {
                const double ramp = std::clamp((ms - heardMs) / 20.0 + 0.5, 0.0, 1.0);
                return transportCurve(ms - startMs) * (1.0 + ramp * (lowerLevel - 1.0));
            },
            warnings, recorder);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        // No step in the sound around the change beyond the tone's own.
        const auto frameAt = [](double ms) { return std::size_t(std::max(ms, 0.0) * 48.0); };
        const double toneStep = largestStep(heard, frameAt(heardMs - 300.0), frameAt(heardMs - 50.0));
        const double changeStep =
            largestStep(heard, frameAt(heardMs - 50.0), frameAt(heardMs + 50.0));
        QVERIFY2(changeStep <= toneStep * 1.02,
                 qPrintable(QStringLiteral("a step of %1 at the change, the tone's own %2")
                                .arg(changeStep)
                                .arg(toneStep)));
    }

    void nextWrapsToRowZero() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        const quint64 first =
            c.addItem(1, tone660_, PlaylistMediaType::Audio, playSettings(PlaylistEndMode::Next));
        c.addItem(1, tone770_, PlaylistMediaType::Audio, playSettings(PlaylistEndMode::Next));
        c.addItem(1, tone880_, PlaylistMediaType::Audio, playSettings(PlaylistEndMode::Next));
        QVERIFY(c.select(first));
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor(
            [&] { return c.logLines(QStringLiteral("AUTO BGM completion")).size() == 3; }, 30000));
        QVERIFY(c.waitFor([&] { return c.model.bgmItemId() == first && playing(c); }));
        QVERIFY(c.waitFor([&] { return c.player->bgmPositionMs() >= 1000; }));
        QCOMPARE(toneSequence(recorder.take()), (QList<int>{660, 770, 880, 660}));
        c.bgm->stop();
    }

    // A BGM playlist of one item goes round without a hole, whether the item repeats or its NEXT
    // comes back to itself; each pass still counts as a completion.
    void oneItemLoopsWithoutAHole_data() {
        QTest::addColumn<PlaylistEndMode>("mode");
        QTest::newRow("next to itself") << PlaylistEndMode::Next;
        QTest::newRow("repeat") << PlaylistEndMode::Repeat;
    }

    void oneItemLoopsWithoutAHole() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(PlaylistEndMode, mode);
        const OutputWarnings warnings;
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        const quint64 only = c.addItem(1, short660_, PlaylistMediaType::Audio, playSettings(mode));
        QVERIFY(c.select(only));
        BgmTimeline bgmTimeline(playerImpl(*c.player).bgm.pipeline());
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor(
            [&] {
                const std::vector<float> more = recorder.take();
                heard.insert(heard.end(), more.begin(), more.end());
                return c.logLines(QStringLiteral("AUTO BGM completion")).size() >= 3;
            },
            30000));
        // Well into the fourth pass, so that the third loop has reached the sink.
        QVERIFY(c.waitFor([&] { return c.player->bgmPositionMs() >= 700; }));
        const std::vector<float> rest = recorder.take();
        heard.insert(heard.end(), rest.begin(), rest.end());
        c.bgm->stop();
        QCOMPARE(c.model.bgmItemId(), only);

        // On the media clock the passes follow each other sample for sample.
        QVERIFY(bgmTimeline.passes() >= 3);
        QVERIFY2(bgmTimeline.largestGap() < GST_MSECOND,
                 qPrintable(QString::number(bgmTimeline.largestGap())));

        // And at the output, over the whole recording on both channels: PLAY's transport fade-in,
        // then the tone at its level through every join, with no hole.
        const std::vector<double> crossings = halfCrossings(heard);
        QVERIFY2(!crossings.empty(), "the item was not heard");
        QVERIFY(heard.size() / 2 >= std::size_t(48.0 * (crossings[0] + 4600.0)));
        const QString failure = judgeCurve(
            heard, [&](double ms) { return transportCurve(ms - crossings[0] + 75.0); }, warnings,
            recorder);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    // NEXT and GOTO go on with another item without a hole: the player joins it to the end of
    // the one playing on the media clock, however late the window looks, and the controller only
    // books it (the completion logged, the new item set). Each row also with the GUI thread held
    // 500 ms across the join. An item moved in after the one playing while it plays is the one
    // NEXT goes on with: the join armed earlier is chosen again. Once the layer has begun to read
    // the joined item (its read-ahead before the end), the join is past changing: the item it
    // plays is the one booked, and the item moved in follows it.
    void itemsJoinWithoutAHole_data() {
        QTest::addColumn<PlaylistEndMode>("mode");
        QTest::addColumn<bool>("guiBlocked");
        QTest::addColumn<int>("movedIn"); // 0: no, 1: before the join begins, 2: after
        QTest::newRow("next") << PlaylistEndMode::Next << false << 0;
        QTest::newRow("next, GUI blocked") << PlaylistEndMode::Next << true << 0;
        QTest::newRow("goto") << PlaylistEndMode::Goto << false << 0;
        QTest::newRow("goto, GUI blocked") << PlaylistEndMode::Goto << true << 0;
        QTest::newRow("next, an item moved in while it plays")
            << PlaylistEndMode::Next << true << 1;
        QTest::newRow("next, an item moved in once the join has begun")
            << PlaylistEndMode::Next << false << 2;
    }

    void itemsJoinWithoutAHole() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(PlaylistEndMode, mode);
        QFETCH(bool, guiBlocked);
        QFETCH(int, movedIn);
        const OutputWarnings warnings;
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        // GOTO jumps back to row 0; NEXT goes on to the row after.
        quint64 first = 0;
        quint64 second = 0;
        if (mode == PlaylistEndMode::Next) {
            first = c.addItem(1, tone660_, PlaylistMediaType::Audio, playSettings(mode));
            second = c.addItem(1, tone770_, PlaylistMediaType::Audio);
        } else {
            second = c.addItem(1, tone770_, PlaylistMediaType::Audio);
            PlaylistItemSettings settings = playSettings(mode);
            settings.gotoTargetItemId = second;
            first = c.addItem(1, tone660_, PlaylistMediaType::Audio, settings);
        }
        QVERIFY(c.select(first));
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        quint64 joined = second;
        if (movedIn) {
            QVERIFY(c.waitFor(
                [&] {
                    drain(recorder, heard);
                    return playing(c) && c.player->bgmPositionMs() >= 300
                           && (movedIn == 1 || c.player->bgmJoinBegun() != 0);
                },
                10000));
            QVERIFY(c.player->bgmPositionMs() < 2500);
            const quint64 movedItem = c.addItem(1, tone880_, PlaylistMediaType::Audio);
            QVERIFY(c.model.moveItemTo(movedItem, 1));
            if (movedIn == 1)
                joined = movedItem;
        }
        QVERIFY(c.waitFor(
            [&] {
                drain(recorder, heard);
                return playing(c) && c.player->bgmPositionMs() >= 2700;
            },
            10000));
        if (guiBlocked)
            QThread::msleep(500);
        QVERIFY(c.waitFor(
            [&] {
                drain(recorder, heard);
                return c.model.bgmItemId() == joined && c.player->bgmPositionMs() >= 1000;
            },
            10000));
        // What is still on its way to the recording.
        const std::vector<float> rest = record(c, recorder, 300);
        heard.insert(heard.end(), rest.begin(), rest.end());
        c.bgm->stop();
        const QStringList completions = c.logLines(QStringLiteral("AUTO BGM completion"));
        QCOMPARE(completions.size(), 1);
        QVERIFY2(completions.first().contains(QStringLiteral("item= %1 endMode= %2")
                                                  .arg(first)
                                                  .arg(int(mode))),
                 qPrintable(completions.first()));
        QVERIFY(bgmState(c).contains(QStringLiteral("PLAYING"))
                || bgmState(c).contains(QStringLiteral("STOPPED")));
        QCOMPARE(toneSequence(heard), (QList<int>{660, movedIn == 1 ? 880 : 770}));

        // Over the whole recording on both channels: PLAY's transport fade-in, then the tones at
        // their level through the join, with no hole.
        const std::vector<double> crossings = halfCrossings(heard);
        QVERIFY2(!crossings.empty(), "the item was not heard");
        QVERIFY(heard.size() / 2 >= std::size_t(48.0 * (crossings[0] + 3900.0)));
        const QString failure = judgeCurve(
            heard, [&](double ms) { return transportCurve(ms - crossings[0] + 75.0); }, warnings,
            recorder);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    // A document ON AIR turns its pages under the BGM, added the ways the product adds a PDF:
    // its own pages, stepped by the operator forward to the end and back, or a converted video
    // whose pages turn (and dissolve) by their page time. The BGM reaches the program without a
    // hole and at one level throughout, the document's take included.
    void documentPagesUnderTheBgm_data() {
        QTest::addColumn<int>("method");
        QTest::newRow("native pages, the operator's steps") << 0;
        QTest::newRow("converted video, its page time") << 1;
    }

    void documentPagesUnderTheBgm() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(int, method);
        PdfAddSettings adding;
        adding.method = method;
        adding.pageDurationSeconds = 0.5;
        adding.crossDissolveSeconds = 0.2;
        const PdfImportResult imported = PdfImportService::importFile(
            document_, adding, 1, nullptr, nullptr, {},
            QDir(tavrin::test::scratchDirectory()).filePath(QStringLiteral("generated")));
        QVERIFY2(imported.succeeded, qPrintable(imported.errorText));
        QCOMPARE(imported.registrations.size(), 1);
        PlaylistItemRegistration registration = imported.registrations.first();
        registration.settings.startMode = PlaylistStartMode::Play;
        registration.settings.endMode = PlaylistEndMode::Stop;

        const OutputWarnings warnings;
        // The page source the controller window installs.
        tavrin::registerProgramPdfSourceManagerFactory(&makePdfSourceManager);
        PlayoutComposition c;
        tavrin::registerProgramPdfSourceManagerFactory({});
        DualDeckPlayer* player = c.controller->player();
        c.controller->setBgmControlsVisible(true);
        QVERIFY(c.waitFor([&] { return player->programAudioOutputReady(); }));
        const int bgmList = c.addPlaylist(PlaylistMode::Bgm);
        const quint64 music = c.addItem(bgmList, long660_, PlaylistMediaType::Audio,
                                        playSettings(PlaylistEndMode::Repeat));
        const quint64 document = c.model.addItems({registration}).value(0);
        QVERIFY(document != 0);

        // Recorded from before the BGM starts, as the other recordings here: a recorder joining
        // the playing sink lowers the sink's latency under the running stream, and on a loaded
        // machine such a recording began with up to 0.3 s of silence.
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        auto listen = [&](const std::function<bool()>& done) {
            return c.waitFor([&] {
                const std::vector<float> more = recorder.take();
                heard.insert(heard.end(), more.begin(), more.end());
                return done();
            });
        };
        auto listenFor = [&](int ms) {
            QElapsedTimer since;
            since.start();
            return listen([&] { return since.elapsed() >= ms; });
        };
        // Where the recording had got to at each step, for a failure to name what came before.
        QStringList steps;
        auto mark = [&](const QString& step) {
            steps.append(QStringLiteral("%1 at %2 ms").arg(step).arg(heard.size() / 96));
        };
        QVERIFY(c.select(music));
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        mark(QStringLiteral("BGM PLAY"));
        QVERIFY(listen([&] {
            return player->bgmStatus() == BgmStatus::Playing && player->bgmTransportRampEnded()
                   && player->bgmPositionMs() >= 1000;
        }));

        // The document is cued and taken while the BGM plays.
        QVERIFY(c.select(document));
        QVERIFY(listen([&] {
            return c.model.cueItemId() == document && c.model.cueState() == PlaylistCueState::Ready;
        }));
        mark(QStringLiteral("cue"));
        c.button(QStringLiteral("playlistOnAirButton"))->click();
        mark(QStringLiteral("take"));
        QCOMPARE(c.model.onAirItemId(), document);
        int pageChanges = 0;
        if (method == 0) {
            auto showing = [&](int page) {
                return c.labelText(QStringLiteral("powerPointPositionLabel"))
                       == QStringLiteral("%1 / %2").arg(page).arg(kDocumentPages);
            };
            QVERIFY(listen([&] { return showing(1); }));
            QVERIFY(listenFor(500));
            // A page every half second, to the end and two back.
            QList<int> pages;
            for (int page = 2; page <= kDocumentPages; ++page)
                pages.append(page);
            pages << kDocumentPages - 1 << kDocumentPages - 2;
            int page = 1;
            for (int target : pages) {
                const Action step = target > page ? Action::DocumentNext : Action::DocumentPrevious;
                QCOMPARE(c.execute(step), OpStatus::Invoked);
                mark(QStringLiteral("page %1").arg(target));
                QVERIFY2(listen([&] { return showing(target); }),
                         qPrintable(QString::number(target)));
                page = target;
                ++pageChanges;
                QVERIFY(listenFor(500));
            }
        } else {
            // The video plays its pages to the end, and stops there.
            qint64 reached = 0;
            QVERIFY(listen([&] { return c.controller->programIsPlaying(); }));
            QVERIFY(listen([&] {
                reached = std::max(reached, player->positionMs());
                return !c.controller->programIsPlaying();
            }));
            mark(QStringLiteral("end"));
            QVERIFY2(reached >= 500 * (kDocumentPages - 1), qPrintable(QString::number(reached)));
            pageChanges = kDocumentPages - 1;
            QVERIFY(listenFor(300));
        }
        QVERIFY(c.programMessages().isEmpty());
        QCOMPARE(player->bgmStatus(), BgmStatus::Playing);
        c.controller->bgmController()->stop();

        // The whole recording on both channels: silence until the BGM's PLAY, its 150 ms
        // transport fade-in (placed where it passes half), then the tone at its level throughout,
        // the document's take and every page included.
        const std::size_t frames = heard.size() / 2;
        const std::vector<double> crossings = halfCrossings(heard);
        QVERIFY2(!crossings.empty(), "the BGM was not heard");
        const double startMs = crossings.front() - 75.0;
        QVERIFY(double(frames) / 48.0 - startMs >= 500.0 * (pageChanges + 3));
        const QString failure = judgeCurve(
            heard, [&](double ms) { return transportCurve(ms - startMs); }, warnings, recorder);
        QVERIFY2(failure.isEmpty(),
                 qPrintable(QStringLiteral("%1 (the recording is %2 ms long, BGM heard from %3 ms; "
                                           "%4)")
                                .arg(failure)
                                .arg(frames / 48)
                                .arg(startMs, 0, 'f', 1)
                                .arg(steps.join(QStringLiteral(", ")))));
    }

    void repeatCountThenRepeatEndMode() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        PlaylistItemSettings repeat = playSettings(PlaylistEndMode::Repeat);
        repeat.repeatCount = 3;
        repeat.repeatEndMode = PlaylistRepeatEndMode::Next;
        const quint64 repeated = c.addItem(1, tone660_, PlaylistMediaType::Audio, repeat);
        const quint64 after =
            c.addItem(1, tone770_, PlaylistMediaType::Audio, playSettings(PlaylistEndMode::Stop));
        QVERIFY(c.select(repeated));
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] { return c.model.bgmItemId() == after; }, 30000));
        const QStringList completions = c.logLines(QStringLiteral("AUTO BGM completion item="));
        QCOMPARE(completions.size(), 3);
        for (const QString& line : completions)
            QVERIFY2(line.contains(QString::number(repeated)), qPrintable(line));
        // The last of the three applies the repeat-end mode next (3).
        QVERIFY2(completions.last().endsWith(QStringLiteral("3")), qPrintable(completions.last()));
        // 770 then ends with stop.
        QVERIFY(c.waitFor([&] { return !c.bgm->isActive(); }, 10000));
        const std::vector<float> samples = recorder.take();
        QCOMPARE(toneSequence(samples), (QList<int>{660, 770}));
        const std::vector<int> tones = dominantTones(samples, {660.0, 770.0, 880.0}, 4800);
        const auto passes = std::count(tones.begin(), tones.end(), 0);
        // Three passes of 3 s in 100 ms windows, clear of two (60) or four (120).
        QVERIFY2(passes >= 80 && passes <= 100, qPrintable(QString::number(passes)));
        QCOMPARE(c.bgm->activePlaylistNumber(), 0);
    }

    void gotoStandardItemStops() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        const quint64 standard = c.addItem(1, tone770_, PlaylistMediaType::Audio);
        const int bgm = c.addPlaylist(PlaylistMode::Bgm);
        PlaylistItemSettings settings = playSettings(PlaylistEndMode::Goto);
        settings.gotoTargetItemId = standard;
        QVERIFY(c.select(c.addItem(bgm, tone660_, PlaylistMediaType::Audio, settings)));
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] { return playing(c); }));
        QVERIFY(c.waitFor([&] { return !c.bgm->isActive(); }, 10000));
        QVERIFY(c.hasMessage(QStringLiteral("BGM"),
                             QStringLiteral("The BGM item transition could not be completed.")));
        QVERIFY(bgmState(c).contains(QStringLiteral("STOPPED")));
        QCOMPARE(c.player->bgmStatus(), BgmStatus::Stopped);
    }

    void skipChain_data() {
        QTest::addColumn<bool>("allGone");
        QTest::newRow("next item's file gone") << false;
        QTest::newRow("every file gone") << true;
    }

    void skipChain() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(bool, allGone);
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        const QString a = copyOf(tone660_, QStringLiteral("skip-a.wav"));
        const QString b = copyOf(tone770_, QStringLiteral("skip-b.wav"));
        const QString d = copyOf(tone880_, QStringLiteral("skip-c.wav"));
        const quint64 first = c.addItem(1, a, PlaylistMediaType::Audio,
                                        playSettings(PlaylistEndMode::Next), QStringLiteral("A"));
        const quint64 second = c.addItem(1, b, PlaylistMediaType::Audio,
                                         playSettings(PlaylistEndMode::Next), QStringLiteral("B"));
        const quint64 third = c.addItem(1, d, PlaylistMediaType::Audio,
                                        playSettings(PlaylistEndMode::Stop), QStringLiteral("C"));
        QVERIFY(c.select(first));
        if (allGone) {
            for (const QString& path : {a, b, d})
                QVERIFY(QFile::remove(path));
            QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
            QVERIFY(c.waitFor([&] {
                return c.hasMessage(QStringLiteral("BGM"),
                                    QStringLiteral("No playable item was found in the current "
                                                   "BGM playlist."));
            }));
            QVERIFY(!c.bgm->isActive());
            QVERIFY(bgmState(c).contains(QStringLiteral("STOPPED")));
            return;
        }
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        // The model looks at its files every 5 s; started right after a look, the first item
        // ends well before the next one, so it is the player that finds the file gone.
        QSignalSpy looks(&c.model, &PlaylistModel::mediaAvailabilityCheckRequested);
        QVERIFY(looks.wait(10000));
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] { return playing(c); }));
        QVERIFY(QFile::remove(b));
        QVERIFY(c.waitFor([&] { return c.model.bgmItemId() == third && playing(c); }, 20000));
        QVERIFY(c.model.itemMediaOffline(second));
        QVERIFY(c.hasMessage(QStringLiteral("BGM"), QStringLiteral("Skipped BGM item: B")));
        QVERIFY(c.waitFor([&] { return !c.bgm->isActive(); }, 10000));
        QCOMPARE(toneSequence(recorder.take()), (QList<int>{660, 880}));
    }

    // The sound server goes away: PLAY reports the unavailable output, the module waits paused,
    // and nothing crashes.
    void soundServerGone() {
        OwnSoundServer server;
        QVERIFY(server.start());
        const QByteArray shared = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", server.server().toUtf8());
        const auto restore = qScopeGuard([&] {
            if (shared.isEmpty())
                qunsetenv("PULSE_SERVER");
            else
                qputenv("PULSE_SERVER", shared);
        });
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        PlaylistItemSettings settings;
        settings.startMode = PlaylistStartMode::Pause;
        QVERIFY(c.select(c.addItem(1, long660_, PlaylistMediaType::Audio, settings)));
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] { return bgmState(c).contains(QStringLiteral("PAUSED")); }));
        server.stop();
        QVERIFY(c.waitFor([&] { return !c.player->programAudioOutputReady(); }));
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.hasMessage(QStringLiteral("SYSTEM"),
                             QStringLiteral("ON AIR audio output is unavailable.")));
        QVERIFY(c.messages.hasAudioSettingsAction());
        QVERIFY(bgmState(c).contains(QStringLiteral("PAUSED")));
        QVERIFY(c.bgm->isActive());
        c.tick();
        QVERIFY(c.bgm->isActive());
    }

    // While the output device changes, PLAY is refused with its own message; after the change
    // it plays.
    void outputDeviceChangeRefusesPlay() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        PlaylistItemSettings settings;
        settings.startMode = PlaylistStartMode::Pause;
        QVERIFY(c.select(c.addItem(1, long660_, PlaylistMediaType::Audio, settings)));
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] { return bgmState(c).contains(QStringLiteral("PAUSED")); }));
        c.player->requestProgramOutputDevice(QStringLiteral("tavrin_test_b"));
        const QString applying = QStringLiteral("settings.output.applying");
        QVERIFY(c.waitFor([&] { return c.player->programOutputDeviceStatusKey() == applying; }));
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.hasMessage(QStringLiteral("SYSTEM"),
                             QStringLiteral("ON AIR audio output is being prepared or changed.")));
        QVERIFY(c.messages.hasAudioSettingsAction());
        QVERIFY(bgmState(c).contains(QStringLiteral("PAUSED")));
        QVERIFY(c.waitFor([&] {
            return c.player->programOutputDeviceStatusKey() != applying
                   && c.player->programAudioOutputReady();
        }));
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] { return playing(c); }));
        QVERIFY(bgmState(c).contains(QStringLiteral("PLAYING")));

        // Shutting down stops at once and clears the layer; PLAY is refused from then on.
        c.bgm->shutdown();
        QVERIFY(!c.bgm->isActive());
        QCOMPARE(c.player->bgmStatus(), BgmStatus::Idle);
        QVERIFY(bgmState(c).contains(QStringLiteral("STOPPED")));
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(!c.bgm->isActive());
    }

    void manualFadeOutConfigured() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        const OutputWarnings warnings;
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        QVERIFY(c.select(c.addItem(1, long660_, PlaylistMediaType::Audio)));
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] { return playing(c); }));
        // Without the BGM fader shown the panel offers no configured fade.
        QCOMPARE(c.execute(Action::BgmFadeInConfigured), OpStatus::Rejected);
        QCOMPARE(c.execute(Action::BgmFadeOutConfigured), OpStatus::Rejected);
        QTest::mouseClick(c.button(QStringLiteral("programBgmFaderButton")), Qt::LeftButton);
        c.window.findChild<QDoubleSpinBox*>(QStringLiteral("programBgmFadeOutDurationSpinBox"))
            ->setValue(3.0);
        std::vector<float> heard = record(c, recorder, 300);
        const std::size_t before = heard.size() / 2;
        auto* fade = c.bgm->findChild<QVariantAnimation*>(QStringLiteral("bgmManualFadeAnimation"));
        QTest::mouseClick(c.button(QStringLiteral("programBgmFadeOutButton")), Qt::LeftButton);
        QCOMPARE(fade->state(), QAbstractAnimation::Running);
        QVERIFY(bgmState(c).contains(QStringLiteral("FADE OUT")));
        QVERIFY(c.waitFor([&] { return fade->state() == QAbstractAnimation::Stopped; }, 6000));
        QVERIFY2(bgmState(c).contains(QStringLiteral("PLAYING / FADED OUT (VOLUME 0)")),
                 qPrintable(bgmState(c)));
        QVERIFY(c.programPanel->bgmGain() <= 0.0001);
        const std::vector<float> fading = record(c, recorder, 300);
        heard.insert(heard.end(), fading.begin(), fading.end());
        const std::vector<double> levels = windowLevels(fading);
        const double full = median(std::vector<double>(levels.begin(), levels.begin() + 20));
        QVERIFY(full > 0.05);
        // Until the fade is down to a tenth, sound must be: no hole over 2 ms, unless a stall of
        // the host excuses it.
        std::size_t lastTenth = 0;
        for (std::size_t i = 0; i < levels.size(); ++i) {
            if (levels[i] / full > 0.1)
                lastTenth = i;
        }
        const HoleJudgement holes =
            judgeHoles(findHoles(fading, 0, lastTenth * kWindowFrames), warnings, recorder,
                       QStringLiteral("the fade"), before);
        QVERIFY2(holes.failure.isEmpty(), qPrintable(holes.failure));
        // The fader moves linearly: the slope of the level between 90 % and 10 % gives the time
        // a full fade takes, even when the first step came late on a busy machine. The time is
        // the sound's own: an excused hole holds the rest of the sound back in the recording, so
        // the blocks it touches do not count.
        const auto excused = [&](std::size_t block) {
            return std::any_of(holes.excused.begin(), holes.excused.end(), [&](const Hole& hole) {
                return hole.frame < (block + 1) * kWindowFrames
                       && block * kWindowFrames < hole.frame + hole.frames;
            });
        };
        double sumX = 0.0, sumY = 0.0, sumXX = 0.0, sumXY = 0.0;
        int count = 0;
        int holeBlocks = 0;
        std::size_t silentAt = levels.size();
        for (std::size_t i = 0; i < levels.size(); ++i) {
            const double y = levels[i] / full;
            if (excused(i)) {
                ++holeBlocks;
                continue;
            }
            if (y < 0.9 && y > 0.1) {
                const double x = double(int(i) - holeBlocks) * 10.0;
                sumX += x;
                sumY += y;
                sumXX += x * x;
                sumXY += x * y;
                ++count;
            }
            if (silentAt == levels.size() && y <= 0.001)
                silentAt = i;
        }
        QVERIFY(count > 100);
        QVERIFY(silentAt < levels.size());
        const double slope = (count * sumXY - sumX * sumY) / (count * sumXX - sumX * sumX);
        const int fadeMs = int(std::lround(-1.0 / slope));
        QVERIFY2(std::abs(fadeMs - 3000) <= 150, qPrintable(QString::number(fadeMs)));
        // The whole recording on both channels: PLAY's transport fade-in, full, and the fader's
        // 3 s straight line down to silence, each placed where it passes half.
        const std::vector<double> tone = toneLevels(heard, 660.0, 1000.0, kWindowFrames);
        const std::size_t fadeBlock = before / kWindowFrames;
        QVERIFY(fadeBlock >= 25);
        const double steady =
            median(std::vector<double>(tone.begin() + std::ptrdiff_t(fadeBlock - 25),
                                       tone.begin() + std::ptrdiff_t(fadeBlock)));
        const FadeReading line = readLinearFade(tone, 10.0, steady, 3000.0, false, fadeBlock);
        QVERIFY2(line.found, "the fade was not heard");
        const QString failure = fadedOutBreaks(heard, line.startMs, 3000.0, warnings, recorder);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    // The levels of 10 ms blocks from `fromMs` on, every other one, in percent of `full`.
    static QString profileFrom(const std::vector<double>& levels, double full, double fromMs,
                               double lengthMs) {
        QStringList shown;
        for (double ms = std::max(0.0, fromMs); ms < fromMs + lengthMs; ms += 20.0) {
            const std::size_t block = std::size_t(ms / 10.0);
            if (block >= levels.size())
                break;
            shown << QString::number(std::lround(100.0 * levels[block] / full));
        }
        return shown.join(' ');
    }

    // A manual fade-out runs on the audio side: with the GUI thread blocked for 600 ms half way,
    // the sound in 10 ms blocks stays within 1 dB of its straight line, reaches silence within a
    // frame of its time and never steps further than the tone does; the fader ends at silence.
    void manualFadeRunsOnTheMediaClock() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        const OutputWarnings warnings;
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        QVERIFY(c.select(c.addItem(1, long660_, PlaylistMediaType::Audio)));
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] { return playing(c); }));
        std::vector<float> heard = record(c, recorder, 700);
        const std::size_t startFrame = heard.size() / 2;
        auto* fade = c.bgm->findChild<QVariantAnimation*>(QStringLiteral("bgmManualFadeAnimation"));
        QCOMPARE(c.execute(Action::BgmFadeOut, qint64(1000)), OpStatus::Invoked);
        QCOMPARE(fade->state(), QAbstractAnimation::Running);
        const std::shared_ptr<GuiBlock> block = blockGuiThreadLater(200, 600);
        QVERIFY(c.waitFor([&] { return block->done(); }));
        QVERIFY(c.waitFor([&] { return fade->state() == QAbstractAnimation::Stopped; }));
        const std::vector<float> rest = record(c, recorder, 500);
        heard.insert(heard.end(), rest.begin(), rest.end());
        QVERIFY(c.programPanel->bgmGain() <= 0.0001);
        QVERIFY2(bgmState(c).contains(QStringLiteral("PLAYING / FADED OUT (VOLUME 0)")),
                 qPrintable(bgmState(c)));

        const std::vector<double> levels = toneLevels(heard, 660.0, 1000.0, kWindowFrames);
        const double full = median(
            std::vector<double>(levels.begin() + std::ptrdiff_t(startFrame / kWindowFrames - 30),
                                levels.begin() + std::ptrdiff_t(startFrame / kWindowFrames - 5)));
        QVERIFY2(full > 0.05, qPrintable(QString::number(full)));
        // The fade may end a frame (40 ms at 25 fps) early or late: near silence that is many dB,
        // so differences that timing explains are left out of the shape.
        const FadeReading reading =
            readLinearFade(levels, 10.0, full, 1000.0, false, startFrame / kWindowFrames, 30.0,
                           40.0, holeExcuse(warnings, recorder, QStringLiteral("the fade")));
        const QString described =
            QStringLiteral(
                "half at %1 ms, worst %2 dB at %3 ms, silent at "
                "%4 ms for an end at %5 ms")
                .arg(reading.halfMs)
                .arg(reading.worstDb)
                .arg(reading.worstAtMs)
                .arg(reading.reachedMs)
                .arg(reading.endMs)
            + QStringLiteral(
                  "; holes read with the fade %1, excused %2; levels (percent of full) every 20 ms "
                  "from the start: %3")
                  .arg(reading.countedHoles.size())
                  .arg(reading.excusedHoles.size())
                  .arg(profileFrom(levels, full, reading.startMs - 100.0, 1400.0));
        QVERIFY2(reading.found && std::abs(reading.worstDb) <= 1.0, qPrintable(described));
        // From the steady sound before the fade to where it is last at a tenth, sound must be.
        std::size_t lastTenth = levels.size();
        while (lastTenth > 0 && levels[lastTenth - 1] < full * 0.1)
            --lastTenth;
        const HoleJudgement holes =
            judgeHoles(findHoles(heard, startFrame - 48000 / 4, lastTenth * kWindowFrames),
                       warnings, recorder, QStringLiteral("the fade"));
        QVERIFY2(holes.failure.isEmpty(), qPrintable(holes.failure));
        QVERIFY2(std::abs(reading.reachedMs - reading.endMs) <= 40.0, qPrintable(described));
        QVERIFY2(reading.startMs >= double(startFrame) / 48.0 - 10.0, qPrintable(described));
        const double own = largestStep(heard, startFrame - 48000 / 4, startFrame);
        const double stepped = tavrin::test::player::largestStepBesideExcusedHoles(
            heard, reading.startMs - 50.0, reading.startMs + 1150.0, reading, holes.excused);
        QVERIFY2(stepped <= own * 1.05 + full / 48000.0,
                 qPrintable(
                     QStringLiteral("a step of %1 where the tone steps %2").arg(stepped).arg(own)));
        // The whole recording on both channels.
        const QString failure = fadedOutBreaks(heard, reading.startMs, 1000.0, warnings, recorder);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    void manualFadeRules() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        QVERIFY(c.select(c.addItem(1, long660_, PlaylistMediaType::Audio)));
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] { return playing(c); }));
        auto* fade = c.bgm->findChild<QVariantAnimation*>(QStringLiteral("bgmManualFadeAnimation"));

        // A fade-in from +4 dB ends at unity; short durations run 100 ms.
        QCOMPARE(c.operations.execute(Action::SetBgmVolume, 40).status(), OpStatus::Invoked);
        QVERIFY(c.programPanel->bgmGain() > 1.5);
        QCOMPARE(c.execute(Action::BgmFadeIn, qint64(10)), OpStatus::Invoked);
        QCOMPARE(fade->duration(), 100);
        QVERIFY(c.waitFor([&] { return fade->state() == QAbstractAnimation::Stopped; }));
        QVERIFY(std::abs(c.programPanel->bgmGain() - 1.0) < 0.01);

        // Moving the fader stops a fade where the fader now stands.
        QCOMPARE(c.execute(Action::BgmFadeOut, qint64(120000)), OpStatus::Invoked);
        QCOMPARE(fade->duration(), 60000);
        QVERIFY(bgmState(c).contains(QStringLiteral("FADE OUT")));
        QCOMPARE(c.operations.execute(Action::SetBgmVolume, -100).status(), OpStatus::Invoked);
        QCOMPARE(fade->state(), QAbstractAnimation::Stopped);
        QVERIFY(!bgmState(c).contains(QStringLiteral("FADE")));
        const double moved = c.programPanel->bgmGain();
        QVERIFY(std::abs(moved - std::pow(10.0, -0.5)) < 0.01);

        // A manual fade started during a transport fade starts from what is heard: the fader
        // takes over the transport level and the pause is dropped. The pause fades over 2 s
        // here, so that a loaded machine cannot let this thread miss it.
        QTimer* transport = transportFade(c);
        c.bgm->setTransportFadeDurationMs(2000);
        QTest::mouseClick(c.button(QStringLiteral("programBgmPauseButton")), Qt::LeftButton);
        QVERIFY(transportGainOnceBelow(c, 0.7) > 0.0);
        QCOMPARE(c.execute(Action::BgmFadeOut, qint64(5000)), OpStatus::Invoked);
        QVERIFY(!transport->isActive());
        c.bgm->setTransportFadeDurationMs(150);
        const double folded = c.programPanel->bgmGain();
        QVERIFY2(folded < moved * 0.9 && folded > 0.0, qPrintable(QString::number(folded)));
        // The fader shows the level in its own steps.
        QVERIFY(std::abs(fade->startValue().toDouble() / folded - 1.0) < 0.02);
        QCOMPARE(c.player->bgmStatus(), BgmStatus::Playing);
        QVERIFY(bgmState(c).contains(QStringLiteral("PLAYING / FADE OUT")));
        QCOMPARE(c.operations.execute(Action::ResetBgmVolume).status(), OpStatus::Invoked);
        QCOMPARE(fade->state(), QAbstractAnimation::Stopped);

        auto* module = c.window.findChild<QWidget*>(QStringLiteral("programBgmControlModule"));
        // Hiding requested while BGM runs waits for the stop; showing again cancels that.
        c.bgm->setControlsVisibleRequested(false);
        QVERIFY(c.hasMessage(QStringLiteral("BGM"),
                             QStringLiteral("The BGM controls will be hidden after BGM stops.")));
        QVERIFY(module->isVisibleTo(&c.window));
        c.bgm->setControlsVisibleRequested(true);
        QCOMPARE(c.execute(Action::BgmStop), OpStatus::Invoked);
        QVERIFY(c.waitFor([&] { return !c.bgm->isActive(); }));
        QVERIFY(module->isVisibleTo(&c.window));

        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] { return playing(c); }));
        c.bgm->setControlsVisibleRequested(false);
        QVERIFY(module->isVisibleTo(&c.window));
        // With the controls hidden: fade-ins are refused, fade-outs still allowed.
        QCOMPARE(c.execute(Action::BgmFadeIn, qint64(500)), OpStatus::Rejected);
        QCOMPARE(c.execute(Action::BgmFadeOut, qint64(100)), OpStatus::Invoked);
        QVERIFY(c.waitFor([&] { return fade->state() == QAbstractAnimation::Stopped; }));
        QVERIFY(bgmState(c).contains(QStringLiteral("PLAYING / FADED OUT (VOLUME 0)")));
        // PLAY is refused too; the module goes when BGM stops.
        c.clearCaptured();
        QCOMPARE(c.execute(Action::BgmStop), OpStatus::Invoked);
        QVERIFY(c.waitFor([&] { return !c.bgm->isActive(); }));
        QVERIFY(!module->isVisibleTo(&c.window));
        QCOMPARE(c.execute(Action::BgmPlay), OpStatus::Invoked);
        QVERIFY(!c.bgm->isActive());
        QVERIFY(c.shown().isEmpty());
    }

    void signalLampHoldTimes() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        const QString clip = makeClippingToneThenSilence();
        QVERIFY(!clip.isEmpty());
        QVERIFY(c.select(c.addItem(1, clip, PlaylistMediaType::Audio)));
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] { return playing(c); }));
        auto* lamp = c.window.findChild<QLabel*>(QStringLiteral("programBgmSignalIndicator"));
        double loudestDb = -100.0;
        bool clipped = false;
        const bool lit = c.waitFor([&] {
            const ProgramAudioLevel level = c.player->bgmSignalLevel();
            loudestDb = std::max({loudestDb, level.leftDb, level.rightDb});
            clipped = clipped || level.fullScale;
            return lamp->property("active").toBool() && lamp->property("clipped").toBool();
        });
        QVERIFY2(lit, qPrintable(QStringLiteral("loudest %1 dB, clipped %2, position %3")
                                     .arg(loudestDb)
                                     .arg(clipped)
                                     .arg(c.player->bgmPositionMs())));
        // Polled faster than the composition, to see when the level ends and the lamps go out.
        QElapsedTimer clock;
        clock.start();
        qint64 lastSignal = -1;
        qint64 lastClip = -1;
        qint64 signalOff = -1;
        qint64 clipOff = -1;
        QVERIFY(c.waitFor(
            [&] {
                const ProgramAudioLevel level = c.player->bgmSignalLevel();
                if (std::max(level.leftDb, level.rightDb) > -60.0)
                    lastSignal = clock.elapsed();
                if (level.fullScale)
                    lastClip = clock.elapsed();
                c.bgm->update();
                if (signalOff < 0 && !lamp->property("active").toBool())
                    signalOff = clock.elapsed();
                if (clipOff < 0 && !lamp->property("clipped").toBool())
                    clipOff = clock.elapsed();
                return signalOff >= 0 && clipOff >= 0;
            },
            5000));
        QVERIFY(lastSignal >= 0 && lastClip >= 0);
        QVERIFY2(signalOff - lastSignal >= 250 - 1 && signalOff - lastSignal <= 250 + 100,
                 qPrintable(QStringLiteral("%1 %2").arg(lastSignal).arg(signalOff)));
        QVERIFY2(clipOff - lastClip >= 500 - 1 && clipOff - lastClip <= 500 + 100,
                 qPrintable(QStringLiteral("%1 %2").arg(lastClip).arg(clipOff)));
    }

    // In every skin the BGM SIG lamp shows lit while BGM sound is there, as the ITEM SIG lamp does
    // for an item's sound, and unlit once it has gone. BGM sound alone lights no ITEM SIG.
    void signalLampShowsTheBgmSound() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        QVERIFY(c.select(c.addItem(1, long660_, PlaylistMediaType::Audio)));
        auto* lamp = c.window.findChild<QLabel*>(QStringLiteral("programBgmSignalIndicator"));
        auto* itemLamp = c.window.findChild<QLabel*>(QStringLiteral("programItemInputSignal"));
        QVERIFY(lamp && itemLamp);
        // The lamp's face beside its legend.
        const auto face = [](QLabel* label) {
            return label->grab().toImage().pixelColor(3, label->height() / 2);
        };
        const QStringList skins{QStringLiteral("hardware"), QStringLiteral("material-dark"),
                                QStringLiteral("tavrin-clasic")};
        // The ITEM SIG lamp's faces in a skin, lit and unlit.
        const auto itemFaces = [&] {
            c.programPanel->setInputSignalAppearance(true, false);
            const QColor lit = face(itemLamp);
            c.programPanel->setInputSignalAppearance(false, false);
            return std::make_pair(lit, face(itemLamp));
        };

        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] { return playing(c) && lamp->property("active").toBool(); }));
        QVERIFY(!itemLamp->property("signalActive").toBool());
        for (const QString& skin : skins) {
            QString error;
            QVERIFY2(tavrin::applyControllerSkin(*qApp, skin, &error), qPrintable(error));
            const QColor lit = face(lamp);
            const auto [itemLit, itemUnlit] = itemFaces();
            QVERIFY2(lit == itemLit && lit != itemUnlit,
                     qPrintable(QStringLiteral("%1: BGM SIG %2, ITEM SIG lit %3, unlit %4")
                                    .arg(skin, lit.name(), itemLit.name(), itemUnlit.name())));
        }

        c.bgm->stop();
        QVERIFY(c.waitFor([&] { return !c.bgm->isActive() && !lamp->property("active").toBool(); }));
        for (const QString& skin : skins) {
            QString error;
            QVERIFY2(tavrin::applyControllerSkin(*qApp, skin, &error), qPrintable(error));
            const QColor unlit = face(lamp);
            const auto [itemLit, itemUnlit] = itemFaces();
            QVERIFY2(unlit == itemUnlit,
                     qPrintable(QStringLiteral("%1: BGM SIG %2, ITEM SIG unlit %3")
                                    .arg(skin, unlit.name(), itemUnlit.name())));
        }
    }
};

TAVRIN_TEST(TestBgmPlayoutController)
#include "tst_bgm_playout_controller.moc"
