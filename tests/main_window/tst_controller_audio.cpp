#include "../addons/addon_fixture.h"
#include "audio_fixture.h"
#include "common/tavrin_test.h"
#include "controller_child.h"
#include "controller_fixture.h"
#include "log_records.h"
#include "x11_windows.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QVariantMap>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

#include <unistd.h>

// The controller window on the test's X display with its sound on a PulseAudio daemon of the
// test's own, two null sinks: the EDIT deck's PFL, the ON AIR output and their devices as the
// operator chooses them, what the operator is told when a device goes, and the plug-in
// service's failures on the message bar.
class TestControllerAudio : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void pflIsHeardOnlyOnItsDevice();
    void onAirDeviceChangeAppliesWithoutRestart();
    void sameDeviceAsksTheOperatorFirst();
    void lostDeviceIsReportedOnce_data();
    void lostDeviceIsReportedOnce();
    void pluginFailuresReachTheMessageBar();
    void speedChangesOnAirKeepTheSound();

private:
    // A copy of the controller helper with the PFL and device programs beside it and the
    // signing tool in its helper folder, as an installation has them.
    QString m_installation;
};

namespace {

const QString kSinkA = QStringLiteral("tavrin_test_a");
const QString kSinkB = QStringLiteral("tavrin_test_b");
const QString kApplied = QStringLiteral("ON AIR output device applied.");
const QString kWaiting = QStringLiteral("Waiting until ON AIR and BGM are stopped.");
const QString kNotApplied = QStringLiteral(
    "Could not apply the ON AIR output device. Select an available device and try again.");
const QString kQuestion = QStringLiteral(
    "PFL audio will be sent to the on-air output. Are you sure you want to play it?");
// 300 ms at 48 kHz: long enough to tell a tone from silence, short enough to follow changes.
constexpr std::size_t kSpan = 14'400;

bool placeProgram(const QString& from, const QString& to) {
    QFile::remove(to);
    // A link keeps the large sanitizer builds from being copied; the programs find their
    // installation from the path they were started by.
    if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    return QFile::copy(from, to);
}

// The processes running `program` (the path they were started by).
QList<qint64> processesOf(const QString& program) {
    QList<qint64> found;
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        bool number = false;
        const qint64 pid = it.fileName().toLongLong(&number);
        if (number && QFileInfo(it.filePath() + QStringLiteral("/exe")).symLinkTarget() == program)
            found << pid;
    }
    return found;
}

// The last 300 ms recorded on a sink hold the tone, or no trace of it.
bool toneAtEnd(const audiotest::MonitorRecorder& recorder, double hz, bool present) {
    const std::size_t frames = recorder.recordedFrames();
    if (frames < kSpan)
        return false;
    const double level = audiotest::toneLevel(recorder.recorded(frames - kSpan), hz);
    return present ? level > 0.05 : level < 1e-3;
}

