/*
 * Builds a GStreamer chain for a live item's audio and supervises it by polling. start() retires
 * the previous chain, launches a new one from text, applies the item's settings, installs the PFL
 * tap and then lets a worker bring the pipeline up. processBus() must be called regularly: it
 * checks the start result, drains the bus into inputLevel and outputLevel, and calls stop() on
 * failure. stop() hands the pipeline to another worker and keeps that task in `stops`; while an
 * unfinished one remains there, start() refuses to build a new chain.
 */
#include "edit/live_edit_audio.h"

#include "audio_routing/edit_pfl_feed.h"
#include "capture/capture_sources.h"
#include "capture/live_source_inputs.h"
#include "decks/async_pipeline_start.h"
#include "decks/async_pipeline_stop.h"
#include "decks/deck_live_source_sessions.h"
#include "edit/edit_pfl_tap.h"
#include "program_audio/audio_effects.h"
#include "program_audio/program_audio_meter.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kStartTimeoutMs = 10'000;
// 200 ms, ten times the 20 ms interval at which the level elements post, so a few late messages do
// not blank a meter.
constexpr qint64 kStaleLevelNs = 200'000'000;

const char kStillStopping[] =
    "The previous EDIT audio input is still stopping or could not stop safely. Retry after it "
    "stops.";
const char kOpenFailed[] =
    "Could not open the selected audio input. Check device and microphone permission.";
const char kInputEnded[] = "EDIT live audio input ended.";

// Zero switches off the buffer and byte limits, which leaves 200 ms of time as the bound. When
// that is full the oldest data is dropped and the pushing thread is not blocked. Buffers are
// stamped as they arrive.
const char kAppsrcHead[] =
    "appsrc name=edit-live-source is-live=true format=time do-timestamp=true block=false "
    "max-buffers=0 max-bytes=0 max-time=200000000 leaky-type=downstream ! ";
// The names are looked up in start() and must match there. The fixed format gives everything
// behind it 48 kHz stereo float, whatever the input delivers. One level element sits before the
// effects and one after the volume, and sync=true paces the chain by the clock.
const char kTail[] =
    "queue max-size-buffers=0 max-size-bytes=0 max-size-time=200000000 ! audioconvert ! "
    "audioresample ! audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! "
    "level name=edit-live-input-level post-messages=true interval=20000000 ! "
    "tavrinaudioeffects name=edit-live-effects slot=edit ! volume name=edit-live-volume ! "
    "level name=edit-live-output-level post-messages=true interval=20000000 ! "
    "fakesink sync=true qos=false enable-last-sample=false";

void setError(QString* error, const QString& text) {
    if (error)
        *error = text;
}

// Limits a peak to -60..6 dB. Digital silence arrives as minus infinity and becomes -60, as does
// NaN; 9.0 becomes 6.0.
double clampLevel(double value) {
    if (!std::isfinite(value) || value < -60.0)
        return -60.0;
    return std::min(value, 6.0);
}

// Clearing the pointer lets stop() run again, or on a half-built chain, without a second unref.
void releaseElement(GstElement*& element) {
    if (element)
        gst_object_unref(element);
    element = nullptr;
}

}  // namespace

namespace tavrin {

QString liveCaptureAudioInput(const QString& name) {
    return QStringLiteral("%1 name=%2 ! ").arg(QLatin1String(kAudioInputSourceFactory), name);
}

}  // namespace tavrin

// The installed PFL probe of the running chain; removing it ends the copies into the channel.
struct LiveEditAudio::Tap {
    // Owns a reference, given back in stop() after the probe is removed.
    GstPad* pad = nullptr;
    tavrin::edit::PflTap probe;
};

LiveEditAudio::LiveEditAudio(std::shared_ptr<tavrin::EditPflFeed> feed) : feed(std::move(feed)) {}

