// How long after the picture the program sound comes, measured from outside: a clip whose
// picture flashes white for one frame at a click in its sound plays ON AIR in a real window on
// the X display, and one recorder (ffmpeg) grabs the window's centre at 100 frames a second and
// records the program sink's monitor, both stamped by the same clock. Per flash, the click's time
// less the flash's; the peer is the same clip through GStreamer's playbin into an X window and
// the same sink, in the same run, its audio sink given the program output's buffer and period
// ("buffer-time", "latency-time"), so that the sink's monitor reads both the same way. The
// peer's offset is the method's zero: program_minus_peer_ms is, flash by flash, the program's
// offset less the peer's for the same flash (mean, min, max). Goal: 0..+20 ms.
// Needs DISPLAY (a real X server; scripts/test starts Xvfb), PULSE_SERVER and
// TAVRIN_TEST_PULSE_SINK (default "tavrin_test_a").

#include "player/dual_deck_player.h"
#include "player/dual_deck_player_impl.h"
#include "program_audio/program_audio_output.h"

#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFlashes = 20;
// The first flash comes 1.5 s in, one a second after it.
constexpr double kFirstFlashS = 1.5;
constexpr double kClipS = kFirstFlashS + kFlashes + 1.0;
constexpr int kGrab = 32;

QString sink() {
    const QString name = qEnvironmentVariable("TAVRIN_TEST_PULSE_SINK");
    return name.isEmpty() ? QStringLiteral("tavrin_test_a") : name;
}

bool run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(300000) || process.exitCode() != 0) {
        fprintf(stderr, "%s failed: %s\n", qPrintable(program),
                process.readAllStandardError().constData());
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}

// A clip of black frames, one white frame a second, and silence with a 1 kHz burst of 5 ms at
// the start of each white frame.
QString makeClip(const QString& directory) {
    const QString path = QDir(directory).filePath(QStringLiteral("flash-click.mkv"));
    // geq names the time T, aevalsrc t.
    const QString flash = QStringLiteral("gte(T,%1)*lt(mod(T-%1,1),0.02)").arg(kFirstFlashS);
    const QString click = QStringLiteral("gte(t,%1)*lt(mod(t-%1,1),0.005)").arg(kFirstFlashS);
    const bool made = run(
        QStringLiteral("ffmpeg"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
         QStringLiteral("lavfi"), QStringLiteral("-i"),
         QStringLiteral("color=c=black:s=%1x%2:r=25:d=%3,geq=lum='255*%4':cb=128:cr=128")
             .arg(kWidth)
             .arg(kHeight)
             .arg(kClipS)
             .arg(flash),
         QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
         QStringLiteral("aevalsrc='0.8*sin(2*PI*1000*t)*%1':s=48000:d=%2").arg(click).arg(kClipS),
         QStringLiteral("-c:v"), QStringLiteral("mjpeg"), QStringLiteral("-q:v"),
         QStringLiteral("2"), QStringLiteral("-pix_fmt"), QStringLiteral("yuvj420p"),
         QStringLiteral("-c:a"), QStringLiteral("pcm_s16le"), path});
    return made ? path : QString();
}

