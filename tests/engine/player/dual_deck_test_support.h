#pragma once

// Helpers of the program player tests: generated media, polling, an element whose stop can be
// held or refused, and tone analysis.

#include <QColor>
#include <QImage>
#include <QString>

#include <functional>
#include <vector>

typedef struct _GstElement GstElement;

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

// Records what plays on a PulseAudio sink's monitor.
class MonitorRecorder {
public:
    explicit MonitorRecorder(const QString& sink);
    ~MonitorRecorder();
    bool start();
    // Interleaved stereo 48 kHz samples recorded so far (drains the recorder).
    std::vector<float> take();

private:
    GstElement* pipeline_ = nullptr;
    GstElement* sink_ = nullptr;
};

// Per window of `windowFrames`, the dominant of `frequencies` (index), or -1 for silence.
std::vector<int> dominantTones(const std::vector<float>& interleaved,
                               const std::vector<double>& frequencies, std::size_t windowFrames);

}  // namespace tavrin::test::player
