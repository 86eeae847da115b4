/*
 * Makes test clips, records what a sound sink plays, and measures the recording for silences,
 * tones, steps and the shape of fades. Samples flow from MonitorRecorder::take() into the analysis
 * functions, which read the left channel of interleaved 48 kHz stereo floats. Holes they find are
 * turned back into clock times by the recorder and compared with what OutputWarnings noted over
 * the same time, so that a break caused by a stalled host is excused rather than failed. That
 * comparison needs the OutputWarnings alive while the sound plays, the recorder started before its
 * frames are timed, and both on the monotonic clock. StopBlocker stands apart: it makes a
 * pipeline's way down to NULL hang or fail on demand.
 */
#include "dual_deck_test_support.h"

#include "common/tavrin_test.h"
#include "platform/processes/child_start.h"

#include <gst/gst.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

namespace tavrin::test::player {

// Runs ffmpeg on generated sources and returns the path of the clip, or an empty string when
// ffmpeg does not start, fails or needs more than two minutes. An invalid color leaves out the
// picture and a toneHz of zero or less leaves out the sound, so one function makes silent,
// sound-only and complete clips. An existing clip of the same name is overwritten.
QString makeClip(const QString& name, QColor color, int toneHz, double seconds) {
    const QString path = QDir(tavrin::test::scratchDirectory()).filePath(name);
    QStringList arguments{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y")};
    const QString duration = QString::number(seconds);
    // The mask drops the alpha byte and the padding keeps six hex digits, so pure blue is passed
    // as 0x0000ff and not as 0xff.
    if (color.isValid())
        arguments << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
                  << QStringLiteral("color=c=0x%1:s=320x180:r=25:d=%2")
                         .arg(color.rgb() & 0xffffff, 6, 16, QLatin1Char('0'))
                         .arg(duration);
    if (toneHz > 0)
        arguments << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
                  << QStringLiteral("sine=frequency=%1:sample_rate=48000:duration=%2")
                         .arg(toneHz)
                         .arg(duration);
    // The codec options come after both inputs because ffmpeg applies an option to the next file
    // named, here the output path. MJPEG codes each picture on its own, and PCM stores the samples
    // of the tone without loss.
    if (color.isValid())
        arguments << QStringLiteral("-c:v") << QStringLiteral("mjpeg") << QStringLiteral("-q:v")
                  << QStringLiteral("2") << QStringLiteral("-pix_fmt")
                  << QStringLiteral("yuvj420p");
    if (toneHz > 0)
        arguments << QStringLiteral("-c:a") << QStringLiteral("pcm_s16le");
    arguments << path;
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), arguments);
    if (!ffmpeg.waitForFinished(120000) || ffmpeg.exitCode() != 0) {
        qWarning("ffmpeg: %s", ffmpeg.readAllStandardError().constData());
        return {};
    }
    return path;
}

// Returns true as soon as done() holds and false once timeoutMs has passed. Each round runs poll,
// then done, then looks at the clock, so the condition is checked at least once however short the
// timeout, and once more after the last sleep.
bool pollUntil(const std::function<void()>& poll, const std::function<bool()>& done,
               int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (poll)
            poll();
        if (done())
            return true;
        if (timer.elapsed() > timeoutMs)
            return false;
        // Events are processed between the checks so that queued signals and timers on this thread
        // still run; a condition that depends on them would otherwise never come true.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(10);
    }
}

// Encodes the WAV at variable bitrate, with the lame program when encoder is "lame" and with
// ffmpeg's libmp3lame for other values. Returns an empty string when the encoder is not installed,
// fails or takes more than two minutes, so the caller has to check the path before using it.
QString makeVbrMp3(const QString& wav, const QString& name, const QString& encoder) {
    const QString path = QDir(tavrin::test::scratchDirectory()).filePath(name);
    QProcess process;
    if (encoder == QLatin1String("lame"))
        process.start(QStringLiteral("lame"),
                      {QStringLiteral("--quiet"), QStringLiteral("-V"), QStringLiteral("2"),
                       QStringLiteral("--resample"), QStringLiteral("48"), wav, path});
    else
        process.start(
            QStringLiteral("ffmpeg"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
             QStringLiteral("-i"), wav, QStringLiteral("-c:a"), QStringLiteral("libmp3lame"),
             QStringLiteral("-q:a"), QStringLiteral("2"), path});
    if (!process.waitForFinished(120000) || process.exitCode() != 0)
        return {};
    return path;
}

// Compares the middle pixel with the color and returns the largest difference of the three
// channels, from 0 to 255. A pixel of (250, 5, 0) against pure red gives 5. A null picture gives
// 255, the worst distance, so it cannot pass for a match under a smaller limit.
int centreDistance(const QImage& picture, QColor color) {
    if (picture.isNull())
        return 255;
    const QRgb pixel = picture.pixel(picture.width() / 2, picture.height() / 2);
    return std::max({std::abs(qRed(pixel) - color.red()), std::abs(qGreen(pixel) - color.green()),
                     std::abs(qBlue(pixel) - color.blue())});
}

// ---- StopBlocker -------------------------------------------------------------------------------

namespace {

struct BlockerElement {
    GstElement parent;
    StopBlocker* owner;
};

struct BlockerElementClass {
    GstElementClass parent_class;
};

// Set by class_init when the type is registered and first used; blockerChangeState needs it to
// hand transitions on to GstElement's own handler.
GstElementClass* blockerParentClass = nullptr;

}  // namespace

// Shared between the test's thread and the thread that changes the pipeline's state. The mutex
// guards `released`; `entered` is atomic so that it can be read while the other thread waits.
struct StopBlocker::State {
    Mode mode = Mode::Hold;
    std::mutex mutex;
    std::condition_variable wake;
    bool released = false;
    std::atomic<bool> entered{false};
    GstElement* element = nullptr;
    GstElement* pipeline = nullptr;
};

namespace {

// Intercepts the step from READY to NULL and passes other transitions straight to the parent
// class. In Hold mode the calling thread sleeps here until release(), which also holds up whoever
// is stopping the pipeline; in Refuse mode the step fails until release() has been called.
GstStateChangeReturn blockerChangeState(GstElement* element, GstStateChange transition) {
    auto* state = static_cast<StopBlocker::State*>(g_object_get_data(G_OBJECT(element), "state"));
    if (state && transition == GST_STATE_CHANGE_READY_TO_NULL) {
        // Set before the lock and the wait, so that a test can wait for entered() and know that
        // the stop has reached this element before it goes on.
        state->entered.store(true);
        std::unique_lock lock(state->mutex);
        if (!state->released) {
            if (state->mode == StopBlocker::Mode::Refuse)
                return GST_STATE_CHANGE_FAILURE;
            // The predicate covers spurious wake-ups and a release() that came before the wait
            // began. The lock ends with this block, so the parent's handler runs without it.
            state->wake.wait(lock, [state] { return state->released; });
        }
    }
    return blockerParentClass->change_state(element, transition);
}

// GObject allows a type name to be registered once per process, so the registration sits in a
// static initializer, which C++ also runs only once when several threads arrive together.
GType blockerType() {
    static GType type = [] {
        GTypeInfo info{};
        info.class_size = sizeof(BlockerElementClass);
        info.class_init = [](gpointer klass, gpointer) {
            blockerParentClass = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));
            GST_ELEMENT_CLASS(klass)->change_state = blockerChangeState;
            gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Stop blocker",
                                                  "Testing", "Holds or refuses NULL", "Tavrin");
        };
        info.instance_size = sizeof(BlockerElement);
        return g_type_register_static(GST_TYPE_ELEMENT, "TavrinTestStopBlocker", &info,
                                      GTypeFlags(0));
    }();
    return type;
}

}  // namespace

