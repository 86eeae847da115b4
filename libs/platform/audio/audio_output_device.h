#pragma once

// How the program audio output names and verifies its output device on this platform: the
// PulseAudio sink element, addressed by sink name, where "@system-default" (or no id) follows
// the server's default sink.

#include <QByteArray>
#include <QString>

namespace tavrin::platform {

// The sink element factory that plays program audio.
inline constexpr char kAudioOutputSinkFactory[] = "pulsesink";

// Name of the sound system in log lines.
inline constexpr char kAudioOutputSystemName[] = "PulseAudio";

// String property of the sink that selects the device, and the read-only one that reports the
// device the sink really opened.
inline constexpr char kAudioOutputDeviceProperty[] = "device";
inline constexpr char kAudioOutputCurrentDeviceProperty[] = "current-device";

// True for the ids that mean "whatever the server's default sink is": empty and
// "@system-default".
bool isDefaultAudioOutput(const QString& deviceId);

// The value for the sink's device property: null (the server's default) for a default id,
// else the sink name as UTF-8.
QByteArray audioOutputDeviceValue(const QString& deviceId);

// Whether the sink the server opened (`actualDevice`) is the one asked for. A default id
// accepts any opened sink; nothing opened never matches.
bool audioOutputDeviceMatches(const QString& requestedId, const QString& actualDevice);

}  // namespace tavrin::platform
