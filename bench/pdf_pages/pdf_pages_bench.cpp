// Milliseconds per 1920x1080 page for text pages and vector-heavy pages, against ghostscript
// rasterising the same pages at the same size in one process; and the time from NEXT to the new
// page in the deck's sink for an adjacent page.

#include "documents/pdf_document_backend.h"
#include "documents/pdf_source_session_manager.h"

#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>

namespace {

// Builds its own PDF documents through ghostscript, then times them along three paths: direct
// rendering by PdfDocumentBackend, a ghostscript process, and a live PdfSourceSessionManager whose
// frames are pulled from a GStreamer appsink. The document makers all go through makePdf and hand
// back an empty path on failure, which the benchmarks turn into a skip. The page benchmarks report
// the mean per page, so documents of different length stay comparable. The session benchmarks bind
// deck 0 and wait for it to play before they fetch its sink.
constexpr int kPages = 12;

// Created on first use and kept until the process exits, so a PDF made for one benchmark is still
// there for the next.
QTemporaryDir& scratch() {
    static QTemporaryDir directory;
    return directory;
}

// The name is the cache key and the script is not compared, so every distinct document needs its
// own name.
QString makePdf(const QString& name, const QString& postscript) {
    const QString source = scratch().filePath(name + QStringLiteral(".ps"));
    const QString target = scratch().filePath(name);
    // The backend and ghostscript rows ask for the same name and so rasterise the very same file;
    // only the first pays for the conversion.
    if (QFile::exists(target))
        return target;
    QFile file(source);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(postscript.toLatin1());
    // Closing flushes the buffered script to disk before ghostscript opens it.
    file.close();
    QProcess gs;
    gs.start(QStringLiteral("gs"), {QStringLiteral("-q"), QStringLiteral("-dNOPAUSE"),
                                    QStringLiteral("-dBATCH"), QStringLiteral("-sDEVICE=pdfwrite"),
                                    QStringLiteral("-sOutputFile=%1").arg(target), source});
    gs.waitForFinished(300000);
    return gs.exitCode() == 0 ? target : QString();
}

// A4 pages of 50 lines of body text each.
QString textDocument() {
    QString ps = QStringLiteral("%!PS\n/Times-Roman findfont 11 scalefont setfont\n");
    for (int page = 0; page < kPages; ++page) {
        // Baselines run from 800 down to 800 - 49 * 15 = 65 points, so all 50 lines stay above the
        // bottom edge at 0.
        for (int line = 0; line < 50; ++line)
            ps += QStringLiteral(
                      "60 %1 moveto (Page %2 line %3: the quick brown fox jumps over "
                      "the lazy dog, 0123456789 and more words) show\n")
                      .arg(800 - line * 15)
                      .arg(page + 1)
                      .arg(line + 1);
        ps += QStringLiteral("showpage\n");
    }
    return makePdf(QStringLiteral("text.pdf"), ps);
}

// 16:9 pages of 3,000 stroked and filled curves each.
QString vectorDocument() {
    // The fixed seed gives the same curves on every run, which keeps figures from different runs
    // comparable.
    QRandomGenerator random(11);
    QString ps = QStringLiteral("%!PS\n<< /PageSize [960 540] >> setpagedevice\n");
    for (int page = 0; page < kPages; ++page) {
        for (int shape = 0; shape < 3000; ++shape) {
            // Colour parts fall in 0.00 to 0.99, line widths in 0.5 to 4.4, and every control
            // point inside the 960 by 540 page. Shapes 0, 3, 6 and so on are filled: 1,000 fills
            // and 2,000 strokes per page.
            ps += QStringLiteral(
                      "%1 %2 %3 setrgbcolor %4 setlinewidth newpath %5 %6 moveto "
                      "%7 %8 %9 %10 %11 %12 curveto %13\n")
                      .arg(random.bounded(100) / 100.0)
                      .arg(random.bounded(100) / 100.0)
                      .arg(random.bounded(100) / 100.0)
                      .arg(0.5 + random.bounded(40) / 10.0)
                      .arg(random.bounded(960))
                      .arg(random.bounded(540))
                      .arg(random.bounded(960))
                      .arg(random.bounded(540))
                      .arg(random.bounded(960))
                      .arg(random.bounded(540))
                      .arg(random.bounded(960))
                      .arg(random.bounded(540))
                      .arg(shape % 3 == 0 ? QStringLiteral("fill") : QStringLiteral("stroke"));
        }
        ps += QStringLiteral("showpage\n");
    }
    return makePdf(QStringLiteral("vector.pdf"), ps);
}

// Loads the document once outside the measured loop; each iteration then renders all its pages in
// order.
void backendPages(benchmark::State& state, const QString& path) {
    PdfDocumentBackend backend;
    if (path.isEmpty() || !backend.load(path)) {
        state.SkipWithError("no document");
        return;
    }
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        for (int page = 0; page < backend.pageCount(); ++page)
            benchmark::DoNotOptimize(backend.renderPage(page, QSize(1920, 1080)));
        // SetIterationTime takes seconds. Twelve pages in 600 ms are reported as 0.6 / 12 = 0.05
        // s, or 50 ms a page.
        state.SetIterationTime(timer.nsecsElapsed() / 1e9 / backend.pageCount());
    }
}

