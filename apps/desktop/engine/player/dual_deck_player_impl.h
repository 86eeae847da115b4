#pragma once

#include "player/dual_deck_player.h"

#include "compositor/program_gpu_compositor.h"
#include "decks/deck_source_session.h"
#include "player/clocked_switch.h"
#include "program_audio/program_audio_meter.h"
#include "program_audio/program_audio_output.h"

#include <QPointer>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

class QStackedLayout;

struct DualDeckPlayer::Impl {
    QPointer<QWidget> programWidget;
    QPointer<QWidget> monitorWidget;
    QStackedLayout* programLayout = nullptr;
    QStackedLayout* monitorLayout = nullptr;
    QWidget* programSurface = nullptr;
    QWidget* monitorSurface = nullptr;
    DeckLiveSourceSessions* uvcManager = nullptr;
    std::unique_ptr<ProgramPdfSourceManager> pdfManager;
    bool compositorShutdownPrepared = false;
    int outputWidth = 1920;
    int outputHeight = 1080;
    std::unique_ptr<ProgramGpuCompositor> compositor;
    DskPlayback dsk;
    DeckSourceSession decks[2];
    BgmPlayback bgm;
    ProgramAudioOutput output;
    int currentDeck = -1;
    int cueDeck = -1;
    bool crossfadeActive = false;
    int crossfadeToDeck = -1;
    int crossfadeFromDeck = -1;
    float itemFadeProgress = 1.0f;
    CueStatus cueStatus = CueStatus::Idle;
    QString cueError;
    bool available = false;
    bool shutdownRequested = false;
    bool shutdownWorkerStarted = false;
    std::atomic<bool> shutdownComplete{false};
    bool callbacksDetached = false;
    std::atomic<bool> shutdownSucceeded{false};
    bool programStopped = true;
    bool frameSuspended = false;
    bool restorePending = false;
    qint64 restoreStartedUs = 0;
    // How long a stopped file deck's frame may take to come back (tests pass less).
    qint64 restoreLimitUs = 2000000;
    ProgramAudioMeter meter;
    double itemVolume = 1.0;
    double ftbCoverage = 0.0;
    PlayerEvent eventKind = PlayerEvent::None;
    QString eventText;
    int eventDeck = -2;
    GstClock* clock = nullptr;

    // A deck leaving the air keeps feeding its take volume while that ramps down; its switch to
    // inaudible, its standby after a cut and a cue meant for it follow once the ramp has ended.
    // Non-zero while the ramp runs: when to give up waiting for its audio.
    qint64 silenceDueUs[2] = {0, 0};
    bool standbyPending[2] = {false, false};
    // A cue for a deck that is still ramping out, started once the ramp has ended.
    bool cueDeferred = false;
    DeckSource deferredCue;
    // Decks that went OFF AIR with sound: cleared once their take volume has ramped down.
    bool clearPending[2] = {false, false};

    // ---- Fades on the media side (dual_deck_player_fades.cpp) ----
    using Gain = ProgramAudioOutput::Gain;
    // The deck crossfade started on the media side, so that runCrossfade() keeps one that a
    // switch on a streaming thread began. Written from any thread.
    std::atomic<int> mediaCrossfadeTo{-1};
    std::atomic<int> mediaCrossfadeFrom{-1};
    // Whether the item fade moves the ON AIR deck's sound too (not while the operator holds the
    // item fader).
    bool itemFadeSoundFollows = true;
    // A PAUSE whose sound is still ramping down; the deck pauses when the ramp has played.
    struct PendingPause;
    std::shared_ptr<PendingPause> pendingPause;
    // The ON AIR deck was paused with its sound ramped down: play brings the sound back up.
    bool pauseSilenced = false;
    // The last cut took a deck that had not started yet: the cut's sound waits for it to play,
    // at `takeCutAt` (the pipelines' clock) when play comes in time.
    bool takeAwaitsPlay = false;
    GstClockTime takeCutAt = GST_CLOCK_TIME_NONE;

    GstElement* gainElement(Gain gain, int deck = -1) const {
        return output.gainElement(gain, deck);
    }
    // Now on the pipelines' clock, and the same instant on the compositor's ramp clock.
    GstClockTime clockNow() const;
    qint64 rampClockFor(GstClockTime clockTime) const;
    // Moves a gain to `target` through the short take ramp (at once without a running output).
    void setGainSmoothly(GstElement* volume, double target);
    // Any thread: the deck crossfade and the item fade, begun at `clockTime`.
    void startDeckCrossfadeAt(int toDeck, int fromDeck, GstClockTime clockTime,
                              GstClockTime duration);
    void startItemFadeAt(
        int deck, double from, double to, GstClockTime clockTime, GstClockTime duration,
        tavrin::compositor::RampCurve curve = tavrin::compositor::RampCurve::Linear);
    bool rampPause();
    void cancelPendingPause();
    // Collects a pause the audio side has carried out, or, when forced or overdue, pauses now.
    void finishPendingPauseNow(bool force = false);

