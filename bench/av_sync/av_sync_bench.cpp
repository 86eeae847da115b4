// How long after the picture the program sound comes, measured from outside: a clip whose
// picture flashes white for one frame at a click in its sound plays ON AIR in a real window on
// the X display, and one recorder (ffmpeg) grabs the window's centre at 400 frames a second and
// records the program sink's monitor, both stamped by the same clock. Per flash, the click's time
// less the flash's; the peer is the same clip through GStreamer's playbin, in this process, its
// picture in a window of the same size at the same place (ximagesink) and its sound in the same
// sink with the program output's buffer and period ("buffer-time", "latency-time"), so that the
// sink's monitor reads both the same way. Both are prerolled, then the recorder starts, then
// they play, so both recordings hold the whole clip and flash N of one is flash N of the other. The
// peer's offset is the method's zero: program_minus_peer_ms is, flash by flash, the program's
// offset less the peer's for the same flash (mean, min, max). Goal: 0..+20 ms. "load" is the
// one-minute load average at the end of the run. Needs DISPLAY (a real X server; scripts/test
// starts Xvfb), PULSE_SERVER and TAVRIN_TEST_PULSE_SINK (default "tavrin_test_a").

#include "player/dual_deck_player.h"
#include "player/dual_deck_player_impl.h"
#include "program_audio/program_audio_output.h"

#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <gst/video/videooverlay.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFlashes = 20;
// The first flash comes 2 s in, one a second after it: on whole frames (25 a second) and whole
// samples, counted, so that no rounding of a time moves a flash off its click or drops it.
constexpr int kFrameRate = 25;
constexpr int kSampleRate = 48000;
constexpr int kFirstFlashS = 2;
constexpr double kClipS = kFirstFlashS + kFlashes;
// A click lasts 5 ms.
constexpr int kClickSamples = kSampleRate / 200;
constexpr int kGrab = 32;
// Grabs a second: a flash is seen up to one grab after it shows, by a phase that holds for a
// whole recording and differs between the program's and the peer's, so the grab's period is
// how far apart the two can read the same moment.
constexpr int kGrabRate = 400;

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
    // geq counts frames in N, aevalsrc samples in n.
    const QString flash = QStringLiteral("gte(N,%1)*not(mod(N-%1,%2))")
                              .arg(kFirstFlashS * kFrameRate)
                              .arg(kFrameRate);
    const QString click = QStringLiteral("gte(n,%1)*lt(mod(n-%1,%2),%3)")
                              .arg(kFirstFlashS * kSampleRate)
                              .arg(kSampleRate)
                              .arg(kClickSamples);
    // None of the filter expressions holds a space.
    const QString arguments = QStringLiteral(
                                  "-v error -y -f lavfi -i "
                                  "color=c=black:s=%1x%2:r=%3:d=%4,geq=lum='255*%5':cb=128:cr=128 "
                                  "-f lavfi -i aevalsrc='0.8*sin(2*PI*1000*t)*%6':s=%7:d=%4 "
                                  "-c:v mjpeg -q:v 2 -pix_fmt yuvj420p -c:a pcm_s16le")
                                  .arg(kWidth)
                                  .arg(kHeight)
                                  .arg(kFrameRate)
                                  .arg(kClipS)
                                  .arg(flash, click)
                                  .arg(kSampleRate);
    const bool made = run(QStringLiteral("ffmpeg"), arguments.split(QLatin1Char(' ')) << path);
    return made ? path : QString();
}

// One recorder for the grab of the window's centre and the sink's monitor. Both inputs are
// stamped by the wall clock and the stamps are kept as they are, so the two stay comparable; it
// runs until it is told to stop.
QProcess* startRecorder(const QString& file) {
    auto* recorder = new QProcess;
    const QString display = qEnvironmentVariable("DISPLAY");
    recorder->start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"),
                                               QStringLiteral("error"),
                                               QStringLiteral("-y"),
                                               QStringLiteral("-thread_queue_size"),
                                               QStringLiteral("1024"),
                                               QStringLiteral("-f"),
                                               QStringLiteral("x11grab"),
                                               QStringLiteral("-framerate"),
                                               QString::number(kGrabRate),
                                               QStringLiteral("-video_size"),
                                               QStringLiteral("%1x%1").arg(kGrab),
                                               QStringLiteral("-i"),
                                               QStringLiteral("%1+%2,%3")
                                                   .arg(display)
                                                   .arg((kWidth - kGrab) / 2)
                                                   .arg((kHeight - kGrab) / 2),
                                               QStringLiteral("-thread_queue_size"),
                                               QStringLiteral("1024"),
                                               QStringLiteral("-f"),
                                               QStringLiteral("pulse"),
                                               QStringLiteral("-fragment_size"),
                                               QStringLiteral("1920"),
                                               QStringLiteral("-i"),
                                               sink() + QStringLiteral(".monitor"),
                                               QStringLiteral("-copyts"),
                                               QStringLiteral("-c:v"),
                                               QStringLiteral("rawvideo"),
                                               QStringLiteral("-pix_fmt"),
                                               QStringLiteral("gray"),
                                               QStringLiteral("-c:a"),
                                               QStringLiteral("pcm_f32le"),
                                               QStringLiteral("-f"),
                                               QStringLiteral("nut"),
                                               file});
    if (!recorder->waitForStarted(10000)) {
        delete recorder;
        return nullptr;
    }
    return recorder;
}