bool waitForTone(const audiotest::MonitorRecorder& recorder, double hz, bool present) {
    return QTest::qWaitFor([&] { return toneAtEnd(recorder, hz, present); }, 60'000);
}

// Waits until the recorder has taken another `frames` frames.
bool waitForMore(const audiotest::MonitorRecorder& recorder, std::size_t frames) {
    const std::size_t from = recorder.recordedFrames();
    return QTest::qWaitFor([&] { return recorder.recordedFrames() >= from + frames; }, 60'000);
}

// The strongest trace of the tone in any 300 ms of what the recorder took from frame `from` on.
// Measured in short spans: over a long one a tone whose clock drifts from the recorder's would
// cancel itself out.
double toneSince(const audiotest::MonitorRecorder& recorder, std::size_t from, double hz) {
    const std::vector<float> samples = recorder.recorded(from);
    double strongest = 0;
    for (std::size_t at = 0; at + kSpan <= samples.size(); at += kSpan) {
        const std::vector<float> span(samples.begin() + std::ptrdiff_t(at),
                                      samples.begin() + std::ptrdiff_t(at + kSpan));
        strongest = std::max(strongest, audiotest::toneLevel(span, hz));
    }
    return strongest;
}

// The controller in the installation, on the X display and its own sound server, with the
// settings it starts from.
struct AudioSession {
    audiotest::OwnPulse pulse;
    QTemporaryDir home;
    std::unique_ptr<ControllerChild> child;

    QString logs() const { return home.path() + QStringLiteral("/logs"); }
    QString settingsFile() const { return home.path() + QStringLiteral("/user.ini"); }

    bool start(const QString& installation, const QVariantMap& settings,
               const QMap<QString, QString>& environment = {}) {
        if (!home.isValid() || !QDir().mkpath(logs()) || !pulse.start())
            return false;
        {
            QSettings file(settingsFile(), QSettings::IniFormat);
            file.setValue(QStringLiteral("updates/checkAutomatically"), false);
            for (auto it = settings.begin(); it != settings.end(); ++it)
                file.setValue(it.key(), it.value());
            file.sync();
            if (file.status() != QSettings::NoError)
                return false;
        }
        QProcessEnvironment variables = x11ChildEnvironment();
        variables.insert(QStringLiteral("PULSE_SERVER"), pulse.server());
        for (auto it = environment.begin(); it != environment.end(); ++it)
            variables.insert(it.key(), it.value());
        child = std::make_unique<ControllerChild>(
            QStringList{settingsFile(), logs()}, variables,
            installation + QStringLiteral("/bin/audio_controller_child"));
        return child->waitFor(QStringLiteral("window"))
               && child->findings.value(QStringLiteral("available")) == QLatin1String("true");
    }

    QStringList messages() const { return logRecordMessages(readLogRecords(logs())); }
    QString notices() const {
        return messages().filter(QRegularExpression(QStringLiteral("^NOTICE "))).join('\n');
    }
    // What the operator was told with `text` (the notices' log lines).
    int noticesWith(const QString& text) const {
        int count = 0;
        for (const QString& message : messages())
            count += message.startsWith(QLatin1String("NOTICE ")) && message.contains(text);
        return count;
    }
    QString savedSetting(const QString& key) const {
        return QSettings(settingsFile(), QSettings::IniFormat).value(key).toString();
    }

    bool waitFor(const QString& key, const QString& value) {
        return child->waitForValue(key, value);
    }
    // The clip in playlist 1, selected, loaded on the EDIT deck and playing there.
    bool playOnEdit(const QString& clip) {
        child->command(QStringLiteral("add ") + clip);
        return waitFor(QStringLiteral("items"), QStringLiteral("1"))
               && child->keys({QStringLiteral("1"), QStringLiteral("e")})
               && waitFor(QStringLiteral("editLoaded"), QFileInfo(clip).fileName())
               && child->click(QStringLiteral("editPlay"))
               && waitFor(QStringLiteral("editPlaying"), QStringLiteral("true"));
    }
    // One more check of the device list, as the playlist's media check asks for it.
    bool checkDevices() {
        const int before = child->findings.value(QStringLiteral("refreshes")).toInt();
        child->command(QStringLiteral("check"));
        return child->waitUntil(
            [&] { return child->findings.value(QStringLiteral("refreshes")).toInt() > before; });
    }
    bool openSettings() {
        return child->keys({QStringLiteral("ctrl+alt+s")})
               && waitFor(QStringLiteral("settings"), QStringLiteral("open"));
    }
    bool closeSettings() {
        child->command(QStringLiteral("settings-close"));
        return waitFor(QStringLiteral("settings"), QStringLiteral("closed"));
    }
    // Once the settings dialog lists the device, as the operator sees it there.
    bool chooseOnAirDevice(const QString& id) {
        if (!child->waitUntil([&] {
                return child->findings.value(QStringLiteral("onAirDevices"))
                    .split(QLatin1Char(','))
                    .contains(id);
            }))
            return false;
        child->command(QStringLiteral("program-output ") + id);
        return waitFor(QStringLiteral("chosen"), id);
    }
    // The audio page's state line, once it shows `text` while the ON AIR output has `device`
    // and runs, or not.
    bool waitForOutputState(const QString& device, const QString& text, bool running = true) {
        const QString output =
            device + (running ? QStringLiteral(";true;") : QStringLiteral(";false;"));
        return child->waitUntil([&] {
            const QString state = child->findings.value(QStringLiteral("outputState"));
            return state.startsWith(output) && state.endsWith(text);
        });
    }
    // Takes the first item ON AIR and plays it.
    bool takeAndPlay() {
        return child->keys({QStringLiteral("1"), QStringLiteral("Return")})
               && child->waitUntil([&] {
                      return child->findings.value(QStringLiteral("onAir")).toULongLong() != 0;
                  })
               && child->keys({QStringLiteral("space")});
    }
    // The window's close button: the staged close runs and the process ends normally with
    // "Shutdown complete" last in its log.
    bool close() {
        X11Windows x(qEnvironmentVariable("DISPLAY"));
        const QList<quint32> windows =
            x.windowsTitled(QStringLiteral("Tavrin Controller"), child->process.processId());
        if (windows.size() != 1 || !x.requestClose(windows.first()) || !child->finish())
            return false;
        const QStringList all = messages();
        return child->process.exitStatus() == QProcess::NormalExit && child->process.exitCode() == 0
               && !all.isEmpty() && all.last() == QLatin1String("Shutdown complete");
    }
};

}  // namespace

void TestControllerAudio::initTestCase() {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QFAIL("DISPLAY is not set; scripts/test starts Xvfb for these tests");
    m_installation = tavrin::test::scratchDirectory() + QStringLiteral("/audio-installation");
    for (const char* folder : {"/bin", "/libexec/tavrin", "/share/tavrin"})
        QVERIFY(QDir().mkpath(m_installation + QLatin1String(folder)));
    const QString build = tavrin::test::buildRoot();
    QVERIFY(placeProgram(build + "/tests/audio_controller_child",
                         m_installation + "/bin/audio_controller_child"));
    QVERIFY(
        placeProgram(build + "/bin/tavrin-pfl-output", m_installation + "/bin/tavrin-pfl-output"));
    QVERIFY(placeProgram(build + "/bin/tavrin-audio-devices",
                         m_installation + "/bin/tavrin-audio-devices"));
    QVERIFY(placeProgram(build + "/libexec/tavrin/tavrin-codesign",
                         m_installation + "/libexec/tavrin/tavrin-codesign"));
    m_installation = QFileInfo(m_installation).canonicalFilePath();
}

// The EDIT deck's sound before its fader reaches the PFL device only, by the EDIT panel's
// button and by the shortcut alike; off mutes it and keeps the one reader warm, and the close
// ends the reader.
void TestControllerAudio::pflIsHeardOnlyOnItsDevice() {
    const QString clip = makeToneClip(QStringLiteral("pfl-1000.wav"), 1000, 120.0);
    QVERIFY(!clip.isEmpty());
    AudioSession session;
    QVERIFY(session.start(m_installation, {{"audio/programOutputDeviceId", kSinkA},
                                           {"audio/editPflOutputDeviceId", kSinkB}}));
    ControllerChild& child = *session.child;
    QVERIFY(session.playOnEdit(clip));

    audiotest::MonitorRecorder onAir;
    audiotest::MonitorRecorder pfl;
    QVERIFY(onAir.start(session.pulse.server(), kSinkA));
    QVERIFY(pfl.start(session.pulse.server(), kSinkB));
    QVERIFY(onAir.waitForData());
    QVERIFY(pfl.waitForData());
    const QString reader = m_installation + QStringLiteral("/bin/tavrin-pfl-output");

    struct Gesture {
        const char* name;
        std::function<bool()> press;
    };
    const Gesture gestures[] = {
        {"PFL button", [&] { return child.click(QStringLiteral("editPfl")); }},
        {"Ctrl+Alt+P", [&] { return child.keys({QStringLiteral("ctrl+alt+p")}); }},
    };
    for (const Gesture& gesture : gestures) {
        const std::size_t from = onAir.recordedFrames();
        QVERIFY2(gesture.press(), gesture.name);
        QVERIFY2(session.waitFor(QStringLiteral("pfl"), QStringLiteral("edit.pfl.on")),
                 gesture.name);
        QVERIFY2(waitForTone(pfl, 1000, true), gesture.name);
        QVERIFY(waitForMore(pfl, 2 * kSpan));
        QVERIFY2(toneAtEnd(pfl, 1000, true), gesture.name);
        const double leaked = toneSince(onAir, from, 1000);
        QVERIFY2(leaked < 1e-3, qPrintable(QString::number(leaked)));

        // Off: the sink falls silent; the reader stays, ready for the next switch-on.
        QVERIFY2(gesture.press(), gesture.name);
        QVERIFY2(session.waitFor(QStringLiteral("pfl"), QStringLiteral("edit.pfl.off")),
                 gesture.name);
        QVERIFY2(waitForTone(pfl, 1000, false), gesture.name);
        const QList<qint64> readers = processesOf(reader);
        QCOMPARE(readers.size(), 1);
        QCOMPARE(QString::number(readers.first()),
                 child.findings.value(QStringLiteral("pflReaders")));
    }
    QVERIFY2(session.close(), qPrintable(session.messages().join('\n')));
    QCOMPARE(processesOf(reader), QList<qint64>());
    // Both devices were there all along: nothing to tell the operator.
    QCOMPARE(session.noticesWith(QStringLiteral("audio")), 0);
    QCOMPARE(session.noticesWith(QStringLiteral("PFL output")), 0);
}

// A new ON AIR device chosen in the settings plays the next take without a restart; while an
// item is ON AIR the change waits, and the page says so until it has really been applied. The
// saved device is gone when the controller starts: the page says the output failed.
void TestControllerAudio::onAirDeviceChangeAppliesWithoutRestart() {
    const QString clip = makeToneClip(QStringLiteral("on-air-440.wav"), 440, 120.0);
    QVERIFY(!clip.isEmpty());
    const QString gone = QStringLiteral("tavrin_test_gone");
    AudioSession session;
    QVERIFY(session.start(m_installation, {{"audio/programOutputDeviceId", gone}}));
    ControllerChild& child = *session.child;
    child.command(QStringLiteral("add ") + clip);
    QVERIFY(session.waitFor(QStringLiteral("items"), QStringLiteral("1")));
    QVERIFY(session.waitFor(QStringLiteral("output"), gone + ";settings.output.failed;false"));
    QVERIFY(session.openSettings());
    QVERIFY(session.waitForOutputState(gone, kNotApplied, false));

    // Nothing ON AIR: the change runs at once.
    QVERIFY(session.chooseOnAirDevice(kSinkB));
    QVERIFY(session.waitForOutputState(kSinkB, kApplied));
    // From the choice on, the page never called a device applied that the output did not run
    // on.
    qsizetype chosenAt = child.history.size();
    while (chosenAt > 0 && child.history.at(chosenAt - 1).first != QLatin1String("chosen"))
        --chosenAt;
    for (qsizetype i = chosenAt; i < child.history.size(); ++i) {
        const auto& [key, value] = child.history.at(i);
        if (key == QLatin1String("outputState") && value.endsWith(kApplied))
            QVERIFY2(value.startsWith(kSinkB + ";true;"), qPrintable(value));
    }
    QVERIFY(session.closeSettings());
    QCOMPARE(session.savedSetting(QStringLiteral("audio/programOutputDeviceId")), kSinkB);

    audiotest::MonitorRecorder onA;
    audiotest::MonitorRecorder onB;
    QVERIFY(onA.start(session.pulse.server(), kSinkA));
    QVERIFY(onB.start(session.pulse.server(), kSinkB));
    QVERIFY(onA.waitForData());
    QVERIFY(onB.waitForData());
    QVERIFY(session.takeAndPlay());
    QVERIFY(waitForTone(onB, 440, true));
    QVERIFY(waitForMore(onB, 2 * kSpan));
    QVERIFY2(toneSince(onA, 0, 440) < 1e-3, qPrintable(QString::number(toneSince(onA, 0, 440))));

    // ON AIR: the new choice waits, and the program keeps playing where it is.
    QVERIFY(session.openSettings());
    QVERIFY(session.chooseOnAirDevice(kSinkA));
    QVERIFY(session.waitForOutputState(kSinkB, kWaiting));
    QVERIFY(waitForMore(onB, 2 * kSpan));
    QVERIFY(toneAtEnd(onB, 440, true));
    QVERIFY(session.closeSettings());

    // OFF AIR lets it apply; the page then names it applied.
    QVERIFY(child.click(QStringLiteral("offAir")));
    QVERIFY(session.waitFor(QStringLiteral("onAir"), QStringLiteral("0")));
    QVERIFY(session.waitFor(QStringLiteral("output"), kSinkA + ";settings.output.applied;true"));
    QVERIFY(session.openSettings());
    QVERIFY(session.waitForOutputState(kSinkA, kApplied));
    QVERIFY(session.closeSettings());
    const std::size_t fromB = onB.recordedFrames();
    QVERIFY(session.takeAndPlay());
    QVERIFY(waitForTone(onA, 440, true));
    QVERIFY(waitForMore(onA, 2 * kSpan));
    QVERIFY2(toneSince(onB, fromB, 440) < 1e-3,
             qPrintable(QString::number(toneSince(onB, fromB, 440))));

    QVERIFY2(session.close(), qPrintable(session.messages().join('\n')));
    // Each choice was announced once, with the device's name; the device that was gone, once.
    QCOMPARE(session.noticesWith(QStringLiteral("Program audio output setting changed to")), 2);
    QCOMPARE(session.noticesWith(QStringLiteral("ON AIR audio device not found.")), 1);
}

// PFL on the ON AIR device plays only after the operator's yes on the message bar.
void TestControllerAudio::sameDeviceAsksTheOperatorFirst() {
    const QString clip = makeToneClip(QStringLiteral("same-1000.wav"), 1000, 120.0);
    QVERIFY(!clip.isEmpty());
    AudioSession session;
    QVERIFY(session.start(m_installation, {{"audio/programOutputDeviceId", kSinkA},
                                           {"audio/editPflOutputDeviceId", kSinkA}}));
    ControllerChild& child = *session.child;
    QVERIFY(session.playOnEdit(clip));
    audiotest::MonitorRecorder onA;
    QVERIFY(onA.start(session.pulse.server(), kSinkA));
    QVERIFY(onA.waitForData());
    const auto asked = [&] {
        return child.waitUntil(
            [&] { return child.findings.value(QStringLiteral("bar")).contains(kQuestion); });
    };

    // No: PFL stays off, no reader starts, nothing plays.
    QVERIFY(child.keys({QStringLiteral("ctrl+alt+p")}));
    QVERIFY(asked());
    child.command(QStringLiteral("answer no"));
    QVERIFY(child.waitUntil(
        [&] { return !child.findings.value(QStringLiteral("bar")).contains(kQuestion); }));
    QVERIFY(session.checkDevices());
    QCOMPARE(child.findings.value(QStringLiteral("pfl")), QString("edit.pfl.off"));
    QCOMPARE(child.findings.value(QStringLiteral("pflReaders")), QString("0"));
    QVERIFY2(toneSince(onA, 0, 1000) < 1e-3, qPrintable(QString::number(toneSince(onA, 0, 1000))));

    // Asked again, yes: the EDIT sound plays on the ON AIR device.
    QVERIFY(child.keys({QStringLiteral("ctrl+alt+p")}));
    QVERIFY(asked());
    child.command(QStringLiteral("answer yes"));
    QVERIFY(session.waitFor(QStringLiteral("pfl"), QStringLiteral("edit.pfl.on")));
    QVERIFY(waitForTone(onA, 1000, true));

    QVERIFY2(session.close(), qPrintable(session.messages().join('\n')));
}

void TestControllerAudio::lostDeviceIsReportedOnce_data() {
    QTest::addColumn<QString>("sink");
    QTest::addColumn<bool>("pflOn");
    QTest::addColumn<bool>("fallback");
    QTest::addColumn<QStringList>("told");  // each exactly once
    QTest::addColumn<QStringList>("notTold");
    QTest::addColumn<QString>("savedOnAir");

    const QString pflMissing = QStringLiteral("PFL audio device not found.");
    const QString pflFailed = QStringLiteral("PFL output is unavailable.");
    const QString onAirMissing = QStringLiteral("ON AIR audio device not found.");
    const QString fallenBack = QStringLiteral(
        "ON AIR audio output setting changed to system default because the device was "
        "unavailable.");
    // The EDIT deck tells its reader's failure, the audio outputs the device that went.
    QTest::newRow("PFL device while PFL plays")
        << kSinkB << true << false << QStringList{pflFailed, pflMissing}
        << QStringList{onAirMissing} << kSinkA;
    QTest::newRow("ON AIR device, fallback allowed")
        << kSinkA << false << true << QStringList{fallenBack} << QStringList{onAirMissing}
        << QString();
    QTest::newRow("ON AIR device, no fallback")
        << kSinkA << false << false << QStringList{onAirMissing} << QStringList{fallenBack}
        << kSinkA;
}

// A device that goes away is told to the operator once, not on every device check; with the
// fallback allowed the ON AIR output moves to the system default and the choice is saved.
void TestControllerAudio::lostDeviceIsReportedOnce() {
    QFETCH(QString, sink);
    QFETCH(bool, pflOn);
    QFETCH(bool, fallback);
    QFETCH(QStringList, told);
    QFETCH(QStringList, notTold);
    QFETCH(QString, savedOnAir);

    AudioSession session;
    QVERIFY(session.start(m_installation, {{"audio/programOutputDeviceId", kSinkA},
                                           {"audio/editPflOutputDeviceId", kSinkB},
                                           {"audio/useDefaultWhenMissing", fallback}}));
    ControllerChild& child = *session.child;
    if (pflOn) {
        QVERIFY(child.keys({QStringLiteral("ctrl+alt+p")}));
        QVERIFY(session.waitFor(QStringLiteral("pfl"), QStringLiteral("edit.pfl.on")));
    }
    // The default moves to the sink that stays, as the sound server does when its default goes.
    const QString other = sink == kSinkA ? kSinkB : kSinkA;
    QVERIFY(session.pulse.pactl({QStringLiteral("set-default-sink"), other}));
    QByteArray modules;
    QVERIFY(session.pulse.pactl(
        {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")}, &modules));
    QString module;
    for (const QByteArray& line : modules.split('\n')) {
        if (line.contains("sink_name=" + sink.toUtf8() + ' '))
            module = QString::fromUtf8(line.split('\t').value(0));
    }
    QVERIFY(!module.isEmpty());
    QVERIFY(session.pulse.pactl({QStringLiteral("unload-module"), module}));
    if (pflOn)
        QVERIFY(session.waitFor(QStringLiteral("pfl"), QStringLiteral("edit.pfl.failed")));
    for (int check = 0; check < 3; ++check)
        QVERIFY(session.checkDevices());

    for (const QString& text : told)
        QVERIFY2(session.noticesWith(text) == 1, qPrintable(session.notices()));
    for (const QString& text : notTold)
        QVERIFY2(session.noticesWith(text) == 0, qPrintable(session.notices()));
    QCOMPARE(session.savedSetting(QStringLiteral("audio/programOutputDeviceId")), savedOnAir);
    if (fallback)
        QVERIFY(session.waitFor(QStringLiteral("output"), ";settings.output.applied;true"));
    QVERIFY2(session.close(), qPrintable(session.messages().join('\n')));
}

// The plug-in service's failures become one warning each on the message bar, naming the slot:
// a plug-in that cannot be applied, and a running one that stops.
void TestControllerAudio::pluginFailuresReachTheMessageBar() {
    // The test double, signed by a test authority that this installation trusts.
    const QString folder = tavrin::test::scratchDirectory() + QStringLiteral("/plug-ins");
    addontest::SigningAuthority authority(folder + QStringLiteral("/authority"));
    QVERIFY(authority.ready());
    QFile built(QStringLiteral(VST3_TEST_ADDON));
    QVERIFY(built.open(QIODevice::ReadOnly));
    QString failure;
    const QByteArray signedAddon =
        authority.sign(built.readAll(), QStringLiteral("TEST"), &failure);
    QVERIFY2(!signedAddon.isEmpty(), qPrintable(failure));
    const QString addon = folder + QStringLiteral("/tavrin-vst3-addon");
    QVERIFY(addontest::writeFile(addon, signedAddon));
    QVERIFY(QFile::setPermissions(addon, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString trusted = m_installation + QStringLiteral("/share/tavrin/codesign-root.pem");
    QFile::remove(trusted);
    QVERIFY(QFile::copy(authority.rootCertificate(), trusted));
    const auto module = [&](const QString& name, const QJsonObject& plugin) {
        const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".vst3");
        return addontest::writeFile(path + QStringLiteral("/plugin.json"),
                                    QJsonDocument(plugin).toJson())
                   ? path
                   : QString();
    };
    const QString broken = module(QStringLiteral("broken"), {{"exitCode", 5}});
    const QString working = module(QStringLiteral("working"), {{"gainDb", 0}});
    QVERIFY(!broken.isEmpty() && !working.isEmpty());
    const QString uid = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");

    AudioSession session;
    QVERIFY(session.start(m_installation, {{"audio/useVstPlugins", true}},
                          {{QStringLiteral("TAVRIN_VST3_ADDON_FILE"), addon}}));
    ControllerChild& child = *session.child;
    QCOMPARE(child.findings.value(QStringLiteral("vstAvailable")), QString("true"));
    const auto barShows = [&](const QString& text) {
        return child.waitUntil([&] {
            const QString bar = child.findings.value(QStringLiteral("bar"));
            return bar.contains(QStringLiteral("VST3|")) && bar.contains(text);
        });
    };

    child.command(QStringLiteral("vst %1 %2").arg(broken, uid));
    const QString notApplied = QStringLiteral(
        "The new VST plug-in could not be applied on EDIT. The previous plug-in keeps processing "
        "audio.");
    const QString unloadable = QStringLiteral(
        "The plug-in could not be loaded or initialized. Check its installation and license.");
    QVERIFY2(barShows(notApplied + " / " + unloadable),
             qPrintable(child.findings.value(QStringLiteral("bar"))));

    child.command(QStringLiteral("vst %1 %2").arg(working, uid));
    QVERIFY(session.waitFor(QStringLiteral("vst"), QStringLiteral("vst.active")));
    // The double reads the file while it runs: whole or not at all.
    QSaveFile exitFile(working + QStringLiteral("/exit"));
    QVERIFY(exitFile.open(QIODevice::WriteOnly));
    exitFile.write("3");
    QVERIFY(exitFile.commit());
    const QString stopped = QStringLiteral(
        "The VST plug-in on EDIT stopped. Playback continues with the original audio.");
    QVERIFY2(barShows(stopped + " / The VST add-on exited (code 3)."),
             qPrintable(child.findings.value(QStringLiteral("bar"))));
    QVERIFY(session.waitFor(QStringLiteral("vst"), QStringLiteral("vst.failed")));

    QVERIFY2(session.close(), qPrintable(session.messages().join('\n')));
    int plugInNotices = 0;
    for (const QString& message : session.messages())
        plugInNotices += message.startsWith(QLatin1String("NOTICE VST3 "));
    QCOMPARE(plugInNotices, 2);
    QCOMPARE(session.noticesWith(notApplied + QLatin1Char('\n') + unloadable), 1);
    QCOMPARE(session.noticesWith(stopped + QStringLiteral("\nThe VST add-on exited (code 3).")), 1);
}

// The operator changes the speed of the tone ON AIR with the panel's buttons, 2, 0.5, 1 and 1.5:
// the program output never breaks for more than 2 ms and never steps beyond the tone's own
// largest step.
void TestControllerAudio::speedChangesOnAirKeepTheSound() {
    const QString clip = makeToneClip(QStringLiteral("speed-1000.wav"), 1000, 120.0);
    QVERIFY(!clip.isEmpty());
    AudioSession session;
    QVERIFY(session.start(m_installation, {{"audio/programOutputDeviceId", kSinkA}}));
    ControllerChild& child = *session.child;
    child.command(QStringLiteral("add ") + clip);
    QVERIFY(session.waitFor(QStringLiteral("items"), QStringLiteral("1")));
    audiotest::MonitorRecorder onA;
    QVERIFY(onA.start(session.pulse.server(), kSinkA));
    QVERIFY(onA.waitForData());
    QVERIFY(session.takeAndPlay());
    QVERIFY(waitForTone(onA, 1000, true));
    const std::size_t from = onA.recordedFrames();
    QVERIFY(waitForMore(onA, kSpan));
    // Where in the recording each button was clicked.
    std::vector<std::pair<QString, std::size_t>> clicks;
    for (const char* rate : {"rate2", "rate0.5", "rate1", "rate1.5"}) {
        clicks.emplace_back(QLatin1String(rate), onA.recordedFrames() - from);
        QVERIFY2(child.click(QLatin1String(rate)), rate);
        QVERIFY(waitForMore(onA, 48'000));
    }
    const auto where = [&](std::size_t frame) {
        auto click = clicks.rbegin();
        while (click != clicks.rend() && click->second > frame)
            ++click;
        return click == clicks.rend() ? QStringLiteral("before the first click")
                                      : QStringLiteral("%1 ms after the click on %2")
                                            .arg(double(frame - click->second) / 48.0, 0, 'f', 1)
                                            .arg(click->first);
    };
    const std::vector<float> heard = onA.recorded(from);
    QVERIFY2(session.close(), qPrintable(session.messages().join('\n')));

    // The tone's level over its last period, and its own largest step, before the first change.
    const auto levelAt = [&](std::size_t frame) {
        float level = 0;
        for (std::size_t back = 0; back < 48 && back <= frame; ++back)
            level = std::max(level, std::abs(heard[frame - back]));
        return level;
    };
    float amplitude = 0;
    double ownStep = 0;
    for (std::size_t frame = 48; frame < kSpan; ++frame) {
        amplitude = std::max(amplitude, levelAt(frame));
        ownStep = std::max(ownStep, double(std::abs(heard[frame] - heard[frame - 1])));
    }
    QVERIFY(amplitude > 0.1f);
    std::size_t quiet = 0;
    double largest = 0;
    std::size_t largestAt = 0;
    for (std::size_t frame = 48; frame < heard.size(); ++frame) {
        quiet = levelAt(frame) < 0.1f * amplitude ? quiet + 1 : 0;
        // The level looks one period back: 2 ms of break keep it low for 2 ms and a period.
        QVERIFY2(quiet <= 2 * 48 + 48,
                 qPrintable(QStringLiteral("the tone broke %1").arg(where(frame - quiet))));
        const double step = std::abs(heard[frame] - heard[frame - 1]);
        if (step > largest) {
            largest = step;
            largestAt = frame;
        }
    }
    QVERIFY2(largest <= ownStep * 1.05,
             qPrintable(QStringLiteral("a step of %1 (the tone's own %2) %3")
                            .arg(largest)
                            .arg(ownStep)
                            .arg(where(largestAt))));
}

TAVRIN_TEST(TestControllerAudio)
#include "tst_controller_audio.moc"
