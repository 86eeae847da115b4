#include "player/dual_deck_player.h"

#include "audio_routing/audio_routing_services.h"
#include "player/dual_deck_player_impl.h"
#include "player/dual_deck_player_ramp.h"
#include "player/player_bus_messages.h"
#include "program_audio/audio_effects.h"

#include <QPalette>
#include <QStackedLayout>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

namespace {

// How long past its end a ramp may wait for its audio before the deck is silenced regardless:
// only a program pipeline that has stopped taking audio gets there.
constexpr qint64 kRampOutLimitUs = 500000;
// A deck whose audio has not reached the mix since its ramp began (it had only just started to
// play) cannot be heard: it leaves once the bridge and the mixer would have passed that audio on.
constexpr qint64 kRampOutIdleUs = 100000;
// How long a deck resumed after a PAUSE, or started by a cut, gets to spin up before its first
// sample is due.
constexpr GstClockTime kResumeLead = 40 * GST_MSECOND;
// The least a deck a take starts gets: from silence, or when the window played it later than the
// cut. Its start's lead is also the take's delay; the mixer's wait covers a deck that is late.
constexpr GstClockTime kLateTakeLead = 10 * GST_MSECOND;
const char kNoStandbyPlayer[] = "No standby player is available.";

}  // namespace

DualDeckPlayer::Impl::Impl(QWidget* program, QWidget* monitor, bool uhd,
                           DeckLiveSourceSessions* uvc, const PdfSourceManagerFactory& pdfFactory)
    : programWidget(program),
      monitorWidget(monitor),
      uvcManager(uvc),
      outputWidth(uhd ? 3840 : 1920),
      outputHeight(uhd ? 2160 : 1080) {
    clock = gst_system_clock_obtain();
    available = construct(pdfFactory);
    if (available)
        output.updateDevice(restartAllowed());
}

bool DualDeckPlayer::Impl::construct(const PdfSourceManagerFactory& pdfFactory) {
    if (!initializeVideoSurfaces())
        return false;
    for (int deck = 0; deck < 2; ++deck)
        if (!decks[deck].initialize(deck, outputWidth, outputHeight, &Impl::handleBusSync, this))
            return false;
    if (!bgm.initialize(&Impl::handleBusSync, this))
        return false;
    if (!output.initialize(&Impl::handleBusSync, this, tavrin::savedProgramOutputDeviceId(),
                           nullptr, levels))
        return false;
    if (!dsk.initialize())
        return false;
    meter.setOutputSources(output.programLevel(), bgm.inputLevel(), output.bgmPostFaderLevel());
    bgm.setItemFadeStage(output.gainElement(ProgramAudioOutput::Gain::BgmItemFade));
    // The audio bridge's time stamps hold only while every program pipeline shares one clock.
    for (GstElement* pipeline : {output.pipeline(), decks[0].playbin, decks[1].playbin,
                                 bgm.pipeline(), dsk.pipeline(0), dsk.pipeline(1)})
        gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);

    programLayout->setCurrentWidget(programSurface);
    monitorLayout->setCurrentWidget(monitorSurface);
    compositor = std::make_unique<ProgramGpuCompositor>(
        programSurface, monitorSurface,
        ProgramGpuCompositor::OutputGeometry{uint32_t(outputWidth), uint32_t(outputHeight)},
        levels);
    if (!compositor->start()) {
        qWarning("Failed to start the ON AIR CPU compositor");
        return false;
    }
    if (pdfFactory)
        pdfManager = pdfFactory(outputWidth, outputHeight);
    for (int deck = 0; deck < 2; ++deck) {
        decks[deck].attachSourceManagers(uvcManager, pdfManager.get(), compositor.get());
        if (!compositor->configureDeckInput(deck, decks[deck].playbin, decks[deck].appSink())
            || !compositor->configureDskInput(deck, dsk.pipeline(deck), dsk.appSink(deck)))
            return false;
    }
    dsk.attachCompositor(compositor.get());
    return true;
}

QWidget* DualDeckPlayer::Impl::addVideoSurface(QWidget* parent, QStackedLayout* layout,
                                               const char* name) {
    auto* surface = new QWidget(parent);
    surface->setObjectName(QString::fromLatin1(name));
    surface->setFocusPolicy(Qt::NoFocus);
    surface->setAttribute(Qt::WA_NativeWindow);
    surface->setAttribute(Qt::WA_OpaquePaintEvent);
    surface->setAttribute(Qt::WA_TransparentForMouseEvents);
    surface->setAutoFillBackground(true);
    QPalette palette = surface->palette();
    palette.setBrush(QPalette::All, QPalette::Window, QBrush(Qt::black));
    surface->setPalette(palette);
    layout->addWidget(surface);
    surface->winId();
    return surface;
}

bool DualDeckPlayer::Impl::initializeVideoSurfaces() {
    if (!programWidget || !monitorWidget || programWidget->layout() || monitorWidget->layout())
        return false;
    programLayout = new QStackedLayout(programWidget);
    monitorLayout = new QStackedLayout(monitorWidget);
    for (QStackedLayout* layout : {programLayout, monitorLayout}) {
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setStackingMode(QStackedLayout::StackAll);
    }
    programSurface = addVideoSurface(programWidget, programLayout, "program-gpu-output");
    monitorSurface = addVideoSurface(monitorWidget, monitorLayout, "monitor-gpu-output");
    return true;
}

DualDeckPlayer::Impl::~Impl() {
    requestShutdown();
    // The shutdown worker works on this object: it is waited for. Without a confirmed stop, what
    // the pipelines use is kept below.
    if (shutdownWorkerStarted)
        while (!shutdownComplete.load(std::memory_order_acquire))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!callbacksDetached)
        detachCallbacks();
    if (shutdownSucceeded.load(std::memory_order_acquire)) {
        for (DeckSourceSession& deck : decks)
            deck.releaseResourcesAfterConfirmedShutdown();
    } else {
        qWarning("Skipping unsafe dual-deck backend release after shutdown could not be confirmed");
    }
    if (clock)
        gst_object_unref(clock);
}

bool DualDeckPlayer::Impl::restartAllowed() const {
    if (shutdownRequested)
        return false;
    if (!output.ready())
        return true;
    BgmPlayback& layer = const_cast<BgmPlayback&>(bgm);
    const BgmPlayback::Status bgmStatus = layer.status();
    return programStopped && !crossfadeActive
           && (bgmStatus == BgmPlayback::Status::Idle || bgmStatus == BgmPlayback::Status::Ready
               || bgmStatus == BgmPlayback::Status::Stopped);
}

// ---- Take volume switching -------------------------------------------------------------------

