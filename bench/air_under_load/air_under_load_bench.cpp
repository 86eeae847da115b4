// Program air on a quiet and on a busy machine: the ON AIR playout controller plays eleven
// 5.5 s tone items (sines of 440 Hz and 880 Hz in turn, peak 0.125) with end mode NEXT, 60.5 s
// of air with 10 NEXT joins, into the program sink while a recorder keeps what the sound server
// played. Once quiet ("load:0"); once beside `stress-ng --cpu 2N --cpu-method matrixprod` with N
// the processors ("load:1"); once beside a build-like load ("load:2"): `stress-ng` with N
// processor workers, N memory workers (each mapping, touching and unmapping its own memory, so
// pages fault in and out) and N disk workers (writing and reading files, so the page cache and
// its writeback churn) at once, as a large compile does. Each load runs for the run's length
// only and ends by itself. A fourth run (BM_AirThreadStops, "stop_ms:40") stops one thread at a
// time for 40 ms every 1.24 s, in turn each kind of thread the program's sound goes through
// (air_thread_stopper, beside the benchmark), as a virtual machine's host does when it takes a
// processor away; the peer's threads the same way. Once more with stops of 190 ms
// ("stop_ms:190"), longer than the output's buffer and than what a deck hands over ahead, as
// long as the longest stop of one processor the test machines have shown: a stop costs each
// player about its length less its buffer, and nothing more once the thread runs again. A fifth,
// long round (BM_AirFiveMinutes) plays 55 items, 302.5 s of air with 54 joins, with no load of its
// own, for the holes in five minutes at light load: it prints the highest one-minute load average
// seen during the air ("load_max") and whether that stayed at or under 4. It runs only when asked
// for (--benchmark_filter=AirFiveMinutes), so the default run keeps its length.
// Peer, same run and conditions: a plain gst-launch-1.0 pipeline plays the same eleven files
// joined by GStreamer's "concat" into a pulsesink with the program output's buffer-time and
// latency-time, into the second test sink, recorded the same way at the same time.
// For each, from the first item's tone to the last item's end:
//  - holes, hole_max_ms: runs of silence longer than 2 ms (the player tests' reading);
//  - skipped_ms: 1 ms windows inside the items that the two tones cannot explain (audio that
//    skipped or broke without going silent);
//  - next_gap_max_ms: the longest silence within 100 ms of a join; joins: the joins found;
//  - length_error_max_ms: how far an item's length in the recording is from 5.5 s (an item cut
//    short or held back at its join).
// Beside them, where each process's threads waited for a processor: for the threads the sound
// goes through, the time they were ready to run but waiting for a processor during the run
// (the kernel's run-queue wait, /proc/<pid>/task/<tid>/schedstat), in ms, summed by thread name.
// Goal: no more holes than the peer, no NEXT gap over one frame (40 ms), at every load.
// "load" is the one-minute load average at the end of the run. A round that cannot run (no
// sound server, a recorder, the load or the peer did not start, the recording cannot be read)
// fails the benchmark: it says why and the program exits with status 1. Needs PULSE_SERVER,
// TAVRIN_TEST_PULSE_SINK (default "tavrin_test_a", the server's default sink, which the program
// output plays into) and TAVRIN_TEST_PULSE_SINK_B (default "tavrin_test_b"); stress-ng for the
// loaded runs.

#include "common/tavrin_test.h"
#include "dual_deck_test_support.h"
#include "platform/audio/audio_thread_priority.h"
#include "program_audio/program_audio_bridge.h"
#include "program_audio/program_audio_output.h"

#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include "onair_bench_composition.h"
#include "widget_benchmark_main.h"

#include <sys/prctl.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

namespace tavrin::test {

// The test support makes its clips and recordings here.
QString scratchDirectory() {
    static QTemporaryDir directory;
    return directory.path();
}

// What the test support's lines name as the unit.
QString currentUnit() {
    return QStringLiteral("air_under_load_bench");
}

}  // namespace tavrin::test

