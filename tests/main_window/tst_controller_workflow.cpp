#include "common/tavrin_test.h"
#include "controller_child.h"
#include "controller_fixture.h"
#include "edit_test_support.h"
#include "log_records.h"
#include "x11_windows.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QVariantMap>

#include <algorithm>
#include <cmath>
#include <functional>

// The controller window on the X display of the test command, driven from outside as an
// operator would with keys and clicks (xdotool), its program sound recorded from the monitor of
// the default PulseAudio null sink.
class TestControllerWorkflow : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void windowFrameOnX11();
    void addTakeAndOffAirThroughTheWindow();
    void endModeNextBringsTheSecondClip();
    void typedFadeInThenEmptyClickLeavesTheKeysToTheWindow();
    void editPictureAfterTheSettingsDialog();
    void editedSettingsFileIsLogged();
};

namespace {

constexpr int kTimeoutMs = 120000;

// The power of one frequency in a block of samples (Goertzel).
double tonePower(const QVector<float>& block, double hz) {
    const double k = 2.0 * std::cos(2.0 * M_PI * hz / 48000.0);
    double s1 = 0, s2 = 0;
    for (float x : block) {
        const double s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / (block.size() * double(block.size()));
}

// Records the monitor of the default sink and sorts each 100 ms into the 440 Hz tone, the 1 kHz
// tone, silence or anything else.
class MonitorRecorder {
public:
    enum class Block { Tone440, Tone1000, Silence, Other };

    bool start(const QString& sink) {
        recorder.start("parecord", {"--raw", "--format=float32le", "--rate=48000", "--channels=1",
                                    "--latency-msec=20", "-d", sink + ".monitor"});
        return recorder.waitForStarted(10000);
    }
    ~MonitorRecorder() {
        recorder.kill();
        recorder.waitForFinished(10000);
    }
    // Runs the event loop, sorting what arrives, until `done` holds for the blocks so far.
    bool waitFor(const std::function<bool(const QList<Block>&)>& done, int timeoutMs) {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < timeoutMs) {
            QTest::qWait(20);
            pending += recorder.readAllStandardOutput();
            constexpr qsizetype blockBytes = 4800 * sizeof(float);
            while (pending.size() >= blockBytes) {
                QVector<float> block(4800);
                memcpy(block.data(), pending.constData(), blockBytes);
                pending.remove(0, blockBytes);
                blocks << classify(block);
            }
            if (done(blocks))
                return true;
        }
        return false;
    }
    // Forgets what was recorded so far.
    void clear() {
        pending += recorder.readAllStandardOutput();
        pending.clear();
        blocks.clear();
    }
    static bool trailing(const QList<Block>& blocks, Block kind, int count) {
        if (blocks.size() < count)
            return false;
        for (qsizetype i = blocks.size() - count; i < blocks.size(); ++i) {
            if (blocks[i] != kind)
                return false;
        }
        return true;
    }

    // The index after the first `count` blocks of one kind in a row at or after `from`; -1 while
    // there are none.
    static qsizetype runEnd(const QList<Block>& blocks, Block kind, int count, qsizetype from = 0) {
        int run = 0;
        for (qsizetype i = std::max<qsizetype>(from, 0); i < blocks.size(); ++i) {
            run = blocks[i] == kind ? run + 1 : 0;
            if (run == count)
                return i + 1;
        }
        return -1;
    }
    const QList<Block>& recorded() const { return blocks; }

private:
    static Block classify(const QVector<float>& block) {
        double energy = 0;
        for (float x : block)
            energy += double(x) * x;
        const double rms = std::sqrt(energy / block.size());
        if (rms < 1e-4)
            return Block::Silence;
        const double p440 = tonePower(block, 440.0);
        const double p1000 = tonePower(block, 1000.0);
        // A pure tone holds nearly all of the block's power at its frequency.
        const double total = energy / block.size();
        if (p440 > 0.3 * total && p440 > 10 * p1000)
            return Block::Tone440;
        if (p1000 > 0.3 * total && p1000 > 10 * p440)
            return Block::Tone1000;
        return Block::Other;
    }

    QProcess recorder;
    QByteArray pending;
    QList<Block> blocks;
};

// The controller window in the helper, its log, and the clips added through its dialog.
class WindowSession {
public:
    explicit WindowSession(const QString& picture)
        : child({"window", picture, logs.path()}, x11ChildEnvironment()) {}