    // The armed end-of-item take: the standby deck started ahead with its base time set for the
    // switch moment, and the thread that switches the picture then.
    std::unique_ptr<tavrin::player::ClockedSwitch> armedSwitch;
    bool armed = false;
    ArmedTake armedTake;
    int armedFrom = -1;
    int armedTo = -1;
    GstClockTime armedAt = GST_CLOCK_TIME_NONE;
    bool armedCrossfades = false;
    // A preparation started ahead of its cue, not yet asked for.
    bool cueWarm = false;
    DeckSource warmSource;

    // The compositor layers of a take: upper deck over lower deck, and whether a crossfade
    // starts.
    struct TakeLayers {
        int upper = -1;
        float upperOpacity = 1.0f;
        int lower = -1;
        float lowerOpacity = 0.0f;
        bool crossfadeStarts = false;
    };
    TakeLayers takeLayers(bool crossfade, int next, int old) const;

    Impl(QWidget* program, QWidget* monitor, bool uhd, DeckLiveSourceSessions* uvc,
         const PdfSourceManagerFactory& pdfFactory);
    ~Impl();

    bool construct(const PdfSourceManagerFactory& pdfFactory);
    bool initializeVideoSurfaces();
    QWidget* addVideoSurface(QWidget* parent, QStackedLayout* layout, const char* name);
    bool deckValid(int deck) const { return deck == 0 || deck == 1; }
    bool deckHasVideo(int deck) const { return deckValid(deck) && decks[deck].hasVideo; }
    DeckSourceSession* current() { return deckValid(currentDeck) ? &decks[currentDeck] : nullptr; }
    const DeckSourceSession* current() const {
        return deckValid(currentDeck) ? &decks[currentDeck] : nullptr;
    }
    bool restartAllowed() const;

    // Take volume switching.
    // The take volume up over the short ramp; with `whenAudioComes` the ramp begins with the
    // deck's first audio from now on (a deck resuming after a pause).
    void makeAudible(int deck, bool whenAudioComes = false,
                     GstClockTime startClockTime = GST_CLOCK_TIME_NONE);
    void makeInaudibleNow(int deck);
    void rampOut(int deck, GstClockTime startClockTime = GST_CLOCK_TIME_NONE);
    // Where a cut from `old` to `next` ramps both decks: the first moment that neither deck's
    // take volume has passed yet, so the one that leaves never sounds on under the one that comes.
    GstClockTime cutClockTime(int old, int next);
    bool rampOutEnded(int deck);
    void settleLeavingDecks(bool force);
    bool setDeckStandby(int deck, const QString& text);

    bool cue(const DeckSource& source);
    bool prepareCueSource(const DeckSource& source);
    void startCuePreparation(const DeckSource& source);
    void refreshCueStatus();
    bool clearCue();
    bool takeCue(bool crossfade, float fadeProgress, TakeCueFailure* failure);
    // The state changes of a take. `switchedByPlayer`: the armed switch has started its fades.
    void completeTake(int next, int old, bool crossfadeStarts, bool switchedByPlayer);

    // What the armed switch does at its moment.
    struct ArmedSwitchPlan {
        int to = -1;
        int from = -1;
        GstClockTime at = GST_CLOCK_TIME_NONE;
        TakeLayers layers;
        float itemFadeProgress = 1.0f;
        qint64 crossfadeMs = 0;
        qint64 fadeInMs = 0;
    };
    bool armTake(const ArmedTake& take);
    bool warmCue(const DeckSource& source);
    void switchArmedPicture(const ArmedSwitchPlan& plan);
    void startArmedCrossfade(const ArmedSwitchPlan& plan);
    void startArmedItemFade(const ArmedSwitchPlan& plan);
    void armArmedSound(const ArmedSwitchPlan& plan, bool incomingAudio, bool leavingPlaysOn);
    bool disarmTake();
    bool armedSwitched() const;
    // A take asked for while armed: completes a switch the player made, or one due within a
    // frame (made now); otherwise disarms. True when the take is complete.
    bool takeArmedNow(TakeCueFailure* failure);
    std::optional<GstClockTime> deckEndClockTime(int deck) const;
    bool setCrossfadeProgress(float progress);
    OffAirResult clearMedia();

    bool setCurrentState(GstState state);
    bool play();
    bool pause();
    bool stop();
    bool seek(qint64 ms);
    FrameRestore restoreCurrentProgramFrame();
    void resetAudioLevelForDeck(int deck, bool hasAudio);

    void processBusMessages();
    // Delays the picture by what the program sound takes after the decks, so both leave together.
    void matchPictureToSound();
    void pollBuses();
    void pollBus(GstBus* bus, int deck);
    void pollSourceError(int deck);
    void raiseEvent(PlayerEvent kind, const QString& text, int deck);

    void requestShutdown();
    void detachCallbacks();
    void runShutdownWorker();

    static GstBusSyncReply handleBusSync(GstBus* bus, GstMessage* message, gpointer data);
};
