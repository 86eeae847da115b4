#include "common/pad_probe.h"
#include "common/tavrin_test.h"
#include "compositor_test_levels.h"
#include "compositor_test_source.h"

#include "compositor/program_gpu_compositor.h"
#include "frame/system_load_compositor_activity.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

using namespace tavrin::test::compositor;

namespace {

const QString kBgra1080 =
    QStringLiteral("video/x-raw,format=BGRA,width=1920,height=1080,framerate=25/1");

QString ycbcrCaps(int width, int height, const QString& colorimetry,
                  const QString& format = QStringLiteral("NV12")) {
    return QStringLiteral(
               "video/x-raw,format=%4,width=%1,height=%2,framerate=25/1,"
               "colorimetry=%3")
        .arg(width)
        .arg(height)
        .arg(colorimetry, format);
}

// A started compositor and the program's records it draws from, which the tests write as the
// player does.
struct Started {
    std::shared_ptr<tavrin::levels::ProgramLevels> levels =
        std::make_shared<tavrin::levels::ProgramLevels>();
    std::unique_ptr<ProgramGpuCompositor> compositor;

    explicit operator bool() const { return compositor != nullptr; }
    ProgramGpuCompositor* operator->() const { return compositor.get(); }
    ProgramGpuCompositor& operator*() const { return *compositor; }
};

Started startedCompositor(uint32_t width = 1920, uint32_t height = 1080) {
    Started started;
    started.compositor = std::make_unique<ProgramGpuCompositor>(
        nullptr, nullptr, ProgramGpuCompositor::OutputGeometry{width, height}, started.levels);
    if (!started.compositor->start())
        started.compositor.reset();
    return started;
}

// Still captures of `count` successive rendered frames; fewer when rendering stops.
std::vector<std::function<QImage()>> successiveCaptures(ProgramGpuCompositor& compositor,
                                                        std::size_t count) {
    std::vector<std::function<QImage()>> captures;
    quint64 lastFrame = 0;
    while (captures.size() < count) {
        if (!QTest::qWaitFor([&] { return compositor.renderedFrameCount() > lastFrame; }, 30000))
            break;
        lastFrame = compositor.renderedFrameCount();
        std::function<QImage()> capture = compositor.captureStillFrame();
        if (!capture)
            break;
        captures.push_back(std::move(capture));
    }
    return captures;
}

}  // namespace

