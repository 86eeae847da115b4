// The EDIT panel's monitor on a real X server: the EDIT player's sink draws into the panel's
// native video surface, and the live page covers it with the letterboxed still.

#include "common/tavrin_test.h"
#include "edit/edit_panel.h"
#include "edit/edit_player.h"
#include "edit_test_support.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_scale.h"

#include <QDialog>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScopeGuard>
#include <QScreen>
#include <QTest>
#include <QThread>

using namespace tavrin::test::edit;

namespace {

bool isRed(const QColor& colour) {
    return colour.red() > 200 && colour.green() < 40 && colour.blue() < 40;
}

// What the surface shows of the corners clip of aspect `aspect`: the four quarters sampled a
// fifth of the way in from each corner of the fitted picture, then the left edge a quarter of
// the way down, which is black where the picture is narrower than the surface.
QStringList shownCorners(QWidget* surface, double aspect) {
    const QImage shown = surface->screen()->grabWindow(surface->winId()).toImage();
    const double width = shown.width();
    const double height = shown.height();
    QRectF picture(0, 0, width, height);
    if (width / height > aspect)
        picture = QRectF((width - height * aspect) / 2, 0, height * aspect, height);
    else
        picture = QRectF(0, (height - width / aspect) / 2, width, width / aspect);
    const auto at = [&](double fx, double fy) {
        return cornerColour(shown.pixelColor(int(picture.left() + fx * picture.width()),
                                             int(picture.top() + fy * picture.height())));
    };
    return {at(0.2, 0.2), at(0.8, 0.2), at(0.2, 0.8), at(0.8, 0.8),
            cornerColour(shown.pixelColor(1, shown.height() / 4))};
}

// Other units show their windows on the same X server, at the top left and without a window
// manager: the panel stands apart at the right and on top, so the screen shows its pixels.
bool showApart(EditPanel& panel) {
    const QRect screen = panel.screen()->geometry();
    panel.move(screen.right() - panel.width() - 20, 40);
    panel.show();
    if (!QTest::qWaitForWindowExposed(&panel))
        return false;
    panel.raise();
    return true;
}

}  // namespace

class TestEditPanelDisplay : public QObject {
    Q_OBJECT

    tavrin::UiLanguageManager m_languages{QCoreApplication::instance()};

private Q_SLOTS:
    void initTestCase() {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("Needs the X server of the test run");
        QVERIFY(m_languages.setLanguage(tavrin::UiLanguage::English));
        qApp->setProperty("tavrin.settingsFile",
                          tavrin::test::scratchDirectory() + QStringLiteral("/user.ini"));
        initialize();
    }

    void playerDrawsIntoTheMonitor() {
        EditPanel panel(nullptr);
        // Other units show their windows on the same X server, at the top left and without a
        // window manager: this one stands apart and on top, so the screen shows its pixels.
        panel.move(1300, 40);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        panel.raise();
        QWidget* surface = panel.videoSurface();
        QVERIFY(surface && surface->internalWinId());
        EditPlayer player(surface);
        QVERIFY(player.isAvailable());
        QVERIFY(loadAndWait(player, redClip60()));
        QVERIFY(player.play());
        QColor centre;
        QVERIFY2(tickUntil(player,
                           [&] {
                               const QImage picture =
                                   surface->screen()->grabWindow(surface->winId()).toImage();
                               centre =
                                   picture.pixelColor(picture.width() / 2, picture.height() / 2);
                               return player.positionMs() >= 500 && isRed(centre);
                           }),
                 qPrintable(centre.name()));

        // A live still takes the monitor over; clearing it gives the picture back.
        QImage still(64, 64, QImage::Format_RGB32);
        still.fill(Qt::blue);
        panel.setLiveFrame(still);
        QWidget* monitor = panel.findChild<QWidget*>(QStringLiteral("editMonitor"));
        QVERIFY(QTest::qWaitFor([&] {
            const QImage shown = monitor->screen()->grabWindow(monitor->winId()).toImage();
            return shown.pixelColor(shown.width() / 2, shown.height() / 2) == QColor(Qt::blue)
                   && shown.pixelColor(10, shown.height() / 2) == QColor(Qt::black);
        }));
        panel.clearLiveFrame();
        QVERIFY(surface->isVisible());
        QVERIFY(shutDown(player));
    }

