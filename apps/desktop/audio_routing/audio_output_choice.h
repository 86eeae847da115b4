#pragma once

#include <QString>

// The ON AIR and PFL output selections as saved in the settings file. An empty ON AIR id means
// the system default output; an empty PFL id means no PFL device; the PFL id "@system-default"
// means the system default output.

namespace tavrin {

// True when PFL would play on the device that carries ON AIR, so the operator must be asked
// before PFL starts. `defaultDeviceId` is the current system default output (may be empty).
bool sameAudioOutputDevice(const QString& programDeviceId, const QString& pflDeviceId,
                           const QString& defaultDeviceId);

}  // namespace tavrin
