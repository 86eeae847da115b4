#include "common/counter_clip.h"
#include "common/tavrin_test.h"
#include "fade_readings.h"
#include "program_playout_composition.h"

#include "frame/ui_language_manager.h"
#include "levels/level_ramp.h"
#include "player/dual_deck_player_impl.h"

#include <gst/gst.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPointF>
#include <QPushButton>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>
#include <QVariantAnimation>
#include <QtTest>

#include <algorithm>
#include <cmath>

using namespace tavrin::test::onair;
using DskStatus = DskPlayback::Status;
using Frames = std::vector<ProgramGpuCompositor::RenderedFrame>;
using Levels = ProgramGpuCompositor::Levels;
constexpr qint64 kMs = 1000000;
// One frame at 25 fps.
constexpr qint64 kFrameNs = 40 * kMs;

namespace {

struct Grab {
    qint64 ms = 0;
    QColor colour;
};

// The centre of the colour bars is their green bar; the ON AIR item under them is red.
bool showsBars(const QColor& colour) {
    return colour.isValid() && colour.green() > 150 && colour.red() < 80;
}

bool showsBlue(const QColor& colour) {
    return colour.isValid() && colour.blue() > 200 && colour.red() < 60 && colour.green() < 60;
}

bool showsGreen(const QColor& colour) {
    return colour.isValid() && colour.green() > 200 && colour.red() < 60 && colour.blue() < 60;
}

bool showsRedOnly(const QColor& colour) {
    return colour.isValid() && colour.red() > 200 && colour.green() < 25;
}

// Grabs the ON AIR monitor every 50 ms for `ms`, with the time since `since` of each grab.
QList<Grab> grabFor(PlayoutComposition& c, const QElapsedTimer& since, int ms,
                    const std::function<void(qint64)>& each = {}) {
    QList<Grab> grabs;
    QElapsedTimer running;
    running.start();
    qint64 nextAt = 0;
    c.waitFor(
        [&] {
            if (running.elapsed() >= nextAt) {
                grabs.append({since.elapsed(), c.monitorCentre()});
                if (each)
                    each(running.elapsed());
                nextAt += 50;
            }
            return running.elapsed() >= ms;
        },
        ms + 5000);
    return grabs;
}

QString copyOf(const QString& source, const QString& name) {
    const QString path = QDir(tavrin::test::scratchDirectory()).filePath(name);
    QFile::remove(path);
    return QFile::copy(source, path) ? path : QString();
}

QVariantAnimation* animation(PlayoutComposition& c, const char* name) {
    return c.controller->findChild<QVariantAnimation*>(QLatin1String(name));
}

quint64 lastFrameNumber(PlayoutComposition& c) {
    const Frames frames = c.controller->player()->renderedFrames();
    return frames.empty() ? 0 : frames.back().number;
}

// The DSK's opacity in a picture; 0 without it.
double dskShown(const Levels& l) {
    return l.upperDsk >= 0 ? double(l.upperDskOpacity) : 0.0;
}

// The log line of a DSK item's pass ending by `mode`.
QString dskCompletion(quint64 item, PlaylistEndMode mode) {
    return QStringLiteral("AUTO DSK completion item=%1 endMode=%2").arg(item).arg(int(mode));
}

// Plays the item `passes` times, then pauses it.
void repeatThenPause(PlaylistItemSettings& settings, int passes) {
    settings.endMode = PlaylistEndMode::Repeat;
    settings.repeatCount = passes;
    settings.repeatEndMode = PlaylistRepeatEndMode::Pause;
}

// The DSK pictures from `before` on by their colour codes, each run of one code with the time it
// began; a picture without the DSK counts as code -1 when `hidden`, else is passed over.
struct CodeRun {
    int code = 0;
    qint64 fromNs = 0;
};
std::vector<CodeRun> codeRuns(DualDeckPlayer& player, quint64 before, bool hidden) {
    std::vector<CodeRun> runs;
    for (const auto& frame : player.renderedFrames(before)) {
        if (!hidden && dskShown(frame.levels) <= 0.0)
            continue;
        const int code =
            dskShown(frame.levels) > 0.0 ? tavrin::test::counterColourCodeOf(frame.centre) : -1;
        if (code != 0 && (runs.empty() || runs.back().code != code))
            runs.push_back({code, frame.timeNs});
    }
    return runs;
}

// Empty when the DSK fades out on one line of `fadeOutMs` that ends within a frame of `end`, and
// nothing of it shows from a frame after the end on; else what is wrong.
QString fadedOutAtTheEnd(const Frames& frames, int fadeOutMs, const DueSpan& end) {
    const PictureFade pictures =
        readPictureFade(frames, fadeOutMs * kMs, [](const Levels& l) { return 1.0 - dskShown(l); });
    if (const QString problem = pictureFadeProblem(pictures); !problem.isEmpty())
        return problem;
    const qint64 goneNs = pictures.startNs + fadeOutMs * kMs;
    if (goneNs < end.earliestNs - kFrameNs || goneNs > end.latestNs + kFrameNs)
        return QStringLiteral("gone %1 ms after the earliest end, %2 ms after the latest")
            .arg((goneNs - end.earliestNs) / kMs)
            .arg((goneNs - end.latestNs) / kMs);
    for (const auto& frame : frames) {
        if (frame.timeNs >= end.latestNs + kFrameNs && dskShown(frame.levels) > 0.0)
            return QStringLiteral("opacity %1 shown %2 ms after the latest end")
                .arg(dskShown(frame.levels))
                .arg((frame.timeNs - end.latestNs) / kMs);
    }
    return {};
}

}  // namespace

// The DSK layer on the real ON AIR composition: bars keyed over the red ON AIR item, measured on
// grabs of the ON AIR monitor.
class TestProgramPlayoutDsk : public QObject {
    Q_OBJECT

    std::unique_ptr<tavrin::UiLanguageManager> language_;
    QString red_;
    QString blue_;
    QString green_;
    QString bars_;

    // Bars still: IN 0, OUT 3000, fade-out 1000 ms, plays at once and pauses at the end.
    static PlaylistItemSettings barsSettings() {
        PlaylistItemSettings s = playSettings(PlaylistEndMode::Pause);
        s.inPointMs = 0;
        s.outPointMs = 3000;
        s.fadeOutEnabled = true;
        s.fadeOutDurationMs = 1000;
        return s;
    }

    bool redOnAir(PlayoutComposition& c) {
        const quint64 red =
            c.addItem(1, red_, PlaylistMediaType::Video, playSettings(PlaylistEndMode::Pause));
        if (!c.select(red) || !c.cueReady(red))
            return false;
        c.button(QStringLiteral("playlistOnAirButton"))->click();
        const bool shown = c.model.onAirItemId() == red
                           && c.waitFor([&] { return showsRedOnly(c.monitorCentre()); });
        if (!shown)
            qInfo("ON AIR item %llu shows %s", c.model.onAirItemId(),
                  qPrintable(c.monitorCentre().name()));
        return shown;
    }

    // Sends the item with the DSK button and waits until it is ON and its picture shows.
    bool dskOn(PlayoutComposition& c, quint64 itemId) {
        if (!c.select(itemId))
            return false;
        c.button(QStringLiteral("dskOnButton"))->click();
        return c.waitFor([&] { return c.model.dskItemId() == itemId; })
               && c.waitFor([&] { return showsBars(c.monitorCentre()); });
    }

    // Cues the item on the DSK (not ON) and waits until it is ready.
    bool cuedOnDsk(PlayoutComposition& c, quint64 itemId) {
        const auto item = c.model.itemState(itemId);
        return item && c.select(itemId) && c.controller->cuePlaylistItemToDsk(*item, false)
               && c.waitFor(
                   [&] { return c.controller->player()->dskCueStatus() == DskStatus::Ready; });
    }

    // Adds the clip with `settings`, cues it on the DSK and turns it ON with the button; the
    // item, or 0 when it did not go ON. `before` is the last picture rendered before.
    quint64 clipOnDsk(PlayoutComposition& c, const QString& clip,
                      const PlaylistItemSettings& settings, quint64& before) {
        const quint64 item = c.addItem(1, clip, PlaylistMediaType::Video, settings);
        if (!cuedOnDsk(c, item))
            return 0;
        before = lastFrameNumber(c);
        c.button(QStringLiteral("dskOnButton"))->click();
        return c.model.dskItemId() == item ? item : 0;
    }

