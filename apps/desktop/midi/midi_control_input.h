#pragma once

#include "platform/midi/midi_input.h"

#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class ControllerOperations;

namespace tavrin {

namespace midiControl {
struct Message;
}

// The MIDI control surface: one chosen MIDI input drives shortcut actions through the button
// handler and the four volume actions through the registry, with the source tag "MIDI". Polls
// its queue every 10 ms on the GUI thread and looks for the chosen device every 1,500 ms, so a
// replugged device reconnects by itself. In configuration mode (settings dialog open) it reports
// every message and executes nothing.
class MidiControlInput : public QObject {
    Q_OBJECT

public:
    using Device = midi::Device;
    using ButtonHandler = std::function<void(const QString& actionId)>;
    // The current level of a volume action in tenths of a dB.
    using VolumeValueProvider = std::function<int(const QString& actionId)>;

    MidiControlInput(ControllerOperations* operations, ButtonHandler buttonHandler,
                     QObject* parent = nullptr);
    ~MidiControlInput() override;

    // The MIDI inputs now; blocks on the sequencer.
    static QList<Device> devices();

    // Re-reads "midi/control" and reconnects.
    void reload();
    void setConfigurationMode(bool on);
    // The device to open in configuration mode.
    void monitorDevice(const QString& deviceId);
    QString statusKey() const;
    QString errorDetail() const;
    void setVolumeValueProvider(VolumeValueProvider provider);
    // For good: nothing is opened or executed afterwards.
    void stop();

    void enqueueMessage(std::uint32_t word);
    void pollMessages();
    void processMessage(const midiControl::Message& message);

Q_SIGNALS:
    void received(const QString& type, int channel, int number, int value, bool pressed);
    void connectionChanged();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace tavrin
