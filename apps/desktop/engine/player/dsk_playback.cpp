/*
 * Plays overlay media on two decks: one is on air while the other is cued, and a take swaps their
 * roles. Cueing first retires the deck's old source on a worker, then prepares the new file
 * asynchronously; refresh() moves the deck on as each step finishes, so a cue advances only when a
 * status call, a bus poll or another call that uses refresh() is made. Levels are kept as ramps
 * and reach the compositor through applyLayers(). The end of a pass is handled on the thread that
 * reports it, and its result is picked up by the next poll.
 */
#include "player/dsk_playback.h"

#include "compositor/program_gpu_compositor.h"
#include "decks/async_file_preparation.h"
#include "decks/async_pipeline_stop.h"
#include "player/player_bus_messages.h"
#include "player/segment_passes.h"
#include "playlist/mp3_gapless_tag.h"

#include <gst/app/gstappsink.h>

#include <QDeadlineTimer>
#include <QtGlobal>

#include <atomic>
#include <cstdlib>
#include <optional>

namespace {

// Upper limit for a cue: cue() takes the smaller of this and the caller's deadline.
constexpr int kCueTimeoutMs = 10000;
// Bits of playbin's "flags" property. enforceAudioIsolation() clears these three, sets video again
// and leaves the other flags as they were.
constexpr guint kFlagVideo = 1u << 0;
constexpr guint kFlagAudio = 1u << 1;
constexpr guint kFlagText = 1u << 2;

// Queue and appsink hold at most two frames each, and the appsink drops old frames rather than
// block the pipeline when none are pulled. With sync=true a frame is released at its clock time,
// which armTake() relies on to bring the first one out at the armed moment. %1 is the sink name by
// which initializeDsk() finds the appsink again.
const char kVideoOutputDescription[] =
    "queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 ! videoconvert ! "
    "video/x-raw,format=(string){ BGRA, NV12 } ! "
    "appsink name=%1 max-buffers=2 drop=true wait-on-eos=false sync=true qos=false "
    "enable-last-sample=false";

const char kPlayFailed[] = "Could not play the DSK media.";
const char kStillStopping[] = "The previous DSK source is still stopping.";
const char kStopFailed[] = "Could not stop the DSK pipeline.";
const char kIsolationFailed[] = "DSK audio isolation could not be enforced.";
const char kNoVideo[] = "No playable video stream was found in the DSK item.";

// One deck. A cue enters as pendingPath and becomes a preparation once no earlier stop is in the
// way; stop is the retirement of what the deck held before.
struct Dsk {
    std::shared_ptr<AsyncPipelineStop> stop;
    QString pendingPath;
    // Set once per cue, it covers both the wait for the old source to stop and the preparation of
    // the new one.
    QDeadlineTimer deadline{QDeadlineTimer::Forever};
    std::shared_ptr<AsyncFilePreparation> preparation;
    bool mediaOffline = false;
    // The deck owns one reference each to playbin, appsink and bus, released by the destructor
    // once shutdown is confirmed.
    GstElement* playbin = nullptr;
    GstElement* appsink = nullptr;
    GstBus* bus = nullptr;
    DskPlayback::Status status = DskPlayback::Status::Idle;
    QString error;
    bool stillImage = false;
    // For a still image this is only a flag, since its pipeline is not started.
    bool playing = false;
    qint64 inMs = 0;
    // -1 means no Out point.
    qint64 outMs = -1;
    // A clip's passes: each plays to a segment-done, and a repeat goes on from it by itself.
    std::shared_ptr<tavrin::player::PassEnd> passEnd = std::make_shared<tavrin::player::PassEnd>();

    // While either is set, a worker may be using the pipeline, so positions and bus messages are
    // not read and a repeat from the In point is refused.
    bool busy() const { return stop || preparation; }
};

// The DSK deck's bus handler: a pass's end goes on into the next pass when one is armed, on the
// thread that reports it, without waiting for the window. Everything else is left to the poll.
struct PassWatch {
    // Borrowed without a reference, so the bus handler has to be removed before the playbin is
    // released.
    GstElement* playbin = nullptr;
    std::shared_ptr<tavrin::player::PassEnd> passEnd;
};

GstBusSyncReply watchPasses(GstBus*, GstMessage* message, gpointer data) {
    const auto* watch = static_cast<const PassWatch*>(data);
    if (tavrin::player::handlePassEnd(watch->playbin, watch->passEnd, message)) {
        // A sync handler that answers GST_BUS_DROP has to release the message itself.
        gst_message_unref(message);
        return GST_BUS_DROP;
    }
    return GST_BUS_PASS;
}

void deletePassWatch(gpointer data) {
    delete static_cast<PassWatch*>(data);
}

// Throws away what the previous source left queued, so that it is not taken for a message of the
// next one.
void drain(GstBus* bus) {
    if (bus)
        while (GstMessage* message = gst_bus_pop(bus))
            gst_message_unref(message);
}

}  // namespace

struct DskPlayback::Impl {
    ProgramGpuCompositor* compositor = nullptr;
    bool initialised = false;
    bool shuttingDown = false;
    std::atomic<bool> shutdownConfirmed{false};
    Dsk decks[2];
    // The deck on air, or -1. cue() picks the other one, so active and cueDeck differ whenever
    // both are valid.
    int active = -1;
    int cueDeck = -1;
    bool crossfading = false;
    // Valid only during a crossfade: incoming is then the active deck and outgoing the one fading
    // away.
    int incoming = -1;
    int outgoing = -1;
    // The crossfade's progress and the layer's opacity are ramps the compositor evaluates at each
    // rendered frame's time; a value set at once is a ramp that has ended.
    LevelRamp progress = LevelRamp::constant(1.0f);
    // The leaving item's level, frozen when the take happens; from then on only the crossfade
    // lowers it.
    float outgoingOpacity = 0.0f;
    LevelRamp opacity = LevelRamp::constant(0.0f);
    // A factor on top of opacity; the constant 1 leaves the level as it is.
    LevelRamp ending = LevelRamp::constant(1.0f);
    // The passes of a repeated item written ahead: from their start they take over from the
    // level and the ending.
    tavrin::levels::PassFades passes;
    // The cue deck's take armed for a moment on the ramp clock: until then the ON deck stays the
    // active one and shows over it; from then the compositor crosses to it by `progress`, and
    // the owner completes the take.
    struct ArmedTake {
        int deck = -1;
        int64_t atNs = 0;
        bool play = false;
        int64_t crossfadeNs = 0;
        int64_t fadeInNs = 0;
        LevelRamp progress;
        LevelRamp opacity;
    };
    std::optional<ArmedTake> armed;
    PendingPlayerEvent event;

