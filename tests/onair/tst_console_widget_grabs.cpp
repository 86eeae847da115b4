/*
 * Lays out faders, meters, an equalizer, delay controls, seek sliders and panel plates on one
 * sheet and saves a PNG of it for each of three skins at scales 1.0 and 1.5. The data function
 * supplies skin and scale, and the test applies both before it builds the first widget. The sheet
 * must be shown and exposed before it is grabbed. Apart from the image being produced and saved,
 * the result rests on the skin's hardware flag and on one pixel of the first fader's cap, which
 * must agree with each other.
 */
#include "common/tavrin_test.h"

#include "frame/ui_language_manager.h"

#include "frame/controller_skin.h"
#include "frame/ui_scale.h"
#include "onair/audio_delay_control.h"
#include "onair/audio_fader_widget.h"
#include "onair/audio_meter_widget.h"
#include "onair/equalizer_editor.h"
#include "onair/hardware_panel_widget.h"
#include "onair/range_marker_slider.h"

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QPainter>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

namespace {

// A panel plate that also glows around a stand-in monitor, as the decks paint theirs.
class GlowingPanel : public HardwarePanelWidget {
public:
    using HardwarePanelWidget::HardwarePanelWidget;

protected:
    void paintEvent(QPaintEvent* event) override {
        // The plate goes first so that the black area and its outline land on top. The painter is
        // opened after this call returns because a paint device takes one active painter at a
        // time.
        HardwarePanelWidget::paintEvent(event);
        QPainter painter(this);
        // Taking a quarter off each side leaves the middle half: a 400 x 70 plate gets a 200 x 35
        // area at (100, 17.5). Dividing by 4.0 keeps the half pixel.
        const QRectF monitor =
            QRectF(rect()).adjusted(width() / 4.0, height() / 4.0, -width() / 4.0, -height() / 4.0);
        painter.fillRect(monitor, Qt::black);
        tavrin::drawMonitorNeonOutline(painter, monitor, QColor("#ed555c"));
    }
};

}  // namespace

// Photographs of every console widget in each skin at two UI scales, for review in
// build/screenshots.
class TestConsoleWidgetGrabs : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<tavrin::UiLanguageManager> language_;