// One recorder for the grab of the window's centre and the sink's monitor. Both inputs are
// stamped by the wall clock and the stamps are kept as they are, so the two stay comparable; it
// runs until it is told to stop.
QProcess* startRecorder(const QString& file) {
    auto* recorder = new QProcess;
    const QString display = qEnvironmentVariable("DISPLAY");
    recorder->start(
        QStringLiteral("ffmpeg"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
         QStringLiteral("-thread_queue_size"), QStringLiteral("1024"), QStringLiteral("-f"),
         QStringLiteral("x11grab"), QStringLiteral("-framerate"), QStringLiteral("100"),
         QStringLiteral("-video_size"), QStringLiteral("%1x%1").arg(kGrab), QStringLiteral("-i"),
         QStringLiteral("%1+%2,%3")
             .arg(display)
             .arg((kWidth - kGrab) / 2)
             .arg((kHeight - kGrab) / 2),
         QStringLiteral("-thread_queue_size"), QStringLiteral("1024"), QStringLiteral("-f"),
         QStringLiteral("pulse"), QStringLiteral("-fragment_size"), QStringLiteral("1920"),
         QStringLiteral("-i"), sink() + QStringLiteral(".monitor"), QStringLiteral("-copyts"),
         QStringLiteral("-c:v"), QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"),
         QStringLiteral("gray"), QStringLiteral("-c:a"), QStringLiteral("pcm_f32le"),
         QStringLiteral("-f"), QStringLiteral("nut"), file});
    if (!recorder->waitForStarted(10000)) {
        delete recorder;
        return nullptr;
    }
    return recorder;
}

void stopRecorder(QProcess* recorder) {
    recorder->terminate();
    if (!recorder->waitForFinished(10000))
        recorder->kill();
    recorder->waitForFinished(5000);
}

std::vector<double> numbers(const QByteArray& text) {
    std::vector<double> values;
    for (const QByteArray& line : text.split('\n')) {
        bool ok = false;
        const double value = line.trimmed().toDouble(&ok);
        if (ok)
            values.push_back(value);
    }
    return values;
}

// One flash seen in a recording: the clip's flash it was (0 for the first) and how long after
// the picture its sound came, in ms.
struct Flash {
    int index = 0;
    double offsetMs = 0.0;
};

// The sound's offset after the picture for each flash in a recording.
std::vector<Flash> offsetsIn(const QString& file, const QString& directory) {
    QByteArray times;
    QByteArray audioStart;
    const QString video = QDir(directory).filePath(QStringLiteral("grab.gray"));
    const QString audio = QDir(directory).filePath(QStringLiteral("sound.f32"));
    if (!run(QStringLiteral("ffprobe"),
             {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
              QStringLiteral("v"), QStringLiteral("-show_entries"),
              QStringLiteral("frame=pts_time"), QStringLiteral("-of"), QStringLiteral("csv=p=0"),
              file},
             &times)
        || !run(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"),
                 QStringLiteral("-select_streams"), QStringLiteral("a"),
                 QStringLiteral("-show_entries"), QStringLiteral("stream=start_time"),
                 QStringLiteral("-of"), QStringLiteral("csv=p=0"), file},
                &audioStart)
        || !run(QStringLiteral("ffmpeg"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                 QStringLiteral("-copyts"), QStringLiteral("-i"), file, QStringLiteral("-map"),
                 QStringLiteral("0:v"), QStringLiteral("-fps_mode"), QStringLiteral("passthrough"),
                 QStringLiteral("-f"), QStringLiteral("rawvideo"), video,
                 QStringLiteral("-map"), QStringLiteral("0:a"), QStringLiteral("-ac"),
                 QStringLiteral("1"), QStringLiteral("-f"), QStringLiteral("f32le"), audio}))
        return {};
    const std::vector<double> frameTimes = numbers(times);
    const std::vector<double> soundStart = numbers(audioStart);
    QFile pictures(video);
    QFile sound(audio);
    if (frameTimes.empty() || soundStart.empty() || !pictures.open(QIODevice::ReadOnly)
        || !sound.open(QIODevice::ReadOnly))
        return {};
    const QByteArray pixels = pictures.readAll();
    const QByteArray rawSound = sound.readAll();
    const auto* samples = reinterpret_cast<const float*>(rawSound.constData());
    const std::size_t sampleCount = std::size_t(rawSound.size()) / sizeof(float);
    // The first grabbed picture of each flash, and the first sample of each click.
    std::vector<double> flashes;
    bool lit = false;
    const int frameBytes = kGrab * kGrab;
    for (std::size_t frame = 0; frame < frameTimes.size(); ++frame) {
        if (int(frame + 1) * frameBytes > pixels.size())
            break;
        long sum = 0;
        for (int i = 0; i < frameBytes; ++i)
            sum += static_cast<unsigned char>(pixels[int(frame) * frameBytes + i]);
        const bool white = sum / frameBytes > 128;
        if (white && !lit)
            flashes.push_back(frameTimes[frame]);
        lit = white;
    }
    std::vector<double> clicks;
    double lastClick = -10.0;
    for (std::size_t i = 0; i < sampleCount; ++i) {
        const double at = soundStart.front() + double(i) / 48000.0;
        if (std::abs(samples[i]) > 0.1f && at - lastClick > 0.5) {
            clicks.push_back(at);
            lastClick = at;
        }
    }
    fprintf(stderr, "%s: %zu pictures, %zu flashes, %zu clicks\n", qPrintable(file),
            frameTimes.size(), flashes.size(), clicks.size());
    std::vector<Flash> offsets;
    for (const double flash : flashes) {
        const auto nearest = std::min_element(clicks.begin(), clicks.end(), [flash](double a, double b) {
            return std::abs(a - flash) < std::abs(b - flash);
        });
        // Flashes come one a second: the first seen is the clip's first.
        if (nearest != clicks.end() && std::abs(*nearest - flash) < 0.4)
            offsets.push_back({int(std::lround(flash - flashes.front())),
                               (*nearest - flash) * 1000.0});
    }
    return offsets;
}

