/*
 * Checks that a window's fonts, sizes, spacings and style sheets follow its size after
 * ControllerWindowScaling is attached, and that they return to their starting values. A fixture
 * builds the window, shows it at 1200 x 800 and attaches the scaling, so each expected number is a
 * 1200 x 800 value times the new scale. Rescaling runs from a timer, so the tests resize and then
 * poll tavrin::uiScale(), or wait for the timer where nothing should change. The scale, the
 * application font and the application sheet belong to the whole process, so they are reset before
 * each test.
 */
#include "common/tavrin_test.h"
#include "frame/controller_window_scaling.h"
#include "frame/ui_scale.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpacerItem>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

namespace {

constexpr int kColumns = 10;
constexpr int kRowsPerColumn = 6;  // each row: a label, a button and a check box

// Counts the application font changes: every rescale sets the scaled font once.
class FontChangeCounter : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A filter on qApp sees the events of every object in its thread, so the receiver is
        // compared as well; otherwise one font change could be counted again for each widget told
        // about it.
        if (watched == qApp && event->type() == QEvent::ApplicationFontChange)
            ++count;
        // False lets the event go on to its receiver; the filter only counts.
        return false;
    }
};

// About 200 widgets in nested box and grid layouts, with pixel and point fonts, fixed minimum
// sizes, icon sizes, a list grid, own style sheets and spacers.
struct Fixture {
    // Owns the whole widget tree. The raw pointers below lead into it and are valid only while the
    // window lives.
    std::unique_ptr<QWidget> window;
    QList<QLabel*> pixelLabels;
    QList<QLabel*> pointLabels;
    QList<QPushButton*> buttons;
    QList<QVBoxLayout*> columnLayouts;
    QGridLayout* grid = nullptr;
    QListWidget* list = nullptr;
    QSpacerItem* spacer = nullptr;
    QLabel* styled = nullptr;
    QLabel* probe = nullptr;
    int widgetCount = 0;

    Fixture() {
        window = std::make_unique<QWidget>();
        window->setObjectName(QStringLiteral("controllerWindow"));
        auto* outer = new QVBoxLayout(window.get());
        outer->setContentsMargins(12, 10, 12, 0);
        // A negative spacing makes the box layout take its spacing from the style, so this layout
        // has no number of its own, unlike the others here.
        outer->setSpacing(-1);
        auto* columns = new QHBoxLayout;
        columns->setSpacing(8);
        outer->addLayout(columns);
        for (int c = 0; c < kColumns; ++c) {
            auto* panel = new QWidget;
            auto* layout = new QVBoxLayout(panel);
            layout->setContentsMargins(10, 6, 10, 6);
            layout->setSpacing(6);
            columnLayouts.append(layout);
            for (int r = 0; r < kRowsPerColumn; ++r) {
                auto* label = new QLabel(QStringLiteral("L%1").arg(r));
                QFont font = label->font();
                // Even rows get a pixel size and odd rows a point size, because the two are
                // rounded differently: 13 px at 0.75 is 9.75 and becomes 10, while 12 pt becomes
                // exactly 9.
                if (r % 2 == 0) {
                    font.setPixelSize(13);
                    pixelLabels.append(label);
                } else {
                    font.setPointSizeF(12);
                    pointLabels.append(label);
                }
                // Setting the font on the label gives it a size of its own, which a change of the
                // application font does not override.
                label->setFont(font);
                auto* button = new QPushButton(QStringLiteral("B"));
                button->setMinimumSize(60, 30);
                button->setIconSize(QSize(24, 24));
                buttons.append(button);
                auto* check = new QCheckBox;
                layout->addWidget(label);
                layout->addWidget(button);
                layout->addWidget(check);
            }
            columns->addWidget(panel);
        }
        grid = new QGridLayout;
        grid->setHorizontalSpacing(10);
        grid->setVerticalSpacing(3);
        styled = new QLabel(QStringLiteral("S"));
        styled->setStyleSheet(QStringLiteral("QLabel { padding: 4px; font-size: 9pt; }"));
        grid->addWidget(styled, 0, 0);
        list = new QListWidget;
        list->setGridSize(QSize(80, 40));
        list->setSpacing(4);
        list->setMinimumHeight(40);
        grid->addWidget(list, 0, 1);
        spacer = new QSpacerItem(20, 16, QSizePolicy::Fixed, QSizePolicy::Fixed);
        grid->addItem(spacer, 0, 2);
        probe = new QLabel(QStringLiteral("P"));
        grid->addWidget(probe, 0, 3);
        // The grid has no parent until here; adding it to the outer layout makes its widgets
        // children of the window.
        outer->addLayout(grid);
        // Must come after the last addLayout, as findChildren sees only widgets already in the
        // window. The columns alone give 10 x (1 panel + 6 x 3) = 190, the lower limit the first
        // test checks.
        widgetCount = window->findChildren<QWidget*>().size();
    }
};

