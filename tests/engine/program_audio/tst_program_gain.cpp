#include "common/tavrin_test.h"

#include "audio_test_support.h"
#include "levels/program_levels.h"
#include "program_audio/program_gain.h"

#include <gst/gst.h>

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

using namespace tavrin::test::audio;
using tavrin::levels::LevelRamp;
using tavrin::levels::RampCurve;
namespace gain = tavrin::gain;

namespace {

constexpr int64_t kMs = 1000000;
constexpr double kLevel = 0.5;

// A live constant level through a gain stage into a clocked sink that keeps every sample's gain
// (the sample over the constant level) with its time on the media clock.
struct GainFixture {
    GstElement* pipeline = nullptr;
    GstElement* stage = nullptr;
    std::mutex lock;
    std::vector<std::pair<int64_t, double>> gains;

    GainFixture() {
        // A 0.1 Hz square wave holds one level for five seconds.
        pipeline = parsePipeline(QStringLiteral(
            "audiotestsrc is-live=true wave=square freq=0.1 volume=0.5 samplesperbuffer=480 ! "
            "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! "
            "tavringain name=stage ! fakesink name=sink sync=true signal-handoffs=true"));
        if (!pipeline)
            return;
        stage = gst_bin_get_by_name(GST_BIN(pipeline), "stage");
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        g_signal_connect(sink, "handoff", G_CALLBACK(&GainFixture::handoff), this);
        gst_object_unref(sink);
    }

    ~GainFixture() {
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(stage);
            gst_object_unref(pipeline);
        }
    }

    static void handoff(GstElement* sink, GstBuffer* buffer, GstPad* pad, gpointer data) {
        auto* self = static_cast<GainFixture*>(data);
        GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
        if (!event || !GST_BUFFER_PTS_IS_VALID(buffer)) {
            if (event)
                gst_event_unref(event);
            return;
        }
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(event, &segment);
        const int64_t start =
            int64_t(gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer))
                    + gst_element_get_base_time(sink));
        gst_event_unref(event);
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
            return;
        const auto* samples = reinterpret_cast<const float*>(map.data);
        const std::size_t frames = map.size / (2 * sizeof(float));
        std::lock_guard guard(self->lock);
        for (std::size_t i = 0; i < frames; ++i)
            self->gains.emplace_back(start + int64_t(double(i) * 1e9 / 48000.0),
                                     double(samples[2 * i]) / kLevel);
        gst_buffer_unmap(buffer, &map);
    }

    bool play() {
        return gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE
               && waitFor([this] { return sampleCount() > 4800; });
    }
    std::size_t sampleCount() {
        std::lock_guard guard(lock);
        return gains.size();
    }
    int64_t lastTime() {
        std::lock_guard guard(lock);
        return gains.empty() ? 0 : gains.back().first;
    }
    // The gain heard at `timeNs` (the sample nearest it).
    double gainAt(int64_t timeNs) {
        std::lock_guard guard(lock);
        double found = -1.0;
        int64_t best = INT64_MAX;
        for (const auto& [time, value] : gains) {
            if (std::llabs(time - timeNs) < best) {
                best = std::llabs(time - timeNs);
                found = value;
            }
        }
        return found;
    }
    // The largest change between neighbouring samples after `fromNs`.
    double largestStep(int64_t fromNs) {
        std::lock_guard guard(lock);
        double largest = 0.0;
        for (std::size_t i = 1; i < gains.size(); ++i)
            if (gains[i].first >= fromNs)
                largest = std::max(largest, std::abs(gains[i].second - gains[i - 1].second));
        return largest;
    }
    template <typename Done>
    static bool waitFor(Done done) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > 20000)
                return false;
            QThread::msleep(5);
        }
        return true;
    }
    int64_t now() const {
        GstClock* clock = gst_element_get_clock(pipeline);
        const int64_t time = clock ? int64_t(gst_clock_get_time(clock)) : 0;
        if (clock)
            gst_object_unref(clock);
        return time;
    }
};

}  // namespace

