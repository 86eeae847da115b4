#include "common/tavrin_test.h"
#include "log_records.h"
#include "x11_windows.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QVariantMap>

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
    void editedSettingsFileIsLogged();
};

namespace {

constexpr int kTimeoutMs = 120000;

// The helper's "key=value" lines as they come.
class Child {
public:
    explicit Child(const QStringList& arguments) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "xcb");
        QString sanitizer = environment.value("ASAN_OPTIONS");
        sanitizer.replace("strict_string_checks=1", "strict_string_checks=0");
        environment.insert("ASAN_OPTIONS", sanitizer);
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(tavrin::test::buildRoot() + "/tests/main_controller_child", arguments);
    }
    ~Child() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    void read() {
        while (process.canReadLine()) {
            const QByteArray line = process.readLine().trimmed();
            const qsizetype equals = line.indexOf('=');
            if (equals > 0)
                findings.insert(QString::fromUtf8(line.left(equals)),
                                QString::fromUtf8(line.mid(equals + 1)));
        }
    }
    bool waitFor(const QString& key) {
        QElapsedTimer waited;
        waited.start();
        while (!findings.contains(key) && waited.elapsed() < kTimeoutMs
               && process.state() != QProcess::NotRunning) {
            process.waitForReadyRead(100);
            read();
        }
        read();
        return findings.contains(key);
    }
    QProcess process;
    QMap<QString, QString> findings;
};

bool xdotool(const QStringList& arguments) {
    QProcess tool;
    tool.start("xdotool", arguments);
    if (!tool.waitForFinished(30000) || tool.exitCode() != 0) {
        qWarning() << "xdotool" << arguments << tool.readAllStandardError();
        return false;
    }
    return true;
}

QString makeClip(const QString& name, int hz, double seconds) {
    const QString path = QDir(tavrin::test::scratchDirectory()).filePath(name);
    QProcess gst;
    gst.start("gst-launch-1.0",
              {"-q", "audiotestsrc", "wave=sine", QString("freq=%1").arg(hz), "volume=0.5",
               QString("num-buffers=%1").arg(int(seconds * 100)), "samplesperbuffer=480", "!",
               "audio/x-raw,rate=48000,channels=2,format=S16LE", "!", "wavenc", "!", "filesink",
               "location=" + path});
    return gst.waitForFinished(60000) && gst.exitCode() == 0 ? path : QString();
}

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

}  // namespace

void TestControllerWorkflow::initTestCase() {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QFAIL("DISPLAY is not set; scripts/test starts Xvfb for these tests");
    if (qEnvironmentVariableIsEmpty("TAVRIN_TEST_PULSE_SINK"))
        QFAIL("TAVRIN_TEST_PULSE_SINK is not set; scripts/test starts PulseAudio for these tests");
}

