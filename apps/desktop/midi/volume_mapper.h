#pragma once

#include <QHash>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace tavrin::midiControl {

constexpr int kSilentLevel = -960;  // tenths of a dB
constexpr int kTopLevel = 60;

// Position 0..1 of a level on the on-screen fader, and back: 0 dB at 80 % of the travel, a
// fourth-root amplitude curve below it, linear up to +6 dB above it.
double faderPosition(int level);
int faderLevel(double position);
// A gain as a level: round(200 × log10(gain)), silence for a gain of 0 or less.
int levelFromGain(double gain);

// Turns controller values bound to a volume action into levels: absolute controls through the
// fader law (with a 0 dB detent and optional pickup), relative encoders 1 dB per tick. GUI
// thread.
class VolumeMapper {
public:
    struct State {
        bool caught = false;
        std::optional<int> lastValue;
        std::optional<int> lastLevel;
    };

    // The level to execute, or nothing (no step, or waiting for pickup). `currentLevel` is what
    // the action's owner reports now; the window is the coalesced range, -1 when there is none.
    std::optional<int> map(const QString& actionId, int value, const QJsonObject& binding,
                           int currentLevel, int windowMinimum, int windowMaximum);

    void forget(const QString& actionId) { states.remove(actionId); }
    void clear() { states.clear(); }

private:
    QHash<QString, State> states;
};

}  // namespace tavrin::midiControl
