#pragma once

#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class QWidget;
typedef struct _GstElement GstElement;

// The program compositor: the newest frame of program deck A and B and of the two DSK decks,
// drawn as two deck layers and two DSK layers over a background colour, with the item fade and
// fade to black, every 16 ms into a pool of six output pictures. Computed on the CPU; two
// presenters show the pictures in the program surface and the ON AIR monitor surface, and the
// program outputs and still capture read them from the pool.
class ProgramGpuCompositor {
public:
    struct OutputGeometry {
        uint32_t width = 1920;
        uint32_t height = 1080;
    };

    struct Statistics {
        quint64 bytesUploaded = 0;
        quint64 inputTexturesAllocated = 0;
        quint64 nv12FramesUploaded = 0;
        quint64 bgraFramesUploaded = 0;
        quint64 outputSlotStalls = 0;
    };

    // The surfaces may be null (no presentation there). Nothing runs before start().
    ProgramGpuCompositor(QWidget* programView, QWidget* monitorView, OutputGeometry geometry);
    ~ProgramGpuCompositor();
    ProgramGpuCompositor(const ProgramGpuCompositor&) = delete;
    ProgramGpuCompositor& operator=(const ProgramGpuCompositor&) = delete;

    // GUI thread. False after a failure; takeRuntimeError() then holds the message.
    bool start();
    bool isAvailable() const;

    // Connects program deck 0/1 or DSK deck 0/1 to an appsink; `pipeline` is not used.
    bool configureDeckInput(int deck, GstElement* pipeline, GstElement* appsink);
    bool tryConfigureDeckInput(int deck, GstElement* pipeline, GstElement* appsink);
    bool configureDskInput(int dskDeck, GstElement* pipeline, GstElement* appsink);

    bool setDeckLayers(int upperDeck, float upperOpacity, int lowerDeck, float lowerOpacity);
    bool setDskLayers(int upperDskDeck, float upperOpacity, int lowerDskDeck, float lowerOpacity);
    void setItemFadeProgress(float progress);
    void setFtbCoverage(float coverage);
    void setBackgroundColor(uint32_t rgb);

    void clearDeckFrame(int deck);
    void setDeckFrameUpdatesEnabled(int deck, bool enabled);
    bool suspendDeckFrameUpdatesAndClear(int deck);
    bool deckFrameReady(int deck) const;
    void clearDskFrame(int dskDeck);
    bool dskFrameReady(int dskDeck) const;

    bool takeDskRenderError();
    // Swaps `text` with the stored error text; true when the text handed out is not empty.
    bool takeRuntimeError(QString& text);

    quint64 presentedFrameCount() const;
    quint64 renderedFrameCount() const;
    Statistics statistics() const;

    // A function that reads back the newest picture at the time of this call, however much later
    // it runs; empty before the first picture. It keeps that picture's output slot busy while it
    // (or a copy) lives.
    std::function<QImage()> captureStillFrame() const;

    bool prepareShutdown();
    // Any thread; joins every thread of the compositor.
    bool stop();

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};
