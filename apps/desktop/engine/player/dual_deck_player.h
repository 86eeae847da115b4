#pragma once

#include "compositor/program_gpu_compositor.h"
#include "decks/deck_pdf_source_sessions.h"
#include "decks/deck_source.h"
#include "player/bgm_playback.h"
#include "player/dsk_playback.h"
#include "player/player_event.h"
#include "program_audio/program_audio_levels.h"

#include <QImage>
#include <QSize>
#include <QString>

#include <functional>
#include <limits>
#include <memory>
#include <vector>

class DeckLiveSourceSessions;
class QColor;
class QWidget;

// The PDF page-source manager the program player owns.
class ProgramPdfSourceManager : public DeckPdfSourceSessions {
public:
    // Non-blocking.
    virtual void requestShutdown() = 0;
    virtual bool shutdownComplete() const = 0;
    virtual void cancelNavigation(int deck) = 0;
};

// The program player: two program decks that alternate as ON AIR and standby, the BGM layer,
// the DSK layer, the program audio output and meter and the program compositor. Lives on the GUI
// thread and is called only there; it has no timers: the owner's poll calls
// processBusMessages(), takes the events and reads the statuses.
class DualDeckPlayer {
public:
    using DeckSource = ::DeckSource;
    using AudioLevel = ProgramAudioLevel;
    using AudioLevels = ProgramAudioLevels;
    // Makes the PDF manager for the output size; none means PDF playback is unavailable.
    using PdfSourceManagerFactory =
        std::function<std::unique_ptr<ProgramPdfSourceManager>(int width, int height)>;

    enum class CueStatus : int { Idle = 0, Preparing = 1, Ready = 2, Failed = 3 };
    enum class TakeCueFailure : int {
        None = 0,
        OutputDeviceChanging = 1,
        OutputNotReady = 2,
        Failed = 3
    };
    using BgmPlayFailure = TakeCueFailure;
    enum class FrameRestore : int { Restored = 0, Waiting = 1, Failed = 2 };
    enum class OffAirResult : int { Unavailable = 0, CompositorRefused = 1, Cleared = 2 };

    // An end-of-item take armed ahead of the ON AIR item's end: the player switches on its own at
    // that moment on the media clock, whatever the GUI thread is doing.
    enum class ArmedTakeMode : int { Cut = 0, Crossfade = 1, Repeat = 2 };
    struct ArmedTake {
        ArmedTakeMode mode = ArmedTakeMode::Cut;
        // Crossfade, and Repeat when above 0 (the repeat then crossfades).
        qint64 crossfadeMs = 0;
        // The incoming item's picture level at the switch: 0 when it fades in.
        float itemFadeProgress = 1.0f;
        // Repeat only: the switch comes this long (ms on the clock) before the end.
        qint64 beforeEndMs = 0;
        // The incoming item's fade-in from the switch on, when itemFadeProgress is 0.
        qint64 fadeInMs = 0;
        // The incoming item's start mode is pause: at the switch its IN frame is shown (black
        // while it would fade in), and it stays paused and silent until play, which starts its
        // fade-in.
        bool arrivesPaused = false;
        // The ON AIR item is a still timed by its owner's clock rather than by its stream: it
        // ends this long (microseconds) after the arm. The player keeps that end through its
        // own disarms and holds it over a pause of the clock (holdStillEnd()); the owner arms it
        // again when its clock moves (a seek); -1 for an item that ends with its stream.
        qint64 stillEndsInUs = -1;
    };

    struct OutputStats {
        QSize size{-1, -1};
        quint64 presentedFrames = 0;
    };

    DualDeckPlayer(QWidget* programVideoWidget, QWidget* monitorWidget, bool uhdOutput,
                   DeckLiveSourceSessions* uvcManager,
                   PdfSourceManagerFactory pdfManagerFactory = {});
    ~DualDeckPlayer();
    DualDeckPlayer(const DualDeckPlayer&) = delete;
    DualDeckPlayer& operator=(const DualDeckPlayer&) = delete;

    // Lifetime.
    bool isAvailable() const;
    void requestShutdown();
    void shutdown();
    bool shutdownComplete();
    bool prepareNativeDocumentShutdown();
    void refreshWindowHandles() {}

