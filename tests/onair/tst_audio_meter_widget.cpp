/*
 * Checks the stereo level meter, mostly on a clock the tests move by hand, so that its fall, cell
 * fades and clip lamp can be timed without waiting. Each update hands in both peaks and a clip
 * flag, and the time since the previous update decides how far the display falls. The return value
 * says whether something is still moving or held; after a false the meter is settled, and the next
 * update applies no elapsed time. The paint case counts paint events in a real window.
 */
#include "common/tavrin_test.h"

#include "frame/ui_language_manager.h"

#include "frame/ui_scale.h"
#include "onair/audio_meter_widget.h"

#include <QtTest>

#include <memory>

#include <cmath>

namespace {

constexpr qint64 kMs = 1000000;

// A meter on fed time: `advance` moves its clock, `feed` is one poll of the owner.
struct FedMeter {
    // Declared before the meter, so it outlives it. The clock set below keeps a pointer to this
    // struct, which therefore has to stay where it was built.
    qint64 nowNs = 1000 * kMs;
    AudioMeterWidget meter;
    FedMeter() {
        meter.setClock([this] { return nowNs; });
    }
    bool feed(double left, double right, bool clipping = false) {
        return meter.setPeakLevelsDbfs(left, right, clipping);
    }
    void advanceMs(qint64 ms) { nowNs += ms * kMs; }
};

// Counts only cells at full brightness; a cell still fading counts as not lit.
int litCells(const AudioMeterWidget::Cells& cells) {
    int lit = 0;
    for (double c : cells)
        lit += c == 1.0 ? 1 : 0;
    return lit;
}

// Index 0 is the top cell, so the lit ones are the last `count`: of 60 cells with a count of 57,
// cells 3 to 59. The exact comparison fails on a cell caught in its fade.
bool exactlyLit(const AudioMeterWidget::Cells& cells, int count) {
    for (int k = 0; k < AudioMeterWidget::kCells; ++k) {
        if (cells[k] != (k >= AudioMeterWidget::kCells - count ? 1.0 : 0.0))
            return false;
    }
    return true;
}

// Counts the paints of one widget.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

}  // namespace

class TestAudioMeterWidget : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<tavrin::UiLanguageManager> language_;

