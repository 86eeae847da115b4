/*
 * Tests the audio delay control, a spin box with an increase and a decrease button, through its
 * public widgets: clicks, a held mouse button, enabling and retranslation. Each test builds its
 * own control, so no value carries over from one to the next. What they share is the language
 * manager, which initTestCase sets to English before the first test, as several tests compare
 * English text. The values run from 0, shown as a word, to 6 frames.
 */
#include "common/tavrin_test.h"

#include "frame/ui_language_manager.h"

#include "frame/ui_scale.h"
#include "onair/audio_delay_control.h"

#include <QSignalSpy>
#include <QSpinBox>
#include <QToolButton>
#include <QtTest>

#include <memory>

// The class is defined in a source file, so the code generated for Q_OBJECT comes in through the
// .moc include at the end.
class TestAudioDelayControl : public QObject {
    Q_OBJECT

private:
    // Kept as a member so that the manager outlives initTestCase and is still there while the
    // tests run.
    std::unique_ptr<tavrin::UiLanguageManager> language_;

private Q_SLOTS:
    // Qt Test runs this first, and a failed check here keeps the test functions from running.
    void initTestCase() {
        language_ = std::make_unique<tavrin::UiLanguageManager>(QCoreApplication::instance());
        QVERIFY(language_->setLanguage(tavrin::UiLanguage::English));
    }

    // Each row is one click from a start value. Two rows push against an end, 0 down and 6 up, and
    // expect the value to stay where it is.
    void showsFramesAndClampsAtTheEnds_data() {
        QTest::addColumn<int>("start");
        QTest::addColumn<bool>("up");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("off") << 1 << false << 0 << QStringLiteral("DELAY");
        QTest::newRow("off stays off") << 0 << false << 0 << QStringLiteral("DELAY");
        QTest::newRow("3 frames") << 2 << true << 3 << QStringLiteral("3 F");
        QTest::newRow("6 is the top") << 6 << true << 6 << QStringLiteral("6 F");
        QTest::newRow("first frame") << 0 << true << 1 << QStringLiteral("1 F");
    }
    void showsFramesAndClampsAtTheEnds() {
        QFETCH(int, start);
        QFETCH(bool, up);
        QFETCH(int, value);
        QFETCH(QString, text);
        tavrin::AudioDelayControl control(nullptr, QStringLiteral("programItemDelaySpin"));
        QSpinBox* spin = control.spinBox();
        spin->setValue(start);
        // Attached after the start value is set, so that only the click's own change is counted.
        QSignalSpy changes(spin, &QSpinBox::valueChanged);
        (up ? control.increaseButton() : control.decreaseButton())->click();
        QCOMPARE(spin->value(), value);
        QCOMPARE(spin->text(), text);
        // A click from 2 to 3 must signal exactly once, and a click at an end not at all, so
        // listeners are not told of a change that did not happen.
        QCOMPARE(changes.size(), value == start ? 0 : 1);
    }

    // Style sheets and lookups find these widgets by object name and dynamic property, so the
    // names derived from the one passed in are checked letter by letter.
    void builtAsTheSkinsExpect() {
        tavrin::AudioDelayControl control(nullptr, QStringLiteral("programMasterDelaySpin"));
        QCOMPARE(control.objectName(), QStringLiteral("programMasterDelaySpinControl"));
        QCOMPARE(control.spinBox()->objectName(), QStringLiteral("programMasterDelaySpin"));
        QCOMPARE(control.spinBox()->property("audioDelayControl").toBool(), true);
        // Without keyboard tracking a typed number is reported when the entry is finished, not at
        // each key.
        QVERIFY(!control.spinBox()->keyboardTracking());
        for (QToolButton* button : {control.increaseButton(), control.decreaseButton()}) {
            QCOMPARE(button->property("fadeDurationStepButton").toBool(), true);
            QVERIFY(button->autoRepeat());
            QCOMPARE(button->autoRepeatDelay(), 400);
            QCOMPARE(button->autoRepeatInterval(), 80);
            QCOMPARE(button->size(), tavrin::scaleSize(18, 12));
        }
        QCOMPARE(control.increaseButton()->objectName(),
                 QStringLiteral("programMasterDelaySpinIncreaseButton"));
        QCOMPARE(control.decreaseButton()->objectName(),
                 QStringLiteral("programMasterDelaySpinDecreaseButton"));
        // The three widths are scaled one by one and then added, because scaling their sum of 60
        // could round to a different pixel count.
        QCOMPARE(control.size(),
                 QSize(tavrin::scalePx(41) + tavrin::scalePx(1) + tavrin::scalePx(18),
                       tavrin::scalePx(24)));
        // Focus given to the control as a whole lands in the spin box.
        QCOMPARE(control.focusProxy(), control.spinBox());
    }

