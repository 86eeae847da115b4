/*
 * Keeps one audio device id per camera path in the controller's INI settings file. Lookups and
 * saves each open the file through their own QSettings, so no values are held between calls. A
 * save first looks up the stored id and skips the write when nothing changes; mappingChanged
 * follows only a write that succeeded.
 */
#include "capture/uvc_audio_mapping_store.h"

#include "frame/controller_settings_location.h"

#include <QCryptographicHash>
#include <QSettings>

UvcAudioMappingStore::UvcAudioMappingStore(QObject* parent) : QObject(parent) {}

// The digest contains no slashes, which QSettings would take as group separators.
QString UvcAudioMappingStore::settingKey(const QString& uvcDevicePath) {
    const QByteArray digest =
        QCryptographicHash::hash(uvcDevicePath.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("audio/uvcMappings/%1").arg(QString::fromLatin1(digest));
}

QString UvcAudioMappingStore::audioDeviceIdFor(const QString& uvcDevicePath) const {
    if (uvcDevicePath.isEmpty())
        return {};
    QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
    return settings.value(settingKey(uvcDevicePath)).toString();
}

bool UvcAudioMappingStore::setAudioDeviceIdFor(const QString& uvcDevicePath,
                                               const QString& audioDeviceId, QString* error) {
    if (error)
        error->clear();
    if (uvcDevicePath.isEmpty()) {
        if (error)
            *error = QStringLiteral("The UVC device path is empty.");
        return false;
    }
    // An unmapped path reads as an empty id, so removing a missing mapping succeeds without a
    // signal.
    if (audioDeviceIdFor(uvcDevicePath) == audioDeviceId)
        return true;
    QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
    if (audioDeviceId.isEmpty())
        settings.remove(settingKey(uvcDevicePath));
    else
        settings.setValue(settingKey(uvcDevicePath), audioDeviceId);
    // Writes now, so that status() covers this save.
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        if (error)
            *error = QStringLiteral("The UVC audio mapping could not be saved.");
        return false;
    }
    Q_EMIT mappingChanged(uvcDevicePath, audioDeviceId);
    return true;
}
