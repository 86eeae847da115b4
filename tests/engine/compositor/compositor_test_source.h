#pragma once

// An appsrc ! appsink pipeline that feeds test frames to the program compositor, plus helpers
// that read the composed picture back.

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>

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
    // One NV12 frame: Y everywhere, chroma from `chroma(chromaX)` (Cb, Cr) on every row.
    bool pushNv12(uint8_t y, const std::function<std::pair<uint8_t, uint8_t>(int chromaX)>& chroma);

private:
    GstElement* pipeline_ = nullptr;
    GstElement* appsrc_ = nullptr;
    GstElement* appsink_ = nullptr;
    QString caps_;
    quint64 frames_ = 0;
};

// Waits until two more pictures have been rendered (so the newest one reflects every change
// made before the call) and returns the newest one; a null image when none came.
QImage settledPicture(ProgramGpuCompositor& compositor);

// The largest channel difference between a pixel and a colour.
int colorDistance(QRgb pixel, QColor color);
