#include "common/tavrin_test.h"
#include "compositor_test_source.h"

#include "compositor/program_gpu_compositor.h"
#include "network_video/network_video_shared.h"
#include "outputs/decklink_runtime.h"
#include "outputs/decklink_shared.h"
#include "outputs/operator_monitor_output.h"
#include "outputs/program_output_connection.h"
#include "outputs/virtual_camera_output.h"

#include <QtTest>

#include <sys/mman.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// One picture handed to the running external outputs.
struct ExternalVideoPicture {
    QByteArray fill;
    QByteArray alpha;
    int width = 0;
    int height = 0;
    quint64 generation = 0;
    qint64 timecode = 0;
};
using ExternalVideoHandler = std::function<void(ExternalVideoPicture)>;

// Counts what the external outputs were handed and keeps the newest picture (pictures are
// large, so not all of them).
struct ReceivedPictures {
    std::mutex mutex;
    size_t received = 0;
    ExternalVideoPicture newest;

    ExternalVideoHandler handler() {
        return [this](ExternalVideoPicture picture) {
            std::lock_guard lock(mutex);
            ++received;
            newest = std::move(picture);
        };
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return received;
    }
    ExternalVideoPicture last() {
        std::lock_guard lock(mutex);
        return newest;
    }
};

// Stands where the network-video senders stand: serves one output generation and mask, and takes
// every frame published into a slot, as a sender would, for as long as it lives.
class NetworkVideoTap {
public:
    NetworkVideoTap(quint64 generation, quint32 mask, ExternalVideoHandler handler)
        : handler_(std::move(handler)) {
        configure(generation, mask);
        thread_ = std::thread([this] { run(); });
    }
    ~NetworkVideoTap() {
        stop_ = true;
        shared().changed.notify_all();
        thread_.join();
        configure(0, 0);
    }

private:
    static tavrin::networkvideo::Shared& shared() { return tavrin::networkvideo::shared(); }
    static void configure(quint64 generation, quint32 mask) {
        auto& state = shared();
        std::lock_guard lock(state.mutex);
        for (auto& publication : state.publications)
            publication = {};
        state.outputMask = mask;
        state.outputGeneration = generation;
    }
    void run() {
        auto& state = shared();
        while (!stop_) {
            std::vector<ExternalVideoPicture> taken;
            {
                std::unique_lock lock(state.mutex);
                state.changed.wait_for(lock, std::chrono::milliseconds(50));
                for (auto& publication : state.publications) {
                    if (publication.generation == 0)
                        continue;
                    taken.push_back({publication.fill, publication.alpha, publication.width,
                                     publication.height, publication.generation, publication.time});
                    publication = {};
                }
            }
            // Fill and Key share a slot, so Composite and Key give one picture per slot.
            if (!taken.empty())
                handler_(taken.front());
        }
    }

    ExternalVideoHandler handler_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::unique_ptr<ProgramGpuCompositor> startedCompositor(uint32_t width, uint32_t height) {
    auto compositor = std::make_unique<ProgramGpuCompositor>(
        nullptr, nullptr, ProgramGpuCompositor::OutputGeometry{width, height});
    if (!compositor->start())
        return nullptr;
    compositor->setBackgroundColor(0x00ff00);
    return compositor;
}

// A camera frame block as the frame program would hold it: one watcher, a heartbeat kept fresh
// while the test looks at it.
struct CameraChannel {
    std::shared_ptr<tavrin::vcam::Mapping> mapping = tavrin::vcam::createControllerChannel();

    CameraChannel() {
        if (!mapping->frame)
            return;
        mapping->frame->viewers = 1;
        tavrin::vcam::setPublishedMapping(mapping);
    }
    ~CameraChannel() { tavrin::vcam::setPublishedMapping(nullptr); }

    struct Frame {
        quint64 sequence = 0;
        quint64 timeNs = 0;
        QImage image;
    };
    // The block's frame fields, read under the frame mutex like the frame program does.
    Frame frame(bool withImage = false) {
        tavrin::vcam::SharedFrame* block = mapping->frame;
        block->senderHeartbeatNs = tavrin::vcam::nowNs();
        Frame result;
        while (!tavrin::vcam::tryLockFrame(block)) {
        }
        result.sequence = block->sourceSequence;
        result.timeNs = block->frameTimeNs;
        if (withImage)
            result.image = QImage(block->pixels, 1920, 1080, 7680, QImage::Format_ARGB32).copy();
        tavrin::vcam::unlockFrame(block);
        return result;
    }
};

// The return-monitor block as the monitor program sees it: the feed's descriptor mapped a
// second time and read under the frame mutex.
struct MonitorChannel {
    tavrin::OperatorMonitorControlFeed feed;
    tavrin::OperatorMonitorSharedFrame* block = nullptr;

