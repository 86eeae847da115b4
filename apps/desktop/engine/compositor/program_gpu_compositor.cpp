/*
 * Composes the program picture on the CPU from two decks and two DSK decks, tick by tick.
 * GStreamer callbacks store each input's newest sample; the render thread takes the samples due at
 * the shown time, converts them into output-sized layers, blends these into a free pool slot and
 * publishes it in `output` under outputLock. layerLock guards the layer state and the input slots,
 * each input's own mutex its samples. Under a presentation delay, samples and layer states wait in
 * queues stamped with their arrival times. Inputs can be configured only after start();
 * prepareShutdown() detaches them and stop() joins the threads.
 */
#include "compositor/program_gpu_compositor.h"

#include "compositor/compositor_gpu_adapter.h"
#include "compositor/compositor_surface_view.h"
#include "compositor/program_gpu_compositor_impl.h"
#include "compositor/program_output_services.h"
#include "frame/system_load_compositor_activity.h"
#include "platform/gpu/gpu_devices.h"

#include <QThread>
#include <QtDebug>

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

using namespace tavrin;
using namespace tavrin::programOutputs;

namespace {

float clampUnit(float value) {
    // NaN counts as 0: a broken fade value must not make the picture disappear into undefined.
    return std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f);
}

// A layer is drawn only with a deck assigned and an opacity above zero. A fully transparent one
// stays out of the picture key, so its new frames cause no new composition.
bool effective(int deck, float opacity) {
    return deck >= 0 && opacity > 0.0f;
}

// Limits both ends to 0..1 and raises a negative duration to 0, so a ramp of -5 ns is kept as one
// of 0 ns.
ProgramGpuCompositor::LevelRamp clampRamp(ProgramGpuCompositor::LevelRamp ramp) {
    ramp.from = clampUnit(ramp.from);
    ramp.to = clampUnit(ramp.to);
    ramp.durationNs = std::max<int64_t>(ramp.durationNs, 0);
    return ramp;
}

ProgramGpuCompositor::LayerOpacity clampOpacity(const ProgramGpuCompositor::LayerOpacity& opacity) {
    return {clampRamp(opacity.mix), clampRamp(opacity.level), clampRamp(opacity.ending),
            opacity.passes};
}

// Pulls one sample and makes it the input's newest. `data` is the heap-held shared_ptr from
// configure(), so the Input stays alive for a running callback even after its slot has been given
// to another one.
GstFlowReturn receive(GstAppSink* appsink, gpointer data, bool preroll) {
    const auto& input = *static_cast<std::shared_ptr<ProgramGpuCompositor::Impl::Input>*>(data);
    GstSample* sample =
        preroll ? gst_app_sink_pull_preroll(appsink) : gst_app_sink_pull_sample(appsink);
    // One reference has to go in either case: the new sample if it is refused, or the old `latest`
    // if the new one takes its place. It is released after the lock has been left.
    GstSample* released = sample;
    {
        std::lock_guard lock(input->mutex);
        if (sample && input->updatesEnabled) {
            released = input->latest;
            input->latest = sample;
            input->arrived(sample);
        }
    }
    if (released)
        gst_sample_unref(released);
    // A refused or null sample still returns OK, because an error result would travel upstream and
    // stop the stream.
    return GST_FLOW_OK;
}

GstFlowReturn prerollReady(GstAppSink* appsink, gpointer data) {
    return receive(appsink, data, true);
}

GstFlowReturn sampleReady(GstAppSink* appsink, gpointer data) {
    return receive(appsink, data, false);
}

// Destroy notify of the reference made in configure(). GStreamer calls it when the callbacks are
// replaced or the appsink is finalised, which ends the callbacks' hold on the Input.
void deleteInputReference(gpointer data) {
    delete static_cast<std::shared_ptr<ProgramGpuCompositor::Impl::Input>*>(data);
}

// Empty callbacks are set before the reference is dropped, so an appsink that lives on in its
// pipeline no longer delivers into the old Input. The pointer is cleared, so a second call does
// nothing.
void detachAppsink(GstElement*& appsink) {
    if (!appsink)
        return;
    GstAppSinkCallbacks none = {};
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &none, nullptr, nullptr);
    gst_object_unref(appsink);
    appsink = nullptr;
}

// Empties an input. Under a delay arrived(nullptr) queues the emptying, so the picture disappears
// at its own time rather than at once. `disableUpdates` takes effect under the same lock, so no
// sample can slip in between the two.
void dropSample(ProgramGpuCompositor::Impl::Input& input, bool disableUpdates) {
    GstSample* released = nullptr;
    {
        std::lock_guard lock(input.mutex);
        std::swap(released, input.latest);
        input.arrived(nullptr);
        if (disableUpdates)
            input.updatesEnabled = false;
    }
    if (released)
        gst_sample_unref(released);
}

// Turns a failed thread start into false and a text, so that start() can choose between giving up
// and going on without that worker.
template <typename Thread>
bool launch(std::thread& thread, Thread body, QString* error) {
    try {
        thread = std::thread(std::move(body));
        return true;
    } catch (const std::system_error& e) {
        *error = QString::fromLocal8Bit(e.what());
        return false;
    }
}

}  // namespace

// Held pictures and states beyond this are shown at once: a bound, never reached at a sane delay.
constexpr std::size_t kMaxPending = 256;

// setDelay(0) releases the held-back samples and `due`; `latest` owns a separate reference and is
// released on its own.
ProgramGpuCompositor::Impl::Input::~Input() {
    setDelay(0);
    if (latest)
        gst_sample_unref(latest);
}

// Queues a sample, or null for an emptied input, with its arrival time. The caller holds the
// input's mutex. Without a delay nothing is queued, since dueAt() then returns `latest` directly.
void ProgramGpuCompositor::Impl::Input::arrived(GstSample* sample) {
    if (delayNs <= 0)
        return;
    const int64_t now = tavrin::levels::rampClockNowNs();
    // The queue takes its own reference, apart from the one `latest` owns. When a 257th entry
    // arrives, the oldest is made due at once, whatever the delay says.
    pending.emplace_back(now, sample ? gst_sample_ref(sample) : nullptr);
    // What is due is let go here too, so an input that is not drawn (a hidden standby) holds
    // no more than the delay's worth of frames.
    dueAt(pending.size() > kMaxPending ? pending.front().first : now - delayNs);
}

