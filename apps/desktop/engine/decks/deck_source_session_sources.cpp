// Transport of the ON AIR deck, live inputs with their mapped audio, and PDF sources.
#include "compositor/program_gpu_compositor.h"
#include "decks/async_pipeline_start.h"
#include "decks/async_pipeline_stop.h"
#include "decks/deck_live_source_sessions.h"
#include "decks/deck_rate_change.h"
#include "decks/deck_source_session.h"
#include "playlist/playlist_media_paths.h"
#include "program_audio/program_audio_bridge.h"

#include <QtGlobal>

namespace {

// The limit for a live input to get ready, in milliseconds. prepareUvc starts it once the input's
// parts have been started, and refreshLiveReadiness checks it; a PDF does not use it.
constexpr int kPreparationTimeoutMs = 10000;

// The part of the mapped audio pipeline that both heads share. Each %1 becomes the deck's prefix,
// and startUvcAudio and releaseUvcAudio find the elements again by these names, so a name changed
// here must change there too. The queue is bounded by time alone: 200000000 ns is 200 ms of sound.
// The level sits before the volume, so it measures the input as it arrives, whatever the item's
// volume is.
const char kMappedAudioTail[] =
    "queue max-size-buffers=0 max-size-bytes=0 max-size-time=200000000 ! audioconvert ! "
    "audioresample ! audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! "
    "level name=%1-uvc-input-audio-level post-messages=true interval=5000000 ! "
    "volume name=%1-uvc-item-audio-volume ! "
    "tavrinaudiosink name=%1-uvc-audio-output channel=%1-audio sync=true qos=false";

// The head for sound that a receiver pushes in. With block=false the pushing thread does not wait;
// once 200 ms are queued, the downstream leak drops the oldest buffers, so the delay stays
// bounded.
const char kReceiverAudioHead[] =
    "appsrc name=%1-uvc-audio-source is-live=true format=time do-timestamp=true block=false "
    "max-buffers=0 max-bytes=0 max-time=200000000 leaky-type=downstream ! ";

// The head for a capture device. Here %1 stands for the whole element name, not just the deck
// prefix; startUvcAudio expands it in two passes.
const char kCaptureAudioHead[] = "tavrincoreaudiosrc name=%1 ! ";
// Registered by the live-input subsystem.
const char kCaptureAudioElement[] = "tavrincoreaudiosrc";

// A negative stop means none. It is still set (to "none"), not left alone: backwards play ends
// its segment where it started, and a later forward seek that kept that stop would be refused.
bool seekPlaybin(GstElement* playbin, double rate, qint64 startMs, qint64 stopNs) {
    // The flush throws away data already queued, so the jump takes effect at once but interrupts
    // the output. The accurate flag asks for the exact time instead of a nearby keyframe. The
    // start is in milliseconds and the stop already in nanoseconds: 1500 ms becomes 1,500,000,000
    // ns.
    return gst_element_seek(playbin, rate, GST_FORMAT_TIME,
                            GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                            GST_SEEK_TYPE_SET, startMs * GST_MSECOND, GST_SEEK_TYPE_SET,
                            stopNs >= 0 ? GstClockTime(stopNs) : GST_CLOCK_TIME_NONE);
}

qint64 itemStopNs(qint64 outMs) {
    // An open out point (-1) stays -1, which seekPlaybin turns into "no stop".
    return outMs >= 0 ? outPointStopNs(outMs) : -1;
}

// Asks the pipeline for its position or its duration in whole milliseconds. The division cuts off
// the rest, so 1,999,999 ns gives 1. A refused query and a negative answer both give -1.
qint64 queryMs(GstElement* playbin, bool position) {
    gint64 ns = 0;
    const bool answered = position ? gst_element_query_position(playbin, GST_FORMAT_TIME, &ns)
                                   : gst_element_query_duration(playbin, GST_FORMAT_TIME, &ns);
    return answered && ns >= 0 ? ns / 1000000 : -1;
}

}  // namespace