private Q_SLOTS:
    void initTestCase() {
        language_ = std::make_unique<tavrin::UiLanguageManager>(QCoreApplication::instance());
        QVERIFY(language_->setLanguage(tavrin::UiLanguage::English));
    }

    void eachSkinAndScale_data() {
        QTest::addColumn<QString>("skin");
        QTest::addColumn<double>("scale");
        for (const char* skin : {"hardware", "material-dark", "tavrin-clasic"}) {
            for (double scale : {1.0, 1.5}) {
                // The tag carries the scale as a percentage, so 1.5 gives "hardware-150"; the
                // picture's file name is built from the same two values.
                QTest::addRow("%s-%d", skin, int(scale * 100))
                    << QString::fromLatin1(skin) << scale;
            }
        }
    }
    void eachSkinAndScale() {
        QFETCH(QString, skin);
        QFETCH(double, scale);
        // The fixed heights below go through scalePx, so the scale has to be in place before they
        // are computed.
        tavrin::setUiScale(scale);
        QString error;
        QVERIFY2(tavrin::applyControllerSkin(*qApp, skin, &error), qPrintable(error));
        const bool hardware = tavrin::currentControllerSkinUsesHardwareEffects();
        QCOMPARE(hardware, skin == QLatin1String("hardware"));

        QWidget sheet;
        sheet.setObjectName(QStringLiteral("programControlPanel"));
        auto* rows = new QVBoxLayout(&sheet);
        auto* strip = new QHBoxLayout;
        rows->addLayout(strip);
        // The Master fader must stay at index 0, because the colour check at the end probes that
        // one. The widgets belong to the sheet, so a check that fails and returns early still
        // frees them.
        std::array<AudioFaderWidget*, 4> faders{
            new AudioFaderWidget(AudioFaderWidget::Master, &sheet),
            new AudioFaderWidget(AudioFaderWidget::Item, &sheet),
            new AudioFaderWidget(AudioFaderWidget::Item, &sheet),
            new AudioFaderWidget(AudioFaderWidget::Nominal, &sheet)};
        faders[0]->setValue(0);
        faders[1]->setValue(-125);
        faders[2]->setProperty("blueFaderCap", true);
        faders[2]->setValue(-960);
        faders[3]->setValue(45);
        faders[3]->setExtendedTopRange(true);
        for (AudioFaderWidget* fader : faders) {
            fader->setFixedHeight(tavrin::scalePx(300));
            strip->addWidget(fader);
        }
        qint64 now = 0;
        for (bool compact : {false, true}) {
            auto* meter = new AudioMeterWidget(&sheet);
            // The clock is never advanced from 0, so time read through it stands still and does
            // not depend on how long the window takes to appear.
            meter->setClock([&now] { return now; });
            meter->setCompactStripMode(compact);
            meter->setExtendedTopRange(compact);
            meter->setFixedHeight(tavrin::scalePx(300));
            meter->setPeakLevelsDbfs(-4.0, -18.0, true);
            strip->addWidget(meter);
        }
        auto* eq = new tavrin::EqualizerEditor(&sheet, QStringLiteral("programItemEq"),
                                               "item.eq.title", [](const tavrin::EqGains&) {});
        // Plain widget flags make the editor a child laid out inside the sheet. A top-level window
        // would be missing from the sheet's grab.
        eq->setWindowFlags(Qt::Widget);
        eq->setGains({15, -5, 0});
        strip->addWidget(eq);
        auto* delays = new QVBoxLayout;
        strip->addLayout(delays);
        for (int frames : {0, 3}) {
            auto* delay =
                new tavrin::AudioDelayControl(&sheet, QStringLiteral("programItemDelaySpin"));
            delay->spinBox()->setValue(frames);
            tavrin::retranslateAudioDelayControl(delay->spinBox(), "audio.delay.item");
            delays->addWidget(delay);
        }
        // The stretch takes the spare height, which keeps both delay controls together at the top
        // of the strip.
        delays->addStretch();

        for (auto accent :
             {RangeMarkerSlider::HardwareAccent::OnAir, RangeMarkerSlider::HardwareAccent::Edit}) {
            auto* slider = new RangeMarkerSlider(&sheet);
            slider->setObjectName(accent == RangeMarkerSlider::HardwareAccent::OnAir
                                      ? QStringLiteral("programSeekBar")
                                      : QStringLiteral("editSeekBar"));
            slider->setHardwareSkinMode(true, accent);
            slider->setTimelineDuration(90000);
            // Of a duration of 90000, this position lies at about 44 % and the markers at about 13
            // % and 83 %, so the position falls inside the marked range.
            slider->setTimelinePosition(40000);
            slider->setRangeMarkers(12000, 75000);
            rows->addWidget(slider);
        }
        auto* panels = new QHBoxLayout;
        rows->addLayout(panels);
        for (int divided : {0, 1}) {
            auto* panel = new GlowingPanel(&sheet);
            panel->divided = divided;
            panel->setFixedHeight(tavrin::scalePx(70));
            panels->addWidget(panel);
        }

        sheet.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sheet));
        const QImage image = sheet.grab().toImage();
        QVERIFY(!image.isNull());
        // cleanPath resolves the ".." in the text alone: a build root of /b/tests gives
        // /b/screenshots.
        const QString directory =
            QDir::cleanPath(tavrin::test::buildRoot() + QStringLiteral("/../screenshots"));
        QVERIFY(QDir().mkpath(directory));
        const QString path =
            directory
            + QStringLiteral("/console-widgets-%1-%2.png").arg(skin).arg(int(scale * 100));
        QVERIFY2(image.save(path), qPrintable(path));

        // The fader cap shows the look decided at paint time: red in the hardware skin for the
        // master fader, dark grey otherwise.
        const QRect cap = faders[0]->faderCapRect();
        // The probe sits a quarter of the way down the cap, on its centre line. The grabbed image
        // is in device pixels, so the sheet position is multiplied by the ratio: at ratio 2, (50,
        // 40) reads pixel (100, 80).
        const QPoint probe =
            faders[0]->mapTo(&sheet, QPoint(cap.center().x(), cap.top() + cap.height() / 4))
            * image.devicePixelRatio();
        const QColor capColour = image.pixelColor(probe);
        // Red counts when it is more than twice green. A grey of 60, 60, 60 gives 60 > 120, which
        // is false. The comparison works both ways, so a red cap in another skin fails too.
        QVERIFY2((capColour.red() > 2 * capColour.green()) == hardware,
                 qPrintable(capColour.name()));
        tavrin::setUiScale(1.0);
    }
};

TAVRIN_TEST(TestConsoleWidgetGrabs)
#include "tst_console_widget_grabs.moc"