// Changes how long samples are held back; the input's mutex must be held while others can reach
// it. From one delay to another the queue stays, because entries carry arrival times and simply
// become due earlier or later. Going to zero releases all that is held, and `latest` shows again.
void ProgramGpuCompositor::Impl::Input::setDelay(int64_t ns) {
    if (ns == delayNs)
        return;
    if (delayNs <= 0 && latest)
        // What shows now stays until the first frame that arrives is due.
        due = gst_sample_ref(latest);
    delayNs = ns;
    if (delayNs > 0)
        return;
    for (auto& [at, sample] : pending)
        if (sample)
            gst_sample_unref(sample);
    pending.clear();
    if (due)
        gst_sample_unref(due);
    due = nullptr;
}

// Returns the sample that shows at `timeNs`. It is borrowed: a caller that keeps it needs its own
// reference before unlocking. Entries whose time has come pass through `due`, each releasing the
// one before. With entries at 100, 140 and 180 and a time of 150, the one from 140 ends up in
// `due` and 180 stays queued. A null entry makes the result null.
GstSample* ProgramGpuCompositor::Impl::Input::dueAt(int64_t timeNs) {
    if (delayNs <= 0)
        return latest;
    while (!pending.empty() && pending.front().first <= timeNs) {
        if (due)
            gst_sample_unref(due);
        due = pending.front().second;
        pending.pop_front();
    }
    return due;
}

// programLevels is never null: without one from the caller a private object is made. The channels
// exist from here on, so presentedFrameCount() can be called before start().
ProgramGpuCompositor::Impl::Impl(QWidget* programView, QWidget* monitorView,
                                 OutputGeometry outputGeometry,
                                 std::shared_ptr<tavrin::levels::ProgramLevels> levels)
    : geometry(outputGeometry),
      programLevels(levels ? std::move(levels)
                           : std::make_shared<tavrin::levels::ProgramLevels>()) {
    presenters[0].surface = programView;
    presenters[1].surface = monitorView;
    for (Presenter& presenter : presenters)
        presenter.channel = std::make_shared<PresenterChannel>();
}

// Releases the samples cached by the render loop. The render thread must have been joined before,
// which ~ProgramGpuCompositor() sees to.
ProgramGpuCompositor::Impl::~Impl() {
    for (TextureInput& texture : textures) {
        if (texture.sample)
            gst_sample_unref(texture.sample);
    }
}

// Records an error for takeRuntimeError() and marks the compositor failed, after which
// isAvailable() is false and configure() and setDskPair() refuse. Threads are not stopped here. An
// empty message is replaced, because takeRuntimeError() takes an empty text for no error.
bool ProgramGpuCompositor::Impl::fail(const QString& message) {
    const QString text = message.isEmpty() ? QStringLiteral("Unknown compositor error") : message;
    {
        std::lock_guard lock(errorLock);
        errorText = text;
    }
    failed.store(true, std::memory_order_release);
    qWarning().noquote() << "CPU compositor:" << text;
    return false;
}

// Checks size and adapter, then makes the views, the output slots and the row workers, and starts
// the threads last, as they use all of these. The render thread and both presenters are essential;
// if one cannot start, all is taken down again. The other workers are only reported as
// unavailable. Call it on the GUI thread: the surface timer fires in the thread that made it.
bool ProgramGpuCompositor::Impl::start() {
    if (running.load(std::memory_order_acquire))
        return true;
    if (!((width() == 1920 && height() == 1080) || (width() == 3840 && height() == 2160)))
        return fail(QStringLiteral("Unsupported compositor output dimensions"));
    if (!selectCompositorAdapter(platform::kSoftwareGpuRegistryId, &gpu))
        return fail(QStringLiteral("Selected GPU adapter unavailable"));

    makeSurfaceViews();

    try {
        pool.clear();
        for (int i = 0; i < kOutputSlots; ++i) {
            auto surface = std::make_shared<OutputSurface>();
            // The memory is left unwritten here; fillOutputPool() writes it first, on the row
            // workers instead of the calling thread.
            surface->composite = std::make_unique_for_overwrite<uint8_t[]>(pictureBytes());
            pool.push_back(std::move(surface));
        }
    } catch (const std::bad_alloc&) {
        pool.clear();
        return fail(QStringLiteral("Cannot allocate bounded compositor output pool"));
    }
    rowPool = std::make_unique<RowParallelPool>(RowParallelPool::defaultThreadCount());

    // Must be set before the threads start, because renderLoop() returns as soon as it finds this
    // false.
    running.store(true, std::memory_order_release);
    updateSurfaces();
    surfaceTimer = std::make_unique<QTimer>();
    QObject::connect(surfaceTimer.get(), &QTimer::timeout, [this] { updateSurfaces(); });
    surfaceTimer->start(50);

    QString error;
    bool essential = launch(
        renderThread, [this] { renderLoop(); }, &error);
    // The loop ends at the first thread that fails, so `error` keeps the text of that failure.
    for (int i = 0; essential && i < 2; ++i)
        essential = launch(
            presenters[i].thread, [this, i] { presenterLoop(i); }, &error);
    if (!essential) {
        // Threads that did start are joined before the failure is recorded and returned.
        prepareShutdown();
        stop();
        return fail(error);
    }
    if (!launch(
            monitorThread, [this] { operatorMonitorLoop(); }, &error))
        qWarning().noquote() << "Return monitor worker unavailable:" << error;
    if (!launch(
            cameraThread, [this] { cameraLoop(); }, &error))
        qWarning().noquote() << "Virtual camera reader unavailable:" << error;
    if (!launch(
            deckLinkThread, [this] { externalOutputLoop(true); }, &error))
        reportDeckLinkOutputError(error);
    if (!launch(
            networkVideoThread, [this] { externalOutputLoop(false); }, &error))
        reportNetworkVideoOutputError(error);

    qInfo().noquote() << "CPU compositor started:" << width() << "x" << height()
                      << "shared output, independent presenters, NV12/BGRA shared buffers,"
                      << kOutputSlots << "output slots";
    return true;
}

// Sets both DSK layers under one lock, so the render loop cannot pair one new layer with the
// other's old state. -1 means no layer, 0 and 1 name the DSK decks. A wrong index, or a compositor
// that is stopped or failed, changes nothing and gives false.
bool ProgramGpuCompositor::Impl::setDskPair(int upperDsk, const LayerOpacity& upperOpacity,
                                            int lowerDsk, const LayerOpacity& lowerOpacity) {
    if (upperDsk < -1 || upperDsk > 1 || lowerDsk < -1 || lowerDsk > 1
        || !running.load(std::memory_order_acquire) || failed.load(std::memory_order_acquire))
        return false;
    std::lock_guard lock(layerLock);
    layers.upperDsk = upperDsk;
    layers.upperDskOpacity = clampOpacity(upperOpacity);
    layers.lowerDsk = lowerDsk;
    layers.lowerDskOpacity = clampOpacity(lowerOpacity);
    layersChanged();
    return true;
}