    QString dskTip(PlayoutComposition& c) {
        return c.button(QStringLiteral("dskOnButton"))->toolTip();
    }

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        language_ = std::make_unique<tavrin::UiLanguageManager>(QCoreApplication::instance());
        QVERIFY(language_->setLanguage(tavrin::UiLanguage::English));
        // Long enough to play under every case: a paused program deck sends no new frames.
        red_ =
            makeMatroskaClip(QStringLiteral("red440-long.mkv"), QStringLiteral("red"), 440, 20.0);
        blue_ = makeMatroskaClip(QStringLiteral("blue1k.mkv"), QStringLiteral("blue"), 1000, 5.0);
        green_ =
            makeMatroskaClip(QStringLiteral("green660.mkv"), QStringLiteral("green"), 660, 5.0);
        bars_ = makeBars(QStringLiteral("bars.png"));
        QVERIFY(!red_.isEmpty() && !blue_.isEmpty() && !green_.isEmpty() && !bars_.isEmpty());
    }

    // With nothing prepared the button sends the selection with ON queued and the layer turns
    // ON by itself; a second click while it prepares cancels; a ready item turns ON at once.
    void buttonQueuesOnCancelsAndTakesReadyItem() {
        PlayoutComposition c;
        QVERIFY(redOnAir(c));
        const quint64 bars = c.addItem(1, bars_, PlaylistMediaType::StillImage, barsSettings());
        QVERIFY(c.select(bars));
        QPushButton* dsk = c.button(QStringLiteral("dskOnButton"));
        QVERIFY(dsk->isEnabled());

        // Two clicks with no poll between: the second always finds the first one's preparation.
        dsk->click();
        QVERIFY2(dskTip(c).startsWith(QLatin1String("DSK ON queued: bars.png")),
                 qPrintable(dskTip(c)));
        dsk->click();
        QCOMPARE(c.controller->player()->dskCueStatus(), DskStatus::Idle);
        QCOMPARE(c.controller->player()->dskStatus(), DskStatus::Idle);
        QVERIFY(!dsk->isChecked());
        QCOMPARE(dskTip(c), QStringLiteral("Send the selected playlist item to DSK"));

        dsk->click();
        QVERIFY(c.waitFor([&] { return c.model.dskItemId() == bars; }));
        QVERIFY(dsk->isChecked());
        QVERIFY(c.waitFor([&] { return showsBars(c.monitorCentre()); }));

        // OFF (fading), then the same item prepared without a queued ON: one click shows it.
        dsk->click();
        QVERIFY(c.waitFor([&] { return c.model.dskItemId() == 0; }));
        const auto item = c.model.itemState(bars);
        QVERIFY(item);
        QVERIFY(c.controller->cuePlaylistItemToDsk(*item, false));
        QVERIFY(
            c.waitFor([&] { return c.controller->player()->dskCueStatus() == DskStatus::Ready; }));
        QVERIFY(!dsk->isChecked());
        dsk->click();
        QCOMPARE(c.model.dskItemId(), bars);
        QCOMPARE(c.controller->player()->dskStatus(), DskStatus::OnAir);
        QVERIFY(dsk->isChecked());
        QVERIFY(c.waitFor([&] { return showsBars(c.monitorCentre()); }));
    }

    // OFF fades the bars from where they are to nothing over the item's fade-out, then clears
    // the layer; clicks during the fade change nothing.
    void offFadesOutThenClears() {
        PlayoutComposition c;
        QVERIFY(redOnAir(c));
        PlaylistItemSettings settings = barsSettings();
        settings.outPointMs.reset();
        const quint64 bars = c.addItem(1, bars_, PlaylistMediaType::StillImage, settings);
        const int base = c.monitorCentre().green();
        QVERIFY(dskOn(c, bars));
        const int full = c.monitorCentre().green();
        QVariantAnimation* fade = animation(c, "dskFadeOutAnimation");
        QVERIFY(fade);
        const quint64 before = lastFrameNumber(c);

        QPushButton* dsk = c.button(QStringLiteral("dskOnButton"));
        QElapsedTimer since;
        qint64 startedAt = -1;
        qint64 finishedAt = -1;
        int starts = 0;
        bool wentBack = false;
        int lastTime = 0;
        connect(fade, &QVariantAnimation::stateChanged, this, [&](QAbstractAnimation::State state) {
            if (state != QAbstractAnimation::Running)
                return;
            ++starts;
            if (startedAt < 0)
                startedAt = since.elapsed();
        });
        connect(fade, &QVariantAnimation::finished, this, [&] { finishedAt = since.elapsed(); });
        // Also when a check below fails: the animation outlives this function's locals.
        const auto disconnectFade = qScopeGuard([&] { disconnect(fade, nullptr, this, nullptr); });
        since.start();
        dsk->click();
        QCOMPARE(fade->state(), QAbstractAnimation::Running);
        QCOMPARE(fade->startValue().toDouble(), 1.0);
        QCOMPARE(fade->duration(), 1000);
        QVERIFY(dsk->isChecked());
        bool clickedDuringFade = false;
        const QList<Grab> grabs = grabFor(c, since, 2000, [&](qint64 at) {
            if (fade->state() == QAbstractAnimation::Running) {
                wentBack = wentBack || fade->currentTime() < lastTime;
                lastTime = fade->currentTime();
            }
            if (!clickedDuringFade && at >= 400) {
                clickedDuringFade = true;
                dsk->click();
                QVERIFY(dsk->isChecked());
                QCOMPARE(fade->state(), QAbstractAnimation::Running);
                QCOMPARE(c.model.dskItemId(), bars);
            }
        });
        QVERIFY(clickedDuringFade);
        disconnect(fade, nullptr, this, nullptr);

        // The fade runs its 1000 ms from the click, undisturbed by the click in between: it
        // starts once and its time never goes back. A loaded machine only ticks it late, so
        // its length is bounded below only.
        QVERIFY(startedAt >= 0 && finishedAt >= 0);
        QCOMPARE(starts, 1);
        QVERIFY(!wentBack);
        QVERIFY2(finishedAt - startedAt >= 1000,
                 qPrintable(QStringLiteral("%1 to %2").arg(startedAt).arg(finishedAt)));
        // The pictures, by their own time, lie on one line of 1000 ms: the click in between
        // changed nothing on the output. The bars fade with them.
        const Frames frames = c.controller->player()->renderedFrames(before);
        const PictureFade pictures = readPictureFade(
            frames, 1000 * kMs, [](const Levels& l) { return 1.0 - l.upperDskOpacity; });
        QVERIFY2(pictureFadeProblem(pictures).isEmpty(), qPrintable(pictureFadeProblem(pictures)));
        for (const auto& frame : frames) {
            if (frame.levels.upperDsk < 0)
                continue;
            const double shown =
                double(int((frame.centre >> 8) & 0xff) - base) / double(full - base);
            QVERIFY2(std::abs(shown - frame.levels.upperDskOpacity) <= 0.04,
                     qPrintable(QStringLiteral("shown %1 at opacity %2")
                                    .arg(shown)
                                    .arg(frame.levels.upperDskOpacity)));
        }
        QVERIFY(grabs.last().colour.green() <= base + 4);

        QCOMPARE(c.model.dskItemId(), quint64(0));
        QCOMPARE(c.controller->player()->dskStatus(), DskStatus::Idle);
        QVERIFY(!dsk->isChecked());
    }

    // The DSK's fade-in runs on the media side: with the GUI thread blocked for 600 ms in the
    // middle, every picture still shows the opacity of its own time on one line of 1000 ms.
    void fadeInRunsOnTheMediaClock() {
        PlayoutComposition c;
        QVERIFY(redOnAir(c));
        PlaylistItemSettings settings = barsSettings();
        settings.outPointMs.reset();
        settings.fadeInEnabled = true;
        settings.fadeInDurationMs = 1000;
        const quint64 bars = c.addItem(1, bars_, PlaylistMediaType::StillImage, settings);
        QVERIFY(c.select(bars));
        QVariantAnimation* fade = animation(c, "dskFadeInAnimation");
        QVERIFY(fade);
        const std::shared_ptr<GuiBlock> block = blockGuiThreadOnceRunning(fade, 250, 600);
        const quint64 before = lastFrameNumber(c);
        c.button(QStringLiteral("dskOnButton"))->click();
        QVERIFY(c.waitFor([&] { return block->done() && showsBars(c.monitorCentre()); }));
        QVERIFY(c.waitFor([&] {
            const Frames frames = c.controller->player()->renderedFrames(before);
            return !frames.empty() && frames.back().levels.upperDskOpacity >= 1.0f;
        }));
        const PictureFade pictures = readPictureFade(
            c.controller->player()->renderedFrames(before), 1000 * kMs,
            [](const Levels& l) { return l.upperDsk >= 0 ? double(l.upperDskOpacity) : 0.0; },
            block.get());
        QVERIFY2(pictureFadeProblem(pictures).isEmpty(), qPrintable(pictureFadeProblem(pictures)));
        QCOMPARE(c.model.dskItemId(), bars);
    }

    // DSK pause during the item's fade-in, made by a handler that kept the GUI thread away for
    // 400 ms just before (so the window's animation lags the output by as much): play fades on
    // over what the output's fade had left when paused.
    void fadeInResumesOverWhatTheOutputHadLeft() {
        constexpr int kFadeMs = 2000;
        constexpr int kBlockMs = 400;
        PlayoutComposition c;
        QVERIFY(redOnAir(c));
        PlaylistItemSettings settings = barsSettings();
        settings.outPointMs.reset();
        settings.fadeOutEnabled = false;
        settings.fadeInEnabled = true;
        settings.fadeInDurationMs = kFadeMs;
        const quint64 bars = c.addItem(1, bars_, PlaylistMediaType::StillImage, settings);
        QVERIFY(c.select(bars));
        QVariantAnimation* fade = animation(c, "dskFadeInAnimation");
        QVERIFY(fade);
        // The pause comes at the end of the block, before the window's animation has moved on.
        const std::shared_ptr<GuiBlock> block = blockGuiThreadOnceRunning(
            fade, 500, kBlockMs, [&c] { c.button(QStringLiteral("dskPauseButton"))->click(); });
        c.button(QStringLiteral("dskOnButton"))->click();
        QVERIFY(c.waitFor([&] { return block->done(); }, 5000));
        QCOMPARE(fade->state(), QAbstractAnimation::Paused);
        DualDeckPlayer* player = c.controller->player();
        const double held = player->dskOpacity();
        QVERIFY2(held > 0.2 && held < 0.8, qPrintable(QString::number(held)));
        QElapsedTimer wait;
        wait.start();
        QVERIFY(c.waitFor([&] { return wait.elapsed() >= 300; }));
        c.button(QStringLiteral("dskPlayButton"))->click();
        const tavrin::levels::LevelRamp resumed = playerImpl(*player).dsk.level();
        QCOMPARE(resumed.to, 1.0f);
        const double expectedMs = (1.0 - held) * kFadeMs;
        const double resumedMs = double(resumed.durationNs) / 1e6;
        QVERIFY2(std::abs(resumedMs - expectedMs) <= 30.0,
                 qPrintable(QStringLiteral("resumed over %1 ms, %2 ms left at the pause")
                                .arg(resumedMs, 0, 'f', 0)
                                .arg(expectedMs, 0, 'f', 0)));
        QVERIFY(c.waitFor([&] { return player->dskOpacity() >= 1.0; }, 3000));
        QCOMPARE(c.model.dskItemId(), bars);
    }

    // Refusals: a BGM-mode item, IN not before OUT, a send during a DSK crossfade; a failed
    // preparation while an item is ON leaves it ON.
    void refusalsKeepTheirTexts() {
        PlayoutComposition c;
        QVERIFY(redOnAir(c));
        QPushButton* dsk = c.button(QStringLiteral("dskOnButton"));

        const int bgmList = c.addPlaylist(PlaylistMode::Bgm);
        const quint64 bgm = c.addItem(bgmList, bars_, PlaylistMediaType::StillImage);
        QVERIFY(c.select(bgm));
        QVERIFY(!dsk->isEnabled());
        const auto bgmItem = c.model.itemState(bgm);
        QVERIFY(bgmItem);
        QVERIFY(!c.controller->cuePlaylistItemToDsk(*bgmItem, true));
        QVERIFY(c.hasMessage(QStringLiteral("PROGRAM"),
                             QStringLiteral("BGM mode items cannot be sent to DSK.")));
        QVERIFY(!dsk->isEnabled());

        // The model keeps IN before OUT; an item state that has them the other way round is
        // refused by the player with its text, and the error stays on later polls.
        const quint64 bars = c.addItem(1, bars_, PlaylistMediaType::StillImage, barsSettings());
        QVERIFY(c.select(bars));
        auto inverted = c.model.itemState(bars);
        QVERIFY(inverted);
        inverted->mediaType = PlaylistMediaType::Video;
        inverted->settings.inPointMs = 2000;
        inverted->settings.outPointMs = 2000;
        c.clearCaptured();
        QVERIFY(!c.controller->cuePlaylistItemToDsk(*inverted, true));
        QVERIFY(c.hasMessage(QStringLiteral("PROGRAM"),
                             QStringLiteral("The DSK In or Out point is invalid.")));
        const QString error = QStringLiteral("DSK error: The DSK In or Out point is invalid.");
        QCOMPARE(dskTip(c), error);
        for (int poll = 0; poll < 3; ++poll)
            c.controller->updatePlaybackUi();
        QCOMPARE(dskTip(c), error);
        QVERIFY(!dsk->isChecked());

        // The next send clears it.
        QVERIFY(dskOn(c, bars));

        // A preparation that fails while the bars are ON: a warning, the bars stay.
        const QString brokenPath = QDir(tavrin::test::scratchDirectory()).filePath("broken.png");
        {
            QFile broken(brokenPath);
            QVERIFY(broken.open(QIODevice::WriteOnly));
            broken.write(QByteArray(4096, 'x'));
        }
        const quint64 brokenId = c.addItem(1, brokenPath, PlaylistMediaType::StillImage);
        const auto brokenItem = c.model.itemState(brokenId);
        QVERIFY(brokenItem);
        // The monitor is watched from the cue through the warning and some grabs after it: the
        // bars never leave it, however slowly the frames come.
        QStringList notBars;
        const auto watch = [&] {
            const QColor colour = c.monitorCentre();
            if (!showsBars(colour))
                notBars.append(colour.isValid() ? colour.name() : QStringLiteral("no image"));
        };
        c.clearCaptured();
        c.controller->cuePlaylistItemToDsk(*brokenItem, false);
        QVERIFY(c.waitFor([&] {
            watch();
            return !c.programMessages().isEmpty();
        }));
        for (int grab = 0; grab < 10; ++grab) {
            QTest::qWait(20);
            watch();
        }
        QVERIFY2(notBars.isEmpty(), qPrintable(notBars.join(QLatin1Char(' '))));
        QCOMPARE(c.model.dskItemId(), bars);
        QCOMPARE(c.controller->player()->dskStatus(), DskStatus::OnAir);
        QVERIFY(dsk->isChecked());
    }

    // A still with IN 2000 and OUT 7000 runs 5 s of running time, the pause not counted: from
    // the model's DSK change to its clock's end. With the fade-out it is invisible after its end
    // until it is played again.
    void timedStillRunsFiveSecondsOfRunningTime() {
        PlayoutComposition c;
        QVERIFY(redOnAir(c));
        PlaylistItemSettings settings = barsSettings();
        settings.inPointMs = 2000;
        settings.outPointMs = 7000;
        settings.fadeOutDurationMs = 100;
        const quint64 bars = c.addItem(1, bars_, PlaylistMediaType::StillImage, settings);
        QVERIFY(c.select(bars));
        const TimedStillPlayoutClock& clock = c.controller->dskStillClock();
        QElapsedTimer since;
        since.start();
        qint64 onAt = -1;
        qint64 endAt = -1;
        connect(&c.model, &PlaylistModel::dskStateChanged, this, [&](quint64, quint64 current) {
            if (current == bars && onAt < 0)
                onAt = since.elapsed();
        });
        // Also when a check below fails: the model outlives these locals.
        const auto disconnectWatches =
            qScopeGuard([&] { disconnect(&c.model, nullptr, this, nullptr); });
        c.button(QStringLiteral("dskOnButton"))->click();

        qint64 pausedAt = -1;
        qint64 pauseMs = 0;
        qint64 clockAtPause = -1;
        QVERIFY(c.waitFor(
            [&] {
                // Well before the end, so that a late look never finds the still ended.
                if (pausedAt < 0 && clock.positionMs() >= 4000) {
                    c.button(QStringLiteral("dskPauseButton"))->click();
                    pausedAt = since.elapsed();
                    clockAtPause = clock.positionMs();
                } else if (pausedAt >= 0 && pauseMs == 0) {
                    // Held: the clock stands still while paused.
                    if (clock.positionMs() != clockAtPause)
                        return true;
                    if (since.elapsed() - pausedAt >= 700) {
                        c.button(QStringLiteral("dskPlayButton"))->click();
                        pauseMs = since.elapsed() - pausedAt;
                    }
                }
                // The end as the poll first shows it: never before the clock has booked it.
                if (endAt < 0 && clock.positionMs() >= 7000)
                    endAt = since.elapsed();
                return endAt >= 0;
            },
            20000));
        disconnect(&c.model, nullptr, this, nullptr);
        QVERIFY(onAt >= 0 && pausedAt >= 0 && pauseMs >= 700);
        QVERIFY2(clockAtPause < 7000, qPrintable(QString::number(clockAtPause)));
        QCOMPARE(clock.positionMs(), qint64(7000));
        const qint64 ran = endAt - onAt - pauseMs;
        // Never short: the clock books only running time that passed. How much later it ends
        // depends on when a loaded machine runs the poll, so no upper figure here; the clock
        // standing at OUT above shows it counted the whole span.
        QVERIFY2(ran >= 4900, qPrintable(QString::number(ran)));
        QVERIFY(c.waitFor(
            [&] { return !c.logLines(dskCompletion(bars, PlaylistEndMode::Pause)).isEmpty(); }));

        // Still ON, invisible; play restarts it from IN, visible again.
        QVERIFY(c.waitFor([&] { return showsRedOnly(c.monitorCentre()); }));
        QCOMPARE(c.model.dskItemId(), bars);
        QVERIFY(c.button(QStringLiteral("dskOnButton"))->isChecked());
        c.button(QStringLiteral("dskPlayButton"))->click();
        QCOMPARE(clock.positionMs(), qint64(2000));
        QVERIFY(clock.playing());
        QVERIFY(c.waitFor([&] { return showsBars(c.monitorCentre()); }));
    }

    // A still's fade-out is written ahead for the end of its clock: with the GUI thread blocked
    // for 500 ms from before the fade until after the end, the pictures still fade on one line
    // of the fade-out's length and the bars are gone at the end within a frame (moved by a pause
    // where the operator pauses and plays). The poll then only applies the end mode.
    void stillEndIsWrittenAhead_data() {
        QTest::addColumn<PlaylistEndMode>("mode");
        QTest::addColumn<int>("fadeOutMs");
        QTest::addColumn<bool>("pauses");
        QTest::newRow("pause, fade-out 100 ms") << PlaylistEndMode::Pause << 100 << false;
        QTest::newRow("stop, fade-out 200 ms") << PlaylistEndMode::Stop << 200 << false;
        QTest::newRow("pause, paused 300 ms and played on")
            << PlaylistEndMode::Pause << 100 << true;
    }

    void stillEndIsWrittenAhead() {
        QFETCH(PlaylistEndMode, mode);
        QFETCH(int, fadeOutMs);
        QFETCH(bool, pauses);
        constexpr qint64 kOut = 2000;
        constexpr int kBlockMs = 500;
        PlayoutComposition c;
        QVERIFY(redOnAir(c));
        PlaylistItemSettings settings = barsSettings();
        settings.endMode = mode;
        settings.outPointMs = kOut;
        settings.fadeOutDurationMs = fadeOutMs;
        const quint64 bars = c.addItem(1, bars_, PlaylistMediaType::StillImage, settings);
        QVERIFY(cuedOnDsk(c, bars));
        DualDeckPlayer* player = c.controller->player();
        const TimedStillPlayoutClock& clock = c.controller->dskStillClock();
        const quint64 before = lastFrameNumber(c);

        // Where the end is due on the ramp clock: between two readings around the click.
        const qint64 clickedNs = tavrin::levels::rampClockNowNs();
        c.button(QStringLiteral("dskOnButton"))->click();
        DueSpan end{clickedNs + kOut * kMs, tavrin::levels::rampClockNowNs() + kOut * kMs};
        QCOMPARE(c.model.dskItemId(), bars);
        QVERIFY(clock.playing());

        bool paused = !pauses;
        GuiBlock block;
        QVERIFY(c.waitFor(
            [&] {
                if (!paused && clock.positionMs() >= 600) {
                    paused = true;
                    pauseThenPlay(c, QStringLiteral("dskPauseButton"),
                                  QStringLiteral("dskPlayButton"), 300, end);
                } else if (paused && !block.done()
                           && clock.positionMs() >= kOut - fadeOutMs - 200) {
                    blockGuiThreadNow(block, kBlockMs);
                }
                return block.done() && !c.logLines(dskCompletion(bars, mode)).isEmpty();
            },
            10000));
        // The GUI thread was away from before the fade-out until after the end.
        QVERIFY(block.fromNs < end.earliestNs - fadeOutMs * kMs);
        QVERIFY(block.toNs > end.latestNs + kFrameNs);
        // Pictures carry the time they show, which a starved render thread reaches late.
        QVERIFY(c.waitFor([&] {
            const Frames latest = player->renderedFrames();
            return !latest.empty() && latest.back().timeNs > end.latestNs + 100 * kMs;
        }));

        const Frames frames = player->renderedFrames(before);
        const QString fade = fadedOutAtTheEnd(frames, fadeOutMs, end);
        QVERIFY2(fade.isEmpty(), qPrintable(fade));
        // Whole before the fade-out.
        for (const auto& frame : frames) {
            if (frame.timeNs <= end.earliestNs - fadeOutMs * kMs - kFrameNs)
                QVERIFY2(dskShown(frame.levels) >= 0.999 || frame.levels.upperDsk < 0,
                         qPrintable(QString::number(dskShown(frame.levels))));
        }
        QVERIFY(c.waitFor([&] { return showsRedOnly(c.monitorCentre()); }));
        // The poll applied the end mode: the still stays ON, invisible, at its IN or OUT point.
        QCOMPARE(c.model.dskItemId(), bars);
        QVERIFY(c.button(QStringLiteral("dskOnButton"))->isChecked());
        QVERIFY(!clock.playing());
        QCOMPARE(clock.positionMs(), mode == PlaylistEndMode::Stop ? qint64(0) : kOut);
        QVERIFY(c.programMessages().isEmpty());
    }

    // A clip's fade-out is written ahead for the end its pipeline plays to: with the GUI thread
    // blocked for 800 ms from before the fade until after the end, the pictures still fade on
    // one line of the fade-out's length and the clip is gone at its OUT point, counted from its
    // first picture (moved by a pause where the operator pauses and plays).
    void clipEndIsWrittenAhead_data() {
        QTest::addColumn<bool>("pauses");
        QTest::addColumn<bool>("blockedAtPlay");
        QTest::newRow("fade-out 300 ms") << false << false;
        QTest::newRow("paused 300 ms and played on") << true << false;
        QTest::newRow("played on, the window away from PLAY to past the end") << true << true;
    }

    void clipEndIsWrittenAhead() {
        QFETCH(bool, pauses);
        QFETCH(bool, blockedAtPlay);
        constexpr qint64 kOut = 2000;
        constexpr int kFadeOutMs = 300;
        constexpr int kBlockMs = 800;
        PlayoutComposition c;
        QVERIFY(redOnAir(c));
        PlaylistItemSettings settings = playSettings(PlaylistEndMode::Pause);
        settings.inPointMs = 0;
        settings.outPointMs = kOut;
        settings.fadeOutEnabled = true;
        settings.fadeOutDurationMs = kFadeOutMs;
        quint64 before = 0;
        const quint64 blue = clipOnDsk(c, blue_, settings, before);
        QVERIFY(blue != 0);
        DualDeckPlayer* player = c.controller->player();

        // The pause moves the end by as long as it held the clip.
        DueSpan moved{0, 0};
        bool paused = !pauses;
        GuiBlock block;
        QVERIFY(c.waitFor(
            [&] {
                const qint64 position = player->dskPositionMs();
                if (!paused && position >= 600) {
                    paused = true;
                    pauseThenPlay(c, QStringLiteral("dskPauseButton"),
                                  QStringLiteral("dskPlayButton"), 300, moved);
                    if (blockedAtPlay)
                        blockGuiThreadNow(block, int(kOut - 600) + kBlockMs);
                } else if (paused && !block.done() && position >= kOut - kFadeOutMs - 200) {
                    blockGuiThreadNow(block, kBlockMs);
                }
                return block.done()
                       && !c.logLines(dskCompletion(blue, PlaylistEndMode::Pause)).isEmpty();
            },
            10000));
        // The clip's first picture starts its time: its OUT point is due that long after.
        const Frames taken = player->renderedFrames(before);
        const auto first = std::find_if(taken.begin(), taken.end(), [](const auto& frame) {
            return dskShown(frame.levels) > 0.0;
        });
        QVERIFY(first != taken.end());
        DueSpan end{first->timeNs + kOut * kMs - kFrameNs + moved.earliestNs,
                    first->timeNs + kOut * kMs + kFrameNs + moved.latestNs};
        // The GUI thread was away from before the fade-out until after the end.
        QVERIFY(block.fromNs < end.earliestNs - kFadeOutMs * kMs);
        QVERIFY(block.toNs > end.latestNs + kFrameNs);
        QVERIFY(c.waitFor([&] {
            const Frames latest = player->renderedFrames();
            return !latest.empty() && latest.back().timeNs > end.latestNs + 100 * kMs;
        }));

        const QString fade = fadedOutAtTheEnd(player->renderedFrames(before), kFadeOutMs, end);
        QVERIFY2(fade.isEmpty(), qPrintable(fade));
        // The clip stays ON, invisible, at its OUT point.
        QVERIFY(c.waitFor([&] { return showsRedOnly(c.monitorCentre()); }));
        QCOMPARE(c.model.dskItemId(), blue);
        QVERIFY(c.button(QStringLiteral("dskOnButton"))->isChecked());
        QVERIFY(c.programMessages().isEmpty());
    }

    // The operator switches a DSK still's fade-out off before it begins: what was written ahead
    // for its end is taken back, and the bars stay whole through the end (pause keeps them).
    void stillFadeOutSwitchedOffBeforeItBegins() {
        constexpr qint64 kOut = 1500;
        PlayoutComposition c;
        QVERIFY(redOnAir(c));
        PlaylistItemSettings settings = barsSettings();
        settings.outPointMs = kOut;
        settings.fadeOutDurationMs = 400;
        const quint64 bars = c.addItem(1, bars_, PlaylistMediaType::StillImage, settings);
        const quint64 before = lastFrameNumber(c);
        QVERIFY(dskOn(c, bars));
        const TimedStillPlayoutClock& clock = c.controller->dskStillClock();
        QVERIFY(c.waitFor([&] { return clock.positionMs() >= 300; }));
        QVERIFY(clock.positionMs() < kOut - 400);
        settings.fadeOutEnabled = false;
        QVERIFY(c.model.updateItemSettings(bars, settings));
        QVERIFY(c.waitFor(
            [&] { return !c.logLines(dskCompletion(bars, PlaylistEndMode::Pause)).isEmpty(); }));
        const qint64 endedNs = tavrin::levels::rampClockNowNs();
        QVERIFY(c.waitFor([&] {
            const Frames latest = c.controller->player()->renderedFrames();
            return !latest.empty() && latest.back().timeNs > endedNs + 200 * kMs;
        }));
        bool shown = false;
        for (const auto& frame : c.controller->player()->renderedFrames(before)) {
            if (frame.levels.upperDsk < 0) {
                QVERIFY2(!shown, "the bars left the picture");
                continue;
            }
            shown = true;
            QCOMPARE(frame.levels.upperDskOpacity, 1.0f);
        }
        QVERIFY(shown);
        QVERIFY(showsBars(c.monitorCentre()));
        QCOMPARE(clock.positionMs(), kOut);
    }

    // Pause holds a DSK clip where it is and play continues from there; the transport buttons
    // show which.
    void heldClipContinuesWhereItWas() {
        PlayoutComposition c;
        QVERIFY(redOnAir(c));
        const quint64 blue =
            c.addItem(1, blue_, PlaylistMediaType::Video, playSettings(PlaylistEndMode::Pause));
        QVERIFY(c.select(blue));
        c.button(QStringLiteral("dskOnButton"))->click();
        DualDeckPlayer* player = c.controller->player();
        QVERIFY(c.waitFor([&] { return player->dskPositionMs() >= 1000; }));
        QVERIFY(c.lit(QStringLiteral("dskPlayButton")));

        c.button(QStringLiteral("dskPauseButton"))->click();
        QVERIFY(!player->dskIsPlaying());
        QVERIFY(c.lit(QStringLiteral("dskPauseButton")));
        QVERIFY(!c.lit(QStringLiteral("dskPlayButton")));
        const qint64 held = player->dskPositionMs();
        QVERIFY(held >= 1000);

        c.button(QStringLiteral("dskPlayButton"))->click();
        QVERIFY(player->dskIsPlaying());
        QVERIFY(c.lit(QStringLiteral("dskPlayButton")));
        qint64 lowest = held;
        QVERIFY(c.waitFor([&] {
            const qint64 at = player->dskPositionMs();
            if (at >= 0)
                lowest = std::min(lowest, at);
            return at >= held + 300;
        }));
        QVERIFY2(lowest >= held - 100, qPrintable(QStringLiteral("%1 %2").arg(held).arg(lowest)));
    }

    // NEXT never picks the ON AIR item: here the item hands over to itself, and once nothing
    // is eligible it pauses at its end with the warning.
    void nextSkipsTheOnAirItemAndWarnsWithoutTarget() {
        PlayoutComposition c;
        QVERIFY(redOnAir(c));
        const quint64 red = c.model.onAirItemId();
        const QString path = copyOf(bars_, QStringLiteral("bars-next.png"));
        QVERIFY(!path.isEmpty());
        PlaylistItemSettings settings = playSettings(PlaylistEndMode::Next);
        settings.outPointMs = 1500;
        const quint64 bars = c.addItem(1, path, PlaylistMediaType::StillImage, settings);
        QVERIFY(dskOn(c, bars));
        const QString toItself = QStringLiteral("AUTO DSK transition target=%1").arg(bars);
        QVERIFY(c.waitFor([&] { return !c.logLines(toItself).isEmpty(); }));
        QVERIFY(c.logLines(QStringLiteral("AUTO DSK transition target=%1").arg(red)).isEmpty());
        QCOMPARE(c.model.dskItemId(), bars);

        // The file goes away: nothing is eligible at the next end.
        QVERIFY(QFile::remove(path));
        c.model.setFileMediaOffline(bars);
        QVERIFY(c.model.itemMediaOffline(bars));
        QVERIFY(c.waitFor([&] {
            return c.hasMessage(QStringLiteral("PROGRAM"),
                                QStringLiteral("No eligible next DSK playlist item is available."));
        }));
        QCOMPARE(c.model.dskItemId(), bars);
        QCOMPARE(c.controller->player()->dskStatus(), DskStatus::OnAir);
        QCOMPARE(c.controller->dskStillClock().positionMs(), qint64(1500));
        QVERIFY(!c.controller->dskStillClock().playing());
        QVERIFY(c.logLines(QStringLiteral("AUTO DSK transition target=%1").arg(red)).isEmpty());
    }

    // A NEXT hand-over is made in the player at the ON item's end, a clip's or a timed still's,
    // with the GUI thread away from before that end to well after it: the next clip comes in at
    // the end within a frame, by a cut or on the end crossfade, and nothing shows the program
    // alone in between.
    void nextIsMadeAtTheEnd_data() {
        QTest::addColumn<bool>("still");
        QTest::addColumn<int>("crossfadeMs");
        QTest::addColumn<bool>("pauses");
        QTest::newRow("clip, cut") << false << 0 << false;
        QTest::newRow("clip, crossfade 400 ms") << false << 400 << false;
        QTest::newRow("clip, cut, paused 300 ms once armed and played on") << false << 0 << true;
        QTest::newRow("still, cut") << true << 0 << false;
        QTest::newRow("still, crossfade 400 ms") << true << 400 << false;
        QTest::newRow("still, cut, paused 300 ms once armed and played on") << true << 0 << true;
    }

    void nextIsMadeAtTheEnd() {
        QFETCH(bool, still);
        QFETCH(int, crossfadeMs);
        QFETCH(bool, pauses);
        constexpr qint64 kOut = 1500;
        constexpr int kBlockMs = 900;
        PlayoutComposition c;
        QVERIFY(redOnAir(c));
        PlaylistItemSettings leaving = playSettings(PlaylistEndMode::Next);
        leaving.inPointMs = 0;
        leaving.outPointMs = kOut;
        leaving.endCrossfadeEnabled = crossfadeMs > 0;
        if (crossfadeMs > 0)
            leaving.endCrossfadeDurationMs = crossfadeMs;
        quint64 before = 0;
        // A still's end is due its time after the click that brings it on: between two readings
        // around the click.
        DueSpan stillEnd{0, 0};
        quint64 blue = 0;
        if (still) {
            const QString path =
                QDir(tavrin::test::scratchDirectory()).filePath(QStringLiteral("blue-still.png"));
            QImage image(320, 240, QImage::Format_RGB32);
            image.fill(QColor(0, 0, 255));
            QVERIFY(image.save(path));
            blue = c.addItem(1, path, PlaylistMediaType::StillImage, leaving);
            QVERIFY(cuedOnDsk(c, blue));
            before = lastFrameNumber(c);
            stillEnd.earliestNs = tavrin::levels::rampClockNowNs() + kOut * kMs;
            c.button(QStringLiteral("dskOnButton"))->click();
            stillEnd.latestNs = tavrin::levels::rampClockNowNs() + kOut * kMs;
            QCOMPARE(c.model.dskItemId(), blue);
        } else {
            blue = clipOnDsk(c, blue_, leaving, before);
        }
        QVERIFY(blue != 0);
        const quint64 green =
            c.addItem(1, green_, PlaylistMediaType::Video, playSettings(PlaylistEndMode::Pause));
        DualDeckPlayer* player = c.controller->player();

        // The GUI thread is away from 300 ms before the end. A pause before that, once the
        // hand-over is armed, moves the end by as long as it held the item.
        DueSpan moved{0, 0};
        bool paused = !pauses;
        GuiBlock block;
        // A still's time as the output has it, from the click on less the pause: the clock the
        // panel shows moves only when the poll comes, which a loaded machine makes late.
        const auto position = [&] {
            if (!still)
                return player->dskPositionMs();
            const qint64 dueNs = stillEnd.latestNs + moved.latestNs;
            return kOut - (dueNs - tavrin::levels::rampClockNowNs()) / kMs;
        };
        QVERIFY(c.waitFor(
            [&] {
                if (!paused && position() >= kOut - 400 && player->dskTakeArmed()) {
                    paused = true;
                    pauseThenPlay(c, QStringLiteral("dskPauseButton"),
                                  QStringLiteral("dskPlayButton"), 300, moved);
                } else if (paused && !block.done() && position() >= kOut - 300) {
                    blockGuiThreadNow(block, kBlockMs);
                }
                return block.done() && c.model.dskItemId() == green;
            },
            10000));
        QVERIFY(!c.logLines(QStringLiteral("AUTO DSK transition target=%1").arg(green)).isEmpty());
        QVERIFY(c.waitFor([&] { return !player->dskCrossfadeActive(); }));
        QVERIFY(c.waitFor([&] { return showsGreen(c.monitorCentre()); }));

        // A clip's first picture starts its time: its end is due that long after.
        const Frames frames = player->renderedFrames(before);
        const auto first = std::find_if(frames.begin(), frames.end(), [](const auto& frame) {
            return showsBlue(QColor(QRgb(frame.centre)));
        });
        QVERIFY(first != frames.end());
        const qint64 endNs =
            (still ? stillEnd.earliestNs : first->timeNs + kOut * kMs) + moved.earliestNs;
        // How much later the end may be, for what the readings around the click and the pause
        // leave open.
        const qint64 openNs =
            (stillEnd.latestNs - stillEnd.earliestNs) + (moved.latestNs - moved.earliestNs);
        QVERIFY(block.fromNs < endNs - 200 * kMs && block.toNs > endNs + crossfadeMs * kMs);
        // Green's share of each picture against the hand-over the operator set up: none before
        // blue's end, then all at once or across the crossfade, each picture judged within a
        // frame of its time; and never the program alone.
        const auto greenShare = [](const QColor& colour) {
            return std::clamp((colour.green() - 16.0) / (237.0 - 16.0), 0.0, 1.0);
        };
        const auto expectedAt = [&](qint64 timeNs) {
            if (crossfadeMs == 0)
                return timeNs >= endNs ? 1.0 : 0.0;
            return std::clamp(double(timeNs - endNs) / double(crossfadeMs * kMs), 0.0, 1.0);
        };
        const qint64 judgedToNs = endNs + (crossfadeMs + 300) * kMs;
        int judged = 0;
        for (auto frame = first; frame != frames.end() && frame->timeNs < judgedToNs; ++frame) {
            const QColor colour(QRgb(frame->centre));
            const double share = greenShare(colour);
            const double least = expectedAt(frame->timeNs - kFrameNs - openNs) - 0.03;
            const double most = expectedAt(frame->timeNs + kFrameNs) + 0.03;
            QVERIFY2(share >= least && share <= most && colour.blue() + colour.green() > 200,
                     qPrintable(QStringLiteral("%1 (green's share %2, %3 to %4 expected) shown "
                                               "%5 ms from blue's end")
                                    .arg(colour.name())
                                    .arg(share, 0, 'f', 2)
                                    .arg(least, 0, 'f', 2)
                                    .arg(most, 0, 'f', 2)
                                    .arg(double(frame->timeNs - endNs) / kMs, 0, 'f', 1)));
            ++judged;
        }
        QVERIFY(judged > (kOut + crossfadeMs) / 40);
        QVERIFY(c.programMessages().isEmpty());
    }

    // The operator's PAUSE or OFF handled after the player has made the NEXT hand-over but before
    // the poll has completed it (the GUI thread away across the end, the click handled first when
    // it is back): it applies to the item that came in, which the as-run bookkeeping records, and
    // the picture never goes back to the clip that left.
    void actionBeforeTheHandOverIsCompleted_data() {
        QTest::addColumn<QString>("button");
        QTest::newRow("PAUSE") << QStringLiteral("dskPauseButton");
        QTest::newRow("OFF") << QStringLiteral("dskOnButton");
    }

    void actionBeforeTheHandOverIsCompleted() {
        QFETCH(QString, button);
        constexpr qint64 kOut = 1500;
        PlayoutComposition c;
        QVERIFY(redOnAir(c));
        PlaylistItemSettings leaving = playSettings(PlaylistEndMode::Next);
        leaving.inPointMs = 0;
        leaving.outPointMs = kOut;
        quint64 before = 0;
        const quint64 blue = clipOnDsk(c, blue_, leaving, before);
        QVERIFY(blue != 0);
        const quint64 green =
            c.addItem(1, green_, PlaylistMediaType::Video, playSettings(PlaylistEndMode::Pause));
        DualDeckPlayer* player = c.controller->player();

        GuiBlock block;
        bool switchedFirst = false;
        QVERIFY(c.waitFor(
            [&] {
                if (!block.done() && player->dskPositionMs() >= kOut - 300
                    && player->dskTakeArmed()) {
                    blockGuiThreadNow(block, 600);
                    switchedFirst = player->dskArmedTakeSwitched();
                    c.button(button)->click();
                }
                return block.done();
            },
            10000));
        QVERIFY(switchedFirst);
        QElapsedTimer after;
        after.start();
        QVERIFY(c.waitFor([&] { return after.elapsed() >= 400; }));
        QVERIFY(!c.logLines(QStringLiteral("AUTO DSK transition target=%1").arg(green)).isEmpty());
        if (button == QLatin1String("dskPauseButton")) {
            QCOMPARE(c.model.dskItemId(), green);
            QCOMPARE(player->dskStatus(), DskStatus::OnAir);
            QVERIFY(!player->dskIsPlaying());
            QVERIFY(showsGreen(c.monitorCentre()));
        } else {
            QVERIFY(!c.button(button)->isChecked());
            QVERIFY(showsRedOnly(c.monitorCentre()));
        }

        // From a frame after blue's end on, never blue again.
        const Frames frames = player->renderedFrames(before);
        const auto first = std::find_if(frames.begin(), frames.end(), [](const auto& frame) {
            return showsBlue(QColor(QRgb(frame.centre)));
        });
        QVERIFY(first != frames.end());
        const qint64 endNs = first->timeNs + kOut * kMs;
        QVERIFY(block.fromNs < endNs && block.toNs > endNs);
        int judged = 0;
        for (auto frame = first; frame != frames.end(); ++frame) {
            if (frame->timeNs < endNs + kFrameNs)
                continue;
            const QColor colour(QRgb(frame->centre));
            QVERIFY2(colour.blue() < 100,
                     qPrintable(QStringLiteral("%1 shown %2 ms after blue's end")
                                    .arg(colour.name())
                                    .arg(double(frame->timeNs - endNs) / kMs, 0, 'f', 1)));
            ++judged;
        }
        QVERIFY(judged > 10);
        QVERIFY(c.programMessages().isEmpty());
    }

    // NEXT hands over with the outgoing item's end crossfade; a send during that crossfade is
    // refused by the player.
    void nextCrossfadesAndRefusesSendsMeanwhile() {
        PlayoutComposition c;
        QVERIFY(redOnAir(c));
        PlaylistItemSettings settings = playSettings(PlaylistEndMode::Next);
        settings.outPointMs = 1000;
        settings.endCrossfadeEnabled = true;
        settings.endCrossfadeDurationMs = 4000;
        const quint64 bars = c.addItem(1, bars_, PlaylistMediaType::StillImage, settings);
        const quint64 blue =
            c.addItem(1, blue_, PlaylistMediaType::Video, playSettings(PlaylistEndMode::Pause));
        QVERIFY(dskOn(c, bars));
        QVariantAnimation* crossfade = animation(c, "dskCrossfadeAnimation");
        QVERIFY(crossfade);
        QVERIFY(c.waitFor([&] { return c.model.dskItemId() == blue; }));
        QVERIFY(
            !c.logLines(QStringLiteral("AUTO DSK transition target=%1 crossfade=true").arg(blue))
                 .isEmpty());
        QVERIFY(c.controller->player()->dskCrossfadeActive());
        QCOMPARE(crossfade->state(), QAbstractAnimation::Running);
        // It shows the 4 s crossfade from where the player, which began it at the still's end,
        // has got.
        QVERIFY2(crossfade->duration() > 3500 && crossfade->duration() <= 4000,
                 qPrintable(QString::number(crossfade->duration())));

        const auto item = c.model.itemState(bars);
        QVERIFY(item);
        c.clearCaptured();
        QVERIFY(!c.controller->cuePlaylistItemToDsk(*item, false));
        QVERIFY(c.hasMessage(QStringLiteral("PROGRAM"),
                             QStringLiteral("Could not prepare the DSK item.")));
        // The crossfade ends on blue over red.
        QVERIFY(c.waitFor([&] { return !c.controller->player()->dskCrossfadeActive(); }));
        QVERIFY(c.waitFor([&] {
            const QColor colour = c.monitorCentre();
            return colour.blue() > 200 && colour.red() < 40 && colour.green() < 40;
        }));
        QCOMPARE(c.model.dskItemId(), blue);
    }

    // A clip that repeats without fades goes from its OUT frame straight into its first, in the
    // player, each pass: with the GUI thread blocked across every end, the OUT frame shows for as
    // long as any other, the clip plays its three passes and no more, and then pauses.
    void repeatedClipLoopsWithoutTheWindow() {
        constexpr qint64 kOut = 1000;
        constexpr int kPasses = 3;
        PlayoutComposition c;
        QVERIFY(redOnAir(c));
        const QString clip = tavrin::test::counterClip(25, 1);
        QVERIFY(!clip.isEmpty());
        PlaylistItemSettings settings = playSettings(PlaylistEndMode::Repeat);
        repeatThenPause(settings, kPasses);
        settings.inPointMs = 0;
        settings.outPointMs = kOut;
        quint64 before = 0;
        const quint64 item = clipOnDsk(c, clip, settings, before);
        QVERIFY(item != 0);
        DualDeckPlayer* player = c.controller->player();

        // From half way through the first pass to past the end of the last.
        GuiBlock block;
        QVERIFY(c.waitFor([&] {
            if (!block.done() && player->dskPositionMs() >= kOut / 2)
                blockGuiThreadNow(block, int(kOut * kPasses));
            return block.done();
        }));
        const QString repeated = dskCompletion(item, PlaylistEndMode::Repeat);
        const QString paused = dskCompletion(item, PlaylistEndMode::Pause);
        QVERIFY(c.waitFor([&] { return !c.logLines(paused).isEmpty(); }));
        QCOMPARE(c.logLines(repeated).size(), kPasses - 1);

        // The pictures by their colour codes: the OUT frame's code followed by the first's is the
        // clip going round. The OUT frame shows for a whole frame, as every other does.
        const int lastCode = tavrin::test::counterColourCode(int(kOut * kMs / kFrameNs));
        const int firstCode = tavrin::test::counterColourCode(0);
        const std::vector<CodeRun> runs = codeRuns(*player, before, false);
        int rounds = 0;
        QStringList holds;
        for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
            if (runs[i].code != lastCode || runs[i + 1].code != firstCode)
                continue;
            ++rounds;
            const qint64 heldNs = runs[i + 1].fromNs - runs[i].fromNs;
            if (heldNs < kFrameNs - 10 * kMs || heldNs > 2 * kFrameNs)
                holds << QStringLiteral("%1 ms").arg(heldNs / kMs);
            QVERIFY2(runs[i].fromNs > block.fromNs && runs[i + 1].fromNs < block.toNs,
                     "the clip went round outside the GUI thread's block");
        }
        QCOMPARE(rounds, kPasses - 1);
        QVERIFY2(holds.isEmpty(),
                 qPrintable(QStringLiteral("the OUT frame showed for %1").arg(holds.join(", "))));
        QVERIFY(c.programMessages().isEmpty());
    }

    // A clip whose end mode is STOP, without a fade-out, with the GUI thread away from half way
    // through it to well past its end: its OUT frame shows for one frame, and from where that
    // frame ends the DSK shows the IN frame and stays on it, on the media clock, not from when
    // the poll next looks.
    void stopShowsTheInFrameAtTheEndWithoutTheWindow() {
        constexpr qint64 kIn = 200;
        constexpr qint64 kOut = 1000;
        PlayoutComposition c;
        QVERIFY(redOnAir(c));
        const QString clip = tavrin::test::counterClip(25, 1);
        QVERIFY(!clip.isEmpty());
        PlaylistItemSettings settings = playSettings(PlaylistEndMode::Stop);
        settings.inPointMs = kIn;
        settings.outPointMs = kOut;
        quint64 before = 0;
        const quint64 item = clipOnDsk(c, clip, settings, before);
        QVERIFY(item != 0);
        DualDeckPlayer* player = c.controller->player();

        GuiBlock block;
        QVERIFY(c.waitFor([&] {
            if (!block.done() && player->dskPositionMs() >= (kIn + kOut) / 2)
                blockGuiThreadNow(block, 1000);
            return block.done();
        }));
        QVERIFY(c.waitFor(
            [&] { return !c.logLines(dskCompletion(item, PlaylistEndMode::Stop)).isEmpty(); }));
        // A while longer: the IN frame stays.
        QElapsedTimer after;
        after.start();
        QVERIFY(c.waitFor([&] { return after.elapsed() >= 500; }));
        QVERIFY(!player->dskIsPlaying());

        const int lastCode = tavrin::test::counterColourCode(int(kOut * kMs / kFrameNs));
        const int inCode = tavrin::test::counterColourCode(int(kIn * kMs / kFrameNs));
        const std::vector<CodeRun> runs = codeRuns(*player, before, true);
        QVERIFY(runs.size() >= 2);
        // The pictures end on the IN frame, right after the OUT frame's.
        const CodeRun& last = runs.back();
        const CodeRun& out = runs[runs.size() - 2];
        QCOMPARE(last.code, inCode);
        QCOMPARE(out.code, lastCode);
        const qint64 heldNs = last.fromNs - out.fromNs;
        QVERIFY2(heldNs >= kFrameNs - 10 * kMs && heldNs <= 2 * kFrameNs,
                 qPrintable(QStringLiteral("the OUT frame showed for %1 ms").arg(heldNs / kMs)));
        QVERIFY2(last.fromNs < block.toNs,
                 qPrintable(QStringLiteral("the IN frame came %1 ms after the GUI thread's block")
                                .arg((last.fromNs - block.toNs) / kMs)));
        QCOMPARE(c.model.dskItemId(), item);
        QVERIFY(c.programMessages().isEmpty());
    }

    // A clip that repeats with a fade-in and a fade-out goes round in the player, and its passes'
    // fades are on the output without the window: with the GUI thread away across one pass's
    // end, or two, every pass after the first fades in from where the last one's OUT frame ends
    // and out to where its own ends, each on one line, the passes one OUT frame's end apart, and
    // the last stays faded out.
    void clipRepeatsWithFadesWithoutTheWindow_data() {
        QTest::addColumn<int>("blockMs");
        QTest::newRow("the window away across the first pass's end") << 700;
        QTest::newRow("the window away across two ends") << 1700;
    }

    void clipRepeatsWithFadesWithoutTheWindow() {
        QFETCH(int, blockMs);
        // The OUT frame at 25 fps ends at 1000 ms: each pass lasts a second on the output.
        constexpr qint64 kOut = 960;
        constexpr qint64 kPassNs = 1000 * kMs;
        constexpr int kFadeInMs = 200;
        constexpr int kFadeOutMs = 300;
        PlayoutComposition c;
        QVERIFY(redOnAir(c));
        const QString clip = tavrin::test::counterClip(25, 1);
        QVERIFY(!clip.isEmpty());
        PlaylistItemSettings settings = playSettings(PlaylistEndMode::Repeat);
        repeatThenPause(settings, 3);
        settings.inPointMs = 0;
        settings.outPointMs = kOut;
        settings.fadeInEnabled = true;
        settings.fadeInDurationMs = kFadeInMs;
        settings.fadeOutEnabled = true;
        settings.fadeOutDurationMs = kFadeOutMs;
        quint64 before = 0;
        const quint64 item = clipOnDsk(c, clip, settings, before);
        QVERIFY(item != 0);
        DualDeckPlayer* player = c.controller->player();

        GuiBlock block;
        QVERIFY(c.waitFor([&] {
            if (!block.done() && player->dskPositionMs() >= 500)
                blockGuiThreadNow(block, blockMs);
            return block.done();
        }));
        const QString repeated = dskCompletion(item, PlaylistEndMode::Repeat);
        const QString paused = dskCompletion(item, PlaylistEndMode::Pause);
        QVERIFY(c.waitFor([&] { return !c.logLines(paused).isEmpty(); }));
        QCOMPARE(c.logLines(repeated).size(), 2);
        const qint64 doneNs = tavrin::levels::rampClockNowNs();
        QVERIFY(c.waitFor([&] {
            const Frames latest = player->renderedFrames();
            return !latest.empty() && latest.back().timeNs > doneNs + 300 * kMs;
        }));

        // Each picture under way in a fade tells where its fade begins (rising) or ends
        // (falling); the pictures of one fade agree on it.
        struct Edge {
            bool rising = false;
            qint64 earliestNs = 0;
            qint64 latestNs = 0;
            qint64 atNs() const { return earliestNs + (latestNs - earliestNs) / 2; }
        };
        std::vector<Edge> edges;
        const Frames frames = player->renderedFrames(before);
        double last = -1.0;
        for (const auto& frame : frames) {
            const double shown = dskShown(frame.levels);
            const bool rising = shown > last;
            const bool moved = last >= 0.0 && std::abs(shown - last) > 1e-4;
            last = shown;
            if (!moved || shown <= 0.01 || shown >= 0.99)
                continue;
            const qint64 edgeNs = rising ? frame.timeNs - qint64(shown * kFadeInMs * kMs)
                                         : frame.timeNs + qint64(shown * kFadeOutMs * kMs);
            if (!edges.empty() && edges.back().rising == rising
                && std::llabs(edgeNs - edges.back().atNs()) < 100 * kMs) {
                edges.back().earliestNs = std::min(edges.back().earliestNs, edgeNs);
                edges.back().latestNs = std::max(edges.back().latestNs, edgeNs);
            } else {
                edges.push_back({rising, edgeNs, edgeNs});
            }
        }
        QStringList seen;
        for (const Edge& edge : edges)
            seen << QStringLiteral("%1 %2 (%3 ms)")
                        .arg(edge.rising ? QStringLiteral("in from") : QStringLiteral("out to"))
                        .arg(double(edge.atNs() - edges.front().atNs()) / kMs)
                        .arg(double(edge.latestNs - edge.earliestNs) / kMs);
        const QString what = seen.join(QStringLiteral(", "));
        // In and out for each of three passes.
        QVERIFY2(edges.size() == 6, qPrintable(what));
        for (std::size_t i = 0; i < edges.size(); ++i)
            QVERIFY2(edges[i].rising == (i % 2 == 0), qPrintable(what));
        // The second pass begins where the first one's OUT frame ends, and the first one's
        // fade-out ends there, as every later pass's does.
        const qint64 secondNs = edges[2].atNs();
        QVERIFY2(std::llabs(secondNs - edges[1].atNs()) <= 2 * kMs, qPrintable(what));
        // The window was away when the second pass came in (and the third, away across two).
        QVERIFY(block.fromNs < secondNs && block.toNs > secondNs + kFadeInMs * kMs);
        QVERIFY(blockMs < 1000 || block.toNs > secondNs + kPassNs + kFadeInMs * kMs);

        // From the first pass's fade-out on, each picture against the passes' line: in by 200 ms
        // from each pass's start, out by 300 ms to its end, a pass a second, gone after the third.
        const qint64 firstNs = secondNs - kPassNs;
        const auto expected = [&](qint64 timeNs) {
            if (timeNs >= firstNs + 3 * kPassNs)
                return 0.0;
            const double intoMs = double((timeNs - firstNs) % kPassNs) / kMs;
            return std::clamp(std::min(intoMs / kFadeInMs, (kPassNs / kMs - intoMs) / kFadeOutMs),
                              0.0, 1.0);
        };
        int judged = 0;
        for (const auto& frame : frames) {
            if (frame.timeNs < secondNs - (kFadeOutMs + 100) * kMs
                || frame.timeNs > secondNs + 2 * kPassNs + 300 * kMs)
                continue;
            const double shown = dskShown(frame.levels);
            QVERIFY2(std::abs(shown - expected(frame.timeNs)) <= 0.02,
                     qPrintable(QStringLiteral("%1 shown %2 ms after the second pass began, %3 "
                                               "expected (%4)")
                                    .arg(shown)
                                    .arg(double(frame.timeNs - secondNs) / kMs)
                                    .arg(expected(frame.timeNs))
                                    .arg(what)));
            ++judged;
        }
        QVERIFY2(judged > 50, qPrintable(QString::number(judged)));
        QCOMPARE(c.model.dskItemId(), item);
        QVERIFY(c.programMessages().isEmpty());
    }

    // Repeat 3 plays the item three times, then its repeat-end mode (pause); faded out at the
    // end, it stays invisible until played again.
    // A still that repeats with a fade-in and a fade-out goes through its passes on the output
    // without the window: with the GUI thread away across one pass's end, or two, each pass
    // still fades in from its start and out to its end on time, the passes after the first
    // counted from its start (moved by a pause where the operator pauses and plays in the
    // second), and the last one stays faded out.
    void stillRepeatsWithFadesWithoutTheWindow_data() {
        QTest::addColumn<int>("blockMs");
        QTest::addColumn<bool>("pauses");
        QTest::newRow("the window away across the first pass's end") << 700 << false;
        QTest::newRow("the window away across two ends") << 1500 << false;
        QTest::newRow("paused 300 ms in the second pass and played on") << 700 << true;
    }

    void stillRepeatsWithFadesWithoutTheWindow() {
        QFETCH(int, blockMs);
        QFETCH(bool, pauses);
        constexpr qint64 kPassMs = 1000;
        constexpr int kFadeInMs = 200;
        constexpr int kFadeOutMs = 300;
        PlayoutComposition c;
        QVERIFY(redOnAir(c));
        PlaylistItemSettings settings = barsSettings();
        repeatThenPause(settings, 3);
        settings.outPointMs = kPassMs;
        settings.fadeInEnabled = true;
        settings.fadeInDurationMs = kFadeInMs;
        settings.fadeOutDurationMs = kFadeOutMs;
        const quint64 bars = c.addItem(1, bars_, PlaylistMediaType::StillImage, settings);
        QVERIFY(cuedOnDsk(c, bars));
        DualDeckPlayer* player = c.controller->player();
        const TimedStillPlayoutClock& clock = c.controller->dskStillClock();
        const quint64 before = lastFrameNumber(c);

        // Where the first pass begins on the ramp clock: between two readings around the click.
        const qint64 clickedNs = tavrin::levels::rampClockNowNs();
        c.button(QStringLiteral("dskOnButton"))->click();
        const DueSpan start{clickedNs, tavrin::levels::rampClockNowNs()};
        QCOMPARE(c.model.dskItemId(), bars);

        const QString repeated = dskCompletion(bars, PlaylistEndMode::Repeat);
        const QString paused = dskCompletion(bars, PlaylistEndMode::Pause);
        GuiBlock block;
        // Where the passes begin from the operator's PLAY on, and when the pause began.
        DueSpan moved = start;
        qint64 pausedNs = INT64_MAX;
        QVERIFY(c.waitFor(
            [&] {
                if (!block.done() && clock.positionMs() >= kPassMs - 400) {
                    blockGuiThreadNow(block, blockMs);
                } else if (pauses && pausedNs == INT64_MAX && block.done()
                           && c.logLines(repeated).size() == 1 && clock.positionMs() >= 300) {
                    pausedNs = tavrin::levels::rampClockNowNs();
                    pauseThenPlay(c, QStringLiteral("dskPauseButton"),
                                  QStringLiteral("dskPlayButton"), 300, moved);
                }
                return block.done() && !c.logLines(paused).isEmpty();
            },
            10000));
        QVERIFY(!pauses || pausedNs != INT64_MAX);
        QCOMPARE(c.logLines(repeated).size(), 2);
        // The GUI thread was away across the first pass's end, and across the second's too.
        QVERIFY(block.fromNs < start.earliestNs + (kPassMs - 200) * kMs);
        QVERIFY(block.toNs > start.latestNs + (blockMs > 1000 ? 2 : 1) * kPassMs * kMs + kFrameNs);
        const qint64 endNs = moved.latestNs + 3 * kPassMs * kMs;
        QVERIFY(c.waitFor([&] {
            const Frames latest = player->renderedFrames();
            return !latest.empty() && latest.back().timeNs > endNs + 200 * kMs;
        }));

        // Each picture against the passes' line, read at its own time from either end of the
        // click: in by 200 ms from each pass's start, out by 300 ms to its end, gone after the
        // third. The pause holds the second pass at full; from the operator's PLAY on, the line
        // has moved by the time it held.
        const auto expected = [&](qint64 timeNs, qint64 startNs) {
            if (timeNs >= startNs + 3 * kPassMs * kMs)
                return 0.0;
            const double intoMs = double((timeNs - startNs) % (kPassMs * kMs)) / kMs;
            return std::clamp(std::min(intoMs / kFadeInMs, (kPassMs - intoMs) / kFadeOutMs), 0.0,
                              1.0);
        };
        int judged = 0;
        for (const auto& frame : player->renderedFrames(before)) {
            if (frame.timeNs < start.latestNs || frame.timeNs > endNs + 200 * kMs)
                continue;
            const bool held = frame.timeNs >= pausedNs;
            const qint64 playedNs = moved.earliestNs + (pausedNs - start.earliestNs);
            const DueSpan& line = held && frame.timeNs >= playedNs ? moved : start;
            const double early =
                held && frame.timeNs < playedNs ? 1.0 : expected(frame.timeNs, line.earliestNs);
            const double late =
                held && frame.timeNs < playedNs ? 1.0 : expected(frame.timeNs, line.latestNs);
            const double shown = dskShown(frame.levels);
            QVERIFY2(shown >= std::min(early, late) - 0.02 && shown <= std::max(early, late) + 0.02,
                     qPrintable(QStringLiteral("%1 shown %2 ms after the first pass began, %3 "
                                               "expected")
                                    .arg(shown)
                                    .arg(double(frame.timeNs - start.earliestNs) / kMs)
                                    .arg(late)));
            ++judged;
        }
        QVERIFY2(judged > 50, qPrintable(QString::number(judged)));
        QCOMPARE(c.model.dskItemId(), bars);
        QVERIFY(!clock.playing());
        QVERIFY(c.programMessages().isEmpty());
    }

    void repeatThreeTimesThenStaysFadedOut() {
        PlayoutComposition c;
        QVERIFY(redOnAir(c));
        PlaylistItemSettings settings = barsSettings();
        repeatThenPause(settings, 3);
        settings.outPointMs = 600;
        settings.fadeOutDurationMs = 100;
        const quint64 bars = c.addItem(1, bars_, PlaylistMediaType::StillImage, settings);
        QVERIFY(dskOn(c, bars));
        const QString repeated = dskCompletion(bars, PlaylistEndMode::Repeat);
        const QString paused = dskCompletion(bars, PlaylistEndMode::Pause);
        QVERIFY(c.waitFor([&] { return !c.logLines(paused).isEmpty(); }));
        QCOMPARE(c.logLines(repeated).size(), 2);
        QVERIFY(c.waitFor([&] { return showsRedOnly(c.monitorCentre()); }));
        QCOMPARE(c.model.dskItemId(), bars);

        c.button(QStringLiteral("dskPlayButton"))->click();
        QVERIFY(c.waitFor([&] { return showsBars(c.monitorCentre()); }));
    }
};

TAVRIN_TEST(TestProgramPlayoutDsk)
#include "tst_program_playout_dsk.moc"
