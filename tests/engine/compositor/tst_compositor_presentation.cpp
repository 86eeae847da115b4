#include "common/tavrin_test.h"
#include "compositor_test_levels.h"
#include "compositor_test_source.h"

#include "compositor/program_gpu_compositor.h"

#include <QWidget>
#include <QtTest>

#include <memory>

using namespace tavrin::test::compositor;

namespace {

const QString kBgra1080 =
    QStringLiteral("video/x-raw,format=BGRA,width=1920,height=1080,framerate=25/1");

// A shown program surface and monitor surface, with a compositor presenting into both.
struct PresentedSurfaces {
    QWidget program;
    QWidget monitor;
    // The program's records the compositor draws from, written as the player writes them.
    std::shared_ptr<tavrin::levels::ProgramLevels> levels =
        std::make_shared<tavrin::levels::ProgramLevels>();
    std::unique_ptr<ProgramGpuCompositor> compositor;

    explicit PresentedSurfaces(QSize programSize) {
        program.resize(programSize);
        program.show();
        monitor.resize(320, 180);
        monitor.show();
        compositor = std::make_unique<ProgramGpuCompositor>(
            &program, &monitor, ProgramGpuCompositor::OutputGeometry{1920, 1080}, levels);
    }

    // Starts the compositor with a red frame ready on deck 0, not yet drawn.
    bool startWithRedDeck() {
        red = std::make_unique<TestFrameSource>(kBgra1080);
        return compositor->start()
               && compositor->configureDeckInput(0, red->pipeline(), red->appsink())
               && red->pushSolidBgra(Qt::red)
               && QTest::qWaitFor([&] { return compositor->deckFrameReady(0); }, 30000);
    }
    std::unique_ptr<TestFrameSource> red;
};

}  // namespace

class TestCompositorPresentation : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void programSurfaceShowsTheLetterboxedPicture() {
        PresentedSurfaces surfaces(QSize(2560, 1600));
        QWidget& program = surfaces.program;
        QWidget& monitor = surfaces.monitor;
        auto& compositor = surfaces.compositor;
        QVERIFY(surfaces.startWithRedDeck());
        showDecks(*surfaces.levels, 0, 1.0f, -1, 0.0f);

        // 1920x1080 on 2560x1600: a 2560x1440 picture with 80 px black bars above and below.
        QImage grab;
        QTRY_VERIFY_WITH_TIMEOUT(
            (grab = program.grab().toImage()).pixel(1280, 800) == qRgb(255, 0, 0), 30000);
        QCOMPARE(grab.size(), QSize(2560, 1600));
        QCOMPARE(grab.pixel(1280, 79), qRgb(0, 0, 0));
        QCOMPARE(grab.pixel(1280, 81), qRgb(255, 0, 0));
        QCOMPARE(grab.pixel(0, 800), qRgb(255, 0, 0));
        QCOMPARE(grab.pixel(2559, 800), qRgb(255, 0, 0));
        QCOMPARE(grab.pixel(1280, 1518), qRgb(255, 0, 0));
        QCOMPARE(grab.pixel(1280, 1520), qRgb(0, 0, 0));
        QCOMPARE(grab.pixel(0, 0), qRgb(0, 0, 0));
        QCOMPARE(grab.pixel(2559, 1599), qRgb(0, 0, 0));
        QVERIFY(compositor->presentedFrameCount() > 0);