    bool usable() const { return initialised && !shuttingDown; }
    static bool valid(int deck) { return deck == 0 || deck == 1; }

    // Builds a playbin with a video bin that ends in an appsink and a fakesink for sound. Playbin
    // takes its own references to both sinks, and the deck keeps the playbin, the appsink and the
    // bus. If an element is missing, whatever was built is released and the deck stays empty.
    bool initializeDsk(int index) {
        Dsk& dsk = decks[index];
        GstElement* player = gst_element_factory_make(
            "playbin", QStringLiteral("dsk-%1-player").arg(index).toUtf8().constData());
        GstElement* output = nullptr;
        const QString sinkName = QStringLiteral("dsk-%1-video-appsink").arg(index);
        // Looked up only to learn whether the elements exist; both references are released below.
        GstElementFactory* convert = gst_element_factory_find("videoconvert");
        GstElementFactory* sinkFactory = gst_element_factory_find("appsink");
        if (!convert || !sinkFactory) {
            qWarning("Required DSK video elements are unavailable");
        } else {
            GError* error = nullptr;
            output = gst_parse_bin_from_description(
                QString::fromLatin1(kVideoOutputDescription).arg(sinkName).toUtf8().constData(),
                TRUE, &error);
            if (error) {
                qWarning("Failed to create DSK appsink output: %s", error->message);
                g_error_free(error);
            }
            if (output) {
                // A new bin has a floating reference. Sinking it gives this function a real one,
                // released after playbin has taken its own.
                gst_object_ref_sink(output);
                GstElement* sink = gst_bin_get_by_name(GST_BIN(output), sinkName.toUtf8());
                if (sink && GST_IS_APP_SINK(sink)) {
                    // gst_bin_get_by_name returned a reference, and the deck keeps it.
                    dsk.appsink = sink;
                } else {
                    if (sink)
                        gst_object_unref(sink);
                    gst_object_unref(output);
                    output = nullptr;
                }
            }
        }
        if (convert)
            gst_object_unref(convert);
        if (sinkFactory)
            gst_object_unref(sinkFactory);
        GstElement* discard = gst_element_factory_make(
            "fakesink", QStringLiteral("dsk-%1-audio-discard").arg(index).toUtf8().constData());
        if (!player || !output || !discard) {
            // Nothing owns these two yet, so the floating reference is sunk and then released,
            // which destroys the element.
            for (GstElement* element : {player, discard})
                if (element)
                    gst_object_unref(gst_object_ref_sink(element));
            if (output)
                gst_object_unref(output);
            if (dsk.appsink)
                gst_object_unref(dsk.appsink);
            dsk.appsink = nullptr;
            return false;
        }
        gst_object_ref_sink(player);
        // An MP3 reads as long as its sound, without its encoder's delay and padding.
        tavrin::media::exposeMp3GaplessTags(player);
        // Without clock waits and without a part in preroll, the discarding sink cannot hold up
        // the pipeline's state changes.
        g_object_set(discard, "sync", FALSE, "async", FALSE, "enable-last-sample", FALSE, nullptr);
        g_object_set(player, "video-sink", output, "audio-sink", discard, nullptr);
        gst_object_unref(output);
        dsk.playbin = player;
        if (!enforceAudioIsolation(dsk)) {
            qWarning("DSK audio isolation could not be enforced");
            return false;
        }
        dsk.bus = gst_element_get_bus(player);
        // The bus owns the PassWatch from here on and frees it when the handler is replaced or
        // removed.
        gst_bus_set_sync_handler(dsk.bus, watchPasses, new PassWatch{player, dsk.passEnd},
                                 deletePassWatch);
        if (GstPad* pad = gst_element_get_static_pad(dsk.appsink, "sink")) {
            tavrin::player::watchPassEnds(pad, dsk.passEnd, true);
            gst_object_unref(pad);
        }
        return true;
    }

