#pragma once

#include "platform/midi/midi_input.h"

#include <QList>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tavrin {

// Runs device enumeration on a short-lived worker so the GUI thread never waits for the
// sequencer. At most one worker at a time; a finished list waits until its owner takes it.
class MidiDeviceDiscovery {
public:
    using Devices = QList<midi::Device>;
    using Enumerate = std::function<Devices()>;

    // Shared with the worker, which may finish after the owner is gone.
    struct State {
        std::mutex mutex;
        bool busy = false;
        std::optional<Devices> result;
    };

    explicit MidiDeviceDiscovery(Enumerate enumerate);

    // Starts one enumeration unless one is running or a result is waiting.
    void request();
    // The waiting result, if any; none is left behind.
    std::optional<Devices> takeResult();

private:
    Enumerate enumerate;
    std::shared_ptr<State> state;
};

}  // namespace tavrin
