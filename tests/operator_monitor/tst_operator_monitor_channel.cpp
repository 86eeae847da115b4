/*
 * Checks the publishing side of the return monitor's shared block without starting the monitor
 * program. A feed creates the block, and the tests map its descriptor a second time to see what
 * publishing left there. Frames go through a free function that writes to the newest feed and
 * depends on a global on/off switch, while control documents go through the feed object itself.
 * The block's sequences count accepted writes, so a refused or dropped write shows as an unchanged
 * sequence.
 */
#include "common/tavrin_test.h"

#include "outputs/operator_monitor_output.h"

#include <QCryptographicHash>
#include <QtTest>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

namespace {

using tavrin::OperatorMonitorSharedFrame;
namespace monitor = tavrin::monitor;

// The feed's block mapped a second time, as the monitor program maps it.
struct ReaderView {
    // Stays null when the mapping fails, so tests check it before they use it.
    OperatorMonitorSharedFrame* block = nullptr;
    explicit ReaderView(const tavrin::OperatorMonitorControlFeed& feed) {
        // A shared mapping shows the feed's writes at once. It is writable because the tests also
        // take the block's mutexes and prefill its pixels.
        void* address = mmap(nullptr, monitor::kBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED,
                             feed.sharedDescriptor(), 0);
        if (address != MAP_FAILED)
            block = static_cast<OperatorMonitorSharedFrame*>(address);
    }
    ~ReaderView() {
        if (block)
            munmap(block, monitor::kBlockBytes);
    }
    // Covers the whole block, header and mutexes included, so an equal hash means that a refused
    // frame left no byte changed.
    QByteArray hash() const {
        return QCryptographicHash::hash(
            QByteArrayView(reinterpret_cast<const char*>(block), qsizetype(monitor::kBlockBytes)),
            QCryptographicHash::Sha1);
    }
};

QImage filled(int width, int height, QImage::Format format, QRgb colour) {
    QImage image(width, height, format);
    image.fill(colour);
    return image;
}

}  // namespace