// The sink's configured latency in ms, as the sound server reports it. A null sink hands its
// monitor each block up to that far ahead of the block's time, so the monitor's stamps read the
// sound early by up to this much (half of it on average).
double sinkLatencyMs() {
    QByteArray text;
    if (!run(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("sinks")}, &text))
        return -1.0;
    bool ours = false;
    for (const QByteArray& line : text.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith("Name:"))
            ours = trimmed.mid(5).trimmed() == sink().toUtf8();
        if (ours && trimmed.startsWith("Latency:")) {
            const int configured = trimmed.indexOf("configured ");
            if (configured < 0)
                return -1.0;
            return trimmed.mid(configured + 11).split(' ').value(0).toDouble() / 1000.0;
        }
    }
    return -1.0;
}

void report(benchmark::State& state, const std::vector<Flash>& flashes, double latencyMs,
            const char* name) {
    if (flashes.empty())
        return;
    if (latencyMs >= 0.0)
        state.counters[std::string(name) + "_sink_latency_ms"] = latencyMs;
    std::vector<double> offsets;
    for (const Flash& flash : flashes)
        offsets.push_back(flash.offsetMs);
    const double mean = std::accumulate(offsets.begin(), offsets.end(), 0.0) / double(offsets.size());
    state.counters[std::string(name) + "_mean_ms"] = mean;
    state.counters[std::string(name) + "_min_ms"] = *std::min_element(offsets.begin(), offsets.end());
    state.counters[std::string(name) + "_max_ms"] = *std::max_element(offsets.begin(), offsets.end());
    state.counters[std::string(name) + "_flashes"] = double(offsets.size());
}

void pump(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
}

