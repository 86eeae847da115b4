/*
 * Exercises the shared-memory ring that carries stereo audio, in packets of at most 480 frames,
 * from a producer to a reader. Most tests build a feed, switch it on, claim the producer role with
 * the address of a local variable and pass that address to writeBuffer, which returns the number
 * of packets written. No reader runs here: the tests move readIndex themselves. They fetch the
 * generation after switching on, because a change of the playing state raises it.
 */
#include "audio_routing/edit_pfl_feed.h"
#include "common/tavrin_test.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

using tavrin::EditPflFeed;
namespace pfl = tavrin::pfl;

namespace {

// Interleaved stereo frames whose samples name their own position, so a copied packet shows
// exactly which frames it holds.
std::vector<float> numberedFrames(std::size_t frames) {
    // Sample k holds the value k, so frame 480 starts with 960; the largest value used here, just
    // under 96,004, is still exact in a float.
    std::vector<float> samples(frames * 2);
    for (std::size_t k = 0; k < samples.size(); ++k)
        samples[k] = float(k);
    return samples;
}

// A feed switched on and playing, as it is while the PFL output runs.
void switchOn(EditPflFeed& feed) {
    // The switch is written straight into the block. Starting playback moves the generation of a
    // new feed from 1 to 2, so callers fetch it afterwards.
    feed.audio()->enabled.store(1);
    feed.setPlaying(true);
}

}  // namespace

class TestEditPflFeed : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void createsPrivateBlock();
    void cutsBuffersIntoPackets_data();
    void cutsBuffersIntoPackets();
    void fullRingCountsOneOverflowPerBuffer();
    void writesOnlyWhileSwitchedOnAndPlaying_data();
    void writesOnlyWhileSwitchedOnAndPlaying();
    void playingChangesFlush();
    void oneProducerAtATime();
    void liveTapStopsBetweenPackets();
};

