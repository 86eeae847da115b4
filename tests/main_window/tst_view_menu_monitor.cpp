/*
 * Drives the view menu's monitor action as an operator would and checks what the started process,
 * the shared memory block and the X window then show. Before each test a launcher script is
 * installed where the controller looks for its program; it records its descriptors and execs the
 * real one, so the process id stays the same. Each test builds a fixture that owns the controller
 * and a timer publishing colour bars while publishing is enabled. The tests then trigger the
 * action and poll process state, signals, log text or pixels, which also runs the event loop that
 * the timer and QProcess depend on.
 */
#include "common/tavrin_test.h"

#include "../operator_monitor/colour_bars.h"
#include "frame/application_log.h"
#include "frame/ui_language_manager.h"
#include "main_window/view_menu_controller.h"
#include "outputs/operator_monitor_output.h"
#include "shared/operator_monitor_frame.h"
#include "x11_windows.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenuBar>
#include <QProcess>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <xcb/xcb.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>

// The return monitor with the real program under the test's X server. The test stands for the
// program output: while frame publishing is on it publishes colour bars, as the compositor does.
// The program is found where the controller looks for it beside this test executable; a small
// launcher there notes the descriptors the program starts with and then runs it.

namespace {

namespace monitor = tavrin::monitor;

QString helpersFolder() {
    return QCoreApplication::applicationDirPath() + "/libexec/tavrin";
}

QString launcherPath() {
    return helpersFolder() + "/tavrin-operator-monitor";
}

QString descriptorsFile() {
    return tavrin::test::scratchDirectory() + "/descriptors.txt";
}

// Notes the descriptors it was started with, then becomes the real program with the same
// arguments.
bool installLauncher() {
    QDir().mkpath(helpersFolder());
    // Leftovers of an earlier test go first. The ".renamed" copy matters because QFile::rename
    // refuses to overwrite, so a stale one would make missingProgramIsUnavailable fail at its
    // first step.
    QFile::remove(launcherPath());
    QFile::remove(launcherPath() + ".renamed");
    QFile script(launcherPath());
    if (!script.open(QIODevice::WriteOnly))
        return false;
    const QString real = tavrin::test::buildRoot() + "/libexec/tavrin/tavrin-operator-monitor";
    // The listing runs in a subshell, so its redirection does not show among the shell's own
    // descriptors.
    script.write(QStringLiteral("#!/bin/sh\n"
                                "(ls -l /proc/$$/fd > '%1')\n"
                                "exec '%2' \"$@\"\n")
                     .arg(descriptorsFile(), real)
                     .toUtf8());
    // Closing flushes the buffered text, so the script is complete before anything can run it. The
    // execute permission set next is what lets QProcess start it.
    script.close();
    return script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QStringList processArguments(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The kernel ends each argument with a zero byte, so "prog\0fd:0\0" splits into "prog", "fd:0"
    // and an empty string. Just that last empty piece is dropped; an empty argument in the middle
    // is kept.
    QStringList arguments = QString::fromUtf8(file.readAll()).split(QChar(0));
    if (!arguments.isEmpty() && arguments.last().isEmpty())
        arguments.removeLast();
    return arguments;
}

// The return-monitor block this process holds open: the newest "/dev/shm/tavom-" descriptor.
tavrin::OperatorMonitorSharedFrame* mapOwnBlock() {
    // Later matches overwrite earlier ones, so the highest matching descriptor number counts as
    // the newest. Descriptors 0 to 2 are the standard streams and are skipped.
    int newest = -1;
    for (int fd = 3; fd < 4096; ++fd) {
        // readlink writes no terminator. The zeroed buffer and the length of one less than its
        // size keep the last byte zero, so the text can be read as a C string.
        char target[256] = {};
        const QByteArray link = QByteArray("/proc/self/fd/") + QByteArray::number(fd);
        if (readlink(link.constData(), target, sizeof target - 1) > 0
            && QByteArray(target).startsWith("/dev/shm/tavom-"))
            newest = fd;
    }
    if (newest < 0)
        return nullptr;
    // MAP_SHARED makes later writes to the block visible here, and write access is needed because
    // taking the control lock changes the block. The caller unmaps it with the same kBlockBytes.
    void* address =
        mmap(nullptr, monitor::kBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, newest, 0);
    return address == MAP_FAILED ? nullptr
                                 : static_cast<tavrin::OperatorMonitorSharedFrame*>(address);
}

// The name of the newest block this process holds.
QByteArray newestBlockName() {
    QByteArray name;
    for (int fd = 3; fd < 4096; ++fd) {
        char target[256] = {};
        const QByteArray link = QByteArray("/proc/self/fd/") + QByteArray::number(fd);
        if (readlink(link.constData(), target, sizeof target - 1) > 0
            && QByteArray(target).startsWith("/dev/shm/tavom-"))
            name = target;
    }
    return name;
}

// Returns an empty array when the lock is not obtained, which looks the same as no document yet,
// so callers poll. The length is capped at kMaxControlBytes before it is used, and the bytes are
// copied while the lock is held, so the result stays valid after unlocking.
QByteArray readPresentation(tavrin::OperatorMonitorSharedFrame* block) {
    if (!monitor::tryLock(block->controlMutex))
        return {};
    const QByteArray document(block->controlJson,
                              qsizetype(std::min(block->controlLength, monitor::kMaxControlBytes)));
    monitor::unlock(block->controlMutex);
    return document;
}

QImage windowImage(const QString& display, quint32 window) {
    // xcb_connect returns an object even when it fails, so the error check decides whether to go
    // on, and the disconnect at the end runs in both cases. A failed request gives a null reply
    // and leaves the image null.
    xcb_connection_t* connection = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    QImage image;
    if (!xcb_connection_has_error(connection)) {
        xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
        if (geometry) {
            xcb_get_image_reply_t* reply =
                xcb_get_image_reply(connection,
                                    xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0,
                                                  0, geometry->width, geometry->height, ~0u),
                                    nullptr);
            // QImage reads the reply as 4 bytes per pixel without row padding, so the length must
            // match exactly: 640 by 360 needs 921600 bytes. The copy is required because the
            // QImage only wraps the reply's memory, which is freed next.
            if (reply
                && xcb_get_image_data_length(reply) == int(geometry->width) * geometry->height * 4)
                image = QImage(xcb_get_image_data(reply), geometry->width, geometry->height,
                               QImage::Format_RGB32)
                            .copy();
            std::free(reply);
            std::free(geometry);
        }
    }
    xcb_disconnect(connection);
    return image;
}

// Compares each channel separately: a difference of 23 still matches and 24 does not.
bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24
           && std::abs(a.blue() - b.blue()) < 24;
}

