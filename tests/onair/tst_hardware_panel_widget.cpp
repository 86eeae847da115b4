#include "common/tavrin_test.h"

#include "onair/hardware_panel_widget.h"

#include <QImage>
#include <QPainter>
#include <QtTest>

namespace {

// Sets the applied skin's hardware flag for one case.
struct HardwareLook {
    explicit HardwareLook(bool on) { qApp->setProperty("controllerSkinUsesHardwareEffects", on); }
    ~HardwareLook() { qApp->setProperty("controllerSkinUsesHardwareEffects", QVariant()); }
};

QImage panelImage(int divided) {
    HardwarePanelWidget panel;
    panel.divided = divided;
    panel.resize(200, 60);
    return panel.grab().toImage();
}

}  // namespace

class TestHardwarePanelWidget : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void dividedFaceHasTwoPanes() {
        HardwareLook look(true);
        const QImage one = panelImage(0);
        const QImage two = panelImage(1);
        // The face's centre column carries the divider only when divided; beside it the panes
        // look alike.
        QVERIFY(one.pixelColor(100, 30) != two.pixelColor(100, 30));
        QCOMPARE(one.pixelColor(50, 30), two.pixelColor(50, 30));
        QCOMPARE(one.pixelColor(150, 30), two.pixelColor(150, 30));
        // The divider's bright band between two dark panes.
        QVERIFY(two.pixelColor(100, 30).lightness() > two.pixelColor(50, 30).lightness());
    }

    void withoutTheHardwareLookOnlyAPaletteFrame() {
        HardwareLook look(false);
        HardwarePanelWidget panel;
        panel.resize(200, 60);
        const QImage image = panel.grab().toImage();
        QCOMPARE(image.pixelColor(100, 30), panel.palette().color(QPalette::Base));
        QCOMPARE(panelImage(1).pixelColor(100, 30), panel.palette().color(QPalette::Base));
    }

    void neonGlowNeverCoversThePicture_data() {
        QTest::addColumn<QColor>("colour");
        QTest::newRow("opaque") << QColor("#ed555c");
        // The colour's own alpha is replaced by the fixed ladder.
        QTest::newRow("transparent colour") << QColor(0x5f, 0xc3, 0x6a, 0);
    }
    void neonGlowNeverCoversThePicture() {
        QFETCH(QColor, colour);
        QImage image(200, 150, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        const QRectF picture(50, 40, 100, 70);
        {
            QPainter painter(&image);
            painter.setPen(Qt::black);
            tavrin::drawMonitorNeonOutline(painter, picture, colour);
            // The painter's state comes back as it was.
            QCOMPARE(painter.pen().color(), QColor(Qt::black));
            QVERIFY(!painter.hasClipping());
        }
        for (int y = 40; y < 110; ++y) {
            for (int x = 50; x < 150; ++x)
                QCOMPARE(image.pixelColor(x, y), QColor(Qt::white));
        }
        // Just outside the picture edge the glow shows; far outside nothing.
        QVERIFY(image.pixelColor(48, 70) != QColor(Qt::white));
        QCOMPARE(image.pixelColor(10, 10), QColor(Qt::white));
    }
};

TAVRIN_TEST(TestHardwarePanelWidget)
#include "tst_hardware_panel_widget.moc"
