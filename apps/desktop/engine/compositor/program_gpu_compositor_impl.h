#pragma once

// State shared by the files of ProgramGpuCompositor (rendering, presentation, outputs).

#include "compositor/compositor_kernels.h"
#include "compositor/program_gpu_compositor.h"
#include "compositor/row_parallel_pool.h"
#include "frame/gpu_selection.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <gst/gst.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tavrin {
struct PresenterChannel;
class CompositorSurfaceView;
}  // namespace tavrin

struct ProgramGpuCompositor::Impl {
    using Clock = std::chrono::steady_clock;
    static constexpr int kOutputSlots = 6;
    static constexpr auto kRenderTick = std::chrono::milliseconds(16);

    struct Input {
        std::mutex mutex;
        // The newest frame that arrived: what readiness is judged by.
        GstSample* latest = nullptr;
        bool updatesEnabled = true;
        // While the picture is delayed: what arrived (a frame, or null where it was cleared) with
        // its arrival time, until it is due, and the frame that is due now.
        int64_t delayNs = 0;
        std::deque<std::pair<int64_t, GstSample*>> pending;
        GstSample* due = nullptr;
        ~Input();
        // Under `mutex`.
        void arrived(GstSample* sample);
        void setDelay(int64_t ns);
        GstSample* dueAt(int64_t timeNs);
    };

    struct Slot {
        GstElement* appsink = nullptr;
        std::shared_ptr<Input> input;
    };

    // The DSK layers and the background; the deck layers, the item fade and fade to black are
    // the program's records in `programLevels`, which keep their own times.
    struct LayerState {
        int upperDsk = -1;
        LayerOpacity upperDskOpacity = LayerOpacity::constant(0.0f);
        int lowerDsk = -1;
        LayerOpacity lowerDskOpacity = LayerOpacity::constant(0.0f);
        uint32_t background = 0;

        // The DSK fields of `levels` at `timeNs`.
        void apply(Levels& levels, int64_t timeNs) const;
    };
    // Rendered pictures kept for renderedFrames(): about 16 s at the render tick.
    static constexpr std::size_t kFrameRecords = 1024;

    struct PlaneShape {
        int width = 0;
        int height = 0;
        tavrin::compositor::PixelFormat format = tavrin::compositor::PixelFormat::Bgra;
    };

    // The render thread's cache of one input slot: the sample it last took and that frame,
    // prepared at output size.
    struct TextureInput {
        GstSample* sample = nullptr;
        // One more for every change of `sample`: what a composed picture is keyed by (a sample's
        // address may come back for another frame).
        quint64 generation = 0;
        std::vector<uint8_t> pixels;
        PlaneShape planes[3];
        bool ready = false;
        // The frame was taken but `pixels` do not hold it yet: it is prepared when a picture
        // needs it, straight into the output picture when it alone makes that picture.
        bool unprepared = false;
        // Opaque and covering the whole output once prepared.
        bool fillsOutput = false;
        double aspect = 16.0 / 9.0;
    };

    struct OutputSurface {
        // Width × height BGRA pixels. Allocated without being written, so starting the
        // compositor costs the starting thread no page faults; the render thread fills the
        // pool before its first frame.
        std::unique_ptr<uint8_t[]> composite;
        std::vector<uint8_t> alpha;  // empty while no output needs it
    };

    // What a composed picture was made of: the same again makes the same pixels.
    struct PictureKey {
        std::array<int, 4> slots{-1, -1, -1, -1};
        std::array<quint64, 4> inputs{};
        std::array<float, 4> gains{};
        float itemFade = 1.0f;
        float ftbVisible = 1.0f;
        uint32_t background = 0;
        bool alpha = false;
        bool operator==(const PictureKey&) const = default;
    };

    struct Output {
        const uint8_t* texture = nullptr;
        quint64 frameNumber = 0;
        // The frame number the pixels were composed at: an unchanged picture is published again
        // under a new frame number without being composed again.
        quint64 pictureNumber = 0;
        quint64 networkVideoGeneration = 0;
        quint64 deckLinkGeneration = 0;
        qint64 timecode = 0;
        std::shared_ptr<OutputSurface> surface;
        // Black all over: no layer drawn, on a black background.
        bool blank = false;
    };

    struct Presenter {
        QPointer<QWidget> surface;
        QPointer<tavrin::CompositorSurfaceView> view;
        std::shared_ptr<tavrin::PresenterChannel> channel;
        std::thread thread;
    };

