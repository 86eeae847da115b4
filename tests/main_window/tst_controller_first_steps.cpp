#include "common/level_judge.h"
#include "common/tavrin_test.h"
#include "controller_child.h"
#include "controller_fixture.h"
#include "dual_deck_test_support.h"
#include "x11_windows.h"

#include <QColor>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

using tavrin::test::player::drain;
using tavrin::test::player::holeExcuse;
using tavrin::test::player::MonitorRecorder;
using tavrin::test::player::OutputWarnings;

// The README's first steps for the BGM and DSK layers, taken through the controller window on
// the test's X display as they are written there, with menu, buttons and default keys: the BGM
// heard on the program sink under what is on air, the DSK seen over the program picture.
class TestControllerFirstSteps : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void bgmAndDskAsTheFirstStepsSay();
};

namespace {

constexpr int kTimeoutMs = 120000;
// The tone clips' amplitude (controller_fixture's makeToneClip).
constexpr double kToneLevel = 0.5;

// A PNG logo: transparent but for an opaque red box over the middle third.
QString makeLogo(const QString& name) {
    QImage logo(320, 180, QImage::Format_ARGB32);
    logo.fill(Qt::transparent);
    QPainter(&logo).fillRect(QRect(107, 60, 106, 60), QColor(255, 0, 0));
    const QString path = QDir(tavrin::test::scratchDirectory()).filePath(name);
    return logo.save(path, "PNG") ? path : QString();
}

bool near(QColor seen, QColor expected) {
    return std::max({std::abs(seen.red() - expected.red()),
                     std::abs(seen.green() - expected.green()),
                     std::abs(seen.blue() - expected.blue())})
           <= 48;
}

// What the program picture shows against what it should: `middle` in its centre and blue near
// its corners; empty when it does.
QString pictureProblem(const QRect& area, QColor middle) {
    const QImage shown = screenArea(area);
    if (shown.isNull())
        return "no picture could be read from the screen";
    const auto at = [&](double fx, double fy) {
        return shown.pixelColor(int(fx * (shown.width() - 1)), int(fy * (shown.height() - 1)));
    };
    QStringList wrong;
    const auto check = [&](double fx, double fy, QColor expected) {
        const QColor seen = at(fx, fy);
        if (!near(seen, expected))
            wrong << QString("%1 at %2,%3 (expected %4)")
                         .arg(seen.name(), QString::number(fx), QString::number(fy),
                              expected.name());
    };
    check(0.5, 0.5, middle);
    for (const auto& [fx, fy] :
         {std::pair{0.1, 0.1}, std::pair{0.9, 0.1}, std::pair{0.1, 0.9}, std::pair{0.9, 0.9}})
        check(fx, fy, QColor(0, 0, 255));
    return wrong.join(", ");
}

// The first millisecond of `heard` from `fromMs` on whose level passes a tenth of the tone's;
// -1 when none does.
double onsetMs(const std::vector<float>& heard, double fromMs) {
    const std::vector<double> levels = tavrin::test::levelEnvelope(heard, 0, 48, 48);
    for (std::size_t ms = std::size_t(std::max(0.0, fromMs)); ms < levels.size(); ++ms) {
        if (levels[ms] > 0.1 * kToneLevel)
            return double(ms);
    }
    return -1.0;
}

}  // namespace

void TestControllerFirstSteps::initTestCase() {
    const QString missing = missingDisplayOrSoundServer();
    if (!missing.isEmpty())
        QFAIL(qPrintable(missing));
}

