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
    void makeAudible(int deck);
    void makeInaudibleNow(int deck);
    void rampOut(int deck);
    bool rampOutEnded(int deck);
    void settleLeavingDecks(bool force);
    bool setDeckStandby(int deck, const QString& text);

    bool cue(const DeckSource& source);
    bool prepareCueSource(const DeckSource& source);
    void startCuePreparation(const DeckSource& source);
    void refreshCueStatus();
    bool clearCue();
    bool takeCue(bool crossfade, float fadeProgress, TakeCueFailure* failure);
    // The state changes of a take whose picture and sound are switched already.
    void completeTake(int next, int old, bool crossfadeStarts);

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
    void pollBuses();
    void pollBus(GstBus* bus, int deck);
    void pollSourceError(int deck);
    void raiseEvent(PlayerEvent kind, const QString& text, int deck);

    void requestShutdown();
    void detachCallbacks();
    void runShutdownWorker();

    static GstBusSyncReply handleBusSync(GstBus* bus, GstMessage* message, gpointer data);
};