namespace {

GstElement* takeVolume(ProgramAudioOutput& output, int deck) {
    GstElement* pipeline = output.pipeline();
    if (!pipeline || (deck != 0 && deck != 1))
        return nullptr;
    return gst_bin_get_by_name(GST_BIN(pipeline),
                               deck == 0 ? "deck-a-take-volume" : "deck-b-take-volume");
}

GstElement* itemEffects(ProgramAudioOutput& output, int deck) {
    GstElement* pipeline = output.pipeline();
    if (!pipeline || (deck != 0 && deck != 1))
        return nullptr;
    return gst_bin_get_by_name(GST_BIN(pipeline),
                               deck == 0 ? "deck-a-item-effects" : "deck-b-item-effects");
}

}  // namespace

void DualDeckPlayer::Impl::makeAudible(int deck, bool whenAudioComes, GstClockTime startClockTime) {
    if (!deckValid(deck))
        return;
    silenceDueUs[deck] = 0;
    if (GstElement* volume = takeVolume(output, deck)) {
        tavrin::player::VolumeFade fade;
        fade.to = 1.0;
        fade.duration = tavrin::player::kTakeRampDuration;
        fade.waitForAudio = whenAudioComes;
        fade.startClockTime = startClockTime;
        tavrin::player::fadeVolume(volume, fade);
        gst_object_unref(volume);
    }
    output.setDeckAudible(deck, true);
}

void DualDeckPlayer::Impl::makeInaudibleNow(int deck) {
    if (!deckValid(deck))
        return;
    silenceDueUs[deck] = 0;
    soundGoneAtNs[deck] = -1;
    if (GstElement* volume = takeVolume(output, deck)) {
        tavrin::player::setVolumeNow(volume, 0.0);
        gst_object_unref(volume);
    }
    output.setDeckAudible(deck, false);
}

GstClockTime DualDeckPlayer::Impl::cutClockTime(int old, int next) {
    GstClockTime at = GST_CLOCK_TIME_NONE;
    for (const int deck : {old, next}) {
        GstElement* volume = deckValid(deck) ? takeVolume(output, deck) : nullptr;
        if (!volume)
            continue;
        const GstClockTime earliest = tavrin::player::earliestRampClockTime(volume);
        gst_object_unref(volume);
        if (GST_CLOCK_TIME_IS_VALID(earliest))
            at = GST_CLOCK_TIME_IS_VALID(at) ? std::max(at, earliest) : earliest;
    }
    return at;
}

GstElement* DualDeckPlayer::Impl::rampableTakeVolume(int deck) {
    if (!deckValid(deck))
        return nullptr;
    GstElement* volume = takeVolume(output, deck);
    if (!volume || !output.ready()) {
        if (volume)
            gst_object_unref(volume);
        makeInaudibleNow(deck);
        return nullptr;
    }
    return volume;
}

std::shared_ptr<GstElement> DualDeckPlayer::Impl::sharedItemEffects(int deck) {
    return {itemEffects(output, deck), [](GstElement* element) {
                if (element)
                    gst_object_unref(element);
            }};
}

void DualDeckPlayer::Impl::rampOut(int deck, GstClockTime startClockTime) {
    GstElement* volume = rampableTakeVolume(deck);
    if (!volume)
        return;
    // The item plug-in stops taking this deck's audio with the first samples after the ramp,
    // not at the next poll.
    std::shared_ptr<GstElement> plugin = sharedItemEffects(deck);
    const bool ramps = tavrin::player::rampVolume(
        volume, 0.0, tavrin::player::kTakeRampDuration,
        [plugin] { tavrin::setAudioEffectAudible(plugin.get(), false); }, startClockTime);
    gst_object_unref(volume);
    if (!ramps) {
        makeInaudibleNow(deck);
        return;
    }
    soundGoneAtNs[deck] = -1;
    silenceDueUs[deck] = g_get_monotonic_time()
                         + qint64(tavrin::player::kTakeRampDuration / GST_USECOND)
                         + kRampOutLimitUs;
}

void DualDeckPlayer::Impl::leaveWithTake(int deck, qint64 goneAtNs) {
    GstElement* volume = rampableTakeVolume(deck);
    if (!volume)
        return;
    // The item plug-in stops taking this deck's audio with the first samples after the take
    // has taken its sound away, not at the next poll.
    std::shared_ptr<GstElement> plugin = sharedItemEffects(deck);
    tavrin::gain::whenPassed(volume, goneAtNs,
                             [plugin] { tavrin::setAudioEffectAudible(plugin.get(), false); });
    gst_object_unref(volume);
    soundGoneAtNs[deck] = goneAtNs;
    const qint64 ahead = std::max<qint64>(0, goneAtNs - qint64(clockNow()));
    silenceDueUs[deck] = g_get_monotonic_time() + ahead / 1000 + kRampOutLimitUs;
}

bool DualDeckPlayer::Impl::rampOutEnded(int deck) {
    if (!deckValid(deck) || silenceDueUs[deck] == 0)
        return true;
    GstElement* volume = takeVolume(output, deck);
    bool ended = false;
    bool heard = false;
    if (soundGoneAtNs[deck] >= 0) {
        const qint64 passed = tavrin::gain::passedOnNs(volume);
        ended = passed >= soundGoneAtNs[deck];
        heard = passed > soundGoneAtNs[deck] - tavrin::levels::kTakeRampNs;
    } else {
        ended = tavrin::player::rampFinished(volume);
        heard = tavrin::player::rampHasAudio(volume);
    }
    if (volume)
        gst_object_unref(volume);
    const qint64 now = g_get_monotonic_time();
    return ended || now >= silenceDueUs[deck]
           || (!heard && now >= silenceDueUs[deck] - kRampOutLimitUs + kRampOutIdleUs);
}

void DualDeckPlayer::Impl::settleLeavingDecks(bool force) {
    for (int deck = 0; deck < 2; ++deck) {
        if (silenceDueUs[deck] != 0 && (force || rampOutEnded(deck)))
            makeInaudibleNow(deck);
        if (standbyPending[deck] && silenceDueUs[deck] == 0) {
            standbyPending[deck] = false;
            setDeckStandby(deck, QStringLiteral("Could not stop the previous ON AIR deck."));
        }
        if (clearPending[deck] && silenceDueUs[deck] == 0) {
            clearPending[deck] = false;
            decks[deck].clearAfterOffAir();
        }
    }
    if (pendingPause)
        finishPendingPauseNow();
}

bool DualDeckPlayer::Impl::setDeckStandby(int deck, const QString& text) {
    if (!deckValid(deck))
        return false;
    if (decks[deck].standbyAfterTake())
        return true;
    cueError = text;
    qWarning().noquote() << text;
    return false;
}

// ---- Cue ---------------------------------------------------------------------------------------