StopBlocker::StopBlocker(GstElement* pipeline, Mode mode) : state_(new State) {
    state_->mode = mode;
    state_->pipeline = GST_ELEMENT(gst_object_ref(pipeline));
    state_->element = GST_ELEMENT(g_object_new(blockerType(), nullptr));
    // The state has to be attached before the element joins the pipeline, because
    // blockerChangeState finds it through this key and lets the transition through when it is
    // absent.
    g_object_set_data(G_OBJECT(state_->element), "state", state_);
    // The bin takes over the new element's floating reference, so `element` in the state is a
    // borrowed pointer. Syncing afterwards brings the element to the state the pipeline is already
    // in; otherwise it could still be in NULL and never make the step it is there to block.
    gst_bin_add(GST_BIN(pipeline), state_->element);
    gst_element_sync_state_with_parent(state_->element);
}

StopBlocker::~StopBlocker() {
    release();
    // The pipeline may still hold the element: the state stays for it.
}

// Lets a held stop go on and makes later ones pass, in both modes. The flag is set under the mutex
// so that a thread between its check and its wait cannot miss the notification. Calling it again
// is harmless, and the destructor does so.
void StopBlocker::release() {
    {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
    }
    state_->wake.notify_all();
}

bool StopBlocker::entered() const {
    return state_->entered.load();
}

// ---- OutputWarnings ----------------------------------------------------------------------------

struct OutputWarnings::State {
    struct Line {
        qint64 atNs;
        QString text;
    };
    // One late wake-up of a watch: `atNs` is when the thread should have woken and `lengthNs` how
    // much later it did.
    struct Stall {
        qint64 atNs;
        qint64 lengthNs;
        int processor;
        // What the kernel counted for the processor over `accountedMs` around the stall (from
        // the last reading before it to its end), or -1 when it could not be read: idle there
        // means the processor was given no work to run, busy that it ran another thread.
        qint64 accountedMs = -1;
        qint64 idleMs = -1;
        qint64 busyMs = -1;
    };
    // Guards the three queues and `retired`, which are touched by the watches, by whichever thread
    // logs a warning and by the test that reads them.
    mutable std::mutex mutex;
    std::deque<Line> lines;
    std::deque<Stall> stalls;
    // When the sound server reported that the output ran dry.
    std::deque<qint64> underflows;
    bool setsThresholds = false;
    // Set under `mutex` once the OutputWarnings that made it is gone: the log function ignores it.
    bool retired = false;
    std::atomic<bool> stopWatching{false};
    // Cleared when any watch fails to get real-time priority or the allowed processors cannot be
    // read. From then on evidence() reports no stalls, since a late wake-up could then just mean
    // that other threads were running.
    std::atomic<bool> watchIsRealTime{true};
    std::vector<int> processors;
    std::vector<std::thread> watches;
};

namespace {

// The elements of the program output whose warnings say why its sound may have broken. The
// PulseAudio elements log under "pulse", where the sink says when the server ran dry.
constexpr const char* kOutputCategories[] = {"audiobasesink", "pulse", "aggregator",
                                             "audioaggregator", "tavrinoutputclock"};
constexpr const char* kServerCategory = "pulse";
constexpr const char* kServerRanDry = "Got underflow";

// Log function that GStreamer calls on the thread that logs. It filters by level and category,
// builds the text before taking the lock to keep the lock short, and keeps the newest 4096 entries
// of each queue.
void recordOutputWarning(GstDebugCategory* category, GstDebugLevel level, const gchar*,
                         const gchar*, gint, GObject* object, GstDebugMessage* message,
                         gpointer data) {
    // GStreamer's levels grow with verbosity, so a greater value means less serious than a
    // warning. The check matters when GST_DEBUG asks for more than warnings.
    if (level > GST_LEVEL_WARNING)
        return;
    const char* name = gst_debug_category_get_name(category);
    if (std::none_of(std::begin(kOutputCategories), std::end(kOutputCategories),
                     [name](const char* wanted) { return std::strcmp(name, wanted) == 0; }))
        return;
    auto* state = static_cast<OutputWarnings::State*>(data);
    // This timestamp comes from the monotonic clock, the same one that monotonicNs() and the
    // recorder's frame times use, so the times can be subtracted from each other.
    const qint64 atNs = qint64(gst_util_get_timestamp());
    const gchar* said = gst_debug_message_get(message);
    QString text = QString::fromUtf8(name);
    if (object && GST_IS_OBJECT(object))
        text += QStringLiteral(" <%1>").arg(QString::fromUtf8(GST_OBJECT_NAME(object)));
    text += QStringLiteral(": ") + QString::fromUtf8(said);
    const bool ranDry = std::strcmp(name, kServerCategory) == 0 && said
                        && std::strcmp(said, kServerRanDry) == 0;
    std::lock_guard lock(state->mutex);
    // A call that began before the log function was removed may arrive here after the destructor
    // has emptied the queues; it must not fill them again.
    if (state->retired)
        return;
    state->lines.push_back({atNs, text});
    if (state->lines.size() > 4096)
        state->lines.pop_front();
    if (ranDry) {
        state->underflows.push_back(atNs);
        if (state->underflows.size() > 4096)
            state->underflows.pop_front();
    }
}

qint64 monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Wake-ups later than this are noted; shorter ones are the scheduler's ordinary jitter.
constexpr qint64 kNotedLatenessNs = 10000000;
// Above the program output's threads, so that only the machine can keep it waiting.
constexpr int kWatchPriority = 50;

// One processor's idle and busy time as the kernel counts it, in ms (ticks of 10 ms).
struct ProcessorTime {
    qint64 idleMs = -1;
    qint64 busyMs = -1;
};

// Returns the processor's idle and busy time since boot, or -1 for both when the file cannot be
// read or has no complete line for it. Only the difference of two readings tells anything about a
// stall. Reading at offset 0 with pread gives fresh figures from the same open descriptor.
ProcessorTime readProcessorTime(int statFile, int processor) {
    char text[8192];
    const ssize_t length = pread(statFile, text, sizeof text - 1, 0);
    if (length <= 0)
        return {};
    text[length] = '\0';
    char name[16];
    // The leading newline ties the match to the start of a line, and the trailing space keeps
    // "cpu1" from matching "cpu10". The file's first line is the sum over all processors, so each
    // processor's own line does have a newline before it.
    std::snprintf(name, sizeof name, "\ncpu%d ", processor);
    const char* line = std::strstr(text, name);
    if (!line)
        return {};
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                       steal = 0;
    if (std::sscanf(line + std::strlen(name), "%llu %llu %llu %llu %llu %llu %llu %llu", &user,
                    &nice, &system, &idle, &iowait, &irq, &softirq, &steal)
        != 8)
        return {};
    // The kernel counts in ticks. At 100 ticks a second one is 10 ms, so 7 idle ticks become 70
    // ms.
    const qint64 tickMs = 1000 / sysconf(_SC_CLK_TCK);
    return {qint64(idle + iowait) * tickMs,
            qint64(user + nice + system + irq + softirq + steal) * tickMs};
}

// How often a watch reads its processor's account, so that a stall's account holds little else.
constexpr int kAccountEveryWakes = 20;

// Body of one watch thread: it sleeps a millisecond at a time on one processor and notes a stall
// when it wakes 10 ms or more too late. With a wake-up due at 1000 ms that comes at 1014 ms, it
// notes a stall of 14 ms beginning at 1000 ms. It uses the state until stopWatching is seen, so
// the state must outlive the thread.
void watchProcessor(OutputWarnings::State* state, int processor) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(processor, &set);
    // Pinned to its processor, the thread cannot be moved to a free one when its own stalls, so a
    // late wake-up says something about that processor.
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    sched_param parameter{};
    parameter.sched_priority = kWatchPriority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameter) != 0)
        state->watchIsRealTime.store(false);
    const int statFile = open("/proc/stat", O_RDONLY | O_CLOEXEC);
    qint64 due = monotonicNs();
    ProcessorTime accounted = readProcessorTime(statFile, processor);
    qint64 accountedAt = due;
    for (int wakes = 0; !state->stopWatching.load(std::memory_order_relaxed); ++wakes) {
        // Sleeping until an absolute time means that a delay between reading the clock and going
        // to sleep shortens the sleep instead of adding to the measured lateness.
        due += 1000000;
        const timespec wake{time_t(due / 1000000000), long(due % 1000000000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
        const qint64 woke = monotonicNs();
        const bool stalled = woke - due >= kNotedLatenessNs;
        // The account is read every 20 wake-ups, roughly every 20 ms, and at a stall. The reading
        // before a stall is therefore recent, and the difference covers the stall and little more.
        if (stalled || wakes % kAccountEveryWakes == 0) {
            const ProcessorTime now = readProcessorTime(statFile, processor);
            if (stalled) {
                OutputWarnings::State::Stall stall{due, woke - due, processor};
                // A failed reading is -1, and subtracting it would give a plausible but wrong
                // figure, so the account is filled in only when both readings succeeded.
                if (now.idleMs >= 0 && accounted.idleMs >= 0) {
                    stall.accountedMs = (woke - accountedAt) / 1000000;
                    stall.idleMs = now.idleMs - accounted.idleMs;
                    stall.busyMs = now.busyMs - accounted.busyMs;
                }
                std::lock_guard lock(state->mutex);
                state->stalls.push_back(stall);
                if (state->stalls.size() > 4096)
                    state->stalls.pop_front();
            }
            accounted = now;
            accountedAt = woke;
        }
        // The next wake-up is planned from the actual one. Kept on the old schedule, a stall of 50
        // ms would leave the following wake-ups late as well, and one stall would be noted many
        // times.
        due = woke;
    }
    if (statFile >= 0)
        close(statFile);
}

}  // namespace

