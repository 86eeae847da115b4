#include "common/tavrin_test.h"

#include "audio_test_support.h"
#include "platform/audio/audio_thread_priority.h"
#include "program_audio/output_clock_follower.h"
#include "program_audio/output_underflow_watch.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QStringList>

#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <vector>

using tavrin::OutputUnderflows;

namespace {

// One buffer at the sink: when it came, how long it plays, how long the sink made it wait, and
// when the sound server first reported the stream ran dry before it came, if it did (ms).
struct Arrival {
    double atMs;
    double durationMs;
    double waitedMs = 0.0;
    double serverRanDryMs = -1.0;
    // When the server reported the stream ran dry while the sink held the buffer, if it did.
    double ranDryWhileTakenMs = -1.0;
};

// Buffers of 10 ms that come in time, from `fromMs` to `toMs`.
std::vector<Arrival> steady(double fromMs, double toMs) {
    std::vector<Arrival> arrivals;
    for (double at = fromMs; at <= toMs; at += 10)
        arrivals.push_back({at, 10});
    return arrivals;
}

std::vector<Arrival> joined(std::initializer_list<std::vector<Arrival>> parts) {
    std::vector<Arrival> all;
    for (const std::vector<Arrival>& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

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

// A stop of the streaming thread, once, at the first buffer from 4 s on.
struct Stall {
    int ms = 0;
    bool done = false;
};

void stopOnce(Stall& stall, GstBuffer* buffer) {
    if (stall.ms > 0 && !stall.done && GST_BUFFER_PTS(buffer) >= 4 * GST_SECOND) {
        stall.done = true;
        g_usleep(gulong(stall.ms) * 1000);
    }
}

Stall stall;
Stall sinkStall;
GstPadChainFunction sinkChain = nullptr;

// Where the output is stopped.
enum class StallAt { Upstream, Sink, ServerClient };

// The sound server client's I/O thread, stopped from outside as a busy machine stops it (it
// blocks signals, so a child process seizes it with ptrace, holds it, and lets it go).
Stall clientStall;
pid_t clientStopper = -1;

// The threads of this process named `name`.
std::vector<pid_t> threadsNamed(const char* name) {
    std::vector<pid_t> threads;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
            threads.push_back(pid_t(task.toInt()));
    }
    return threads;
}

void stopClientOnce(GstBuffer* buffer) {
    if (clientStall.ms <= 0 || clientStall.done || GST_BUFFER_PTS(buffer) < 4 * GST_SECOND)
        return;
    clientStall.done = true;
    const std::vector<pid_t> threads = threadsNamed("threaded-ml");
    const timespec hold{clientStall.ms / 1000, long(clientStall.ms % 1000) * 1000000L};
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    clientStopper = fork();
    if (clientStopper == 0) {
        // Only system calls here: the child of a process with threads.
        int stopped = 0;
        for (const pid_t thread : threads) {
            if (ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) != 0)
                continue;
            int status = 0;
            if (ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) == 0)
                waitpid(thread, &status, __WALL);
            ++stopped;
        }
        nanosleep(&hold, nullptr);
        for (const pid_t thread : threads)
            ptrace(PTRACE_DETACH, thread, nullptr, nullptr);
        _exit(stopped);
    }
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
Q_DECLARE_METATYPE(StallAt)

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
        // The sink was held up 100 ms after it took a buffer: the account takes it as full; the
        // server ran dry 50 ms after the buffer came. The line waits for the sink's buffer to
        // pass without more of the hole.
        QTest::newRow("a hole only the server saw")
            << 0.0 << joined({{{0, 10}, {10, 10, 100}, {110, 10, 0, 60}}, steady(120, 180)})
            << std::vector<Expected>{{170, 1, 50, 50}};
        // The sink was full and waited for room; the server played what it held and reported
        // running dry 60 ms later, while the sink still waited: the rest of the wait is a hole.
        QTest::newRow("a report while the sink waits for room")
            << 0.0
            << joined(
                   {{{0, 10}, {10, 10, 10}, {20, 10, 10}, {30, 10, 100, -1, 90}}, steady(130, 250)})
            << std::vector<Expected>{{190, 1, 40, 40}};
        QTest::newRow("the server's report of a hole the account found is the same hole")
            << 0.0 << joined({{{0, 10}, {10, 10}, {100, 10, 0, 70}}, steady(110, 170)})
            << std::vector<Expected>{{160, 1, 80, 80}};
        // The account had the sink hold 37 ms; the server ran dry 20 ms after the last buffer.
        QTest::newRow("a report longer than the account's hole gives its length")
            << 0.0
            << joined({{{0, 10}, {1, 10}, {2, 10}, {3, 10}, {100, 10, 0, 20}}, steady(110, 170)})
            << std::vector<Expected>{{160, 1, 80, 80}};
        // The server reported again 4 ms after the sound came back, and again after it.
        QTest::newRow("a hole that runs on is one hole")
            << 0.0
            << joined({{{0, 10}, {10, 10}, {100, 10, 0, 70}, {110, 10, 0, 104}, {120, 10, 0, 115}},
                       steady(130, 180)})
            << std::vector<Expected>{{180, 1, 91, 91}};
        QTest::newRow("a report past the sink's buffer is a hole of its own")
            << 0.0
            << joined({{{0, 10}, {10, 10}, {100, 10, 0, 70}},
                       steady(110, 1150),
                       {{1160, 10, 0, 1155}},
                       steady(1170, 1230)})
            << std::vector<Expected>{{160, 1, 80, 80}, {1220, 1, 5, 5}};
        QTest::newRow("a late report of a hole already logged adds nothing")
            << 0.0 << joined({{{0, 10}, {10, 10}, {100, 10}, {110, 10, 0, 105}}, steady(120, 1200)})
            << std::vector<Expected>{{100, 1, 80, 80}};
        QTest::newRow("a wait the account finds after a logged hole is a hole of its own")
            << 0.0 << joined({{{0, 10}, {10, 10}, {100, 10}, {190, 10, 0, 150}}, steady(200, 1100)})
            << std::vector<Expected>{{100, 1, 80, 80}, {1100, 1, 80, 80}};
        QTest::newRow("reports while the stream starts are no holes") << 100.0
                                                                      << joined({steady(0, 10),
                                                                                 {{20, 10, 0, 15}},
                                                                                 steady(30, 90),
                                                                                 {{100, 10, 0, 95}},
                                                                                 steady(110, 300)})
                                                                      << std::vector<Expected>{};
    }

    void holesAreMeasuredAndLoggedOnceASecond() {
        QFETCH(double, startupMs);
        QFETCH(std::vector<Arrival>, arrivals);
        QFETCH(std::vector<Expected>, lines);
        OutputUnderflows underflows(ns(60), ns(startupMs));
        std::vector<Expected> logged;
        for (const Arrival& arrival : arrivals) {
            const double takenMs = arrival.atMs + arrival.waitedMs;
            const auto reported = [](double ms) { return ms < 0 ? GST_CLOCK_TIME_NONE : ns(ms); };
            if (const auto line = underflows.observe(
                    ns(arrival.atMs), ns(takenMs), ns(arrival.durationMs),
                    reported(arrival.serverRanDryMs), reported(arrival.ranDryWhileTakenMs)))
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
    // buffer, stopped once for `stallMs` after the stream has started: either its streaming
    // thread before the sink (at the audio threads' priority, as the program's are), or the sink
    // itself after it took a buffer, which only the sound server sees. The sound the buffer could
    // not cover is logged, once, with its length.
    void aStalledOutputLogsItsHole_data() {
        QTest::addColumn<int>("stallMs");
        QTest::addColumn<StallAt>("at");
        QTest::addColumn<double>("minimumMs");
        QTest::addColumn<double>("maximumMs");
        QTest::newRow("in time") << 0 << StallAt::Upstream << 0.0 << 0.0;
        QTest::newRow("stopped 600 ms") << 600 << StallAt::Upstream << 530.0 << 610.0;
        QTest::newRow("stopped 200 ms") << 200 << StallAt::Upstream << 130.0 << 210.0;
        QTest::newRow("the sink held up 200 ms") << 200 << StallAt::Sink << 130.0 << 210.0;
        // The thread that sends the sound to the server and takes in its reports: the sink
        // waits for room meanwhile, and the report that the stream ran dry comes only when the
        // thread runs again.
        QTest::newRow("the server client held up 200 ms")
            << 200 << StallAt::ServerClient << 130.0 << 210.0;
    }

    void aStalledOutputLogsItsHole() {
        QFETCH(int, stallMs);
        QFETCH(StallAt, at);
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
        // And its way of following that clock.
        tavrin::followMediaClock(out);
        stall = Stall{at == StallAt::Upstream ? stallMs : 0};
        sinkStall = Stall{at == StallAt::Sink ? stallMs : 0};
        clientStall = Stall{at == StallAt::ServerClient ? stallMs : 0};
        clientStopper = -1;
        // The sink's own work, stopped once after it took a buffer: the watch times it as the
        // sink's.
        GstPad* sinkPad = gst_element_get_static_pad(out, "sink");
        sinkChain = GST_PAD_CHAINFUNC(sinkPad);
        gst_pad_set_chain_function(sinkPad, [](GstPad* pad, GstObject* parent, GstBuffer* buffer) {
            stopOnce(sinkStall, buffer);
            return sinkChain(pad, parent, buffer);
        });
        gst_object_unref(sinkPad);
        tavrin::watchOutputUnderflows(out);
        gst_object_unref(out);
        GstElement* identity = gst_bin_get_by_name(GST_BIN(pipeline), "stall");
        GstPad* pad = gst_element_get_static_pad(identity, "src");
        gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo* info, gpointer) {
                tavrin::platform::raiseAudioThreadPriority();
                stopOnce(stall, GST_PAD_PROBE_INFO_BUFFER(info));
                stopClientOnce(GST_PAD_PROBE_INFO_BUFFER(info));
                return GST_PAD_PROBE_OK;
            },
            nullptr, nullptr);
        gst_object_unref(pad);
        gst_object_unref(identity);
        {
            QMutexLocker locker(&warningsLock);
            warnings.clear();
        }
        const QtMessageHandler previous = qInstallMessageHandler(keepWarnings);
        QVERIFY(tavrin::test::audio::reachState(pipeline, GST_STATE_PLAYING));
        QTest::qWait(6000);
        QCOMPARE(clientStall.done, clientStall.ms > 0);
        if (clientStall.ms > 0) {
            // The stopper's exit status is the number of threads it held.
            int status = 0;
            QCOMPARE(waitpid(clientStopper, &status, 0), clientStopper);
            QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) > 0);
        }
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