bool DualDeckPlayer::Impl::cue(const DeckSource& source) {
    switch (source.kind) {
        case DeckSource::Kind::File:
            if (!available || source.path.isEmpty() || source.inPointMs < 0
                || (source.outPointMs >= 0 && source.outPointMs <= source.inPointMs)
                || !qIsFinite(source.rate) || !(source.rate > 0.0))
                return false;
            return prepareCueSource(source);
        case DeckSource::Kind::LiveInput: {
            if (!available || source.path.isEmpty()) {
                cueError = QStringLiteral("UVC device identification is missing.");
                return false;
            }
            DeckSource live = source;
            live.inPointMs = 0;
            live.outPointMs = -1;
            live.rate = 1.0;
            return prepareCueSource(live);
        }
        case DeckSource::Kind::Presentation:
            cueError = QStringLiteral("PowerPoint playback is available only on Windows.");
            return false;
        case DeckSource::Kind::Pdf: {
            if (!available || source.path.isEmpty() || !pdfManager) {
                cueError = QStringLiteral("PDF playback is unavailable.");
                return false;
            }
            DeckSource pdf = source;
            pdf.audioDeviceId.clear();
            pdf.inPointMs = 0;
            pdf.outPointMs = -1;
            pdf.rate = 1.0;
            return prepareCueSource(pdf);
        }
    }
    return false;
}

bool DualDeckPlayer::Impl::prepareCueSource(const DeckSource& source) {
    disarmOrSettle();
    standingArm.reset();
    settleLeavingDecks(false);
    const int deck = currentDeck == 0 ? 1 : 0;
    cueDeck = deck;
    if (silenceDueUs[deck] != 0) {
        // The next item is usually cued straight after a cut, while the deck that left is still
        // ramping down: it takes the cue once the ramp has ended.
        cueDeferred = true;
        deferredCue = source;
        cueStatus = CueStatus::Preparing;
        cueError.clear();
        return true;
    }
    startCuePreparation(source);
    return cueStatus != CueStatus::Failed;
}

void DualDeckPlayer::Impl::startCuePreparation(const DeckSource& source) {
    cueDeferred = false;
    makeInaudibleNow(cueDeck);
    // The item volume is applied in the program mix, where its fades run; the deck's own volume
    // stays at unity.
    tavrin::player::setVolumeNow(gainElement(Gain::DeckItem, cueDeck), itemVolume);
    const DeckSourceSession::Preparation result = decks[cueDeck].prepare(source, 1.0, clock);
    cueStatus = CueStatus(int(result.state));
    cueError = result.detail;
}

void DualDeckPlayer::Impl::refreshCueStatus() {
    if (cueStatus != CueStatus::Preparing)
        return;
    if (!deckValid(cueDeck)) {
        cueStatus = CueStatus::Failed;
        cueError = QString::fromLatin1(kNoStandbyPlayer);
        return;
    }
    if (cueDeferred) {
        settleLeavingDecks(false);
        if (silenceDueUs[cueDeck] == 0 && !standbyPending[cueDeck])
            startCuePreparation(DeckSource(deferredCue));
        return;
    }
    const DeckSourceSession::Preparation result = decks[cueDeck].refreshPreparation();
    cueStatus = CueStatus(int(result.state));
    cueError = result.detail;
}

bool DualDeckPlayer::Impl::clearCue() {
    if (!available)
        return false;
    disarmOrSettle();
    if (cueDeferred) {
        // The deck still ramps out of the air and keeps what it had.
        cueDeferred = false;
    } else if (deckValid(cueDeck) && cueDeck != currentDeck) {
        DeckSourceSession& deck = decks[cueDeck];
        if (deck.type == DeckSourceSession::Type::File
            && (cueStatus == CueStatus::Preparing || cueStatus == CueStatus::Failed)) {
            if (!deck.replaceFilePipeline()) {
                cueError = QStringLiteral(
                    "Could not safely replace the standby player. Current ON AIR output "
                    "continues.");
                return false;
            }
        } else if (!deck.clearForReplacement()) {
            cueStatus = CueStatus::Failed;
            cueError = QStringLiteral("Could not release the standby player.");
            return false;
        }
        makeInaudibleNow(cueDeck);
    }
    cueDeck = -1;
    cueStatus = CueStatus::Idle;
    cueError.clear();
    return true;
}

// ---- Take --------------------------------------------------------------------------------------

bool DualDeckPlayer::Impl::takeCue(bool crossfade, float fadeProgress, TakeCueFailure* failure) {
    if (failure)
        *failure = TakeCueFailure::Failed;
    if (!available || !compositor || !compositor->isAvailable())
        return false;
    if (switchSettled) {
        // The switch was completed here before its owner took it: that is this take.
        switchSettled = false;
        if (failure)
            *failure = TakeCueFailure::None;
        return true;
    }
    if (takeArmedNow(failure))
        return true;
    pollBuses();
    refreshCueStatus();
    bgm.refreshStatus();
    if (!deckValid(cueDeck) || cueStatus != CueStatus::Ready)
        return false;
    settleLeavingDecks(false);

    itemFadeProgress = qIsNaN(fadeProgress) ? 0.0f : qBound(0.0f, fadeProgress, 1.0f);
    const int next = cueDeck;
    const int old = currentDeck;
    const bool distinctOld = deckValid(old) && old != next;
    const TakeLayers layers = takeLayers(crossfade, next, old);
    // A deck with sound leaves after its take volume has ramped down; one without leaves now.
    if (distinctOld && !layers.crossfadeStarts && !(decks[old].hasAudio && output.ready())
        && !setDeckStandby(old, QStringLiteral("Could not stop the previous ON AIR deck.")))
        return false;
    completeTake(next, old, layers, false);
    if (failure)
        *failure = TakeCueFailure::None;
    return true;
}

uint32_t DualDeckPlayer::Impl::recordTake(const TakeLayers& layers, int incoming, int leaving,
                                          const tavrin::levels::LevelRamp& mix, bool joinsAtStart,
                                          bool leavingEndsAtStart) {
    tavrin::levels::TakeRecord take;
    take.upper = int8_t(layers.upper);
    take.lower = int8_t(layers.lower);
    take.incoming = int8_t(incoming);
    take.leaving = int8_t(leaving);
    take.joinsAtStart = joinsAtStart;
    take.leavingEndsAtStart = leavingEndsAtStart;
    take.mix = mix;
    return levels->setTake(take);
}

