/*
 * Checks the rules for publishing pictures and audio to DeckLink outputs, and the picture
 * conversion that feeds them. serve() plays the runtime's part by setting the generation and route
 * mask in the process-wide shared record; the publish functions then accept or drop media, and the
 * tests read the result from that record under its mutex. The conversion tests need no such state:
 * they pass pixels to outputPicture() and compare single pixels of what comes back.
 */
#include "common/tavrin_test.h"

#include "outputs/decklink_runtime.h"
#include "outputs/decklink_shared.h"

#include <gst/gst.h>

#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The width is widened to qsizetype before multiplying, so large pictures do not overflow int.
// Rows follow each other without padding, which pixelAt() relies on.
QByteArray filled(int width, int height, quint32 pixel) {
    QByteArray bytes(qsizetype(width) * height * 4, Qt::Uninitialized);
    auto* pixels = reinterpret_cast<quint32*>(bytes.data());
    std::fill(pixels, pixels + qsizetype(width) * height, pixel);
    return bytes;
}

// The width is that of the picture in bytes, as rows have no padding. In a picture 4 wide, x 3 and
// y 1 lie at byte (1 * 4 + 3) * 4 = 28.
quint32 pixelAt(const QByteArray& bytes, int width, int x, int y) {
    quint32 value = 0;
    std::memcpy(&value, bytes.constData() + (qsizetype(y) * width + x) * 4, 4);
    return value;  // 0xAARRGGBB from B, G, R, A in memory
}

}  // namespace

// The publishing rules, without a runtime thread: the test serves a generation and mask itself.
class TestDeckLinkPublishing : public QObject {
    Q_OBJECT

    static void serve(quint64 generation, quint32 mask) {
        auto& record = tavrin::decklink::shared();
        std::lock_guard lock(record.mutex);
        tavrin::decklink::dropPendingMedia(record);
        record.outputGeneration = generation;
        record.outputMask = mask;
    }
    // 0 means that no frame is waiting; it cannot be mistaken for an accepted frame, as frames of
    // generation 0 are refused.
    static quint64 pendingGeneration() {
        auto& record = tavrin::decklink::shared();
        std::lock_guard lock(record.mutex);
        return record.pendingGeneration;
    }

private Q_SLOTS:
    void initTestCase() { gst_init(nullptr, nullptr); }
    // The record outlives each test, so it is left with no route served and nothing pending.
    void cleanup() { serve(0, 0); }