void TestEditPflFeed::createsPrivateBlock() {
    EditPflFeed feed;
    QVERIFY(feed.available());
    QCOMPARE(feed.mappingName(), QStringLiteral("fd:0"));
    const int descriptor = feed.sharedDescriptor();
    QVERIFY(descriptor >= 0);
    QVERIFY(fcntl(descriptor, F_GETFD) & FD_CLOEXEC);
    struct stat status {};
    QCOMPARE(fstat(descriptor, &status), 0);
    QCOMPARE(status.st_size, off_t(247'040));
    QCOMPARE(status.st_mode & 0777, mode_t(0600));
    QCOMPARE(status.st_uid, geteuid());
    // Unlinked at once: the object has no name any other process could open.
    const QString target = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(descriptor));
    QVERIFY2(target.startsWith(QLatin1String("/dev/shm/tavpfl-")), qPrintable(target));
    QVERIFY2(target.endsWith(QLatin1String(" (deleted)")), qPrintable(target));
    // The link text is 16 characters of path prefix, 20 of name and 10 for the deleted mark with
    // its leading blank, 46 in all.
    QCOMPARE(target.size(), QStringLiteral("/dev/shm/tavpfl-").size() + 20 + 10);

    const pfl::SharedAudio* block = feed.audio();
    QCOMPARE(block->version, 1u);
    QCOMPARE(block->generation.load(), 1u);
    QCOMPARE(block->writeIndex.load(), 0u);
    QCOMPARE(block->readIndex.load(), 0u);
    const auto* bytes = reinterpret_cast<const unsigned char*>(block);
    // The check starts at byte 196, past the fields that begin non-zero, such as version and
    // generation.
    for (std::size_t offset = 196; offset < 247'040; ++offset) {
        if (bytes[offset] != 0)
            QFAIL(qPrintable(QStringLiteral("byte %1 is not zero").arg(offset)));
    }

    EditPflFeed other;
    QVERIFY(other.available());
    QVERIFY(other.audio() != feed.audio());
}

// Sizes are in bytes, 8 per frame of two floats; an empty list means that nothing is written, not
// even the whole frames of an uneven buffer.
void TestEditPflFeed::cutsBuffersIntoPackets_data() {
    QTest::addColumn<int>("bytes");
    QTest::addColumn<QList<int>>("frameCounts");

    QTest::newRow("960 frames") << 960 * 8 << QList<int>{480, 480};
    // The rest goes out as a short packet instead of waiting for the next buffer: 480 + 480 + 40.
    QTest::newRow("1,000 frames") << 1000 * 8 << QList<int>{480, 480, 40};
    QTest::newRow("one frame") << 8 << QList<int>{1};
    QTest::newRow("480 frames") << 480 * 8 << QList<int>{480};
    QTest::newRow("not whole frames") << 1000 * 8 + 4 << QList<int>{};
    // One frame more than the 48,000 * 8 = 384,000 bytes that fullRingCountsOneOverflowPerBuffer
    // gets accepted.
    QTest::newRow("over one second") << 384'008 << QList<int>{};
    QTest::newRow("empty") << 0 << QList<int>{};
}

void TestEditPflFeed::cutsBuffersIntoPackets() {
    QFETCH(int, bytes);
    QFETCH(QList<int>, frameCounts);

    EditPflFeed feed;
    switchOn(feed);
    const int tap = 0;
    QVERIFY(feed.claimProducer(&tap));
    // The extra frame keeps the vector non-empty for the 0-byte row and covers the trailing 4
    // bytes of the row with 8,004.
    const std::vector<float> samples = numberedFrames(std::size_t(bytes) / 8 + 1);
    const std::int64_t due = 5'000'000'000;
    const std::uint32_t generation = feed.generation();

    QCOMPARE(feed.writeBuffer(&tap, samples.data(), std::size_t(bytes), generation, due),
             int(frameCounts.size()));
    const pfl::SharedAudio* block = feed.audio();
    QCOMPARE(block->writeIndex.load(), std::uint32_t(frameCounts.size()));
    std::size_t firstFrame = 0;
    for (int k = 0; k < frameCounts.size(); ++k) {
        const pfl::AudioPacket& packet = block->packets[k];
        QCOMPARE(packet.generation, generation);
        QCOMPARE(int(packet.frameCount), frameCounts[k]);
        // 480 frames last 10 ms at 48,000 frames a second, so the third packet of the 1,000-frame
        // row is due at 5,020,000,000 ns.
        QCOMPARE(packet.hostTimeNs, due + k * 10'000'000);
        QCOMPARE(packet.samples[0], samples[firstFrame * 2]);
        // For that third packet: (960 + 40) * 2 - 1 = 1999, the second sample of frame 999.
        const std::size_t last = (firstFrame + packet.frameCount) * 2 - 1;
        QCOMPARE(packet.samples[packet.frameCount * 2 - 1], samples[last]);
        firstFrame += packet.frameCount;
    }
    QCOMPARE(block->overflowCount.load(), 0u);
}

void TestEditPflFeed::fullRingCountsOneOverflowPerBuffer() {
    EditPflFeed feed;
    switchOn(feed);
    const int tap = 0;
    QVERIFY(feed.claimProducer(&tap));
    const std::vector<float> second = numberedFrames(48'000);

    // One second of audio is 100 packets; an idle reader leaves room for 64.
    QCOMPARE(feed.writeBuffer(&tap, second.data(), 384'000, feed.generation(), 0), 64);
    pfl::SharedAudio* block = feed.audio();
    QCOMPARE(block->writeIndex.load(), 64u);
    // 36 packets found no room, yet the count goes up once, for the buffer.
    QCOMPARE(block->overflowCount.load(), 1u);
    QCOMPARE(feed.writeBuffer(&tap, second.data(), 8, feed.generation(), 0), 0);
    QCOMPARE(block->overflowCount.load(), 2u);

    // The reader frees one slot: the next buffer fills exactly that one, across the wrap.
    block->readIndex.store(1);
    QCOMPARE(feed.writeBuffer(&tap, second.data(), 960 * 8, feed.generation(), 0), 1);
    // Two packets were offered. The first has index 64 and lands in slot 64 mod 64 = 0; the second
    // is dropped and adds one overflow.
    QCOMPARE(block->writeIndex.load(), 65u);
    QCOMPARE(block->packets[0].frameCount, 480u);
    QCOMPARE(block->overflowCount.load(), 3u);

    // Free-running indices wrap at 2^32 without losing the fill level.
    block->writeIndex.store(0xFFFF'FFFEu);
    block->readIndex.store(0xFFFF'FFFEu);
    // Equal indices mean an empty ring. Three packets take the write index through 0xFFFFFFFF and
    // 0 to 1, and 1 - 0xFFFFFFFE is still 3 in unsigned 32-bit arithmetic.
    QCOMPARE(feed.writeBuffer(&tap, second.data(), 3 * 480 * 8, feed.generation(), 0), 3);
    QCOMPARE(block->writeIndex.load(), 1u);
}

void TestEditPflFeed::writesOnlyWhileSwitchedOnAndPlaying_data() {
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("playing");
    QTest::addColumn<int>("packets");
    QTest::newRow("on and playing") << true << true << 1;
    QTest::newRow("paused") << true << false << 0;
    QTest::newRow("switched off") << false << true << 0;
    QTest::newRow("off and paused") << false << false << 0;
}

void TestEditPflFeed::writesOnlyWhileSwitchedOnAndPlaying() {
    QFETCH(bool, enabled);
    QFETCH(bool, playing);
    QFETCH(int, packets);
    EditPflFeed feed;
    feed.audio()->enabled.store(enabled ? 1 : 0);
    feed.setPlaying(playing);
    const int tap = 0;
    QVERIFY(feed.claimProducer(&tap));
    const std::vector<float> samples = numberedFrames(480);
    QCOMPARE(feed.writeBuffer(&tap, samples.data(), 480 * 8, feed.generation(), 0), packets);
    QCOMPARE(int(feed.audio()->writeIndex.load()), packets);
}

void TestEditPflFeed::playingChangesFlush() {
    EditPflFeed feed;
    const pfl::SharedAudio* block = feed.audio();
    QCOMPARE(block->generation.load(), 1u);
    // A new feed is not playing, so this is no change and must not raise the generation.
    feed.setPlaying(false);
    QCOMPARE(block->generation.load(), 1u);
    feed.setPlaying(true);
    QCOMPARE(block->generation.load(), 2u);
    QCOMPARE(block->playing.load(), 1u);
    feed.setPlaying(true);
    QCOMPARE(block->generation.load(), 2u);
    // An explicit flush raises the generation even though the playing state stays as it was.
    feed.flush();
    QCOMPARE(block->generation.load(), 3u);
    feed.setPlaying(false);
    QCOMPARE(block->generation.load(), 4u);
    QCOMPARE(block->playing.load(), 0u);
    QCOMPARE(block->writeIndex.load(), 0u);
}

void TestEditPflFeed::oneProducerAtATime() {
    EditPflFeed feed;
    switchOn(feed);
    // A producer is known by its address: both variables hold 0 but are two different producers.
    const int fileTap = 0;
    const int liveTap = 0;
    const std::vector<float> samples = numberedFrames(480);

    QVERIFY(feed.claimProducer(&fileTap));
    QVERIFY(feed.claimProducer(&fileTap));
    QVERIFY(!feed.claimProducer(&liveTap));
    QCOMPARE(feed.writeBuffer(&liveTap, samples.data(), 480 * 8, feed.generation(), 0), 0);
    feed.releaseProducer(&liveTap);  // not the holder: changes nothing
    QVERIFY(!feed.claimProducer(&liveTap));
    QCOMPARE(feed.writeBuffer(&fileTap, samples.data(), 480 * 8, feed.generation(), 0), 1);

    feed.releaseProducer(&fileTap);
    QCOMPARE(feed.writeBuffer(&fileTap, samples.data(), 480 * 8, feed.generation(), 0), 0);
    QVERIFY(feed.claimProducer(&liveTap));
    QCOMPARE(feed.writeBuffer(&liveTap, samples.data(), 480 * 8, feed.generation(), 0), 1);
    QCOMPARE(feed.audio()->writeIndex.load(), 2u);
}

void TestEditPflFeed::liveTapStopsBetweenPackets() {
    EditPflFeed feed;
    switchOn(feed);
    const int tap = 0;
    QVERIFY(feed.claimProducer(&tap));
    const std::vector<float> samples = numberedFrames(960);
    std::atomic<bool> active{false};
    // The flag is down before the first packet, so nothing goes out; once raised, the same call
    // writes both packets.
    QCOMPARE(feed.writeBuffer(&tap, samples.data(), 960 * 8, feed.generation(), 0, &active), 0);
    active = true;
    QCOMPARE(feed.writeBuffer(&tap, samples.data(), 960 * 8, feed.generation(), 0, &active), 2);
}

TAVRIN_TEST(TestEditPflFeed)
#include "tst_edit_pfl_feed.moc"
