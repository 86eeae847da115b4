#include "common/tavrin_test.h"
#include "dual_deck_test_support.h"
#include "program_playout_composition.h"

#include "frame/ui_language_manager.h"
#include "playlist_panel/playlist_input_widgets.h"

#include <gst/gst.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QVariantAnimation>
#include <QtTest>

#include <algorithm>
#include <cmath>

using namespace tavrin::test::onair;
using tavrin::test::player::MonitorRecorder;
using tavrin::test::player::ToneAmplitudes;
using tavrin::test::player::toneAmplitudes;

namespace {

const QString kSink = QStringLiteral("tavrin_test_a");
constexpr int kRate = 48000;

struct Grab {
    qint64 ms = 0;
    QColor colour;
};

bool cueReady(PlayoutComposition& c, quint64 itemId) {
    return c.waitFor([&] {
        return c.model.cueItemId() == itemId && c.model.cueState() == PlaylistCueState::Ready;
    });
}

QVariantAnimation* animation(PlayoutComposition& c, const char* name) {
    return c.controller->findChild<QVariantAnimation*>(QLatin1String(name));
}

double highlightOf(PlayoutComposition& c, quint64 itemId) {
    const auto* list = c.playlistPanel->findChild<QListWidget*>();
    for (int row = 0; list && row < list->count(); ++row) {
        const QListWidgetItem* entry = list->item(row);
        if (entry->data(PlaylistItemIdRole).toULongLong() == itemId)
            return entry->data(PlaylistItemHighlightOpacityRole).toDouble();
    }
    return -1.0;
}

// Grabs the ON AIR monitor every 50 ms for `ms`, with the time since `since` of each grab.
QList<Grab> grabFor(PlayoutComposition& c, const QElapsedTimer& since, int ms,
                    const std::function<void()>& each = {}) {
    QList<Grab> grabs;
    QElapsedTimer running;
    running.start();
    qint64 nextAt = 0;
    c.waitFor(
        [&] {
            if (running.elapsed() >= nextAt) {
                grabs.append({since.elapsed(), c.monitorCentre()});
                if (each)
                    each();
                nextAt += 50;
            }
            return running.elapsed() >= ms;
        },
        ms + 5000);
    return grabs;
}

// The time of the first grab from which `done` holds on every later grab; -1 when never.
qint64 settledAt(const QList<Grab>& grabs, const std::function<bool(const QColor&)>& done) {
    qint64 at = -1;
    for (const Grab& grab : grabs) {
        if (!done(grab.colour))
            at = -1;
        else if (at < 0)
            at = grab.ms;
    }
    return at;
}

std::vector<float> drain(MonitorRecorder& recorder, std::vector<float>& into) {
    const std::vector<float> more = recorder.take();
    into.insert(into.end(), more.begin(), more.end());
    return into;
}

}  // namespace

// Item fades, the crossfade take and fade to black on the real ON AIR composition: pictures from
// grabs of the ON AIR monitor, sound from the program sink's monitor.
class TestProgramPlayoutFades : public QObject {
    Q_OBJECT

    std::unique_ptr<tavrin::UiLanguageManager> language_;
    QString red_;
    QString blue_;

    bool takeOnAir(PlayoutComposition& c, quint64 itemId) {
        if (!c.select(itemId) || !cueReady(c, itemId))
            return false;
        c.button(QStringLiteral("playlistOnAirButton"))->click();
        return c.model.onAirItemId() == itemId;
    }