// Puts together the levels of one moment: decks, item fade and fade to black come from
// programLevels, the DSK part from the given state, which is `layers` without a delay and
// `dueLayers` with one. Deck and fade values are clamped here because they come from outside.
ProgramGpuCompositor::Levels ProgramGpuCompositor::Impl::levelsAt(const LayerState& dsk,
                                                                  int64_t timeNs) const {
    const tavrin::levels::PictureLevels picture = programLevels->pictureAt(timeNs);
    Levels levels;
    levels.upperDeck = picture.upperDeck;
    levels.upperDeckOpacity = clampUnit(picture.upperDeckOpacity);
    levels.lowerDeck = picture.lowerDeck;
    levels.lowerDeckOpacity = clampUnit(picture.lowerDeckOpacity);
    levels.itemFade = clampUnit(picture.itemFade);
    levels.ftbCoverage = clampUnit(picture.ftbCoverage);
    dsk.apply(levels, timeNs);
    return levels;
}

// Call with layerLock held after each change to `layers`. Under a delay a copy of the whole state
// is queued with the current time, and renderLoop() moves it to dueLayers when that time is shown.
// If the queue grows past its bound, the oldest state becomes due at once.
void ProgramGpuCompositor::Impl::layersChanged() {
    if (presentationDelayNs <= 0)
        return;
    pendingLayers.emplace_back(tavrin::levels::rampClockNowNs(), layers);
    if (pendingLayers.size() > kMaxPending) {
        dueLayers = pendingLayers.front().second;
        pendingLayers.pop_front();
    }
}

// Applies one delay to layer states and samples alike, so both reach the picture at the same age.
// Leaving zero, dueLayers starts from the current state; returning to zero, the queued states are
// dropped, since `layers` already holds the newest.
void ProgramGpuCompositor::Impl::setPresentationDelay(int64_t ns) {
    ns = std::max<int64_t>(ns, 0);
    std::array<std::shared_ptr<Input>, 4> inputs;
    {
        std::lock_guard lock(layerLock);
        if (ns == presentationDelayNs)
            return;
        if (presentationDelayNs <= 0)
            dueLayers = layers;
        if (ns <= 0)
            pendingLayers.clear();
        presentationDelayNs = ns;
        for (int slot = 0; slot < 4; ++slot)
            inputs[slot] = slots[slot].input;
    }
    // The inputs were copied under layerLock and are locked after it is released, so the two kinds
    // of lock are not nested here. The shared pointers keep an input alive even if configure()
    // replaces it meanwhile.
    for (const auto& input : inputs) {
        if (input) {
            std::lock_guard lock(input->mutex);
            input->setDelay(ns);
        }
    }
}

// Opacities are evaluated at the shown time, so a DSK ramp moves on from tick to tick although the
// layer state itself does not change.
void ProgramGpuCompositor::Impl::LayerState::apply(Levels& levels, int64_t timeNs) const {
    levels.upperDsk = upperDsk;
    levels.upperDskOpacity = clampUnit(upperDskOpacity.at(timeNs));
    levels.lowerDsk = lowerDsk;
    levels.lowerDskOpacity = clampUnit(lowerDskOpacity.at(timeNs));
}

// Gives a slot a new appsink and a fresh Input; slots 0 and 1 are the decks, 2 and 3 the DSK
// decks. The old appsink is silenced and its held-back samples are moved over before the new
// callbacks are set, so samples from the new appsink queue behind them. The slot keeps its own
// reference to the appsink until detachAppsink().
bool ProgramGpuCompositor::Impl::configure(int slot, GstElement* appsink) {
    if (!running.load(std::memory_order_acquire) || failed.load(std::memory_order_acquire)
        || !appsink || slot < 0 || slot > 3 || !GST_IS_APP_SINK(appsink))
        return false;
    auto input = std::make_shared<Input>();
    GstElement* previous = nullptr;
    std::shared_ptr<Input> replaced;
    {
        std::lock_guard lock(layerLock);
        input->delayNs = presentationDelayNs;
        previous = slots[slot].appsink;
        replaced = std::move(slots[slot].input);
        slots[slot].appsink = GST_ELEMENT(gst_object_ref(appsink));
        slots[slot].input = input;
    }
    detachAppsink(previous);
    if (replaced) {
        // The pictures the old input still holds back are shown at their times before the new
        // input's own: a deck that goes to standby as a crossfade ends keeps its part of the
        // picture until the held-back crossfade has ended too.
        std::scoped_lock lock(replaced->mutex, input->mutex);
        // Without a delay on both sides there is nothing to hand over, or the new input would not
        // look at its queue.
        if (replaced->delayNs > 0 && input->delayNs > 0) {
            input->pending = std::move(replaced->pending);
            replaced->pending.clear();
            input->due = std::exchange(replaced->due, nullptr);
        }
    }
    // Must stay outside the block above: this may be the last reference, and an Input must not be
    // destroyed while its mutex is locked.
    replaced.reset();
    GstAppSinkCallbacks callbacks = {};
    callbacks.new_preroll = prerollReady;
    callbacks.new_sample = sampleReady;
    // The callbacks own this heap copy, and deleteInputReference() frees it.
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, new std::shared_ptr<Input>(input),
                               deleteInputReference);
    return true;
}

// Hands out a shared copy, so that callers can lock the input without holding layerLock, and it
// outlives a reconfigured slot. Null for a slot out of range or not yet configured.
std::shared_ptr<ProgramGpuCompositor::Impl::Input> ProgramGpuCompositor::Impl::inputOf(
    int slot) const {
    if (slot < 0 || slot > 3)
        return nullptr;
    std::lock_guard lock(layerLock);
    return slots[slot].input;
}

// First half of stopping: ends the timer, clears `running`, wakes the presenters and detaches the
// inputs, but joins nothing. It can be repeated, because the appsinks are swapped out of their
// slots and a second call finds null.
bool ProgramGpuCompositor::Impl::prepareShutdown() {
    if (surfaceTimer) {
        // A QTimer may be stopped only from its own thread, so any other thread queues the call to
        // it.
        if (surfaceTimer->thread() == QThread::currentThread())
            surfaceTimer->stop();
        else
            QMetaObject::invokeMethod(surfaceTimer.get(), "stop", Qt::QueuedConnection);
    }
    running.store(false, std::memory_order_release);
    wakePresenters();
    std::array<GstElement*, 4> appsinks{};
    {
        std::lock_guard lock(layerLock);
        for (int i = 0; i < 4; ++i)
            std::swap(appsinks[i], slots[i].appsink);
    }
    // Detaching runs after layerLock is released, so GStreamer and the destroy notify are not
    // called with it held.
    for (GstElement*& appsink : appsinks)
        detachAppsink(appsink);
    return true;
}

