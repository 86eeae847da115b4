#pragma once

// The audio inputs of the sound server: its sources, without the monitors of its sinks, listed
// over one connection that stays open between polls and is made again after the server went.

#include <QList>
#include <QString>

#include <memory>

namespace tavrin::platform {

// The capture element that opens one source, and its property that names the source.
inline constexpr char kAudioInputSourceFactory[] = "pulsesrc";
inline constexpr char kAudioInputDeviceProperty[] = "device";

struct AudioInputSource {
    QString name;         // the server's source name, the stable id
    QString description;  // shown to the operator
};

class AudioInputSourceList {
public:
    enum class Failure { None, Connect, Read };

    // An empty server means the one the environment names (PULSE_SERVER) or the default.
    explicit AudioInputSourceList(const QString& server = {});
    ~AudioInputSourceList();
    AudioInputSourceList(const AudioInputSourceList&) = delete;
    AudioInputSourceList& operator=(const AudioInputSourceList&) = delete;

    // Callable from any thread; calls are serialised.
    QList<AudioInputSource> sources(Failure* failure);

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

// The process-wide list on the default server.
AudioInputSourceList& sharedAudioInputSourceList();

}  // namespace tavrin::platform
