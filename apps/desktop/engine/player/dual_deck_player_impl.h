#pragma once

#include "player/dual_deck_player.h"

#include "compositor/program_gpu_compositor.h"
#include "decks/deck_source_session.h"
#include "levels/program_levels.h"
#include "program_audio/program_audio_meter.h"
#include "program_audio/program_audio_output.h"

#include <QPointer>

#include <atomic>
#include <functional>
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
    // The program's takes, item fades and fade to black: written here once each, read by the
    // compositor for each picture and by the program audio for each sample.
    std::shared_ptr<tavrin::levels::ProgramLevels> levels =
        std::make_shared<tavrin::levels::ProgramLevels>();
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
    // A deck a take leaves: when its sound has gone on the media clock (-1: it leaves through
    // its own level's ramp instead).
    qint64 soundGoneAtNs[2] = {-1, -1};
    // Item fades of the ON AIR deck begin no earlier than the take that brought it.
    qint64 takeStartNs = 0;
    // What the fades held by a pause had left to run (ns; -1: none was under way): the item
    // fade, the DSK's level and its crossfade, each as its record said at the hold.
    qint64 heldItemFadeLeftNs = -1;
    qint64 heldDskLevelLeftNs = -1;
    qint64 heldDskCrossfadeLeftNs = -1;
    // The fade-out scheduled last: the item end it was timed for and its record.
    GstClockTime fadeOutEnd = GST_CLOCK_TIME_NONE;
    uint32_t fadeOutSerial = 0;
    bool standbyPending[2] = {false, false};
    // A cue for a deck that is still ramping out, started once the ramp has ended.
    bool cueDeferred = false;
    DeckSource deferredCue;
    // Decks that went OFF AIR with sound: cleared once their take volume has ramped down.
    bool clearPending[2] = {false, false};

    // ---- Fades on the media side (dual_deck_player_fades.cpp) ----
    using Gain = ProgramAudioOutput::Gain;
    // A deck crossfade already running on the media side (an armed switch's), which
    // runCrossfade() keeps.
    bool mediaCrossfade = false;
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
    // When the ON AIR deck's first sample is due after play started it (the pipelines' clock): a
    // fade begun meanwhile begins there, with the deck's first audio, not before it.
    GstClockTime soundDueAt = GST_CLOCK_TIME_NONE;
    // Now, or the ON AIR deck's first sample when play has started it and it is still to come.
    GstClockTime soundStartFrom(GstClockTime now) const;
    // Until when a BGM transport ramp may take to play before it counts as ended regardless.
    gint64 bgmTransportRampDueUs = 0;

    GstElement* gainElement(Gain gain, int deck = -1) const {
        return output.gainElement(gain, deck);
    }
    // Now on the pipelines' clock, and the same instant on the compositor's ramp clock.
    GstClockTime clockNow() const;
    qint64 rampClockFor(GstClockTime clockTime) const;
    // When the DSK's playing video file reaches its OUT point (or its end), on the ramp clock:
    // read from its sink's segment and its pipeline's clock, none while a change is under way.
    std::optional<qint64> dskClipEndRampNs() const;
    // Moves a gain to `target` through the short take ramp (at once without a running output).
    void setGainSmoothly(GstElement* volume, double target);
    // The deck crossfade and the item fade, begun at `clockTime`.
    void startDeckCrossfadeAt(int toDeck, int fromDeck, GstClockTime clockTime,
                              GstClockTime duration);
    // Answers the item fade record's serial.
    uint32_t startItemFadeAt(int deck, double from, double to, GstClockTime clockTime,
                             GstClockTime duration,
                             tavrin::levels::RampCurve curve = tavrin::levels::RampCurve::Linear);
    // The item fade level of the picture at `clockTime`.
    float pictureItemFadeAt(GstClockTime clockTime) const;
    // Where the ON AIR item's level is read and set now (ramp clock): from the take that brought
    // it at the earliest, since until then the picture and the sound are still the item that left.
    qint64 itemLevelNs() const;
    bool rampPause();
    bool mixTakesInSound(GstElement* take) const;
    void cancelPendingPause();
    // Collects a pause the audio side has carried out, or, when forced or overdue, pauses now.
    void finishPendingPauseNow(bool force = false);

    // The armed end-of-item take: the standby deck started ahead with its base time set for the
    // switch moment (unless it arrives paused), and the take and the incoming item's fade written
    // as records from that moment on.
    bool armed = false;
    ArmedTake armedTake;
    int armedFrom = -1;
    int armedTo = -1;
    GstClockTime armedAt = GST_CLOCK_TIME_NONE;
    bool armedCrossfades = false;
    uint32_t armedTakeSerial = 0;
    uint32_t armedFadeSerial = 0;
    // An armed take whose moment is not known yet, switched from a thread of the leaving deck:
    // one that waits for the real end of a stream whose length is an estimate (its streaming
    // thread switches when its sound ends), or for a deck settling after a seek (timed from the
    // deck's bus when it plays on).
    struct EndOfStreamArm;
    std::shared_ptr<EndOfStreamArm> endOfStreamArm;
    // What runs, once, when a deck's pipeline reaches PLAYING; read by the bus handler of any
    // thread.
    struct ResumeHook {
        std::mutex lock;
        GstElement* pipeline = nullptr;
        std::function<void()> run;
    };
    // One for the armed take, one for OFF AIR at the end.
    std::shared_ptr<ResumeHook> resumeHook = std::make_shared<ResumeHook>();
    std::shared_ptr<ResumeHook> endOffAirResumeHook = std::make_shared<ResumeHook>();
    static void setResumeHook(ResumeHook& hook, GstElement* pipeline, std::function<void()> run);
    // The hook's work, taken out so that it runs once (none when gone or for another pipeline).
    static std::function<void()> takeResumeHook(ResumeHook& hook, GstElement* pipeline);
    // The ON AIR deck arrived paused by an armed switch, its sound left out of the take: play
    // brings it in.
    bool arrivedSilent = false;
    bool switchSettled = false;
    // The serials of the records an armed switch wrote (the take, the item fade).
    std::shared_ptr<std::pair<uint32_t, uint32_t>> armedSwitchRecords;
    // When the armed switch happens; none while it waits for the end of the stream.
    GstClockTime armedSwitchAt() const;
    // Where the ON AIR deck's end stood when the take was armed.
    GstClockTime armedEnd = GST_CLOCK_TIME_NONE;
    // The take the controller has armed, kept while the player itself takes the switch back for
    // a change of the ON AIR deck's timeline (a speed change, a seek, pause and play), so that
    // the player arms it again for the new end as soon as that is known, without waiting for the
    // controller's poll. Gone with the controller's own disarm, a new cue or the switch.
    // A still's take stands for its end on the media clock while the still's clock runs, and
    // for the time it has left while the clock stands (PAUSE): armed again from PLAY.
    struct StandingArm {
        ArmedTake take;
        int from = -1;
        int to = -1;
        GstClockTime stillEnd = GST_CLOCK_TIME_NONE;
        GstClockTime stillLeft = GST_CLOCK_TIME_NONE;
    };
    std::optional<StandingArm> standingArm;
    // Arms the standing take again when it is not armed and the decks are as they were.
    void rearmStandingTake();
    // OFF AIR written ahead for the ON AIR file's end (end mode STOP): its records' serials and
    // the end they were timed for; wanted while the owner wants it.
    struct EndOffAir {
        bool wanted = false;
        uint32_t takeSerial = 0;
        uint32_t fadeSerial = 0;
        GstClockTime end = GST_CLOCK_TIME_NONE;
        // The deck whose sound the records take out up to the end; -1 for none.
        int deck = -1;
        // A still's end, kept as its standing take's is.
        bool still = false;
        GstClockTime stillEnd = GST_CLOCK_TIME_NONE;
        GstClockTime stillLeft = GST_CLOCK_TIME_NONE;
    };
    EndOffAir endOffAir;
    // OFF AIR at the end of a deck settling after a seek or play, written from the deck's bus as
    // soon as it plays on, whatever the owner's thread does then.
    struct EndOffAirOnResume;
    std::shared_ptr<EndOffAirOnResume> endOffAirOnResume;
    bool armEndOffAir(qint64 stillEndsInUs = -1);
    bool armEndOffAirOnResume();
    // Takes the records back while they have not begun; `keepWanted` for a change of the deck's
    // timeline after which it is armed again.
    void dropEndOffAir(bool keepWanted);
    // What the deck's bus has armed meanwhile becomes the player's OFF AIR at the end; with
    // `cancel` the bus arms nothing more.
    void collectEndOffAirOnResume(bool cancel);
    // A crossfade the media side runs has ended when the output's clock has passed the end of
    // its mix: from then on it is over, whenever the GUI thread gets round to the bookkeeping.
    bool mediaCrossfadeEnded() const;
    // Completes a crossfade whose mix has ended on the clock (the leaving deck to standby).
    void finishEndedCrossfade();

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
    // Writes a take as the program's record; its serial.
    uint32_t recordTake(const TakeLayers& layers, int incoming, int leaving,
                        const tavrin::levels::LevelRamp& mix, bool joinsAtStart = false,
                        bool leavingEndsAtStart = false);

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

    // Take volume switching: the deck's own level on its take stage (its transport), which
    // multiplies its share of the takes.
    // The level up over the short ramp; with `whenAudioComes` the ramp begins with the deck's
    // first audio from now on (a deck resuming after a pause).
    void makeAudible(int deck, bool whenAudioComes = false,
                     GstClockTime startClockTime = GST_CLOCK_TIME_NONE);
    void makeInaudibleNow(int deck);
    // The deck's take stage in the program output; none, with the deck silenced at once, when the
    // output cannot ramp it now.
    GstElement* rampableTakeVolume(int deck);
    // The deck's item plug-in, kept for a callback that may outlive this call.
    std::shared_ptr<GstElement> sharedItemEffects(int deck);
    void rampOut(int deck, GstClockTime startClockTime = GST_CLOCK_TIME_NONE);
    // A take leaves `deck`: its sound has gone at `goneAtNs` on the media clock, after which it
    // is made inaudible (and goes to standby or is cleared when that is pending).
    void leaveWithTake(int deck, qint64 goneAtNs);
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
    void completeTake(int next, int old, const TakeLayers& layers, bool switchedByPlayer);

    bool armTake(const ArmedTake& take);
    bool disarmTake();
    // Before an operation on the ON AIR deck: a take armed but not made is called off; one the
    // player has made before its owner took it is completed here (the owner's next takeCue()
    // then only answers it), so the operation acts on the deck that is heard and seen.
    void disarmOrSettle();
    void cancelEndOfStreamArm();
    bool armedSwitched() const;
    // A take asked for while armed: completes a switch the player made, or one due within a
    // frame (made now); otherwise disarms. True when the take is complete.
    bool takeArmedNow(TakeCueFailure* failure);
    // When the deck's item ends on the media clock at its rate: its OUT point or the end of its
    // media, the end of its audio taking over once the deck has seen it.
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