void ProgramGpuCompositor::Impl::wakePresenters() {
    // Through the lock, so that a presenter between its check and its wait cannot miss it.
    { std::lock_guard lock(outputLock); }
    pictureComposed.notify_all();
}

// Joins the workers. Threads that never started or are already joined are passed over, so it can
// be called again. If a worker itself calls this, its own thread is skipped, because a thread
// cannot join itself.
bool ProgramGpuCompositor::Impl::stop() {
    running.store(false, std::memory_order_release);
    wakePresenters();
    for (std::thread* thread : {&renderThread, &monitorThread, &networkVideoThread, &deckLinkThread,
                                &cameraThread, &presenters[0].thread, &presenters[1].thread}) {
        if (thread->joinable() && thread->get_id() != std::this_thread::get_id())
            thread->join();
    }
    return true;
}

// DSK failures only raise a flag for takeDskRenderError(), while deck failures leave a text for
// takeRuntimeError(). Neither sets `failed`, so isAvailable() stays as it was.
void ProgramGpuCompositor::Impl::reportUploadFailure(int slot, const QString& message) {
    if (slot >= 2) {
        qWarning().noquote() << "CPU compositor DSK:" << message;
        dskRenderError.store(true);
        return;
    }
    // A bad deck frame leaves its layer empty until the next good frame and hands the message
    // to the deck player once; the program picture itself goes on.
    {
        std::lock_guard lock(errorLock);
        errorText = message;
    }
    qWarning().noquote() << "CPU compositor:" << message;
}

// Works in two modes. Without a destination it checks the cached sample, updates the statistics
// and notes its aspect and whether it fills the output. With one it maps the sample again and
// converts and scales it into that output-sized buffer. The split lets renderLoop() choose late
// between the layer's buffer and the output picture. texture.sample must be set; false means that
// the failure has been reported.
bool ProgramGpuCompositor::Impl::upload(int slot, TextureInput& texture, uint8_t* destination) {
    GstSample* sample = texture.sample;
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoInfo info;
    GstVideoFrame frame;
    // `info` is filled only when the caps parse. Otherwise the format stays UNKNOWN, which keeps
    // the mapping below from using it.
    const GstVideoFormat format = caps && gst_video_info_from_caps(&info, caps)
                                      ? GST_VIDEO_INFO_FORMAT(&info)
                                      : GST_VIDEO_FORMAT_UNKNOWN;
    const bool mapped = buffer
                        && (format == GST_VIDEO_FORMAT_I420 || format == GST_VIDEO_FORMAT_NV12
                            || format == GST_VIDEO_FORMAT_BGRA)
                        && gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ);
    if (!mapped) {
        reportUploadFailure(slot, QStringLiteral("Cannot map NV12/BGRA input frame"));
        return false;
    }
    // Unmaps on every return from here on. It stands after the check above because a frame that
    // was not mapped must not be unmapped.
    struct Unmap {
        GstVideoFrame* frame;
        ~Unmap() { gst_video_frame_unmap(frame); }
    } unmap{&frame};

    const int frameWidth = GST_VIDEO_INFO_WIDTH(&info);
    const int frameHeight = GST_VIDEO_INFO_HEIGHT(&info);
    // The upper bound also keeps the row sizes below small: 16384 pixels of 4 bytes are 65536.
    if (frameWidth < 1 || frameWidth > 16384 || frameHeight < 1 || frameHeight > 16384) {
        reportUploadFailure(slot, QStringLiteral("Invalid video dimensions"));
        return false;
    }
    const bool ycbcr = format != GST_VIDEO_FORMAT_BGRA;
    compositor::SourceFrame source;
    source.format = format == GST_VIDEO_FORMAT_I420   ? compositor::PixelFormat::I420
                    : format == GST_VIDEO_FORMAT_NV12 ? compositor::PixelFormat::Nv12
                                                      : compositor::PixelFormat::Bgra;
    source.width = frameWidth;
    source.height = frameHeight;
    const int planeCount = GST_VIDEO_FRAME_N_PLANES(&frame);
    // Bytes per pixel of each plane: Y and planar chroma one, interleaved CbCr two, BGRA four.
    const int planeBytes[3] = {ycbcr ? 1 : 4, format == GST_VIDEO_FORMAT_NV12 ? 2 : 1, 1};
    PlaneShape shapes[3];
    for (int plane = 0; plane < planeCount; ++plane) {
        // Chroma planes are half as large, rounded up: a 1921 x 1081 frame has 961 x 541 chroma
        // samples.
        const int planeWidth = plane == 0 ? frameWidth : (frameWidth + 1) / 2;
        const int planeHeight = plane == 0 ? frameHeight : (frameHeight + 1) / 2;
        const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
        // A stride must hold a full row, or the rows would overlap. NV12 at 1920 wide needs 1920
        // bytes in both planes, the second holding 960 pairs. Negative strides, used for bottom-up
        // pictures, are refused as well.
        if (stride < 0 || stride < planeWidth * planeBytes[plane]) {
            reportUploadFailure(slot, QStringLiteral("Invalid video plane stride"));
            return false;
        }
        source.planes[plane] =
            static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
        source.strides[plane] = stride;
        shapes[plane] = {planeWidth, planeHeight, source.format};
    }

    if (!destination) {
        const char* formatName = gst_video_format_to_string(format);
        quint64 bytes = 0;
        for (int plane = 0; plane < planeCount; ++plane) {
            PlaneShape& cached = texture.planes[plane];
            const PlaneShape& shape = shapes[plane];
            // Compared with the slot's last shape, so the counter and the log line move once per
            // change of size or format and not with every frame.
            if (cached.width != shape.width || cached.height != shape.height
                || cached.format != shape.format) {
                cached = shape;
                ++inputTexturesAllocated;
                qInfo().noquote() << "CPU_COMPOSITOR_INPUT" << formatName << frameWidth
                                  << frameHeight << "plane" << plane << "shared-buffer";
            }
            // Picture bytes without row padding: 1920 x 1080 NV12 gives 2073600 for Y plus 1036800
            // for chroma, 3110400 in all.
            bytes += quint64(shape.width) * planeBytes[plane] * shape.height;
        }
        bytesUploaded += bytes;
        ++(ycbcr ? ycbcrFramesUploaded : bgraFramesUploaded);
        // Display aspect with the pixel aspect included: 720 x 576 with 16:15 pixels gives 11520 /
        // 8640, about 1.333. Terms below 1 count as 1, so the divisor cannot be zero.
        texture.aspect = (double(frameWidth) * std::max(GST_VIDEO_INFO_PAR_N(&info), 1))
                         / (double(frameHeight) * std::max(GST_VIDEO_INFO_PAR_D(&info), 1));
        const compositor::Placement placement =
            compositor::placePicture(texture.aspect, width(), height());
        // Y'CbCr frames are opaque; BGRA ones may not be.
        texture.fillsOutput = ycbcr && placement.x0 == 0 && placement.y0 == 0
                              && placement.x1 == width() && placement.y1 == height();
        // `ready` means the frame may be drawn, `unprepared` that its pixels are still to be
        // converted. That happens only when the picture is really composed.
        texture.ready = true;
        texture.unprepared = true;
        return true;
    }

    if (ycbcr) {
        double kr = 0.2126;
        double kb = 0.0722;
        // Caps that name no usable matrix are judged by height: below 720 lines the BT.601
        // coefficients apply, from 720 lines on those of BT.709.
        if (!gst_video_color_matrix_get_Kr_Kb(info.colorimetry.matrix, &kr, &kb)) {
            if (frameHeight < 720) {
                kr = 0.299;
                kb = 0.114;
            } else {
                kr = 0.2126;
                kb = 0.0722;
            }
        }
        // Only an explicit 0..255 range counts as full; an unknown one is treated as limited
        // range.
        source.matrix = compositor::ycbcrToRgbMatrix(
            kr, kb, info.colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255);
    }
    const compositor::Placement placement =
        compositor::placePicture(texture.aspect, width(), height());
    const compositor::LayerSampler sampler(source, placement, width(), height());
    // The workers share one sampler and fill separate rows. The source planes are mapped only
    // until this function returns, so all the bands must be finished by then.
    rowPool->run(height(),
                 [&](int begin, int end) { sampler.prepareRows(destination, begin, end); });
    return true;
}