    // DSK media must never reach the program audio: video only, a discarding sink, silent.
    static bool enforceAudioIsolation(Dsk& dsk) {
        if (!dsk.playbin)
            return false;
        guint flags = 0;
        g_object_get(dsk.playbin, "flags", &flags, nullptr);
        flags = (flags & ~(kFlagVideo | kFlagAudio | kFlagText)) | kFlagVideo;
        g_object_set(dsk.playbin, "flags", flags, "volume", 0.0, "mute", TRUE, nullptr);
        // The settings are read back after being written, with volume and mute starting from
        // values that fail the test. Success therefore means that playbin itself reports no audio
        // flag, zero volume, mute and a fakesink. startPendingCue() repeats the check for each
        // cue.
        gdouble volume = -1.0;
        gboolean mute = FALSE;
        GstElement* audioSink = nullptr;
        g_object_get(dsk.playbin, "flags", &flags, "volume", &volume, "mute", &mute, "audio-sink",
                     &audioSink, nullptr);
        bool isolated = false;
        if (audioSink) {
            GstElementFactory* factory = gst_element_get_factory(audioSink);
            isolated =
                factory
                && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "fakesink")
                       == 0;
            gst_object_unref(audioSink);
        }
        return isolated && volume == 0.0 && !(flags & kFlagAudio) && mute;
    }

    void clearFrame(int deck) {
        if (compositor)
            compositor->clearDskFrame(deck);
    }

    void hideLayers() {
        if (compositor)
            compositor->setDskLayers(-1, 0.0f, -1, 0.0f);
    }

    // Translates the deck state into at most two layers: an armed take over the ON deck first,
    // then a crossfade, then the active deck alone, otherwise none. Ramps and roles may be changed
    // in any order before it, as the compositor learns of them only here.
    bool applyLayers() {
        if (!compositor)
            return false;
        using Opacity = ProgramGpuCompositor::LayerOpacity;
        // The armed deck is handed over ahead of time with a progress that leaves 0 at the armed
        // moment, so the switch needs no further call. The ON deck keeps its own opacity, ending
        // and passes under the complement.
        if (armed && valid(active))
            return compositor->setDskLayerRamps(
                armed->deck,
                Opacity{armed->progress, armed->opacity, LevelRamp::constant(1.0f), {}}, active,
                Opacity{armed->progress.complement(), opacity, ending, passes});
        // During a crossfade opacity, ending and passes describe the incoming item, so the
        // outgoing one is held at its frozen level.
        if (crossfading)
            return compositor->setDskLayerRamps(
                incoming, Opacity{progress, opacity, ending, passes}, outgoing,
                Opacity{progress.complement(),
                        LevelRamp::constant(outgoingOpacity),
                        LevelRamp::constant(1.0f),
                        {}});
        if (valid(active))
            return compositor->setDskLayerRamps(
                active, Opacity{LevelRamp::constant(1.0f), opacity, ending, passes}, -1,
                Opacity::constant(0.0f));
        return compositor->setDskLayers(-1, 0.0f, -1, 0.0f);
    }

    void endCrossfade() {
        crossfading = false;
        incoming = -1;
        outgoing = -1;
        progress = LevelRamp::constant(1.0f);
        outgoingOpacity = 0.0f;
    }

    // The deck's role decides how far a failure reaches. In a crossfade from deck 0 to deck 1, a
    // failure of deck 0 raises Error, ends the crossfade and leaves deck 1 on air alone; a failure
    // of deck 1 raises OnAirError and hides both layers. A failed cue raises Error and leaves the
    // layers as they are.
    void setError(int deck, const QString& text, bool asCue) {
        Dsk& dsk = decks[deck];
        dsk.status = Status::Failed;
        dsk.playing = false;
        dsk.error = text;
        clearFrame(deck);
        const bool leavingCrossfade = crossfading && deck == outgoing;
        event.raise(asCue || deck == cueDeck || leavingCrossfade ? PlayerEvent::Error
                                                                 : PlayerEvent::OnAirError,
                    text);
        if (leavingCrossfade) {
            endCrossfade();
            applyLayers();
        } else if (!asCue && deck != cueDeck) {
            hideLayers();
        }
    }

    // Empties a deck without waiting for its pipeline. The deck reads Idle at once, but busy()
    // stays true until finishRetirements() collects the stop. If a stop is already recorded, it is
    // not started twice: the answer is true while it runs, and its result once it has completed.
    bool resetDeck(int deck) {
        if (!valid(deck))
            return true;
        Dsk& dsk = decks[deck];
        dsk.pendingPath.clear();
        if (dsk.stop) {
            // The acquire load comes before `stopped` is read, so that the worker's result is
            // visible once completion is seen.
            if (dsk.stop->completed.load(std::memory_order_acquire))
                return dsk.stop->stopped;
            return true;
        }
        if (dsk.status != Status::Idle) {
            clearFrame(deck);
            // The step that waits for the preparation goes along to the stop worker, so this
            // thread does not block on it; shutdown() runs the same step directly.
            AsyncPipelineStop::Step beforeStop = AsyncFilePreparation::retire(dsk.preparation);
            dsk.preparation.reset();
            GstElement* player = dsk.playbin;
            GstBus* bus = dsk.bus;
            // The cleanup captures plain pointers, so playbin and bus have to outlive the worker.
            // The destructor keeps them when a stop is unconfirmed.
            dsk.stop = AsyncPipelineStop::start(
                player,
                [player, bus] {
                    drain(bus);
                    g_object_set(player, "video-filter", nullptr, "uri", nullptr, nullptr);
                },
                std::move(beforeStop));
            // A worker that could not be started shows as a stop that is completed but not
            // stopped. The deck then stays Failed instead of turning Idle.
            if (dsk.stop->completed.load(std::memory_order_acquire) && !dsk.stop->stopped) {
                const QString text = QStringLiteral("Could not start the DSK stop worker.");
                dsk.status = Status::Failed;
                dsk.playing = false;
                dsk.error = text;
                clearFrame(deck);
                event.raise(PlayerEvent::Error, text);
                return false;
            }
        }
        dsk.status = Status::Idle;
        dsk.error.clear();
        dsk.stillImage = false;
        dsk.playing = false;
        dsk.inMs = 0;
        dsk.outMs = -1;
        return true;
    }

    // Called only when no stop is recorded for the deck, so the playbin is free for the new file.
    void startPendingCue(int deck) {
        Dsk& dsk = decks[deck];
        const QString path = dsk.pendingPath;
        dsk.pendingPath.clear();
        if (!enforceAudioIsolation(dsk)) {
            dsk.status = Status::Failed;
            dsk.error = QString::fromLatin1(kIsolationFailed);
            clearFrame(deck);
            event.raise(PlayerEvent::Error, dsk.error);
            return;
        }
        drain(dsk.bus);
        clearFrame(deck);
        dsk.stillImage = false;
        dsk.status = Status::Preparing;
        dsk.error.clear();
        // Time spent on the old source's stop is taken off: with a 10 s deadline and 3 s of
        // stopping, 7 s are left for the preparation. An expired deadline gives 0.
        const qint64 remaining = qMax<qint64>(0, dsk.deadline.remainingTime());
        // In and Out are in place before the preparation starts, because the bus handler and the
        // pad watch use this object from the streaming side.
        dsk.passEnd->inMs.store(dsk.inMs);
        dsk.passEnd->outMs.store(dsk.outMs);
        dsk.passEnd->reset();
        dsk.preparation =
            AsyncFilePreparation::start(dsk.playbin, {path, dsk.inMs, dsk.outMs, 1.0, true, true},
                                        int(qMin<qint64>(remaining, INT_MAX)));
    }

    void failStopping(int deck, const char* text) {
        Dsk& dsk = decks[deck];
        dsk.status = Status::Failed;
        dsk.playing = false;
        dsk.error = QString::fromLatin1(text);
        clearFrame(deck);
        event.raise(PlayerEvent::Error, dsk.error);
    }

    void finishRetirements() {
        for (int deck = 0; deck < 2; ++deck) {
            Dsk& dsk = decks[deck];
            if (dsk.stop) {
                if (dsk.stop->completed.load(std::memory_order_acquire)) {
                    if (dsk.stop->stopped) {
                        dsk.stop.reset();
                        clearFrame(deck);
                        if (!shuttingDown && !dsk.pendingPath.isEmpty())
                            startPendingCue(deck);
                    } else {
                        // A failed stop stays recorded. It keeps the deck busy and makes
                        // resetDeck() answer false, so further cues on this deck are refused.
                        dsk.pendingPath.clear();
                        if (dsk.status != Status::Failed)
                            failStopping(deck, kStopFailed);
                    }
                } else if (!dsk.pendingPath.isEmpty() && dsk.deadline.hasExpired()) {
                    // Only the waiting cue is given up. The slow stop stays recorded and is
                    // collected above when it finishes, while the deck stays Failed.
                    dsk.pendingPath.clear();
                    failStopping(deck, kStillStopping);
                }
            } else if (!shuttingDown && !dsk.pendingPath.isEmpty()) {
                // The deck held no old source to stop, so the cue starts within the same cue()
                // call.
                startPendingCue(deck);
            }
        }
    }

    // Moves the decks forward on the caller's thread: finished stops first, since they may start a
    // waiting cue, then a compositor failure, then the cue's preparation.
    void refresh() {
        finishRetirements();
        if (compositor && compositor->takeDskRenderError()) {
            const QString text = QStringLiteral(
                "GPU composition of the DSK frame failed. Base video will continue.");
            // The error names no deck, so the item on air takes it when there is one, and the cue
            // only otherwise.
            if (valid(active)) {
                gst_element_set_state(decks[active].playbin, GST_STATE_PAUSED);
                setError(active, text, false);
            } else if (valid(cueDeck)) {
                Dsk& dsk = decks[cueDeck];
                dsk.status = Status::Failed;
                dsk.playing = false;
                dsk.error = text;
                clearFrame(cueDeck);
                event.raise(PlayerEvent::Error, text);
            }
            return;
        }
        if (!valid(cueDeck))
            return;
        Dsk& dsk = decks[cueDeck];
        // Between cue() and startPendingCue() the status is Preparing already, but there is no
        // preparation to read yet.
        if (dsk.status != Status::Preparing || dsk.stop || !dsk.pendingPath.isEmpty()
            || !dsk.preparation)
            return;
        const AsyncFilePreparation::Reading reading = dsk.preparation->read();
        switch (reading.outcome) {
            case AsyncFilePreparation::Reading::Outcome::Waiting:
                return;
            case AsyncFilePreparation::Reading::Outcome::Failed:
                dsk.mediaOffline = reading.offline;
                // A sound-only file may fail on its unplayed sound before it could be read as
                // ready.
                setError(cueDeck,
                         !reading.offline && reading.hasAudio && !reading.hasVideo
                             ? QString::fromLatin1(kNoVideo)
                             : reading.message,
                         true);
                return;
            case AsyncFilePreparation::Reading::Outcome::Ready:
                if (!reading.hasVideo) {
                    setError(cueDeck, QString::fromLatin1(kNoVideo), true);
                    return;
                }
                dsk.stillImage = reading.stillImage;
                // A still image has no timeline, so the In and Out given with the cue are dropped.
                if (dsk.stillImage) {
                    dsk.inMs = 0;
                    dsk.outMs = -1;
                }
                // A prepared file is not enough: Ready also needs a frame in the compositor,
                // because a take shows the deck at once. Until one arrives the preparation is kept
                // and each refresh asks again, up to the cue's deadline.
                if (compositor && compositor->dskFrameReady(cueDeck)) {
                    dsk.preparation.reset();
                    dsk.status = Status::Ready;
                } else if (dsk.deadline.hasExpired()) {
                    setError(
                        cueDeck,
                        QStringLiteral("No DSK frame arrived before the preparation deadline."),
                        true);
                }
                return;
        }
    }

    bool activeOnAir() const {
        return usable() && valid(active) && decks[active].status == Status::OnAir;
    }

    // Takes an armed take back: its deck waits at its IN point again, the ON deck shows alone.
    void disarm() {
        if (!armed)
            return;
        // Copied before the reset, since applyLayers() must no longer see an armed take while the
        // deck is still needed here.
        const ArmedTake take = *armed;
        armed.reset();
        Dsk& dsk = decks[take.deck];
        // A take armed to play had its pipeline started ahead of the moment, so it is paused
        // again. A still image was not started.
        if (take.play && !dsk.stillImage && dsk.playbin
            && gst_element_set_state(dsk.playbin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE)
            setError(take.deck, QString::fromLatin1(kPlayFailed), true);
        applyLayers();
    }
};

