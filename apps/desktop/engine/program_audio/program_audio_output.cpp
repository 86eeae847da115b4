/*
 * Builds and runs the PROGRAM audio pipeline: two deck branches and a BGM branch meet in a mixer,
 * pass the master stages and end in the output device. initialize() constructs it without starting
 * it; the owner then calls updateDevice() repeatedly, which starts a worker thread to open or
 * change the device and collects the result on a later call. Gain methods pass level changes to
 * named stages, which share one ProgramLevels board. Bus messages arrive on the posting threads
 * and reach the owner's thread through a detachable record. stop() is final, and the destructor
 * releases the pipeline only after a confirmed stop.
 */
#include "program_audio/program_audio_output.h"

#include "levels/program_levels.h"
#include "network_video/network_video_runtime.h"
#include "platform/audio/audio_output_device.h"
#include "platform/audio/audio_thread_priority.h"
#include "program_audio/audio_delay.h"
#include "program_audio/audio_effects.h"
#include "program_audio/audio_equalizer_processor.h"
#include "program_audio/output_clock_follower.h"
#include "program_audio/output_underflow_watch.h"
#include "program_audio/program_audio_bridge.h"
#include "program_audio/program_audio_outputs.h"
#include "program_audio/program_gain.h"

#include <QDebug>
#include <QObject>
#include <QPointer>

#include <gst/base/gstbasesink.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>

// Shared by updateDevice() and the detached worker. The plain fields may be read once `done` is
// seen true: its release store comes after they are written, and the reader loads it with acquire.
struct ProgramAudioOutput::DeviceChange {
    std::atomic<bool> done{false};
    bool succeeded = false;
    bool ready = false;
    QString requestedId;
};

// Outlives the output if the bus still holds its handler's share. `lock` guards the fields because
// the bus handler reads them on streaming threads while detachCallbacks() clears them on another.
struct ProgramAudioOutput::BusCallbacks {
    std::mutex lock;
    QObject* context = nullptr;
    ProgramAudioOutput* owner = nullptr;
    BusSyncHandler handler = nullptr;
    gpointer userData = nullptr;
    bool latencyUpdateScheduled = false;
};

namespace {

constexpr GstClockTime kStateWait = 2 * GST_SECOND;
// How long the mixer waits for a branch's audio before it mixes without it. A wait of only the
// bridge's 10 ms left holes of several milliseconds in the program on a busy machine, often right
// at a take; every millisecond here is one the take's picture waits. The decks hand their audio
// over ahead of its time besides (the bridge's sink), which costs the take nothing.
constexpr GstClockTime kMixerLatency = 20 * GST_MSECOND;

// Index 0 is deck a and 1 is deck b. The names have to match those in launchDescription(), where a
// missing gain, effects or level stage makes initialize() fail.
const char* const kDeckTakeVolumes[] = {"deck-a-take-volume", "deck-b-take-volume"};
const char* const kDeckItemVolumes[] = {"deck-a-item-volume", "deck-b-item-volume"};
const char* const kDeckFadeVolumes[] = {"deck-a-fade-volume", "deck-b-fade-volume"};
const char* const kDeckItemEffects[] = {"deck-a-item-effects", "deck-b-item-effects"};
const char* const kDeckItemLevels[] = {"deck-a-item-audio-level", "deck-b-item-audio-level"};
const char* const kDeckItemDelays[] = {"deck-a-item-delay", "deck-b-item-delay"};

// A state change may finish asynchronously, so success means the target was really reached within
// kStateWait; a timeout leaves another state in `state` and returns false.
bool reachState(GstElement* pipeline, GstState target) {
    if (gst_element_set_state(pipeline, target) == GST_STATE_CHANGE_FAILURE) {
        return false;
    }
    GstState state = GST_STATE_VOID_PENDING;
    if (gst_element_get_state(pipeline, &state, nullptr, kStateWait) == GST_STATE_CHANGE_FAILURE) {
        return false;
    }
    return state == target;
}

void applyDevice(GstElement* sink, const QByteArray& property, const QString& deviceId) {
    if (property.isEmpty()) {
        return;
    }
    const QByteArray value = tavrin::platform::audioOutputDeviceValue(deviceId);
    g_object_set(sink, property.constData(), value.isNull() ? nullptr : value.constData(), nullptr);
}

QString stringProperty(GstElement* element, const char* name) {
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(element), name)) {
        return {};
    }
    gchar* value = nullptr;
    g_object_get(element, name, &value, nullptr);
    QString text = QString::fromUtf8(value);
    g_free(value);
    return text;
}

// Asks the sink which device it really opened, where the sink can tell.
bool confirmDevice(GstElement* sink, const QByteArray& property, const QString& requestedId) {
    using namespace tavrin::platform;
    // A sink that cannot tell its device counts as confirmed; otherwise opening one would be
    // treated as a failure and rolled back.
    if (property.isEmpty()
        || !g_object_class_find_property(G_OBJECT_GET_CLASS(sink),
                                         kAudioOutputCurrentDeviceProperty)) {
        return true;
    }
    const QString actual = stringProperty(sink, kAudioOutputCurrentDeviceProperty);
    const QString device = stringProperty(sink, "device-name");
    const bool matched = audioOutputDeviceMatches(requestedId, actual);
    qInfo().noquote() << QStringLiteral(
                             "AUDIO_OUTPUT %1 requested=%2 actual=%3 device=%4 matched=%5")
                             .arg(QLatin1String(kAudioOutputSystemName), requestedId, actual,
                                  device,
                                  matched ? QStringLiteral("true") : QStringLiteral("false"));
    return matched;
}

