#include "common/tavrin_test.h"
#include "deck_test_support.h"

#include "decks/deck_audio_end_ramp.h"
#include "decks/deck_rate_change.h"
#include "decks/deck_tempo_queue.h"

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <QtTest>

#include <algorithm>
#include <cmath>
#include <vector>

using tavrin::decks::DeckRateChanges;
using tavrin::decks::DeckTempoQueue;

namespace {

constexpr int kRate = 48000;
constexpr const char* kCaps = "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved";

GstClockTime frameTime(quint64 frame) {
    return gst_util_uint64_scale_int(frame, GST_SECOND, kRate);
}

// Sound whose every sample is its own frame number (exact in a float up to 2^24), so that what
// the tempo change gives out tells where in its input it read.
GstBuffer* countingFrames(quint64 first, quint64 frames) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, frames * 2 * sizeof(float), nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    auto* samples = reinterpret_cast<float*>(map.data);
    for (quint64 i = 0; i < frames; ++i)
        samples[2 * i] = samples[2 * i + 1] = float(first + i);
    gst_buffer_unmap(buffer, &map);
    GST_BUFFER_PTS(buffer) = frameTime(first);
    GST_BUFFER_DURATION(buffer) = frameTime(first + frames) - frameTime(first);
    return buffer;
}

GstEvent* segmentAt(double rate, quint64 startFrame, GstClockTime stop = GST_CLOCK_TIME_NONE) {
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    segment.rate = rate;
    segment.start = segment.time = segment.position = frameTime(startFrame);
    segment.stop = stop;
    return gst_event_new_segment(&segment);
}

// What leaves an element, buffers and segments in their order.
struct Output {
    struct Piece {
        GstSegment segment;
        GstClockTime pts = GST_CLOCK_TIME_NONE;
        std::vector<float> left;
    };
    GstSegment segment{};
    std::vector<Piece> pieces;
    int segments = 0;

    static GstPadProbeReturn record(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* output = static_cast<Output*>(data);
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            Piece piece{output->segment, GST_BUFFER_PTS(buffer), {}};
            GstMapInfo map;
            gst_buffer_map(buffer, &map, GST_MAP_READ);
            const auto* samples = reinterpret_cast<const float*>(map.data);
            for (gsize i = 0; i < map.size / (2 * sizeof(float)); ++i)
                piece.left.push_back(samples[2 * i]);
            gst_buffer_unmap(buffer, &map);
            if (!piece.left.empty())
                output->pieces.push_back(std::move(piece));
        } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_SEGMENT) {
            gst_event_copy_segment(GST_PAD_PROBE_INFO_EVENT(info), &output->segment);
            ++output->segments;
        }
        return GST_PAD_PROBE_OK;
    }

    void attach(GstElement* element) {
        GstPad* pad = gst_element_get_static_pad(element, "src");
        gst_pad_add_probe(
            pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
            record, this, nullptr);
        gst_object_unref(pad);
    }
};

GstClockTime runningTime(const Output::Piece& piece, quint64 frameInPiece) {
    return gst_segment_to_running_time(&piece.segment, GST_FORMAT_TIME,
                                       piece.pts + frameTime(frameInPiece));
}

// Where the sound that left the tempo change breaks: a gap or an overlap between its pieces, a
// segment of a new rate that does not start where the sound before it ended (the program's sink
// would start the sound over), or a stride that does not play its input at the time its segment
// gives that input. Counts the segments of a new rate in `joins`.
QString breaks(const Output& output, int& joins) {
    if (output.pieces.empty())
        return QStringLiteral("no sound");
    GstClockTime end = runningTime(output.pieces.front(), 0);
    double rateBefore = output.pieces.front().segment.applied_rate;
    for (const Output::Piece& piece : output.pieces) {
        const GstClockTime start = runningTime(piece, 0);
        if (std::llabs(GstClockTimeDiff(start - end)) > GstClockTimeDiff(GST_USECOND * 25))
            return QStringLiteral("%1 ns between pieces at %2 ms")
                .arg(GstClockTimeDiff(start - end))
                .arg(start / GST_MSECOND);
        end = runningTime(piece, piece.left.size());
        const double rate = piece.segment.applied_rate;
        if (rate != rateBefore) {
            ++joins;
            const GstClockTime segmentStart =
                gst_segment_to_running_time(&piece.segment, GST_FORMAT_TIME, piece.segment.start);
            if (std::llabs(GstClockTimeDiff(segmentStart - start)) >= GstClockTimeDiff(GST_MSECOND))
                return QStringLiteral("the segment at %1 ms starts %2 ns away")
                    .arg(start / GST_MSECOND)
                    .arg(GstClockTimeDiff(segmentStart - start));
            rateBefore = rate;
        }
        if (rate == 1.0)
            continue;
        for (std::size_t s = 0; s + 1440 <= piece.left.size(); s += 1440) {
            const quint64 read = quint64(piece.left[s + 288]) - 288;
            const GstClockTime expectedAt =
                piece.segment.base
                + GstClockTime(double(frameTime(read) - piece.segment.start) / rate);
            const GstClockTimeDiff off = GstClockTimeDiff(runningTime(piece, s) - expectedAt);
            if (std::llabs(off) > GstClockTimeDiff(GST_USECOND * 25))
                return QStringLiteral("the stride reading frame %1 plays %2 ns off")
                    .arg(read)
                    .arg(off);
        }
    }
    return {};
}

