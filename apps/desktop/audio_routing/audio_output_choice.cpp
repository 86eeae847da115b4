#include "audio_routing/audio_output_choice.h"

namespace tavrin {

bool sameAudioOutputDevice(const QString& programDeviceId, const QString& pflDeviceId,
                           const QString& defaultDeviceId) {
    const QString program = programDeviceId.isEmpty() ? defaultDeviceId : programDeviceId;
    const QString pfl =
        pflDeviceId == QLatin1String("@system-default") ? defaultDeviceId : pflDeviceId;
    if (pflDeviceId.isEmpty() || program.isEmpty())
        return false;
    return program == pfl;
}

}  // namespace tavrin
