#include "decks/deck_source_session.h"

#include "compositor/program_gpu_compositor.h"
#include "decks/async_pipeline_start.h"
#include "decks/async_pipeline_stop.h"
#include "decks/deck_audio_end_ramp.h"
#include "decks/deck_live_source_sessions.h"
#include "decks/deck_rate_change.h"
#include "frame/application_log.h"
#include "playlist/mp3_gapless_tag.h"
#include "playlist/thumbnail_gst_support.h"
#include "program_audio/program_audio_bridge.h"

#include <QtGlobal>

#include <utility>

namespace {

constexpr int kPreparationTimeoutMs = 10000;
// A deck keeps at most this many swapped-out pipelines whose stop was never confirmed.
constexpr std::size_t kMaxUnconfirmedPipelineStops = 4;
constexpr GstClockTime kStopConfirmationTimeout = 2 * GST_SECOND;

const char kNoStandbyPlayer[] = "No standby player is available.";
const char kPreviousInputNotStopped[] = "Could not stop the previous input on the standby player.";

// The compositor reads the decoders' planar I420 as it comes, so that videoconvert passes it
// through; other formats are converted to the nearest of the three.
const char kVideoOutputDescription[] =
    "queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 ! videoconvert ! "
    "video/x-raw,format=(string){ BGRA, NV12, I420 } ! "
    "appsink name=%1 max-buffers=2 drop=true sync=true qos=false wait-on-eos=false "
    "enable-last-sample=false";

const char kAudioOutputDescription[] =
    "audioconvert ! audioresample ! "
    "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! "
    "scaletempo name=%1-playback-tempo ! "
    "level name=%1-input-audio-level post-messages=true interval=5000000 ! "
    "volume name=%1-item-audio-volume ! "
    "tavrinaudiosink name=%1-audio-output channel=%1-audio sync=true qos=false";

GstElement* parseBin(const QString& description, const char* warning) {
    GError* error = nullptr;
    GstElement* bin =
        gst_parse_bin_from_description(description.toUtf8().constData(), TRUE, &error);
    if (error) {
        qWarning("%s %s", warning, error->message);
        g_error_free(error);
        if (bin)
            gst_object_unref(gst_object_ref_sink(bin));
        return nullptr;
    }
    return bin ? GST_ELEMENT(gst_object_ref_sink(bin)) : nullptr;
}

void unrefAndClear(GstElement*& element) {
    if (element)
        gst_object_unref(element);
    element = nullptr;
}

void deleteBusCallbacks(gpointer data) {
    delete static_cast<std::shared_ptr<DeckSourceSession::BusCallbacks>*>(data);
}

}  // namespace

DeckSourceSession::DeckSourceSession() = default;

DeckSourceSession::~DeckSourceSession() {
    if (playbin)
        detachCallbacks();
    if (shutdownConfirmed) {
        releaseResourcesAfterConfirmedShutdown();
    } else if (playbin || mappedAudioPipeline) {
        // Streaming threads of a pipeline that never reached NULL may still use these objects.
        qWarning("Retaining deck resources without confirmed shutdown %d", deckIndex);
    }
}

QString DeckSourceSession::prefix() const {
    return deckIndex == 0 ? QStringLiteral("deck-a") : QStringLiteral("deck-b");
}

GstElement* DeckSourceSession::makeVideoOutput(const QString& deckPrefix) {
    const QString sinkName = deckPrefix + QStringLiteral("-video-appsink");
    GstElement* output =
        parseBin(QString::fromLatin1(kVideoOutputDescription).arg(sinkName), "Deck appsink:");
    if (!output)
        return nullptr;
    videoAppSink = gst_bin_get_by_name(GST_BIN(output), sinkName.toUtf8().constData());
    if (!videoAppSink) {
        gst_object_unref(output);
        return nullptr;
    }
    return output;
}