    bool start() {
        if (!child.waitFor("window"))
            return false;
        pid = child.process.processId();
        window = child.findings.value("window");
        return true;
    }
    QStringList messages() const { return logRecordMessages(readLogRecords(logs.path())); }
    // The first log message that matches, once there is one; empty when none came.
    QString waitForMessage(const QRegularExpression& pattern) {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < kTimeoutMs && child.process.state() == QProcess::Running) {
            const QStringList found = messages().filter(pattern);
            if (!found.isEmpty())
                return found.first();
            QTest::qWait(50);
        }
        return QString();
    }
    // Ctrl+F, the path and Return: the id of the item added, 0 when none was.
    quint64 addClip(const QString& clip) {
        const QString added = addThroughFileDialog(
            pid, clip, [&](const QStringList& names) { return keys(names); },
            [&](const QRegularExpression& pattern) { return waitForMessage(pattern); });
        return added.section(' ', 2, 2).toULongLong();
    }
    // The clip added as the playlist's first item and, once its media has been read, loaded
    // on the EDIT deck with 1 and E: the item's id, 0 when a step did not come.
    quint64 addFirstIntoEdit(const QString& clip) {
        const quint64 id = addClip(clip);
        if (id == 0
            || waitForMessage(QRegularExpression(QString("^ITEM replaced %1$").arg(id))).isEmpty()
            || !keys({"1", "e"}) || !child.waitForValue("editLoaded", QFileInfo(clip).fileName()))
            return 0;
        return id;
    }
    bool keys(const QStringList& names) { return child.keys(names); }
    bool click(const QString& key) { return child.click(key); }
    // Ctrl+Shift+Q, and the process ends normally with "Shutdown complete" last in its log.
    bool exit() {
        if (!keys({"ctrl+shift+q"}) || !child.process.waitForFinished(kTimeoutMs))
            return false;
        return child.process.exitStatus() == QProcess::NormalExit && child.process.exitCode() == 0
               && messages().value(messages().size() - 1) == QLatin1String("Shutdown complete");
    }

    QTemporaryDir logs;
    ControllerChild child;
    qint64 pid = 0;
    QString window;
};

}  // namespace

void TestControllerWorkflow::initTestCase() {
    const QString missing = missingDisplayOrSoundServer();
    if (!missing.isEmpty())
        QFAIL(qPrintable(missing));
}

void TestControllerWorkflow::windowFrameOnX11() {
    const QString directory = QDir::cleanPath(tavrin::test::buildRoot() + "/../screenshots");
    QVERIFY(QDir().mkpath(directory));
    const QString picture = directory + "/controller-window.png";
    QFile::remove(picture);
    QTemporaryDir logs;
    ControllerChild child({"window", picture, logs.path()}, x11ChildEnvironment());
    QVERIFY(child.waitFor("window"));
    X11Windows x(qEnvironmentVariable("DISPLAY"));
    QCOMPARE(x.windowsTitled("Tavrin Controller", child.process.processId()).size(), 1);
    QCOMPARE(child.findings.value("menuBar"), QString("visible"));
    QCOMPARE(child.findings.value("panels"), QString("EditPanel,PlaylistPanel,ProgramPanel"));
    // The window is at least as wide as its panel row; the strip spans all of it.
    QVERIFY(child.findings.value("windowWidth").toInt() >= 1600);
    QCOMPARE(child.findings.value("woodTrim"), child.findings.value("windowWidth") + "x24");
    QCOMPARE(child.findings.value("gear"), QString("32x24"));
    QCOMPARE(child.findings.value("picture"), picture);
    QVERIFY(QFileInfo(picture).size() > 0);
    QVERIFY(
        x.requestClose(x.windowsTitled("Tavrin Controller", child.process.processId()).first()));
    QVERIFY(child.process.waitForFinished(kTimeoutMs));
    QCOMPARE(child.process.exitCode(), 0);
    QCOMPARE(logRecordMessages(readLogRecords(logs.path())).last(), QString("Shutdown complete"));
}