// The deck's sound chain around its tempo change: the rate changes and the end ramp on it, with
// the tempo change's search off so that every stride starts where its queue does.
// How much later than the tempo change's own segment puts it a position's sound plays at `rate`:
// its strides are stamped so that their middles play with the picture, half a stride (of the
// element's "stride" milliseconds) times 1 - 1/rate.
GstClockTimeDiff centringLag(GstElement* tempo, double rate) {
    guint strideMs = 0;
    g_object_get(tempo, "stride", &strideMs, nullptr);
    const double half = double(frameTime(quint64(strideMs) * kRate / 1000 / 2));
    return GstClockTimeDiff(std::llround(half * (1.0 - 1.0 / rate)));
}

struct TempoChain {
    GstHarness* harness = nullptr;
    GstElement* tempo = nullptr;
    GstElement* ramp = nullptr;
    std::shared_ptr<DeckRateChanges> changes;
    Output output;
    quint64 nextFrame = 0;

    TempoChain() {
        harness = gst_harness_new_parse("scaletempo name=tempo search=0 ! volume name=ramp");
        tempo = gst_bin_get_by_name(GST_BIN(harness->element), "tempo");
        ramp = gst_bin_get_by_name(GST_BIN(harness->element), "ramp");
        changes = DeckRateChanges::install(nullptr, tempo);
        tavrin::decks::installAudioEndRamp(tempo, ramp);
        output.attach(ramp);
        gst_harness_set_src_caps_str(harness, kCaps);
    }
    ~TempoChain() {
        gst_object_unref(tempo);
        gst_object_unref(ramp);
        gst_harness_teardown(harness);
    }
    void push(quint64 frames, quint64 chunk = 1024) {
        for (quint64 pushed = 0; pushed < frames; pushed += chunk) {
            gst_harness_push(harness, countingFrames(nextFrame, chunk));
            nextFrame += chunk;
        }
    }
};

}  // namespace