// Converts the cached frame into the layer's own buffer the first time it is blended; later calls
// for the same frame return at once. On failure `ready` becomes false, and the layer is left out.
void ProgramGpuCompositor::Impl::prepareTexture(int slot, TextureInput& texture) {
    if (!texture.ready || !texture.unprepared)
        return;
    try {
        texture.pixels.resize(pictureBytes());
    } catch (const std::bad_alloc&) {
        reportUploadFailure(slot, QStringLiteral("Cannot allocate shared compositor input buffer"));
        texture.ready = false;
        return;
    }
    texture.unprepared = !upload(slot, texture, texture.pixels.data());
    // A frame that no longer maps shows nothing, as one that failed when it was taken.
    texture.ready = !texture.unprepared;
}

// Finds a slot that is neither published nor held by a reader. Readers keep a slot busy simply by
// holding its shared_ptr. Null means that all slots are in use.
std::shared_ptr<ProgramGpuCompositor::Impl::OutputSurface> ProgramGpuCompositor::Impl::freeSlot() {
    // Only this thread hands out slots, and the published one is always held by `output`, so a
    // slot that only the pool holds cannot be taken by anyone meanwhile.
    for (const auto& surface : pool) {
        if (surface.use_count() == 1)
            return surface;
    }
    return nullptr;
}

// Writes all picture memory once, so the system has its pages mapped before the loop depends on
// them. `running` is checked between pictures, so a shutdown need not wait for the whole pool.
void ProgramGpuCompositor::Impl::fillOutputPool() {
    // Black, in bands on the row workers; no picture is published before the first frame.
    const std::size_t rowBytes = std::size_t(width()) * 4;
    const auto clear = [&](uint8_t* pixels) {
        rowPool->run(height(), [pixels, rowBytes](int begin, int end) {
            std::memset(pixels + std::size_t(begin) * rowBytes, 0,
                        std::size_t(end - begin) * rowBytes);
        });
    };
    for (const auto& surface : pool) {
        if (!running.load(std::memory_order_acquire))
            return;
        clear(surface->composite.get());
    }
    // Every layer's picture too, the decks' and the DSK's, so that neither a take nor a DSK
    // going ON waits for their pages: a take while another thread allocates heavily could hold
    // the loop for hundreds of milliseconds, and a DSK deck's first picture held it for 70 ms
    // and more.
    for (int slot = 0; slot < int(std::size(textures)); ++slot) {
        if (!running.load(std::memory_order_acquire))
            return;
        try {
            // resize() fills new elements with zeros, and that is what touches the pages.
            textures[slot].pixels.resize(pictureBytes());
        } catch (const std::bad_alloc&) {
            return;  // the first upload tries again and reports it
        }
    }
}

