#pragma once

// Helpers of the program player tests: generated media, polling, an element whose stop can be
// held or refused, and tone analysis.

#include <QColor>
#include <QImage>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

typedef struct _GstElement GstElement;
class QProcess;

namespace tavrin::test::player {

// A clip made with ffmpeg in the scratch directory: `color` video (none when invalid) and a sine
// of `toneHz` (none when 0), `seconds` long. Empty when ffmpeg failed.
QString makeClip(const QString& name, QColor color, int toneHz, double seconds);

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

private:
    QString sink_;
    QString file_;
    std::unique_ptr<QProcess> process_;
    qint64 readBytes_ = 0;
};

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

}  // namespace tavrin::test::player