// All eight bars across the middle row of the picture, and white overlay text below them.
bool showsBarsAndOverlay(const QImage& image) {
    if (image.isNull())
        return false;
    int bar = 0;
    // Moves on to the next bar only when its colour is met, so the colours must appear in order
    // from left to right; pixels in between that match nothing are passed over. In an image 360
    // high this reads row 144, and the search for text below covers rows 288 to 359, where one
    // nearly white pixel is enough.
    for (int x = 0; x < image.width() && bar < 8; ++x) {
        if (near(image.pixelColor(x, image.height() * 2 / 5), kBarColours[bar]))
            ++bar;
    }
    if (bar < 8)
        return false;
    for (int y = image.height() * 4 / 5; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (near(image.pixelColor(x, y), Qt::white))
                return true;
    return false;
}

// An ended child keeps its /proc entry until its parent has waited for it, so true means both
// ended and reaped.
bool processGone(qint64 pid) {
    QFile stat(QString("/proc/%1/stat").arg(pid));
    return !stat.exists();
}

// Members are destroyed in reverse order, so the frame timer stops first and the controller goes
// before the windows and menu bar it was given. The menu bar is a child of controllerWindow, which
// deletes it. Either looked-up pointer is null if its object name is not found.
struct MonitorFixture {
    QWidget controllerWindow;
    QMenuBar* menuBar = new QMenuBar(&controllerWindow);
    QWidget programWindow;
    std::unique_ptr<tavrin::ViewMenuController> view;
    QAction* action = nullptr;
    QProcess* process = nullptr;
    QTimer frames;
    quint64 published = 0;

    MonitorFixture() {
        view = std::make_unique<tavrin::ViewMenuController>(menuBar, &programWindow,
                                                            &controllerWindow);
        action = controllerWindow.findChild<QAction*>("operatorMonitorAction");
        process = view->findChild<QProcess*>("operatorMonitorProcess");
        frames.setInterval(40);
        QObject::connect(&frames, &QTimer::timeout, [this] {
            // The image is built once and shared by all fixtures. The counter moves only when a
            // frame was accepted, so a refused frame is offered again under the same number at the
            // next 40 ms tick.
            static const QImage bars = colourBars();
            if (tavrin::operatorMonitorEnabled()
                && tavrin::publishOperatorMonitorFrame(bars, published + 1))
                ++published;
        });
        frames.start();
    }
    ~MonitorFixture() {
        // A test may have reset the view already. The process was found beneath it, so the pointer
        // must not be used after that.
        if (!view)
            return;
        view->requestShutdown();
        // Waits up to 30 seconds for the program to end, so that it does not run on into the next
        // test.
        if (process && process->state() != QProcess::NotRunning)
            process->waitForFinished(30000);
    }
};

}  // namespace