// Starts collecting at once: the log function first, then one watch thread for each processor the
// process may run on. Processors outside the affinity mask are left out, because a thread cannot
// be pinned there.
OutputWarnings::OutputWarnings() : state_(new State) {
    // A GST_DEBUG of the developer's own keeps its levels (it may ask for more than warnings).
    state_->setsThresholds = qEnvironmentVariableIsEmpty("GST_DEBUG");
    if (state_->setsThresholds)
        for (const char* name : kOutputCategories)
            gst_debug_set_threshold_for_name(name, GST_LEVEL_WARNING);
    gst_debug_add_log_function(recordOutputWarning, state_, nullptr);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0)
        state_->watchIsRealTime.store(false);
    else
        for (int processor = 0; processor < CPU_SETSIZE; ++processor)
            if (CPU_ISSET(processor, &allowed)) {
                state_->processors.push_back(processor);
                state_->watches.emplace_back(watchProcessor, state_, processor);
            }
}

OutputWarnings::~OutputWarnings() {
    // The watches are joined before anything is cleared, since they write to the state. The state
    // itself is not deleted here: a log call already under way on another thread may still hold
    // the pointer, and `retired` tells it to leave.
    state_->stopWatching.store(true);
    for (std::thread& watch : state_->watches)
        watch.join();
    gst_debug_remove_log_function_by_data(state_);
    if (state_->setsThresholds)
        for (const char* name : kOutputCategories)
            gst_debug_unset_threshold_for_name(name);
    std::lock_guard lock(state_->mutex);
    state_->retired = true;
    state_->lines = {};
    state_->stalls = {};
    state_->underflows = {};
    state_->watches.clear();
}

// Lists the warnings and stalls within spanMs of a moment, for use in a failure message, or
// "none". Offsets are relative to atNs, so "-120 ms" came 120 ms before it. Stalls are listed here
// even when the watches are not real-time and evidence() would withhold them.
QString OutputWarnings::around(qint64 atNs, int spanMs) const {
    QStringList found;
    std::lock_guard lock(state_->mutex);
    for (const State::Line& line : state_->lines) {
        const qint64 offsetMs = (line.atNs - atNs) / 1000000;
        if (std::llabs(offsetMs) <= spanMs)
            found << QStringLiteral("%1 ms: %2").arg(offsetMs).arg(line.text);
    }
    for (const State::Stall& stall : state_->stalls) {
        const qint64 offsetMs = (stall.atNs - atNs) / 1000000;
        if (std::llabs(offsetMs) <= spanMs)
            found << QStringLiteral("%1 ms: the process was not run for %2 ms on processor %3%4")
                         .arg(offsetMs)
                         .arg(stall.lengthNs / 1000000)
                         .arg(stall.processor)
                         .arg(stall.accountedMs < 0
                                  ? QString()
                                  : QStringLiteral(" (the kernel counted it idle %1 ms and busy "
                                                   "%2 ms of the %3 ms around it)")
                                        .arg(stall.idleMs)
                                        .arg(stall.busyMs)
                                        .arg(stall.accountedMs));
    }
    return found.isEmpty() ? QStringLiteral("none") : found.join(QStringLiteral("; "));
}

// Copies the stalls and underflows out under the lock, so the judgement can work on them while the
// watches go on. When the watches cannot be relied on, it returns before filling anything in, and
// hostStallExplaining then finds nothing to excuse.
StallEvidence OutputWarnings::evidence() const {
    StallEvidence seen;
    if (!state_->watchIsRealTime.load() || state_->processors.empty())
        return seen;
    seen.processors = int(state_->processors.size());
    std::lock_guard lock(state_->mutex);
    for (const State::Stall& stall : state_->stalls) {
        // Stalls are stored as start and length but handed out as start and end, which is what the
        // overlap tests need.
        StallEvidence::Stall noted{stall.atNs, stall.atNs + stall.lengthNs, stall.processor, {}};
        if (stall.accountedMs >= 0)
            noted.account = QStringLiteral("the kernel counted it idle %1 ms and busy %2 ms of the "
                                           "%3 ms around it")
                                .arg(stall.idleMs)
                                .arg(stall.busyMs)
                                .arg(stall.accountedMs);
        seen.stalls.push_back(std::move(noted));
    }
    seen.underflowsNs.assign(state_->underflows.begin(), state_->underflows.end());
    return seen;
}

QString OutputWarnings::hostStallAround(qint64 fromNs, qint64 toNs) const {
    return hostStallExplaining(evidence(), fromNs, toNs);
}

