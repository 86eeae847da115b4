#include "common/tavrin_test.h"

#include "audio_test_support.h"
#include "platform/audio/audio_thread_priority.h"
#include "program_audio/output_underflow_watch.h"

#include <QMutex>
#include <QStringList>

#include <vector>

using tavrin::OutputUnderflows;

namespace {

// One buffer at the sink: when it came, how long it plays, and how long the sink made it wait
// (ms).
struct Arrival {
    double atMs;
    double durationMs;
    double waitedMs = 0.0;
};

// A line expected: when it is logged, its holes, total and longest (ms).
struct Expected {
    double atMs;
    int count;
    double totalMs;
    double longestMs;
};

GstClockTime ns(double ms) {
    return GstClockTime(ms * double(GST_MSECOND));
}

QMutex warningsLock;
QStringList warnings;

void keepWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtWarningMsg) {
        QMutexLocker locker(&warningsLock);
        warnings << message;
    }
}

}  // namespace

Q_DECLARE_METATYPE(std::vector<Arrival>)
Q_DECLARE_METATYPE(std::vector<Expected>)

class OutputUnderflowWatchTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { tavrin::test::audio::initializeEngineAudio(); }

    void holesAreMeasuredAndLoggedOnceASecond_data() {
        QTest::addColumn<double>("startupMs");
        QTest::addColumn<std::vector<Arrival>>("arrivals");
        QTest::addColumn<std::vector<Expected>>("lines");
        QTest::newRow("in time") << 0.0
                                 << std::vector<Arrival>{{0, 10}, {10, 10}, {20, 10}, {30, 10}}
                                 << std::vector<Expected>{};
        QTest::newRow("buffers that came together cover the wait after them")
            << 0.0 << std::vector<Arrival>{{0, 10}, {1, 10}, {2, 10}, {3, 10}, {40, 10}}
            << std::vector<Expected>{};
        QTest::newRow("a wait longer than the sound held")
            << 0.0 << std::vector<Arrival>{{0, 10}, {10, 10}, {35, 10}}
            << std::vector<Expected>{{35, 1, 15, 15}};
        // Ten buffers at once fill the 60 ms buffer; the rest waited upstream.
        QTest::newRow("the sink holds no more than its buffer")
            << 0.0 << std::vector<Arrival>{{0, 10}, {1, 10}, {2, 10}, {3, 10}, {4, 10},  {5, 10},
                                           {6, 10}, {7, 10}, {8, 10}, {9, 10}, {100, 10}}
            << std::vector<Expected>{{100, 1, 31, 31}};
        // The sound server took 100 ms to make room: the sink was full when it took the
        // buffer, and the next one came in time for it.
        QTest::newRow("waiting for room in a full sink is no hole")
            << 0.0 << std::vector<Arrival>{{0, 10}, {10, 10, 100}, {120, 10}, {130, 10}}
            << std::vector<Expected>{};
        QTest::newRow("a wait after the sink was full")
            << 0.0 << std::vector<Arrival>{{0, 10}, {10, 10, 100}, {190, 10}}
            << std::vector<Expected>{{190, 1, 20, 20}};
        QTest::newRow("holes within a second wait for the next line")
            << 0.0 << std::vector<Arrival>{{0, 10},   {30, 10},   // logged at once
                                           {40, 10},  {70, 10},   // held
                                           {80, 10},  {120, 10},  // held
                                           {1030, 10}}            // the second is over
            << std::vector<Expected>{{30, 1, 20, 20}, {1030, 3, 950, 900}};
        QTest::newRow("nothing is counted while the stream starts")
            << 3000.0 << std::vector<Arrival>{{0, 10}, {1000, 10}, {3500, 10}}
            << std::vector<Expected>{{3500, 1, 2490, 2490}};
    }

    void holesAreMeasuredAndLoggedOnceASecond() {
        QFETCH(double, startupMs);
        QFETCH(std::vector<Arrival>, arrivals);
        QFETCH(std::vector<Expected>, lines);
        OutputUnderflows underflows(ns(60), ns(startupMs));
        std::vector<Expected> logged;
        for (const Arrival& arrival : arrivals) {
            const double takenMs = arrival.atMs + arrival.waitedMs;
            if (const auto line =
                    underflows.observe(ns(arrival.atMs), ns(takenMs), ns(arrival.durationMs)))
                logged.push_back({takenMs, line->count, line->totalMs, line->longestMs});
        }
        QCOMPARE(int(logged.size()), int(lines.size()));
        for (std::size_t i = 0; i < lines.size(); ++i) {
            QCOMPARE(logged[i].atMs, lines[i].atMs);
            QCOMPARE(logged[i].count, lines[i].count);
            QCOMPARE(logged[i].totalMs, lines[i].totalMs);
            QCOMPARE(logged[i].longestMs, lines[i].longestMs);
        }
    }

    // A real sound-server output: a live tone into a sink with the program output's 60 ms
    // buffer, its streaming thread (at the audio threads' priority, as the program's are)
    // stopped once for `stallMs`, after the stream has started. The sound the buffer could not
    // cover is logged with its length.
    void aStalledOutputLogsItsHole_data() {
        QTest::addColumn<int>("stallMs");
        QTest::addColumn<double>("minimumMs");
        QTest::addColumn<double>("maximumMs");
        QTest::newRow("in time") << 0 << 0.0 << 0.0;
        QTest::newRow("stopped 600 ms") << 600 << 530.0 << 610.0;
    }

    void aStalledOutputLogsItsHole() {
        QFETCH(int, stallMs);
        QFETCH(double, minimumMs);
        QFETCH(double, maximumMs);
        if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
            QSKIP("needs the test sound server (PULSE_SERVER)");
        const QString sink = qEnvironmentVariable("TAVRIN_TEST_PULSE_SINK_B", "tavrin_test_b");
        QString error;
        GstElement* pipeline = tavrin::test::audio::parsePipeline(
            QStringLiteral("audiotestsrc is-live=true samplesperbuffer=480 volume=0.1 ! "
                           "audio/x-raw,format=F32LE,rate=48000,channels=2 ! "
                           "identity name=stall ! pulsesink name=out device=%1 "
                           "buffer-time=60000 latency-time=10000")
                .arg(sink),
            &error);
        QVERIFY2(pipeline, qPrintable(error));
        // As the program pipeline does: the machine's clock, which every program pipeline shares.
        GstClock* clock = gst_system_clock_obtain();
        gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
        gst_object_unref(clock);
        GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
        tavrin::watchOutputUnderflows(out);
        gst_object_unref(out);
        struct Stall {
            int ms;
            bool done = false;
        } stall{stallMs};
        GstElement* identity = gst_bin_get_by_name(GST_BIN(pipeline), "stall");
        GstPad* pad = gst_element_get_static_pad(identity, "src");
        gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                tavrin::platform::raiseAudioThreadPriority();
                auto* stall = static_cast<Stall*>(data);
                GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
                if (stall->ms > 0 && !stall->done && GST_BUFFER_PTS(buffer) >= 4 * GST_SECOND) {
                    stall->done = true;
                    g_usleep(gulong(stall->ms) * 1000);
                }
                return GST_PAD_PROBE_OK;
            },
            &stall, nullptr);
        gst_object_unref(pad);
        gst_object_unref(identity);
        {
            QMutexLocker locker(&warningsLock);
            warnings.clear();
        }
        const QtMessageHandler previous = qInstallMessageHandler(keepWarnings);
        QVERIFY(tavrin::test::audio::reachState(pipeline, GST_STATE_PLAYING));
        QTest::qWait(6000);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        qInstallMessageHandler(previous);
        gst_object_unref(pipeline);

        QStringList lines;
        {
            QMutexLocker locker(&warningsLock);
            for (const QString& warning : warnings)
                if (warning.startsWith(QStringLiteral("PROGRAM_AUDIO_UNDERFLOW ")))
                    lines << warning;
        }
        if (stallMs == 0) {
            QVERIFY2(lines.isEmpty(), qPrintable(lines.join(QLatin1Char('\n'))));
            return;
        }
        // "PROGRAM_AUDIO_UNDERFLOW <n> hole(s), <total> ms in all, longest <ms> ms: ..."
        QCOMPARE(lines.size(), 1);
        const QStringList words = lines.front().split(QLatin1Char(' '));
        QCOMPARE(words.value(1), QStringLiteral("1"));
        const double longest = words.value(8).toDouble();
        QVERIFY2(longest >= minimumMs && longest <= maximumMs, qPrintable(lines.front()));
    }
};

TAVRIN_TEST(OutputUnderflowWatchTest)
#include "tst_output_underflow_watch.moc"
