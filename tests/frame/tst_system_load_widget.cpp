/*
 * Checks what the load widget displays for given snapshots and fullscreen counters. Most tests
 * push values in through showSnapshot() or setFullscreenOutput() and read the child labels back by
 * object name: their text, their loadWarning property and their minimum width. A new widget is
 * built for each test, because warnings and frame rates depend on earlier values. One test pushes
 * nothing and waits for the widget's own sampling to fill the labels. The expected texts are
 * English, so the language is set once before the first test.
 */
#include "common/tavrin_test.h"
#include "frame/system_load_sampler.h"
#include "frame/system_load_widget.h"
#include "frame/ui_language_manager.h"

#include <QFontMetrics>
#include <QLabel>
#include <QRegularExpression>
#include <QSize>

#include <limits>
#include <memory>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Label names indexed by snapshot slot: 0 to 2 are the machine's figures and 4 to 6 the process's.
// Slots 3 and 7 have no label, so loops over this table must skip the null entries.
const char* const kLabelNames[] = {"systemLoadCPU",  "systemLoadGPU",  "systemLoadRAM",  nullptr,
                                   "processLoadCPU", "processLoadGPU", "processLoadRAM", nullptr};

// Sets one slot and leaves the others at their defaults, which the widget shows as "--". A warning
// in the title can then come only from the slot under test.
tavrin::SystemLoadSnapshot snapshotWith(int slot, double value) {
    tavrin::SystemLoadSnapshot snapshot;
    snapshot.percent[slot] = value;
    return snapshot;
}

}  // namespace

class TestSystemLoadWidget : public QObject {
    Q_OBJECT

    std::unique_ptr<SystemLoadWidget> m_widget;
    // Takes the application when the test object is constructed, so the application must exist by
    // then; a manager without one refuses to set a language.
    tavrin::UiLanguageManager m_languages{QCoreApplication::instance()};