namespace {

constexpr qint64 kNsPerMs = 1000000;

// Words a time relative to the break: 3.5 ms earlier reads "3 ms before". The division cuts toward
// zero, so less than a millisecond either way reads "0 ms after".
QString msFrom(qint64 ns, qint64 fromNs) {
    const qint64 ms = (ns - fromNs) / kNsPerMs;
    return QStringLiteral("%1 ms %2").arg(std::llabs(ms)).arg(ms < 0 ? QStringLiteral("before")
                                                                      : QStringLiteral("after"));
}

// The longest stretch in which every watched processor stalled together, reaching into
// [windowFrom, windowTo), when it lasted kMachineStallMs or longer.
std::optional<std::pair<qint64, qint64>> machineStall(const StallEvidence& evidence,
                                                      qint64 windowFrom, qint64 windowTo) {
    using Span = std::pair<qint64, qint64>;
    std::vector<int> processors;
    for (const StallEvidence::Stall& stall : evidence.stalls)
        if (std::find(processors.begin(), processors.end(), stall.processor) == processors.end())
            processors.push_back(stall.processor);
    // A watched processor without any stall means that the process could still run somewhere, so
    // the whole machine cannot have stopped.
    if (int(processors.size()) < evidence.processors)
        return std::nullopt;
    // The first processor's stalls, cut down to where each other processor stalled too.
    std::vector<Span> together;
    bool first = true;
    for (const int processor : processors) {
        std::vector<Span> own;
        for (const StallEvidence::Stall& stall : evidence.stalls)
            if (stall.processor == processor)
                own.emplace_back(stall.fromNs, stall.toNs);
        if (first) {
            together = std::move(own);
            first = false;
            continue;
        }
        // Keeps the overlap of each pair of stalls. If one processor stalled from 100 to 180 ms
        // and another from 120 to 200 ms, 120 to 180 ms remains, a common stall of 60 ms. Stalls
        // that merely touch leave nothing.
        std::vector<Span> common;
        for (const Span& a : together)
            for (const Span& b : own) {
                const qint64 from = std::max(a.first, b.first);
                const qint64 to = std::min(a.second, b.second);
                if (from < to)
                    common.emplace_back(from, to);
            }
        together = std::move(common);
    }
    std::optional<Span> longest;
    for (const Span& span : together)
        if (span.second - span.first >= kMachineStallMs * kNsPerMs && span.first < windowTo
            && span.second > windowFrom
            && (!longest || span.second - span.first > longest->second - longest->first))
            longest = span;
    return longest;
}

}  // namespace

// Returns a sentence explaining the silence from fromNs to toNs by a stall of the host, or an
// empty string when the evidence does not carry it. Either the whole machine stopped near the
// hole, or the sound server reported an underflow and a single processor's stall fits the hole. No
// watched processors or an empty range explain nothing.
QString hostStallExplaining(const StallEvidence& evidence, qint64 fromNs, qint64 toNs) {
    if (evidence.processors <= 0 || toNs <= fromNs)
        return {};
    // The whole machine stopped: the sound reaches the sink some time after the mixer rendered
    // it, so the stop that emptied the mixer comes before the hole heard.
    if (const auto stop = machineStall(evidence, fromNs - 400 * kNsPerMs, toNs + 100 * kNsPerMs))
        return QStringLiteral("the machine did not run the test process on any of its %1 "
                              "processors for %2 ms, from %3 the sound broke")
            .arg(evidence.processors)
            .arg((stop->second - stop->first) / kNsPerMs)
            .arg(msFrom(stop->first, fromNs));
    // The output starved: the sound server said so inside the hole.
    const qint64 slack = kHeardTimeSlackMs * kNsPerMs;
    const auto report = std::find_if(
        evidence.underflowsNs.begin(), evidence.underflowsNs.end(),
        [&](qint64 at) { return at >= fromNs - slack && at <= toNs + slack; });
    if (report == evidence.underflowsNs.end())
        return {};
    // ... beside one processor's stall that explains the hole's start and its length.
    const qint64 length = toNs - fromNs;
    // The stall must begin close to the hole's start, last nearly to its end and be about as long
    // or longer. A hole from 1000 to 1060 ms and a stall from 990 to 1050 ms fit when kStallLeadMs
    // and kStallTailMs are both at least 10. Without the limit on length, a short stall could
    // excuse a long silence.
    for (const StallEvidence::Stall& stall : evidence.stalls) {
        if (stall.fromNs < fromNs - kStallLeadMs * kNsPerMs || stall.fromNs > fromNs + slack
            || stall.toNs < toNs - kStallTailMs * kNsPerMs
            || length > stall.toNs - stall.fromNs + kStallTailMs * kNsPerMs)
            continue;
        return QStringLiteral("processor %1 was not run for %2 ms, from %3 the sound broke%4, "
                              "and the sound server reported the output ran dry %5 it broke")
            .arg(stall.processor)
            .arg((stall.toNs - stall.fromNs) / kNsPerMs)
            .arg(msFrom(stall.fromNs, fromNs))
            .arg(stall.account.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(stall.account))
            .arg(msFrom(*report, fromNs));
    }
    return {};
}

// ---- MonitorRecorder ---------------------------------------------------------------------------

MonitorRecorder::MonitorRecorder(const QString& sink) : sink_(sink) {
    // The serial number gives each recorder in the process its own file, even when several record
    // the same sink.
    static std::atomic<int> serial{0};
    file_ = QDir(tavrin::test::scratchDirectory())
                .filePath(QStringLiteral("monitor-%1-%2.raw").arg(sink).arg(serial++));
}

MonitorRecorder::~MonitorRecorder() {
    if (process_) {
        process_->kill();
        process_->waitForFinished(5000);
    }
}

// Starts parec on the sink's monitor and returns once samples are arriving, or false when it does
// not start, exits or stays silent until the timeout. An old file is removed first, since its
// bytes would look like the first ones of this recording.
bool MonitorRecorder::start() {
    QFile::remove(file_);
    process_ = std::make_unique<QProcess>();
    process_->setStandardOutputFile(file_);
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The recorder dies with the test process, even when a failed test aborts it: a recorder
    // left behind would keep CTest waiting for its output until the unit's time limit.
    tavrin::platform::prepareChildProcess(*process_, {});
    process_->start(QStringLiteral("parec"),
                    {QStringLiteral("--device=%1.monitor").arg(sink_), QStringLiteral("--raw"),
                     QStringLiteral("--format=float32le"), QStringLiteral("--rate=48000"),
                     QStringLiteral("--channels=2"), QStringLiteral("--latency-msec=10")});
    if (!process_->waitForStarted(10000))
        return false;
    // The monitor delivers silence while nothing plays, so the first bytes show it is recording.
    const bool started =
        pollUntil(
            {},
            [&] { return process_->state() != QProcess::Running || QFileInfo(file_).size() > 0; })
        && process_->state() == QProcess::Running;
    // The bytes seen first played at most one poll before now.
    startedNs_ = qint64(gst_util_get_timestamp())
                 - QFileInfo(file_).size() / qint64(2 * sizeof(float)) * 1000000000 / 48000;
    return started;
}

