// The EDIT panel's monitor on a real X server: the EDIT player's sink draws into the panel's
// native video surface, and the live page covers it with the letterboxed still.

#include "common/tavrin_test.h"
#include "edit/edit_panel.h"
#include "edit/edit_player.h"
#include "edit_test_support.h"
#include "frame/ui_language_manager.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>

using namespace tavrin::test::edit;

namespace {

bool isRed(const QColor& colour) {
    return colour.red() > 200 && colour.green() < 40 && colour.blue() < 40;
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
};

TAVRIN_TEST(TestEditPanelDisplay)
#include "tst_edit_panel_display.moc"