    void framesThatAreDropped_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<quint64>("generation");
        QTest::addColumn<int>("compositeBytes");
        QTest::addColumn<bool>("kept");
        // The test serves generation 4, and each refused row breaks a single rule. The 4,097-wide
        // frame, for example, has the right number of bytes for its size, so only its width can be
        // the cause.
        QTest::newRow("accepted") << 64 << 36 << quint64(4) << 64 * 36 * 4 << true;
        QTest::newRow("4,097 wide") << 4097 << 2160 << quint64(4) << 4097 * 2160 * 4 << false;
        QTest::newRow("generation 0") << 64 << 36 << quint64(0) << 64 * 36 * 4 << false;
        QTest::newRow("old generation") << 64 << 36 << quint64(3) << 64 * 36 * 4 << false;
        QTest::newRow("wrong size") << 64 << 36 << quint64(4) << 64 * 35 * 4 << false;
    }
    void framesThatAreDropped() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(quint64, generation);
        QFETCH(int, compositeBytes);
        QFETCH(bool, kept);
        serve(4, 1);
        tavrin::publishDeckLinkVideo(QByteArray(compositeBytes, '\x10'), width, height, generation,
                                     0);
        QCOMPARE(pendingGeneration(), kept ? 4u : 0u);
    }

    void keyableNeededForFillAndKey() {
        // With only fill and key served, a composite picture alone is of no use and is dropped.
        // The second call leaves the composite empty and passes the keyable picture, which is
        // enough.
        serve(5, 6);
        tavrin::publishDeckLinkVideo(QByteArray(64 * 36 * 4, '\x10'), 64, 36, 5, 0);
        QCOMPARE(pendingGeneration(), 0u);
        tavrin::publishDeckLinkVideo(QByteArray(), QByteArray(64 * 36 * 4, '\x10'), 64, 36, 5, 77);
        QCOMPARE(pendingGeneration(), 5u);
        auto& record = tavrin::decklink::shared();
        std::lock_guard lock(record.mutex);
        QCOMPARE(record.pendingTime, 77);
    }

    void audioBlocks() {
        serve(2, 1);
        auto& record = tavrin::decklink::shared();
        // Drops its own reference right after publishing, so publishDeckLinkAudio() must not take
        // over the caller's reference.
        const auto offer = [](gsize bytes) {
            GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
            gst_buffer_memset(buffer, 0, 0, bytes);
            tavrin::publishDeckLinkAudio(buffer, 0);
            gst_buffer_unref(buffer);
        };
        const auto queued = [&] {
            std::lock_guard lock(record.mutex);
            return record.queuedAudioBytes;
        };
        // A sample frame takes 8 bytes, two channels of 4, so 12 bytes are not a whole number of
        // frames. 400,000 bytes are whole frames but exceed one second, which is 48,000 * 8 =
        // 384,000 bytes.
        offer(12);
        offer(400000);
        QCOMPARE(queued(), 0);
        offer(384000);
        QCOMPARE(queued(), 384000);
        // One second waits at most.
        offer(8);
        // The new block is refused and the waiting one stays; had it been displaced, the count
        // would be 8.
        QCOMPARE(queued(), 384000);
        serve(0, 0);
        offer(8);
        QCOMPARE(queued(), 0);
    }

    void pictureConversions_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<bool>("premultiplied");
        QTest::addColumn<quint32>("pixel");
        QTest::addColumn<quint32>("expected");
        // The source is premultiplied, so a straight fill divides by alpha: (64 * 255 + 64) / 128
        // = 128, or 0x80. A premultiplied fill keeps 0x40. Both come out opaque, and alpha 0 gives
        // black whatever colour lies beneath it.
        QTest::newRow("straight fill") << 1 << false << 0x80404040u << 0xFF808080u;
        QTest::newRow("straight fill, alpha 0") << 1 << false << 0x00102030u << 0xFF000000u;
        QTest::newRow("premultiplied fill") << 1 << true << 0x80404040u << 0xFF404040u;
        QTest::newRow("premultiplied fill, alpha 0") << 1 << true << 0x00102030u << 0xFF000000u;
        // The key shows alpha as grey: 0x80 goes into all three colours and the colours of the
        // source are ignored.
        QTest::newRow("key") << 2 << false << 0x80404040u << 0xFF808080u;
        QTest::newRow("key, alpha 0") << 2 << false << 0x00102030u << 0xFF000000u;
        QTest::newRow("composite") << 0 << false << 0x80404040u << 0x80404040u;
    }
    void pictureConversions() {
        QFETCH(int, index);
        QFETCH(bool, premultiplied);
        QFETCH(quint32, pixel);
        QFETCH(quint32, expected);
        const QByteArray out =
            tavrin::decklink::outputPicture(filled(4, 2, pixel), 4, 2, index, premultiplied, 4, 2);
        // Source and mode have the same size, so no scaling blurs the value. The pixel read is the
        // last one, which also shows that the conversion reaches the end.
        QCOMPARE(pixelAt(out, 4, 3, 1), expected);
    }

    void straightFillFollowsTheFormulaForEveryPair() {
        // One pixel for each pair: alpha is the row, colour the column. This includes colours
        // greater than their alpha, which proper premultiplied pictures do not contain.
        QByteArray source(256 * 256 * 4, Qt::Uninitialized);
        for (int a = 0; a < 256; ++a) {
            for (int c = 0; c < 256; ++c) {
                const quint32 pixel =
                    (quint32(a) << 24) | (quint32(c) << 16) | (quint32(c) << 8) | quint32(c);
                std::memcpy(source.data() + (a * 256 + c) * 4, &pixel, 4);
            }
        }
        const QByteArray out =
            tavrin::decklink::outputPicture(source, 256, 256, 1, false, 256, 256);
        for (int a = 0; a < 256; ++a) {
            for (int c = 0; c < 256; ++c) {
                // Adding a / 2 rounds to the nearest value. The limit matters when the colour
                // exceeds alpha: 200 at alpha 100 gives 510, held at 255. Alpha 0 is handled apart
                // to avoid dividing by zero.
                const quint32 channel = a == 0 ? 0u : quint32(std::min(255, (c * 255 + a / 2) / a));
                const quint32 expected = 0xFF000000u | (channel << 16) | (channel << 8) | channel;
                if (pixelAt(out, 256, c, a) != expected)
                    QFAIL(qPrintable(QString("c %1, a %2").arg(c).arg(a)));
            }
        }
    }

    void scalingToTheMode() {
        // A 1080p horizontal ramp into a 720p mode: every column is the ramp at its centre.
        QByteArray source(qsizetype(1920) * 1080 * 4, Qt::Uninitialized);
        for (int y = 0; y < 1080; ++y) {
            for (int x = 0; x < 1920; ++x) {
                // Only blue carries the ramp, one step every 8 columns; it ends at 1919 / 8 = 239
                // and so fits into a byte.
                const quint32 pixel = 0xFF000000u | quint32(x / 8);
                std::memcpy(source.data() + (qsizetype(y) * 1920 + x) * 4, &pixel, 4);
            }
        }
        const QByteArray out =
            tavrin::decklink::outputPicture(source, 1920, 1080, 0, false, 1280, 720);
        QCOMPARE(out.size(), qsizetype(1280) * 720 * 4);
        for (int x = 0; x < 1280; ++x) {
            // Maps the centre of an output column to the source, where one output column spans
            // 1920 / 1280 = 1.5. Column 10 lands at 10.5 * 1.5 - 0.5 = 15.25: a quarter of the way
            // from column 15 (value 1) to column 16 (value 2), so 1.25 is expected.
            const double position = std::max(0.0, (x + 0.5) * 1.5 - 0.5);
            const int left = std::min(1919, int(position));
            const int right = std::min(1919, left + 1);
            const double weight = position - left;
            const double expected = (left / 8) * (1 - weight) + (right / 8) * weight;
            const int value = int(pixelAt(out, 1280, x, 719) & 0xFF);
            // One step of tolerance leaves room for the rounding of the scaler.
            if (std::abs(value - expected) > 1.0)
                QFAIL(qPrintable(QString("column %1: %2, not %3").arg(x).arg(value).arg(expected)));
            // All source rows are alike, so the first and last output rows must agree; blending in
            // anything from beyond the edge would show here.
            QCOMPARE(pixelAt(out, 1280, x, 0), pixelAt(out, 1280, x, 719));
        }
    }
};

TAVRIN_TEST(TestDeckLinkPublishing)
#include "tst_decklink_publishing.moc"
