#include "common/tavrin_test.h"

#include "outputs/virtual_camera_output.h"

#include <QCryptographicHash>
#include <QtTest>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

using namespace tavrin;

namespace {

// Everything but the mutex bytes, which a lock and unlock may leave changed.
QByteArray blockHash(const vcam::SharedFrame* frame) {
    const auto* bytes = reinterpret_cast<const char*>(frame);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayView(bytes, 8));
    hash.addData(QByteArrayView(bytes + 72, qsizetype(vcam::kBlockBytes) - 72));
    return hash.result();
}

QImage filledImage(int width, int height, QImage::Format format, QRgb colour) {
    QImage image(width, height, format);
    image.fill(colour);
    return image;
}

// A child process that takes the frame mutex and keeps it until told (over a pipe) to end,
// optionally without unlocking it.
class MutexHolder {
public:
    MutexHolder(vcam::SharedFrame* frame, bool unlockAtEnd) {
        int locked[2], release[2];
        if (pipe(locked) != 0 || pipe(release) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            pthread_mutex_lock(&frame->frameMutex.mutex);
            char byte = 1;
            (void)!write(locked[1], &byte, 1);
            (void)!read(release[0], &byte, 1);
            if (unlockAtEnd)
                pthread_mutex_unlock(&frame->frameMutex.mutex);
            _exit(0);
        }
        close(locked[1]);
        close(release[0]);
        releaseFd_ = release[1];
        char byte = 0;
        holding_ = read(locked[0], &byte, 1) == 1;
        close(locked[0]);
    }
    bool holding() const { return holding_; }
    void end() {
        if (pid_ <= 0)
            return;
        char byte = 1;
        (void)!write(releaseFd_, &byte, 1);
        close(releaseFd_);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    ~MutexHolder() { end(); }

private:
    pid_t pid_ = -1;
    int releaseFd_ = -1;
    bool holding_ = false;
};

// Runs inside the next successful frame-mutex try-lock of this process, so a test can act in
// the instant between the writer's lock and its copy.
std::function<void(pthread_mutex_t*)> afterTryLock;

}  // namespace

extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex) {
    using TryLock = int (*)(pthread_mutex_t*);
    static const auto real = reinterpret_cast<TryLock>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
    const int result = real(mutex);
    if (result == 0 && afterTryLock)
        afterTryLock(mutex);
    return result;
}

class TestCameraChannel : public QObject {
    Q_OBJECT

    std::shared_ptr<vcam::Mapping> mapping;

    // A block as a running frame program with one watcher keeps it.
    void watchedChannel() {
        mapping = vcam::createControllerChannel();
        QVERIFY(mapping->frame);
        mapping->frame->viewers = 1;
        mapping->frame->senderHeartbeatNs = vcam::nowNs();
        vcam::setPublishedMapping(mapping);
        vcam::storeEnabledFlag(true);
    }

private Q_SLOTS:
    void cleanup() {
        vcam::storeEnabledFlag(false);
        vcam::setPublishedMapping(nullptr);
        mapping.reset();
    }

