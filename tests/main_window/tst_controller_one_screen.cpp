#include "common/tavrin_test.h"
#include "controller_child.h"
#include "controller_fixture.h"
#include "own_display.h"
#include "x11_windows.h"

#include <QDir>
#include <QTemporaryDir>

// One screen under a window manager: the program window covers the screen full screen, and the
// controller window stays above it, at start and after a take.
class TestControllerOneScreen : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void controllerStaysAboveTheProgramWindow() {
        const QString clip = QDir(tavrin::test::scratchDirectory()).filePath("bars.mp4");
        QVERIFY(runMediaTool(
            "ffmpeg", QStringLiteral("-nostdin -loglevel error -y -f lavfi -i "
                                     "smptebars=s=320x180:r=25:d=20 -c:v libx264 -preset ultrafast "
                                     "-pix_fmt yuv420p")
                              .split(' ')
                          << clip));
        OwnDisplay display(QSize(1920, 1080), true);
        QString error;
        QVERIFY2(display.start(&error), qPrintable(error));
        QTemporaryDir logs;
        ControllerChild child({"one-screen", clip, logs.path()}, display.environment());
        QVERIFY(child.waitFor("controllerWindow"));
        QCOMPARE(child.findings.value("available"), QString("true"));
        const quint32 program = child.findings.value("programWindow").toUInt();
        const quint32 controller = child.findings.value("controllerWindow").toUInt();
        X11Windows x(display.name());
        QVERIFY(x.hasWindowManager());
        const auto controllerOnTop = [&] {
            const int below = x.stackingIndex(program);
            return below >= 0 && x.stackingIndex(controller) > below && x.isViewable(program)
                   && x.isViewable(controller);
        };
        // Once the window manager has placed both windows, and for as long as nothing changes.
        QVERIFY(QTest::qWaitFor(controllerOnTop, 30000));
        QTest::qWait(1000);
        QVERIFY(controllerOnTop());

        child.process.write("take\n");
        QVERIFY(child.waitFor("taken"));
        QCOMPARE(child.findings.value("taken"), QString("true"));
        QVERIFY(QTest::qWaitFor(controllerOnTop, 30000));
        QTest::qWait(1000);
        QVERIFY(controllerOnTop());

        child.process.write("quit\n");
        QVERIFY(child.finish());
        QCOMPARE(child.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.process.exitCode(), 0);
    }
};

TAVRIN_TEST(TestControllerOneScreen)
#include "tst_controller_one_screen.moc"
