#include "common/tavrin_test.h"
#include "dual_deck_test_support.h"
#include "onair_composition.h"

#include <gst/gst.h>

#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QVariantAnimation>
#include <QtTest>

#include <algorithm>
#include <cmath>

using namespace tavrin::test::onair;
using tavrin::test::player::dominantTones;
using tavrin::test::player::MonitorRecorder;
using Action = ControllerOperations::Action;
using OpStatus = ControllerOperations::Status;
using BgmStatus = BgmPlayback::Status;

namespace {

const QString kSink = QStringLiteral("tavrin_test_a");
constexpr std::size_t kWindowFrames = 480;  // 10 ms

// RMS of the left channel per 10 ms window.
std::vector<double> windowLevels(const std::vector<float>& interleaved) {
    std::vector<double> levels;
    const std::size_t frames = interleaved.size() / 2;
    for (std::size_t start = 0; start + kWindowFrames <= frames; start += kWindowFrames) {
        double sum = 0.0;
        for (std::size_t i = start; i < start + kWindowFrames; ++i)
            sum += double(interleaved[2 * i]) * interleaved[2 * i];
        levels.push_back(std::sqrt(sum / kWindowFrames));
    }
    return levels;
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0.0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// The tones heard in order (runs of 0.3 s at least), in Hz.
QList<int> toneSequence(const std::vector<float>& interleaved) {
    const std::vector<double> frequencies{660.0, 770.0, 880.0};
    const std::vector<int> tones = dominantTones(interleaved, frequencies, 4800);
    QList<int> sequence;
    int run = -1;
    int length = 0;
    for (int tone : tones) {
        if (tone != run) {
            run = tone;
            length = 0;
        }
        if (++length != 3 || run < 0)
            continue;
        const int hz = int(frequencies[std::size_t(run)]);
        if (sequence.isEmpty() || sequence.last() != hz)
            sequence.append(hz);
    }
    return sequence;
}

// Milliseconds from the last window at full level before the fade to the first silent window
// (-60 dB below it); -1 when the recording shows no such fade.
int fadeToSilenceMs(const std::vector<double>& levels, double full) {
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (levels[i] > full * 0.001)
            continue;
        std::size_t start = i;
        while (start > 0 && levels[start - 1] < full * 0.98)
            --start;
        if (start == 0)
            return -1;
        return int(i - start + 1) * 10;
    }
    return -1;
}

QString bgmState(const OnAirComposition& composition) {
    auto* module =
        composition.window.findChild<QWidget*>(QStringLiteral("programBgmControlModule"));
    return module ? module->accessibleDescription() : QString();
}

}  // namespace

class TestBgmPlayoutController : public QObject {
    Q_OBJECT

    QString tone660_, tone770_, tone880_, long660_, still_;

    bool pulse() const { return qEnvironmentVariableIsSet("PULSE_SERVER"); }

    // A copy of a tone under a new name, for tests that delete item files.
    static QString copyOf(const QString& path, const QString& name) {
        const QString copy = QFileInfo(path).dir().filePath(name);
        QFile::remove(copy);
        return QFile::copy(path, copy) ? copy : QString();
    }

    static bool playing(OnAirComposition& c) {
        return c.player->bgmStatus() == BgmStatus::Playing
               && c.bgm->findChild<QVariantAnimation*>(QStringLiteral("bgmTransportFadeAnimation"))
                          ->state()
                      == QAbstractAnimation::Stopped;
    }

