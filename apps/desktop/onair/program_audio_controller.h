#pragma once

#include "program_audio/program_audio_levels.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

class DualDeckPlayer;
class ProgramPanel;

// Forwards the ON AIR panel's item and master audio controls to the program player and, every
// 8 ms while something is ON AIR or BGM plays, drives the panel's meters, input-signal lamps and
// mute appearance from the player's readings. GUI thread only.
class ProgramAudioController : public QObject {
    Q_OBJECT

public:
    using AudioLevel = ProgramAudioLevel;
    using AudioLevels = ProgramAudioLevels;

    ProgramAudioController(DualDeckPlayer* player, ProgramPanel* panel, QObject* parent = nullptr);

    void setActive(bool active);
    void setBgmActive(bool active);
    void reset();
    void updateMuteAppearance();
    bool updateInputSignalIndicator(const AudioLevel& reading, bool off);
    void updateAudioMeter();

    bool pollRunning() const { return timer_.isActive(); }

private:
    void activityChanged();

    DualDeckPlayer* player_;
    QPointer<ProgramPanel> panel_;
    QTimer timer_;
    QElapsedTimer lampClock_;
    qint64 signalLampUntilMs_ = 0;
    qint64 fullScaleLampUntilMs_ = 0;
    AudioLevels last_;
    bool haveLast_ = false;
    bool lampsLit_ = false;
    bool itemMoving_ = false;
    bool masterMoving_ = false;
    bool shownLampsValid_ = false;
    bool shownFullScaleLamp_ = false;
    bool shownSignalLamp_ = false;
    bool muted_ = false;
    bool onAirActive_ = false;
    bool bgmActive_ = false;
};
