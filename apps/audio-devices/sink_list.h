#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace tavrin {

struct AudioOutputRecord {
    QString id;    // sink name
    QString name;  // sink description
};

struct AudioOutputList {
    QList<AudioOutputRecord> devices;
    QString defaultId;  // the server's default sink, "" when it is not among `devices`
};

// Asks the PulseAudio server (PULSE_SERVER or the user's) for its sinks and default sink,
// waiting at most `timeoutMs`. False when the server cannot be reached or a query fails.
bool queryAudioOutputs(int timeoutMs, AudioOutputList* list);

// Sorts by name with the locale-aware comparison, equal names by id, and drops the default when
// it is not a listed device.
void normaliseAudioOutputs(AudioOutputList* list);

// The compact JSON line, without the line feed: {"default":…,"devices":[{"id":…,"name":…}]}.
QByteArray audioOutputsJson(const AudioOutputList& list);

}  // namespace tavrin