    // Cue and take of the program decks.
    bool cue(const DeckSource& source);
    bool clearCue();
    CueStatus cueStatus() const;
    QString cueErrorDetail() const;
    bool cueMediaOffline() const;
    bool onAirMediaOffline() const;
    bool takeCue(bool crossfade, float itemFadeProgress, TakeCueFailure* failure);
    bool crossfadeActive() const;
    int currentDeckIndex() const;
    bool setCrossfadeProgress(float progress);
    bool setItemVideoFadeProgress(float progress);
    OffAirResult clearMedia();

    // Armed end-of-item takes (GUI thread). armTake needs a ready file cue on the standby deck
    // and a file playing ON AIR at a rate above 0 with a known end (or a still whose end the take
    // gives); the standby deck then starts by itself so that its IN frame and first sample are
    // due at the switch moment. A deck that is about to play on (a seek still settling) is timed
    // from its own bus as soon as it plays, whatever the owner's thread does then. takeCue()
    // after the switch only completes what the player has done; before it, a take closer than
    // a frame switches at once and any other takes or transport calls disarm first.
    bool armTake(const ArmedTake& take);
    // False once the player has switched: nothing is undone then.
    bool disarmTake();
    bool takeArmed() const;
    bool armedTakeSwitched() const;
    // How long ago the armed take switched, on the media clock (ns); -1 while it has not. A still
    // brought in by it has been on air that long already.
    qint64 armedTakeSwitchedAgoNs() const;
    // The ON AIR item's end has moved from where the armed take was timed (its audio ended
    // elsewhere than its length said): the owner disarms and arms again.
    bool armedTakeEndMoved() const;
    // End mode STOP (GUI thread): the program goes OFF AIR at the ON AIR file's end on the media
    // clock, picture and sound, whenever the owner's completion follows. Called again while
    // wanted, it follows an end that moved; the player keeps it through a speed change, seek or
    // pause and play (a deck settling after a seek or play is timed from its own bus as soon as
    // it plays on), and drops it with a take, OFF AIR, STOP or disarmEndOffAir(). A still timed
    // by its owner's clock gives its end (microseconds from now) instead; armed, that end stays
    // until disarmed (its owner disarms it when the clock moves).
    bool armEndOffAir(qint64 stillEndsInUs = -1);
    void disarmEndOffAir();
    // A still timed by its owner's clock (GUI thread). When the clock stops (PAUSE), the still's
    // armed end, its take or OFF AIR, is taken back and held with the time it had left: false
    // when the end has come already. When the clock runs again (PLAY), runStillEnd() arms the
    // held end again from now on the media clock and answers the time left it was armed with
    // (microseconds), for the owner's clock to show; -1 when nothing was held.
    bool holdStillEnd();
    qint64 runStillEnd();
    // The armed take PAUSE (or a seek) took back, kept for the same decks: a still's held with
    // the time it had left (`still`), or a file's, which PLAY or the deck playing on arms again
    // for the end from then on.
    bool takeStanding(bool still) const;
    bool stillEndOffAirHeld() const;

    // Transport of the ON AIR deck.
    bool play();
    bool pause();
    bool stop();
    bool isPlaying() const;
    FrameRestore restoreCurrentProgramFrame();
    qint64 positionMs() const;
    qint64 durationMs() const;
    bool seek(qint64 ms);
    bool setRate(double rate);
    bool currentSourceHasAudio() const;

    // Documents on the ON AIR deck.
    PdfNavigationState pdfNavigationState() const;
    DocumentNavigationResult nextPdfPage();
    DocumentNavigationResult previousPdfPage();
    void cancelDocumentNavigation();
    bool powerPointSourceIsOnAir() const { return false; }
    void warmUpPowerPointApplication() {}
    bool preparePowerPointConversion(bool* converted, QString* error);
    PdfNavigationState powerPointNavigationState() const { return {}; }
    DocumentNavigationResult nextPowerPointSlide() { return {}; }
    DocumentNavigationResult previousPowerPointSlide() { return {}; }