void DualDeckPlayer::Impl::completeTake(int next, int old, const TakeLayers& layers,
                                        bool switchedByPlayer) {
    dropEndOffAir(false);
    // What the last PLAY made due belonged to the deck that was ON.
    soundDueAt = GST_CLOCK_TIME_NONE;
    const bool crossfadeStarts = layers.crossfadeStarts;
    const bool distinctOld = deckValid(old) && old != next;
    const bool leavingSound = distinctOld && decks[old].hasAudio && output.ready();
    if (!switchedByPlayer) {
        // A cut moves both decks from one moment. Each take stage may already have taken in audio
        // a little ahead of the clock, the leaving deck's more so on a busy machine; a moment
        // before that would leave it sounding on under the incoming item.
        const bool cut = distinctOld && !crossfadeStarts;
        GstClockTime cutAt = cut && decks[old].hasAudio && decks[next].hasAudio
                                 ? cutClockTime(old, next)
                                 : GST_CLOCK_TIME_NONE;
        // A file deck taken before it plays sounds only once the window has played it, which a
        // busy window does some time later: a cut leaves it that long to start, and its sound
        // comes in with its first audio rather than at a moment that audio may have missed.
        // A take from silence too: its picture comes in when its first sample is due, or the
        // sound would follow the picture by the time the deck is given to start.
        const bool startsOnPlay = !crossfadeStarts && decks[next].hasAudio
                                  && decks[next].type == DeckSourceSession::Type::File
                                  && GST_IS_PIPELINE(decks[next].playbin)
                                  && GST_STATE(decks[next].playbin) != GST_STATE_PLAYING;
        if (startsOnPlay)
            cutAt = GST_CLOCK_TIME_IS_VALID(cutAt) ? std::max(cutAt, clockNow() + kResumeLead)
                                                   : clockNow() + kLateTakeLead;
        takeAwaitsPlay = startsOnPlay;
        takeCutAt = cutAt;
        const GstClockTime at = GST_CLOCK_TIME_IS_VALID(cutAt) ? cutAt : clockNow();
        const qint64 startNs = rampClockFor(at);
        // The take as one record: the picture and the sound of both decks from one moment. A
        // crossfade starts at 0 and runs when runCrossfade() is asked for.
        mediaCrossfade = false;
        if (decks[next].hasAudio)
            tavrin::player::setVolumeNow(gainElement(Gain::DeckTake, next), 1.0);
        recordTake(layers, decks[next].hasAudio ? next : -1, leavingSound ? old : -1,
                   crossfadeStarts ? tavrin::levels::LevelRamp::step(0.0f, 0.0f, startNs)
                                   : tavrin::levels::LevelRamp::step(0.0f, 1.0f, startNs));
        // The incoming deck was the standby one, with nothing due before the take: its sound
        // starts at this level rather than being joined to it from whatever its last item had
        // (a fade-in would otherwise open on a 20 ms blip of the last item's level).
        levels->setItemFade(
            next, tavrin::levels::LevelRamp::step(itemFadeProgress, itemFadeProgress, startNs),
            true);
        takeStartNs = startNs;
        if (cut && leavingSound) {
            standbyPending[old] = true;
            leaveWithTake(old, startNs + tavrin::levels::kTakeRampNs);
        }
    } else if (distinctOld && !crossfadeStarts && leavingSound) {
        // The armed switch took the sound away at the item's end (where its own sound had ended).
        standbyPending[old] = true;
        const tavrin::levels::TakeRecord take = levels->takeAt(takeStartNs);
        leaveWithTake(old, take.soundEndNs());
    }
    if (distinctOld && standbyPending[old] && silenceDueUs[old] == 0) {
        // The output could not ramp after all: leave at once.
        standbyPending[old] = false;
        setDeckStandby(old, QStringLiteral("Could not stop the previous ON AIR deck."));
    }

    cancelPendingPause();
    pauseSilenced = false;
    if (!switchedByPlayer)
        arrivedSilent = false;
    currentDeck = next;
    frameSuspended = false;
    restorePending = false;
    restoreStartedUs = 0;
    if (decks[next].hasAudio) {
        silenceDueUs[next] = 0;
        soundGoneAtNs[next] = -1;
        output.setDeckAudible(next, true);
    }

    crossfadeActive = crossfadeStarts;
    crossfadeToDeck = crossfadeStarts ? next : -1;
    crossfadeFromDeck = crossfadeStarts ? old : -1;

    if (eventDeck == old && distinctOld) {
        eventKind = PlayerEvent::None;
        eventText.clear();
        eventDeck = -2;
    }
    cueDeck = -1;
    cueStatus = CueStatus::Idle;
    cueError.clear();
    programStopped = false;
    resetAudioLevelForDeck(next, decks[next].hasAudio);
}

bool DualDeckPlayer::Impl::setCrossfadeProgress(float progress) {
    if (!crossfadeActive)
        return false;
    const float p = qIsNaN(progress) ? 0.0f : qBound(0.0f, progress, 1.0f);
    const int leaving = crossfadeFromDeck;
    const GstClockTime now = clockNow();
    const qint64 startNs = rampClockFor(now);
    const tavrin::levels::TakeRecord running = levels->takeAt(startNs);
    const float from = running.upper == crossfadeToDeck ? running.mix.at(startNs) : 0.0f;
    // The progress moves through the take ramp, so the sound follows it without a step.
    mediaCrossfade = false;
    recordTake({crossfadeToDeck, 1.0f, crossfadeFromDeck, 0.0f, true},
               decks[crossfadeToDeck].hasAudio ? crossfadeToDeck : -1,
               decks[leaving].hasAudio ? leaving : -1,
               {from, p, startNs, tavrin::levels::kTakeRampNs, tavrin::levels::RampCurve::Linear});
    if (p < 1.0f)
        return true;
    if (decks[leaving].hasAudio && output.ready()) {
        // It goes to standby once its sound has gone.
        standbyPending[leaving] = true;
        leaveWithTake(leaving, startNs + tavrin::levels::kTakeRampNs);
    } else {
        makeInaudibleNow(leaving);
        if (!decks[leaving].standbyAfterTake()) {
            cueError =
                QStringLiteral("Could not stop the previous ON AIR deck after the crossfade.");
            qWarning().noquote() << cueError;
            return false;
        }
    }
    crossfadeActive = false;
    crossfadeToDeck = -1;
    crossfadeFromDeck = -1;
    return true;
}

