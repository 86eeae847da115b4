// The EDIT PFL tap, read from the shared block as the PFL program reads it: packets of a buffer,
// the full ring, the gates and generations, the tap on the player's real chain, and the real
// tavrin-pfl-output playing the EDIT audio on a null sink.

#include "audio_routing/edit_pfl_feed.h"
#include "common/tavrin_test.h"
#include "edit/edit_pfl_tap.h"
#include "edit/edit_player.h"
#include "edit_test_support.h"
#include "platform/processes/child_start.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryFile>
#include <QTest>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

using namespace tavrin::test::edit;
using tavrin::EditPflFeed;
namespace pfl = tavrin::pfl;

namespace {

// A copy of one ring slot, taken before the slot goes back to the writer, so later checks never
// read shared memory that may be changing. The peak is the largest absolute sample over both
// channels, linear, not in dB.
struct Packet {
    std::uint32_t generation;
    std::uint32_t frames;
    std::int64_t hostTimeNs;
    float peak;
};

// Takes every unread packet, as the reader does.
std::vector<Packet> drain(pfl::SharedAudio& block) {
    std::vector<Packet> packets;
    // The write index is read once. The acquire makes the packets published before it visible, and
    // packets added during the loop wait for the next call.
    const std::uint32_t write = block.writeIndex.load(std::memory_order_acquire);
    // The indices keep counting and are reduced to a slot only for the lookup: in a ring of 64,
    // index 70 is slot 6. Comparing with != instead of < keeps the loop right when the 32-bit
    // counter wraps.
    for (std::uint32_t read = block.readIndex.load(); read != write; ++read) {
        const pfl::AudioPacket& slot = block.packets[read % pfl::kRingPackets];
        float peak = 0;
        // There are two floats to a frame. The second bound keeps the read inside the slot even if
        // its frame count were larger than a packet holds.
        for (std::uint32_t k = 0; k < slot.frameCount * 2 && k < pfl::kPacketFrames * 2; ++k)
            peak = std::max(peak, std::fabs(slot.samples[k]));
        packets.push_back({slot.generation, slot.frameCount, slot.hostTimeNs, peak});
    }
    // This hands the slots back to the writer, so it must follow the copying; the release keeps
    // the reads above from moving behind it.
    block.readIndex.store(write, std::memory_order_release);
    return packets;
}

// appsrc -> identity (with the tap on its sink pad) -> fakesink, playing on the system clock.
class TapPipeline {
public:
    // Builds the chain, fits the probes while nothing is flowing yet, and then starts it, so the
    // tap also sees the first segment event.
    TapPipeline() {
        pipeline_ = gst_parse_launch(
            "appsrc name=src format=time caps=audio/x-raw,format=F32LE,rate=48000,channels=2,"
            "layout=interleaved ! identity name=tapped ! fakesink name=sink sync=false",
            nullptr);
        // The parsed pipeline comes with a floating reference. Sinking it makes this object an
        // owner, which the unref in the destructor balances.
        gst_object_ref_sink(pipeline_);
        // Lookups by name return a reference. This one is kept until the destructor; those on the
        // identity and the fakesink are dropped as soon as their pads are known.
        src_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
        GstElement* tapped = gst_bin_get_by_name(GST_BIN(pipeline_), "tapped");
        tapPad_ = gst_element_get_static_pad(tapped, "sink");
        gst_object_unref(tapped);
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
        GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
        // Counts buffers at the fakesink, downstream of the tap, so a higher count means the tap
        // has already finished with that buffer. The callback runs on the streaming thread, hence
        // the atomic counter.
        gst_pad_add_probe(
            sinkPad, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo*, gpointer data) {
                ++*static_cast<std::atomic<int>*>(data);
                return GST_PAD_PROBE_OK;
            },
            &passed_, nullptr);
        gst_object_unref(sinkPad);
        gst_object_unref(sink);
        tap = tavrin::edit::installEditPflTap(tapPad_, feed, pipeline_);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
    ~TapPipeline() {
        // Going to NULL ends the streaming thread first. After that no probe can touch the counter
        // or the feed while the members are destroyed.
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(tapPad_);
        gst_object_unref(src_);
        gst_object_unref(pipeline_);
    }
    // Pushes `bytes` of a ramp and waits until the buffer has passed the tap.
    bool push(std::size_t bytes) {
        // The size is in bytes so that a test can push a buffer that does not end on a whole
        // frame; a stereo float frame takes 8 bytes.
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        auto* samples = reinterpret_cast<float*>(map.data);
        for (std::size_t k = 0; k < bytes / sizeof(float); ++k)
            samples[k] = float(k % 1000) / 1000.0f;
        gst_buffer_unmap(buffer, &map);
        GST_BUFFER_PTS(buffer) = pts_;
        // Timestamps follow on without gaps, counted in whole frames: 7680 bytes are 960 frames,
        // so the next buffer starts 20 ms later.
        pts_ += GST_SECOND * (bytes / 8) / 48000;
        // Read before the push, because the buffer may reach the fakesink before the push returns.
        const int before = passed_.load();
        // The push takes over the buffer even when it fails, so there is nothing to unref on this
        // path.
        if (gst_app_src_push_buffer(GST_APP_SRC(src_), buffer) != GST_FLOW_OK)
            return false;
        // Gives up after five seconds, so a stalled chain fails the test instead of hanging it.
        QDeadlineTimer deadline(5000);
        while (passed_.load() == before && !deadline.hasExpired())
            QTest::qWait(2);
        return passed_.load() > before;
    }
    // Sends straight into the tapped pad, past appsrc and its queue, so the tap has handled the
    // event by the time the call returns. The pad takes over the event.
    void sendEvent(GstEvent* event) { gst_pad_send_event(tapPad_, event); }
    pfl::SharedAudio& block() { return *feed->audio(); }