// Runs on a detached thread because its four possible state changes may each wait up to 2 s. It
// owns one reference to the pipeline and one to the sink and drops both. When the new device
// fails, it returns to the previous one if that was playing: `succeeded` then stays false while
// `ready` can be true.
void runDeviceChange(std::shared_ptr<ProgramAudioOutput::DeviceChange> change, GstElement* pipeline,
                     GstElement* sink, QString previousId, bool wasReady, QByteArray property) {
    bool succeeded = false;
    bool ready = false;
    // The sink picks its device when it leaves NULL, so the property is set between the two state
    // changes.
    if (reachState(pipeline, GST_STATE_NULL)) {
        applyDevice(sink, property, change->requestedId);
        if (reachState(pipeline, GST_STATE_PLAYING)
            && confirmDevice(sink, property, change->requestedId)) {
            succeeded = ready = true;
        } else if (wasReady && reachState(pipeline, GST_STATE_NULL)) {
            // Back to the device that worked.
            applyDevice(sink, property, previousId);
            ready = reachState(pipeline, GST_STATE_PLAYING)
                    && confirmDevice(sink, property, previousId);
        }
    }
    change->succeeded = succeeded;
    change->ready = ready;
    // Dropped before `done` is set, so whoever sees the change finished knows the worker no longer
    // holds the pipeline.
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    change->done.store(true, std::memory_order_release);
}

// Hands the finished mix to the external outputs together with the time it is due. Without a
// usable segment, clock or timestamp the buffer is still published, stamped with the current
// timecode.
GstPadProbeReturn publishExternalAudio(GstPad* pad, GstPadProbeInfo* info, gpointer) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer) {
        return GST_PAD_PROBE_OK;
    }
    std::int64_t time = tavrin::networkVideoTimecode();
    GstEvent* segmentEvent = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    GstElement* element = gst_pad_get_parent_element(pad);
    if (segmentEvent && element && GST_BUFFER_PTS_IS_VALID(buffer)) {
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(segmentEvent, &segment);
        GstClock* clock = gst_element_get_clock(element);
        if (clock && segment->format == GST_FORMAT_TIME) {
            const GstClockTime running =
                gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
            const GstClockTime base = gst_element_get_base_time(element);
            if (GST_CLOCK_TIME_IS_VALID(running) && GST_CLOCK_TIME_IS_VALID(base)) {
                // Time still to go before this buffer plays here.
                const auto due = static_cast<std::int64_t>(running + base);
                const auto now = static_cast<std::int64_t>(gst_clock_get_time(clock));
                // Nanoseconds to 100 ns units: a buffer due 30 ms from now adds 300000, and one
                // already late by 1 ms subtracts 10000. The signed casts above let the difference
                // go negative.
                time += (due - now) / 100;
            }
        }
        if (clock) {
            gst_object_unref(clock);
        }
    }
    if (segmentEvent) {
        gst_event_unref(segmentEvent);
    }
    if (element) {
        gst_object_unref(element);
    }
    tavrin::publishNetworkAudio(buffer, time);
    tavrin::programOutputs::publishDeckLinkAudio(buffer, time);
    return GST_PAD_PROBE_OK;
}

// The audio sink waits on the clock for buffers flagged GAP instead of playing them, so the
// mixer falls behind and the bridge channels overflow. Past the mixer a GAP buffer holds
// silence, so the sink gets it as ordinary samples; the external outputs still see the flag.
GstPadProbeReturn playGapsAsSilence(GstPad*, GstPadProbeInfo* info, gpointer) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer && GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_GAP)) {
        // The buffer may be shared, and making it writable can replace it with a copy and uses up
        // the old reference. The result therefore has to be stored back into the probe info.
        buffer = gst_buffer_make_writable(buffer);
        GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_GAP);
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
    }
    return GST_PAD_PROBE_OK;
}

// Destroy notify for the bus: frees the heap-held shared_ptr, not the record itself while the
// output still shares it.
void releaseCallbacks(gpointer data) {
    delete static_cast<std::shared_ptr<ProgramAudioOutput::BusCallbacks>*>(data);
}

}  // namespace

struct ProgramAudioOutput::Impl {
    GstElement* pipeline = nullptr;
    GstBus* bus = nullptr;
    GstElement* takeVolumes[2] = {nullptr, nullptr};
    GstElement* itemVolumes[2] = {nullptr, nullptr};
    GstElement* fadeVolumes[2] = {nullptr, nullptr};
    GstElement* itemEffects[2] = {nullptr, nullptr};
    GstElement* itemLevels[2] = {nullptr, nullptr};
    GstElement* programVolume = nullptr;
    GstElement* muteVolume = nullptr;
    GstElement* ftbVolume = nullptr;
    GstElement* programEffects = nullptr;
    GstElement* programLevel = nullptr;
    GstElement* bgmControlVolume = nullptr;
    GstElement* bgmPostFaderLevel = nullptr;
    GstElement* bgmTransportVolume = nullptr;
    GstElement* bgmItemFadeVolume = nullptr;
    // The program's takes, item fades and fade to black, which the deck and FTB stages read.
    std::shared_ptr<tavrin::levels::ProgramLevels> levels;