// Returns once the scaling's rescale check (a 32 ms single-shot timer, restarted by every resize)
// has run: a timer of this thread started later and due later fires after it, however late
// a loaded machine runs both.
bool rescaleCheckHasRun() {
    QTimer later;
    later.setSingleShot(true);
    // A coarse timer may fire some percent early; a precise one keeps the 100 ms clearly behind
    // the 32 ms of the check.
    later.setTimerType(Qt::PreciseTimer);
    QSignalSpy fired(&later, &QTimer::timeout);
    later.start(100);
    if (!fired.wait(60000))
        return false;
    // Delivers what the rescale check may have posted, so that the caller compares a settled
    // state.
    QCoreApplication::sendPostedEvents();
    return true;
}

// Lays the fixture out at 1200 x 800 and attaches the scaling once the window is shown.
struct AttachedFixture : Fixture {
    QPointer<tavrin::ControllerWindowScaling> scaling;

    // Returns false instead of using QVERIFY, which can only return from a void function; callers
    // wrap the call in QVERIFY.
    bool attach() {
        window->resize(1200, 800);
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get()))
            return false;
        // A layout that needs more than 1200 x 800 would force the window larger, and every
        // expected scale below is a ratio to that size.
        if (window->minimumSizeHint().width() > 1200 || window->minimumSizeHint().height() > 800)
            return false;
        scaling = new tavrin::ControllerWindowScaling(window.get());
        return true;
    }
};

}  // namespace

