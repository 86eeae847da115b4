#pragma once

#include "levels/level_ramp.h"
#include "player/player_event.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

class ProgramGpuCompositor;
typedef struct _GstElement GstElement;

// The downstream keyer: a video file or still image drawn by the compositor over the program
// picture, cued and taken (cut or crossfade) between two video-only DSK decks. GUI thread,
// except shutdown() (the owner's shutdown worker).
class DskPlayback {
public:
    enum class Status : int32_t { Idle = 0, Preparing = 1, Ready = 2, OnAir = 3, Failed = 4 };

    DskPlayback();
    ~DskPlayback();
    DskPlayback(const DskPlayback&) = delete;
    DskPlayback& operator=(const DskPlayback&) = delete;

    bool initialize();
    void attachCompositor(ProgramGpuCompositor* compositor);
    GstElement* pipeline(int deck) const;
    GstElement* appSink(int deck) const;

    // The previous source's stop and the first frame must both come within `deadlineMs` of the
    // cue (10 s; tests pass less).
    bool cue(const QString& path, qint64 inMs, qint64 outMs, int deadlineMs = 10000);
    bool clearCue();
    bool takeCue(bool play, bool crossfade, float opacity);
    // Arms the cue deck's take for `atNs` on the ramp clock (the ON clip's end): the cue deck is
    // started now to show its first frame then (`play`), and the compositor cuts to it then, or
    // crosses over `crossfadeNs`, its own level rising over `fadeInNs` from then (0: at full).
    // Arming it again for the same take keeps it. Until completeArmedTake() the ON deck stays
    // the active one; a cue change, pause, restart or another take takes it back.
    bool armTake(int64_t atNs, bool play, int64_t crossfadeNs, int64_t fadeInNs);
    bool takeArmed() const;
    bool armedTakeSwitched(int64_t nowNs) const;
    // The moment armed on the ramp clock; -1 with nothing armed.
    int64_t armedTakeAtNs() const;
    void disarmTake();
    // Once switched: the armed deck becomes the ON deck as takeCue() makes it, its layers as
    // the compositor has shown them from the armed moment on.
    bool completeArmedTake();
    bool crossfadeActive() const;
    using LevelRamp = tavrin::levels::LevelRamp;
    bool setCrossfadeProgress(float progress);
    bool setVideoOpacity(float opacity);
    // The same as ramps the compositor follows frame by frame; the crossfade still ends with
    // setCrossfadeProgress(1).
    bool runCrossfade(const LevelRamp& progress);
    bool fadeVideoOpacity(const LevelRamp& opacity);
    // The ON layer's fade-out written ahead for its item's end (constant 1: none), applied over
    // its level. Replacing it never touches the level.
    bool setEnding(const LevelRamp& ending);
    // The passes of a repeated item written ahead (tavrin::levels::PassFades): from their start
    // they take over from the level and the ending. Written again as the owner asks; `{}` takes
    // them back.
    bool setPasses(const tavrin::levels::PassFades& passes);
    const tavrin::levels::PassFades& passes() const;
    // Takes back what is written ahead for the end, passes included: the layer keeps the opacity
    // it shows now.
    bool dropEnding();
    float crossfadeProgressAt(int64_t timeNs) const;
    // The ramps the ON layer's level and the crossfade follow now.
    const LevelRamp& level() const;
    const LevelRamp& crossfade() const;
    // The ON layer's own level, and its ending.
    float levelAt(int64_t timeNs) const;
    float endingAt(int64_t timeNs) const;
    const LevelRamp& ending() const;
    bool endingWritten() const;
    // The opacity the ON layer shows: its level times its ending, or its passes where they run.
    float videoOpacityAt(int64_t timeNs) const;
    bool clear();
    bool play();
    bool pause();
    bool pauseAtEnd() { return pause(); }
    bool isPlaying() const;
    bool restartFromIn(bool play);
    // How many passes of the ON AIR clip may follow the one playing by themselves, each from its
    // IN point straight after the last one's end; and the passes that went on so, since last
    // asked.
    void setLoopingPasses(int passes);
    int takeLoops();
    // The ON AIR clip's end mode STOP: after its last pass it goes on to its IN frame alone and
    // stops on it, at the end on the output, before its end of stream is reported.
    void setStopsAtIn(bool stops);
    // The pass of the ON AIR clip the output shows: how long a pass lasts on the output and how
    // far its last frame reaches past the end of its stretch (ns), as its frames say, and how
    // many of the passes the owner has taken the output has not begun yet; none while not known.
    struct ClipPass {
        qint64 passNs = 0;
        qint64 overhangNs = 0;
        qint64 takenAhead = 0;
    };
    std::optional<ClipPass> clipPassOnOutput() const;

    // The ON deck while it plays a video file (not a still, no stop or preparation under way);
    // -1 otherwise.
    int playingFileDeck() const;
    Status status();
    Status cueStatus();
    qint64 positionMs() const;
    qint64 durationMs() const;
    bool mediaOffline() const;
    bool cueMediaOffline() const;
    QString errorDetail() const;
    PlayerEvent takeEvent(QString& text);
    void pollBus();
    bool retirementPending() const;
    void detachCallbacks();
    bool shutdown();

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};