    double masterEq[3] = {0, 0, 0};
    QString requestedId;
    // Moves on to the requested id when a change succeeds; until then it names the device to go
    // back to.
    QString appliedId;
    // Where the master fader is set, or where its manual fade goes.
    double masterVolume = 1.0;
    bool muted = false;
    // Whether the last finished change left the pipeline playing, be it on the new device or the
    // old one; reportFailure() clears it.
    bool ready = false;
    // Owned by the output's sink; null when the sink follows no clock of ours.
    const tavrin::OutputClockFollower* clockFollower = nullptr;
    // Blocks further attempts until requestDevice() clears it, so a dead device is not reopened at
    // each updateDevice() call.
    bool failed = false;
    bool stopped = false;
    bool stopConfirmed = false;
    bool latencyUpdatePending = false;
    GstClockTime latencyAfterDecks = 0;
    std::shared_ptr<DeviceChange> change;
    std::shared_ptr<BusCallbacks> callbacks = std::make_shared<BusCallbacks>();
    // Lives on the thread that creates the output and so decides where queued latency updates run;
    // those still queued when it is destroyed are dropped.
    std::unique_ptr<QObject> context = std::make_unique<QObject>();

    void releaseElements() {
        GstElement** elements[] = {&takeVolumes[0],    &takeVolumes[1],     &itemVolumes[0],
                                   &itemVolumes[1],    &fadeVolumes[0],     &fadeVolumes[1],
                                   &itemEffects[0],    &itemEffects[1],     &itemLevels[0],
                                   &itemLevels[1],     &programVolume,      &ftbVolume,
                                   &programEffects,    &programLevel,       &bgmControlVolume,
                                   &bgmPostFaderLevel, &bgmTransportVolume, &bgmItemFadeVolume};
        for (GstElement** element : elements) {
            if (*element) {
                gst_object_unref(*element);
                *element = nullptr;
            }
        }
    }
};

ProgramAudioOutput::ProgramAudioOutput() : impl_(std::make_unique<Impl>()) {}

ProgramAudioOutput::~ProgramAudioOutput() {
    // Without a confirmed stop the worker or streaming threads may still use these objects, so the
    // references are left unreleased rather than freed under them.
    if (stop()) {
        if (impl_->bus) {
            gst_object_unref(impl_->bus);
        }
        impl_->releaseElements();
        if (impl_->pipeline) {
            gst_object_unref(impl_->pipeline);
        }
    } else {
        qWarning() << "Skipping unsafe Program audio output release after shutdown could not be "
                      "confirmed";
    }
}

// Describes the pipeline as gst_parse_launch text. Stage order matters: the item level sits before
// the take volume and so is not changed by a take, the BGM level follows its three gains, and the
// program level follows fader, mute and fade to black. Take volumes are created at 0.0, so a deck
// starts silent. The level interval of 5000000 ns gives a reading each 5 ms, and the bridge's
// buffer-time of 200000000 ns is 200 ms.
QString ProgramAudioOutput::launchDescription(const char* sinkFactory) {
    const QString sink =
        QString::fromUtf8(sinkFactory ? sinkFactory : tavrin::platform::kAudioOutputSinkFactory);
    const QString caps = QString::fromLatin1(tavrin::kProgramAudioCaps);
    auto deckBranch = [&caps](const QString& letter) {
        return QStringLiteral(
                   "tavrinaudiosrc name=deck-%1-audio-source channel=deck-%1-audio "
                   "buffer-time=200000000 latency-time=10000000 ! %2 ! "
                   "tavringain name=deck-%1-item-volume ! tavringain name=deck-%1-fade-volume ! "
                   "tavrinaudioeffects name=deck-%1-item-effects slot=item ! "
                   "tavrinaudiodelay name=deck-%1-item-delay ! "
                   "level name=deck-%1-item-audio-level post-messages=true interval=5000000 ! "
                   "tavringain name=deck-%1-take-volume volume=0.0 ! program-audio-mixer. ")
            .arg(letter, caps);
    };
    // force-live keeps the mixer producing without any live input, and ignore-inactive-pads keeps
    // a branch that has sent nothing yet from holding up the others.
    return QStringLiteral(
               "audiomixer name=program-audio-mixer force-live=true ignore-inactive-pads=true ! "
               "audioconvert ! audioresample ! %1 ! "
               "tavrinaudioeffects name=program-audio-effects slot=master ! "
               "tavrinaudiodelay name=program-audio-delay ! "
               "tavringain name=program-audio-volume ! tavringain name=program-mute-volume ! "
               "tavringain name=program-ftb-volume ! "
               "level name=program-audio-level post-messages=true interval=5000000 ! "
               "%2 name=program-audio-output ")
               .arg(caps, sink)
           + deckBranch(QStringLiteral("a")) + deckBranch(QStringLiteral("b"))
           + QStringLiteral(
                 "tavrinaudiosrc name=bgm-audio-source channel=bgm-audio buffer-time=200000000 "
                 "latency-time=10000000 ! %1 ! tavringain name=bgm-item-fade-volume volume=1.0 ! "
                 "tavringain name=bgm-control-volume volume=1.0 ! "
                 "tavringain name=bgm-transport-volume volume=1.0 ! "
                 "level name=bgm-post-fader-audio-level post-messages=true interval=5000000 ! "
                 "program-audio-mixer.")
                 .arg(caps);
}

