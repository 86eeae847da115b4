// The EDIT picture on a real X server: ximagesink embedded in a plain native widget, read back
// from the screen, and still frames taken from that sink.

#include "common/tavrin_test.h"
#include "edit/edit_player.h"
#include "edit_test_support.h"

#include <gst/gst.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <thread>

using namespace tavrin::test::edit;

namespace {

// The limits leave room for the small colour shifts of video decoding and conversion.
bool isRed(const QColor& colour) {
    return colour.red() > 200 && colour.green() < 40 && colour.blue() < 40;
}

}  // namespace

class TestEditPlayerDisplay : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // A skip in this function skips the whole class, so no test here runs on another platform
        // plugin.
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("Needs the X server of the test run");
        initialize();
    }

    void pictureShowsInTheMonitorWindow() {
        QWidget monitor;
        // The widget needs a native window of its own, because the sink draws into that window and
        // the grab below reads it.
        monitor.setAttribute(Qt::WA_NativeWindow);
        monitor.resize(640, 360);
        monitor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&monitor));
        EditPlayer player(&monitor);
        QVERIFY(player.isAvailable());
        GstElement* sink = sinkElement(player, "edit-video-sink");
        QVERIFY(sink);
        QCOMPARE(QByteArray(G_OBJECT_TYPE_NAME(sink)), QByteArray("GstXImageSink"));
        gst_object_unref(sink);

        QVERIFY(loadAndWait(player, redClip60()));
        QVERIFY(player.play());
        QVERIFY(tickUntil(player, [&] { return player.positionMs() >= 500; }));
        // As after the panel re-created its window: the sink draws on into the same widget.
        player.refreshWindowHandle();
        // Another half second of playback after the handle was refreshed, so the grab shows that
        // drawing went on.
        QVERIFY(tickUntil(player, [&] { return player.positionMs() >= 1000; }));
        const QImage grabbed = monitor.screen()->grabWindow(monitor.winId()).toImage();
        QVERIFY(!grabbed.isNull());
        // The position is worked out from the grabbed image, whose size may differ from the
        // widget's on a scaled screen.
        const QColor centre = grabbed.pixelColor(grabbed.width() / 2, grabbed.height() / 2);
        QVERIFY2(isRed(centre), qPrintable(centre.name()));

        // The capture comes in two steps: the player returns a function, and that function fetches
        // the image, here on another thread. The join must come before the image is read.
        std::function<QImage()> grab = player.captureStillFrame();
        QVERIFY(grab);
        QImage still;
        std::thread worker([&] { still = grab(); });
        worker.join();
        // The still has the clip's full size, not the 640 by 360 of the widget.
        QCOMPARE(still.size(), QSize(1920, 1080));
        QVERIFY2(isRed(still.pixelColor(960, 540)), qPrintable(still.pixelColor(960, 540).name()));
        QVERIFY(shutDown(player));
    }
};

TAVRIN_TEST(TestEditPlayerDisplay)
#include "tst_edit_player_display.moc"