class TestViewMenuMonitor : public QObject {
    Q_OBJECT

    std::unique_ptr<tavrin::UiLanguageManager> m_language;

private Q_SLOTS:
    // Runs once before all tests. A failure here, such as a missing DISPLAY, makes Qt Test skip
    // the test functions. Fixing the language keeps literal text comparisons independent of the
    // machine's locale.
    void initTestCase() {
        m_language = std::make_unique<tavrin::UiLanguageManager>(QCoreApplication::instance());
        QVERIFY(m_language->setLanguage(tavrin::UiLanguage::English));
        qApp->setProperty("tavrin.settingsFile", tavrin::test::scratchDirectory() + "/user.ini");
        tavrin::startApplicationLog(tavrin::test::scratchDirectory() + "/logs");
        if (qEnvironmentVariable("DISPLAY").isEmpty())
            QFAIL("DISPLAY is not set; scripts/test starts Xvfb for these tests");
    }
    // Runs before each test function, which restores the launcher after the test that renames it.
    void init() { QVERIFY(installLauncher()); }
    void cleanupTestCase() {
        tavrin::stopApplicationLog();
        QFile::remove(launcherPath());
        QFile::remove(launcherPath() + ".renamed");
    }

    void monitorShowsTheProgramWithItsOverlay() {
        MonitorFixture f;
        QVERIFY(f.action && f.process);
        // Five entries go in, one far too long and one empty. The checks below expect four fields,
        // with the 2000 characters cut to 1024.
        f.view->operatorMonitorStatusProvider = [] {
            return QStringList{"00:42", QString(2000, 'f'), "Play / Stop", "1.0×", ""};
        };
        QSignalSpy unavailable(f.view.get(),
                               &tavrin::ViewMenuController::operatorMonitorUnavailable);
        f.action->trigger();
        QVERIFY(f.action->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(f.process->state() == QProcess::Running, 30000);
        const qint64 pid = f.process->processId();
        // Running only means that the launcher was started. The ready line comes later, after the
        // exec, so by then the descriptor listing is complete and the command line is the real
        // program's.
        QTRY_VERIFY_WITH_TIMEOUT(tavrin::applicationLogSnapshot().join('\n').contains(
                                     "RETURN_MONITOR OPERATOR_MONITOR_READY"),
                                 30000);

        // It started with the block on 0, the output pipe on 1 and nothing else.
        QFile noted(descriptorsFile());
        QVERIFY(noted.open(QIODevice::ReadOnly));
        QStringList descriptors;
        for (const QString& line : QString::fromUtf8(noted.readAll()).split('\n')) {
            // A line ending in "0 -> /dev/shm/tavom-x" becomes "0 /dev/shm/tavom-x". The "total"
            // line that ls prints first has no arrow and is skipped.
            const qsizetype arrow = line.indexOf(" -> ");
            // The launcher script itself, which the shell reads from.
            if (arrow < 0 || line.endsWith("/tavrin-operator-monitor"))
                continue;
            descriptors << line.left(arrow).section(' ', -1) + ' ' + line.mid(arrow + 4);
        }
        QVERIFY2(descriptors.size() == 3, qPrintable(descriptors.join(" | ")));
        QVERIFY2(descriptors.at(0).startsWith("0 /dev/shm/tavom-"), qPrintable(descriptors.at(0)));
        QVERIFY2(descriptors.at(1).startsWith("1 pipe:"), qPrintable(descriptors.at(1)));
        QCOMPARE(descriptors.at(2), QString("2 /dev/null"));
        // The first argument is the program's path and is left out. The rest are the block's
        // descriptor, this test's process id and the window title.
        QCOMPARE(processArguments(pid).mid(1),
                 (QStringList{"fd:0", QString::number(QCoreApplication::applicationPid()),
                              "Return Monitor"}));

        // The overlay as the program reads it from the block.
        tavrin::OperatorMonitorSharedFrame* block = mapOwnBlock();
        QVERIFY(block);
        QByteArray document;
        QTRY_VERIFY_WITH_TIMEOUT(!(document = readPresentation(block)).isEmpty(), 10000);
        munmap(block, monitor::kBlockBytes);
        // Order is checked on the raw bytes because a parsed QJsonObject does not keep the order
        // of its keys. A missing key gives -1, which is never greater than the previous position,
        // so it fails as well.
        qsizetype at = -1;
        for (const char* key : {"screen", "information", "fields", "timer", "cue", "title"}) {
            const qsizetype found = document.indexOf(QByteArray("\"") + key + "\":");
            QVERIFY2(found > at, key);
            at = found;
        }
        const QJsonArray fields =
            QJsonDocument::fromJson(document).object().value("fields").toArray();
        QCOMPARE(fields.size(), 4);
        QCOMPARE(fields.at(0).toObject().value("value").toString(), QString("00:42"));
        QCOMPARE(fields.at(1).toObject().value("value").toString(), QString(1024, 'f'));

        // The program's window shows the bars and the overlay text.
        X11Windows windows(qEnvironmentVariable("DISPLAY"));
        QVERIFY(windows.isConnected());
        QList<quint32> found;
        QTRY_VERIFY_WITH_TIMEOUT((found = windows.windowsTitled("Return Monitor", pid)).size() == 1,
                                 30000);
        // Fetches a new picture on each try, since the window can exist before the bars and text
        // are drawn.
        QTRY_VERIFY_WITH_TIMEOUT(
            showsBarsAndOverlay(windowImage(qEnvironmentVariable("DISPLAY"), found.first())),
            30000);
        QCOMPARE(unavailable.size(), 0);
    }

    void switchingOffRaisesNothing() {
        MonitorFixture f;
        QSignalSpy unavailable(f.view.get(),
                               &tavrin::ViewMenuController::operatorMonitorUnavailable);
        QSignalSpy finished(f.process, &QProcess::finished);
        f.action->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(f.process->state() == QProcess::Running, 30000);
        // trigger() does nothing on a disabled action, so switching off has to wait until the
        // action is enabled.
        QTRY_VERIFY_WITH_TIMEOUT(f.action->isEnabled(), 30000);
        f.action->trigger();
        // Publishing stops at once, while the action stays disabled until the process has
        // finished, so the program cannot be started again while the old one is still ending.
        QVERIFY(!tavrin::operatorMonitorEnabled());
        QVERIFY(!f.action->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);
        QVERIFY(f.action->isEnabled());
        QVERIFY(!f.action->isChecked());
        QCOMPARE(unavailable.size(), 0);

        // On again: a new channel, and the old one is gone.
        const QByteArray first = newestBlockName();
        QVERIFY(!first.isEmpty());
        f.action->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(f.process->state() == QProcess::Running, 30000);
        const QByteArray second = newestBlockName();
        QVERIFY(!second.isEmpty());
        QVERIFY(second != first);
        f.action->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 30000);
        QCOMPARE(unavailable.size(), 0);
    }