    void newBlockHeader() {
        std::set<std::string> names;
        for (int i = 0; i < 4; ++i) {
            const std::string name = vcam::newObjectName();
            QCOMPARE(name.size(), size_t(26));
            QVERIFY(name.rfind("/tavcam-", 0) == 0);
            QVERIFY(name.find_first_not_of("0123456789abcdef", 8) == std::string::npos);
            names.insert(name);
        }
        QCOMPARE(names.size(), size_t(4));

        std::string warning;
        std::shared_ptr<vcam::Mapping> block = vcam::createChannel(&warning);
        QVERIFY2(block->frame, warning.c_str());
        QVERIFY(block->descriptor >= 0);
        QVERIFY(fcntl(block->descriptor, F_GETFD) & FD_CLOEXEC);
        struct stat status {};
        QCOMPARE(fstat(block->descriptor, &status), 0);
        QCOMPARE(qint64(status.st_size), qint64(8'294'528));
        QCOMPARE(int(status.st_mode & 0777), 0600);
        const auto* bytes = reinterpret_cast<const unsigned char*>(block->frame);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(bytes), 8),
                 QByteArray("MCAT\1\0\0\0", 8));
        QCOMPARE(block->frame->active.load(), 1u);
        QCOMPARE(block->frame->viewers.load(), 0u);
        QCOMPARE(block->frame->senderState.load(), 0u);
        QCOMPARE(block->frame->senderHeartbeatNs.load(), 0u);
        QCOMPARE(block->frame->frameTimeNs, 0u);
        QVERIFY(vcam::tryLockFrame(block->frame));
        vcam::unlockFrame(block->frame);
    }

    void refusedFramesLeaveTheBlockAlone_data() {
        QTest::addColumn<QImage>("image");
        QTest::newRow("1280x720") << filledImage(1280, 720, QImage::Format_ARGB32, 0xff112233);
        QTest::newRow("RGB32") << filledImage(1920, 1080, QImage::Format_RGB32, 0xff112233);
        QTest::newRow("premultiplied")
            << filledImage(1920, 1080, QImage::Format_ARGB32_Premultiplied, 0xff112233);
    }
    void refusedFramesLeaveTheBlockAlone() {
        QFETCH(QImage, image);
        watchedChannel();
        const QByteArray before = blockHash(mapping->frame);
        QVERIFY(!publishVirtualCameraFrame(image, 5));
        QCOMPARE(blockHash(mapping->frame), before);
    }

    void publishWritesPixelsSequenceAndTime() {
        watchedChannel();
        QImage image = filledImage(1920, 1080, QImage::Format_ARGB32, 0xff102030);
        image.setPixel(1919, 1079, 0x80405060);
        const quint64 before = vcam::nowNs();
        QVERIFY(publishVirtualCameraFrame(image, 42));
        QCOMPARE(mapping->frame->sourceSequence, 42u);
        QVERIFY(mapping->frame->frameTimeNs >= before);
        QVERIFY(mapping->frame->frameTimeNs <= vcam::nowNs());
        const unsigned char* first = mapping->frame->pixels;
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(first), 4),
                 QByteArray("\x30\x20\x10\xff"));
        const unsigned char* last = first + vcam::kPixelBytes - 4;
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(last), 4),
                 QByteArray("\x60\x50\x40\x80"));
    }

    void publishAndDemandNeedEveryCondition_data() {
        QTest::addColumn<QString>("change");
        QTest::newRow("disabled") << "disabled";
        QTest::newRow("nothing published") << "unpublished";
        QTest::newRow("inactive") << "inactive";
        QTest::newRow("no viewers") << "viewers";
    }
    void publishAndDemandNeedEveryCondition() {
        QFETCH(QString, change);
        watchedChannel();
        QVERIFY(virtualCameraFrameDemand());
        if (change == "disabled")
            vcam::storeEnabledFlag(false);
        else if (change == "unpublished")
            vcam::setPublishedMapping(nullptr);
        else if (change == "inactive")
            mapping->frame->active = 0;
        else
            mapping->frame->viewers = 0;
        const QByteArray before = blockHash(mapping->frame);
        QVERIFY(!virtualCameraFrameDemand());
        QVERIFY(!publishVirtualCameraFrame(
            filledImage(1920, 1080, QImage::Format_ARGB32, 0xff000000), 1));
        QCOMPARE(blockHash(mapping->frame), before);
    }

    void demandFollowsTheHeartbeat_data() {
        QTest::addColumn<qint64>("ageNs");  // -1: never written
        QTest::addColumn<bool>("demand");
        QTest::newRow("never written") << qint64(-1) << false;
        QTest::newRow("exactly 1.5 s") << qint64(1'500'000'000) << false;
        QTest::newRow("1.499 s") << qint64(1'499'000'000) << true;
        QTest::newRow("fresh") << qint64(0) << true;
    }
    void demandFollowsTheHeartbeat() {
        QFETCH(qint64, ageNs);
        QFETCH(bool, demand);
        watchedChannel();
        // The check runs well under 1 ms after the stamp, so 1.499 s stays fresh.
        mapping->frame->senderHeartbeatNs = ageNs < 0 ? 0 : vcam::nowNs() - quint64(ageNs);
        QCOMPARE(virtualCameraFrameDemand(), demand);
    }

    void frameMutexHeldElsewhereRefusesAtOnce() {
        watchedChannel();
        MutexHolder holder(mapping->frame, true);
        QVERIFY(holder.holding());
        const QByteArray before = blockHash(mapping->frame);
        const QImage image = filledImage(1920, 1080, QImage::Format_ARGB32, 0xffffffff);
        QVERIFY(!publishVirtualCameraFrame(image, 9));
        QCOMPARE(blockHash(mapping->frame), before);
        holder.end();
        QVERIFY(publishVirtualCameraFrame(image, 9));
        QCOMPARE(mapping->frame->sourceSequence, 9u);
    }

    // A holder that died with the lock: that attempt is skipped, the next one goes through.
    void frameMutexOfADeadHolderIsRecovered() {
        watchedChannel();
        MutexHolder holder(mapping->frame, false);
        QVERIFY(holder.holding());
        holder.end();
        const QImage image = filledImage(1920, 1080, QImage::Format_ARGB32, 0xffffffff);
        QVERIFY(!publishVirtualCameraFrame(image, 3));
        QCOMPARE(mapping->frame->sourceSequence, 0u);
        QVERIFY(publishVirtualCameraFrame(image, 4));
        QCOMPARE(mapping->frame->sourceSequence, 4u);
    }

    // Disabled between the frame mutex and the copy: the call counts as done, nothing lands.
    void disabledWhileHoldingTheMutexWritesNothing() {
        watchedChannel();
        const QByteArray before = blockHash(mapping->frame);
        pthread_mutex_t* frameMutex = &mapping->frame->frameMutex.mutex;
        afterTryLock = [frameMutex](pthread_mutex_t* locked) {
            if (locked == frameMutex)
                vcam::storeEnabledFlag(false);
        };
        const bool published = publishVirtualCameraFrame(
            filledImage(1920, 1080, QImage::Format_ARGB32, 0xffffffff), 8);
        afterTryLock = nullptr;
        QVERIFY(published);
        QCOMPARE(blockHash(mapping->frame), before);
        // And the mutex was given back.
        QVERIFY(vcam::tryLockFrame(mapping->frame));
        vcam::unlockFrame(mapping->frame);
    }
};

TAVRIN_TEST(TestCameraChannel)
#include "tst_camera_channel.moc"
