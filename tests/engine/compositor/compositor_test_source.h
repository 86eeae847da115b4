#pragma once

// An appsrc ! appsink pipeline that feeds test frames to the program compositor, plus helpers
// that read the composed picture back.

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class ProgramGpuCompositor;
typedef struct _GstElement GstElement;

class TestFrameSource {
public:
    // `caps`: a raw video caps string, e.g. "video/x-raw,format=BGRA,width=4,height=2".
    explicit TestFrameSource(const QString& caps);
    ~TestFrameSource();
    TestFrameSource(const TestFrameSource&) = delete;
    TestFrameSource& operator=(const TestFrameSource&) = delete;

    GstElement* appsink() const { return appsink_; }
    GstElement* pipeline() const { return pipeline_; }
    bool push(const QByteArray& bytes);
    // One frame filled by `pixel(x, y)`; BGRA caps only.
    bool pushBgra(const std::function<QColor(int x, int y)>& pixel);
    bool pushSolidBgra(QColor color) {
        return pushBgra([color](int, int) { return color; });
    }
    // One NV12 or I420 frame, as the caps say: Y everywhere, chroma from `chroma(chromaX)`
    // (Cb, Cr) on every row.
    bool pushYcbcr(uint8_t y,
                   const std::function<std::pair<uint8_t, uint8_t>(int chromaX)>& chroma);
    // How many of the frames pushed someone still holds; the count outlives the source.
    std::shared_ptr<const std::atomic<int>> liveFrames() const { return liveFrames_; }

private:
    GstElement* pipeline_ = nullptr;
    GstElement* appsrc_ = nullptr;
    GstElement* appsink_ = nullptr;
    QString caps_;
    quint64 frames_ = 0;
    std::shared_ptr<std::atomic<int>> liveFrames_ = std::make_shared<std::atomic<int>>(0);
};

// Waits until two more pictures have been rendered (so the newest one reflects every change
// made before the call) and returns the newest one; a null image when none came.
QImage settledPicture(ProgramGpuCompositor& compositor);

// The largest channel difference between a pixel and a colour.
int colorDistance(QRgb pixel, QColor color);