    void killedProgramIsReportedOnce() {
        MonitorFixture f;
        QSignalSpy unavailable(f.view.get(),
                               &tavrin::ViewMenuController::operatorMonitorUnavailable);
        QSignalSpy finished(f.process, &QProcess::finished);
        f.action->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(f.process->state() == QProcess::Running, 30000);
        QCOMPARE(::kill(pid_t(f.process->processId()), SIGKILL), 0);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);
        // QProcess emits both errorOccurred and finished when its program is killed; the operator
        // must still be told only once.
        QCOMPARE(unavailable.size(), 1);
        QVERIFY(!f.action->isChecked());
        QVERIFY(f.action->isEnabled());
        QVERIFY(!tavrin::operatorMonitorEnabled());
    }

    // Without the program the start fails; the monitor is reported unavailable and may be
    // switched on again, while the ON AIR window stays as it was.
    void missingProgramIsUnavailable() {
        QVERIFY(QFile::rename(launcherPath(), launcherPath() + ".renamed"));
        MonitorFixture f;
        f.programWindow.show();
        QSignalSpy unavailable(f.view.get(),
                               &tavrin::ViewMenuController::operatorMonitorUnavailable);
        f.action->trigger();
        // Waits for the controller's own signal, because QProcess does not emit finished when a
        // program fails to start.
        QTRY_COMPARE_WITH_TIMEOUT(unavailable.size(), 1, 30000);
        QVERIFY(!f.action->isChecked());
        QVERIFY(f.action->isEnabled());
        QVERIFY(!tavrin::operatorMonitorEnabled());
        QVERIFY(f.programWindow.isVisible());
        QVERIFY(tavrin::applicationLogSnapshot().join('\n').contains(
            "Operator monitor process error FailedToStart"));
    }

    void shutdownCompletesOnceTheProgramEnded() {
        MonitorFixture f;
        QSignalSpy unavailable(f.view.get(),
                               &tavrin::ViewMenuController::operatorMonitorUnavailable);
        QSignalSpy finished(f.process, &QProcess::finished);
        f.action->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(f.process->state() == QProcess::Running, 30000);
        const qint64 pid = f.process->processId();
        f.view->requestShutdown();
        // No event loop runs between the request and this check, so the end of the process cannot
        // have been handled yet.
        QVERIFY(!f.view->shutdownComplete());
        QVERIFY(!f.action->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);
        QVERIFY(f.view->shutdownComplete());
        QVERIFY(processGone(pid));
        QCOMPARE(unavailable.size(), 0);
        // Switched off for good.
        f.action->setEnabled(true);
        // The action is enabled by force so that the trigger really reaches the controller.
        // QProcess leaves NotRunning as soon as start() is called, so checking the state straight
        // away is enough.
        f.action->trigger();
        QCOMPARE(f.process->state(), QProcess::NotRunning);
    }

    // The controller may go before its program has ended; the program is still ended and reaped.
    void destroyedWhileTheProgramRuns() {
        MonitorFixture f;
        f.action->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(f.process->state() == QProcess::Running, 30000);
        // The pid is read before the reset, because f.process must not be used once the view is
        // gone.
        const qint64 pid = f.process->processId();
        f.view.reset();
        QVERIFY(!tavrin::operatorMonitorEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 30000);
    }
};

// The moc output is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
TAVRIN_TEST(TestViewMenuMonitor)
#include "tst_view_menu_monitor.moc"