class TestOperatorMonitorChannel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this after each test function and each data row, also after a failed one. The
    // switch is global, and framesAreDroppedWithoutWaiting counts on finding it off.
    void cleanup() { tavrin::setOperatorMonitorEnabled(false); }

    void newBlockIsPrivateAndEmpty() {
        tavrin::OperatorMonitorControlFeed feed;
        QVERIFY(feed.available());
        const int descriptor = feed.sharedDescriptor();
        QVERIFY(descriptor >= 0);
        // Close-on-exec keeps the block out of child processes that are not deliberately given it.
        QVERIFY(fcntl(descriptor, F_GETFD) & FD_CLOEXEC);
        struct stat info {};
        QCOMPARE(fstat(descriptor, &info), 0);
        // Written as a number so that a change of layout is noticed. A 1920x1080 frame at four
        // bytes a pixel takes 8,294,400 of these bytes, which leaves 16,584 for the header fields
        // and the 16,384-byte control document.
        QCOMPARE(qint64(info.st_size), qint64(8'310'984));
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        QCOMPARE(info.st_uid, geteuid());
        ReaderView view(feed);
        QVERIFY(view.block);
        // Comparing bytes instead of the integer also fixes the order in which the magic lies in
        // memory.
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(view.block), 4), QByteArray("MVAT"));
        QCOMPARE(view.block->version, 1u);
        QCOMPARE(view.block->frameSequence, 0u);
        QCOMPARE(view.block->controlSequence, 0u);
        QCOMPARE(tavrin::operatorMonitorChannelName(), QStringLiteral("fd:0"));
        // The name went at creation: nothing is left under /dev/shm.
        const QStringList left = QDir("/dev/shm").entryList({"tavom-*"}, QDir::Files);
        // Other runs may have objects of their own here, so only one with this block's inode
        // counts as left behind. An object that vanishes between the listing and the stat passes
        // too.
        for (const QString& name : left) {
            struct stat other {};
            QVERIFY(stat(qPrintable("/dev/shm/" + name), &other) != 0
                    || other.st_ino != info.st_ino);
        }
        // Names are "/tavom-" and 20 hexadecimal digits.
        const std::string name = monitor::newObjectName();
        // 7 characters of prefix and 20 digits.
        QCOMPARE(name.size(), size_t(27));
        QVERIFY(QString::fromStdString(name).contains(QRegularExpression("^/tavom-[0-9a-f]{20}$")));
    }

    // The refused rows go one pixel over the limit in either direction, use another pixel format,
    // or pass a null image. The smallest and largest accepted sizes are covered as well.
    void framesAreCheckedAndPacked_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("format");
        QTest::addColumn<int>("stride");  // 0: the image's own
        QTest::addColumn<bool>("written");
        QTest::newRow("1920x1080 RGB32") << 1920 << 1080 << int(QImage::Format_RGB32) << 0 << true;
        QTest::newRow("1920x1080 ARGB32")
            << 1920 << 1080 << int(QImage::Format_ARGB32) << 0 << true;
        // 960 pixels take 3,840 bytes, so each row ends in 160 bytes of padding that must not
        // reach the block.
        QTest::newRow("960x540 padded rows")
            << 960 << 540 << int(QImage::Format_RGB32) << 4000 << true;
        QTest::newRow("1x1") << 1 << 1 << int(QImage::Format_RGB32) << 0 << true;
        QTest::newRow("1921 wide") << 1921 << 1080 << int(QImage::Format_RGB32) << 0 << false;
        QTest::newRow("1081 high") << 1920 << 1081 << int(QImage::Format_RGB32) << 0 << false;
        QTest::newRow("premultiplied")
            << 1920 << 1080 << int(QImage::Format_ARGB32_Premultiplied) << 0 << false;
        QTest::newRow("RGB888") << 640 << 360 << int(QImage::Format_RGB888) << 0 << false;
        QTest::newRow("null") << 0 << 0 << int(QImage::Format_RGB32) << 0 << false;
    }
    // Publishes one image per row of data. A refused image must leave the block's hash as it was;
    // an accepted one must arrive with its rows packed, its size and stamp set and the bytes
    // behind it untouched.
    void framesAreCheckedAndPacked() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, format);
        QFETCH(int, stride);
        QFETCH(bool, written);
        tavrin::OperatorMonitorControlFeed feed;
        ReaderView view(feed);
        QVERIFY(view.block);
        // Every pixel distinct per row and column, so a wrong stride shows.
        QImage image;
        // Declared out here because a QImage built over a buffer does not copy it: the buffer has
        // to live as long as the image.
        std::vector<uchar> storage;
        if (width > 0) {
            QImage source(width, height, QImage::Format_ARGB32);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    source.setPixel(x, y, qRgba(x & 255, y & 255, (x >> 8) ^ (y >> 8), 255));
            if (stride > 0) {
                // The padding gets a value of its own, so that padding copied along with the
                // pixels would show in the row comparison.
                storage.assign(size_t(stride) * height, 0xee);
                for (int y = 0; y < height; ++y)
                    std::memcpy(storage.data() + size_t(y) * stride, source.constScanLine(y),
                                size_t(width) * 4);
                image = QImage(storage.data(), width, height, stride, QImage::Format(format));
            } else {
                image = source.convertToFormat(QImage::Format(format));
            }
        }
        // The pattern must be in place before the hash is taken; it later shows whether anything
        // was written past the frame.
        std::memset(view.block->pixels, 0x5a, monitor::kPixelBytes);
        tavrin::setOperatorMonitorEnabled(true);
        const QByteArray before = view.hash();
        // Read before publishing, as the lower bound for the frame's time stamp.
        const qint64 start = tavrin::operatorMonitorNowMs();
        QCOMPARE(tavrin::publishOperatorMonitorFrame(image, 77), written);
        if (!written) {
            QCOMPARE(view.hash(), before);
            return;
        }
        OperatorMonitorSharedFrame* block = view.block;
        QCOMPARE(block->frameSequence, 1u);
        // The caller's number is stored as given, apart from the block's own count, which starts
        // at 1.
        QCOMPARE(block->sourceSequence, 77u);
        QCOMPARE(block->width, uint32_t(width));
        QCOMPARE(block->height, uint32_t(height));
        QVERIFY(block->frameTimeMs >= start
                && block->frameTimeMs <= tavrin::operatorMonitorNowMs());
        // Rows are packed in the block whatever the image's stride: at 960 wide, row 2 starts at
        // byte 7,680, not at 8,000.
        const size_t rowBytes = size_t(width) * 4;
        for (int y = 0; y < height; ++y)
            QVERIFY2(
                std::memcmp(block->pixels + y * rowBytes, image.constScanLine(y), rowBytes) == 0,
                qPrintable(QString("row %1").arg(y)));
        // Exactly width x height x 4 bytes used; the rest is untouched.
        const size_t used = rowBytes * size_t(height);
        // A 1920x1080 frame fills the pixel area, so there is no byte behind it to look at.
        if (used < monitor::kPixelBytes)
            QCOMPARE(block->pixels[used], uchar(0x5a));
        QVERIFY(tavrin::publishOperatorMonitorFrame(image, 78));
        QCOMPARE(block->frameSequence, 2u);
    }

    // Creation order matters: the feed made last is the one that receives the frames.
    void framesAreDroppedWithoutWaiting() {
        auto older = std::make_unique<tavrin::OperatorMonitorControlFeed>();
        tavrin::OperatorMonitorControlFeed newest;
        ReaderView view(newest);
        ReaderView olderView(*older);
        QVERIFY(view.block && olderView.block);
        const QImage image = filled(320, 180, QImage::Format_RGB32, qRgb(200, 0, 0));

        // Flag off: nothing written although a feed is there.
        QVERIFY(!tavrin::publishOperatorMonitorFrame(image, 1));
        QCOMPARE(view.block->frameSequence, 0u);

        tavrin::setOperatorMonitorEnabled(true);
        QVERIFY(tavrin::publishOperatorMonitorFrame(image, 2));
        QCOMPARE(view.block->frameSequence, 1u);
        // Only the newest feed receives frames.
        QCOMPARE(olderView.block->frameSequence, 0u);

        // A reader holding the frame mutex: false at once, nothing changes.
        QVERIFY(monitor::tryLock(view.block->frameMutex));
        // The test's own thread holds the mutex, so a publisher that waited for it would hang here
        // instead of returning false.
        QVERIFY(!tavrin::publishOperatorMonitorFrame(image, 3));
        monitor::unlock(view.block->frameMutex);
        QCOMPARE(view.block->frameSequence, 1u);
        QCOMPARE(view.block->sourceSequence, 2u);
    }

    // When the newest feed goes, frames do not fall back to the older one, whose block must stay
    // without any.
    void destroyedNewestFeedTakesFramesWithIt() {
        tavrin::OperatorMonitorControlFeed older;
        ReaderView olderView(older);
        // Held by pointer so that it can be destroyed in the middle of the test, before the older
        // feed.
        auto newest = std::make_unique<tavrin::OperatorMonitorControlFeed>();
        tavrin::setOperatorMonitorEnabled(true);
        const QImage image = filled(16, 9, QImage::Format_RGB32, qRgb(0, 0, 255));
        QVERIFY(tavrin::publishOperatorMonitorFrame(image, 1));
        newest.reset();
        QVERIFY(!tavrin::publishOperatorMonitorFrame(image, 2));
        QCOMPARE(olderView.block->frameSequence, 0u);
        // The older feed still publishes its own documents.
        older.publish("{}");
        QCOMPARE(olderView.block->controlSequence, 1u);
    }

    // An empty document is valid, and the limit of 16,384 bytes is inclusive.
    void controlDocuments_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("written");
        QTest::newRow("empty") << 0 << true;
        QTest::newRow("small") << 42 << true;
        QTest::newRow("16384") << 16384 << true;
        QTest::newRow("16385") << 16385 << false;
    }
    // Publishes a short document first, so that a refused second one can be told from an accepted
    // one by both the sequence and the length.
    void controlDocuments() {
        QFETCH(int, length);
        QFETCH(bool, written);
        tavrin::OperatorMonitorControlFeed feed;
        ReaderView view(feed);
        QVERIFY(view.block);
        feed.publish("{\"cue\":\"first\"}");
        QCOMPARE(view.block->controlSequence, 1u);
        QByteArray document(length, 'x');
        // The letters are not JSON and are still accepted: publishing checks the length and leaves
        // the content to the reader. The repeating alphabet makes shifted bytes visible.
        for (int i = 0; i < length; ++i)
            document[i] = char('a' + i % 26);
        feed.publish(document);
        QCOMPARE(view.block->controlSequence, written ? 2u : 1u);
        if (written) {
            QCOMPARE(view.block->controlLength, uint32_t(length));
            QCOMPARE(QByteArray(view.block->controlJson, length), document);
        } else {
            // The 15 bytes of the first document, still in place.
            QCOMPARE(view.block->controlLength, 15u);
        }
        // A busy control mutex drops the document.
        QVERIFY(monitor::tryLock(view.block->controlMutex));
        const quint64 sequence = view.block->controlSequence;
        feed.publish("{}");
        monitor::unlock(view.block->controlMutex);
        QCOMPARE(view.block->controlSequence, sequence);
    }

    // No descriptor can be opened: the feed stays unavailable and says so, frames and
    // documents are dropped, and frames go nowhere even though an older feed lives.
    void unavailableBlockIsReported() {
        tavrin::OperatorMonitorControlFeed older;
        ReaderView olderView(older);
        QVERIFY(olderView.block);
        rlimit saved{};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit none = saved;
        // With a soft limit of zero no new descriptor can be opened, while those already open,
        // such as the older feed's, keep working. The hard limit is left alone so that the soft
        // one can be raised again.
        none.rlim_cur = 0;
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &none), 0);
        // Has to be registered before the feed is made; the test fails if the warning does not
        // come.
        QTest::ignoreMessage(QtWarningMsg,
                             "Return monitor shared memory is unavailable; ON AIR is unaffected.");
        auto feed = std::make_unique<tavrin::OperatorMonitorControlFeed>();
        // Restored before the checks, so that a failing one does not leave the later tests without
        // descriptors.
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &saved), 0);
        QVERIFY(!feed->available());
        QCOMPARE(feed->sharedDescriptor(), -1);
        feed->publish("{}");
        tavrin::setOperatorMonitorEnabled(true);
        QVERIFY(!tavrin::publishOperatorMonitorFrame(
            filled(16, 9, QImage::Format_RGB32, qRgb(0, 0, 0)), 1));
        QCOMPARE(olderView.block->frameSequence, 0u);
    }

    // A monitor killed while it holds the frame mutex must not stop the frames.
    void holderKilledInsideTheLockDoesNotBlockFrames() {
        tavrin::OperatorMonitorControlFeed feed;
        ReaderView view(feed);
        QVERIFY(view.block);
        tavrin::setOperatorMonitorEnabled(true);
        // The pipe tells the parent when the child has tried the lock; without it the first
        // publish could run before the child holds the mutex.
        int ready[2];
        QCOMPARE(pipe(ready), 0);
        const pid_t child = fork();
        if (child == 0) {
            // The mapping is shared, so after the fork the child locks the same mutex that the
            // feed uses.
            monitor::tryLock(view.block->frameMutex);
            const char byte = 1;
            (void)!write(ready[1], &byte, 1);
            // The child must stay alive with the lock and must not return into the test framework,
            // where it would go on running tests.
            for (;;)
                pause();
        }
        QVERIFY(child > 0);
        char byte = 0;
        QCOMPARE(read(ready[0], &byte, 1), ssize_t(1));
        close(ready[0]);
        close(ready[1]);
        const QImage image = filled(64, 36, QImage::Format_RGB32, qRgb(1, 2, 3));
        QVERIFY(!tavrin::publishOperatorMonitorFrame(image, 1));  // still held
        QCOMPARE(kill(child, SIGKILL), 0);
        int status = 0;
        // Waiting for the child makes sure that it is dead, and its lock ownerless, before the
        // next publish.
        QCOMPARE(waitpid(child, &status, 0), child);
        // The first publish after the death takes the mutex over from its dead owner and still
        // delivers its frame.
        QVERIFY(tavrin::publishOperatorMonitorFrame(image, 2));
        QCOMPARE(view.block->frameSequence, 1u);
        // A second publish shows that the takeover repaired the mutex: a robust mutex unlocked
        // without being marked consistent can no longer be locked.
        QVERIFY(tavrin::publishOperatorMonitorFrame(image, 3));
        QCOMPARE(view.block->frameSequence, 2u);
    }
};

TAVRIN_TEST(TestOperatorMonitorChannel)
#include "tst_operator_monitor_channel.moc"
