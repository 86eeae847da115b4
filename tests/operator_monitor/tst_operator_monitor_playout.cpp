/*
 * Follows one clip from the player through the shared block to the running monitor program. The
 * outputs are connected before the player exists; then the clip is cued, taken ON AIR and played
 * while the test watches the block for a red frame and the monitor's acknowledgement of it. Player
 * events are handled only when the test asks for them, so the waits that depend on the player call
 * processBusMessages as they poll.
 */
#include "common/tavrin_test.h"
#include "dual_deck_test_support.h"

#include "outputs/operator_monitor_output.h"
#include "outputs/program_output_connection.h"
#include "platform/processes/child_start.h"
#include "player/dual_deck_player.h"

#include <QProcess>
#include <QWidget>
#include <QtTest>

#include <sys/mman.h>
#include <unistd.h>

using namespace tavrin::test::player;

namespace {

namespace monitor = tavrin::monitor;

// The centre pixel of the block's frame and its sequence, read under the frame mutex.
struct BlockFrame {
    // Stays 0 when there is no frame yet or the mutex was busy; the caller polls again in both
    // cases.
    quint64 sequence = 0;
    QRgb centre = 0;
};

// Only tries the mutex, so a busy block gives an empty result instead of a wait.
BlockFrame centreOf(tavrin::OperatorMonitorSharedFrame* block) {
    BlockFrame frame;
    if (!monitor::tryLock(block->frameMutex))
        return frame;
    frame.sequence = block->frameSequence;
    if (frame.sequence != 0) {
        // Rows are packed, so the width is also the stride: for 1920x1080 the centre is pixel 540
        // * 1920 + 960, at byte 4,151,040.
        const std::uint32_t x = block->width / 2;
        const std::uint32_t y = block->height / 2;
        std::memcpy(&frame.centre, block->pixels + (size_t(y) * block->width + x) * 4, 4);
    }
    monitor::unlock(block->frameMutex);
    return frame;
}

// Leaves room for the small colour shifts that video coding and conversion cause; pure 255, 0, 0
// is not to be expected.
bool isRed(QRgb pixel) {
    return qRed(pixel) > 220 && qGreen(pixel) < 35 && qBlue(pixel) < 35;
}

}  // namespace

class TestOperatorMonitorPlayout : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        // As the controller does before it makes its player.
        tavrin::connectProgramOutputs();
    }

    // A red clip taken ON AIR through the program player reaches the running monitor program.
    void onAirClipReachesTheMonitor() {
        const QString red = makeClip(QStringLiteral("red.avi"), QColor(255, 0, 0), 0, 20);
        QVERIFY(!red.isEmpty());
        tavrin::OperatorMonitorControlFeed feed;
        QVERIFY(feed.available());
        void* address = mmap(nullptr, monitor::kBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED,
                             feed.sharedDescriptor(), 0);
        QVERIFY(address != MAP_FAILED);
        auto* block = static_cast<tavrin::OperatorMonitorSharedFrame*>(address);
        tavrin::setOperatorMonitorEnabled(true);
        feed.publish("{\"information\":true,\"fields\":[]}");

        QWidget program;
        QWidget preview;
        DualDeckPlayer player(&program, &preview, false, nullptr);
        QVERIFY(player.isAvailable());

        QProcess monitorProcess;
        monitorProcess.setProgram(tavrin::test::buildRoot()
                                  + "/libexec/tavrin/tavrin-operator-monitor");
        monitorProcess.setArguments(
            {tavrin::operatorMonitorChannelName(), QString::number(getpid()), "Return Monitor"});
        tavrin::platform::prepareChildProcess(monitorProcess, {feed.sharedDescriptor()});
        monitorProcess.start();
        QVERIFY(monitorProcess.waitForStarted());

        DeckSource source;
        source.path = red;
        QVERIFY(player.cue(source));
        // Cueing goes on after cue() has returned, so the clip may be taken only once the status
        // has left Preparing.
        QVERIFY(
            pollUntil([&] { player.processBusMessages(); },
                      [&] { return player.cueStatus() != DualDeckPlayer::CueStatus::Preparing; }));
        QCOMPARE(player.cueStatus(), DualDeckPlayer::CueStatus::Ready);
        QVERIFY(player.takeCue(false, 1.0f, nullptr));
        QVERIFY(player.play());

        // A red frame in the block, then the monitor showing it or a later one.
        quint64 redSequence = 0;
        QVERIFY(pollUntil([&] { player.processBusMessages(); },
                          [&] {
                              // Colour and sequence come from the same locked read, so the number
                              // belongs to the frame that was red.
                              const BlockFrame frame = centreOf(block);
                              if (isRed(frame.centre))
                                  redSequence = frame.sequence;
                              return redSequence != 0;
                          }));
        // The monitor may skip frames that are overwritten before it reads them, so waiting for
        // exactly this number could miss it. The acknowledgement is atomic and is read without the
        // mutex.
        QVERIFY(pollUntil([&] { player.processBusMessages(); },
                          [&] { return block->frameAck.load() >= redSequence; }));
        QByteArray printed;
        // Output can arrive in pieces, so it is collected until the whole line is there.
        QVERIFY(pollUntil([&] { printed += monitorProcess.readAllStandardOutput(); },
                          [&] { return printed.contains("OPERATOR_MONITOR_READY\n"); }));
        QCOMPARE(monitorProcess.state(), QProcess::Running);

        // Frames are switched off before the monitor is killed and the player taken down.
        tavrin::setOperatorMonitorEnabled(false);
        monitorProcess.kill();
        monitorProcess.waitForFinished();
        player.clearMedia();
        player.requestShutdown();
        // The shutdown is only requested above, so its end has to be awaited before the player is
        // destroyed.
        QVERIFY(pollUntil({}, [&] { return player.shutdownComplete(); }));
        munmap(address, monitor::kBlockBytes);
    }
};

TAVRIN_TEST(TestOperatorMonitorPlayout)
#include "tst_operator_monitor_playout.moc"
