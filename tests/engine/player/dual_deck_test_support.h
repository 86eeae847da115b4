#pragma once

// Helpers of the program player tests: generated media, polling, an element whose stop can be
// held or refused, and tone analysis.

#include <QColor>
#include <QImage>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <vector>

typedef struct _GstElement GstElement;
class QProcess;

namespace tavrin::test::player {

// A clip made with ffmpeg in the scratch directory: `color` video (none when invalid) and a sine
// of `toneHz` (none when 0), `seconds` long. Empty when ffmpeg failed.
QString makeClip(const QString& name, QColor color, int toneHz, double seconds);

// `wav` as an MP3 of variable bit rate named `name` in the scratch directory, written by the lame
// encoder (its own gapless tag) or by ffmpeg's muxer (the same tag under ffmpeg's name), as
// `encoder` ("lame" or "ffmpeg") says. Empty when the encoder failed.
QString makeVbrMp3(const QString& wav, const QString& name, const QString& encoder);

// Runs `poll` and the event loop every 10 ms until `done` answers true or `timeoutMs` passes.
bool pollUntil(const std::function<void()>& poll, const std::function<bool()>& done,
               int timeoutMs = 30000);

// The centre pixel's distance from `color` (largest channel difference).
int centreDistance(const QImage& picture, QColor color);

// An element added to a pipeline that holds (until released) or refuses its change to NULL.
class StopBlocker {
public:
    enum class Mode { Hold, Refuse };
    StopBlocker(GstElement* pipeline, Mode mode);
    ~StopBlocker();
    void release();
    bool entered() const;

    struct State;

private:
    State* state_;
};

// What the program output's sink and mixer warn about while it lives (clock corrections,
// underflows, late buffers), each with its time, so that a hole found in a recording can be told
// beside what the output said around then.
//
// It also watches whether the machine runs this process at all: a thread of real-time priority
// on each allowed processor wakes every millisecond and notes each wake-up that came late. Above
// every thread of the product and the sound server, such a watch waits only when the host does
// not run its processor (a virtual machine's processor taken away, say) or the kernel itself holds
// it. A thread of the sound's path woken onto such a processor waits as long; once the output's
// buffer and the sound server's queue have run out, the server plays silence and says so (an
// underflow). hostStallExplaining tells such a hole from one the product made.

// What the watch and the output's warnings saw, on the clock of gst_util_get_timestamp().
struct StallEvidence {
    struct Stall {
        qint64 fromNs = 0;
        qint64 toNs = 0;
        int processor = 0;
        // What the kernel counted for the processor around the stall, for the report (may be
        // empty).
        QString account;
    };
    std::vector<Stall> stalls;
    // When the sound server reported that the output ran dry.
    std::vector<qint64> underflowsNs;
    // The processors watched; 0 when the watch could not run at real-time priority everywhere
    // (its late wake-ups then say no more than that the test was busy).
    int processors = 0;
};

// A stop of the whole machine: every watched processor stalled together this long.
inline constexpr int kMachineStallMs = 60;
// A stall of one processor explains a hole that begins at most this long after the stall began:
// the output's buffer (60 ms) and the sound server's queue run out in that time.
inline constexpr int kStallLeadMs = 150;
// ... and that ends no more than this long after the stall ended (the thread that was held runs
// again and writes), and is no longer than the stall by more than this.
inline constexpr int kStallTailMs = 20;
// How well a recording's times are known against the clock (the recorder's latency and its first
// poll): an underflow reported this close to a hole's ends counts as inside it.
inline constexpr int kHeardTimeSlackMs = 20;

// Whether the host, not the product, explains sound broken from `fromNs` to `toNs` (when it was
// heard), and how; empty when nothing does. Either
// - every watched processor stalled together for kMachineStallMs or longer, from at most 400 ms
//   before the sound broke to 100 ms after (the output then renders on without the audio of that
//   time), or
// - the output starved beside a stall that explains it: the sound server reported an underflow
//   inside the hole, and one processor was not run from at most kStallLeadMs before the hole
//   began until no earlier than kStallTailMs before it ended, the hole no longer than that stall
//   plus kStallTailMs.
// Sound at the wrong level with no underflow, a hole that outlasts its stall, and a hole with no
// stall beside it are never explained.
QString hostStallExplaining(const StallEvidence& evidence, qint64 fromNs, qint64 toNs);

class OutputWarnings {
public:
    OutputWarnings();
    ~OutputWarnings();
    OutputWarnings(const OutputWarnings&) = delete;
    OutputWarnings& operator=(const OutputWarnings&) = delete;

