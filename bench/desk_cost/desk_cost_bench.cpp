// What the controller costs while it waits and while it plays, as an operator's desk PC sees
// it: the controller (desk_cost_child, composed and shown as start-up does) on an X server of
// the benchmark's own (Xvfb, 1920x1080) with a PulseAudio server of its own (one null sink).
// Each figure is read from /proc for the controller process alone: processor (cores, the
// process's user and system time over 30 s) and memory (resident set, mean and largest of
// samples every 0.25 s). States, in this order on one controller:
//   idle            nothing loaded
//   peer            gst-play-1.0 of the same clip into the same display and sink
//   playing         one 1080p H.264 item ON AIR and playing, the same item paused on EDIT
//   afterClear      the item taken OFF AIR and the playlist cleared
// Goals: idle <= 0.10 core and <= 200 MB; playing <= 1.5x the peer's processor and <= 400 MB
// above idle; after clearing, within 50 MB of idle.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

constexpr int kSettleMs = 10000;
constexpr int kMeasureMs = 30000;
constexpr int kSampleMs = 250;
constexpr int kClipSeconds = 75;

struct Figures {
    double cores = 0.0;
    double rssMb = 0.0;
    double peakMb = 0.0;
    int threads = 0;
};

QTemporaryDir& scratch() {
    static QTemporaryDir directory;
    return directory;
}

// The process's own processor seconds (user and system), without its children's.
std::optional<double> processorSeconds(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = file.readAll();
    // Fields after the command name, which may hold spaces and parentheses.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return std::nullopt;
    return double(fields.at(11).toLongLong() + fields.at(12).toLongLong())
           / double(sysconf(_SC_CLK_TCK));
}

// VmRSS in kB and the thread count.
std::optional<std::pair<qint64, int>> residentKb(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    qint64 rss = -1;
    int threads = 0;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            rss = line.mid(6).trimmed().split(' ').first().toLongLong();
        else if (line.startsWith("Threads:"))
            threads = line.mid(8).trimmed().toInt();
    }
    if (rss < 0)
        return std::nullopt;
    return std::make_pair(rss, threads);
}

// Lets `pid` settle, then samples it over the measuring window.
std::optional<Figures> measure(qint64 pid) {
    QThread::msleep(kSettleMs);
    const std::optional<double> startCpu = processorSeconds(pid);
    if (!startCpu)
        return std::nullopt;
    QElapsedTimer wall;
    wall.start();
    Figures figures;
    double rssSum = 0.0;
    int samples = 0;
    while (wall.elapsed() < kMeasureMs) {
        const auto rss = residentKb(pid);
        if (!rss)
            return std::nullopt;
        rssSum += double(rss->first) / 1024.0;
        ++samples;
        figures.peakMb = std::max(figures.peakMb, double(rss->first) / 1024.0);
        figures.threads = rss->second;
        QThread::msleep(kSampleMs);
    }
    const std::optional<double> endCpu = processorSeconds(pid);
    if (!endCpu)
        return std::nullopt;
    figures.cores = (*endCpu - *startCpu) * 1000.0 / double(wall.elapsed());
    figures.rssMb = rssSum / samples;
    return figures;
}

void count(benchmark::State& state, const Figures& figures) {
    state.counters["cores"] = figures.cores;
    state.counters["rss_MB"] = figures.rssMb;
    state.counters["peak_MB"] = figures.peakMb;
    state.counters["threads"] = figures.threads;
    state.SetIterationTime(kMeasureMs / 1000.0);
}

// The X server, the sound server, the clip and the controller, shared by the states in turn.
struct Desk {
    QProcess xserver;
    QProcess pulse;
    QString display;
    QString pulseServer;
    QString clip;
    QProcess controller;
    QString error;
    std::optional<Figures> idle;
    std::optional<Figures> peer;

