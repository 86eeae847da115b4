/*
 * Translates between device ids and the sink's device property, with isDefaultAudioOutput()
 * deciding which ids leave the choice to the server.
 */
#include "platform/audio/audio_output_device.h"

#include "platform/platform_profile.h"

namespace tavrin::platform {

bool isDefaultAudioOutput(const QString& deviceId) {
    return deviceId.isEmpty() || deviceId == QLatin1String(kSystemDefaultAudioDevice);
}

QByteArray audioOutputDeviceValue(const QString& deviceId) {
    if (isDefaultAudioOutput(deviceId)) {
        return {};
    }
    return deviceId.toUtf8();
}

bool audioOutputDeviceMatches(const QString& requestedId, const QString& actualDevice) {
    // Tested first, because a default id would otherwise match a sink that opened nothing.
    if (actualDevice.isEmpty()) {
        return false;
    }
    return isDefaultAudioOutput(requestedId) || requestedId == actualDevice;
}

}  // namespace tavrin::platform
