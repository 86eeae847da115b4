#include "common/tavrin_test.h"

#include "platform/audio/audio_thread_priority.h"
#include "program_audio/program_audio_bridge.h"

#include <gst/gst.h>

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QThread>

#include <mutex>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::mutex logLock;
QStringList priorityLines;
QtMessageHandler previousHandler = nullptr;

void captureLines(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (text.startsWith(QLatin1String("AUDIO_PRIORITY"))) {
        std::lock_guard guard(logLock);
        priorityLines << text;
    }
    if (previousHandler)
        previousHandler(type, context, text);
}

// How a thread of this process is scheduled: "real-time N" or "nice N".
QString scheduling(pid_t thread) {
    const int policy = sched_getscheduler(thread);
    if ((policy & ~SCHED_RESET_ON_FORK) == SCHED_RR
        || (policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO) {
        sched_param parameter{};
        sched_getparam(thread, &parameter);
        return QStringLiteral("real-time %1").arg(parameter.sched_priority);
    }
    return QStringLiteral("nice %1").arg(getpriority(PRIO_PROCESS, id_t(thread)));
}

// Whether what a raised thread runs at is what the raise reported.
bool matchesReport(const QString& thread, const QString& report) {
    if (report.startsWith(QLatin1String("real-time round-robin 3")))
        return thread == QLatin1String("real-time 3");
    if (report.startsWith(QLatin1String("nice ")))
        return thread == QStringLiteral("nice %1").arg(report.section(QLatin1Char(' '), 1, 1));
    // Left as the test's own threads run.
    return report.startsWith(QLatin1String("unchanged"))
           && thread == scheduling(pid_t(syscall(SYS_gettid)));
}

// Whether this process may use real-time scheduling itself, tried on a thread of its own.
bool realTimeAllowed() {
    bool allowed = false;
    std::thread([&] {
        sched_param parameter{};
        parameter.sched_priority = 1;
        allowed = sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &parameter) == 0;
    }).join();
    return allowed;
}

pid_t threadNamed(const QString& name) {
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& entry : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(entry) + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) && QString::fromUtf8(comm.readAll().trimmed()) == name)
            return pid_t(entry.toInt());
    }
    return 0;
}

}  // namespace

class TestAudioThreadPriority : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        previousHandler = qInstallMessageHandler(captureLines);
    }

    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }

    // Each audio thread is raised as far as the system allows, and that is logged once for the
    // process, not once per thread. A thread the raised one starts is not raised with it.
    void raisesEachThreadAndLogsOnce() {
        // Other units run in the same process when the whole executable runs.
        const bool raisedBefore = !tavrin::platform::audioThreadPriorityObtained().isEmpty();
        QString first;
        QString second;
        QString started;
        std::thread([&] {
            tavrin::platform::raiseAudioThreadPriority();
            tavrin::platform::raiseAudioThreadPriority();
            first = scheduling(pid_t(syscall(SYS_gettid)));
            std::thread([&] { started = scheduling(pid_t(syscall(SYS_gettid))); }).join();
        }).join();
        std::thread([&] {
            tavrin::platform::raiseAudioThreadPriority();
            second = scheduling(pid_t(syscall(SYS_gettid)));
        }).join();
        const QString report = tavrin::platform::audioThreadPriorityObtained();
        QVERIFY2(matchesReport(first, report), qPrintable(first + QStringLiteral(" / ") + report));
        QCOMPARE(second, first);
        if (realTimeAllowed()) {
            QCOMPARE(first, QStringLiteral("real-time 3"));
            QCOMPARE(started, scheduling(pid_t(syscall(SYS_gettid))));
        }
        std::lock_guard guard(logLock);
        if (raisedBefore) {
            QVERIFY(priorityLines.isEmpty());
        } else {
            QCOMPARE(priorityLines.size(), 1);
            QCOMPARE(priorityLines.first(), QStringLiteral("AUDIO_PRIORITY ") + report);
        }
    }

    // The producer's streaming thread that hands audio to the program output is raised by the
    // bridge itself, with its first buffer; the GUI thread that seeks it is not.
    void raisesTheProducerThread() {
        QVERIFY(tavrin::registerProgramAudioBridge());
        GstElement* receiver =
            gst_parse_launch("tavrinaudiosrc channel=priority-test ! fakesink sync=false", nullptr);
        GstElement* producer = gst_parse_launch(
            "audiotestsrc name=tone is-live=true samplesperbuffer=480 ! "
            "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! "
            "tavrinaudiosink name=sink channel=priority-test",
            nullptr);
        QVERIFY(receiver && producer);
        const QString mainBefore = scheduling(getpid());
        gst_element_set_state(receiver, GST_STATE_PLAYING);
        gst_element_set_state(producer, GST_STATE_PLAYING);
        pid_t thread = 0;
        QString raised;
        for (int wait = 0; wait < 200 && !raised.startsWith(QLatin1String("real-time")); ++wait) {
            QThread::msleep(10);
            thread = threadNamed(QStringLiteral("tone:src"));
            if (thread)
                raised = scheduling(thread);
        }
        // A flush reaches the sink on the thread of whoever seeks, here the main (GUI) thread,
        // which is never raised, not even when it asks.
        GstElement* sink = gst_bin_get_by_name(GST_BIN(producer), "sink");
        QVERIFY(sink);
        GstPad* pad = gst_element_get_static_pad(sink, "sink");
        gst_pad_send_event(pad, gst_event_new_flush_start());
        gst_pad_send_event(pad, gst_event_new_flush_stop(TRUE));
        tavrin::platform::raiseAudioThreadPriority();
        gst_object_unref(pad);
        gst_object_unref(sink);
        QCOMPARE(scheduling(getpid()), mainBefore);
        gst_element_set_state(producer, GST_STATE_NULL);
        gst_element_set_state(receiver, GST_STATE_NULL);
        gst_object_unref(producer);
        gst_object_unref(receiver);
        QVERIFY(thread != 0);
        const QString report = tavrin::platform::audioThreadPriorityObtained();
        QVERIFY2(matchesReport(raised, report),
                 qPrintable(raised + QStringLiteral(" / ") + report));
    }
};

TAVRIN_TEST(TestAudioThreadPriority)
#include "tst_audio_thread_priority.moc"