// Frame numbers count from the start of the whole recording, not from the last take(). Frame 48000
// lies one second after startedNs_.
qint64 MonitorRecorder::frameTimeNs(std::size_t frame) const {
    return startedNs_ + qint64(frame) * 1000000000 / 48000;
}

// Returns what was recorded since the previous call, and nothing when the file cannot be opened or
// holds no new whole frame. The position moves on only by what was returned, so successive results
// join without a gap.
std::vector<float> MonitorRecorder::take() {
    std::vector<float> samples;
    QFile file(file_);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(readBytes_))
        return samples;
    const qint64 frameBytes = 2 * qint64(sizeof(float));
    // Rounded down to whole frames, because parec may be in the middle of writing one. Of 1003 new
    // bytes 1000 are read, and the other 3 wait for the next call. Without this, left and right
    // could change places.
    const qint64 available = (file.size() - readBytes_) / frameBytes * frameBytes;
    samples.resize(std::size_t(available) / sizeof(float));
    const qint64 read = file.read(reinterpret_cast<char*>(samples.data()), available);
    samples.resize(std::size_t(std::max<qint64>(0, read)) / sizeof(float));
    readBytes_ += qint64(samples.size() * sizeof(float));
    return samples;
}

// Finds runs of near silence longer than kLongestSilenceFrames in the left channel. Short runs are
// normal, since a tone is close to zero at each crossing. Positions count from the start of the
// vector, and silence that touches either end of the range counts too.
std::vector<Hole> findHoles(const std::vector<float>& interleaved, std::size_t fromFrame,
                            std::size_t toFrame) {
    std::vector<Hole> holes;
    toFrame = std::min(toFrame, interleaved.size() / 2);
    std::size_t run = 0;
    // The loop goes one step past the last frame so that a run reaching the end is closed as well;
    // the first half of the condition keeps that step from reading a sample. Silence in frames 100
    // to 699 is closed at frame 700 as a hole at 100 of 600 frames.
    for (std::size_t frame = fromFrame; frame <= toFrame; ++frame) {
        if (frame < toFrame && std::abs(interleaved[2 * frame]) < 1e-4f) {
            ++run;
            continue;
        }
        if (run > kLongestSilenceFrames)
            holes.push_back({frame - run, run});
        run = 0;
    }
    return holes;
}

// Returns true when a stall of the host explains the break between the two frames, and prints an
// EXCUSED line for it. The frames must count from the start of the recording, because
// frameTimeNs() turns them into clock times.
bool excuseBrokenSound(const OutputWarnings& warnings, const MonitorRecorder& recorder,
                       std::size_t fromFrame, std::size_t toFrame, const QString& what) {
    const QString stall =
        warnings.hostStallAround(recorder.frameTimeNs(fromFrame), recorder.frameTimeNs(toFrame));
    if (stall.isEmpty())
        return false;
    QString function = QString::fromUtf8(QTest::currentTestFunction());
    if (QTest::currentDataTag())
        function += QStringLiteral("(%1)").arg(QString::fromUtf8(QTest::currentDataTag()));
    // Sound that two checks of a row read (a fade's levels and its samples) is excused once, so
    // that the summary counts each broken stretch of a recording once.
    struct Excused {
        const MonitorRecorder* recorder;
        QString function;
        std::size_t fromFrame;
        std::size_t toFrame;
    };
    static std::mutex excusedMutex;
    static std::vector<Excused> excused;
    {
        std::lock_guard lock(excusedMutex);
        // The same recorder, the same test row and overlapping frames mean the same broken
        // stretch. It is still excused, but not printed or stored again.
        for (const Excused& earlier : excused) {
            if (earlier.recorder == &recorder && earlier.function == function
                && earlier.fromFrame < toFrame && fromFrame < earlier.toFrame)
                return true;
        }
        excused.push_back({&recorder, function, fromFrame, toFrame});
    }
    const QString line = QStringLiteral("EXCUSED %1 %2: %3 from %4 to %5 ms of the recording; %6\n")
                             .arg(tavrin::test::currentUnit(), function, what)
                             .arg(double(fromFrame) / 48.0, 0, 'f', 1)
                             .arg(double(toFrame) / 48.0, 0, 'f', 1)
                             .arg(stall);
    std::fputs(line.toUtf8().constData(), stdout);
    // Flushed at once so that the line is not lost in the buffer if a later check aborts the
    // process.
    std::fflush(stdout);
    return true;
}

// Sorts holes into excused ones and a failure text, which stays empty when nothing is left to
// blame. offsetFrames is where the examined samples begin in the recording: a hole at frame 4800
// of samples taken from frame 48000 is judged at 52800, or 1100 ms. The excused holes keep their
// positions within the samples.
HoleJudgement judgeHoles(const std::vector<Hole>& holes, const OutputWarnings& warnings,
                         const MonitorRecorder& recorder, const QString& what,
                         std::size_t offsetFrames) {
    HoleJudgement judgement;
    QStringList unexcused;
    for (const Hole& hole : holes) {
        const std::size_t from = offsetFrames + hole.frame;
        if (excuseBrokenSound(warnings, recorder, from, from + hole.frames,
                              QStringLiteral("%1: silence").arg(what))) {
            judgement.excused.push_back(hole);
            continue;
        }
        unexcused << QStringLiteral(
                         "%1 ms of silence at %2 ms of the recording (the output "
                         "warned: %3)")
                         .arg(double(hole.frames) / 48.0, 0, 'f', 1)
                         .arg(double(from) / 48.0, 0, 'f', 1)
                         .arg(warnings.around(recorder.frameTimeNs(from), 300));
    }
    if (!unexcused.isEmpty())
        judgement.failure =
            QStringLiteral("%1: %2").arg(what, unexcused.join(QStringLiteral("; ")));
    return judgement;
}

// Wraps excuseBrokenSound for readLinearFade, which works in milliseconds; a millisecond is 48
// frames. The warnings and the recorder are captured by reference and must outlive the returned
// function, while `what` is copied. Times must count from the start of the recording, and negative
// ones are raised to zero.
HoleExcuse holeExcuse(const OutputWarnings& warnings, const MonitorRecorder& recorder,
                      const QString& what) {
    return [&warnings, &recorder, what](double fromMs, double toMs) {
        return excuseBrokenSound(warnings, recorder, std::size_t(std::max(0.0, fromMs) * 48.0),
                                 std::size_t(std::max(0.0, toMs) * 48.0),
                                 QStringLiteral("%1: a hole in the level").arg(what));
    };
}

// Labels each whole window with the index of the strongest listed frequency, or -1 for silence; a
// remainder shorter than a window is dropped. Sound that is none of the listed tones still gets
// the nearest match, so a label does not prove that the tone is pure. windowFrames must be above
// zero, as it is also the step of the loop.
std::vector<int> dominantTones(const std::vector<float>& interleaved,
                               const std::vector<double>& frequencies, std::size_t windowFrames) {
    std::vector<int> labels;
    const std::size_t frames = interleaved.size() / 2;
    for (std::size_t start = 0; start + windowFrames <= frames; start += windowFrames) {
        double energy = 0.0;
        for (std::size_t i = 0; i < windowFrames; ++i)
            energy += double(interleaved[2 * (start + i)]) * interleaved[2 * (start + i)];
        // Below about -50 dBFS RMS counts as silence.
        if (energy / double(windowFrames) < 1e-5) {
            labels.push_back(-1);
            continue;
        }
        int best = -1;
        double bestPower = 0.0;
        for (std::size_t f = 0; f < frequencies.size(); ++f) {
            // Goertzel on the left channel.
            const double coefficient = 2.0 * std::cos(2.0 * M_PI * frequencies[f] / 48000.0);
            double s1 = 0.0;
            double s2 = 0.0;
            for (std::size_t i = 0; i < windowFrames; ++i) {
                const double s0 = interleaved[2 * (start + i)] + coefficient * s1 - s2;
                s2 = s1;
                s1 = s0;
            }
            // The squared magnitude at this frequency, computed from the last two filter states.
            // No square root is needed, since the values are only compared with each other.
            const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
            if (power > bestPower) {
                bestPower = power;
                best = int(f);
            }
        }
        labels.push_back(best);
    }
    return labels;
}