namespace {

using namespace tavrin::test::player;
using bench::Composition;
using bench::spin;
using bench::spinUntil;

constexpr int kItems = 11;
constexpr double kItemSeconds = 5.5;
constexpr double kItemMs = kItemSeconds * 1000.0;
constexpr double kTones[2] = {440.0, 880.0};
// ffmpeg's sine: peak 1/8.
constexpr double kFull = 0.125;
// The player tests' tone reading: 5 ms windows every 1 ms, and the residual above which a
// window holds a skip.
constexpr std::size_t kWindow = 240;
constexpr std::size_t kHop = 48;
constexpr double kSkipResidual = 0.008;
// A cut from one tone to the other is no linear change either: the windows this near a join
// are the join's, read by its gap and the items' lengths.
constexpr std::size_t kJoinWindowsMs = 10;
constexpr std::size_t kJoinGapSpanMs = 100;

QString sinkName(const char* variable, const char* fallback) {
    return qEnvironmentVariable(variable, QString::fromLatin1(fallback));
}

double toMs(std::size_t frames) {
    return double(frames) / 48.0;
}

struct AirReading {
    int holes = 0;
    double holeMaxMs = 0.0;
    int skippedMs = 0;
    int joins = 0;
    double nextGapMaxMs = 0.0;
    double lengthErrorMaxMs = 0.0;
    std::vector<Hole> holeList;
};

// Reads a recording of `items` items. False, with `error` set, when the first item or a
// join cannot be found.
bool readAir(const std::vector<float>& samples, int items, AirReading* reading, QString* error) {
    const std::vector<ToneAmplitudes> tones =
        toneAmplitudes(samples, kTones[0], kTones[1], kWindow, kHop);
    const std::vector<double> residuals =
        toneResiduals(samples, kTones[0], kTones[1], kWindow, kHop);
    auto level = [&](std::size_t ms, int tone) {
        return tone == 0 ? tones[ms].first : tones[ms].second;
    };
    auto plays = [&](std::size_t ms, int tone) {
        return level(ms, tone) >= 0.5 * kFull && level(ms, 1 - tone) < 0.5 * kFull;
    };
    std::size_t ms = 0;
    while (ms < tones.size() && !plays(ms, 0))
        ++ms;
    if (ms >= tones.size()) {
        *error = QStringLiteral("the first item was not heard");
        return false;
    }
    std::vector<std::size_t> starts{ms};
    for (int join = 1; join < items; ++join) {
        ms = starts.back() + std::size_t(kItemMs / 2);
        while (ms < tones.size() && !plays(ms, join % 2))
            ++ms;
        if (ms >= tones.size())
            break;
        starts.push_back(ms);
    }
    reading->joins = int(starts.size()) - 1;
    // The last item ends where its tone was last heard in full.
    const int lastTone = int(starts.size() - 1) % 2;
    std::size_t end = tones.size();
    while (end > starts.back() && !plays(end - 1, lastTone))
        --end;
    // A window read as the tone holds it for at least half its length: the tone began in the
    // first window's first half and ended in the last one's second half.
    const std::size_t firstFrame = starts.front() * kHop + kWindow / 2;
    const std::size_t lastFrame = std::min(samples.size() / 2, (end - 1) * kHop + kWindow / 2);

    reading->holeList = findHoles(samples, firstFrame, lastFrame);
    reading->holes = int(reading->holeList.size());
    for (const Hole& hole : reading->holeList)
        reading->holeMaxMs = std::max(reading->holeMaxMs, toMs(hole.frames));

    auto nearJoin = [&](std::size_t at, std::size_t spanMs) {
        for (std::size_t join = 1; join < starts.size(); ++join)
            if (at + spanMs >= starts[join] && at <= starts[join] + spanMs)
                return true;
        return false;
    };
    for (std::size_t at = starts.front() + 1; at + 1 < end && at < residuals.size(); ++at)
        if (residuals[at] > kSkipResidual && !nearJoin(at, kJoinWindowsMs))
            ++reading->skippedMs;
    for (const Hole& hole : reading->holeList) {
        const std::size_t first = std::size_t(toMs(hole.frame));
        const std::size_t last = std::size_t(toMs(hole.frame + hole.frames));
        for (std::size_t at = first; at <= last; ++at) {
            if (nearJoin(at, kJoinGapSpanMs)) {
                reading->nextGapMaxMs = std::max(reading->nextGapMaxMs, toMs(hole.frames));
                break;
            }
        }
    }
    starts.push_back(end);
    for (std::size_t item = 1; item < starts.size(); ++item) {
        // The last item's end is read where its tone fell below half in a 5 ms window.
        const double length = double(starts[item] - starts[item - 1])
                              + (item + 1 == starts.size() ? toMs(kWindow) / 2.0 : 0.0);
        reading->lengthErrorMaxMs = std::max(reading->lengthErrorMaxMs, std::abs(length - kItemMs));
    }
    if (reading->joins != items - 1) {
        *error =
            QStringLiteral("only %1 of %2 joins were heard").arg(reading->joins).arg(items - 1);
        return false;
    }
    return true;
}

void report(benchmark::State& state, const char* who, const AirReading& reading) {
    const std::string prefix = who;
    state.counters[prefix + "_holes"] = reading.holes;
    state.counters[prefix + "_hole_max_ms"] = reading.holeMaxMs;
    state.counters[prefix + "_skipped_ms"] = reading.skippedMs;
    state.counters[prefix + "_joins"] = reading.joins;
    state.counters[prefix + "_next_gap_max_ms"] = reading.nextGapMaxMs;
    state.counters[prefix + "_length_error_max_ms"] = reading.lengthErrorMaxMs;
}

double loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return -1.0;
    return file.readAll().split(' ').value(0).toDouble();
}

