// Time from the close request of the controller window to the end of the process: the staged
// close (every component stopped, the previous session written, the log ended) and the
// teardown after it. Each iteration starts a controller of its own (close_bench_child), since
// a close arms the process's shutdown watchdog. States: idle; a clip playing on the EDIT deck;
// the return monitor on. The goal is under 2 s each (the watchdog ends a close at 30 s).

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>

namespace {

QString clip(const QString& directory) {
    const QString path = directory + "/bench-clip.avi";
    if (QFile::exists(path))
        return path;
    QProcess gst;
    // A 30 s clip of 720p MJPEG with a stereo tone; the temporary path holds no space.
    const QString pipeline =
        QStringLiteral(
            "videotestsrc num-buffers=750 ! video/x-raw,width=1280,height=720,"
            "framerate=25/1 ! jpegenc ! avimux name=mux ! filesink location=%1 "
            "audiotestsrc num-buffers=1500 samplesperbuffer=960 ! "
            "audio/x-raw,rate=48000,channels=2,format=S16LE ! mux.")
            .arg(path);
    gst.start("gst-launch-1.0", QStringList{"-q"} + pipeline.split(QLatin1Char(' ')));
    return gst.waitForFinished(120000) && gst.exitCode() == 0 ? path : QString();
}

void closeToExit(benchmark::State& state, const QString& mode) {
    QTemporaryDir home;
    QString media;
    if (mode == QLatin1String("edit")) {
        media = clip(home.path());
        if (media.isEmpty()) {
            state.SkipWithError("no clip");
            return;
        }
    }
    for (auto _ : state) {
        QTemporaryDir run;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            const QString path = run.path() + "/" + variable;
            QDir().mkpath(path);
            environment.insert(variable, path);
        }
        if (!environment.contains("QT_QPA_PLATFORM"))
            environment.insert("QT_QPA_PLATFORM", "offscreen");
        QProcess child;
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList arguments{mode};
        if (!media.isEmpty())
            arguments << media;
        child.start(TAVRIN_CLOSE_CHILD_PATH, arguments);
        long long requestedNs = -1;
        while (requestedNs < 0 && child.waitForReadyRead(120000)) {
            while (child.canReadLine()) {
                const QByteArray line = child.readLine().trimmed();
                if (line.startsWith("closeRequestedNs="))
                    requestedNs = line.mid(17).toLongLong();
            }
        }
        if (requestedNs < 0 || !child.waitForFinished(60000)) {
            state.SkipWithError("the controller did not close");
            return;
        }
        const long long endedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
        if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
            state.SkipWithError("the controller did not end cleanly");
            return;
        }
        state.SetIterationTime(double(endedNs - requestedNs) / 1e9);
    }
}

void BM_CloseIdle(benchmark::State& state) {
    closeToExit(state, "idle");
}
void BM_CloseWithEditPlaying(benchmark::State& state) {
    closeToExit(state, "edit");
}
void BM_CloseWithReturnMonitor(benchmark::State& state) {
    closeToExit(state, "monitor");
}
BENCHMARK(BM_CloseIdle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CloseWithEditPlaying)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CloseWithReturnMonitor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
