#include "common/pad_probe.h"
#include "common/tavrin_test.h"
#include "documents/pdf_source_session_manager.h"
#include "dual_deck_test_support.h"
#include "pdf_fixtures.h"
#include "player/dual_deck_player.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QWidget>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

using namespace tavrin::test::documents;
using tavrin::test::player::centreDistance;
using tavrin::test::player::pollUntil;
using tavrin::test::player::StopBlocker;
using Status = DocumentNavigationResult::Status;

namespace {

const QColor kRed(255, 0, 0);
const QColor kGreen(0, 255, 0);
const QColor kBlue(0, 0, 255);
const QString kInvalid = QStringLiteral("The PDF ON AIR source request is invalid.");
const QString kStalled =
    QStringLiteral("PDF frame output stopped updating. Switch OFF AIR and prepare the item again.");

// Warnings logged while a test runs.
struct LogCapture {
    static inline std::mutex mutex;
    static inline QStringList lines;
    static inline QtMessageHandler previous = nullptr;

    LogCapture() {
        std::lock_guard lock(mutex);
        lines.clear();
        previous = qInstallMessageHandler(handler);
    }
    ~LogCapture() { qInstallMessageHandler(previous); }
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        {
            std::lock_guard lock(mutex);
            lines << text;
        }
        if (previous)
            previous(type, context, text);
    }
    static bool contains(const QString& text) {
        std::lock_guard lock(mutex);
        for (const QString& line : lines)
            if (line.contains(text))
                return true;
        return false;
    }
};

bool waitPlaying(PdfSourceSessionManager& manager, int deck) {
    return pollUntil({}, [&] { return manager.sourceIsPlaying(deck); });
}

// Asks again with the same direction until the answer is not Pending.
DocumentNavigationResult navigate(PdfSourceSessionManager& manager, int deck, int direction) {
    DocumentNavigationResult result;
    pollUntil({}, [&] {
        result = direction > 0 ? manager.next(deck) : manager.previous(deck);
        return result.status != Status::Pending;
    });
    return result;
}

// Holds the worker at a page change until opened; once open, changes pass straight through.
class WorkerGate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        if (open_)
            return;
        entered_ = true;
        wake_.notify_all();
        wake_.wait(lock, [this] { return open_; });
    }
    bool waitEntered() {
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, std::chrono::seconds(20), [this] { return entered_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        wake_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool entered_ = false;
    bool open_ = false;
};

bool waitPasses(PdfSourceSessionManager& manager, quint64 count) {
    const quint64 target = manager.workerPassesForTesting() + count;
    return pollUntil({}, [&] { return manager.workerPassesForTesting() >= target; });
}

// The centre pixel of the next frame the sink delivers.
QColor sinkCentre(GstElement* sink, QSize* size = nullptr) {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 2 * GST_SECOND);
    if (!sample)
        return {};
    GstVideoInfo info;
    QColor colour;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample))
        && GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_BGRA) {
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const guint8* pixel = map.data
                                  + (info.height / 2) * GST_VIDEO_INFO_PLANE_STRIDE(&info, 0)
                                  + (info.width / 2) * 4;
            colour = QColor(pixel[2], pixel[1], pixel[0], pixel[3]);
            gst_buffer_unmap(buffer, &map);
        }
        if (size)
            *size = QSize(info.width, info.height);
    }
    gst_sample_unref(sample);
    return colour;
}

bool sinkShows(GstElement* sink, QColor colour) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        const QColor seen = sinkCentre(sink);
        if (seen.isValid() && qAbs(seen.red() - colour.red()) < 8
            && qAbs(seen.green() - colour.green()) < 8 && qAbs(seen.blue() - colour.blue()) < 8)
            return true;
    }
    return false;
}

// Buffers passing a pad: their count, presentation times and size. The probe goes with the
// counter, so a test that ends early leaves no probe behind writing into a gone counter.
struct FrameCounter {
    std::mutex mutex;
    std::vector<GstClockTime> times;
    std::vector<GstClockTime> durations;
    QSize size;
    QString format;
    // Last, so that it goes first.
    std::optional<tavrin::test::PadProbe> probe;