// Can build the pipeline once: a later call returns false, also after a failure that left the
// pipeline in place. Nothing plays yet; updateDevice() opens the device. `busSync` may be null,
// and a null `levels` gives this output a board of its own.
bool ProgramAudioOutput::initialize(BusSyncHandler busSync, gpointer userData,
                                    const QString& deviceId, const char* sinkFactory,
                                    std::shared_ptr<tavrin::levels::ProgramLevels> levels) {
    Impl& d = *impl_;
    if (d.pipeline || d.stopped) {
        return false;
    }
    if (!tavrin::registerProgramAudioBridge() || !tavrin::registerAudioDelay()
        || !tavrin::registerAudioEffects() || !tavrin::registerProgramGain()) {
        qWarning() << "Failed to register the PROGRAM audio transport";
        return false;
    }
    GError* error = nullptr;
    GstElement* parsed =
        gst_parse_launch(launchDescription(sinkFactory).toUtf8().constData(), &error);
    // GStreamer can report an error and still return a pipeline, as for a recoverable problem; the
    // message is logged and a null result decides.
    if (error) {
        qWarning().noquote() << "Failed to create dual-deck Program output:"
                             << QString::fromUtf8(error->message);
        g_error_free(error);
    }
    if (!parsed) {
        return false;
    }
    if (!GST_IS_PIPELINE(parsed)) {
        gst_object_unref(parsed);
        return false;
    }
    d.pipeline = parsed;
    // Both ids start equal, yet updateDevice() still opens the device because `ready` is false.
    d.requestedId = deviceId;
    d.appliedId = deviceId;

    GstBin* bin = GST_BIN(d.pipeline);
    for (int deck = 0; deck < 2; ++deck) {
        d.takeVolumes[deck] = gst_bin_get_by_name(bin, kDeckTakeVolumes[deck]);
        d.itemVolumes[deck] = gst_bin_get_by_name(bin, kDeckItemVolumes[deck]);
        d.fadeVolumes[deck] = gst_bin_get_by_name(bin, kDeckFadeVolumes[deck]);
        d.itemEffects[deck] = gst_bin_get_by_name(bin, kDeckItemEffects[deck]);
        d.itemLevels[deck] = gst_bin_get_by_name(bin, kDeckItemLevels[deck]);
    }
    d.programVolume = gst_bin_get_by_name(bin, "program-audio-volume");
    d.muteVolume = gst_bin_get_by_name(bin, "program-mute-volume");
    d.ftbVolume = gst_bin_get_by_name(bin, "program-ftb-volume");
    d.programEffects = gst_bin_get_by_name(bin, "program-audio-effects");
    d.programLevel = gst_bin_get_by_name(bin, "program-audio-level");
    if (d.programLevel) {
        // On the level's source pad the buffers have passed fader, mute and fade to black, so
        // external outputs get what the device gets, apart from the GAP flag.
        GstPad* pad = gst_element_get_static_pad(d.programLevel, "src");
        if (pad) {
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, publishExternalAudio, nullptr,
                              nullptr);
            gst_object_unref(pad);
        }
    }
    if (GstElement* sink = gst_bin_get_by_name(bin, "program-audio-output")) {
        if (GstPad* pad = gst_element_get_static_pad(sink, "sink")) {
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, playGapsAsSilence, nullptr, nullptr);
            gst_object_unref(pad);
        }
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "buffer-time")
            && g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "latency-time")) {
            g_object_set(sink, "buffer-time", kOutputBufferTimeUs, "latency-time",
                         kOutputLatencyTimeUs, nullptr);
        }
        d.clockFollower = tavrin::followMediaClock(sink);
        tavrin::watchOutputUnderflows(sink);
        gst_object_unref(sink);
    }
    if (GstElement* mixer = gst_bin_get_by_name(bin, "program-audio-mixer")) {
        g_object_set(mixer, "latency", kMixerLatency, nullptr);
        gst_object_unref(mixer);
    }
    d.bgmControlVolume = gst_bin_get_by_name(bin, "bgm-control-volume");
    d.bgmPostFaderLevel = gst_bin_get_by_name(bin, "bgm-post-fader-audio-level");
    d.bgmTransportVolume = gst_bin_get_by_name(bin, "bgm-transport-volume");
    d.bgmItemFadeVolume = gst_bin_get_by_name(bin, "bgm-item-fade-volume");
    d.levels = levels ? std::move(levels) : std::make_shared<tavrin::levels::ProgramLevels>();
    for (int deck = 0; deck < 2; ++deck) {
        tavrin::gain::setRole(d.takeVolumes[deck], tavrin::gain::Role::DeckTake, deck, d.levels);
        tavrin::gain::setRole(d.fadeVolumes[deck], tavrin::gain::Role::DeckFade, deck, d.levels);
    }
    tavrin::gain::setRole(d.ftbVolume, tavrin::gain::Role::Ftb, -1, d.levels);
    // The faders, the mute and the transports keep their levels on the same board.
    for (GstElement* stage : {d.itemVolumes[0], d.itemVolumes[1], d.programVolume, d.muteVolume,
                              d.bgmItemFadeVolume, d.bgmControlVolume, d.bgmTransportVolume})
        tavrin::gain::setRole(stage, tavrin::gain::Role::Own, -1, d.levels);
    const GstElement* required[] = {
        d.takeVolumes[0],     d.takeVolumes[1],    d.itemVolumes[0],   d.itemVolumes[1],
        d.fadeVolumes[0],     d.fadeVolumes[1],    d.itemEffects[0],   d.itemEffects[1],
        d.itemLevels[0],      d.itemLevels[1],     d.programVolume,    d.ftbVolume,
        d.programEffects,     d.programLevel,      d.bgmControlVolume, d.bgmPostFaderLevel,
        d.bgmTransportVolume, d.bgmItemFadeVolume, d.muteVolume};
    // One missing stage fails the whole setup, since later calls use these pointers. The pipeline
    // stays in `d.pipeline` for the destructor to release.
    if (std::any_of(std::begin(required), std::end(required),
                    [](const GstElement* element) { return element == nullptr; })) {
        return false;
    }
    tavrin::setAudioEffectEqualizer(d.programEffects, d.masterEq[0], d.masterEq[1], d.masterEq[2]);
    // Not running yet: the stored levels are set at once.
    tavrin::gain::setLevel(d.programVolume, d.masterVolume);
    tavrin::gain::setLevel(d.muteVolume, d.muted ? 0.0 : 1.0);

    d.bus = gst_element_get_bus(d.pipeline);
    if (!d.bus) {
        return false;
    }
    {
        // Filled in before the handler is installed, so a message posted right away finds the
        // record complete.
        std::lock_guard guard(d.callbacks->lock);
        d.callbacks->context = d.context.get();
        d.callbacks->owner = this;
        d.callbacks->handler = busSync;
        d.callbacks->userData = userData;
    }
    // The bus gets its own heap-allocated shared_ptr, which keeps the record alive independently
    // of this output; releaseCallbacks() frees it.
    gst_bus_set_sync_handler(d.bus, &ProgramAudioOutput::handleBusSync,
                             new std::shared_ptr<BusCallbacks>(d.callbacks), releaseCallbacks);
    return true;
}

