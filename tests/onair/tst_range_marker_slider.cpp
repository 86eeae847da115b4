/*
 * Checks how a timeline slider maps times to slider steps, keeps and describes its In and Out
 * markers, repaints, and takes up a hardware look. One test is table driven: its data slot
 * supplies durations and positions, and the test sends each through the slider and back. The
 * repaint test counts paint events with an event filter on the slider and on a sibling widget. The
 * UI language is fixed before the tests run because the marker descriptions are compared as
 * English text.
 */
#include "common/tavrin_test.h"

#include "frame/ui_language_manager.h"

#include "onair/range_marker_slider.h"

#include <QtTest>

#include <memory>

#include <climits>

namespace {

// Counts the paint events of the object it is installed on, without painting or blocking anything
// itself.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        // Returning false lets the event go on to the widget, so it still paints and its update is
        // completed as usual.
        return false;
    }
};

}  // namespace

class TestRangeMarkerSlider : public QObject {
    Q_OBJECT

private:
    // Kept as a member so that the language manager lives on after initTestCase and through the
    // tests.
    std::unique_ptr<tavrin::UiLanguageManager> language_;

private Q_SLOTS:
    void initTestCase() {
        language_ = std::make_unique<tavrin::UiLanguageManager>(QCoreApplication::instance());
        QVERIFY(language_->setLanguage(tavrin::UiLanguage::English));
    }

    // Qt Test calls this slot first and then runs positionsFollowTheDuration once per row. The
    // readBack column is separate from position because clamping and scaling can both lose the
    // requested time.
    void positionsFollowTheDuration_data() {
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<qint64>("position");
        QTest::addColumn<int>("maximum");
        QTest::addColumn<int>("value");
        QTest::addColumn<qint64>("readBack");
        QTest::newRow("inside") << qint64(90000) << qint64(45000) << 90000 << 45000
                                << qint64(45000);
        QTest::newRow("beyond the end clamps")
            << qint64(90000) << qint64(120000) << 90000 << 90000 << qint64(90000);
        QTest::newRow("negative clamps") << qint64(90000) << qint64(-5) << 90000 << 0 << qint64(0);
        // A negative duration behaves like an empty one: the range collapses to 0..0, so even a
        // position of 500 ends at 0.
        QTest::newRow("no media") << qint64(-1) << qint64(500) << 0 << 0 << qint64(0);
        QTest::newRow("empty media") << qint64(0) << qint64(500) << 0 << 0 << qint64(0);
        // The last duration that fits an int, where one slider step is still exactly one
        // millisecond.
        QTest::newRow("largest unscaled")
            << qint64(INT_MAX) << qint64(INT_MAX) << INT_MAX << INT_MAX << qint64(INT_MAX);
        // Beyond 2^31 - 1 ms times are scaled onto the slider.
        QTest::newRow("long: end")
            << qint64(3000000000) << qint64(3000000000) << INT_MAX << INT_MAX << qint64(3000000000);
        // Both directions round down: 1500000000 * 2147483647 / 3000000000 is 1073741823.5, giving
        // step 1073741823. That step maps back to about 1499999999.3 ms, which reads as
        // 1499999999.
        QTest::newRow("long: middle") << qint64(3000000000) << qint64(1500000000) << INT_MAX
                                      << 1073741823 << qint64(1499999999);
        // Short times must not vanish in the scaling.
        QTest::newRow("long: 10 s")
            << qint64(3000000000) << qint64(10000) << INT_MAX << 7158 << qint64(9999);
        QTest::newRow("near 2^63")
            << qint64(LLONG_MAX) << qint64(LLONG_MAX) << INT_MAX << INT_MAX << qint64(LLONG_MAX);
        // Position times INT_MAX needs about 93 bits here, so a plain 64-bit product would
        // overflow. The exact readBack value also catches a detour through double, which cannot
        // hold every integer of this size.
        QTest::newRow("near 2^63: middle") << qint64(LLONG_MAX) << qint64(LLONG_MAX / 2) << INT_MAX
                                           << 1073741823 << qint64(4611686016279904254LL);
    }
    void positionsFollowTheDuration() {
        QFETCH(qint64, duration);
        QFETCH(qint64, position);
        QFETCH(int, maximum);
        QFETCH(int, value);
        QFETCH(qint64, readBack);
        RangeMarkerSlider slider;
        // The duration goes in before the position because it sets the range that the position is
        // clamped to.
        slider.setTimelineDuration(duration);
        QCOMPARE(slider.minimum(), 0);
        QCOMPARE(slider.maximum(), maximum);
        slider.setTimelinePosition(position);
        QCOMPARE(slider.value(), value);
        // The conversion gets the raw position, so it must clamp by itself: 120000 in a 90000 ms
        // timeline still gives 90000.
        QCOMPARE(slider.sliderValueForTime(position), value);
        QCOMPARE(slider.timelinePosition(), readBack);
        QCOMPARE(slider.timeForSliderValue(value), readBack);
    }

