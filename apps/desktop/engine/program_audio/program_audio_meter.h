#pragma once

// Collects the level messages of the program pipelines on their streaming threads and holds
// each reading back until its audio plays, so the ON AIR meters move with what is heard.
// Everything but update() runs on the GUI thread.

#include "program_audio/program_audio_levels.h"

#include <gst/gst.h>

#include <memory>
#include <optional>

// The first two peak values (dB) of a "level" element message, whichever container type the
// element used; false when the message holds no two peak values.
bool readLevelPeaks(const GstStructure* structure, double* left, double* right);

class ProgramAudioMeter {
public:
    struct TimedAudioLevel {
        GstClockTime runningTime = 0;
        double leftDb = -60.0;
        double rightDb = -60.0;
        bool fullScale = false;
    };

    // The ON AIR deck's input level (in its own pipeline) and its item level in the PROGRAM
    // pipeline; either may be null. Owned references.
    struct AudioLevelRoute {
        GstElement* input = nullptr;
        GstElement* item = nullptr;
    };

    ProgramAudioMeter();
    ~ProgramAudioMeter();
    ProgramAudioMeter(const ProgramAudioMeter&) = delete;
    ProgramAudioMeter& operator=(const ProgramAudioMeter&) = delete;

    void setOutputSources(GstElement* programLevel, GstElement* bgmSignal,
                          GstElement* bgmPostFaderLevel);
    void setDeckRoute(GstElement* inputLevel, GstElement* itemLevel, bool collecting);
    void reset(bool collecting);
    void setDeckCollecting(bool collecting);
    void setActive(bool active);
    bool active() const;
    void setBgmActive(bool active);
    void resetBgmSignal();
    ProgramAudioLevel bgmSignalLevel() const;

    // The readings whose audio has reached the pipelines' running time by now.
    ProgramAudioLevels levels(GstElement* deckPipeline, GstElement* programPipeline);

    // Streaming threads: one "level" element message of any program pipeline.
    void update(GstMessage* message);

    // The element's pipeline running time now; none without a clock or before its base time.
    static std::optional<GstClockTime> currentRunningTime(GstElement* element);
    // The reading a level message's peak values give (left, and right or left again).
    static ProgramAudioLevel readingFromPeaks(double left, double right);
    static void releaseAudioLevelRoute(AudioLevelRoute& route);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
