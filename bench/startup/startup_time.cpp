// Time from starting the controller program to its windows being shown, read from the time of
// the "controller-ready" snapshot in its log (written right after the windows are shown), so
// polling the log adds nothing to the figure. Peer: gst-inspect-1.0 initialising GStreamer and
// printing one plug-in, the bare cost every controller start carries.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

namespace {

// Milliseconds since the epoch of the controller-ready snapshot; -1 while there is none.
qint64 controllerReadyTime(const QString& logs) {
    QDirIterator it(logs, {"tavrin-*.jsonl"}, QDir::Files);
    while (it.hasNext()) {
        QFile file(it.next());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.contains("controller-ready"))
                continue;
            const QJsonObject record = QJsonDocument::fromJson(line).object();
            return QDateTime::fromString(record.value("time").toString(), Qt::ISODateWithMs)
                .toMSecsSinceEpoch();
        }
    }
    return -1;
}

void BM_ControllerStartToWindowsShown(benchmark::State& state) {
    for (auto _ : state) {
        QTemporaryDir home;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* variable :
             {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
            const QString path = home.path() + "/" + variable;
            QDir().mkpath(path);
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            environment.insert(variable, path);
        }
        if (!environment.contains("QT_QPA_PLATFORM"))
            environment.insert("QT_QPA_PLATFORM", "offscreen");
        // The GStreamer registry is built on a first start; time the starts after it.
        environment.insert("XDG_CACHE_HOME", QDir::homePath() + "/.cache");
        const QString logs = home.path() + "/XDG_DATA_HOME/Tavrin3-Dev/logs";

        QProcess controller;
        controller.setProcessEnvironment(environment);
        const qint64 startedMs = QDateTime::currentMSecsSinceEpoch();
        controller.start(TAVRIN_CONTROLLER_PATH, {});
        if (!controller.waitForStarted()) {
            state.SkipWithError("the controller did not start");
            return;
        }
        qint64 readyMs = -1;
        QElapsedTimer waited;
        waited.start();
        while ((readyMs = controllerReadyTime(logs)) < 0 && waited.elapsed() < 60000)
            QThread::msleep(5);
        controller.kill();
        controller.waitForFinished();
        if (readyMs < 0) {
            state.SkipWithError("the controller never reported its windows");
            return;
        }
        state.SetIterationTime(double(readyMs - startedMs) / 1000.0);
    }
}
BENCHMARK(BM_ControllerStartToWindowsShown)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_PeerGstInspect(benchmark::State& state) {
    for (auto _ : state) {
        QProcess peer;
        QElapsedTimer timer;
        timer.start();
        peer.start("gst-inspect-1.0", {"coreelements"});
        peer.waitForFinished();
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(BM_PeerGstInspect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
