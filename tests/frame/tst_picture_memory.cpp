#include "common/tavrin_test.h"

#include "platform/memory/picture_memory.h"
#include "platform/system_load/system_statistics.h"

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using tavrin::platform::kSanitizerAllocator;

// Where a block's address goes so that the compiler keeps its allocation and release.
void* volatile seenBlock = nullptr;

qint64 residentBytes() {
    quint64 bytes = 0;
    return tavrin::platform::readProcessResidentBytes(&bytes) ? qint64(bytes) : -1;
}

}  // namespace

// What an emptied player leaves resident: its pictures were allocated and freed by streaming
// threads, between small allocations that stay (buffer records, events, caps).
class TestPictureMemory : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        if (kSanitizerAllocator)
            QSKIP("the sanitizer's allocator keeps freed blocks by its own policy");
        QVERIFY(tavrin::platform::returnPictureMemoryOnFree());
    }

    void freedPicturesLeaveTheProcess_data() {
        QTest::addColumn<qsizetype>("pictureBytes");
        QTest::addColumn<int>("inFlight");
        // Pictures as the decoders and converters hand them on; a dozen in flight is a decoder's
        // references, a queue and a sink's. Compressed frames of a 12 Mbit/s stream, two
        // seconds of them queued ahead of the decoder.
        QTest::newRow("H.264 frame") << qsizetype(96 * 1024) << 50;
        QTest::newRow("576i 4:2:0") << qsizetype(720 * 576 * 3 / 2) << 12;
        QTest::newRow("1080p 4:2:0") << qsizetype(1920 * 1080 * 3 / 2) << 12;
        QTest::newRow("1080p BGRA") << qsizetype(1920 * 1080 * 4) << 12;
        QTest::newRow("2160p 4:2:0") << qsizetype(3840 * 2160 * 3 / 2) << 6;
    }

    void freedPicturesLeaveTheProcess() {
        QFETCH(qsizetype, pictureBytes);
        QFETCH(int, inFlight);
        const qint64 before = residentBytes();
        QVERIFY(before > 0);
        qint64 whilePlaying = -1;
        qint64 afterEmptied = -1;
        std::vector<void*> kept;
        // A thread of its own, as a streaming thread: its blocks come from a pool of its own.
        std::thread player([&] {
            // One picture freed before the others: the allocator's own policy would raise its
            // threshold to this size and take every later picture into the thread's pool.
            void* first = std::malloc(std::size_t(pictureBytes));
            std::memset(first, 1, std::size_t(pictureBytes));
            seenBlock = first;
            std::free(first);
            std::vector<void*> pictures;
            for (int i = 0; i < inFlight; ++i) {
                pictures.push_back(std::malloc(std::size_t(pictureBytes)));
                std::memset(pictures.back(), 1, std::size_t(pictureBytes));
                kept.push_back(std::malloc(64));
            }
            whilePlaying = residentBytes();
            for (void* picture : pictures)
                std::free(picture);
            afterEmptied = residentBytes();
        });
        player.join();
        for (void* block : kept)
            std::free(block);

        const qint64 pictures = qint64(pictureBytes) * inFlight;
        // The pictures were resident, so the figure after emptying says something.
        QVERIFY2(whilePlaying - before >= pictures * 9 / 10,
                 qPrintable(QStringLiteral("resident while playing: +%1 bytes of %2")
                                .arg(whilePlaying - before)
                                .arg(pictures)));
        QVERIFY2(afterEmptied - before < pictures / 4,
                 qPrintable(QStringLiteral("resident after the pictures were freed: +%1 bytes "
                                           "(%2 bytes of pictures)")
                                .arg(afterEmptied - before)
                                .arg(pictures)));
    }

    void freedSmallBlocksLeaveWhenAsked() {
        // A player's small blocks, each below a mapping of its own, with one that stays after
        // every few: its pool cannot shrink from the top, so the pages stay until asked for.
        constexpr std::size_t kBlockBytes = 16 * 1024;
        constexpr int kBlocks = 2048;  // 32 MB
        const qint64 before = residentBytes();
        qint64 afterEmptied = -1;
        std::vector<void*> kept;
        std::thread player([&] {
            std::vector<void*> blocks;
            for (int i = 0; i < kBlocks; ++i) {
                blocks.push_back(std::malloc(kBlockBytes));
                std::memset(blocks.back(), 1, kBlockBytes);
                if (i % 64 == 63)
                    kept.push_back(std::malloc(64));
            }
            for (void* block : blocks)
                std::free(block);
            afterEmptied = residentBytes();
        });
        player.join();
        const qint64 blockBytes = qint64(kBlockBytes) * kBlocks;
        QVERIFY2(afterEmptied - before >= blockBytes / 4,
                 qPrintable(QStringLiteral("resident after the blocks were freed: +%1 bytes "
                                           "(%2 bytes of blocks); nothing to give back")
                                .arg(afterEmptied - before)
                                .arg(blockBytes)));
        QVERIFY(tavrin::platform::returnFreedMemory());
        const qint64 afterReturned = residentBytes();
        for (void* block : kept)
            std::free(block);
        QVERIFY2(afterReturned - before < blockBytes / 8,
                 qPrintable(QStringLiteral("resident after giving back: +%1 bytes (%2 bytes of "
                                           "blocks)")
                                .arg(afterReturned - before)
                                .arg(blockBytes)));
    }
};

TAVRIN_TEST(TestPictureMemory)
#include "tst_picture_memory.moc"