// The peer's launch line: the items joined by "concat" into a plain pulsesink.
QStringList peerArguments(const QStringList& items, const QString& sink) {
    QStringList arguments{
        QStringLiteral("-q"),
        QStringLiteral("concat"),
        QStringLiteral("name=c"),
        QStringLiteral("!"),
        QStringLiteral("audioconvert"),
        QStringLiteral("!"),
        QStringLiteral("audioresample"),
        QStringLiteral("!"),
        QString::fromLatin1(tavrin::kProgramAudioCaps),
        QStringLiteral("!"),
        QStringLiteral("pulsesink"),
        QStringLiteral("device=%1").arg(sink),
        QStringLiteral("buffer-time=%1").arg(ProgramAudioOutput::kOutputBufferTimeUs),
        QStringLiteral("latency-time=%1").arg(ProgramAudioOutput::kOutputLatencyTimeUs)};
    for (const QString& item : items)
        arguments << QStringLiteral("filesrc") << QStringLiteral("location=%1").arg(item)
                  << QStringLiteral("!") << QStringLiteral("wavparse") << QStringLiteral("!")
                  << QStringLiteral("c.");
    return arguments;
}

void printHoles(const char* who, const AirReading& reading, const OutputWarnings* warnings,
                const MonitorRecorder& recorder) {
    for (const Hole& hole : reading.holeList)
        std::fprintf(
            stderr, "%s hole at %.0f ms: %.2f ms%s%s\n", who, toMs(hole.frame), toMs(hole.frames),
            warnings ? "; the output warned: " : "",
            warnings ? qPrintable(warnings->around(recorder.frameTimeNs(hole.frame), 300)) : "");
}

enum class Condition { Quiet, Stressed, BuildLoad, ThreadsStopped, LongQuiet };

// The long quiet round: 55 items, 302.5 s of air with 54 joins.
constexpr int kLongItems = 55;
// The most the one-minute load average may reach for the long round to count as light load.
constexpr double kLightLoad = 4.0;

// Set when a round could not run: the benchmark then fails as a whole.
bool roundFailed = false;

void fail(benchmark::State& state, const QString& why) {
    roundFailed = true;
    std::fprintf(stderr, "air_under_load: the round could not run: %s\n", qPrintable(why));
    state.SkipWithError(qPrintable(why));
}

// The load's command line: for the run's length only; it stops by itself.
QStringList loadArguments(Condition condition, int seconds, const QString& scratch) {
    const QString processors = QString::number(QThread::idealThreadCount());
    const QString timeout = QStringLiteral("%1s").arg(seconds);
    if (condition == Condition::Stressed)
        return {QStringLiteral("--cpu"),        QString::number(2 * QThread::idealThreadCount()),
                QStringLiteral("--cpu-method"), QStringLiteral("matrixprod"),
                QStringLiteral("--timeout"),    timeout};
    // As a build does: compilers on every processor, their memory faulted in and given back,
    // files written and read through the page cache.
    return {QStringLiteral("--cpu"),       processors,
            QStringLiteral("--vm"),        processors,
            QStringLiteral("--vm-bytes"),  QStringLiteral("128M"),
            QStringLiteral("--hdd"),       processors,
            QStringLiteral("--hdd-bytes"), QStringLiteral("128M"),
            QStringLiteral("--temp-path"), scratch,
            QStringLiteral("--timeout"),   timeout};
}

// Where each thread of a process waited for a processor: the kernel's run-queue wait and the
// times it was given a processor, from the first sample to the last, by thread id.
class RunQueueWaits {
public:
    explicit RunQueueWaits(qint64 process) : tasks_(QStringLiteral("/proc/%1/task").arg(process)) {}

