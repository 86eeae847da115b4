/*
 * Stores the output selections and answers questions about them against a device list. Reading and
 * writing go through one pair of helpers that look up the settings path on each call, so no state
 * is kept between calls. The remaining functions work on their arguments alone: they first replace
 * a selection that stands for the system default with the current default id, then compare ids.
 */
#include "audio_routing/audio_output_choice.h"

#include "frame/controller_settings_location.h"

#include <QSettings>

#include <algorithm>

namespace tavrin {
namespace {

// Readers and writers share these keys; changing one makes a selection saved under the old key
// read as unset.
const QString kProgramKey = QStringLiteral("audio/programOutputDeviceId");
const QString kPflKey = QStringLiteral("audio/editPflOutputDeviceId");
const QString kUseDefaultKey = QStringLiteral("audio/useDefaultWhenMissing");

QVariant readSetting(const QString& key, const QVariant& fallback) {
    const QString path = controllerSettingsFilePath();
    if (path.isEmpty())
        return fallback;
    QSettings settings(path, QSettings::IniFormat);
    return settings.value(key, fallback);
}

bool writeSetting(const QString& key, const QVariant& value) {
    const QString path = controllerSettingsFilePath();
    if (path.isEmpty())
        return false;
    QSettings settings(path, QSettings::IniFormat);
    settings.setValue(key, value);
    // setValue changes only memory; sync must run before status, or a failed write would go
    // unnoticed.
    settings.sync();
    return settings.status() == QSettings::NoError;
}

// An empty id is never listed, so a selection that resolves to an unknown default counts as
// missing.
bool listed(const AudioOutputDeviceList& devices, const QString& id) {
    return !id.isEmpty()
           && std::any_of(devices.begin(), devices.end(),
                          [&](const AudioOutputDevice& d) { return d.id == id; });
}

}  // namespace

QString savedProgramOutputDeviceId() {
    return readSetting(kProgramKey, QString()).toString();
}

QString savedEditPflOutputDeviceId() {
    return readSetting(kPflKey, QString()).toString();
}

bool savedUseDefaultAudioOutputWhenMissing() {
    return readSetting(kUseDefaultKey, false).toBool();
}

bool saveProgramOutputDeviceId(const QString& id) {
    return writeSetting(kProgramKey, id);
}

bool saveEditPflOutputDeviceId(const QString& id) {
    return writeSetting(kPflKey, id);
}

bool saveUseDefaultAudioOutputWhenMissing(bool use) {
    return writeSetting(kUseDefaultKey, use);
}

// Empty means different things: for the program it is the default device, for PFL no device, which
// is never missing. With devices a and b, default a, program empty and PFL c, only PFL is missing.
MissingAudioOutputs missingAudioOutputs(const AudioOutputDeviceList& devices,
                                        const QString& defaultDeviceId,
                                        const QString& programDeviceId,
                                        const QString& pflDeviceId) {
    MissingAudioOutputs missing;
    const QString program = programDeviceId.isEmpty() ? defaultDeviceId : programDeviceId;
    missing.program = !listed(devices, program);
    if (!pflDeviceId.isEmpty()) {
        const QString pfl =
            pflDeviceId == QLatin1String(kSystemDefaultOutputId) ? defaultDeviceId : pflDeviceId;
        missing.pfl = !listed(devices, pfl);
    }
    return missing;
}

bool sameAudioOutputDevice(const QString& programDeviceId, const QString& pflDeviceId,
                           const QString& defaultDeviceId) {
    const QString program = programDeviceId.isEmpty() ? defaultDeviceId : programDeviceId;
    const QString pfl =
        pflDeviceId == QLatin1String(kSystemDefaultOutputId) ? defaultDeviceId : pflDeviceId;
    // Without the program test, two selections resolving to an unknown default would compare as
    // equal empty strings. With default a, an empty program and "@system-default" for PFL both
    // become a, giving true.
    if (pflDeviceId.isEmpty() || program.isEmpty())
        return false;
    return program == pfl;
}

QString audioOutputDisplayName(const AudioOutputDeviceList& devices, const QString& id) {
    const auto device = std::find_if(devices.begin(), devices.end(),
                                     [&](const AudioOutputDevice& d) { return d.id == id; });
    if (id.isEmpty() || device == devices.end())
        return QString();
    // Comparing ids keeps the device from counting as its own namesake. Ids a and b both named USB
    // give "USB (a)" for a.
    const bool shared = std::any_of(
        devices.begin(), devices.end(),
        [&](const AudioOutputDevice& d) { return d.id != device->id && d.name == device->name; });
    // Both values go into one arg call, so a "%2" inside a device name is not taken for a
    // placeholder.
    return shared ? QStringLiteral("%1 (%2)").arg(device->name, device->id) : device->name;
}

}  // namespace tavrin
