/*
 * Runs the enumeration callback on a detached thread and leaves its list in a mutex-guarded state
 * block that the thread co-owns, for the owner to collect later.
 */
#include "midi/midi_device_discovery.h"

#include <thread>
#include <utility>

namespace tavrin {

MidiDeviceDiscovery::MidiDeviceDiscovery(Enumerate enumerate)
    : enumerate(std::move(enumerate)), state(std::make_shared<State>()) {}

void MidiDeviceDiscovery::request() {
    const std::lock_guard lock(state->mutex);
    if (state->busy || state->result)
        return;
    state->busy = true;
    try {
        // Captures copies, never `this`, so the object may be destroyed while an enumeration is
        // still running.
        std::thread([shared = state, enumerate = enumerate] {
            Devices devices;
            try {
                if (enumerate)
                    devices = enumerate();
            } catch (...) {
                devices.clear();
            }
            const std::lock_guard lock(shared->mutex);
            shared->result = std::move(devices);
            shared->busy = false;
        }).detach();
    } catch (...) {
        // A thread that cannot start counts as a finished, empty enumeration, so the owner still
        // gets an answer.
        state->busy = false;
        state->result = Devices();
    }
}

std::optional<MidiDeviceDiscovery::Devices> MidiDeviceDiscovery::takeResult() {
    const std::lock_guard lock(state->mutex);
    std::optional<Devices> taken = std::move(state->result);
    state->result.reset();
    return taken;
}

}  // namespace tavrin