void TestControllerWorkflow::addTakeAndOffAirThroughTheWindow() {
    const QString sink = qEnvironmentVariable("TAVRIN_TEST_PULSE_SINK");
    QVERIFY(QProcess::execute("pactl", {"set-default-sink", sink}) == 0);
    const QString low = makeToneClip("clip-440.wav", 440, 30.0);
    const QString high = makeToneClip("clip-1000.wav", 1000, 30.0);
    QVERIFY(!low.isEmpty() && !high.isEmpty());

    WindowSession session(tavrin::test::scratchDirectory() + "/workflow.png");
    QVERIFY(session.start());
    QCOMPARE(session.child.findings.value("available"), QString("true"));

    // Ctrl+F, the path and Return, once for each clip.
    QList<quint64> ids;
    for (const QString& clip : {low, high}) {
        ids << session.addClip(clip);
        QVERIFY2(ids.last() != 0, qPrintable(session.messages().join('\n')));
    }

    MonitorRecorder recorder;
    QVERIFY(recorder.start(sink));

    // Down selects the first clip, Return takes it ON AIR, Space plays it (it starts paused).
    QVERIFY(session.keys({"Down", "Return"}));
    const QString onAir = session.waitForMessage(
        QRegularExpression(QString("^STATE ON_AIR previous= 0 current= %1 ").arg(ids[0])));
    QVERIFY2(!onAir.isEmpty(), qPrintable(session.messages().join('\n')));
    QVERIFY(session.keys({"space"}));
    QVERIFY2(recorder.waitFor(
                 [](const auto& blocks) {
                     return MonitorRecorder::trailing(blocks, MonitorRecorder::Block::Tone440, 5);
                 },
                 30000),
             "no 440 Hz from the program sink");

    // A click on OFF AIR: the item goes and the sink falls silent.
    QVERIFY(session.click("offAir"));
    const QString offAirState = session.waitForMessage(
        QRegularExpression(QString("^STATE ON_AIR previous= %1 current= 0 ").arg(ids[0])));
    QVERIFY2(!offAirState.isEmpty(), qPrintable(session.messages().join('\n')));
    QVERIFY2(recorder.waitFor(
                 [](const auto& blocks) {
                     return MonitorRecorder::trailing(blocks, MonitorRecorder::Block::Silence, 5);
                 },
                 30000),
             "the program sink did not fall silent");

    // Ctrl+Shift+Q closes in stages and ends the process normally.
    QVERIFY2(session.exit(), qPrintable(session.messages().join('\n')));

    const QStringList all = session.messages();
    // The take by shortcut, with the window's state at the moment of the request.
    const QString context =
        QString("context=\"playlist=1 selected=%1 onAir=%2 edit=0 dsk=0 bgm=0\"");
    const QStringList take = all.filter(
        QRegularExpression("^OP request id=\\d+ action=TakeSelectedOnAir .* source=Shortcut "));
    QCOMPARE(take.size(), 1);
    QVERIFY2(take.first().contains(context.arg(ids[0]).arg(0)), qPrintable(take.first()));
    const QStringList play = all.filter(
        QRegularExpression("^OP request id=\\d+ action=ProgramTogglePlayback .* source=Shortcut "));
    QCOMPARE(play.size(), 1);
    QVERIFY2(play.first().contains(context.arg(ids[0]).arg(ids[0])), qPrintable(play.first()));
    // The ON AIR state lines, in order.
    const QStringList states = all.filter(QRegularExpression("^STATE ON_AIR "));
    QCOMPARE(states.size(), 2);
    QCOMPARE(states.at(0), onAir);
    QCOMPARE(states.at(1), offAirState);
}