bool DeckSourceSession::initialize(int deck, int outputWidth, int outputHeight, SyncHandler handler,
                                   void* userData) {
    if (deck < 0 || deck > 1 || playbin)
        return false;
    if (!tavrin::registerProgramAudioBridge())
        return false;
    deckIndex = deck;
    width = outputWidth;
    height = outputHeight;
    syncHandler = handler;
    syncUserData = userData;

    if (GstElementFactory* tempo = gst_element_factory_find("scaletempo")) {
        gst_object_unref(tempo);
    } else {
        qWarning("Required playback-rate audio element scaletempo is unavailable");
        return false;
    }

    const QString deckPrefix = prefix();
    GstElement* player = gst_element_factory_make(
        "playbin", (deckPrefix + QStringLiteral("-player")).toUtf8().constData());
    if (!player)
        return false;
    gst_object_ref_sink(player);
    tavrin::media::configureDecoders(player, tavrin::media::kPlayerDecoderThreads);
    // An MP3 plays without its encoder's delay and padding, so that a join into it has no hole.
    tavrin::media::exposeMp3GaplessTags(player);

    GstElement* videoOutput = makeVideoOutput(deckPrefix);
    GstElement* audioOutput = parseBin(
        QString::fromLatin1(kAudioOutputDescription).replace(QLatin1String("%1"), deckPrefix),
        "Failed to create deck audio output:");
    GstElement* level = nullptr;
    GstElement* volume = nullptr;
    if (videoOutput && audioOutput) {
        level = gst_bin_get_by_name(GST_BIN(audioOutput),
                                    (deckPrefix + QStringLiteral("-input-audio-level")).toUtf8());
        volume = gst_bin_get_by_name(GST_BIN(audioOutput),
                                     (deckPrefix + QStringLiteral("-item-audio-volume")).toUtf8());
    }
    if (!level || !volume) {
        unrefAndClear(level);
        unrefAndClear(volume);
        unrefAndClear(videoOutput);
        unrefAndClear(audioOutput);
        unrefAndClear(videoAppSink);
        gst_object_unref(player);
        return false;
    }

    playbin = player;
    inputLevel = level;
    itemVolume = volume;
    audioTempo = gst_bin_get_by_name(GST_BIN(audioOutput),
                                     (deckPrefix + QStringLiteral("-playback-tempo")).toUtf8());
    // The rate changes read the tempo change's input before the end ramp takes its stop away.
    rateChanges = tavrin::decks::DeckRateChanges::install(videoAppSink, audioTempo);
    tavrin::decks::installAudioEndRamp(audioTempo, volume);
    g_object_set(playbin, "video-sink", videoOutput, "audio-sink", audioOutput, nullptr);
    gst_object_unref(videoOutput);
    gst_object_unref(audioOutput);
    bus = gst_element_get_bus(playbin);
    busCallbacks = std::make_shared<BusCallbacks>();
    busCallbacks->handler = handler;
    busCallbacks->userData = userData;
    gst_bus_set_sync_handler(bus, &DeckSourceSession::handleFileBusSync,
                             new std::shared_ptr<BusCallbacks>(busCallbacks), deleteBusCallbacks);
    return true;
}

void DeckSourceSession::attachSourceManagers(DeckLiveSourceSessions* liveSessions,
                                             DeckPdfSourceSessions* pdfSources,
                                             ProgramGpuCompositor* programCompositor) {
    uvcSessions = liveSessions;
    pdfSessions = pdfSources;
    compositor = programCompositor;
}

GstElement* DeckSourceSession::inputAudioLevel() const {
    if (type == Type::Live)
        return mappedAudioLevel;
    if (type == Type::File)
        return inputLevel;
    return nullptr;
}

GstElement* DeckSourceSession::audioPipeline() const {
    return type == Type::Live ? mappedAudioPipeline : playbin;
}

bool DeckSourceSession::retirementPending() const {
    return mappedAudioStop && !mappedAudioStop->completed.load(std::memory_order_acquire);
}

GstBusSyncReply DeckSourceSession::handleFileBusSync(GstBus* busOfMessage, GstMessage* message,
                                                     gpointer data) {
    auto& callbacks = *static_cast<std::shared_ptr<BusCallbacks>*>(data);
    std::lock_guard<std::mutex> lock(callbacks->mutex);
    if (callbacks->handler)
        return callbacks->handler(busOfMessage, message, callbacks->userData);
    return GST_BUS_PASS;
}

void DeckSourceSession::drainBus(GstBus* busToDrain) {
    if (!busToDrain)
        return;
    while (GstMessage* message = gst_bus_pop(busToDrain))
        gst_message_unref(message);
}