// Measures the amplitudes of two tones that sound together, window by window. Both are fitted at
// once, so one does not leak into the other's reading even when the window holds no whole number
// of periods. The tones must differ and neither may be 0 Hz; otherwise the equations have no
// single solution and a pivot becomes zero.
std::vector<ToneAmplitudes> toneAmplitudes(const std::vector<float>& interleaved, double first,
                                           double second, std::size_t windowFrames,
                                           std::size_t hopFrames) {
    std::vector<ToneAmplitudes> amplitudes;
    const std::size_t frames = interleaved.size() / 2;
    const double w[2] = {2.0 * M_PI * first / 48000.0, 2.0 * M_PI * second / 48000.0};
    for (std::size_t start = 0; start + windowFrames <= frames; start += hopFrames) {
        // Least squares over sine and cosine of both tones: normal equations, solved in place.
        double g[4][5] = {};
        for (std::size_t i = 0; i < windowFrames; ++i) {
            const double basis[4] = {std::sin(w[0] * double(i)), std::cos(w[0] * double(i)),
                                     std::sin(w[1] * double(i)), std::cos(w[1] * double(i))};
            const double x = interleaved[2 * (start + i)];
            for (int r = 0; r < 4; ++r) {
                for (int c = 0; c < 4; ++c)
                    g[r][c] += basis[r] * basis[c];
                g[r][4] += basis[r] * x;
            }
        }
        // Gaussian elimination down to a triangle, with the right-hand side in column 4, followed
        // by solving from the last row up. Rows need no exchange, because the matrix is symmetric
        // and positive definite as long as the four basis functions are independent.
        for (int pivot = 0; pivot < 4; ++pivot) {
            for (int r = pivot + 1; r < 4; ++r) {
                const double factor = g[r][pivot] / g[pivot][pivot];
                for (int c = pivot; c < 5; ++c)
                    g[r][c] -= factor * g[pivot][c];
            }
        }
        double coefficient[4] = {};
        for (int r = 3; r >= 0; --r) {
            double sum = g[r][4];
            for (int c = r + 1; c < 4; ++c)
                sum -= g[r][c] * coefficient[c];
            coefficient[r] = sum / g[r][r];
        }
        // A tone of any phase is a sine part and a cosine part, and its amplitude is the length of
        // the two together: parts of 0.3 and 0.4 give 0.5.
        amplitudes.push_back({std::hypot(coefficient[0], coefficient[1]),
                              std::hypot(coefficient[2], coefficient[3])});
    }
    return amplitudes;
}

// Finds where a sound ends after `take`: the first position from which ten in a row are silent, so
// a shorter gap does not count as the end. If positions 100 to 104 sound and take is 100, the
// result is 105. The search gives up 300 positions on or near the end of the data, so a result
// there does not prove silence.
std::size_t goneAfter(std::size_t take, std::size_t size,
                      const std::function<bool(std::size_t)>& sounds) {
    std::size_t last = take;
    while (last + 10 < size && last - take < 300) {
        bool heard = false;
        for (std::size_t at = last; at < last + 10 && !heard; ++at)
            heard = sounds(at);
        if (!heard)
            break;
        ++last;
    }
    return last;
}

namespace {

constexpr int kRampBasis = 8;

// Two tones whose amplitudes change linearly, fitted by least squares to the `windowFrames` from
// `start` (left channel): sine and cosine of each, and each again times the centred time.
struct RampFit {
    double w[2];
    std::size_t windowFrames;

    // Fills kRampBasis values, four for each tone: sine, cosine, and both times t. As t runs from
    // -0.5 to 0.5 and is zero mid-window, the first two coefficients describe the tone at the
    // window's centre and the other two its change over the window.
    void basisAt(std::size_t i, double* basis) const {
        // Centred time, in windows, for the linear change of each amplitude.
        const double t = (double(i) - 0.5 * double(windowFrames)) / double(windowFrames);
        for (int tone = 0; tone < 2; ++tone) {
            const double s = std::sin(w[tone] * double(i));
            const double c = std::cos(w[tone] * double(i));
            basis[4 * tone] = s;
            basis[4 * tone + 1] = c;
            basis[4 * tone + 2] = t * s;
            basis[4 * tone + 3] = t * c;
        }
    }

    // Solves for the eight coefficients in the same way as toneAmplitudes does for four.
    // `coefficient` must have room for kRampBasis values, and the window must lie within the
    // samples.
    void fit(const std::vector<float>& interleaved, std::size_t start, double* coefficient) const {
        double g[kRampBasis][kRampBasis + 1] = {};
        double basis[kRampBasis];
        for (std::size_t i = 0; i < windowFrames; ++i) {
            basisAt(i, basis);
            const double x = interleaved[2 * (start + i)];
            for (int r = 0; r < kRampBasis; ++r) {
                for (int c = 0; c < kRampBasis; ++c)
                    g[r][c] += basis[r] * basis[c];
                g[r][kRampBasis] += basis[r] * x;
            }
        }
        for (int pivot = 0; pivot < kRampBasis; ++pivot) {
            for (int r = pivot + 1; r < kRampBasis; ++r) {
                const double factor = g[r][pivot] / g[pivot][pivot];
                for (int c = pivot; c <= kRampBasis; ++c)
                    g[r][c] -= factor * g[pivot][c];
            }
        }
        for (int r = kRampBasis - 1; r >= 0; --r) {
            double sum = g[r][kRampBasis];
            for (int c = r + 1; c < kRampBasis; ++c)
                sum -= g[r][c] * coefficient[c];
            coefficient[r] = sum / g[r][r];
        }
    }
};

// Fits RampFit to the `windowFrames` from every `hopFrames` and reads `read` off each fit.
std::vector<double> readRampFits(const std::vector<float>& interleaved, double first, double second,
                                 std::size_t windowFrames, std::size_t hopFrames,
                                 const std::function<double(const RampFit&, std::size_t start,
                                                            const double* coefficient)>& read) {
    std::vector<double> readings;
    const std::size_t frames = interleaved.size() / 2;
    const RampFit ramp{{2.0 * M_PI * first / 48000.0, 2.0 * M_PI * second / 48000.0}, windowFrames};
    for (std::size_t start = 0; start + windowFrames <= frames; start += hopFrames) {
        double coefficient[kRampBasis] = {};
        ramp.fit(interleaved, start, coefficient);
        readings.push_back(read(ramp, start, coefficient));
    }
    return readings;
}

}  // namespace