    // Reads every thread's totals; a thread first seen now counts from zero if it is new.
    void sample(bool first = false) {
        const QDir tasks(tasks_);
        for (const QString& entry : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile stat(tasks.filePath(entry) + QStringLiteral("/schedstat"));
            QFile comm(tasks.filePath(entry) + QStringLiteral("/comm"));
            if (!stat.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly))
                continue;
            const QList<QByteArray> fields = stat.readAll().trimmed().split(' ');
            if (fields.size() < 3)
                continue;
            Thread& thread = threads_[entry.toLongLong()];
            thread.name = QString::fromUtf8(comm.readAll().trimmed());
            thread.lastWaitNs = fields[1].toLongLong();
            thread.lastSlices = fields[2].toLongLong();
            if (first || !thread.seen) {
                thread.firstWaitNs = first ? thread.lastWaitNs : 0;
                thread.firstSlices = first ? thread.lastSlices : 0;
            }
            thread.seen = true;
        }
    }

    // "name wait ms (mean µs a run)" for the threads named, summed by name.
    QString describe(const QStringList& names) const {
        QStringList parts;
        for (const QString& name : names) {
            qint64 waitNs = 0;
            qint64 slices = 0;
            for (const auto& [id, thread] : threads_) {
                if (thread.name.startsWith(name)) {
                    waitNs += thread.lastWaitNs - thread.firstWaitNs;
                    slices += thread.lastSlices - thread.firstSlices;
                }
            }
            parts << QStringLiteral("%1 %2 ms (%3 us a run)")
                         .arg(name)
                         .arg(double(waitNs) / 1e6, 0, 'f', 1)
                         .arg(slices > 0 ? double(waitNs) / 1e3 / double(slices) : 0.0, 0, 'f', 1);
        }
        return parts.join(QStringLiteral(", "));
    }

private:
    struct Thread {
        QString name;
        qint64 firstWaitNs = 0;
        qint64 lastWaitNs = 0;
        qint64 firstSlices = 0;
        qint64 lastSlices = 0;
        bool seen = false;
    };
    QString tasks_;
    std::map<qint64, Thread> threads_;
};

// The threads whose stop can cost the program its sound, one kind stopped per round: the decks'
// audio threads, the bridge's sources, the mixer and the sound server's client thread; and the
// peer's: the thread that reads the files and writes to the server, and its client thread.
QStringList productThreads() {
    return {QStringLiteral("aqueue"), QStringLiteral("deck-a-audio-so"),
            QStringLiteral("deck-b-audio-so"), QStringLiteral("program-audio-m"),
            QStringLiteral("threaded-ml")};
}
QStringList peerThreads() {
    return {QStringLiteral("wavparse"), QStringLiteral("threaded-ml")};
}
constexpr int kThreadStopGapMs = 1200;

// Starts the stopper on `process`'s threads named `names` for the run's length, each stopped
// `stopMs` at a time.
bool startStopper(QProcess& stopper, qint64 process, const QStringList& names, int stopMs,
                  int rounds) {
    QStringList arguments{QString::number(process), QString::number(stopMs),
                          QString::number(kThreadStopGapMs), QString::number(rounds)};
    stopper.start(QCoreApplication::applicationDirPath() + QStringLiteral("/air_thread_stopper"),
                  arguments + names);
    return stopper.waitForStarted(5000);
}

// "name threads" lines of a stopper: the rounds that found a thread to stop.
int roundsThatStopped(QProcess& stopper) {
    int rounds = 0;
    for (const QByteArray& line : stopper.readAllStandardOutput().split('\n'))
        rounds += line.split(' ').value(1).toInt() > 0 ? 1 : 0;
    return rounds;
}