DeckSourceSession::Preparation DeckSourceSession::prepare(const DeckSource& source, double volume,
                                                          GstClock* clock) {
    if (!playbin)
        return {PreparationState::Failed, QString::fromLatin1(kNoStandbyPlayer)};

    bool defer = false;
    if (mappedAudioPipeline || mappedAudioStop) {
        if (!clearForReplacement())
            return {PreparationState::Failed,
                    QStringLiteral("Could not release the previous standby input.")};
        if (!mappedAudioStop) {
        } else if (!mappedAudioStop->completed.load(std::memory_order_acquire)) {
            defer = true;
        } else if (!mappedAudioStop->stopped) {
            state = PreparationState::Failed;
            detail = QStringLiteral(
                "The previous mapped UVC audio could not be stopped. The deck cannot be reused.");
            return {state, detail};
        } else {
            mappedAudioStop.reset();
        }
    }

    if (!defer) {
        shutdownConfirmed = false;
        bool prepared = false;
        switch (source.kind) {
            case DeckSource::Kind::File:
                prepared =
                    prepareFile(source.path, source.inPointMs, source.outPointMs, source.rate);
                break;
            case DeckSource::Kind::LiveInput:
                prepared = prepareUvc(source.path, source.audioDeviceId, volume, clock);
                defer = !prepared && detail.isEmpty();
                break;
            case DeckSource::Kind::Presentation:
                detail = QStringLiteral("PowerPoint playback is not implemented on this platform.");
                break;
            case DeckSource::Kind::Pdf:
                prepared = preparePdf(source.path);
                break;
        }
        if (!defer) {
            if (!prepared)
                state = PreparationState::Failed;
            return {state, detail};
        }
    }

    deferredSource = source;
    deferredVolume = volume;
    deferredClock.reset(clock ? GST_CLOCK(gst_object_ref(clock)) : nullptr, [](GstClock* held) {
        if (held)
            gst_object_unref(held);
    });
    state = PreparationState::Preparing;
    detail.clear();
    return {state, detail};
}

bool DeckSourceSession::prepareFile(const QString& path, qint64 in, qint64 out,
                                    double playbackRate) {
    if (in < 0 || path.isEmpty() || (out >= 0 && out <= in) || !(playbackRate > 0.0)
        || !qIsFinite(playbackRate))
        return false;
    if (!clearForReplacement()) {
        state = PreparationState::Failed;
        detail = QString::fromLatin1(kPreviousInputNotStopped);
        return false;
    }
    type = Type::File;
    drainBus(bus);
    if (itemVolume)
        g_object_set(itemVolume, "volume", 1.0, nullptr);
    hasVideo = false;
    hasAudio = false;
    inMs = in;
    outMs = out < 0 ? -1 : out;
    rate = playbackRate;
    state = PreparationState::Preparing;
    detail.clear();
    preparationDeadline = QDeadlineTimer(kPreparationTimeoutMs);
    mediaOffline = false;
    pendingRequest = AsyncFilePreparation::Request{path, inMs, outMs, rate, false};
    pendingRequest->slowStartMs = slowPreparationMs;
    // The worker starts now, not at the owner's next poll: a busy GUI thread must not hold the
    // next item's preparation back. Its outcome is read at the next poll, even when the worker
    // is already done (a missing file is found at once), so a cue ends the same way however
    // fast the worker was.
    startPendingPreparation();
    return true;
}

void DeckSourceSession::startPendingPreparation() {
    if (!pendingRequest || state != PreparationState::Preparing || deckIndex < 0)
        return;
    const qint64 remaining = qMax<qint64>(0, preparationDeadline.remainingTime());
    preparation =
        AsyncFilePreparation::start(playbin, *pendingRequest, int(qMin<qint64>(remaining, INT_MAX)));
    pendingRequest.reset();
}

DeckSourceSession::Preparation DeckSourceSession::refreshPreparation() {
    if (deferredSource) {
        if (retirementPending())
            return {PreparationState::Preparing, {}};
        if (deferredSource->kind == DeckSource::Kind::LiveInput && uvcSessions
            && uvcSessions->sourceIsRetiring(deferredSource->path))
            return {PreparationState::Preparing, {}};
        const DeckSource source = *deferredSource;
        const std::shared_ptr<GstClock> clock = std::move(deferredClock);
        const double volume = deferredVolume;
        deferredSource.reset();
        deferredClock.reset();
        deferredVolume = 1.0;
        return prepare(source, volume, clock.get());
    }
    QString failure;
    if (newSourceFailure(failure)) {
        state = PreparationState::Failed;
        detail = failure;
    }
    refreshPreparationState();
    return {state, detail};
}