    void holdingAnArrowRepeats() {
        QWidget window;
        // Owned by the window, which deletes it at the end of the test.
        auto* control = new tavrin::AudioDelayControl(&window, QStringLiteral("delay"));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QToolButton* up = control->increaseButton();
        QTest::mousePress(up, Qt::LeftButton, {}, up->rect().center());
        // The press alone does not step: a button clicks on release or on a repeat, and the first
        // repeat is due 400 ms after the press. At 80 ms apart, the sixth step comes at about 800
        // ms, well inside the timeout.
        QCOMPARE(control->spinBox()->value(), 0);
        // Repeats carry the value on while the button is held, up to the top.
        QTRY_COMPARE_WITH_TIMEOUT(control->spinBox()->value(), 6, 10000);
        QTest::mouseRelease(up, Qt::LeftButton, {}, up->rect().center());
        // Letting go over the button is a click as well, so this also shows that one more step at
        // the top changes nothing.
        QCOMPARE(control->spinBox()->value(), 6);
    }

    void disablingTheSpinBoxDisablesTheArrows() {
        tavrin::AudioDelayControl control(nullptr, QStringLiteral("editNominalDelaySpin"));
        QVERIFY(control.increaseButton()->isEnabled());
        // Only the spin box is switched, not the control around it, so the arrows have to follow
        // its state, both off and on again.
        control.spinBox()->setEnabled(false);
        QVERIFY(!control.increaseButton()->isEnabled());
        QVERIFY(!control.decreaseButton()->isEnabled());
        control.spinBox()->setEnabled(true);
        QVERIFY(control.increaseButton()->isEnabled());
        QVERIFY(control.decreaseButton()->isEnabled());
    }

    void retranslationSetsAllTexts() {
        tavrin::AudioDelayControl control(nullptr, QStringLiteral("programItemDelaySpin"));
        // Only the spin box is passed in, yet the arrows' texts are expected to change with it.
        tavrin::retranslateAudioDelayControl(control.spinBox(), "audio.delay.item");
        // The second line shared by the tooltips; at 30 fps one frame is 33.33 ms and six are 200
        // ms.
        const QString detail = QStringLiteral(
            "0 = OFF; 1-6 frames at 30 fps (33.33-200 ms). Changing the value clears buffered "
            "audio. Stop/seek discards the delayed tail.");
        QCOMPARE(control.spinBox()->accessibleName(), QStringLiteral("On-air item audio delay"));
        QCOMPARE(control.spinBox()->toolTip(),
                 QStringLiteral("On-air item audio delay\n") + detail);
        QCOMPARE(control.increaseButton()->accessibleName(),
                 QStringLiteral("On-air item audio delay: increase"));
        QCOMPARE(control.decreaseButton()->toolTip(),
                 QStringLiteral("On-air item audio delay: decrease\n") + detail);
        // A spin box without the arrows is still named.
        QSpinBox lone;
        tavrin::retranslateAudioDelayControl(&lone, "audio.delay.master");
        QCOMPARE(lone.accessibleName(), QStringLiteral("Master audio delay"));
    }
};

TAVRIN_TEST(TestAudioDelayControl)
#include "tst_audio_delay_control.moc"