// The first clip's end mode set to NEXT on the EDIT deck: taken ON AIR, it plays to its end and
// the second clip follows by itself on the program sink.
void TestControllerWorkflow::endModeNextBringsTheSecondClip() {
    const QString sink = qEnvironmentVariable("TAVRIN_TEST_PULSE_SINK");
    QVERIFY(QProcess::execute("pactl", {"set-default-sink", sink}) == 0);
    const QString low = makeToneClip("next-440.wav", 440, 4.0);
    const QString high = makeToneClip("next-1000.wav", 1000, 30.0);
    QVERIFY(!low.isEmpty() && !high.isEmpty());

    WindowSession session(tavrin::test::scratchDirectory() + "/next.png");
    QVERIFY(session.start());
    QCOMPARE(session.child.findings.value("available"), QString("true"));
    QList<quint64> ids;
    for (const QString& clip : {low, high}) {
        ids << session.addClip(clip);
        QVERIFY2(ids.last() != 0, qPrintable(session.messages().join('\n')));
    }
    const auto itemLine = [&](quint64 id, const QString& setting) {
        return session.waitForMessage(
            QRegularExpression(QString("^ITEM %1 .* %2 ").arg(id).arg(setting)));
    };

    // A new item starts paused: the second clip gets START PLAY on the EDIT deck, so that NEXT
    // brings it in playing.
    QVERIFY(session.keys({"2", "e"}));
    QVERIFY2(session.child.waitForValue("editLoaded", "next-1000.wav"),
             qPrintable(session.messages().join('\n')));
    QVERIFY(session.click("editStartPlay"));
    QVERIFY2(!itemLine(ids[1], "startMode= 1").isEmpty(),
             qPrintable(session.messages().join('\n')));

    // The first clip on the EDIT deck, END NEXT on its panel.
    QVERIFY(session.keys({"1", "e"}));
    QVERIFY2(session.child.waitForValue("editLoaded", "next-440.wav"),
             qPrintable(session.messages().join('\n')));
    QVERIFY(session.click("editEndNext"));
    QVERIFY2(!itemLine(ids[0], "endMode= 3").isEmpty(), qPrintable(session.messages().join('\n')));

    // Return takes it ON AIR, Space plays it; at its end the second clip is taken by itself.
    MonitorRecorder recorder;
    QVERIFY(recorder.start(sink));
    QVERIFY(session.keys({"Return"}));
    const QString onAir = session.waitForMessage(
        QRegularExpression(QString("^STATE ON_AIR previous= 0 current= %1 ").arg(ids[0])));
    QVERIFY2(!onAir.isEmpty(), qPrintable(session.messages().join('\n')));
    QVERIFY(session.keys({"space"}));
    const QString next = session.waitForMessage(QRegularExpression(
        QString("^STATE ON_AIR previous= %1 current= %2 ").arg(ids[0]).arg(ids[1])));
    QVERIFY2(!next.isEmpty(), qPrintable(session.messages().join('\n')));
    // The first clip's tone, then the second's after it.
    using Block = MonitorRecorder::Block;
    QVERIFY2(recorder.waitFor(
                 [](const QList<Block>& blocks) {
                     const qsizetype low = MonitorRecorder::runEnd(blocks, Block::Tone440, 5);
                     return low >= 0
                            && MonitorRecorder::runEnd(blocks, Block::Tone1000, 5, low) >= 0;
                 },
                 30000),
             "no 440 Hz followed by 1 kHz on the program sink");
    QVERIFY2(MonitorRecorder::runEnd(recorder.recorded(), Block::Tone1000, 1)
                 > MonitorRecorder::runEnd(recorder.recorded(), Block::Tone440, 5),
             "1 kHz sounded before the first clip");

    QVERIFY2(session.exit(), qPrintable(session.messages().join('\n')));
    const QStringList all = session.messages();
    // The end mode came from the EDIT panel, with the first clip on the deck.
    const QStringList endMode =
        all.filter(QRegularExpression("^OP request id=\\d+ action=EditEndMode .* source=UI "));
    QCOMPARE(endMode.size(), 1);
    QVERIFY2(endMode.first().contains(QString("edit=%1 ").arg(ids[0])),
             qPrintable(endMode.first()));
    QCOMPARE(all.filter(QRegularExpression(
                            QString("^AUTO PROGRAM transition target=%1 mode=3 ").arg(ids[1])))
                 .size(),
             1);
    const QStringList states = all.filter(QRegularExpression("^STATE ON_AIR "));
    QVERIFY(states.size() >= 2);
    QCOMPARE(states.at(0), onAir);
    QCOMPARE(states.at(1), next);
}

