/*
 * Checks the interface scale, the text size step and the functions that scale lengths, font sizes
 * and style sheets with them. Both values are shared by the whole process, so tests set them, call
 * the function under test and rely on init() and cleanup() to put the earlier values back. The
 * table tests come in pairs: a function ending in _data fills the rows, and Qt Test runs the
 * function of the same name once for each row.
 */
#include "common/tavrin_test.h"
#include "frame/ui_scale.h"

#include <climits>
#include <limits>

namespace {

// Restores the process-wide values after every test function.
struct ScaleState {
    double scale;
    int textSize;
};

}  // namespace

// Q_OBJECT in a source file needs the generated .moc file included at the end, or the meta-object
// code that lists the slots is not built in.
class TestUiScale : public QObject {
    Q_OBJECT

    ScaleState saved{};

private Q_SLOTS:
    // Qt Test calls this before each test function and, in table tests, before each row, so no row
    // starts from the values of another.
    void init() { saved = {tavrin::uiScale(), tavrin::uiTextSize()}; }
    // Runs after a failed check too, which returns early from the test function, so tests need no
    // restoring code of their own.
    void cleanup() {
        tavrin::setUiScale(saved.scale);
        tavrin::setUiTextSize(saved.textSize);
    }

    // Keep this test first. Qt Test runs slots in the order of declaration, and init() only reads
    // the values, so the defaults still show here.
    void startsAtOneAndNoTextStep() {
        // Nothing has touched the values in this process yet.
        QCOMPARE(tavrin::uiScale(), 1.0);
        QCOMPARE(tavrin::uiTextSize(), 0);
        QCOMPARE(tavrin::uiTextScale(), 1.0);
    }

    // The expected values follow the smallest ratio, here of screen width to 1920, available width
    // to 1886 and available height to 805. For the laptop row these are 0.667, 0.679 and 0.963, so
    // the screen width decides.
    void scaleForGeometry_data() {
        QTest::addColumn<QSizeF>("screen");
        QTest::addColumn<QSizeF>("available");
        QTest::addColumn<double>("scale");
        QTest::newRow("design screen") << QSizeF(1920, 1080) << QSizeF(1920, 1055) << 1.0;
        QTest::newRow("laptop") << QSizeF(1280, 800) << QSizeF(1280, 775) << 1280.0 / 1920.0;
        QTest::newRow("4k has no upper limit") << QSizeF(3840, 2160) << QSizeF(3840, 2135) << 2.0;
        QTest::newRow("short available height")
            << QSizeF(1920, 1080) << QSizeF(1920, 644) << 644.0 / 805.0;
        QTest::newRow("narrow available width")
            << QSizeF(1920, 1080) << QSizeF(1697.4, 1055) << 1697.4 / 1886.0;
        // One side of zero or less in either size makes the whole result 1.0. The other sides are
        // then ignored: the 1280 by 800 screen below would otherwise give 0.667.
        QTest::newRow("zero screen width") << QSizeF(0, 1080) << QSizeF(1920, 1055) << 1.0;
        QTest::newRow("negative screen height") << QSizeF(1920, -1) << QSizeF(1920, 1055) << 1.0;
        QTest::newRow("zero available width") << QSizeF(1280, 800) << QSizeF(0, 775) << 1.0;
        QTest::newRow("negative available height")
            << QSizeF(1280, 800) << QSizeF(1280, -775) << 1.0;
    }
    void scaleForGeometry() {
        QFETCH(QSizeF, screen);
        QFETCH(QSizeF, available);
        QFETCH(double, scale);
        // QCOMPARE allows doubles a small relative difference, so the quotients need not agree to
        // the last bit.
        QCOMPARE(tavrin::controllerScaleForGeometry(screen, available), scale);
    }