    ~Desk() {
        if (controller.state() != QProcess::NotRunning) {
            controller.write("quit\n");
            if (!controller.waitForFinished(60000))
                controller.kill();
            controller.waitForFinished();
        }
        for (QProcess* process : {&pulse, &xserver}) {
            if (process->state() == QProcess::NotRunning)
                continue;
            process->terminate();
            if (!process->waitForFinished(10000))
                process->kill();
            process->waitForFinished();
        }
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("PULSE_SERVER"), pulseServer);
        // No accessibility bridge looking for a session bus.
        environment.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
            const QString path = scratch().filePath(QString::fromLatin1(variable));
            QDir().mkpath(path);
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            environment.insert(QString::fromLatin1(variable), path);
        }
        return environment;
    }

    bool startXserver() {
        // The server writes its display number to standard output once it accepts clients.
        xserver.start(QStringLiteral("Xvfb"),
                      {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                       QStringLiteral("0"), QStringLiteral("1920x1080x24"),
                       QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        QElapsedTimer waited;
        waited.start();
        while (!xserver.canReadLine() && xserver.state() != QProcess::NotRunning
               && waited.elapsed() < 30000)
            xserver.waitForReadyRead(100);
        const QByteArray number = xserver.readLine().trimmed();
        if (number.isEmpty())
            return fail(QStringLiteral("Xvfb did not start"));
        display = QLatin1Char(':') + QString::fromLatin1(number);
        return true;
    }

    bool startPulse() {
        const QString root = scratch().filePath(QStringLiteral("pulse"));
        QDir().mkpath(root);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root);
        environment.insert(QStringLiteral("HOME"), root);
        environment.remove(QStringLiteral("PULSE_SERVER"));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        pulse.setProcessEnvironment(environment);
        pulse.setStandardOutputFile(QProcess::nullDevice());
        pulse.setStandardErrorFile(root + QStringLiteral("/daemon.log"));
        pulse.start(QStringLiteral("pulseaudio"),
                    {QStringLiteral("-n"), QStringLiteral("--daemonize=no"),
                     QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--disallow-exit"),
                     QStringLiteral("--use-pid-file=no"),
                     QStringLiteral("--load=module-native-protocol-unix auth-anonymous=1 "
                                    "socket=%1/native")
                         .arg(root),
                     QStringLiteral("--load=module-null-sink sink_name=desk_cost rate=48000 "
                                    "format=float32le channels=2")});
        pulseServer = QStringLiteral("unix:%1/native").arg(root);
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 30000 && pulse.state() != QProcess::NotRunning) {
            QProcess info;
            QProcessEnvironment client = QProcessEnvironment::systemEnvironment();
            client.insert(QStringLiteral("PULSE_SERVER"), pulseServer);
            info.setProcessEnvironment(client);
            info.start(QStringLiteral("pactl"), {QStringLiteral("info")});
            if (info.waitForFinished(5000) && info.exitCode() == 0)
                return true;
            QThread::msleep(100);
        }
        return fail(QStringLiteral("PulseAudio did not start"));
    }

    // The clip: 1080p25 H.264 (4:2:0, 8 bits, as cameras and editors deliver it) with a stereo
    // AAC tone, moving, in MP4.
    bool makeClip() {
        clip = scratch().filePath(QStringLiteral("desk-1080p.mp4"));
        const QString pipeline =
            QStringLiteral(
                "videotestsrc num-buffers=%1 pattern=smpte horizontal-speed=4 ! "
                "video/x-raw,format=I420,width=1920,height=1080,framerate=25/1 ! "
                "x264enc speed-preset=veryfast key-int-max=50 bitrate=12000 ! h264parse ! "
                "mp4mux name=mux ! filesink location=%2 "
                "audiotestsrc num-buffers=%3 samplesperbuffer=1024 ! "
                "audio/x-raw,rate=48000,channels=2 ! avenc_aac ! mux.")
                .arg(kClipSeconds * 25)
                .arg(clip)
                .arg(kClipSeconds * 48000 / 1024);
        QProcess gst;
        gst.start(QStringLiteral("gst-launch-1.0"),
                  QStringList{QStringLiteral("-q")} + pipeline.split(QLatin1Char(' ')));
        if (!gst.waitForFinished(600000) || gst.exitCode() != 0)
            return fail(QStringLiteral("the clip could not be made"));
        return true;
    }

    bool startController() {
        controller.setProcessEnvironment(environment());
        controller.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        controller.start(TAVRIN_DESK_COST_CHILD_PATH,
                         {clip, scratch().filePath(QStringLiteral("logs"))});
        return answer("ready") || fail(QStringLiteral("the controller did not come up"));
    }

    // Waits for the helper's "key=true".
    bool answer(const QString& key) {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 180000 && controller.state() != QProcess::NotRunning) {
            while (controller.canReadLine()) {
                const QString line = QString::fromUtf8(controller.readLine()).trimmed();
                if (line.startsWith(key + QLatin1Char('=')))
                    return line == key + QStringLiteral("=true");
            }
            controller.waitForReadyRead(100);
        }
        return false;
    }

    bool command(const char* line, const QString& key) {
        controller.write(line);
        controller.write("\n");
        return answer(key) || fail(QStringLiteral("the controller did not answer ") + key);
    }

    bool fail(const QString& text) {
        error = text;
        return false;
    }
};