DualDeckPlayer::OffAirResult DualDeckPlayer::Impl::clearMedia() {
    if (!available)
        return OffAirResult::Unavailable;
    if (!compositor->isAvailable())
        return OffAirResult::CompositorRefused;
    dropEndOffAir(false);
    armed = false;
    cueDeferred = false;
    cancelPendingPause();
    pauseSilenced = false;
    mediaCrossfade = false;
    arrivedSilent = false;
    switchSettled = false;
    cancelEndOfStreamArm();
    // OFF AIR as one record: the picture goes now, and every deck's sound goes from where it is
    // through the take ramp (from past what the mix has already taken in).
    GstClockTime at = clockNow();
    bool sounding[2] = {false, false};
    for (int deck = 0; deck < 2; ++deck) {
        standbyPending[deck] = false;
        GstElement* take = gainElement(Gain::DeckTake, deck);
        sounding[deck] = output.ready() && decks[deck].hasAudio
                         && (silenceDueUs[deck] != 0 || tavrin::player::volumeTarget(take) > 0.0);
        if (sounding[deck]) {
            const GstClockTime earliest = tavrin::player::earliestRampClockTime(take);
            if (GST_CLOCK_TIME_IS_VALID(earliest))
                at = std::max(at, earliest);
        }
    }
    const qint64 startNs = rampClockFor(at);
    recordTake({-1, 0.0f, -1, 0.0f, false}, -1, -1,
               tavrin::levels::LevelRamp::step(0.0f, 1.0f, startNs));
    levels->setItemFade(-1, tavrin::levels::LevelRamp::step(1.0f, 1.0f, startNs));
    for (int deck = 0; deck < 2; ++deck) {
        // A deck with sound is cleared once that has gone.
        if (sounding[deck])
            leaveWithTake(
                deck, std::max<qint64>(soundGoneAtNs[deck], startNs + tavrin::levels::kTakeRampNs));
        else
            makeInaudibleNow(deck);
        clearPending[deck] = silenceDueUs[deck] != 0;
        if (!clearPending[deck])
            decks[deck].clearAfterOffAir();
    }
    currentDeck = -1;
    frameSuspended = false;
    restorePending = false;
    crossfadeActive = false;
    restoreStartedUs = 0;
    crossfadeToDeck = -1;
    crossfadeFromDeck = -1;
    itemFadeProgress = 1.0f;
    takeStartNs = startNs;
    itemFadeSoundFollows = true;
    for (int deck = 0; deck < 2; ++deck)
        tavrin::gain::setBypassed(gainElement(Gain::DeckFade, deck), false);
    cueDeck = -1;
    cueStatus = CueStatus::Idle;
    cueError.clear();
    programStopped = true;
    eventKind = PlayerEvent::None;
    eventText.clear();
    eventDeck = -2;
    meter.setDeckRoute(nullptr, nullptr, false);
    return OffAirResult::Cleared;
}

// ---- Transport ---------------------------------------------------------------------------------

bool DualDeckPlayer::Impl::setCurrentState(GstState state) {
    DeckSourceSession* deck = current();
    if (!deck || deck->type != DeckSourceSession::Type::File)
        return false;
    if (deck->setFileState(state))
        return true;
    pollBuses();
    if (eventKind == PlayerEvent::Error && !eventText.isEmpty())
        qWarning().noquote() << "Failed to set current deck state to"
                             << gst_element_state_get_name(state) << eventText;
    return false;
}

bool DualDeckPlayer::Impl::play() {
    disarmOrSettle();
    dropEndOffAir(true);
    DeckSourceSession* deck = current();
    if (!available || !deck)
        return false;
    switch (deck->type) {
        case DeckSourceSession::Type::Live:
        case DeckSourceSession::Type::Pdf: {
            const bool live = deck->type == DeckSourceSession::Type::Live;
            pollSourceError(currentDeck);
            if (!deck->sourceIsPlaying())
                return false;
            if (live && deck->hasAudio) {
                makeAudible(currentDeck);
                meter.setDeckCollecting(true);
            }
            deck->setLiveFrameUpdates(true);
            programStopped = false;
            return true;
        }
        case DeckSourceSession::Type::File: {
            pollBuses();
            // A PAUSE whose sound is still ramping down is called off; a paused deck's sound
            // comes back with the short take ramp.
            const bool silenced = pendingPause != nullptr || pauseSilenced;
            cancelPendingPause();
            if (silenced && deck->hasAudio)
                makeAudible(currentDeck, true);
            pauseSilenced = false;
            if (eventKind == PlayerEvent::EndOfStream && eventDeck == currentDeck) {
                eventKind = PlayerEvent::None;
                eventText.clear();
                eventDeck = -2;
                if (!setCurrentState(GST_STATE_READY))
                    return false;
            }
            meter.setDeckCollecting(true);
            if (frameSuspended)
                compositor->setDeckFrameUpdatesEnabled(currentDeck, true);
            // Started, the deck's first audio would be due the moment its state change begins and
            // reach the mix late on a busy machine, which drops the late part: resumed sound would
            // come back in the middle of its ramp, as a step. It is due a little later instead,
            // and a deck a take started is due at the cut when the window played it in time.
            const bool startsTake =
                takeAwaitsPlay && deck->hasAudio && GST_IS_PIPELINE(deck->playbin);
            const bool resumesSound = silenced && deck->hasAudio && GST_IS_PIPELINE(deck->playbin);
            // Any other paused deck with sound (its start refused at the take, or brought in
            // paused by a switch) spins up as a resumed one does.
            const bool startsSound = deck->hasAudio && GST_IS_PIPELINE(deck->playbin)
                                     && GST_STATE(deck->playbin) != GST_STATE_PLAYING;
            takeAwaitsPlay = false;
            const GstClockTime now = clockNow();
            GstClockTime lead = 0;
            if (resumesSound) {
                lead = kResumeLead;
            } else if (startsTake) {
                lead = GST_CLOCK_TIME_IS_VALID(takeCutAt) && takeCutAt >= now + kLateTakeLead
                           ? takeCutAt - now
                           : kLateTakeLead;
            } else if (startsSound) {
                lead = kResumeLead;
            }
            soundDueAt = lead > 0 ? now + lead : GST_CLOCK_TIME_NONE;
            if (arrivedSilent) {
                // The deck an armed switch brought in paused: its sound comes in with its first
                // audio, the picture as it is.
                arrivedSilent = false;
                const qint64 startNs = rampClockFor(soundStartFrom(now));
                const tavrin::levels::TakeRecord shown = levels->takeAt(startNs);
                tavrin::player::setVolumeNow(gainElement(Gain::DeckTake, currentDeck), 1.0);
                output.setDeckAudible(currentDeck, true);
                recordTake({shown.upper, 1.0f, shown.lower, 0.0f, false}, currentDeck, -1,
                           tavrin::levels::LevelRamp::step(0.0f, 1.0f, startNs));
            }
            if (lead > 0)
                gst_pipeline_set_delay(GST_PIPELINE(deck->playbin), lead);
            const bool resumed = setCurrentState(GST_STATE_PLAYING);
            if (lead > 0)
                gst_pipeline_set_delay(GST_PIPELINE(deck->playbin), 0);
            if (!resumed)
                soundDueAt = GST_CLOCK_TIME_NONE;
            if (resumed) {
                restorePending = false;
                restoreStartedUs = 0;
                programStopped = false;
                frameSuspended = false;
                rearmStandingTake();
                return true;
            }
            // A refused change leaves PLAYING as the pipeline's target, and a later state message
            // of one of its elements could still complete it behind the operator's back, or show
            // the deck as playing: the deck waits paused.
            deck->setFileState(GST_STATE_PAUSED);
            if (frameSuspended)
                compositor->suspendDeckFrameUpdatesAndClear(currentDeck);
            meter.setActive(false);
            meter.setDeckCollecting(false);
            return false;
        }
        default:
            return false;
    }
}