    void setUiScaleKeepsOnlyFinitePositiveValues_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("stored");
        QTest::newRow("zero") << 0.0 << 1.0;
        QTest::newRow("negative") << -0.5 << 1.0;
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << 1.0;
        QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN() << 1.0;
        QTest::newRow("tiny") << 1e-9 << 1e-9;
        QTest::newRow("large") << 2.5 << 2.5;
    }
    void setUiScaleKeepsOnlyFinitePositiveValues() {
        QFETCH(double, value);
        QFETCH(double, stored);
        // Start from a value that is neither the default nor an expected result. A refused value
        // then reads back as 1.0, which shows that the setter falls back to 1.0 and does not keep
        // the 0.7.
        tavrin::setUiScale(0.7);
        tavrin::setUiScale(value);
        QCOMPARE(tavrin::uiScale(), stored);
    }

    // Products are rounded to the nearest pixel: 3 at 0.75 is 2.25 and gives 2, 664 at 2/3 is
    // 442.67 and gives 443.
    void scalePx_data() {
        QTest::addColumn<double>("scale");
        QTest::addColumn<int>("px");
        QTest::addColumn<int>("scaled");
        QTest::newRow("0 at 0.4") << 0.4 << 0 << 0;
        QTest::newRow("0 at 2.0") << 2.0 << 0 << 0;
        // 0.4 would round to 0 and a thin line would vanish, so a length other than 0 keeps at
        // least one pixel and its sign.
        QTest::newRow("1 at 0.4 keeps a pixel") << 0.4 << 1 << 1;
        QTest::newRow("-1 at 0.4 keeps a pixel") << 0.4 << -1 << -1;
        QTest::newRow("3 at 0.75") << 0.75 << 3 << 2;
        QTest::newRow("5 at 0.9 rounds half away") << 0.9 << 5 << 5;
        QTest::newRow("-5 at 0.9 rounds half away") << 0.9 << -5 << -5;
        QTest::newRow("-3 at 0.75") << 0.75 << -3 << -2;
        QTest::newRow("664 at 2/3") << 1280.0 / 1920.0 << 664 << 443;
        QTest::newRow("10 at 1.0") << 1.0 << 10 << 10;
        QTest::newRow("10 at 2.0") << 2.0 << 10 << 20;
        // The product is far beyond int, where a plain conversion is undefined. The lower end is
        // -INT_MAX and not INT_MIN, so the test below can negate either limit without overflow.
        QTest::newRow("huge scale holds at the int range") << 1e300 << 5 << INT_MAX;
        QTest::newRow("huge scale, negative length") << 1e300 << -5 << -INT_MAX;
    }
    void scalePx() {
        QFETCH(double, scale);
        QFETCH(int, px);
        QFETCH(int, scaled);
        tavrin::setUiScale(scale);
        QCOMPARE(tavrin::scalePx(px), scaled);
        QCOMPARE(tavrin::scaleSize(px, -px), QSize(scaled, -scaled));
    }

    // Steps outside 0 to 2 move to the nearer end. Each step adds 0.2 to the text factor.
    void textSizeIsClamped_data() {
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("stored");
        QTest::addColumn<double>("textScale");
        QTest::newRow("below") << -3 << 0 << 1.0;
        QTest::newRow("0") << 0 << 0 << 1.0;
        QTest::newRow("1") << 1 << 1 << 1.2;
        QTest::newRow("2") << 2 << 2 << 1.4;
        QTest::newRow("above") << 5 << 2 << 1.4;
    }
    void textSizeIsClamped() {
        QFETCH(int, step);
        QFETCH(int, stored);
        QFETCH(double, textScale);
        tavrin::setUiTextSize(step);
        QCOMPARE(tavrin::uiTextSize(), stored);
        QCOMPARE(tavrin::uiTextScale(), textScale);
    }

    // The size is px times UI scale times text factor, rounded: 12 * 0.9 * 1.2 is 12.96 and gives
    // 13.
    void scaleTextPx_data() {
        QTest::addColumn<double>("scale");
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("px");
        QTest::addColumn<int>("scaled");
        // Unlike scalePx(), which keeps 0 and negative lengths, this gives at least 1, because a
        // font pixel size must be greater than zero.
        QTest::newRow("0 gives 1") << 1.0 << 0 << 0 << 1;
        QTest::newRow("negative gives 1") << 1.0 << 2 << -12 << 1;
        QTest::newRow("tiny scale gives 1") << 0.01 << 0 << 13 << 1;
        QTest::newRow("11 at step 2") << 1.0 << 2 << 11 << 15;
        QTest::newRow("12 at 0.9 step 1") << 0.9 << 1 << 12 << 13;
        QTest::newRow("13 at 0.75") << 0.75 << 0 << 13 << 10;
        QTest::newRow("10 at 0.75 step 0 rounds half away") << 0.75 << 0 << 10 << 8;
        QTest::newRow("huge scale") << 1e300 << 2 << 10 << INT_MAX;
    }
    void scaleTextPx() {
        QFETCH(double, scale);
        QFETCH(int, step);
        QFETCH(int, px);
        QFETCH(int, scaled);
        tavrin::setUiScale(scale);
        tavrin::setUiTextSize(step);
        QCOMPARE(tavrin::scaleTextPx(px), scaled);
    }

    void styleSheetByFactor_data() {
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<double>("factor");
        QTest::addColumn<QString>("scaled");
        const QString sheet = QStringLiteral(
            "QLabel { font-size: 9pt; padding: 4px 0px; margin: -2px; border: 1.5px solid; }");
        QTest::newRow("exactly one is unchanged, decimals and all") << sheet << 1.0 << sheet;
        // A rewrite would have turned 1.5px into 2px and 9pt into 9.0000pt, so the identical text
        // shows that a factor this close to 1 skips it.
        QTest::newRow("one within tolerance") << sheet << 1.0 + 1e-13 << sheet;
        // Pixel lengths become whole numbers, 1.5px being 2.25 and giving 2px, while point sizes
        // keep four decimals.
        QTest::newRow("1.5") << sheet << 1.5
                             << QStringLiteral(
                                    "QLabel { font-size: 13.5000pt; padding: 6px 0px; "
                                    "margin: -3px; border: 2px solid; }");
        QTest::newRow("tiny factor keeps a pixel with its sign")
            << QStringLiteral("a{margin:3px -3px 0px}") << 0.01
            << QStringLiteral("a{margin:1px -1px 0px}");
        QTest::newRow("units need a word boundary")
            << QStringLiteral("a{width:10pxx; height:10px;}") << 2.0
            << QStringLiteral("a{width:10pxx; height:20px;}");
        QTest::newRow("other units and colours stay")
            << QStringLiteral("a{color:#123456; width:50%; line-height:2em; top:8px}") << 0.5
            << QStringLiteral("a{color:#123456; width:50%; line-height:2em; top:4px}");
        QTest::newRow("empty") << QString() << 0.8 << QString();
        QTest::newRow("lengths beyond the int range hold at its end")
            << QStringLiteral("a{top:5px}") << 1e300 << QStringLiteral("a{top:2147483647px}");
    }
    void styleSheetByFactor() {
        QFETCH(QString, sheet);
        QFETCH(double, factor);
        QFETCH(QString, scaled);
        QCOMPARE(tavrin::scaledStyleSheet(sheet, factor), scaled);
    }

    // Two passes run here: the text pass enlarges font sizes, then the scale pass applies the UI
    // scale to all px and pt lengths. For the 12px row, 12 * 1.2 is 14.4 and becomes 14, then 14 *
    // 0.9 is 12.6 and becomes 13.
    void styleSheetForCurrentSettings_data() {
        QTest::addColumn<double>("scale");
        QTest::addColumn<int>("step");
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<QString>("scaled");
        // The worked example: UI scale 0.9, text size step 1.
        QTest::newRow("px font") << 0.9 << 1 << QStringLiteral("QLabel { font-size: 12px; }")
                                 << QStringLiteral("QLabel { font-size: 13px; }");
        QTest::newRow("padding") << 0.9 << 1 << QStringLiteral("QLabel { padding: 4px; }")
                                 << QStringLiteral("QLabel { padding: 4px; }");
        QTest::newRow("pt font") << 0.9 << 1 << QStringLiteral("QLabel { font-size: 10pt; }")
                                 << QStringLiteral("QLabel { font-size: 10.8000pt; }");
        // This selector is left out of the text pass, so only the UI scale applies: 10 * 0.9 is 9.
        QTest::newRow("compact read-out keeps its size")
            << 0.9 << 1 << QStringLiteral("QLabel#programRemainingTime { font-size: 10pt; }")
            << QStringLiteral("QLabel#programRemainingTime { font-size: 9.0000pt; }");
        // The first three selectors stay at 10px, but #operatorTimer grows to 14px although an
        // exempt name begins with it.
        QTest::newRow("all compact read-outs")
            << 1.0 << 2
            << QStringLiteral(
                   "QWidget[audioDelayControl=\"true\"] QLabel { font-size: 10px; }\n"
                   "#operatorTimerRemaining{font-size:10px}\n"
                   "#programRemainingTimeLabel{font-size:10px}\n"
                   "#operatorTimer{font-size:10px}")
            << QStringLiteral(
                   "QWidget[audioDelayControl=\"true\"] QLabel { font-size: 10px; }\n"
                   "#operatorTimerRemaining{font-size:10px}\n"
                   "#programRemainingTimeLabel{font-size:10px}\n"
                   "#operatorTimer{font-size:14px}");
        QTest::newRow("read-out names are matched with case")
            << 1.0 << 2 << QStringLiteral("#programremainingtime{font-size:10px}")
            << QStringLiteral("#programremainingtime{font-size:14px}");
        QTest::newRow("step 0 is the UI-scale pass alone")
            << 0.5 << 0 << QStringLiteral("a { font-size: 13px; padding: 1px; }")
            << QStringLiteral("a { font-size: 7px; padding: 1px; }");
        // 0.4 * 1.2 is 0.48, which the text pass rounds to 0. The one-pixel minimum belongs to the
        // scale pass, which changes nothing at 1.0.
        QTest::newRow("text pass has no lower limit, the scale pass has")
            << 1.0 << 1 << QStringLiteral("a{font-size:0.4px}")
            << QStringLiteral("a{font-size:0px}");
        // The text pass writes three decimals. The scale pass would write four, so 12.600pt also
        // shows that it left the sheet alone.
        QTest::newRow("pt at step 2 then scale 1")
            << 1.0 << 2 << QStringLiteral("a{font-size : 9pt}")
            << QStringLiteral("a{font-size : 12.600pt}");
        // A block counts only when no other brace stands between its braces. The second font-size
        // lies directly in the outer block and the stray block is never closed, so both stay at
        // 10px.
        QTest::newRow("only brace-free blocks count")
            << 1.0 << 1
            << QStringLiteral(
                   "@media x { a { font-size: 10px; } font-size: 10px; } }"
                   " stray { font-size: 10px;")
            << QStringLiteral(
                   "@media x { a { font-size: 12px; } font-size: 10px; } }"
                   " stray { font-size: 10px;");
        QTest::newRow("text outside blocks is kept")
            << 1.0 << 1 << QStringLiteral("/* lead */\na{font-size:10px}\n/* tail */")
            << QStringLiteral("/* lead */\na{font-size:12px}\n/* tail */");
    }
    void styleSheetForCurrentSettings() {
        QFETCH(double, scale);
        QFETCH(int, step);
        QFETCH(QString, sheet);
        QFETCH(QString, scaled);
        tavrin::setUiScale(scale);
        tavrin::setUiTextSize(step);
        QCOMPARE(tavrin::scaledStyleSheet(sheet), scaled);
    }

    void styleSheetAtScaleOneIsUnchanged() {
        tavrin::setUiScale(1.0);
        tavrin::setUiTextSize(0);
        // Rounding would turn 12.25px into 12px, so these values reveal any rewrite.
        const QString sheet = QStringLiteral("a { font-size: 12.25px; margin: 0.5pt; }");
        QCOMPARE(tavrin::scaledStyleSheet(sheet), sheet);
    }
};

TAVRIN_TEST(TestUiScale)
#include "tst_ui_scale.moc"
