#pragma once

// Which audio input belongs to which camera, kept in the settings file only.

#include <QObject>
#include <QString>

class UvcAudioMappingStore : public QObject {
    Q_OBJECT

public:
    explicit UvcAudioMappingStore(QObject* parent = nullptr);

    QString audioDeviceIdFor(const QString& uvcDevicePath) const;
    // "audio/uvcMappings/" + the lower-case hex SHA-256 of the path's UTF-8 bytes.
    static QString settingKey(const QString& uvcDevicePath);
    // An empty audio id removes the mapping.
    bool setAudioDeviceIdFor(const QString& uvcDevicePath, const QString& audioDeviceId,
                             QString* error = nullptr);

Q_SIGNALS:
    void mappingChanged(const QString& uvcDevicePath, const QString& audioDeviceId);
};
