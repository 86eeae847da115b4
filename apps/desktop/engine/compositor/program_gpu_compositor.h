#pragma once

#include "levels/level_ramp.h"
#include "levels/program_levels.h"

#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QWidget;
typedef struct _GstElement GstElement;

// The program compositor: the newest frame of program deck A and B and of the two DSK decks,
// drawn as two deck layers and two DSK layers over a background colour, with the item fade and
// fade to black, every 16 ms into a pool of six output pictures. Computed on the CPU; two
// presenters show the pictures in the program surface and the ON AIR monitor surface, and the
// program outputs and still capture read them from the pool. Layer opacities, the item fade and
// the fade to black may be ramps, evaluated at each rendered frame's time, so a fade runs on the
// compositor's thread whatever the thread that started it is doing.
class ProgramGpuCompositor {
public:
    using LevelRamp = tavrin::levels::LevelRamp;

    // A layer's opacity: its share of a crossfade times its own level, times the fade-out that
    // is written ahead for its item's end.
    struct LayerOpacity {
        LevelRamp mix = LevelRamp::constant(1.0f);
        LevelRamp level = LevelRamp::constant(1.0f);
        LevelRamp ending = LevelRamp::constant(1.0f);
        // Passes of a repeated item that take over from the level and the ending from their
        // start.
        tavrin::levels::PassFades passes;
        static LayerOpacity constant(float opacity) {
            LayerOpacity constant;
            constant.mix = LevelRamp::constant(opacity);
            return constant;
        }
        float at(int64_t timeNs) const {
            if (passes.covers(timeNs))
                return mix.at(timeNs) * passes.at(timeNs);
            return mix.at(timeNs) * level.at(timeNs) * ending.at(timeNs);
        }
    };

    // What the layers are at one time.
    struct Levels {
        int upperDeck = -1;
        float upperDeckOpacity = 1.0f;
        int lowerDeck = -1;
        float lowerDeckOpacity = 0.0f;
        int upperDsk = -1;
        float upperDskOpacity = 0.0f;
        int lowerDsk = -1;
        float lowerDskOpacity = 0.0f;
        float itemFade = 1.0f;
        float ftbCoverage = 0.0f;
    };

    // One rendered picture: when it was made (the time its levels were evaluated at), its levels
    // and its centre pixel (0xRRGGBB).
    struct RenderedFrame {
        quint64 number = 0;
        int64_t timeNs = 0;
        Levels levels;
        uint32_t centre = 0;
    };

    struct OutputGeometry {
        uint32_t width = 1920;
        uint32_t height = 1080;
    };

    struct Statistics {
        quint64 bytesUploaded = 0;
        quint64 inputTexturesAllocated = 0;
        // Frames of the Y'CbCr path, NV12 or planar I420.
        quint64 ycbcrFramesUploaded = 0;
        quint64 bgraFramesUploaded = 0;
        quint64 outputSlotStalls = 0;
        // Pictures actually composed; the other rendered frames repeat an unchanged picture.
        quint64 picturesComposed = 0;
    };

    // The surfaces may be null (no presentation there). Nothing runs before start(). The deck
    // layers, the item fade and fade to black are read from `levels`, the program's records that
    // its sound reads too; without them the compositor keeps records of its own.
    ProgramGpuCompositor(QWidget* programView, QWidget* monitorView, OutputGeometry geometry,
                         std::shared_ptr<tavrin::levels::ProgramLevels> levels = nullptr);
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

    bool setDskLayers(int upperDskDeck, float upperOpacity, int lowerDskDeck, float lowerOpacity);
    // The same, as ramps. Any thread.
    bool setDskLayerRamps(int upperDskDeck, const LayerOpacity& upper, int lowerDskDeck,
                          const LayerOpacity& lower);
    // The most recent rendered pictures (a few seconds' worth), oldest first, those after
    // `afterNumber` only. Any thread.
    std::vector<RenderedFrame> renderedFrames(quint64 afterNumber = 0) const;
    void setBackgroundColor(uint32_t rgb);
    // Shows the picture `delay` after its layers are set and its frames arrive (0: at once), so
    // that it leaves with sound that is played that much later. Rendered frames then carry the
    // time they show. Any thread.
    void setPresentationDelay(std::chrono::nanoseconds delay);
    std::chrono::nanoseconds presentationDelay() const;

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
