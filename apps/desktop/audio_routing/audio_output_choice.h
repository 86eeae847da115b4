#pragma once

#include <QList>
#include <QString>

// The ON AIR and PFL output selections as saved in the settings file. An empty ON AIR id means
// the system default output; an empty PFL id means no PFL device; the PFL id "@system-default"
// means the system default output. Device ids are PulseAudio sink names.

namespace tavrin {

inline constexpr char kSystemDefaultOutputId[] = "@system-default";

struct AudioOutputDevice {
    QString id;
    QString name;

    friend bool operator==(const AudioOutputDevice& a, const AudioOutputDevice& b) {
        return a.id == b.id && a.name == b.name;
    }
    friend bool operator!=(const AudioOutputDevice& a, const AudioOutputDevice& b) {
        return !(a == b);
    }
};

using AudioOutputDeviceList = QList<AudioOutputDevice>;

struct MissingAudioOutputs {
    bool program = false;  // the ON AIR selection is not usable with the list
    bool pfl = false;      // the PFL selection is not usable with the list
};

// Saved selections. Each call opens the settings file afresh; readers return the defaults (empty,
// false) when the file or the key is missing; writers return true only once the value is on disk.
QString savedProgramOutputDeviceId();
QString savedEditPflOutputDeviceId();
bool savedUseDefaultAudioOutputWhenMissing();
bool saveProgramOutputDeviceId(const QString& id);
bool saveEditPflOutputDeviceId(const QString& id);
bool saveUseDefaultAudioOutputWhenMissing(bool use);

// Which saved selections name no device of `devices`. `defaultDeviceId` is the current system
// default output (may be empty).
MissingAudioOutputs missingAudioOutputs(const AudioOutputDeviceList& devices,
                                        const QString& defaultDeviceId,
                                        const QString& programDeviceId, const QString& pflDeviceId);

// True when PFL would play on the device that carries ON AIR, so the operator must be asked
// before PFL starts. `defaultDeviceId` is the current system default output (may be empty).
bool sameAudioOutputDevice(const QString& programDeviceId, const QString& pflDeviceId,
                           const QString& defaultDeviceId);

// What a device list shows for the device `id` of `devices`: its name, followed by its id in
// brackets when another device of the list has the same name, so that two outputs of the same
// kind can be told apart. Empty when `id` is not listed.
QString audioOutputDisplayName(const AudioOutputDeviceList& devices, const QString& id);

}  // namespace tavrin