LiveEditAudio::~LiveEditAudio() {
    // May add one more entry to `stops`, so it has to come before the list is cleared.
    stop();
    // The stop workers finish on their own.
    stops.clear();
}

void LiveEditAudio::dropFinishedStops() {
    // `stopped` is read only after the acquire load has seen `completed`. A stop that completed
    // without success stays in the list and keeps start() refusing.
    stops.erase(std::remove_if(stops.begin(), stops.end(),
                               [](const std::shared_ptr<AsyncPipelineStop>& stop) {
                                   return stop->completed.load(std::memory_order_acquire)
                                          && stop->stopped;
                               }),
                stops.end());
}

bool LiveEditAudio::start(const QString& input, const PlaylistItemSettings& settings,
                          QString* error) {
    // Restarting over a running chain puts that chain into `stops`, so this call returns false
    // unless the stop finishes at once; the caller has to try again later.
    stop();
    dropFinishedStops();
    if (!stops.isEmpty()) {
        setError(error, QString::fromLatin1(kStillStopping));
        return false;
    }
    // Tested after the stop, so an empty input also ends the previous chain.
    if (input.isEmpty())
        return true;
    // Has to precede the parse, which needs the tavrinaudioeffects element to be registered.
    if (!tavrin::registerAudioEffects()) {
        setError(error, QStringLiteral("EDIT audio effects are unavailable."));
        return false;
    }
    const bool networkVideo = input.startsWith(QLatin1String("network-video://"));
    const bool deckLink = tavrin::isDeckLinkSource(input);
    // Anything that is neither a network-video nor a DeckLink path is taken as an audio device id.
    const bool audioInput = !networkVideo && !deckLink;
    QString head = QString::fromLatin1(kAppsrcHead);
    if (audioInput) {
        if (!tavrin::registerCaptureSources()) {
            setError(error, QStringLiteral("The shared RAW audio input is unavailable."));
            return false;
        }
        head = tavrin::liveCaptureAudioInput(QStringLiteral("edit-live-source"));
    }

    GError* parseError = nullptr;
    GstElement* launched =
        gst_parse_launch((head + QLatin1String(kTail)).toUtf8().constData(), &parseError);
    if (parseError) {
        setError(error, QString::fromUtf8(parseError->message));
        g_error_free(parseError);
    }
    // A launch text can also yield something other than a pipeline. Sinking the floating reference
    // first makes the unref free it.
    if (!launched || !GST_IS_PIPELINE(launched)) {
        if (launched)
            gst_object_unref(gst_object_ref_sink(launched));
        stop();
        return false;
    }
    // The launched pipeline is floating; the chain owns it from here.
    pipeline = GST_ELEMENT(gst_object_ref_sink(launched));
    GstBin* bin = GST_BIN(pipeline);
    // Each lookup returns a new reference, which stop() releases. The bus is handled the same way.
    source = gst_bin_get_by_name(bin, "edit-live-source");
    effects = gst_bin_get_by_name(bin, "edit-live-effects");
    volume = gst_bin_get_by_name(bin, "edit-live-volume");
    inputLevelElement = gst_bin_get_by_name(bin, "edit-live-input-level");
    outputLevelElement = gst_bin_get_by_name(bin, "edit-live-output-level");
    bus = gst_element_get_bus(pipeline);
    if (!source || !effects || !volume || !inputLevelElement || !outputLevelElement || !bus) {
        setError(error, QStringLiteral("Could not create the EDIT live audio elements."));
        stop();
        return false;
    }
    // Only the capture source has a device to choose, and it must be set before the pipeline
    // starts and opens it.
    if (audioInput)
        g_object_set(source, "device", input.toUtf8().constData(), nullptr);
    setSettings(settings);

    auto installed = std::make_shared<Tap>();
    // The volume's sink pad lies behind the effects, so PFL hears the nominal EQ but not the
    // nominal volume.
    installed->pad = gst_element_get_static_pad(volume, "sink");
    if (installed->pad)
        installed->probe = tavrin::edit::installEditPflTap(installed->pad, feed, pipeline);
    // A probe id of 0 means nothing was installed. `tap` is not set yet, so stop() would not
    // release this pad; it is done here.
    if (installed->probe.probe == 0) {
        if (installed->pad)
            gst_object_unref(installed->pad);
        setError(error, QStringLiteral("Could not create the EDIT live PFL tap."));
        stop();
        return false;
    }
    tap = installed;
    feed->claimProducer(tap->probe.token);

    // Comes after the settings and the tap, so both are in place for the first buffer. The call
    // does not wait; processBus() watches the deadline.
    startTask = AsyncPipelineStart::start(pipeline);
    startDeadline = QDeadlineTimer(kStartTimeoutMs, Qt::CoarseTimer);

    const tavrin::LiveSourceInputs inputs = tavrin::liveSourceInputs();
    // The receiver is handed the appsrc to feed. Its handle is kept as a member and dropped in
    // stop() before `source` is released.
    if (deckLink && inputs.deckLinkReceiver)
        deckLinkReceiver = inputs.deckLinkReceiver(input, source, true);
    else if (networkVideo && inputs.networkVideoReceiver)
        networkVideoReceiver = inputs.networkVideoReceiver(input, source, true);
    feed->setPlaying(true);
    return true;
}

