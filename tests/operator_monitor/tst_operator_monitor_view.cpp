#include "common/tavrin_test.h"

#include "operator_monitor_reader.h"
#include "outputs/operator_monitor_output.h"

#include <QGuiApplication>
#include <QJsonDocument>
#include <QScreen>
#include <QtTest>

#include <sys/mman.h>

#include <cstdio>

namespace {

namespace monitor = tavrin::monitor;

// The monitor's reader and window over a real feed's block; ticks are driven by hand with
// chosen times.
struct ReaderFixture {
    tavrin::OperatorMonitorControlFeed feed;
    tavrin::OperatorMonitorSharedFrame* block = nullptr;
    OperatorMonitorWidget widget;
    OperatorMonitorReader reader;
    std::FILE* output = std::tmpfile();

    ReaderFixture() {
        void* address = mmap(nullptr, monitor::kBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED,
                             feed.sharedDescriptor(), 0);
        if (address != MAP_FAILED)
            block = static_cast<tavrin::OperatorMonitorSharedFrame*>(address);
        widget.resize(960, 540);
        reader.block = block;
        reader.widget = &widget;
        reader.title = QStringLiteral("Command line");
        reader.output = output;
    }
    ~ReaderFixture() {
        if (block)
            munmap(block, monitor::kBlockBytes);
        std::fclose(output);
    }
    // Publishes a red frame and restamps it `age` ms before `now`.
    void publishAged(std::int64_t now, std::int64_t age) {
        QImage image(192, 108, QImage::Format_RGB32);
        image.fill(qRgb(255, 0, 0));
        QVERIFY(tavrin::publishOperatorMonitorFrame(image, 1));
        block->frameTimeMs = now - age;
    }
    QString printed() {
        std::fflush(output);
        std::rewind(output);
        QByteArray text;
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, output))
            text += buffer;
        return QString::fromUtf8(text);
    }
};

QImage grabbed(OperatorMonitorWidget& widget) {
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The bounding box of pixels close to `colour` inside `area`.
QRect boxOf(const QImage& image, QRect area, QColor colour, int tolerance = 40) {
    QRect box;
    area &= image.rect();
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) <= tolerance
                && std::abs(c.green() - colour.green()) <= tolerance
                && std::abs(c.blue() - colour.blue()) <= tolerance)
                box |= QRect(x, y, 1, 1);
        }
    return box;
}

QJsonObject parsed(const char* json) {
    return QJsonDocument::fromJson(json).object();
}

const QRect kBand(0, 432, 960, 108);

}  // namespace