    // The warnings logged within `spanMs` of `atNs` (a gst_util_get_timestamp() time), one line
    // each with its distance from `atNs`, and the stalls of the process seen then; "none" when
    // there were none.
    QString around(qint64 atNs, int spanMs) const;

    // What the watch and the output's warnings saw so far.
    StallEvidence evidence() const;

    // hostStallExplaining over what was seen so far, for sound broken from `fromNs` to `toNs`.
    QString hostStallAround(qint64 fromNs, qint64 toNs) const;

    struct State;

private:
    // Never freed: GStreamer may still be calling the log function with it on another thread
    // after the function is removed. The destructor retires it and frees what it holds.
    State* state_;
};

// Records what plays on a PulseAudio sink's monitor. The recorder is a child process (parec), so
// a starved test process can neither drop nor reorder what the sink really played: the server
// keeps the audio until the recorder reads it.
class MonitorRecorder {
public:
    explicit MonitorRecorder(const QString& sink);
    ~MonitorRecorder();
    // Starts recording; true once the recorder has received its first audio from the server.
    bool start();
    // Interleaved stereo 48 kHz samples recorded so far (drains the recorder).
    std::vector<float> take();
    // About when the recording's first frame played (gst_util_get_timestamp()), and so when
    // frame `frame` of it did.
    qint64 frameTimeNs(std::size_t frame) const;

private:
    QString sink_;
    QString file_;
    std::unique_ptr<QProcess> process_;
    qint64 readBytes_ = 0;
    qint64 startedNs_ = 0;
};

// Appends what `recorder` has recorded since it was last drained to `into`.
void drain(MonitorRecorder& recorder, std::vector<float>& into);

// A run of silence in a recording: where it starts and how long it is, in frames.
struct Hole {
    std::size_t frame = 0;
    std::size_t frames = 0;
};

// The longest silence the program output may hold where sound must be: 2 ms at 48 kHz.
inline constexpr std::size_t kLongestSilenceFrames = 96;

// Every run of silence (below -80 dBFS on the left channel) longer than kLongestSilenceFrames in
// frames [fromFrame, toFrame) of interleaved stereo, for a stretch where sound must be: a tone
// above -60 dBFS is never that long below -80 dBFS.
std::vector<Hole> findHoles(const std::vector<float>& interleaved, std::size_t fromFrame,
                            std::size_t toFrame);

// Excuses sound broken over frames [fromFrame, toFrame) of `recorder`'s recording when what
// `warnings` saw shows the host made it (hostStallAround): prints one line "EXCUSED <unit> <test
// function>: <what> from <ms> to <ms> of the recording; <the stop>" on standard output, which the
// test command's summary lists, and answers true. The test goes on judging everything else.
bool excuseBrokenSound(const OutputWarnings& warnings, const MonitorRecorder& recorder,
                       std::size_t fromFrame, std::size_t toFrame, const QString& what);

// The holes of a recording judged: those a stall of the host excuses (each printed as
// excuseBrokenSound does), and the others described for a failure with what the output warned
// around each; `failure` is empty when every hole was excused. `offsetFrames` is where the
// recording that `holes` were read from begins in `recorder`'s.
struct HoleJudgement {
    std::vector<Hole> excused;
    QString failure;
};
HoleJudgement judgeHoles(const std::vector<Hole>& holes, const OutputWarnings& warnings,
                         const MonitorRecorder& recorder, const QString& what,
                         std::size_t offsetFrames = 0);

// Whether a stall of the host excuses the sound broken from `fromMs` to `toMs` of a recording
// (printing the excuse), for readings that find holes in levels.
using HoleExcuse = std::function<bool(double fromMs, double toMs)>;
HoleExcuse holeExcuse(const OutputWarnings& warnings, const MonitorRecorder& recorder,
                      const QString& what);

// Per window of `windowFrames`, the dominant of `frequencies` (index), or -1 for silence.
std::vector<int> dominantTones(const std::vector<float>& interleaved,
                               const std::vector<double>& frequencies, std::size_t windowFrames);

// Every `hopFrames`, the peak amplitudes of two tones in the `windowFrames` from there (left
// channel), fitted together so that neither leaks into the other.
struct ToneAmplitudes {
    double first = 0.0;
    double second = 0.0;
};
std::vector<ToneAmplitudes> toneAmplitudes(const std::vector<float>& interleaved, double first,
                                           double second, std::size_t windowFrames,
                                           std::size_t hopFrames);

// Every `hopFrames`, how much of the `windowFrames` from there (left channel, RMS) two tones
// whose amplitudes change linearly cannot explain: near zero through clean ramps, high where the
// audio skips or breaks.
std::vector<double> toneResiduals(const std::vector<float>& interleaved, double first,
                                  double second, std::size_t windowFrames, std::size_t hopFrames);

// Every `hopFrames`, the phase (radians, against the recording's first frame) of the tone at
// `first` in the `windowFrames` from there (left channel), fitted as toneResiduals fits it. A
// tone that plays on keeps its phase; a skip of k samples turns it by 2 pi first k / 48000.
std::vector<double> tonePhases(const std::vector<float>& interleaved, double first, double second,
                               std::size_t windowFrames, std::size_t hopFrames);

// Where a sound that `sounds` reads per millisecond has gone after `take`: the first millisecond
// from there that starts 10 ms without it, looked for up to 300 ms after the take and within
// `size` milliseconds.
std::size_t goneAfter(std::size_t take, std::size_t size,
                      const std::function<bool(std::size_t)>& sounds);

// The largest step between neighbouring samples (left channel) over frames [from, to).
double largestStep(const std::vector<float>& interleaved, std::size_t fromFrame,
                   std::size_t toFrame);

// largestStep over frames [fromFrame, toFrame), leaving out the excused holes `excused` (in the
// order of the recording) and 5 ms at either edge of each: the steps there are the machine's
// stop, not the product's.
double largestStepBeside(const std::vector<float>& interleaved, std::size_t fromFrame,
                         std::size_t toFrame, const std::vector<Hole>& excused);

// A linear fade read from per-block levels of one tone (blocks of `blockMs`), from `full` to
// silence (falling) or from silence to `full` (rising), expected to last `durationMs`. The fade is
// placed by where it passes half its range, so the recording's own latency does not count.
struct FadeReading {
    bool found = false;
    // Block-time positions in ms: where the fade passes half, where it starts and ends by its
    // expected length, and where the level reached silence (falling) or full (rising).
    double halfMs = -1.0;
    double startMs = -1.0;
    double endMs = -1.0;
    double reachedMs = -1.0;
    // The largest difference between a block's level and the curve, in dB, over the blocks the
    // curve puts within `rangeDb` of full, leaving out differences that the fade running up to
    // `timingMs` (at least a block) early or late would make.
    double worstDb = 0.0;
    double worstAtMs = -1.0;
    // Holes: runs of blocks far below the curve after which the sound comes back on it, and
    // silences of any length with the sound well up on both sides; [from, to) in ms. Those that
    // `excuse` (a stall of the host) excuses are left out of the reading; the others are
    // read like every other block, and without an excuse every hole is.
    std::vector<std::pair<double, double>> excusedHoles;
    std::vector<std::pair<double, double>> countedHoles;
};
FadeReading readLinearFade(const std::vector<double>& levels, double blockMs, double full,
                           double durationMs, bool rising, std::size_t fromBlock = 0,
                           double rangeDb = 30.0, double timingMs = 0.0,
                           const HoleExcuse& excuse = {});

// largestStepBeside over [fromMs, toMs) of 48 kHz frames, the fade's excused holes and
// `excused`, holes excused in the samples.
double largestStepBesideExcusedHoles(const std::vector<float>& interleaved, double fromMs,
                                     double toMs, const FadeReading& fade,
                                     const std::vector<Hole>& excused = {});

// Per block of `blockFrames`, the level of the tone at `hz` (left channel), fitted together with
// one at `otherHz` that may be present too.
std::vector<double> toneLevels(const std::vector<float>& interleaved, double hz, double otherHz,
                               std::size_t blockFrames);

}  // namespace tavrin::test::player
