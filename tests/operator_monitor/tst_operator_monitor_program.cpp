/*
 * Runs the real monitor program as a child process and judges it from outside: by its exit code,
 * the lines it prints, its acknowledgements in the shared block and the pixels of its window.
 * LaunchedMonitor takes the controller's part, with a feed, an optional stream of colour bars and
 * the process. The bars and the collected lines depend on timers and signals, so they advance
 * while the test's event loop runs, as it does in the QTRY checks. The last test puts a separate
 * driver process between itself and the monitor, so that the controller can be killed.
 */
#include "common/tavrin_test.h"

#include "colour_bars.h"
#include "outputs/operator_monitor_output.h"
#include "platform/processes/child_start.h"
#include "x11_windows.h"

#include <QProcess>
#include <QTimer>
#include <QtTest>

#include <xcb/xcb.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace {

namespace monitor = tavrin::monitor;

QString monitorProgram() {
    return tavrin::test::buildRoot() + "/libexec/tavrin/tavrin-operator-monitor";
}

// A shared-memory object of `size` bytes with the block's header, as a stand-in block.
int fakeBlock(off_t size, std::uint32_t magic, std::uint32_t version) {
    // ftruncate fills the object with zeros, so beyond magic and version the block is empty.
    const int descriptor = memfd_create("fake-monitor-block", MFD_CLOEXEC);
    if (descriptor < 0 || ftruncate(descriptor, size) != 0)
        return -1;
    const std::uint32_t header[2] = {magic, version};
    if (pwrite(descriptor, header, sizeof header, 0) != ssize_t(sizeof header))
        return -1;
    return descriptor;
}

// The test stands for the controller: it owns the feed, publishes colour bars at 24 frames a
// second while `bars` runs, and starts the real program on the block.
struct LaunchedMonitor {
    // Declared first and therefore destroyed last, after the process and the timer that use it.
    tavrin::OperatorMonitorControlFeed feed;
    tavrin::OperatorMonitorSharedFrame* block = nullptr;
    QProcess process;
    QTimer bars;
    // Counts accepted frames only, so it agrees with the block's own frame sequence.
    quint64 published = 0;
    QStringList lines;

    LaunchedMonitor() {
        void* address = mmap(nullptr, monitor::kBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED,
                             feed.sharedDescriptor(), 0);
        if (address != MAP_FAILED)
            block = static_cast<tavrin::OperatorMonitorSharedFrame*>(address);
        tavrin::setOperatorMonitorEnabled(true);
        bars.setTimerType(Qt::PreciseTimer);
        // Integer division gives 41 ms, a little more than 24 frames a second.
        bars.setInterval(1000 / 24);
        QObject::connect(&bars, &QTimer::timeout, [this] {
            static const QImage image = colourBars();
            // A frame dropped because the monitor holds the mutex does not use up its number; the
            // next tick offers the same number again. That lets a test compare the count with the
            // monitor's acknowledgement.
            if (tavrin::publishOperatorMonitorFrame(image, published + 1))
                ++published;
        });
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            // An unfinished line stays in the process's buffer until the rest of it arrives.
            while (process.canReadLine())
                lines.append(QString::fromUtf8(process.readLine()).trimmed());
        });
    }
    // Works while all members still exist, since output that arrives during the wait is still
    // added to the lines. The mapping goes last.
    ~LaunchedMonitor() {
        tavrin::setOperatorMonitorEnabled(false);
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
        if (block)
            munmap(block, monitor::kBlockBytes);
    }
    // A descriptor of -2 stands for the feed's own block. It differs from -1, which fakeBlock
    // returns on failure.
    void start(const QStringList& arguments, const QProcessEnvironment& environment,
               int descriptor = -2) {
        process.setProgram(monitorProgram());
        process.setArguments(arguments);
        process.setProcessEnvironment(environment);
        tavrin::platform::prepareChildProcess(
            process, {descriptor == -2 ? feed.sharedDescriptor() : descriptor});
        process.start();
    }
    QStringList standardArguments() const {
        return {tavrin::operatorMonitorChannelName(), QString::number(getpid()), "Return Monitor"};
    }
    int linesStarting(const QString& prefix) const {
        int count = 0;
        for (const QString& line : lines)
            count += line.startsWith(prefix);
        return count;
    }
};

QProcessEnvironment environmentWith(const QString& name, const QString& value) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(name, value);
    return environment;
}

