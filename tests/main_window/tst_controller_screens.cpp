/*
 * Runs the controller in a child process on its own display, once per data row, and judges it by
 * what the child leaves behind: reported findings, exit state, log records and PNG files. Two
 * clips made with ffmpeg before the first row are passed to the child by path. A failed check ends
 * the row at once, so the checks run from the child's own account of a failure towards the
 * pictures.
 */
#include "common/tavrin_test.h"
#include "controller_child.h"
#include "controller_fixture.h"
#include "log_records.h"
#include "own_display.h"

#include <QDir>
#include <QImage>
#include <QTemporaryDir>

// The controller as the operator sees it at start, an item ON AIR and one in EDIT, in every
// skin and both languages, at 100 % on a 1920x1080 screen and at 200 % on a 3840x2160 one:
// every label and button has room for its text, and a picture of each lands in build/screenshots
// for review.
class TestControllerScreens : public QObject {
    Q_OBJECT

    QString onAirClip_;
    QString editClip_;

private Q_SLOTS:
    // A failed QVERIFY here makes Qt Test skip the test functions, so none runs without its clips.
    void initTestCase() {
        const QDir scratch(tavrin::test::scratchDirectory());
        onAirClip_ = scratch.filePath("bars.mp4");
        // The options are split at each space, so none may contain one; the path is appended after
        // the split and may. At 25 frames a second, -g 50 puts a key frame at least every 2
        // seconds.
        QVERIFY(runMediaTool(
            "ffmpeg",
            QStringLiteral("-nostdin -loglevel error -y -f lavfi -i "
                           "smptebars=s=640x360:r=25:d=120 -c:v libx264 -preset ultrafast "
                           "-g 50 -pix_fmt yuv420p -movflags +faststart")
                    .split(' ')
                << onAirClip_));
        // A colour in each corner, so a picture shows whether EDIT frames the whole of it.
        editClip_ = scratch.filePath("corners.mp4");
        // The three boxes each cover a 640x360 quarter of the 1280x720 red frame, leaving red at
        // the top left.
        QVERIFY(runMediaTool("ffmpeg",
                             QStringLiteral("-nostdin -loglevel error -y -f lavfi -i "
                                            "color=c=red:s=1280x720:r=25:d=1 -vf "
                                            "drawbox=x=640:y=0:w=640:h=360:color=lime:t=fill,"
                                            "drawbox=x=0:y=360:w=640:h=360:color=blue:t=fill,"
                                            "drawbox=x=640:y=360:w=640:h=360:color=yellow:t=fill "
                                            "-c:v libx264 -preset ultrafast -pix_fmt yuv420p "
                                            "-movflags +faststart")
                                     .split(' ')
                                 << editClip_));
    }

    void everySkinAndLanguage_data() {
        QTest::addColumn<QSize>("screen");
        QTest::addColumn<QString>("scale");
        QTest::newRow("100 %") << QSize(1920, 1080) << "100";
        QTest::newRow("200 %") << QSize(3840, 2160) << "200";
    }
    void everySkinAndLanguage() {
        QFETCH(QSize, screen);
        QFETCH(QString, scale);
        const QString directory = QDir::cleanPath(tavrin::test::buildRoot() + "/../screenshots");
        QVERIFY(QDir().mkpath(directory));
        // Only this scale's pictures go, so the other row's survive; a leftover one could
        // otherwise pass the checks at the end.
        for (const QString& old :
             QDir(directory).entryList({QStringLiteral("controller-*-%1-*.png").arg(scale)}))
            QFile::remove(QDir(directory).filePath(old));

        OwnDisplay display(screen, false);
        QString error;
        QVERIFY2(display.start(&error), qPrintable(error));
        QTemporaryDir logs;
        ControllerChild child({"screens", directory, onAirClip_, editClip_, logs.path()},
                              display.environment());
        QVERIFY(child.finish());
        // Checked before the exit state, so a failure names the step and state the child reported.
        QVERIFY2(!child.findings.contains("failedStep"),
                 qPrintable(child.findings.value("failedStep") + ": "
                            + child.findings.value("failedState")));
        QCOMPARE(child.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.process.exitCode(), 0);
        QCOMPARE(child.findings.value("scale"), scale);
        // Without SkipEmptyParts an empty finding would split into one empty string and count as a
        // text without room.
        const QStringList withoutRoom =
            child.findings.value("noRoom").split(" | ", Qt::SkipEmptyParts);
        for (const QString& line : withoutRoom)
            qWarning().noquote() << "no room:" << line;
        QVERIFY2(withoutRoom.isEmpty(),
                 qPrintable(QStringLiteral("%1 texts without room").arg(withoutRoom.size())));
        // Three skins times two languages, compared as text.
        QCOMPARE(child.findings.value("pictures"), QString("6"));
        // No two actions of the window share a key.
        QCOMPARE(logRecordMessages(readLogRecords(logs.path())).filter("SHORTCUT clash"),
                 QStringList());
        for (const char* skin : {"hardware", "material-dark", "tavrin-clasic"}) {
            for (const char* language : {"en", "ja"}) {
                const QImage picture(
                    QStringLiteral("%1/controller-%2-%3-%4.png")
                        .arg(directory, QLatin1String(skin), scale, QLatin1String(language)));
                QVERIFY(!picture.isNull());
                // At least 1600 pixels wide at scale 100 and 3200 at 200, so a window that ignored
                // the scale is caught.
                QVERIFY(picture.width() >= 1600 * scale.toInt() / 100);
            }
        }
    }
};

TAVRIN_TEST(TestControllerScreens)
#include "tst_controller_screens.moc"