    // Program audio.
    void setItemVolume(double gain);
    void setItemEq(double lowDb, double midDb, double highDb);
    void setCueEq(double lowDb, double midDb, double highDb);
    void setItemDelayFrames(int frames);
    void setCueDelayFrames(int frames);
    void setMasterVolume(double gain);
    void setMasterMuted(bool muted);
    void setMasterEq(double lowDb, double midDb, double highDb);
    void setMasterDelayFrames(int frames);
    AudioLevels audioLevels();
    void requestProgramOutputDevice(const QString& id);
    QString appliedProgramOutputDevice() const;
    QString programOutputDeviceStatusKey() const;
    // The program output plays, and its device has started in step with the media clock.
    bool programAudioOutputReady() const;

    // Picture.
    void setBackgroundColor(const QColor& color);
    void setFtbCoverage(double coverage);
    double ftbCoverage() const;
    std::function<QImage()> captureStillFrame() const;
    OutputStats fullscreenOutputStats() const;

    // BGM layer.
    bool loadBgm(const QString& path, qint64 inMs, qint64 outMs);
    // With `fadeInMs` > 0 a layer that does not play yet starts from silence: its transport
    // level eases up over that time (0.5 - 0.5 cos(pi t)) from the first audio of the play.
    bool playBgm(BgmPlayFailure* failure, int fadeInMs = 0);
    bool pauseBgm();
    bool seekBgm(qint64 ms);
    bool stopBgm();
    bool clearBgm();
    qint64 bgmPositionMs() const;
    qint64 bgmDurationMs() const;
    BgmPlayback::Status bgmStatus();
    QString bgmErrorDetail() const;
    bool bgmMediaOffline() const;
    PlayerEvent takeBgmEvent(QString& text);
    AudioLevel bgmSignalLevel() const;
    void setBgmItemVolume(double gain);
    void setBgmItemEq(double lowDb, double midDb, double highDb);
    void setBgmItemDelayFrames(int frames);
    // The BGM item's fade-in and fade-out (0: none), rendered by the BGM layer on the media clock
    // for each pass (BgmPlayback::setItemFades).
    void setBgmItemFades(qint64 fadeInMs, qint64 fadeOutMs);
    void setBgmGain(double gain);
    // The transport level is written here only, as ramps on the media clock: a level given
    // at once moves over the take ramp from where the sound is.
    void setBgmTransportGain(double gain);
    // Eases the transport gain on the audio side (0.5 - 0.5 cos(pi t)) from `from`
    // (kFromCurrent: from where the sound is); false when it was set at once because the output
    // does not run.
    bool rampBgmTransportGain(double from, double to, int durationMs);
    // PAUSE and STOP: the transport gain eases from where the sound is to silence over
    // `durationMs`, and the layer pauses (a play goes on from the first sample not heard), or
    // stops, where the fade ends on the media clock, by itself (BgmPlayback::endAt): its status
    // shows it once the clock has passed there. Any other transport gain call drops that end.
    bool fadeOutBgm(int durationMs, BgmPlayback::EndAction end);
    // Ends the transport ramp where the sound has got.
    void holdBgmTransportGain();
    // The transport gain of the BGM audio processed last.
    double bgmTransportGain() const;
    bool bgmTransportRampEnded() const;
    // The audio of the transport ramp has not come for a while past the ramp's end (the output
    // stalled): what waits on the ramp's end goes ahead without it.
    bool bgmTransportRampOverdue() const;
    void setBgmMeterActive(bool active);
    // Gapless BGM passes (BgmPlayback::setLoopingPasses, takeLoops).
    void setBgmLoopingPasses(int passes);
    int takeBgmLoops();
    // The BGM item that follows the one playing without a gap (BgmPlayback::armNext,
    // disarmNext, nextResets, joinBegun, takeJoined).
    bool armBgmNext(quint64 token, const QString& path, qint64 inMs, qint64 outMs, double volume,
                    qint64 fadeInMs, qint64 fadeOutMs);
    void disarmBgmNext();
    int bgmNextResets() const;
    quint64 bgmJoinBegun() const;
    quint64 takeBgmJoined();

