#pragma once

#include "player/player_event.h"

#include <gst/gst.h>

#include <QString>

#include <memory>

// The background-music layer: one audio file at a time, IN to OUT, into the program mix through
// the "bgm-audio" bridge channel. Loading and stopping run on workers; the state advances each
// time the status is asked for. GUI thread, except shutdown() (the owner's shutdown worker).
class BgmPlayback {
public:
    enum class Status : int32_t {
        Idle = 0,
        Loading = 1,
        Ready = 2,
        Playing = 3,
        Paused = 4,
        Stopped = 5,
        Error = 6
    };
    // stop() answers.
    enum StopResult { StopRefused = 0, NothingToStop = 1, StoppedOrCleared = 2 };
    // What the layer does where its sound is armed to end.
    enum class EndAction { Pause, Stop };

    BgmPlayback();
    ~BgmPlayback();
    BgmPlayback(const BgmPlayback&) = delete;
    BgmPlayback& operator=(const BgmPlayback&) = delete;

    bool initialize(GstBusSyncHandler handler, gpointer userData);
    // The previous source's stop and the preparation must both be done within `deadlineMs` of
    // the load (10 s; tests pass less).
    bool load(const QString& path, qint64 inMs, qint64 outMs, int deadlineMs = 10000);
    bool play();
    bool pause();
    int stop();
    bool clear();
    bool seek(qint64 ms);
    qint64 positionMs() const;
    qint64 durationMs() const;
    Status status();
    void refreshStatus();
    PlayerEvent takeEvent(QString& text);
    void pollBus();
    void setItemVolume(double gain);
    void setItemEq(double lowDb, double midDb, double highDb);
    void setItemDelayFrames(int frames);
    // The program's gain stage that carries the item's own fades (set once, before playing).
    void setItemFadeStage(GstElement* stage);
    // The item's fade-in from its IN point and fade-out to its end (0: none). The layer writes
    // them on the media clock itself, for each pass, and again whenever the item's timing moves
    // (play after a pause, a seek, a pass that goes on); until the item plays, the level is set
    // to where it starts.
    void setItemFades(qint64 fadeInMs, qint64 fadeOutMs);
    // Gapless passes: the next `passes` ends of the item, counted from the pass that plays now,
    // go on at the IN point at once on the streaming thread instead of ending (a short item is
    // read several passes ahead). Any thread.
    void setLoopingPasses(int passes);
    // How many passes went on that way since the last call.
    int takeLoops();
    // The item that follows the one playing at its end, without a gap: the layer ends the file
    // playing there and plays this one's from its start, sample for sample after the last, on
    // the streaming thread. Only an item played whole (IN 0, no OUT) is armed; false otherwise
    // (then nothing is armed). Passes armed to go on come first. Its item volume (as
    // setItemVolume) and fades hold from its first sample on.
    // `token` names the item for its owner (not 0): takeJoined answers with it.
    bool armNext(quint64 token, const QString& path, qint64 inMs, qint64 outMs, double volume,
                 qint64 fadeInMs, qint64 fadeOutMs);
    void disarmNext();
    // How many times a load, stop, clear or seek has dropped the armed item (none armed is
    // counted too): the owner arms again after one. Any thread.
    int nextResets() const;
    // The armed item playbin has begun to read after the one playing (its token; 0: none). Its
    // sound is still on its way; what is armed from now on follows it, not the item playing.
    quint64 joinBegun() const;
    // The joined item's audio has reached the output since the last call: its token (0: none).
    // It is the item loaded.
    quint64 takeJoined();
    // The sound of the playing layer ends at `clockNs` on the media clock (where the fade to
    // silence of PAUSE or STOP ends): from there on its audio is held back on the streaming
    // thread, and once the clock has passed that point the layer pauses there (a play goes on from
    // the first sample held back), or stops, as its status is next read. Any other transport
    // call, or disarmEnd, drops it.
    void endAt(qint64 clockNs, EndAction action);
    void disarmEnd();
    void detachCallbacks();
    bool shutdown();

    bool mediaOffline() const;
    QString errorDetail() const;
    bool hasAudio() const;
    // A stop or preparation is recorded and has not finished.
    bool retirementPending() const;
    GstElement* pipeline() const;
    GstElement* inputLevel() const;

    struct Impl;

private:
    bool settleHeldEnd();

    std::unique_ptr<Impl> d;
};