    MonitorChannel() {
        if (!feed.available())
            return;
        void* address = mmap(nullptr, tavrin::monitor::kBlockBytes, PROT_READ | PROT_WRITE,
                             MAP_SHARED, feed.sharedDescriptor(), 0);
        if (address != MAP_FAILED)
            block = static_cast<tavrin::OperatorMonitorSharedFrame*>(address);
    }
    ~MonitorChannel() {
        if (block)
            munmap(block, tavrin::monitor::kBlockBytes);
    }

    struct Frame {
        quint64 sequence = 0;
        quint64 sourceSequence = 0;
        QImage image;
    };
    Frame frame(bool withImage = false) {
        Frame result;
        while (!tavrin::monitor::tryLock(block->frameMutex)) {
        }
        result.sequence = block->frameSequence;
        result.sourceSequence = block->sourceSequence;
        if (withImage && block->frameSequence != 0)
            result.image = QImage(block->pixels, int(block->width), int(block->height),
                                  qsizetype(block->width) * 4, QImage::Format_RGB32)
                               .copy();
        tavrin::monitor::unlock(block->frameMutex);
        return result;
    }
};

uint32_t pixelAt(const QByteArray& bytes, int width, int x, int y) {
    uint32_t value;
    std::memcpy(&value, bytes.constData() + (qsizetype(y) * width + x) * 4, 4);
    return value;  // 0xAARRGGBB from B, G, R, A in memory
}

}  // namespace

class TestCompositorOutputs : public QObject {
    Q_OBJECT

    static void serveDeckLink(quint64 generation, quint32 mask) {
        auto& record = tavrin::decklink::shared();
        std::lock_guard lock(record.mutex);
        tavrin::decklink::dropPendingMedia(record);
        record.outputGeneration = generation;
        record.outputMask = mask;
    }

private Q_SLOTS:
    // The compositor reaches the outputs the way the controller connects them.
    void initTestCase() { tavrin::connectProgramOutputs(); }

    void cleanup() {
        tavrin::setOperatorMonitorEnabled(false);
        tavrin::vcam::storeEnabledFlag(false);
        serveDeckLink(0, 0);
    }

    void nothingIsReadBackWhileNobodyWantsPictures() {
        // A monitor block and a camera block exist but both outputs are off: nothing is
        // written into either.
        MonitorChannel monitor;
        QVERIFY(monitor.block);
        CameraChannel camera;
        QVERIFY(camera.mapping->frame);
        auto compositor = startedCompositor(1920, 1080);
        QVERIFY(compositor);
        QTRY_VERIFY_WITH_TIMEOUT(compositor->renderedFrameCount() > 10, 30000);
        QCOMPARE(monitor.frame().sequence, 0u);
        QCOMPARE(camera.frame().timeNs, 0u);
    }

    void monitorAndCameraReceiveHdPictures_data() {
        QTest::addColumn<uint32_t>("width");
        QTest::addColumn<uint32_t>("height");
        QTest::newRow("1080p read directly") << 1920u << 1080u;
        QTest::newRow("2160p scaled to half") << 3840u << 2160u;
    }
    void monitorAndCameraReceiveHdPictures() {
        QFETCH(uint32_t, width);
        QFETCH(uint32_t, height);
        auto compositor = startedCompositor(width, height);
        QVERIFY(compositor);
        MonitorChannel monitor;
        QVERIFY(monitor.block);
        tavrin::setOperatorMonitorEnabled(true);
        CameraChannel camera;
        QVERIFY(camera.mapping->frame);
        tavrin::vcam::storeEnabledFlag(true);
        QTRY_VERIFY_WITH_TIMEOUT(monitor.frame().sequence > 1, 30000);
        // Two camera frames in a row, each with its own frame number.
        QTRY_VERIFY_WITH_TIMEOUT(camera.frame().sequence > 0, 30000);
        const quint64 firstSequence = camera.frame().sequence;
        QTRY_VERIFY_WITH_TIMEOUT(camera.frame().sequence > firstSequence, 30000);
        const MonitorChannel::Frame shown = monitor.frame(true);
        QCOMPARE(shown.image.size(), QSize(1920, 1080));
        QCOMPARE(shown.image.pixel(1919, 1079), qRgb(0, 255, 0));
        QVERIFY(shown.sourceSequence > 0);
        const CameraChannel::Frame cameraFrame = camera.frame(true);
        QVERIFY(cameraFrame.timeNs > 0);
        QCOMPARE(cameraFrame.image.pixel(1919, 1079), qRgb(0, 255, 0));
        QCOMPARE(cameraFrame.image.pixel(0, 0), qRgb(0, 255, 0));
        // No picture is handed over twice.
        const MonitorChannel::Frame first = monitor.frame();
        QTRY_VERIFY_WITH_TIMEOUT(monitor.frame().sequence > first.sequence, 30000);
        QVERIFY(monitor.frame().sourceSequence > first.sourceSequence);
    }