    void markersAndTheirDescription() {
        RangeMarkerSlider slider;
        QCOMPARE(slider.accessibleDescription(), QStringLiteral("In and Out markers are not set"));
        slider.setTimelineDuration(60000);
        // A negative In marker is raised to 0 and counts as set, which is different from
        // std::nullopt, where the marker is absent.
        slider.setRangeMarkers(-250, std::nullopt);
        QCOMPARE(slider.inMarker(), std::optional<long long>(0));
        QCOMPARE(slider.accessibleDescription(),
                 QStringLiteral("In marker: 0 ms; Out marker: not set; timeline before In is "
                                "inactive"));
        // Out is clamped to 0 on its own, even though that puts it before the In marker at 1500.
        slider.setRangeMarkers(1500, -3);
        QCOMPARE(slider.outMarker(), std::optional<long long>(0));
        slider.setRangeMarkers(1500, 42000);
        QCOMPARE(slider.accessibleDescription(),
                 QStringLiteral("In marker: 1500 ms; Out marker: 42000 ms; timeline before In "
                                "and after Out is inactive"));
        slider.clearRangeMarkers();
        QVERIFY(!slider.inMarker());
        QVERIFY(!slider.outMarker());
        QCOMPARE(slider.accessibleDescription(), QStringLiteral("In and Out markers are not set"));
    }

    void equalMarkersDoNotRepaint() {
        QWidget window;
        auto* slider = new RangeMarkerSlider(&window);
        auto* sibling = new QWidget(&window);
        slider->setGeometry(0, 0, 300, 30);
        // Placed below the slider, which ends at y 30, so that updating the sibling does not make
        // the slider dirty too.
        sibling->setGeometry(0, 40, 20, 20);
        slider->setTimelineDuration(60000);
        slider->setRangeMarkers(1000, 50000);
        PaintCounter sliderPaints;
        PaintCounter siblingPaints;
        slider->installEventFilter(&sliderPaints);
        sibling->installEventFilter(&siblingPaints);
        window.resize(320, 80);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Waits until both widgets have had their first paint, so that it is less likely to be
        // mixed up with the repaints counted below.
        QTRY_VERIFY(sliderPaints.paints > 0 && siblingPaints.paints > 0);
        // The sibling's paint shows that the window repainted whatever was dirty.
        const auto flush = [&] {
            const int before = siblingPaints.paints;
            sibling->update();
            QTRY_VERIFY(siblingPaints.paints > before);
        };
        flush();
        int paints = sliderPaints.paints;
        slider->setRangeMarkers(1000, 50000);
        // This call changes the stored markers from 1000 and 50000 to 0 and none, so a repaint is
        // due. The next call passes 0, which is what -7 was clamped to.
        slider->setRangeMarkers(-7, std::nullopt);
        slider->setRangeMarkers(0, std::nullopt);
        flush();
        QVERIFY(sliderPaints.paints > paints);
        paints = sliderPaints.paints;
        // Clamps to the 0 already stored, so the comparison has to be made on the clamped value;
        // comparing the raw -3 would cause a needless repaint.
        slider->setRangeMarkers(-3, std::nullopt);
        flush();
        QCOMPARE(sliderPaints.paints, paints);
    }

    void hardwareModeFollowsTheSkin() {
        RangeMarkerSlider slider;
        qApp->setProperty("controllerSkinUsesHardwareEffects", true);
        // The application property alone is not enough; the slider must also have been switched to
        // hardware mode.
        QVERIFY(!slider.hardwareSkinActive());
        slider.setHardwareSkinMode(true, RangeMarkerSlider::HardwareAccent::Edit);
        QVERIFY(slider.hardwareSkinActive());
        // The mode set on the slider stays on, yet clearing the property turns the look off
        // without another call to setHardwareSkinMode.
        qApp->setProperty("controllerSkinUsesHardwareEffects", false);
        QVERIFY(!slider.hardwareSkinActive());
        // An invalid QVariant removes the dynamic property, so the application object does not
        // carry it into later tests.
        qApp->setProperty("controllerSkinUsesHardwareEffects", QVariant());
    }
};

TAVRIN_TEST(TestRangeMarkerSlider)
#include "tst_range_marker_slider.moc"