    // A dialog that lay over the monitor of a paused item, and closed again, leaves the picture
    // whole: where the dialog was, the toolkit puts back its own black picture of the surface,
    // which the sink must draw over again.
    void pausedPictureComesBackAfterADialog() {
        const QString path = cornersClip(1920, 1080);
        QVERIFY(!path.isEmpty());
        EditPanel panel(nullptr);
        QVERIFY(showApart(panel));
        QWidget* surface = panel.videoSurface();
        QVERIFY(surface);
        EditPlayer player(surface);
        QVERIFY(loadAndWait(player, path));
        const QStringList expected{"red", "green", "blue", "yellow", "red"};
        QStringList shown;
        int blackInTheMiddle = 0;
        // The corners and, where the dialog lies, no black anywhere.
        const auto whole = [&] {
            QCoreApplication::processEvents();
            player.processBusMessages();
            shown = shownCorners(surface, 16.0 / 9.0);
            const QImage grab = surface->screen()->grabWindow(surface->winId()).toImage();
            blackInTheMiddle = 0;
            for (int y = grab.height() / 4; y < grab.height() * 3 / 4; y += 4) {
                for (int x = grab.width() / 4; x < grab.width() * 3 / 4; x += 4) {
                    if (cornerColour(grab.pixelColor(x, y)) == QLatin1String("black"))
                        ++blackInTheMiddle;
                }
            }
            return shown == expected && blackInTheMiddle == 0;
        };
        QVERIFY2(QTest::qWaitFor(whole, 20'000), qPrintable(shown.join(QLatin1Char(','))));

        for (int round = 0; round < 3; ++round) {
            // A dialog of its own window over the middle of the monitor, as the settings
            // dialog opens over the controller window.
            QDialog dialog;
            dialog.setWindowFlag(Qt::FramelessWindowHint);
            QPalette grey = dialog.palette();
            grey.setColor(QPalette::Window, QColor(0x29, 0x28, 0x28));
            dialog.setPalette(grey);
            dialog.setAutoFillBackground(true);
            const QRect monitor(surface->mapToGlobal(QPoint(0, 0)), surface->size());
            dialog.setGeometry(monitor.adjusted(monitor.width() / 5, monitor.height() / 6,
                                                -monitor.width() / 5, -monitor.height() / 6));
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            dialog.raise();
            QTest::qWait(200);
            // The dialog goes, and the GUI thread is busy for a while, as the controller is when
            // it takes in what the settings dialog changed: the sink sees the exposure and draws
            // first, the toolkit puts its black picture of the surface back after.
            dialog.close();
            QCoreApplication::processEvents();
            QThread::msleep(300);
            QVERIFY2(QTest::qWaitFor(whole, 5'000),
                     qPrintable(QStringLiteral("round %1: %2, %3 black samples in the middle")
                                    .arg(round)
                                    .arg(shown.join(QLatin1Char(',')))
                                    .arg(blackInTheMiddle)));
        }
        QVERIFY(shutDown(player));
    }

    // The whole picture of a paused item fits the monitor with its aspect kept, whatever the
    // UI scale, and again after the window scaling has changed the monitor's size.
    void wholePictureFitsTheMonitor_data() {
        QTest::addColumn<double>("scale");
        QTest::addColumn<QSize>("clip");
        QTest::addColumn<double>("resized");
        QTest::addColumn<QString>("edge");
        QTest::newRow("100 %, 16:9") << 1.0 << QSize(1920, 1080) << 1.0 << "red";
        QTest::newRow("200 %, 16:9") << 2.0 << QSize(1920, 1080) << 1.0 << "red";
        QTest::newRow("75 %, 4:3 pillarboxed") << 0.75 << QSize(1440, 1080) << 1.0 << "black";
        QTest::newRow("100 %, window shrunk to 75 %") << 1.0 << QSize(1920, 1080) << 0.75 << "red";
        QTest::newRow("100 %, 4:3, window shrunk to 80 %")
            << 1.0 << QSize(1440, 1080) << 0.8 << "black";
    }
    void wholePictureFitsTheMonitor() {
        QFETCH(double, scale);
        QFETCH(QSize, clip);
        QFETCH(double, resized);
        QFETCH(QString, edge);
        const QString path = cornersClip(clip.width(), clip.height());
        QVERIFY(!path.isEmpty());
        tavrin::setUiScale(scale);
        const auto restoreScale = qScopeGuard([] { tavrin::setUiScale(1.0); });
        EditPanel panel(nullptr);
        QVERIFY(showApart(panel));
        QWidget* monitor = panel.findChild<QWidget*>(QStringLiteral("editMonitor"));
        QWidget* surface = panel.videoSurface();
        QVERIFY(monitor && surface);
        QCOMPARE(monitor->size(), tavrin::scaleSize(534, 300));
        EditPlayer player(surface);
        QVERIFY(loadAndWait(player, path));

        const double aspect = double(clip.width()) / clip.height();
        const QStringList expected{"red", "green", "blue", "yellow", edge};
        QStringList shown;
        const auto fits = [&] {
            QCoreApplication::processEvents();
            player.processBusMessages();
            shown = shownCorners(surface, aspect);
            return shown == expected;
        };
        QVERIFY2(QTest::qWaitFor(fits, 20'000), qPrintable(shown.join(QLatin1Char(','))));
        // The panel painted again (another skin, a menu closed over it): the picture stays.
        surface->repaint();
        QVERIFY2(QTest::qWaitFor(fits, 20'000), qPrintable(shown.join(QLatin1Char(','))));
        if (resized != 1.0) {
            // What the window scaling does to a widget of fixed size.
            const int before = surface->width();
            monitor->setFixedSize((QSizeF(monitor->size()) * resized).toSize());
            QTRY_VERIFY(surface->width() < before);
            QVERIFY2(QTest::qWaitFor(fits, 20'000), qPrintable(shown.join(QLatin1Char(','))));
        }
        // Drawing the paused picture again did not move it; a redraw may still be prerolling.
        QVERIFY(tickUntil(player, [&] { return player.positionMs() >= 0; }));
        QCOMPARE(player.positionMs(), 0);
        QVERIFY(shutDown(player));
    }
};

TAVRIN_TEST(TestEditPanelDisplay)
#include "tst_edit_panel_display.moc"