bool DeckSourceSession::isLiveAudio() const {
    // This reads livePath, which prepareUvc sets only after its input has started; until then
    // prepareUvc has to test its own path argument.
    return livePath.startsWith(QLatin1String(tavrin::kLiveAudioPathPrefix));
}

bool DeckSourceSession::fileTransportAllowed() const {
    // A queued request or a preparation object blocks the transport even when a playbin exists.
    // The position and duration then read -1, and seek, setRate and setFileState refuse.
    return type == Type::File && playbin && !pendingRequest && !preparation;
}

qint64 DeckSourceSession::positionMs() const {
    return fileTransportAllowed() ? queryMs(playbin, true) : -1;
}

qint64 DeckSourceSession::durationMs() const {
    return fileTransportAllowed() ? queryMs(playbin, false) : -1;
}

bool DeckSourceSession::seek(qint64 targetMs) {
    if (!fileTransportAllowed())
        return false;
    // The target is held inside the item. With inMs 2000 and outMs 5000, a seek to 1000 lands on
    // 2000 and one to 9000 lands on 5000; with outMs -1 only the lower bound applies.
    qint64 target = qMax(targetMs, inMs);
    if (outMs >= 0)
        target = qMin(target, outMs);
    // A seek replaces the whole segment, so the current rate and the out point must be sent again
    // or playback would lose them.
    return seekPlaybin(playbin, rate, target, itemStopNs(outMs));
}

bool DeckSourceSession::playsSteadily() const {
    // The caller must have checked playbin, as setRate does through fileTransportAllowed. The
    // object lock makes both fields come from the same moment: PLAYING with nothing pending means
    // no state change is under way.
    GST_OBJECT_LOCK(playbin);
    const bool steady = GST_STATE(playbin) == GST_STATE_PLAYING
                        && GST_STATE_PENDING(playbin) == GST_STATE_VOID_PENDING;
    GST_OBJECT_UNLOCK(playbin);
    return steady;
}

bool DeckSourceSession::rateChangePending() const {
    return rateChanges && rateChanges->pending(hasVideo);
}

bool DeckSourceSession::setRate(double playbackRate) {
    // A non-finite rate cannot be sought with; it is refused like 0.
    if (!fileTransportAllowed() || playbackRate == 0.0 || !qIsFinite(playbackRate))
        return false;
    // While the deck plays forwards, its picture and sound take the rate on their running
    // streams: a flush would cut both.
    if (playbackRate > 0.0 && rateChanges && playsSteadily()
        && rateChanges->schedule(playbackRate, hasVideo, hasAudio)) {
        // The rate is stored only once it has been accepted, because seek() sends the stored value
        // with its next jump. If the change cannot be scheduled, the code below falls back to a
        // flushing seek.
        rate = playbackRate;
        return true;
    }
    // The fallback restarts playback from where it is now, so an unknown position ends the call
    // with the old rate kept.
    const qint64 position = queryMs(playbin, true);
    if (position < 0)
        return false;
    if (playbackRate > 0.0) {
        // Forward play seeks to the current position with the new rate and keeps the item's out
        // point as the stop.
        if (!seekPlaybin(playbin, playbackRate, position, itemStopNs(outMs)))
            return false;
        rate = playbackRate;
        return true;
    }
    // With a negative rate GStreamer plays a segment from its stop down to its start, so the
    // current position becomes the stop. At 4000 ms the segment is 0 to 4,000,000,000 ns, and play
    // begins at its upper end. The in point does not limit it.
    if (!seekPlaybin(playbin, playbackRate, 0, position * 1'000'000))
        return false;
    // Backwards play runs to the start; the next seek plays forwards at normal speed.
    rate = 1.0;
    return true;
}

bool DeckSourceSession::setFileState(GstState target) {
    // Only an outright failure counts as a refusal. A change that goes on asynchronously also
    // gives true, so true does not mean that the target state has been reached.
    return fileTransportAllowed()
           && gst_element_set_state(playbin, target) != GST_STATE_CHANGE_FAILURE;
}