// Each tick fixes the shown time and the levels, fetches the due samples, and builds a key of all
// that makes up the picture. An unchanged key republishes the last picture; otherwise a new one is
// blended into a free slot and published. Samples must be fetched before the key is built, because
// the key holds their generations.
void ProgramGpuCompositor::Impl::renderLoop() {
    fillOutputPool();
    // The pictures' time never goes back: when the delay grows, the picture holds until its time
    // catches up rather than showing again what it showed.
    int64_t lastShownNs = std::numeric_limits<int64_t>::min();
    while (running.load(std::memory_order_acquire)) {
        const Clock::time_point frameTime = Clock::now();
        const Clock::time_point deadline = frameTime + kRenderTick;
        const int64_t frameTimeNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(frameTime.time_since_epoch())
                .count();
        Levels state;
        uint32_t background = 0;
        // The time the picture shows: its layers, ramps and frames as they were then.
        int64_t shownNs = frameTimeNs;
        int64_t delayNs = 0;
        {
            // Delay, levels and background are read under one lock, so they belong to the same
            // moment.
            std::lock_guard lock(layerLock);
            delayNs = presentationDelayNs;
            if (presentationDelayNs > 0) {
                // If the delay grows from 200 to 500 ms at time 10000, the shown time would fall
                // from 9800 to 9500. The maximum holds it at 9800 until 10300.
                shownNs = std::max(frameTimeNs - presentationDelayNs, lastShownNs);
                // All states up to the shown time are used up and the last one wins, so several
                // changes within a tick show as one.
                while (!pendingLayers.empty() && pendingLayers.front().first <= shownNs) {
                    dueLayers = pendingLayers.front().second;
                    pendingLayers.pop_front();
                }
                state = levelsAt(dueLayers, shownNs);
                background = dueLayers.background;
            } else {
                state = levelsAt(layers, frameTimeNs);
                background = layers.background;
            }
        }
        lastShownNs = shownNs;
        // A held-back cut or frame is composed when it is due rather than up to a tick later:
        // the picture keeps the time it was held back for, and the sound that waits with it
        // meets it within the presentation's own time instead of a tick's worth of chance.
        Clock::time_point nextPicture = deadline;
        // Brings the wake-up forward to the moment something held back becomes due. With a delay
        // of 200 ms, a sample that arrived at 1005 is due at 1205, so a deadline of 1210 becomes
        // 1205.
        auto composeBy = [&](int64_t heldNs) {
            // Times so large that adding the delay would overflow are ignored, and the normal
            // deadline stays.
            if (delayNs <= 0 || heldNs >= INT64_MAX - delayNs)
                return;
            const Clock::time_point due{std::chrono::duration_cast<Clock::duration>(
                std::chrono::nanoseconds(heldNs + delayNs))};
            nextPicture = std::min(nextPicture, due);
        };
        if (delayNs > 0)
            composeBy(programLevels->nextPictureChangeAfter(shownNs));
        // Slot of each layer: lower deck, upper deck, lower DSK, upper DSK; -1 when not drawn.
        const int layerSlots[4] = {
            effective(state.lowerDeck, state.lowerDeckOpacity) ? state.lowerDeck : -1,
            effective(state.upperDeck, state.upperDeckOpacity) ? state.upperDeck : -1,
            effective(state.lowerDsk, state.lowerDskOpacity) ? 2 + state.lowerDsk : -1,
            effective(state.upperDsk, state.upperDskOpacity) ? 2 + state.upperDsk : -1,
        };
        // Goes through input slots, not layers, so a deck that appears in two layers is fetched
        // only once.
        for (int slot = 0; slot < 4; ++slot) {
            GstSample* sample = nullptr;
            const bool drawn = std::find(std::begin(layerSlots), std::end(layerSlots), slot)
                               != std::end(layerSlots);
            if (const std::shared_ptr<Input> input = inputOf(slot)) {
                // An input that is not drawn lets go of what is due as well: an emptied deck's
                // held-back pictures would otherwise stay until its next picture arrives.
                std::lock_guard lock(input->mutex);
                GstSample* due = input->dueAt(shownNs);
                // dueAt() only lends the sample, so a reference is taken while the mutex is still
                // held.
                if (drawn && due)
                    sample = gst_sample_ref(due);
                if (drawn && !input->pending.empty())
                    composeBy(input->pending.front().first);
            }
            TextureInput& texture = textures[slot];
            // The same pointer means the same frame: the texture's own reference keeps the address
            // from being reused. The extra reference just taken is given back.
            if (sample == texture.sample) {
                if (sample)
                    gst_sample_unref(sample);
                continue;
            }
            if (texture.sample)
                gst_sample_unref(texture.sample);
            texture.sample = sample;
            texture.ready = false;
            texture.unprepared = false;
            // Rises on each change of sample, also when the slot becomes empty, so that the key
            // can tell apart two frames from the same input.
            ++texture.generation;
            // A frame that fails stays cached, so it is not tried again; the layer stays empty
            // until a newer frame arrives. A layer with nothing to show keeps its picture memory:
            // allocating and touching 8 MB again at the next take stalled this loop for 100 to
            // 300 ms while the GUI thread was allocating.
            if (sample)
                upload(slot, texture);
        }

        const quint64 networkGeneration = networkVideoOutputGeneration();
        const quint64 deckLinkGeneration = deckLinkOutputGeneration();
        // Alpha is wanted only while an output with a non-zero generation asks for it through its
        // mask; it costs a second picture's worth of memory.
        const bool alphaNeeded = (networkGeneration != 0 && (networkVideoOutputMask() & 14) != 0)
                                 || (deckLinkGeneration != 0 && (deckLinkOutputMask() & 6) != 0);
        const qint64 timecode = networkVideoTimecode();

        const float gains[4] = {state.lowerDeckOpacity, state.upperDeckOpacity,
                                state.lowerDskOpacity, state.upperDskOpacity};
        // Layers that are not drawn or not ready keep their default entries, so a gain that has no
        // visible effect does not count as a change.
        PictureKey key;
        for (int layer = 0; layer < 4; ++layer) {
            const int slot = layerSlots[layer];
            if (slot < 0 || !textures[slot].ready)
                continue;
            key.slots[layer] = slot;
            key.inputs[layer] = textures[slot].generation;
            key.gains[layer] = gains[layer];
        }
        key.itemFade = state.itemFade;
        key.ftbVisible = 1.0f - state.ftbCoverage;
        key.background = background;
        key.alpha = alphaNeeded;
        // Nothing that makes the picture changed since it was composed: the outputs get it
        // again under a new frame number, and nothing is composed or presented again.
        if (lastPicture && *lastPicture == key
            && republish(shownNs, state, networkGeneration, deckLinkGeneration, timecode)) {
            std::this_thread::sleep_until(nextPicture);
            continue;
        }

        std::shared_ptr<OutputSurface> surface = freeSlot();
        if (!surface) {
            // Readers hold all the slots. The tick is counted and skipped, the published picture
            // stays, and the next tick tries again because lastPicture was not updated.
            ++outputSlotStalls;
            std::this_thread::sleep_until(deadline);
            continue;
        }
        if (alphaNeeded && surface->alpha.empty()) {
            try {
                surface->alpha.resize(pictureBytes());
            } catch (const std::bad_alloc&) {
                if (networkGeneration != 0)
                    reportNetworkVideoOutputError(
                        QStringLiteral("NDI output: compositor alpha allocation failed."));
                if (deckLinkGeneration != 0)
                    reportDeckLinkOutputError(
                        QStringLiteral("DeckLink output: compositor alpha allocation failed."));
            }
        } else if (!alphaNeeded && !surface->alpha.empty()) {
            // Swapping with an empty vector gives the memory back, which clear() would not do.
            std::vector<uint8_t>().swap(surface->alpha);
        }
        // A picture whose alpha allocation failed is composed again next tick.
        key.alpha = !surface->alpha.empty();

        uint8_t* composite = surface->composite.get();
        uint8_t* alpha = surface->alpha.empty() ? nullptr : surface->alpha.data();
        const Clock::time_point blendStart = Clock::now();
        // One new opaque frame over the whole picture, at full strength with nothing faded and no
        // alpha wanted, is the picture: it is prepared straight into it rather than into its
        // layer and copied (the usual ON AIR picture, one deck playing).
        auto drawn = [](int slot) { return slot >= 0; };
        // Looks for exactly one drawn layer: the first used slot with no other after it.
        const auto onlyLayer = std::find_if(key.slots.begin(), key.slots.end(), drawn);
        const bool oneLayer =
            onlyLayer != key.slots.end() && std::none_of(onlyLayer + 1, key.slots.end(), drawn);
        TextureInput* direct = nullptr;
        if (oneLayer && !alpha && key.itemFade == 1.0f && key.ftbVisible == 1.0f
            && key.gains[std::size_t(onlyLayer - key.slots.begin())] == 1.0f) {
            TextureInput& texture = textures[*onlyLayer];
            // A frame already converted into its layer is blended from there, not converted again.
            // One with bars or possible transparency needs the background beneath it.
            if (texture.unprepared && texture.fillsOutput)
                direct = &texture;
        }
        // After a direct conversion the texture stays unprepared, because its own buffer still
        // holds older pixels. If the same frame must be blended later, as when a fade begins,
        // prepareTexture() converts it then. If the direct conversion fails, the blend writes the
        // whole picture instead.
        if (!direct || !upload(*onlyLayer, *direct, composite)) {
            compositor::BlendParameters parameters;
            compositor::BlendLayer* targets[4] = {&parameters.lowerDeck, &parameters.upperDeck,
                                                  &parameters.lowerDsk, &parameters.upperDsk};
            for (int layer = 0; layer < 4; ++layer) {
                const int slot = layerSlots[layer];
                if (slot < 0)
                    continue;
                // This can clear `ready`, so the check has to follow it. A layer that failed keeps
                // its null pixels and adds nothing.
                prepareTexture(slot, textures[slot]);
                if (textures[slot].ready)
                    *targets[layer] = {textures[slot].pixels.data(), gains[layer]};
            }
            parameters.itemFade = state.itemFade;
            parameters.ftbVisible = 1.0f - state.ftbCoverage;
            parameters.background = background;
            const int outputWidth = width();
            rowPool->run(height(), [&](int begin, int end) {
                compositor::blendRows(parameters, outputWidth, begin, end, composite, alpha);
            });
        }
        // The load strip's compositor figure.
        recordCompositorActivity(
            std::chrono::duration<double>(blendStart.time_since_epoch()).count(),
            std::chrono::duration<double>(Clock::now().time_since_epoch()).count());

        ++picturesComposed;
        lastPicture = key;

        const quint64 frameNumber = renderedCount.load() + 1;
        recordFrame(frameNumber, shownNs, state, composite);
        // Judged from layers and background, not from pixels: a deck that plays black video does
        // not make the picture blank.
        const bool blank =
            std::all_of(key.slots.begin(), key.slots.end(), [](int slot) { return slot < 0; })
            && (background & 0xffffffu) == 0;
        std::shared_ptr<OutputSurface> previous;
        {
            std::lock_guard lock(outputLock);
            renderedCount.store(frameNumber);
            // The old slot leaves `output` under the lock but is let go after it. Once no reader
            // holds it either, freeSlot() can hand it out again.
            previous = std::move(output.surface);
            // The frame number goes in twice. republish() raises only one of them, so the other
            // still tells when this picture was composed.
            output = {composite,          frameNumber, frameNumber,        networkGeneration,
                      deckLinkGeneration, timecode,    std::move(surface), blank};
        }
        previous.reset();
        pictureComposed.notify_all();
        std::this_thread::sleep_until(nextPicture);
    }
}

