// IN and OUT points set in EDIT on the frames the EDIT monitor shows, then played on air: the
// program output begins with the IN frame and, with end mode PAUSE, holds the OUT frame, at every
// usual frame rate. The clip's pictures carry their frame numbers.
#include "common/counter_clip.h"
#include "common/tavrin_test.h"
#include "program_playout_composition.h"

#include "edit/edit_panel.h"
#include "edit/edit_session_controller.h"
#include "frame/ui_language_manager.h"
#include "levels/level_ramp.h"
#include "player/dual_deck_player.h"

#include <gst/gst.h>

#include <QPushButton>
#include <QtTest>

#include <functional>
#include <memory>

using namespace tavrin::test::onair;

namespace {

// The frame number a picture shows once it has stopped changing, read through the grabbers
// `grabber` hands out; -1 when it does not settle.
int settledFrameOf(const std::function<std::function<QImage()>()>& grabber) {
    int shown = -1;
    int previous = -2;
    const bool settled = QTest::qWaitFor(
        [&] {
            const std::function<QImage()> grab = grabber();
            shown = grab ? tavrin::test::counterFrameNumber(grab()) : -1;
            const bool same = shown >= 0 && shown == previous;
            previous = shown;
            return same;
        },
        20000);
    return settled ? shown : -1;
}

// The EDIT deck beside the ON AIR composition, on its model and playlist panel.
struct EditDeck {
    explicit EditDeck(PlayoutComposition& c)
        : panel(std::make_unique<EditPanel>(&c.messages)),
          session(std::make_unique<EditSessionController>(panel.get(), c.playlistPanel, &c.model,
                                                          nullptr, nullptr)) {
        session->refreshWindowHandle();
    }
    ~EditDeck() {
        session->requestShutdown();
        QTRY_VERIFY_WITH_TIMEOUT(session->shutdownComplete(), 20000);
    }

    int settledFrame() {
        return settledFrameOf([this] { return session->editPlayer().captureStillFrame(); });
    }

    // Frame steps from the frame shown onto `frame`.
    bool goTo(int frame) {
        const int shown = settledFrame();
        if (shown < 0)
            return false;
        if (shown != frame)
            session->stepFrames(frame - shown);
        return QTest::qWaitFor([&] { return settledFrame() == frame; }, 20000);
    }

    std::unique_ptr<EditPanel> panel;
    std::unique_ptr<EditSessionController> session;
};

}  // namespace

class TestEditPointsOnAir : public QObject {
    Q_OBJECT

    std::unique_ptr<tavrin::UiLanguageManager> language_;

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        language_ = std::make_unique<tavrin::UiLanguageManager>(QCoreApplication::instance());
        QVERIFY(language_->setLanguage(tavrin::UiLanguage::English));
    }

    // Rows marked "whole ms" put the OUT frame's start exactly on a millisecond, as every frame
    // at 25 and 50 fps is; the others start inside the millisecond the OUT time rounds up to.
    void editPointsAreTheFirstAndTheHeldFrame_data() {
        QTest::addColumn<int>("numerator");
        QTest::addColumn<int>("denominator");
        QTest::addColumn<int>("inFrame");
        QTest::addColumn<int>("outFrame");
        QTest::newRow("23.976 fps, OUT on a whole ms") << 24000 << 1001 << 25 << 72;
        QTest::newRow("23.976 fps") << 24000 << 1001 << 24 << 65;
        QTest::newRow("25 fps") << 25 << 1 << 30 << 70;
        QTest::newRow("29.97 fps") << 30000 << 1001 << 31 << 80;
        QTest::newRow("29.97 fps, OUT on a whole ms") << 30000 << 1001 << 30 << 90;
        QTest::newRow("50 fps") << 50 << 1 << 55 << 130;
        QTest::newRow("59.94 fps") << 60000 << 1001 << 60 << 133;
        QTest::newRow("59.94 fps, OUT on a whole ms") << 60000 << 1001 << 61 << 120;
    }

    void editPointsAreTheFirstAndTheHeldFrame() {
        QFETCH(int, numerator);
        QFETCH(int, denominator);
        QFETCH(int, inFrame);
        QFETCH(int, outFrame);
        const QString clip = tavrin::test::counterClip(numerator, denominator);
        QVERIFY(!clip.isEmpty());
        PlayoutComposition c;
        PlaylistItemSettings settings = playSettings(PlaylistEndMode::Pause);
        const quint64 item = c.addItem(1, clip, PlaylistMediaType::Video, settings);

        {
            EditDeck edit(c);
            QVERIFY(c.select(item));
            edit.session->loadSelectedItem();
            QVERIFY(QTest::qWaitFor(
                [&] {
                    return edit.session->lastStatus().startsWith(QStringLiteral("EDIT loaded | "))
                           && !edit.session->editPlayer().isBusy();
                },
                20000));
            QVERIFY(edit.goTo(inFrame));
            edit.session->setInPoint();
            QVERIFY(edit.goTo(outFrame));
            edit.session->setOutPoint();
        }
        settings = c.model.itemState(item)->settings;
        QCOMPARE(settings.inPointMs,
                 tavrin::test::counterFrameStartMs(inFrame, numerator, denominator));
        QVERIFY(settings.outPointMs);
        QCOMPARE(*settings.outPointMs,
                 tavrin::test::counterFrameStartMs(outFrame, numerator, denominator));

        QVERIFY(c.select(item));
        QVERIFY(c.waitFor([&] {
            return c.model.cueItemId() == item && c.model.cueState() == PlaylistCueState::Ready;
        }));
        const quint64 before = c.lastRenderedFrame();
        QVERIFY(before > 0);
        c.button(QStringLiteral("playlistOnAirButton"))->click();
        QCOMPARE(c.model.onAirItemId(), item);
        // Nothing was on air: the pictures up to the cut are black; the first one after it is
        // the IN frame (its colour tells the frame number modulo 7).
        QCOMPARE(c.firstCounterColourAfter(before), tavrin::test::counterColourCode(inFrame));

        QVERIFY(c.waitFor(
            [&] {
                return !c.logLines(
                             QStringLiteral("AUTO PROGRAM completion item=%1 endMode=1").arg(item))
                            .isEmpty();
            },
            20000));
        QVERIFY(!c.controller->programIsPlaying());
        // The program picture leaves with the sound, the output's latency after the deck plays
        // it: when the end is reported, the last frames are still on their way out. The held
        // picture is judged once the output shows the moment the deck was paused, and from then
        // on every picture is the OUT frame.
        const qint64 pausedNs = tavrin::levels::rampClockNowNs();
        quint64 heldFrom = 0;
        QVERIFY(c.waitFor([&] {
            for (const auto& frame : c.controller->player()->renderedFrames()) {
                if (frame.timeNs >= pausedNs) {
                    heldFrom = frame.number;
                    return true;
                }
            }
            return false;
        }));
        const auto programPicture = [&] { return c.controller->player()->captureStillFrame(); };
        QCOMPARE(settledFrameOf(programPicture), outFrame);
        // It stays on the OUT frame.
        QTest::qWait(300);
        QCOMPARE(settledFrameOf(programPicture), outFrame);
        for (const auto& frame : c.controller->player()->renderedFrames()) {
            if (frame.number >= heldFrom)
                QCOMPARE(tavrin::test::counterColourCodeOf(frame.centre),
                         tavrin::test::counterColourCode(outFrame));
        }
        QCOMPARE(c.model.onAirItemId(), item);
    }
};

TAVRIN_TEST(TestEditPointsOnAir)
#include "tst_edit_points_on_air.moc"