    // Records `ms` of what plays, pumping the composition.
    static std::vector<float> record(OnAirComposition& c, MonitorRecorder& recorder, int ms) {
        QElapsedTimer since;
        since.start();
        c.waitFor([&] { return since.elapsed() >= ms; }, ms + 1000);
        return recorder.take();
    }

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        tone660_ = makeTone(QStringLiteral("tone-660.wav"), 660, 3);
        tone770_ = makeTone(QStringLiteral("tone-770.wav"), 770, 3);
        tone880_ = makeTone(QStringLiteral("tone-880.wav"), 880, 3);
        long660_ = makeTone(QStringLiteral("long-660.wav"), 660, 20);
        still_ = makeStill(QStringLiteral("still.png"));
        QVERIFY(!tone660_.isEmpty() && !tone770_.isEmpty() && !tone880_.isEmpty());
        QVERIFY(!long660_.isEmpty() && !still_.isEmpty());
    }

    void nothingSetRefusesFadesAndPlaysNothing() {
        OnAirComposition c;
        QVERIFY(!c.bgm->isActive());
        QCOMPARE(c.bgm->activePlaylistNumber(), 0);
        QCOMPARE(c.execute(Action::BgmFadeOut, qint64(1000)), OpStatus::Rejected);
        QCOMPARE(c.execute(Action::BgmFadeOutConfigured), OpStatus::Rejected);
        // Only a standard playlist: PLAY finds nothing.
        c.addItem(1, tone660_, PlaylistMediaType::Audio);
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.hasMessage(QStringLiteral("BGM"),
                             QStringLiteral("No playable item was found in the current BGM "
                                            "playlist.")));
        QVERIFY(!c.bgm->isActive());
        // The configured fades take no arguments.
        QCOMPARE(c.operations.execute(Action::BgmFadeInConfigured, qint64(5)).status(),
                 OpStatus::InvalidArguments);
    }

    void startItemChoice_data() {
        QTest::addColumn<int>("layout");
        QTest::addColumn<int>("expectedHz");
        QTest::newRow("selected eligible item") << 0 << 770;
        QTest::newRow("still selected: active BGM playlist first") << 1 << 880;
        QTest::newRow("standard item selected: first BGM playlist with an item") << 2 << 770;
    }

    void startItemChoice() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(int, layout);
        QFETCH(int, expectedHz);
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        quint64 selected = 0;
        int expectedPlaylist = 0;
        switch (layout) {
            case 0: {
                c.addItem(1, still_, PlaylistMediaType::StillImage);
                const int bgm = c.addPlaylist(PlaylistMode::Bgm);
                c.addItem(bgm, tone660_, PlaylistMediaType::Audio);
                selected = c.addItem(bgm, tone770_, PlaylistMediaType::Audio);
                expectedPlaylist = bgm;
                break;
            }
            case 1: {
                c.setPlaylistMode(1, PlaylistMode::Bgm);
                c.addItem(1, tone660_, PlaylistMediaType::Audio);
                const int second = c.addPlaylist(PlaylistMode::Bgm);
                selected = c.addItem(second, still_, PlaylistMediaType::StillImage);
                c.addItem(second, tone880_, PlaylistMediaType::Audio);
                c.addItem(second, tone770_, PlaylistMediaType::Audio);
                expectedPlaylist = second;
                break;
            }
            default: {
                selected = c.addItem(1, tone660_, PlaylistMediaType::Audio);
                const int stillsOnly = c.addPlaylist(PlaylistMode::Bgm);
                c.addItem(stillsOnly, still_, PlaylistMediaType::StillImage);
                const int third = c.addPlaylist(PlaylistMode::Bgm);
                c.addItem(third, tone770_, PlaylistMediaType::Audio);
                c.addItem(third, tone880_, PlaylistMediaType::Audio);
                expectedPlaylist = third;
                break;
            }
        }
        QVERIFY(c.select(selected));
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.bgm->isActive());
        QCOMPARE(c.bgm->activePlaylistNumber(), expectedPlaylist);
        QVERIFY(c.waitFor([&] { return playing(c); }));
        recorder.take();
        const QList<int> heard = toneSequence(record(c, recorder, 800));
        QCOMPARE(heard, QList<int>{expectedHz});
    }

    // PAUSE and STOP fade out over 150 ms before acting; PLAY within the fade brings the level
    // back and the pause or stop never happens.
    void transportFades_data() {
        QTest::addColumn<bool>("stop");
        QTest::addColumn<bool>("playWithinFade");
        QTest::newRow("pause") << false << false;
        QTest::newRow("stop") << true << false;
        QTest::newRow("play within the pause fade") << false << true;
        QTest::newRow("play within the stop fade") << true << true;
    }

    void transportFades() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(bool, stop);
        QFETCH(bool, playWithinFade);
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        QVERIFY(c.select(c.addItem(1, long660_, PlaylistMediaType::Audio)));
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] { return playing(c); }));
        record(c, recorder, 500);
        auto* transport =
            c.bgm->findChild<QVariantAnimation*>(QStringLiteral("bgmTransportFadeAnimation"));
        QTest::mouseClick(c.button(stop ? QStringLiteral("programBgmStopButton")
                                        : QStringLiteral("programBgmPauseButton")),
                          Qt::LeftButton);
        QCOMPARE(transport->state(), QAbstractAnimation::Running);
        QCOMPARE(transport->duration(), 150);
        QCOMPARE(transport->easingCurve().type(), QEasingCurve::InOutSine);
        if (playWithinFade) {
            QVERIFY(c.waitFor([&] { return transport->currentTime() >= 60; }));
            QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
            QCOMPARE(transport->endValue().toDouble(), 1.0);
            QVERIFY(c.waitFor([&] { return transport->state() == QAbstractAnimation::Stopped; }));
            const std::vector<double> levels = windowLevels(record(c, recorder, 600));
            const double full = median(std::vector<double>(levels.end() - 20, levels.end()));
            QVERIFY(full > 0.05);
            // Dipped, never silent, and still playing.
            QVERIFY(*std::min_element(levels.begin(), levels.end()) > full * 0.05);
            QVERIFY(*std::min_element(levels.begin(), levels.end()) < full * 0.9);
            QCOMPARE(c.player->bgmStatus(), BgmStatus::Playing);
            QVERIFY(c.bgm->isActive());
            QVERIFY(bgmState(c).contains(QStringLiteral("PLAYING")));
            return;
        }
        QVERIFY(c.waitFor([&] { return transport->state() == QAbstractAnimation::Stopped; }));
        QCOMPARE(c.player->bgmStatus(), stop ? BgmStatus::Stopped : BgmStatus::Paused);
        QCOMPARE(c.bgm->isActive(), !stop);
        QVERIFY(bgmState(c).contains(stop ? QStringLiteral("STOPPED") : QStringLiteral("PAUSED")));
        const std::vector<double> levels = windowLevels(record(c, recorder, 400));
        const double full = median(std::vector<double>(levels.begin(), levels.begin() + 20));
        QVERIFY(full > 0.05);
        const int fadeMs = fadeToSilenceMs(levels, full);
        QVERIFY2(fadeMs >= 110 && fadeMs <= 190, qPrintable(QString::number(fadeMs)));
        // Silent from there on.
        QVERIFY(*std::max_element(levels.end() - 10, levels.end()) < full * 0.001);
    }

    // An item that starts paused loads, shows PAUSED and stays silent until PLAY, which then
    // runs its fade-in.
    void startModePauseWaitsForPlay() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        PlaylistItemSettings settings;
        settings.startMode = PlaylistStartMode::Pause;
        settings.fadeInEnabled = true;
        settings.fadeInDurationMs = 600;
        QVERIFY(c.select(c.addItem(1, long660_, PlaylistMediaType::Audio, settings)));
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] { return c.player->bgmStatus() == BgmStatus::Ready; }));
        QVERIFY(c.waitFor([&] { return bgmState(c).contains(QStringLiteral("PAUSED")); }));
        const std::vector<double> waiting = windowLevels(record(c, recorder, 300));
        QVERIFY(!waiting.empty());
        QVERIFY(*std::max_element(waiting.begin(), waiting.end()) < 0.001);

        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] { return playing(c); }));
        QVERIFY(bgmState(c).contains(QStringLiteral("PLAYING")));
        const std::vector<double> levels = windowLevels(record(c, recorder, 1200));
        const double full = median(std::vector<double>(levels.end() - 20, levels.end()));
        QVERIFY(full > 0.05);
        // The item's fade-in: the level climbs over about 600 ms.
        std::size_t first = 0;
        while (first < levels.size() && levels[first] < full * 0.02)
            ++first;
        std::size_t reached = first;
        while (reached < levels.size() && levels[reached] < full * 0.95)
            ++reached;
        const int riseMs = int(reached - first) * 10;
        QVERIFY2(riseMs >= 400 && riseMs <= 800, qPrintable(QString::number(riseMs)));
    }

    void nextWrapsToRowZero() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        const quint64 first =
            c.addItem(1, tone660_, PlaylistMediaType::Audio, playSettings(PlaylistEndMode::Next));
        c.addItem(1, tone770_, PlaylistMediaType::Audio, playSettings(PlaylistEndMode::Next));
        const quint64 last =
            c.addItem(1, tone880_, PlaylistMediaType::Audio, playSettings(PlaylistEndMode::Next));
        QVERIFY(c.select(last));
        // The last row is played first; after it row 0 follows.
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor(
            [&] { return c.logLines(QStringLiteral("AUTO BGM completion")).size() == 3; }, 30000));
        QVERIFY(c.waitFor([&] { return c.model.bgmItemId() == last && playing(c); }));
        QVERIFY(c.waitFor([&] { return c.player->bgmPositionMs() >= 1000; }));
        QCOMPARE(toneSequence(recorder.take()), (QList<int>{880, 660, 770, 880}));
        Q_UNUSED(first);
        c.bgm->stop();
    }

    void repeatCountThenRepeatEndMode() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        PlaylistItemSettings repeat = playSettings(PlaylistEndMode::Repeat);
        repeat.repeatCount = 3;
        repeat.repeatEndMode = PlaylistRepeatEndMode::Next;
        const quint64 repeated = c.addItem(1, tone660_, PlaylistMediaType::Audio, repeat);
        const quint64 after =
            c.addItem(1, tone770_, PlaylistMediaType::Audio, playSettings(PlaylistEndMode::Stop));
        QVERIFY(c.select(repeated));
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] { return c.model.bgmItemId() == after; }, 30000));
        const QStringList completions = c.logLines(QStringLiteral("AUTO BGM completion item="));
        QCOMPARE(completions.size(), 3);
        for (const QString& line : completions)
            QVERIFY2(line.contains(QString::number(repeated)), qPrintable(line));
        // The last of the three applies the repeat-end mode next (3).
        QVERIFY2(completions.last().endsWith(QStringLiteral("3")), qPrintable(completions.last()));
        // 770 then ends with stop.
        QVERIFY(c.waitFor([&] { return !c.bgm->isActive(); }, 10000));
        const std::vector<float> samples = recorder.take();
        QCOMPARE(toneSequence(samples), (QList<int>{660, 770}));
        const std::vector<int> tones = dominantTones(samples, {660.0, 770.0, 880.0}, 4800);
        const auto passes = std::count(tones.begin(), tones.end(), 0);
        // Three passes of 3 s in 100 ms windows.
        QVERIFY2(passes >= 85 && passes <= 92, qPrintable(QString::number(passes)));
        QCOMPARE(c.bgm->activePlaylistNumber(), 0);
    }

    void gotoStandardItemStops() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        const quint64 standard = c.addItem(1, tone770_, PlaylistMediaType::Audio);
        const int bgm = c.addPlaylist(PlaylistMode::Bgm);
        PlaylistItemSettings settings = playSettings(PlaylistEndMode::Goto);
        settings.gotoTargetItemId = standard;
        QVERIFY(c.select(c.addItem(bgm, tone660_, PlaylistMediaType::Audio, settings)));
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] { return playing(c); }));
        QVERIFY(c.waitFor([&] { return !c.bgm->isActive(); }, 10000));
        QVERIFY(c.hasMessage(QStringLiteral("BGM"),
                             QStringLiteral("The BGM item transition could not be completed.")));
        QVERIFY(bgmState(c).contains(QStringLiteral("STOPPED")));
        QCOMPARE(c.player->bgmStatus(), BgmStatus::Stopped);
    }

    void skipChain_data() {
        QTest::addColumn<bool>("allGone");
        QTest::newRow("next item's file gone") << false;
        QTest::newRow("every file gone") << true;
    }

    void skipChain() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        QFETCH(bool, allGone);
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        const QString a = copyOf(tone660_, QStringLiteral("skip-a.wav"));
        const QString b = copyOf(tone770_, QStringLiteral("skip-b.wav"));
        const QString d = copyOf(tone880_, QStringLiteral("skip-c.wav"));
        const quint64 first = c.addItem(1, a, PlaylistMediaType::Audio,
                                        playSettings(PlaylistEndMode::Next), QStringLiteral("A"));
        const quint64 second = c.addItem(1, b, PlaylistMediaType::Audio,
                                         playSettings(PlaylistEndMode::Next), QStringLiteral("B"));
        const quint64 third = c.addItem(1, d, PlaylistMediaType::Audio,
                                        playSettings(PlaylistEndMode::Stop), QStringLiteral("C"));
        QVERIFY(c.select(first));
        if (allGone) {
            for (const QString& path : {a, b, d})
                QVERIFY(QFile::remove(path));
            QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
            QVERIFY(c.waitFor([&] {
                return c.hasMessage(QStringLiteral("BGM"),
                                    QStringLiteral("No playable item was found in the current "
                                                   "BGM playlist."));
            }));
            QVERIFY(!c.bgm->isActive());
            QVERIFY(bgmState(c).contains(QStringLiteral("STOPPED")));
            return;
        }
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] { return playing(c); }));
        QVERIFY(QFile::remove(b));
        QVERIFY(c.waitFor([&] { return c.model.bgmItemId() == third && playing(c); }, 20000));
        QVERIFY(c.model.itemMediaOffline(second));
        QVERIFY(c.hasMessage(QStringLiteral("BGM"), QStringLiteral("Skipped BGM item: B")));
        QVERIFY(c.waitFor([&] { return !c.bgm->isActive(); }, 10000));
        QCOMPARE(toneSequence(recorder.take()), (QList<int>{660, 880}));
    }

    // The sound server goes away: PLAY reports the unavailable output, the module waits paused,
    // and nothing crashes.
    void soundServerGone() {
        OwnSoundServer server;
        QVERIFY(server.start());
        const QByteArray shared = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", server.server().toUtf8());
        const auto restore = qScopeGuard([&] {
            if (shared.isEmpty())
                qunsetenv("PULSE_SERVER");
            else
                qputenv("PULSE_SERVER", shared);
        });
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        PlaylistItemSettings settings;
        settings.startMode = PlaylistStartMode::Pause;
        QVERIFY(c.select(c.addItem(1, long660_, PlaylistMediaType::Audio, settings)));
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] { return bgmState(c).contains(QStringLiteral("PAUSED")); }));
        server.stop();
        QVERIFY(c.waitFor([&] { return !c.player->programAudioOutputReady(); }));
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.hasMessage(QStringLiteral("SYSTEM"),
                             QStringLiteral("ON AIR audio output is unavailable.")));
        QVERIFY(c.messages.hasAudioSettingsAction());
        QVERIFY(bgmState(c).contains(QStringLiteral("PAUSED")));
        QVERIFY(c.bgm->isActive());
        c.tick();
        QVERIFY(c.bgm->isActive());
    }

    void manualFadeOutConfigured() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        QVERIFY(c.select(c.addItem(1, long660_, PlaylistMediaType::Audio)));
        MonitorRecorder recorder(kSink);
        QVERIFY(recorder.start());
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] { return playing(c); }));
        // Without the BGM fader shown the panel offers no configured fade.
        QCOMPARE(c.execute(Action::BgmFadeInConfigured), OpStatus::Rejected);
        QCOMPARE(c.execute(Action::BgmFadeOutConfigured), OpStatus::Rejected);
        QTest::mouseClick(c.button(QStringLiteral("programBgmFaderButton")), Qt::LeftButton);
        c.window.findChild<QDoubleSpinBox*>(QStringLiteral("programBgmFadeOutDurationSpinBox"))
            ->setValue(3.0);
        record(c, recorder, 300);
        auto* fade = c.bgm->findChild<QVariantAnimation*>(QStringLiteral("bgmManualFadeAnimation"));
        QTest::mouseClick(c.button(QStringLiteral("programBgmFadeOutButton")), Qt::LeftButton);
        QCOMPARE(fade->state(), QAbstractAnimation::Running);
        QVERIFY(bgmState(c).contains(QStringLiteral("FADE OUT")));
        QVERIFY(c.waitFor([&] { return fade->state() == QAbstractAnimation::Stopped; }, 6000));
        QVERIFY2(bgmState(c).contains(QStringLiteral("PLAYING / FADED OUT (VOLUME 0)")),
                 qPrintable(bgmState(c)));
        QVERIFY(c.programPanel->bgmGain() <= 0.0001);
        const std::vector<double> levels = windowLevels(record(c, recorder, 300));
        const double full = median(std::vector<double>(levels.begin(), levels.begin() + 20));
        QVERIFY(full > 0.05);
        // From the first window below full level to the first at -60 dB.
        std::size_t start = 0;
        while (start < levels.size() && levels[start] >= full * 0.99)
            ++start;
        std::size_t end = start;
        while (end < levels.size() && levels[end] > full * 0.001)
            ++end;
        QVERIFY(end < levels.size());
        const int fadeMs = int(end - start + 1) * 10;
        QVERIFY2(std::abs(fadeMs - 3000) <= 150, qPrintable(QString::number(fadeMs)));
    }

    void manualFadeRules() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        QVERIFY(c.select(c.addItem(1, long660_, PlaylistMediaType::Audio)));
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] { return playing(c); }));
        auto* fade = c.bgm->findChild<QVariantAnimation*>(QStringLiteral("bgmManualFadeAnimation"));

        // A fade-in from +4 dB ends at unity; short durations run 100 ms.
        QCOMPARE(c.operations.execute(Action::SetBgmVolume, 40).status(), OpStatus::Invoked);
        QVERIFY(c.programPanel->bgmGain() > 1.5);
        QCOMPARE(c.execute(Action::BgmFadeIn, qint64(10)), OpStatus::Invoked);
        QCOMPARE(fade->duration(), 100);
        QVERIFY(c.waitFor([&] { return fade->state() == QAbstractAnimation::Stopped; }));
        QVERIFY(std::abs(c.programPanel->bgmGain() - 1.0) < 0.01);

        // Moving the fader stops a fade where the fader now stands.
        QCOMPARE(c.execute(Action::BgmFadeOut, qint64(120000)), OpStatus::Invoked);
        QCOMPARE(fade->duration(), 60000);
        QVERIFY(bgmState(c).contains(QStringLiteral("FADE OUT")));
        QCOMPARE(c.operations.execute(Action::SetBgmVolume, -100).status(), OpStatus::Invoked);
        QCOMPARE(fade->state(), QAbstractAnimation::Stopped);
        QVERIFY(!bgmState(c).contains(QStringLiteral("FADE")));
        const double moved = c.programPanel->bgmGain();
        QVERIFY(std::abs(moved - std::pow(10.0, -0.5)) < 0.01);

        // With the controls hidden: fade-ins are refused, fade-outs still allowed.
        c.bgm->setControlsVisibleRequested(false);
        QVERIFY(c.hasMessage(QStringLiteral("BGM"),
                             QStringLiteral("The BGM controls will be hidden after BGM stops.")));
        QVERIFY(c.window.findChild<QWidget*>(QStringLiteral("programBgmControlModule"))
                    ->isVisibleTo(&c.window));
        QCOMPARE(c.execute(Action::BgmFadeIn, qint64(500)), OpStatus::Rejected);
        QCOMPARE(c.execute(Action::BgmFadeOut, qint64(100)), OpStatus::Invoked);
        QVERIFY(c.waitFor([&] { return fade->state() == QAbstractAnimation::Stopped; }));
        // The module goes when BGM stops.
        QCOMPARE(c.execute(Action::BgmStop), OpStatus::Invoked);
        QVERIFY(c.waitFor([&] { return !c.bgm->isActive(); }));
        QVERIFY(!c.window.findChild<QWidget*>(QStringLiteral("programBgmControlModule"))
                     ->isVisibleTo(&c.window));
    }

    void signalLampHoldTimes() {
        if (!pulse())
            QSKIP("PulseAudio is not running (scripts/test starts it)");
        OnAirComposition c;
        QVERIFY(c.waitForAudioOutput());
        c.setPlaylistMode(1, PlaylistMode::Bgm);
        // +12 dB on a half-scale tone clips.
        PlaylistItemSettings settings = playSettings();
        settings.nominalVolumeTenthsDb = 120;
        QVERIFY(c.select(c.addItem(1, long660_, PlaylistMediaType::Audio, settings)));
        QTest::mouseClick(c.button(QStringLiteral("programBgmPlayButton")), Qt::LeftButton);
        QVERIFY(c.waitFor([&] { return playing(c); }));
        auto* lamp = c.window.findChild<QLabel*>(QStringLiteral("programBgmSignalIndicator"));
        QVERIFY(c.waitFor([&] {
            return lamp->property("active").toBool() && lamp->property("clipped").toBool();
        }));
        // Poll faster than the composition, to see the level end and the lamps go out.
        QTest::mouseClick(c.button(QStringLiteral("programBgmPauseButton")), Qt::LeftButton);
        QElapsedTimer clock;
        clock.start();
        qint64 lastSignal = -1;
        qint64 lastClip = -1;
        qint64 signalOff = -1;
        qint64 clipOff = -1;
        QVERIFY(c.waitFor(
            [&] {
                const ProgramAudioLevel level = c.player->bgmSignalLevel();
                if (std::max(level.leftDb, level.rightDb) > -60.0)
                    lastSignal = clock.elapsed();
                if (level.fullScale)
                    lastClip = clock.elapsed();
                c.bgm->update();
                if (signalOff < 0 && !lamp->property("active").toBool())
                    signalOff = clock.elapsed();
                if (clipOff < 0 && !lamp->property("clipped").toBool())
                    clipOff = clock.elapsed();
                return signalOff >= 0 && clipOff >= 0;
            },
            5000));
        QVERIFY(lastSignal >= 0 && lastClip >= 0);
        QVERIFY2(signalOff - lastSignal >= 250 - 1 && signalOff - lastSignal <= 250 + 60,
                 qPrintable(QStringLiteral("%1 %2").arg(lastSignal).arg(signalOff)));
        QVERIFY2(clipOff - lastClip >= 500 - 1 && clipOff - lastClip <= 500 + 60,
                 qPrintable(QStringLiteral("%1 %2").arg(lastClip).arg(clipOff)));
    }
};

TAVRIN_TEST(TestBgmPlayoutController)
#include "tst_bgm_playout_controller.moc"