DskPlayback::DskPlayback() : d(std::make_unique<Impl>()) {}

// shutdown() answers false when a pipeline is not confirmed stopped, for example while a stop
// worker still runs. Impl is then given up by the unique_ptr and left allocated, since freeing it
// would take the elements from under that worker.
DskPlayback::~DskPlayback() {
    if (shutdown()) {
        for (Dsk& dsk : d->decks) {
            for (GstObject* object : {GST_OBJECT_CAST(dsk.bus), GST_OBJECT_CAST(dsk.playbin),
                                      GST_OBJECT_CAST(dsk.appsink)})
                if (object)
                    gst_object_unref(object);
        }
    } else {
        qWarning("Retaining DSK producer references after unconfirmed shutdown");
        (void)d.release();
    }
}

bool DskPlayback::initialize() {
    // A playbin left from an earlier attempt blocks a second one, so a failure after the first
    // deck was built is final.
    if (d->initialised || d->shuttingDown || d->decks[0].playbin || d->decks[1].playbin)
        return false;
    if (!d->initializeDsk(0) || !d->initializeDsk(1))
        return false;
    d->initialised = true;
    return true;
}

void DskPlayback::attachCompositor(ProgramGpuCompositor* compositor) {
    d->compositor = compositor;
}

GstElement* DskPlayback::pipeline(int deck) const {
    return Impl::valid(deck) ? d->decks[deck].playbin : nullptr;
}