void pump(int ms);

// Starts the recorder and returns once it records: ffmpeg writes its file's header when both of
// its inputs are open. Null when it does not start or does not record within 10 s.
std::unique_ptr<QProcess> recording(const QString& file) {
    std::unique_ptr<QProcess> recorder(startRecorder(file));
    QElapsedTimer waited;
    waited.start();
    while (recorder && QFileInfo(file).size() <= 0) {
        if (recorder->state() != QProcess::Running || waited.elapsed() > 10000)
            return nullptr;
        pump(10);
    }
    // What either input had queued when the header went out is not the clip's.
    pump(500);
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
    if (!run(
            QStringLiteral("ffprobe"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
             QStringLiteral("v"), QStringLiteral("-show_entries"), QStringLiteral("frame=pts_time"),
             QStringLiteral("-of"), QStringLiteral("csv=p=0"), file},
            &times)
        || !run(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                 QStringLiteral("a"), QStringLiteral("-show_entries"),
                 QStringLiteral("stream=start_time"), QStringLiteral("-of"),
                 QStringLiteral("csv=p=0"), file},
                &audioStart)
        || !run(QStringLiteral("ffmpeg"), {QStringLiteral("-v"),
                                           QStringLiteral("error"),
                                           QStringLiteral("-y"),
                                           QStringLiteral("-copyts"),
                                           QStringLiteral("-i"),
                                           file,
                                           QStringLiteral("-map"),
                                           QStringLiteral("0:v"),
                                           QStringLiteral("-fps_mode"),
                                           QStringLiteral("passthrough"),
                                           QStringLiteral("-f"),
                                           QStringLiteral("rawvideo"),
                                           video,
                                           QStringLiteral("-map"),
                                           QStringLiteral("0:a"),
                                           QStringLiteral("-ac"),
                                           QStringLiteral("1"),
                                           QStringLiteral("-f"),
                                           QStringLiteral("f32le"),
                                           audio}))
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
        const auto nearest = std::min_element(
            clicks.begin(), clicks.end(),
            [flash](double a, double b) { return std::abs(a - flash) < std::abs(b - flash); });
        // The recorder runs before the clip plays, so the first click heard is the clip's first:
        // a flash is numbered by its click, which a flash the grab missed does not shift.
        if (nearest != clicks.end() && std::abs(*nearest - flash) < 0.4)
            offsets.push_back({int(nearest - clicks.begin()), (*nearest - flash) * 1000.0});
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

double loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return -1.0;
    return file.readAll().split(' ').value(0).toDouble();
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
    const double mean =
        std::accumulate(offsets.begin(), offsets.end(), 0.0) / double(offsets.size());
    state.counters[std::string(name) + "_mean_ms"] = mean;
    state.counters[std::string(name) + "_min_ms"] =
        *std::min_element(offsets.begin(), offsets.end());
    state.counters[std::string(name) + "_max_ms"] =
        *std::max_element(offsets.begin(), offsets.end());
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
std::vector<Flash> programOffsets(const QString& clip, const QString& directory, double* latencyMs,
                                  double* pictureDelayMs) {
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
    std::unique_ptr<QProcess> recorder = recording(file);
    if (!recorder || !impl.takeCue(false, 1.0f, nullptr) || !impl.play())
        return {};
    QElapsedTimer playing;
    playing.start();
    while (playing.elapsed() < qint64((kClipS + 1.0) * 1000)) {
        impl.processBusMessages();
        pump(20);
        if (*latencyMs < 0 && playing.elapsed() > 5000) {
            *latencyMs = sinkLatencyMs();
            *pictureDelayMs = double(impl.compositor->presentationDelay().count()) / 1e6;
        }
    }
    stopRecorder(recorder.get());
    impl.requestShutdown();
    while (!impl.shutdownComplete.load())
        pump(10);
    return offsetsIn(file, directory);
}

// Runs `pipeline`'s bus until `ms` have passed; false on an error.
bool playOn(GstElement* pipeline, int ms) {
    GstBus* bus = gst_element_get_bus(pipeline);
    QElapsedTimer playing;
    playing.start();
    bool failed = false;
    while (!failed && playing.elapsed() < ms) {
        while (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            fprintf(stderr, "peer: %s\n", error ? error->message : "error");
            g_clear_error(&error);
            gst_message_unref(message);
            failed = true;
        }
        pump(20);
    }
    gst_object_unref(bus);
    return !failed;
}