class TestProgramCompositor : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void unsupportedOutputSizeFailsStart_data() {
        QTest::addColumn<uint32_t>("width");
        QTest::addColumn<uint32_t>("height");
        QTest::newRow("1920x1200") << 1920u << 1200u;
        QTest::newRow("1280x720") << 1280u << 720u;
        QTest::newRow("0x0") << 0u << 0u;
    }
    void unsupportedOutputSizeFailsStart() {
        QFETCH(uint32_t, width);
        QFETCH(uint32_t, height);
        ProgramGpuCompositor compositor(nullptr, nullptr, {width, height});
        QVERIFY(!compositor.start());
        QVERIFY(!compositor.isAvailable());
        QString error;
        QVERIFY(compositor.takeRuntimeError(error));
        QCOMPARE(error, QStringLiteral("Unsupported compositor output dimensions"));
        QVERIFY(compositor.stop());
    }

    void withoutInputsTheBackgroundIsRendered() {
        QTest::ignoreMessage(
            QtInfoMsg, QRegularExpression(QStringLiteral("^CPU compositor started: 1920 x 1080 ")));
        auto compositor = startedCompositor();
        QVERIFY(compositor);
        QVERIFY(compositor->isAvailable());
        QImage picture = settledPicture(*compositor);
        QCOMPARE(picture.size(), QSize(1920, 1080));
        QCOMPARE(picture.pixel(960, 540), qRgb(0, 0, 0));
        compositor->setBackgroundColor(0xff204080);
        picture = settledPicture(*compositor);
        QCOMPARE(picture.pixel(0, 0), qRgb(0x20, 0x40, 0x80));
        QCOMPARE(picture.pixel(1919, 1079), qRgb(0x20, 0x40, 0x80));
    }

    // The output pool is not written when it is allocated: no published picture, from the
    // first on and in whichever slot it lands, may show anything but what was composed.
    void everyPictureFromTheFirstIsWhollyComposed_data() {
        QTest::addColumn<uint32_t>("width");
        QTest::addColumn<uint32_t>("height");
        QTest::newRow("1920x1080") << 1920u << 1080u;
        QTest::newRow("3840x2160") << 3840u << 2160u;
    }
    void everyPictureFromTheFirstIsWhollyComposed() {
        QFETCH(uint32_t, width);
        QFETCH(uint32_t, height);
        auto compositor = std::make_unique<ProgramGpuCompositor>(
            nullptr, nullptr, ProgramGpuCompositor::OutputGeometry{width, height});
        compositor->setBackgroundColor(0x204080);
        QVERIFY(compositor->start());
        QImage expected(int(width), int(height), QImage::Format_ARGB32);
        expected.fill(qRgb(0x20, 0x40, 0x80));
        // A capture holds the published slot while it copies it, so the render thread moves
        // on to further slots of the pool meanwhile.
        const auto captures = successiveCaptures(*compositor, 8);
        QCOMPARE(captures.size(), std::size_t(8));
        for (const auto& capture : captures)
            QVERIFY(capture() == expected);
    }

    // The load strip's compositor figure is measured from the rendering.
    void renderingIsRecordedAsCompositorActivity() {
        tavrin::sampleCompositorActivity();
        auto compositor = startedCompositor();
        QVERIFY(compositor);
        const quint64 rendered = compositor->renderedFrameCount();
        QTRY_VERIFY_WITH_TIMEOUT(compositor->renderedFrameCount() > rendered + 2, 30000);
        const double busy = tavrin::sampleCompositorActivity();
        QVERIFY2(busy > 0 && busy <= 100, qPrintable(QString::number(busy)));
    }

    void layerOperationsFollowTheirRules() {
        ProgramGpuCompositor idle(nullptr, nullptr, {1920, 1080});
        QVERIFY(!idle.setDskLayers(0, 1.0f, -1, 0.0f));
        QVERIFY(idle.stop());

        auto compositor = startedCompositor();
        QVERIFY(compositor);
        QVERIFY(!compositor->setDskLayers(0, 1.0f, 2, 0.0f));

        TestFrameSource red(kBgra1080);
        QVERIFY(compositor->configureDeckInput(0, red.pipeline(), red.appsink()));
        QVERIFY(!compositor->configureDeckInput(2, red.pipeline(), red.appsink()));
        QVERIFY(red.pushSolidBgra(Qt::red));
        QTRY_VERIFY_WITH_TIMEOUT(compositor->deckFrameReady(0), 30000);

        // Opacity above 1 is drawn as 1; a negative one as 0, which draws nothing.
        showDecks(*compositor.levels, 0, 1.5f, -1, 0.0f);
        QCOMPARE(settledPicture(*compositor).pixel(960, 540), qRgb(255, 0, 0));
        showDecks(*compositor.levels, 0, -0.5f, -1, 0.0f);
        QCOMPARE(settledPicture(*compositor).pixel(960, 540), qRgb(0, 0, 0));
    }

    void crossfadeMixesWithoutDippingToTheBackground_data() {
        QTest::addColumn<float>("progress");
        QTest::addColumn<QColor>("expected");
        QTest::newRow("start") << 0.0f << QColor(0, 0, 255);
        QTest::newRow("quarter") << 0.25f << QColor(64, 0, 191);
        QTest::newRow("half") << 0.5f << QColor(128, 0, 128);
        QTest::newRow("end") << 1.0f << QColor(255, 0, 0);
    }
    void crossfadeMixesWithoutDippingToTheBackground() {
        QFETCH(float, progress);
        QFETCH(QColor, expected);
        auto compositor = startedCompositor();
        QVERIFY(compositor);
        // A green background would show as green in any dip.
        compositor->setBackgroundColor(0x00ff00);
        TestFrameSource red(kBgra1080);
        TestFrameSource blue(kBgra1080);
        QVERIFY(compositor->configureDeckInput(0, red.pipeline(), red.appsink()));
        QVERIFY(compositor->configureDeckInput(1, blue.pipeline(), blue.appsink()));
        QVERIFY(red.pushSolidBgra(Qt::red));
        QVERIFY(blue.pushSolidBgra(Qt::blue));
        QTRY_VERIFY_WITH_TIMEOUT(compositor->deckFrameReady(0) && compositor->deckFrameReady(1),
                                 30000);
        // Incoming deck A on the upper layer at p, outgoing deck B below at 1 - p.
        showDecks(*compositor.levels, 0, progress, 1, 1.0f - progress);
        const QImage picture = settledPicture(*compositor);
        for (const QPoint& at : {QPoint(0, 0), QPoint(960, 540), QPoint(1919, 1079)})
            QVERIFY2(colorDistance(picture.pixel(at), expected) <= 1,
                     qPrintable(QColor(picture.pixel(at)).name()));
    }

    void fadesActOnTheirLayers() {
        auto compositor = startedCompositor();
        QVERIFY(compositor);
        compositor->setBackgroundColor(0x102030);
        TestFrameSource deck(kBgra1080);
        TestFrameSource dsk(kBgra1080);
        QVERIFY(compositor->configureDeckInput(0, deck.pipeline(), deck.appsink()));
        QVERIFY(compositor->configureDskInput(0, dsk.pipeline(), dsk.appsink()));
        QVERIFY(deck.pushSolidBgra(Qt::red));
        // The DSK covers the top half only.
        QVERIFY(dsk.pushBgra(
            [](int, int y) { return y < 540 ? QColor(Qt::white) : QColor(0, 0, 0, 0); }));
        QTRY_VERIFY_WITH_TIMEOUT(compositor->deckFrameReady(0) && compositor->dskFrameReady(0),
                                 30000);
        showDecks(*compositor.levels, 0, 1.0f, -1, 0.0f);
        QVERIFY(compositor->setDskLayers(0, 1.0f, -1, 0.0f));
        QImage picture = settledPicture(*compositor);
        QCOMPARE(picture.pixel(960, 100), qRgb(255, 255, 255));
        QCOMPARE(picture.pixel(960, 900), qRgb(255, 0, 0));

        // Item fade 0: the decks vanish, the DSK keeps its strength over the background.
        setItemFade(*compositor.levels, 0.0f);
        picture = settledPicture(*compositor);
        QCOMPARE(picture.pixel(960, 100), qRgb(255, 255, 255));
        QCOMPARE(picture.pixel(960, 900), qRgb(0x10, 0x20, 0x30));

        // Full fade to black: nothing but the background, whatever the item fade.
        setItemFade(*compositor.levels, 1.0f);
        setFtb(*compositor.levels, 1.0f);
        picture = settledPicture(*compositor);
        QCOMPARE(picture.pixel(960, 100), qRgb(0x10, 0x20, 0x30));
        QCOMPARE(picture.pixel(960, 900), qRgb(0x10, 0x20, 0x30));
    }

    // A frame that alone makes the picture is prepared straight into it; layers added over the
    // same frame later, and taken away again, show it exactly as it was.
    void frameShownAloneStaysUnderLayersAddedLater_data() {
        QTest::addColumn<QString>("caps");
        QTest::newRow("NV12 1080p") << ycbcrCaps(1920, 1080, QStringLiteral("1:3:5:1"));
        QTest::newRow("I420 1080p")
            << ycbcrCaps(1920, 1080, QStringLiteral("1:3:5:1"), QStringLiteral("I420"));
        // Pillarboxed: the background shows beside it, so it is always blended.
        QTest::newRow("I420 4:3") << ycbcrCaps(1440, 1080, QStringLiteral("1:3:5:1"),
                                               QStringLiteral("I420"));
    }
    void frameShownAloneStaysUnderLayersAddedLater() {
        QFETCH(QString, caps);
        auto compositor = startedCompositor();
        QVERIFY(compositor);
        compositor->setBackgroundColor(0x102030);
        TestFrameSource deck(caps);
        TestFrameSource dsk(kBgra1080);
        QVERIFY(compositor->configureDeckInput(0, deck.pipeline(), deck.appsink()));
        QVERIFY(compositor->configureDskInput(0, dsk.pipeline(), dsk.appsink()));
        // Colour that changes across the picture, so that a shifted or unconverted picture shows.
        QVERIFY(deck.pushYcbcr(150, [](int x) {
            return std::make_pair(uint8_t(64 + x % 128), uint8_t(192 - x % 128));
        }));
        QTRY_VERIFY_WITH_TIMEOUT(compositor->deckFrameReady(0), 30000);
        showDecks(*compositor.levels, 0, 1.0f, -1, 0.0f);
        const QImage alone = settledPicture(*compositor).convertToFormat(QImage::Format_RGB32);
        QVERIFY(!alone.isNull());
        QVERIFY(alone.pixel(960, 540) != alone.pixel(1000, 540));

        // The DSK covers the top half only; the deck's frame is the same one.
        QVERIFY(dsk.pushBgra(
            [](int, int y) { return y < 540 ? QColor(Qt::white) : QColor(0, 0, 0, 0); }));
        QTRY_VERIFY_WITH_TIMEOUT(compositor->dskFrameReady(0), 30000);
        QVERIFY(compositor->setDskLayers(0, 1.0f, -1, 0.0f));
        const QImage covered = settledPicture(*compositor).convertToFormat(QImage::Format_RGB32);
        QCOMPARE(covered.pixel(960, 100), qRgb(255, 255, 255));
        QCOMPARE(covered.copy(0, 540, 1920, 540), alone.copy(0, 540, 1920, 540));

        QVERIFY(compositor->setDskLayers(-1, 0.0f, -1, 0.0f));
        QCOMPARE(settledPicture(*compositor).convertToFormat(QImage::Format_RGB32), alone);
    }

    // A fade handed over as a ramp is evaluated at each rendered frame's time on the compositor's
    // own thread: while the thread that started it is blocked, every picture still shows the
    // level the ramp has at that picture's time, and the picture itself carries that level.
    void rampsFollowEachRenderedFramesTime_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("delayMs");
        QTest::newRow("fade to black") << "ftb" << 0;
        QTest::newRow("item fade") << "item" << 0;
        QTest::newRow("deck crossfade") << "crossfade" << 0;
        QTest::newRow("DSK opacity") << "dsk" << 0;
        // A DSK item's fade-out written ahead for its end, over the layer's own level.
        QTest::newRow("DSK ending") << "dskEnding" << 0;
        // The frames carry the time they show, so a delayed picture reads the same.
        QTest::newRow("deck crossfade, picture delayed") << "crossfade" << 250;
    }
    void rampsFollowEachRenderedFramesTime() {
        QFETCH(QString, kind);
        QFETCH(int, delayMs);
        using Ramp = ProgramGpuCompositor::LevelRamp;
        using Opacity = ProgramGpuCompositor::LayerOpacity;
        auto compositor = startedCompositor();
        QVERIFY(compositor);
        compositor->setPresentationDelay(std::chrono::milliseconds(delayMs));
        TestFrameSource red(kBgra1080);
        TestFrameSource blue(kBgra1080);
        TestFrameSource white(kBgra1080);
        QVERIFY(compositor->configureDeckInput(0, red.pipeline(), red.appsink()));
        QVERIFY(compositor->configureDeckInput(1, blue.pipeline(), blue.appsink()));
        QVERIFY(compositor->configureDskInput(0, white.pipeline(), white.appsink()));
        QVERIFY(red.pushSolidBgra(Qt::red) && blue.pushSolidBgra(Qt::blue)
                && white.pushSolidBgra(Qt::white));
        QTRY_VERIFY_WITH_TIMEOUT(compositor->deckFrameReady(0) && compositor->deckFrameReady(1)
                                     && compositor->dskFrameReady(0),
                                 30000);
        showDecks(*compositor.levels, 0, 1.0f, -1, 0.0f);
        settledPicture(*compositor);

        constexpr int64_t kSecond = 1000000000;
        const int64_t start = tavrin::levels::rampClockNowNs() + kSecond / 10;
        // Falling for fade to black and the item fade, rising for the others.
        const Ramp ramp{kind == "ftb"    ? 0.0f
                        : kind == "item" ? 1.0f
                                         : 0.0f,
                        kind == "ftb"    ? 1.0f
                        : kind == "item" ? 0.0f
                                         : 1.0f,
                        start, kSecond, tavrin::levels::RampCurve::Linear};
        if (kind == "ftb") {
            setFtb(*compositor.levels, ramp);
        } else if (kind == "item") {
            setItemFade(*compositor.levels, ramp);
        } else if (kind == "crossfade") {
            crossDecks(*compositor.levels, 0, 1, ramp);
        } else if (kind == "dskEnding") {
            QVERIFY(compositor->setDskLayerRamps(
                0, Opacity{Ramp::constant(1.0f), Ramp::constant(1.0f), ramp, {}}, -1,
                Opacity::constant(0.0f)));
        } else {
            QVERIFY(compositor->setDskLayerRamps(
                0, Opacity{Ramp::constant(1.0f), ramp, Ramp::constant(1.0f), {}}, -1,
                Opacity::constant(0.0f)));
        }
        // This thread is busy for 600 ms in the middle of the fade.
        while (tavrin::levels::rampClockNowNs() < start + kSecond * 3 / 10)
            QThread::usleep(500);
        const int64_t blockedFrom = tavrin::levels::rampClockNowNs();
        QElapsedTimer busy;
        busy.start();
        while (busy.elapsed() < 600) {
        }
        const int64_t blockedTo = tavrin::levels::rampClockNowNs();
        QTRY_VERIFY_WITH_TIMEOUT(
            !compositor->renderedFrames().empty()
                && compositor->renderedFrames().back().timeNs > start + kSecond + kSecond / 10,
            30000);

        int duringFade = 0;
        int whileBlocked = 0;
        for (const ProgramGpuCompositor::RenderedFrame& frame : compositor->renderedFrames()) {
            if (frame.timeNs < start - kSecond / 20)
                continue;
            const float expected = ramp.at(frame.timeNs);
            const ProgramGpuCompositor::Levels& levels = frame.levels;
            const float shown = kind == "ftb"         ? levels.ftbCoverage
                                : kind == "item"      ? levels.itemFade
                                : kind == "crossfade" ? levels.upperDeckOpacity
                                                      : levels.upperDskOpacity;
            QVERIFY2(std::abs(shown - expected) < 1e-4f,
                     qPrintable(QStringLiteral("%1 at %2 ms, %3 expected")
                                    .arg(shown)
                                    .arg((frame.timeNs - start) / 1000000)
                                    .arg(expected)));
            if (kind == "crossfade")
                QVERIFY(std::abs(levels.lowerDeckOpacity - (1.0f - expected)) < 1e-4f);
            // The picture: red falls with the fade to black and the item fade, rises with the
            // crossfade (blue falls); the white DSK adds green as it comes in.
            const int r = int((frame.centre >> 16) & 0xff);
            const int g = int((frame.centre >> 8) & 0xff);
            const int b = int(frame.centre & 0xff);
            const int level = int(std::lround(255.0 * double(expected)));
            const bool pictureRight =
                kind == "ftb"         ? std::abs(r - (255 - level)) <= 2 && g == 0
                : kind == "item"      ? std::abs(r - level) <= 2 && g == 0
                : kind == "crossfade" ? std::abs(r - level) <= 2 && std::abs(b - (255 - level)) <= 2
                                      : r == 255 && std::abs(g - level) <= 2;
            QVERIFY2(pictureRight, qPrintable(QStringLiteral("centre %1 at level %2")
                                                  .arg(frame.centre, 6, 16, QLatin1Char('0'))
                                                  .arg(expected)));
            if (frame.timeNs > start && frame.timeNs < start + kSecond)
                ++duringFade;
            if (frame.timeNs > blockedFrom && frame.timeNs < blockedTo)
                ++whileBlocked;
        }
        QVERIFY(duringFade > 0);
        // The pictures went on while this thread could not have given a single new level.
        QVERIFY(whileBlocked > 0);
    }

    void picturesAreFittedIntoTheOutput_data() {
        QTest::addColumn<QString>("caps");
        QTest::addColumn<QRect>("picture");
        QTest::newRow("1440x1080 pillarboxed")
            << QStringLiteral("video/x-raw,format=BGRA,width=1440,height=1080,framerate=25/1")
            << QRect(240, 0, 1440, 1080);
        QTest::newRow("2048x858 letterboxed")
            << QStringLiteral("video/x-raw,format=BGRA,width=2048,height=858,framerate=25/1")
            << QRect(0, 138, 1920, 804);
        QTest::newRow("720x576 anamorphic fills") << QStringLiteral(
            "video/x-raw,format=BGRA,width=720,height=576,framerate=25/1,"
            "pixel-aspect-ratio=64/45") << QRect(0, 0, 1920, 1080);
        QTest::newRow("pixel aspect 0/0 counts as square") << QStringLiteral(
            "video/x-raw,format=BGRA,width=1920,height=1080,framerate=25/1,"
            "pixel-aspect-ratio=0/1") << QRect(0, 0, 1920, 1080);
        QTest::newRow("odd width 1919")
            << QStringLiteral("video/x-raw,format=BGRA,width=1919,height=1080,framerate=25/1")
            << QRect(0, 0, 1920, 1080);
    }
    void picturesAreFittedIntoTheOutput() {
        QFETCH(QString, caps);
        QFETCH(QRect, picture);
        auto compositor = startedCompositor();
        QVERIFY(compositor);
        TestFrameSource lower(kBgra1080);
        TestFrameSource upper(caps);
        QVERIFY(compositor->configureDeckInput(1, lower.pipeline(), lower.appsink()));
        QVERIFY(compositor->configureDeckInput(0, upper.pipeline(), upper.appsink()));
        QVERIFY(lower.pushSolidBgra(Qt::blue));
        QVERIFY(upper.pushSolidBgra(Qt::red));
        QTRY_VERIFY_WITH_TIMEOUT(compositor->deckFrameReady(0) && compositor->deckFrameReady(1),
                                 30000);
        showDecks(*compositor.levels, 0, 1.0f, 1, 1.0f);
        const QImage image = settledPicture(*compositor);
        QVERIFY(!image.isNull());
        // Inside the fitted picture red; outside it the lower layer shows.
        QCOMPARE(image.pixel(picture.left(), picture.top()), qRgb(255, 0, 0));
        QCOMPARE(image.pixel(picture.right(), picture.bottom()), qRgb(255, 0, 0));
        if (picture.left() > 0)
            QCOMPARE(image.pixel(picture.left() - 1, picture.center().y()), qRgb(0, 0, 255));
        if (picture.right() < 1919)
            QCOMPARE(image.pixel(picture.right() + 1, picture.center().y()), qRgb(0, 0, 255));
        if (picture.top() > 0)
            QCOMPARE(image.pixel(picture.center().x(), picture.top() - 1), qRgb(0, 0, 255));
        if (picture.bottom() < 1079)
            QCOMPARE(image.pixel(picture.center().x(), picture.bottom() + 1), qRgb(0, 0, 255));
    }

    void ycbcrRangesAndMatricesGiveTheSameColour_data() {
        QTest::addColumn<QString>("caps");
        QTest::addColumn<uint>("planes");
        QTest::addColumn<int>("y");
        QTest::addColumn<int>("cb");
        QTest::addColumn<int>("cr");
        QTest::addColumn<QColor>("expected");
        const QString full = QStringLiteral("1:3:5:1");
        const QString limited = QStringLiteral("2:3:5:1");
        struct Colour {
            const char* name;
            int full[3];
            int limited[3];
            QColor rgb;
        };
        const Colour colours[] = {
            {"grey 85", {85, 128, 128}, {89, 128, 128}, QColor(85, 85, 85)},
            {"white", {255, 128, 128}, {235, 128, 128}, QColor(255, 255, 255)},
            {"black", {0, 128, 128}, {16, 128, 128}, QColor(0, 0, 0)},
            {"orange", {118, 92, 180}, {117, 96, 174}, QColor(200, 100, 50)},
            {"purple", {73, 137, 196}, {79, 136, 187}, QColor(180, 40, 90)},
        };
        for (const Colour& c : colours) {
            QTest::addRow("%s full", c.name) << ycbcrCaps(1920, 1080, full) << 2u << c.full[0]
                                             << c.full[1] << c.full[2] << c.rgb;
            QTest::addRow("%s limited", c.name)
                << ycbcrCaps(1920, 1080, limited) << 2u << c.limited[0] << c.limited[1]
                << c.limited[2] << c.rgb;
        }
        // The decoders' planar I420, read as it comes: Cb and Cr from their own planes.
        const QString i420 = QStringLiteral("I420");
        for (const Colour& c : {colours[3], colours[4]}) {
            QTest::addRow("%s full I420", c.name) << ycbcrCaps(1920, 1080, full, i420) << 3u
                                                  << c.full[0] << c.full[1] << c.full[2] << c.rgb;
            QTest::addRow("%s limited I420", c.name)
                << ycbcrCaps(1920, 1080, limited, i420) << 3u << c.limited[0] << c.limited[1]
                << c.limited[2] << c.rgb;
        }
        // An unknown matrix is BT.601 below 720 lines (this colour differs by 9 in red
        // between the two matrices).
        QTest::newRow("unknown matrix 576 lines") << ycbcrCaps(1024, 576, QStringLiteral("2:0:0:0"))
                                                  << 2u << 117 << 96 << 174 << QColor(191, 93, 53);
    }
    void ycbcrRangesAndMatricesGiveTheSameColour() {
        QFETCH(QString, caps);
        QFETCH(uint, planes);
        QFETCH(int, y);
        QFETCH(int, cb);
        QFETCH(int, cr);
        QFETCH(QColor, expected);
        auto compositor = startedCompositor();
        QVERIFY(compositor);
        TestFrameSource source(caps);
        QVERIFY(compositor->configureDeckInput(0, source.pipeline(), source.appsink()));
        QVERIFY(source.pushYcbcr(uint8_t(y),
                                 [&](int) { return std::make_pair(uint8_t(cb), uint8_t(cr)); }));
        QTRY_VERIFY_WITH_TIMEOUT(compositor->deckFrameReady(0), 30000);
        showDecks(*compositor.levels, 0, 1.0f, -1, 0.0f);
        const QImage picture = settledPicture(*compositor);
        QVERIFY(!picture.isNull());
        for (const QPoint& at : {QPoint(0, 0), QPoint(960, 540), QPoint(1919, 1079)})
            QVERIFY2(colorDistance(picture.pixel(at), expected) <= 1,
                     qPrintable(QColor(picture.pixel(at)).name()));
        // The appsink hands the frame over as preroll and again as a sample.
        const ProgramGpuCompositor::Statistics statistics = compositor->statistics();
        QVERIFY(statistics.ycbcrFramesUploaded >= 1);
        QCOMPARE(statistics.bgraFramesUploaded, 0u);
        QCOMPARE(statistics.inputTexturesAllocated, quint64(planes));
    }

    void oddYcbcrWidthUsesTheLastChromaColumn_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("planes");
        QTest::newRow("NV12") << QStringLiteral("NV12") << 2;
        QTest::newRow("I420") << QStringLiteral("I420") << 3;
    }
    void oddYcbcrWidthUsesTheLastChromaColumn() {
        QFETCH(QString, format);
        QFETCH(int, planes);
        auto compositor = startedCompositor();
        QVERIFY(compositor);
        TestFrameSource source(ycbcrCaps(1921, 1081, QStringLiteral("1:3:5:1"), format));
        // The log names the buffers for what holds them here.
        for (int plane = 0; plane < planes; ++plane)
            QTest::ignoreMessage(
                QtInfoMsg, qPrintable(QStringLiteral("CPU_COMPOSITOR_INPUT %1 1921 1081 plane %2 "
                                                     "shared-buffer")
                                          .arg(format)
                                          .arg(plane)));
        QVERIFY(compositor->configureDeckInput(0, source.pipeline(), source.appsink()));
        // Grey, except the last of the 961 chroma columns, which is strongly red.
        QVERIFY(source.pushYcbcr(128, [](int x) {
            return x == 960 ? std::make_pair(uint8_t(128), uint8_t(255))
                            : std::make_pair(uint8_t(128), uint8_t(128));
        }));
        QTRY_VERIFY_WITH_TIMEOUT(compositor->deckFrameReady(0), 30000);
        showDecks(*compositor.levels, 0, 1.0f, -1, 0.0f);
        const QImage picture = settledPicture(*compositor);
        QVERIFY(!picture.isNull());
        QCOMPARE(picture.pixel(0, 540), qRgb(128, 128, 128));
        QVERIFY(qRed(picture.pixel(1919, 540)) > 250);
        QVERIFY(qGreen(picture.pixel(1919, 540)) < 128);
    }

    void badDeckFrameReportsOnceAndRenderingGoesOn() {
        auto compositor = startedCompositor();
        QVERIFY(compositor);
        TestFrameSource grey(
            QStringLiteral("video/x-raw,format=GRAY8,width=64,height=36,framerate=25/1"));
        TestFrameSource red(kBgra1080);
        QVERIFY(compositor->configureDeckInput(0, grey.pipeline(), grey.appsink()));
        QVERIFY(compositor->configureDeckInput(1, red.pipeline(), red.appsink()));
        QVERIFY(grey.push(QByteArray(64 * 36, '\x80')));
        QVERIFY(red.pushSolidBgra(Qt::red));
        QTRY_VERIFY_WITH_TIMEOUT(compositor->deckFrameReady(0) && compositor->deckFrameReady(1),
                                 30000);
        showDecks(*compositor.levels, 0, 1.0f, 1, 1.0f);

        QString error;
        bool taken = false;
        QTRY_VERIFY_WITH_TIMEOUT(taken || (taken = compositor->takeRuntimeError(error)), 30000);
        QCOMPARE(error, QStringLiteral("Cannot map NV12/BGRA input frame"));
        error.clear();
        QVERIFY(!compositor->takeRuntimeError(error));
        // The program picture goes on, showing the good deck below the empty layer.
        QVERIFY(compositor->isAvailable());
        QCOMPARE(settledPicture(*compositor).pixel(960, 540), qRgb(255, 0, 0));

        // The deck's next good frame shows again.
        TestFrameSource green(kBgra1080);
        QVERIFY(compositor->configureDeckInput(0, green.pipeline(), green.appsink()));
        QVERIFY(green.pushSolidBgra(Qt::green));
        QTRY_VERIFY_WITH_TIMEOUT(compositor->deckFrameReady(0), 30000);
        QCOMPARE(settledPicture(*compositor).pixel(960, 540), qRgb(0, 255, 0));
    }

    void hugeDskFrameOnlyEmptiesItsLayer() {
        auto compositor = startedCompositor();
        QVERIFY(compositor);
        compositor->setBackgroundColor(0x0000ff);
        TestFrameSource huge(
            QStringLiteral("video/x-raw,format=BGRA,width=20000,height=2,framerate=25/1"));
        QVERIFY(compositor->configureDskInput(1, huge.pipeline(), huge.appsink()));
        QVERIFY(huge.pushSolidBgra(Qt::white));
        QTRY_VERIFY_WITH_TIMEOUT(compositor->dskFrameReady(1), 30000);
        QTest::ignoreMessage(QtWarningMsg, "CPU compositor DSK: Invalid video dimensions");
        QVERIFY(compositor->setDskLayers(1, 1.0f, -1, 0.0f));
        // The QTRY macros evaluate their condition more than once; take the flag once.
        bool taken = false;
        QTRY_VERIFY_WITH_TIMEOUT(taken || (taken = compositor->takeDskRenderError()), 30000);
        QVERIFY(!compositor->takeDskRenderError());
        QVERIFY(compositor->isAvailable());
        QString error;
        QVERIFY(!compositor->takeRuntimeError(error));
        QCOMPARE(settledPicture(*compositor).pixel(10, 10), qRgb(0, 0, 255));
    }

    // The picture shown `delay` late: every layer change, arrived frame and cleared frame shows
    // by the time it was made, in its order, never earlier; read by the time each rendered
    // frame shows, which load cannot move.
    void delayedPictureShowsEachChangeAtItsTime() {
        constexpr auto kDelay = std::chrono::milliseconds(300);
        auto compositor = startedCompositor();
        QVERIFY(compositor);
        TestFrameSource red(kBgra1080);
        TestFrameSource blue(kBgra1080);
        QVERIFY(compositor->configureDeckInput(0, red.pipeline(), red.appsink()));
        QVERIFY(compositor->configureDeckInput(1, blue.pipeline(), blue.appsink()));
        QVERIFY(red.pushSolidBgra(Qt::red));
        QTRY_VERIFY_WITH_TIMEOUT(compositor->deckFrameReady(0), 30000);
        showDecks(*compositor.levels, 0, 1.0f, -1, 0.0f);
        QCOMPARE(settledPicture(*compositor).pixel(5, 5), qRgb(255, 0, 0));
        auto now = [] { return tavrin::levels::rampClockNowNs(); };
        const int64_t redShown = now();
        compositor->setPresentationDelay(kDelay);
        QCOMPARE(compositor->presentationDelay(), std::chrono::nanoseconds(kDelay));

        // Each state stays until a picture of its time has been rendered, however slow the
        // render thread is: then every state below is seen at least once.
        auto shownFrom = [&](int64_t timeNs) {
            return QTest::qWaitFor(
                [&] {
                    const auto frames = compositor->renderedFrames();
                    return !frames.empty() && frames.back().timeNs > timeNs;
                },
                30000);
        };
        // Blue arrives on the lower deck, then is switched up; then cleared; then green comes.
        QVERIFY(blue.pushSolidBgra(Qt::blue));
        QTRY_VERIFY_WITH_TIMEOUT(compositor->deckFrameReady(1), 30000);
        QVERIFY(shownFrom(now()));
        const int64_t switchFrom = now();
        showDecks(*compositor.levels, 1, 1.0f, -1, 0.0f);
        const int64_t switchTo = now();
        QVERIFY(shownFrom(switchTo));
        const int64_t clearFrom = now();
        compositor->clearDeckFrame(1);
        const int64_t clearTo = now();
        QVERIFY(shownFrom(clearTo));
        const int64_t greenSent = now();
        QVERIFY(blue.pushSolidBgra(Qt::green));
        QTRY_VERIFY_WITH_TIMEOUT(compositor->deckFrameReady(1), 30000);
        const int64_t greenArrived = now();
        QTRY_VERIFY_WITH_TIMEOUT(
            compositor->renderedFrames().back().timeNs > greenArrived + 100'000'000, 30000);

        const int64_t readAt = now();
        int reds = 0, blues = 0, blacks = 0, greens = 0;
        for (const ProgramGpuCompositor::RenderedFrame& frame : compositor->renderedFrames()) {
            QVERIFY(frame.timeNs <= readAt - kDelay.count() * 1'000'000);
            if (frame.timeNs < redShown)
                continue;
            const QString at = QStringLiteral("%1 at %2 ms")
                                   .arg(frame.centre, 6, 16, QLatin1Char('0'))
                                   .arg((frame.timeNs - switchFrom) / 1000000);
            if (frame.timeNs < switchFrom) {
                QVERIFY2(frame.centre == 0xff0000, qPrintable(at));
                ++reds;
            } else if (frame.timeNs >= switchTo && frame.timeNs < clearFrom) {
                QVERIFY2(frame.centre == 0x0000ff, qPrintable(at));
                ++blues;
            } else if (frame.timeNs >= clearTo && frame.timeNs < greenSent) {
                QVERIFY2(frame.centre == 0x000000, qPrintable(at));
                ++blacks;
            } else if (frame.timeNs >= greenArrived) {
                QVERIFY2(frame.centre == 0x00ff00, qPrintable(at));
                ++greens;
            }
        }
        QVERIFY2(reds > 0 && blues > 0 && blacks > 0 && greens > 0,
                 qPrintable(QStringLiteral("red %1, blue %2, black %3, green %4 pictures")
                                .arg(reds)
                                .arg(blues)
                                .arg(blacks)
                                .arg(greens)));

        // Back to no delay: the newest state shows at once.
        compositor->setPresentationDelay(std::chrono::nanoseconds(0));
        showDecks(*compositor.levels, 0, 1.0f, -1, 0.0f);
        QCOMPARE(settledPicture(*compositor).pixel(5, 5), qRgb(255, 0, 0));
    }

    // A held-back frame is composed when its delay is up, not at the render tick after it: the
    // picture keeps the time it was held for, so the sound that waits as long meets it. Read by
    // the time each first picture of a frame shows, against the time the frame reached the sink;
    // the tick alone would make it late by half a tick (8 ms) on average.
    void heldBackFrameIsComposedWhenDue() {
        constexpr auto kDelay = std::chrono::milliseconds(100);
        constexpr int kFrames = 11;
        auto compositor = startedCompositor();
        QVERIFY(compositor);
        TestFrameSource deck(kBgra1080);
        QVERIFY(compositor->configureDeckInput(0, deck.pipeline(), deck.appsink()));
        QVERIFY(deck.pushSolidBgra(Qt::black));
        QTRY_VERIFY_WITH_TIMEOUT(compositor->deckFrameReady(0), 30000);
        showDecks(*compositor.levels, 0, 1.0f, -1, 0.0f);
        compositor->setPresentationDelay(kDelay);
        // When each frame reached the sink, just before the compositor takes it.
        struct Arrivals {
            std::mutex mutex;
            std::vector<int64_t> times;
        } arrivals;
        tavrin::test::PadProbe probe(deck.appsink(), "sink", GST_PAD_PROBE_TYPE_BUFFER,
                                     [&arrivals](GstPad*, GstPadProbeInfo*) {
                                         std::lock_guard lock(arrivals.mutex);
                                         arrivals.times.push_back(tavrin::levels::rampClockNowNs());
                                         return GST_PAD_PROBE_OK;
                                     });
        QVERIFY(probe.installed());
        // Red and green in turn, 40 ms apart, as a 25 frames a second clip comes.
        const QColor colours[2] = {Qt::red, Qt::green};
        const quint64 before =
            compositor->renderedFrames().empty() ? 0 : compositor->renderedFrames().back().number;
        for (int frame = 0; frame < kFrames; ++frame) {
            QVERIFY(deck.pushSolidBgra(colours[frame % 2]));
            QTest::qWait(40);
        }
        QTest::qWait(int(kDelay.count()) + 100);
        probe.remove();
        std::vector<int64_t> times;
        {
            std::lock_guard lock(arrivals.mutex);
            times = arrivals.times;
        }
        QCOMPARE(int(times.size()), kFrames);
        const std::vector<ProgramGpuCompositor::RenderedFrame> frames =
            compositor->renderedFrames(before);
        std::vector<double> lateMs;
        QStringList seen;
        for (int frame = 0; frame < kFrames; ++frame) {
            const uint32_t centre = frame % 2 ? 0x00ff00 : 0xff0000;
            const auto first = std::find_if(frames.begin(), frames.end(), [&](const auto& shown) {
                return shown.timeNs >= times[frame] && shown.centre == centre;
            });
            QVERIFY2(first != frames.end(), qPrintable(QStringLiteral("frame %1").arg(frame)));
            lateMs.push_back(double(first->timeNs - times[frame]) / 1e6);
            seen << QString::number(lateMs.back(), 'f', 1);
        }
        std::nth_element(lateMs.begin(), lateMs.begin() + kFrames / 2, lateMs.end());
        QVERIFY2(lateMs[kFrames / 2] < 4.0,
                 qPrintable(QStringLiteral("shown late by %1 ms").arg(seen.join(", "))));
    }

    // A deck taken off the picture and emptied lets go of the pictures the delay held back for
    // it once their time has passed, although no picture of it is drawn and none comes again.
    void emptiedDeckLetsGoOfHeldBackPictures() {
        auto compositor = startedCompositor();
        QVERIFY(compositor);
        compositor->setPresentationDelay(std::chrono::milliseconds(300));
        auto deck = std::make_unique<TestFrameSource>(kBgra1080);
        const auto liveFrames = deck->liveFrames();
        QVERIFY(compositor->configureDeckInput(0, deck->pipeline(), deck->appsink()));
        for (int i = 0; i < 4; ++i)
            QVERIFY(deck->pushSolidBgra(Qt::red));
        QTRY_VERIFY_WITH_TIMEOUT(compositor->deckFrameReady(0), 30000);
        QVERIFY(compositor->suspendDeckFrameUpdatesAndClear(0));
        // The deck's pipeline goes, and with it the last frame its sink kept: the deck's next
        // source takes its place.
        TestFrameSource next(kBgra1080);
        QVERIFY(compositor->configureDeckInput(0, next.pipeline(), next.appsink()));
        deck.reset();
        QTRY_COMPARE_WITH_TIMEOUT(liveFrames->load(), 0, 30000);
        QCOMPARE(settledPicture(*compositor).pixel(5, 5), qRgb(0, 0, 0));
    }

    void frameControlsEmptyAndGateTheLayer() {
        auto compositor = startedCompositor();
        QVERIFY(compositor);
        TestFrameSource red(kBgra1080);
        QVERIFY(!compositor->suspendDeckFrameUpdatesAndClear(0));
        QVERIFY(compositor->configureDeckInput(0, red.pipeline(), red.appsink()));
        QVERIFY(red.pushSolidBgra(Qt::red));
        QTRY_VERIFY_WITH_TIMEOUT(compositor->deckFrameReady(0), 30000);
        showDecks(*compositor.levels, 0, 1.0f, -1, 0.0f);
        QCOMPARE(settledPicture(*compositor).pixel(5, 5), qRgb(255, 0, 0));

        compositor->clearDeckFrame(0);
        QVERIFY(!compositor->deckFrameReady(0));
        QCOMPARE(settledPicture(*compositor).pixel(5, 5), qRgb(0, 0, 0));

        QVERIFY(red.pushSolidBgra(Qt::red));
        QTRY_VERIFY_WITH_TIMEOUT(compositor->deckFrameReady(0), 30000);
        QCOMPARE(settledPicture(*compositor).pixel(5, 5), qRgb(255, 0, 0));

        // Suspended: newer frames are dropped until updates are enabled again.
        QVERIFY(compositor->suspendDeckFrameUpdatesAndClear(0));
        QVERIFY(red.pushSolidBgra(Qt::red));
        QVERIFY(red.pushSolidBgra(Qt::red));
        QCOMPARE(settledPicture(*compositor).pixel(5, 5), qRgb(0, 0, 0));
        QVERIFY(!compositor->deckFrameReady(0));
        compositor->setDeckFrameUpdatesEnabled(0, true);
        QVERIFY(red.pushSolidBgra(Qt::red));
        QTRY_VERIFY_WITH_TIMEOUT(compositor->deckFrameReady(0), 30000);
    }

    // A picture is composed only when something it is made of changed: a new frame on a drawn
    // layer, a level, the background, a ramp in progress. In between, the same picture goes out
    // again under new frame numbers at the render pace, for the outputs that need a steady rate.
    void unchangedPictureIsPublishedAgainWithoutComposing() {
        auto compositor = startedCompositor();
        QVERIFY(compositor);
        const auto composed = [&] { return compositor->statistics().picturesComposed; };
        // Waits for `frames` more published frames; the pictures composed meanwhile.
        const auto composedOver = [&](quint64 frames) -> qint64 {
            const quint64 before = composed();
            const quint64 rendered = compositor->renderedFrameCount();
            if (!QTest::qWaitFor(
                    [&] { return compositor->renderedFrameCount() >= rendered + frames; }, 30000))
                return -1;
            return qint64(composed() - before);
        };
        QTRY_VERIFY_WITH_TIMEOUT(composed() > 0, 30000);
        QCOMPARE(composedOver(20), 0);
        QCOMPARE(settledPicture(*compositor).pixel(960, 540), qRgb(0, 0, 0));

        compositor->setBackgroundColor(0x204080);
        QCOMPARE(settledPicture(*compositor).pixel(960, 540), qRgb(0x20, 0x40, 0x80));
        QCOMPARE(composedOver(20), 0);

        TestFrameSource deck(kBgra1080);
        QVERIFY(compositor->configureDeckInput(0, deck.pipeline(), deck.appsink()));
        showDecks(*compositor.levels, 0, 1.0f, -1, 0.0f);
        QVERIFY(deck.pushSolidBgra(Qt::red));
        QTRY_COMPARE_WITH_TIMEOUT(settledPicture(*compositor).pixel(960, 540), qRgb(255, 0, 0),
                                  30000);
        QCOMPARE(composedOver(20), 0);
        // Each new frame is composed once, even one that looks the same.
        const quint64 beforeFrame = composed();
        QVERIFY(deck.pushSolidBgra(Qt::red));
        QTRY_VERIFY_WITH_TIMEOUT(composed() > beforeFrame, 30000);
        QCOMPARE(composedOver(20), 0);

        // A ramp in progress changes the picture at every frame; once it has ended, nothing. The
        // ramp outlasts the 20 frames even where a frame takes 150 ms to compose (the sanitizers
        // on a busy machine).
        const int64_t now = tavrin::levels::rampClockNowNs();
        setFtb(*compositor.levels, {0.0f, 1.0f, now, 3'000'000'000});
        const qint64 during = composedOver(20);
        QVERIFY2(during >= 15, qPrintable(QString::number(during)));
        QTRY_VERIFY_WITH_TIMEOUT(tavrin::levels::rampClockNowNs() > now + 3'100'000'000, 30000);
        QCOMPARE(settledPicture(*compositor).pixel(960, 540), qRgb(0x20, 0x40, 0x80));
        QCOMPARE(composedOver(20), 0);

        // Every published frame is a whole picture, the repeated ones too.
        QCOMPARE(compositor->statistics().outputSlotStalls, 0u);
        const auto frames = compositor->renderedFrames();
        QVERIFY(frames.size() > 20);
        QCOMPARE(frames.back().number, compositor->renderedFrameCount());
        QCOMPARE(frames.back().centre, 0x204080u);
    }

    void keptStillCapturesNeverStallRendering() {
        auto compositor = startedCompositor();
        QVERIFY(compositor);
        QTRY_VERIFY_WITH_TIMEOUT(compositor->renderedFrameCount() > 0, 30000);
        const auto captures = successiveCaptures(*compositor, 8);
        QCOMPARE(captures.size(), std::size_t(8));
        const quint64 rendered = compositor->renderedFrameCount();
        QTRY_VERIFY_WITH_TIMEOUT(compositor->renderedFrameCount() > rendered + 5, 30000);
        QCOMPARE(compositor->statistics().outputSlotStalls, 0u);
        QCOMPARE(captures.front()().size(), QSize(1920, 1080));
    }

    void stillCaptureBeforeTheFirstPictureIsEmpty() {
        ProgramGpuCompositor compositor(nullptr, nullptr, {1920, 1080});
        QVERIFY(!compositor.captureStillFrame());
        QVERIFY(compositor.stop());
    }

    void shutdownMayBeRepeated() {
        auto compositor = startedCompositor(3840, 2160);
        QVERIFY(compositor);
        QTRY_VERIFY_WITH_TIMEOUT(compositor->renderedFrameCount() > 0, 30000);
        QCOMPARE(compositor->captureStillFrame()().size(), QSize(3840, 2160));
        QVERIFY(compositor->prepareShutdown());
        QVERIFY(compositor->prepareShutdown());
        QVERIFY(!compositor->isAvailable());
        QVERIFY(compositor->stop());
        QVERIFY(compositor->stop());
        // The render thread has been joined: nothing can move the count any more.
        const quint64 rendered = compositor->renderedFrameCount();
        QVERIFY(compositor->stop());
        QCOMPARE(compositor->renderedFrameCount(), rendered);
    }
};

TAVRIN_TEST(TestProgramCompositor)
#include "tst_program_compositor.moc"
