/*
 * Checks the three-band equalizer window and the texts of EQ buttons. Gains are in tenths of a dB,
 * with LOW at index 0 and HIGH at index 2, while a dial step is half a dB, so a gain of 15 puts
 * the dial at 3. Values set through setGains go in silently; a dial move or the reset button sends
 * all three gains out through the callback. The expected texts are English, so initTestCase
 * installs that language and the language test switches back to it.
 */
#include "common/tavrin_test.h"

#include "frame/ui_language_manager.h"

#include "audio_routing/vst_buttons.h"
#include "onair/equalizer_editor.h"

#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <memory>

using tavrin::EqGains;

class TestEqualizerEditor : public QObject {
    Q_OBJECT

private:
    // Qt Test runs private slots as tests; as an ordinary private method this is run just where it
    // is called.
    void installEnglish() {
        language_ = std::make_unique<tavrin::UiLanguageManager>(QCoreApplication::instance());
        QVERIFY(language_->setLanguage(tavrin::UiLanguage::English));
    }
    // Kept as a member because the language test switches languages through the same manager
    // later.
    std::unique_ptr<tavrin::UiLanguageManager> language_;

private Q_SLOTS:
    void initTestCase() {
        installEnglish();
        // Number formatting that follows the default locale then uses a point; a comma locale
        // would turn "+1.5 dB" into "+1,5 dB".
        QLocale::setDefault(QLocale::c());
    }

    void setGainsShowsValuesWithoutCallingBack_data() {
        QTest::addColumn<int>("gain");
        QTest::addColumn<int>("knob");
        QTest::addColumn<QString>("text");
        QTest::newRow("+1.5") << 15 << 3 << QStringLiteral("+1.5 dB");
        QTest::newRow("-0.5") << -5 << -1 << QStringLiteral("-0.5 dB");
        QTest::newRow("flat") << 0 << 0 << QStringLiteral("0.0 dB");
        // 7 / 5 = 1.4 rounds to step 1, which alone would read +0.5 dB. The text keeps +0.7 dB, so
        // it comes from the gain and not from the dial.
        QTest::newRow("7 tenths rounds to one step") << 7 << 1 << QStringLiteral("+0.7 dB");
        QTest::newRow("-7 tenths") << -7 << -1 << QStringLiteral("-0.7 dB");
        // 200 / 5 = 40 is held at the dial's top of 30, which is 15 dB, yet the text still shows
        // the full 20 dB. The next row does the same downwards: -32 becomes -30.
        QTest::newRow("beyond the top") << 200 << 30 << QStringLiteral("+20.0 dB");
        QTest::newRow("beyond the bottom") << -160 << -30 << QStringLiteral("-16.0 dB");
    }
    void setGainsShowsValuesWithoutCallingBack() {
        QFETCH(int, gain);
        QFETCH(int, knob);
        QFETCH(QString, text);
        int calls = 0;
        tavrin::EqualizerEditor editor(nullptr, QStringLiteral("programItemEq"), "item.eq.title",
                                       [&](const EqGains&) { ++calls; });
        for (int band = 0; band < 3; ++band) {
            EqGains gains{0, 0, 0};
            gains[band] = gain;
            editor.setGains(gains);
            QCOMPARE(editor.dial(band)->value(), knob);
            QCOMPARE(editor.valueLabel(band)->text(), text);
            QCOMPARE(editor.dial(band)->toolTip(), text);
            QCOMPARE(editor.dial(band)->accessibleDescription(), text);
        }
        // Three different gains at once would expose bands that are swapped or that overwrite each
        // other.
        editor.setGains({15, -5, 0});
        QCOMPARE(editor.valueLabel(0)->text(), QStringLiteral("+1.5 dB"));
        QCOMPARE(editor.valueLabel(1)->text(), QStringLiteral("-0.5 dB"));
        QCOMPARE(editor.valueLabel(2)->text(), QStringLiteral("0.0 dB"));
        // A dial emits valueChanged for changes made in code too, so a count of 0 after four
        // setGains calls shows that those changes are kept from the callback.
        QCOMPARE(calls, 0);
    }

    void windowIsBuiltForItsHost() {
        tavrin::EqualizerEditor editor(nullptr, QStringLiteral("editNominalEq"), "edit.eq.title",
                                       [](const EqGains&) {});
        // The constructor's prefix becomes part of the object names: "editNominalEq" gives this
        // window name and, for band 2, "editNominalEq2Dial".
        QCOMPARE(editor.objectName(), QStringLiteral("editNominalEqWindow"));
        QCOMPARE(editor.property("itemEqWindow").toBool(), true);
        QCOMPARE(editor.windowTitle(), QStringLiteral("Nominal Item EQ"));
        QCOMPARE(editor.resetButton()->text(), QStringLiteral("Reset to flat"));
        QCOMPARE(editor.resetButton()->objectName(), QStringLiteral("programMasterEqResetButton"));
        // In a dialog, Enter can press an autoDefault button, which here would flatten the gains
        // by accident.
        QVERIFY(!editor.resetButton()->autoDefault());
        QCOMPARE(editor.dial(2)->objectName(), QStringLiteral("editNominalEq2Dial"));
        QCOMPARE(editor.dial(2)->accessibleName(), QStringLiteral("HIGH / 10 kHz"));
        QCOMPARE(editor.dial(0)->accessibleName(), QStringLiteral("LOW / 100 Hz"));
        QCOMPARE(editor.dial(1)->minimum(), -30);
        QCOMPARE(editor.dial(1)->maximum(), 30);
        // HIGH sits on top, LOW at the bottom.
        editor.show();
        // The positions are compared after show, because the layout has placed the dials by then.
        QVERIFY(editor.dial(2)->y() < editor.dial(1)->y());
        QVERIFY(editor.dial(1)->y() < editor.dial(0)->y());
    }