// Records the wish; updateDevice() carries it out. Asking again for a device that failed clears
// the failure and allows a new attempt.
void ProgramAudioOutput::requestDevice(const QString& deviceId) {
    if (impl_->stopped) {
        return;
    }
    impl_->requestedId = deviceId;
    impl_->failed = false;
}

// Called repeatedly by the owner and does not wait for the worker. The first half collects a
// finished worker, the second starts one when nothing is playing or another device is wanted. At
// most one worker exists at a time, as `change` stays set until its result is collected.
void ProgramAudioOutput::updateDevice(bool restartAllowed) {
    Impl& d = *impl_;
    if (d.change) {
        if (!d.change->done.load(std::memory_order_acquire)) {
            return;
        }
        if (d.bus) {
            // Messages of the restart belong to the old device.
            while (GstMessage* message = gst_bus_pop(d.bus)) {
                gst_message_unref(message);
            }
        }
        if (d.change->ready) {
            // The sound server client's I/O thread that the output's sink started.
            tavrin::platform::raiseAudioThreadPriority("threaded-ml");
        }
        if (d.change->succeeded) {
            d.appliedId = d.change->requestedId;
        } else {
            d.failed = true;
        }
        d.ready = d.change->ready;
        auto flag = [](bool value) {
            return value ? QStringLiteral("true") : QStringLiteral("false");
        };
        qInfo().noquote() << QStringLiteral(
                                 "AUDIO_OUTPUT change requested=%1 applied=%2 succeeded=%3 "
                                 "ready=%4")
                                 .arg(d.change->requestedId, d.appliedId, flag(d.change->succeeded),
                                      flag(d.change->ready));
        d.change.reset();
        if (d.latencyUpdatePending) {
            updateLatency();
        } else {
            measureLatencyAfterDecks();
        }
    }
    if (d.stopped || d.failed || !d.pipeline) {
        return;
    }
    if (d.ready && d.requestedId == d.appliedId) {
        return;
    }
    // Comes after the result is collected, so a forbidden restart postpones a new change but not
    // the end of the last one.
    if (!restartAllowed) {
        return;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(d.pipeline), "program-audio-output");
    if (!sink) {
        d.failed = true;
        return;
    }
    QByteArray property;
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(sink),
                                                    tavrin::platform::kAudioOutputDeviceProperty);
    if (spec && spec->value_type == G_TYPE_STRING) {
        property = tavrin::platform::kAudioOutputDeviceProperty;
    }
    // A sink without a usable device property can play just the default output, so another id
    // fails here without interrupting what is playing.
    if (property.isEmpty() && !tavrin::platform::isDefaultAudioOutput(d.requestedId)) {
        gst_object_unref(sink);
        d.failed = true;
        return;
    }
    auto change = std::make_shared<DeviceChange>();
    change->requestedId = d.requestedId;
    d.change = change;
    // The worker gets its own pipeline reference, plus the sink reference from the lookup above,
    // because it may outlast this call.
    GstElement* pipeline = GST_ELEMENT(gst_object_ref(d.pipeline));
    try {
        std::thread(runDeviceChange, change, pipeline, sink, d.appliedId, d.ready, property)
            .detach();
    } catch (const std::system_error& error) {
        // No worker took over the references, so they are dropped here. Setting `done` with
        // `succeeded` still false lets the next updateDevice() call report the failure, while
        // `ready` keeps its value because the pipeline was not touched.
        gst_object_unref(sink);
        gst_object_unref(pipeline);
        change->ready = d.ready;
        change->done.store(true, std::memory_order_release);
        qWarning().noquote() << "Could not start program audio device worker:"
                             << QString::fromLocal8Bit(error.what());
    }
}