// Publishes the current picture again under the next number, with fresh generations and timecode;
// its pixels stay untouched. Presenters are not woken, as there is nothing new to show. False
// means nothing has been published yet, and renderLoop() then composes a picture.
bool ProgramGpuCompositor::Impl::republish(int64_t shownNs, const Levels& levels,
                                           quint64 networkGeneration, quint64 deckLinkGeneration,
                                           qint64 timecode) {
    quint64 frameNumber = 0;
    const uint8_t* composite = nullptr;
    {
        std::lock_guard lock(outputLock);
        if (!output.surface)
            return false;
        frameNumber = renderedCount.load() + 1;
        renderedCount.store(frameNumber);
        output.frameNumber = frameNumber;
        output.networkVideoGeneration = networkGeneration;
        output.deckLinkGeneration = deckLinkGeneration;
        output.timecode = timecode;
        composite = output.texture;
    }
    // Only this thread writes pictures, and never the published one.
    recordFrame(frameNumber, shownNs, levels, composite);
    return true;
}

// Keeps number, time, levels and centre colour of the latest frames for renderedFrames(). Repeated
// pictures are recorded too, each under its own number.
void ProgramGpuCompositor::Impl::recordFrame(quint64 number, int64_t timeNs, const Levels& levels,
                                             const uint8_t* composite) {
    // Byte offset of the middle pixel. At 1920 x 1080 it is (540 x 1920 + 960) x 4 = 4151040.
    const std::size_t centre = (std::size_t(height() / 2) * width() + width() / 2) * 4;
    // Memory order is B, G, R, so the bytes 0x10, 0x20, 0x30 become 0x302010.
    const RenderedFrame frame{number, timeNs, levels,
                              (uint32_t(composite[centre + 2]) << 16)
                                  | (uint32_t(composite[centre + 1]) << 8) | composite[centre]};
    std::lock_guard lock(frameRecordLock);
    // The list grows to its bound and then overwrites its oldest entry, which is the one
    // nextFrameRecord points to.
    if (frameRecords.size() < kFrameRecords) {
        frameRecords.push_back(frame);
    } else {
        frameRecords[nextFrameRecord] = frame;
        nextFrameRecord = (nextFrameRecord + 1) % kFrameRecords;
    }
}

ProgramGpuCompositor::ProgramGpuCompositor(QWidget* programView, QWidget* monitorView,
                                           OutputGeometry geometry,
                                           std::shared_ptr<tavrin::levels::ProgramLevels> levels)
    : d(std::make_unique<Impl>(programView, monitorView, geometry, std::move(levels))) {}

// The threads must be joined before the views go. Deleting a null view pointer does nothing.
ProgramGpuCompositor::~ProgramGpuCompositor() {
    d->prepareShutdown();
    d->stop();
    for (Impl::Presenter& presenter : d->presenters)
        delete presenter.view.data();
}

bool ProgramGpuCompositor::start() {
    return d->start();
}

// False before start(), after stopping, and once fail() has recorded an error.
bool ProgramGpuCompositor::isAvailable() const {
    return d->running.load(std::memory_order_acquire) && !d->failed.load(std::memory_order_acquire);
}