void LiveEditAudio::processBus(QString* error) {
    if (!bus) {
        // A stopped chain's finished stop still leaves the list, so the next start goes through.
        dropFinishedStops();
        return;
    }
    if (startTask) {
        // `succeeded` may be read only once `completed` is seen. Both a start still pending after
        // ten seconds and one that finished without success count as failures.
        const bool finished = startTask->completed.load(std::memory_order_acquire);
        if ((!finished && startDeadline.hasExpired()) || (finished && !startTask->succeeded))
            setError(error, QString::fromLatin1(kOpenFailed));
    }

    // Several level messages can queue up between two ticks. Starting at the floor and taking the
    // maximum keeps the loudest peak: -30 and -12 give -12. One over reading is enough to set
    // `over`.
    EditPlayer::AudioLevel readIn{-60.0, -60.0, false};
    EditPlayer::AudioLevel readOut{-60.0, -60.0, false};
    bool haveIn = false;
    bool haveOut = false;
    while (GstMessage* message = gst_bus_pop(bus)) {
        switch (GST_MESSAGE_TYPE(message)) {
            case GST_MESSAGE_ERROR:
                if (error) {
                    GError* failure = nullptr;
                    gst_message_parse_error(message, &failure, nullptr);
                    *error = failure && failure->message ? QString::fromUtf8(failure->message)
                                                         : QString::fromLatin1(kInputEnded);
                    if (failure)
                        g_error_free(failure);
                }
                break;
            case GST_MESSAGE_EOS:
                setError(error, QString::fromLatin1(kInputEnded));
                break;
            case GST_MESSAGE_ELEMENT: {
                // Both level elements post messages of the same name, so the sender decides which
                // meter is meant.
                const bool fromInput = GST_MESSAGE_SRC(message) == GST_OBJECT(inputLevelElement);
                const bool fromOutput = GST_MESSAGE_SRC(message) == GST_OBJECT(outputLevelElement);
                EditPlayer::AudioLevel reading;
                if ((fromInput || fromOutput) && readLevel(message, reading)) {
                    EditPlayer::AudioLevel& kept = fromInput ? readIn : readOut;
                    kept.leftDb = std::max(kept.leftDb, reading.leftDb);
                    kept.rightDb = std::max(kept.rightDb, reading.rightDb);
                    kept.over = kept.over || reading.over;
                    (fromInput ? haveIn : haveOut) = true;
                }
                break;
            }
            default:
                break;
        }
        gst_message_unref(message);
    }

    const qint64 now = tavrin::EditPflFeed::nowNs();
    // A new reading replaces the level, a short gap holds it, and a gap of more than 200 ms resets
    // it. A time of 0 means nothing has been read since the chain was started.
    const auto keep = [now](bool read, const EditPlayer::AudioLevel& reading,
                            EditPlayer::AudioLevel& level, qint64& lastNs) {
        if (read) {
            level = reading;
            lastNs = now;
        } else if (lastNs != 0 && now - lastNs > kStaleLevelNs) {
            level = EditPlayer::AudioLevel{};
        }
    };
    keep(haveIn, readIn, inputLevel, lastInputLevelNs);
    keep(haveOut, readOut, outputLevel, lastOutputLevelNs);

    // Tests the string itself, so text already in it on entry stops the chain too; pass an empty
    // one. It waits until here because stop() releases the bus and clears the levels set above.
    if (error && !error->isEmpty())
        stop();
    dropFinishedStops();
}