    std::shared_ptr<EditPflFeed> feed = std::make_shared<EditPflFeed>();
    // Holds the probe id, which is nonzero once the tap is installed, and the token under which
    // this tap claims the ring as its producer.
    tavrin::edit::PflTap tap;

private:
    GstElement* pipeline_ = nullptr;
    GstElement* src_ = nullptr;
    GstPad* tapPad_ = nullptr;
    GstClockTime pts_ = 0;
    std::atomic<int> passed_{0};
};

double toDb(double amplitude) {
    return 20.0 * std::log10(std::max(amplitude, 1e-12));
}

}  // namespace

// The tests on TapPipeline set the gates by hand and push made-up buffers, so exact packet counts
// can be compared. Those on EditPlayer let the transport drive the gates and check levels,
// generations and an unchanged write index instead.
class TestEditPflTap : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { initialize(); }

    void buffersBecomeTenMillisecondPackets_data() {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<QList<int>>("frames");
        // A packet holds at most 480 frames. A buffer is cut from its start and the rest becomes a
        // short packet: 1000 frames give 480, 480 and 40.
        QTest::newRow("960 frames") << 960 * 8 << QList<int>{480, 480};
        QTest::newRow("1000 frames") << 1000 * 8 << QList<int>{480, 480, 40};
        QTest::newRow("one frame") << 8 << QList<int>{1};
        // 12 bytes are one and a half frames. A buffer with a broken frame is dropped as a whole;
        // its one complete frame is not copied either.
        QTest::newRow("half a frame over") << 12 << QList<int>{};
        // 384,008 bytes are 48,001 frames, one more than a second at 48 kHz, and such a buffer
        // yields no packets at all.
        QTest::newRow("over a second") << 384'008 << QList<int>{};
    }
    void buffersBecomeTenMillisecondPackets() {
        QFETCH(int, bytes);
        QFETCH(QList<int>, frames);
        TapPipeline tap;
        QVERIFY(tap.tap.probe != 0);
        // Three gates must be open before anything is copied: the output enabled in the block, the
        // feed set to playing, and the ring claimed with this tap's token.
        tap.block().enabled.store(1);
        tap.feed->setPlaying(true);
        QVERIFY(tap.feed->claimProducer(tap.tap.token));
        QVERIFY(tap.push(480 * 8));  // the segment has arrived before this buffer
        drain(tap.block());
        // Taken after the first push, because the segment event that travels ahead of that buffer
        // advances the generation.
        const std::uint32_t generation = tap.feed->generation();
        const std::int64_t before = EditPflFeed::nowNs();
        QVERIFY(tap.push(std::size_t(bytes)));
        const std::vector<Packet> packets = drain(tap.block());
        QCOMPARE(int(packets.size()), int(frames.size()));
        for (std::size_t k = 0; k < packets.size(); ++k) {
            QCOMPARE(int(packets[k].frames), frames[int(k)]);
            QCOMPARE(packets[k].generation, generation);
            // A full packet of 480 frames lasts 10 ms, so the times within one buffer must be
            // exactly that far apart, including the step to a short last packet.
            if (k > 0)
                QCOMPARE(packets[k].hostTimeNs - packets[k - 1].hostTimeNs,
                         std::int64_t(10'000'000));
        }
        // Shows that packet times are on the same clock as nowNs. The window is wide because a
        // loaded machine may be slow to pass the buffer.
        if (!packets.empty())
            QVERIFY(std::llabs(packets[0].hostTimeNs - before) < 5'000'000'000LL);
    }

    void fullRingCountsOneOverflowPerBuffer() {
        TapPipeline tap;
        tap.block().enabled.store(1);
        tap.feed->setPlaying(true);
        QVERIFY(tap.feed->claimProducer(tap.tap.token));
        // Brings the segment through and leaves one packet, which the drain removes, so the ring
        // is empty when the count starts.
        QVERIFY(tap.push(8));
        drain(tap.block());
        // The index is not zero here, so the checks use differences, which stay right in unsigned
        // arithmetic even across a wrap.
        const std::uint32_t start = tap.block().writeIndex.load();
        // 32 buffers of two packets each make 64, which fills the ring because nothing is drained
        // in the loop.
        for (int k = 0; k < 32; ++k)
            QVERIFY(tap.push(960 * 8));
        QCOMPARE(tap.block().writeIndex.load() - start, 64u);
        const std::uint32_t overflows = tap.block().overflowCount.load();
        // This buffer would need three packets. None is written and the overflow count rises by
        // one, not three: it counts buffers, not packets.
        QVERIFY(tap.push(1000 * 8));
        QCOMPARE(tap.block().writeIndex.load() - start, 64u);
        QCOMPARE(tap.block().overflowCount.load(), overflows + 1);
    }

    void gatesStopTheCopyButNotTheGeneration_data() {
        QTest::addColumn<bool>("outputOn");
        QTest::addColumn<bool>("playing");
        QTest::addColumn<bool>("producer");
        QTest::addColumn<int>("packets");
        // Two packets are what 960 frames give with all gates open. Each further row shuts a
        // single gate, so none of them can be masked by another.
        QTest::newRow("all open") << true << true << true << 2;
        QTest::newRow("output off") << false << true << true << 0;
        QTest::newRow("paused") << true << false << true << 0;
        QTest::newRow("another chain holds the ring") << true << true << false << 0;
    }
    void gatesStopTheCopyButNotTheGeneration() {
        QFETCH(bool, outputOn);
        QFETCH(bool, playing);
        QFETCH(bool, producer);
        QFETCH(int, packets);
        TapPipeline tap;
        tap.block().enabled.store(outputOn ? 1 : 0);
        tap.feed->setPlaying(playing);
        // The address of a local serves as a foreign token. The claim succeeds, but for a producer
        // that is not this tap.
        const int other = 0;
        QVERIFY(tap.feed->claimProducer(producer ? tap.tap.token : &other));
        QVERIFY(tap.push(8));
        drain(tap.block());
        QVERIFY(tap.push(960 * 8));
        QCOMPARE(int(drain(tap.block()).size()), packets);

        // The events after which queued audio must not play advance the generation in any case.
        std::uint32_t generation = tap.feed->generation();
        // The expected value is raised in step with the events: flush start, segment and end of
        // stream add one each, flush stop adds none, so the total is three whatever the gates say.
        tap.sendEvent(gst_event_new_flush_start());
        QCOMPARE(tap.feed->generation(), ++generation);
        // The pad has to leave its flushing state here, or it would refuse the segment and the end
        // of stream that follow.
        tap.sendEvent(gst_event_new_flush_stop(TRUE));
        QCOMPARE(tap.feed->generation(), generation);
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        tap.sendEvent(gst_event_new_segment(&segment));
        QCOMPARE(tap.feed->generation(), ++generation);
        tap.sendEvent(gst_event_new_eos());
        QCOMPARE(tap.feed->generation(), ++generation);
    }

    void playerTapIsPreFaderAndFollowsTheTransport() {
        EditPlayer player(nullptr);
        QVERIFY(loadAndWait(player, redClip60()));
        pfl::SharedAudio& block = *player.pflFeed()->audio();
        block.enabled.store(1);
        std::vector<Packet> packets;
        // Starts from an empty list and drains on each tick, which also keeps the ring from
        // filling up while the player runs. 30 full packets are 300 ms of sound.
        auto collectUntil = [&](std::size_t count) {
            packets.clear();
            return tickUntil(player, [&] {
                for (const Packet& packet : drain(block))
                    packets.push_back(packet);
                return packets.size() >= count;
            });
        };
        // Looks at the later half of the packets only, so sound from before a level change has
        // settled does not count.
        auto peakDb = [&] {
            float peak = 0;
            for (std::size_t k = packets.size() / 2; k < packets.size(); ++k)
                peak = std::max(peak, packets[k].peak);
            return toDb(peak);
        };
        QVERIFY(player.play());
        QVERIFY(collectUntil(30));
        // The newest packet must carry the current generation, or a reader would treat audio that
        // is playing now as stale.
        QCOMPARE(packets.back().generation, player.pflFeed()->generation());
        const double open = peakDb();
        QVERIFY2(qAbs(open + 6.0) < 1.0, qPrintable(QString::number(open)));

        // -20 dB on the fader: the tap before it hears the same.
        QVERIFY(player.setNominalVolume(0.1));
        // Waits until the program meter shows the fader at work: a tone at -6 dB less 20 dB is
        // near -26 dB. Draining meanwhile throws away packets from before the change.
        QVERIFY(tickUntil(player, [&] {
            drain(block);
            return player.audioLevel().leftDb < -20;
        }));
        QVERIFY(collectUntil(30));
        QVERIFY2(qAbs(peakDb() - open) < 0.3, qPrintable(QString::number(peakDb())));
        // The EQ is before the tap.
        QVERIFY(player.setNominalEq(0, 15, 0));
        // The fader is still at 0.1, so the meter sat near -26 dB. Rising above -25.5 dB shows
        // that the EQ has taken effect before the tap is measured.
        QVERIFY(tickUntil(player, [&] {
            drain(block);
            return player.audioLevel().leftDb > -26 + 0.5;
        }));
        QVERIFY(collectUntil(30));
        // Compared with the level from before both changes. As the fader left that level alone,
        // the rise can only come from the EQ.
        QVERIFY2(peakDb() - open > 0.5, qPrintable(QString::number(peakDb())));

        // Paused: the preroll after a seek passes the tap but is not copied; the seek still
        // moves the generation on.
        QVERIFY(player.pause());
        QVERIFY(settled(player));
        // Removes what was queued before the pause; otherwise the empty ring checked below would
        // prove nothing.
        drain(block);
        const std::uint32_t pausedGeneration = player.pflFeed()->generation();
        QVERIFY(player.seekAccurate(200));
        QVERIFY(settled(player));
        QVERIFY(player.pflFeed()->generation() > pausedGeneration);
        QVERIFY(drain(block).empty());

        // PFL output off while playing: nothing is copied.
        block.enabled.store(0);
        // Back to 200 ms, so reaching 700 ms below means that half a second really played with the
        // output off.
        QVERIFY(player.seekAccurate(200));
        QVERIFY(settled(player));
        // The write index is compared rather than the drained packets, because it moves whenever
        // the tap copies something.
        const std::uint32_t written = block.writeIndex.load();
        QVERIFY(player.play());
        QVERIFY(tickUntil(player, [&] { return player.positionMs() >= 700; }));
        QCOMPARE(block.writeIndex.load(), written);
        QVERIFY(shutDown(player));
    }

    void scanCopiesNothingAndResumesUnderANewGeneration() {
        EditPlayer player(nullptr);
        QVERIFY(loadAndWait(player, redClip60()));
        pfl::SharedAudio& block = *player.pflFeed()->audio();
        block.enabled.store(1);
        QVERIFY(player.play());
        // Shows that the tap is copying in normal playback, so the silence during the scan has a
        // meaning.
        QVERIFY(tickUntil(player, [&] { return !drain(block).empty(); }));
        QVERIFY(player.startForwardScan(2.0));
        // Makes room in the ring. With a full ring the write index would stand still anyway and
        // the comparison below could not fail.
        drain(block);
        const std::uint32_t written = block.writeIndex.load();
        const std::uint32_t scanGeneration = player.pflFeed()->generation();
        QVERIFY(tickUntil(player, [&] { return player.positionMs() >= 1500; }));
        QCOMPARE(block.writeIndex.load(), written);

        std::int64_t position = -1;
        QVERIFY(player.stopForwardScan(true, false, position));
        std::vector<Packet> packets;
        QVERIFY(tickUntil(player, [&] {
            packets = drain(block);
            return !packets.empty();
        }));
        // The oldest packet is the one to check: if it is newer than the scan's generation,
        // nothing from the scan was queued ahead of it.
        QVERIFY(packets.front().generation > scanGeneration);
        QVERIFY(shutDown(player));
    }

    void pflOutputPlaysTheEditAudioOnItsOwnSink() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("No PulseAudio server for this run");
        const QString program =
            tavrin::test::buildRoot() + QStringLiteral("/bin/tavrin-pfl-output");
        // The PFL program plays on sink B. Sink A is recorded at the same time and must stay
        // silent.
        const QString sinkA = qEnvironmentVariable("TAVRIN_TEST_PULSE_SINK", "tavrin_test_a");
        const QString sinkB = qEnvironmentVariable("TAVRIN_TEST_PULSE_SINK_B", "tavrin_test_b");
        EditPlayer player(nullptr);
        QVERIFY(loadAndWait(player, redClip60()));
        std::shared_ptr<EditPflFeed> feed = player.pflFeed();
        pfl::SharedAudio& block = *feed->audio();

        // The supervisor's reset before a start, then the program on the second sink.
        block.readIndex.store(block.writeIndex.load());
        block.stopRequested.store(0);
        block.enabled.store(0);
        block.readerState.store(pfl::kReaderStarting);
        block.readerError.store(0);
        block.heartbeatNs.store(0);
        feed->flush();
        QProcess output;
        tavrin::platform::ChildDescriptors descriptors;
        // The child receives the shared block as its standard input, so this has to be set up
        // before the start.
        descriptors.standardInput = feed->sharedDescriptor();
        tavrin::platform::prepareChildProcess(output, descriptors);
        output.start(program, {feed->mappingName(), sinkB, QString::number(qint64(getpid()))});
        QByteArray said;
        QDeadlineTimer ready(10'000);
        // The output is gathered over several reads because the ready line may arrive in pieces. A
        // child that exits, or ten seconds without the line, fails with what it wrote to standard
        // error.
        while (!said.contains("PFL_COREAUDIO ready")) {
            QVERIFY2(output.state() != QProcess::NotRunning && !ready.hasExpired(),
                     output.readAllStandardError().constData());
            output.waitForReadyRead(50);
            said += output.readAllStandardOutput();
        }
        block.enabled.store(1);

        QTemporaryFile onA;
        QTemporaryFile onB;
        QVERIFY(onA.open() && onB.open());
        QProcess recordA;
        QProcess recordB;
        // Records the monitor of a sink as raw stereo floats at 48 kHz. The reading code below
        // relies on that format: 8 bytes a frame, left sample first.
        auto record = [](QProcess& recorder, QTemporaryFile& file, const QString& sink) {
            recorder.setStandardOutputFile(file.fileName());
            recorder.start(
                QStringLiteral("parec"),
                {QStringLiteral("--device=%1.monitor").arg(sink), QStringLiteral("--raw"),
                 QStringLiteral("--format=float32le"), QStringLiteral("--rate=48000"),
                 QStringLiteral("--channels=2"), QStringLiteral("--latency-msec=10")});
            return recorder.waitForStarted(5'000);
        };
        QVERIFY(record(recordA, onA, sinkA));
        QVERIFY(record(recordB, onB, sinkB));
        // An idle null sink serves a new stream only once it delivers data.
        QDeadlineTimer flowing(5'000);
        // The wait on the recorder is a 10 ms pause that ends early if it exits. Both files must
        // be growing before playback starts, or the beginning of the tone could be lost.
        while ((onA.size() == 0 || onB.size() == 0) && !flowing.hasExpired())
            recordB.waitForFinished(10);
        QVERIFY(onA.size() > 0 && onB.size() > 0);

        QVERIFY(player.play());
        QVERIFY(tickUntil(player, [&] { return player.positionMs() >= 2500; }));
        QVERIFY(player.pause());
        // Let the program play out what it has queued (its fixed delay is well under 300 ms).
        QVERIFY(
            tickUntil(player, [&] { return block.readIndex.load() == block.writeIndex.load(); }));
        // The recorder is still running, so this normally just lets 300 ms pass for the delayed
        // tail.
        recordB.waitForFinished(300);
        recordA.terminate();
        recordB.terminate();
        recordA.waitForFinished(5'000);
        recordB.waitForFinished(5'000);
        output.kill();
        output.waitForFinished(5'000);

        // Keeps the left sample of each frame. The integer division by 8 drops a frame that was
        // cut off when the recorder was stopped.
        auto left = [](QTemporaryFile& file) {
            file.seek(0);
            const QByteArray data = file.readAll();
            std::vector<float> samples(std::size_t(data.size()) / 8);
            const auto* raw = reinterpret_cast<const float*>(data.constData());
            for (std::size_t k = 0; k < samples.size(); ++k)
                samples[k] = raw[2 * k];
            return samples;
        };
        const std::vector<float> b = left(onB);
        const std::vector<float> a = left(onA);
        // The steady middle of the tone: 1 kHz at -6 dBFS.
        int first = -1;
        int last = -1;
        for (int k = 0; k < int(b.size()); ++k) {
            // The threshold lies well below the tone's peak of about 0.5 and above silence, so the
            // first and last hits mark where the tone begins and ends in the recording.
            if (std::fabs(b[std::size_t(k)]) > 0.1f) {
                if (first < 0)
                    first = k;
                last = k;
            }
        }
        QVERIFY2(first >= 0 && last - first > 48'000, "no tone on the PFL sink");
        // Cuts 200 ms from both ends, where the tone may still be starting or stopping. As the
        // check above demands over 48,000 samples, at least 28,800 are left and the range cannot
        // turn inside out.
        const std::vector<float> middle(b.begin() + first + 9'600, b.begin() + last - 9'600);
        // A sine with peak 0.5 has a mean square of 0.125; doubling that and taking the root gives
        // 0.5 again, about -6 dB.
        double energy = 0;
        std::vector<double> periods;
        double lastCrossing = -1;
        for (std::size_t k = 1; k < middle.size(); ++k) {
            energy += double(middle[k]) * middle[k];
            // One sample is below zero and the next is not, so the division below cannot be by
            // zero. With -0.2 followed by 0.3 the crossing lies 0.4 of a sample after the first.
            if (middle[k - 1] < 0 && middle[k] >= 0) {
                // Where the rising edge crosses zero, between the two samples.
                const double at = double(k - 1) + middle[k - 1] / (middle[k - 1] - middle[k]);
                if (lastCrossing >= 0)
                    periods.push_back(at - lastCrossing);
                lastCrossing = at;
            }
        }
        // Peak level of a sine from its RMS.
        const double levelDb = toDb(std::sqrt(2.0 * energy / double(middle.size())));
        QVERIFY2(qAbs(levelDb + 6.0) <= 0.5, qPrintable(QString::number(levelDb)));
        // The tone's pitch from its typical period: a short gap in what a loaded machine recorded
        // changes one period, not the pitch.
        QVERIFY(periods.size() > 100);
        // Puts the median in its place without sorting the rest. A 1 kHz tone has a period of 48
        // samples, and the 10 Hz allowed correspond to about half a sample.
        std::nth_element(periods.begin(), periods.begin() + std::ptrdiff_t(periods.size() / 2),
                         periods.end());
        const double frequency = 48'000.0 / periods[periods.size() / 2];
        QVERIFY2(qAbs(frequency - 1000.0) < 10.0, qPrintable(QString::number(frequency)));
        // Takes the whole recording of sink A, not just a middle part, so even a brief leak of the
        // tone would show. The limit of 0.001 is -60 dB.
        float programPeak = 0;
        for (float sample : a)
            programPeak = std::max(programPeak, std::fabs(sample));
        QVERIFY2(programPeak < 0.001f, qPrintable(QString::number(programPeak)));
        QVERIFY(shutDown(player));
    }
};

TAVRIN_TEST(TestEditPflTap)
#include "tst_edit_pfl_tap.moc"