void ProgramAudioOutput::reportFailure() {
    impl_->failed = true;
    impl_->ready = false;
}

// The order of the tests decides: a running change hides an earlier failure, and a failed change
// reports failure although the requested and applied ids differ, which alone would read as
// pending.
QString ProgramAudioOutput::deviceStatusKey() const {
    if (impl_->change) {
        return QStringLiteral("settings.output.applying");
    }
    if (impl_->failed) {
        return QStringLiteral("settings.output.failed");
    }
    // Applied once the device plays in step with the media clock, a moment after it opened.
    if (impl_->ready && !steady()) {
        return QStringLiteral("settings.output.applying");
    }
    if (impl_->requestedId == impl_->appliedId) {
        return QStringLiteral("settings.output.applied");
    }
    return QStringLiteral("settings.output.pending");
}

// Stays true after the worker is done, until updateDevice() has collected the result;
// deviceOperationPending() turns false as soon as the worker finishes.
bool ProgramAudioOutput::deviceChanging() const {
    return impl_->change != nullptr;
}

bool ProgramAudioOutput::deviceOperationPending() const {
    return impl_->change && !impl_->change->done.load(std::memory_order_acquire);
}

bool ProgramAudioOutput::ready() const {
    return impl_->ready;
}

// A sink without a clock follower has nothing to settle, so being ready is enough.
bool ProgramAudioOutput::steady() const {
    return impl_->ready && (!impl_->clockFollower || impl_->clockFollower->settled());
}

GstClockTime ProgramAudioOutput::latencyAfterDecks() const {
    return impl_->change ? 0 : impl_->latencyAfterDecks;
}

// Read when the latency is configured, not at each poll: the sources answer under the lock their
// real-time streaming threads take.
void ProgramAudioOutput::measureLatencyAfterDecks() {
    Impl& d = *impl_;
    d.latencyAfterDecks = 0;
    if (!d.pipeline || !d.ready || d.change)
        return;
    GstClockTime total = 0;
    if (GstElement* sink = gst_bin_get_by_name(GST_BIN(d.pipeline), "program-audio-output")) {
        // The latency the pipeline configured on its sink: everything from a deck's hand-over on,
        // and what the decks' own pipelines take, which the picture also takes.
        if (GST_IS_BASE_SINK(sink))
            total = gst_base_sink_get_latency(GST_BASE_SINK(sink));
        gst_object_unref(sink);
    }
    GstClockTime decks = 0;
    for (const char* name : {"deck-a-audio-source", "deck-b-audio-source"}) {
        GstElement* source = gst_bin_get_by_name(GST_BIN(d.pipeline), name);
        if (!source)
            continue;
        if (GstPad* pad = gst_element_get_static_pad(source, "src")) {
            GstQuery* query = gst_query_new_latency();
            guint64 bridge = 0;
            g_object_get(source, "latency-time", &bridge, nullptr);
            GstClockTime minimum = 0;
            if (gst_pad_query(pad, query)) {
                gst_query_parse_latency(query, nullptr, &minimum, nullptr);
                // With a reported minimum of 35 ms and a bridge latency of 10 ms, the deck's own
                // pipeline accounts for 25 ms. The larger of the two decks counts; a minimum not
                // above the bridge adds nothing.
                if (GST_CLOCK_TIME_IS_VALID(minimum) && minimum > bridge)
                    decks = std::max<GstClockTime>(decks, minimum - bridge);
            }
            gst_query_unref(query);
            gst_object_unref(pad);
        }
        gst_object_unref(source);
    }
    // A total of 60 ms less 25 ms for the decks leaves 35 ms. The comparison keeps the unsigned
    // subtraction from wrapping when the decks take more than the total.
    d.latencyAfterDecks = GST_CLOCK_TIME_IS_VALID(total) && total > decks ? total - decks : 0;
}

bool ProgramAudioOutput::failed() const {
    return impl_->failed;
}

QString ProgramAudioOutput::appliedDeviceId() const {
    return impl_->appliedId;
}

QString ProgramAudioOutput::requestedDeviceId() const {
    return impl_->requestedId;
}

namespace {

// NaN would pass through std::clamp unchanged, so it is turned into silence first. 3.5 becomes
// 2.0, about +6 dB, and -1 becomes 0.
double faderLevel(double gain) {
    return std::isnan(gain) ? 0.0 : std::clamp(gain, 0.0, 2.0);
}

// Moves a stage's own level from where its sound is to `to` over `durationNs` (linear, never
// shorter than the take ramp), replacing only that stage's pending ramp; at once while the output
// does not run.
void moveLevel(GstElement* stage, double to, int64_t durationNs) {
    tavrin::gain::Fade change;
    change.to = to;
    change.durationNs = std::max<int64_t>(durationNs, tavrin::levels::kTakeRampNs);
    tavrin::gain::fade(stage, change);
}

// A fader move: over the take ramp, unless the level is already on its way there (the end of a
// manual fade the fader shows), which then arrives on its own time.
void moveFader(GstElement* stage, double to) {
    // `to` goes through float first because a level such as 0.1 changes slightly in float and
    // would not equal a target kept at that precision.
    if (stage && tavrin::gain::target(stage) == double(float(to)))
        return;
    moveLevel(stage, to, tavrin::levels::kTakeRampNs);
}

// Negative lengths count as 0. Widening comes before the multiplication: 3000 ms is 3000000000 ns,
// more than a 32-bit int holds.
int64_t fadeLengthNs(int durationMs) {
    return int64_t(std::max(durationMs, 0)) * 1000000;
}

}  // namespace