bool DualDeckPlayer::Impl::pause() {
    disarmOrSettle();
    soundDueAt = GST_CLOCK_TIME_NONE;
    dropEndOffAir(true);
    DeckSourceSession* deck = current();
    if (!available || !deck)
        return false;
    meter.reset(true);
    if (deck->type == DeckSourceSession::Type::File)
        return rampPause();
    if (deck->type == DeckSourceSession::Type::Live) {
        rampOut(currentDeck);
        deck->setLiveFrameUpdates(false);
        return true;
    }
    return false;
}

bool DualDeckPlayer::Impl::stop() {
    disarmOrSettle();
    soundDueAt = GST_CLOCK_TIME_NONE;
    dropEndOffAir(false);
    DeckSourceSession* deck = current();
    if (!available || !deck)
        return false;
    meter.reset(false);
    restorePending = false;
    restoreStartedUs = 0;
    cancelPendingPause();
    switch (deck->type) {
        case DeckSourceSession::Type::Presentation:
        case DeckSourceSession::Type::Pdf:
            deck->setLiveFrameUpdates(false);
            break;
        case DeckSourceSession::Type::File:
            if (!setCurrentState(GST_STATE_READY))
                return false;
            break;
        case DeckSourceSession::Type::Live:
            rampOut(currentDeck);
            deck->setLiveFrameUpdates(false);
            break;
        case DeckSourceSession::Type::None:
            break;
    }
    programStopped = true;
    return true;
}

bool DualDeckPlayer::Impl::seek(qint64 ms) {
    disarmOrSettle();
    dropEndOffAir(true);
    DeckSourceSession* deck = current();
    if (!available || !deck)
        return false;
    pollBuses();
    if (deck->type != DeckSourceSession::Type::File)
        return false;
    // A PAUSE still ramping its sound down takes effect before the jump.
    finishPendingPauseNow(true);
    meter.reset(meter.active());
    if (!deck->seek(ms))
        return false;
    programStopped = false;
    if (eventKind == PlayerEvent::EndOfStream && eventDeck == currentDeck) {
        eventKind = PlayerEvent::None;
        eventText.clear();
        eventDeck = -2;
    }
    // Armed again for the new end once the deck plays from there.
    rearmStandingTake();
    return true;
}

DualDeckPlayer::FrameRestore DualDeckPlayer::Impl::restoreCurrentProgramFrame() {
    disarmOrSettle();
    dropEndOffAir(true);
    DeckSourceSession* deck = current();
    if (!available || !deck || deck->type != DeckSourceSession::Type::File)
        return FrameRestore::Failed;
    if (!frameSuspended && !programStopped && !restorePending)
        return FrameRestore::Restored;
    auto fail = [this] {
        compositor->suspendDeckFrameUpdatesAndClear(currentDeck);
        restorePending = false;
        restoreStartedUs = 0;
        programStopped = true;
        frameSuspended = true;
        return FrameRestore::Failed;
    };
    if (!restorePending) {
        if (!deck->setFileState(GST_STATE_READY))
            return fail();
        compositor->setDeckFrameUpdatesEnabled(currentDeck, true);
        if (!deck->setFileState(GST_STATE_PAUSED))
            return fail();
        restorePending = true;
        restoreStartedUs = g_get_monotonic_time();
    }
    GstState state = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    const GstStateChangeReturn query = gst_element_get_state(deck->playbin, &state, &pending, 0);
    if (query == GST_STATE_CHANGE_FAILURE)
        return fail();
    if (state == GST_STATE_PAUSED && pending == GST_STATE_VOID_PENDING
        && compositor->deckFrameReady(currentDeck)) {
        if (eventKind == PlayerEvent::EndOfStream && eventDeck == currentDeck) {
            eventKind = PlayerEvent::None;
            eventText.clear();
            eventDeck = -2;
        }
        restorePending = false;
        frameSuspended = false;
        programStopped = false;
        restoreStartedUs = 0;
        return FrameRestore::Restored;
    }
    if (g_get_monotonic_time() - restoreStartedUs < restoreLimitUs)
        return FrameRestore::Waiting;
    return fail();
}

void DualDeckPlayer::Impl::resetAudioLevelForDeck(int deck, bool hasAudio) {
    Q_UNUSED(hasAudio);
    if (!deckValid(deck)) {
        meter.setDeckRoute(nullptr, nullptr, false);
        return;
    }
    const DeckSourceSession::Type type = decks[deck].type;
    GstElement* item =
        type == DeckSourceSession::Type::File || type == DeckSourceSession::Type::Live
            ? output.itemLevel(deck)
            : nullptr;
    meter.setDeckRoute(decks[deck].inputAudioLevel(), item, false);
}

// ---- Polling -----------------------------------------------------------------------------------

GstBusSyncReply DualDeckPlayer::Impl::handleBusSync(GstBus*, GstMessage* message, gpointer data) {
    // A deck that plays on (a seek settled) times the take armed for its end here, on its own
    // thread, whatever the owner's thread does.
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STATE_CHANGED && GST_IS_PIPELINE(message->src)) {
        GstState newState = GST_STATE_VOID_PENDING;
        gst_message_parse_state_changed(message, nullptr, &newState, nullptr);
        if (newState == GST_STATE_PLAYING) {
            Impl* impl = static_cast<Impl*>(data);
            for (ResumeHook* hook : {impl->resumeHook.get(), impl->endOffAirResumeHook.get()}) {
                if (const std::function<void()> run =
                        takeResumeHook(*hook, GST_ELEMENT(message->src)))
                    run();
            }
        }
        return GST_BUS_PASS;
    }
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT) {
        const GstStructure* structure = gst_message_get_structure(message);
        if (structure && gst_structure_has_name(structure, "level")) {
            static_cast<Impl*>(data)->meter.update(message);
            gst_message_unref(message);
            return GST_BUS_DROP;
        }
    }
    return GST_BUS_PASS;
}

void DualDeckPlayer::Impl::raiseEvent(PlayerEvent kind, const QString& text, int deck) {
    eventKind = kind;
    eventText = text;
    eventDeck = deck;
}