    // DSK layer.
    bool cueDsk(const QString& path, qint64 inMs, qint64 outMs);
    bool takeDskCue(bool play, bool crossfade, float opacity);
    bool clearDskCue();
    bool playDsk();
    bool pauseDsk();
    bool pauseDskAtEnd();
    bool restartDskFromIn(bool play);
    // The DSK's hand-over armed for the ON item's end (DskPlayback::armTake). A clip's end on the
    // ramp clock is read from its own pipeline once it plays steadily (false until then); a
    // still timed by its owner's clock ends `stillEndsInUs` from now.
    bool armDskTakeAtEnd(bool play, int crossfadeMs, int fadeInMs, qint64 stillEndsInUs = -1);
    bool dskTakeArmed() const;
    bool dskArmedTakeSwitched() const;
    // How far the armed moment is from now on the media clock (ns; negative once it has
    // passed); none with nothing armed.
    std::optional<qint64> dskArmedTakeInNs() const;
    void disarmDskTake();
    bool completeDskArmedTake();
    // Gapless passes of the DSK clip (DskPlayback::setLoopingPasses, takeLoops).
    void setDskLoopingPasses(int passes);
    int takeDskLoops();
    // The DSK clip's end mode STOP, made at its end by its own stream (DskPlayback::setStopsAtIn).
    void setDskStopsAtIn(bool stops);
    bool clearDsk();
    bool dskIsPlaying();
    bool setDskCrossfadeProgress(float progress);
    bool setDskVideoOpacity(float opacity);
    bool dskCrossfadeActive() const;
    DskPlayback::Status dskStatus();
    DskPlayback::Status dskCueStatus();
    qint64 dskPositionMs() const;
    qint64 dskDurationMs() const;
    QString dskErrorDetail() const;
    bool dskMediaOffline() const;
    bool dskCueMediaOffline() const;
    PlayerEvent takeDskEvent(QString& text);

    // Polling.
    void processBusMessages();
    PlayerEvent takeEvent(QString& text, bool* outputError);

    // Fades rendered on the media side: handed over once, then followed by the compositor at each
    // rendered frame's time and by the program audio sample by sample, whatever the GUI thread is
    // doing. The readers answer the level the output has reached, for the GUI to show.
    enum class FadeCurve : int { Linear = 0, InOutSine = 1 };
    // As a fade's starting level: from where each output is now, so a fade that replaces another
    // (a reversal, a resume) continues without a step.
    static constexpr double kFromCurrent = std::numeric_limits<double>::quiet_NaN();