void TestControllerFirstSteps::bgmAndDskAsTheFirstStepsSay() {
    const QString sink = qEnvironmentVariable("TAVRIN_TEST_PULSE_SINK");
    QVERIFY(QProcess::execute("pactl", {"set-default-sink", sink}) == 0);
    const QString music = makeToneClip("first-steps-bgm.wav", 440, 90.0);
    // The program clip has sound, as most have; it stays paused ON AIR (a new item starts
    // paused), so the BGM is all the program sink plays.
    const QString program =
        tavrin::test::player::makeClip("first-steps-blue.mkv", QColor(0, 0, 255), 1000, 60.0);
    const QString logo = makeLogo("first-steps-logo.png");
    QVERIFY(!music.isEmpty() && !program.isEmpty() && !logo.isEmpty());

    const OutputWarnings warnings;
    WindowSession session(tavrin::test::scratchDirectory() + "/first-steps.png");
    QVERIFY(session.start());
    QCOMPARE(session.child.findings.value("available"), QString("true"));
    const QRect picture = reportedArea(session.child.findings.value("programPicture"));
    QVERIFY(picture.isValid());
    const auto failed = [&] { return qPrintable(session.messages().join('\n')); };
    const auto logged = [&](const QString& pattern) {
        return !session.waitForMessage(QRegularExpression(pattern)).isEmpty();
    };
    // The program picture shows `middle` in its centre and blue around it, once it does.
    QString problem;
    const auto pictureShows = [&](QColor middle) {
        return QTest::qWaitFor(
            [&] { return (problem = pictureProblem(picture, middle)).isEmpty(); }, 30000);
    };

    // BGM. Settings > BGM Player > Show BGM Player puts BGM CONTROL into the ON AIR panel.
    QCOMPARE(session.where("programBgmPlayButton"), QString("hidden"));
    QVERIFY(session.keys({"ctrl+alt+s"}));
    X11Windows x(qEnvironmentVariable("DISPLAY"));
    QVERIFY(QTest::qWaitFor([&] { return !x.windowsTitled("Settings", session.pid).isEmpty(); },
                            kTimeoutMs));
    for (const char* control :
         {"settingsNavigationList/BGM Player", "showBgmPlayerControlsCheckBox"}) {
        QVERIFY2(session.where(control) != "hidden", control);
        QVERIFY(session.click(control));
    }
    QVERIFY(session.where("closeSettingsButton") != "hidden");
    QVERIFY(session.click("closeSettingsButton"));
    QVERIFY(QTest::qWaitFor([&] { return x.windowsTitled("Settings", session.pid).isEmpty(); },
                            kTimeoutMs));
    QVERIFY(session.where("programBgmPlayButton") != "hidden");

    // The "+" tab makes playlist 2, Playlist > Set BGM Mode (its key) turns it into a BGM
    // playlist, and the music is added to it.
    QVERIFY(session.where("playlistTabs/+") != "hidden");
    QVERIFY(session.click("playlistTabs/+"));
    QVERIFY2(QTest::qWaitFor([&] { return session.where("playlistTabs/2") != "hidden"; }, 30000),
             failed());
    QVERIFY(session.keys({"ctrl+shift+b"}));
    QVERIFY2(
        QTest::qWaitFor([&] { return session.where("playlistTabs/2  BGM") != "hidden"; }, 30000),
        failed());
    const quint64 musicId = session.addFile(music);
    QVERIFY2(musicId != 0, failed());

    // PLAY loads it; a new item starts paused, so it waits there in silence until PLAY again.
    MonitorRecorder recorder(sink);
    QVERIFY(recorder.start());
    std::vector<float> heard;
    QVERIFY(session.where("programBgmPlayButton") != "hidden");
    QVERIFY(session.click("programBgmPlayButton"));
    QVERIFY2(logged("^STATE BGM presentation= 3 "), failed());
    QTest::qWait(1000);
    drain(recorder, heard);
    const float pausedLoudest =
        heard.empty()
            ? 0.0f
            : std::abs(*std::max_element(heard.begin(), heard.end(), [](float a, float b) {
                  return std::abs(a) < std::abs(b);
              }));
    QVERIFY2(pausedLoudest < 1e-3f, qPrintable(QString::number(pausedLoudest)));
    // Where each step fell in the recording, for the one who reads a failure.
    QStringList steps;
    const auto mark = [&](const QString& step) {
        drain(recorder, heard);
        steps << QString("%1 at %2 ms").arg(step).arg(double(heard.size() / 2) / 48.0, 0, 'f', 0);
        return double(heard.size() / 2) / 48.0;
    };
    const double playMs = mark("PLAY");
    QVERIFY(session.click("programBgmPlayButton"));
    QVERIFY2(logged("^STATE BGM presentation= 2 "), failed());

    // DSK. Back on playlist 1 (its key), the program clip goes ON AIR and the logo to DSK with
    // its key; the BGM plays on under both.
    mark("Ctrl+1");
    QVERIFY(session.keys({"ctrl+1"}));
    const quint64 programId = session.addFile(program);
    QVERIFY2(programId != 0, failed());
    mark("adding the logo");
    const quint64 logoId = session.addFile(logo, "Add Image");
    QVERIFY2(logoId != 0, failed());
    mark("the take");
    QVERIFY(session.keys({"1", "Return"}));
    QVERIFY2(logged(QString("^STATE ON_AIR previous= 0 current= %1 ").arg(programId)), failed());
    QVERIFY2(pictureShows(QColor(0, 0, 255)), qPrintable(problem));
    mark("DSK on");
    QVERIFY(session.keys({"2", "shift+d"}));
    QVERIFY2(logged(QString("^STATE DSK previous= 0 current= %1 ").arg(logoId)), failed());
    QVERIFY2(pictureShows(QColor(255, 0, 0)), qPrintable(problem));
    // The key again turns it off: the program picture alone.
    mark("DSK off");
    QVERIFY(session.keys({"shift+d"}));
    QVERIFY2(logged(QString("^STATE DSK previous= %1 current= 0 ").arg(logoId)), failed());
    QVERIFY2(pictureShows(QColor(0, 0, 255)), qPrintable(problem));
    drain(recorder, heard);

    // The music from the second PLAY to now, on both channels at the tone's level: its 150 ms
    // transport fade-in, then whole through the takes and the DSK.
    const double startMs = onsetMs(heard, playMs);
    QVERIFY2(startMs >= 0.0, "no BGM on the program sink after PLAY");
    QVERIFY2(startMs - playMs < 2000.0, qPrintable(QString::number(startMs - playMs)));
    tavrin::test::LevelJudgeOptions options;
    options.toleranceDb = 1.0;
    options.fullLevel = kToneLevel;
    options.fromMs = startMs + 200.0;
    const tavrin::test::LevelJudgement judged = tavrin::test::judgeLevel(
        heard, tavrin::test::levelCurve({{startMs + 200.0, kToneLevel, kToneLevel, 0.0}}), options,
        holeExcuse(warnings, recorder, "BGM"));
    if (!judged.failure("BGM").isEmpty()) {
        const QStringList warned =
            session.messages().filter(QRegularExpression("^PROGRAM_AUDIO_UNDERFLOW "));
        QFAIL(qPrintable(QString("%1\nsteps: %2\nthe output warned: %3")
                             .arg(judged.failure("BGM"), steps.join(", "),
                                  warned.isEmpty() ? QString("nothing") : warned.join("; "))));
    }
    QVERIFY2(double(heard.size() / 2) / 48.0 - options.fromMs > 5000.0,
             "the BGM was heard for less than five seconds");

    QVERIFY2(session.exit(), failed());
    const QStringList all = session.messages();
    // The music went into the BGM playlist, the program clip and the logo into playlist 1.
    for (const auto& [id, playlist] :
         {std::pair{musicId, 2}, std::pair{programId, 1}, std::pair{logoId, 1}}) {
        QVERIFY2(!all.filter(QRegularExpression(
                                 QString("^ITEM added %1 .* playlist= %2$").arg(id).arg(playlist)))
                      .isEmpty(),
                 qPrintable(QString::number(id)));
    }
    // Every step reached its action by the way the first steps name.
    for (const auto& [action, source] :
         {std::pair{"PlaylistBulk", "Shortcut"}, std::pair{"BgmPlay", "UI"},
          std::pair{"ActivatePlaylist", "Shortcut"}, std::pair{"ToggleDsk", "Shortcut"}}) {
        QVERIFY2(
            !all
                 .filter(QRegularExpression(
                     QString("^OP request id=\\d+ action=%1 .*source=%2 ").arg(action, source)))
                 .isEmpty(),
            qPrintable(action));
    }
}

TAVRIN_TEST(TestControllerFirstSteps)
#include "tst_controller_first_steps.moc"