// The program's gain stage: its own fades sample by sample on the media clock, the program's
// records it reads (a deck's share of a take, the item fade, fade to black), and changes from
// other threads while buffers flow.
class TestProgramGain : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { initializeEngineAudio(); }

    void fadesSampleBySample_data() {
        QTest::addColumn<int>("curve");
        QTest::addColumn<double>("to");
        QTest::newRow("linear down") << int(RampCurve::Linear) << 0.0;
        QTest::newRow("eased up") << int(RampCurve::InOutSine) << 1.0;
    }

    void fadesSampleBySample() {
        QFETCH(int, curve);
        QFETCH(double, to);
        GainFixture f;
        QVERIFY(f.pipeline);
        const double from = 1.0 - to;
        gain::setLevel(f.stage, from);
        QVERIFY(f.play());
        const int64_t start = f.now() + 100 * kMs;
        gain::Fade fade;
        fade.to = to;
        fade.startNs = start;
        fade.durationNs = 200 * kMs;
        fade.curve = RampCurve(curve);
        std::atomic<bool> finished{false};
        QVERIFY(gain::fade(f.stage, fade, [&finished] { finished = true; }));
        QVERIFY(GainFixture::waitFor([&] { return finished.load(); }));
        // Not a sample before its end: the stage has given out the whole fade.
        QVERIFY(f.lastTime() >= start + 200 * kMs - 10 * kMs);
        QVERIFY(GainFixture::waitFor([&] { return f.lastTime() > start + 300 * kMs; }));
        const LevelRamp expected{float(from), float(to), start, 200 * kMs, RampCurve(curve)};
        for (int64_t at = start - 50 * kMs; at <= start + 250 * kMs; at += 5 * kMs)
            QVERIFY2(std::abs(f.gainAt(at) - expected.at(at)) < 0.003,
                     qPrintable(QStringLiteral("at %1 ms: %2, expected %3")
                                    .arg((at - start) / kMs)
                                    .arg(f.gainAt(at))
                                    .arg(expected.at(at))));
        QCOMPARE(gain::levelReached(f.stage), to);
        QVERIFY(gain::fadeFinished(f.stage));
    }

    void aGivenStartingLevelIsApproachedNeverStepped() {
        GainFixture f;
        QVERIFY(f.pipeline);
        QVERIFY(f.play());
        const int64_t start = f.now() + 50 * kMs;
        gain::Fade fade;
        fade.from = 0.0;
        fade.to = 1.0;
        fade.startNs = start;
        fade.durationNs = 100 * kMs;
        QVERIFY(gain::fade(f.stage, fade));
        QVERIFY(GainFixture::waitFor([&] { return f.lastTime() > start + 200 * kMs; }));
        // Down to 0 through the take ramp, then up over the fade: no sample jumps more than the
        // take ramp moves in one sample (1 / 960).
        QVERIFY2(f.largestStep(start - 10 * kMs) < 0.0011,
                 qPrintable(QString::number(f.largestStep(start - 10 * kMs))));
        QVERIFY(f.gainAt(start + 20 * kMs) < 0.01);
    }

    void withoutARunningClockTheLevelIsSetAtOnce() {
        GainFixture f;
        QVERIFY(f.pipeline);
        gain::Fade fade;
        fade.to = 0.25;
        fade.durationNs = 100 * kMs;
        bool ran = false;
        QVERIFY(!gain::fade(f.stage, fade, [&ran] { ran = true; }));
        QCOMPARE(gain::target(f.stage), 0.25);
        QVERIFY(gain::fadeFinished(f.stage));
        double property = 0.0;
        g_object_get(f.stage, "volume", &property, nullptr);
        QCOMPARE(property, 0.25);
        QVERIFY(!ran);
    }

    // A source that starts again (a layer played after a pause): the fade begins with its first
    // audio, from the level the stage is at or from a given level held until then, whatever the
    // level was before.
    void aFadeWaitingForItsAudioBeginsWithIt_data() {
        QTest::addColumn<double>("before");
        QTest::addColumn<double>("from");
        QTest::newRow("from the level reached") << 0.0 << std::nan("");
        QTest::newRow("from a given level") << 1.0 << 0.0;
    }

    void aFadeWaitingForItsAudioBeginsWithIt() {
        QFETCH(double, before);
        QFETCH(double, from);
        GainFixture f;
        QVERIFY(f.pipeline);
        gain::setLevel(f.stage, before);
        QVERIFY(f.play());
        QVERIFY(gst_element_set_state(f.pipeline, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE);
        QThread::msleep(50);
        QVERIFY(gst_element_set_state(f.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        gain::Fade fade;
        fade.from = from;
        fade.to = 1.0;
        fade.durationNs = 20 * kMs;
        fade.waitForAudio = true;
        // Told now, the audio comes when the source gives it: the fade starts there.
        const int64_t told = f.now();
        QVERIFY(gain::fade(f.stage, fade));
        QVERIFY(GainFixture::waitFor([&] { return f.lastTime() > told + 200 * kMs; }));
        int64_t first = -1;
        double firstGain = -1.0;
        {
            std::lock_guard guard(f.lock);
            for (const auto& [time, value] : f.gains) {
                if (time >= told) {
                    first = time;
                    firstGain = value;
                    break;
                }
            }
        }
        QVERIFY(first >= 0);
        QVERIFY2(firstGain < 0.01, qPrintable(QString::number(firstGain)));
        // Without a given level nothing steps from well before; with one, from its audio on.
        const int64_t smoothFrom = std::isnan(from) ? told - 100 * kMs : first + 1;
        QVERIFY2(f.largestStep(smoothFrom) < 0.0011,
                 qPrintable(QString::number(f.largestStep(smoothFrom))));
        QCOMPARE(gain::levelReached(f.stage), 1.0);
    }

    void deckStagesReadTheProgramRecords_data() {
        QTest::addColumn<int>("role");
        QTest::addColumn<int>("deck");
        QTest::newRow("incoming take") << int(gain::Role::DeckTake) << 1;
        QTest::newRow("leaving take") << int(gain::Role::DeckTake) << 0;
        QTest::newRow("item fade") << int(gain::Role::DeckFade) << 1;
        QTest::newRow("fade to black") << int(gain::Role::Ftb) << -1;
    }

    void deckStagesReadTheProgramRecords() {
        QFETCH(int, role);
        QFETCH(int, deck);
        GainFixture f;
        QVERIFY(f.pipeline);
        auto levels = std::make_shared<tavrin::levels::ProgramLevels>();
        gain::setRole(f.stage, gain::Role(role), deck, levels);
        // Deck 0 on air before the test's record.
        tavrin::levels::TakeRecord first;
        first.upper = first.incoming = 0;
        first.mix = LevelRamp::step(1.0f, 1.0f, 0);
        levels->setTake(first);
        // Deck 1 was taken at level 0, as a take of an item that fades in leaves it.
        levels->setItemFade(1, LevelRamp::step(0.0f, 0.0f, 0));
        QVERIFY(f.play());
        const int64_t at = f.now() + 100 * kMs;
        // Written once, read by the stage: a crossfade from deck 0 to deck 1, the item fade of
        // deck 1 and fade to black, each over 200 ms.
        const LevelRamp rising{0.0f, 1.0f, at, 200 * kMs, RampCurve::Linear};
        tavrin::levels::TakeRecord take;
        take.upper = take.incoming = 1;
        take.lower = take.leaving = 0;
        take.mix = rising;
        levels->setTake(take);
        levels->setItemFade(1, rising);
        levels->setFtb(rising);
        QVERIFY(GainFixture::waitFor([&] { return f.lastTime() > at + 300 * kMs; }));
        const bool falls = gain::Role(role) == gain::Role::Ftb
                           || (gain::Role(role) == gain::Role::DeckTake && deck == 0);
        for (int64_t t = at - 50 * kMs; t <= at + 250 * kMs; t += 10 * kMs) {
            const double expected = falls ? 1.0 - rising.at(t) : rising.at(t);
            QVERIFY2(std::abs(f.gainAt(t) - expected) < 0.003,
                     qPrintable(QStringLiteral("at %1 ms: %2, expected %3")
                                    .arg((t - at) / kMs)
                                    .arg(f.gainAt(t))
                                    .arg(expected)));
        }
    }

    // Deck 0 on air with a switch to deck 1 armed at its end; deck 0's take is written after the
    // switch and starts before it (its sound taken again at its level). The switch is deck 1's and
    // stays: each deck's stage gives out the switch at its moment, every sample judged.
    void anotherDecksLaterTakeLeavesAnArmedSwitch_data() {
        QTest::addColumn<int>("deck");
        QTest::newRow("incoming deck") << 1;
        QTest::newRow("leaving deck") << 0;
    }
    void anotherDecksLaterTakeLeavesAnArmedSwitch() {
        QFETCH(int, deck);
        GainFixture f;
        QVERIFY(f.pipeline);
        auto levels = std::make_shared<tavrin::levels::ProgramLevels>();
        gain::setRole(f.stage, gain::Role::DeckTake, deck, levels);
        tavrin::levels::TakeRecord onAir;
        onAir.ownerDeck = onAir.upper = onAir.incoming = 0;
        onAir.mix = LevelRamp::step(1.0f, 1.0f, 0);
        levels->setTake(onAir);
        QVERIFY(f.play());
        const int64_t at = f.now() + 100 * kMs;
        const int64_t switchAt = at + 300 * kMs;
        tavrin::levels::TakeRecord armed;
        armed.ownerDeck = armed.upper = armed.incoming = 1;
        armed.lower = armed.leaving = 0;
        armed.joinsAtStart = true;
        armed.mix = LevelRamp::step(0.0f, 1.0f, switchAt);
        levels->setTake(armed);
        tavrin::levels::TakeRecord again = onAir;
        again.joinsAtStart = true;
        again.mix = LevelRamp::step(1.0f, 1.0f, at);
        levels->setTake(again);
        QVERIFY(GainFixture::waitFor([&] { return f.lastTime() > switchAt + 300 * kMs; }));
        // Deck 1 joins in full at the switch; deck 0 goes through the take ramp from there.
        const auto expected = [&](int64_t t) {
            const double into =
                std::clamp(double(t - switchAt) / double(tavrin::levels::kTakeRampNs), 0.0, 1.0);
            return deck == 1 ? (t >= switchAt ? 1.0 : 0.0) : 1.0 - into;
        };
        std::lock_guard guard(f.lock);
        int judged = 0;
        for (const auto& [t, heard] : f.gains) {
            if (t < at - 50 * kMs || t > switchAt + 250 * kMs || std::llabs(t - switchAt) < 100000)
                continue;
            ++judged;
            QVERIFY2(std::abs(heard - expected(t)) < 0.003,
                     qPrintable(QStringLiteral("at %1 ms from the switch: %2, expected %3")
                                    .arg(double(t - switchAt) / 1e6)
                                    .arg(heard)
                                    .arg(expected(t))));
        }
        // Every sample of the 600 ms but those beside the switch.
        QVERIFY2(judged > 28000, qPrintable(QString::number(judged)));
    }

    // A stage keeps its own level on the board it reads, carrying what was set before, and gives
    // the slot back when it goes: a board that outlives many pipelines never runs out.
    void ownLevelIsKeptOnTheBoard() {
        auto levels = std::make_shared<tavrin::levels::ProgramLevels>();
        for (int round = 0; round < 2 * tavrin::levels::ProgramLevels::kGainSlots; ++round) {
            GstElement* stage = gst_element_factory_make("tavringain", nullptr);
            QVERIFY(stage);
            gst_object_ref_sink(stage);
            g_object_set(stage, "volume", 0.25, nullptr);
            gain::setRole(stage, gain::Role::Own, -1, levels);
            QCOMPARE(gain::target(stage), 0.25);
            int onBoard = 0;
            for (int slot = 0; slot < tavrin::levels::ProgramLevels::kGainSlots; ++slot) {
                const auto history = levels->gainLevels(slot);
                const auto* newest = history.newest();
                onBoard += newest && newest->level.to == 0.25f ? 1 : 0;
            }
            QCOMPARE(onBoard, 1);
            gain::setLevel(stage, 0.5);
            gst_object_unref(stage);
        }
        QVERIFY(levels->addGain(1.0f) >= 0);
    }

    void aCutComesInWithTheIncomingDecksFirstAudio() {
        GainFixture f;
        QVERIFY(f.pipeline);
        auto levels = std::make_shared<tavrin::levels::ProgramLevels>();
        gain::setRole(f.stage, gain::Role::DeckTake, 1, levels);
        // Deck 0 on air: this deck is silent until the cut.
        tavrin::levels::TakeRecord first;
        first.upper = first.incoming = 0;
        first.mix = LevelRamp::step(1.0f, 1.0f, 0);
        levels->setTake(first);
        // The cut is due before the deck's audio reaches the stage: its sound ramps in from that
        // audio.
        tavrin::levels::TakeRecord take;
        take.upper = take.incoming = 1;
        take.lower = take.leaving = 0;
        take.mix = LevelRamp::step(0.0f, 1.0f, 0);
        QVERIFY(f.play());
        take.mix.startNs = f.now() - 500 * kMs;
        levels->setTake(take);
        QVERIFY(GainFixture::waitFor([&] { return f.sampleCount() > 48000; }));
        QVERIFY2(f.largestStep(0) < 0.0011, qPrintable(QString::number(f.largestStep(0))));
    }
};

TAVRIN_TEST(TestProgramGain)
#include "tst_program_gain.moc"
