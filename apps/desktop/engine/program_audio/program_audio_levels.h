#pragma once

// Meter readings of the program audio. The dual-deck player hands them out as its
// AudioLevel and AudioLevels.

struct ProgramAudioLevel {
    // Peak level in dB, clamped to -60..0; -60 when silent or unknown.
    double leftDb = -60.0;
    double rightDb = -60.0;
    // A peak reached 0 dBFS.
    bool fullScale = false;

    bool operator==(const ProgramAudioLevel&) const = default;
};

struct ProgramAudioLevels {
    ProgramAudioLevel input;   // the ON AIR deck before its item volume
    ProgramAudioLevel item;    // the ON AIR item in the program mix
    ProgramAudioLevel master;  // the program output
    ProgramAudioLevel bgm;     // the BGM layer after its faders
};