GstElement* DskPlayback::appSink(int deck) const {
    return Impl::valid(deck) ? d->decks[deck].appsink : nullptr;
}

// Puts a file on the deck that is not on air, replacing any earlier cue: with deck 0 on air it
// goes to deck 1, with nothing on air to deck 0. True means only that the cue was accepted; Ready
// is reported later by cueStatus(). It is refused during a crossfade, when both decks are in use.
bool DskPlayback::cue(const QString& path, qint64 inMs, qint64 outMs, int deadlineMs) {
    if (!d->usable() || path.isEmpty() || !d->compositor)
        return false;
    // Equal points are refused too: In 5000 with Out 5000 would leave nothing to play. A negative
    // Out stands for none and passes.
    if (inMs < 0 || (outMs >= 0 && quint64(outMs) <= quint64(inMs))) {
        d->event.raise(PlayerEvent::Error, QStringLiteral("The DSK In or Out point is invalid."));
        return false;
    }
    if (d->crossfading || !clearCue())
        return false;
    const int deck = d->active == 0 ? 1 : 0;
    d->cueDeck = deck;
    if (!d->resetDeck(deck))
        return false;
    Dsk& dsk = d->decks[deck];
    dsk.pendingPath = path;
    dsk.mediaOffline = false;
    dsk.deadline = QDeadlineTimer(qMin(deadlineMs, kCueTimeoutMs), Qt::CoarseTimer);
    dsk.inMs = inMs;
    dsk.outMs = outMs < 0 ? -1 : outMs;
    dsk.status = Status::Preparing;
    // Dropped before refresh(), so that an event raised by this cue's own start is kept.
    d->event.drop();
    d->refresh();
    return dsk.status != Status::Failed;
}

bool DskPlayback::clearCue() {
    if (!d->usable() || !d->compositor)
        return false;
    // An armed take already has the cue deck in the compositor's layers, so it is withdrawn before
    // the deck is emptied.
    d->disarm();
    if (!Impl::valid(d->cueDeck))
        return true;
    const int deck = d->cueDeck;
    d->cueDeck = -1;
    return d->resetDeck(deck);
}