// Every page in one ghostscript process, rasterised (anti-aliased like the PDF module) and
// thrown away; the process start is included.
void ghostscriptPages(benchmark::State& state, const QString& path) {
    if (path.isEmpty()) {
        state.SkipWithError("no document");
        return;
    }
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        QProcess gs;
        // The -g option fixes the raster in pixels, -dFIXEDMEDIA stops the document from changing
        // it, and -dPDFFitPage scales each page into it. Together they match the size that
        // backendPages asks for.
        gs.start(QStringLiteral("gs"),
                 {QStringLiteral("-q"), QStringLiteral("-dNOPAUSE"), QStringLiteral("-dBATCH"),
                  QStringLiteral("-dSAFER"), QStringLiteral("-sDEVICE=bmp16m"),
                  QStringLiteral("-dTextAlphaBits=4"), QStringLiteral("-dGraphicsAlphaBits=4"),
                  QStringLiteral("-dFIXEDMEDIA"), QStringLiteral("-dPDFFitPage"),
                  QStringLiteral("-g1920x1080"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                  path});
        gs.waitForFinished(300000);
        if (gs.exitCode() != 0) {
            state.SkipWithError("ghostscript failed");
            return;
        }
        // Divides by the constant because no page count is read here, so a path passed in must
        // hold exactly kPages pages.
        state.SetIterationTime(timer.nsecsElapsed() / 1e9 / kPages);
    }
}

// The document is made while the argument is evaluated, before any timer starts, so its conversion
// is not measured.
void BM_TextPages_Backend(benchmark::State& state) {
    backendPages(state, textDocument());
}
void BM_TextPages_Ghostscript(benchmark::State& state) {
    ghostscriptPages(state, textDocument());
}
void BM_VectorPages_Backend(benchmark::State& state) {
    backendPages(state, vectorDocument());
}
void BM_VectorPages_Ghostscript(benchmark::State& state) {
    ghostscriptPages(state, vectorDocument());
}

// Three plain pages, red, green and blue. The green channel alone tells page 1 (0) from page 2
// (full), which is what centreGreen relies on.
QString colourDocument() {
    return makePdf(QStringLiteral("colours.pdf"),
                   QStringLiteral("%!PS\n<< /PageSize [960 540] >> setpagedevice\n"
                                  "1 0 0 setrgbcolor 0 0 960 540 rectfill showpage\n"
                                  "0 1 0 setrgbcolor 0 0 960 540 rectfill showpage\n"
                                  "0 0 1 setrgbcolor 0 0 960 540 rectfill showpage\n"));
}

// The green channel of the centre of the next sample; -1 when none came.
int centreGreen(GstElement* sink) {
    // Waits up to one second. A returned sample belongs to this function and is released below.
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GST_SECOND);
    if (!sample)
        return -1;
    int green = -1;
    GstVideoInfo info;
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample))
        && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        // Assumes a packed format of four bytes per pixel with green second, as in RGBA or BGRA.
        // At 1920x1080 with a stride of 7,680 the offset is 540 * 7680 + 960 * 4 + 1 = 4,151,041.
        green = map.data[(info.height / 2) * GST_VIDEO_INFO_PLANE_STRIDE(&info, 0)
                         + (info.width / 2) * 4 + 1];
        // The buffer is owned by the sample, so it must be unmapped before the sample is released.
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return green;
}

