/*
 * Checks how audio crosses from one GStreamer pipeline to another over a named channel: its
 * chunking, timing, overflow, latency, errors and change of producer. A Producer pushes buffers of
 * a constant value through appsrc into the bridge sink, and a Receiver notes each buffer and event
 * that reaches its fakesink, so the value tells which push a delivery came from. Both pipelines
 * run on the system clock, which makes their base times comparable. The streaming threads fill the
 * receiver's records, so tests wait for a count and then check a copy.
 */
#include "common/tavrin_test.h"

#include "audio_test_support.h"
#include "program_audio/program_audio_bridge.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <atomic>
#include <mutex>

using namespace tavrin::test::audio;

namespace {

// The longest piece the receiver passes on: 960 frames at 48 kHz.
constexpr GstClockTime kChunkDuration = 20 * GST_MSECOND;

struct Delivered {
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    GstClockTime duration = GST_CLOCK_TIME_NONE;
    gsize frames = 0;
    bool discont = false;
    float first = 0;
    // The system clock's time when it reached the receiver's output.
    GstClockTime arrival = GST_CLOCK_TIME_NONE;
};

// Puts both sides of a channel on one clock, so a time in one pipeline converts to the other
// through their base times. The pipeline keeps its own reference to the clock, and the same
// pipeline is returned so the call can wrap the parse.
GstElement* onSystemClock(GstElement* pipeline) {
    GstClock* clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
    gst_object_unref(clock);
    return pipeline;
}

// A producer pipeline: appsrc into a bridge sink on `channel`.
struct Producer {
    GstElement* pipeline = nullptr;
    GstElement* source = nullptr;
    GstElement* sink = nullptr;
    // Running time of the next push. A test moves it to leave a gap or to aim at a chosen moment.
    GstClockTime nextPts = 0;

    explicit Producer(const QString& channel) {
        // With async=false the sink does not wait for a first buffer, so start() can reach PLAYING
        // before anything is pushed.
        pipeline = onSystemClock(parsePipeline(
            QStringLiteral("appsrc name=src is-live=true format=time caps=\"%1\" ! "
                           "tavrinaudiosink name=sink channel=%2 sync=true qos=false async=false")
                .arg(QLatin1String(tavrin::kProgramAudioCaps), channel)));
        source = gst_bin_get_by_name(GST_BIN(pipeline), "src");
        sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    }
    ~Producer() {
        // The pipeline has to be in NULL before its last reference goes. The two elements were
        // fetched with references of their own, which are given back separately.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(source);
        gst_object_unref(sink);
        gst_object_unref(pipeline);
    }
    bool start() { return reachState(pipeline, GST_STATE_PLAYING); }
    // Pushes `frames` frames of `value`, timed right after the previous push.
    GstFlowReturn push(std::size_t frames, float value) {
        GstBuffer* buffer = makeBuffer(std::vector<float>(frames * 2, value), nextPts);
        // The duration is read before the push because appsrc takes ownership of the buffer.
        nextPts += GST_BUFFER_DURATION(buffer);
        return gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
    }
    // Sends a buffer as it stands and leaves nextPts alone. Ownership passes to appsrc here too.
    GstFlowReturn pushRaw(GstBuffer* buffer) {
        return gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
    }
    // Ends the stream and waits until every buffer was rendered.
    bool finish() {
        gst_app_src_end_of_stream(GST_APP_SRC(source));
        GstBus* bus = gst_element_get_bus(pipeline);
        // An error ends the wait as well, so a broken stream gives false at once instead of after
        // 20 s.
        GstMessage* message = gst_bus_timed_pop_filtered(
            bus, 20 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        gst_object_unref(bus);
        const bool eos = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
        if (message) {
            gst_message_unref(message);
        }
        return eos;
    }
};

// A receiving pipeline: a bridge source on `channel` into a fakesink that records what arrives.
struct Receiver {
    GstElement* pipeline = nullptr;
    GstElement* source = nullptr;
    GstPad* sourcePad = nullptr;
    // Guards delivered and events, which the streaming thread writes while the test thread reads.
    std::mutex lock;
    std::vector<Delivered> delivered;
    std::vector<GstEventType> events;
    // Set once a buffer has reached the blocked pad. It stays true after unblock().
    std::atomic<bool> blocked{false};
    // Zero means that no block is in place.
    gulong blockProbe = 0;