// A window's pixels and size, straight from the X server.
QImage windowImage(const QString& display, quint32 window) {
    // Opens a connection of its own for each picture. Any failure gives a null image, which
    // callers treat as not ready yet and try again.
    xcb_connection_t* connection = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    QImage image;
    if (!xcb_connection_has_error(connection)) {
        // The reply is null when the window no longer exists.
        xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
        if (geometry) {
            xcb_get_image_reply_t* reply =
                xcb_get_image_reply(connection,
                                    xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0,
                                                  0, geometry->width, geometry->height, ~0u),
                                    nullptr);
            // Only four bytes per pixel are accepted, as the image is read as RGB32; a window of
            // another depth gives a null image. The copy is needed because the QImage merely
            // points into the reply, which is freed next.
            if (reply
                && xcb_get_image_data_length(reply) == int(geometry->width) * geometry->height * 4)
                image = QImage(xcb_get_image_data(reply), geometry->width, geometry->height,
                               QImage::Format_RGB32)
                            .copy();
            std::free(reply);
            std::free(geometry);
        }
    }
    // Needed after a failed connection too, as xcb_connect returns an object to be released even
    // then.
    xcb_disconnect(connection);
    return image;
}

// Allows a difference of up to 23 per channel, enough for scaling and rounding but far less than
// the distance between two bar colours.
bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24
           && std::abs(a.blue() - b.blue()) < 24;
}

// Bars in the 16:9 area of 4/5 of the height (768x432 at x 96) and white text in the band.
bool showsBarsAndText(const QImage& image) {
    // The positions below hold for this size only: 4/5 of 540 is 432, 432 * 16 / 9 is 768, and
    // (960 - 768) / 2 leaves 96 on either side.
    if (image.size() != QSize(960, 540))
        return false;
    // Samples the middle of each bar, away from edges blurred by scaling. Bars are 96 wide here,
    // so the first sample is at x 144 and the last at 816, halfway down the picture.
    for (int k = 0; k < 8; ++k)
        if (!near(image.pixelColor(96 + (2 * k + 1) * 768 / 16, 216), kBarColours[k]))
            return false;
    // Column 50 lies in the margin left of the picture, which has to stay black.
    if (!near(image.pixelColor(50, 216), Qt::black))
        return false;
    // One nearly white pixel in the band is enough: this shows that text is drawn, not what it
    // says.
    for (int y = 432; y < 540; ++y)
        for (int x = 0; x < 960; ++x)
            if (near(image.pixelColor(x, y), Qt::white))
                return true;
    return false;
}

// A process counts as gone when its stat file cannot be opened, has no readable content or reports
// state Z.
bool processGone(qint64 pid) {
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // The program name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the last one marks its end. The state letter follows one space later: in "12
    // (a) b) S 1" it is the S.
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) == "Z";  // a zombie no one reaps is gone too
}

}  // namespace