class TestWindowScaling : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QTest runs this before each test function. Setting an invalid QVariant removes the dynamic
    // property, so no skin sheet is left over from an earlier test.
    void init() {
        tavrin::setUiScale(1.0);
        QApplication::setFont(QFont(QApplication::font().family(), 10));
        qApp->setStyleSheet(QString());
        qApp->setProperty("controllerUnscaledStyleSheet", QVariant());
    }

    void shrinkGivesScaledMetricsAndGrowingBackRestoresThem() {
        AttachedFixture f;
        QVERIFY(f.widgetCount >= 190);
        QVERIFY(f.attach());
        // 75 % of the size at attaching: 1200 x 0.75 = 900 and 800 x 0.75 = 600.
        QCOMPARE(f.window->minimumSize(), QSize(900, 600));

        f.window->resize(600, 400);  // half the size: the scale stops at 75 %
        // Polls because the rescale waits for its timer. The values after it are compared
        // directly, so one rescale has to change them all in the same turn of the event loop.
        QTRY_COMPARE(tavrin::uiScale(), 0.75);
        // The minimum stays tied to the size at attaching; it must not be scaled along with the
        // window's contents.
        QCOMPARE(f.window->minimumSize(), QSize(900, 600));
        for (QLabel* label : std::as_const(f.pixelLabels))
            QCOMPARE(label->font().pixelSize(), 10);  // 9.75
        for (QLabel* label : std::as_const(f.pointLabels))
            QCOMPARE(label->font().pointSizeF(), 9.0);
        for (QPushButton* button : std::as_const(f.buttons)) {
            QCOMPARE(button->minimumSize(), QSize(45, 23));  // 22.5 rounds up
            // QWIDGETSIZE_MAX means that no maximum is set. Multiplied by 0.75 it would turn into
            // a real limit.
            QCOMPARE(button->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
            QCOMPARE(button->iconSize(), QSize(18, 18));
        }
        for (QVBoxLayout* layout : std::as_const(f.columnLayouts)) {
            QCOMPARE(layout->contentsMargins(), QMargins(8, 5, 8, 5));  // 7.5, 4.5
            QCOMPARE(layout->spacing(), 5);
        }
        // 10 x 0.75 = 7.5 rounds up to 8, and a margin of 0 stays 0.
        QCOMPARE(f.window->layout()->contentsMargins(), QMargins(9, 8, 9, 0));
        QCOMPARE(f.grid->horizontalSpacing(), 8);
        // 3 x 0.75 = 2.25 rounds down to 2.
        QCOMPARE(f.grid->verticalSpacing(), 2);
        QCOMPARE(f.list->gridSize(), QSize(60, 30));
        QCOMPARE(f.list->spacing(), 3);
        QCOMPARE(f.list->minimumSize(), QSize(0, 30));
        QCOMPARE(f.spacer->sizeHint(), QSize(15, 12));
        // In a sheet, pixel lengths become whole numbers, while point sizes keep their fraction: 9
        // x 0.75 = 6.75.
        QCOMPARE(f.styled->styleSheet(),
                 QStringLiteral("QLabel { padding: 3px; font-size: 6.7500pt; }"));
        QCOMPARE(QApplication::font().pointSizeF(), 7.5);
        QCOMPARE(QApplication::font("QMenuBar").pointSizeF(), 7.5);
        QCOMPARE(QApplication::font("QMenu").pointSizeF(), 7.5);

        f.window->resize(1600, 1000);  // larger than the base: back to the attach scale
        // The ratios are 1600 / 1200 and 1000 / 800, both above 1, yet the scale ends at 1.0.
        QTRY_COMPARE(tavrin::uiScale(), 1.0);
        for (QLabel* label : std::as_const(f.pixelLabels))
            QCOMPARE(label->font().pixelSize(), 13);
        for (QLabel* label : std::as_const(f.pointLabels))
            QCOMPARE(label->font().pointSizeF(), 12.0);
        for (QPushButton* button : std::as_const(f.buttons)) {
            // Shows that the base is kept: scaling back from the rounded height would give 23 /
            // 0.75 = 30.67, so 31 instead of 30.
            QCOMPARE(button->minimumSize(), QSize(60, 30));
            QCOMPARE(button->iconSize(), QSize(24, 24));
        }
        for (QVBoxLayout* layout : std::as_const(f.columnLayouts)) {
            QCOMPARE(layout->contentsMargins(), QMargins(10, 6, 10, 6));
            QCOMPARE(layout->spacing(), 6);
        }
        QCOMPARE(f.window->layout()->contentsMargins(), QMargins(12, 10, 12, 0));
        QCOMPARE(f.grid->horizontalSpacing(), 10);
        QCOMPARE(f.grid->verticalSpacing(), 3);
        QCOMPARE(f.list->gridSize(), QSize(80, 40));
        QCOMPARE(f.list->spacing(), 4);
        QCOMPARE(f.spacer->sizeHint(), QSize(20, 16));
        QCOMPARE(f.styled->styleSheet(),
                 QStringLiteral("QLabel { padding: 4px; font-size: 9pt; }"));
        QCOMPARE(QApplication::font().pointSizeF(), 10.0);
    }

    void burstOfResizesGivesOneRescale() {
        AttachedFixture f;
        QVERIFY(f.attach());
        FontChangeCounter counter;
        qApp->installEventFilter(&counter);
        // The check a moment after attaching finds nothing to do.
        QVERIFY(rescaleCheckHasRun());
        QCOMPARE(counter.count, 0);

        // 24 resizes without a return to the event loop, so the timer cannot fire in between and
        // only the last width counts: 960 / 1200 = 0.8.
        for (int width = 1190; width >= 960; width -= 10)
            f.window->resize(width, 800);
        QTRY_COMPARE(tavrin::uiScale(), 0.8);
        QCOMPARE(counter.count, 1);
        for (QLabel* label : std::as_const(f.pixelLabels))
            QCOMPARE(label->font().pixelSize(), 10);  // 10.4
        for (QLabel* label : std::as_const(f.pointLabels))
            QCOMPARE(label->font().pointSizeF(), 9.6);

        f.window->resize(1200, 800);
        QTRY_COMPARE(tavrin::uiScale(), 1.0);
        QCOMPARE(counter.count, 2);
        for (QLabel* label : std::as_const(f.pixelLabels))
            QCOMPARE(label->font().pixelSize(), 13);
    }

    void smallChangesAreSkipped() {
        AttachedFixture f;
        QVERIFY(f.attach());
        f.window->resize(1199, 800);  // less than 0.2 % of the scale
        // Polling for 1.0 would succeed at once, before the check had run, so the test waits for
        // the check itself.
        QVERIFY(rescaleCheckHasRun());
        QCOMPARE(tavrin::uiScale(), 1.0);
        QCOMPARE(f.buttons.first()->minimumSize(), QSize(60, 30));
    }

    void changesByOtherCodeBecomeTheNewBase() {
        AttachedFixture f;
        QVERIFY(f.attach());
        // The smaller ratio decides: the width gives 1000 / 1200, while the height is unchanged at
        // 1.
        f.window->resize(1000, 800);
        QTRY_COMPARE(tavrin::uiScale(), 1000.0 / 1200.0);

        // Widget code replaces a sheet and a minimum size, and a new widget appears, all while
        // the window is at 5/6 of its scale.
        f.styled->setStyleSheet(QStringLiteral("QLabel { padding: 10px; }"));
        // 50 x 25 at a scale of 5/6 stands for 60 x 30 at full scale, the size expected at the
        // end.
        f.buttons.first()->setMinimumSize(50, 25);
        auto* late = new QPushButton(QStringLiteral("late"));
        late->setMinimumSize(40, 20);
        f.columnLayouts.first()->addWidget(late);

        // The width is below the 900 minimum, so the scale stops at 0.75 rather than 800 / 1200.
        f.window->resize(800, 600);
        QTRY_COMPARE(tavrin::uiScale(), 0.75);
        // From 5/6 to 3/4 is a ratio of 0.9.
        QCOMPARE(f.styled->styleSheet(), QStringLiteral("QLabel { padding: 9px; }"));
        QCOMPARE(f.buttons.first()->minimumSize(), QSize(45, 23));  // 22.5
        QCOMPARE(late->minimumSize(), QSize(36, 18));
        QCOMPARE(f.buttons.last()->minimumSize(), QSize(45, 23));

        f.window->resize(1200, 800);
        QTRY_COMPARE(tavrin::uiScale(), 1.0);
        // Back at full scale, a value set at 5/6 is multiplied by 6/5: padding 10 gives 12, and
        // the late button's 40 x 20 gives 48 x 24.
        QCOMPARE(f.styled->styleSheet(), QStringLiteral("QLabel { padding: 12px; }"));
        QCOMPARE(f.buttons.first()->minimumSize(), QSize(60, 30));
        QCOMPARE(late->minimumSize(), QSize(48, 24));
    }

    void applicationSheetFollowsTheSkinOrItsOwnBase() {
        // Without a skin the application sheet is rescaled from its captured base.
        qApp->setStyleSheet(QStringLiteral("QLabel { margin: 8px; font-size: 13px; }"));
        {
            // The inner block destroys this window before the second one is attached, as both
            // would act on the same application-wide scale and sheet.
            AttachedFixture f;
            QVERIFY(f.attach());
            f.window->resize(900, 600);
            QTRY_COMPARE(tavrin::uiScale(), 0.75);
            QCOMPARE(qApp->styleSheet(),
                     QStringLiteral("QLabel { margin: 6px; font-size: 10px; }"));
            f.window->resize(1200, 800);
            QTRY_COMPARE(tavrin::uiScale(), 1.0);
            QCOMPARE(qApp->styleSheet(),
                     QStringLiteral("QLabel { margin: 8px; font-size: 13px; }"));
        }

        // With a skin the unscaled skin sheet is the source, with the text size applied.
        tavrin::setUiTextSize(1);
        qApp->setProperty("controllerUnscaledStyleSheet",
                          QStringLiteral("QLabel { font-size: 10px; }"));
        // The sheet with the margin is still set on the application here; its absence from the
        // final comparison shows that the skin sheet takes precedence.
        AttachedFixture f;
        QVERIFY(f.attach());
        f.window->resize(900, 600);
        QTRY_COMPARE(tavrin::uiScale(), 0.75);
        // Reset before the comparison, because a failing QCOMPARE returns at once and would leave
        // the larger text size to later code. The sheet compared is still the one built with text
        // size 1.
        tavrin::setUiTextSize(0);
        QCOMPARE(qApp->styleSheet(), QStringLiteral("QLabel { font-size: 9px; }"));  // 12 x 0.75
    }
};

TAVRIN_TEST(TestWindowScaling)
#include "tst_window_scaling.moc"