// The program player: the clip ON AIR in a frameless window at the display's top left.
std::vector<Flash> programOffsets(const QString& clip, const QString& directory,
                                   double* latencyMs) {
    QWidget program;
    program.setWindowFlags(Qt::FramelessWindowHint);
    program.setGeometry(0, 0, kWidth, kHeight);
    program.show();
    QWidget monitor;
    DualDeckPlayer::Impl impl(&program, &monitor, false, nullptr, {});
    if (!impl.available)
        return {};
    // The output must run in step with the clock before the measure begins.
    QElapsedTimer ready;
    ready.start();
    while (!impl.output.steady() && ready.elapsed() < 20000) {
        impl.processBusMessages();
        pump(10);
    }
    DeckSource source;
    source.path = clip;
    if (!impl.cue(source))
        return {};
    while (impl.cueStatus == DualDeckPlayer::CueStatus::Preparing) {
        impl.processBusMessages();
        pump(10);
    }
    const QString file = QDir(directory).filePath(QStringLiteral("program.nut"));
    std::unique_ptr<QProcess> recorder(startRecorder(file));
    if (!recorder || !impl.takeCue(false, 1.0f, nullptr) || !impl.play())
        return {};
    QElapsedTimer playing;
    playing.start();
    while (playing.elapsed() < qint64((kClipS + 1.0) * 1000)) {
        impl.processBusMessages();
        pump(20);
        if (*latencyMs < 0 && playing.elapsed() > 5000)
            *latencyMs = sinkLatencyMs();
    }
    stopRecorder(recorder.get());
    impl.requestShutdown();
    while (!impl.shutdownComplete.load())
        pump(10);
    return offsetsIn(file, directory);
}

// The peer: playbin into an X window at the display's top left and the same sink.
std::vector<Flash> peerOffsets(const QString& clip, const QString& directory,
                                double* latencyMs) {
    const QString file = QDir(directory).filePath(QStringLiteral("peer.nut"));
    QProcess player;
    player.start(QStringLiteral("gst-launch-1.0"),
                 {QStringLiteral("-q"), QStringLiteral("playbin"),
                  QStringLiteral("uri=file://") + clip,
                  QStringLiteral("video-sink=ximagesink"),
                  QStringLiteral("audio-sink=\"pulsesink device=%1 buffer-time=%2 latency-time=%3\"")
                      .arg(sink())
                      .arg(ProgramAudioOutput::kOutputBufferTimeUs)
                      .arg(ProgramAudioOutput::kOutputLatencyTimeUs)});
    if (!player.waitForStarted(10000))
        return {};
    std::unique_ptr<QProcess> recorder(startRecorder(file));
    if (!recorder)
        return {};
    recorder->waitForFinished(5000);
    *latencyMs = sinkLatencyMs();
    recorder->waitForFinished(int(kClipS * 1000) - 5000);
    stopRecorder(recorder.get());
    player.kill();
    player.waitForFinished(5000);
    return offsetsIn(file, directory);
}

void BM_SoundAfterPicture(benchmark::State& state) {
    if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
        state.SkipWithError("needs DISPLAY and PULSE_SERVER (scripts/test starts them)");
        return;
    }
    QTemporaryDir directory;
    directory.setAutoRemove(qEnvironmentVariableIsEmpty("TAVRIN_BENCH_KEEP"));
    const QString clip = makeClip(directory.path());
    if (clip.isEmpty()) {
        state.SkipWithError("the clip could not be made");
        return;
    }
    for (auto _ : state) {
        double programLatency = -1.0;
        double peerLatency = -1.0;
        const std::vector<Flash> program = programOffsets(clip, directory.path(), &programLatency);
        const std::vector<Flash> peer = peerOffsets(clip, directory.path(), &peerLatency);
        if (program.size() < kFlashes / 2 || peer.size() < kFlashes / 2) {
            state.SkipWithError("too few flashes were seen");
            return;
        }
        report(state, program, programLatency, "program");
        report(state, peer, peerLatency, "peer");
        // The same flash in both.
        std::vector<Flash> difference;
        for (const Flash& ours : program) {
            for (const Flash& theirs : peer)
                if (theirs.index == ours.index)
                    difference.push_back({ours.index, ours.offsetMs - theirs.offsetMs});
        }
        if (difference.size() < kFlashes / 2) {
            state.SkipWithError("too few flashes were seen in both");
            return;
        }
        report(state, difference, -1.0, "program_minus_peer");
    }
}
BENCHMARK(BM_SoundAfterPicture)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    // A real window: the picture is measured where the display shows it.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication application(argc, argv);
    gst_init(&argc, &argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
