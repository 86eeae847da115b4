#include "common/tavrin_test.h"

#include "audio_test_support.h"
#include "program_audio/output_underflow_watch.h"

#include <QMutex>
#include <QStringList>

#include <vector>

using tavrin::OutputUnderflows;

namespace {

// One buffer at the sink: when it came, how late, how long (ms).
struct Arrival {
    double atMs;
    double lateMs;
    double durationMs;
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

private slots:
    void initTestCase() { tavrin::test::audio::initializeEngineAudio(); }

    void holesAreMeasuredAndLoggedOnceASecond_data() {
        QTest::addColumn<std::vector<Arrival>>("arrivals");
        QTest::addColumn<std::vector<Expected>>("lines");
        QTest::newRow("always in time")
            << std::vector<Arrival>{{0, -30, 10}, {10, 0, 10}, {2000, -5, 10}}
            << std::vector<Expected>{};
        QTest::newRow("part of one buffer, logged when the sound is back") << std::vector<Arrival>{
            {0, -20, 10}, {10, 4, 10}, {20, -6, 10}} << std::vector<Expected>{{20, 1, 4, 4}};
        // A stop of 35 ms upstream: the buffers behind it come one after the other, each less
        // late, each lost as far as it was due.
        QTest::newRow("late buffers in a row are one hole")
            << std::vector<Arrival>{{0, 35, 10}, {1, 25, 10}, {2, 15, 10}, {3, 5, 10}, {4, -5, 10}}
            << std::vector<Expected>{{4, 1, 35, 35}};
        QTest::newRow("holes within a second wait for the next line") << std::vector<Arrival>{
            {0, 12, 10},    {10, -1, 10},    // logged at once
            {300, 3, 10},   {310, -1, 10},   // held
            {700, 30, 10},  {710, 20, 10},   // held
            {720, 10, 10},  {730, -1, 10},   //
            {1005, -1, 10}, {1015, -1, 10},  // the second is over
            {1500, -1, 10}} << std::vector<Expected>{{10, 1, 10, 10}, {1015, 2, 33, 30}};
        QTest::newRow("a hole after a quiet second is logged at once")
            << std::vector<Arrival>{{0, 5, 10}, {10, -1, 10}, {3000, 8, 10}, {3010, -1, 10}}
            << std::vector<Expected>{{10, 1, 5, 5}, {3010, 1, 8, 8}};
    }

    void holesAreMeasuredAndLoggedOnceASecond() {
        QFETCH(std::vector<Arrival>, arrivals);
        QFETCH(std::vector<Expected>, lines);
        OutputUnderflows underflows;
        std::vector<Expected> logged;
        for (const Arrival& arrival : arrivals) {
            const auto line = underflows.observe(
                ns(arrival.atMs), GstClockTimeDiff(arrival.lateMs * double(GST_MSECOND)),
                ns(arrival.durationMs));
            if (line)
                logged.push_back({arrival.atMs, line->count, line->totalMs, line->longestMs});
        }
        QCOMPARE(int(logged.size()), int(lines.size()));
        for (std::size_t i = 0; i < lines.size(); ++i) {
            QCOMPARE(logged[i].atMs, lines[i].atMs);
            QCOMPARE(logged[i].count, lines[i].count);
            QCOMPARE(logged[i].totalMs, lines[i].totalMs);
            QCOMPARE(logged[i].longestMs, lines[i].longestMs);
        }
    }

    // A real sound-server output: a live tone with 150 ms of latency, its streaming thread
    // stopped once for `stallMs`. What came after it was due is logged with its length.
    void aStalledOutputLogsItsHole_data() {
        QTest::addColumn<int>("stallMs");
        QTest::addColumn<double>("minimumMs");
        QTest::addColumn<double>("maximumMs");
        QTest::newRow("in time") << 0 << 0.0 << 0.0;
        // The latency covers 150 ms of the stop at most: the rest is lost.
        QTest::newRow("stopped 400 ms") << 400 << 240.0 << 410.0;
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
        gst_pipeline_set_latency(GST_PIPELINE(pipeline), 150 * GST_MSECOND);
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
                auto* stall = static_cast<Stall*>(data);
                GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
                if (stall->ms > 0 && !stall->done && GST_BUFFER_PTS(buffer) >= GST_SECOND) {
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
        QTest::qWait(3000);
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