    void networkVideoGetsFillAndAlphaForItsGeneration() {
        ReceivedPictures received;  // outlives the compositor's readers
        auto compositor = startedCompositor(1920, 1080);
        QVERIFY(compositor);
        TestFrameSource dsk(
            QStringLiteral("video/x-raw,format=BGRA,width=1920,height=1080,framerate=25/1"));
        QVERIFY(compositor->configureDskInput(0, dsk.pipeline(), dsk.appsink()));
        // Half-transparent white on the left half, nothing on the right.
        QVERIFY(dsk.pushBgra(
            [](int x, int) { return x < 960 ? QColor(255, 255, 255, 128) : QColor(0, 0, 0, 0); }));
        QTRY_VERIFY_WITH_TIMEOUT(compositor->dskFrameReady(0), 30000);
        QVERIFY(compositor->setDskLayers(0, 1.0f, -1, 0.0f));

        const quint32 composite = 1u << int(tavrin::NetworkVideoKind::Composite);
        const quint32 key = 1u << int(tavrin::NetworkVideoKind::Key);
        auto tap = std::make_unique<NetworkVideoTap>(7, composite | key, received.handler());
        QTRY_VERIFY_WITH_TIMEOUT(received.count() > 2, 30000);
        tap.reset();
        const ExternalVideoPicture picture = received.last();
        QCOMPARE(picture.generation, 7u);
        QCOMPARE(picture.width, 1920);
        QCOMPARE(picture.height, 1080);
        QCOMPARE(picture.fill.size(), qsizetype(1920) * 1080 * 4);
        QCOMPARE(picture.alpha.size(), qsizetype(1920) * 1080 * 4);
        // Fill: the picture over the green background. Alpha: the layers alone, premultiplied.
        QCOMPARE(pixelAt(picture.fill, 1920, 1500, 500), 0xff00ff00u);
        QCOMPARE(pixelAt(picture.alpha, 1920, 1500, 500), 0x00000000u);
        QCOMPARE(pixelAt(picture.alpha, 1920, 100, 500), 0x80808080u);
        QCOMPARE(pixelAt(picture.fill, 1920, 100, 500), 0xff80ff80u);
        QVERIFY(picture.timecode > 0);

        // Composite only: no alpha array.
        tap = std::make_unique<NetworkVideoTap>(8, composite, received.handler());
        QTRY_VERIFY_WITH_TIMEOUT(received.last().generation == 8u, 30000);
        const size_t seen = received.count();
        QTRY_VERIFY_WITH_TIMEOUT(received.count() > seen + 1, 30000);
        QVERIFY(received.last().alpha.isEmpty());
        QCOMPARE(received.last().fill.size(), qsizetype(1920) * 1080 * 4);
    }

    void deckLinkMaskChoosesThePlanes_data() {
        QTest::addColumn<quint32>("mask");
        QTest::addColumn<bool>("fill");
        QTest::addColumn<bool>("alpha");
        QTest::newRow("fill only") << 1u << true << false;
        QTest::newRow("key and alpha only") << 6u << false << true;
        QTest::newRow("all") << 7u << true << true;
    }
    void deckLinkMaskChoosesThePlanes() {
        QFETCH(quint32, mask);
        QFETCH(bool, fill);
        QFETCH(bool, alpha);
        auto compositor = startedCompositor(1920, 1080);
        QVERIFY(compositor);
        // Stands where the DeckLink runtime stands: serves one generation and mask and looks at
        // the frame waiting for it.
        serveDeckLink(3, mask);
        auto& record = tavrin::decklink::shared();
        const auto pending = [&] {
            std::lock_guard lock(record.mutex);
            return record.pendingGeneration;
        };
        QTRY_COMPARE_WITH_TIMEOUT(pending(), quint64(3), 30000);
        std::lock_guard lock(record.mutex);
        QCOMPARE(record.pendingWidth, 1920);
        QCOMPARE(record.pendingHeight, 1080);
        QCOMPARE(!record.pendingComposite.isEmpty(), fill);
        QCOMPARE(!record.pendingKeyable.isEmpty(), alpha);
        QVERIFY(record.pendingTime > 0);
    }

    void externalReadersHandOverEachPictureOnce() {
        std::mutex mutex;
        std::vector<qint64> timecodes;
        auto compositor = startedCompositor(1920, 1080);
        QVERIFY(compositor);
        auto tap = std::make_unique<NetworkVideoTap>(1, 1, [&](ExternalVideoPicture p) {
            std::lock_guard lock(mutex);
            timecodes.push_back(p.timecode);
        });
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                std::lock_guard lock(mutex);
                return timecodes.size() > 10;
            }(),
            30000);
        tap.reset();
        std::lock_guard lock(mutex);
        // Each picture has its own render time, so a repeated picture repeats a timecode.
        for (size_t i = 1; i < timecodes.size(); ++i)
            QVERIFY(timecodes[i] > timecodes[i - 1]);
    }
};

TAVRIN_TEST(TestCompositorOutputs)
#include "tst_compositor_outputs.moc"
