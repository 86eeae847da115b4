// Time to encode 1,500 frames (10 PNG pages of 5 s at 30 fps) into H.264/MP4 with the document
// video encoder, against ffmpeg's libx264 with the same settings (5 Mbit/s, key frames at most
// 120 apart, no B-frames, the same speed preset, no lookahead, faststart) on the same PNGs in the
// same run.
// Also the encoder with a 1 s cross dissolve, which blends 135 frames on the CPU.

#include "documents/document_video_encoder.h"

#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

namespace {

constexpr int kPages = 10;
// Must equal kPages times the page time and the frame rate: 10 * 5 s * 30 = 1,500. It feeds both
// fps counters and ffmpeg's frame limit, so change it together with the 5.0 in encoder() and the
// 1/5 input rate below.
constexpr int kFrames = 1500;

// Built on first use and shared by the pages and the encoded files; as a function static it lasts
// until the program exits and then removes the directory with its contents.
QTemporaryDir& scratch() {
    static QTemporaryDir directory;
    return directory;
}

// Document-like pages: white sheets with dark text lines and a coloured band, on black.
const QStringList& pages() {
    // Filled by the call in main before any benchmark runs, so the calls inside the timed loop
    // only return the paths and no drawing or PNG writing is measured.
    static QStringList list;
    if (!list.isEmpty())
        return list;
    for (int page = 0; page < kPages; ++page) {
        QImage image(1920, 1080, QImage::Format_ARGB32);
        image.fill(Qt::black);
        QPainter painter(&image);
        painter.fillRect(QRect(200, 0, 1520, 1080), Qt::white);
        // Hues lie 36 degrees apart, from 0 on the first page to 324 on the tenth, so each page
        // has its own band colour.
        painter.fillRect(QRect(200, 0, 1520, 140), QColor::fromHsv(page * 36, 160, 200));
        painter.setPen(Qt::black);
        QFont font = painter.font();
        font.setPixelSize(28);
        painter.setFont(font);
        // The baselines run from 200 to 200 + 27 * 31 = 1037, below the band that ends at 140 and
        // inside the 1080 rows of the sheet.
        for (int line = 0; line < 28; ++line)
            painter.drawText(
                260, 200 + line * 31,
                QStringLiteral("Page %1, line %2: quarterly figures and notes 0123456789")
                    .arg(page + 1)
                    .arg(line + 1));
        painter.end();
        // The number is padded to two digits, page-00.png to page-09.png, to match the
        // page-%02d.png pattern that ffmpeg reads.
        const QString path =
            scratch().filePath(QStringLiteral("page-%1.png").arg(page, 2, 10, QChar('0')));
        image.save(path, "PNG");
        list << path;
    }
    return list;
}

void encoder(benchmark::State& state, bool dissolve) {
    const QString output = scratch().filePath(QStringLiteral("tavrin.mp4"));
    for (auto _ : state) {
        const DocumentVideoEncodeResult result =
            encodeDocumentVideo(pages(), output, {5.0, dissolve, 1.0}, nullptr, {});
        // A failed encode marks the run as an error and leaves before the fps counter is set, so
        // no rate is reported for it.
        if (!result.succeeded) {
            state.SkipWithError(result.errorText.toUtf8().constData());
            return;
        }
    }
    // kIsRate divides the total by the measured time: three iterations are 4,500 frames, so a run
    // of 9 s would show 500 fps.
    state.counters["fps"] =
        benchmark::Counter(double(kFrames) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_DocumentVideoEncoder(benchmark::State& state) {
    encoder(state, false);
}
void BM_DocumentVideoEncoderDissolve(benchmark::State& state) {
    encoder(state, true);
}

void BM_FfmpegLibx264(benchmark::State& state) {
    const QString output = scratch().filePath(QStringLiteral("ffmpeg.mp4"));
    for (auto _ : state) {
        QProcess ffmpeg;
        // An input rate of 1/5 holds each PNG for 5 s and the fps filter repeats it 150 times,
        // giving the same frame count as the encoder. The -y lets each iteration overwrite the
        // file of the one before.
        ffmpeg.start(QStringLiteral("ffmpeg"), {"-v",
                                                "error",
                                                "-y",
                                                "-framerate",
                                                "1/5",
                                                "-i",
                                                scratch().filePath(QStringLiteral("page-%02d.png")),
                                                "-vf",
                                                "fps=30,format=nv12",
                                                "-frames:v",
                                                QString::number(kFrames),
                                                "-c:v",
                                                "libx264",
                                                "-preset",
                                                "veryfast",
                                                "-b:v",
                                                "5000k",
                                                "-g",
                                                "120",
                                                "-bf",
                                                "0",
                                                "-x264-params",
                                                "rc-lookahead=0:sync-lookahead=0",
                                                "-movflags",
                                                "+faststart",
                                                output});
        // The wait also fails when ffmpeg cannot be started or takes over ten minutes, so a
        // machine without it gets a skipped benchmark instead of a figure.
        if (!ffmpeg.waitForFinished(600000) || ffmpeg.exitCode() != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
    }
    state.counters["fps"] =
        benchmark::Counter(double(kFrames) * state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

// Real time is needed for a fair comparison: ffmpeg works in a child process, whose CPU time the
// benchmark's own CPU clock would not count.
BENCHMARK(BM_DocumentVideoEncoder)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FfmpegLibx264)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DocumentVideoEncoderDissolve)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

int main(int argc, char** argv) {
    QGuiApplication::setAttribute(Qt::AA_Use96Dpi);
    // Set before the application object, whose constructor picks the platform plugin; offscreen
    // needs no display, while the application object is still needed to draw text.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    gst_init(&argc, &argv);
    pages();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