// NEXT and PREV between pages 1 (red) and 2 (green): from the call to the first sample of the
// new page in the deck's sink.
void BM_AdjacentPageToSink(benchmark::State& state) {
    const QString path = colourDocument();
    const int width = int(state.range(0));
    const int height = width * 9 / 16;
    PdfSourceSessionManager manager(width, height);
    DeckPdfSourceSessions::ProgramSource source;
    if (path.isEmpty() || !manager.bindProgramDeck(0, path, source, nullptr)) {
        state.SkipWithError("no session");
        return;
    }
    QElapsedTimer wait;
    wait.start();
    // Start-up is polled here so that it does not count towards the first navigation.
    while (!manager.sourceIsPlaying(0) && wait.elapsed() < 20000)
        QThread::msleep(5);
    GstElement* sink = manager.programSource(0).sink;
    if (!sink) {
        state.SkipWithError("session did not start");
        return;
    }
    // The page last asked for: false is red page 1, true is green page 2. The run relies on
    // starting at page 1.
    bool onGreen = false;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const DocumentNavigationResult asked = onGreen ? manager.previous(0) : manager.next(0);
        if (asked.status != DocumentNavigationResult::Pending) {
            state.SkipWithError("navigation refused");
            return;
        }
        // Flipped before the polling loop, which uses it as the colour to wait for.
        onGreen = !onGreen;
        int green = -1;
        QElapsedTimer limit;
        limit.start();
        // Frames of the old page may still arrive, so samples are dropped until the centre is on
        // the wanted side of 128. The limit is tested between pulls, so the last pull can overrun
        // it by up to a second.
        do
            green = centreGreen(sink);
        while ((green > 128) != onGreen && limit.elapsed() < 5000);
        // Recorded before the outcome is collected, so that wait stays out of the result.
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        // Collect the outcome so the next request is taken.
        QElapsedTimer collect;
        // Repeats the call in the direction just taken, once a millisecond, until it no longer
        // answers Pending or five seconds have passed.
        collect.start();
        while ((onGreen ? manager.next(0) : manager.previous(0)).status
                   == DocumentNavigationResult::Pending
               && collect.elapsed() < 5000)
            QThread::msleep(1);
    }
    manager.shutdown();
}

// Frames the deck's sink delivers per second while nothing else runs.
void BM_DeckFramesPerSecond(benchmark::State& state) {
    const QString path = colourDocument();
    const int width = int(state.range(0));
    PdfSourceSessionManager manager(width, width * 9 / 16);
    DeckPdfSourceSessions::ProgramSource source;
    if (path.isEmpty() || !manager.bindProgramDeck(0, path, source, nullptr)) {
        state.SkipWithError("no session");
        return;
    }
    QElapsedTimer wait;
    wait.start();
    while (!manager.sourceIsPlaying(0) && wait.elapsed() < 20000)
        QThread::msleep(5);
    GstElement* sink = manager.programSource(0).sink;
    if (!sink) {
        state.SkipWithError("session did not start");
        return;
    }
    double frames = 0;
    double seconds = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        int count = 0;
        while (timer.elapsed() < 3000)
            if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GST_SECOND)) {
                gst_sample_unref(sample);
                ++count;
            }
        frames += count;
        // Adds the real elapsed time and not a flat 3 s, since the last pull can run past the
        // window. For example, 183 frames in 3.05 s give 60 fps.
        seconds += timer.nsecsElapsed() / 1e9;
    }
    state.counters["fps"] = frames / seconds;
    manager.shutdown();
}

}  // namespace

// Without UseManualTime the value given to SetIterationTime would not be used and the row would
// show a whole document, not a page.
BENCHMARK(BM_TextPages_Backend)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TextPages_Ghostscript)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VectorPages_Backend)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VectorPages_Ghostscript)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
// The arguments are frame widths; the height follows as 16:9, so 3840 gives 2160. Twenty
// iterations make ten moves in each direction.
BENCHMARK(BM_AdjacentPageToSink)
    ->Arg(1920)
    ->Arg(3840)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
// One iteration already samples for three seconds, and the result to read is the fps counter, not
// the time column.
BENCHMARK(BM_DeckFramesPerSecond)->Arg(1920)->Arg(3840)->Iterations(1);

int main(int argc, char** argv) {
    // Must be set before the application object is built, because Qt picks its platform plugin
    // there; offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    // GStreamer must be initialised before a session or sink is used. It also takes its own
    // options out of argv before the benchmark library parses the rest.
    gst_init(&argc, &argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