bool DeckSourceSession::sourceIsPlaying() const {
    switch (type) {
        case Type::File: {
            if (!fileTransportAllowed())
                return false;
            GST_OBJECT_LOCK(playbin);
            // This looks at the state the pipeline is heading for, not the one it is in, so a file
            // deck still on its way to PLAYING already counts as playing unless its last state
            // change failed.
            const bool playing = GST_STATE_TARGET(playbin) == GST_STATE_PLAYING
                                 && GST_STATE_RETURN(playbin) != GST_STATE_CHANGE_FAILURE;
            GST_OBJECT_UNLOCK(playbin);
            return playing;
        }
        case Type::Live:
            if (isLiveAudio()) {
                // A live audio deck must really have reached PLAYING, unlike a file deck. The zero
                // timeout makes the query return at once, and current then holds the state reached
                // so far.
                GstState current = GST_STATE_VOID_PENDING;
                return mappedAudioPipeline
                       && gst_element_get_state(mappedAudioPipeline, &current, nullptr, 0)
                              != GST_STATE_CHANGE_FAILURE
                       && current == GST_STATE_PLAYING;
            }
            return uvcSessions && uvcSessions->sourceIsPlaying(livePath);
        case Type::Pdf:
            return pdfSessions && pdfSessions->sourceIsPlaying(deckIndex);
        case Type::None:
        case Type::Presentation:
            return false;
    }
    return false;
}

// The compositor's switch is set for whatever the deck holds, but the pause is remembered only for
// a live input.
void DeckSourceSession::setLiveFrameUpdates(bool enabled) {
    if (compositor)
        compositor->setDeckFrameUpdatesEnabled(deckIndex, enabled);
    if (type == Type::Live)
        liveFramesPaused = !enabled;
}

// Binds a live input to this deck and starts its sound. True means only that the preparation has
// begun; refreshLiveReadiness later decides between Ready and Failed. The order matters: the old
// source goes first, then come the picture, the sound and the deadline, and a failing step gives
// back what the earlier ones took.
bool DeckSourceSession::prepareUvc(const QString& path, const QString& mappedAudioId, double volume,
                                   GstClock* clock) {
    const bool liveAudio = path.startsWith(QLatin1String(tavrin::kLiveAudioPathPrefix));
    QString audioSource;
    // Chooses where the sound comes from. A live audio path names its own device, and network and
    // DeckLink paths serve as their own audio source, so mappedAudioId is ignored for them. For
    // other inputs it is used, and an empty one means a picture without mapped sound.
    if (liveAudio)
        audioSource = tavrin::liveAudioDeviceId(path);
    else if (tavrin::isNetworkVideoSource(path) || tavrin::isDeckLinkSource(path))
        audioSource = path;
    else
        audioSource = mappedAudioId;
    // Checked before anything is released, so a request without an identification leaves the
    // deck's present source in place.
    if (path.isEmpty() || (liveAudio && audioSource.isEmpty())) {
        detail = QStringLiteral("UVC device identification is missing.");
        return false;
    }
    if (!clearForReplacement()) {
        detail = QStringLiteral("Could not stop the previous input on the standby player.");
        return false;
    }
    if (!uvcSessions) {
        detail = QStringLiteral("The shared UVC session is unavailable.");
        return false;
    }
    type = Type::Live;
    if (compositor)
        compositor->clearDeckFrame(deckIndex);

    // Called only after the input's parts have started, so a failed attempt does not record its
    // path or set a deadline. The time limit therefore counts from here, not from the start of
    // prepareUvc.
    auto startPreparing = [this, &path](bool withVideo, bool withAudio) {
        livePath = path;
        liveFramesPaused = false;
        markPreparing(withVideo, withAudio);
        preparationDeadline = QDeadlineTimer(kPreparationTimeoutMs);
    };

    if (liveAudio) {
        // A live audio input has no picture, so it skips both the shared session's binding and the
        // compositor.
        QString error;
        if (!startUvcAudio(audioSource, volume, clock, &error)) {
            state = PreparationState::Failed;
            detail = error;
            return false;
        }
        startPreparing(false, true);
        return true;
    }

    DeckLiveSourceSessions::ProgramSource source;
    QString refusal;
    if (!uvcSessions->bindProgramDeck(deckIndex, path, source, &refusal)) {
        state = PreparationState::Failed;
        detail = refusal;
        return false;
    }
    // The binding above already holds the shared input for this deck, so it must be released if
    // the compositor cannot take its pipeline and sink.
    if (!compositor || !compositor->configureDeckInput(deckIndex, source.pipeline, source.sink)) {
        uvcSessions->releaseProgramDeck(deckIndex);
        detail = QStringLiteral("Could not connect the UVC feed to the standby player.");
        return false;
    }
    if (!audioSource.isEmpty()) {
        QString error;
        if (!startUvcAudio(audioSource, volume, clock, &error)) {
            // Undoes the steps above in reverse: first the deck's compositor input, then the
            // session binding, then the frame. The compositor is known to exist here, since the
            // check above returned without one.
            giveDeckInputBack();
            uvcSessions->releaseProgramDeck(deckIndex);
            compositor->clearDeckFrame(deckIndex);
            detail =
                error.isEmpty() ? QStringLiteral("Could not start the mapped audio input.") : error;
            return false;
        }
    }
    // Frame updates may still be off from an earlier setLiveFrameUpdates(false), and readiness
    // depends on a new frame arriving.
    compositor->setDeckFrameUpdatesEnabled(deckIndex, true);
    liveErrorSequence = 0;
    startPreparing(false, !audioSource.isEmpty());
    return true;
}

