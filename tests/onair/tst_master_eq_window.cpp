#include "common/tavrin_test.h"

#include "frame/ui_scale.h"
#include "onair/master_eq_window.h"

#include <QWheelEvent>
#include <QtTest>

namespace {

struct ScaleGuard {
    explicit ScaleGuard(double scale) { tavrin::setUiScale(scale); }
    ~ScaleGuard() { tavrin::setUiScale(1.0); }
};

void wheel(QWidget* widget, int delta) {
    QWheelEvent event(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(widget, &event);
}

}  // namespace

class TestMasterEqWindow : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void dragsTurnTheKnobInSteps_data() {
        QTest::addColumn<double>("scale");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("upPx");
        QTest::addColumn<int>("value");
        QTest::newRow("4 px is one step") << 1.0 << 0 << 4 << 1;
        QTest::newRow("12 px is two steps") << 1.0 << 0 << 12 << 2;
        QTest::newRow("3 px is none") << 1.0 << 0 << 3 << 0;
        QTest::newRow("down 12 px") << 1.0 << 0 << -12 << -2;
        QTest::newRow("1.5: 4 scaled px") << 1.5 << 0 << 6 << 1;
        QTest::newRow("1.5: 12 scaled px") << 1.5 << 0 << 18 << 2;
        QTest::newRow("stops at the top") << 1.0 << 28 << 80 << 30;
        QTest::newRow("stops at the bottom") << 1.0 << -28 << -80 << -30;
    }
    void dragsTurnTheKnobInSteps() {
        QFETCH(double, scale);
        QFETCH(int, start);
        QFETCH(int, upPx);
        QFETCH(int, value);
        ScaleGuard guard(scale);
        QWidget window;
        auto* dial = new tavrin::MasterEqDial(&window);
        dial->setRange(-30, 30);
        dial->setFixedSize(tavrin::scaleSize(60, 60));
        dial->setValue(start);
        window.show();
        const QPoint from(dial->width() / 2, dial->height() - 5);
        // A click does not jump the knob to the pointer.
        QTest::mousePress(dial, Qt::LeftButton, {}, from);
        QCOMPARE(dial->value(), start);
        QVERIFY(dial->isSliderDown());
        // Half the way first: the steps add up over several moves.
        QTest::mouseMove(dial, from - QPoint(0, upPx / 2));
        QTest::mouseMove(dial, from - QPoint(0, upPx));
        QCOMPARE(dial->value(), value);
        QTest::mouseRelease(dial, Qt::LeftButton, {}, from - QPoint(0, upPx));
        QVERIFY(!dial->isSliderDown());
    }

    void wheelTurnsOneStepPerNotch_data() {
        QTest::addColumn<QList<int>>("deltas");
        QTest::addColumn<int>("value");
        QTest::newRow("two halves make a step") << QList<int>{60, 60} << 1;
        QTest::newRow("one half is nothing yet") << QList<int>{60} << 0;
        QTest::newRow("-240 is two steps down") << QList<int>{-240} << -2;
        QTest::newRow("remainders cancel") << QList<int>{90, -60, 90} << 1;
    }
    void wheelTurnsOneStepPerNotch() {
        QFETCH(QList<int>, deltas);
        QFETCH(int, value);
        tavrin::MasterEqDial dial;
        dial.setRange(-30, 30);
        dial.setSingleStep(1);
        for (int delta : deltas)
            wheel(&dial, delta);
        QCOMPARE(dial.value(), value);
    }
};

TAVRIN_TEST(TestMasterEqWindow)
#include "tst_master_eq_window.moc"