    void knobAndResetCallBack() {
        QList<EqGains> calls;
        tavrin::EqualizerEditor editor(nullptr, QStringLiteral("programItemEq"), "item.eq.title",
                                       [&](const EqGains& gains) { calls.append(gains); });
        editor.setGains({0, 20, -40});
        // One step is 5 tenths, so the callback receives 5 for LOW. The other two gains, 20 and
        // -40, are passed along unchanged.
        editor.dial(0)->setValue(1);
        QCOMPARE(calls.size(), 1);
        // The parentheses keep the macro from splitting the braced list at its commas.
        QCOMPARE(calls.last(), (EqGains{5, 20, -40}));
        QCOMPARE(editor.valueLabel(0)->text(), QStringLiteral("+0.5 dB"));
        editor.resetButton()->click();
        // Reset moves three dials, from 1, 4 and -8 to 0, yet adds a single call that already
        // carries the finished flat gains.
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls.last(), (EqGains{0, 0, 0}));
        QCOMPARE(editor.dial(1)->value(), 0);
        QCOMPARE(editor.valueLabel(2)->text(), QStringLiteral("0.0 dB"));
    }

    void eqButtonTexts_data() {
        QTest::addColumn<EqGains>("gains");
        QTest::addColumn<bool>("adjusted");
        QTest::addColumn<QString>("tooltip");
        QTest::newRow("flat") << EqGains{0, 0, 0} << false
                              << QStringLiteral("On-air Item EQ / Flat (0 dB)");
        // One band away from zero is enough for "Adjusted", whether it is raised or, as in the
        // next row, lowered.
        QTest::newRow("low") << EqGains{5, 0, 0} << true
                             << QStringLiteral("On-air Item EQ / Adjusted");
        QTest::newRow("high cut") << EqGains{0, 0, -150} << true
                                  << QStringLiteral("On-air Item EQ / Adjusted");
    }
    void eqButtonTexts() {
        QFETCH(EqGains, gains);
        QFETCH(bool, adjusted);
        QFETCH(QString, tooltip);
        QPushButton plain(QStringLiteral("EQ"));
        tavrin::updateEqButton(&plain, gains, "item.eq.title");
        QCOMPARE(plain.property("eqAdjusted").toBool(), adjusted);
        QCOMPARE(plain.toolTip(), tooltip);
        QCOMPARE(plain.accessibleName(), tooltip);

        // A plug-in button keeps the EQ texts while no plug-in host runs.
        QPushButton bound;
        // This button is created without a text, so the "EQ" checked below has to come from
        // binding or updating it.
        tavrin::bindVstButton(&bound, tavrin::VstSlot::ITEM);
        QCOMPARE(bound.property("vstSlot").toInt(), int(tavrin::VstSlot::ITEM));
        QVERIFY(bound.property("vstBinding").value<QObject*>());
        tavrin::updateEqButton(&bound, gains, "item.eq.title");
        QCOMPARE(bound.text(), QStringLiteral("EQ"));
        QCOMPARE(bound.toolTip(), tooltip);
        QCOMPARE(bound.property("vstMode").toBool(), false);
        QCOMPARE(bound.property("vstActive").toBool(), false);
    }

    void languageChangeRefreshesTheWindow() {
        tavrin::EqualizerEditor editor(nullptr, QStringLiteral("programItemEq"), "item.eq.title",
                                       [](const EqGains&) {});
        QCOMPARE(editor.windowTitle(), QStringLiteral("On-air Item EQ"));
        // The application forwards language changes only from its event loop; hand the event
        // over as the loop would.
        QEvent change(QEvent::LanguageChange);
        QVERIFY(language_->setLanguage(tavrin::UiLanguage::Japanese));
        // sendEvent delivers at once and does not take ownership, so one event on the stack can
        // serve both switches.
        QCoreApplication::sendEvent(&editor, &change);
        // The Japanese texts are stored and compared after English is back. A failed comparison
        // returns at once and would otherwise leave the following tests in Japanese.
        const QString title = editor.windowTitle();
        const QString reset = editor.resetButton()->text();
        QVERIFY(language_->setLanguage(tavrin::UiLanguage::English));
        QCoreApplication::sendEvent(&editor, &change);
        QCOMPARE(title, QStringLiteral("オンエアアイテム EQ"));
        QCOMPARE(reset, QStringLiteral("フラットに戻す"));
        QCOMPARE(editor.windowTitle(), QStringLiteral("On-air Item EQ"));
    }

    void vstStandInsDecline() {
        QPushButton plain;
        QVERIFY(!tavrin::updateVstButton(&plain));
        // isValid tells a property that was never set from one set to false, which toBool would
        // not: an unbound button must not gain the property at all.
        QVERIFY(!plain.property("vstMode").isValid());
        QPushButton bound;
        tavrin::bindVstButton(&bound, tavrin::VstSlot::MASTER);
        // Binding alone does not change the answer: both calls still return false, and the button
        // keeps its EQ text.
        QVERIFY(!tavrin::updateVstButton(&bound));
        QVERIFY(!tavrin::showVstEditor(&bound, tavrin::VstSlot::MASTER));
        QCOMPARE(bound.text(), QStringLiteral("EQ"));
    }
};

TAVRIN_TEST(TestEqualizerEditor)
#include "tst_equalizer_editor.moc"