    explicit Receiver(const QString& channel) {
        pipeline = onSystemClock(parsePipeline(
            QStringLiteral(
                "tavrinaudiosrc name=recv channel=%1 ! fakesink name=out sync=false async=false")
                .arg(channel)));
        source = gst_bin_get_by_name(GST_BIN(pipeline), "recv");
        sourcePad = gst_element_get_static_pad(source, "src");
        GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
        GstPad* pad = gst_element_get_static_pad(out, "sink");
        // Flush events are not part of the both-directions event mask and have to be asked for by
        // name. Without them a count of FLUSH_STOP would be zero whatever happened.
        gst_pad_add_probe(pad,
                          GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_BOTH
                                          | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                          record, this, nullptr);
        gst_object_unref(pad);
        gst_object_unref(out);
    }
    ~Receiver() {
        // A check that fails between block() and unblock() leaves the test early, so the streaming
        // thread may still be held here. It is released before the pipeline is stopped, and the
        // probe's pointer to this object stays valid until then.
        unblock();
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(sourcePad);
        gst_object_unref(source);
        gst_object_unref(pipeline);
    }

    // Runs for whatever passes the fakesink's pad and lets it through unchanged.
    static GstPadProbeReturn record(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<Receiver*>(data);
        std::lock_guard guard(self->lock);
        // The probe info holds a single pointer that the macros only cast, so the type bits decide
        // whether it is a buffer or an event.
        if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            buffer && (info->type & GST_PAD_PROBE_TYPE_BUFFER)) {
            Delivered item;
            item.pts = GST_BUFFER_PTS(buffer);
            item.duration = GST_BUFFER_DURATION(buffer);
            // One frame is two floats of four bytes: 7,680 bytes are 960 frames.
            item.frames = gst_buffer_get_size(buffer) / 8;
            item.discont = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT);
            gst_buffer_extract(buffer, 0, &item.first, sizeof(float));
            GstClock* clock = gst_system_clock_obtain();
            item.arrival = gst_clock_get_time(clock);
            gst_object_unref(clock);
            self->delivered.push_back(item);
        } else if (GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info)) {
            self->events.push_back(GST_EVENT_TYPE(event));
        }
        return GST_PAD_PROBE_OK;
    }

    // Holds the stream at the bridge source's output on its next buffer. Returning OK from a
    // blocking probe keeps the pad blocked until the probe is removed. Audio sent meanwhile has to
    // wait in the channel, which lets a test fill it to a known level.
    void block() {
        blockProbe = gst_pad_add_probe(
            sourcePad, GstPadProbeType(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
            [](GstPad*, GstPadProbeInfo*, gpointer data) {
                static_cast<Receiver*>(data)->blocked.store(true);
                return GST_PAD_PROBE_OK;
            },
            this, nullptr);
    }
    void unblock() {
        if (blockProbe) {
            gst_pad_remove_probe(sourcePad, blockProbe);
            blockProbe = 0;
        }
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return delivered.size();
    }
    // Returns a copy, so a test can go through it while more buffers arrive.
    std::vector<Delivered> buffers() {
        std::lock_guard guard(lock);
        return delivered;
    }
    int eventCount(GstEventType type) {
        std::lock_guard guard(lock);
        return int(std::count(events.begin(), events.end(), type));
    }
    bool start() { return reachState(pipeline, GST_STATE_PLAYING); }
};

}  // namespace