// Puts the cue on air now. With a crossfade, progress starts at a constant 0 and the old deck
// stays until setCrossfadeProgress() reaches 1; without one, the old deck is emptied as soon as
// the new layers are accepted.
bool DskPlayback::takeCue(bool play, bool crossfade, float opacity) {
    if (!d->usable() || !d->compositor || !Impl::valid(d->cueDeck))
        return false;
    d->disarm();
    d->refresh();
    const int next = d->cueDeck;
    Dsk& dsk = d->decks[next];
    if (dsk.status != Status::Ready || !d->compositor->dskFrameReady(next))
        return false;
    // Started before any role changes, so a failure here costs only the cue and leaves the old
    // item on air.
    if (play && !dsk.stillImage
        && gst_element_set_state(dsk.playbin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        d->setError(next, QString::fromLatin1(kPlayFailed), true);
        return false;
    }
    const int old = d->active;
    d->cueDeck = -1;
    d->active = next;
    dsk.status = Status::OnAir;
    dsk.error.clear();
    dsk.playing = play;
    if (crossfade && Impl::valid(old) && old != next) {
        d->crossfading = true;
        d->incoming = next;
        d->outgoing = old;
        d->progress = LevelRamp::constant(0.0f);
        // Read now, while opacity, ending and passes still describe the old item; they are
        // overwritten below.
        d->outgoingOpacity = videoOpacityAt(tavrin::levels::rampClockNowNs());
    } else {
        d->endCrossfade();
    }
    d->opacity = LevelRamp::constant(qIsNaN(opacity) ? 0.0f : qBound(0.0f, opacity, 1.0f));
    d->ending = LevelRamp::constant(1.0f);
    d->passes = {};
    if (d->applyLayers()) {
        // The old deck goes only after the new layer has been accepted, so its picture is not
        // taken away first.
        if (!d->crossfading && Impl::valid(old) && old != next)
            d->resetDeck(old);
        return true;
    }
    gst_element_set_state(dsk.playbin, GST_STATE_PAUSED);
    d->setError(next, QStringLiteral("Could not display the DSK GPU frame."), false);
    return false;
}

// Hands a Ready cue to the compositor before its moment, so that the switch does not depend on
// this thread being on time. It needs an item on air to switch from and no crossfade in progress;
// completeArmedTake() has to follow to swap the roles.
bool DskPlayback::armTake(int64_t atNs, bool play, int64_t crossfadeNs, int64_t fadeInNs) {
    constexpr int64_t kSameMomentNs = 2 * int64_t(GST_MSECOND);
    if (!d->usable() || !d->compositor || !Impl::valid(d->cueDeck) || !d->activeOnAir()
        || d->crossfading)
        return false;
    const int next = d->cueDeck;
    // The same take within 2 ms is left alone, so a caller can repeat the call with a slightly
    // different time without restarting the pipeline. A shift of 3 ms takes it back and arms it
    // again.
    if (d->armed && d->armed->deck == next && d->armed->play == play
        && d->armed->crossfadeNs == crossfadeNs && d->armed->fadeInNs == fadeInNs
        && std::llabs(d->armed->atNs - atNs) <= kSameMomentNs)
        return true;
    d->disarm();
    Dsk& dsk = d->decks[next];
    if (dsk.status != Status::Ready || !d->compositor->dskFrameReady(next))
        return false;
    Impl::ArmedTake take;
    take.deck = next;
    take.atNs = atNs;
    take.play = play;
    take.crossfadeNs = std::max<int64_t>(crossfadeNs, 0);
    take.fadeInNs = std::max<int64_t>(fadeInNs, 0);
    // A 500 ms crossfade goes from 0 at atNs to 1 at atNs + 500 ms; a length of 0 makes it a cut
    // at atNs.
    take.progress = {0.0f, 1.0f, atNs, take.crossfadeNs};
    take.opacity =
        take.fadeInNs > 0 ? LevelRamp{0.0f, 1.0f, atNs, take.fadeInNs} : LevelRamp::constant(1.0f);
    if (play && !dsk.stillImage) {
        // Started now, its first frame due at the moment armed (the pipelines here run on the
        // monotonic clock the ramps are timed by).
        const int64_t leadNs = atNs - tavrin::levels::rampClockNowNs();
        GstPipeline* pipeline = GST_PIPELINE(dsk.playbin);
        // A pipeline adds its delay to the base time as it goes to PLAYING, so a lead of 300 ms
        // makes the first frame due 300 ms from now. It is set back to 0 below, otherwise a later
        // resume of this deck would be put off as well.
        if (leadNs > 0)
            gst_pipeline_set_delay(pipeline, GstClockTime(leadNs));
        const bool started =
            gst_element_set_state(dsk.playbin, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
        gst_pipeline_set_delay(pipeline, 0);
        if (!started) {
            d->setError(next, QString::fromLatin1(kPlayFailed), true);
            return false;
        }
    }
    d->armed = take;
    return d->applyLayers();
}

bool DskPlayback::takeArmed() const {
    return d->armed.has_value();
}

bool DskPlayback::armedTakeSwitched(int64_t nowNs) const {
    return d->armed && nowNs >= d->armed->atNs;
}

int64_t DskPlayback::armedTakeAtNs() const {
    return d->armed ? d->armed->atNs : -1;
}

void DskPlayback::disarmTake() {
    d->disarm();
}

// Brings the deck roles in line with a switch the compositor makes by itself. The time is not
// checked here, so the owner calls it once armedTakeSwitched() answers true.
bool DskPlayback::completeArmedTake() {
    if (!d->armed || !Impl::valid(d->active))
        return false;
    const Impl::ArmedTake take = *d->armed;
    d->armed.reset();
    const int old = d->active;
    Dsk& dsk = d->decks[take.deck];
    d->cueDeck = -1;
    d->active = take.deck;
    dsk.status = Status::OnAir;
    dsk.error.clear();
    dsk.playing = take.play && !dsk.stillImage;
    // What the leaving item's end raised belongs to it.
    if (d->event.kind == PlayerEvent::EndOfStream)
        d->event.drop();
    // The armed ramp is carried on unchanged, so a call 20 ms after the moment causes no jump in a
    // 500 ms crossfade. A call after the ramp's end goes straight to the single layer and frees
    // the old deck.
    if (take.crossfadeNs > 0 && tavrin::levels::rampClockNowNs() < take.atNs + take.crossfadeNs) {
        d->crossfading = true;
        d->incoming = take.deck;
        d->outgoing = old;
        d->progress = take.progress;
        // Taken at the moment of the switch rather than now, and before the old item's opacity,
        // ending and passes are replaced.
        d->outgoingOpacity = videoOpacityAt(take.atNs);
    } else {
        d->endCrossfade();
    }
    d->opacity = take.opacity;
    d->ending = LevelRamp::constant(1.0f);
    d->passes = {};
    const bool shown = d->applyLayers();
    if (!d->crossfading && old != take.deck)
        d->resetDeck(old);
    return shown;
}

bool DskPlayback::crossfadeActive() const {
    return d->crossfading;
}

bool DskPlayback::setCrossfadeProgress(float progress) {
    if (!d->usable() || !d->crossfading)
        return false;
    const float p = qIsNaN(progress) ? 0.0f : qBound(0.0f, progress, 1.0f);
    d->progress = LevelRamp::constant(p);
    if (!d->applyLayers())
        return false;
    if (p >= 1.0f) {
        // Copied first, because endCrossfade() sets outgoing to -1, which resetDeck() would accept
        // without doing anything.
        const int leaving = d->outgoing;
        d->endCrossfade();
        d->resetDeck(leaving);
    }
    return true;
}

bool DskPlayback::runCrossfade(const LevelRamp& progress) {
    if (!d->usable() || !d->crossfading)
        return false;
    // The end of this ramp does not free the outgoing deck; that still takes
    // setCrossfadeProgress() reaching 1.
    d->progress = progress;
    return d->applyLayers();
}

const DskPlayback::LevelRamp& DskPlayback::level() const {
    return d->opacity;
}

const DskPlayback::LevelRamp& DskPlayback::crossfade() const {
    return d->progress;
}

float DskPlayback::crossfadeProgressAt(int64_t timeNs) const {
    return d->crossfading ? qBound(0.0f, d->progress.at(timeNs), 1.0f) : 1.0f;
}

bool DskPlayback::setVideoOpacity(float opacity) {
    return fadeVideoOpacity(
        LevelRamp::constant(qIsNaN(opacity) ? 0.0f : qBound(0.0f, opacity, 1.0f)));
}

bool DskPlayback::fadeVideoOpacity(const LevelRamp& opacity) {
    if (!d->usable() || !Impl::valid(d->active))
        return false;
    d->opacity = opacity;
    return d->applyLayers();
}

bool DskPlayback::setEnding(const LevelRamp& ending) {
    if (!d->usable() || !Impl::valid(d->active))
        return false;
    d->ending = ending;
    return d->applyLayers();
}

bool DskPlayback::setPasses(const tavrin::levels::PassFades& passes) {
    if (!d->usable() || !Impl::valid(d->active))
        return false;
    d->passes = passes;
    return d->applyLayers();
}

const tavrin::levels::PassFades& DskPlayback::passes() const {
    return d->passes;
}

bool DskPlayback::dropEnding() {
    if (!endingWritten() && !d->passes.written())
        return true;
    // What shows now becomes a constant level, so the picture does not jump: a level of 0.8 with
    // the ending at 0.5 stays at 0.4.
    const float shown = videoOpacityAt(tavrin::levels::rampClockNowNs());
    d->opacity = LevelRamp::constant(shown);
    d->ending = LevelRamp::constant(1.0f);
    d->passes = {};
    // With nothing on air there is no layer to update, and that counts as success.
    return !d->usable() || !Impl::valid(d->active) || d->applyLayers();
}

float DskPlayback::levelAt(int64_t timeNs) const {
    return Impl::valid(d->active) ? qBound(0.0f, d->opacity.at(timeNs), 1.0f) : 0.0f;
}

float DskPlayback::endingAt(int64_t timeNs) const {
    return qBound(0.0f, d->ending.at(timeNs), 1.0f);
}

const DskPlayback::LevelRamp& DskPlayback::ending() const {
    return d->ending;
}

bool DskPlayback::endingWritten() const {
    const LevelRamp& e = d->ending;
    return e.from < 1.0f || e.to < 1.0f;
}

float DskPlayback::videoOpacityAt(int64_t timeNs) const {
    // Within the written passes their level replaces both factors; elsewhere level and ending are
    // multiplied.
    if (Impl::valid(d->active) && d->passes.covers(timeNs))
        return qBound(0.0f, d->passes.at(timeNs), 1.0f);
    return levelAt(timeNs) * endingAt(timeNs);
}

bool DskPlayback::clear() {
    if (!d->usable() || !d->compositor)
        return false;
    // The armed take is only forgotten, not paused back to its In point, since both decks are
    // stopped below.
    d->armed.reset();
    if (!d->compositor->setDskLayers(-1, 0.0f, -1, 0.0f))
        return false;
    // Both decks are reset before either answer is looked at, so a refusal by one does not leave
    // the other running. The roles are kept in that case.
    const bool first = d->resetDeck(0);
    const bool second = d->resetDeck(1);
    if (!first || !second)
        return false;
    d->active = -1;
    d->cueDeck = -1;
    d->endCrossfade();
    d->opacity = LevelRamp::constant(0.0f);
    d->ending = LevelRamp::constant(1.0f);
    d->passes = {};
    d->event.drop();
    return true;
}

bool DskPlayback::play() {
    if (!d->activeOnAir())
        return false;
    Dsk& dsk = d->decks[d->active];
    if (dsk.playing)
        return true;
    if (dsk.stillImage
        || gst_element_set_state(dsk.playbin, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
        dsk.playing = true;
        return true;
    }
    d->setError(d->active, QString::fromLatin1(kPlayFailed), false);
    return false;
}

bool DskPlayback::pause() {
    if (!d->activeOnAir())
        return false;
    // Left armed, the compositor would still switch to the cue at its moment, over the item being
    // paused.
    d->disarm();
    Dsk& dsk = d->decks[d->active];
    if (gst_element_set_state(dsk.playbin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
        d->setError(d->active, QStringLiteral("Could not pause the DSK media."), false);
        return false;
    }
    dsk.playing = false;
    return true;
}

bool DskPlayback::isPlaying() const {
    return Impl::valid(d->active) && d->decks[d->active].status == Status::OnAir
           && d->decks[d->active].playing;
}

bool DskPlayback::restartFromIn(bool play) {
    // Polled first, so that an end or error the finished pass left on the bus is not taken for one
    // of the new pass.
    pollBus();
    if (!d->activeOnAir())
        return false;
    d->disarm();
    Dsk& dsk = d->decks[d->active];
    if (!dsk.stillImage) {
        if (dsk.busy()
            || !tavrin::player::seekWithOutPoint(dsk.playbin, dsk.inMs, dsk.outMs, true)) {
            d->setError(d->active,
                        QStringLiteral("Could not return the DSK media to its In point."), false);
            return false;
        }
        if (gst_element_set_state(dsk.playbin, play ? GST_STATE_PLAYING : GST_STATE_PAUSED)
            == GST_STATE_CHANGE_FAILURE) {
            d->setError(d->active,
                        play ? QStringLiteral("Could not start repeated DSK playback.")
                             : QStringLiteral("Could not stop the DSK media at its In point."),
                        false);
            return false;
        }
        // The pass state and a waiting EndOfStream belong to the run just left; kept, they would
        // report the new one as ended.
        dsk.passEnd->restart();
        if (d->event.kind == PlayerEvent::EndOfStream)
            d->event.drop();
    }
    dsk.playing = play;
    return true;
}

void DskPlayback::setLoopingPasses(int passes) {
    if (Impl::valid(d->active))
        d->decks[d->active].passEnd->allowPasses(passes);
}

void DskPlayback::setStopsAtIn(bool stops) {
    if (Impl::valid(d->active))
        d->decks[d->active].passEnd->stopsAtIn.store(stops);
}

int DskPlayback::takeLoops() {
    return Impl::valid(d->active) ? d->decks[d->active].passEnd->takeLoops() : 0;
}

std::optional<DskPlayback::ClipPass> DskPlayback::clipPassOnOutput() const {
    if (!Impl::valid(d->active))
        return std::nullopt;
    const tavrin::player::PassEnd& end = *d->decks[d->active].passEnd;
    const qint64 passNs = end.outputPassNs.load();
    const qint64 overhangNs = end.lastFrameOverhangNs.load();
    // No answer unless the pass length is above 0 and the overhang is not negative.
    if (passNs <= 0 || overhangNs < 0)
        return std::nullopt;
    return ClipPass{passNs, overhangNs, end.takenAheadOfSink()};
}

int DskPlayback::playingFileDeck() const {
    if (!d->activeOnAir())
        return -1;
    const Dsk& dsk = d->decks[d->active];
    return !dsk.stillImage && dsk.playing && !dsk.busy() && dsk.playbin && dsk.appsink ? d->active
                                                                                       : -1;
}

// With an item on air the answer is OnAir or Failed whatever the cue does, so a cue beside it has
// to be followed through cueStatus().
DskPlayback::Status DskPlayback::status() {
    d->refresh();
    if (Impl::valid(d->active))
        return d->decks[d->active].status == Status::Failed ? Status::Failed : Status::OnAir;
    if (Impl::valid(d->cueDeck))
        return d->decks[d->cueDeck].status;
    return Status::Idle;
}

DskPlayback::Status DskPlayback::cueStatus() {
    d->refresh();
    return Impl::valid(d->cueDeck) ? d->decks[d->cueDeck].status : Status::Idle;
}

qint64 DskPlayback::positionMs() const {
    if (!Impl::valid(d->active) || d->decks[d->active].busy())
        return -1;
    return tavrin::player::queryPipelineMs(d->decks[d->active].playbin, true);
}

qint64 DskPlayback::durationMs() const {
    if (!Impl::valid(d->active) || d->decks[d->active].busy())
        return -1;
    return tavrin::player::queryPipelineMs(d->decks[d->active].playbin, false);
}

bool DskPlayback::mediaOffline() const {
    return Impl::valid(d->active) && d->decks[d->active].mediaOffline;
}

bool DskPlayback::cueMediaOffline() const {
    return Impl::valid(d->cueDeck) && d->decks[d->cueDeck].mediaOffline;
}

QString DskPlayback::errorDetail() const {
    // The cue's error goes before that of the item on air.
    if (Impl::valid(d->cueDeck) && !d->decks[d->cueDeck].error.isEmpty())
        return d->decks[d->cueDeck].error;
    if (Impl::valid(d->active))
        return d->decks[d->active].error;
    return {};
}

PlayerEvent DskPlayback::takeEvent(QString& text) {
    return d->event.take(text);
}

void DskPlayback::pollBus() {
    // Refreshed before the buses are read, so that each deck's busy state is current, and again at
    // the end to act on what the messages changed.
    d->refresh();
    for (int deck = 0; deck < 2; ++deck) {
        Dsk& dsk = d->decks[deck];
        if (!dsk.bus || dsk.busy() || dsk.status == Status::Idle)
            continue;
        // The exchange stands first and so clears the flag for a deck that is not on air too;
        // otherwise an old end would count once that deck is taken.
        if (dsk.passEnd->ended.exchange(false) && deck == d->active && dsk.status == Status::OnAir
            && !dsk.stillImage) {
            dsk.playing = false;
            d->event.raise(PlayerEvent::EndOfStream, {});
        }
        while (GstMessage* message = gst_bus_pop(dsk.bus)) {
            switch (GST_MESSAGE_TYPE(message)) {
                case GST_MESSAGE_EOS:
                    if (deck == d->active && dsk.status == Status::OnAir) {
                        dsk.playing = false;
                        d->event.raise(PlayerEvent::EndOfStream, {});
                    } else if (deck == d->cueDeck && dsk.status == Status::Preparing) {
                        d->setError(
                            deck,
                            QStringLiteral("Could not retrieve video frames from the DSK media."),
                            true);
                    }
                    break;
                case GST_MESSAGE_ERROR: {
                    const auto error =
                        tavrin::player::readBusError(message, "Unknown DSK GStreamer error");
                    dsk.mediaOffline = error.mediaOffline;
                    d->setError(deck, error.detail, deck == d->cueDeck);
                    break;
                }
                case GST_MESSAGE_STATE_CHANGED:
                    tavrin::player::logStateChange(message);
                    break;
                default:
                    break;
            }
            gst_message_unref(message);
        }
    }
    d->refresh();
}

bool DskPlayback::retirementPending() const {
    // A stop that completed with a failure is no longer pending, although it stays recorded.
    for (const Dsk& dsk : d->decks)
        if (dsk.stop && !dsk.stop->completed.load(std::memory_order_acquire))
            return true;
    return false;
}

void DskPlayback::detachCallbacks() {
    for (Dsk& dsk : d->decks)
        if (dsk.bus)
            gst_bus_set_sync_handler(dsk.bus, nullptr, nullptr, nullptr);
}

bool DskPlayback::shutdown() {
    // Set first, so that usable() turns false and a finished stop no longer starts a waiting cue.
    d->shuttingDown = true;
    detachCallbacks();
    if (d->shutdownConfirmed.load())
        return true;
    bool confirmed = true;
    for (Dsk& dsk : d->decks) {
        dsk.pendingPath.clear();
        // A running stop is not waited for: it makes the answer false, and a repeated call can
        // confirm it once it has finished.
        if (dsk.stop) {
            confirmed = dsk.stop->completed.load(std::memory_order_acquire) && dsk.stop->stopped
                        && confirmed;
            continue;
        }
        // Unlike resetDeck(), this blocks until the preparation has let go of the playbin.
        if (auto wait = AsyncFilePreparation::retire(dsk.preparation))
            wait();
        dsk.preparation.reset();
        // The stop call stands before `confirmed`, so the second deck is stopped even when the
        // first could not be.
        confirmed =
            tavrin::player::stopPipelineSynchronously(dsk.playbin, "DSK playbin") && confirmed;
    }
    d->shutdownConfirmed.store(confirmed);
    return confirmed;
}