    // The deck crossfade that takeCue(true, ...) set up: both decks' pictures and sound follow its
    // progress from now on. Keeps a crossfade between the same decks already under way.
    bool runCrossfade(int durationMs);
    double crossfadeProgress() const;
    // The ON AIR item's fade: the deck group's picture and the ON AIR deck's sound.
    void startItemFade(double from, double to, int durationMs, FadeCurve curve = FadeCurve::Linear);
    // Holds the item fade where the output is (the item paused); resume with startItemFade over
    // heldItemFadeLeftMs(): what the fade had left when held, as its record said (-1: no fade was
    // under way on the output then).
    void holdItemFade();
    qint64 heldItemFadeLeftMs() const;
    // The ON AIR item's fade-out, timed on the media clock to end with the item at its rate:
    // from the level reached to 0 over `durationMs` before the end, or over what is left when
    // less is. Replaces the item fade. False (nothing changed) while the end is not known. A
    // still timed by its owner's clock gives its end (microseconds from now) instead; its owner
    // writes it again when the clock moves. A version written for an end that has moved since is
    // taken back while it has not begun.
    bool scheduleItemFadeOut(int durationMs, qint64 stillEndsInUs = -1);
    // Takes back the ON AIR item's scheduled fade-out while it has not begun (its fade-out was
    // switched off).
    void takeBackItemFadeOut();
    // How long the ON AIR item has left on the media clock at its rate; -1 when not known.
    qint64 timeLeftMs() const;
    // The ON AIR item's level; before the take that brought it has begun, the level it arrives
    // at.
    double itemFadeLevel() const;
    // Off while the operator holds the item fader: the item's sound then follows the fader only.
    void setItemFadeSoundFollows(bool follows);
    // Fade to black from the coverage reached.
    void startFtbFade(double to, int durationMs);
    // DSK layer: its crossfade after a take with crossfade, and its opacity.
    bool runDskCrossfade(int durationMs);
    bool startDskOpacityFade(double from, double to, int durationMs);
    // A DSK still's end, timed by its owner's clock: `endsInUs` from now. The layer fades from
    // where this fade has got to nothing over `fadeOutMs` before that end (over what is left when
    // less is) and stays there, over the level startDskOpacityFade gives it: written ahead on the
    // media clock, so the still is gone at its end whatever the GUI thread does. The owner writes
    // it again whenever the clock moves; one written for the same end stands. A `fadeOutMs` of 0
    // takes back one that has not begun.
    bool scheduleDskStillEnd(qint64 endsInUs, int fadeOutMs);
    // The same for a DSK video file, for the end it plays to (its OUT point or its end), read
    // from the DSK's own pipeline; false while that is not known (a change under way) or has
    // come. Written again as the owner asks; one for the same end stands. A pass that another
    // follows (`goesRound`) fades out to where its last frame ends, as the passes after it do;
    // the last to the end of its stretch, where the hand-over is timed.
    bool scheduleDskClipEnd(int fadeOutMs, bool goesRound = false);
    // A DSK still that repeats with fades: the passes of `passMs` that follow the one shown
    // (`passesAfter` of them), each faded in and out on its own, written ahead from that one's
    // end (`endsInUs` from now), so that each pass fades in and out on time whatever the GUI
    // thread does. While such passes run, the one shown is one of them. The owner writes them
    // again whenever its clock moves; those written for the same passes stand, and with no more
    // passes to follow, those that have not begun are taken back.
    bool scheduleDskStillPasses(qint64 endsInUs, qint64 passMs, int fadeInMs, int fadeOutMs,
                                qint64 passesAfter);
    // The same for a DSK video file that the player takes round pass after pass: each pass as
    // long on the output as its frames make it (its stretch and the rest of its last frame), or
    // as the passes so far have lasted, the one shown ending where its last frame does; false
    // while that is not known.
    bool scheduleDskClipPasses(int fadeInMs, int fadeOutMs, qint64 passesAfter);
    // How far into its pass the DSK is while passes written ahead run.
    std::optional<qint64> dskPassElapsedNs() const;
    // A fade-out written ahead for the DSK's end stands: to begin, begun, or held by a pause.
    bool dskEndWritten() const;
    // Takes it back (a new pass, DSK OFF): the layer keeps the opacity it shows now.
    void dropDskStillEnd();
    // Holds the DSK's level, crossfade and still end where the output is (the item paused). What
    // its level's fade and its crossfade had left then, as their records said (ms; -1: none was
    // under way on the output), is what they run over when played on.
    void holdDskFades();
    qint64 heldDskFadeLeftMs() const;
    qint64 heldDskCrossfadeLeftMs() const;
    double dskOpacity() const;
    // How far the DSK crossfade has got now (1 without one).
    double dskCrossfadeProgress() const;
    // The DSK's opacity in the newest picture the compositor has made (the clock's value while
    // it has made none). A picture takes its levels when it starts and its DSK frame later on,
    // so the DSK may be cleared only once a picture shows none of it.
    double dskOpacityOnOutput() const;
    // The manual fades of the item and master faders and the BGM fader; the BGM item fade's level.
    void startItemVolumeFade(double to, int durationMs);
    void holdItemVolume();
    double itemVolumeReached() const;
    void startMasterVolumeFade(double to, int durationMs);
    void holdMasterVolume();
    double masterVolumeReached() const;
    void startBgmGainFade(double to, int durationMs);
    void holdBgmGain();
    double bgmGainReached() const;
    double bgmItemFadeReached() const;
    // The compositor's most recent pictures with their levels and times.
    std::vector<ProgramGpuCompositor::RenderedFrame> renderedFrames(quint64 afterNumber = 0) const;

    struct Impl;

private:
    void fadeInBgmTransport(int durationMs);

    Impl* d;
};