    void attach(GstElement* element, const char* padName) {
        probe.emplace(element, padName, GST_PAD_PROBE_TYPE_BUFFER,
                      [this](GstPad* pad, GstPadProbeInfo* info) { return note(pad, info); });
    }

    GstPadProbeReturn note(GstPad* pad, GstPadProbeInfo* info) {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        std::lock_guard lock(mutex);
        if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
            GstVideoInfo video;
            if (gst_video_info_from_caps(&video, caps)) {
                size = QSize(video.width, video.height);
                format = QString::fromUtf8(gst_video_format_to_string(video.finfo->format));
            }
            gst_caps_unref(caps);
        }
        if (buffer && GST_BUFFER_PTS_IS_VALID(buffer))
            times.push_back(GST_BUFFER_PTS(buffer));
        if (buffer)
            durations.push_back(GST_BUFFER_DURATION(buffer));
        return GST_PAD_PROBE_OK;
    }

    std::size_t count() {
        std::lock_guard lock(mutex);
        return times.size();
    }
    double rate() {
        std::lock_guard lock(mutex);
        if (times.size() < 2)
            return 0.0;
        return double(times.size() - 1) * GST_SECOND / double(times.back() - times.front());
    }
};

}  // namespace

class TestPdfSourceSessionManager : public QObject {
    Q_OBJECT
    QString three_;
    QString one_;

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        three_ = makeColourPdf(QStringLiteral("three.pdf"), {kRed, kGreen, kBlue});
        one_ = makeColourPdf(QStringLiteral("one.pdf"), {kBlue}, QSizeF(595, 842));
        QVERIFY(!three_.isEmpty() && !one_.isEmpty());
    }

    void invalidRequests() {
        PdfSourceSessionManager manager(1920, 1080);
        DeckPdfSourceSessions::ProgramSource source;
        source.pipeline = reinterpret_cast<GstElement*>(&source);
        QString error = QStringLiteral("stale");
        QVERIFY(!manager.bindProgramDeck(2, three_, source, &error));
        QCOMPARE(error, kInvalid);
        QVERIFY(!source.pipeline);
        QVERIFY(!manager.bindProgramDeck(0, QString(), source, &error));
        QCOMPARE(error, kInvalid);
        const DocumentNavigationResult none = manager.next(0);
        QCOMPARE(none.status, int(Status::Failed));
        QCOMPARE(none.message, QStringLiteral("No PDF item is ON AIR."));
        QCOMPARE(manager.previous(1).message, QStringLiteral("No PDF item is ON AIR."));
        QVERIFY(!manager.navigationState(0).available);
        QVERIFY(manager.releaseProgramDeck(1));
        QVERIFY(!manager.releaseProgramDeck(2));
        quint64 sequence = 7;
        QString text;
        QVERIFY(!manager.sourceErrorAfter(0, 0, sequence, text));
        QCOMPARE(sequence, quint64(7));

        // A document that does not open is reported as the deck's error.
        QVERIFY(manager.bindProgramDeck(0, QStringLiteral("/nowhere/gone.pdf"), source, &error));
        QVERIFY(error.isEmpty());
        QVERIFY(pollUntil({}, [&] { return manager.sourceErrorAfter(0, 0, sequence, text); }));
        QCOMPARE(text, QStringLiteral("The PDF file could not be found."));
        QVERIFY(!manager.sourceIsPlaying(0));

        manager.requestShutdown();
        QVERIFY(!manager.bindProgramDeck(0, three_, source, &error));
        QCOMPARE(error, kInvalid);
        QVERIFY(pollUntil({}, [&] { return manager.shutdownComplete(); }));
        QVERIFY(manager.shutdown());
    }

    void navigation_data() {
        QTest::addColumn<bool>("single");
        QTest::addColumn<QList<int>>("directions");
        QTest::addColumn<QList<int>>("outcomes");
        QTest::addColumn<int>("page");
        QTest::newRow("next, previous")
            << false << QList<int>{1, -1} << QList<int>{Status::Completed, Status::Completed} << 1;
        QTest::newRow("past the last page")
            << false << QList<int>{1, 1, 1}
            << QList<int>{Status::Completed, Status::Completed, Status::OutOfRange} << 3;
        QTest::newRow("before the first page")
            << false << QList<int>{-1} << QList<int>{Status::OutOfRange} << 1;
        QTest::newRow("one page, next")
            << true << QList<int>{1} << QList<int>{Status::OutOfRange} << 1;
        QTest::newRow("one page, previous")
            << true << QList<int>{-1} << QList<int>{Status::OutOfRange} << 1;
    }

    // Each change is Pending first and then its outcome; the sink follows the page.
    void navigation() {
        QFETCH(bool, single);
        QFETCH(QList<int>, directions);
        QFETCH(QList<int>, outcomes);
        QFETCH(int, page);
        const QColor colours[] = {kRed, kGreen, kBlue};
        PdfSourceSessionManager manager(1920, 1080);
        DeckPdfSourceSessions::ProgramSource source;
        QVERIFY(manager.bindProgramDeck(1, single ? one_ : three_, source, nullptr));
        QVERIFY(waitPlaying(manager, 1));
        const int pages = single ? 1 : 3;
        PdfNavigationState state = manager.navigationState(1);
        QCOMPARE(state.pageCount, pages);
        QCOMPARE(state.canGoNext, !single);
        QVERIFY(!state.canGoPrevious);
        for (int i = 0; i < directions.size(); ++i) {
            const DocumentNavigationResult first =
                directions[i] > 0 ? manager.next(1) : manager.previous(1);
            QCOMPARE(first.status, int(Status::Pending));
            QCOMPARE(navigate(manager, 1, directions[i]).status, outcomes[i]);
        }
        state = manager.navigationState(1);
        QCOMPARE(state.currentPage, page);
        QVERIFY(!state.busy);
        QCOMPARE(state.canGoPrevious, page > 1);
        QCOMPARE(state.canGoNext, page < pages);
        QVERIFY(state.errorText.isEmpty());
        if (!single)
            QVERIFY(sinkShows(manager.programSource(1).sink, colours[page - 1]));
        QVERIFY(manager.shutdown());
    }

    // A second request while one is pending is dropped: two quick NEXTs advance one page.
    void twoQuickNextsAdvanceOnePage() {
        // The gate outlives the manager and opens before it goes, so a failed check never
        // leaves the worker waiting on it.
        auto gate = std::make_shared<WorkerGate>();
        PdfSourceSessionManager manager(1920, 1080);
        const auto opener = qScopeGuard([gate] { gate->open(); });
        manager.setBeforePageCommitForTesting([gate] { gate->pass(); });
        DeckPdfSourceSessions::ProgramSource source;
        QVERIFY(manager.bindProgramDeck(0, three_, source, nullptr));
        QVERIFY(waitPlaying(manager, 0));
        QCOMPARE(manager.next(0).status, int(Status::Pending));
        QVERIFY(gate->waitEntered());
        QCOMPARE(manager.next(0).status, int(Status::Pending));
        gate->open();
        QCOMPARE(navigate(manager, 0, 1).status, int(Status::Completed));
        QVERIFY(waitPasses(manager, 3));
        QCOMPARE(manager.navigationState(0).currentPage, 2);
        QVERIFY(sinkShows(manager.programSource(0).sink, kGreen));
        QVERIFY(manager.shutdown());
    }

    // A change cancelled while its page is on its way is not committed, and the next request
    // starts afresh instead of collecting the old outcome.
    void cancelDuringRenderKeepsThePage() {
        // The gate outlives the manager and opens before it goes, so a failed check never
        // leaves the worker waiting on it.
        auto gate = std::make_shared<WorkerGate>();
        PdfSourceSessionManager manager(1920, 1080);
        const auto opener = qScopeGuard([gate] { gate->open(); });
        manager.setBeforePageCommitForTesting([gate] { gate->pass(); });
        DeckPdfSourceSessions::ProgramSource source;
        QVERIFY(manager.bindProgramDeck(0, three_, source, nullptr));
        QVERIFY(waitPlaying(manager, 0));
        QCOMPARE(manager.next(0).status, int(Status::Pending));
        QVERIFY(gate->waitEntered());
        QVERIFY(manager.navigationState(0).busy);
        manager.cancelNavigation(0);
        gate->open();
        QVERIFY(waitPasses(manager, 3));
        PdfNavigationState state = manager.navigationState(0);
        QCOMPARE(state.currentPage, 1);
        QVERIFY(!state.busy);
        QVERIFY(sinkShows(manager.programSource(0).sink, kRed));
        QCOMPARE(manager.next(0).status, int(Status::Pending));
        QCOMPARE(navigate(manager, 0, 1).status, int(Status::Completed));
        QCOMPARE(manager.navigationState(0).currentPage, 2);
        QVERIFY(manager.shutdown());
    }

    // The same failure twice in a row counts once; a different one counts again.
    void repeatedErrorsCountOnce() {
        PdfSourceSessionManager manager(1920, 1080);
        DeckPdfSourceSessions::ProgramSource source;
        QVERIFY(manager.bindProgramDeck(0, three_, source, nullptr));
        QVERIFY(waitPlaying(manager, 0));
        GstElement* pipeline = manager.programSource(0).pipeline;
        auto postError = [&](const char* text) {
            gst_element_post_message(
                pipeline,
                gst_message_new_error(
                    GST_OBJECT(pipeline),
                    g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, text), "test"));
        };
        LogCapture log;
        postError("Disk on fire");
        postError("Disk on fire");
        quint64 sequence = 0;
        QString text;
        QVERIFY(pollUntil({}, [&] { return manager.sourceErrorAfter(0, 0, sequence, text); }));
        QVERIFY(waitPasses(manager, 2));
        QVERIFY(manager.sourceErrorAfter(0, 0, sequence, text));
        QCOMPARE(sequence, quint64(1));
        QCOMPARE(text, QStringLiteral("Disk on fire"));
        QVERIFY(!manager.sourceErrorAfter(0, 1, sequence, text));
        QVERIFY(LogCapture::contains(QStringLiteral("GST_BUS Disk on fire")));
        postError("Cable cut");
        QVERIFY(pollUntil({}, [&] { return manager.sourceErrorAfter(0, 1, sequence, text); }));
        QCOMPARE(sequence, quint64(2));
        QCOMPARE(text, QStringLiteral("Cable cut"));
        QVERIFY(manager.shutdown());
    }

    void stallWatchdog_data() {
        QTest::addColumn<bool>("firstFrame");
        QTest::newRow("stopped after its first frame") << true;
        QTest::newRow("stopped before its first frame") << false;
    }

    // A pump that stops on its own trips the watchdog 5 s after the deck's last frame, or after
    // its start when it never sent one; a suspended deck never does, however long it stays so.
    // Each wait is timed from the moment it follows: the deck plays as soon as its pump thread is
    // started, and a loaded machine may run that thread's first turn only later.
    void stallWatchdog() {
        QFETCH(bool, firstFrame);
        auto nowMs = [] { return quint64(g_get_monotonic_time() / 1000); };
        PdfSourceSessionManager manager(640, 360);
        DeckPdfSourceSessions::ProgramSource source;
        // Suspended before its pump runs, so no stop of the machine can trip it first.
        QVERIFY(manager.bindProgramDeck(0, three_, source, nullptr));
        manager.suspendProgramDeck(0);
        const quint64 boundMs = nowMs();
        QVERIFY(manager.bindProgramDeck(1, one_, source, nullptr));
        if (!firstFrame)
            manager.stopFramePumpForTesting(1);
        QVERIFY(waitPlaying(manager, 0));
        const quint64 suspendedPlayingMs = nowMs();
        QVERIFY(waitPlaying(manager, 1));
        quint64 sequence = 0;
        QString text;
        if (firstFrame) {
            QVERIFY(pollUntil({}, [&] { return manager.lastFrameMsForTesting(1) > 0; }));
            manager.stopFramePumpForTesting(1);
            QVERIFY2(!manager.sourceErrorAfter(1, 0, sequence, text),
                     "the deck's frames had stopped for 5 s before its pump was stopped");
        }
        QVERIFY(pollUntil(
            {}, [&] { return manager.sourceErrorAfter(1, 0, sequence, text); }, 30000));
        QCOMPARE(text, kStalled);
        // A frame the pump had under way when it was stopped still counts.
        const quint64 lastFrameMs = manager.lastFrameMsForTesting(1);
        QCOMPARE(lastFrameMs > 0, firstFrame);
        const qint64 stalledMs = qint64(nowMs() - (firstFrame ? lastFrameMs : boundMs));
        QVERIFY2(stalledMs > 5000, qPrintable(QString::number(stalledMs)));
        // A whole pass begun 5 s after the suspended deck started playing leaves it without an
        // error.
        QCOMPARE(manager.lastFrameMsForTesting(0), quint64(0));
        QVERIFY(pollUntil({}, [&] { return nowMs() > suspendedPlayingMs + 5000; }));
        QVERIFY(waitPasses(manager, 2));
        QVERIFY(!manager.sourceErrorAfter(0, 0, sequence, text));
        QVERIFY(manager.shutdown());
    }

    // A pipeline that never confirms NULL keeps the worker, and the manager is retained rather
    // than torn down under it.
    void unconfirmedStopRetainsTheWorker() {
        auto manager = std::make_unique<PdfSourceSessionManager>(640, 360);
        DeckPdfSourceSessions::ProgramSource source;
        QVERIFY(manager->bindProgramDeck(0, one_, source, nullptr));
        QVERIFY(waitPlaying(*manager, 0));
        StopBlocker blocker(manager->programSource(0).pipeline, StopBlocker::Mode::Refuse);
        LogCapture log;
        manager->requestShutdown();
        QVERIFY(pollUntil({}, [&] {
            return LogCapture::contains(QStringLiteral("PDF source did not confirm NULL state:"));
        }));
        QVERIFY(blocker.entered());
        QVERIFY(!manager->shutdownComplete());
        QElapsedTimer timer;
        timer.start();
        manager.reset();
        QVERIFY(timer.elapsed() < 20000);
        QVERIFY(
            LogCapture::contains(QStringLiteral("Retaining PDF worker after unconfirmed "
                                                "shutdown")));
    }

    void onTheProgramPlayer_data() {
        QTest::addColumn<bool>("uhd");
        QTest::addColumn<QSize>("size");
        QTest::newRow("1080p") << false << QSize(1920, 1080);
        QTest::newRow("2160p") << true << QSize(3840, 2160);
    }

    // Through the program player: the PDF on deck 1 runs as pdf-deck-1, feeds the compositor
    // BGRA at the deck size and 30 fps, and NEXT puts page 2 on the program output.
    void onTheProgramPlayer() {
        QFETCH(bool, uhd);
        QFETCH(QSize, size);
        QWidget program;
        QWidget monitor;
        PdfSourceSessionManager* manager = nullptr;
        DualDeckPlayer player(&program, &monitor, uhd, nullptr, [&](int width, int height) {
            auto made = std::make_unique<PdfSourceSessionManager>(width, height);
            manager = made.get();
            return made;
        });
        QVERIFY(player.isAvailable());
        QVERIFY(manager);
        auto poll = [&] { player.processBusMessages(); };
        auto cueAndTake = [&](const QString& path) {
            DeckSource source;
            source.kind = DeckSource::Kind::Pdf;
            source.path = path;
            if (!player.cue(source))
                return false;
            return pollUntil(
                       poll,
                       [&] { return player.cueStatus() != DualDeckPlayer::CueStatus::Preparing; })
                   && player.cueStatus() == DualDeckPlayer::CueStatus::Ready
                   && player.takeCue(false, 1.0f, nullptr);
        };
        auto showing = [&](QColor colour) {
            return pollUntil(poll, [&] {
                const auto capture = player.captureStillFrame();
                return capture && centreDistance(capture(), colour) < 24;
            });
        };
        QVERIFY(cueAndTake(one_));
        QCOMPARE(player.currentDeckIndex(), 0);

        DeckSource source;
        source.kind = DeckSource::Kind::Pdf;
        source.path = three_;
        QVERIFY(player.cue(source));
        const PdfNavigationState starting = manager->navigationState(1);
        QVERIFY(starting.available && starting.busy);
        QVERIFY(!starting.canGoNext && !starting.canGoPrevious);
        QVERIFY(waitPlaying(*manager, 1));
        const auto programSource = manager->programSource(1);
        QCOMPARE(QString::fromUtf8(GST_OBJECT_NAME(programSource.pipeline)),
                 QStringLiteral("pdf-deck-1"));
        QCOMPARE(QString::fromUtf8(GST_OBJECT_NAME(programSource.sink)),
                 QStringLiteral("pdf-deck-1-sink"));
        GstElement* appsrc =
            gst_bin_get_by_name(GST_BIN(programSource.pipeline), "pdf-deck-1-source");
        QVERIFY(appsrc);
        FrameCounter pushed;
        pushed.attach(appsrc, "src");
        gst_object_unref(appsrc);
        FrameCounter counter;
        counter.attach(programSource.sink, "sink");
        QVERIFY(pollUntil(
            poll, [&] { return player.cueStatus() != DualDeckPlayer::CueStatus::Preparing; }));
        QCOMPARE(player.cueStatus(), DualDeckPlayer::CueStatus::Ready);
        const PdfNavigationState ready = manager->navigationState(1);
        QCOMPARE(ready.currentPage, 1);
        QCOMPARE(ready.pageCount, 3);
        QVERIFY(!ready.busy && ready.canGoNext);
        QVERIFY(player.takeCue(false, 1.0f, nullptr));
        QCOMPARE(player.currentDeckIndex(), 1);
        QVERIFY(showing(kRed));

        QVERIFY(pollUntil(poll, [&] { return counter.count() >= 91; }));
        {
            std::lock_guard lock(counter.mutex);
            QCOMPARE(counter.size, size);
            QCOMPARE(counter.format, QStringLiteral("BGRA"));
        }
        // The pump sends 30 frames a second where frames enter the pipeline: each frame says so,
        // and the pump never runs faster. On a busy machine it runs slower, frames going late
        // rather than in a burst, so the rate itself is measured by bench/pdf_pages, not here.
        // The compositor never gets more than the pump gives, less what the leaky queue drops
        // while the machine is busy (by design: a late frame is never shown late).
        const double fed = pushed.rate();
        const double received = counter.rate();
        qInfo("frames per second into the pipeline %.2f, into the compositor %.2f", fed, received);
        {
            std::lock_guard lock(pushed.mutex);
            QVERIFY(!pushed.durations.empty());
            for (const GstClockTime duration : pushed.durations)
                QCOMPARE(duration, GstClockTime(GST_SECOND / 30));
        }
        QVERIFY2(fed <= 31.0, qPrintable(QString::number(fed)));
        QVERIFY2(received <= fed + 1.0,
                 qPrintable(QStringLiteral("%1 of %2").arg(received).arg(fed)));
        DocumentNavigationResult result;
        QVERIFY(pollUntil(poll, [&] {
            result = player.nextPdfPage();
            return result.status != Status::Pending;
        }));
        QCOMPARE(result.status, int(Status::Completed));
        QCOMPARE(player.pdfNavigationState().currentPage, 2);
        QVERIFY(showing(kGreen));
        counter.probe.reset();
        pushed.probe.reset();

        player.requestShutdown();
        QVERIFY(pollUntil(poll, [&] { return player.shutdownComplete(); }));
    }
};

TAVRIN_TEST(TestPdfSourceSessionManager)
#include "tst_pdf_source_session_manager.moc"