void DeckSourceSession::failAsMediaOffline() {
    mediaOffline = true;
    state = PreparationState::Failed;
    detail = QString::fromLatin1(kMediaOfflineText);
}

void DeckSourceSession::refreshPreparationState() {
    if (state != PreparationState::Preparing)
        return;
    if (type == Type::File && preparationDeadline.hasExpired()) {
        failAsMediaOffline();
        return;
    }
    if (deckIndex < 0) {
        state = PreparationState::Failed;
        detail = QString::fromLatin1(kNoStandbyPlayer);
        return;
    }
    switch (type) {
        case Type::File: {
            startPendingPreparation();
            if (!preparation)
                return;
            const AsyncFilePreparation::Reading reading = preparation->read();
            if (reading.outcome == AsyncFilePreparation::Reading::Outcome::Waiting)
                return;
            if (reading.outcome == AsyncFilePreparation::Reading::Outcome::Failed) {
                mediaOffline = reading.offline;
                state = PreparationState::Failed;
                detail = reading.message;
                return;
            }
            hasVideo = reading.hasVideo;
            hasAudio = reading.hasAudio;
            if (!hasVideo || (compositor && compositor->deckFrameReady(deckIndex))) {
                preparation.reset();
                state = PreparationState::Ready;
            } else if (preparationDeadline.hasExpired()) {
                state = PreparationState::Failed;
                detail = QStringLiteral("No video frame arrived before the preparation deadline.");
            }
            return;
        }
        case Type::Live:
            refreshLiveReadiness();
            return;
        case Type::Pdf:
            refreshPdfReadiness();
            return;
        case Type::None:
        case Type::Presentation:
            return;
    }
}

void DeckSourceSession::resetSource() {
    type = Type::None;
    hasVideo = false;
    hasAudio = false;
    inMs = 0;
    outMs = -1;
    rate = 1.0;
    state = PreparationState::Idle;
    detail.clear();
}

bool DeckSourceSession::replaceFilePipeline() {
    if (type != Type::File || !compositor)
        return false;
    if (pendingRequest) {
        pendingRequest.reset();
        resetSource();
        return true;
    }

    std::vector<std::shared_ptr<AsyncPipelineStop>> unconfirmed;
    for (auto& stop : retiredPipelines) {
        if (!(stop->completed.load(std::memory_order_acquire) && stop->stopped))
            unconfirmed.push_back(std::move(stop));
    }
    retiredPipelines = std::move(unconfirmed);
    if (retiredPipelines.size() >= kMaxUnconfirmedPipelineStops)
        return false;

    // From here on the old pipeline is taken off the compositor and the program output under its
    // streaming threads, unless no fresh one can be made.
    tavrin::setPipelineRetired(playbin, true);
    auto carrier = std::make_shared<DeckSourceSession>();
    bool fresh =
        carrier->initialize(deckIndex, width, height, syncHandler, syncUserData)
        && compositor->configureDeckInput(deckIndex, carrier->playbin, carrier->videoAppSink);
    if (fresh) {
        GstClock* systemClock = gst_system_clock_obtain();
        gst_pipeline_use_clock(GST_PIPELINE(carrier->playbin), systemClock);
        gst_object_unref(systemClock);
    } else {
        carrier->detachCallbacks();
        carrier->shutdownConfirmed = stopPipeline(carrier->playbin, "dual-deck playbin");
        tavrin::setPipelineRetired(playbin, false);
        return false;
    }

    detachCallbacks();
    GstElement* audioSink = nullptr;
    g_object_get(playbin, "audio-sink", &audioSink, nullptr);
    if (audioSink) {
        if (GST_IS_BIN(audioSink)) {
            if (GstElement* output = gst_bin_get_by_name(
                    GST_BIN(audioSink), (prefix() + QStringLiteral("-audio-output")).toUtf8())) {
                tavrin::disconnectProgramAudioProducer(output);
                gst_object_unref(output);
            }
        }
        gst_object_unref(audioSink);
    }

    std::swap(playbin, carrier->playbin);
    std::swap(inputLevel, carrier->inputLevel);
    std::swap(itemVolume, carrier->itemVolume);
    std::swap(audioTempo, carrier->audioTempo);
    std::swap(bus, carrier->bus);
    std::swap(busCallbacks, carrier->busCallbacks);
    std::swap(videoAppSink, carrier->videoAppSink);
    std::swap(rateChanges, carrier->rateChanges);
    std::swap(preparation, carrier->preparation);

    AsyncPipelineStop::Step beforeStop;
    if (carrier->preparation)
        beforeStop = AsyncFilePreparation::retire(carrier->preparation);
    // The carrier frees the old pipeline when it is destroyed after a confirmed stop, and keeps
    // it for good otherwise.
    GstElement* oldPipeline = carrier->playbin;
    auto stop = AsyncPipelineStop::start(
        oldPipeline, [carrier] { carrier->shutdownConfirmed = true; }, std::move(beforeStop));
    retiredPipelines.push_back(stop);

    resetSource();
    preparationDeadline = QDeadlineTimer(QDeadlineTimer::Forever);
    return !(stop->completed.load(std::memory_order_acquire) && !stop->stopped);
}

