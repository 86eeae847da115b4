#include "common/tavrin_test.h"
#include "controller_child.h"
#include "controller_fixture.h"
#include "log_records.h"
#include "own_display.h"
#include "x11_windows.h"

#include <QDir>
#include <QJsonObject>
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

    // A start, a take and a close of a MOV clip with picture and sound, as encoders commonly
    // write it, with nothing wrong: the log holds no warning and no error, since there is no
    // fault to find.
    void movClipStartTakeAndCloseLogNoFault() {
        const QString clip = QDir(tavrin::test::scratchDirectory()).filePath("tone-bars.mov");
        QVERIFY(runMediaTool(
            "ffmpeg", QStringLiteral("-nostdin -loglevel error -y -f lavfi -i "
                                     "smptebars=s=320x180:r=25:d=10 -f lavfi -i "
                                     "sine=f=440:r=44100:d=10 -c:v libx264 -preset ultrafast "
                                     "-pix_fmt yuv420p -c:a aac")
                              .split(' ')
                          << clip));
        OwnDisplay display(QSize(1920, 1080), true);
        QString error;
        QVERIFY2(display.start(&error), qPrintable(error));
        QTemporaryDir logs;
        ControllerChild child({"one-screen", clip, logs.path()}, display.environment());
        QVERIFY(child.waitFor("controllerWindow"));
        QCOMPARE(child.findings.value("available"), QString("true"));
        child.process.write("take\n");
        QVERIFY(child.waitFor("taken"));
        QCOMPARE(child.findings.value("taken"), QString("true"));
        // A moment ON AIR, the clip playing.
        QTest::qWait(1500);
        child.process.write("quit\n");
        QVERIFY(child.finish());
        QCOMPARE(child.process.exitCode(), 0);

        const QList<QJsonObject> records = readLogRecords(logs.path());
        QStringList faults;
        for (const QJsonObject& record : records) {
            const QString level = record.value("level").toString();
            if (level == "WARN" || level == "ERROR")
                faults << level + ' ' + record.value("source").toString() + ' '
                              + record.value("message").toString();
        }
        QVERIFY2(!records.isEmpty() && logRecordMessages(records).contains("Shutdown complete"),
                 qPrintable(logRecordMessages(records).join('\n')));
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    }
};

TAVRIN_TEST(TestControllerOneScreen)
#include "tst_controller_one_screen.moc"