// The peer: playbin with its picture in a frameless window of the program window's size and place
// and its sound in the same sink, run as the program is: prerolled, recorded, played.
std::vector<Flash> peerOffsets(const QString& clip, const QString& directory, double* latencyMs) {
    QWidget window;
    window.setWindowFlags(Qt::FramelessWindowHint);
    window.setAttribute(Qt::WA_NativeWindow);
    // The sink draws the window; Qt paints nothing over it.
    window.setAttribute(Qt::WA_PaintOnScreen);
    window.setAttribute(Qt::WA_NoSystemBackground);
    window.setGeometry(0, 0, kWidth, kHeight);
    window.show();
    pump(200);
    GstElement* playbin = gst_element_factory_make("playbin", "peer");
    GstElement* video = gst_element_factory_make("ximagesink", nullptr);
    GstElement* audio = gst_element_factory_make("pulsesink", nullptr);
    if (!playbin || !video || !audio) {
        for (GstElement* element : {playbin, video, audio})
            if (element)
                gst_object_unref(gst_object_ref_sink(element));
        return {};
    }
    g_object_set(audio, "device", sink().toUtf8().constData(), "buffer-time",
                 ProgramAudioOutput::kOutputBufferTimeUs, "latency-time",
                 ProgramAudioOutput::kOutputLatencyTimeUs, nullptr);
    gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(video), window.winId());
    const QByteArray uri = QUrl::fromLocalFile(clip).toEncoded();
    g_object_set(playbin, "uri", uri.constData(), "video-sink", video, "audio-sink", audio,
                 nullptr);
    std::vector<Flash> offsets;
    const QString file = QDir(directory).filePath(QStringLiteral("peer.nut"));
    gst_element_set_state(playbin, GST_STATE_PAUSED);
    if (gst_element_get_state(playbin, nullptr, nullptr, 20 * GST_SECOND)
        == GST_STATE_CHANGE_SUCCESS) {
        std::unique_ptr<QProcess> recorder = recording(file);
        if (recorder
            && gst_element_set_state(playbin, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE
            && playOn(playbin, 5000)) {
            *latencyMs = sinkLatencyMs();
            const bool played = playOn(playbin, int((kClipS + 1.0) * 1000) - 5000);
            stopRecorder(recorder.get());
            if (played)
                offsets = offsetsIn(file, directory);
        }
    }
    gst_element_set_state(playbin, GST_STATE_NULL);
    gst_object_unref(playbin);

    return offsets;
}

// A silent stream held on the sink from before either recording until after both. The recorder
// stamps the monitor's sound by the sink's latency when it reads it, and the sink's latency is
// what its streams ask for: a sink that had no stream when the recorder opened, and the peer's
// then arrived, read the peer's sound early by a different amount each run (12 to 400 ms). With
// this stream the sink runs at the program output's latency for both recordings. What is left is
// the sink's blocks: a null sink hands its monitor whole blocks of its latency (10 ms) ahead of
// their time, at a phase that holds for a run and differs between runs, so a run's figures may
// sit up to that far from another's. (A shorter latency, asked for by this stream, made the
// peer's own figures spread by 20 ms within a run on a loaded machine.)
class SinkHolder {
public:
    SinkHolder() {
        const QString description =
            QStringLiteral(
                "audiotestsrc wave=silence is-live=true ! audio/x-raw,rate=%1,channels=2 "
                "! pulsesink device=%2 buffer-time=%3 latency-time=%4")
                .arg(kSampleRate)
                .arg(sink())
                .arg(ProgramAudioOutput::kOutputBufferTimeUs)
                .arg(ProgramAudioOutput::kOutputLatencyTimeUs);
        pipeline_ = gst_parse_launch(description.toUtf8().constData(), nullptr);
        if (pipeline_
            && gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            gst_object_unref(pipeline_);
            pipeline_ = nullptr;
        }
    }
    ~SinkHolder() {
        if (!pipeline_)
            return;
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }
    bool holds() const { return pipeline_ != nullptr; }

private:
    GstElement* pipeline_ = nullptr;
};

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
    SinkHolder holder;
    if (!holder.holds()) {
        state.SkipWithError("the sink could not be held");
        return;
    }
    for (auto _ : state) {
        double programLatency = -1.0;
        double pictureDelayMs = -1.0;
        double peerLatency = -1.0;
        const std::vector<Flash> program =
            programOffsets(clip, directory.path(), &programLatency, &pictureDelayMs);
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
        state.counters["load"] = loadAverage();
        // How long the program held its picture back for its sound.
        state.counters["program_picture_delay_ms"] = pictureDelayMs;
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