void DualDeckPlayer::Impl::processBusMessages() {
    output.updateDevice(restartAllowed());
    if (!available || shutdownRequested)
        return;
    matchPictureToSound();
    settleLeavingDecks(false);
    pollBuses();
    refreshCueStatus();
    // A standby that failed, or an ON AIR deck in error, can no longer make the armed switch.
    if ((armed || standingArm)
        && (cueStatus != CueStatus::Ready || eventKind == PlayerEvent::Error)) {
        disarmTake();
        standingArm.reset();
    }
    finishEndedCrossfade();
    // A take the player took back for a seek is armed again once the deck plays on.
    rearmStandingTake();
    if (eventKind != PlayerEvent::Error) {
        QString text;
        if (compositor->takeRuntimeError(text))
            raiseEvent(PlayerEvent::Error,
                       QStringLiteral("An error occurred in the ON AIR GPU output.\n") + text, -2);
    }
}

void DualDeckPlayer::Impl::matchPictureToSound() {
    // The sound follows the picture by about this much, so that it never leads it (the worse
    // fault) and never trails it by more than 20 ms.
    constexpr auto kSoundAfterPicture = std::chrono::milliseconds(10);
    // A composed picture reaches the screen about this much later (the presenter, the window's
    // paint and the window system), measured at the program window beside a plain player.
    constexpr auto kPictureToScreen = std::chrono::milliseconds(16);
    const GstClockTime latency = output.latencyAfterDecks();
    if (latency == 0)
        return;  // not known now (a device change runs): the picture keeps its delay
    const auto delay =
        std::max(std::chrono::nanoseconds(latency) - kSoundAfterPicture - kPictureToScreen,
                 std::chrono::nanoseconds(0));
    if (std::chrono::abs(delay - compositor->presentationDelay()) >= std::chrono::milliseconds(2))
        compositor->setPresentationDelay(delay);
}

void DualDeckPlayer::Impl::pollBuses() {
    if (GstElement* pipeline = output.pipeline()) {
        GstBus* bus = gst_element_get_bus(pipeline);
        if (output.deviceChanging()) {
            while (GstMessage* message = gst_bus_pop(bus))
                gst_message_unref(message);
        } else {
            pollBus(bus, -1);
        }
        gst_object_unref(bus);
    }
    bgm.pollBus();
    for (int deck = 0; deck < 2; ++deck) {
        DeckSourceSession& session = decks[deck];
        if (!session.pendingRequest && !session.preparation)
            pollBus(session.bus, deck);
        pollBus(session.mappedAudioBus(), deck);
    }
    pollSourceError(0);
    pollSourceError(1);
    dsk.pollBus();
}

void DualDeckPlayer::Impl::pollBus(GstBus* bus, int deck) {
    if (!bus)
        return;
    while (GstMessage* message = gst_bus_pop(bus)) {
        switch (GST_MESSAGE_TYPE(message)) {
            case GST_MESSAGE_STATE_CHANGED:
                tavrin::player::logStateChange(message);
                break;
            case GST_MESSAGE_LATENCY:
                if (deckValid(deck)) {
                    const bool own = GST_MESSAGE_SRC(message) == GST_OBJECT(decks[deck].playbin);
                    GstElement* pipeline = own ? decks[deck].playbin : decks[deck].audioPipeline();
                    if (!pipeline || !gst_bin_recalculate_latency(GST_BIN(pipeline)))
                        qWarning("Could not update audio pipeline latency");
                }
                break;
            case GST_MESSAGE_ERROR: {
                if (deck == -1)
                    output.reportFailure();
                const auto error = tavrin::player::readBusError(message, "Unknown GStreamer error");
                if (deckValid(deck) && decks[deck].type == DeckSourceSession::Type::File
                    && error.mediaOffline)
                    decks[deck].mediaOffline = true;
                if (deck == -1) {
                    raiseEvent(PlayerEvent::Error, error.detail, -1);
                } else if (deck == cueDeck && cueStatus != CueStatus::Idle && !cueDeferred) {
                    cueStatus = CueStatus::Failed;
                    cueError = error.detail;
                } else if (deck == currentDeck) {
                    raiseEvent(PlayerEvent::Error, error.detail, deck);
                }
                break;
            }
            case GST_MESSAGE_EOS:
                if (deckValid(deck) && deck == currentDeck
                    && decks[deck].type == DeckSourceSession::Type::File
                    && eventKind != PlayerEvent::Error)
                    raiseEvent(PlayerEvent::EndOfStream, {}, deck);
                break;
            default:
                break;
        }
        gst_message_unref(message);
    }
}

void DualDeckPlayer::Impl::pollSourceError(int deck) {
    QString text;
    if (!decks[deck].takeSourceError(text))
        return;
    if (deck == cueDeck && cueStatus != CueStatus::Idle && !cueDeferred) {
        cueStatus = CueStatus::Failed;
        cueError = text;
    } else if (deck == currentDeck) {
        raiseEvent(PlayerEvent::Error, text, deck);
    }
}

// ---- Shutdown ----------------------------------------------------------------------------------

void DualDeckPlayer::Impl::detachCallbacks() {
    decks[0].detachCallbacks();
    decks[1].detachCallbacks();
    bgm.detachCallbacks();
    output.detachCallbacks();
    dsk.detachCallbacks();
    callbacksDetached = true;
}

void DualDeckPlayer::Impl::requestShutdown() {
    if (!shutdownRequested) {
        disarmTake();
        standingArm.reset();
        dropEndOffAir(false);
        available = false;
        shutdownRequested = true;
        meter.setDeckRoute(nullptr, nullptr, false);
        cueDeferred = false;
        settleLeavingDecks(true);
    }
    if (shutdownWorkerStarted)
        return;
    if (!compositorShutdownPrepared) {
        if (compositor && !compositor->prepareShutdown())
            return;
        compositorShutdownPrepared = true;
        if (pdfManager)
            pdfManager->requestShutdown();
    }
    if (pdfManager && !pdfManager->shutdownComplete())
        return;
    if (!callbacksDetached)
        detachCallbacks();
    if (output.deviceOperationPending() || decks[0].retirementPending()
        || decks[1].retirementPending() || dsk.retirementPending())
        return;
    shutdownWorkerStarted = true;
    try {
        std::thread([this] { runShutdownWorker(); }).detach();
    } catch (const std::system_error& error) {
        shutdownWorkerStarted = false;
        qCritical("Could not start player shutdown worker: %s", error.what());
    }
}

void DualDeckPlayer::Impl::runShutdownWorker() {
    bool succeeded = decks[0].stopPipelinesForShutdown();
    succeeded = decks[1].stopPipelinesForShutdown() && succeeded;
    succeeded = bgm.shutdown() && succeeded;
    succeeded = dsk.shutdown() && succeeded;
    succeeded = output.stop() && succeeded;
    succeeded = (!compositor || compositor->stop()) && succeeded;
    shutdownSucceeded.store(succeeded);
    shutdownComplete.store(true);
}

// ---- Facade ------------------------------------------------------------------------------------

