// The sound of the operator's usual flow on the program player: cue an item, take it, play it
// and cue the next one straight after the cut while the deck that left still ramps down, for 40
// cuts between two clips (sines of 440 Hz and 880 Hz, peak 0.125). A recorder of the program
// sink's monitor keeps what the sound server played; each take is read as the player unit's
// quick-cue test reads it (tests/engine/player/tst_dual_deck.cpp), over all takes:
//  - hole_max_ms: the longest run of samples below 1e-4 from 5 ms before a take to 60 ms after
//    it; holes_over_2ms: how many takes had one longer than 2 ms;
//  - gone_median_ms, gone_max_ms: how long after the take the item that left still sounded;
//  - step_max: the largest step between neighbouring samples through the ramps;
//  - unreadable_sum, unreadable_max: the 1 ms windows within 60 ms after a take that the two
//    tones cannot explain (a skip), over all takes and at the worst take.
// whole_hole_ms, whole_holes_over_2ms and whole_unreadable read the whole recording, from the
// first window wholly past the first item's onset on, as the peer is read.
// Peer, same run: a plain GStreamer pipeline plays a 440 Hz sine of the same level into the same
// sink for as long as the takes ran, recorded the same way: peer_hole_ms, peer_holes_over_2ms,
// peer_unreadable. That is what the sound server's path does by itself.
// A take that holes, steps, lingers or skips is printed with what the output warned around it.
// Needs PULSE_SERVER (the program output plays into the server's default sink) and
// TAVRIN_TEST_PULSE_SINK, the sink whose monitor is recorded (default "tavrin_test_a").

#include "common/tavrin_test.h"
#include "dual_deck_test_support.h"
#include "player/dual_deck_player.h"

#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include "widget_benchmark_main.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QTemporaryDir>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace tavrin::test {

// The test support makes its clips and recordings here.
QString scratchDirectory() {
    static QTemporaryDir directory;
    return directory.path();
}

// What the test support's lines name as the unit.
QString currentUnit() {
    return QStringLiteral("bench_quick_take");
}

}  // namespace tavrin::test

namespace {

using namespace tavrin::test::player;

constexpr int kCuts = 40;
// The quick-cue test's reading: 5 ms windows every 1 ms, a residual above which a window holds a
// skip, the tones' full level and the mark below which a tone is inaudible, the level below
// which a sample is silent, and the steps and holes it refuses.
constexpr std::size_t kWindow = 240;
constexpr std::size_t kHop = 48;
constexpr double kSkipResidual = 0.008;
constexpr double kFull = 0.125;
constexpr double kInaudible = kFull * 0.0316;
constexpr float kSilent = 1e-4f;
constexpr float kClick = 0.05f;
constexpr std::size_t kHoleFrames = 96;
constexpr std::size_t kGoneMs = 25;

QString sinkName() {
    return qEnvironmentVariable("TAVRIN_TEST_PULSE_SINK", QStringLiteral("tavrin_test_a"));
}

double toMs(std::size_t frames) {
    return double(frames) / 48.0;
}

struct TakeReading {
    std::size_t takeMs = 0;
    std::size_t goneMs = 0;
    float step = 0.0f;
    double stepMs = 0.0;
    std::size_t hole = 0;
    std::size_t holeEnd = 0;
    int unreadable = 0;
};

struct Recording {
    std::vector<float> samples;
    std::vector<ToneAmplitudes> tones;
    std::vector<double> residuals;