// Returns, for each window, the RMS of what is left after two tones with linearly changing levels
// are subtracted. A clean crossfade leaves almost nothing, while a click, a jump or a foreign
// sound stays in the remainder.
std::vector<double> toneResiduals(const std::vector<float>& interleaved, double first,
                                  double second, std::size_t windowFrames, std::size_t hopFrames) {
    return readRampFits(interleaved, first, second, windowFrames, hopFrames,
                        [&](const RampFit& ramp, std::size_t start, const double* coefficient) {
                            double squares = 0.0;
                            double basis[kRampBasis];
                            for (std::size_t i = 0; i < windowFrames; ++i) {
                                ramp.basisAt(i, basis);
                                double fitted = 0.0;
                                for (int r = 0; r < kRampBasis; ++r)
                                    fitted += coefficient[r] * basis[r];
                                // The fit is rebuilt from the same basis and the same
                                // window-relative index as in fit(); a different time origin would
                                // make the coefficients meaningless.
                                const double error = interleaved[2 * (start + i)] - fitted;
                                squares += error * error;
                            }
                            return std::sqrt(squares / double(windowFrames));
                        });
}

// Follows the phase of the first tone through the recording; the second is fitted only so that it
// does not disturb the reading. An unbroken tone keeps the same phase in all windows. At 1000 Hz a
// period is 48 frames, so 12 lost frames move it by a quarter turn.
std::vector<double> tonePhases(const std::vector<float>& interleaved, double first, double second,
                               std::size_t windowFrames, std::size_t hopFrames) {
    return readRampFits(interleaved, first, second, windowFrames, hopFrames,
                        [](const RampFit& ramp, std::size_t start, const double* coefficient) {
                            // a sin(w i) + b cos(w i) is sin(w i + atan2(b, a)) within the window;
                            // against the recording's first frame the window's own start moves that
                            // by w start.
                            const double phase = std::atan2(coefficient[1], coefficient[0])
                                                 - std::fmod(ramp.w[0] * double(start), 2.0 * M_PI);
                            // Brings the result into the range from -pi to pi. Two readings near
                            // opposite ends of it are close together, so their difference has to
                            // be wrapped as well.
                            return std::remainder(phase, 2.0 * M_PI);
                        });
}

// Returns the largest jump between neighbouring samples of the left channel, a measure for clicks,
// or zero for an empty range. The step into fromFrame from the frame before it is included, and
// frame 0 has no predecessor, hence the start at 1.
double largestStep(const std::vector<float>& interleaved, std::size_t fromFrame,
                   std::size_t toFrame) {
    double largest = 0.0;
    toFrame = std::min(toFrame, interleaved.size() / 2);
    for (std::size_t frame = std::max<std::size_t>(fromFrame, 1); frame < toFrame; ++frame)
        largest = std::max(largest,
                           double(std::abs(interleaved[2 * frame] - interleaved[2 * frame - 2])));
    return largest;
}

// Does the same but leaves out the excused holes and 5 ms on either side, where the sound breaks
// off and returns with a jump. A hole at frame 10000 of 1000 frames leaves the ranges up to 9760
// and from 11240. The holes must be sorted by position, because fromFrame only moves forward.
double largestStepBeside(const std::vector<float>& interleaved, std::size_t fromFrame,
                         std::size_t toFrame, const std::vector<Hole>& excused) {
    constexpr std::size_t kEdge = 5 * 48;
    double stepped = 0.0;
    for (const Hole& hole : excused) {
        if (hole.frame + hole.frames + kEdge <= fromFrame || hole.frame >= toFrame + kEdge)
            continue;
        if (hole.frame > fromFrame + kEdge)
            stepped = std::max(stepped, largestStep(interleaved, fromFrame, hole.frame - kEdge));
        fromFrame = std::max(fromFrame, hole.frame + hole.frames + kEdge);
    }
    return fromFrame < toFrame ? std::max(stepped, largestStep(interleaved, fromFrame, toFrame))
                               : stepped;
}

// Joins the holes excused in the samples with those excused in the fade's levels, which are in
// milliseconds, and sorts them as largestStepBeside requires. Both kinds must count from the start
// of `interleaved`. The same hole may appear twice, as overlapping ones are passed over together.
double largestStepBesideExcusedHoles(const std::vector<float>& interleaved, double fromMs,
                                     double toMs, const FadeReading& fade,
                                     const std::vector<Hole>& excusedInSamples) {
    const auto frameAt = [](double ms) { return std::size_t(std::max(0.0, ms) * 48.0); };
    std::vector<Hole> excused = excusedInSamples;
    for (const auto& [holeFrom, holeTo] : fade.excusedHoles)
        excused.push_back({frameAt(holeFrom), frameAt(holeTo) - frameAt(holeFrom)});
    std::sort(excused.begin(), excused.end(),
              [](const Hole& a, const Hole& b) { return a.frame < b.frame; });
    return largestStepBeside(interleaved, frameAt(fromMs), frameAt(toMs), excused);
}

// Gives one level per block, with no overlap, as readLinearFade expects. The other tone is fitted
// as well so that its sound is not counted as part of this one.
std::vector<double> toneLevels(const std::vector<float>& interleaved, double hz, double otherHz,
                               std::size_t blockFrames) {
    std::vector<double> levels;
    for (const ToneAmplitudes& amplitudes :
         toneAmplitudes(interleaved, hz, otherHz, blockFrames, blockFrames))
        levels.push_back(amplitudes.first);
    return levels;
}