// A duration typed into the EDIT deck's Fade In field, then a click on an empty part of the
// START MODE module: the field keeps what was typed and lets the keyboard go, so Return takes
// the selected item ON AIR and Space plays it, instead of both going into the field.
void TestControllerWorkflow::typedFadeInThenEmptyClickLeavesTheKeysToTheWindow() {
    const QString clip = makeToneClip("fade-field.wav", 440, 30.0);
    QVERIFY(!clip.isEmpty());
    WindowSession session(tavrin::test::scratchDirectory() + "/fade-field.png");
    QVERIFY(session.start());
    QCOMPARE(session.child.findings.value("available"), QString("true"));
    QVERIFY(!session.child.findings.value("editStartModeEmpty").isEmpty());
    const quint64 id = session.addFirstIntoEdit(clip);
    QVERIFY2(id != 0, qPrintable(session.messages().join('\n')));
    const auto itemLine = [&](const QString& fadeIn) {
        return session.waitForMessage(
            QRegularExpression(QString("^ITEM %1 .* fadeIn= %2 ").arg(id).arg(fadeIn)));
    };

    // Fade In on, then 2.5 typed over the field's 1.0.
    QVERIFY(session.click("editFadeIn"));
    QVERIFY2(!itemLine("true 1000").isEmpty(), qPrintable(session.messages().join('\n')));
    QVERIFY(session.click("editFadeInDuration"));
    QVERIFY2(session.child.waitForValue("focus", "editFadeInDurationSpinBox"),
             qPrintable(session.child.findings.value("focus")));
    QVERIFY(xdotool({"key", "--clearmodifiers", "ctrl+a"}));
    QVERIFY(xdotool({"type", "--delay", "20", "2.5"}));

    // The click on the module's background commits the entry and takes the keyboard from it.
    QVERIFY(session.click("editStartModeEmpty"));
    QVERIFY2(session.child.waitUntil([&] {
        return session.child.findings.value("focus") != "editFadeInDurationSpinBox";
    }),
             "the field kept the keyboard");
    QVERIFY2(!itemLine("true 2500").isEmpty(), qPrintable(session.messages().join('\n')));
    const QString typed = session.child.findings.value("editFadeInText");
    QVERIFY2(typed.startsWith("2.5"), qPrintable(typed));

    QVERIFY(session.keys({"Return"}));
    QVERIFY2(!session
                  .waitForMessage(
                      QRegularExpression(QString("^STATE ON_AIR previous= 0 current= %1 ").arg(id)))
                  .isEmpty(),
             qPrintable(session.messages().join('\n')));
    QVERIFY(session.keys({"space"}));
    QVERIFY2(!session
                  .waitForMessage(
                      QRegularExpression("^OP request id=\\d+ action=ProgramTogglePlayback .* "
                                         "source=Shortcut "))
                  .isEmpty(),
             qPrintable(session.messages().join('\n')));
    QVERIFY2(session.exit(), qPrintable(session.messages().join('\n')));

    // The field kept its value through the keys: no later entry and no other fade-in.
    QCOMPARE(session.child.findings.value("editFadeInText"), typed);
    const QStringList lines =
        session.messages().filter(QRegularExpression(QString("^ITEM %1 .* fadeIn= ").arg(id)));
    QVERIFY(!lines.isEmpty());
    QVERIFY2(lines.last().contains("fadeIn= true 2500 "), qPrintable(lines.last()));
    QCOMPARE(session.messages()
                 .filter(QRegularExpression("^OP request id=\\d+ action=TakeSelectedOnAir .* "
                                            "source=Shortcut "))
                 .size(),
             1);
}

// What the screen shows in `area`, read with ffmpeg's X11 grabber; a null image when it failed.
QImage screenArea(const QRect& area) {
    const QString file = tavrin::test::scratchDirectory() + "/screen-area.png";
    QFile::remove(file);
    const int status = QProcess::execute(
        "ffmpeg",
        {"-nostdin", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size",
         QString("%1x%2").arg(area.width()).arg(area.height()), "-i",
         QString("%1+%2,%3").arg(qEnvironmentVariable("DISPLAY")).arg(area.x()).arg(area.y()),
         "-frames:v", "1", file});
    return status == 0 ? QImage(file) : QImage();
}

// The corners clip whole in the EDIT picture: its four quarters, and no black where the middle
// of the picture lies.
QString editPictureProblem(const QRect& area) {
    const QImage shown = screenArea(area);
    if (shown.isNull())
        return "no picture could be read from the screen";
    const auto colour = [&](double fx, double fy) {
        return tavrin::test::edit::cornerColour(
            shown.pixelColor(int(fx * shown.width()), int(fy * shown.height())));
    };
    QStringList seen;
    for (double fy = 0.1; fy < 0.95; fy += 0.1) {
        for (double fx = 0.1; fx < 0.95; fx += 0.1) {
            const QString expected =
                fy < 0.5 ? (fx < 0.5 ? "red" : "green") : (fx < 0.5 ? "blue" : "yellow");
            const QString found = colour(fx, fy);
            if (std::abs(fx - 0.5) > 0.04 && std::abs(fy - 0.5) > 0.04 && found != expected)
                seen << QString("%1 at %2,%3").arg(found).arg(fx).arg(fy);
        }
    }
    return seen.join(", ");
}