class TestDeckRateChange : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { tavrin::test::decks::initialize(); }

    // The mirror of the tempo change says where every stride it gives out starts, through rate
    // changes mid-stream, in pieces of any size, with and without its search for the best join.
    void tempoQueueFollowsTheElement_data() {
        QTest::addColumn<uint>("searchMs");
        QTest::addColumn<int>("chunk");
        QTest::newRow("no search, 1024") << 0u << 1024;
        QTest::newRow("no search, 333") << 0u << 333;
        QTest::newRow("search, 4096") << 14u << 4096;
        QTest::newRow("search, 1000") << 14u << 1000;
    }
    void tempoQueueFollowsTheElement() {
        QFETCH(uint, searchMs);
        QFETCH(int, chunk);
        GstHarness* harness = gst_harness_new("scaletempo");
        g_object_set(harness->element, "search", searchMs, nullptr);
        gst_harness_set_src_caps_str(harness, kCaps);
        DeckTempoQueue queue;
        QVERIFY(queue.configure(harness->element, kRate));
        const quint64 searchFrames = quint64(searchMs) * kRate / 1000;

        quint64 frame = 0;
        // Input frame of the element's first queued frame (it passes its input on until then).
        quint64 firstQueued = 0;
        std::vector<quint64> expected;
        std::size_t checked = 0;
        for (double rate : {1.0, 2.0, 0.5, 1.5, 1.0 + 1e-9, 1.1, 0.7, 0.25}) {
            gst_harness_push_event(harness, segmentAt(rate, frame));
            queue.setRate(rate);
            for (quint64 end = frame + kRate; frame < end; frame += quint64(chunk)) {
                if (queue.passthrough())
                    firstQueued = frame + quint64(chunk);
                QCOMPARE(gst_harness_push(harness, countingFrames(frame, quint64(chunk))),
                         GST_FLOW_OK);
                queue.feed(quint64(chunk), &expected);
                while (GstBuffer* out = gst_harness_try_pull(harness)) {
                    GstMapInfo map;
                    QVERIFY(gst_buffer_map(out, &map, GST_MAP_READ));
                    const auto* samples = reinterpret_cast<const float*>(map.data);
                    const quint64 frames = map.size / (2 * sizeof(float));
                    if (!queue.passthrough()) {
                        QCOMPARE(frames % queue.strideFrames(), quint64(0));
                        for (quint64 s = 0; s < frames / queue.strideFrames(); ++s) {
                            QVERIFY(checked < expected.size());
                            // After the blend the stride copies its input as it is.
                            const quint64 read = quint64(
                                samples[2 * (s * queue.strideFrames() + queue.overlapFrames())]);
                            const quint64 start =
                                firstQueued + expected[checked++] + queue.overlapFrames();
                            QVERIFY2(read >= start && read <= start + searchFrames,
                                     qPrintable(QStringLiteral("stride %1 read %2, expected %3")
                                                    .arg(checked)
                                                    .arg(read)
                                                    .arg(start)));
                        }
                    }
                    gst_buffer_unmap(out, &map);
                    gst_buffer_unref(out);
                }
            }
        }
        QCOMPARE(checked, expected.size());
        QVERIFY(checked > 200);
        gst_harness_teardown(harness);
    }

    // Rate changes on the running sound, 1 -> 2 -> 0.5 -> 1 -> 1.5: the sound goes on sample for
    // sample (each stride's running time follows the last), each stride plays its input at the
    // time the change's segment gives it, the first stride after the tempo change passed its
    // input on continues that input exactly, and the end ramp still ends the sound at the stop.
    void rateChangesJoinTheSound() {
        TempoChain chain;
        const quint64 stopFrame = 6 * kRate;
        gst_harness_push_event(chain.harness, segmentAt(1.0, 0, frameTime(stopFrame)));
        chain.push(kRate / 2);
        for (double rate : {2.0, 0.5, 1.0, 1.5}) {
            QVERIFY(chain.changes->schedule(rate, false, true));
            QVERIFY(chain.changes->pending(false));
            chain.push(kRate);
            QVERIFY(!chain.changes->pending(false));
        }
        chain.push(stopFrame + kRate / 4 - chain.nextFrame);
        gst_harness_push_event(chain.harness, gst_event_new_eos());
        QCOMPARE(chain.output.segments, 1 + 1 + 4);

        const Output& output = chain.output;
        int joins = 0;
        const QString broken = breaks(output, joins);
        QVERIFY2(broken.isEmpty(), qPrintable(broken));
        QCOMPARE(joins, 4);

        // The first stride after the tempo change passed its input on starts with the very next
        // input frame.
        for (std::size_t i = 1; i < output.pieces.size(); ++i) {
            if (output.pieces[i - 1].segment.applied_rate == 1.0
                && output.pieces[i].segment.applied_rate == 2.0) {
                const float last = output.pieces[i - 1].left.back();
                QCOMPARE(output.pieces[i].left.front(), last + 1.0f);
                QCOMPARE(output.pieces[i].left[1], last + 2.0f);
            }
        }

        // The end ramp: the sound fades over its last 20 ms and nothing plays past the stop, where
        // the deck's timeline (its picture's) reaches it.
        const Output::Piece& last = output.pieces.back();
        const GstClockTime end = runningTime(last, last.left.size());
        const GstClockTime stopRunning =
            gst_segment_to_running_time(
                &last.segment, GST_FORMAT_TIME,
                last.segment.start
                    + GstClockTime(double(frameTime(stopFrame) - last.segment.start)
                                   / last.segment.applied_rate))
            + centringLag(chain.tempo, last.segment.applied_rate);
        QVERIFY2(end + GST_MSECOND >= stopRunning,
                 qPrintable(QStringLiteral("ends %1 ms before the stop")
                                .arg(double(GstClockTimeDiff(stopRunning - end)) / 1e6)));
        for (const Output::Piece& piece : output.pieces) {
            for (std::size_t i = 0; i < piece.left.size(); ++i) {
                const GstClockTime at = runningTime(piece, i);
                if (at >= stopRunning)
                    QCOMPARE(piece.left[i], 0.0f);
                else if (at + 20 * GST_MSECOND < stopRunning
                         && at + 200 * GST_MSECOND > stopRunning)
                    QVERIFY2(piece.left[i] > 0.9f * float(stopFrame),
                             qPrintable(QStringLiteral("%1 at %2 ms before the stop")
                                            .arg(piece.left[i])
                                            .arg(double(stopRunning - at) / 1e6)));
            }
        }
    }

    // A speed asked for while the first sound of the item plays (here: as its first piece leaves
    // the chain) takes the rest of the decoder's buffer: at normal speed the sound passes the
    // tempo change in pieces of 5 ms, not in the decoder's 43 ms.
    void aChangeReachesTheFirstSound() {
        TempoChain chain;
        gst_harness_push_event(chain.harness, segmentAt(1.0, 0));
        struct Asked {
            DeckRateChanges* changes;
            bool scheduled = false;
        } asked{chain.changes.get()};
        GstPad* pad = gst_element_get_static_pad(chain.ramp, "src");
        gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo*, gpointer data) {
                auto* asked = static_cast<Asked*>(data);
                if (!asked->scheduled)
                    asked->scheduled = asked->changes->schedule(0.5, false, true);
                return GST_PAD_PROBE_OK;
            },
            &asked, nullptr);
        gst_object_unref(pad);
        chain.push(kRate / 2, 2048);
        QVERIFY(asked.scheduled);
        QVERIFY(!chain.changes->pending(false));
        int joins = 0;
        const QString broken = breaks(chain.output, joins);
        QVERIFY2(broken.isEmpty(), qPrintable(broken));
        QCOMPARE(joins, 1);
        std::size_t normal = 0;
        for (const Output::Piece& piece : chain.output.pieces)
            if (piece.segment.applied_rate == 1.0)
                normal += piece.left.size();
        QVERIFY2(normal <= std::size_t(kRate / 100),
                 qPrintable(QStringLiteral("%1 frames at normal speed").arg(normal)));
    }

    // At half speed the tempo change's last sound leaves it when the stream ends, up to the end
    // and not past it: before a gap at the stop (with a picture beside it, the sound's end of
    // stream waits for the picture's, and that gap holds the sink until the stop meanwhile), at
    // the end of stream at the stop (the OUT point), and at the end of stream of an item played
    // to its natural end, whose segment has no stop.
    void theSoundEndsAtItsEnd_data() {
        QTest::addColumn<bool>("stopped");
        QTest::addColumn<bool>("gap");
        QTest::newRow("gap at the stop") << true << true;
        QTest::newRow("end of stream at the stop") << true << false;
        QTest::newRow("end of stream without a stop") << false << false;
    }
    void theSoundEndsAtItsEnd() {
        QFETCH(bool, stopped);
        QFETCH(bool, gap);
        TempoChain chain;
        const quint64 stopFrame = kRate;
        gst_harness_push_event(
            chain.harness, segmentAt(0.5, 0, stopped ? frameTime(stopFrame) : GST_CLOCK_TIME_NONE));
        chain.push(stopFrame);
        // Without a stop the media ends with the last frame pushed.
        const quint64 endFrame = stopped ? stopFrame : chain.nextFrame;
        gst_harness_push_event(chain.harness,
                               gap ? gst_event_new_gap(frameTime(endFrame), GST_CLOCK_TIME_NONE)
                                   : gst_event_new_eos());
        const Output& output = chain.output;
        QVERIFY(!output.pieces.empty());
        // The end on the deck's timeline (its picture's): the segment pushed, at half speed.
        const GstClockTime endRunning = 2 * frameTime(endFrame);
        GstClockTime heardUntil = 0;
        GstClockTime givenUntil = 0;
        for (const Output::Piece& piece : output.pieces) {
            givenUntil = std::max(givenUntil, runningTime(piece, piece.left.size()));
            for (std::size_t i = 0; i < piece.left.size(); ++i)
                if (piece.left[i] != 0.0f)
                    heardUntil = runningTime(piece, i + 1);
        }
        // The sound goes on to the end, its last stride and what drains it included.
        QVERIFY2(heardUntil + GST_MSECOND >= endRunning && heardUntil <= endRunning,
                 qPrintable(QStringLiteral("heard until %1 ms before the end")
                                .arg(double(GstClockTimeDiff(endRunning - heardUntil)) / 1e6)));
        // Nothing, not even the silence that pushed the last sound out, plays on past the end.
        QVERIFY2(givenUntil <= endRunning,
                 qPrintable(QStringLiteral("sound given out until %1 ms past the end")
                                .arg(double(GstClockTimeDiff(givenUntil - endRunning)) / 1e6)));
    }

    // Changes asked for before the sound reaches the first: the last one plays, from where the
    // first was to begin; asked for as the sound goes on, each plays in turn.
    void quickChangesFollowOneAnother() {
        TempoChain chain;
        gst_harness_push_event(chain.harness, segmentAt(1.0, 0));
        chain.push(kRate / 2);
        for (double rate : {2.0, 0.5, 1.5})
            QVERIFY(chain.changes->schedule(rate, false, true));
        chain.push(kRate / 2);
        QVERIFY(!chain.changes->pending(false));
        for (double rate : {0.75, 1.25, 2.0}) {
            QVERIFY(chain.changes->schedule(rate, false, true));
            chain.push(1024);
        }
        chain.push(kRate / 2);
        QVERIFY(!chain.changes->pending(false));
        int joins = 0;
        const QString broken = breaks(chain.output, joins);
        QVERIFY2(broken.isEmpty(), qPrintable(broken));
        std::vector<double> rates;
        for (const Output::Piece& piece : chain.output.pieces)
            if (rates.empty() || rates.back() != piece.segment.applied_rate)
                rates.push_back(piece.segment.applied_rate);
        QCOMPARE(rates, (std::vector<double>{1.0, 1.5, 0.75, 1.25, 2.0}));
    }

    // After a flush the tempo change still holds sound of the old place; no stride of it is given
    // out (only the blend into the first new stride starts from it), and the new place's sound
    // plays at its own time.
    void aFlushLeavesNoSoundOfTheOldPlace() {
        TempoChain chain;
        gst_harness_push_event(chain.harness, segmentAt(2.0, 0));
        chain.push(kRate / 2);
        gst_harness_push_event(chain.harness, gst_event_new_flush_start());
        gst_harness_push_event(chain.harness, gst_event_new_flush_stop(TRUE));
        const std::size_t before = chain.output.pieces.size();
        const quint64 newPlace = 3 * kRate;
        chain.nextFrame = newPlace;
        gst_harness_push_event(chain.harness, segmentAt(2.0, newPlace));
        chain.push(kRate / 2);
        QVERIFY(chain.output.pieces.size() > before + 2);
        const Output::Piece& first = chain.output.pieces[before];
        const quint64 read = quint64(first.left[288]) - 288;
        QVERIFY2(read >= newPlace, qPrintable(QString::number(read)));
        const GstClockTime expectedAt = first.segment.base
                                        + GstClockTime(double(frameTime(read) - first.segment.start)
                                                       / first.segment.applied_rate);
        QVERIFY(std::llabs(GstClockTimeDiff(runningTime(first, 0) - expectedAt))
                <= GstClockTimeDiff(GST_USECOND * 25));
    }

    // What the running streams cannot take is refused, so that the deck seeks instead: backwards
    // play, a stream that has not played since its flush, a change past the segment's stop.
    void refusesWhatTheStreamsCannotTake() {
        {
            TempoChain chain;
            QVERIFY(!chain.changes->schedule(2.0, false, true));
            gst_harness_push_event(chain.harness, segmentAt(-1.0, 0));
            chain.push(4096);
            QVERIFY(!chain.changes->schedule(2.0, false, true));
        }
        {
            TempoChain chain;
            gst_harness_push_event(chain.harness, segmentAt(1.0, 0, frameTime(4096)));
            chain.push(4096);
            QVERIFY(!chain.changes->schedule(2.0, false, true));
            QVERIFY(!chain.changes->pending(false));
        }
        {
            TempoChain chain;
            gst_harness_push_event(chain.harness, segmentAt(1.0, 0));
            chain.push(4096);
            QVERIFY(chain.changes->schedule(1.0, false, true));
            QVERIFY(!chain.changes->pending(false));
            QVERIFY(chain.changes->schedule(2.0, false, true));
            QVERIFY(chain.changes->pending(false));
            // A flush drops it: the seek that flushes sets its own rate.
            gst_harness_push_event(chain.harness, gst_event_new_flush_start());
            gst_harness_push_event(chain.harness, gst_event_new_flush_stop(TRUE));
            QVERIFY(!chain.changes->pending(false));
        }
    }
};

TAVRIN_TEST(TestDeckRateChange)
#include "tst_deck_rate_change.moc"