class TestOperatorMonitorView : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { tavrin::setOperatorMonitorEnabled(true); }
    void cleanup() { tavrin::setOperatorMonitorEnabled(false); }

    void freshnessDecidesWhatIsShown_data() {
        QTest::addColumn<qint64>("age");
        QTest::addColumn<bool>("shown");
        QTest::newRow("now") << qint64(0) << true;
        QTest::newRow("1499 ms old") << qint64(1499) << true;
        QTest::newRow("1500 ms old") << qint64(1500) << false;
        QTest::newRow("from the future") << qint64(-1) << false;
        QTest::newRow("far past") << std::numeric_limits<qint64>::min() / 2 << false;
    }
    void freshnessDecidesWhatIsShown() {
        QFETCH(qint64, age);
        QFETCH(bool, shown);
        ReaderFixture fixture;
        QVERIFY(fixture.block);
        const std::int64_t now = tavrin::operatorMonitorNowMs();
        fixture.reader.start(now);
        fixture.publishAged(now, age);
        QVERIFY(fixture.reader.tick(now));
        QCOMPARE(fixture.widget.holdsFrame(), shown);
        QCOMPARE(fixture.block->frameAck.load(), shown ? 1u : 0u);
        QCOMPARE(fixture.widget.property("ready").toBool(), shown);
        QCOMPARE(fixture.printed(), shown ? QString("OPERATOR_MONITOR_READY\n") : QString());
    }

    void heldFrameTurnsBlackButOverlayStays() {
        ReaderFixture fixture;
        const std::int64_t start = tavrin::operatorMonitorNowMs();
        fixture.reader.start(start);
        fixture.feed.publish("{\"cue\":\"STAND BY\"}");
        fixture.publishAged(start, 0);
        QVERIFY(fixture.reader.tick(start));
        QVERIFY(fixture.widget.holdsFrame());
        QCOMPARE(fixture.block->controlAck.load(), 1u);
        const QRect video = fixture.widget.videoRect();
        QCOMPARE(grabbed(fixture.widget).pixelColor(video.center()), QColor(255, 0, 0));

        QVERIFY(fixture.reader.tick(start + 1500));
        QVERIFY(fixture.widget.holdsFrame());
        QVERIFY(fixture.reader.tick(start + 1501));
        QVERIFY(!fixture.widget.holdsFrame());
        const QImage after = grabbed(fixture.widget);
        QCOMPARE(after.pixelColor(video.center()), QColor(Qt::black));
        QVERIFY(boxOf(after, kBand, Qt::white).isValid());
        // A second READY never follows, and after 5 s without frames the program ends.
        QVERIFY(fixture.reader.tick(start + 5000));
        QVERIFY(!fixture.reader.tick(start + 5001));
        QCOMPARE(fixture.printed(), QString("OPERATOR_MONITOR_READY\n"));
    }

    void controlDocumentsAreTakenOnceAndOnlyObjects() {
        ReaderFixture fixture;
        const std::int64_t now = tavrin::operatorMonitorNowMs();
        fixture.reader.start(now);
        fixture.feed.publish("{\"cue\":\"A\",\"title\":\"From document\"}");
        fixture.reader.tick(now);
        QCOMPARE(fixture.widget.windowTitle(), QString("From document"));
        QCOMPARE(fixture.block->controlAck.load(), 1u);
        // Not an object, and empty: the overlay stays, nothing is acknowledged.
        fixture.feed.publish("[1,2]");
        fixture.reader.tick(now);
        fixture.feed.publish("");
        fixture.reader.tick(now);
        QCOMPARE(fixture.block->controlAck.load(), 1u);
        QCOMPARE(fixture.widget.overlay().value("cue").toString(), QString("A"));
        // An oversized length leaves the sequence untaken.
        fixture.feed.publish("{\"cue\":\"B\"}");
        fixture.block->controlLength = monitor::kMaxControlBytes + 1;
        fixture.reader.tick(now);
        QCOMPARE(fixture.reader.controlTaken, 3u);
        fixture.block->controlLength = 11;
        fixture.reader.tick(now);
        QCOMPARE(fixture.block->controlAck.load(), 4u);
        // No title in the document: the command line's.
        QCOMPARE(fixture.widget.windowTitle(), QString("Command line"));
    }

    void statisticsAtMostOnceASecond() {
        ReaderFixture fixture;
        fixture.reader.diagnostics = true;
        const std::int64_t start = tavrin::operatorMonitorNowMs();
        fixture.reader.start(start);
        fixture.reader.tick(start + 999);
        fixture.publishAged(start + 1000, 0);
        fixture.reader.tick(start + 1000);
        fixture.reader.tick(start + 1500);
        QCOMPARE(fixture.printed(), QString("OPERATOR_MONITOR_READY\nOPERATOR_MONITOR_STATS %1 1 0 "
                                            "192 108\n")
                                        .arg(start + 1000));
    }

    void cueStandsAlone() {
        OperatorMonitorWidget widget;
        widget.resize(960, 540);
        widget.setOverlay(
            parsed("{\"cue\":\"NEXT: NEWS\",\"information\":true, "
                   "\"fields\":[{\"label\":\"L\",\"value\":\"V\",\"key\":\"remaining\"}], "
                   "\"timer\":{\"enabled\":true,\"text\":\"00:10\",\"warning\":2,\"warningColor\":"
                   "\"#ff0000\"}}"));
        QCOMPARE(widget.videoRect(), QRect(96, 0, 768, 432));
        // Drawn exactly as the cue alone.
        OperatorMonitorWidget alone;
        alone.resize(960, 540);
        alone.setOverlay(parsed("{\"cue\":\"NEXT: NEWS\"}"));
        const QImage image = grabbed(widget);
        QVERIFY(boxOf(image, kBand, Qt::white).isValid());
        QCOMPARE(image, grabbed(alone));
    }

    void videoUsesWholeHeightWithoutOverlay() {
        OperatorMonitorWidget widget;
        widget.resize(960, 540);
        QCOMPARE(widget.videoRect(), QRect(0, 0, 960, 540));
        widget.resize(1000, 540);
        QCOMPARE(widget.videoRect(), QRect(20, 0, 960, 540));
        widget.setOverlay(
            parsed("{\"information\":false,\"fields\":[{\"label\":\"L\",\"value\":\"V\"}]}"));
        QVERIFY(!boxOf(grabbed(widget), widget.rect(), Qt::white).isValid());
    }

    void warningFrame_data() {
        QTest::addColumn<QString>("colour");
        QTest::addColumn<int>("warning");
        QTest::addColumn<bool>("drawn");
        QTest::newRow("red") << "red" << 1 << true;
        QTest::newRow("hex") << "#f00" << 2 << true;
        QTest::newRow("no colour") << "notacolour" << 1 << false;
        QTest::newRow("warning 0") << "red" << 0 << false;
    }
    void warningFrame() {
        QFETCH(QString, colour);
        QFETCH(int, warning);
        QFETCH(bool, drawn);
        OperatorMonitorWidget widget;
        widget.resize(960, 540);
        QJsonObject timer{
            {"enabled", true}, {"text", "04:59"}, {"warning", warning}, {"warningColor", colour}};
        widget.setOverlay(QJsonObject{{"timer", timer}});
        const QImage image = grabbed(widget);
        QVERIFY(boxOf(image, kBand, Qt::white).isValid());
        const QRect red = boxOf(image, image.rect(), Qt::red, 10);
        QCOMPARE(red.isValid(), drawn);
        if (!drawn)
            return;
        // Timer box: inner height 90, width min(942, 270) centred in the inner width.
        QCOMPARE(red, QRect(9 + (942 - 270) / 2, 441, 270, 90));
        // At least 2 pixels wide on every side.
        QCOMPARE(image.pixelColor(red.left() + 1, red.center().y()), QColor(Qt::red));
        QCOMPARE(image.pixelColor(red.right() - 1, red.center().y()), QColor(Qt::red));
        QCOMPARE(image.pixelColor(red.center().x(), red.top() + 1), QColor(Qt::red));
        QCOMPARE(image.pixelColor(red.center().x(), red.bottom() - 1), QColor(Qt::red));
    }

    // Fields ["remaining","file",a,b] in the 960x540 band: inner rectangle (9, 441, 942, 90).
    void fieldLayout_data() {
        QTest::addColumn<int>("labelled");
        QTest::addColumn<QRect>("cell");
        QTest::newRow("remaining: 28 %, full height") << 0 << QRect(9, 441, 263, 90);
        QTest::newRow("file: top half of the rest") << 1 << QRect(281, 441, 670, 45);
        QTest::newRow("a: bottom left") << 2 << QRect(281, 486, 326, 45);
        QTest::newRow("b: bottom right") << 3 << QRect(616, 486, 326, 45);
    }
    void fieldLayout() {
        QFETCH(int, labelled);
        QFETCH(QRect, cell);
        OperatorMonitorWidget widget;
        widget.resize(960, 540);
        const char* keys[] = {"remaining", "file", "a", "b"};
        QJsonArray fields;
        for (int i = 0; i < 4; ++i)
            fields.append(QJsonObject{{"label", i == labelled ? "MMMMMMMMMMMMMMMMMMMMMMMMMMMMMM"
                                                                "MMMMMMMMMMMMMMMMMMMMMMMMMMMMMM"
                                                              : ""},
                                      {"value", ""},
                                      {"key", keys[i]}});
        widget.setOverlay(QJsonObject{{"information", true}, {"fields", fields}});
        const QImage image = grabbed(widget);
        const QRect label = boxOf(image, kBand, QColor(190, 190, 190), 60);
        QVERIFY(label.isValid());
        // The label starts at the cell's top left and is elided to the cell's width.
        QVERIFY2(label.left() >= cell.left() && label.left() <= cell.left() + 3,
                 qPrintable(QString("label %1,%2").arg(label.left()).arg(label.top())));
        QVERIFY(label.top() >= cell.top() && label.top() <= cell.top() + 6);
        QVERIFY(label.right() <= cell.right());
        QVERIFY(label.right() >= cell.right() - 30);
    }

    // The unit runs on two offscreen screens, "Main" (primary, 1920x1080) and "Small"
    // (1024x600 at x 1920), with no window frames.
    void placementFollowsTheNamedScreen() {
        QCOMPARE(QGuiApplication::screens().size(), 2);
        OperatorMonitorWidget widget;
        widget.resize(960, 540);
        widget.show();
        widget.move(3, 4);
        // An unknown screen before any placement leaves the window where it is.
        widget.setOverlay(QJsonObject{{"screen", "no such screen"}});
        widget.applyDisplay();
        QCOMPARE(widget.geometry(), QRect(3, 4, 960, 540));
        // A small screen: 960x540 scaled into three quarters of it, centred.
        widget.setOverlay(QJsonObject{{"screen", "Small"}});
        widget.applyDisplay();
        QCOMPARE(widget.geometry(), QRect(2047, 83, 768, 432));
        // Moved by hand, it stays while the placement is unchanged...
        widget.move(5, 6);
        widget.applyDisplay();
        QCOMPARE(widget.pos(), QPoint(5, 6));
        // ...and an unknown screen after a known one moves it to the primary.
        widget.setOverlay(QJsonObject{{"screen", "gone"}});
        widget.applyDisplay();
        QCOMPARE(widget.geometry(), QRect(479, 269, 960, 540));
    }
};

TAVRIN_TEST(TestOperatorMonitorView)
#include "tst_operator_monitor_view.moc"