void runAir(benchmark::State& state, Condition condition, int threadStopMs = 0) {
    const int itemCount = condition == Condition::LongQuiet ? kLongItems : kItems;
    if (!qEnvironmentVariableIsSet("PULSE_SERVER")) {
        fail(state, QStringLiteral("PulseAudio is not running (PULSE_SERVER is not set)"));
        return;
    }
    const bool stressed = condition == Condition::Stressed || condition == Condition::BuildLoad;
    const QString clips[2] = {
        makeClip(QStringLiteral("tone-440.wav"), QColor(), 440, kItemSeconds),
        makeClip(QStringLiteral("tone-880.wav"), QColor(), 880, kItemSeconds)};
    if (clips[0].isEmpty() || clips[1].isEmpty()) {
        fail(state, QStringLiteral("the clips could not be made"));
        return;
    }
    QStringList items;
    for (int item = 0; item < itemCount; ++item)
        items << clips[item % 2];
    const OutputWarnings warnings;
    for (auto _ : state) {
        Composition c;
        if (!c.controller->isAvailable()
            || !spinUntil([&] { return c.controller->programAudioOutputReady(); }, 20000)) {
            fail(state, QStringLiteral("the player could not be made"));
            break;
        }
        quint64 first = 0;
        for (int item = 0; item < itemCount; ++item) {
            const quint64 id =
                c.add(items[item], 1, PlaylistMediaType::Audio,
                      item + 1 < itemCount ? PlaylistEndMode::Next : PlaylistEndMode::Stop);
            first = item == 0 ? id : first;
        }
        MonitorRecorder recorder(sinkName("TAVRIN_TEST_PULSE_SINK", "tavrin_test_a"));
        MonitorRecorder peerRecorder(sinkName("TAVRIN_TEST_PULSE_SINK_B", "tavrin_test_b"));
        if (!recorder.start() || !peerRecorder.start()) {
            fail(state, QStringLiteral("the recorders did not start"));
            break;
        }
        if (!c.cueReady(first)) {
            fail(state, QStringLiteral("the first item did not cue"));
            break;
        }
        QProcess stress;
        QTemporaryDir loadScratch(tavrin::test::scratchDirectory()
                                  + QStringLiteral("/load-XXXXXX"));
        if (stressed) {
            // Never longer than the run; killed when it ends.
            stress.setProcessChannelMode(QProcess::MergedChannels);
            stress.start(
                QStringLiteral("stress-ng"),
                loadArguments(condition, int(itemCount * kItemSeconds) + 15, loadScratch.path()));
            if (!stress.waitForStarted(5000)) {
                fail(state,
                     QStringLiteral("stress-ng did not start: %1").arg(stress.errorString()));
                break;
            }
            spin(2000);
            if (stress.state() != QProcess::Running) {
                fail(state, QStringLiteral("stress-ng stopped before the air began: %1")
                                .arg(QString::fromLocal8Bit(stress.readAll()).trimmed()));
                break;
            }
        }
        QProcess peer;
        peer.setProcessChannelMode(QProcess::ForwardedChannels);
        c.window.findChild<QPushButton*>(QStringLiteral("playlistOnAirButton"))->click();
        peer.start(QStringLiteral("gst-launch-1.0"),
                   peerArguments(items, sinkName("TAVRIN_TEST_PULSE_SINK_B", "tavrin_test_b")));
        if (!peer.waitForStarted(5000)) {
            fail(state, QStringLiteral("the peer did not start: %1").arg(peer.errorString()));
            break;
        }
        QElapsedTimer ran;
        ran.start();
        RunQueueWaits productWaits(QCoreApplication::applicationPid());
        RunQueueWaits peerWaits(peer.processId());
        productWaits.sample(true);
        peerWaits.sample(true);
        QElapsedTimer sampled;
        sampled.start();
        const int runMs = int(itemCount * kItemMs) + 2000;
        double loadMax = loadAverage();
        QProcess productStopper;
        QProcess peerStopper;
        if (condition == Condition::ThreadsStopped) {
            // Where tracing is limited to descendants, the stopper is let in explicitly.
            prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
            const int rounds = int(itemCount * kItemMs) / (threadStopMs + kThreadStopGapMs);
            if (!startStopper(productStopper, QCoreApplication::applicationPid(), productThreads(),
                              threadStopMs, rounds)
                || !startStopper(peerStopper, peer.processId(), peerThreads(), threadStopMs,
                                 rounds)) {
                fail(state, QStringLiteral("the thread stopper did not start"));
                break;
            }
        }
        spinUntil(
            [&] {
                // The peer's threads are read while it runs: it ends with its last item.
                if (sampled.elapsed() >= 250) {
                    loadMax = std::max(loadMax, loadAverage());
                    productWaits.sample();
                    if (peer.state() == QProcess::Running)
                        peerWaits.sample();
                    sampled.restart();
                }
                return ran.elapsed() >= runMs && peer.state() == QProcess::NotRunning;
            },
            runMs + 20000);
        productWaits.sample();
        const bool loadHeld = !stressed || stress.state() == QProcess::Running;
        state.SetIterationTime(double(ran.elapsed()) / 1000.0);
        state.counters["load"] = loadAverage();
        state.counters["load_max"] = loadMax;
        if (stressed) {
            stress.terminate();
            if (!stress.waitForFinished(5000))
                stress.kill();
            stress.waitForFinished(5000);
        }
        if (peer.state() != QProcess::NotRunning) {
            peer.kill();
            peer.waitForFinished(5000);
        }
        int productStops = 0;
        int peerStops = 0;
        if (condition == Condition::ThreadsStopped) {
            for (QProcess* stopper : {&productStopper, &peerStopper}) {
                if (!stopper->waitForFinished(5000)) {
                    stopper->kill();
                    stopper->waitForFinished(5000);
                }
            }
            productStops = roundsThatStopped(productStopper);
            peerStops = roundsThatStopped(peerStopper);
            state.counters["product_thread_stops"] = productStops;
            state.counters["peer_thread_stops"] = peerStops;
        }
        const std::vector<float> played = recorder.take();
        const std::vector<float> peerPlayed = peerRecorder.take();
        AirReading product;
        AirReading plain;
        QString error;
        const bool productRead = readAir(played, itemCount, &product, &error);
        QString peerError;
        const bool peerRead = readAir(peerPlayed, itemCount, &plain, &peerError);
        printHoles("product", product, &warnings, recorder);
        printHoles("peer", plain, nullptr, peerRecorder);
        report(state, "product", product);
        report(state, "peer", plain);
        std::fprintf(stderr,
                     "%s, load %.1f, audio threads %s\n"
                     "            holes  longest ms  skipped ms  joins  NEXT gap max ms  length "
                     "error max ms\n"
                     "  product   %5d  %10.2f  %10d  %5d  %15.2f  %20.2f\n"
                     "  peer      %5d  %10.2f  %10d  %5d  %15.2f  %20.2f\n",
                     condition == Condition::Stressed         ? "stressed"
                     : condition == Condition::BuildLoad      ? "build load"
                     : condition == Condition::ThreadsStopped ? "threads stopped"
                     : condition == Condition::LongQuiet      ? "five minutes quiet"
                                                              : "quiet",
                     loadAverage(), qPrintable(tavrin::platform::audioThreadPriorityObtained()),
                     product.holes, product.holeMaxMs, product.skippedMs, product.joins,
                     product.nextGapMaxMs, product.lengthErrorMaxMs, plain.holes, plain.holeMaxMs,
                     plain.skippedMs, plain.joins, plain.nextGapMaxMs, plain.lengthErrorMaxMs);
        if (condition == Condition::ThreadsStopped)
            std::fprintf(stderr, "  rounds that stopped a thread: product %d, peer %d\n",
                         productStops, peerStops);
        if (condition == Condition::LongQuiet)
            std::fprintf(stderr, "  load at most %.1f during the air: %s\n", loadMax,
                         loadMax <= kLightLoad ? "light load" : "not light load");
        std::fprintf(stderr, "  waited for a processor: product %s\n  peer %s\n",
                     qPrintable(productWaits.describe(productThreads())),
                     qPrintable(peerWaits.describe(peerThreads())));
        if (!loadHeld) {
            fail(state, QStringLiteral("stress-ng ended before the air did"));
            break;
        }
        if (!productRead || !peerRead) {
            fail(state, productRead ? QStringLiteral("peer: ") + peerError
                                    : QStringLiteral("product: ") + error);
            break;
        }
    }
}

void BM_AirUnderLoad(benchmark::State& state) {
    const Condition conditions[] = {Condition::Quiet, Condition::Stressed, Condition::BuildLoad};
    runAir(state, conditions[state.range(0)]);
}

// One thread stopped at a time for `stop_ms`, 1.2 s apart, in the product and in the peer at
// once.
void BM_AirThreadStops(benchmark::State& state) {
    runAir(state, Condition::ThreadsStopped, int(state.range(0)));
}

BENCHMARK(BM_AirUnderLoad)
    ->ArgName("load")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK(BM_AirThreadStops)
    ->ArgName("stop_ms")
    ->Arg(40)
    ->Arg(190)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Five minutes of air with nothing else started, for holes at light load. Its length keeps it
// out of the default run: it runs when the filter names it.
void BM_AirFiveMinutes(benchmark::State& state) {
    runAir(state, Condition::LongQuiet);
}

bool filterNames(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument.startsWith("--benchmark_filter=") && argument.contains(name))
            return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (filterNames(argc, argv, "AirFiveMinutes"))
        benchmark::RegisterBenchmark("BM_AirFiveMinutes", BM_AirFiveMinutes)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    const int status = bench::runWidgetBenchmarks(argc, argv);
    return roundFailed ? 1 : status;
}