// The value is stored as well as sent, so that initialize() can apply one given earlier.
void ProgramAudioOutput::setMasterVolume(double gain) {
    impl_->masterVolume = faderLevel(gain);
    moveFader(impl_->programVolume, impl_->masterVolume);
}

void ProgramAudioOutput::fadeMasterVolume(double to, int durationMs) {
    impl_->masterVolume = faderLevel(to);
    moveLevel(impl_->programVolume, impl_->masterVolume, fadeLengthNs(durationMs));
}

// Freezes the fade first and reads the target afterwards, so the stored value is the level where
// it stopped and not the end of the abandoned fade.
void ProgramAudioOutput::holdMasterVolume() {
    tavrin::gain::hold(impl_->programVolume);
    impl_->masterVolume = tavrin::gain::target(impl_->programVolume);
}

double ProgramAudioOutput::masterVolumeReached() const {
    return impl_->programVolume ? tavrin::gain::levelReached(impl_->programVolume)
                                : impl_->masterVolume;
}

// Mute has a gain stage of its own, so the fader's level and a running master fade survive muting.
void ProgramAudioOutput::setMasterMuted(bool muted) {
    impl_->muted = muted;
    moveFader(impl_->muteVolume, muted ? 0.0 : 1.0);
}

void ProgramAudioOutput::setBgmGain(double gain) {
    moveFader(impl_->bgmControlVolume, faderLevel(gain));
}

void ProgramAudioOutput::fadeBgmGain(double to, int durationMs) {
    moveLevel(impl_->bgmControlVolume, faderLevel(to), fadeLengthNs(durationMs));
}

void ProgramAudioOutput::holdBgmGain() {
    tavrin::gain::hold(impl_->bgmControlVolume);
}

double ProgramAudioOutput::bgmGainReached() const {
    return tavrin::gain::levelReached(impl_->bgmControlVolume);
}

void ProgramAudioOutput::setMasterEq(double lowDb, double midDb, double highDb) {
    Impl& d = *impl_;
    d.masterEq[0] = tavrin::safeEqGain(lowDb);
    d.masterEq[1] = tavrin::safeEqGain(midDb);
    d.masterEq[2] = tavrin::safeEqGain(highDb);
    tavrin::setAudioEffectEqualizer(d.programEffects, d.masterEq[0], d.masterEq[1], d.masterEq[2]);
}

void ProgramAudioOutput::setDeckEq(int deck, double lowDb, double midDb, double highDb) {
    if (deck == 0 || deck == 1) {
        tavrin::setAudioEffectEqualizer(impl_->itemEffects[deck], lowDb, midDb, highDb);
    }
}

bool ProgramAudioOutput::setMasterDelayFrames(int frames) {
    return tavrin::setAudioDelayFrames(impl_->pipeline, "program-audio-delay", frames);
}

bool ProgramAudioOutput::setDeckDelayFrames(int deck, int frames) {
    if (deck != 0 && deck != 1) {
        return false;
    }
    return tavrin::setAudioDelayFrames(impl_->pipeline, kDeckItemDelays[deck], frames);
}

void ProgramAudioOutput::setDeckAudible(int deck, bool audible) {
    Impl& d = *impl_;
    // A present take volume also means initialize() got past its lookups, which the use of
    // `d.levels` below relies on.
    if ((deck != 0 && deck != 1) || !d.takeVolumes[deck]) {
        return;
    }
    qInfo().noquote() << QStringLiteral("AUDIO_ROUTE deck=%1 audible=%2 master=%3 muted=%4 ftb=%5")
                             .arg(deck == 0 ? QLatin1Char('A') : QLatin1Char('B'))
                             .arg(audible ? QStringLiteral("true") : QStringLiteral("false"))
                             .arg(d.masterVolume)
                             .arg(d.muted ? QStringLiteral("true") : QStringLiteral("false"))
                             .arg(d.levels->ftbCoverageAt(tavrin::levels::rampClockNowNs()));
    tavrin::setAudioEffectAudible(d.itemEffects[deck], audible);
    // What the delay still holds belongs to the deck that went off air.
    if (!audible)
        tavrin::clearAudioDelay(d.pipeline, kDeckItemDelays[deck]);
}

// Returns a borrowed pointer: the output keeps the reference, so a caller that stores it has to
// take its own. Null for a bad deck index or before initialize().
GstElement* ProgramAudioOutput::gainElement(Gain gain, int deck) const {
    const Impl& d = *impl_;
    const bool validDeck = deck == 0 || deck == 1;
    switch (gain) {
        case Gain::DeckItem:
            return validDeck ? d.itemVolumes[deck] : nullptr;
        case Gain::DeckFade:
            return validDeck ? d.fadeVolumes[deck] : nullptr;
        case Gain::DeckTake:
            return validDeck ? d.takeVolumes[deck] : nullptr;
        case Gain::BgmItemFade:
            return d.bgmItemFadeVolume;
        case Gain::BgmTransport:
            return d.bgmTransportVolume;
    }
    return nullptr;
}