        // The monitor surface shows the same picture at its own size.
        QTRY_VERIFY_WITH_TIMEOUT(monitor.grab().toImage().pixel(160, 90) == qRgb(255, 0, 0), 30000);
    }

    void scaledSurfacesKeepThePictureInPlace() {
        // Four quadrants of distinct colours: each lands where it belongs, the right way round,
        // on the letterboxed program surface (2560x1440 inside 2560x1600) and on the monitor.
        PresentedSurfaces surfaces(QSize(2560, 1600));
        auto& compositor = surfaces.compositor;
        QVERIFY(compositor->start());
        TestFrameSource source(kBgra1080);
        QVERIFY(compositor->configureDeckInput(0, source.pipeline(), source.appsink()));
        const QColor quadrants[2][2] = {{Qt::red, Qt::green}, {Qt::blue, Qt::white}};
        QVERIFY(source.pushBgra(
            [&](int x, int y) { return quadrants[y < 540 ? 0 : 1][x < 960 ? 0 : 1]; }));
        QTRY_VERIFY_WITH_TIMEOUT(compositor->deckFrameReady(0), 30000);
        showDecks(*surfaces.levels, 0, 1.0f, -1, 0.0f);
        const struct {
            QWidget* surface;
            QRect picture;
        } surfacesShown[] = {{&surfaces.program, QRect(0, 80, 2560, 1440)},
                             {&surfaces.monitor, QRect(0, 0, 320, 180)}};
        for (const auto& shown : surfacesShown) {
            const QRect& r = shown.picture;
            QTRY_VERIFY_WITH_TIMEOUT(
                shown.surface->grab().toImage().pixel(r.x() + r.width() / 4, r.y() + r.height() / 4)
                    == QColor(Qt::red).rgb(),
                30000);
            const QImage grab = shown.surface->grab().toImage();
            for (int row = 0; row < 2; ++row) {
                for (int column = 0; column < 2; ++column) {
                    const QPoint centre(r.x() + r.width() * (2 * column + 1) / 4,
                                        r.y() + r.height() * (2 * row + 1) / 4);
                    QCOMPARE(grab.pixel(centre), quadrants[row][column].rgb());
                }
            }
            // The edges of the picture are its own pixels, not blended into the bars.
            QCOMPARE(grab.pixel(r.left(), r.top()), quadrants[0][0].rgb());
            QCOMPARE(grab.pixel(r.right(), r.bottom()), quadrants[1][1].rgb());
        }
    }

    void pictureSizedSurfaceShowsThePictureAsComposed() {
        // A program surface of the output's own size is drawn from the composed picture itself.
        PresentedSurfaces surfaces(QSize(1920, 1080));
        QWidget& program = surfaces.program;
        QWidget& monitor = surfaces.monitor;
        auto& compositor = surfaces.compositor;
        QVERIFY(compositor->start());
        TestFrameSource source(kBgra1080);
        QVERIFY(compositor->configureDeckInput(0, source.pipeline(), source.appsink()));
        QVERIFY(
            source.pushBgra([](int x, int y) { return QColor(x % 256, y % 256, (x ^ y) % 256); }));
        QTRY_VERIFY_WITH_TIMEOUT(compositor->deckFrameReady(0), 30000);
        showDecks(*surfaces.levels, 0, 1.0f, -1, 0.0f);
        QTRY_VERIFY_WITH_TIMEOUT(
            program.grab().toImage().pixel(300, 200) == qRgb(300 % 256, 200, (300 ^ 200) % 256),
            30000);
        const auto capture = compositor->captureStillFrame();
        QVERIFY(capture);
        const QImage composed = capture().convertToFormat(QImage::Format_RGB32);
        const QImage shown = program.grab().toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(shown.size(), composed.size());
        QVERIFY(shown == composed);

        // New pictures keep coming while the view holds the one it shows: the compositor is
        // never short of a slot for them, and each reaches the view and the monitor.
        const quint64 stalls = compositor->statistics().outputSlotStalls;
        for (int frame = 0; frame < 30; ++frame) {
            const QColor colour = frame % 2 ? QColor(0, 0, 255) : QColor(0, 255, 0);
            QVERIFY(source.pushSolidBgra(colour));
            QTRY_COMPARE_WITH_TIMEOUT(program.grab().toImage().pixel(960, 540), colour.rgb(),
                                      30000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(monitor.grab().toImage().pixel(160, 90), qRgb(0, 0, 255), 30000);
        QCOMPARE(compositor->statistics().outputSlotStalls, stalls);

        // The shown picture outlives the compositor without holding it up.
        surfaces.compositor.reset();
        QVERIFY(!program.grab().toImage().isNull());
    }

    void hiddenSurfaceStopsPresenting_data() {
        QTest::addColumn<bool>("zeroSize");
        QTest::newRow("hidden window") << false;
        QTest::newRow("zero-size surface") << true;
    }
    void hiddenSurfaceStopsPresenting() {
        QFETCH(bool, zeroSize);
        PresentedSurfaces surfaces(QSize(640, 360));
        QWidget& program = surfaces.program;
        auto& compositor = surfaces.compositor;
        QVERIFY(compositor->start());
        // A long fade over a coloured background: a new picture every frame.
        compositor->setBackgroundColor(0x204080);
        setFtb(*surfaces.levels, {0.0f, 1.0f, tavrin::levels::rampClockNowNs(), 600'000'000'000});
        QTRY_VERIFY_WITH_TIMEOUT(compositor->presentedFrameCount() > 1, 30000);

        if (zeroSize)
            program.resize(0, 360);
        else
            program.hide();
        // Once the surface update has seen it, rendered frames go by without a presentation; a
        // surface that kept presenting never gets there.
        quint64 presented = 0;
        QVERIFY(QTest::qWaitFor(
            [&] {
                presented = compositor->presentedFrameCount();
                const quint64 rendered = compositor->renderedFrameCount();
                return QTest::qWaitFor(
                           [&] { return compositor->renderedFrameCount() > rendered + 5; }, 30000)
                       && compositor->presentedFrameCount() == presented;
            },
            30000));
        // From then on the count stands still while the render loop and the monitor go on.
        const quint64 rendered = compositor->renderedFrameCount();
        QTRY_VERIFY_WITH_TIMEOUT(compositor->renderedFrameCount() > rendered + 5, 30000);
        QCOMPARE(compositor->presentedFrameCount(), presented);

        if (zeroSize)
            program.resize(640, 360);
        else
            program.show();
        QTRY_VERIFY_WITH_TIMEOUT(compositor->presentedFrameCount() > presented, 30000);
    }

    // An unchanged picture is drawn once; it is drawn again for a new surface size, and a new
    // picture is drawn as it comes.
    void unchangedPictureIsPresentedOnce() {
        PresentedSurfaces surfaces(QSize(640, 360));
        QWidget& program = surfaces.program;
        auto& compositor = surfaces.compositor;
        compositor->setBackgroundColor(0x204080);
        QVERIFY(compositor->start());
        QTRY_COMPARE_WITH_TIMEOUT(program.grab().toImage().pixel(320, 180), qRgb(0x20, 0x40, 0x80),
                                  30000);
        const quint64 presented = compositor->presentedFrameCount();
        QVERIFY(presented > 0);
        const quint64 rendered = compositor->renderedFrameCount();
        QTRY_VERIFY_WITH_TIMEOUT(compositor->renderedFrameCount() > rendered + 30, 30000);
        QCOMPARE(compositor->presentedFrameCount(), presented);

        program.resize(800, 450);
        QTRY_VERIFY_WITH_TIMEOUT(compositor->presentedFrameCount() > presented, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(program.grab().toImage().pixel(799, 449), qRgb(0x20, 0x40, 0x80),
                                  30000);

        compositor->setBackgroundColor(0x802040);
        QTRY_COMPARE_WITH_TIMEOUT(program.grab().toImage().pixel(400, 225), qRgb(0x80, 0x20, 0x40),
                                  30000);
    }

    // A program with nothing on it on a black background is shown black without a picture of
    // its own; what comes on after it is shown again.
    void blankProgramShowsBlackAndThenTheNextPicture() {
        PresentedSurfaces surfaces(QSize(640, 360));
        QWidget& program = surfaces.program;
        QWidget& monitor = surfaces.monitor;
        auto& compositor = surfaces.compositor;
        QVERIFY(surfaces.startWithRedDeck());
        for (int round = 0; round < 2; ++round) {
            showDecks(*surfaces.levels, 0, 1.0f, -1, 0.0f);
            QTRY_COMPARE_WITH_TIMEOUT(program.grab().toImage().pixel(320, 180), qRgb(255, 0, 0),
                                      30000);
            QTRY_COMPARE_WITH_TIMEOUT(monitor.grab().toImage().pixel(160, 90), qRgb(255, 0, 0),
                                      30000);
            const quint64 presented = compositor->presentedFrameCount();
            showDecks(*surfaces.levels, -1, 0.0f, -1, 0.0f);
            QTRY_VERIFY_WITH_TIMEOUT(compositor->presentedFrameCount() > presented, 30000);
            QTRY_COMPARE_WITH_TIMEOUT(program.grab().toImage().pixel(320, 180), qRgb(0, 0, 0),
                                      30000);
            const QImage black = program.grab().toImage();
            for (const QPoint& at : {QPoint(0, 0), QPoint(639, 359), QPoint(320, 0)})
                QCOMPARE(black.pixel(at), qRgb(0, 0, 0));
            QTRY_COMPARE_WITH_TIMEOUT(monitor.grab().toImage().pixel(160, 90), qRgb(0, 0, 0),
                                      30000);
        }
    }

    void destroyedSurfaceIsNeverReached() {
        auto program = std::make_unique<QWidget>();
        program->resize(320, 180);
        program->show();
        auto compositor = std::make_unique<ProgramGpuCompositor>(
            program.get(), nullptr, ProgramGpuCompositor::OutputGeometry{1920, 1080});
        QVERIFY(compositor->start());
        QTRY_VERIFY_WITH_TIMEOUT(compositor->presentedFrameCount() > 0, 30000);
        // The surface widget goes first, as when a window closes before the player.
        program.reset();
        const quint64 rendered = compositor->renderedFrameCount();
        QTRY_VERIFY_WITH_TIMEOUT(compositor->renderedFrameCount() > rendered + 3, 30000);
        compositor.reset();
    }
};

TAVRIN_TEST(TestCompositorPresentation)
#include "tst_compositor_presentation.moc"