    Impl(QWidget* programView, QWidget* monitorView, OutputGeometry geometry,
         std::shared_ptr<tavrin::levels::ProgramLevels> levels);
    ~Impl();

    int width() const { return int(geometry.width); }
    int height() const { return int(geometry.height); }
    std::size_t pictureBytes() const { return std::size_t(width()) * height() * 4; }

    bool start();
    bool fail(const QString& message);
    bool configure(int slot, GstElement* appsink);
    // Under `layerLock`, after each change of `layers`.
    void layersChanged();
    void setPresentationDelay(int64_t ns);
    bool setDskPair(int upperDsk, const LayerOpacity& upperOpacity, int lowerDsk,
                    const LayerOpacity& lowerOpacity);
    // The whole picture's levels at `timeNs`, with the DSK layers of `dsk`.
    Levels levelsAt(const LayerState& dsk, int64_t timeNs) const;
    std::shared_ptr<Input> inputOf(int slot) const;
    bool prepareShutdown();
    bool stop();
    void wakePresenters();

    void renderLoop();
    // Writes every picture of the output pool, so that no frame takes its page faults.
    void fillOutputPool();
    // Takes the texture's sample: false when it cannot be taken (the message is already
    // reported). Without `destination` the frame is only checked and left unprepared; with it,
    // the frame is prepared there.
    bool upload(int slot, TextureInput& texture, uint8_t* destination = nullptr);
    // Prepares the texture's frame into its own pixels if they do not hold it yet.
    void prepareTexture(int slot, TextureInput& texture);
    void reportUploadFailure(int slot, const QString& message);
    void recordFrame(quint64 number, int64_t timeNs, const Levels& levels,
                     const uint8_t* composite);
    std::shared_ptr<OutputSurface> freeSlot();
    // Publishes the picture shown now once more under a new frame number; false when there is
    // none.
    bool republish(int64_t shownNs, const Levels& levels, quint64 networkGeneration,
                   quint64 deckLinkGeneration, qint64 timecode);

    Output copyOutput(bool wait) const;
    void operatorMonitorLoop();
    void cameraLoop();
    // The return monitor and the virtual camera: an HD picture at a fixed rate while wanted.
    void hdReaderLoop(std::chrono::nanoseconds cycle, QImage& image, bool (*wanted)(),
                      bool (*publish)(const QImage&, quint64));
    void externalOutputLoop(bool deckLink);
    std::function<QImage()> captureStillFrame() const;

    void makeSurfaceViews();
    void updateSurfaces();
    void presenterLoop(int index);

    const OutputGeometry geometry;
    tavrin::GpuSelection gpu;

    std::atomic<bool> running{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> dskRenderError{false};
    std::atomic<quint64> renderedCount{0};
    std::atomic<quint64> bytesUploaded{0};
    std::atomic<quint64> inputTexturesAllocated{0};
    std::atomic<quint64> ycbcrFramesUploaded{0};
    std::atomic<quint64> bgraFramesUploaded{0};
    std::atomic<quint64> outputSlotStalls{0};
    std::atomic<quint64> picturesComposed{0};

    mutable std::mutex errorLock;
    QString errorText;

    const std::shared_ptr<tavrin::levels::ProgramLevels> programLevels;

    mutable std::mutex layerLock;
    LayerState layers;
    // The picture is shown this much after its layers were set and its frames arrived, so that
    // it leaves with the program sound, which the audio output plays that much after the decks
    // hand it over. 0: at once. Under `layerLock`, with the states not yet due.
    int64_t presentationDelayNs = 0;
    std::deque<std::pair<int64_t, LayerState>> pendingLayers;
    LayerState dueLayers;

    mutable std::mutex frameRecordLock;
    std::vector<RenderedFrame> frameRecords;  // a ring of kFrameRecords
    std::size_t nextFrameRecord = 0;
    std::array<Slot, 4> slots;

    std::array<TextureInput, 4> textures;   // render thread only
    std::optional<PictureKey> lastPicture;  // render thread only
    std::vector<std::shared_ptr<OutputSurface>> pool;
    std::unique_ptr<tavrin::RowParallelPool> rowPool;

    mutable std::mutex outputLock;
    Output output;
    // Told, under `outputLock`, of every newly composed picture and of the end of running: the
    // presenters wait on it rather than poll.
    std::condition_variable pictureComposed;

    std::unique_ptr<QTimer> surfaceTimer;
    std::array<Presenter, 2> presenters;
    std::thread renderThread;
    std::thread monitorThread;
    std::thread cameraThread;
    std::thread deckLinkThread;
    std::thread networkVideoThread;
};