GstElement* ProgramAudioOutput::itemLevel(int deck) const {
    return deck == 0 || deck == 1 ? impl_->itemLevels[deck] : nullptr;
}

GstElement* ProgramAudioOutput::programLevel() const {
    return impl_->programLevel;
}

GstElement* ProgramAudioOutput::bgmPostFaderLevel() const {
    return impl_->bgmPostFaderLevel;
}

GstElement* ProgramAudioOutput::pipeline() const {
    return impl_->pipeline;
}

// The wish is noted first and cleared when it can be carried out. If the device is changing or not
// ready, the flag stays set and updateDevice() calls again once the change ends.
void ProgramAudioOutput::updateLatency() {
    Impl& d = *impl_;
    d.latencyUpdatePending = true;
    if (d.stopped || !d.pipeline || !d.ready || d.change) {
        return;
    }
    d.latencyUpdatePending = false;
    if (!gst_bin_recalculate_latency(GST_BIN(d.pipeline))) {
        qWarning() << "Could not update PROGRAM audio latency";
    }
    measureLatencyAfterDecks();
}

void ProgramAudioOutput::detachCallbacks() {
    {
        // Taking the lock waits for a bus handler that is just queuing a call on `context`; later
        // ones find it null and queue nothing. An already queued call finds `owner` null and
        // returns.
        std::lock_guard guard(impl_->callbacks->lock);
        impl_->callbacks->context = nullptr;
        impl_->callbacks->owner = nullptr;
    }
    if (impl_->bus) {
        gst_bus_set_sync_handler(impl_->bus, nullptr, nullptr, nullptr);
    }
}

// May be called again after a false result, which means the pipeline is still in use or its state
// unconfirmed. `stopped` is set first and stays set, so no further device change starts even when
// this attempt fails.
bool ProgramAudioOutput::stop() {
    Impl& d = *impl_;
    d.stopped = true;
    detachCallbacks();
    if (d.stopConfirmed) {
        return true;
    }
    // The worker may be switching the pipeline's state right now, and a NULL set here could be
    // undone by its PLAYING.
    if (d.change && !d.change->done.load(std::memory_order_acquire)) {
        return false;
    }
    if (!d.pipeline) {
        d.stopConfirmed = true;
        return true;
    }
    if (gst_element_set_state(d.pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
        qWarning() << "program output"
                   << "rejected GST_STATE_NULL";
        return false;
    }
    GstState state = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    gst_element_get_state(d.pipeline, &state, &pending, kStateWait);
    if (state == GST_STATE_NULL) {
        d.stopConfirmed = true;
        return true;
    }
    qWarning().noquote() << "program output"
                         << "did not reach GST_STATE_NULL; current="
                                + QString::fromUtf8(gst_element_state_get_name(state))
                         << "pending=" + QString::fromUtf8(gst_element_state_get_name(pending));
    return false;
}

// Runs on whichever thread posts the message, so it has to be quick and leaves the latency work to
// the owner's thread.
GstBusSyncReply ProgramAudioOutput::handleBusSync(GstBus* bus, GstMessage* message, gpointer data) {
    // Posted by each streaming thread of the pipeline as it starts, on that thread.
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STREAM_STATUS) {
        GstStreamStatusType type = GST_STREAM_STATUS_TYPE_CREATE;
        gst_message_parse_stream_status(message, &type, nullptr);
        if (type == GST_STREAM_STATUS_TYPE_ENTER)
            tavrin::platform::raiseAudioThreadPriority();
    }
    auto& callbacks = **static_cast<std::shared_ptr<BusCallbacks>*>(data);
    BusSyncHandler handler = nullptr;
    gpointer userData = nullptr;
    {
        std::lock_guard guard(callbacks.lock);
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY && callbacks.context
            && !callbacks.latencyUpdateScheduled) {
            // Several latency messages may come before the owner's thread runs; the flag turns
            // them into one queued call.
            callbacks.latencyUpdateScheduled = true;
            std::weak_ptr<BusCallbacks> record = *static_cast<std::shared_ptr<BusCallbacks>*>(data);
            const bool queued = QMetaObject::invokeMethod(
                callbacks.context,
                [record] {
                    auto shared = record.lock();
                    if (!shared) {
                        return;
                    }
                    ProgramAudioOutput* owner = nullptr;
                    {
                        std::lock_guard guard(shared->lock);
                        // Cleared before updateLatency() runs, so a message posted during the
                        // recalculation queues another call.
                        shared->latencyUpdateScheduled = false;
                        owner = shared->owner;
                    }
                    // Used without the lock, as updateLatency() may cause messages that come back
                    // through this handler and lock again. This relies on the output being
                    // destroyed on this same thread.
                    if (owner) {
                        owner->updateLatency();
                    }
                },
                Qt::QueuedConnection);
            // Otherwise the flag would stay set and block later latency messages.
            if (!queued) {
                callbacks.latencyUpdateScheduled = false;
            }
        }
        // Copied out so the handler runs unlocked; one that posts a message itself would otherwise
        // lock the same mutex twice.
        handler = callbacks.handler;
        userData = callbacks.userData;
    }
    return handler ? handler(bus, message, userData) : GST_BUS_PASS;
}