// Places a linear fade in the block levels and measures how far it strays from a straight line.
// Long silences are taken out first, then the half-way point fixes the expected line, then holes
// are sought against that line, and the worst deviation and the end are read last. When no
// half-way point is found, it returns early with only the holes filled in.
FadeReading readLinearFade(const std::vector<double>& levels, double blockMs, double full,
                           double durationMs, bool rising, std::size_t fromBlock, double rangeDb,
                           double timingMs, const HoleExcuse& excuse) {
    FadeReading reading;
    auto centreMs = [&](std::size_t block) { return (double(block) + 0.5) * blockMs; };
    // Only a stall of the host takes a hole out of the reading: its blocks are marked
    // here. Holes are found in two ways below; `found` keeps the second from finding a hole the
    // first found.
    std::vector<bool> inHole(levels.size(), false);
    std::vector<bool> found(levels.size(), false);
    // Takes blocks first up to but not including end. An excused hole is left out of the later
    // readings, while a counted one stays in them and so also shows in worstDb. Without an excuse
    // function all holes are counted.
    const auto judge = [&](std::size_t first, std::size_t end) {
        const std::pair<double, double> hole{double(first) * blockMs, double(end) * blockMs};
        const bool excused = excuse && excuse(hole.first, hole.second);
        for (std::size_t at = first; at < end; ++at) {
            inHole[at] = inHole[at] || excused;
            found[at] = true;
        }
        (excused ? reading.excusedHoles : reading.countedHoles).push_back(hole);
    };
    // A silence the sound comes back from, with the sound well up on both sides, is a hole
    // however long it lasts: no fade falls or rises that fast. The blocks on its edges hold part
    // of it. This is judged before the fade is placed, so that an excused one cannot pass for
    // the fade's half way.
    const auto loud = [&](std::size_t block) { return levels[block] >= full * 0.3; };
    // With a full level of 1 and levels 1, 1, 0.05, 0, 0, 1, 1, the silence begins at block 2 and
    // the sound is back at block 5. Blocks 1 to 5 are then judged, edges included. A silence that
    // lasts to the end of the levels is not a hole, since that is how a fade to nothing ends.
    for (std::size_t block = fromBlock + 2; block < levels.size(); ++block) {
        if (levels[block] >= full * 0.1 || (!loud(block - 1) && !loud(block - 2)))
            continue;
        std::size_t end = block;
        while (end < levels.size() && levels[end] < full * 0.1)
            ++end;
        if (end + 1 >= levels.size() || (!loud(end) && !loud(end + 1)))
            continue;
        judge(block - 1, end + 1);
        block = end;
    }
    // Where the level passes half way for good (a hole in the output passes it only for a
    // moment), between two blocks; an excused hole is not read.
    constexpr std::size_t kForGood = 15;
    const auto passed = [&](std::size_t block) {
        return rising ? levels[block] >= full / 2 : levels[block] <= full / 2;
    };
    std::size_t half = fromBlock + 1;
    bool placed = false;
    for (; half + kForGood < levels.size() && !placed; ++half) {
        // Both blocks are needed to interpolate the crossing, so neither may lie in an excused
        // hole.
        if (inHole[half] || inHole[half - 1])
            continue;
        bool stays = passed(half);
        std::size_t read = 0;
        for (std::size_t block = half; block < levels.size() && read < kForGood && stays; ++block) {
            if (inHole[block])
                continue;
            // After the crossing a falling fade may still read up to 60 % of full without being
            // rejected, so a small wobble near half way does not move the result. Blocks in
            // excused holes are neither checked nor counted towards the fifteen.
            stays = passed(block) || (!rising && levels[block] <= full * 0.6);
            ++read;
        }
        placed = stays && read == kForGood;
    }
    if (!placed)
        return reading;
    // The loop steps once more after it has found the place, so this returns to the block that
    // passed.
    --half;
    const double before = levels[half - 1];
    const double after = levels[half];
    // With levels of 0.6 in block 99 and 0.45 in block 100, half of 1 lies two thirds of the way
    // between them. For blocks of 10 ms that is 995 + 6.7 = 1001.7 ms, and a fade of 1000 ms then
    // runs from 501.7 to 1501.7 ms. Two equal levels would divide by zero and use the first
    // block's centre.
    const double fraction = std::abs(after - before) > 1e-12
                                ? std::clamp((full / 2 - before) / (after - before), 0.0, 1.0)
                                : 0.0;
    reading.halfMs = centreMs(half - 1) + fraction * blockMs;
    reading.startMs = reading.halfMs - durationMs / 2;
    reading.endMs = reading.halfMs + durationMs / 2;
    reading.found = true;
    auto expected = [&](double ms) {
        const double t = std::clamp((ms - reading.startMs) / durationMs, 0.0, 1.0);
        return full * (rising ? t : 1.0 - t);
    };
    // Holes: up to half a second far below a curve that is well above silence, with the sound
    // back on the curve right after. A hole begins and ends where the output starved, not where a
    // block does: the block on either edge may hold part of it, below the curve.
    const auto onCurve = [&](std::size_t block) {
        return std::abs(levels[block] / std::max(expected(centreMs(block)), 1e-9) - 1.0) < 0.25;
    };
    const auto below = [&](std::size_t block) { return levels[block] < expected(centreMs(block)); };
    // A hole shorter than a block only dents the block's level: one or two blocks more than
    // 1 dB under the curve with the sound back on it right after. A fade that steps or runs late
    // stays off the curve for longer, on both sides of it.
    const double oneDbUnder = std::pow(10.0, -1.0 / 20.0);
    for (std::size_t block = fromBlock; block < levels.size(); ++block) {
        const double curve = expected(centreMs(block));
        if (found[block] || curve < full * 0.1 || levels[block] >= curve * oneDbUnder)
            continue;
        // A deep hole falls below half the curve and may last 50 blocks; a dent lies more than 1
        // dB under and may last two. The stricter limit on dents keeps a fade that simply runs low
        // from being taken for a hole.
        const bool deep = levels[block] < curve * 0.5;
        const double under = deep ? 0.5 : oneDbUnder;
        const std::size_t longest = deep ? 50 : 2;
        std::size_t end = block;
        while (end < levels.size() && end - block < longest
               && levels[end] < expected(centreMs(end)) * under)
            ++end;
        // A dent counts only when the sound was on the curve just before it, so the first block
        // cannot begin one.
        if (!deep && (block == fromBlock || !onCurve(block - 1)))
            continue;
        // Lets one partly filled block lie between the hole and the sound's return. On a curve
        // near 0.8 with levels 0.79, 0.2, 0.25, 0.5, 0.8, the run stops at 0.5, which is off the
        // curve but followed by a block on it. The hole then covers the first four, as 0.79 is
        // also just under the curve.
        if (end + 1 < levels.size() && end - block < longest && !onCurve(end) && below(end)
            && onCurve(end + 1))
            ++end;
        if (end < levels.size() && end - block < longest + 1 && onCurve(end)) {
            const std::size_t first =
                block > fromBlock && !found[block - 1] && below(block - 1) ? block - 1 : block;
            // The block the sound comes back in may hold the hole's end: more than 1 dB under.
            if (end + 1 < levels.size() && !found[end]
                && levels[end] < expected(centreMs(end)) * oneDbUnder)
                ++end;
            judge(first, end);
            block = end;
        }
    }
    for (std::size_t block = fromBlock; block < levels.size(); ++block) {
        const double ms = centreMs(block);
        // The 100 ms on either side also catch sound that starts to change too early or has not
        // settled after the fade.
        if (inHole[block] || ms < reading.startMs - 100 || ms > reading.endMs + 100)
            continue;
        const double curve = expected(ms);
        if (curve < full * std::pow(10.0, -rangeDb / 20.0))
            continue;
        // Near silence a few dB is a few ms: a difference that the allowed timing explains says
        // nothing of the fade's shape.
        if (std::abs(levels[block] - curve) <= full * std::max(timingMs, blockMs) / durationMs)
            continue;
        // The sign is kept, so a negative worstDb means too quiet: 0.4 where 0.5 is expected gives
        // about -1.9 dB. The floor of 1e-9 keeps the logarithm finite for a silent block.
        const double db = 20.0 * std::log10(std::max(levels[block], 1e-9) / curve);
        if (std::abs(db) > std::abs(reading.worstDb)) {
            reading.worstDb = db;
            reading.worstAtMs = ms;
        }
    }
    // Looks for the real end of the fade from the half-way point on: 99 % of full when rising, 0.3
    // % or about -50 dB when falling. reachedMs keeps its initial value when the level never gets
    // there.
    for (std::size_t block = half; block < levels.size(); ++block) {
        if (inHole[block])
            continue;
        const bool reached = rising ? levels[block] >= full * 0.99 : levels[block] <= full * 0.003;
        if (reached) {
            reading.reachedMs = centreMs(block);
            break;
        }
    }
    return reading;
}

// Appends the newly recorded samples to those already collected. If the same vector receives
// everything the recorder returns, its frame numbers match the recording's and can go straight to
// frameTimeNs().
void drain(MonitorRecorder& recorder, std::vector<float>& into) {
    const std::vector<float> more = recorder.take();
    into.insert(into.end(), more.begin(), more.end());
}

}  // namespace tavrin::test::player