// Each test that opens a channel uses a name of its own, so nothing left in one channel can reach
// another test.
class TestAudioBridge : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { initializeEngineAudio(); }

    void registrationAnswersTheStoredResult() {
        // initTestCase has registered the elements already, so both calls here are repeats and
        // still have to report success.
        QVERIFY(tavrin::registerProgramAudioBridge());
        QVERIFY(tavrin::registerProgramAudioBridge());
        GstElementFactory* sink = gst_element_factory_find("tavrinaudiosink");
        QVERIFY(sink);
        QCOMPARE(QString::fromUtf8(
                     gst_element_factory_get_metadata(sink, GST_ELEMENT_METADATA_LONGNAME)),
                 QStringLiteral("PROGRAM PCM sender"));
        gst_object_unref(sink);
        // The lookup gives null for a category that nobody created.
        QVERIFY(_gst_debug_get_category("tavrin-audio-bridge"));
    }

    void largeBufferArrivesInContiguousChunks() {
        Receiver receiver(QStringLiteral("chunking"));
        QVERIFY(receiver.start());
        Producer producer(QStringLiteral("chunking"));
        QVERIFY(producer.start());
        QCOMPARE(producer.push(2048, 0.5f), GST_FLOW_OK);
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), std::size_t(3), 10000);
        const std::vector<Delivered> chunks = receiver.buffers();
        // 2048 frames split into two full chunks of 960 and a rest of 128.
        const std::size_t frames[] = {960, 960, 128};
        for (std::size_t i = 0; i < 3; ++i) {
            QCOMPARE(chunks[i].frames, frames[i]);
            QCOMPARE(chunks[i].first, 0.5f);
            QCOMPARE(chunks[i].discont, i == 0);
        }
        QCOMPARE(chunks[1].pts, chunks[0].pts + chunks[0].duration);
        QCOMPARE(chunks[2].pts, chunks[1].pts + chunks[1].duration);
        QCOMPARE(chunks[0].duration, kChunkDuration);
        // 20 ms, 20 ms and 2,666,666 ns add up to 42,666,666 ns, the length of the whole push, so
        // splitting loses no time to rounding.
        QCOMPARE(chunks[0].duration + chunks[1].duration + chunks[2].duration,
                 gst_util_uint64_scale(2048, GST_SECOND, 48000));
    }

    // A producer hands its audio over ahead of its time, and what waits behind the receiver goes
    // on in pushes of up to a chunk, so that a stop of either thread is held by the audio already
    // past it. Pieces that do not carry on from each other stay apart.
    void audioIsHandedOverAheadAndJoinedUpToAChunk() {
        {
            Receiver receiver(QStringLiteral("ahead"));
            QVERIFY(receiver.start());
            Producer producer(QStringLiteral("ahead"));
            QVERIFY(producer.start());
            // Forty pieces of 240 frames are 5 ms each, 200 ms in all.
            for (int piece = 0; piece < 40; ++piece)
                QCOMPARE(producer.push(240, 0.5f), GST_FLOW_OK);
            QVERIFY(producer.finish());
            // Pieces that waited together arrive joined.
            auto frames = [&receiver] {
                std::size_t total = 0;
                for (const Delivered& delivered : receiver.buffers())
                    total += delivered.frames;
                return total;
            };
            // Frames are counted instead of buffers, because how many pieces arrive joined depends
            // on thread timing.
            QTRY_COMPARE_WITH_TIMEOUT(frames(), std::size_t(40 * 240), 10000);
            const GstClockTime base = gst_element_get_base_time(receiver.pipeline);
            // Time between a piece's arrival and the moment it is due, positive when it came
            // early. A timestamp plus its pipeline's base time is a time on the shared clock: due
            // at 1,000 ms and arrived at 960 ms is a lead of 40 ms.
            std::vector<GstClockTimeDiff> leads;
            for (const Delivered& piece : receiver.buffers()) {
                // The first pieces of a stream are due before any lead could be taken.
                if (piece.pts + base
                    >= gst_element_get_base_time(producer.pipeline) + 50 * GST_MSECOND)
                    leads.push_back(GST_CLOCK_DIFF(piece.arrival, piece.pts + base));
            }
            // Leaving out the first 50 ms keeps at most 30 of the 5 ms pieces, and joining lowers
            // that number further.
            QVERIFY(leads.size() >= 10);
            // The median keeps a few late thread wake-ups from deciding the result. The limit of
            // 30 ms leaves 10 ms of room below the expected 40.
            std::nth_element(leads.begin(), leads.begin() + leads.size() / 2, leads.end());
            const GstClockTimeDiff median = leads[leads.size() / 2];
            QVERIFY2(median >= 30 * GST_MSECOND,
                     qPrintable(QStringLiteral("handed over %1 ms ahead, 40 expected")
                                    .arg(double(median) / GST_MSECOND)));
        }

        Receiver receiver(QStringLiteral("joined"));
        // The block goes in before the start so that the very first buffer is caught.
        receiver.block();
        QVERIFY(receiver.start());
        Producer producer(QStringLiteral("joined"));
        QVERIFY(producer.start());
        QCOMPARE(producer.push(240, 1.0f), GST_FLOW_OK);
        // The first piece must have left the channel before more are pushed, or it could be joined
        // to them.
        QTRY_VERIFY_WITH_TIMEOUT(receiver.blocked.load(), 10000);
        for (int piece = 0; piece < 8; ++piece)
            QCOMPARE(producer.push(240, 2.0f), GST_FLOW_OK);
        // Skips 10 ms, so the last piece does not carry on from the one before and has to stay
        // apart.
        producer.nextPts += 10 * GST_MSECOND;
        QCOMPARE(producer.push(240, 3.0f), GST_FLOW_OK);
        // With the end of stream rendered, all pieces wait in the channel before the receiver is
        // let go.
        QVERIFY(producer.finish());
        receiver.unblock();
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), std::size_t(4), 10000);
        const std::vector<Delivered> delivered = receiver.buffers();
        // The held piece comes out alone, the eight pieces of 240 make 1,920 frames and so two
        // full chunks, and the piece after the gap stands by itself.
        const std::size_t frames[] = {240, 960, 960, 240};
        const float values[] = {1.0f, 2.0f, 2.0f, 3.0f};
        for (std::size_t i = 0; i < 4; ++i) {
            QCOMPARE(delivered[i].frames, frames[i]);
            QCOMPARE(delivered[i].first, values[i]);
            QCOMPARE(delivered[i].duration, gst_util_uint64_scale(frames[i], GST_SECOND, 48000));
        }
        QCOMPARE(delivered[2].pts, delivered[1].pts + delivered[1].duration);
        QCOMPARE(delivered[3].pts, delivered[2].pts + delivered[2].duration + 10 * GST_MSECOND);
        QCOMPARE(receiver.count(), std::size_t(4));
    }

    void secondReceiverIsRefused() {
        Receiver first(QStringLiteral("busy"));
        QVERIFY(first.start());
        Receiver second(QStringLiteral("busy"));
        QCOMPARE(gst_element_set_state(second.pipeline, GST_STATE_PLAYING),
                 GST_STATE_CHANGE_FAILURE);
        // The message is read before the pipeline goes to NULL, because that change empties the
        // bus.
        QCOMPARE(waitForError(second.pipeline, 5000),
                 QStringLiteral("PROGRAM audio channel already has a receiver"));
        gst_element_set_state(second.pipeline, GST_STATE_NULL);

        // The refusal must not have disturbed the first receiver, which still gets the channel's
        // audio.
        Producer producer(QStringLiteral("busy"));
        QVERIFY(producer.start());
        QCOMPARE(producer.push(480, 0.25f), GST_FLOW_OK);
        QTRY_COMPARE_WITH_TIMEOUT(first.count(), std::size_t(1), 10000);
        QCOMPARE(first.buffers().front().first, 0.25f);
    }

    // A receiver that stops pulling for longer than the channel holds loses only the oldest
    // audio, which is late by then: the newest 200 ms wait for it on the same stream, and the
    // first buffer after the gap says so.
    void overflowDropsTheOldestAndKeepsTheRest() {
        Receiver receiver(QStringLiteral("overflow"));
        receiver.block();
        QVERIFY(receiver.start());
        Producer producer(QStringLiteral("overflow"));
        QVERIFY(producer.start());
        // The first 20 ms chunk is taken and held downstream; the rest waits in the channel.
        QCOMPARE(producer.push(960, 1.0f), GST_FLOW_OK);
        QTRY_VERIFY_WITH_TIMEOUT(receiver.blocked.load(), 10000);
        // Ten more chunks fill the 200 ms (76,800 bytes) exactly; the twelfth makes the second
        // go.
        for (int i = 2; i <= 12; ++i) {
            // Each chunk carries its own number as its value, so the deliveries show which one was
            // dropped.
            QCOMPARE(producer.push(960, float(i)), GST_FLOW_OK);
        }
        QVERIFY(producer.finish());
        receiver.unblock();
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), std::size_t(11), 10000);
        // Gives a surplus buffer time to show up before the count is checked again.
        QTest::qWait(200);
        const std::vector<Delivered> delivered = receiver.buffers();
        QCOMPARE(delivered.size(), std::size_t(11));
        QCOMPARE(delivered[0].first, 1.0f);
        for (std::size_t i = 1; i < delivered.size(); ++i) {
            // Chunk 2 is gone, so delivery 1 is chunk 3 and delivery 10 is chunk 12. Chunk 3
            // starts 40 ms after chunk 1, which is (1 + 1) times 20 ms, so the timestamps keep the
            // gap instead of closing it.
            QCOMPARE(delivered[i].first, float(i + 2));
            QCOMPARE(delivered[i].frames, std::size_t(960));
            QCOMPARE(delivered[i].discont, i == 1);
            QCOMPARE(delivered[i].pts - delivered[0].pts, (i + 1) * kChunkDuration);
        }
        // The loss shows only as a discontinuity: no flush and no second segment.
        QCOMPARE(receiver.eventCount(GST_EVENT_FLUSH_STOP), 0);
        QCOMPARE(receiver.eventCount(GST_EVENT_SEGMENT), 1);
    }

    void producerWithoutReceiverKeepsRunning() {
        Producer producer(QStringLiteral("nobody"));
        QVERIFY(producer.start());
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(producer.push(960, 0.5f), GST_FLOW_OK);
        }
        // A push only reports that appsrc queued the buffer. Reaching the end of stream shows that
        // the sink took all five without a receiver.
        QVERIFY(producer.finish());
    }

    void malformedBuffersAreErrors_data() {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<bool>("timestamped");
        // 12 bytes are one and a half frames. The other row has two whole frames, so only its
        // missing timestamp can be at fault.
        QTest::newRow("12 bytes") << 12 << true;
        QTest::newRow("no timestamp") << 16 << false;
    }

    void malformedBuffersAreErrors() {
        QFETCH(int, bytes);
        QFETCH(bool, timestamped);
        Receiver receiver(QStringLiteral("malformed"));
        QVERIFY(receiver.start());
        Producer producer(QStringLiteral("malformed"));
        QVERIFY(producer.start());
        // An empty buffer is accepted and ignored.
        QCOMPARE(producer.pushRaw(gst_buffer_new()), GST_FLOW_OK);
        GstBuffer* bad = gst_buffer_new_allocate(nullptr, gsize(bytes), nullptr);
        gst_buffer_memset(bad, 0, 0, gsize(bytes));
        if (timestamped) {
            GST_BUFFER_PTS(bad) = 0;
        }
        // The result is not checked, since the sink rejects the buffer later on the streaming
        // thread and the error appears on the bus.
        producer.pushRaw(bad);
        QCOMPARE(waitForError(producer.pipeline, 10000),
                 QStringLiteral("PROGRAM audio requires timestamped 48 kHz stereo float PCM"));
        QCOMPARE(receiver.count(), std::size_t(0));
    }

    void producerLatencyReachesTheReceiver() {
        Receiver receiver(QStringLiteral("latency"));
        QVERIFY(receiver.start());
        Producer producer(QStringLiteral("latency"));
        QVERIFY(producer.start());
        GstBus* bus = gst_element_get_bus(receiver.pipeline);
        // Flushing drops what the start left on the bus, so an earlier latency message cannot pass
        // for the one this event causes. Switching it off again lets new messages in.
        gst_bus_set_flushing(bus, TRUE);
        gst_bus_set_flushing(bus, FALSE);
        QVERIFY(gst_element_send_event(producer.sink, gst_event_new_latency(50 * GST_MSECOND)));
        GstMessage* message = gst_bus_timed_pop_filtered(bus, 5 * GST_SECOND, GST_MESSAGE_LATENCY);
        QVERIFY(message);
        QCOMPARE(GST_MESSAGE_SRC(message), GST_OBJECT(receiver.source));
        gst_message_unref(message);
        gst_object_unref(bus);

        GstQuery* query = gst_query_new_latency();
        QVERIFY(gst_pad_query(receiver.sourcePad, query));
        gboolean live = FALSE;
        GstClockTime minimum = 0;
        GstClockTime maximum = 0;
        gst_query_parse_latency(query, &live, &minimum, &maximum);
        gst_query_unref(query);
        QVERIFY(live);
        // With 50 ms set on the producer, the receiver answers 10 ms more as its minimum and 200
        // ms more as its maximum.
        QCOMPARE(minimum, 60 * GST_MSECOND);
        QCOMPARE(maximum, 250 * GST_MSECOND);
    }

    void disconnectedProducerNeverFeedsAgain() {
        Receiver receiver(QStringLiteral("handover"));
        QVERIFY(receiver.start());
        Producer old(QStringLiteral("handover"));
        QVERIFY(old.start());
        QCOMPARE(old.push(480, 1.0f), GST_FLOW_OK);
        // The old producer must have delivered before it is cut off, so the test shows that a
        // working connection ends.
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), std::size_t(1), 10000);

        tavrin::disconnectProgramAudioProducer(old.sink);
        // Null and an element that is not a bridge sink are both accepted and must change nothing,
        // as the deliveries below show.
        tavrin::disconnectProgramAudioProducer(nullptr);
        tavrin::disconnectProgramAudioProducer(receiver.source);
        Producer replacement(QStringLiteral("handover"));
        QVERIFY(replacement.start());
        QCOMPARE(replacement.push(480, 2.0f), GST_FLOW_OK);
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), std::size_t(2), 10000);
        // Counted after the replacement's first delivery, so flushes from the handover itself do
        // not matter.
        const int flushesBefore = receiver.eventCount(GST_EVENT_FLUSH_STOP);

        // The old pipeline's stop and restart leave the new producer's channel alone.
        QVERIFY(reachState(old.pipeline, GST_STATE_NULL));
        QVERIFY(old.start());
        // The restarted pipeline has a new base time, so its running time begins at zero again.
        old.nextPts = 0;
        // This value must not arrive. If it did, the third delivery could be 9 instead of 3.
        old.push(480, 9.0f);
        QCOMPARE(replacement.push(480, 3.0f), GST_FLOW_OK);
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), std::size_t(3), 10000);
        const std::vector<Delivered> delivered = receiver.buffers();
        QCOMPARE(delivered[2].first, 3.0f);
        // The replacement's second push follows directly on its first, so a discontinuity would
        // mean that the old producer had disturbed the channel.
        QVERIFY(!delivered[2].discont);
        QCOMPARE(receiver.eventCount(GST_EVENT_FLUSH_STOP), flushesBefore);
    }

    void audioDueBeforeTheReceiverStartedIsDropped() {
        Producer producer(QStringLiteral("early"));
        QVERIFY(producer.start());
        Receiver receiver(QStringLiteral("early"));
        QVERIFY(receiver.start());
        // Stamped at the producer's start, before the receiving pipeline had a timeline.
        const GstClockTime receiverBase = gst_element_get_base_time(receiver.pipeline);
        const GstClockTime producerBase = gst_element_get_base_time(producer.pipeline);
        QVERIFY(receiverBase > producerBase);
        QCOMPARE(producer.push(480, 1.0f), GST_FLOW_OK);
        // Converts a moment 20 ms into the receiver's timeline to the producer's. If the
        // receiver's base time is 30 ms later, the buffer is stamped 50 ms and has to come out at
        // 20 ms.
        producer.nextPts = receiverBase - producerBase + 20 * GST_MSECOND;
        QCOMPARE(producer.push(480, 2.0f), GST_FLOW_OK);
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), std::size_t(1), 10000);
        const Delivered delivered = receiver.buffers().front();
        QCOMPARE(delivered.first, 2.0f);
        // The dropped buffer leaves this one as the first of the stream, so it is marked as a
        // discontinuity.
        QVERIFY(delivered.discont);
        QCOMPARE(delivered.pts, 20 * GST_MSECOND);
    }

    void channelNameIsFixedWhileStarted() {
        Receiver receiver(QStringLiteral("fixed"));
        QVERIFY(receiver.start());
        // A new name is ignored without an error while the element runs, so reading it back gives
        // the old one.
        g_object_set(receiver.source, "channel", "other", nullptr);
        gchar* name = nullptr;
        g_object_get(receiver.source, "channel", &name, nullptr);
        QCOMPARE(QString::fromUtf8(name), QStringLiteral("fixed"));
        g_free(name);
        GstElement* idle = gst_element_factory_make("tavrinaudiosink", nullptr);
        // The first null is the value and the second ends the argument list. A null name falls
        // back to the default channel.
        g_object_set(idle, "channel", nullptr, nullptr);
        g_object_get(idle, "channel", &name, nullptr);
        QCOMPARE(QString::fromUtf8(name), QStringLiteral("default"));
        // Reading a string property hands over a copy that the caller has to free.
        g_free(name);
        gst_object_unref(idle);
    }
};

TAVRIN_TEST(TestAudioBridge)
#include "tst_audio_bridge.moc"