// Builds the deck's mapped audio pipeline from text, keeps its elements in the fields and starts
// it without waiting. True means that the start was issued; its result is read later through
// mappedAudioStart. An empty audioSource only releases the previous pipeline and succeeds.
bool DeckSourceSession::startUvcAudio(const QString& audioSource, double volume, GstClock* clock,
                                      QString* error) {
    QString failure;
    auto fail = [&](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    if (error)
        error->clear();
    if (!releaseUvcAudio())
        return fail(QStringLiteral("Could not stop the previous mapped audio input."));
    if (audioSource.isEmpty())
        return true;

    // Network and DeckLink sound is pushed into an appsrc by a receiver; other sources are opened
    // by the capture element inside the pipeline.
    const bool received =
        tavrin::isNetworkVideoSource(audioSource) || tavrin::isDeckLinkSource(audioSource);
    QString description;
    if (received) {
        description = QString::fromLatin1(kReceiverAudioHead);
    } else {
        // Looking for the element first gives a clear message when it is not registered, instead
        // of a parse error. The lookup returns a reference, which is given back below.
        GstElementFactory* capture = gst_element_factory_find(kCaptureAudioElement);
        if (!capture)
            return fail(QStringLiteral("The shared RAW audio input is unavailable."));
        gst_object_unref(capture);
        // First pass: name=%1 becomes name=%1-uvc-audio-source. The second pass below fills in the
        // deck prefix, so both heads end up with the same source name for the lookup.
        description = QString::fromLatin1(kCaptureAudioHead)
                          .replace(QLatin1String("%1"), QLatin1String("%1-uvc-audio-source"));
    }
    description += QString::fromLatin1(kMappedAudioTail);
    description.replace(QLatin1String("%1"), prefix());

    GError* parseError = nullptr;
    GstElement* parsed = gst_parse_launch(description.toUtf8().constData(), &parseError);
    if (parseError) {
        failure = QString::fromUtf8(parseError->message);
        qWarning("Failed to create mapped UVC audio pipeline: %s", parseError->message);
        g_error_free(parseError);
    }
    // A parsed element starts with a floating reference; sinking it gives this code a reference of
    // its own to release. The parser can return an element and an error together, so the check
    // below treats either problem as a failure and still frees the element.
    if (parsed)
        gst_object_ref_sink(parsed);
    if (!parsed || !GST_IS_PIPELINE(parsed) || parseError) {
        if (parsed)
            gst_object_unref(parsed);
        return fail(failure.isEmpty()
                        ? QStringLiteral("Could not create the mapped UVC audio pipeline.")
                        : failure);
    }

    const QString deckPrefix = prefix();
    // The fields are filled before they are checked, so releaseUvcAudio can clean up a partly
    // found set. Each lookup returns a reference that the release gives back.
    mappedAudioPipeline = parsed;
    mappedAudioSource = gst_bin_get_by_name(
        GST_BIN(parsed), (deckPrefix + QStringLiteral("-uvc-audio-source")).toUtf8());
    mappedAudioLevel = gst_bin_get_by_name(
        GST_BIN(parsed), (deckPrefix + QStringLiteral("-uvc-input-audio-level")).toUtf8());
    mappedAudioVolume = gst_bin_get_by_name(
        GST_BIN(parsed), (deckPrefix + QStringLiteral("-uvc-item-audio-volume")).toUtf8());
    mappedBus = gst_element_get_bus(parsed);
    if (!mappedAudioSource || !mappedAudioLevel || !mappedAudioVolume || !mappedBus) {
        releaseUvcAudio();
        return fail(QStringLiteral("Could not create the mapped UVC audio elements."));
    }

    // Setting the device as a property keeps its identifier out of the parsed text, where spaces
    // or an exclamation mark would be read as syntax.
    if (!received)
        g_object_set(mappedAudioSource, "device", audioSource.toUtf8().constData(), nullptr);
    g_object_set(mappedAudioVolume, "volume", volume, nullptr);
    if (clock)
        gst_pipeline_use_clock(GST_PIPELINE(parsed), clock);
    // The handler is in place before the start below, so messages posted while the pipeline opens
    // reach it too.
    if (syncHandler)
        gst_bus_set_sync_handler(mappedBus, syncHandler, syncUserData, nullptr);
    mappedAudioPath = audioSource;
    mappedAudioStart = AsyncPipelineStart::start(parsed);

    // The receiver needs the appsrc, so it comes after the pipeline is built. Which field keeps it
    // matters at release: a network receiver is held until the stop's callback, a DeckLink one
    // only until releaseUvcAudio returns.
    if (received && uvcSessions) {
        std::shared_ptr<void> receiver =
            uvcSessions->startAudioReceiver(audioSource, mappedAudioSource);
        if (tavrin::isDeckLinkSource(audioSource))
            deckLinkReceiver = std::move(receiver);
        else
            networkVideoReceiver = std::move(receiver);
    }
    return true;
}

// Detaches the mapped audio pipeline from the deck and hands it to an asynchronous stop. With no
// pipeline it does nothing and succeeds, so it can be called repeatedly.
bool DeckSourceSession::releaseUvcAudio() {
    if (!mappedAudioPipeline)
        return true;
    if (mappedBus)
        gst_bus_set_sync_handler(mappedBus, nullptr, nullptr, nullptr);
    // The sink has no field of its own, so it is found by name. It is disconnected from the
    // program audio before the stop begins, because the stop may finish long after this call.
    if (GstElement* output =
            gst_bin_get_by_name(GST_BIN(mappedAudioPipeline),
                                (prefix() + QStringLiteral("-uvc-audio-output")).toUtf8())) {
        tavrin::disconnectProgramAudioProducer(output);
        gst_object_unref(output);
    }

    // The fields are emptied at once, so startUvcAudio can fill them with a new pipeline while the
    // old one is still stopping. From here the callback below owns the old references.
    GstElement* pipeline = std::exchange(mappedAudioPipeline, nullptr);
    GstElement* source = std::exchange(mappedAudioSource, nullptr);
    GstElement* level = std::exchange(mappedAudioLevel, nullptr);
    GstElement* volume = std::exchange(mappedAudioVolume, nullptr);
    GstBus* audioBus = std::exchange(mappedBus, nullptr);
    std::shared_ptr<void> networkReceiver = std::move(networkVideoReceiver);
    networkVideoReceiver.reset();
    // The DeckLink capture is shared; its subscription ends when this call returns.
    const std::shared_ptr<void> deckLink = std::move(deckLinkReceiver);
    deckLinkReceiver.reset();

    // Drops the receiver before the source element it was started with, and the inner elements
    // before the pipeline that contains them.
    auto onStopped = [pipeline, source, level, volume, audioBus,
                      networkReceiver = std::move(networkReceiver)]() mutable {
        networkReceiver.reset();
        if (audioBus)
            gst_object_unref(audioBus);
        for (GstElement* element : {volume, level, source, pipeline}) {
            if (element)
                gst_object_unref(element);
        }
    };
    // An earlier start may still be running on this pipeline, so the step that retires it is
    // passed along to go before the stop.
    AsyncPipelineStop::Step beforeStop = AsyncPipelineStart::retire(mappedAudioStart);
    mappedAudioStop =
        AsyncPipelineStop::start(pipeline, std::move(onStopped), std::move(beforeStop));
    mappedAudioPath.clear();
    // False only if the stop has already completed without stopping the pipeline; one still in
    // progress counts as success. The acquire load comes first so that stopped is read only after
    // the stop has published it.
    return !(mappedAudioStop->completed.load(std::memory_order_acquire)
             && !mappedAudioStop->stopped);
}

bool DeckSourceSession::preparePdf(const QString& path) {
    if (path.isEmpty() || !pdfSessions) {
        detail = QStringLiteral("PDF playback is unavailable.");
        return false;
    }
    if (!clearForReplacement()) {
        state = PreparationState::Failed;
        detail = QStringLiteral("Could not stop the previous input on the standby player.");
        return false;
    }
    type = Type::Pdf;
    if (compositor)
        compositor->clearDeckFrame(deckIndex);
    DeckPdfSourceSessions::ProgramSource source;
    QString error;
    if (!pdfSessions->bindProgramDeck(deckIndex, path, source, &error)) {
        state = PreparationState::Failed;
        detail = error.isEmpty() ? QStringLiteral("Could not start the PDF source.") : error;
        return false;
    }
    // The compositor is not connected here, because the source's pipeline and sink may not exist
    // yet; refreshPdfReadiness connects them when they appear.
    pdfInputConfigured = false;
    pdfPath = path;
    pdfErrorSequence = 0;
    // A PDF waits for its first page without a deadline.
    markPreparing(false, false);
    return true;
}

bool DeckSourceSession::releasePdfAfterDetach(const QString& reason) {
    if (!pdfSessions)
        return false;
    const bool released = pdfSessions->releaseProgramDeck(deckIndex);
    if (!released)
        qWarning("\"%s\" could not release PDF ownership for deck %d", qUtf8Printable(reason),
                 deckIndex);
    return released;
}

// Moves a live input on from Preparing, judging the sound before the picture. Returning without
// setting a state means "ask again later".
void DeckSourceSession::refreshLiveReadiness() {
    if (mappedAudioStart) {
        // The start writes its result from elsewhere, so succeeded may be read only after
        // completed has been seen as true.
        if (!mappedAudioStart->completed.load(std::memory_order_acquire)) {
            if (preparationDeadline.hasExpired()) {
                state = PreparationState::Failed;
                detail = QStringLiteral("The selected PulseAudio input did not finish opening.");
            }
            return;
        }
        if (!mappedAudioStart->succeeded) {
            state = PreparationState::Failed;
            detail = QStringLiteral(
                "Could not open the selected PulseAudio input. Check device and microphone "
                "permission.");
            return;
        }
    }
    if (isLiveAudio()) {
        GstState current = GST_STATE_VOID_PENDING;
        // The deadline is tested before the state, so a pipeline that is first checked after the
        // limit fails even if it has reached PLAYING. Before that, any other state just keeps the
        // deck waiting.
        if (mappedAudioPipeline && !preparationDeadline.hasExpired()
            && gst_element_get_state(mappedAudioPipeline, &current, nullptr, 0)
                   != GST_STATE_CHANGE_FAILURE) {
            if (current == GST_STATE_PLAYING) {
                hasVideo = false;
                hasAudio = true;
                state = PreparationState::Ready;
            }
            return;
        }
        state = PreparationState::Failed;
        detail = QStringLiteral("Could not prepare the live audio input.");
        return;
    }
    if (uvcSessions && uvcSessions->sourceIsPlaying(livePath)) {
        // A running source is not enough: the deck stays in preparation until the compositor holds
        // a frame for it, so it cannot be Ready without a picture.
        if (compositor && compositor->deckFrameReady(deckIndex)) {
            hasVideo = true;
            hasAudio = mappedAudioPipeline != nullptr;
            state = PreparationState::Ready;
        }
        return;
    }
    state = PreparationState::Failed;
    // A more specific reason set earlier is kept.
    if (detail.isEmpty())
        detail = QStringLiteral("Could not check whether the UVC input is ready.");
}

void DeckSourceSession::refreshPdfReadiness() {
    if (!pdfSessions) {
        state = PreparationState::Failed;
        detail = QStringLiteral("PDF source manager is unavailable.");
        return;
    }
    // Runs on each refresh until the source offers both a pipeline and a sink, then connects them
    // once; the flag keeps later refreshes from configuring the input again.
    if (!pdfInputConfigured) {
        const DeckPdfSourceSessions::ProgramSource source = pdfSessions->programSource(deckIndex);
        if (!source.pipeline || !source.sink)
            return;
        if (!compositor
            || !compositor->configureDeckInput(deckIndex, source.pipeline, source.sink)) {
            state = PreparationState::Failed;
            detail = QStringLiteral("Could not prepare PDF for ON AIR.");
            return;
        }
        pdfInputConfigured = true;
        compositor->setDeckFrameUpdatesEnabled(deckIndex, true);
    }
    if (compositor && compositor->deckFrameReady(deckIndex)) {
        hasVideo = true;
        hasAudio = false;
        state = PreparationState::Ready;
    }
}

// Reports each source error once by remembering the last sequence number. If the stored number is
// 0 and the session answers with error 3, 3 is stored and the next call asks only for errors after
// it. File and live audio decks give false here.
bool DeckSourceSession::newSourceFailure(QString& text) {
    quint64 sequence = 0;
    if (type == Type::Live && !isLiveAudio() && uvcSessions && !livePath.isEmpty()) {
        if (!uvcSessions->sourceErrorAfter(livePath, liveErrorSequence, sequence, text))
            return false;
        liveErrorSequence = sequence;
        return true;
    }
    if (type == Type::Pdf && pdfSessions && !pdfPath.isEmpty()) {
        if (!pdfSessions->sourceErrorAfter(deckIndex, pdfErrorSequence, sequence, text))
            return false;
        pdfErrorSequence = sequence;
        return true;
    }
    return false;
}

bool DeckSourceSession::takeSourceError(QString& text) {
    return newSourceFailure(text);
}

// A deck that does not hold a PDF gets a default-constructed state, so callers need not check the
// type first; the two page calls below do the same.
PdfNavigationState DeckSourceSession::pdfNavigationState() const {
    if (type != Type::Pdf || !pdfSessions)
        return {};
    return pdfSessions->navigationState(deckIndex);
}

DocumentNavigationResult DeckSourceSession::nextPdfPage() {
    if (type != Type::Pdf || !pdfSessions)
        return {};
    return pdfSessions->next(deckIndex);
}

DocumentNavigationResult DeckSourceSession::previousPdfPage() {
    if (type != Type::Pdf || !pdfSessions)
        return {};
    return pdfSessions->previous(deckIndex);
}