bool DeckSourceSession::giveDeckInputBack() {
    return compositor && compositor->configureDeckInput(deckIndex, playbin, videoAppSink);
}

void DeckSourceSession::clearLiveFields() {
    livePath.clear();
    liveErrorSequence = 0;
    liveFramesPaused = false;
}

void DeckSourceSession::clearPdfFields() {
    pdfPath.clear();
    pdfErrorSequence = 0;
    pdfInputConfigured = false;
}

std::optional<bool> DeckSourceSession::releaseFileOrRefuseWhileBusy() {
    deferredSource.reset();
    deferredClock.reset();
    if (type == Type::File) {
        if (!replaceFilePipeline())
            return false;
        // The emptied deck's last picture goes as the other sources' does: once what is held
        // back has been shown. Left to the next picture instead, a deck emptied before one came
        // (a cue cleared while it was being prepared) kept its old pipeline's frames resident,
        // twelve 1080p pictures, until the deck was used again.
        if (compositor)
            compositor->clearDeckFrame(deckIndex);
        return true;
    }
    // The preparation worker still drives the playbin.
    if (pendingRequest || (preparation && !preparation->completed.load(std::memory_order_acquire)))
        return false;
    return std::nullopt;
}

void DeckSourceSession::markPreparing(bool withVideo, bool withAudio) {
    hasVideo = withVideo;
    hasAudio = withAudio;
    inMs = 0;
    outMs = -1;
    state = PreparationState::Preparing;
    detail.clear();
}