// A clip paused on the EDIT deck, the settings dialog opened over its picture and closed again:
// the picture is whole again where the dialog lay.
void TestControllerWorkflow::editPictureAfterTheSettingsDialog() {
    const QString clip = tavrin::test::edit::cornersClip(1920, 1080);
    QVERIFY(!clip.isEmpty());
    WindowSession session(tavrin::test::scratchDirectory() + "/edit-picture.png");
    QVERIFY(session.start());
    const QStringList place = session.child.findings.value("editPicture").split(',');
    QCOMPARE(place.size(), 4);
    const QRect area(place[0].toInt(), place[1].toInt(), place[2].toInt(), place[3].toInt());
    QVERIFY2(session.addFirstIntoEdit(clip) != 0, qPrintable(session.messages().join('\n')));
    QString problem;
    QVERIFY2(QTest::qWaitFor([&] { return (problem = editPictureProblem(area)).isEmpty(); }, 30000),
             qPrintable(problem));

    X11Windows x(qEnvironmentVariable("DISPLAY"));
    QVERIFY(session.keys({"ctrl+alt+s"}));
    QVERIFY(QTest::qWaitFor([&] { return !x.windowsTitled("Settings", session.pid).isEmpty(); },
                            kTimeoutMs));
    const QString dialog = QString::number(x.windowsTitled("Settings", session.pid).first());
    QVERIFY(xdotool({"windowmove", "--sync", dialog, QString::number(area.x() + area.width() / 4),
                     QString::number(area.y() + area.height() / 4)}));
    QTest::qWait(500);
    QVERIFY(xdotool({"windowfocus", "--sync", dialog}) && xdotool({"key", "Escape"}));
    QVERIFY(QTest::qWaitFor([&] { return x.windowsTitled("Settings", session.pid).isEmpty(); },
                            kTimeoutMs));
    QVERIFY2(QTest::qWaitFor([&] { return (problem = editPictureProblem(area)).isEmpty(); }, 5000),
             qPrintable(problem));
    QVERIFY2(session.exit(), qPrintable(session.messages().join('\n')));
}

// Another program edits the settings file while the controller runs: the whole snapshot is
// logged within the watcher's period, without the switcher password.
void TestControllerWorkflow::editedSettingsFileIsLogged() {
    QTemporaryDir logs;
    ControllerChild child(
        {"window", tavrin::test::scratchDirectory() + "/settings.png", logs.path()},
        x11ChildEnvironment());
    QVERIFY(child.waitFor("window"));
    const QString path = child.findings.value("settings");
    QVERIFY(!path.isEmpty());
    const auto settingsLines = [&] {
        return logRecordMessages(readLogRecords(logs.path()))
            .filter(QRegularExpression("^SETTINGS "));
    };
    {
        QSettings settings(path, QSettings::IniFormat);
        QVariantMap profile{{"host", "10.1.2.3"}, {"port", 8023}, {"password", "s3cret-pw"}};
        settings.setValue("switcher/roland/profiles", QVariantMap{{"vr50hd", profile}});
        settings.setValue("onAir/allowSameItemRetake", false);
        settings.sync();
    }
    QTRY_VERIFY_WITH_TIMEOUT(!settingsLines().filter("10.1.2.3").isEmpty(), 30000);
    const qsizetype before = settingsLines().size();

    QCOMPARE(QProcess::execute(
                 "sed", {"-i", "s/^allowSameItemRetake=false$/allowSameItemRetake=true/", path}),
             0);
    // From the moment the edit reached the file, not from when sed was started.
    const qint64 editedAt = QFileInfo(path).lastModified().toMSecsSinceEpoch();
    QTRY_VERIFY_WITH_TIMEOUT(settingsLines().size() > before, 30000);
    const QList<QJsonObject> records = readLogRecords(logs.path());
    QJsonObject logged;
    for (const QJsonObject& record : records) {
        if (record.value("message").toString().startsWith("SETTINGS "))
            logged = record;
    }
    const QString line = logged.value("message").toString();
    QVERIFY2(line.contains("\"onAir/allowSameItemRetake\":true"), qPrintable(line));
    QVERIFY2(line.contains("10.1.2.3") && !line.contains("s3cret-pw"), qPrintable(line));
    const qint64 loggedAt =
        QDateTime::fromString(logged.value("time").toString(), Qt::ISODateWithMs)
            .toMSecsSinceEpoch();
    QVERIFY2(loggedAt - editedAt <= 600, qPrintable(QString::number(loggedAt - editedAt)));
    for (const QString& each : settingsLines())
        QVERIFY(!each.contains("s3cret-pw"));

    X11Windows x(qEnvironmentVariable("DISPLAY"));
    QVERIFY(
        x.requestClose(x.windowsTitled("Tavrin Controller", child.process.processId()).first()));
    QVERIFY(child.process.waitForFinished(kTimeoutMs));
    QCOMPARE(child.process.exitCode(), 0);
}

TAVRIN_TEST(TestControllerWorkflow)
#include "tst_controller_workflow.moc"