DualDeckPlayer::DualDeckPlayer(QWidget* programVideoWidget, QWidget* monitorWidget, bool uhdOutput,
                               DeckLiveSourceSessions* uvcManager,
                               PdfSourceManagerFactory pdfManagerFactory)
    : d(new Impl(programVideoWidget, monitorWidget, uhdOutput, uvcManager, pdfManagerFactory)) {}

DualDeckPlayer::~DualDeckPlayer() {
    d->requestShutdown();
    if (d->shutdownComplete.load(std::memory_order_acquire)
        && d->shutdownSucceeded.load(std::memory_order_acquire)) {
        delete d;
    }
    // Otherwise the pipelines that did not confirm their stop keep everything they use, for good.
}

bool DualDeckPlayer::isAvailable() const {
    return d->available && !d->shutdownRequested;
}

void DualDeckPlayer::requestShutdown() {
    d->requestShutdown();
}

void DualDeckPlayer::shutdown() {
    d->requestShutdown();
}

bool DualDeckPlayer::shutdownComplete() {
    if (d->shutdownRequested && !d->shutdownWorkerStarted)
        d->requestShutdown();
    return d->shutdownComplete.load(std::memory_order_acquire);
}

bool DualDeckPlayer::prepareNativeDocumentShutdown() {
    d->available = false;
    if (!d->compositorShutdownPrepared) {
        if (d->compositor && !d->compositor->prepareShutdown())
            return false;
        d->compositorShutdownPrepared = true;
        if (d->pdfManager)
            d->pdfManager->requestShutdown();
    }
    return !d->pdfManager || d->pdfManager->shutdownComplete();
}

bool DualDeckPlayer::cue(const DeckSource& source) {
    return d->cue(source);
}

bool DualDeckPlayer::clearCue() {
    return d->clearCue();
}

DualDeckPlayer::CueStatus DualDeckPlayer::cueStatus() const {
    if (!isAvailable())
        return CueStatus::Failed;
    return d->cueStatus;
}

QString DualDeckPlayer::cueErrorDetail() const {
    return d->cueError;
}

bool DualDeckPlayer::cueMediaOffline() const {
    return d->deckValid(d->cueDeck) && !d->cueDeferred && d->decks[d->cueDeck].mediaOffline;
}

bool DualDeckPlayer::onAirMediaOffline() const {
    return d->current() && d->current()->mediaOffline;
}

bool DualDeckPlayer::takeCue(bool crossfade, float itemFadeProgress, TakeCueFailure* failure) {
    return d->takeCue(crossfade, itemFadeProgress, failure);
}

bool DualDeckPlayer::crossfadeActive() const {
    return d->crossfadeActive && !d->mediaCrossfadeEnded();
}

int DualDeckPlayer::currentDeckIndex() const {
    return d->currentDeck;
}

bool DualDeckPlayer::setCrossfadeProgress(float progress) {
    return d->setCrossfadeProgress(progress);
}

bool DualDeckPlayer::setItemVideoFadeProgress(float progress) {
    if (!isAvailable() || !d->current())
        return false;
    // After an armed switch the picture is the incoming item's, at the level the switch gave
    // it, until the take is completed.
    if (d->armedSwitched())
        return true;
    d->itemFadeProgress = qIsNaN(progress) ? 0.0f : qBound(0.0f, progress, 1.0f);
    const qint64 startNs = d->itemLevelNs();
    d->levels->setItemFade(d->currentDeck, tavrin::levels::LevelRamp::step(
                                               d->itemFadeProgress, d->itemFadeProgress, startNs));
    return true;
}

DualDeckPlayer::OffAirResult DualDeckPlayer::clearMedia() {
    return d->clearMedia();
}

bool DualDeckPlayer::play() {
    return d->play();
}

bool DualDeckPlayer::pause() {
    return d->pause();
}

bool DualDeckPlayer::stop() {
    return d->stop();
}

bool DualDeckPlayer::isPlaying() const {
    const DeckSourceSession* deck = d->current();
    if (!isAvailable() || !deck)
        return false;
    if (deck->type == DeckSourceSession::Type::File)
        return deck->sourceIsPlaying() && !d->pendingPause;
    if (d->programStopped || deck->liveFramesPaused)
        return false;
    return deck->sourceIsPlaying();
}

DualDeckPlayer::FrameRestore DualDeckPlayer::restoreCurrentProgramFrame() {
    return d->restoreCurrentProgramFrame();
}

qint64 DualDeckPlayer::positionMs() const {
    const DeckSourceSession* deck = d->current();
    if (!isAvailable() || !deck || deck->type != DeckSourceSession::Type::File)
        return -1;
    return d->programStopped ? deck->inMs : deck->positionMs();
}

qint64 DualDeckPlayer::durationMs() const {
    const DeckSourceSession* deck = d->current();
    return isAvailable() && deck ? deck->durationMs() : -1;
}

bool DualDeckPlayer::seek(qint64 ms) {
    return d->seek(ms);
}

bool DualDeckPlayer::setRate(double rate) {
    d->disarmOrSettle();
    d->dropEndOffAir(true);
    DeckSourceSession* deck = d->current();
    if (!isAvailable() || !deck || !deck->setRate(rate))
        return false;
    // The switch moves with the end the new rate gives, armed again here rather than when the
    // controller's poll next looks.
    d->rearmStandingTake();
    return true;
}

bool DualDeckPlayer::currentSourceHasAudio() const {
    return d->current() && d->current()->hasAudio;
}

PdfNavigationState DualDeckPlayer::pdfNavigationState() const {
    return isAvailable() && d->current() ? d->current()->pdfNavigationState()
                                         : PdfNavigationState{};
}

DocumentNavigationResult DualDeckPlayer::nextPdfPage() {
    return isAvailable() && d->current() ? d->current()->nextPdfPage() : DocumentNavigationResult{};
}

DocumentNavigationResult DualDeckPlayer::previousPdfPage() {
    return isAvailable() && d->current() ? d->current()->previousPdfPage()
                                         : DocumentNavigationResult{};
}

void DualDeckPlayer::cancelDocumentNavigation() {
    if (d->pdfManager) {
        d->pdfManager->cancelNavigation(0);
        d->pdfManager->cancelNavigation(1);
    }
}

bool DualDeckPlayer::preparePowerPointConversion(bool* converted, QString* error) {
    if (converted)
        *converted = false;
    if (error)
        error->clear();
    return true;
}

void DualDeckPlayer::processBusMessages() {
    d->processBusMessages();
}

PlayerEvent DualDeckPlayer::takeEvent(QString& text, bool* outputError) {
    const PlayerEvent kind = d->eventKind;
    text = d->eventText;
    if (outputError)
        *outputError = kind == PlayerEvent::Error && d->eventDeck == -1;
    d->eventKind = PlayerEvent::None;
    d->eventText.clear();
    d->eventDeck = -2;
    return kind;
}