// Decks 0 and 1 use the slots of the same number. The pipeline is not needed, because samples come
// through the appsink alone.
bool ProgramGpuCompositor::configureDeckInput(int deck, GstElement*, GstElement* appsink) {
    return deck >= 0 && deck <= 1 && d->configure(deck, appsink);
}

bool ProgramGpuCompositor::tryConfigureDeckInput(int deck, GstElement* pipeline,
                                                 GstElement* appsink) {
    return configureDeckInput(deck, pipeline, appsink);
}

// DSK decks 0 and 1 use slots 2 and 3, after the two decks.
bool ProgramGpuCompositor::configureDskInput(int dskDeck, GstElement*, GstElement* appsink) {
    return dskDeck >= 0 && dskDeck <= 1 && d->configure(2 + dskDeck, appsink);
}

// Fixed opacities take the same path as ramps, as ramps that hold one value.
bool ProgramGpuCompositor::setDskLayers(int upperDskDeck, float upperOpacity, int lowerDskDeck,
                                        float lowerOpacity) {
    return d->setDskPair(upperDskDeck, LayerOpacity::constant(upperOpacity), lowerDskDeck,
                         LayerOpacity::constant(lowerOpacity));
}

bool ProgramGpuCompositor::setDskLayerRamps(int upperDskDeck, const LayerOpacity& upper,
                                            int lowerDskDeck, const LayerOpacity& lower) {
    return d->setDskPair(upperDskDeck, upper, lowerDskDeck, lower);
}

// Returns the recorded frames numbered above `afterNumber`, oldest first. A caller that asks too
// rarely finds gaps, because the ring overwrites old entries.
std::vector<ProgramGpuCompositor::RenderedFrame> ProgramGpuCompositor::renderedFrames(
    quint64 afterNumber) const {
    std::vector<RenderedFrame> frames;
    std::lock_guard lock(d->frameRecordLock);
    const std::size_t count = d->frameRecords.size();
    frames.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Once the ring is full, reading starts at its oldest entry: with 4 records and
        // nextFrameRecord at 1 the order is 1, 2, 3, 0.
        const RenderedFrame& frame =
            d->frameRecords[count < Impl::kFrameRecords ? i : (d->nextFrameRecord + i) % count];
        if (frame.number > afterNumber)
            frames.push_back(frame);
    }
    return frames;
}

// Keeps only 0xRRGGBB, so a stray top byte cannot make equal colours differ in the picture key.
// Under a delay the colour waits in the queue together with the layers.
void ProgramGpuCompositor::setBackgroundColor(uint32_t rgb) {
    std::lock_guard lock(d->layerLock);
    d->layers.background = rgb & 0xffffff;
    d->layersChanged();
}

void ProgramGpuCompositor::setPresentationDelay(std::chrono::nanoseconds delay) {
    d->setPresentationDelay(delay.count());
}

std::chrono::nanoseconds ProgramGpuCompositor::presentationDelay() const {
    std::lock_guard lock(d->layerLock);
    return std::chrono::nanoseconds(d->presentationDelayNs);
}

// Removes the current picture only; the next sample fills the deck again unless updates are
// disabled.
void ProgramGpuCompositor::clearDeckFrame(int deck) {
    if (deck < 0 || deck > 1)
        return;
    if (const auto input = d->inputOf(deck))
        dropSample(*input, false);
}

// While disabled, receive() still pulls samples but drops them, so the last stored picture stays.
void ProgramGpuCompositor::setDeckFrameUpdatesEnabled(int deck, bool enabled) {
    if (deck < 0 || deck > 1)
        return;
    if (const auto input = d->inputOf(deck)) {
        std::lock_guard lock(input->mutex);
        input->updatesEnabled = enabled;
    }
}

// Clears and blocks in one locked step, so a late sample cannot bring the old picture back. False
// when the index is wrong or the deck has no input.
bool ProgramGpuCompositor::suspendDeckFrameUpdatesAndClear(int deck) {
    if (deck < 0 || deck > 1)
        return false;
    const auto input = d->inputOf(deck);
    if (!input)
        return false;
    dropSample(*input, true);
    return true;
}

// Tells that a sample has arrived, not that it shows: under a delay `latest` runs ahead of the
// picture.
bool ProgramGpuCompositor::deckFrameReady(int deck) const {
    if (deck < 0 || deck > 1)
        return false;
    const auto input = d->inputOf(deck);
    if (!input)
        return false;
    std::lock_guard lock(input->mutex);
    return input->latest != nullptr;
}

void ProgramGpuCompositor::clearDskFrame(int dskDeck) {
    if (dskDeck < 0 || dskDeck > 1)
        return;
    if (const auto input = d->inputOf(2 + dskDeck))
        dropSample(*input, false);
}

bool ProgramGpuCompositor::dskFrameReady(int dskDeck) const {
    if (dskDeck < 0 || dskDeck > 1)
        return false;
    const auto input = d->inputOf(2 + dskDeck);
    if (!input)
        return false;
    std::lock_guard lock(input->mutex);
    return input->latest != nullptr;
}

// Reads and clears the flag in one step; several failures between two calls count as one.
bool ProgramGpuCompositor::takeDskRenderError() {
    return d->dskRenderError.exchange(false);
}

// Swaps the stored text out, so each error is handed over once. Pass an empty string, since
// whatever `text` holds goes into errorText. The `failed` state is not reset.
bool ProgramGpuCompositor::takeRuntimeError(QString& text) {
    std::lock_guard lock(d->errorLock);
    std::swap(text, d->errorText);
    return !text.isEmpty();
}

// Counts the program view only, which is presenter 0.
quint64 ProgramGpuCompositor::presentedFrameCount() const {
    return d->presenters[0].channel->presentedCount.load();
}

quint64 ProgramGpuCompositor::renderedFrameCount() const {
    return d->renderedCount.load();
}

// Each counter is read on its own, so the values may come from slightly different moments while
// rendering goes on.
ProgramGpuCompositor::Statistics ProgramGpuCompositor::statistics() const {
    return {d->bytesUploaded.load(),       d->inputTexturesAllocated.load(),
            d->ycbcrFramesUploaded.load(), d->bgraFramesUploaded.load(),
            d->outputSlotStalls.load(),    d->picturesComposed.load()};
}

std::function<QImage()> ProgramGpuCompositor::captureStillFrame() const {
    return d->captureStillFrame();
}

bool ProgramGpuCompositor::prepareShutdown() {
    return d->prepareShutdown();
}

bool ProgramGpuCompositor::stop() {
    return d->stop();
}