Desk& desk() {
    static Desk* instance = [] {
        auto* made = new Desk;
        static_cast<void>(made->startXserver() && made->startPulse() && made->makeClip()
                          && made->startController());
        return made;
    }();
    return *instance;
}

void idle(benchmark::State& state) {
    Desk& d = desk();
    for (auto _ : state) {
        if (!d.error.isEmpty() || !(d.idle = measure(d.controller.processId()))) {
            state.SkipWithError(
                qPrintable(d.error.isEmpty() ? QStringLiteral("no figures") : d.error));
            return;
        }
        count(state, *d.idle);
    }
}

void peerGstPlay(benchmark::State& state) {
    Desk& d = desk();
    for (auto _ : state) {
        if (!d.error.isEmpty()) {
            state.SkipWithError(qPrintable(d.error));
            return;
        }
        QProcess peer;
        peer.setProcessEnvironment(d.environment());
        peer.setStandardOutputFile(QProcess::nullDevice());
        peer.start(QStringLiteral("gst-play-1.0"),
                   {QStringLiteral("--no-interactive"), QStringLiteral("--videosink=ximagesink"),
                    QStringLiteral("--audiosink=pulsesink"), d.clip});
        if (!peer.waitForStarted(10000)) {
            state.SkipWithError(
                "gst-play-1.0 did not start (package gstreamer1.0-plugins-base-apps)");
            return;
        }
        d.peer = measure(peer.processId());
        peer.kill();
        peer.waitForFinished();
        if (!d.peer) {
            state.SkipWithError("gst-play-1.0 ended before it was measured");
            return;
        }
        count(state, *d.peer);
    }
}

// Brings the controller to a state with `command` and measures it there, beside the idle
// figures.
std::optional<Figures> measureAfter(benchmark::State& state, Desk& d, const char* command,
                                    const QString& answer) {
    std::optional<Figures> figures;
    if (!d.error.isEmpty() || !d.idle || !d.command(command, answer)
        || !(figures = measure(d.controller.processId()))) {
        state.SkipWithError(qPrintable(d.error.isEmpty() ? QStringLiteral("no figures") : d.error));
        return std::nullopt;
    }
    count(state, *figures);
    state.counters["above_idle_MB"] = figures->rssMb - d.idle->rssMb;
    return figures;
}

void playing(benchmark::State& state) {
    Desk& d = desk();
    for (auto _ : state) {
        const std::optional<Figures> figures =
            measureAfter(state, d, "play", QStringLiteral("playing"));
        if (!figures)
            return;
        if (d.peer)
            state.counters["cores_per_peer"] = figures->cores / std::max(d.peer->cores, 1e-6);
    }
}

void afterClear(benchmark::State& state) {
    Desk& d = desk();
    for (auto _ : state) {
        if (!measureAfter(state, d, "clear", QStringLiteral("cleared")))
            return;
        state.counters["idle_cores"] = d.idle->cores;
    }
}

}  // namespace

BENCHMARK(idle)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(peerGstPlay)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(playing)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(afterClear)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete &desk();
    return 0;
}