    static PlaylistItemSettings settings() { return playSettings(PlaylistEndMode::Pause); }

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        language_ = std::make_unique<tavrin::UiLanguageManager>(QCoreApplication::instance());
        QVERIFY(language_->setLanguage(tavrin::UiLanguage::English));
        red_ = makeMatroskaClip(QStringLiteral("red440.mkv"), QStringLiteral("red"), 440, 5.0);
        blue_ = makeMatroskaClip(QStringLiteral("blue1k.mkv"), QStringLiteral("blue"), 1000, 5.0);
        QVERIFY(!red_.isEmpty() && !blue_.isEmpty());
    }

    // FTB fades the picture and the sound to black over one second while the button blinks;
    // OFF AIR resets it.
    void ftbFadesToBlack() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video, settings());
        QVERIFY(takeOnAir(c, red));
        QVERIFY(c.waitFor([&] { return c.monitorCentre().red() > 200; }));
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        QVERIFY(c.waitFor([&] { return drain(recorder, heard).size() >= 2 * kRate / 2; }));
        c.clearCaptured();
        QSignalSpy ftb(c.controller.get(), &ProgramPlayoutController::ftbChanged);

        drain(recorder, heard);
        const std::size_t clickFrame = heard.size() / 2;
        QElapsedTimer sinceClick;
        c.button(QStringLiteral("ftbButton"))->click();
        sinceClick.start();
        QCOMPARE(ftb.size(), 1);
        QCOMPARE(ftb.first().first().toBool(), true);
        const QList<Grab> grabs = grabFor(c, sinceClick, 2600, [&] { drain(recorder, heard); });
        drain(recorder, heard);

        // From the first darker grab to the first black one: the monitor's own latency, which
        // grows on a busy machine, is in both ends.
        const auto darkening = std::find_if(
            grabs.begin(), grabs.end(), [](const Grab& grab) { return grab.colour.red() < 230; });
        QVERIFY(darkening != grabs.end());
        QVERIFY2(darkening->ms <= 1000, qPrintable(QString::number(darkening->ms)));
        const qint64 black = settledAt(grabs, [](const QColor& colour) {
            return colour.red() < 12 && colour.green() < 12 && colour.blue() < 12;
        });
        // The monitor shows a new picture only every few frames under load, so either end may
        // be a grab late; a fade that never ran or ran twice is far outside.
        QVERIFY2(black >= 0 && std::abs(black - darkening->ms - 1000) <= 300,
                 qPrintable(QStringLiteral("%1 to %2").arg(darkening->ms).arg(black)));
        // The picture darkens gradually: half way it is neither red nor black.
        const auto half = std::find_if(grabs.begin(), grabs.end(), [&](const Grab& grab) {
            return grab.ms >= darkening->ms + 500;
        });
        QVERIFY(half != grabs.end());
        QVERIFY2(half->colour.red() > 60 && half->colour.red() < 200,
                 qPrintable(QString::number(half->colour.red())));

        // The 440 Hz tone starts to fall right after the click and is silent 0.8 to 1.1 s
        // later. The fall's start stands for the click: the recording's position of the click
        // carries the recorder's own latency.
        const std::vector<ToneAmplitudes> levels = toneAmplitudes(heard, 440.0, 1000.0, 960, 480);
        const std::size_t clickWindow = clickFrame / 480;
        QVERIFY(clickWindow > 4 && clickWindow < levels.size());
        const double before = levels[clickWindow - 4].first;
        QVERIFY2(before > 0.1, qPrintable(QString::number(before)));
        std::size_t fallFrom = 0;
        std::size_t silentFrom = 0;
        for (std::size_t i = clickWindow - 4; i < levels.size(); ++i) {
            if (fallFrom == 0 && levels[i].first < before * 0.9)
                fallFrom = i;
            if (levels[i].first > before * 0.01)
                silentFrom = 0;
            else if (silentFrom == 0)
                silentFrom = i;
        }
        QVERIFY(fallFrom != 0 && silentFrom > fallFrom);
        // The click's place in the recording is how much had been read when it came, so the
        // fall's offset from it grows with the program output's and the recorder's latency on a
        // busy machine: it is bounded well inside the fade; a fade that did not start with the
        // click would fall far outside.
        const double fallMs = (double(fallFrom) - double(clickWindow)) * 480 * 1000.0 / kRate;
        QVERIFY2(fallMs >= -50 && fallMs <= 800, qPrintable(QString::number(fallMs)));
        const double silentMs = double(silentFrom - fallFrom) * 480 * 1000.0 / kRate;
        QVERIFY2(silentMs >= 800 && silentMs <= 1100, qPrintable(QString::number(silentMs)));

        // The button blinks every 200 ms while the fade runs, then stays lit.
        const QStringList states = c.logLines(QStringLiteral("STATE FTB active="));
        QVERIFY2(states.size() >= 5, qPrintable(states.join('\n')));
        for (int i = 1; i < states.size(); ++i)
            QVERIFY2(states[i] != states[i - 1], qPrintable(states.join('\n')));
        QVERIFY(states.last().endsWith(QLatin1String("true")));
        QVERIFY(c.lit(QStringLiteral("ftbButton")));

        c.button(QStringLiteral("offAirButton"))->click();
        QCOMPARE(c.model.onAirItemId(), quint64(0));
        QCOMPARE(ftb.size(), 2);
        QCOMPARE(ftb.last().first().toBool(), false);
        QVERIFY(!c.lit(QStringLiteral("ftbButton")));
    }

    // A second click during the fade returns along the same line: from where it was, down to
    // no coverage over a full second.
    void ftbReversesMidFade() {
        PlayoutComposition c;
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video, settings());
        QVERIFY(takeOnAir(c, red));
        QVariantAnimation* fade = animation(c, "ftbAnimation");
        QVERIFY(fade);
        QSignalSpy ftb(c.controller.get(), &ProgramPlayoutController::ftbChanged);
        QElapsedTimer since;
        c.button(QStringLiteral("ftbButton"))->click();
        since.start();
        QVERIFY(c.waitFor([&] { return since.elapsed() >= 300; }));
        const double reached = fade->currentValue().toDouble();
        c.button(QStringLiteral("ftbButton"))->click();
        QElapsedTimer back;
        back.start();
        QCOMPARE(ftb.size(), 2);
        QCOMPARE(ftb.last().first().toBool(), false);
        QVERIFY2(reached > 0.2 && reached < 0.5, qPrintable(QString::number(reached)));
        QCOMPARE(fade->startValue().toDouble(), reached);
        QCOMPARE(fade->duration(), 1000);
        // Sampled on the way back: falling, and on the line from `reached` to 0 over 1 s.
        double previous = reached;
        QVERIFY(c.waitFor(
            [&] {
                const double value = fade->currentValue().toDouble();
                const double expected = reached * (1.0 - std::min(1.0, back.elapsed() / 1000.0));
                if (value > previous + 1e-9 || std::abs(value - expected) > 0.08)
                    return true;
                previous = value;
                return fade->state() == QAbstractAnimation::Stopped;
            },
            3000));
        QCOMPARE(fade->state(), QAbstractAnimation::Stopped);
        QVERIFY2(back.elapsed() >= 900, qPrintable(QString::number(back.elapsed())));
        QCOMPARE(fade->currentValue().toDouble(), 0.0);
        QVERIFY(!c.lit(QStringLiteral("ftbButton")));
        QVERIFY(c.waitFor([&] { return c.monitorCentre().red() > 200; }, 3000));
    }

    // The crossfade take mixes the pictures over the CROSSFADE length while the rows' highlights
    // cross over; the sound switches at the take and rises with the new item's fade-in.
    void crossfadeTake() {
        if (!qEnvironmentVariableIsSet("PULSE_SERVER"))
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        PlayoutComposition c;
        QVERIFY(c.waitFor([&] { return c.controller->programAudioOutputReady(); }));
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video, settings());
        PlaylistItemSettings fadeIn = settings();
        fadeIn.fadeInEnabled = true;
        fadeIn.fadeInDurationMs = 2000;
        const quint64 blue = c.addItem(1, blue_, PlaylistMediaType::Video, fadeIn);
        auto* box = c.playlistPanel->findChild<QCheckBox*>("playlistCrossfadeCheckBox");
        auto* length =
            c.playlistPanel->findChild<QDoubleSpinBox*>("playlistCrossfadeDurationSpinBox");
        QVERIFY(box && length);
        box->setChecked(true);
        length->setValue(1.5);
        QVERIFY(c.playlistPanel->crossfadeEnabled());
        QCOMPARE(c.playlistPanel->crossfadeDurationMs(), qint64(1500));

        QVERIFY(takeOnAir(c, red));
        QVERIFY(c.waitFor([&] { return c.monitorCentre().red() > 200; }));
        QVERIFY(c.select(blue));
        QVERIFY(cueReady(c, blue));
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        std::vector<float> heard;
        QVERIFY(c.waitFor([&] { return drain(recorder, heard).size() >= 2 * kRate / 2; }));

        drain(recorder, heard);
        const std::size_t takeFrame = heard.size() / 2;
        auto* crossfade = c.controller->findChild<QVariantAnimation*>("crossfadeAnimation");
        QVERIFY(crossfade);
        QElapsedTimer sinceTake;
        qint64 crossfadeEndedAt = -1;
        QObject::connect(crossfade, &QAbstractAnimation::finished, crossfade,
                         [&] { crossfadeEndedAt = sinceTake.elapsed(); });
        c.button(QStringLiteral("playlistOnAirButton"))->click();
        sinceTake.start();
        QCOMPARE(crossfade->duration(), 1500);
        QCOMPARE(c.model.onAirItemId(), blue);
        QList<double> redRow;
        QList<double> blueRow;
        const QList<Grab> grabs = grabFor(c, sinceTake, 3200, [&] {
            drain(recorder, heard);
            redRow.append(highlightOf(c, red));
            blueRow.append(highlightOf(c, blue));
        });
        drain(recorder, heard);

        // The mix runs its 1.5 s; the picture shows red and blue mixed on the way and no red
        // after it. Timing the mix on the grabs would time the monitor's latency and the
        // compositor's colour curve as well.
        QVERIFY2(crossfadeEndedAt >= 1500 - 20 && crossfadeEndedAt <= 1500 + 150,
                 qPrintable(QString::number(crossfadeEndedAt)));
        QVERIFY(std::any_of(grabs.begin(), grabs.end(), [](const Grab& grab) {
            return grab.colour.red() > 40 && grab.colour.red() < 215 && grab.colour.blue() > 20;
        }));
        QVERIFY(settledAt(grabs, [](const QColor& colour) { return colour.red() < 15; }) >= 0);
        QVERIFY(c.waitFor([&] { return c.monitorCentre().blue() > 200; }, 3000));

        // The rows cross over: red falls to nothing while blue rises to full.
        QVERIFY(redRow.size() > 10);
        QCOMPARE(redRow.last(), 0.0);
        QCOMPARE(blueRow.last(), 1.0);
        for (int i = 1; i < redRow.size(); ++i) {
            QVERIFY(redRow[i] <= redRow[i - 1] + 1e-9);
            QVERIFY(blueRow[i] >= blueRow[i - 1] - 1e-9);
        }
        QVERIFY(redRow[redRow.size() / 4] > 0.0 && redRow[redRow.size() / 4] < 1.0);

        // The sound switches at the take and rises from silence over 2 s.
        const std::vector<ToneAmplitudes> levels = toneAmplitudes(heard, 440.0, 1000.0, 960, 480);
        std::size_t switched = 0;
        for (std::size_t i = takeFrame / 480; i < levels.size() && !switched; ++i) {
            if (levels[i].first < 0.01)
                switched = i;
        }
        QVERIFY(switched != 0);
        const double switchMs = double(switched * 480 - takeFrame) * 1000.0 / kRate;
        QVERIFY2(switchMs < 300, qPrintable(QString::number(switchMs)));
        double full = 0.0;
        for (std::size_t i = levels.size() > 20 ? levels.size() - 20 : 0; i < levels.size(); ++i)
            full = std::max(full, levels[i].second);
        QVERIFY2(full > 0.1, qPrintable(QString::number(full)));
        std::size_t risen = 0;
        for (std::size_t i = switched; i < levels.size() && !risen; ++i) {
            if (levels[i].second >= full * 0.97)
                risen = i;
        }
        QVERIFY(risen != 0);
        const double riseMs = double(risen - switched) * 480 * 1000.0 / kRate;
        QVERIFY2(std::abs(riseMs - 2000) <= 150, qPrintable(QString::number(riseMs)));
        // Half way the new tone is well below full and well above silence.
        const std::size_t halfWay = switched + std::size_t(kRate / 480);
        QVERIFY(halfWay < levels.size());
        QVERIFY2(levels[halfWay].second > full * 0.1 && levels[halfWay].second < full * 0.8,
                 qPrintable(QString::number(levels[halfWay].second / full)));
    }

    // Fade and crossfade lengths are held to 100 ms .. 60 s.
    void fadeLengthsAreClamped_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("configured");
        QTest::addColumn<int>("runs");
        QTest::newRow("crossfade 0 ms") << "crossfade" << qint64(0) << 100;
        QTest::newRow("crossfade 120 s") << "crossfade" << qint64(120000) << 60000;
        QTest::newRow("crossfade 1.5 s") << "crossfade" << qint64(1500) << 1500;
        // The model holds item fades to the same range, so only its bounds reach the take.
        QTest::newRow("fade-in 100 ms") << "fadeIn" << qint64(100) << 100;
        QTest::newRow("fade-in 60 s") << "fadeIn" << qint64(60000) << 60000;
    }

    void fadeLengthsAreClamped() {
        QFETCH(QString, kind);
        QFETCH(qint64, configured);
        QFETCH(int, runs);
        PlayoutComposition c;
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video, settings());
        PlaylistItemSettings second = settings();
        if (kind == QLatin1String("fadeIn")) {
            second.fadeInEnabled = true;
            second.fadeInDurationMs = configured;
        }
        const quint64 blue = c.addItem(1, blue_, PlaylistMediaType::Video, second);
        QVERIFY(takeOnAir(c, red));
        QVERIFY(c.select(blue));
        QVERIFY(cueReady(c, blue));
        const std::optional<PlaylistItemState> item = c.model.itemState(blue);
        QVERIFY(c.controller->takeCueOnAir(*item, kind == QLatin1String("crossfade"), configured));
        QVariantAnimation* fade = animation(
            c, kind == QLatin1String("crossfade") ? "crossfadeAnimation" : "itemFadeInAnimation");
        QVERIFY(fade);
        QCOMPARE(fade->state(), QAbstractAnimation::Running);
        QCOMPARE(fade->duration(), runs);
        if (runs == 100) {
            QVERIFY(c.waitFor([&] { return fade->state() == QAbstractAnimation::Stopped; }, 3000));
            QCOMPARE(fade->currentValue().toDouble(), 1.0);
            QVERIFY(!c.controller->player()->crossfadeActive());
        }
    }

    // A fade-out longer than what is left waits while the item is paused and then fades over
    // exactly what remains.
    void fadeOutWaitsForPlay() {
        PlayoutComposition c;
        PlaylistItemSettings s = settings();
        s.inPointMs = 2500;
        s.startMode = PlaylistStartMode::Pause;
        s.fadeOutEnabled = true;
        s.fadeOutDurationMs = 3000;
        const quint64 red = c.addItem(1, red_, PlaylistMediaType::Video, s);
        QVERIFY(takeOnAir(c, red));
        QVariantAnimation* fade = animation(c, "itemFadeOutAnimation");
        QVERIFY(fade);
        QVERIFY(!c.controller->programIsPlaying());
        // Polls that see the item paused with 2.5 s left start no fade.
        QVERIFY(c.waitFor([&] { return c.monitorCentre().red() > 200; }, 3000));
        for (int i = 0; i < 3; ++i)
            c.controller->updatePlaybackUi();
        QCOMPARE(fade->state(), QAbstractAnimation::Stopped);
        QVERIFY(c.monitorCentre().red() > 200);

        c.button(QStringLiteral("programPlayButton"))->click();
        QVERIFY(c.waitFor([&] { return fade->state() == QAbstractAnimation::Running; }, 1000));
        QVERIFY2(std::abs(fade->duration() - 2500) <= 150,
                 qPrintable(QString::number(fade->duration())));
        // Paused again half way, the fade holds where it is.
        QVERIFY(c.waitFor([&] { return fade->currentValue().toDouble() < 0.6; }, 3000));
        c.button(QStringLiteral("programPauseButton"))->click();
        QCOMPARE(fade->state(), QAbstractAnimation::Paused);
        c.button(QStringLiteral("programPlayButton"))->click();
        QCOMPARE(fade->state(), QAbstractAnimation::Running);
        // At the end (pause end mode, fade-out on) the picture stays black.
        QVERIFY(c.waitFor([&] { return !c.controller->programIsPlaying(); }, 5000));
        QVERIFY(c.waitFor(
            [&] {
                const QColor centre = c.monitorCentre();
                return centre.red() < 12 && centre.green() < 12 && centre.blue() < 12;
            },
            3000));
    }
};

TAVRIN_TEST(TestProgramPlayoutFades)
#include "tst_program_playout_fades.moc"