    // Gives null when no child label has that name, so a renamed label must be changed here as
    // well.
    QLabel* label(const char* name) const {
        return m_widget->findChild<QLabel*>(QLatin1String(name));
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_languages.setLanguage(tavrin::UiLanguage::English)); }
    // A new widget has no warning and no earlier frame counter, so no test inherits state from the
    // one before.
    void init() { m_widget = std::make_unique<SystemLoadWidget>(); }
    void cleanup() { m_widget.reset(); }

    void initialState() {
        QCOMPARE(m_widget->objectName(), QStringLiteral("systemLoadWidget"));
        QCOMPARE(label("systemLoadTitle")->text(), QStringLiteral("PC"));
        QCOMPARE(label("systemLoadCPU")->text(), QStringLiteral("CPU --%"));
        QCOMPARE(label("processLoadGPU")->text(), QStringLiteral("Compositor --%"));
        QCOMPARE(label("fullscreenOutputStatus")->text(), QStringLiteral("Fullscreen -- FPS --"));
        for (const char* name : kLabelNames) {
            if (name) {
                QLabel* figure = label(name);
                QVERIFY2(figure, name);
                QCOMPARE(figure->property("loadWarning").toBool(), false);
                // Each figure must have room for its widest value from the start, so the layout
                // does not shift as digits change. The name is the text up to the first space:
                // "CPU --%" gives "CPU 100.0%" to measure.
                QVERIFY(figure->minimumWidth() >= figure->fontMetrics().horizontalAdvance(
                            figure->text().section(QLatin1Char(' '), 0, 0)
                            + QStringLiteral(" 100.0%")));
            }
        }
        // The six figures, the title and the fullscreen status account for eight of these labels.
        // Adding or removing a label anywhere in the widget changes the count.
        QCOMPARE(m_widget->findChildren<QLabel*>().size(), 11);
    }

    // Each row feeds one figure a series of values and checks the last text and warning.
    void figures_data() {
        QTest::addColumn<int>("slot");
        QTest::addColumn<QList<double>>("values");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("warning");
        using L = QList<double>;
        QTest::newRow("normal") << 0 << L{12.34} << "CPU 12.3%" << false;
        QTest::newRow("91 turns red") << 0 << L{91} << "CPU 91.0%" << true;
        // The limit itself counts as high: 90 warns, while 89.9 in the next row does not.
        QTest::newRow("90 turns red") << 2 << L{90} << "RAM 90.0%" << true;
        QTest::newRow("89.9 stays plain") << 2 << L{89.9} << "RAM 89.9%" << false;
        // The warning has two limits, so a figure hovering near 90 does not flicker. It starts at
        // 90 and ends only below 85: after 91, both 87 and 85 stay red and 84 clears it, whereas
        // 88 reached from 50 stays plain.
        QTest::newRow("87 after 91 stays red") << 0 << L{91, 87} << "CPU 87.0%" << true;
        QTest::newRow("85 after 91 stays red") << 1 << L{91, 85} << "GPU 85.0%" << true;
        QTest::newRow("84 after 91 turns back") << 0 << L{91, 87, 84} << "CPU 84.0%" << false;
        QTest::newRow("88 after 50 stays plain") << 0 << L{50, 88} << "CPU 88.0%" << false;
        QTest::newRow("unknown after 91 clears") << 0 << L{91, -1} << "CPU --%" << false;
        QTest::newRow("NaN") << 0 << L{kNaN} << "CPU --%" << false;
        // Infinity is treated as unknown and not clamped to 100, so it also ends the warning that
        // 91 had started.
        QTest::newRow("infinite PC figure") << 0 << L{91, kInf} << "CPU --%" << false;
        // A finite value above 100 is shown as 100.0 and still counts as high.
        QTest::newRow("above 100 clamped") << 2 << L{250} << "RAM 100.0%" << true;
        // Warnings belong to the machine's figures only. A process figure of 99, or 130 clamped to
        // 100, leaves both the label and the title plain.
        QTest::newRow("process never red") << 4 << L{99} << "CPU 99.0%" << false;
        QTest::newRow("process clamped") << 6 << L{130} << "RAM 100.0%" << false;
        QTest::newRow("compositor") << 5 << L{42.24} << "Compositor 42.2%" << false;
        QTest::newRow("compositor unknown") << 5 << L{-1} << "Compositor --%" << false;
        QTest::newRow("infinite process figure") << 5 << L{kInf} << "Compositor --%" << false;
        QTest::newRow("zero") << 1 << L{0} << "GPU 0.0%" << false;
    }

    void figures() {
        QFETCH(int, slot);
        QFETCH(QList<double>, values);
        QFETCH(QString, text);
        QFETCH(bool, warning);
        // The values go to the same widget in turn, so each is judged against the state the one
        // before left. Only the outcome of the last is checked.
        for (double value : values)
            m_widget->showSnapshot(snapshotWith(slot, value));
        QLabel* figure = label(kLabelNames[slot]);
        QCOMPARE(figure->text(), text);
        QCOMPARE(figure->property("loadWarning").toBool(), warning);
        QLabel* title = label("systemLoadTitle");
        // Only one slot has a value, so the title must agree with that label's own warning.
        QCOMPARE(title->text(), warning ? QStringLiteral("PC High load") : QStringLiteral("PC"));
        QCOMPARE(title->property("loadWarning").toBool(), warning);
    }

    void warningRestylesTheLabel() {
        m_widget->setStyleSheet(QStringLiteral(
            "QWidget#systemLoadWidget QLabel { color: rgb(0, 0, 255); }"
            "QWidget#systemLoadWidget QLabel[loadWarning=\"true\"] { color: rgb(255, 0, 0); }"));
        m_widget->ensurePolished();
        QLabel* cpu = label("systemLoadCPU");
        cpu->ensurePolished();
        QCOMPARE(cpu->palette().color(QPalette::WindowText), QColor(0, 0, 255));
        // Qt does not apply a property selector again when a dynamic property changes. The colour
        // is read here without another polish call, so showSnapshot() itself must restyle the
        // label.
        m_widget->showSnapshot(snapshotWith(0, 95));
        QCOMPARE(cpu->palette().color(QPalette::WindowText), QColor(255, 0, 0));
        m_widget->showSnapshot(snapshotWith(0, 10));
        QCOMPARE(cpu->palette().color(QPalette::WindowText), QColor(0, 0, 255));
    }

    // The title takes its longer text under load: it keeps room for it in the skin's font and
    // padding, whichever text it shows.
    void titleHasRoomForBothTexts_data() {
        // The rows vary the font size and padding. The test's sheet adds bold under load, which
        // widens the text further.
        QTest::addColumn<QString>("style");
        QTest::newRow("plain") << QString();
        QTest::newRow("small font") << QStringLiteral("font-size: 11px;");
        QTest::newRow("large font, padded") << QStringLiteral("font-size: 22px; padding: 0 6px;");
    }

    void titleHasRoomForBothTexts() {
        QFETCH(QString, style);
        m_widget->setStyleSheet(
            QStringLiteral("QWidget#systemLoadWidget QLabel { %1 }"
                           "QWidget#systemLoadWidget QLabel[loadWarning=\"true\"]"
                           " { font-weight: bold; %1 }")
                .arg(style));
        m_widget->ensurePolished();
        QLabel* title = label("systemLoadTitle");
        // High, normal, then high again: the width must hold after a switch in either direction,
        // not only for the first text shown.
        for (double value : {95.0, 10.0, 95.0}) {
            m_widget->showSnapshot(snapshotWith(0, value));
            title->ensurePolished();
            const QFontMetrics metrics = title->fontMetrics();
            // The huge rectangle keeps the measurement free of any width limit, so it gives the
            // natural size of the text.
            const QRect text =
                metrics.boundingRect(QRect(0, 0, 1 << 20, 1 << 20), Qt::AlignLeft, title->text());
            const QMargins box = title->contentsMargins();
            QVERIFY2(title->minimumWidth() >= text.width() + box.left() + box.right(),
                     qPrintable(QStringLiteral("'%1' needs %2, has %3")
                                    .arg(title->text())
                                    .arg(text.width() + box.left() + box.right())
                                    .arg(title->minimumWidth())));
        }
    }

    void everyFigureFailing() {
        tavrin::SystemLoadSnapshot high;
        // Fills the two slots without a label as well, so showSnapshot() must cope with values
        // there.
        for (double& v : high.percent)
            v = 95;
        m_widget->showSnapshot(high);
        // A default snapshot has no known figure. It must clear the texts and end the warnings
        // that the first snapshot started.
        m_widget->showSnapshot(tavrin::SystemLoadSnapshot());
        for (const char* name : kLabelNames) {
            if (name) {
                QVERIFY(label(name)->text().endsWith(QStringLiteral(" --%")));
                QCOMPARE(label(name)->property("loadWarning").toBool(), false);
            }
        }
        QCOMPARE(label("systemLoadTitle")->text(), QStringLiteral("PC"));
    }

    void samplingThreadFillsFigures() {
        // The machine's CPU and RAM are always readable here; the GPU may be unknown.
        QTRY_VERIFY_WITH_TIMEOUT(label("systemLoadCPU")->text() != QStringLiteral("CPU --%"),
                                 15000);
        const QRegularExpression figure(
            QStringLiteral("^(CPU|GPU|RAM|Compositor) (--|\\d+\\.\\d)%$"));
        for (const char* name : kLabelNames) {
            if (name)
                QVERIFY2(figure.match(label(name)->text()).hasMatch(),
                         qPrintable(label(name)->text()));
        }
        QVERIFY(label("systemLoadRAM")->text() != QStringLiteral("RAM --%"));
        QVERIFY(label("processLoadRAM")->text() != QStringLiteral("RAM --%"));
        // Nothing in this test records compositor activity, so that figure stays unknown.
        QCOMPARE(label("processLoadGPU")->text(), QStringLiteral("Compositor --%"));
    }

    void fullscreenFigures() {
        QLabel* status = label("fullscreenOutputStatus");
        // The rate depends on the real time between two calls, which here is very short: 50 frames
        // within a millisecond would be 50,000 a second. Hence a pattern that allows group
        // separators instead of a fixed number.
        const QRegularExpression rate(QStringLiteral("^Fullscreen [\\d,]+\\.\\d FPS 1920×1080$"));

        // A rate needs two counter readings at the same size. The first call has nothing to
        // compare with, so only the size appears.
        m_widget->setFullscreenOutput(0, QSize(1920, 1080));
        QCOMPARE(status->text(), QStringLiteral("Fullscreen -- FPS 1920×1080"));
        m_widget->setFullscreenOutput(50, QSize(1920, 1080));
        QVERIFY2(rate.match(status->text()).hasMatch(), qPrintable(status->text()));

        // A size change shows no rate for one update.
        m_widget->setFullscreenOutput(100, QSize(1280, 720));
        QCOMPARE(status->text(), QStringLiteral("Fullscreen -- FPS 1280×720"));
        // Going back to the earlier size is a change too, so there is still no rate, although the
        // counter rose from 100 to 150.
        m_widget->setFullscreenOutput(150, QSize(1920, 1080));
        QCOMPARE(status->text(), QStringLiteral("Fullscreen -- FPS 1920×1080"));
        m_widget->setFullscreenOutput(200, QSize(1920, 1080));
        QVERIFY2(rate.match(status->text()).hasMatch(), qPrintable(status->text()));

        // A counter that goes back (a restarted output) has no rate.
        m_widget->setFullscreenOutput(10, QSize(1920, 1080));
        QCOMPARE(status->text(), QStringLiteral("Fullscreen -- FPS 1920×1080"));

        // No output: both figures unknown, and the next size starts a fresh measurement.
        m_widget->setFullscreenOutput(20, QSize());
        QCOMPARE(status->text(), QStringLiteral("Fullscreen -- FPS --"));
        // The counter rose from 20 to 30, but the call without a size ended the measurement, so
        // this one counts as a first reading.
        m_widget->setFullscreenOutput(30, QSize(1920, 1080));
        QCOMPARE(status->text(), QStringLiteral("Fullscreen -- FPS 1920×1080"));
        QCOMPARE(status->toolTip(),
                 QStringLiteral("Frame rate and size of the fullscreen ON AIR output."));
        QVERIFY(status->minimumWidth() >= status->fontMetrics().horizontalAdvance(
                    QStringLiteral("Fullscreen 999.9 FPS 9999×9999")));
    }
};

TAVRIN_TEST(TestSystemLoadWidget)
#include "tst_system_load_widget.moc"