class TestOperatorMonitorProgram : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The codes tell the checks apart: 2 for a wrong number of arguments or another channel name,
    // 3 for a process id that is not the parent's or a block that is too short, 5 for a wrong
    // header.
    void badStartsEndAtOnce_data() {
        QTest::addColumn<QStringList>("arguments");  // "$pid": this process, "$grand": its parent
        QTest::addColumn<QString>("descriptor");     // feed, short, version2, magic
        QTest::addColumn<int>("code");
        QTest::newRow("two arguments") << QStringList{"fd:0", "$pid"} << "feed" << 2;
        QTest::newRow("four arguments") << QStringList{"fd:0", "$pid", "t", "x"} << "feed" << 2;
        QTest::newRow("fd:1") << QStringList{"fd:1", "$pid", "t"} << "feed" << 2;
        QTest::newRow("pid 1") << QStringList{"fd:0", "1", "t"} << "feed" << 3;
        QTest::newRow("not the parent") << QStringList{"fd:0", "$grand", "t"} << "feed" << 3;
        // The literals join to the process id followed by an x, such as 1234x, which a lenient
        // number parser would accept as 1234.
        QTest::newRow("pid not decimal") << QStringList{"fd:0",
                                                        "$pid"
                                                        "x",
                                                        "t"}
                                         << "feed" << 3;
        // One byte less than the real block.
        QTest::newRow("8,310,983 bytes") << QStringList{"fd:0", "$pid", "t"} << "short" << 3;
        QTest::newRow("version 2") << QStringList{"fd:0", "$pid", "t"} << "version2" << 5;
        QTest::newRow("wrong magic") << QStringList{"fd:0", "$pid", "t"} << "magic" << 5;
    }
    void badStartsEndAtOnce() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, descriptor);
        QFETCH(int, code);
        // The ids are known only at run time, so the rows carry placeholders.
        for (QString& argument : arguments) {
            argument.replace("$pid", QString::number(getpid()));
            argument.replace("$grand", QString::number(getppid()));
        }
        // For the "feed" rows this stays -2 and the program gets the real block.
        int fake = -2;
        if (descriptor == "short")
            fake = fakeBlock(off_t(monitor::kBlockBytes) - 1, monitor::kMagic, 1);
        else if (descriptor == "version2")
            fake = fakeBlock(off_t(monitor::kBlockBytes), monitor::kMagic, 2);
        else if (descriptor == "magic")
            fake = fakeBlock(off_t(monitor::kBlockBytes), 0x5441434D, 1);
        QVERIFY(fake != -1);
        LaunchedMonitor launched;
        launched.start(arguments, QProcessEnvironment::systemEnvironment(), fake);
        QVERIFY(launched.process.waitForFinished(30000));
        if (fake >= 0)
            close(fake);
        QCOMPARE(launched.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(launched.process.exitCode(), code);
        QCOMPARE(launched.process.readAllStandardOutput(), QByteArray());
    }

    // No window system to reach: a status and one line saying why, never an abort.
    void noDisplayEndsWithAReason_data() {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("display");  // empty: unset
        QTest::addColumn<QString>("line");
        QTest::newRow("X11, no DISPLAY")
            << "xcb"
            << ""
            << "tavrin-operator-monitor: no display to show the return monitor on (neither "
               "DISPLAY nor WAYLAND_DISPLAY is set)";
        QTest::newRow("X11, DISPLAY of no server")
            << "xcb"
            << ":4711"
            << "tavrin-operator-monitor: the display could not be opened to show the return "
               "monitor (DISPLAY=\":4711\", WAYLAND_DISPLAY=\"\")";
    }
    // Starts the program with valid arguments and a valid block, so that the display is the only
    // thing that can stop it.
    void noDisplayEndsWithAReason() {
        QFETCH(QString, platform);
        QFETCH(QString, display);
        QFETCH(QString, line);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", platform);
        // Both variables are removed first; otherwise the display of the machine that runs the
        // test would be found.
        environment.remove("WAYLAND_DISPLAY");
        environment.remove("DISPLAY");
        if (!display.isEmpty())
            environment.insert("DISPLAY", display);
        LaunchedMonitor launched;
        launched.start(launched.standardArguments(), environment);
        QVERIFY(launched.process.waitForFinished(30000));
        QCOMPARE(launched.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(launched.process.exitCode(), 6);
        const QStringList errors =
            QString::fromLocal8Bit(launched.process.readAllStandardError()).split('\n');
        // Looks for the line among the others, since Qt may print messages of its own to the same
        // stream.
        QVERIFY2(errors.contains(line), qPrintable(errors.join('\n')));
        QCOMPARE(launched.process.readAllStandardOutput(), QByteArray());
    }

    // Without frames the program ends with 3 once 5 s have gone by since its start. Bounds that
    // a busy machine cannot break: it ends no sooner than 5 s after it was launched, and while
    // it ran it wrote its statistics line (once a second at most) no more than five times.
    void noFramesEndsAfterFiveSeconds() {
        // The bars timer is not started, so the block's frame sequence stays 0 for the whole run.
        LaunchedMonitor launched;
        // Taken before the launch, so the measured time includes the program's start and can only
        // be longer than its own wait.
        const qint64 launchedAt = tavrin::operatorMonitorNowMs();
        launched.start(launched.standardArguments(),
                       environmentWith("TAVRIN_OPERATOR_MONITOR_DIAGNOSTICS", "1"));
        QVERIFY(launched.process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(launched.linesStarting("OPERATOR_MONITOR_STATS") > 0, 30000);
        const QStringList first = launched.lines.first().split(' ');
        // A statistics line has its name, a time in milliseconds and four counters, all zero here
        // as neither a frame nor a document was published.
        QCOMPARE(first.size(), 6);
        QCOMPARE(first.mid(2), (QStringList{"0", "0", "0", "0"}));
        QVERIFY(launched.process.waitForFinished(30000));
        const qint64 ended = tavrin::operatorMonitorNowMs();
        QCOMPARE(launched.process.exitCode(), 3);
        // Picks up complete lines that were still in the buffer when the process ended.
        while (launched.process.canReadLine())
            launched.lines.append(QString::fromUtf8(launched.process.readLine()).trimmed());
        qInfo("ended %lld ms after the launch, %d statistics lines", ended - launchedAt,
              int(launched.linesStarting("OPERATOR_MONITOR_STATS")));
        QVERIFY(ended - launchedAt >= 5000);
        QVERIFY(launched.linesStarting("OPERATOR_MONITOR_STATS") <= 5);
        QCOMPARE(launched.linesStarting("OPERATOR_MONITOR_READY"), 0);
    }

    // The real window on the test's X server.
    void windowShowsBarsAndOverlay() {
        const QString display = qEnvironmentVariable("DISPLAY");
        if (display.isEmpty())
            QFAIL("DISPLAY is not set; scripts/test starts Xvfb for these tests");
        LaunchedMonitor launched;
        QVERIFY(launched.block);
        launched.feed.publish(
            "{\"cue\":\"\",\"information\":true,\"fields\":[{\"label\":\"REMAINING\",\"value\":"
            "\"00:42\",\"key\":\"remaining\"},{\"label\":\"FILE\",\"value\":\"bars.mov\",\"key\":"
            "\"file\"}],\"timer\":{\"enabled\":false},\"title\":\"Return Monitor\"}");
        launched.bars.start();
        QProcessEnvironment environment =
            environmentWith("TAVRIN_OPERATOR_MONITOR_DIAGNOSTICS", "1");
        // The window is searched for and read through X11, so Qt must not choose another platform.
        environment.insert("QT_QPA_PLATFORM", "xcb");
        // The command line gives a different title from the control document. The search below
        // uses the document's, so finding the window shows that the document was applied.
        launched.start({"fd:0", QString::number(getpid()), "Command line title"}, environment);
        QVERIFY(launched.process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(launched.linesStarting("OPERATOR_MONITOR_READY") > 0, 30000);

        X11Windows windows(display);
        QVERIFY(windows.isConnected());
        QList<quint32> found;
        // Exactly one window may match both the title and the process id.
        QTRY_VERIFY_WITH_TIMEOUT(
            (found = windows.windowsTitled("Return Monitor", launched.process.processId())).size()
                == 1,
            30000);
        // Bars in the video area, white text in the band.
        QImage shot;
        // The window can exist before its first complete picture, so a new shot is taken on each
        // try.
        QTRY_VERIFY_WITH_TIMEOUT(showsBarsAndText(shot = windowImage(display, found.first())),
                                 30000);
        // Once the frames stop, the acknowledgements reach the newest sequences.
        launched.bars.stop();
        // With the timer stopped the count no longer moves, so the acknowledgement can be compared
        // for equality.
        QTRY_COMPARE_WITH_TIMEOUT(launched.block->frameAck.load(), launched.published, 30000);
        QCOMPARE(launched.block->controlAck.load(), 1u);
        // READY once, however many frames followed; statistics at most once a second.
        QTRY_VERIFY_WITH_TIMEOUT(launched.linesStarting("OPERATOR_MONITOR_STATS") >= 2, 30000);
        QCOMPARE(launched.linesStarting("OPERATOR_MONITOR_READY"), 1);
        qint64 previous = -1;
        for (const QString& line : launched.lines)
            if (line.startsWith("OPERATOR_MONITOR_STATS")) {
                const qint64 at = line.split(' ').value(1).toLongLong();
                // Times are in milliseconds; -1 marks the first line, which has no predecessor to
                // be measured against.
                QVERIFY(previous < 0 || at - previous >= 1000);
                previous = at;
            }
        // Closing the window ends the program normally.
        QVERIFY(windows.requestClose(found.first()));
        QVERIFY(launched.process.waitForFinished(30000));
        // 0 tells a closed window from the failure codes of the other tests.
        QCOMPARE(launched.process.exitCode(), 0);
    }

    // A driver stands for the controller; when it dies the monitor goes with it.
    void monitorEndsWithItsController() {
        QProcess driver;
        QStringList lines;
        QObject::connect(&driver, &QProcess::readyReadStandardOutput, [&] {
            while (driver.canReadLine())
                lines.append(QString::fromUtf8(driver.readLine()).trimmed());
        });
        // The driver forwards the monitor's output to its own, so the process id and the READY
        // line arrive through one pipe.
        driver.start(tavrin::test::buildRoot() + "/tests/operator_monitor_driver",
                     {"{\"information\":true,\"fields\":[]}", monitorProgram(), "24"});
        QVERIFY(driver.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(lines.contains("OPERATOR_MONITOR_READY"), 30000);
        QVERIFY(lines.first().startsWith("MONITOR_PID "));
        // "MONITOR_PID " is 12 characters long; the rest is the number.
        const qint64 pid = lines.first().mid(12).toLongLong();
        // An unreadable number converts to 0 and is caught here, before processGone could take it
        // for a process that has ended.
        QVERIFY(pid > 1 && !processGone(pid));
        QElapsedTimer clock;
        clock.start();
        // SIGKILL gives the driver no chance to stop its child, so the monitor has to notice the
        // loss by itself.
        QCOMPARE(kill(pid_t(driver.processId()), SIGKILL), 0);
        QVERIFY(driver.waitForFinished());
        // The monitor has 300 ms, far less than the 5 s it waits for frames, so running out of
        // frames cannot be what ends it in time.
        QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 300);
        qInfo("monitor gone %lld ms after the driver's kill", clock.elapsed());
    }
};

TAVRIN_TEST(TestOperatorMonitorProgram)
#include "tst_operator_monitor_program.moc"