bool DeckSourceSession::clearForReplacement() {
    if (const std::optional<bool> fileReleased = releaseFileOrRefuseWhileBusy())
        return *fileReleased;
    preparation.reset();
    if (!playbin)
        return false;
    if (gst_element_set_state(playbin, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
        return false;
    if (type == Type::Pdf) {
        if (!compositor || !pdfSessions || !giveDeckInputBack()
            || !releasePdfAfterDetach(QStringLiteral("standby replacement")))
            return false;
    }
    clearPdfFields();
    if (type == Type::Live) {
        if (!compositor || !uvcSessions || !giveDeckInputBack())
            return false;
        if (!isLiveAudio())
            uvcSessions->releaseProgramDeck(deckIndex);
    }
    if (!releaseUvcAudio())
        return false;
    clearLiveFields();
    if (compositor) {
        compositor->setDeckFrameUpdatesEnabled(deckIndex, true);
        compositor->clearDeckFrame(deckIndex);
    }
    g_object_set(playbin, "uri", nullptr, nullptr);
    resetSource();
    return true;
}

bool DeckSourceSession::standbyAfterTake() {
    switch (type) {
        case Type::None:
            break;
        case Type::File:
            if (!replaceFilePipeline())
                return false;
            break;
        case Type::Presentation:
            return false;
        case Type::Live:
            if (!giveDeckInputBack())
                return false;
            if (!isLiveAudio() && uvcSessions)
                uvcSessions->releaseProgramDeck(deckIndex);
            if (!releaseUvcAudio())
                return false;
            clearLiveFields();
            break;
        case Type::Pdf:
            if (!pdfSessions)
                return false;
            pdfSessions->suspendProgramDeck(deckIndex);
            if (compositor && compositor->tryConfigureDeckInput(deckIndex, playbin, videoAppSink)) {
                if (releasePdfAfterDetach(QStringLiteral("TAKE standby"))) {
                    pdfPath.clear();
                    pdfErrorSequence = 0;
                }
            } else {
                qWarning("TAKE completed, but PDF deck detach remains pending for deck %d",
                         deckIndex);
            }
            break;
    }
    if (compositor)
        compositor->clearDeckFrame(deckIndex);
    return true;
}

bool DeckSourceSession::clearAfterOffAir() {
    if (const std::optional<bool> fileReleased = releaseFileOrRefuseWhileBusy())
        return *fileReleased;
    bool cleared = true;
    if (playbin) {
        if (gst_element_set_state(playbin, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
            qWarning("OFF AIR completed, but deck rejected GST_STATE_NULL for deck %d", deckIndex);
            cleared = false;
        }
        g_object_set(playbin, "uri", nullptr, nullptr);
    } else {
        cleared = false;
    }

    if (type == Type::Pdf) {
        bool released = false;
        if (pdfSessions) {
            pdfSessions->suspendProgramDeck(deckIndex);
            if (compositor && compositor->tryConfigureDeckInput(deckIndex, playbin, videoAppSink))
                released = releasePdfAfterDetach(QStringLiteral("OFF AIR"));
        }
        cleared = cleared && released;
        cleared = releaseUvcAudio() && cleared;
    } else if (type == Type::Live) {
        if (uvcSessions && giveDeckInputBack()) {
            if (!isLiveAudio())
                uvcSessions->releaseProgramDeck(deckIndex);
            cleared = releaseUvcAudio() && cleared;
        } else {
            releaseUvcAudio();
            cleared = false;
        }
    } else {
        cleared = releaseUvcAudio() && cleared;
    }

    if (compositor)
        compositor->clearDeckFrame(deckIndex);
    hasVideo = false;
    hasAudio = false;
    if (!cleared) {
        qWarning("OFF AIR retained deck ownership for cleanup retry on deck %d", deckIndex);
        return false;
    }
    type = Type::None;
    inMs = 0;
    outMs = -1;
    state = PreparationState::Idle;
    clearLiveFields();
    clearPdfFields();
    return true;
}

bool DeckSourceSession::stopPipeline(GstElement* element, const char* label) {
    if (!element)
        return true;
    if (gst_element_set_state(element, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
        qWarning("%s rejected GST_STATE_NULL", label);
        return false;
    }
    GstState current = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    const GstStateChangeReturn query =
        gst_element_get_state(element, &current, &pending, kStopConfirmationTimeout);
    if (query != GST_STATE_CHANGE_FAILURE && current == GST_STATE_NULL)
        return true;
    qWarning("%s did not reach GST_STATE_NULL; current= %s pending= %s", label,
             gst_element_state_get_name(current), gst_element_state_get_name(pending));
    return false;
}

void DeckSourceSession::detachCallbacks() {
    if (busCallbacks) {
        std::lock_guard<std::mutex> lock(busCallbacks->mutex);
        busCallbacks->handler = nullptr;
        busCallbacks->userData = nullptr;
    }
    if (bus)
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    if (mappedBus)
        gst_bus_set_sync_handler(mappedBus, nullptr, nullptr, nullptr);
}

bool DeckSourceSession::stopPipelinesForShutdown() {
    pendingRequest.reset();
    if (preparation) {
        preparation->cancelled.store(true);
        preparation->waitUntilCompleted();
    }
    const bool playbinStopped = stopPipeline(playbin, "dual-deck playbin");
    deferredSource.reset();
    deferredClock.reset();
    const bool fileSideStopped = playbinStopped
                                 && (!mappedAudioStop
                                     || (mappedAudioStop->completed.load(std::memory_order_acquire)
                                         && mappedAudioStop->stopped));
    if (mappedAudioStart) {
        std::shared_ptr<AsyncPipelineStart> start = std::move(mappedAudioStart);
        mappedAudioStart.reset();
        start->waitUntilCompleted();
    }
    const bool mappedStopped = stopPipeline(mappedAudioPipeline, "UVC mapped audio pipeline");
    shutdownConfirmed = fileSideStopped && mappedStopped;
    return shutdownConfirmed;
}

void DeckSourceSession::releaseResourcesAfterConfirmedShutdown() {
    if (!shutdownConfirmed)
        return;
    releaseUvcAudio();
    if (bus)
        gst_object_unref(bus);
    bus = nullptr;
    unrefAndClear(inputLevel);
    unrefAndClear(itemVolume);
    unrefAndClear(audioTempo);
    unrefAndClear(playbin);
    unrefAndClear(videoAppSink);
}