    explicit Recording(std::vector<float> recorded) : samples(std::move(recorded)) {
        tones = toneAmplitudes(samples, 440.0, 880.0, kWindow, kHop);
        residuals = toneResiduals(samples, 440.0, 880.0, kWindow, kHop);
    }
    double level(std::size_t ms, int tone) const {
        return tone == 0 ? tones[ms].first : tones[ms].second;
    }
    bool readable(std::size_t ms) const { return residuals[ms] <= kSkipResidual; }
    // The first window where the 440 Hz tone plays in full; tones.size() when none does. The
    // window may still hold the silence before the tone began.
    std::size_t firstFull() const {
        std::size_t ms = 0;
        while (ms < tones.size() && level(ms, 0) < 0.9 * kFull)
            ++ms;
        return ms;
    }
};

// Each of the `cuts` takes of a recording of the alternating tones, read as the quick-cue test
// reads them. Empty, with `error` set, when a take cannot be found.
std::vector<TakeReading> readTakes(const Recording& r, int cuts, QString* error) {
    std::vector<TakeReading> readings;
    const std::vector<float>& samples = r.samples;
    const std::size_t frames = samples.size() / 2;
    std::size_t ms = r.firstFull();
    if (ms >= r.tones.size()) {
        *error = QStringLiteral("the first item never played in full");
        return {};
    }
    for (int cut = 1; cut <= cuts; ++cut) {
        const int incoming = cut % 2;
        const int outgoing = 1 - incoming;
        while (ms + 20 < r.tones.size()
               && (r.level(ms, incoming) < kInaudible || r.level(ms + 10, incoming) < kInaudible
                   || r.level(ms + 20, incoming) < kInaudible))
            ++ms;
        if (ms + 100 >= r.tones.size()) {
            *error = QStringLiteral("take %1 was not heard").arg(cut);
            return {};
        }
        std::size_t take = ms;
        while (take > 0 && ms - take < 100 && r.level(take - 1, outgoing) < 0.9 * kFull)
            --take;

        TakeReading reading;
        reading.takeMs = take;
        const std::size_t from = 48 * (take > 5 ? take - 5 : 0);
        const std::size_t rampEnd = std::min(frames, 48 * (take + 25));
        const std::size_t to = std::min(frames, 48 * (take + 60));
        std::size_t gap = 0;
        for (std::size_t i = from + 1; i < to; ++i) {
            const float step = std::abs(samples[2 * i] - samples[2 * i - 2]);
            if (i < rampEnd && step > reading.step) {
                reading.step = step;
                reading.stepMs = toMs(i);
            }
            gap = std::abs(samples[2 * i]) < kSilent ? gap + 1 : 0;
            if (gap > reading.hole) {
                reading.hole = gap;
                reading.holeEnd = i;
            }
        }
        for (std::size_t at = take + 1; at < std::min(r.tones.size(), take + 60); ++at)
            reading.unreadable += r.readable(at) ? 0 : 1;
        auto sounds = [&](std::size_t at) {
            return r.readable(at) && r.level(at, outgoing) >= kInaudible;
        };
        reading.goneMs = goneAfter(take, r.tones.size(), sounds) - take;
        readings.push_back(reading);
        while (ms < r.tones.size()
               && (r.level(ms, incoming) < 0.9 * kFull || r.level(ms, outgoing) >= kInaudible))
            ++ms;
    }
    return readings;
}

// Holes and skips over a whole recording from `fromMs` on.
struct SpanReading {
    std::size_t hole = 0;
    std::size_t holeEnd = 0;
    int holesOver2Ms = 0;
    int unreadable = 0;
    // Each hole longer than 2 ms: its first frame and its length.
    std::vector<std::pair<std::size_t, std::size_t>> holes;
    // The first unreadable windows, in ms.
    std::vector<std::size_t> unreadableAt;
};

// Where a span's longest hole and first unreadable windows lie, when it has any.
void printSpan(const char* name, int iteration, const Recording& r, std::size_t fromMs,
               const SpanReading& span) {
    if (span.hole <= 1 && span.unreadable == 0)
        return;
    QStringList unreadable;
    for (const std::size_t ms : span.unreadableAt)
        unreadable << QString::number(ms);
    std::fprintf(stderr,
                 "run %d %s, read from %zu ms to %.0f ms: longest hole %.2f ms ending at %.2f ms; "
                 "unreadable at %s ms\n",
                 iteration, name, fromMs, toMs(r.samples.size() / 2), toMs(span.hole),
                 toMs(span.holeEnd), qPrintable(unreadable.join(QLatin1Char(' '))));
}

SpanReading readSpan(const Recording& r, std::size_t fromMs) {
    SpanReading reading;
    const std::size_t frames = r.samples.size() / 2;
    std::size_t gap = 0;
    for (std::size_t i = 48 * fromMs; i < frames; ++i) {
        const bool silent = std::abs(r.samples[2 * i]) < kSilent;
        if (!silent && gap > kHoleFrames) {
            ++reading.holesOver2Ms;
            reading.holes.emplace_back(i - gap, gap);
        }
        gap = silent ? gap + 1 : 0;
        if (gap > reading.hole) {
            reading.hole = gap;
            reading.holeEnd = i;
        }
    }
    for (std::size_t ms = fromMs; ms < r.residuals.size(); ++ms)
        if (!r.readable(ms) && ++reading.unreadable <= 20)
            reading.unreadableAt.push_back(ms);
    return reading;
}

DeckSource fileSource(const QString& path) {
    DeckSource source;
    source.path = path;
    return source;
}

double median(std::vector<double> values) {
    if (values.empty())
        return -1.0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

// Plays the cuts on a real program player into the sink while it is recorded. Returns the
// recording, or an empty one with `error` set; `ranMs` is how long the takes ran.
std::vector<float> playCuts(const QString (&clips)[2], MonitorRecorder& recorder, qint64* ranMs,
                            QString* error) {
    QWidget program;
    QWidget monitor;
    DualDeckPlayer player(&program, &monitor, false, nullptr);
    auto poll = [&] { player.processBusMessages(); };
    std::vector<float> samples;
    if (!player.isAvailable()
        || !pollUntil(poll, [&] { return player.programAudioOutputReady(); })) {
        *error = QStringLiteral("the player or its program output is not available");
    } else if (!recorder.start()) {
        *error = QStringLiteral("the recorder did not start");
    } else {
        QElapsedTimer ran;
        ran.start();
        bool cued = player.cue(fileSource(clips[0]));
        for (int take = 0; take <= kCuts && cued; ++take) {
            cued = pollUntil(
                       poll,
                       [&] { return player.cueStatus() != DualDeckPlayer::CueStatus::Preparing; })
                   && player.cueStatus() == DualDeckPlayer::CueStatus::Ready
                   && player.takeCue(false, 1.0f, nullptr) && player.play()
                   && (take == kCuts || player.cue(fileSource(clips[(take + 1) % 2])))
                   && pollUntil(poll, [&] { return player.positionMs() > 400; });
            if (!cued)
                *error = QStringLiteral("take %1 did not cue, take or play").arg(take);
        }
        samples = recorder.take();
        *ranMs = ran.elapsed();
        if (!cued)
            samples.clear();
    }
    player.requestShutdown();
    pollUntil({}, [&] { return player.shutdownComplete(); });
    return samples;
}

// The peer: a sine of the same level straight into the sink for `ms`, recorded the same way.
std::vector<float> playPeer(qint64 ms, MonitorRecorder& recorder, QString* error) {
    const QByteArray description =
        QStringLiteral(
            "audiotestsrc wave=sine freq=440 volume=0.125 ! "
            "audio/x-raw,rate=48000,channels=2,format=F32LE ! pulsesink device=%1")
            .arg(sinkName())
            .toUtf8();
    GError* parseError = nullptr;
    GstElement* pipeline = gst_parse_launch(description.constData(), &parseError);
    if (!pipeline) {
        *error = QStringLiteral("the peer pipeline: %1")
                     .arg(QString::fromUtf8(parseError ? parseError->message : "?"));
        g_clear_error(&parseError);
        return {};
    }
    g_clear_error(&parseError);
    std::vector<float> samples;
    if (!recorder.start()) {
        *error = QStringLiteral("the recorder did not start");
    } else if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        *error = QStringLiteral("the peer pipeline did not play");
    } else {
        QElapsedTimer played;
        played.start();
        pollUntil(
            {}, [&] { return played.elapsed() >= ms; }, int(ms) + 60000);
        samples = recorder.take();
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return samples;
}

void BM_QuickTakes(benchmark::State& state) {
    if (!qEnvironmentVariableIsSet("PULSE_SERVER")) {
        state.SkipWithError("PulseAudio is not running (PULSE_SERVER is not set)");
        return;
    }
    const QString clips[2] = {makeClip(QStringLiteral("red-440.avi"), QColor(255, 0, 0), 440, 6),
                              makeClip(QStringLiteral("blue-880.avi"), QColor(0, 0, 255), 880, 6)};
    if (clips[0].isEmpty() || clips[1].isEmpty()) {
        state.SkipWithError("the clips could not be made");
        return;
    }
    const OutputWarnings warnings;
    std::vector<double> gone;
    double holeMax = 0.0;
    int holesOver2Ms = 0;
    float stepMax = 0.0f;
    int unreadableSum = 0;
    int unreadableMax = 0;
    SpanReading whole;
    SpanReading peer;
    double ranSeconds = 0.0;
    int iteration = 0;
    for (auto _ : state) {
        ++iteration;
        QString error;
        qint64 ranMs = 0;
        MonitorRecorder recorder(sinkName());
        const Recording takes(playCuts(clips, recorder, &ranMs, &error));
        const std::vector<TakeReading> readings =
            error.isEmpty() ? readTakes(takes, kCuts, &error) : std::vector<TakeReading>();
        if (!error.isEmpty()) {
            state.SkipWithError(qPrintable(error));
            break;
        }
        state.SetIterationTime(double(ranMs) / 1000.0);
        ranSeconds += double(ranMs) / 1000.0;
        for (std::size_t cut = 0; cut < readings.size(); ++cut) {
            const TakeReading& take = readings[cut];
            gone.push_back(double(take.goneMs));
            holeMax = std::max(holeMax, toMs(take.hole));
            holesOver2Ms += take.hole > kHoleFrames ? 1 : 0;
            stepMax = std::max(stepMax, take.step);
            unreadableSum += take.unreadable;
            unreadableMax = std::max(unreadableMax, take.unreadable);
            if (take.hole <= kHoleFrames && take.step <= kClick && take.goneMs <= kGoneMs
                && take.unreadable == 0)
                continue;
            const std::size_t at =
                take.hole > kHoleFrames ? take.holeEnd - take.hole : 48 * take.takeMs;
            std::fprintf(stderr,
                         "run %d take %zu at %zu ms: hole %.2f ms ending %.2f ms after the take, "
                         "step %.4f %.2f ms after, gone after %zu ms, %d ms unreadable; the "
                         "output warned: %s\n",
                         iteration, cut + 1, take.takeMs, toMs(take.hole),
                         toMs(take.holeEnd) - double(take.takeMs), double(take.step),
                         take.stepMs - double(take.takeMs), take.goneMs, take.unreadable,
                         qPrintable(warnings.around(recorder.frameTimeNs(at), 300)));
        }
        const std::size_t takesFrom = takes.firstFull() + kWindow / kHop;
        const SpanReading span = readSpan(takes, takesFrom);
        printSpan("takes", iteration, takes, takesFrom, span);
        whole.hole = std::max(whole.hole, span.hole);
        whole.holesOver2Ms += span.holesOver2Ms;
        whole.unreadable += span.unreadable;

        MonitorRecorder peerRecorder(sinkName());
        const Recording peerRecording(playPeer(ranMs, peerRecorder, &error));
        const std::size_t peerFrom = peerRecording.firstFull() + kWindow / kHop;
        if (!error.isEmpty() || peerFrom >= peerRecording.tones.size()) {
            state.SkipWithError(error.isEmpty() ? "the peer's tone never played in full"
                                                : qPrintable(error));
            break;
        }
        const SpanReading peerSpan = readSpan(peerRecording, peerFrom);
        printSpan("peer", iteration, peerRecording, peerFrom, peerSpan);
        peer.hole = std::max(peer.hole, peerSpan.hole);
        peer.holesOver2Ms += peerSpan.holesOver2Ms;
        peer.unreadable += peerSpan.unreadable;
        for (const auto& [first, length] : peerSpan.holes)
            std::fprintf(stderr, "run %d peer at %.0f ms: hole %.2f ms; the output warned: %s\n",
                         iteration, toMs(first), toMs(length),
                         qPrintable(warnings.around(peerRecorder.frameTimeNs(first), 300)));
    }
    state.counters["takes"] = double(gone.size());
    state.counters["run_s"] = ranSeconds;
    state.counters["hole_max_ms"] = holeMax;
    state.counters["holes_over_2ms"] = holesOver2Ms;
    state.counters["gone_median_ms"] = median(gone);
    state.counters["gone_max_ms"] =
        gone.empty() ? -1.0 : *std::max_element(gone.begin(), gone.end());
    state.counters["step_max"] = double(stepMax);
    state.counters["unreadable_sum"] = unreadableSum;
    state.counters["unreadable_max"] = unreadableMax;
    state.counters["whole_hole_ms"] = toMs(whole.hole);
    state.counters["whole_holes_over_2ms"] = whole.holesOver2Ms;
    state.counters["whole_unreadable"] = whole.unreadable;
    state.counters["peer_hole_ms"] = toMs(peer.hole);
    state.counters["peer_holes_over_2ms"] = peer.holesOver2Ms;
    state.counters["peer_unreadable"] = peer.unreadable;
}
BENCHMARK(BM_QuickTakes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    return bench::runWidgetBenchmarks(argc, argv);
}