// Works on a partly built chain and when called twice, since each member is checked and then
// cleared. The tap and the receivers go before the pipeline is handed to the worker.
void LiveEditAudio::stop() {
    if (tap) {
        // Removing the probe ends the copies; its destroy notification gives up the producer
        // claim once the copy in progress, if any, has returned.
        gst_pad_remove_probe(tap->pad, tap->probe.probe);
        gst_object_unref(tap->pad);
        tap.reset();
    }
    if (feed) {
        feed->setPlaying(false);
        feed->flush();
    }
    networkVideoReceiver.reset();
    deckLinkReceiver.reset();
    releaseElement(source);
    releaseElement(effects);
    releaseElement(volume);
    releaseElement(inputLevelElement);
    releaseElement(outputLevelElement);
    if (bus) {
        gst_object_unref(bus);
        bus = nullptr;
    }
    if (pipeline) {
        // The start task goes along with the pipeline, so it must not be reset before this call.
        // The unref below gives up just this object's own reference.
        stops.append(AsyncPipelineStop::start(pipeline, {}, AsyncPipelineStart::retire(startTask)));
        gst_object_unref(pipeline);
        pipeline = nullptr;
    }
    startTask.reset();
    inputLevel = outputLevel = EditPlayer::AudioLevel{};
    lastInputLevelNs = lastOutputLevelNs = 0;
}

// Does nothing without a chain; start() passes the settings in again. The gain follows the same
// rule as setNominalVolume: -60 is -6 dB, about 0.5, and -960 or less is silence.
void LiveEditAudio::setSettings(const PlaylistItemSettings& settings) {
    if (effects)
        tavrin::setAudioEffectEqualizer(effects, settings.nominalEqLowTenthsDb / 10.0,
                                        settings.nominalEqMidTenthsDb / 10.0,
                                        settings.nominalEqHighTenthsDb / 10.0);
    if (volume) {
        const int tenths = settings.nominalVolumeTenthsDb;
        const double gain = tenths < -959 ? 0.0 : std::pow(10.0, double(tenths) / 200.0);
        g_object_set(volume, "volume", gain, nullptr);
    }
}

bool LiveEditAudio::readLevel(GstMessage* message, EditPlayer::AudioLevel& level) {
    const GstStructure* structure = message ? gst_message_get_structure(message) : nullptr;
    double left = 0;
    double right = 0;
    if (!structure || !gst_structure_has_name(structure, "level")
        || !readLevelPeaks(structure, &left, &right))
        return false;
    // `over` is judged on the raw peaks, before clamping, and NaN channels are left out. Left -3
    // with right 0.5 gives over; two NaN channels stay at minus infinity and do not.
    double louder = -std::numeric_limits<double>::infinity();
    if (!std::isnan(left))
        louder = left;
    if (!std::isnan(right) && right > louder)
        louder = right;
    level.leftDb = clampLevel(left);
    level.rightDb = clampLevel(right);
    level.over = louder >= 0.0;
    return true;
}