private Q_SLOTS:
    void initTestCase() {
        language_ = std::make_unique<tavrin::UiLanguageManager>(QCoreApplication::instance());
        QVERIFY(language_->setLanguage(tavrin::UiLanguage::English));
    }

    // A cell stands for 1 dB and lights from half a dB below its mark, so the count is floor(level
    // + 60.5) held within 0..60: -0.5 gives 60, -0.6 gives 59.9 and so 59, -59.5 gives 1. NaN
    // counts as silence.
    void levelsLightTheCells_data() {
        QTest::addColumn<double>("level");
        QTest::addColumn<int>("lit");
        QTest::newRow("above full scale") << 3.0 << 60;
        QTest::newRow("0 dBFS") << 0.0 << 60;
        QTest::newRow("-0.5 lights all") << -0.5 << 60;
        QTest::newRow("-0.6 leaves the top cell") << -0.6 << 59;
        QTest::newRow("-8 reaches the lowest top-zone cell") << -8.0 << 52;
        QTest::newRow("-9 up to the highest middle-zone cell") << -9.0 << 51;
        QTest::newRow("-20") << -20.0 << 40;
        QTest::newRow("-59.5 lights the bottom cell") << -59.5 << 1;
        QTest::newRow("below -59.5 none") << -59.6 << 0;
        QTest::newRow("-60") << -60.0 << 0;
        QTest::newRow("far below") << -200.0 << 0;
        QTest::newRow("minus infinity") << -qInf() << 0;
        QTest::newRow("NaN") << qQNaN() << 0;
    }
    // The first update after construction or a reset shows exactly the input.
    void levelsLightTheCells() {
        QFETCH(double, level);
        QFETCH(int, lit);
        QCOMPARE(AudioMeterWidget::litCellCount(level), lit);
        FedMeter fed;
        fed.feed(level, -30.0);
        QVERIFY(exactlyLit(fed.meter.leftCells(), lit));
        QVERIFY(exactlyLit(fed.meter.rightCells(), 30));
        // The level itself is kept unclamped, 3.0 and -200.0 included, even where the cell count
        // has reached its limit.
        if (!std::isnan(level))
            QCOMPARE(fed.meter.displayedLeftDb(), level);

        // After a reset the next update is a first one again: with the channels swapped, neither
        // side falls or fades from what it showed before.
        fed.meter.resetToSilence();
        QCOMPARE(litCells(fed.meter.leftCells()), 0);
        fed.advanceMs(5000);
        fed.feed(-30.0, level);
        QVERIFY(exactlyLit(fed.meter.leftCells(), 30));
        QVERIFY(exactlyLit(fed.meter.rightCells(), lit));
    }

    void releaseFallsAt72DbPerSecondAndCellsFadeIn80Ms() {
        FedMeter fed;
        QVERIFY(!fed.feed(0.0, 0.0));
        QVERIFY(exactlyLit(fed.meter.leftCells(), 60));

        qint64 reachedMs = -1;
        qint64 settledMs = -1;
        // Per cell: the last update time at which it was still fully lit, and the first at
        // which it was dark.
        QList<qint64> lastLitMs(AudioMeterWidget::kCells, 0);
        QList<qint64> darkMs(AudioMeterWidget::kCells, -1);
        for (qint64 t = 8; t <= 2000; t += 8) {
            fed.advanceMs(8);
            const bool animating = fed.feed(-60.0, -60.0);
            QCOMPARE(fed.meter.displayedLeftDb(), fed.meter.displayedRightDb());
            const AudioMeterWidget::Cells& cells = fed.meter.leftCells();
            for (int k = 0; k < AudioMeterWidget::kCells; ++k) {
                if (cells[k] == 1.0)
                    lastLitMs[k] = t;
                else if (cells[k] == 0.0 && darkMs[k] < 0)
                    darkMs[k] = t;
            }
            if (reachedMs < 0 && fed.meter.displayedLeftDb() <= -60.0)
                reachedMs = t;
            if (!animating) {
                settledMs = t;
                break;
            }
        }
        // The input drops with the first update at 8 ms; the meter had settled before, so the
        // fall is timed from there.
        const qint64 fallMs = reachedMs - 8;
        // 60 dB at 72 dB/s take 833 ms. In steps of 8 ms, 0.576 dB each, the display needs 105
        // steps or 840 ms, hence one step of tolerance.
        QVERIFY2(std::abs(fallMs - 833) <= 8, qPrintable(QString::number(fallMs)));
        for (int k = 0; k < AudioMeterWidget::kCells; ++k) {
            const qint64 fade = darkMs[k] - lastLitMs[k];
            // Both times fall on updates 8 ms apart, so a fade of 80 ms can read up to one step
            // longer.
            QVERIFY2(fade >= 80 && fade <= 88,
                     qPrintable(QStringLiteral("cell %1 faded in %2 ms").arg(k).arg(fade)));
        }
        // It reports animation until the bottom cell is dark, then settles.
        QCOMPARE(settledMs, darkMs[59]);
        QCOMPARE(litCells(fed.meter.leftCells()), 0);
    }

    void displayRisesAtOnce() {
        FedMeter fed;
        fed.feed(-40.0, -40.0);
        fed.advanceMs(8);
        fed.feed(-3.0, -50.0);
        QCOMPARE(fed.meter.displayedLeftDb(), -3.0);
        // -3 dB lights 57 cells, at full brightness at once: only going dark takes time.
        QVERIFY(exactlyLit(fed.meter.leftCells(), 57));
        // The meter had settled, so this first fall step applies no time; the next one does.
        QCOMPARE(fed.meter.displayedRightDb(), -40.0);
        fed.advanceMs(8);
        fed.feed(-3.0, -50.0);
        QCOMPARE(fed.meter.displayedRightDb(), -40.0 - 72.0 * 0.008);
    }

    void oneClipReportHoldsTheLamp500Ms() {
        FedMeter fed;
        QVERIFY(fed.feed(-10.0, -10.0, true));
        QVERIFY(fed.meter.clipLit());
        // The loop ends at 496, so the advance after it lands on exactly 500 ms, when the lamp
        // must be off. The levels don't change, so the lamp alone keeps the updates returning
        // true.
        for (qint64 t = 8; t < 500; t += 8) {
            fed.advanceMs(8);
            QVERIFY2(fed.feed(-10.0, -10.0), qPrintable(QString::number(t)));
            QVERIFY(fed.meter.clipLit());
        }
        fed.advanceMs(500 - 496);
        QVERIFY(!fed.feed(-10.0, -10.0));
        QVERIFY(!fed.meter.clipLit());
    }

    void aSettledPauseAppliesNoTime() {
        FedMeter fed;
        fed.feed(-10.0, -10.0);
        fed.advanceMs(8);
        // Settled from here on. If the ten seconds that follow counted, the fall would be 720 dB
        // and the display would be at -60 straight away.
        QVERIFY(!fed.feed(-10.0, -10.0));
        fed.advanceMs(10000);
        // Ten seconds went by while settled: the fall starts now, not ten seconds ago.
        QVERIFY(fed.feed(-60.0, -60.0));
        QCOMPARE(fed.meter.displayedLeftDb(), -10.0);
        fed.advanceMs(100);
        fed.feed(-60.0, -60.0);
        QCOMPARE(fed.meter.displayedLeftDb(), -10.0 - 7.2);
    }

    void aClipOnSettledLevelsStillLightsTheLamp() {
        FedMeter fed;
        fed.feed(-10.0, -10.0);
        for (int i = 0; i < 3; ++i) {
            fed.advanceMs(8);
            QVERIFY(!fed.feed(-10.0, -10.0));
        }
        fed.advanceMs(8);
        // Unchanged levels must not cut the update short: the clip flag counts even when the meter
        // is settled.
        QVERIFY(fed.feed(-10.0, -10.0, true));
        QVERIFY(fed.meter.clipLit());
        fed.advanceMs(499);
        QVERIFY(fed.feed(-10.0, -10.0));
        fed.advanceMs(1);
        QVERIFY(!fed.feed(-10.0, -10.0));
        QVERIFY(!fed.meter.clipLit());
    }

    void resetToSilencePaintsOnlyWhenSomethingShows() {
        QWidget window;
        auto* meter = new AudioMeterWidget(&window);
        auto* sibling = new QWidget(&window);
        meter->setGeometry(0, 0, meter->width(), 300);
        // Beside the meter and not over it, so that repainting the sibling does not draw the meter
        // in.
        sibling->setGeometry(meter->width(), 0, 20, 20);
        // The clock stands still, so no paint counted here comes from a fall or a fade.
        qint64 now = 0;
        meter->setClock([&now] { return now; });
        PaintCounter meterPaints;
        PaintCounter siblingPaints;
        meter->installEventFilter(&meterPaints);
        sibling->installEventFilter(&siblingPaints);
        window.resize(200, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(meterPaints.paints > 0 && siblingPaints.paints > 0);

        // One window repaint covers every widget marked dirty by then; the sibling's paint
        // shows that it happened.
        const auto flush = [&] {
            const int before = siblingPaints.paints;
            sibling->update();
            QTRY_VERIFY(siblingPaints.paints > before);
        };
        // Lets paints still due from showing the window happen before the count is taken.
        flush();
        int paints = meterPaints.paints;
        meter->resetToSilence();
        flush();
        QCOMPARE(meterPaints.paints, paints);

        meter->setPeakLevelsDbfs(-6.0, -6.0, false);
        flush();
        QVERIFY(meterPaints.paints > paints);
        paints = meterPaints.paints;
        meter->resetToSilence();
        flush();
        QVERIFY(meterPaints.paints > paints);
        QCOMPARE(litCells(meter->leftCells()), 0);
        // Silence reads as -60 dB, the foot of the scale, and not as minus infinity.
        QCOMPARE(meter->displayedLeftDb(), -60.0);
    }

    void layoutSwitches() {
        AudioMeterWidget meter;
        QCOMPARE(meter.width(), tavrin::scalePx(64));
        meter.setCompactStripMode(true);
        QCOMPARE(meter.width(), tavrin::scalePx(25));
        meter.setCompactStripMode(false);
        QCOMPARE(meter.width(), tavrin::scalePx(64));
        QCOMPARE(meter.accessibleName(), QStringLiteral("Stereo audio level meter"));
    }
};

TAVRIN_TEST(TestAudioMeterWidget)
#include "tst_audio_meter_widget.moc"