void TestControllerWorkflow::windowFrameOnX11() {
    const QString directory = QDir::cleanPath(tavrin::test::buildRoot() + "/../screenshots");
    QVERIFY(QDir().mkpath(directory));
    const QString picture = directory + "/controller-window.png";
    QFile::remove(picture);
    QTemporaryDir logs;
    Child child({"window", picture, logs.path()});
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
    const QString low = makeClip("clip-440.wav", 440, 30.0);
    const QString high = makeClip("clip-1000.wav", 1000, 30.0);
    QVERIFY(!low.isEmpty() && !high.isEmpty());

    QTemporaryDir logs;
    Child child({"window", tavrin::test::scratchDirectory() + "/workflow.png", logs.path()});
    QVERIFY(child.waitFor("window"));
    QCOMPARE(child.findings.value("available"), QString("true"));
    const qint64 pid = child.process.processId();
    const QString window = child.findings.value("window");
    const QStringList messagesAtStart = logRecordMessages(readLogRecords(logs.path()));
    const auto messages = [&] { return logRecordMessages(readLogRecords(logs.path())); };
    const auto waitForMessage = [&](const QRegularExpression& pattern) {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < kTimeoutMs && child.process.state() == QProcess::Running) {
            const QStringList found = messages().filter(pattern);
            if (!found.isEmpty())
                return found.first();
            QTest::qWait(50);
        }
        return QString();
    };

    // Ctrl+F, the path and Return, once for each clip.
    X11Windows x(qEnvironmentVariable("DISPLAY"));
    QList<quint64> ids;
    for (const QString& clip : {low, high}) {
        QVERIFY(xdotool({"windowfocus", "--sync", window}));
        QVERIFY(xdotool({"key", "--clearmodifiers", "ctrl+f"}));
        QTRY_VERIFY_WITH_TIMEOUT(!x.windowsTitled("Add Files to Playlist", pid).isEmpty(), 30000);
        const QString dialog =
            QString::number(x.windowsTitled("Add Files to Playlist", pid).first());
        QVERIFY(xdotool({"windowfocus", "--sync", dialog}));
        QVERIFY(xdotool({"type", "--delay", "5", clip}));
        QVERIFY(xdotool({"key", "Return"}));
        const QString added = waitForMessage(
            QRegularExpression("^ITEM added \\d+ \"" + QRegularExpression::escape(clip) + "\""));
        QVERIFY2(!added.isEmpty(), qPrintable(messages().join('\n')));
        ids << added.section(' ', 2, 2).toULongLong();
        QTRY_VERIFY_WITH_TIMEOUT(x.windowsTitled("Add Files to Playlist", pid).isEmpty(), 30000);
    }

    MonitorRecorder recorder;
    QVERIFY(recorder.start(sink));

    // Down selects the first clip, Return takes it ON AIR, Space plays it (it starts paused).
    QVERIFY(xdotool({"windowfocus", "--sync", window}));
    QVERIFY(xdotool({"key", "Down"}));
    QVERIFY(xdotool({"key", "Return"}));
    const QString onAir = waitForMessage(
        QRegularExpression(QString("^STATE ON_AIR previous= 0 current= %1 ").arg(ids[0])));
    QVERIFY2(!onAir.isEmpty(), qPrintable(messages().join('\n')));
    QVERIFY(xdotool({"key", "space"}));
    QVERIFY2(recorder.waitFor(
                 [](const auto& blocks) {
                     return MonitorRecorder::trailing(blocks, MonitorRecorder::Block::Tone440, 5);
                 },
                 30000),
             "no 440 Hz from the program sink");

    // A click on OFF AIR: the item goes and the sink falls silent.
    const QStringList offAir = child.findings.value("offAir").split(',');
    QCOMPARE(offAir.size(), 2);
    QVERIFY(xdotool({"mousemove", "--sync", offAir[0], offAir[1]}));
    QVERIFY(xdotool({"click", "1"}));
    const QString offAirState = waitForMessage(
        QRegularExpression(QString("^STATE ON_AIR previous= %1 current= 0 ").arg(ids[0])));
    QVERIFY2(!offAirState.isEmpty(), qPrintable(messages().join('\n')));
    QVERIFY2(recorder.waitFor(
                 [](const auto& blocks) {
                     return MonitorRecorder::trailing(blocks, MonitorRecorder::Block::Silence, 5);
                 },
                 30000),
             "the program sink did not fall silent");

    // Ctrl+Shift+Q closes in stages and ends the process normally.
    QVERIFY(xdotool({"windowfocus", "--sync", window}));
    QVERIFY(xdotool({"key", "--clearmodifiers", "ctrl+shift+q"}));
    QVERIFY(child.process.waitForFinished(kTimeoutMs));
    QCOMPARE(child.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.process.exitCode(), 0);

    const QStringList all = messages();
    QCOMPARE(all.last(), QString("Shutdown complete"));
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
    Q_UNUSED(messagesAtStart);
}

void TestControllerWorkflow::endModeNextBringsTheSecondClip() {
    QSKIP(
        "An item's end mode is set on the EDIT deck, which the controller window does not host "
        "yet");
}

// Another program edits the settings file while the controller runs: the whole snapshot is
// logged within the watcher's period, without the switcher password.
void TestControllerWorkflow::editedSettingsFileIsLogged() {
    QTemporaryDir logs;
    Child child({"window", tavrin::test::scratchDirectory() + "/settings.png", logs.path()});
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

    const qint64 editedAt = QDateTime::currentMSecsSinceEpoch();
    QCOMPARE(QProcess::execute(
                 "sed", {"-i", "s/^allowSameItemRetake=false$/allowSameItemRetake=true/", path}),
             0);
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
