#pragma once

// The PROGRAM audio pipeline: deck A, deck B and BGM arrive through the audio bridge, get their
// item effects, delays, meters and take switches, are mixed, pass the master effects, delay and
// volume (with fade to black and mute), are metered and play on the chosen output device; the
// same audio goes to the network-video and DeckLink outputs.
//
// Every operation runs on the GUI thread, except stop(), which the owner's shutdown worker
// calls once no device operation is pending.

#include <QString>

#include <gst/gst.h>

#include <memory>

namespace tavrin::levels {
class ProgramLevels;
}

class ProgramAudioOutput {
public:
    using BusSyncHandler = GstBusSyncReply (*)(GstBus*, GstMessage*, gpointer);

    // Shared with the device worker; `done` is written last.
    struct DeviceChange;
    // Shared with the bus sync handler.
    struct BusCallbacks;

    ProgramAudioOutput();
    ~ProgramAudioOutput();
    ProgramAudioOutput(const ProgramAudioOutput&) = delete;
    ProgramAudioOutput& operator=(const ProgramAudioOutput&) = delete;

    // What the output device's buffer holds, and how much the sink writes at a time (µs, the
    // audio sink's "buffer-time" and "latency-time"). The take's picture waits for the sound,
    // so all the buffer holds is the take's delay; the audio threads' real-time priority is what
    // lets so short a buffer hold on a busy machine. A real-time thread still stops when its
    // processor does, as when a virtual machine's host takes one away for 30 to 40 ms: the
    // sound server holds about half this buffer against a stop of the thread that writes to it
    // (40 ms stops of the mixer's thread left holes of up to 10 ms), as much as a plain pulsesink
    // holds with the same setting.
    static constexpr gint64 kOutputBufferTimeUs = 60000;
    static constexpr gint64 kOutputLatencyTimeUs = 10000;

    // The launch description for `sinkFactory` (the platform's sink when null).
    static QString launchDescription(const char* sinkFactory = nullptr);

    // Builds the pipeline (still in NULL; it first plays through a device change) and installs
    // the bus sync handler, which passes every message on to `busSync`. The deck stages and the
    // fade-to-black stage read `levels` (records of the output's own when none). False when a
    // pipeline exists, the output is stopped, an element cannot be registered or built, or the
    // bus is missing.
    bool initialize(BusSyncHandler busSync, gpointer userData, const QString& deviceId,
                    const char* sinkFactory = nullptr,
                    std::shared_ptr<tavrin::levels::ProgramLevels> levels = nullptr);

    void requestDevice(const QString& deviceId);
    // Collects a finished device change and starts the next one when allowed.
    void updateDevice(bool restartAllowed);
    void reportFailure();
    QString deviceStatusKey() const;
    bool deviceChanging() const;
    bool deviceOperationPending() const;
    bool ready() const;
    // Ready, and the device's clock has started in step with the media clock: from here on the
    // output's sound has no jump unless the device drifts.
    bool steady() const;
    bool failed() const;
    QString appliedDeviceId() const;
    QString requestedDeviceId() const;

    // The master fader, MUTE and the BGM fader, each a gain stage of which the output is the
    // only writer: a fader move or MUTE moves the sound from where it is over the take ramp, a
    // manual fade runs linearly over its own length, and a later change replaces only that
    // stage's pending ramp. Before the output runs a change is set at once. Master and MUTE
    // are two stages, so a fade under MUTE runs on and is heard where it has got on unmuting.
    void setMasterVolume(double gain);
    void fadeMasterVolume(double to, int durationMs);
    // Ends the master fade where the sound has got.
    void holdMasterVolume();
    // The master level where the sound has got.
    double masterVolumeReached() const;
    void setMasterMuted(bool muted);
    void setBgmGain(double gain);
    void fadeBgmGain(double to, int durationMs);
    void holdBgmGain();
    double bgmGainReached() const;
    void setMasterEq(double lowDb, double midDb, double highDb);
    void setDeckEq(int deck, double lowDb, double midDb, double highDb);
    bool setMasterDelayFrames(int frames);
    bool setDeckDelayFrames(int deck, int frames);
    // Whether the deck's item effects take its audio in; off, the deck's delay lets go of what
    // it holds. The deck's level is not this call's: its owner moves the take stage.
    void setDeckAudible(int deck, bool audible);

    // The gains the owner moves over time. Each is a program gain stage ("tavringain"): per deck
    // the item volume, the item fade (read from the program's records) and the take switch (its
    // share of the takes times its transport level); for BGM the item fade and the transport.
    // The master volume, mute, fade to black (read from its record) and BGM fader are the
    // output's own, moved by the calls above.
    enum class Gain { DeckItem, DeckFade, DeckTake, BgmItemFade, BgmTransport };
    // Borrowed; null before initialisation or for a deck other than 0 and 1.
    GstElement* gainElement(Gain gain, int deck = -1) const;

    // Borrowed elements for the owner's meters; null before initialisation.
    GstElement* itemLevel(int deck) const;
    GstElement* programLevel() const;
    GstElement* bgmPostFaderLevel() const;
    GstElement* pipeline() const;

    // How much later this output plays a sample than a deck's pipeline hands it over: the bridge,
    // the mixer's wait and the sink's buffer; the sound's delays are not part of it. 0 while not
    // known (not ready, or a device change runs). Measured when the latency is configured.
    GstClockTime latencyAfterDecks() const;

    // Recalculates the pipeline latency, or keeps the request pending until the output is
    // ready and no device change runs.
    void updateLatency();
    void detachCallbacks();
    // Brings the pipeline to NULL; false while a device change runs or NULL is not confirmed.
    bool stop();

    static GstBusSyncReply handleBusSync(GstBus* bus, GstMessage* message, gpointer data);

private:
    void measureLatencyAfterDecks();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};
